// The example submodel on the submodel fixture: what a module reads from its
// section and the pool, its cell physics against the closed-form solutions of
// the reservoir laws, its output files, their independence of the number of
// threads, and the errors of a bad section or a context that lacks a part.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "framework/owned_cells.h"
#include "support/example_storage.h"
#include "support/submodel_fixture.h"

namespace {

constexpr double kInput = 2.0;  // mm/h, in the first step only

class ExampleSubmodel : public SubmodelFixture {
 protected:
  void SetUp() override {
    input_index_ = basin_.add_grid("example_input", [](int r, int c) { return kInput * (r + c); });
  }
  void write_section(int method, double k, int write_code = 3) {
    basin_.set_section("example_storage", "1 # switch\n60 # step\n" + std::to_string(method) +
                                              " # method\n" + std::to_string(k) + " # k\n" +
                                              std::to_string(write_code) + " # write code\n");
    basin_.write_control_file();
  }
  // Runs the module for the six hourly steps of the basin's run; the input
  // falls in the first step only.
  std::unique_ptr<example_storage> run() {
    auto module = std::make_unique<example_storage>(basin_.context());
    double** input = basin_.pool()[input_index_].grid;
    for (int r = 1; r <= SubmodelBasin::kRows; ++r)
      for (int c = 1; c <= SubmodelBasin::kCols; ++c)
        if (input[r][c] != SubmodelBasin::kNodata) input[r][c] = kInput * (r + c);
    for (int hour = 1; hour <= 6; ++hour) {
      module->step(time_stamp{0, hour, 1, 6, 2021});
      if (hour == 1) {
        for (int r = 1; r <= SubmodelBasin::kRows; ++r)
          for (int c = 1; c <= SubmodelBasin::kCols; ++c)
            if (input[r][c] != SubmodelBasin::kNodata) input[r][c] = 0;
      }
    }
    return module;
  }
  int input_index_ = 0;
};

TEST_F(ExampleSubmodel, StorageFollowsTheClosedFormOfEachReservoirLaw) {
  struct Case {
    int method;
    double k;
    double (*exact)(double s0, double k, double hours);
  };
  const Case cases[] = {
      {1, 0.3, [](double s0, double k, double t) { return s0 * std::exp(-k * t); }},
      {2, 0.05, [](double s0, double k, double t) { return s0 / (1 + k * s0 * t); }},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.method);
    write_section(x.method, x.k);
    auto module = run();
    EXPECT_EQ(static_cast<int>(module->method()), x.method);
    int cells = 0;
    for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
      for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
        if (SubmodelBasin::zone_code(r, c) == SubmodelBasin::kNodata) {
          EXPECT_EQ(module->storage()[r][c], SubmodelBasin::kNodata);
          continue;
        }
        ++cells;
        const double s0 = kInput * (r + c);
        EXPECT_NEAR(module->storage()[r][c], x.exact(s0, x.k, 6), 1e-12 * s0) << r << "," << c;
      }
    }
    EXPECT_EQ(cells, 34);
    module->release();
  }
}

TEST_F(ExampleSubmodel, WritesTheStorageAtTheEndAndTheOutflowSumOfTheRun) {
  write_section(1, 0.5);
  auto module = run();
  // Storage (write code 3) at the end of the run; outflow summed over the
  // run (write code 10): every cell has given off what it received less
  // what it still holds.
  const std::string storage = read_file(basin_.out("example_storage.asc"));
  const std::string sum = read_file(basin_.out("example_outflow.sum"));
  ASSERT_FALSE(storage.empty());
  ASSERT_FALSE(sum.empty());
  // Six header lines "key value", the last one the nodata value.
  std::istringstream in(sum);
  std::string key;
  double nodata = 0;
  for (int i = 0; i < 6; ++i) in >> key >> nodata;
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
      double v = 0;
      in >> v;
      if (SubmodelBasin::zone_code(r, c) == SubmodelBasin::kNodata) {
        EXPECT_EQ(v, nodata);
      } else {
        const double s0 = kInput * (r + c);
        EXPECT_NEAR(v, s0 - module->storage()[r][c], 1e-4 * s0) << r << "," << c;
      }
    }
  }
}

