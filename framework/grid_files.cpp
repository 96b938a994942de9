// Grid files of the model object: reading ASCII, binary double and float,
// GIF and netCDF grids onto the model grid, and writing grids as ASCII,
// binary or netCDF files.
//
// ASCII grid: six header lines (ncols, nrows, xllcorner, yllcorner, cellsize,
// nodata_value: a word and a number each; only the numbers count, except
// that the keys "xllcenter" and "yllcenter" give the centre of the
// south-west cell in place of its corner), then
// nrows rows of ncols numbers, the northern row first. Recognised by its
// first four bytes "ncol" or "NCOL".
// Binary grid: twelve header values (the six above, then count, minimum,
// maximum, sum, mean and standard deviation of the written cells), then the
// rows; all values doubles or all floats in the machine's byte order.
// Recognised only when the sixth header value is -9999.
// GIF images ("GIF8") and netCDF files ("CDF", "\x89HDF"; named as file
// name + "<" + variable + ">" + time index) are decoded by their own
// readers and placed on the model grid by the georeference.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <omp.h>
#include <sstream>
#include <thread>

#include <cerrno>

#include "framework/error_codes.h"
#include "framework/agreed_step.h"
#include "framework/comm/comm.h"
#include "framework/decomposition_types.h"
#include "framework/gif_reader.h"
#include "framework/grid_file_io.h"
#include "framework/grid_file_reader.h"
#include "framework/grid_pool.h"
#include "framework/modelobject.h"
#include "framework/netcdf_grid.h"
#include "framework/output_file.h"
#include "framework/region_exceptions.h"
#include "framework/resampling.h"
#include "framework/storage_content_file.h"

// ---------------------------------------------------------------------------
// Shared helpers

bool close_checked(stdio_file& file) {
  std::FILE* f = file.release();
  return f == nullptr || std::fclose(f) == 0;
}

bool write_binary_values(std::FILE* file, const double* values, std::size_t count,
                         bool as_doubles) {
  if (as_doubles) return std::fwrite(values, sizeof(double), count, file) == count;
  std::vector<float> f(values, values + count);
  return std::fwrite(f.data(), sizeof(float), count, file) == count;
}

namespace {

inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

number_scanner::number_scanner(std::FILE* file, std::size_t buffer_bytes)
    : file_(file), buffer_(std::max<std::size_t>(buffer_bytes, 4096)) {}

bool number_scanner::refill() {
  if (eof_) return false;
  // Keep the unread rest (a word cut by the end of the buffer) at the front.
  const std::size_t rest = end_ - pos_;
  if (rest > 0 && pos_ > 0) std::memmove(buffer_.data(), buffer_.data() + pos_, rest);
  consumed_before_ += pos_;
  pos_ = 0;
  end_ = rest;
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);  // a very long word
  const std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
  end_ += got;
  if (got == 0) eof_ = true;
  return got > 0;
}

bool number_scanner::next_token(const char*& begin, const char*& end) {
  for (;;) {
    while (pos_ < end_ && is_blank(buffer_[pos_])) ++pos_;
    if (pos_ < end_) break;
    if (!refill()) return false;
  }
  for (;;) {
    std::size_t stop = pos_;
    while (stop < end_ && !is_blank(buffer_[stop])) ++stop;
    if (stop < end_ || eof_) {
      begin = buffer_.data() + pos_;
      end = buffer_.data() + stop;
      pos_ = stop;
      return true;
    }
    // The word may go on behind the buffer.
    if (!refill()) {
      begin = buffer_.data() + pos_;
      end = buffer_.data() + end_;
      pos_ = end_;
      return true;
    }
  }
}

bool number_scanner::next_word(std::string& word) {
  const char* b = nullptr;
  const char* e = nullptr;
  if (!next_token(b, e)) return false;
  word.assign(b, e);
  return true;
}

bool number_scanner::next_number(double& value) {
  const char* b = nullptr;
  const char* e = nullptr;
  if (!next_token(b, e)) return false;
  return static_cast<bool>(
      scan_double(std::string_view(b, static_cast<std::size_t>(e - b)), value, kGridNumberFormat));
}

void append_g(std::string& out, double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  out.append(text, result.ptr);
}

bool write_text_rows(std::FILE* file, int first, int last,
                     const std::function<void(int, std::string&)>& format_row) {
  const int threads = omp_in_parallel() ? 1 : std::max(1, omp_get_max_threads());
  if (threads == 1 || last <= first) {
    std::string text;
    for (int r = first; r <= last; ++r) {
      text.clear();
      format_row(r, text);
      if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) return false;
    }
    return true;
  }
  // Blocks of rows go through two buffers in one parallel region: the
  // threads format a block into one buffer, then one of them writes it while
  // the others format the next block into the other buffer. The barrier at
  // the end of each block's loop also waits for the write of the block
  // before, so a buffer is not refilled while it is written, and blocks are
  // written in row order. A block per round keeps the text in memory small.
  // A row that cannot be formatted (its exception is thrown after the
  // region) ends the writing: the blocks after it are neither formatted nor
  // written, but every thread still passes every block's barrier.
  const int block = 8 * threads;
  const int blocks = (last - first) / block + 1;
  std::array<std::vector<std::string>, 2> texts;
  for (std::vector<std::string>& t : texts) t.resize(static_cast<std::size_t>(block));
  bool written = true;  // set by the writing thread; the barriers order its blocks
  region_exceptions errors;
