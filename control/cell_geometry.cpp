// Cell sizes and relative cell areas, cell coordinates, slope and aspect,
// and the made-grid helpers of the cell geometry (region weights are in
// control/cell_geometry_regions.cpp).
//
// Reads the pool grids "[zone_grid]" (entry 1), "[elevation_model]", and
// when given "CellSizeX", "CellSizeY", "RelCellArea", "slope_angle",
// "slope_aspect".
// Registers (write code 0, written once when made): "CellSizeX" (.intern.csx),
// "CellSizeY" (.intern.csy), "RelCellArea" (.intern.rca), "CoordX"
// (.intern.cx), "CoordY" (.intern.cy) after the zone-grid file name;
// "slope_angle" (.intern.sl), "slope_aspect" (.intern.ex) after the
// elevation file name.
//
// Local rows: all rows on process 0; elsewhere the own strip with one halo
// row on each side where one exists. The coordinate grids cover the own strip
// only. Coordinates, slope and aspect depend on cells of other strips; with
// several processes process 0 computes them over the whole model and hands
// every process its rows, so that they do not depend on the decomposition.
//
// Slope and aspect are central differences of the four direct neighbours:
// dx = (E[east] - E[west]) / 2cs, dy = (E[north] - E[south]) / 2cs,
// slope = atan(|grad E|), aspect = azimuth of -grad E.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "control/cell_geometry.h"

#include <utility>

#include "framework/comm/comm.h"
#include "framework/decomposition_types.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"

