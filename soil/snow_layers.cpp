// Layered snow pack bookkeeping (see the header).
#include "soil/snow_layers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace snow_layers {

namespace {

// One layer's values, for moving layers between positions.
struct layer_values {
  double density, thickness, temperature, solid, liquid, theta;
};

class pack_access {
 public:
  pack_access(const snow_pack& pack) : p_(pack) {}
  int pos(int k) const { return k - p_.m; }
  layer_values get(int k) const {
    const int i = pos(k);
    return {p_.density[i], p_.thickness[i], p_.temperature[i], p_.solid[k], p_.liquid[k],
            p_.theta[i]};
  }
  void set(int k, const layer_values& v) const {
    const int i = pos(k);
    p_.density[i] = v.density;
    p_.thickness[i] = v.thickness;
    p_.temperature[i] = v.temperature;
    p_.solid[k] = v.solid;
    p_.liquid[k] = v.liquid;
    p_.theta[i] = v.theta;
  }
  void clear(int k) const { set(k, {kNodata, kNodata, kNodata, 0, 0, kNodata}); }
  // Layers 1..k-1 move down by one position; position 1 is then refilled
  // from the moved top layer (see refill_top).
  void shift_down(int k) const {
    for (int j = k; j >= 2; --j) set(j, get(j - 1));
  }
  // Position 1 after a shift: empty when the table thickness of layer 1
  // covers the layer now in position 2, else that layer is split, position 1
  // taking what exceeds the table thickness.
  void refill_top(double table_top) const {
    if (p_.m < 2) {
      clear(1);
      return;
    }
    layer_values below = get(2);
    if (table_top >= below.thickness) {
      clear(1);
      return;
    }
    layer_values top = below;
    top.thickness = below.thickness - table_top;
    below.thickness = table_top;
    const double share = top.thickness / (top.thickness + below.thickness);
    top.solid = below.solid * share;
    top.liquid = below.liquid * share;
    below.solid -= top.solid;
    below.liquid -= top.liquid;
    top.theta = (top.solid + top.liquid) / (1000 * top.thickness);
    below.theta = (below.solid + below.liquid) / (1000 * below.thickness);
    set(1, top);
    set(2, below);
  }

 private:
  const snow_pack& p_;
};

}  // namespace

// The enthalpy [J/m2] of a layer of thickness dz [m] holding solid and
// liquid water [mm] at temperature t [C]: sensible heat of matrix, ice and
// water, and the latent heat of the liquid (ice at 0 C is zero).
static double layer_enthalpy(const SoilRecord& record, int k, const snow_parameters& p, double dz,
                      double solid, double liquid, double t) {
  const std::size_t l = static_cast<std::size_t>(k);
  return (record.DryDensity[l] * record.DryHeatCapacity[l] * dz + p.c_ice0 * solid +
          p.c_water * liquid) * t +
         p.latent_heat * liquid;
}

double water_enthalpy(const snow_parameters& p, double liquid, double t) {
  return (p.c_water * liquid + p.c_ice0 * (1 - liquid)) * t + p.latent_heat * liquid;
}

