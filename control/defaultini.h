// The set-up object of a run: everything the control file says about the run
// as a whole, read in stages before the modules are built.
//
// The driver constructs it and calls setup_step until it reports done, then
// init_grid_statistics and export_settings. The stages, in order:
//   0 ".intern" copy of the control file, output settings
//   1 grid definitions ("[zone_grid]", "[elevation_model]",
//     "[standard_grids]")          2 model time and end key
//   3 multilayer land use and land-use table   4 soil table
//   5 irrigation table (Richards programs), radiation-correction switch
//   6 zone-grid header (geometry), zone and elevation grids and
//     "river_links", domain decomposition
//   7 zone ranking, the base grids on every process
//   8 standard grids, then "[variable_grids]"  9 "RelCellArea" if given
//   10 cell sizes  11 coordinates  12 highest elevation
//   13 land-use code check and land-use layers ("landuse" alone is layer 1,
//      renamed "landuse1")  14 parameter grids of the land-use layers
//   15 irrigation codes  16 soil codes  17 soil parameter grids (TOPMODEL)
//   18 slope and aspect  19 glacier grid  20 region weights  21 nothing
//   22 coupling settings  23 done; the set-up's own report interval is 1
//
// Grid pool: entry 1 the zone grid, 2 the elevation model, 3 onward the
// standard grids in the order of their lines, then the grids the set-up
// registers itself (decomposition, geometry, variable grids, ...). The
// set-up owns these grids; the pool entries borrow them.
//
// Errors of the set-up: 3 invalid zone code, 4 more than 16000 zones, 7 no
// zone cell, 12 pool full, 21/22/23 zone-grid header not opened, readable
// or closed, 103 an unexpected exception in the constructor, and the codes
// of the operations the stages call.
//
// The run-wide output settings and the model time:
//
// read_output_settings reads, from the substituted control file, the sections
//   "[output_interval]"  report interval (hours, 1 or more), no-station warning
//                        flag, unit of routed discharge, minutes from the hour
//                        of a meteorological time stamp to the step end, then
//                        optional "key = value" lines up to the first empty
//                        line: WriteAsciiGrids, WriteDoubleGrids,
//                        WriteNetcdfGrids (0/1), InitialStateDirectory,
//                        DefaultOutputDirectory (one word each) and timestep
//                        (minutes, greater than 0)
//   "[output_list]"      count and strictly ascending subbasin codes
//   "[coordinates]"      latitude, longitude, reference meridian (degrees),
//                        time shift of data time to local time (hours)
//   "[meteo_data_count]" number of meteorological variables
//   "[meteo_names]"      one name per variable
// Without "timestep" the run-wide step is taken from the time step of
// "[evapotranspiration]" when that section exists.
//
// read_model_time reads "[model_time]" from the open control file: eight
// positional values (hour, day, month and year of start and end) or, when
// "[output_interval]" gave a "timestep", ten "key = value" lines with minutes.
// Years below 1000 get 1900 added, months are clamped to 1..12 and days to
// the length of the month in the date's own year (Gregorian calendar). The
// set-up's days-per-month table takes February of the end year.
//
// Errors: 17 control file, 28 file not opened, 11 file not closed, 97 output
// list not ascending, 1301 a key of the keyed model time missing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/coupling_exchange.h"
#include "control/decomposition_setup.h"
#include "control/spinup_units.h"
#include "framework/hru_list.h"
#include "framework/decomposition_types.h"
#include "framework/domain_decomposition.h"
#include "framework/error_codes.h"
#include "framework/modelobject.h"
#include "framework/zone_codes.h"
#include "framework/zone_stat_record.h"
#include "parameters/landuse_tables.h"
#include "services/statistics_registry.h"

// What the set-up hands to the driver when it is done: the context every
// module is built with, and the settings the driver uses itself.
struct setup_exports {
  ModuleContext context;
  std::vector<std::string> meteo_names;  // [1..meteo_count]
  int meteo_count = 0;
  int no_station_warning = 0;
  int discharge_unit = 0;
  int grid_count = 0;  // entries 3 to grid_count + 2 belong to the set-up
  int irrigation_switch = 0;
  double max_elevation = 0;
};

class defaultini : public modelobject {
 public:
  static constexpr const char* kModuleName = "defaults";
  static constexpr int kOpenError = err::kControlFileOpen;
  static constexpr int kOutputListOrderError = err::kOutputListOrder;
  static constexpr int kModelTimeKeyError = err::kModelTimeKey;

