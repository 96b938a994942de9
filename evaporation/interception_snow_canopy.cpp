// Snow canopy of the interception model (methods 21, 22, 31, 32): per cell
// the water input is split into rain and snow, snow is held in and released
// from the canopy, the weather below the canopy is derived, and for 31 and 32
// the canopy temperature follows from its energy balance. Only the liquid
// water leaving the canopy enters the interception bucket; the snow reaching
// the ground and the below-canopy weather go to the snow model through the
// "Snow_canopy_" grids.
//
// A cell whose leaf area or roughness falls below the canopy minimum is
// treated as open; a snow load still held in its canopy is released there as
// solid unload (not dropped), so that no snow is lost.
//
// Tracers: the load keeps a tracer store per tracer ("concstor_tracer_<i>_
// snow_canopy"). Snow caught by the crowns brings the precipitation's
// concentration; a tracer that stays behind evaporating water is held as an
// amount, which sublimation leaves in the crowns and which melt (drip and
// solid unload) and snow shed by an overfull load take out by their share
// of the load; a tracer that leaves with evaporating water is held as the
// load's concentration, which every water leaving the load carries. Rain
// and drip enter the bucket with their mixed concentration; the snow
// falling past the crowns and the solid unload reach the snow model with
// theirs, folded into the interception's outflow concentration, which is
// that of all the water the crowns let down (throughfall and solid
// unload). So no tracer is made or lost in the crowns, and snow released
// later carries the concentration of the snow caught earlier.
//
// Reads its section lines after the readgrid line, the inputs and grids
// listed in interception_model.h, and keeps one day of air-temperature
// grids for the mean temperature of the canopy (state: written at the end of
// the run with the load grid as "<load name>_day_temperatures.stack", read
// back with it). Shortwave radiation enters
// the grid pool in Wh/m2 per step and the canopy physics in W/m2: it is
// converted when the record is filled (x 60 / step minutes) and the
// below-canopy value is converted back, so "Snow_canopy_rad" keeps the unit
// of its input.
//
// Throws 1160 (methods 31, 32 without "albedo", "snow_storage_total" or
// "surftemp"), 12 (no free pool entry), 17 (a section line not readable), 33
// (an input grid missing) and the statistics tables' codes.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "evaporation/interception_model.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/owned_cells.h"
#include "framework/printf_string.h"
#include "framework/stack_array.h"
#include "framework/tracer_info.h"
#include "framework/zone_statistics.h"
#include "snow/snow_physics.h"

