// Output settings and model time of the set-up object.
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
//   "[coordinates]"      latitude, longitude, reference meridian (degrees,
//                        -360..360), time shift of data time to local time
//                        (hours)
//   "[meteo_data_count]" number of meteorological variables
//   "[meteo_names]"      one name per variable
// Without "timestep" the run-wide step is taken from the time step of
// "[evapotranspiration]" when that section exists.
//
// read_model_time reads "[model_time]" from the open control file: eight
// positional values (hour, day, month and year of start and end) or, when
// "[output_interval]" gave a "timestep", ten "key = value" lines with minutes.
// Years below 1000 get 1900 added, and days are clamped to 1 and the length
// of the month in the date's own year (Gregorian calendar). A month outside
// 1..12 is refused (17), not moved into a neighbouring year: it is a typing
// error, and a date carried over the year's edge would start or end the run
// on a day the user never meant. An end before the start is refused (17).
// The set-up's days-per-month table takes February of the end year.
//
// Errors: 17 control file, 28 file not opened, 11 file not closed, 97 output
// list not ascending, 1301 a key of the keyed model time missing.
#include "control/model_setup.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "framework/number_scan.h"
#include "framework/storage_content_file.h"

namespace {

constexpr const char* kBlanks = " \t";
constexpr const char* kBlankLine = " \t\r\n";

// The line without its leading blanks and tabs.
std::string_view skip_leading_blanks(std::string_view line) {
  const std::size_t start = line.find_first_not_of(kBlanks);
  return start == std::string_view::npos ? std::string_view{} : line.substr(start);
}

// A line that holds nothing but blanks, tabs and line ends.
bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(kBlankLine) == std::string_view::npos;
}

// The heading of the next section ends a block of key lines.
bool is_section_heading(std::string_view line) {
  return !line.empty() && line.front() == '[';
}

// The integer at the start of text (after blanks), as the C library reads
// it; false when text does not begin with one.
bool leading_integer(std::string_view text, long long& value) {
  const std::size_t start = text.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long parsed = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (result.ec != std::errc()) return false;
  value = parsed;
  return true;
}

// The first word of text, or empty.
std::string first_word(std::string_view text) {
  const char* space = " \t\r\n\v\f";
  const std::size_t start = text.find_first_not_of(space);
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_first_of(space, start);
  return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

// Text after the first "=" of text; empty when there is none.
std::string_view after_equals(std::string_view text) {
  const std::size_t at = text.find('=');
  return at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
}

}  // namespace

model_setup::model_setup(const ModuleContext& context) : modelobject(context) {
  set_module_name(kModuleName);
}

template <typename T>
void model_setup::read_setup_value(T& target, std::string_view description) {
  if (!control_file.scan(target)) control_file_error(description, "");
  check_line_length(control_file, description);
  line_buffer = control_file.rest_of_line();
}

void model_setup::invalid_setting(std::string_view text) {
  if (log != nullptr) *log << "FATAL: error in control file, " << std::string(text) << DiagStream::kEndEntry;
  throw err::kControlFileEntry;
}

void model_setup::refuse_count_beyond_file(int count, int least_bytes, std::string_view what) {
  if (count_fits(count, std::numeric_limits<int>::max(), control_file.bytes_left(), least_bytes)) {
    return;
  }
  invalid_setting(std::string(what) + " (" + std::to_string(count) +
                  ") is more than the rest of the control file can hold");
}

// ---------------------------------------------------------------------------
// Output settings

