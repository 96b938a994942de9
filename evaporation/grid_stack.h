// A stack of the most recent grids of one quantity, at most `capacity` of
// them, and the mean of a cell over the grids held. The interception model
// keeps one day of air-temperature grids in it for the mean temperature of
// the snow canopy.
//
// push appends a grid (the stack takes it over); beyond the capacity the
// oldest grid is freed. A capacity below 1 (steps longer than a day give
// int(1440 / step) = 0) is raised to 1, so that the newest grid is always
// kept and the mean never divides by 0.
#pragma once

#include <cstdint>
#include <deque>

#include "framework/memory_handling.h"

class GridStack {
 public:
  // first_row, last_row: the rows the grids were made for; columns and rows:
  // the matrix sizes of the model grid.
  GridStack(int capacity, std::int64_t first_row, std::int64_t last_row, int columns, int rows);
  ~GridStack();
  GridStack(const GridStack&) = delete;
  GridStack& operator=(const GridStack&) = delete;

  // Appends grid, oldest first; frees the oldest one beyond the capacity.
  // Returns 1.
  int push(Matrix grid);

  // Sum of the cell over all grids held, oldest first, divided by their
  // number; 0 for an empty stack.
  double cell_mean(int row, int column) const;

  int capacity() const { return capacity_; }
  int count() const { return static_cast<int>(grids_.size()); }
  // Grid i of those held, 0 the oldest.
  const Matrix& grid(int i) const { return grids_.at(static_cast<std::size_t>(i)); }
  std::int64_t first_row() const { return first_row_; }
  std::int64_t last_row() const { return last_row_; }
  int columns() const { return columns_; }
  int rows() const { return rows_; }

 private:
  int capacity_;
  std::int64_t first_row_;
  std::int64_t last_row_;
  int columns_;
  int rows_;
  std::deque<Matrix> grids_;
};
