// Lateral groundwater flow: a two-dimensional, multi-layer finite-difference
// model of hydraulic heads on the model raster. Each sub-step takes the
// groundwater level of the soil model as the head of layer 1, exchanges
// water between the layers (leakage), solves every layer for its new heads
// and hands the storage change of layer 1 back to the soil model as
// "baseflow". Dissolved substances travel with the water (upwind mixing).
//
// Control-file section "[groundwater_flow]", one value per line:
//   1  module switch: 0 off, above 0 on, 3 also blocks lateral flow between
//      cells of different subbasins          "flow control parameter for "
//   2  time step, minutes                   "time interval for "
//   3  method (groundwater_method)          "method in "
//   4  iterations per layer and sub-step    "maxiter in "
//   5  convergence threshold, m             "maxerror_allowed in "
//   6  weight of the new heads (1 implicit) "alpha in "
//   7  relaxation factor, <= 0 adaptive     "sor-parameter in "
//   8  1: initial heads (and tracer storages) read from files
//                                           "grid read parameter in "
//   9  number of layers L                   "number of layers in "
//  10  row and column of the control point, 0 0 for none
//                                           "control_row/column for control point fluxes in "
//  11  control-point file (behind the output directory)
//                                           "name of the control point file  "
//  [optional] a line beginning with 0 or 1: use "ponding_storage" (1)
//  per layer, eight lines: heads file, its write code, x-flow file, its
//      write code, y-flow file, its write code, balance file, its write code
// Optional section "[groundwater_tuning]": "frozenDepthScaling = <value>",
// read up to the next line holding "[".
// "[lake_model]": "flow control parameter for ", "initialization method for "
// (read only when "lake_codes" is in the pool).
//
// Reads from the grid pool: "[elevation_model]" (m), "groundwater_recharge"
// (only required), "groundwater_distance" (m, negative below the surface),
// "soil_types", "baseflow" (written, m/s), per layer "aquifer_thickness_<l>"
// (m), "gw_k_x_<l>", "gw_k_y_<l>" (m/s), "gw_storage_coeff_<l>",
// "gw_boundary_fix_h_<l>" (m, nodata = free), "gw_boundary_fix_q_<l>" (m/s
// into the aquifer, nodata = none), "gw_kolmation_<l>" (1/s, l < L);
// optional "CellSizeX"/"CellSizeY" (with "RelCellArea"), "GlacierizedCells"
// or "ice_firn", "PermafrostThawDepth" (with "SnowFreeDaysGrid" and
// "ThawCoeffPermaFrost"), "ThawDepthTMod" with "frozenSoilInGroundwater",
// "SurfStorSiltingUp", "DirectRunoffSiltingUp", "ponding_storage",
// "lake_codes".
// Gives, per layer l: "gw_head_<l>", "gw_head_old_<l>" (m a.s.l.; heads
// code), "gw_head_old_old_<l>", the previous iterate (same identifier),
// "gw_transmissivity_x_<l>", "gw_transmissivity_y_<l>" (m2/s),
// "gw_flow_x_<l>", "gw_flow_y_<l>" (m/s; flow codes), "gw_balance<l>" (mm;
// balance code), "gw_leakage_<l>" (m/s, positive upwards into l),
// "aquifer_upper_limit<l>" (m a.s.l.); per tracer and layer
// "concstor_tracer_<n>_layer_<l>_groundwater_flow" and per tracer
// "concflux_tracer_<n>_groundwater_flow".
// Writes the control-point file (groundwater_control_point.h) and one
// statistics table per tracer and layer.
//
// Choices of this module:
// - Method 2 puts the leakage to and from the neighbouring layers into the
//   right-hand side of every row equation, with the fixed flux, so that the
//   layers stay coupled as in method 1.
// - The balance residual counts the fixed flux as a known inflow of the
//   cell, so that it is 0 at a converged fixed-flux cell as elsewhere.
// - The relaxation sweep stores water above a layer's top with the layer's
//   coefficient and below it with layer 1's (for the layers below layer 1
//   the value the input gives, not the one the soil model rewrites every
//   sub-step: with the rewritten one, a lower layer's head stood for a
//   different amount of water after each rewrite, so its water changed
//   without any flow); a head that crosses the top in
//   a sub-step stores each part with its own coefficient (solved again for
//   the side it ends on), and the balance residual counts the storage the
//   same way. Charging the whole change with the coefficient of the start
//   let a head swinging about the top release more water on the way down
//   than it took up on the way up.
// - A method other than 1 or 2, or fewer than one layer, is a control-file
//   error (17) naming the line.
// - A control point whose cell lies outside the zone grid gives no
//   control-point file (as row 0 does).
// - Every tracer's storage starts at its gwini concentration, also a tracer
//   the soil model holds as an amount: the storage grids hold
//   concentrations throughout (mixing, exchange with the soil model,
//   tables), and a start at gwini x thickness x storage coefficient x 1000
//   put that factor more tracer into the aquifer than gwini describes.
//
// Errors (FATAL entry, then the code is thrown): 8 control row, 9 control
// column, 11 control file not closed, 12 pool full, 17 unreadable line,
// method or layer count out of range, or report interval below 1, 28 control file not reopened or lake grid without
// pond grid, 33 required grid missing, 62 control-point file not creatable,
// 65 control-point file not appendable, 199 a head that is not a finite
// number, 214 lake switch without pond flag or unknown lake method.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/error_codes.h"
#include "framework/submodel.h"
#include "lateral/groundwater_control_point.h"

