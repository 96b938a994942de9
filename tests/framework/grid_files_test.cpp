#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstring>
#include <utility>
#include <vector>

#include "framework/signals.h"
#include "grid_object_fixture.h"
#include "support/memory_limit.h"

namespace {

constexpr double kNoData = -9999;

// Model grid of the fixture: 4 columns, 3 rows, corner (1000, 2000), cells of 100.
const char* kAsciiHeader =
    "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value -9999\n";

template <typename T>
std::string binary_file(const std::vector<double>& header, const std::vector<double>& values) {
  std::string bytes;
  auto put = [&](double v) {
    const T t = static_cast<T>(v);
    bytes.append(reinterpret_cast<const char*>(&t), sizeof t);
  };
  for (double v : header) put(v);
  for (double v : values) put(v);
  return bytes;
}

template <typename T>
std::vector<double> read_binary(const std::string& path) {
  const std::string bytes = read_file(path);
  std::vector<double> values(bytes.size() / sizeof(T));
  for (std::size_t i = 0; i < values.size(); ++i) {
    T t;
    std::memcpy(&t, bytes.data() + i * sizeof(T), sizeof t);
    values[i] = t;
  }
  return values;
}

class GridFiles : public GridObjectFixture {
 protected:
  // Reads a grid from the input directory into a new matrix.
  Matrix read(const std::string& name, int fill_code = 0, double default_value = 0) {
    Matrix m;
    object_->read_grid(name, m, {.fill_code = fill_code, .default_value = default_value});
    return m;
  }
  // Values of rows 1..3, columns 1..4 in file order.
  static std::vector<double> cells(const Matrix& m, int rows = 3, int cols = 4) {
    std::vector<double> v;
    for (int r = 1; r <= rows; ++r) {
      for (int c = 1; c <= cols; ++c) v.push_back(m[r][c]);
    }
    return v;
  }
  Matrix grid_of(const std::vector<double>& values) {
    Matrix m = object_->matrix(1, 3, 1, 4, 3);
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) m[r][c] = values[static_cast<std::size_t>((r - 1) * 4 + c - 1)];
    }
    return m;
  }
};

TEST_F(GridFiles, AsciiLayoutIsExact) {
  Matrix g = grid_of({1, 2.5, -3, 1e-05, 123456789, 0.1 + 0.2, 0, -0.5, 7, 8, 9, 10});
  object_->write_grid("a.asc", g.rows(), true, false, false);
  EXPECT_EQ(read_file(out("a.asc")),
            "ncols\t4\nnrows\t3\nxllcorner\t1000.000000\nyllcorner\t2000.000000\n"
            "cellsize\t100.000000\nnodata_value\t-9999.000000\n"
            "1\t2.5\t-3\t1e-05\n1.23457e+08\t0.3\t0\t-0.5\n7\t8\t9\t10\n");
}