void model_setup::read_output_settings(const std::string& file_name) {
  if (!control_file.open(file_name)) {
    if (log != nullptr) *log << "FATAL: Error opening " << file_name << DiagStream::kEndEntry;
    throw err::kControlFileOpen;
  }
  read_output_interval();
  read_output_list();

  find_section("[coordinates]", true);
  read_setup_value(latitude, "geographic latitude");
  read_setup_value(longitude, "geographic longitude");
  read_setup_value(reference_meridian, "reference meridian");
  read_setup_value(time_shift, "time shift of data time to lokal time");
  // The sun's clock time shifts by (reference meridian - longitude) / 15
  // hours, and the days of daylight are counted from it: a meridian is an
  // angle of at most a full turn either way.
  if (!(std::fabs(reference_meridian) <= 360.0)) {
    invalid_setting("reference meridian (third value of [coordinates]) is " +
                    storage_content::round_trip(reference_meridian) +
                    " degrees, not a meridian from -360 to 360");
  }
  // The modules take the integer hour of a time stamp shifted by it.
  if (!(std::fabs(time_shift) <= std::numeric_limits<int>::max())) {
    invalid_setting("time shift of data time to lokal time (fourth value of [coordinates]) is " +
                    storage_content::round_trip(time_shift) +
                    " hours, beyond the hours an int holds");
  }

  find_section("[meteo_data_count]", true);
  read_setup_value(meteo_count, "number of meteorological variables");
  if (meteo_count < 0) {
    invalid_setting("number of meteorological variables in [meteo_data_count] is negative: " +
                    std::to_string(meteo_count));
  }
  find_section("[meteo_names]", true);
  // A name is a word and a separator.
  refuse_count_beyond_file(meteo_count, 1, "number of meteorological variables in [meteo_data_count]");
  meteo_names.assign(static_cast<std::size_t>(meteo_count) + 1, std::string());
  for (int i = 1; i <= meteo_count; ++i) {
    read_setup_value(meteo_names[static_cast<std::size_t>(i)], "names of meteorological variables");
  }

  if (!keyed_model_time) read_run_step_from_evapotranspiration();

  // The end-of-file state of a search is no closing failure.
  control_file.rewind();
  if (!control_file.close()) {
    if (log != nullptr) *log << "FATAL: error closing " << file_name << DiagStream::kEndEntry;
    throw err::kControlFileClose;
  }
}

void model_setup::read_output_interval() {
  find_section("[output_interval]", true);
  read_setup_value(report_interval, "output control");
  // The report interval divides the step hours when the step message is due.
  if (report_interval < 1) {
    invalid_setting("output control: the report interval (first value of [output_interval]) "
                    "must be 1 or more hours, read: " + std::to_string(report_interval));
  }
  no_station_warning = 0;
  read_setup_value(no_station_warning, "output control");
  if (no_station_warning > 1) no_station_warning = 1;
  read_setup_value(discharge_unit, "output control");
  if (discharge_unit > 1) discharge_unit = 0;
  read_setup_value(min_to_int_end, "output control");
  if (min_to_int_end < 0) min_to_int_end = 0;
  hour_shift = min_to_int_end / 60;
  read_output_interval_keys();
}

void model_setup::read_output_interval_keys() {
  enum Key { kAscii, kDouble, kNetcdf, kInitialDir, kOutputDir, kTimestep };
  static constexpr std::array<const char*, 6> kKeys = {
      "WriteAsciiGrids", "WriteDoubleGrids", "WriteNetcdfGrids",
      "InitialStateDirectory", "DefaultOutputDirectory", "timestep"};

  std::string raw;
  bool terminated = false;
  while (control_file.next_line(raw, terminated)) {
    const std::string_view line = skip_leading_blanks(raw);
    if (is_blank_line(line) || is_section_heading(line)) break;
    // A line counts for the first key it contains.
    int key = -1;
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
      if (contains(line, kKeys[k])) {
        key = static_cast<int>(k);
        break;
      }
    }
    if (key < 0) continue;
    const std::string_view value = after_equals(line);
    long long number = 0;
    const bool is_number = leading_integer(value, number);
    switch (key) {
      case kAscii:
      case kDouble:
      case kNetcdf: {
        const bool flag = is_number && number != 0;
        if (!is_number && log != nullptr) {
          *log << "WARNING: the value of " << kKeys[static_cast<std::size_t>(key)]
               << " in [output_interval] is not 0 or 1; the grids are not written in this format"
               << DiagStream::kEndEntry;
        }
        if (key == kAscii) WriteAsciiGrids = flag;
        if (key == kDouble) WriteDoubleGrids = flag;
        if (key == kNetcdf) WriteNetcdfGrids = flag;
        break;
      }
      case kInitialDir:
        initial_state_directory = first_word(value);
        break;
      case kOutputDir:
        default_output_directory = first_word(value);
        break;
      case kTimestep:
        if (!is_number || number <= 0 || number > 2147483647LL) {
          invalid_setting("timestep in [output_interval] must be a whole number of minutes "
                          "greater than 0, read: " + first_word(value));
        }
        step_minutes = static_cast<int>(number);
        keyed_model_time = true;
        break;
      default:
        break;
    }
  }
}

