// The meteorological interpolator: set-up, control-file section, records
// and their clock (see the header).
#include "meteo/meteo_interpolator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "framework/comm/comm.h"
#include "framework/decomposition_types.h"
#include "framework/hru_list.h"
#include "framework/model_time_clock.h"
#include "framework/number_scan.h"
#include "framework/printf_string.h"
#include "framework/zone_stat_record.h"
#include "framework/zone_statistics.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits at runs of blanks, so leading, trailing and repeated blanks give no empty words. A
// carriage return counts as a blank too, so the last word of a line that ends in CR LF does not
// keep the CR.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool whole_double(const std::string& w, double& v) { return static_cast<bool>(scan_double(w, v)); }

bool whole_int(const std::string& w, int& v) { return static_cast<bool>(scan_int(w, v)); }

// Parses the leading words of a line by a pattern of 'f' (number) and 'd'
// (integer) and returns how many were read before the first failure, as a
// scan with that format counts them.
int scan_leading(const std::vector<std::string>& words, const std::string& pattern,
                 std::vector<double>& out) {
  // Every position of the pattern gets a value, 0 where the line ended early or a word failed.
  // Callers must therefore decide by the returned count, not by the value, whether an optional
  // number was given.
  out.assign(pattern.size(), 0.0);
  int n = 0;
  for (std::size_t k = 0; k < pattern.size() && k < words.size(); ++k) {
    if (pattern[k] == 'd') {
      int v = 0;
      if (!whole_int(words[k], v)) break;
      out[k] = v;
    } else if (!whole_double(words[k], out[k])) {
      break;
    }
    ++n;
  }
  return n;
}

constexpr const char* kMethodLabel =
    "1 [idw], 2 [regress], [3] [idw+regr], 4 [thiessen] 5 [bilinear] 6 [BIGRES] 7 [bicubic "
    "spline] 8 [SPLINERES] 9 [ReadGrid] 10 [EDR from station data] 11 [IDW + EDR from station "
    "data] 12 [Thiessen combines with elevation gradient] for ";

}  // namespace

meteo_interpolator::meteo_interpolator(const ModuleContext& context, const std::string& variable,
                             int result_index, int step_minutes, int& error_code)
    : modelobject(context), variable_(variable) {
  // error_code is the caller's variable, so it still tells the reason after the exception has left
  // the constructor and no object exists. Errors travel as int codes; an exception of another
  // type, such as a failed allocation, is turned into code 103 so that callers need to catch only
  // int.
  error_code = 0;
  adopt_run_settings(context);
  registry_ = context.registry;
  registry_capacity_ = context.registry_capacity;
  result_index_ = result_index;
  step_minutes_ = step_minutes;
  try {
    construct();
  } catch (int code) {
    error_code = code;
    throw;
  } catch (...) {
    error_code = 103;
    throw 103;
  }
}

meteo_interpolator::~meteo_interpolator() = default;

// Callers rely on this not returning: after a failed check they go on without a test of their own,
// as construct does when it uses the RelCellArea grid. Without a log the code is thrown and the
// message is dropped.
void meteo_interpolator::fatal(const std::string& message, int code) {
  if (log == nullptr) throw code;
  *log << message;
  end_fatal_entry(*log, code);
}

// Leaves out method 2, which reads only the regression file, and method 9, which reads a list of
// grids. Method 3 is included although it needs a regression file as well, so it passes through
// both kinds of set-up and of record reading.
bool meteo_interpolator::is_station_method() const {
  return method_ == 1 || (method_ >= 3 && method_ <= 8) || (method_ >= 10 && method_ <= 12);
}

