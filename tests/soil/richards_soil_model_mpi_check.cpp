// Soil model set-up on the submodel basin split among the processes (run by
// the MPI test main on 1 to 4 processes): the gathered water contents and
// groundwater grids hold, cell by cell, the columns that one process
// computes, and the soil water lines of the plain log, with glacier
// fractions, are the same as from one process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/domain_decomposition.h"
#include "framework/grid_pool.h"
#include "soil/richards_soil_initial_state.h"
#include "soil/richards_soil_model.h"
#include "soil/soil_model_basin.h"
#include "support/mpi_scratch.h"
#include "support/submodel_fixture.h"
#include "support/temp_dir.h"

namespace {

// Non-fatal, so one bad cell does not stop the others from being checked. The text is built only
// on failure, and it names the cell, which the bare condition could not.
#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;
constexpr double kNodata = SubmodelBasin::kNodata;
constexpr int kLayers = 10;

// Cycles through 0, 0.4 and 0.8 along rows and columns: cell (1,1) gives 0.4 * (2 % 3) = 0.8, cell
// (1,2) gives 0.
double glacier(int r, int c) { return 0.4 * ((r + c) % 3); }
// Has to agree with the terrain of the basin, since the expected columns start from it; cell (1,1)
// lies at 1989.
double surface(int r, int c) { return 2000.0 - 10 * r - c; }

}  // namespace

// Every process sets up the model on its part of the basin and joins the gathers; rank 0 alone
// then recomputes each column with initial_column and compares. The expected values therefore do
// not depend on how the basin was split.
TEST(SoilSetUpOverProcesses, SameStateAndSoilWaterLinesAsOneProcess) {
  const int rank = comm::rank();
  mpi_check::run_in_scratch(
      "soilsetup",
      [&](const std::string& dir) { std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n"; },
      [&](mpi_check::scratch_run& scratch) {
        DiagStream diag(scratch.dir + "/diag.xml", 4, scratch.env);
        std::vector<SoilRecord> soil(2);
        soil[0].code = 1;
        soil[1].init(1);
        // The layer count in this text must equal kLayers, which bounds the loops and the gathered
        // stack.
        soil[1].parse_multiple_horizons(
            diag,
            "1 loam { method = MultipleHorizons; layers = 10; thickness = 0.12 0.2; ksat = 2.0e-5; "
            "theta_sat = 0.43 0.39; theta_res = 0.078; alpha = 3.6; Par_n = 1.56; }",
            "MultipleHorizons");
        SubmodelBasin basin(scratch.dir, diag);
        basin.add_grid("zonegrid_soilmodel", &SubmodelBasin::zone_code);
        basin.add_grid("soil_types", [](int, int) { return 1.0; });
        basin.add_grid("ice_firn", glacier);
        add_zero_soil_inputs(basin);
        basin.add_grid("slope_angle", [](int, int) { return 0.0; });
        basin.set_section("unsatzon_model", richards_soil_section({.subbasin_codes = "4 12"}));
        // The split comes after all grids and the control section are added, and the context is
        // taken from the basin once it is split.
        basin.decompose();
        ModuleContext context = basin.context();
        // The context keeps a bare pointer into the vector, so soil must not grow or go away while
        // the model uses it.
        context.soil_table = soil.data();
        std::vector<RiverLink> links;
        std::vector<std::vector<river_link_cell>> cells;
        // Starts at -1 so that a set-up that never reports a code cannot pass for success, which
        // is 0.
        int code = -1;
        {
          richards_soil_model model(context, nullptr, scratch.dir + "/out/", links, cells, cells,
                                     code);
          EXPECT_HOLDS(code == 0,
                       "set-up code " + std::to_string(code) + "\n" + scratch.console.str());
          grid_pool_entry* pool = basin.pool();
          // The three gathers stand outside the rank check because every process has to take part,
          // in the same order; called on rank 0 alone they would wait for the others.
          Matrix3D theta = model.MPIGatherStackCopy(model.own_index("theta"), nullptr, kLayers);
          Matrix distance =
              model.MPIGatherGridCopy(model.own_index("groundwater_distance"), nullptr);
          Matrix level = model.MPIGatherGridCopy(model.own_index("groundwater_level"), nullptr);
          if (rank == 0) {
            // One process gathers nothing: its own grids are whole.
            double*** t = theta ? theta.rows() : pool[model.own_index("theta")].stack;
            double** d =
                distance ? distance.rows() : pool[model.own_index("groundwater_distance")].grid;
            double** g = level ? level.rows() : pool[model.own_index("groundwater_level")].grid;
            // The 3 has to match the initial groundwater setting of the section, or the expected
            // water table lies in another layer.
            const int k = cold_start_unsaturated_layers(kLayers, 3);
            double a = 0, b = 0, count = 0;
            for (int r = 1; r <= kRows; ++r) {
              for (int c = 1; c <= kCols; ++c) {
                const std::string cell = std::to_string(r) + "," + std::to_string(c);
                if (SubmodelBasin::zone_code(r, c) == kNodata) {
                  // A stack of one process holds no cells outside the row extents.
                  EXPECT_HOLDS(t[r][c] == nullptr || t[r][c][1] == kNodata, "theta outside at " + cell);
                  continue;
                }
                const column_start col =
                    initial_column(soil[1], kLayers, surface(r, c), k, true, 0);
                // Entry 0 is compared as well, although the water sums below start at layer 1. The
                // comparison is exact, as gathering may not alter a value.
                for (int l = 0; l <= kLayers; ++l) {
                  EXPECT_HOLDS(t[r][c][l] == col.theta[l], "theta at " + cell);
                }
                EXPECT_HOLDS(d[r][c] == col.groundwater_distance,
                             "groundwater distance at " + cell);
                EXPECT_HOLDS(g[r][c] == col.groundwater_level, "groundwater level at " + cell);
                // The sums of the soil water lines in row-major order.
                const double gl = glacier(r, c), u = 1 - gl;
                // The glacier part counts as saturated: with fraction 0.8, a layer 0.12 thick with
                // theta_sat 0.43 adds 0.8 * 0.43 * 0.12 = 0.04128. Subtotals per cell are kept
                // because the order of additions affects rounding.
                double unglacierized = 0, glacierized = 0;
                for (int l = 1; l <= kLayers; ++l) {
                  unglacierized += u * col.theta[l] * soil[1].thickness[l];
                  glacierized += gl * soil[1].theta_sat[l] * soil[1].thickness[l];
                }
                a += unglacierized;
                b += glacierized;
                count += u + gl;
              }
            }
            char expected[200];
            std::snprintf(expected, sizeof expected,
                          "mean soil water content for all cells at model-start: %lf m^3/m^2",
                          a / count + b / count);
            // Read before the release, which can append closing lines and so upset the count of
            // three.
            std::ifstream log(scratch.dir + "/modell_0.log");
            std::vector<std::string> lines;
            for (std::string line; std::getline(log, line);) lines.push_back(line);
            // The size is tested first, so an empty log fails the check instead of indexing past
            // the end.
            EXPECT_HOLDS(lines.size() == 3 && lines[0] == expected,
                         "soil water line, expected " + std::string(expected));
          }
          // Runs on every process, and only after the last use of t, d and g, which may point
          // straight into the pool grids given back here.
          model.release_with_storage(0);
        }
      });
}
