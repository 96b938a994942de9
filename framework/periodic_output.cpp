// Periodic and aggregated output of the grid pool.
//
// The owner of a pool entry calls output_grid (or output_stack) once it has
// computed the entry's values for the current time. The entry's write code
// decides whether the grid is written now and under which name, and which
// aggregates are kept between the calls: a sum or mean over the run, the
// year, the month or the day, a running minimum and maximum written at the
// end of the run, and a sum or mean over the vegetation period. All state
// lives in the pool entry, except the marks of sums written at the close
// of their period.
//
// Only counted cells are accumulated: cells of the entry's rows and row
// extents where the zone grid (pool entry 1) holds data and, for
// distributed grids, where "MPIRegions" names this process. In a run with
// several processes the grids are gathered to process 0, which alone writes
// them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "framework/decomposition_types.h"
#include "framework/grid_pool.h"
#include "framework/modelobject.h"

namespace {

// Thrown when a distributed write over several processes gets no gathered
// copy on process 0 (the decomposition grids are not registered).
constexpr int kGatherError = 120;

// Mark of a sum or mean whose period is still open (no closing write yet).
constexpr std::int64_t kSumOpen = std::numeric_limits<std::int64_t>::min();

// Directory and base of an output name: the directory is the name up to and
// including its last "/", the base the file part up to its first "." (a
// leading "." of a file part does not count as its end).
struct name_parts {
  std::string directory;
  std::string base;
};

name_parts split_name(const std::string& name) {
  name_parts parts;
  const std::size_t slash = name.rfind('/');
  std::string_view file(name);
  if (slash != std::string::npos) {
    parts.directory = name.substr(0, slash + 1);
    file.remove_prefix(slash + 1);
  }
  const std::size_t dot = file.size() > 1 ? file.find('.', 1) : std::string_view::npos;
  parts.base = std::string(file.substr(0, dot));
  return parts;
}

// A number printed with at least width digits, zero-padded ("%0*lld").
std::string padded(std::int64_t value, int width) {
  const int length = std::snprintf(nullptr, 0, "%0*lld", width, static_cast<long long>(value));
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%0*lld", width, static_cast<long long>(value));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string with_suffix(const std::string& name, const std::string& suffix) {
  name_parts parts = split_name(name);
  return parts.directory + parts.base + suffix;
}

// The time stamp of a written grid or stack: "_" year month day "." hour
// (hour_digits wide) minute; a repeated write at the same time gets "_" and
// a three-digit repeat count, so no stamped file is overwritten.
std::string stamp_suffix(grid_pool_entry& e, const time_stamp& now, int hour_digits) {
  std::string suffix = "_" + padded(now.year, 4) + padded(now.month, 2) + padded(now.day, 2) +
                       "." + padded(now.hour, hour_digits) + padded(now.minute, 2);
  if (now == e.last_stamp) {
    e.stamp_repeat += 1;
    suffix += "_" + padded(e.stamp_repeat, 3);
  } else {
    e.stamp_repeat = 0;
  }
  e.last_stamp = now;
  return suffix;
}

// The cells an output call works on and which of them are counted.
struct output_cells {
  double** zone = nullptr;     // pool entry 1; null: every cell has zone data
  double** regions = nullptr;  // owning process per cell; null: this process
  int rank = 0;
  bool distributed = false;
  const row_extent* extents = nullptr;
  int ncols = 0;
  std::int64_t first_row = 1;
  std::int64_t last_row = 0;
  double nodata = -9999;

  bool counted(std::int64_t r, int c) const {
    if (zone != nullptr) {
      if (zone[r] == nullptr) return false;
      if (!(zone[r][c] > nodata)) return false;
    }
    if (distributed && regions != nullptr && regions[r] != nullptr &&
        regions[r][c] != static_cast<double>(rank)) {
      return false;
    }
    return true;
  }

