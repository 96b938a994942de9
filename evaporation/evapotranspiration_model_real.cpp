// Snow evaporation of a step and the real evapotranspiration: the
// bookkeeping around the soil model's sub-steps (Richards programs) and the
// real evapotranspiration from the relative soil moisture (TOPMODEL).
//
// The cell loops run on the calling thread over the process's own cells. In
// runs with hydrologic response units every own cell is computed as well,
// as in the potential evapotranspiration, so that no value depends on how
// the grid is split among the processes.
#include <algorithm>
#include <span>
#include <vector>

#include "evaporation/evapotranspiration_model.h"
#include "framework/grid_pool.h"
#include "framework/owned_cells.h"
#include "framework/zone_statistics.h"

namespace {

// Snow methods that compute the sublimation themselves.
bool snow_computes_sublimation(int method) {
  return method == 5 || method == 6 || method == 7 || method == 11;
}

// Moves min(snow, potential) from the potential and the snow into the sum.
// A potential at the nodata value (a cell or layer the potential
// evapotranspiration did not compute) is no amount: it takes nothing and
// stays nodata.
void take(double& snow, double& potential, double& sum, double nodata) {
  if (!(potential > nodata)) return;
  if (potential > snow) {
    sum += snow;
    potential -= snow;
    snow = 0;
  } else {
    sum += potential;
    snow -= potential;
    potential = 0;
  }
}

}  // namespace

void evapotranspiration_model::compute_snow_evaporation(std::int64_t minute, std::int64_t hour,
                                                        std::int64_t day, std::int64_t month,
                                                        std::int64_t year) {
  if (module_switch == 0 || snow_ == nullptr) return;
  module_hour_ = hour;
  set_current_time(minute, hour, day, month, year, "snow_evaporation");
  if (!glacier_snow_looked_up_) {
    // The glacier part's grids are taken at the first call only.
    glacier_snow_looked_up_ = true;
    if (find_grid("SnowEvaporation_onGlacier", false) > 0 &&
        find_grid("TotalSnowStorage_onGlacier", false) > 0) {
      glacier_snow_evaporation_ = pool_grid(get_grid("SnowEvaporation_onGlacier"));
      glacier_snow_ = pool_grid(get_grid("SolidSnowStorage_onGlacier"));
    }
  }
  const bool sublimating = snow_computes_sublimation(snow_method_);
  // The energy-balance snow methods find their sublimation in the snow
  // model's step, after this call: report_sublimation writes its table then.
  if (!sublimating) snow_evaporation_.table->reset_step();
  std::vector<double> copies(static_cast<std::size_t>(layers_) + 2, 0.0);
  cells_of_process().for_each([&](int r, int c) {
    double& snow = snow_[r][c];
    double& evaporated = snow_evaporation_.grid[r][c];
    const double g = glacier_ != nullptr ? std::clamp(glacier_[r][c], 0.0, 1.0) : 0.0;
    auto present = [&](int n) { return landuse_[static_cast<std::size_t>(n)][r][c] > nodata; };
    if (sublimating) {
      if (snow > 0) {
        for (int n = 1; n <= layers_; ++n) {
          if (present(n)) pot_[static_cast<std::size_t>(n)].grid[r][c] = 0;
        }
        potential_evaporation_.grid[r][c] = 0;
      }
    } else {
      evaporated = 0;
      if (glacier_snow_evaporation_ != nullptr) glacier_snow_evaporation_[r][c] = 0;
      if (g < 1 && snow > 0) {
        for (int n = 1; n <= layers_; ++n) {
          if (present(n)) take(snow, pot_[static_cast<std::size_t>(n)].grid[r][c], evaporated, nodata);
        }
        take(snow, potential_evaporation_.grid[r][c], evaporated, nodata);
      }
      // The glacier part evaporates against copies of what the part without
      // glacier left: it does not lower the potential grids. Without the
      // snow model's glacier grids it has no snow to work on.
      if (g > 0 && glacier_snow_ != nullptr && glacier_snow_evaporation_ != nullptr) {
        for (int n = 1; n <= layers_; ++n) {
          copies[static_cast<std::size_t>(n)] = pot_[static_cast<std::size_t>(n)].grid[r][c];
        }
        double soil = potential_evaporation_.grid[r][c];
        double& glacier_snow = glacier_snow_[r][c];
        double& glacier_evaporated = glacier_snow_evaporation_[r][c];
        for (int n = 1; n <= layers_; ++n) {
          if (present(n)) take(glacier_snow, copies[static_cast<std::size_t>(n)], glacier_evaporated, nodata);
        }
        take(glacier_snow, soil, glacier_evaporated, nodata);
      }
    }
    if (sublimating) return;
    const int zone = zone_ranks[static_cast<int>(reference_grid[r][c])];
    snow_evaporation_.table->add_value(r, c, zone, evaporated, 1);
  });
  if (sublimating) return;
  snow_evaporation_.table->end_step(year, month, day, hour, minute);
  output_grid(snow_evaporation_.index, 1, false);
}

