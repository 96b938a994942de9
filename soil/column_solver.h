// The soil column solver: one sub-step of the Richards soil model for every
// cell of the process's rows.
//
// solve_columns runs the rows as an OpenMP work-sharing loop with the
// run-time schedule. Each thread allocates its column_work once per entry;
// per cell it selects the cell (zone, process region, river links, response
// units, glacier), loads the column from the stacks, divides the sub-step
// into water steps (one with the fixed step, the shortest layer time scale
// with the dynamic step), runs the water steps, finishes the sub-step and
// writes the column back. A water step runs, in order: the potential
// transpiration and the per-step arrays, water input with the snow share,
// ponding and silting-up storage, macropore infiltration, root uptake and
// soil evaporation per land-use layer, baseflow with the rise or fall of
// the groundwater table (with irrigation from groundwater the saturated
// zone gives at least the pumped water: the pump takes the baseflow first
// and the rest from storage, lowering the table; under the groundwater
// flow model the pump adds to that model's outflow of the zone; not with
// an external table), the heat steps (with heat inputs bound), the
// Richards iteration, the groundwater layer
// content, head and distance with the flux across the lower boundary,
// surface runoff, infiltration excess and ponding overflow, the root-zone
// and profile moisture grids, and the accumulation into the output grids.
//
// With heat transfer (column_inputs::heat) the cell's soil temperatures and
// liquid fractions are loaded with the column; a trial step over the model
// step gives the heat step count, which is merged with the water steps;
// the explicit scheme (method below 11) takes at least the steps its
// stability bound needs (heat::explicit_stable_step) while they are not
// shorter than the shortest heat step, and solves a heat step that exceeds
// the bound on the current properties implicitly (column_inputs::fallback
// names the first such cell of the pass for the run's one WARNING);
// the liquid fraction enters the hydraulics as the ice factor; after the
// last water step the thaw depth, the frozen ground below the water table
// and the colmation grid are set and the temperatures written back.
//
// With the layered snow pack (column_inputs::snow, heat transfer on) the
// snow layers holding snow sit above the soil layers at positions -m+1..0:
// the water input of the cell is the melt the snow model released plus the
// rain, plus what modules after the snow model added to the water-input
// grid (column_snow::handed_input), entering at the top of the pack; after the heat steps and again
// after the Richards iteration the pack's bookkeeping turns water content
// into solid and liquid water, lets layers melt out and merges thin ones;
// what it releases after the heat steps fills the top soil layers as far as
// they have room, and the rest, what it releases after the iteration and
// the pack's interflow run off directly. The layers, their totals and the snow model's
// storage grids are written back at the end of the sub-step.
//
// Reads and writes only the grids and stacks of column_inputs, at the cell
// it computes (and the control-point buffers for the control cell), so
// cells are independent and every result is the same for any number of
// threads. Nothing throws inside the loop: the first failure (a land-use
// code that is not in the land-use table, or an error code thrown by a
// lookup) is kept with its cell, and after the loop solve_columns writes
// one FATAL entry and throws its code (31 for a land-use code).
//
// Units: rates in m/s, positive upward; f = 1000 x water step [s] turns a
// rate into millimetres per water step; accumulated grids in millimetres.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/decomposition_types.h"
#include "soil/heat_primitives.h"
#include "soil/hydraulic_primitives.h"
#include "soil/richards_iteration.h"
#include "soil/river_exchange.h"
#include "soil/snow_layers.h"
#include "soil/solver_dumps.h"
#include "soil/surface_water.h"

class DiagStream;
struct LanduseRecord;

