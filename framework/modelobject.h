// Base of every model class: submodels, the set-up object, routing, the
// meteorological interpolation, the precipitation correction, the tracer
// settings and grid stacks.
//
// It carries what they all share: the log stream and module name, the
// control file with its reading operations, the grid geometry and this
// process's strip of rows, the output settings, pointers to the tables that
// the set-up builds (zones, regions, row extents, parameter tables), the
// shared grid pool, the process rank and size, the model time with the time
// key, the days per month, a running statistics accumulator and the GIF
// conversion parameters.
// Settings are read through framework/control_file_reading.h. Failures are
// "FATAL: " entries and thrown codes: 17 control file, 18 write, 19 read, 81 memory.
#pragma once

#include <array>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/control_file_reading.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "framework/module_context.h"
#include "framework/owned_cells.h"
#include "framework/periodic_output.h"
#include "framework/read_grid_options.h"
#include "framework/running_statistics.h"
#include "framework/stack_array.h"
#include "framework/strip_exchange.h"

class netcdf_grid_writer;
class netcdf_grid_reader;
class grid_file_reader;
struct stdio_file_closer;

// Appends one record to the plain log "modell_<process>.log" in the working
// directory: the local time as ctime formats it (with its line break), ": ",
// the text and a line break. False when the file cannot be opened.
bool append_model_log(int process, std::string_view text);

class modelobject : public control_file_reading {
 public:
  // Longest module name.
  static constexpr std::size_t kMaxNameLength = 100;

  // An object with no settings (grid stacks use only the matrix operations).
  modelobject();
  // The full constructor: takes the log stream, the control-file name, the
  // write flags, the two directories, the decomposition tables, the spin-up
  // switch and the HRU list from the context, asks for rank and size and
  // creates the netCDF writer and reader with the log stream.
  explicit modelobject(const ModuleContext& context);
  ~modelobject() override;

  // --- Plain log, model time and report interval ---
  // Process 0 appends text to the plain log; other processes write nothing.
  // A log that cannot be opened is skipped.
  virtual void write_model_log(std::string_view text);
  // Stores the end of the run and its time key.
  virtual void set_end_time(std::int64_t year, std::int64_t month, std::int64_t day,
                            std::int64_t hour, std::int64_t minute);
  virtual void set_report_interval(int hours) { report_interval = hours; }
  virtual int get_report_interval() { return report_interval; }
  virtual double get_hour_shift() { return hour_shift; }

  // --- Fatal errors ---
  // "FATAL: write error <name> ! (<code>)", throws 18.
  [[noreturn]] virtual void write_error(std::string_view file_name, int code);
  // "FATAL: read error <name> ! (<code>)", throws 19.
  [[noreturn]] virtual void read_error(std::string_view file_name, int code);

  // --- Statistics accumulator (binary grid headers) ---
  virtual void stats_reset(double threshold);
  // Adds a value above threshold + 1 with its weight.
  virtual void stats_add(double value, double weight);
  virtual accumulated_statistics stats_result();

  // --- Small helpers ---
  // y at x on the line through (x1, y1) and (x2, y2); y1 when x2 = x1.
  virtual double interpolate_linear(double x1, double y1, double x2, double y2, double x);
  virtual void set_initialized(int flag) { initialized = flag; }
  int is_initialized() const { return initialized; }
  // End of the object's run: writes "DEBUG: deleting module <name>", closes
  // the control file, frees the reading buffers and deletes the netCDF
  // writer and reader. Subclasses override it to
  // write their final states and free their own data.
  virtual void release();

  // Puts directory in front of a relative name (one that does not begin with
  // "/" or "~"), without adding a separator.
  void prefix_path(std::string_view directory, std::string& file_name) const;

  // Sets the module name; a name longer than kMaxNameLength throws 17.
  void set_module_name(std::string_view module_name);

  // --- Calendar and time key ---
  // Days of a month by the Gregorian rule; 0 for a month outside 1 to 12.
  static int days_in_month(std::int64_t year, std::int64_t month);
  // Sets February of the days-per-month table for the given year.
  void set_calendar_year(std::int64_t year);
  int get_days_per_month(int month) const { return days_per_month.at(month); }
  // The time key of a stamp (time_stamp::time_key).
  static std::int64_t time_key(const time_stamp& t) { return t.time_key(); }
  std::int64_t get_end_key() const { return end_key; }

