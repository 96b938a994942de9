// Potential evapotranspiration of one step: the step's sun and month values,
// one parallel pass over the cells of the process (radiation, then the
// method), the statistics and the output grids.
//
// In runs with hydrologic response units every own cell is computed as well:
// each process lists the units of its own cells, so the master cell of a
// unit depends on how the grid is split among the processes, and values
// copied from it would make the outputs depend on the process count.
#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "evaporation/evapotranspiration_model.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/model_time_clock.h"
#include "framework/zone_statistics.h"
#include "parameters/landuse_record.h"
#include "parameters/multilayer_landuse_record.h"

namespace {

constexpr double kTwoPi = 2 * SolarGeometry::kPi;
// The cosines come from the sun's elevation as cos(pi/2 - elevation), so 0.017 stands for a sun
// about 1 degree above the horizon.
constexpr double kLowestSunCosine = 0.017;  // the clear-sky sum needs a sun above this at mid-day
constexpr double kDaylightShare = 0.05;     // below: a night step
constexpr double kPartShare = 0.01;         // a day or night part below this computes nothing
constexpr double kHamonPondDepth = 5;       // mm of pond that makes a Hamon cell open water

}  // namespace

// Walks the calendar backwards and asks the sun's course at each stop, so it moves the module's
// solar clock. prepare_step therefore calls it before set_current_time sets the clock for the step
// itself.
void evapotranspiration_model::resume_daylight_count(std::int64_t minute, std::int64_t hour,
                                                     std::int64_t day, std::int64_t month,
                                                     std::int64_t year) {
  day_flag_ = false;
  daylight_count_ = 0;
  // The running sunshine sum is only kept for steps under 720 minutes, so longer steps have
  // nothing to resume.
  if (!(time_step > 0) || time_step >= kLongStepMinutes) return;
  const auto step = static_cast<std::int64_t>(time_step);
  // Two days bound the walk, since in polar day no night step would end it. Hourly steps give 2880
  // / 60 = 48 stops at most.
  const std::int64_t steps = 2 * 1440 / step;
  time_stamp t = time_stamp::from_date(year, month, day, hour, minute);
  for (std::int64_t k = 0; k < steps; ++k) {
    // One step back on the calendar, stamped as the run stamps its steps.
    std::int64_t m = t.hour * 60 + t.minute - step;
    // A negative minute count means the day before. At 00:00 with hourly steps m is -60 and
    // becomes 1380, which is 23:00 of the previous day; from 1 January this also steps back the
    // month and the year.
    while (m < 0) {
      m += 1440;
      if (--t.day < 1) {
        if (--t.month < 1) {
          t.month = 12;
          --t.year;
        }
        t.day = days_in_month(t.year, t.month);
      }
    }
    t.hour = m / 60;
    t.minute = m % 60;
    t = step_stamp(t, min_to_int_end);
    set_calendar_year(t.year);
    set_solar_clock(t.day, static_cast<int>(t.month),
                    static_cast<std::int64_t>(static_cast<double>(t.hour) + time_shift));
    daylight_fraction();
    // The first night step ends the count, because the sum in the grid started with the daylight
    // step after it.
    if (!(day_fraction() > kDaylightShare)) break;
    ++daylight_count_;
  }
  // With the flag set, the next daylight step adds to the sum read from the file instead of
  // clearing it. With nine daylight steps found, that step becomes the tenth. Without any, the
  // next daylight step opens a new day.
  day_flag_ = daylight_count_ > 0;
}

