// Heat transfer in one soil column (see the header).
#include "soil/heat_primitives.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace heat {

// The vectors get one element more than the record has layers, so that a layer number is its own
// index. Layers for which the record holds no theta_sat or DryThermalConduct value are skipped and
// keep factors of 0.
record_factors make_record_factors(const SoilRecord& record, double lam_water) {
  record_factors f;
  const std::size_t size = static_cast<std::size_t>(record.layer_count) + 1;
  f.solid.assign(size, 0.0);
  f.water.assign(size, 0.0);
  for (int l = 0; l <= record.layer_count; ++l) {
    const std::size_t i = static_cast<std::size_t>(l);
    if (i >= record.theta_sat.size() || i >= record.DryThermalConduct.size()) continue;
    const double phi = record.theta_sat[i];
    // For phi = 0.4, a solid conductivity of 3 and lam_water = 0.5562 this gives 3^0.6 = 1.933 and
    // 0.5562^0.4 = 0.791. Their product, 1.529 W/(m K), is what layer_conductivity returns for the
    // layer when it is full of liquid water.
    f.solid[i] = std::pow(record.DryThermalConduct[i], 1 - phi);
    f.water[i] = std::pow(lam_water, phi);
  }
  return f;
}

heat_factors::heat_factors(const SoilRecord* soil_table, int types, const SoilRecord* snow_record,
                           double lam_water) {
  // One element more than there are soil types, so that the type number is the index; the max
  // keeps a negative count from turning into a huge size.
  soil.resize(static_cast<std::size_t>(std::max(types, 0)) + 1);
  for (int t = 1; t <= types; ++t) {
    soil[static_cast<std::size_t>(t)] = make_record_factors(soil_table[t], lam_water);
  }
  if (snow_record != nullptr) snow = make_record_factors(*snow_record, lam_water);
}

