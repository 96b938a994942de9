// Stack of the most recent grids of one quantity; see grid_stack.h.
#include "evaporation/grid_stack.h"

#include <algorithm>

#include "framework/region_exceptions.h"

GridStack::GridStack(memory_handling& memory, int capacity, std::int64_t first_row,
                     std::int64_t last_row, int columns, int rows, double empty_value,
                     const stack_columns& held)
    : capacity_(std::max(capacity, 1)),
      first_row_(first_row),
      last_row_(last_row),
      columns_(columns),
      rows_(rows) {
  // capacity_ is already raised to at least 1 here, so the top level capacity_ - 1 is never
  // negative. Rows outside 1..rows are allocated but get no empty value below.
  cells_ = memory.alloc_3d_matrix(first_row, last_row, 1, columns, capacity_ - 1, rows, held);
  const std::int64_t first = std::max<std::int64_t>(first_row, 1);
  const std::int64_t last = std::min<std::int64_t>(last_row, rows);
  for (std::int64_t r = first; r <= last; ++r) {
    for (int c = 1; c <= columns; ++c) {
      if (cells_[r][c] != nullptr) std::fill_n(cells_[r][c], capacity_, empty_value);
    }
  }
}

GridStack::~GridStack() = default;

int GridStack::push(const Matrix& grid) {
  const std::int64_t first = std::max<std::int64_t>(first_row_, 1);
  const std::int64_t last = std::min<std::int64_t>(last_row_, rows_);
  // Rows are shared among the threads (each shifts its own cells).
  region_exceptions errors;
#pragma omp parallel for schedule(static) if (last - first >= 64)
  for (std::int64_t r = first; r <= last; ++r) {
    errors.run([&] {
      const double* from = grid[r];
      for (int c = 1; c <= columns_; ++c) {
        double* cell = cells_[r][c];
        if (cell == nullptr) continue;  // a cell the stack does not hold
        // A copy towards lower levels may overlap. With capacity 3 a cell holding 4, 5, 6 becomes
        // 5, 6, 6, and the next line puts the new value into the last level. With capacity 1 the
        // copy is empty.
        std::copy(cell + 1, cell + capacity_, cell);
        cell[capacity_ - 1] = from[c];
      }
    });
  }
  errors.rethrow();
  count_ = std::min(count_ + 1, capacity_);
  return 1;
}

double GridStack::cell_mean(int row, int column) const {
  if (count_ == 0) return 0;
  const double* cell = cells_[row][column];
  double sum = 0;
  // Levels fill from the top, so the grids held sit in the last count_ levels: with capacity 24,
  // three pushes sum levels 21 to 23, and the empty values below stay out of the mean.
  for (int l = capacity_ - count_; l < capacity_; ++l) sum += cell[l];
  return sum / static_cast<double>(count_);
}
