// Glacier parts of the snow step: both snow packs of a glacierized cell,
// firn and ice melt and the firn column (inside the cell pass); after the
// soil sub-steps the mass balance, the glacier statistics, the glacier
// runoff through three linear storages per subbasin into the soil model's
// Qg (process 0), and the yearly update on the evaluation date: snow to
// firn and new glacier cells on every process, the geometry on process 0
// between a gather and a scatter of the glacier grids, refreshed shares
// and the new mass-balance reference.
//
// Tracers: the glacier water carries the tracer its cells received. The
// snow on the glacier part keeps each tracer as an amount beside its water
// and its melt leaves with the concentration it holds, so a concentration
// that changes between snowfall and melt is carried as it fell. The melt of
// firn and ice leaves with the step's input concentration (the cell pass
// hands that concentration on as the cell's outflow concentration); snow
// turned into firn at the yearly update takes its tracer into the glacier
// body, which keeps none. Each storage takes the amount melt times its
// concentration beside its water and passes it on by the same linear
// storage. Qg row t of a subbasin with glacier gets the concentration of
// the glacier runoff (its tracer amount over its water; 0 without water),
// row 0 the water: the module that forms the subbasin's total runoff mixes
// the glacier share in with this concentration. A radioactive tracer decays
// in the storages as in every store. When the soil model adds its runoff to
// Qg (write_runoff_of_every_subbasin), the subbasins without glacier get 0
// in every row, so that no value of an earlier step stays there.
#include <algorithm>
#include <array>
#include <cmath>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "snow/snow_model.h"

namespace {

constexpr const char* kEnd = DiagStream::kEndEntry;

}  // namespace

// --- Cell pass ----------------------------------------------------------------

