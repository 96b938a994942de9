// Station files, grid lists and regression files (see the header).
#include "meteo/station_files.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "framework/diag_stream.h"
#include "framework/number_scan.h"
#include "framework/printf_string.h"

namespace meteo {

namespace {

// A carriage return or line feed is not a blank, so one left on a line would stick to its last
// word. The readers therefore take the line end off before they split or test a line.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A line without its line end (LF, CRLF or a lone CR at the end).
void strip_line_end(std::string& line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

// The words of a line, separated by blanks and tabs.
std::vector<std::string_view> split_words(std::string_view line) {
  // The words are views into the caller's text, so that text must stay alive and unchanged while
  // they are used. parse_station_row relies on this when it takes a word's offset in the line from
  // the two data pointers.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool blank_line(std::string_view line) {
  // An empty line counts as blank too, because all_of holds for an empty range. The row loops use
  // this to step over empty lines at the end of a file.
  return std::all_of(line.begin(), line.end(), [](char c) { return is_blank(c); });
}

// A whole word as an integer or a number; false when it is none.
bool parse_integer(std::string_view word, std::int64_t& value) {
  return static_cast<bool>(scan_int(word, value));
}

bool parse_number(std::string_view word, double& value) {
  return static_cast<bool>(scan_double(word, value));
}

// A header word converted as the standard string-to-number conversion
// does: a word that is not a number gives 0.
double header_number(std::string_view word) { return std::atof(std::string(word).c_str()); }

// Reads one line; false at the end of the file.
bool read_line(std::istream& in, std::string& line) {
  // getline succeeds on a last line that has no line feed but sets the end-of-file flag. The row
  // is still delivered, and position_after_read has to deal with the flag.
  if (!std::getline(in, line)) return false;
  strip_line_end(line);
  return true;
}

// Writes message (which carries its own "FATAL: " prefix) and ends the entry.
[[noreturn]] void fail(DiagStream& log, const std::string& message, int code) {
  log << message;
  end_fatal_entry(log, code);
}

void open_or_fail(DiagStream& log, std::ifstream& in, const std::string& file,
                  const std::string& message) {
  // Binary mode makes tellg and seekg work in plain byte offsets, which are stored and used again
  // on a later opening. It also leaves the carriage returns of CRLF files in place for
  // strip_line_end.
  in.open(file, std::ios::binary);
  if (!in.is_open()) fail(log, message, err::kMeteoInput);
}

// Size of an open file; the stream stands at its start afterwards.
std::streamoff file_size(std::ifstream& in) {
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0);
  return size;
}

// The position after the last read: the end of the file once it was hit.
std::streamoff position_after_read(std::ifstream& in, std::streamoff size) {
  // After a last line without a line feed tellg would report -1, which cannot be stored as a place
  // to resume from. The file size stands in for it, so a later seek lands at the end and the next
  // read finds nothing.
  if (in.eof()) return size;
  const std::streamoff p = in.tellg();
  return p < 0 ? size : p;
}

void close_or_fail(DiagStream& log, std::ifstream& in, const std::string& file) {
  // Reading to the end leaves the eof and fail flags set. They are cleared first so that fail()
  // afterwards speaks for close() alone and not for the reading before it.
  in.clear();
  in.close();
  if (in.fail()) fail(log, "FATAL: error closing " + file, err::kMeteoInputClose);
}

constexpr const char* kDateOutOfRange =
    "date out of range (year within +-1000000, month to minute within +-1000000000)";

[[noreturn]] void bad_row(DiagStream& log, const std::string& file, std::int64_t line_number,
                          std::string_view row, const char* what) {
  fail(log,
       "FATAL: " + std::string(what) + " in row " + std::to_string(line_number) + " of file " +
           file + ": \"" + std::string(row.substr(0, 200)) + "\"",
       err::kMeteoInput);
}

// The leading words of a row: the date, the minute when the file has a
// minute column and the extra column words. Returns the index of the first
// word after them, -1 when the date cannot be read, or -2 when a field lies
// beyond the bounds of a date (time_stamp::fields_in_range).
int parse_row_date(const std::vector<std::string_view>& words, bool minute_column, int extra,
                   time_stamp& date) {
  // Without a minute column f[4] stays 0. The result counts the extra columns without checking
  // that they exist: with minutes and two extra columns it is 5 + 2 = 7 even for a row of five
  // words, so callers must compare it with the word count before indexing.
  const std::size_t date_words = minute_column ? 5 : 4;
  if (words.size() < date_words) return -1;
  std::int64_t f[5] = {0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < date_words; ++i) {
    if (!parse_integer(words[i], f[i])) return -1;
  }
  // The bounds are checked before the fields go into from_date and on to later date arithmetic.
  // The separate code -2 lets callers report an out-of-range date apart from an unreadable one.
  if (!time_stamp::fields_in_range(f[0], f[1], f[2], f[3], f[4])) return -2;
  date = time_stamp::from_date(f[0], f[1], f[2], f[3], f[4]);
  return static_cast<int>(date_words) + extra;
}

bool is_end_marker(const time_stamp& date) {
  // The hour and minute are not looked at. The test has to come before a short year is raised by
  // 1900, since year 0 would then no longer match.
  return date.year == 0 && date.month == 0 && date.day == 0;
}

// Parses a data row of a station file: date, extra words and n values;
// values outside -H..H become the missing value. The end marker 0 0 0 needs
// no values. An unreadable row is a FATAL entry (49).
void parse_station_row(DiagStream& log, const std::string& file, std::int64_t line_number,
                       std::string_view line, const station_header& header, int extra,
                       double nodata_value, station_row& row) {
  const auto words = split_words(line);
  const int first_value = parse_row_date(words, header.minute_column, extra, row.date);
  if (first_value == -2) bad_row(log, file, line_number, line, kDateOutOfRange);
  if (first_value < 0) bad_row(log, file, line_number, line, "unreadable date");
  const int n = header.station_count;
  // Index 0 is unused, and stations count from 1 as in the header vectors. Each value starts as
  // missing, just below the valid range: with a nodata value of 9999 that is -10000. An end row
  // returns with these values untouched.
  row.values.assign(n + 1, -nodata_value - 1);
  if (is_end_marker(row.date)) return;
  // This check must precede the loops below, which index words up to first_value + n - 1 without a
  // test of their own. Further words after the last value are accepted.
  if (static_cast<int>(words.size()) < first_value + n) {
    bad_row(log, file, line_number, line, "too few values");
  }
  for (int k = first_value - extra; k < first_value; ++k) {
    if (words[k].size() > kMaxHeaderWord) bad_row(log, file, line_number, line, "extra column word longer than 49 characters");
  }
  for (int j = 1; j <= n; ++j) {
    double v = 0;
    if (!parse_number(words[first_value + j - 1], v)) {
      bad_row(log, file, line_number, line, "unreadable value");
    }
    // Both bounds are valid values: with 9999, the numbers 9999 and -9999 are kept while 10000
    // becomes -10000. A NaN fails both comparisons and so becomes missing as well.
    row.values[j] = (v >= -nodata_value && v <= nodata_value) ? v : -nodata_value - 1;
  }
  const std::string_view last = words[first_value + n - 1];
  // Counts the characters behind the last station value, blanks and surplus words included. The
  // limit grows with the stations: for 100 it is 2400, for 200 it is 20 * 200 = 4000, and a rest
  // of exactly that length is already refused.
  const std::size_t rest = line.size() - (last.data() + last.size() - line.data());
  if (rest >= static_cast<std::size_t>(std::max(2400, 20 * n))) {
    bad_row(log, file, line_number, line, "row too long after its last value");
  }
}

std::string start_date_text(const time_stamp& s) {
  return printf_string("%2lld.%2lld.%lld, %2lld:%2lld", (long long)s.day, (long long)s.month,
                       (long long)s.year, (long long)s.hour, (long long)s.minute);
}

// The prescribed message on a missing start date names neither its cause nor
// the dates the file does hold; this FATAL entry does, after it.
[[noreturn]] void start_date_missing(DiagStream& log, const std::string& file,
                                     const std::string& variable, const time_stamp& start,
                                     const time_stamp* first, const time_stamp* last) {
  // first and last are either both given or both null, null meaning that the scan met no row. The
  // text is built up in the log entry piece by piece, and end_fatal_entry closes it with the code.
  log << "FATAL: start date not found: the run starts at " << start_date_text(start)
      << " ([model_time]), but the " << variable << " file " << file << " has no row of that date";
  if (first != nullptr && last != nullptr) {
    log << " (its rows run from " << start_date_text(*first) << " to " << start_date_text(*last)
        << ")";
  } else {
    log << " (it has no rows)";
  }
  end_fatal_entry(log, err::kStartDateMissing);
}

// Compares the fields as they stand, so both dates need the year in the same form; seek_start
// raises short years before it calls this. Rows without a minute column are read with minute 0 and
// match a start on the full hour.
bool same_date(const time_stamp& a, const time_stamp& b) {
  return a.day == b.day && a.month == b.month && a.year == b.year && a.hour == b.hour &&
         a.minute == b.minute;
}

}  // namespace

std::optional<std::int64_t> minutes_of(const time_stamp& date) {
  // A month outside 1..12 gives no value, which also covers an end row. Day and hour are not
  // checked: hour 24 adds 24 * 60 = 1440 minutes and so equals hour 0 of the following day.
  if (date.month < 1 || date.month > 12) return std::nullopt;
  return days_from_civil(date.year, date.month, date.day) * 1440 + date.hour * 60 + date.minute;
}

std::string row_date_text(const time_stamp& d) {
  return printf_string("%lld.%lld.%lld %lld:%02lld", (long long)d.day, (long long)d.month,
                       (long long)d.year, (long long)d.hour, (long long)d.minute);
}

std::int64_t station_block_capacity(int station_count) {
  // Shares a fixed budget among rows whose cost grows with the station count: 10 stations cost 8 *
  // 11 + 40 = 128, which gives 16384 rows. The lower bound of 1 matters for very wide files,
  // because a capacity of 0 would make refill return no row, which reads as the end of the data.
  return std::max<std::int64_t>(1, 2097152 / (8 * (std::int64_t(station_count) + 1) + 40));
}

std::int64_t station_row_year(std::int64_t year) {
  if (year == 0) return 1900;
  // Years below 100 are offsets from 1900: 99 becomes 1999, while 100 stays 100. Regression files
  // draw this line at 999 instead, so the two conversions cannot be exchanged.
  if (year < 100) return 1900 + year;
  return year;
}

int count_header_stations(std::string_view line, int extra_columns, bool& minute_column) {
  std::string_view rest = line;
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  // Shortens the view from the front for as long as pred holds. It stops at the end of the line,
  // so a header with too few words leaves an empty rest and a count of 0.
  const auto drop_while = [&rest](auto pred) {
    std::size_t i = 0;
    while (i < rest.size() && pred(rest[i])) ++i;
    rest.remove_prefix(i);
  };
  for (int label = 0; label < 4; ++label) {
    // Each round takes one run of the capital letters Y, M, D and H together with the blanks
    // behind it, so YY and YYYY serve equally well as the year label.
    drop_while([](char c) { return c == 'Y' || c == 'M' || c == 'D' || c == 'H'; });
    drop_while(is_blank);
  }
  minute_column = false;
  // The lower-case mm must be a whole word, so that a word merely beginning with mm is not taken
  // for the minute column. For example "YY MM DD HH mm 120 340" without extra columns gives two
  // stations and minute_column true.
  if (rest.starts_with("mm") && (rest.size() == 2 || is_blank(rest[2]))) {
    minute_column = true;
    drop_while([](char c) { return c == 'm' || is_blank(c); });
  }
  for (int e = 0; e < extra_columns; ++e) {
    drop_while([](char c) { return !is_blank(c); });
    drop_while(is_blank);
  }
  return static_cast<int>(split_words(rest).size());
}

station_header read_station_header(DiagStream& log, const std::string& file, int extra_columns,
                                   const std::string& variable) {
  log << "analyzing station data for interpolator " << variable << " from " << file << " ..."
      << DiagStream::kEndEntry;
  std::ifstream in;
  open_or_fail(log, in, file, "FATAL: \nerror opening " + file);
  std::string lines[5];
  int read = 0;
  for (; read < 4 && read_line(in, lines[read]); ++read) {
  }
  if (read < 4) fail(log, "FATAL: header of station file " + file + " has fewer than four lines", err::kMeteoInput);
  if (lines[1].size() > kMaxHeaderLine) {
    fail(log, "FATAL: line 2 of station file " + file + " is longer than 7999 characters", err::kMeteoInput);
  }

  station_header h;
  h.station_count = count_header_stations(lines[1], extra_columns, h.minute_column);
  const int n = h.station_count;
  log << " (" << n << ") Stationen " << DiagStream::kEndEntry;

  // Lines 2 to 4: the leading words, then one number per station.
  const std::size_t leading = 4 + (h.minute_column ? 1 : 0) + extra_columns;
  std::vector<double>* targets[3] = {&h.altitude, &h.x, &h.y};
  for (int line = 1; line <= 3; ++line) {
    const auto words = split_words(lines[line]);
    if (words.size() < leading + n) {
      fail(log,
           "FATAL: line " + std::to_string(line + 1) + " of station file " + file + " holds " +
               std::to_string(words.size()) + " words, " + std::to_string(leading + n) + " expected",
           err::kMeteoInput);
    }
    for (const std::string_view w : words) {
      if (w.size() > kMaxHeaderWord) {
        fail(log,
             "FATAL: line " + std::to_string(line + 1) + " of station file " + file +
                 " holds a word longer than 49 characters",
             err::kMeteoInput);
      }
    }
    std::vector<double>& t = *targets[line - 1];
    t.assign(n + 1, 0.0);
    for (int j = 1; j <= n; ++j) {
      // A word that is no number arrives here as 0 and passes the test below. The test stops words
      // such as "nan" or "inf", which the conversion does accept as numbers.
      t[j] = header_number(words[leading + j - 1]);
      // Elevations and coordinates place the stations: distances, mesh
      // spacings, direction classes and cells are taken from them.
      if (!std::isfinite(t[j])) {
        fail(log,
             "FATAL: line " + std::to_string(line + 1) + " of station file " + file + " gives " +
                 std::string(words[leading + j - 1]) + " for station " + std::to_string(j) +
                 ", which is not a finite number",
             err::kMeteoInput);
      }
    }
  }
  // Line 5 names the stations when it has a word for each after the same
  // leading words; messages then name a station by it.
  h.name.assign(n + 1, std::string());
  if (read_line(in, lines[4])) {
    const auto words = split_words(lines[4]);
    // The word count must match exactly. With a missing or surplus word it would be unclear which
    // name belongs to which station, so the names stay empty rather than shifted.
    if (words.size() == leading + n) {
      for (int j = 1; j <= n; ++j) h.name[j] = std::string(words[leading + j - 1]);
    }
  }
  close_or_fail(log, in, file);
  return h;
}

// --- station_input -------------------------------------------------------

void station_input::read_header(DiagStream& log, const std::string& variable) {
  // Must run before seek_start, which needs the minute column and the station count from header_
  // to split the rows.
  header_ = read_station_header(log, name_, extra_, variable);
}

// Scans the rows after the five header lines for the start date, makes that row the current one
// and notes two places: where the row begins, for rewind, and where the next one begins, for
// refill. A start date that is not found ends in a FATAL entry, so on return both places are
// valid.
void station_input::seek_start(DiagStream& log, const time_stamp& start, double nodata_value,
                               const std::string& variable) {
  log << "looking for starting date "
      << printf_string("%2lld.%2lld.%lld %2lld:%2lld", (long long)start.day,
                       (long long)start.month, (long long)start.year, (long long)start.hour,
                       (long long)start.minute)
      << " for " << variable << " in " << name_;
  std::ifstream in;
  open_or_fail(log, in, name_, "FATAL: \nerror opening file " + name_);
  const std::streamoff size = file_size(in);
  std::string line;
  std::int64_t line_number = 0;
  for (; line_number < 5 && read_line(in, line); ++line_number) {
  }
  station_row row;
  bool found = false;
  time_stamp first_date;
  time_stamp last_date;
  bool any_row = false;
  while (true) {
    // Taken before the line is read, so it is the offset of the row's own first byte and rewind
    // can deliver that row again.
    const std::streamoff position = in.tellg();
    if (!read_line(in, line)) break;
    ++line_number;
    if (blank_line(line)) continue;
    time_stamp d;
    const int first_value = parse_row_date(split_words(line), minute_column(), extra_, d);
    if (first_value == -2) bad_row(log, name_, line_number, line, kDateOutOfRange);
    if (first_value < 0) bad_row(log, name_, line_number, line, "unreadable date");
    // The shift has to come before same_date, because the start is compared with its full year: a
    // row of year 99 matches a start in 1999.
    if (d.year < 100) d.year += 1900;
    if (!any_row) first_date = d;
    last_date = d;
    any_row = true;
    // A progress dot for each first of a month at midnight, written either as hour 0 with minute 0
    // or as an hour above 23.
    if (d.day == 1 && (d.hour > 23 || (d.hour == 0 && d.minute == 0))) log << ".";
    // Rows before the start have just their date read, which keeps the scan short. Their values
    // are not checked, so an unreadable value there goes unreported.
    if (same_date(d, start)) {
      parse_station_row(log, name_, line_number, line, header_, extra_, nodata_value, row);
      found = true;
      rewind_position_ = position;
      rewind_line_ = line_number;
      date = d;
      row_line = line_number;
      break;
    }
  }
  if (!found) {
    log << DiagStream::kEndEntry;
    log << "\nfile " + name_ + " dosnt contain date " + start_date_text(start) + "(feof)!"
        << DiagStream::kEndEntry;
    start_date_missing(log, name_, variable, start, any_row ? &first_date : nullptr,
                       any_row ? &last_date : nullptr);
  }
  values = row.values;
  uniform = false;
  log << DiagStream::kEndEntry;
  // Must be taken before the look-ahead below moves the stream. The two rows whose dates are
  // collected there are then read again, in full, by the first refill.
  read_position_ = position_after_read(in, size);
  read_line_ = line_number + 1;
  // The dates of the next two rows tell the interval of the rows.
  following_.clear();
  for (std::int64_t number = line_number + 1; following_.size() < 2 && read_line(in, line);
       ++number) {
    if (blank_line(line)) continue;
    time_stamp d;
    // An unreadable date ends the look-ahead without a message. refill parses the same row again
    // and reports it once the run gets there. The end marker is tested while the year is still as
    // written.
    if (parse_row_date(split_words(line), minute_column(), extra_, d) < 0 || is_end_marker(d)) {
      break;
    }
    d.year = station_row_year(d.year);
    following_.push_back({d, number});
  }
  in.clear();
  close_or_fail(log, in, name_);
  block_.clear();
  next_in_block_ = 0;
  ended_ = false;
}

// Reads the next block of rows from read_position_ and closes the file again, so it is not held
// open between blocks. False means that no row was left; the block is then empty.
bool station_input::refill(DiagStream& log, double nodata_value) {
  // The end row ends the data: whatever follows it is never read.
  if (ended_) {
    block_.clear();
    next_in_block_ = 0;
    return false;
  }
  std::ifstream in;
  open_or_fail(log, in, name_, "FATAL: \nerror opening file " + name_);
  const std::streamoff size = file_size(in);
  in.seekg(read_position_);
  const std::int64_t capacity = station_block_capacity(station_count());
  block_.clear();
  next_in_block_ = 0;
  std::string line;
  while (static_cast<std::int64_t>(block_.size()) < capacity && read_line(in, line)) {
    // Blank lines are counted as well, so that the line numbers in messages match the file.
    const std::int64_t number = read_line_++;
    if (blank_line(line)) continue;
    station_row row;
    parse_station_row(log, name_, number, line, header_, extra_, nodata_value, row);
    row.line = number;
    block_.push_back(std::move(row));
    // The end row has already been added to the block, so the caller receives it, with its values
    // missing, before next_row starts to return false.
    if (is_end_marker(block_.back().date)) {
      ended_ = true;
      break;
    }
  }
  read_position_ = position_after_read(in, size);
  close_or_fail(log, in, name_);
  return !block_.empty();
}

bool station_input::next_row(DiagStream& log, double nodata_value, station_row& row) {
  // Refills once the block is used up. After seek_start the first row delivered is the one behind
  // the start row, after rewind it is the start row itself. The year in row.date has not been
  // through station_row_year.
  if (next_in_block_ >= block_.size() && !refill(log, nodata_value)) return false;
  row = block_[next_in_block_++];
  return true;
}

void station_input::rewind(const time_stamp& start) {
  // Place and line number are set back together, or later messages would name wrong lines. The
  // block must be dropped too, since next_row would otherwise go on with rows read earlier, and
  // ended_ is reset because the end row may already have been met.
  read_position_ = rewind_position_;
  read_line_ = rewind_line_;
  block_.clear();
  next_in_block_ = 0;
  ended_ = false;
  date = start;
  // The next row read is the start row itself: no row comes before it.
  row_line = 0;
}

// --- grid_list_input -----------------------------------------------------

grid_list_input::~grid_list_input() = default;

void grid_list_input::read_header(DiagStream& log, const std::string& variable) {
  header_ = read_station_header(log, name_, extra_, variable);
}

namespace {

// Date, extra words and grid name of a grid-list row; false when the date
// or the name cannot be read.
bool parse_grid_list_row(std::string_view line, bool minute_column, int extra, time_stamp& date,
                         std::string& grid_name) {
  const auto words = split_words(line);
  const int first = parse_row_date(words, minute_column, extra, date);
  // Both negative codes of parse_row_date end up as false here, as does a row that stops before
  // the name. That is why the callers' message lists these causes together.
  if (first < 0 || static_cast<int>(words.size()) <= first) return false;
  // Copied because words points into the line, which the callers' loops overwrite with the next
  // row.
  grid_name = std::string(words[first]);
  return true;
}

}  // namespace

// Works like the scan of station files, but takes the grid name along with the date and reads no
// rows ahead. It closes its own stream; next_row later opens file_ at read_position_.
void grid_list_input::seek_start(DiagStream& log, const time_stamp& start,
                                 const std::string& variable) {
  log << "looking for starting date " << (long long)start.day << "." << (long long)start.month
      << "." << (long long)start.year << " for " << variable << " in " << name_;
  std::ifstream in;
  open_or_fail(log, in, name_, "FATAL: \nerror opening file " + name_);
  const std::streamoff size = file_size(in);
  std::string line;
  std::int64_t line_number = 0;
  for (; line_number < 5 && read_line(in, line); ++line_number) {
  }
  bool found = false;
  time_stamp first_date;
  time_stamp last_date;
  bool any_row = false;
  while (true) {
    const std::streamoff position = in.tellg();
    if (!read_line(in, line)) break;
    ++line_number;
    if (blank_line(line)) continue;
    time_stamp d;
    std::string name;
    if (!parse_grid_list_row(line, minute_column(), extra_, d, name)) {
      bad_row(log, name_, line_number, line, "unreadable or out-of-range date, or no grid name");
    }
    if (d.year < 100) d.year += 1900;
    if (!any_row) first_date = d;
    last_date = d;
    any_row = true;
    if (d.day == 1 && (d.hour > 23 || (d.hour == 0 && d.minute == 0))) log << ".";
    if (same_date(d, start)) {
      found = true;
      rewind_position_ = position;
      rewind_line_ = line_number;
      date = d;
      grid_name = name;
      break;
    }
  }
  log << DiagStream::kEndEntry;
  if (!found) {
    log << "FATAL: \nfile " + name_ + " dosnt contain date " + std::to_string(start.day) + "." +
               std::to_string(start.month) + "." + std::to_string(start.year) + ", hour " +
               std::to_string(start.hour) + "(feof)!"
        << DiagStream::kEndEntry;
    start_date_missing(log, name_, variable, start, any_row ? &first_date : nullptr,
                       any_row ? &last_date : nullptr);
  }
  read_position_ = position_after_read(in, size);
  read_line_ = line_number + 1;
  close_or_fail(log, in, name_);
}

bool grid_list_input::next_row(DiagStream& log) {
  // Unlike the block readers, this one keeps its file open between calls, and the open stream
  // holds the current place. read_position_ is used just when the file is opened and is not moved
  // forward here.
  if (!file_.is_open()) {
    open_or_fail(log, file_, name_, "FATAL: \nerror opening file " + name_);
    file_.seekg(read_position_);
  }
  std::string line;
  while (read_line(file_, line)) {
    const std::int64_t number = read_line_++;
    if (blank_line(line)) continue;
    time_stamp d;
    std::string name;
    if (!parse_grid_list_row(line, minute_column(), extra_, d, name)) {
      bad_row(log, name_, number, line, "unreadable or out-of-range date, or no grid name");
    }
    // Tested before the year is raised, since year 0 would otherwise become 1900 and the end row
    // would pass as data.
    if (is_end_marker(d)) break;
    if (d.year < 100) d.year += 1900;
    date = d;
    grid_name = name;
    return true;
  }
  close();
  return false;
}

void grid_list_input::rewind(const time_stamp& start) {
  // Closing is what makes the rewind take effect: next_row seeks to read_position_ only when it
  // finds the file closed.
  close();
  read_position_ = rewind_position_;
  read_line_ = rewind_line_;
  date = start;
}

void grid_list_input::close() {
  if (file_.is_open()) file_.close();
  // Removes the end-of-file flags that the last read may have left on this member stream, which is
  // used again after a rewind.
  file_.clear();
}

// --- regression_input ----------------------------------------------------

std::int64_t regression_year(std::int64_t year) { return year <= 999 ? 1900 + year : year; }

// Reads one row in the format that seek_start detected, so seek_start must have run before. False
// means the end of the data; a row that is present but unreadable or out of range ends in a FATAL
// entry.
bool regression_input::read_row(DiagStream& log, std::istream& in, regression_row& row) {
  if (text_mode_) {
    std::string line;
    while (read_line(in, line)) {
      const std::int64_t number = read_line_++;
      if (blank_line(line)) continue;
      const auto words = split_words(line);
      std::int64_t f[4] = {};
      // Four date words and eleven values make the 15 needed words. The loops stop as soon as ok
      // turns false, so a short row is never indexed past its end.
      bool ok = words.size() >= 15;
      for (int i = 0; ok && i < 4; ++i) ok = parse_integer(words[i], f[i]);
      for (int i = 0; ok && i < 11; ++i) ok = parse_number(words[4 + i], row.values[i]);
      if (!ok) bad_row(log, name_, number, line, "unreadable date or value");
      if (line.size() > 2400) bad_row(log, name_, number, line, "row longer than 2400 characters");
      if (!time_stamp::fields_in_range(f[0], f[1], f[2], f[3], 0)) {
        bad_row(log, name_, number, line, kDateOutOfRange);
      }
      row.date = time_stamp::from_date(f[0], f[1], f[2], f[3], 0);
      return true;
    }
    return false;
  }
  std::int64_t f[4];
  // A record is four 64-bit integers followed by the values, in the memory layout of this machine.
  // A record cut off at the end of the file counts as the end of the data and does not advance the
  // record number.
  if (!in.read(reinterpret_cast<char*>(f), sizeof f)) return false;
  if (!in.read(reinterpret_cast<char*>(row.values), sizeof row.values)) return false;
  // In binary mode the counter numbers the records.
  const std::int64_t record = read_line_++;
  if (!time_stamp::fields_in_range(f[0], f[1], f[2], f[3], 0)) {
    fail(log,
         "FATAL: " + std::string(kDateOutOfRange) + " in record " + std::to_string(record) +
             " of binary regression file " + name_ + ": " + std::to_string(f[0]) + " " +
             std::to_string(f[1]) + " " + std::to_string(f[2]) + " " + std::to_string(f[3]),
         err::kMeteoInput);
  }
  row.date = time_stamp::from_date(f[0], f[1], f[2], f[3], 0);
  return true;
}

void regression_input::seek_start(DiagStream& log, const time_stamp& start,
                                  const std::string& variable) {
  log << "looking for starting date " << (long long)start.day << "." << (long long)start.month
      << "." << (long long)start.year << " for " << variable << " in " << name_;
  std::ifstream in;
  open_or_fail(log, in, name_, "FATAL: \nerror opening file " + name_);
  const std::streamoff size = file_size(in);
  char head[5] = {};
  in.read(head, 5);
  // The first five characters decide the format, with the third left open. A file shorter than
  // five bytes is treated as binary.
  text_mode_ = in.gcount() == 5 && head[0] == 'j' && head[1] == 'r' && head[3] == 'm' &&
               head[4] == 'o';
  // A file shorter than five bytes has set the fail flag, and seekg would then do nothing.
  in.clear();
  in.seekg(0);
  read_line_ = 1;
  if (text_mode_) {
    std::string first;
    read_line(in, first);
    read_line_ = 2;
  }
  bool found = false;
  regression_row row;
  while (true) {
    const std::streamoff position = in.tellg();
    // Noted together with the position before the read. In a text file blank lines may precede the
    // row; both values then point at the first of them, and rewind simply skips them again.
    const std::int64_t line_number = read_line_;
    if (!read_row(log, in, row)) break;
    // Years up to 999 count from 1900, so 99 becomes 1999 and 100 becomes 2000. This is done here
    // for the comparison and for current; rows from refill carry the year as read_row delivers it.
    row.date.year = regression_year(row.date.year);
    if (row.date.day == 1 && (row.date.hour == 0 || row.date.hour > 23)) log << ".";
    // The minute of the start is not compared, as regression rows have none: a start at 6:30
    // matches the row of hour 6.
    if (row.date.day == start.day && row.date.hour == start.hour &&
        row.date.month == start.month && row.date.year == start.year) {
      found = true;
      rewind_position_ = position;
      rewind_line_ = line_number;
      break;
    }
  }
  log << DiagStream::kEndEntry;
  if (!found) {
    fail(log,
         "FATAL: \nEOF reached: " + name_ + ", date " + std::to_string(start.day) + "." +
             std::to_string(start.month) + "." + std::to_string(start.year) + ", " +
             std::to_string(start.hour) + ". h not found!",
         err::kStartDateMissing);
  }
  current = row;
  read_position_ = position_after_read(in, size);
  close_or_fail(log, in, name_);
  block_.clear();
  next_in_block_ = 0;
}

bool regression_input::refill(DiagStream& log) {
  std::ifstream in;
  open_or_fail(log, in, name_,
               text_mode_ ? "FATAL: \nerror opening file " + name_
                          : "FATAL: error opening regression file " + name_ + " in binary mode");
  const std::streamoff size = file_size(in);
  in.seekg(read_position_);
  block_.clear();
  next_in_block_ = 0;
  regression_row row;
  // The size is tested first, so that no row is read from the file and then lost when the block is
  // full.
  while (static_cast<std::int64_t>(block_.size()) < kRegressionBlockRows && read_row(log, in, row)) {
    block_.push_back(row);
  }
  read_position_ = position_after_read(in, size);
  close_or_fail(log, in, name_);
  return !block_.empty();
}

bool regression_input::next_row(DiagStream& log, regression_row& row) {
  if (next_in_block_ >= block_.size() && !refill(log)) return false;
  row = block_[next_in_block_++];
  return true;
}

void regression_input::rewind() {
  // text_mode_ keeps the format found by seek_start. The next refill begins with the start row
  // itself, while current is left as it is.
  read_position_ = rewind_position_;
  read_line_ = rewind_line_;
  block_.clear();
  next_in_block_ = 0;
}

}  // namespace meteo