void model_setup::read_output_list() {
  find_section("[output_list]", true);
  int count = 0;
  // The first code follows the count directly: the count's line is not
  // skipped, so a word after the count makes the first code unreadable.
  if (!control_file.scan(count)) control_file_error("number of subbasins in output list", "");
  output_list.clear();
  output_list_count = 0;
  output_list_codes = nullptr;
  if (count <= 0) return;
  // A code is a number and a separator.
  refuse_count_beyond_file(count, 1, "number of subbasins in [output_list]");
  output_list.assign(static_cast<std::size_t>(count) + 1, 0);
  output_list[0] = count;
  for (int i = 1; i <= count; ++i) {
    read_setup_value(output_list[static_cast<std::size_t>(i)], "codes in output-list");
  }
  for (int i = 1; i < count; ++i) {
    if (output_list[static_cast<std::size_t>(i)] >= output_list[static_cast<std::size_t>(i) + 1]) {
      if (log != nullptr) {
        *log << "FATAL: \nError in control file: order of subbasin codes in output_list!\n"
                "if output should be written for a specified set of subbasins,\n"
                "(specified by a statcode of 5 for averaging in time or 6 for summing in time)\n"
                "than the codes has to be arranged in ascendend order\n"
                ".look in [output_list]\n"
             << DiagStream::kEndEntry;
      }
      throw err::kOutputListOrder;
    }
  }
  output_list_count = count;
  output_list_codes = output_list.data();
}

// Without "timestep" the run has one step all the same: that of the
// evapotranspiration module, whose section begins with its switch and step.
// An unreadable section leaves the step unknown (0); the module itself
// reports it when it is built.
void model_setup::read_run_step_from_evapotranspiration() {
  if (!find_section("[evapotranspiration]", false)) return;
  int module_switch = 0;
  double step = 0;
  if (!control_file.scan(module_switch)) return;
  control_file.rest_of_line();
  if (!control_file.scan(step)) return;
  control_file.rest_of_line();
  if (step >= 1 && step <= 2147483647.0) step_minutes = static_cast<int>(step);
}

// ---------------------------------------------------------------------------
// Model time

void model_setup::read_model_time() {
  find_section("[model_time]", true);
  start_time = time_stamp{};
  end_time = time_stamp{};
  if (keyed_model_time) {
    read_keyed_model_time();
  } else {
    read_value(start_time.hour, "starting hour in ");
    read_value(start_time.day, "starting day in ");
    read_value(start_time.month, "starting month in ");
    read_value(start_time.year, "starting year in ");
    read_value(end_time.hour, "end hour in ");
    read_value(end_time.day, "and day in ");
    read_value(end_time.month, "end month in ");
    read_value(end_time.year, "end year in ");
  }
  complete_model_time();
}

