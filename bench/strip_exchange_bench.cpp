// Speed of the row-strip exchanges on a 2000 x 2000 model decomposed over
// the processes: the halo exchange, the gather of a grid to process 0 (in
// place and into a new copy), and for comparison a plain memory copy of the
// same bytes and one single message carrying all of them.
//
// Run under the launcher of the MPI flavour it is linked with, e.g.
//   mpiexec.mpich -n 4 build/bench/strip_exchange_bench_mpich [repetitions]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/model_setup.h"
#include "framework/build_variant.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "framework/strip_exchange.h"
#include "tests/support/model_context.h"

namespace {

constexpr int kRows = 2000;
constexpr int kCols = 2000;
constexpr double kNodata = -9999;

// The set-up with the run settings of a context, for the decomposition.
class BenchSetup : public model_setup {
 public:
  explicit BenchSetup(const ModuleContext& c) : model_setup(c) { adopt_run_settings(c); }
};

// Messages sent over all processes by one call of f.
template <typename F>
std::int64_t messages_of_one_call(const strip_exchange& exchange, F f) {
  const std::int64_t before = exchange.messages_sent();
  f();
  return comm::allreduce_sum(exchange.messages_sent() - before);
}

// Slowest process's seconds per call of f over `repetitions` calls.
template <typename F>
double seconds_per_call(int repetitions, F f) {
  f();  // warm-up: first-touch pages, connection set-up
  comm::barrier();
  const double start = comm::wtime();
  for (int i = 0; i < repetitions; ++i) f();
  const double elapsed = comm::wtime() - start;
  return comm::allreduce_max(elapsed) / repetitions;
}

}  // namespace

