// Speed of the diffusion-wave sweep of surface routing (method 6) on one
// process: head_sweep on an n x n tilted plane (default 2000 x 2000, 10 m
// cells) covered with 20 mm of water, on 1 to N threads (N the OpenMP
// maximum, or the second argument). One sweep visits every cell once (both
// colours). Prints cell-sweeps per second, per thread, and the parallel
// efficiency against one thread.
//
// Targets: at least 3e7 cell-sweeps per second per core; at least 80 %
// efficiency on 8 threads.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "framework/grid_pool.h"
#include "lateral/surface_routing_model.h"
#include "parameters/landuse_record.h"
#include "square_basin.h"
#include "tilted_plane.h"

namespace {

std::string section() {
  return "[SurfaceRoutingModel]\n1\n60\n6\nqd.stat 0\nqi.stat 0\nqb.stat 0\nqg.stat 0\n"
         "v.stack\n0\nf.stack\n0\n0.001\n10\n1e-9\n100\n10\n60\n0.01\n1\n0\n";
}

int run(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int max_threads = argc > 2 ? std::atoi(argv[2]) : omp_get_max_threads();
  if (n < 10 || max_threads < 1) return 1;
  bench::scratch_run scratch("sweep");
  {
    DiagStream& diag = scratch.diag;
    square_basin basin(n, 10, diag, scratch.dir());
    const double cells = static_cast<double>(n) * n;
    ModuleContext& context = basin.context;
    std::vector<LanduseRecord> landuse;
    add_tilted_plane(basin, n, diag, landuse);

    std::printf("surface_routing_model::head_sweep on a %d x %d tilted plane, one process\n", n, n);
    std::ofstream(context.control_file_name) << section();
    int code = 0;
    surface_routing_model module(context, code, 1);
    if (code == 0) module.init_tracers(code, 0, nullptr, nullptr, 0);
    if (code != 0) {
      scratch.report_failure("module", code);
      return 1;
    }
    double** head = module.grid_of("SurfaceRoutingHead");
    double** old = module.grid_of("SurfaceRoutingHeadOld");
    double** ground = module.grid_of("[elevation_model]");
    for (int r = 1; r <= n; ++r) {
      for (int c = 1; c <= n; ++c) old[r][c] = head[r][c] = ground[r][c] + 0.02;
    }
    module.compute_conductances();
    const int sweeps = 20;
    module.head_sweep(10, 1);  // warm-up
    // What a sub-time step pays once before its sweeps (the conductances)
    // against one sweep.
    omp_set_num_threads(1);
    auto start = std::chrono::steady_clock::now();
    module.compute_conductances();
    const double conductances = bench::seconds_since(start);
    start = std::chrono::steady_clock::now();
    module.head_sweep(10, 1);
    const double one = bench::seconds_since(start);
    std::printf("  1 thread: conductances %.1f ms, one sweep %.1f ms\n", 1e3 * conductances,
                1e3 * one);
    int total = 2;
    bench::thread_sweep(max_threads, cells, "head_sweep (cell-sweeps)", [&] {
      for (int k = 1; k <= sweeps; ++k) module.head_sweep(10, k);
      total += sweeps;
      return sweeps;
    });
    std::printf("  levels after %d sweeps: hash %016llx\n", total,
                bench::grid_hash({head, old}, n, n));
    module.release_with_storage(false);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::guarded_main(argc, argv, run); }
