/*
 * Recognises a grid file by its first bytes, reads its header into a shared array and delivers its
 * values on the model grid, either straight into the target or through a temporary matrix that is
 * resampled. The caller drives the order: open, classify, rewind, read_header, then read_values
 * with a flag telling whether the header matches the model grid. For ASCII and binary files the
 * header array links these steps, as it supplies sizes, corner, cell size and nodata value. GIF
 * and netCDF content is placed by the georeference instead and fetched by path, not through the
 * open file. Failures are logged and thrown as codes.
 */
#include "framework/grid_file_reader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/memory_handling.h"
#include "framework/netcdf_grid.h"

namespace {

using namespace grid_file_codes;

// Five retries make six attempts in all, with five pauses of 200 ms between them, so a missing
// file is reported after about one second.
constexpr int kOpenRetries = 5;
constexpr int kRetryMilliseconds = 200;


}  // namespace

// The geometry is copied, while the log and the allocator are held by reference and must outlive
// the reader.
grid_file_reader::grid_file_reader(const GridGeometry& model, DiagStream& log,
                                   memory_handling& memory)
    : model_(model), log_(log), memory_(memory) {}

// The mask pointer is borrowed and kept outside georeference_, because it counts rows from 1 and
// the GIF branch needs a view counting from 0.
void grid_file_reader::set_georeference(double** grid, double x, double y, double cell_size) {
  georeference_grid_ = grid;
  georeference_.x = x;
  georeference_.y = y;
  georeference_.cell_size = cell_size;
}

stdio_file grid_file_reader::open(const std::string& path) {
  // Retried while another program may still be writing the file.
  for (int retries_left = kOpenRetries;; --retries_left) {
    // Binary mode keeps file offsets equal to the bytes read, which read_header relies on when it
    // seeks behind an ASCII header.
    stdio_file file(std::fopen(path.c_str(), "rb"));
    if (file) return file;
    if (retries_left == 0) {
      log_ << "FATAL: still error opening " << path << " - no retry." << DiagStream::kEndEntry;
      throw err::kGridOpen;
    }
    log_ << "FATAL: error opening " << path << ". Will try again in " << kRetryMilliseconds
         << " ms... (retriesleft = " << retries_left << ")" << DiagStream::kEndEntry;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMilliseconds));
  }
}

// For GIF and netCDF files these values make header_on_model_grid true, so the caller takes the
// regular path although the content may still be resampled.
void grid_file_reader::set_model_header() {
  header_.fill(0);
  header_[1] = model_.ncols;
  header_[2] = model_.nrows;
  header_[3] = model_.xllcorner;
  header_[4] = model_.yllcorner;
  header_[5] = model_.cellsize;
  header_[6] = model_.nodata;
}

bool grid_file_reader::header_on_model_grid(int format) const {
  return header_on_grid(header_.data(), format, model_.ncols, model_.nrows, model_.xllcorner,
                        model_.yllcorner, model_.cellsize);
}

// Moves the file position by up to 48 bytes, so the caller must rewind before read_header. The
// buffer starts zeroed: signature tests on a shorter file compare with zeros, and the binary tests
// check through got that their bytes were really read.
int grid_file_reader::classify(std::FILE* file, const std::string& path) {
  DiagStream& diag = log_;
  std::array<unsigned char, 48> start{};
  const std::size_t got = std::fread(start.data(), 1, start.size(), file);
  const char* sig = reinterpret_cast<const char*>(start.data());
  std::size_t leading = 0;
  while (leading < 4 && start[leading] != 0) ++leading;
  double sixth_double = 0;
  float sixth_float = 0;
  // The sixth header value starts behind five others: at byte 5 * 8 = 40 in a file of doubles, at
  // byte 5 * 4 = 20 in a file of floats.
  std::memcpy(&sixth_double, start.data() + 40, sizeof sixth_double);
  std::memcpy(&sixth_float, start.data() + 20, sizeof sixth_float);
  if (leading >= 3 && (std::memcmp(sig + 1, "HDF", 3) == 0 || std::memcmp(sig, "CDF", 3) == 0)) {
    return kNetcdf;
  }
  if (std::memcmp(sig, "ncol", 4) == 0 || std::memcmp(sig, "NCOL", 4) == 0) return kAscii;
  // A binary file carries -9999 or the model's own nodata value (which the
  // writers put there) as its sixth header value.
  if (got >= 48 && is_binary_nodata(sixth_double, model_.nodata)) return kBinaryDouble;
  // The same bytes mean different things in the two layouts: in a double file, bytes 20 to 23 are
  // the second half of value 3, and in a float file, bytes 40 to 47 are values 11 and 12. Only a
  // match with a nodata value tells them apart.
  if (got >= 24 && is_binary_float_nodata(sixth_float, model_.nodata)) return kBinaryFloat;
  if (std::memcmp(sig, "GIF8", 4) == 0) return kGif;
  diag << "FATAL: could not recognise file format (neither ascii, nor single, double, or GIF) for "
       << path << DiagStream::kEndEntry;
  throw err::kGridContent;
}