namespace {

constexpr double kZeroCelsius = snow::kZeroCelsius;
constexpr double kStartResistance = 3000;  // s/m, start of the minimum over the layers
constexpr double kOpenAlbedo = 0.2;        // canopy snow albedo of cells without a canopy

struct canopy_definition {
  canopy_grid grid;
  const char* identifier;
  const char* table;  // nullptr: no statistics table
};

// In the order of the pool entries.
constexpr canopy_definition kDefinitions[kCanopyGrids] = {
    {canopy_grid::load, "Snow_canopy_load", "SCN_LOAD_in_mm"},
    {canopy_grid::albedo, "Snow_canopy_albedo", "SCN_ALBEDO_Dimensionless"},
    {canopy_grid::age, "Snow_canopy_age", "SCN_AGE_Number_of_time_steps_per_day"},
    {canopy_grid::sublimation, "Snow_canopy_sublim", "SCN_SUBLIMATION_mm_per_time_step"},
    {canopy_grid::unload_solid, "Snow_canopy_unload_solid",
     "SCN_SNOW_Throughfall_mm_per_time_step"},
    {canopy_grid::unload_liquid, "Snow_canopy_unload_liquid", "SCN_Output_rain_mm_per_time_step"},
    {canopy_grid::temperature, "Snow_canopy_temperature", "SCN_sub-canopy_temperature"},
    {canopy_grid::humidity, "Snow_canopy_rh", "SCN_sub-canopy_relative_humidity"},
    {canopy_grid::radiation, "Snow_canopy_rad", "SCN_sub-canopy_shortwave_radiation"},
    {canopy_grid::wind, "Snow_canopy_wind", "SCN_sub-canopy_windspeed"},
    {canopy_grid::longwave, "Snow_canopy_IR_radiation", nullptr},
    {canopy_grid::energy_balance, "Canopy_Energy_balance", "CEB_canopy_energy_balance"},
    {canopy_grid::canopy_temperature, "CEB_Canopy_Temperature", "CEB_canopy_temperature"},
    {canopy_grid::canopy_temperature_old, "CEB_Canopy_Temperature_Old",
     "CEB_canopy_temperature_old"},
    {canopy_grid::temperature_difference, "CEB_DUMMY", "CEB_dummy"},
};

// Order in which the statistics tables are built and flushed.
constexpr canopy_grid kTableOrder[] = {canopy_grid::load,
                                       canopy_grid::age,
                                       canopy_grid::albedo,
                                       canopy_grid::sublimation,
                                       canopy_grid::unload_solid,
                                       canopy_grid::unload_liquid,
                                       canopy_grid::temperature,
                                       canopy_grid::humidity,
                                       canopy_grid::radiation,
                                       canopy_grid::wind,
                                       canopy_grid::energy_balance,
                                       canopy_grid::canopy_temperature,
                                       canopy_grid::canopy_temperature_old,
                                       canopy_grid::temperature_difference};

// Order of the periodic output after a step.
constexpr canopy_grid kOutputOrder[] = {canopy_grid::temperature,
                                        canopy_grid::humidity,
                                        canopy_grid::radiation,
                                        canopy_grid::wind,
                                        canopy_grid::age,
                                        canopy_grid::albedo,
                                        canopy_grid::load,
                                        canopy_grid::sublimation,
                                        canopy_grid::unload_solid,
                                        canopy_grid::unload_liquid,
                                        canopy_grid::energy_balance,
                                        canopy_grid::canopy_temperature,
                                        canopy_grid::canopy_temperature_old,
                                        canopy_grid::temperature_difference};

// Order in which the tables end their step: below-canopy weather, canopy
// snow, energy balance.
constexpr canopy_grid kEndOrder[] = {canopy_grid::temperature,
                                     canopy_grid::humidity,
                                     canopy_grid::radiation,
                                     canopy_grid::wind,
                                     canopy_grid::load,
                                     canopy_grid::age,
                                     canopy_grid::albedo,
                                     canopy_grid::sublimation,
                                     canopy_grid::unload_solid,
                                     canopy_grid::unload_liquid,
                                     canopy_grid::energy_balance,
                                     canopy_grid::canopy_temperature,
                                     canopy_grid::canopy_temperature_old,
                                     canopy_grid::temperature_difference};

bool is_balance_grid(canopy_grid g) { return static_cast<int>(g) >= kCanopyGridsWithoutBalance; }

// The three section lines of one grid.
struct line_labels {
  canopy_grid grid;
  const char* name;
  const char* write_code;
  const char* statistics;
};

constexpr const char* kLoadName = "name snow canopy load grid for ";
constexpr const char* kLoadWrite = "write code snow canopy load grid for ";
constexpr const char* kLoadStatistics = "name snow canopy load statistics file for ";
constexpr const char* kBalanceName = "name canopy energy balance grid for ";
constexpr const char* kBalanceWrite = "write code canopy energy balance grid for ";
constexpr const char* kBalanceStatistics = "name canopy energy balance output statistics file for ";

constexpr line_labels kCanopyLines[] = {
    {canopy_grid::temperature, "name sub-canopy temperature grid for ",
     "write code sub-canopy temperature grid for ",
     "name sub-canopy stemperature statistics file for "},
    {canopy_grid::humidity, "name sub-canopy relative humidity grid for ",
     "write code sub-canopy relative humidity grid for ",
     "name sub-canopy relative humidity statistics file for "},
    {canopy_grid::radiation, "name sub-canopy shortwave radiation grid for ",
     "write code sub-canopy shortwave radiation grid for ",
     "name sub-canopy shortwave radiation statistics file for "},
    {canopy_grid::wind, "name sub-canopy windspeed grid for ",
     "write code sub-canopy windspeed grid for ", "name sub-canopy windspeed statistics file for "},
    {canopy_grid::load, kLoadName, kLoadWrite, kLoadStatistics},
    {canopy_grid::age, kLoadName, kLoadWrite, kLoadStatistics},
    {canopy_grid::albedo, kLoadName, kLoadWrite, kLoadStatistics},
    {canopy_grid::sublimation, kLoadName, kLoadWrite, kLoadStatistics},
    {canopy_grid::unload_solid, "name snow canopy unload (snow) grid for ",
     "write code snow canopy unload (snow) grid for ",
     "name snow canopy unload (snow) statistics file for "},
    {canopy_grid::unload_liquid, "name snow canopy liquid water output grid for ",
     "write code snow canopy liquid water output grid for ",
     "name snow canopy liquid water output statistics file for "},
};

constexpr line_labels kBalanceLines[] = {
    {canopy_grid::energy_balance, kBalanceName, kBalanceWrite, kBalanceStatistics},
    {canopy_grid::canopy_temperature, kBalanceName, kBalanceWrite, kBalanceStatistics},
    {canopy_grid::canopy_temperature_old, kBalanceName, kBalanceWrite, kBalanceStatistics},
    {canopy_grid::temperature_difference, kBalanceName, kBalanceWrite, kBalanceStatistics},
};

// Grids a readgrid of 1 starts from their files.
bool read_at_start(canopy_grid g) {
  return g == canopy_grid::load || g == canopy_grid::albedo || g == canopy_grid::age ||
         g == canopy_grid::canopy_temperature_old;
}

}  // namespace

