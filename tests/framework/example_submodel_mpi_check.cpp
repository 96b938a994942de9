// Steps the example submodel on the submodel basin split among the processes
// (run by the MPI test main on 2 or more processes) and checks that every
// cell is computed by exactly one process and that the gathered output files
// hold, cell by cell, the values that one process computes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "support/example_storage.h"
#include "support/mpi_scratch.h"
#include "support/submodel_fixture.h"
#include "support/temp_dir.h"

namespace {

// A condition with the text that names it in a failure.
#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;
constexpr int kSteps = 6;
constexpr double kRecession = 0.2;

double input_rate(int r, int c) { return 1.0 / (r + 3 * c); }

// The values of a binary double grid file of the basin, rows 1..kRows.
}  // namespace

TEST(ExampleSubmodelOverProcesses, SameGridsAsOneProcess) {
  const int rank = comm::rank();
  EXPECT_HOLDS(comm::size() >= 2, "at least two processes");

  mpi_check::run_in_scratch(
      "submodel",
      [&](const std::string& dir) { std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n"; },
      [&](mpi_check::scratch_run& scratch) {
        DiagStream diag(scratch.dir + "/diag.xml", 4, scratch.env);
        SubmodelBasin basin(scratch.dir, diag);
        basin.add_grid("example_input", input_rate);
        basin.set_section("example_storage", "1\n60\n1\n" + std::to_string(kRecession) + "\n1\n");
        basin.decompose();
        EXPECT_HOLDS(basin.first_row() > 1 || basin.last_row() < kRows, "the basin is split");
        ModuleContext context = basin.context();
        context.WriteAsciiGrids = false;
        context.WriteDoubleGrids = true;
        {
          example_storage module(context);
          std::int64_t owned = 0;
          for (int hour = 1; hour <= kSteps; ++hour) module.step(time_stamp{0, hour, 1, 6, 2021});
          // The cells this process computed hold a value; the others nodata.
          for (int r = 1; r <= kRows; ++r)
            for (int c = 1; c <= kCols; ++c)
              if (r >= basin.first_row() && r <= basin.last_row() &&
                  module.outflow()[r] != nullptr &&
                  module.outflow()[r][c] != SubmodelBasin::kNodata) {
                ++owned;
              }
          EXPECT_HOLDS(owned > 0, "every process computes cells");
          EXPECT_HOLDS(comm::allreduce_sum(owned) == 34,
                       "every basin cell is computed by one process");
          module.release();
        }
        comm::barrier();

        if (rank == 0) {
          const std::vector<double> storage = binary_grid_values(basin.out("example_storage.asc"));
          const std::vector<double> sum = binary_grid_values(basin.out("example_outflow.sum"));
          EXPECT_HOLDS(!storage.empty() && !sum.empty(), "both grids written");
          for (int r = 1; r <= kRows && !storage.empty() && !sum.empty(); ++r) {
            for (int c = 1; c <= kCols; ++c) {
              const std::size_t at = static_cast<std::size_t>(r - 1) * kCols + (c - 1);
              double s = 0;
              double total = 0;
              const bool valid = SubmodelBasin::zone_code(r, c) != SubmodelBasin::kNodata;
              for (int step = 1; step <= kSteps && valid; ++step) {
                const double filled = s + input_rate(r, c);
                s = example_storage::drain(storage_method::linear, kRecession, filled, 1.0);
                total += filled - s;
              }
              const std::string cell = std::to_string(r) + "," + std::to_string(c);
              EXPECT_HOLDS(storage[at] == (valid ? s : SubmodelBasin::kNodata),
                           "storage at " + cell);
              EXPECT_HOLDS(sum[at] == (valid ? total : SubmodelBasin::kNodata),
                           "outflow sum at " + cell);
            }
          }
        }
      });
}
