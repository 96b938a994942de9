// Region ranking and the region weight grids of the set-up object.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control/model_setup.h"
#include "framework/decomposition_types.h"
#include "framework/grid_pool.h"
#include "support/cell_grids.h"
#include "support/diag_capture.h"
#include "support/temp_dir.h"

namespace {

constexpr double kNodata = -9999;

// Opens the ranking members to the tests and replaces the writing of grids by a list of file
// names, so the tests can check which grids would be written and in which order.
class RegionSetup : public model_setup {
 public:
  explicit RegionSetup(const ModuleContext& c) : model_setup(c) { adopt_run_settings(c); }
  using model_setup::highest_region_code;
  using model_setup::region_count;
  using model_setup::region_ranks;
  using model_setup::region_records;

  std::vector<std::string> written;  // file names of the grids written
  void output_grid(int index, int, bool) override {
    EXPECT_EQ(grid_pool[index].write_mode, 1);
    written.push_back(grid_pool[index].file_name);
  }
};

// Cells are addressed from 1, for rows and for columns, in the grids as in the cell functions.
// Distances in the control file are metres, so with cells of 100 m a distance of 400 reaches 4
// cells.
class RegionsTest : public ::testing::Test, protected DiagCapture {
 protected:
  // A model of ncols x nrows cells of 100 m; regions: empty for no region
  // grid, else "regions.asc" in the pool; control: the sections of the
  // control file after "[model_time]".
  void build(int ncols, int nrows, const CellFunction& zone, const CellFunction& regions,
             const std::string& control = "[region_transition_distance]\n400 metres\n") {
    // A test may build several models. The old set-up object holds pointers into the pool and the
    // row extents, so it goes first, before these are replaced.
    setup_.reset();
    grids_.clear();
    pool_ = std::make_unique<grid_pool_table>();
    ncols_ = ncols;
    nrows_ = nrows;
    extents_ = extents_of(ncols, nrows, zone, kNodata);
    ModuleContext c;
    c.log = &diag_;
    c.control_file_name = dir_.write("run.intern", "[model_time]\n1\n\n" + control);
    c.grid_pool = pool_->entries();
    c.ncols = ncols;
    c.nrows = nrows;
    c.cellsize = 100;
    c.nodata = kNodata;
    c.first_row = 1;
    c.last_row = nrows;
    c.row_extents = extents_.data();
    setup_ = std::make_unique<RegionSetup>(c);
    add_grid(1, "[zone_grid]", "zones.asc", zone);
    add_grid(2, "[elevation_model]", "dem.asc", [](int, int) { return 100.0; });
    // An empty function means no region grid, and the set-up then has to make its own from the
    // zones.
    if (regions) add_grid(3, "regression_regions", "regions.asc", regions);
  }

  void add_grid(int index, const std::string& id, const std::string& file,
                const CellFunction& value) {
    add_cell_grid(*setup_, grids_, index, id, file, ncols_, nrows_, value);
  }

  double** grid(const std::string& id) {
    // An unknown id fails the test and gives a null pointer. Most callers index the result at
    // once, so they should ask only for grids that the model is sure to have; has is the way to
    // test for absence.
    const int index = setup_->find_grid(id, false);
    EXPECT_GT(index, 0) << id;
    return index > 0 ? (*pool_)[index].grid : nullptr;
  }
  bool has(const std::string& id) { return setup_->find_grid(id, true) > 0; }

  static double all_zone(int, int) { return 1; }

