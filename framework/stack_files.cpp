// Stack files of the model object: multi-layer grids read and written as
// ASCII stacks, binary stacks of doubles or floats, or (written only) one
// netCDF variable per level.
//
// ASCII stack: twelve header lines of a word, a tab and a value (stack_ncols,
// nrows, xll, yll, cs, nodata, cnt, min, max, sum, average, numlevels; only
// the values count), then every value on a line of its own: rows 1..nrows,
// within a row columns 1..ncols, within a cell levels 0..numlevels.
// Recognised by its first five bytes "stack".
// Binary stack: the twelve header values, then the values in the same order;
// all doubles or all floats, recognised only when the sixth value is -9999.
// Stacks must match the model geometry (header_on_grid: a corner within 1 %
// of a cell, or as a float holds it in a float stack); they are never
// resampled.
#include <algorithm>
#include <array>
#include <cmath>
#include <climits>
#include <cstring>

#include <cerrno>

#include "framework/error_codes.h"
#include "framework/agreed_step.h"
#include "framework/comm/comm.h"
#include "framework/grid_file_io.h"
#include "framework/grid_pool.h"
#include "framework/modelobject.h"
#include "framework/netcdf_grid.h"
#include "framework/output_file.h"

namespace {

using namespace grid_file_codes;

// Recognises the format of a stack file from its first bytes (an ASCII
// stack starts with "stack"; a binary one holds the model's nodata value as
// its sixth header value, as double or as float), reads header values 1..12
// into header and leaves the file behind the header.
int read_stack_header(DiagStream& diag, std::FILE* file, const std::string& path, double nodata,
                      std::array<double, 13>& header) {
  int format = -1;
  header.fill(0);
  std::array<unsigned char, 96> start{};
  const std::size_t got = std::fread(start.data(), 1, start.size(), file);
  if (got >= 5 && std::memcmp(start.data(), "stack", 5) == 0) {
    format = kAscii;
    std::rewind(file);
    number_scanner scanner(file, 4096);
    std::string word;
    for (int j = 1; j <= 12; ++j) {
      if (!scanner.next_word(word) || !scanner.next_number(header[j])) {
        diag << "FATAL: error reading from " << path << DiagStream::kEndEntry;
        throw err::kGridContent;
      }
    }
    std::fseek(file, static_cast<long>(scanner.consumed()), SEEK_SET);
  } else {
    double sixth_double = 0;
    float sixth_float = 0;
    std::memcpy(&sixth_double, start.data() + 40, sizeof sixth_double);
    std::memcpy(&sixth_float, start.data() + 20, sizeof sixth_float);
    if (got < 48) {
      diag << "FATAL: error reading from " << path << DiagStream::kEndEntry;
      throw err::kGridContent;
    }
    if (is_binary_nodata(sixth_double, nodata)) {
      if (got < 96) {
        diag << "FATAL: error reading from " << path << DiagStream::kEndEntry;
        throw err::kGridContent;
      }
      format = kBinaryDouble;
      std::memcpy(&header[1], start.data(), 12 * sizeof(double));
      std::fseek(file, 96, SEEK_SET);
    } else if (is_binary_float_nodata(sixth_float, nodata)) {
      format = kBinaryFloat;
      std::array<float, 12> values{};
      std::memcpy(values.data(), start.data(), sizeof values);
      for (int i = 1; i <= 12; ++i) header[i] = values[static_cast<std::size_t>(i - 1)];
      std::fseek(file, 48, SEEK_SET);
    } else {
      diag << "FATAL: could not recognise file format (ascii, single float or double float) "
              "for stack "
           << path << DiagStream::kEndEntry;
      throw err::kGridContent;
    }
  }
  return format;
}

// Copies the values of one file row (ncols cells of levels values each)
// into the cells the stack holds in row r; the others are not kept.
void keep_row_values(const double* values, double** row, int ncols, std::size_t levels) {
  for (int c = 1; c <= ncols; ++c) {
    if (row[c] != nullptr) std::copy_n(values + static_cast<std::size_t>(c - 1) * levels, levels, row[c]);
  }
}

// Reads the values of every row behind the header into stack (rows
// 1..nrows, nlev + 1 levels per cell); values of cells the stack does not
// hold (outside its row extents) are read and dropped.
void read_stack_values(DiagStream& diag, std::FILE* file, const std::string& path, int format,
                       stack_array& stack, int nrows, int ncols, int nlev) {
  const std::size_t levels = static_cast<std::size_t>(nlev) + 1;
  const std::size_t per_row = static_cast<std::size_t>(ncols) * levels;
  if (format == kAscii) {
    number_scanner scanner(file);
    std::vector<double> dropped(levels);
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        double* cell = stack[r][c] != nullptr ? stack[r][c] : dropped.data();
        for (int l = 0; l <= nlev; ++l) {
          if (!scanner.next_number(cell[l])) {
            diag << "FATAL: error reading ascii stack " << path << "at row " << r << ", column "
                 << c << ", level " << l << DiagStream::kEndEntry;
            throw err::kGridContent;
          }
        }
      }
    }
  } else {
    std::vector<float> buffer(format == kBinaryFloat ? per_row : 0);
    std::vector<double> values(per_row);
    for (int r = 1; r <= nrows; ++r) {
      bool ok = false;
      if (format == kBinaryDouble) {
        ok = std::fread(values.data(), sizeof(double), per_row, file) == per_row;
      } else {
        ok = std::fread(buffer.data(), sizeof(float), per_row, file) == per_row;
        if (ok) std::copy(buffer.begin(), buffer.end(), values.begin());
      }
      if (ok) keep_row_values(values.data(), stack[r], ncols, levels);
      if (!ok) {
        diag << (format == kBinaryDouble ? "FATAL: error reading double stack "
                                         : "FATAL: error reading float stack ")
             << path << "at row " << r << DiagStream::kEndEntry;
        throw err::kGridContent;
      }
    }
  }
}

