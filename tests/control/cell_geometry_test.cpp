// Cell sizes, coordinates, slope and aspect, land-use layers, the glacier
// check and the radiation-correction switch of the set-up object.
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

// Tests the set-up object's cell geometry on small synthetic grids whose results can be worked out
// by hand. A test calls build() for a fresh pool, context and object, adds the grids it wants to
// count as given, runs one or two of the object's steps and then looks at the pool, the list of
// written files or the captured messages. Rows count from 1 at the northern edge, so elevation and
// y coordinates run against the row number. Coordinate tests read the cell sizes first, while
// slope and land-use tests call their step straight after build().
constexpr double kNodata = -9999;
// Degrees per radian, 180 / pi.
constexpr double kDeg = 57.29577951307855;

// Opens the members the tests need and replaces the grid output by a recorder, so the order and
// names of written grids can be compared without touching the disk.
class SetupUnderTest : public model_setup {
 public:
  explicit SetupUnderTest(const ModuleContext& c) : model_setup(c) { adopt_run_settings(c); }
  using model_setup::cell_weight_grid;
  using model_setup::control_file;
  using model_setup::geometry;
  using model_setup::grid_count;
  using model_setup::multilayer_layer_codes;

  // File names of the grids written, in order; with write_files the grids
  // are written to the output directory as well.
  std::vector<std::string> written;
  bool write_files = false;
  // The write code has to be checked here, during the call, because made grids are back at code 0
  // once read_cell_sizes returns.
  void output_grid(int index, int distributed, bool hold) override {
    written.push_back(grid_pool[index].file_name);
    EXPECT_EQ(grid_pool[index].write_mode, 1) << "a made grid is written with write code 1";
    EXPECT_EQ(distributed, 1);
    EXPECT_FALSE(hold);
    if (write_files) model_setup::output_grid(index, distributed, hold);
  }
};

// Owns what the set-up object only points to: pool, row extents and matrices. A test may call
// build() several times to go through independent cases.
class CellGeometryTest : public ::testing::Test, protected DiagCapture {
 protected:
  CellGeometryTest() { std::filesystem::create_directories(dir_.file("out")); }

  // Builds the set-up object over a zone grid (pool entry 1, "zones.asc")
  // and an optional elevation model (entry 2, "dem.asc").
  void build(int ncols, int nrows, const CellFunction& zone, const CellFunction& elevation = {},
             const std::string& zone_file = "zones.asc") {
    ncols_ = ncols;
    nrows_ = nrows;
    // The context takes a pointer into this vector, so it must stay unchanged until the next
    // build.
    extents_ = extents_of(ncols, nrows, zone, kNodata);
    // A fresh pool and object for every build; grids of an earlier build go
    // with them.
    setup_.reset();
    // The matrices and the old pool go only after the object that was built on them is gone.
    grids_.clear();
    pool_ = std::make_unique<grid_pool_table>();
    ModuleContext c;
    c.log = &diag_;
    c.control_file_name = dir_.file("run.intern");
    c.grid_pool = pool_->entries();
    c.ncols = ncols;
    c.nrows = nrows;
    c.xllcorner = 1000;
    c.yllcorner = 2000;
    c.cellsize = cs_;
    c.nodata = kNodata;
    c.first_row = 1;
    c.last_row = nrows;
    c.row_extents = extents_.data();
    c.WriteAsciiGrids = true;
    c.default_output_directory = dir_.file("out") + "/";
    setup_ = std::make_unique<SetupUnderTest>(c);
    // The zone grid's file name is the stem of the names of made size and coordinate grids:
    // zones.asc leads to zones.intern.csx.
    add_grid(1, "[zone_grid]", zone_file, zone);
    if (elevation) add_grid(2, "[elevation_model]", "dem.asc", elevation);
  }

  // Takes the dimensions from the last build(), which therefore has to come first. The returned
  // rows and columns are indexed from 1.
  double** add_grid(int index, const std::string& id, const std::string& file,
                    const CellFunction& value) {
    return add_cell_grid(*setup_, grids_, index, id, file, ncols_, nrows_, value);
  }

  // A missing id is recorded as a failure and gives null, so entry 0 is not taken for a grid.
  double** pool_grid(const std::string& id) {
    const int index = setup_->find_grid(id, false);
    EXPECT_GT(index, 0) << id;
    return index > 0 ? entry(index).grid : nullptr;
  }

