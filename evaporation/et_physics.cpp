// Cell physics of the potential evapotranspiration (see et_physics.h).
#include "evaporation/et_physics.h"

#include <algorithm>
#include <cmath>

namespace evaporation {

namespace {
constexpr double kSolarConstant = 1367.0;  // W/m²
constexpr double kTwoPi = 2.0 * 3.141592653;
constexpr double kStefanBoltzmann = 5.67e-8;

bool in_unit_range(double r) { return r >= 0.0 && r <= 1.0; }

// Picks the larger root when it lies in [0, 1], else the smaller.
sunshine_threshold_result pick_root(double a, double b) {
  double low = 0.0, high = 0.0;
  const int n = quadratic_roots(a, b, low, high);
  if (n == 2 && in_unit_range(high)) return {threshold_status::found, high};
  // The count test matters: without real roots both outputs are 0, which lies in [0, 1] and would
  // pass as a found threshold.
  if (n >= 1 && in_unit_range(low)) return {threshold_status::found, low};
  return {threshold_status::no_root_in_range, 0.0};
}
}  // namespace

double saturation_vapour_pressure(double t) { return 6.1078 * std::exp(17.269 * t / (t + 237.3)); }

double vapour_pressure_slope(double t) {
  const double d = t + 237.3;
  // 25029 is about 6.1078 · 17.269 · 237.3, the constant left over d² when
  // saturation_vapour_pressure is differentiated, so a change to that curve has to be carried over
  // here.
  return 25029.0 * std::exp(17.26 * t / d) / (d * d);
}

double psychrometric_constant(double p, double t) { return 1.6158 * p / (2500.8 - 2.372 * t); }

// The denominator of psychrometric_constant divided by 3.6, from kJ/kg to Wh/kg (2500.8 / 3.6 =
// 694.67); 1 mm on 1 m² is 1 kg of water.
double latent_heat_wh_per_mm(double t) { return 694.67 - 0.6589 * t; }

double air_pressure_at(double elevation, double t) {
  return 1013.0 * std::exp(-elevation / (7991.0 + 29.33 * t));
}

int quadratic_roots(double a, double b, double& low, double& high) {
  // Example: a = -3, b = 2 gives d = 0.25 and w = 0.5, so the roots are 1 and 2.
  const double d = a * a / 4.0 - b;
  if (d > 0.0) {
    const double w = std::sqrt(d);
    low = -a / 2.0 - w;
    high = -a / 2.0 + w;
    return 2;
  }
  if (d == 0.0) {
    low = high = -a / 2.0;
    return 1;
  }
  low = high = 0.0;
  return 0;
}

sunshine_threshold_result sunshine_threshold(const double (&cs)[4]) {
  // The highest non-zero coefficient selects the case, which also keeps each divisor non-zero. For
  // the cubic, the derivative 3·CS3·x² + 2·CS2·x + CS1 = 0 is divided by 3·CS3 to get the form
  // quadratic_roots expects.
  if (cs[3] != 0.0) return pick_root(2.0 * cs[2] / (3.0 * cs[3]), cs[1] / (3.0 * cs[3]));
  if (cs[2] != 0.0) return pick_root(cs[1] / cs[2], cs[0] / cs[2]);
  if (cs[1] != 0.0) {
    const double r = -cs[0] / cs[1];
    if (in_unit_range(r)) return {threshold_status::found, r};
    return {threshold_status::no_root_in_range, 0.0};
  }
  return {threshold_status::not_related, 0.0};
}

double sunshine_from_ratio(const double (&cs)[4], double threshold, double x) {
  if (x <= threshold) return 0.0;
  const double s = cs[0] + x * (cs[1] + x * (cs[2] + x * cs[3]));
  return std::clamp(s, 0.0, 1.0);
}

double cloudiness_from_ratio(double x) {
  // The fit would turn negative from about x = 1.016. At the other end it exceeds 1 for small
  // ratios (1.028 at x = 0.1), hence the cap.
  if (x > 1.0) return 0.0;
  return std::min(1.0, 0.997 + 0.4473 * x - 1.4059 * x * x);
}

radiation_substeps plan_radiation_substeps(double day_fraction, double step_minutes) {
  const double hours = day_fraction * step_minutes / 60.0;
  // At least one sub-step: a sliver of daylight below 0.001 h would
  // otherwise give no sub-step and a division by zero.
  const int count = std::max(1, static_cast<int>(std::ceil(hours - 0.001)));
  return {count, hours / count};
}

double substep_centre(double step_end_hour, double step_minutes, double to_sunrise, int i,
                      double length) {
  return step_end_hour - step_minutes / 60.0 + to_sunrise + (i - 0.5) * length;
}

double transmissivity(double mean, double amplitude, int day, int month) {
  // Months count as 30.5 days. On 20 June the angle is 182.5/365 of a turn, so the cosine is -1
  // and the result is mean - amplitude; the other extreme falls around 20 December.
  return mean + amplitude * std::cos(kTwoPi * (30.5 * (month - 1) + 10 + day) / 365.0);
}

double clear_sky_radiation(std::span<const double> cosines, double length, double tau,
                           double pressure) {
  double sum = 0.0;
  for (const double c : cosines) {
    // The slant path 1/cos grows without bound towards the horizon and
    // turns negative below it; such a sub-step receives nothing.
    if (c <= 0.0) continue;
    // Example: at 1013 hPa a cosine of 0.5 doubles the path, so tau = 0.7 leaves 0.49, and the
    // final factor c halves that again for the slanting beam.
    sum += kSolarConstant * length * std::pow(tau, pressure / 1013.0 / c) * c;
  }
  return sum;
}

radiation_outputs radiation_block(const radiation_inputs& in, const double (&c)[4],
                                  const double (&cs)[4], double threshold) {
  radiation_outputs out;
  // Measured sunshine takes precedence and yields the factor; otherwise the radiation ratio yields
  // the factor and then the sunshine. With neither sunshine nor a positive clear-sky value both
  // stay 0.
  if (in.has_sunshine) {
    const double s = in.sunshine;
    out.sunshine = s;
    out.factor = c[0] + s * (c[1] + s * (c[2] + s * c[3]));
  } else if (in.clear_sky > 0.0) {
    out.factor = std::clamp(in.radiation / in.clear_sky, 0.0, 1.0);
    out.sunshine = sunshine_from_ratio(cs, threshold, out.factor);
  }
  if (in.has_radiation) {
    if (in.has_correction) {
      // The correction acts in proportion to sunshine. With radiation 400, k = 1.2, c[0] = 0.25
      // and s = 0.5 the result is 400 · 1.075 = 430.
      out.corrected =
          in.radiation * (1.0 + (in.correction - 1.0) * (1.0 - c[0]) * out.sunshine);
      out.overwrite_radiation = true;
    } else {
      out.corrected = in.radiation;
    }
  } else if (in.has_correction) {
    // Only the part of the factor above c[0] is scaled by k; k = 1 gives the same value as the
    // branch without correction.
    out.corrected = in.clear_sky * (c[0] + in.correction * (out.factor - c[0]));
  } else {
    out.corrected = in.clear_sky * out.factor;
  }
  // Has to be taken before the cap on the next line.
  out.uncapped = out.corrected;
  out.corrected = std::min(out.corrected, 1260.0 * in.step_minutes / 60.0 * in.day_fraction);
  out.cloudiness = cloudiness_from_ratio(out.factor);
  return out;
}

double hamon(double t, double e_s, double pec, double day_fraction, double step_minutes) {
  const double vapour_density = 216.7 * e_s / (t + 273.3);
  return 0.1651 * pec * (2.0 * day_fraction) * vapour_density * step_minutes / 1440.0;
}

double wendling(double t, double corrected_radiation, double albedo, double coast_factor,
                double step_minutes) {
  return ((1.1 - albedo) * 0.36 * corrected_radiation + 93.0 * coast_factor) * (22.0 + t) /
         ((123.0 + t) * 150.0) * step_minutes / 1440.0;
}

double haude_saturation_pressure(double t14) {
  // Both branches give 6.11 at 0 °C, so the curve has no jump there.
  if (t14 >= 0.0) return 6.11 * std::exp(17.62 * t14 / (243.12 + t14));
  return 6.11 * std::exp(22.46 * t14 / (272.46 + t14));
}

double haude(double e_s14, double fh, double dryness, double step_minutes) {
  // The limit of 7 applies to the daily value, before scaling to the step: an hourly step yields
  // at most 0.29 mm.
  return std::min(7.0, e_s14 * fh * dryness) * step_minutes / 1440.0;
}

double haude_dryness_from_vapour(double e14, double e_s14) {
  const double q = e14 / e_s14;
  if (q < 0.0) return 1.0;
  if (q > 1.0) return 0.0;
  return 1.0 - q;
}

double top_aerodynamic_resistance(double z0, double wind) {
  if (z0 > 2.0) return 25.0 / (1.0 + 0.54 * wind);
  // z0 must be above 0 here.
  const double l = std::log(20.0 / z0);
  return 4.72 * l * l / (1.0 + 0.54 * wind);
}

double canopy_resistance(bool day, double lai, double coverage, double r_sc) {
  // All three tests guard the divisions below. Example: lai 4, full coverage and r_sc 80 give 80 /
  // 0.87 = 92 s/m by day and 625 s/m at night.
  if (lai > 0.0 && coverage > 0.0 && r_sc > 0.0) {
    if (day) return r_sc / (1.0 - std::pow(0.6, lai * coverage));
    return 1.0 / (4e-4 * lai * coverage);
  }
  if (lai > 0.0 && coverage > 0.0) return 0.0;
  if (r_sc > 0.0) return 2500.0;
  return 0.0;
}

double net_longwave(double t, double e, double sunshine, double c0, double share,
                    double step_minutes) {
  const double tk = t + 273.15;
  // The last factor runs from c0 without sunshine to 1 in full sunshine. The vapour term falls
  // with e and changes sign near 54.5 hPa.
  return kStefanBoltzmann * (step_minutes / 60.0) * share * tk * tk * tk * tk *
         (0.48 - 0.065 * std::sqrt(e)) * (c0 + (1.0 - c0) * sunshine);
}

// Call it for the top layer first, then downwards with the same state: the top call stores the
// resistance and each call leaves the radiation for the next layer, separately for day and night.
// lai_above is only read here, so the caller has to keep it current.
pm_result penman_monteith(const pm_layer& layer, const pm_forcing& f, pm_cell_state& state) {
  const double lambda = latent_heat_wh_per_mm(f.t);

  // Radiation reaching the layer, in mm of evaporation.
  double r = 0.0;
  if (layer.top) {
    if (f.has_net_radiation) {
      r = f.net_radiation / lambda;
    } else {
      const double rl = net_longwave(f.t, f.e, f.sunshine, f.c0, f.share, f.step_minutes);
      r = f.day ? 0.9 * (f.net_shortwave - rl) / lambda : -rl / lambda;
    }
  } else {
    r = f.day ? state.radiation_below_day : state.radiation_below_night;
  }
  // Example: r = 4 mm, coverage 0.8, extinction 0.3 and lai 3 give 4 · 0.8 · 0.593 = 1.90 mm
  // absorbed and 2.10 mm passed on.
  const double absorbed = r * layer.coverage * (1.0 - std::exp(-f.k_extinction * layer.lai));
  // A net loss, usual at night, makes r negative; the limit then passes 0 downwards, so the loss
  // affects this layer only.
  const double below = std::max(0.0, r - absorbed);
  (f.day ? state.radiation_below_day : state.radiation_below_night) = below;

  double ra = 0.0;
  if (layer.top) {
    ra = top_aerodynamic_resistance(layer.roughness, f.wind);
    state.top_resistance = ra;
  } else {
    ra = state.top_resistance + f.lai_scale * state.lai_above;
  }

  const double w = vapour_pressure_slope(f.t) / psychrometric_constant(f.pressure, f.t);
  const double deficit = std::max(0.0, f.e_s - f.e);
  const double rs = canopy_resistance(f.day, layer.lai, layer.coverage, layer.r_canopy);
  // Deficit over absolute temperature gives a vapour density; divided by ra it is a flux, and the
  // remaining factors are the seconds of this part of the step.
  const double aero = 0.216876 * deficit / (f.t + 273.15) / ra * 60.0 * f.step_minutes * f.share;
  const double b = w + 1.0;

  pm_result out;
  if (layer.open_water) {
    // With LAI and cover 0 nothing is absorbed and rs is 0, so the water gets the whole positive r
    // without surface resistance, reported as transpiration alone.
    out.transpiration = (w * (absorbed + below) + aero) / (b + rs / ra);
    return out;
  }
  // The soil term uses the radiation left below the canopy, the two terms after it the absorbed
  // share; those two differ only in their surface resistance.
  if (layer.lowest) out.soil = (w * below + aero) / (b + f.r_soil / ra);
  out.interception = (w * absorbed + aero) / (b + layer.r_interception / ra);
  out.transpiration = (w * absorbed + aero) / (b + rs / ra);
  return out;
}

}  // namespace evaporation
