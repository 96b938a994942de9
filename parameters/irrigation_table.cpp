// Reader of "[irrigation_table]", its schedule rules and the check of the
// irrigation-code grid (parameters/irrigation_table.h describes the format).
#include "parameters/irrigation_table.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "framework/control_file.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/modelobject.h"
#include "framework/number_scan.h"
#include "parameters/text_cursor.h"

const char* const irrigation_table_help_text =
    "there are 4 possible ways to define irrigation rules:\ntwo schedule variants:\n1.: "
    "\"starting from MM DD with XX mm to MM DD with YY mm every ZZ day\"\n2.: \"starting from MM "
    "DD with XX mm AA times every ZZ days\"\n where MM and DD are Month and day, XX is the first "
    "irrigation amount \n per irrigation event in mm/day, ZZ is the time step (e.g. every 4 "
    "days..),\n YY is the last irrigation amount in mm/day (it is linearly interpolated)\n and AA "
    "is a repeat counter (only in the secound format).\n The model recognises both formats by the "
    "different formats by analysing the\n key-words \"starting from\", \"to\" and \"times\"\n "
    "note: there may be defined multiple irrigation schemes in one row,\n but they have to be of "
    "the same type (1. or 2.) \n and they have to be seperated by a semicolon (;)\n 3.: irrigation "
    "control by demand (1): suction (psi) for start and end of irrigation must be provided\n 4.: "
    "irrigation control by demand (2): ratio between ETR and ETP for irrigation start must be "
    "provided\n";

void irrigation_rule_help(DiagStream& log, int position) {
  fatal(log, err::kIrrigationEntry, "irrigation description for irrigation type ", position,
        " is wrong ", irrigation_table_help_text);
}

namespace {

// The calendar of the schedule rules: the month lengths of one year.
class rule_calendar {
 public:
  explicit rule_calendar(std::int64_t year) {
    for (int m = 1; m <= 12; ++m) days_[m] = modelobject::days_in_month(year, m);
  }
  int days(std::int64_t month) const { return days_[static_cast<std::size_t>(month)]; }
  // Days from 1 January to the date.
  int offset(std::int64_t month, std::int64_t day) const {
    int total = static_cast<int>(day) - 1;
    for (int m = 1; m < month; ++m) total += days_[static_cast<std::size_t>(m)];
    return total;
  }
  int year_length() const { return offset(12, days(12)) + 1; }
  // Month into 1..12, then the day into 1..days of that month.
  void clamp(std::int64_t& month, std::int64_t& day) const {
    month = std::clamp<std::int64_t>(month, 1, 12);
    day = std::clamp<std::int64_t>(day, 1, days(month));
  }
  // The date interval days after the given one, rolled over into as many
  // following months as needed.
  void advance(std::int64_t& month, std::int64_t& day, std::int64_t interval) const {
    // Whole years lead back to the same date.
    day += interval % year_length();
    while (day > days(month)) {
      day -= days(month);
      month = month % 12 + 1;
    }
  }

 private:
  std::array<int, 13> days_{};
};

// The rule text from a keyword on; numbers are read after the keyword and
// the blank that must follow it.
class rule_text {
 public:
  rule_text(DiagStream& log, std::string_view text, int position)
      : log_(log), text_(text), position_(position) {}

  bool has(std::string_view keyword) const { return text_.find(keyword) != std::string_view::npos; }
  // Cuts the text up to the next keyword; no keyword: the help.
  void cut_to(std::string_view keyword) {
    const std::size_t at = text_.find(keyword);
    if (at == std::string_view::npos) help();
    text_.remove_prefix(at);
  }
  // Reads after the keyword the text stands on.
  template <typename... Values>
  void read_after(std::string_view keyword, Values&... values) {
    std::string_view rest = text_.substr(keyword.size());
    if (rest.empty() || !is_scan_blank(rest.front())) help();
    text_cursor cursor(rest);
    if (!(read_one(cursor, values) && ...)) help();
  }
  // Steps past the keyword the text stands on.
  void skip(std::string_view keyword) { text_.remove_prefix(keyword.size()); }
  [[noreturn]] void help() const { irrigation_rule_help(log_, position_); }

 private:
  static bool read_one(text_cursor& cursor, std::int64_t& v) { return cursor.read_int(v); }
  static bool read_one(text_cursor& cursor, double& v) { return cursor.read_double(v); }

