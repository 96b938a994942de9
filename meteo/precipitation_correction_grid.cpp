// Precipitation correction of station values and grids; see precipitation_correction_grid.h.
#include "meteo/precipitation_correction_grid.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <tuple>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/owned_cells.h"
#include "meteo/meteo_interpolator.h"

namespace {

// Applies the gauge-loss factor to precipitation on one of two paths, fixed largely by what
// construction finds. Construction reads the coefficients, resolves precipitation, temperature and
// wind to interpolators or pool grids, and sets grid_correction_ when stations cannot be
// corrected. The station path scales the station record in place, and refits the regression, with
// factors evaluated point by point. The grid path multiplies each valid cell, starting from a kept
// copy of the measurement. The highest elevation has to be set before the station path refits a
// regression, because it starts at 0.
constexpr const char* kSection = "[precipitation_correction]";

// Methods 3 and 11 get both corrections, station values and regression; 2 and 10 get the
// regression alone.
bool regression_method(int m) { return m == 2 || m == 3 || m == 10 || m == 11; }
// Methods whose station values stay: the regression is their only input.
bool regression_only(int m) { return m == 2 || m == 10; }

}  // namespace

precipitation_correction_grid::precipitation_correction_grid(const ModuleContext& context,
                               std::span<meteo_interpolator* const> interpolators,
                               std::span<const std::string> variable_names, int region_count,
                               int& error_code)
    : modelobject(context),
      interpolators_(interpolators.begin(), interpolators.end()),
      names_(variable_names.begin(), variable_names.end()),
      region_count_(std::max(region_count, 1)) {
  adopt_run_settings(context);
  error_code = err::code_of([&] { construct(context.routing_only); });
}

precipitation_correction_grid::~precipitation_correction_grid() = default;

void precipitation_correction_grid::construct(bool routing_only) {
  set_module_name("precipitation_correction");
  // Leaving here keeps switch_ at 0, which turns both correction methods into no-ops.
  if (log == nullptr) return;
  if (!control_file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name);
  }
  find_section(kSection, true);
  read_section();
  if (!control_file.close()) ::fatal(*log, err::kControlFileClose, "error closing", control_file_name);

  // Forced off only after the section was read, so a refused constant stops a routing-only run
  // too.
  if (routing_only) switch_ = 0;
  if (switch_ == 0) return;

  precipitation_ = variable_index("precipitation");
  if (precipitation_ < 0) grid_correction_ = true;
  // Looked up on the station path as well, since the driver may still call the grid correction
  // while the superposition is on.
  precipitation_pool_index_ = get_grid("precipitation");
  precipitation_grid_ = grid_pool[precipitation_pool_index_].grid;
  find_input("temperature", temperature_, temperature_missing_, temperature_grid_);
  find_input("wind_speed", wind_, wind_missing_, wind_grid_);

  for (int i : {wind_, temperature_, precipitation_}) {
    if (i >= 0 && interpolators_[i]->method() == 9) grid_correction_ = true;
  }
  // The method number and the scratch array stay unset on this path; correct_station_values tests
  // grid_correction_ before it would use them. Past this point precipitation_ is a valid index.
  if (grid_correction_) return;

  meteo_interpolator& p = *interpolators_[precipitation_];
  precipitation_method_ = p.method();
  const int count = regression_only(precipitation_method_) ? 1 : p.station_file(0).station_count();
  int largest = count;
  for (int i : {temperature_, wind_}) {
    if (i < 0) continue;
    const meteo_interpolator& m = *interpolators_[i];
    if (m.method() != 2 && m.method() != 9) {
      largest = std::max(largest, m.station_file(0).station_count());
    }
  }
  // One entry more than the largest count, as stations are numbered from 1: counts of 12, 40 and
  // 25 give 41 entries.
  work_.assign(static_cast<std::size_t>(largest) + 1, 0.0);
}

void precipitation_correction_grid::read_section() {
  // The reads follow the order of the section's lines; the line numbers 3 and 5 in the check below
  // count them, so a value inserted here shifts both.
  const std::string s = kSection;
  read_value(switch_, "do_it fuer " + s);
  read_value(k_.threshold, "Grenztemperatur fuer " + s);
  read_value(k_.rain_constant, "Konstante Regen fuer " + s);
  read_value(k_.rain_slope, "Anstieg Regen fuer " + s);
  read_value(k_.snow_constant, "Konstante Schnee fuer " + s);
  read_value(k_.snow_slope, "Anstieg Schnee fuer " + s);
  // A gauge cannot catch a negative amount: a negative constant would turn
  // every calm step's precipitation into a loss.
  for (const auto& [line, what, value] :
       {std::tuple{3, "rain constant", k_.rain_constant}, {5, "snow constant", k_.snow_constant}}) {
    if (value >= 0 && std::isfinite(value)) continue;  // NaN and inf are refused too
    ::fatal(*log, err::kControlFileEntry, "error in control file ", control_file_name, ", ", s,
            " line ", line, ": the ", what, " k is ", value,
            ", outside its physical range [0, inf): a correction factor is never negative");
  }
}

int precipitation_correction_grid::variable_index(const std::string& name) const {
  const std::size_t n = std::min(names_.size(), interpolators_.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A null interpolator counts as not found, so an index of 0 or more can be dereferenced
    // without a further test. The first match wins.
    if (names_[i] == name && interpolators_[i] != nullptr) return static_cast<int>(i);
  }
  return -1;
}

