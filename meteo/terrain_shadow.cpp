// Terrain shadow by parallel rays over the grid; see terrain_shadow.h.
#include "meteo/terrain_shadow.h"

#include <cmath>

namespace {

// Quadrant limits of the azimuth, compared as written so that a sun exactly
// on a limit always falls into the same quadrant.
constexpr double kHalfPi = 1.570796326795;
constexpr double kPi = 3.14159265359;
constexpr double kThreeHalfPi = 4.7123889803850005;
constexpr double kDiagonalCosine = 0.707106781;

// How the rays of one search walk.
struct march {
  bool by_columns = false;  // main axis: columns (else rows)
  int row_step = 0;         // +1 south, -1 north
  int col_step = 0;         // +1 east, -1 west
  int main_count = 0;       // M: error denominator
  int cross_count = 0;      // K: error increment per main step
  double drop = 0;          // sinking of the shadow line per main step, m
};

// One ray from (row, col): judges every cell it enters with zone data.
// ByColumns fixes the main axis at compile time; the start cell lies in the
// grid, so only the cell after each move needs the bounds test.
template <bool ByColumns>
inline void cast_ray(const terrain_shadow_grids& g, const march& m, int row, int col) {
  double* const* E = g.elevation;
  double* const* Z = g.zone;
  double* const* S = g.shadow;
  const double nodata = g.nodata;
  const unsigned nrows = static_cast<unsigned>(g.nrows);
  const unsigned ncols = static_cast<unsigned>(g.ncols);
  const int K = m.cross_count;
  const int M = m.main_count;
  const double drop = m.drop;
  double h = E[row][col];
  int error = -(M / 2);
  for (;;) {
    h -= drop;
    error += K;
    const bool cross = error >= 0;
    if (cross) error -= M;
    if (ByColumns) {
      col += m.col_step;
      if (cross) row += m.row_step;
    } else {
      row += m.row_step;
      if (cross) col += m.col_step;
    }
    // Rows and columns are 1-based: 0 and n + 1 both fall outside.
    if (static_cast<unsigned>(row - 1) >= nrows || static_cast<unsigned>(col - 1) >= ncols) return;
    if (Z[row][col] == nodata) continue;
    const double e = E[row][col];
    if (h > e) {
      S[row][col] = 1;
    } else {
      S[row][col] = 0;
      h = e;
    }
  }
}

inline void cast(const terrain_shadow_grids& g, const march& m, int row, int col) {
  if (m.by_columns) {
    cast_ray<true>(g, m, row, col);
  } else {
    cast_ray<false>(g, m, row, col);
  }
}

}  // namespace

void find_terrain_shadow(const terrain_shadow_grids& g, double azimuth, double elevation) {
  if (g.nrows < 1 || g.ncols < 1 || g.elevation == nullptr || g.zone == nullptr ||
      g.shadow == nullptr) {
    return;
  }

  // Direction table: rows taken from first_row towards the edge row, the
  // edge column, and the march direction away from the sun.
  int first_taken = g.nrows;
  int edge_row = 1;
  int edge_col = g.ncols;
  march m;
  if (azimuth <= kHalfPi) {
    first_taken = g.nrows, edge_row = 1, edge_col = g.ncols, m.col_step = -1, m.row_step = 1;
  } else if (azimuth <= kPi) {
    first_taken = 1, edge_row = g.nrows, edge_col = g.ncols, m.col_step = -1, m.row_step = -1;
  } else if (azimuth <= kThreeHalfPi) {
    first_taken = 1, edge_row = g.nrows, edge_col = 1, m.col_step = 1, m.row_step = -1;
  } else {
    first_taken = g.nrows, edge_row = 1, edge_col = 1, m.col_step = 1, m.row_step = 1;
  }

  // Step counts and the drop per step, once per search. |sin a| >= 0.707
  // when marching by columns and |cos a| > 0.707 by rows, so neither
  // quotient divides by a small number and K stays at most M.
  const double sin_a = std::sin(azimuth);
  const double cos_a = std::cos(azimuth);
  const double rise = std::tan(elevation);
  if (std::fabs(cos_a) <= kDiagonalCosine) {
    m.by_columns = true;
    m.main_count = g.ncols;
    m.cross_count = static_cast<int>(std::fabs(g.ncols * cos_a / sin_a));
    m.drop = std::fabs(g.cellsize / sin_a) * rise;
  } else {
    m.main_count = g.nrows;
    m.cross_count = static_cast<int>(std::fabs(g.nrows * sin_a / cos_a));
    m.drop = std::fabs(g.cellsize / cos_a) * rise;
  }

  // Rows from first_taken up to (not including) the edge row start at the
  // edge column; the edge row, taken last, starts a ray at every column,
  // ending at the edge column.
  const int row_order = edge_row > first_taken ? 1 : -1;
  for (int row = first_taken; row != edge_row; row += row_order) cast(g, m, row, edge_col);
  if (edge_col == g.ncols) {
    for (int col = 1; col <= g.ncols; ++col) cast(g, m, edge_row, col);
  } else {
    for (int col = g.ncols; col >= 1; --col) cast(g, m, edge_row, col);
  }
}
