// The shared pool of named grids.
//
// Every grid that more than one model object needs, and every grid that is to
// be written as output, is registered in the pool under an identifier with
// its file name and its write code; other objects look it up by identifier
// (modelobject::find_grid, get_grid, get_grid_of_three, get_grid_of_four)
// and take the `grid` (or `stack`) of the entry at the returned index.
//
// Layout: 1001 entries, indices 0 to 1000. Index 0 is never used; 1 holds
// the zone grid "[zone_grid]", 2 the elevation model "[elevation_model]",
// 3 onward the standard grids of the control file, then every grid that the
// set-up and the modules register, each at the lowest free index. Index 1000
// is never registered and stands for a full pool. A free entry is one without
// an identifier.
//
// Ownership: `grid` and `stack` belong to the registering object and are
// never freed by the pool; the accumulation grids of the periodic output
// (`sum_grid`, `min_grid`, `max_grid`, `vegetation_grid`), `backup_grid`, the
// statistics records and table belong to the entry.
//
// The write code given at registration is split into four digits (only the
// code modulo 10000 counts):
//   ones      write_mode       0 and 9: the grid itself is never written;
//                              1 to 8: written by the periodic output
//   tens      sum_mode         0: no accumulation; otherwise a sum_grid is kept
//                              (1/5 run, 2/6 year, 3/7 month, 4/8 day: sum/mean;
//                              9: accumulated, never written)
//   hundreds  keep_min/max     1: minimum, 2: maximum, 3: both, other: neither
//   thousands vegetation_mode  0: none, 2: mean over the vegetation period,
//                              other: sum over the vegetation period
//
// The pool is changed only from single-threaded code; every MPI process has
// its own copy, filled in the same order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/memory_handling.h"
#include "framework/time_stamp.h"

class zone_statistics;
struct zone_stat_record;

// Deletes a statistics table owned by a pool entry.
struct zone_statistics_deleter {
  void operator()(zone_statistics* table) const noexcept;
};

// The digits of a write code, named. A digit keeps its raw value 0..9, so
// the values without a name of their own behave as the text above says.
namespace write_code {
// Ones digit: when and under which name the grid itself is written.
enum grid_write : int {
  kNotWritten = 0,
  kEveryCall = 1,                 // under output_name
  kEveryCallStamped = 2,          // time-stamped name
  kEndOfRun = 3,                  // under output_name
  kEndOfDay = 4,                  // under output_name
  kEndOfDayStamped = 5,
  kEndOfMonthStamped = 6,         // end of the last day of a month
  kEndOfYearStamped = 7,          // end of 31 December
  kEveryCallFilled = 8,           // output_name + ".filled", also at registration
  kNeverWritten = 9,
};
// Tens digit: the period of a sum (1..4) or mean (5..8).
enum sum_period : int {
  kNoSum = 0,
  kRunSum = 1,
  kYearSum = 2,
  kMonthSum = 3,
  kDaySum = 4,
  kRunMean = 5,
  kYearMean = 6,
  kMonthMean = 7,
  kDayMean = 8,
  kSumNotWritten = 9,  // accumulated, never written
};
// Hundreds digit: the extremes kept (any other value: neither).
enum extremes : int { kNoExtremes = 0, kMinimum = 1, kMaximum = 2, kMinimumAndMaximum = 3 };
// Thousands digit: the vegetation-period aggregate (3..9 also sum).
enum vegetation_aggregate : int { kNoVegetation = 0, kVegetationSum = 1, kVegetationMean = 2 };
}  // namespace write_code

// The four digits of a write code.
struct write_code_digits {
  write_code::grid_write write_mode = write_code::kNotWritten;
  write_code::sum_period sum_mode = write_code::kNoSum;
  write_code::extremes hundreds = write_code::kNoExtremes;
  write_code::vegetation_aggregate vegetation_mode = write_code::kNoVegetation;
  int keep_min = 0;
  int keep_max = 0;
};

// Splits a write code. A negative code counts as 0 (nothing written or kept).
write_code_digits split_write_code(int code);

struct grid_pool_entry {
  // Out of line: the statistics records are complete only in the pool's
  // source file.
  grid_pool_entry();
  ~grid_pool_entry();
  grid_pool_entry(const grid_pool_entry&) = delete;
  grid_pool_entry& operator=(const grid_pool_entry&) = delete;

