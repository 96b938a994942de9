// Speed of the regional superposition and of the grid correction of
// precipitation on one process: an n x n grid (default 2000) in three
// regions whose borders blend over three levels, one entity of two inputs,
// and the correction of the entity's grid with temperature and wind grids.
// Prints cell-steps per second for each. An optional first argument sets n.
//
// Target: 5e7 cell-steps per second per core for the superposition (a rank
// look-up per level and a weight per input, no searching in the cell loop).
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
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
#include "meteo/meteo_interpolator.h"
#include "meteo/precipitation_correction_grid.h"
#include "meteo/regional_superposition.h"
#include "square_basin.h"

namespace {

int run(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (n < 10) return 1;
  bench::scratch_run scratch("superposition");
  const std::filesystem::path& dir = scratch.dir();

  {
    DiagStream& diag = scratch.diag;
    square_basin basin(n, 100, diag, dir);
    ModuleContext& context = basin.context;
    const double cells = static_cast<double>(n) * n;
    // Region codes 3, 6 and 8 in bands of columns.
    std::vector<int> region_ranks(9, 0);
    region_ranks[3] = 1;
    region_ranks[6] = 2;
    region_ranks[8] = 3;
    context.region_ranks = region_ranks.data();
    context.region_count = 3;
    context.highest_region_code = 8;
    context.start_time = time_stamp{0, 1, 1, 6, 2021};
    auto whole = [&](const std::string& id, auto value) { basin.whole(id, value); };
    const int third = n / 3;
    auto band = [&](int c) { return c <= third ? 3.0 : c <= 2 * third ? 6.0 : 8.0; };
    // Cells within 20 columns of a border blend with the neighbour band.
    auto near = [&](int c) { return std::abs(c - third) < 20 || std::abs(c - 2 * third) < 20; };
    whole("[zone_grid]", [](int, int) { return 1.0; });
    whole("RelCellArea", [](int, int) { return 1.0; });
    whole("regression_regions", [&](int, int c) { return band(c); });
    whole("regression_weights1", [&](int, int c) { return near(c) ? 0.6 : 1.0; });
    whole("regression_regions2", [&](int, int c) {
      return near(c) ? (band(c) == 3 ? 6.0 : band(c) == 6 ? (c < n / 2 ? 3.0 : 8.0) : 6.0) : 0.0;
    });
    whole("regression_weights2", [&](int, int c) { return near(c) ? 0.3 : 0.0; });
    whole("regression_regions3", [&](int r, int c) { return near(c) && r % 2 == 0 ? band(c + 40) : 0.0; });
    whole("regression_weights3", [&](int r, int c) { return near(c) && r % 2 == 0 ? 0.1 : 0.0; });
    whole("p_idw", [](int r, int c) { return 0.001 * r + 0.002 * c; });
    whole("p_regr", [](int r, int c) { return 1.0 + 0.0005 * (r + c); });
    whole("temperature", [](int r, int) { return 5.0 - 0.002 * r; });
    whole("wind_speed", [](int, int c) { return 0.001 * c; });

    std::ofstream(context.control_file_name)
        << "[RegionalSuperposition]\n1\n60\nNumberOfEntities = 1;\n"
        << "precipitation {\n"
        << " entityinputgrid = p_idw; regions = 3, 6, 8; weights = 0.6, 0.3, 0.1;\n"
        << " entityinputgrid = p_regr; regions = 3, 6, 8; weights = 0.4, 0.7, 0.9;\n"
        << " outputgrid = p.asc; writecode = 0; outputtable = p.stat; statcode = 0;\n}\n\n"
        << "[precipitation_correction]\n1\n0.5\n1.05\n0.02\n1.2\n0.15\n";
    RegionalSuperposition superposition(context);
    int code = 0;
    precipitation_correction_grid correction(context, std::span<meteo_interpolator* const>{},
                              std::span<const std::string>{}, 3, code);
    if (code != 0) {
      scratch.report_failure("correction", code);
      return 1;
    }

    const int steps = 5;
    const int threads = omp_get_max_threads();
    double superposition_seconds = 0;
    double correction_seconds = 0;
    for (int hour = 1; hour <= steps; ++hour) {
      auto start = std::chrono::steady_clock::now();
      superposition.interpolate(0, hour, 1, 6, 2021);
      superposition_seconds += bench::seconds_since(start);
      start = std::chrono::steady_clock::now();
      correction.correct_precipitation();
      correction_seconds += bench::seconds_since(start);
    }
    std::printf("superposition %d x %d, 2 inputs, 3 levels, %d steps, %d thread(s): %.3f s, "
                "%.3g cell-steps per second, %.3g per thread\n",
                n, n, steps, threads, superposition_seconds, steps * cells / superposition_seconds,
                steps * cells / superposition_seconds / threads);
    std::printf("grid correction %d x %d, %d steps, %d thread(s): %.3f s, %.3g cell-steps per "
                "second, %.3g per thread\n",
                n, n, steps, threads, correction_seconds, steps * cells / correction_seconds,
                steps * cells / correction_seconds / threads);
    correction.release();
    superposition.release();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::guarded_main(argc, argv, run); }