// The steps depend on each other: the section decides the method, the method decides which rows
// the result grid holds and which inputs are opened, and the inputs set the first current_time.
// The statistic comes late because its header needs the finished description and the minute column
// of the opened input.
void meteo_interpolator::construct() {
  if (log != nullptr) {
    *log << "file meteoint, compiled at " << __DATE__ << ", " << __TIME__ << DiagStream::kEndEntry;
  }
  // The variable's name up to its first blank names the section, the
  // module and the result grid.
  if (const auto blank = variable_.find(' '); blank != std::string::npos) variable_.resize(blank);
  if (variable_.size() > kMaxVariableName) {
    fatal("FATAL: the name of the meteorological variable " + variable_.substr(0, 40) +
              "... is longer than 186 characters",
          err::kControlFileEntry);
  }
  set_module_name(variable_);
  if (log != nullptr) *log << "DEBUG: initializing interpolator for " << variable_ << DiagStream::kEndEntry;
  rotated_x_index_ = rotated_y_index_ = -1;

  // Runs with hydrologic response units (units were made) bind their grids.
  if (hru_list != nullptr && hru_list->count() > 0 && hru_grid_ == nullptr) {
    // Only bound when units exist and no grid is bound yet; runs without response units never ask
    // the pool for these two grids.
    hru_grid_ = grid_pool[get_grid("HydrologicResponseUnits")].grid;
    master_hru_grid_ = grid_pool[get_grid("MasterHydrologicResponseUnits")].grid;
  }

  if (find_grid("RelCellArea", false) == 0) {
    fatal("FATAL: \n-----------------------------------------------------------\nRuvel-QOZ no longer "
          "works without a RelCellArea-Grid.\nIf this message appears, then something is wrong "
          "with the code,\nso please contact the author.\n"
          "-----------------------------------------------------------\n\n",
          err::kNoRelCellArea);
  }
  rel_cell_area_ = grid_pool[get_grid("RelCellArea")].grid;
  make_cell_centres();
  // The search coordinates start out as the plain cell centres. make_rotated_coordinates replaces
  // both pointers when the anisotropy ratio is below 1, so distance code should read idw_x_ and
  // idw_y_, not coord_x_ and coord_y_.
  idw_x_ = coord_x_;
  idw_y_ = coord_y_;

  read_section();

  // Result grid; process 0 holds the whole grid for method 9.
  const int first = (rank == 0 && method_ == 9) ? 1 : first_row;
  // The wider row range of process 0 is also passed to the pool entry below, so the registered
  // rows match the allocated ones. The fill with nodata after it covers only the process's own
  // rows.
  const int last = (rank == 0 && method_ == 9) ? nrows : last_row;
  result_ = matrix(first, last, 1, ncols, nrows);
  register_grid({.index = result_index_,
                 .identifier = variable_,
                 .file_name = result_file_name_,
                 .grid = result_.rows(),
                 .levels = 0,
                 .write_code = write_code_,
                 .first_row = first,
                 .last_row = last});
  result_registered_ = true;
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) result_.rows()[r][c] = nodata;
  }

  if (szen_use_ == 1 && (szen_meth_ == 5 || szen_meth_ == 6)) {
    load_scenario_month(static_cast<int>(start_time.month));
  }

  // An impossible date marks that no record has been read: a nodata value of 9999 gives -10000 in
  // every field. The widening to 64 bits comes before the sign change, so the smallest int does
  // not overflow.
  const std::int64_t preset = -static_cast<std::int64_t>(nodata_int_) - 1;
  current_time = time_stamp{preset, preset, preset, preset, preset};
  current_time.minute = 0;

  if (is_station_method()) {
    for (int f = 0; f < station_file_count_; ++f) {
      stations_.push_back(
          std::make_unique<meteo::station_input>(station_file_name_[f], extra_columns_[f]));
      stations_.back()->date = time_stamp{preset, preset, preset, preset, preset};
      read_station_header(f);
      // Methods 6 and 8 combine the two files station by station, so station j must be the same
      // place in both. The second header can be compared only now, after the first was read in the
      // previous pass. The comparison is exact: altitudes of 500 and 500.1 already end the run.
      if (f == 1) {
        const auto& a = stations_[1]->header();
        const auto& b = stations_[0]->header();
        if (a.station_count != b.station_count) {
          fatal("FATAL: \n------- Error 73 in Interpolation input data ---------\n"
                "meteorological station files " + station_file_name_[1] + " \nand " +
                    station_file_name_[0] + " contain a different number of stations \n(" +
                    std::to_string(a.station_count) + " and " + std::to_string(b.station_count) +
                    ", resp.)\nthese data has to be identical in both files for interpolation "
                    "method 6\n------- Program terminated due to input data error ---------\n\n",
                err::kStationFilesDisagree);
        }
        for (int j = 1; j <= a.station_count; ++j) {
          if (a.altitude[j] == b.altitude[j] && a.x[j] == b.x[j] && a.y[j] == b.y[j]) continue;
          fatal("FATAL: \n------- Error 73 in Interpolation input data ---------\nAltitude and/or "
                "coordinates of station " + std::to_string(j) + " are different in\nmeteorological "
                "station files " + station_file_name_[1] + "\nH: " + std::to_string(a.altitude[j]) +
                    ",\tX: " + std::to_string(a.x[j]) + "\tY: " + std::to_string(a.y[j]) +
                    "\nand\n" + station_file_name_[0] + "\nH: " + std::to_string(b.altitude[j]) +
                    ",\tX: " + std::to_string(b.x[j]) + "\tY: " + std::to_string(b.y[j]) +
                    "\nThese data has to be identical in both files for interpolation method 6\n"
                    "------- Program terminated due to input data error ---------\n\n",
                err::kStationFilesDisagree);
        }
      }
      // Positions the file on its start row, which becomes the current record. That row does not
      // pass through next_station_row, so its values are checked against the limits here;
      // otherwise the count would begin with the second record.
      seek_station_start(f);
      count_values_beyond_limits(f);
    }
    // The order matters. The mesh estimate for methods 5 to 8 gives a slope in degrees, so it must
    // come before the conversion to radians, and both rotations need radians. set_up_anisotropy
    // fills the rotated station coordinates, from which the average spacing is taken, and the
    // look-up stations need that spacing.
    estimate_mesh_orientation();
    anisotropy_slope_ *= meteo::kDegreesToRadians;
    make_rotated_coordinates();
    set_up_anisotropy();
    average_station_distances(0);
    if (method_ == 5 || method_ == 6) choose_lookup_stations(station_file_count_);
    if (method_ == 7 || method_ == 8) build_station_mesh(0);
    // The first station file sets the clock, also where a second one is read. For method 3 this
    // remains so, and the regression file opened below must agree with it.
    current_time = first_file().date;
    warn_about_far_stations();
  }

  if (method_ == 2 || method_ == 3) {
    if (step_minutes_ < 60) {
      fatal("FATAL: interpolation method 2 or 3 with externally prepared regression files does "
            "not work for time steps less than one hour - please use interpolation methods 10 "
            "or 11 instead",
            err::kInterpolationStep);
    }
    regression_input_ = std::make_unique<meteo::regression_input>(regression_file_name_);
    // Loads the parameters of the start row into regression_. For method 2 this file is the only
    // input, so its date also becomes the current time; method 3 keeps the date of its station
    // file.
    seek_regression_start(1);
    if (method_ == 2) current_time = regression_input_->current.date;
  }

  if (method_ == 9) {
    grid_list_ = std::make_unique<meteo::grid_list_input>(station_file_name_[0], extra_columns_[0]);
    grid_list_->read_header(*log, variable_);
    seek_grid_list_start();
    const auto& h = grid_list_->header();
    // This check protects the read of column 1 below. The header of a grid list has the layout of
    // a station header, and the x, y and altitude of its first column are what set_georeference
    // receives.
    if (h.station_count < 1) {
      fatal("FATAL: the grid list " + station_file_name_[0] + " of " + variable_ +
                " has no column after its date labels",
            err::kMeteoInput);
    }
    set_georeference(grid_pool[1].grid, h.x[1], h.y[1], h.altitude[1]);
    current_time = grid_list_->date;
  }

  input_exhausted_ = false;
  if (method_ < 1 || method_ > 12) {
    fatal("FATAL: error! interpolation method has to range from 1..12 (here: " +
              std::to_string(method_) + ")\n",
          err::kInterpolationMethod);
  }

  compose_description();
  // Whether the dates carry minutes is asked of the input that was opened: the grid list for
  // method 9, else the first station file. Method 2 has neither and reports no minute column.
  const bool minute_column = method_ == 9 ? grid_list_->minute_column()
                             : !stations_.empty() ? stations_[0]->minute_column()
                                                  : false;
  // The statistic sums into its own copy of the zone records.
  statistic_records_.assign(static_cast<std::size_t>(std::max(zone_count, 0)) + 1, zone_stat_record{});
  for (int k = 0; zone_records != nullptr && k <= zone_count; ++k) {
    zone_stat_record& r = statistic_records_[static_cast<std::size_t>(k)];
    r.zone_code = zone_records[k].zone_code;
    r.area_share = zone_records[k].area_share;
    r.effective_weight = zone_records[k].effective_weight;
  }
  if (log != nullptr) {
    int code = 0;
    statistic_ = std::make_unique<zone_statistics>(
        code, *log, registry_, registry_capacity_, rel_cell_area_, nrows, ncols,
        statistic_records_.data(), zone_count, statistic_code_, 3, statistic_file_name_, default_output_directory,
        output_list_count, output_list_codes, minute_column);
    // The statistic reports failure through its code argument. Thrown as an int, the code reaches
    // the handler of the constructor, which hands it on through error_code.
    if (code != 0) throw code;
    statistic_->write_header(description_, "", registry_, registry_capacity_);
  }

  // The scaling grid is optional. find_grid gives 0 for a name that is not in the pool, and
  // scaling_grid_ is then left as it was.
  if (const int k = find_grid("ScalingGrid_" + variable_, false); k != 0) {
    scaling_grid_ = grid_pool[k].grid;
  }
}

// --- control-file section --------------------------------------------------

std::string meteo_interpolator::section_line(const std::string& message) {
  // Reads one whole line for the entries that take several values or options. The end of the file
  // and a line of blanks both end the run with the caller's message, so callers may take the first
  // word without a test.
  std::string line;
  bool terminated = false;
  if (!control_file.next_line(line, terminated) || words_of(line).empty()) {
    fatal(message, err::kMeteoInput);
  }
  if (line.size() > ControlFile::kMaxLineLength) {
    fatal("FATAL: a line of the section [" + variable_ + "] is longer than 2400 characters",
          err::kControlFileEntry);
  }
  return line;
}