// --- Set-up ------------------------------------------------------------------

void interception_model::read_canopy_section() {
  auto read_lines = [this](const line_labels& l) {
    layer_output& o = canopy_out(l.grid);
    read_value(o.file_name, l.name);
    read_value(o.write_code, l.write_code);
    read_two_values(o.statistics_file, o.statistics_code, l.statistics);
  };
  for (const line_labels& l : kCanopyLines) read_lines(l);
  read_value(min_lai_, "minimum LAI value above which the snow canopy model will be started for");
  read_value(min_roughness_,
             "minimum z0 value above which the snow canopy model will be started for");
  read_value(lai_scaling_, "LAI scaling factor for the snow canopy model for");
  if (has_canopy_balance()) {
    for (const line_labels& l : kBalanceLines) read_lines(l);
  }
  layer_output& longwave = canopy_out(canopy_grid::longwave);
  longwave.file_name = "SCN_IR";
  longwave.write_code = 0;
}

void interception_model::bind_canopy_inputs() {
  air_temperature_ =
      pool_grid(get_grid_of_three("corr_temperature", "temperature", "temperature_14"));
  radiation_ = pool_grid(get_grid("AspectCorrectedGlobalRadiation"));
  wind_ = pool_grid(get_grid("wind_speed"));
  humidity_ = pool_grid(get_grid("air_humidity"));
  cloudiness_ = pool_grid(get_grid("cloudiness"));
  // One day of steps; steps longer than a day keep the newest grid.
  const int capacity = static_cast<int>(1440.0 / time_step);
  temperature_stack_ =
      std::make_unique<GridStack>(*this, capacity, first_row, last_row, ncols, nrows, nodata,
                                  strip_columns());
  if (!has_canopy_balance()) return;
  auto require = [this](const char* identifier, const char* message) {
    const int index = find_grid(identifier, false);
    if (index <= 0) ::fatal(*log, kCanopyBalanceInput, message);
    return pool_grid(index);
  };
  ground_albedo_ = require("albedo",
                           "Albedo not available in advanced snow interception model with canopy "
                           "energy balance (should be available when an extended snow model is "
                           "used)");
  snow_total_ = require("snow_storage_total",
                        "total snow storage not available in advanced snow interception model "
                        "with canopy energy balance (use any snow model to have this grid been "
                        "created for you)");
  surface_temperature_ = require("surftemp",
                                 "snow surface temperatur not available in advanced snow "
                                 "interception model with canopy energy balance (in snow model, "
                                 "an energy balance approach should be used)");
}

void interception_model::register_canopy_grids() {
  const int count = canopy_grid_count();
  for (int k = 0; k < count; ++k) {
    const canopy_definition& d = kDefinitions[k];
    layer_output& o = canopy_out(d.grid);
    const bool read = grid_read_parameter == 1 && read_at_start(d.grid);
    register_output(o, d.identifier, o.write_code, read);
    if (!read && d.grid == canopy_grid::albedo) {
      owned_cells(first_row, last_row, nrows, ncols, row_extents, reference_grid, nullptr, rank,
                  nodata)
          .for_each([&](int r, int c) { o.grid[r][c] = kOpenAlbedo; });
    }
  }
  for (canopy_grid g : kTableOrder) {
    if (is_balance_grid(g) && !has_canopy_balance()) continue;
    const canopy_definition& d = kDefinitions[static_cast<int>(g)];
    layer_output& o = canopy_out(g);
    build_statistics(o, d.table, o.statistics_code);
  }
  register_day_temperatures();
}

