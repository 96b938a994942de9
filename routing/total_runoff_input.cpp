// Total-runoff table of routing-only mode: opening, start search, rows.
#include "routing/total_runoff_input.h"


#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/printf_string.h"

namespace {

constexpr const char* kEnd = DiagStream::kEndEntry;

}  // namespace

void total_runoff_input::open(const std::string& file_name, int subbasin_count,
                              const time_stamp& start, DiagStream& log) {
  file_name_ = file_name;
  log_ = &log;
  subbasin_count_ = subbasin_count;
  // open returns the header line count; the state tells success.
  bool failed = false;
  // An int thrown by the table and a table that only sets its state end in the same message and
  // code 1400.
  try {
    table_.open(file_name, kByteBudget, nullptr);
  } catch (int) {
    failed = true;
  }
  if (failed || table_.state() == timeseries_table::kCannotOpen ||
      table_.state() == timeseries_table::kReadError) {
    log << "ERROR: error opening " << file_name
        << "\nseparate routing with -mode:routing can only be done with valid input data as "
           "result of a former model run (total runoff for each subbasin)!"
        << kEnd;
    throw 1400;
  }
  log << "INFO: looking for starting date in " << file_name << kEnd;
  // One column more than the subbasins, for the total behind them: 12 subbasins need 13 value
  // columns.
  if (table_.value_columns() != subbasin_count + 1) {
    log << "ERROR: error: number of expected columns in " << file_name
        << " doesn't match the number of subbasins defined in the control file!" << kEnd;
    throw 1410;
  }

  // From before the first row to the row of the start date.
  table_.set_row(-1);
  end_count_ = 0;
  time_stamp row;
  // No day is below -1, so the first row draws no dot; later a fall in the day of the month, say
  // from 31 to 1, marks a new month.
  std::int64_t previous_day = -1;
  bool dots = false;
  const std::int64_t start_key = start.time_key();
  // Rows come in time order: the search stops at the first row that is not
  // before the start.
  for (;;) {
    table_.next_row();
    row = current_time();
    // A read error counts only on the last row held, because the rows before it in the block can
    // still be used. The test comes before the date comparison, so a row that arrives with the end
    // of the table is not accepted as the start.
    if (table_.state() == timeseries_table::kPastEnd ||
        (table_.state() == timeseries_table::kReadError &&
         table_.current_row() >= table_.rows_in_block() - 1)) {
      ++end_count_;
      break;
    }
    if (row.time_key() >= start_key) break;
    // A progress dot in the diagnostics for every month passed, all in one
    // entry.
    if (row.day < previous_day) {
      log << ".";
      dots = true;
    }
    previous_day = row.day;
  }
  if (dots) log << kEnd;
  // The search may have stopped behind the start: with daily rows at 00:00, a start at 06:00 stops
  // at the next day and ends in 1420.
  if (row.time_key() != start_key || end_count_ > 0) {
    log << "ERROR: error looking for start date "
        << printf_string("%04lld-%02lld-%02lld %02lld:%02lld", static_cast<long long>(start.year),
                         static_cast<long long>(start.month), static_cast<long long>(start.day),
                         static_cast<long long>(start.hour), static_cast<long long>(start.minute))
        << " (run into error at actual position: "
        << printf_string("%02lld-%02lld-%02lld %02lld:%02lld", static_cast<long long>(row.year),
                         static_cast<long long>(row.month), static_cast<long long>(row.day),
                         static_cast<long long>(row.hour), static_cast<long long>(row.minute))
        << ") in " << file_name << kEnd;
    throw 1420;
  }
}

time_stamp total_runoff_input::current_time() const {
  std::int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0;
  table_.row_date(y, mo, d, h, mi);
  // Done before dates are compared with those of the run: 97 becomes 1997, 999 becomes 2899 and
  // 1000 stays.
  if (y <= 999) y += 1900;
  return time_stamp{mi, h, d, mo, y};
}

// Shifts from table columns counted from 0 to subbasin indices from 1. The caller's array needs N
// + 1 entries; row[0] is not written and the total column is not copied.
void total_runoff_input::load(double* row) const {
  for (int i = 1; i <= subbasin_count_; ++i) row[i] = table_.value(i - 1);
}

bool total_runoff_input::at_end_of_data(const time_stamp& end) {
  const bool last_row = table_.current_row() >= table_.rows_in_block() - 1;
  if (last_row && table_.state() == timeseries_table::kReadError) {
    if (log_ != nullptr) {
      *log_ << "FATAL: the total-runoff table cannot be read on: " << table_.error_message()
            << kEnd;
    }
    throw err::kTimeSeriesValues;
  }
  // The last row held is not the end of the data while the state is kMoreRows.
  if (last_row && table_.state() != timeseries_table::kMoreRows) return true;
  // Only an equal date ends the run here, so each row has to be tested; an end that lies between
  // two rows is passed over.
  return current_time().time_key() == end.time_key();
}

// Does not look at the table's state; a read error or the end shows in at_end_of_data.
void total_runoff_input::read_next_record(double* row) {
  table_.next_row();
  load(row);
}
