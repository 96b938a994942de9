// Standard and variable grids of the set-up: their definitions in the
// control file, reading or generating them into the grid pool, the periodic
// refresh of standard grids from dated files, and their per-step output.
//
// "[standard_grids]": a count, then one line per grid, either
//   file identifier fillcode [keys]            (old style)
//   file identifier keys                       (new style, "fillcode" required)
// with the keys (key = value, any order):
//   fillcode, readcode (> 0 read, else generate), defaultValue, writecode,
//   outname, statfile, statcode, periodicity = count unit step,
//   persistent = flag hold_steps (only with periodicity).
// "[variable_grids]": a count, then per grid three lines: "file identifier
// fillcode default", the write code, the read code (1 reads the file).
// A grid read from its file whose basin cell is not finite ends the set-up
// (22); cells outside the basin are not looked at (modelobject::read_grid).
// A periodic grid read from its dated file, or set back to its start
// values, is marked refreshed in its pool entry (grid_pool.h), so that the
// objects that change it in place take the new values as the step's.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "control/model_setup.h"
#include "framework/diag_stream.h"
#include "framework/printf_string.h"

namespace {

// Parses the grid lines of the control file, fills numbered entries of grid_pool from them and
// keeps those entries supplied during the run. read_grid_definitions comes first, because it
// numbers the standard grids and sets grid_count, the bound of the later loops;
// read_standard_grids and read_variable_grids then put the data into setup_grids and register the
// rows in the pool. The pool holds bare row pointers into those matrices, so their storage must
// stay in place. refresh_periodic_grids overwrites due grids in place as time advances, and the
// two write methods hand the entries to output_grid. Generated grids and rebuilt layers take their
// valid cells from the zone grid in pool entry 1.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The text behind "key =" in line, when key stands there followed by
// optional blanks and "="; false without such an occurrence.
bool key_value_text(std::string_view line, std::string_view key, std::string_view& value) {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = line.find(key, from);
    if (at == std::string_view::npos) return false;
    std::size_t i = at + key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // The key must begin a word, or a longer name ending in it would match. In "xstatcode = 2
    // statcode = 3" the hit for "statcode" at offset 1 follows an x and is passed over; the second
    // one counts.
    const bool starts_word = at == 0 || is_space(line[at - 1]);
    if (starts_word && i < line.size() && line[i] == '=') {
      // The value is all the rest of the line, later keys included; the caller's scanner takes
      // only its leading part. The first matching occurrence wins.
      value = line.substr(i + 1);
      return true;
    }
    // Resuming one character on, not behind the key, keeps overlapping occurrences in reach.
    from = at + 1;
  }
}

// Numbers and words as the C library's scanners read them: leading white
// space skipped, the longest valid prefix taken.
bool scan_int(std::string_view& text, long long& value) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  std::size_t start = i;
  // std::from_chars takes a minus sign but no plus sign, so a plus is stepped over here.
  if (i < text.size() && text[i] == '+') start = ++i;
  const auto r = std::from_chars(text.data() + start, text.data() + text.size(), value);
  // A number beyond long long fails like a missing one. The text is then left untouched, so the
  // caller can still parse it in another way.
  if (r.ec != std::errc()) return false;
  text.remove_prefix(static_cast<std::size_t>(r.ptr - text.data()));
  return true;
}

// A value that is not finite ("nan", "inf", or beyond the double range) is
// no value of the control file.
bool scan_double(std::string_view& text, double& value) {
  // strtod needs a terminating zero, which a string_view does not promise, hence the copy.
  std::string copy(text);
  char* end = nullptr;
  const char* begin = copy.c_str();
  value = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(value)) return false;
  text.remove_prefix(static_cast<std::size_t>(end - begin));
  return true;
}

bool scan_word(std::string_view& text, std::string& word) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  const std::size_t start = i;
  while (i < text.size() && !is_space(text[i])) ++i;
  // Only blanks or an empty text fail; word and text then keep their contents.
  if (i == start) return false;
  word.assign(text.substr(start, i - start));
  text.remove_prefix(i);
  return true;
}

