// Snow model step: the daily factors of the step, the parallel pass over
// the cells of the process (rain/snow split, accumulation and melt, water
// holding of the pack, tracers, snow days and age, albedo) and the dumps of
// inconsistent snow layer columns. Failures inside the pass (a land-use
// albedo query) are recorded there and thrown after the loop, so that no
// exception leaves an OpenMP region. The pass only notes the cells whose
// layer columns are inconsistent; after the loop they are handled in row
// and column order, so which cells get dump files under a maximum, the
// messages and the stop of -closeAfterDump do not depend on the threads.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/output_file.h"
#include "framework/printf_string.h"
#include "framework/zone_statistics.h"
#include "parameters/landuse_record.h"
#include "snow/permafrost_thaw.h"
#include "snow/snow_model.h"

namespace {

constexpr const char* kEnd = DiagStream::kEndEntry;

}  // namespace

double snow_model::saturation_vapour_pressure_ice(double t) {
  return 6.1078 * std::exp(21.874 * t / (t + 265.5));
}

double snow_model::seasonal_melt_factor(std::int64_t day, std::int64_t month) const {
  const int days = days_in_month(current_time.year, month);
  const double n = month == 1 ? static_cast<double>(day)
                              : static_cast<double>(day + (month - 1) * days);
  return rmf_mean_ + rmf_half_range_ * std::sin((n + kDayOffset) * kAngularStep);
}

void snow_model::interpolate_month_factors(std::int64_t day, std::int64_t month) {
  const int m = static_cast<int>(month);
  const double d = static_cast<double>(day);
  const double days = days_in_month(current_time.year, month);
  double f[3];
  for (int k = 0; k < 3; ++k) {
    const std::array<double, 14>& t = months_[static_cast<std::size_t>(k)];
    f[k] = day <= 15 ? interpolate_linear(-15, t[static_cast<std::size_t>(m - 1)], 15,
                                          t[static_cast<std::size_t>(m)], d)
                     : interpolate_linear(16, t[static_cast<std::size_t>(m)], days + 16,
                                          t[static_cast<std::size_t>(m + 1)], d);
  }
  step_.degree_day_factor = f[0];
  step_.temperature_melt_factor = f[1];
  step_.wind_melt_factor = f[2];
}

snow::SnowStepParameters snow_model::step_parameters() const {
  snow::SnowStepParameters p = step_;
  p.method = method();
  p.t0r = t0r_;
  p.transzone = transzone_;
  p.t0 = t0_;
  p.crfr = crfr_;
  p.step_minutes = time_step;
  p.lwin_corr = lwin_corr_;
  p.lwout_corr = lwout_corr_;
  p.energy_balance_scaling = enbal_scaling_;
  p.heat_transfer = heat_transfer_;
  p.snow_layers = layered_;
  p.fresh_snow_temperature_offset = fresh_snow_offset_;
  p.layer_properties = layer_props_;
  return p;
}

snow::SnowLayerColumn snow_model::layer_column(int r, int c) const {
  snow::SnowLayerColumn col;
  col.solid = swe_solid_[r][c];
  col.liquid = swe_liquid_[r][c];
  col.thickness = layer_thickness_[r][c];
  col.density = layer_density_[r][c];
  col.temperature = layer_temperature_ != nullptr ? layer_temperature_[r][c] : nullptr;
  col.upper_index = &upper_index_[r][c];
  return col;
}