bool snow_model::glacier_cell_step(int r, int c, const snow::SnowStepParameters& p,
                                           double g, snow::SnowLayerColumn* column) {
  const snow::glacier_parameters& gp = glacier_p_;
  double& solid = solid_.g[r][c];
  double& liquid = liquid_.g[r][c];
  double& solid_g = solid_g_.g[r][c];
  double& liquid_g = liquid_g_.g[r][c];
  double& outflow = outflow_.g[r][c];
  double& melt_only = melt_.g[r][c];
  double& snow_melt_g = snow_melt_g_.g[r][c];
  const double air = temperature_[r][c];
  const double spd = 1440.0 / time_step;
  const double radiation = glacier_radiation_ != nullptr ? glacier_radiation_[r][c] : 0.0;
  const double input = input_[r][c];
  const double water_g_before = solid_g + liquid_g;
  // Snow the crowns unload over the ice-free part joins that part's pack,
  // as on an ice-free cell; the glacierized part has no crowns.
  const double unload = canopy_unload_ != nullptr ? canopy_unload_[r][c] : 0.0;
  double m_g = 0;
  // What reached the glacierized part's pack (never the crowns' unload).
  double received_g = 0;
  if (snow::glacier_index_snow(gp.method)) {
    double snow = 0;
    double rain = 0;
    snow::split_rain_snow(snow, rain, air, t0r_, transzone_, input);
    snow_fraction_.g[r][c] = snow + unload;
    rain_fraction_.g[r][c] = rain;
    // The melt potential needs snow at the end of the step before.
    const double before = total_.g[r][c];
    const double before_g = total_g_.g[r][c];
    solid += snow + unload;
    liquid += rain;
    solid_g += snow;
    liquid_g += rain;
    received_g = snow + rain;
    if (layered_ && column != nullptr && snow + unload > 0) {
      snow::update_snow_layer_stack(*column, layer_props_, heat_transfer_, fresh_snow_offset_, 1.0,
                                    snow + unload, air);
    }
    auto potential = [&](double previous) {
      if (!(air > t0_) || !(previous > 0)) return 0.0;
      if (gp.method == snow::GlacierMethod::kStaticDegreeDay ||
          gp.method == snow::GlacierMethod::kDynamicDegreeDay) {
        return (air - t0_) * gp.ddf_snow / spd;
      }
      return (gp.mf / spd + a_snow_ * radiation) * (air - t0_);
    };
    melt_and_hold(potential(before), solid, liquid, outflow, melt_only, column, air);
    m_g = std::min(solid_g, potential(before_g));
  } else {
    // The snow model's own method on both packs.
    snow::SnowCellForcing f;
    f.water_input = input;
    if (wind_ != nullptr) f.wind_speed = wind_[r][c];
    if (vapour_ != nullptr) f.vapour_pressure = vapour_[r][c];
    if (radiation_correction_ != nullptr) {
      f.has_radiation_correction = true;
      f.radiation_correction = radiation_correction_[r][c];
    }
    if (deposition_index_ != nullptr) f.deposition_index = deposition_index_[r][c];
    const bool energy_balance = snow::is_energy_balance_method(p.method);
    if (energy_balance) {
      f.relative_humidity = humidity_[r][c];
      f.cloudiness = cloudiness_[r][c];
      f.shortwave_radiation = radiation_[r][c];
      f.albedo = albedo_[r][c];
      f.elevation = elevation_[r][c];
      if (surface_temperature_ != nullptr) {
        f.has_surface_temperature = true;
        f.surface_temperature = surface_temperature_[r][c];
      }
    }
    const double night = night_temperature_ != nullptr ? night_temperature_[r][c] : air;
    snow::SnowInputSplit split;
    snow::SnowPack pack;
    pack.solid = solid;
    pack.liquid = liquid;
    if (energy_balance) {
      load_pack_state({snowtemp_.g, surftemp_.g, snow_evaporation_, energy_.g}, r, c, pack);
    }
    const double melt = snow::accumulate_and_melt_step(p, f, pack, split, air, night,
                                                       night_fraction_, day_fraction_, unload, false,
                                                       layered_ ? column : nullptr);
    solid = pack.solid;
    liquid = pack.liquid;
    if (energy_balance) {
      store_pack_state({snowtemp_.g, surftemp_.g, snow_evaporation_, energy_.g}, r, c, pack);
    }
    snow_fraction_.g[r][c] = split.snow_fraction;
    rain_fraction_.g[r][c] = split.rain_fraction;
    input_[r][c] += split.deposition;
    melt_and_hold(melt, solid, liquid, outflow, melt_only, column, air);
    // The glacierized part takes the same snowfall and rain, without the
    // unloaded snow (the split holds it weighted by the step's parts).
    if (unload > 0) {
      const double parts = p.step_minutes <= 720.0 ? 1.0 : night_fraction_ + day_fraction_;
      split.snow_fraction -= parts * unload;
    }
    received_g = split.snow_fraction + split.rain_fraction;
    snow::SnowPack pack_g;
    pack_g.solid = solid_g;
    pack_g.liquid = liquid_g;
    if (energy_balance && snowtemp_g_.g != nullptr) {
      load_pack_state({snowtemp_g_.g, surftemp_g_.g, snow_evaporation_g_.g, energy_g_.g}, r, c, pack_g);
    }
    const double melt_g = snow::accumulate_and_melt_step(p, f, pack_g, split, air, night,
                                                         night_fraction_, day_fraction_, 0.0,
                                                         true, nullptr);
    solid_g = pack_g.solid;
    liquid_g = pack_g.liquid;
    if (energy_balance && snowtemp_g_.g != nullptr) {
      store_pack_state({snowtemp_g_.g, surftemp_g_.g, snow_evaporation_g_.g, energy_g_.g}, r, c, pack_g);
    }
    m_g = std::min(solid_g, melt_g);
  }
  liquid_g += m_g;
  solid_g -= m_g;
  const double capacity_g = cwh_ * solid_g;
  if (liquid_g > capacity_g) {
    snow_melt_g = liquid_g - capacity_g;
    liquid_g = capacity_g;
  }
  glacier_snow_tracers(r, c, water_g_before, received_g, solid_g + liquid_g, snow_melt_g);

  // Firn and ice once the glacierized part is free of snow.
  const bool dynamic = snow::is_dynamic(gp.method);
  double* firn = dynamic ? firn_[r][c] : nullptr;
  snow::glacier_melt_inputs in;
  in.method = gp.method;
  in.glacier_value = glacier_.g[r][c];
  in.firn_total = dynamic ? firn_total_.g[r][c] : 0.0;
  in.air_temperature = air;
  in.t0 = t0_;
  in.steps_per_day = spd;
  in.on_glacier_solid = solid_g;
  in.snow_melt = m_g;
  in.radiation = radiation;
  in.a_ice = a_ice_;
  in.a_snow = a_snow_;
  in.debris = debris_ != nullptr && debris_[r][c] > nodata + 1 ? debris_[r][c] : 1.0;
  in.debris_scaling = gp.debris_scaling;
  in.ddf_ice = gp.ddf_ice;
  in.ddf_firn = gp.ddf_firn;
  in.mf = gp.mf;
  const snow::glacier_melt melt = snow::firn_and_ice_melt(in);
  if (melt.ice > 0) melt_ice_.g[r][c] = melt.ice;
  if (melt.firn > 0) melt_firn_.g[r][c] += melt.firn;
  if (dynamic) {
    const double excess = snow::deplete_firn(firn, gp.firn_levels, melt.firn, nodata);
    if (excess > 0) melt_ice_.g[r][c] += excess;
    firn_total_.g[r][c] = firn[0];
  }
  (void)g;
  return true;
}