// Numbers are scanned as long long and tested here before they are narrowed, so a value too large
// for int is refused instead of wrapped.
bool fits_int(long long v) { return v >= -2147483648LL && v <= 2147483647LL; }

}  // namespace

// ---------------------------------------------------------------------------
// Definitions

void model_setup::read_grid_definitions() {
  // Indexed by pool entry, not by the position of the grid in its section. Entries without a
  // writecode of their own, such as 1 and 2, stay at 0.
  grid_write_codes.assign(grid_pool_table::kEntryCount, 0);
  variable_grid_indices.clear();

  find_section("[zone_grid]", true);
  read_value(grid_pool[1].file_name, " Name for ");
  grid_pool[1].identifier = "[zone_grid]";
  find_section("[elevation_model]", true);
  read_value(grid_pool[2].file_name, " Name for ");
  grid_pool[2].identifier = "[elevation_model]";

  find_section("[standard_grids]", true);
  int count = 0;
  read_value(count, "counter/number of grids ");
  // Entries 1 and 2 are taken by the zone and elevation grids, so grid p goes to entry p + 2. The
  // largest count, kFullIndex - 3, ends at entry kFullIndex - 1, the last one the loops below
  // visit.
  if (count < 0 || count > grid_pool_table::kFullIndex - 3) {
    control_file_error(printf_string("counter/number of grids in [standard_grids] must lie between 0 "
                              "and %d, read %d",
                              grid_pool_table::kFullIndex - 3, count),
                       "");
  }
  for (int p = 1; p <= count; ++p) {
    const int index = p + 2;
    grid_pool_entry& e = grid_pool[index];
    std::string file_name;
    std::string identifier;
    bool read_ok = control_file.scan(file_name);
    // The keys are searched in this one line only, so a definition cannot continue on the next
    // line.
    std::string rest = read_ok ? control_file.rest_of_line() : std::string();
    std::string_view rest_view = rest;
    read_ok = read_ok && scan_word(rest_view, identifier);
    if (!read_ok) {
      control_file_error(printf_string("\nerror reading a grid name or identifier %d in\n", p),
                         control_file_name + " ");
    }
    // Old style: the identifier is followed by the fill code.
    long long fill_code = 0;
    std::string_view after_fill = rest_view;
    // The number must stand alone: "7 writecode = 1" is old style with fill code 7, while "7abc"
    // is not. In a new-style line the scan stops at the first letter of a key and fails.
    const bool old_style = scan_int(after_fill, fill_code) && fits_int(fill_code) &&
                           (after_fill.empty() || is_space(after_fill.front()));
    e.file_name = file_name;
    e.identifier = identifier;
    if (old_style) {
      // Stored before the keys are parsed, because parse_standard_grid_keys starts from this
      // value; a "fillcode" key on the same line replaces it.
      e.fill_code = static_cast<int>(fill_code);
      rest_view = after_fill;
    }
    parse_standard_grid_keys(p, index, std::string(rest_view), old_style);

    e.period_counter = 0;
    e.period_step_counter = 0;
    // Larger than any hour, day or month, so the first call of refresh_periodic_grids sees a fall
    // and opens period 1 at step 1.
    e.period_last_value = 9999;
    e.restore_due = false;
    e.hold_counter = 0;
    if (identifier == "latitude") {
      if (log != nullptr) *log << "found latitude grid on position: " << p << DiagStream::kEndEntry;
      // The position of the latitude and longitude grids is kept in the zone grid's entry, as a
      // pool index and not as the position p.
      grid_pool[1].latitude_present = true;
      grid_pool[1].latitude_index = index;
    } else if (identifier == "longitude") {
      if (log != nullptr) *log << "found longitude grid on position: " << p << DiagStream::kEndEntry;
      grid_pool[1].longitude_present = true;
      grid_pool[1].longitude_index = index;
    }
  }
  standard_grid_count = count;
  // Assigned, not added: this must run before the steps that raise grid_count for further grids.
  // Entries 1 and 2 are not counted, so the last entry in use is grid_count + 2.
  grid_count = count;
}

