// The groundwater model split among the processes of an MPI run (1 to 4):
// with the relaxation method the heads, flows, balances and "baseflow" equal
// byte for byte those of the undivided basin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "lateral/aquifer_basin.h"
#include "lateral/groundwater_setup.h"
#include "lateral/gwflowclass.h"
#include "support/mpi_scratch.h"

namespace {

// Computes the same two-layer aquifer twice, undivided and split among the processes, and compares
// the results exactly. Each call of run() builds a basin and a module, steps through three hours
// and collects the grids into one vector on process 0. Both runs have to be entered by every
// process in the same order, since they communicate; only the comparison is left to process 0. The
// scratch directory is shared and is removed once all processes are done.
#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

using gw_test::constant;
using gw_test::layer_inputs;
constexpr int kRows = 23;
constexpr int kCols = 17;
constexpr double kNodata = AquiferBasin::kNodata;

// Cuts nodata notches into the edges and splits the rest into two zones after column 8. For
// example (1,3) is outside, (1,4) is in zone 1 and (9,12) is in zone 2.
double zone(int r, int c) {
  if ((r == 1 && c < 4) || (r == 9 && c > 12) || (r > 20 && c < 3)) return kNodata;
  return c <= 8 ? 1 : 2;
}
double elevation(int r, int c) { return 500.0 - 2 * r - 0.5 * c; }

// Runs three hours of two sub-steps and returns the listed grids of both
// layers, whole, in row-major order (on process 0; empty elsewhere).
std::vector<double> run(const std::string& dir, DiagStream& diag, int method, bool split) {
  AquiferBasin basin(dir, diag, kRows, kCols, 100, zone, elevation);
  layer_inputs upper;
  upper.thickness = constant(3);
  // The factor is 1, 1.3 or 1.6 and changes from each cell to its direct neighbours, so a value
  // taken from the wrong row or column alters the flows.
  upper.k = [](int r, int c) { return 1e-4 * (1 + 0.3 * ((r + 2 * c) % 3)); };
  upper.storage = constant(0.1);
  upper.kolmation = constant(2e-6);
  layer_inputs lower;
  lower.thickness = constant(25);
  lower.storage = constant(1e-3);
  lower.fix_h = [](int r, int c) { return r == 20 && c == 9 ? 430.0 : kNodata; };
  lower.fix_q = [](int r, int c) { return r == 5 && c == 5 ? -1e-6 : kNodata; };
  gw_test::add_inputs(basin, [](int r, int c) { return -1.0 - 0.05 * c; }, {upper, lower});
  gw_test::solver_settings s;
  s.method = method;
  s.layers = 2;
  s.sor = 0;
  s.maxerror = 1e-9;
  basin.set_section("groundwater_flow", gw_test::section(s));
  if (split) {
    basin.decompose();
  } else {
    basin.write_control_file();
  }
  gwflowclass gw(basin.context());
  // Has to agree with the number of run_substep() calls made per hour below.
  gw.set_substep_count(2);
  gw.set_initialized(1);
  for (int hour = 1; hour <= 3; ++hour) {
    gw.run_before_substeps(0, hour, 1, 6, 2021);
    for (int i = 0; i < 2; ++i) gw.run_substep();
    gw.run_after_substeps(0, hour, 1, 6, 2021);
  }
  std::vector<double> values;
  auto collect = [&](int index) {
    // One process holds the whole grid and gathers no copy.
    Matrix whole = split ? gw.MPIGatherGridCopy(index, nullptr) : Matrix();
    // The undivided run leaves the matrix empty, so its values come straight from the pool.
    double** g = whole.rows() != nullptr ? whole.rows() : basin.pool()[index].grid;
    // Processes other than 0 leave only after the gather, in which every process takes part.
    if (comm::rank() != 0 || g == nullptr) return;
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) values.push_back(zone(r, c) == kNodata ? kNodata : g[r][c]);
  };
  for (int l = 1; l <= 2; ++l) {
    for (auto slot : {gwflowclass::kHead, gwflowclass::kFlowX, gwflowclass::kFlowY,
                      gwflowclass::kBalance}) {
      collect(gw.pool_index(l, slot));
    }
  }
  // Comes last in the vector: eight layer grids and this one, of 23 * 17 = 391 cells each, give
  // 3519 values.
  collect(gw.find_grid("baseflow", false));
  gw.release();
  return values;
}

}  // namespace

TEST(GroundwaterOverProcesses, SameResultsAsTheUndividedBasin) {
  const std::string dir = mpi_check::shared_scratch_dir("gwflow", [&](const std::string& d) {
    std::ofstream(d + "/MpiSpeedFactor.dat") << "1\n";
  });
  if (chdir(dir.c_str()) != 0) {
    EXPECT_HOLDS(false, "chdir");
  }
  std::ostringstream console;
  const DiagStream::Environment env = mpi_check::environment(console, console);
  try {
    DiagStream diag(dir + "/diag.xml", 4, env);
    for (int method : {1}) {
      // Every process computes the undivided basin (the solver's reductions
      // are collective), then its part of the divided one.
      const std::vector<double> whole = run(dir, diag, method, false);
      const std::vector<double> split = run(dir, diag, method, true);
      // The vectors are empty on the other processes, where the check for values below would fail.
      if (comm::rank() != 0) continue;
      EXPECT_EQ(whole.size(), split.size());
      // Two empty vectors would otherwise compare as equal.
      EXPECT_FALSE(whole.empty());
      int differing = 0;
      for (std::size_t i = 0; i < whole.size() && i < split.size(); ++i) {
        const bool same = whole[i] == split[i];
        // Counts every difference but prints only the first five. The index leads back to the
        // cell: value 400 is 391 + 9, so it lies in the second grid, flow x of layer 1, at row 1,
        // column 10.
        if (!same && ++differing <= 5) {
          ADD_FAILURE() << "method " << method << " value " << i << ": " << whole[i] << " vs " << split[i];
        }
      }
      EXPECT_EQ(differing, 0) << "method " << method;
    }
  } catch (int code) {
    EXPECT_HOLDS(false, "thrown code " + std::to_string(code) + "\n" + console.str());
  } catch (const std::exception& e) {
    EXPECT_HOLDS(false, e.what());
  }
  // No process may still be using the directory when process 0 deletes it.
  comm::barrier();
  if (comm::rank() == 0) {
    // With an error code the removal does not throw, so a failed clean-up does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}
