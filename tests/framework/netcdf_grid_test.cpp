/*
 * Checks how grids travel between memory and netCDF files through netcdf_grid_writer and
 * netcdf_grid_reader, and which codes and messages come out when that fails. In memory a grid is
 * stored column by column with the top row first, so the cell at row r and column c has index c *
 * rows + r. The writer's files are examined with ncdump and the reader is also given files made by
 * ncgen, so the two classes are not tested only against each other; both tools must be found by
 * the shell. A read is asked for as file<variable>index, and a successful read cuts this reference
 * down to the file name, so the text has to be built anew for the next read.
 */
#include "framework/netcdf_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <netcdf>
#include <sstream>
#include <vector>

#include "framework/diag_stream.h"
#include "support/temp_dir.h"

namespace {

// Nodata value of the grids. The writer receives it with each call, and the reader puts it in
// place of missing cells when the caller names no other value.
constexpr double kNd = -9999.0;

// Returns what a shell command prints, with its error output mixed in so that a failing tool shows
// up in the test message. The exit status is not looked at. If the pipe cannot be opened, the
// result is empty.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  std::size_t n;
  while (pipe && (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

// The numbers of "name = ... ;" in an ncdump listing.
std::vector<double> dumped(const std::string& dump, const std::string& name) {
  // The line break and the blank in front of the name confine the match to the data section, where
  // ncdump writes " x = ..."; dimension lines begin with a tab. A name that is not found gives an
  // empty list.
  const std::size_t start = dump.find("\n " + name + " =");
  if (start == std::string::npos) return {};
  const std::size_t from = dump.find('=', start) + 1;
  std::string body = dump.substr(from, dump.find(';', from) - from);
  for (char& c : body)
    if (c == ',' || c == '\n') c = ' ';
  std::istringstream in(body);
  std::vector<double> v;
  // ncdump prints an unwritten or fill cell as "_", which becomes NAN. Because NAN is unequal to
  // itself, a list with such a cell never passes a comparison for equality.
  std::string item;
  while (in >> item) v.push_back(item == "_" ? NAN : std::stod(item));
  return v;
}

// The order of the members matters: diag is initialized through env(), which takes the addresses
// of console and errors, so these and dir must already exist.
struct NetcdfGrid : ::testing::Test {
  TempDir dir;
  std::ostringstream console, errors;
  DiagStream diag{dir.file("diag.xml"), 4, env()};
  DiagStream::Environment env() {
    DiagStream::Environment e;
    e.console = &console;
    e.errors = &errors;
    return e;
  }
  // The console text is never cleared during a test, so this searches everything said since the
  // test began.
  bool said(const std::string& text) const { return console.str().find(text) != std::string::npos; }

  // Writes a CDL text and turns it into a netCDF file of the given kind.
  std::string ncgen(const std::string& name, const std::string& cdl, const char* kind = "nc4") {
    // The kind is passed on to ncgen: "classic" for the old format, "nc4" for netCDF-4. If no file
    // appears, the tool's own output is shown as the reason.
    const std::string cdl_path = dir.write(name + ".cdl", cdl);
    const std::string nc = dir.file(name + ".nc");
    const std::string out = run(std::string("ncgen -k ") + kind + " -o " + nc + " " + cdl_path);
    EXPECT_TRUE(std::filesystem::exists(nc)) << out;
    return nc;
  }

  // Runs f and returns the int it throws, or 0 if it throws nothing. Exceptions of other types
  // pass through and fail the test.
  template <typename F>
  int code_of(F&& f) {
    try {
      f();
    } catch (int code) {
      return code;
    }
    return 0;
  }
};

// Values of a rows x cols grid in column order, distinct per cell and step.
std::vector<double> grid_values(int rows, int cols, int step) {
  // Row 2, column 3 of step 1 is 100 + 20 + 3 + 0.25 = 123.25. The quarter has an exact binary
  // form, so the tests can compare for equality after a round trip. The values stay distinct
  // within a step for up to 10 columns.
  std::vector<double> v(std::size_t(rows) * cols);
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r) v[std::size_t(c) * rows + r] = step * 100 + r * 10 + c + 0.25;
  return v;
}

// The file name keeps the whole output name and adds ".nc". The variable name loses its directory,
// with "/" or "\" as separator, and its last extension, and then the characters that are neither
// letters nor digits: "pre_c-i.p" becomes "preci".
TEST(NetcdfGridNames, FileAndVariableNamesFromOutputNames) {
  EXPECT_EQ(netcdf_file_name("out/tsoil.asc"), "out/tsoil.asc.nc");
  const std::pair<const char*, const char*> cases[] = {
      {"out/tsoil_20230115.1200", "tsoil20230115"},
      {"out/snow-cover.asc", "snowcover"},
      {"a\\b/c\\pre_c-i.p", "preci"},
      {"plain", "plain"},
      {"/abs/dir.d/name", "name"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(netcdf_variable_name(in), out) << in;
}

// ------------------------------------------------------------ writing

TEST_F(NetcdfGrid, RepeatedWritesAppendTimeStepsThatNcdumpReads) {
  // The directory must be made first; the writer does not create it, as the failure test below
  // shows.
  std::filesystem::create_directory(dir.file("out"));
  const std::string output = dir.file("out/tsoil.asc");
  const std::string file = netcdf_file_name(output);
  netcdf_grid_writer w(diag);
  w.set_geometry(1000.0, 2000.0, 100.0);
  for (int step = 0; step < 3; ++step) {
    const auto v = grid_values(2, 3, step);
    // The first argument chooses between the double and the float pointer, and the other one may
    // be null. Repeating the call with the same file and variable adds one time step each time.
    w.write_variable(true, v.data(), nullptr, file, netcdf_variable_name(output), kNd, 2, 3);
  }
  // The -s option adds the hidden storage attributes such as _DeflateLevel, and -h leaves out the
  // data.
  const std::string header = run("ncdump -s -h " + file);
  for (const char* expected :
       {"x = 3 ;", "y = 2 ;", "t = UNLIMITED ; // (3 currently)", "double x(x) ;",
        "x:units = \"m East of reference point\" ;", "double y(y) ;",
        "y:units = \"m North of reference point\" ;", "double t(t) ;",
        "double tsoil(t, x, y) ;", "tsoil:missing_value = -9999. ;", "tsoil:_DeflateLevel = 9 ;",
        "x:_DeflateLevel = 9 ;", "y:_DeflateLevel = 9 ;", ":_Format = \"netCDF-4\" ;"})
    EXPECT_NE(header.find(expected), std::string::npos) << expected << "\n" << header;
  // Grids and axes are compressed without the shuffle filter, and the time axis is not compressed.
  EXPECT_EQ(header.find("_Shuffle = \"true\""), std::string::npos);
  EXPECT_EQ(header.find("t:_DeflateLevel"), std::string::npos);

  const std::string dump = run("ncdump " + file);
  EXPECT_EQ(dumped(dump, "t"), (std::vector<double>{0, 1, 2}));
  // Coordinates start at the given reference point and grow by the cell size of 100. The y axis
  // runs the other way: row 0 is the top row and lies at 2000 + (2 - 1) * 100 = 2100.
  EXPECT_EQ(dumped(dump, "x"), (std::vector<double>{1000, 1100, 1200}));
  EXPECT_EQ(dumped(dump, "y"), (std::vector<double>{2100, 2000}));  // top row first
  std::vector<double> all;
  for (int step = 0; step < 3; ++step) {
    const auto v = grid_values(2, 3, step);
    all.insert(all.end(), v.begin(), v.end());
  }
  // In tsoil(t, x, y) the last dimension changes fastest, which is the column order used in
  // memory. The dumped numbers therefore match the grids placed one behind the other, with no
  // transposing.
  EXPECT_EQ(dumped(dump, "tsoil"), all);
  EXPECT_EQ(w.created_files(), std::vector<std::string>{file});
}

TEST_F(NetcdfGrid, FloatGridWithLatitudesAndLongitudes) {
  const std::string file = dir.file("snow.nc");
  const std::vector<float> values = {1.5f, 2.5f, 3.5f, 4.5f, -9999.0f, 6.5f};  // 3 rows, 2 cols
  // Both grids use the same column order as the values: latitude changes from row to row within a
  // column, longitude only from one column to the next.
  const std::vector<double> lat = {47.3, 47.2, 47.1, 47.3, 47.2, 47.1};
  const std::vector<double> lon = {8.1, 8.1, 8.1, 8.2, 8.2, 8.2};
  netcdf_grid_writer w(diag);
  w.set_latitude_grid(lat.data());
  w.set_longitude_grid(lon.data());
  // With false as first argument the values come from the float pointer, and the variable is
  // stored as float.
  w.write_variable(false, nullptr, values.data(), file, "snow", kNd, 3, 2);
  const std::string header = run("ncdump -s -h " + file);
  for (const char* expected :
       {"float snow(t, x, y) ;", "double lat(x, y) ;", "lat:units = \"degrees north\" ;",
        "double lon(x, y) ;", "lon:units = \"degrees east\" ;", "lat:_DeflateLevel = 9 ;",
        "snow:missing_value = -9999. ;"})
    EXPECT_NE(header.find(expected), std::string::npos) << expected << "\n" << header;
  const std::string dump = run("ncdump " + file);
  EXPECT_EQ(dumped(dump, "lat"), lat);
  EXPECT_EQ(dumped(dump, "y"), (std::vector<double>{2, 1, 0}));  // default geometry: cell size 1

  netcdf_grid_reader r(diag);
  std::string reference = file + "<snow>0";
  std::vector<double> got;
  int rows = 0, cols = 0;
  r.read_variable(reference, got, rows, cols);
  // The numbers chosen have exact float forms, so widening them to double loses nothing and
  // equality can be asked for.
  EXPECT_EQ(got, (std::vector<double>{1.5, 2.5, 3.5, 4.5, kNd, 6.5}));
}

// Layers of a stack are written by repeated calls on one variable, so the level number later
// serves as the time index in the reference. The first and the last of the five are read back.
TEST_F(NetcdfGrid, StackLevelsFollowOneAnotherAlongTime) {
  const std::string file = dir.file("theta.nc");
  netcdf_grid_writer w(diag);
  for (int level = 0; level <= 4; ++level) {
    const auto v = grid_values(2, 2, level);
    w.write_variable(true, v.data(), nullptr, file, "theta", kNd, 2, 2);
  }
  EXPECT_NE(run("ncdump -h " + file).find("t = UNLIMITED ; // (5 currently)"), std::string::npos);
  netcdf_grid_reader r(diag);
  for (int level : {0, 4}) {
    std::string reference = file + "<theta>" + std::to_string(level);
    std::vector<double> got;
    int rows = 0, cols = 0;
    r.read_variable(reference, got, rows, cols);
    EXPECT_EQ(got, grid_values(2, 2, level));
  }
}

TEST_F(NetcdfGrid, NewVariableInAKnownFileIsWrittenAtTimeZero) {
  const std::string file = dir.file("multi.nc");
  netcdf_grid_writer w(diag);
  const auto a0 = grid_values(2, 2, 0), a1 = grid_values(2, 2, 1), b = grid_values(2, 2, 7);
  w.write_variable(true, a0.data(), nullptr, file, "a", kNd, 2, 2);
  w.write_variable(true, a1.data(), nullptr, file, "a", kNd, 2, 2);
  // The file already has two time steps from a, but b starts at index 0 and not behind them. The
  // time axis stays at 0 and 1.
  w.write_variable(true, b.data(), nullptr, file, "b", kNd, 2, 2);
  EXPECT_EQ(w.written_variables(), (std::vector<std::string>{"a", "b"}));
  const std::string dump = run("ncdump " + file);
  EXPECT_EQ(dumped(dump, "t"), (std::vector<double>{0, 1}));
  const auto b_dump = dumped(dump, "b");
  // ncdump lists b for both time steps, 2 * 4 = 8 values. Only step 0 was written, so just the
  // first four are compared.
  ASSERT_EQ(b_dump.size(), 8u);
  EXPECT_EQ(std::vector<double>(b_dump.begin(), b_dump.begin() + 4), b);
}

// Failures to create a file and calls without values both end in code 26, each with its reason in
// the message.
TEST_F(NetcdfGrid, WriteFailuresAreFatal26) {
  netcdf_grid_writer w(diag);
  const auto v = grid_values(1, 1, 0);
  EXPECT_EQ(code_of([&] {
              w.write_variable(true, v.data(), nullptr, dir.file("no/such/dir/a.nc"), "a", kNd, 1,
                               1);
            }),
            26);
  EXPECT_TRUE(said("error creating " + dir.file("no/such/dir/a.nc") + " for writing in netCDF: "));
  EXPECT_EQ(code_of([&] {
              // The flag asks for float values while that pointer is null. The double pointer
              // beside it must not be used in its place.
              w.write_variable(false, v.data(), nullptr, dir.file("b.nc"), "b", kNd, 1, 1);
            }),
            26);
  EXPECT_TRUE(said("for writing in netCDF: no values given"));
}

// ------------------------------------------------------------ reading

TEST_F(NetcdfGrid, ReadsBackWhatItWroteAndKeepsTheFileOpen) {
  const std::string file = dir.file("grids.nc");
  netcdf_grid_writer w(diag);
  w.set_geometry(0.0, 0.0, 10.0);
  for (int step = 0; step < 2; ++step) {
    const auto v = grid_values(3, 4, step);
    w.write_variable(true, v.data(), nullptr, file, "prec", kNd, 3, 4);
  }
  netcdf_grid_reader r(diag);
  for (int step : {0, 1}) {
    std::string reference = file + "<prec>" + std::to_string(step);
    std::vector<double> got;
    // Starting at 99 makes sure that both sizes really come from the file.
    int rows = 99, cols = 99;
    r.read_variable(reference, got, rows, cols);
    EXPECT_EQ(reference, file);
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(cols, 4);
    EXPECT_EQ(got, grid_values(3, 4, step));
  }
  // The index is the number the text after ">" begins with.
  std::string reference = file + "<prec>1st";
  std::vector<double> got;
  int rows = 0, cols = 0;
  r.read_variable(reference, got, rows, cols);
  EXPECT_EQ(got, grid_values(3, 4, 1));
  // Three reads of the same file share one open handle. It is kept until close_all() or the end of
  // the reader.
  EXPECT_EQ(r.open_file_count(), 1u);
  r.close_all();
  EXPECT_EQ(r.open_file_count(), 0u);
}

// Files written by another tool in the common layout of rows of column
// values: scale_factor and add_offset applied, _FillValue and missing_value
// become nodata, the y axis ascending or descending, also where the
// coordinates differ only in their decimals.
struct ForeignCase {
  const char* name;
  const char* kind;
  const char* row_dim;     // "lat" or "y"
  const char* col_dim;     // "lon" or "x"
  const char* row_coords;  // CDL list, or "" for no coordinate variable
  int nrows;
  bool rows_reversed;      // stored south to north
};

TEST_F(NetcdfGrid, ReadsForeignFilesWithScalingFillValuesAndEitherOrientation) {
  const ForeignCase cases[] = {
      {"lat descending, classic", "classic", "lat", "lon", "47.30, 47.29, 47.28", 3, false},
      {"lat ascending", "nc4", "lat", "lon", "47.28, 47.29, 47.30", 3, true},
      {"y descending", "nc4", "y", "x", "250.5, 250.25, 250.0", 3, false},
      {"y ascending", "nc4", "y", "x", "-10.0, -9.5, -9.0", 3, true},
      {"one row", "nc4", "lat", "lon", "47.3", 1, false},
      {"no coordinates", "nc4", "lat", "lon", "", 3, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The stored numbers are laid out as the file wants them, with time slowest and columns
    // fastest. A grid with a single row has no row 1, so min(1, nr - 1) moves the fill value to
    // row 0.
    const int nr = k.nrows, ncol = 4;
    // Stored value of step s, stored row i, column c: 100 s + 10 i + c + 20;
    // stored row 1, column 2 of step 0 is the fill value.
    std::ostringstream data;
    for (int s = 0; s < 2; ++s)
      for (int i = 0; i < nr; ++i)
        for (int c = 0; c < ncol; ++c)
          data << ((s || i || c) ? ", " : "")
               << ((s == 0 && i == std::min(1, nr - 1) && c == 2) ? std::string("_")
                                                                    : std::to_string(100 * s + 10 * i + c + 20));
    std::ostringstream cdl;
    cdl << "netcdf f {\ndimensions:\n  time = UNLIMITED ;\n  " << k.row_dim << " = " << nr
        << " ;\n  " << k.col_dim << " = " << ncol << " ;\nvariables:\n  double time(time) ;\n";
    // Without a coordinate variable nothing in the file tells the direction of the rows. The
    // reader then takes them as stored from south to north, which is why that case is marked as
    // reversed.
    if (*k.row_coords) cdl << "  double " << k.row_dim << "(" << k.row_dim << ") ;\n";
    cdl << "  short v(time, " << k.row_dim << ", " << k.col_dim << ") ;\n"
        << "    v:scale_factor = 0.1 ;\n    v:add_offset = 5. ;\n    v:_FillValue = -32767s ;\n"
        << "data:\n  time = 0, 1 ;\n";
    if (*k.row_coords) cdl << "  " << k.row_dim << " = " << k.row_coords << " ;\n";
    cdl << "  v = " << data.str() << " ;\n}\n";
    const std::string file = ncgen("foreign", cdl.str(), k.kind);

    // ncgen writes the same file name in each case, and a reader keeps its files open. A new
    // reader for each case sees the new content, and the old one is gone before the file is
    // replaced.
    netcdf_grid_reader r(diag);
    for (int s = 0; s < 2; ++s) {
      std::string reference = file + "<v>" + std::to_string(s);
      std::vector<double> got;
      int rows = 0, cols = 0;
      r.read_variable(reference, got, rows, cols);
      ASSERT_EQ(rows, nr);
      ASSERT_EQ(cols, ncol);
      for (int row = 0; row < nr; ++row)
        for (int c = 0; c < ncol; ++c) {
          // In a file stored from south to north the top model row is the last stored one: with
          // three rows, model row 0 comes from stored row 2.
          const int i = k.rows_reversed ? nr - 1 - row : row;  // stored row of model row
          const bool fill = s == 0 && i == std::min(1, nr - 1) && c == 2;
          // Unpacking multiplies first and adds afterwards: stored 143 in step 1, row 2, column 3
          // becomes 0.1 * 143 + 5 = 19.3. The fill value is recognized in its stored form and
          // becomes nodata without being scaled. Since 0.1 has no exact binary form, the
          // comparison allows a small difference.
          const double expected = fill ? kNd : 0.1 * (100 * s + 10 * i + c + 20) + 5.0;
          EXPECT_NEAR(got[std::size_t(c) * nr + row], expected, 1e-9)
              << "step " << s << " row " << row << " col " << c;
        }
    }
  }
}

// The layout this adapter writes, (t, x, y), but with y running from south
// to north: each column is turned over.
TEST_F(NetcdfGrid, ColumnLayoutWithAscendingY) {
  const std::string file = ncgen("columns", R"(netcdf c {
dimensions:
  t = UNLIMITED ;
  x = 2 ;
  y = 3 ;
variables:
  double y(y) ;
  double v(t, x, y) ;
data:
  y = 0, 100, 200 ;
  v = 1, 2, 3, 4, 5, 6 ;
}
)");
  netcdf_grid_reader r(diag);
  std::string reference = file + "<v>0";
  std::vector<double> got;
  int rows = 0, cols = 0;
  r.read_variable(reference, got, rows, cols);
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(cols, 2);
  // Column 0 is stored as 1, 2, 3 for y = 0, 100, 200. The top row is the one with the largest y,
  // so it arrives as 3, 2, 1. The columns themselves keep their order.
  EXPECT_EQ(got, (std::vector<double>{3, 2, 1, 6, 5, 4}));
}

// In CDL a plain 1.e20 is a double, while pr is a float. The float nearest to 1e20 differs from
// that double, so the attribute must be brought to the type of the variable before the two are
// compared.
TEST_F(NetcdfGrid, MissingValueOfAnotherTypeAndWideIntegersAreExact) {
  const std::string file = ncgen("wide", R"(netcdf w {
dimensions:
  t = 1 ;
  y = 2 ;
  x = 2 ;
variables:
  double y(y) ;
  float pr(t, y, x) ;
    pr:missing_value = 1.e20 ;
  int n(t, y, x) ;
    n:_FillValue = -2147483647 ;
data:
  y = 2, 1 ;
  pr = 1.5, 1.e20, 2.5, 3.5 ;
  n = 16777217, _, 3, 2147483000 ;
}
)");
  netcdf_grid_reader r(diag);
  std::string reference = file + "<pr>0";
  std::vector<double> got;
  int rows = 0, cols = 0;
  // The argument behind the sizes replaces the default nodata value, here by -1.
  r.read_variable(reference, got, rows, cols, -1.0);
  EXPECT_EQ(got, (std::vector<double>{1.5, 2.5, -1.0, 3.5}));  // column order
  reference = file + "<n>0";
  r.read_variable(reference, got, rows, cols);
  // 16777217 is 2^24 + 1, the first whole number that a float cannot hold; on a way through float
  // it would come back as 16777216.
  EXPECT_EQ(got, (std::vector<double>{16777217.0, 3.0, kNd, 2147483000.0}));
}

// A netCDF-4 file that declares a variable (t, y, x) of rows x columns
// doubles and holds none of them: a few kilobytes whatever the sizes.
std::string declared_only(const std::string& path, std::size_t rows, std::size_t cols) {
  // f closes the file when it goes out of scope, so the file is complete when the caller opens it.
  netCDF::NcFile f(path, netCDF::NcFile::replace, netCDF::NcFile::nc4);
  const std::vector<netCDF::NcDim> dims = {f.addDim("t", 1), f.addDim("y", rows), f.addDim("x", cols)};
  netCDF::NcVar v = f.addVar("huge", netCDF::ncDouble, dims);
  // Chunked storage takes space only for chunks that are written, and none is. One value per chunk
  // also keeps the chunk size small, however large the dimensions are.
  std::vector<std::size_t> one_value_chunks = {1, 1, 1};
  v.setChunking(netCDF::NcVar::nc_CHUNKED, one_value_chunks);
  return path;
}

TEST_F(NetcdfGrid, BadReferencesAndFilesAreFatal) {
  const std::string file = dir.file("ok.nc");
  netcdf_grid_writer w(diag);
  const auto v = grid_values(2, 2, 0);
  w.write_variable(true, v.data(), nullptr, file, "tsoil", kNd, 2, 2);
  const std::string text = dir.write("text.nc", "this is no netCDF file\n");
  // Dimensions that no int holds: the product of 2^32 rows and columns
  // wraps to 0 in 64 bits.
  const std::string square = declared_only(dir.file("square.nc"), 1ull << 32, 1ull << 32);
  // 2147483648 is one more than the largest int. Rows and columns are tried separately, because
  // each must be checked by itself before it is converted.
  const std::string tall = declared_only(dir.file("tall.nc"), 2147483648ull, 1);
  const std::string wide = declared_only(dir.file("wide.nc"), 1, 2147483648ull);
  // Row coordinates that give the rows no order.
  auto with_rows_at = [&](const char* name, const char* dimension, const char* values) {
    // Builds a two-row file around the given coordinates. The direction of the rows is found by
    // comparing coordinates, which NaN makes impossible, and an infinite coordinate is refused as
    // well.
    return ncgen(name, std::string("netcdf f {\ndimensions:\n  t = 1 ;\n  ") + dimension +
                           " = 2 ;\n  x = 2 ;\nvariables:\n  double " + dimension + "(" +
                           dimension + ") ;\n  double v(t, " + dimension + ", x) ;\ndata:\n  " +
                           dimension + " = " + values + " ;\n  v = 1, 2, 3, 4 ;\n}\n");
  };
  const std::string nan_y = with_rows_at("nan_y", "y", "NaN, 1");
  const std::string inf_lat = with_rows_at("inf_lat", "lat", "47.3, Infinity");
  struct Case {
    std::string reference;
    // 50 stands for a reference that lacks the form file<variable>index. 26 covers references of
    // the right form that name nothing readable, including an empty variable name.
    int code;
    std::string message;
  } cases[] = {
      {file, 50, "Give netcdf input files as filename<varname>timestep."},
      {"<tsoil>0", 50, "Give netcdf input files as filename<varname>timestep."},
      {file + "<tsoil", 50, "Give netcdf input files as filename<varname>timestep."},
      {file + "<>0", 26, "No variable name given for reading from netCDF."},
      {file + "<nosuch>0", 26,
       "cannot find variable nosuch in file " + file + " for reading from netCDF."},
      {file + "<tsoil>1", 26,
       "exception occured when reading from netCDF file " + file +
           ". Internal message is: time index 1 beyond the 1 time steps"},
      {file + "<tsoil>-1", 26, "Internal message is: time index -1 beyond"},
      // A time index that is no number is not index 0.
      {file + "<tsoil>nan", 26,
       "exception occured when reading from netCDF file " + file +
           ". Internal message is: the time index \"nan\" of variable tsoil is not a number"},
      {file + "<tsoil>", 26, "the time index \"\" of variable tsoil is not a number"},
      {file + "<tsoil>-x", 26, "the time index \"-x\" of variable tsoil is not a number"},
      {nan_y + "<v>0", 26,
       "exception occured when reading from netCDF file " + nan_y +
           ". Internal message is: coordinate y holds nan at index 0"},
      {inf_lat + "<v>0", 26, "coordinate lat holds inf at index 1"},
      {file + "<x>0", 26, "Internal message is: variable x has 1 dimensions"},
      {text + "<v>0", 26, "exception occured when reading from netCDF file " + text + ". "},
      {dir.file("none.nc") + "<v>0", 26, "exception occured when reading from netCDF file "},
      {square + "<huge>0", 26,
       "variable huge in netCDF file " + square +
           " has 4294967296 rows and 4294967296 columns; a grid has at most 2147483647 of each"},
      {tall + "<huge>0", 26, "has 2147483648 rows and 1 columns"},
      {wide + "<huge>0", 26, "has 1 rows and 2147483648 columns"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reference);
    // Each case gets its own reader, so no file left open by an earlier case can affect it.
    netcdf_grid_reader r(diag);
    std::string reference = k.reference;
    std::vector<double> got;
    int rows = 0, cols = 0;
    EXPECT_EQ(code_of([&] { r.read_variable(reference, got, rows, cols); }), k.code);
    EXPECT_TRUE(said(k.message)) << console.str();
  }
}

// A variable that must lie on the caller's grid is measured, not read, when
// it does not: 16384 x 16384 declared cells would be 2 GB of values.
TEST_F(NetcdfGrid, AVariableOffTheCallersGridIsNotRead) {
  const std::string big = declared_only(dir.file("big.nc"), 16384, 16384);
  // The row count is exactly the largest int, so the limit on dimensions lets it pass and the
  // comparison with the caller's grid has to stop the read.
  const std::string tall = declared_only(dir.file("tall.nc"), 2147483647, 1);
  const std::string file = dir.file("ok.nc");
  netcdf_grid_writer w(diag);
  const auto v = grid_values(3, 2, 0);
  w.write_variable(true, v.data(), nullptr, file, "tsoil", kNd, 3, 2);
  struct Case {
    std::string reference;
    int rows, cols;
  } cases[] = {
      {big + "<huge>0", 16384, 16384}, {tall + "<huge>0", 2147483647, 1}, {file + "<tsoil>0", 3, 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reference);
    netcdf_grid_reader r(diag);
    std::string reference = k.reference;
    // The list starts with one value, so finding it empty shows that the reader cleared it.
    std::vector<double> got = {1.0};
    // With true as the last argument, rows and cols go in as the size the caller needs and come
    // back as the size found. The third case has 3 x 2 cells against 2 x 3: the product is 6 both
    // times, so the two sizes have to be compared one by one.
    int rows = 2, cols = 3;
    r.read_variable(reference, got, rows, cols, kNd, true);
    EXPECT_EQ(rows, k.rows);
    EXPECT_EQ(cols, k.cols);
    EXPECT_TRUE(got.empty());
  }
  // On the caller's grid the values are read.
  netcdf_grid_reader r(diag);
  std::string reference = file + "<tsoil>0";
  std::vector<double> got;
  int rows = 3, cols = 2;
  r.read_variable(reference, got, rows, cols, kNd, true);
  // When the sizes agree, the same call returns the values as usual.
  EXPECT_EQ(got, v);
}

// The reader holds up to 200 files open; the 201st different file ends in code 1100 and no older
// file is closed to make room.
TEST_F(NetcdfGrid, AtMostTwoHundredOpenFiles) {
  const std::string first = dir.file("f0.nc");
  netcdf_grid_writer w(diag);
  const auto v = grid_values(1, 1, 0);
  w.write_variable(true, v.data(), nullptr, first, "a", kNd, 1, 1);
  netcdf_grid_reader r(diag);
  std::vector<double> got;
  int rows = 0, cols = 0;
  for (int i = 0; i <= 200; ++i) {
    const std::string name = dir.file("f" + std::to_string(i) + ".nc");
    // f0 is the file written above, and the others are copies of it. The writer still exists at
    // this point, so the test counts on each write leaving a complete file on disk.
    if (i > 0) std::filesystem::copy_file(first, name);
    std::string reference = name + "<a>0";
    if (i < 200) {
      r.read_variable(reference, got, rows, cols);
    } else {
      EXPECT_EQ(code_of([&] { r.read_variable(reference, got, rows, cols); }), 1100);
    }
  }
  // The refused file is not counted, and the 200 opened before remain usable.
  EXPECT_EQ(r.open_file_count(), 200u);
  EXPECT_TRUE(said("more than 200 different netCDF files can not be hold open at the same time."));
  // A file already open is still read.
  std::string again = first + "<a>0";
  // Reading f0 again needs no further handle, so the limit does not apply although it has been
  // reached.
  r.read_variable(again, got, rows, cols);
  EXPECT_EQ(got, v);
}

}  // namespace
