// Radiation correction for slope, aspect and terrain shadow; see
// radiation_correction.h.
#include "meteo/radiation_correction.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "framework/hru_list.h"
#include "framework/owned_cells.h"
#include "meteo/terrain_shadow.h"

namespace {

constexpr double kSolarConstant = 1367;      // W/m2
constexpr double kClearSkyTransmission = 0.86;
constexpr double kAirMassExponent = 0.9;
constexpr double kDarkLimit = 0.95;          // dark fraction above which a sub-interval is night
constexpr double kDaylightLimit = 0.05;      // daylight fraction below which it is night
constexpr double kLowFactor = 0.2;           // below this the temperature correction is constant
constexpr double kLnOfFive = 1.6094;         // -ln 0.2
constexpr double kOvercast = 0.1;            // relative sunshine below which the sky is overcast
constexpr double kDefaultSunshine = 0.5;
constexpr double kLoopMargin = 0.01;         // hours: the last midpoint lies below the step end + this

}  // namespace

radiation_correction::radiation_correction(const ModuleContext& context, int& error_code)
    : submodel(context, "radiation_correction") {
  error_code = err::code_of([&] { construct(); });
}

radiation_correction::~radiation_correction() = default;

void radiation_correction::construct() {
  if (log == nullptr || grid_pool == nullptr) return;
  if (routing_only) {
    // A switched-on section leaves the file open at the module's lines.
    if (module_switch != 0) close_section();
    module_switch = 0;
    return;
  }
  if (module_switch != 0) {
    *log << "file expokorr, compiled at " << __DATE__ << ", " << __TIME__
         << DiagStream::kEndEntry;
    read_section();
    // Process 0 holds the whole shadow grid when it searches the shadow.
    shadow_first_row_ = first_row;
    shadow_last_row_ = last_row;
    if (rank == 0 && with_shadow()) {
      shadow_first_row_ = 1;
      shadow_last_row_ = nrows;
    }
    close_section();
  }
  find_input_grids();
  register_grids();
  step_counter_ = recompute_interval_;
}

void radiation_correction::read_section() {
  int method = 0;
  read_value(method, "methode of correction for ");
  read_value(corr_temperature_file_, "name of the TKORR-Grid for");
  read_value(corr_temperature_write_code_, "writegrid TKORR for ");
  read_value(temperature_scaling_, "scaling factor for Tkorr for ");
  read_value(radiation_file_, "name of the EXKORR-Grids for");
  read_value(radiation_write_code_, "Writegrid EXKORR for ");
  read_value(shadow_file_, "name of the SHAPE-Grid for");
  read_value(shadow_write_code_, "Writegrid SHAPE for ");
  read_value(recompute_interval_, "number if timesteps for ");
  read_value(subinterval_count_, "number of splittings for ");
  method_ = method >= 1 && method <= 4 ? static_cast<radiation_method>(method)
                                       : radiation_method::shadow_and_temperature;
  // The step is split into Z sub-intervals; none would divide by zero or
  // leave the step without sun.
  if (subinterval_count_ < 1) {
    ::fatal(*log, err::kControlFileEntry, "error in control file, number of splittings for ", name,
            " must be at least 1, read: ", subinterval_count_);
  }
}

void radiation_correction::close_section() {
  control_file.rewind();
  if (control_file.close()) return;
  ::fatal(*log, err::kControlFileClose, "error closing control file ", control_file_name);
}

void radiation_correction::find_input_grids() {
  if (module_switch != 0) {
    elevation_ = grid_pool[get_grid("[elevation_model]")].grid;
    aspect_ = grid_pool[get_grid("slope_aspect")].grid;
    slope_ = grid_pool[get_grid("slope_angle")].grid;
    if (hru_mode()) {
      // The units must exist in such a run. Every cell is computed all the
      // same: the master cells of the units differ with the decomposition,
      // and member cells left at 0 would make the grids depend on it.
      get_grid("HydrologicResponseUnits");
      get_grid("MasterHydrologicResponseUnits");
    }
    const int sunshine = find_grid("sunshine_duration", false);
    sunshine_ = sunshine > 0 ? grid_pool[sunshine].grid : nullptr;
  }
  int temperature = find_grid("temperature", false);
  if (temperature == 0) temperature = find_grid("temperature_14", false);
  temperature_ = temperature > 0 ? grid_pool[temperature].grid : nullptr;
}