namespace {

// Conductivity of one layer (Johansen's geometric mean with an air term).
// For an unsaturated layer solid_part, when given, keeps the factor
// g lambda_s^((1-phi)/g), which depends on the content alone: it is read
// when known is set (the content is the one it was computed from), else
// written.
[[gnu::always_inline]] inline double layer_conductivity(
    const record_factors& f, std::size_t l, double phi, double lam_s, double th, double h,
    double lam_water, double lam_ice, double* solid_part = nullptr, bool known = false) {
  // g is the share of the layer that is not air. It exceeds 1 when the content is above phi and is
  // then cut to 1; a g near 0 returns early because the exponents below divide by it. For phi =
  // 0.4, th = 0.2, h = 1 and lam_s = 3, g is 0.8 and the result is 0.8 x 3^0.75 x 0.5562^0.25 +
  // 0.0262 x 0.2 = 1.580.
  double g = (1 - phi) + th;
  if (g > 1) g = 1;
  if (g < 1e-5) return lam_s;
  // With less than 0.01 of air left the layer counts as saturated: the air term is dropped and the
  // precomputed factors save the powers. A liquid fraction from 0.99 up counts as fully liquid, so
  // the ice power is needed below it alone. solid_part is left untouched on this path.
  if (phi - th < 0.01) {
    return h < 0.99 ? f.solid[l] * std::pow(lam_water, th * h) * std::pow(lam_ice, th * (1 - h))
                    : f.solid[l] * f.water[l];
  }
  const double air = kAirConductivity * (phi - th);
  double solid;
  if (solid_part != nullptr && known) {
    solid = *solid_part;
  } else {
    // This power does not contain h, so it can be kept while the layer freezes or thaws at
    // constant content.
    solid = g * std::pow(lam_s, (1 - phi) / g);
    if (solid_part != nullptr) *solid_part = solid;
  }
  double value = solid * std::pow(lam_water, th * h / g);
  if (h < 0.99) value *= std::pow(lam_ice, th * (1 - h) / g);
  return value + air;
}

// Comparing bits is stricter than ==, as 0.0 and -0.0 differ, but a NaN equals a NaN of the same
// pattern. That is why the content gets a separate th == th test in record_conductivity.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Positions from..to of one record, position i being its layer i + shift.
void record_conductivity(const SoilRecord& record, const record_factors& f, int shift, int from,
                         int to, column_view lambda, const_column_view liquid,
                         const_column_view theta, double lam_water, double lam_ice,
                         conductivity_memo* memo) {
  const double* theta_sat = record.theta_sat.data();
  const double* dry = record.DryThermalConduct.data();
  for (int i = from; i <= to; ++i) {
    const double th = theta[i];
    const double h = liquid[i];
    // For the snow record shift is m: with m = 3, position -2 reads layer 1 and position 0 layer
    // 3. Soil positions use shift 0.
    const std::size_t l = static_cast<std::size_t>(i + shift);
    if (memo == nullptr) {
      lambda[i] = layer_conductivity(f, l, theta_sat[l], dry[l], th, h, lam_water, lam_ice);
      continue;
    }
    // A NaN content never matches an entry.
    const bool same_content = th == th && same_bits(memo->theta[i], th);
    // The stored value may be taken when content and liquid fraction both match. If the content
    // alone matches, the layer is computed again, but with its solid part read from the memo.
    if (same_content && same_bits(memo->liquid[i], h)) {
      lambda[i] = memo->lambda[i];
      continue;
    }
    // Reading solid_part on equal content is sound because content and phi alone decide which path
    // layer_conductivity takes: a content that reaches the unsaturated path now did so when the
    // entry was made, and wrote the value then.
    const double value = layer_conductivity(f, l, theta_sat[l], dry[l], th, h, lam_water,
                                            lam_ice, &memo->solid_part[i], same_content);
    lambda[i] = value;
    memo->theta[i] = th;
    memo->liquid[i] = h;
    memo->lambda[i] = value;
  }
}

// thermal_conductivity over the positions a+1..last.
void conductivity_range(const hydraulic_context& ctx, const heat_factors& factors, int soil_type,
                        int above_first, int last, column_view lambda, const_column_view liquid,
                        const_column_view theta, double lam_water, double lam_ice,
                        conductivity_memo* memo) {
  const int n = ctx.soil_layers;
  const int m = ctx.snow_layers;
  for (int i = -m + 1; i <= above_first; ++i) lambda[i] = kNodata;
  if (memo != nullptr &&
      (memo->soil_type != soil_type || memo->factors != &factors ||
       memo->snow_record != ctx.snow_record || !same_bits(memo->lam_water, lam_water) ||
       !same_bits(memo->lam_ice, lam_ice))) {
    // Entries of another record or other conductivities: none holds.
    for (int i = -m; i <= n; ++i) memo->theta[i] = std::nan("");
    // A default memo has no factors pointer, so its first use comes through here. Marking theta as
    // NaN is enough to empty an entry, since the other arrays are read just where theta matches.
    // Any further input that the conductivity comes to depend on has to join this key, or stale
    // values would be reused.
    memo->soil_type = soil_type;
    memo->factors = &factors;
    memo->snow_record = ctx.snow_record;
    memo->lam_water = lam_water;
    memo->lam_ice = lam_ice;
  }
  // Snow positions take layer i + m of the snow record, soil positions
  // layer i of the cell's record.
  if (above_first + 1 <= 0) {
    // With above_first = -2 and last = 10 this covers positions -1..0 and the soil call below
    // 1..10. With last = -1, when the top layer alone is wanted, it covers position -1 and the
    // soil call gets the empty range 1..-1.
    record_conductivity(*ctx.snow_record, factors.snow, m, above_first + 1, std::min(last, 0),
                        lambda, liquid, theta, lam_water, lam_ice, memo);
  }
  record_conductivity(ctx.soil_table[soil_type], factors.soil[static_cast<std::size_t>(soil_type)],
                      0, std::max(above_first + 1, 1), last, lambda, liquid, theta, lam_water,
                      lam_ice, memo);
}

}  // namespace