// The mean temperature of the canopy is taken over the day before each
// step, so a run that continues another one needs that day: its grids are
// kept in the stack "<load file name without extension>_day_temperatures.stack",
// written at the end of the run when the load grid is (ones digit 3 of its
// write code) and read with the load grid (readgrid 1). A warm start without
// the file starts with an empty day, as a cold start does.
void interception_model::register_day_temperatures() {
  const layer_output& load = canopy_out(canopy_grid::load);
  std::string file = load.file_name;
  const auto slash = file.find_last_of("/\\");
  const auto dot = file.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) file.resize(dot);
  file += "_day_temperatures.stack";
  if (grid_read_parameter == 1) read_day_temperatures(file);
  const int write_code = load.write_code % 10 == 3 ? 3 : 0;
  if (write_code == 0) return;
  // The stack of the mean holds the day oldest first with nodata where no
  // temperature has come yet, as the file keeps it: it is written as it is.
  const int levels = temperature_stack_->capacity() - 1;
  day_temperatures_index_ = register_grid({.identifier = "canopy_day_temperatures",
                                           .file_name = file,
                                           .stack = temperature_stack_->cells(),
                                           .levels = levels,
                                           .write_code = write_code,
                                           .first_row = first_row,
                                           .last_row = last_row});
}

void interception_model::read_day_temperatures(const std::string& file_name) {
  std::string path = file_name;
  prefix_path(initial_state_directory, path);
  // Every process sees the same directory, so all of them take the same way.
  if (!std::filesystem::exists(path)) {
    *log << "WARNING: " << path << " not found: the mean temperature of the snow canopy starts "
         << "with an empty day (module " << name << ")" << DiagStream::kEndEntry;
    return;
  }
  stack_array read;
  const int levels = read_stack(file_name, read, false);
  refuse_not_finite_cells(file_name, read.rows(), levels);
  const owned_cells cells = cells_of_process();
  for (int l = 0; l <= levels; ++l) {
    Matrix grid = matrix(first_row, last_row, 1, ncols, nrows);
    for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
      for (int c = 1; c <= ncols; ++c) grid[r][c] = nodata;
    }
    std::int32_t filled = 0;
    cells.for_each([&](int r, int c) {
      grid[r][c] = read[r][c][l];
      if (read[r][c][l] != nodata) filled = 1;
    });
    // A level without any temperature was not filled when the stack was
    // written (a run shorter than a day).
    if (comm::allreduce_max(filled) != 0) temperature_stack_->push(grid);
  }
}

void interception_model::store_day_temperatures() {
  if (day_temperatures_index_ <= 0) return;
  output_stack(day_temperatures_index_);
}

// --- Step --------------------------------------------------------------------

void interception_model::push_temperature(std::int64_t minute, std::int64_t hour,
                                                 std::int64_t day, std::int64_t month,
                                                 std::int64_t year) {
  // Every new step time pushes (the minute counts too), so the stack always
  // spans one day of steps, also with steps shorter than an hour.
  if (minute == last_minute_ && hour == last_hour_ && day == last_day_ && month == last_month_ &&
      year == last_year_) {
    return;
  }
  // Cells of no basin or of another process stay nodata in the day's stack.
  Matrix copy = matrix(first_row, last_row, 1, ncols, nrows);
  for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
    for (int c = 1; c <= ncols; ++c) copy[r][c] = nodata;
  }
  cells_of_process().for_each([&](int r, int c) { copy[r][c] = air_temperature_[r][c]; });
  temperature_stack_->push(copy);
  store_day_temperatures();
}

void interception_model::reset_canopy_tables() {
  for (layer_output& o : canopy_) {
    if (o.table) o.table->reset_step();
  }
}