namespace column_solver {

// Which silting-up grid the model bound.
enum class silting_kind { none, direct_runoff, surface_storage };

// Grids ([row][col], null when absent) and stacks ([row][col][level 0..n])
// that the solver reads and writes. Land-use grids are indexed by the
// land-use layer: landuse, root_depth, vegetation_cover, leaf_area,
// canopy_resistance, intercept_resistance and roughness over 1..NLU
// (element 0 unused), pot_ and real_transpiration over 0..NLU.
struct column_grids {
  // Cell selection.
  double** zone = nullptr;          // "zonegrid_soilmodel": subbasin code
  double** mpi_regions = nullptr;   // "MPIRegions"
  double** river_links = nullptr;   // "river_links"
  double** hru_master = nullptr;    // "MasterHydrologicResponseUnits"
  double** glacier = nullptr;       // "GlacierizedCells" or "ice_firn"
  double** soil_types = nullptr;
  // Inputs.
  double** input = nullptr;         // water input [mm per model step]
  double** silting = nullptr;       // silting-up water [mm per sub-step]
  silting_kind silting_grid = silting_kind::none;
  double** max_ponding = nullptr;   // [mm]
  double** snow_solid = nullptr;    // "snowstorage_solid" [mm]
  double** clay_depth = nullptr;    // [m]
  double** drainage_distance = nullptr;  // tile drain spacing [m]
  double** lake_codes = nullptr;
  std::vector<double**> landuse, root_depth, vegetation_cover, leaf_area, canopy_resistance,
      intercept_resistance, roughness, pot_transpiration, real_transpiration;
  double** pot_evaporation = nullptr;
  double** real_evaporation = nullptr;
  double** albedo = nullptr;
  double** evaporation_resistance = nullptr;  // "SurfaceEvaporationResistance"
  // Groundwater (the hydraulic context points at the same grids).
  double** gw_level = nullptr;      // "groundwater_level"
  double** theta_in_gw = nullptr;   // "Theta_in_GWLEVEL"
  double** gw_distance = nullptr;   // "groundwater_distance" [m]
  // Water leaving the saturated zone: m/s during the sub-step, mm per
  // sub-step after it; includes what irrigation pumps from it.
  double** baseflow = nullptr;
  double** gw_storage_coeff = nullptr;  // "gw_storage_coeff_1"
  // State and outputs.
  double** ponding = nullptr;       // "ponding_storage" [mm]
  double** drainage_flow = nullptr;
  double** river_infiltration = nullptr;
  double** river_exfiltration = nullptr;
  double** directflow = nullptr;
  double** interflow = nullptr;
  double** macropore = nullptr;     // "macropore_infiltration"
  double** recharge = nullptr;      // "groundwater_recharge"
  double** percolation = nullptr;   // "Percolation"
  double** uprise = nullptr;        // "Capillar_Uprise"
  double** irrigation_amounts = nullptr;
  // Irrigation water pumped from the saturated zone in the model step [mm]
  // (rules that take groundwater); null without an irrigation table.
  double** groundwater_withdrawal = nullptr;
  // Baseflow rate (the unit of "baseflow") an external groundwater table leaves every cell
  // (what "baseflow" held when the table was imposed); null until a table
  // is bound. The water steps start from it, since "baseflow" itself holds
  // what the saturated zone gave in the last water step.
  double** table_baseflow = nullptr;
  double** infiltration_excess = nullptr;
  double** total_infiltration = nullptr;
  double** substeps = nullptr;      // "number_of_substeps"
  double** sb1 = nullptr;           // "SB_1_grid"
  double** sb2 = nullptr;           // "SB_2_grid"
  double** root_suction = nullptr;  // "MeanThetaInRootZone": mean root-zone suction [m]
  double** root_grid = nullptr;     // "ROOTgrid" [mm]
  double** etr2etp = nullptr;       // "ETR2ETP", with "SB_1_grid" < "SBHIGH_grid"
  double** sb_high = nullptr;       // "SBHIGH_grid"
  double** q_down_grid = nullptr;   // "q_down"
  double** q_downext = nullptr;     // "q_downext"
  // The balance of the ponds of routed lake cells [mm per model step, summed
  // over its sub-steps; the soil model clears them before the first]: the
  // water that reached the pond from above ("pond_inflow"), the
  // transpiration drawn from it ("pond_evaporation") and its exchange with
  // the column and the snow layers below, positive into the pond
  // ("pond_exchange"). The lakes book these terms (routing/reservoir.h).
  double** pond_inflow = nullptr;
  double** pond_evaporation = nullptr;
  double** pond_exchange = nullptr;
  double*** theta = nullptr;
  double*** hydraulic_heads = nullptr;
  double*** geodetic_heads = nullptr;
  double*** q_down = nullptr;
};

// Settings of one sub-step.
struct column_settings {
  int method = 2;                  // 2 fixed step, 3 dynamic step
  double min_dynamic_step = 1;     // shortest water step of method 3 [s]
  double step_seconds = 3600;      // model time step
  int substeps = 1;                // n_s
  richards_settings richards;
  int landuse_layers = 1;          // NLU
  const LanduseRecord* landuse_table = nullptr;  // positions 1..landuse_count
  int landuse_count = 0;
  // Per subbasin 1..N: reciprocal kelsqlat, baseflow factor [mm per model
  // step], snow runoff fraction; zone code -> subbasin index.
  const double* kelsqlat_reciprocal = nullptr;
  const double* baseflow_factor = nullptr;
  const double* snow_runoff_fraction = nullptr;
  const int* subbasin_of_code = nullptr;
  int highest_code = 0;
  int lake_switch = 0;             // flow control parameter of the lake model
  // The routing's reservoirs hold the water of the lake cells and let it out
  // by their operating rules: their ponds do not overflow.
  bool lakes_routed = false;
  bool hru = false;                // hydrologic response units on
  // The row before the strip holds river-link pseudo cells (river mode of 2
  // or more with the re-infiltration lists built).
  bool pseudo_row = false;
  int first_row = 1, last_row = 0;  // the process's strip
  const row_extent* extents = nullptr;
  int ncols = 0;
  int nrows = 0;                    // rows of the whole grid (0: last_row)
  int rank = 0;
  int control_row = 0, control_col = 0;  // 0 0: no control point
  // A water step that needs more than 100 Richards iterations gets a line
  // in "modell_0.log" (process 0 only).
  bool iteration_log = false;
  // Date of the sub-step for the control-point records.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
};

// Records of the control point, one per sub-step each: uptake per layer of
// the last water step [mm] (position 0 soil evaporation), interflow per
// layer [mm], and the cell's flux and state values (see solve_cell).
struct control_point_buffers {
  std::vector<std::vector<double>> uptake, interflow, cell_values;
};

// Per-cell water balance of the last sub-step a cell was computed in, kept
// by tests and diagnostics: input, runoff, interflow, drainage, real ET,
// the water leaving through the bottom of the column (baseflow, negative
// when the table rises) and the change of column and pond storage [mm].
// Null in column_inputs when not wanted.
struct balance_grid {
  std::vector<cell_balance> cells;  // (row - first_row) * (ncols + 1) + col
  int first_row = 0;
  int ncols = 0;
  cell_balance& at(int r, int c) {
    return cells[static_cast<std::size_t>((r - first_row) * (ncols + 1) + c)];
  }
};

// Heat transfer of the soil layers; null in column_inputs without it.
// Grids [row][col], stacks [row][col][level 0..n]; optional ones may be null.
struct column_heat {
  heat::heat_parameters params;
  const heat::heat_factors* factors = nullptr;
  // Freezing threshold [C] per soil type 1..N and layer 1..n.
  const std::vector<std::vector<double>>* thresholds = nullptr;
  // Per land-use table position 1..count: the n-factor of the day (below
  // -9999 when the land use gives none); the caller looks it up before the
  // loop, so that a date its course does not cover ends the run there.
  const double* nf_of_day = nullptr;
  double** air = nullptr;              // "temperature" [C]
  double** lower = nullptr;            // "T_Lower_Boundary_Condition" [C]
  double** heat_flux_below = nullptr;  // "HeatFlux_Lower_Boundary_Condition" [W/m2], optional
  double*** temperature = nullptr;     // "Soil_Temperature_Stack"
  double*** liquid = nullptr;          // "Soil_SE_Stack": liquid fraction of the water
  double** thaw_depth = nullptr;       // "ThawDepthTMod" [m, <= 0]
  double** frozen_in_gw = nullptr;     // "frozenSoilInGroundwater" [m], with the groundwater flow model
  double** colmation = nullptr;        // "gw_kolmation_1"
  double** colmation_frozen = nullptr;    // "gw_1_colmation_frozen"
  double** colmation_unfrozen = nullptr;  // "gw_1_colmation_unfrozen"
};

// The layered snow pack on top of the soil layers; null in column_inputs
// without it. Snow layer k (1 top .. layers bottom) lies at column position
// k - layers; the stacks hold levels 0..layers, level k for layer k and
// level 0 the totals of the solid and liquid stacks. The snow pack needs
// heat transfer (column_inputs::heat).
struct column_snow {
  int layers = 0;
  int snow_switch = 1;  // macropores work under a switch of 1 when no snow lies
  snow_layers::snow_parameters params;  // params.record: the snow-properties entry
  double step_minutes = 60;
  double*** theta = nullptr;             // "theta_Snow"
  double*** hydraulic_heads = nullptr;   // "hydraulic_heads_Snow"
  double*** geodetic_heights = nullptr;  // "geodetic_height_Snow"
  double*** q_down = nullptr;            // "q_down_Snow"
  double*** temperature = nullptr;       // "Temperature_Stack_Snow"
  double*** solid = nullptr;             // "SnowWaterEquivalentSolid" [mm]
  double*** liquid = nullptr;            // "SnowWaterEquivalentLiquid" [mm]
  double*** thickness = nullptr;         // "SnowLayerThickness" [m]
  double*** density = nullptr;           // "SnowDensity" [fraction of water]
  double** upper_index = nullptr;        // "upperIndexSnow"
  // The snow model's grids (optional ones may be null).
  double** surface_temperature = nullptr;  // "surftemp" [K]
  double** energy_balance = nullptr;       // "EnergyBalance" [W/m2]
  double** rain = nullptr;                 // "rain_fraction" [mm per step]
  double** storage_solid = nullptr;        // "snowstorage_solid" [mm]
  double** storage_liquid = nullptr;       // "snowstorage_liquid" [mm]
  double** storage_total = nullptr;        // "snow_storage_total" [mm]
  double** melt = nullptr;                 // "melt_from_snowcover" [mm]
  // The pack's stored water at the start of the current model step [mm],
  // set in its first sub-step; the melt grid is the net loss from it. Null:
  // the net loss of each sub-step.
  double** step_storage = nullptr;
  // Water the snow model handed to the column in this model step (released
  // melt and rain) [mm], set in the first sub-step of the step and fed to
  // every sub-step of it.
  double** step_input = nullptr;
  // The water-input grid as the snow model (and an interception model
  // after it) left it, before modules later in the step (silting-up, which
  // hands back the water left on the surface and takes its runoff) changed
  // it [mm]; null when nothing is kept. What those modules added enters the
  // top of the pack with the rain, in every sub-step of the step.
  double** handed_input = nullptr;
  // That added water of the current model step [mm] (set in the first
  // sub-step; may be negative where a module took water away). The grid
  // the sub-step leaves holds it too, as it holds the rain: the lakes take
  // that grid as the water their cells received.
  double** added_input = nullptr;
  bool first_substep = true;
};

// The n-factor of the day of every land-use record 1..count (element 0
// unused), for column_heat::nf_of_day. Called before the loop over the
// cells: a record whose fix points do not cover the date writes its FATAL
// entry and throws here.
std::vector<double> n_factors_of_day(DiagStream& log, const LanduseRecord* table, int count,
                                     int day, int month, int year);

// Freezing thresholds of every soil type and layer (see column_heat).
std::vector<std::vector<double>> freezing_thresholds(const SoilRecord* table, int types,
                                                     int layers, double se);

class column_work;

// The surface water a step hands on to the soil on top of the input water
// (left on the surface by the previous step, handed back by the silting-up
// model): its tracer comes from that model's storage grid, not with the
// input's concentration.
struct handed_surface_water {
  double step_mm = 0;     // in the water step's input [mm]
  double input_mm = 0;    // the other input water of the model step [mm]
  double surface_mm = 0;  // the surface water of the model step [mm]
};

// A hook for the soil tracer steps inside a water step (soil_tracer_steps.h);
// without tracers it is null and nothing is called. Each call gets the
// thread's work arrays with the cell and its column as they stand.
class water_step_tracers {
 public:
  // Start of the water step (values below the groundwater layer), the
  // ponding step (input mixing; mm of the water step: the water that
  // arrives at the surface, before a pond stores it or transpiration takes
  // from it; silting_runoff_mm the silting-up runoff among it, which a pond
  // takes with the silting-up water's own concentration) and after the
  // surface runoff (transport, direct-runoff values, pond overflow;
  // surface_runoff in m/s without the silting-up water that runs off
  // directly, silting_runoff_mm that water; surface_water_mm the water that
  // reached the surface in the water step, which the direct runoff leaves
  // a share of).
  virtual void start_of_water_step(const column_work& w, int g) = 0;
  virtual void mix_input(const column_work& w, double input_mm, double snow_runoff_mm,
                         double silting_mm, double silting_runoff_mm, double pond_before_mm,
                         const handed_surface_water& surface) = 0;
  virtual void after_surface_runoff(const column_work& w, int g, double surface_runoff,
                                    double silting_runoff_mm, double surface_water_mm,
                                    bool overflow) = 0;

