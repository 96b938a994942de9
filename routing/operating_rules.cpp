// Operating rule tables: the section reader and the column selection; see
// operating_rules.h.
#include "routing/operating_rules.h"

#include <cmath>
#include <string_view>

#include "framework/control_file.h"
#include "framework/control_file_reading.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/modelobject.h"
#include "framework/number_scan.h"
#include "framework/time_stamp.h"
#include "parameters/text_cursor.h"

namespace {

constexpr int kRuleSectionError = 29;
constexpr int kSectionMissing = 34;
// Most rows a rule table may have; real tables have tens.
constexpr std::int64_t kMaxRuleRows = 1'000'000;
// 366 admits the last day of a leap year. Day 0 is accepted as well, since the check on the first
// line runs from 0 to this value.
constexpr int kLastDayOfYear = 366;

// Rows and columns count from 1 and entry 0 is filler, so the vectors are one longer than their
// count. The index must not be negative: the cast would turn it into a huge position.
std::size_t at(int i) { return static_cast<std::size_t>(i); }

bool is_blank_line(std::string_view line) {
  for (char c : line) {
    if (!is_scan_blank(c)) return false;
  }
  return true;
}

// The numbers of a line; false when a word on it is not a number.
bool numbers_of(std::string_view line, std::vector<double>& numbers) {
  // A blank line gives true with no numbers, so callers test the size too. After false the vector
  // still holds the numbers read before the bad word.
  numbers.clear();
  text_cursor cursor(line);
  std::string word;
  while (cursor.read_word(word)) {
    double v = 0;
    if (!scan_double(word, v)) return false;
    numbers.push_back(v);
  }
  return true;
}

// The text behind the first "=" of a keyword line.
text_cursor after_equals(std::string_view line) {
  const std::size_t eq = line.find('=');
  // Without "=" the cursor stands on empty text; the first read fails and the caller's defaults
  // stay.
  return text_cursor(eq == std::string_view::npos ? std::string_view{} : line.substr(eq + 1));
}

// The number behind the first "=" after key in the block, up to ";" or the
// end of the line; nullopt-like false when the key is missing. A value that
// is not a number gives 0.
bool block_value(std::string_view block, std::string_view key, double& value) {
  // Each call searches from the start of the block, so the keys may stand in any order. The first
  // occurrence counts.
  const std::size_t k = block.find(key);
  if (k == std::string_view::npos) return false;
  const std::size_t eq = block.find('=', k + key.size());
  if (eq == std::string_view::npos) return false;
  std::size_t end = block.find_first_of(";\n", eq + 1);
  if (end == std::string_view::npos) end = block.size();
  text_cursor cursor(block.substr(eq + 1, end - eq - 1));
  if (!cursor.read_double(value)) value = 0;
  return true;
}

// C++ division truncates towards zero, which would put minutes before 1970 on the wrong day. For
// -30 / 1440 the quotient is 0 with remainder -30; the signs differ, so the result becomes -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Replaces every per-column vector, so anything set in them before is lost. Negative row counts
// become 0 and column counts below 1 become 1; the hydraulic-connection fields are not touched.
void rule_table::reset(int row_count, int column_count) {
  rows = row_count < 0 ? 0 : row_count;
  columns = column_count < 1 ? 1 : column_count;
  const auto w = at(columns) + 1;
  const auto n = at(rows) + 1;
  column_day.assign(w, 1);
  key.assign(n, 0.0);
  value.assign(w, std::vector<double>(n, 0.0));
  slope.assign(w, std::vector<double>(n, 0.0));
  target_cap.assign(w, -1.0);
  week_days.assign(w, -1);
  start_hour.assign(w, -1);
  stop_hour.assign(w, -1);
  flow_indexed = false;
}

// The direction of the slope depends on flow_indexed, so this must run after the TableIndex line
// has been read. Keys 100 and 200 with values 2 and 6 give 4 / 100 = 0.04 normally and 100 / 4 =
// 25 when flow-indexed.
void rule_table::compute_slopes() {
  for (int i = 1; i <= columns; ++i) {
    for (int r = 1; r < rows; ++r) {
      const double dk = key[at(r + 1)] - key[at(r)];
      const double dv = value[at(i)][at(r + 1)] - value[at(i)][at(r)];
      double s = 0;
      if (flow_indexed) {
        // Neighbouring rows with equal values get slope 0 instead of a division by zero; a lookup
        // there returns the lower row's key.
        s = dv != 0 ? dk / dv : 0.0;
      } else {
        s = dk != 0 ? dv / dk : 0.0;
      }
      slope[at(i)][at(r)] = s;
    }
    if (rows >= 1) slope[at(i)][at(rows)] = 0;
  }
}

void find_rule_section(ControlFile& file, const std::string& section, DiagStream& log) {
  // Rewinding lets sections be read in any order, whatever was read before. The whole word must
  // match, brackets included, so the section of code 1 is not mistaken for that of code 12.
  file.rewind();
  std::string line;
  bool terminated = false;
  while (file.next_line(line, terminated)) {
    text_cursor cursor(line);
    std::string word;
    if (cursor.read_word(word) && word == section) return;
  }
  fatal(log, kSectionMissing, "section ", section, " not found in control file");
}

rule_table read_rule_section(ControlFile& file, const std::string& section, rule_owner owner,
                             int code, DiagStream& log) {
  find_rule_section(file, section, log);
  std::string line;
  bool terminated = false;
  rule_table t;

  // First line: n and the column days.
  std::vector<double> numbers;
  if (!file.next_line(line, terminated) || !numbers_of(line, numbers) || numbers.empty() ||
      numbers[0] != std::floor(numbers[0])) {
    fatal(log, kRuleSectionError, "the first line of ", section,
          " must hold the number of rows and the column days, only numbers (read \"", line, "\")");
  }
  // "4 1 91 274" gives n = 4 and w = 3, with the column days in numbers[1..3]; "4" alone gives w =
  // 1.
  const int w = numbers.size() > 1 ? static_cast<int>(numbers.size()) - 1 : 1;
  // The row count is checked before the table is allocated for it: every
  // row holds a key and w values, a character and a separator each at
  // least; half of that is asked, so that a table cut short a little still
  // names the row that is missing.
  int n = 0;
  // A count of 0 or below skips the test and leaves n at 0. With w = 3 a row needs at least 8
  // bytes, and 4 are asked for.
  if (numbers[0] > 0 &&
      (!to_int_checked(numbers[0], n) ||
       !count_fits(n, kMaxRuleRows, file.bytes_left(), std::int64_t{w} + 1))) {
    fatal(log, kRuleSectionError, "the number of rows ", numbers[0], " in the first line of ",
          section, " is more than the rest of the control file can hold");
  }
  // With a single column the day on the line is not used: the column keeps day 1.
  std::vector<int> days(at(w) + 1, 1);
  if (w > 1) {
    for (int i = 1; i <= w; ++i) {
      if (!to_int_checked(numbers[at(i)], days[at(i)], 0, kLastDayOfYear)) {
        fatal(log, kRuleSectionError, "column day ", numbers[at(i)], " in the first line of ",
              section, " is not a day of the year (0 to ", kLastDayOfYear, ")");
      }
    }
  }
  // reset sets all column days to 1, so the days read above may be moved in only afterwards.
  t.reset(n, w);
  t.column_day = std::move(days);

  // Rows.
  for (int r = 1; r <= n; ++r) {
    bool read = false;
    // Blank lines between rows are skipped, whereas behind the rows a blank line ends the section.
    while (file.next_line(line, terminated)) {
      if (is_blank_line(line)) continue;
      read = true;
      break;
    }
    if (!read) fatal(log, kRuleSectionError, "end of file in row ", r, " of ", n, " of ", section);
    // Numbers beyond the key and the w values are ignored, but a word that is no number rejects
    // the row.
    if (!numbers_of(line, numbers) || static_cast<int>(numbers.size()) < w + 1) {
      fatal(log, kRuleSectionError, "row ", r, " of ", section, " must hold a key and ", w,
            " values (read \"", line, "\")");
    }
    t.key[at(r)] = numbers[0];
    for (int i = 1; i <= w; ++i) t.value[at(i)][at(r)] = numbers[at(i)];
  }

  // Without rows: a reservoir's hydraulic connection.
  bool have_line = false;
  // The line read ahead here may already be a keyword line. have_line hands it on to the loop
  // below; a consumed block clears it.
  if (n < 1) {
    have_line = file.next_line(line, terminated);
    if (have_line && contains(line, "HydraulicConnection")) {
      if (owner != rule_owner::reservoir) {
        fatal(log, kRuleSectionError, section,
              ": a HydraulicConnection block belongs to a reservoir's section only");
      }
      std::string block = line;
      while (!contains(block, "}")) {
        if (!file.next_line(line, terminated)) {
          fatal(log, kRuleSectionError, "the HydraulicConnection block of ", section,
                " has no closing \"}\"");
        }
        // The line break is kept because block_value ends a value there as well as at ";".
        block += "\n" + line;
      }
      t.hydraulic_connection = true;
      double target = 0;
      const bool ok = block_value(block, "TargetReservoir", target) &&
                      block_value(block, "ChannelWidth", t.channel_width) &&
                      block_value(block, "ChannelBottom", t.channel_bottom) &&
                      block_value(block, "ChannelLength", t.channel_length) &&
                      block_value(block, "RoughnessCoeff", t.roughness);
      if (!ok) {
        fatal(log, kRuleSectionError, "reading HydraulicConnection parameters for SP ", code,
              ": some values could not be read\n", block);
      }
      if (!to_int_checked(target, t.target_reservoir)) {
        fatal(log, kRuleSectionError, "reading HydraulicConnection parameters for SP ", code,
              ": TargetReservoir ", target, " is no reservoir code\n", block);
      }
      have_line = false;
    } else if (owner == rule_owner::reservoir) {
      fatal(log, kRuleSectionError, section,
            " holds neither table rows nor a HydraulicConnection block: the reservoir's outflow "
            "would be undefined");
    }
  }

  // Keyword lines up to the next section, an empty line or the end of the
  // file.
  for (;;) {
    // A section header that ends the loop is consumed, which does no harm because
    // find_rule_section rewinds before each search.
    if (!have_line && !file.next_line(line, terminated)) break;
    have_line = false;
    if (contains(line, "[") || is_blank_line(line)) break;
    if (contains(line, "TargetCap")) {
      text_cursor c = after_equals(line);
      // With fewer values than columns, the columns behind the failed read keep their default of
      // -1.
      for (int i = 1; i <= w; ++i) {
        if (!c.read_double(t.target_cap[at(i)])) break;
      }
    } else if (contains(line, "WeekDays")) {
      text_cursor c = after_equals(line);
      for (int i = 1; i <= w; ++i) {
        if (!c.read_int(t.week_days[at(i)])) break;
      }
    } else if (contains(line, "start_hour")) {
      text_cursor c = after_equals(line);
      for (int i = 1; i <= w; ++i) {
        if (!c.read_int(t.start_hour[at(i)])) break;
      }
    } else if (contains(line, "stop_hour")) {
      text_cursor c = after_equals(line);
      for (int i = 1; i <= w; ++i) {
        if (!c.read_int(t.stop_hour[at(i)])) break;
      }
    } else if (contains(line, "TableIndex")) {
      t.flow_indexed = contains(line, "Flow");
    }
  }
  t.compute_slopes();
  return t;
}

int rule_day_of_year(std::int64_t year, std::int64_t month, std::int64_t day) {
  std::int64_t d = day;
  for (std::int64_t m = 1; m < month && m <= 12; ++m) d += modelobject::days_in_month(year, m);
  return static_cast<int>(d);
}

// With column days 1, 100 and 200, day 150 selects column 3 with weight (150 - 100) / 100 = 0.5.
// Day 250 lies behind them all and keeps column 3 with weight 1; day 1 keeps the default, column 1
// alone.
seasonal_column seasonal_column_of(const rule_table& t, std::int64_t year, std::int64_t month,
                                   std::int64_t day) {
  seasonal_column c;
  const int d = rule_day_of_year(year, month, day);
  const int w = t.columns;
  if (w > 1 && d > t.column_day[1]) {
    int i = w;
    for (int k = 2; k <= w; ++k) {
      if (t.column_day[at(k)] >= d) {
        i = k;
        break;
      }
    }
    c.column = i;
    const double c0 = t.column_day[at(i - 1)];
    const double c1 = t.column_day[at(i)];
    // After the last column day the last column holds alone.
    c.weight = (d > c1 || c1 == c0) ? 1.0 : (d - c0) / (c1 - c0);
  }
  return c;
}

int civil_weekday(std::int64_t year, std::int64_t month, std::int64_t day) {
  // 1970-01-01 was a Thursday (4).
  const std::int64_t z = days_from_civil(year, month, day);
  // Day 0 gives (0 + 3) % 7 + 1 = 4, Thursday. The added 7 keeps the remainder from being negative
  // for dates before 1970: day -4 gives 7, Sunday.
  return static_cast<int>(((z + 3) % 7 + 7) % 7) + 1;
}

bool rule_column_active(const rule_table& t, int column, std::int64_t year, std::int64_t month,
                        std::int64_t day, std::int64_t hour, std::int64_t minute,
                        double hour_shift, bool minutes_flag, bool always_without_week_days) {
  if (month < 1) return false;
  const std::int64_t days = days_from_civil(year, month, day);
  // Working in minutes lets the shift cross midnight, months and years. Hour 1 with a shift of 3
  // gives -120 minutes relative to the day, hence the day before and hour 22. The cast drops the
  // fraction of the shift, so 1.9 counts as 1.
  const std::int64_t total =
      (days * 24 + hour - static_cast<std::int64_t>(hour_shift)) * 60 + (minutes_flag ? minute : 0);
  const std::int64_t local_day = floor_div(total, 1440);
  const std::int64_t h = floor_div(total - local_day * 1440, 60);
  const int weekday = static_cast<int>(((local_day + 3) % 7 + 7) % 7) + 1;

  const std::int64_t wd = t.week_days[at(column)];
  // This returns before the hour window is looked at, so without WeekDays the hours play no part
  // for such callers.
  if (wd == -1 && always_without_week_days) return true;
  const std::string digits = std::to_string(wd);
  // WeekDays is searched as text: 67 holds the digits 6 and 7 and so means Saturday and Sunday.
  if (digits.find(static_cast<char>('0' + weekday)) == std::string::npos) return false;
  const int s = t.start_hour[at(column)];
  const int e = t.stop_hour[at(column)];
  // Both ends count as whole hours: 8 to 17 is active until 17:59.
  if (e >= s) return s <= h && h <= e;
  // A window from 22 to 5 holds hours 23 and 3 but not 12.
  return h <= e || h >= s;
}

double blended_value(const rule_table& t, const seasonal_column& c, int r) {
  const double v = t.value[at(c.column)][at(r)];
  // Column 1 has no predecessor; blending it would mix in the zeros of filler column 0. Otherwise
  // a weight of 0.25 with values 8 and 4 (previous column) gives 0.25 * 8 + 0.75 * 4 = 5.
  if (c.column < 2 || c.weight >= 1) return v;
  return c.weight * v + (1 - c.weight) * t.value[at(c.column - 1)][at(r)];
}

double blended_slope(const rule_table& t, const seasonal_column& c, int r) {
  const double s = t.slope[at(c.column)][at(r)];
  if (c.column < 2 || c.weight >= 1) return s;
  return c.weight * s + (1 - c.weight) * t.slope[at(c.column - 1)][at(r)];
}

double rule_table_value(const rule_table& t, const seasonal_column& c, double x) {
  const int n = t.rows;
  if (n < 2) return 0;
  if (!t.flow_indexed) {
    if (x > t.key[at(n)]) return t.value[at(c.column)][at(n)];
    // The search runs down from the last interval, and its strict test assigns an x equal to a key
    // to the interval below. With keys 0, 100, 200 and values 0, 2, 6, x = 150 gives 2 + 50 * 0.04
    // = 4; x = 0 has no key below it and gives 0.
    for (int j = n - 1; j >= 1; --j) {
      if (t.key[at(j)] < x) return blended_value(t, c, j) + (x - t.key[at(j)]) * blended_slope(t, c, j);
    }
    return 0;
  }
  // The same table read inversely gives 100 + (4 - 2) * 25 = 150 for x = 4. Nothing caps x here:
  // beyond the last row's value the last interval is extended, so x = 8 gives 250.
  for (int j = n - 1; j >= 1; --j) {
    const double v = blended_value(t, c, j);
    if (v < x) return t.key[at(j)] + (x - v) * blended_slope(t, c, j);
  }
  return 0;
}
