// The soil column solver (see the header).
#include "soil/column_solver.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <sstream>
#include <tuple>
#include <string>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/printf_string.h"
#include "framework/region_exceptions.h"
#include "parameters/landuse_record.h"
#include "soil/groundwater_table.h"
#include "soil/root_uptake.h"
#include "soil/water_steps.h"

namespace column_solver {

namespace {

constexpr double kPondLakeThreshold = 1.0;  // pond [mm] below which a lake cell takes macropores
constexpr double kWholeColumn = 9999.0;     // lower depth of mean_over_depth for the whole profile

// A land-use code of the grid that the table does not hold: recorded in the
// loop, reported after it.
struct landuse_code_error {
  int layer;
  double value;
};

double value_at(double** grid, int r, int c, double fallback = 0.0) {
  return grid == nullptr ? fallback : grid[r][c];
}
void set_at(double** grid, int r, int c, double value) {
  if (grid != nullptr) grid[r][c] = value;
}
void add_at(double** grid, int r, int c, double value) {
  if (grid != nullptr) grid[r][c] += value;
}

// Index of the layer that holds the clay depth d (nl when d lies below the
// column), -9999 without a clay depth.
int clay_layer_of(const column_inputs& in, const column_work& w) {
  const column_grids& g = in.grids;
  const int r = w.cell.row, c = w.cell.col;
  if (g.clay_depth == nullptr || !(g.clay_depth[r][c] > 0)) return -9999;
  const int n = in.ctx.soil_layers;
  const double d = g.clay_depth[r][c];
  double depth = 0;
  for (int l = 1; l <= n; ++l) {
    depth += w.col.thickness[l];
    if (depth >= d) return l;
  }
  return n;
}

const LanduseRecord& landuse_of(const column_inputs& in, int k, int r, int c) {
  const double value = in.grids.landuse[static_cast<std::size_t>(k)][r][c];
  const int position = static_cast<int>(value);
  if (!(value >= 1) || position > in.settings.landuse_count || in.settings.landuse_table == nullptr) {
    throw landuse_code_error{k, value};
  }
  return in.settings.landuse_table[position];
}

bool landuse_present(const column_inputs& in, int k, int r, int c) {
  return k >= 1 && k <= in.settings.landuse_layers &&
         in.grids.landuse[static_cast<std::size_t>(k)][r][c] > in.ctx.nodata;
}

// Part of the transpiration demand of the present land-use layers that
// stored surface water (pond or silting-up water) serves; returns the rest.
double serve_transpiration(const column_inputs& in, column_work& w, double water) {
  const int r = w.cell.row, c = w.cell.col;
  for (int k = 1; k <= in.settings.landuse_layers; ++k) {
    if (!landuse_present(in, k, r, c)) continue;
    const double taken = std::min(water, w.potential[static_cast<std::size_t>(k)]);
    w.real[static_cast<std::size_t>(k)] += taken;
    w.potential[static_cast<std::size_t>(k)] -= taken;
    water -= taken;
  }
  return water;
}

}  // namespace

column_work::column_work(int soil_layers, int snow_layers) : n_(soil_layers), m_(snow_layers) {
  // Every array spans positions -m..n+1: the column and one spare position
  // below it, zero-filled.
  const std::size_t length = static_cast<std::size_t>(n_ + m_ + 2);
  constexpr int kArrays = 27;
  store_.assign(length * kArrays, 0.0);
  int next = 0;
  auto take = [&] { return column_view(store_.data() + length * static_cast<std::size_t>(next++), m_); };
  col.thickness = take();
  col.theta_sat = take();
  col.theta_res = take();
  col.theta = take();
  col.theta_old = take();
  col.theta_iter = take();
  col.theta_new = take();
  col.theta_relaxed = take();
  col.suction_old = take();
  col.hydraulic_head = take();
  col.geodetic_head = take();
  col.q_down = take();
  col.interflow = take();
  col.river_in = take();
  col.river_out = take();
  col.gw_rise_flux = take();
  theta_fc = take();
  gw_drain_flux = take();
  et_layer = take();
  et_total = take();
  evaporation_layer = take();
  root_fraction = take();
  root_weight = take();
  uptake_demand = take();
  macro_capacity = take();
  macro_inflow = take();
}

void column_work::enable_heat() {
  if (!heat_store_.empty()) return;
  const std::size_t length = static_cast<std::size_t>(n_ + m_ + 2);
  constexpr int kArrays = 30;
  heat_store_.assign(length * kArrays, 0.0);
  int next = 0;
  auto take = [&] {
    return column_view(heat_store_.data() + length * static_cast<std::size_t>(next++), m_);
  };
  heat.temperature = take();
  heat.liquid = take();
  heat.slope = take();
  heat.lambda = take();
  heat.capacity = take();
  heat.q_heat = take();
  heat.change = take();
  heat.before = take();
  heat.system.lower = take();
  heat.system.diagonal = take();
  heat.system.upper = take();
  heat.system.rhs = take();
  heat.system.solution = take();
  heat_start = take();
  heat_water_flux = take();
  lambda_memo.theta = take();
  lambda_memo.liquid = take();
  lambda_memo.lambda = take();
  lambda_memo.solid_part = take();
  snow_arrived = take();
  snow_arrived_liquid = take();
  snow_arrived_enthalpy = take();
  snow_left = take();
  snow_heat_start = take();
  snow_heat_before = take();
  snow_heat_in = take();
  snow_latent_liquid = take();
  snow_left_liquid = take();
  snow_left_enthalpy = take();
  heat_retry = take();
  col.liquid_fraction = heat.liquid;
}

std::vector<double> n_factors_of_day(DiagStream& log, const LanduseRecord* table, int count,
                                     int day, int month, int year) {
  std::vector<double> out(static_cast<std::size_t>(std::max(count, 0)) + 1, -10000.0);
  for (int k = 1; k <= count; ++k) {
    out[static_cast<std::size_t>(k)] = table[k].n_factor_at(log, day, month, year);
  }
  return out;
}

std::vector<std::vector<double>> freezing_thresholds(const SoilRecord* table, int types,
                                                     int layers, double se) {
  std::vector<std::vector<double>> out(static_cast<std::size_t>(std::max(types, 0)) + 1);
  for (int t = 1; t <= types; ++t) {
    std::vector<double>& v = out[static_cast<std::size_t>(t)];
    v.assign(static_cast<std::size_t>(layers) + 1, 0.0);
    for (int l = 1; l <= layers; ++l) {
      v[static_cast<std::size_t>(l)] = heat::freezing_threshold(table[t], l, se);
    }
    v[0] = v.size() > 1 ? v[1] : 0.0;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Heat transfer of a cell

namespace {

// With snow on the soil and the snow model's energy balance, the surface
// temperature and n-factor come from the pack: the top layer's temperature
// while the balance is not positive, else the temperature whose flux
// through the upper half of the top layer carries the balance into the
// pack (not below 0 C), or the snow model's surface temperature while the
// pack freezes. The layer properties of the heat step must be computed
// before.
//
// Mended, with its reason: the snow model's surface temperature once
// entered with the freezing n-factor. That temperature already is the one
// of the snow surface; the n-factor (0.6 in the examples) moved it towards
// 0 C, so that a surface colder than the top layer warmed the layer. It
// enters as it is (n-factor 1), as the top layer's temperature does.
//
// Mended, with its reason: the balance's temperature once spread the
// balance over the top two layers and was clipped at the air temperature
// plus 13 K. A pack taken over from the snow model lies in one top layer
// metres thick, so that temperature came out at hundreds of degrees, the
// clip bound in most warm steps and let a small share of the balance in:
// melt fell as the days grew warmer. The heat step drives its surface flux
// 2 lambda / dz (n_f T_s - T_top) over half the top layer; T_s is the one
// that makes this flux the balance.
void snow_surface(const column_inputs& in, column_work& w, heat::heat_boundary& b) {
  const column_snow& sn = *in.snow;
  if (sn.energy_balance == nullptr) return;
  const int r = w.cell.row, c = w.cell.col;
  const heat::heat_parameters& p = in.heat->params;
  const double surftemp = value_at(sn.surface_temperature, r, c);
  double e = sn.energy_balance[r][c];
  if (e == 0 && surftemp < 273.16) {
    b.surface = std::max(surftemp - 273.16, b.air - 13);
    b.n_factor = 1;
    return;
  }
  const int top = w.top + 1;
  const double t_top = w.heat.temperature[top];
  if (e <= 0) {
    b.surface = t_top;
    b.n_factor = 1;
    return;
  }
  if (top == 0) {
    // A single layer takes no more energy than melts it.
    const double water = w.col.thickness[top] * 1000 * w.col.theta[top];
    const double liquid = water * w.heat.liquid[top];
    const double ice = water - liquid;
    const double most = (337500 * liquid - (4187 * liquid + 2100 * ice) * t_top) /
                        (60 * sn.step_minutes);
    if (most < e) {
      e = most;
      sn.energy_balance[r][c] = most;
    }
  }
  const double nf = p.nf_thawing;
  const double carried = w.col.thickness[top] * e / (2 * w.heat.lambda[top]) + t_top;
  b.surface = nf > 0 ? std::max(carried / nf, 0.0) : 0.0;
  b.n_factor = nf;
}

// Air temperature, surface temperature and n-factor of the cell, the
// boundary values below the column and the temperature of exchanged water.
void set_heat_boundary(const column_inputs& in, column_work& w) {
  const column_heat& h = *in.heat;
  const column_grids& g = in.grids;
  const int r = w.cell.row, c = w.cell.col;
  heat::heat_boundary& b = w.boundary;
  b.air = value_at(h.air, r, c);
  b.surface = b.air;
  double of_day = -10000, freezing = -10000, thawing = -10000;
  if (in.settings.landuse_layers >= 1 && landuse_present(in, 1, r, c)) {
    const LanduseRecord& use = landuse_of(in, 1, r, c);
    const int position = static_cast<int>(g.landuse[1][r][c]);
    if (h.nf_of_day != nullptr) of_day = h.nf_of_day[position];
    freezing = use.get_nf_freezing();
    thawing = use.get_nf_thawing();
  }
  b.n_factor = heat::resolve_n_factor(of_day, freezing, thawing, b.air, h.params);
  if (in.snow != nullptr && w.top < 0) snow_surface(in, w, b);
  b.lower = value_at(h.lower, r, c);
  b.lower_heat_flux = h.heat_flux_below != nullptr;
  b.heat_flux_below = value_at(h.heat_flux_below, r, c);
  b.water_temperature = value_at(g.snow_solid, r, c) > 0 ? 0.0 : b.air;
}

// A snow layer whose freezing curve gives more liquid at its temperature
// than the layer holds would, in cooling, set free the latent heat of water
// it does not have: the heat steps would take that heat out of the layer
// and the pack's bookkeeping would have to pay for it by cooling the layer
// far below its neighbours. The latent term of such a layer's heat
// capacity shrinks to the share of the curve's liquid the layer holds
// (none where it holds no liquid), so that freezing all of it sets free no
// more than the latent heat of its liquid. liquid: what each snow layer
// holds [mm], by position.
void limit_snow_latent(const column_inputs& in, column_work& w, const_column_view liquid) {
  if (!w.snow_cell || in.snow == nullptr) return;
  for (int q = w.top + 1; q <= 0; ++q) {
    const double curve =
        (w.col.theta[q] - w.col.theta_res[q]) * w.col.thickness[q] * 1000 * w.heat.liquid[q];
    if (!(w.heat.slope[q] > 0) || !(curve > liquid[q])) continue;
    const double share = std::max(liquid[q], 0.0) / curve;
    w.heat.capacity[q] -= (1 - share) * w.heat.slope[q];
    w.heat.slope[q] *= share;
  }
}

// The liquid each snow layer of the cell holds, by position.
const_column_view stored_snow_liquid(const column_inputs& in, const column_work& w) {
  const column_snow& sn = *in.snow;
  return const_column_view::at_zero(sn.liquid[w.cell.row][w.cell.col] + sn.layers);
}

// Heat step count of the sub-step from a trial step over the model step;
// the temperatures stay as they are. Of the trial's values the sub-step
// reads only the liquid fractions (the hydraulics of the first water step
// see them) and the change of the top layer: without dumps, which show the
// trial's conductivities and fluxes, only the top layer's conductivity and
// change are computed.
int heat_step_count(const column_inputs& in, column_work& w) {
  const column_heat& h = *in.heat;
  const int n = in.ctx.soil_layers;
  const int a = w.top;
  const bool whole = in.dumps != nullptr;
  heat::layer_properties(in.ctx, *h.factors, h.params, w.cell.soil_type, a, w.col, w.heat,
                         &w.lambda_memo, !whole);
  if (w.snow_cell && in.snow != nullptr) limit_snow_latent(in, w, stored_snow_liquid(in, w));
  set_heat_boundary(in, w);
  const heat::heat_boundary& b = w.boundary;
  const int trial_seconds = static_cast<int>(in.settings.step_seconds);
  const bool explicit_scheme = h.params.method < 11;
  // The explicit scheme's stability bound needs every layer's conductivity.
  if (explicit_scheme && !whole) {
    heat::layer_properties(in.ctx, *h.factors, h.params, w.cell.soil_type, a, w.col, w.heat,
                           &w.lambda_memo);
  }
  double top_change;
  if (whole) {
    heat::heat_flux(a, n, w.heat.q_heat, w.heat.lambda, w.col.thickness, w.heat.temperature,
                    b.lower, b.air, b.n_factor, b.surface);
    heat::temperature_change(a, n, w.heat.change, w.heat.q_heat, w.heat.capacity,
                             w.col.thickness, trial_seconds);
    top_change = w.heat.change[a + 1];
  } else {
    top_change = heat::top_layer_change(a, n, w.heat.lambda, w.heat.capacity, w.col.thickness,
                                        w.heat.temperature, b.lower, b.air, b.n_factor,
                                        b.surface, trial_seconds);
  }
  int count = heat::heat_step_count(top_change, b.air, w.heat.temperature[a + 1],
                                    in.settings.step_seconds, h.params.shortest_step,
                                    h.params.longest_step);
  if (explicit_scheme) {
    // As many steps as the stability bound needs, while they are not
    // shorter than the shortest heat step; beyond that the heat steps of
    // the sub-step that exceed the bound are solved implicitly.
    const double substep = in.settings.step_seconds / in.settings.substeps;
    const double bound = heat::explicit_stable_step(a, n, w.heat.lambda, w.heat.capacity,
                                                    w.col.thickness);
    const double allowed =
        std::max({1.0, static_cast<double>(count), std::floor(substep / h.params.shortest_step)});
    const double needed = bound > 0 ? std::ceil(substep / bound) : allowed + 1;
    if (needed <= allowed) count = std::max(count, static_cast<int>(needed));
  }
  return count;
}

constexpr double kNodataHeat = -9999.0;

void run_heat_steps(const column_inputs& in, column_work& w) {
  const column_heat& h = *in.heat;
  // The heat the steps book into each snow layer (its capacity, latent
  // term included, times thickness times its change of temperature).
  // Layers the heat steps do not reach (above the top index) keep no
  // start temperature: their split stays by the liquid fraction. The
  // liquid each layer holds follows the latent heat its steps booked, so
  // that a later step of the same water step draws no latent heat from
  // liquid that an earlier one froze.
  const bool snow = w.snow_cell && w.snow_heat_in && in.snow != nullptr;
  if (snow) {
    const const_column_view stored = stored_snow_liquid(in, w);
    for (int q = 1 - in.ctx.snow_layers; q <= 0; ++q) {
      w.snow_heat_start[q] = q > w.top ? w.heat.temperature[q] : kNodataHeat;
      w.snow_heat_in[q] = 0;
      w.snow_latent_liquid[q] = q > w.top ? stored[q] : 0.0;
    }
  }
  auto book = [&] {
    if (!snow) return;
    for (int q = w.top + 1; q <= 0; ++q) {
      const double change = w.heat.temperature[q] - w.snow_heat_before[q];
      w.snow_heat_in[q] += w.heat.capacity[q] * w.col.thickness[q] * change;
      w.snow_latent_liquid[q] = std::max(
          0.0, w.snow_latent_liquid[q] +
                   w.heat.slope[q] * w.col.thickness[q] * change / h.params.latent_heat);
    }
  };
  auto before = [&] {
    if (!snow) return;
    for (int q = w.top + 1; q <= 0; ++q) w.snow_heat_before[q] = w.heat.temperature[q];
  };
  // One heat step. The latent term of a steep curve, taken at the start of
  // the step, can draw more latent heat from a cooling snow layer than the
  // liquid it still holds can give (the step keeps the layer near its
  // curve while heat flows out, and the pack's bookkeeping then has to take
  // that heat out of the layer's ice, far below any neighbour): the step is
  // then solved again from its start with no latent term for such layers,
  // whose liquid the bookkeeping freezes afterwards.
  auto advance = [&](const heat::heat_parameters& params) {
    const int n = in.ctx.soil_layers;
    if (snow) {
      for (int q = w.top + 1; q <= n; ++q) w.heat_retry[q] = w.heat.temperature[q];
    }
    heat::advance_heat(n, params, w.top, w.heat_dt, w.boundary, w.col, w.heat, w.macro_inflow,
                       w.heat_water_flux);
    if (!snow) return;
    bool again = false;
    for (int q = w.top + 1; q <= 0; ++q) {
      const double drawn =
          w.heat.slope[q] * w.col.thickness[q] * (w.heat_retry[q] - w.heat.temperature[q]);
      if (drawn > h.params.latent_heat * w.snow_latent_liquid[q]) {
        w.heat.capacity[q] -= w.heat.slope[q];
        w.heat.slope[q] = 0;
        again = true;
      }
    }
    if (!again) return;
    for (int q = w.top + 1; q <= n; ++q) w.heat.temperature[q] = w.heat_retry[q];
    heat::advance_heat(n, params, w.top, w.heat_dt, w.boundary, w.col, w.heat, w.macro_inflow,
                       w.heat_water_flux);
  };
  for (int i = 0; i < w.heat_per_water; ++i) {
    // The surface of a snow pack needs the properties of its top layer.
    heat::layer_properties(in.ctx, *h.factors, h.params, w.cell.soil_type, w.top, w.col, w.heat,
                           &w.lambda_memo);
    if (snow) limit_snow_latent(in, w, w.snow_latent_liquid);
    set_heat_boundary(in, w);
    w.last_heat_implicit = false;
    if (h.params.method < 11) {
      // A step longer than the explicit scheme's bound on the current
      // properties would let the temperatures diverge: it is solved
      // implicitly.
      const double bound = heat::explicit_stable_step(w.top, in.ctx.soil_layers, w.heat.lambda,
                                                      w.heat.capacity, w.col.thickness);
      if (!(w.heat_dt <= bound)) {
        heat::heat_parameters implicit = h.params;
        implicit.method = 11;
        before();
        advance(implicit);
        book();
        w.last_heat_implicit = w.heat_fell_back = true;
        continue;
      }
    }
    before();
    advance(h.params);
    book();
  }
}

// Thaw depth, frozen ground in the saturated zone and the colmation grid
// after the last water step.
void finish_heat(const column_inputs& in, column_work& w) {
  const column_heat& h = *in.heat;
  const int n = in.ctx.soil_layers;
  const int r = w.cell.row, c = w.cell.col;
  const std::vector<double>& tf = (*h.thresholds)[static_cast<std::size_t>(w.cell.soil_type)];
  const const_column_view threshold = const_column_view::at_zero(tf.data());
  const double thaw =
      heat::thaw_depth(n, w.heat.temperature, threshold, w.col.geodetic_head, w.boundary.lower);
  set_at(h.thaw_depth, r, c, thaw);
  if (in.ctx.groundwater_flow) {
    const int g = static_cast<int>(in.grids.gw_level[r][c]);
    set_at(h.frozen_in_gw, r, c,
           heat::frozen_in_groundwater(n, g, thaw, w.heat.temperature, threshold,
                                       w.col.geodetic_head, w.col.thickness));
    if (h.colmation != nullptr) {
      double** source = w.heat.temperature[n] <= tf[static_cast<std::size_t>(n)]
                            ? h.colmation_frozen
                            : h.colmation_unfrozen;
      if (source != nullptr) h.colmation[r][c] = source[r][c];
    }
  }
}

// Dump mode: the column as a dump holds it (solver_dumps.h).
void take_snapshot(const column_inputs& in, const column_work& w, solver_dumps::dump_record& d) {
  const hydraulic_context& ctx = in.ctx;
  const column_grids& g = in.grids;
  const column_settings& s = in.settings;
  const int n = ctx.soil_layers, m = ctx.snow_layers;
  const int r = w.cell.row, c = w.cell.col;
  const bool heat = in.heat != nullptr;
  const bool snow = m > 0 && in.snow != nullptr;
  if (d.nl != n || d.ns != m || d.heat != heat || d.snow != snow ||
      d.landuse.size() != static_cast<std::size_t>(s.landuse_layers) + 1) {
    d.resize(n, m, s.landuse_layers, heat, snow);
  }
  d.root_layers = w.root_layers;
  d.mean_suction = w.mean_suction;
  d.input_rate = w.input_rate;
  d.baseflow = value_at(g.baseflow, r, c);
  for (int k = 0; k <= s.landuse_layers; ++k) {
    const auto kk = static_cast<std::size_t>(k);
    d.real_transpiration[kk] =
        kk < g.real_transpiration.size() ? value_at(g.real_transpiration[kk], r, c) : 0.0;
    if (k >= 1) d.landuse[kk] = kk < g.landuse.size() ? value_at(g.landuse[kk], r, c) : 0.0;
  }
  const soil_column& col = w.col;
  const std::pair<std::vector<double>*, column_view> arrays[] = {
      {&d.river_in, col.river_in},       {&d.river_out, col.river_out},
      {&d.suction_old, col.suction_old}, {&d.theta_old, col.theta_old},
      {&d.theta_iter, col.theta_iter},   {&d.hydraulic_head, col.hydraulic_head},
      {&d.geodetic_head, col.geodetic_head}, {&d.q_down, col.q_down},
      {&d.interflow, col.interflow},     {&d.theta_sat, col.theta_sat},
      {&d.thickness, col.thickness},     {&d.theta_fc, w.theta_fc},
      {&d.theta_res, col.theta_res},     {&d.theta, col.theta}};
  for (const auto& [to, from] : arrays) {
    for (int i = -m; i <= n; ++i) solver_dumps::dump_record::at(*to, m, i) = from[i];
  }
  if (heat) {
    const std::pair<std::vector<double>*, column_view> heat_arrays[] = {
        {&d.liquid, w.heat.liquid},     {&d.temperature, w.heat.temperature},
        {&d.lambda, w.heat.lambda},     {&d.latent, w.heat.slope},
        {&d.capacity, w.heat.capacity}, {&d.heat_flux, w.heat.q_heat}};
    for (const auto& [to, from] : heat_arrays) {
      for (int i = -m; i <= n; ++i) solver_dumps::dump_record::at(*to, m, i) = from[i];
    }
    // The new temperature of the last heat step as its scheme computed it:
    // the explicit change on the temperature before the step (before the
    // limits), or the solution of the implicit system.
    const bool explicit_scheme = in.heat->params.method < 11 && !w.last_heat_implicit;
    for (int i = -m; i <= n; ++i) {
      solver_dumps::dump_record::at(d.new_temperature, m, i) =
          explicit_scheme ? w.heat.before[i] + w.heat.change[i] : w.heat.system.solution[i];
    }
    d.heat_dt = w.heat_dt;
    d.heat_steps = static_cast<double>(w.heat_per_water) * w.water_steps;
    d.heat_per_water = w.heat_per_water;
    d.air = value_at(in.heat->air, r, c);
    d.surface = w.boundary.surface;
    d.n_factor = w.boundary.n_factor;
    d.lower = w.boundary.lower;
    d.heat_result = w.heat_result;
    d.heat_result_top = w.heat_result_top;
  }
  if (snow) {
    const column_snow& v = *in.snow;
    auto level = [&](double*** stack, int k) { return stack == nullptr ? 0.0 : stack[r][c][k]; };
    for (int k = 0; k <= m; ++k) {
      const auto kk = static_cast<std::size_t>(k);
      d.swe_solid[kk] = level(v.solid, k);
      d.swe_liquid[kk] = level(v.liquid, k);
      d.snow_density[kk] = level(v.density, k);
      d.snow_thickness[kk] = level(v.thickness, k);
    }
    d.upper_snow_index = value_at(v.upper_index, r, c);
    d.snow_solid = value_at(v.storage_solid, r, c);
    d.snow_liquid = value_at(v.storage_liquid, r, c);
    d.snow_total = value_at(v.storage_total, r, c);
  }
  d.soil_type = w.cell.soil_type;
  d.hour = s.hour;
  d.day = s.day;
  d.month = s.month;
  d.year = s.year;
  d.water_steps = w.water_steps;
  d.dt = w.dt;
  d.top = w.top;
}

// Dump mode, after the Richards iteration: the range checks; an event
// keeps its file bytes for the end of the pass, or writes them at once when
// the pass may write any number; the repair unless the run stops.
void check_and_dump(const column_inputs& in, column_work& w) {
  solver_dumps::dump_settings& settings = *in.dumps;
  take_snapshot(in, w, w.dump_now);
  const solver_dumps::range_flags flags = solver_dumps::check_ranges(w.dump_start, w.dump_now);
  if (!flags.any()) return;
  const int r = w.cell.row, c = w.cell.col;
  const column_settings& s = in.settings;
  solver_dumps::dump_event e;
  e.row = r;
  e.col = c;
  e.substep = w.step_index + 1;
  e.flags = flags;
  const std::int64_t limit = settings.files_per_pass();
  if (limit < 0 || w.dump_files_kept < limit) {
    e.name = solver_dumps::dump_file_name(s.rank, flags, r, c, e.substep, s.year, s.month, s.day,
                                          s.hour);
    e.binary = solver_dumps::binary_dump(w.dump_start, w.dump_now);
    if (in.heat != nullptr || in.snow != nullptr) {
      e.text = solver_dumps::text_dump(w.dump_start, w.dump_now);
    }
    if (limit < 0) {
      solver_dumps::write_file(e.name, e.binary);
      if (!e.text.empty()) solver_dumps::write_file(e.name + "_asc", e.text);
      e.binary.clear();
      e.text.clear();
    } else {
      e.has_files = true;
      ++w.dump_files_kept;
    }
  }
  w.dump_events.push_back(std::move(e));
  if (!settings.close_after_dump && settings.repair_after_dump) {
    solver_dumps::repair_target target;
    target.baseflow = in.grids.baseflow != nullptr ? &in.grids.baseflow[r][c] : nullptr;
    target.theta = w.col.theta.zero();
    target.temperature = in.heat != nullptr ? w.heat.temperature.zero() : nullptr;
    solver_dumps::repair(flags, w.dump_start, w.dump_now, target);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The layered snow pack of a cell

namespace {

constexpr double kNodata = -9999.0;

// The cell's snow layers as the bookkeeping of the pack sees them: solid
// and liquid water straight in their stacks, density through a view whose
// position p is stack level p + layers.
snow_layers::snow_pack snow_pack_of(const column_inputs& in, column_work& w) {
  const column_snow& sn = *in.snow;
  const int r = w.cell.row, c = w.cell.col;
  snow_layers::snow_pack pack;
  pack.m = sn.layers;
  pack.solid = sn.solid[r][c];
  pack.liquid = sn.liquid[r][c];
  pack.theta = w.col.theta;
  pack.theta_sat = w.col.theta_sat;
  pack.thickness = w.col.thickness;
  pack.liquid_fraction = w.heat.liquid;
  pack.density = column_view::at_zero(sn.density[r][c] + sn.layers);
  pack.temperature = w.heat.temperature;
  return pack;
}

// The top index: minus the number of snow layers holding solid water,
// counted from the one on the soil upward to the first without; the
// upper-index grid gets the number of the uppermost of them (layers + 1
// when none lies on the soil).
void recount_top(const column_inputs& in, column_work& w) {
  const column_snow& sn = *in.snow;
  const double* solid = sn.solid[w.cell.row][w.cell.col];
  int count = 0;
  for (int k = sn.layers; k >= 1 && solid[k] > 0; --k) ++count;
  w.top = -count;
  sn.upper_index[w.cell.row][w.cell.col] = w.top + 1 + sn.layers;
}

// Melt water released by the pack enters the first soil layer up to its
// free pores, the rest the second; what finds no room is returned.
double melt_into_soil(soil_column& col, int n, double water) {
  for (int l = 1; l <= std::min(2, n) && water > 0; ++l) {
    const double room = (col.theta_sat[l] - col.theta[l]) * col.thickness[l] * 1000;
    if (water < room) {
      col.theta[l] += water / (col.thickness[l] * 1000);
      return 0;
    }
    if (room > 0) {
      col.theta[l] = col.theta_sat[l];
      water -= room;
    }
  }
  return std::max(water, 0.0);
}

// Loads the snow positions of the column (all cleared when the cell carries
// no pack) and sets the top index and the water input of the sub-step.
void load_snow(const column_inputs& in, column_work& w, bool carries_pack) {
  const column_snow& sn = *in.snow;
  const int ns = sn.layers;
  const int r = w.cell.row, c = w.cell.col;
  const SoilRecord& rec = *sn.params.record;
  soil_column& col = w.col;
  for (int k = 1; k <= ns; ++k) {
    const int p = k - ns;
    const std::size_t i = static_cast<std::size_t>(k);
    col.theta_sat[p] = rec.theta_sat[i];
    col.theta_res[p] = rec.theta_res[i];
    col.thickness[p] = kNodata;
    col.theta[p] = kNodata;
    w.heat.temperature[p] = kNodata;
  }
  w.snow_excess = w.snow_to_soil = w.snow_direct = 0;
  w.top = 0;
  // Position 0 is the soil surface as well: without snow on the soil it
  // keeps what the soil gave it.
  const double theta0 = col.theta[0], head0 = col.hydraulic_head[0], q0 = col.q_down[0];
  auto soil_surface = [&] {
    col.theta[0] = theta0;
    col.hydraulic_head[0] = head0;
    col.q_down[0] = q0;
    col.thickness[0] = col.theta_sat[0] = col.theta_res[0] = 0;
    w.heat.temperature[0] = 0;
  };
  if (!carries_pack) {
    soil_surface();
    return;
  }
  const double* theta = sn.theta[r][c];
  const double* heads = sn.hydraulic_heads[r][c];
  const double* z = sn.geodetic_heights[r][c];
  const double* q = sn.q_down[r][c];
  const double* t = sn.temperature[r][c];
  const double* solid = sn.solid[r][c];
  const double* liquid = sn.liquid[r][c];
  double* thickness = sn.thickness[r][c];
  double* density = sn.density[r][c];
  for (int k = 1; k <= ns; ++k) {
    const int p = k - ns;
    col.theta[p] = theta[k];
    col.hydraulic_head[p] = heads[k];
    // Position 0 is the soil surface as well; the soil stack keeps its
    // elevation.
    if (p < 0) col.geodetic_head[p] = z[k];
    col.q_down[p] = q[k];
    w.heat.temperature[p] = t[k];
  }
  int upper = ns + 1;
  for (int k = ns; k >= 1; --k) {
    const int p = k - ns;
    const std::size_t i = static_cast<std::size_t>(k);
    if (solid[k] > 0) {
      upper = k;
      if (density[k] <= kNodata) density[k] = rec.DryDensity[i] / 1000;
      if (thickness[k] <= kNodata) thickness[k] = (solid[k] + liquid[k]) / density[k] / 1000;
      col.thickness[p] = thickness[k];
      col.theta[p] = (solid[k] + liquid[k]) / (thickness[k] * 1000);
      if (w.heat.temperature[p] <= kNodata) {
        const double below = w.heat.temperature[p + 1];
        w.heat.temperature[p] = below <= 0 ? below : 0;
      }
    } else {
      density[k] = thickness[k] = kNodata;
      col.thickness[p] = col.theta[p] = w.heat.temperature[p] = kNodata;
    }
  }
  sn.upper_index[r][c] = upper;
  recount_top(in, w);
  if (w.top == 0) soil_surface();
  // The layers on the soil lie on each other: every boundary of the layers
  // holding snow follows from their present thicknesses, the upper boundary
  // of the uppermost one included (position w.top: with every layer full it
  // is no level the stacks load, and otherwise the stack holds a boundary of
  // an earlier pack there), so that gravity drives the water through them
  // at the same gradient as through the soil.
  for (int p = 0; p > w.top; --p) col.geodetic_head[p - 1] = col.geodetic_head[p] + col.thickness[p];
  if (in.grids.input != nullptr) {
    // The pack takes the snow model's release and the rain in place of the
    // snow model's outflow; water that other modules added to the grid on
    // top of that outflow is kept and enters with them.
    double step_input = liquid[0] + value_at(sn.rain, r, c);
    if (sn.first_substep && sn.handed_input != nullptr && sn.added_input != nullptr) {
      sn.added_input[r][c] = in.grids.input[r][c] - sn.handed_input[r][c];
    }
    step_input += value_at(sn.added_input, r, c);
    if (sn.step_input != nullptr) {
      if (sn.first_substep) sn.step_input[r][c] = step_input;
      step_input = sn.step_input[r][c];
    }
    in.grids.input[r][c] = step_input;
  }
}

// The pass after the Richards iteration (top: the top index it ran with):
// the water that moved into and out of every snow layer, from the fluxes
// the iteration left, with the enthalpy it carried. The input at the
// surface arrives as liquid at 0 C (the temperature the heat steps give
// exchanged water under snow), water rising from the first soil layer as
// liquid at its temperature. Water that leaves a snow layer is first what
// came down into it (passing through with the enthalpy it brought), then
// the liquid the layer held, at its temperature, then ice at that
// temperature, all at the state it had before this pass; every receiver
// gets the same mixture. What leaves a layer and what its receivers get
// are one figure, so the pack keeps the heat it passes on.
//
// Mended, with its reason: water that came down and left again once left
// as liquid at the layer's temperature. Through a layer at -11 C the rain
// that passed on carried less heat than it brought, and the difference
// stayed in the few millimetres the layer kept (a thin layer at +90 C).
double update_pack_after_iteration(const column_inputs& in, column_work& w, int top) {
  const column_snow& sn = *in.snow;
  const snow_layers::snow_parameters& p = sn.params;
  const int r = w.cell.row, c = w.cell.col;
  const double* liquid = sn.liquid[r][c];
  const soil_column& col = w.col;
  column_view arrived = w.snow_arrived, arrived_liquid = w.snow_arrived_liquid,
              enthalpy = w.snow_arrived_enthalpy, left = w.snow_left,
              left_liquid = w.snow_left_liquid, left_enthalpy = w.snow_left_enthalpy;
  for (int q = 1 - sn.layers; q <= 0; ++q) {
    arrived[q] = arrived_liquid[q] = enthalpy[q] = left[q] = 0;
    left_liquid[q] = left_enthalpy[q] = 0;
  }
  // q_down is positive upward: water crosses the upper boundary of layer q
  // downward where q_down[q - 1] < 0, its lower boundary upward where
  // q_down[q] > 0.
  for (int q = top + 1; q <= 0; ++q) {
    if (col.q_down[q - 1] > 0) left[q] += col.q_down[q - 1] * w.f;
    if (col.q_down[q] < 0) left[q] -= col.q_down[q] * w.f;
    if (col.interflow[q] > 0) left[q] += col.interflow[q] * w.f;
  }
  // What a layer gives: per millimetre of what leaves it, its liquid
  // share and enthalpy, fixed once the water that came down into it is
  // known.
  auto mixture = [&](int q) {
    const double out = left[q];
    if (!(out > 0)) return;
    const double t = w.heat.temperature[q];
    const double through = std::min(out, arrived[q]);
    const double share = arrived[q] > 0 ? through / arrived[q] : 0.0;
    double liquid_out = share * arrived_liquid[q];
    double heat_out = share * enthalpy[q];
    const double held = std::min(out - through, std::max(liquid[q + sn.layers], 0.0));
    const double ice = out - through - held;
    liquid_out += held;
    heat_out += held * snow_layers::water_enthalpy(p, 1.0, t) +
                ice * snow_layers::water_enthalpy(p, 0.0, t);
    left_liquid[q] = liquid_out;
    left_enthalpy[q] = heat_out;
  };
  // What a source gives to layer `to`.
  auto give = [&](int to, int from, double amount) {
    arrived[to] += amount;
    if (from > top && from <= 0) {
      arrived_liquid[to] += amount * left_liquid[from] / left[from];
      enthalpy[to] += amount * left_enthalpy[from] / left[from];
      return;
    }
    const double t = from >= 1 ? w.heat.temperature[from] : 0.0;
    arrived_liquid[to] += amount;
    enthalpy[to] += amount * snow_layers::water_enthalpy(p, 1.0, t);
  };
  // From the top down what came down into a layer is known before it
  // gives to the layer below; water rising from below is given in a
  // second sweep from the bottom up, with the mixtures already fixed.
  for (int q = top + 1; q <= 0; ++q) {
    if (col.q_down[q - 1] < 0) give(q, q - 1, -col.q_down[q - 1] * w.f);
    mixture(q);
  }
  for (int q = 0; q > top; --q) {
    if (col.q_down[q] > 0) give(q, q + 1, col.q_down[q] * w.f);
  }
  snow_layers::snow_pack pack = snow_pack_of(in, w);
  pack.arrived = arrived;
  pack.arrived_liquid = arrived_liquid;
  pack.arrived_enthalpy = enthalpy;
  pack.left = left;
  pack.left_liquid = left_liquid;
  pack.left_enthalpy = left_enthalpy;
  return snow_layers::update_snow_layers(pack, p);
}

// Writes the snow positions back, with the totals of the pack and the
// water-input grid as the bookkeeping of the sub-step.
void store_snow(const column_inputs& in, column_work& w) {
  const column_snow& sn = *in.snow;
  const int ns = sn.layers;
  const int r = w.cell.row, c = w.cell.col;
  const soil_column& col = w.col;
  double* theta = sn.theta[r][c];
  double* heads = sn.hydraulic_heads[r][c];
  double* z = sn.geodetic_heights[r][c];
  double* q = sn.q_down[r][c];
  double* t = sn.temperature[r][c];
  double* thickness = sn.thickness[r][c];
  double* solid = sn.solid[r][c];
  double* liquid = sn.liquid[r][c];
  double solid_sum = 0, liquid_sum = 0;
  int upper = ns + 1;
  for (int k = 1; k <= ns; ++k) {
    const int p = k - ns;
    // Without snow on the soil, position 0 holds the soil surface.
    if (p < 0 || w.top < 0) {
      heads[k] = col.hydraulic_head[p];
      z[k] = col.geodetic_head[p];
      q[k] = col.q_down[p];
    }
    const bool snow = solid[k] > 0;
    theta[k] = snow ? col.theta[p] : kNodata;
    thickness[k] = snow ? col.thickness[p] : kNodata;
    t[k] = snow ? w.heat.temperature[p] : kNodata;
    solid_sum += solid[k];
    liquid_sum += liquid[k];
    if (upper > ns && solid[k] > 0) upper = k;
  }
  solid[0] = solid_sum;
  liquid[0] = liquid_sum;
  sn.upper_index[r][c] = upper;
  // The melt grid holds the pack's net loss of stored water in the model
  // step so far, from the storage at the start of its first sub-step (not
  // of this one: the table takes the grid after the last sub-step). That
  // storage is the snow model's total, which holds the step's rain as far
  // as its liquid store had room: rain the layers pass on counts as loss.
  if (sn.melt != nullptr && sn.storage_total != nullptr) {
    double start = sn.storage_total[r][c];
    if (sn.step_storage != nullptr) {
      if (sn.first_substep) sn.step_storage[r][c] = start;
      start = sn.step_storage[r][c];
    }
    sn.melt[r][c] = std::max(0.0, start - solid_sum - liquid_sum);
  }
  set_at(sn.storage_solid, r, c, solid_sum);
  set_at(sn.storage_liquid, r, c, liquid_sum);
  set_at(sn.storage_total, r, c, solid_sum + liquid_sum);
  set_at(in.grids.input, r, c,
         w.snow_to_soil + value_at(sn.rain, r, c) + value_at(sn.added_input, r, c) +
             w.snow_direct);
}

// Water held by the cell's pack [mm].
double snow_storage_mm(const column_inputs& in, int r, int c) {
  const column_snow& sn = *in.snow;
  double sum = 0;
  for (int k = 1; k <= sn.layers; ++k) sum += sn.solid[r][c][k] + sn.liquid[r][c][k];
  return sum;
}

}  // namespace

// ---------------------------------------------------------------------------
// One water step

void water_step(const column_inputs& in, column_work& w) {
  const hydraulic_context& ctx = in.ctx;
  const column_grids& g = in.grids;
  const column_settings& s = in.settings;
  soil_column& col = w.col;
  const int n = ctx.soil_layers;
  const int r = w.cell.row, c = w.cell.col;
  const SoilRecord& soil = ctx.soil_table[w.cell.soil_type];
  const int nlu = s.landuse_layers;
  const double dt = w.dt;
  const double f = w.f;
  const double per_step = static_cast<double>(s.substeps) * w.water_steps;
  if (in.dumps != nullptr) {
    take_snapshot(in, w, w.dump_start);
    w.heat_result.clear();
  }

  // Potential transpiration of the step; the per-step arrays.
  for (int k = 0; k <= nlu; ++k) {
    w.potential[static_cast<std::size_t>(k)] =
        value_at(g.pot_transpiration[static_cast<std::size_t>(k)], r, c) / per_step;
    w.real[static_cast<std::size_t>(k)] = 0;
  }
  // The heat steps run before this step's Richards iteration: the water
  // they carry is that of the latest fluxes known (the previous water step,
  // or the stored ones at the start of a sub-step), kept before q_down is
  // cleared.
  if (in.heat != nullptr) {
    for (int l = w.top; l <= n; ++l) w.heat_water_flux[l] = col.q_down[l];
  }
  for (int l = w.top; l <= n; ++l) {
    col.q_down[l] = col.interflow[l] = col.river_in[l] = col.river_out[l] = 0;
    col.gw_rise_flux[l] = w.gw_drain_flux[l] = 0;
    w.et_layer[l] = w.et_total[l] = w.evaporation_layer[l] = w.macro_inflow[l] = 0;
    col.theta_old[l] = col.theta_iter[l] = w.theta_fc[l] = col.theta[l];
  }
  const int g_start = static_cast<int>(g.gw_level[r][c]);
  if (in.tracers != nullptr) in.tracers->start_of_water_step(w, g_start);

  // Water input, snow share, ponding and silting-up storage.
  double input = value_at(g.input, r, c) / per_step;
  double silting = value_at(g.silting, r, c) / w.water_steps;
  const int clay_layer = clay_layer_of(in, w);
  double snow_runoff = water_steps::snow_runoff(g.snow_solid != nullptr, ctx.snow_layers > 0,
                                                value_at(g.snow_solid, r, c), input,
                                                s.snow_runoff_fraction[w.cell.subbasin]);
  input -= snow_runoff;
  const double max_pond = value_at(g.max_ponding, r, c);
  const bool ponding = g.max_ponding != nullptr && max_pond > 0;
  const double pond_before = ponding ? value_at(g.ponding, r, c) : 0.0;
  // A lake cell of a routed lake keeps its whole pond: above the top of the
  // cells the lake's level is the reservoir's, which releases the water by
  // its rule; an overflow would pass it around the rule back into the lake
  // as runoff of the subbasin, unbooked in the reservoir's balance.
  const bool routed_lake = ponding && s.lakes_routed && s.lake_switch == 1 &&
                           value_at(g.lake_codes, r, c, ctx.nodata) != ctx.nodata;
  const double raw_input = input + snow_runoff + silting;
  handed_surface_water surface;
  if (in.tracers != nullptr) {
    const column_snow* sn = in.snow;
    if (sn != nullptr && w.snow_cell && sn->handed_input != nullptr && sn->added_input != nullptr) {
      // The pack took the snow model's outflow; what the later modules
      // added is the surface water.
      surface.input_mm = sn->handed_input[r][c];
      surface.surface_mm = sn->added_input[r][c];
      surface.step_mm = surface.surface_mm / per_step;
    } else {
      // All the input water was handed on by the silting-up model.
      surface.surface_mm = value_at(g.input, r, c);
      surface.step_mm = input + snow_runoff;
    }
  }
  // The water that reached the surface in the water step [mm].
  double surface_water = 0;
  if (!ponding) {
    // Silting-up water that runs off directly never reaches the surface
    // water; its tracer joins the direct runoff after the iteration.
    const bool stored = g.silting_grid == silting_kind::surface_storage;
    surface_water = input + snow_runoff + (stored ? silting : 0.0);
    if (in.tracers != nullptr) {
      in.tracers->mix_input(w, input, snow_runoff, stored ? silting : 0.0, 0, 0, surface);
    }
    if (g.silting_grid == silting_kind::surface_storage) {
      input += serve_transpiration(in, w, silting);
      silting = 0;
    }
  } else {
    const double pond = pond_before + snow_runoff + silting;
    // The pond takes all water that arrives, before transpiration draws on
    // it.
    // Silting-up runoff joins the pond with its own concentration.
    surface_water = input + snow_runoff + silting;
    if (in.tracers != nullptr) {
      const bool runoff = g.silting_grid == silting_kind::direct_runoff;
      in.tracers->mix_input(w, input, snow_runoff, runoff ? 0.0 : silting, runoff ? silting : 0.0,
                            pond_before, surface);
    }
    const double arrived = input + snow_runoff + silting;
    input += serve_transpiration(in, w, pond);
    if (routed_lake) {
      add_at(g.pond_inflow, r, c, arrived);
      add_at(g.pond_evaporation, r, c, pond_before + arrived - input);
    }
    snow_runoff = 0;
    silting = 0;
    set_at(g.ponding, r, c, input);
  }
  double input_rate = input / f;
  snow_runoff /= f;
  w.input_rate = input_rate;

  // Macropores.
  double macropore_flow = 0;
  const bool lake_allows =
      s.lake_switch == 0 ||
      (s.lake_switch == 1 && (value_at(g.lake_codes, r, c, ctx.nodata) == ctx.nodata ||
                              value_at(g.ponding, r, c) < kPondLakeThreshold));
  // Macropores take water only where no snow lies on the soil (and, with
  // the layered snow model, only under its switch 1).
  const bool snow_allows =
      ctx.snow_layers == 0 || (in.snow != nullptr && in.snow->snow_switch == 1 && w.top == 0);
  if (lake_allows && snow_allows) {
    macropore_flow = hydraulics::macropore_infiltration(ctx, w.cell.soil_type, input_rate, dt,
                                                        col, w.macro_capacity, w.macro_inflow);
  }

  // Root uptake and soil evaporation per land-use layer.
  double max_root_depth = 0;
  double soil_evaporation_mm = 0;
  int deepest_evaporation = 1;
  for (int k = 1; k <= nlu; ++k) {
    if (!landuse_present(in, k, r, c)) {
      w.real[static_cast<std::size_t>(k)] = 0;
      continue;
    }
    const LanduseRecord& use = landuse_of(in, k, r, c);
    hydraulics::uptake_demand demand;
    demand.root_dist = use.get_root_dist();
    demand.h_redu_dry = use.get_h_redu_dry();
    demand.t_redu_wet = use.get_t_redu_wet();
    demand.limit_redu_wet = use.get_limit_redu_wet();
    demand.potential_rate = w.potential[static_cast<std::size_t>(k)] / f;
    demand.share = value_at(g.vegetation_cover[static_cast<std::size_t>(k)], r, c);
    double root_depth = value_at(g.root_depth[static_cast<std::size_t>(k)], r, c);
    max_root_depth = std::max(max_root_depth, root_depth);
    const bool lowest = k == nlu || !landuse_present(in, k + 1, r, c);
    demand.evaporation_demand = lowest ? value_at(g.pot_evaporation, r, c) / per_step / f : 0.0;
    demand.dt = dt;
    demand.evaporation_depth = soil.EvapMaxDepth;
    demand.shift_limit = g_start;
    const int roots = hydraulics::withdraw_evapotranspiration(
        ctx, w.cell.soil_type, demand, root_depth, col,
        {w.root_fraction, w.et_layer, w.evaporation_layer, w.root_weight, w.et_total});
    w.root_layers = roots;
    if (roots <= 0) continue;
    const double uptake =
        withdraw_root_uptake(soil, roots, g_start, dt, w.et_layer, w.uptake_demand, col);
    double evaporation = 0;
    for (int l = 1; l <= roots && w.evaporation_layer[l] > 0; ++l) {
      col.theta[l] -= dt * w.evaporation_layer[l] / col.thickness[l];
      evaporation += w.evaporation_layer[l];
      deepest_evaporation = std::max(deepest_evaporation, l);
    }
    w.real[static_cast<std::size_t>(k)] += f * uptake;
    soil_evaporation_mm += f * evaporation;
  }
  double real_total = soil_evaporation_mm;
  for (int k = 1; k <= nlu; ++k) {
    if (landuse_present(in, k, r, c)) real_total += w.real[static_cast<std::size_t>(k)];
  }
  w.real[0] = real_total;

  // Baseflow and the movement of the table.
  const double table_start = value_at(g.gw_distance, r, c) + col.geodetic_head[0];
  double q = 0;
  if (!ctx.groundwater_flow && !ctx.external_gw_table) {
    const int sb = w.cell.subbasin;
    q = groundwater::baseflow_rate(s.baseflow_factor[sb], value_at(g.gw_distance, r, c),
                                   s.kelsqlat_reciprocal[sb], s.substeps, w.water_steps, f);
    g.baseflow[r][c] = q;
  } else if (!ctx.groundwater_flow && g.table_baseflow != nullptr) {
    // Below an external table every water step starts from the rate the
    // table left, not from what the last water step gave.
    q = g.table_baseflow[r][c];
    g.baseflow[r][c] = q;
  } else {
    q = g.baseflow[r][c];
  }
  // Irrigation pumps from the saturated zone: the pump first takes the
  // water that would leave it as baseflow, and what the baseflow does not
  // cover lowers the table further (storage depletion); against a rise
  // from below it reduces the inflow. The zone thus gives at least the
  // pumped rate, and the river receives the rest (the statistics subtract
  // the pumped water from the baseflow).
  // Below an external table the same holds for the columns' saturated
  // zone: the table is prescribed, so the pump cannot lower it beyond the
  // step; the next table fills the columns again, and "Balance" hands the
  // partner that water as water moved into the columns.
  // With the groundwater flow model the zone is that model's first layer
  // (its head is the table of the column, its storage coefficient the
  // drainable porosity written at the end of the sub-step): the model's
  // rate is the net lateral and leakage outflow, and the pump adds to it,
  // so the table (the model's head) drops by the pumped water over the
  // storage coefficient. The model's rate stays in "baseflow" as it gave
  // it, since every water step of the sub-step starts from it again.
  const double pumped = value_at(g.groundwater_withdrawal, r, c) / per_step / f;
  bool falling = g.baseflow[r][c] >= 0;
  if (pumped > 0) {
    if (ctx.groundwater_flow) {
      q += pumped;
      falling = q >= 0;
    } else {
      q = q >= 0 ? std::max(q, pumped) : q + pumped;
      g.baseflow[r][c] = q;
      falling = q >= 0;
    }
  }
  double bottom_out = 0;  // rate that left the column through its bottom
  if (q < 0) {
    groundwater::raise_table(-q, dt, n, col);
    bottom_out = q;
    q = 0;
  }
  int gw = groundwater::find_groundwater_layer(n, col);
  g.gw_level[r][c] = gw;
  double theta_in_gw = col.theta[gw];
  const groundwater::table_arrays table{w.theta_fc, w.gw_drain_flux};
  if (falling) {
    const groundwater::fall_result fall = groundwater::lower_table(soil, gw, q, dt, n, col, table);
    gw = fall.layer;
    g.gw_level[r][c] = gw;
    theta_in_gw = fall.theta_in_layer;
    g.baseflow[r][c] -= fall.unmet;
    bottom_out += q - fall.unmet;
  }
  set_at(g.theta_in_gw, r, c, theta_in_gw);

  // Heat steps with freezing and thawing.
  if (in.heat != nullptr) run_heat_steps(in, w);
  if (in.heat != nullptr && in.dumps != nullptr) {
    // The dump check's view of the heat steps, before the pack's bookkeeping.
    w.heat_result.assign(static_cast<std::size_t>(n + ctx.snow_layers + 1), 0.0);
    for (int i = -ctx.snow_layers; i <= n; ++i) {
      w.heat_result[static_cast<std::size_t>(i + ctx.snow_layers)] = w.heat.temperature[i];
    }
    w.heat_result_top = w.top;
  }

  // The snow pack after the heat steps: its melt water enters the top soil
  // layers, what finds no room runs off at the end of the sub-step.
  double step_excess = 0;
  if (w.snow_cell) {
    snow_layers::snow_pack pack = snow_pack_of(in, w);
    if (in.heat != nullptr) {
      pack.heat_start = w.snow_heat_start;
      pack.heat_in = w.snow_heat_in;
    }
    step_excess += melt_into_soil(col, n, snow_layers::update_snow_layers(pack, in.snow->params));
    const column_snow& sn = *in.snow;
    sn.solid[r][c][0] = 0;
    sn.liquid[r][c][0] = 0;
    recount_top(in, w);
  }

  // The Richards iteration.
  column_step step;
  step.above_first = w.top;
  step.first = deepest_evaporation;
  step.dt = dt;
  hydraulics::layer_flux_inputs flux_in;
  flux_in.top_flux = input_rate;
  flux_in.drain_spacing = value_at(g.drainage_distance, r, c);
  flux_in.clay_layer = clay_layer;
  river_totals river;
  richards_settings rs = s.richards;
  rs.local_redistribution = n < 200 && ctx.snow_layers == 0;
  const richards_result it = run_richards_iteration(ctx, w.cell, step, flux_in, rs, col, river);
  w.mean_suction = it.mean_suction;
  // The pack after the iteration; the water it lets go runs off.
  const int iteration_top = w.top;
  if (w.snow_cell) {
    step_excess += update_pack_after_iteration(in, w, iteration_top);
    recount_top(in, w);
  }
  if (in.dumps != nullptr) check_and_dump(in, w);
  if (in.river_booking != nullptr) {
    // The river water the cell took in this water step leaves its reach.
    const double code = value_at(g.river_links, r, c, ctx.nodata);
    if (code > 0 && code != ctx.nodata &&
        !in.river_booking->book(code, ctx.cell_size * ctx.cell_size * river.infiltration * dt)) {
      throw river_link_code_error{code};
    }
  }
  if (s.iteration_log && it.iterations > 100) {
    w.log_lines.push_back({r, c, w.step_index + 1,
                           solver_dumps::iteration_log_text(s.day, s.month, s.hour, r, c,
                                                            it.iterations, it.last_change)});
  }
  w.iterations = it.iterations;
  w.converged = it.converged;
  w.counted.iterations += it.iterations;
  ++w.counted.water_steps;

  // Interflow above the groundwater layer; content, head and distance of
  // the table; the flux across the lower boundary.
  double interflow = 0;
  for (int l = 1; l < gw; ++l) interflow += col.interflow[l];
  const double outflow = col.q_down[gw - 1] + w.et_layer[gw] + w.evaporation_layer[gw] +
                         col.interflow[gw] +
                         (ctx.groundwater_flow ? col.river_out[gw] : 0.0) - col.river_in[gw];
  theta_in_gw = groundwater::groundwater_layer_content(soil, gw, theta_in_gw, outflow, dt, col, table);
  set_at(g.theta_in_gw, r, c, theta_in_gw);
  const double head = groundwater::groundwater_head(gw, theta_in_gw, col, table);
  set_at(g.gw_distance, r, c, head - col.geodetic_head[0]);
  w.last_head_start = table_start;
  w.last_head_end = head;
  hydraulics::boundary_flux_inputs bf;
  bf.stored_layer = g_start;
  bf.current_layer = gw;
  bf.start_head = table_start;
  bf.current_head = head;
  bf.dt = dt;
  bf.f = f;
  const double boundary = hydraulics::groundwater_boundary_flux(ctx, w.cell, bf, col, river);
  add_at(g.recharge, r, c, boundary);
  add_at(boundary < 0 ? g.uprise : g.percolation, r, c, boundary);

  // Surface runoff, infiltration excess, ponding overflow. With snow on
  // the soil the input entered the top of the pack.
  const double q0 = col.q_down[iteration_top];
  const double rise0 = col.gw_rise_flux[0];
  const double surface_input = input_rate;
  // Interflow of the snow layers leaves the cell as direct runoff, or
  // enters its pond.
  double snow_interflow = 0;
  for (int p = iteration_top + 1; p <= 0 && w.snow_cell; ++p) snow_interflow += col.interflow[p];
  double excess;
  double infiltration_mm = 0;
  if (q0 < 0) {
    excess = (surface_input + q0 + snow_runoff) * f;
    infiltration_mm = -q0 * f;
  } else {
    excess = (surface_input + snow_runoff) * f;
  }
  // The pond and the macropore water are not excess (both in millimetres).
  if (ponding) excess -= value_at(g.ponding, r, c) - macropore_flow * f;
  excess = std::max(0.0, excess);
  double surface_runoff = excess / f + rise0;
  // Silting-up water that runs off directly (a pond took it otherwise).
  const double silting_runoff = g.silting_grid == silting_kind::direct_runoff ? silting : 0.0;
  bool overflow = false;
  if (ponding) {
    const pond_split split = pond_after_step(
        routed_lake ? std::numeric_limits<double>::infinity() : max_pond, rise0, input_rate, q0, f);
    g.ponding[r][c] = split.pond + snow_interflow * f;
    // What rose from the column, what it took in and what the snow layers
    // let out into the pond.
    if (routed_lake) add_at(g.pond_exchange, r, c, (rise0 + q0 + snow_interflow) * f);
    surface_runoff = split.runoff;
    overflow = split.runoff > 0;
    if (overflow) excess = 0;
  } else {
    surface_runoff += snow_interflow;
  }
  if (w.snow_cell) {
    if (q0 <= 0) w.snow_to_soil += step_excess;
    w.snow_direct += snow_interflow * f;
    w.snow_excess += step_excess;
  }
  if (in.tracers != nullptr) {
    in.tracers->after_surface_runoff(w, gw, surface_runoff, silting_runoff, surface_water, overflow);
  }
  surface_runoff += silting_runoff / f;

  // Root-zone and profile moisture.
  const double sb1 =
      max_root_depth > 0
          ? hydraulics::mean_over_depth(ctx, w.cell.soil_type, col.thickness, col.theta, 1, 0,
                                        max_root_depth) / max_root_depth
          : col.theta[1];
  set_at(g.sb1, r, c, sb1);
  // The mean suction of the root zone is the suction of its mean content.
  set_at(g.root_suction, r, c, soil.suction_from_theta(1, sb1));
  set_at(g.sb2, r, c,
         1000 * hydraulics::mean_over_depth(ctx, w.cell.soil_type, col.thickness, col.theta, 1, 0,
                                            kWholeColumn));
  set_at(g.root_grid, r, c, 1000 * max_root_depth);

  // Accumulation into the output grids [mm per water step].
  add_at(g.drainage_flow, r, c, it.drainage * f);
  if (ctx.groundwater_flow) {
    add_at(g.river_infiltration, r, c, river.infiltration * f);
    add_at(g.river_exfiltration, r, c, river.exfiltration * f);
  }
  add_at(g.directflow, r, c, surface_runoff * f);
  add_at(g.interflow, r, c, interflow * f);
  add_at(g.macropore, r, c, macropore_flow * f);
  if (s.method == 3) set_at(g.substeps, r, c, w.water_steps);
  for (int k = 0; k <= nlu; ++k) {
    add_at(g.real_transpiration[static_cast<std::size_t>(k)], r, c,
           w.real[static_cast<std::size_t>(k)]);
  }
  add_at(g.real_evaporation, r, c, soil_evaporation_mm);
  add_at(g.infiltration_excess, r, c, excess);
  add_at(g.total_infiltration, r, c, infiltration_mm);

  // Balance sums: the tile drainage is part of the interflow of its layer.
  cell_balance& b = w.sums;
  b.input += raw_input;
  b.direct_runoff += surface_runoff * f;
  b.interflow += (interflow - it.drainage) * f;
  b.drainage += it.drainage * f;
  b.evapotranspiration += real_total;
  b.boundary_flux += bottom_out * f - (ctx.groundwater_flow ? (river.infiltration - river.exfiltration) * f : 0.0);
  w.bottom_out_mm += bottom_out * f;
}

// ---------------------------------------------------------------------------
// One cell over the sub-step

namespace {

void clear_glacier_cell(const column_inputs& in, int r, int c) {
  const column_grids& g = in.grids;
  if (in.ctx.groundwater_flow) {
    set_at(g.river_infiltration, r, c, 0);
    set_at(g.river_exfiltration, r, c, 0);
  }
  for (double** t : g.real_transpiration) set_at(t, r, c, 0);
  for (double** grid : {g.drainage_flow, g.real_evaporation, g.infiltration_excess,
                        g.total_infiltration, g.directflow, g.interflow, g.macropore, g.recharge,
                        g.uprise, g.percolation, g.baseflow}) {
    set_at(grid, r, c, 0);
  }
  if (g.max_ponding != nullptr) set_at(g.ponding, r, c, 0);
  if (in.settings.method == 3) set_at(g.substeps, r, c, 0);
}

void clear_substep_outputs(const column_grids& g, int r, int c) {
  for (double** grid : {g.drainage_flow, g.river_infiltration, g.river_exfiltration, g.directflow,
                        g.interflow, g.macropore, g.recharge, g.percolation, g.uprise,
                        g.irrigation_amounts, g.infiltration_excess, g.total_infiltration}) {
    set_at(grid, r, c, 0);
  }
}

void append_control_records(const column_inputs& in, const column_work& w, int r, int c) {
  const column_grids& g = in.grids;
  const column_settings& s = in.settings;
  const int n = in.ctx.soil_layers;
  const double nodata = in.ctx.nodata;
  const std::vector<double> date{static_cast<double>(s.year), static_cast<double>(s.month),
                                 static_cast<double>(s.day), static_cast<double>(s.hour),
                                 static_cast<double>(s.minute)};
  // Uptake: position 0 the soil evaporation, 1..n the transpiration of
  // all land-use layers; interflow per layer (position 0 carries none).
  std::vector<double> uptake = date, interflow = date;
  uptake.push_back(w.et_total[0] * w.f);
  interflow.push_back(0.0);
  for (int l = 1; l <= n; ++l) {
    uptake.push_back(w.et_total[l] * w.f);
    interflow.push_back(w.col.interflow[l] * w.f);
  }
  std::vector<double> cell = date;
  auto push = [&](double** grid) { cell.push_back(grid == nullptr ? nodata : grid[r][c]); };
  push(g.directflow);
  push(g.interflow);
  push(g.baseflow);
  cell.push_back(-w.col.q_down.value_or_zero(w.top) * w.f);
  push(g.river_infiltration);
  push(g.river_exfiltration);
  push(g.recharge);
  push(g.uprise);
  push(g.percolation);
  push(g.macropore);
  push(g.drainage_flow);
  push(g.ponding);
  push(g.infiltration_excess);
  push(g.gw_distance);
  push(g.gw_level);
  push(g.root_grid);
  push(g.albedo);
  push(g.evaporation_resistance);
  for (int k = 1; k <= s.landuse_layers; ++k) {
    const auto at = [&](const std::vector<double**>& grids) {
      return static_cast<std::size_t>(k) < grids.size() ? grids[static_cast<std::size_t>(k)]
                                                        : nullptr;
    };
    push(at(g.leaf_area));
    push(at(g.vegetation_cover));
    push(at(g.canopy_resistance));
    push(at(g.intercept_resistance));
    push(at(g.root_depth));
    push(at(g.roughness));
  }
  in.control->uptake.push_back(std::move(uptake));
  in.control->interflow.push_back(std::move(interflow));
  in.control->cell_values.push_back(std::move(cell));
}

}  // namespace

void solve_cell(const column_inputs& in, column_work& w, int r, int c, double glacier) {
  const hydraulic_context& ctx = in.ctx;
  const column_grids& g = in.grids;
  const column_settings& s = in.settings;
  const int n = ctx.soil_layers;
  if (glacier >= 1) {
    clear_glacier_cell(in, r, c);
    return;
  }

  w.cell.row = r;
  w.cell.col = c;
  w.cell.soil_type = static_cast<int>(g.soil_types[r][c]);
  w.heat_fell_back = w.last_heat_implicit = false;
  const int code = static_cast<int>(g.zone[r][c]);
  w.cell.subbasin =
      code >= 0 && code <= s.highest_code && s.subbasin_of_code != nullptr ? s.subbasin_of_code[code] : 0;
  w.top = 0;
  w.sums = cell_balance{};
  w.bottom_out_mm = 0;
  clear_substep_outputs(g, r, c);

  // Load the column.
  const SoilRecord& soil = ctx.soil_table[w.cell.soil_type];
  soil_column& col = w.col;
  const double* theta = g.theta[r][c];
  const double* heads = g.hydraulic_heads[r][c];
  const double* z = g.geodetic_heads[r][c];
  const double* q = g.q_down[r][c];
  col.geodetic_head[0] = z[0];
  col.q_down[0] = q[0];
  col.theta[0] = theta[0];
  col.hydraulic_head[0] = heads[0];
  for (int l = 1; l <= n; ++l) {
    col.thickness[l] = soil.thickness[l];
    col.theta_sat[l] = soil.theta_sat[l];
    col.theta_res[l] = soil.theta_res[l];
    col.theta[l] = theta[l];
    col.hydraulic_head[l] = heads[l];
    col.geodetic_head[l] = z[l];
    col.q_down[l] = q[l];
  }
  if (in.heat != nullptr) {
    const double* t = in.heat->temperature[r][c];
    const double* liquid = in.heat->liquid[r][c];
    for (int l = 1; l <= n; ++l) {
      w.heat.temperature[l] = t[l];
      w.heat.liquid[l] = liquid[l];
    }
  }
  // The snow pack; pseudo cells of river links carry none (the snow stacks
  // have no pseudo row).
  const bool snow_on = in.snow != nullptr && in.heat != nullptr;
  w.snow_cell = snow_on && !(s.pseudo_row && r == s.first_row - 1);
  if (snow_on) load_snow(in, w, w.snow_cell);
  if (in.dumps != nullptr) {
    // A dump of the first water step holds this cell's values only, not
    // those the thread's previous cell left in the work arrays.
    for (int l = -ctx.snow_layers; l <= n; ++l) {
      col.theta_old[l] = col.theta_iter[l] = col.suction_old[l] = col.interflow[l] = 0;
      col.river_in[l] = col.river_out[l] = w.theta_fc[l] = 0;
    }
    if (in.heat != nullptr) {
      for (int l = -ctx.snow_layers; l <= n; ++l) {
        w.heat.before[l] = w.heat.system.solution[l] = w.heat.temperature[l];
        w.heat.lambda[l] = w.heat.slope[l] = w.heat.capacity[l] = w.heat.q_heat[l] = 0;
        w.heat.change[l] = 0;
      }
    }
    w.root_layers = 0;
    w.mean_suction = 0;
    w.input_rate = 0;
  }
  const double pond_start = value_at(g.ponding, r, c);
  const double storage_start =
      column_storage_mm(col, 1, n) + (w.snow_cell ? snow_storage_mm(in, r, c) : 0.0);

  // Water steps.
  const double substep = s.step_seconds / s.substeps;
  w.water_steps = 1;
  if (s.method == 3) {
    const int gw = static_cast<int>(g.gw_level[r][c]);
    w.water_steps = water_steps::dynamic_water_steps(soil, ctx.snow_record, ctx.snow_layers, w.top,
                                                     gw, value_at(g.input, r, c) != 0, substep,
                                                     s.min_dynamic_step, col);
  }
  if (in.heat != nullptr) {
    const water_steps::partition parts =
        water_steps::combine_heat_steps(heat_step_count(in, w), w.water_steps);
    w.water_steps = parts.water;
    w.heat_per_water = parts.heat / parts.water;
    w.heat_dt = substep / parts.heat;
  }
  w.dt = substep / w.water_steps;
  w.f = 1000 * w.dt;
  for (int i = 0; i < w.water_steps; ++i) {
    w.step_index = i;
    water_step(in, w);
  }

  // Finish of the sub-step.
  const int gw = static_cast<int>(g.gw_level[r][c]);
  if (g.gw_storage_coeff != nullptr) {
    const double content = w.last_head_end < w.last_head_start
                               ? soil.theta_from_suction(gw, groundwater::kFieldCapacitySuction)
                               : col.theta[gw];
    g.gw_storage_coeff[r][c] = std::max(0.01, soil.theta_sat[gw] - content);
  }
  // The grid holds the rate of the last water step while they run; the
  // sub-step books the water that left through the bottom in all of them
  // [mm], which differs from the last rate times their count when the rate
  // changed (a table that fell below what the outflow asks for).
  g.baseflow[r][c] = w.bottom_out_mm;
  if (g.etr2etp != nullptr) {
    double real = 0, potential = 0;
    for (int k = 1; k <= s.landuse_layers; ++k) {
      real += value_at(g.real_transpiration[static_cast<std::size_t>(k)], r, c);
      potential += value_at(g.pot_transpiration[static_cast<std::size_t>(k)], r, c);
    }
    const bool dry = value_at(g.sb1, r, c) < value_at(g.sb_high, r, c);
    g.etr2etp[r][c] = dry && s.landuse_layers > 0 && potential > 0 ? real / potential : 1.0;
  }
  double* theta_out = g.theta[r][c];
  double* heads_out = g.hydraulic_heads[r][c];
  double* z_out = g.geodetic_heads[r][c];
  double* q_out = g.q_down[r][c];
  for (int l = 1; l <= n; ++l) {
    theta_out[l] = col.theta[l];
    heads_out[l] = col.hydraulic_head[l];
    z_out[l] = col.geodetic_head[l];
    q_out[l] = col.q_down[l];
  }
  if (in.heat != nullptr) {
    finish_heat(in, w);
    double* t = in.heat->temperature[r][c];
    double* liquid = in.heat->liquid[r][c];
    for (int l = 1; l <= n; ++l) {
      t[l] = w.heat.temperature[l];
      liquid[l] = w.heat.liquid[l];
    }
  }
  if (w.snow_cell) {
    store_snow(in, w);
    // Melt water that found no room in the soil runs off directly.
    add_at(g.directflow, r, c, w.snow_excess);
    add_at(g.infiltration_excess, r, c, w.snow_excess);
    w.sums.direct_runoff += w.snow_excess;
  }

  if (in.balance != nullptr) {
    cell_balance& b = in.balance->at(r, c);
    b = w.sums;
    b.storage_start = storage_start;
    b.storage_end = column_storage_mm(col, 1, n) + (w.snow_cell ? snow_storage_mm(in, r, c) : 0.0);
    b.pond_start = pond_start;
    b.pond_end = value_at(g.ponding, r, c);
  }
}

// ---------------------------------------------------------------------------
// The loop over the strip

namespace {

// Cell selection; returns false for a cell that is passed over.
bool selected(const column_inputs& in, int r, int c, bool pseudo) {
  const column_grids& g = in.grids;
  const double nodata = in.ctx.nodata;
  if (g.zone[r][c] == nodata) return false;
  if (!pseudo && g.mpi_regions != nullptr && g.mpi_regions[r] != nullptr &&
      g.mpi_regions[r][c] != in.settings.rank) {
    return false;
  }
  // River-link cells are computed as pseudo cells only while the pseudo
  // row is in use; otherwise they are ordinary cells.
  // (A river-link cell has a code above 0, as in the decomposition's links.)
  if (in.settings.pseudo_row && !pseudo && g.river_links != nullptr &&
      g.river_links[r][c] > 0) {
    return false;
  }
  // Member cells of hydrologic response units are computed too: every
  // process lists the units of its own cells, so a unit's master cell
  // depends on how the grid is split among the processes, and values
  // copied from it would make the outputs depend on the process count.
  return true;
}

std::string river_link_code_message(double value) {
  // A value beyond the range of long long is shown as it is.
  const std::string c = std::fabs(value) < 9e18 ? std::to_string(static_cast<long long>(value))
                                                : printf_string("%.15g", value);
  return "\n\n -------- error! ---------------------------------------------\n\nThere is a river link \"" +
         c + "\" from the river link grid\nwhich is not valid for the current routing structure -> there is no routing \ndescription for a river with code " +
         c + "\n" + "Please check your River link grid if there are cells defined as routing link " + c +
         " and replace those values by nodata (-9999).\n" +
         "-------------------------------------------------------------\n\n";
}

// Keeps the earlier of two cells in row and column order, ordinary cells
// before pseudo cells.
void note_fallback(heat_fallback& first, bool pseudo, int r, int c) {
  const auto key = [](const heat_fallback& f) { return std::tuple(f.pseudo, f.row, f.col); };
  const heat_fallback cell{true, pseudo, r, c};
  if (!first.found || key(cell) < key(first)) first = cell;
}

void solve_row(const column_inputs& in, column_work& w, int r) {
  const column_grids& g = in.grids;
  const column_settings& s = in.settings;
  const bool pseudo = s.pseudo_row && r == s.first_row - 1;
  const int c0 = s.extents != nullptr ? std::max(s.extents[r].first_col, 1) : 1;
  // The pseudo row holds one pseudo cell per column 1..count, which may be
  // more than the grid's columns.
  const int c1 = s.extents == nullptr ? s.ncols
                 : pseudo             ? s.extents[r].last_col
                                      : std::min(s.extents[r].last_col, s.ncols);
  for (int c = c0; c <= c1; ++c) {
    const double glacier =
        g.glacier == nullptr ? 0.0 : std::clamp(g.glacier[r][c], 0.0, 1.0);
    const bool computed = selected(in, r, c, pseudo);
    if (computed) {
      solve_cell(in, w, r, c, glacier);
      if (w.heat_fell_back) note_fallback(w.first_fallback, pseudo, r, c);
    }
    // The surface entry of the flux stack, for every cell of the row.
    const double q0 = g.q_down[r][c][0];
    set_at(g.q_down_grid, r, c, q0);
    set_at(g.q_downext, r, c, q0);
    if (computed && glacier < 1 && in.control != nullptr && r == s.control_row &&
        c == s.control_col) {
      append_control_records(in, w, r, c);
    }
  }
}

// Fully glacierized cells take the temperatures of their source cell (see
// ring_hit in the header), shifted by 0.7 C per 100 m of elevation between
// their first layers. Each process finds the nearest source in its own rows;
// with several processes every process then looks in its rows for the
// glacier cells of the others, up to the ring where their owner found one,
// and the owner keeps the hit with the smallest (distance, row, column).
void glacier_temperatures(const column_inputs& in) {
  const column_grids& g = in.grids;
  const column_settings& s = in.settings;
  const int n = in.ctx.soil_layers;
  const ring_area area{s.nrows > 0 ? s.nrows : s.last_row, s.ncols, s.first_row, s.last_row,
                       s.extents};
  auto candidate = [&](int rr, int cc) {
    return selected(in, rr, cc, false) && g.glacier[rr][cc] < 1;
  };
  std::vector<std::pair<int, int>> own;
  for (int r = s.first_row; r <= s.last_row; ++r) {
    const int c0 = s.extents != nullptr ? std::max(s.extents[r].first_col, 1) : 1;
    const int c1 = s.extents != nullptr ? std::min(s.extents[r].last_col, s.ncols) : s.ncols;
    for (int c = c0; c <= c1; ++c) {
      if (g.glacier[r][c] >= 1 && selected(in, r, c, false)) own.emplace_back(r, c);
    }
  }
  const auto count = static_cast<std::int64_t>(own.size());
  std::vector<ring_hit> best(own.size());
  region_exceptions errors;
#pragma omp parallel for schedule(runtime)
  for (std::int64_t k = 0; k < count; ++k) {
    errors.run([&] {
      const auto [r, c] = own[static_cast<std::size_t>(k)];
      best[static_cast<std::size_t>(k)] = ring_search(area, r, c, 1, last_ring(area, r, c), candidate);
    });
  }
  errors.rethrow();
  // Height of the first layer and temperatures 0..n of each own cell's
  // source, once a hit comes from another process.
  const std::size_t width = static_cast<std::size_t>(n) + 2;
  std::vector<double> received(own.size() * width, 0.0);
  std::vector<char> remote(own.size(), 0);
  if (comm::size() > 1) {
    std::vector<double> mine;
    mine.reserve(own.size() * 3);
    for (std::size_t k = 0; k < own.size(); ++k) {
      const auto [r, c] = own[k];
      mine.insert(mine.end(), {static_cast<double>(r), static_cast<double>(c),
                               static_cast<double>(best[k].distance > 0 ? best[k].distance
                                                                        : last_ring(area, r, c))});
    }
    const std::vector<double> all = comm::allgather_doubles(mine);
    const std::vector<std::int64_t> counts = comm::allgather(count);
    std::int64_t offset = 0;
    for (int p = 0; p < comm::rank(); ++p) offset += counts[static_cast<std::size_t>(p)];
    const auto total = static_cast<std::int64_t>(all.size() / 3);
    std::vector<ring_hit> hits(static_cast<std::size_t>(total));
    region_exceptions remote_errors;
#pragma omp parallel for schedule(runtime)
    for (std::int64_t j = 0; j < total; ++j) {
      remote_errors.run([&] {
        if (j >= offset && j < offset + count) return;
        const auto* cell = &all[static_cast<std::size_t>(j) * 3];
        hits[static_cast<std::size_t>(j)] =
            ring_search(area, static_cast<int>(cell[0]), static_cast<int>(cell[1]), 1,
                        static_cast<int>(cell[2]), candidate);
      });
    }
    remote_errors.rethrow();
    std::vector<double> found;
    for (std::int64_t j = 0; j < total; ++j) {
      const ring_hit& h = hits[static_cast<std::size_t>(j)];
      if (h.distance == 0) continue;
      found.insert(found.end(), {static_cast<double>(j), static_cast<double>(h.distance),
                                 static_cast<double>(h.row), static_cast<double>(h.col),
                                 g.geodetic_heads[h.row][h.col][1]});
      const double* t = in.heat->temperature[h.row][h.col];
      found.insert(found.end(), t, t + n + 1);
    }
    const std::vector<double> replies = comm::allgather_doubles(found);
    const std::size_t record = width + 4;  // index, distance, row, column, then width
    for (std::size_t at = 0; at + record <= replies.size(); at += record) {
      const auto j = static_cast<std::int64_t>(replies[at]);
      if (j < offset || j >= offset + count) continue;
      const auto k = static_cast<std::size_t>(j - offset);
      const ring_hit h{static_cast<int>(replies[at + 1]), static_cast<int>(replies[at + 2]),
                       static_cast<int>(replies[at + 3])};
      const auto key = [](const ring_hit& x) { return std::tuple(x.distance, x.row, x.col); };
      if (best[k].distance == 0 || key(h) < key(best[k])) {
        best[k] = h;
        remote[k] = 1;
        std::copy(replies.begin() + static_cast<std::ptrdiff_t>(at + 4),
                  replies.begin() + static_cast<std::ptrdiff_t>(at + record),
                  received.begin() + static_cast<std::ptrdiff_t>(k * width));
      }
    }
  }
  region_exceptions copy_errors;
#pragma omp parallel for schedule(runtime)
  for (std::int64_t k = 0; k < count; ++k) {
    copy_errors.run([&] {
      const auto i = static_cast<std::size_t>(k);
      const ring_hit& h = best[i];
      if (h.distance == 0) return;
      const auto [r, c] = own[i];
      const double z = remote[i] ? received[i * width] : g.geodetic_heads[h.row][h.col][1];
      const double* from = remote[i] ? &received[i * width + 1] : in.heat->temperature[h.row][h.col];
      const double lapse = (z - g.geodetic_heads[r][c][1]) * 0.7 / 100;
      double* to = in.heat->temperature[r][c];
      for (int l = 0; l <= n; ++l) to[l] = from[l] + lapse;
    });
  }
  copy_errors.rethrow();
}

}  // namespace

void solve_columns(const column_inputs& in, DiagStream& log) {
  const column_settings& s = in.settings;
  const int r0 = s.pseudo_row ? s.first_row - 1 : s.first_row;
  const int r1 = s.last_row;
  loop_failure failure;
  int failed = 0;  // read without the lock to skip the remaining rows
  std::vector<solver_dumps::dump_event> events;
  std::vector<solver_dumps::iteration_line> log_lines;
  heat_fallback fallback;
  auto record = [&](int code, const column_work& work, std::string message) {
#pragma omp critical(column_solver_failure)
    {
      if (!failure.set) {
        failure = {true, code, work.cell.row, work.cell.col, std::move(message)};
#pragma omp atomic write
        failed = 1;
      }
    }
  };
  // A failure of a cell is recorded with its place; any other exception of a
  // thread (its work arrays, the gathering of its events) is thrown after the
  // region. A thread without work arrays skips its rows.
  region_exceptions errors;
#pragma omp parallel
  {
    std::optional<column_work> work;
    errors.run([&] {
      work.emplace(in.ctx.soil_layers, in.ctx.snow_layers);
      if (in.heat != nullptr) work->enable_heat();
      work->potential.assign(static_cast<std::size_t>(s.landuse_layers) + 1, 0.0);
      work->real.assign(static_cast<std::size_t>(s.landuse_layers) + 1, 0.0);
    });
#pragma omp for schedule(runtime)
    for (int r = r0; r <= r1; ++r) {
      int stop = 0;
#pragma omp atomic read
      stop = failed;
      if (stop != 0 || !work) continue;
      errors.run([&] {
        try {
          solve_row(in, *work, r);
        } catch (const landuse_code_error& e) {
          std::ostringstream text;
          text << "land-use code " << e.value << " of land-use layer " << e.layer
               << " is not in the land-use table";
          record(err::kLanduseCode, *work, text.str());
        } catch (const river_link_code_error& e) {
          record(river_exchange::kRiverLinkCode, *work, river_link_code_message(e.code));
        } catch (int code) {
          record(code, *work, "error code " + std::to_string(code));
        } catch (...) {
          record(err::kOtherException, *work, "unexpected exception");
        }
      });
    }
    if (work) {
      // An exception must not leave a critical section (its lock would stay
      // taken): the collector catches it inside.
      if (!work->dump_events.empty() || !work->log_lines.empty()) {
#pragma omp critical(column_solver_events)
        errors.run([&] {
          std::move(work->dump_events.begin(), work->dump_events.end(), std::back_inserter(events));
          std::move(work->log_lines.begin(), work->log_lines.end(), std::back_inserter(log_lines));
        });
      }
      if (in.fallback != nullptr && work->first_fallback.found) {
        const heat_fallback& f = work->first_fallback;
#pragma omp critical(column_solver_fallback)
        note_fallback(fallback, f.pseudo, f.row, f.col);
      }
      if (in.counters != nullptr) {
#pragma omp atomic
        in.counters->iterations += work->counted.iterations;
#pragma omp atomic
        in.counters->water_steps += work->counted.water_steps;
      }
    }
  }
  errors.rethrow();
  // Glacier cells take their temperatures from computed cells once all of
  // those are final, so the result does not depend on the order of rows.
  if (!failure.set && in.heat != nullptr && in.grids.glacier != nullptr) {
    glacier_temperatures(in);
  }
  if (in.fallback != nullptr) *in.fallback = fallback;
  if (failure.set && failure.code == river_exchange::kRiverLinkCode) fatal(log, failure.code, failure.message);
  if (failure.set) {
    fatal(log, failure.code, "soil column solver, cell row ", failure.row, " column ",
          failure.col, ": ", failure.message);
  }
  // Iteration log lines and dump events in row, column and water-step
  // order, whatever thread found them.
  solver_dumps::append_iteration_lines(log, log_lines);
  if (in.dumps != nullptr) solver_dumps::finish_pass(log, *in.dumps, events);
}

}  // namespace column_solver
