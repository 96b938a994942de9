// Radiation correction: the exposition of every cell to the sun.
//
// Once per model step (or every N-th step) the module follows the sun
// through the step in Z equal sub-intervals and forms, for every cell, the
// clear-sky beam radiation on the sloped surface against that on a
// horizontal surface:
//   f = sum W min(cos theta, 5 cos z) / sum W cos z
// with W = 1367 * 0.86^(0.9 / cos z) * (daylit hours of the sub-interval),
// z the sun's zenith angle and theta the angle between the sun and the slope
// normal; cos theta counts 0 in terrain shadow or with the sun behind the
// slope, and cos z under an overcast sky (relative sunshine below 0.1).
// Sub-intervals with less than 5 % daylight or a sun lower than 0.017 rad
// add nothing. Two methods also correct the air temperature:
//   T_corr = T + c s ln f            (f > 0.2)
//   T_corr = T - c s ln 5            (f <= 0.2, some sun in the step)
//   T_corr = T                       (no sun in the step)
// with s the relative sunshine (0.5 without a sunshine grid); a cell whose
// temperature is nodata keeps nodata. For steps
// longer than half a day an uncorrected copy of the temperature is kept.
//
// Control-file section "[radiation_correction]", one value per line, each
// followed by its description:
//   1  module switch: 0 off, 1 on (the factor grid goes to the
//      evapotranspiration and snow models), 2 or more on without hand-over
//                                           "flow control parameter for "
//   2  time step, minutes                   "time interval for "
//   3  method, a radiation_method number    "methode of correction for "
//   4  file name of "corr_temperature"      "name of the TKORR-Grid for"
//   5  write code of "corr_temperature"     "writegrid TKORR for "
//   6  temperature scaling factor c         "scaling factor for Tkorr for "
//   7  file name of "radiation_correction"  "name of the EXKORR-Grids for"
//   8  write code of "radiation_correction" "Writegrid EXKORR for "
//   9  file name of "Shadow"                "name of the SHAPE-Grid for"
//  10  write code of "Shadow"                "Writegrid SHAPE for "
//  11  recompute interval N, model steps     "number if timesteps for "
//  12  sub-intervals Z per step (>= 1)       "number of splittings for "
// In routing-only mode the module is off and reads nothing of its own.
//
// Reads from the grid pool:
//   entry 1 (zone grid), "[elevation_model]" (m), "slope_aspect" and
//   "slope_angle" (degrees), "MPIRegions"; optional "sunshine_duration"
//   (relative, 0..1) and "temperature" (else "temperature_14", deg C); in
//   runs with hydrologic response units "HydrologicResponseUnits" and
//   "MasterHydrologicResponseUnits" (required; every own cell is computed
//   all the same, and no terrain shadow is searched).
// Gives (registers, each at the lowest free pool index):
//   "radiation_correction"  factor f (-), file and write code of lines 7, 8
//   "Shadow"                1 shadowed, 0 lit, of the last sub-interval;
//                           lines 9, 10; whole grid on process 0 with
//                           methods 1 and 2 (the search runs there)
//   "Ieff_max"              sum W min(cos theta, 5 cos z) of the step, Wh/m2
//                           of clear-sky beam radiation; not written
//   "corr_temperature"      methods 2 and 4 with a temperature grid, deg C;
//                           lines 4, 5
//   "temperature_night"     steps over 720 minutes with a temperature grid:
//                           the temperature copied every step, also with the
//                           switch 0; file "$$temperature_night$$", not written
// Every grid starts at 0 on cells with zone data and nodata elsewhere.
//
// Errors (a "FATAL: " entry, then the code is thrown; the constructor
// returns it through its error-code argument, other exceptions as 103):
//   17  a value of the section not readable, Z below 1
//   11  the control file not closed
//   33  "[elevation_model]", "slope_aspect" or "slope_angle" missing
//   12  no free pool entry below 1000
//   and those of submodel (28, 17, 63).
#pragma once

#include <cstdint>
#include <string>

