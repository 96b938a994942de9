// The interpolation step of a meteorological variable: date check, progress
// line, scenario factors, the whole-grid inputs (spline surfaces, the grid
// of method 9), the cell loop with its post-processing, the copy into the
// cells of hydrologic response units and the zone statistics; the per-cell
// kernels as operations of the interpolator; the same value for a single
// point; and the station mesh of the spline methods.
//
// Reads the pool grids of the zones (entry 1), the elevation model (entry
// 2), the cell centres made from "CoordX", "CoordY" (lower-left corners)
// and the rotated centres, "MPIRegions", the
// unit grids in runs with hydrologic response units and the scaling grid.
// Writes the result grid (own rows) and the statistic's rows. Codes: see
// meteo_interpolator.h.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/hru_list.h"
#include "framework/number_scan.h"
#include "framework/owned_cells.h"
#include "framework/printf_string.h"
#include "framework/region_exceptions.h"
#include "framework/storage_content_file.h"
#include "framework/zone_statistics.h"
#include "meteo/interpolation_kernels.h"
#include "meteo/meteo_interpolator.h"
#include "services/zone_row_sums.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

using meteo::interpolation_method;

constexpr const char* kRule =
    "-----------------------------------------------------------------------------";

std::string date_text(std::int64_t day, std::int64_t month, std::int64_t year, std::int64_t hour,
                      std::int64_t minute) {
  return std::to_string(day) + "." + std::to_string(month) + "." + std::to_string(year) + " " +
         std::to_string(hour) + ":" + std::to_string(minute);
}

// The per-step inputs of the cell loop that every cell reads alike.
enum class uniform_record { no, value, none_valid };

}  // namespace

// --- kernels ---------------------------------------------------------------

meteo::idw_settings meteo_interpolator::idw_settings_of(bool anisotropic) const {
  return {.weight_mode = weight_mode_,
          .weight = idw_weight_,
          .max_distance = max_distance_,
          .stretch = anisotropic ? anisotropy_ratio_ : 1.0,
          .valid_floor = -nodata_value_,
          .missing = -nodata_value_ - 1};
}

int meteo_interpolator::any_station_left(const int* flags, int n) { return meteo::any_station_left(flags, n); }

double meteo_interpolator::idw_isotropic(int file, double* work, double x, double y) {
  const auto& h = stations_.at(file)->header();
  return meteo::idw(idw_settings_of(false), h.x, h.y, stations_[file]->values, work, x, y);
}

double meteo_interpolator::idw_anisotropic(int file, double* work, double x, double y) {
  return meteo::idw(idw_settings_of(true), x_rot_.at(file), y_rot_.at(file),
                    stations_.at(file)->values, work, x, y);
}

double meteo_interpolator::nearest_station_value(int file, double* work, double x, double y) {
  const auto& h = stations_.at(file)->header();
  return meteo::nearest_station_value(h.x, h.y, stations_[file]->values, -nodata_value_,
                                      -nodata_value_ - 1, work, x, y);
}

double meteo_interpolator::lapse_rate_value(double x, double y, double z, double lapse,
                                       double inversion, double upper_lapse) {
  const auto& h = first_file().header();
  return meteo::lapse_rate_value(h.x, h.y, h.altitude, first_file().values, -nodata_value_,
                                 -nodata_value_ - 1,
                                 {.lapse = lapse,
                                  .inversion_height = inversion,
                                  .upper_lapse = upper_lapse,
                                  .p_type = p_type_ != 0},
                                 x, y, z);
}

double meteo_interpolator::bilinear_value(int file, int row, int column, double* work, double x,
                                     double y) {
  // The look-up tables of station file 1 serve both files.
  const std::array<int, 4> corners{lookup_station(0, row, column), lookup_station(1, row, column),
                                   lookup_station(2, row, column), lookup_station(3, row, column)};
  const auto v = meteo::bilinear_value(corners, x_rot_.at(file), y_rot_.at(file),
                                       stations_.at(file)->values, -nodata_value_, x, y);
  return v ? *v : idw_anisotropic(file, work, x, y);
}

