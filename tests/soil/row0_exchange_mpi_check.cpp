// River-link cells across processes (run by the MPI test main on 1 to 4
// processes): link 12 runs down column 2 through every strip, link 9 lies
// in the bottom row. After the set-up's round trip every owner cell holds
// its old state and every pseudo cell a copy of its owner's; what a link's
// process writes into its pseudo cells reaches the owners and nothing else
// changes. Processes without links still send their cells, and a link's
// process sends to itself for the cells of its own strip.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/model_setup.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/domain_decomposition.h"
#include "framework/grid_pool.h"
#include "soil/richards_soil_model.h"
#include "soil/soil_model_basin.h"
#include "support/mpi_scratch.h"
#include "support/submodel_fixture.h"

namespace {

#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;
constexpr double kNodata = SubmodelBasin::kNodata;
constexpr int kLayers = 4;

double river_link(int r, int c) {
  if (SubmodelBasin::zone_code(r, c) == kNodata) return kNodata;
  if (c == 2) return 12;
  if (r == 5 && (c == 4 || c == 5)) return 9;
  return kNodata;
}

// Only link 9, in the top row: process 0's strip (the bottom rows) holds no
// river-link cell when there are several processes; it handles the link all
// the same, as links go out from process 0 on.
double top_link(int r, int c) {
  if (SubmodelBasin::zone_code(r, c) == kNodata) return kNodata;
  if (r == 1) return 9;
  return kNodata;
}

double state(int r, int c, int l) { return 0.2 + 0.01 * r + 0.001 * c + 1e-5 * l; }
double computed(int r, int c) { return 1000.0 * r + c; }

// The set-up's round trip and one pass over the pseudo cells with the links
// of `links`.
void check_round_trip(const std::string& tag, double (*links)(int, int)) {
  const int rank = comm::rank();
  mpi_check::run_in_scratch(
      tag,
      [&](const std::string& d) { std::ofstream(d + "/MpiSpeedFactor.dat") << "1\n"; },
      [&](mpi_check::scratch_run& scratch) {
        DiagStream diag(scratch.dir + "/diag.xml", 4, scratch.env);
        std::vector<SoilRecord> soil(2);
        soil[0].code = 1;
        soil[1].init(1);
        soil[1].parse_multiple_horizons(
            diag,
            "1 loam { method = MultipleHorizons; layers = 4; thickness = 0.25; ksat = 2.0e-5; "
            "theta_sat = 0.43; theta_res = 0.078; alpha = 3.6; Par_n = 1.56; }",
            "MultipleHorizons");
        SubmodelBasin basin(scratch.dir, diag);
        basin.add_grid("zonegrid_soilmodel", &SubmodelBasin::zone_code);
        basin.add_grid("soil_types", [](int, int) { return 1.0; });
        basin.add_grid("river_links", links);
        add_zero_soil_inputs(basin);
        basin.add_grid("slope_angle", [](int, int) { return 0.0; });
        basin.set_section("unsatzon_model",
                          richards_soil_section({.river_mode = 2, .subbasin_codes = "4 12"}));
        basin.decompose();
        ModuleContext context = basin.context();
        context.soil_table = soil.data();
        const model_setup& setup = basin.setup();
        int code = -1;
        richards_soil_model model(context, nullptr, scratch.dir + "/out/",
                                   setup.get_river_link_list(),
                                   setup.get_river_cells_by_link_owner(),
                                   setup.get_river_cells_by_cell_owner(), code);
        EXPECT_HOLDS(code == 0,
                     "set-up code " + std::to_string(code) + "\n" + scratch.console.str());
        grid_pool_entry* pool = basin.pool();
        double*** theta = pool[model.own_index("theta")].stack;
        double** distance = pool[model.own_index("groundwater_distance")].grid;
        double** regions = basin.grid("MPIRegions");
        auto mine = [&](int r, int c) {
          return SubmodelBasin::zone_code(r, c) != kNodata && regions[r][c] == rank;
        };
        for (int r = basin.first_row(); r <= basin.last_row(); ++r) {
          for (int c = 1; c <= kCols; ++c) {
            if (!mine(r, c)) continue;
            for (int l = 0; l <= kLayers; ++l) theta[r][c][l] = state(r, c, l);
            distance[r][c] = -state(r, c, 0);
          }
        }

        const int values = model.prepareMPIReinfiltration();
        EXPECT_HOLDS(values > kLayers + 1, "values per cell " + std::to_string(values));
        if (links == top_link && comm::size() > 1 && rank == 0) {
          for (int r = basin.first_row(); r <= basin.last_row(); ++r) {
            for (int c = 1; c <= kCols; ++c) {
              EXPECT_HOLDS(!mine(r, c) || links(r, c) == kNodata, "process 0 owns no link cell");
            }
          }
        }
        EXPECT_HOLDS(model.pseudo_row_in_use(), "pseudo row in use");
        auto owners_hold = [&](const char* when, bool after_return) {
          for (int r = basin.first_row(); r <= basin.last_row(); ++r) {
            for (int c = 1; c <= kCols; ++c) {
              if (!mine(r, c)) continue;
              const std::string cell = std::string(when) + " at " + std::to_string(r) + "," +
                                       std::to_string(c);
              const bool link = links(r, c) != kNodata;
              for (int l = 0; l <= kLayers; ++l) {
                const double expected =
                    after_return && link && l == 2 ? computed(r, c) : state(r, c, l);
                EXPECT_HOLDS(theta[r][c][l] == expected, "theta " + cell);
              }
              EXPECT_HOLDS(distance[r][c] == -state(r, c, 0), "distance " + cell);
            }
          }
        };
        owners_hold("after the set-up", false);

        // The pseudo cells of this process's links, in link order.
        int column = 1;
        for (const RiverLink& link : setup.get_river_link_list()) {
          if (link.link_owner != rank) continue;
          for (const river_link_cell& cell : link.get_cells()) {
            const std::string where = "pseudo cell " + std::to_string(column);
            for (int l = 0; l <= kLayers; ++l) {
              EXPECT_HOLDS(theta[0][column][l] == state(cell.row, cell.column, l), where);
            }
            EXPECT_HOLDS(distance[0][column] == -state(cell.row, cell.column, 0), where);
            ++column;
          }
        }
        EXPECT_HOLDS(column - 1 == model.row0_exchange().pseudo_cells, "pseudo cell count");

        // A pass: the link's process writes into its pseudo cells.
        model.gatherRow0Cells();
        column = 1;
        for (const RiverLink& link : setup.get_river_link_list()) {
          if (link.link_owner != rank) continue;
          for (const river_link_cell& cell : link.get_cells()) {
            theta[0][column++][2] = computed(cell.row, cell.column);
          }
        }
        model.returnRow0Cells();
        owners_hold("after a pass", true);
        model.release_with_storage(0);
        EXPECT_HOLDS(basin.grid("river_links")[0] == nullptr, "row 0 given back");
      });
}

}  // namespace

TEST(RiverLinkCellsOverProcesses, PseudoCellsCarryTheOwnersStatesBothWays) {
  check_round_trip("row0exchange", river_link);
}

// Process 0 owns no river-link cell: the link's cells come to it from the
// other strips and go back to their owners.
TEST(RiverLinkCellsOverProcesses, ProcessZeroWithoutLinksStillExchanges) {
  check_round_trip("row0exchange-top", top_link);
}
