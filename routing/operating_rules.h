// Operating rule tables of reservoirs and rule-driven abstractions, and the
// calendar tests that select a table column.
//
// A rule section of the (substituted) control file,
// "[abstraction_rule_reservoir_<code>]" or
// "[abstraction_rule_abstraction_<number>]", holds:
//   - a first line "n c1 ... cw": n rows and the day of the year from which
//     each of the w columns applies (n alone, or n and one day: one column
//     that applies from day 1);
//   - n row lines "key value_1 ... value_w";
//   - keyword lines up to the next line holding "[", an empty line or the
//     end of the file: "TargetCap = v_1 ... v_w" (cap per column),
//     "WeekDays = d_1 ... d_w" (digits 1 Monday ... 7 Sunday),
//     "start_hour = ...", "stop_hour = ..." (hour window per column), and
//     "TableIndex = Flow" (keys are the results, the columns hold the
//     volumes or flows); other lines are skipped;
//   - for a reservoir only, instead of rows (n = 0): a block
//     "HydraulicConnection { TargetReservoir = ..; ChannelWidth = ..;
//     ChannelBottom = ..; ChannelLength = ..; RoughnessCoeff = ..; }".
// Keys are volumes [m3] or flows [m3/s] as the owner uses them; values are
// outflows or abstractions [m3/s].
//
// Seasonal columns: on day of year d (month lengths of the year's calendar)
// column i is the first whose day is at least d, blended with column i-1 by
// the weight g = (d - c(i-1)) / (ci - c(i-1)); before the second column's
// range starts column 1 applies alone, after the last column day column w
// applies alone.
//
// Errors (a "FATAL: " entry, then the code is thrown):
//   34  the section is missing
//   29  the first line does not hold only numbers or its row count is no
//       whole number (a count below 1 means no rows); a row line with fewer values than columns or the end of the
//       file inside the rows; a HydraulicConnection block without "}" or
//       with a key missing; a reservoir section with neither rows nor a
//       HydraulicConnection block; a HydraulicConnection block in an
//       abstraction's section
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ControlFile;
class DiagStream;

struct rule_table {
  int rows = 0;                       // n
  int columns = 1;                    // w
  std::vector<int> column_day;        // [1..w]
  std::vector<double> key;            // [1..n]
  std::vector<std::vector<double>> value;  // [1..w][1..n]
  std::vector<std::vector<double>> slope;  // [1..w][1..n], slope[i][n] = 0
  std::vector<double> target_cap;          // [1..w], -1 = none
  std::vector<std::int64_t> week_days;     // [1..w], -1 = not given
  std::vector<int> start_hour;             // [1..w], -1 = not given
  std::vector<int> stop_hour;              // [1..w], -1 = not given
  bool flow_indexed = false;

  // Reservoirs only.
  bool hydraulic_connection = false;
  int target_reservoir = 0;
  double channel_width = 0;
  double channel_bottom = 0;
  double channel_length = 0;
  double roughness = 0;

  // An empty table with w columns and every per-column value at its default.
  void reset(int row_count, int column_count);
  // Slopes of every column from keys and values.
  void compute_slopes();
};

// Who reads a section: reservoirs may hold a hydraulic connection and must
// hold rows or one.
enum class rule_owner { reservoir, abstraction };

// Rewinds the file and finds the line whose first word is section; the file
// then stands on the next line. Missing: "FATAL: section <name> not found in
// control file", code 34.
void find_rule_section(ControlFile& file, const std::string& section, DiagStream& log);

// Finds and reads one rule section. code: the reservoir code (named in the
// HydraulicConnection message).
rule_table read_rule_section(ControlFile& file, const std::string& section, rule_owner owner,
                             int code, DiagStream& log);

// The seasonal column of a date: column i (1..w) with weight g; with i > 1
// and g < 1 the value is g * (column i) + (1 - g) * (column i-1).
struct seasonal_column {
  int column = 1;
  double weight = 1;
};
// Day of the year: day plus the days of the months before (month 0 or 1:
// the day itself).
int rule_day_of_year(std::int64_t year, std::int64_t month, std::int64_t day);
seasonal_column seasonal_column_of(const rule_table& table, std::int64_t year, std::int64_t month,
                                   std::int64_t day);

// Weekday of a civil (proleptic Gregorian) date, 1 Monday ... 7 Sunday.
int civil_weekday(std::int64_t year, std::int64_t month, std::int64_t day);

// Activity of column i at a date: the date is moved back by the whole hours
// of hour_shift (the minute counts only with the minutes flag) and
// normalised on the civil calendar; the column is active when its WeekDays
// digits hold that weekday (WeekDays -1 counts as the digits "-1", so
// Monday; always_without_week_days makes -1 mean every day, as reservoirs
// read it) and the hour lies in start_hour..stop_hour (over midnight when
// stop_hour < start_hour). A month below 1 (initialisation) is never active.
bool rule_column_active(const rule_table& table, int column, std::int64_t year,
                        std::int64_t month, std::int64_t day, std::int64_t hour,
                        std::int64_t minute, double hour_shift, bool minutes_flag,
                        bool always_without_week_days);

// Value of a column (blended with the previous one by the seasonal weight)
// at row r.
double blended_value(const rule_table& table, const seasonal_column& c, int r);
double blended_slope(const rule_table& table, const seasonal_column& c, int r);

// The table's value for x: a table indexed by its first column gives the
// last row's value of column i alone above the last key, else the
// interpolation in the interval of the highest key below x; a flow-indexed
// table inverts: the key of the highest row whose (blended) column value is
// below x plus the slope times the excess. 0 when no row fits or the table
// has fewer than two rows.
double rule_table_value(const rule_table& table, const seasonal_column& c, double x);
