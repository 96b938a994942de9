// The cell geometry built alone from a context, without a set-up object:
// the grids it makes, how it writes them and what it counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control/cell_geometry.h"
#include "framework/grid_pool.h"
#include "support/cell_grids.h"
#include "support/diag_capture.h"
#include "support/temp_dir.h"

namespace {

// Drives a cell_geometry directly from a hand-filled context and checks the grids it puts into the
// pool. The fixture owns the pool, row extents and matrices, and make() builds the object on them
// with the writer a test chooses. Cell sizes are read first and coordinates made after them. One
// test passes a writer that records identifiers, the other passes none and looks for files in the
// output directory.
constexpr double kNodata = -9999;

class CellGeometryAloneTest : public ::testing::Test, protected DiagCapture {
 protected:
  // A 3 x 2 model of 50 m cells; the cell at row 1, column 3 lies outside.
  static double zone(int r, int c) { return r == 1 && c == 3 ? kNodata : 4.0; }

  // Builds the geometry first and then enters the zone grid at pool position 1, so the zone is in
  // place before a test calls read_cell_sizes. An empty writer leaves the writing to the object.
  std::unique_ptr<cell_geometry> make(cell_geometry::grid_writer writer) {
    std::filesystem::create_directories(dir_.file("out"));
    // Kept in a member because the context receives only a pointer to the row extents.
    extents_ = extents_of(3, 2, zone, kNodata);
    ModuleContext c;
    c.log = &diag_;
    c.control_file_name = dir_.file("run.intern");
    c.grid_pool = pool_.entries();
    c.ncols = 3;
    c.nrows = 2;
    c.xllcorner = 500;
    c.yllcorner = 700;
    c.cellsize = 50;
    c.nodata = kNodata;
    c.first_row = 1;
    c.last_row = 2;
    c.row_extents = extents_.data();
    c.WriteAsciiGrids = true;
    c.default_output_directory = dir_.file("out") + "/";
    auto g = std::make_unique<cell_geometry>(c, "defaults", nullptr, nullptr, std::move(writer));
    add_cell_grid(*g, grids_, 1, "[zone_grid]", "zones.asc", 3, 2, zone);
    return g;
  }

  grid_pool_table pool_;
  std::vector<row_extent> extents_;
  std::vector<Matrix> grids_;
};

TEST_F(CellGeometryAloneTest, MakesSizesAndCoordinatesThroughTheGivenWriter) {
  std::vector<std::string> written;
  auto geometry = make([&](int index) {
    // The code is 1 only while the writer runs; after the call it is back at 0, as checked below.
    EXPECT_EQ(pool_[index].write_mode, 1) << "written with write code 1";
    written.push_back(pool_[index].identifier);
  });
  cell_geometry* object = geometry.get();
  object->read_cell_sizes();
  object->make_coordinate_grids();

  EXPECT_EQ(written, (std::vector<std::string>{"RelCellArea", "CellSizeX", "CellSizeY", "CoordX",
                                               "CoordY"}));
  EXPECT_EQ(object->registered_grid_count(), 5);
  EXPECT_FALSE(object->cell_size_x_given() || object->cell_size_y_given() ||
               object->rel_cell_area_given());
  const int rca = object->find_grid("RelCellArea", false);
  ASSERT_GT(rca, 0);
  // The object hands out the pool's own matrix, not a copy.
  EXPECT_EQ(object->relative_cell_areas(), pool_[rca].grid);
  EXPECT_EQ(pool_[rca].write_mode, 0) << "made grids keep write code 0";

  double** X = pool_[object->find_grid("CoordX", false)].grid;
  double** Y = pool_[object->find_grid("CoordY", false)].grid;
  EXPECT_DOUBLE_EQ(X[2][1], 500);  // lower-left cell: the grid's corner
  EXPECT_DOUBLE_EQ(Y[2][1], 700);
  // One cell east and one row up from the corner: 500 + 50 and 700 + 50.
  EXPECT_DOUBLE_EQ(X[1][2], 550);
  EXPECT_DOUBLE_EQ(Y[1][2], 750);
  EXPECT_EQ(X[1][3], kNodata);
  // Nothing written by the object itself.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("out/zones.intern.cx")));
}

TEST_F(CellGeometryAloneTest, WithoutAWriterItWritesTheGridsItself) {
  auto geometry = make({});
  geometry->read_cell_sizes();
  for (const char* name : {"zones.intern.rca", "zones.intern.csx", "zones.intern.csy"}) {
    EXPECT_TRUE(std::filesystem::exists(dir_.file("out/") + name)) << name;
  }
}

}  // namespace