  int get_rank() const { return rank; }
  int get_size() const { return size; }

  // --- Grid pool (framework/grid_pool.cpp) ---
  // Index 1..999 of the first entry with this identifier (exact comparison);
  // entries without a grid count only with include_empty. 0 when none.
  virtual int find_grid(std::string_view identifier, bool include_empty);
  // Index of the first entry with this identifier; none: FATAL entry naming
  // the identifier and this module, throws 33.
  virtual int get_grid(std::string_view identifier);
  // Index of the entry of the first identifier, in the order given, that is
  // in the pool (an empty identifier is skipped); none: throws 33.
  virtual int get_grid_of_three(std::string_view a, std::string_view b, std::string_view c);
  virtual int get_grid_of_four(std::string_view a, std::string_view b, std::string_view c,
                               std::string_view d);
  // Fills a pool entry (the one given, else the lowest free one): names, the
  // borrowed grid and stack, the digits of the write code and the
  // accumulation grids they ask for. Write mode 8 writes the grid at once
  // through output_grid. Returns the index taken. Index 1000 or above, or a
  // full pool: throws 12.
  virtual int register_grid(const grid_registration& entry);
  // Frees what entry index owns and makes it free; indices outside 0..1000
  // are ignored.
  virtual void release_grid(int index);
  // The lowest free pool index; none below 1000: throws 12. Every
  // registration takes the index found by its own search.
  int free_grid_index();

  // --- Periodic output (forwards to periodic_output, framework/modelobject_output.cpp) ---
  // Accumulates pool entry index and writes the grid and its aggregates when
  // its write code asks for it now (periodic_output.h). distributed: 1 for
  // grids kept per process. hold: no sum, mean, minimum or maximum is
  // written or restarted.
  virtual void output_grid(int index, int distributed, bool hold);
  // Writes the stack of pool entry index when its write code asks for it.
  virtual void output_stack(int index);
  // --- end periodic output ---

  // --- Grid files (framework/grid_files.cpp) ---
  // Reads an ASCII, binary double or float, GIF or netCDF grid onto the model
  // grid (rows first..last of this process, columns 1..ncols). With allocate
  // the matrix is made here (cells preset to nodata), otherwise the caller's
  // matrix is filled. Grids of another geometry are resampled; fill codes 1
  // and 2 fill holes. Header values 1..6 of the file stay in grid_header.
  // A cell of the basin that is not finite after the reading (and the hole
  // filling) is refused (22), naming the file and the cell; cells outside
  // the basin are not looked at and keep what the reading gave them (a
  // value that is not finite there is no value). NODATA markers are no
  // value anywhere: they read as nodata.
  // Failures: FATAL entry and codes 21 (open), 22 (format, contents), 23
  // (close), 5/25 (hole filling).
  virtual void read_grid(const std::string& file_name, Matrix& grid,
                         const read_grid_options& options = {});
  // True for a cell of the basin: the zone grid (pool entry 1) holds a value
  // other than nodata there. False for every cell while there is no zone
  // grid (it is itself being read) and in rows this process does not hold.
  bool in_basin(int r, int c) const;
  // Rows first..last of a grid just read: a cell of the basin that is not
  // finite is refused (22), naming the file (path as read) and the cell, as
  // a warm start's state grid when state is set, else as an input grid.
  void refuse_not_finite_cells(const std::string& path, const Matrix& grid, int first, int last,
                               bool state) const;
  // Writes the whole grid: netCDF when netcdf is set, else ASCII when ascii
  // is set, else binary doubles (double_values) or floats. Cells outside the
  // row extents are set to nodata in the caller's grid first. A link in the
  // file's place is replaced, never written through (framework/output_file.h).
  // Failures: codes 26 (create, a link that cannot be removed included), 18
  // (write), 27 (close).
  virtual void write_grid(const std::string& file_name, double** grid, bool ascii,
                          bool double_values, bool netcdf);
  // The same without touching the caller's grid; ASCII values with "%g",
  // binary statistics weighted by the relative cell areas.
  virtual void write_grid_partial(const std::string& file_name, double** grid, bool ascii,
                                  bool double_values, bool netcdf);