namespace {

// Where a layer meets its freezing curve when its enthalpy is at most that
// of all of its water as ice at -latent_heat / (c_water - c_ice0) (about
// -159 C). Below that temperature liquid water holds less heat than ice: the
// liquid that keeps the enthalpy has its pole there, and meet_freezing_curve
// cannot bracket the crossing with it. The search goes by the enthalpy
// instead: the layer's enthalpy with the curve's liquid at x,
// all_ice x + (latent_heat + (c_water - c_ice0) x) curve(x) water, lies at
// or below the given one at the all-ice temperature (liquid there takes heat
// away) and above it at 0 C (all of the water liquid). Where the curve holds
// no liquid at the all-ice temperature (it holds none below its table's end)
// that is the crossing; else the crossing between the two is bisected to
// the tolerance. The layer keeps its enthalpy: with the curve's liquid at
// the crossing, it takes the temperature that keeps it.
enthalpy_split below_the_pole(const SoilRecord& record, int k, const snow_parameters& p,
                              double theta, double water, double enthalpy, double all_ice,
                              double tolerance) {
  const double dc = p.c_water - p.c_ice0, lf = p.latent_heat;
  int evaluations = 0;
  FreezingCurveAt curve(record, k, theta);
  auto curve_liquid = [&](double x) {
    ++evaluations;
    double saturation = 0, saturation_slope = 0;
    curve(x, saturation, saturation_slope);
    return std::clamp(saturation * water, 0.0, water);
  };
  double lo = enthalpy / all_ice, hi = 0;
  double liquid = curve_liquid(lo);
  if (liquid > 0) {
    for (int n = 0; n < 200 && hi - lo > tolerance; ++n) {
      const double mid = 0.5 * (lo + hi);
      const double held = all_ice * mid + (lf + dc * mid) * curve_liquid(mid);
      (held < enthalpy ? lo : hi) = mid;
    }
    liquid = curve_liquid(0.5 * (lo + hi));
  }
  return {liquid, (enthalpy - lf * liquid) / (all_ice + dc * liquid), evaluations};
}

// Where a layer of `water` [mm] with `enthalpy` [J/m2] meets its freezing
// curve, searched between the temperatures lo (the curve holds less liquid
// than the enthalpy allows) and hi (more): the liquid water that keeps the
// enthalpy at a temperature x falls as x rises, while the curve's rises.
//
// Two temperatures bound the crossing without a look at the curve: where the
// enthalpy keeps no liquid (all ice) the curve holds at least as much, and
// where it keeps all of the water as liquid the curve holds at most as much.
// Both hold where the liquid that keeps the enthalpy is defined (above
// -latent_heat / (c_water - c_ice0), about -159 C; the two lie on the same
// side of it). A layer whose all-ice temperature lies at or below that
// temperature is settled by below_the_pole instead.
//
// The search keeps its bracket and steps by Newton on the difference of the
// two liquids, with the slope of the secant through its last two points
// (the curve is read from a table between whose entries it runs straight;
// the first step takes the curve's own slope); a step that would leave the
// bracket, or that would not halve the step before the last one, bisects
// instead. A step below half the tolerance goes half the tolerance, so that
// the bracket closes from both sides. The search ends when the bracket is
// within 1e-10 K (its middle is the temperature) or the difference is zero.
enthalpy_split meet_freezing_curve(const SoilRecord& record, int k, const snow_parameters& p,
                                   double theta, double dz, double water, double enthalpy,
                                   double lo, double hi, bool widen) {
  constexpr double kTolerance = 1e-10;  // K
  const std::size_t l = static_cast<std::size_t>(k);
  const double matrix = record.DryDensity[l] * record.DryHeatCapacity[l] * dz;  // J/(m2 K)
  const double ci = p.c_ice0, cw = p.c_water, lf = p.latent_heat;
  const double all_ice = matrix + ci * water;
  // d/dx of -energy_liquid(x): (all_ice lf + enthalpy (cw - ci)) / (lf + (cw - ci) x)^2.
  const double falling = all_ice * lf + enthalpy * (cw - ci);
  auto energy_liquid = [&](double x) { return (enthalpy - all_ice * x) / (lf + (cw - ci) * x); };
  auto defined = [&](double x) { return lf + (cw - ci) * x > 0; };
  int evaluations = 0;
  FreezingCurveAt curve(record, k, theta);
  // The curve's liquid less the enthalpy's at x, and its slope.
  auto curve_over_energy = [&](double x, double& slope) __attribute__((always_inline)) {
    ++evaluations;
    double saturation = 0, saturation_slope = 0;
    curve(x, saturation, saturation_slope);
    const double denominator = lf + (cw - ci) * x;
    slope = saturation_slope * water + falling / (denominator * denominator);
    return saturation * water - energy_liquid(x);
  };
  const double no_liquid = enthalpy / all_ice;
  if (!defined(no_liquid)) {
    return below_the_pole(record, k, p, theta, water, enthalpy, all_ice, kTolerance);
  }
  const double all_liquid = (enthalpy - lf * water) / (matrix + cw * water);
  const bool below_no_liquid = no_liquid < hi;

  // The first point x of the search and its difference f.
  double slope = 0, f = 0, x = lo;
  if (widen) {
    if (below_no_liquid && defined(all_liquid)) {
      lo = all_liquid;
      hi = x = no_liquid;
      f = curve_over_energy(x, slope);
    } else if (defined(all_liquid) && all_liquid > lo) {
      lo = x = all_liquid;
      f = curve_over_energy(x, slope);
    } else {
      f = curve_over_energy(lo, slope);
      x = lo;
      if (!(f < 0) && all_liquid < lo) {
        hi = x = lo;
        lo = all_liquid;
      }
    }
  } else {
    f = curve_over_energy(lo, slope);
    if (!(f < 0)) return {-1, 0, evaluations};
    if (below_no_liquid) {
      hi = x = no_liquid;
      f = curve_over_energy(x, slope);
    }
  }

  double step = hi - lo, step_before = step;
  double x_before = x, f_before = f;
  bool have_before = false;
  for (int n = 0; n < 200; ++n) {
    if (f == 0) return {std::clamp(energy_liquid(x), 0.0, water), x, evaluations};
    if (f < 0) {
      lo = x;
    } else {
      hi = x;
    }
    if (!(hi - lo > kTolerance)) break;
    if (have_before) {
      const double secant = (f - f_before) / (x - x_before);
      if (secant > 0) slope = secant;
    }
    double next = x - f / slope;
    if (std::fabs(f / slope) < 0.5 * kTolerance) next = x - std::copysign(0.5 * kTolerance, f);
    if (!(slope > 0) || !(next > lo && next < hi) ||
        !(std::fabs(2 * f) <= std::fabs(step_before * slope))) {
      next = 0.5 * (lo + hi);
    }
    step_before = step;
    step = next - x;
    x_before = x;
    f_before = f;
    have_before = true;
    x = next;
    f = curve_over_energy(x, slope);
  }
  const double middle = 0.5 * (lo + hi);
  return {std::clamp(energy_liquid(middle), 0.0, water), middle, evaluations};
}

}  // namespace