double meteo_interpolator::scenario_factor(int row, int column, double x, double y) {
  return scenario_value(row, column, x, y);
}

double meteo_interpolator::scenario_value(int row, int column, double x, double y) const {
  if (szen_meth_ == 5 || szen_meth_ == 6) {
    // Outside the rows of this process the month grid holds nothing: the
    // factor then leaves the value as it is.
    if (row < first_row || row > last_row || !scenario_grid_) return szen_meth_ == 6 ? 0.0 : 1.0;
    return scenario_grid_.rows()[row][column];
  }
  return meteo::scenario_table_factor(scenario_table_, x, y);
}

double meteo_interpolator::post_process(double value, int row, int column, double x, double y) const {
  value *= scaling_factor_;
  if (value < lower_limit_) {
    value = lower_replacement_;
  } else if (value > upper_limit_) {
    value = upper_replacement_;
  }
  if (szen_use_ == 1) {
    const double f = scenario_value(row, column, x, y);
    value = (szen_meth_ == 1 || szen_meth_ == 6) ? value + f : value * f;
  }
  return value;
}

// --- the step --------------------------------------------------------------

void meteo_interpolator::check_step_date(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                    std::int64_t month, std::int64_t year) {
  const time_stamp own = step_time();
  if (own.minute == minute && own.hour == hour && own.day == day && own.month == month &&
      own.year == year) {
    return;
  }
  if (input_exhausted_ && log != nullptr) {
    // This variable's data ended before the step: say which file it was.
    const std::string file = input_file_name();
    *log << "FATAL: the input of " << variable_ << " (" << file << ") ended at "
         << date_text(own.day, own.month, own.year, own.hour, own.minute)
         << " h, before the data of the step " << date_text(day, month, year, hour, minute)
         << " h" << DiagStream::kEndEntry;
  }
  fatal(std::string("FATAL: ") + kRule + "\nerror in date columns of " + variable_ +
            "\n\nfirst Meteo data set (this is the set from which data is get:\n" +
            date_text(day, month, year, hour, minute) + " h\n\nbut in " + variable_ + ":\n" +
            date_text(own.day, own.month, own.year, own.hour, own.minute) + " h\n\n" + kRule +
            "\n",
        err::kInterpolationDate);
}

void meteo_interpolator::note_ended_before(const meteo_interpolator& other) const {
  if (!input_exhausted_ || log == nullptr) return;
  const time_stamp own = step_time();
  const time_stamp theirs = other.step_time();
  *log << "FATAL: the input of " << variable_ << " (" << input_file_name() << ") ended at "
       << date_text(own.day, own.month, own.year, own.hour, own.minute)
       << " h, before the data of " << other.variable_ << " ("
       << date_text(theirs.day, theirs.month, theirs.year, theirs.hour, theirs.minute) << " h)"
       << DiagStream::kEndEntry;
}

void meteo_interpolator::write_progress_line(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                        std::int64_t month, std::int64_t year) {
#ifdef _OPENMP
  if (omp_in_parallel()) return;
#endif
  if (log == nullptr) return;
  const std::int64_t r = report_interval;
  const std::int64_t at = 60 * hour + static_cast<std::int64_t>(minute + 60 * hour_shift);
  const bool due = r == 1 || (r > 0 && at % (60 * r) == 0 && hour != 0);
  if (!due) return;
  *log << printf_string("%20s", variable_.c_str()) << " " << static_cast<long long>(day) << "."
       << static_cast<long long>(month) << "." << static_cast<long long>(year) << " "
       << static_cast<long long>(hour);
  if (step_minutes_ >= 1 && step_minutes_ <= 59) {
    *log << ":" << static_cast<long long>(minute) << " h ";
  } else {
    *log << ". h ";
  }
  if (szen_use_ == 1) *log << "using scenarios!";
  *log << DiagStream::kEndEntry;
}

