// Per-cell kernels of the meteorological interpolation: inverse-distance
// weighting, the nearest station (plain and with an elevation lapse rate),
// bilinear interpolation between four look-up stations and the scenario
// factors of the scenario table.
//
// Station arrays are 1-based (element 0 holds no station), as in the station
// files. A station value v is valid when v >= valid_floor (the negated nodata
// bound of the variable); a result without data is the missing value given
// by the caller. Nothing here logs, throws or allocates: the interpolator
// calls these for every cell of every step.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

namespace meteo {

// The interpolation methods of a meteorological variable (the number in its
// control-file section).
enum class interpolation_method {
  idw = 1,                    // inverse-distance weighting (Shepard 1968)
  regression = 2,             // elevation regression read from a file
  idw_regression = 3,         // f * IDW + (1 - f) * regression from a file
  thiessen = 4,               // value of the nearest station
  bilinear = 5,               // bilinear between the four stations around the cell
  bilinear_gradient = 6,      // bilinear value + elevation * bilinear gradient
  spline = 7,                 // bicubic spline surface over a station mesh
  spline_gradient = 8,        // spline value + elevation * spline gradient
  read_grid = 9,              // grids prepared elsewhere, one file per record
  fitted_regression = 10,     // elevation regression fitted to the record
  idw_fitted_regression = 11, // f * IDW + (1 - f) * fitted regression
  thiessen_lapse = 12,        // nearest station corrected by a lapse rate
};

// Settings of the inverse-distance weighting.
struct idw_settings {
  int weight_mode = 2000;    // floor(1000 * w): 2000 and 1000 avoid pow()
  double weight = 2;         // w
  double max_distance = 0;   // D; squared when w is exactly 2
  double stretch = 1;        // factor on x distances: b/a (1 for isotropic)
  double valid_floor = 0;    // v >= valid_floor is a valid value
  double missing = 0;        // result without data
};

// Inverse-distance weighted mean at (x, y) over the stations with valid
// values within D. A station at distance 0 counts as distance 1. work (may
// be null) receives the weight of every station. Missing when no station
// has a weight.
double idw(const idw_settings& s, std::span<const double> xs, std::span<const double> ys,
           std::span<const double> values, double* work, double x, double y);

// Whether a station at offsets (dx, dy) from a cell lies within D as idw
// counts it: dx stretched by b/a, distance 0 taken as 1, squared distances
// against the squared D when w is exactly 2.
inline bool within_search_radius(const idw_settings& s, double dx, double dy) {
  const double sx = dx * s.stretch;
  double q = sx * sx + dy * dy;
  if (q == 0) q = 1;
  return s.weight_mode == 2000 ? q <= s.max_distance : std::sqrt(q) <= s.max_distance;
}

// Value of the nearest valid station (of equally near ones the later);
// work (may be null) receives the squared distances. Missing without one.
double nearest_station_value(std::span<const double> xs, std::span<const double> ys,
                             std::span<const double> values, double valid_floor, double missing,
                             double* work, double x, double y);

// Lapse rates of method 12: below (and, without an inversion, everywhere)
// and above the inversion height. upper <= -9998 means no inversion.
struct lapse_settings {
  double lapse = 0;
  double inversion_height = -9999;
  double upper_lapse = -9999;
  bool p_type = false;  // a nearest value of exactly 0 stays 0 (precipitation)
};

// Value of the nearest valid station (of equally near ones the first)
// carried from the station's elevation to z. Missing without one.
double lapse_rate_value(std::span<const double> xs, std::span<const double> ys,
                        std::span<const double> zs, std::span<const double> values,
                        double valid_floor, double missing, const lapse_settings& s, double x,
                        double y, double z);

// Bilinear value between the corner stations (upper right, upper left,
// lower left, lower right; 0 = none) at (x, y), with the rotated station
// coordinates. Empty when the cell must fall back to inverse-distance
// weighting: a corner without a (valid) station, or corners in one row or
// column.
std::optional<double> bilinear_value(const std::array<int, 4>& corners,
                                     std::span<const double> xs, std::span<const double> ys,
                                     std::span<const double> values, double valid_floor, double x,
                                     double y);

// One row of the scenario table: [1] x, [2] y, [3..14] January..December,
// [15] the factor of the current day.
using scenario_row = std::array<double, 16>;

// The factor of the day for every row (rows 1..n; row 0 unused): the
// monthly values blended towards the neighbouring month over the half
// months around the 16th. days_previous, days_current: lengths of the
// previous and the current month.
void scenario_day_factors(std::span<scenario_row> table, int month, int day, int days_previous,
                          int days_current);

// The day factor of the row whose point is nearest to (x, y) (of equally
// near ones the later); 0 without rows.
double scenario_table_factor(std::span<const scenario_row> table, double x, double y);

}  // namespace meteo