 protected:
  ~water_step_tracers() = default;
};

// Work counts of a loop (for benchmarks and diagnostics).
struct loop_counters {
  std::int64_t water_steps = 0;
  std::int64_t iterations = 0;  // Richards iterations over all water steps
};

// The first cell, in row and column order, whose heat steps of the pass
// were solved implicitly under the explicit scheme (pseudo cells of river
// links after every ordinary cell).
struct heat_fallback {
  bool found = false;
  bool pseudo = false;
  int row = 0;
  int col = 0;
};

struct column_inputs {
  hydraulic_context ctx;  // soil table, settings and grids of the primitives
  column_grids grids;
  column_settings settings;
  control_point_buffers* control = nullptr;
  balance_grid* balance = nullptr;
  water_step_tracers* tracers = nullptr;
  loop_counters* counters = nullptr;  // added to when set
  const column_heat* heat = nullptr;  // heat transfer on when set
  const column_snow* snow = nullptr;  // layered snow pack on when set (needs heat)
  // River-link cells book the river water they took on their subbasin's
  // record after every Richards iteration (null: no booking). A code that
  // names no subbasin ends the run after the loop (code 199).
  const river_exchange::river_exchanger* river_booking = nullptr;
  // Dump mode: its options and the process's dump count (null when off).
  solver_dumps::dump_settings* dumps = nullptr;
  // Set by every pass with heat transfer (null: not reported).
  heat_fallback* fallback = nullptr;
};

// A river-link code of a computed cell that names no subbasin.
struct river_link_code_error {
  double code;
};

// The work arrays of one thread (positions -m..n) and the scalars of the
// cell it computes.
class column_work {
 public:
  column_work(int soil_layers, int snow_layers);
  // Adds the heat work arrays (once) and lets the hydraulics see the
  // liquid fraction.
  void enable_heat();