void meteo_interpolator::prepare_scenario(std::int64_t day, std::int64_t month, std::int64_t year) {
  if (szen_use_ != 1) return;
  if (szen_meth_ == 5 || szen_meth_ == 6) {
    if (month != scenario_month_) load_scenario_month(static_cast<int>(month));
    return;
  }
  const std::int64_t previous_month = month == 1 ? 12 : month - 1;
  const std::int64_t previous_year = month == 1 ? year - 1 : year;
  meteo::scenario_day_factors(scenario_table_, static_cast<int>(month), static_cast<int>(day),
                              days_in_month(previous_year, previous_month),
                              days_in_month(year, month));
}

void meteo_interpolator::compute_spline_surfaces() {
  if (!splines_) return;
  for (int f = 0; f < (method_ == 8 ? 2 : 1); ++f) {
    const std::vector<double>& values = stations_.at(f)->values;
    for (int r = 1; r <= mesh_.rows; ++r) {
      for (int c = 1; c <= mesh_.cols; ++c) {
        mesh_values_(r, c) = values.at(static_cast<std::size_t>(mesh_.number(r, c)));
      }
    }
    splines_->column_derivatives(mesh_values_, mesh_y2_);
    splines_->interpolate_grid(mesh_values_, mesh_y2_, f == 0 ? result_.rows() : gradient_.rows());
  }
}

void meteo_interpolator::read_method9_grid() {
  // The grid reader re-arms the Ctrl-C handler when it ends: a Ctrl-C
  // during the read is kept for the time loop, which can still flush.
  // The result grid is filled in place (it stays registered); process 0
  // keeps the whole grid it was made with.
  const read_grid_options in_place{.allocate = false, .keep_whole = true};
  if (grid_name_ != "-9999") {
    read_grid(grid_name_, result_, in_place);
    previous_grid_name_ = grid_name_;
    return;
  }
  if (previous_grid_name_.empty()) {
    fatal("FATAL: interpolation method 9 (read from grid) no valid grid name was found (-9999 as "
          "input) and no last valid grid name present (i.e., simulation starts, when input list "
          "file contains -9999 only)",
          err::kNoGridName);
  }
  read_grid(previous_grid_name_, result_, in_place);
}

void meteo_interpolator::interpolate(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                std::int64_t month, std::int64_t year) {
  check_step_date(minute, hour, day, month, year);
  if (mpi_regions_grid == nullptr) {
    if (const int k = find_grid("MPIRegions", false); k != 0) mpi_regions_grid = grid_pool[k].grid;
  }
  write_progress_line(minute, hour, day, month, year);
  prepare_scenario(day, month, year);
  if (method_ == 7 || method_ == 8) compute_spline_surfaces();
  if (method_ == 9) read_method9_grid();
  if (statistic_) statistic_->reset_step();
  const bool held = interpolate_rows();
  note_held_step(held, time_stamp::from_date(year, month, day, hour, minute));
  copy_hru_and_add_statistics();
  // The grid holds this step's values: corrections in place start anew.
  grid_pool[result_index_].mark_refreshed();
  if (statistic_) statistic_->end_step(year, month, day, hour, minute, 1);
}

void meteo_interpolator::note_held_step(bool held, const time_stamp& date) {
  if (held) {
    if (held_steps_ == 0) held_first_ = date;
    held_last_ = date;
    ++held_steps_;
    return;
  }
  report_held_steps();
}

void meteo_interpolator::report_held_steps() {
  if (held_steps_ == 0) return;
  const std::int64_t steps = held_steps_;
  held_steps_ = 0;
  if (no_station_warning_ == 0 || log == nullptr) return;
  const auto date = [](const time_stamp& t) {
    return printf_string("%lld.%lld.%lld %lld:%02lld h", static_cast<long long>(t.day),
                         static_cast<long long>(t.month), static_cast<long long>(t.year),
                         static_cast<long long>(t.hour), static_cast<long long>(t.minute));
  };
  *log << "WARNING: no station had a valid value of " << variable_ << " from "
       << date(held_first_) << " to " << date(held_last_) << " (" << steps
       << (steps == 1 ? " step" : " steps")
       << "): the grid of the step before was held in their place" << DiagStream::kEndEntry;
}

