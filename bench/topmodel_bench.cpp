// Speed of the TOPMODEL step on one core: infiltration plus soil step of
// infiltration_model::run_timestep on a grid of n x n cells (default
// 1000) in 10 subbasins (bands of rows), with rain that ponds on part of the
// cells, flow-time zones and no output. Prints cell-steps per second.
//
// Target: 5e6 cell-steps per second on one core.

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
#include "framework/diag_stream.h"
#include "parameters/soil_record.h"
#include "square_basin.h"
#include "topmodel/infiltration_model.h"

namespace {

// Builds the control text of both model sections. Values stand in order without keys, so a line
// added, dropped or moved shifts the meaning of those after it. A grid takes two lines, its name
// and then 0; a statistic takes one, such as "qd 0".
std::string sections() {
  std::ostringstream s;
  s << "[soil_model]\n1\n60\n2\n";
  for (const char* g : {"sd", "suz", "sif", "sbia", "nfkia", "ssp", "qd", "qi"}) s << g << "\n0\n";
  s << "peak\n";
  for (const char* st : {"qd", "qi", "qb", "qbb", "qg", "sb", "suz", "sif", "sd"}) s << st << " 0\n";
  s << "1 10\n0.02 0.03\n1e-7 1e-7\n1 1\n3 3\n20 20\n40 40\n200 200\n0.1 0.1\n0 0\n5 5\n"
       "0.3 0.3\n10 10\n0.3 0.3\n0.5 0.5\n0\nstorage\n";
  s << "[infiltration_model]\n1\n60\ninfex\n0\ninfex 0\nsatt\n0\n0.2\n";
  return s.str();
}

int run(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  // Text that is not a number becomes 0 in atoi and ends here too, before a scratch directory
  // exists.
  if (n < 10) return 1;
  bench::scratch_run scratch("topmodel");
  const std::filesystem::path& dir = scratch.dir();
  const std::filesystem::path old_dir = std::filesystem::current_path();
  std::filesystem::current_path(dir);  // the model's plain log
  // A failed set-up is kept here instead of returning at once, so that control still reaches the
  // restoring of the working directory below.
  int status = 0;
  {
    DiagStream& diag = scratch.diag;
    square_basin basin(n, 100, diag, dir);
    const double cells = static_cast<double>(n) * n;
    // The context keeps only a raw pointer to this table; declared before the model, it is
    // destroyed after it. Entry 0 keeps its defaults, as every cell has soil type 1.
    std::vector<SoilRecord> soils(2);
    soils[1].FCap = 30;
    soils[1].mSB = 42;
    soils[1].suction = 250;
    basin.context.soil_table = soils.data();
    auto whole = [&](const std::string& id, auto value) { basin.whole(id, value); };
    whole("[zone_grid]", [](int, int) { return 1.0; });
    whole("[elevation_model]", [](int r, int c) { return 500 + 0.5 * r + 0.3 * c; });
    // Rounded up so that the codes never exceed 10: n = 1000 gives bands of 100 rows, with row 100
    // in subbasin 1, row 101 in 2 and row 1000 in 10.
    const int band = (n + 9) / 10;
    whole("zonegrid_soilmodel", [&](int r, int) { return 1.0 + (r - 1) / band; });
    whole("hydraulic_conductivity", [](int, int c) { return 1e-6 * (1 + c % 5); });
    whole("topographic_faktor", [](int r, int c) { return 5 + std::sin(0.1 * r) + std::cos(0.07 * c); });
    whole("soil_storage", [](int, int) { return 0.6; });
    whole("available_soil_moisture", [](int, int c) { return 60.0 + c % 40; });
    whole("root_depth1", [](int, int) { return 0.4; });
    whole("soil_types", [](int, int) { return 1.0; });
    whole("fillable_porosity", [](int, int) { return 0.0; });
    whole("flow_times", [](int, int c) { return 36.0 * c; });
    // The reference is kept because the time loop rewrites this grid before each step.
    Matrix& rain = basin.whole("precipitation", [](int, int) { return 0.0; });
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // model is constructed.
    std::ofstream(basin.context.control_file_name) << sections();
    int code = 0;
    infiltration_model model(basin.context, code);
    if (code != 0) {
      scratch.report_failure("model", code);
      status = 1;
    } else {
      model.select_input_grid(0);
      model.set_initialized(1);
      std::printf("infiltration_model::run_timestep on %d x %d cells, 10 subbasins\n", n, n);
      const int steps = 10;
      double seconds = 0;
      for (int i = 0; i < steps; ++i) {
        for (int r = 1; r <= n; ++r) {
          // Steps 0, 3, 6 and 9 bring 2 to 41 depending on the cell's diagonal; the others are
          // dry.
          for (int c = 1; c <= n; ++c) rain[r][c] = i % 3 == 0 ? 2.0 + (r + c) % 40 : 0.0;
        }
        // Started after the rain is filled in, so that only the model step is timed.
        const auto start = std::chrono::steady_clock::now();
        model.run_timestep(0, 1 + i, 21, 6, 2021);
        seconds += bench::seconds_since(start);
      }
      std::printf("  %.3g cell-steps per second (one thread)\n", steps * cells / seconds);
      model.set_initialized(0);
      model.release();
    }
  }
  std::filesystem::current_path(old_dir);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return bench::guarded_main(argc, argv, run); }
