// Reader of long time-series tables (observed discharge, inflows, runoff of an
// earlier run for routing-only mode).
//
// File format (text):
//   - header lines: every line before the first line whose first character is
//     a digit; their text is not kept. A header line that begins with the keys
//     YY, MM, DD, HH followed by "mm" and a blank or tab announces a minute
//     column;
//   - data lines: year, month, day, hour (and minute) as integers, then the
//     values. The number of values is taken from the first data line; every
//     later row must hold exactly as many. Blank lines, trailing blanks and
//     CRLF line ends are accepted; whitespace after the last row ends the data.
//
// Only one block of rows is held in memory; its size follows from the byte
// budget the caller gives (budget / (columns x 8 + 16) rows, at least one).
// The file is opened only inside `open`, `read_block` and `next_row`; between
// calls the table remembers the byte position of the next unread row.
//
// State after `open` and `next_row` (read it with `state()`):
//   0 constructed, not opened          3 the file cannot be opened
//   1 block holds rows, more follow    4 the caller stepped past the last row
//   2 block holds the last rows        5 the header or a row cannot be read
// States 3 and 5 are failures. `error_message()` names the file and, for 5,
// the data row and file line; with a diagnostics stream given, a state-5
// failure is also written there as a "FATAL: " entry (the owner reports
// state 3 itself with its own "FATAL: error opening " message). A first data
// line that cannot be read throws 202 (date fields) or 201 (values).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/time_stamp.h"

class DiagStream;

class timeseries_table {
 public:
  enum State : std::int32_t {
    kNotOpened = 0,
    kMoreRows = 1,
    kLastBlock = 2,
    kCannotOpen = 3,
    kPastEnd = 4,
    kReadError = 5,
  };

  // Longest header line; a longer one is a read error (state 5).
  static constexpr std::size_t kMaxHeaderLineLength = 4095;
  // Bounds of the date fields of a row (the year, and month to minute), so
  // that the time key of a row never overflows; a row beyond them cannot be
  // read (state 5; code 202 on the first data line).
  static constexpr std::int64_t kMaxYear = time_stamp::kMaxYear;
  static constexpr std::int64_t kMaxDateField = time_stamp::kMaxDateField;
  // Value returned by `value` for a column outside the row.
  static constexpr double kNoData = -9999.0;

  timeseries_table() = default;
  // Constructs and calls `open`.
  timeseries_table(const std::string& file_name, std::int64_t byte_budget,
                   DiagStream* diag = nullptr);
  virtual ~timeseries_table() = default;
  timeseries_table(const timeseries_table&) = delete;
  timeseries_table& operator=(const timeseries_table&) = delete;

  // Only in state 0: reads the header and the first block. Returns the number
  // of header lines, or 3 / 5 with that state; 0 when already opened.
  int open(const std::string& file_name, std::int64_t byte_budget, DiagStream* diag = nullptr);
  // Moves to the next row, refilling the block when the caller steps past it.
  void next_row();
  // Refills the block from the saved position (state 1 only).
  void read_block();
  // Sets the current row when -1 <= index <= rows in the block.
  void set_row(std::int64_t index);
  // Adds n to the current row when the result lies in -1..rows in the block.
  void advance_rows(std::int64_t n);
  // Date of the current row (zeros when no row is current).
  void row_date(std::int32_t& year, std::int32_t& month, std::int32_t& day, std::int32_t& hour,
                std::int32_t& minute) const;
  // The current row's value in a 0-based column; -9999 for a column outside
  // the row or when no row is current.
  double value(std::int32_t column) const;
  // Frees the block.
  void free_buffers();

  std::int32_t state() const { return state_; }
  std::int64_t value_columns() const { return columns_; }
  bool has_minute_column() const { return minute_column_; }
  std::int64_t block_capacity() const { return capacity_; }
  std::int64_t rows_in_block() const { return rows_in_block_; }
  std::int64_t current_row() const { return current_row_; }
  std::int64_t file_size() const { return file_size_; }
  const std::string& file_name() const { return file_name_; }
  const std::string& error_message() const { return error_message_; }

 private:
  // Outcome of parsing one data line.
  enum class ParseResult { kOk, kBadDate, kBadValue, kColumnCount, kOrder };

  bool row_is_current() const {
    return current_row_ >= 0 && current_row_ < rows_in_block_;
  }
  ParseResult parse_row(const std::string& line, time_stamp& row, double* values,
                        std::string& detail) const;
  // Reads rows from the saved position into the block; sets the state.
  void fill_block();
  void fail_row(const std::string& detail, std::int64_t line_number);

  std::string file_name_;
  std::int64_t byte_budget_ = 0;
  DiagStream* diag_ = nullptr;

  std::vector<time_stamp> rows_;  // date of every row in the block
  std::vector<double> values_;  // capacity_ x columns_, row-major
  std::int64_t capacity_ = 0;
  std::int64_t rows_in_block_ = 0;
  std::int64_t current_row_ = 0;
  std::int64_t columns_ = 0;
  bool minute_column_ = false;

  std::int64_t file_size_ = 0;
  std::int64_t next_position_ = 0;     // byte position of the first unread row
  std::int64_t next_line_number_ = 0;  // its 1-based line number in the file
  std::int64_t rows_read_ = 0;         // data rows read so far (for messages)
  std::int64_t last_key_ = -1;         // time key of the last row read
  std::int32_t state_ = kNotOpened;
  std::string error_message_;
};
