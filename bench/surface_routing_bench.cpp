// Speed of the overland flow of surface routing on one process: run_substep
// on an n x n tilled plane (default 1000 x 1000, 10 m cells, slope 1 %)
// covered with 20 mm of water that drains to a river along its east edge,
// for method 5 (fixed Strickler coefficient) and method 1 (land-use
// resistance, all fluxes recomputed in every pass), on 1 to N threads (N the
// OpenMP maximum, or the second argument). Prints cell-passes per second
// (cells times flow passes, each a kinematic pass and a settle pass), per
// thread, and the parallel efficiency against one thread.
//
// Targets: method 5 at least 5e6 cell-passes per second per core, methods 1
// to 4 at least 5e5 with every flux recomputed; at least 80 % efficiency on
// 8 threads.
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "lateral/surfaceroutingclass.h"
#include "parameters/landuse_record.h"
#include "square_basin.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
  if (n < 10 || max_threads < 1) return 1;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ruvel-surface-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  DiagStream::Environment env;
  std::ostringstream console;
  env.console = &console;
  env.errors = &console;
  {
    DiagStream diag((dir / "diag.xml").string(), 1, env);
    square_basin basin(n, 10, diag, dir);
    const double cells = static_cast<double>(n) * n;
    ModuleContext& context = basin.context;
    std::vector<LanduseRecord> landuse(2);
    landuse[1].parse_entry(diag,
                           "1 field { method = VariableDayCount; JulDays = 1 120 240 366; "
                           "Albedo = 0.2 0.2 0.2 0.2; rsc = 50 50 50 50; LAI = 1 2 3 1; "
                           "Z0 = 0.1 0.1 0.1 0.1; VCF = 0.5 0.5 0.5 0.5; RootDepth = 0.3 0.3 0.3 0.3; "
                           "AltDep = 0 0.01 0.01 0; RootDist = 1; TReduWet = 0.9; "
                           "HReduDry = 3.45; SR_K_ST = 10; SR_cultivation = other; }",
                           "VariableDayCount");
    landuse[0].set_code(1);  // entry 0 holds the number of classes
    context.landuse_table = landuse.data();
    auto whole = [&](const std::string& id, auto value) { basin.whole(id, value); };
    whole("[zone_grid]", [](int, int) { return 1.0; });
    whole("[elevation_model]", [n](int, int c) { return 500 + 0.1 * (n - c); });
    whole("landuse1", [](int, int) { return 1.0; });
    whole("vegetation_coverage_degree1", [](int, int) { return 0.5; });
    whole("soil_types", [](int, int) { return 1.0; });
    whole("SurfStorSiltingUp", [](int, int) { return 0.0; });
    whole("directflow", [](int, int) { return 0.0; });
    whole("interflow", [](int, int) { return 0.0; });
    whole("river_depth", [n](int, int c) { return c == n ? 1.0 : 0.0; });
    whole("river_width", [n](int, int c) { return c == n ? 1.0 : 0.0; });
    whole("river_links", [](int, int) { return 0.0; });

    std::printf("surfaceroutingclass::run_substep on a %d x %d tilted plane, one process\n", n, n);
    for (const int method : {5, 1}) {
      std::ofstream(context.control_file_name) << section(method);
      int code = 0;
      surfaceroutingclass module(context, code, 60);
      if (code == 0) module.init_tracers(code, 0, nullptr, nullptr, 0);
      if (code != 0) {
        std::printf("the module could not be built (code %d)\n%s", code, console.str().c_str());
        return 1;
      }
      double** direct = module.grid_of("directflow");
      double single = 0;
      for (int threads = 1; threads <= max_threads; threads *= 2) {
        omp_set_num_threads(threads);
        double passes = 0;
        const int substeps = method == 5 ? 3 : 1;
        double elapsed = 0;
        for (int i = 0; i < substeps; ++i) {
          for (int r = 1; r <= n; ++r) {
            for (int c = 1; c <= n; ++c) direct[r][c] = 20;
          }
          const auto start = std::chrono::steady_clock::now();
          module.run_substep(0, 1, 21, 6, 2021);
          elapsed += seconds_since(start);
          passes += module.get_pass_count();
        }
        const double rate = passes * cells / elapsed;
        if (threads == 1) single = rate;
        std::printf("  method %d, %d thread(s): %.3g cell-passes per second, %.3g per thread, "
                    "efficiency %.0f %%\n",
                    method, threads, rate, rate / threads, 100 * rate / (threads * single));
        if (threads < max_threads && threads * 2 > max_threads) threads = max_threads / 2;
      }
      module.release_with_storage(false);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (int code) {
    std::printf("failed with code %d\n", code);
    return 1;
  }
}