  DiagStream& log_;
  std::string_view text_;
  int position_;
};

void add_event(IrrigationRule& rule, std::int64_t month, std::int64_t day, double amount) {
  if (rule.event_month.empty()) {
    rule.event_month.assign(1, 0);
    rule.event_day.assign(1, 0);
    rule.event_amount.assign(1, 0.0);
  }
  rule.event_month.push_back(month);
  rule.event_day.push_back(day);
  rule.event_amount.push_back(amount);
  rule.event_count = static_cast<int>(rule.event_month.size()) - 1;
}

[[noreturn]] void entry_error(DiagStream& log, int position, const char* text) {
  fatal(log, err::kIrrigationEntry, "for irrigation code ", position, text);
}

}  // namespace

void IrrigationTable::read_schedule_rules(DiagStream& log, std::string_view line, int position,
                                          std::int64_t start_year, IrrigationRule& rule) {
  const rule_calendar calendar(start_year);
  rule_text text(log, line, position);
  if (!text.has("starting from")) text.help();
  while (text.has("starting from")) {
    text.cut_to("starting from");
    const int h = rule.event_count + 1;
    if (!text.has("to") && !text.has("times")) text.help();
    std::int64_t m1 = 0, d1 = 0;
    text.read_after("starting from", m1, d1);
    calendar.clamp(m1, d1);
    text.cut_to("with");
    double first_amount = 0;
    text.read_after("with", first_amount);

    if (text.has("to")) {
      text.cut_to("to");
      std::int64_t m2 = 0, d2 = 0;
      text.read_after("to", m2, d2);
      calendar.clamp(m2, d2);
      text.skip("to");
      text.cut_to("with");
      double last_amount = 0;
      text.read_after("with", last_amount);
      text.cut_to("every");
      std::int64_t interval = 0;
      text.read_after("every", interval);
      text.skip("every");
      // An interval below 1 never reaches the end, and an end before the
      // start day in the start month names no date range.
      if (interval < 1 || (m2 == m1 && d2 < d1)) text.help();
      int span = calendar.offset(m2, d2) - calendar.offset(m1, d1);
      if (span < 0) span += calendar.year_length();
      std::int64_t month = m1, day = d1;
      for (std::int64_t distance = 0; distance <= span; distance += interval) {
        add_event(rule, month, day, first_amount);
        calendar.advance(month, day, interval);
      }
      const int last = rule.event_count;
      for (int k = h; k <= last; ++k) {
        rule.event_amount[static_cast<std::size_t>(k)] =
            k == last ? last_amount
                      : first_amount + static_cast<double>(k - h) / (last - h) *
                                           (last_amount - first_amount);
      }
    } else if (text.has("times")) {
      text.cut_to("mm");
      std::int64_t repeats = 0;
      text.read_after("mm", repeats);
      text.cut_to("every");
      std::int64_t interval = 0;
      text.read_after("every", interval);
      text.skip("every");
      if (repeats < 1 || interval < 1 || repeats > kMaxEvents - rule.event_count) text.help();
      std::int64_t month = m1, day = d1;
      for (std::int64_t k = 0; k < repeats; ++k) {
        add_event(rule, month, day, first_amount);
        calendar.advance(month, day, interval);
      }
    } else {
      log << "FATAL: none of the keywords \"to\" or \"times\" could be found!\n"
          << DiagStream::kEndEntry;
      text.help();
    }
  }
}

