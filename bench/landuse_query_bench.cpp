// Land-use course queries: lai_at and albedo_at on a class with 12 fix
// points and on a dynamic-phenology class with attached start tables, from 1
// to N threads (N = first argument, default: all OpenMP threads). Prints
// queries per second in total and per thread, and the number of heap
// allocations made while querying (expected: 0).
//
// Usage: landuse_query_bench [threads] [queries per thread, default 2e7]
#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "framework/diag_stream.h"
#include "parameters/landuse_record.h"

namespace {
// Measures how fast an OpenMP team can query one shared land-use record, and whether the queries
// touch the heap. main builds two records and passes each to run, which returns a checksum and the
// elapsed time. The replaced operator new adds to this counter from whichever thread allocates, so
// main gets a run's allocations as the difference of two readings.
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // takes one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both delete forms must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kRows = 64;
constexpr int kCols = 64;

// Fix points are stored from index 1, and alt needs at least as many entries as days.
LanduseRecord make_record(int method, const std::vector<int>& days, const std::vector<double>& alt) {
  LanduseRecord r;
  r.method = method;
  const int n = static_cast<int>(days.size());
  r.fixpoint_count = n;
  r.JulDays.assign(n + 1, 0);
  for (int i = 1; i <= n; ++i) r.JulDays[i] = days[i - 1];
  // Entry 0 repeats the last fix point one 366-day year earlier: a last day of 366 gives 0, so day
  // 1 also has a fix point before it.
  r.JulDays[0] = r.JulDays[n] - 366;
  r.JulDaysCorrected = r.JulDays;
  r.AltDep.assign(n + 1, 0);
  for (int i = 1; i <= n; ++i) r.AltDep[i] = alt[i - 1];
  r.AltDep[0] = r.AltDep[n];
  r.LAI.assign(n + 1, 0);
  r.Albedo.assign(n + 1, 0);
  for (int i = 1; i <= n; ++i) {
    r.LAI[i] = 0.5 + 0.4 * i;
    r.Albedo[i] = 0.15 + 0.01 * i;
  }
  r.LAI[0] = r.LAI[n];
  r.Albedo[0] = r.Albedo[n];
  return r;
}

double run(const LanduseRecord& r, DiagStream& log, int threads, long per_thread, double& seconds) {
  double checksum = 0;
  const auto start = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(threads) reduction(+ : checksum)
  {
    const int t = omp_get_thread_num();
    // One pass makes two queries, hence the step of 2; an odd per_thread is rounded up, so 5 gives
    // 6 queries.
    for (long q = 0; q < per_thread; q += 2) {
      // Days stay within 1 to 366, and each thread starts 37 days after the previous one: thread 1
      // begins at day 38.
      const int doy = static_cast<int>((q / 2 + t * 37) % 366) + 1;
      // The row advances every 4 passes and the column every 256, just when all 64 rows have been
      // visited.
      const int row = static_cast<int>((q >> 3) % kRows);
      const int col = static_cast<int>((q >> 9) % kCols);
      const double z = 500.0 + 10.0 * row;
      // Summing the results keeps the compiler from dropping the queries as unused.
      checksum += r.lai_at_doy(log, doy, 1, row, col, z);
      checksum += r.albedo_at_doy(log, doy, 1, row, col, z);
    }
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return checksum;
}

}  // namespace

int main(int argc, char** argv) {
  const int max_threads = argc > 1 ? std::atoi(argv[1]) : omp_get_max_threads();
  const long per_thread = argc > 2 ? std::atol(argv[2]) : 20000000L;
  DiagStream log("/dev/null", 0);

  const LanduseRecord twelve =
      make_record(2, {1, 32, 60, 91, 121, 152, 182, 213, 244, 274, 305, 366},
                  {0, 0.002, 0.004, 0.006, 0.008, 0.01, 0.01, 0.008, 0.006, 0.004, 0.002, 0});
  LanduseRecord phenology = make_record(3, {1, 60, -1, 30, 200, 250, 300, 366},
                                        {0, 0.005, 0, 0, 0.005, 0.005, 0.005, 0});
  // Points at the third fix point, counted from 1, whose day is given as -1 above.
  phenology.start_fixpoint = 3;
  // Pheno_start of one layer: the start day varies over the cells.
  std::vector<double> starts(kRows * kCols);
  std::vector<double*> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    rows[i] = &starts[i * kCols];
    // Every third diagonal gets -1, the others a day from 90 to 129.
    for (int j = 0; j < kCols; ++j) starts[i * kCols + j] = (i + j) % 3 == 0 ? -1 : 90 + (i + j) % 40;
  }
  double** layers[2] = {nullptr, rows.data()};
  phenology.attach_pheno_start(layers);

  std::printf("%-26s %8s %16s %16s %12s\n", "class", "threads", "queries/s", "per thread",
              "allocations");
  for (const auto& [label, record] :
       {std::pair<const char*, const LanduseRecord*>{"12 fix points", &twelve},
        std::pair<const char*, const LanduseRecord*>{"dynamic phenology", &phenology}}) {
    for (int threads = 1; threads <= max_threads; threads *= 2) {
      double seconds = 0;
      const long before = g_allocations.load();
      const double checksum = run(*record, log, threads, per_thread, seconds);
      const long allocations = g_allocations.load() - before;
      const double rate = static_cast<double>(per_thread) * threads / seconds;
      std::printf("%-26s %8d %16.3e %16.3e %12ld   (checksum %.6g)\n", label, threads, rate,
                  rate / threads, allocations, checksum);
      if (threads < max_threads && threads * 2 > max_threads) threads = max_threads / 2;
    }
  }
  return 0;
}