  // A set-up object for the control file given in the context (its log
  // stream and control-file name are used), under the module name "defaults".
  explicit defaultini(const ModuleContext& context);

  // Opens the named control file, reads the five output sections into this
  // object and closes the file. Throws the codes listed above.
  virtual void read_output_settings(const std::string& file_name);
  // Reads "[model_time]" from the open control file, completes and clamps
  // the dates, sets February of this object's table from the end year and
  // the end key.
  virtual void read_model_time();

  // --- Staged set-up ---
  static constexpr int kOtherException = err::kOtherException;
  static constexpr int kLastStage = 23;

  // The set-up object of a run: log stream, control-file name, statistics
  // registry with its capacity and grid pool are taken from the context.
  // soil_model_variant is 2 for the Richards programs, 1 for TOPMODEL. An
  // int thrown inside is returned in error_code, any other exception as 103;
  // 0 means success.
  defaultini(int& error_code, const ModuleContext& context, int soil_model_variant);

  // Performs the stage the counter names and advances the counter; after the
  // last stage (23) sets done. Returns the new stage number. Thrown codes
  // are passed on.
  int setup_step(bool& done);
  // Sub-steps of the soil, surface-routing and groundwater step from
  // "[soil_surface_groundwater_substeps]" (1 without the section).
  int read_substep_count();
  // The run-wide settings after the set-up: the module context and what the
  // driver needs beyond it.
  setup_exports export_settings() const;

  int get_stage() const { return stage; }
  int get_soil_model_variant() const { return soil_model_variant; }
  int get_substep_count() const { return substep_count; }
  // Entries 3 to grid count + 2 are the set-up object's grids.
  int get_grid_count() const { return grid_count; }
  int get_standard_grid_count() const { return standard_grid_count; }
  int get_irrigation_switch() const { return irrigation_switch; }
  double** get_relative_cell_area_grid() const { return relative_area_grid; }

  // --- Zone grid and zone ranking ---
  static constexpr int kHighestZoneCode = ::kHighestZoneCode;
  static constexpr int kMaxZones = 16000;
  static constexpr int kInvalidZoneCode = kInvalidZoneCodeError;
  static constexpr int kTooManyZones = err::kTooManyZones;
  static constexpr int kNoZoneCells = err::kNoZoneCells;

  // Reads the header of the zone grid file (pool entry 1): ASCII ("ncol" or
  // "NCOL"), binary doubles or binary floats. Keeps the twelve values and
  // returns the geometry. Throws 21 (open), 22 (format), 23 (close).
  virtual void read_zone_grid_header(int& columns, int& rows, double& x, double& y,
                                     double& cell_size, double& nodata_value);
  // Ranks the zone codes of the zone grid (pool entry 1) in ascending order,
  // builds the zone records (cell counts, weights, area shares; entry 0 the
  // area in km2), the code-to-rank index and the row extents, and shares
  // them with every process. relative_cell_area may be null. Throws 3, 4, 7.
  virtual void rank_zones(grid_pool_entry* pool, double** relative_cell_area, int& columns,
                          int& rows, double& nodata_value);
  // Largest value of pool grid index inside the row extents, over all
  // processes.
  virtual double compute_max_elevation(int index);
  virtual double get_max_elevation() { return max_elevation; }

  int get_zone_count() const { return zone_count; }
  int get_highest_zone_code() const { return highest_zone_code; }
  const zone_stat_record* get_zone_records() const { return zone_records; }
  const int* get_zone_ranks() const { return zone_ranks; }
  const row_extent* get_row_extents() const { return row_extents; }
  const std::array<double, 13>& get_zone_grid_header() const { return zone_grid_header; }
  int get_ncols() const { return ncols; }
  int get_nrows() const { return nrows; }
  int get_first_row() const { return first_row; }
  int get_last_row() const { return last_row; }
  double get_xllcorner() const { return xllcorner; }
  double get_yllcorner() const { return yllcorner; }
  double get_cellsize() const { return cellsize; }
  double get_nodata() const { return nodata; }