enthalpy_split split_by_enthalpy(const SoilRecord& record, int k, const snow_parameters& p,
                                 double theta, double dz, double water, double enthalpy,
                                 double kept) {
  const std::size_t l = static_cast<std::size_t>(k);
  const double matrix = record.DryDensity[l] * record.DryHeatCapacity[l] * dz;  // J/(m2 K)
  const double ci = p.c_ice0, cw = p.c_water, lf = p.latent_heat;
  // No water changes phase: the temperature that keeps the enthalpy.
  const double mixed = (enthalpy - lf * kept) / (matrix + ci * (water - kept) + cw * kept);
  const enthalpy_split as_they_came{kept, mixed};
  if (!(mixed < 0)) return as_they_came;
  // Where the curve holds less liquid than came at the mixed temperature,
  // water freezes and the layer warms up to where the two meet (at 0 C the
  // curve holds all of the water as liquid).
  const enthalpy_split met =
      meet_freezing_curve(record, k, p, theta, dz, water, enthalpy, mixed, 0, false);
  return met.liquid < 0 ? as_they_came : met;
}

enthalpy_split settle_by_enthalpy(const SoilRecord& record, int k, const snow_parameters& p,
                                  double theta, double dz, double water, double enthalpy) {
  const std::size_t l = static_cast<std::size_t>(k);
  const double matrix = record.DryDensity[l] * record.DryHeatCapacity[l] * dz;  // J/(m2 K)
  const double cw = p.c_water, lf = p.latent_heat;
  if (enthalpy >= lf * water) return {water, (enthalpy - lf * water) / (matrix + cw * water)};
  // Below 0 C the curve holds all of the water as liquid only at 0 C, more
  // than the enthalpy allows; far enough below, less.
  return meet_freezing_curve(record, k, p, theta, dz, water, enthalpy, -1, 0, true);
}

