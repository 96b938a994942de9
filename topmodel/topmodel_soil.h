// TOPMODEL soil model of the ruvelvco64 program: one mean saturation deficit
// per subbasin of "zonegrid_soilmodel"; every cell derives its local deficit
// from that mean and its topographic index and keeps a soil storage, a
// drainage storage and an interflow storage. Direct runoff reaches the outlet
// through flow-time zones and one linear storage, interflow leaves the cell
// storages directly, baseflow is an exponential function of the mean
// deficit. The total runoff Qg (row 0, mm per step) goes to channel routing
// and the glacier model.
//
// Glacier cells and, with the lakes on, lake cells are inactive: the soil
// model does not compute them. When a glacier model runs, it decides which
// cells are glacier (its share grid, ModuleContext::glacier_fraction): a
// cell wholly glacierized is inactive, a subbasin with any glacierized cell
// is glacierized; a glacier flag grid "ice_firn" that counts other cells in
// a subbasin gets a WARNING with both counts. Without a glacier model the
// cells with "ice_firn" not nodata are the glacier cells. They take no part in
// a subbasin's mean topographic index, mean deficit, percolation and
// (delayed) baseflow: these are means over the active cells, weight 0 for
// the others, so the active cells keep their own deficit from step to step
// and the baseflow QB, QBB is per active area. The runoff is over the whole
// subbasin: direct runoff and interflow count the inactive cells with 0 at
// their weight, the baseflow enters Qg and the tables times the active
// share a of the subbasin's weight. A subbasin without active cells has no
// deficit and no baseflow.
// A subbasin's total is the glacier runoff, which the glacier model writes
// into Qg of every subbasin before the soil step (0 where it has no
// glacier), plus the runoff of its ice-free cells (QD + QI + a (QB + QBB))
// over the subbasin, as in the Richards build: both shares are the step's
// own, never a total carried over. When no glacier model writes Qg (the
// driver did not call set_glacier_runoff_writer), the total is the soil
// runoff alone.
// Tracers: the soil carries none, so the tracer rows of Qg hold 0 but in a
// subbasin with glacier, whose total carries the tracer of its glacier
// water: the concentration the glacier model gave that water, diluted by
// any soil water the total adds to it.
//
// The class is never built alone: infiltration_model derives from it
// and its constructor first runs init_soil_model with "soil_model".
// Single-threaded.
//
// Section "[soil_model]" (without it the model is off), after switch and time
// step:
//   1      method (topmodel_method)                "Methode fuer "
//   2..17  file name and write code of the state grids SD, SUZ, SIF, SBia,
//          nFKia, SSP and of the cell outputs QD and QI (one line each)
//   18     file name of the peak-flow grid (write code 3)
//   19..27 "name code" of the statistics QD, QI, QB, QBB (method 2 only),
//          Qg, SB, SUZ, SIF, SD
//   28     code list of the parameter table: the smallest zone code first,
//          ending with the largest; unlisted zones take the values of the
//          listed zone before them
//   29..42 rows m (m), Tkorr, Kkorr, k_ELS_QD (h), SHmax (mm), k_ELS_QI (h),
//          k_ELS_QBB (h), alpha, QBBini (mm), SUZini (mm), SDini (1/1),
//          Pgrenz (mm/h), Rrueck, QDsnow: one value per listed code
//   43     storage-grid read code (1: state grids from files and the
//          "[soil_model]" section of the storage content file)
//   44     storage content file name
//
// Reads from the pool: "zonegrid_soilmodel", "hydraulic_conductivity" (m/s,
// converted in place to mm per step), "topographic_faktor" (topographic
// index, replaced in place by (TI - lambda) m), "soil_storage" (1/1),
// "available_soil_moisture" (mm), "root_depth1".."root_depthL" (m),
// "soil_types", "RelCellArea" (optional weights), optional
// "snowstorage_solid", "flow_times" (s, replaced in place by zone numbers),
// "ice_firn", "lake_codes" with "ponding_storage_top" and
// "max_ponding_storage", and the seven grids of the slope-stability index.
// Gives: "saturation_deficite", "unsaturated_zone_storage",
// "interflow_storage", "inaktive_soil_moisture", "inaktive_field_capacity",
// "saturated_soil_partition", "soil_storage_old", "directflow", "interflow",
// "peakflow".
//
// Warm start (read code 1, line 43): the six state grids SD, SUZ, SIF,
// SBia, nFKia and SSP come from their files as the previous run wrote them
// (the deficit grid is kept as read: the infiltration model's first step
// uses it); the peak-flow grid from its file; per subbasin the flow-time
// zone records, QD, the mean deficit SDmean and the delayed baseflow QBB
// from the "[soil_model]" section of the storage content file. A missing
// peak-flow file, or a section without the SDmean and QBB rows (written by
// an older run), gives a WARNING and the cold value: 0, the mean of the
// deficit grid read, QBBini. The soil storage after the last filling is the
// standard grid "soil_storage_old" when the run lists one (read code 1:
// its values, else a copy of "soil_storage"); its write code writes it.
//
// Errors (FATAL entry, then the code): 1 m <= 0; 10 an unreadable or unknown
// code or value of the parameter table, or a code list that does not start
// with the smallest zone code (a list that stops before the largest code is
// named with that code: the reader took the next row's first value as a
// code); 5 "modell_0.log" not writable; 22 a cell of the flow-time grid
// more than kMaxFlowTimeZones steps from its outlet; 6 a subbasin
// without cells in the flow-time grid or without weight; 61 an empty first
// flow-time zone; 211 a lake method other than 1 or 2; 28/11 control file not
// opened or closed by the lake set-up; 17 an unreadable section line; 55 a
// capillary-flow failure in the step; 64 the storage content file missing;
// 71 its section missing or not matching the control file; 18 the storage
// content file not writable.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/decomposition_types.h"
#include "framework/memory_handling.h"
#include "framework/runoff_concentration.h"
#include "framework/runoff_types.h"
#include "framework/submodel.h"
#include "framework/time_stamp.h"
#include "framework/zone_statistics.h"

