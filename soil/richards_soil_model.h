// Richards soil model: the soil column of every cell (water content, heads,
// temperatures, fluxes) advanced in sub-steps of each model step, with the
// runoff per subbasin that surface routing, channel routing, groundwater and
// irrigation read.
//
// Sections read by the constructor:
//   "[unsatzon_model]"  required; lines 1-2 by submodel, lines 3-93
//                       by richards_soil_section_reader (richards_soil_settings.h)
//   "[heat_transfer]"   optional: switch, method and the dTMod values
//   "[unsatzon_tuning]" optional: max_error (1e-5), max_iterations (100)
//   "[permafrost]"      line 5, reduced ksat of frozen ground (m/s, 1e-9),
//                       when heat transfer is off and the permafrost grids exist
//   "[lake_model]"      lakes and ponds
//
// Reads from the grid pool: 1 zone grid, 2 elevation model (m),
// "zonegrid_soilmodel", "soil_types", "landuse<i>", "root_depth<i>" (m),
// "vegetation_coverage_degree<i>", "leaf_area_index<i>",
// "pot_transpiration<i>", "real_transpiration<i>" (mm), "slope_angle"
// (degrees), "potential_evaporation", "real_evaporation" (mm), optional
// groundwater, ponding (mm, stored in m * 1000), drainage (m), clay (m),
// flow-time (s), glacier, permafrost, silting-up and response-unit grids.
//
// Registers (cold and groundwater start order; a warm start begins with
// "theta", "geodetic_heads", "hydraulic_heads"): "groundwater_distance" (m,
// negative below the surface), ["ponding_storage"] (mm), "geodetic_heads"
// (m), "theta" (m3/m3), "hydraulic_heads" (m), [heat grids], "baseflow",
// "groundwater_level" (layer index), "Theta_in_GWLEVEL", then "q_down" (m/s),
// "q_downext", "SB_1_grid", "MeanThetaInRootZone" (mean root-zone suction,
// m), [irrigation grids], "GWTableExtern", "Balance", "tangens_beta",
// "SB_2_grid", "macropore_infiltration", ["number_of_substeps"], "ROOTgrid",
// "groundwater_recharge", "Capillar_Uprise", "Percolation", "directflow",
// "interflow", "infiltration_excess", "total_infiltration" (mm per step),
// "infiltration_saturation", [heat and drainage grids]; with lakes on
// ("[lake_model]"), after those, "pond_inflow", "pond_evaporation" and
// "pond_exchange" (the balance of the ponds of routed lake cells, mm per
// step; column_solver.h). Each registration takes the lowest free pool
// entry.
//
// State after set-up (stacks [row][col][level 0..n] over the process rows,
// level 0 the surface; grids [row][col]): theta (m3/m3, level 0 = theta_s of
// layer 1), hydraulic_heads and geodetic_heads (m; z(0..n), z(l) the bottom
// of layer l), q_down (m/s, upward positive), groundwater_distance (m,
// negative below the surface; all rows on process 0, else the rows plus
// halo), groundwater_level (index of the topmost saturated layer, n when the
// search finds none), Theta_in_GWLEVEL, baseflow, ponding_storage (mm).
// Cells outside the model area or of another process hold nodata at levels
// 1..n.
//
// Heat transfer and the soil-temperature pre-spin-up: richards_soil_heat.h; the
// layered snow pack on top of the soil layers: richards_soil_layered_snow.cpp.
//
// A warm start (read switch 1 or 3) reads the state grids and stacks named
// in the section, and the layer fluxes ("qdown" stack) when that file
// exists; with switch 1 also the tracer stacks and the storage section.
// Lake cells of both lake methods keep the soil water and groundwater a
// warm start read (method 2 still shapes their terrain, slope, drainage and
// irrigation, which are the lake's geometry); only a cold start, and a start
// from a groundwater grid where the pond holds water, fills them. A warm
// start whose state holds soil temperatures skips the temperature
// pre-spin-up (richards_soil_heat.cpp).
//
// Errors (FATAL entry, code returned through the constructor's error code;
// any other exception is 103): 17 section or line (also an iteration limit
// outside 1..2^31-1, or a shortest water or heat step that divides the step
// into more steps than an int holds), 8/9 control point, 91
// method, 10 per-subbasin table, 11/28 closing or reopening the control
// file, 12 pool full, 13 warm-start stack levels, 22 a warm-start
// groundwater level that is no layer index 0..n or a flow-time cell more
// than kMaxFlowTimeZones steps from its outlet, 33 missing grid, 215 lakes,
// 62 a control-point file not created, 65 one not appended to,
// 1041 layered snow without heat transfer, 1040 pre-spin-up without heat
// transfer. Later: 199 a river-link code that
// names no subbasin (after a solver pass) or a dump with -closeAfterDump
// (solver_dumps.h), 5 a plain log that cannot take the iteration lines, 1 a
// row-0 block of the pseudo row
// that cannot be allocated, 1150 tracers together with pseudo cells.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "framework/exact_sums.h"
#include "framework/runoff_concentration.h"
#include "framework/step_rows.h"
#include "framework/submodel.h"
#include "framework/zone_stat_record.h"
#include "framework/zone_statistics.h"
#include "parameters/soil_record.h"
#include "services/keyed_thread_sums.h"
#include "services/zone_row_sums.h"
#include "snow/snow_cell.h"
#include "soil/column_solver.h"
#include "soil/control_point_files.h"
#include "soil/heat_primitives.h"
#include "soil/hydraulic_primitives.h"
#include "soil/richards_soil_heat.h"
#include "soil/richards_soil_settings.h"
#include "soil/river_exchange.h"
#include "soil/row0_exchange.h"
#include "soil/snow_layers.h"
#include "soil/soil_tracer_steps.h"
#include "soil/solute_transport.h"
#include "soil/top_layer_water.h"

