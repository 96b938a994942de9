// The set-up object of a run: everything the control file says about the run
// as a whole, read in stages before the modules are built.
//
// This part holds the run-wide output settings and the model time:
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

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/modelobject.h"

class defaultini : public modelobject {
 public:
  static constexpr const char* kModuleName = "defaults";
  static constexpr int kOpenError = 28;
  static constexpr int kCloseError = 11;
  static constexpr int kOutputListOrderError = 97;
  static constexpr int kModelTimeKeyError = 1301;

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
};
