// Grid files of the model object: reading ASCII, binary double and float,
// GIF and netCDF grids onto the model grid, and writing grids as ASCII,
// binary or netCDF files.
//
// ASCII grid: six header lines (ncols, nrows, xllcorner, yllcorner, cellsize,
// nodata_value: a word and a number each; only the numbers count), then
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
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "framework/comm/comm.h"
#include "framework/decomposition_types.h"
#include "framework/gif_reader.h"
#include "framework/grid_file_io.h"
#include "framework/grid_pool.h"
#include "framework/modelobject.h"
#include "framework/netcdf_grid.h"
#include "framework/resampling.h"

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

bool parse_number(std::string_view word, double& value) {
  const char* b = word.data();
  const char* e = word.data() + word.size();
  if (b != e && *b == '+') {
    ++b;
    if (b != e && (*b == '-' || *b == '+')) return false;
  }
  if (b == e) return false;
  const auto result = std::from_chars(b, e, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Beyond the range of doubles: what strtod gives (0 or +-HUGE_VAL).
    value = std::strtod(std::string(word).c_str(), nullptr);
    return result.ptr == e;
  }
  return result.ec == std::errc() && result.ptr == e;
}

bool number_scanner::next_number(double& value) {
  const char* b = nullptr;
  const char* e = nullptr;
  if (!next_token(b, e)) return false;
  return parse_number(std::string_view(b, static_cast<std::size_t>(e - b)), value);
}

void append_g(std::string& out, double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  out.append(text, result.ptr);
}

std::string format_header_value(double value) {
  char text[512];
  std::snprintf(text, sizeof text, "%lf", value);
  double back = 0;
  if (std::isfinite(value) && (!parse_number(text, back) || back != value)) {
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
  }
  return text;
}

bool same_corner(double file_value, double model_value, double model_cellsize) {
  return std::fabs(file_value - model_value) <= 0.01 * std::fabs(model_cellsize);
}

bool same_cell_size(double file_value, double model_value) {
  return std::fabs(file_value - model_value) <= 1e-9 * std::fabs(model_value);
}

std::string last_chars(const std::string& text, std::size_t n) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

// ---------------------------------------------------------------------------
// Reading grids

namespace {

using namespace grid_file_codes;

constexpr int kOpenRetries = 5;
constexpr int kRetryMilliseconds = 200;

// A row-pointer view of a grid with rows and columns from 0 (row r, column
// c of the view is row r + 1, column c + 1 of the grid), for the helpers
// that address the model grid from 0. Null rows stay null.
std::vector<double*> zero_based_view(double* const* grid, int rows) {
  std::vector<double*> view(static_cast<std::size_t>(std::max(rows, 0)), nullptr);
  if (grid == nullptr) return view;
  for (int r = 0; r < rows; ++r) {
    if (grid[r + 1] != nullptr) view[static_cast<std::size_t>(r)] = grid[r + 1] + 1;
  }
  return view;
}

}  // namespace

void modelobject::set_georeference(double** grid, double x, double y, double cell_size) {
  georef_grid = grid;
  georef_x_origin = x;
  georef_y_origin = y;
  georef_cellsize = cell_size;
}

