// Speed of the silting-up model's cell pass on one process: cell_pass on a
// 1000 x 1000 grid of tilled cells under rain, with the built-in formulas
// (methods 1 and 2 cost the same) and with five expressions (method 3), on
// 1 to N threads (N the OpenMP maximum, or the second argument). Prints
// cell-steps per second, per thread, and the parallel efficiency against one
// thread. An optional first argument sets the grid size (default 1000).
//
// Targets: 5e6 cell-steps per second per core with the formulas, 5e5 with
// five expressions, at least 80 % efficiency on 8 threads. The load average
// is printed beside the figures: other programs on a shared machine change
// them.
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "lateral/silting_up_model.h"
#include "parameters/landuse_record.h"
#include "parameters/soil_record.h"
#include "square_basin.h"

namespace {

std::string section(int method) {
  std::ostringstream s;
  s << "[SiltingUpModel]\n1\n60\n" << method << "\nsdisp.stat 0\nqdsu.stat 0\n"
    << "disp\n0\npause\n0\nekin\n0\ntsbb\n0\nqdsu\n0\n1\n1\n0\n";
  if (method == 3) {
    s << "SiltingUpExpressions {\n"
         "  Y = B * K^C * (100*L)^D;\n  X = A;\n"
         "  W = (P > 0.05) * (P < 76.2) * (11.89 + 8.73 * log10(P + (P <= 0.05))) + (P >= 76.2) * 28.33;\n"
         "  Z = (O > 0) * E * (100*L)^F * K^G * (O + (O <= 0))^H;\n"
         "  V = (Y + (X - Y) * exp(-Z * Q)) * R / 60;\n}\n";
  }
  return s.str();
}

int run(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int max_threads = argc > 2 ? std::atoi(argv[2]) : omp_get_max_threads();
  if (n < 10 || max_threads < 1) return 1;
  bench::scratch_run scratch("silting");
  {
    DiagStream& diag = scratch.diag;
    square_basin basin(n, 100, diag, scratch.dir());
    const double cells = static_cast<double>(n) * n;
    ModuleContext& context = basin.context;
    std::vector<LanduseRecord> landuse(2);
    landuse[1].parse_entry(diag,
                           "1 field { method = VariableDayCount; JulDays = 1 120 240 366; "
                           "Albedo = 0.2 0.2 0.2 0.2; rsc = 50 50 50 50; LAI = 1 2 3 1; "
                           "Z0 = 0.1 0.1 0.1 0.1; VCF = 0.5 0.5 0.5 0.5; RootDepth = 0.3 0.3 0.3 0.3; "
                           "AltDep = 0 0.01 0.01 0; RootDist = 1; TReduWet = 0.9; "
                           "HReduDry = 3.45; SoilTillage = 100 160 250; "
                           "SR_ResidCovrg = 0.3 0.2 0.1 0.3; }",
                           "VariableDayCount");
    std::vector<SoilRecord> soils(2);
    soils[1].sand = 0.4, soils[1].silt = 0.4, soils[1].clay = 0.2;
    const double abcdefgh[] = {65.0, 12.2, 0.52, -0.64, 0.013, -1.03, 0.7, -0.19};
    for (int i = 1; i <= 8; ++i) soils[1].SU_PAR[static_cast<std::size_t>(i)] = abcdefgh[i - 1];
    context.landuse_table = landuse.data();
    context.soil_table = soils.data();
    auto whole = [&](const std::string& id, auto value) { basin.whole(id, value); };
    whole("[zone_grid]", [](int, int) { return 1.0; });
    whole("[elevation_model]", [](int r, int c) { return 500 + 0.5 * r + 0.3 * c; });
    whole("landuse1", [](int, int) { return 1.0; });
    whole("vegetation_coverage_degree1", [](int, int c) { return 0.1 + (c % 5) * 0.05; });
    whole("soil_types", [](int, int) { return 1.0; });
    whole("SurfStorSiltingUp", [](int, int) { return 0.0; });
    whole("precipitation", [](int r, int c) { return 5.0 + (r % 11) * 3 + (c % 7); });

    std::printf("silting_up_model::cell_pass on %d x %d tilled cells under rain, one process, "
                "load average %s\n",
                n, n, bench::load_average().c_str());
    for (const int method : {1, 3}) {
      std::ofstream(context.control_file_name) << section(method);
      int code = 0;
      silting_up_model module(context, code);
      if (code != 0) {
        scratch.report_failure("module", code);
        return 1;
      }
      module.select_input_grid(0);
      bench::thread_sweep(max_threads, cells, method == 3 ? "five expressions" : "formulas", [&] {
        const int steps = method == 3 ? 2 : 6;
        for (int i = 0; i < steps; ++i) {
          module.set_current_time(0, 9 + i, 21, 6, 2021);
          module.cell_pass();
        }
        return steps;
      });
      module.release();
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::guarded_main(argc, argv, run); }