namespace {

constexpr double kDegreesPerRadian = 57.29577951307855;

// The value is a real one (not the nodata value).
inline bool valid(double value, double nodata) { return value != nodata; }

// Calls visit(value) for every valid value among the eight neighbours of
// cell (row, col), row by row, that lie in the model and in rows first..last.
template <typename Visit>
void for_each_valid_neighbour(double** grid, int row, int col, std::int64_t first,
                              std::int64_t last, int nrows, int ncols, double nodata,
                              Visit visit) {
  for (int r = row - 1; r <= row + 1; ++r) {
    if (r < 1 || r > nrows || r < first || r > last) continue;
    for (int c = col - 1; c <= col + 1; ++c) {
      if ((r == row && c == col) || c < 1 || c > ncols) continue;
      if (valid(grid[r][c], nodata)) visit(grid[r][c]);
    }
  }
}

// Hands every process the rows first..last (its own range) of a grid that
// process 0 has computed over the whole model: process 0 sends each row with
// the row number as its tag, the others receive into `local`. On process 0
// `whole` is copied into `local` when they differ. Collective.
//
// Grids whose cells depend on cells far away in other strips (coordinates
// summed from the bottom row, slope and aspect filled cell after cell) are
// computed this way, so that every process holds the values a single
// process computes.
void rows_from_process_zero(double** whole, double** local, std::int64_t first, std::int64_t last,
                            int ncols, int nrows) {
  const int rank = comm::rank();
  const int size = comm::is_mpi() ? comm::size() : 1;
  if (rank == 0 && whole != local) {
    for (std::int64_t r = std::max<std::int64_t>(first, 1); r <= std::min<std::int64_t>(last, nrows); ++r) {
      std::copy_n(whole[r], ncols + 1, local[r]);
    }
  }
  if (size < 2) return;
  const std::vector<std::int64_t> firsts = comm::allgather(first);
  const std::vector<std::int64_t> lasts = comm::allgather(last);
  if (rank == 0) {
    for (int k = 1; k < size; ++k) {
      for (std::int64_t r = std::max<std::int64_t>(firsts[k], 1); r <= std::min<std::int64_t>(lasts[k], nrows); ++r) {
        comm::send(whole[r] + 1, ncols, k, static_cast<int>(r));
      }
    }
  } else {
    for (std::int64_t r = std::max<std::int64_t>(first, 1); r <= std::min<std::int64_t>(last, nrows); ++r) {
      comm::recv(local[r] + 1, ncols, 0, static_cast<int>(r));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and made-grid helpers

cell_geometry::cell_geometry(const ModuleContext& context, std::string_view module_name,
                             double** regions, double** helper, grid_writer writer)
    : modelobject(context), writer_(std::move(writer)) {
  adopt_run_settings(context);
  set_module_name(module_name);
  set_decomposition_grids(regions, helper);
}

void cell_geometry::local_rows(std::int64_t& first, std::int64_t& last) const {
  first = 1;
  last = nrows;
  if (rank != 0) {
    first = first_row > 1 ? first_row - 1 : first_row;
    last = last_row < nrows ? last_row + 1 : last_row;
  }
}

double** cell_geometry::zone_grid_rows() {
  if (grid_pool == nullptr || grid_pool[1].grid == nullptr) {
    if (log != nullptr) {
      *log << "FATAL: the zone grid (pool entry 1) is not in memory; it is needed within " << name
           << DiagStream::kEndEntry;
    }
    throw err::kGridNotFound;
  }
  return grid_pool[1].grid;
}

std::string cell_geometry::intern_file_name(int pool_index, const char* suffix) const {
  const std::string& file = grid_pool[pool_index].file_name;
  // Only a dot in the last path component starts an extension: "../x/zones"
  // keeps its directories.
  const std::size_t slash = file.find_last_of('/');
  const std::size_t dot = file.find_last_of('.');
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string base = has_extension ? file.substr(0, dot) : file;
  return base + ".intern." + suffix;
}

int cell_geometry::take_free_index(const char* message, const char* tail) {
  const int index = lowest_free_pool_index(grid_pool);
  if (index >= grid_pool_table::kFullIndex) {
    if (log != nullptr) {
      *log << message << grid_pool_table::kFullIndex << tail << DiagStream::kEndEntry;
    }
    throw err::kPoolFull;
  }
  return index;
}

double** cell_geometry::register_made_grid(Matrix& storage, int index,
                                           const std::string& file_name,
                                           const std::string& identifier, std::int64_t first,
                                           std::int64_t last) {
  storage = matrix(first, last, 1, ncols, nrows);
  register_grid({.index = index, .identifier = identifier, .file_name = file_name,
                 .grid = storage.rows(), .first_row = first, .last_row = last});
  ++registered_grids_;
  return storage.rows();
}

void cell_geometry::write_once(int index) {
  grid_pool[index].write_mode = write_code::kEveryCall;
  if (writer_) {
    writer_(index);
  } else {
    output_grid(index, 1, false);
  }
  grid_pool[index].write_mode = write_code::kNotWritten;
}

// ---------------------------------------------------------------------------
// Cell sizes

void cell_geometry::cell_size_fatal(const std::string& text) {
  if (log != nullptr) *log << "FATAL: " << text << DiagStream::kEndEntry;
  throw err::kCellSize;
}

void cell_geometry::read_cell_sizes() {
  double** zone = zone_grid_rows();
  std::int64_t first = 0;
  std::int64_t last = 0;
  local_rows(first, last);
  const char* kFull = "FATAL: no free grid found in memory (at position ";

  // A grid the pool holds is taken (true); otherwise one is made in storage
  // and registered under the zone grid's file name with the suffix.
  auto take_or_make = [&](const char* identifier, const char* suffix, int& index, double**& grid,
                          Matrix& storage) {
    index = find_grid(identifier, false);
    if (index > 0) {
      grid = grid_pool[index].grid;
      return true;
    }
    index = take_free_index(kFull, ")");
    grid = register_made_grid(storage, index, intern_file_name(1, suffix), identifier, first, last);
    return false;
  };
  cell_size_x_given_ =
      take_or_make("CellSizeX", "csx", cell_size_x_index_, cell_size_x_, cell_size_x_grid_);
  cell_size_y_given_ =
      take_or_make("CellSizeY", "csy", cell_size_y_index_, cell_size_y_, cell_size_y_grid_);
  rel_cell_area_given_ = take_or_make("RelCellArea", "rca", rel_cell_area_index_, rel_cell_area_,
                                     rel_cell_area_grid_);
  if (!rel_cell_area_given_) {
    // A made relative area is 1 (regular cells); with one given cell size
    // the other is derived from it.
    for (std::int64_t r = first; r <= last; ++r) {
      for (int c = 1; c <= ncols; ++c) rel_cell_area_[r][c] = valid(zone[r][c], nodata) ? 1.0 : nodata;
    }
  }
  cell_weight_grid = rel_cell_area_;

  *log << "Checking cell sizes for variable Cells..." << DiagStream::kEndEntry;

  const double cs = cellsize;
  double** X = cell_size_x_;
  double** Y = cell_size_y_;
  double** R = rel_cell_area_;
  const std::string& x_file = grid_pool[cell_size_x_index_].file_name;
  const std::string& y_file = grid_pool[cell_size_y_index_].file_name;
  const std::string& r_file = grid_pool[rel_cell_area_index_].file_name;
  auto at = [](std::int64_t r, int c) {
    return std::to_string(r) + ", column " + std::to_string(c);
  };
  auto check_area = [&](std::int64_t r, int c) {
    // A size made from a given relative area needs a positive one.
    if (rel_cell_area_given_ && !(R[r][c] > 0)) {
      cell_size_fatal("relative cell area is not positive at row " + at(r, c) +
                      ",\nread from file " + r_file + "\n");
    }
  };

  for (std::int64_t r = first; r <= last; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!valid(zone[r][c], nodata)) {
        X[r][c] = Y[r][c] = R[r][c] = nodata;
        continue;
      }
      if (cell_size_x_given_) {
        if (X[r][c] == 0) {
          cell_size_fatal("cell size in x direction is zero at row " + at(r, c) +
                          ",\nread from file " + x_file + "\n");
        }
        if (!cell_size_y_given_) {
          check_area(r, c);
          Y[r][c] = cs * R[r][c] * cs / X[r][c];
        } else {
          const double p = X[r][c] * Y[r][c] / (cs * cs);
          if (!rel_cell_area_given_) {
            R[r][c] = p;
          } else if (std::fabs(R[r][c] - p) > 0.00001) {
            ::fatal(*log, err::kCellSize, "Cell size Y (", Y[r][c], ", from ", y_file,
                  ") times\ncell size X (", X[r][c], ", from ", x_file,
                  ") \ndivided by the mean cell area is ", p,
                  " and differs from \nthe relative grid cell size ", R[r][c], " (from ", r_file,
                  ") by more than 0.001%%\n");
          }
        }
      } else if (!cell_size_y_given_) {
        check_area(r, c);
        X[r][c] = Y[r][c] = std::sqrt(cs * cs * R[r][c]);
      } else {
        if (Y[r][c] == 0) {
          cell_size_fatal("cell size in y direction is zero at row " + at(r, c) +
                          ",\nread from file " + y_file);
        }
        check_area(r, c);
        X[r][c] = cs * R[r][c] * cs / Y[r][c];
      }
    }
  }

  if (!rel_cell_area_given_) write_once(rel_cell_area_index_);
  if (!cell_size_x_given_) write_once(cell_size_x_index_);
  if (!cell_size_y_given_) write_once(cell_size_y_index_);
}

// ---------------------------------------------------------------------------
// Coordinates

void cell_geometry::make_coordinate_grids() {
  double** zone = zone_grid_rows();
  const char* kFull = "FATAL: no free grid found in memory (at position ";
  const std::int64_t first = first_row;
  const std::int64_t last = last_row;

  const int coord_x_index = take_free_index(kFull, ")");
  double** coord_x = register_made_grid(coord_x_grid_, coord_x_index, intern_file_name(1, "cx"),
                                        "CoordX", first, last);
  const int coord_y_index = take_free_index(kFull, ")");
  double** coord_y = register_made_grid(coord_y_grid_, coord_y_index, intern_file_name(1, "cy"),
                                        "CoordY", first, last);

  // The coordinates of a row sum the cell sizes of every row below it. With
  // several processes, process 0 (which holds every row of the cell sizes)
  // computes them over the whole model and hands each process its strip;
  // a strip computed alone would restart at its own last row.
  const bool shared = size > 1 && comm::is_mpi();
  Matrix whole_x;
  Matrix whole_y;
  double** X = coord_x;
  double** Y = coord_y;
  if (shared && rank == 0) {
    whole_x = matrix(1, nrows, 1, ncols, nrows);
    whole_y = matrix(1, nrows, 1, ncols, nrows);
    X = whole_x.rows();
    Y = whole_y.rows();
  }
  if (!shared || rank == 0) {
    compute_coordinates(X, Y, shared ? 1 : first, shared ? nrows : last, zone);
  }
  if (shared) {
    rows_from_process_zero(X, coord_x, first, last, ncols, nrows);
    rows_from_process_zero(Y, coord_y, first, last, ncols, nrows);
  }

  write_once(coord_x_index);
  write_once(coord_y_index);
}

void cell_geometry::compute_coordinates(double** X, double** Y, std::int64_t first,
                                        std::int64_t last, double** zone) {
  const double cs = cellsize;

  for (std::int64_t r = last; r >= first; --r) {
    for (int c = 1; c <= ncols; ++c) {
      X[r][c] = (c - 1) * cs + xllcorner;
      Y[r][c] = static_cast<double>(nrows - r) * cs + yllcorner;
    }
  }

  if (rel_cell_area_ != nullptr && cell_size_x_ != nullptr && cell_size_y_ != nullptr) {
    // Each step adds the size of the neighbour it comes from.
    auto step = [&](double size) { return size > nodata ? size : cs; };
    const int start = row_extents != nullptr ? row_extents[last].first_col + 1 : 2;
    for (int c = std::max(start, 2); c <= ncols; ++c) {
      X[last][c] = X[last][c - 1] + step(cell_size_x_[last][c - 1]);
    }
    for (std::int64_t r = last - 1; r >= first; --r) {
      X[r][1] = xllcorner;
      for (int c = 2; c <= ncols; ++c) {
        X[r][c] = X[r][c - 1] + step(cell_size_x_[r][c - 1]);
        Y[r][c] = Y[r + 1][c] + step(cell_size_y_[r + 1][c]);
      }
    }
  }

  for (std::int64_t r = first; r <= last; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!valid(zone[r][c], nodata)) X[r][c] = Y[r][c] = nodata;
    }
  }
}