void modelobject::read_grid(const std::string& file_name, Matrix& grid, int fill_code,
                            bool allocate, bool verbose, double default_value, bool neighbours,
                            bool keep_whole, bool local, bool halo) {
  ctrl_c_rearm_scope sigint_guard;
  DiagStream& diag = *log;
  const bool distributed = size > 1 && !local;

  std::string path = file_name;
  int format = -1;
  stdio_file file;
  if (rank == 0) {
    // A netCDF reference (a '<' after the first character) is prefixed and
    // tested by its file part only.
    std::string reference_rest;
    if (const std::size_t lt = path.find('<'); lt != std::string::npos && lt > 0) {
      reference_rest = path.substr(lt);
      path.resize(lt);
    }
    prefix_path(initial_state_directory, path);

    // Open, retrying while another program may still be writing the file.
    for (int retries_left = kOpenRetries;; --retries_left) {
      file.reset(std::fopen(path.c_str(), "rb"));
      if (file) break;
      if (retries_left == 0) {
        diag << "FATAL: still error opening " << path << " - no retry." << DiagStream::kEndEntry;
        throw kOpenError;
      }
      diag << "FATAL: error opening " << path << ". Will try again in " << kRetryMilliseconds
           << " ms... (retriesleft = " << retries_left << ")" << DiagStream::kEndEntry;
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMilliseconds));
    }
    format = classify_grid_file(diag, file.get(), path);
    std::rewind(file.get());
    if (verbose) diag << "reading " << path << " for " << name << "..." << DiagStream::kEndEntry;
    read_grid_header(diag, file.get(), path, format);
    path += reference_rest;
  }
  if (distributed) broadcast_grid_header(path, format);

  // A regular grid lies on the model grid: the same size, the same corner
  // (up to 1 % of a cell) and the same cell size. Any other is resampled.
  const bool regular = header_on_model_grid();
  const bool binary = format == kBinaryDouble || format == kBinaryFloat;
  const bool collective_strips = distributed && binary && fill_code == 0 && !keep_whole && regular;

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
    throw kContentError;
  } else if (grid.first_row() > r0 || grid.last_row() < r1 || grid.last_col() < ncols) {
    diag << "FATAL: error reading grid " << path << ": the grid given holds rows "
         << static_cast<long long>(grid.first_row()) << " to "
         << static_cast<long long>(grid.last_row()) << " and columns up to "
         << static_cast<long long>(grid.last_col()) << ", but rows " << r0 << " to " << r1
         << " and columns up to " << ncols << " are needed" << DiagStream::kEndEntry;
    throw kContentError;
  }

  if (collective_strips) {
    if (rank == 0 && !close_checked(file)) {
      diag << "FATAL: error closing grid " << path << DiagStream::kEndEntry;
      throw kCloseError;
    }
    read_grid_strips_collectively(path, format, grid);
  } else if (rank == 0) {
    read_whole_grid(file.get(), path, format, grid.rows(), regular);
    if (!close_checked(file)) {
      diag << "FATAL: error closing grid " << path << DiagStream::kEndEntry;
      throw kCloseError;
    }
    if (fill_code == 1 || fill_code == 2) {
      const GridGeometry model{ncols, nrows, xllcorner, yllcorner, cellsize, nodata};
      std::vector<double*> view = zero_based_view(grid.rows(), nrows);
      std::vector<double*> reference;
      if (grid_pool != nullptr && grid_pool[1].grid != nullptr) {
        reference = zero_based_view(grid_pool[1].grid, nrows);
      }
      fill_holes(diag, view.data(), reference.empty() ? nullptr : reference.data(), model,
                 grid_header[6], fill_code, default_value, neighbours, verbose, path);
    }
  }
  if (distributed && !collective_strips) scatter_grid_strips(grid, keep_whole, halo);
  if (distributed && halo) exchange_grid_halo(grid);
}

int modelobject::classify_grid_file(DiagStream& diag, std::FILE* file, const std::string& path) {
  std::array<unsigned char, 48> start{};
  const std::size_t got = std::fread(start.data(), 1, start.size(), file);
  const char* sig = reinterpret_cast<const char*>(start.data());
  std::size_t leading = 0;
  while (leading < 4 && start[leading] != 0) ++leading;
  double sixth_double = 0;
  float sixth_float = 0;
  std::memcpy(&sixth_double, start.data() + 40, sizeof sixth_double);
  std::memcpy(&sixth_float, start.data() + 20, sizeof sixth_float);
  if (leading >= 3 && (std::memcmp(sig + 1, "HDF", 3) == 0 || std::memcmp(sig, "CDF", 3) == 0)) {
    return kNetcdf;
  }
  if (std::memcmp(sig, "ncol", 4) == 0 || std::memcmp(sig, "NCOL", 4) == 0) return kAscii;
  if (got >= 48 && sixth_double == -9999.0) return kBinaryDouble;
  if (got >= 24 && sixth_float == -9999.0f) return kBinaryFloat;
  if (std::memcmp(sig, "GIF8", 4) == 0) return kGif;
  diag << "FATAL: could not recognise file format (neither ascii, nor single, double, or GIF) for "
       << path << DiagStream::kEndEntry;
  throw kContentError;
}

