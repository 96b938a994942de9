// The Richards iteration of the column solver on 20-layer loam columns with
// a wetting front: hourly water steps (one per substep, no heat transfer),
// an input of 2 mm/h for the first half of the run, the groundwater table
// drained by baseflow after every step. Each column owns its arrays; the
// columns run on the OpenMP threads as the solver's rows do.
//
// Prints column-substeps per second per core, iterations per water step,
// ns per layer-iteration, and the parallel efficiency against one thread.
//
// Usage: column_solver_bench [columns, default 256] [steps, default 48]
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/diag_stream.h"
#include "unsatzone/groundwater_table.h"
#include "unsatzone/richards_iteration.h"

namespace {

constexpr int kLayers = 20;

struct column_work {
  std::vector<double> data;
  std::vector<double> gw_layer_value{kLayers};
  std::vector<double> gw_distance_value{-1.9};
  double* gw_layer_row = nullptr;
  double* gw_distance_row = nullptr;
  soil_column col;
  groundwater::table_arrays table;
  hydraulic_context ctx;
};

void set_up(column_work& w, const std::vector<SoilRecord>& soil, int seed) {
  const std::size_t size = kLayers + 2;
  w.data.assign(20 * size, 0.0);
  auto view = [&](int k) { return column_view(w.data.data() + k * size, 0); };
  soil_column& c = w.col;
  c.thickness = view(0);
  c.theta_sat = view(1);
  c.theta_res = view(2);
  c.theta = view(3);
  c.theta_old = view(4);
  c.theta_iter = view(5);
  c.theta_new = view(6);
  c.theta_relaxed = view(7);
  c.suction_old = view(8);
  c.hydraulic_head = view(9);
  c.geodetic_head = view(10);
  c.q_down = view(11);
  c.interflow = view(12);
  c.gw_rise_flux = view(13);
  w.table.theta_fc = view(14);
  w.table.gw_drain_flux = view(15);
  for (int l = 1; l <= kLayers; ++l) {
    c.thickness[l] = soil[1].thickness[l];
    c.theta_sat[l] = soil[1].theta_sat[l];
    c.theta_res[l] = soil[1].theta_res[l];
    c.geodetic_head[l] = c.geodetic_head[l - 1] - c.thickness[l];
    c.theta[l] = l < kLayers ? 0.18 + 0.001 * (seed % 17) : c.theta_sat[l];
  }
  w.gw_layer_row = w.gw_layer_value.data();
  w.gw_distance_row = w.gw_distance_value.data();
  w.ctx.soil_layers = kLayers;
  w.ctx.soil_table = soil.data();
  w.ctx.gw_layer = &w.gw_layer_row;
  w.ctx.gw_distance = &w.gw_distance_row;
}

struct totals {
  long iterations = 0;
  long layer_iterations = 0;
};

// One hourly water step of one column; returns the iterations it took.
int water_step(column_work& w, int step, int steps) {
  const double dt = 3600;
  column_cell cell;
  cell.soil_type = 1;
  cell.subbasin = 1;
  column_step cs;
  cs.dt = dt;
  hydraulics::layer_flux_inputs in;
  in.top_flux = step < steps / 2 ? 0.002 / dt : 0.0;
  richards_settings settings;
  river_totals river;
  const richards_result r = run_richards_iteration(w.ctx, cell, cs, in, settings, w.col, river);
  // Baseflow drains the saturated zone again.
  const int g = groundwater::find_groundwater_layer(kLayers, w.col);
  groundwater::lower_table(w.ctx.soil_table[1], g, 0.001 / dt, dt, kLayers, w.col, w.table);
  w.gw_layer_value[0] = g;
  return r.iterations;
}

double run(std::vector<column_work>& columns, int steps, int threads, totals& t) {
  long iterations = 0;
  const auto start = std::chrono::steady_clock::now();
#pragma omp parallel for schedule(static) num_threads(threads) reduction(+ : iterations)
  for (std::size_t i = 0; i < columns.size(); ++i) {
    for (int s = 0; s < steps; ++s) iterations += water_step(columns[i], s, steps);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.iterations = iterations;
  t.layer_iterations = iterations * kLayers;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int ncols = argc > 1 ? std::atoi(argv[1]) : 256;
  const int steps = argc > 2 ? std::atoi(argv[2]) : 48;
  DiagStream log("/dev/null", 0);
  std::vector<SoilRecord> soil(2);
  soil[1].init(1);
  soil[1].parse_multiple_horizons(
      log,
      "1 loam { method = MultipleHorizons; layers = " + std::to_string(kLayers) +
          "; thickness = 0.1; ksat = 2.89e-6; theta_sat = 0.43; theta_res = 0.078; alpha = 3.6; "
          "Par_n = 1.56; }",
      "MultipleHorizons");
  soil[0].layer_count = kLayers;

  const int max_threads = omp_get_max_threads();
  double single = 0;
  for (int threads : {1, max_threads}) {
    std::vector<column_work> columns(static_cast<std::size_t>(ncols));
    for (int i = 0; i < ncols; ++i) set_up(columns[static_cast<std::size_t>(i)], soil, i);
    totals t;
    const double seconds = run(columns, steps, threads, t);
    const double substeps = static_cast<double>(ncols) * steps;
    if (threads == 1) single = seconds;
    std::printf("threads %d: %.0f column-substeps/s per core, %.1f iterations per water step, "
                "%.1f ns per layer-iteration",
                threads, substeps / seconds / threads, t.iterations / substeps,
                seconds * threads * 1e9 / t.layer_iterations);
    if (threads > 1) std::printf(", parallel efficiency %.0f %%", 100 * single / seconds / threads);
    std::printf("\n");
    if (max_threads == 1) break;
  }
  return 0;
}
