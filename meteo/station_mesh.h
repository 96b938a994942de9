// Arranging the stations of a meteorological variable into a rectangular
// mesh for the spline surfaces of interpolation methods 7 and 8.
//
// Columns are walked from the leftmost station still free, downwards and
// upwards through boxes one average station spacing away (with a tolerance
// of a quarter spacing); every column must end with as many stations as the
// first. Coordinates are those of the rotated frame. Nothing here logs or
// throws: the interpolator reports a mesh whose columns differ.
#pragma once

#include <span>
#include <vector>

#include "meteo/station_geometry.h"

namespace meteo {

// A matrix of doubles indexed [1..rows][1..cols] (row and column 0 unused).
class mesh_matrix {
 public:
  mesh_matrix() = default;
  mesh_matrix(int rows, int cols, double value = 0)
      : rows_(rows), cols_(cols),
        values_(static_cast<std::size_t>(rows + 1) * static_cast<std::size_t>(cols + 1), value) {}
  double& operator()(int row, int col) { return values_[index(row, col)]; }
  double operator()(int row, int col) const { return values_[index(row, col)]; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }

 private:
  std::size_t index(int row, int col) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(cols_ + 1) +
           static_cast<std::size_t>(col);
  }
  int rows_ = 0;
  int cols_ = 0;
  std::vector<double> values_;
};

// The mesh: rows (stations per column) and columns; row 1 is the top of
// every column, columns run from left to right.
struct station_mesh {
  int rows = 0;
  int cols = 0;
  mesh_matrix number;  // station number (1-based in the station file)
  mesh_matrix x;       // rotated coordinates of the station
  mesh_matrix y;
};

// 1 when any of flags[1..n] is not 0, else 0.
int any_station_left(const int* flags, int n);

// Builds the mesh of the stations xs, ys (1-based) with the average spacing.
// False when the columns differ in length (the mesh is then left empty).
bool build_station_mesh(std::span<const double> xs, std::span<const double> ys,
                        const station_spacing& spacing, station_mesh& mesh);

}  // namespace meteo
