// The set-up object of a run: everything the control file says about the run
// as a whole, read in stages before the modules are built.
//
// The driver constructs it and calls setup_step until it reports done, then
// init_grid_statistics and export_settings (control/model_setup_stages.cpp
// lists the stages).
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
// The run-wide output settings and the model time are read by
// read_output_settings and read_model_time (control/model_setup.cpp describes
// the sections).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/cell_geometry.h"
#include "control/coupling_exchange.h"
#include "control/decomposition_setup.h"
#include "control/run_settings.h"
#include "control/setup_exports.h"
#include "control/spinup_units.h"
#include "framework/error_codes.h"
#include "framework/modelobject.h"
#include "framework/statistics_registry.h"
#include "framework/zone_codes.h"
#include "framework/zone_stat_record.h"
#include "parameters/irrigation_table.h"
#include "parameters/landuse_parameter_grids.h"
#include "parameters/landuse_tables.h"
#include "parameters/soil_code_check.h"
#include "parameters/soil_tables.h"

class model_setup : public modelobject, public run_settings {
 public:
  static constexpr const char* kModuleName = "defaults";

  // A set-up object for the control file given in the context (its log
  // stream and control-file name are used), under the module name "defaults".
  explicit model_setup(const ModuleContext& context);

  // Opens the named control file, reads the five output sections into this
  // object and closes the file. Throws the codes listed above.
  virtual void read_output_settings(const std::string& file_name);
  // Reads "[model_time]" from the open control file, completes and clamps
  // the dates, sets February of this object's table from the end year and
  // the end key.
  virtual void read_model_time();

  // --- Staged set-up ---
  static constexpr int kLastStage = 23;

  // The set-up object of a run: log stream, control-file name, statistics
  // registry with its capacity and grid pool come from the context.
  // soil_model_variant: 2 Richards programs, 1 TOPMODEL. error_code: 0, the
  // int thrown inside, or 103 for any other exception.
  model_setup(int& error_code, const ModuleContext& context, int soil_model_variant);

  // Performs the stage the counter names and advances the counter; after the
  // last stage (23) sets done. Returns the new stage; passes thrown codes on.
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
  static constexpr int kMaxZones = 16000;

  // Reads the header of the zone grid file (pool entry 1): ASCII ("ncol" or
  // "NCOL"), binary doubles or binary floats. Keeps the twelve values and
  // returns the geometry; an ASCII header with the keys xllcenter and
  // yllcenter gives the centre of the south-west cell, half a cell north-east
  // of the corner returned. Throws 21 (open), 22 (format), 23 (close).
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
  // Frees the parameter tables the set-up owns, then the base's state.
  void release() override;

  // --- Parameter tables, called by the stages ---
  // The readers and checks of the land-use, soil and irrigation tables.
  // The tables themselves are classes under parameters/ that this object
  // owns (one member each, next to the other components below); these
  // operations forward to them. The land-use readers
  // (control/model_setup_landuse.cpp) read "[multilayer_landuse]"
  // (optional) and "[landuse_table]" (required) into landuse_tables_.
  virtual void read_multilayer_landuse(int variant);
  virtual void read_landuse_table(int variant);
  virtual void read_soil_table(int variant);
  virtual void read_irrigation_table(int variant);
  virtual void check_landuse_Codes(int index);
  virtual void check_SOIL_Codes(int index);
  virtual void check_irrig_Codes(int index);
  // The irrigation table (control/model_setup_irrigation.cpp): the switch
  // of "[irrigation]" and, when it is not 0, "[irrigation_table]".
  virtual void read_irrigation_table_body();
  [[noreturn]] virtual void irrigation_table_help(int position);
  virtual void check_irrig_codes_body(int index);
  const IrrigationTable& get_irrigation_tables() const { return irrigation_tables_; }
  virtual void make_nFK_kWert_and_Na();
  // Soil code check on process 0, then the grid's strips to every process.
  virtual void check_soil_codes_body(int index);
  // Root depth of land-use layer 1 per cell for the soil parameter grids.
  virtual root_depth_function layer1_root_depth();
  virtual void generateMultiLayerParameterGrids(int layers);
  virtual void GetCouplingParameters();