TEST_F(GridFiles, RoundTripInEveryFormat) {
  const std::vector<double> values = {0.5, -2.25, 1024, 3, kNoData, 0.0625, 65536, -7,
                                      0.125, 12, 13, 14};
  Matrix g = grid_of(values);
  struct Format {
    const char* name;
    bool ascii, doubles;
  };
  for (const Format f : {Format{"g.asc", true, false}, Format{"g.dbl", false, true},
                         Format{"g.flt", false, false}}) {
    object_->write_grid(f.name, g.rows(), f.ascii, f.doubles, false);
    std::filesystem::copy_file(out(f.name), in(f.name));
    EXPECT_EQ(cells(read(f.name)), values) << f.name;
  }
  // ASCII values read back as the digits printed, not as the values before.
  Matrix odd = grid_of({1234567, 0.1 + 0.2, 1.0 / 3, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  object_->write_grid("odd.asc", odd.rows(), true, false, false);
  std::filesystem::copy_file(out("odd.asc"), in("odd.asc"));
  const std::vector<double> back = cells(read("odd.asc"));
  EXPECT_EQ(back[0], 1234570.0);
  EXPECT_EQ(back[1], 0.3);
  EXPECT_EQ(back[2], 0.333333);
}

TEST_F(GridFiles, BinaryHeaderCarriesTheStatistics) {
  Matrix g = grid_of({1, 2, 3, 4, kNoData, 6, 7, 8, 9, 10, 11, 12});
  std::vector<row_extent> extents = {{0, -1}, {1, 4}, {2, 3}, {1, 4}};
  object_->row_extents = extents.data();
  object_->write_grid("s.dbl", g.rows(), false, true, false);

  // The caller's grid lost the cells outside the extent of row 2.
  EXPECT_EQ(g[2][1], kNoData);
  EXPECT_EQ(g[2][4], kNoData);
  const std::vector<double> counted = {1, 2, 3, 4, 6, 7, 9, 10, 11, 12};
  double sum = 0, squares = 0;
  for (double v : counted) sum += v;
  const double mean = sum / counted.size();
  for (double v : counted) squares += (v - mean) * (v - mean);
  const double sd = std::sqrt(squares / (counted.size() - 1));

  const std::vector<double> file = read_binary<double>(out("s.dbl"));
  ASSERT_EQ(file.size(), 12u + 12u);
  EXPECT_EQ(std::vector<double>(file.begin(), file.begin() + 6),
            (std::vector<double>{4, 3, 1000, 2000, 100, kNoData}));
  EXPECT_EQ(file[6], 10);
  EXPECT_EQ(file[7], 1);
  EXPECT_EQ(file[8], 12);
  EXPECT_EQ(file[9], sum);
  EXPECT_DOUBLE_EQ(file[10], mean);
  EXPECT_NEAR(file[11], sd, 1e-12);

  // The float form: same header, six statistics at byte 24.
  object_->write_grid("s.flt", g.rows(), false, false, false);
  const std::vector<double> f = read_binary<float>(out("s.flt"));
  ASSERT_EQ(f.size(), 24u);
  EXPECT_EQ(f[6], 10);
  EXPECT_EQ(f[9], sum);
  EXPECT_EQ(f[12], 1);
  EXPECT_EQ(f[23], 12);
}

TEST_F(GridFiles, BinaryStatisticsOfFewCells) {
  Matrix g = grid_of(std::vector<double>(12, kNoData));
  object_->write_grid("none.dbl", g.rows(), false, true, false);
  std::vector<double> file = read_binary<double>(out("none.dbl"));
  EXPECT_EQ(std::vector<double>(file.begin() + 6, file.begin() + 12),
            (std::vector<double>{0, 0, 0, 0, kNoData, kNoData}));
  g[1][2] = 5;
  g[3][3] = 7;
  object_->write_grid("two.dbl", g.rows(), false, true, false);
  file = read_binary<double>(out("two.dbl"));
  EXPECT_EQ(std::vector<double>(file.begin() + 6, file.begin() + 12),
            (std::vector<double>{2, 5, 7, 12, 6, kNoData}));
}

TEST_F(GridFiles, PartialWriterKeepsTheGridAndWeightsByCellArea) {
  Matrix g = grid_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  std::vector<row_extent> extents = {{0, -1}, {1, 4}, {2, 3}, {0, -1}};
  object_->row_extents = extents.data();
  Matrix weights = object_->matrix(1, 3, 1, 4, 3);
  for (int r = 1; r <= 3; ++r) std::fill_n(weights[r], 5, 0.5);
  weights[2][2] = 2;
  object_->cell_weight_grid = weights.rows();
  object_->write_grid_partial("p.dbl", g.rows(), false, true, false);
  EXPECT_EQ(cells(g), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // Row 1: weights 0.5; row 2: columns 2 and 3 only; row 3 has no extent:
  // all its cells with weight 1.
  const double count = 4 * 0.5 + 2 + 0.5 + 4;
  const double sum = (1 + 2 + 3 + 4) * 0.5 + 6 * 2 + 7 * 0.5 + (9 + 10 + 11 + 12);
  const std::vector<double> file = read_binary<double>(out("p.dbl"));
  EXPECT_EQ(file[6], count);
  EXPECT_EQ(file[9], sum);
  EXPECT_DOUBLE_EQ(file[10], sum / count);
  EXPECT_EQ(std::vector<double>(file.begin() + 12, file.end()),
            (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST_F(GridFiles, MissingRowsAreWrittenAsNodata) {
  make_object(ModelGeometry{4, 3, 1000, 2000, 100, -1});
  Matrix strip = object_->matrix(1, 2, 1, 4, 3);  // row 3 missing
  object_->write_grid_partial("p.asc", strip.rows(), true, false, false);
  object_->write_grid("w.asc", strip.rows(), true, false, false);
  const std::string p = read_file(out("p.asc"));
  const std::string w = read_file(out("w.asc"));
  EXPECT_EQ(p.substr(p.size() - 32), "0\t0\t0\t0\n-9999\t-9999\t-9999\t-9999\n");
  EXPECT_EQ(w.substr(w.size() - 20), "0\t0\t0\t0\n-1\t-1\t-1\t-1\n");
}

// The rows of a text grid are formatted on several threads: the file keeps
// the row order and is the same as on one thread (grids and stacks).
TEST_F(GridFiles, TextFilesDoNotDependOnTheThreadCount) {
  make_object(ModelGeometry{5, 301, 1000, 2000, 100, -1});
  Matrix g = object_->matrix(1, 301, 1, 5, 3);
  Matrix3D s = object_->alloc_3d_matrix(1, 301, 1, 5, 1, 0);
  for (int r = 1; r <= 301; ++r) {
    for (int c = 1; c <= 5; ++c) {
      g[r][c] = r * 10 + c + 0.25;
      for (int l = 0; l < 2; ++l) s[r][c][l] = -(r * 100 + c * 10 + l);
    }
  }
  const int threads = omp_get_max_threads();
  std::string text[2], stack[2];
  for (int run = 0; run < 2; ++run) {
    omp_set_num_threads(run == 0 ? 1 : 4);
    object_->write_grid("t.asc", g.rows(), true, false, false);
    object_->write_stack("t.stk", s.rows(), 1, true, false, false);
    text[run] = read_file(out("t.asc"));
    stack[run] = read_file(out("t.stk"));
  }
  omp_set_num_threads(threads);
  EXPECT_EQ(text[1], text[0]);
  EXPECT_EQ(stack[1], stack[0]);
  EXPECT_NE(text[1].find("\n11.25\t12.25\t13.25\t14.25\t15.25\n21.25\t"), std::string::npos);
  EXPECT_EQ(text[1].substr(text[1].size() - 40), "3011.25\t3012.25\t3013.25\t3014.25\t3015.25\n")
      << text[1].substr(text[1].size() - 40);
  EXPECT_NE(stack[1].find("\n-30150\n-30151\n"), std::string::npos);
}

// Catalogue of ASCII grids as users produce them.
TEST_F(GridFiles, AsciiReaderCatalogue) {
  const std::string rows = "1 2 3 4\n5 6 7 8\n9 10 11 12\n";
  const std::vector<double> plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    const char* what;
    std::string content;
    std::vector<double> values;
  };
  const std::vector<Case> cases = {
      {"plain", std::string(kAsciiHeader) + rows, plain},
      {"CRLF line ends",
       "ncols 4\r\nnrows 3\r\nxllcorner 1000\r\nyllcorner 2000\r\ncellsize 100\r\n"
       "nodata_value -9999\r\n1 2 3 4\r\n5 6 7 8\r\n9 10 11 12\r\n",
       plain},
      {"trailing blanks and tabs",
       "ncols 4  \nnrows\t3\t\nxllcorner   1000 \nyllcorner 2000\ncellsize 100 \n"
       "nodata_value -9999 \n1 2 3 4   \n5\t6\t7\t8\t\n9 10 11 12 \t \n\n\n",
       plain},
      {"upper-case keys",
       "NCOLS 4\nNROWS 3\nXLLCORNER 1000\nYLLCORNER 2000\nCELLSIZE 100\nNODATA_VALUE -9999\n" +
           rows,
       plain},
      {"float header values",
       "ncols 4.0\nnrows 3.0\nxllcorner 1000.0\nyllcorner 2.0e3\ncellsize 100.0\n"
       "nodata_value -9999.0\n" + rows,
       plain},
      {"misspelled keys after ncol",
       "ncolumns 4\nrows 3\nx 1000\ny 2000\nsize 100\nnodata -9999\n" + rows, plain},
      {"one line per value, no final line break",
       std::string(kAsciiHeader) + "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12", plain},
      {"very large and very small values",
       std::string(kAsciiHeader) +
           "1.5e300 -1e-300 1.7976931348623157e308 4.9e-324\n"
           "-1.7976931348623157E+308 +2.5 .5 5.\n-0 1e-5 -9999 1E2\n",
       {1.5e300, -1e-300, 1.7976931348623157e308, 4.9e-324, -1.7976931348623157e308, 2.5, 0.5,
        5, -0.0, 1e-5, kNoData, 100}},
      {"values beyond the last row are ignored", std::string(kAsciiHeader) + rows + "13 14\n",
       plain},
  };
  for (const Case& c : cases) {
    dir_.write("in/cat.asc", c.content);
    EXPECT_EQ(cells(read("cat.asc")), c.values) << c.what;
  }
}

TEST_F(GridFiles, BadAsciiGridsEndWithTheirCode) {
  const std::string path = in("bad.asc");
  struct Case {
    const char* what;
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing last value", std::string(kAsciiHeader) + "1 2 3 4\n5 6 7 8\n9 10 11\n",
       "error reading ascii grid " + path + " in ASCII-Format in row 3, col 4\n"},
      {"missing row", std::string(kAsciiHeader) + "1 2 3 4\n5 6 7 8\n",
       "error reading ascii grid " + path + " in ASCII-Format in row 3, col 1\n"},
      {"no values", kAsciiHeader,
       "error reading ascii grid " + path + " in ASCII-Format in row 1, col 1\n"},
      {"text in the values", std::string(kAsciiHeader) + "1 2 3 4\n5 6 x 8\n9 10 11 12\n",
       "error reading ascii grid " + path + " in ASCII-Format in row 2, col 3\n"},
      {"number run into text", std::string(kAsciiHeader) + "1 2 3 4\n5 6 7 8\n9 10 11 12abc\n",
       "error reading ascii grid " + path + " in ASCII-Format in row 3, col 4\n"},
      {"header cut short", "ncols 4\nnrows 3\nxllcorner",
       "error reading ascii value #3 from " + path + "\n"},
      {"header value not a number", "ncols 4\nnrows three\n",
       "error reading ascii value #2 from " + path + "\n"},
      {"other capitals", "Ncols 4\nnrows 3\n",
       "could not recognise file format (neither ascii, nor single, double, or GIF) for " +
           path + "\n"},
      {"empty file", "",
       "could not recognise file format (neither ascii, nor single, double, or GIF) for " +
           path + "\n"},
  };
  for (const Case& c : cases) {
    dir_.write("in/bad.asc", c.content);
    EXPECT_EQ(expect_thrown(22, [&] { read("bad.asc"); }), c.message) << c.what;
  }
}

TEST_F(GridFiles, BadBinaryGridsEndWithTheirCode) {
  const std::vector<double> header = {4, 3, 1000, 2000, 100, kNoData, 0, 0, 0, 0, 0, 0};
  const std::vector<double> values(12, 1.5);
  const std::string path = in("bad.bin");
  auto header_with_nodata = [&](double nd) {
    std::vector<double> h = header;
    h[5] = nd;
    return h;
  };
  struct Case {
    const char* what;
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nodata not -9999", binary_file<double>(header_with_nodata(-1), values),
       "could not recognise file format (neither ascii, nor single, double, or GIF) for " +
           path + "\n"},
      {"double rows cut short",
       binary_file<double>(header, std::vector<double>(11, 1.5)),
       "error reading double grid " + path + "\n"},
      {"float rows cut short", binary_file<float>(header, std::vector<double>(5, 1.5)),
       "error reading double grid " + path + "\n"},
      {"double header cut short", binary_file<double>(header, {}).substr(0, 50),
       "error reading double value from the header of " + path + "\n"},
      {"float header cut short", binary_file<float>(header, {}).substr(0, 30),
       "error reading double value #8 from the header of " + path + "\n"},
  };
  for (const Case& c : cases) {
    dir_.write("in/bad.bin", c.content);
    EXPECT_EQ(expect_thrown(22, [&] { read("bad.bin"); }), c.message) << c.what;
  }
  // An irregular grid cut short (of half the cell size, so it also covers
  // only part of the model grid, which is warned about first).
  std::vector<double> irregular = header;
  irregular[4] = 50;
  dir_.write("in/bad.bin", binary_file<double>(irregular, std::vector<double>(11, 1.5)));
  const std::string console = expect_thrown(22, [&] { read("bad.bin"); });
  EXPECT_NE(console.find(path + " (4 columns, 3 rows, lower-left corner 1000/2000, upper-right "
                                "corner 1200/2150, cell size 50) does not cover the model grid"),
            std::string::npos)
      << console;
  EXPECT_TRUE(console.ends_with("\nerror reading (irregular) float  grid " + path + "\n"))
      << console;
}

TEST_F(GridFiles, CornersAreComparedRelativeToTheCellSize) {
  // Off by less than 1 % of a cell: the same grid, read as it is.
  dir_.write("in/near.asc",
             "ncols 4\nnrows 3\nxllcorner 1000.7\nyllcorner 1999.2\ncellsize 100\n"
             "nodata_value -9999\n1 2 3 4\n5 6 7 8\n9 10 11 12\n");
  EXPECT_EQ(cells(read("near.asc")), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

  // Half a cell beside the model grid with the same whole-number part: the
  // grid is resampled. f(x, y) = 2x + 3y + 1 at the source cell centres;
  // bilinear sampling at the lower-left corner of each model cell reproduces
  // f there, and the source edge continues beyond the outermost centres.
  make_object(ModelGeometry{4, 3, 10, 20, 1, kNoData});
  std::string text = "ncols 4\nnrows 3\nxllcorner 10.5\nyllcorner 20\ncellsize 1\nnodata_value -9999\n";
  auto f = [](double x, double y) { return 2 * x + 3 * y + 1; };
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) {
      text += std::to_string(f(10.5 + c - 0.5, 20 + (3 - r) + 0.5)) + " ";
    }
    text += "\n";
  }
  dir_.write("in/shifted.asc", text);
  const Matrix m = read("shifted.asc");
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 4; ++j) {
      const double x = std::max(10.0 + j - 1, 11.0);
      const double y = std::max(20.0 + 3 - i, 20.5);
      EXPECT_NEAR(m[i][j], f(x, y), 1e-9) << i << "," << j;
    }
  }
}