namespace topmodel_err {
inline constexpr int kRecessionParameter = 1;  // m <= 0
inline constexpr int kLogFile = 5;             // "modell_0.log" cannot be opened
inline constexpr int kNoCells = 6;             // a subbasin without cells or weight
inline constexpr int kParameterTable = 10;     // a code or value of the table not readable
inline constexpr int kCapillaryFlow = 55;      // the capillary rise cannot be formed
inline constexpr int kFirstZoneEmpty = 61;     // flow-time zone 1 of a subbasin is empty
inline constexpr int kStorageFileOpen = 64;    // the storage content file cannot be read
inline constexpr int kStorageMismatch = 71;    // the storage section does not match
inline constexpr int kNoSoilModel = 47;        // infiltration on without the soil model
inline constexpr int kLakeMethod = 211;        // lake initialization method not 1 or 2
}  // namespace topmodel_err

// Baseflow methods of the section's line 1.
enum class topmodel_method {
  baseflow = 1,          // QB = T0 exp(-SDmean / m) alone; Beven & Kirkby (1979)
  delayed_baseflow = 2,  // plus QBB = alpha exp(-SD / m) through a linear storage k_ELS_QBB
};

// Per-subbasin values, index 1..N (index 0 holds 0).
struct topmodel_subbasins {
  std::vector<double> code, m, Tkorr, Kkorr, k_ELS_QD, SHmax, k_ELS_QI, k_ELS_QBB, alpha, QBBini,
      SUZini, SDini, Pgrenz, Rrueck, QDsnow, lambda, T0, SDmean, QB, QBB, QBB_input, QD, QD_input,
      QI, percolation, maxz;
  // Weight share of the subbasin's cells that the soil model computes (not
  // glacier or lake): the deficit, percolation and baseflow are per that area.
  std::vector<double> active_share;
  std::vector<int> glacier;  // 1: a cell of the subbasin is glacierized (empty without ice_firn)
  void allocate(int n);
};

class topmodel_soil : public submodel {
 public:
  // One grid of the section: file name and write code.
  struct named_grid {
    std::string file_name;
    int write_code = 0;
  };
  // One statistic of the section: file name and code.
  struct named_statistic {
    std::string file_name;
    int code = 0;
  };