// Reads the section strictly in the order of its lines; nothing but the position tells one entry
// from the next. A new entry must therefore be read at the place where existing control files have
// it, and the branches by method must each take exactly the lines their method has.
void meteo_interpolator::read_section() {
  if (!control_file.open(control_file_name)) {
    fatal("FATAL: error opening " + control_file_name, err::kControlFileOpen);
  }
  find_section("[" + variable_ + "]", true);
  read_value(method_, std::string(kMethodLabel) + variable_);
  // Only the two gradient methods, 6 and 8, read a second file. Every loop over station files runs
  // to this count, so the second elements of the arrays per file stay unused in the other methods.
  station_file_count_ = (method_ == 6 || method_ == 8) ? 2 : 1;

  for (int f = 0; f < station_file_count_; ++f) {
    extra_columns_[f] = 0;
    const std::string line = section_line(
        "FATAL: error reading station data file name nr. " + std::to_string(f) +
        " for interpolation of " + variable_);
    station_file_name_[f] = words_of(line).front();
    station_file_line_[f] = line;
    if (const auto at = line.find("AdditionalColumns="); at != std::string::npos) {
      // 18 is the length of "AdditionalColumns=". A line such as "temp.dat AdditionalColumns=2"
      // gives 2, and blanks after the equals sign do no harm because words_of drops them. Without
      // the option the count stays 0.
      const std::string rest = line.substr(at + 18);
      const auto w = words_of(rest);
      if (w.empty() || !whole_int(w.front(), extra_columns_[f]) || extra_columns_[f] < 0) {
        fatal("FATAL: AdditionalColumns= in the station file line of " + variable_ +
                  " is not followed by a number of columns",
              err::kControlFileEntry);
      }
    }
  }

  std::vector<double> v;
  if (method_ == 9) {
    const std::string line = section_line("");
    if (scan_leading(words_of(line), "ffdff", v) < 5) {
      fatal("FATAL: error reading the required 5 GIF-Mapping parameters f1 (default=8.916787e-5), "
            "x1 (0.0767528404), threshold (127), f2 (default=6.00e-006), x2 (0.098) for "
            "interpolation of " + variable_,
            err::kMeteoInput);
    }
    gif_factor_1 = v[0];
    gif_exponent_1 = v[1];
    gif_threshold_class = static_cast<int>(v[2]);
    gif_factor_2 = v[3];
    gif_exponent_2 = v[4];
  } else if (method_ == 12) {
    const std::string message =
        "FATAL: error reading the required parameter \"lapse rate\" and/or optional parameters "
        "inversion_hight and fix upper lapse rate for interpolation of " + variable_;
    const std::string line = section_line(message);
    const auto words = words_of(line);
    const int n = scan_leading(words, "fff", v);
    // One number (the lapse rate) or three are accepted. With two there is an inversion height but
    // no rate to use above it, so the line is refused rather than half applied.
    if (n == 0 || n == 2) fatal(message, err::kMeteoInput);
    lapse_rate_ = v[0];
    // -9999 lies below the limit of -9998 that lapse_rate_value tests, so a line with only a lapse
    // rate applies that one rate at every elevation.
    inversion_height_ = n >= 3 ? v[1] : -9999;
    fixed_upper_lapse_ = n >= 3 ? v[2] : -9999;
    method12_option_.clear();
    // The option word is looked for only behind three numbers, as in "-0.0065 1000 -0.005 P-type".
    // With a single number the words after it are ignored and p_type_ stays 0.
    if (n == 3 && words.size() > 3) {
      if (words[3].size() > 999) {
        fatal("FATAL: the option word of interpolation method 12 for " + variable_ +
                  " is longer than 999 characters",
              err::kControlFileEntry);
      }
      method12_option_ = words[3];
    }
    p_type_ = method12_option_.find("P-type") != std::string::npos ? 1 : 0;
  } else if (method_ == 10 || method_ == 11) {
    const std::string message =
        "FATAL: error reading the required 5 or 6 regression parameters <lower inversion> <upper "
        "inversion> <tolerance> <overlap> <clusterrange> [<lapse rate above upper inversion>] "
        "for interpolation of " + variable_;
    const std::string line = section_line(message);
    const int n = scan_leading(words_of(line), "fffdff", v);
    if (n < 5) fatal(message, err::kMeteoInput);
    // The values go in by position, so the order here must stay that of the fields of
    // regression_fit_settings. A sixth number is optional; with -9999 in its place, fit_regression
    // keeps the slope it found for the upper line.
    fit_ = {v[0], v[1], v[2], static_cast<int>(v[3]), v[4], n >= 6 ? v[5] : -9999};
  } else {
    // All methods without a branch above have a regression file line in their section, also those
    // that never open the file, such as 1 and 4. It must be read to keep the following entries in
    // step.
    read_value(regression_file_name_, "name of the regression file in " + variable_);
  }

  read_value(result_file_name_, "name of the result grid in " + variable_);
  read_value(write_code_, "grid write code for result grid in " + variable_);
  read_value(scaling_factor_, "scaling factor for " + variable_);
  read_two_values(statistic_file_name_, statistic_code_,
                  "name of the statistic result file in " + variable_);
  read_value(nodata_value_, "nodata value in " + variable_);
  // The whole number is kept beside the double because dates are preset from it. A value that is
  // not finite or does not fit an int ends the run here, before any date or bound is made from it.
  if (!to_int_checked(nodata_value_, nodata_int_)) {
    fatal("FATAL: error in control file, nodata value in " + variable_ + " (" +
              std::to_string(nodata_value_) + ") is not a finite number within the range of "
              "whole numbers",
          err::kControlFileEntry);
  }
  read_value(idw_weight_, "idw-weight in " + variable_);
  read_value(idw_fraction_, "fraction of idw on weighted interpolation (method 3)" + variable_);
  read_value(max_distance_, "maximum distance in " + variable_);
  // Kept in the unit of the control file, because max_distance_ may be squared at the end of this
  // method. The warning about far stations prints this copy.
  max_distance_as_read_ = max_distance_;
  read_value(anisotropy_slope_, "slope of the main axis of the anisotropy ellipse in " + variable_);
  read_value(anisotropy_ratio_, "anisotropy b/a in " + variable_);
  read_value(lower_limit_, "lower limit of results in " + variable_);
  read_value(lower_replacement_, "upper limit of results in " + variable_);
  read_value(upper_limit_, "lower replacement for limit-exceeding results in " + variable_);
  read_value(upper_replacement_, "upper replacement for limit-exceeding results in " + variable_);
  read_value(szen_use_, "SzenUse in " + variable_);

  if (szen_use_ == 1) {
    read_value(szen_meth_, "SzenMeth in " + variable_);
    if (szen_meth_ == 5 || szen_meth_ == 6) {
      for (int m = 1; m <= 12; ++m) {
        std::string word;
        if (!control_file.scan(word) || word.size() > 2399) {
          fatal("FATAL: error in control file: scenario grid for month " + std::to_string(m) +
                    " in " + variable_ +
                    " not found!\nThere have to be exactly 12 filenames after the sceario "
                    "application mode\nreferring to each of the 12 months if using scenario "
                    "method 5.\nHowever, if methods 0..4 are used, NO FILENAMES are allowed "
                    "there\n (for backwards compatibility reasons)",
                err::kControlFileEntry);
        }
        month_grid_names_[m] = word;
        // Drops whatever follows the file name on its line, so a remark behind it is not taken for
        // the name of the next month.
        control_file.rest_of_line();
      }
    } else {
      read_value(szen_num_, "SzenNum in " + variable_);
      // The row count is measured against the rest of the file before the
      // table is sized by it. Only the start of every row is asked for: its
      // first number, a character and a separator. A row that has begun is
      // left to the row reader, which names the row and column of the value
      // that is damaged or missing. A count below 1 reads no row.
      if (szen_num_ > 0 && !count_fits(szen_num_, std::numeric_limits<int>::max() - 1,
                                       control_file.bytes_left(), 2)) {
        fatal("FATAL: error in control file, SzenNum in " + variable_ + " (" +
                  std::to_string(szen_num_) +
                  ") is more scenario rows than the rest of the control file can hold",
              err::kControlFileEntry);
      }
      // Row 0 stays unused, which lets rows and columns be addressed by the numbers that the error
      // message shows. The limit checked above is one below the largest int, so adding the extra
      // row cannot overflow. A negative count leaves row 0 alone, and scenario_table_factor
      // returns 0 for such a table.
      scenario_table_.assign(std::max(szen_num_, 0) + 1, std::array<double, 16>{});
      for (int r = 1; r <= szen_num_; ++r) {
        for (int c = 1; c <= 14; ++c) {
          double x = 0;
          if (!control_file.scan(x)) {
            fatal("FATAL: error! scenario-data row " + std::to_string(r) + ", column " +
                      std::to_string(c) + " in " + variable_ + ": read error!",
                  err::kScenarioGrid);
          }
          // Scenario method 3 gives its monthly values in percent of change: 10 becomes the factor
          // 1.1 and -20 becomes 0.8. Columns 1 and 2 are the coordinates of the point and must
          // stay as read.
          scenario_table_[r][c] = (szen_meth_ == 3 && c >= 3) ? x / 100 + 1 : x;
        }
        control_file.rest_of_line();
      }
    }
  }

  // For a weight of exactly 2 the weighting compares squared distances, which saves a root per
  // station and cell. A radius of 50000 is stored as 2.5e9 from here on, so code that shows or
  // reuses the radius has to take the root, as compose_description does, or use
  // max_distance_as_read_.
  if (idw_weight_ == 2) max_distance_ = max_distance_ * max_distance_;
  if (!control_file.close()) fatal("FATAL: error closing " + control_file_name, err::kControlFileClose);
}

