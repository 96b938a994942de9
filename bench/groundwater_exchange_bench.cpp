// Cost of the groundwater solver's communication per iteration on a basin of
// 401 x 2000 cells split among the processes (so that strips end inside a
// row): one halo exchange of a head
// grid, one reduction of the iteration error (maximum over all processes),
// and for comparison one relaxation sweep (which holds two of the halo
// exchanges) and one direct solve of the rows (which puts the rows that two
// processes share together on one of them). An iteration of the relaxation
// exchanges five halos (heads, old heads, old-old heads, and the heads
// between the two colours) and reduces once.
//
// Run under the launcher of the MPI flavour it is linked with, e.g.
//   mpiexec.mpich -n 4 build/bench/groundwater_exchange_bench_mpich [repetitions]
// The load average of the machine is printed beside the figures: other
// programs on a shared machine change them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_run.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "lateral/aquifer_basin.h"
#include "lateral/groundwater_model.h"
#include "lateral/groundwater_setup.h"
#include "mpi_bench_run.h"

namespace {

constexpr int kRows = 401;
constexpr int kCols = 2000;

int run(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  bench::mpi_scratch_dir scratch("ruvel-gw-exchange-bench");
  const std::string& dir = scratch.path;
  DiagStream::Environment env;
  int status = 0;
  try {
    DiagStream diag(dir + "/diag_" + std::to_string(comm::rank()) + ".xml", 1, env);
    AquiferBasin basin(dir, diag, kRows, kCols, 100, gw_test::constant(1),
                       [](int r, int c) { return 500.0 - 0.01 * r - 0.02 * c; });
    gw_test::layer_inputs layer;
    layer.k = [](int r, int c) { return 1e-4 * (1 + 0.2 * ((r + c) % 3)); };
    gw_test::add_inputs(basin, [](int, int c) { return -2.0 - 0.001 * c; }, {layer});
    gw_test::solver_settings s;
    s.maxiter = 1;
    s.sor = 1.5;
    basin.set_section("groundwater_flow", gw_test::section(s));
    basin.decompose();
    groundwater_model gw(basin.context());
    gw.set_substep_count(1);
    gw.run_before_substeps(0, 1, 1, 6, 2021);
    gw.run_substep();  // transmissivities and start heads

    const int heads = gw.pool_index(1, groundwater_model::kHead);
    double error = comm::rank();
    const double halo = bench::per_call(repetitions, [&] { gw.MPIExchangeHalo(heads, nullptr); });
    const double reduce = bench::per_call(repetitions, [&] { error = comm::allreduce_max(error); });
    const double sweep = bench::per_call(repetitions, [&] { gw.sor_sweep(1); });
    const double line = bench::per_call(repetitions, [&] { gw.line_solve(1); });
    if (comm::rank() == 0) {
      const double iteration = 5 * halo + reduce;
      std::printf("groundwater exchange, %d x %d cells on %d processes, %d repetitions, "
                  "load average %s\n",
                  kRows, kCols, comm::size(), repetitions, bench::load_average().c_str());
      std::printf("  halo exchange of one grid   %10.1f us\n", 1e6 * halo);
      std::printf("  error reduction (maximum)   %10.1f us\n", 1e6 * reduce);
      std::printf("  per relaxation iteration    %10.1f us (5 halos + 1 reduction), %.1f %% of "
                  "an iteration\n",
                  1e6 * iteration, 100 * iteration / (sweep + 3 * halo + reduce));
      std::printf("  relaxation sweep            %10.1f us (with its 2 halos)\n", 1e6 * sweep);
      std::printf("  direct solve of the rows    %10.1f us (with the shared rows)\n", 1e6 * line);
    }
    gw.release();
  } catch (int code) {
    std::fprintf(stderr, "process %d: code %d\n", comm::rank(), code);
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) { return bench::mpi_main(argc, argv, run); }