void modelobject::read_grid_header(DiagStream& diag, std::FILE* file, const std::string& path,
                                   int format) {
  grid_header.fill(0);
  if (format == kAscii) {
    number_scanner scanner(file, 4096);
    std::string word;
    for (int j = 1; j <= 6; ++j) {
      if (!scanner.next_word(word) || !scanner.next_number(grid_header[j])) {
        diag << "FATAL: error reading ascii value #" << j << " from " << path << DiagStream::kEndEntry;
        throw kContentError;
      }
    }
    // The values follow the header: continue at the first byte behind it.
    std::fseek(file, static_cast<long>(scanner.consumed()), SEEK_SET);
  } else if (format == kBinaryDouble) {
    if (std::fread(&grid_header[1], sizeof(double), 12, file) != 12) {
      diag << "FATAL: error reading double value from the header of " << path << DiagStream::kEndEntry;
      throw kContentError;
    }
  } else if (format == kBinaryFloat) {
    for (int i = 1; i <= 12; ++i) {
      float v = 0;
      if (std::fread(&v, sizeof v, 1, file) != 1) {
        diag << "FATAL: error reading double value #" << i << " from the header of " << path
             << DiagStream::kEndEntry;
        throw kContentError;
      }
      grid_header[i] = v;
    }
  } else {
    // GIF images and netCDF grids carry no header of this kind.
    set_model_grid_header();
  }
}