// Sets everything that is the same for all cells, so that the parallel cell loop only reads these
// members. It has to run before the loop: clearing or averaging the sunshine grid later would
// destroy what the cells add in this step.
void evapotranspiration_model::prepare_step(std::int64_t minute, std::int64_t hour,
                                            std::int64_t day, std::int64_t month,
                                            std::int64_t year) {
  if (resume_day_) {
    resume_day_ = false;
    resume_daylight_count(minute, hour, day, month, year);
  }
  // The cast drops the fraction of the shifted hour. The sun is computed for this hour, while
  // statistics and files use the unshifted one.
  module_hour_ = static_cast<std::int64_t>(static_cast<double>(hour) + time_shift);
  set_current_time(minute, module_hour_, day, month, year, "pot. evaptranspir.");
  month_ = static_cast<int>(month);
  day_ = static_cast<int>(day);
  day_of_year_ = static_cast<int>(day);
  // Adds the full months before this one: 1 March of a common year gives 1 + 31 + 28 = 60.
  for (int m = 1; m < month_; ++m) day_of_year_ += days_in_month(year, m);

  daylight_fraction();
  day_share_ = day_fraction();
  night_share_ = night_fraction();
  // Hamon and Haude use no radiation, so their steps take the night branch of potential_cell at
  // any hour: corrected radiation is stored as 0 and cloudiness as 0.5.
  night_ = method_ == evaporation::et_method::hamon || method_ == evaporation::et_method::haude ||
           day_share_ < kDaylightShare;
  // Clear-sky radiation is only needed to derive a missing input; with both sunshine and radiation
  // given, the sun positions are not computed.
  compute_clear_sky_ = !night_ && !(has_sunshine_ && has_radiation_);
  middle_cosine_ = 0;
  if (compute_clear_sky_) {
    substeps_ = evaporation::plan_radiation_substeps(day_share_, time_step);
    // The table grows with the sub-steps of the step (more than 24 for
    // steps longer than a day); resized here, never inside the cell loop.
    substep_cosines_.assign(static_cast<std::size_t>(substeps_.count) + 1, 0.0);
    // The end of the step in hours; the sub-step centres are placed relative to it.
    const double step_end = static_cast<double>(module_hour_) + min_to_int_end / 60;
    for (int i = 1; i <= substeps_.count; ++i) {
      const double t = evaporation::substep_centre(step_end, time_step, night_before_sunrise(), i,
                                                   substeps_.length);
      double azimuth = 0;
      double elevation = 0;
      sun_position(day, month_, azimuth, elevation, latitude(), longitude(), t);
      substep_cosines_[static_cast<std::size_t>(i)] = std::cos(SolarGeometry::kPi / 2 - elevation);
    }
    // The sub-steps count from 1, so 24 of them give index 13. This one cosine decides for all
    // cells whether the sun stands high enough for the clear-sky sum.
    middle_cosine_ = substep_cosines_[static_cast<std::size_t>(substeps_.count / 2 + 1)];
    tau_ = evaporation::transmissivity(settings_.tau_mean, settings_.tau_amplitude, day_, month_);
  }

  // Relative sunshine of the day for the night steps of sub-daily runs.
  if (time_step < kLongStepMinutes) {
    double** ssd = ssd_.grid.rows();
    const owned_cells cells = cells_of_process();
    // Counts whole rows of the strip, not only cells with data: 100 rows of 200 columns are 20000
    // cells and pass the default threshold of 16384.
    const bool threads =
        static_cast<std::int64_t>(cells.last_row() - cells.first_row() + 1) * ncols >= parallel_cells_;
    const auto each_cell = [&](auto&& f) {
      if (threads) {
        cells.parallel_for_each(f);
      } else {
        cells.for_each(f);
      }
    };
    // First daylight step after a night: yesterday's mean is cleared and the count restarts.
    // potential_cell then adds this step's sunshine to the empty sum.
    if (day_share_ > kDaylightShare && !day_flag_) {
      each_cell([&](int r, int c) { ssd[r][c] = 0; });
      day_flag_ = true;
      daylight_count_ = 1;
    } else if (day_share_ > kDaylightShare) {
      ++daylight_count_;
    } else if (day_flag_) {
      // First night step: the sum turns into the day's mean, for example 6 over 12 daylight steps
      // gives 0.5. Clearing the flag keeps the following night steps from dividing again.
      const double count = daylight_count_;
      each_cell([&](int r, int c) { ssd[r][c] = count < 1 ? 0.5 : ssd[r][c] / count; });
      day_flag_ = false;
    }
  }

  const int month_days = days_in_month(year, month_);
  if (method_ == evaporation::et_method::penman_monteith && time_step > kLongStepMinutes) {
    amplitude_of_month_ = evaporation::amplitude_of_day(settings_.amplitude, day_, month_, month_days);
    // The cosine is near +1 at the turn of the year and near -1 around day 182, so the variability
    // changes sign between winter and summer.
    annual_term_ = settings_.annual_variability * std::cos(kTwoPi * day_of_year_ / 365.0);
  }
  if (method_ == evaporation::et_method::hamon) {
    pec_of_day_ = evaporation::pec_of_day(settings_.pec, day_, month_, month_days);
  }
}

