// Input files of a meteorological interpolator: station files, the grid list
// of pre-interpolated grids and regression files.
//
// Station file (text, words separated by blanks or tabs):
//   line 1   a title
//   line 2   four date labels made of Y, M, D and H, then "mm" when the file
//            has a minute column, one label per extra column, then the
//            altitude of every station (their count is the station count)
//   line 3   the same leading words, then the x coordinate of every station
//   line 4   the same leading words, then the y coordinate of every station
//   line 5   any text (station names); skipped
//   line 6.. year month day hour [minute] extra words, then one value per
//            station; the rest of the row is ignored
// A row dated 0 0 0 ends the data; two-digit years count from 1900. A value
// outside -H..H (H the nodata bound of the variable) is stored as the
// missing value -H - 1. The grid list has the same header; its rows carry
// one grid file name after the date and the extra columns.
//
// Regression file: text when its first line starts with "jr mo" (then
// year, month, day, hour and eleven numbers per line), otherwise binary
// records of four 64-bit integers and eleven doubles. Years up to 999
// count from 1900; a row dated 0 0 0 ends the data.
//
// A date field beyond the bounds of time_stamp::fields_in_range (a year
// within +-1000000, month to minute within +-1000000000) makes its row or
// record unreadable (49): the time keys of the dates could not be formed.
//
// Rows are read ahead in blocks; a file is open only while one block is
// read (the grid list stays open between steps). Trailing blanks, blank
// lines and CRLF line ends are not data.
//
// Failures are logged as "FATAL: " entries and thrown as int codes: 49
// (file cannot be opened, a header or data row that cannot be read, a
// word or line over its limit), 50 (close), 51 (start date not found).
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error_codes.h"
#include "framework/time_stamp.h"

class DiagStream;

namespace meteo {


// Longest word of header lines 2 to 4 and of the extra columns.
inline constexpr std::size_t kMaxHeaderWord = 49;
// Longest header line 2.
inline constexpr std::size_t kMaxHeaderLine = 7999;
// Rows of a station block: floor(2 MiB / (8 (n + 1) + 40)), at least 1.
std::int64_t station_block_capacity(int station_count);
// Rows of a regression block.
inline constexpr std::int64_t kRegressionBlockRows = 15420;

// Year of a station row as the interpolator takes it while advancing: 0
// becomes 1900, 1..99 and negative years 1900 + year.
std::int64_t station_row_year(std::int64_t year);

// Year of a regression row: up to 999 it counts from 1900.
std::int64_t regression_year(std::int64_t year);

// Header of a station file or grid list.
struct station_header {
  bool minute_column = false;
  int station_count = 0;
  std::vector<double> altitude;  // 1..n
  std::vector<double> x;         // 1..n
  std::vector<double> y;         // 1..n
  std::vector<std::string> name; // 1..n from line 5 when it has one word per station, else empty
};

// Station count of header line 2: after four date labels (each a run of
// the letters Y, M, D and H), the optional "mm" and extra_columns labels,
// every further word is a station. minute_column tells whether the fifth
// word is exactly "mm".
int count_header_stations(std::string_view line, int extra_columns, bool& minute_column);

// Reads lines 2 to 4 of a station file with extra_columns extra columns.
station_header read_station_header(DiagStream& log, const std::string& file, int extra_columns,
                                   const std::string& variable);

// One row of a station file as written (the year not yet converted).
struct station_row {
  time_stamp date;
  std::vector<double> values;  // 1..n
  std::int64_t line = 0;       // its line number in the file
};

// Minutes from 1970-01-01 0:00 of a date (hour 24 is 0:00 of the next day);
// none when the month lies outside 1..12.
std::optional<std::int64_t> minutes_of(const time_stamp& date);

// The date as "d.m.yyyy h:mm".
std::string row_date_text(const time_stamp& date);

// One station file of an interpolator: its header, the current record and
// the block of rows read ahead.
class station_input {
 public:
  station_input(std::string name, int extra_columns) : name_(std::move(name)), extra_(extra_columns) {}

