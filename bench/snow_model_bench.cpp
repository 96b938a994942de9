// Speed of the snow model's cell pass on one core: a 1000 x 1000 basin in
// four subbasins, hourly steps of `snow_model::run_timestep` with
// snowfall, rain and melt side by side (the air temperature varies around
// the thresholds from cell to cell), for the index methods 1 to 4 and the
// energy-balance method 5. No statistics tables or grids are written.
// Prints cell-steps per second per core, by the wall clock and by the
// process's processor time (which other programs on a shared machine
// change less), and the load average of the machine.
//
//   build/bench/snow_model_bench [steps]
#include <omp.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_run.h"
#include "snow/snow_model.h"
#include "support/submodel_fixture.h"

namespace {

constexpr int kN = 1000;

// "[snow_model]" of a method without statistics or grid output.
std::string section(int method) {
  auto grid = [](const std::string& n) { return n + ".asc\n0\n" + n + ".stat 0\n"; };
  std::string s = "1\n60\n" + std::to_string(method) +
                  "\n1.0\n0.5\n0.0\n0.1\n0.5\n3.0\n2.0\n0.5\n0.01\n1.0\n3.0\n0.4\n0.9\n";
  s += grid("rain") + grid("snow") + grid("days") + grid("age") + "albedo.stat 0\n";
  s += grid("outflow") + grid("melt");
  s += "solid.asc\n0\nliquid.asc\n0\ntotal.stat 0\ntotal.asc\n0\n0\n";
  if (method > 4) {
    s += "snowtemp.asc\n0\nsnowtemp.stat 0\n" + grid("surftemp") + grid("input_mass") +
         grid("mobile_mass") + grid("deposition");
    s += "55\n1\n30\n0.01\n1\n1\n1.0\n";
  }
  return s;
}

int run(int argc, char** argv) {
  const int steps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
  bench::scratch_run scratch("snow");
  omp_set_num_threads(1);
  std::printf("snow cell pass, %d x %d cells, one core, load average %s\n", kN, kN,
              bench::load_average().c_str());
  std::printf("method  steps  cell-steps/s/core (wall)  (processor time)\n");
  for (const int method : {1, 2, 3, 4, 5}) {
    SubmodelBasin::layout shape;
    shape.rows = kN;
    shape.cols = kN;
    shape.zone = [](int r, int c) { return 1.0 + (r > kN / 2) + 2 * (c > kN / 2); };
    shape.elevation = [](int r, int c) { return 1500.0 + 0.5 * r - 0.3 * c; };
    SubmodelBasin basin((scratch.dir() / ("m" + std::to_string(method))).string(), scratch.diag,
                        shape);
    basin.add_grid("precipitation", [](int r, int c) { return 0.2 * ((r + 3 * c) % 5); });
    basin.add_grid("temperature", [](int r, int c) { return -3.0 + ((r * 7 + c * 3) % 13) * 0.5; });
    basin.add_grid("wind_speed", [](int r, int) { return 1.0 + 0.002 * r; });
    basin.add_grid("albedo", [](int, int) { return 0.2; });
    basin.add_grid("zonegrid_soilmodel", shape.zone);
    basin.add_grid("landuse1", [](int, int) { return 1.0; });
    basin.add_grid("vapor_pressure", [](int, int c) { return 6.0 + 0.001 * c; });
    basin.add_grid("air_humidity", [](int, int c) { return 0.6 + 0.0003 * c; });
    basin.add_grid("AspectCorrectedGlobalRadiation", [](int r, int) { return 100.0 + 0.2 * r; });
    basin.add_grid("cloudiness", [](int, int) { return 0.4; });
    basin.set_section("snow_model", section(method));
    basin.write_control_file();
    int code = 0;
    snow_model snow(basin.context(), code);
    if (code != 0) {
      scratch.report_failure("snow model", code);
      return 1;
    }
    snow.bind_input_grids(0);
    snow.run_timestep(0, 1, 10, 1, 2021);  // first step: packs begin to form
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    for (int h = 2; h < 2 + steps; ++h) snow.run_timestep(0, h, 10, 1, 2021);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const double cell_steps = static_cast<double>(kN) * kN * steps;
    std::printf("%6d  %5d  %24.3g  %16.3g\n", method, steps, cell_steps / seconds, cell_steps / cpu);
    snow.release();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::guarded_main(argc, argv, run); }