// Prepares the step, resets the tables, computes each cell together with its statistics, then
// closes the tables and writes the grids. The reset must come before the cell loop and the row
// sums must be in the tables before end_step, or the step's statistics would be incomplete.
void evapotranspiration_model::compute_potential_et(std::int64_t minute, std::int64_t hour,
                                                    std::int64_t day, std::int64_t month,
                                                    std::int64_t year) {
  if (module_switch == 0) return;
  prepare_step(minute, hour, day, month, year);
  for (std::size_t n = 0; n < pot_.size(); ++n) {
    pot_[n].table->reset_step();
    interception_[n].table->reset_step();
  }
  potential_evaporation_.table->reset_step();
  corrected_radiation_.table->reset_step();
  cloudiness_.table->reset_step();

  // Every cell writes only to itself and to the statistics sums of its row:
  // the rows are shared among the threads. A small strip runs on the calling
  // thread, where starting the threads would cost more than its cells.
  const owned_cells cells = cells_of_process();
  start_statistics();
  const auto cell = [this](int r, int c) {
    potential_cell(r, c);
    add_cell_statistics(r, c);
  };
  const std::int64_t strip_cells =
      static_cast<std::int64_t>(cells.last_row() - cells.first_row() + 1) * ncols;
  if (strip_cells >= parallel_cells_) {
    cells.parallel_for_each(cell);
  } else {
    cells.for_each(cell);
  }
  // prepare_step set the clock with the shifted hour; the model hour is put back before tables and
  // grids are written.
  current_time.hour = hour;

  // The rows' sums enter the tables in row order: the same sums for any
  // number of threads.
  step_sums_.add_to_tables();
  for (std::size_t n = 0; n < pot_.size(); ++n) {
    pot_[n].table->end_step(year, month, day, hour, minute);
    interception_[n].table->end_step(year, month, day, hour, minute);
    output_grid(pot_[n].index, 1, false);
    output_grid(interception_[n].index, 1, false);
  }
  potential_evaporation_.table->end_step(year, month, day, hour, minute);
  output_grid(potential_evaporation_.index, 1, false);
  corrected_radiation_.table->end_step(year, month, day, hour, minute);
  cloudiness_.table->end_step(year, month, day, hour, minute);
  // Copied after the cell loop, so the stored state already holds this step's sunshine.
  if (sunshine_store_ != nullptr) {
    double** ssd = ssd_.grid.rows();
    cells.for_each([&](int r, int c) { sunshine_store_[r][c] = ssd[r][c]; });
  }
}

