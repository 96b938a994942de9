// Cost of the in-order river re-infiltration per soil sub-step on a square
// basin (default 1000 x 1000 cells, 4 subbasins by quadrant) whose river
// links cover 2 % of the cells: every 50th column is a river, coded with the
// subbasin it runs through, so every link crosses the strip borders of 2, 3
// and 4 processes. The soil columns are 4 layers of loam under grass,
// cold-started with the table at a third of the column, with 2 mm of input
// per hourly step and no evapotranspiration: few layers make the solver's
// work per column small, so the exchange's share is, if anything,
// overstated.
//
// Prints, as the slowest process's wall time per sub-step:
//   - the forward and backward pseudo-cell exchange (gatherRow0Cells and
//     returnRow0Cells back to back) and its share of the solver pass;
//   - the solver pass with its exchange (run_substep);
//   - the pseudo row alone (every ordinary row emptied), which one thread
//     computes, and its share of the solver pass.
// Target: the exchange stays below 5 % of the solver pass.
//
// Run under the launcher of the MPI flavour it is linked with, e.g.
//   OMP_NUM_THREADS=1 mpiexec.mpich -n 4 build/bench/river_exchange_bench_mpich [rows] [repetitions]
// The load average of the machine is printed beside the figures: other
// programs on a shared machine change them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "control/model_setup.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "mpi_bench_run.h"
#include "parameters/landuse_record.h"
#include "soil/richards_soil_model.h"
#include "support/submodel_fixture.h"

namespace {

constexpr double kNodata = SubmodelBasin::kNodata;
constexpr int kRiverSpacing = 50;  // one river column in 50: 2 % of the cells

// "[unsatzon_model]": fixed-step solver, river interaction 2, no output,
// subbasins 1 to 4.
std::string soil_section() {
  std::ostringstream s;
  s << "1\n60\n2\n2\n0\n0\n0\n1e-8\n3\n";
  for (const char* stat : {"qdrain", "gwstand", "gwn", "sb1", "sb2", "root", "infex", "pond", "qd",
                           "qi", "qb", "qg", "gwin", "gwex", "macro", "infilt"}) {
    s << stat << ".stat 0\n";
  }
  for (const char* grid : {"sb1.asc", "sb2.asc", "root.asc", "theta.stack", "hh.stack",
                           "hgeo.stack", "qdown.stack", "gwstand.asc", "gwtheta.asc", "gwn.asc",
                           "gwlevel.asc", "qdrain.asc", "satt.asc", "infex.asc", "qd.asc",
                           "qi.asc", "deltagw.asc", "gwin.asc", "gwex.asc", "pond.asc",
                           "uprise.asc", "percol.asc", "macro.asc", "irrig.asc"}) {
    s << grid << "\n0\n";
  }
  s << "0 0\nqbot\ntheta\nhhyd\nother\netr\nintfl\n";
  s << "1 4\n3 3\n40 40\n1.5 1.5\n200 200\n1 1\n0.5 0.5\n0\nstorage\n";
  return s.str();
}

// The soil model with access to its row extents, to time the pseudo row
// alone.
class bench_soil_model : public richards_soil_model {
 public:
  using richards_soil_model::richards_soil_model;

