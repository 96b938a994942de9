// A small basin on which a submodel can be built and stepped without the
// set-up: the zone grid at pool entry 1, its zone ranks and records, the row
// extents, further input grids in the pool, a control file written from
// sections, an output directory and a captured diagnostics stream.
//
// SubmodelBasin works without GoogleTest (the multi-process checks use it);
// SubmodelFixture is the GoogleTest fixture around it. The basin's context()
// refuses to hand out a context that lacks what a submodel needs: a module
// built on such a context would read no section and stay off unnoticed, so
// the basin throws std::invalid_argument naming the missing part instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/decomposition_types.h"
#include "framework/grid_pool.h"
#include "framework/memory_handling.h"
#include "framework/module_context.h"
#include "framework/zone_stat_record.h"
#include "support/diag_capture.h"
#include "support/temp_dir.h"

class model_setup;

class SubmodelBasin {
 public:
  static constexpr int kCols = 10;
  static constexpr int kRows = 5;
  static constexpr double kNodata = -9999;

  // Zone code of a cell, kNodata outside the basin: zones 12, 4 and 9 with a
  // hole, ragged edges and a row without cells.
  static double zone_code(int r, int c);

  // Another basin: its size and the zone code of every cell (kNodata
  // outside).
  struct layout {
    int rows = kRows;
    int cols = kCols;
    std::function<double(int, int)> zone = &SubmodelBasin::zone_code;
    double cellsize = 100;
    // Elevation (m) of a cell of the basin.
    std::function<double(int, int)> elevation = [](int r, int c) { return 2000.0 - 10 * r - c; };
    double xllcorner = 1000;
    double yllcorner = 2000;
  };

  // The basin's files go to directory (its output to directory/out/); log
  // receives the diagnostics of everything built on it.
  SubmodelBasin(const std::string& directory, DiagStream& log);
  SubmodelBasin(const std::string& directory, DiagStream& log, layout shape);
  ~SubmodelBasin();
  SubmodelBasin(const SubmodelBasin&) = delete;
  SubmodelBasin& operator=(const SubmodelBasin&) = delete;

  // --- Control file ---
  // Sets the body of section "[name]" (lines after the keyword).
  void set_section(const std::string& name, const std::string& body) { sections_[name] = body; }
  void remove_section(const std::string& name) { sections_.erase(name); }
  // Writes the sections to the control file and returns its name.
  std::string write_control_file();

  // --- Grids ---
  // Registers a whole-grid input at the lowest free pool index under
  // identifier, value(r, c) at cells of the basin and nodata elsewhere;
  // returns the index.
  int add_grid(const std::string& identifier, const std::function<double(int, int)>& value);
  // Registers a whole stack of levels 0..levels the same way, value(r, c, l)
  // at cells of the basin; returns the index.
  int add_stack(const std::string& identifier, int levels,
                const std::function<double(int, int, int)>& value);

  // Splits the basin among the processes of the run (collective; with one
  // process it registers the decomposition grids only): "MPIRegions" and
  // "MPIHelper" in the pool, this process's strip, its row extents and the
  // halo lists. Needs a file "MpiSpeedFactor.dat" or runs the benchmark.
  void decompose();

  // The context of a module on this basin. Throws std::invalid_argument
  // naming the first part that is missing (see check_context).
  ModuleContext context();
  // The same check for any context.
  static void check_context(const ModuleContext& context);

  // The context as it stands, for tests that take a part away.
  ModuleContext& raw_context() { return context_; }
  std::string out(const std::string& name) const { return directory_ + "/out/" + name; }
  const std::string& directory() const { return directory_; }
  grid_pool_entry* pool() { return pool_.entries(); }
  int rows() const { return shape_.rows; }
  int cols() const { return shape_.cols; }
  bool in_basin(int r, int c) const { return shape_.zone(r, c) != kNodata; }
  // The pool grid registered under identifier, or null.
  double** grid(const std::string& identifier);
  // The set-up object that decomposed the basin (its river-link lists).
  const model_setup& setup() const { return *owner_; }
  int first_row() const { return context_.first_row; }
  int last_row() const { return context_.last_row; }

 private:
  std::string directory_;
  DiagStream& log_;
  layout shape_;
  std::map<std::string, std::string> sections_;
  grid_pool_table pool_;
  std::unique_ptr<model_setup> owner_;  // allocates and registers the grids, decomposes
  std::vector<Matrix> grids_;
  std::vector<Matrix3D> stacks_;
  std::vector<row_extent> extents_;
  std::vector<int> zone_ranks_;
  std::vector<zone_stat_record> zone_records_;
  std::vector<std::int64_t> cells_per_process_;
  std::vector<halo_segment> send_list_;
  std::vector<halo_segment> receive_list_;
  ModuleContext context_;
};

// The cell values of a binary grid a module wrote for the basin (a header of
// twelve doubles, then the cells row by row); empty when the file does not
// hold a grid of the basin's size.
inline std::vector<double> binary_grid_values(const std::string& path) {
  const std::string bytes = read_file(path);
  std::vector<double> v(bytes.size() / sizeof(double));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(double));
  if (v.size() != 12 + static_cast<std::size_t>(SubmodelBasin::kRows) * SubmodelBasin::kCols) return {};
  return {v.begin() + 12, v.end()};
}

// A basin in a fresh temporary directory with a captured diagnostics stream
// (DiagCapture: console_, xml(), expect_thrown()).
class SubmodelFixture : public ::testing::Test, protected DiagCapture {
 protected:
  SubmodelFixture() : basin_(dir_.path().string(), diag_) {}
  SubmodelBasin basin_;
};