void thermal_conductivity(const hydraulic_context& ctx, const heat_factors& factors,
                          int soil_type, int above_first, column_view lambda,
                          const_column_view liquid, const_column_view theta, double lam_water,
                          double lam_ice, conductivity_memo* memo) {
  conductivity_range(ctx, factors, soil_type, above_first, ctx.soil_layers, lambda, liquid, theta,
                     lam_water, lam_ice, memo);
}

void latent_heat(int above_first, int n, const_column_view theta, const_column_view theta_min,
                 column_view slope, double latent, double rho_water) {
  for (int i = above_first + 1; i <= n; ++i) {
    // The product replaces the slope in place, so a second call on the same array would multiply
    // by the latent heat again. A content of 0.3 over a minimum of 0.05 with slope 0.1 gives
    // 334000 x 1000 x 0.25 x 0.1 = 8.35e6 J/(m3 K).
    const double free = theta[i] - theta_min[i];
    slope[i] = free > 0 ? latent * rho_water * free * slope[i] : 0.0;
  }
}

double surface_boundary_temperature(double n_factor, double surface, double air) {
  // The factor scales a temperature in C, so it pulls towards or pushes away from 0 C: a factor of
  // 0.5 with no surface value and air at -8 gives -4.
  return n_factor * (surface > kNodata ? surface : air);
}

namespace {

// The fluxes of heat_flux through the surface, between layers i and i + 1,
// and through the bottom of layer n, and the change of temperature_change.
double surface_flux(int a, const_column_view lambda, const_column_view thickness,
                    const_column_view temperature, double top) {
  // The factor 2 comes from the half layer between the surface and the layer's mid-point. With
  // lambda = 1.5, thickness 0.1, top = 5 and a layer at 2 the flux is -30 x 3 = -90 W/m2, negative
  // because heat goes down.
  return -2 * lambda[a + 1] / thickness[a + 1] * (top - temperature[a + 1]);
}
double inner_flux(int i, const_column_view lambda, const_column_view thickness,
                  const_column_view temperature) {
  // The distance is that between the two mid-points, and the conductivity is that of the upper
  // layer i, not a mean of both. heat_system_row and explicit_stable_step make the same choice, so
  // a change here has to be made there too.
  return -lambda[i] * (temperature[i] - temperature[i + 1]) /
         ((thickness[i] + thickness[i + 1]) / 2);
}
double bottom_flux(int n, const_column_view lambda, const_column_view thickness,
                   const_column_view temperature, double lower) {
  return -2 * lambda[n] / thickness[n] * (temperature[n] - lower);
}
double layer_change(double dt, double capacity, double thickness, double q_below,
                    double q_above) {
  // Fluxes are positive upward, so q_below enters the layer and q_above leaves it. With dt = 600,
  // capacity 2e6 and thickness 0.1 the factor is 0.003; q_below = 0 and q_above = -90 warm the
  // layer by 0.27.
  return dt / (capacity * thickness) * (q_below - q_above);
}

}  // namespace

void heat_flux(int above_first, int n, column_view q, const_column_view lambda,
               const_column_view thickness, const_column_view temperature, double lower,
               double air, double n_factor, double surface) {
  const int a = above_first;
  const double top = surface_boundary_temperature(n_factor, surface, air);
  q[a] = surface_flux(a, lambda, thickness, temperature, top);
  // In a column of a single layer this loop is empty, and the layer's two faces are the surface
  // and the bottom.
  for (int i = a + 1; i < n; ++i) q[i] = inner_flux(i, lambda, thickness, temperature);
  q[n] = bottom_flux(n, lambda, thickness, temperature, lower);
}

void temperature_change(int above_first, int n, column_view change, const_column_view q,
                        const_column_view capacity, const_column_view thickness,
                        int dt_seconds) {
  const double dt = dt_seconds;
  for (int i = above_first + 1; i <= n; ++i) {
    change[i] = layer_change(dt, capacity[i], thickness[i], q[i], q[i - 1]);
  }
}