  grid_pool_entry& entry(int index) { return (*pool_)[index]; }

  static double all_zone(int, int) { return 1; }

  std::unique_ptr<grid_pool_table> pool_;
  std::vector<row_extent> extents_;
  std::vector<Matrix> grids_;
  std::unique_ptr<SetupUnderTest> setup_;
  int ncols_ = 0;
  int nrows_ = 0;
  // With 100 the regular cell area is 10000, the reference of the relative areas in the tests
  // below.
  double cs_ = 100;
};

// ---------------------------------------------------------------------------
// Cell sizes

TEST_F(CellGeometryTest, WithoutGivenSizesCellsAreRegularAndTheGridsAreWritten) {
  // A hole in the model area at row 2, column 3.
  build(4, 3, [](int r, int c) { return r == 2 && c == 3 ? kNodata : 7.0; });
  // Passes the calls on to the real output as well, as this test looks for the files on disk.
  setup_->write_files = true;
  setup_->read_cell_sizes();

  double** X = pool_grid("CellSizeX");
  double** Y = pool_grid("CellSizeY");
  double** R = pool_grid("RelCellArea");
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) {
      const bool hole = r == 2 && c == 3;
      // The hole must stay nodata in all three grids; a default size there would make it look like
      // a model cell.
      EXPECT_EQ(X[r][c], hole ? kNodata : cs_);
      EXPECT_EQ(Y[r][c], hole ? kNodata : cs_);
      EXPECT_EQ(R[r][c], hole ? kNodata : 1.0);
    }
  }
  EXPECT_EQ(setup_->written,
            (std::vector<std::string>{"zones.intern.rca", "zones.intern.csx", "zones.intern.csy"}));
  for (const char* name : {"zones.intern.rca", "zones.intern.csx", "zones.intern.csy"}) {
    EXPECT_TRUE(std::filesystem::exists(dir_.file("out/") + name)) << name;
  }
  for (const char* id : {"RelCellArea", "CellSizeX", "CellSizeY"}) {
    // Code 1 was set just for the writing; left in place it would show up here.
    EXPECT_EQ(entry(setup_->find_grid(id, false)).write_mode, 0) << id;
  }
  // The weights used elsewhere are the relative areas themselves, shared by pointer.
  EXPECT_EQ(setup_->cell_weight_grid, R);
  // Counts the three made grids; the zone grid entered by the fixture is not among them.
  EXPECT_EQ(setup_->grid_count, 3);
  EXPECT_NE(console_.str().find("Checking cell sizes for variable Cells..."), std::string::npos);
}

// One combination of given grids with the sizes that must result. The three values are tied by x *
// y = r * 10000, so two of them fix the third.
struct GivenSizes {
  const char* label;
  double x;  // 0: not given
  double y;
  double r;
  double expect_x;
  double expect_y;
  double expect_r;
};

// Joins the fixture with the parameter, so the cases share build() and the recorder.
class CellSizeCombinations : public CellGeometryTest,
                             public ::testing::WithParamInterface<GivenSizes> {};

TEST_P(CellSizeCombinations, MissingGridsFollowFromTheGivenOnes) {
  const GivenSizes& p = GetParam();
  build(3, 2, all_zone);
  // Entry 1 is the zone grid and entry 2 is kept for an elevation model; the given grids follow
  // without gaps.
  int index = 3;
  if (p.x != 0) add_grid(index++, "CellSizeX", "csx.asc", [&](int, int) { return p.x; });
  if (p.y != 0) add_grid(index++, "CellSizeY", "csy.asc", [&](int, int) { return p.y; });
  if (p.r != 0) add_grid(index++, "RelCellArea", "rca.asc", [&](int, int) { return p.r; });
  setup_->read_cell_sizes();

  double** X = pool_grid("CellSizeX");
  double** Y = pool_grid("CellSizeY");
  double** R = pool_grid("RelCellArea");
  for (int r = 1; r <= 2; ++r) {
    for (int c = 1; c <= 3; ++c) {
      EXPECT_NEAR(X[r][c], p.expect_x, 1e-9);
      EXPECT_NEAR(Y[r][c], p.expect_y, 1e-9);
      EXPECT_NEAR(R[r][c], p.expect_r, 1e-12);
    }
  }
  // The flags must tell given from made grids even though all three are in the pool by now.
  EXPECT_EQ(setup_->geometry().cell_size_x_given(), p.x != 0);
  EXPECT_EQ(setup_->geometry().cell_size_y_given(), p.y != 0);
  EXPECT_EQ(setup_->geometry().rel_cell_area_given(), p.r != 0);
  // Only made grids are written, and given ones keep their file names.
  EXPECT_EQ(setup_->written.size(), static_cast<std::size_t>((p.x == 0) + (p.y == 0) + (p.r == 0)));
}