class IrrigationTable;
class RiverLink;
struct river_link_cell;

class richards_soil_model : public submodel {
 public:
  using cell_lists = std::vector<std::vector<river_link_cell>>;

  // Reads the sections and sets up grids and initial state. Never throws:
  // error_code holds 0, the integer code of a failure, or 103 for any other
  // exception; what was registered before a failure stays in the pool until
  // release_with_storage (or the destructor) gives it back. irrigation is
  // null when irrigation is off; the three river-link lists of the domain
  // decomposition are kept for the re-infiltration exchange.
  richards_soil_model(const ModuleContext& context, const IrrigationTable* irrigation,
                       const std::string& output_dir, const std::vector<RiverLink>& river_link_list,
                       const cell_lists& river_cells_by_link_owner,
                       const cell_lists& river_cells_by_cell_owner, int& error_code);
  ~richards_soil_model() override;

  // Builds the flow-time zones, the runoff arrays with their initial
  // values, the river exchange records (groundwater model on) and every
  // tracer's storage stack, statistics table and runoff concentration grids
  // (richards_soil_tracers.cpp). Never throws: the code of a failure is returned.
  void init_tracers(int& error_code, int count, const TracerInfo* settings,
                    statistics_registry* registry, int registry_size) override;
  // Gives back every tracer's stacks, grids and tables (the tables write
  // their remaining rows).
  void release_tracers() override;
  // Set by the driver before init_tracers: 1 when the groundwater model runs.
  void set_groundwater_active(int flag) { groundwater_active_ = flag != 0 ? 1 : 0; }

  void set_substep_count(int count) override { substep_count = count; }
  // This process's storage content file under the output directory.
  std::string storage_write_path() const;
  // The same file in the initial-state directory, where a warm start reads it.
  std::string storage_read_path() const {
    std::string path = settings_.storage_file_name;
    prefix_path(initial_state_directory, path);
    return path;
  }

