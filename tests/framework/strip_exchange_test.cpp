// The strip exchange on one process: nothing travels, copies stay empty,
// and the cell gather copies the masked cells inside the row extents.
#include <gtest/gtest.h>

#include <vector>

#include "framework/memory_handling.h"
#include "framework/strip_exchange.h"

namespace {

// Runs the strip exchange with a single process over a grid of 2 rows and 3 columns. The scatter,
// gather and halo calls send no message and the grid copy reports false, while the cell gather
// still fills its target from the source. The other test checks that a stack scatter with a level
// count of -1 throws the int 1010.
TEST(StripExchangeOneProcess, NothingTravelsAndCellGatherCopiesMaskedCells) {
  memory_handling memory;
  constexpr double kNoData = -9999;
  Matrix regions = memory.matrix(1, 2, 1, 3, 2);
  Matrix pieces = memory.matrix(1, 2, 1, 3, 2);
  Matrix source = memory.matrix(1, 2, 1, 3, 2);
  Matrix mask = memory.matrix(1, 2, 1, 3, 2);
  Matrix target = memory.matrix(1, 2, 1, 3, 2);
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 3; ++c) {
      source[r][c] = 10 * r + c;
      mask[r][c] = c == 2 ? kNoData : 1;
      target[r][c] = -1;
    }
  // Row 2 holds valid cells in columns 2..3 only.
  std::vector<row_extent> extents = {{0, -1}, {1, 3}, {2, 3}};
  std::vector<halo_segment> halo = {{1, 1, 3, 0}};
  strip_exchange exchange({.ncols = 3, .nrows = 2, .nodata = kNoData, .first_row = 1,
                           .last_row = 2, .rank = 0, .size = 1, .regions = regions.rows(),
                           .pieces = pieces.rows(), .halo_send = &halo, .halo_receive = &halo,
                           .row_extents = extents.data()});
  EXPECT_FALSE(exchange.distributed());
  exchange.scatter_grid(source.rows());
  exchange.gather_grid(source.rows());
  exchange.exchange_halo(source.rows());
  EXPECT_FALSE(exchange.gather_grid_copy(source.rows()));
  EXPECT_EQ(exchange.messages_sent(), 0);

  exchange.gather_cells(source.rows(), mask.rows(), nullptr, target.rows());
  // Cells that keep -1 were not copied: 12 and 22 are masked, and 21 has a valid mask but lies
  // left of the extent 2..3 of row 2.
  const std::vector<std::vector<double>> want = {{11, -1, 13}, {-1, -1, 23}};
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 3; ++c) EXPECT_EQ(target[r][c], want[r - 1][c - 1]) << r << "," << c;
}

TEST(StripExchangeOneProcess, StackScatterWithoutLevelCountFails) {
  strip_exchange exchange({.ncols = 3, .nrows = 2});
  try {
    exchange.scatter_stack(nullptr, -1);
    FAIL() << "no error";
  } catch (int code) {
    EXPECT_EQ(code, 1010);
  }
}

}  // namespace