// The tracers of the snow on the glacier part: each keeps an amount beside
// the water, decays in it, takes the step's input (received mm with the
// input concentration) and lets the melt leave with the concentration it
// holds, mixed over the water of the step (left plus melt). A tracer that
// evaporates leaves with the water that evaporates as well, so the snow
// keeps the mixed concentration times the water it holds.
void snow_model::glacier_snow_tracers(int r, int c, double before, double received, double left,
                                      double melt) {
  for (int i = 1; i <= tracer_count && static_cast<std::size_t>(i) < snow_tracer_g_.size(); ++i) {
    const std::size_t t = static_cast<std::size_t>(i);
    const TracerInfo& info = tracer_infos[i];
    double& amount = snow_tracer_g_[t].g[r][c];
    double& concentration = snow_melt_concentration_g_[t][r][c];
    if (info.radioactive != 0) amount *= get_decay_factor(i);
    if (received > 0) amount += received * tracer_input_[t][r][c];
    concentration = 0;
    if (info.evaporating != 0) {
      const double water = before + received;
      concentration = water > 0 ? amount / water : 0.0;
      amount = concentration * left;
      continue;
    }
    const double water = left + melt;
    if (!(melt > 0) || !(water > 0)) continue;
    // Snow that melts away entirely lets out all its tracer.
    const double flux =
        std::min(melt * info.max_conc, left > 0 ? amount * melt / water : amount);
    amount -= flux;
    concentration = flux / melt;
  }
}

// --- After the sub-steps -------------------------------------------------------

