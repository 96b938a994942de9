// Speed of the radiation correction on one process: the terrain-shadow
// search on a 2000 x 2000 elevation model for eight sun positions, and whole
// model steps of the correction with Z = 4 sub-intervals (the shadow search
// of every sub-interval included). Prints cells per second. An optional
// first argument sets the grid size (default 2000).
//
// Targets: 5e7 cell visits per second for the search (it is serial on
// process 0 by design), 1e7 cell-steps per second per core for the steps.
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "framework/decomposition_types.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "framework/memory_handling.h"
#include "framework/modelobject.h"
#include "framework/module_context.h"
#include "framework/zone_stat_record.h"
#include "meteo/radiation_correction.h"
#include "meteo/terrain_shadow.h"
#include "square_basin.h"

namespace {

constexpr double kPi = 3.14159265358979;

// Alpine-like relief: two crossing wave trains and a valley.
double relief(int r, int c) {
  return 1500 + 400 * std::sin(r / 37.0) * std::cos(c / 53.0) + 150 * std::sin((r + 2 * c) / 11.0) +
         0.3 * std::abs(c - 1000);
}

}  // namespace

namespace {
int run(int argc, char** argv);
}

int main(int argc, char** argv) { return bench::guarded_main(argc, argv, run); }

namespace {

int run(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (n < 10) return 1;
  bench::scratch_run scratch("radiation");
  const std::filesystem::path& dir = scratch.dir();

  {
    DiagStream& diag = scratch.diag;
    square_basin basin(n, 25, diag, dir);
    ModuleContext& context = basin.context;
    modelobject& owner = basin.owner();
    auto whole = [&](const std::string& id, auto value) -> Matrix& { return basin.whole(id, value); };
    Matrix& zone = whole("[zone_grid]", [](int, int) { return 1.0; });
    Matrix& elevation = whole("[elevation_model]", relief);
    whole("slope_angle", [](int r, int c) { return (r * 7 + c * 3) % 40; });
    whole("slope_aspect", [](int r, int c) { return (r * 11 + c * 13) % 360; });
    whole("temperature", [](int r, int) { return 12.0 - r * 0.001; });
    Matrix shadow = owner.matrix(1, n, 1, n, n);

    // The search alone.
    const double azimuths[] = {20, 65, 110, 155, 200, 245, 290, 335};
    double search_seconds = 0;
    double shadowed = 0;
    for (const double a : azimuths) {
      for (int r = 1; r <= n; ++r)
        for (int c = 1; c <= n; ++c) shadow[r][c] = 0;
      const auto start = std::chrono::steady_clock::now();
      find_terrain_shadow({.nrows = n, .ncols = n, .cellsize = 25, .nodata = -9999,
                           .elevation = elevation.rows(), .zone = zone.rows(),
                           .shadow = shadow.rows()},
                          a * kPi / 180, 12 * kPi / 180);
      search_seconds += bench::seconds_since(start);
      for (int r = 1; r <= n; ++r)
        for (int c = 1; c <= n; ++c) shadowed += shadow[r][c];
    }
    const double cells = static_cast<double>(n) * n;
    std::printf("shadow search %d x %d, 8 sun positions: %.3f s, %.3g cells per second "
                "(shadowed share %.3f)\n",
                n, n, search_seconds, 8 * cells / search_seconds, shadowed / (8 * cells));

    // Whole steps with Z = 4, method 2 (shadow and temperature).
    std::ofstream(context.control_file_name)
        << "[radiation_correction]\n1\n60\n2\ntk.asc\n0\n0.5\nex.asc\n0\nsh.asc\n0\n1\n4\n";
    int code = 0;
    radiation_correction module(context, code);
    if (code != 0) {
      scratch.report_failure("module", code);
      return 1;
    }
    const int steps = 3;
    const auto step_start = std::chrono::steady_clock::now();
    for (int hour = 8; hour < 8 + steps; ++hour) module.run_timestep(0, hour, 21, 6, 2021);
    const double step_seconds = bench::seconds_since(step_start);
    const int threads = omp_get_max_threads();
    std::printf("run_timestep %d x %d, Z = 4, %d steps, %d thread(s): %.3f s, %.3g cell-steps per "
                "second (sub-intervals counted), %.3g per thread\n",
                n, n, steps, threads, step_seconds, 4 * steps * cells / step_seconds,
                4 * steps * cells / step_seconds / threads);
    module.release();
  }
  return 0;
}

}  // namespace
