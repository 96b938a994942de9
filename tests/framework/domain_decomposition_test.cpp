// The domain decomposition on plain grids: ownership, strips, balance,
// river links, piece tables and halo lists.
#include "framework/domain_decomposition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diag_stream.h"
#include "support/temp_dir.h"

namespace {

constexpr double kNodata = -9999;

// A grid with rows and columns from 1, addressed through a row-pointer view.
struct TestGrid {
  TestGrid(int rows, int cols, double value)
      : rows(rows), cols(cols), data(static_cast<std::size_t>(rows + 1) * (cols + 1), value),
        view(static_cast<std::size_t>(rows + 1), nullptr) {
    for (int r = 1; r <= rows; ++r) view[r] = data.data() + static_cast<std::size_t>(r) * (cols + 1);
  }
  double* operator[](int r) { return view[r]; }
  const double* const* rows_view() const { return view.data(); }
  double* const* mutable_view() { return view.data(); }
  int rows, cols;
  std::vector<double> data;
  std::vector<double*> view;
};

class DomainDecomposition : public ::testing::Test {
 protected:
  DomainDecomposition() : diag_(dir_.file("diag.xml"), 4, env()) {}
  DiagStream::Environment env() {
    DiagStream::Environment e;
    e.console = &console_;
    e.errors = &errors_;
    return e;
  }

  domain_partition partition(const TestGrid& zone, const TestGrid* elevation,
                             const TestGrid* links, bool river_mode,
                             const std::vector<double>& weights) {
    decomposition_input in;
    in.nrows = zone.rows;
    in.ncols = zone.cols;
    in.nodata = kNodata;
    in.zone = zone.rows_view();
    in.elevation = elevation != nullptr ? elevation->rows_view() : nullptr;
    in.river_links = links != nullptr ? links->rows_view() : nullptr;
    in.river_links_file = "links.asc";
    return partition_domain(diag_, in, river_mode, weights);
  }

  // Every valid cell has an owner, lies in its owner's strip, and the owners
  // never rise along row-major order (one run of cells per process).
  static void expect_consistent(const domain_partition& p, const TestGrid& zone, int processes) {
    std::vector<std::int64_t> counted(static_cast<std::size_t>(processes), 0);
    double previous = processes - 1;
    for (int r = 1; r <= zone.rows; ++r) {
      for (int c = 1; c <= zone.cols; ++c) {
        const double owner = p.owner(r, c);
        if (!(zone.data[static_cast<std::size_t>(r) * (zone.cols + 1) + c] > kNodata)) {
          EXPECT_EQ(owner, kNodata) << r << "," << c;
          continue;
        }
        ASSERT_GE(owner, 0) << r << "," << c;
        ASSERT_LT(owner, processes) << r << "," << c;
        const auto k = static_cast<std::size_t>(owner);
        EXPECT_LE(p.start_row[k], r) << "cell " << r << "," << c << " of process " << k;
        EXPECT_GE(p.end_row[k], r) << "cell " << r << "," << c << " of process " << k;
        EXPECT_LE(owner, previous) << r << "," << c;
        previous = owner;
        ++counted[k];
      }
    }
    EXPECT_EQ(counted, p.cells_per_process);
  }