  ~topmodel_soil() override;

  void release() override;
  void init_tracers(int& error_code, int count, const TracerInfo* settings,
                    statistics_registry* registry, int registry_size) override;
  void release_tracers() override;

  // Storage content file: the "[soil_model]" section.
  // Compares a stored value with the module's (label names it in a mismatch).
  void check_storage_value(double module_value, double stored_value, const std::string& label);
  [[noreturn]] void report_storage_mismatch(const std::string& label, double control_value,
                                            double stored_value);
  // Writes the section; create: start the file (no earlier writer), else
  // append. A file that cannot be written is error 18.
  void write_storage_content(bool create);
  void read_storage_content();
  // The storage content file of this process ("<name>_<rank>"), resolved
  // against directory.
  std::string storage_file_path(const std::string& directory) const;
  // The file the end of the run writes (under the output directory).
  std::string storage_write_path() const { return storage_file_path(default_output_directory); }
  // The file a warm start reads (under the initial-state directory).
  std::string storage_read_path() const { return storage_file_path(initial_state_directory); }

  // The name from the section when the switch is not 0, else null.
  const char* get_storage_file_name() const {
    return module_switch != 0 ? storage_file_name_.c_str() : nullptr;
  }
  int get_storage_read_switch() const { return read_code_; }
  // Qg when the switch is 1, else null.
  double** get_runoff_arrays() { return module_switch == 1 ? Qg_.rows() : nullptr; }

