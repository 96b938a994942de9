// Zone statistics tables: one quantity, one zone set, one text file.
//
// The owning module adds the cell values of a step per zone (`reset_step`,
// `add_value` for every cell, `end_step` with the date). The table forms the
// weighted mean of every zone and of the whole area, averages or sums these
// means over an interval of steps, keeps the rows in a buffer of at most
// 2 MiB (grown with the rows stored) and appends them to its file when the
// buffer is full and at `release`.
//
// Statistic code = kind x 1000 + interval (interval in steps, 0..999); a code
// of 1000 or less switches the table off and every operation returns at once.
//   kind 1: total only, average        kind 2: every zone + total, average
//   kind 3: total only, sum            kind 4: every zone + total, sum
//   kind 5: output-list zones + total, average
//   kind 6: output-list zones + total, sum
//   other kinds: total only, sum
// "Average" gives the weighted mean over all steps of the interval; "sum"
// gives the interval's value sums divided by the effective weight of its last
// step (with constant weights: the sum of the step means).
//
// A zone whose cells all have cell weight 0 in a step has no mean: its column
// holds -9999. A zone without any cell added holds 0.
//
// File layout (appended with mode "a+", opened only inside an operation):
//   YY<TAB>MM<TAB>DD<TAB>HH[<TAB>mm]{<TAB>"code"}<TAB>tot_average
//   <name>_submodel:<module>
//   --<TAB>--<TAB>--<TAB>--[<TAB>--]{<TAB>area share}<TAB>1.0000
//   rows: "%2ld" date fields, then "\t%.*f" values ("\t%.6g" for decimals > 98)
//
// Process 0 alone keeps rows and writes the file. On one process `end_step`
// closes the step at once. With more processes, `end_step` with reduction
// hands this process's step sums to one pending batch shared by all tables;
// `complete_pending_steps` (once at the end of every model step) combines
// the batch over the processes in one collective operation, and process 0
// then closes the tables' steps in the order in which they ended them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/exact_sums.h"
#include "framework/printf_string.h"
#include "framework/statistics_registry.h"
#include "framework/time_stamp.h"
#include "framework/zone_stat_record.h"

class DiagStream;

class zone_statistics {
 public:
  static constexpr double kNoData = -9999.0;
  static constexpr std::int64_t kRowBufferBytes = 2097152;

  // error_code: set to 0, or 1 when construction fails.
  // registry, registry_size: not used here (see write_header).
  // weight_grid: cell weights [row][column], rows and columns from 1; may be
  //   null, then every cell counts with the weight handed to add_value alone.
  // zone_records: the caller's array of zone_count + 1 records (0 = no zone).
  // file_name: relative names are put behind output_directory (without a
  //   separator); the caller's string receives the resulting name.
  // output_list: zone codes at index 1..output_list_length (index 0 unused);
  //   the tables of listed zones (kinds 5 and 6) take it, and it must then
  //   name existing zones in the order of the zone records; the other kinds
  //   ignore it.
  // decimals: digits of the values; above 98 the values are written "%.6g".
  zone_statistics(int& error_code, DiagStream& diag, statistics_registry* registry,
                 int registry_size, const double* const* weight_grid, int grid_rows,
                 int grid_columns, zone_stat_record* zone_records, int zone_count,
                 int statistic_code, int decimals, std::string& file_name,
                 const std::string& output_directory, int output_list_length,
                 const std::int32_t* output_list, bool minute_flag);
  virtual ~zone_statistics();
  zone_statistics(const zone_statistics&) = delete;
  zone_statistics& operator=(const zone_statistics&) = delete;

  // Opens the file under the file name with an fopen mode (a mode that
  // writes from the start replaces a link of that name); error 15.
  virtual void open_file(const char* mode);
  // Closes it; a failed write or close is error 16.
  virtual void close_file();
  // Appends every buffered row to the file and empties the buffer.
  virtual void write_rows();
  // Adds one cell (row, column from 1) to zone `zone` of this step.
  virtual void add_value(int row, int column, int zone, double value, double weight);

