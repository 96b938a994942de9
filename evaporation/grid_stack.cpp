// Stack of the most recent grids of one quantity; see grid_stack.h.
#include "evaporation/grid_stack.h"

#include <algorithm>
#include <utility>

GridStack::GridStack(int capacity, std::int64_t first_row, std::int64_t last_row, int columns,
                     int rows)
    : capacity_(std::max(capacity, 1)),
      first_row_(first_row),
      last_row_(last_row),
      columns_(columns),
      rows_(rows) {}

GridStack::~GridStack() {
  // Newest first, as they were pushed in reverse.
  while (!grids_.empty()) grids_.pop_back();
}

int GridStack::push(Matrix grid) {
  grids_.push_back(std::move(grid));
  while (static_cast<int>(grids_.size()) > capacity_) grids_.pop_front();
  return 1;
}

double GridStack::cell_mean(int row, int column) const {
  if (grids_.empty()) return 0;
  double sum = 0;
  for (const Matrix& g : grids_) sum += g[row][column];
  return sum / static_cast<double>(grids_.size());
}