// The twelve header lines of an ASCII stack: a key, a tab and the value.
std::string ascii_stack_header(const std::array<double, 13>& header) {
  std::string text;
  for (int i = 1; i <= 12; ++i) {
    text += kStackHeaderKeys[static_cast<std::size_t>(i)];
    text += '\t';
    text += format_header_value(header[i]);
    text += '\n';
  }
  return text;
}

}  // namespace

void modelobject::require_file_holds_stack(std::FILE* file, const std::string& path, int format,
                                           int nlev) {
  const std::int64_t bytes = bytes_left(file);
  if (bytes < 0) return;  // not a seekable file: the reads will tell
  const double per_cell = static_cast<double>(nlev) + 1;
  const double per_row = per_cell * ncols;
  double fits = first_value_beyond(bytes, format);
  if (per_row * nrows <= fits) return;
  // The reader's own message for the first value that cannot be read.
  if (format == kAscii) fits = first_unreadable_value(file);
  const auto row = static_cast<std::int64_t>(std::floor(fits / per_row)) + 1;
  DiagStream& diag = *log;
  if (format == kAscii) {
    const double in_row = fits - static_cast<double>(row - 1) * per_row;
    const auto col = static_cast<std::int64_t>(std::floor(in_row / per_cell)) + 1;
    const auto level = static_cast<std::int64_t>(in_row - static_cast<double>(col - 1) * per_cell);
    diag << "FATAL: error reading ascii stack " << path << "at row " << row << ", column " << col
         << ", level " << level << DiagStream::kEndEntry;
  } else {
    diag << (format == kBinaryDouble ? "FATAL: error reading double stack "
                                     : "FATAL: error reading float stack ")
         << path << "at row " << row << DiagStream::kEndEntry;
  }
  throw err::kGridContent;
}

