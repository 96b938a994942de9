// One reservoir "SP" of a routing description: a storage with a volume and
// tracer concentrations that the element's outflow passes through, and, when
// the routing runs with the lake model, a lake whose water lies as ponding
// storage on the cells of grid "lake_codes" that carry the reservoir's code.
//
// Item text (behind "SP <code>"; each key is searched behind the previous
// one, its value follows the next "="):
//   file = <result file>   V0 = <initial volume m3>
//   C0 = <up to nine initial concentrations>
//   dTmin = <sub-step s, default 60>   UseRunningAvg = <hours, default 0>
// The outflow comes from the rule section "[abstraction_rule_reservoir_<code>]"
// (routing/operating_rules.h): a table of outflow [m3/s] by volume [m3]
// (or of volume by outflow), integrated in sub-steps of dTmin seconds, or a
// HydraulicConnection block: open-channel flow through a rectangular channel
// towards another reservoir (Manning-Strickler normal flow, positive towards
// the target, negative when the target lies higher). Abstractions of modus
// intern_with_rule_from_reservoir of the same element are evaluated in the
// same sub-steps.
//
// Lake mode: the level/volume table comes from the elevation model and the
// maximum ponding storage of the lake cells (routing/lake_table.cpp, written
// to "W_V_Table_<code>.dat" in the working directory); every step the lake's
// volume is collected from the ponding storage, its balance booked and the
// new level written back to every lake cell. With the soil model's balance
// of the ponds (the grids pond_inflow, pond_evaporation, pond_exchange of
// lake_grid_set) the balance books, on every lake cell wet or dry at the
// end of the step, as PREC the water that reached its pond, as ETR the
// transpiration drawn from it and as QGW its exchange with the ground
// below: a cell at the shore that falls dry or is flooded within the step
// books what its pond took and lost, and water that stays in a snow pack
// or soaks into the dry bed is no lake input. Without those grids it books
// on the cells wet at the end of the step as ETR the real
// evapotranspiration less the evaporation of the snow and the intercepted
// water (which leaves before the lake input "PrecOnLakes" reaches the
// ponds), as PREC "PrecOnLakes", and as QGW the groundwater exchange of the
// step before (the soil model moves the groundwater model's exchange into
// the ponds one step later). Either way V - V(step before) equals the
// booked terms every step. The result file's QGW column holds that exchange
// of the ponds with the ground (with the ponds' balance), or the
// groundwater model's exchange of the step before (without it).
//
// Data assimilation sets the lake's level and volume at the start of a step
// (assimilate); the volume it adds (negative when it takes water away) is
// booked as Assim in that step's row, apart from dV (the booked fluxes) and
// Err: V - V(row before) = dV + Assim + Err.
//
// Writes: the result file (routing/routing_result_file.h, layout reservoir).
// Errors: 35 a key missing or its value unreadable, dTmin not above 0 or
// so small that a step would take more than kMaxSubsteps sub-steps;
// 34 / 29 rule section missing or malformed, a target reservoir that does
// not exist, a rule table too long for the lake table; 213 lake cells of
// different top, a lake without cells or without depth; 224 a lake cell
// outside the element's subbasin; 225 the level/volume file not created;
// 37 / 65 result file not created / not appendable.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/time_stamp.h"
#include "routing/operating_rules.h"
#include "routing/routing_result_file.h"
#include "routing/routing_types.h"

class abstraction;
class DiagStream;
struct TracerInfo;
struct row_extent;

// The grids of the lake cells (rows 1..nrows, columns 1..ncols), borrowed
// from the pool. Optional grids may be null.
struct lake_grid_set {
  double** lake_codes = nullptr;
  double** ponding_storage = nullptr;      // mm
  double** max_ponding_storage = nullptr;  // mm
  double** zones = nullptr;                // subbasin zone grid of the soil model
  double** elevation = nullptr;            // m a.s.l.
  double** real_transpiration = nullptr;   // mm per step
  double** q_downext = nullptr;            // optional
  double** baseflow = nullptr;             // optional
  double** prec_on_lakes = nullptr;        // mm per step
  // Evaporation of the snow and of the intercepted water on the lake cells
  // (mm per step), part of "real_transpiration0" but drawn before the water
  // reaches the lake; optional.
  double** evaporated_above = nullptr;
  // The balance of the lake cells' ponds in the step (mm per step; all
  // three or none): the water that reached each pond from above, the
  // transpiration drawn from it and its exchange with the soil column and
  // the snow layers below (positive into the pond). Optional.
  double** pond_inflow = nullptr;
  double** pond_evaporation = nullptr;
  double** pond_exchange = nullptr;
  std::vector<double**> tracer_storage;    // [1..n]: first level of each tracer's stack (a copy)
};

