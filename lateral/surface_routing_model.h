// Surface routing: moves the direct runoff of the soil model over the land
// surface as two-dimensional overland flow in sub-time steps of its own, hands
// what reaches a river cell to the runoff concentration of its subbasin, keeps
// the rest as surface storage for the soil model's next sub-step, and
// concentrates direct runoff and interflow per subbasin through flow-time
// zones and two single linear storages into the total runoff Qg that channel
// routing reads: their outflows plus the soil model's baseflow and, in
// subbasins with glacier, the glacier runoff of the step (mm per step over
// the subbasin). The tracer concentration of the total is that of all its
// shares, each with its own: direct runoff, interflow, baseflow and the
// glacier runoff with the concentration the glacier model gave it, as the
// soil model forms it.
//
// Section "[SurfaceRoutingModel]" (lines 1 and 2, switch and time step, are
// read by submodel; switch 3 also keeps overland flow inside its
// subbasin; a line that cannot be read names its description, code 17):
//    1  method 1..6 (surface_routing_method)  "method for flowpath-calculation "
//    2-5  statistics file and code of direct runoff, interflow, baseflow and
//       total runoff ("name of the statistics for direct runoff from surface
//       routing (QDSR) ", ... (QISR), (QBSR), (QGSR))
//    6/7  velocity stack file, write code  "name of the surface-routing-velocity-stack, "
//    8/9  fluxes stack file, write code    "name of the surface-routing-fluxes-stack, "
//   10  max_error_anl (m)     11  max_steps_anl
//   12  max_error_velocity (m/s)   13  max_steps_velocity
//   14  min_sub_time_step (s)  15  max_sub_time_step (s): both become integer
//       fractions of the sub-step length, rounded towards the longer step
//       (700 s in an hour becomes 720 s); 0 < minimum <= maximum, else 17
//   16  min_crop_flow_depth (m)  17  concentration_factor
//   18  storage read code ("read control parameter for storage grids for "):
//       1 also reads the velocity stack of line 6 back from the initial-state
//       directory (the start of the velocity iteration after a warm start)
//   19  optional: surface-storage statistics file and code
//
// Reads from the grid pool: "zonegrid_soilmodel" (the soil model's subbasins,
// when given; else entry 1, the zone grid), entry 2 (elevation, m),
// "landuse"k and "vegetation_coverage_degree"k for every land-use layer k,
// "soil_types", "SurfStorSiltingUp" (mm), "directflow" and "interflow" of the
// soil model (mm per sub-step), "river_depth", "river_width", "river_links",
// "flow_times" (optional; converted by the soil model into model steps),
// "RelCellArea" with "CellSizeX"/"CellSizeY" (optional), "MPIRegions"; per
// tracer i "_CONC_QD_i_" and "_CONC_QI_i_", as the soil model writes them: for
// an evaporating tracer the concentration of the cell's direct runoff and
// interflow, for any other the amount they carry (mm times concentration).
// The take-up turns an amount into a concentration by the direct runoff;
// after the sub-step "_CONC_QD_i_" holds the concentration of the water
// handed to the river on river cells and 0 elsewhere. "QBb" of the soil
// model gives per tracer the concentration of the baseflow; "Plancurvature",
// "SurfaceRoutingQIn", "SurfaceRoutingQOut" and "CriticalShearStress" are
// taken from the pool when present (and then never freed here).
//
// Gives, each at the lowest free pool index: the stacks
// "SurfaceRoutingVelocity" (level 0 direction code, 1..8 velocities m/s,
// 9 water level m) and "SurfaceRoutingFluxes" (level 0 discharge of the main
// direction, 1..8 discharges m3/s) with the files and write codes of lines
// 6 to 9, "SurfaceRoutingWeights", "SurfaceRoutingHead" (water depth, m),
// "SurfaceRoutingHeadOld", "SurfaceRoutingRoughnessX"/"Y",
// "SurfaceRoutingManningCoeff" (Strickler coefficient of the bare surface),
// "Plancurvature" (1/m), "SurfaceRoutingQIn"/"QOut" (mm per sub-time step),
// "CriticalShearStress" (N/m2), per tracer "concstor_tracer_i_SiltingUpModel"
// unless the silting-up model gave it; the five statistics tables; Qg.
// Directions 1..8 of the stacks are N, NE, E, SE, S, SW, W, NW (rows grow
// southwards, columns eastwards).
//
// Errors ("FATAL: " entry, code thrown; the constructor returns it through
// its error-code argument, other exceptions as 103): 17 a line that cannot be
// read or sub-time-step bounds out of order; 10 a method outside 1..6, an
// active cell without land-use code or a land use whose SR_K_ST is not above
// 0; 2 glacier grids in the pool; 33 a grid missing; 11 the control file not
// closed; 12 no free pool entry; 6 a subbasin without cells in the flow-time
// grid; 61 the first flow-time zone of a subbasin without cells; 57 Qg asked
// for before the tracer set-up. During the run: 199 a method-6 water level
// that became NaN or infinite (without dump mode, or with -closeAfterDump).
// Method 6 writes its dump files into the working directory.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/comm/exact_sum.h"
#include "framework/runoff_concentration.h"
#include "framework/runoff_types.h"
#include "framework/submodel.h"
#include "framework/zone_stat_record.h"
#include "services/keyed_row_sums.h"
#include "services/zone_row_sums.h"