int modelobject::read_stack(const std::string& file_name, stack_array& stack, bool keep_whole) {
  DiagStream& diag = *log;
  const bool distributed = size > 1;

  std::string path = file_name;
  prefix_path(initial_state_directory, path);
  int format = -1;
  int nlev = 0;
  stdio_file file;
  // Process 0 opens the file and checks its header; the others learn of a
  // failure there before they wait for the header.
  run_agreed(distributed, [&] {
    if (rank != 0) return;
    file.reset(std::fopen(path.c_str(), "rb"));
    if (!file) {
      diag << "FATAL: error opening " << path << DiagStream::kEndEntry;
      throw err::kGridOpen;
    }
    diag << "reading " << path << " for " << name << "..." << DiagStream::kEndEntry;

    format = read_stack_header(diag, file.get(), path, nodata, grid_header);
    grid_header_format = format;
    const double levels = std::floor(grid_header[12]);
    if (!(levels >= 0 && levels < 2147483647.0)) {
      diag << "FATAL: error reading from " << path << ": invalid number of levels "
           << grid_header[12] << DiagStream::kEndEntry;
      throw err::kGridContent;
    }
    nlev = static_cast<int>(levels);

    // Geometry: the same size, corner (up to 1 % of a cell, or as a float
    // holds it in a float stack), cell size and nodata value as the model
    // grid.
    const bool matching = header_on_model_grid() &&
                          (grid_header[6] == nodata ||
                           (format == kBinaryFloat && same_as_float(grid_header[6], nodata)));
    if (!matching) {
      const std::string zone_file =
          grid_pool != nullptr ? last_chars(grid_pool[1].file_name, 35) : std::string();
      diag << "FATAL: " << path << " has not the specified grid measures (in " << name << ")\n"
           << zone_file << " " << last_chars(path, 35) << "\n"
           << ncols << " " << grid_header[1] << "\n"
           << nrows << " " << grid_header[2] << "\n"
           << xllcorner << " " << grid_header[3] << "\n"
           << yllcorner << " " << grid_header[4] << "\n"
           << cellsize << " " << grid_header[5] << "\n"
           << nodata << " " << grid_header[6] << DiagStream::kEndEntry;
      if (!close_checked(file)) {
        diag << "FATAL: error closing stack (1) " << path << DiagStream::kEndEntry;
        throw err::kGridClose;
      }
      throw err::kGridGeometry;
    }
    require_file_holds_stack(file.get(), path, format, nlev);
  });
  if (distributed) broadcast_stack_header(path, format, nlev);

  const bool collective_strips = distributed && format != kAscii && !keep_whole;
  if (collective_strips) {
    run_agreed(true, [&] {
      if (rank == 0 && !close_checked(file)) {
        diag << "FATAL: error closing grid " << path << DiagStream::kEndEntry;
        throw err::kGridClose;
      }
    });
    read_stack_strips_collectively(path, format, nlev, stack);
    return nlev;
  }

  run_agreed(distributed, [&] {
    if (rank != 0) return;
    // One process holds every row; alone, it keeps the cells of the row
    // extents only, unless the caller wants the whole stack.
    stack = alloc_3d_matrix(1, nrows, 1, ncols, nlev, nrows,
                            distributed || keep_whole ? stack_columns{} : strip_columns());
    read_stack_values(diag, file.get(), path, format, stack, nrows, ncols, nlev);
    if (!close_checked(file)) {
      diag << (format == kAscii || distributed ? "FATAL: error closing stack (2) "
                                               : "FATAL: error closing stack (3) ")
           << path << DiagStream::kEndEntry;
      throw err::kGridClose;
    }
  });
  if (distributed) scatter_stack_strips(stack, nlev, keep_whole);
  return nlev;
}

