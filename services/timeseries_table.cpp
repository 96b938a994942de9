/*
 * Reads a text table of dated rows in blocks that fit a byte budget, and gives access to the
 * current row's date and values. `open` skips the header, fixes the column count from the first
 * data row, sizes the buffers and loads the first block. `next_row` walks through the block and
 * calls `fill_block` at its end, which reopens the file at the stored byte offset. `state_` tells
 * whether another block follows, the last one is loaded, the data is used up or reading failed.
 * The last time key is carried from block to block, so dates must rise strictly through the whole
 * file.
 */
#include "services/timeseries_table.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string_view>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/number_scan.h"

namespace {

// Holds no newline because `getline` has already removed it; the CR counts as a blank, so an empty
// line with a CRLF ending is still blank.
constexpr std::string_view kFieldSeparators = " \t\r\v\f";

bool is_blank(std::string_view line) {
  return line.find_first_not_of(kFieldSeparators) == std::string_view::npos;
}

// Runs of separators count as one, so no field is empty. The fields are views into the caller's
// line, which must stay alive and unchanged while they are used.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (true) {
    pos = line.find_first_not_of(kFieldSeparators, pos);
    if (pos == std::string_view::npos) break;
    std::size_t end = line.find_first_of(kFieldSeparators, pos);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// Date fields and values are whole fields: decimal, one optional sign.
bool parse_integer(std::string_view field, std::int64_t& out) {
  return static_cast<bool>(scan_int(field, out));
}

bool parse_number(std::string_view field, double& out) {
  return static_cast<bool>(scan_double(field, out));
}

// A header line that holds the keys YY, MM, DD and HH announces a minute
// column when, after the leading key letters and the blanks behind them are
// removed four times, "mm" follows directly with a blank or tab behind it.
bool announces_minute_column(std::string_view line) {
  if (line.find("YY") == std::string_view::npos || line.find("MM") == std::string_view::npos ||
      line.find("DD") == std::string_view::npos || line.find("HH") == std::string_view::npos) {
    return false;
  }
  // With "YY MM DD HH mm 1" each pass drops one key and its blank, leaving "mm 1": a minute
  // column. With "YYMMDDHH mm 1" the first pass drops all keys and the later ones find nothing to
  // remove. A line starting with any other character is left as it is and fails the test below.
  for (int i = 0; i < 4; ++i) {
    std::size_t pos = line.find_first_not_of("YMDH");
    line.remove_prefix(pos == std::string_view::npos ? line.size() : pos);
    pos = line.find_first_not_of(" \t");
    line.remove_prefix(pos == std::string_view::npos ? line.size() : pos);
  }
  return line.size() > 2 && line.substr(0, 2) == "mm" && (line[2] == ' ' || line[2] == '\t');
}

// Date fields are bounded so that the time key stays far from overflowing:
// a year within +-kMaxYear, the other fields within +-kMaxDateField.
bool date_field_in_range(std::size_t index, std::int64_t value, std::string_view text,
                         std::string& detail) {
  const std::int64_t bound =
      index == 0 ? timeseries_table::kMaxYear : timeseries_table::kMaxDateField;
  if (value >= -bound && value <= bound) return true;
  detail = "date field " + std::to_string(index + 1) + " is out of range (-" +
           std::to_string(bound) + " to " + std::to_string(bound) + "): '" + std::string(text) +
           "'";
  return false;
}

// Returns a view into `line`, so the string must outlive the result.
std::string_view without_cr(const std::string& line) {
  std::string_view view(line);
  if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
  return view;
}

}  // namespace

// The result of `open` is dropped here; a caller reads the outcome from the object's state. A
// malformed first data row still leaves the constructor as an exception.
timeseries_table::timeseries_table(const std::string& file_name, std::int64_t byte_budget,
                                   DiagStream* diag) {
  open(file_name, byte_budget, diag);
}