bool meteo_interpolator::interpolate_rows() {
  const auto m = static_cast<interpolation_method>(method_);
  const double valid_floor = -nodata_value_;
  const double missing = -nodata_value_ - 1;
  if (!last_result_) {
    // A cell that has to keep its value before any value was valid keeps
    // what a missing value becomes after the post-processing (normally the
    // lower-limit replacement), never the nodata marker: a first record
    // without a valid value must not put nodata into the forcing.
    last_result_ = matrix(first_row, last_row, 1, ncols, nrows);
    for (int r = first_row; r <= last_row; ++r) std::fill_n(last_result_.rows()[r], ncols + 1, nodata);
    double** start = last_result_.rows();
    cells_of_process().for_each([&](int r, int c) {
      double v = post_process(missing, r, c, coord_x_[r][c], coord_y_[r][c]);
      if (scaling_grid_ != nullptr) v *= scaling_grid_[r][c];
      start[r][c] = v;
    });
  }
  const bool regression_missing = regression_.a[1] < valid_floor;

  // A record whose valid values are all equal: station 1 takes the first
  // valid value, once, before the threads start.
  uniform_record uniform = uniform_record::no;
  double uniform_value = missing;
  const bool regression_method =
      m == interpolation_method::regression || m == interpolation_method::fitted_regression;
  // (Judged from the values themselves, so that the first record, taken
  // at the start date, counts as well as the records read later.)
  if (!regression_method && !stations_.empty()) {
    std::vector<double>& values = stations_[0]->values;
    uniform = uniform_record::none_valid;
    for (std::size_t k = 1; k < values.size(); ++k) {
      if (!(values[k] >= valid_floor)) continue;
      if (uniform == uniform_record::none_valid) {
        uniform_value = values[k];
        uniform = uniform_record::value;
      } else if (values[k] != uniform_value) {
        uniform = uniform_record::no;
        break;
      }
    }
    if (uniform == uniform_record::value && values.size() > 1) values[1] = uniform_value;
  }

  const owned_cells cells = cells_of_process();
  const bool hru_mode = master_hru_grid_ != nullptr;
  double** result = result_.rows();
  double** kept = last_result_.rows();
  double** gradient = gradient_ ? gradient_.rows() : nullptr;
  double** elevation = grid_pool[2].grid;
  const bool anisotropic = anisotropy_ratio_ < 1;
  const int station_count = stations_.empty() ? 0 : first_file().station_count();
  const bool warn = no_station_warning_ != 0;
  const meteo::lapse_settings lapse{.lapse = lapse_rate_,
                                    .inversion_height = inversion_height_,
                                    .upper_lapse = fixed_upper_lapse_,
                                    .p_type = p_type_ != 0};
  // Station arrays of file 1 for the kernels; IDW works in the rotated
  // frame when b/a < 1 (there the rotated arrays differ from the map ones).
  static const std::vector<double> none;
  const std::vector<double>& values = stations_.empty() ? none : stations_[0]->values;
  const std::vector<double>& xs = stations_.empty() ? none : stations_[0]->header().x;
  const std::vector<double>& ys = stations_.empty() ? none : stations_[0]->header().y;
  const std::vector<double>& zs = stations_.empty() ? none : stations_[0]->header().altitude;
  const std::vector<double>& idw_xs = anisotropic ? x_rot_[0] : xs;
  const std::vector<double>& idw_ys = anisotropic ? y_rot_[0] : ys;
  const meteo::idw_settings idw = idw_settings_of(anisotropic);
  const int r0 = cells.first_row();
  const int r1 = cells.last_row();
  // No-station warnings per row, written after the loop in row order.
  std::vector<std::string> warnings(r1 >= r0 ? static_cast<std::size_t>(r1 - r0 + 1) : 0);

  region_exceptions errors;
#pragma omp parallel for schedule(runtime)
  for (int r = r0; r <= r1; ++r) {
    errors.run([&] {
      std::vector<double> work(static_cast<std::size_t>(station_count) + 1, 0.0);
      std::string& row_warnings = warnings[static_cast<std::size_t>(r - r0)];
      const auto idw_at = [&](double x, double y) {
        return meteo::idw(idw, idw_xs, idw_ys, values, work.data(), x, y);
      };
      const auto idw_warned = [&](int c, const char* prefix) {
        const double x = idw_x_[r][c];
        const double y = idw_y_[r][c];
        const double v = idw_at(x, y);
        if (warn && v < valid_floor) {
          row_warnings += printf_string("%s%g, y=%g no station within the specified search radius!",
                                        prefix, x, y);
          row_warnings += '\n';
        }
        return v;
      };
      // Every column of the row: a grid read by method 9 holds values outside
      // the basin too, which must not stand in the result.
      for (int c = 1; c <= ncols; ++c) {
        if (!cells.owns(r, c) || (hru_mode && master_hru_grid_[r][c] == nodata)) {
          result[r][c] = nodata;
          continue;
        }
        const double x = coord_x_[r][c];
        const double y = coord_y_[r][c];
        const double z = elevation[r][c];
        double v = missing;
        bool keep = false;
        if (regression_method) {
          if (regression_missing) {
            keep = true;
          } else {
            v = meteo::regression_value(regression_, x, y, z, nodata_value_, nodata);
          }
        } else if (uniform == uniform_record::none_valid) {
          keep = true;
        } else if (uniform == uniform_record::value && m != interpolation_method::thiessen_lapse) {
          v = uniform_value;
        } else {
          switch (m) {
            case interpolation_method::idw:
              v = idw_warned(c, "WARNING:  at x=");
              break;
            case interpolation_method::idw_regression:
            case interpolation_method::idw_fitted_regression: {
              const double i = idw_warned(c, "WARNING: at x=");
              if (regression_missing) {
                v = i;
                break;
              }
              const double g = meteo::regression_value(regression_, x, y, z, nodata_value_, nodata);
              // Where one part is missing the other stands alone.
              if (i >= valid_floor && g >= valid_floor) {
                v = idw_fraction_ * i + (1 - idw_fraction_) * g;
              } else {
                v = g >= valid_floor ? g : i;
              }
              break;
            }
            case interpolation_method::thiessen:
              v = meteo::nearest_station_value(xs, ys, values, valid_floor, missing, work.data(), x, y);
              break;
            case interpolation_method::bilinear:
              v = bilinear_value(0, r, c, work.data(), idw_x_[r][c], idw_y_[r][c]);
              break;
            case interpolation_method::bilinear_gradient:
              v = bilinear_value(0, r, c, work.data(), idw_x_[r][c], idw_y_[r][c]) +
                  z * bilinear_value(1, r, c, work.data(), idw_x_[r][c], idw_y_[r][c]);
              break;
            case interpolation_method::spline:
              v = result[r][c];
              if (v == nodata) v = idw_at(idw_x_[r][c], idw_y_[r][c]);
              break;
            case interpolation_method::spline_gradient:
              if (result[r][c] == nodata || gradient[r][c] == nodata) {
                v = idw_at(idw_x_[r][c], idw_y_[r][c]);
              } else {
                v = result[r][c] + gradient[r][c] * z;
              }
              break;
            case interpolation_method::read_grid:
              v = result[r][c];
              break;
            case interpolation_method::thiessen_lapse:
              v = meteo::lapse_rate_value(xs, ys, zs, values, valid_floor, missing, lapse, x, y, z);
              break;
            default:
              break;
          }
        }
        if (keep) {
          result[r][c] = kept[r][c];
          continue;
        }
        v = post_process(v, r, c, x, y);
        if (scaling_grid_ != nullptr) v *= scaling_grid_[r][c];
        result[r][c] = v;
      }
    });
  }
  errors.rethrow();

  if (log != nullptr) {
    for (const std::string& w : warnings) {
      std::size_t start = 0;
      for (std::size_t end = w.find('\n'); end != std::string::npos; end = w.find('\n', start)) {
        *log << w.substr(start, end - start) << DiagStream::kEndEntry;
        start = end + 1;
      }
    }
  }
  // Every cell kept the grid of the step before: no station had a value.
  return regression_method ? regression_missing : uniform == uniform_record::none_valid;
}