double top_layer_change(int above_first, int n, const_column_view lambda,
                        const_column_view capacity, const_column_view thickness,
                        const_column_view temperature, double lower, double air,
                        double n_factor, double surface, int dt_seconds) {
  const int a = above_first;
  const double top = surface_boundary_temperature(n_factor, surface, air);
  const double q_above = surface_flux(a, lambda, thickness, temperature, top);
  // Both alternatives read lambda at a + 1 and nowhere deeper, which is why layer_properties with
  // top_conductivity_only prepares enough for this function.
  const double q_below = a + 1 < n ? inner_flux(a + 1, lambda, thickness, temperature)
                                   : bottom_flux(n, lambda, thickness, temperature, lower);
  return layer_change(static_cast<double>(dt_seconds), capacity[a + 1], thickness[a + 1], q_below,
                      q_above);
}

void limit_temperature(int above_first, int n, column_view temperature,
                       const_column_view before, const_column_view change,
                       const_column_view q, double lower, double air, double surface,
                       bool limit) {
  const int a = above_first;
  // The neighbours come from before and not from temperature, which is being overwritten; the
  // result therefore does not depend on the direction of the loop, but before must be filled ahead
  // of the call.
  for (int k = n; k >= a + 1; --k) {
    double t = temperature[k] + change[k];
    if (limit) {
      const double l = k == n ? lower : before[k + 1];
      const double u = k == a + 1 ? (surface > kNodata ? surface : air) : before[k - 1];
      const double up = q[k - 1];
      const double down = q[k];
      // up >= 0 means that heat leaves through the top, down >= 0 that it enters from below. Here
      // the layer below is the one source, so the layer may not get warmer than it was. A layer at
      // 2 with 5 below, 1 above and a change of +4 would reach 6 and is held at 5.
      if (up >= 0 && down >= 0) {
        t = std::min(t, l);
      } else if (up >= 0) {
        // Heat leaves through both faces, so the layer may not cool below the colder neighbour.
        t = std::max(t, std::min(l, u));
      } else if (down < 0) {
        // Heat enters from above and leaves below, which makes the upper neighbour the ceiling.
        t = std::min(t, u);
      } else {
        // Heat enters through both faces, so the warmer neighbour is the ceiling.
        t = std::min(t, std::max(l, u));
      }
    }
    temperature[k] = t;
  }
}

