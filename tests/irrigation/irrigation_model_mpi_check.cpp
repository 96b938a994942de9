// The irrigation model on the submodel basin split among 1 to 4 processes:
// every process holds stale values in the rows of the others, process 0 the
// routing stand-in (zone 4 drains into zone 9). Over two hourly steps the
// precipitation, amounts and tracer concentrations of every process's own
// cells, and the records on process 0, equal the amounts worked out by hand
// for the whole basin; no process but 0 needs the routing arrays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "framework/river_exchange_record.h"
#include "framework/tracer_info.h"
#include "framework/zone_statistics.h"
#include "irrigation/irrigation_model.h"
#include "parameters/irrigation_table.h"
#include "routing/routing_descriptions.h"
#include "routing/routing_types.h"
#include "support/mpi_scratch.h"
#include "support/submodel_fixture.h"

namespace {

#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;

double zone_of(int r, int c) { return SubmodelBasin::zone_code(r, c); }

// Rule 1: suction from groundwater; rule 2: 48 mm on 15 June from surface
// water.
std::vector<IrrigationRule> rules() {
  std::vector<IrrigationRule> t(3);
  t[0].code = 2;
  t[1].code = 1;
  t[1].control_kind = 3;
  t[1].water_source = 1;
  t[2].code = 2;
  t[2].control_kind = 1;
  t[2].water_source = 2;
  t[2].event_count = 1;
  t[2].event_month = {0, 6};
  t[2].event_day = {0, 15};
  t[2].event_amount = {0, 48};
  return t;
}

// Zone 12 takes 0.2 × 0.5 m × 1000 / 24 mm from groundwater (1 mm in row
// 4); zone 4 its 2 mm from its river; zone 9, whose river zone 4 emptied,
// the 0.8 mm of its reservoir.
double amount(int r, int c) {
  const double z = zone_of(r, c);
  if (z == 12) return r == 4 ? 1.0 : (0.35 - 0.15) * 0.5 * 1000 / 24;
  return z == 4 ? 2.0 : 0.8;
}
double concentration(int r, int c) {
  const double a = amount(r, c);
  const double source = zone_of(r, c) == 12 ? 7.0 : zone_of(r, c) == 4 ? 20.0 : 30.0;
  return (5.0 * 2.0 + source * a) / (2.0 + a);
}

}  // namespace