void modelobject::read_whole_grid(std::FILE* file, const std::string& path, int format,
                                  double** target, bool regular) {
  DiagStream& diag = *log;
  const std::array<double, 13>& header = grid_header;
  const GridGeometry model{ncols, nrows, xllcorner, yllcorner, cellsize, nodata};
  const double file_nodata = header[6];
  // Cells holding the file's own nodata value take the model's, so that
  // they are no data in the model (and in the resampling) as well.
  const bool convert_nodata = file_nodata != nodata;

  if (format == kGif) {
    Georeference georeference{georef_x_origin, georef_y_origin, georef_cellsize, nullptr};
    std::vector<double*> mask;
    if (georef_grid != nullptr) {
      mask = zero_based_view(georef_grid, nrows);
      georeference.grid = mask.data();
    }
    std::vector<double*> view = zero_based_view(target, nrows);
    const GifConversion conversion{gif_factor_1, gif_exponent_1, gif_threshold_class,
                                   gif_factor_2, gif_exponent_2};
    read_gif_grid(diag, path, georeference, model, view.data(), conversion);
    georef_x_origin = georeference.x;
    georef_y_origin = georeference.y;
    georef_cellsize = georeference.cell_size;
    return;
  }

  if (format == kNetcdf) {
    if (!netcdf_reader) {
      diag << "FATAL: error reading netCDF grid " << path << ": no netCDF reader"
           << DiagStream::kEndEntry;
      throw kContentError;
    }
    std::string reference = path;
    std::vector<double> values;
    int rows = nrows;
    int cols = ncols;
    netcdf_reader->read_variable(reference, values, rows, cols, nodata);
    const bool no_georeference =
        (georef_x_origin == 0 && georef_y_origin == 0 && georef_cellsize == 0 &&
         georef_grid == nullptr) ||
        (georef_x_origin == 9999 && georef_y_origin == 9999 && georef_cellsize == 9999);
    if (no_georeference) {
      if (rows != nrows || cols != ncols) {
        diag << "FATAL: error assigning cell values from a netCDF file to Ruvel grids from file "
             << path << ". number of columns (" << cols << ") and/or rows (" << rows
             << ") in nc-file not matching those in Ruvel (" << ncols << " and " << nrows
             << " resp.).\n"
             << " If the error occurs in interpolation method 9, please define xllcorner, "
                "yllcorner and cellsize in the x-, y- and z header rows of the input file for "
                "interpolation"
             << DiagStream::kEndEntry;
        throw kContentError;
      }
      for (int r = 1; r <= nrows; ++r) {
        if (target[r] == nullptr) continue;
        for (int c = 1; c <= ncols; ++c) {
          const bool masked = georef_grid != nullptr && georef_grid[r] != nullptr &&
                              georef_grid[r][c] == nodata;
          target[r][c] = masked ? nodata
                                : values[static_cast<std::size_t>(c - 1) * rows + (r - 1)];
        }
      }
      return;
    }
    const double x0 = georef_x_origin - georef_cellsize / 2;
    const double y0 = georef_y_origin - georef_cellsize / 2;
    require_resampling_coverage(diag, path, cols, rows, x0, y0, georef_cellsize, model);
    Matrix source = matrix(1, rows, 1, cols, rows);
    for (int r = 1; r <= rows; ++r) {
      for (int c = 1; c <= cols; ++c) {
        source[r][c] = values[static_cast<std::size_t>(c - 1) * rows + (r - 1)];
      }
    }
    resample_bilinear(source.rows(), 1, cols, 1, rows, x0, y0, georef_cellsize, xllcorner,
                      yllcorner, cellsize, target, 1, ncols, 1, nrows, georef_grid);
    return;
  }

  // ASCII and binary grids: the file stands behind the header.
  const int file_rows = regular ? nrows : static_cast<int>(std::floor(header[2]));
  const int file_cols = regular ? ncols : static_cast<int>(std::floor(header[1]));
  Matrix source;
  double** into = target;
  if (!regular) {
    if (!(header[1] >= 1 && header[2] >= 1 && header[1] < 2147483647.0 &&
          header[2] < 2147483647.0)) {
      diag << "FATAL: error reading grid " << path << ": the header gives " << header[1]
           << " columns and " << header[2] << " rows" << DiagStream::kEndEntry;
      throw kContentError;
    }
    require_resampling_coverage(diag, path, file_cols, file_rows, header[3], header[4],
                                header[5], model);
    source = matrix(1, file_rows, 1, file_cols, file_rows);
    into = source.rows();
  }

  if (format == kAscii) {
    number_scanner scanner(file);
    for (int r = 1; r <= file_rows; ++r) {
      double* row = into[r];
      for (int c = 1; c <= file_cols; ++c) {
        if (!scanner.next_number(row[c])) {
          diag << "FATAL: error reading ascii grid " << path << " in ASCII-Format in row " << r
               << ", col " << c << DiagStream::kEndEntry;
          throw kContentError;
        }
      }
    }
  } else {
    const bool doubles = format == kBinaryDouble;
    std::vector<float> row_buffer(doubles ? 0 : static_cast<std::size_t>(file_cols) + 1);
    const auto n = static_cast<std::size_t>(file_cols);
    for (int r = 1; r <= file_rows; ++r) {
      double* row = into[r];
      bool ok = false;
      if (doubles) {
        ok = std::fread(row + 1, sizeof(double), n, file) == n;
      } else {
        ok = std::fread(row_buffer.data(), sizeof(float), n, file) == n;
        if (ok) {
          for (int c = 1; c <= file_cols; ++c) row[c] = row_buffer[static_cast<std::size_t>(c - 1)];
        }
      }
      if (!ok) {
        if (regular) {
          diag << "FATAL: error reading double grid " << path << DiagStream::kEndEntry;
        } else {
          diag << "FATAL: error reading (irregular) float  grid " << path << DiagStream::kEndEntry;
        }
        throw kContentError;
      }
    }
  }

  if (convert_nodata) {
    for (int r = 1; r <= file_rows; ++r) {
      double* row = into[r];
      for (int c = 1; c <= file_cols; ++c) {
        if (row[c] == file_nodata) row[c] = nodata;
      }
    }
  }
  if (!regular) {
    resample_bilinear(source.rows(), 1, file_cols, 1, file_rows, header[3], header[4], header[5],
                      xllcorner, yllcorner, cellsize, target, 1, ncols, 1, nrows, georef_grid);
  }
}

// ---------------------------------------------------------------------------
// Writing grids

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
}

bool modelobject::header_on_model_grid() const {
  return std::floor(grid_header[1]) == ncols && std::floor(grid_header[2]) == nrows &&
         same_corner(grid_header[3], xllcorner, cellsize) &&
         same_corner(grid_header[4], yllcorner, cellsize) &&
         same_cell_size(grid_header[5], cellsize);
}