// Worked from x * y = r * 10000: an area of 4 alone gives square cells of 200; 50 * 80 gives 0.4;
// x 50 with area 2 gives y = 20000 / 50 = 400; y 25 with area 0.5 gives x = 5000 / 25 = 200. With
// the area taken as 1, x 50 gives y 200 and y 400 gives x 25.
INSTANTIATE_TEST_SUITE_P(
    CellGeometry, CellSizeCombinations,
    ::testing::Values(GivenSizes{"OnlyRelativeArea", 0, 0, 4, 200, 200, 4},
                      GivenSizes{"SizesWithoutArea", 50, 80, 0, 50, 80, 0.4},
                      GivenSizes{"SizeXAndArea", 50, 0, 2, 50, 400, 2},
                      GivenSizes{"SizeYAndArea", 0, 25, 0.5, 200, 25, 0.5},
                      GivenSizes{"AllConsistent", 50, 80, 0.4, 50, 80, 0.4},
                      // One size alone: the relative area is taken as 1.
                      GivenSizes{"OnlySizeX", 50, 0, 0, 50, 200, 1},
                      GivenSizes{"OnlySizeY", 0, 400, 0, 25, 400, 1}),
    [](const ::testing::TestParamInfo<GivenSizes>& i) { return i.param.label; });

TEST_F(CellGeometryTest, InconsistentSizesStopTheRunEitherWay) {
  // 50 * 80 / 10000 is 0.4; the given area lies 0.00002 above and then below it, so a check that
  // looks at one sign only would fail here.
  for (const double r : {0.4 + 0.00002, 0.4 - 0.00002}) {
    build(2, 2, all_zone);
    add_grid(3, "CellSizeX", "csx.asc", [](int, int) { return 50.0; });
    add_grid(4, "CellSizeY", "csy.asc", [](int, int) { return 80.0; });
    add_grid(5, "RelCellArea", "rca.asc", [&](int, int) { return r; });
    const std::string text = expect_thrown(66, [&] { setup_->read_cell_sizes(); });
    EXPECT_NE(text.find("from csy.asc) times\ncell size X (50, from csx.asc) \ndivided by the mean "
                        "cell area is 0.4 and differs from \nthe relative grid cell size "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("(from rca.asc) by more than 0.001%%\n"), std::string::npos) << text;
  }
  // Within the tolerance the given grids are accepted.
  build(2, 2, all_zone);
  add_grid(3, "CellSizeX", "csx.asc", [](int, int) { return 50.0; });
  add_grid(4, "CellSizeY", "csy.asc", [](int, int) { return 80.0; });
  // Off by 0.000005, a quarter of the deviation refused above.
  add_grid(5, "RelCellArea", "rca.asc", [](int, int) { return 0.400005; });
  EXPECT_NO_THROW(setup_->read_cell_sizes());
}

TEST_F(CellGeometryTest, ZeroOrMissingSizesNameTheCell) {
  build(3, 3, all_zone);
  // Only one cell is zero, so the message can name the right row and column only if the check runs
  // cell by cell.
  add_grid(3, "CellSizeX", "csx.asc", [](int r, int c) { return r == 2 && c == 3 ? 0.0 : 50.0; });
  std::string text = expect_thrown(66, [&] { setup_->read_cell_sizes(); });
  EXPECT_NE(text.find("cell size in x direction is zero at row 2, column 3,\nread from file csx.asc\n"),
            std::string::npos)
      << text;

  build(3, 3, all_zone);
  add_grid(3, "CellSizeY", "csy.asc", [](int r, int c) { return r == 3 && c == 1 ? 0.0 : 50.0; });
  text = expect_thrown(66, [&] { setup_->read_cell_sizes(); });
  EXPECT_NE(text.find("cell size in y direction is zero at row 3, column 1,\nread from file csy.asc"),
            std::string::npos)
      << text;

  // A relative area that is not positive at a model cell cannot give a size.
  build(3, 3, all_zone);
  // The zone grid is valid at this cell, so its nodata value of -9999 is no hole but a missing
  // area, and it is caught as not positive.
  add_grid(3, "RelCellArea", "rca.asc", [](int r, int c) { return r == 1 && c == 2 ? kNodata : 1.0; });
  text = expect_thrown(66, [&] { setup_->read_cell_sizes(); });
  EXPECT_NE(text.find("relative cell area is not positive at row 1, column 2"), std::string::npos)
      << text;
}

TEST_F(CellGeometryTest, FullPoolStopsWithCode12) {
  build(2, 2, all_zone);
  // Entry 1 holds the zone grid and entry 2 stays unnamed, so the three grids to be made cannot
  // all find a place.
  for (int i = 3; i < grid_pool_table::kFullIndex; ++i) entry(i).identifier = "taken";
  const std::string text = expect_thrown(12, [&] { setup_->read_cell_sizes(); });
  EXPECT_NE(text.find("no free grid found in memory (at position 1000)"), std::string::npos) << text;
}

TEST_F(CellGeometryTest, InternNamesCutOnlyTheExtensionOfTheFileName) {
  // Only a dot after the last slash starts an extension: the dots of v1.2 and of the leading ..
  // belong to directories, and a.b.c loses just its last part.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zones.asc", "zones.intern.csx"},
      {"zones", "zones.intern.csx"},
      {"data/v1.2/zones.bin", "data/v1.2/zones.intern.csx"},
      {"../data/zones", "../data/zones.intern.csx"},
      {"a.b.c", "a.b.intern.csx"},
  };
  for (const auto& [zone_file, expected] : cases) {
    build(2, 2, all_zone, {}, zone_file);
    setup_->read_cell_sizes();
    EXPECT_EQ(entry(setup_->find_grid("CellSizeX", false)).file_name, expected);
  }
}

