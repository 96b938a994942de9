// The irrigation table of a run: one rule per irrigation type, read from the
// control file by the set-up (Richards programs only) and owned by it for
// the whole run. The grid "irrigation_codes" names the type of every cell
// (0 or less: no irrigation); after the code check it holds the rule's
// position 1..n in the table.
//
// "[irrigation_table]": the count n (the first entry may follow it on the
// same line), then n entries read as one stream of values:
//   code name method origin        name: one word of at most 50 characters
//   method 4:       min(ETR/ETP)   (psi_dry and psi_wet become 20 and 3.45)
//   other methods:  psi_dry psi_wet
//   method 1:       count, then count times: month day amount(mm/day)
//   method 2:       the rest of the line: schedule rules of one form,
//     "starting from MM DD with XX mm to MM DD with YY mm every ZZ day" or
//     "starting from MM DD with XX mm AA times every ZZ days",
//     each found by its "starting from" (see irrigation_table_help_text).
// Event dates advance by ZZ days and roll over into the following months
// (after December comes January) with the month lengths of the run's start
// year. A to-rule makes events while their distance in days from its start
// date does not exceed that of its end date (an end date before the start
// date lies in the next year); the last event gets YY, the ones between are
// interpolated linearly by event number. Start and end dates are clamped to
// months 1..12 and the days of their month.
//
// Failures: 29 a malformed entry or rule (a rule shows the format help), 31
// an irrigation code of the grid that is not in the table; an unreadable or
// negative count is a control-file error (17).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ControlFile;
class DiagStream;

struct IrrigationRule {
  // Irrigation type code as used in the grid; record 0 holds the count n.
  int code = 0;
  // Name of the irrigation type, one word.
  std::string name;
  // 1 fixed schedule, 2 schedule rules, 3 demand by suction, 4 demand by
  // the ratio of real to potential evapotranspiration (others are read like
  // 3).
  int control_kind = 0;
  // Source of the water: 1 groundwater, 2 surface water.
  int water_source = 0;
  // Suctions (m) at which demand irrigation starts and stops.
  double psi_dry = 0;
  double psi_wet = 0;
  // Control kind 4: ratio of real to potential evapotranspiration below
  // which irrigation starts.
  double min_etr_etp = 0;
  // Events of control kinds 1 and 2, index 1..event_count (0 unused):
  // month, day of month and amount in mm per day. Empty for other kinds.
  int event_count = 0;
  std::vector<std::int64_t> event_month;
  std::vector<std::int64_t> event_day;
  std::vector<double> event_amount;
};

class IrrigationTable {
 public:
  // Longest irrigation type name.
  static constexpr std::size_t kMaxNameLength = 50;
  // Most irrigation types of a table and most events of one type.
  static constexpr int kMaxTypes = 1'000'000;
  static constexpr int kMaxEvents = 100'000;

  // Reads the table from the line after "[irrigation_table]". start_year
  // gives the month lengths of the schedule dates.
  void read(DiagStream& log, ControlFile& file, std::int64_t start_year);
  void clear() { rules_.clear(); }

  // Records 0..n as the modules see them; null without a table.
  IrrigationRule* rules() { return rules_.empty() ? nullptr : rules_.data(); }
  int count() const { return rules_.empty() ? 0 : static_cast<int>(rules_.size()) - 1; }
  // The rule at the position a rewritten grid cell holds; null for a value
  // that names no position 1..n (no irrigation).
  const IrrigationRule* rule_at(double cell_value) const;

  // Adds the events of the schedule rules in text to rule (control kind 2).
  static void read_schedule_rules(DiagStream& log, std::string_view text, int position,
                                  std::int64_t start_year, IrrigationRule& rule);

  // Checks the code grid against the table and rewrites it to positions, on
  // a process that holds rows 1..nrows of grid and zone: every domain cell
  // (zone value above nodata) with a value above 0 must hold, truncated, the
  // code of an entry (else 31); every cell above 0 whose truncated value is
  // an entry's code gets that entry's position.
  void check_codes(DiagStream& log, double** grid, double** zone, int nrows, int ncols,
                   double nodata, const std::string& file_name,
                   const std::string& identifier) const;

 private:
  std::vector<IrrigationRule> rules_;
};

// The format help of the schedule rules, as the log shows it.
extern const char* const irrigation_table_help_text;

// Logs the help for the entry at position and throws 29.
[[noreturn]] void irrigation_rule_help(DiagStream& log, int position);
