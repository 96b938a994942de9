// The periodic output component (see periodic_output.h).
#include "framework/periodic_output.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/modelobject.h"
#include "framework/region_exceptions.h"

namespace {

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

// Cells below which a loop over them runs on the calling thread: an add or a
// comparison per cell costs less than waking the other threads.
constexpr std::int64_t kMinParallelCells = 16384;

// f(row, col, owned) for every cell of the rows' extents, as
// owned_cells::for_each_cell, with the rows shared among the threads when
// the extents hold enough cells: every call writes only its own cell, so the
// grids are the same for any thread count. Called inside a parallel region
// it runs on the calling thread.
template <typename F>
void for_each_cell_in_parallel(const owned_cells& cells, F&& f) {
  const int r0 = cells.first_row();
  const int r1 = cells.last_row();
  std::int64_t extent_cells = 0;
  for (int r = r0; r <= r1 && extent_cells < kMinParallelCells; ++r) {
    extent_cells += std::max(0, cells.last_col(r) - cells.first_col(r) + 1);
  }
  region_exceptions errors;
#pragma omp parallel for schedule(static, 4) if (extent_cells >= kMinParallelCells)
  for (int r = r0; r <= r1; ++r) {
    errors.run([&] {
      const int c1 = cells.last_col(r);
      for (int c = cells.first_col(r); c <= c1; ++c) f(static_cast<std::int64_t>(r), c, cells.owns(r, c));
    });
  }
  errors.rethrow();
}

}  // namespace

// Whether this call falls on the moments that the write codes name.
struct periodic_output::moment {
  time_stamp now;
  std::int64_t key = 0;
  bool end_of_run = false;
  bool end_of_day = false;
  bool end_of_month = false;
  bool end_of_year = false;

  explicit moment(const output_clock& clock) : now(clock.now), key(clock.key) {
    end_of_run = key >= clock.end_key;
    const std::int64_t shifted_minutes =
        static_cast<std::int64_t>(static_cast<double>(now.minute) + 60.0 * clock.hour_shift);
    end_of_day = now.hour * 60 + shifted_minutes == 1440;
    end_of_month = end_of_day && now.day == modelobject::days_in_month(now.year, now.month);
    end_of_year = end_of_day && now.day == 31 && now.month == 12;
  }
};

periodic_output::periodic_output(const periodic_output_settings& settings) {
  set_settings(settings);
}
periodic_output::~periodic_output() = default;

void periodic_output::set_settings(const periodic_output_settings& settings) {
  settings_ = settings;
  log = settings.log;
}

bool periodic_output::grid_output_wanted(const grid_pool_entry* pool, int index) {
  if (pool == nullptr || index < 1 || index > grid_pool_table::kFullIndex) return false;
  const grid_pool_entry& e = pool[index];
  if (e.write_mode == 0 && e.sum_mode == 0 && e.keep_min == 0 && e.keep_max == 0 &&
      e.vegetation_mode == 0) {
    return false;
  }
  return e.grid != nullptr;
}

Matrix periodic_output::copy_rows(double** grid, std::int64_t first, std::int64_t last) {
  Matrix copy = matrix(first, last, 1, settings_.ncols, settings_.nrows);
  for (std::int64_t r = first; r <= last; ++r) {
    std::copy(grid[r], grid[r] + settings_.ncols + 1, copy[r]);
  }
  return copy;
}

void periodic_output::output_grid(output_files& files, const output_clock& clock, int index,
                                  bool distributed, bool hold) {
  if (!grid_output_wanted(settings_.pool, index)) return;
  grid_pool_entry& e = settings_.pool[index];
  const moment m(clock);

  // The cells of the entry: its rows and the row extents; counted are those
  // with a zone value and, for a distributed grid, of this process.
  const owned_cells cells(e.first_row, e.last_row, settings_.nrows, settings_.ncols,
                          settings_.row_extents, settings_.pool[1].grid,
                          distributed ? settings_.regions : nullptr, settings_.rank,
                          settings_.nodata);

  // Accumulation grids are made at registration; an entry filled in another
  // way gets them here.
  auto ensure = [&](Matrix& grid, std::string& name) {
    if (!grid) grid = matrix(e.first_row, e.last_row, 1, settings_.ncols, settings_.nrows);
    if (name.empty()) name = e.file_name;
  };
  if (e.sum_mode != write_code::kNoSum) ensure(e.sum_grid, e.sum_name);
  if (e.keep_min != 0) ensure(e.min_grid, e.min_name);
  if (e.keep_max != 0) ensure(e.max_grid, e.max_name);
  if (e.vegetation_mode != write_code::kNoVegetation) ensure(e.vegetation_grid, e.vegetation_name);

  const bool restart_sum = restart_closed_sum(e, index, m);
  accumulate(e, cells, restart_sum);
  if (e.vegetation_mode != write_code::kNoVegetation) {
    vegetation_period(files, e, index, cells, m, distributed);
  }
  write_instant_grid(files, e, index, m, distributed);
  if (hold) return;
  write_extremes(files, e, index, m, distributed);
  write_aggregates(files, e, index, cells, m, distributed);
}