void interception_model::fill_canopy_balance(snow::CanopySnowState& s, int r, int c,
                                                    double radiation, double min_canopy_resistance,
                                                    double min_interception_resistance,
                                                    double max_roughness) {
  // The grid still holds the canopy snow albedo of the step's start.
  s.canopy_albedo = canopy_at(canopy_grid::albedo, r, c);
  s.ground_albedo = ground_albedo_[r][c];
  s.surface_temperature = surface_temperature_[r][c];
  // Start from just above the below-canopy air temperature.
  s.canopy_temperature = s.air_temperature + 0.5;
  const double previous = canopy_at(canopy_grid::canopy_temperature_old, r, c);
  s.canopy_temperature_previous = previous == 0 ? s.air_temperature + 0.5 : previous;
  s.shortwave_above = radiation;
  s.min_canopy_resistance = min_canopy_resistance;
  s.min_interception_resistance = min_interception_resistance;
  s.max_roughness_length = max_roughness;
}

double interception_model::canopy_cell(int r, int c, double p, double* cin, double* unload) {
  double lai = 0;
  double roughness = 0;
  double min_canopy_resistance = kStartResistance;
  double min_interception_resistance = kStartResistance;
  for (int k = 1; k <= layers_; ++k) {
    const auto i = static_cast<std::size_t>(k);
    lai += lai_[i][r][c];
    roughness = std::max(roughness, roughness_[i][r][c]);
    min_canopy_resistance = std::min(min_canopy_resistance, canopy_resistance_[i][r][c]);
    min_interception_resistance =
        std::min(min_interception_resistance, interception_resistance_[i][r][c]);
  }
  const double temperature = air_temperature_[r][c];  // deg C
  const bool balance = has_canopy_balance();

  if (!(lai > min_lai_ && roughness > min_roughness_)) {
    // Open cell: the whole water input, rain and snow, goes to the bucket.
    // Snow still held from earlier steps (the leaf area fell below the
    // minimum) falls to the ground rather than vanishing.
    const double held = canopy_at(canopy_grid::load, r, c);
    canopy_at(canopy_grid::unload_liquid, r, c) = p;
    open_air_below_canopy(r, c);
    canopy_at(canopy_grid::unload_solid, r, c) = held > 0 ? held : 0.0;
    // The held snow takes its tracer to the ground; the rain and snow
    // falling pass to the bucket with the precipitation's.
    canopy_tracers(r, c, {.load_start = held > 0 ? held : 0.0, .melt_unload = held > 0 ? held : 0.0},
                   cin, unload);
    canopy_at(canopy_grid::albedo, r, c) = kOpenAlbedo;
    canopy_at(canopy_grid::load, r, c) = 0;
    canopy_at(canopy_grid::age, r, c) = 0;
    canopy_at(canopy_grid::sublimation, r, c) = 0;
    if (balance) {
      canopy_at(canopy_grid::energy_balance, r, c) = 0;
      canopy_at(canopy_grid::canopy_temperature, r, c) = temperature + 273.15;
      canopy_at(canopy_grid::canopy_temperature_old, r, c) = temperature + 273.15;
      canopy_at(canopy_grid::temperature_difference, r, c) = 0;
    }
    return p;
  }

  // W/m2 from Wh/m2 per step.
  const double to_watts = 60.0 / time_step;
  const double radiation = radiation_[r][c] * to_watts;
  snow::CanopySnowState s;
  s.air_temperature = temperature + kZeroCelsius;
  s.daily_mean_temperature = temperature_stack_->cell_mean(r, c) + kZeroCelsius;
  s.canopy_temperature_offset =
      std::clamp((s.daily_mean_temperature - kZeroCelsius) / 3.0, -2.0, 2.0);
  s.relative_humidity = 100.0 * humidity_[r][c];
  s.precipitation = p;
  s.shortwave_radiation = radiation;
  s.wind_speed = wind_[r][c];
  s.cloudiness = cloudiness_[r][c];
  s.time_step = 60.0 * time_step;
  s.elevation = elevation_[r][c];
  s.leaf_area_index = lai * lai_scaling_;
  s.snow_albedo = canopy_at(canopy_grid::albedo, r, c);
  s.snow_load_start = canopy_at(canopy_grid::load, r, c);
  s.snow_age = canopy_at(canopy_grid::age, r, c);

  snow::split_rain_snow(s.snowfall, s.rainfall, temperature, threshold_, transition_zone_, p);
  const double snowfall = s.snowfall;
  const double rainfall = s.rainfall;
  snow::canopy_snow_step(s);
  double liquid = s.rainfall;
  canopy_tracers(r, c,
                 {.snowfall = snowfall,
                  .rain = rainfall,
                  .load_start = s.snow_load_start,
                  .load_end = s.snow_load,
                  .sublimation = s.sublimation,
                  .drip = s.melt_drip,
                  .melt_unload = s.melt_unload},
                 cin, unload);

  if (balance) {
    fill_canopy_balance(s, r, c, radiation, min_canopy_resistance, min_interception_resistance,
                        roughness);
    if (snow_total_[r][c] > 0) {
      snow::solve_canopy_energy_balance(s);
      canopy_at(canopy_grid::energy_balance, r, c) = s.energy_balance_residual;
      canopy_at(canopy_grid::canopy_temperature, r, c) = s.canopy_temperature;
      canopy_at(canopy_grid::canopy_temperature_old, r, c) = s.canopy_temperature;
      canopy_at(canopy_grid::temperature_difference, r, c) = s.canopy_air_temperature_difference;
      liquid = s.rainfall;
    } else {
      // No snow below: the canopy takes the below-canopy air temperature.
      canopy_at(canopy_grid::energy_balance, r, c) = 0;
      canopy_at(canopy_grid::canopy_temperature, r, c) = s.air_temperature;
      canopy_at(canopy_grid::canopy_temperature_old, r, c) = s.air_temperature;
      canopy_at(canopy_grid::temperature_difference, r, c) = 0;
    }
  }

  canopy_at(canopy_grid::unload_liquid, r, c) = liquid;
  canopy_at(canopy_grid::unload_solid, r, c) = s.snowfall;
  canopy_at(canopy_grid::temperature, r, c) = s.air_temperature - kZeroCelsius;
  canopy_at(canopy_grid::humidity, r, c) = s.relative_humidity / 100.0;
  // Back to the unit of the radiation input.
  canopy_at(canopy_grid::radiation, r, c) = s.shortwave_radiation / to_watts;
  canopy_at(canopy_grid::wind, r, c) = s.wind_speed;
  canopy_at(canopy_grid::longwave, r, c) = s.longwave_radiation;
  canopy_at(canopy_grid::albedo, r, c) = s.snow_albedo;
  canopy_at(canopy_grid::load, r, c) = s.snow_load;
  canopy_at(canopy_grid::age, r, c) = s.snow_age;
  canopy_at(canopy_grid::sublimation, r, c) = s.sublimation;
  return liquid;
}