class zone_statistics;
struct statistics_registry;
struct LanduseRecord;

// How the direction weights and velocities of a cell are found.
enum class surface_routing_method {
  // Steepest descent of the ground (O'Callaghan & Mark 1984), flow split over
  // the main direction and its two neighbours by the aspect where the plan
  // curvature is not convex; Manning-Strickler with land-use resistance.
  ground_split = 1,
  ground_single = 2,  // as 1, the main direction only
  water_split = 3,    // as 1 on the water surface (ground + depth)
  water_single = 4,   // as 2 on the water surface
  // as 4 with a fixed Strickler coefficient 10 and the velocity capped at
  // L / (20 min_sub_time_step)
  water_single_fixed = 5,
  // implicit diffusion wave over the four cell edges
  diffusion_wave = 6,
};

namespace surface_routing {

inline constexpr int kMethodError = 10;
inline constexpr int kGlacierActive = 2;

// The longest step not above `bound` that divides `length` a whole number of
// times: length / k with k = floor(length / bound); `length` when k < 1 or
// the quotient is not a finite number (it is formed in doubles, never
// converted to int out of range).
double integer_fraction(double length, double bound);

// The sub-time step for a sub-step of `length` seconds with the smallest
// cell-crossing time `courant`: length / (floor(length / courant) + 1),
// clamped to [min_step, max_step]; the minimum when length / courant is beyond
// the range of an int. count = floor(length / sub_time_step) + 1.
struct sub_time_step_choice {
  double sub_time_step = 0;
  int count = 0;
};
sub_time_step_choice choose_sub_time_step(double length, double courant, double min_step,
                                          double max_step);

// Plan curvature (1/m) of the 3 x 3 window z[row][col] (row 0 north, col 0
// west) with cell size w (Zevenbergen & Thorne 1987, as the flow split uses
// it); 0 on a plane.
double plan_curvature(const double z[3][3], double w);

// Shares of the main direction and of its clockwise and counter-clockwise
// neighbours for an aspect (degrees, 0 north, 90 east) in sector `sector`
// (0..7); shares below 1e-4 are dropped, the rest sum to 1.
struct aspect_split {
  double main = 0;
  double clockwise = 0;
  double counter_clockwise = 0;
};
aspect_split split_by_aspect(double aspect, int sector);

// Row and column offsets of the directions 1..8 (index 0: none).
inline constexpr int kDr[9] = {0, -1, -1, 0, 1, 1, 1, 0, -1};
inline constexpr int kDc[9] = {0, 0, 1, 1, 1, 0, -1, -1, -1};
inline constexpr bool is_diagonal(int d) { return d % 2 == 0; }
// The direction that points back to the cell from its neighbour in d.
inline constexpr int opposite(int d) { return (d + 3) % 8 + 1; }

}  // namespace surface_routing