bool periodic_output::restart_closed_sum(grid_pool_entry& e, int index, const moment& m) {
  // A sum or mean written at the close of its period keeps its values until
  // a call of another moment: a further call at the same closing moment (an
  // owner that outputs twice in the step, or a call at the final time after
  // the last step) adds to the closed period and rewrites its file, instead
  // of starting the next period and overwriting that file with one call.
  // Every call from the end of the run on belongs to the closing moment of a
  // run total; it restarts when the time has gone back below the end (the
  // inputs were rewound for a repeated run).
  if (sum_closed_at_.size() <= static_cast<std::size_t>(index)) {
    sum_closed_at_.resize(grid_pool_table::kEntryCount, kSumOpen);
  }
  std::int64_t& closed_at = sum_closed_at_[static_cast<std::size_t>(index)];
  if (closed_at == kSumOpen) return false;
  const bool run_total = e.sum_mode == write_code::kRunSum || e.sum_mode == write_code::kRunMean;
  const bool same_moment = run_total ? m.end_of_run : m.key == closed_at;
  // A closing call leaves the counter at 1 or more; 0 means the index was
  // registered afresh since, and the mark belongs to the former grid.
  const bool registered_since = e.sum_count == 0;
  if (same_moment && !registered_since) return false;
  closed_at = kSumOpen;
  e.sum_count = 0;
  return static_cast<bool>(e.sum_grid);
}

void periodic_output::accumulate(grid_pool_entry& e, const owned_cells& cells, bool restart_sum) {
  e.sum_count += 1;
  // One pass over the cells does, per cell and in this order: the restart
  // of a closed sum, the refresh of the grid from level 1 of the stack, the
  // sum, and the minimum and maximum.
  const bool refresh = e.stack != nullptr && e.grid_kept_by_owner == 0 &&
                       (e.sum_mode > 0 || e.keep_min > 0 || e.keep_max > 0);
  const bool sum = e.sum_mode != write_code::kNoSum;
  const bool keep_min = e.keep_min != 0;
  const bool keep_max = e.keep_max != 0;
  const bool extremes = keep_min || keep_max;
  if (restart_sum || refresh || sum || extremes) {
    double** grid = e.grid;
    double*** stack = e.stack;
    double** sums = e.sum_grid.rows();
    double** mins = e.min_grid.rows();
    double** maxs = e.max_grid.rows();
    const bool started = e.minmax_started == 1;
    const double nodata = settings_.nodata;
    for_each_cell_in_parallel(cells, [&](std::int64_t r, int c, bool counted) {
      if (restart_sum && counted) sums[r][c] = 0;
      const bool value_present = counted && grid[r] != nullptr;
      if (refresh && value_present && stack[r] != nullptr) grid[r][c] = stack[r][c][1];
      if (sum) sums[r][c] = value_present ? sums[r][c] + grid[r][c] : nodata;
      if (!extremes) return;
      if (started) {
        if (!value_present) return;
        const double v = grid[r][c];
        if (keep_min && v < mins[r][c]) mins[r][c] = v;
        if (keep_max && v > maxs[r][c]) maxs[r][c] = v;
      } else {
        const double v = value_present ? grid[r][c] : nodata;
        if (keep_min) mins[r][c] = v;
        if (keep_max) maxs[r][c] = v;
      }
    });
  }
  if (extremes) e.minmax_started = 1;
}