namespace {

// Row j of the implicit system for the new temperatures (see
// build_heat_system); top and bottom are the boundary temperatures.
struct system_row {
  double lower, diagonal, upper, rhs;
};

[[gnu::always_inline]] inline system_row heat_system_row(
    int j, int first, int n, const implicit_inputs& in, bool advect, double top, double bottom,
    const_column_view lambda, const_column_view capacity, const_column_view thickness,
    const_column_view temperature, const_column_view exchange, const_column_view water_flux) {
  // c turns a conductance into a dimensionless weight for this layer and step, and k does the same
  // for a water flux in m/s.
  const double c = in.dt / (thickness[j] * capacity[j]);
  const double k = kWaterHeatCapacity * c;
  // The row starts as "new temperature = old temperature"; each exchange then adds its weight to
  // the diagonal and, with the opposite sign, to the neighbour's coefficient or to the right-hand
  // side.
  double a = 0, up = 0, b = 1, r = temperature[j];
  if (j > first) a = -2 * c * lambda[j - 1] / (thickness[j] + thickness[j - 1]);
  if (j < n) up = -2 * c * lambda[j] / (thickness[j] + thickness[j + 1]);
  // The boundary terms exist in the first and last row alone. A single layer is both and gets the
  // two of them.
  double s_top = j == first ? 2 * c * lambda[j] / thickness[j] : 0.0;
  double s_bottom = j == n ? 2 * c * lambda[n] / thickness[n] : 0.0;
  double w = 0;
  if (advect) {
    // Water entering the layer brings the temperature of where it comes
    // from (upwind): from above through q_{j-1} < 0, from below through
    // q_j > 0; the exchanged water has the temperature of the exchange.
    const double from_above = std::max(0.0, -water_flux.value_or_zero(j - 1));
    const double from_below = std::max(0.0, water_flux.value_or_zero(j));
    // Above the first row there is no unknown to couple to, so the heat of water coming in is
    // charged to the known boundary temperature instead. The last row does the same with the
    // temperature below.
    if (j == first) {
      s_top += k * from_above;
    } else {
      a -= k * from_above;
    }
    if (j == n) {
      s_bottom += k * from_below;
    } else {
      up -= k * from_below;
    }
    w = k * exchange.value_or_zero(j);
  }
  // Building the diagonal from the other weights keeps a uniform temperature unchanged by the row.
  // For one layer at 2 with c = 0.003, lambda = 1.5, thickness 0.1, top = 5 and bottom = 2, both
  // boundary weights are 0.09: b = 1.18, r = 2.63 and the new temperature is 2.229, against 2.27
  // from the explicit scheme.
  b += -a - up + s_top + s_bottom + w;
  r += s_top * top + s_bottom * bottom + w * in.water_temperature;
  return {a, b, up, r};
}

double boundary_above(const implicit_inputs& in) {
  return surface_boundary_temperature(in.n_factor, in.surface, in.air);
}

double boundary_below(int n, const implicit_inputs& in, const_column_view lambda,
                      const_column_view thickness, const_column_view temperature) {
  // A given heat flux is expressed as the temperature half a layer below the last mid-point that
  // would drive it at the old temperature. With 0.06 W/m2, thickness 1 and lambda = 1.5 that is
  // 0.06 / 3 = 0.02 above the layer's temperature.
  return in.lower_heat_flux
             ? temperature[n] + thickness[n] * in.heat_flux_below / (2 * lambda[n])
             : in.lower;
}

// Back substitution of the Thomas algorithm once the forward sweep has
// left rows first..last in sys, the last row's values also in diagonal and
// rhs. The solution of the row below is carried in a local: the views may
// share one array, so a value read back through them would wait on its
// store before every division of the chain.
void back_substitute(int first, int last, const tridiagonal& sys, double diagonal, double rhs) {
  double solution = rhs / diagonal;
  sys.solution[last] = solution;
  for (int j = last - 1; j >= first; --j) {
    // The rhs and diagonal of row j must already be eliminated, while upper is as built because
    // the sweep leaves it alone.
    solution = (sys.rhs[j] - sys.upper[j] * solution) / sys.diagonal[j];
    sys.solution[j] = solution;
  }
}

}  // namespace

void build_heat_system(int above_first, int n, const implicit_inputs& in,
                       const_column_view lambda, const_column_view capacity,
                       const_column_view thickness, const_column_view temperature,
                       const_column_view exchange, const_column_view water_flux,
                       const tridiagonal& sys) {
  const int first = above_first + 1;
  const bool advect = in.method >= 12;
  const double top = boundary_above(in);
  const double bottom = boundary_below(n, in, lambda, thickness, temperature);
  for (int j = first; j <= n; ++j) {
    const system_row row = heat_system_row(j, first, n, in, advect, top, bottom, lambda, capacity,
                                           thickness, temperature, exchange, water_flux);
    // The first row's lower and the last row's upper are 0, as those neighbours are no unknowns.
    sys.lower[j] = row.lower;
    sys.diagonal[j] = row.diagonal;
    sys.upper[j] = row.upper;
    sys.rhs[j] = row.rhs;
  }
}

