// Gauge-loss correction arithmetic; see precipitation_correction.h.
#include "meteo/precipitation_correction.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace meteo {

namespace {

// Lines 2 and 3 count as parallel below this difference of their slopes;
// their meeting point is then left where it was.
constexpr double kParallelSlopes = 0.0001;
// Each line is sampled in ten steps over its elevation range.
constexpr double kSampleSteps = 10;
// The upper line is sampled up to twice its break even when the highest
// elevation lies just above the break; its step then widens so that no more
// than this many intervals are taken.
constexpr double kMaxUpperIntervals = 100;

}  // namespace

void correct_values(std::span<double> values, std::span<const double> temperatures,
                    std::span<const double> winds, double nodata_bound,
                    const correction_coefficients& k) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    double& p = values[i];
    if (!(p >= -nodata_bound)) continue;
    const double u = i < winds.size() ? winds[i] : 0.0;
    p *= i < temperatures.size() ? k.factor(temperatures[i], u) : k.rain_factor(u);
  }
}

bool refit_line(double& a, double& b, double start, double step, double end,
                const std::function<double(double)>& factor_at) {
  // A step of zero or less (or NaN) would never reach the end.
  if (!(step > 0)) return false;
  double n = 0, sz = 0, sp = 0, szp = 0, szz = 0;
  for (double z = start; z <= end; z += step) {
    const double p = factor_at(z) * (a + b * z);
    n += 1;
    sz += z;
    sp += p;
    szp += z * p;
    szz += z * z;
  }
  const double denominator = n * szz - sz * sz;
  // Fewer than two distinct elevations leave the slope undetermined.
  if (n < 2 || !(denominator > 0)) return false;
  const double slope = (n * szp - sz * sp) / denominator;
  if (!std::isfinite(slope)) return false;
  b = slope;
  a = (sp - slope * sz) / n;
  return true;
}

void correct_regression(regression_parameters& p, double max_elevation, double nodata_bound,
                        const std::function<double(double)>& factor_at) {
  if (!(p.a[1] >= -nodata_bound)) return;
  const double z_lo = p.z_lo;
  const double z_up = p.z_up;
  if (z_lo > 0 && p.b[1] != 0) refit_line(p.a[1], p.b[1], 0, z_lo / kSampleSteps, z_lo, factor_at);
  // An upper break at or below 0 leaves the middle line as it is: there is
  // no elevation range to sample it over.
  if (z_up > 0) refit_line(p.a[2], p.b[2], 0, z_up / kSampleSteps, z_up, factor_at);
  if (p.b[3] != 0 && max_elevation > z_up) {
    const double end = std::max(2 * z_up, max_elevation);
    double step = (max_elevation - z_up) / kSampleSteps;
    if ((end - z_up) / step > kMaxUpperIntervals) step = (end - z_up) / kMaxUpperIntervals;
    refit_line(p.a[3], p.b[3], z_up, step, end, factor_at);
  }
  if (z_lo > 0) {
    // The middle line joins line 1 at z_lo and line 3 at z_up; with the
    // breaks not in order there is nothing to join.
    if (z_up > z_lo) {
      p.b[2] = (p.a[3] + p.b[3] * z_up - (p.a[1] + p.b[1] * z_lo)) / (z_up - z_lo);
      p.a[2] = p.a[1] + (p.b[1] - p.b[2]) * z_lo;
    }
  } else if (std::abs(p.b[3] - p.b[2]) > kParallelSlopes) {
    p.z_up = (p.a[2] - p.a[3]) / (p.b[3] - p.b[2]);
  }
}

}  // namespace meteo