class surface_routing_model : public submodel {
 public:
  static constexpr int kLevels = 9;  // levels 0..9 of the three stacks

  surface_routing_model(const ModuleContext& context, int& error_code, int substep_count);
  ~surface_routing_model() override;

  void set_substep_count(int count) override { substep_count = count; }
  void init_tracers(int& error_code, int count, const TracerInfo* settings,
                    statistics_registry* registry, int registry_size) override;
  void release_tracers() override;

  virtual void build_flow_time_zones();
  virtual void run_before_substeps(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                   std::int64_t month, std::int64_t year);
  virtual void run_substep(std::int64_t minute, std::int64_t hour, std::int64_t day,
                           std::int64_t month, std::int64_t year);
  virtual void run_after_substeps();
  virtual void release_with_storage(bool append);
  virtual void flush_buffers();
  // Qg [tracer][subbasin]; null when off; 57 before the tracer set-up.
  virtual double** get_runoff_arrays();
  virtual void set_baseflow_arrays(double** qbb) {
    if (module_switch != 0) baseflow_ = qbb;
  }
  virtual void set_kelsqd(const double* k) {
    if (module_switch != 0) kelsqd_ = k;
  }
  virtual void set_kelsqi(const double* k) {
    if (module_switch != 0) kelsqi_ = k;
  }
  // The glacier runoff of the step per subbasin 0..N (mm over the
  // subbasin) that the soil model took from the glacier model; it belongs
  // to the total runoff like the baseflow, and its concentrations
  // [tracer 1..n][subbasin 0..N] (row 0 unused) count for the total's
  // tracer with that share. The caller keeps both alive.
  void set_glacier_runoff(const double* q,
                          const std::vector<std::vector<double>>* concentrations = nullptr) {
    if (module_switch == 0) return;
    glacier_runoff_ = q;
    glacier_concentrations_ = concentrations;
  }
  // Tables [tracer 0..n][subbasin 0..N] of the caller that take the place of
  // the module's own QI and QD: from then on every step end writes the
  // outlet values of interflow and direct runoff (before their linear
  // storages) into them as well. The caller keeps them alive and frees them.
  virtual void set_interflow_arrays(double** qi) {
    if (module_switch != 0) interflow_out_ = qi;
  }
  virtual void set_direct_runoff_arrays(double** qd) {
    if (module_switch != 0) direct_out_ = qd;
  }
  // Mean of the neighbours of (r, c) that are not nodata; unchanged when none.
  virtual void fill_from_neighbours(int r, int c, double** grid);
  virtual void compute_plan_curvature();
  // Steepest drop of cell (r, c): slope, aspect (degrees) and kind (1 river,
  // 2 interior, 3 border).
  virtual void flow_direction(int r, int c, double& slope, double& aspect, int& kind);
  virtual void flow_weights(int r, int c, int& kind, int pass, double slope, double aspect);
  virtual void directional_fluxes(int r, int c, int pass, int recompute_index, int kind);
  virtual double courant_time_step();
  virtual void gather_in_out(int r, int c, double dt);
  // Effective Strickler coefficient of the surface of land use `entry`.
  virtual double strickler_coefficient(int r, int c, const LanduseRecord& entry, int cultivation,
                                       double v, double h, double cover, double s);
  // The storage section (surface_routing_storage.cpp): the name is kept for
  // writing; the section is read for code 1 only.
  virtual void read_storage_content(const char* file_name, int read_code);
  // The velocities of the cells start the velocity iteration of the next
  // sub-step, so a run that continues another one needs them: with the
  // storage read code 1 the velocity stack is read from its file (line 6)
  // in the initial-state directory, as a run writes it at its end with the
  // write code 3. Without the file: a WARNING, and the velocities start at
  // 0 as at a cold start.
  void read_velocity_state();
  virtual void write_storage_content(bool append);
  [[noreturn]] virtual void report_storage_mismatch(const std::string& what, double control,
                                                    double stored);
  // Reads one number from the storage file being read and ends the run
  // (report_storage_mismatch, code 71) when it differs from `expected`:
  // relatively by more than 1e-5, or it is 0 where `expected` is not. No
  // number to read counts as the stored value -9999. Offered to callers
  // that check a stored setting; the section reader itself compares counts
  // exactly.
  virtual void check_storage_value(double expected, const std::string& what);
  // Method 6: the edge conductances of the process's rows (the caller
  // exchanges their halos), one red-black relaxation sweep of the water
  // levels (returns the largest level change on this process; infinite when
  // a NaN or infinite level ends the run) and the edge discharges and
  // velocities of the converged levels.
  virtual void compute_conductances();
  virtual double head_sweep(double dt, int iteration);
  virtual void diffusive_fluxes();
  void set_dump_options(char mode, char close_after, char repair_after, std::int64_t max_files) {
    dump_mode_ = mode, close_after_dump_ = close_after, repair_after_dump_ = repair_after;
    max_dump_files_ = max_files;
  }

