// Channel routing of the river network: carries the total runoff of every
// subbasin through the routing elements of "[routing_model]" to the outlets.
//
// Section "[routing_model]" (routing/routing_descriptions.h gives the lines
// and the descriptions):
//   1  switch: 0 off, 1 on, 2 on with observed discharge in the routing
//   2  time step [min]
//   3  q_min q_max intervals O;  4 routed-discharge statistics file and code
//   5  observed-discharge file;  6 column descriptors m; 7.. m pairs
//   7+m R-square start offset;   then the routing descriptions
// It also reads line 3 of "[output_interval]" (unit of the routed
// discharge: 0 mm per step over the subbasin, 1 m3/s) and, in routing-only
// mode, line 21 of "[unsatzon_model]" (the total-runoff table).
//
// Only process 0 routes: on every other process the module keeps its switch
// apart and stays off.
//
// A subbasin that no description names, neither as its TG nor as a
// tributary, is not routed: its runoff reaches no outlet and is missing from
// the routed discharge. The run goes on (such a basin may be meant), but a
// WARNING names each such subbasin with its share of the basin area.
//
// The routing nodes are the subbasins of the soil model ("zonegrid_soilmodel",
// ranked with the cell weights), handed in by the driver; the set-up's zone
// grid may hold other zones (elevation bands) for the statistics. Only
// routing-only mode, which has no soil model, routes the set-up's zones.
//
// Description lines: the control-file preprocessor already refuses a line
// over 2,399 characters (its error 17), so a single over-long line never
// reaches the routing; the routing's own code 40 remains for a description
// whose joined lines exceed its limit of 24,000 characters (and for a line
// over 2,398 characters handed in by another reader).
//
// Reads: the runoff arrays handed in (water in mm per step over each
//   subbasin, tracers as concentrations), or in routing-only mode the
//   total-runoff table; "lake_codes" and the lake grids (routing/lake_cells.cpp);
//   the inflow tables of extern inflows, the input tables of from_file
//   abstractions and the rule sections of rule abstractions and reservoirs.
// Gives: "PrecOnLakes" (lake input of the lake cells, process 0); the
//   routed-discharge statistics (five decimals, one column per subbasin),
//   per tracer a concentration table "<path><tracer><routi>.<ext>", and the
//   elements' "wq_table.%.3d" and "wq_tabZL.%.3d" files; the result files
//   of extern abstractions and of reservoirs; the network tables for irrigation
//   (routing-target, area shares).
//
// Observed discharge (line 5): every step the observations of the current
// row go into the observed entry of the statistics registry beside the
// routed-discharge table, each at its subbasin's column of that table: for
// the codes of all subbasins (2000-2999, 4000-4999) every subbasin; for the
// codes of the output list's subbasins (5000-6999) every listed subbasin,
// the list's codes matched against the subbasins' codes (not their
// indices). A subbasin without an observed column gets 0.
//
// The reservoirs (SP) of the descriptions enter themselves into the
// module's reservoir map (code -> level, volume change, lake area) and the
// connection-flag map; a reservoir's result file is written by its element.
//
// The routing section of the storage content file: routing/
// routing_storage_section.cpp.
//
// Errors: those of the section reader (17, 38, 40, 41, 42, 60) and of the
// elements (inflows 36-39, abstractions 29, 34, 37, 38, 44, 65, reservoirs 29,
// 34, 35, 37, 65); 300-303
// internal inflows and abstractions that do not pair; 11 control file not closed; 12 pool full; 28 control file not
// opened; 43 no runoff arrays; routing-only input 1400, 1410, 1420, 201; 103
// any other failure of the construction.
#pragma once

#include <cstdio>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/memory_handling.h"
#include "framework/module_context.h"
#include "framework/submodel.h"
#include "routing/routing_descriptions.h"
#include "routing/routing_types.h"
#include "routing/total_runoff_input.h"
#include "soil/top_layer_water.h"

class routing_element;
class routing_statistics;
class observed_discharge;

// The subbasin table the routing works on: the soil model's (zone records
// with the weighted area shares, record 0 holding the total area in km2),
// or in routing-only mode the set-up's zones.
struct routing_subbasins {
  zone_stat_record* records = nullptr;  // 0..count (record 0: total area in area_share)
  int* ranks = nullptr;                 // index of every code 0..highest_code
  int count = 0;
  int highest_code = 0;
};

class routing_model : public submodel {
 public:
  // Reads "[routing_model]" and builds the network (process 0). subbasins:
  // the soil model's table; null takes the context's zones (routing-only
  // mode). readgrids: the soil model's storage read
  // code (0: the channels are filled by initialisation passes). A failure is
  // returned through error_code (its code, 103 for other exceptions).
  routing_model(const ModuleContext& context, int& error_code, int tracer_count,
                      const TracerInfo* tracers, const routing_subbasins* subbasins = nullptr,
                      int readgrids = 0);
  ~routing_model() override;

