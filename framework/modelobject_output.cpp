// The periodic output operations of the model object: they hand the call
// to the periodic output component, which writes through this object's
// gathers and grid and stack writers.
#include <string>
#include <string_view>

#include "framework/modelobject.h"
#include "framework/periodic_output.h"

namespace {

// The output files of a model object: its gathers, its writers with its
// output formats, and its pool lookup.
class object_output_files final : public output_files {
 public:
  object_output_files(modelobject& object, bool ascii, bool doubles, bool netcdf, bool in_bands)
      : object_(object), ascii_(ascii), doubles_(doubles), netcdf_(netcdf), in_bands_(in_bands) {}

  Matrix gather_grid(int index, double** grid) override {
    return object_.MPIGatherGridCopy(index, grid);
  }
  Matrix3D gather_stack(int index, double*** stack, int levels) override {
    return object_.MPIGatherStackCopy(index, stack, levels);
  }
  void write_grid(const std::string& name, double** grid, bool partial) override {
    if (partial) {
      object_.write_grid_partial(name, grid, ascii_, doubles_, netcdf_);
    } else {
      object_.write_grid(name, grid, ascii_, doubles_, netcdf_);
    }
  }
  // Without a whole gathered copy (ASCII stacks on several processes) every
  // process hands in its strip and formats its own cells, and process 0
  // writes the file band by band.
  void write_stack(const std::string& name, double*** stack, int levels) override {
    if (in_bands_ && ascii_) {
      object_.write_stack_in_bands(name, stack, levels);
    } else {
      object_.write_stack(name, stack, levels, ascii_, doubles_, netcdf_);
    }
  }
  // ASCII and binary grids of several processes are written band by band:
  // ASCII text formatted by the owners of the cells, binary values gathered
  // a band at a time by process 0.
  bool write_grid_in_bands(const std::string& name, double** grid, bool partial) override {
    if (!in_bands_) return false;
    if (ascii_) {
      object_.write_grid_in_bands(name, grid, partial);
    } else {
      object_.write_binary_grid_in_bands(name, grid, doubles_, partial);
    }
    return true;
  }
  int get_grid(std::string_view identifier) override { return object_.get_grid(identifier); }

 private:
  modelobject& object_;
  bool ascii_;
  bool doubles_;
  bool netcdf_;
  bool in_bands_;  // grid and stack files of several processes are written in bands
};

}  // namespace

periodic_output& modelobject::periodic() {
  periodic_output_settings s;
  s.pool = grid_pool;
  s.ncols = ncols;
  s.nrows = nrows;
  s.nodata = nodata;
  s.row_extents = row_extents;
  s.regions = mpi_regions_grid;
  s.rank = rank;
  s.size = size;
  // netCDF stacks are written from a whole gathered copy; ASCII stacks of
  // several processes band by band (object_output_files::write_stack).
  s.gather_stacks = WriteNetcdfGrids || (WriteAsciiGrids && !ascii_files_in_bands());
  s.log = log;
  periodic_output_.set_settings(s);
  return periodic_output_;
}

bool modelobject::ascii_files_in_bands() { return WriteAsciiGrids && grid_files_in_bands(); }

bool modelobject::grid_files_in_bands() {
  return size > 1 && !WriteNetcdfGrids && find_decomposition_grids();
}

output_clock modelobject::current_output_clock() const {
  output_clock clock;
  clock.now = current_time;
  clock.key = time_key(current_time);
  clock.end_key = end_key;
  clock.hour_shift = hour_shift;
  return clock;
}

void modelobject::output_grid(int index, int distributed, bool hold) {
  if (!periodic_output::grid_output_wanted(grid_pool, index)) return;
  // "MPIRegions" and "MPIHelper" are kept once found.
  find_decomposition_grids();
  object_output_files files(*this, WriteAsciiGrids, WriteDoubleGrids, WriteNetcdfGrids,
                            grid_files_in_bands());
  periodic().output_grid(files, current_output_clock(), index, distributed != 0, hold);
}

void modelobject::output_stack(int index) {
  object_output_files files(*this, WriteAsciiGrids, WriteDoubleGrids, WriteNetcdfGrids,
                            grid_files_in_bands());
  periodic().output_stack(files, current_output_clock(), index);
}
