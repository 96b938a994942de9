// Exchange of grids and statistics with a partner program (for example a
// groundwater model) that runs beside the model.
//
// Reads "[ExternalCoupling]" (the coupling stage of the set-up), binds the
// exchanged grids to pool grids by identifier and the exported statistics to
// entries of the statistics registry by name (end of the run's
// construction), reads the partner's grids when an exchange begins,
// accumulates the run's grids and statistics between exchanges and writes
// them for the partner when an exchange ends. The synchronisation files
// themselves are handled by control/sync_files.cpp; when an exchange is due
// is decided by the time loop.
#include "control/coupling_exchange.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <limits>

#include "framework/error_codes.h"
#include "framework/output_file.h"
#include "framework/signals.h"
#include "framework/decomposition_types.h"
#include "framework/grid_pool.h"
#include "framework/number_scan.h"

namespace {

bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Codes whose grids and statistics are summed over the run.
bool is_sum_total(const std::string& code) { return starts_with(code, "SumTotal"); }
// Codes that keep an accumulation between exchanges.
bool is_accumulated(const std::string& code) {
  return code == "Sum" || code == "Mean" || is_sum_total(code);
}

template <typename... Args>
std::string printf_text(const char* pattern, Args... args) {
  const int length = std::snprintf(nullptr, 0, pattern, args...);
  if (length <= 0) return std::string();
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, args...);
  return text;
}

// Waits until the processor clock has advanced by ticks (a short pause
// before a second attempt to delete a file the partner may still hold).
void wait_ticks(std::clock_t ticks) {
  const std::clock_t start = std::clock();
  if (start == static_cast<std::clock_t>(-1)) return;
  while (std::clock() - start < ticks) {
  }
}

}  // namespace

coupling_exchange::coupling_exchange(const ModuleContext& context) : modelobject(context) {
  adopt_run_settings(context);
  set_module_name("defaults");
}

bool coupling_exchange::has_external_gw_table() const {
  return std::any_of(read_grids_.begin(), read_grids_.end(),
                     [](const read_grid_entry& g) { return g.identifier == "GWTableExtern"; });
}

void coupling_exchange::entry_error(const char* text) {
  ::fatal(*log, err::kCouplingEntry, "-----------------error------------\n", text, name,
        "\npossible reason: parameter missing or a linefeed \nbefore the end of the parameter "
        "block");
}

void coupling_exchange::refuse_list_beyond_file(int count, const char* what, int least_bytes) {
  // The count of a list is measured against the rest of the file before the
  // list is sized by it: least_bytes is half the least size of an entry (a
  // character and a separator per word), so that a list cut short a little
  // still names the entry that cannot be read.
  if (count_fits(count, std::numeric_limits<int>::max(), control_file.bytes_left(), least_bytes)) {
    return;
  }
  ::fatal(*log, err::kCouplingEntry, "error in control file, [ExternalCoupling] of ", name, ": ",
          count, " ", what, " are more than the rest of the control file can hold");
}

// --- Settings ---

void coupling_exchange::GetCouplingParameters() {
  active_ = false;
  if (!control_file.open(control_file_name)) {
    ::fatal(*log, err::kCouplingOpen, "error opening ", control_file_name);
  }
  if (!find_section("[ExternalCoupling]", false)) return;

  int coupling_switch = 0;
  read_value(coupling_switch, "Coupling mode ");
  if (coupling_switch == 0) return;

  read_value(sync_file_, "name of the semaphore file ");
  long interval = 100;
  read_value(interval, "wait interval for scanning for external grids ");
  wait_interval_ = static_cast<int>(std::clamp<long>(interval, 0, std::numeric_limits<int>::max()));
  read_mode();
  read_value(timestep_, "the external model's timestep in minutes ");
  read_lists();

  for (write_grid_entry& g : write_grids_) {
    if (!is_accumulated(g.write_code)) continue;
    g.accumulation = held_rows_matrix();
    reset_accumulation(g);
  }

  read_value(semaphore_file_, "semaphore file name for informing the external model ");
  read_value(semaphore_content_, "semaphore Content for informing the external model ");
  step_counter_ = 0;
  active_ = coupling_switch == 1;
}