// Everything a reservoir takes from its routing element.
struct reservoir_settings {
  DiagStream* log = nullptr;
  const TracerInfo* tracers = nullptr;  // entries 1..n
  int tracer_count = 0;
  int subbasin_code = 0;                // TG of the element
  std::span<const int> code_to_index;   // subbasin code -> index
  double step_minutes = 60;             // routing step dt
  double hour_shift = 0;                // hours from data time to local time
  std::string output_directory;         // default output directory ("" = none)
  // Per-step decay factor of tracers 0..n (1 = no decay); empty = none.
  std::vector<double> decay;

  // Lake mode.
  int lake_switch = 0;
  lake_grid_set grids;
  const row_extent* row_extents = nullptr;  // rows 0..nrows; null: whole rows
  int nrows = 0;
  int ncols = 0;
  double cell_size = 0;
  double nodata = -9999;
};

class reservoir {
 public:
  // The balance quantities of a step, in the order of the result file
  // (Assim comes after the tracer concentrations, at the end of the row).
  enum quantity { Qin, Qout, Irrig, QGW, ETR, PREC, dV, Abstr, Err, Assim, kQuantities };
  struct balance_values {
    std::array<double, kQuantities> m3{};
    std::array<double, kQuantities> mm{};
    std::array<double, kQuantities> m3s{};
  };

  reservoir();
  ~reservoir();
  reservoir(reservoir&&) noexcept;
  reservoir& operator=(reservoir&&) noexcept;

  void init(const reservoir_settings& settings);
  // Reads the keys of the item: description is the whole routing
  // description, position where the text behind "SP <code>" starts.
  // Creates nothing yet; write_output_header creates the file.
  void read_parameters(int code, std::string_view description, std::size_t position);
  // Reads "[abstraction_rule_reservoir_<code>]".
  void read_rules(const std::string& control_file_name);
  // Lake mode: the level/volume table of the lake and "W_V_Table_<code>.dat".
  void build_wv_table();
  void write_output_header();

  // Linear interpolation in the level/volume table (extrapolated from the
  // end segments); 0 without lake mode.
  double level_from_volume(double volume) const;
  double volume_from_level(double level) const;
  // Volume [m3] and mean concentrations of the water on the lake cells into
  // values (n+1 entries); returns the number of wet lake cells.
  int collect_lake_storage(std::vector<double>& values) const;
  void init_volume_from_lake();
  // Lake mode: notes the groundwater exchange that the grids hold now as the
  // one the lake cells take in the first step.
  void note_initial_groundwater_exchange();
  // Groundwater exchange [m3] over one step of dts seconds of the wet lake
  // cells from "q_downext" or, where it is 0, from "baseflow".
  double groundwater_exchange(double dts) const;
  // Lake mode: sets the level for the volume and writes it to the ponding
  // storage (and the current concentrations to the tracer storage) of every
  // lake cell. Returns the number of cells under water.
  int set_water_level(double volume);

  // Mean outflow [m3/s] over one routing step of dt minutes; see the file
  // comment. abstractions: the element's abstractions (modus 8 ones get
  // their mean rate in values()[0]).
  double compute_outflow(const routing_nodes& nodes, std::span<abstraction> abstractions,
                         const time_stamp& date, double inflow, double dt_minutes,
                         double hour_shift);
  // The balance of one routing step (inflow [m3/s]; inflow_concentrations
  // [k][subbasin index]; withdrawals in m3). A year of 0 marks an
  // initialisation pass.
  void run_balance(const routing_nodes& nodes, const std::vector<std::vector<double>>& inflow_concentrations,
                   double inflow, std::span<abstraction> abstractions, double dt_minutes,
                   double irrigation_withdrawal, double abstraction_withdrawal,
                   const time_stamp& date);

  void append_output_row(const time_stamp& date);
  void flush_output(int flag);

  // Enters code -> (level, dV, area) unless the code is there already.
  void register_reservoir(reservoir_map& map);
  void register_connection_flag(connection_flag_map& map) const;
  // A hydraulic connection's target must be in the map (29).
  void check_connection_target(const reservoir_map& map) const;

  static double mix_concentration(double ca, double cb, double va, double vb);
  static std::string prefix_output_path(const std::string& directory, const std::string& name);
  // Manning-Strickler flow [m3/s] of a rectangular channel of width b and
  // depth h with Strickler coefficient k and slope S (negative S: negative
  // flow).
  static double channel_flow(double k, double b, double h, double S);