int main(int argc, char** argv) {
  comm::init(&argc, &argv);
  build_variant().mpi = true;
  const int rank = comm::rank();
  const int size = comm::size();
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  if (size < 2) {
    if (rank == 0) std::fprintf(stderr, "strip_exchange_bench needs at least 2 processes\n");
    comm::finalize();
    return 1;
  }

  // A working directory shared by all processes; equal speed factors make
  // the decomposition reproducible and skip the speed measurement.
  std::string dir;
  if (rank == 0) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ruvel-strip-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n";
    std::ofstream(dir + "/run.intern") << "[other_section]\n1\n";
  }
  comm::broadcast(dir, 0);
  comm::barrier();
  if (chdir(dir.c_str()) != 0) {
    std::fprintf(stderr, "rank %d: cannot enter %s\n", rank, dir.c_str());
    comm::abort(1);
  }

  std::ostringstream quiet;
  DiagStream::Environment env;
  env.rank = rank;
  env.size = size;
  env.mpi = true;
  env.console = &quiet;
  env.errors = &quiet;
  {
    DiagStream diag(dir + "/diag_" + std::to_string(rank) + ".xml", 1, env);
    grid_pool_table pool;
    std::vector<row_extent> extents(kRows + 1);
    ModuleContext context = model_context(&diag, dir + "/run.intern", pool.entries(),
                                          ModelGrid{kCols, kRows, 0, 0, 100, kNodata});
    context.row_extents = extents.data();
    BenchSetup setup(context);

    // Process 0 holds the zone and elevation grids: every cell valid.
    Matrix zone, elevation;
    if (rank == 0) {
      zone = setup.matrix(1, kRows, 1, kCols, kRows);
      elevation = setup.matrix(1, kRows, 1, kCols, kRows);
      for (int r = 1; r <= kRows; ++r)
        for (int c = 1; c <= kCols; ++c) {
          zone[r][c] = 1;
          elevation[r][c] = 1000.0 - r;
        }
    }
    setup.register_grid({.index = 1, .identifier = "zones", .file_name = "zones",
                         .grid = zone.rows(), .first_row = 1, .last_row = kRows});
    setup.register_grid({.index = 2, .identifier = "dem", .file_name = "dem",
                         .grid = elevation.rows(), .first_row = 1, .last_row = kRows});

    std::vector<std::int64_t> cells;
    std::vector<halo_segment> send_list, recv_list;
    std::int32_t first = 0, last = 0;
    const double decompose_start = comm::wtime();
    setup.MPIDecomposeDomain(cells, send_list, recv_list, first, last);
    const double decompose_seconds = comm::allreduce_max(comm::wtime() - decompose_start);
    for (int r = 1; r <= kRows; ++r) extents[r] = row_extent{1, kCols};

    // The strip exchange from this process's rows and the decomposition.
    strip_layout layout;
    layout.ncols = kCols;
    layout.nrows = kRows;
    layout.nodata = kNodata;
    layout.first_row = first;
    layout.last_row = last;
    layout.rank = rank;
    layout.size = size;
    layout.regions = setup.get_mpi_regions_grid();
    layout.pieces = setup.get_mpi_helper_grid();
    layout.halo_send = &send_list;
    layout.halo_receive = &recv_list;
    layout.row_extents = extents.data();
    layout.log = &diag;
    strip_exchange exchange(layout);

    const int held_first = rank == 0 ? 1 : std::max(first - 1, 1);
    const int held_last = rank == 0 ? kRows : std::min(last + 1, kRows);
    Matrix grid = setup.matrix(held_first, held_last, 1, kCols, kRows);
    for (int r = held_first; r <= held_last; ++r)
      for (int c = 1; c <= kCols; ++c) grid[r][c] = r * 10000.0 + c;

    // Halo exchange: the cells this process receives, and the messages
    // counted by the exchange (one per halo segment).
    std::int64_t halo_cells = 0;
    for (const halo_segment& s : recv_list) halo_cells += s.count;
    const std::int64_t halo_cells_all = comm::allreduce_sum(halo_cells);
    auto halo = [&] { exchange.exchange_halo(grid.rows()); };
    const std::int64_t halo_messages_all = messages_of_one_call(exchange, halo);
    const double halo_seconds = seconds_per_call(repetitions * 4, halo);

    // Gather: every cell of the other processes travels to process 0, each
    // process's pieces packed into one message.
    const std::int64_t foreign_cells = [&] {
      std::int64_t n = 0;
      for (int p = 1; p < size; ++p) n += cells[static_cast<std::size_t>(p)];
      return n;
    }();
    const double gather_bytes = static_cast<double>(foreign_cells) * sizeof(double);
    auto gather = [&] { exchange.gather_grid(grid.rows()); };
    const std::int64_t gather_messages = messages_of_one_call(exchange, gather);
    const double gather_seconds = seconds_per_call(repetitions, gather);
    const double copy_gather_seconds =
        seconds_per_call(repetitions, [&] { Matrix m = exchange.gather_grid_copy(grid.rows()); });

    // The same bytes in one message per process (the least a gather can
    // cost on this transport).
    std::vector<double> block(rank == 0 ? static_cast<std::size_t>(foreign_cells)
                                        : static_cast<std::size_t>(cells[static_cast<std::size_t>(rank)]));
    std::fill(block.begin(), block.end(), 1.5);
    const double one_message_seconds = seconds_per_call(repetitions, [&] {
      if (rank == 0) {
        std::size_t at = 0;
        for (int p = size - 1; p >= 1; --p) {
          const auto n = cells[static_cast<std::size_t>(p)];
          comm::recv(block.data() + at, n, p, 7);
          at += static_cast<std::size_t>(n);
        }
      } else {
        comm::send(block.data(), static_cast<std::int64_t>(block.size()), 0, 7);
      }
    });

    // A plain memory copy of the same bytes on process 0: one block, and
    // row by row into a full grid as the gather places them.
    double memcpy_seconds = 0, row_copy_seconds = 0;
    if (rank == 0) {
      std::vector<double> source(static_cast<std::size_t>(foreign_cells), 2.5);
      std::vector<double> target(static_cast<std::size_t>(foreign_cells), 0.0);
      Matrix rows_target = setup.matrix(1, kRows, 1, kCols, kRows);
      auto time_local = [&](auto f) {
        f();
        const double start = comm::wtime();
        for (int i = 0; i < repetitions; ++i) f();
        return (comm::wtime() - start) / repetitions;
      };
      memcpy_seconds = time_local([&] {
        std::memcpy(target.data(), source.data(), source.size() * sizeof(double));
        source[0] += target[1];  // keep the copy observable
      });
      const int full_rows = static_cast<int>(foreign_cells / kCols);
      row_copy_seconds = time_local([&] {
        for (int r = 1; r <= full_rows; ++r)
          std::memcpy(rows_target[r] + 1, source.data() + static_cast<std::size_t>(r - 1) * kCols,
                      kCols * sizeof(double));
        source[0] += rows_target[1][2];
      });
    }

    if (rank == 0) {
      const double mb = gather_bytes / 1e6;
      auto rate = [&](double seconds) { return seconds > 0 ? mb / seconds : 0.0; };
      std::printf("strip exchange on %d processes, %d x %d grid, %d repetitions\n", size, kRows,
                  kCols, repetitions);
      std::printf("  decomposition (once)          %10.3f ms\n", decompose_seconds * 1e3);
      std::printf("  halo exchange                 %10.3f ms/call  (%lld messages, %lld cells over all processes)\n",
                  halo_seconds * 1e3, static_cast<long long>(halo_messages_all),
                  static_cast<long long>(halo_cells_all));
      std::printf("  gather in place               %10.3f ms/call  %9.1f MB/s  (%.1f MB in %lld messages)\n",
                  gather_seconds * 1e3, rate(gather_seconds), mb, static_cast<long long>(gather_messages));
      std::printf("  gather into a new copy        %10.3f ms/call  %9.1f MB/s\n", copy_gather_seconds * 1e3,
                  rate(copy_gather_seconds));
      std::printf("  one message per process       %10.3f ms/call  %9.1f MB/s\n", one_message_seconds * 1e3,
                  rate(one_message_seconds));
      std::printf("  memory copy, one block        %10.3f ms/call  %9.1f MB/s\n", memcpy_seconds * 1e3,
                  rate(memcpy_seconds));
      std::printf("  memory copy, row by row       %10.3f ms/call  %9.1f MB/s\n", row_copy_seconds * 1e3,
                  rate(row_copy_seconds));
    }
  }
  comm::barrier();
  if (rank == 0) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  comm::finalize();
  return 0;
}