void coupling_exchange::read_mode() {
  // The mode is the first character of its line, whatever it is.
  std::string mode_line;
  bool terminated = false;
  if (!control_file.next_line(mode_line, terminated)) {
    control_file_error("Coupling mode for external grids (I, H, D, M or Y) ", name);
  }
  const char mode = mode_line.empty() ? '\n' : mode_line.front();
  if (mode != 'I' && mode != 'H' && mode != 'D' && mode != 'M' && mode != 'Y') {
    ::fatal(*log, err::kCouplingEntry,
          "-----------------error------------\nerror reading Coupling Mode (I, H, D, M "
          "or Y) for external gw table grid ",
          name,
          "\npossible reason: parameter missing or a linefeed \nbefore the end of the "
          "parameter block");
  }
  mode_ = static_cast<coupling_mode>(mode);
}

void coupling_exchange::read_lists() {
  // The entries of a list are a stream of words; after the last one the
  // rest of its line is skipped. A negative count is no list.
  const char* read_text = "error reading external (read) grid name/entity/fill code/rename code ";
  int count = 0;
  read_value(count, "number external grids (to read)");
  if (count < 0) entry_error(read_text);
  refuse_list_beyond_file(count, "external grids to read", 4);
  read_grids_.assign(static_cast<std::size_t>(count), read_grid_entry{});
  for (read_grid_entry& g : read_grids_) {
    if (!control_file.scan(g.file_name) || !control_file.scan(g.identifier) ||
        !control_file.scan(g.fill_code) || !control_file.scan(g.rename_code)) {
      entry_error(read_text);
    }
  }
  if (count > 0) control_file.rest_of_line();

  const char* write_text = "error reading external (write) grid name/entity/Writecode";
  read_value(count, "number external grids (to write)");
  if (count < 0) entry_error(write_text);
  refuse_list_beyond_file(count, "external grids to write", 3);
  write_grids_.clear();
  write_grids_.resize(static_cast<std::size_t>(count));
  for (write_grid_entry& g : write_grids_) {
    if (!control_file.scan(g.file_name) || !control_file.scan(g.identifier) ||
        !control_file.scan(g.write_code)) {
      entry_error(write_text);
    }
  }
  if (count > 0) control_file.rest_of_line();

  const char* statistic_text = "error reading external (write) Statfile name/entity/writecode";
  read_value(count, "number external Stats (to write)");
  if (count < 0) entry_error(statistic_text);
  refuse_list_beyond_file(count, "external statistics to write", 3);
  statistics_.assign(static_cast<std::size_t>(count), statistic_entry{});
  for (statistic_entry& s : statistics_) {
    if (!control_file.scan(s.file_name) || !control_file.scan(s.name) ||
        !control_file.scan(s.write_code)) {
      entry_error(statistic_text);
    }
  }
  if (count > 0) control_file.rest_of_line();
}

// --- Binding ---

