// Hydraulic primitives of one soil column (see the header for the column
// conventions and the shared rules).
#include "soil/hydraulic_primitives.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <cmath>
#include <vector>

namespace hydraulics {

namespace {

constexpr double kFieldCapacitySuction = 3.45;  // m
constexpr double kHeadTolerance = 0.001;        // m
constexpr int kMaxBisectionSteps = 51;
constexpr double kWholeColumn = 9999.0;

double grid_value(double** grid, const column_cell& cell, double fallback) {
  return grid == nullptr ? fallback : grid[cell.row][cell.col];
}

// y on the line through (x1, y1) and (x2, y2); y1 when x1 = x2.
double interpolate_linear(double x1, double y1, double x2, double y2, double x) {
  if (x2 == x1) return y1;
  return ((x - x1) * y2 + (x2 - x) * y1) / (x2 - x1);
}

double mid_elevation(const_column_view z, int i) { return (z[i - 1] + z[i]) / 2; }

// Saturated conductivity of column position i with the permafrost rule: soil
// layers from frozen_from down take the frozen-ground conductivity.
double saturated_conductivity(const hydraulic_context& ctx, int soil_type, int i,
                              int frozen_from) {
  if (i <= 0) return ctx.snow_record->get_ksat()[i + ctx.snow_layers];
  if (i >= frozen_from) return ctx.frozen_ksat;
  return ctx.soil_table[soil_type].get_ksat()[i];
}

// First soil layer whose lower boundary lies deeper than the cell's thaw depth
// (n + 1 when none does or there is no permafrost grid).
int first_frozen_layer(const hydraulic_context& ctx, const column_cell& cell,
                       const_column_view thickness) {
  const int n = ctx.soil_layers;
  if (ctx.permafrost_thaw_depth == nullptr) return n + 1;
  const double thaw = ctx.permafrost_thaw_depth[cell.row][cell.col];
  if (!(thaw > ctx.nodata)) return n + 1;
  double depth = 0;
  for (int i = 1; i <= n; ++i) {
    depth += thickness[i];
    if (depth > thaw) return i;
  }
  return n + 1;
}

// Moves k down while the river inflow or outflow of the next layer is
// positive.
int extend_over_lateral_flow(const hydraulic_context& ctx, int k, const soil_column& col) {
  if (!col.river_in && !col.river_out) return k;
  while (k < ctx.soil_layers &&
         (col.river_in.value_or_zero(k + 1) > 0 || col.river_out.value_or_zero(k + 1) > 0)) {
    ++k;
  }
  return k;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared rules

layer_ref layer_of(const hydraulic_context& ctx, int soil_type, int i) {
  if (i <= 0) return {ctx.snow_record, i + ctx.snow_layers};
  return {&ctx.soil_table[soil_type], i};
}

double ice_factor(const hydraulic_context& ctx, const_column_view liquid_fraction, int i) {
  if (!liquid_fraction) return 1.0;
  const double e = i <= 0 ? ctx.se_snow : ctx.se_soil;
  return 1.0 - (1.0 - liquid_fraction[i]) * e;
}

double suction_at(const hydraulic_context& ctx, int soil_type, int i, double theta, double f) {
  const layer_ref r = layer_of(ctx, soil_type, i);
  return r.record->suction_from_theta(r.layer, theta * f);
}

double relative_conductivity(const hydraulic_context& ctx, int soil_type, int i, double theta,
                             double f) {
  const layer_ref r = layer_of(ctx, soil_type, i);
  return r.record->conductivity_from_theta(r.layer, f, theta);
}

int groundwater_layer(const hydraulic_context& ctx, const column_cell& cell) {
  if (ctx.gw_layer == nullptr) return ctx.soil_layers;
  return static_cast<int>(ctx.gw_layer[cell.row][cell.col]);
}

layer_range active_layers(const hydraulic_context& ctx, const column_step& step, int g, int c,
                          const soil_column& col) {
  const int k0 = extend_over_lateral_flow(ctx, std::max(step.first, g + c), col);
  return {step.above_first + 1, std::min(ctx.soil_layers, k0 + 2)};
}

layer_range flux_boundaries(const hydraulic_context& ctx, const column_step& step, int g,
                            const soil_column& col) {
  const int k = extend_over_lateral_flow(ctx, std::max(step.first, g + 1), col);
  return {step.above_first + 1, std::min(k, ctx.soil_layers - 1)};
}

// ---------------------------------------------------------------------------
// Darcy flux and heads

double darcy_flux(double k, double head_upper, double head_lower, double dz_upper,
                  double dz_lower) {
  return -k * (head_upper - head_lower) / ((dz_upper + dz_lower) / 2);
}

double update_heads(const hydraulic_context& ctx, const column_cell& cell,
                    const column_step& step, bool start_suction, soil_column& col) {
  const int g = groundwater_layer(ctx, cell);
  const layer_range r = active_layers(ctx, step, g, 0, col);
  const const_column_view z = col.geodetic_head;
  const double table = grid_value(ctx.gw_distance, cell, 0.0) + z[0];
  if (start_suction) {
    // The start suction of every layer down to the bottom, not only of the
    // active ones: a later pass may take in more layers (river water that
    // reaches a layer below them, a table that moves), and it must find
    // their start suctions from this column's start contents, not what the
    // work arrays held from the column computed before.
    for (int j = r.first; j <= ctx.soil_layers; ++j) {
      const double f = ice_factor(ctx, col.liquid_fraction, j);
      col.suction_old[j] = suction_at(ctx, cell.soil_type, j, col.theta_old[j], f);
    }
  }
  double mean_suction = 0;
  for (int j = r.first; j <= r.last; ++j) {
    const double f = ice_factor(ctx, col.liquid_fraction, j);
    // The first pass starts its iterate from the start content: one lookup.
    const double psi = start_suction && std::bit_cast<std::uint64_t>(col.theta_iter[j]) ==
                                           std::bit_cast<std::uint64_t>(col.theta_old[j])
                           ? col.suction_old[j]
                           : suction_at(ctx, cell.soil_type, j, col.theta_iter[j], f);
    mean_suction = (psi + col.suction_old[j]) / 2;
    const double zm = mid_elevation(z, j);
    double h = zm - mean_suction;
    if (j == g) {
      if (z[j] <= table && table <= z[j - 1]) h = table;
    } else if (j > g && col.hydraulic_head[g] > zm) {
      h = col.hydraulic_head[g];  // the saturated zone below carries the table's head
    }
    col.hydraulic_head[j] = h;
  }
  return mean_suction;
}

// ---------------------------------------------------------------------------
// Layer fluxes

namespace {

// Suction lookups of one layer within the flux limit: the layer's table, its
// ice factor and the bracket of its last lookup, so that the search's
// nearby contents skip the table search.
struct layer_suction {
  const HydraulicTable* table;
  double f;
  int bracket = 0;

  layer_suction(const hydraulic_context& ctx, int soil_type, int i, double ice)
      : table(&table_of(ctx, soil_type, i)), f(ice) {}
  static const HydraulicTable& table_of(const hydraulic_context& ctx, int soil_type, int i) {
    const layer_ref r = layer_of(ctx, soil_type, i);
    return r.record->hydraulic[r.layer];
  }
  // The suction at content theta (looked up at theta f, as suction_at does).
  double at(double theta) { return table->suction_from_theta(theta * f, bracket); }
};

// relative_conductivity with a table bracket kept between lookups.
double conductivity_hinted(const hydraulic_context& ctx, int soil_type, int i, double theta,
                           double f, int& bracket) {
  const layer_ref r = layer_of(ctx, soil_type, i);
  return r.record->hydraulic[r.layer].conductivity_from_theta(f, theta, bracket);
}

// The last lower content of one flux limit with its suction and bracket.
// The limit of the next boundary down starts from the same content of the
// same layer (the same expression of the same values), so it reuses the
// suction instead of looking it up again.
struct limit_carry {
  int layer = 0;  // the layer the content belongs to (0: nothing carried)
  double content = 0;
  double suction = 0;
  int bracket = 0;
};

double limit_flux(const hydraulic_context& ctx, const column_cell& cell, int j, double theta_j,
                  double theta_below, double q_above, double q, double q_below, double dt,
                  const soil_column& col, limit_carry& carry) {
  const int st = cell.soil_type;
  const const_column_view z = col.geodetic_head;
  const double dz_j = z[j - 1] - z[j];
  const double dz_b = z[j] - z[j + 1];
  const double mid_j = mid_elevation(z, j);
  const double mid_b = mid_elevation(z, j + 1);
  const double interflow_below = col.interflow[j + 1];
  double interflow = col.interflow[j];
  layer_suction upper(ctx, st, j, ice_factor(ctx, col.liquid_fraction, j));
  layer_suction lower(ctx, st, j + 1, ice_factor(ctx, col.liquid_fraction, j + 1));
  const bool carried = carry.layer == j && j != 0;
  if (carried) upper.bracket = carry.bracket;

  auto upper_content = [&](double flux, double i_j) {
    return theta_j + (flux - i_j - q_above) * dt / dz_j;
  };
  auto lower_content = [&](double flux) {
    return theta_below + (q_below - interflow_below - flux) * dt / dz_b;
  };

  // Water rising into a layer that it would over-fill is cut to the free
  // pore volume.
  const double theta_s = col.theta_sat[j];
  if (upper_content(q, interflow) > theta_s && q > 0) {
    const double d = std::fabs((theta_s - theta_j) * dz_j / dt) / q;
    q = d < 1 ? d * q : 0.0;
  }

  const double old_upper = col.hydraulic_head[j];
  const double old_lower = col.hydraulic_head[j + 1];
  auto crossed = [&](double h_upper, double h_lower) {
    return (old_upper > old_lower && h_lower > h_upper + kHeadTolerance) ||
           (old_lower > old_upper && h_upper > h_lower + kHeadTolerance);
  };
  double content_lower = 0;
  double suction_lower = 0;
  auto heads = [&](double flux, double i_j, double& h_upper, double& h_lower) {
    h_upper = mid_j - upper.at(upper_content(flux, i_j));
    content_lower = lower_content(flux);
    suction_lower = lower.at(content_lower);
    h_lower = mid_b - suction_lower;
  };
  // Hands the last lower lookup on to the limit of the next boundary.
  auto finish = [&](double result) {
    carry = {j + 1, content_lower, suction_lower, lower.bracket};
    return result;
  };

  double h_upper, h_lower;
  const double first_upper = upper_content(q, interflow);
  const double psi_upper = carried && std::bit_cast<std::uint64_t>(first_upper) ==
                                            std::bit_cast<std::uint64_t>(carry.content)
                               ? carry.suction
                               : upper.at(first_upper);
  h_upper = mid_j - psi_upper;
  content_lower = lower_content(q);
  suction_lower = lower.at(content_lower);
  h_lower = mid_b - suction_lower;
  if (!crossed(h_upper, h_lower)) return finish(q);

  // The flux and the interflow of layer j shrink on a common scale t in
  // (0, 1] until the new heads meet within the tolerance. The contents are
  // linear in t and the suctions piecewise linear in the contents, so the
  // head gap is piecewise linear in t: regula falsi (with the Illinois
  // weighting, and a bisection step where it would stall) finds the meeting
  // point in a few lookups, usually in the first linear piece it reaches.
  // gap(t) > tolerance means crossed.
  const double b = q;
  const double interflow_start = interflow;
  const double order = old_upper > old_lower ? 1.0 : -1.0;
  double t_accepted = 0;
  double accepted_content = 0, accepted_suction = 0;
  int accepted_bracket = 0;
  auto gap_at = [&](double t) {
    heads(t * b, t * interflow_start, h_upper, h_lower);
    return order * (h_lower - h_upper);
  };
  auto accept = [&](double t) {
    t_accepted = t;
    accepted_content = content_lower;
    accepted_suction = suction_lower;
    accepted_bracket = lower.bracket;
  };
  // The smallest scale tried: a flux that cannot uncross the heads at all
  // shrinks to this share of itself.
  const double t_min = std::ldexp(1.0, -kMaxBisectionSteps);
  double t_hi = 1.0;
  double gap_hi = order * (h_lower - h_upper);
  double t_lo = t_min;
  double gap_lo = gap_at(t_lo);
  // Still crossed at the smallest scale, or met there: t_min. Else t_min is
  // the fallback should the search run out.
  accept(t_lo);
  if (gap_lo < -kHeadTolerance) {
    int kept_side = 0;  // the end kept by the last step: -1 the lower, +1 the upper
    for (int step = 0; step < kMaxBisectionSteps; ++step) {
      double t = t_lo - gap_lo * (t_hi - t_lo) / (gap_hi - gap_lo);
      const double width = t_hi - t_lo;
      if (!(t > t_lo + 1e-3 * width && t < t_hi - 1e-3 * width)) t = t_lo + width / 2;
      const double gap = gap_at(t);
      if (gap > kHeadTolerance) {
        t_hi = t;
        gap_hi = gap;
        if (kept_side == -1) gap_lo /= 2;
        kept_side = -1;
      } else {
        accept(t);
        if (gap >= -kHeadTolerance) break;
        t_lo = t;
        gap_lo = gap;
        if (kept_side == 1) gap_hi /= 2;
        kept_side = 1;
      }
      if (t_hi - t_lo <= t_min) break;
    }
  }
  q = t_accepted * b;
  col.interflow[j] = t_accepted * interflow_start;
  content_lower = accepted_content;
  suction_lower = accepted_suction;
  lower.bracket = accepted_bracket;
  return finish(q);
}

}  // namespace

double limit_layer_flux(const hydraulic_context& ctx, const column_cell& cell, int j,
                        double theta_j, double theta_below, double q_above, double q,
                        double q_below, double dt, const soil_column& col) {
  limit_carry carry;
  return limit_flux(ctx, cell, j, theta_j, theta_below, q_above, q, q_below, dt, col, carry);
}

double compute_layer_fluxes(const hydraulic_context& ctx, const column_cell& cell,
                            const column_step& step, const layer_flux_inputs& in,
                            soil_column& col, river_totals& river) {
  const int st = cell.soil_type;
  const int g = groundwater_layer(ctx, cell);
  const const_column_view z = col.geodetic_head;
  const const_column_view dz = col.thickness;
  const double dt = step.dt;

  // Permafrost: the soil below the thaw depth conducts as frozen ground, and
  // so does the surface when the top layer is frozen.
  const int frozen_from = first_frozen_layer(ctx, cell, dz);
  double top_flux = in.top_flux;
  if (frozen_from == 1 && std::fabs(top_flux) > ctx.frozen_ksat) {
    top_flux = std::copysign(ctx.frozen_ksat, top_flux);
  }
  col.q_down[step.above_first] = -top_flux;

  if (ctx.groundwater_flow && ctx.river != nullptr) {
    river_exchange_call call;
    call.row = cell.row;
    call.col = cell.col;
    call.soil_type = st;
    call.gw_layer = g;
    call.dt = dt;
    call.river_in = col.river_in;
    call.river_out = col.river_out;
    call.tracer_inflow = in.tracer_inflow;
    call.theta_max = col.theta_sat;
    call.theta_start = col.theta_old;
    call.theta_iter = col.theta_iter;
    call.z = z;
    call.head = col.hydraulic_head;
    call.thickness = dz;
    call.infiltration_total = &river.infiltration;
    call.exfiltration_total = &river.exfiltration;
    ctx.river->river_exchange(call);
  }

  // Tile drainage needs a drain layer and a positive spacing.
  const bool tiles = ctx.drainage_level != nullptr && in.drain_spacing > 0 &&
                     in.drain_spacing != ctx.nodata;
  const int drain_layer =
      tiles ? static_cast<int>(ctx.drainage_level[cell.row][cell.col]) : -1;
  const double slope = grid_value(ctx.tangens_beta, cell, 1.0);
  const double slope_factor = slope <= 1 ? slope : 1.0;
  const double density =
      ctx.drainage_density == nullptr ? 0.0 : ctx.drainage_density[cell.subbasin];
  double drainage = 0;

  // The relative conductivity of layer i + 1 at its mean content, kept for
  // the next boundary, which needs the same lookup for its upper layer; and
  // the table bracket of that lookup, where the interflow's lookup of the
  // same layer at the nearby iterate starts.
  int known_layer = std::numeric_limits<int>::min();
  double known_kr = 0;
  int known_bracket = 0;
  const layer_range r = flux_boundaries(ctx, step, g, col);
  for (int i = r.first; i <= r.last; ++i) {
    // Bracket of the last lookup of layer i (none unless the previous
    // boundary looked it up).
    int bracket_i = known_layer == i ? known_bracket : 0;
    const double f_i = ice_factor(ctx, col.liquid_fraction, i);
    const double f_b = ice_factor(ctx, col.liquid_fraction, i + 1);
    const double ks_i = saturated_conductivity(ctx, st, i, frozen_from);
    const double ks_b = saturated_conductivity(ctx, st, i + 1, frozen_from);
    double k;
    if (i == in.clay_layer || i + 1 == in.clay_layer) {
      const int c = in.clay_layer;
      k = relative_conductivity(ctx, st, i, (col.theta_old[c] + col.theta_iter[c]) / 2, f_i) *
          ctx.clay_ksat;
    } else if (i <= g) {
      if (known_layer != i) {
        bracket_i = 0;
        known_kr = conductivity_hinted(ctx, st, i, (col.theta_old[i] + col.theta_iter[i]) / 2, f_i,
                                       bracket_i);
      }
      double k_i = known_kr;
      int bracket_b = 0;
      double k_b = conductivity_hinted(ctx, st, i + 1,
                                       (col.theta_old[i + 1] + col.theta_iter[i + 1]) / 2, f_b,
                                       bracket_b);
      known_layer = i + 1;
      known_kr = k_b;
      known_bracket = bracket_b;
      const layer_ref upper = layer_of(ctx, st, i);
      const layer_ref lower = layer_of(ctx, st, i + 1);
      const double ratio = std::max(upper.record->maxratio, lower.record->maxratio);
      if (k_i > ratio * k_b) {
        k_b = k_i / ratio;
      } else if (k_b > ratio * k_i) {
        k_i = k_b / ratio;
      }
      if (k_i == 0) k_i = k_b;
      if (k_b == 0) k_b = k_i;
      k_i *= ks_i;
      k_b *= ks_b;
      if (i < g - 1) {
        k = std::max(k_i, k_b);
      } else {
        const double denominator = k_b * dz[i] + k_i * dz[i + 1];
        k = denominator > 0 ? k_i * k_b * (dz[i] + dz[i + 1]) / denominator : 0.0;
      }
    } else {
      k = ks_i;
    }
    double q = darcy_flux(k, col.hydraulic_head[i], col.hydraulic_head[i + 1], dz[i], dz[i + 1]);
    if (i == 0 && q > 0) q = 0;  // no water rises from the soil into the snow pack
    col.q_down[i] = q;

    // Interflow above the groundwater layer while the suction at the lower
    // boundary is below field capacity.
    // Without either outlet the interflow is 0 whatever the content: the
    // field capacity and the conductivity are not looked up.
    double interflow = 0;
    const bool outlet = ks_i > ks_b || (tiles && i == drain_layer);
    if (outlet && i < g && z[i] - col.hydraulic_head[i] < kFieldCapacitySuction) {
      const layer_ref rec = layer_of(ctx, st, i);
      const double theta = col.theta_iter[i];
      const double fc = rec.record->theta_from_suction(rec.layer, kFieldCapacitySuction);
      const double drainable = std::max(0.0, theta - fc) * dz[i] / dt;
      const double kr = conductivity_hinted(ctx, st, i, theta, f_i, bracket_i);
      if (ks_i > ks_b) {
        interflow = kr * ks_i * dz[i] * (i <= 0 ? ctx.snow_drainage_density : density * slope_factor);
      }
      if (tiles && i == drain_layer) {
        const double tile = std::min(drainable, 2 * kr * ks_i * dz[i] * ctx.cell_size /
                                                    (in.drain_spacing * in.drain_spacing));
        interflow += tile;
        drainage += tile;
      }
      interflow = std::min(interflow, drainable);
    }
    col.interflow[i] = interflow;
  }

  limit_carry carry;
  for (int j = r.first; j <= r.last; ++j) {
    if (j == 0) continue;
    col.q_down[j] = limit_flux(ctx, cell, j, col.theta_old[j], col.theta_old[j + 1],
                               col.q_down[j - 1], col.q_down[j], col.q_down[j + 1], dt, col, carry);
  }
  return drainage;
}

// ---------------------------------------------------------------------------
// Redistribution

namespace {

// The arrays of the balance; views into the column or into local copies.
struct balance_arrays {
  column_view theta_new, q, interflow, river_in, river_out;
  const_column_view thickness, theta_max, theta_min, theta_start, liquid_fraction;
};

// Takes up to `need` from a sink (interflow first, else river outflow under
// the outflow condition) and returns what it took.
double take_from_sinks(double need, int j, bool outflow_condition, const balance_arrays& a,
                       river_totals& river) {
  if (a.interflow[j] > 0) {
    const double t = std::min(a.interflow[j], need);
    a.interflow[j] -= t;
    return t;
  }
  if (outflow_condition && a.river_out[j] > 0) {
    const double t = std::min(a.river_out[j], need);
    a.river_out[j] -= t;
    river.exfiltration -= t;
    return t;
  }
  return 0;
}

int balance_passes(const hydraulic_context& ctx, int first, int last, double dt, int max_passes,
                   const balance_arrays& a, river_totals& river) {
  const bool river_rules = ctx.groundwater_flow && a.river_in && a.river_out;
  int passes = 0;
  bool out_of_bounds = true;
  while (out_of_bounds && passes < max_passes) {
    out_of_bounds = false;
    ++passes;
    for (int j = last; j >= first; --j) {
      double& q_b = a.q[j];
      double& q_t = a.q[j - 1];
      const double dz = a.thickness[j];
      const double v = a.theta_start[j];
      const double r_j = a.river_in.value_or_zero(j);
      const double l_j = a.river_out.value_or_zero(j);
      const double x = v + (q_b - q_t - a.interflow[j] - l_j + r_j) * dt / dz;
      a.theta_new[j] = x;

      if (x > a.theta_max[j]) {
        out_of_bounds = true;
        const double e = (x - a.theta_max[j]) * dz / dt;
        const bool inflow_condition = river_rules && ctx.river_mode >= 2 && a.river_in[j] > 0;
        // Gives back river inflow for an upward flux that cannot be placed.
        auto return_to_river = [&](double& flux) {
          if (!inflow_condition) return;
          const double t = std::min(a.river_in[j], -flux);
          a.river_in[j] -= t;
          river.infiltration -= t;
          flux += t;
        };
        if (q_t <= 0 && q_b <= 0) {
          q_t += e;
          if (q_t > 0 && inflow_condition) {
            const double t = std::min(a.river_in[j], q_t);
            a.river_in[j] -= t;
            river.infiltration -= t;
            q_t -= t;
          }
        } else if (q_t <= 0) {
          q_t += e;
          if (q_t > 0) {
            q_b -= q_t;
            q_t = 0;
            if (q_b < 0) return_to_river(q_b);
          }
        } else if (q_b >= 0) {
          q_b -= e;
          if (q_b < 0) return_to_river(q_b);
        } else if (inflow_condition) {
          const double t = std::min(a.river_in[j], e);
          a.river_in[j] -= t;
          river.infiltration -= t;
        }
      } else if (x < a.theta_min[j]) {
        out_of_bounds = true;
        const double se = j <= 0 ? ctx.se_snow : ctx.se_soil;
        const double frozen = a.liquid_fraction ? 1.0 - a.liquid_fraction[j] : 0.0;
        const double theta_min = a.theta_min[j] + (v - a.theta_min[j]) * frozen * se;
        double d;
        if (v > theta_min) {
          d = (theta_min - x) * dz / dt;
        } else if (v - x > 0) {
          d = (v - x) * dz / dt;
        } else {
          d = -q_b;
        }
        const bool outflow_condition = river_rules && ctx.river_mode >= 1 && a.river_out[j] > 0;
        if (q_t <= 0 && q_b <= 0) {
          q_b += d;
          if (q_b > 0) {
            if (a.interflow[j] > 0 || (outflow_condition && a.river_out[j] > 0)) {
              q_b -= take_from_sinks(q_b, j, outflow_condition, a, river);
            } else {
              q_b = 0;
            }
          }
        } else if (q_t <= 0) {
          if (a.interflow[j] > 0) {
            a.interflow[j] = std::max(0.0, a.interflow[j] - d);
          } else if (outflow_condition) {
            const double t = std::min(a.river_out[j], d);
            a.river_out[j] -= t;
            river.exfiltration -= t;
          }
        } else if (q_b <= 0) {
          q_t -= d;
          if (q_t < 0) {
            q_b -= q_t;
            q_t = 0;
            if (q_b > 0) q_b -= take_from_sinks(q_b, j, outflow_condition, a, river);
          }
        } else {
          q_t -= d;
          if (q_t < 0) q_t += take_from_sinks(-q_t, j, outflow_condition, a, river);
        }
      }
      if (a.interflow[j] < 0) a.interflow[j] = 0;
    }
  }
  return passes;
}

balance_arrays column_balance_arrays(const soil_column& col) {
  return {col.theta_new, col.q_down, col.interflow, col.river_in, col.river_out,
          col.thickness, col.theta_sat, col.theta_res, col.theta_old, col.liquid_fraction};
}

}  // namespace

int redistribute_excess(const hydraulic_context& ctx, const column_cell& cell,
                        const column_step& step, int max_passes, soil_column& col,
                        river_totals& river) {
  const layer_range r = active_layers(ctx, step, groundwater_layer(ctx, cell), 3, col);
  return balance_passes(ctx, r.first, r.last, step.dt, max_passes, column_balance_arrays(col),
                        river);
}

int redistribute_excess_local(const hydraulic_context& ctx, const column_cell& cell,
                              const column_step& step, int max_passes, soil_column& col,
                              river_totals& river) {
  const layer_range r = active_layers(ctx, step, groundwater_layer(ctx, cell), 3, col);
  if (r.last < r.first) return redistribute_excess(ctx, cell, step, max_passes, col, river);

  // Positions r.first - 1 .. r.last of ten arrays, one block after another.
  constexpr int kArrays = 10;
  constexpr int kStackPositions = 256;
  const int length = r.last - r.first + 2;
  std::array<double, kArrays * kStackPositions> on_stack;
  std::vector<double> on_heap;  // only for columns longer than the stack copies
  double* block = on_stack.data();
  if (length > kStackPositions) {
    on_heap.resize(static_cast<std::size_t>(kArrays) * length);
    block = on_heap.data();
  }
  const int origin = r.first - 1;
  // Local view k: position p lives at block[k * length + p - origin].
  auto local = [&](int k) { return column_view::at_zero(block + k * length - origin); };
  const balance_arrays src = column_balance_arrays(col);
  balance_arrays a{local(0), local(1), local(2), col.river_in ? local(3) : column_view{},
                   col.river_out ? local(4) : column_view{},
                   local(5), local(6), local(7), local(8),
                   col.liquid_fraction ? const_column_view(local(9)) : const_column_view{}};
  for (int p = origin; p <= r.last; ++p) {
    a.theta_new[p] = src.theta_new ? src.theta_new[p] : 0.0;
    a.q[p] = src.q[p];
    a.interflow[p] = src.interflow[p];
    if (a.river_in) a.river_in[p] = src.river_in[p];
    if (a.river_out) a.river_out[p] = src.river_out[p];
    local(5)[p] = src.thickness[p];
    local(6)[p] = src.theta_max[p];
    local(7)[p] = src.theta_min[p];
    local(8)[p] = src.theta_start[p];
    if (a.liquid_fraction) local(9)[p] = src.liquid_fraction[p];
  }
  const int passes = balance_passes(ctx, r.first, r.last, step.dt, max_passes, a, river);
  for (int p = origin; p <= r.last; ++p) {
    src.q[p] = a.q[p];
    if (p >= r.first) {
      src.theta_new[p] = a.theta_new[p];
      src.interflow[p] = a.interflow[p];
      if (a.river_in) src.river_in[p] = a.river_in[p];
      if (a.river_out) src.river_out[p] = a.river_out[p];
    }
  }
  return passes;
}

// ---------------------------------------------------------------------------
// Saturation update

saturation_update update_saturation(const hydraulic_context& ctx, const column_cell& cell,
                                    const column_step& step, int iteration, soil_column& col) {
  const layer_range r = active_layers(ctx, step, groundwater_layer(ctx, cell), 0, col);
  saturation_update result;
  if (iteration > 3) result.averaging_count = iteration - 3;
  for (int j = r.first; j <= r.last; ++j) {
    double theta = col.theta_old[j] + (col.q_down[j] - col.q_down[j - 1] - col.interflow[j] -
                                       col.river_out.value_or_zero(j) +
                                       col.river_in.value_or_zero(j)) *
                                          step.dt / col.thickness[j];
    theta = std::clamp(theta, 0.0, 1.0);
    const double previous = col.theta_iter[j];
    result.max_change = std::max(result.max_change, std::fabs(previous - theta));
    col.theta_iter[j] = theta;
    if (iteration <= 3) {
      col.theta_relaxed[j] = (theta + previous) / 2;
    } else {
      const double c = result.averaging_count;
      col.theta_relaxed[j] = (c * col.theta_relaxed[j] + theta) / (c + 1);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Macropores

double macropore_infiltration(const hydraulic_context& ctx, int soil_type, double& input_rate,
                              double dt, soil_column& col, column_view capacity,
                              column_view inflow) {
  const SoilRecord& soil = ctx.soil_table[soil_type];
  const int n = ctx.soil_layers;
  if (!(input_rate > soil.PMacroThresh) || !(soil.MacroDepth - col.thickness[1] / 2 > 0)) return 0;

  // Capacities of the layers whose middle lies above MacroDepth.
  int deepest = 1;
  double top = 0;
  for (int i = 1; i <= n; ++i) {
    const double middle = top + col.thickness[i] / 2;
    if (i == 1 || middle < soil.MacroDepth) {
      capacity[i] = soil.MacroCapacity * std::pow(soil.CapacityRedu, middle);
      deepest = i;
    } else {
      capacity[i] = 0;
    }
    top += col.thickness[i];
  }

  // Rates in m/s and thicknesses in m: amounts over the step are metres of
  // water, and a layer's free room (theta_s - theta) dz is one too.
  double c = std::min(input_rate - soil.PMacroThresh, soil.MacroCapacity);
  if (c <= 0) return 0;
  double taken = 0;  // amount over the step [m]
  for (int i = deepest; i >= 1 && c > 0; --i) {
    const double dz = col.thickness[i];
    const double free = (col.theta_sat[i] - col.theta[i]) * dz;
    if (!(free > 0)) continue;
    if (c * dt > free && capacity[i] * dt > free) {
      col.theta[i] = col.theta_sat[i];
      inflow[i] = free / dt;
      c -= free / dt;
      taken += free;
    } else if (c > capacity[i]) {
      col.theta[i] += capacity[i] * dt / dz;
      inflow[i] = capacity[i];
      c -= capacity[i];
      taken += capacity[i] * dt;
    } else {
      col.theta[i] += c * dt / dz;
      inflow[i] = c;
      taken += c * dt;
      c = 0;
    }
  }
  input_rate -= taken / dt;
  return taken / dt;
}

// ---------------------------------------------------------------------------
// Infiltration excess

infiltration_result infiltration_excess(const hydraulic_context& ctx, const column_cell& cell,
                                        int clay_layer, double time_factor,
                                        const soil_column& col, double& input) {
  const SoilRecord& soil = ctx.soil_table[cell.soil_type];
  infiltration_result result;

  double depth = -grid_value(ctx.gw_distance, cell, 0.0);
  if (ctx.clay_depth != nullptr && clay_layer > 0) {
    double top = 0;
    for (int i = 1; i < clay_layer; ++i) top += col.thickness[i];
    depth = std::max(top, col.thickness[1] + 0.01);
  }
  depth = std::min(depth, 1.0);
  result.depth = depth;

  // Free storage above the evaluation depth; none when the table stands at
  // or above the surface.
  const int deficit_layer = std::min(2, ctx.soil_layers);
  double deficit = 0;
  if (depth > 0) {
    const double mean = mean_over_depth(ctx, cell.soil_type, col.thickness, col.theta, 0, 0, depth);
    deficit = std::max(0.0, (1 - mean) * soil.theta_sat[deficit_layer]);
  }
  const double storage = 1000 * deficit;

  double unbound_flag = 0;
  double& flag = ctx.infiltration_saturation != nullptr
                     ? ctx.infiltration_saturation[cell.row][cell.col]
                     : unbound_flag;
  const double capacity = time_factor * soil.get_ksat()[1];
  const double p = input;
  if (p <= capacity || capacity <= 0 || deficit == 0) {
    if (storage < p) {
      result.excess = p - storage;
      input = storage;
      flag = 1;
    } else {
      flag = 0;
    }
    result.infiltration = input;
    return result;
  }

  // Green and Ampt with ponding.
  const double v = deficit * soil.suction;
  double f0;
  double a;
  if (flag < 0.5) {
    const double ponding = (v / p) / (p / capacity - 1);
    if (ponding > 1) {
      flag = 0;
      result.infiltration = input;
      return result;
    }
    f0 = ponding * p;
    a = capacity * (1 - ponding);
  } else {
    f0 = 0;
    a = capacity;
  }
  double f = a / 2 + std::sqrt(f0 * f0 + a * a / 4 + (2 * v + f0) * a);
  f = std::min(std::clamp(f, 0.0, p), storage);
  result.excess = p - f;
  input = f;
  flag = 1;
  result.infiltration = f;
  return result;
}

// ---------------------------------------------------------------------------
// Root water uptake and soil evaporation

int withdraw_evapotranspiration(const hydraulic_context& ctx, int soil_type,
                                const uptake_demand& demand, double& root_depth,
                                const soil_column& col, const uptake_arrays& out) {
  const SoilRecord& soil = ctx.soil_table[soil_type];
  const int n = ctx.soil_layers;
  const const_column_view z = col.geodetic_head;
  const const_column_view dz = col.thickness;

  for (int i = 1; i <= n; ++i) {
    out.root_fraction[i] = 0;
    out.root_weight[i] = 0;
    out.transpiration[i] = 0;
    out.evaporation[i] = 0;
  }

  // Root weights (1 + a x/Z)(1 - x/Z) part/Z over the root zone, normalised.
  root_depth = std::max(root_depth, dz[1]);
  const double zr = root_depth;
  const double bottom = z[0] - zr - 1e-5;
  int roots = 0;
  double sum = 0;
  double top = 0;
  for (int i = 1; i <= n && z[i - 1] > bottom; ++i) {
    const double part = z[i] >= bottom ? dz[i] : z[i - 1] - bottom;
    const double x = (top + part / 2) / zr;
    out.root_fraction[i] = part / zr;
    out.root_weight[i] = (1 + demand.root_dist * x) * (1 - x) * part / zr;
    sum += out.root_weight[i];
    top += part;
    roots = i;
  }
  if (sum > 0) {
    for (int i = 1; i <= roots; ++i) out.root_weight[i] /= sum;
  }

  // Moisture stress; withheld uptake moves to the next layer down.
  const int shift_limit = std::min(demand.shift_limit, roots);
  double shortfall = 0;
  for (int i = 1; i <= roots; ++i) {
    double theta_dry = soil.theta_from_suction(i, demand.h_redu_dry);
    if (soil.theta_res[i] >= theta_dry) theta_dry = (2 * soil.theta_res[i] + soil.theta_sat[i]) / 3;
    const double theta = col.theta[i];
    const double theta_s = col.theta_sat[i];
    const double theta_w = col.theta_res[i];
    double reduction = 1;
    if (theta > demand.t_redu_wet * theta_s) {
      reduction = interpolate_linear(demand.t_redu_wet * theta_s, 1.0, theta_s,
                                     demand.limit_redu_wet, std::min(theta_s, theta));
    } else if (theta < theta_dry) {
      reduction = theta <= theta_w ? 0.0 : (theta - theta_w) / (theta_dry - theta_w);
    }
    if (reduction >= 1) continue;
    const double kept = out.root_weight[i] * reduction;
    const double withheld = out.root_weight[i] - kept;
    out.root_weight[i] = kept;
    if (i < roots && i + 1 <= shift_limit) {
      const double moved = std::min(withheld, 2 * out.root_weight[i + 1]);
      out.root_weight[i + 1] += moved;
      shortfall += withheld - moved;
    } else {
      shortfall += withheld;
    }
  }

  for (int i = 1; i <= roots; ++i) {
    out.transpiration[i] = demand.potential_rate * demand.share * out.root_weight[i];
    out.withdrawal[i] += out.transpiration[i];
  }

  // Soil evaporation from the top layers down to the evaporation depth.
  double e = demand.evaporation_demand + demand.share * demand.potential_rate * shortfall;
  double reached = 0;
  for (int i = 1; i <= n && demand.evaporation_depth > reached; ++i) {
    const double theta = col.theta[i];
    const double dry = 1 - theta / col.theta_sat[i];
    double e_i = (1 - dry * dry) * e;
    if (theta <= (demand.share * out.transpiration[i] + e_i) * demand.dt / dz[i]) {
      e_i = (1 - demand.share) * theta * dz[i] / demand.dt;
    }
    const double given = std::min(e, e_i);
    out.evaporation[i] = given;
    out.withdrawal[0] += given;
    e -= given;
    reached += dz[i];
  }
  return roots;
}

// ---------------------------------------------------------------------------
// Depth integrals

double mean_over_depth(const hydraulic_context& ctx, int soil_type, const_column_view thickness,
                       const_column_view values, int mode, double upper, double lower) {
  const SoilRecord& soil = ctx.soil_table[soil_type];
  const int n = ctx.soil_layers;
  if (lower <= 0 || upper < -1e-4) return ctx.nodata;
  double column_depth = 0;
  for (int i = 1; i <= n; ++i) column_depth += thickness[i];
  double limit = column_depth - 1e-8;
  if (lower <= limit && lower != kWholeColumn) limit = lower;
  const double range = limit - upper;
  if (range <= 1e-8) return 1.0;

  double result = 0;
  double top = 0;
  for (int i = 1; i <= n && top < limit; ++i) {
    const double bottom = top + thickness[i];
    const double from = std::max(top, upper);
    const double to = std::min(bottom, limit);
    if (to > from) {
      const double part = to - from;
      if (mode == 1) {
        result += values[i] * part;
      } else {
        result += values[i] / soil.theta_sat[i] * part / range;
      }
    }
    top = bottom;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Lower boundary

double groundwater_boundary_flux(const hydraulic_context& ctx, const column_cell& cell,
                                 const boundary_flux_inputs& in, const soil_column& col,
                                 const river_totals& river) {
  const int g1 = in.current_layer;
  if (ctx.external_gw_table) return g1 <= 1 ? 0.0 : -in.f * col.q_down[g1 - 1];

  const SoilRecord& soil = ctx.soil_table[cell.soil_type];
  const const_column_view z = col.geodetic_head;
  const int g0 = in.stored_layer;
  const double h0 = in.start_head;
  const double h1 = in.current_head;
  double t = 0;
  if (g0 == g1) {
    const int g = g1;
    const double w = std::min(h0, h1);
    const double theta = h1 <= h0 ? col.theta[g] : col.theta_old[g];
    const double unsaturated = z[g - 1] - w;
    if (unsaturated != 0) {
      const double u = (soil.thickness[g] * theta - (w - z[g]) * col.theta_sat[g]) / unsaturated;
      t = (col.theta_sat[g] - u) * (h1 - h0) * 1000;
    }
  } else if (g0 < g1) {
    t = (col.theta_sat[g0] - col.theta[g0]) * (z[g0] - h0) * 1000;
    for (int i = g0 + 1; i <= g1; ++i) {
      t += (col.theta[i] - col.theta_old[i]) * soil.thickness[i] * 1000;
    }
  } else {
    const double before_rise = col.theta[g1] - in.dt * col.gw_rise_flux[g1] / col.thickness[g1];
    t = (col.theta_sat[g1] - before_rise) * (h1 - z[g1]) * 1000;
    for (int i = g1 + 1; i <= g0; ++i) {
      t += (col.theta[i] - col.theta_old[i]) * soil.thickness[i] * 1000;
    }
  }
  double outflow = grid_value(ctx.baseflow, cell, 0.0) + col.gw_rise_flux[0];
  if (ctx.groundwater_flow) outflow += river.exfiltration - river.infiltration;
  return t + in.f * outflow;
}

}  // namespace hydraulics