void evapotranspiration_model::report_sublimation(std::int64_t minute, std::int64_t hour,
                                                  std::int64_t day, std::int64_t month,
                                                  std::int64_t year) {
  if (module_switch == 0 || snow_ == nullptr || !snow_computes_sublimation(snow_method_)) return;
  module_hour_ = hour;
  set_current_time(minute, hour, day, month, year, "snow_evaporation");
  snow_evaporation_.table->reset_step();
  const owned_cells cells = cells_of_process();
  zone_statistics* const table = snow_evaporation_.table.get();
  step_sums_.start(cells.first_row(), cells.last_row(), std::span(&table, 1));
  if (step_sums_.any_on()) {
    cells.parallel_for_each([&](int r, int c) {
      const int zone = zone_ranks[static_cast<int>(reference_grid[r][c])];
      step_sums_.add(r, c, zone, 0, snow_evaporation_.grid[r][c]);
    });
    step_sums_.add_to_tables();
  }
  snow_evaporation_.table->end_step(year, month, day, hour, minute);
  output_grid(snow_evaporation_.index, 1, false);
}

void evapotranspiration_model::bind_interception_evaporation() {
  if (interception_bound_) return;
  if (double** grid = optional_grid("interception_evaporation0")) {
    interception_evaporation_ = grid;
    interception_bound_ = true;
  }
}

void evapotranspiration_model::run_before_substeps(std::int64_t minute, std::int64_t hour,
                                                   std::int64_t day, std::int64_t month,
                                                   std::int64_t year) {
  if (module_switch == 0) return;
  module_hour_ = hour;
  set_current_time(minute, hour, day, month, year, "real evapotranspir.");
  bind_interception_evaporation();
  for (output& o : real_) o.table->reset_step();
  real_evaporation_.table->reset_step();
}

void evapotranspiration_model::run_after_substeps(std::int64_t minute, std::int64_t hour,
                                                  std::int64_t day, std::int64_t month,
                                                  std::int64_t year) {
  if (module_switch == 0) return;
  module_hour_ = hour;
  set_current_time(minute, hour, day, month, year, "real evapotranspir.");
  // Each cell writes only its own total; the statistics go into row sums
  // (the same for any thread count) and then into the tables. Tables:
  // layers 0..n, then the soil evaporation.
  const owned_cells cells = cells_of_process();
  std::vector<zone_statistics*> tables;
  for (output& o : real_) tables.push_back(o.table.get());
  const std::size_t soil_table = tables.size();
  tables.push_back(real_evaporation_.table.get());
  step_sums_.start(cells.first_row(), cells.last_row(), tables);
  cells.parallel_for_each([&](int r, int c) {
    double g = 0;
    double w = 1;
    if (glacier_ != nullptr) {
      g = std::clamp(glacier_[r][c], 0.0, 1.0);
      w = 1 - g;
    }
    const int zone = zone_ranks[static_cast<int>(reference_grid[r][c])];
    auto* sums = step_sums_.any_on() ? step_sums_.zone_sums(r, zone) : nullptr;
    double transpiration = 0;
    for (int n = 1; n <= layers_; ++n) {
      const auto i = static_cast<std::size_t>(n);
      const double value = landuse_[i][r][c] > nodata ? real_[i].grid[r][c] : 0.0;
      step_sums_.add(sums, i, r, c, value, w);
      step_sums_.add(sums, i, r, c, 0, g);
      transpiration += value;
    }
    // Layer 0, the cell's total; without the interception model the same
    // sum without its term.
    const double interception =
        interception_evaporation_ != nullptr ? interception_evaporation_[r][c] : 0.0;
    double& total = real_[0].grid[r][c];
    total = snow_evaporation_.grid[r][c] + interception + real_evaporation_.grid[r][c] +
            transpiration;
    const double on_glacier = glacier_snow_evaporation_ != nullptr
                                  ? glacier_snow_evaporation_[r][c]
                                  : snow_evaporation_.grid[r][c];
    step_sums_.add(sums, 0, r, c, w * total + g * on_glacier, 1);
    step_sums_.add(sums, soil_table, r, c, real_evaporation_.grid[r][c], w);
    step_sums_.add(sums, soil_table, r, c, 0, g);
  });
  step_sums_.add_to_tables();
  for (output& o : real_) {
    o.table->end_step(year, month, day, hour, minute);
    output_grid(o.index, 1, false);
  }
  real_evaporation_.table->end_step(year, month, day, hour, minute);
  output_grid(real_evaporation_.index, 1, false);
}