  // Own operations in their order. Those without a body here are added by
  // the step, solver, heat, storage and exchange work; their arguments are
  // fixed when they are built.
  // Storage content file (richards_soil_storage_section.cpp): reads the next
  // number of the section being read and compares it with the control
  // file's value (71 under label when it does not fit).
  virtual void check_storage_value(double control, const std::string& label);  // 1
  [[noreturn]] virtual void report_storage_mismatch(const std::string& label, double control,
                                                    double stored);  // 2
  // Writes the section, appending to the file an earlier module began or
  // creating it; 64 when it cannot be opened.
  virtual void write_storage_content(bool append);         // 3
  // Reads the section back (read switch 1, from init_tracers).
  virtual void read_storage_content();                     // 4
  virtual const char* get_storage_file_name() {            // 5
    return module_switch == 0 ? nullptr : settings_.storage_file_name.c_str();
  }
  // 6-14, 16, 17, 36: the hydraulic primitives (hydraulic_primitives.h),
  // forwarded so that a derived model may replace a single stage.
  virtual double darcy_flux(double k, double h_upper, double h_lower, double dz_upper,
                            double dz_lower) {  // 6
    return hydraulics::darcy_flux(k, h_upper, h_lower, dz_upper, dz_lower);
  }
  virtual double limit_layer_flux(const hydraulic_context& ctx, const column_cell& cell, int j,
                                  double theta_j, double theta_below, double q_above, double q,
                                  double q_below, double dt, const soil_column& col) {  // 7
    return hydraulics::limit_layer_flux(ctx, cell, j, theta_j, theta_below, q_above, q, q_below,
                                        dt, col);
  }
  virtual double mean_over_depth(const hydraulic_context& ctx, int soil_type,
                                 const_column_view thickness, const_column_view values, int mode,
                                 double upper, double lower) {  // 8
    return hydraulics::mean_over_depth(ctx, soil_type, thickness, values, mode, upper, lower);
  }
  virtual int withdraw_evapotranspiration(const hydraulic_context& ctx, int soil_type,
                                          const hydraulics::uptake_demand& demand,
                                          double& root_depth, const soil_column& col,
                                          const hydraulics::uptake_arrays& out) {  // 9
    return hydraulics::withdraw_evapotranspiration(ctx, soil_type, demand, root_depth, col, out);
  }
  virtual double update_heads(const hydraulic_context& ctx, const column_cell& cell,
                              const column_step& step, bool start_suction,
                              soil_column& col) {  // 10
    return hydraulics::update_heads(ctx, cell, step, start_suction, col);
  }
  virtual double compute_layer_fluxes(const hydraulic_context& ctx, const column_cell& cell,
                                      const column_step& step,
                                      const hydraulics::layer_flux_inputs& in, soil_column& col,
                                      river_totals& river) {  // 11
    return hydraulics::compute_layer_fluxes(ctx, cell, step, in, col, river);
  }
  virtual int redistribute_excess(const hydraulic_context& ctx, const column_cell& cell,
                                  const column_step& step, int max_passes, soil_column& col,
                                  river_totals& river) {  // 12
    return hydraulics::redistribute_excess(ctx, cell, step, max_passes, col, river);
  }
  virtual int redistribute_excess_local(const hydraulic_context& ctx, const column_cell& cell,
                                        const column_step& step, int max_passes,
                                        soil_column& col, river_totals& river) {  // 13
    return hydraulics::redistribute_excess_local(ctx, cell, step, max_passes, col, river);
  }
  virtual hydraulics::saturation_update update_saturation(const hydraulic_context& ctx,
                                                          const column_cell& cell,
                                                          const column_step& step, int iteration,
                                                          soil_column& col) {  // 14
    return hydraulics::update_saturation(ctx, cell, step, iteration, col);
  }
  // Exchange of the cell's column with its river in one water step
  // (river_exchange.h); the layer fluxes call it through the hook.
  virtual void river_exchange(river_exchange_call& call);  // 15
  virtual double groundwater_boundary_flux(const hydraulic_context& ctx, const column_cell& cell,
                                           const hydraulics::boundary_flux_inputs& in,
                                           const soil_column& col,
                                           const river_totals& river) {  // 16
    return hydraulics::groundwater_boundary_flux(ctx, cell, in, col, river);
  }
  virtual hydraulics::infiltration_result infiltration_excess(
      const hydraulic_context& ctx, const column_cell& cell, int clay_layer, double time_factor,
      const soil_column& col, double& input) {  // 17
    return hydraulics::infiltration_excess(ctx, cell, clay_layer, time_factor, col, input);
  }
  // Moves the cell's tracers with the water of one water step
  // (solute_transport.h); the solver's tracer steps call it through the
  // object once per computed cell and water step.
  virtual void solute_transport(const solute_column& col, const solute_cell& cell,
                                std::span<const solute_tracer> tracers,
                                std::span<double* const> columns, std::span<double> c_gw,
                                std::span<solute_outflow> out, solute_work& work) {  // 18
    ::solute_transport(col, cell, tracers, columns, c_gw, out, work);
  }
  virtual void flush_point_file();                         // 19
  virtual void flush_buffers();                            // 20
  virtual int update_max_pumping();                        // 21
  virtual void build_flow_time_zones();                    // 22
  virtual double** get_runoff_arrays();                    // 23
  virtual double* get_kelsqi() {                           // 24
    return module_switch == 0 ? nullptr : settings_.kelsqi.data();
  }
  virtual double* get_kelsqd() {                           // 25
    return module_switch == 0 ? nullptr : settings_.kelsqd.data();
  }
  virtual double** get_direct_runoff_arrays();             // 26
  virtual double** get_interflow_arrays();                 // 27
  virtual double** get_baseflow_arrays();                  // 28
  virtual void* get_river_exchange_records();              // 29
  // Start of the step: zones advance, statistics start, records arrive.
  virtual void run_before_substeps(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                   std::int64_t month, std::int64_t year);  // 30
  virtual void run_substep();                              // 31
  // End of the step: sums over the processes, runoff concentration on
  // process 0, statistics rows and periodic output.
  virtual void run_after_substeps(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                  std::int64_t month, std::int64_t year);  // 32
  // End of the run: storage section, tracer release, the final soil water
  // lines and the release of every registered entry.
  virtual void release_with_storage(int routing_active);   // 33
  virtual int get_storage_read_switch() { return settings_.read_storage; }  // 34
  // Imposes the coupling's "GWTableExtern" on the columns and refreshes
  // "Max_Pumping" for the imposed table.
  virtual void set_external_gw_table();                    // 35
  virtual double macropore_infiltration(const hydraulic_context& ctx, int soil_type,
                                        double& input_rate, double dt, soil_column& col,
                                        column_view capacity, column_view inflow) {  // 36
    return hydraulics::macropore_infiltration(ctx, soil_type, input_rate, dt, col, capacity,
                                              inflow);
  }
  // Lakes and ponds from section (usually "[lake_model]").
  virtual void init_lake_model(const std::string& section);  // 37
  virtual void set_surface_routing_on(int flag) { surface_routing_on_ = static_cast<char>(flag); }  // 38
  // The routing's reservoirs hold the water of the lake cells: their ponds
  // do not overflow (the reservoir's rule lets the water out).
  void set_lakes_routed(bool routed) { lakes_routed_ = routed; }
  // 39-44: the heat primitives (heat_primitives.h), forwarded like the
  // hydraulic ones.
  virtual void thermal_conductivity(const hydraulic_context& ctx, const heat::heat_factors& f,
                                    int soil_type, int above_first, column_view lambda,
                                    const_column_view liquid, const_column_view theta,
                                    double lam_water, double lam_ice) {  // 39
    heat::thermal_conductivity(ctx, f, soil_type, above_first, lambda, liquid, theta, lam_water,
                               lam_ice);
  }
  virtual void latent_heat(int above_first, int n, const_column_view theta,
                           const_column_view theta_min, column_view slope, double latent,
                           double rho_water) {  // 40
    heat::latent_heat(above_first, n, theta, theta_min, slope, latent, rho_water);
  }
  virtual void heat_flux(int above_first, int n, column_view q, const_column_view lambda,
                         const_column_view thickness, const_column_view temperature,
                         double lower, double air, double n_factor, double surface) {  // 41
    heat::heat_flux(above_first, n, q, lambda, thickness, temperature, lower, air, n_factor,
                    surface);
  }
  virtual void temperature_change(int above_first, int n, column_view change,
                                  const_column_view q, const_column_view capacity,
                                  const_column_view thickness, int dt_seconds) {  // 42
    heat::temperature_change(above_first, n, change, q, capacity, thickness, dt_seconds);
  }
  virtual void limit_temperature(int above_first, int n, column_view temperature,
                                 const_column_view before, const_column_view change,
                                 const_column_view q, double lower, double air, double surface,
                                 bool limit) {  // 43
    heat::limit_temperature(above_first, n, temperature, before, change, q, lower, air, surface,
                            limit);
  }
  virtual void solve_heat_conduction(int above_first, int n, const heat::implicit_inputs& in,
                                     const_column_view lambda, const_column_view capacity,
                                     const_column_view thickness,
                                     const_column_view temperature, const_column_view exchange,
                                     const_column_view water_flux,
                                     const heat::tridiagonal& system) {  // 44
    heat::solve_heat_conduction(above_first, n, in, lambda, capacity, thickness, temperature,
                                exchange, water_flux, system);
  }
  virtual void prespinup_step(std::int64_t minute, std::int64_t hour, std::int64_t day,
                              std::int64_t month, std::int64_t year);  // 45
  virtual void prespinup_finish();                         // 46
  // True when the soil temperatures come from the state of an earlier run
  // (heat transfer on and the storage read switch 1 or 3): a pre-spin-up
  // then has nothing to set, since the read profile already holds what the
  // earlier run's pre-spin-up and steps made of it.
  bool soil_temperatures_read() const;
  virtual void set_dump_options(char dump_mode, char close_after_dump, char repair_after_dump,
                                std::int64_t max_dump_files) {  // 47
    dumps_.mode = dump_mode != 0;
    dumps_.close_after_dump = close_after_dump != 0;
    dumps_.repair_after_dump = repair_after_dump != 0;
    dumps_.max_dump_files = max_dump_files;
  }
  // Dump options and the number of dump events so far in the run.
  const solver_dumps::dump_settings& dump_settings() const { return dumps_; }
  virtual void select_input_grid(int interception_first);  // 48
  virtual int read_layered_snow_model();                   // 49
  virtual void read_layered_snow_properties();             // 50
  virtual void init_layered_snow();                        // 51
  virtual int uses_layered_snow() { return heat_.heat_switch > 0 ? 1 : 0; }      // 52
  virtual int has_layered_snow() { return snow_.snow_switch > 0 ? 1 : 0; }  // 53
  // The per-layer values the snow model reads of the snow layers (a
  // snow::SnowLayerProperties over entry 1 of the snow-properties table);
  // null while the layered snow model is off.
  virtual void* get_layered_snow_properties();             // 54
  virtual double get_fresh_snow_temperature_offset() { return snow_.fresh_snow_offset; }  // 55
  // The water and density bookkeeping of a cell's snow layers (snow_layers.h);
  // returns the water leaving the pack [mm].
  virtual double update_snow_layers(const snow_layers::snow_pack& pack,
                                    const snow_layers::snow_parameters& p) {  // 56
    return snow_layers::update_snow_layers(pack, p);
  }
  // Re-infiltration across processes (row0_exchange.h): returns the number
  // of values per cell, 0 with a river interaction below 2.
  virtual int prepareMPIReinfiltration();                  // 57
  virtual int allocateElementsInRow0(double** array, int n);  // 58
  virtual int allocateStackElementsInRow0(double*** stack, int n, int levels);  // 59
  virtual int packCellState(int r, int c, double* buffer, int offset);  // 60
  virtual int unpackCellState(int r, int c, const double* buffer, int offset);  // 61
  virtual int packCellList(const std::vector<river_link_cell>& cells, double* buffer,
                           int offset);                    // 62
  virtual void gatherRow0Cells();                          // 63
  virtual void returnRow0Cells();                          // 64
  virtual void swapRow0In();                               // 65
  virtual void swapRow0Out();                              // 66
  virtual void broadcastRiverExchangeRecords();            // 67
  virtual void reduceRiverExchangeRecords();               // 68
  virtual void accumulateRiverExchange();                  // 69
  // Gives row 0 back to every array and stack of the exchange list and frees
  // the pseudo row; the driver calls it before any module frees its arrays
  // (release_with_storage calls it as well).
  void release_pseudo_row() { release_row0(); }
  // True once the pseudo row is in use (some process handles river links).
  bool pseudo_row_in_use() const { return row0_in_use_; }
  const row0_exchange_state& row0_exchange() const { return row0_; }

