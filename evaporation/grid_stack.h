// A stack of the most recent grids of one quantity, at most `capacity` of
// them, and the mean of a cell over the grids held. The interception model
// keeps one day of air-temperature grids in it for the mean temperature of
// the snow canopy, and writes the same values as its day-temperature stack.
//
// The values are held per cell: levels 0..capacity-1 of a 3-D array over the
// rows the grids were made for, oldest at the lowest level held and the
// newest at level capacity-1; levels not filled yet keep the empty value. So
// the array is at once the store of the mean and a stack that can be written
// as it is (no second copy of the day).
//
// push copies a grid in as the newest (the oldest is dropped beyond the
// capacity). A capacity below 1 (steps longer than a day give
// int(1440 / step) = 0) is raised to 1, so that the newest grid is always
// kept and the mean never divides by 0.
#pragma once

#include <cstdint>

#include "framework/memory_handling.h"

class GridStack {
 public:
  // first_row, last_row: the rows the grids were made for; columns and rows:
  // the matrix sizes of the model grid; empty_value: the value of the levels
  // and cells that no grid has filled; held: the columns each row holds
  // (whole rows by default; cells outside are neither filled nor pushed).
  // The array comes from memory (whose log reports a failed allocation).
  GridStack(memory_handling& memory, int capacity, std::int64_t first_row, std::int64_t last_row,
            int columns, int rows, double empty_value = 0, const stack_columns& held = {});
  ~GridStack();
  GridStack(const GridStack&) = delete;
  GridStack& operator=(const GridStack&) = delete;

  // Copies grid in as the newest; beyond the capacity the oldest is
  // dropped. Returns 1.
  int push(const Matrix& grid);

  // Sum of the cell over all grids held, oldest first, divided by their
  // number; 0 for an empty stack.
  double cell_mean(int row, int column) const;

  int capacity() const { return capacity_; }
  int count() const { return count_; }
  // The cell's value in grid i of those held, 0 the oldest.
  double value(int i, int row, int column) const {
    return cells_[row][column][capacity_ - count_ + i];
  }
  // The values as a stack [row][column][level], levels 0..capacity-1.
  double*** cells() const { return cells_.rows(); }
  std::int64_t first_row() const { return first_row_; }
  std::int64_t last_row() const { return last_row_; }
  int columns() const { return columns_; }
  int rows() const { return rows_; }

 private:
  int capacity_;
  int count_ = 0;
  std::int64_t first_row_;
  std::int64_t last_row_;
  int columns_;
  int rows_;
  Matrix3D cells_;
};
