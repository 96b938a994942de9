// Helpers shared by the grid and stack file readers and writers: owned stdio
// files, the scope that re-arms the Ctrl-C handler after file operations, a
// fast scanner of white-space separated numbers, number formatting and the
// geometry comparison of file headers with the model grid.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/number_scan.h"
#include "framework/sigint_scope.h"

// The format codes of grid and stack files (stacks are ASCII or binary
// only); the codes the file operations throw are in error_codes.h.
namespace grid_file_codes {
enum file_format : int {
  kBinaryFloat = 0,
  kAscii = 1,
  kBinaryDouble = 2,
  kGif = 3,
  kNetcdf = 10,
};
}  // namespace grid_file_codes

struct stdio_file_closer {
  void operator()(std::FILE* f) const noexcept {
    if (f != nullptr) std::fclose(f);
  }
};
// A stdio file closed when it goes out of scope; release() it and close it
// by hand where a failing close must be reported.
using stdio_file = std::unique_ptr<std::FILE, stdio_file_closer>;

// Closes the file and reports whether that succeeded.
bool close_checked(stdio_file& file);

// Writes count values to a binary file as doubles, or converted to floats;
// false when not all of them were written.
bool write_binary_values(std::FILE* file, const double* values, std::size_t count,
                         bool as_doubles);

// How grid and stack files spell a number: a whole word, decimal, non-finite
// words accepted, beyond the range of doubles as strtod gives it.
inline constexpr scan_format kGridNumberFormat{.saturate = true};

// Reads white-space separated words and numbers from a stdio file through a
// large buffer. Numbers are parsed by scan_double with kGridNumberFormat
// (correctly rounded, so a printed decimal reads back as the double nearest
// to it); a word must be a number as a whole ("1.5abc" is not).
class number_scanner {
 public:
  explicit number_scanner(std::FILE* file, std::size_t buffer_bytes = std::size_t{1} << 20);

  // The next word; false at the end of the file.
  bool next_word(std::string& word);
  // The next number; false at the end of the file or when the next word is
  // not a number (that word is consumed).
  bool next_number(double& value);
  // Bytes consumed so far.
  std::size_t consumed() const noexcept { return consumed_before_ + pos_; }

 private:
  // Finds the next word: [begin, end) in the buffer; false at end of file.
  bool next_token(const char*& begin, const char*& end);
  bool refill();

  std::FILE* file_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t consumed_before_ = 0;
  bool eof_ = false;
};

// value as printf "%g" (six significant digits) appended to out.
void append_g(std::string& out, double value);
// Writes the text rows first..last to file in row order; format_row(r, text)
// appends row r's text to an empty string. Outside a parallel region blocks
// of rows are formatted on all threads, so the text of a large grid does not
// wait for one thread; the file is the same for any thread count. False when
// a write fails.
bool write_text_rows(std::FILE* file, int first, int last,
                     const std::function<void(int, std::string&)>& format_row);
// value as printf "%lf"; when six decimals would not give the value back
// (cell sizes in degrees, fractional corners) the shortest form that does.
std::string format_header_value(double value);

// An ASCII grid header whose third and fourth keys are "xllcenter" and
// "yllcenter" (any case), as GIS tools write it, gives the centre of the
// south-west cell. Moves header values 3 and 4 (index 0 unused, cell size
// at 5) by half a cell to the west and south, to the corner that every
// reader works with; a header with any other keys is left as it is. True
// when it moved them.
bool place_centre_header_at_corner(const std::string& key3, const std::string& key4,
                                   double* header);

// Why a grid header cannot place a grid, or an empty text when it can: its
// values 3 to 6 as read (corner, cell size, nodata; index 0 unused) must be
// finite numbers, and so must both corners of the grid it gives: the
// lower-left one (moved half a cell by centre keys, as above) and the
// upper-right one, that corner plus the whole numbers of columns and rows
// times the cell size. Values 1 and 2 are counts, which every reader checks
// as such: an upper-right corner is only formed from a count of 1 to
// 2^31 - 1. The text names the keys and values involved, e.g. "header value
// cellsize inf is not a finite number". keys[1..6] are the header's words;
// nullptr (a binary header) names the values ncols, nrows, xllcorner,
// yllcorner, cellsize and nodata_value.
std::string header_not_finite(const std::string* keys, const double* header);

// True when two lower-left corner coordinates name the same position: they
// differ by at most 1 % of the model's cell size.
bool same_corner(double file_value, double model_value, double model_cellsize);
// True when two cell sizes are equal up to rounding (relative 1e-9).
bool same_cell_size(double file_value, double model_value);
// The float a value becomes when a float file is written, widened back to
// double: the nearest float, the largest float for a value less than half a
// float step beyond it, an infinity beyond that.
double as_float(double value);
// True when a header value read from a binary float file (a float widened
// to double) is the model's value as a float holds it.
bool same_as_float(double file_value, double model_value);
// True when header values 1..5 (index 0 unused) of a grid or stack file of
// the given format (grid_file_codes) place it on the model grid of ncols x
// nrows cells of cellsize from the lower-left corner xllcorner/yllcorner:
// the same whole numbers of columns and rows, corners within 1 % of a cell
// (same_corner) and the same cell size (same_cell_size). A binary float
// file holds its header as floats, which far from the origin place a corner
// up to half a metre off: it lies on the model grid also when its corners
// and cell size are the model's as a float holds them (same_as_float), as
// in every float file the model writes.
bool header_on_grid(const double* header, int format, int ncols, int nrows, double xllcorner,
                    double yllcorner, double cellsize);
// True when the sixth header value of a binary grid or stack file marks it
// as one: -9999, or the model's own nodata value.
bool is_binary_nodata(double sixth_value, double model_nodata);
// The same for the sixth value of a binary float file, which holds the
// model's nodata value as a float holds it (a nodata value of no float, such
// as -3.40282346639e+38, as the nearest one).
bool is_binary_float_nodata(float sixth_value, double model_nodata);
// Bytes from the file's position to its end; -1 when it cannot be told.
std::int64_t bytes_left(std::FILE* file);
// How many values of a file's format fit into `bytes` (ASCII: one character
// and one separator each, the last without separator), i.e. the index from 0
// of the first value that cannot be there.
double first_value_beyond(std::int64_t bytes, int format);
// How many numbers number_scanner reads from the file's position on before
// one fails or the file ends (the position is kept).
double first_unreadable_value(std::FILE* file);
// The grid readers' message for a grid of rows x cols values of format
// (ASCII or binary) whose file, from its position on, cannot hold them: for
// ASCII the row and column of the first value that cannot be read, for
// binary files that of a grid on the model grid (regular) or of one to be
// resampled. Empty when the rest of the file can hold them, or when its size
// cannot be told (the reads will tell). The position is kept.
std::string grid_beyond_file_text(std::FILE* file, const std::string& path, int format,
                                  double rows, double cols, bool regular);
// The last n characters of text (all of it when it is shorter).
std::string last_chars(const std::string& text, std::size_t n);
