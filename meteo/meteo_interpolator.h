// The interpolator of one meteorological variable: reads the variable's
// control-file section, opens its station files (or the regression file,
// or the grid list of pre-interpolated grids), keeps the current record of
// each and advances them once per model step. The date of the current
// record is the interpolator's current time; the first interpolator's
// current time is the model clock. The result grid is registered in the
// grid pool under the variable's name, with a zonal statistic; every
// interpolation marks it refreshed in its pool entry. Every
// distance and direction from a cell (to the stations, the look-up boxes,
// the spline mesh, the trend plane) is taken from the cell's centre: the
// pool's "CoordX"/"CoordY" (lower-left corners) plus half the cell's size.
//
// Control-file section, headed by the variable name (up to its first blank)
// in square brackets; one value per line, the rest of a line a comment:
//   1   interpolation method 1..12
//   2   station file line: the file name, optionally AdditionalColumns=<n>
//       (two such lines for methods 6 and 8)
//   3   methods 1-8: regression file name; 9: f1 x1 threshold f2 x2 of the
//       GIF value mapping; 10, 11: lower inversion, upper inversion,
//       tolerance, overlap, cluster range [, lapse rate above]; 12: lapse
//       rate [inversion height, fixed upper lapse rate [option word]]
//   4-7 result grid file name, write code, scaling factor, statistic file
//       name and code
//   8   nodata bound H of the station values
//   9-13 idw weight, idw fraction, maximum distance, anisotropy slope
//       (degrees), anisotropy ratio b/a
//   14-17 lower limit, its replacement, upper limit, its replacement
//   18  SzenUse; when 1: SzenMeth, then twelve month grid names (methods 5
//       and 6) or SzenNum and SzenNum rows of x, y and twelve monthly values
// Lines 2, 3b, 3c and 3d are read whole and must follow the line before.
//
// Failures are logged as "FATAL: " entries and thrown as int codes (the
// constructor also stores the code in its error-code argument): 11/28
// control file close/open, 17 control file (also: station rows whose
// interval after the start row is not the model time step), 48 scenario
// table, 49/50/51
// station, regression and grid-list files (see station_files.h), 52
// regression and station dates of method 3 disagree, or the row after the
// start row repeats it or lies before it, 53 method outside
// 1..12, 54 anisotropy out of range, 70 the stations of methods 7 and 8
// form no mesh, 73 two station files disagree, 74 no "RelCellArea" grid,
// 1302 methods 2 and 3 with steps below an hour; 12 pool full.
// A step in which no station has a valid value (or the regression is
// missing) holds the grid of the step before on every cell. With the switch
// "warn about variables without stations" on, each such gap gives one
// WARNING with the dates of its first and last step, written when the gap
// ends (or at the end of the run).
// Valid station values beyond the limits of results (lines 14-17) are
// replaced in the results as the section says; each station file with such
// values gives one WARNING with their count, the first date and value and
// the limit when the interpolator is released (not for methods 6 and 8,
// whose files hold the parts of a combination). With inverse-distance
// weighting (methods 1, 3, 7, 8, 11), a station of the first file farther
// than the maximum distance from every cell of the grid gives one WARNING at
// set-up with its file, name (line 5) and coordinates.
// Station rows are the clock: rows that skip whole steps (an hour missing
// from every file, a calendar without 29 February) run on, and each such
// gap of the first station file gives one WARNING text (take_gap_text); it
// says "29 February, which their calendar does not have" where the rows on
// both sides of a 24-hour gap are dated 28 February and 1 March of a leap
// year. The driver gives the text only when every interpolator's record
// has the same date after the gap (else the dates part: 52).
// Each step (interpolate): 52 the step's date differs from the record (and,
// when the next record is read, a station row that repeats the row before
// it, lies before it or follows it by other than whole steps, named with
// its file and line; 73 when the two files of methods 6 and 8 then hold
// different dates), 82
// coincident spline knots, 1050 method 9 without any grid name yet, 1032 a
// hydrologic response unit without its master cell, and the grid reader's
// codes for the grids of method 9.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/error_codes.h"
#include "framework/modelobject.h"
#include "framework/zone_stat_record.h"
#include "meteo/elevation_regression.h"
#include "meteo/interpolation_kernels.h"
#include "meteo/spline_surface.h"
#include "meteo/station_files.h"
#include "meteo/station_geometry.h"
#include "meteo/station_mesh.h"
#include "services/zone_row_sums.h"

class zone_statistics;
struct statistics_registry;

class meteo_interpolator : public modelobject {
 public:
  // Longest variable name (the scenario grid's identifier must fit 200
  // characters).
  static constexpr std::size_t kMaxVariableName = 186;