void snow_model::run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                      std::int64_t month, std::int64_t year) {
  set_current_time(minute, hour, day, month, year);
  if (module_switch == 0) return;
  now_ = time_stamp{minute, hour, day, month, year};
  interpolate_month_factors(day, month);
  step_.seasonal_melt_factor = seasonal_melt_factor(day, month);
  night_fraction_ = 0;
  day_fraction_ = 1;
  // The day and night parts matter only for steps longer than half a day.
  if (time_step > 720) {
    daylight_fraction();
    night_fraction_ = night_fraction();
    day_fraction_ = day_fraction();
  }
  for (stat_table& t : tables_) {
    if (t.table) t.table->reset_step();
  }
  for (stat_table& t : glacier_tables_) {
    if (t.table) t.table->reset_step();
  }
  if (glacier_.g != nullptr) {
    // Seasonal radiation factors of ice and snow on glaciers.
    const int days = days_in_month(current_time.year, month);
    const double n = month == 1 ? static_cast<double>(day)
                                : static_cast<double>(day + (month - 1) * days);
    const double wave = std::sin((n + kDayOffset) * kAngularStep);
    a_ice_ = a_ice_mean_ + a_ice_half_ * wave;
    a_snow_ = a_snow_mean_ + a_snow_half_ * wave;
  }
  for (int i = 1; i <= tracer_count; ++i) {
    if (auto& t = tracer_records[static_cast<std::size_t>(i)].statistics) t->reset_step();
  }
  comm::barrier();

  const snow::SnowStepParameters p = step_parameters();
  const bool dumps = layered_ && dump_mode_ != 0 && layer_props_.layers > 1;
  if (dumps) dump_rows_.assign(static_cast<std::size_t>(nrows) + 1, {});
  // A land-use query that fails on a cell ends the pass: the loop throws
  // its error code after the rows.
  cells_of_process().parallel_for_each([&](int r, int c) {
    cell_step(r, c, p);
  });
  if (dumps) {
    for (int r = 1; r <= nrows; ++r) {
      for (const dump_anomaly& a : dump_rows_[static_cast<std::size_t>(r)]) handle_dump(a);
    }
  }
}

