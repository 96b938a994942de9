// One Richards iteration of the hydraulic primitives (heads, layer fluxes,
// the local layer balance, the saturation update) on a loam column of N
// layers, repeated over columns with varied water contents on one thread.
// Prints iterations per second and microseconds per column iteration, and the
// number of heap allocations made while iterating (expected: 0 up to 255
// layers; longer columns make one per balance).
//
// Usage: column_primitives_bench [layers, default 20] [iterations, default 2e6]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "framework/diag_stream.h"
#include "soil/hydraulic_primitives.h"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  const long iterations = argc > 2 ? std::atol(argv[2]) : 2000000L;
  DiagStream log("/dev/null", 0);

  std::vector<SoilRecord> soil(2);
  soil[1].init(1);
  soil[1].parse_multiple_horizons(
      log,
      "1 loam { method = MultipleHorizons; layers = " + std::to_string(n) +
          "; thickness = 0.1; ksat = 2.89e-6; theta_sat = 0.43; theta_res = 0.078; alpha = 3.6; "
          "Par_n = 1.56; }",
      "MultipleHorizons");

  const std::size_t size = static_cast<std::size_t>(n) + 2;
  std::vector<double> arrays(12 * size, 0.0);  // twelve column arrays, one after another
  auto view = [&](int k) { return column_view(arrays.data() + k * size, 0); };
  soil_column col;
  col.thickness = view(0);
  col.theta_sat = view(1);
  col.theta_res = view(2);
  col.theta_old = view(3);
  col.theta_iter = view(4);
  col.theta_new = view(5);
  col.theta_relaxed = view(6);
  col.suction_old = view(7);
  col.hydraulic_head = view(8);
  col.geodetic_head = view(9);
  col.q_down = view(10);
  col.interflow = view(11);
  for (int i = 1; i <= n; ++i) {
    col.thickness[i] = 0.1;
    col.theta_sat[i] = 0.43;
    col.theta_res[i] = 0.078;
    col.geodetic_head[i] = -0.1 * i;
  }
  double gw = n - 2, distance = -0.1 * (n - 3);
  double* gw_row = &gw;
  double* distance_row = &distance;
  hydraulic_context ctx;
  ctx.soil_layers = n;
  ctx.soil_table = soil.data();
  ctx.gw_layer = &gw_row;
  ctx.gw_distance = &distance_row;
  column_cell cell;
  cell.soil_type = 1;
  column_step step;
  step.dt = 600;

  double checksum = 0;
  const long before = g_allocations.load();
  const auto start = std::chrono::steady_clock::now();
  for (long it = 0; it < iterations; ++it) {
    if (it % 20 == 0) {  // a new column every 20 iterations
      for (int i = 1; i <= n; ++i) {
        col.theta_old[i] = col.theta_iter[i] = 0.15 + 0.25 * std::fabs(std::sin(0.37 * i + it));
      }
    }
    hydraulics::update_heads(ctx, cell, step, it % 20 == 0, col);
    river_totals river;
    hydraulics::layer_flux_inputs in;
    in.top_flux = 1e-6;
    hydraulics::compute_layer_fluxes(ctx, cell, step, in, col, river);
    hydraulics::redistribute_excess_local(ctx, cell, step, 10, col, river);
    checksum += hydraulics::update_saturation(ctx, cell, step, static_cast<int>(it % 20) + 1, col)
                    .max_change;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long allocations = g_allocations.load() - before;
  std::printf("layers %d: %.3g column iterations/s, %.3f us each, %ld allocations (checksum %g)\n",
              n, iterations / seconds, 1e6 * seconds / iterations, allocations, checksum);
  return 0;
}
