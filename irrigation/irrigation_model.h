// Irrigation model: once per step, for every cell with an irrigation rule,
// the amount of water applied, taken from groundwater or from surface water
// (reservoirs and rivers, within what the channel routing can deliver) and
// added to the precipitation, so that interception, snow and the soil model
// treat it like rain. Per-subbasin sums of the surface-water demand go to the
// channel routing as irrigation records (irrigation_record.h).
//
// Section "[irrigation]" (lines 1 and 2, switch and time step, are read by
// submodel):
//   3  groundwater table: file name and statistics code
//                                 "Name des GWSTANDstatfiles fuer "
//   4  surface-water table: file name and statistics code
//                                 "Name des GWSTANDstatfiles fuer "
// Routing-only mode switches the model off. In runs with hydrologic response
// units the model reads nothing more and its step, flush, release and tracer
// operations do nothing; the setters still check what they get, the getter
// returns null.
//
// Reads from the grid pool: "precipitation" (mm per step, changed in place:
// + the amount), "irrigation_codes" (rule position per cell), "Max_Pumping"
// (mm per step groundwater can deliver), "irrigation_amounts" (mm per step,
// the amount of the step, written; the running amount that a demand
// irrigation repeats is the model's own per-cell state, started from this
// grid, because the soil model clears the grid every sub-step),
// "SB_1_grid" (root-zone water content),
// "SBLOW_grid" and "SBHIGH_grid" (contents at which demand irrigation starts
// and stops), "ETR2ETP" (real / potential evapotranspiration), "root_depth1"
// (m), "RelCellArea" (optional weights); per tracer n "concflux_tracer_n_input"
// (input concentration) and "concstor_tracer_n_unsatzon_model" (soil water
// concentration). Gives per tracer "concflux_tracer_n_irrigation" (the
// concentration of precipitation plus irrigation; on cells without an
// irrigation rule the input's own, since the modules after this one read
// the grid on every cell).
//
// Warm start: the running amounts (mm per step) are kept in the grid
// "<file of irrigation_amounts without extension>_running<its extension>" (identifier
// "irrigation_running"), written at the end of the run when the
// "irrigation_amounts" grid is (ones digit 3 of its write code) and read
// from the initial state directory when the soil model reads its state
// (read switch 1 or 3). Without the file: WARNING, and the running amounts
// start from "irrigation_amounts" as at a cold start.
//
// Tables: "irrigation water amount from groundwater [mm]" and "irrigation
// water amount from  surface water [mm]", 4 decimals.
//
// The amounts follow irrigation_demand.h, the surface water
// irrigation_allocation.h. In the MPI programs the inputs and the changed
// grids are gathered to process 0, which computes every cell, and the results
// are scattered to the processes that own the rows; so the result does not
// depend on the number of processes. Whether the precipitation was refreshed
// since the last step is said by the objects that write it (the refresh
// count of its pool entry: interpolation, superposition, correction, the
// periodic reading of a grid, the coupling exchange), never read from its
// values. A refreshed grid is irrigated as it stands, whatever its values
// (a step's rain may equal last step's rain plus irrigation bit for bit);
// one not refreshed still holds what this model wrote and is irrigated from
// the value it had before, so irrigation never drops a step's
// precipitation and never compounds.
//
// Errors ("FATAL: " entry and code; the constructor returns them through its
// error-code argument, other exceptions as 103, except the failures of the
// section start in submodel, which it throws): 17 the section or a
// line, 11 the control file not closed, 33 a grid missing, 81 no memory, 60
// a routing array handed over as null on process 0 or a routing target that
// leads back into itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/submodel.h"
#include "framework/zone_stat_record.h"
#include "routing/irrigation_record.h"

class zone_statistics;
struct statistics_registry;
struct river_exchange_record;
struct routing_target_arrays;
struct routing_area_shares;
struct IrrigationRule;

class irrigation_model : public submodel {
 public:
  using tracer_arrays = std::vector<std::vector<double>>;

  irrigation_model(const ModuleContext& context, int& error_code);
  ~irrigation_model() override;

  // --- Tracers ---
  void init_tracers(int& error_code, int count, const TracerInfo* settings,
                    statistics_registry* registry, int registry_size) override;
  void release_tracers() override;
  // Binds the soil model's concentration grid of every tracer.
  void link_soil_tracer_grids();