TEST(IrrigationOverProcesses, OwnCellsMatchTheWholeBasin) {
  const int rank = comm::rank();
  mpi_check::run_in_scratch(
      "irrigation",
      [&](const std::string& d) { std::ofstream(d + "/MpiSpeedFactor.dat") << "1\n1\n1\n1\n"; },
      [&](mpi_check::scratch_run& scratch) {
        std::vector<IrrigationRule> table = rules();
        DiagStream diag(scratch.dir + "/diag.xml", 4, scratch.env);
        SubmodelBasin basin(scratch.dir, diag);
        basin.add_grid("precipitation", [](int, int) { return 2.0; });
        basin.add_grid("irrigation_codes",
                       [](int r, int c) { return zone_of(r, c) == 12 ? 1.0 : 2.0; });
        basin.add_grid("Max_Pumping", [](int r, int) { return r == 4 ? 1.0 : 100.0; });
        basin.add_grid("irrigation_amounts", [](int, int) { return 0.0; });
        basin.add_grid("SB_1_grid", [](int, int) { return 0.15; });
        basin.add_grid("SBLOW_grid", [](int, int) { return 0.20; });
        basin.add_grid("SBHIGH_grid", [](int, int) { return 0.35; });
        basin.add_grid("ETR2ETP", [](int, int) { return 1.0; });
        basin.add_grid("root_depth1", [](int, int) { return 0.5; });
        basin.add_grid("RelCellArea", [](int r, int) { return r == 5 ? 0.5 : 1.0; });
        basin.add_grid("concflux_tracer_1_input", [](int, int) { return 5.0; });
        basin.add_grid("concstor_tracer_1_unsatzon_model", [](int, int) { return 7.0; });
        basin.set_section("irrigation", "1\n60\ngw.stat 2001\nsw.stat 2001\n");
        basin.decompose();

        // The rows of other processes hold what a module never refreshed there.
        double** owners = basin.grid("MPIRegions");
        // Processes other than 0 hold the rows of their strip only.
        auto mine = [&](int r, int c) { return owners[r] != nullptr && owners[r][c] == rank; };
        for (int r = 1; r <= kRows; ++r) {
          for (int c = 1; c <= kCols; ++c) {
            if (!basin.in_basin(r, c) || mine(r, c)) continue;
            basin.grid("precipitation")[r][c] = 99;
            basin.grid("SB_1_grid")[r][c] = 0.34;
            basin.grid("Max_Pumping")[r][c] = 0;
            basin.grid("irrigation_amounts")[r][c] = 55;
            basin.grid("concstor_tracer_1_unsatzon_model")[r][c] = -1;
          }
        }

        ModuleContext context = basin.context();
        context.irrigation_table = table.data();
        int code = -1;
        irrigation_model module(context, code);
        EXPECT_HOLDS(code == 0, "built: " + scratch.console.str());
        std::vector<TracerInfo> tracers(2);
        tracers[1].name = "chl";
        tracers[1].path = basin.out("");
        tracers[1].statext = "sta";
        tracers[1].gridext = "asc";
        module.init_tracers(code, 1, tracers.data(), nullptr, 0);
        EXPECT_HOLDS(code == 0, "tracers: " + scratch.console.str());

        // Only process 0 runs the routing; the others hand over null.
        irrigation_model::tracer_arrays river;
        irrigation_model::tracer_arrays reservoirs;
        routing_target_arrays target(3);
        target.downstream = {0, 2, 0, 0};
        routing_area_shares shares;
        const bool routed = rank == 0;
        module.set_river_exchange_records(nullptr);
        module.link_soil_tracer_grids();
        module.set_max_irrigation_arrays(routed ? &river : nullptr, routed ? &reservoirs : nullptr);
        module.set_routing_target(routed ? &target : nullptr);
        module.set_abfrel(routed ? &shares : nullptr);

        double** p = basin.grid("precipitation");
        double** a = basin.grid("irrigation_amounts");
        double** flux = basin.pool()[module.flux_grid_index(1)].grid;
        for (int hour = 10; hour <= 11; ++hour) {
          // The routing refills its arrays every step.
          river = {{0, 10, 0.5, 0}, {0, 20, 30, 0}};
          reservoirs = {{0, 0, 0.8, 0}, {0, 0, 0, 0}};
          module.run_timestep(0, hour, 15, 6, 2021);
          // The end of the step: the statistics tables' sums are combined.
          zone_statistics::complete_pending_steps();
          const std::string at =
              " in hour " + std::to_string(hour) + " on process " + std::to_string(rank);
          for (int r = 1; r <= kRows; ++r) {
            for (int c = 1; c <= kCols; ++c) {
              if (!basin.in_basin(r, c) || !mine(r, c)) continue;
              const std::string cell = " at " + std::to_string(r) + "," + std::to_string(c) + at;
              EXPECT_HOLDS(std::abs(a[r][c] - amount(r, c)) < 1e-12, "amount" + cell);
              EXPECT_HOLDS(p[r][c] == 2.0 + a[r][c], "precipitation" + cell);
              EXPECT_HOLDS(std::abs(flux[r][c] - concentration(r, c)) < 1e-12,
                           "concentration" + cell);
            }
          }
          if (rank == 0) {
            const irrigation_record* records = module.get_irrigation_demand();
            EXPECT_HOLDS(std::abs(records[1].demand() - 2.0) < 1e-12, "zone 4 demand" + at);
            EXPECT_HOLDS(std::abs(records[2].demand() - 0.8) < 1e-12, "zone 9 demand" + at);
            EXPECT_HOLDS(reservoirs[0][2] == 0.8, "zone 9 reservoir withdrawal" + at);
            // Zone 12: 8 cells of the suction amount (the 3 of row 5 weighted 0.5)
            // and the 3 of row 4 with 1 mm.
            const auto& gw = module.groundwater_records();
            const double s = (0.35 - 0.15) * 0.5 * 1000 / 24;
            EXPECT_HOLDS(std::abs(gw[3].value_sum - (5 * s + 3 * 0.5 * s + 3)) < 1e-12,
                         "groundwater table" + at);
          }
        }
        module.release_tracers();
        module.release();
      });
}