// ---------------------------------------------------------------------------
// Coordinates

TEST_F(CellGeometryTest, RegularCoordinatesAreLowerLeftCorners) {
  build(4, 3, [](int r, int c) { return r == 1 && c == 4 ? kNodata : 1.0; });
  setup_->read_cell_sizes();
  // Drops the size grids written by the step before, so that the final comparison sees the
  // coordinate grids alone.
  setup_->written.clear();
  setup_->make_coordinate_grids();
  double** X = pool_grid("CoordX");
  double** Y = pool_grid("CoordY");
  // Row 3 is the southernmost row, so its first cell carries the corner given in the context.
  EXPECT_EQ(X[3][1], 1000);
  EXPECT_EQ(Y[3][1], 2000);
  EXPECT_EQ(X[1][1], 1000);
  // Two rows of 100 lie below row 1, which gives 2200.
  EXPECT_EQ(Y[1][1], 2000 + 2 * cs_);
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) {
      if (r == 1 && c == 4) {
        EXPECT_EQ(X[r][c], kNodata);
        EXPECT_EQ(Y[r][c], kNodata);
        continue;
      }
      EXPECT_DOUBLE_EQ(X[r][c], 1000 + (c - 1) * cs_);
      EXPECT_DOUBLE_EQ(Y[r][c], 2000 + (3 - r) * cs_);
    }
  }
  EXPECT_EQ(setup_->written, (std::vector<std::string>{"zones.intern.cx", "zones.intern.cy"}));
}