// Computes radiation first, since Penman-Monteith and Wendling build on it, then the chosen
// method. It writes only to its own cell, which lets rows run in parallel, but it also changes
// input grids in place, so a second pass over the same step would start from altered values.
void evapotranspiration_model::potential_cell(int r, int c) {
  const double t = temperature_[r][c];
  double sunshine = 0;
  double factor = 0;
  double corrected = 0;
  double net_shortwave = 0;
  double cloud = 0.5;
  double albedo = 0;
  // Needs both a lake code above 0 and water in the pond; a lake cell that has dried out is
  // treated as land.
  const bool open_water_surface =
      lake_switch_ != 0 && lake_codes_ != nullptr && pond_ != nullptr && lake_codes_[r][c] > 0 &&
      pond_[r][c] > 0;
  if (!night_) {
    double clear_sky = 0;
    // With a lower sun the clear-sky value stays 0.
    if (compute_clear_sky_ && middle_cosine_ > kLowestSunCosine) {
      const double p = has_pressure_ ? pressure_[r][c] : evaporation::air_pressure_at(elevation_[r][c], t);
      clear_sky = evaporation::clear_sky_radiation(
          std::span<const double>(substep_cosines_.data() + 1, static_cast<std::size_t>(substeps_.count)),
          substeps_.length, tau_, p);
    }
    evaporation::radiation_inputs in;
    in.has_sunshine = has_sunshine_;
    in.sunshine = has_sunshine_ ? sunshine_[r][c] : 0;
    in.has_radiation = has_radiation_;
    in.radiation = has_radiation_ ? radiation_[r][c] : 0;
    in.clear_sky = clear_sky;
    in.has_correction = correction_ != nullptr;
    in.correction = correction_ != nullptr ? correction_[r][c] : 1;
    in.step_minutes = time_step;
    in.day_fraction = day_share_;
    const evaporation::radiation_outputs out =
        evaporation::radiation_block(in, settings_.c, settings_.cs, settings_.sunshine_threshold);
    sunshine = out.sunshine;
    factor = out.factor;
    corrected = out.corrected;
    // Penman-Monteith reads this grid again when it holds net radiation, and then gets the value
    // written here.
    if (out.overwrite_radiation) radiation_[r][c] = out.uncapped;
    ssd_.grid[r][c] += sunshine;
    albedo = open_water_surface ? open_water_albedo_ : albedo_[r][c];
    // An albedo of 0.2 leaves 400 of 500 Wh/m².
    net_shortwave = (1 - albedo) * corrected;
    cloud = out.cloudiness;
  } else {
    // In runs with steps under 720 minutes this is the mean of the last day, formed by the first
    // night step.
    sunshine = ssd_.grid[r][c];
  }
  corrected_radiation_.grid[r][c] = corrected;
  cloudiness_.grid[r][c] = cloud;
  // Penman-Monteith adds each layer's soil share to this grid, so it must start from 0.
  potential_evaporation_.grid[r][c] = 0;
  real_evaporation_.grid[r][c] = 0;
  snow_evaporation_.grid[r][c] = 0;

  double etp = 0;
  double vegetation_cover = 0;
  switch (method_) {
    case evaporation::et_method::penman_monteith: {
      double day_t = t;
      double night_t = temperature_night_[r][c];
      if (time_step > kLongStepMinutes) {
        const double h = settings_.amplitude_height;
        const double z = elevation_[r][c];
        // The amplitude fades with height: at z equal to h about 37 % of it is left. A height
        // scale of 0 or less switches the split off.
        const double height_factor = h > 0 ? std::exp(-z / h) : 0.0;
        const double a = factor * amplitude_of_month_ * height_factor;
        const double f_a = settings_.amplitude_fraction_day;
        // The two shifts always sum to a. With a = 10 K, a day share of 0.3 and an annual term of
        // 0.1, the day gets 4 K warmer and the night 6 K colder.
        day_t = t + a * (f_a + annual_term_);
        night_t = night_t - a * ((1 - f_a) - annual_term_);
        temperature_[r][c] = day_t;
        temperature_night_[r][c] = night_t;
      }
      penman_monteith_cell(r, c, day_t, night_t, net_shortwave, sunshine, albedo);
      // Penman-Monteith fills all layers itself; the common end below would overwrite them with a
      // single value.
      return;
    }
    case evaporation::et_method::hamon: {
      etp = evaporation::hamon(t, saturation_vapour_pressure(t), pec_of_day_, day_share_, time_step);
      const int code = static_cast<int>(landuse_[1][r][c]);
      // Codes below 1 have no entry in the table and keep the factor 1.
      const double factor_of_class =
          landuse_table != nullptr && code >= 1 ? landuse_table[code].get_hamon_factor() : 1.0;
      if (factor_of_class != 1) {
        // The open-water correction applies only where the land-use class brings no factor of its
        // own, so the two never multiply.
        etp *= factor_of_class;
      } else if (lake_switch_ != 0 && pond_ != nullptr && lake_codes_ != nullptr &&
                 pond_[r][c] > kHamonPondDepth && lake_codes_[r][c] != nodata) {
        etp *= settings_.hamon_correction_open_water;
      }
      vegetation_cover = coverage_[1][r][c];
      // Only the bare share evaporates from the soil: 4 mm at a coverage of 0.7 gives 1.2 mm. The
      // transpiration potential keeps the full 4 mm.
      potential_evaporation_.grid[r][c] = (1 - vegetation_cover) * etp;
      break;
    }
    case evaporation::et_method::wendling:
      etp = evaporation::wendling(t, corrected, albedo, settings_.coast_factor, time_step);
      potential_evaporation_.grid[r][c] = (1 - coverage_[1][r][c]) * etp;
      break;
    case evaporation::et_method::haude: {
      const double e_s = evaporation::haude_saturation_pressure(t);
      const double dryness = has_humidity_ ? 1 - humidity_[r][c]
                                           : evaporation::haude_dryness_from_vapour(vapour_[r][c], e_s);
      etp = evaporation::haude(e_s, settings_.fh[static_cast<std::size_t>(month_)], dryness, time_step);
      potential_evaporation_.grid[r][c] = (1 - coverage_[1][r][c]) * etp;
      break;
    }
    default:
      // Other numbers compute nothing and keep what layer 0 holds.
      etp = pot_[0].grid[r][c];
      break;
  }
  // Negative results become 0, and so does a NaN, because std::max returns its first argument when
  // the comparison fails. These methods know one vegetation layer, so the total and layer 1 get
  // the same value.
  const double limited = std::max(0.0, etp);
  pot_[0].grid[r][c] = limited;
  interception_[0].grid[r][c] = limited;
  real_[0].grid[r][c] = 0;
  real_[1].grid[r][c] = 0;
  pot_[1].grid[r][c] = limited;
  interception_[1].grid[r][c] = limited;
}