void snow_model::add_glacier_statistics() {
  const bool dynamic = snow::is_dynamic(glacier_p_.method);
  const bool glacier = glacier_.g != nullptr;
  auto* ice_free = glacier_tables_[kIceFreeSnow].table.get();
  auto* thaw = glacier_tables_[kThawDepth].table.get();
  auto* firn_melt = glacier_tables_[kFirnMelt].table.get();
  auto* ice_melt = glacier_tables_[kIceMelt].table.get();
  auto* snow_melt = glacier_tables_[kSnowOnGlacierMelt].table.get();
  auto* firn_we = glacier_tables_[kFirnWE].table.get();
  auto* mb = glacier_tables_[kMassBalance].table.get();
  auto* mb_part = glacier_tables_[kMassBalanceGlacierPart].table.get();
  // The runoff inputs are summed apart from the tables, so that a table
  // switched off does not silence the glacier runoff. Each cell's terms
  // are rounded to a fixed point of 2^-32 mm and summed as integers: the
  // sums are then the same for any order of the cells and any split among
  // processes, and so is the runoff handed to the soil model.
  const std::size_t n = static_cast<std::size_t>(subbasin_count_) + 1;
  constexpr double kFixed = 4294967296.0;  // 2^32
  // Per input (firn, ice, snow) and subbasin: weight sum, value sum,
  // effective weight; behind them per tracer, input and subbasin the
  // tracer amount (value times the cell's outflow concentration).
  const bool tracers = glacier && !glacier_tracer_input_.empty();
  const std::size_t tracer_sums = tracers ? 3 * n * static_cast<std::size_t>(tracer_count) : 0;
  std::vector<std::int64_t> sums(glacier ? 9 * n + tracer_sums : 0, 0);
  auto fixed = [&](double x) { return static_cast<std::int64_t>(std::llround(x * kFixed)); };
  // amounts: per tracer t the tracer of the input (value times its
  // concentration) at [t - 1], or null for none.
  auto add_input = [&](int k, int s, int r, int c, double value, double weight,
                       const double* amounts) {
    const double w = cell_weight_grid != nullptr && cell_weight_grid[r] != nullptr &&
                             cell_weight_grid[r][c] > nodata
                         ? cell_weight_grid[r][c]
                         : 1.0;
    std::int64_t* z = sums.data() + (static_cast<std::size_t>(k) * n + static_cast<std::size_t>(s)) * 3;
    z[0] += fixed(weight);
    z[1] += fixed(weight * value * w);
    z[2] += fixed(weight * w);
    if (!tracers || amounts == nullptr) return;
    for (int t = 1; t <= tracer_count; ++t) {
      const double amount = amounts[t - 1];
      if (amount == 0) continue;
      sums[9 * n + (static_cast<std::size_t>(t - 1) * 3 + static_cast<std::size_t>(k)) * n +
           static_cast<std::size_t>(s)] += fixed(weight * amount * w);
    }
  };
  // The tracer of the three inputs of a cell, per input k at [k * tracers].
  std::vector<double> input_tracer(tracers ? 3 * static_cast<std::size_t>(tracer_count) : 0, 0.0);
  auto add = [](zone_statistics* t, int r, int c, int zone, double value, double weight) {
    if (t != nullptr) t->add_value(r, c, zone, value, weight);
  };
  cells_of_process().for_each([&](int r, int c) {
    const int zone = zone_ranks[static_cast<int>(reference_grid[r][c])];
    if (thaw_depth_ != nullptr) add(thaw, r, c, zone, thaw_depth_[r][c], 1);
    if (!glacier) return;
    const double g = std::clamp(glacier_.g[r][c], 0.0, 1.0);
    add(ice_free, r, c, zone, solid_.g[r][c] + liquid_.g[r][c], 1 - g);
    add(ice_free, r, c, zone, 0.0, g);
    if (subbasins_[r][c] == nodata) return;
    const int s = subbasin_ranks_.at(static_cast<std::size_t>(subbasins_[r][c]));
    if (!(g > 0)) {
      add(firn_melt, r, c, s, 0, 1);
      add(ice_melt, r, c, s, 0, 1);
      add(snow_melt, r, c, s, 0, 1);
      for (int k = 0; k < 3; ++k) add_input(k, s, r, c, 0, 1, nullptr);
      if (dynamic) {
        add(firn_we, r, c, s, 0, 1);
        add(mb, r, c, s, 0, 1);
      }
      return;
    }
    // Mass balance of the glacierized part.
    if (dynamic) {
      double& b = mass_balance_.g[r][c];
      // The cell's snowfall counts the crowns' unload, which fell on the
      // ice-free part only.
      const double unload = canopy_unload_ != nullptr ? canopy_unload_[r][c] : 0.0;
      b += snow_fraction_.g[r][c] - unload + rain_fraction_.g[r][c] - snow_melt_g_.g[r][c] -
           melt_firn_.g[r][c] - melt_ice_.g[r][c];
      if (input_mass_.g != nullptr) b += mobile_mass_.g[r][c] + deposition_.g[r][c] - input_mass_.g[r][c];
      if (snow_evaporation_g_.g != nullptr) b -= snow_evaporation_g_.g[r][c];
    }
    // Snow melt on firn counts as firn melt; static glaciers have firn
    // where "ice_firn" is 2.
    const double f = dynamic ? (firn_total_.g[r][c] > 0 ? 1.0 : 0.0)
                             : (glacier_.g[r][c] == 2 ? 1.0 : 0.0);
    const double sm = snow_melt_g_.g[r][c];
    const double values[3] = {f * sm + melt_firn_.g[r][c], melt_ice_.g[r][c], (1 - f) * sm};
    // The snow's melt leaves with the concentration the snow held, the
    // melt of firn and ice with the step's input concentration.
    const std::size_t m = static_cast<std::size_t>(tracer_count);
    for (std::size_t t = 1; tracers && t <= m; ++t) {
      const double input = tracer_records[t].flux[r][c];
      const double held = t < snow_melt_concentration_g_.size() ? snow_melt_concentration_g_[t][r][c]
                                                                 : input;
      input_tracer[t - 1] = f * sm * held + melt_firn_.g[r][c] * input;
      input_tracer[m + t - 1] = melt_ice_.g[r][c] * input;
      input_tracer[2 * m + t - 1] = (1 - f) * sm * held;
    }
    zone_statistics* tables[3] = {firn_melt, ice_melt, snow_melt};
    for (int k = 0; k < 3; ++k) {
      add(tables[k], r, c, s, values[k], g);
      add(tables[k], r, c, s, 0, 1 - g);
      add_input(k, s, r, c, values[k], g,
                tracers ? input_tracer.data() + static_cast<std::size_t>(k) * m : nullptr);
      add_input(k, s, r, c, 0, 1 - g, nullptr);
    }
    if (dynamic) {
      add(firn_we, r, c, s, firn_total_.g[r][c], g);
      add(firn_we, r, c, s, 0, 1 - g);
      add(mb, r, c, s, mass_balance_.g[r][c], g);
      add(mb, r, c, s, 0, 1 - g);
      add(mb_part, r, c, s, mass_balance_.g[r][c], g);
    }
  });
  if (!glacier) return;
  if (distributed_) comm::allreduce_sum(sums.data(), static_cast<std::int64_t>(sums.size()));
  if (rank != 0) return;
  auto total = [&](int k, std::size_t i, int field) {
    return static_cast<double>(sums[(static_cast<std::size_t>(k) * n + i) * 3 + static_cast<std::size_t>(field)]) / kFixed;
  };
  glacier_weights_.assign(n, zone_stat_record{});
  for (std::size_t i = 1; i < n; ++i) {
    auto mean = [&](int k) {
      const double e = total(k, i, 2);
      return e > 0 ? total(k, i, 1) / e : 0.0;
    };
    firn_input_[i] = mean(0);
    ice_input_[i] = mean(1);
    snow_input_[i] = mean(2);
    for (int t = 1; tracers && t <= tracer_count; ++t) {
      for (std::size_t k = 0; k < 3; ++k) {
        const double e = total(static_cast<int>(k), i, 2);
        const double amount =
            static_cast<double>(sums[9 * n + (static_cast<std::size_t>(t - 1) * 3 + k) * n + i]) / kFixed;
        glacier_tracer_input_[static_cast<std::size_t>(t)][k][i] = e > 0 ? amount / e : 0.0;
      }
    }
    // Weight sums of the runoff table rows: those of the ice-melt inputs.
    glacier_weights_[i].weight_sum = total(1, i, 0);
    glacier_weights_[i].effective_weight = total(1, i, 2);
  }
}