TEST_F(CellGeometryTest, CoordinatesFollowVariableCellSizes) {
  // Sizes grow eastwards and northwards, as cells of a geographic raster
  // differ in size; the relative areas follow from them.
  const int ncols = 4;
  const int nrows = 3;
  // Columns 1 to 4 are 95, 100, 105 and 110 wide, so column 3 starts at 1000 + 95 + 100 = 1195.
  auto size_x = [](int, int c) { return 90.0 + 5 * c; };
  // Rows 1 to 3 are 110, 100 and 90 high.
  auto size_y = [](int r, int) { return 120.0 - 10 * r; };
  build(ncols, nrows, all_zone);
  add_grid(3, "CellSizeX", "csx.asc", size_x);
  add_grid(4, "CellSizeY", "csy.asc", size_y);
  setup_->read_cell_sizes();
  setup_->make_coordinate_grids();
  double** X = pool_grid("CoordX");
  double** Y = pool_grid("CoordY");
  for (int r = 1; r <= nrows; ++r) {
    double x = 1000;
    for (int c = 1; c <= ncols; ++c) {
      EXPECT_DOUBLE_EQ(X[r][c], x) << r << "," << c;
      // Added after the comparison, because a cell's coordinate is its left edge and holds only
      // the widths to its west.
      x += size_x(r, c);
      // Column 1 keeps the regular coordinate; the others add the heights of
      // the cells below.
      double y = 2000;
      // In row 1 this gives 2000 + 2 * 100 = 2200 for column 1, but 2000 + 90 + 100 = 2190 for the
      // other columns.
      if (c == 1) {
        y += (nrows - r) * cs_;
      } else {
        for (int below = nrows; below > r; --below) y += size_y(below, c);
      }
      EXPECT_DOUBLE_EQ(Y[r][c], y) << r << "," << c;
    }
  }
}

// ---------------------------------------------------------------------------
// Slope and aspect

// Slope (degrees) and downslope azimuth (degrees clockwise from north) of
// the plane E = a * east + b * north.
double plane_slope(double a, double b) { return std::atan(std::hypot(a, b)) * kDeg; }
// The slope faces against the gradient, hence the minus signs. With the east part as first
// argument atan2 counts clockwise from north; a plane rising eastwards (0.1, 0) gives -90, shifted
// to 270.
double plane_aspect(double a, double b) {
  double azimuth = std::atan2(-a, -b) * kDeg;
  if (azimuth < 0) azimuth += 360;
  return azimuth;
}
// Shortest way round the circle, needed because 0 and 360 are the same direction: 359 and 1 differ
// by 358, which becomes 2.
double angle_difference(double a, double b) {
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

TEST_F(CellGeometryTest, SlopeAndAspectOfPlanesMatchTheAnalyticValues) {
  struct Plane {
    double a;
    double b;
  };
  for (const Plane p : {Plane{0.1, 0}, Plane{0, 0.1}, Plane{-0.3, 0}, Plane{0, -0.2},
                        Plane{0.1, 0.1}, Plane{0.05, -0.12}, Plane{-0.4, 0.7},
                        Plane{-0.02, -0.5}, Plane{0, 0}}) {
    const int nrows = 5;
    build(6, nrows, all_zone, [&](int r, int c) {
      // Rows count southwards, so the distance to the north is nrows - r; with the bare row number
      // the sign of b would be reversed.
      return 500 + p.a * (c - 1) * cs_ + p.b * (nrows - r) * cs_;
    });
    setup_->make_Slope_and_Aspect();
    double** slope = pool_grid("slope_angle");
    double** aspect = pool_grid("slope_aspect");
    // A flat plane has no direction and must give 0. The formula cannot supply that: atan2 of two
    // negative zeros is -180 degrees, which would become 180.
    const double expected_aspect = p.a == 0 && p.b == 0 ? 0 : plane_aspect(p.a, p.b);
    // Interior cells come from the differences, border cells from the fill.
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= 6; ++c) {
        EXPECT_NEAR(slope[r][c], plane_slope(p.a, p.b), 1e-9) << p.a << "," << p.b;
        // Compared as directions, since a result just below 360 matches an expected 0.
        EXPECT_NEAR(angle_difference(aspect[r][c], expected_aspect), 0, 1e-9)
            << p.a << "," << p.b << " at " << r << "," << c << ": " << aspect[r][c];
      }
    }
  }
  // The named cases of a rising plane.
  EXPECT_NEAR(plane_aspect(0.1, 0), 270, 1e-9);
  // Rising to the north means facing south.
  EXPECT_NEAR(plane_aspect(0, 0.1), 180, 1e-9);
}

TEST_F(CellGeometryTest, MadeGridsAreWrittenAspectFirstUnderTheElevationName) {
  // Made slope and aspect take their names from dem.asc, not from the zone grid.
  build(4, 4, all_zone, [](int r, int c) { return 10.0 * r + c; });
  setup_->make_Slope_and_Aspect();
  EXPECT_EQ(setup_->written, (std::vector<std::string>{"dem.intern.ex", "dem.intern.sl"}));
  EXPECT_NE(console_.str().find("calculating the lokal topography (aspect, slope ...).. "),
            std::string::npos);
}