  // Heat arrays (empty views until enable_heat) and scalars.
  heat::heat_column heat;
  column_view heat_start;  // temperatures at the start of the sub-step
  // Water fluxes the heat steps of a water step carry (method 12 and
  // above): those of the previous water step, q_down being cleared at the
  // start of each.
  column_view heat_water_flux;
  // Conductivities of the thread's earlier heat steps, reused for layers
  // whose content and liquid fraction have not changed.
  heat::conductivity_memo lambda_memo;
  // Water that moved into each snow layer in the Richards iteration [mm],
  // its liquid share [mm], the enthalpy it brought [J/m2], and the water
  // that left the layer [mm].
  column_view snow_arrived, snow_arrived_liquid, snow_arrived_enthalpy, snow_left;
  // Of the water that left each snow layer: its liquid share [mm] and the
  // enthalpy it took along [J/m2].
  column_view snow_left_liquid, snow_left_enthalpy;
  // The snow layers' temperatures before the heat steps of the water step,
  // before the current heat step, and the heat the steps booked [J/m2].
  column_view snow_heat_start, snow_heat_before, snow_heat_in;
  // The liquid each snow layer holds while the heat steps run [mm]: what
  // it stored, changed by the latent heat the steps booked.
  column_view snow_latent_liquid;
  // The temperatures at the start of a heat step that may be solved again.
  column_view heat_retry;
  // Layered snow pack of the cell in its sub-step [mm]: melt water that
  // found no room in the soil or left the pack after the Richards iteration
  // (direct runoff at the end of the sub-step), the water that reached the
  // soil from the pack, and the pack's interflow (direct runoff).
  bool snow_cell = false;  // the cell carries a snow pack in this sub-step
  double snow_excess = 0;
  double snow_to_soil = 0;
  double snow_direct = 0;
  int heat_per_water = 1;  // heat steps per water step
  double heat_dt = 0;      // length of a heat step [s]
  // Explicit scheme: a heat step longer than its stability bound is solved
  // implicitly; set when one of the cell's sub-step was, and for the last
  // heat step alone.
  bool heat_fell_back = false;
  bool last_heat_implicit = false;
  heat_fallback first_fallback;  // over the thread's cells of the pass
  heat::heat_boundary boundary;

