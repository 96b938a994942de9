// Elevation regression of a meteorological variable: up to three straight
// lines over elevation (below a lower break, between the breaks, above an
// upper break) and a linear trend plane over the map of what the lines leave
// unexplained.
//
// The interpolator fits the parameters from its current station record
// (interpolation methods 10 and 11) or takes them from a regression file
// (methods 2 and 3) and evaluates them per cell. Nothing here logs or throws:
// too few stations give missing parameters, which the callers handle.
#pragma once

#include <array>
#include <span>

namespace meteo {

// Parameters of one elevation regression. The intercept and slope vectors
// are 1-based: index 1 lower line, 2 middle line, 3 upper line.
struct regression_parameters {
  std::array<double, 4> a{};  // intercepts
  std::array<double, 4> b{};  // slopes (value per unit of elevation)
  double z_lo = 0;            // below it the lower line applies
  double z_up = 0;            // above it the upper line applies
  double c0 = 0;              // residual trend plane c0 + cx x + cy y
  double cx = 0;
  double cy = 0;
};

// The eleven values of a regression file row in file order: a1, b1, z_lo,
// a2, b2, z_up, a3, b3, c0, cx, cy.
regression_parameters regression_from_row(std::span<const double, 11> values);

// Settings of the fit (one control-file line of methods 10 and 11).
struct regression_fit_settings {
  double lower_inversion = 0;   // L
  double upper_inversion = 0;   // U
  double tolerance = 0;         // T
  int overlap = 0;              // O: > 0 lends the nearest stations across L to both groups
  double cluster_range = 0;     // C: a group spanning less elevation acts as one point
  double lapse_above = -9999;   // lapse rate above the upper break; -9999: none
};

// One station of the current record.
struct regression_station {
  double value = 0;
  double z = 0;
  double x = 0;
  double y = 0;
};

// Determinant of the 3x3 matrix whose columns are p, q and r (elements 1..3).
double determinant3(const std::array<double, 4>& p, const std::array<double, 4>& q,
                    const std::array<double, 4>& r);

// Least-squares fit of the lines and the trend plane. A station takes part
// when its value is above -nodata_value (strictly). Missing parameters are
// -nodata_value - 1.
regression_parameters fit_regression(std::span<const regression_station> stations,
                                     const regression_fit_settings& settings,
                                     double nodata_value);

// The regression at a point of elevation z and map coordinates x, y; the
// missing value -nodata_value - 1 when the parameters are missing. The trend
// plane is added when it exists and neither coordinate is grid_nodata.
double regression_value(const regression_parameters& p, double x, double y, double z,
                        double nodata_value, double grid_nodata);

}  // namespace meteo
