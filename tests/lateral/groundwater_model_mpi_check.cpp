// The groundwater model split among the processes of an MPI run (1 to 4):
// with either method the heads, flows, balances and "baseflow" equal byte
// for byte those of the undivided basin computed on one thread. Rows are
// shared by two or three processes at the strip borders, so the direct
// solve's rows are cut there.
#include <gtest/gtest.h>
#include <omp.h>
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
#include "lateral/groundwater_model.h"
#include "lateral/groundwater_setup.h"
#include "support/mpi_scratch.h"

namespace {

#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

using gw_test::constant;
using gw_test::layer_inputs;
constexpr double kNodata = AquiferBasin::kNodata;

// A basin to split: its size, zone codes and the cells of the lower
// layer's fixed head and fixed flux.
struct basin_shape {
  int rows = 0;
  int cols = 0;
  AquiferBasin::cell_function zone;
  int fix_h_row = 0, fix_h_col = 0;
  int fix_q_row = 0, fix_q_col = 0;
};

// Strips of whole rows and rows cut once at every strip border.
const basin_shape kSteep{23, 17,
                         [](int r, int c) {
                           if ((r == 1 && c < 4) || (r == 9 && c > 12) || (r > 20 && c < 3)) return kNodata;
                           return c <= 8 ? 1.0 : 2.0;
                         },
                         20, 9, 5, 5};
// Three long rows, the first short: on four processes the middle row is
// shared by three of them.
const basin_shape kLongRows{3, 100,
                            [](int r, int c) {
                              if (r == 1 && c > 40) return kNodata;
                              return c <= 50 ? 1.0 : 2.0;
                            },
                            2, 50, 3, 10};

double elevation(int r, int c) { return 500.0 - 2 * r - 0.5 * c; }

// Runs three hours of two sub-steps and returns the listed grids of both
// layers, whole, in row-major order (on process 0; empty elsewhere).
std::vector<double> run(const std::string& dir, DiagStream& diag, const basin_shape& shape,
                        int method, bool split) {
  AquiferBasin basin(dir, diag, shape.rows, shape.cols, 100, shape.zone, elevation);
  layer_inputs upper;
  upper.thickness = constant(3);
  upper.k = [](int r, int c) { return 1e-4 * (1 + 0.3 * ((r + 2 * c) % 3)); };
  upper.storage = constant(0.1);
  upper.kolmation = constant(2e-6);
  layer_inputs lower;
  lower.thickness = constant(25);
  lower.storage = constant(1e-3);
  lower.fix_h = [&shape](int r, int c) {
    return r == shape.fix_h_row && c == shape.fix_h_col ? elevation(r, c) - 25.5 : kNodata;
  };
  lower.fix_q = [&shape](int r, int c) {
    return r == shape.fix_q_row && c == shape.fix_q_col ? -1e-6 : kNodata;
  };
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
  groundwater_model gw(basin.context());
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
    double** g = whole.rows() != nullptr ? whole.rows() : basin.pool()[index].grid;
    if (comm::rank() != 0 || g == nullptr) return;
    for (int r = 1; r <= shape.rows; ++r)
      for (int c = 1; c <= shape.cols; ++c)
        values.push_back(shape.zone(r, c) == kNodata ? kNodata : g[r][c]);
  };
  for (int l = 1; l <= 2; ++l) {
    for (auto slot : {groundwater_model::kHead, groundwater_model::kFlowX, groundwater_model::kFlowY,
                      groundwater_model::kBalance}) {
      collect(gw.pool_index(l, slot));
    }
  }
  collect(gw.find_grid("baseflow", false));
  gw.release();
  return values;
}

}  // namespace

TEST(GroundwaterOverProcesses, SameResultsAsTheUndividedBasin) {
  mpi_check::run_in_scratch(
      "groundwater", [&](const std::string& d) { std::ofstream(d + "/MpiSpeedFactor.dat") << "1\n"; },
      [&](mpi_check::scratch_run& scratch) {
        DiagStream diag(scratch.dir + "/diag.xml", 4, scratch.env);
        for (const basin_shape* shape : {&kSteep, &kLongRows}) {
          for (int method : {groundwater_model::kRelaxation, groundwater_model::kLineSolve}) {
            const std::string what = std::to_string(shape->rows) + " x " +
                                     std::to_string(shape->cols) + " cells, method " +
                                     std::to_string(method);
            // Every process computes the undivided basin on one thread (the
            // solver's reductions are collective), then its part of the divided
            // one on the threads of the run.
            const int threads = omp_get_max_threads();
            omp_set_num_threads(1);
            const std::vector<double> whole = run(scratch.dir, diag, *shape, method, false);
            omp_set_num_threads(threads);
            const std::vector<double> split = run(scratch.dir, diag, *shape, method, true);
            if (comm::rank() != 0) continue;
            EXPECT_EQ(whole.size(), split.size()) << what;
            EXPECT_FALSE(whole.empty()) << what;
            int differing = 0;
            for (std::size_t i = 0; i < whole.size() && i < split.size(); ++i) {
              if (whole[i] != split[i] && ++differing <= 5) {
                ADD_FAILURE() << what << ", value " << i << ": " << whole[i] << " vs " << split[i];
              }
            }
            EXPECT_EQ(differing, 0) << what;
          }
        }
      });
}