void interception_model::open_air_below_canopy(int r, int c) {
  canopy_at(canopy_grid::temperature, r, c) = air_temperature_[r][c];
  canopy_at(canopy_grid::humidity, r, c) = humidity_[r][c];
  canopy_at(canopy_grid::radiation, r, c) = radiation_[r][c];
  canopy_at(canopy_grid::wind, r, c) = wind_[r][c];
  canopy_at(canopy_grid::longwave, r, c) = 0;
}

void interception_model::canopy_tracers(int r, int c, const canopy_water& w, double* cin,
                                        double* unload) {
  // Snow caught by the crowns: what the load gained beyond the start less
  // what left it (negative when a load above the capacity let snow fall).
  const double melt = w.drip + w.melt_unload;
  const double intercepted = w.load_end + w.sublimation + melt - w.load_start;
  const double caught = std::max(intercepted, 0.0);
  const double shed = std::max(-intercepted, 0.0);
  const double through = w.snowfall - caught;  // snow falling past the crowns
  for (int i = 1; i <= tracer_count; ++i) {
    const TracerInfo& info = tracer_infos[i];
    double& store = canopy_tracer_[static_cast<std::size_t>(i)][r][c];
    if (info.radioactive == 1) store *= get_decay_factor(i);
    const double c_in = cin[i];
    double released_shed = 0;  // amounts leaving the load
    double released_melt = 0;
    if (info.evaporating == 1) {
      // A concentration of the load: the caught snow mixes in, what leaves
      // (sublimation included) takes the mixture along.
      store = weighted_mean(store, c_in, w.load_start, caught);
      released_shed = store * shed;
      released_melt = store * melt;
      if (!(w.load_end > 0)) store = 0;
    } else {
      // An amount: the caught snow brings its tracer, sublimation leaves it
      // behind, melt and snow falling off take their share of the load.
      store += c_in * caught;
      if (shed > 0 && w.load_start > 0) {
        released_shed = store * std::min(shed / w.load_start, 1.0);
        store -= released_shed;
      }
      const double before_melt = w.load_end + melt;
      if (melt > 0 && before_melt > 0) {
        released_melt = store * std::min(melt / before_melt, 1.0);
        if (info.max_conc > 0) released_melt = std::min(released_melt, melt * info.max_conc);
        store -= released_melt;
      }
    }
    const double drip_share = melt > 0 ? w.drip / melt : 0.0;
    unload[i] = c_in * through + released_shed + released_melt * (1 - drip_share);
    const double liquid = w.rain + w.drip;
    if (liquid > 0) cin[i] = (c_in * w.rain + released_melt * drip_share) / liquid;
  }
}