  // The order of these members matters: they are destroyed from the last to the first, so setup_
  // goes before the pool, the extents and the grids it works on.
  std::unique_ptr<grid_pool_table> pool_;
  std::vector<row_extent> extents_;
  std::vector<Matrix> grids_;
  std::unique_ptr<RegionSetup> setup_;
  int ncols_ = 0;
  int nrows_ = 0;
};

TEST_F(RegionsTest, WithoutRegionGridTheModelIsOneRegion) {
  // One nodata cell in the middle shows that the hole is carried into the region grid and the
  // weights, and that it is left out of the cell count: 12 - 1 = 11.
  build(4, 3, [](int r, int c) { return r == 2 && c == 2 ? kNodata : 3.0; }, {});
  setup_->MakeRegionWeightGrids();

  EXPECT_EQ(setup_->region_count, 1);
  double** R1 = grid("regression_regions");
  double** W1 = grid("regression_weights1");
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) {
      const bool hole = r == 2 && c == 2;
      EXPECT_EQ(R1[r][c], hole ? kNodata : 1.0);
      EXPECT_EQ(W1[r][c], hole ? kNodata : 1.0);
    }
  }
  for (const char* id : {"regression_regions2", "regression_weights2", "regression_regions3",
                         "regression_weights3"}) {
    EXPECT_FALSE(has(id)) << id;
  }
  // The made region grid takes its name from the zone grid, with ".asc" replaced by ".intern.r1".
  // The weights repeat this on the new name, replacing ".r1" by ".intern.w1", hence the double
  // "intern".
  EXPECT_EQ((*pool_)[setup_->find_grid("regression_regions", false)].file_name, "zones.intern.r1");
  // The weights are named after the region grid's file name.
  EXPECT_EQ(setup_->written, std::vector<std::string>{"zones.intern.intern.w1"});
  EXPECT_DOUBLE_EQ(setup_->get_transition_distance(), 400);
  // The region's centre: mean row and column of its eleven cells.
  const auto rec = setup_->get_region_record(1);
  // Rows 1 to 3 have 4, 3 and 4 cells, so the mean row is 22 / 11 = 2. The columns have 3, 2, 3
  // and 3 cells, so the mean column is 28 / 11 = 2.545.
  EXPECT_DOUBLE_EQ(rec[2], (4 * 1 + 3 * 2 + 4 * 3) / 11.0);
  EXPECT_DOUBLE_EQ(rec[3], (3 * 1 + 2 * 2 + 3 * 3 + 3 * 4) / 11.0);
  EXPECT_EQ(rec[0], 2);
  // The whole number 2 beside the mean of 2.545 agrees with a fraction that is cut off; rounding
  // would give 3.
  EXPECT_EQ(rec[1], 2);
  EXPECT_EQ(rec[4], 11);
}

TEST_F(RegionsTest, TwoRegionsBlendWithinTheTransitionDistance) {
  // Codes 5 (columns 1..5) and 9 (6..10); 400 m are 4 cells.
  const int ncols = 10;
  build(ncols, 3, all_zone, [](int, int c) { return c <= 5 ? 5.0 : 9.0; });
  setup_->MakeRegionWeightGrids();
  ASSERT_EQ(setup_->region_count, 2);
  EXPECT_FALSE(has("regression_regions3"));
  double** W1 = grid("regression_weights1");
  double** R2 = grid("regression_regions2");
  double** W2 = grid("regression_weights2");
  const double g = 4;
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      // Distance to the nearest column of the other region: column 5 is 1 cell from column 6,
      // column 1 is 5 cells from it.
      const int d = c <= 5 ? 6 - c : c - 5;  // cells to the other region
      // The own weight rises from about a half at the border to 1 at the transition distance.
      // Column 5 has 0.5 + 1 / 8 = 0.625, column 2 has 0.5 + 4 / 8 = 1, and column 1 lies beyond
      // the distance.
      const double w1 = d <= g ? 0.5 + d / (2 * g) : 1.0;
      EXPECT_DOUBLE_EQ(W1[r][c], w1) << r << "," << c;
      EXPECT_DOUBLE_EQ(W2[r][c], 1 - w1);
      // The limit itself still counts as near: column 2, exactly 4 cells away, names region 9
      // although its weight there is 0. Column 1 names no region and has 0.
      EXPECT_EQ(R2[r][c], d <= g ? (c <= 5 ? 9.0 : 5.0) : 0.0);
    }
  }
  // The region grid came from the pool and is not written again; only the grids made here are, in
  // this order.
  EXPECT_EQ(setup_->written, (std::vector<std::string>{"regions.intern.w1", "regions.intern.r2",
                                                       "regions.intern.w2"}));
}

TEST_F(RegionsTest, TransitionDistanceIsReplacedWhenNotPositiveAndBoundedWhenHuge) {
  // Zero and negative distances are both replaced by 0.01 m, so the division by the distance stays
  // defined and no cell centre 100 m away is near.
  for (const char* distance : {"0", "-50"}) {
    build(4, 1, all_zone, [](int, int c) { return c <= 2 ? 1.0 : 2.0; },
          std::string("[region_transition_distance]\n") + distance + "\n");
    setup_->MakeRegionWeightGrids();
    EXPECT_DOUBLE_EQ(setup_->get_transition_distance(), 0.01);
    // No neighbour lies within 0.01 m.
    EXPECT_EQ(grid("regression_weights1")[1][2], 1.0);
    EXPECT_EQ(grid("regression_regions2")[1][2], 0.0);
  }
  // A distance far beyond the grid sees every cell.
  build(4, 1, all_zone, [](int, int c) { return c <= 2 ? 1.0 : 2.0; },
        "[region_transition_distance]\n1e300\n");
  setup_->MakeRegionWeightGrids();
  // The other region is 2 cells away, and 2 divided by such a distance vanishes, leaving the bare
  // 0.5. The search window must be bounded by the grid, since 1e300 m in cells fits no integer.
  EXPECT_DOUBLE_EQ(grid("regression_weights1")[1][1], 0.5);
  EXPECT_EQ(grid("regression_regions2")[1][1], 2.0);
}