// Each key is searched for in the whole rest of the line, which makes their order free. A missing
// key leaves the default set just before its search, and only the fill code has none in the new
// style.
void model_setup::parse_standard_grid_keys(int position, int index, const std::string& rest,
                                          bool old_style) {
  grid_pool_entry& e = grid_pool[index];
  auto bad_value = [&](const char* key) {
    control_file_error(printf_string("\nerror reading the value of %s for standard grid %d in\n", key,
                              position),
                       control_file_name + " ");
  };
  auto int_key = [&](const char* key, int& target) {
    std::string_view value;
    // The result tells whether the key is present; without it the target keeps its default.
    if (!key_value_text(rest, key, value)) return false;
    long long v = 0;
    if (!scan_int(value, v) || !fits_int(v)) bad_value(key);
    target = static_cast<int>(v);
    return true;
  };

  int fill_code = e.fill_code;
  const bool has_fill = int_key("fillcode", fill_code);
  if (has_fill) {
    e.fill_code = fill_code;
  } else if (!old_style) {
    control_file_error(printf_string("\nerror reading the fillcode for standard grid %d (found neither in "
                              "old nor in new style standard grid definition) in\n",
                              position),
                       control_file_name + " ");
  }
  e.read_code = 1;
  int_key("readcode", e.read_code);

  e.default_value = 0;
  std::string_view value;
  if (key_value_text(rest, "defaultValue", value)) {
    if (!scan_double(value, e.default_value)) bad_value("defaultValue");
  }
  int write_code = 0;
  int_key("writecode", write_code);
  grid_write_codes[static_cast<std::size_t>(index)] = write_code;

  // Without "outname" the grid is written under the name of its input file.
  e.output_name = e.file_name;
  e.output_name_owned = 0;
  if (key_value_text(rest, "outname", value)) {
    if (!scan_word(value, e.output_name)) bad_value("outname");
  }
  e.stat_file.clear();
  if (key_value_text(rest, "statfile", value)) {
    if (!scan_word(value, e.stat_file)) bad_value("statfile");
  }
  e.stat_code = 0;
  int_key("statcode", e.stat_code);

  // A count of -1 marks a grid without periodicity; refresh_periodic_grids passes over counts of 0
  // and below.
  e.period_count = -1;
  e.period_step = -1;
  e.period_unit.clear();
  e.persistent = true;
  e.hold_steps = 0;
  if (key_value_text(rest, "periodicity", value)) {
    long long count = 0;
    long long step = 0;
    if (!scan_int(value, count) || !fits_int(count) || !scan_word(value, e.period_unit) ||
        !scan_int(value, step) || !fits_int(step)) {
      bad_value("periodicity");
    }
    e.period_count = static_cast<int>(count);
    e.period_step = static_cast<int>(step);
    // Both numbers are required, even when the flag is not 0. "persistent = 0 24" keeps the values
    // of a dated file until the 24th call after its reading and then returns to the start values.
    if (key_value_text(rest, "persistent", value)) {
      long long flag = 0;
      long long hold = 0;
      if (!scan_int(value, flag) || !scan_int(value, hold) || !fits_int(hold)) {
        bad_value("persistent");
      }
      e.persistent = flag != 0;
      e.hold_steps = static_cast<int>(hold);
    }
  }
}

// ---------------------------------------------------------------------------
// Reading and generating

Matrix model_setup::generated_grid(double value, bool greater_than) {
  int r0 = 1;
  int r1 = nrows;
  held_rows(r0, r1);
  Matrix grid = matrix(r0, r1, 1, ncols, nrows);
  double** zones = grid_pool[1].grid;
  for (int r = r0; r <= r1; ++r) {
    // Column 0 is stored too, though model columns start at 1; it is set to nodata so that it
    // never holds an undefined value.
    for (int c = 0; c <= ncols; ++c) {
      const double z = (zones != nullptr && zones[r] != nullptr && c > 0) ? zones[r][c] : nodata;
      const bool valid = greater_than ? z > nodata : z != nodata;
      grid[r][c] = valid ? value : nodata;
    }
  }
  return grid;
}