void snow_model::glacier_runoff() {
  if (glacier_.g == nullptr) return;
  stat_table& runoff = glacier_tables_[kGlacierRunoff];
  if (rank == 0) {
    const double dt = time_step / 60.0;
    const snow::glacier_parameters& p = glacier_p_;
    for (int i = 1; i <= subbasin_count_; ++i) {
      const std::size_t k = static_cast<std::size_t>(i);
      const zone_stat_record& w = glacier_weights_[k];
      double value = 0;
      const snow::subbasin_glacier_share& s = shares_[k];
      if (s.has_glacier != 0) {
        const double total = s.glacierized + s.non_glacierized;
        const double a = total > 0 ? s.glacierized / total : 0.0;
        glacier_runoff_.ice[k] = snow::linear_storage_step(glacier_runoff_.ice[k], ice_input_[k], a, dt, p.k_ice);
        glacier_runoff_.firn[k] = snow::linear_storage_step(glacier_runoff_.firn[k], firn_input_[k], a, dt, p.k_firn);
        glacier_runoff_.snow[k] = snow::linear_storage_step(glacier_runoff_.snow[k], snow_input_[k], a, dt, p.k_snow);
        value = (glacier_runoff_.ice[k] + glacier_runoff_.firn[k] + glacier_runoff_.snow[k]) * a * w.weight_sum;
        if (runoff_ != nullptr) {
          runoff_[0][i] = w.effective_weight > 0 ? value / w.effective_weight : 0.0;
        }
        // The tracer amounts pass the same storages; Qg row t takes the
        // concentration of the glacier runoff.
        for (std::size_t t = 1; t < glacier_runoff_.tracers.size(); ++t) {
          snow::glacier_runoff_state::amounts& m = glacier_runoff_.tracers[t];
          const std::array<std::vector<double>, 3>& in = glacier_tracer_input_[t];
          if (tracer_infos[t].radioactive != 0) {
            const double f = get_decay_factor(static_cast<int>(t));
            m.ice[k] *= f;
            m.firn[k] *= f;
            m.snow[k] *= f;
          }
          m.ice[k] = snow::linear_storage_step(m.ice[k], in[1][k], a, dt, p.k_ice);
          m.firn[k] = snow::linear_storage_step(m.firn[k], in[0][k], a, dt, p.k_firn);
          m.snow[k] = snow::linear_storage_step(m.snow[k], in[2][k], a, dt, p.k_snow);
          const double amount = (m.ice[k] + m.firn[k] + m.snow[k]) * a * w.weight_sum;
          if (runoff_ != nullptr && runoff_[t] != nullptr) {
            runoff_[t][i] = value > 0 ? amount / value : 0.0;
          }
        }
      }
      if (s.has_glacier == 0 && runoff_every_subbasin_ && runoff_ != nullptr) {
        for (std::size_t t = 0; t < std::max<std::size_t>(glacier_runoff_.tracers.size(), 1); ++t) {
          if (runoff_[t] != nullptr) runoff_[t][i] = 0;
        }
      }
      if (runoff.table && runoff.table->takes_values()) {
        zone_stat_record& rec = runoff.records[k];
        rec.weight_sum = w.weight_sum;
        rec.effective_weight = w.effective_weight;
        rec.value_sum = value;
      }
    }
  }
}