TEST_F(GridFiles, GridsInDegreesKeepTheirPosition) {
  make_object(ModelGeometry{4, 3, 10.25, 47.125, 1.0 / 120, kNoData});
  Matrix g = grid_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  for (bool ascii : {true, false}) {
    object_->write_grid("deg.grd", g.rows(), ascii, true, false);
    std::filesystem::copy_file(out("deg.grd"), in("deg.grd"),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(cells(read("deg.grd")), cells(g)) << ascii;
  }
  object_->write_grid("deg.asc", g.rows(), true, true, false);
  const std::string text = read_file(out("deg.asc"));
  EXPECT_NE(text.find("xllcorner\t10.250000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cellsize\t0.008333333333333333\n"), std::string::npos) << text;
}

TEST_F(GridFiles, OwnNodataValueOfAFileBecomesTheModels) {
  dir_.write("in/nd.asc",
             "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value -1\n"
             "1 2 -1 4\n5 6 7 8\n9 10 11 -1\n");
  EXPECT_EQ(cells(read("nd.asc")),
            (std::vector<double>{1, 2, kNoData, 4, 5, 6, 7, 8, 9, 10, 11, kNoData}));
}

TEST_F(GridFiles, GridBesideTheModelIsRejected) {
  dir_.write("in/far.asc",
             "ncols 4\nnrows 3\nxllcorner 900000\nyllcorner 2000\ncellsize 100\n"
             "nodata_value -9999\n1 2 3 4\n5 6 7 8\n9 10 11 12\n");
  EXPECT_NE(expect_thrown(22, [&] { read("far.asc"); }), "");
}

TEST_F(GridFiles, UnopenableFileIsTriedSixTimes) {
  const std::string path = in("missing.asc");
  const std::string console = expect_thrown(21, [&] { read("missing.asc"); });
  std::string expected;
  for (int left = 5; left >= 1; --left) {
    expected += "error opening " + path + ". Will try again in 200 ms... (retriesleft = " +
                std::to_string(left) + ")\n";
  }
  expected += "still error opening " + path + " - no retry.\n";
  EXPECT_EQ(console, expected);
}

TEST_F(GridFiles, CallersMatrixMustHoldTheGrid) {
  dir_.write("in/g.asc", std::string(kAsciiHeader) + "1 2 3 4\n5 6 7 8\n9 10 11 12\n");
  Matrix none;
  EXPECT_EQ(expect_thrown(22, [&] {
              object_->read_grid("g.asc", none, {.allocate = false});
            }),
            "error reading grid " + in("g.asc") +
                " no memory allocated (pointer given to function is NULL)\n");
  Matrix small = object_->matrix(1, 2, 1, 4, 3);
  expect_thrown(22, [&] {
    object_->read_grid("g.asc", small, {.allocate = false});
  });
  Matrix given = object_->matrix(1, 3, 1, 4, 3);
  double* row2 = given[2];
  object_->read_grid("g.asc", given, {.allocate = false, .verbose = true});
  EXPECT_EQ(given[2], row2);
  EXPECT_EQ(given[2][3], 7);
  EXPECT_NE(console_.str().find("reading " + in("g.asc") + " for test_module..."),
            std::string::npos);
}

TEST_F(GridFiles, HolesInsideTheZoneGridGetTheDefault) {
  Matrix zones = grid_of({1, 1, 1, kNoData, 1, 1, 1, kNoData, 1, 1, 1, 1});
  object_->register_grid({.index = 1, .identifier = "[zone_grid]", .file_name = "zones.asc",
                          .grid = zones.rows(), .first_row = 1, .last_row = 3});
  dir_.write("in/h.asc", std::string(kAsciiHeader) + "1 -9999 3 -9999\n5 6 7 8\n9 10 11 12\n");
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());  // the hole log is written here
  const Matrix m = read("h.asc", 2, 42);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(cells(m), (std::vector<double>{1, 42, 3, kNoData, 5, 6, 7, kNoData, 9, 10, 11, 12}));
}