  // --- Standard and variable grids ---
  // Reads "[zone_grid]", "[elevation_model]" and "[standard_grids]" from the
  // open control file into pool entries 1, 2 and 3 onward. Throws 17.
  virtual void read_grid_definitions();
  // Reads or generates every standard grid that is not in memory yet.
  void read_standard_grids();
  // Reads "[variable_grids]" and reads or generates the variable grids.
  // Throws 28, 11, 17, 12.
  virtual void read_variable_grids();
  // Per step before the modules: reads periodic grids that are due and puts
  // non-persistent ones back after their hold time.
  virtual void refresh_periodic_grids(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                      std::int64_t month, std::int64_t year);
  // Per step after the modules: the set-up object's grids (from the
  // elevation model on) except the variable grids, by their write codes.
  virtual void write_standard_grids(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                    std::int64_t month, std::int64_t year);
  // Per step: the variable grids by their write codes.
  virtual void write_variable_grids(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                    std::int64_t month, std::int64_t year);
  int get_variable_grid_count() const { return static_cast<int>(variable_grid_indices.size()); }
  // Pool indices of the variable grids, in the order of their definitions.
  const std::vector<int>& get_variable_grid_indices() const { return variable_grid_indices; }
  double** get_soil_storage_grid() const { return soil_storage_grid; }

  // --- Statistics of standard grids ---
  // A statistics table for every standard grid with a "statfile"; header
  // written. Throws the table's error code, 1 without zone records.
  void init_grid_statistics();
  void reset_grid_statistics();
  // Adds every cell this process owns to its zone in every table.
  void accumulate_grid_statistics();
  // Ends the step of every table (collective); true when a table exists.
  bool write_grid_statistics(std::int64_t minute, std::int64_t hour, std::int64_t day,
                             std::int64_t month, std::int64_t year);
  // Appends the buffered rows of every table to its file.
  void flush_buffers();

  // --- Parameter tables, called by the stages ---
  // The readers and checks of the land-use, soil and irrigation tables.
  // The tables themselves are classes under parameters/ that this object
  // owns (one member each, next to the other components below); these
  // operations forward to them. The land-use readers
  // (parameters/defaultini_landuse.cpp) read "[multilayer_landuse]"
  // (optional) and "[landuse_table]" (required) into landuse_tables_. Until
  // another reader is part of the program, a control file that needs it ends
  // the set-up with a FATAL entry naming the missing reader (control-file
  // error 17); without its section or grid nothing is read and the table
  // stays none.
  virtual void read_multilayer_landuse(int variant);
  virtual void read_landuse_table(int variant);
  virtual void read_soil_table(int variant);
  virtual void read_irrigation_table(int variant);
  virtual void check_landuse_Codes(int index);
  virtual void check_SOIL_Codes(int index);
  virtual void check_irrig_Codes(int index);
  virtual void make_nFK_kWert_and_Na();
  virtual void generateMultiLayerParameterGrids(int layers);
  virtual void GetCouplingParameters();
  // --- end of staged set-up ---

  // --- Results of read_output_settings ---
  int get_no_station_warning() const { return no_station_warning; }
  int get_discharge_unit() const { return discharge_unit; }
  double get_min_to_int_end() const { return min_to_int_end; }
  // The run-wide time step in minutes (0 when none is known).
  int get_step_minutes() const { return step_minutes; }
  // True when "[model_time]" is read in its keyed form.
  bool model_time_keyed() const { return keyed_model_time; }
  bool write_ascii_grids() const { return WriteAsciiGrids; }
  bool write_double_grids() const { return WriteDoubleGrids; }
  bool write_netcdf_grids() const { return WriteNetcdfGrids; }
  const std::string& get_initial_state_directory() const { return initial_state_directory; }
  const std::string& get_default_output_directory() const { return default_output_directory; }
  int get_output_list_count() const { return output_list_count; }
  // Element 0 holds the count, elements 1..count the codes; null without list.
  const int* get_output_list_codes() const { return output_list_codes; }
  double get_latitude() const { return latitude; }
  double get_longitude() const { return longitude; }
  double get_reference_meridian() const { return reference_meridian; }
  double get_time_shift() const { return time_shift; }
  int get_meteo_count() const { return meteo_count; }
  // Names 1..count (element 0 is empty).
  const std::vector<std::string>& get_meteo_names() const { return meteo_names; }