void coupling_exchange::bind_coupling_grids(statistics_registry* registry, int capacity) {
  for (read_grid_entry& g : read_grids_) {
    g.pool_index = find_grid(g.identifier, false);
    if (g.pool_index <= 0) {
      ::fatal(*log, err::kCouplingBindRead,
            "-----------------error------------\nerror looking for internal grid to "
            "read from ",
            g.file_name, ", with internal name \"", g.identifier,
            "\"\npossible reason: internal name of the grid is wrong (case sensitive!)");
    }
    g.grid = grid_pool[g.pool_index].grid;
  }
  for (write_grid_entry& g : write_grids_) {
    g.pool_index = find_grid(g.identifier, false);
    if (g.pool_index <= 0) {
      ::fatal(*log, err::kCouplingBindWrite,
            "-----------------error------------\nerror looking for internal grid to "
            "write to ",
            g.file_name, " with internal name \"", g.identifier,
            "\"\npossible reason: internal name of the grid is wrong (case sensitive!)");
    }
    g.grid = grid_pool[g.pool_index].grid;
  }

  // The statistics tables keep their registry indices for the whole run, so
  // the entries are only looked up here and never moved.
  registry_ = registry;
  if (rank != 0 || statistics_.empty()) return;
  const int usable = registry == nullptr ? 0 : std::min(capacity, statistics_registry::kCapacity);
  for (statistic_entry& s : statistics_) {
    s.registry_index = -1;
    for (int i = 0; i < usable; ++i) {
      const statistics_registry_entry& entry = (*registry)[i];
      if (entry.values == nullptr) break;
      if (entry.name == nullptr) continue;
      std::string entry_name = entry.name;
      std::replace(entry_name.begin(), entry_name.end(), ' ', '_');
      if (entry_name.find(s.name) != std::string::npos) {
        s.registry_index = i;
        s.sums.assign(static_cast<std::size_t>(std::max<std::int64_t>(entry.value_count, 0)) + 1,
                      0.0);
        break;
      }
    }
    if (s.registry_index < 0) {
      ::fatal(*log, err::kCouplingBindStatistic,
            "-----------------error------------\nerror looking for zonal statistic "
            "with internal name \"",
            s.name, "\"\npossible reason: name of the statistic entity is wrong (case sensitive!)");
    }
  }
}

// --- Reading the partner's grids ---

void coupling_exchange::read_external_grids(std::int64_t year, std::int64_t month,
                                            std::int64_t day, std::int64_t hour) {
  for (const read_grid_entry& g : read_grids_) {
    // The file is read into a grid of its own and copied into the bound
    // grid, whose storage belongs to the module that registered it.
    Matrix read;
    try {
      read_grid(g.file_name, read,
                {.fill_code = g.fill_code, .verbose = true, .neighbours = true,
                 .keep_whole = true, .halo = true});
    } catch (const std::exception&) {
      ::fatal(*log, err::kCouplingReadGrid, "error reading external grid ", g.file_name);
    }
    install_ctrl_c_handler();
    if (g.grid == nullptr) continue;
    std::int64_t r0 = size > 1 ? first_row : 1;
    std::int64_t r1 = size > 1 ? last_row : nrows;
    r0 = std::max(r0, read.first_row());
    r1 = std::min(r1, read.last_row());
    for (std::int64_t r = r0; r <= r1; ++r) {
      if (g.grid[r] == nullptr) continue;
      std::copy(read[r] + 1, read[r] + ncols + 1, g.grid[r] + 1);
    }
    if (g.pool_index > 0) grid_pool[g.pool_index].mark_refreshed();
  }
  if (rank != 0) return;
  rename_or_delete_read_files(year, month, day, hour);

  // Every exchange waits for a new file from the partner.
  if (std::remove(sync_file_.c_str()) != 0) {
    wait_ticks(100);
    if (std::remove(sync_file_.c_str()) != 0) {
      ::fatal(*log, err::kCouplingReadGrid, "error deleting semaphore file ", sync_file_);
    }
  }
}

void coupling_exchange::rename_or_delete_read_files(std::int64_t year, std::int64_t month,
                                                    std::int64_t day, std::int64_t hour) {
  for (const read_grid_entry& g : read_grids_) {
    if (g.rename_code != 0 && g.rename_code != 1) continue;
    // The same path the grid was read from.
    std::string path = g.file_name;
    if (const std::size_t lt = path.find('<'); lt != std::string::npos && lt > 0) path.resize(lt);
    prefix_path(initial_state_directory, path);
    if (g.rename_code == 1) {
      const std::string new_name =
          printf_text("%s_%.4ld_%.2ld_%.2ld_%.2ld_%ld", path.c_str(), static_cast<long>(year),
                      static_cast<long>(month), static_cast<long>(day), static_cast<long>(hour),
                      static_cast<long>(std::clock()));
      if (std::rename(path.c_str(), new_name.c_str()) != 0) {
        ::fatal(*log, err::kCouplingFile, "error renaming external grid ", path, " nach ", new_name);
      }
    } else if (std::remove(path.c_str()) != 0) {
      ::fatal(*log, err::kCouplingFile, "error deleting external grid ", path);
    }
  }
}