  virtual void run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day,
                            std::int64_t month, std::int64_t year);
  virtual void flush_buffers();
  void init_lake_model(const std::string& section);
  // Stores the order flag and binds the water input: the layer-0
  // throughfall, else the snow cover outflow (tried first with flag 1),
  // else the precipitation.
  void select_input_grid(int interception_first);
  // The end of the run (release) with the storage section: begun tells that
  // an earlier writer (the routing) has already created the storage content
  // file, else the soil model creates it. release() alone appends.
  void release_with_storage(bool begun);
  // Tells that the glacier model writes the glacier runoff of every
  // subbasin (0 without glacier) into Qg before each step of the soil model
  // (the driver says so when it hands Qg to a snow model with a glacier
  // model). Without it a subbasin's total is its soil runoff alone.
  void set_glacier_runoff_writer(bool writes) { glacier_runoff_written_ = writes; }

  // --- Access for tests and the benchmark ---
  const topmodel_subbasins& subbasins() const { return sub_; }
  const soil_zone_ranking& zones() const { return zones_; }
  const flow_time_zones& flow_zones() const { return fzt_; }
  int method() const { return method_; }
  bool slope_stability() const { return stability_on_; }
  bool has_glacier_flags() const { return !sub_.glacier.empty(); }
  double** water_input() const { return input_; }

 protected:
  topmodel_soil(const ModuleContext& context);

  // The set-up; returns 0 or the error code (never throws).
  int init_soil_model();

  double cell_weight(int r, int c) const {
    return cell_weight_grid != nullptr ? cell_weight_grid[r][c] : 1.0;
  }
  int subbasin_of(int r, int c) const {
    return zones_.ranks[static_cast<std::size_t>(zone_grid_[r][c])];
  }
  // A glacier cell or, with the lakes on, a lake cell: the soil model does
  // not compute it.
  bool inactive_cell(int r, int c) const {
    return glacier_cell(r, c) ||
           (lake_codes_ != nullptr && std::trunc(lake_codes_[r][c]) != std::trunc(nodata));
  }
  // A cell the glacier model computes in place of the soil model.
  bool glacier_cell(int r, int c) const {
    return !glacier_cells_.empty() &&
           glacier_cells_[static_cast<std::size_t>(r) * static_cast<std::size_t>(ncols + 1) +
                          static_cast<std::size_t>(c)] != 0;
  }
  // Drainable porosity (mSB - FCap) / 100 and suction of the cell's soil.
  double drainable_porosity(int r, int c) const;
  double suction(int r, int c) const;
  // Largest root depth of the cell over the land-use layers (m).
  double root_depth(int r, int c) const;
  // Calls f(r, c) for the cells of "zonegrid_soilmodel" in the row extents.
  template <class F>
  void for_each_soil_cell(F&& f) const;

  // Grids the infiltration model shares.
  double** zone_grid_ = nullptr;      // "zonegrid_soilmodel"
  double** K_ = nullptr;              // mm per step
  double** SB_ = nullptr;             // soil_storage
  double** nFK_ = nullptr;            // available_soil_moisture
  double** soil_types_ = nullptr;
  std::vector<double**> root_depths_;  // layers 1..L at 0..L-1
  double** input_ = nullptr;
  double** glacier_fraction_ = nullptr;        // the glacier model's share grid
  std::vector<unsigned char> glacier_cells_;  // rows 0..nrows x columns 0..ncols
  double** infiltration_excess_ = nullptr;  // set by the infiltration model
  Matrix SD_, SUZ_, SIF_, SBia_, nFKia_, SSP_, SBold_, QDcell_, QIcell_, peak_;
  // The soil storage after the last filling: SBold_, or the standard grid
  // "soil_storage_old" when the run lists one.
  double** sbold_ = nullptr;
  int landuse_layers_ = 1;

  // Logs the failed capillary rise of cell (r, c) with its values, appends
  // them to "modell_0.log" and throws 55 (5 when the log cannot be opened).
  // The step reaches it when the previous step left the root zone fully
  // saturated (SSP = 1) and the new saturated share would exceed it.
  [[noreturn]] void capillary_failure(int r, int c, double pneu, double kf0, double SSP,
                                      double nFK, double SB, double SD);

 private:
  void read_section();
  void read_parameter_table();
  void bind_grids();
  void build_flow_time_zones();
  void create_statistics();
  void register_state_grids();
  void topographic_setup();
  void read_peak_flow();
  void flag_glaciers();
  void bind_stability_grids();
  void write_flow_time_log(const std::string& text);
  std::unique_ptr<zone_statistics> make_statistic(named_statistic& stat, const char* header,
                                                 std::vector<zone_stat_record>& records);

  int method_ = 1;
  int interception_first_ = 0;
  int read_code_ = 0;
  std::string storage_file_name_;
  named_grid grids_[8];  // SD, SUZ, SIF, SBia, nFKia, SSP, QD, QI
  std::string peak_file_;
  named_statistic stats_[9];  // QD, QI, QB, QBB, Qg, SB, SUZ, SIF, SD
  soil_zone_ranking zones_;
  std::vector<zone_stat_record> deficit_, interflow_table_, delayed_, percolation_;
  topmodel_subbasins sub_;
  flow_time_zones fzt_;
  runoff_arrays Qg_;
  double** topo_ = nullptr;
  double** snow_solid_ = nullptr;
  double** flow_times_ = nullptr;
  double** lake_codes_ = nullptr;
  int lake_switch_ = 0;
  int lake_method_ = 0;
  bool stability_on_ = false;
  double** root_cohesion_ = nullptr;
  double** soil_cohesion_ = nullptr;
  double** wet_density_ = nullptr;
  double** friction_angle_ = nullptr;
  double** soil_depth_ = nullptr;
  double** slope_angle_ = nullptr;
  double** stability_index_ = nullptr;
  std::vector<int> grid_index_;  // pool entries of the ten grids
  struct statistic_table {
    std::vector<zone_stat_record> records;
    std::unique_ptr<zone_statistics> table;
  };
  statistic_table st_[9];
  bool released_ = false;
  bool glacier_runoff_written_ = false;
  bool storage_begun_ = true;  // an earlier writer created the storage content file
};

template <class F>
void topmodel_soil::for_each_soil_cell(F&& f) const {
  const int r0 = std::max(first_row, 1);
  const int r1 = std::min(last_row, nrows);
  for (int r = r0; r <= r1; ++r) {
    const int c0 = row_extents != nullptr ? std::max(row_extents[r].first_col, 1) : 1;
    const int c1 = row_extents != nullptr ? std::min(row_extents[r].last_col, ncols) : ncols;
    const double* zone = zone_grid_[r];
    for (int c = c0; c <= c1; ++c) {
      if (zone[c] != nodata) f(r, c);
    }
  }
}
