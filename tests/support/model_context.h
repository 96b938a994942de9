// The run settings of a model object on a small model grid that one process
// holds whole (rows 1..nrows), for tests and benchmarks that build model
// objects without the set-up.
#pragma once

#include <string>

#include "framework/module_context.h"

struct ModelGrid {
  int ncols = 4;
  int nrows = 3;
  double xllcorner = 0;
  double yllcorner = 0;
  double cellsize = 100;
  double nodata = -9999;
};

inline ModuleContext model_context(DiagStream* log, const std::string& control_file_name,
                                   grid_pool_entry* pool, const ModelGrid& grid) {
  ModuleContext c;
  c.log = log;
  c.control_file_name = control_file_name;
  c.grid_pool = pool;
  c.ncols = grid.ncols;
  c.nrows = grid.nrows;
  c.xllcorner = grid.xllcorner;
  c.yllcorner = grid.yllcorner;
  c.cellsize = grid.cellsize;
  c.nodata = grid.nodata;
  c.first_row = 1;
  c.last_row = grid.nrows;
  return c;
}