  // One solver pass over the pseudo row only: the ordinary rows are
  // emptied for the pass and given back after it.
  void solve_pseudo_row_only() {
    std::vector<row_extent> saved(row_extents + first_row, row_extents + last_row + 1);
    for (int r = first_row; r <= last_row; ++r) row_extents[r] = row_extent{0, -1};
    gatherRow0Cells();
    column_solver::solve_columns(column_inputs(), *log);
    returnRow0Cells();
    std::copy(saved.begin(), saved.end(), row_extents + first_row);
  }
};

int run(int argc, char** argv) {
  const int size = argc > 1 ? std::max(kRiverSpacing, std::atoi(argv[1])) : 1000;
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  bench::mpi_scratch_dir scratch("ruvel-river-exchange-bench");
  const std::string& dir = scratch.path;
  return bench::with_quiet_diagnostics(dir, [&](DiagStream& diag) {
    std::vector<SoilRecord> soil(2);
    soil[0].code = 1;
    soil[1].init(1);
    soil[1].parse_multiple_horizons(
        diag,
        "1 loam { method = MultipleHorizons; layers = 4; thickness = 0.25; ksat = 2.0e-5; "
        "theta_sat = 0.43; theta_res = 0.078; alpha = 3.6; Par_n = 1.56; }",
        "MultipleHorizons");
    const int half = size / 2;
    auto quadrant = [half](int r, int c) -> double {
      return 1.0 + (r > half ? 2 : 0) + (c > half ? 1 : 0);
    };
    SubmodelBasin::layout shape;
    shape.rows = size;
    shape.cols = size;
    shape.zone = quadrant;
    SubmodelBasin basin(dir, diag, shape);
    basin.add_grid("zonegrid_soilmodel", quadrant);
    basin.add_grid("soil_types", [](int, int) { return 1.0; });
    basin.add_grid("river_links", [&](int r, int c) {
      return c % kRiverSpacing == kRiverSpacing / 2 ? quadrant(r, c) : kNodata;
    });
    basin.add_grid("landuse1", [](int, int) { return 1.0; });
    basin.add_grid("precipitation", [](int, int) { return 2.0; });
    for (const char* id : {"root_depth1", "vegetation_coverage_degree1",
                           "leaf_area_index1", "SurfaceCanopyResistance1",
                           "SurfaceIntercepResistance1", "RoughnessLength1", "pot_transpiration0",
                           "pot_transpiration1", "real_transpiration0", "real_transpiration1",
                           "SurfaceEvaporationResistance", "albedo", "potential_evaporation",
                           "real_evaporation", "slope_angle"}) {
      basin.add_grid(id, [](int, int) { return 0.0; });
    }
    basin.set_section("unsatzon_model", soil_section());
    basin.decompose();
    std::vector<LanduseRecord> landuse(2);
    landuse[0].set_code(1);
    landuse[1].parse_entry(
        diag,
        "1 grass { method = VariableDayCount; JulDays = 1, 180, 366; Albedo = 0.2 0.25 0.2; "
        "rsc = 80 50 80; LAI = 1 4 1; Z0 = 0.02 0.1 0.02; VCF = 0.6 0.9 0.6; "
        "RootDepth = 0.2 0.4 0.2; AltDep = 0 0 0; RootDist = 1; TReduWet = 0.95; "
        "HReduDry = 3.45; }",
        "VariableDayCount");
    basin.raw_context().landuse_table = landuse.data();
    ModuleContext context = basin.context();
    context.soil_table = soil.data();
    const model_setup& setup = basin.setup();
    int code = -1;
    bench_soil_model model(context, nullptr, dir + "/out/", setup.get_river_link_list(),
                           setup.get_river_cells_by_link_owner(),
                           setup.get_river_cells_by_cell_owner(), code);
    if (code != 0) throw code;
    const int values = model.prepareMPIReinfiltration();
    model.set_substep_count(1);
    model.select_input_grid(0);
    model.init_tracers(code, 0, nullptr, nullptr, 0);
    if (code != 0) throw code;
    model.run_before_substeps(0, 1, 1, 10, 2019);
    model.run_substep();  // first touch of the work arrays

    const double exchange = bench::per_call(repetitions, [&] {
      model.gatherRow0Cells();
      model.returnRow0Cells();
    });
    const double substep = bench::per_call(repetitions, [&] { model.run_substep(); });
    const double pseudo = bench::per_call(repetitions, [&] { model.solve_pseudo_row_only(); });
    const long long pseudo_cells =
        comm::allreduce_sum(static_cast<std::int64_t>(model.row0_exchange().pseudo_cells));
    if (comm::rank() == 0) {
      const double pass = substep - exchange;
      std::printf("river re-infiltration exchange, %d x %d cells, %lld river-link cells, "
                  "%d values per cell, %d processes, %d repetitions, load average %s\n",
                  size, size, pseudo_cells, values, comm::size(), repetitions,
                  bench::load_average().c_str());
      std::printf("  forward + backward exchange %10.3f ms per sub-step, %.2f %% of the solver "
                  "pass (target below 5 %%)\n",
                  1e3 * exchange, 100 * exchange / pass);
      std::printf("  sub-step with its exchange  %10.3f ms\n", 1e3 * substep);
      std::printf("  pseudo row alone            %10.3f ms, %.2f %% of the solver pass\n",
                  1e3 * pseudo, 100 * pseudo / pass);
    }
    model.release_with_storage(0);
  });
}

}  // namespace

int main(int argc, char** argv) { return bench::mpi_main(argc, argv, run); }
