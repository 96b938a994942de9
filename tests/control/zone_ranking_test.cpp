/*
 * Tests how the cells of a zone grid become ranked zone records, and how the grid's header is read
 * to place the model. The ranking tests skip the file stages: they put a small matrix straight
 * into the pool, set the grid's dimensions by hand and call the ranking, whose records, ranks and
 * row extents are then read back; the extents also bound the search for the highest elevation. The
 * header tests run the first two set-up stages, exchange the zone grid's file name and read the
 * header from ASCII or binary files. Refused input is checked by code and message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "control/setup_fixture.h"
#include "support/grid_header_cases.h"

namespace {

constexpr double N = -9999;

class SetupZoneRankingTest : public SetupFixture {
 protected:
  // A set-up object whose zone grid (pool entry 1) holds rows of values.
  TestSetup& with_zones(const std::vector<std::vector<double>>& rows, double cell_size = 100) {
    TestSetup& s = make_setup();
    s.nrows = static_cast<int>(rows.size());
    s.ncols = static_cast<int>(rows[0].size());
    s.nodata = N;
    s.cellsize = cell_size;
    s.first_row = 1;
    s.last_row = s.nrows;
    // The pool entry gets just the row pointers, while zones_ keeps the memory. It is a member so
    // that the values outlive this call and are still there when rank() runs.
    zones_ = grid(rows);
    entry(1).file_name = "zones.asc";
    entry(1).grid = zones_.rows();
    return s;
  }
  // The matrix comes from the current set-up, so make_setup() must have run before. Its indices
  // start at 1, those of the vectors at 0.
  Matrix grid(const std::vector<std::vector<double>>& rows) {
    const int nrows = static_cast<int>(rows.size());
    const int ncols = static_cast<int>(rows[0].size());
    Matrix m = setup_->matrix(1, nrows, 1, ncols, nrows);
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) m[r][c] = rows[r - 1][c - 1];
    }
    return m;
  }
  // Without relative areas each cell has the weight 1, so the weights equal the cell counts.
  void rank(double** relative_area = nullptr) {
    setup_->rank_zones(pool_->entries(), relative_area, setup_->ncols, setup_->nrows,
                       setup_->nodata);
  }
  Matrix zones_;
};

TEST_F(SetupZoneRankingTest, RanksByCodeWithCountsExtentsAndAreaShares) {
  TestSetup& s = with_zones({{7, 7, N, 3}, {N, N, N, N}, {5, 3, 3, N}});
  rank();
  ASSERT_EQ(s.get_zone_count(), 3);
  EXPECT_EQ(s.get_highest_zone_code(), 7);
  const zone_stat_record* z = s.get_zone_records();
  // Codes met in the order 7, 3, 5 are ranked 3, 1, 2.
  EXPECT_EQ(s.get_zone_ranks()[3], 1);
  EXPECT_EQ(s.get_zone_ranks()[5], 2);
  EXPECT_EQ(s.get_zone_ranks()[7], 3);
  EXPECT_EQ(s.get_zone_ranks()[4], 0);
  const double codes[] = {0, 3, 5, 7};
  const double counts[] = {0, 3, 1, 2};
  for (int k = 1; k <= 3; ++k) {
    EXPECT_DOUBLE_EQ(z[k].zone_code, codes[k]);
    EXPECT_DOUBLE_EQ(z[k].value_sum, counts[k]);
    EXPECT_DOUBLE_EQ(z[k].weight_sum, counts[k]);
    EXPECT_DOUBLE_EQ(z[k].effective_weight, counts[k]);
    // Shares are relative to the 6 zone cells: 3/6, 1/6 and 2/6.
    EXPECT_DOUBLE_EQ(z[k].area_share, counts[k] / 6.0);
  }
  // Record 0 is no zone. Its area_share holds the area of all zones in km2, not a share: 6 x 100 x
  // 100 m2 = 60000 m2 = 0.06 km2.
  EXPECT_DOUBLE_EQ(z[0].weight_sum, 0);
  EXPECT_DOUBLE_EQ(z[0].area_share, 0.06);  // 6 cells of 100 m x 100 m in km2

  const row_extent* e = s.get_row_extents();
  // An extent runs from the first to the last zone cell of a row and may enclose nodata, as column
  // 3 does here. For an empty row the bounds 0 and -1 make a loop from first to last run zero
  // times.
  EXPECT_EQ(e[1].first_col, 1);
  EXPECT_EQ(e[1].last_col, 4);
  EXPECT_EQ(e[2].first_col, 0);  // a row without zone cells
  EXPECT_EQ(e[2].last_col, -1);
  EXPECT_EQ(e[3].first_col, 1);
  EXPECT_EQ(e[3].last_col, 3);
}

TEST_F(SetupZoneRankingTest, RelativeCellAreasWeightTheShares) {
  with_zones({{1, 1, 2}});
  // The areas of zone 1 add up to 0.5 + 1.5 = 2, the same as the single cell of zone 2, so both
  // get half. By cell count the shares would be 2/3 and 1/3.
  Matrix areas = grid({{0.5, 1.5, 2.0}});
  rank(areas.rows());
  const zone_stat_record* z = setup_->get_zone_records();
  EXPECT_DOUBLE_EQ(z[1].weight_sum, 2.0);
  EXPECT_DOUBLE_EQ(z[1].effective_weight, 2.0);
  EXPECT_DOUBLE_EQ(z[1].value_sum, 2.0);  // still the cell count
  EXPECT_DOUBLE_EQ(z[1].area_share, 0.5);
  EXPECT_DOUBLE_EQ(z[2].area_share, 0.5);
  // The total area is weighted too: 4 x 10000 m2 = 0.04 km2, where three unweighted cells would
  // give 0.03.
  EXPECT_DOUBLE_EQ(z[0].area_share, 0.04);
}

TEST_F(SetupZoneRankingTest, FractionalCodesTruncateTowardZero) {
  // 5.7 and 5.2 fall together into zone 5, and 0.9 becomes code 0, which is a valid zone. 32767 is
  // the highest code allowed.
  TestSetup& s = with_zones({{5.7, 5.2, 0.9, 32767}});
  rank();
  ASSERT_EQ(s.get_zone_count(), 3);
  EXPECT_EQ(s.get_zone_ranks()[0], 1);
  EXPECT_EQ(s.get_zone_ranks()[5], 2);
  EXPECT_EQ(s.get_zone_ranks()[32767], 3);
  EXPECT_DOUBLE_EQ(s.get_zone_records()[2].zone_code, 5);  // the code, not the cell value
  EXPECT_DOUBLE_EQ(s.get_zone_records()[2].value_sum, 2);
}

TEST_F(SetupZoneRankingTest, InvalidCodesAndEmptyGridsAreFatal) {
  // Just below the range, just above it, and far beyond what an int can hold. Converting the last
  // one to int is undefined in C++, so the range has to be checked on the double.
  for (double code : {-1.0, 32768.0, 1e300}) {
    SCOPED_TRACE(code);
    with_zones({{1, code}});
    const std::string log = expect_thrown(3, [&] { rank(); });
    EXPECT_NE(log.find("invalid zone code in zones.asc!\n (codes has to be between 0 and 32767)!"),
              std::string::npos);
  }
  // A grid without any zone has its own code, 7, so it can be told from a bad zone code.
  with_zones({{N, N}, {N, N}});
  const std::string log = expect_thrown(7, [&] { rank(); });
  EXPECT_NE(log.find("all cells in the zone grid zones.asc are NODATA!"), std::string::npos);
}

TEST_F(SetupZoneRankingTest, AtMost16000Zones) {
  std::vector<double> codes;
  // Codes 0 to 15999 in a single row give exactly 16000 zones, the last count that is accepted;
  // one more distinct code is refused. The limit is on the number of zones, not on the code, which
  // may go up to 32767.
  for (int i = 0; i < 16000; ++i) codes.push_back(i);
  with_zones({codes});
  rank();
  EXPECT_EQ(setup_->get_zone_count(), 16000);

  codes.push_back(16000);
  with_zones({codes});
  const std::string log = expect_thrown(4, [&] { rank(); });
  EXPECT_NE(log.find("too much zones in zones.asc, (max. 16000)!"), std::string::npos);
}

TEST_F(SetupZoneRankingTest, MaximumElevationInsideTheExtents) {
  TestSetup& s = with_zones({{N, 1, 1, N}, {1, 1, N, N}});
  // The search for the maximum uses the row extents, so the zones have to be ranked first.
  rank();
  // The cell (1, 4) lies outside the extent of row 1; (2, 3) holds nodata
  // outside the zones but inside no extent either.
  Matrix dem = grid({{5000, 900, 950, 4000}, {700, 720, 3000, 800}});
  entry(2).grid = dem.rows();
  // The extents are columns 2-3 in row 1 and 1-2 in row 2, leaving 900, 950, 700 and 720. The
  // higher values 5000, 4000 and 3000 lie outside them.
  EXPECT_DOUBLE_EQ(s.compute_max_elevation(2), 950);

  Matrix empty = grid({{N, N, N, N}, {N, N, N, N}});
  entry(2).grid = empty.rows();
  // Without a single valid elevation the result is the nodata value.
  EXPECT_DOUBLE_EQ(s.compute_max_elevation(2), -9999);
}

// --- Zone-grid header ---

class SetupZoneHeaderTest : public SetupFixture {
 protected:
  // Returns columns, rows, x and y of the lower left corner, cell size and nodata value, in that
  // order, so that one comparison covers the whole header.
  std::array<double, 6> header(const std::string& name) {
    TestSetup& s = make_setup();
    s.setup_step(done_);  // stage 0: output settings and the input directory
    s.setup_step(done_);  // stage 1: the zone grid's file name
    // Set after stage 1, which stores the name from the control file and would overwrite an
    // earlier change.
    entry(1).file_name = name;
    // The reader wants int references for the two counts, while the array holds doubles; hence the
    // detour through locals.
    int columns = 0;
    int rows = 0;
    std::array<double, 6> h{};
    s.read_zone_grid_header(columns, rows, h[2], h[3], h[4], h[5]);
    h[0] = columns;
    h[1] = rows;
    return h;
  }
  template <typename T>
  std::string binary(const std::string& name, std::vector<T> values) {
    // Copies the values byte by byte as they lie in memory, without any text, so T decides whether
    // the file is a float or a double grid.
    std::string bytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
    return dir_.write(name, bytes);
  }
  bool done_ = false;
};

TEST_F(SetupZoneHeaderTest, ReadsAsciiInBothCasesAndBinaryGrids) {
  const std::array<double, 6> expected = {4, 3, 1000, 2000, 100, -9999};
  dir_.write("lower.asc", kZoneGrid);
  EXPECT_EQ(header("lower.asc"), expected);
  // A row count of 3.7 is cut down to 3.
  dir_.write("upper.asc",
             "NCOLS 4\nNROWS 3.7\nXLLCORNER 1000\nYLLCORNER 2000\nCELLSIZE 100\nNODATA_VALUE -9999\n");
  EXPECT_EQ(header("upper.asc"), expected);

  // A binary header has 12 values. Doubles and floats must give the same result, with the reader
  // finding out from the content which of the two it has.
  binary<double>("d.bin", {4, 3, 1000, 2000, 100, -9999, 6, 1, 7, 21, 3.5, 1});
  EXPECT_EQ(header("d.bin"), expected);
  // The stored header is indexed from 1: element 10 is the tenth value, 21, and element 12 the
  // last one.
  EXPECT_DOUBLE_EQ(setup_->get_zone_grid_header()[10], 21);
  binary<float>("f.bin", {4, 3, 1000, 2000, 100, -9999, 6, 1, 7, 21, 3.5, 1});
  EXPECT_EQ(header("f.bin"), expected);
  EXPECT_DOUBLE_EQ(setup_->get_zone_grid_header()[12], 1);
}

// The model grid of a zone grid whose header gives the centre of its
// south-west cell has its corner half a cell to the west and south; the
// other keys are read by position as ever.
TEST_F(SetupZoneHeaderTest, CentreKeysGiveTheCornerHalfACellAway) {
  const std::array<double, 6> expected = {4, 3, 1000, 2000, 100, -9999};
  // Half a cell is 50, so 1050 and 2050 become 1000 and 2000.
  dir_.write("centre.asc",
             "ncols 4\nnrows 3\nxllcenter 1050\nyllcenter 2050\ncellsize 100\nNODATA_value -9999\n");
  EXPECT_EQ(header("centre.asc"), expected);
  // The stored header holds the converted corner as well, not the centre read from the file.
  EXPECT_DOUBLE_EQ(setup_->get_zone_grid_header()[3], 1000);
  dir_.write("upper.asc",
             "NCOLS 4\nNROWS 3\nXLLCENTER 1050\nYLLCENTER 2050\nCELLSIZE 100\nNODATA_VALUE -9999\n");
  EXPECT_EQ(header("upper.asc"), expected);
  // With only one of the two centre keys nothing is shifted: x stays 1000 and does not become 950.
  dir_.write("mixed.asc",
             "ncols 4\nnrows 3\nxllcenter 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n");
  EXPECT_EQ(header("mixed.asc"), expected);
}

TEST_F(SetupZoneHeaderTest, UnreadableHeadersAreFatal) {
  // A file that can't be opened gives 21; one that opens but can't be understood gives 22.
  std::string log = expect_thrown(21, [&] { header("missing.asc"); });
  EXPECT_NE(log.find("error opening " + dir_.file("missing.asc")), std::string::npos);

  // The sixth value is -1 where the readable headers have -9999, and the file is accepted neither
  // as float nor as double.
  binary<double>("nodata.bin", {4, 3, 1000, 2000, 100, -1, 0, 0, 0, 0, 0, 0});
  log = expect_thrown(22, [&] { header("nodata.bin"); });
  EXPECT_NE(log.find("could not recognise file format (ascii, float or double) for "),
            std::string::npos);

  // The format is recognised, but the file ends after seven values, so the eighth is the first one
  // missing. The message says "double" for a float file too.
  binary<float>("short.bin", {4, 3, 1000, 2000, 100, -9999, 6});
  log = expect_thrown(22, [&] { header("short.bin"); });
  EXPECT_NE(log.find("error reading double value #8 from the header of "), std::string::npos);

  dir_.write("cut.asc", "ncols 4\nnrows 3\nxllcorner 1000\n");
  log = expect_thrown(22, [&] { header("cut.asc"); });
  EXPECT_NE(log.find("error reading " + dir_.file("cut.asc")), std::string::npos);

  // The header is complete and readable, but a grid without columns is refused.
  dir_.write("zero.asc",
             "ncols 0\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n");
  expect_thrown(22, [&] { header("zero.asc"); });
}

// The model grid is placed by the zone grid's header: a header that places
// it nowhere is refused where it is read, naming the file, the key and its
// value, in ASCII and binary zone grids alike.
TEST_F(SetupZoneHeaderTest, HeadersThatPlaceNoGridAreFatal) {
  for (const grid_header_case& c : non_finite_grid_headers()) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.write("zones.asc", c.header);
    // An empty reason marks a header that must be accepted; it shows that the check doesn't refuse
    // good headers along with the bad ones.
    if (*c.reason == '\0') {
      EXPECT_EQ(header("zones.asc"), (std::array<double, 6>{4, 3, 1000, 2000, 100, -9999}));
      continue;
    }
    const std::string log = expect_thrown(22, [&] { header("zones.asc"); });
    EXPECT_NE(log.find("error reading " + path + ": " + c.reason), std::string::npos) << log;
  }
  // Infinity as the fifth value, the cell size. The format must still be recognised, so that the
  // message can name the key and not just an unknown format.
  binary<double>("d.bin", {4, 3, 1000, 2000, INFINITY, -9999, 6, 1, 7, 21, 3.5, 1});
  std::string log = expect_thrown(22, [&] { header("d.bin"); });
  EXPECT_NE(log.find("header value cellsize inf is not a finite number"), std::string::npos) << log;
  // The same for floats, with nan in third place, the x corner.
  binary<float>("f.bin", {4, 3, NAN, 2000, 100, -9999, 6, 1, 7, 21, 3.5, 1});
  log = expect_thrown(22, [&] { header("f.bin"); });
  EXPECT_NE(log.find("header value xllcorner nan is not a finite number"), std::string::npos) << log;
}

}  // namespace