void meteo_interpolator::copy_hru_and_add_statistics() {
  const owned_cells cells = cells_of_process();
  double** result = result_.rows();
  double** zone = grid_pool[1].grid;
  const bool hru_mode = master_hru_grid_ != nullptr && hru_grid_ != nullptr && hru_list != nullptr;
  // A member cell takes the result of its unit's master: the unit's first
  // cell in the whole model (row-major), whichever process holds it, so that
  // the grids do not depend on the number of processes. Each process knows
  // the first cell of each of its units; the earliest of them is the
  // model's, and its process hands its result to all.
  std::vector<double> master_value;
  std::vector<char> has_master;
  if (hru_mode) {
    std::int64_t highest = 0;
    for (std::size_t k = 1; k < hru_list->units.size(); ++k) highest = std::max(highest, hru_list->units[k].number);
    const auto n = static_cast<std::size_t>(comm::allreduce_max(static_cast<double>(highest)));
    const auto processes = static_cast<std::size_t>(std::max(size, 1));
    const auto at = [&](std::size_t p, std::size_t unit) { return p * (n + 1) + unit; };
    // Cell keys (1 + row-major position) of every process's masters.
    std::vector<std::int64_t> keys(processes * (n + 1), 0);
    for (std::size_t k = 1; k < hru_list->units.size(); ++k) {
      const hydrologic_response_unit& u = hru_list->units[k];
      if (u.number < 1 || !cells.owns(u.row, u.column)) continue;
      keys[at(static_cast<std::size_t>(rank), static_cast<std::size_t>(u.number))] =
          1 + static_cast<std::int64_t>(u.row) * (ncols + 1) + u.column;
    }
    comm::allreduce_sum(keys.data(), static_cast<std::int64_t>(keys.size()));
    master_value.assign(n + 1, 0.0);
    has_master.assign(n + 1, 0);
    std::vector<std::int64_t> model_master(n + 1, 0);
    for (std::size_t unit = 1; unit <= n; ++unit) {
      std::int64_t first = 0;
      std::size_t owner = 0;
      for (std::size_t p = 0; p < processes; ++p) {
        const std::int64_t key = keys[at(p, unit)];
        if (key != 0 && (first == 0 || key < first)) {
          first = key;
          owner = p;
        }
      }
      if (first == 0) continue;
      has_master[unit] = 1;
      model_master[unit] = first;
      if (owner == static_cast<std::size_t>(rank)) {
        const auto row = static_cast<int>((first - 1) / (ncols + 1));
        const auto column = static_cast<int>((first - 1) % (ncols + 1));
        master_value[unit] = result[row][column];
      }
    }
    comm::allreduce_sum(master_value.data(), static_cast<std::int64_t>(master_value.size()));

    // Every process learns of a member cell whose unit has no master, so
    // that all end alike.
    std::int64_t orphans = 0;
    std::string first_orphan;
    // The master cells of other processes' units that this process holds
    // too take the model master's result like any member.
    cells.for_each([&](int r, int c) {
      const double number = hru_grid_[r][c];
      const auto unit = static_cast<std::size_t>(number >= 1 ? number : 0);
      const std::int64_t key = 1 + static_cast<std::int64_t>(r) * (ncols + 1) + c;
      if (master_hru_grid_[r][c] != nodata &&
          (unit >= model_master.size() || model_master[unit] == key)) {
        return;
      }
      if (unit >= 1 && unit < has_master.size() && has_master[unit] != 0) {
        result[r][c] = master_value[unit];
        return;
      }
      if (orphans++ == 0) {
        first_orphan = printf_string("%g", number) + " of the cell in row " + std::to_string(r) +
                       ", column " + std::to_string(c);
      }
    });
    if (comm::allreduce_sum(orphans) > 0) {
      fatal("FATAL: the hydrologic response unit " +
                (orphans > 0 ? first_orphan : std::string("of a cell of another process")) +
                " has no master cell (interpolation of " + variable_ + ")",
            err::kHruWithoutMaster);
    }
  }
  // The zone sums of the result and its copy for the next step share one
  // parallel region. Partial sums on many threads, then into the table: the
  // same for any thread count.
  zone_statistics* const table = statistic_.get();
  zone_row_sums& sums = statistic_sums_;
  bool add_sums = false;
  if (statistic_ && zone_ranks != nullptr) {
    sums.start(cells.first_row(), cells.last_row(), std::span(&table, 1));
    add_sums = sums.any_on();
  }
  double** kept = last_result_.rows();
  const int k0 = first_row;
  const int k1 = last_row;
  const int r0 = cells.first_row();
  const int r1 = cells.last_row();
  region_exceptions errors;
#pragma omp parallel if (k1 - k0 >= 64 || (add_sums && r1 - r0 >= 64))
  {
    if (add_sums) {
      cells.for_each_in_region_nowait(errors, [&](int r, int c) {
        const int code = static_cast<int>(zone[r][c]);
        if (code >= 0 && code <= highest_zone_code) sums.add(r, c, zone_ranks[code], 0, result[r][c]);
      });
    }
#pragma omp for schedule(static)
    for (int r = k0; r <= k1; ++r) {
      errors.run([&] { std::copy_n(result[r], ncols + 1, kept[r]); });
    }
  }
  errors.rethrow();
  if (add_sums) sums.add_to_tables();
}