// --- Accumulation ---

void coupling_exchange::reset_accumulation(write_grid_entry& g) {
  if (!g.accumulation) return;
  double** zones = grid_pool != nullptr ? grid_pool[1].grid : nullptr;
  for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
    for (int c = 1; c <= ncols; ++c) {
      const bool has_zone = zones == nullptr || zones[r] == nullptr || zones[r][c] != nodata;
      g.accumulation[r][c] = has_zone ? 0.0 : nodata;
    }
  }
}

void coupling_exchange::add_to_accumulation(write_grid_entry& g) {
  if (!g.accumulation || g.grid == nullptr) return;
  // Own cells add the step's value; the others hold nodata.
  cells_of_process().for_each_cell([&](int r, int c, bool own) {
    g.accumulation[r][c] = own ? g.accumulation[r][c] + g.grid[r][c] : nodata;
  });
}

std::int64_t coupling_exchange::zone_columns(const statistics_registry_entry& entry) {
  // A zone table ends with its total column (zone code 0, area share 1); a
  // discharge table has one column per subbasin and no total.
  const std::int64_t n = entry.value_count;
  if (n <= 0) return 0;
  const bool total_last = entry.zone_codes == nullptr ||
                          (entry.zone_codes[n] == 0 &&
                           (entry.area_shares == nullptr || entry.area_shares[n] == 1.0));
  return total_last ? n - 1 : n;
}

void coupling_exchange::accumulate_coupling_output() {
  // Run sums grow in every step, exchange or not.
  for (write_grid_entry& g : write_grids_) {
    if (is_accumulated(g.write_code)) add_to_accumulation(g);
  }
  if (rank == 0 && registry_ != nullptr) {
    for (statistic_entry& s : statistics_) {
      if (s.registry_index < 0 || !is_accumulated(s.write_code)) continue;
      const statistics_registry_entry& entry = (*registry_)[s.registry_index];
      if (entry.values == nullptr) continue;
      const std::int64_t columns = zone_columns(entry);
      for (std::int64_t i = 1; i <= columns; ++i) s.sums[i] += entry.values[i];
    }
  }
  ++step_counter_;
}

// --- Output for the partner ---

void coupling_exchange::write_grid_for_partner(const std::string& file_name, int pool_index,
                                               double** grid) {
  if (size > 1) {
    Matrix whole = MPIGatherGridCopy(pool_index, grid);
    if (rank == 0) {
      write_grid_partial(file_name, whole.rows(), WriteAsciiGrids, WriteDoubleGrids,
                         WriteNetcdfGrids);
    }
  } else {
    write_grid_partial(file_name, grid, WriteAsciiGrids, WriteDoubleGrids, WriteNetcdfGrids);
  }
}

void coupling_exchange::write_statistic(statistic_entry& s, std::int64_t hour, std::int64_t day,
                                        std::int64_t month, std::int64_t year) {
  const statistics_registry_entry& entry = (*registry_)[s.registry_index];
  if (entry.values == nullptr) return;
  const std::int64_t columns = zone_columns(entry);
  const bool mean = s.write_code == "Mean";
  const bool summed = s.write_code == "Sum" || is_sum_total(s.write_code);
  if (summed || mean) {
    for (std::int64_t i = 1; i <= columns; ++i) s.sums[i] += entry.values[i];
  }

  if (!output_file::remove_link(s.file_name)) write_error(s.file_name, 1);
  std::ofstream out(s.file_name, std::ios::out | std::ios::trunc);
  if (!out) write_error(s.file_name, 1);
  std::string entry_name = entry.name != nullptr ? entry.name : "";
  if (entry_name.size() > 150) entry_name = entry_name.substr(0, 150) + "...";
  out << "date: " << year << "-" << month << "-" << day << "\n";
  out << "hour: " << hour << "h\n";
  out << entry_name << "; " << columns << " zones" << "\n";
  double average = 0;
  const double steps = step_counter_ > 0 ? step_counter_ : 1;
  for (std::int64_t i = 1; i <= columns; ++i) {
    double value = entry.values[i];
    if (summed) value = s.sums[i];
    if (mean) {
      value = s.sums[i] / steps;
      if (entry.area_shares != nullptr) average += value * entry.area_shares[i];
    }
    const std::int64_t code = entry.zone_codes != nullptr ? entry.zone_codes[i] : i;
    out << code << "\t" << value << "\n";
  }
  if (mean) out << "average" << "\t" << average << "\n";
  out.close();
  if (!out) write_error(s.file_name, 2);

  if (s.write_code == "Sum" || mean) std::fill(s.sums.begin(), s.sums.end(), 0.0);
}