void modelobject::write_stack_in_bands(const std::string& file_name, double*** stack, int nlev) {
  ctrl_c_rearm_scope sigint_guard;
  DiagStream& diag = *log;
  std::string path = file_name;
  prefix_path(default_output_directory, path);
  set_model_grid_header();
  grid_header[12] = nlev;
  stdio_file file;
  // Process 0 creates the file and writes the header; a failure there is
  // known to all before the first band is gathered.
  run_agreed(true, [&] {
    if (nlev < 0) {
      diag << "FATAL: error opening " << path << ": invalid number of levels " << nlev
           << DiagStream::kEndEntry;
      throw err::kGridCreate;
    }
    if (rank != 0) return;
    file = stdio_file(output_file::open(path, "w"));
    if (!file) {
      const int reason = errno;
      diag << "FATAL: error opening " << path << DiagStream::kEndEntry;
      log_output_file_reason(diag, path, reason);
      throw err::kGridCreate;
    }
    const std::string text = ascii_stack_header(grid_header);
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
      write_error(path, err::kFileWrite);
    }
  });
  const std::size_t levels = static_cast<std::size_t>(nlev) + 1;
  // Every process formats its own cells; cells of no process are nodata,
  // as after a whole gather.
  auto cell_text = [&](int r, int c, bool own, std::string& text) {
    const double* values = own && stack[r] != nullptr ? stack[r][c] : nullptr;  // null: nodata
    for (std::size_t l = 0; l < levels; ++l) {
      append_g(text, values != nullptr ? values[l] : nodata);
      text += '\n';
    }
  };
  write_text_bands(file, path, text_band_rows(nlev + 1), [&](int from, int to) {
    return decomposed_strips().gather_row_text(stack, from, to, cell_text);
  });
}

void modelobject::write_stack(const std::string& file_name, double*** stack, int nlev, bool ascii,
                              bool double_values, bool netcdf) {
  ctrl_c_rearm_scope sigint_guard;
  DiagStream& diag = *log;
  std::string path = file_name;
  prefix_path(default_output_directory, path);
  if (nlev < 0) {
    diag << "FATAL: error opening " << path << ": invalid number of levels " << nlev
         << DiagStream::kEndEntry;
    throw err::kGridCreate;
  }
  const std::size_t levels = static_cast<std::size_t>(nlev) + 1;
  auto row_of = [&](int r) -> double** { return stack != nullptr ? stack[r] : nullptr; };

  if (netcdf) {
    if (rank != 0) return;
    write_netcdf_levels(path, double_values, nlev + 1, [&](int r, int c) -> const double* {
      double** row = row_of(r);
      return row != nullptr ? row[c] : nullptr;
    });
    return;
  }

  set_model_grid_header();
  grid_header[12] = nlev;

  if (ascii) {
    if (rank != 0) return;
    stdio_file file(output_file::open(path, "w"));
    if (!file) {
      const int reason = errno;
      diag << "FATAL: error opening " << path << DiagStream::kEndEntry;
      log_output_file_reason(diag, path, reason);
      throw err::kGridCreate;
    }
    const std::string text = ascii_stack_header(grid_header);
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
      write_error(path, err::kFileWrite);
    }
    const bool written = write_text_rows(file.get(), 1, nrows, [&](int r, std::string& line) {
      double** row = row_of(r);
      for (int c = 1; c <= ncols; ++c) {
        for (std::size_t l = 0; l < levels; ++l) {
          append_g(line, row != nullptr && row[c] != nullptr ? row[c][l] : nodata);
          line += '\n';
        }
      }
    });
    if (!written) write_error(path, err::kFileWrite);
    finish_written_file(file, path);
    return;
  }

  if (size > 1) {
    write_stack_strips_collectively(path, stack, nlev, double_values);
    return;
  }
  stdio_file file(output_file::open(path, "wb"));
  if (!file) {
    const int reason = errno;
    diag << "FATAL: error opening " << path << DiagStream::kEndEntry;
    log_output_file_reason(diag, path, reason);
    throw err::kGridCreate;
  }
  auto write_values = [&](const double* values, std::size_t count) {
    if (!write_binary_values(file.get(), values, count, double_values)) {
      write_error(path, err::kFileWrite);
    }
  };
  write_values(&grid_header[1], 12);
  const std::size_t per_row = static_cast<std::size_t>(ncols) * levels;
  std::vector<double> row_values(per_row);
  for (int r = 1; r <= nrows; ++r) {
    double** row = row_of(r);
    if (row != nullptr) {
      for (int c = 1; c <= ncols; ++c) {
        const auto at = row_values.begin() + static_cast<std::ptrdiff_t>((c - 1) * levels);
        if (row[c] != nullptr) {
          std::copy_n(row[c], levels, at);
        } else {
          std::fill_n(at, levels, nodata);  // outside the row extent
        }
      }
    } else {
      std::fill(row_values.begin(), row_values.end(), nodata);
    }
    write_values(row_values.data(), per_row);
  }
  finish_written_file(file, path);
}