void precipitation_correction_grid::find_input(const std::string& name, int& index, bool& missing,
                                double**& grid) {
  // An interpolated variable keeps its pool grid too, if there is one, for the grid path. The flag
  // grid_correction_ is only ever raised here, so an earlier reason for it survives.
  index = variable_index(name);
  missing = false;
  const int pool_index = find_grid(name, false);
  grid = pool_index > 0 ? grid_pool[pool_index].grid : nullptr;
  if (index >= 0) return;
  if (pool_index <= 0) {
    missing = true;
  } else {
    // Known only as a grid: the stations have no value of it.
    grid_correction_ = true;
  }
}

double precipitation_correction_grid::point_value(int i, double x, double y, double z, double fallback) {
  if (i < 0) return fallback;
  meteo_interpolator& m = *interpolators_[i];
  const double v = m.value_at_point(work_.data(), x, y, z);
  // A NaN fails this comparison and also yields the fallback.
  return v >= -m.nodata_value() ? v : fallback;
}

double precipitation_correction_grid::factor_at(double x, double y, double z) {
  const double u = wind_missing_ ? 0.0 : point_value(wind_, x, y, z, 0.0);
  if (temperature_missing_) return k_.rain_factor(u);
  // One degree above the threshold selects the rain pair. With T0 = 0.5, rain 1.02 and 0.04, and
  // wind 3, an invalid temperature becomes 1.5 and the factor 1.02 + 0.12 = 1.14.
  return k_.factor(point_value(temperature_, x, y, z, k_.threshold + 1), u);
}

// No measured copy is kept here: a second call on the same station record would multiply its
// values again, so each call needs newly read ones.
void precipitation_correction_grid::correct_station_values() {
  if (switch_ == 0 || grid_correction_ || precipitation_ < 0) return;
  meteo_interpolator& p = *interpolators_[precipitation_];
  const double bound = p.nodata_value();

  if (!regression_only(precipitation_method_)) {
    meteo::station_input& in = p.station_file_to_correct(0);
    const auto& h = in.header();
    const int count = std::min<int>(in.station_count(), static_cast<int>(in.values.size()) - 1);
    bool any = false;
    double lo = 0, hi = 0;
    for (int i = 1; i <= count; ++i) {
      double& v = in.values[i];
      if (v >= -bound) v *= factor_at(h.x[i], h.y[i], h.altitude[i]);
      // Tested again after the multiplication, so a product that fell below the bound stays out of
      // the range.
      if (!(v >= -bound)) continue;
      lo = any ? std::min(lo, v) : v;
      hi = any ? std::max(hi, v) : v;
      any = true;
    }
    // The record's flag follows the corrected values, not the measured ones.
    in.uniform = !any || lo == hi;
  }

  if (regression_method(precipitation_method_)) {
    meteo::regression_parameters r = p.regression(1);
    // Regression lines have no position, so nodata stands in for x and y. While the highest
    // elevation does not exceed the upper break, the upper line is not resampled.
    meteo::correct_regression(r, max_elevation_, bound,
                              [this](double z) { return factor_at(nodata, nodata, z); });
    p.set_regression(1, r);
  }
}

void precipitation_correction_grid::correct_precipitation() {
  if (switch_ == 0 || precipitation_grid_ == nullptr) return;
  grid_pool_entry& entry = grid_pool[precipitation_pool_index_];
  // The first call counts as refreshed, which fills the kept copy before anything is read from it.
  const bool refreshed = !seen_refresh_ || *seen_refresh_ != entry.refresh_count;
  const int last = static_cast<int>(interpolators_.size()) - 1;
  // Without a precipitation interpolator the last one in the list supplies the bound; with none at
  // all, validity means differing from nodata.
  const int source = precipitation_ >= 0 ? precipitation_ : last;
  const bool bounded = source >= 0 && interpolators_[source] != nullptr;
  const double bound = bounded ? interpolators_[source]->nodata_value() : 0.0;
  const double grid_nodata = nodata;
  const auto valid = [&](double v) { return bounded ? v >= -bound : v != grid_nodata; };

  if (!uncorrected_) uncorrected_ = matrix(first_row, last_row, 1, ncols, nrows);
  double** grid = precipitation_grid_;
  double** t = temperature_missing_ ? nullptr : temperature_grid_;
  double** w = wind_grid_;
  double** raw = uncorrected_.rows();
  cells_of_process().parallel_for_each([&](int r, int c) {
    // A refreshed grid is a new measurement, whatever its value; one not
    // refreshed is corrected again from its kept measurement.
    double v = grid[r][c];
    // Example: 10 measured with factor 1.2 gives 12, and irrigation adds 3. Without a refresh the
    // next call restores 10 and again gives 12, not 18.
    if (refreshed) {
      raw[r][c] = v;
    } else {
      v = raw[r][c];
      grid[r][c] = v;
    }
    if (!valid(v)) return;
    // A cell without wind or temperature is treated as a station without
    // them: no wind, rain.
    const double u = w != nullptr && w[r][c] != grid_nodata ? w[r][c] : 0.0;
    const double f = t == nullptr ? k_.rain_factor(u)
                     : t[r][c] != grid_nodata ? k_.factor(t[r][c], u)
                                               : k_.factor(k_.threshold + 1, u);
    grid[r][c] = f * v;
  });
  entry.mark_refreshed();
  // Read after the correction's own mark, which would otherwise look like a new measurement at the
  // next call.
  seen_refresh_ = entry.refresh_count;
}

void precipitation_correction_grid::release() {
  work_.clear();
  free_matrix(uncorrected_);
  modelobject::release();
}