void IrrigationTable::read(DiagStream& log, ControlFile& file, std::int64_t start_year) {
  rules_.clear();
  // The first entry may follow the count on its line.
  int n = 0;
  if (!file.scan(n) || n < 0) {
    fatal(log, err::kControlFileEntry,
          "error in control file, section [irrigation_table]: the number of irrigation types "
          "could not be read or is negative");
  }
  // Every type is at least five words (code, name, method, origin and one
  // value, 9 characters): the count is measured against the rest of the
  // file before the table is allocated for it. Half of that is asked, so that
  // a table cut short a little still names the entry that is missing.
  if (!count_fits(n, kMaxTypes, file.bytes_left(), 4)) {
    fatal(log, err::kControlFileEntry,
          "error in control file, section [irrigation_table]: ", n,
          " irrigation types are more than the rest of the control file can hold");
  }
  std::vector<IrrigationRule> rules(static_cast<std::size_t>(n) + 1);
  rules[0].code = n;
  for (int i = 1; i <= n; ++i) {
    IrrigationRule& rule = rules[static_cast<std::size_t>(i)];
    rule.code = i;
    // The name is one word of at most 50 characters; a longer one leaves
    // the rest of the entry out of step, so it fails here.
    if (!file.scan(rule.code) || !file.scan(rule.name) || rule.name.size() > kMaxNameLength ||
        !file.scan(rule.control_kind) || !file.scan(rule.water_source)) {
      entry_error(log, i, ": code, name, method, or origin could not be read correctly\n");
    }
    if (rule.control_kind == 4) {
      if (!file.scan(rule.min_etr_etp)) {
        entry_error(log, i, ": min(ETR/ETP) could not be read correctly\n");
      }
      rule.psi_dry = 20;
      rule.psi_wet = 3.45;
    } else if (!file.scan(rule.psi_dry) || !file.scan(rule.psi_wet)) {
      entry_error(log, i, ": psi_dry or psi_wet could not be read correctly\n");
    }
    if (rule.control_kind == 1) {
      int events = 0;
      if (!file.scan(events) || events < 0) {
        entry_error(log, i, ": tabcnt could not be read correctly\n");
      }
      // An event is three words (month, day, amount: 5 characters at
      // least); half of that is asked, as for the types.
      if (!count_fits(events, kMaxEvents, file.bytes_left(), 2)) {
        fatal(log, err::kIrrigationEntry, "for irrigation code ", i, ": tabcnt ", events,
              " is more events than the rest of the control file can hold\n");
      }
      rule.event_count = events;
      const auto size = static_cast<std::size_t>(events) + 1;
      rule.event_month.assign(size, 0);
      rule.event_day.assign(size, 0);
      rule.event_amount.assign(size, 0.0);
      for (std::size_t k = 1; k < size; ++k) {
        long month = 0, day = 0;
        if (!file.scan(month) || !file.scan(day) || !file.scan(rule.event_amount[k])) {
          fatal(log, err::kIrrigationEntry, "for irrigation code ", i, " month[", k, "] or day[", k,
                "] or amount[", k, "] could not be read\n");
        }
        rule.event_month[k] = month;
        rule.event_day[k] = day;
      }
    } else if (rule.control_kind == 2) {
      read_schedule_rules(log, file.rest_of_line(), i, start_year, rule);
    }
  }
  rules_ = std::move(rules);
}

const IrrigationRule* IrrigationTable::rule_at(double cell_value) const {
  if (!(cell_value >= 1) || cell_value >= static_cast<double>(rules_.size())) return nullptr;
  return &rules_[static_cast<std::size_t>(cell_value)];
}

void IrrigationTable::check_codes(DiagStream& log, double** grid, double** zone, int nrows,
                                  int ncols, double nodata, const std::string& file_name,
                                  const std::string& identifier) const {
  log << "1.: checking codes in irrigation grid" << DiagStream::kEndEntry;
  // Position of every code; with a code given twice, the later entry wins,
  // as replacing entry by entry would leave it.
  std::map<std::int64_t, int> position;
  for (int i = 1; i < static_cast<int>(rules_.size()); ++i) {
    position[rules_[static_cast<std::size_t>(i)].code] = i;
  }
  // The code of a cell is its value truncated; a value beyond any code
  // matches none.
  const auto code_of = [](double value) {
    return value < 1e15 ? static_cast<std::int64_t>(value) : std::int64_t{-1};
  };
  for (int r = 1; r <= nrows; ++r) {
    if (grid[r] == nullptr || zone[r] == nullptr) continue;
    for (int c = 1; c <= ncols; ++c) {
      const double value = grid[r][c];
      if (!(zone[r][c] > nodata) || !(value > 0)) continue;
      if (!position.contains(code_of(value))) {
        fatal(log, err::kIrrigationCode,
              "\n-----------------------------------------------------------------------\n"
              "irrigation type ",
              value, " in grid ", file_name, " (", identifier,
              ")\nis not present in the irrigation table in the control file \n"
              "-----------------------------------------------------------------------\n\n");
      }
    }
  }
  log << "2.:replacing codes in irrigation grid " << file_name << DiagStream::kEndEntry;
  for (int i = 1; i < static_cast<int>(rules_.size()); ++i) {
    const int code = rules_[static_cast<std::size_t>(i)].code;
    if (code != i) log << code << " replaced by " << i << " ..." << DiagStream::kEndEntry;
  }
  // Every cell is looked up in its value before the rewrite, so a code that
  // equals another entry's position is not replaced twice.
  for (int r = 1; r <= nrows; ++r) {
    if (grid[r] == nullptr) continue;
    for (int c = 1; c <= ncols; ++c) {
      const double value = grid[r][c];
      if (!(value > 0)) continue;
      const auto it = position.find(code_of(value));
      if (it != position.end()) grid[r][c] = it->second;
    }
  }
}