class zone_statistics;
struct river_exchange_record;

// How a layer is solved in a sub-step.
enum class groundwater_method {
  // Red-black successive over-relaxation of the implicit (alpha-weighted)
  // finite-difference storage equation, repeated until the largest change
  // is below the threshold; Young (1971), Iterative Solution of Large
  // Linear Systems.
  relaxation = 1,
  // One direct solve per row (implicit along the row, the exchange with the
  // rows above and below from the old heads): tridiagonal systems by the
  // Thomas algorithm; Press et al. (2007), Numerical Recipes, 2.4. A row
  // that several processes share is solved whole on one of them. The
  // explicit exchange between rows is stable only for steps up to
  // S dy^2 / (2 T): a longer sub-step is solved in as many equal parts as
  // that bound needs (one INFO entry per run names the count).
  line_solve = 2,
};

class groundwater_model : public submodel {
 public:
  static constexpr int kRelaxation = static_cast<int>(groundwater_method::relaxation);
  static constexpr int kLineSolve = static_cast<int>(groundwater_method::line_solve);
  static constexpr int kBadRow = 8;
  static constexpr int kBadColumn = 9;
  static constexpr int kControlPointCreate = 62;
  static constexpr int kNotFinite = 199;
  static constexpr int kLakeSettings = 214;
  // Pool entries of one layer, in registration order.
  enum grid_slot : int {
    kHead, kHeadOld, kHeadOldOld, kPrevious, kTransX, kTransY, kFlowX, kFlowY, kBalance,
    kLeakage, kTop, kSlotCount
  };

  explicit groundwater_model(const ModuleContext& context);
  ~groundwater_model() override;

  void release() override;
  void set_substep_count(int count) override { substep_count = count; }
  void init_tracers(int& error_code, int count, const TracerInfo* settings,
                    statistics_registry* registry, int registry_size) override;
  void release_tracers() override;
  void init_lake_model(const std::string& section);

  void run_before_substeps(std::int64_t minute, std::int64_t hour, std::int64_t day,
                           std::int64_t month, std::int64_t year);
  void run_substep();
  void run_after_substeps(std::int64_t minute, std::int64_t hour, std::int64_t day,
                          std::int64_t month, std::int64_t year);
  // The soil model's runoff arrays and river exchange records; kept (when
  // the module is on) but not used by the groundwater computations.
  void set_runoff_arrays(double** arrays) {
    if (is_active() > 0) runoff_arrays_ = arrays;
  }
  void set_river_exchange_records(river_exchange_record* records) {
    if (is_active() > 0) river_exchange_records_ = records;
  }
  void flush_buffers();

  // --- Coupling with the soil model, through grids of the pool ---
  // "groundwater_distance" (m, negative below the surface): the soil
  // model's water table, taken as the start head of layer 1 in every
  // sub-step. "baseflow": the storage change of layer 1 that the sub-step
  // hands back, m/s (positive where the head fell); the soil model turns
  // it into mm per sub-step in place, and the next sub-step writes m/s
  // again. "gw_head_1": the heads of layer 1 after the solve.
  double** groundwater_distance() const { return distance_; }
  double** baseflow() const { return baseflow_; }
  double** runoff_arrays() const { return runoff_arrays_; }
  river_exchange_record* river_exchange_records() const { return river_exchange_records_; }