  // --- Stack files (framework/stack_files.cpp) ---
  // Reads an ASCII or binary stack of the model geometry into a new stack
  // (the previous one is freed) and returns its last level. Failures: codes
  // 21, 22, 23, 24 (geometry).
  virtual int read_stack(const std::string& file_name, stack_array& stack, bool keep_whole);
  // A state stack a run wrote (levels 0..levels of this process's cells, as
  // read_stack left them): a value of a basin cell that is not finite is
  // refused (22), naming the file, the cell and the level; cells outside
  // the basin are not looked at.
  void refuse_not_finite_cells(const std::string& file_name, double*** stack, int levels) const;
  // Writes levels 0..nlev of a stack: netCDF (one variable per level), ASCII
  // or binary doubles or floats; a link in the file's place is replaced, as
  // by write_grid. Failures: codes 26, 18, 27.
  virtual void write_stack(const std::string& file_name, double*** stack, int nlev, bool ascii,
                           bool double_values, bool netcdf);
  // Writes an ASCII stack file of levels 0..nlev from the strips of all
  // processes: every process calls it with its own stack, process 0 gathers
  // a band of rows at a time and writes it, so it never holds the whole
  // stack; every process formats its own cells. Cells of no process are
  // nodata, as after a whole gather.
  // Failures: codes 26, 18, 27 (every process throws).
  void write_stack_in_bands(const std::string& file_name, double*** stack, int nlev);
  // Writes an ASCII grid file from the strips of all processes, as
  // write_grid (or write_grid_partial when partial) writes the gathered
  // copy: every process calls it with its own grid and formats its own
  // cells, process 0 joins the text a band of rows at a time and writes it.
  // Failures: codes 26, 18, 27 (every process throws).
  void write_grid_in_bands(const std::string& file_name, double** grid, bool partial);
  // Writes a binary grid file (doubles or floats) from the strips of all
  // processes, as write_grid (or write_grid_partial when partial) writes
  // the gathered copy: process 0 gathers a band of rows at a time, adds its
  // cells to the header statistics and writes it, so it never holds the
  // whole grid. Failures: codes 26, 18, 27 (every process throws).
  void write_binary_grid_in_bands(const std::string& file_name, double** grid,
                                  bool double_values, bool partial);
  // Rows with values_per_cell values a cell that make one band of about
  // value_band_bytes of doubles (at least one row).
  std::int64_t value_band_rows(int values_per_cell) const;
  std::int64_t value_band_bytes = std::int64_t{256} << 10;
  // Rows of text with values_per_cell values a cell that make one band of
  // about text_band_bytes (at least one row).
  std::int64_t text_band_rows(int values_per_cell) const;
  // Writes rows 1..nrows in bands of `band` rows: band_text(from, to) is
  // called on every process (it gathers the band's text to process 0), and
  // process 0 writes the text to file, then flushes and closes it. A failing
  // write leaves the rest of the file unwritten, but process 0 still takes
  // part in every band, so that no process waits for it.
  // Failures: codes 18, 27 (every process throws).
  void write_text_bands(std::unique_ptr<std::FILE, stdio_file_closer>& file,
                        const std::string& path, std::int64_t band,
                        const std::function<std::string(int, int)>& band_text);
  std::int64_t text_band_bytes = std::int64_t{4} << 20;
  // The six header lines of an ASCII grid of the model geometry.
  std::string ascii_grid_header() const;

