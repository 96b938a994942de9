#include "framework/grid_file_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "framework/memory_handling.h"
#include "support/diag_capture.h"
#include "support/grid_header_cases.h"

namespace {

// The reader works from explicit inputs, without a model object: a file of
// half the model's cell size is recognised, its header read and its values
// resampled onto the model grid.
TEST(GridFileReader, ReadsAGridOfAnotherGeometryFromExplicitInputs) {
  DiagCapture capture;
  memory_handling memory;
  const GridGeometry model{2, 1, 0, 0, 100, -1};
  grid_file_reader reader(model, capture.diag_, memory);
  const std::string path = capture.dir_.write(
      "fine.asc",
      "ncols 4\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 50\nnodata_value -9999\n"
      "1 1 -9999 -9999\n1 1 -9999 -9999\n");
  stdio_file file = reader.open(path);
  const int format = reader.classify(file.get(), path);
  EXPECT_EQ(format, grid_file_codes::kAscii);
  std::rewind(file.get());
  reader.read_header(file.get(), path, format);
  EXPECT_EQ(reader.header()[5], 50);
  EXPECT_FALSE(reader.header_on_model_grid(format));
  Matrix target = memory.matrix(1, 1, 1, 2, 1);
  reader.read_values(file.get(), path, format, target.rows(), false);
  EXPECT_EQ(target[1][1], 1);
}

// A header whose third and fourth keys are xllcenter and yllcenter (any
// case) gives the centre of the south-west cell, so the grid whose centres
// are the model's cell centres lies on the model grid, cell for cell. Any
// other pair of keys is read by position: the values are the corner.
TEST(GridFileReader, CentreKeysPlaceTheGridByItsCellCentres) {
  struct header_case {
    const char* keys[2];
    double x, y;            // the header's values
    double corner_x, corner_y;  // the corner the reader takes
  };
  const header_case cases[] = {
      {{"xllcorner", "yllcorner"}, 1000, 2000, 1000, 2000},
      {{"xllcenter", "yllcenter"}, 1050, 2050, 1000, 2000},
      {{"XLLCENTER", "YLLCENTER"}, 1050, 2050, 1000, 2000},
      {{"XllCenter", "yLLcenter"}, 1050, 2050, 1000, 2000},
      // Only the pair says "centre"; one key alone, another spelling or a
      // key in another place keeps the values as they are.
      {{"xllcenter", "yllcorner"}, 1050, 2050, 1050, 2050},
      {{"xllcorner", "yllcenter"}, 1050, 2050, 1050, 2050},
      {{"xllcentre", "yllcentre"}, 1050, 2050, 1050, 2050},
      {{"xllcenterx", "yllcenter"}, 1050, 2050, 1050, 2050},
      {{"x", "y"}, 1000, 2000, 1000, 2000},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(std::string(c.keys[0]) + " " + c.keys[1]);
    DiagCapture capture;
    memory_handling memory;
    const GridGeometry model{3, 2, 1000, 2000, 100, -1};
    grid_file_reader reader(model, capture.diag_, memory);
    const std::string path = capture.dir_.write(
        "g.asc", "ncols 3\nnrows 2\n" + std::string(c.keys[0]) + " " + std::to_string(c.x) +
                     "\n" + c.keys[1] + " " + std::to_string(c.y) +
                     "\ncellsize 100\nNODATA_value -9999\n1 2 3\n4 5 6\n");
    stdio_file file = reader.open(path);
    const int format = reader.classify(file.get(), path);
    std::rewind(file.get());
    reader.read_header(file.get(), path, format);
    EXPECT_EQ(reader.header()[3], c.corner_x);
    EXPECT_EQ(reader.header()[4], c.corner_y);
    EXPECT_EQ(reader.header()[5], 100);
    EXPECT_EQ(reader.header()[6], -9999);
    const bool on_model = c.corner_x == model.xllcorner && c.corner_y == model.yllcorner;
    EXPECT_EQ(reader.header_on_model_grid(format), on_model);
    if (!on_model) continue;
    Matrix target = memory.matrix(1, 2, 1, 3, 2);
    reader.read_values(file.get(), path, format, target.rows(), true);
    EXPECT_EQ(target[1][1], 1);
    EXPECT_EQ(target[1][3], 3);
    EXPECT_EQ(target[2][1], 4);
    EXPECT_EQ(target[2][3], 6);
  }
}

// A header that places the grid nowhere is refused as it is read, naming
// the file, the key and its value; ASCII and binary headers alike.
TEST(GridFileReader, HeadersThatPlaceNoGridAreFatal) {
  const GridGeometry model{4, 3, 1000, 2000, 100, -9999};
  const auto read_header = [&](DiagCapture& capture, const std::string& path) {
    memory_handling memory;
    grid_file_reader reader(model, capture.diag_, memory);
    stdio_file file = reader.open(path);
    const int format = reader.classify(file.get(), path);
    std::rewind(file.get());
    reader.read_header(file.get(), path, format);
    return reader.header_on_model_grid(format);
  };
  for (const grid_header_case& c : non_finite_grid_headers()) {
    SCOPED_TRACE(c.what);
    DiagCapture capture;
    const std::string path =
        capture.dir_.write("g.asc", c.header + "1 2 3 4\n5 6 7 8\n9 10 11 12\n");
    if (*c.reason == '\0') {
      EXPECT_TRUE(read_header(capture, path));
      continue;
    }
    const std::string log = capture.expect_thrown(22, [&] { read_header(capture, path); });
    EXPECT_NE(log.find("error reading grid " + path + ": " + c.reason), std::string::npos)
        << log;
  }
  DiagCapture capture;
  const double values[12] = {4, 3, 1000, 2000, INFINITY, -9999, 0, 0, 0, 0, 0, 0};
  const std::string path = capture.dir_.write(
      "g.bin", std::string(reinterpret_cast<const char*>(values), sizeof values));
  const std::string log = capture.expect_thrown(22, [&] { read_header(capture, path); });
  EXPECT_NE(log.find("header value cellsize inf is not a finite number"), std::string::npos) << log;
}

}  // namespace