void snow_model::cell_step(int r, int c, const snow::SnowStepParameters& p) {
  double& solid = solid_.g[r][c];
  double& liquid = liquid_.g[r][c];
  const double air = temperature_[r][c];
  snow::SnowLayerColumn column;
  if (layered_) {
    column = layer_column(r, c);
    column.liquid[0] = 0;
    if (snow_evaporation_ != nullptr && snow_evaporation_[r][c] > 0) {
      snow::update_snow_layer_stack(column, layer_props_, heat_transfer_, fresh_snow_offset_, 1.0,
                                    -snow_evaporation_[r][c], air);
    }
  }
  double& outflow = outflow_.g[r][c];
  double& melt_only = melt_.g[r][c];
  outflow = 0;
  melt_only = 0;

  // Albedo of the pack (or of the land use where there is hardly snow).
  // Without a land-use table the land-use albedo is what the grid holds
  // before the snow writes into it.
  const double land_albedo = albedo_[r][c];
  auto albedo_of = [&](double threshold) {
    if (solid + liquid <= threshold) {
      if (landuse_table == nullptr) return land_albedo;
      const int code = static_cast<int>(landuse_[1][r][c]);
      return landuse_table[code].albedo_at(*log, static_cast<int>(now_.day),
                                           static_cast<int>(now_.month),
                                           static_cast<int>(now_.year), 1, r, c,
                                           elevation_[r][c]);
    }
    const double k = air <= 0 ? 0.12 : 0.05;
    return alb_min_ + (alb_max_ - alb_min_) * std::exp(-k * age_.g[r][c]);
  };
  albedo_[r][c] = albedo_of(2.5);

  // Glacierized cells: both packs, firn and ice.
  if (snow_melt_g_.g != nullptr) snow_melt_g_.g[r][c] = 0;
  bool glacier_cell = false;
  if (glacier_.g != nullptr) {
    melt_firn_.g[r][c] = 0;
    melt_ice_.g[r][c] = 0;
    glacier_old_.g[r][c] = glacier_.g[r][c];
    const double g = std::clamp(glacier_.g[r][c], 0.0, 1.0);
    if (g > 0) glacier_cell = glacier_cell_step(r, c, p, g, layered_ ? &column : nullptr);
  }
  double& input = input_[r][c];
  if (glacier_cell) {
    // The water leaving a glacierized cell carries the concentration of the
    // step's input; the cell's tracer storage is not touched (the snow on
    // the glacier part keeps its own, glacier_step.cpp).
    for (int i = 1; i <= tracer_count; ++i) {
      tracer_records[static_cast<std::size_t>(i)].flux[r][c] =
          tracer_input_[static_cast<std::size_t>(i)][r][c];
    }
  } else {
    // Tracers: decay, then the input of the step. Snow unloaded from the
    // crowns is water input too: the interception's outflow concentration
    // is that of its throughfall and its unload together.
    const double before = solid + liquid;
    const double received = input + (canopy_unload_ != nullptr ? canopy_unload_[r][c] : 0.0);
    for (int i = 1; i <= tracer_count; ++i) {
      const TracerInfo& info = tracer_infos[i];
      double& storage = tracer_records[static_cast<std::size_t>(i)].concentration[r][c];
      if (info.radioactive != 0) storage *= get_decay_factor(i);
      if (received > 0) {
        const double cin = tracer_input_[static_cast<std::size_t>(i)][r][c];
        storage = info.evaporating != 0 ? weighted_mean(storage, cin, before, received)
                                        : storage + received * cin;
      }
    }

    snow::SnowCellForcing f;
    f.water_input = input;
    if (wind_ != nullptr) f.wind_speed = wind_[r][c];
    if (vapour_ != nullptr) f.vapour_pressure = vapour_[r][c];
    if (radiation_correction_ != nullptr) {
      f.has_radiation_correction = true;
      f.radiation_correction = radiation_correction_[r][c];
    }
    if (deposition_index_ != nullptr) f.deposition_index = deposition_index_[r][c];
    // Open water: a lake cell whose pond holds water (snow_model.h).
    f.open_water =
        lake_switch_ != 0 && lake_codes_[r][c] > 0 && ponding_ != nullptr && ponding_[r][c] > 0;
    const bool energy_balance = snow::is_energy_balance_method(p.method);
    snow::SnowPack pack;
    pack.solid = solid;
    pack.liquid = liquid;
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
      if (canopy_longwave_ != nullptr) {
        f.has_canopy_longwave = true;
        f.canopy_longwave = canopy_longwave_[r][c];
      }
      load_pack_state({snowtemp_.g, surftemp_.g, snow_evaporation_, energy_.g}, r, c, pack);
    }
    const double unload = canopy_unload_ != nullptr ? canopy_unload_[r][c] : 0.0;
    snow::SnowInputSplit split;
    const double night = night_temperature_ != nullptr ? night_temperature_[r][c] : air;
    const double potential = snow::accumulate_and_melt_step(
        p, f, pack, split, air, night, night_fraction_, day_fraction_, unload, false,
        layered_ ? &column : nullptr);
    solid = pack.solid;
    liquid = pack.liquid;
    if (energy_balance) {
      store_pack_state({snowtemp_.g, surftemp_.g, snow_evaporation_, energy_.g}, r, c, pack);
    }
    snow_fraction_.g[r][c] = split.snow_fraction;
    rain_fraction_.g[r][c] = split.rain_fraction;
    input += split.deposition;

    // Melt and the water the pack holds.
    const double released =
        melt_and_hold(potential, solid, liquid, outflow, melt_only, layered_ ? &column : nullptr, air);
    const double w = outflow + liquid + solid;
    // The water that leaves the pack's tracer storage: with the soil model's
    // layered pack the soil takes the melt released to its layers and the
    // rain in place of this outflow.
    const double handed = layered_ ? released + split.rain_fraction : outflow;
    for (int i = 1; i <= tracer_count; ++i) {
      const TracerInfo& info = tracer_infos[i];
      tracer_record& tracer = tracer_records[static_cast<std::size_t>(i)];
      double& storage = tracer.concentration[r][c];
      double& cout = tracer.flux[r][c];
      if (info.evaporating != 0) {
        cout = storage;
        continue;
      }
      const double flux = w > 0 ? std::min(handed * info.max_conc, storage * handed / w)
                                : std::min(handed * info.max_conc, 0.0);
      storage -= flux;
      cout = handed > 0 ? flux / handed : 0.0;
    }
    if (total_g_.g != nullptr) {
      solid_g_.g[r][c] = 0;
      liquid_g_.g[r][c] = 0;
      total_g_.g[r][c] = 0;
    }
  }

  own_outflow_[r][c] = outflow;
  if (layered_) own_storage_[r][c] = solid + liquid;
  const double swe = solid + liquid;
  const double per_step = 1.0 / steps_per_day;
  days_.g[r][c] = swe > 5.0 ? per_step : 0.0;
  if (air <= t0r_ + transzone_ && input > 1.0 && swe > 5.0) {
    age_.g[r][c] = 0;
  } else {
    age_.g[r][c] += per_step;
  }
  albedo_[r][c] = albedo_of(5.0);
  total_.g[r][c] = swe;
  if (total_g_.g != nullptr) total_g_.g[r][c] = solid_g_.g[r][c] + liquid_g_.g[r][c];
  if (snow_free_days_.g != nullptr) {
    snow::permafrost_cell cell{snow_free_days_.g[r][c], snow_cover_days_.g[r][c], thaw_depth_[r][c],
                               root_depth_[r][c]};
    snow::permafrost_thaw_step(cell, swe, thaw_coefficient_[r][c], permafrost_p_.max_swe_snow_free,
                               permafrost_p_.min_snow_age_refreeze, steps_per_day);
    snow_free_days_.g[r][c] = cell.snow_free_days;
    snow_cover_days_.g[r][c] = cell.snow_cover_days;
    thaw_depth_[r][c] = cell.thaw_depth;
    root_depth_[r][c] = cell.root_depth;
  }
  if (layered_ && dump_mode_ != 0 && layer_props_.layers > 1) check_dump(r, c);
}

