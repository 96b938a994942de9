#include "framework/resampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <vector>

#include "framework/diag_stream.h"
#include "support/temp_dir.h"

namespace {

constexpr double kNd = -9999.0;

// A row-pointer matrix over a contiguous block, rows 0..rows-1.
struct Grid {
  int rows, cols;
  std::vector<double> cells;
  std::vector<double*> ptr;
  Grid(int r, int c, double fill = 0.0) : rows(r), cols(c), cells(std::size_t(r) * c, fill), ptr(r) {
    for (int i = 0; i < r; ++i) ptr[i] = cells.data() + std::size_t(i) * c;
  }
  Grid(std::initializer_list<std::initializer_list<double>> v)
      : Grid(int(v.size()), int(v.begin()->size())) {
    int r = 0;
    for (const auto& row : v) {
      int c = 0;
      for (double x : row) ptr[r][c++] = x;
      ++r;
    }
  }
  double** m() { return ptr.data(); }
  double* operator[](int r) { return ptr[r]; }
};

struct Diag {
  TempDir dir;
  std::ostringstream console, errors;
  DiagStream stream;
  Diag() : stream(dir.file("diag.xml"), 4, env()) {}
  DiagStream::Environment env() {
    DiagStream::Environment e;
    e.console = &console;
    e.errors = &errors;
    return e;
  }
  bool said(const std::string& text) const { return console.str().find(text) != std::string::npos; }
};

template <typename F>
int thrown_code(F&& f) {
  try {
    f();
  } catch (int code) {
    return code;
  }
  return 0;
}

// ------------------------------------------------------------ resampling

struct LinearCase {
  const char* name;
  int src_cols, src_rows;
  double src_xll, src_yll, src_cell;
  int tgt_cols, tgt_rows;
  double tgt_xll, tgt_yll, tgt_cell;
};

// A field a + b x + c y given at the source cell centres must come out
// exactly at every target sample point (the lower-left corner of a target
// cell) that lies between the source centres: bilinear interpolation
// reproduces linear functions.
TEST(Resampling, ReproducesLinearFieldInsideSource) {
  const LinearCase cases[] = {
      {"finer target", 6, 5, 1000.0, 2000.0, 100.0, 23, 19, 1020.0, 2030.0, 25.0},
      {"coarser target", 40, 30, -500.0, 700.0, 10.0, 7, 5, -480.0, 720.0, 55.0},
      {"offset, odd sizes", 9, 11, 12.5, -33.25, 3.7, 13, 17, 13.1, -31.0, 2.3},
  };
  const double a = 3.5, b = 0.021, c = -0.013;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Grid src(k.src_rows, k.src_cols);
    for (int r = 0; r < k.src_rows; ++r)
      for (int col = 0; col < k.src_cols; ++col) {
        const double x = k.src_xll + (col + 0.5) * k.src_cell;
        const double y = k.src_yll + (k.src_rows - 1 - r + 0.5) * k.src_cell;
        src[r][col] = a + b * x + c * y;
      }
    Grid tgt(k.tgt_rows, k.tgt_cols, 123.0);
    resample_bilinear(src.m(), 0, k.src_cols - 1, 0, k.src_rows - 1, k.src_xll, k.src_yll,
                      k.src_cell, k.tgt_xll, k.tgt_yll, k.tgt_cell, tgt.m(), 0, k.tgt_cols - 1,
                      0, k.tgt_rows - 1, nullptr);
    int checked = 0;
    for (int r = 0; r < k.tgt_rows; ++r)
      for (int col = 0; col < k.tgt_cols; ++col) {
        const double x = k.tgt_xll + col * k.tgt_cell;
        const double y = k.tgt_yll + (k.tgt_rows - 1 - r) * k.tgt_cell;
        const bool inside = x >= k.src_xll + 0.5 * k.src_cell &&
                            x <= k.src_xll + (k.src_cols - 0.5) * k.src_cell &&
                            y >= k.src_yll + 0.5 * k.src_cell &&
                            y <= k.src_yll + (k.src_rows - 0.5) * k.src_cell;
        EXPECT_NE(tgt[r][col], 123.0) << "cell " << r << "/" << col << " not visited";
        if (!inside) continue;
        EXPECT_NEAR(tgt[r][col], a + b * x + c * y, 1e-9) << "cell " << r << "/" << col;
        ++checked;
      }
    EXPECT_GT(checked, k.tgt_cols * k.tgt_rows / 3);
  }
}