// Works through the layers from the top down, because each needs the leaf area above it, and
// computes the night and day parts separately with their own temperature before adding them.
void evapotranspiration_model::penman_monteith_cell(int r, int c, double t, double t_night,
                                                    double net_shortwave, double sunshine,
                                                    double /*albedo*/) {
  const bool open_water_cell =
      lake_switch_ != 0 && lake_codes_ != nullptr && pond_ != nullptr && lake_codes_[r][c] > 0 &&
      pond_[r][c] > 0;
  // The top layer's roughness enters a logarithm. A roughness of 0 makes
  // the aerodynamic resistance infinite: no aerodynamic term, the radiation
  // term alone (the arithmetic gives that by itself). A negative or nodata
  // roughness has no logarithm: such a cell is not computed, as a cell
  // without land use, and its potentials are nodata.
  const bool top_lowest = layers_ == 1 || (layers_ > 1 && lai_[2][r][c] == nodata);
  const double z0_top = open_water_cell && top_lowest ? open_water_z0_ : roughness_[1][r][c];
  // Written as a negation so that a NaN roughness is caught too. The nodata in layer 0 also tells
  // add_cell_statistics to leave the cell out.
  if (!(z0_top >= 0) || z0_top == nodata) {
    for (std::size_t n = 0; n < pot_.size(); ++n) {
      pot_[n].grid[r][c] = nodata;
      interception_[n].grid[r][c] = nodata;
    }
    potential_evaporation_.grid[r][c] = nodata;
    return;
  }

  pot_[0].grid[r][c] = 0;
  interception_[0].grid[r][c] = 0;
  real_[0].grid[r][c] = 0;
  // Lives across all layers of the cell, carrying the leaf area above the current one.
  evaporation::pm_cell_state state;
  evaporation::pm_forcing f;
  f.wind = wind_[r][c];
  f.r_soil = soil_resistance_[r][c];
  f.sunshine = sunshine;
  f.net_shortwave = net_shortwave;
  f.has_net_radiation = net_radiation_;
  f.net_radiation = net_radiation_ ? radiation_[r][c] : 0;
  f.c0 = settings_.c[0];
  f.step_minutes = time_step;
  if (layers_ > 1 && multilayer_landuse_table != nullptr) {
    const MultilayerLanduseRecord& entry =
        multilayer_landuse_table[static_cast<int>(landuse_[0][r][c])];
    f.k_extinction = entry.k_extinct;
    f.lai_scale = entry.LAI_scale;
  }
  const double z = elevation_[r][c];
  // Saturation pressure depends on temperature, so this runs anew for each part. Measured vapour
  // pressure stays the same day and night, while with relative humidity the vapour pressure
  // follows: 20 hPa at 0.6 gives 12 hPa.
  auto set_air = [&](double temp) {
    f.t = temp;
    f.e_s = saturation_vapour_pressure(temp);
    f.e = has_vapour_ ? vapour_[r][c] : f.e_s * humidity_[r][c];
    f.pressure = has_pressure_ ? pressure_[r][c] : evaporation::air_pressure_at(z, temp);
  };

  double& soil = potential_evaporation_.grid[r][c];
  for (int n = 1; n <= layers_; ++n) {
    const auto i = static_cast<std::size_t>(n);
    if (landuse_[i][r][c] == nodata) {
      pot_[i].grid[r][c] = 0;
      interception_[i].grid[r][c] = 0;
      continue;
    }
    // With leaf areas of 2 and 1.5 in the first two layers, the third is given 3.5. A nodata value
    // must not enter this sum.
    if (n > 1 && lai_[i - 1][r][c] != nodata) state.lai_above += lai_[i - 1][r][c];
    evaporation::pm_layer layer;
    layer.top = n == 1;
    // The order of the tests matters: n == layers_ stops the evaluation before lai_[i + 1] would
    // reach past the last layer.
    layer.lowest = layers_ == 1 || n == layers_ || lai_[i + 1][r][c] == nodata;
    layer.lai = lai_[i][r][c];
    layer.coverage = coverage_[i][r][c];
    layer.r_canopy = canopy_resistance_[i][r][c];
    layer.r_interception = interception_resistance_[i][r][c];
    layer.roughness = roughness_[i][r][c];
    // The pond takes the place of the lowest layer only; taller layers above it keep their own
    // vegetation values.
    if (open_water_cell && layer.lowest) {
      layer.open_water = true;
      layer.lai = 0;
      layer.coverage = 0;
      layer.r_canopy = 0;
      layer.roughness = open_water_z0_;
    }
    evaporation::pm_result night;
    evaporation::pm_result day;
    if (night_share_ >= kPartShare) {
      set_air(t_night);
      f.share = night_share_;
      f.day = false;
      night = evaporation::penman_monteith(layer, f, state);
    }
    if (day_share_ >= kPartShare) {
      set_air(t);
      f.share = day_share_;
      f.day = true;
      day = evaporation::penman_monteith(layer, f, state);
    }
    // Day and night are added before the limit, so a slightly negative night lowers the day's
    // amount: 2.0 and -0.1 give 1.9.
    pot_[i].grid[r][c] = std::max(0.0, day.transpiration + night.transpiration);
    interception_[i].grid[r][c] = std::max(0.0, day.interception + night.interception);
    soil += day.soil + night.soil;
    real_[i].grid[r][c] = 0;
    pot_[0].grid[r][c] += pot_[i].grid[r][c];
    interception_[0].grid[r][c] += interception_[i].grid[r][c];
    pot_[0].grid[r][c] += soil;
  }
}