  // --- Land-use parameter grids (control/model_setup_landuse.cpp) ---
  // Per step: the daily land-use parameters and phenology of the Richards
  // programs, and of the TOPMODEL program with its four soil grids (null
  // when not made). The phenology steps are called by both.
  virtual void update_landuse_parameters(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                         std::int64_t month, std::int64_t year, int step_minutes);
  virtual void compute_landuse_parameters(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                          std::int64_t month, std::int64_t year, int step_minutes,
                                          double** soil_storage_old,
                                          double** saturated_soil_partition,
                                          double** inaktive_field_capacity,
                                          double** inaktive_soil_moisture);
  void accumulate_daily_temperature(int step_minutes);
  void close_temperature_day();
  void update_dynamic_phenology(int day_of_year, int layers);
  // Null before stage 14 and without land-use grid.
  LanduseParameterGrids* get_landuse_parameter_grids() const { return landuse_grids_.get(); }
  // Part of release: writes the end states of the land-use grids after a
  // completed set-up.
  void release_landuse();

  // --- Results of read_output_settings and read_model_time (the others are
  // in run_settings) ---
  double get_min_to_int_end() const { return min_to_int_end; }
  // The run-wide time step in minutes (0 when none is known).
  int get_step_minutes() const { return step_minutes; }
  bool write_ascii_grids() const { return WriteAsciiGrids; }
  bool write_double_grids() const { return WriteDoubleGrids; }
  bool write_netcdf_grids() const { return WriteNetcdfGrids; }
  const std::string& get_initial_state_directory() const { return initial_state_directory; }
  const std::string& get_default_output_directory() const { return default_output_directory; }
  // The substituted control file (".intern"), known from stage 0 on.
  const std::string& get_control_file_name() const { return control_file_name; }
  int get_output_list_count() const { return output_list_count; }
  // Element 0 holds the count, elements 1..count the codes; null without list.
  const int* get_output_list_codes() const { return output_list_codes; }
  const time_stamp& get_start_time() const { return start_time; }
  const time_stamp& get_end_time() const { return end_time; }

  // --- Cell geometry and regions ---
  // Cell sizes, coordinates, slope and aspect and region weights forward to
  // the cell geometry (control/cell_geometry.h lists its grids and codes);
  // the land-use layers are made here (311: a value outside the multilayer
  // table). All these grids count among the set-up's.
  // "[radiation_correction]" (required): the radiation-correction switch.
  virtual void read_radiation_correction();
  virtual void read_cell_sizes();
  virtual void make_coordinate_grids();
  virtual void make_Slope_and_Aspect();
  virtual void fill_nodata_cells(int row, int col, double** grid);
  // Makes one land-use code grid per layer of the multilayer land-use table
  // (landuse1, landuse2, ...) from the positions in the grid "landuse".
  virtual void make_landuse_layer_grids();
  // Reports (INFO) when the pool holds no grid "ice_firn".
  virtual void check_ice_firn_grid();
  virtual void MakeRegionWeightGrids();
  virtual void rank_regions(int region_index);
  virtual void generate_region_weights();

  int get_radiation_correction() const { return radiation_correction_switch; }
  double get_transition_distance() const;
  // Grid of land-use layer 0..count (0 is the grid "landuse"); null outside.
  double** get_landuse_layer(int layer) const;
  // Number of land-use layer grids (array length - 1, 0 without array).
  int get_landuse_layer_count() const;
  std::array<double, 5> get_region_record(int region_rank) const;