// A running demand irrigation over a warm start: the first run writes the
// running amounts that process 0 keeps for the whole basin (the amounts
// grid has write code 3), a second run reads them on every process and
// continues them where the soil is too wet to start one (zone 12, θ 0.25
// between the start and stop contents), for any strip split.
TEST(IrrigationOverProcesses, RunningAmountsCarryOverAWarmStart) {
  const int rank = comm::rank();
  mpi_check::run_in_scratch(
      "irrigation_warm",
      [&](const std::string& d) { std::ofstream(d + "/MpiSpeedFactor.dat") << "1\n1\n1\n1\n"; },
      [&](mpi_check::scratch_run& scratch) {
        std::vector<IrrigationRule> table = rules();
        DiagStream diag(scratch.dir + "/diag.xml", 4, scratch.env);
        SubmodelBasin basin(scratch.dir, diag);
        basin.add_grid("precipitation", [](int, int) { return 2.0; });
        basin.add_grid("irrigation_codes", [](int r, int c) { return zone_of(r, c) == 12 ? 1.0 : 0.0; });
        basin.add_grid("Max_Pumping", [](int r, int) { return r == 4 ? 1.0 : 100.0; });
        const int amounts = basin.add_grid("irrigation_amounts", [](int, int) { return 0.0; });
        basin.add_grid("SB_1_grid", [](int, int) { return 0.15; });
        basin.add_grid("SBLOW_grid", [](int, int) { return 0.20; });
        basin.add_grid("SBHIGH_grid", [](int, int) { return 0.35; });
        basin.add_grid("ETR2ETP", [](int, int) { return 1.0; });
        basin.add_grid("root_depth1", [](int, int) { return 0.5; });
        basin.set_section("irrigation", "1\n60\ngw.stat 2001\nsw.stat 2001\n");
        basin.decompose();
        basin.pool()[amounts].write_mode = write_code::kEndOfRun;
        basin.raw_context().WriteAsciiGrids = false;
        basin.raw_context().WriteDoubleGrids = true;
        double** owners = basin.grid("MPIRegions");
        auto mine = [&](int r, int c) { return owners[r] != nullptr && owners[r][c] == rank; };
        irrigation_model::tracer_arrays river{{0, 0, 0, 0}};
        irrigation_model::tracer_arrays reservoirs{{0, 0, 0, 0}};
        routing_target_arrays target(3);
        routing_area_shares shares;
        // One step with the root zone at theta on the own cells (the soil
        // model has cleared the amounts); returns the module's amounts.
        auto run = [&](int read_switch, double theta) {
          ModuleContext context = basin.context();
          context.irrigation_table = table.data();
          int code = -1;
          irrigation_model module(context, code);
          EXPECT_HOLDS(code == 0, "built: " + scratch.console.str());
          module.set_river_exchange_records(nullptr);
          module.set_max_irrigation_arrays(rank == 0 ? &river : nullptr,
                                           rank == 0 ? &reservoirs : nullptr);
          module.set_routing_target(rank == 0 ? &target : nullptr);
          module.set_abfrel(rank == 0 ? &shares : nullptr);
          module.read_running_state(read_switch);
          for (int r = 1; r <= kRows; ++r) {
            for (int c = 1; c <= kCols; ++c) {
              if (!basin.in_basin(r, c) || !mine(r, c)) continue;
              basin.grid("SB_1_grid")[r][c] = theta;
              basin.grid("irrigation_amounts")[r][c] = 0;
              basin.grid("precipitation")[r][c] = 2.0;
            }
          }
          module.run_timestep(0, 6, 1, 6, 2021);
          std::vector<double> a;
          for (int r = 1; r <= kRows; ++r)
            for (int c = 1; c <= kCols; ++c)
              if (basin.in_basin(r, c) && mine(r, c)) a.push_back(basin.grid("irrigation_amounts")[r][c]);
          module.release();
          return a;
        };
        const std::vector<double> started = run(0, 0.15);
        const std::string kept = "irrigation_amounts_running.asc";
        if (rank == 0) std::filesystem::copy_file(basin.out(kept), scratch.dir + "/" + kept);
        comm::barrier();
        const std::vector<double> continued = run(1, 0.25);
        EXPECT_HOLDS(continued == started, "continued on process " + std::to_string(rank));
        std::size_t k = 0;
        for (int r = 1; r <= kRows; ++r) {
          for (int c = 1; c <= kCols; ++c) {
            if (!basin.in_basin(r, c) || !mine(r, c)) continue;
            const double expected =
                zone_of(r, c) != 12 ? 0.0 : r == 4 ? 1.0 : (0.35 - 0.15) * 0.5 * 1000 / 24;
            EXPECT_HOLDS(std::abs(started[k++] - expected) < 1e-12,
                         "started at " + std::to_string(r) + "," + std::to_string(c));
          }
        }
      });
}