bool snow_model::is_evaluation_step(std::int64_t minute, std::int64_t hour,
                                            std::int64_t day, std::int64_t month) const {
  if (month != glacier_p_.evaluation_month || day != glacier_p_.evaluation_day) return false;
  const double shift = const_cast<snow_model*>(this)->get_hour_shift();
  return static_cast<std::int64_t>(static_cast<double>(minute) + 60 * shift) + 60 * hour == 1440;
}

// --- Yearly update -------------------------------------------------------------

void snow_model::update_glaciers_of_year() {
  if (glacier_.g == nullptr || !snow::is_dynamic(glacier_p_.method)) return;
  const snow::glacier_parameters& p = glacier_p_;
  const int levels = p.firn_levels;
  // 1. Snow to firn and new glacier cells, own cells of every process.
  cells_of_process().for_each([&](int r, int c) {
    snow::glacier_cell_year cell;
    cell.g = glacier_.g[r][c];
    cell.g_old = glacier_old_.g[r][c];
    cell.code = glacier_codes_.g[r][c];
    cell.code_old = glacier_codes_old_.g[r][c];
    cell.total = total_.g[r][c];
    cell.solid = solid_.g[r][c];
    cell.liquid = liquid_.g[r][c];
    cell.total_g = total_g_.g[r][c];
    cell.solid_g = solid_g_.g[r][c];
    cell.liquid_g = liquid_g_.g[r][c];
    cell.mass_balance = mass_balance_.g[r][c];
    cell.old_mass_balance = old_mass_balance_.g[r][c];
    cell.firn = firn_[r][c];
    cell.firn_total = firn_total_.g[r][c];
    const snow::year_transfer t =
        snow::transfer_snow_to_firn(cell, levels, p.max_snow_to_create_glacier,
                                    p.new_glacier_fraction);
    if (!t.changed) return;
    glacier_.g[r][c] = cell.g;
    glacier_old_.g[r][c] = cell.g_old;
    glacier_codes_.g[r][c] = cell.code;
    glacier_codes_old_.g[r][c] = cell.code_old;
    total_.g[r][c] = cell.total;
    solid_.g[r][c] = cell.solid;
    liquid_.g[r][c] = cell.liquid;
    total_g_.g[r][c] = cell.total_g;
    solid_g_.g[r][c] = cell.solid_g;
    liquid_g_.g[r][c] = cell.liquid_g;
    mass_balance_.g[r][c] = cell.mass_balance;
    old_mass_balance_.g[r][c] = cell.old_mass_balance;
    firn_total_.g[r][c] = cell.firn_total;
    // Snow that becomes firn takes its tracer into the glacier body, which
    // keeps none (its melt carries the input concentration).
    if (!(cell.total_g > 0)) {
      for (std::size_t k = 1; k < snow_tracer_g_.size(); ++k) snow_tracer_g_[k].g[r][c] = 0;
    }
    if (layered_ && t.moved > 0) {
      double temperature = 0;
      const int n = layer_props_.layers;
      const int k = static_cast<int>(upper_index_[r][c]);
      if (t.new_glacier && heat_transfer_ && layer_temperature_ != nullptr) {
        temperature = layer_temperature_[r][c][static_cast<int>((k + n) * 0.5)];
      }
      snow::update_snow_layer_stack(layer_column(r, c), layer_props_, heat_transfer_,
                                    fresh_snow_offset_, 1.0, -t.moved, temperature);
    }
  });
  // 2. Gather the glacier grids to process 0.
  const int g_index = get_grid("GlacierizedCells");
  const int code_index = get_grid("GlacierCodes");
  if (distributed_) {
    MPIGatherGrid(glacier_old_.index, glacier_old_.g);
    MPIGatherGrid(glacier_codes_old_.index, glacier_codes_old_.g);
    MPIGatherGrid(mass_balance_.index, mass_balance_.g);
    MPIGatherGrid(old_mass_balance_.index, old_mass_balance_.g);
    MPIGatherGrid(0, firn_total_.g);
    MPIGatherStack(firn_index_, firn_, levels);
    MPIGatherGrid(g_index, nullptr);
    MPIGatherGrid(code_index, nullptr);
  }
  // 3. Geometry on process 0.
  if (rank == 0 && glaciers_) {
    snow::glacier_grids v = glacier_grid_view();
    if (distributed_) {
      v.elevation = glacier_whole_[0].rows();
      v.subbasin = glacier_whole_[1].rows();
    }
    glaciers_->update_glacier_geometry(v);
    glaciers_->redistribute_lost_mass_balance(v, snow::glacier_list::kAll);
  }
  // 4. Scatter. The old codes and the firn totals go back as well: the
  // recount gives new cells their codes, and a glacier that grows hands
  // firn to the cells of its ring.
  if (distributed_) {
    MPIScatterGrid(g_index, nullptr);
    MPIScatterGrid(code_index, nullptr);
    MPIScatterGrid(mass_balance_.index, mass_balance_.g);
    MPIScatterGrid(old_mass_balance_.index, old_mass_balance_.g);
    MPIScatterStack(firn_index_, firn_, levels);
    MPIScatterGrid(glacier_codes_old_.index, glacier_codes_old_.g);
    MPIScatterGrid(0, firn_total_.g);
  }
  *log << "DEBUG: glaciers changed, updating glaicerlist now..." << kEnd;
  // 5. Shares of the subbasins that had glacier at set-up.
  compute_glacier_shares(true);
  broadcast_glacier_shares();
  // 6. The mass balance of the next year starts from here.
  for (int r = first_row; r <= last_row; ++r) {
    if (glacier_.g[r] == nullptr) continue;
    const int first = row_extents != nullptr ? std::max(row_extents[r].first_col, 1) : 1;
    const int last = row_extents != nullptr ? std::min<int>(row_extents[r].last_col, ncols) : ncols;
    for (int c = first; c <= last; ++c) {
      if (subbasins_[r] == nullptr || subbasins_[r][c] == nodata || !(glacier_.g[r][c] > 0)) {
        mass_balance_.g[r][c] = 0;
        old_mass_balance_.g[r][c] = 0;
      } else {
        old_mass_balance_.g[r][c] = mass_balance_.g[r][c];
      }
    }
  }
}
