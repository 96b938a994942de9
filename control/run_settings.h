// Run-wide settings the set-up reads from "[output_interval]",
// "[output_list]", "[coordinates]", "[meteo_data_count]", "[meteo_names]" and
// "[model_time]", kept apart from the set-up's staged state. The set-up
// fills them while reading (control/model_setup.cpp); the driver and the
// modules ask for them through the getters.
#pragma once

#include <string>
#include <vector>

class run_settings {
 public:
  int get_no_station_warning() const { return no_station_warning; }
  int get_discharge_unit() const { return discharge_unit; }
  // True when "[model_time]" is read in its keyed form.
  bool model_time_keyed() const { return keyed_model_time; }
  double get_latitude() const { return latitude; }
  double get_longitude() const { return longitude; }
  double get_reference_meridian() const { return reference_meridian; }
  double get_time_shift() const { return time_shift; }
  int get_meteo_count() const { return meteo_count; }
  // Names 1..count (element 0 is empty).
  const std::vector<std::string>& get_meteo_names() const { return meteo_names; }

 protected:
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
