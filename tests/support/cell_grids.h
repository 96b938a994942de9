// Grids of a small test model given as functions of the cell: the row
// extents of the cells with a value, and grids filled from such a function
// and registered in the grid pool of a model object.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/decomposition_types.h"
#include "framework/modelobject.h"

using CellFunction = std::function<double(int row, int col)>;

// Per row 1..nrows the first and last column where zone is not nodata;
// {0, -1} for a row without such a cell. Index 0 is unused.
inline std::vector<row_extent> extents_of(int ncols, int nrows, const CellFunction& zone,
                                          double nodata) {
  std::vector<row_extent> extents(static_cast<std::size_t>(nrows) + 1, row_extent{0, -1});
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (zone(r, c) == nodata) continue;
      row_extent& e = extents[static_cast<std::size_t>(r)];
      if (e.first_col == 0) e.first_col = c;
      e.last_col = c;
    }
  }
  return extents;
}

// A new nrows x ncols grid of object holding value(r, c), kept in grids and
// registered at index of object's pool under id and file (write code 0,
// rows 1..nrows).
inline double** add_cell_grid(modelobject& object, std::vector<Matrix>& grids, int index,
                              const std::string& id, const std::string& file, int ncols,
                              int nrows, const CellFunction& value) {
  grids.push_back(object.matrix(1, nrows, 1, ncols, nrows));
  double** g = grids.back().rows();
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) g[r][c] = value(r, c);
  }
  object.register_grid({.index = index, .identifier = id, .file_name = file, .grid = g,
                        .first_row = 1, .last_row = nrows});
  return g;
}
