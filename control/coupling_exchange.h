// Exchange of grids and statistics with a partner program through files.
//
// GetCouplingParameters reads "[ExternalCoupling]" from the control file of
// the context:
//   1 switch (1 on)   2 file the run waits for (written by the partner)
//   3 wait interval for that file (ms, default 100)
//   4 exchange mode, first character of its line: I every step, H, D, M,
//     Y when the hour, day, month or year changes
//   5 the partner's time step (minutes)
//   6 count r, then r entries "file identifier fill-code rename-code":
//     grids read from the partner into pool grids (rename code 1 renames
//     the file after reading, 0 deletes it, other values leave it); a grid
//     read is marked refreshed in its pool entry
//   7 count w, then w entries "file identifier write-code": pool grids
//     written for the partner
//   8 count s, then s entries "file statistic-name write-code": statistics
//     tables (found by name in the statistics registry) written
//   9 file written for the partner after an exchange   10 its content
// Write codes: "Sum" and "Mean" since the last exchange, "SumTotal..."
// over the whole run (suffixes _D, _M, _DM, _Y, _MY, _DMY also write it at
// the end of a day, month, year), anything else the current value.
//
// The set-up object owns one of these from its coupling stage on.
//
// Errors: 14 control file not opened, 17 a value not readable, 10 bad
// mode or list entry, 1003/1004/1005 binding, 1001 external grid not
// readable or synchronisation file not deletable, 1002 external grid not
// renamable or deletable, 18 a statistics file not writable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "framework/module_context.h"
#include "framework/statistics_registry.h"

// When grids are exchanged with the partner: the letter of the mode line of
// "[ExternalCoupling]" is the enumerator's value.
enum class coupling_mode : char {
  every_step = 'I',  // every model step
  hourly = 'H',      // when the hour changes
  daily = 'D',       // when the day changes
  monthly = 'M',     // when the month changes
  yearly = 'Y',      // when the year changes
};

class coupling_exchange : public modelobject {
 public:

  // Uses from the context: the log, the control file, the grid pool (entry
  // 1 the zone grid), the geometry with this process's strip and the row
  // extents, the halo lists and the output flags and directories.
  explicit coupling_exchange(const ModuleContext& context);

  // Opens the control file and reads "[ExternalCoupling]" (nothing without
  // the section or with switch 0). The file stays open until
  // close_settings_file.
  void GetCouplingParameters();
  // Closes the control file; false when that fails (the end-of-file state
  // of a search is no failure).
  bool close_settings_file() {
    if (control_file.is_open()) control_file.rewind();
    return control_file.close();
  }

  bool is_coupling_active() const { return active_; }
  const std::string& get_sync_file_name() const { return sync_file_; }
  const std::string& get_semaphore_file_name() const { return semaphore_file_; }
  const std::string& get_semaphore_content() const { return semaphore_content_; }
  int get_wait_interval() const { return wait_interval_; }
  coupling_mode get_coupling_mode() const { return mode_; }
  int get_external_timestep() const { return timestep_; }
  // True when a grid read from the partner has the identifier "GWTableExtern".
  bool has_external_gw_table() const;
  // Steps since the last exchange.
  int get_coupling_step_count() const { return step_counter_; }

  // Binds the read and written grids to pool grids by identifier and (process
  // 0) the statistics to registry entries by name. Registry entries are only
  // looked up, never moved.
  void bind_coupling_grids(statistics_registry* registry, int capacity);
  // Reads every partner grid into its bound pool grid (all processes
  // together), then process 0 renames or deletes those files and deletes
  // the partner's synchronisation file.
  void read_external_grids(std::int64_t year, std::int64_t month, std::int64_t day,
                           std::int64_t hour);
  // A step without exchange: adds the current values to the accumulations.
  void accumulate_coupling_output();
  // An exchange step: accumulates, writes every grid and statistic for the
  // partner and restarts the per-exchange accumulations. The date passed is
  // the next record's; the end-of-day, -month and -year totals are named
  // after closed_step, the step just computed (the period they close).
  void write_coupling_output(std::int64_t hour, std::int64_t day, std::int64_t month,
                             std::int64_t year, int day_changed, int month_changed,
                             int year_changed, const time_stamp& closed_step);

 private:
  struct read_grid_entry {
    std::string file_name;
    std::string identifier;
    int fill_code = 0;
    int rename_code = 0;
    int pool_index = 0;
    double** grid = nullptr;  // bound pool grid
  };
  struct write_grid_entry {
    std::string file_name;
    std::string identifier;
    std::string write_code;
    int pool_index = 0;
    double** grid = nullptr;  // bound pool grid
    Matrix accumulation;      // "Sum", "Mean", "SumTotal...": rows 1..nrows
  };
  struct statistic_entry {
    std::string file_name;
    std::string name;
    std::string write_code;
    int registry_index = -1;  // bound registry entry (process 0)
    // Sums of this export, index 1..value count: each export of a table
    // keeps its own, so two exports of one table do not add twice.
    std::vector<double> sums;
  };

  void read_mode();
  void read_lists();
  // Adds the bound grid's current values to the accumulation (own cells
  // with zone data; the others become nodata).
  void add_to_accumulation(write_grid_entry& g);
  // Accumulation back to its start: 0 on own cells with zone data, nodata
  // elsewhere on this process's rows.
  void reset_accumulation(write_grid_entry& g);
  // Process 0 writes grid (gathered first with several processes).
  void write_grid_for_partner(const std::string& file_name, int pool_index, double** grid);
  void write_period_totals(const write_grid_entry& g, int day_changed, int month_changed,
                           int year_changed, const time_stamp& closed_step);
  // Number of zone columns of a registry entry: tables with a total column
  // end with it, discharge tables have none.
  static std::int64_t zone_columns(const statistics_registry_entry& entry);
  void write_statistic(statistic_entry& s, std::int64_t hour, std::int64_t day,
                       std::int64_t month, std::int64_t year);
  void rename_or_delete_read_files(std::int64_t year, std::int64_t month, std::int64_t day,
                                   std::int64_t hour);
  [[noreturn]] void entry_error(const char* text);
  // Refuses (10) a list count that the rest of the control file cannot
  // hold at least_bytes per entry, naming the list (what) and the count.
  void refuse_list_beyond_file(int count, const char* what, int least_bytes);

  bool active_ = false;
  coupling_mode mode_ = coupling_mode::every_step;
  int wait_interval_ = 100;  // milliseconds
  int timestep_ = 0;
  int step_counter_ = 0;
  std::string sync_file_;
  std::string semaphore_file_;
  std::string semaphore_content_;
  std::vector<read_grid_entry> read_grids_;
  std::vector<write_grid_entry> write_grids_;
  std::vector<statistic_entry> statistics_;
  statistics_registry* registry_ = nullptr;
};