  double** grid = nullptr;       // the registered grid; borrowed from its owner
  Matrix sum_grid;               // tens digit: sum or mean accumulation
  Matrix min_grid;               // running minimum (hundreds 1 or 3)
  Matrix max_grid;               // running maximum (hundreds 2 or 3)
  double*** stack = nullptr;     // the registered stack (levels 0..levels); borrowed
  int levels = 1;
  std::string file_name;         // base of the accumulation and stack output names
  std::string sum_name;
  std::string min_name;
  std::string max_name;
  std::string identifier;        // lookup name; empty: the entry is free
  write_code::grid_write write_mode = write_code::kNotWritten;
  write_code::sum_period sum_mode = write_code::kNoSum;
  int keep_min = 0;
  int keep_max = 0;
  int minmax_started = 0;        // min_grid and max_grid hold values
  int fill_code = 0;             // standard grids: hole filling code of the reader
  bool resampled = false;        // standard grids: read off the model grid (bilinear)
  int grid_kept_by_owner = 0;    // output does not refresh grid from stack level 1
  double sum_count = 1.0;        // output calls accumulated into sum_grid
  write_code::vegetation_aggregate vegetation_mode = write_code::kNoVegetation;
  Matrix vegetation_grid;
  std::string vegetation_name;
  int vegetation_write_due = 0;
  int vegetation_reset_due = 0;
  double** vegetation_start_grid = nullptr;     // borrowed
  double** vegetation_stop_grid = nullptr;      // borrowed
  double** vegetation_duration_grid = nullptr;  // borrowed

  // Periodic standard grids.
  int period_count = -1;
  int period_counter = -1;
  int period_step = 0;
  int period_step_counter = 0;
  int period_last_value = 0;
  std::string period_unit;       // "H", "D", "M" or "Y"
  std::string period_file_name;
  bool persistent = true;
  bool restore_due = false;
  Matrix backup_grid;
  int hold_steps = 0;
  int hold_counter = 0;
  double default_value = 0;

  std::string output_name;       // name under which the grid itself is written

  // Raised by the object that writes a new step's values into `grid` (an
  // interpolation, a superposition, a grid read from a file while the run
  // goes on): an object that changes the grid in place (a correction, an
  // addition) learns from it whether the grid was refreshed since its own
  // last change, never from the values.
  std::uint64_t refresh_count = 0;
  void mark_refreshed() noexcept { ++refresh_count; }

  // Statistics of a standard grid.
  int stat_code = 0;
  std::string stat_file;         // empty: no statistics
  std::vector<zone_stat_record> stat_records;
  std::unique_ptr<zone_statistics, zone_statistics_deleter> stat_table;
  double** stat_zone_grid = nullptr;  // borrowed
  int* stat_zone_index = nullptr;     // borrowed

  int read_code = 1;             // 0 or less: the standard grid is not read
  int output_name_owned = 0;     // output_name was set by register_grid
  std::int64_t stamp_repeat = 0;
  time_stamp last_stamp;         // time of the last stamped write
  std::int64_t first_row = 0;    // rows of the accumulation grids
  std::int64_t last_row = 0;

  // Pool-wide settings, kept in entry 1 only: the standard grids "latitude"
  // and "longitude" for netCDF output.
  bool latitude_present = false;
  bool longitude_present = false;
  int latitude_index = 0;
  int longitude_index = 0;

  bool is_free() const noexcept { return identifier.empty(); }
};

// A registration of a grid or stack in the pool, written with designated
// initialisers; fields left out keep their defaults:
//   const int index = register_grid({.identifier = "snow_depth",
//                                    .file_name = "snowdepth.asc",
//                                    .grid = depth.rows(),
//                                    .write_code = 2});
struct grid_registration {
  int index = 0;                // pool index; 0: the lowest free index
  std::string identifier;       // lookup name
  std::string file_name;        // base of the output names
  double** grid = nullptr;      // borrowed from the registering object
  double*** stack = nullptr;    // borrowed; levels 0..levels
  int levels = 1;
  int write_code = 0;           // see the digits above
  // Rows of the accumulation grids and of the periodic output; 0 and 0:
  // the registering object's strip.
  std::int64_t first_row = 0;
  std::int64_t last_row = 0;
  // The FATAL entry logged when the pool has no free entry for it (code 12);
  // empty: the pool's common text "FATAL: no free grid in memory,(max. 1000)!".
  std::string pool_full_text = {};
};

// The pool of one run: owns its 1001 entries. Model objects keep the pointer
// returned by entries() and index it with pool indices.
class grid_pool_table {
 public:
  static constexpr int kEntryCount = 1001;
  // The index that stands for a full pool; 1..kFullIndex-1 can be used.
  static constexpr int kFullIndex = 1000;

  grid_pool_table();
  ~grid_pool_table();
  grid_pool_table(const grid_pool_table&) = delete;
  grid_pool_table& operator=(const grid_pool_table&) = delete;

  grid_pool_entry* entries() noexcept { return entries_.get(); }
  grid_pool_entry& operator[](int index) noexcept { return entries_[index]; }
  const grid_pool_entry& operator[](int index) const noexcept { return entries_[index]; }

  // Lowest index from 1 whose entry is free; kFullIndex when none is.
  int lowest_free_index() const noexcept;

 private:
  std::unique_ptr<grid_pool_entry[]> entries_;
};

// The same search on a bare entry array of kEntryCount entries.
int lowest_free_pool_index(const grid_pool_entry* entries) noexcept;
