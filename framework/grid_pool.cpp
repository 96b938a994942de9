// The grid pool's storage and the pool operations of the model object:
// registration, lookup by identifier and release.
#include "framework/grid_pool.h"

#include <string_view>

#include "framework/error_codes.h"
#include "framework/modelobject.h"
#include "framework/zone_stat_record.h"
#include "framework/zone_statistics.h"

void zone_statistics_deleter::operator()(zone_statistics* table) const noexcept { delete table; }

grid_pool_entry::grid_pool_entry() = default;
grid_pool_entry::~grid_pool_entry() = default;

// Each digit comes from a remainder that cuts off the higher digits and an integer division that
// cuts off the lower ones. For 2321 the ones digit is 1, the tens digit 2 (21 / 10), the hundreds
// digit 3 (321 / 100) and the thousands digit 2 (2321 / 1000), so both extremes are kept; 12321
// gives the same result.
write_code_digits split_write_code(int code) {
  // The remainder of a negative code would be negative too, and the digits would leave the range 0
  // to 9.
  if (code < 0) code = 0;
  write_code_digits d;
  d.write_mode = static_cast<write_code::grid_write>(code % 10);
  d.sum_mode = static_cast<write_code::sum_period>((code % 100) / 10);
  d.hundreds = static_cast<write_code::extremes>((code % 1000) / 100);
  d.vegetation_mode = static_cast<write_code::vegetation_aggregate>((code % 10000) / 1000);
  d.keep_min = (d.hundreds == write_code::kMinimum || d.hundreds == write_code::kMinimumAndMaximum) ? 1 : 0;
  d.keep_max = (d.hundreds == write_code::kMaximum || d.hundreds == write_code::kMinimumAndMaximum) ? 1 : 0;
  return d;
}

// make_unique value-initialises the array, so the identifiers start empty and the whole pool
// counts as free.
grid_pool_table::grid_pool_table() : entries_(std::make_unique<grid_pool_entry[]>(kEntryCount)) {}
grid_pool_table::~grid_pool_table() = default;

int grid_pool_table::lowest_free_index() const noexcept {
  return lowest_free_pool_index(entries_.get());
}

// Scans upward, so a released low index is handed out again before a higher one. A null array
// gives the same answer as a full pool, so free_grid_index ends in report_pool_full for both.
int lowest_free_pool_index(const grid_pool_entry* entries) noexcept {
  if (entries == nullptr) return grid_pool_table::kFullIndex;
  for (int i = 1; i < grid_pool_table::kFullIndex; ++i) {
    if (entries[i].is_free()) return i;
  }
  return grid_pool_table::kFullIndex;
}

// ---------------------------------------------------------------------------
// Pool operations of the model object

void modelobject::report_pool_full(const std::string& text) {
  if (log != nullptr) {
    if (text.empty()) {
      *log << "FATAL: no free grid in memory,(max. " << grid_pool_table::kFullIndex << ")!";
    } else {
      *log << text;
    }
    *log << DiagStream::kEndEntry;
  }
  // Thrown with or without a log; free_grid_index and register_grid count on not getting control
  // back.
  throw err::kPoolFull;
}

// Nothing is reserved here: the entry stays free until it receives an identifier, so two calls
// without a registration between them return the same index.
int modelobject::free_grid_index() {
  const int index = lowest_free_pool_index(grid_pool);
  if (index >= grid_pool_table::kFullIndex) report_pool_full();
  return index;
}

namespace {
// The periodic output caches grids of other entries and the stamp of the last
// write; a registration or release must not leave them for the next user of
// the entry.
void forget_output_state(grid_pool_entry& e) {
  e.vegetation_start_grid = nullptr;
  e.vegetation_stop_grid = nullptr;
  e.vegetation_duration_grid = nullptr;
  e.vegetation_write_due = 0;
  e.vegetation_reset_due = 0;
  e.stamp_repeat = 0;
  e.last_stamp = time_stamp{};
}

// Drops the sum, minimum, maximum and vegetation grids of an entry and
// their output names.
void drop_accumulations(grid_pool_entry& e) {
  e.sum_grid.reset();
  e.min_grid.reset();
  e.max_grid.reset();
  e.vegetation_grid.reset();
  e.sum_name.clear();
  e.min_name.clear();
  e.max_name.clear();
  e.vegetation_name.clear();
}

// None of the identifiers in list is in the pool: the entry that names them
// and the module, then throws 33.
[[noreturn]] void report_none_in_pool(DiagStream* log, const std::string& list,
                                      const std::string& module) {
  if (log != nullptr) {
    *log << "FATAL: \n---------------- !!! ERROR !!!  ------------------------------------\n"
         << "Wether " << list << " \nwhere found in memory,\n"
         << "One of these data sets has to be present within " << module << " \n"
         << "If the data are to be interpolated, please specify an interpolatior for\n" << list
         << " in the control file,\n" << "or read it as a standard grid \n"
         << "-----------------------------------------------------------------------\n"
         << DiagStream::kEndEntry;
  }
  throw err::kGridNotFound;
}
}  // namespace