  // --- Cell geometry and regions ---
  // Per-cell geometry (control/defaultini_geometry.cpp) and region weights
  // (control/defaultini_regions.cpp), made in the set-up and kept in the grid
  // pool for the whole run. Grids made here are registered with write code 0
  // under the zone-grid, elevation or region file name cut before its
  // extension plus ".intern." and a suffix, and are written once when made.
  //
  //   "CellSizeX", "CellSizeY"  cell size in x and y (header unit, metres)
  //   "RelCellArea"             cell area / (cell size * cell size)
  //   "CoordX", "CoordY"        lower-left corner of every cell
  //   "slope_angle"             degrees, 0 flat
  //   "slope_aspect"            downslope direction, degrees clockwise from
  //                             north
  //   "landuse1".."landuseN"    land-use code of every multilayer layer
  //   "regression_regions", "regression_regions2", "regression_regions3"
  //                             own region code and the two nearest other
  //                             regions within the transition distance
  //   "regression_weights1".."regression_weights3"
  //                             their weights, summing to 1 per cell
  //
  // Errors: 12 pool full, 66 zero or inconsistent cell sizes, 311 land-use
  // value outside the multilayer table, 3 invalid region code, 4 more than
  // 30 regions, 28/11 control file not opened/closed, 17 control file.
  static constexpr int kPoolFullError = err::kPoolFull;
  static constexpr int kCellSizeError = err::kCellSize;
  static constexpr int kMultilayerCodeError = 311;
  static constexpr int kRegionCodeError = 3;
  static constexpr int kRegionCountError = 4;
  static constexpr int kMaxRegions = 30;
  static constexpr int kMaxRegionCode = 32767;

  // Reads "[radiation_correction]" (required) from the open control file:
  // one integer, the radiation-correction switch.
  virtual void read_radiation_correction();
  // Makes the missing ones of "CellSizeX", "CellSizeY", "RelCellArea" and
  // checks the given ones against each other.
  virtual void read_cell_sizes();
  // Makes "CoordX" and "CoordY" over this process's strip, following the
  // cell sizes.
  virtual void make_coordinate_grids();
  // Makes the missing ones of "slope_angle" and "slope_aspect" from the
  // elevation model; nothing without one.
  virtual void make_Slope_and_Aspect();
  // Sets grid[row][col] to the mean of its valid neighbours (eight at most,
  // inside the grid and this process's rows); unchanged without one.
  virtual void fill_nodata_cells(int row, int col, double** grid);
  // Makes one land-use code grid per layer of the multilayer land-use table
  // (landuse1, landuse2, ...) from the positions in the grid "landuse".
  virtual void make_landuse_layer_grids();
  // Reports (INFO) when the pool holds no grid "ice_firn".
  virtual void check_ice_firn_grid();
  // Region grid, transition distance, ranking and weight grids; collective.
  virtual void MakeRegionWeightGrids();
  // Ranks the region codes of the grid at pool index region_index (process 0)
  // and hands the ranking to every process; collective.
  virtual void rank_regions(int region_index);
  // Fills the region and weight grids of levels 1 to 3 (process 0 only).
  virtual void generate_region_weights();

  int get_radiation_correction() const { return radiation_correction_switch; }
  double get_transition_distance() const { return transition_distance; }
  // Grid of land-use layer 0..count (0 is the grid "landuse"); null outside.
  double** get_landuse_layer(int layer) const;
  // Number of land-use layer grids (array length - 1, 0 without array).
  int get_landuse_layer_count() const;
  // Centre row and column (integer parts), mean row and column and cell
  // count of the region of rank 1..region count.
  std::array<double, 5> get_region_record(int region_rank) const;

 protected:
  // Layer codes of the multilayer land-use entries as the layer grids use
  // them: element p (1..M) holds the land-use codes of layers 1..count of
  // entry p (table positions after the land-use code check); element 0 is
  // unused. Filled from the multilayer land-use table before
  // make_landuse_layer_grids.
  std::vector<std::vector<int>> multilayer_layer_codes;

  // The land-use and multilayer land-use tables; the base's table pointers
  // point into them.
  LanduseTables landuse_tables_;

  int radiation_correction_switch = 0;