// Notes an inconsistent layer column of the cell; a row is visited by one
// thread, so its list needs no lock.
void snow_model::check_dump(int r, int c) {
  const int n = layer_props_.layers;
  const double* s = swe_solid_[r][c];
  const double* l = swe_liquid_[r][c];
  int solid_at = 0;
  int liquid_at = 0;
  for (int i = 1; i < n && solid_at == 0; ++i) {
    if (s[i] > 0 && s[i + 1] <= 0) solid_at = i;
  }
  for (int j = 1; j < n && liquid_at == 0; ++j) {
    if (l[j] > 0 && s[j] <= 0) liquid_at = j;
  }
  if (solid_at == 0 && liquid_at == 0) return;
  dump_rows_[static_cast<std::size_t>(r)].push_back({r, c, solid_at, liquid_at});
}

// One anomaly, after the pass (cells in row and column order): the dump
// file while the maximum allows, the count, the messages or the stop.
void snow_model::handle_dump(const dump_anomaly& a) {
  const int n = layer_props_.layers;
  const int r = a.row;
  const int c = a.col;
  const int solid_at = a.solid_at;
  const int liquid_at = a.liquid_at;
  const std::int64_t before = dump_count_++;
  if (max_dump_files_ == 0 || before < max_dump_files_) {
    std::string file = "MPI_" + std::to_string(rank) + "_";
    if (solid_at > 0) file += "swes(" + std::to_string(solid_at) + ")_";
    if (liquid_at > 0) file += "swel(" + std::to_string(liquid_at) + ")_";
    file += printf_string("dump_row_%d_col_%d_%lld%02lld%02lld%02lld.dmp", r, c,
                          static_cast<long long>(now_.year), static_cast<long long>(now_.month),
                          static_cast<long long>(now_.day), static_cast<long long>(now_.hour));
    // A dump that cannot be written is skipped; the anomaly still counts.
    if (std::FILE* out = output_file::open(file, "wb")) {
      auto put = [out](double v) { std::fwrite(&v, sizeof v, 1, out); };
      for (double*** stack : {swe_solid_, swe_liquid_, layer_thickness_, layer_density_}) {
        for (int i = 0; i <= n; ++i) put(stack[r][c][i]);
      }
      put(upper_index_[r][c]);
      put(snow_evaporation_ != nullptr ? snow_evaporation_[r][c] : 0.0);
      put(solid_.g[r][c]);
      put(liquid_.g[r][c]);
      put(total_.g[r][c]);
      put(temperature_[r][c]);
      put(albedo_[r][c]);
      for (int k = 1; k <= landuse_layers_; ++k) put(landuse_[static_cast<std::size_t>(k)][r][c]);
      put(elevation_[r][c]);
      put(input_[r][c]);
      const bool energy_balance = snow::is_energy_balance_method(method());
      auto value_of = [&](const model_grid& g) { return g.g != nullptr ? g.g[r][c] : nodata; };
      if (glacier_.g != nullptr) put(glacier_.g[r][c]);
      if (solid_g_.g != nullptr) {
        put(solid_g_.g[r][c]);
        put(value_of(liquid_g_));
        put(value_of(snow_evaporation_g_));
        if (energy_balance) {
          put(value_of(snowtemp_g_));
          put(value_of(surftemp_g_));
          put(value_of(energy_g_));
        }
      }
      if (energy_balance) {
        put(snowtemp_.g[r][c]);
        put(surftemp_.g[r][c]);
        put(energy_.g[r][c]);
        put(humidity_[r][c]);
        put(cloudiness_[r][c]);
        put(radiation_[r][c]);
      }
      if (glacier_.g != nullptr && snow::is_dynamic(glacier_p_.method) && firn_ != nullptr) {
        for (int k = 0; k <= glacier_p_.firn_levels; ++k) put(firn_[r][c][k]);
      }
      if (lake_switch_ != 0) {
        put(lake_codes_[r][c]);
        put(ponding_[r][c]);
      }
      if (wind_ != nullptr) put(wind_[r][c]);
      if (radiation_correction_ != nullptr) put(radiation_correction_[r][c]);
      const std::int32_t t[5] = {static_cast<std::int32_t>(now_.minute),
                                 static_cast<std::int32_t>(now_.hour),
                                 static_cast<std::int32_t>(now_.day),
                                 static_cast<std::int32_t>(now_.month),
                                 static_cast<std::int32_t>(now_.year)};
      std::fwrite(t, sizeof t, 1, out);
      std::fclose(out);
    }
  }
  const std::int64_t count = before + 1;
  if (close_after_dump_ != 0) {
    *log << "FATAL: \n\n -------- Snowm odel: command line option -closeAfterDump active! "
            "---------------------------------------------\n\n"
         << " a dumpfile has been written and Ruvel aborts now.\n"
         << "-------------------------------------------------------------\n\n"
         << kEnd;
    throw kCloseAfterDump;
  }
  if (max_dump_files_ > 0 && count < max_dump_files_ && repair_after_dump_ != 0) {
    *log << "DEBUG: \n ---- Snow model: command line option -repairAfterDump active! --------\n"
         << "nothing to here" << kEnd;
  }
  if (max_dump_files_ > 0 && count == max_dump_files_) {
    *log << "DEBUG: \n ---- Snow model: command line option -dumpmode:<maxDumpFiles> with "
            "maxDumpFiles="
         << max_dump_files_ << " active! --------\n"
         << "\n " << max_dump_files_
         << " has now be written. Continuing from now on without writing dump files for this "
            "instance and MPI-rank..."
         << kEnd;
  }
}

