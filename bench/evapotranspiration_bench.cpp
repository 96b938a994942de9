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

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "evaporation/evapotranspiration_model.h"
#include "parameters/multilayer_landuse_record.h"
#include "square_basin.h"

namespace {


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
  bench::scratch_run scratch("et");
  {
    square_basin basin(n, 100, scratch.diag, scratch.dir());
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
        evapotranspiration_model module(context, code);
        if (code != 0) {
          scratch.report_failure("module", code);
          return 1;
        }
        char label[64];
        std::snprintf(label, sizeof label, "%d layer(s), %4d-minute steps", layers, step);
        bench::thread_sweep(max_threads, cells, label, [&] {
          // Daylight hours of an hourly day, or whole days.
          const int steps = step == 60 ? 6 : 2;
          for (int i = 0; i < steps; ++i) {
            if (step == 60) {
              module.compute_potential_et(0, 9 + i, 21, 6, 2021);
            } else {
              module.compute_potential_et(0, 24, 21 + i, 6, 2021);
            }
          }
          return steps;
        });
        module.release();
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::guarded_main(argc, argv, run); }