  // --- Set-up, in the driver's order ---
  // The runoff to route, [tracer 0..n][subbasin 0..N], not owned. Null in
  // routing-only mode opens the total-runoff table; null otherwise is fatal
  // (43).
  void set_runoff_arrays(double** runoff);
  // The soil model's layer-1 water and tracer kinds (every process, before
  // init_lake_cells): the lake tracers travel as concentrations and are
  // stored back as amounts where the soil model keeps amounts. Without it
  // the first level of the tracer stacks is taken as a concentration.
  void set_top_layer_water(top_layer_water water) { top_layer_water_ = std::move(water); }
  // Lakes (every process): binds the lake grids, counts the lake cells of
  // every process and sends process 0's ponding storage to the owners.
  // Does nothing without a lake model or a "lake_codes" grid.
  void init_lake_cells(int interception_first);
  // Binds the elements to the node arrays, sets their initial states and
  // routes the first runoff through the network until every channel holds
  // water (unless the run starts from stored states).
  void connect_internal_inflows();
  // Null leaves the module without them. Irrigation records are read, never
  // written: the module keeps the demand per subbasin in its own array.
  void set_irrigation_records(irrigation_record* records);
  void set_river_exchange_records(river_exchange_record* records);
  // Keeps the name of the storage content file (process 0's); read code 1
  // reads the routing section into the elements (routing_storage_section.cpp).
  void read_storage_content(const std::string& name, int read_code);
  // Writes the routing section at the release (the kept name, else
  // "storage.ftz"); a failure is kept for raise_storage_write_error.
  void write_storage_content();
  // Ends the run with the write error (18) when the section could not be
  // written; the driver calls it once every module has written its section.
  void raise_storage_write_error();
  // "FATAL: error in storage file content reading ..." and code 72.
  [[noreturn]] void report_storage_mismatch(const std::string& what, double control_value,
                                            double stored_value);
  void collect_reservoirs(std::vector<reservoir*>& reservoir_list);
  // Last step of the set-up (every process): the lake cells as the set-up
  // left them on process 0 (the initialisation passes, a read storage
  // section) go to their owners, so that the first step starts every lake
  // cell from the lake's level and the first gather keeps a stored volume.
  void send_lake_cells_to_owners();

  // --- For irrigation (null while the module is off) ---
  routing_target_arrays* get_routing_target();
  routing_area_shares* get_abfrel();
  std::vector<std::vector<double>>* get_maxirrig();
  std::vector<std::vector<double>>* get_maxirrigFromReservoirs();