// ---------------------------------------------------------------------------
// Steps over several processes

void modelobject::broadcast_stack_header(std::string& path, int& format, int& nlev) {
  comm::broadcast(path, 0);
  std::int32_t values[2] = {format, nlev};
  comm::broadcast(values, 2, 0);
  format = values[0];
  nlev = values[1];
  comm::broadcast(&grid_header[1], 6, 0);
  grid_header[12] = nlev;
  comm::barrier();
}

void modelobject::read_stack_strips_collectively(const std::string& path, int format, int nlev,
                                                 stack_array& stack) {
  // Every process reads its strip rows, which lie one after the other in
  // the file, in one transfer.
  DiagStream& diag = *log;
  const int from = std::max(first_row, 1);
  const int to = std::min(last_row, nrows);
  stack = alloc_3d_matrix(from, to, 1, ncols, nlev, nrows, strip_columns());
  const bool doubles = format == kBinaryDouble;
  const std::int64_t per_row = static_cast<std::int64_t>(ncols) * (static_cast<std::int64_t>(nlev) + 1);
  const std::int64_t n = to >= from ? static_cast<std::int64_t>(to - from + 1) * per_row : 0;
  std::vector<double> values;
  bool closed = false;
  const bool ok = read_binary_values_shared(path, doubles, static_cast<std::int64_t>(from - 1) * per_row,
                                            n, values, closed);
  if (!ok) {
    diag << (doubles ? "FATAL: error reading double stack " : "FATAL: error reading float stack ")
         << path << "at row " << from << DiagStream::kEndEntry;
    throw err::kGridContent;
  }
  if (!closed) {
    diag << "FATAL: error closing grid " << path << DiagStream::kEndEntry;
    throw err::kGridClose;
  }
  for (int r = from; r <= to; ++r) {
    const std::size_t at = static_cast<std::size_t>(r - from) * static_cast<std::size_t>(per_row);
    keep_row_values(values.data() + at, stack[r], ncols, static_cast<std::size_t>(nlev) + 1);
  }
}

void modelobject::scatter_stack_strips(stack_array& stack, int nlev, bool keep_whole) {
  const int from = std::max(first_row, 1);
  const int to = std::min(last_row, nrows);
  // A caller that keeps the whole stack on process 0 walks every column of
  // the strips too: they stay whole rows there.
  if (rank != 0) {
    stack = alloc_3d_matrix(from, to, 1, ncols, nlev, nrows,
                            keep_whole ? stack_columns{} : strip_columns());
  }
  MPIScatterStack(0, stack.rows(), nlev);
  if (rank != 0) {
    // Cells of other processes keep no values above level 0.
    find_decomposition_grids();
    for (int r = from; r <= to; ++r) {
      const double* regions = mpi_regions_grid != nullptr ? mpi_regions_grid[r] : nullptr;
      for (int c = 1; c <= ncols; ++c) {
        if ((regions != nullptr && regions[c] == rank) || stack[r][c] == nullptr) continue;
        std::fill_n(stack[r][c] + 1, nlev, nodata);
      }
    }
    return;
  }
  if (keep_whole) return;
  stack_array strip = alloc_3d_matrix(from, to, 1, ncols, nlev, nrows, strip_columns());
  const std::size_t levels = static_cast<std::size_t>(nlev) + 1;
  for (int r = from; r <= to; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (strip[r][c] != nullptr) std::copy_n(stack[r][c], levels, strip[r][c]);
    }
  }
  stack = std::move(strip);
}

