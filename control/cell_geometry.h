// Per-cell geometry of the model grid and the region weights, made once
// during the set-up and kept in the grid pool for the whole run.
//
// Grids made here are owned here and registered with write code 0 under the
// zone-grid, elevation or region file name cut before its extension plus
// ".intern." and a suffix; each is written once when made:
//
//   "CellSizeX", "CellSizeY"  cell size in x and y (header unit, metres)
//   "RelCellArea"             cell area / (cell size * cell size)
//   "CoordX", "CoordY"        lower-left corner of every cell
//   "slope_angle"             degrees, 0 flat
//   "slope_aspect"            downslope direction, degrees clockwise from
//                             north
//   "regression_regions", "regression_regions2", "regression_regions3"
//                             own region code and the two nearest other
//                             regions within the transition distance
//   "regression_weights1".."regression_weights3"
//                             their weights, summing to 1 per cell
//
// Reads the pool grids "[zone_grid]" (entry 1), "[elevation_model]",
// "regression_regions" and, when given, the size and slope grids above;
// "[region_transition_distance]" from the control file. The set-up object
// owns one of these and forwards its geometry operations to it; a caller
// that writes grids its own way passes a writer.
//
// Errors: 12 pool full, 33 no zone grid, 66 zero or inconsistent cell
// sizes, 3 invalid region code, 4 more than 30 regions, 28/11 control file
// not opened/closed, 17 control file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/modelobject.h"
#include "framework/module_context.h"

class cell_geometry : public modelobject {
 public:
  static constexpr int kMaxRegions = 30;
  static constexpr int kMaxRegionCode = 32767;

  // Writes the grid of a pool entry once; the entry's write code is 1
  // during the call.
  using grid_writer = std::function<void(int index)>;

  // Uses from the context: the log, the control file, the grid pool, the
  // geometry with this process's strip and the row extents, the halo lists
  // and the output flags and directories. regions and helper are the
  // decomposition grids (null: looked up in the pool when needed); without
  // a writer made grids go through this object's own periodic output.
  cell_geometry(const ModuleContext& context, std::string_view module_name,
                double** regions = nullptr, double** helper = nullptr,
                grid_writer writer = {});

  // Makes the missing ones of "CellSizeX", "CellSizeY", "RelCellArea" and
  // checks the given ones against each other.
  void read_cell_sizes();
  // Makes "CoordX" and "CoordY" over this process's strip, following the
  // cell sizes.
  void make_coordinate_grids();
  // Makes the missing ones of "slope_angle" and "slope_aspect" from the
  // elevation model; nothing without one.
  void make_Slope_and_Aspect();
  // Sets grid[row][col] to the mean of its valid neighbours (eight at most,
  // inside the grid and this process's rows); unchanged without one.
  void fill_nodata_cells(int row, int col, double** grid);
  // Region grid, transition distance, ranking and weight grids; collective.
  void MakeRegionWeightGrids();
  // Ranks the region codes of the grid at pool index region_index (process 0)
  // and hands the ranking to every process; collective.
  void rank_regions(int region_index);
  // Fills the region and weight grids of levels 1 to 3 (process 0 only).
  void generate_region_weights();

  // Results.
  bool cell_size_x_given() const { return cell_size_x_given_; }
  bool cell_size_y_given() const { return cell_size_y_given_; }
  bool rel_cell_area_given() const { return rel_cell_area_given_; }
  // "RelCellArea" once read_cell_sizes has run, else null.
  double** relative_cell_areas() const { return rel_cell_area_; }
  double get_transition_distance() const { return transition_distance_; }
  int get_region_count() const { return region_count; }
  int get_highest_region_code() const { return highest_region_code; }
  // Code -> rank of the region ranking and the region table (1..count).
  int* get_region_ranks() const { return region_ranks; }
  region_record* get_region_records() const { return region_records; }
  // Centre row and column (integer parts), mean row and column and cell
  // count of the region of rank 1..region count.
  std::array<double, 5> get_region_record(int region_rank) const;
  // Pool entries registered so far.
  int registered_grid_count() const { return registered_grids_; }

  // Made grids, shared with the set-up's other made grids.
  // Rows held of a made grid: all rows on process 0; elsewhere the own
  // strip with one halo row on each side where one exists.
  void local_rows(std::int64_t& first, std::int64_t& last) const;
  // The zone grid (pool entry 1); missing: FATAL, code 33.
  double** zone_grid_rows();
  // The lowest free pool index; none: FATAL message + index + tail, code 12.
  int take_free_index(const char* message, const char* tail);
  // A grid over rows first..last, registered at index with write code 0.
  double** register_made_grid(Matrix& storage, int index, const std::string& file_name,
                              const std::string& identifier, std::int64_t first,
                              std::int64_t last);

 private:
  std::string intern_file_name(int pool_index, const char* suffix) const;
  void write_once(int index);
  void fill_nodata_aspect_cell(int row, int col, double** grid);
  // CoordX and CoordY over rows first..last, summed from the cell sizes.
  void compute_coordinates(double** X, double** Y, std::int64_t first, std::int64_t last,
                           double** zone);
  // The made ones of "slope_angle" and "slope_aspect" over rows first..last.
  void compute_slope_and_aspect(int elevation_index, std::int64_t first, std::int64_t last,
                                bool make_slope, bool make_aspect);
  [[noreturn]] void cell_size_fatal(const std::string& text);
  // Region count, highest code, code index and region table from process 0
  // to the others (nothing to do in one process).
  void broadcast_region_ranking();

  grid_writer writer_;
  int registered_grids_ = 0;

  // Cell sizes and coordinates: pool indices, grids (made ones are owned
  // here) and whether the cell sizes came from the pool.
  int cell_size_x_index_ = 0;
  int cell_size_y_index_ = 0;
  int rel_cell_area_index_ = 0;
  bool cell_size_x_given_ = false;
  bool cell_size_y_given_ = false;
  bool rel_cell_area_given_ = false;
  double** cell_size_x_ = nullptr;
  double** cell_size_y_ = nullptr;
  double** rel_cell_area_ = nullptr;
  Matrix cell_size_x_grid_;
  Matrix cell_size_y_grid_;
  Matrix rel_cell_area_grid_;
  Matrix coord_x_grid_;
  Matrix coord_y_grid_;

  // Slope and aspect.
  double** slope_angle_ = nullptr;
  double** slope_aspect_ = nullptr;
  Matrix slope_angle_grid_;
  Matrix slope_aspect_grid_;

  // Regions: transition distance (metres), the code index (code -> rank,
  // the base's region_ranks) and region table (the base's region_records)
  // and the six grids of levels 1..3.
  double transition_distance_ = 0;
  std::vector<int> region_code_index_;
  std::shared_ptr<region_record[]> region_table_;
  std::array<int, 4> region_grid_index_{};  // "regression_regions", ...2, ...3
  std::array<int, 4> weight_grid_index_{};  // "regression_weights1".."3"
  std::array<double**, 4> region_grid_{};
  std::array<double**, 4> weight_grid_{};
  std::array<Matrix, 4> region_grid_storage_;
  std::array<Matrix, 4> weight_grid_storage_;
};
