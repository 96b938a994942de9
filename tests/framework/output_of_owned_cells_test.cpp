// A grid written by one process holds what a gather over several processes
// writes: the values of cells that a process owns ("MPIRegions"), and the
// nodata value at cells of no process, whatever the grid holds there. The
// written files then do not depend on the number of processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "framework/grid_pool.h"
#include "framework/modelobject.h"
#include "framework/diag_stream.h"
#include "support/temp_dir.h"

namespace {

class WritingObject : public modelobject {
 public:
  explicit WritingObject(const ModuleContext& context) : modelobject(context) {
    adopt_run_settings(context);
    WriteAsciiGrids = true;
  }
};

class OutputOfOwnedCells : public ::testing::Test {
 protected:
  static DiagStream::Environment quiet(std::ostringstream& sink) {
    DiagStream::Environment e;
    e.console = &sink;
    e.errors = &sink;
    return e;
  }
  OutputOfOwnedCells() : diag_(dir_.file("diag.xml"), 4, quiet(console_)) {
    std::filesystem::create_directories(dir_.file("out"));
    ModuleContext c;
    c.log = &diag_;
    c.control_file_name = dir_.file("run.intern");
    c.grid_pool = pool_.entries();
    c.ncols = 3;
    c.nrows = 2;
    c.xllcorner = 0;
    c.yllcorner = 0;
    c.cellsize = 100;
    c.nodata = -9999;
    c.first_row = 1;
    c.last_row = 2;
    c.default_output_directory = dir_.file("out") + "/";
    object_ = std::make_unique<WritingObject>(c);
    zone_ = filled(1);
    zone_[1][1] = -9999;  // outside the model
    object_->register_grid({.index = 1, .identifier = "[zone_grid]", .file_name = "zones.asc",
                            .grid = zone_.rows(), .first_row = 1, .last_row = 2});
    values_ = filled(7);
    values_[1][1] = 0;  // a value left outside the model
    index_ = object_->free_grid_index();
    object_->register_grid({.index = index_, .identifier = "v", .file_name = "v.asc",
                            .grid = values_.rows(), .write_code = 1, .first_row = 1, .last_row = 2});
  }

  Matrix filled(double value) {
    Matrix m = object_->matrix(1, 2, 1, 3, 2);
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 3; ++c) m[r][c] = value;
    return m;
  }
  std::string cells_written() {
    const std::string text = read_file(dir_.file("out/v.asc"));
    return text.substr(text.find("nodata_value"));
  }

  TempDir dir_;
  std::ostringstream console_;
  DiagStream diag_;
  grid_pool_table pool_;
  std::unique_ptr<WritingObject> object_;
  Matrix zone_;
  Matrix values_;
  int index_ = 0;
};

TEST_F(OutputOfOwnedCells, CellsOfNoProcessAreWrittenAsNodata) {
  Matrix regions = filled(0);
  regions[1][1] = -9999;
  const int i = object_->free_grid_index();
  object_->register_grid({.index = i, .identifier = "MPIRegions", .file_name = "",
                          .grid = regions.rows(), .first_row = 1, .last_row = 2});
  object_->output_grid(index_, 1, false);
  EXPECT_EQ(cells_written(), "nodata_value\t-9999.000000\n-9999\t7\t7\n7\t7\t7\n");
  EXPECT_EQ(values_[1][1], 0) << "the grid itself is left as it is";
}

TEST_F(OutputOfOwnedCells, WithoutDecompositionTheGridIsWrittenAsItIs) {
  object_->output_grid(index_, 1, false);
  EXPECT_EQ(cells_written(), "nodata_value\t-9999.000000\n0\t7\t7\n7\t7\t7\n");
}

}  // namespace
