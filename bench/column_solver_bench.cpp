// The soil column solver over a square basin of 20-layer loam columns
// (10 cm layers, the table near the bottom, one land-use class with 50 cm
// roots): hourly model steps of one sub-step each, without heat transfer,
// an input of 2 mm/h for the first half of the run (a wetting front), the
// baseflow law draining the table. Every water step runs whole: input,
// uptake and soil evaporation, table, Richards iteration, lower boundary,
// surface runoff and accumulation.
//
// Prints, for 1, 2, 4 and 8 threads (up to the OpenMP maximum):
// column-sub-steps per second per core, iterations per water step, ns per
// layer-iteration (wall time x threads / (iterations x layers)) and the
// parallel efficiency against one thread, with the machine's load average
// beside it (the machine may be shared), and a checksum of the bits of the
// final contents, heads, fluxes and output grids: a change to the numeric
// kernels that must not alter results shows the same checksum.
//
// Then the same basin with heat transfer (implicit scheme, method 11;
// freezing ground under an air temperature swinging around 0 C, heat steps
// of at least 300 s as in the example's cold variant) and a pack
// of three snow layers on every column (90 mm of snow, the rain falling on
// it) on one thread, with the ratio of its column-sub-steps per second to
// the run without heat transfer, and a checksum that adds the temperature,
// liquid-fraction, thaw-depth and snow stacks.
//
// Usage: column_solver_bench [rows, default 32] [columns, default 32]
//                            [steps, default 48] [repeats, default 1]
// With repeats > 1 every thread count runs that often and the fastest run
// counts (the machine may be shared); each heated run is preceded by a
// one-thread run without heat transfer, whose fastest run of all gives the
// ratio. The ratio is printed from the wall time and from the CPU time of
// the fastest runs; on a loaded machine the CPU-time figure is the steadier.
#include <omp.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/diag_stream.h"
#include "parameters/landuse_record.h"
#include "soil/column_solver.h"
#include "support/solver_grids.h"

namespace {

constexpr int kLayers = 20;

// CPU time of the whole process [s].
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}
constexpr double kDz = 0.1;

using solver_grids::grid2d;
using solver_grids::stack3d;

struct basin {
  int nrows, ncols;
  grid2d zone, regions, soil_types, input, landuse, root, cover, pot0, pot1, real0, real1, pot_evap,
      real_evap, gw_level, theta_gw, gw_distance, baseflow, directflow, interflow, recharge,
      percolation, uprise, excess, infiltration, sb1, sb2, suction, root_grid;
  stack3d theta, heads, z, q;
  // Heat transfer (bound by with_heat).
  grid2d air{1, 1, 0}, lower{1, 1, 0}, thaw{1, 1, 0};
  stack3d temperature{1, 1, 1}, liquid{1, 1, 1};
  column_solver::column_heat heat;
  // Snow layers (bound by with_snow).
  static constexpr int kSnow = 3;
  stack3d s_theta{1, 1, 1}, s_heads{1, 1, 1}, s_heights{1, 1, 1}, s_q{1, 1, 1}, s_temp{1, 1, 1},
      s_solid{1, 1, 1}, s_liquid{1, 1, 1}, s_thick{1, 1, 1}, s_dens{1, 1, 1};
  grid2d upper{1, 1, 0}, rain_grid{1, 1, 0}, step_input{1, 1, 0};
  column_solver::column_snow snow_pack;
  std::vector<std::vector<double>> thresholds;
  std::vector<double> nf_of_day{-10000, -10000};
  std::vector<double> kelsqlat{0, 1 / 2.0}, factor{0, 0.05}, snow{0, 0.3};
  std::vector<int> ranks{0, 1};
  column_solver::column_inputs in;