  // --- Read access for tests and neighbours ---
  int method() const { return method_; }
  int layer_count() const { return layer_count_; }
  int maxiter() const { return maxiter_; }
  double frozen_depth_scaling() const { return frozen_depth_scaling_; }
  int pond_flag() const { return pond_flag_; }
  bool use_ponding() const { return use_ponding_; }
  int lake_switch() const { return lake_switch_; }
  int lake_method() const { return lake_method_; }
  int control_row() const { return control_row_; }
  int control_column() const { return control_column_; }
  const std::string& control_point_file() const { return control_point_file_; }
  const std::string& heads_file(int l) const { return layers_[idx(l)].heads_file; }
  const std::string& old_heads_file(int l) const { return layers_[idx(l)].old_heads_file; }
  double** grid(int l, grid_slot slot) const { return layers_[idx(l)].grids[slot].rows(); }
  int pool_index(int l, grid_slot slot) const { return layers_[idx(l)].index[slot]; }
  int iterations(int l) const { return layers_[idx(l)].iterations; }
  double last_error(int l) const { return layers_[idx(l)].error; }
  std::int64_t oscillations(int l) const { return layers_[idx(l)].osc_count; }
  double** tracer_storage(int n, int l) const;
  double substep_seconds() const;
  // The water volume each cell's tracers were mixed in by the last
  // sub-step (m3): stored volume plus the volumes that entered.
  double** tracer_mix_volume() const { return mixed_volume_.rows(); }
  double tracer_decay_factor(int n) const { return substep_decay_.at(static_cast<std::size_t>(n)); }
  const groundwater_control_point* control_point() const { return control_point_.get(); }

  // One relaxation sweep (both colours) of layer l, and one direct solve of
  // its rows; each returns the largest head change.
  double sor_sweep(int l);
  double line_solve(int l);

  // Tridiagonal solve (Thomas algorithm) of lower[i] x[i-1] + diag[i] x[i] +
  // upper[i] x[i+1] = rhs[i], i = 0..n-1; rhs receives x. diag is
  // overwritten. The system must be diagonally dominant.
  static void solve_tridiagonal(int n, const double* lower, double* diag, const double* upper,
                                double* rhs);

 private:
  struct layer_state {
    std::string heads_file, old_heads_file, oldold_heads_file, olditer_file;
    std::string flow_x_file, flow_y_file, balance_file;
    int heads_code = 0, flow_x_code = 0, flow_y_code = 0, balance_code = 0;
    std::array<Matrix, kSlotCount> grids;
    std::array<int, kSlotCount> index{};
    // Inputs from the pool.
    double** thickness = nullptr;
    double** k_x = nullptr;
    double** k_y = nullptr;
    double** storage = nullptr;
    double** fix_h = nullptr;
    double** fix_q = nullptr;
    double** kolmation = nullptr;
    // The current sub-step's solver figures.
    int iterations = 0;
    double error = 0;
    double omega_sum = 0;
    std::int64_t omega_count = 0;
    std::int64_t osc_count = 0;
    double osc_sum = 0;
    double osc_max = 0;
  };
  struct tracer_layers {
    std::vector<Matrix> storage;          // 1..L
    std::vector<int> storage_index;       // 1..L
    std::vector<std::string> grid_file;   // 1..L
    std::vector<std::string> stat_file;   // 1..L
    std::vector<std::vector<zone_stat_record>> zone_records;  // 1..L
    std::vector<std::unique_ptr<zone_statistics>> statistics;  // 1..L
    Matrix flux;
    int flux_index = 0;
  };

  std::size_t idx(int l) const { return static_cast<std::size_t>(l); }
  layer_state& layer(int l) { return layers_[idx(l)]; }
  void read_section();
  void read_tuning_section();
  void look_up_grids();
  void set_up_grids();
  // The lowest free pool entry for a tracer grid; code 12 when none is left.
  int free_index_for_tracers();
  double start_head(int r, int c) const;
  double glacier(int r, int c) const {
    if (glacier_ == nullptr) return 0;
    const double g = glacier_[r][c];
    return g < 0 ? 0 : (g > 1 ? 1 : g);
  }
  double raw_glacier(int r, int c) const { return glacier_ != nullptr ? glacier_[r][c] : 0; }
  double dx(int r, int c) const { return cell_x_ != nullptr ? cell_x_[r][c] : cellsize; }
  double dy(int r, int c) const { return cell_y_ != nullptr ? cell_y_[r][c] : cellsize; }
  bool valid_zone(int r, int c) const {
    return r >= 1 && r <= nrows && c >= 1 && c <= ncols && reference_grid[r] != nullptr &&
           reference_grid[r][c] != nodata;
  }
  // The neighbour (r2, c2) of an active cell (r, c) takes part in lateral
  // flow: it exists, lies in a zone, is not fully glaciated and, with switch
  // 3, lies in the same zone.
  bool neighbour_takes_part(int r, int c, int r2, int c2) const;
  double cell_transmissivity(int l, int r, int c, bool x) const;
  void halo(int l, grid_slot slot);
  void halo_all(grid_slot slot);