  // --- Read access for the tests and the later step work ---
  const richards_soil_settings& settings() const { return settings_; }
  int layer_count() const { return layer_count_; }
  int subbasin_count() const { return zones_.zone_count; }
  // The subbasins ranked from "zonegrid_soilmodel" (the routing's nodes).
  const soil_zone_ranking& zones() const { return zones_; }
  double max_error() const { return tuning_.max_error; }
  double max_iterations() const { return tuning_.max_iterations; }
  double frozen_ksat() const { return frozen_ksat_; }
  const std::string& option_tag() const { return option_tag_; }
  // Pool index of a grid or stack the soil model registered; 0 when it has
  // none of that identifier.
  int own_index(const std::string& identifier) const;
  // Per subbasin 0..N: glacierised flag, sum of glacier and of non-glacier
  // fractions (empty without a glacier grid).
  struct glacier_record {
    char glacierized = 0;
    double glacier_sum = 0;
    double non_glacier_sum = 0;
  };
  const std::vector<glacier_record>& glacier_records() const { return glacier_records_; }
  // The glacier runoff of the step per subbasin 0..N, mm over the subbasin
  // (0 where there is no glacier), for surface routing, which forms the
  // total runoff in the soil model's place; null when the model is off.
  const double* get_glacier_runoff() const {
    return module_switch == 0 || glacier_runoff_.empty() ? nullptr : glacier_runoff_.data();
  }
  // The concentration of that glacier runoff per tracer 1..n and subbasin
  // 0..N (row 0 unused), as the glacier model handed it on in Qg; null when
  // the model is off.
  const std::vector<std::vector<double>>* get_glacier_concentrations() const {
    return module_switch == 0 || glacier_runoff_.empty() ? nullptr : &glacier_concentration_;
  }