// Table order of the step sums: transpiration and interception of layers
// 1..L (Penman-Monteith only), then the cell totals of both, the soil
// evaporation, the corrected radiation and the cloudiness.
void evapotranspiration_model::start_statistics() {
  const bool per_layer = method_ == evaporation::et_method::penman_monteith && layers_ > 0;
  std::vector<zone_statistics*> tables;
  for (int n = 1; n <= layers_; ++n) {
    const auto i = static_cast<std::size_t>(n);
    // A null entry keeps the slot, so the totals stay at 2 * L for every method.
    tables.push_back(per_layer ? pot_[i].table.get() : nullptr);
    tables.push_back(per_layer ? interception_[i].table.get() : nullptr);
  }
  for (output* o : {&pot_[0], &interception_[0], &potential_evaporation_, &corrected_radiation_,
                    &cloudiness_}) {
    tables.push_back(o->table.get());
  }
  step_sums_.start(cells_of_process().first_row(), cells_of_process().last_row(), tables);
}

void evapotranspiration_model::add_cell_statistics(int r, int c) {
  // A cell left without values (no usable roughness) adds nothing.
  if (!step_sums_.any_on() || pot_[0].grid[r][c] == nodata) return;
  const int zone = zone_ranks[static_cast<int>(reference_grid[r][c])];
  // The sums belong to the row, and a row is handled by one thread, so no locking is needed.
  auto* sums = step_sums_.zone_sums(r, zone);
  std::size_t t = 0;
  for (int n = 1; n <= layers_; ++n) {
    const auto i = static_cast<std::size_t>(n);
    if (step_sums_.on(t) || step_sums_.on(t + 1)) {
      // A layer missing in this cell enters as 0 instead of being left out.
      const bool present = landuse_[i][r][c] != nodata;
      step_sums_.add(sums, t, r, c, present ? pot_[i].grid[r][c] : 0);
      step_sums_.add(sums, t + 1, r, c, present ? interception_[i].grid[r][c] : 0);
    }
    // Advances for switched-off tables as well, to stay in step with the list of start_statistics.
    t += 2;
  }
  step_sums_.add(sums, t, r, c, pot_[0].grid[r][c]);
  step_sums_.add(sums, t + 1, r, c, interception_[0].grid[r][c]);
  step_sums_.add(sums, t + 2, r, c, potential_evaporation_.grid[r][c]);
  step_sums_.add(sums, t + 3, r, c, corrected_radiation_.grid[r][c]);
  step_sums_.add(sums, t + 4, r, c, cloudiness_.grid[r][c]);
}