void meteo_interpolator::compose_description() {
  const char* zones = grid_pool[1].file_name.c_str();
  const char* control = control_file_name.c_str();
  const char* v = variable_.c_str();
  const char* f0 = station_file_name_[0].c_str();
  const char* f1 = station_file_name_[1].c_str();
  const int e0 = extra_columns_[0];
  const int e1 = extra_columns_[1];
  // Undoes the squaring from read_section, so the description shows the radius in the unit the
  // user entered.
  const double distance = idw_weight_ == 2 ? std::sqrt(max_distance_) : max_distance_;
  switch (method_) {
    case 1:
      description_ = printf_string(
          "%s interpolated with idw from %s, zones from %s, weighting = %4.1f,  maxentf = %8.0f, "
          "control file %s, additional columns: %d",
          v, f0, zones, idw_weight_, distance, control, e0);
      break;
    case 2:
      description_ = printf_string("%s interpolated with regression from ", v);
      // The text is built up in steps, with the old description as an argument of the new one. The
      // new string is complete before the assignment replaces the buffer that c_str() points to.
      description_ = printf_string("%s %s,", description_.c_str(), regression_file_name_.c_str());
      description_ = printf_string("%s zones from %s, control file: %s", description_.c_str(), zones,
                                   control);
      break;
    case 3:
      description_ = printf_string(
          "%s interpolated with idw+regression from %s, zones from %s,weighting = %4.1f, "
          "fraction distance: = %4.1f max distance = %8.0f, control file %s, additional "
          "columns: %d",
          v, f0, zones, idw_weight_, idw_fraction_, distance, control, e0);
      break;
    case 4:
      description_ = printf_string(
          "%s interpolated with Thiessen from %s, zones from %s, control file %s, additional "
          "columns: %d",
          v, f0, zones, control, e0);
      break;
    case 5:
      description_ = printf_string(
          "%s interpolated with bilinear interpolation from %s, zones from %s, control file %s, "
          "additional columns: %d",
          v, f0, zones, control, e0);
      break;
    case 6:
      description_ = printf_string(
          "%s interpolated with bilinear interpolation of gradients (%s, add. col.: %d) and "
          "residuals (%s, add. col.: %d), linearly combined, zones from %s, control file %s",
          v, f0, e0, f1, e1, zones, control);
      break;
    case 7:
      description_ = printf_string(
          "%s interpolated with bicubic spline interpolation (%s, add. col.: %d), zones from %s, "
          "control file %s",
          v, f0, e0, zones, control);
      break;
    case 8:
      description_ = printf_string(
          "%s interpolated with bicubic spline interpolation of gradients (%s, add. col.: %d) and "
          "residuals (%s, add. col.: %d), linearly combined, zones from %s, control file %s",
          v, f0, e0, f1, e1, zones, control);
      break;
    case 9:
      description_ = printf_string(
          "%s read in from grids containing already interpolated data (%s, add. col.: %d) zones "
          "from %s, control file %s",
          v, f0, e0, zones, control);
      break;
    case 10:
      description_ = printf_string(
          "%s interpolated with elevation dependent regression for values taken from %s, control "
          "file %s",
          v, f0, control);
      break;
    case 11:
      description_ = printf_string(
          "%s interpolated with elevation dependent regression + idw, all values taken from %s, "
          "control file %s",
          v, f0, control);
      break;
    case 12:
      description_ = printf_string(
          "%s interpolated with Thiessen plus elevation lapserate, all values taken from %s, "
          "control file %s",
          v, f0, control);
      break;
    default:
      // construct refuses methods outside 1 to 12 before it calls this, so a newly added method
      // needs a case here or its statistic header gets an empty description.
      description_.clear();
  }
}

// --- input files -------------------------------------------------------------

void meteo_interpolator::read_station_header(int file) { stations_.at(file)->read_header(*log, variable_); }

namespace {

// Steps of a calendar month or longer have no fixed length in minutes: the
// rows of such data are not checked against the step.
bool step_of_fixed_length(int step_minutes) { return step_minutes >= 1 && step_minutes < 28 * 1440; }

// A row dated at or before the row before it, or at another interval than
// a whole number of steps after it.
std::string row_order_text(const std::string& variable, const std::string& file,
                           const time_stamp& date, std::int64_t line, const time_stamp& before,
                           std::int64_t line_before, int step_minutes) {
  return "FATAL: error in date columns of " + variable + ": row " + std::to_string(line) +
         " of file " + file + " is dated " + meteo::row_date_text(date) +
         ", but the row before it (row " + std::to_string(line_before) + ") is dated " +
         meteo::row_date_text(before) + ": the rows must follow each other at the time step of " +
         std::to_string(step_minutes) + " minutes";
}

// Whether the rows on both sides of a gap show a calendar without 29
// February: rows `minutes` apart that skip 24 hours of steps, dated (as the
// file writes them) 28 February and 1 March of a leap year. Whichever way the
// rows stamp a day's steps, by their ends (1:00 .. 24:00, daily rows 24:00)
// or by their starts (0:00 .. 23:00, daily rows 0:00), the rows skipped are
// then exactly the rows of 29 February, and the file holds none of them. A
// gap of 24 hours over 29 February in a file that has the day ends or
// starts on the day itself.
bool skips_29_february(const time_stamp& before, const time_stamp& after, std::int64_t minutes,
                       int step_minutes) {
  // Hourly rows from 28 February 24:00 to 1 March 1:00 are 1500 minutes apart, and 1500 - 60 =
  // 1440. Daily rows are 2880 apart, and 2880 - 1440 = 1440. Taking off the step first makes one
  // test serve every step length.
  if (minutes - step_minutes != 1440) return false;
  const std::int64_t y = before.year;
  // The Gregorian rule: 2000 and 2024 pass, 1900 and 2023 do not. In a common year the two dates
  // follow each other directly, so there is no day to skip.
  if (y % 4 != 0 || (y % 100 == 0 && y % 400 != 0)) return false;
  return before.month == 2 && before.day == 28 && after.year == y && after.month == 3 &&
         after.day == 1;
}

}  // namespace

void meteo_interpolator::seek_station_start(int file) {
  meteo::station_input& in = *stations_.at(file);
  in.seek_start(*log, start_time, nodata_value_, variable_);
  // The clock follows the rows, but every module computes its fluxes for
  // the model time step: rows at another interval give wrong fluxes.
  const auto& next = in.following_rows();
  // A file that holds only its start row offers no interval to compare, and steps of 28 days or
  // more have no fixed one. Both are accepted unchecked.
  if (next.empty() || !step_of_fixed_length(step_minutes_)) return;
  const auto a = meteo::minutes_of(in.date);
  const auto b = meteo::minutes_of(next[0].date);
  // Also accepts dates that cannot be turned into minutes: without two valid times there is no
  // interval to judge.
  if (!a || !b || *b - *a == step_minutes_) return;
  // A repeated or swapped row is a fault of that row, not of the step.
  if (*b - *a <= 0) {
    fatal(row_order_text(variable_, in.name(), next[0].date, next[0].line, in.date, in.row_line,
                         step_minutes_),
          err::kInterpolationDate);
  }
  // Rows whole steps apart that go on at the step: a gap right after the
  // start row, reported when it is read. A row after them dated before the
  // one after the start row, or repeating it, is a misplaced row.
  if ((*b - *a) % step_minutes_ == 0 && next.size() == 2) {
    // The row after next tells a gap from a wrong step. With a step of 60, rows at 1:00, 4:00 and
    // 5:00 are a gap and pass; rows at 1:00, 3:00 and 2:00 are out of order and blame the second
    // row; two rows at the same time blame the later one.
    const auto c = meteo::minutes_of(next[1].date);
    if (c && *c - *b == step_minutes_) return;
    if (c && *c < *b) {
      fatal(row_order_text(variable_, in.name(), next[0].date, next[0].line, in.date,
                           in.row_line, step_minutes_),
            err::kInterpolationDate);
    }
    if (c && *c == *b) {
      fatal(row_order_text(variable_, in.name(), next[1].date, next[1].line, next[0].date,
                           next[0].line, step_minutes_),
            err::kInterpolationDate);
    }
  }
  // What remains is a file with another interval, for instance daily rows under a step of 60
  // minutes. The message points at the control file, because the rows are consistent among
  // themselves and the configured step is what differs.
  fatal("FATAL: error in control file: the model time step is " + std::to_string(step_minutes_) +
            " minutes (\"timestep\" in [output_interval], or the time step of "
            "[evapotranspiration] without it), but the rows of the " + variable_ + " file " +
            in.name() + " are " + std::to_string(*b - *a) + " minutes apart (" +
            meteo::row_date_text(in.date) + " and " + meteo::row_date_text(next[0].date) +
            "): the time step must be the interval of the station rows",
        err::kControlFileEntry);
}

void meteo_interpolator::count_values_beyond_limits(int file) {
  // The files of methods 6 and 8 hold the parts of a linear combination,
  // not values of the variable.
  if (method_ == 6 || method_ == 8) return;
  const meteo::station_input& in = *stations_.at(file);
  beyond_limits& b = beyond_limits_.at(static_cast<std::size_t>(file));
  // Each row of the file counts once, also when the input is read again.
  if (in.row_line <= b.counted_through_line) return;
  b.counted_through_line = in.row_line;
  for (std::size_t j = 1; j < in.values.size(); ++j) {
    const double v = in.values[j];
    // Missing values lie below the negated nodata value and are no limit violation. The negated
    // test drops a NaN as well.
    if (!(v >= -nodata_value_)) continue;
    // The limits are compared with the scaled value, while the value kept for the message is the
    // unscaled one, so that a user can find it in the file. With a factor of 0.1 and an upper
    // limit of 50, a 600 in the file counts as 60 and is reported as 600.
    const double scaled = v * scaling_factor_;
    if (!(scaled < lower_limit_ || scaled > upper_limit_)) continue;
    if (b.count++ == 0) {
      b.first_date = in.date;
      b.first_value = v;
      b.first_above = !(scaled < lower_limit_);
    }
  }
}