  // --- Read access ---
  int code() const { return code_; }
  double volume() const { return current_[0]; }
  double concentration(int k) const { return current_.at(static_cast<std::size_t>(k)); }
  // [0] volume, [k] concentrations.
  std::vector<double>& current() { return current_; }
  const std::vector<double>& current() const { return current_; }
  double outflow() const { return outflow_; }
  void set_outflow(double q) { outflow_ = q; }
  double water_level() const { return level_; }
  double lake_area() const { return area_; }
  double dTmin() const { return dTmin_; }
  // Most sub-steps of dTmin seconds in one routing step; a smaller dTmin is
  // refused when the rules are read (35).
  static constexpr std::int64_t kMaxSubsteps = 1'000'000;
  // Sub-steps in a step of dt_minutes: the whole number of dt*60/dTmin, 0
  // when dTmin exceeds the step, counted in 64 bits and held at
  // kMaxSubsteps + 1 above the bound.
  static std::int64_t substep_count(double dt_minutes, double dTmin);
  int running_average_hours() const { return running_average_hours_; }
  const std::string& output_file() const { return file_name_; }
  const rule_table& rules() const { return rules_; }
  bool hydraulic_connection() const { return rules_.hydraulic_connection; }
  double target_level() const { return target_level_; }
  const balance_values& balance() const { return balance_; }
  const routing_result_file* result_file() const { return output_.get(); }
  // Level/volume table (descending levels).
  const std::vector<double>& table_levels() const { return levels_; }
  const std::vector<double>& table_volumes() const { return volumes_; }
  bool lake_mode() const { return settings_.lake_switch != 0; }

  // The volumes of the running average (UseRunningAvg), oldest first, and
  // its length in hours; the storage content file carries both.
  std::deque<double>& running_average() { return running_; }
  const std::deque<double>& running_average() const { return running_; }
  void set_running_average_hours(int hours) { running_average_hours_ = hours; }

  // Data assimilation: the volume of the observed level (from the
  // level/volume table) replaces the lake's volume, the level is written to
  // the lake cells, and the difference to the volume before is booked as
  // Assim of the step's balance.
  void assimilate(double volume, double level);

  // For tests.
  void set_volume(double v) { current_[0] = v; }
  void set_level(double level) { level_ = level; }
  void set_rules(rule_table table) { rules_ = std::move(table); }

 private:
  double rule_path(const routing_nodes& nodes, std::span<abstraction> abstractions,
                   const time_stamp& date, double inflow, double dt_minutes, double hour_shift,
                   std::int64_t N, std::vector<double>& sums);
  double connection_path(const routing_nodes& nodes, std::span<abstraction> abstractions,
                         double inflow, std::int64_t N, std::vector<double>& sums);
  // Visits every lake cell of the bounding box: f(row, col).
  template <class F>
  void for_lake_cells(F&& f) const {
    const lake_grid_set& g = settings_.grids;
    if (g.lake_codes == nullptr) return;
    for (int r = first_row_; r <= last_row_; ++r) {
      for (int c = first_col_; c <= last_col_; ++c) {
        if (g.lake_codes[r][c] == code_) f(r, c);
      }
    }
  }
  int subbasin_index(double zone) const;

  reservoir_settings settings_;
  DiagStream* log_ = nullptr;
  int n_ = 0;
  int code_ = 0;
  bool minutes_ = false;

  std::string file_name_;
  double dTmin_ = 60;
  int running_average_hours_ = 0;
  std::vector<double> current_;
  std::vector<double> previous_;
  std::vector<double> lake_;
  double level_ = 0;
  double area_ = 0;
  double outflow_ = 0;
  double dV_rate_ = 0;
  // Volume [m3] that data assimilation set since the last balance.
  double assimilated_ = 0;
  // Groundwater exchange [m3] that the lake cells take in the next step: the
  // soil model moves the groundwater model's exchange of a step into the
  // ponds in the step after it.
  double groundwater_ahead_ = 0;
  time_stamp date_;

  int first_row_ = 0, last_row_ = 0, first_col_ = 0, last_col_ = 0;
  std::vector<double> levels_;
  std::vector<double> volumes_;

  std::deque<double> running_;
  rule_table rules_;
  double target_level_ = 0;
  const reservoir_map* map_ = nullptr;
  balance_values balance_;
  std::unique_ptr<routing_result_file> output_;
};