void solve_tridiagonal(int first, int last, const tridiagonal& sys) {
  // The forward sweep carries the previous row in locals (see
  // back_substitute).
  if (last < first) return;
  // There is no pivoting, so no diagonal may become 0 on the way. Rows of pure conduction meet
  // this: with positive properties their diagonal exceeds the sizes of both off-diagonals together
  // by at least 1.
  double diagonal = sys.diagonal[first];
  double rhs = sys.rhs[first];
  for (int j = first + 1; j <= last; ++j) {
    // Rows (2, 1 | 3) and (1, 2 | 3) give f = 0.5, a second diagonal of 1.5 and a second rhs of
    // 1.5; the back substitution then finds 1 and (3 - 1) / 2 = 1.
    const double f = sys.lower[j] / diagonal;
    diagonal = sys.diagonal[j] - f * sys.upper[j - 1];
    rhs = sys.rhs[j] - f * rhs;
    sys.diagonal[j] = diagonal;
    sys.rhs[j] = rhs;
  }
  back_substitute(first, last, sys, diagonal, rhs);
}

void solve_heat_conduction(int above_first, int n, const implicit_inputs& in,
                           const_column_view lambda, const_column_view capacity,
                           const_column_view thickness, const_column_view temperature,
                           const_column_view exchange, const_column_view water_flux,
                           const tridiagonal& sys) {
  // build_heat_system and solve_tridiagonal in one pass: each row is
  // eliminated as soon as it is built, so that the divisions of the
  // coefficients overlap the division chain of the elimination. The
  // arithmetic is theirs, operation for operation.
  const int first = above_first + 1;
  // Without rows the diagonal would stay at its starting 0 and back_substitute would divide by it.
  if (n < first) return;
  const bool advect = in.method >= 12;
  const double top = boundary_above(in);
  const double bottom = boundary_below(n, in, lambda, thickness, temperature);
  double diagonal = 0, rhs = 0, upper = 0;
  for (int j = first; j <= n; ++j) {
    const system_row row = heat_system_row(j, first, n, in, advect, top, bottom, lambda, capacity,
                                           thickness, temperature, exchange, water_flux);
    if (j == first) {
      diagonal = row.diagonal;
      rhs = row.rhs;
    } else {
      const double f = row.lower / diagonal;
      // upper still belongs to the row above at this point, so it may be replaced only after the
      // elimination.
      diagonal = row.diagonal - f * upper;
      rhs = row.rhs - f * rhs;
    }
    upper = row.upper;
    // The back substitution does not read lower; storing it leaves sys as the two separate calls
    // would.
    sys.lower[j] = row.lower;
    sys.diagonal[j] = diagonal;
    sys.upper[j] = upper;
    sys.rhs[j] = rhs;
  }
  back_substitute(first, n, sys, diagonal, rhs);
}

// ---------------------------------------------------------------------------

double resolve_n_factor(double of_day, double landuse_freezing, double landuse_thawing,
                        double air, const heat_parameters& p) {
  if (!(of_day < kNodata)) return of_day;
  if (air < 0) return landuse_freezing < kNodata ? p.nf_freezing : landuse_freezing;
  return landuse_thawing < kNodata ? p.nf_thawing : landuse_thawing;
}

int heat_step_count(double top_change, double air, double top_temperature, double step,
                    double shortest, double longest) {
  const double change = std::fabs(top_change);
  // The change is meant for the whole step, so each of n equal parts may take up to a quarter of
  // the gap between air and top layer.
  const double gap = 0.25 * std::fabs(air - top_temperature);
  // The step-length conditions alone give an upper bound; the first count
  // meeting both is found by counting up to it.
  const int bound = std::max(1, static_cast<int>(std::ceil(step / std::min(shortest, longest))));
  // With a change of 3, a difference of 4, step 3600, shortest 60 and longest 1800, counts 1 and 2
  // fail (3 > 1, 3 > 2) and 3 passes with 1200 s. If air and top layer are equally warm but the
  // change is not 0, the count runs on until the length condition ends it, here at the bound of
  // 60.
  for (int n = 1; n < bound; ++n) {
    const double length = step / n;
    if ((change <= n * gap || length <= shortest) && length <= longest) return n;
  }
  return bound;
}

