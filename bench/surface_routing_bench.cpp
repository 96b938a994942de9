// Speed of the overland flow of surface routing on one process: run_substep
// on an n x n tilled plane (default 1000 x 1000, 10 m cells, slope 1 %)
// covered with 20 mm of water that drains to a river along its east edge,
// on 1 to N threads (N the OpenMP maximum, or the second argument). Cases:
//   method 5 (fixed Strickler coefficient): one-minute sub-steps (60 s) with
//     10 s to 60 s sub-time steps, by default 3 sub-steps per thread count
//     (the fourth argument);
//   method 1 (land-use resistance), "all fluxes recomputed": the same
//     one-minute sub-steps with sub-time steps of at most 10 s, which forces
//     the recomputation of every cell's velocities and discharges in every
//     pass;
//   method 1, "skip test holds": one hourly sub-step (3600 s) with 10 s to
//     3600 s sub-time steps. The Courant time chooses the sub-time step (six
//     passes of 600 s for method 1 on the default plane, eight for method
//     2: the velocities of methods 1 to 4 follow the water a cell carries in
//     a longest sub-time step) and no pass after the first forces a
//     recomputation, so a cell whose direction weights moved by no more than
//     0.01 keeps its velocities and discharges. On the plane the weights of
//     methods 1 and 2 follow the ground and never change: every cell but
//     the river cells skips in every pass but the first; so it does for
//     methods 3 and 4, whose weights follow the water surface, as the
//     draining water does not turn it here.
//     The first pass of a sub-step always recomputes; the passes after it
//     are also timed on their own ("later passes"), which is the figure of
//     the skip path.
// A third argument 1 to 5 runs that method alone (2 to 4 in both cases of
// method 1); a fifth runs every thread count that many times and keeps the
// fastest (default 1). Prints the load average, cell-passes per second
// (cells times flow passes, each a kinematic pass and a settle pass), per
// thread, the parallel efficiency against one thread, the share of cells
// that passed the skip test in the last pass, and a hash of the results.
//
// Targets: method 5 at least 5e6 cell-passes per second per core, methods 1
// to 4 at least 5e5 with every flux recomputed and 5e6 in the passes where
// the skip test holds; at least 80 % efficiency on 8 threads.
// Method 5 is bound by memory bandwidth: unpinned threads that the system
// moves between cores lose their caches, so the efficiency is measured with
// OMP_PROC_BIND=spread OMP_PLACES=cores.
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
#include "lateral/surface_routing_model.h"
#include "parameters/landuse_record.h"
#include "square_basin.h"
#include "tilted_plane.h"