  // --- Row-strip exchange (forwards to strip_exchange, framework/modelobject_exchange.cpp) ---
  // Collective operations on the decomposition (strip_exchange.h describes
  // them). A null grid or stack stands for the grid or stack of the given
  // pool entry; stacks use the entry's level count for an index above 0,
  // otherwise nlev. The halo operations do nothing for an index below 0.
  virtual void MPIScatterGrid(int index, double** grid);
  virtual void MPIGatherGrid(int index, double** grid);
  virtual Matrix MPIGatherGridCopy(int index, double** grid);
  virtual void MPIScatterStack(int index, double*** stack, int nlev);
  virtual void MPIGatherStack(int index, double*** stack, int nlev = 0);
  virtual Matrix3D MPIGatherStackCopy(int index, double*** stack, int nlev = 0);
  virtual void MPIExchangeHalo(int index, double** grid);
  virtual void MPIExchangeHaloGrid(int index, double** grid);
  virtual void MPIExchangeHaloStack(int index, double*** stack);
  virtual void MPIPostHaloReceives(int index, double** grid);
  virtual void MPIPostHaloSends(int index, double** grid);
  virtual void MPIWaitHalo(int index);
  virtual void MPIReduceZoneRecords(zone_stat_record* records, int n, int keep_flag);
  virtual void MPIBroadcastZoneRecords(zone_stat_record* records, int n, int flag);
  // Pool indices of the source (or target) and the mask grid; counts[p]:
  // masked cells of process p (null or wrong counts: code 122).
  virtual void MPIGatherCells(int source_index, int mask_index, const std::int64_t* counts,
                              double** target);
  virtual void MPIScatterCells(int target_index, int mask_index, const std::int64_t* counts);
  // Numbers for keys that agree over all processes, as one process walking
  // all cells in row-major order would give them; first_here tells whether
  // this process is the first to hold a key. Makes per-process unit numbers
  // (hydrologic response units) agree before their grids are gathered.
  std::vector<std::int64_t> MPIAgreeKeyNumbers(const std::vector<std::string>& keys,
                                               std::vector<bool>* first_here = nullptr);
  // Sets the decomposition grids (otherwise looked up in the pool by
  // identifier at the first exchange that needs them).
  void set_decomposition_grids(double** regions, double** helper);
  // --- end of row-strip exchange ---

  // Georeference of grids that carry none (GIF images, netCDF grids): the
  // mask grid over the model grid (may be null), x, y and cell size.
  virtual void set_georeference(double** grid, double x, double y, double cell_size);

  // Header of the last grid or stack file read or written (values 1..12).
  const std::array<double, 13>& header_values() const { return grid_header; }

 protected:
  // True when header values 1..5 give the model grid: the same size, the
  // same corner (up to 1 % of a cell, or as a float holds it when the
  // header is that of a float file) and the same cell size
  // (header_on_grid).
  bool header_on_model_grid() const;
  // Copies the run-wide settings of the context into this object: report
  // interval, min_to_int_end, output list, grid pool, zone and region
  // rankings, row extents, geometry and strip, start and end time with the
  // end key, the parameter tables and the step minutes.
  void adopt_run_settings(const ModuleContext& context);

  // --- Output list and time step ---
  int output_list_count = 0;
  int* output_list_codes = nullptr;  // [0] = count, [1..count] subbasin codes
  double min_to_int_end = 0;         // minutes
  double hour_shift = 0;             // min_to_int_end / 60
  std::array<int, 13> days_per_month = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

  statistics_accumulator stats;  // the statistics accumulator

  // --- Grid geometry and strip ---
  int ncols = 0;
  int nrows = 0;
  int first_row = 0;
  int last_row = 0;
  double xllcorner = 0;
  double yllcorner = 0;
  double cellsize = 0;
  double nodata = 0;
  double** cell_weight_grid = nullptr;  // pool grid "RelCellArea" when registered

  // --- Input of irregular grids and GIF images ---
  double georef_x_origin = 0;
  double georef_y_origin = 0;
  double georef_cellsize = 0;
  double** georef_grid = nullptr;
  double gif_exponent_1 = 0.0767528404;
  double gif_factor_1 = 8.916787e-05;
  double gif_exponent_2 = 0.0767528404;
  double gif_factor_2 = 8.916787e-05;
  int gif_threshold_class = 127;

  // --- Zone and region rankings (owned by the set-up) ---
  zone_stat_record* zone_records = nullptr;
  int* zone_ranks = nullptr;
  int* region_ranks = nullptr;
  row_extent* row_extents = nullptr;
  int zone_count = 0;
  int highest_zone_code = 0;
  int region_count = 0;
  int highest_region_code = 0;
  region_record* region_records = nullptr;

  // --- Model time ---
  time_stamp current_time;
  time_stamp start_time;
  time_stamp end_time;
  std::int64_t end_key = 0;