void interception_model::register_canopy_tracers() {
  const std::size_t n = static_cast<std::size_t>(tracer_count) + 1;
  canopy_tracer_.clear();
  canopy_tracer_.resize(n);
  canopy_tracer_index_.assign(n, 0);
  for (int i = 1; i <= tracer_count; ++i) {
    const auto k = static_cast<std::size_t>(i);
    std::string file = tracer_records[k].grid_file_name;
    const auto slash = file.find_last_of("/\\");
    const auto dot = file.find_last_of('.');
    std::string extension;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      extension = file.substr(dot);
      file.resize(dot);
    }
    file += "_canopy" + extension;
    Matrix& store = canopy_tracer_[k];
    std::string path = file;
    prefix_path(initial_state_directory, path);
    if (grid_read_parameter == 1 && std::filesystem::exists(path)) {
      read_grid(file, store, {.verbose = true, .state = true});
    } else {
      if (grid_read_parameter == 1) {
        *log << "WARNING: " << path << " not found: the snow canopy starts without tracer "
             << tracer_infos[i].name << " (module " << name << ")" << DiagStream::kEndEntry;
      }
      store = matrix(first_row, last_row, 1, ncols, nrows);
      for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
        for (int c = 1; c <= ncols; ++c) store[r][c] = nodata;
      }
      owned_cells(first_row, last_row, nrows, ncols, row_extents, reference_grid, nullptr, rank, nodata)
          .for_each([&](int r, int c) { store[r][c] = 0; });
    }
    canopy_tracer_index_[k] = register_grid({.identifier = printf_string("concstor_tracer_%d_snow_canopy", i),
                                             .file_name = file,
                                             .grid = store.rows(),
                                             .write_code = tracer_infos[i].gridcode,
                                             .first_row = first_row,
                                             .last_row = last_row});
  }
}

void interception_model::add_canopy_statistics(int r, int c, int zone, double weight) {
  if (!layer_sums_.any_on()) return;
  auto* sums = layer_sums_.zone_sums(r, zone);
  for (std::size_t k = 0; k < canopy_.size(); ++k) {
    const std::size_t table = canopy_tables_ + k;
    if (layer_sums_.on(table)) layer_sums_.add(sums, table, r, c, canopy_[k].grid[r][c], weight);
  }
}

void interception_model::end_canopy_step(std::int64_t minute, std::int64_t hour,
                                                std::int64_t day, std::int64_t month,
                                                std::int64_t year) {
  const bool balance = has_canopy_balance();
  for (canopy_grid g : kOutputOrder) {
    if (is_balance_grid(g) && !balance) continue;
    output_grid(canopy_out(g).index, 1, false);
  }
  for (canopy_grid g : kEndOrder) {
    if (is_balance_grid(g) && !balance) continue;
    canopy_out(g).table->end_step(year, month, day, hour, minute);
  }
}

void interception_model::release_canopy() {
  if (day_temperatures_index_ > 0) release_grid(day_temperatures_index_);
  temperature_stack_.reset();
  day_temperatures_index_ = 0;
  for (layer_output& o : canopy_) {
    if (o.table) o.table->release();
    o.table.reset();
    o.records.clear();
    if (o.index > 0) release_grid(o.index);
    o.index = 0;
    o.grid.reset();
  }
}

void interception_model::flush_canopy_tables() {
  for (canopy_grid g : kTableOrder) {
    if (auto& t = canopy_out(g).table) t->write_rows();
  }
}