TEST_F(CellGeometryTest, BorderCellsTakeTheMeanOfTheirValidNeighbours) {
  // A curved surface, so that neighbouring slopes differ.
  build(5, 5, all_zone, [&](int r, int c) { return 0.02 * (c * c * cs_ * cs_) / cs_ + 3.0 * r * r; });
  setup_->make_Slope_and_Aspect();
  double** s = pool_grid("slope_angle");
  // The corner is filled first: its only valid neighbour is (2, 2). The next
  // border cell counts the filled corner.
  EXPECT_DOUBLE_EQ(s[1][1], s[2][2]);
  // Filling runs along the rows and uses values filled before: (1, 3) and (2, 1) are still empty
  // at this moment and do not count, (1, 1) does.
  EXPECT_DOUBLE_EQ(s[1][2], (s[1][1] + s[2][2] + s[2][3]) / 3);
  // (2, 5) was filled one row earlier, while (4, 5) is still empty. Another scan order would
  // change the divisor and the mean.
  EXPECT_DOUBLE_EQ(s[3][5], (s[2][5] + s[2][4] + s[3][4] + s[4][4]) / 4);
}

TEST_F(CellGeometryTest, FilledAspectsAverageAsDirections) {
  // A north-facing slope with a shallow valley along column 4: west of it
  // the aspect is about 10 degrees, east of it about 350. The border cell
  // above the valley faces north, not south.
  build(7, 5, all_zone, [&](int r, int c) {
    // The ground rises by 0.2 per unit southwards and by 0.035 away from column 4 on both sides,
    // so the two flanks are mirror images.
    return 1000 + 0.2 * (r - 1) * cs_ + 0.035 * std::abs(c - 4) * cs_;
  });
  setup_->make_Slope_and_Aspect();
  double** aspect = pool_grid("slope_aspect");
  // atan(0.035 / 0.2) is about 9.9 degrees; the eastern flank has 360 less that, about 350.1.
  EXPECT_NEAR(aspect[2][3], plane_aspect(-0.035, -0.2), 1e-9);
  EXPECT_NEAR(aspect[2][5], plane_aspect(0.035, -0.2), 1e-9);
  // The arithmetic mean of 10 and 350 would be 180, the opposite direction; the limit of 10
  // degrees around north rules it out.
  EXPECT_LT(angle_difference(aspect[1][4], 0), 10) << aspect[1][4];
  EXPECT_LT(angle_difference(aspect[1][5], 0), 11) << aspect[1][5];
}

TEST_F(CellGeometryTest, ElevationGapsStayEmptyAndTheirNeighboursAreFilled) {
  // Two gaps side by side in a plane rising eastwards.
  auto gap = [](int r, int c) { return r == 3 && (c == 3 || c == 4); };
  // 2 per column over cells of 100 is a gradient of 0.02, the value expected below.
  build(7, 6, all_zone, [&](int r, int c) { return gap(r, c) ? kNodata : 2.0 * c; });
  setup_->make_Slope_and_Aspect();
  double** s = pool_grid("slope_angle");
  double** a = pool_grid("slope_aspect");
  // A gap misses a neighbour for its differences and is not filled.
  for (const int c : {3, 4}) {
    // A filled value here would invent terrain where the elevation model has none, although valid
    // neighbours exist.
    EXPECT_EQ(s[3][c], kNodata);
    EXPECT_EQ(a[3][c], kNodata);
  }
  // Cells next to the gaps miss a neighbour as well; they take the plane's
  // values from their neighbours.
  for (const auto& [r, c] : {std::pair{2, 3}, std::pair{3, 2}, std::pair{3, 5}, std::pair{4, 4}}) {
    // On a plane the mean of the neighbours equals the plane's own value, so filled cells can be
    // tested as strictly as computed ones.
    EXPECT_NEAR(s[r][c], plane_slope(0.02, 0), 1e-9) << r << "," << c;
    EXPECT_NEAR(a[r][c], 270, 1e-9) << r << "," << c;
  }
}