void meteo_interpolator::report_values_beyond_limits() {
  for (std::size_t f = 0; f < stations_.size() && f < beyond_limits_.size(); ++f) {
    beyond_limits& b = beyond_limits_[f];
    // Without a log nothing is written and the count is kept.
    if (b.count == 0 || log == nullptr) continue;
    const char* side = b.first_above ? "above the upper limit " : "below the lower limit ";
    const double limit = b.first_above ? upper_limit_ : lower_limit_;
    *log << "WARNING: " << printf_string("%lld", static_cast<long long>(b.count))
         << (b.count == 1 ? " value of " : " values of ") << variable_ << " in file "
         << stations_[f]->name() << " lie outside the limits of results of [" << variable_
         << "] (" << printf_string("%g", lower_limit_) << " .. "
         << printf_string("%g", upper_limit_) << "), the first on "
         << meteo::row_date_text(b.first_date) << " (" << printf_string("%g", b.first_value)
         << ", " << side << printf_string("%g", limit)
         << "): the results beyond a limit are replaced (by "
         << printf_string("%g", lower_replacement_) << " below, by "
         << printf_string("%g", upper_replacement_) << " above)" << DiagStream::kEndEntry;
    // Starts a new count, so a second call does not report the same values again. The line mark is
    // left alone, and rows that were already counted stay out of the new count.
    b.count = 0;
  }
}

void meteo_interpolator::warn_about_far_stations() {
  // Only inverse-distance weighting has a search radius; the spline
  // methods fall back to it.
  if (method_ != 1 && method_ != 3 && method_ != 7 && method_ != 8 && method_ != 11) return;
  const meteo::station_input& in = first_file();
  const int n = in.station_count();
  if (n < 1) return;
  // Stations and cells must be in the same frame. idw_x_ and idw_y_ are rotated exactly when the
  // ratio is below 1, so the station coordinates are chosen by the same condition.
  const bool anisotropic = anisotropy_ratio_ < 1;
  const std::vector<double>& xs = anisotropic ? x_rot_[0] : in.header().x;
  const std::vector<double>& ys = anisotropic ? y_rot_[0] : in.header().y;
  const meteo::idw_settings idw = idw_settings_of(anisotropic);
  // near[k] = 1 when some cell of this process has station k within reach;
  // summed over the processes, so the answer covers the whole grid.
  std::vector<std::int64_t> near(static_cast<std::size_t>(n) + 1, 0);
  // Counts the stations this process has not reached yet. At 0 the remaining cells are passed
  // over, which ends the work early on grids where every station lies close to some cell.
  int left = n;
  cells_of_process().for_each([&](int r, int c) {
    if (left == 0) return;
    for (int k = 1; k <= n; ++k) {
      if (near[k] != 0) continue;
      if (meteo::within_search_radius(idw, xs[k] - idw_x_[r][c], ys[k] - idw_y_[r][c])) {
        near[k] = 1;
        --left;
      }
    }
  });
  // Every process must take part in this sum, including those without a log, so the test of log
  // comes after it. If such a process returned earlier, the others would wait for it. Afterwards
  // near[k] is the number of processes that reach station k, and 0 means none does.
  comm::allreduce_sum(near.data(), static_cast<std::int64_t>(near.size()));
  if (log == nullptr) return;
  const meteo::station_header& h = in.header();
  for (int k = 1; k <= n; ++k) {
    if (near[k] != 0) continue;
    const std::string name =
        std::to_string(k) + (h.name.size() > static_cast<std::size_t>(k) && !h.name[k].empty()
                                 ? " (" + h.name[k] + ")"
                                 : std::string());
    *log << "WARNING: station " << name << " of file " << in.name() << " at x = "
         << printf_string("%.10g", h.x[k]) << ", y = " << printf_string("%.10g", h.y[k])
         << " lies farther than the search radius of " << variable_ << " ("
         << printf_string("%g", max_distance_as_read_)
         << ") from every cell of the grid: it takes no part in the inverse-distance weighting "
            "(are its x and y coordinates on lines 3 and 4 of the file?)"
         << DiagStream::kEndEntry;
  }
}

void meteo_interpolator::seek_grid_list_start() {
  grid_list_->seek_start(*log, start_time, variable_);
  grid_name_ = grid_list_->grid_name;
}

void meteo_interpolator::seek_regression_start(int index) {
  regression_input_->seek_start(*log, start_time, variable_);
  // Takes the eleven numbers of the row in file order. regression_ then holds for all cells until
  // the next row is read.
  regression_ = meteo::regression_from_row(
      std::span<const double, 11>(regression_input_->current.values));
}

void meteo_interpolator::refill_station_block(int file) {
  // One flag serves all inputs: when any file runs out, the whole interpolator is at its end. It
  // is set here and not cleared by a later successful refill; rewind_input clears it.
  if (!stations_.at(file)->refill(*log, nodata_value_)) input_exhausted_ = true;
}

void meteo_interpolator::refill_regression_block(int index) {
  (void)index;
  if (!regression_input_->refill(*log)) input_exhausted_ = true;
}