  // --- Step frame and runoff concentration (richards_soil_step_frame.cpp) ---
  // Binds the water input: with interception_first 1 "snowcover_outflow",
  // "throughfall0", "precipitation", else the first two swapped.
  virtual void find_input_grid(int interception_first);
  // Zone sums and statistics of the owned cells after the solver pass of a
  // sub-step (serial, row-major).
  void sum_substep();
  double** input_grid() const { return water_input_; }
  const flow_time_zones& flow_zones() const { return flow_zones_; }
  const runoff_set& runoff() const { return runoff_; }

 private:
  // A grid or stack of the soil model with its pool entry.
  struct own_entry {
    std::string identifier;
    Matrix grid;     // the grid, or the companion grid of a stack
    Matrix3D stack;  // levels 0..n (empty for a grid)
    int index = 0;   // pool index, 0 once released
  };
  // Rows of a grid: the process rows, all rows on process 0 (else the
  // process rows plus halo), or the process rows plus halo.
  enum class row_range { process, all_on_zero_else_halo, all_on_zero_else_process, halo };

  void set_up();
  void read_sections();
  void refuse_unbuilt_settings();
  void bind_inputs();
  void create_statistics();
  void register_state();
  void cold_or_groundwater_start(bool cold);
  void warm_start();
  void fill_common_grids();
  void build_option_tag();
  void set_up_glacier_part();
  void log_initial_soil_water();
  // Flow-time zones, runoff arrays, river records and the initial runoff.
  void init_runoff();
  double** runoff_rows(runoff_arrays& a, const char* name);
  int subbasin_of(int r, int c) const;
  double weight_of(int r, int c) const;
  int zone_of_cell(int r, int c) const;
  double** own_grid(const char* identifier);

  // Allocates a grid (or a stack with its companion grid) over the rows,
  // presets 0 for owned cells and nodata elsewhere, and registers it at the
  // lowest free pool entry.
  own_entry& add_grid(const std::string& identifier, const named_output& output, row_range rows);
  // levels < 0: the soil layer count.
  // pool_full_text: the FATAL entry of a full pool (empty: the pool's own).
  own_entry& add_stack(const std::string& identifier, const named_output& output,
                       int levels = -1, const std::string& pool_full_text = {});
  own_entry* entry(const std::string& identifier);
  std::pair<int, int> rows_of(row_range rows) const;
  double** optional_grid(const std::string& identifier);
  double** required_grid(const std::string& identifier);
  // The soil record of a cell (its "soil_types" value).
  const SoilRecord& soil_of(int r, int c) const;
  bool inside(int r, int c) const;
  bool owned(int r, int c) const;
  // Sums of the soil water lines over the owned cells with a zone code
  // above 0, formed on process 0 in row-major order of the whole grid so
  // that they do not depend on the number of processes.
  std::array<double, 4> soil_water_sums();
  void release_entries();
  std::unique_ptr<zone_statistics> make_table(named_output& stat, int decimals,
                                             const std::string& title,
                                             std::vector<zone_stat_record>& records);