void evapotranspiration_model::compute_real_et(std::int64_t minute, std::int64_t hour,
                                               std::int64_t day, std::int64_t month,
                                               std::int64_t year) {
  if (module_switch == 0) return;
  module_hour_ = hour;
  set_current_time(minute, hour, day, month, year, "real evapotranspir.");
  bind_interception_evaporation();
  if (soil_storage_ == nullptr || available_moisture_ == nullptr) bind_soil_moisture_grids();
  for (output& o : real_) o.table->reset_step();
  real_evaporation_.table->reset_step();

  const bool lakes = lake_switch_ == 1 && lake_codes_ != nullptr && pond_ != nullptr;
  cells_of_process().for_each_cell([&](int r, int c, bool owned) {
    if (!owned) {
      for (output& o : real_) o.grid[r][c] = nodata;
      return;
    }
    const double share = glacier_ != nullptr ? glacier_[r][c] : 0.0;
    if (share >= 1) return;  // all glacier: grids keep their values, no statistics
    const double g = std::max(share, 0.0);
    const int zone = zone_ranks[static_cast<int>(reference_grid[r][c])];
    double& theta = soil_storage_[r][c];
    const double capacity = available_moisture_[r][c];
    // Without a storage capacity the soil gives nothing.
    const bool soil_holds_water = capacity > 0;
    const double relative = soil_holds_water ? theta : 1.0;
    auto pond_water = [&]() { return lakes && lake_codes_[r][c] != nodata && pond_[r][c] > 1; };
    // Takes up to `demand` from the soil; returns what it gave.
    auto from_soil = [&](double demand) {
      if (!soil_holds_water) return 0.0;
      theta -= demand / capacity;
      if (theta < 0) {
        const double given = demand + theta * capacity;
        theta = 0;
        return given;
      }
      return demand;
    };

    double& total = real_[0].grid[r][c];
    total = 0;
    for (int n = 1; n <= layers_; ++n) {
      const auto i = static_cast<std::size_t>(n);
      if (!(landuse_[i][r][c] > nodata)) {
        real_[i].grid[r][c] = 0;
        real_[i].table->add_value(r, c, zone, 0, 1);
        continue;
      }
      double& potential = pot_[i].grid[r][c];
      double taken = 0;
      if (pond_water()) {
        double& pond = pond_[r][c];
        if (potential >= pond) {
          taken = pond;
          potential -= pond;
          pond = 0;
        } else {
          taken = potential;
          pond -= potential;
          potential = 0;
        }
      } else {
        const double demand = relative < 0.6 ? potential * relative / 0.6 : potential;
        taken = from_soil(demand);
      }
      real_[i].grid[r][c] += taken;
      real_[i].table->add_value(r, c, zone, real_[i].grid[r][c], 1 - g);
      real_[i].table->add_value(r, c, zone, 0, g);
      total += real_[i].grid[r][c];
    }
    // Soil evaporation, once per cell.
    if (pond_water()) {
      real_evaporation_.grid[r][c] = 0;
    } else {
      real_evaporation_.grid[r][c] += from_soil(potential_evaporation_.grid[r][c]);
    }
    real_evaporation_.table->add_value(r, c, zone, real_evaporation_.grid[r][c], 1 - g);
    real_evaporation_.table->add_value(r, c, zone, 0, g);
    const double interception =
        interception_evaporation_ != nullptr ? interception_evaporation_[r][c] : 0.0;
    total += interception + snow_evaporation_.grid[r][c] + real_evaporation_.grid[r][c];
    real_[0].table->add_value(r, c, zone, total, 1 - g);
    real_[0].table->add_value(r, c, zone, 0, g);
  });
  for (output& o : real_) {
    o.table->end_step(year, month, day, hour, minute);
    output_grid(o.index, 1, false);
  }
  real_evaporation_.table->end_step(year, month, day, hour, minute);
  output_grid(real_evaporation_.index, 1, false);
}