// Moves one file to its next record: test for the end, refill, read, check the date against the
// previous row, and only then replace the current record. On each way out at the end of the data
// the old date and values stay in place, so the last step can still be described by them.
void meteo_interpolator::next_station_row(int file) {
  meteo::station_input& in = *stations_.at(file);
  // Tests the date of the record already in use, not of the one to come. The record at the end
  // time is therefore still delivered, and the call after it ends the input.
  if (in.date.time_key() >= end_key) {
    input_exhausted_ = true;
    return;
  }
  if (in.block_used_up()) refill_station_block(file);
  // Tested whether or not this file was refilled: when another file ran out
  // first, files of different length end the run at the end of the shorter.
  if (input_exhausted_) return;
  meteo::station_row row;
  in.next_row(*log, nodata_value_, row);
  // A row dated 0.0.0 marks the end of the rows in the block. It is tested before the year is
  // converted, since the conversion could hide the zero.
  if (row.date.year == 0 && row.date.month == 0 && row.date.day == 0) {
    input_exhausted_ = true;
    return;
  }
  row.date.year = meteo::station_row_year(row.date.year);
  // Each row follows the one before by the time step or by whole steps: a
  // repeated, swapped or misplaced row is named in its own file, not where
  // the dates of two variables part later. Skipped steps are a gap in the
  // clock: the run goes on with the row after them.
  if (in.row_line > 0 && step_of_fixed_length(step_minutes_)) {
    // Compares the new row with the one still held in the input, so in.date and in.row_line may
    // not be replaced before this block is done; the error text and the gap text also quote them.
    const auto a = meteo::minutes_of(in.date);
    const auto b = meteo::minutes_of(row.date);
    // Skipped steps followed by a row dated before the row after them are
    // no gap: the row is out of place (two rows swapped, for one).
    const auto misplaced = [&] {
      const meteo::station_row* after = in.peek_row();
      if (after == nullptr) return false;
      time_stamp d = after->date;
      d.year = meteo::station_row_year(d.year);
      const auto c = meteo::minutes_of(d);
      return c && *c < *b;
    };
    // Three faults end the run: no advance in time, an advance that is no whole number of steps,
    // and a jump followed by a row that belongs before it. With a step of 60, 3:00 after 1:00 is a
    // gap if 4:00 follows, but an error if 2:00 follows. The look ahead is made only for jumps.
    if (a && b &&
        (*b - *a <= 0 || (*b - *a) % step_minutes_ != 0 ||
         (*b - *a > step_minutes_ && misplaced()))) {
      fatal(row_order_text(variable_, in.name(), row.date, row.line, in.date, in.row_line,
                           step_minutes_),
            err::kInterpolationDate);
    }
    // Only the first file reports gaps, because a second file must show the same dates anyway. The
    // line mark keeps a gap from being noted again when the file is read another time; forget_gaps
    // resets it.
    if (a && b && *b - *a > step_minutes_ && file == 0 && row.line > gap_noted_through_line_) {
      gap_noted_through_line_ = row.line;
      // The jump includes the step to the new row itself, hence the - 1: from 1:00 to 4:00 with a
      // step of 60 are 180 / 60 - 1 = 2 skipped steps.
      const std::int64_t skipped = (*b - *a) / step_minutes_ - 1;
      gap_text_ = "WARNING: the rows of " + variable_ + " skip " + std::to_string(skipped) +
                  (skipped == 1 ? " step" : " steps") + " of " + std::to_string(step_minutes_) +
                  " minutes between " + meteo::row_date_text(in.date) + " and " +
                  meteo::row_date_text(row.date) + " (rows " + std::to_string(in.row_line) +
                  " and " + std::to_string(row.line) + " of file " + in.name() + ")" +
                  (skips_29_february(in.date, row.date, *b - *a, step_minutes_)
                       ? ": 29 February, which their calendar does not have"
                       : "") +
                  "; the run goes on with the row after the gap, the skipped time has no step";
    }
  }
  in.date = row.date;
  in.row_line = row.line;
  in.values = std::move(row.values);
  count_values_beyond_limits(file);
  const double floor_value = -nodata_value_;
  // Both start at the missing value, so a record without any valid station also ends with lo ==
  // hi. The uniform flag thus means that all valid values are equal or that there are none; code
  // that relies on it must still handle the second case.
  double lo = -nodata_value_ - 1, hi = lo;
  bool any = false;
  for (std::size_t j = 1; j < in.values.size(); ++j) {
    const double x = in.values[j];
    if (x < floor_value) continue;
    // The first valid value replaces both ends. Without this step the missing value would remain
    // the minimum, and a record with equal values at all stations would not count as uniform.
    if (!any) {
      lo = hi = x;
      any = true;
    }
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  in.uniform = lo == hi;
}

void meteo_interpolator::next_grid_list_row() {
  if (grid_list_->date.time_key() >= end_key) {
    // At the end time the list is closed at once. When the list itself runs out first, only the
    // flag is set. In both cases grid_name_ keeps the name of the last grid.
    input_exhausted_ = true;
    grid_list_->close();
    return;
  }
  if (input_exhausted_) return;
  if (!grid_list_->next_row(*log)) {
    input_exhausted_ = true;
    return;
  }
  grid_name_ = grid_list_->grid_name;
}

void meteo_interpolator::next_regression_row(int index) {
  time_stamp t = current_time;
  t.minute = 0;
  // For method 3 current_time has already moved on to the new station record, which may be the one
  // at the end time. Its regression row is still needed, so the end is left to the station file.
  // For method 2 current_time is still the previous record, and the test works as in
  // next_station_row.
  if (t.time_key() >= end_key && method_ != 3) {
    input_exhausted_ = true;
    return;
  }
  if (input_exhausted_) return;
  if (regression_input_->block_used_up()) {
    refill_regression_block(index);
    if (input_exhausted_) return;
  }
  meteo::regression_row row;
  regression_input_->next_row(*log, row);
  if (row.date.year == 0 && row.date.month == 0 && row.date.day == 0) {
    input_exhausted_ = true;
    return;
  }
  row.date.year = meteo::regression_year(row.date.year);
  // The row replaces the current one only after the test for the end, so the date and parameters
  // of the last real row remain in use when the file runs out.
  regression_input_->current = row;
  regression_ = meteo::regression_from_row(std::span<const double, 11>(row.values));
}

// Brings all inputs of the method to the next record and checks that they show the same time. The
// station files go first because they set the clock; the regression file of method 3 is then
// compared with it. At the end of the data the calls return without a new record, and the flag
// keeps the comparisons from failing.
void meteo_interpolator::read_next_record(const time_stamp& ignored) {
  (void)ignored;
  if (is_station_method()) {
    for (int f = 0; f < station_file_count_; ++f) {
      next_station_row(f);
      // Set right after the first file and before the second is read, so that the comparison below
      // measures both files against the new time.
      if (f == 0) current_time = stations_[0]->date;
    }
    // Once the input has ended, a longer second file has no row to agree on.
    bool same = true;
    for (const auto& s : stations_) same = same && (input_exhausted_ || s->date == current_time);
    if (!same) {
      *log << "FATAL: error reading date from stationfiles:" << DiagStream::kEndEntry;
      for (const auto& s : stations_) {
        *log << "file " << s->name() << ": YYYY=" << static_cast<long long>(s->date.year)
             << ", MM=" << static_cast<long long>(s->date.month)
             << ", DD=" << static_cast<long long>(s->date.day)
             << ", HH=" << static_cast<long long>(s->date.hour)
             << " mm=" << static_cast<long long>(s->date.minute) << DiagStream::kEndEntry;
      }
      fatal("", err::kStationFilesDisagree);
    }
  }
  if (method_ == 2 || method_ == 3) {
    // Copied before the regression row is read. Method 3 compares year, month, day and hour only;
    // minutes are left out because regression files are refused for steps below one hour.
    const time_stamp station_time = current_time;
    next_regression_row(1);
    const time_stamp& r = regression_input_->current.date;
    if (method_ == 2) {
      current_time = r;
    } else if (!input_exhausted_ &&
               (r.day != station_time.day || r.month != station_time.month ||
                r.year != station_time.year || r.hour != station_time.hour)) {
      const auto date = [](const time_stamp& t) {
        return std::to_string(t.day) + "." + std::to_string(t.month) + "." +
               std::to_string(t.year) + " " + std::to_string(t.hour) + " h";
      };
      fatal("FATAL: -----------------------------------------------------------------------------"
            "\nerror in date column of " + variable_ + " for IDW*Regress \n\nDate from "
            "station/regress file " + station_file_name_[0] + ":\n" + date(station_time) +
                "\n\nbut date from regres file " + regression_file_name_ + ":\n" + date(r) +
                "\n\n-----------------------------------------------------------------------------\n",
            err::kStationDates);
    }
  }
  if (method_ == 9) {
    next_grid_list_row();
    current_time = grid_list_->date;
  }
}

void meteo_interpolator::rewind_input() {
  // A gap does not run on into the next pass over the input.
  report_held_steps();
  input_exhausted_ = false;
  if (is_station_method()) {
    for (auto& s : stations_) s->rewind(start_time);
  }
  if (method_ == 2 || method_ == 3) {
    regression_input_->rewind();
    // next_regression_row tests current_time against the end before it reads. With the time of the
    // last pass still in place, method 2 would end again at once. The station methods test the
    // date inside each input, which their rewind receives.
    if (method_ == 2) current_time = start_time;
  }
  if (method_ == 9) grid_list_->rewind(start_time);
}

// --- driver operations -----------------------------------------------------

void meteo_interpolator::set_no_station_warning(int flag) { no_station_warning_ = flag; }

void meteo_interpolator::set_hour_shift(double hours) { hour_shift = hours; }

time_stamp meteo_interpolator::step_time() const { return step_stamp(current_time, min_to_int_end); }

void meteo_interpolator::get_current_time(std::int64_t& minute, std::int64_t& hour, std::int64_t& day,
                                     std::int64_t& month, std::int64_t& year) {
  const time_stamp t = step_time();
  minute = t.minute;
  hour = t.hour;
  day = t.day;
  month = t.month;
  year = t.year;
}

void meteo_interpolator::load_scenario_month(int month) {
  if (month < 1 || month > 12) return;
  // The new month is read before the old one is given up: the pool entry
  // never points at a freed grid.
  Matrix grid;
  // Cells without a value take the nodata value as their default.
  read_grid(month_grid_names_.at(month), grid, {.default_value = nodata});
  if (scenario_index_ > 0) release_grid(scenario_index_);
  scenario_grid_ = std::move(grid);
  // Passes the index of the released entry again, so the scenario grid asks for the same place in
  // the pool with every month and other code can keep the index. On the first call the pool's
  // choice is stored.
  scenario_index_ = register_grid({.index = scenario_index_,
                                   .identifier = "scenariogrid_" + variable_,
                                   .file_name = month_grid_names_.at(month),
                                   .grid = scenario_grid_.rows(),
                                   .levels = 0,
                                   .first_row = first_row,
                                   .last_row = last_row});
  scenario_month_ = month;
}

int meteo_interpolator::at_end_of_data() { return input_exhausted_ ? 1 : 0; }

std::string meteo_interpolator::input_file_name() const {
  // Method 3 has station input and regression input; the station file is named because it sets the
  // clock.
  if (!stations_.empty()) return stations_[0]->name();
  if (grid_list_) return grid_list_->name();
  if (regression_input_) return regression_input_->name();
  return {};
}

std::string meteo_interpolator::take_gap_text() {
  std::string text;
  // The swap empties the member while handing the text over, so each gap is reported once even if
  // the caller asks at every step.
  text.swap(gap_text_);
  return text;
}

void meteo_interpolator::forget_gaps() {
  gap_text_.clear();
  // Resetting the line mark as well lets the same gap be noted again on a later pass; clearing the
  // text alone would silence it for good.
  gap_noted_through_line_ = 0;
}

std::string meteo_interpolator::early_end_text() const {
  // The input ends at the end time unless its rows ran out first.
  if (!input_exhausted_ || current_time.time_key() >= end_key) return {};
  const std::string file = input_file_name();
  return "WARNING: the data of " + variable_ + " (" + file + ") end at " +
         meteo::row_date_text(current_time) + ", before the end of [model_time] at " +
         meteo::row_date_text(end_time) + ": the run ended with the step of their last row";
}

void meteo_interpolator::end_at_current_time() {
  // end_time and end_key describe the same moment and must change together: the readers test the
  // key, while messages print the time. After this call the record in use counts as the last, the
  // next read ends the input, and early_end_text stays empty.
  end_time = current_time;
  end_key = current_time.time_key();
}

void meteo_interpolator::flush_buffers() {
  if (statistic_) statistic_->write_rows();
}

void meteo_interpolator::write_results() { output_grid(result_index_, 1, false); }

// The order is fixed by who needs what. The reports come first because they use the station inputs
// and the log. Pool entries are released before the matrices they point to, so the pool never
// refers to freed rows. The base class is released last, after the last use of its members here.
void meteo_interpolator::release() {
  report_held_steps();
  report_values_beyond_limits();
  if (log != nullptr) *log << "DEBUG: deleting interpolator for " << variable_ << DiagStream::kEndEntry;
  if (scenario_index_ > 0) {
    release_grid(scenario_index_);
    scenario_index_ = 0;
  }
  scenario_grid_ = Matrix();
  if (result_registered_) {
    release_grid(result_index_);
    result_registered_ = false;
  }
  result_ = Matrix();
  for (int* index : {&rotated_x_index_, &rotated_y_index_}) {
    // Entries exist only for anisotropic runs. Setting the index back to -1 keeps a second call
    // from releasing an entry that may belong to another grid by then.
    if (*index > 0) release_grid(*index);
    *index = -1;
  }
  rotated_x_ = Matrix();
  rotated_y_ = Matrix();
  // Gives up only this interpolator's share of the cell centres; others that hold them keep them
  // alive. The four pointers into them or into the rotated grids are cleared with it.
  centres_.reset();
  coord_x_ = coord_y_ = idw_x_ = idw_y_ = nullptr;
  splines_.reset();
  gradient_ = Matrix();
  last_result_ = Matrix();
  if (statistic_) {
    statistic_->release();
    statistic_.reset();
  }
  lookup_.clear();
  stations_.clear();
  regression_input_.reset();
  if (grid_list_) grid_list_->close();
  grid_list_.reset();
  modelobject::release();
}

// --- station geometry --------------------------------------------------------

void meteo_interpolator::estimate_mesh_orientation() {
  // For the mesh methods 5 to 8 the slope and ratio found from the station positions replace the
  // two entries of the control file. Other methods keep what the user entered.
  if (method_ < 5 || method_ > 8) return;
  const auto& h = first_file().header();
  const meteo::mesh_orientation m = meteo::estimate_mesh_orientation(h.x, h.y);
  anisotropy_slope_ = m.slope_degrees;
  anisotropy_ratio_ = m.ratio;
}

// The centres of one run's cells, with what they were made from: a later
// interpolator of the same run (the same pool, coordinate and size grids,
// cell size and nodata value) takes them instead of making its own copy.
struct meteo_interpolator::cell_centres {
  // The pointers and numbers down to last serve only as the key for the comparison in
  // make_cell_centres. The default range of 0 to -1 is empty, so an unfilled object matches no run
  // with rows.
  const grid_pool_entry* pool = nullptr;
  double** corner_x = nullptr;
  double** corner_y = nullptr;
  double** size_x = nullptr;
  double** size_y = nullptr;
  double cellsize = 0;
  double nodata = 0;
  std::int64_t first = 0;
  std::int64_t last = -1;
  Matrix x;
  Matrix y;
};

namespace {
// The centres made last; they live as long as an interpolator holds them.
std::weak_ptr<const void>& shared_cell_centres() {
  // A weak pointer does not keep the centres alive, so their memory goes when the last
  // interpolator lets go. The type is hidden behind void; make_cell_centres is the one place that
  // stores and casts it, and both must use cell_centres.
  static std::weak_ptr<const void> centres;
  return centres;
}
}  // namespace

void meteo_interpolator::make_cell_centres() {
  // "CoordX" and "CoordY" hold the lower-left corner of each cell; every
  // distance to a station is measured from the cell's centre, half the
  // cell's own size (or the grid's cell size where no size grid gives one)
  // to the east and north of the corner.
  const grid_pool_entry& x = grid_pool[get_grid("CoordX")];
  const grid_pool_entry& y = grid_pool[get_grid("CoordY")];
  const int size_x = find_grid("CellSizeX", false);
  const int size_y = find_grid("CellSizeY", false);
  double** sx = size_x != 0 ? grid_pool[size_x].grid : nullptr;
  double** sy = size_y != 0 ? grid_pool[size_y].grid : nullptr;
  const int first = static_cast<int>(std::max<std::int64_t>(x.first_row, 1));
  const int last = static_cast<int>(std::min<std::int64_t>(x.last_row, nrows));

  // lock() gives null when no interpolator holds the centres any more. Each part of the key must
  // match; a new input that influences the centres has to be added to both the comparison and the
  // filling below, or a later interpolator would take centres made from other data.
  auto known = std::static_pointer_cast<const cell_centres>(shared_cell_centres().lock());
  if (known && known->pool == grid_pool && known->corner_x == x.grid && known->corner_y == y.grid &&
      known->size_x == sx && known->size_y == sy && known->cellsize == cellsize &&
      known->nodata == nodata && known->first == first && known->last == last) {
    centres_ = std::move(known);
  } else {
    const auto half = [&](double** sizes, int r, int c) {
      // A cell without a size of its own falls back to the grid's cell size. A corner at 1000 with
      // a size of 100 gives a centre at 1050.
      const double s = sizes != nullptr && sizes[r] != nullptr ? sizes[r][c] : nodata;
      return 0.5 * (s > nodata ? s : cellsize);
    };
    auto made = std::make_shared<cell_centres>();
    made->pool = grid_pool;
    made->corner_x = x.grid;
    made->corner_y = y.grid;
    made->size_x = sx;
    made->size_y = sy;
    made->cellsize = cellsize;
    made->nodata = nodata;
    made->first = first;
    made->last = last;
    made->x = matrix(first, last, 1, ncols, nrows);
    made->y = matrix(first, last, 1, ncols, nrows);
    for (int r = first; r <= last; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        const double cx = x.grid[r][c];
        const double cy = y.grid[r][c];
        // One missing corner coordinate makes both centre coordinates nodata, so later code can
        // test either of them alone, as make_rotated_coordinates does with x.
        const bool outside = cx == nodata || cy == nodata;
        made->x[r][c] = outside ? nodata : cx + half(sx, r, c);
        made->y[r][c] = outside ? nodata : cy + half(sy, r, c);
      }
    }
    shared_cell_centres() = made;
    centres_ = std::move(made);
  }
  // These are plain pointers into the shared object and hold good only as long as centres_ does.
  coord_x_ = centres_->x.rows();
  coord_y_ = centres_->y.rows();
}