// Returns the number of header lines, or a failure code that is also kept in `state_`. A malformed
// field in the first data row is thrown as an int instead; an out-of-order date or any later bad
// row is reported through the state. Once the state has left `kNotOpened`, another call changes
// nothing and returns 0.
int timeseries_table::open(const std::string& file_name, std::int64_t byte_budget,
                           DiagStream* diag) {
  if (state_ != kNotOpened) return 0;
  file_name_ = file_name;
  byte_budget_ = byte_budget;
  diag_ = diag;

  // Binary mode keeps CR characters in the lines, so the byte offsets counted from line lengths
  // match the positions `fill_block` seeks to.
  std::ifstream in(file_name_, std::ios::binary);
  if (!in) {
    state_ = kCannotOpen;
    error_message_ = "error opening " + file_name_;
    return kCannotOpen;
  }

  // Header: every line before the first line that begins with a digit.
  int header_lines = 0;
  std::int64_t position = 0;
  std::string line;
  while (true) {
    const int c = in.peek();
    if (c == std::char_traits<char>::eof()) {
      state_ = kReadError;
      error_message_ = "error reading time-series file " + file_name_ + ": no data row after " +
                       std::to_string(header_lines) + " header lines";
      if (diag_) *diag_ << "FATAL: " << error_message_ << DiagStream::kEndEntry;
      return kReadError;
    }
    // Only the very first character decides, so a line starting with a blank or a minus sign still
    // counts as header.
    if (std::isdigit(c)) break;
    std::getline(in, line);
    // `getline` drops the newline, so one byte is added unless the line ended at the end of the
    // file. A line of 14 characters moves the offset by 15.
    position += static_cast<std::int64_t>(line.size()) + (in.eof() ? 0 : 1);
    ++header_lines;
    if (without_cr(line).size() > kMaxHeaderLineLength) {
      state_ = kReadError;
      error_message_ = "error reading time-series file " + file_name_ + ": header line " +
                       std::to_string(header_lines) + " is longer than " +
                       std::to_string(kMaxHeaderLineLength) + " characters";
      if (diag_) *diag_ << "FATAL: " << error_message_ << DiagStream::kEndEntry;
      return kReadError;
    }
    // One matching header line is enough; later header lines do not reset the flag.
    if (announces_minute_column(without_cr(line))) minute_column_ = true;
  }

  // The first data line fixes the number of value columns.
  const std::int64_t first_line_number = header_lines + 1;
  // This row is parsed here for its column count and for early errors. It is not stored:
  // `position` still points at its start, and `fill_block` reads it again as row 1.
  std::getline(in, line);
  const std::vector<std::string_view> fields = split_fields(without_cr(line));
  const std::size_t date_fields = minute_column_ ? 5 : 4;
  auto first_line_error = [&](const std::string& detail, int code) {
    error_message_ = "error reading time-series file " + file_name_ + ", data row 1 (line " +
                     std::to_string(first_line_number) + "): " + detail;
    if (diag_) *diag_ << "FATAL: " << error_message_ << DiagStream::kEndEntry;
    throw code;
  };
  if (fields.size() < date_fields) {
    first_line_error("expected " + std::to_string(date_fields) + " date fields, found " +
                         std::to_string(fields.size()),
                     err::kTimeSeriesDate);
  }
  for (std::size_t i = 0; i < date_fields; ++i) {
    std::int64_t date = 0;
    if (!parse_integer(fields[i], date)) {
      first_line_error("date field " + std::to_string(i + 1) + " is not a whole number: '" +
                           std::string(fields[i]) + "'",
                       err::kTimeSeriesDate);
    }
    if (std::string detail; !date_field_in_range(i, date, fields[i], detail)) {
      first_line_error(detail, err::kTimeSeriesDate);
    }
  }
  for (std::size_t i = date_fields; i < fields.size(); ++i) {
    double ignored = 0;
    if (!parse_number(fields[i], ignored)) {
      first_line_error("value column " + std::to_string(i - date_fields + 1) +
                           " is not a number: '" + std::string(fields[i]) + "'",
                       err::kTimeSeriesValues);
    }
  }
  // May be 0 when the row holds date fields alone; the row size used for the capacity then still
  // is 16, so the division stays valid.
  columns_ = static_cast<std::int64_t>(fields.size() - date_fields);

  // Reading a last line without a newline leaves the end-of-file flag set, so the stream state is
  // reset before seeking to the end, where the offset is the file size.
  in.clear();
  in.seekg(0, std::ios::end);
  file_size_ = static_cast<std::int64_t>(in.tellg());
  in.close();

  // One block of rows within the byte budget, at least one row.
  capacity_ = std::max<std::int64_t>(1, byte_budget_ / (columns_ * 8 + 16));
  // The buffers get their full size once and are reused by every block. With a budget of 1000
  // bytes and 3 columns a row counts as 40 bytes, giving 25 rows; a budget below one row still
  // gives 1.
  rows_.assign(static_cast<std::size_t>(capacity_), time_stamp{});
  values_.assign(static_cast<std::size_t>(capacity_ * columns_), 0.0);

  next_position_ = position;
  next_line_number_ = first_line_number;
  rows_read_ = 0;
  last_key_ = -1;
  state_ = kMoreRows;
  fill_block();
  return state_ == kReadError ? kReadError : header_lines;
}

