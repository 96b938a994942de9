// Gauge-loss correction of precipitation: the arithmetic shared by the
// station path and the grid path of the precipitation correction module.
//
// A measured value P becomes (k + m u) P with u the wind speed (m/s) and the
// rain pair (k, m) when the air temperature T is above the threshold T0,
// otherwise the snow pair (T = T0 counts as snow). Gauges catch less in wind,
// and less snow than rain, so k >= 1 and m >= 0 in practice; the reader of
// the section refuses a negative k, nothing here enforces a range.
//
// The elevation regression of the regression methods (three lines
// a[j] + b[j] z, j = 1 below z_lo, 2 between the breaks, 3 above z_up) is
// corrected by sampling each line, correcting the samples and fitting the
// line anew by least squares.
//
// Nothing here reads files or throws.
#pragma once

#include <functional>
#include <span>

#include "meteo/elevation_regression.h"

namespace meteo {

struct correction_coefficients {
  double threshold = 0;   // T0, deg C
  double rain_constant = 1;
  double rain_slope = 0;  // per m/s
  double snow_constant = 1;
  double snow_slope = 0;  // per m/s

  // The factor for temperature t and wind speed u.
  double factor(double t, double u) const {
    return t > threshold ? rain_constant + rain_slope * u : snow_constant + snow_slope * u;
  }
  // The rain factor: used where no temperature is known.
  double rain_factor(double u) const { return rain_constant + rain_slope * u; }
};

// Multiplies every valid value (>= -nodata_bound) by the factor of its
// temperature and wind; invalid values stay as they are. temperatures may
// be empty: then the rain pair applies. winds may be empty: then u = 0.
void correct_values(std::span<double> values, std::span<const double> temperatures,
                    std::span<const double> winds, double nodata_bound,
                    const correction_coefficients& k);

// Least-squares line through (z, factor_at(z) (a + b z)) for z = start,
// start + step, ... while z <= end (repeated addition, as the elevations are
// sampled). Returns false and leaves a and b unchanged unless step > 0 and
// at least two samples at distinct elevations were taken.
bool refit_line(double& a, double& b, double start, double step, double end,
                const std::function<double(double)>& factor_at);

// Corrects the regression p in place. factor_at(z) is the correction factor
// at elevation z (the driver evaluates temperature and wind there);
// max_elevation the highest elevation of the domain. The upper line is
// sampled from z_up to max(2 z_up, max_elevation) in steps of a tenth of
// max_elevation - z_up, widened to keep at most 100 intervals. When a[1] is below
// -nodata_bound the regression is missing and left alone. z_lo is never
// changed; z_up only where lines 2 and 3 are made to meet.
void correct_regression(regression_parameters& p, double max_elevation, double nodata_bound,
                        const std::function<double(double)>& factor_at);

}  // namespace meteo