  soil_column col;
  column_view theta_fc, gw_drain_flux, et_layer, et_total, evaporation_layer, root_fraction,
      root_weight, uptake_demand, macro_capacity, macro_inflow;
  std::vector<double> potential, real;  // p_k, r_k of land-use layers 0..NLU [mm]

  // Scalars of the cell across its water steps.
  column_cell cell;
  int top = 0;          // index of the top layer (0 without snow layers)
  int water_steps = 1;  // n_w
  double dt = 0;        // water step [s]
  double f = 0;         // 1000 dt
  double last_head_start = 0;   // groundwater head at the start of the last water step
  double last_head_end = 0;     // and after it
  // Sums of the sub-step for the balance [mm].
  cell_balance sums;
  double bottom_out_mm = 0;     // water that left through the bottom (baseflow)
  int iterations = 0;           // of the last water step
  bool converged = true;
  loop_counters counted;        // over the thread's cells
  int step_index = 0;           // of the water step within the sub-step (0-based)
  // Values of the last water step that a dump holds: root layers of the
  // last withdrawal, mean suction of the last head update, input rate.
  int root_layers = 0;
  double mean_suction = 0;
  double input_rate = 0;
  // Dump mode: the snapshot at the start of the water step, the current
  // values at the check, the thread's events of the pass and how many of
  // them keep their file bytes; the iteration log lines of the pass.
  solver_dumps::dump_record dump_start, dump_now;
  // Temperatures (positions -m..n) and top index after the heat steps of
  // the water step, for the dump check; empty before them.
  std::vector<double> heat_result;
  int heat_result_top = 0;
  std::vector<solver_dumps::dump_event> dump_events;
  std::int64_t dump_files_kept = 0;
  std::vector<solver_dumps::iteration_line> log_lines;