  // What one cell adds to its zone's step sums. Loops on many threads form
  // partial sums of these (cell_terms only reads) and add them with add_sums
  // in a fixed order; add_value is cell_terms followed by add_sums.
  struct step_terms {
    double weight_sum = 0;
    double value_sum = 0;
    double effective_weight = 0;
  };
  step_terms cell_terms(int row, int column, double value, double weight) const {
    if (weight_grid_ != nullptr && row >= 1 && row <= grid_rows_ && column >= 1 &&
        column <= grid_columns_ && weight_grid_[row] != nullptr &&
        weight_grid_[row][column] > kNoData) {
      const double cell_weight = weight_grid_[row][column];
      return {weight, weight * (value * cell_weight), weight * cell_weight};
    }
    return {weight, weight * value, weight};
  }
  // Adds sums of cell_terms (e.g. one row's sums of a zone) to zone `zone`
  // of this step (ignored when the table is off or the zone lies outside
  // 0..zone count). The step's sums are exact sums of these, so they do not
  // depend on the order in which they come or on the process count.
  void add_sums(int zone, const step_terms& sums) {
    if (!active() || zone < 0 || zone > zone_count_) return;
    add_plain(zone, sums);
    step_sums_.add(zone, sums.weight_sum, sums.value_sum, sums.effective_weight);
  }
  // Exact partial sums of cell_terms (one row's cells of a zone in a loop on
  // many threads): the step's sums do not depend on how the cells are split
  // between threads, rows or processes.
  struct exact_step_terms {
    exact_partial weight_sum;
    exact_partial value_sum;
    exact_partial effective_weight;
    exact_step_terms& operator+=(const step_terms& terms) {
      weight_sum += terms.weight_sum;
      value_sum += terms.value_sum;
      effective_weight += terms.effective_weight;
      return *this;
    }
    exact_step_terms& operator+=(const exact_step_terms& other) {
      weight_sum += other.weight_sum;
      value_sum += other.value_sum;
      effective_weight += other.effective_weight;
      return *this;
    }
  };
  void add_exact_sums(int zone, const exact_step_terms& sums) {
    if (!active() || zone < 0 || zone > zone_count_) return;
    add_plain(zone, {sums.weight_sum.value(), sums.value_sum.value(), sums.effective_weight.value()});
    step_sums_.add(zone, sums.weight_sum, sums.value_sum, sums.effective_weight);
  }
  // On, built and not released: add_value and add_sums take values.
  bool takes_values() const { return active(); }
  // Clears the step sums of all records and counts the step.
  virtual void reset_step();
  // Closes the step: reduction over processes (reduce > 0), interval sums, and
  // at the end of an interval one row. With reduce > 0 on more than one
  // process the step is handed to the pending batch and closed by
  // complete_pending_steps; a second step of a table whose step is pending
  // completes the batch first (collective then).
  virtual void end_step(std::int64_t year, std::int64_t month, std::int64_t day,
                        std::int64_t hour, std::int64_t minute, int reduce = 1);
  // Collective: combines the pending steps of all tables over the processes
  // (one collective operation) and closes them; the rows are formed on
  // process 0 in the order in which the tables ended their steps. Every
  // process must call it at the same point, with the same tables pending in
  // any order. Nothing happens when no step is pending.
  static void complete_pending_steps();
  // Writes the three header lines (file created anew) and enters the table in
  // the registry. Returns the entry's index, or -1 when no entry was made
  // (table off, process other than 0, or registry full).
  virtual int write_header(const std::string& name, const std::string& module,
                           statistics_registry* registry, int registry_size);
  // Writes pending rows and frees the row buffer.
  virtual void release();

  // The tables alive in this process. At the end of every completed model
  // step the driver marks the rows formed so far as complete; when a run
  // fails, every table appends its complete rows to its file and drops the
  // rest (rows of the failing step), without any collective operation.
  static void mark_steps_complete();
  static void write_completed_rows();

  bool valid() const { return valid_; }
  bool is_on() const { return kind_ > 0; }
  int kind() const { return kind_; }
  int interval() const { return interval_; }
  std::int64_t value_count() const { return value_count_; }
  std::int64_t row_capacity() const { return row_capacity_; }
  std::int64_t row_count() const { return row_count_; }
  // Bytes the row buffer holds now (it grows with the rows stored).
  std::int64_t row_buffer_bytes() const {
    return static_cast<std::int64_t>(row_dates_.capacity() * sizeof(time_stamp) +
                                     row_values_.capacity() * sizeof(double));
  }
  const std::string& file_name() const { return file_name_; }
  const std::string& name() const { return name_; }
  double last_mean() const { return last_mean_; }
  // Values of the last completed row, index 1..value_count.
  const std::vector<double>& latest_values() const { return latest_values_; }

 protected:
  // Appends "\t" and a value: "%.6g" for decimals above 98, else "%.*f".
  static void append_value(std::string& text, double value, int decimals) {
    text += decimals > 98 ? printf_string("\t%.6g", value) : printf_string("\t%.*f", decimals, value);
  }
  // Mean of a zone in a step: 0 without any weight added, -9999 when weights
  // were added but every cell weight was 0.
  static double zone_mean(const zone_stat_record& record) {
    if (!(record.weight_sum > 0.0)) return 0.0;
    if (record.effective_weight == 0.0) return kNoData;
    return record.value_sum / record.effective_weight;
  }

