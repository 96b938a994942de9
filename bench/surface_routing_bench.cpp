// Speed of the overland flow of surface routing on one process: run_substep
// on an n x n tilled plane (default 1000 x 1000, 10 m cells, slope 1 %)
// covered with 20 mm of water that drains to a river along its east edge,
// for method 5 (fixed Strickler coefficient) and method 1 (land-use
// resistance, all fluxes recomputed in every pass), on 1 to N threads (N the
// OpenMP maximum, or the second argument); a third argument 1 to 5 runs
// that method alone (2 to 4 like 1), a fourth sets the sub-steps per thread count of method
// 5 (default 3). Prints cell-passes per second
// (cells times flow passes, each a kinematic pass and a settle pass), per
// thread, and the parallel efficiency against one thread.
//
// Targets: method 5 at least 5e6 cell-passes per second per core, methods 1
// to 4 at least 5e5 with every flux recomputed; at least 80 % efficiency on
// 8 threads.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "framework/grid_pool.h"
#include "lateral/surfaceroutingclass.h"
#include "parameters/landuse_record.h"
#include "square_basin.h"
#include "tilted_plane.h"

namespace {

// One-minute sub-steps of 60 s with 10 s to 60 s sub-time steps; a
// recomputation forced in every pass (maximum 10 s) for method 1.
std::string section(int method) {
  std::ostringstream s;
  s << "[SurfaceRoutingModel]\n1\n60\n" << method
    << "\nqd.stat 0\nqi.stat 0\nqb.stat 0\nqg.stat 0\nv.stack\n0\nf.stack\n0\n"
    << "0.001\n10\n0.001\n10\n10\n" << (method == 5 ? 60 : 10) << "\n0.01\n1\n0\n";
  return s.str();
}

int run(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int max_threads = argc > 2 ? std::atoi(argv[2]) : omp_get_max_threads();
  const int only = argc > 3 ? std::atoi(argv[3]) : 0;
  const int method5_substeps = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  if (n < 10 || max_threads < 1 || only < 0 || only > 5) return 1;
  bench::scratch_run scratch("surface");
  {
    DiagStream& diag = scratch.diag;
    square_basin basin(n, 10, diag, scratch.dir());
    const double cells = static_cast<double>(n) * n;
    ModuleContext& context = basin.context;
    std::vector<LanduseRecord> landuse;
    add_tilted_plane(basin, n, diag, landuse);

    std::printf("surfaceroutingclass::run_substep on a %d x %d tilted plane, one process\n", n, n);
    for (const int method : only != 0 ? std::vector<int>{only} : std::vector<int>{5, 1}) {
      std::ofstream(context.control_file_name) << section(method);
      int code = 0;
      surfaceroutingclass module(context, code, 60);
      if (code == 0) module.init_tracers(code, 0, nullptr, nullptr, 0);
      if (code != 0) {
        scratch.report_failure("module", code);
        return 1;
      }
      double** direct = module.grid_of("directflow");
      double single = 0;
      for (int threads = 1; threads <= max_threads; threads *= 2) {
        omp_set_num_threads(threads);
        double passes = 0;
        const int substeps = method == 5 ? method5_substeps : 1;
        double elapsed = 0;
        for (int i = 0; i < substeps; ++i) {
          for (int r = 1; r <= n; ++r) {
            for (int c = 1; c <= n; ++c) direct[r][c] = 20;
          }
          const auto start = std::chrono::steady_clock::now();
          module.run_substep(0, 1, 21, 6, 2021);
          elapsed += bench::seconds_since(start);
          passes += module.get_pass_count();
        }
        const double rate = passes * cells / elapsed;
        if (threads == 1) single = rate;
        std::printf("  method %d, %d thread(s): %.3g cell-passes per second, %.3g per thread, "
                    "efficiency %.0f %%\n",
                    method, threads, rate, rate / threads, 100 * rate / (threads * single));
        if (threads < max_threads && threads * 2 > max_threads) threads = max_threads / 2;
      }
      std::printf("  method %d: hash of levels, surface storage and river inflow %016llx\n",
                  method,
                  bench::grid_hash({module.grid_of("SurfaceRoutingHead"),
                                    module.grid_of("SurfStorSiltingUp"), direct},
                                   n, n));
      module.release_with_storage(false);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::guarded_main(argc, argv, run); }