// ---------------------------------------------------------------------------
// Slope and aspect

void cell_geometry::fill_nodata_cells(int row, int col, double** grid) {
  std::int64_t first = 0;
  std::int64_t last = 0;
  local_rows(first, last);
  double sum = 0;
  int count = 0;
  for_each_valid_neighbour(grid, row, col, first, last, nrows, ncols, nodata, [&](double value) {
    sum += value;
    ++count;
  });
  if (count >= 1) grid[row][col] = sum / count;
}

// Directions do not average like numbers (350 and 10 are north, not south):
// the aspect of a cell is filled with the direction of the summed unit
// vectors of its valid neighbours.
void cell_geometry::fill_nodata_aspect_cell(int row, int col, double** grid) {
  std::int64_t first = 0;
  std::int64_t last = 0;
  local_rows(first, last);
  double east = 0;
  double north = 0;
  int count = 0;
  for_each_valid_neighbour(grid, row, col, first, last, nrows, ncols, nodata, [&](double value) {
    const double a = value / kDegreesPerRadian;
    east += std::sin(a);
    north += std::cos(a);
    ++count;
  });
  if (count < 1) return;
  double aspect = std::atan2(east, north) * kDegreesPerRadian;
  if (aspect < 0) aspect += 360.0;
  // Round-off of opposite directions must not turn 0 into 360.
  if (aspect >= 360.0) aspect -= 360.0;
  grid[row][col] = aspect;
}