void meteo_interpolator::make_rotated_coordinates() {
  // A ratio of 1 means a circle, for which a rotation changes no distance; the plain centres then
  // stay in use and no pool entries are taken.
  if (!(anisotropy_ratio_ < 1) || method_ == 2 || method_ == 9 || method_ < 1 || method_ > 12) {
    return;
  }
  // Each grid takes the lowest free pool entry.
  const std::string pool_full = "FATAL: no more free grids in memeory, (max. " +
                                std::to_string(grid_pool_table::kFullIndex) + ")!";
  rotated_x_ = matrix(first_row, last_row, 1, ncols, nrows);
  rotated_x_index_ = register_grid({.identifier = "CoordXRot_" + variable_,
                                    .file_name = "CoordXRot_" + variable_,
                                    .grid = rotated_x_.rows(),
                                    .levels = 0,
                                    .first_row = first_row,
                                    .last_row = last_row,
                                    .pool_full_text = pool_full});
  rotated_y_ = matrix(first_row, last_row, 1, ncols, nrows);
  rotated_y_index_ = register_grid({.identifier = "CoordYRot_" + variable_,
                                    .file_name = "CoordYRot_" + variable_,
                                    .grid = rotated_y_.rows(),
                                    .levels = 0,
                                    .first_row = first_row,
                                    .last_row = last_row,
                                    .pool_full_text = pool_full});
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (coord_x_[r][c] == nodata) {
        rotated_x_.rows()[r][c] = rotated_y_.rows()[r][c] = nodata;
        continue;
      }
      // Cells and stations must turn about the same point by the same angle, or the distances
      // between them change. set_up_anisotropy uses the same corner and slope for the stations.
      const meteo::point p =
          meteo::rotate_about(coord_x_[r][c], coord_y_[r][c], xllcorner, yllcorner, anisotropy_slope_);
      rotated_x_.rows()[r][c] = p.x;
      rotated_y_.rows()[r][c] = p.y;
    }
  }
  idw_x_ = rotated_x_.rows();
  idw_y_ = rotated_y_.rows();
}