  basin(int rows, int cols, const std::vector<SoilRecord>& soil, const LanduseRecord* table)
      : nrows(rows), ncols(cols), zone(rows, cols, 1), regions(rows, cols, 0),
        soil_types(rows, cols, 1), input(rows, cols, 0), landuse(rows, cols, 1),
        root(rows, cols, 0.5), cover(rows, cols, 0.8), pot0(rows, cols, 0), pot1(rows, cols, 0.1),
        real0(rows, cols, 0), real1(rows, cols, 0), pot_evap(rows, cols, 0.03),
        real_evap(rows, cols, 0), gw_level(rows, cols, kLayers - 1), theta_gw(rows, cols, 0),
        gw_distance(rows, cols, -1.85), baseflow(rows, cols, 0), directflow(rows, cols, 0),
        interflow(rows, cols, 0), recharge(rows, cols, 0), percolation(rows, cols, 0),
        uprise(rows, cols, 0), excess(rows, cols, 0), infiltration(rows, cols, 0),
        sb1(rows, cols, 0), sb2(rows, cols, 0), suction(rows, cols, 0), root_grid(rows, cols, 0),
        theta(rows, cols, kLayers), heads(rows, cols, kLayers), z(rows, cols, kLayers),
        q(rows, cols, kLayers) {
    const SoilRecord& s = soil[1];
    for (int r = 1; r <= rows; ++r) {
      for (int c = 1; c <= cols; ++c) {
        double* zc = z.stack()[r][c];
        double* t = theta.stack()[r][c];
        zc[0] = 100;
        for (int l = 1; l <= kLayers; ++l) {
          zc[l] = zc[l - 1] - kDz;
          t[l] = l >= kLayers ? s.theta_sat[l] : 0.18 + 0.001 * ((r * cols + c) % 17);
          heads.stack()[r][c][l] = (zc[l - 1] + zc[l]) / 2 - s.suction_from_theta(l, t[l]);
        }
      }
    }
    in.ctx.soil_layers = kLayers;
    in.ctx.soil_table = soil.data();
    solver_grids::wire(in, *this);
    column_solver::column_settings& st = in.settings;
    st.method = 2;
    st.step_seconds = 3600;
    st.substeps = 1;
    st.landuse_layers = 1;
    st.landuse_table = table;
    st.landuse_count = 1;
    st.kelsqlat_reciprocal = kelsqlat.data();
    st.baseflow_factor = factor.data();
    st.snow_runoff_fraction = snow.data();
    st.subbasin_of_code = ranks.data();
    st.highest_code = 1;
    st.first_row = 1;
    st.last_row = rows;
    st.ncols = cols;
  }

  void with_heat(const std::vector<SoilRecord>& soil, const heat::heat_factors& factors) {
    air = grid2d(nrows, ncols, 0);
    lower = grid2d(nrows, ncols, 2);
    thaw = grid2d(nrows, ncols, 0);
    temperature = stack3d(nrows, ncols, kLayers);
    liquid = stack3d(nrows, ncols, kLayers);
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        for (int l = 1; l <= kLayers; ++l) {
          temperature.stack()[r][c][l] = 0.5 + 0.075 * l;
          liquid.stack()[r][c][l] = 1;
        }
      }
    }
    thresholds = column_solver::freezing_thresholds(soil.data(), 1, kLayers, 0.5);
    heat.params.method = 11;
    // Heat steps of at least five minutes, as in the example's cold variant.
    heat.params.shortest_step = 300;
    heat.factors = &factors;
    heat.thresholds = &thresholds;
    heat.nf_of_day = nf_of_day.data();
    heat.air = air.grid();
    heat.lower = lower.grid();
    heat.temperature = temperature.stack();
    heat.liquid = liquid.stack();
    heat.thaw_depth = thaw.grid();
    in.heat = &heat;
  }

  void with_snow(const SoilRecord& record) {
    for (stack3d* st : {&s_theta, &s_heads, &s_heights, &s_q, &s_temp, &s_solid, &s_liquid,
                        &s_thick, &s_dens}) {
      *st = stack3d(nrows, ncols, kSnow);
    }
    upper = grid2d(nrows, ncols, 1);
    rain_grid = grid2d(nrows, ncols, 0);
    step_input = grid2d(nrows, ncols, 0);
    const double solid[] = {90, 20, 30, 40};
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        for (int k = 0; k <= kSnow; ++k) {
          s_solid.stack()[r][c][k] = solid[k];
          s_thick.stack()[r][c][k] = s_dens.stack()[r][c][k] = -9999;
          s_temp.stack()[r][c][k] = -1;
          s_heights.stack()[r][c][k] = 100 + 0.1 * (kSnow - k);
        }
      }
    }
    in.ctx.snow_layers = kSnow;
    in.ctx.snow_record = &record;
    in.ctx.se_snow = 1;
    snow_pack.layers = kSnow;
    snow_pack.params.record = &record;
    snow_pack.theta = s_theta.stack();
    snow_pack.hydraulic_heads = s_heads.stack();
    snow_pack.geodetic_heights = s_heights.stack();
    snow_pack.q_down = s_q.stack();
    snow_pack.temperature = s_temp.stack();
    snow_pack.solid = s_solid.stack();
    snow_pack.liquid = s_liquid.stack();
    snow_pack.thickness = s_thick.stack();
    snow_pack.density = s_dens.stack();
    snow_pack.upper_index = upper.grid();
    snow_pack.rain = rain_grid.grid();
    snow_pack.step_input = step_input.grid();
    in.snow = &snow_pack;
  }

  void step(int i, int steps, DiagStream& log) {
    const double rain = i < steps / 2 ? 2.0 : 0.0;
    const double t_air = 4 * std::sin(2 * 3.141592653589793 * i / 24) - 1;
    if (in.heat != nullptr) {
      for (int r = 1; r <= nrows; ++r) {
        for (int c = 1; c <= ncols; ++c) air.at(r, c) = t_air;
      }
    }
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        input.rows[static_cast<std::size_t>(r)][c] = rain;
        if (in.snow != nullptr) {
          rain_grid.at(r, c) = rain;
          s_liquid.stack()[r][c][0] = 0;
        }
        real0.rows[static_cast<std::size_t>(r)][c] = real1.rows[static_cast<std::size_t>(r)][c] = 0;
        real_evap.rows[static_cast<std::size_t>(r)][c] = 0;
      }
    }
    column_solver::solve_columns(in, log);
  }
};