void periodic_output::vegetation_period(output_files& files, grid_pool_entry& e, int index,
                                        const owned_cells& cells, const moment& m,
                                        bool distributed) {
  const double nodata = settings_.nodata;
  if (e.vegetation_start_grid == nullptr || e.vegetation_stop_grid == nullptr ||
      e.vegetation_duration_grid == nullptr) {
    std::string layer = "1";
    constexpr std::string_view kLayerTag = "_Layer_";
    const std::size_t at = e.output_name.find(kLayerTag);
    if (at != std::string::npos) {
      const std::size_t from = at + kLayerTag.size();
      const std::size_t dot = e.output_name.find('.', from);
      layer = e.output_name.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
    }
    grid_pool_entry* pool = settings_.pool;
    e.vegetation_start_grid = pool[files.get_grid("VegetationStart" + layer)].grid;
    e.vegetation_stop_grid = pool[files.get_grid("VegetationStop" + layer)].grid;
    e.vegetation_duration_grid = pool[files.get_grid("VegetationDuration" + layer)].grid;
  }
  double** grid = e.grid;
  double** start = e.vegetation_start_grid;
  double** stop = e.vegetation_stop_grid;
  double** duration = e.vegetation_duration_grid;
  cells.for_each_cell([&](std::int64_t r, int c, bool counted) {
    if (!counted || grid[r] == nullptr || start == nullptr || stop == nullptr ||
        start[r] == nullptr || stop[r] == nullptr) {
      return;
    }
    if (start[r][c] >= 0 && stop[r][c] <= 0 && grid[r][c] != nodata) {
      e.vegetation_grid[r][c] += grid[r][c];
    }
  });
  if (e.vegetation_write_due == 1) {
    e.vegetation_write_due = 0;
    const std::string year = padded(m.now.year % 100, 4);
    if (e.vegetation_mode == write_code::kVegetationMean) {
      // The mean goes into a copy, so that the sum stays intact for further
      // writes of the same period; a cell without a valid duration gets the
      // nodata value.
      Matrix mean = copy_rows(e.vegetation_grid.rows(), e.first_row, e.last_row);
      cells.for_each_cell([&](std::int64_t r, int c, bool counted) {
        if (!counted) return;
        const double d = duration != nullptr && duration[r] != nullptr ? duration[r][c] : nodata;
        if (d == nodata || d == 0 || !std::isfinite(d)) {
          mean[r][c] = nodata;
        } else {
          mean[r][c] = e.vegetation_grid[r][c] / d;
        }
      });
      write(files, index, with_suffix(e.vegetation_name, "_" + year + "_vegper.mit"), mean.rows(),
            distributed, false);
    } else {
      write(files, index, with_suffix(e.vegetation_name, "_" + year + "_vegper.sum"),
            e.vegetation_grid.rows(), distributed, false);
    }
  }
  if (e.vegetation_reset_due == 1) {
    cells.for_each_cell([&](std::int64_t r, int c, bool counted) {
      e.vegetation_grid[r][c] = counted ? 0.0 : nodata;
    });
    e.vegetation_reset_due = 0;
  }
}

void periodic_output::write_instant_grid(output_files& files, grid_pool_entry& e, int index,
                                         const moment& m, bool distributed) {
  using namespace write_code;
  bool write_now = false;
  bool stamped = false;
  switch (e.write_mode) {
    case kEveryCall: write_now = true; break;
    case kEveryCallStamped: write_now = stamped = true; break;
    case kEndOfRun: write_now = m.end_of_run; break;
    case kEndOfDay: write_now = m.end_of_day; break;
    case kEndOfDayStamped: write_now = stamped = m.end_of_day; break;
    case kEndOfMonthStamped: write_now = stamped = m.end_of_month; break;
    case kEndOfYearStamped: write_now = stamped = m.end_of_year; break;
    case kEveryCallFilled: write_now = true; break;
    default: break;
  }
  if (!write_now) return;
  std::string name;
  if (e.write_mode == kEveryCallFilled) {
    name = e.output_name + ".filled";
  } else if (stamped) {
    name = with_suffix(e.output_name, stamp_suffix(e, m.now, 2));
  } else {
    name = e.output_name;
  }
  write(files, index, name, e.grid, distributed, true);
  // The last state of a grid written under changing names is also found
  // under its plain name.
  if (m.end_of_run && (e.write_mode == kEveryCallStamped || e.write_mode >= kEndOfDayStamped)) {
    write(files, index, e.output_name, e.grid, distributed, true);
  }
}

void periodic_output::write_extremes(output_files& files, grid_pool_entry& e, int index,
                                     const moment& m, bool distributed) {
  if (!m.end_of_run) return;
  if (e.keep_min != 0) {
    write(files, index, with_suffix(e.min_name, ".min"), e.min_grid.rows(), distributed, false);
  }
  if (e.keep_max != 0) {
    write(files, index, with_suffix(e.max_name, ".max"), e.max_grid.rows(), distributed, false);
  }
}