// --- a single point ----------------------------------------------------------

double meteo_interpolator::value_at_point(double* work, double x, double y, double z) {
  const double valid_floor = -nodata_value_;
  const double missing = -nodata_value_ - 1;
  if (szen_use_ == 1 && szen_meth_ != 5 && szen_meth_ != 6) {
    const time_stamp t = step_time();
    prepare_scenario(t.day, t.month, t.year);
  }
  double xr = x;
  double yr = y;
  const bool anisotropic = anisotropy_ratio_ < 1;
  if (anisotropic && x != nodata && y != nodata) {
    const meteo::point p = meteo::rotate_about(x, y, xllcorner, yllcorner, anisotropy_slope_);
    xr = p.x;
    yr = p.y;
  }
  // Offsets beyond [-1, cells] give the same cell as -1 or cells: a point far
  // outside the grid converts no value that an int cannot hold.
  const int row = std::clamp(nrows - clamp_to_int((y - yllcorner) / cellsize, -1, nrows), 1, nrows);
  const int column = std::clamp(clamp_to_int((x - xllcorner) / cellsize, -1, ncols) + 1, 1, ncols);
  const auto idw_here = [&] {
    return anisotropic ? idw_anisotropic(0, work, xr, yr) : idw_isotropic(0, work, x, y);
  };
  // The stations around the point itself, so that every process finds the
  // same ones wherever the point lies.
  const auto bilinear_here = [&](int file) {
    const auto corners = meteo::choose_lookup_stations(x_rot_[0], y_rot_[0], spacing_, xr, yr);
    const auto v = meteo::bilinear_value(corners, x_rot_.at(file), y_rot_.at(file),
                                         stations_.at(file)->values, valid_floor, xr, yr);
    return v ? *v : idw_anisotropic(file, work, xr, yr);
  };
  double v = missing;
  switch (static_cast<interpolation_method>(method_)) {
    case interpolation_method::idw:
      v = idw_here();
      break;
    case interpolation_method::regression:
    case interpolation_method::fitted_regression:
      v = regression_value(row, column, x, y, z);
      break;
    case interpolation_method::idw_regression:
    case interpolation_method::idw_fitted_regression: {
      const double i = idw_here();
      const double g = regression_value(row, column, x, y, z);
      if (i >= valid_floor && g >= valid_floor) {
        v = idw_fraction_ * i + (1 - idw_fraction_) * g;
      } else {
        v = g >= valid_floor ? g : i;
      }
      break;
    }
    case interpolation_method::thiessen:
    case interpolation_method::spline:
    case interpolation_method::spline_gradient:
      v = nearest_station_value(0, work, x, y);
      break;
    case interpolation_method::bilinear:
      v = bilinear_here(0);
      break;
    case interpolation_method::bilinear_gradient: {
      // The elevation model holds only this process's rows: the point's
      // own elevation stands in for it.
      v = bilinear_here(0) + z * bilinear_here(1);
      break;
    }
    case interpolation_method::thiessen_lapse:
      v = lapse_rate_value(x, y, z, lapse_rate_, inversion_height_, fixed_upper_lapse_);
      break;
    default:
      if (row >= result_.first_row() && row <= result_.last_row()) v = result_.rows()[row][column];
      break;
  }
  if (v < valid_floor) return v;
  return post_process(v, row, column, x, y);
}

