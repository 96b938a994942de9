// Communication of surface routing over several processes, on a square
// basin (default 1000 x 1000 cells of 10 m) of 1000 subbasins (blocks of
// 40 rows x 25 columns) whose ground falls 0.1 m per cell towards a river
// along the east edge, covered with 20 mm of water, with flow times of 1 to
// 5 steps across each subbasin, split into row strips among the processes:
//   - the diffusion-wave sweep (method 6): one head_sweep, both colours with
//     the halo exchange of the levels between them, and that exchange alone
//     with its share of the sweep;
//   - the step end of the flow-time concentration (run_after_substeps: the
//     zones of every subbasin summed to process 0 in one collective, the two
//     linear storages, the statistics) and the step start that shifts the
//     zones (run_before_substeps).
// Times are the slowest process's wall time per call.
//
// Targets: the step end of 1000 subbasins under 1 ms on 2 processes; the
// exchange a small share of the sweep.
//
// Run under the launcher of the MPI flavour it is linked with, e.g.
//   OMP_NUM_THREADS=1 mpiexec.mpich -n 2 build/bench/surface_exchange_bench_mpich [size] [repetitions]
// The load average of the machine is printed beside the figures: other
// programs on a shared machine change them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "lateral/surface_routing_model.h"
#include "mpi_bench_run.h"
#include "parameters/landuse_record.h"
#include "support/submodel_fixture.h"

namespace {

constexpr int kBlockRows = 40;
constexpr int kBlockCols = 25;

// Method 6, hourly steps, sweeps to 1e-9 m; nothing written.
std::string section() {
  return "1\n60\n6\nqd.stat 0\nqi.stat 0\nqb.stat 0\nqg.stat 0\nv.stack\n0\nf.stack\n0\n0.001\n10\n"
         "1e-9\n100\n10\n60\n0.01\n1\n0\n";
}

int run(int argc, char** argv) {
  const int size = argc > 1 ? std::max(2 * kBlockRows, std::atoi(argv[1])) : 1000;
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  bench::mpi_scratch_dir scratch("ruvel-surface-exchange-bench");
  const std::string& dir = scratch.path;
  return bench::with_quiet_diagnostics(dir, [&](DiagStream& diag) {
    const int block_cols = (size + kBlockCols - 1) / kBlockCols;
    auto subbasin = [block_cols](int r, int c) -> double {
      return 1.0 + (r - 1) / kBlockRows * block_cols + (c - 1) / kBlockCols;
    };
    SubmodelBasin::layout shape;
    shape.rows = size;
    shape.cols = size;
    shape.cellsize = 10;
    shape.zone = subbasin;
    shape.elevation = [size](int, int c) { return 500 + 0.1 * (size - c); };
    SubmodelBasin basin(dir, diag, shape);
    auto zero = [](int, int) { return 0.0; };
    auto river = [size](int, int c) { return c == size ? 1.0 : 0.0; };
    basin.add_grid("landuse1", [](int, int) { return 1.0; });
    basin.add_grid("vegetation_coverage_degree1", [](int, int) { return 0.5; });
    basin.add_grid("soil_types", [](int, int) { return 1.0; });
    basin.add_grid("SurfStorSiltingUp", zero);
    basin.add_grid("directflow", zero);
    basin.add_grid("interflow", zero);
    basin.add_grid("river_depth", river);
    basin.add_grid("river_width", river);
    basin.add_grid("river_links", zero);
    basin.add_grid("flow_times", [](int, int c) { return 1.0 + (c - 1) % kBlockCols / 5; });
    basin.set_section("SurfaceRoutingModel", section());
    basin.write_control_file();
    basin.decompose();
    std::vector<LanduseRecord> landuse(2);
    landuse[0].set_code(1);
    landuse[1].parse_entry(diag,
                           "1 field { method = VariableDayCount; JulDays = 1 366; Albedo = 0.2 0.2; "
                           "rsc = 50 50; LAI = 1 1; Z0 = 0.1 0.1; VCF = 0.5 0.5; "
                           "RootDepth = 0.3 0.3; AltDep = 0 0; RootDist = 1; TReduWet = 0.9; "
                           "HReduDry = 3.45; SR_K_ST = 10; SR_cultivation = other; }",
                           "VariableDayCount");
    basin.raw_context().landuse_table = landuse.data();

    int code = 0;
    surface_routing_model module(basin.context(), code, 1);
    if (code == 0) module.init_tracers(code, 0, nullptr, nullptr, 0);
    if (code != 0) throw code;
    const int subbasins = static_cast<int>(subbasin(size, size));
    std::vector<double> k(static_cast<std::size_t>(subbasins) + 1, 60.0);
    module.set_kelsqd(k.data());
    module.set_kelsqi(k.data());

    // Levels 20 mm above the ground, conductances and their halos, as the
    // sub-time step of run_substep has them before its sweeps.
    double** head = module.grid_of("SurfaceRoutingHead");
    double** old = module.grid_of("SurfaceRoutingHeadOld");
    double** ground = module.grid_of("[elevation_model]");
    for (int r = std::max(basin.first_row() - 1, 1); r <= std::min(basin.last_row() + 1, size);
         ++r) {
      for (int c = 1; c <= size; ++c) old[r][c] = head[r][c] = ground[r][c] + 0.02;
    }
    const int head_index = module.get_grid("SurfaceRoutingHead");
    module.compute_conductances();
    module.MPIExchangeHalo(module.get_grid("SurfaceRoutingRoughnessX"), nullptr);
    module.MPIExchangeHalo(module.get_grid("SurfaceRoutingRoughnessY"), nullptr);
    module.head_sweep(10, 1);  // the sweep plan and first touch

    int iteration = 1;
    const double sweep = bench::per_call(repetitions, [&] { module.head_sweep(10, ++iteration); });
    const double exchange =
        bench::per_call(repetitions, [&] { module.MPIExchangeHalo(head_index, nullptr); });

    // Hourly steps: shift the zones, book runoff into them, concentrate.
    int hour = 0;
    module.run_before_substeps(0, hour, 1, 6, 2021);
    module.run_after_substeps();
    const double step_start =
        bench::per_call(repetitions, [&] { module.run_before_substeps(0, ++hour % 24, 1, 6, 2021); });
    const double step_end = bench::per_call(repetitions, [&] { module.run_after_substeps(); });

    if (comm::rank() == 0) {
      std::printf("surface routing over %d processes, %d x %d cells, %d subbasins, %d threads, "
                  "%d repetitions, load average %s\n",
                  comm::size(), size, size, subbasins, omp_get_max_threads(), repetitions,
                  bench::load_average().c_str());
      std::printf("  head_sweep (two colours, one exchange) %10.3f ms\n", 1e3 * sweep);
      std::printf("  halo exchange of the levels            %10.3f ms, %.1f %% of the sweep\n",
                  1e3 * exchange, 100 * exchange / sweep);
      std::printf("  step end: concentration of %4d subbasins %8.3f ms (target below 1 ms on 2 "
                  "processes)\n",
                  subbasins, 1e3 * step_end);
      std::printf("  step start: shift of the flow-time zones %8.3f ms\n", 1e3 * step_start);
    }
    module.release_with_storage(false);
  });
}

}  // namespace

int main(int argc, char** argv) { return bench::mpi_main(argc, argv, run); }