 private:
  std::vector<double> store_;
  std::vector<double> heat_store_;
  int n_ = 0;
  int m_ = 0;
};

// Loads a computed cell's column, runs its water steps and finishes the
// sub-step (public for the tests; solve_columns calls it).
void solve_cell(const column_inputs& in, column_work& w, int r, int c, double glacier);

// One water step of the loaded cell.
void water_step(const column_inputs& in, column_work& w);

// The first failure met in the loop.
struct loop_failure {
  bool set = false;
  int code = 0;
  int row = 0;
  int col = 0;
  std::string message;
};

// Runs one sub-step over the strip (see the header). Throws the first
// failure's code after the loop, once its FATAL entry is written to log.
void solve_columns(const column_inputs& in, DiagStream& log);

// The cell a fully glacierized cell takes its soil temperatures from: the
// nearest computed cell with a glacier fraction below 1 over the whole grid,
// found on square rings of growing distance around it; of the cells on the
// nearest ring, the first in row and then column order. The rule does not
// depend on how the grid is split among processes: each process searches
// its own rows (ring_search), and the hit with the smallest (distance, row,
// column) of all processes is the cell.
struct ring_hit {
  int distance = 0;  // 0: no cell
  int row = 0;
  int col = 0;
};
// Where a process searches: the whole grid's size and the rows and columns
// of its own cells (extents null: every column).
struct ring_area {
  int nrows = 0, ncols = 0;
  int first_row = 1, last_row = 0;
  const row_extent* extents = nullptr;
};
// The first cell on the rings from..to around (r, c) inside the process's
// rows for which candidate(row, col) holds, in ring, row and column order.
// Rings start at the process's rows when those lie farther away than from.
template <typename Candidate>
ring_hit ring_search(const ring_area& a, int r, int c, int from, int to, Candidate candidate) {
  const int gap = r < a.first_row ? a.first_row - r : r > a.last_row ? r - a.last_row : 0;
  for (int d = from > gap ? from : gap; d <= to; ++d) {
    const int r0 = r - d > a.first_row ? r - d : a.first_row;
    const int r1 = r + d < a.last_row ? r + d : a.last_row;
    for (int rr = r0; rr <= r1; ++rr) {
      int first = 1, last = a.ncols;
      if (a.extents != nullptr) {
        first = a.extents[rr].first_col > 1 ? a.extents[rr].first_col : 1;
        last = a.extents[rr].last_col < a.ncols ? a.extents[rr].last_col : a.ncols;
      }
      const int c0 = c - d > first ? c - d : first, c1 = c + d < last ? c + d : last;
      if (rr == r - d || rr == r + d) {
        for (int cc = c0; cc <= c1; ++cc) {
          if (candidate(rr, cc)) return {d, rr, cc};
        }
      } else {
        if (c - d >= c0 && c - d <= c1 && candidate(rr, c - d)) return {d, rr, c - d};
        if (c + d >= c0 && c + d <= c1 && candidate(rr, c + d)) return {d, rr, c + d};
      }
    }
  }
  return {};
}
// The last ring around (r, c) that holds a cell of the grid.
inline int last_ring(const ring_area& a, int r, int c) {
  const int rows = r - 1 > a.nrows - r ? r - 1 : a.nrows - r;
  const int cols = c - 1 > a.ncols - c ? c - 1 : a.ncols - c;
  return rows > cols ? rows : cols;
}

}  // namespace column_solver