void modelobject::write_stack_strips_collectively(const std::string& path, double*** stack,
                                                  int nlev, bool double_values) {
  // Every process writes one stretch of the file: from its first own cell
  // (the process whose cells come first from the start of the file) up to
  // the first cell of the process that follows it in file order (the last
  // one to the end of the file). Its own cells and the cells of no process
  // between them form that stretch; rows it does not hold are written as
  // nodata. The stretches of all processes cover the file exactly once.
  DiagStream& diag = *log;
  const std::int64_t cells = static_cast<std::int64_t>(nrows) * ncols;
  const std::int64_t levels = static_cast<std::int64_t>(nlev) + 1;
  constexpr std::int64_t kNone = INT64_MAX;
  const bool decomposed = find_decomposition_grids();
  std::int64_t own_first = kNone;
  if (!decomposed) {
    if (rank == 0) own_first = 0;
  } else {
    for (int r = std::max(first_row - 1, 1); r <= std::min(last_row + 1, nrows) && own_first == kNone; ++r) {
      const double* regions = mpi_regions_grid[r];
      if (regions == nullptr) continue;
      for (int c = 1; c <= ncols; ++c) {
        if (regions[c] == rank) {
          own_first = static_cast<std::int64_t>(r - 1) * ncols + (c - 1);
          break;
        }
      }
    }
  }
  const std::vector<std::int64_t> firsts = comm::allgather(own_first);
  const std::int64_t earliest = *std::min_element(firsts.begin(), firsts.end());
  std::int64_t begin = own_first == earliest ? 0 : own_first;
  std::int64_t end = cells;
  for (const std::int64_t f : firsts) {
    if (f > own_first && f < end) end = f;
  }
  if (own_first == kNone) begin = end = 0;

  // The stretch must hold every own cell and no cell of another process.
  std::int32_t misplaced = 0;
  if (decomposed) {
    for (int r = std::max(first_row - 1, 1); r <= std::min(last_row + 1, nrows); ++r) {
      const double* regions = mpi_regions_grid[r];
      if (regions == nullptr || stack == nullptr || stack[r] == nullptr) continue;
      for (int c = 1; c <= ncols; ++c) {
        const std::int64_t at = static_cast<std::int64_t>(r - 1) * ncols + (c - 1);
        const bool inside = at >= begin && at < end;
        const double owner = regions[c];
        if ((owner == rank && !inside) || (inside && owner >= 0 && owner < size && owner != rank)) {
          misplaced = 1;
        }
      }
    }
  }
  if (comm::allreduce_max(misplaced) != 0) {
    diag << "FATAL: error writing " << path
         << ": the cells of the processes are not consecutive in file order" << DiagStream::kEndEntry;
    throw err::kGridCreate;
  }

  std::vector<double> values(static_cast<std::size_t>((end - begin) * levels), nodata);
  for (std::int64_t at = begin; at < end; ++at) {
    const int r = static_cast<int>(at / ncols) + 1;
    const int c = static_cast<int>(at % ncols) + 1;
    if (stack == nullptr || stack[r] == nullptr || stack[r][c] == nullptr) continue;
    std::copy_n(stack[r][c], levels, values.begin() + static_cast<std::ptrdiff_t>((at - begin) * levels));
  }

  comm::SharedFile file;
  if (!file.open(path, comm::SharedFile::Mode::kCreate)) {
    diag << "FATAL: error opening " << path << DiagStream::kEndEntry;
    throw err::kGridCreate;
  }
  const std::int64_t value_bytes = double_values ? 8 : 4;
  auto write_values = [&](std::int64_t offset, const double* data, std::int64_t count) {
    if (count == 0) return true;
    if (double_values) return file.write_at(offset * value_bytes, data, count * value_bytes);
    std::vector<float> f(data, data + count);
    return file.write_at(offset * value_bytes, f.data(), count * value_bytes);
  };
  bool ok = true;
  if (rank == 0) ok = write_values(0, &grid_header[1], 12);
  ok = write_values(12 + begin * levels, values.data(), (end - begin) * levels) && ok;
  const bool closed = file.close();
  if (comm::allreduce_max(static_cast<std::int32_t>(ok ? 0 : 1)) != 0) write_error(path, err::kFileWrite);
  if (!closed) {
    diag << "FATAL: error closing " << path << DiagStream::kEndEntry;
    throw err::kGridWriterClose;
  }
}