void coupling_exchange::write_period_totals(const write_grid_entry& g, int day_changed,
                                            int month_changed, int year_changed,
                                            const time_stamp& closed_step) {
  const std::string& code = g.write_code;
  const std::size_t slash = g.file_name.rfind('/');
  const std::string directory =
      slash == std::string::npos ? std::string() : g.file_name.substr(0, slash + 1);
  const std::string rest = slash == std::string::npos ? g.file_name : g.file_name.substr(slash + 1);
  // An end-of-period total is named after the period it closes: that of the
  // step just computed. The date of the exchange is the next record's, which
  // already lies in the following period; named by it, the total of a
  // period that ends early (the partner asks to finish part-way through a
  // day) took the name of the previous period's total and replaced that file.
  const int y = static_cast<int>(closed_step.year);
  const int m = static_cast<int>(closed_step.month);
  const int d = static_cast<int>(closed_step.day);
  if (day_changed != 0 && starts_with(code, "SumTotal_D")) {
    write_grid_for_partner(printf_text("%sSumTotal_EndOf_Day_%.04d_%.02d_%.02d_%s",
                                       directory.c_str(), y, m, d, rest.c_str()),
                           g.pool_index, g.accumulation.rows());
  }
  if (month_changed != 0 && (starts_with(code, "SumTotal_M") || starts_with(code, "SumTotal_DM"))) {
    write_grid_for_partner(printf_text("%sSumTotal_EndOf_Month_%.04d_%.02d_%s", directory.c_str(),
                                       y, m, rest.c_str()),
                           g.pool_index, g.accumulation.rows());
  }
  if (year_changed != 0 &&
      (code == "SumTotal_Y" || code == "SumTotal_MY" || code == "SumTotal_DMY")) {
    write_grid_for_partner(
        printf_text("%sSumTotal_EndOf_Year_%.04d_%s", directory.c_str(), y, rest.c_str()),
        g.pool_index, g.accumulation.rows());
  }
}

void coupling_exchange::write_coupling_output(std::int64_t hour, std::int64_t day,
                                              std::int64_t month, std::int64_t year,
                                              int day_changed, int month_changed,
                                              int year_changed, const time_stamp& closed_step) {
  ++step_counter_;
  for (write_grid_entry& g : write_grids_) {
    const std::string& code = g.write_code;
    if (g.grid == nullptr) continue;  // not bound
    if (!is_accumulated(code)) {
      write_grid_for_partner(g.file_name, g.pool_index, g.grid);
      continue;
    }
    add_to_accumulation(g);
    if (code == "Mean") {
      // Cells that were added (not nodata) become the mean of the steps.
      for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
        for (int c = 1; c <= ncols; ++c) {
          if (g.accumulation[r][c] != nodata) g.accumulation[r][c] /= step_counter_;
        }
      }
    }
    write_grid_for_partner(g.file_name, g.pool_index, g.accumulation.rows());
    if (is_sum_total(code)) {
      write_period_totals(g, day_changed, month_changed, year_changed, closed_step);
    } else {
      reset_accumulation(g);
    }
  }

  if (rank == 0 && registry_ != nullptr) {
    for (statistic_entry& s : statistics_) {
      if (s.registry_index >= 0) write_statistic(s, hour, day, month, year);
    }
  }
  step_counter_ = 0;
}
