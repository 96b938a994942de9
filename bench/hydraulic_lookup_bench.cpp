// Soil hydraulic lookups (suction_from_theta, conductivity_from_theta,
// theta_from_suction) and unfrozen_fraction over random water contents,
// suctions and temperatures on a soil type of 10 layers, from 1 to N threads
// (N = first argument, default: all OpenMP threads). Prints lookups per
// second in total and per thread, and the number of heap allocations made
// while looking up (expected: 0). unfrozen_fraction counts one lookup per
// layer.
//
// Usage: hydraulic_lookup_bench [threads] [lookups per thread and kind, default 2e7]
#include <omp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "framework/diag_stream.h"
#include "parameters/soil_record.h"

namespace {
// Measures how fast threads can query one shared SoilRecord and counts heap allocations on the
// side. The replaced global operator new raises this counter for the whole program, so main reads
// it before and after each call of run and prints the difference. main first fills the soil record
// and one set of random inputs per thread; run then works on them in a parallel region, returns a
// checksum and hands back the elapsed time by reference.
std::atomic<long> g_allocations{0};
}

// malloc(0) may return null without a shortage of memory, so a request for zero bytes asks for
// one. Relaxed order is enough because the counter guards no other data.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both forms of delete must use free, since the operator new above takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Must stay a power of two: run wraps its index with & (kSamples - 1), so 16385 becomes 1.
constexpr int kSamples = 1 << 14;  // random inputs per thread (fits the cache)
constexpr int kLayers = 10;

struct Inputs {
  std::vector<double> theta;
  std::vector<double> psi;
  std::vector<double> temperature;
};

Inputs make_inputs(int seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> theta(0.05, 0.45);
  // Drawn as a logarithm to spread suctions evenly over the orders of magnitude, from exp(-8) =
  // 0.0003 to exp(6) = 403.
  std::uniform_real_distribution<double> log_psi(-8, 6);
  std::uniform_real_distribution<double> t(-12, 2);
  Inputs in;
  for (int i = 0; i < kSamples; ++i) {
    in.theta.push_back(theta(rng));
    in.psi.push_back(std::exp(log_psi(rng)));
    in.temperature.push_back(t(rng));
  }
  return in;
}

enum class Kind { suction, conductivity, theta, unfrozen };

double run(const SoilRecord& soil, const std::vector<Inputs>& inputs, Kind kind, int threads,
           long per_thread, double& seconds) {
  double checksum = 0;
  const auto start = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(threads) reduction(+ : checksum)
  {
    // Indexed by thread number, so inputs needs at least as many entries as there are threads.
    const Inputs& in = inputs[static_cast<std::size_t>(omp_get_thread_num())];
    const double* theta = in.theta.data();
    const double* psi = in.psi.data();
    const double* temp = in.temperature.data();
    double sum = 0;
    switch (kind) {
      case Kind::suction:
        for (long q = 0; q < per_thread; ++q) {
          // Layers count from 1. When the samples repeat at q = 16384, sample 0 meets layer 5
          // instead of layer 1.
          sum += soil.suction_from_theta(1 + q % kLayers, theta[q & (kSamples - 1)]);
        }
        break;
      case Kind::conductivity:
        for (long q = 0; q < per_thread; ++q) {
          sum += soil.conductivity_from_theta(1 + q % kLayers, 0.43, theta[q & (kSamples - 1)]);
        }
        break;
      case Kind::theta:
        for (long q = 0; q < per_thread; ++q) {
          sum += soil.theta_from_suction(1 + q % kLayers, psi[q & (kSamples - 1)]);
        }
        break;
      case Kind::unfrozen: {
        double liquid[kLayers + 1];
        double slope[kLayers + 1];
        // One call handles a column of 10 layers; the window slides over
        // the random samples.
        for (long q = 0; q < per_thread; q += kLayers) {
          // The window moves 7 samples per call, so q = 20 starts at 14. The modulus keeps all 10
          // values inside the sample arrays.
          const long base = (q / kLayers * 7) % (kSamples - 16);
          soil.unfrozen_fraction(-1, liquid + 1, slope + 1, temp + base, theta + base);
          sum += liquid[1] + slope[kLayers];
        }
        break;
      }
    }
    // The sum feeds the printed checksum, which keeps the compiler from dropping the lookups as
    // unused.
    checksum += sum;
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return checksum;
}

}  // namespace

int main(int argc, char** argv) {
  const int max_threads = argc > 1 ? std::atoi(argv[1]) : omp_get_max_threads();
  const long per_thread = argc > 2 ? std::atol(argv[2]) : 20000000L;
  DiagStream log("/dev/null", 0);

  SoilRecord soil;
  soil.init(1);
  soil.parse_multiple_horizons(log,
                               "1 loam { method = MultipleHorizons; layers = 2 8; "
                               "ksat = 2e-5 8e-6; theta_sat = 0.43 0.41; theta_res = 0.078 0.07; "
                               "alpha = 3.6 3.0; Par_n = 1.56 1.5; thickness = 0.05 0.2; }",
                               "MultipleHorizons");
  // Built before any timing starts, so their cost and allocations stay out of the figures.
  for (int i = 1; i <= soil.layer_count; ++i) soil.build_freezing_tables(i, 12.0);

  std::vector<Inputs> inputs;
  for (int t = 0; t < max_threads; ++t) inputs.push_back(make_inputs(17 + t));

  std::printf("%-22s %8s %16s %16s %12s\n", "lookup", "threads", "lookups/s", "per thread",
              "allocations");
  const std::pair<const char*, Kind> kinds[] = {{"suction_from_theta", Kind::suction},
                                                {"conductivity_from_theta", Kind::conductivity},
                                                {"theta_from_suction", Kind::theta},
                                                {"unfrozen_fraction", Kind::unfrozen}};
  for (const auto& [label, kind] : kinds) {
    for (int threads = 1; threads <= max_threads; threads *= 2) {
      double seconds = 0;
      const long before = g_allocations.load();
      const double checksum = run(soil, inputs, kind, threads, per_thread, seconds);
      const long allocations = g_allocations.load() - before;
      // Each thread does the full per_thread lookups, so the work grows with the threads: 4
      // threads doing 2e7 each in 1 s give 8e7 in total and 2e7 per thread.
      const double rate = static_cast<double>(per_thread) * threads / seconds;
      std::printf("%-22s %8d %16.3e %16.3e %12ld   (checksum %.6g)\n", label, threads, rate,
                  rate / threads, allocations, checksum);
      if (threads < max_threads && threads * 2 > max_threads) threads = max_threads / 2;
    }
  }
  return 0;
}