  // --- Each step ---
  void run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day, std::int64_t month,
                    std::int64_t year);
  // Writes the buffered rows of the statistics.
  void flush_buffers();
  void release() override;

  // Tracer statistics of the routed concentrations, no tracer grids.
  void init_tracers(int& error_code, int count, const TracerInfo* settings,
                    statistics_registry* registry, int registry_size) override;

  // --- Routing-only mode ---
  void init_routing_mode();
  // The next row of the table into the water row of the runoff. Returns 0.
  int read_next_record();
  // 1 after the last row of the table or at the end of the run, else 0.
  int at_end_of_data();
  using submodel::get_current_time;
  // Date of the current row of the total-runoff table.
  void get_current_time(std::int64_t& minute, std::int64_t& hour, std::int64_t& day,
                        std::int64_t& month, std::int64_t& year) const;

  // --- Read access ---
  // The switch as read: 1 on process 0, the switch elsewhere.
  int kept_switch() const { return kept_switch_; }
  int element_count() const { return static_cast<int>(elements_.size()); }
  const routing_element& element(int k) const { return *elements_.at(static_cast<std::size_t>(k - 1)); }
  const routing_header& header() const { return header_; }
  const routing_nodes& nodes() const { return nodes_; }
  // The comparison with observed discharge (null without a readable table).
  const observed_discharge* observed() const { return observed_.get(); }
  int output_unit() const { return output_unit_; }
  int statistics_index() const { return statistics_index_; }
  // Lake cells of every process (index = process), empty without lakes.
  const std::vector<std::int64_t>& lakeCellsPerMPIRank() const { return lake_cells_per_rank_; }
  int lake_switch() const { return lake_switch_; }
  int readgrids() const { return readgrids_; }
  // Whether the reservoirs are lakes whose cells lie in the grid (after
  // init_lake_cells, on every process).
  bool lakes_in_grid() const { return lake_exchange_active(); }
  // Passes of the last initialisation routing (0: none).
  std::int64_t initialization_passes() const { return initialization_passes_; }

 private:
  void construct(int tracer_count, const TracerInfo* tracers);
  void read_lake_model_section(const std::string& section);
  // Lake values of every lake cell to process 0 (before the routing of a
  // step) and the ponding storage back to the owners (after it).
  bool lake_exchange_active() const;
  void gather_lake_cells();
  void scatter_lake_storage();
  // Whole-model grids of the first tracer-storage level of the lake cells:
  // allocated with lakes on and tracers; filled from the soil model's stacks
  // before the routing and copied back after it.
  void allocate_lake_tracer_grids();
  // Fills the snow and interception evaporation of the own lake cells and
  // gathers it on process 0.
  void gather_evaporated_above();
  std::string storage_write_path() const;
  void copy_lake_tracers(bool into_stacks);
  void build_elements(routing_section_reader& reader, const std::vector<std::string>& texts);
  // A WARNING for each subbasin that is neither the TG of a description
  // nor a tributary of one: its runoff reaches no outlet.
  void warn_unrouted_subbasins() const;
  void create_statistics();
  // Every internal inflow is fed by exactly one internal abstraction of
  // another routing subbasin and every internal abstraction feeds one: 300
  // an inflow fed twice, 301 both in one subbasin, 302 an inflow fed by
  // none, 303 an abstraction that feeds none.
  void connect_internal_pairs();
  // Copies the runoff into node_flow, nodes 1..N.
  void copy_runoff();
  // Irrigation around the routing of a step (only with records bound):
  // before it, maxirrig 0 and the demand of each subbasin in mm less the
  // reservoirs' delivery; after it, the demand of every routing tributary
  // re-expressed over each subbasin below it and added to its availability.
  void irrigation_before_routing();
  // The storage section's lines of maxirrig and maxirrigFromReservoirs.
  void write_irrigation_availability(std::FILE* file) const;
  void read_irrigation_availability(std::FILE* file, const std::string& path);
  void irrigation_after_routing();
  void fill_subintervals();
  // The routing of one step on process 0.
  void route_step(std::int64_t minute, std::int64_t hour, std::int64_t day, std::int64_t month,
                  std::int64_t year);
  // The routed discharge of subbasin i in the output unit.
  double routed_value(int i) const;
  // Observed discharge of the step into the statistics' observed entry, the
  // efficiency sums, and the window moved on (routing/observed_discharge.h).
  void compare_with_observed(const time_stamp& date);

  int kept_switch_ = 0;
  bool observed_substitution_ = false;
  int output_unit_ = 0;
  int readgrids_ = 0;
  int lake_switch_ = 0;
  int interception_first_ = 0;
  ModuleContext element_settings_;
  routing_subbasins subbasins_;
  routing_header header_;
  routing_token_counts totals_;
  std::vector<std::unique_ptr<routing_element>> elements_;  // 1..E at 0..E-1
  std::unique_ptr<routing_target_arrays> target_;
  routing_area_shares abfrel_;
  routing_nodes nodes_;
  std::vector<std::vector<double>> maxirrig_;
  std::vector<std::vector<double>> maxirrig_from_reservoirs_;
  irrigation_record* irrigation_records_ = nullptr;  // by subbasin index, not owned
  std::vector<double> irrigation_demand_mm_;         // 0..N
  river_exchange_record* river_records_ = nullptr;   // by subbasin index, not owned
  reservoir_map reservoirs_;
  connection_flag_map connection_flags_;

  double** runoff_ = nullptr;  // [tracer][subbasin], handed in or owned
  Matrix owned_runoff_;

  std::vector<zone_stat_record> statistics_records_;
  std::unique_ptr<routing_statistics> statistics_;
  std::unique_ptr<observed_discharge> observed_;  // null: no comparison
  int statistics_index_ = -1;

  // Pool indices of the lake grids (0: not bound).
  struct lake_grid_indices {
    int ponding = 0;
    int transpiration = 0;
    int q_downext = 0;
    int baseflow = 0;
    int input = 0;
    // The ponds' balance of the soil model (0 without it).
    int pond_inflow = 0;
    int pond_evaporation = 0;
    int pond_exchange = 0;
    std::vector<int> tracers;  // tracer storages 1..n
  };
  int lake_codes_index_ = 0;
  lake_grid_indices lake_grids_;
  std::vector<std::int64_t> lake_cells_per_rank_;
  std::vector<Matrix> lake_tracer_grids_;  // tracers 1..n at 0..n-1, concentrations
  // Snow and interception evaporation of the lake cells (mm per step), a
  // whole-model grid that the owners fill and process 0 gathers.
  Matrix lake_evaporated_above_;
  int snow_evaporation_index_ = 0;
  int interception_evaporation_index_ = 0;
  top_layer_water top_layer_water_;
  int lake_tracer_count_ = 0;
  int prec_on_lakes_index_ = 0;
  Matrix prec_on_lakes_;
  std::optional<std::string> storage_file_;
  std::optional<std::string> storage_write_failure_;  // path of a section not written
  std::int64_t initialization_passes_ = 0;

  std::unique_ptr<total_runoff_input> runoff_input_;
  std::int64_t last_day_shown_ = -1;
  std::string routing_step_text_;  // appended to the step message
};