int radiation_correction::register_own(Matrix& grid, const std::string& identifier,
                                 const std::string& file_name, int write_code, int first,
                                 int last) {
  // Each grid takes the lowest free entry found afresh: other modules may
  // hold the entries right after the first free one.
  const int index = lowest_free_pool_index(grid_pool);
  if (index >= grid_pool_table::kFullIndex) {
    ::fatal(*log, err::kPoolFull, "no free grid left ", grid_pool_table::kFullIndex);
  }
  grid = matrix(first, last, 1, ncols, nrows);
  for (int r = first; r <= last; ++r) {
    const double* zone = reference_grid != nullptr ? reference_grid[r] : nullptr;
    for (int c = 1; c <= ncols; ++c) {
      grid[r][c] = zone != nullptr && zone[c] != nodata ? 0.0 : nodata;
    }
  }
  return register_grid({.index = index,
                        .identifier = identifier,
                        .file_name = file_name,
                        .grid = grid.rows(),
                        .write_code = write_code,
                        .first_row = first,
                        .last_row = last});
}

void radiation_correction::register_grids() {
  if (module_switch != 0) {
    radiation_index_ = register_own(radiation_, "radiation_correction", radiation_file_,
                                    radiation_write_code_, first_row, last_row);
    shadow_index_ = register_own(shadow_, "Shadow", shadow_file_, shadow_write_code_,
                                 shadow_first_row_, shadow_last_row_);
    ieff_max_index_ = register_own(ieff_max_, "Ieff_max", "Ieff_max", 0, first_row, last_row);
    if (with_temperature() && temperature_ != nullptr) {
      corr_temperature_index_ =
          register_own(corr_temperature_, "corr_temperature", corr_temperature_file_,
                       corr_temperature_write_code_, first_row, last_row);
    }
  }
  if (time_step > kLongStepMinutes && temperature_ != nullptr) {
    temperature_night_index_ = register_own(temperature_night_, "temperature_night",
                                            "$$temperature_night$$", 0, first_row, last_row);
  }
}

bool radiation_correction::hru_mode() const { return hru_list != nullptr && hru_list->count() > 0; }

bool radiation_correction::with_shadow() const {
  return method_ == radiation_method::shadow || method_ == radiation_method::shadow_and_temperature;
}

bool radiation_correction::with_temperature() const {
  return method_ == radiation_method::shadow_and_temperature ||
         method_ == radiation_method::no_shadow_temperature;
}

template <typename F>
void radiation_correction::for_computed_cells(bool parallel, F&& f) {
  const owned_cells cells = cells_of_process();
  // Every cell is computed on its own, so a small strip runs on the calling
  // thread: starting the threads would cost more than the cells.
  const std::int64_t size_of_strip =
      static_cast<std::int64_t>(cells.last_row() - cells.first_row() + 1) * ncols;
  if (parallel && size_of_strip >= kParallelCells) {
    cells.parallel_for_each(f);
  } else {
    cells.for_each(f);
  }
}