TEST_F(CellGeometryTest, GivenSlopeOrAspectIsKept) {
  // Both given: nothing is made.
  build(4, 4, all_zone, [](int, int c) { return 1.0 * c; });
  double** given_slope = add_grid(3, "slope_angle", "sl.asc", [](int, int) { return 12.0; });
  add_grid(4, "slope_aspect", "ex.asc", [](int, int) { return 33.0; });
  setup_->make_Slope_and_Aspect();
  EXPECT_TRUE(setup_->written.empty());
  // Given grids do not count as registered by the object.
  EXPECT_EQ(setup_->grid_count, 0);

  // Only the slope given: the aspect is made, the slope is left alone.
  build(4, 4, all_zone, [](int, int c) { return 10.0 * c; });
  given_slope = add_grid(3, "slope_angle", "sl.asc", [](int, int) { return 12.0; });
  setup_->make_Slope_and_Aspect();
  EXPECT_EQ(setup_->written, std::vector<std::string>{"dem.intern.ex"});
  // Both a border cell and an interior cell are looked at, because the first would be changed by
  // the filling and the second by the differences.
  EXPECT_EQ(given_slope[1][1], 12.0);
  EXPECT_EQ(given_slope[2][2], 12.0);
  EXPECT_NEAR(pool_grid("slope_aspect")[2][2], 270, 1e-9);

  // No elevation model: nothing at all.
  build(4, 4, all_zone);
  setup_->make_Slope_and_Aspect();
  // The lookup gives 0 for an id that is not in the pool, which shows that no grid was registered
  // at all.
  EXPECT_EQ(setup_->find_grid("slope_angle", true), 0);
  EXPECT_EQ(setup_->find_grid("slope_aspect", true), 0);
}

TEST_F(CellGeometryTest, FillNodataCellsLeavesAnIsolatedCellAlone) {
  build(3, 3, all_zone);
  double** g = add_grid(3, "g", "g.asc", [](int, int) { return kNodata; });
  setup_->fill_nodata_cells(2, 2, g);
  // With no valid neighbour there is no mean to form, and the cell keeps its nodata value.
  EXPECT_EQ(g[2][2], kNodata);
  g[1][1] = 4;
  g[3][3] = 8;
  g[2][2] = 100;  // the cell itself does not count
  setup_->fill_nodata_cells(2, 2, g);
  // (4 + 8) / 2; with the cell's own 100 the mean would be above 37.
  EXPECT_EQ(g[2][2], 6);
  // At a corner only the neighbours inside the grid count.
  setup_->fill_nodata_cells(3, 3, g);
  // The only valid neighbour inside the grid is (2, 2) with 6, which replaces the 8 set above: the
  // call overwrites a valid cell too.
  EXPECT_EQ(g[3][3], 6);
}

// ---------------------------------------------------------------------------
// Land-use layers

TEST_F(CellGeometryTest, LayerGridsHoldTheLayerCodesOfEachCellsEntry) {
  // Zone cells: all but (1, 1). Land use holds positions 1 or 2 of the
  // multilayer table; entry 2 has two layers in a three-layer model.
  build(3, 2, [](int r, int c) { return r == 1 && c == 1 ? kNodata : 1.0; });
  // Columns 1 and 2 point to table entry 1, column 3 to entry 2.
  double** landuse = add_grid(3, "landuse", "lu.asc", [](int, int c) { return c == 3 ? 2.0 : 1.0; });
  // Positions count from 1, so element 0 stays empty.
  setup_->multilayer_layer_codes = {{}, {4, 5, 6}, {7, 8}};
  setup_->make_landuse_layer_grids();

  // The longest entry decides the number of layer grids.
  ASSERT_EQ(setup_->get_landuse_layer_count(), 3);
  EXPECT_EQ(setup_->get_landuse_layer(0), landuse);
  // The first index is the layer, with 0 unused. Column 3 has only codes 7 and 8, so its third
  // layer is nodata.
  const std::vector<std::vector<double>> expected_row2 = {
      {}, {4, 4, 7}, {5, 5, 8}, {6, 6, -9999}};
  for (int j = 1; j <= 3; ++j) {
    const std::string id = "landuse" + std::to_string(j);
    const int index = setup_->find_grid(id, false);
    ASSERT_GT(index, 0) << id;
    // Layer grids carry the bare id as file name, without the intern form of the other made grids.
    EXPECT_EQ(entry(index).file_name, id);
    EXPECT_EQ(entry(index).grid, setup_->get_landuse_layer(j));
    double** g = entry(index).grid;
    EXPECT_EQ(g[1][1], kNodata);
    for (int c = 1; c <= 3; ++c) EXPECT_EQ(g[2][c], expected_row2[j][c - 1]) << id << " col " << c;
  }
  EXPECT_EQ(setup_->grid_count, 3);
}

