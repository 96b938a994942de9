#include "framework/grid_file_reader.h"

#include <gtest/gtest.h>

#include "framework/memory_handling.h"
#include "support/diag_capture.h"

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
  EXPECT_FALSE(reader.header_on_model_grid());
  Matrix target = memory.matrix(1, 1, 1, 2, 1);
  reader.read_values(file.get(), path, format, target.rows(), false);
  EXPECT_EQ(target[1][1], 1);
}

}  // namespace