// Fills the entries 3 to grid_count + 2 that have no grid yet. "river_links" is left out even when
// it is defined.
void model_setup::read_standard_grids() {
  int r0 = 1;
  int r1 = nrows;
  held_rows(r0, r1);
  for (int index = 3; index <= grid_count + 2 && index < grid_pool_table::kFullIndex; ++index) {
    grid_pool_entry& e = grid_pool[index];
    if (e.grid != nullptr || e.identifier == "river_links") continue;
    Matrix grid;
    const bool generated = e.read_code <= 0;
    if (!generated) {
      // A grid a warm start carries is read as any other: the same line
      // reads a user's grid in a cold start.
      read_grid(e.file_name, grid,
                {.fill_code = e.fill_code, .verbose = true, .default_value = e.default_value,
                 .neighbours = true, .keep_whole = true, .halo = true});
      // (The header is that of the file on the process that read it.)
      e.resampled = !header_on_model_grid();
    } else {
      grid = generated_grid(e.default_value, false);
    }
    // The row pointer is taken before the move and registered after it, so moving a Matrix has to
    // hand over its rows and not copy them.
    double** rows = grid.rows();
    setup_grids[index] = std::move(grid);
    register_grid({.index = index, .identifier = e.identifier, .file_name = e.file_name,
                   .grid = rows, .write_code = grid_write_codes[static_cast<std::size_t>(index)],
                   .first_row = r0, .last_row = r1});
    // Grids that were read got their halo through the read option; generated ones need the
    // exchange here.
    if (generated) MPIExchangeHalo(index, rows);
    // The start values are copied after the halo exchange, so the copy holds the border rows as
    // well. Only grids with a periodicity can be non-persistent.
    if (!e.persistent) {
      e.backup_grid = matrix(r0, r1, 1, ncols, nrows);
      for (int r = r0; r <= r1; ++r) std::copy_n(rows[r], ncols + 1, e.backup_grid[r]);
    }
  }
}

// Opens the control file again and gives each grid the lowest free pool entry. The indices
// therefore need not be consecutive, and variable_grid_indices records them in file order.
void model_setup::read_variable_grids() {
  if (!control_file.open(control_file_name)) {
    if (log != nullptr) *log << "FATAL: error opening " << control_file_name << DiagStream::kEndEntry;
    throw err::kControlFileOpen;
  }
  find_section("[variable_grids]", true);
  int count = 0;
  read_value(count, " number of variable grids ");
  if (count < 0) {
    control_file_error(printf_string(" number of variable grids must not be negative, read %d", count),
                       "");
  }
  // A variable grid is four words and two values on lines of their own (12
  // characters at least).
  refuse_count_beyond_file(count, 6, "number of variable grids in [variable_grids]");
  variable_grid_indices.clear();
  // Read codes are stored from position 1, while variable_grid_indices starts at 0: the code of
  // variable_grid_indices[j] is variable_read_codes[j + 1], and make_nFK_kWert_and_Na relies on
  // this shift.
  variable_read_codes.assign(static_cast<std::size_t>(count) + 1, 0);
  int r0 = 1;
  int r1 = nrows;
  held_rows(r0, r1);
  for (int j = 1; j <= count; ++j) {
    // The previous grid is registered before this search, otherwise the same entry would be found
    // again.
    const int index = lowest_free_pool_index(grid_pool);
    if (index >= grid_pool_table::kFullIndex) {
      if (log != nullptr) {
        *log << "FATAL: no free grid found in memory (an Position " << grid_pool_table::kFullIndex
             << ")\n" << DiagStream::kEndEntry;
      }
      control_file.close();
      throw err::kPoolFull;
    }
    std::string file_name;
    std::string identifier;
    int fill_code = 0;
    double default_value = 0;
    if (!control_file.scan(file_name) || !control_file.scan(identifier) ||
        !control_file.scan(fill_code) || !control_file.scan(default_value)) {
      control_file_error(
          printf_string("\nfile for vargrid %d or the identifier or the fillcode or the defaultvalue in ",
                 j),
          control_file_name + " ");
    }
    control_file.rest_of_line();
    int write_code = 0;
    int read_code = 0;
    read_value(write_code, "Writegrid for a variable grid ");
    read_value(read_code, "Readgrid for a variable grid ");
    variable_read_codes[static_cast<std::size_t>(j)] = read_code;

    Matrix grid;
    // Only 1 reads the file; other codes generate, unlike standard grids, where each positive code
    // reads.
    if (read_code == 1) {
      read_grid(file_name, grid,
                {.fill_code = fill_code, .verbose = true, .neighbours = true, .keep_whole = true,
                 .halo = true});
    } else {
      grid = generated_grid(default_value, true);
    }
    double** rows = grid.rows();
    setup_grids[index] = std::move(grid);
    grid_pool[index].fill_code = fill_code;
    grid_pool[index].default_value = default_value;
    register_grid({.index = index, .identifier = identifier, .file_name = file_name, .grid = rows,
                   .write_code = write_code, .first_row = r0, .last_row = r1});
    variable_grid_indices.push_back(index);
    if (identifier == "soil_storage") soil_storage_grid = rows;
  }
  close_control_file();
  // Raised only after all the grids are registered, so that the loops up to grid_count + 2 reach
  // them too.
  grid_count += count;
}