double explicit_stable_step(int above_first, int n, const_column_view lambda,
                            const_column_view capacity, const_column_view thickness) {
  const int a = above_first;
  // Layers without any conductance set no limit, so the result stays infinite when that holds for
  // the whole column.
  double bound = std::numeric_limits<double>::infinity();
  for (int i = a + 1; i <= n; ++i) {
    const double above = i == a + 1 ? 2 * lambda[i] / thickness[i]
                                    : lambda[i - 1] / ((thickness[i - 1] + thickness[i]) / 2);
    const double below =
        i == n ? 2 * lambda[i] / thickness[i] : lambda[i] / ((thickness[i] + thickness[i + 1]) / 2);
    const double conductance = above + below;
    const double stored = capacity[i] * thickness[i];
    if (!std::isfinite(conductance) || !std::isfinite(stored) || !(stored > 0)) return 0;
    // With capacity 2e6, thickness 0.1 and lambda = 1.5 an inner layer allows 2e5 / 30 = 6667 s,
    // but the top layer 2e5 / 45 = 4444 s, because its upper face is only half a layer away.
    if (conductance > 0) bound = std::min(bound, stored / conductance);
  }
  return bound;
}

void layer_properties(const hydraulic_context& ctx, const heat_factors& factors,
                      const heat_parameters& p, int soil_type, int above_first,
                      const soil_column& col, const heat_column& h,
                      conductivity_memo* memo, bool top_conductivity_only) {
  const int m = ctx.snow_layers;
  const SoilRecord& soil = ctx.soil_table[soil_type];
  if (m > 0 && ctx.snow_record != nullptr && above_first < 0) {
    ctx.snow_record->unfrozen_fraction(-m, h.liquid.zero(), h.slope.zero(),
                                       h.temperature.zero(), col.theta.zero());
  }
  // The liquid fraction has to come first, since the conductivities below are computed from it.
  soil.unfrozen_fraction(0, h.liquid.zero(), h.slope.zero(), h.temperature.zero(),
                         col.theta.zero());
  conductivity_range(ctx, factors, soil_type, above_first,
                     top_conductivity_only ? above_first + 1 : ctx.soil_layers, h.lambda, h.liquid,
                     col.theta, p.lam_water, p.lam_ice, memo);
  // This must stand between the liquid fraction, whose slope it converts, and heat_capacity, which
  // is handed the converted slope.
  latent_heat(above_first, ctx.soil_layers, col.theta, col.theta_res, h.slope, p.latent_heat,
              p.rho_water);
  if (m > 0 && ctx.snow_record != nullptr && above_first < 0) {
    ctx.snow_record->heat_capacity(-m, h.temperature.zero(), h.capacity.zero(), h.liquid.zero(),
                                   h.slope.zero(), p.rho_water, p.c_water, p.c_ice0, p.c_ice20,
                                   col.theta.zero());
  }
  soil.heat_capacity(0, h.temperature.zero(), h.capacity.zero(), h.liquid.zero(), h.slope.zero(),
                     p.rho_water, p.c_water, p.c_ice0, p.c_ice20, col.theta.zero());
}

void heat_step(const hydraulic_context& ctx, const heat_factors& factors,
               const heat_parameters& p, int soil_type, int above_first, double dt,
               const heat_boundary& b, const soil_column& col, const heat_column& h,
               const_column_view exchange, const_column_view water_flux, bool limit) {
  // No memo is passed, so every conductivity is computed afresh. A caller that keeps a memo calls
  // layer_properties and advance_heat itself.
  layer_properties(ctx, factors, p, soil_type, above_first, col, h);
  advance_heat(ctx.soil_layers, p, above_first, dt, b, col, h, exchange, water_flux, limit);
}