void periodic_output::write_aggregates(output_files& files, grid_pool_entry& e, int index,
                                       const owned_cells& cells, const moment& m,
                                       bool distributed) {
  using namespace write_code;
  const sum_period s = e.sum_mode;
  if (s == kNoSum || s == kSumNotWritten) return;
  const bool mean = s >= kRunMean;
  const time_stamp& now = m.now;
  bool due = false;
  std::string suffix;
  switch (s) {
    case kRunSum:
    case kRunMean:
      due = m.end_of_run;
      suffix = mean ? ".mit" : ".sum";
      break;
    case kYearSum:
    case kYearMean:
      due = m.end_of_year;
      suffix = "_" + padded(now.year % 100, 2) + (mean ? "00.mit" : "00.sum");
      break;
    case kMonthSum:
    case kMonthMean:
      due = m.end_of_month;
      suffix = "_" + padded(now.year, 4) + padded(now.month, 2) + (mean ? ".mit" : ".sum");
      break;
    case kDaySum:
    case kDayMean:
      due = m.end_of_day;
      suffix = "_" + padded(now.year % 100, 2) + padded(now.month, 2) + "." + padded(now.day, 2) +
               (mean ? "m" : "s");
      break;
    default: break;
  }
  if (!due) return;
  const std::string name = with_suffix(e.sum_name, suffix);
  if (mean) {
    Matrix average = copy_rows(e.sum_grid.rows(), e.first_row, e.last_row);
    const double count = e.sum_count;
    for_each_cell_in_parallel(cells, [&](std::int64_t r, int c, bool counted) {
      if (counted) average[r][c] = count != 0 ? e.sum_grid[r][c] / count : settings_.nodata;
    });
    write(files, index, name, average.rows(), distributed, false);
  } else {
    write(files, index, name, e.sum_grid.rows(), distributed, false);
  }
  // The counter and the sum restart with the first call of another moment
  // (restart_closed_sum), not here.
  sum_closed_at_[static_cast<std::size_t>(index)] = m.key;
}

void periodic_output::output_stack(output_files& files, const output_clock& clock, int index) {
  grid_pool_entry* pool = settings_.pool;
  if (pool == nullptr || index < 1 || index > grid_pool_table::kFullIndex) return;
  grid_pool_entry& e = pool[index];
  if (e.write_mode == 0 && e.sum_mode == 0) return;
  if (e.stack == nullptr) return;
  const moment m(clock);

  using namespace write_code;
  const grid_write w = e.write_mode;
  bool write_now = false;
  switch (w) {
    case kEveryCall:
    case kEveryCallStamped: write_now = true; break;
    case kEndOfRun: write_now = m.end_of_run; break;
    case kEndOfDay:
    case kEndOfDayStamped: write_now = m.end_of_day; break;
    default: break;
  }
  if (!write_now) return;

  const bool stamped = w == kEveryCallStamped || w == kEndOfDayStamped;
  std::string name = e.file_name;
  if (stamped) {
    // The stamp holds the full base, the date, the hour in three digits and
    // the minute, so sub-hourly steps and stacks whose names share a prefix
    // get files of their own.
    name = with_suffix(e.file_name, stamp_suffix(e, m.now, 3));
  }
  write_stack(files, index, name);
  if (stamped && m.end_of_run) write_stack(files, index, e.file_name);
}

void periodic_output::write(output_files& files, int index, const std::string& name,
                            double** grid, bool distributed, bool partial) {
  const periodic_output_settings& s = settings_;
  double** source = grid;
  Matrix gathered;
  if (distributed && s.size > 1) {
    if (files.write_grid_in_bands(name, grid, partial)) return;
    gathered = files.gather_grid(index, grid);
    if (s.rank != 0) return;
    if (!gathered) {
      if (log != nullptr) {
        *log << "FATAL: no gathered copy of grid " << s.pool[index].identifier << " to write "
             << name << " (\"MPIRegions\" or \"MPIHelper\" missing)" << DiagStream::kEndEntry;
      }
      throw err::kNoGatheredCopy;
    }
    source = gathered.rows();
  } else if (s.rank != 0) {
    return;
  } else if (distributed && s.regions != nullptr) {
    // One process: write what a gather over several processes writes, so
    // that the file does not depend on the number of processes. A gather
    // takes every cell from its owner, and cells of no process (outside the
    // zone grid) hold the nodata value whatever the grid holds there.
    gathered = matrix(1, s.nrows, 0, s.ncols, s.nrows);
    for (int r = 1; r <= s.nrows; ++r) {
      const double* regions = s.regions[r];
      for (int c = 1; c <= s.ncols; ++c) {
        const bool own = regions != nullptr && regions[c] == 0 && grid[r] != nullptr;
        gathered[r][c] = own ? grid[r][c] : s.nodata;
      }
    }
    source = gathered.rows();
  }
  files.write_grid(name, source, partial);
}

void periodic_output::write_stack(output_files& files, int index, const std::string& name) {
  const periodic_output_settings& s = settings_;
  grid_pool_entry& e = s.pool[index];
  if (s.size > 1 && s.gather_stacks) {
    Matrix3D gathered = files.gather_stack(index, e.stack, e.levels);
    if (s.rank == 0) {
      if (!gathered) {
        if (log != nullptr) {
          *log << "FATAL: no gathered copy of stack " << e.identifier << " to write " << name
               << " (\"MPIRegions\" or \"MPIHelper\" missing)" << DiagStream::kEndEntry;
        }
        throw err::kNoGatheredCopy;
      }
      files.write_stack(name, gathered.rows(), e.levels);
      return;
    }
  }
  files.write_stack(name, e.stack, e.levels);
}