// FNV-1a over the bits of every value of the cells 1..rows x 1..cols.
struct checksum {
  std::uint64_t h = 14695981039346656037ull;
  void add(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int b = 0; b < 8; ++b) {
      h ^= (bits >> (8 * b)) & 0xff;
      h *= 1099511628211ull;
    }
  }
};

std::uint64_t basin_checksum(basin& b) {
  checksum sum;
  for (int r = 1; r <= b.nrows; ++r) {
    for (int c = 1; c <= b.ncols; ++c) {
      for (int l = 0; l <= kLayers; ++l) {
        sum.add(b.theta.stack()[r][c][l]);
        sum.add(b.heads.stack()[r][c][l]);
        sum.add(b.q.stack()[r][c][l]);
      }
      for (grid2d* g : {&b.directflow, &b.interflow, &b.recharge, &b.percolation, &b.uprise,
                        &b.excess, &b.real0, &b.real1, &b.real_evap, &b.gw_distance,
                        &b.baseflow, &b.suction}) {
        sum.add(g->rows[static_cast<std::size_t>(r)][c]);
      }
    }
  }
  // With heat transfer: the temperatures, liquid fractions and thaw depth;
  // with the snow pack: its stacks and the water input it handed on.
  if (b.in.heat != nullptr) {
    for (int r = 1; r <= b.nrows; ++r) {
      for (int c = 1; c <= b.ncols; ++c) {
        for (int l = 1; l <= kLayers; ++l) {
          sum.add(b.temperature.stack()[r][c][l]);
          sum.add(b.liquid.stack()[r][c][l]);
        }
        sum.add(b.thaw.at(r, c));
      }
    }
  }
  if (b.in.snow != nullptr) {
    for (int r = 1; r <= b.nrows; ++r) {
      for (int c = 1; c <= b.ncols; ++c) {
        for (stack3d* st : {&b.s_theta, &b.s_heads, &b.s_heights, &b.s_q, &b.s_temp, &b.s_solid,
                            &b.s_liquid, &b.s_thick, &b.s_dens}) {
          for (int k = 0; k <= basin::kSnow; ++k) sum.add(st->stack()[r][c][k]);
        }
        sum.add(b.upper.at(r, c));
        sum.add(b.input.rows[static_cast<std::size_t>(r)][c]);
      }
    }
  }
  return sum.h;
}