// ---------------------------------------------------------------------------
// Periodic refresh

void model_setup::refresh_periodic_grids(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                        std::int64_t month, std::int64_t year) {
  (void)minute;
  int r0 = 1;
  int r1 = nrows;
  held_rows(r0, r1);
  for (int index = 3; index <= grid_count + 2 && index < grid_pool_table::kFullIndex; ++index) {
    grid_pool_entry& e = grid_pool[index];
    if (e.period_count <= 0 || e.grid == nullptr) continue;
    std::int64_t component = 0;
    // The component is the one that runs through the unit: the hour within a day, the day within a
    // month, the month within a year. Other units are never refreshed.
    if (contains(e.period_unit, "H") || contains(e.period_unit, "D")) {
      component = hour;
    } else if (contains(e.period_unit, "M")) {
      component = day;
    } else if (contains(e.period_unit, "Y")) {
      component = month;
    } else {
      continue;
    }
    // With "1 D 7" and hourly calls from hour 0, the first call gives period 1, step 1, and hour 6
    // reaches step 7 and reads. The counters then restart at 0, and hour 0 of the next day opens
    // period 1 again. An unchanged component moves neither counter.
    if (component > e.period_last_value) {
      ++e.period_step_counter;
    } else if (component < e.period_last_value) {
      ++e.period_counter;
      e.period_step_counter = 1;
    }
    e.period_last_value = static_cast<int>(component);

    if (e.period_counter == e.period_count && e.period_step_counter == e.period_step) {
      // File name "x" in year 1, month 2, day 3, hour 4 gives "x_0001020304".
      e.period_file_name = printf_string("%s_%04ld%02ld%02ld%02ld", e.file_name.c_str(),
                                  static_cast<long>(year), static_cast<long>(month),
                                  static_cast<long>(day), static_cast<long>(hour));
      Matrix& grid = setup_grids[index];
      // Reads into the existing rows (allocate is false), so the pointers held by the pool and by
      // other objects stay valid.
      read_grid(e.period_file_name, grid,
                {.fill_code = e.fill_code, .allocate = false, .verbose = true,
                 .default_value = e.default_value, .neighbours = true, .keep_whole = true,
                 .halo = true});
      // The layers are derived from the land-use grid and would otherwise keep the codes of the
      // old one.
      if (e.identifier == "landuse" && !landuse_layers.empty() &&
          multilayer_landuse_table != nullptr) {
        rebuild_landuse_layers(index);
      }
      MPIExchangeHalo(index, e.grid);
      e.mark_refreshed();
      // Back to 0, so that further calls with the same component do not read the file again.
      e.period_counter = 0;
      e.period_step_counter = 0;
      if (!e.persistent) {
        // A new dated file during a hold starts the hold afresh.
        e.hold_counter = 0;
        e.restore_due = true;
      }
    } else if (e.restore_due) {
      // Counts calls after the one that read the file: with hold_steps 3 the third later call
      // restores.
      ++e.hold_counter;
      if (e.hold_counter == e.hold_steps) {
        if (e.backup_grid) {
          // Limited to rows that both the backup and this process hold.
          const int from = std::max<int>(r0, static_cast<int>(e.backup_grid.first_row()));
          const int to = std::min<int>(r1, static_cast<int>(e.backup_grid.last_row()));
          for (int r = from; r <= to; ++r) std::copy_n(e.backup_grid[r], ncols + 1, e.grid[r]);
        }
        MPIExchangeHalo(index, e.grid);
        e.mark_refreshed();
        e.restore_due = false;
      }
    }
  }
}