void radiation_correction::run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                  std::int64_t month, std::int64_t year) {
  // The uncorrected temperature of long steps, on every step.
  if (temperature_night_index_ > 0) {
    double** night = temperature_night_.rows();
    double** t = temperature_;
    for_computed_cells(false, [&](int r, int c) { night[r][c] = t[r][c]; });
  }
  if (module_switch == 0) return;
  if (step_counter_ < recompute_interval_) {
    ++step_counter_;
    return;
  }
  step_counter_ = 1;

  set_current_time(minute, hour, day, month, year);
  horizontal_sum_ = 0;
  sunrise_sunset(day, static_cast<int>(month), sunrise_, sunset_, latitude(), longitude());

  double** rad = radiation_.rows();
  double** ieff = ieff_max_.rows();
  double** shadow = shadow_.rows();
  if (corr_temperature_index_ > 0) {
    // Computed cells start from the temperature, all others of the rows
    // hold nodata.
    cells_of_process().for_each_cell([&](std::int64_t r, int c, bool owned) {
      corr_temperature_[r][c] = owned ? temperature_[r][c] : nodata;
    });
  }
  for_computed_cells(false, [&](int r, int c) { rad[r][c] = ieff[r][c] = 0; });

  // Hours of the data clock: T the end of the step, D its length, A the
  // length of one sub-interval; midpoints from g on while below L.
  const double T = static_cast<double>(hour) + get_hour_shift() + static_cast<double>(minute) / 60;
  const double D = time_step / 60;
  const double Z = subinterval_count_;
  const double A = D / Z;
  double g = T - D * (1 - 0.5 / Z) + time_shift;
  const double L = T + kLoopMargin + time_shift;
  const double u = std::fmod(24 + sunrise_, 24);
  const double m = std::fmod(24 + sunset_, 24);

  // The cells whose shadow is reset every sub-interval: on process 0 with a
  // shadow method every cell of the model, elsewhere the own cells.
  const bool whole_shadow = rank == 0 && with_shadow();
  const owned_cells shadow_cells =
      whole_shadow ? owned_cells(shadow_first_row_, shadow_last_row_, nrows, ncols, row_extents,
                                 reference_grid, nullptr, rank, nodata)
                   : cells_of_process();

  while (L > g) {
    const double s = g - A / 2;
    const double e = g + A / 2;
    // Dark time before sunrise (w) and after sunset (b) within [s, e].
    const double w = (s <= u && u < e) ? u - s : 0;
    double b = 0;
    if (m > u) {
      if (m > e && e > u) {
        b = 0;
      } else if (s < m && m < e) {
        b = e - m;
      } else {
        b = A;
      }
    } else {
      if (m > e) {
        b = 0;
      } else if (m > s) {
        b = e - m;
      } else if (e < u) {
        b = A;
      } else {
        b = 0;
      }
    }
    double C = (w + b) / A;
    if (C > 1) C -= 1;

    const bool night = C > kDarkLimit || 1 - C < kDaylightLimit;
    double W = 0;
    double o = 1;
    double F = 0;
    sun_azimuth_angle = 0;
    if (!night) {
      // The sun at the middle of the daylit part of the sub-interval.
      sun_position(day, static_cast<int>(month), sun_azimuth_angle, sun_elevation_angle,
                   latitude(), longitude(), g - A * C / 2 + w);
      const double zenith = kPi / 2 - sun_elevation_angle;
      o = std::cos(zenith);
      if (sun_elevation_angle > kLowestSun) {
        W = kSolarConstant * std::pow(kClearSkyTransmission, kAirMassExponent / o) * A * (1 - C);
        F = W * o;
      }
    }
    horizontal_sum_ += F;

    shadow_cells.for_each([&](int r, int c) { shadow[r][c] = 0; });
    if (!night && with_shadow() && !hru_mode()) {
      if (rank == 0) {
        find_terrain_shadow({.nrows = nrows,
                             .ncols = ncols,
                             .cellsize = cellsize,
                             .nodata = nodata,
                             .elevation = elevation_,
                             .zone = reference_grid,
                             .shadow = shadow},
                            sun_azimuth_angle, sun_elevation_angle);
      }
      MPIScatterGrid(shadow_index_, nullptr);
    }
    if (size > 1 && comm::is_mpi()) comm::barrier();

    const double azimuth = sun_azimuth_angle;
    const double zenith = kPi / 2 - sun_elevation_angle;
    const double cap = kSlopeTermCap * o;
    double** aspect = aspect_;
    double** slope = slope_;
    double** sunshine = sunshine_;
    if (W > 0) {
      for_computed_cells(true, [&](int r, int c) {
        double B = 0;
        if (shadow[r][c] < 0.5) {
          B = incidence_cosine(aspect[r][c] * kPi / 180, slope[r][c] * kPi / 180, azimuth, zenith);
          if (B <= 0) {
            B = 0;
          } else if (sunshine != nullptr && sunshine[r][c] < kOvercast) {
            B = o;
          }
        }
        rad[r][c] += std::min(B, cap) * W;
      });
    }

    // Every sub-interval but the last holds the aggregates of "Shadow".
    output_grid(shadow_index_, 1, L > g + D / Z);
    g += D * (1 / Z);
  }

  // Factor and corrected temperature.
  const double S = horizontal_sum_;
  double** corr = corr_temperature_index_ > 0 ? corr_temperature_.rows() : nullptr;
  double** t = temperature_;
  double** sunshine = sunshine_;
  const double c_scale = temperature_scaling_;
  const double missing = nodata;
  for_computed_cells(true, [&](int r, int c) {
    ieff[r][c] = rad[r][c];
    const double f = S > 0 ? rad[r][c] / S : 0;
    rad[r][c] = f;
    if (corr == nullptr || t == nullptr) return;
    // A temperature without value has none to correct.
    if (t[r][c] == missing) return;
    const double sun = sunshine != nullptr ? sunshine[r][c] : kDefaultSunshine;
    if (S == 0) {
      corr[r][c] = t[r][c];
    } else if (f > kLowFactor) {
      corr[r][c] = t[r][c] + c_scale * sun * std::log(f);
    } else {
      corr[r][c] = t[r][c] - c_scale * sun * kLnOfFive;
    }
  });

  output_grid(radiation_index_, 1, false);
  if (corr_temperature_index_ > 0) output_grid(corr_temperature_index_, 1, false);
}

double** radiation_correction::get_radiation_correction() const {
  return module_switch == 1 ? radiation_.rows() : nullptr;
}

void radiation_correction::release() {
  auto free_entry = [&](int& index, Matrix& grid) {
    if (index > 0) release_grid(index);
    index = 0;
    grid = Matrix();
  };
  free_entry(temperature_night_index_, temperature_night_);
  free_entry(corr_temperature_index_, corr_temperature_);
  free_entry(shadow_index_, shadow_);
  free_entry(radiation_index_, radiation_);
  free_entry(ieff_max_index_, ieff_max_);
  submodel::release();
}