  // Calls f(row, column, counted) for every cell of the entry.
  template <typename F>
  void for_each(F&& f) const {
    for (std::int64_t r = first_row; r <= last_row; ++r) {
      int first = 1;
      int last = ncols;
      if (extents != nullptr) {
        first = std::max(extents[r].first_col, 1);
        last = std::min(extents[r].last_col, ncols);
      }
      for (int c = first; c <= last; ++c) f(r, c, counted(r, c));
    }
  }
};

}  // namespace

void modelobject::output_grid(int index, int distributed, bool hold) {
  if (grid_pool == nullptr || index < 1 || index > grid_pool_table::kFullIndex) return;
  grid_pool_entry& e = grid_pool[index];
  if (e.write_mode == 0 && e.sum_mode == 0 && e.keep_min == 0 && e.keep_max == 0 &&
      e.vegetation_mode == 0) {
    return;
  }
  if (e.grid == nullptr) return;
  // "MPIRegions" and "MPIHelper" are kept once found.
  find_decomposition_grids();

  const time_stamp& now = current_time;
  const std::int64_t key = time_key(now);
  const bool end_of_run = key >= end_key;
  const std::int64_t shifted_minutes =
      static_cast<std::int64_t>(static_cast<double>(now.minute) + 60.0 * hour_shift);
  const bool end_of_day = now.hour * 60 + shifted_minutes == 1440;
  const bool end_of_month = end_of_day && now.day == days_in_month(now.year, now.month);
  const bool end_of_year = end_of_day && now.day == 31 && now.month == 12;

  output_cells cells;
  cells.zone = grid_pool[1].grid;
  cells.regions = mpi_regions_grid;
  cells.rank = rank;
  cells.distributed = distributed != 0;
  cells.extents = row_extents;
  cells.ncols = ncols;
  cells.first_row = std::max<std::int64_t>(e.first_row, 1);
  cells.last_row = std::min<std::int64_t>(e.last_row, nrows);
  cells.nodata = nodata;
  double** grid = e.grid;
  auto grid_row = [&](std::int64_t r) { return grid[r]; };

  // Accumulation grids are made at registration; an entry filled in another
  // way gets them here.
  auto ensure = [&](Matrix& m, std::string& name) {
    if (!m) m = matrix(e.first_row, e.last_row, 1, ncols, nrows);
    if (name.empty()) name = e.file_name;
  };
  if (e.sum_mode != 0) ensure(e.sum_grid, e.sum_name);
  if (e.keep_min != 0) ensure(e.min_grid, e.min_name);
  if (e.keep_max != 0) ensure(e.max_grid, e.max_name);
  if (e.vegetation_mode != 0) ensure(e.vegetation_grid, e.vegetation_name);

  // A sum or mean written at the close of its period keeps its values until
  // a call of another moment: a further call at the same closing moment (an
  // owner that outputs twice in the step, or a call at the final time after
  // the last step) adds to the closed period and rewrites its file, instead
  // of starting the next period and overwriting that file with one call.
  // Every call from the end of the run on belongs to the closing moment of a
  // run total; it restarts when the time has gone back below the end (the
  // inputs were rewound for a repeated run).
  if (sum_closed_at.size() <= static_cast<std::size_t>(index)) {
    sum_closed_at.resize(grid_pool_table::kEntryCount, kSumOpen);
  }
  std::int64_t& closed_at = sum_closed_at[index];
  if (closed_at != kSumOpen) {
    const bool run_total = e.sum_mode == 1 || e.sum_mode == 5;
    const bool same_moment = run_total ? end_of_run : key == closed_at;
    // A closing call leaves the counter at 1 or more; 0 means the index was
    // registered afresh since, and the mark belongs to the former grid.
    const bool registered_since = e.sum_count == 0;
    if (!same_moment || registered_since) {
      closed_at = kSumOpen;
      e.sum_count = 0;
      if (e.sum_grid) {
        cells.for_each([&](std::int64_t r, int c, bool counted) {
          if (counted) e.sum_grid[r][c] = 0;
        });
      }
    }
  }

  e.sum_count += 1;

  // Refresh from level 1 of the stack.
  if (e.stack != nullptr && e.grid_kept_by_owner == 0 &&
      (e.sum_mode > 0 || e.keep_min > 0 || e.keep_max > 0)) {
    cells.for_each([&](std::int64_t r, int c, bool counted) {
      if (counted && e.stack[r] != nullptr && grid_row(r) != nullptr) {
        grid[r][c] = e.stack[r][c][1];
      }
    });
  }

  if (e.sum_mode != 0) {
    cells.for_each([&](std::int64_t r, int c, bool counted) {
      if (counted && grid_row(r) != nullptr) {
        e.sum_grid[r][c] += grid[r][c];
      } else {
        e.sum_grid[r][c] = nodata;
      }
    });
  }

  if (e.keep_min != 0 || e.keep_max != 0) {
    const bool started = e.minmax_started == 1;
    cells.for_each([&](std::int64_t r, int c, bool counted) {
      const bool value_present = counted && grid_row(r) != nullptr;
      if (started) {
        if (!value_present) return;
        const double v = grid[r][c];
        if (e.keep_min != 0 && v < e.min_grid[r][c]) e.min_grid[r][c] = v;
        if (e.keep_max != 0 && v > e.max_grid[r][c]) e.max_grid[r][c] = v;
      } else {
        const double v = value_present ? grid[r][c] : nodata;
        if (e.keep_min != 0) e.min_grid[r][c] = v;
        if (e.keep_max != 0) e.max_grid[r][c] = v;
      }
    });
    e.minmax_started = 1;
  }

  if (e.vegetation_mode != 0) {
    if (e.vegetation_start_grid == nullptr || e.vegetation_stop_grid == nullptr ||
        e.vegetation_duration_grid == nullptr) {
      std::string layer = "1";
      constexpr std::string_view kLayerTag = "_Layer_";
      const std::size_t at = e.output_name.find(kLayerTag);
      if (at != std::string::npos) {
        const std::size_t from = at + kLayerTag.size();
        const std::size_t dot = e.output_name.find('.', from);
        layer = e.output_name.substr(from, dot == std::string::npos ? std::string::npos
                                                                    : dot - from);
      }
      e.vegetation_start_grid = grid_pool[get_grid("VegetationStart" + layer)].grid;
      e.vegetation_stop_grid = grid_pool[get_grid("VegetationStop" + layer)].grid;
      e.vegetation_duration_grid = grid_pool[get_grid("VegetationDuration" + layer)].grid;
    }
    double** start = e.vegetation_start_grid;
    double** stop = e.vegetation_stop_grid;
    double** duration = e.vegetation_duration_grid;
    cells.for_each([&](std::int64_t r, int c, bool counted) {
      if (!counted || grid_row(r) == nullptr || start == nullptr || stop == nullptr ||
          start[r] == nullptr || stop[r] == nullptr) {
        return;
      }
      if (start[r][c] >= 0 && stop[r][c] <= 0 && grid[r][c] != nodata) {
        e.vegetation_grid[r][c] += grid[r][c];
      }
    });
    if (e.vegetation_write_due == 1) {
      e.vegetation_write_due = 0;
      const std::string year = padded(now.year % 100, 4);
      if (e.vegetation_mode == 2) {
        // The mean goes into a copy, so that the sum stays intact for
        // further writes of the same period; a cell without a valid
        // duration gets the nodata value.
        Matrix mean = matrix(e.first_row, e.last_row, 1, ncols, nrows);
        for (std::int64_t r = e.first_row; r <= e.last_row; ++r) {
          std::copy(e.vegetation_grid[r], e.vegetation_grid[r] + ncols + 1, mean[r]);
        }
        cells.for_each([&](std::int64_t r, int c, bool counted) {
          if (!counted) return;
          const double d =
              duration != nullptr && duration[r] != nullptr ? duration[r][c] : nodata;
          if (d == nodata || d == 0 || !std::isfinite(d)) {
            mean[r][c] = nodata;
          } else {
            mean[r][c] = e.vegetation_grid[r][c] / d;
          }
        });
        write_output_grid(index, with_suffix(e.vegetation_name, "_" + year + "_vegper.mit"),
                          mean.rows(), distributed != 0, false);
      } else {
        write_output_grid(index, with_suffix(e.vegetation_name, "_" + year + "_vegper.sum"),
                          e.vegetation_grid.rows(), distributed != 0, false);
      }
    }
    if (e.vegetation_reset_due == 1) {
      cells.for_each([&](std::int64_t r, int c, bool counted) {
        e.vegetation_grid[r][c] = counted ? 0.0 : nodata;
      });
      e.vegetation_reset_due = 0;
    }
  }

  // The grid itself.
  bool write_now = false;
  bool stamped = false;
  switch (e.write_mode) {
    case 1: write_now = true; break;
    case 2: write_now = stamped = true; break;
    case 3: write_now = end_of_run; break;
    case 4: write_now = end_of_day; break;
    case 5: write_now = stamped = end_of_day; break;
    case 6: write_now = stamped = end_of_month; break;
    case 7: write_now = stamped = end_of_year; break;
    case 8: write_now = true; break;
    default: break;
  }
  if (write_now) {
    std::string name;
    if (e.write_mode == 8) {
      name = e.output_name + ".filled";
    } else if (stamped) {
      name = with_suffix(e.output_name, stamp_suffix(e, now, 2));
    } else {
      name = e.output_name;
    }
    write_output_grid(index, name, e.grid, distributed != 0, true);
    if (end_of_run && (e.write_mode == 2 || e.write_mode >= 5)) {
      write_output_grid(index, e.output_name, e.grid, distributed != 0, true);
    }
  }

  // Minimum and maximum at the end of the run.
  if (!hold && end_of_run) {
    if (e.keep_min != 0) {
      write_output_grid(index, with_suffix(e.min_name, ".min"), e.min_grid.rows(),
                        distributed != 0, false);
    }
    if (e.keep_max != 0) {
      write_output_grid(index, with_suffix(e.max_name, ".max"), e.max_grid.rows(),
                        distributed != 0, false);
    }
  }

  // Sums and means.
  if (hold || e.sum_mode == 0 || e.sum_mode == 9) return;
  const int s = e.sum_mode;
  const bool mean = s >= 5;
  bool due = false;
  std::string suffix;
  switch (s) {
    case 1:
    case 5:
      due = end_of_run;
      suffix = mean ? ".mit" : ".sum";
      break;
    case 2:
    case 6:
      due = end_of_year;
      suffix = "_" + padded(now.year % 100, 2) + (mean ? "00.mit" : "00.sum");
      break;
    case 3:
    case 7:
      due = end_of_month;
      suffix = "_" + padded(now.year, 4) + padded(now.month, 2) + (mean ? ".mit" : ".sum");
      break;
    case 4:
    case 8:
      due = end_of_day;
      suffix = "_" + padded(now.year % 100, 2) + padded(now.month, 2) + "." +
               padded(now.day, 2) + (mean ? "m" : "s");
      break;
    default: break;
  }
  if (!due) return;
  const std::string name = with_suffix(e.sum_name, suffix);
  if (mean) {
    Matrix average = matrix(e.first_row, e.last_row, 1, ncols, nrows);
    for (std::int64_t r = e.first_row; r <= e.last_row; ++r) {
      std::copy(e.sum_grid[r], e.sum_grid[r] + ncols + 1, average[r]);
    }
    const double count = e.sum_count;
    cells.for_each([&](std::int64_t r, int c, bool counted) {
      if (counted) average[r][c] = count != 0 ? e.sum_grid[r][c] / count : nodata;
    });
    write_output_grid(index, name, average.rows(), distributed != 0, false);
  } else {
    write_output_grid(index, name, e.sum_grid.rows(), distributed != 0, false);
  }
  // The counter and the sum restart with the first call of another moment
  // (above), not here.
  closed_at = key;
}