#include "framework/error_codes.h"
#include "framework/submodel.h"

// The correction methods. An unknown number becomes shadow_and_temperature.
enum class radiation_method {
  shadow = 1,                   // f with terrain shadow
  shadow_and_temperature = 2,   // f with terrain shadow, and T_corr
  no_shadow = 3,                // f without shadow
  no_shadow_temperature = 4,    // f without shadow, and T_corr
};

class radiation_correction : public submodel {
 public:
  // Steps longer than this (minutes) keep "temperature_night".
  static constexpr double kLongStepMinutes = 720;
  // Lowest sun (radians) that adds beam radiation.
  static constexpr double kLowestSun = 0.017;
  // The slope term is capped at this multiple of the horizontal term.
  static constexpr double kSlopeTermCap = 5;
  // Strips of fewer cells than this are computed on one thread.
  static constexpr std::int64_t kParallelCells = 16384;

  // Reads the section, looks up the input grids and registers the output
  // grids. error_code is 0 on success, else the code of the failure (103 for
  // any other exception); the object is then unusable.
  radiation_correction(const ModuleContext& context, int& error_code);
  ~radiation_correction() override;

  // One model step ending at the given time (data clock).
  void run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day, std::int64_t month,
                    std::int64_t year);

  // The factor grid when the switch is exactly 1, else null.
  double** get_radiation_correction() const;

  // Frees the module's grids and clears their pool entries.
  void release() override;

  radiation_method method() const { return method_; }
  int recompute_interval() const { return recompute_interval_; }
  int subinterval_count() const { return subinterval_count_; }
  // Sum of the horizontal beam term over the last computed step.
  double horizontal_sum() const { return horizontal_sum_; }
  // Pool indices (0 when not registered).
  int radiation_index() const { return radiation_index_; }
  int shadow_index() const { return shadow_index_; }
  int ieff_max_index() const { return ieff_max_index_; }
  int corr_temperature_index() const { return corr_temperature_index_; }
  int temperature_night_index() const { return temperature_night_index_; }

 private:
  void construct();
  void read_section();
  void find_input_grids();
  void register_grids();
  // Registers grid at the lowest free pool index (none: FATAL, code 12).
  int register_own(Matrix& grid, const std::string& identifier, const std::string& file_name,
                   int write_code, int first, int last);
  void close_section();
  bool hru_mode() const;
  bool with_shadow() const;
  bool with_temperature() const;
  // The cells this module computes: the own cells. parallel: rows shared
  // among the threads when the strip is large enough.
  template <typename F>
  void for_computed_cells(bool parallel, F&& f);
  // One sub-interval: the shadow of the sun position and the cell sums.
  void add_subinterval(double weight, double cos_zenith, bool night);

  radiation_method method_ = radiation_method::shadow_and_temperature;
  double temperature_scaling_ = 0;
  std::string corr_temperature_file_;
  std::string radiation_file_;
  std::string shadow_file_;
  int corr_temperature_write_code_ = 0;
  int radiation_write_code_ = 0;
  int shadow_write_code_ = 0;
  int recompute_interval_ = 1;
  int step_counter_ = 1;
  int subinterval_count_ = 1;

  // Grids read (borrowed from the pool).
  double** elevation_ = nullptr;
  double** aspect_ = nullptr;
  double** slope_ = nullptr;
  double** sunshine_ = nullptr;
  double** temperature_ = nullptr;

  // Grids owned, with their pool indices.
  Matrix radiation_;
  Matrix shadow_;
  Matrix ieff_max_;
  Matrix corr_temperature_;
  Matrix temperature_night_;
  int radiation_index_ = 0;
  int shadow_index_ = 0;
  int ieff_max_index_ = 0;
  int corr_temperature_index_ = 0;
  int temperature_night_index_ = 0;
  int shadow_first_row_ = 0;
  int shadow_last_row_ = 0;

  // State of the step.
  double sunrise_ = 0;
  double sunset_ = 0;
  double horizontal_sum_ = 0;
};