  // On, built and not released.
  bool active() const { return kind_ > 0 && valid_ && !released_; }
  // Kinds whose rows hold one column per zone / per output-list zone.
  bool zone_columns() const { return kind_ == 2 || kind_ == 4; }
  bool list_columns() const { return kind_ == 5 || kind_ == 6; }
  // Kinds that average over the interval (all three sums accumulate).
  bool averaging() const { return kind_ == 1 || kind_ == 2 || kind_ == 5; }
  // Number of zone columns (k): n, m or 0.
  int zone_column_count() const { return zone_columns() ? zone_count_ : list_columns() ? list_length_ : 0; }
  // Zone index of zone column c (1..k).
  int zone_of_column(int c) const { return zone_columns() ? c : list_map_[static_cast<std::size_t>(c)]; }
  double& row_value(std::int64_t row, std::int64_t index) {
    return row_values_[static_cast<std::size_t>((row - 1) * value_count_ + (index - 1))];
  }
  // Adds the interval sums into records first..n.
  void add_interval_sums(int first);
  void copy_interval_sums();
  void clear_interval_sums();
  // Opens a new row with the date; values in the row 0.
  void begin_row(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                 std::int64_t minute);
  // Stores a value as the next value of the current row and in the latest values.
  void store_value(double value);
  void clear_step_sums();
  // The date, value count and arrays of this table as a registry entry.
  statistics_registry_entry registry_entry() const;
  // Header line 1 up to the zone columns (without total and line feed).
  std::string header_zone_line() const;
  // Header line 3 up to the zone columns; area shares from `shares` (index by zone).
  std::string header_share_line(const double* shares, bool from_records);
  void write_text(const std::string& text);
  // Appends the rows in the buffer to the file and empties the buffer.
  void write_buffered_rows();

  // The step's sums of add_value and add_sums: plain in the records (and
  // apart, to take them out again) and as exact sums, which replace the
  // plain ones in end_step; values written into the records directly stay.
  exact_zone_records step_sums_;
  std::vector<step_terms> plain_sums_;
  void add_plain(int zone, const step_terms& sums) {
    zone_stat_record& record = records_[zone];
    record.weight_sum += sums.weight_sum;
    record.effective_weight += sums.effective_weight;
    record.value_sum += sums.value_sum;
    step_terms& plain = plain_sums_[static_cast<std::size_t>(zone)];
    plain.weight_sum += sums.weight_sum;
    plain.effective_weight += sums.effective_weight;
    plain.value_sum += sums.value_sum;
  }
  // The records' step sums of this process: the plain sums of add_value and
  // add_sums replaced by their exact sums.
  void settle_step_sums();
  // Takes the plain sums of add_value and add_sums out of the records and
  // clears them: what stays is what was written into the records directly.
  void remove_plain_sums();
  // Closes a step whose sums the records hold: interval sums and, when the
  // row is due, one row (process 0).
  void close_step(const time_stamp& date, bool row_due);
  // Hands this process's sums of the step to the pending batch: the values
  // written into the records directly (the records minus the plain sums)
  // and the exact sums.
  void defer_step(const time_stamp& date, bool row_due);
  // Process 0: the sums combined over the processes (index 0..zone count)
  // replace the records' sums, and the step is closed; when the table began
  // its next step meanwhile, the records get that step's sums back.
  void complete_step(const std::vector<step_terms>& sums, const time_stamp& date, bool row_due);
  // reset_step was called since the step was handed to the batch.
  bool next_step_begun_ = false;
  friend class pending_zone_steps;
  bool valid_ = false;
  bool released_ = false;
  bool minute_flag_ = false;
  DiagStream& diag_;
  int rank_ = 0;
  zone_stat_record* records_ = nullptr;

  // Rows 1..row_count_ at index 0..row_count_-1; grown in begin_row up to
  // row_capacity_ rows.
  std::vector<time_stamp> row_dates_;
  std::vector<double> row_values_;    // rows x value_count
  time_stamp last_row_;
  std::int64_t value_count_ = 0;
  std::vector<double> latest_values_;  // value_count + 1, index 1..
  std::vector<double> coupling_sums_;
  std::vector<double> area_shares_;
  std::string name_;
  std::vector<std::int64_t> zone_codes_;
  std::int64_t row_capacity_ = 0;
  std::int64_t row_count_ = 0;
  // Rows in the buffer that belong to completed model steps.
  std::int64_t completed_rows_ = 0;
  std::int64_t completed_values_in_row_ = 0;
  std::int64_t values_in_row_ = 0;

  const double* const* weight_grid_ = nullptr;
  int grid_rows_ = 0;
  int grid_columns_ = 0;
  int zone_count_ = 0;
  int decimals_ = 0;
  int kind_ = -1;
  int interval_ = 0;
  int list_length_ = 0;
  const std::int32_t* output_list_ = nullptr;
  std::string file_name_;
  std::string output_directory_;
  std::FILE* file_ = nullptr;
  double last_mean_ = 0.0;
  int step_counter_ = 0;
  std::vector<double> interval_value_sums_;
  std::vector<double> interval_weight_sums_;
  std::vector<double> interval_effective_weights_;
  std::vector<std::int32_t> list_map_;  // m + 1, zone index of list entry i
};