  // --- Parameter tables (owned by the set-up) ---
  MultilayerLanduseRecord* multilayer_landuse_table = nullptr;
  LanduseRecord* landuse_table = nullptr;
  SoilRecord* soil_table = nullptr;
  IrrigationRule* irrigation_table = nullptr;

  // --- Output settings ---
  bool WriteAsciiGrids = false;
  bool WriteDoubleGrids = false;
  bool WriteNetcdfGrids = false;
  std::string default_output_directory;
  std::string initial_state_directory;
  int step_minutes = 0;

  // --- Shared grid pool ---
  grid_pool_entry* grid_pool = nullptr;

  // --- Header of the last grid or stack file (grid_header / stack_header):
  // ncols, nrows, xllcorner, yllcorner, cellsize, nodata, then count,
  // minimum, maximum, sum, mean and standard deviation (index 0 unused) ---
  std::array<double, 13> grid_header{};
  // The format of the file grid_header was read from (grid_file_codes), -1
  // when it holds the model's own geometry.
  int grid_header_format = -1;

  // --- Processes and domain decomposition ---
  double** mpi_regions_grid = nullptr;  // owning process of every cell
  int rank = 0;
  int size = 1;
  const std::vector<std::int64_t>* cells_per_process = nullptr;
  const std::vector<halo_segment>* halo_send_list = nullptr;
  const std::vector<halo_segment>* halo_receive_list = nullptr;

  // The cells this process computes (framework/owned_cells.h): its strip
  // rows, the row extents, the zone grid of pool entry 1 and, once the
  // domain is decomposed, "MPIRegions" (looked up here when not set yet).
  owned_cells cells_of_process();

  // Rows a process keeps of a grid that is not gathered whole: its strip
  // with one halo row on each side, within 1..nrows (every row on one
  // process). Rows outside stay null in the row table, so the grid is still
  // addressed with the row numbers of the whole model.
  std::int64_t held_first_row() const;
  std::int64_t held_last_row() const;
  // A zero-filled grid of the held rows (columns 0..ncols).
  Matrix held_rows_matrix();
  // The same for a stack of columns first_col..ncols and levels 0..nlev.
  Matrix3D held_rows_stack(std::int32_t first_col, std::int64_t nlev);
  // The columns a stack of this object holds per row (see stack_columns):
  // in the strip rows the columns of the row extents, where the zone grid
  // has cells; halo rows, and every row of an object without a strip or
  // without row extents, hold every column. Cells outside an extent are
  // never computed; writers give them the nodata value.
  stack_columns strip_columns() const;
  // A zero-filled grid that process 0 fills by a gather from the others:
  // every row there, the held rows elsewhere.
  Matrix gather_target_matrix();

  // --- Row-strip exchange state ---
  double** mpi_helper_grid = nullptr;  // piece table of every row ("MPIHelper")
  // Looks up "MPIRegions" and "MPIHelper" when they are not set yet; true
  // when both are known.
  bool find_decomposition_grids();
  // The strip exchange, its layout taken from this object's geometry,
  // strip, decomposition grids, halo lists and row extents as they are now.
  strip_exchange& strips();
  // The same after looking up the decomposition grids in the pool (runs
  // over several processes), for the piece and cell operations.
  strip_exchange& decomposed_strips();
  // --- end of row-strip exchange state ---

  // --- Spin-up ---
  int spinup_switch = 0;
  HruList* hru_list = nullptr;

  int report_interval = 0;  // hours between the step messages

  // --- netCDF grid files (null without a log stream and after release) ---
  std::unique_ptr<netcdf_grid_writer> netcdf_writer;
  std::unique_ptr<netcdf_grid_reader> netcdf_reader;
  // Latitudes and longitudes handed to the netCDF writer (column order).
  std::vector<double> netcdf_latitude_values;
  std::vector<double> netcdf_longitude_values;

 private:
  // Logs text (the common one when empty) and throws 12.
  [[noreturn]] void report_pool_full(const std::string& text = {});
  int search_identifier(std::string_view identifier) const;