void modelobject::write_netcdf_levels(const std::string& path, bool double_values, int levels,
                                      const std::function<const double*(int, int)>& cell) {
  if (!netcdf_writer) {
    *log << "FATAL: error creating " << path << " for writing in netCDF: no netCDF writer"
         << DiagStream::kEndEntry;
    throw kCreateError;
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
  if (std::fflush(file.get()) != 0) write_error(path, kWriteError);
  if (!close_checked(file)) {
    *log << "FATAL: error closing " << path << DiagStream::kEndEntry;
    throw kWriterCloseError;
  }
}

void modelobject::write_grid_file(const std::string& file_name, double** grid, bool ascii,
                                  bool double_values, bool netcdf, bool partial) {
  ctrl_c_rearm_scope sigint_guard;
  DiagStream& diag = *log;
  std::string path = file_name;
  prefix_path(default_output_directory, path);

  auto extent_of = [&](int r, int& first, int& last) {
    if (row_extents != nullptr) {
      first = row_extents[r].first_col;
      last = row_extents[r].last_col;
    } else {
      first = 1;
      last = ncols;
    }
  };

  if (netcdf) {
    write_netcdf_levels(path, double_values, 1, [grid](int r, int c) -> const double* {
      return grid != nullptr && grid[r] != nullptr ? &grid[r][c] : nullptr;
    });
    return;
  }

  // Cells outside the row extents become nodata in the caller's grid.
  if (!partial && grid != nullptr) {
    for (int r = 1; r <= nrows; ++r) {
      double* row = grid[r];
      if (row == nullptr) continue;
      int first = 1, last = ncols;
      extent_of(r, first, last);
      for (int c = 1; c <= ncols; ++c) {
        if (last < 1 || c < first || c > last) row[c] = nodata;
      }
    }
  }

  set_model_grid_header();

  if (ascii) {
    stdio_file file(std::fopen(path.c_str(), "w"));
    if (!file) {
      diag << "FATAL: error creating " << path << " for writing in text mode." << DiagStream::kEndEntry;
      throw kCreateError;
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(ncols) * 14 + 16);
    text += "ncols\t" + std::to_string(ncols) + "\nnrows\t" + std::to_string(nrows) +
            "\nxllcorner\t" + format_header_value(xllcorner) + "\nyllcorner\t" +
            format_header_value(yllcorner) + "\ncellsize\t" + format_header_value(cellsize) +
            "\nnodata_value\t" + format_header_value(nodata) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
      write_error(path, kWriteError);
    }
    for (int r = 1; r <= nrows; ++r) {
      text.clear();
      const double* row = grid != nullptr ? grid[r] : nullptr;
      for (int c = 1; c <= ncols; ++c) {
        if (row != nullptr) {
          append_g(text, row[c]);
        } else if (partial) {
          text += "-9999";
        } else {
          append_g(text, nodata);
        }
        text += c < ncols ? '\t' : '\n';
      }
      if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
        write_error(path, kWriteError);
      }
    }
    finish_written_file(file, path);
    return;
  }

  stdio_file file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    diag << "FATAL: error creating " << path << " for writing in binary mode." << DiagStream::kEndEntry;
    throw kCreateError;
  }
  const std::size_t value_bytes = double_values ? sizeof(double) : sizeof(float);
  auto write_values = [&](const double* values, std::size_t count) {
    if (!write_binary_values(file.get(), values, count, double_values)) {
      write_error(path, kWriteError);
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
    int first = 1, last = ncols;
    extent_of(r, first, last);
    if (partial && last < 1) {
      for (int c = 1; c <= ncols; ++c) stats_add(row[c], 1.0);
    } else {
      const int from = std::max(first, 1);
      const int to = std::min(last, ncols);
      const double* weights =
          partial && cell_weight_grid != nullptr ? cell_weight_grid[r] : nullptr;
      for (int c = from; c <= to; ++c) stats_add(row[c], weights != nullptr ? weights[c] : 1.0);
    }
    write_values(row + 1, static_cast<std::size_t>(ncols));
  }
  const accumulated_statistics s = stats_result();
  grid_header[7] = s.count;
  grid_header[8] = s.minimum;
  grid_header[9] = s.maximum;
  grid_header[10] = s.sum;
  grid_header[11] = s.mean;
  grid_header[12] = s.std_dev;
  if (std::fseek(file.get(), static_cast<long>(6 * value_bytes), SEEK_SET) != 0) {
    write_error(path, kWriteError);
  }
  write_values(&grid_header[7], 6);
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
    *log << "FATAL: error opening " << path << DiagStream::kEndEntry;
    throw kOpenError;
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
    throw kContentError;
  }
  if (!closed) {
    diag << "FATAL: error closing grid " << path << DiagStream::kEndEntry;
    throw kCloseError;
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