  // --- Access ---
  surface_routing_method get_method() const { return method_; }
  double get_min_sub_time_step() const { return min_sub_time_step_; }
  double get_max_sub_time_step() const { return max_sub_time_step_; }
  double get_sub_time_step() const { return sub_time_step_; }
  // Flow passes (sub-time steps) of the last sub-step.
  int get_pass_count() const { return passes_; }
  // NaN or infinite levels met in dump mode (with and without a file).
  std::int64_t get_dump_count() const { return dump_count_; }
  // Sub-time steps of this model step whose iteration reached the largest
  // number of sweeps.
  int get_unconverged_count() const { return unconverged_; }
  int get_storage_read_code() const { return grid_read_parameter; }
  bool concentration_grids_shared() const { return concentration_grids_shared_; }
  const flow_time_zones& zones() const { return zones_; }
  flow_time_zones& zones() { return zones_; }
  const runoff_set& runoff() const { return runoff_; }
  zone_statistics* surface_storage_table() const { return tables_[kStorage].table.get(); }
  zone_statistics* table(int k) const { return tables_[k].table.get(); }
  double weight(int r, int c, int level) const { return weights_[r][c][level]; }
  double velocity(int r, int c, int level) const { return velocity_[r][c][level]; }
  double flux(int r, int c, int level) const { return fluxes_[r][c][level]; }
  double** grid_of(const char* identifier) { return grid_pool[get_grid(identifier)].grid; }

  enum table_slot { kDirect, kInterflow, kBaseflow, kTotal, kStorage, kTableCount };

 protected:
  // The storage content file while its section is read; null otherwise.
  std::FILE* storage_in_ = nullptr;

 private:
  struct owned_grid {
    Matrix grid;
    int index = 0;  // pool index; 0 when the grid came from the pool
  };
  struct owned_stack {
    stack_array stack;
    Matrix level0;
    std::string file_name;
    int write_code = 0;
    int index = 0;
  };
  struct statistics_table {
    std::string file_name;
    int code = 0;
    std::vector<zone_stat_record> records;
    std::unique_ptr<zone_statistics> table;
  };

