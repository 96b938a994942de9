// Exceptions thrown on the threads of a parallel region reach the thread
// that opened it, in a plain region, in the loops over owned cells and in a
// region with barriers (the text rows of a grid file).
#include "framework/region_exceptions.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/grid_file_io.h"
#include "framework/owned_cells.h"

namespace {

// Runs the test body with two threads, whatever the caller set.
class RegionExceptions : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_ = omp_get_max_threads();
    omp_set_num_threads(2);
  }
  void TearDown() override { omp_set_num_threads(threads_); }

 private:
  int threads_ = 1;
};

// What reached the opening thread: "int <code>", the text of a library
// exception, or "nothing".
template <typename F>
std::string outcome(F&& f) {
  try {
    f();
  } catch (int code) {
    return "int " + std::to_string(code);
  } catch (const std::bad_alloc&) {
    return "std::bad_alloc";
  } catch (const std::exception& e) {
    return e.what();
  }
  return "nothing";
}

TEST_F(RegionExceptions, WhatAWorkerThrowsReachesTheOpeningThread) {
  struct Case {
    const char* name;
    void (*raise)();
    std::string reached;
  };
  const Case cases[] = {
      {"allocation failure", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"error code", [] { throw 77; }, "int 77"},
      {"library exception", [] { throw std::runtime_error("worker failed"); }, "worker failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int team = 0;
    std::atomic<int> thrower{-1};
    const std::string reached = outcome([&] {
      region_exceptions errors;
#pragma omp parallel num_threads(2)
      {
        if (omp_get_thread_num() == 0) team = omp_get_num_threads();
        errors.run([&] {
          if (omp_get_thread_num() == 1) {
            thrower = 1;
            c.raise();
          }
        });
      }
      EXPECT_TRUE(errors.failed());
      errors.rethrow();
    });
    ASSERT_EQ(team, 2);
    EXPECT_EQ(thrower, 1);
    EXPECT_EQ(reached, c.reached);
  }
}

TEST_F(RegionExceptions, OneExceptionOfManyIsThrownAndLaterWorkIsSkipped) {
  region_exceptions errors;
  std::atomic<int> ran{0};
  const int n = 1000;
#pragma omp parallel for schedule(static, 1) num_threads(2)
  for (int i = 0; i < n; ++i) {
    errors.run([&] {
      ++ran;
      throw i;
    });
  }
  // A thread's first row throws: each of the two threads runs at most that
  // one row, the others are skipped.
  EXPECT_GE(ran.load(), 1);
  EXPECT_LE(ran.load(), 2);
  int code = -1;
  try {
    errors.rethrow();
  } catch (int c) {
    code = c;
  }
  EXPECT_TRUE(code == 0 || code == 1) << code;
  // Nothing kept, nothing thrown.
  region_exceptions quiet;
  quiet.run([] {});
  EXPECT_FALSE(quiet.failed());
  EXPECT_NO_THROW(quiet.rethrow());
}

TEST_F(RegionExceptions, TheOwnedCellLoopsCarryAWorkersException) {
  const int rows = 64, cols = 8;
  const owned_cells cells(1, rows, rows, cols, nullptr, nullptr, nullptr, 0, -9999);
  // Row 40 lies in the second half of the rows: with the static schedule
  // the second thread's.
  EXPECT_EQ(outcome([&] {
              cells.parallel_for_each([&](int r, int) {
                if (r == 40) throw 1234;
              });
            }),
            "int 1234");
  EXPECT_EQ(outcome([&] {
              (void)cells.parallel_sum([&](int r, int) -> double {
                if (r == 40) throw std::bad_alloc();
                return 1.0;
              });
            }),
            "std::bad_alloc");
  EXPECT_EQ(cells.parallel_sum([](int, int) { return 1.0; }), rows * cols);
}

TEST_F(RegionExceptions, AGridRowThatCannotBeFormattedEndsTheWritingWithItsException) {
  // Blocks of rows pass barriers in one region: every thread must still
  // reach them after the failure, or the writing would never end.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const auto format = [](int r, std::string& text) {
    if (r == 37) throw std::bad_alloc();
    text += std::to_string(r) + "\n";
  };
  EXPECT_EQ(outcome([&] { write_text_rows(file, 1, 500, format); }), "std::bad_alloc");
  // The rows before the failing block's are written, none after it.
  std::rewind(file);
  std::vector<int> written;
  int r = 0;
  while (std::fscanf(file, "%d", &r) == 1) written.push_back(r);
  std::fclose(file);
  ASSERT_FALSE(written.empty());
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], static_cast<int>(i) + 1);
  EXPECT_LT(written.back(), 37);
}

}  // namespace
