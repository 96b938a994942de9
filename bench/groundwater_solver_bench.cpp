// Speed of the groundwater solver on one layer of 2000 x 2000 cells: the
// red-black relaxation sweep (cell updates per second per core) and the
// direct solve of the rows (cells per second per core) on 1, 2, 4 and 8
// threads (up to OMP_NUM_THREADS when it is set lower), with the parallel
// efficiency t1 / (n tn). The load average of the machine is printed beside
// every figure: other programs on a shared machine change them.
//
//   build/bench/groundwater_solver_bench [sweeps]
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>
#include <string>

#include "bench_run.h"
#include "framework/diag_stream.h"
#include "lateral/aquifer_basin.h"
#include "lateral/groundwater_model.h"
#include "lateral/groundwater_setup.h"

namespace {

constexpr int kN = 2000;

double seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int sweeps = argc > 1 ? std::atoi(argv[1]) : 10;
  const char* env_threads = std::getenv("OMP_NUM_THREADS");
  const int threads = env_threads != nullptr ? std::atoi(env_threads) : 8;
  const std::string dir = (std::filesystem::temp_directory_path() / "ruvel-gw-bench").string();
  std::filesystem::create_directories(dir);
  DiagStream::Environment env;
  DiagStream diag(dir + "/diag.xml", 1, env);
  AquiferBasin basin(dir, diag, kN, kN, 100, gw_test::constant(1),
                     [](int r, int c) { return 500.0 - 0.01 * r - 0.02 * c; });
  gw_test::layer_inputs layer;
  layer.k = [](int r, int c) { return 1e-4 * (1 + 0.2 * ((r + c) % 3)); };
  gw_test::add_inputs(basin, [](int r, int c) { return -2.0 - 0.001 * c; }, {layer});
  gw_test::solver_settings s;
  s.maxiter = 1;
  s.sor = 1.5;
  basin.set_section("groundwater_flow", gw_test::section(s));
  basin.write_control_file();
  groundwater_model gw(basin.context());
  gw.set_substep_count(1);
  gw.run_before_substeps(0, 1, 1, 6, 2021);
  gw.run_substep();  // transmissivities and start heads
  const double cells = static_cast<double>(kN) * kN;

  omp_set_schedule(omp_sched_static, 0);
  std::vector<int> counts;
  for (int n : {1, 2, 4, 8})
    if (n <= threads) counts.push_back(n);
  std::printf("groundwater solver, one layer of %d x %d cells, %d sweeps each\n", kN, kN, sweeps);
  std::printf("threads  relaxation cell-updates/s/core  eff.  | line solve cells/s/core  eff.  | load average\n");
  double sweep_1 = 0;
  double line_1 = 0;
  for (const int n : counts) {
    omp_set_num_threads(n);
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < sweeps; ++i) gw.sor_sweep(1);
    const double sweep = seconds(t) / sweeps;
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < sweeps; ++i) gw.line_solve(1);
    const double line = seconds(t) / sweeps;
    if (n == 1) {
      sweep_1 = sweep;
      line_1 = line;
    }
    std::printf("%7d  %30.3g  %3.0f %%  | %23.3g  %3.0f %%  | %s\n", n, cells / sweep / n,
                100 * sweep_1 / (n * sweep), cells / line / n, 100 * line_1 / (n * line),
                bench::load_average().c_str());
  }
  gw.release();
  std::filesystem::remove_all(dir);
  return 0;
}
