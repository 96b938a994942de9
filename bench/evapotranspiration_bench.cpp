// Speed of the potential evapotranspiration on one process: compute_potential_et
// on a 1000 x 1000 grid with one and two vegetation layers, hourly (daylight
// hours) and daily Penman-Monteith steps, on 1 to N threads (N the OpenMP
// maximum, or the second argument). Prints cell-steps per second, per
// thread, and the parallel efficiency against one thread. An optional first
// argument sets the grid size (default 1000); an optional third the
// statistics code of every table (default 2001: every zone and the total,
// each step, as the example basin; 0 switches the tables off).
//
// Target: 5e6 cell-steps per second per core for hourly Penman-Monteith on
// one layer, and at least 80 % efficiency on 8 threads.
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "evaporation/verdunstungsmodell.h"
#include "square_basin.h"
#include "framework/decomposition_types.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "framework/memory_handling.h"
#include "framework/modelobject.h"
#include "framework/module_context.h"
#include "framework/zone_stat_record.h"
#include "parameters/multilayer_landuse_record.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string section(int step, int stat) {
  std::ostringstream s;
  const std::string code = " " + std::to_string(stat) + "\n";
  s << "[evapotranspiration]\n1\n" << step << "\n1\n1 1 1 1 1 1 1 1 1 1 1 1\n"
    << "1 1 1 1 1 1 1 1 1 1 1 1\n1\netp\n0\netp.stat" << code << "etr\n0\netr.stat" << code
    << "ev\n0\nev.stat" << code << "evr\n0\nevr.stat" << code << "evs\n0\nevs.stat" << code
    << "eip\n0\neip.stat" << code << "rgex.stat" << code
    << "0.23 1.77 -2.28 1.28\n0.072 -0.808 1.749 -0.239\n0.88 0.05\n4000\n"
    << "8 8 8 8 8 8 8 8 8 8 8 8\n0.6 0\ncloudiness.stat" << code;
  return s.str();
}

int run(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int max_threads = argc > 2 ? std::atoi(argv[2]) : omp_get_max_threads();
  const int stat = argc > 3 ? std::atoi(argv[3]) : 2001;
  if (n < 10 || max_threads < 1) return 1;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ruvel-et-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  DiagStream::Environment env;
  std::ostringstream console;
  env.console = &console;
  env.errors = &console;
  {
    DiagStream diag((dir / "diag.xml").string(), 1, env);
    square_basin basin(n, 100, diag, dir);
    const double cells = static_cast<double>(n) * n;
    ModuleContext& context = basin.context;
    std::vector<MultilayerLanduseRecord> multilayer(2);
    multilayer[0].code = 1;
    multilayer[1].layer_count = 2;
    auto whole = [&](const std::string& id, auto value) { basin.whole(id, value); };
    whole("[zone_grid]", [](int, int) { return 1.0; });
    whole("[elevation_model]", [](int r, int c) { return 500 + 0.5 * r + 0.3 * c; });
    for (int k = 1; k <= 2; ++k) {
      const std::string l = std::to_string(k);
      whole("landuse" + l, [](int, int) { return 1.0; });
      whole("leaf_area_index" + l, [k](int r, int) { return k == 1 ? 2.0 + (r % 7) * 0.3 : 1.0; });
      whole("root_depth" + l, [](int, int) { return 0.5; });
      whole("vegetation_coverage_degree" + l, [](int, int c) { return 0.6 + (c % 5) * 0.05; });
      whole("SurfaceCanopyResistance" + l, [](int, int) { return 60.0; });
      whole("SurfaceIntercepResistance" + l, [](int, int) { return 0.0; });
      whole("RoughnessLength" + l, [k](int, int) { return k == 1 ? 0.1 : 0.02; });
    }
    whole("landuse", [](int, int) { return 1.0; });
    whole("temperature", [](int r, int c) { return 15.0 + (r % 11) * 0.2 - (c % 13) * 0.1; });
    whole("temperature_night", [](int r, int c) { return 15.0 + (r % 11) * 0.2 - (c % 13) * 0.1; });
    whole("air_humidity", [](int r, int) { return 0.5 + (r % 9) * 0.03; });
    whole("wind_speed", [](int, int c) { return 1.0 + (c % 7) * 0.4; });
    whole("global_radiation", [](int r, int c) { return 400.0 + (r % 17) * 10 + (c % 3) * 5; });
    whole("albedo", [](int, int) { return 0.2; });
    whole("SurfaceEvaporationResistance", [](int, int) { return 150.0; });

    std::printf("compute_potential_et on %d x %d cells, Penman-Monteith, one process, "
                "statistics code %d\n", n, n, stat);
    for (const int layers : {1, 2}) {
      context.multilayer_landuse_table = layers == 2 ? multilayer.data() : nullptr;
      for (const int step : {60, 1440}) {
        std::ofstream(context.control_file_name) << section(step, stat);
        context.step_minutes = step;
        int code = 0;
        verdunstungsmodellklasse module(context, code);
        if (code != 0) {
          std::printf("the module could not be built (code %d)\n%s", code, console.str().c_str());
          return 1;
        }
        double single = 0;
        for (int threads = 1; threads <= max_threads; threads *= 2) {
          omp_set_num_threads(threads);
          // Daylight hours of an hourly day, or whole days.
          const int steps = step == 60 ? 6 : 2;
          const auto start = std::chrono::steady_clock::now();
          for (int i = 0; i < steps; ++i) {
            if (step == 60) {
              module.compute_potential_et(0, 9 + i, 21, 6, 2021);
            } else {
              module.compute_potential_et(0, 24, 21 + i, 6, 2021);
            }
          }
          const double rate = steps * cells / seconds_since(start);
          if (threads == 1) single = rate;
          std::printf("  %d layer(s), %4d-minute steps, %d thread(s): %.3g cell-steps per second, "
                      "%.3g per thread, efficiency %.0f %%\n",
                      layers, step, threads, rate, rate / threads,
                      100 * rate / (threads * single));
          if (threads < max_threads && threads * 2 > max_threads) threads = max_threads / 2;
        }
        module.release();
      }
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