// Source 3 x 3, cell size 10, lower-left (0, 0): centres x 5, 15, 25 and y 25,
// 15, 5 from the top row down. Value = 100 * column + y of the centre.
Grid edge_source() {
  Grid s(3, 3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) s[r][c] = 100.0 * c + (25.0 - 10.0 * r);
  return s;
}

// Beyond the source the edge rows and columns continue unchanged: nothing is
// extrapolated from the slope at the edge.
TEST(Resampling, ClampsToEdgeRowsAndColumnsOutsideTheCentres) {
  Grid src = edge_source();
  Grid tgt(4, 4);
  // Sample points x = 0, 10, 20, 30 and y = 30, 20, 10, 0 (top row first).
  resample_bilinear(src.m(), 0, 2, 0, 2, 0.0, 0.0, 10.0, 0.0, 0.0, 10.0, tgt.m(), 0, 3, 0, 3,
                    nullptr);
  const double by_col[] = {0.0, 50.0, 150.0, 200.0};
  const double by_row[] = {25.0, 20.0, 10.0, 5.0};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_DOUBLE_EQ(tgt[r][c], by_col[c] + by_row[r]) << r << "/" << c;

  // Far away from the source, still the corner value.
  Grid far(1, 1);
  resample_bilinear(src.m(), 0, 2, 0, 2, 0.0, 0.0, 10.0, -1e12, 1e12, 10.0, far.m(), 0, 0, 0, 0,
                    nullptr);
  EXPECT_DOUBLE_EQ(far[0][0], 25.0);
}

TEST(Resampling, NodataOfAnyOfTheFourCellsWinsEvenWithZeroWeight) {
  Grid src = edge_source();
  src[1][1] = kNd;
  src[0][2] = -12000.0;  // below -9999 counts as nodata as well
  // Sample (5, 5) is the centre of cell (2, 0): the four cells are (2,0),
  // (2,1), (1,0), (1,1); (1,1) has weight 0 but is nodata.
  Grid t1(1, 1);
  resample_bilinear(src.m(), 0, 2, 0, 2, 0.0, 0.0, 10.0, 5.0, 5.0, 10.0, t1.m(), 0, 0, 0, 0,
                    nullptr);
  EXPECT_EQ(t1[0][0], kNd);
  Grid t2(1, 1);
  resample_bilinear(src.m(), 0, 2, 0, 2, 0.0, 0.0, 10.0, 25.0, 25.0, 10.0, t2.m(), 0, 0, 0, 0,
                    nullptr);
  EXPECT_EQ(t2[0][0], kNd);
  // Bottom-left sample whose cells are (2,0) only: unaffected.
  Grid t3(1, 1);
  resample_bilinear(src.m(), 0, 2, 0, 2, 0.0, 0.0, 10.0, 0.0, 0.0, 10.0, t3.m(), 0, 0, 0, 0,
                    nullptr);
  EXPECT_DOUBLE_EQ(t3[0][0], 5.0);
}

TEST(Resampling, MaskNodataIsCopiedWhateverTheSourceHolds) {
  Grid src(2, 2, 7.0);
  Grid mask{{1.0, kNd}, {-12345.0, 0.0}};
  Grid tgt(2, 2);
  resample_bilinear(src.m(), 0, 1, 0, 1, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, tgt.m(), 0, 1, 0, 1,
                    mask.m());
  EXPECT_DOUBLE_EQ(tgt[0][0], 7.0);
  EXPECT_EQ(tgt[0][1], kNd);
  EXPECT_EQ(tgt[1][0], -12345.0);
  EXPECT_DOUBLE_EQ(tgt[1][1], 7.0);
}