  // --- Step ---
  void run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day, std::int64_t month,
                    std::int64_t year);

  // --- Wiring by the driver ---
  void set_runoff_arrays(double** arrays);
  // The records per subbasin, or null when off or with response units.
  irrigation_record* get_irrigation_demand();
  void set_river_exchange_records(river_exchange_record* records);
  // Null on process 0 while the model is on: FATAL, code 60.
  void set_max_irrigation_arrays(tracer_arrays* maxirrig, tracer_arrays* from_reservoirs);
  void set_routing_target(routing_target_arrays* target);
  void set_abfrel(routing_area_shares* shares);
  // Warm start: with the soil model's read switch 1 or 3 the running
  // amounts are read back (collective).
  void read_running_state(int soil_read_switch);

  // --- End ---
  void flush_buffers();
  void release() override;

  // --- Access for tests ---
  const std::vector<zone_stat_record>& groundwater_records() const { return groundwater_records_; }
  const std::vector<zone_stat_record>& surface_records() const { return surface_records_; }
  int amounts_index() const { return amounts_; }
  int vegetation_layers() const { return layers_; }

 private:
  // A grid as process 0 computes it: the pool grid, or in runs over several
  // processes a whole copy gathered from the owners.
  struct field {
    int index = 0;
    double** pool = nullptr;
    Matrix whole;
    double** rows() const { return whole ? whole.rows() : pool; }
  };

  void construct();
  bool hru_mode() const;
  bool stepping() const { return module_switch != 0 && !hru_mode(); }
  int pool_index(const std::string& identifier) { return get_grid(identifier); }
  void build_table(std::unique_ptr<zone_statistics>& table, std::vector<zone_stat_record>& records,
                   const std::string& file_name, int code, const std::string& title);
  [[noreturn]] void routing_missing(const char* head, const char* what);

  field gather(int index);
  // Copies process 0's own cells back and sends every other cell to its owner.
  void scatter(field& f);

  double cell_weight(double** weights, int r, int c) const;
  // Books a surface-water amount of cell (r, c) in zone z: the table and
  // the irrigation records (always, also with the table off).
  void book_surface(double** weights, int r, int c, int z, double amount);
  void clear_surface_sums();
  int zone_index(double zone_value) const;
  const IrrigationRule* rule_of(double code_value) const;

  // The per-cell steps on process 0.
  void compute_amounts(double** zone, double** codes, double** amounts, double** weights,
                       std::int64_t month, std::int64_t day);
  void allocate_and_scale(double** zone, double** codes, double** amounts, double** weights);
  // refreshed: the precipitation was written anew since the last step.
  void add_to_precipitation(double** zone, double** codes, double** amounts, double** precipitation,
                            bool refreshed, std::vector<field>& flux, std::vector<field>& input,
                            std::vector<field>& soil);

  int layers_ = 1;
  int rule_count_ = 0;

  // Pool indices of the bound grids.
  int precipitation_ = 0;
  int codes_ = 0;
  int max_pumping_ = 0;
  int amounts_ = 0;
  int theta_ = 0;
  int theta_low_ = 0;
  int theta_high_ = 0;
  int etr_etp_ = 0;
  int root_depth_ = 0;
  int weights_ = 0;
  std::vector<int> soil_tracer_;   // 1..tracers: soil concentration grids
  std::vector<int> input_tracer_;  // 1..tracers: input concentration grids

  // Statistics: each table sums into its own records; the routing reads the
  // irrigation records, which this model fills itself.
  std::string groundwater_file_;
  std::string surface_file_;
  int groundwater_code_ = 0;
  int surface_code_ = 0;
  std::vector<zone_stat_record> groundwater_records_;
  std::vector<zone_stat_record> surface_records_;
  std::vector<irrigation_record> irrigation_records_;
  std::unique_ptr<zone_statistics> groundwater_table_;
  std::unique_ptr<zone_statistics> surface_table_;

  // Handed over by the driver (borrowed).
  double** runoff_arrays_ = nullptr;
  river_exchange_record* exchange_ = nullptr;
  tracer_arrays* maxirrig_ = nullptr;
  tracer_arrays* maxirrig_reservoirs_ = nullptr;
  routing_target_arrays* routing_target_ = nullptr;
  routing_area_shares* abfrel_ = nullptr;

  // Process 0 in runs over several processes: the whole "RelCellArea".
  Matrix whole_weights_;
  // Process 0: the precipitation as last refreshed.
  Matrix raw_precipitation_;
  // The refresh count of the precipitation's pool entry at the last step;
  // empty before the first.
  std::optional<std::uint64_t> seen_refresh_;
  // Process 0: the amount each cell applied in the last step (mm per step),
  // which a running demand irrigation repeats.
  Matrix running_;
  // Every process: its rows of the running amounts, the pool entry
  // "irrigation_running" (0: not registered).
  Matrix running_store_;
  int running_index_ = 0;
  void register_running_state();
  void store_running_state();
};