void cell_geometry::make_Slope_and_Aspect() {
  const int elevation_index = find_grid("[elevation_model]", false);
  if (elevation_index == 0) return;
  int slope_angle_index = find_grid("slope_angle", false);
  int slope_aspect_index = find_grid("slope_aspect", false);
  if (slope_angle_index > 0) slope_angle_ = grid_pool[slope_angle_index].grid;
  if (slope_aspect_index > 0) slope_aspect_ = grid_pool[slope_aspect_index].grid;
  if (slope_angle_index > 0 && slope_aspect_index > 0) return;

  std::int64_t first = 0;
  std::int64_t last = 0;
  local_rows(first, last);
  const bool make_slope = slope_angle_index == 0;
  const bool make_aspect = slope_aspect_index == 0;
  if (make_slope) {
    slope_angle_index = take_free_index("FATAL: no free grid found in memeory (at position ", ")");
    slope_angle_ = register_made_grid(slope_angle_grid_, slope_angle_index,
                                     intern_file_name(elevation_index, "sl"), "slope_angle", first,
                                     last);
  }
  if (make_aspect) {
    slope_aspect_index = take_free_index("FATAL: no free grid left (at position ", ")\n");
    slope_aspect_ = register_made_grid(slope_aspect_grid_, slope_aspect_index,
                                      intern_file_name(elevation_index, "ex"), "slope_aspect",
                                      first, last);
  }
  *log << "calculating the lokal topography (aspect, slope ...).. " << DiagStream::kEndEntry;

  // The filling below goes cell after cell, each filled cell counting for
  // the next, so a strip computed alone differs from the whole model at its
  // borders. With several processes, process 0 (which holds the whole
  // elevation model) computes every row and hands each process its rows.
  const bool shared = size > 1 && comm::is_mpi();
  if (!shared || rank == 0) compute_slope_and_aspect(elevation_index, first, last, make_slope, make_aspect);
  if (make_aspect) {
    if (shared) rows_from_process_zero(slope_aspect_, slope_aspect_, first, last, ncols, nrows);
    write_once(slope_aspect_index);
  }
  if (make_slope) {
    if (shared) rows_from_process_zero(slope_angle_, slope_angle_, first, last, ncols, nrows);
    write_once(slope_angle_index);
  }
}