void modelobject::output_stack(int index) {
  if (grid_pool == nullptr || index < 1 || index > grid_pool_table::kFullIndex) return;
  grid_pool_entry& e = grid_pool[index];
  if (e.write_mode == 0 && e.sum_mode == 0) return;
  if (e.stack == nullptr) return;

  const time_stamp& now = current_time;
  const bool end_of_run = time_key(now) >= end_key;
  const std::int64_t shifted_minutes =
      static_cast<std::int64_t>(static_cast<double>(now.minute) + 60.0 * hour_shift);
  const bool end_of_day = now.hour * 60 + shifted_minutes == 1440;

  const int w = e.write_mode;
  bool write_now = false;
  switch (w) {
    case 1:
    case 2: write_now = true; break;
    case 3: write_now = end_of_run; break;
    case 4:
    case 5: write_now = end_of_day; break;
    default: break;
  }
  if (!write_now) return;

  std::string name = e.file_name;
  if (w == 2 || w == 5) {
    // The stamp holds the full base, the date, the hour in three digits and
    // the minute, so sub-hourly steps and stacks whose names share a prefix
    // get files of their own.
    name = with_suffix(e.file_name, stamp_suffix(e, now, 3));
  }
  write_output_stack(index, name);
  if ((w == 2 || w == 5) && end_of_run) write_output_stack(index, e.file_name);
}

