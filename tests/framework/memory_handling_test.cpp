#include "framework/memory_handling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/diag_capture.h"

namespace {

// A memory_handling with a log stream whose console output is captured.
class MemoryHandlingFixture : public ::testing::Test, protected DiagCapture {
 protected:
  struct Object : memory_handling {
    Object(DiagStream* stream, const std::string& module) {
      log = stream;
      name = module;
    }
  };

  MemoryHandlingFixture() : object_(&diag_, "snow_model") {}
  ~MemoryHandlingFixture() override { memory_handling::set_allocator_for_testing(nullptr); }


  Object object_;
};

// Every allocation after the first `succeed` ones fails; counts the calls.
struct FailingAllocator {
  int succeed;
  int* calls;
  void* operator()(std::size_t count, std::size_t size) const {
    ++*calls;
    return *calls > succeed ? nullptr : std::calloc(count, size);
  }
};

TEST_F(MemoryHandlingFixture, MatrixBlockLayouts) {
  struct Case {
    std::int64_t r0, r1, c1, t;
    std::vector<std::int64_t> first_rows;
    std::vector<std::int64_t> row_counts;
    std::int64_t table_length;
  };
  const Case cases[] = {
      {1, 1000, 1000, 1000, {1, 524, 785, 915}, {523, 261, 130, 86}, 1001},
      {1, 100, 100, 100, {1, 82, 92}, {81, 10, 9}, 101},
      {301, 600, 1000, 1000, {301, 562, 594}, {261, 32, 7}, 1001},
      {5, 5, 10, 0, {5}, {1}, 6},  // a single row is one block
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "rows " << k.r0 << ".." << k.r1 << " cols " << k.c1);
    Matrix m = object_.matrix(k.r0, k.r1, 1, k.c1, k.t);
    EXPECT_EQ(m.block_first_rows(), k.first_rows);
    EXPECT_EQ(m.block_row_counts(), k.row_counts);
    ASSERT_EQ(m.table_length(), k.table_length);

    double** rows = m.rows();
    for (std::int64_t r = 0; r < m.table_length(); ++r) {
      EXPECT_EQ(rows[r] == nullptr, r < k.r0 || r > k.r1) << "row " << r;
    }
    // Rows follow each other inside a block.
    for (std::size_t b = 0; b < k.first_rows.size(); ++b) {
      const std::int64_t first = k.first_rows[b];
      for (std::int64_t r = first + 1; r < first + k.row_counts[b]; ++r) {
        ASSERT_EQ(rows[r], rows[r - 1] + (k.c1 + 1)) << "row " << r;
      }
    }
    // Zero-filled, and every cell is its own.
    for (std::int64_t r = k.r0; r <= k.r1; ++r) {
      for (std::int64_t c = 0; c <= k.c1; ++c) {
        ASSERT_EQ(rows[r][c], 0.0);
        rows[r][c] = static_cast<double>(r * 10000 + c);
      }
    }
    for (std::int64_t r = k.r0; r <= k.r1; ++r) {
      for (std::int64_t c = 0; c <= k.c1; ++c) ASSERT_EQ(m[r][c], static_cast<double>(r * 10000 + c));
    }
  }
}

TEST_F(MemoryHandlingFixture, RowTableHoldsEveryRowWhateverTheTableSize) {
  // A table size below the last row would leave rows outside the table.
  Matrix m = object_.matrix(1, 50, 1, 4, 10);
  ASSERT_EQ(m.table_length(), 51);
  for (int r = 1; r <= 50; ++r) ASSERT_NE(m[r], nullptr);
  Matrix3D a = object_.alloc_3d_matrix(3, 20, 1, 2, 1, 5);
  ASSERT_EQ(a.table_length(), 21);
  for (int r = 3; r <= 20; ++r) ASSERT_NE(a[r], nullptr);
}

#if RUVEL_CHECK_ROWS
// A strip of rows 3..5 of a model of 8 rows: the other rows of its table
// are null, and an access to them stops with a message rather than
// crashing without a word or reading memory that is not the grid's.
TEST_F(MemoryHandlingFixture, AccessOutsideTheHeldRowsStopsWithAMessage) {
  Matrix strip = object_.matrix(3, 5, 1, 4, 8);
  Matrix3D stack = object_.alloc_3d_matrix(3, 5, 1, 4, 2, 8);
  double** rows = strip.rows();
  double*** levels = stack.rows();
  for (int r : {3, 4, 5}) {
    EXPECT_TRUE(strip.holds_row(r));
    EXPECT_EQ(RUVEL_HELD_ROW(rows, r), strip[r]);
    EXPECT_EQ(RUVEL_HELD_ROW(levels, r), stack[r]);
  }
  for (int r : {-1, 0, 1, 2, 6, 8, 9}) EXPECT_FALSE(strip.holds_row(r)) << r;
  EXPECT_FALSE(Matrix().holds_row(0));

  const struct {
    int row;
    const char* what;
  } outside[] = {{2, "no row pointer"}, {6, "no row pointer"}, {8, "no row pointer"},
                 {-1, "no row pointer"}};
  for (const auto& c : outside) {
    EXPECT_DEATH(RUVEL_HELD_ROW(rows, c.row)[1] = 1,
                 "FATAL: row " + std::to_string(c.row) + " is not held by this process \\(" +
                     c.what + ", .*memory_handling_test.cpp")
        << c.row;
    EXPECT_DEATH(RUVEL_HELD_ROW(levels, c.row)[1][0] = 1, "is not held by this process") << c.row;
  }
  // Rows beyond the row table (0..8) are no rows of the model at all.
  EXPECT_DEATH(strip[9][1] = 1, "FATAL: row 9 is not held by this process \\(outside the row table");
  EXPECT_DEATH(stack[-1][1][0] = 1, "FATAL: row -1 is not held");
}
#endif