void model_setup::read_keyed_model_time() {
  struct key_field {
    const char* key;
    std::int64_t* field;
    bool found;
  };
  std::array<key_field, 10> keys = {{{"startminute", &start_time.minute, false},
                                     {"starthour", &start_time.hour, false},
                                     {"startday", &start_time.day, false},
                                     {"startmonth", &start_time.month, false},
                                     {"startyear", &start_time.year, false},
                                     {"endminute", &end_time.minute, false},
                                     {"endhour", &end_time.hour, false},
                                     {"endday", &end_time.day, false},
                                     {"endmonth", &end_time.month, false},
                                     {"endyear", &end_time.year, false}}};
  std::string raw;
  bool terminated = false;
  while (control_file.next_line(raw, terminated)) {
    const std::string_view line = skip_leading_blanks(raw);
    if (is_blank_line(line) || is_section_heading(line)) break;
    // Every key on the line takes the integer after the "=" that follows it,
    // so a line may hold several pairs in any order.
    for (key_field& k : keys) {
      const std::size_t at = line.find(k.key);
      if (at == std::string_view::npos) continue;
      long long value = 0;
      if (!leading_integer(after_equals(line.substr(at)), value)) value = 0;
      *k.field = value;
      k.found = true;
    }
  }
  for (const key_field& k : keys) {
    if (k.found) continue;
    if (log != nullptr) {
      *log << "ERROR: one or more values of start and end time couldn't be read in section ["
           << "[model_time]" << "]\n"
           << "when using the optional parameter timestep in section [output_interval], the start "
              "and end date/time must be provided in the new format of key = value pairs like "
              "this:\n"
           << "[model_time]" << "\n"
           << "startminute = $startminute\n" << "starthour = $starthour\n"
           << "startday = $startday\n" << "startmonth = $startmonth\n"
           << "startyear = $startyear\n" << "endminute = $endminute\n"
           << "endhour = $endhour\n" << "endday = $endday\n" << "endmonth = $endmonth\n"
           << "endyear = $endyear\n"
           << "\n(or, of course, by using the actual values without using variables)"
           << DiagStream::kEndEntry;
    }
    throw err::kModelTimeKey;
  }
}

void model_setup::complete_model_time() {
  // The time keys of start and end must not overflow.
  const std::pair<const char*, std::int64_t time_stamp::*> fields[] = {
      {"year", &time_stamp::year}, {"month", &time_stamp::month}, {"day", &time_stamp::day},
      {"hour", &time_stamp::hour}, {"minute", &time_stamp::minute}};
  for (const auto& [which, t] : {std::pair{"start", &start_time}, std::pair{"end", &end_time}}) {
    for (const auto& [field, member] : fields) {
      const std::int64_t bound = member == &time_stamp::year ? 1'000'000 : 1'000'000'000;
      const std::int64_t value = t->*member;
      if (value >= -bound && value <= bound) continue;
      if (log != nullptr) {
        *log << "FATAL: error in control file, [model_time]: " << which << " " << field << " "
             << value << " is out of range (-" << bound << " to " << bound << ")"
             << DiagStream::kEndEntry;
      }
      throw err::kControlFileEntry;
    }
  }
  if (start_time.year < 1000) start_time.year += 1900;
  if (end_time.year < 1000) end_time.year += 1900;
  // A month outside 1..12 is a typing error, not a date near the year's
  // edge: moved into the year it would give a date the user never meant.
  for (const auto& [which, t] : {std::pair{"start", &start_time}, std::pair{"end", &end_time}}) {
    if (t->month >= 1 && t->month <= 12) continue;
    if (log != nullptr) {
      *log << "FATAL: error in control file, [model_time]: " << which << " month " << t->month
           << " is not a month (1 to 12)" << DiagStream::kEndEntry;
    }
    throw err::kControlFileEntry;
  }
  // The set-up's table holds the end year's February; each date is clamped
  // against its own year, so that 29 February of a leap year stays valid.
  set_calendar_year(end_time.year);
  for (time_stamp* t : {&end_time, &start_time}) {
    const int length = days_in_month(t->year, t->month);
    if (t->day < 1) t->day = 1;
    if (t->day > length) t->day = length;
  }
  // An end before the start would run one step and report success.
  if (end_time.time_key() < start_time.time_key()) {
    const auto text = [](const time_stamp& t) {
      return std::to_string(t.day) + "." + std::to_string(t.month) + "." + std::to_string(t.year) +
             " " + std::to_string(t.hour) + ":" + (t.minute < 10 ? "0" : "") +
             std::to_string(t.minute);
    };
    if (log != nullptr) {
      *log << "FATAL: error in control file, [model_time]: the end " << text(end_time)
           << " lies before the start " << text(start_time) << DiagStream::kEndEntry;
    }
    throw err::kControlFileEntry;
  }
  set_end_time(end_time.year, end_time.month, end_time.day, end_time.hour, end_time.minute);
}