  // Grid and stack file internals.
  void write_grid_file(const std::string& file_name, double** grid, bool ascii,
                       bool double_values, bool netcdf, bool partial);
  void hand_coordinates_to_netcdf_writer();
  // Header values 1..6 from the model geometry, the others 0.
  void set_model_grid_header();
  // Writes `levels` fields of the model grid one after the other to the
  // netCDF variable that path names, each in column order; cell(r, c) gives
  // the levels of a cell, null where the row is not held (nodata there).
  void write_netcdf_levels(const std::string& path, bool double_values, int levels,
                           const std::function<const double*(int, int)>& cell);
  // True when cell (r, c) lies in the extent of its row (every cell without
  // row extents).
  bool in_row_extent(int r, int c) const;
  // Sets the cells of row r outside its extent to nodata.
  void blank_outside_row_extent(int r, double* row) const;
  // Adds row r of a binary grid file to the header statistics: the cells of
  // its extent (weighted by the cell weights when partial), every cell of a
  // partial file's row without an extent.
  void add_row_to_header_statistics(int r, const double* row, bool partial);
  // Puts the statistics into the grid header and writes them over the six
  // header values behind the first six of the binary file; false when the
  // seek or the write fails.
  bool write_header_statistics(std::FILE* file, bool double_values);
  // Creates (truncates) the grid file at path, in binary or text mode, a
  // link in its place replaced: "FATAL: error creating <path> for writing
  // in binary|text mode." (kGridCreate) when it cannot be opened or the
  // link cannot be removed.
  std::unique_ptr<std::FILE, stdio_file_closer> create_grid_file(const std::string& path,
                                                                 bool binary);
  // Creates the text grid file at path and writes its header: the errors of
  // create_grid_file, or a write error (18).
  std::unique_ptr<std::FILE, stdio_file_closer> create_ascii_grid_file(const std::string& path);
  // Flushes and closes a written file: a failing flush is a write error
  // (18), a failing close "FATAL: error closing <path>" (27).
  void finish_written_file(std::unique_ptr<std::FILE, stdio_file_closer>& file,
                           const std::string& path);
  // Reads `count` values (doubles or floats) of a binary grid or stack file,
  // starting `first` values behind its twelve header values, in one transfer
  // of the file shared by all processes; values receives them as doubles.
  // An unopenable file is "FATAL: error opening <path>" (21); otherwise
  // returns whether the read succeeded and sets closed.
  bool read_binary_values_shared(const std::string& path, bool doubles, std::int64_t first,
                                 std::int64_t count, std::vector<double>& values, bool& closed);
  // The reader of one grid file, built from this object's geometry,
  // georeference, GIF conversion and netCDF reader.
  grid_file_reader make_grid_file_reader();
  // Fails with the reader's message (code 22) when the rest of the file
  // cannot hold the stack's values of its format.
  void require_file_holds_stack(std::FILE* file, const std::string& path, int format, int nlev);

  // Steps that exchange data between processes. In a single process they
  // have nothing to do; several processes need the communication layer's
  // broadcast, scatter, halo exchange and collective file access.
  void broadcast_grid_header(std::string& path, int& format);
  void read_grid_strips_collectively(const std::string& path, int format, Matrix& grid);
  void scatter_grid_strips(Matrix& grid, bool keep_whole, bool halo);
  void exchange_grid_halo(Matrix& grid);
  void broadcast_stack_header(std::string& path, int& format, int& nlev);
  void read_stack_strips_collectively(const std::string& path, int format, int nlev,
                                      stack_array& stack);
  void scatter_stack_strips(stack_array& stack, int nlev, bool keep_whole);
  void write_stack_strips_collectively(const std::string& path, double*** stack, int nlev,
                                       bool double_values);
  [[noreturn]] void report_multiprocess_path_missing(const char* operation,
                                                     const std::string& path, int code);
  // The strip exchange component behind the MPI operations; it keeps the
  // requests of a split halo exchange between the calls.
  strip_exchange strip_exchange_;

  // --- Periodic output (forwards to periodic_output, framework/modelobject_output.cpp) ---
  // The periodic output, its settings taken from this object as they are now.
  periodic_output& periodic();
  // ASCII grids and stacks of several processes are written in bands.
  bool ascii_files_in_bands();
  // ASCII and binary grids of several processes are written in bands.
  bool grid_files_in_bands();
  output_clock current_output_clock() const;
  periodic_output periodic_output_;
};