TEST_F(RegionsTest, RegionsAreRankedByCode) {
  // Row 1 holds the codes 7, 3 and 5, and row 2 holds only 3. The first code met is the highest,
  // so ranks given in the order of finding would fail the checks below.
  build(3, 2, all_zone, [](int r, int c) {
    static const double codes[3] = {7, 3, 5};
    return r == 1 ? codes[c - 1] : 3.0;
  });
  setup_->MakeRegionWeightGrids();
  ASSERT_EQ(setup_->region_count, 3);
  EXPECT_EQ(setup_->highest_region_code, 7);
  ASSERT_NE(setup_->region_ranks, nullptr);
  EXPECT_EQ(setup_->region_ranks[3], 1);
  EXPECT_EQ(setup_->region_ranks[5], 2);
  EXPECT_EQ(setup_->region_ranks[7], 3);
  // The ranks are indexed by code up to the highest one; a code that no cell has keeps rank 0.
  EXPECT_EQ(setup_->region_ranks[4], 0);
  EXPECT_NE(setup_->region_records, nullptr);
  // Region 3 has four cells: (1,2), (2,1), (2,2), (2,3).
  const auto rec = setup_->get_region_record(1);
  EXPECT_DOUBLE_EQ(rec[2], 7.0 / 4);
  EXPECT_DOUBLE_EQ(rec[3], 8.0 / 4);
  EXPECT_EQ(rec[4], 4);
  // Records are fetched by rank, not by code: rank 3 is code 7, whose only cell lies in column 1.
  EXPECT_EQ(setup_->get_region_record(3)[3], 1.0);
}

TEST_F(RegionsTest, InvalidRegionCodesStopTheRanking) {
  struct Case {
    double value;
    int code;
  };
  // The edges of the valid range and fractions: 0.5 is refused and 1.9 accepted, which agrees with
  // codes cut to whole numbers, 0 and 1. An expected code of 0 marks the values that must pass.
  for (const Case k : {Case{kNodata, 3}, Case{0, 3}, Case{-1, 3}, Case{32768, 3}, Case{0.5, 3},
                       Case{32767, 0}, Case{1.9, 0}}) {
    // The odd value sits in one cell only, the last one, so a check that stops at the first cells
    // would miss it.
    build(2, 2, all_zone, [&](int r, int c) { return r == 2 && c == 2 ? k.value : 1.0; });
    if (k.code == 0) {
      EXPECT_NO_THROW(setup_->MakeRegionWeightGrids()) << k.value;
      continue;
    }
    const std::string text = expect_thrown(k.code, [&] { setup_->MakeRegionWeightGrids(); });
    EXPECT_NE(text.find("invalid region code in regions.asc!\n (codes has to be between 1 and "
                        "32767)!\n"),
              std::string::npos)
        << k.value << ": " << text;
  }
  // A nodata region outside the model area does not matter.
  build(2, 2, [](int r, int c) { return r == 2 && c == 2 ? kNodata : 1.0; },
        [](int r, int c) { return r == 2 && c == 2 ? kNodata : 1.0; });
  EXPECT_NO_THROW(setup_->MakeRegionWeightGrids());
}

TEST_F(RegionsTest, ThirtyRegionsAreTheLimit) {
  // The codes 101 to 130 are far above 30, so the limit is on the number of regions and not on
  // their codes.
  build(30, 1, all_zone, [](int, int c) { return 100.0 + c; });
  setup_->MakeRegionWeightGrids();
  EXPECT_EQ(setup_->region_count, 30);

  build(31, 1, all_zone, [](int, int c) { return 100.0 + c; });
  const std::string text = expect_thrown(4, [&] { setup_->MakeRegionWeightGrids(); });
  EXPECT_NE(text.find("too much zones in regions.asc, (max. 30)!\n"), std::string::npos) << text;
}