TEST_F(MemoryHandlingFixture, FreeingEmptiesTheMatrixAndIgnoresAnEmptyOne) {
  Matrix m = object_.matrix(1, 10, 1, 10, 10);
  object_.free_matrix(m);
  EXPECT_FALSE(m);
  EXPECT_EQ(m.rows(), nullptr);
  EXPECT_TRUE(m.block_first_rows().empty());
  EXPECT_NO_THROW(object_.free_matrix(m));

  Matrix3D a = object_.alloc_3d_matrix(1, 3, 1, 3, 2, 3);
  object_.free_3d_matrix(a);
  EXPECT_FALSE(a);
  EXPECT_NO_THROW(object_.free_3d_matrix(a));
}

TEST_F(MemoryHandlingFixture, ThreeDimensionalLayout) {
  // Rows 2 to 4 of a 5-row grid, columns 1 to 3, levels 0 to 2.
  Matrix3D a = object_.alloc_3d_matrix(2, 4, 1, 3, 2, 5);
  ASSERT_EQ(a.table_length(), 6);
  double*** rows = a.rows();
  EXPECT_EQ(rows[0], nullptr);
  EXPECT_EQ(rows[1], nullptr);
  EXPECT_EQ(rows[5], nullptr);
  for (int r = 2; r <= 4; ++r) {
    double* block = rows[r][0];
    ASSERT_NE(block, nullptr);
    for (int c = 1; c <= 3; ++c) ASSERT_EQ(rows[r][c], block + c * 3);
  }
  // A first column above 1 leaves the columns before it unset.
  Matrix3D b = object_.alloc_3d_matrix(1, 1, 2, 4, 0, 1);
  EXPECT_EQ(b[1][1], nullptr);
  EXPECT_EQ(b[1][2], b[1][0] + 2);

  for (int r = 2; r <= 4; ++r)
    for (int c = 1; c <= 3; ++c)
      for (int l = 0; l <= 2; ++l) {
        ASSERT_EQ(a[r][c][l], 0.0);
        a[r][c][l] = r * 100 + c * 10 + l;
      }
  for (int r = 2; r <= 4; ++r)
    for (int c = 1; c <= 3; ++c)
      for (int l = 0; l <= 2; ++l) ASSERT_EQ(a[r][c][l], r * 100 + c * 10 + l);
}

// Rows 2..4 of a 6-row grid with extents: row 2 holds columns 3..5, row 3
// none, row 4 (outside the rows the extents are given for) every column.
// Cells outside an extent have null column pointers, so that an access
// there stops rather than reading another cell's values.
TEST_F(MemoryHandlingFixture, StackRowsHoldOnlyTheCellsOfTheirExtent) {
  const row_extent extents[] = {{0, -1}, {1, 6}, {3, 5}, {0, -1}, {2, 2}, {1, 6}, {1, 6}};
  Matrix3D a = object_.alloc_3d_matrix(2, 4, 1, 6, 2, 6, stack_columns{extents, 2, 3});
  ASSERT_EQ(a.table_length(), 7);
  for (int r : {0, 1, 5, 6}) EXPECT_EQ(a[r], nullptr) << r;
  for (int c : {0, 1, 2, 6}) EXPECT_EQ(a[2][c], nullptr) << c;
  for (int c = 3; c <= 5; ++c) {
    ASSERT_NE(a[2][c], nullptr);
    if (c > 3) EXPECT_EQ(a[2][c], a[2][c - 1] + 3) << c;  // one block, cell after cell
  }
  ASSERT_NE(a[3], nullptr);  // the row is held, but none of its cells
  for (int c = 0; c <= 6; ++c) EXPECT_EQ(a[3][c], nullptr) << c;
  ASSERT_NE(a[4][0], nullptr);  // whole row: entry 0 holds the block
  for (int c = 1; c <= 6; ++c) EXPECT_EQ(a[4][c], a[4][0] + c * 3) << c;

  // Every held cell is zero-filled and keeps its own values.
  auto each_cell = [&](auto f) {
    for (int r = 2; r <= 4; ++r)
      for (int c = 1; c <= 6; ++c)
        if (a[r][c] != nullptr)
          for (int l = 0; l <= 2; ++l) f(a[r][c][l], r * 100 + c * 10 + l);
  };
  each_cell([](double& v, int) { ASSERT_EQ(v, 0.0); v = -1; });
  each_cell([](double& v, int k) { v = k; });
  each_cell([](double& v, int k) { ASSERT_EQ(v, k); });

  // An extent beyond the array's columns is cut to them; the first column
  // of the array still leaves the columns before it unset.
  const row_extent wide[] = {{0, -1}, {0, 9}};
  Matrix3D b = object_.alloc_3d_matrix(1, 1, 2, 4, 0, 1, stack_columns{wide, 1, 1});
  for (int c : {0, 1}) EXPECT_EQ(b[1][c], nullptr) << c;
  for (int c = 2; c <= 4; ++c) ASSERT_NE(b[1][c], nullptr) << c;
  EXPECT_EQ(b[1][4], b[1][2] + 2);
}