  // The sub-step's parts.
  void compute_leakage(int l);
  void start_substep_layer(int l);
  void compute_transmissivities();
  std::int64_t count_oscillations(int l);
  void compute_flows();
  void compute_balance(int l);
  static double stored_change(double h0, double h, double top, double s_layer, double s_below);
  void check_heads(int l);
  // The direct solve works on one grid row at a time, prepared per column
  // (line_row, groundwater_solver.cpp); a row that several processes share
  // is put together on one of them, solved whole and handed back.
  struct line_row;
  struct shared_row {
    int row = 0;
    std::vector<int> owners;  // processes with cells in the row, ascending
  };
  void fill_line_row(int l, int r, const owned_cells& cells, line_row& row);
  void store_line_row(int l, int r, const owned_cells& cells, const line_row& row);
  static double solve_line_row(line_row& row, int first_col, int last_col);
  const std::vector<shared_row>& shared_rows();
  double solve_shared_rows(int l);
  void write_report(int l);
  // Storage coefficient of layer l below its top: layer 1's own grid for
  // layer 1, the coefficient layer 1 was given at set-up for the others.
  double** below_top_storage(int l) const;
  double source(int l, int r, int c) const;
  // Method 2: the longest part of a sub-step for which the exchange with the
  // rows above and below, taken from the heads at the start of the part,
  // stays stable (S dy^2 / (2 T) on a uniform grid), over every layer and
  // process; HUGE_VAL when no cell limits it.
  double line_stability_bound();
  void solve_line_parts(int l, int parts);

  int method_ = kRelaxation;
  int maxiter_ = 0;
  double maxerror_allowed_ = 0;
  double alpha_ = 1;
  double sor_parameter_ = 1;
  bool adaptive_relaxation_ = false;
  int layer_count_ = 0;
  int control_row_ = 0;
  int control_column_ = 0;
  std::string control_point_file_;
  int pond_flag_ = 0;
  bool use_ponding_ = false;
  double frozen_depth_scaling_ = 1.0;
  int lake_switch_ = 0;
  int lake_method_ = 0;

  std::vector<layer_state> layers_;  // 1..L
  double** elevation_ = nullptr;
  double** distance_ = nullptr;
  double** soil_types_ = nullptr;
  double** baseflow_ = nullptr;
  int baseflow_index_ = 0;
  int distance_index_ = 0;
  double** cell_x_ = nullptr;
  double** cell_y_ = nullptr;
  double** glacier_ = nullptr;
  double** thaw_depth_ = nullptr;
  int thaw_depth_index_ = 0;
  double** frozen_depth_ = nullptr;
  int frozen_depth_index_ = 0;
  int thaw_tmod_index_ = 0;
  double** surface_storage_ = nullptr;
  double** ponding_ = nullptr;
  int ponding_index_ = 0;
  double** lake_codes_ = nullptr;
  double** runoff_arrays_ = nullptr;
  river_exchange_record* river_exchange_records_ = nullptr;

  std::unique_ptr<groundwater_control_point> control_point_;
  std::vector<tracer_layers> tracers_;   // 1..tracer_count
  std::vector<double> substep_decay_;    // 1..tracer_count, per sub-step
  Matrix mixed_volume_;                  // water volume a cell's tracers mix in, m3
  Matrix unconfined_storage_;            // layer 1's coefficient as given: layers 2.. below their tops
  std::vector<shared_row> shared_rows_;  // rows of the strip shared with other processes
  double line_seconds_ = 0;              // length of one part of a method-2 sub-step, s
  bool split_reported_ = false;          // the INFO entry on split sub-steps was written
  bool shared_rows_known_ = false;
  time_stamp step_time_;
};