  // --- Domain decomposition ---
  // The owner of every valid cell and what the exchanges need
  // (control/decomposition_setup.h); "MPIRegions" and "MPIHelper" become
  // this object's decomposition grids. Collective; throws 12, 28, 11, 17,
  // 120, 121.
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

  // --- Spin-up ---
  // Reads "[SpinUp]" and builds the hydrologic response units and their
  // grids (control/spinup_units.h); the grids count among the set-up's.
  // Throws 28, 11, 17, 33, 12, 1031, 1030.
  virtual void init_spinup(int& spinup_switch, int& prespinup_switch, int& repetitions,
                           HruList& hru_list);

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
  // The irrigation table; the base's irrigation_table points into it.
  IrrigationTable irrigation_tables_;
  // The soil table (control/model_setup_soil.cpp); the base's soil_table
  // points into it.
  SoilTables soil_tables_;
  std::unique_ptr<LanduseParameterGrids> landuse_grids_;

  int radiation_correction_switch = 0;

  // Land-use layers: element 0 the grid "landuse", 1..count the layer grids.
  std::vector<double**> landuse_layers;
  std::vector<Matrix> landuse_layer_grids;

  cell_geometry& geometry();  // built at its first use

  // One value of a set-up section, skipping the rest of its line.
  template <typename T>
  void read_setup_value(T& target, std::string_view description);
  void read_output_interval();
  void read_output_interval_keys();
  void read_output_list();
  void read_run_step_from_evapotranspiration();
  void read_keyed_model_time();
  void complete_model_time();
  [[noreturn]] void invalid_setting(std::string_view text);
  // Refuses (17) a count of the control file's entries, named by what (e.g.
  // "number of subbasins in [output_list]"), that the rest of the file
  // cannot hold at least_bytes per entry, before anything is sized by it.
  // least_bytes is half the least size of an entry (a character and a
  // separator per word), so that a list cut short a little still names the
  // entry that is missing.
  void refuse_count_beyond_file(int count, int least_bytes, std::string_view what);


  // --- Staged set-up state ---
  void open_control_file_for_reading();
  void close_control_file();
  // Rows this process holds of a grid over the model: all rows on process 0
  // and in one process, else the strip with one halo row on each side.
  void held_rows(int& first, int& last) const;
  soil_grid_view soil_view(int index);  // control/model_setup_soil.cpp
  // A new grid over the held rows: nodata where the zone grid holds nodata
  // (with greater_than: is not above nodata), value elsewhere.
  Matrix generated_grid(double value, bool greater_than);
  // Stages 6 and 7 in pieces.
  void read_base_grids();
  // Refuses (25) nodata cells of the elevation grid inside the basin, and
  // elevations there that are not finite or lie outside -1000 .. 10000 m,
  // naming the grid and the first of them.
  void refuse_elevation_holes(double file_nodata) const;
  // Gives every land-use record the terrain grid's name, which a course
  // that an elevation shifts out of the year names.
  void name_terrain_in_landuse_table();
  // The decomposition of stage 6; its region grid becomes this object's.
  void decompose_domain();
  void distribute_base_grids();
  void setup_landuse_layers();
  // Stage log entries "<name>..." and "...ok".
  void log_stage(const char* text);
  // Parses the keys of a standard-grid line into pool entry index.
  void parse_standard_grid_keys(int position, int index, const std::string& rest, bool old_style);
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

 private:
  // Takes over what the geometry changed: its grid count, "RelCellArea" as
  // the cell weights and the region ranking.
  void sync_geometry();
  template <typename Op>
  void on_geometry(Op op);
  void make_landuse_layer_grids(cell_geometry& g);

  // The components the set-up operations forward to, built by their stages.
  std::unique_ptr<cell_geometry> geometry_;
  int geometry_grid_count_ = 0;  // geometry grids counted in grid_count
  std::unique_ptr<decomposition_setup> decomposition_;
  std::unique_ptr<spinup_units> spinup_;
  std::unique_ptr<coupling_exchange> coupling_;
};
