// The stack of recent grids: eviction beyond the capacity, the cell mean,
// a capacity of 0 (steps longer than a day) kept at one grid, and the
// per-cell layout that is written as the day's stack.
#include "evaporation/grid_stack.h"

#include <gtest/gtest.h>

namespace {

constexpr int kRows = 3;
constexpr int kCols = 4;

// A grid whose every cell holds value.
memory_handling memory;

Matrix filled(double value) {
  Matrix m = memory.matrix(1, kRows, 1, kCols, kRows);
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c) m[r][c] = value;
  return m;
}

TEST(GridStack, MeanOfACellOverTheGridsHeld) {
  GridStack stack(memory, 24, 1, kRows, kCols, kRows);
  EXPECT_EQ(stack.cell_mean(2, 3), 0);  // empty: no division by 0
  for (double v : {1.0, 2.0, 6.0}) EXPECT_EQ(stack.push(filled(v)), 1);
  EXPECT_EQ(stack.count(), 3);
  EXPECT_DOUBLE_EQ(stack.cell_mean(2, 3), 3.0);
}

TEST(GridStack, KeepsTheNewestGridsUpToItsCapacity) {
  GridStack stack(memory, 24, 1, kRows, kCols, kRows);
  for (int push = 1; push <= 30; ++push) stack.push(filled(push));
  ASSERT_EQ(stack.count(), 24);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(stack.value(i, 1, 1), 7 + i) << "grid " << i;
  EXPECT_DOUBLE_EQ(stack.cell_mean(3, 4), (7 + 30) / 2.0);
}

TEST(GridStack, CapacityOneAndZeroKeepOnlyTheNewestGrid) {
  // Daily steps give capacity 1; longer steps int(1440 / step) = 0, which
  // would free every grid at once and leave the mean 0 / 0.
  for (int capacity : {1, 0}) {
    SCOPED_TRACE(capacity);
    GridStack stack(memory, capacity, 1, kRows, kCols, kRows);
    EXPECT_EQ(stack.capacity(), 1);
    stack.push(filled(4));
    stack.push(filled(9));
    EXPECT_EQ(stack.count(), 1);
    EXPECT_DOUBLE_EQ(stack.cell_mean(1, 2), 9.0);
  }
}

// As a stack the levels run from the oldest grid to the newest at the top
// level; levels no grid has reached and cells a grid leaves out keep the
// empty value.
TEST(GridStack, CellsHoldTheDayOldestFirstBelowTheNewest) {
  constexpr double kEmpty = -9999;
  GridStack stack(memory, 4, 1, kRows, kCols, kRows, kEmpty);
  for (double v : {1.0, 2.0}) {
    Matrix g = filled(v);
    g[3][4] = kEmpty;  // a cell outside the basin
    stack.push(g);
  }
  double*** cells = stack.cells();
  const double expected[] = {kEmpty, kEmpty, 1, 2};
  for (int l = 0; l < 4; ++l) {
    EXPECT_EQ(cells[2][3][l], expected[l]) << "level " << l;
    EXPECT_EQ(cells[3][4][l], kEmpty) << "level " << l;
  }
  EXPECT_DOUBLE_EQ(stack.cell_mean(2, 3), 1.5);
  for (double v : {3.0, 4.0, 5.0}) stack.push(filled(v));
  const double later[] = {2, 3, 4, 5};
  for (int l = 0; l < 4; ++l) EXPECT_EQ(cells[2][3][l], later[l]) << "level " << l;
  EXPECT_DOUBLE_EQ(stack.cell_mean(2, 3), 3.5);
}

// Held for the row extents only, the stack fills and pushes the cells of
// the extents and leaves the others unheld (a push must not write there).
TEST(GridStack, StackOfTheRowExtentsPushesOnlyTheirCells) {
  const row_extent extents[] = {{0, -1}, {2, 3}, {0, -1}, {1, 4}};
  GridStack stack(memory, 3, 1, kRows, kCols, kRows, -9999, stack_columns{extents, 1, kRows});
  for (double v : {1.0, 2.0}) stack.push(filled(v));
  double*** cells = stack.cells();
  for (int c : {1, 4}) EXPECT_EQ(cells[1][c], nullptr) << c;
  for (int c = 1; c <= kCols; ++c) EXPECT_EQ(cells[2][c], nullptr) << c;
  for (int c = 2; c <= 3; ++c) EXPECT_EQ(cells[1][c][0], -9999) << c;
  EXPECT_DOUBLE_EQ(stack.cell_mean(1, 2), 1.5);
  EXPECT_DOUBLE_EQ(stack.cell_mean(3, 4), 1.5);
}

}  // namespace
