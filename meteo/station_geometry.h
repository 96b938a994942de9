// Geometry of the meteorological stations: the rotated frame of an
// anisotropic interpolation, the orientation of a station mesh, the average
// spacing of the stations and the four stations around a cell that the
// bilinear methods use.
//
// Arrays over stations are 1-based (element 0 holds no station), as in the
// station files. Nothing here logs or throws.
#pragma once

#include <array>
#include <span>

namespace meteo {

// A right angle in radians, as the rotation uses it for points straight
// above or below the centre.
inline constexpr double kRightAngle = 1.570796326795;
inline constexpr double kPi = 3.14159265359;
inline constexpr double kDegreesToRadians = 0.017453292519944444;

struct point {
  double x = 0;
  double y = 0;
};

// Rotates (x, y) about (x_centre, y_centre) by minus slope (radians). Used
// for station and cell coordinates and the spline mesh origin alike.
point rotate_about(double x, double y, double x_centre, double y_centre, double slope);

// Orientation of a station mesh from the directions of nearest neighbours.
struct mesh_orientation {
  double slope_degrees = 0;  // main axis; 0 when the mesh is aligned with the axes
  double ratio = 1;          // b/a: 0.995 for an oriented mesh, else 1
};
mesh_orientation estimate_mesh_orientation(std::span<const double> x, std::span<const double> y);

// Mean distance from each station to its nearest station to the right
// (horizontal) and above (vertical); -9999 when no station has one.
struct station_spacing {
  double horizontal = -9999;
  double vertical = -9999;
};
station_spacing average_station_distances(std::span<const double> x, std::span<const double> y);

// The first station k (1-based) with x0 + dx_lo < x[k] < x0 + dx_hi and
// y0 + dy_lo < y[k] < y0 + dy_hi; 0 when none.
int find_station_in_box(std::span<const double> x, std::span<const double> y, double x0,
                        double y0, double dx_lo, double dx_hi, double dy_lo, double dy_hi);

// Tolerance of the look-up boxes, as a share of the station spacing.
inline constexpr double kLookupTolerance = 0.25;

// The stations at the corners of the mesh cell that holds (x, y): upper
// right, upper left, lower left, lower right; 0 where none is found.
std::array<int, 4> choose_lookup_stations(std::span<const double> x, std::span<const double> y,
                                          const station_spacing& spacing, double cell_x,
                                          double cell_y);

}  // namespace meteo