  richards_soil_settings settings_;
  heat_transfer_settings heat_;
  richards_soil_tuning tuning_;
  double frozen_ksat_ = 1e-9;  // reduced saturated conductivity of frozen ground (m/s)
  soil_zone_ranking zones_;
  const IrrigationTable* irrigation_ = nullptr;
  const std::vector<RiverLink>* river_link_list_ = nullptr;
  const cell_lists* river_cells_by_link_owner_ = nullptr;
  const cell_lists* river_cells_by_cell_owner_ = nullptr;
  std::string output_dir_;
  int layer_count_ = 0;
  int landuse_layers_ = 1;
  int groundwater_active_ = 0;

  // Grids of other modules and of the set-up (borrowed). Land-use kinds per
  // layer 1..L, transpiration 0..L.
  std::vector<double**> landuse_, root_depth_, vegetation_cover_, leaf_area_, canopy_resistance_,
      intercept_resistance_, roughness_, pot_transpiration_, real_transpiration_;
  double** surface_evaporation_resistance_ = nullptr;
  double** albedo_ = nullptr;
  double** pot_evaporation_ = nullptr;
  double** real_evaporation_ = nullptr;
  double** slope_angle_ = nullptr;
  double** soil_types_ = nullptr;
  double** gw_storage_coefficient_ = nullptr;
  double** gw_kx_ = nullptr;
  double** gw_ky_ = nullptr;
  double** max_ponding_ = nullptr;  // mm after set-up
  double** drainage_depth_ = nullptr;
  double** drainage_distance_ = nullptr;
  double** clay_depth_ = nullptr;
  double** snow_solid_ = nullptr;
  double** flow_times_ = nullptr;
  double** irrigation_codes_ = nullptr;
  double** etr2etp_ = nullptr;
  double** silting_up_ = nullptr;
  int silting_up_kind_ = 0;  // 0 "DirectRunoffSiltingUp", 1 "SurfStorSiltingUp"
  double** permafrost_thaw_depth_ = nullptr;
  double** glacier_grid_ = nullptr;
  double** glacier_grid_old_ = nullptr;
  double** elevation_ = nullptr;  // pool entry 2
  double** lake_codes_ = nullptr;
  int lake_switch_ = 0;
  int lake_method_ = 0;
  // The routing's reservoirs hold the lake cells' water (set by the driver).
  bool lakes_routed_ = false;

  // Own grids and stacks in registration order (std::deque keeps them in
  // place while later ones are added).
  std::deque<own_entry> entries_;
  // The soil state (borrowed from entries_): stacks [row][col][level 0..n],
  // grids [row][col].
  double*** theta_ = nullptr;            // volumetric water content (m3/m3)
  double*** hydraulic_heads_ = nullptr;  // m
  double*** geodetic_heads_ = nullptr;   // z(0..n), m
  double*** q_down_ = nullptr;           // flux through the layer bottoms (m/s, up positive)
  double** groundwater_distance_ = nullptr;  // m, negative below the surface
  double** groundwater_level_ = nullptr;     // index of the topmost saturated layer
  double** theta_in_gwlevel_ = nullptr;
  double** baseflow_ = nullptr;
  double** ponding_storage_ = nullptr;       // mm
  // Irrigation water of the step taken from groundwater (mm per model
  // step, rules of origin 1), kept from the start of the step because the
  // sub-steps clear "irrigation_amounts"; allocated with an irrigation
  // table. The column solver pumps it from the saturated zone (also the
  // groundwater flow model's first layer, or the columns' zone below an
  // external table, which the next table fills again).
  Matrix groundwater_withdrawal_;
  // Baseflow rate (the unit of "baseflow") the last external groundwater table left each cell
  // of the strip ("baseflow" after set_external_gw_table); allocated by its
  // first call. The column solver starts every water step from it, as it
  // starts from the baseflow law without a table: nothing else rewrites
  // "baseflow" between the sub-steps, and the pumped rate the solver
  // writes there must not outlast its step.
  Matrix table_baseflow_;

  // Statistics tables with their zone records.
  struct table {
    std::vector<zone_stat_record> records;
    std::unique_ptr<zone_statistics> statistics;
  };
  table gwstand_, gwn_, sb1_, sb2_, root_, infex_, qd_, qi_, qb_, qg_, macro_, infilt_, substeps_,
      qdrain_, pond_, sb2_glacier_change_, gwin_, gwex_;

  std::vector<glacier_record> glacier_records_;