// Needs the file at its first byte and leaves an ASCII or binary file at the first cell value,
// where read_values continues.
void grid_file_reader::read_header(std::FILE* file, const std::string& path, int format) {
  DiagStream& diag = log_;
  header_.fill(0);
  if (format == kAscii) {
    // The scanner reads ahead in blocks of at least 4096 bytes, so the stream is usually far
    // behind the header afterwards. consumed() counts from where the scanner started, which equals
    // a file offset only because it starts at byte 0.
    number_scanner scanner(file, 4096);
    std::array<std::string, 7> keys;
    for (int j = 1; j <= 6; ++j) {
      // Words are not compared with expected names, so the six entries count by their order. Only
      // words 3 and 4 can change the meaning of their values.
      if (!scanner.next_word(keys[static_cast<std::size_t>(j)]) || !scanner.next_number(header_[j])) {
        diag << "FATAL: error reading ascii value #" << j << " from " << path << DiagStream::kEndEntry;
        throw err::kGridContent;
      }
    }
    // The check must see the values as read: header_not_finite applies the half-cell shift for
    // centre keys to its own copy. After place_centre_header_at_corner the shift would count
    // twice. With xllcenter 500 and cell size 1000 the corner becomes 0.
    refuse_header_not_finite(path, keys.data());
    place_centre_header_at_corner(keys[3], keys[4], header_.data());
    // The values follow the header: continue at the first byte behind it.
    std::fseek(file, static_cast<long>(scanner.consumed()), SEEK_SET);
  } else if (format == kBinaryDouble) {
    // Index 0 stays unused, so twelve values fill header_[1] to header_[12] and the position ends
    // at byte 96.
    if (std::fread(&header_[1], sizeof(double), 12, file) != 12) {
      diag << "FATAL: error reading double value from the header of " << path << DiagStream::kEndEntry;
      throw err::kGridContent;
    }
  } else if (format == kBinaryFloat) {
    // Each float is widened to double exactly, so header_on_grid can later compare it with the
    // model's value as a float holds it.
    for (int i = 1; i <= 12; ++i) {
      float v = 0;
      if (std::fread(&v, sizeof v, 1, file) != 1) {
        diag << "FATAL: error reading double value #" << i << " from the header of " << path
             << DiagStream::kEndEntry;
        throw err::kGridContent;
      }
      header_[i] = v;
    }
  } else {
    // GIF images and netCDF grids carry no header of this kind.
    set_model_header();
    return;
  }
  // An ASCII header was already checked above, together with its words.
  if (format != kAscii) refuse_header_not_finite(path, nullptr);
}

void grid_file_reader::refuse_header_not_finite(const std::string& path,
                                                const std::string* keys) {
  const std::string reason = header_not_finite(keys, header_.data());
  if (reason.empty()) return;
  log_ << "FATAL: error reading grid " << path << ": " << reason << DiagStream::kEndEntry;
  throw err::kGridContent;
}

// Sizes arrive as doubles so that their product cannot overflow an integer: 2000000000 x
// 2000000000 cells is simply 4e18 when compared with what the file can hold.
void grid_file_reader::require_file_holds_grid(std::FILE* file, const std::string& path,
                                               int format, double rows, double cols) {
  // The reader's own message for the first value that cannot be read.
  const std::string text = grid_beyond_file_text(file, path, format, rows, cols, false);
  if (text.empty()) return;
  log_ << "FATAL: " << text << DiagStream::kEndEntry;
  throw err::kGridContent;
}

void grid_file_reader::read_netcdf_values(const std::string& path, double** target) {
  DiagStream& diag = log_;
  const auto [ncols, nrows, xllcorner, yllcorner, cellsize, nodata] = model_;
  const GridGeometry& model = model_;
  if (!netcdf_) {
    diag << "FATAL: error reading netCDF grid " << path << ": no netCDF reader"
         << DiagStream::kEndEntry;
    throw err::kGridContent;
  }
  // Two settings mean no georeference: all three numbers 0 without a mask, or all three 9999, with
  // or without a mask.
  const bool no_georeference =
      (georeference_.x == 0 && georeference_.y == 0 && georeference_.cell_size == 0 &&
       georeference_grid_ == nullptr) ||
      (georeference_.x == 9999 && georeference_.y == 9999 && georeference_.cell_size == 9999);
  std::string reference = path;
  std::vector<double> values;
  int rows = nrows;
  int cols = ncols;
  // Without a georeference the variable must have the model's sizes: one of
  // other sizes is refused before its values are read.
  netcdf_->read_variable(reference, values, rows, cols, nodata, no_georeference);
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
      throw err::kGridContent;
    }
    for (int r = 1; r <= nrows; ++r) {
      if (target[r] == nullptr) continue;
      for (int c = 1; c <= ncols; ++c) {
        // A mask can be present here only with the 9999 setting, since the all-zero setting
        // requires a null mask. Masked cells take nodata whatever the file holds.
        const bool masked = georeference_grid_ != nullptr && georeference_grid_[r] != nullptr &&
                            georeference_grid_[r][c] == nodata;
        // The values lie column by column: with 3 rows, row 2 of column 3 is at index 2 * 3 + 1 =
        // 7.
        target[r][c] = masked ? nodata
                              : values[static_cast<std::size_t>(c - 1) * rows + (r - 1)];
      }
    }
    return;
  }
  // x and y are taken as the centre of the south-west cell, while the resampling works from its
  // corner. A centre of 500 with cell size 1000 gives 0.
  const double x0 = georeference_.x - georeference_.cell_size / 2;
  const double y0 = georeference_.y - georeference_.cell_size / 2;
  require_resampling_coverage(diag, path, cols, rows, x0, y0, georeference_.cell_size, model);
  Matrix source = memory_.matrix(1, rows, 1, cols, rows);
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= cols; ++c) {
      source[r][c] = values[static_cast<std::size_t>(c - 1) * rows + (r - 1)];
    }
  }
  resample_bilinear(source.rows(), 1, cols, 1, rows, x0, y0, georeference_.cell_size, xllcorner,
                    yllcorner, cellsize, target, 1, ncols, 1, nrows, georeference_grid_);
}