// Checks run in the order field count, number syntax, date range, time order, and the first
// failure sets `detail`. `values` may be partly overwritten by a row that fails, while `row` is
// assigned only on success.
timeseries_table::ParseResult timeseries_table::parse_row(const std::string& line,
                                                          time_stamp& row, double* values,
                                                          std::string& detail) const {
  const std::vector<std::string_view> fields = split_fields(without_cr(line));
  const std::size_t date_fields = minute_column_ ? 5 : 4;
  const std::size_t expected = date_fields + static_cast<std::size_t>(columns_);
  if (fields.size() != expected) {
    detail = "expected " + std::to_string(expected) + " fields (" + std::to_string(date_fields) +
             " date fields and " + std::to_string(columns_) + " values), found " +
             std::to_string(fields.size());
    return ParseResult::kColumnCount;
  }
  // The fifth entry stays 0 when the table has no minute column, so such rows fall on the full
  // hour.
  std::int64_t date[5] = {0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < date_fields; ++i) {
    if (!parse_integer(fields[i], date[i])) {
      detail = "date field " + std::to_string(i + 1) + " is not a whole number: '" +
               std::string(fields[i]) + "'";
      return ParseResult::kBadDate;
    }
  }
  for (std::size_t i = date_fields; i < expected; ++i) {
    if (!parse_number(fields[i], values[i - date_fields])) {
      detail = "value column " + std::to_string(i - date_fields + 1) + " is not a number: '" +
               std::string(fields[i]) + "'";
      return ParseResult::kBadValue;
    }
  }
  for (std::size_t i = 0; i < date_fields; ++i) {
    if (!date_field_in_range(i, date[i], fields[i], detail)) return ParseResult::kBadDate;
  }
  const time_stamp stamp = time_stamp::from_date(date[0], date[1], date[2], date[3], date[4]);
  // Equal keys are refused too, so two rows cannot share a date. `last_key_` is updated by
  // `fill_block` after a row is accepted.
  if (stamp.time_key() <= last_key_) {
    detail = "date " + std::to_string(date[0]) + " " + std::to_string(date[1]) + " " +
             std::to_string(date[2]) + " " + std::to_string(date[3]) + " " +
             std::to_string(date[4]) + " is not after the date of the row before";
    return ParseResult::kOrder;
  }
  row = stamp;
  return ParseResult::kOk;
}

// Drops the whole block, including good rows read before the bad one, so no part of it can be
// used. `rows_read_` counts accepted rows, hence the + 1 for the failing row.
void timeseries_table::fail_row(const std::string& detail, std::int64_t line_number) {
  state_ = kReadError;
  rows_in_block_ = 0;
  current_row_ = 0;
  error_message_ = "error reading time-series file " + file_name_ + ", data row " +
                   std::to_string(rows_read_ + 1) + " (line " + std::to_string(line_number) +
                   "): " + detail;
  if (diag_) *diag_ << "FATAL: " << error_message_ << DiagStream::kEndEntry;
}