TEST(Resampling, WorksOnIndexRangesOtherThanZeroBased) {
  // Rows and columns 1..n, as with matrices addressed from 1.
  Grid src(4, 4, -1.0);
  Grid tgt(3, 3, -1.0);
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 3; ++c) src[r][c] = 10.0 * c;
  resample_bilinear(src.m(), 1, 3, 1, 3, 0.0, 0.0, 10.0, 15.0, 0.0, 10.0, tgt.m(), 1, 2, 1, 2,
                    nullptr);
  EXPECT_DOUBLE_EQ(tgt[1][1], 20.0);
  EXPECT_DOUBLE_EQ(tgt[2][2], 30.0);
  EXPECT_EQ(tgt[0][0], -1.0);  // outside the target range: untouched
}

TEST(Resampling, SourceThatMissesTheModelGridIsFatal) {
  const GridGeometry model{10, 8, 1000.0, 2000.0, 100.0, kNd};
  EXPECT_TRUE(resampling_source_overlaps(5, 5, 1500.0, 2500.0, 100.0, model));
  // Partly overlapping: edge continuation is the designed behaviour.
  EXPECT_TRUE(resampling_source_overlaps(5, 5, 500.0, 1500.0, 110.0, model));
  struct Bad {
    const char* name;
    int cols, rows;
    double xll, yll, cell;
  } bad[] = {
      {"east of the grid", 5, 5, 5000.0, 2000.0, 100.0},
      {"south of the grid", 5, 5, 1000.0, -9000.0, 100.0},
      {"zero cell size", 5, 5, 1000.0, 2000.0, 0.0},
      {"no cells", 0, 5, 1000.0, 2000.0, 100.0},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    Diag d;
    EXPECT_EQ(thrown_code([&] {
                require_resampling_coverage(d.stream, "in/rain.asc", b.cols, b.rows, b.xll, b.yll,
                                            b.cell, model);
              }),
              22);
    EXPECT_TRUE(d.said("grid in/rain.asc (")) << d.console.str();
    EXPECT_TRUE(d.said(") does not cover the model grid (")) << d.console.str();
  }
}

