// Comparison of the routed discharge with observed discharge.
//
// The observed-discharge table (line 5 of "[routing_model]") is a time-series
// table: year, month, day, hour (and minute when the header announces it),
// then one value column per gauge, in the output unit of the routed discharge
// (m3/s with unit 1, mm per step over the subbasin with unit 0). A column
// descriptor of the section assigns a table column (from 1) to a subbasin.
//
// A window of 21 observed rows moves with the model time: row 10 belongs to
// the current step, row 10 + s to s steps later. Every step (once the
// R-square start offset has passed) the routed discharge of each subbasin
// with a column is compared with the 21 rows, which gives linear and
// logarithmic sums for the time shifts -10..+10; at the end of the run the
// routed-discharge statistics turn them into the efficiency criteria
// (services/routing_statistics.h). Observations of 0 or below are not counted;
// routed values of 0 or below are left out of the logarithmic sums only.
//
// After the table's last row the window repeats that row until the current
// step has passed it; from then on it fills with zeros and only an
// information entry is written per step. (Counting stops only then, so the
// last ten observations of a table are compared as well.)
//
// Errors: 203 the table cannot be read (format, columns); a table that
// cannot be opened leaves the routing without comparison (information
// entry).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/time_stamp.h"
#include "services/routing_statistics.h"

class DiagStream;
class timeseries_table;

class observed_discharge {
 public:
  // Rows of the window; row kCurrentRow belongs to the current step.
  static constexpr int kWindowRows = 21;
  static constexpr int kCurrentRow = 10;
  // Byte budget of the table's block.
  static constexpr std::int64_t kTableBytes = 1000000;
  // End reports after which row 10 lies beyond the table: the first report
  // comes when row 20 took the last row, which reaches row 10 ten steps
  // later; one step after that row 10 would hold only a repeat of it.
  static constexpr int kEndReportsPastCurrentRow = 12;

  observed_discharge();
  ~observed_discharge();

  // Opens the table and fills the window for the first step (start: the
  // date of the first step). columns: table column by subbasin index 0..N
  // (0 none); columns beyond the table become 0. Returns false when the file
  // cannot be opened (information entry, no window); 203 when it cannot be
  // read.
  bool open(const std::string& file_name, const time_stamp& start, std::vector<int>& columns,
            int subbasin_count, DiagStream& log);

  bool is_open() const { return !window_.empty(); }
  // Row 10: the observed values of the current step by column (entry 0
  // unused); its address stays the same while the window moves.
  const std::vector<double>* current_row() const {
    return window_.empty() ? nullptr : &window_[kCurrentRow];
  }
  // True while row 10 holds a row of the table: the sums are gathered and
  // the observation of the step is handed on.
  bool comparing() const { return end_count_ < kEndReportsPastCurrentRow; }

  // Adds the comparison of subbasin i (column c > 0) with the routed value q
  // to the sums of the 21 shifts, once the step counter exceeds the start
  // offset. Call begin_step first.
  void begin_step() { ++step_count_; }
  void compare(int i, int column, double q, int start_offset);
  // Moves the window by one step (date: the model date, for the entry after
  // the table's end).
  void move(const time_stamp& date, DiagStream& log);

  const efficiency_set& linear() const { return linear_; }
  const efficiency_set& logarithmic() const { return logarithmic_; }
  std::int64_t step_count() const { return step_count_; }
  int end_count() const { return end_count_; }
  void close();

 private:
  // Values of the current table row into row r (columns 1..C).
  void fill_row(int r);
  // Advances the table one row; true when it reported its end.
  bool advance();
  bool stuck_on_read_error() const;
  time_stamp row_date() const;

  std::unique_ptr<timeseries_table> table_;
  std::vector<std::vector<double>> window_;  // [0..20][0..C]
  int columns_ = 0;                          // C
  int end_count_ = 10;
  std::int64_t step_count_ = 0;
  time_stamp last_row_date_;
  efficiency_set linear_;
  efficiency_set logarithmic_;
};