void modelobject::write_output_grid(int index, const std::string& name, double** grid,
                                    bool distributed, bool partial) {
  double** source = grid;
  Matrix gathered;
  if (distributed && size > 1) {
    gathered = gather_output_grid(index, grid);
    if (rank != 0) return;
    if (!gathered) {
      if (log != nullptr) {
        *log << "FATAL: no gathered copy of grid " << grid_pool[index].identifier
             << " to write " << name << " (\"MPIRegions\" or \"MPIHelper\" missing)"
             << DiagStream::kEndEntry;
      }
      throw kGatherError;
    }
    source = gathered.rows();
  } else if (rank != 0) {
    return;
  } else if (distributed && mpi_regions_grid != nullptr) {
    // One process: write what a gather over several processes writes, so
    // that the file does not depend on the number of processes. A gather
    // takes every cell from its owner, and cells of no process (outside the
    // zone grid) hold the nodata value whatever the grid holds there.
    gathered = matrix(1, nrows, 0, ncols, nrows);
    for (int r = 1; r <= nrows; ++r) {
      const double* regions = mpi_regions_grid[r];
      for (int c = 1; c <= ncols; ++c) {
        const bool own = regions != nullptr && regions[c] == 0 && grid[r] != nullptr;
        gathered[r][c] = own ? grid[r][c] : nodata;
      }
    }
    source = gathered.rows();
  }
  if (partial) {
    write_grid_partial(name, source, WriteAsciiGrids, WriteDoubleGrids, WriteNetcdfGrids);
  } else {
    write_grid(name, source, WriteAsciiGrids, WriteDoubleGrids, WriteNetcdfGrids);
  }
}

void modelobject::write_output_stack(int index, const std::string& name) {
  grid_pool_entry& e = grid_pool[index];
  if (size > 1 && (WriteAsciiGrids || WriteNetcdfGrids)) {
    stack_array gathered = gather_output_stack(index, e.stack);
    if (rank == 0) {
      if (!gathered) {
        if (log != nullptr) {
          *log << "FATAL: no gathered copy of stack " << e.identifier << " to write " << name
               << " (\"MPIRegions\" or \"MPIHelper\" missing)" << DiagStream::kEndEntry;
        }
        throw kGatherError;
      }
      write_stack(name, gathered.rows(), e.levels, WriteAsciiGrids, WriteDoubleGrids,
                  WriteNetcdfGrids);
      return;
    }
  }
  write_stack(name, e.stack, e.levels, WriteAsciiGrids, WriteDoubleGrids, WriteNetcdfGrids);
}

Matrix modelobject::gather_output_grid(int index, double** grid) {
  return MPIGatherGridCopy(index, grid);
}

stack_array modelobject::gather_output_stack(int index, double*** stack) {
  return MPIGatherStackCopy(index, stack, grid_pool[index].levels);
}