TEST_F(ExampleSubmodel, GridsAndSumsDoNotDependOnTheNumberOfThreads) {
  const int threads = omp_get_max_threads();
  omp_sched_t kind;
  int chunk = 0;
  omp_get_schedule(&kind, &chunk);

  std::string files[2];
  double totals[2] = {0, 0};
  const int counts[2] = {1, 4};
  for (int i = 0; i < 2; ++i) {
    omp_set_num_threads(counts[i]);
    omp_set_schedule(omp_sched_dynamic, 1);
    SubmodelBasin basin(dir_.file("run" + std::to_string(i)), diag_);
    basin.add_grid("example_input", [](int r, int c) { return 1.0 / (r + 3 * c); });
    basin.set_section("example_storage", "1\n60\n2\n0.2\n1\n");
    basin.write_control_file();
    example_storage module(basin.context());
    for (int hour = 1; hour <= 6; ++hour) {
      module.step(time_stamp{0, hour, 1, 6, 2021});
      totals[i] += module.total_outflow();
    }
    files[i] = read_file(basin.out("example_storage.asc")) +
               read_file(basin.out("example_outflow.sum"));
    module.release();
  }
  omp_set_num_threads(threads);
  omp_set_schedule(kind, chunk);
  EXPECT_FALSE(files[0].empty());
  EXPECT_EQ(files[0], files[1]);
  EXPECT_EQ(totals[0], totals[1]);  // exactly: rows are summed in a fixed order
}

TEST_F(ExampleSubmodel, BadSectionsAndMissingInputsAreFatal) {
  struct Case {
    const char* body;
    bool drop_input;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"1\n60\n3\n0.2\n3\n", false, 17, "unknown method 3 in [example_storage]"},
      {"1\n60\n1\n-0.2\n3\n", false, 17, "negative recession constant -0.2"},
      {"1\n60\n1\nfast\n3\n", false, 17, "recession constant of example_storage"},
      {"1\n60\n1\n0.2\n3\n", true, 33, "example_input not found in memory"},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.body);
    if (x.drop_input) basin_.pool()[input_index_].identifier = "renamed";
    basin_.set_section("example_storage", x.body);
    basin_.write_control_file();
    const std::string console =
        expect_thrown(x.code, [&] { example_storage module(basin_.context()); });
    EXPECT_NE(console.find(x.message), std::string::npos) << console;
  }
}

TEST_F(ExampleSubmodel, SwitchZeroLeavesTheModuleOffWithoutGrids) {
  basin_.set_section("example_storage", "0\n60\n");
  basin_.write_control_file();
  example_storage module(basin_.context());
  EXPECT_EQ(module.is_active(), 0);
  EXPECT_EQ(module.find_grid("example_storage", true), 0);
}

// A module built on a context without zone ranks would read no section and
// stay off unnoticed; the fixture refuses such a context by name.
TEST_F(ExampleSubmodel, AContextLackingAPartIsRefusedByName) {
  write_section(1, 0.2);
  struct Case {
    const char* lacks;
    void (*take_away)(ModuleContext&);
  };
  const Case cases[] = {
      {"zone ranks", [](ModuleContext& c) { c.zone_ranks = nullptr; }},
      {"row extents", [](ModuleContext& c) { c.row_extents = nullptr; }},
      {"grid pool", [](ModuleContext& c) { c.grid_pool = nullptr; }},
      {"control file", [](ModuleContext& c) { c.control_file_name += ".missing"; }},
  };
  for (const Case& x : cases) {
    ModuleContext context = basin_.context();
    x.take_away(context);
    try {
      SubmodelBasin::check_context(context);
      ADD_FAILURE() << "accepted a context without " << x.lacks;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(x.lacks), std::string::npos) << e.what();
    }
  }
  basin_.raw_context().zone_ranks = nullptr;
  EXPECT_THROW(basin_.context(), std::invalid_argument);
}

}  // namespace