  // Step frame state.
  flow_time_zones flow_zones_;
  runoff_set runoff_;
  std::vector<river_exchange_record> river_records_;  // 0..N with the groundwater model
  // Baseflow of the step per subbasin (value and weight sums), kept apart
  // from the QB table, which may not be written.
  std::vector<zone_stat_record> baseflow_sums_;
  exact_zone_records baseflow_exact_;  // the step's sums until they are reduced
  // Exact partial sums of the sub-step's cell loop, per thread
  // (services/zone_row_sums.h, services/keyed_thread_sums.h): the tables;
  // per tracer (0 = water), subbasin and flow-time zone the six sums of the
  // bookings; per tracer and subbasin the three baseflow sums. They keep
  // their memory.
  zone_row_sums substep_sums_;
  keyed_thread_sums<exact_partial> flow_zone_rows_;
  keyed_thread_sums<exact_partial> baseflow_rows_;
  // Without the glacier model nothing melts or routes the water reaching
  // the glacier part of a cell: it leaves as glacier runoff of its subbasin
  // in the step it arrives (per subbasin: water times weight, and the
  // weight of every cell).
  bool glacier_model_on_ = false;
  std::vector<zone_stat_record> unmodelled_glacier_water_;
  // The glacier runoff of the step per subbasin 0..N (mm over the
  // subbasin) that the concentration added to Qg; process 0.
  std::vector<double> glacier_runoff_;
  // Its concentration per tracer 1..n (row 0 unused) and subbasin 0..N:
  // the total runoff mixes the glacier share in with it.
  std::vector<std::vector<double>> glacier_concentration_;
  void pass_unmodelled_glacier_water();
  // Fills groundwater_withdrawal_ from this step's "irrigation_amounts".
  void take_groundwater_irrigation();
  int order_flag_ = 0;
  bool regions_bound_ = false;
  std::array<std::int64_t, 5> step_time_{};  // minute, hour, day, month, year

  char surface_routing_on_ = 0;
  solver_dumps::dump_settings dumps_;
  std::string option_tag_;  // at most 29 characters
  bool released_ = false;
  // The storage content file while its section is read (not owned).
  std::FILE* storage_in_ = nullptr;

  // --- Column solver (richards_soil_substep.cpp, column_solver.h) ---
 public:
  // Records of the control point, one per sub-step (written out by the
  // point files).
  const column_solver::control_point_buffers& control_point_records() const {
    return control_point_records_;
  }
  // The inputs run_substep hands the solver, bound anew for every sub-step.
  const column_solver::column_inputs& column_inputs() const { return column_inputs_; }

 protected:
  // The water-input grid of the soil model [mm per model step]; bound by
  // select_input_grid. Null: no input.
  double** water_input_ = nullptr;

 private:
  void bind_column_inputs();
  column_solver::column_inputs column_inputs_;

  // --- River exchange and re-infiltration across processes ---
  // (river_exchange.cpp, row0_exchange.cpp)
  void bind_river_exchange();
  bool river_exchange_on() const;
  river_exchange::river_exchanger river_exchanger_;
  bool external_table_bound_ = false;
  void build_exchange_list();
  int exchange_values_per_cell() const;
  void compute_link_shares();
  void for_each_pseudo_cell(
      const std::function<void(int column, const river_link_cell& cell)>& visit);
  std::size_t owner_slot(const river_link_cell& cell) const;
  int column_of_cell_ = 0;  // pseudo column of the cell being visited
  void exchange_row0_buffers(bool forward);
  void release_row0();
  row0_exchange_state row0_;
  bool row0_in_use_ = false;
  int row0_array_count_ = 0;
  int row0_stack_count_ = 0;
  column_solver::control_point_buffers control_point_records_;
  // Control-point files (richards_soil_control_point.cpp); active only on the
  // process that owns the control cell.
  control_point::control_point_files points_;
  // Their records of completed steps are written on a fatal stop.
  step_rows_callbacks points_rows_{[this] { if (points_.active()) points_.mark_complete(); },
                                   [this] { if (points_.active()) points_.write_completed(*log); }};
  bool owns_control_point() const;
  void create_control_point_files();
  void collect_control_point();
  double control_point_soil_water() const;

  // --- Heat transfer (richards_soil_heat.cpp, richards_soil_heat.h) ---
 public:
  bool heat_on() const;
  const soil_heat_state& heat_state() const { return heat_state_; }

 private:
  void bind_heat_inputs();
  void register_heat_start(bool warm);
  void fill_lower_boundary();
  void register_liquid_stack();
  void register_thaw_grids();
  void prepare_heat_soil_table();
  // Fills the negative dry values and the frozen-soil minimum of one soil
  // or snow record from "[heat_transfer]" and builds its freezing tables.
  void prepare_heat_record(SoilRecord& record) const;
  void create_heat_statistics();
  void init_soil_temperature_profile();
  void bind_column_heat(const column_solver::column_settings& s);
  void report_heat_fallback();
  void release_prespinup_grids();
  void nodata_outside(double*** stack);
  soil_heat_state heat_state_;
  bool lower_boundary_computed_ = false;
  table temper_;

  // --- Layered snow pack (richards_soil_layered_snow.cpp) ---
 public:
  const layered_snow_settings& snow_settings() const { return snow_; }
  // The snow-properties table, entries 0..N (empty while the model is off).
  const std::vector<SoilRecord>& snow_table() const { return snow_table_; }
  int snow_layer_count() const { return snow_layers_; }
  // Keeps the water-input grid as the snow model (and an interception model
  // after it) left it in this model step; the driver calls it right after
  // them, before silting-up adds the surface water it hands back. With the
  // layered pack the sub-steps put what was added since on top of the
  // snow model's release and rain. Nothing without the pack.
  void keep_snow_water_input();

