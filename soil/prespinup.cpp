// Soil temperature pre-spin-up of one cell (see the header).
#include "soil/prespinup.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "soil/snow_layers.h"

namespace prespinup {

// Rounding to whole minutes absorbs the error of a step given as a fraction of an hour. 23:00 with
// a 1 h step gives 1380 + 60 = 1440 and closes the day.
bool closes_day(long long hour, long long minute, double step_hours) {
  return std::llround(static_cast<double>(hour * 60 + minute) + 60 * step_hours) == 1440;
}

void add_step(cell_sums& s, double air, bool closes, int steps_of_day) {
  s.daily += air;
  s.annual += air;
  if (!closes) return;
  // The caller counts steps_of_day since the last close, so a first day that starts late is
  // averaged over the steps it really had.
  const double mean = steps_of_day > 0 ? s.daily / steps_of_day : 0.0;
  if (mean >= 0) {
    s.thawing_degree_days += mean;
  } else {
    // The mean is negative here, so subtracting it keeps the sum positive: a day at -4 C adds 4.
    s.freezing_degree_days -= mean;
  }
  s.daily = 0;
}

double period_years(long long steps, double step_minutes) {
  return static_cast<double>(steps) * step_minutes / kMinutesPerYear;
}

bool period_usable(long long steps, double years) { return steps > 0 && years > 0; }

double layer_conductivity(const SoilRecord& soil, int l, double theta, double lam_pore) {
  const std::size_t i = static_cast<std::size_t>(l);
  const double phi = soil.theta_sat[i];
  const double lam_s = soil.DryThermalConduct[i];
  const double g = theta + (1 - phi);
  // Zero would divide in the exponents below; the negated test also catches NaN.
  if (!(g > 0)) return lam_s;
  // The exponents sum to 1, a geometric mean weighted by volume. With phi 0.4 and theta 0.2, g is
  // 0.8, the weights are 0.75 and 0.25, and air fills the remaining 0.2.
  return g * std::pow(lam_s, (1 - phi) / g) * std::pow(lam_pore, theta / g) +
         0.0262 * (phi - theta);
}

int representative_layer(const SoilRecord& soil, int n, int* k_out) {
  int k = n;
  double depth = 0;
  for (int l = 1; l <= n; ++l) {
    depth += soil.thickness[static_cast<std::size_t>(l)];
    // A millimetre's fraction below 1 m counts as reaching it, so that ten
    // 10 cm layers reach it despite rounding.
    if (depth >= 1.0 - 1e-9) {
      k = l;
      break;
    }
  }
  if (k_out != nullptr) *k_out = k;
  // Integer division: k = 10 gives layer 3, while k of 1 or 2 would give 0 and is raised to 1.
  return std::max(1, k / 3);
}

double profile(const profile_inputs& in, double* t) {
  const SoilRecord& soil = *in.soil;
  const int n = in.n;
  int k = n;
  const int r = representative_layer(soil, n, &k);
  const double lam_f = layer_conductivity(soil, r, in.theta[r], in.lam_ice);
  const double lam_u = layer_conductivity(soil, r, in.theta[r], in.lam_water);
  const double top = snow_layers::ttop(lam_u, lam_f, in.n_thawing, in.n_freezing,
                                       in.thawing_degree_days, in.freezing_degree_days, in.years);
  auto step = [&](int l) {
    // The level above decides between ice and water, so levels must be filled downwards, starting
    // from t[k].
    const double pore = t[l - 1] > 0 ? in.lam_water : in.lam_ice;
    const double dz = soil.thickness[static_cast<std::size_t>(l)];
    return dz * in.heat_flux / layer_conductivity(soil, l, in.theta[l], pore);
  };
  if (top < 0) {
    t[k] = top;
    for (int l = k + 1; l <= n; ++l) t[l] = t[l - 1] + step(l);
    // Between the mean air temperature at the surface and TTOP at the
    // bottom of layer k, linear in elevation.
    const double z0 = in.z[0], zk = in.z[k];
    for (int l = k - 1; l >= 0; --l) {
      // Runs from 0 at the surface to 1 at the bottom of layer k; equal elevations give 0 instead
      // of a division by zero.
      const double share = zk != z0 ? (in.z[l] - z0) / (zk - z0) : 0.0;
      t[l] = in.mean_air + share * (top - in.mean_air);
    }
  } else {
    t[0] = in.mean_air;
    t[1] = in.mean_air;
    // Without permafrost the gradient starts below level 1, with water in the pores throughout.
    for (int l = 2; l <= n; ++l) {
      const double dz = soil.thickness[static_cast<std::size_t>(l)];
      t[l] = t[l - 1] + dz * in.heat_flux / layer_conductivity(soil, l, in.theta[l], in.lam_water);
    }
  }
  return top;
}

}  // namespace prespinup
