// The loops over the cells of a process: strip rows, row extents, cells
// without a zone value and rows shared with another process.
#include "framework/owned_cells.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

constexpr double kNodata = -9999;

// Rows 1..4, columns 1..5. Row 2 has a hole at column 3; row 3 is shared:
// process 1 owns its columns 1..2, process 0 columns 3..5; row 4 has no cell.
struct SharedRows {
  std::vector<std::vector<double>> zone_rows{{}, {kNodata, 1, 1, 1, 1, kNodata},
                                              {kNodata, 1, 1, kNodata, 1, 1},
                                              {kNodata, 1, 1, 1, 1, 1},
                                              {kNodata, kNodata, kNodata, kNodata, kNodata, kNodata}};
  std::vector<std::vector<double>> owner_rows{{}, {kNodata, 1, 1, 1, 1, kNodata},
                                               {kNodata, 1, 1, kNodata, 1, 1},
                                               {kNodata, 1, 1, 0, 0, 0},
                                               {kNodata, kNodata, kNodata, kNodata, kNodata, kNodata}};
  std::vector<double*> zone{nullptr};
  std::vector<double*> owners{nullptr};
  std::vector<row_extent> extents{{0, -1}, {1, 4}, {1, 5}, {1, 5}, {0, -1}};
  SharedRows() {
    for (int r = 1; r <= 4; ++r) {
      zone.push_back(zone_rows[r].data());
      owners.push_back(owner_rows[r].data());
    }
  }
  owned_cells of(int rank, int first, int last) {
    return owned_cells(first, last, 4, 5, extents.data(), zone.data(), owners.data(), rank, kNodata);
  }
};

std::vector<std::pair<int, int>> visited(const owned_cells& cells) {
  std::vector<std::pair<int, int>> v;
  cells.for_each([&](int r, int c) { v.emplace_back(r, c); });
  return v;
}

TEST(OwnedCells, EachProcessTakesItsPartOfASharedRowAndSkipsHoles) {
  SharedRows g;
  using V = std::vector<std::pair<int, int>>;
  EXPECT_EQ(visited(g.of(1, 1, 3)),
            (V{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 1}, {2, 2}, {2, 4}, {2, 5}, {3, 1}, {3, 2}}));
  EXPECT_EQ(visited(g.of(0, 3, 4)), (V{{3, 3}, {3, 4}, {3, 5}}));
  // Rows beyond the grid are cut; without owners every zone cell is own.
  EXPECT_EQ(visited(owned_cells(3, 9, 4, 5, g.extents.data(), g.zone.data(), nullptr, 0, kNodata)),
            (V{{3, 1}, {3, 2}, {3, 3}, {3, 4}, {3, 5}}));
  // A row the owner grid does not hold belongs to another process.
  g.owners[3] = nullptr;
  EXPECT_EQ(visited(g.of(1, 3, 3)), V{});
}

TEST(OwnedCells, ParallelFormsVisitTheSameCellsAndSumInAFixedOrder) {
  SharedRows g;
  const owned_cells cells = g.of(1, 1, 4);
  std::vector<int> hits(6 * 5, 0);
  cells.parallel_for_each([&](int r, int c) { ++hits[static_cast<std::size_t>(r * 6 + c)]; });
  int sequential = 0;
  double ordered = 0;
  for (int r = 1; r <= 4; ++r) {
    double row = 0;
    for (int c = 1; c <= 5; ++c) {
      const int expected = cells.owns(r, c) ? 1 : 0;
      EXPECT_EQ(hits[static_cast<std::size_t>(r * 6 + c)], expected) << r << "," << c;
      sequential += expected;
      if (expected) row += 0.1 * r + 1e-17 * c;
    }
    ordered += row;
  }
  EXPECT_EQ(sequential, 10);
  EXPECT_EQ(cells.parallel_sum([](int r, int c) { return 0.1 * r + 1e-17 * c; }), ordered);
}

TEST(OwnedCells, EveryCellOfTheExtentsIsOfferedWithItsOwnership) {
  SharedRows g;
  int own = 0;
  int other = 0;
  g.of(0, 2, 3).for_each_cell([&](int, int, bool owned) { ++(owned ? own : other); });
  EXPECT_EQ(own, 3);    // row 3, columns 3..5
  EXPECT_EQ(other, 7);  // row 2 with its hole, row 3 columns 1..2
}

}  // namespace
