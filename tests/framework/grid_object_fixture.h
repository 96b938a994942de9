// A model object on a small model grid with its own grid pool, diagnostics
// stream and input and output directories, for the grid pool and grid and
// stack file tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/decomposition_types.h"
#include "framework/grid_pool.h"
#include "framework/modelobject.h"
#include "support/diag_capture.h"
#include "support/temp_dir.h"

// Gives tests a ready model object over a small grid, 4 columns by 3 rows by default. The
// fixture's constructor creates the in and out directories first, then calls make_object, which
// turns a ModelGeometry into a ModuleContext and builds a GridTestObject from it. Object and
// fixture share one pool: the context carries the entries of pool_, so a test can register through
// the object and check the result in pool_. The object republishes members of its base and can
// divert output_grid to a callback.
class GridTestObject : public modelobject {
 public:
  explicit GridTestObject(const ModuleContext& context) : modelobject(context) {
    adopt_run_settings(context);
  }
  using modelobject::cell_weight_grid;
  using modelobject::georef_cellsize;
  using modelobject::georef_x_origin;
  using modelobject::georef_y_origin;
  using modelobject::grid_header;
  using modelobject::nodata;
  using modelobject::row_extents;
  using modelobject::WriteAsciiGrids;
  using modelobject::WriteDoubleGrids;
  using modelobject::WriteNetcdfGrids;

  // Records the calls of the periodic output when set.
  std::function<void(int, int, bool)> on_output;
  void output_grid(int index, int distributed, bool hold) override {
    if (on_output) {
      on_output(index, distributed, hold);
    } else {
      modelobject::output_grid(index, distributed, hold);
    }
  }
};

struct ModelGeometry {
  int ncols = 4;
  int nrows = 3;
  double xllcorner = 1000;
  double yllcorner = 2000;
  double cellsize = 100;
  double nodata = -9999;
};

class GridObjectFixture : public ::testing::Test, protected DiagCapture {
 protected:
  GridObjectFixture() {
    std::filesystem::create_directories(dir_.file("in"));
    std::filesystem::create_directories(dir_.file("out"));
    make_object(ModelGeometry{});
  }

  void make_object(const ModelGeometry& g) {
    ModuleContext c;
    c.log = &diag_;
    c.control_file_name = dir_.file("run.intern");
    c.grid_pool = pool_.entries();
    c.ncols = g.ncols;
    c.nrows = g.nrows;
    c.xllcorner = g.xllcorner;
    c.yllcorner = g.yllcorner;
    c.cellsize = g.cellsize;
    c.nodata = g.nodata;
    // The strip is the whole grid, rows 1 to nrows. With the default geometry that is 1 to 3, the
    // range a registration without rows ends up with.
    c.first_row = 1;
    c.last_row = g.nrows;
    c.initial_state_directory = dir_.file("in") + "/";
    c.default_output_directory = dir_.file("out") + "/";
    object_ = std::make_unique<GridTestObject>(c);
    object_->set_module_name("test_module");
  }

  std::string in(const std::string& name) const { return dir_.file("in/" + name); }
  std::string out(const std::string& name) const { return dir_.file("out/" + name); }


  grid_pool_table pool_;
  // Declared after pool_ and therefore destroyed before it, so the entries handed to the object
  // outlive it.
  std::unique_ptr<GridTestObject> object_;
};