void advance_heat(int n, const heat_parameters& p, int above_first, double dt,
                  const heat_boundary& b, const soil_column& col, const heat_column& h,
                  const_column_view exchange, const_column_view water_flux, bool limit) {
  const int a = above_first;
  if (p.method < 11) {
    heat_flux(a, n, h.q_heat, h.lambda, col.thickness, h.temperature, b.lower, b.air, b.n_factor,
              b.surface);
    temperature_change(a, n, h.change, h.q_heat, h.capacity, col.thickness,
                       static_cast<int>(dt));
    // The old temperatures are saved here because limit_temperature overwrites them while it still
    // needs the neighbours' old values.
    for (int i = a + 1; i <= n; ++i) h.before[i] = h.temperature[i];
    limit_temperature(a, n, h.temperature, h.before, h.change, h.q_heat, b.lower, b.air,
                      b.surface, limit);
    return;
  }
  implicit_inputs in;
  in.method = p.method;
  in.dt = dt;
  in.n_factor = b.n_factor;
  in.surface = b.surface;
  in.air = b.air;
  in.lower = b.lower;
  in.lower_heat_flux = b.lower_heat_flux;
  in.heat_flux_below = b.heat_flux_below;
  in.water_temperature = b.water_temperature;
  solve_heat_conduction(a, n, in, h.lambda, h.capacity, col.thickness, h.temperature, exchange,
                        water_flux, h.system);
  // The limits are not applied on this path; limit has an effect in the explicit scheme alone.
  for (int i = a + 1; i <= n; ++i) h.temperature[i] = h.system.solution[i];
}

double freezing_threshold(const SoilRecord& record, int layer, double se) {
  const std::vector<double>& table = record.liquid_saturation_table[static_cast<std::size_t>(layer)];
  // The table needs at least two entries, as steps is the divisor of the result. With 11 entries
  // and the first value at or below se at index 3 the threshold is -3 C.
  const int steps = static_cast<int>(table.size()) - 1;
  int j = steps;
  for (int k = 1; k <= steps; ++k) {
    if (table[static_cast<std::size_t>(k)] <= se) {
      j = k;
      break;
    }
  }
  return -10.0 * j / steps;
}

double thaw_depth(int n, const_column_view temperature, const_column_view threshold,
                  const_column_view z, double lower) {
  double front = z[0];
  bool found = false;
  auto mid = [&](int l) { return (z[l - 1] + z[l]) / 2; };
  for (int l = 1; l < n; ++l) {
    const double tf = threshold[l];
    const double upper = temperature[l];
    const double below = temperature[l + 1];
    // The threshold of the upper layer decides for both layers. The strict upper bound also keeps
    // upper - below above 0 for the division. With T = 3 and -1, tf = 0 and mid-points at -0.1 and
    // -0.3 the share is 0.75 and the front lies at -0.25.
    if (below <= tf && tf < upper) {
      const double share = (upper - tf) / (upper - below);
      front = mid(l) + share * (mid(l + 1) - mid(l));
      // The search goes on, so a deeper front replaces this one.
      found = true;
    }
  }
  if (temperature[n] > threshold[n] && lower <= threshold[n]) {
    front = z[n];
    found = true;
  }
  return found ? front - z[0] : 0.0;
}

double frozen_in_groundwater(int n, int g, double thaw, const_column_view temperature,
                             const_column_view threshold, const_column_view z,
                             const_column_view thickness) {
  double sum = 0;
  // Starting at 1 or deeper keeps z[l - 1] within the column.
  for (int l = std::max(g, 1); l <= n; ++l) {
    // Depths count downward here, hence the sign change of thaw. A layer that contains the front
    // has its top above it and is left out whole: with thaw = -0.25 and layers of 0.2, layer 2
    // (top at 0.2) does not count, while layer 3 (top at 0.4) does if it is frozen.
    const double top_depth = z[0] - z[l - 1];
    if (top_depth > -thaw && temperature[l] <= threshold[l]) sum += thickness[l];
  }
  return sum;
}

}  // namespace heat