double snow_model::melt_and_hold(double potential, double& solid, double& liquid,
                                         double& outflow, double& melt_only,
                                         snow::SnowLayerColumn* column, double air) const {
  const double m = std::min(solid, potential);
  liquid += m;
  solid -= m;
  const double capacity = cwh_ * solid;
  if (liquid > capacity) {
    outflow = liquid - capacity;
    // The melt of the step that leaves the pack: the rest of the outflow is
    // the rain that ran through it and water it held before.
    if (m > 0) melt_only = std::min(m, outflow);
    liquid = capacity;
  }
  if (layered_ && column != nullptr && m > 0) {
    snow::update_snow_layer_stack(*column, layer_props_, heat_transfer_, fresh_snow_offset_, 1.0,
                                  -m, air);
    column->liquid[0] += m;
  }
  return m;
}

void snow_model::load_pack_state(const pack_state_grids& grids, int r, int c,
                                         snow::SnowPack& pack) const {
  pack.snow_temperature = grids.snow_temperature[r][c];
  pack.surface_temperature = grids.surface_temperature[r][c];
  pack.snow_evaporation = grids.evaporation != nullptr ? grids.evaporation[r][c] : 0.0;
  pack.energy_balance = grids.energy[r][c];
}

void snow_model::store_pack_state(const pack_state_grids& grids, int r, int c,
                                          const snow::SnowPack& pack) const {
  grids.snow_temperature[r][c] = pack.snow_temperature;
  grids.surface_temperature[r][c] = pack.surface_temperature;
  if (grids.evaporation != nullptr) grids.evaporation[r][c] = pack.snow_evaporation;
  // Without heat transfer the energy-balance grid keeps what it holds.
  if (heat_transfer_) grids.energy[r][c] = pack.energy_balance;
}