  // variable: the variable's name (its section, module and grid name);
  // result_index: the free pool index for the result grid; step_minutes:
  // the model time step. error_code receives 0 or the code thrown on.
  meteo_interpolator(const ModuleContext& context, const std::string& variable, int result_index,
                int step_minutes, int& error_code);
  ~meteo_interpolator() override;

  // --- operations in slot order ---
  void release() override;
  virtual void set_no_station_warning(int flag);
  // The hours from a record's stamp to the end of its step (the run's
  // min_to_int_end / 60); the periodic output closes days and sums by it.
  virtual void set_hour_shift(double hours);
  // The current time, stamped as step_time says.
  virtual void get_current_time(std::int64_t& minute, std::int64_t& hour, std::int64_t& day,
                                std::int64_t& month, std::int64_t& year);
  // Computes the result grid of the current record for the cells of this
  // process; the arguments must be the record's step time (else 52).
  virtual void interpolate(std::int64_t minute, std::int64_t hour, std::int64_t day,
                           std::int64_t month, std::int64_t year);
  virtual void read_next_record(const time_stamp& ignored);
  virtual int at_end_of_data();
  // After the input ended: a WARNING text when the data ended before the
  // end time (the last date they hold and the file), else empty.
  std::string early_end_text() const;
  // The steps take their dates from the first interpolator's records. When
  // its input ended while another's goes on, the other one's interpolation
  // ends with 52, naming only the two dates: called on the first one then,
  // it writes the cause as a further entry, "FATAL: the input of <variable>
  // (<file>) ended at <its last date> h, before the data of <other
  // variable> (<other's date> h)". Nothing while its input goes on.
  void note_ended_before(const meteo_interpolator& other) const;
  // After a record was read: a WARNING text when the rows of the first
  // station file skipped whole steps to reach it (the dates on both sides,
  // the steps skipped), else empty. Each gap is given once, also when the
  // input is rewound and read again.
  std::string take_gap_text();
  // Every gap noted so far is given again when the rows are read again
  // (after a pass over the input whose gap texts were not given).
  void forget_gaps();
  virtual void end_at_current_time();
  virtual void flush_buffers();
  virtual void rewind_input();
  virtual void refill_station_block(int file);
  virtual void refill_regression_block(int index);
  virtual void next_station_row(int file);
  virtual void next_grid_list_row();
  virtual void next_regression_row(int index);
  virtual void read_section();
  virtual void read_station_header(int file);
  virtual void seek_station_start(int file);
  virtual void seek_grid_list_start();
  virtual void seek_regression_start(int index);
  virtual void average_station_distances(int file);
  virtual void build_station_mesh(int file);
  virtual void choose_lookup_stations(int file_count);
  virtual void estimate_mesh_orientation();
  // The cell-centre coordinates of the own rows from "CoordX" and "CoordY".
  void make_cell_centres();
  virtual void make_rotated_coordinates();
  virtual void set_up_anisotropy();
  virtual int find_station_in_box(double x0, double y0, double dx_lo, double dx_hi,
                                  double dy_lo, double dy_hi);
  // --- per-cell kernels (file: 0 = station file 1); missing: -N - 1 ---
  virtual int any_station_left(const int* flags, int n);
  virtual double scenario_factor(int row, int column, double x, double y);
  virtual double idw_isotropic(int file, double* work, double x, double y);
  virtual double idw_anisotropic(int file, double* work, double x, double y);
  virtual double nearest_station_value(int file, double* work, double x, double y);
  virtual double lapse_rate_value(double x, double y, double z, double lapse, double inversion,
                                  double upper_lapse);
  virtual double bilinear_value(int file, int row, int column, double* work, double x, double y);
  virtual double regression_value(int row, int column, double x, double y, double z);
  virtual double determinant3(const std::array<double, 4>& p, const std::array<double, 4>& q,
                              const std::array<double, 4>& r);
  virtual void fit_regression(int file);
  virtual void write_results();

  // The regression parameters of index r (1): breaks, intercepts and slopes
  // (elements 0..3); all missing for methods other than 2, 3, 10 and 11.
  void get_regression(int r, double& z_lo, double& z_up, std::array<double, 4>& a,
                      std::array<double, 4>& b) const;
  void set_regression(int r, const meteo::regression_parameters& p);
  // The whole regression of index r (1), with its trend plane.
  const meteo::regression_parameters& regression(int r) const { (void)r; return regression_; }