int modelobject::register_grid(const grid_registration& entry) {
  // Only index 0 asks for a search. Another index is taken as given, and an occupied entry there
  // is overwritten. Without a pool the 0 passes through and is caught by the check for index < 1
  // below.
  const int index = entry.index == 0 && grid_pool != nullptr ? lowest_free_pool_index(grid_pool)
                                                             : entry.index;
  if (index >= grid_pool_table::kFullIndex) report_pool_full(entry.pool_full_text);
  if (index < 1 || grid_pool == nullptr) {
    if (log != nullptr) {
      *log << "FATAL: invalid grid pool index " << index << " for " << entry.identifier << " in "
           << name << DiagStream::kEndEntry;
    }
    throw err::kPoolFull;
  }
  // Both rows must be 0 to select the object's own strip; rows 0 and 5, for example, are used as
  // given.
  const bool strip_rows = entry.first_row == 0 && entry.last_row == 0;
  const std::int64_t first_row_of_grids = strip_rows ? first_row : entry.first_row;
  const std::int64_t last_row_of_grids = strip_rows ? last_row : entry.last_row;
  grid_pool_entry& e = grid_pool[index];
  e.file_name = entry.file_name;
  // A name already in the entry survives. Only a name copied here is marked as owned, which tells
  // release_grid to clear it.
  if (e.output_name.empty()) {
    e.output_name = e.file_name;
    e.output_name_owned = 1;
  }
  e.identifier = entry.identifier;
  e.grid = entry.grid;
  e.stack = entry.stack;
  e.levels = entry.levels;
  e.sum_count = 0;
  // The new extreme grids start out zero-filled; this flag records that those zeros are not yet a
  // minimum or maximum.
  e.minmax_started = 0;
  forget_output_state(e);

  const write_code_digits d = split_write_code(entry.write_code);
  e.write_mode = d.write_mode;
  e.sum_mode = d.sum_mode;
  e.keep_min = d.keep_min;
  e.keep_max = d.keep_max;
  e.vegetation_mode = d.vegetation_mode;
  e.first_row = first_row_of_grids;
  e.last_row = last_row_of_grids;

  // Accumulations of an earlier registration of this index are dropped: the
  // new code decides afresh what is kept.
  drop_accumulations(e);
  // Only the strip's rows get memory, but nrows sizes the row table for the whole grid, so rows
  // beyond the strip have a null entry.
  auto accumulation_grid = [&]() {
    return matrix(first_row_of_grids, last_row_of_grids, 1, ncols, nrows);
  };
  if (e.sum_mode != 0) {
    e.sum_grid = accumulation_grid();
    e.sum_name = e.file_name;
  }
  if (e.keep_min != 0) {
    e.min_grid = accumulation_grid();
    e.min_name = e.file_name;
  }
  if (e.keep_max != 0) {
    e.max_grid = accumulation_grid();
    e.max_name = e.file_name;
  }
  if (e.vegetation_mode != 0) {
    e.vegetation_grid = accumulation_grid();
    e.vegetation_name = e.file_name;
  }
  // Comes last because output_grid is given the index and not the grid, so the entry must be
  // filled in by then.
  if (e.write_mode == write_code::kEveryCallFilled) output_grid(index, 1, false);
  return index;
}

// Returns the lowest matching index, or 0 when nothing matches. An entry registered with only a
// stack has a null grid and is passed over unless include_empty is set; the scan then goes on, so
// a later entry of the same name can still match.
int modelobject::find_grid(std::string_view identifier, bool include_empty) {
  // An empty identifier would match free entries, so it is refused before the scan.
  if (grid_pool == nullptr || identifier.empty()) return 0;
  for (int i = 1; i < grid_pool_table::kFullIndex; ++i) {
    const grid_pool_entry& e = grid_pool[i];
    if (e.identifier != identifier) continue;
    if (e.grid == nullptr && !include_empty) continue;
    return i;
  }
  return 0;
}

int modelobject::search_identifier(std::string_view identifier) const {
  if (grid_pool == nullptr || identifier.empty()) return 0;
  for (int i = 1; i < grid_pool_table::kFullIndex; ++i) {
    if (grid_pool[i].identifier == identifier) return i;
  }
  return 0;
}

// Callers get an index of at least 1 or an exception. The grid of that entry can still be null,
// since search_identifier matches by name alone.
int modelobject::get_grid(std::string_view identifier) {
  const int index = search_identifier(identifier);
  if (index > 0) return index;
  if (log != nullptr) {
    const std::string id(identifier);
    *log << "FATAL: \n---------------- !!! ERROR !!!  --------------------------\n" << id
         << " not found in memory,\nThese data are needed within " << name
         << " \nif they are interpolated data, please specify an interpolator for\n" << id
         << " in the control file or read it in as a standardfile,\n"
            "-----------------------------------------------------------\n"
         << DiagStream::kEndEntry;
  }
  throw err::kGridNotFound;
}

// The argument order sets the priority: a wins when present, even if b or c has a lower pool
// index.
int modelobject::get_grid_of_three(std::string_view a, std::string_view b, std::string_view c) {
  for (std::string_view id : {a, b, c}) {
    if (const int index = search_identifier(id); index > 0) return index;
  }
  report_none_in_pool(log, std::string(a) + ", " + std::string(b) + " or " + std::string(c), name);
}

int modelobject::get_grid_of_four(std::string_view a, std::string_view b, std::string_view c,
                                  std::string_view d) {
  for (std::string_view id : {a, b, c, d}) {
    if (const int index = search_identifier(id); index > 0) return index;
  }
  report_none_in_pool(log,
                      std::string(a) + ", " + std::string(b) + ", " + std::string(c) + " or " +
                          std::string(d),
                      name);
}

void modelobject::release_grid(int index) {
  if (index > grid_pool_table::kFullIndex || index < 0 || grid_pool == nullptr) return;
  grid_pool_entry& e = grid_pool[index];
  e.file_name.clear();
  // An empty identifier is what makes the entry free, so the next search may return this index.
  e.identifier.clear();
  e.write_mode = write_code::kNotWritten;
  e.levels = 0;
  e.sum_count = 0;
  e.grid = nullptr;
  e.stack = nullptr;
  drop_accumulations(e);
  forget_output_state(e);
  if (e.output_name_owned == 1) {
    e.output_name.clear();
    e.output_name_owned = 0;
  }
}