TEST(Resampling, SourceThatCoversTheModelGridOnlyInPartIsWarnedAbout) {
  // Model: 30 columns x 40 rows of 100 m from (1000, 2000).
  const GridGeometry model{30, 40, 1000.0, 2000.0, 100.0, kNd};
  struct Case {
    const char* name;
    int cols, rows;
    double xll, yll, cell;
    bool warned;
    const char* extent;  // the raster's upper-right corner in the warning
  } cases[] = {
      {"same grid", 30, 40, 1000.0, 2000.0, 100.0, false, ""},
      {"finer and larger", 70, 90, 990.0, 1995.0, 50.0, false, ""},
      {"corner off by less than 1 % of a cell", 30, 40, 1000.5, 1999.5, 100.0, false, ""},
      {"one column short", 29, 40, 1000.0, 2000.0, 100.0, true, "3900/6000"},
      {"20 x 20 cells for 30 x 40", 20, 20, 1000.0, 2000.0, 100.0, true, "3000/4000"},
      {"starts east of the model's west edge", 30, 40, 1100.0, 2000.0, 100.0, true, "4100/6000"},
      {"coarse, ends below the north edge", 3, 3, 1000.0, 2000.0, 1000.0, true, "4000/5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Diag d;
    EXPECT_EQ(thrown_code([&] {
                require_resampling_coverage(d.stream, "in/glacier.asc", c.cols, c.rows, c.xll,
                                            c.yll, c.cell, model);
              }),
              0);
    EXPECT_EQ(resampling_source_covers(c.cols, c.rows, c.xll, c.yll, c.cell, model), !c.warned);
    EXPECT_EQ(d.said("grid in/glacier.asc ("), c.warned) << d.console.str();
    if (c.warned) {
      EXPECT_TRUE(d.said(std::string("upper-right corner ") + c.extent + ", cell size"))
          << d.console.str();
      EXPECT_TRUE(d.said("does not cover the model grid (lower-left corner 1000/2000, "
                         "upper-right corner 4000/6000): its edge values are used beyond its "
                         "extent"))
          << d.console.str();
    }
  }
}

// ------------------------------------------------------------ hole filling

// Runs the test in a fresh working directory, where the plain log is written.
struct HoleFilling : ::testing::Test {
  Diag diag;
  std::filesystem::path old_dir = std::filesystem::current_path();
  HoleFilling() { std::filesystem::current_path(diag.dir.path()); }
  ~HoleFilling() override { std::filesystem::current_path(old_dir); }
  std::string plain_log() const { return read_file(diag.dir.file("modell_0.log")); }
  static GridGeometry geometry(const Grid& g) { return {g.cols, g.rows, 0.0, 0.0, 1.0, kNd}; }
};

TEST_F(HoleFilling, FillCodeTwoGivesDefaultInsideAndDropsValuesOutside) {
  Grid grid{{1.0, kNd, 3.0}, {kNd, 5.0, 6.0}, {7.0, 8.0, kNd}};
  Grid ref{{1.0, 1.0, kNd}, {1.0, 1.0, 1.0}, {1.0, 1.0, kNd}};
  fill_holes(diag.stream, grid.m(), ref.m(), geometry(grid), kNd, 2, 42.0, true, true, "z.asc");
  const Grid expected{{1.0, 42.0, kNd}, {42.0, 5.0, 6.0}, {7.0, 8.0, kNd}};
  EXPECT_EQ(grid.cells, expected.cells);
  EXPECT_EQ(plain_log(), "in z.asc: 2 nodata values replaced!\n\n");
  EXPECT_TRUE(diag.said("... z.asc checking nodata values and replace"));
  EXPECT_TRUE(diag.said("In z.asc: 2 nodata values replaced!"));
}

TEST_F(HoleFilling, GridWithoutHoleStaysAsRead) {
  Grid grid{{1.0, 2.0}, {kNd, 4.0}};
  Grid ref{{kNd, 1.0}, {kNd, 1.0}};  // (0,0) lies outside but keeps its value
  const auto before = grid.cells;
  fill_holes(diag.stream, grid.m(), ref.m(), geometry(grid), kNd, 1, 0.0, true, false, "g");
  EXPECT_EQ(grid.cells, before);
  EXPECT_EQ(plain_log(), "");
}

// The neighbour search is a triangle: for k = 1 the cell above, the three
// cells of the hole's row and the five cells of the row below. A cell
// diagonally above lies outside it, one two columns aside below lies inside.
TEST_F(HoleFilling, NeighbourSearchWalksTheTriangle) {
  Grid grid(5, 5, kNd);
  grid[1][3] = 5.0;  // diagonally above the hole at (2, 2): reached at k = 2
  grid[3][4] = 9.0;  // row below, two columns right: reached at k = 1
  Grid ref(5, 5, kNd);
  ref[2][2] = 1.0;
  fill_holes(diag.stream, grid.m(), ref.m(), geometry(grid), kNd, 1, -1.0, true, false, "t.asc");
  EXPECT_EQ(grid[2][2], 9.0);
  EXPECT_EQ(grid[1][3], kNd);  // outside the modelled area: dropped
  EXPECT_EQ(plain_log(),
            "y: 3 x: 3  in t.asc -9999.000000 replaced by 9.000000!\n"
            "in t.asc: 1 nodata values replaced!\n\n");
  EXPECT_TRUE(diag.said("y: 3 x: 3in t.asc: -9999 replaced by 9"));
}

TEST_F(HoleFilling, FilledValuesAreNeverUsedAsNeighbours) {
  // Hole (1,0) takes 7 from the cell above it. Hole (1,1) sees (1,0) before
  // the row below; it must skip the 7 filled there and take 4.
  Grid grid{{7.0, kNd, kNd, kNd}, {kNd, kNd, kNd, kNd}, {kNd, kNd, kNd, 4.0}};
  Grid ref{{kNd, kNd, kNd, kNd}, {1.0, 1.0, kNd, kNd}, {kNd, kNd, kNd, kNd}};
  fill_holes(diag.stream, grid.m(), ref.m(), geometry(grid), kNd, 1, 0.0, true, false, "p");
  EXPECT_EQ(grid[1][0], 7.0);
  EXPECT_EQ(grid[1][1], 4.0);
}

// A value that is not finite (NaN or inf outside the basin, as GIS programs
// write) is no value: the search goes on past it to the next finite one.
TEST_F(HoleFilling, ValuesThatAreNotFiniteAreNoNeighbours) {
  const double nan = std::nan("");
  Grid grid{{nan, HUGE_VAL, nan}, {kNd, kNd, 6.0}, {nan, nan, nan}};
  Grid ref{{kNd, kNd, kNd}, {1.0, 1.0, 1.0}, {kNd, kNd, kNd}};
  fill_holes(diag.stream, grid.m(), ref.m(), geometry(grid), kNd, 1, 0.0, true, false, "n");
  EXPECT_EQ(grid[1][0], 6.0);
  EXPECT_EQ(grid[1][1], 6.0);
}

TEST_F(HoleFilling, HoleBeyondTenRowsIsFatalWithNeighboursAndDefaultWithout) {
  auto make = [] {
    Grid grid(25, 1, kNd);
    grid[0][0] = 3.0;
    return grid;
  };
  Grid ref(25, 1, kNd);
  ref[0][0] = 1.0;
  ref[12][0] = 1.0;  // the only hole, 12 rows below the only value

  Grid grid = make();
  EXPECT_EQ(thrown_code([&] {
              fill_holes(diag.stream, grid.m(), ref.m(), geometry(grid), kNd, 1, 8.0, true,
                         false, "big.asc");
            }),
            25);
  EXPECT_TRUE(diag.said("In big.asc is a too big hole at x/y = 1/13!"));
  EXPECT_EQ(plain_log(), "In big.asc is a too big hole at x/y = 1/13\n!\n");

  Grid grid2 = make();
  fill_holes(diag.stream, grid2.m(), ref.m(), geometry(grid2), kNd, 1, 8.0, false, false, "b");
  EXPECT_EQ(grid2[12][0], 8.0);

  // Within ten rows the value is found.
  Grid grid3 = make();
  Grid ref3(25, 1, kNd);
  ref3[10][0] = 1.0;
  fill_holes(diag.stream, grid3.m(), ref3.m(), geometry(grid3), kNd, 1, 8.0, true, false, "c");
  EXPECT_EQ(grid3[10][0], 3.0);
}

// A file whose nodata value differs from the model's: its nodata cells take
// the model's value and, inside the modelled area, are filled like any hole.
TEST_F(HoleFilling, FileNodataIsConvertedAndItsHolesAreFilled) {
  Grid grid{{-1.0, 2.0}, {kNd, -1.0}};
  Grid ref{{1.0, 1.0}, {1.0, kNd}};
  fill_holes(diag.stream, grid.m(), ref.m(), geometry(grid), -1.0, 2, 0.5, true, false, "f");
  const Grid expected{{0.5, 2.0}, {0.5, kNd}};
  EXPECT_EQ(grid.cells, expected.cells);
}

TEST_F(HoleFilling, OtherFillCodesLeaveTheGridAlone) {
  Grid grid{{-1.0, kNd}};
  const auto before = grid.cells;
  fill_holes(diag.stream, grid.m(), nullptr, geometry(grid), -1.0, 0, 5.0, true, false, "o");
  fill_holes(diag.stream, grid.m(), nullptr, geometry(grid), -1.0, 3, 5.0, true, false, "o");
  EXPECT_EQ(grid.cells, before);
}

TEST_F(HoleFilling, UnwritableLogIsFatal) {
  std::filesystem::create_directory(diag.dir.file("modell_0.log"));
  Grid grid{{kNd}};
  EXPECT_EQ(thrown_code([&] {
              fill_holes(diag.stream, grid.m(), nullptr, geometry(grid), kNd, 2, 0.0, true, false,
                         "x");
            }),
            5);
  EXPECT_TRUE(diag.said("error opening log file modell_0.log"));
}

}  // namespace