TEST_F(RegionsTest, ACellSeeingOneOtherRegionOfThreeHasNoThirdWeight) {
  // Bands of codes 1, 2, 3, four columns each; 200 m are 2 cells.
  build(12, 2, all_zone, [](int, int c) { return 1.0 + (c - 1) / 4; },
        "[region_transition_distance]\n200\n");
  setup_->MakeRegionWeightGrids();
  ASSERT_EQ(setup_->region_count, 3);
  double** W1 = grid("regression_weights1");
  double** R2 = grid("regression_regions2");
  double** W2 = grid("regression_weights2");
  double** R3 = grid("regression_regions3");
  double** W3 = grid("regression_weights3");
  // Column 5 (code 2) is next to code 1; code 3 begins 4 cells away.
  EXPECT_DOUBLE_EQ(W1[1][5], 0.75);
  EXPECT_EQ(R2[1][5], 1.0);
  EXPECT_DOUBLE_EQ(W2[1][5], 0.25);
  EXPECT_EQ(R3[1][5], 0.0);
  EXPECT_EQ(W3[1][5], 0.0);
  // Column 1 sees no other region.
  EXPECT_EQ(W1[1][1], 1.0);
  EXPECT_EQ(W2[1][1], 0.0);
  EXPECT_EQ(W3[1][1], 0.0);
  // Own weights, then region and weight for the second and the third place: five grids, as the
  // model has three regions.
  EXPECT_EQ(setup_->written.size(), 5u);
}

TEST_F(RegionsTest, WeightsOfEveryZoneCellSumToOne) {
  // Four quadrants meeting in the middle, and a hole in the model area.
  const int n = 8;
  build(n, n, [](int r, int c) { return r == 7 && c == 2 ? kNodata : 1.0; },
        [](int r, int c) { return 10.0 * (r > 4 ? 2 : 1) + (c > 4 ? 2 : 1); },
        "[region_transition_distance]\n300\n");
  setup_->MakeRegionWeightGrids();
  ASSERT_EQ(setup_->region_count, 4);
  double** R1 = grid("regression_regions");
  double** W1 = grid("regression_weights1");
  double** R2 = grid("regression_regions2");
  double** W2 = grid("regression_weights2");
  double** R3 = grid("regression_regions3");
  double** W3 = grid("regression_weights3");
  int three_way = 0;
  for (int r = 1; r <= n; ++r) {
    for (int c = 1; c <= n; ++c) {
      // The hole has nodata in the weight grids, so it has to be skipped before the sums are
      // taken.
      if (r == 7 && c == 2) {
        EXPECT_EQ(W1[r][c], kNodata);
        EXPECT_EQ(W3[r][c], kNodata);
        continue;
      }
      for (const double w : {W1[r][c], W2[r][c], W3[r][c]}) {
        EXPECT_GE(w, 0) << r << "," << c;
        EXPECT_LE(w, 1) << r << "," << c;
      }
      EXPECT_NEAR(W1[r][c] + W2[r][c] + W3[r][c], 1.0, 1e-12) << r << "," << c;
      // A cell with a third region must name three different ones, or one region would be weighted
      // twice.
      if (R3[r][c] > 0) {
        ++three_way;
        EXPECT_NE(R2[r][c], R1[r][c]);
        EXPECT_NE(R3[r][c], R1[r][c]);
        EXPECT_NE(R3[r][c], R2[r][c]);
      }
    }
  }
  // Guards the checks inside the loop: without any cell of three regions they would pass without
  // having run.
  EXPECT_GT(three_way, 0);
  // The corner cell of code 11 at the meeting point has codes 12 and 21 one
  // cell away (worked by hand: a = 2, b = c = 4, Q = 0.65).
  EXPECT_EQ(R2[4][4], 12);
  EXPECT_EQ(R3[4][4], 21);
  EXPECT_NEAR(W1[4][4], 0.580246912, 1e-8);
  EXPECT_NEAR(W2[4][4], 0.209876544, 1e-8);
  EXPECT_NEAR(W3[4][4], 0.209876544, 1e-8);
}

TEST_F(RegionsTest, ControlFileErrors) {
  // There is no region grid here, and the section is still required: the distance is read even for
  // a model of one region.
  build(2, 2, all_zone, {}, "[other]\n1\n");
  std::string text = expect_thrown(17, [&] { setup_->MakeRegionWeightGrids(); });
  EXPECT_NE(text.find("[region_transition_distance]"), std::string::npos) << text;

  build(2, 2, all_zone, {}, "[region_transition_distance]\nfar\n");
  expect_thrown(17, [&] { setup_->MakeRegionWeightGrids(); });

  build(2, 2, all_zone, {});
  // The file is removed after the object is built, so code 28 shows that MakeRegionWeightGrids
  // opens the control file itself.
  std::filesystem::remove(dir_.file("run.intern"));
  text = expect_thrown(28, [&] { setup_->MakeRegionWeightGrids(); });
  EXPECT_NE(text.find("error opening " + dir_.file("run.intern")), std::string::npos) << text;
}

}  // namespace