void timeseries_table::fill_block() {
  current_row_ = 0;
  rows_in_block_ = 0;
  if (capacity_ == 0) {  // the buffers were freed: nothing more is read
    state_ = kPastEnd;
    return;
  }
  std::ifstream in(file_name_, std::ios::binary);
  if (!in) {
    fail_row("the file cannot be opened again", next_line_number_);
    return;
  }
  // The stored offset is the start of a line, either the first data row or the row that did not
  // fit into the block before.
  in.seekg(next_position_);

  std::int64_t position = next_position_;
  std::int64_t line_number = next_line_number_;
  bool more_rows = false;
  std::string line;
  // Blank lines (and blanks, tabs, CR) are no rows; whatever follows the
  // last row that is only whitespace ends the data.
  while (std::getline(in, line)) {
    const std::int64_t line_start = position;
    const std::int64_t this_line = line_number++;
    position += static_cast<std::int64_t>(line.size()) + (in.eof() ? 0 : 1);
    if (is_blank(line)) continue;
    // Looking for one more row before stopping is what separates `kMoreRows` from `kLastBlock`.
    // With a capacity of 2 and three rows, the first block holds rows 1 and 2 and remembers where
    // row 3 starts; with two rows and trailing blank lines, the first block is already the last.
    if (rows_in_block_ == capacity_) {
      // The block is full and another row follows: it starts the next block.
      next_position_ = line_start;
      next_line_number_ = this_line;
      more_rows = true;
      break;
    }
    std::string detail;
    time_stamp& row = rows_[static_cast<std::size_t>(rows_in_block_)];
    // Values lie row by row: with 3 columns, row index 2 starts at element 6.
    double* values = values_.data() + rows_in_block_ * columns_;
    if (parse_row(line, row, values, detail) != ParseResult::kOk) {
      fail_row(detail, this_line);
      return;
    }
    last_key_ = row.time_key();
    ++rows_in_block_;
    ++rows_read_;
  }
  if (!more_rows) {
    next_position_ = position;
    next_line_number_ = line_number;
  }
  state_ = more_rows ? kMoreRows : kLastBlock;
}

// Replaces the block even if some of its rows were not visited; it does nothing on the last block,
// past the end or after a failure.
void timeseries_table::read_block() {
  if (state_ != kMoreRows) return;
  fill_block();
}

// Moves one row on, loading the next block when the current one is used up. After the last row of
// the last block the state becomes `kPastEnd` and the row index stays where it was.
void timeseries_table::next_row() {
  if (current_row_ < rows_in_block_ - 1) {
    ++current_row_;
    return;
  }
  if (state_ == kReadError) return;  // a failed read stays failed
  if (state_ != kMoreRows) {
    state_ = kPastEnd;
    return;
  }
  fill_block();
}

// Accepts one position before the first row and one behind the last; after `set_row(-1)`,
// `next_row` lands on row 0. Other indices are ignored.
void timeseries_table::set_row(std::int64_t index) {
  if (index >= -1 && index <= rows_in_block_) current_row_ = index;
}

// Moves within the loaded block and reads nothing from the file; `n` may be negative. A move that
// leaves the range is dropped, not cut short: from row 8 of 10, a step of 5 leaves the index at 8.
void timeseries_table::advance_rows(std::int64_t n) {
  const std::int64_t target = current_row_ + n;
  if (target >= -1 && target <= rows_in_block_) current_row_ = target;
}

void timeseries_table::row_date(std::int32_t& year, std::int32_t& month, std::int32_t& day,
                                std::int32_t& hour, std::int32_t& minute) const {
  if (!row_is_current()) {
    year = month = day = hour = minute = 0;
    return;
  }
  const time_stamp& row = rows_[static_cast<std::size_t>(current_row_)];
  year = static_cast<std::int32_t>(row.year);
  month = static_cast<std::int32_t>(row.month);
  day = static_cast<std::int32_t>(row.day);
  hour = static_cast<std::int32_t>(row.hour);
  minute = static_cast<std::int32_t>(row.minute);
}

// `column` counts from 0. A column outside the table or a position without a row gives `kNoData`.
double timeseries_table::value(std::int32_t column) const {
  if (column < 0 || column >= columns_ || !row_is_current()) return kNoData;
  return values_[static_cast<std::size_t>(current_row_ * columns_ + column)];
}

// Swapping with empty vectors gives the memory back, which `clear` need not do. The zero capacity
// makes a later `fill_block` end in `kPastEnd` instead of writing into the freed buffers.
void timeseries_table::free_buffers() {
  std::vector<time_stamp>().swap(rows_);
  std::vector<double>().swap(values_);
  rows_in_block_ = 0;
  current_row_ = 0;
  capacity_ = 0;
}