namespace {

struct bench_case {
  int method;
  bool skip;  // the hourly sub-step in which the skip test holds
  const char* label;
};

// The module with a clock at the start of the second pass of a sub-step (its
// first cell, on whichever thread the pass gives row 1), so the passes after
// the first, which always recomputes, are timed on their own.
class timed_module : public surface_routing_model {
 public:
  using surface_routing_model::surface_routing_model;
  void directional_fluxes(int r, int c, int pass, int recompute_index, int kind) override {
    if (pass == 1 && r == 1 && c == 1) second_pass = std::chrono::steady_clock::now();
    surface_routing_model::directional_fluxes(r, c, pass, recompute_index, kind);
  }
  std::chrono::steady_clock::time_point second_pass;
};

// Hourly model steps; sub-time steps from 10 s up to `longest` seconds.
std::string section(int method, int longest) {
  std::ostringstream s;
  s << "[SurfaceRoutingModel]\n1\n60\n" << method
    << "\nqd.stat 0\nqi.stat 0\nqb.stat 0\nqg.stat 0\nv.stack\n0\nf.stack\n0\n"
    << "0.001\n10\n0.001\n10\n10\n" << longest << "\n0.01\n1\n0\n";
  return s.str();
}

int run(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int max_threads = argc > 2 ? std::atoi(argv[2]) : omp_get_max_threads();
  const int only = argc > 3 ? std::atoi(argv[3]) : 0;
  const int method5_substeps = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const int repeats = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
  if (n < 10 || max_threads < 1 || only < 0 || only > 5) return 1;
  std::vector<bench_case> cases;
  if (only == 5 || only == 0) cases.push_back({5, false, ""});
  if (only != 5) {
    const int m = only == 0 ? 1 : only;
    cases.push_back({m, false, ", all fluxes recomputed"});
    cases.push_back({m, true, ", skip test holds"});
  }
  bench::scratch_run scratch("surface");
  {
    DiagStream& diag = scratch.diag;
    square_basin basin(n, 10, diag, scratch.dir());
    const double cells = static_cast<double>(n) * n;
    ModuleContext& context = basin.context;
    std::vector<LanduseRecord> landuse;
    add_tilted_plane(basin, n, diag, landuse);

    std::printf("surface_routing_model::run_substep on a %d x %d tilted plane, one process, "
                "load average %s\n",
                n, n, bench::load_average().c_str());
    for (const bench_case& b : cases) {
      // One-minute sub-steps (60 per hour) or one hourly sub-step.
      const int substep_count = b.skip ? 1 : 60;
      const int longest = b.skip ? 3600 : b.method == 5 ? 60 : 10;
      std::ofstream(context.control_file_name) << section(b.method, longest);
      int code = 0;
      timed_module module(context, code, substep_count);
      if (code == 0) module.init_tracers(code, 0, nullptr, nullptr, 0);
      if (code != 0) {
        scratch.report_failure("module", code);
        return 1;
      }
      double** direct = module.grid_of("directflow");
      double single = 0, single_later = 0;
      for (int threads = 1; threads <= max_threads; threads *= 2) {
        omp_set_num_threads(threads);
        const int substeps = b.method == 5 ? method5_substeps : 1;
        double rate = 0, later_rate = 0;
        for (int k = 0; k < repeats; ++k) {
          double passes = 0, elapsed = 0, later = 0;
          for (int i = 0; i < substeps; ++i) {
            for (int r = 1; r <= n; ++r) {
              for (int c = 1; c <= n; ++c) direct[r][c] = 20;
            }
            const auto start = std::chrono::steady_clock::now();
            module.second_pass = start;
            module.run_substep(0, 1, 21, 6, 2021);
            elapsed += bench::seconds_since(start);
            later += bench::seconds_since(module.second_pass);
            passes += module.get_pass_count();
          }
          rate = std::max(rate, passes * cells / elapsed);
          if (passes > substeps) later_rate = std::max(later_rate, (passes - substeps) * cells / later);
        }
        if (threads == 1) single = rate, single_later = later_rate;
        std::printf("  method %d%s, %d thread(s), %d passes: %.3g cell-passes per second, "
                    "%.3g per thread, efficiency %.0f %%\n",
                    b.method, b.label, threads, module.get_pass_count(), rate, rate / threads,
                    100 * rate / (threads * single));
        if (b.skip && later_rate > 0) {
          std::printf("  method %d%s, %d thread(s), later passes: %.3g cell-passes per second, "
                      "%.3g per thread, efficiency %.0f %%\n",
                      b.method, b.label, threads, later_rate, later_rate / threads,
                      100 * later_rate / (threads * single_later));
        }
        if (threads < max_threads && threads * 2 > max_threads) threads = max_threads / 2;
      }
      if (b.method != 5) {
        double skipped = 0;
        for (int r = 1; r <= n; ++r) {
          for (int c = 1; c <= n; ++c) skipped += module.weight(r, c, 0) == 8 ? 1 : 0;
        }
        std::printf("  method %d%s: %.1f %% of the cells passed the skip test in the last pass\n",
                    b.method, b.label, 100 * skipped / cells);
      }
      std::printf("  method %d%s: hash of levels, surface storage, river inflow, inflow and "
                  "outflow %016llx\n",
                  b.method, b.label,
                  bench::grid_hash({module.grid_of("SurfaceRoutingHead"),
                                    module.grid_of("SurfStorSiltingUp"), direct,
                                    module.grid_of("SurfaceRoutingQIn"),
                                    module.grid_of("SurfaceRoutingQOut")},
                                   n, n));
      module.release_with_storage(false);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::guarded_main(argc, argv, run); }