  // Cell sizes and coordinates: pool indices, grids (made ones are owned
  // here) and whether the cell sizes came from the control file.
  int cell_size_x_index = 0;
  int cell_size_y_index = 0;
  int rel_cell_area_index = 0;
  int coord_x_index = 0;
  int coord_y_index = 0;
  bool cell_size_x_given = false;
  bool cell_size_y_given = false;
  bool rel_cell_area_given = false;
  double** cell_size_x = nullptr;
  double** cell_size_y = nullptr;
  double** rel_cell_area = nullptr;  // also the base's cell_weight_grid
  double** coord_x = nullptr;
  double** coord_y = nullptr;
  Matrix cell_size_x_grid;
  Matrix cell_size_y_grid;
  Matrix rel_cell_area_grid;
  Matrix coord_x_grid;
  Matrix coord_y_grid;

  // Slope and aspect.
  int slope_angle_index = 0;
  int slope_aspect_index = 0;
  double** slope_angle = nullptr;
  double** slope_aspect = nullptr;
  Matrix slope_angle_grid;
  Matrix slope_aspect_grid;

  // Land-use layers: element 0 the grid "landuse", 1..count the layer grids.
  std::vector<double**> landuse_layers;
  std::vector<Matrix> landuse_layer_grids;

  // Regions: transition distance (metres), the code index (code -> rank,
  // the base's region_ranks) and region table (the base's region_records)
  // and the six grids of levels 1..3.
  double transition_distance = 0;
  std::vector<int> region_code_index;
  std::shared_ptr<region_record[]> region_table;
  std::array<int, 4> region_grid_index{};  // "regression_regions", ...2, ...3
  std::array<int, 4> weight_grid_index{};  // "regression_weights1".."3"
  std::array<double**, 4> region_grid{};
  std::array<double**, 4> weight_grid{};
  std::array<Matrix, 4> region_grid_storage;
  std::array<Matrix, 4> weight_grid_storage;

 private:
  void local_rows(std::int64_t& first, std::int64_t& last) const;
  double** zone_grid_rows();
  std::string intern_file_name(int pool_index, const char* suffix) const;
  int take_free_index(const char* message, const char* tail);
  // A grid over rows first..last, registered at index with write code 0.
  double** register_made_grid(Matrix& storage, int index, const std::string& file_name,
                              const std::string& identifier, std::int64_t first,
                              std::int64_t last);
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

 public:
  // --- end of cell geometry and regions ---

  // --- Domain decomposition ---
  // Decides which process owns every valid cell and builds what the
  // exchanges need (control/decomposition_setup.h); the grids "MPIRegions"
  // and "MPIHelper" become this object's decomposition grids. Collective.
  // Throws 12, 28, 11, 17, 120, 121.
  virtual void MPIDecomposeDomain(std::vector<std::int64_t>& cells_per_process_out,
                                  std::vector<halo_segment>& halo_send_list_out,
                                  std::vector<halo_segment>& halo_receive_list_out,
                                  std::int32_t& first_row_out, std::int32_t& last_row_out);

  // The river links and the two river cell lists (empty before the
  // decomposition) and the three decomposition grids (null before it).
  const std::vector<RiverLink>& get_river_link_list() const;
  const std::vector<std::vector<river_link_cell>>& get_river_cells_by_link_owner() const;
  const std::vector<std::vector<river_link_cell>>& get_river_cells_by_cell_owner() const;
  double** get_mpi_regions_grid() const;
  double** get_mpi_helper_grid() const;
  double** get_mpi_halo_grid() const;

 private:
  std::unique_ptr<decomposition_setup> decomposition_;

 public:
  // --- end of domain decomposition ---

  // --- Spin-up ---
  // Reads "[SpinUp]" and builds the hydrologic response units and their
  // grids (control/spinup_units.h); the grids count among the set-up's.
  // Throws 28, 11, 17, 33, 12, 1031, 1030.
  virtual void init_spinup(int& spinup_switch, int& prespinup_switch, int& repetitions,
                           HruList& hru_list);

 private:
  std::unique_ptr<spinup_units> spinup_;

 public:
  // --- end of spin-up ---

  // --- Results of read_model_time ---
  const time_stamp& get_start_time() const { return start_time; }
  const time_stamp& get_end_time() const { return end_time; }

 protected:
  // Reads one value of a set-up section and skips the rest of its line; a
  // value that cannot be read is the control-file error with description.
  template <typename T>
  void read_setup_value(T& target, std::string_view description);
  void read_output_interval();
  void read_output_interval_keys();
  void read_output_list();
  void read_run_step_from_evapotranspiration();
  void read_keyed_model_time();
  void complete_model_time();
  [[noreturn]] void invalid_setting(std::string_view text);