#pragma omp parallel num_threads(threads)
  for (int b = 0; b < blocks; ++b) {
    std::vector<std::string>& buffer = texts[static_cast<std::size_t>(b % 2)];
    const int start = first + b * block;
    const int count = std::min(block, last - start + 1);
#pragma omp for schedule(dynamic, 4)
    for (int i = 0; i < count; ++i) {
      errors.run([&] {
        std::string& text = buffer[static_cast<std::size_t>(i)];
        text.clear();
        format_row(start + i, text);
      });
    }
#pragma omp single nowait
    for (int i = 0; i < count && written && !errors.failed(); ++i) {
      const std::string& text = buffer[static_cast<std::size_t>(i)];
      written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    }
  }
  errors.rethrow();
  return written;
}

std::string format_header_value(double value) {
  char text[512];
  std::snprintf(text, sizeof text, "%lf", value);
  double back = 0;
  if (std::isfinite(value) && (!scan_double(text, back, kGridNumberFormat) || back != value)) {
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
  }
  return text;
}

bool place_centre_header_at_corner(const std::string& key3, const std::string& key4,
                                   double* header) {
  auto is = [](const std::string& key, std::string_view expected) {
    return key.size() == expected.size() &&
           std::equal(key.begin(), key.end(), expected.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  if (!is(key3, "xllcenter") || !is(key4, "yllcenter")) return false;
  header[3] -= header[5] / 2;
  header[4] -= header[5] / 2;
  return true;
}

std::string header_not_finite(const std::string* keys, const double* header) {
  static const std::string kNames[7] = {"",          "ncols",    "nrows",       "xllcorner",
                                        "yllcorner", "cellsize", "nodata_value"};
  const std::string* key = keys != nullptr ? keys : kNames;
  std::ostringstream text;
  auto value = [&](int i) -> std::ostringstream& {
    text << key[i] << " " << header[i];
    return text;
  };
  for (int i = 3; i <= 6; ++i) {
    if (std::isfinite(header[i])) continue;
    text << "header value ";
    value(i) << " is not a finite number";
    return text.str();
  }
  double placed[7];
  std::copy(header, header + 7, placed);
  place_centre_header_at_corner(key[3], key[4], placed);
  // x: corner value 3, column count 1; y: corner value 4, row count 2.
  for (const int corner : {3, 4}) {
    const int count = corner - 2;
    const char* axis = corner == 3 ? "x" : "y";
    if (!std::isfinite(placed[corner])) {
      text << "header values ";
      value(corner) << " and ";
      value(5) << " give a lower-left corner " << axis << " of " << placed[corner]
               << ", which is not a finite number";
      return text.str();
    }
    const double cells = std::floor(header[count]);
    if (!(cells >= 1 && cells <= 2147483647.0)) continue;
    const double far = placed[corner] + cells * header[5];
    if (!std::isfinite(far)) {
      text << "header values ";
      value(corner) << ", ";
      value(count) << " and ";
      value(5) << " give an upper-right corner " << axis << " of " << far
               << ", which is not a finite number";
      return text.str();
    }
  }
  return {};
}

bool same_corner(double file_value, double model_value, double model_cellsize) {
  return std::fabs(file_value - model_value) <= 0.01 * std::fabs(model_cellsize);
}

bool same_cell_size(double file_value, double model_value) {
  return std::fabs(file_value - model_value) <= 1e-9 * std::fabs(model_value);
}

double as_float(double value) {
  constexpr double largest = std::numeric_limits<float>::max();
  // Half a float step above the largest float: what lies below it rounds
  // to the largest float, as a conversion to float rounds (a GIS nodata
  // value of -3.40282346639e+38 is written as the lowest float).
  constexpr double rounds_to_largest = largest + 0x1p103;
  if (std::isnan(value) || std::fabs(value) <= largest) {
    return static_cast<double>(static_cast<float>(value));
  }
  return std::fabs(value) < rounds_to_largest ? std::copysign(largest, value)
                                              : std::copysign(HUGE_VAL, value);
}

bool same_as_float(double file_value, double model_value) {
  // A value beyond the float range has no float that holds it.
  const double held = as_float(model_value);
  return std::isfinite(held) && held == file_value;
}

bool header_on_grid(const double* header, int format, int ncols, int nrows, double xllcorner,
                    double yllcorner, double cellsize) {
  const bool floats = format == grid_file_codes::kBinaryFloat;
  const auto corner = [&](double file_value, double model_value) {
    return same_corner(file_value, model_value, cellsize) ||
           (floats && same_as_float(file_value, model_value));
  };
  return std::floor(header[1]) == ncols && std::floor(header[2]) == nrows &&
         corner(header[3], xllcorner) && corner(header[4], yllcorner) &&
         (same_cell_size(header[5], cellsize) || (floats && same_as_float(header[5], cellsize)));
}

bool is_binary_nodata(double sixth_value, double model_nodata) {
  return sixth_value == -9999.0 || sixth_value == model_nodata;
}

bool is_binary_float_nodata(float sixth_value, double model_nodata) {
  return is_binary_nodata(sixth_value, model_nodata) || same_as_float(sixth_value, model_nodata);
}

std::int64_t bytes_left(std::FILE* file) {
  const long here = std::ftell(file);
  if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(file);
  std::fseek(file, here, SEEK_SET);
  return end < here ? 0 : static_cast<std::int64_t>(end - here);
}

double first_unreadable_value(std::FILE* file) {
  const long here = std::ftell(file);
  number_scanner scanner(file, 1 << 16);
  double count = 0;
  double ignored = 0;
  while (scanner.next_number(ignored)) ++count;
  std::fseek(file, here, SEEK_SET);
  return count;
}

std::string grid_beyond_file_text(std::FILE* file, const std::string& path, int format,
                                  double rows, double cols, bool regular) {
  const std::int64_t bytes = bytes_left(file);
  if (bytes < 0 || rows * cols <= first_value_beyond(bytes, format)) return {};
  if (format == grid_file_codes::kAscii) {
    const double fits = first_unreadable_value(file);
    const auto row = static_cast<std::int64_t>(std::floor(fits / cols)) + 1;
    const auto col = static_cast<std::int64_t>(fits - static_cast<double>(row - 1) * cols) + 1;
    return "error reading ascii grid " + path + " in ASCII-Format in row " + std::to_string(row) +
           ", col " + std::to_string(col);
  }
  return regular ? "error reading double grid " + path
                 : "error reading (irregular) float  grid " + path;
}

double first_value_beyond(std::int64_t bytes, int format) {
  if (format == grid_file_codes::kAscii) {
    // A value takes a character and a separator, the last one no separator.
    return std::floor((static_cast<double>(bytes) + 1) / 2);
  }
  const double value_bytes = format == grid_file_codes::kBinaryDouble ? 8 : 4;
  return std::floor(static_cast<double>(bytes) / value_bytes);
}

std::string last_chars(const std::string& text, std::size_t n) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

// ---------------------------------------------------------------------------
// Reading grids

namespace {

using namespace grid_file_codes;

}  // namespace

void modelobject::set_georeference(double** grid, double x, double y, double cell_size) {
  georef_grid = grid;
  georef_x_origin = x;
  georef_y_origin = y;
  georef_cellsize = cell_size;
}

grid_file_reader modelobject::make_grid_file_reader() {
  grid_file_reader reader({ncols, nrows, xllcorner, yllcorner, cellsize, nodata}, *log, *this);
  reader.set_georeference(georef_grid, georef_x_origin, georef_y_origin, georef_cellsize);
  reader.set_gif_conversion(
      {gif_factor_1, gif_exponent_1, gif_threshold_class, gif_factor_2, gif_exponent_2});
  reader.set_netcdf_reader(netcdf_reader.get());
  return reader;
}

void modelobject::read_grid(const std::string& file_name, Matrix& grid,
                            const read_grid_options& options) {
  // Named copies rather than a structured binding: lambdas below use them.
  const int fill_code = options.fill_code;
  const bool allocate = options.allocate;
  const bool verbose = options.verbose;
  const double default_value = options.default_value;
  const bool neighbours = options.neighbours;
  const bool keep_whole = options.keep_whole;
  const bool local = options.local;
  const bool halo = options.halo;
  ctrl_c_rearm_scope sigint_guard;
  DiagStream& diag = *log;
  const bool distributed = size > 1 && !local;

  grid_file_reader reader = make_grid_file_reader();
  std::string path = file_name;
  int format = -1;
  stdio_file file;
  // Process 0 opens the file and reads its header; the others learn of a
  // failure there before they wait for the header.
  run_agreed(distributed, [&] {
    if (rank != 0) return;
    // A netCDF reference (a '<' after the first character) is prefixed and
    // tested by its file part only.
    std::string reference_rest;
    if (const std::size_t lt = path.find('<'); lt != std::string::npos && lt > 0) {
      reference_rest = path.substr(lt);
      path.resize(lt);
    }
    prefix_path(initial_state_directory, path);

    file = reader.open(path);
    format = reader.classify(file.get(), path);
    std::rewind(file.get());
    if (verbose) diag << "reading " << path << " for " << name << "..." << DiagStream::kEndEntry;
    reader.read_header(file.get(), path, format);
    // A grid on the model grid is read into a grid of the model's size,
    // which the zone grid's header itself set: a file that cannot hold the
    // values is refused before anything is allocated for them, with the
    // message its reading would end with.
    if ((format == kAscii || format == kBinaryDouble || format == kBinaryFloat) &&
        reader.header_on_model_grid(format)) {
      const std::string text = grid_beyond_file_text(file.get(), path, format, nrows, ncols, true);
      if (!text.empty()) {
        diag << "FATAL: " << text << DiagStream::kEndEntry;
        throw err::kGridContent;
      }
    }
    grid_header = reader.header();
    path += reference_rest;
  });
  if (distributed) broadcast_grid_header(path, format);

  // A regular grid lies on the model grid: the same size, the same corner
  // (up to 1 % of a cell, or as a float holds it in a float file) and the
  // same cell size. Any other is resampled.
  grid_header_format = format;
  const bool regular = header_on_model_grid();
  const bool binary = format == kBinaryDouble || format == kBinaryFloat;
  const bool collective_strips = distributed && binary && fill_code == 0 && !keep_whole && regular;
  const bool check_cells = !options.cells_checked_by_caller;

  // Rows held after the read: the whole grid where one process reads it
  // (process 0 reads for everyone, or a process reads alone); otherwise this
  // process's strip, with one halo row on each side where the grid has one.
  int r0 = 1;
  int r1 = nrows;
  if (distributed && (collective_strips || rank != 0)) {
    r0 = first_row;
    r1 = last_row;
    if (halo && r0 > 1) --r0;
    if (halo && r1 < nrows) ++r1;
  }
  if (allocate) {
    grid = matrix(r0, r1, 1, ncols, nrows);
    for (int r = r0; r <= r1; ++r) std::fill_n(grid[r], ncols + 1, nodata);
  } else if (!grid) {
    diag << "FATAL: error reading grid " << path
         << " no memory allocated (pointer given to function is NULL)" << DiagStream::kEndEntry;
    throw err::kGridContent;
  } else if (grid.first_row() > r0 || grid.last_row() < r1 || grid.last_col() < ncols) {
    diag << "FATAL: error reading grid " << path << ": the grid given holds rows "
         << static_cast<long long>(grid.first_row()) << " to "
         << static_cast<long long>(grid.last_row()) << " and columns up to "
         << static_cast<long long>(grid.last_col()) << ", but rows " << r0 << " to " << r1
         << " and columns up to " << ncols << " are needed" << DiagStream::kEndEntry;
    throw err::kGridContent;
  }

  if (collective_strips) {
    run_agreed(true, [&] {
      if (rank == 0 && !close_checked(file)) {
        diag << "FATAL: error closing grid " << path << DiagStream::kEndEntry;
        throw err::kGridClose;
      }
    });
    read_grid_strips_collectively(path, format, grid);
    // Each process looks at its own rows; every process ends when one of
    // them refuses a cell.
    if (check_cells) {
      run_agreed(true, [&] { refuse_not_finite_cells(path, grid, first_row, last_row, options.state); });
    }
  } else {
    // Process 0 reads for everyone before the strips are handed out.
    run_agreed(distributed, [&] {
      if (rank != 0) return;
      reader.header() = grid_header;
      reader.read_values(file.get(), path, format, grid.rows(), regular);
      georef_x_origin = reader.georeference_x();
      georef_y_origin = reader.georeference_y();
      georef_cellsize = reader.georeference_cell_size();
      if (!close_checked(file)) {
        diag << "FATAL: error closing grid " << path << DiagStream::kEndEntry;
        throw err::kGridClose;
      }
      if (fill_code == 1 || fill_code == 2) {
        const GridGeometry model{ncols, nrows, xllcorner, yllcorner, cellsize, nodata};
        std::vector<double*> view = zero_based_view(grid.rows(), nrows);
        std::vector<double*> reference;
        if (grid_pool != nullptr && grid_pool[1].grid != nullptr) {
          reference = zero_based_view(grid_pool[1].grid, nrows);
        }
        try {
          fill_holes(diag, view.data(), reference.empty() ? nullptr : reference.data(), model,
                     grid_header[6], fill_code, default_value, neighbours, verbose, path);
        } catch (int code) {
          // A hole in a resampled grid mostly comes from a grid that does not
          // lie on the model grid: the prescribed entry names the cell only.
          if (code == err::kHoleTooBig && !regular) {
            diag << "FATAL: " << path << " does not lie on the model grid: it has "
                 << grid_header[1] << " columns, " << grid_header[2]
                 << " rows, lower-left corner " << grid_header[3] << "/" << grid_header[4]
                 << " and cell size " << grid_header[5] << ", the model grid " << ncols
                 << " columns, " << nrows << " rows, lower-left corner " << xllcorner << "/"
                 << yllcorner << " and cell size " << cellsize
                 << "; resampled onto the model grid it leaves cells without values"
                 << DiagStream::kEndEntry;
          }
          throw;
        }
      }
      // After the hole filling: a hole is filled from finite values only,
      // and a cell of the basin then holds what the run takes.
      if (check_cells) refuse_not_finite_cells(path, grid, r0, r1, options.state);
    });
  }
  if (distributed && !collective_strips) scatter_grid_strips(grid, keep_whole, halo);
  if (distributed && halo) exchange_grid_halo(grid);
}

bool modelobject::in_basin(int r, int c) const {
  double** zone = grid_pool != nullptr ? grid_pool[1].grid : nullptr;
  if (zone == nullptr || r < 1 || r > nrows || zone[r] == nullptr) return false;
  return zone[r][c] != nodata;
}

void modelobject::refuse_not_finite_cells(const std::string& path, const Matrix& grid, int first,
                                          int last, bool state) const {
  // Cells outside the basin are never used: GIS and array programs often
  // write NaN there, which is no value like a NODATA marker.
  for (int r = std::max(first, 1); r <= std::min(last, nrows); ++r) {
    if (!grid.holds_row(r)) continue;
    for (int c = 1; c <= ncols; ++c) {
      if (std::isfinite(grid[r][c]) || !in_basin(r, c)) continue;
      ::fatal(*log, err::kGridContent, state ? "the state grid " : "the input grid ", path,
              " holds ", storage_content::round_trip(grid[r][c]), " at row ", r, ", column ", c,
              state ? ": a run writes finite values only"
                    : ", a cell of the basin: a basin cell holds a finite number, or the grid's "
                      "nodata value where it has no value");
    }
  }
}

void modelobject::refuse_not_finite_cells(const std::string& file_name, double*** stack,
                                          int levels) const {
  if (stack == nullptr) return;
  for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
    if (stack[r] == nullptr) continue;
    for (int c = 1; c <= ncols; ++c) {
      if (stack[r][c] == nullptr || !in_basin(r, c)) continue;
      for (int l = 0; l <= levels; ++l) {
        if (std::isfinite(stack[r][c][l])) continue;
        std::string path = file_name;
        prefix_path(initial_state_directory, path);
        ::fatal(*log, err::kGridContent, "the state stack ", path, " holds ",
                storage_content::round_trip(stack[r][c][l]), " at row ", r, ", column ", c,
                ", level ", l, ": a run writes finite values only");
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Writing grids

std::string modelobject::ascii_grid_header() const {
  return "ncols\t" + std::to_string(ncols) + "\nnrows\t" + std::to_string(nrows) +
         "\nxllcorner\t" + format_header_value(xllcorner) + "\nyllcorner\t" +
         format_header_value(yllcorner) + "\ncellsize\t" + format_header_value(cellsize) +
         "\nnodata_value\t" + format_header_value(nodata) + "\n";
}

stdio_file modelobject::create_grid_file(const std::string& path, bool binary) {
  stdio_file file(output_file::open(path, binary ? "wb" : "w"));
  if (!file) {
    const int reason = errno;
    *log << "FATAL: error creating " << path << " for writing in " << (binary ? "binary" : "text")
         << " mode." << DiagStream::kEndEntry;
    log_output_file_reason(*log, path, reason);
    throw err::kGridCreate;
  }
  return file;
}

bool modelobject::in_row_extent(int r, int c) const {
  if (row_extents == nullptr) return true;
  const row_extent& e = row_extents[r];
  return e.last_col >= 1 && c >= e.first_col && c <= e.last_col;
}

void modelobject::blank_outside_row_extent(int r, double* row) const {
  if (row_extents == nullptr) return;
  for (int c = 1; c <= ncols; ++c) {
    if (!in_row_extent(r, c)) row[c] = nodata;
  }
}

stdio_file modelobject::create_ascii_grid_file(const std::string& path) {
  stdio_file file = create_grid_file(path, false);
  const std::string text = ascii_grid_header();
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
    write_error(path, err::kFileWrite);
  }
  return file;
}

std::int64_t modelobject::text_band_rows(int values_per_cell) const {
  // Up to 14 characters a value.
  const std::int64_t row_bytes =
      (static_cast<std::int64_t>(ncols) + 1) * std::max(values_per_cell, 1) * 14;
  return std::max<std::int64_t>(1, text_band_bytes / row_bytes);
}

void modelobject::write_grid_in_bands(const std::string& file_name, double** grid, bool partial) {
  ctrl_c_rearm_scope sigint_guard;
  std::string path = file_name;
  prefix_path(default_output_directory, path);
  set_model_grid_header();
  stdio_file file;
  // Process 0 creates the file and writes the header; a failure there is
  // known to all before the first band travels.
  run_agreed(true, [&] {
    if (rank != 0) return;
    file = create_ascii_grid_file(path);
  });
  // What a write of the gathered copy writes: the owner's value, nodata for
  // cells of no process and (unless partial) for cells outside the row
  // extents.
  auto cell_text = [&](int r, int c, bool own, std::string& text) {
    const bool inside = partial || in_row_extent(r, c);
    append_g(text, own && inside && grid[r] != nullptr ? grid[r][c] : nodata);
    text += c < ncols ? '\t' : '\n';
  };
  write_text_bands(file, path, text_band_rows(1), [&](int from, int to) {
    return decomposed_strips().gather_row_text(grid, from, to, cell_text);
  });
}

std::int64_t modelobject::value_band_rows(int values_per_cell) const {
  const std::int64_t row_bytes = (static_cast<std::int64_t>(ncols) + 1) *
                                 std::max(values_per_cell, 1) *
                                 static_cast<std::int64_t>(sizeof(double));
  return std::max<std::int64_t>(1, value_band_bytes / row_bytes);
}

void modelobject::write_binary_grid_in_bands(const std::string& file_name, double** grid,
                                             bool double_values, bool partial) {
  ctrl_c_rearm_scope sigint_guard;
  DiagStream& diag = *log;
  std::string path = file_name;
  prefix_path(default_output_directory, path);
  set_model_grid_header();
  // Without the decomposition grids no band can be gathered; every process
  // knows that alike.
  if (!decomposed_strips().distributed()) {
    ::fatal(diag, err::kNoGatheredCopy, "error writing ", path,
            ": no decomposition over several processes to gather the grid's bands from");
  }
  stdio_file file;
  bool written = true;
  auto write_values = [&](const double* values, std::size_t count) {
    if (written) written = write_binary_values(file.get(), values, count, double_values);
  };
  // Process 0 creates the file and writes the header (its statistics are
  // written over it at the end); a failure there is known to all before the
  // first band travels.
  run_agreed(true, [&] {
    if (rank != 0) return;
    file = create_grid_file(path, true);
    write_values(&grid_header[1], 12);
    if (!written) write_error(path, err::kFileWrite);
  });
  // Process 0 writes each band as a write of the gathered copy writes its
  // rows: cells outside the row extents nodata (unless partial), the
  // statistics gathered row by row in the same order. A failing write
  // leaves the rest unwritten, but process 0 still takes part in every band.
  if (rank == 0) stats_reset(nodata);
  const std::int64_t band = value_band_rows(1);
  for (std::int64_t from = 1; from <= nrows; from += band) {
    const int to = static_cast<int>(std::min<std::int64_t>(nrows, from + band - 1));
    Matrix rows = decomposed_strips().gather_grid_rows(grid, static_cast<int>(from), to);
    if (rank != 0) continue;
    for (int r = static_cast<int>(from); r <= to; ++r) {
      double* row = rows[r];
      if (!partial) blank_outside_row_extent(r, row);
      add_row_to_header_statistics(r, row, partial);
      write_values(row + 1, static_cast<std::size_t>(ncols));
    }
  }
  run_agreed(true, [&] {
    if (rank != 0) return;
    if (!written || !write_header_statistics(file.get(), double_values)) {
      write_error(path, err::kFileWrite);
    }
    finish_written_file(file, path);
  });
}

void modelobject::add_row_to_header_statistics(int r, const double* row, bool partial) {
  int first = 1;
  int last = ncols;
  if (row_extents != nullptr) {
    first = row_extents[r].first_col;
    last = row_extents[r].last_col;
  }
  if (partial && last < 1) {
    for (int c = 1; c <= ncols; ++c) stats_add(row[c], 1.0);
    return;
  }
  const double* weights = partial && cell_weight_grid != nullptr ? cell_weight_grid[r] : nullptr;
  for (int c = std::max(first, 1); c <= std::min(last, ncols); ++c) {
    stats_add(row[c], weights != nullptr ? weights[c] : 1.0);
  }
}

bool modelobject::write_header_statistics(std::FILE* file, bool double_values) {
  const accumulated_statistics s = stats_result();
  grid_header[7] = s.count;
  grid_header[8] = s.minimum;
  grid_header[9] = s.maximum;
  grid_header[10] = s.sum;
  grid_header[11] = s.mean;
  grid_header[12] = s.std_dev;
  const long value_bytes = double_values ? sizeof(double) : sizeof(float);
  return std::fseek(file, 6 * value_bytes, SEEK_SET) == 0 &&
         write_binary_values(file, &grid_header[7], 6, double_values);
}

void modelobject::write_text_bands(std::unique_ptr<std::FILE, stdio_file_closer>& file,
                                   const std::string& path, std::int64_t band,
                                   const std::function<std::string(int, int)>& band_text) {
  bool written = true;
  for (std::int64_t from = 1; from <= nrows; from += band) {
    const int to = static_cast<int>(std::min<std::int64_t>(nrows, from + band - 1));
    const std::string text = band_text(static_cast<int>(from), to);
    if (rank != 0 || !written) continue;
    written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
  }
  run_agreed(true, [&] {
    if (rank != 0) return;
    if (!written) write_error(path, err::kFileWrite);
    finish_written_file(file, path);
  });
}

void modelobject::write_grid(const std::string& file_name, double** grid, bool ascii,
                             bool double_values, bool netcdf) {
  write_grid_file(file_name, grid, ascii, double_values, netcdf, false);
}

void modelobject::write_grid_partial(const std::string& file_name, double** grid, bool ascii,
                                     bool double_values, bool netcdf) {
  write_grid_file(file_name, grid, ascii, double_values, netcdf, true);
}

void modelobject::hand_coordinates_to_netcdf_writer() {
  if (grid_pool == nullptr) return;
  const grid_pool_entry& first = grid_pool[1];
  auto column_order = [&](int index, std::vector<double>& values) -> bool {
    if (index < 1 || index >= grid_pool_table::kFullIndex) return false;
    double** g = grid_pool[index].grid;
    if (g == nullptr) return false;
    values.assign(static_cast<std::size_t>(nrows) * ncols, nodata);
    for (int c = 1; c <= ncols; ++c) {
      for (int r = 1; r <= nrows; ++r) {
        if (g[r] != nullptr) values[static_cast<std::size_t>(c - 1) * nrows + (r - 1)] = g[r][c];
      }
    }
    return true;
  };
  if (first.latitude_present && column_order(first.latitude_index, netcdf_latitude_values)) {
    netcdf_writer->set_latitude_grid(netcdf_latitude_values.data());
  }
  if (first.longitude_present && column_order(first.longitude_index, netcdf_longitude_values)) {
    netcdf_writer->set_longitude_grid(netcdf_longitude_values.data());
  }
}

void modelobject::set_model_grid_header() {
  grid_header.fill(0);
  grid_header[1] = ncols;
  grid_header[2] = nrows;
  grid_header[3] = xllcorner;
  grid_header[4] = yllcorner;
  grid_header[5] = cellsize;
  grid_header[6] = nodata;
  grid_header_format = -1;
}

bool modelobject::header_on_model_grid() const {
  return header_on_grid(grid_header.data(), grid_header_format, ncols, nrows, xllcorner, yllcorner,
                        cellsize);
}

void modelobject::write_netcdf_levels(const std::string& path, bool double_values, int levels,
                                      const std::function<const double*(int, int)>& cell) {
  if (!netcdf_writer) {
    ::fatal(*log, err::kGridCreate, "error creating ", path,
          " for writing in netCDF: no netCDF writer");
  }
  netcdf_writer->set_geometry(xllcorner, yllcorner, cellsize);
  const std::string nc_file = netcdf_file_name(path);
  const std::string variable = netcdf_variable_name(path);
  hand_coordinates_to_netcdf_writer();
  const std::size_t n = static_cast<std::size_t>(nrows) * ncols;
  std::vector<double> dvalues;
  std::vector<float> fvalues;
  for (int l = 0; l < levels; ++l) {
    dvalues.assign(double_values ? n : 0, nodata);
    fvalues.assign(double_values ? 0 : n, static_cast<float>(nodata));
    for (int c = 1; c <= ncols; ++c) {
      for (int r = 1; r <= nrows; ++r) {
        const double* values = cell(r, c);
        if (values == nullptr) continue;
        const std::size_t k = static_cast<std::size_t>(c - 1) * nrows + (r - 1);
        if (double_values) {
          dvalues[k] = values[l];
        } else {
          fvalues[k] = static_cast<float>(values[l]);
        }
      }
    }
    netcdf_writer->write_variable(double_values, dvalues.data(), fvalues.data(), nc_file,
                                  variable, nodata, nrows, ncols);
  }
}

void modelobject::finish_written_file(stdio_file& file, const std::string& path) {
  if (std::fflush(file.get()) != 0) write_error(path, err::kFileWrite);
  if (!close_checked(file)) {
    ::fatal(*log, err::kGridWriterClose, "error closing ", path);
  }
}

void modelobject::write_grid_file(const std::string& file_name, double** grid, bool ascii,
                                  bool double_values, bool netcdf, bool partial) {
  ctrl_c_rearm_scope sigint_guard;
  std::string path = file_name;
  prefix_path(default_output_directory, path);

  if (netcdf) {
    write_netcdf_levels(path, double_values, 1, [grid](int r, int c) -> const double* {
      return grid != nullptr && grid[r] != nullptr ? &grid[r][c] : nullptr;
    });
    return;
  }

  // Cells outside the row extents become nodata in the caller's grid.
  if (!partial && grid != nullptr) {
    for (int r = 1; r <= nrows; ++r) {
      if (grid[r] != nullptr) blank_outside_row_extent(r, grid[r]);
    }
  }

  set_model_grid_header();

  if (ascii) {
    stdio_file file = create_ascii_grid_file(path);
    const bool written = write_text_rows(file.get(), 1, nrows, [&](int r, std::string& line) {
      const double* row = grid != nullptr ? grid[r] : nullptr;
      for (int c = 1; c <= ncols; ++c) {
        if (row != nullptr) {
          append_g(line, row[c]);
        } else if (partial) {
          line += "-9999";
        } else {
          append_g(line, nodata);
        }
        line += c < ncols ? '\t' : '\n';
      }
    });
    if (!written) write_error(path, err::kFileWrite);
    finish_written_file(file, path);
    return;
  }

  stdio_file file = create_grid_file(path, true);
  auto write_values = [&](const double* values, std::size_t count) {
    if (!write_binary_values(file.get(), values, count, double_values)) {
      write_error(path, err::kFileWrite);
    }
  };
  write_values(&grid_header[1], 12);

  stats_reset(nodata);
  std::vector<double> row_values(static_cast<std::size_t>(ncols));
  for (int r = 1; r <= nrows; ++r) {
    const double* row = grid != nullptr ? grid[r] : nullptr;
    if (row == nullptr) {
      std::fill(row_values.begin(), row_values.end(), nodata);
      write_values(row_values.data(), row_values.size());
      continue;
    }
    add_row_to_header_statistics(r, row, partial);
    write_values(row + 1, static_cast<std::size_t>(ncols));
  }
  if (!write_header_statistics(file.get(), double_values)) write_error(path, err::kFileWrite);
  finish_written_file(file, path);
}

// ---------------------------------------------------------------------------
// Steps over several processes

void modelobject::report_multiprocess_path_missing(const char* operation, const std::string& path,
                                                   int code) {
  if (log != nullptr) {
    *log << "FATAL: " << operation << " of " << path
         << " over several processes is not available in this build" << DiagStream::kEndEntry;
  }
  throw code;
}

void modelobject::broadcast_grid_header(std::string& path, int& format) {
  comm::broadcast(path, 0);
  std::int64_t code = format;
  comm::broadcast(&code, 1, 0);
  format = static_cast<int>(code);
  comm::broadcast(&grid_header[1], 6, 0);
  comm::barrier();
}

bool modelobject::read_binary_values_shared(const std::string& path, bool doubles,
                                            std::int64_t first, std::int64_t count,
                                            std::vector<double>& values, bool& closed) {
  comm::SharedFile file;
  if (!file.open(path, comm::SharedFile::Mode::kRead)) {
    ::fatal(*log, err::kGridOpen, "error opening ", path);
  }
  const std::int64_t value_bytes = doubles ? 8 : 4;
  values.assign(static_cast<std::size_t>(count), 0.0);
  std::vector<float> fvalues(doubles ? 0 : static_cast<std::size_t>(count));
  bool ok = true;
  if (count > 0) {
    const std::int64_t offset = (first + 12) * value_bytes;
    void* buffer = doubles ? static_cast<void*>(values.data()) : static_cast<void*>(fvalues.data());
    ok = file.read_at(offset, buffer, count * value_bytes);
  }
  closed = file.close();
  if (!doubles) std::copy(fvalues.begin(), fvalues.end(), values.begin());
  return ok;
}

void modelobject::read_grid_strips_collectively(const std::string& path, int format,
                                                Matrix& grid) {
  // Every process reads the rows it holds of its strip and halo in one
  // transfer: the rows of a regular binary grid lie one after the other.
  DiagStream& diag = *log;
  int from = std::max(first_row - 1, 1);
  int to = std::min(last_row + 1, nrows);
  auto held = [&](int r) { return r < grid.table_length() && grid[r] != nullptr; };
  while (from <= to && !held(from)) ++from;
  while (to >= from && !held(to)) --to;
  const bool doubles = format == kBinaryDouble;
  const std::int64_t n = to >= from ? static_cast<std::int64_t>(to - from + 1) * ncols : 0;
  std::vector<double> values;
  bool closed = false;
  const bool ok = read_binary_values_shared(path, doubles, static_cast<std::int64_t>(from - 1) * ncols,
                                            n, values, closed);
  if (!ok) {
    diag << "FATAL: error reading double grid " << path << DiagStream::kEndEntry;
    throw err::kGridContent;
  }
  if (!closed) {
    diag << "FATAL: error closing grid " << path << DiagStream::kEndEntry;
    throw err::kGridClose;
  }
  for (int r = from; r <= to; ++r) {
    if (!held(r)) continue;
    double* row = grid[r];
    const std::size_t at = static_cast<std::size_t>(r - from) * ncols;
    for (int c = 1; c <= ncols; ++c) {
      row[c] = values[at + c - 1];
    }
  }
}

void modelobject::scatter_grid_strips(Matrix& grid, bool keep_whole, bool halo) {
  MPIScatterGrid(0, grid.rows());
  if (rank != 0 || keep_whole) return;
  // Process 0 keeps its own strip (and halo rows) only.
  int from = first_row;
  int to = last_row;
  if (halo && from > 1) --from;
  if (halo && to < nrows) ++to;
  Matrix strip = matrix(from, to, 1, ncols, nrows);
  for (int r = from; r <= to; ++r) std::copy_n(grid[r], ncols + 1, strip[r]);
  grid = std::move(strip);
}

void modelobject::exchange_grid_halo(Matrix& grid) { MPIExchangeHaloGrid(0, grid.rows()); }