void cell_geometry::compute_slope_and_aspect(int elevation_index, std::int64_t first,
                                             std::int64_t last, bool make_slope,
                                             bool make_aspect) {
  double** E = grid_pool[elevation_index].grid;
  auto set_made = [&](std::int64_t r, int c, double slope, double aspect) {
    if (make_slope) slope_angle_[r][c] = slope;
    if (make_aspect) slope_aspect_[r][c] = aspect;
  };

  for (const std::int64_t border : {std::int64_t{1}, std::int64_t{nrows}}) {
    if (border < first || border > last) continue;
    for (int c = 1; c <= ncols; ++c) set_made(border, c, nodata, nodata);
  }

  const double two_cs = 2 * cellsize;
  for (std::int64_t r = first + 1; r < last; ++r) {
    set_made(r, 1, nodata, nodata);
    set_made(r, ncols, nodata, nodata);
    for (int c = 2; c <= ncols - 1; ++c) {
      if (!valid(E[r][c - 1], nodata) || !valid(E[r][c + 1], nodata) ||
          !valid(E[r - 1][c], nodata) || !valid(E[r + 1][c], nodata)) {
        set_made(r, c, nodata, nodata);
        continue;
      }
      const double dx = (E[r][c + 1] - E[r][c - 1]) / two_cs;
      const double dy = (E[r - 1][c] - E[r + 1][c]) / two_cs;  // row r - 1 is north
      double slope = 0;
      if (dx != 0 || dy != 0) slope = std::atan(std::sqrt(dx * dx + dy * dy)) * kDegreesPerRadian;
      double aspect = 0;
      if (dx != 0) {
        aspect = 90.0 * (dx / std::fabs(dx)) + 180.0 - kDegreesPerRadian * std::atan(dy / dx);
      } else {
        aspect = dy > 0 ? 180.0 : 0.0;
      }
      set_made(r, c, slope, aspect);
    }
  }

  // Cells of the elevation model left without a value (borders, next to
  // nodata) take their neighbours' values; the second pass reaches cells
  // whose neighbours were all empty in the first.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::int64_t r = first; r <= last; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!valid(E[r][c], nodata)) continue;
        if (make_aspect && !valid(slope_aspect_[r][c], nodata)) {
          fill_nodata_aspect_cell(static_cast<int>(r), c, slope_aspect_);
        }
        if (make_slope && !valid(slope_angle_[r][c], nodata)) {
          fill_nodata_cells(static_cast<int>(r), c, slope_angle_);
        }
      }
    }
  }
}