  int no_station_warning = 0;  // second value of "[output_interval]"
  int discharge_unit = 0;      // third value: 0 mm, 1 m3/s
  bool keyed_model_time = false;
  std::vector<int> output_list;  // [0] = count, [1..count] codes
  double latitude = 0;
  double longitude = 0;
  double reference_meridian = 0;
  double time_shift = 0;
  int meteo_count = 0;
  std::vector<std::string> meteo_names;  // [1..meteo_count]

  // --- Staged set-up state ---
  void open_control_file_for_reading();
  void close_control_file();
  // Rows this process holds of a grid over the model: all rows on process 0
  // and in one process, else the strip with one halo row on each side.
  void held_rows(int& first, int& last) const;
  // A new grid over the held rows: nodata where the zone grid holds nodata
  // (or, with greater_than, where its value is not above nodata), value
  // elsewhere.
  Matrix generated_grid(double value, bool greater_than);
  // Stages 6 and 7 in pieces.
  void read_base_grids();
  // The decomposition of stage 6; its region grid becomes this object's.
  void decompose_domain();
  void distribute_base_grids();
  void setup_landuse_layers();
  // Stage log entries "<name>..." and "...ok".
  void log_stage(const char* text);
  // Parses the keys of a standard-grid line into pool entry index.
  void parse_standard_grid_keys(int position, int index, const std::string& rest, bool old_style);
  [[noreturn]] void missing_table_reader(const std::string& what, const char* reader);
  void rebuild_landuse_layers(int index);

  int soil_model_variant = 2;
  int stage = 0;
  int substep_count = 1;
  int configured_report_interval = 0;  // value 1 of "[output_interval]"
  std::string setup_control_file_name;  // the control file given to the run
  statistics_registry* registry = nullptr;
  int registry_capacity = 0;
  int irrigation_switch = 0;
  double max_elevation = 0;
  double** relative_area_grid = nullptr;  // "RelCellArea" as known in stage 9

  // Grids: entry 1 zone grid, 2 elevation model, 3.. standard grids, then
  // the set-up object's own registrations; grid_count counts the entries
  // from 3 on. Pool entries borrow the matrices held here.
  int grid_count = 0;
  int standard_grid_count = 0;
  std::vector<int> grid_write_codes;        // by pool index
  std::map<int, Matrix> setup_grids;        // by pool index
  std::vector<int> variable_grid_indices;   // in definition order
  std::vector<int> variable_read_codes;     // [1..v]
  double** soil_storage_grid = nullptr;

  // Zone ranking.
  std::array<double, 13> zone_grid_header{};
  std::vector<zone_stat_record> zone_table;
  std::vector<int> zone_index;
  std::vector<row_extent> row_extent_table;

  // Results of the decomposition that the base's pointers refer to.
  std::vector<std::int64_t> decomposition_cells;
  std::vector<halo_segment> decomposition_send_list;
  std::vector<halo_segment> decomposition_receive_list;

  // Owner of every cell for the statistics ("MPIRegions"), when present.
  double** statistics_owner_grid = nullptr;

 public:
  // --- Coupling ---
  // Exchange of grids and statistics with a partner program through files
  // (control/coupling_exchange.h), read in stage 22. Before that stage, and
  // without the section, the coupling is off with mode 'I' and a wait
  // interval of 100 ms.
  bool is_coupling_active() const;
  const std::string& get_sync_file_name() const;
  const std::string& get_semaphore_file_name() const;
  const std::string& get_semaphore_content() const;
  int get_wait_interval() const;
  coupling_mode get_coupling_mode() const;
  void read_external_grids(std::int64_t year, std::int64_t month, std::int64_t day,
                           std::int64_t hour);
  bool has_external_gw_table() const;
  int get_external_timestep() const;
  void bind_coupling_grids(statistics_registry* registry, int capacity);
  void accumulate_coupling_output();
  // The end-of-period totals are named after this object's current time
  // (the step just computed, set by write_standard_grids).
  void write_coupling_output(std::int64_t hour, std::int64_t day, std::int64_t month,
                             std::int64_t year, int day_changed, int month_changed,
                             int year_changed);
  int get_coupling_step_count() const;

 private:
  std::unique_ptr<coupling_exchange> coupling_;
  // --- end of coupling ---
};