  void construct(int substeps);
  void read_section();
  void take_soil_subbasins();
  void bind_inputs();
  void register_grids();
  void build_statistics();
  void check_landuse();
  double sub_step_seconds() const;
  int free_index();
  double** add_grid(owned_grid& g, const char* identifier, bool halo, double active_value,
                    double other_value, bool take_from_pool);
  void add_stack(owned_stack& s, const char* identifier, bool halo);
  void exchange(int index, double** grid);
  // The land-use position of the highest layer with a code at (r, c); 0 when none.
  int landuse_code(int r, int c) const { return landuse_at(r, c).code; }
  // That position and its layer (0 when no layer holds a code): the dated
  // land-use queries ask for the layer whose code was used.
  struct landuse_cell {
    int code = 0;
    int layer = 0;
  };
  landuse_cell landuse_at(int r, int c) const;
  bool active(int r, int c) const;
  int subbasin(int r, int c) const { return zone_ranks[static_cast<int>(zone_grid_[r][c])]; }
  bool river(int r, int c) const { return river_depth_[r][c] > 0 && river_width_[r][c] > 0; }
  bool in_catchment(int r, int c) const {
    return r >= 1 && r <= nrows && c >= 1 && c <= ncols && zone_grid_[r] != nullptr &&
           zone_grid_[r][c] > 0 && zone_grid_[r][c] != nodata;
  }
  double neighbour_depth(int r, int c) const;
  int flow_zone(int r, int c, int s) const;
  double cell_weight(int r, int c) const {
    return cell_weight_grid != nullptr ? cell_weight_grid[r][c] : 1.0;
  }
  double cell_area(int r, int c) const {
    return cell_size_x_ != nullptr ? cell_size_x_[r][c] * cell_size_y_[r][c] : cellsize * cellsize;
  }
  // An evaporating tracer is held as a concentration by the soil model.
  bool evaporating(int t) const {
    return tracer_infos != nullptr && tracer_infos[t].evaporating != 0;
  }
  void take_up_runoff();
  void kinematic_pass(int pass, int recompute_index);
  void limit_outflows(double dt);
  void settle_and_hand_over(double dt);
  void post_pass();
  void exchange_flow_grids();
  // Method 6 (surface_routing_diffusion.cpp).
  struct cell_edges {
    double D = 0, M = 0;         // cell size in x and y
    bool wet = false;            // any edge conductance above 0
    double h[4] = {};            // effective levels N, E, S, W
    double c[4] = {};            // edge conductances, scaled by the side ratio
    double depth[4] = {};        // neighbour depths for the velocities
    bool inside[4] = {};         // the neighbour lies inside the grid
  };
  struct bad_level {
    int row = 0, col = 0, iteration = 0;
    std::array<double, 55> values{};  // the dump record
  };
  static constexpr int kBadLevel = 199;
  bool edge_open(int r, int c, int rr, int cc) const;
  double cell_conductance(int r, int c) const;
  double edge_conductance(int r, int c, int rr, int cc) const;
  // The cell sizes, wetness, scaled conductances and inside flags of
  // edges_of, without the levels.
  void edge_conductances(int r, int c, cell_edges& e) const;
  cell_edges edges_of(int r, int c) const;
  // The cells a relaxation sweep visits, per row and colour in column order:
  // the river cells and the land cells that this process owns, each with how
  // its edges find their effective levels. All of it stays fixed during a
  // run (ownership, grid edges, river cells), so it is listed once; the
  // conductances are read from their grids in every sweep.
  enum edge_kind : std::uint8_t {
    kOutsideEdge,    // beyond the grid: the cell's own level
    kRiverEdge,      // a river cell: the cell's own ground
    kNeighbourEdge,  // a land neighbour: its level or its depth over the own level
    kRiverCell       // (first edge only) the cell is a river cell: level = ground
  };
  struct sweep_cell {
    int col;
    edge_kind kind[4];
  };
  struct sweep_plan {
    bool built = false;
    int first_row = 1, row_count = 0;
    // colour k, row r: cells[k][r - first_row]
    std::vector<std::vector<sweep_cell>> cells[2];
  };
  void prepare_sweeps();
  double sweep_colour(double dt, int iteration, int colour);
  void record_bad_level(int r, int c, int iteration, double dt, const cell_edges& e,
                        double before, double level, double sum_c, double sum_ch, double a);
  bool handle_bad_levels();
  void balance_sums(int which, double d);
  void settle_diffusion(double d);
  void report_unconverged();
  void concentrate();

