// Observed-discharge table, its moving window and the efficiency sums
// (routing/observed_discharge.h).
#include "routing/observed_discharge.h"

#include <algorithm>
#include <cmath>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "services/timeseries_table.h"

namespace {

constexpr const char* kEnd = DiagStream::kEndEntry;
constexpr int kObservedTableUnreadable = 203;

std::size_t at(int i) { return static_cast<std::size_t>(i); }

}  // namespace

// Constructor and destructor are defined here because destroying the table that table_ owns needs
// the complete timeseries_table type.
observed_discharge::observed_discharge() = default;
observed_discharge::~observed_discharge() = default;

time_stamp observed_discharge::row_date() const {
  std::int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0;
  // The code shifts any year up to 999, so 85 becomes 1985 and 101 becomes 2001, while 1985 stays
  // as it is.
  table_->row_date(y, mo, d, h, mi);
  // Two-digit years belong to the twentieth century.
  const std::int64_t year = y <= 999 ? y + 1900 : y;
  return time_stamp::from_date(year, mo, d, h, mi);
}

// Returns true when no further row can be had. A read error counts only once the rows already held
// in the block are used up, so good rows before a damaged one are still delivered.
bool observed_discharge::advance() {
  table_->next_row();
  return table_->state() == timeseries_table::kPastEnd || stuck_on_read_error();
}

bool observed_discharge::stuck_on_read_error() const {
  // A row that cannot be read ends the rows the table can give.
  return table_->state() == timeseries_table::kReadError &&
         table_->current_row() >= table_->rows_in_block() - 1;
}

// Table columns count from 0 and window columns from 1; element 0 of a row stays unused, so that
// column 0 can mean "no observation".
void observed_discharge::fill_row(int r) {
  std::vector<double>& row = window_[at(r)];
  for (int c = 1; c <= columns_; ++c) row[at(c)] = table_->value(c - 1);
}

bool observed_discharge::open(const std::string& file_name, const time_stamp& start,
                              std::vector<int>& columns, int subbasin_count, DiagStream& log) {
  const auto unreadable = [&](std::int64_t rows) {
    ::fatal(log, kObservedTableUnreadable, "error analysing or reading ", file_name, " at row ",
            rows,
            " or before \n(e.g. due to wrong formatting or wrong number of columns or start date "
            "not found)");
  };
  table_ = std::make_unique<timeseries_table>();
  try {
    table_->open(file_name, kTableBytes, nullptr);
  } catch (int) {
    // A first data line that cannot be read.
    unreadable(0);
  }
  if (table_->state() == timeseries_table::kCannotOpen) {
    log << "INFO: error opening " << file_name
        << "\nRouting will be done without comparison to observed discharge data!" << kEnd;
    table_.reset();
    end_count_ = kEndReportsPastCurrentRow;
    return false;
  }
  if (table_->state() == timeseries_table::kReadError) unreadable(table_->rows_in_block());

  log << "INFO: looking for starting date in " << file_name << kEnd;
  columns_ = static_cast<int>(table_->value_columns());
  // A subbasin that asks for a column beyond the table gets 0, which compare() skips.
  for (int i = 1; i <= subbasin_count && at(i) < columns.size(); ++i) {
    if (columns[at(i)] > columns_) columns[at(i)] = 0;
  }
  window_.assign(kWindowRows, std::vector<double>(at(columns_) + 1, 0.0));
  end_count_ = 0;

  // Position on the start of the run; minutes count when the table has them.
  const bool minutes = table_->has_minute_column();
  // Without a minute column, a start at 10:30 matches the row of 10 h.
  const auto same_step = [&](const time_stamp& d) {
    return d.year == start.year && d.month == start.month && d.day == start.day &&
           d.hour == start.hour && (!minutes || d.minute == start.minute);
  };
  // Stand before the first row, because the loop advances before it looks at a date.
  table_->set_row(-1);
  // One progress dot in the diagnostics for every month passed, all in
  // one entry.
  std::int64_t previous_day = 0;
  bool dots = false;
  for (;;) {
    if (advance()) {
      if (stuck_on_read_error()) unreadable(table_->rows_in_block());
      ++end_count_;
      break;
    }
    const time_stamp d = row_date();
    last_row_date_ = d;
    if (d.day < previous_day) {
      log << ".";
      dots = true;
    }
    previous_day = d.day;
    if (same_step(d)) break;
  }
  if (dots) log << kEnd;

  // Each row is copied before the table advances, so the table always stands one row ahead of the
  // window. With the start at table row 5, rows 5 to 15 fill window rows 10 to 20 and row 16 waits
  // for the first move().
  for (int r = kCurrentRow; r < kWindowRows; ++r) {
    fill_row(r);
    if (advance()) {
      ++end_count_;
    } else {
      last_row_date_ = row_date();
    }
  }
  // No rows before the start are loaded, so the past half of the window repeats the start row.
  for (int r = 0; r < kCurrentRow; ++r) window_[at(r)] = window_[kCurrentRow];
  for (efficiency_set* set : {&linear_, &logarithmic_}) {
    for (auto& shift : *set) shift.assign(at(subbasin_count) + 1, efficiency_accumulator{});
  }
  return true;
}

// Scores one simulated value against every window row, giving one efficiency per time shift: row
// 10 is no shift, row 7 the observation three steps earlier. Steps up to start_offset are left
// out.
void observed_discharge::compare(int i, int column, double q, int start_offset) {
  if (column <= 0 || step_count_ <= start_offset) return;
  for (int j = 0; j < kWindowRows; ++j) {
    const double o = window_[at(j)][at(column)];
    // Zero, negative and NaN observations are treated as gaps.
    if (!(o > 0)) continue;
    linear_[at(j)][at(i)].add(q, o);
    // The logarithm needs a positive discharge too: q = 0 with o = 2 counts in the linear sums
    // only, so the two sets can hold different numbers of pairs.
    if (q > 0) logarithmic_[at(j)][at(i)].add(std::log(q), std::log(o));
  }
}

void observed_discharge::move(const time_stamp& date, DiagStream& log) {
  // The window is empty when open() found no file.
  if (window_.empty()) return;
  // Row k takes row k + 1; the array of row 0 becomes row 20. The row
  // objects keep their addresses, so row 10 stays where the elements look.
  std::rotate(window_.begin(), window_.begin() + 1, window_.end());
  if (!comparing()) {
    log << "INFO: observed runoff: actual date " << date.day << "." << date.month << "."
        << date.year << " " << date.hour << "h not found (end of discharge file at "
        << last_row_date_.day << "." << last_row_date_.month << "." << last_row_date_.year << ", "
        << last_row_date_.hour << "h)" << kEnd;
    // Zeros count as gaps in compare(), so rows past the end of the table add nothing to the sums.
    std::fill(window_.back().begin(), window_.back().end(), 0.0);
    return;
  }
  fill_row(kWindowRows - 1);
  if (advance()) {
    log << "INFO: end of discharge file reached!" << kEnd;
    ++end_count_;
  } else {
    last_row_date_ = row_date();
  }
}

void observed_discharge::close() {
  // Window and sums stay available, but move() reads the table while comparing() holds, so close
  // only after the last step.
  table_.reset();
}