TEST_F(GridFiles, NetcdfRoundTrip) {
  Matrix g = grid_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, kNoData});
  object_->write_grid("soil_moist.asc", g.rows(), false, true, true);
  const std::string reference = out("soil_moist.asc.nc") + "<soilmoist>0";
  EXPECT_EQ(cells(read(reference)), cells(g));
}

TEST_F(GridFiles, GifImagesGoToTheGifReader) {
  dir_.write("in/broken.gif", "GIF89a\x04\x00");
  EXPECT_NE(expect_thrown(22, [&] { read("broken.gif"); }).find("error reading GIF"),
            std::string::npos);
}

TEST_F(GridFiles, WriteFailuresEndWithTheirCode) {
  Matrix g = grid_of(std::vector<double>(12, 1));
  // The prescribed entry, then the system's reason in an entry of its own.
  EXPECT_EQ(expect_thrown(26, [&] { object_->write_grid("no/dir.asc", g.rows(), true, false, false); }),
            "error creating " + out("no/dir.asc") + " for writing in text mode.\n" + out("no/dir.asc") +
                " cannot be written: No such file or directory (the folder " + out("no") +
                " does not exist)\n");
  EXPECT_EQ(expect_thrown(26, [&] { object_->write_grid("no/dir.bin", g.rows(), false, false, false); }),
            "error creating " + out("no/dir.bin") + " for writing in binary mode.\n" +
                out("no/dir.bin") + " cannot be written: No such file or directory (the folder " +
                out("no") + " does not exist)\n");
  // A file where the folder should be: the reason differs.
  dir_.write("out/plain", "x");
  EXPECT_NE(expect_thrown(26, [&] { object_->write_grid("plain/g.asc", g.rows(), true, false, false); })
                .find(out("plain/g.asc") + " cannot be written: Not a directory (the folder"),
            std::string::npos);
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EQ(expect_thrown(18, [&] { object_->write_grid("/dev/full", g.rows(), true, false, false); }),
              "write error /dev/full ! (18)\n");
    expect_thrown(18, [&] { object_->write_grid("/dev/full", g.rows(), false, true, false); });
  }
  // Bands are gathered along the decomposition of several processes; one
  // process has none to gather them from.
  EXPECT_NE(expect_thrown(120, [&] {
              object_->write_binary_grid_in_bands("bands.bin", g.rows(), true, false);
            }).find("no decomposition"),
            std::string::npos);
}