TEST_F(CellGeometryTest, LayerGridsLeaveCellsOfOtherProcessesEmpty) {
  build(3, 1, all_zone);
  add_grid(3, "landuse", "lu.asc", [](int, int) { return 1.0; });
  // The middle cell belongs to region 1, the outer ones to region 0, which is the region filled
  // here.
  add_grid(4, "MPIRegions", "mpi.asc", [](int, int c) { return c == 2 ? 1.0 : 0.0; });
  setup_->multilayer_layer_codes = {{}, {4}};
  setup_->make_landuse_layer_grids();
  double** g = setup_->get_landuse_layer(1);
  EXPECT_EQ(g[1][1], 4);
  EXPECT_EQ(g[1][2], kNodata);
  EXPECT_EQ(g[1][3], 4);
}

TEST_F(CellGeometryTest, LayerGridsWithoutLandUseOrWithAStrayPosition) {
  build(2, 2, all_zone);
  setup_->multilayer_layer_codes = {{}, {4, 5}};
  setup_->make_landuse_layer_grids();
  // Without a land-use grid the step ends quietly: no layer 0, no new pool entry, no exception.
  EXPECT_EQ(setup_->get_landuse_layer(0), nullptr);
  EXPECT_EQ(setup_->find_grid("landuse1", true), 0);

  // A position outside the table would read past it: the run stops.
  build(2, 2, all_zone);
  // Only the last cell holds position 3, one past the two entries of the table, so the message
  // must name exactly this cell and the valid range.
  add_grid(3, "landuse", "lu.asc", [](int r, int c) { return r == 2 && c == 2 ? 3.0 : 1.0; });
  setup_->multilayer_layer_codes = {{}, {4, 5}, {6, 7}};
  const std::string text = expect_thrown(311, [&] { setup_->make_landuse_layer_grids(); });
  EXPECT_NE(text.find("at row 2, column 2 in grid lu.asc is no entry of the multilayer land-use "
                      "table (1 to 2)"),
            std::string::npos)
      << text;
}

// ---------------------------------------------------------------------------
// Glacier grid and radiation-correction switch

TEST_F(CellGeometryTest, MissingIceFirnGridIsOnlyReported) {
  // The elevation model is given merely to occupy entry 2; with albedo at 3 the first free entry
  // is 4, the position the message names.
  build(2, 2, all_zone, all_zone);
  add_grid(3, "albedo", "a.asc", all_zone);
  setup_->check_ice_firn_grid();
  EXPECT_NE(console_.str().find("ice-grid not found in memory (at position 4)"), std::string::npos)
      << console_.str();

  // Found also behind a free entry.
  console_.str("");
  // Entries 4 and 5 stay free, so a search that ended at the first free entry would miss the grid.
  add_grid(6, "ice_firn", "ice.asc", all_zone);
  setup_->check_ice_firn_grid();
  EXPECT_EQ(console_.str().find("ice-grid not found"), std::string::npos);
}

TEST_F(CellGeometryTest, RadiationCorrectionSwitchIsRead) {
  build(2, 2, all_zone);
  // The section is not the first one in the file, so the reader has to search for its heading; of
  // the line below it only the number 2 is taken.
  const std::string path =
      dir_.write("run.intern", "[model_time]\n1\n\n[radiation_correction]\n2 switch\n");
  ASSERT_TRUE(setup_->control_file.open(path));
  setup_->read_radiation_correction();
  EXPECT_EQ(setup_->get_radiation_correction(), 2);

  dir_.write("other.intern", "[model_time]\n1\n");
  // The same object reads a second file, so the first has to be closed before the next open.
  setup_->control_file.close();
  ASSERT_TRUE(setup_->control_file.open(dir_.file("other.intern")));
  // The switch has no default: a control file without the section stops the run with 17 and names
  // the section.
  const std::string text = expect_thrown(17, [&] { setup_->read_radiation_correction(); });
  EXPECT_NE(text.find("[radiation_correction]"), std::string::npos) << text;
}

}  // namespace