void meteo_interpolator::set_up_anisotropy() {
  // The integer form lets idw pick its fast branches by an exact comparison: a weight of 2 gives
  // 2000, 1 gives 1000, and 1.5 gives 1500, which goes through pow(). The check refuses weights
  // that are not finite or too large before the conversion.
  if (!to_int_checked(std::floor(1000 * idw_weight_), weight_mode_)) {
    fatal("FATAL: error in control file, idw-weight in " + variable_ + " (" +
              std::to_string(idw_weight_) + ") is not a finite number within the range of "
              "weights",
          err::kControlFileEntry);
  }
  if (!is_station_method()) return;
  for (int f = 0; f < station_file_count_; ++f) {
    // The slope is in radians here, as construct has already converted it, although the message
    // speaks of degrees.
    if (anisotropy_slope_ < -meteo::kRightAngle || anisotropy_slope_ > meteo::kRightAngle) {
      fatal("FATAL: anisotropy slope has to range from -90 to +90 degree \n", err::kAnisotropy);
    }
    // The ratio must lie above 0 and may be 1 at most.
    if (anisotropy_ratio_ <= 0 || anisotropy_ratio_ > 1) {
      fatal("FATAL: ratio of anisotropy has to range from +1 to >0 liegen", err::kAnisotropy);
    }
    const auto& h = stations_[f]->header();
    // Starts from the plain coordinates, so x_rot_ and y_rot_ are filled for every station method
    // and equal the file's coordinates when the ratio is 1. Users of these arrays need no second
    // case.
    x_rot_[f] = h.x;
    y_rot_[f] = h.y;
    centre_distance_[f].assign(h.x.size(), 0.0);
    for (std::size_t k = 1; k < h.x.size(); ++k) {
      // Measured from the lower-left corner of the grid, which is also the centre of the rotation,
      // and from the unrotated coordinates; a rotation about that point would not change it.
      centre_distance_[f][k] = std::hypot(h.x[k] - xllcorner, h.y[k] - yllcorner);
      if (anisotropy_ratio_ < 1) {
        const meteo::point p = meteo::rotate_about(h.x[k], h.y[k], xllcorner, yllcorner, anisotropy_slope_);
        x_rot_[f][k] = p.x;
        y_rot_[f][k] = p.y;
      }
    }
  }
}

void meteo_interpolator::average_station_distances(int file) {
  *log << "calculating average horizontal and vertical distance to the next station..."
       << DiagStream::kEndEntry;
  // Uses the rotated coordinates, so set_up_anisotropy must have run. The look-up search works in
  // the same frame and takes its spacing from here.
  spacing_ = meteo::average_station_distances(x_rot_.at(file), y_rot_.at(file));
  *log << "avg. horizontal distance: " << spacing_.horizontal << " m" << DiagStream::kEndEntry;
  *log << "avg. vertical   distance: " << spacing_.vertical << " m" << DiagStream::kEndEntry;
}

void meteo_interpolator::choose_lookup_stations(int file_count) {
  if (mpi_regions_grid == nullptr) {
    if (const int k = find_grid("MPIRegions", false); k != 0) mpi_regions_grid = grid_pool[k].grid;
  }
  // Each row has ncols + 1 places, so that the 1-based column serves as an offset and place 0 is
  // left empty. With ncols = 10 and first_row = 5, row 6 and column 3 lie at 1 * 11 + 3 = 14.
  const std::size_t cells = static_cast<std::size_t>(last_row - first_row + 1) * (ncols + 1);
  // There are four tables per file, table 4 * f + k for corner k of file f, with the corners in
  // the order that bilinear_value expects. Cells that are skipped below keep 0, which stands for
  // no station.
  lookup_.assign(static_cast<std::size_t>(4 * file_count), std::vector<int>(cells, 0));
  *log << "choosing look-up-stations...";
  double** zone = grid_pool[1].grid;
  for (int f = 0; f < file_count; ++f) {
    for (int r = first_row; r <= last_row; ++r) {
      if (row_extents != nullptr) {
        for (int c = row_extents[r].first_col; c <= row_extents[r].last_col; ++c) {
          if (zone != nullptr && zone[r][c] == nodata) continue;
          // Cells that belong to another process are left at 0 here; that process fills them in
          // its own tables.
          if (mpi_regions_grid != nullptr && mpi_regions_grid[r][c] != rank) continue;
          const auto corners =
              meteo::choose_lookup_stations(x_rot_[f], y_rot_[f], spacing_, idw_x_[r][c], idw_y_[r][c]);
          const std::size_t at = static_cast<std::size_t>(r - first_row) * (ncols + 1) + c;
          for (int k = 0; k < 4; ++k) lookup_[4 * f + k][at] = corners[k];
        }
      }
      *log << ".";
    }
    *log << DiagStream::kEndEntry;
  }
}

int meteo_interpolator::lookup_station(int table, int row, int col) const {
  // The offset must stay the same formula as in choose_lookup_stations. Rows are those of the
  // whole grid, not counted from this process's first row.
  return lookup_.at(table).at(static_cast<std::size_t>(row - first_row) * (ncols + 1) + col);
}

int meteo_interpolator::find_station_in_box(double x0, double y0, double dx_lo, double dx_hi,
                                       double dy_lo, double dy_hi) {
  // Searches the stations of the first file in the rotated frame, so the point and the box limits
  // must be given in that frame too.
  return meteo::find_station_in_box(x_rot_[0], y_rot_[0], x0, y0, dx_lo, dx_hi, dy_lo, dy_hi);
}

// --- elevation regression ----------------------------------------------------

double meteo_interpolator::regression_value(int, int, double x, double y, double z) {
  // The parameters are the same for the whole grid, so the two cell indices play no part; only
  // position and elevation matter. The grid's nodata value lets a cell without coordinates go
  // without the trend plane.
  return meteo::regression_value(regression_, x, y, z, nodata_value_, nodata);
}

double meteo_interpolator::determinant3(const std::array<double, 4>& p, const std::array<double, 4>& q,
                                   const std::array<double, 4>& r) {
  return meteo::determinant3(p, q, r);
}

void meteo_interpolator::fit_regression(int file) {
  const meteo::station_input& in = *stations_.at(file);
  const auto& h = in.header();
  std::vector<meteo::regression_station> st(static_cast<std::size_t>(h.station_count));
  // Station k moves to element k - 1, as the fit takes a plain 0-based list. The braces fill
  // value, elevation, x and y in this order. The coordinates are the unrotated ones, so the trend
  // plane must be evaluated with map coordinates as well.
  for (int k = 1; k <= h.station_count; ++k) st[k - 1] = {in.values[k], h.altitude[k], h.x[k], h.y[k]};
  regression_ = meteo::fit_regression(st, fit_, nodata_value_);
}

void meteo_interpolator::get_regression(int r, double& z_lo, double& z_up, std::array<double, 4>& a,
                                   std::array<double, 4>& b) const {
  (void)r;
  // These four methods hold a regression. For the others every output gets the missing value,
  // -10000 for a nodata value of 9999, so callers can test the result without knowing the method.
  if (method_ == 2 || method_ == 3 || method_ == 10 || method_ == 11) {
    z_lo = regression_.z_lo;
    z_up = regression_.z_up;
    a = regression_.a;
    b = regression_.b;
    return;
  }
  const double missing = -nodata_value_ - 1;
  z_lo = z_up = missing;
  a.fill(missing);
  b.fill(missing);
}

void meteo_interpolator::set_regression(int r, const meteo::regression_parameters& p) {
  (void)r;
  // Replaces the parameters for the whole grid, whichever row is given; the next regression row or
  // fit overwrites them again.
  regression_ = p;
}