  // The interpolated and post-processed value (without the scaling grid) at
  // map coordinates x, y and elevation z; work holds at least n + 1
  // doubles. Below -N: missing (returned unprocessed).
  double value_at_point(double* work, double x, double y, double z);

  // --- read access for the driver and the tests ---
  // The current record's time as the steps are stamped: hour 24 of a day,
  // never 00:00 of the next, when the hour marks the end of the step.
  time_stamp step_time() const;
  int method() const { return method_; }
  double nodata_value() const { return nodata_value_; }
  const time_stamp& current() const { return current_time; }
  const std::string& description() const { return description_; }
  const meteo::station_input& station_file(int file) const { return *stations_.at(file); }
  // The current record of a station file, to be corrected before the step.
  meteo::station_input& station_file_to_correct(int file) { return *stations_.at(file); }
  int extra_columns(int file) const { return extra_columns_.at(file); }
  const meteo::regression_fit_settings& fit_settings() const { return fit_; }
  double max_distance() const { return max_distance_; }
  double anisotropy_slope() const { return anisotropy_slope_; }
  double anisotropy_ratio() const { return anisotropy_ratio_; }
  double lapse_rate() const { return lapse_rate_; }
  double inversion_height() const { return inversion_height_; }
  double fixed_upper_lapse_rate() const { return fixed_upper_lapse_; }
  int p_type() const { return p_type_; }
  int scenario_use() const { return szen_use_; }
  int scenario_method() const { return szen_meth_; }
  const std::vector<std::array<double, 16>>& scenario_table() const { return scenario_table_; }
  const std::array<std::string, 13>& month_grid_names() const { return month_grid_names_; }
  const meteo::station_spacing& spacing() const { return spacing_; }
  int rotated_x_index() const { return rotated_x_index_; }
  // The cell-centre coordinates the distances to the stations start from.
  double** centre_x() const { return coord_x_; }
  double** centre_y() const { return coord_y_; }
  int rotated_y_index() const { return rotated_y_index_; }
  int result_index() const { return result_index_; }
  int lookup_station(int table, int row, int col) const;
  int no_station_warning() const { return no_station_warning_; }
  // Method 9: the grid file of the current record.
  const std::string& grid_name() const { return grid_name_; }

 private:
  // The file this variable's input comes from (stations, grid list or
  // regression file), for messages.
  std::string input_file_name() const;
  [[noreturn]] void fatal(const std::string& message, int code);
  void construct();
  void compose_description();
  // The next whole line of the section; a blank line or the end fails
  // with message and code 49.
  std::string section_line(const std::string& message);
  bool is_station_method() const;
  // Scenario methods 5 and 6: reads the factor grid of the month and
  // registers it as "scenariogrid_<variable>", in the pool entry of the
  // month before when there was one.
  void load_scenario_month(int month);
  const meteo::station_input& first_file() const { return *stations_.front(); }
  // --- interpolation step (meteo_interpolator_interpolate.cpp) ---
  void check_step_date(std::int64_t minute, std::int64_t hour, std::int64_t day,
                       std::int64_t month, std::int64_t year);
  void write_progress_line(std::int64_t minute, std::int64_t hour, std::int64_t day,
                           std::int64_t month, std::int64_t year);
  void prepare_scenario(std::int64_t day, std::int64_t month, std::int64_t year);
  void compute_spline_surfaces();
  void read_method9_grid();
  // True when every cell held the grid of the step before (no station had
  // a valid value, or the regression was missing).
  bool interpolate_rows();
  // Counts the valid values of a file's current record that the limits of
  // results replace (scaled, outside lower .. upper limit), each row once.
  void count_values_beyond_limits(int file);
  // One WARNING per station file with such values: their count, the first
  // date and value and the limit (written when the interpolator is released).
  void report_values_beyond_limits();
  // One WARNING per station of the first file that lies beyond the search
  // radius of inverse-distance weighting from every cell of the grid.
  void warn_about_far_stations();
  // Counts a held step into the current gap, or reports the gap that the
  // step ends (with the switch "warn about variables without stations").
  void note_held_step(bool held, const time_stamp& date);
  void report_held_steps();
  void copy_hru_and_add_statistics();
  double post_process(double value, int row, int column, double x, double y) const;
  double scenario_value(int row, int column, double x, double y) const;
  meteo::idw_settings idw_settings_of(bool anisotropic) const;