// --- station mesh of the spline methods ------------------------------------

void meteo_interpolator::build_station_mesh(int file) {
  if (!meteo::build_station_mesh(x_rot_.at(file), y_rot_.at(file), spacing_, mesh_)) {
    fatal("FATAL: Error converting the station coordinates into a grid:\nThe actual version of "
          "Ruvel-QOZ accepts only station meshs\nwith an equal number of more or less equally "
          "spaced stations\nin each column, whereas the total number of both, rows \nand columns, "
          "are each virtually unlimited\n",
          err::kStationMesh);
  }
  if ((mesh_.rows < 2 || mesh_.cols < 2) && log != nullptr) {
    // A spline needs two knots in each direction: every cell falls back to
    // inverse distances.
    *log << "WARNING: the stations of " << variable_ << " form no spline mesh (" << mesh_.rows
         << " row(s) of " << mesh_.cols << " column(s)): every cell is interpolated by inverse "
         << "distance weighting instead" << DiagStream::kEndEntry;
  }
  if (mesh_.rows == 0) return;  // no stations: every cell falls back to IDW
  mesh_values_ = meteo::mesh_matrix(mesh_.rows, mesh_.cols);
  mesh_y2_ = meteo::mesh_matrix(mesh_.rows, mesh_.cols);
  if (method_ == 8) {
    gradient_ = matrix(first_row, last_row, 1, ncols, nrows);
    for (int r = first_row; r <= last_row; ++r) std::fill_n(gradient_.rows()[r], ncols + 1, nodata);
  }
  const spline_surface::settings spline_settings{
      .mesh_x = &mesh_.x,
      .mesh_y = &mesh_.y,
      .cell_x = idw_x_,
      .cell_y = idw_y_,
      .zone = grid_pool[1].grid,
      .first_row = first_row,
      .last_row = last_row,
      .nrows = nrows,
      .ncols = ncols,
      .origin_x = mesh_.x(mesh_.rows, 1),
      .origin_y = mesh_.y(mesh_.rows, 1),
      .h = spacing_.horizontal,
      .v = spacing_.vertical,
      .mesh_nodata = -9999,
      .centre_x = xllcorner,
      .centre_y = yllcorner,
      .cell_size = cellsize,
      .grid_nodata = nodata,
      .slope = anisotropy_slope_,
      .refinement = 1.0,
      .extension = 0};
  // The spline grid spans the stations at the model's cell size: stations
  // (or coordinates) too far apart would give more rows or columns than an
  // int holds, or column tables that no run can hold and fill every step.
  const spline_surface::grid_extent e = spline_surface::extent_of(spline_settings);
  if (!(e.rows <= spline_surface::kMostSplineRowsOrColumns &&
        e.cols <= spline_surface::kMostSplineRowsOrColumns &&
        e.rows * mesh_.cols <= spline_surface::kMostColumnTableValues)) {
    fatal("FATAL: the stations of " + variable_ + " span x from " + storage_content::round_trip(e.xmin) +
              " to " + storage_content::round_trip(e.xmax) + " and y from " +
              storage_content::round_trip(e.ymin) + " to " + storage_content::round_trip(e.ymax) +
              ": their spline grid at the cell size " + storage_content::round_trip(cellsize) +
              " would have " + storage_content::round_trip(e.rows) + " rows and " +
              storage_content::round_trip(e.cols) + " columns; a spline grid has at most " +
              printf_string("%.0f", spline_surface::kMostSplineRowsOrColumns) +
              " rows and columns, and at most " +
              printf_string("%.0f", spline_surface::kMostColumnTableValues) +
              " rows times mesh columns (here " + std::to_string(mesh_.cols) + ")",
          err::kStationMesh);
  }
  splines_ = std::make_unique<spline_surface>(spline_settings);
}