namespace {

// The sensible heat capacity [J/(m2 K)] of the matrix of layer k over
// thickness dz [m].
double matrix_capacity(const SoilRecord& record, int k, double dz) {
  const std::size_t l = static_cast<std::size_t>(k);
  return record.DryDensity[l] * record.DryHeatCapacity[l] * dz;
}

// The temperature at which a layer of thickness dz with solid and liquid
// water [mm] holds the given enthalpy [J/m2].
double temperature_of(const SoilRecord& record, int k, const snow_parameters& p, double dz,
                      double solid, double liquid, double enthalpy) {
  return (enthalpy - p.latent_heat * liquid) /
         (matrix_capacity(record, k, dz) + p.c_ice0 * solid + p.c_water * liquid);
}

}  // namespace

double update_snow_layers(const snow_pack& pack, const snow_parameters& p) {
  const int m = pack.m;
  const SoilRecord& rec = *p.record;
  const pack_access at(pack);
  auto table_thickness = [&](int k) { return rec.thickness[static_cast<std::size_t>(k)]; };
  const double lf = p.latent_heat, ci = p.c_ice0, cw = p.c_water;
  double released = 0;
  if (pack.released_enthalpy) {
    for (int k = 1; k <= m; ++k) pack.released_enthalpy[at.pos(k)] = 0;
  }
  // Water that leaves layer k (position i) with the given enthalpy.
  auto release = [&](int i, double water, double enthalpy) {
    released += water;
    if (pack.released_enthalpy) pack.released_enthalpy[i] += enthalpy;
  };

  for (int k = 1; k <= m; ++k) {
    const int i = at.pos(k);
    if (pack.theta[i] < 0 && (k == 1 || pack.theta[i - 1] < 0)) {
      at.clear(k);
      continue;
    }
    double dz = pack.thickness[i];
    double fraction = pack.liquid_fraction[i];
    const double water = pack.theta[i] * 1000 * dz;
    double liquid = fraction * water;
    double solid = (1 - fraction) * water;
    const double solid_before = pack.solid[k];
    if (pack.arrived && (pack.arrived[i] > 0 || pack.left[i] > 0) && water > 0 &&
        pack.temperature[i] > kNodata) {
      const double t = pack.temperature[i];
      const double liquid_before = pack.liquid[k];
      const double in_liquid = pack.arrived_liquid[i];
      const bool given = pack.left_enthalpy && pack.left_liquid;
      const double left_liquid =
          given ? pack.left_liquid[i] : std::min(pack.left[i], liquid_before + in_liquid);
      const double left_ice = pack.left[i] - left_liquid;
      const double left_heat = given ? pack.left_enthalpy[i]
                                     : left_liquid * water_enthalpy(p, 1.0, t) +
                                           left_ice * water_enthalpy(p, 0.0, t);
      const double enthalpy = layer_enthalpy(rec, k, p, dz, solid_before, liquid_before, t) +
                              pack.arrived_enthalpy[i] - left_heat;
      const double kept = std::clamp(liquid_before + in_liquid - left_liquid, 0.0, water);
      const enthalpy_split split =
          split_by_enthalpy(rec, k, p, pack.theta[i], dz, water, enthalpy, kept);
      liquid = split.liquid;
      solid = water - liquid;
      fraction = liquid / water;
      pack.temperature[i] = split.temperature;
    } else if (pack.heat_in && water > 0 && pack.heat_start[i] > kNodata &&
               solid_before + pack.liquid[k] > 0) {
      // The heat steps' own split (their freezing curve at their result)
      // need not hold the heat they booked: the layer settles where its
      // enthalpy and its curve agree.
      const double enthalpy =
          layer_enthalpy(rec, k, p, dz, solid_before, pack.liquid[k], pack.heat_start[i]) +
          pack.heat_in[i];
      const enthalpy_split split =
          settle_by_enthalpy(rec, k, p, pack.theta[i], dz, water, enthalpy);
      liquid = split.liquid;
      solid = water - liquid;
      fraction = liquid / water;
      pack.temperature[i] = split.temperature;
    }
    // The layer's enthalpy from here on: what leaves takes its share, and
    // a layer whose thickness changes keeps the rest (its temperature
    // follows the heat capacity of its matrix).
    const bool heat = pack.temperature[i] > kNodata;
    double enthalpy =
        heat ? layer_enthalpy(rec, k, p, dz, solid, liquid, pack.temperature[i]) : 0.0;
    if (solid > kMeltOut) {
      if (solid < solid_before && pack.theta[i] >= pack.theta_sat[i]) dz *= solid / solid_before;
      const double hold = p.holding_capacity * solid;
      if (liquid > hold) {
        const double liquid_before = liquid, solid_drained = solid;
        fraction = hold + solid > 0 ? hold / (hold + solid) : 1.0;
        const std::size_t l = static_cast<std::size_t>(k);
        double t = pack.temperature[i];
        if (fraction > 0 && fraction < 1) {
          // Equilibrium temperature of the freezing curve at this fraction.
          t = -std::pow((1 - fraction) / fraction, 1 / (rec.Par_m[l] * rec.Par_n[l])) /
              (p.freezing_factor * rec.alpha[l]);
        } else {
          t -= 2;
        }
        // The layer keeps its holding capacity at that temperature; the heat
        // that moving there takes or gives freezes or melts the little ice
        // that makes up the difference, so that the layer and the liquid
        // it releases (at that temperature) hold the enthalpy it had.
        const double h = p.holding_capacity;
        const double out = cw * t + lf;  // enthalpy of a millimetre released
        double kept_solid = solid;
        if (heat) {
          kept_solid = (water * out + matrix_capacity(rec, k, dz) * t - enthalpy) /
                       (lf + (cw - ci) * t);
        }
        const double drained = water - (1 + h) * kept_solid;
        if (heat && !(kept_solid > kMeltOut && drained >= 0)) {
          // No such split: the liquid beyond the holding capacity leaves at
          // the layer's temperature, which stays.
          liquid = hold;
          release(i, liquid_before - hold, (liquid_before - hold) * water_enthalpy(p, 1.0, pack.temperature[i]));
          enthalpy -= (liquid_before - hold) * water_enthalpy(p, 1.0, pack.temperature[i]);
        } else {
          solid = kept_solid;
          liquid = h * kept_solid;
          release(i, drained, drained * out);
          enthalpy -= drained * out;
          pack.temperature[i] = t;
        }
        dz *= (liquid + solid) / (liquid_before + solid_drained);
      }
      // Both shrinkings together (the saturated layer with the solid that
      // melted, then with the liquid that drained) can leave less room than
      // the water the layer keeps: the layer then holds more ice than its
      // pores, its density rises above that of ice and its content above
      // saturation. It shrinks no further than to the thickness at which
      // what it keeps fills its pores (never above the thickness it had).
      if (pack.theta_sat[i] > 0) {
        const double filled = (solid + liquid) / (pack.theta_sat[i] * 1000);
        dz = std::max(dz, std::min(pack.thickness[i], filled));
      }
      const double pores = std::max(0.0, dz * pack.theta_sat[i] * 1000 - solid);
      if (liquid > pores) {
        const double out = (liquid - pores) * water_enthalpy(p, 1.0, pack.temperature[i]);
        release(i, liquid - pores, heat ? out : 0.0);
        enthalpy -= out;
        liquid = pores;
      }
      if (heat && dz != pack.thickness[i]) {
        pack.temperature[i] = temperature_of(rec, k, p, dz, solid, liquid, enthalpy);
      }
      pack.thickness[i] = dz;
      pack.liquid_fraction[i] = fraction;
      pack.solid[k] = solid;
      pack.liquid[k] = liquid;
      pack.theta[i] = std::min(1.0, (liquid + solid) / (dz * 1000));
      pack.density[i] = std::min(1.0, (solid + liquid) / dz / 1000);
    } else {
      // The remaining solid water leaves with the liquid, so that the pack
      // keeps its balance; the layer's heat leaves with them.
      release(i, liquid + std::max(0.0, solid), enthalpy);
      at.clear(k);
      if (k > 1) {
        at.shift_down(k);
        at.refill_top(table_thickness(1));
      }
    }
  }

  if (m > 1) {
    for (int k = m; k >= 2 && pack.theta[at.pos(k)] >= 0; --k) {
      const int i = at.pos(k);
      const double reference = rec.DryDensity[static_cast<std::size_t>(k)] / 1000;
      if (!(pack.density[i] < 0.8 * reference && pack.theta[i - 1] > 0)) continue;
      const bool heat = pack.temperature[i] > kNodata;
      const double enthalpy = heat ? layer_enthalpy(rec, k, p, pack.thickness[i], pack.solid[k],
                                                    pack.liquid[k], pack.temperature[i])
                                   : 0.0;
      pack.density[i] = reference;
      pack.thickness[i] = (pack.solid[k] + pack.liquid[k]) / (reference * 1000);
      // The content follows the new thickness, so that content times
      // thickness still holds the layer's water; the layer keeps its heat.
      pack.theta[i] = std::min(1.0, (pack.solid[k] + pack.liquid[k]) / (1000 * pack.thickness[i]));
      if (heat) {
        pack.temperature[i] = temperature_of(rec, k, p, pack.thickness[i], pack.solid[k],
                                             pack.liquid[k], enthalpy);
      }
      if (pack.thickness[i] >= 0.25 * table_thickness(k)) continue;
      // Merge with the layer above at the temperature that keeps the heat
      // of both.
      const layer_values self = at.get(k), above = at.get(k - 1);
      layer_values merged = self;
      merged.thickness = self.thickness + above.thickness;
      merged.solid = self.solid + above.solid;
      merged.liquid = self.liquid + above.liquid;
      if (heat && above.temperature > kNodata) {
        const double both =
            layer_enthalpy(rec, k, p, self.thickness, self.solid, self.liquid, self.temperature) +
            layer_enthalpy(rec, k - 1, p, above.thickness, above.solid, above.liquid,
                           above.temperature);
        merged.temperature =
            temperature_of(rec, k, p, merged.thickness, merged.solid, merged.liquid, both);
      } else {
        merged.temperature = ((ci * self.solid + cw * self.liquid) * self.temperature +
                              (ci * above.solid + cw * above.liquid) * above.temperature) /
                             (ci * (self.solid + above.solid) + cw * (self.liquid + above.liquid));
      }
      merged.density = (merged.solid + merged.liquid) / merged.thickness / 1000;
      merged.theta = (merged.solid + merged.liquid) / (1000 * merged.thickness);
      at.set(k, merged);
      at.clear(k - 1);
      if (k - 1 > 1) {
        at.shift_down(k - 1);
        at.refill_top(table_thickness(1));
      }
    }
  }
  // Layers that moved or merged carry the liquid fraction of what they hold.
  for (int k = 1; k <= m; ++k) {
    const int i = at.pos(k);
    const double held = pack.solid[k] + pack.liquid[k];
    if (pack.theta[i] >= 0 && held > 0) pack.liquid_fraction[i] = pack.liquid[k] / held;
  }
  return released;
}

double ttop(double lam_thawed, double lam_frozen, double n_thawing, double n_freezing,
            double thawing_degree_days, double freezing_degree_days, double years) {
  return (lam_thawed * n_thawing * thawing_degree_days -
          lam_frozen * n_freezing * freezing_degree_days) /
         (lam_frozen * 365 * years);
}

}  // namespace snow_layers