  // --- section ---
  int method_ = 0;
  int station_file_count_ = 1;
  std::array<std::string, 2> station_file_name_;
  std::array<std::string, 2> station_file_line_;
  std::array<int, 2> extra_columns_{};
  std::string regression_file_name_;
  double lapse_rate_ = 0;
  double inversion_height_ = -9999;
  double fixed_upper_lapse_ = -9999;
  std::string method12_option_;
  int p_type_ = 0;
  meteo::regression_fit_settings fit_;
  std::string result_file_name_;
  int write_code_ = 0;
  double scaling_factor_ = 1;
  std::string statistic_file_name_;
  int statistic_code_ = 0;
  double nodata_value_ = 0;
  int nodata_int_ = 0;
  double idw_weight_ = 0;
  double idw_fraction_ = 0;
  double max_distance_ = 0;
  double max_distance_as_read_ = 0;
  double anisotropy_slope_ = 0;
  double anisotropy_ratio_ = 1;
  double lower_limit_ = 0;
  double lower_replacement_ = 0;
  double upper_limit_ = 0;
  double upper_replacement_ = 0;
  int szen_use_ = 0;
  int szen_meth_ = 0;
  int szen_num_ = 0;
  std::vector<std::array<double, 16>> scenario_table_;  // [1..SzenNum][0..15]
  std::array<std::string, 13> month_grid_names_;        // [1..12]

  // --- run time ---
  std::string variable_;
  statistics_registry* registry_ = nullptr;
  int registry_capacity_ = 0;
  std::vector<std::unique_ptr<meteo::station_input>> stations_;
  std::unique_ptr<meteo::regression_input> regression_input_;
  std::unique_ptr<meteo::grid_list_input> grid_list_;
  bool input_exhausted_ = false;
  int no_station_warning_ = 0;
  // The current gap: steps in a row in which no station had a valid value.
  std::int64_t held_steps_ = 0;
  time_stamp held_first_;
  time_stamp held_last_;
  int step_minutes_ = 0;
  // The last gap of the first station file's rows, until taken, and the
  // line of the furthest row after a gap already noted.
  std::string gap_text_;
  std::int64_t gap_noted_through_line_ = 0;
  // Values of each station file beyond the limits of results.
  struct beyond_limits {
    std::int64_t count = 0;
    std::int64_t counted_through_line = 0;
    time_stamp first_date;
    double first_value = 0;
    bool first_above = false;
  };
  std::array<beyond_limits, 2> beyond_limits_;
  Matrix result_;
  int result_index_ = 0;
  bool result_registered_ = false;
  Matrix scenario_grid_;
  int scenario_index_ = 0;
  int scenario_month_ = 0;
  int rotated_x_index_ = -1;
  int rotated_y_index_ = -1;
  Matrix rotated_x_;
  Matrix rotated_y_;
  std::unique_ptr<zone_statistics> statistic_;
  zone_row_sums statistic_sums_;  // the step's zone sums of statistic_ (memory kept)
  std::vector<zone_stat_record> statistic_records_;  // 0..zone_count
  std::string description_;
  std::string grid_name_;
  std::string previous_grid_name_;
  double** scaling_grid_ = nullptr;
  double** hru_grid_ = nullptr;
  double** master_hru_grid_ = nullptr;
  double** rel_cell_area_ = nullptr;
  // Cell-centre coordinates over the rows of "CoordX" (which holds the
  // lower-left corners). Every interpolator of a run measures from the same
  // centres, so they are made once and shared (see make_cell_centres).
  struct cell_centres;
  std::shared_ptr<const cell_centres> centres_;
  double** coord_x_ = nullptr;
  double** coord_y_ = nullptr;
  double** idw_x_ = nullptr;  // the cell coordinates of the distance kernels
  double** idw_y_ = nullptr;
  meteo::regression_parameters regression_;
  // Rotated station coordinates per file (1-based; the map coordinates when
  // b/a is 1) and the stations' distances from the rotation centre.
  std::array<std::vector<double>, 2> x_rot_;
  std::array<std::vector<double>, 2> y_rot_;
  std::array<std::vector<double>, 2> centre_distance_;
  meteo::station_spacing spacing_;
  int weight_mode_ = 0;
  // Look-up stations of methods 5 and 6: table 4 (file) + corner, over the
  // own rows and columns 1..ncols.
  std::vector<std::vector<int>> lookup_;
  // The result as the last step left it, before other modules changed the
  // pool grid in place; cells that keep their value take it from here.
  Matrix last_result_;
  // Methods 7 and 8: the station mesh, its values and second derivatives,
  // the spline surfaces and the gradient surface of method 8.
  meteo::station_mesh mesh_;
  meteo::mesh_matrix mesh_values_;
  meteo::mesh_matrix mesh_y2_;
  std::unique_ptr<spline_surface> splines_;
  Matrix gradient_;
};