 private:
  void init_snow_temperature_profile();
  void bind_column_snow();
  layered_snow_settings snow_;
  std::vector<SoilRecord> snow_table_;
  int snow_layers_ = 0;
  snow::SnowLayerProperties snow_properties_;
  bool snow_temperature_pending_ = false;
  // The snow grids and stacks ([row][col][level 0..m]).
  double*** snow_theta_ = nullptr;
  double*** snow_heads_ = nullptr;
  double*** snow_heights_ = nullptr;
  double*** snow_q_down_ = nullptr;
  double*** snow_temperature_ = nullptr;
  double*** snow_solid_stack_ = nullptr;
  double*** snow_liquid_stack_ = nullptr;
  double*** snow_thickness_ = nullptr;
  double*** snow_density_ = nullptr;
  double** snow_upper_index_ = nullptr;
  // The snow model's grids (null when absent).
  double** snow_surface_temperature_ = nullptr;
  double** snow_energy_balance_ = nullptr;
  double** snow_rain_ = nullptr;
  double** snow_storage_liquid_ = nullptr;
  double** snow_storage_total_ = nullptr;
  double** snow_melt_ = nullptr;
  // Water reaching the column from the snow model in the current model
  // step (released melt plus rain), kept for every sub-step of the step.
  Matrix snow_step_input_;
  // The pack's stored water at the start of the current model step
  // (column_snow::step_storage).
  Matrix snow_step_storage_;
  // The water-input grid right after the snow model, and what the modules
  // after it added to it in the current step (column_snow::handed_input,
  // added_input).
  Matrix snow_handed_input_;
  Matrix snow_added_input_;
  bool snow_input_kept_ = false;
  int substep_index_ = 0;
  column_solver::column_snow column_snow_;

  // --- Soil tracers (richards_soil_tracers.cpp) ---
 public:
  // One tracer of the soil model (index 1..n; entry 0 unused).
  struct soil_tracer {
    const TracerInfo* info = nullptr;
    bool concentration = false;  // the stack holds concentrations (else amounts)
    double*** storage = nullptr;  // [row][col][1..n]
    double** grid = nullptr;      // concentration of the top layer (after set-up: groundwater layer)
    double** input = nullptr;     // concentration of the water input
    double** silting = nullptr;   // of the silting-up water (optional)
    double** surface_water = nullptr;  // the silting-up model's storage (optional)
    double** conc_qd = nullptr;   // "_CONC_QD_<n>_": of the cell's direct runoff
    double** conc_qi = nullptr;   // "_CONC_QI_<n>_": of its interflow
    double** groundwater_layer1 = nullptr;  // the groundwater model's, when it runs
    std::string storage_identifier;
    table statistics;
    std::vector<zone_stat_record> baseflow;  // per subbasin, this step
    exact_zone_records baseflow_exact;       // its sums until they are reduced
  };
  const std::vector<soil_tracer>& soil_tracers() const { return soil_tracers_; }
  // The water of layer 1 of the process's cells and which tracer stacks hold
  // amounts, for the modules that read or set the first level of the tracer
  // stacks (the routing's lakes). Valid while the model lives; its water
  // follows the current water content.
  top_layer_water get_top_layer_water() const;
  // Concentration of tracer t in layer l of a cell: the stack value, or the
  // amount over the layer's water (dry_value when its content is 1e-4 or less).
  double tracer_concentration_at(const soil_tracer& t, int r, int c, int l,
                                 double dry_value) const;

 private:
  void set_up_soil_tracer(int n);
  void init_tracer_runoff();
  // Adds the tracers of the glacier-free part E of a cell to the row sums
  // of the sub-step (flow-time zones and baseflow); from the thread of row r.
  void book_tracers_of_cell(int r, int c, int s, int zone, double w, double E,
                            double** directflow, double** interflow, double** exfiltration);
  // Keys of the sub-step's row sums: tracer t (0 = water), subbasin s and
  // flow-time zone; tracer and subbasin.
  static std::int64_t substep_zone_key(int t, int s, int zone) {
    return (static_cast<std::int64_t>(t) << 48) + (static_cast<std::int64_t>(s) << 24) + zone;
  }
  static std::int64_t substep_subbasin_key(int t, int s) {
    return (static_cast<std::int64_t>(t) << 32) + s;
  }
  void start_tracer_step();
  void end_tracer_step(std::int64_t minute, std::int64_t hour, std::int64_t day,
                       std::int64_t month, std::int64_t year);
  // Binds the solver's tracer steps for the sub-step and clears the cells'
  // direct-runoff and interflow values that it adds up.
  void bind_tracer_steps();
  std::vector<soil_tracer> soil_tracers_;
  double** aquifer_thickness_ = nullptr;
  soil_tracer_steps tracer_steps_;
};
