// Speed of the split of a snow layer's water by its enthalpy on one core
// (split_by_enthalpy after water moved into a layer, settle_by_enthalpy after
// heat steps), over a table of typical layers on the steep freezing curve of
// the valley's snow and on a gentle one, cycled. Prints the time per split
// and the evaluations of the freezing curve per split, next to those of a
// plain bisection to the same tolerance (the search's former form, kept here
// as the baseline), and the largest difference of the two temperatures. An
// optional first argument scales the number of splits (default 1).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "parameters/soil_record.h"
#include "soil/snow_layers.h"

namespace {

constexpr double kCi = 2090, kCw = 4187, kLf = 334000;
constexpr double kMatrix = 250 * 1.0;  // DryDensity x DryHeatCapacity [J/(m3 K)]

struct split_case {
  const SoilRecord* record;
  bool settle;
  double theta, dz, water, enthalpy, kept;
};

// The baseline: the bisection between lo and hi to 1e-10 K, widening lo
// downwards where asked, with its count of curve evaluations.
snow_layers::enthalpy_split bisection_baseline(const split_case& c, double lo, double hi,
                                               bool widen) {
  const double all_ice = kMatrix * c.dz + kCi * c.water;
  int evaluations = 0;
  auto energy_liquid = [&](double x) {
    return (c.enthalpy - all_ice * x) / (kLf + (kCw - kCi) * x);
  };
  auto curve_over_energy = [&](double x) {
    ++evaluations;
    return c.record->liquid_saturation(1, x, c.theta) * c.water - energy_liquid(x);
  };
  if (widen) {
    while (!(curve_over_energy(lo) < 0) && lo > -1000) lo *= 2;
  } else if (!(curve_over_energy(lo) < 0)) {
    return {-1, 0, evaluations};
  }
  for (int n = 0; n < 200 && hi - lo > 1e-10; ++n) {
    const double mid = 0.5 * (lo + hi);
    if (curve_over_energy(mid) < 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const double x = 0.5 * (lo + hi);
  return {std::clamp(energy_liquid(x), 0.0, c.water), x, evaluations};
}

// The baseline's split and settle around the bisection.
snow_layers::enthalpy_split baseline_split(const split_case& c) {
  const double matrix = kMatrix * c.dz;
  if (c.settle) {
    if (c.enthalpy >= kLf * c.water) {
      return {c.water, (c.enthalpy - kLf * c.water) / (matrix + kCw * c.water)};
    }
    return bisection_baseline(c, -1, 0, true);
  }
  const double mixed =
      (c.enthalpy - kLf * c.kept) / (matrix + kCi * (c.water - c.kept) + kCw * c.kept);
  const snow_layers::enthalpy_split as_they_came{c.kept, mixed};
  if (!(mixed < 0)) return as_they_came;
  const snow_layers::enthalpy_split met = bisection_baseline(c, mixed, 0, false);
  return met.liquid < 0 ? snow_layers::enthalpy_split{c.kept, mixed, met.evaluations} : met;
}

snow_layers::enthalpy_split production_split(const split_case& c,
                                             const snow_layers::snow_parameters& p) {
  return c.settle ? snow_layers::settle_by_enthalpy(*c.record, 1, p, c.theta, c.dz, c.water,
                                                    c.enthalpy)
                  : snow_layers::split_by_enthalpy(*c.record, 1, p, c.theta, c.dz, c.water,
                                                   c.enthalpy, c.kept);
}

double enthalpy_of(double w, double dz, double liquid, double t) {
  return (kMatrix * dz + kCi * (w - liquid) + kCw * liquid) * t + kLf * liquid;
}

// Layers of 0.02, 0.1 and 0.4 m holding 2 to 200 mm at -8 to -0.01 C, with
// rain arriving (0.1 to 20 mm at 0 C) or heat booked (-1e5 to 3e5 J/m2).
std::vector<split_case> split_cases(const SoilRecord& steep, const SoilRecord& gentle) {
  std::vector<split_case> cases;
  for (const SoilRecord* record : {&steep, &gentle}) {
    for (const double dz : {0.02, 0.1, 0.4}) {
      for (const double density : {0.1, 0.3, 0.5}) {
        const double w0 = density * 1000 * dz;
        for (const double t : {-8.0, -2.0, -0.5, -0.05, -0.01}) {
          const double liquid = w0 * record->liquid_saturation(1, t, density);
          const double stored = enthalpy_of(w0, dz, liquid, t);
          for (const double rain : {0.1, 2.0, 20.0}) {
            const double w = w0 + rain;
            cases.push_back({record, false, w / (1000 * dz), dz, w, stored + kLf * rain,
                             liquid + rain});
          }
          for (const double heat : {-1e5, -1e4, 3e4, 3e5}) {
            const double h = stored + heat;
            if (h >= kLf * w0) continue;  // melts all of it: no search
            cases.push_back({record, true, density, dz, w0, h, 0});
          }
        }
      }
    }
  }
  return cases;
}

SoilRecord snow_record(DiagStream& diag, double alpha, double n) {
  SoilRecord record;
  record.init(1);
  std::ostringstream text;
  text << "1 snow { method = MultipleHorizons; layers = 1; thickness = 0.1; theta_sat = 0.9; "
          "theta_res = 0.01; alpha = "
       << alpha << "; Par_n = " << n << "; ksat = 1e-4; DryDensity = 250; DryHeatCapacity = 1 }";
  record.parse_multiple_horizons(diag, text.str(), "MultipleHorizons");
  record.build_freezing_tables(1, 1.22);
  return record;
}

int run(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  bench::scratch_run scratch("enthalpy-split");
  const SoilRecord steep = snow_record(scratch.diag, 30, 7);
  const SoilRecord gentle = snow_record(scratch.diag, 5, 2);
  snow_layers::snow_parameters p;
  p.c_ice0 = kCi;
  p.c_water = kCw;
  p.latent_heat = kLf;
  const std::vector<split_case> cases = split_cases(steep, gentle);

  // Evaluations per split and the largest difference of the temperatures.
  long evaluations = 0, baseline_evaluations = 0;
  double largest_difference = 0;
  for (const split_case& c : cases) {
    p.record = c.record;
    const auto a = production_split(c, p);
    const auto b = baseline_split(c);
    evaluations += a.evaluations;
    baseline_evaluations += b.evaluations;
    largest_difference = std::max(largest_difference, std::fabs(a.temperature - b.temperature));
  }

  const long splits = static_cast<long>(2e6 * scale);
  double sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < splits; ++i) {
    const split_case& c = cases[static_cast<std::size_t>(i) % cases.size()];
    p.record = c.record;
    const auto s = production_split(c, p);
    sink += s.temperature + s.liquid;
  }
  const double seconds = bench::seconds_since(start);
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < splits; ++i) {
    const auto s = baseline_split(cases[static_cast<std::size_t>(i) % cases.size()]);
    sink += s.temperature + s.liquid;
  }
  const double baseline_seconds = bench::seconds_since(start);

  const double n = static_cast<double>(cases.size());
  std::printf("load average %s; %zu layers cycled, %ld splits each\n",
              bench::load_average().c_str(), cases.size(), splits);
  std::printf("  Newton within the bracket: %.1f ns per split, %.2f curve evaluations per split\n",
              1e9 * seconds / splits, evaluations / n);
  std::printf("  bisection (baseline):      %.1f ns per split, %.2f curve evaluations per split\n",
              1e9 * baseline_seconds / splits, baseline_evaluations / n);
  std::printf("  largest difference of the temperatures: %.2g K\n", largest_difference);
  std::printf("(checksum %.6g)\n", sink);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::guarded_main(argc, argv, run); }