// Layer n of every own cell with a zone value takes the n-th land-use code
// of the multilayer entry that the refreshed land-use grid names.
void model_setup::rebuild_landuse_layers(int index) {
  double** landuse = grid_pool[index].grid;
  double** zones = grid_pool[1].grid;
  const int layers = get_landuse_layer_count();
  for (int n = 1; n <= layers; ++n) {
    double** layer = get_landuse_layer(n);
    if (layer == nullptr) continue;
    for (int r = first_row; r <= last_row; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        // Written as a negated comparison so that a zone value that is not a number also counts as
        // outside.
        if (!(zones[r][c] > nodata)) {
          layer[r][c] = nodata;
          continue;
        }
        const double entry = landuse[r][c];
        double code = -9999;
        // Entry 0 has no codes, and an entry out of range has none either; both give -9999,
        // distinct from the nodata of outside cells.
        if (entry >= 0 && entry < static_cast<double>(multilayer_layer_codes.size())) {
          const std::vector<int>& codes = multilayer_layer_codes[static_cast<std::size_t>(entry)];
          // Codes are stored from layer 1 at position 0. With codes 5 and 7, layer 2 takes 7 and
          // layer 3 stays at -9999.
          if (n <= static_cast<int>(codes.size())) code = codes[static_cast<std::size_t>(n) - 1];
        }
        layer[r][c] = code;
      }
    }
    // The loop above fills own rows only, so the border rows come from the neighbours, provided
    // the layer has a pool entry.
    const int layer_index = find_grid("landuse" + std::to_string(n), false);
    if (layer_index > 0) MPIExchangeHalo(layer_index, layer);
  }
}

// ---------------------------------------------------------------------------
// Output

void model_setup::write_standard_grids(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                      std::int64_t month, std::int64_t year) {
  // Set before the loop so that the date is in place when output_grid runs.
  current_time = time_stamp{minute, hour, day, month, year};
  for (int index = 2; index <= grid_count + 2 && index < grid_pool_table::kFullIndex; ++index) {
    // Variable grids lie in the same index range and are written by write_variable_grids, so they
    // are passed over to avoid a second output. Grids added later through grid_count are included.
    if (std::find(variable_grid_indices.begin(), variable_grid_indices.end(), index) !=
        variable_grid_indices.end()) {
      continue;
    }
    output_grid(index, 1, false);
  }
}

void model_setup::write_variable_grids(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                      std::int64_t month, std::int64_t year) {
  (void)minute;
  // The minute is not taken over; current_time keeps the one it had.
  current_time.hour = hour;
  current_time.day = day;
  current_time.month = month;
  current_time.year = year;
  for (int index : variable_grid_indices) output_grid(index, 1, false);
}