  surface_routing_method method_ = surface_routing_method::ground_split;
  bool concentration_grids_shared_ = false;
  int layers_ = 1;
  double** zone_grid_ = nullptr;
  // The soil model's subbasins when "zonegrid_soilmodel" is given (the
  // module's zone members then point into it).
  soil_zone_ranking soil_subbasins_;
  double** elevation_ = nullptr;
  std::vector<double**> landuse_, coverage_;
  double** soil_types_ = nullptr;
  double** surface_ = nullptr;
  double** direct_ = nullptr;
  double** interflow_ = nullptr;
  double** river_depth_ = nullptr;
  double** river_width_ = nullptr;
  double** river_links_ = nullptr;
  double** flow_times_ = nullptr;
  double** cell_size_x_ = nullptr;
  double** cell_size_y_ = nullptr;
  std::vector<double**> conc_direct_, conc_interflow_, conc_storage_;  // 1..n
  std::vector<Matrix> own_conc_storage_;
  std::vector<int> conc_storage_index_;
  std::vector<Matrix> tracer_inflow_;  // inflow loads of the settle pass, 1..n

  owned_stack velocity_stack_, fluxes_stack_, weights_stack_;
  double*** velocity_ = nullptr;
  double*** fluxes_ = nullptr;
  double*** weights_ = nullptr;
  owned_grid head_, head_old_, roughness_x_, roughness_y_, manning_, curvature_, q_in_, q_out_,
      shear_;
  double** head = nullptr;
  double** curvature = nullptr;
  double** qin = nullptr;
  double** qout = nullptr;
  double** critical_shear = nullptr;

  double sub_time_step_ = 0;
  int passes_ = 0;
  int max_steps_anl_ = 0, max_steps_velocity_ = 0;
  double max_error_anl_ = 0, max_error_velocity_ = 0;
  double min_sub_time_step_ = 0, max_sub_time_step_ = 0;
  double concentration_factor_ = 1, min_crop_flow_depth_ = 0;

  double** baseflow_ = nullptr;
  const double* kelsqd_ = nullptr;
  const double* kelsqi_ = nullptr;
  const double* glacier_runoff_ = nullptr;  // set_glacier_runoff
  const std::vector<std::vector<double>>* glacier_concentrations_ = nullptr;
  double** direct_out_ = nullptr;     // set_direct_runoff_arrays
  double** interflow_out_ = nullptr;  // set_interflow_arrays
  runoff_set runoff_;
  flow_time_zones zones_;
  statistics_table tables_[kTableCount];
  std::string storage_file_name_;

  char dump_mode_ = 0, close_after_dump_ = 0, repair_after_dump_ = 0;
  std::int64_t max_dump_files_ = 0;
  std::int64_t dump_count_ = 0;
  std::vector<bad_level> bad_levels_;  // met in the last sweep
  sweep_plan sweep_plan_;                // listed on the first sweep
  int sweep_failure_ = 0;
  int unconverged_ = 0;
  // Method 6: water stored before and after a pass and the water handed to
  // the rivers, per subbasin (3 x (N + 1) exact sums of the cells' values,
  // so the totals do not depend on how rows are split among processes), and the
  // share of the subbasin's loss of storage each river cell receives.
  std::vector<comm::exact::bins> balance_;
  std::vector<double> hand_over_share_;
  keyed_row_sums<exact_partial> balance_rows_;
  // The first land-use failure met in a parallel pass (thrown after it).
  int pass_failure_ = 0;
  // Per-row exact partial sums of the post pass.
  keyed_row_sums<exact_partial> post_sums_;
  zone_row_sums storage_sums_;
};