  TempDir dir_;
  std::ostringstream console_;
  std::ostringstream errors_;
  DiagStream diag_;
};

// A 7 x 9 zone grid with holes and a row without any valid cell.
TestGrid holey_zone() {
  TestGrid zone(7, 9, 1);
  zone[1][1] = zone[1][2] = kNodata;
  zone[2][5] = kNodata;
  for (int c = 1; c <= 9; ++c) zone[4][c] = kNodata;
  zone[6][9] = zone[7][1] = zone[7][8] = zone[7][9] = kNodata;
  return zone;
}

TEST_F(DomainDecomposition, EqualWeightsGiveBalancedRunsForOneToFourProcesses) {
  const TestGrid zone = holey_zone();
  const std::int64_t total = 7 * 9 - 2 - 1 - 9 - 4;
  for (int processes = 1; processes <= 4; ++processes) {
    SCOPED_TRACE(processes);
    const std::vector<double> weights(static_cast<std::size_t>(processes), 1.0 / processes);
    const domain_partition p = partition(zone, nullptr, nullptr, false, weights);
    expect_consistent(p, zone, processes);
    EXPECT_EQ(std::accumulate(p.cells_per_process.begin(), p.cells_per_process.end(), 0LL), total);
    for (int k = 0; k < processes; ++k) {
      EXPECT_NEAR(static_cast<double>(p.cells_per_process[k]), double(total) / processes, 1.0) << k;
    }
    // The highest process number takes the first cells, process 0 the last.
    EXPECT_EQ(p.owner(1, 3), processes - 1);
    EXPECT_EQ(p.owner(7, 7), 0);
    EXPECT_EQ(p.end_row[0], 7);
  }
}

TEST_F(DomainDecomposition, TwoProcessesShareTheMiddleRow) {
  // 10 valid cells, two per row in rows 1..5.
  TestGrid zone(5, 6, kNodata);
  for (int r = 1; r <= 5; ++r) zone[r][2] = zone[r][3] = 1;
  const domain_partition p = partition(zone, nullptr, nullptr, false, speed_weights({1, 1}));
  EXPECT_EQ(p.cells_per_process, (std::vector<std::int64_t>{5, 5}));
  EXPECT_EQ(p.start_row[1], 1);
  EXPECT_EQ(p.end_row[1], 3);
  EXPECT_EQ(p.start_row[0], 3);
  EXPECT_EQ(p.end_row[0], 5);
  EXPECT_EQ(p.owner(3, 2), 1);
  EXPECT_EQ(p.owner(3, 3), 0);
}

TEST_F(DomainDecomposition, SpeedTimesSetTheQuotas) {
  const std::vector<double> w = speed_weights({1, 1, 2});
  EXPECT_DOUBLE_EQ(w[0], 0.4);
  EXPECT_DOUBLE_EQ(w[1], 0.4);
  EXPECT_DOUBLE_EQ(w[2], 0.2);
  // A time of 0 (or no readable number) counts as weight 1 before scaling.
  const std::vector<double> z = speed_weights({0, 1, -3});
  EXPECT_DOUBLE_EQ(z[0], 1.0 / 3);
  EXPECT_DOUBLE_EQ(z[2], 1.0 / 3);
  // Times whose reciprocals (or their sum) no double holds: the fastest
  // processes share the cells, every weight stays a number of 0 to 1.
  EXPECT_EQ(speed_weights({1e-320, 1, 1e-320}), (std::vector<double>{0.5, 0, 0.5}));
  const std::vector<double> tiny = speed_weights({1e-308, 1e-308, 2e-308, 1});
  EXPECT_DOUBLE_EQ(tiny[0], 0.4);
  EXPECT_DOUBLE_EQ(tiny[1], 0.4);
  EXPECT_DOUBLE_EQ(tiny[2], 0.2);
  EXPECT_LT(tiny[3], 1e-300);

  TestGrid zone(10, 10, 1);  // T = 100
  const domain_partition p = partition(zone, nullptr, nullptr, false, w);
  EXPECT_EQ(p.quota, (std::vector<std::int64_t>{40, 40, 20}));
  EXPECT_EQ(p.cells_per_process, (std::vector<std::int64_t>{40, 40, 20}));
  EXPECT_EQ(p.owner(2, 10), 2);  // cell 20
  EXPECT_EQ(p.owner(3, 1), 1);   // cell 21
  expect_consistent(p, zone, 3);
}

TEST_F(DomainDecomposition, RiverLinksStayWholeAndArePaidByTheirOwner) {
  // T = 1000 cells; one link of 50 cells in the bottom rows.
  TestGrid zone(20, 50, 1);
  TestGrid links(20, 50, kNodata);
  TestGrid elevation(20, 50, 0);
  for (int c = 1; c <= 50; ++c) {
    links[20][c] = 4;
    elevation[20][c] = 100 - c;
  }
  const domain_partition p = partition(zone, &elevation, &links, true, speed_weights({1, 1}));
  EXPECT_EQ(p.regular_cells, 950);
  EXPECT_EQ(p.river_cells, 50);
  EXPECT_EQ(p.quota, (std::vector<std::int64_t>{450, 500}));
  ASSERT_EQ(p.river_link_list.size(), 1u);
  const RiverLink& link = p.river_link_list[0];
  EXPECT_EQ(link.link_number, 4);
  EXPECT_EQ(link.link_owner, 0);
  EXPECT_EQ(link.cell_count, 50);
  for (int i = 0; i < 50; ++i) {
    const river_link_cell& cell = link.get_cells()[static_cast<std::size_t>(i)];
    EXPECT_EQ(cell.index, i);
    EXPECT_EQ(cell.column, i + 1);  // highest first
    EXPECT_EQ(cell.link_owner, 0);
    EXPECT_EQ(cell.cell_owner, p.owner(cell.row, cell.column));
  }
  expect_consistent(p, zone, 2);
  EXPECT_EQ(p.cells_per_process[1], 500);
  EXPECT_NE(console_.str().find(" + link cells: 50 for river link 4"), std::string::npos);
  EXPECT_NE(console_.str().find("        total: 500 for instance 0"), std::string::npos);
}

TEST_F(DomainDecomposition, ARiverCellWithoutALinkNumberIsFatal) {
  // The link is the integer part of the value: it must be 1..2^31-1. The
  // last rows are the extremes taken.
  struct Case {
    double value;
    const char* shown;  // "" when the cell is taken
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {{1e20, "1e+20"},      {2147483648.0, "2147483648"}, {inf, "inf"},
                        {0.5, "0.5"},         {1.0, ""},                    {2147483647.5, ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    TestGrid zone(3, 4, 1);
    TestGrid links(3, 4, 0);
    links[1][2] = 3;
    links[2][3] = k.value;
    console_.str("");
    if (*k.shown == '\0') {
      const domain_partition p = partition(zone, nullptr, &links, true, speed_weights({1}));
      ASSERT_EQ(p.river_link_list.size(), 2u);
      const std::int32_t taken = static_cast<std::int32_t>(k.value);
      EXPECT_TRUE(p.river_link_list[0].link_number == taken ||
                  p.river_link_list[1].link_number == taken);
      continue;
    }
    // Refused also where the basin is not split by river links.
    for (const bool river_mode : {true, false}) {
      console_.str("");
      try {
        partition(zone, nullptr, &links, river_mode, speed_weights({1}));
        ADD_FAILURE() << "no error, river mode " << river_mode;
      } catch (int code) {
        EXPECT_EQ(code, 22);
      }
      EXPECT_NE(console_.str().find(std::string("river link ") + k.shown +
                                    " at row 2, column 3 of links.asc is not a link number"),
                std::string::npos)
          << console_.str();
    }
  }
}

TEST_F(DomainDecomposition, RiverCellsAfterTheLastQuotaStayInTheStripOfTheirOwner) {
  // Process 0's quota is used up before the link cells at the bottom are
  // swept; they still belong to it and its strip reaches their row.
  TestGrid zone(6, 6, 1);
  TestGrid links(6, 6, 0);  // 0 outside the links: ordinary cells
  TestGrid elevation(6, 6, 10);
  for (int c = 1; c <= 6; ++c) links[6][c] = 2;
  links[5][6] = 7;
  const domain_partition p = partition(zone, &elevation, &links, true, speed_weights({1, 1, 1}));
  EXPECT_EQ(p.regular_cells, 29);
  expect_consistent(p, zone, 3);
  EXPECT_EQ(p.end_row[0], 6);
  for (const RiverLink& link : p.river_link_list) {
    for (const river_link_cell& cell : link.get_cells()) {
      EXPECT_EQ(cell.link_owner, link.link_owner);
    }
  }
}

TEST_F(DomainDecomposition, LinksAreOrderedByCellCountThenLinkNumber) {
  // Links 7 (10 cells), 3 (10 cells) and 9 (40 cells).
  TestGrid zone(10, 10, 1);
  TestGrid links(10, 10, kNodata);
  TestGrid elevation(10, 10, 0);
  for (int c = 1; c <= 10; ++c) {
    links[1][c] = 7;
    links[2][c] = 3;
    elevation[2][c] = c;  // the lowest column is the lowest cell
    for (int r = 3; r <= 6; ++r) links[r][c] = 9;
  }
  const domain_partition p = partition(zone, &elevation, &links, true, speed_weights({1}));
  ASSERT_EQ(p.river_link_list.size(), 3u);
  EXPECT_EQ(p.river_link_list[0].link_number, 9);
  EXPECT_EQ(p.river_link_list[1].link_number, 3);
  EXPECT_EQ(p.river_link_list[2].link_number, 7);
  EXPECT_EQ(p.river_link_list[1].get_cells().front().column, 10);
  EXPECT_EQ(p.river_link_list[1].last_cell().column, 1);
  // Cells of equal elevation keep their scan order.
  EXPECT_EQ(p.river_link_list[2].get_cells().front().column, 1);
  // Outside river mode every cell is ordinary.
  const domain_partition off = partition(zone, &elevation, &links, false, speed_weights({1}));
  EXPECT_TRUE(off.river_link_list.empty());
  EXPECT_EQ(off.regular_cells, 100);
}

TEST_F(DomainDecomposition, ALinkLargerThanTheQuotaIsHandedOutWhole) {
  TestGrid zone(10, 10, 1);
  TestGrid links(10, 10, kNodata);
  TestGrid elevation(10, 10, 0);
  for (int r = 1; r <= 7; ++r) {
    for (int c = 1; c <= 10; ++c) links[r][c] = 5;  // 70 cells
  }
  const domain_partition p = partition(zone, &elevation, &links, true, speed_weights({1, 1}));
  EXPECT_EQ(p.river_link_list[0].link_owner, 0);
  EXPECT_EQ(p.quota[0], 1);
  EXPECT_EQ(p.quota[1], 100 - 1 - 70);
  expect_consistent(p, zone, 2);
}

TEST_F(DomainDecomposition, AProcessWithoutCellsIsFatal) {
  struct Case {
    const char* what;
    int cells;
    std::vector<double> times;
    int empty_process;
  };
  const std::vector<Case> cases = {
      {"more processes than cells", 3, {1, 1, 1, 1}, 3},
      {"a weight that rounds to no cell", 20, {1, 1000}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestGrid zone(1, 20, kNodata);
    for (int c = 1; c <= k.cells; ++c) zone[1][c] = 1;
    console_.str("");
    try {
      partition(zone, nullptr, nullptr, false, speed_weights(k.times));
      FAIL() << "no error";
    } catch (int code) {
      EXPECT_EQ(code, 121);
    }
    EXPECT_NE(console_.str().find("domain decomposition: process " +
                                  std::to_string(k.empty_process) + " receives no cell"),
              std::string::npos)
        << console_.str();
  }
}

TEST_F(DomainDecomposition, RootPieceRowsDescribeRunsAfterTheLeadingNodataCells) {
  // Owners of a row of 10: no process, 2, 2, no process, 1, 1, 1, 0, 0, 0.
  std::vector<double> regions = {0, kNodata, 2, 2, kNodata, 1, 1, 1, 0, 0, 0};
  std::vector<double> helper(11, 7);
  fill_root_piece_row(diag_, 3, regions.data(), helper.data(), 10, kNodata, true);
  EXPECT_EQ(helper, (std::vector<double>{1, 2, 2, kNodata, 1, 1, 3, 0, 3, 0, 0}));
  // A row without valid cells.
  std::vector<double> empty(11, kNodata);
  fill_root_piece_row(diag_, 3, empty.data(), helper.data(), 10, kNodata, true);
  EXPECT_EQ(helper[0], 10);
  EXPECT_EQ(helper[2], 0);

  std::vector<double> own = {0, kNodata, 2, 2, kNodata, 2, 1, 1, 2, 2, 2};
  fill_rank_piece_row(diag_, 3, own.data(), helper.data(), 10, 2, true);
  EXPECT_EQ(helper, (std::vector<double>{0, 2, 2, 5, 1, 8, 3, 0, 0, 0, 0}));
}

TEST_F(DomainDecomposition, PieceRowsThatDoNotFitAreFatalOnlyWhenTheyAreRead) {
  // Five columns hold one piece and the pair after it.
  std::vector<double> one = {0, 1, 1, 1, 1, 1};
  std::vector<double> helper(6, 0);
  fill_root_piece_row(diag_, 2, one.data(), helper.data(), 5, kNodata, true);
  std::vector<double> two = {0, 1, 1, 0, 0, 0};
  try {
    fill_root_piece_row(diag_, 4, two.data(), helper.data(), 5, kNodata, true);
    FAIL() << "no error";
  } catch (int code) {
    EXPECT_EQ(code, 120);
  }
  EXPECT_NE(console_.str().find("MPI-Regions: to much strips to be stored in a grid row in row 4"),
            std::string::npos);
  // A single process never reads the table: no error, nothing written
  // beyond the row.
  std::vector<double> checker = {0, 0, kNodata, 0, kNodata, 0, -1};
  std::vector<double> small(7, 0);
  small[6] = 99;
  fill_root_piece_row(diag_, 1, checker.data(), small.data(), 5, kNodata, false);
  EXPECT_EQ(small[6], 99);
}

TEST_F(DomainDecomposition, HaloSegmentsJoinRunsOfOnePeerInARow) {
  // Process 1 owns row 1 and columns 1..3 and 6 of row 2 (4..5 hold no
  // zone); process 0 owns rows 3..4 and column 8 of row 2.
  TestGrid regions(4, 8, 0);
  for (int c = 1; c <= 8; ++c) regions[1][c] = 1;
  regions[2][1] = regions[2][2] = regions[2][3] = regions[2][6] = 1;
  regions[2][4] = regions[2][5] = regions[2][7] = kNodata;
  TestGrid halo(4, 8, kNodata);
  mark_halo(regions.rows_view(), halo.mutable_view(), 1, 4, 4, 8, 0, kNodata);
  // Process 0 needs the cells of process 1 next to its own.
  EXPECT_EQ(halo[2][1], 1);
  EXPECT_EQ(halo[2][6], 1);
  EXPECT_EQ(halo[2][4], kNodata);
  EXPECT_EQ(halo[1][7], 1);
  EXPECT_EQ(halo[1][1], kNodata);
  EXPECT_EQ(halo[3][1], kNodata);

  std::vector<std::int32_t> per_peer;
  const std::vector<halo_segment> list =
      build_halo_receive_list(regions.rows_view(), halo.rows_view(), 1, 4, 8, 2, per_peer);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].row, 1);
  EXPECT_EQ(list[0].first_col, 7);
  EXPECT_EQ(list[0].count, 2);
  // Row 2: columns 1..3 and 6 of process 1 make one segment over the gap.
  EXPECT_EQ(list[1].row, 2);
  EXPECT_EQ(list[1].first_col, 1);
  EXPECT_EQ(list[1].count, 6);
  EXPECT_EQ(list[1].peer, 1);
  EXPECT_EQ(per_peer, (std::vector<std::int32_t>{0, 2}));
}

TEST_F(DomainDecomposition, RiverCellListsFollowCellAndLinkOwners) {
  RiverLink a(1, 2);
  RiverLink b(2, 0);
  auto cell = [](int link, int cell_owner, int link_owner, int index) {
    river_link_cell c;
    c.link = link;
    c.cell_owner = cell_owner;
    c.link_owner = link_owner;
    c.index = index;
    c.elevation = 12.5 + index;
    return c;
  };
  a.add_cell(cell(1, 0, 2, 0));
  a.add_cell(cell(1, 1, 2, 1));
  b.add_cell(cell(2, 0, 0, 0));
  b.add_cell(cell(2, 1, 0, 1));
  std::vector<std::vector<river_link_cell>> by_link, by_cell;
  build_river_cell_lists({a, b}, 0, 3, by_link, by_cell);
  ASSERT_EQ(by_link.size(), 3u);  // up to the highest link owner
  EXPECT_EQ(by_link[0].size(), 1u);
  EXPECT_TRUE(by_link[1].empty());
  EXPECT_EQ(by_link[2].size(), 1u);
  ASSERT_EQ(by_cell.size(), 3u);
  EXPECT_EQ(by_cell[0].size(), 1u);
  EXPECT_EQ(by_cell[1].size(), 1u);
  EXPECT_TRUE(by_cell[2].empty());

  // 32-byte records on the wire.
  const std::vector<std::int32_t> words = pack_river_link_cells(a.get_cells());
  EXPECT_EQ(words.size() * sizeof(std::int32_t), 2u * kRiverLinkCellBytes);
  const std::vector<river_link_cell> back = unpack_river_link_cells(words);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].cell_owner, 1);
  EXPECT_EQ(back[1].link_owner, 2);
  EXPECT_EQ(back[1].index, 1);
  EXPECT_EQ(back[1].elevation, 13.5);
}

}  // namespace