// regular must be the result for the header now held, because it decides whether model sizes
// replace the header's and whether target is written directly. A read that fails midway can leave
// a regular target partly filled.
void grid_file_reader::read_values(std::FILE* file, const std::string& path, int format,
                                   double** target, bool regular) {
  DiagStream& diag = log_;
  const auto [ncols, nrows, xllcorner, yllcorner, cellsize, nodata] = model_;
  const std::array<double, 13>& header = header_;
  const GridGeometry& model = model_;
  const double file_nodata = header[6];
  // Cells holding the file's own nodata value take the model's, so that
  // they are no data in the model (and in the resampling) as well.
  const bool convert_nodata = file_nodata != nodata;

  if (format == kGif) {
    // read_gif_grid counts rows and columns from 0 and this class from 1, hence the shifted views.
    // The mask vector must live until the call returns, as the georeference only points into it.
    Georeference georeference{georeference_.x, georeference_.y, georeference_.cell_size, nullptr};
    std::vector<double*> mask;
    if (georeference_grid_ != nullptr) {
      mask = zero_based_view(georeference_grid_, nrows);
      georeference.grid = mask.data();
    }
    std::vector<double*> view = zero_based_view(target, nrows);
    read_gif_grid(diag, path, georeference, model, view.data(), gif_);
    // Components that were 0 come back with their defaults, and the caller copies them on into the
    // model object.
    georeference_.x = georeference.x;
    georeference_.y = georeference.y;
    georeference_.cell_size = georeference.cell_size;
    return;
  }

  if (format == kNetcdf) {
    read_netcdf_values(path, target);
    return;
  }

  // ASCII and binary grids: the file stands behind the header. The counts
  // of an irregular grid are checked as doubles, and against what the rest
  // of the file can hold, before anything is allocated for them.
  if (!regular) {
    // Written as a negated condition so that NaN counts fail too. The strict upper bound also lets
    // the loops below step one past the last row or column without overflowing an int.
    if (!(header[1] >= 1 && header[2] >= 1 && header[1] < 2147483647.0 &&
          header[2] < 2147483647.0)) {
      diag << "FATAL: error reading grid " << path << ": the header gives " << header[1]
           << " columns and " << header[2] << " rows" << DiagStream::kEndEntry;
      throw err::kGridContent;
    }
  }
  // A fractional count is cut to whole cells, as in header_on_grid: 120.4 columns are read as 120.
  const int file_rows = regular ? nrows : static_cast<int>(std::floor(header[2]));
  const int file_cols = regular ? ncols : static_cast<int>(std::floor(header[1]));
  Matrix source;
  double** into = target;
  if (!regular) {
    require_resampling_coverage(diag, path, file_cols, file_rows, header[3], header[4],
                                header[5], model);
    require_file_holds_grid(file, path, format, file_rows, file_cols);
    source = memory_.matrix(1, file_rows, 1, file_cols, file_rows);
    // From here one set of read loops serves both cases, filling either the target or the
    // temporary matrix.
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
          throw err::kGridContent;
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
        // Column 0 is unused, so a row's values go in from row + 1, which needs its columns to lie
        // contiguously in memory.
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
          // The wording follows regular, not the size of the stored values, and matches
          // grid_beyond_file_text.
          diag << "FATAL: error reading (irregular) float  grid " << path << DiagStream::kEndEntry;
        }
        throw err::kGridContent;
      }
    }
  }

  if (convert_nodata) {
    for (int r = 1; r <= file_rows; ++r) {
      double* row = into[r];
      for (int c = 1; c <= file_cols; ++c) {
        // Exact comparison also works for float files: marker and cells were both rounded to
        // float, so a model nodata value that no float holds is restored exactly here.
        if (row[c] == file_nodata) row[c] = nodata;
      }
    }
  }
  if (!regular) {
    // For centre keys, header values 3 and 4 were already moved to the corner by read_header, so
    // no half-cell shift is applied here as it is for netCDF.
    resample_bilinear(source.rows(), 1, file_cols, 1, file_rows, header[3], header[4], header[5],
                      xllcorner, yllcorner, cellsize, target, 1, ncols, 1, nrows, georeference_grid_);
  }
}