TEST_F(GridFiles, CtrlCHandlerIsBackAfterwards) {
  dir_.write("in/g.asc", std::string(kAsciiHeader) + "1 2 3 4\n5 6 7 8\n9 10 11 12\n");
  std::signal(SIGINT, SIG_IGN);  // as after a Ctrl-C
  read("g.asc");
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &on_ctrl_c);
  // Also after a failed read.
  std::signal(SIGINT, SIG_IGN);
  dir_.write("in/bad.asc", "ncols 4\n");
  expect_thrown(22, [&] { read("bad.asc"); });
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &on_ctrl_c);
}

}  // namespace

namespace {

// A model whose own nodata value is not -9999 reads back the binary grids it
// wrote (their sixth header value is that nodata value); -9999 still marks
// a binary file too.
TEST_F(GridFiles, BinaryGridsOfTheModelsOwnNodataAreRecognised) {
  make_object(ModelGeometry{.nodata = -1});
  Matrix g = grid_of({1, 2, -1, 4, 5, 6, 7, 8, 9, 10, 11, 12.5});
  for (bool doubles : {true, false}) {
    SCOPED_TRACE(doubles ? "doubles" : "floats");
    object_->write_grid("own.intern.rca", g.rows(), false, doubles, false);
    std::filesystem::copy_file(out("own.intern.rca"), in("own.intern.rca"),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(cells(read("own.intern.rca")), cells(g));
  }
  const std::vector<double> header = {4, 3, 1000, 2000, 100, kNoData, 0, 0, 0, 0, 0, 0};
  dir_.write("in/classic.bin", binary_file<float>(header, std::vector<double>(12, kNoData)));
  EXPECT_EQ(cells(read("classic.bin")), std::vector<double>(12, -1));
  // Any other sixth value is still no binary file.
  std::vector<double> other = header;
  other[5] = -2;
  dir_.write("in/other.bin", binary_file<double>(other, std::vector<double>(12, 0)));
  expect_thrown(22, [&] { read("other.bin"); });
}

// A float file holds its header as floats: far from the origin, or with a
// cell size in degrees, the corner or cell size it holds is not the model's.
// The float grids and stacks the model writes there lie on its grid all the
// same: they are read back cell for cell, without resampling or warning.
// Double and ASCII files keep the 1 % of a cell; a float file whose corner
// is off by more than that and is no float of the model's corner is
// resampled, as before.
TEST_F(GridFiles, FloatFilesTheModelWroteLieOnItsGrid) {
  const struct {
    const char* what;
    ModelGeometry model;
  } cases[] = {
      // A float holds 5169711.25 as 5169711.0: 1.25 % of a 20 m cell off.
      {"northing 5169711.25 on 20 m", {4, 3, 680000, 5169711.25, 20, kNoData}},
      // Both corners, each off by 2 m (2 % of a 100 m cell).
      {"corners beyond 2^25 on 100 m", {4, 3, 33554434, 33554438, 100, kNoData}},
      // A cell size of 3 arc seconds that a float holds 1.5e-8 off.
      {"cell size 1/1200 degree", {4, 3, 10.1, 47.3, 1.0 / 1200, kNoData}},
      // A GIS nodata value just beyond the float range: the file holds the
      // lowest float.
      {"nodata -3.40282346639e+38", {4, 3, 680000, 5169711.25, 20, -3.40282346639e+38}},
  };
  const std::vector<double> values = {1, 2.5, 3, 4, 5, 6, 7, 8.25, 9, 10, 11, 12};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_object(c.model);
    Matrix g = grid_of(values);
    object_->write_grid("state.grd", g.rows(), false, false, false);
    std::filesystem::copy_file(out("state.grd"), in("state.grd"),
                               std::filesystem::copy_options::overwrite_existing);
    const std::vector<double> header = read_binary<float>(in("state.grd"));
    EXPECT_TRUE(header[2] != c.model.xllcorner || header[3] != c.model.yllcorner ||
                header[4] != c.model.cellsize)
        << "the float header holds the model's geometry exactly";
    EXPECT_EQ(cells(read("state.grd")), values);
    stack_array s = object_->alloc_3d_matrix(1, 3, 1, 4, 2, 3);
    for (int r = 1; r <= 3; ++r) {
      for (int col = 1; col <= 4; ++col) {
        for (int l = 0; l <= 2; ++l) s[r][col][l] = 100 * r + 10 * col + l + 0.5;
      }
    }
    object_->write_stack("state.stack", s.rows(), 2, false, false, false);
    std::filesystem::copy_file(out("state.stack"), in("state.stack"),
                               std::filesystem::copy_options::overwrite_existing);
    stack_array back;
    EXPECT_EQ(object_->read_stack("state.stack", back, false), 2);
    EXPECT_EQ(back[2][3][1], 231.5);
    EXPECT_EQ(back[3][4][2], 342.5);
    const std::string console = console_.str();
    EXPECT_EQ(console.find("does not cover"), std::string::npos) << console;
    EXPECT_EQ(console.find("FATAL"), std::string::npos) << console;
  }

  // Off by more than 1 % of a cell and no float of the model's corner: a
  // float file three quarters of a metre north, a double file a quarter of
  // a metre south.
  make_object(ModelGeometry{4, 3, 680000, 5169711.25, 20, kNoData});
  const std::vector<double> grid = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
  dir_.write("in/north.bin", binary_file<float>({4, 3, 680000, 5169712, 20, kNoData, 0, 0, 0, 0,
                                                 0, 0}, grid));
  dir_.write("in/south.dbl", binary_file<double>({4, 3, 680000, 5169711, 20, kNoData, 0, 0, 0, 0, 0,
                                                  0}, grid));
  for (const char* name : {"north.bin", "south.dbl"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(cells(read(name)), grid);
  }
}

// Grids whose header claims far more values than the file holds end with
// the reader's message before anything is allocated for them: the reading
// runs in a child process that may map only a few hundred MB more.
TEST_F(GridFiles, HeaderCountsAreCheckedBeforeAllocating) {
  const std::string path = in("huge");
  const std::string ascii_message =
      "error reading ascii grid " + path + " in ASCII-Format in row 1, col 3\n";
  const std::string binary_message = "error reading (irregular) float  grid " + path + "\n";
  std::vector<double> header = {4, 400000000, 1000, 2000, 100, kNoData, 0, 0, 0, 0, 0, 0};
  std::vector<double> near_limit = header;
  near_limit[1] = 2147483000;
  near_limit[0] = 2;
  struct Case {
    const char* what;
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ascii rows", "ncols 4\nnrows 400000000\nxllcorner 1000\nyllcorner 2000\ncellsize 100\n"
                     "nodata_value -9999\n1 2\n",
       ascii_message},
      {"ascii columns", "ncols 400000000\nnrows 3\nxllcorner 1000\nyllcorner 2000\n"
                        "cellsize 100\nnodata_value -9999\n1 2 ",
       ascii_message},
      {"double rows", binary_file<double>(header, {1, 2}), binary_message},
      {"float rows", binary_file<float>(header, {1, 2}), binary_message},
      {"rows near 2^31", binary_file<double>(near_limit, {1}), binary_message},
  };
  // Reads the file in a child with little memory: it must end with 22 and
  // the message before allocating the grid.
  const auto expect_refused = [&](const std::string& content, const std::string& message) {
    dir_.write("in/huge", content);
    std::string console;
    const limited_run run =
        run_with_memory_limit([&] { read("huge"); }, [&] { return console_.str(); }, console);
    EXPECT_EQ(run.code, 22);
    EXPECT_NE(console.find(message), std::string::npos) << console;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(c.content, c.message);
  }
  // A grid on the model grid whose header sets a large model (as the zone
  // grid's does) is read into a grid of that size: a file that cannot hold
  // the values is refused before it is allocated, with the reader's message.
  make_object(ModelGeometry{.ncols = 20000, .nrows = 20000});
  const std::pair<std::string, std::string> regular[] = {
      {"ncols 20000\nnrows 20000\nxllcorner 1000\nyllcorner 2000\ncellsize 100\n"
       "nodata_value -9999\n1 2 3\n",
       "error reading ascii grid " + path + " in ASCII-Format in row 1, col 4\n"},
      {binary_file<double>({20000, 20000, 1000, 2000, 100, kNoData, 0, 0, 0, 0, 0, 0}, {1, 2}),
       "error reading double grid " + path + "\n"},
  };
  for (const auto& [content, message] : regular) {
    SCOPED_TRACE(message);
    expect_refused(content, message);
  }
  make_object(ModelGeometry{});
  // Counts that are no numbers of rows are refused as such.
  for (const char* rows : {"1e10", "nan", "inf", "-5"}) {
    dir_.write("in/huge", std::string("ncols 4\nnrows ") + rows +
                              "\nxllcorner 1000\nyllcorner 2000\ncellsize 100\n"
                              "nodata_value -9999\n1\n");
    EXPECT_NE(expect_thrown(22, [&] { read("huge"); }).find("the header gives"), std::string::npos)
        << rows;
  }
}

}  // namespace