  // Reads the header (names the variable in the log).
  void read_header(DiagStream& log, const std::string& variable);
  // Finds the row of the start date (minute 0 when the file has no minute
  // column), takes it as the current record and sets the read, start and
  // rewind positions behind and at it; notes the dates of the two rows
  // after it (following_rows). Not found: code 51.
  void seek_start(DiagStream& log, const time_stamp& start, double nodata_value,
                  const std::string& variable);
  // Whether every row of the block has been taken.
  bool block_used_up() const { return next_in_block_ >= block_.size(); }
  // Reads the next block from the read position; false when the file has
  // no further row.
  bool refill(DiagStream& log, double nodata_value);
  // The next row of the block, refilled from the file when used up; false
  // at the end of the file (the current record stays).
  bool next_row(DiagStream& log, double nodata_value, station_row& row);
  // The row that next_row gives next when the block already holds it (its
  // year as written), else null; nothing is read.
  const station_row* peek_row() const {
    return next_in_block_ < block_.size() ? &block_[next_in_block_] : nullptr;
  }
  // Back to the start row: the next row read is the start row again.
  void rewind(const time_stamp& start);

  const std::string& name() const { return name_; }
  int extra_columns() const { return extra_; }
  const station_header& header() const { return header_; }
  int station_count() const { return header_.station_count; }
  bool minute_column() const { return header_.minute_column; }

  // The dates and line numbers of up to two rows after the start row
  // (years converted); fewer when the data end or a row's date cannot be
  // read.
  struct dated_line {
    time_stamp date;
    std::int64_t line = 0;
  };
  const std::vector<dated_line>& following_rows() const { return following_; }

  // Current record.
  time_stamp date;
  std::int64_t row_line = 0;   // line number of the current record; 0 after a rewind
  std::vector<double> values;  // 0..n; element 0 holds no station
  bool uniform = false;        // every valid value the same, or none valid

 private:
  std::string name_;
  int extra_ = 0;
  station_header header_;
  std::vector<station_row> block_;
  std::size_t next_in_block_ = 0;
  bool ended_ = false;  // the end row was read: nothing after it counts
  std::streamoff read_position_ = 0;
  std::streamoff rewind_position_ = 0;
  std::int64_t read_line_ = 0;    // line number at the read position
  std::int64_t rewind_line_ = 0;
  std::vector<dated_line> following_;
};

// The grid list of interpolation method 9.
class grid_list_input {
 public:
  grid_list_input(std::string name, int extra_columns) : name_(std::move(name)), extra_(extra_columns) {}
  ~grid_list_input();

  void read_header(DiagStream& log, const std::string& variable);
  // Finds the start row and keeps its grid name. Not found: code 51.
  void seek_start(DiagStream& log, const time_stamp& start, const std::string& variable);
  // Reads the next row into date and grid_name; false at the end of the
  // list, which is then closed (date and name stay).
  bool next_row(DiagStream& log);
  void rewind(const time_stamp& start);
  void close();

  const std::string& name() const { return name_; }
  int extra_columns() const { return extra_; }
  const station_header& header() const { return header_; }
  bool minute_column() const { return header_.minute_column; }

  time_stamp date;
  std::string grid_name;

 private:
  std::string name_;
  int extra_ = 0;
  station_header header_;
  std::ifstream file_;
  std::streamoff read_position_ = 0;
  std::streamoff rewind_position_ = 0;
  std::int64_t read_line_ = 0;
  std::int64_t rewind_line_ = 0;
};

// One row of a regression file.
struct regression_row {
  time_stamp date;  // minute 0
  double values[11] = {};
};

// The regression file of interpolation methods 2 and 3.
class regression_input {
 public:
  explicit regression_input(std::string name) : name_(std::move(name)) {}

  // Decides text or binary mode and finds the row of the start date (day,
  // month, year and hour; minutes are not compared), which becomes the
  // current row. Not found: code 51.
  void seek_start(DiagStream& log, const time_stamp& start, const std::string& variable);
  bool block_used_up() const { return next_in_block_ >= block_.size(); }
  // Reads the next block (15420 rows); false when the file has no further row.
  bool refill(DiagStream& log);
  // The next row as written (the year not yet converted); false at the end
  // of the file.
  bool next_row(DiagStream& log, regression_row& row);
  void rewind();

  const std::string& name() const { return name_; }
  bool text_mode() const { return text_mode_; }

  regression_row current;

 private:
  // Reads one row at the stream's position; false at the end of the file.
  bool read_row(DiagStream& log, std::istream& in, regression_row& row);

  std::string name_;
  bool text_mode_ = false;
  std::vector<regression_row> block_;
  std::size_t next_in_block_ = 0;
  std::streamoff read_position_ = 0;
  std::streamoff rewind_position_ = 0;
  std::int64_t read_line_ = 0;
  std::int64_t rewind_line_ = 0;
};

}  // namespace meteo