double load_average() {
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 32;
  const int cols = argc > 2 ? std::atoi(argv[2]) : 32;
  const int steps = argc > 3 ? std::atoi(argv[3]) : 48;
  const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  DiagStream log("/dev/null", 0);
  std::vector<SoilRecord> soil(2);
  soil[0].init(0);
  soil[1].init(1);
  soil[1].parse_multiple_horizons(
      log,
      "1 loam { method = MultipleHorizons; layers = " + std::to_string(kLayers) +
          "; thickness = 0.1; ksat = 2.89e-6; theta_sat = 0.43; theta_res = 0.078; alpha = 3.6; "
          "Par_n = 1.56; DryThermalConduct = 2; DryDensity = 1500; DryHeatCapacity = 800; }",
      "MultipleHorizons");
  soil[0].code = 1;
  soil[0].layer_count = kLayers;
  for (int l = 1; l <= kLayers; ++l) soil[1].build_freezing_tables(l, 1.22);
  std::vector<SoilRecord> snow(2);
  snow[0].init(1);
  snow[1].init(1);
  snow[1].parse_multiple_horizons(
      log,
      "1 snow { method = MultipleHorizons; layers = 3; thickness = 0.1; ksat = 1e-4; "
      "theta_sat = 0.9; theta_res = 0.01; alpha = 30; Par_n = 7; DryDensity = 250; "
      "DryHeatCapacity = 1; DryThermalConduct = 0.3; KMinFrozenSoil = 1e-10; }",
      "MultipleHorizons");
  for (int l = 1; l <= 3; ++l) snow[1].build_freezing_tables(l, 1.22);
  const heat::heat_factors factors(soil.data(), 1, nullptr, 0.5562);
  const heat::heat_factors snow_factors(soil.data(), 1, &snow[1], 0.5562);
  std::vector<LanduseRecord> landuse(2);
  landuse[0].code = 1;
  landuse[1].RootDist = 1;
  landuse[1].HReduDry = 3.45;
  landuse[1].TReduWet = 0.95;
  landuse[1].LimitReduWet = 0.5;

  // Best of `runs` runs of a fresh basin that `prepare` sets up: the
  // seconds, the load average before that run, and the basin's checksum.
  struct timing {
    double seconds = 0;
    double cpu = 0;  // CPU seconds of the process (one thread: the run's own work)
    double load = 0;
    std::uint64_t checksum = 0;
  };
  column_solver::loop_counters counters;
  auto best_run = [&](auto prepare, int runs) {
    timing best;
    for (int run = 0; run < runs; ++run) {
      basin b(rows, cols, soil, landuse.data());
      prepare(b);
      counters = {};
      b.in.counters = &counters;
      const double run_load = load_average();
      const double cpu_start = cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < steps; ++i) b.step(i, steps, log);
      const double run_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double run_cpu = cpu_seconds() - cpu_start;
      if (run == 0 || run_seconds < best.seconds) {
        best.seconds = run_seconds;
        best.load = run_load;
      }
      if (run == 0 || run_cpu < best.cpu) best.cpu = run_cpu;
      best.checksum = basin_checksum(b);
    }
    return best;
  };

  const int max_threads = omp_get_max_threads();
  double single = 0;
  double single_cpu = 0;
  std::printf("%d x %d columns of %d layers, %d hourly steps\n", rows, cols, kLayers, steps);
  for (int threads : {1, 2, 4, 8}) {
    if (threads > max_threads) break;
    omp_set_num_threads(threads);
    const timing t = best_run([](basin&) {}, repeats);
    const double seconds = t.seconds;
    const double substeps = static_cast<double>(rows) * cols * steps;
    if (threads == 1) {
      single = seconds;
      single_cpu = t.cpu;
    }
    std::printf("threads %d: %.0f column-sub-steps/s per core, %.2f iterations per water step, "
                "%.1f ns per layer-iteration",
                threads, substeps / seconds / threads,
                static_cast<double>(counters.iterations) / static_cast<double>(counters.water_steps),
                seconds * threads * 1e9 / (static_cast<double>(counters.iterations) * kLayers));
    if (threads == 1) std::printf(", %.0f per CPU second", substeps / t.cpu);
    if (threads > 1) std::printf(", parallel efficiency %.0f %%", 100 * single / seconds / threads);
    std::printf(" (load average %.1f on %d cores), checksum %016llx\n", t.load, omp_get_num_procs(),
                static_cast<unsigned long long>(t.checksum));
  }

  // The same basin with heat transfer, one thread: soil alone, then with
  // the snow pack on it. Each heated run follows a run without heat
  // transfer, and the ratio takes the fastest of all those: on a shared
  // machine both fastest runs then come from the same stretch of time.
  omp_set_num_threads(1);
  for (const bool with_snow : {false, true}) {
    timing t;
    for (int run = 0; run < repeats; ++run) {
      const timing plain = best_run([](basin&) {}, 1);
      single = std::min(single, plain.seconds);
      single_cpu = std::min(single_cpu, plain.cpu);
      const timing heated = best_run(
          [&](basin& b) {
            b.with_heat(soil, with_snow ? snow_factors : factors);
            if (with_snow) b.with_snow(snow[1]);
          },
          1);
      if (run == 0 || heated.seconds < t.seconds) {
        t.seconds = heated.seconds;
        t.load = heated.load;
      }
      if (run == 0 || heated.cpu < t.cpu) t.cpu = heated.cpu;
      t.checksum = heated.checksum;
    }
    const double heated = t.seconds;
    const double load = t.load;
    const double substeps = static_cast<double>(rows) * cols * steps;
    std::printf("with heat transfer (method 11)%s, threads 1: %.0f column-sub-steps/s (%.0f per "
                "CPU second), %.2f "
                "water steps per sub-step, %.2f iterations per water step, ratio to the run "
                "without heat transfer %.2f (CPU time %.2f; load average %.1f), checksum %016llx\n",
                with_snow ? " and 3 snow layers" : "", substeps / heated, substeps / t.cpu,
                static_cast<double>(counters.water_steps) / substeps,
                static_cast<double>(counters.iterations) / static_cast<double>(counters.water_steps),
                single / heated, single_cpu / t.cpu, load,
                static_cast<unsigned long long>(t.checksum));
  }
  return 0;
}