TEST_F(MemoryHandlingFixture, TooLongRowsFailBeforeAnythingIsAllocated) {
  int calls = 0;
  memory_handling::set_allocator_for_testing(FailingAllocator{1000, &calls});
  const std::string console = expect_thrown(1, [&] {
    object_.matrix(1, 1, 1, memory_handling::kMaxBlockBytes / 8, 1);
  });
  EXPECT_EQ(console, "too long matrix rows\n");
  EXPECT_EQ(calls, 0);
}

TEST_F(MemoryHandlingFixture, AllocationFailuresReportTheirStep) {
  struct Case {
    bool three_d;
    int succeed;  // allocations that succeed before the failing one
    const char* message;
  };
  const Case cases[] = {
      {false, 0, "memory allocation error 1 in matrix()\n"},
      {false, 1, "memory allocation error 2 in matrix()\n"},
      {false, 3, "memory allocation error 2 in matrix()\n"},  // a later block
      {true, 0, "memory allocation error (1) in 3_d_matrix()\n"},
      {true, 1, "memory allocation error (2) in 3_d_matrix()\n"},
      {true, 2, "memory allocation error (3) in 3_d_matrix()\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    int calls = 0;
    memory_handling::set_allocator_for_testing(FailingAllocator{k.succeed, &calls});
    const std::string console = expect_thrown(1, [&] {
      if (k.three_d) {
        object_.alloc_3d_matrix(1, 10, 1, 10, 3, 10);
      } else {
        object_.matrix(1, 1000, 1, 1000, 1000);
      }
    });
    EXPECT_EQ(console, k.message);
  }
}

TEST_F(MemoryHandlingFixture, RealAllocationFailureOfAHugeRowTable) {
  // 2^45 rows need a row table of 2^48 bytes, more than the address space.
  const std::string console = expect_thrown(1, [&] {
    object_.matrix(1, std::int64_t{1} << 45, 1, 1, 0);
  });
  EXPECT_EQ(console, "memory allocation error 1 in matrix()\n");
}

TEST_F(MemoryHandlingFixture, InvalidExtentsAreFatal) {
  EXPECT_NE(expect_thrown(1, [&] { object_.matrix(-1, 5, 1, 5, 0); }), "");
  EXPECT_NE(expect_thrown(1, [&] { object_.matrix(1, 5, 1, -1, 0); }), "");
  EXPECT_NE(expect_thrown(1, [&] { object_.alloc_3d_matrix(1, 5, -1, 5, 1, 0); }), "");
  EXPECT_NE(expect_thrown(1, [&] { object_.alloc_3d_matrix(1, 5, 1, 5, -1, 0); }), "");
}

TEST_F(MemoryHandlingFixture, CheckedCallocIsZeroFilledAndReportsFailure) {
  auto buffer = object_.checked_calloc_array<double>(1000, 7);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(buffer.get()[i], 0.0);

  EXPECT_EQ(expect_thrown(81, [&] { object_.checked_calloc(std::int64_t{1} << 60, 42); }),
            "memory allocation error in snow_model (42)\n");
  EXPECT_EQ(expect_thrown(81, [&] { object_.checked_calloc(-1, 5); }),
            "memory allocation error in snow_model (5)\n");
  EXPECT_EQ(expect_thrown(81, [&] {
              object_.checked_calloc_array<double>(std::numeric_limits<std::int64_t>::max(), 6);
            }),
            "memory allocation error in snow_model (6)\n");
}

TEST(MemoryHandling, Log2Ceil) {
  memory_handling m;
  const std::pair<double, double> cases[] = {
      {-5, 0}, {0.5, 0}, {1, 0}, {1.5, 1}, {2, 1}, {3, 2}, {1024, 10}, {1025, 11}, {8016032, 23},
  };
  for (const auto& [x, n] : cases) EXPECT_EQ(m.log2_ceil(x), n) << x;
  EXPECT_TRUE(std::isinf(m.log2_ceil(std::numeric_limits<double>::infinity())));
  EXPECT_EQ(m.log2_ceil(std::nan("")), 0);
}

}  // namespace
