// Precipitation correction for the losses of the gauges (see
// precipitation_correction.h for the factor). It acts in one of two places
// per step:
//   correct_station_values  the current station values of the
//       "precipitation" interpolator, before it interpolates, with
//       temperature and wind interpolated to every station; for the
//       regression methods (2, 3, 10, 11) also regression index 1, refitted
//       from corrected samples of its lines;
//   correct_precipitation   the "precipitation" grid after interpolation
//       (and after the regional superposition), with the "temperature" and
//       "wind_speed" grids.
// The driver calls the first while the superposition is off and the second
// while it is on or grid_correction() is set; both do nothing while the
// switch is 0.
//
// Control-file section "[precipitation_correction]", one value per line,
// the rest of a line free text:
//   1  switch, 0 off (forced to 0 in routing-only mode)
//   2  threshold temperature T0, deg C (T > T0 rain, otherwise snow)
//   3  rain constant   4  rain slope (per m/s)
//   5  snow constant   6  snow slope (per m/s)
// The two constants are correction factors and must not be negative (a
// negative, infinite or NaN constant is refused with 17, naming the file,
// the line and the value); the slopes are not bounded.
//
// Reads from the grid pool: "precipitation" (changed in place), optional
// "temperature" and "wind_speed", "MPIRegions" through the own-cell loop.
// Registers nothing.
//
// grid_correction() is set when precipitation is not interpolated, when
// temperature or wind exist only as pool grids, or when any of the three
// interpolators reads grids (method 9): the station values cannot be
// corrected then.
//
// The grid path corrects the cells of the zone grid only: a cell outside it
// holds nodata, which must not be multiplied by a factor.
//
// A grid that is not refreshed in a step is corrected from the values it
// had before the last correction, so corrections never compound. Whether
// it was refreshed is said by the object that wrote it, through the pool
// entry's refresh count (the interpolator, the regional superposition, the
// periodic reading of a standard grid, the coupling exchange), never read
// from the values: a refreshed grid is a new measurement in every cell,
// also where it equals last step's corrected value, and a grid not
// refreshed (one read once, or one that irrigation added its water to
// since) is corrected from the values kept at its last refresh. The
// correction counts as a refresh itself, so that a model changing the grid
// after it (irrigation) takes the corrected values as the step's.
//
// Errors (a "FATAL: " entry, then the code; the constructor returns it
// through its error-code argument, other exceptions as 103): 28/11 the
// control file not opened/closed, 17 the section or a line, 33 no
// "precipitation" grid with the switch on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "meteo/precipitation_correction.h"

class meteo_interpolator;

class precipitation_correction_grid : public modelobject {
 public:
  // interpolators[i] interpolates variable_names[i] (not owned; they must
  // outlive this object). region_count: regression regions (at least 1).
  precipitation_correction_grid(const ModuleContext& context, std::span<meteo_interpolator* const> interpolators,
                 std::span<const std::string> variable_names, int region_count, int& error_code);
  ~precipitation_correction_grid() override;

  void release() override;
  void correct_station_values();
  // Corrects the "precipitation" grid: its values as refreshed when its
  // pool entry was refreshed since the last call, else the kept values.
  void correct_precipitation();
  void set_max_elevation(double elevation) { max_elevation_ = elevation; }

  int correction_switch() const { return switch_; }
  bool grid_correction() const { return grid_correction_; }
  const meteo::correction_coefficients& coefficients() const { return k_; }
  // Positions in the interpolator list, -1 when not interpolated.
  int precipitation_index() const { return precipitation_; }
  int temperature_index() const { return temperature_; }
  int wind_index() const { return wind_; }
  bool temperature_missing() const { return temperature_missing_; }
  bool wind_missing() const { return wind_missing_; }

 private:
  void construct(bool routing_only);
  void read_section();
  // Index of name among the variables, -1 when not there.
  int variable_index(const std::string& name) const;
  // Looks up a variable that may be interpolated or a pool grid.
  void find_input(const std::string& name, int& index, bool& missing, double**& grid);
  // Interpolated value of interpolator i at a point; fallback when it is
  // missing or not valid.
  double point_value(int i, double x, double y, double z, double fallback);
  double factor_at(double x, double y, double z);

  std::vector<meteo_interpolator*> interpolators_;
  std::vector<std::string> names_;
  int region_count_ = 1;
  int switch_ = 0;
  meteo::correction_coefficients k_;
  int precipitation_ = -1;
  int temperature_ = -1;
  int wind_ = -1;
  bool temperature_missing_ = false;
  bool wind_missing_ = false;
  bool grid_correction_ = false;
  double** precipitation_grid_ = nullptr;
  int precipitation_pool_index_ = 0;
  // The pool entry's refresh count after the last correction; empty before
  // the first.
  std::optional<std::uint64_t> seen_refresh_;
  double** temperature_grid_ = nullptr;
  double** wind_grid_ = nullptr;
  int precipitation_method_ = 0;
  double max_elevation_ = 0;
  std::vector<double> work_;  // scratch of value_at_point
  // The grid path: the values as last refreshed.
  Matrix uncorrected_;
};
