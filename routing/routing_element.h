// One routing element: the routing subbasin TG of one routing description
// of "[routing_model]" with the channels that carry water to its outlet.
//
// A channel starts at the outlet of a tributary subbasin (item OL), at the
// common outlet of a group of tributaries routed as one (item SUMTRIB, codes
// joined by "&") or at an inflow node (item ZL). Channels are numbered
// 1..a+b+c: the a OL channels, then the b SUMTRIB channels, then the c ZL
// channels, each group in the order of the description; channel 0 stands
// for TG itself. Each channel gets at set-up a water-level/discharge table
// (specific discharges spaced evenly on a log scale, Manning-Strickler
// normal flow in a rectangular main channel with rectangular flood plains,
// travel time and translation delay) and is split into E sub-channels in
// series when its travel times at the lowest and highest discharge differ by
// more than one step. Every step each channel delays the series of
// sub-interval values at its upstream node by the delay its table gives for
// the current discharge (a translation queue per channel, with the water
// that a change of the delay adds or drops kept in a balance store per
// sub-channel), passes it through two parallel linear storages (main channel
// and flood plains, exact discrete form per sub-interval slot) and adds the
// result, converted to TG's area, to TG's own runoff. The sum is TG's routed
// outflow, written into TG's node for the elements downstream.
//
// The module (routing/ routing_model) creates one element per
// description in description order and calls, in this order:
//   constructor; build_wq_table per OL item, then per SUMTRIB item;
//   (set_inflow + build_wq_table per ZL item; SetAblaufModus per AL item;
//   SetSpeicherParams per SP item); read_reservoir_rules,
//   register_reservoirs, register_connection_flag on every element;
//   init_reservoir_outflows, read_abstraction_rules on every element;
//   get_max_storage_elements over all elements; compute_area_shares,
//   write_wq_tables, set_irrigation_arrays on every element; set_flow_arrays
//   on every element; init_channel_states on every element; then the
//   initialisation passes (route_timestep with the date 0/0/0/0/0) unless
//   the run starts from stored states. Each step: read_inflows on every
//   element, then route_timestep per element in description order. At the
//   end: release.
//
// Inflows (routing/element_inflows.cpp): a ZL channel starts at inflow node
// S + k, which holds a constant discharge, one row per step of an inflow
// table ("extern"), or the water of the internal abstraction k of another
// element ("intern", handed over in m3/s and converted with the channel's
// catchment area). Abstractions (routing/abstraction.h, taken in
// routing/element_abstractions.cpp) act on TG's outflow after the channels.
//
// Reservoirs (routing/reservoir.h, passed in routing/element_reservoirs.cpp)
// take TG's outflow after the abstractions, in description order; the
// outflow of one is the inflow of the next.
//
// The element's record of the storage content file: routing/element_state.cpp.
//
// Files written: "wq_table.%.3d" (OL and SUMTRIB channels, by the subbasin
// index of the channel code) and "wq_tabZL.%.3d" (inflow channels, by the
// inflow number) in the default output directory; the abstractions' result
// files.
// Inflow errors: 37 inflow table not opened, 38 start row or start date not
// found or too few columns, 36 a row's date differs from the step's, 39 the
// table ends during the run.
// Errors: 1 memory ("FATAL: routing: memory allocation error <n> ",
// "FATAL: memory allocation error <n> ", "FATAL: error allocating memory for
// flow-arrays"), 17 parts not built yet, an item outside the description's
// counts or a channel without a finite travel time, 41 a TG, channel or group
// code that is no subbasin, 103 any other failure (node arrays too small or
// not bound, settings missing). A wq table file that
// cannot be created is logged ("FATAL: error opening file ...") and skipped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/module_context.h"
#include "framework/modelobject.h"
#include "framework/time_stamp.h"
#include "framework/tracer_info.h"
#include "routing/abstraction.h"
#include "routing/reservoir.h"
#include "routing/routing_types.h"

class text_cursor;
class timeseries_table;

// One inflow ZL of an element.
struct routing_inflow {
  int number = 0;      // the number after "ZL"; node S + number
  int modus = 0;       // 1 constant, 3 intern, 4 extern
  std::string file;    // extern: the inflow table
  std::unique_ptr<timeseries_table> table;
  std::vector<double> values;  // current row: [0] water m3/s, [t] concentration
  time_stamp row_date;         // date of the last row read

  routing_inflow();
  ~routing_inflow();
  routing_inflow(routing_inflow&&) noexcept;
  routing_inflow& operator=(routing_inflow&&) noexcept;
};

// Inflow modes.
inline constexpr int kInflowConstant = 1;
inline constexpr int kInflowIntern = 3;
inline constexpr int kInflowExtern = 4;
// Byte budget of an inflow table.
inline constexpr std::int64_t kInflowTableBytes = 100000;

// Numbers of the items of one routing description.
struct routing_item_counts {
  int ol = 0;            // OL items (a)
  int sumtrib = 0;       // SUMTRIB items (b)
  int joins = 0;         // "&" in the description
  int inflows = 0;       // ZL items (c)
  int abstractions = 0;  // AL items
  int reservoirs = 0;    // SP items
};

// The ten values of a channel item, in the order of the description.
// Non-positive values take the defaults of build_wq_table.
struct channel_parameters {
  double storage_main = 0;     // storage constant of the main channel k_m [h]
  double storage_flood = 0;    // storage constant of the flood plains k_f [h]
  double width_main = 0;       // width of the main channel w_m [m]
  double width_flood = 0;      // width of the flood plains w_f [m]
  double depth_main = 0;       // depth of the main channel h_b [m]
  double strickler_main = 0;   // Manning-Strickler coefficient, main channel [m^(1/3)/s]
  double strickler_flood = 0;  // Manning-Strickler coefficient, flood plains [m^(1/3)/s]
  double slope = 0;            // slope I [1/1]
  double length = 0;           // channel length L [m]
  double catchment_area = 0;   // catchment area A_c [km2]
};

// Everything an element is built with.
struct routing_element_context {
  // The module's run settings: log, control-file name, output directories,
  // grid geometry, grid pool, subbasin zone records and row extents.
  const ModuleContext* module = nullptr;

  int subbasin_count = 0;    // S
  double step_minutes = 0;   // dt, minutes per model step
  int subintervals = 1;      // O, sub-intervals per step (header line 3)
  // The section-wide range of the water-level/discharge tables (header
  // line 3): specific discharges [l/s/km2] and number of intervals n.
  double q_min = 0;
  double q_max = 0;
  double intervals = 0;

  int tg_code = 0;           // subbasin code of TG
  double tg_area = 0;        // km2, first value of the TG line
  double area_factor = 1;    // second value of the TG line
  routing_item_counts counts;

  // The module's area shares and factors (abfrel), by subbasin index; the
  // element reads them and writes TG's entries in compute_area_shares.
  routing_area_shares* area_shares = nullptr;
  // Subbasin code -> index 1..S (0 = no subbasin), codes 0..highest code.
  std::span<const int> code_to_index;

  int tracer_count = 0;                 // T
  const TracerInfo* tracers = nullptr;  // entries 1..T, read only

  int lake_switch = 0;  // lake model on
  int readgrids = 0;    // non-zero when the run starts from stored states
  // Lake mode: the module's whole-model grids of the lake tracer
  // concentrations, tracers 1..T at 0..T-1 (the soil model's stacks hold
  // only the rows of their process).
  std::vector<double**> lake_tracer_grids;
  // Lake mode: snow and interception evaporation of the lake cells (mm).
  double** lake_evaporated_above = nullptr;
  // Routing switch 2: observed discharge replaces the routed discharge of
  // the subbasins that have an observed column (only while a row of the
  // observed-discharge file is bound, set_flow_arrays).
  bool observed_substitution = false;
};

// Per channel: its parameters, its water-level/discharge table (rows
// 1..n+1; n+2 entries each) and the states of its sub-channels.
struct channel_record {
  int code = 0;                   // OL: tributary code; SUMTRIB: first code; ZL: inflow number
  std::vector<int> further_codes;  // SUMTRIB: the further codes of the group
  bool upstream = true;           // OL or SUMTRIB channel (false: inflow channel)
  // The nodes whose queues the channel keeps: the further codes' nodes, then
  // the start node of the channel.
  std::vector<int> nodes;

  // Parameters (defaults applied; the slope as its square root).
  double width_main = 0, width_flood = 0, strickler_main = 0, strickler_flood = 0;
  double depth_main = 0, root_slope = 0, length = 0, catchment_area = 0;
  double q_min = 0, q_max = 0, intervals = 0;
  double log_step = 0;          // lambda = ln(q_max / q_min) / n
  double inverse_log_step = 0;  // 1 / lambda (0 when lambda is 0)
  double log_q_min = 0;         // ln q_min
  double flow_to_specific = 0;  // mm per step -> l/s/km2
  int last_row = 1;             // n + 1
  double recession_main = 0;    // exp(-1/k_m)
  double recession_flood = 0;   // exp(-1/k_f)

  // Table columns.
  std::vector<double> q;            // specific discharge [l/s/km2]
  std::vector<double> q_mm;         // the same in mm per step
  std::vector<double> Q;            // discharge [m3/s]
  std::vector<double> v, vm, vf;    // mean, main-channel and flood-plain velocity [m/s]
  std::vector<double> t;            // travel time of the whole channel [h]
  std::vector<double> Rm, Rf;       // hydraulic radius, main channel and flood plains [m]
  std::vector<double> dm, df;       // water depth, main channel and flood plains [m]
  std::vector<double> flood_share;  // Qf / Q
  std::vector<int> delta;           // delay of one sub-channel in sub-intervals

  int subchannels = 1;       // E
  int segment_length = 0;    // O + largest delay: queue positions per sub-channel
  int queue_elements = 0;    // (O + largest delay) * E; the queue has O + this + 1 entries

  // Sub-channel states, sub-channels 1..E.
  std::vector<int> last_write;                  // queue position of the last value written
  std::vector<std::vector<double>> balance;     // [t][sub-channel]: water added (+) or dropped (-) by the translation, mm; tracers: its concentration
  std::vector<double> previous_flood_share;     // flood share used in the previous step
  std::vector<std::vector<double>> previous_outflow;  // [sub-channel 0..E][sub-interval 0..O]
  // The flood plains' part of previous_outflow; the main channel's is the
  // rest. Each storage holds e/(1-e) times its own outflow.
  std::vector<std::vector<double>> previous_flood_outflow;
};

class routing_element : public modelobject {
 public:
  // Builds the element: object name "routingmodel", the module's settings in
  // the base, channel 0 = TG with area share 0 = TG's share, the element
  // outflow (T+1 series of O+1 values). Throws 1 for memory and 103 for
  // any other failure.
  explicit routing_element(const routing_element_context& context);
  ~routing_element() override;

  // --- Set-up, in the module's order ---
  // Channel `channel` (1..a for OL, a+1..a+b for SUMTRIB, a+b+1..a+b+c for
  // ZL items): stores code, further codes (SUMTRIB channels only) and
  // parameters, builds the water-level/discharge table and the queue
  // layout. upstream: true for OL and SUMTRIB channels. Returns the queue
  // elements of the channel.
  int build_wq_table(int channel, int code, std::span<const int> further_codes,
                     const channel_parameters& parameters, bool upstream);
  // Inflow ZL of channel `channel` (a+b+1..a+b+c; modus 1 constant, 3
  // intern, 4 extern). Extern: opens the table and moves to the row of the
  // start of the run, searching from row start_row (1 = the first row). Call
  // before build_wq_table of the same channel.
  void set_inflow(int channel, int inflow_number, int modus, const std::string& file_name,
                  int start_row, double constant_value, int start_column,
                  const time_stamp& start);
  // Abstraction item `item` (a+b+c+1..): reads "AL <number>" from the
  // description (behind its position) and the abstraction's modus.
  void SetAblaufModus(const std::string& control_file, int item, text_cursor& description,
                      const time_stamp& start);
  // Reservoir item `item` (a+b+c+abstractions+1..): reads "SP <code>" at
  // or behind position of the description and the reservoir's keys, builds
  // its level/volume table (lake mode), creates its result file, takes its
  // volume from the lake cells when the run starts from stored states and
  // writes its level to the lake.
  void SetSpeicherParams(const std::string& control_file, int item, std::string_view description,
                         std::size_t position);
  void read_reservoir_rules(const std::string& control_file);
  void register_reservoirs(reservoir_map* reservoirs);
  // Binds the map that decides the bypass of channels (see route_timestep).
  void register_connection_flag(connection_flag_map* flags);
  void init_reservoir_outflows();
  void read_abstraction_rules(const std::string& control_file);
  // max(m, largest queue elements of the element's channels), at least 0.
  int get_max_storage_elements(int m) const;
  // The area shares of the channels in TG's cumulative share (times the
  // area factor); writes TG's cumulative share and area factor into the
  // module's arrays and, when the total area is known, takes TG's area from
  // the zone grid (INFO entry when it differs by more than 0.001 km2).
  // Call once per element, in description order, after all elements exist.
  void compute_area_shares();
  // One file per channel, "wq_table.%.3d", in the default output directory.
  void write_wq_tables();
  // Irrigation arrays [t][subbasin index] of the module (bound only). With
  // irrigation records bound, their water is mm over the subbasin itself
  // (the unit of the irrigation demand): what the river and the last
  // reservoir can deliver, and the reservoir's withdrawal of the step.
  void set_irrigation_arrays(std::vector<std::vector<double>>* maxirrig,
                             std::vector<std::vector<double>>* maxirrig_from_reservoirs);
  // Binds the node arrays and creates the queues of the channels, filled
  // with the nodes' current values (observed values where substitution is
  // on and the node has an observed column). observed_values: the
  // observed-discharge row of the current step by column (entry 0 unused),
  // refreshed in place by the module each step, or null when there is no
  // observed-discharge window; observed_columns: column by subbasin index
  // (0 = none), or null. observed_in_m3s: the observations are in m3/s
  // (routed discharge written in m3/s) and become mm per step over the
  // node's area before they replace a routed value, as the routed values
  // are mm per step.
  void set_flow_arrays(routing_nodes& nodes, const std::vector<double>* observed_values,
                       const std::vector<int>* observed_columns, bool observed_in_m3s = false);
  // Initial sub-channel states from the nodes' current values.
  void init_channel_states();
  // Irrigation: the records (field 3, the area share) and the module's
  // demand per subbasin index in mm; null records mean no irrigation.
  void set_irrigation_records(irrigation_record* records,
                              const std::vector<double>* demand_mm = nullptr);
  // River exchange records by subbasin index (null unbinds): binds them and
  // fills the records of the element's tributary nodes.
  void set_river_exchange_records(river_exchange_record* records, int element_number);
  // Appends a pointer to each reservoir.
  void collect_reservoirs(std::vector<reservoir*>& reservoir_list);
  // Reservoir m = 1..count.
  reservoir& reservoir_at(int m) { return reservoirs_.at(static_cast<std::size_t>(m)); }
  const reservoir& reservoir_at(int m) const { return reservoirs_.at(static_cast<std::size_t>(m)); }

  // --- Step ---
  // Puts the current row of every extern inflow into its node and moves the
  // table to the next row.
  void read_inflows(routing_nodes& nodes, const time_stamp& date);
  // Routes the element for one step. A month below 1 marks an
  // initialisation pass.
  void route_timestep(std::int64_t year, std::int64_t month, std::int64_t day,
                      std::int64_t hour, std::int64_t minute);
  void update_river_exchange_records();
  // Writes the held rows of the abstractions' result files.
  void flush_outputs();

  // --- Storage content file: the element's record (routing/element_state.cpp) ---
  void write_state(std::FILE* file);
  void read_state(std::FILE* file, const std::string& file_name);
  // The sub-channels' translation state, one line per sub-channel of every
  // channel: the queue position of the last value written and the balance
  // store of every tracer/flow index. Written after all elements' records;
  // read_subchannel_states reads the element's lines (none for an element
  // without channels); 71 for a missing line, a line of another element,
  // channel or sub-channel, a position outside the channel's segment or
  // anything else on the line than its values and comment.
  void write_subchannel_states(std::FILE* file) const;
  void read_subchannel_states(std::FILE* file, const std::string& file_name);

  // Logs " free memory TG ..." and frees the queues, the channels and the
  // arrays; replaces the base's release.
  void release() override;

  // --- Helpers of the table and the step ---
  // Manning-Strickler velocity iteration for a rectangular section of width
  // w with discharge Q, starting from velocity (in/out): repeats until two
  // velocities differ by at most tolerance or max_count evaluations were
  // made. depth and radius hold the last evaluation's values.
  static double manning_iteration(double Q, double w, double& depth, double& radius,
                                  double& velocity, double strickler, double root_slope,
                                  double tolerance, int max_count);
  // Table row 1..n+1 of channel i for a flow h in mm per step.
  int table_row(int channel, double h) const;
  // Largest of values[1..O].
  double max_of_subintervals(const std::vector<double>& values) const;
  double get_abstraction_total() const { return abstraction_total_; }
  static double product(double a, double b) { return a * b; }
  // (c1|Q1| + c2|Q2|) / (|Q1| + |Q2|), 0 when |Q1| + |Q2| is 0.
  static double mix_concentration(double c1, double c2, double Q1, double Q2);
  // b*a/(b-c), 0 when b equals c.
  static double difference_ratio(double a, double b, double c);
  // m3/s -> mm per step over A km2 (dt minutes), and back.
  static double m3s_to_mm(double q, double area, double dt) { return q * 0.06 * dt / area; }
  static double mm_to_m3s(double h, double area, double dt) { return h * area * 16.6666667 / dt; }

  // --- Read access for the module and the tests ---
  int tg_code() const { return tg_code_; }
  double tg_area() const { return tg_area_; }
  double area_factor() const { return area_factor_; }
  const routing_item_counts& counts() const { return counts_; }
  int channel_count() const { return counts_.ol + counts_.sumtrib + counts_.inflows; }
  // Channel 1..a+b+c (0: TG).
  const channel_record& channel(int i) const { return channels_.at(static_cast<std::size_t>(i)); }
  // Area share of channel 0..a+b (0: TG itself).
  double area_share(int i) const { return area_share_.at(static_cast<std::size_t>(i)); }
  // TG's routed outflow of the last step: [t][0..O], entry 0 the step's
  // sum (water) or flow-weighted mean (tracers).
  const std::vector<std::vector<double>>& element_outflow() const { return element_outflow_; }
  int subintervals() const { return subintervals_; }
  // Node index of channel i: S + inflow number for inflow channels, else the
  // index of the channel code.
  int channel_node(int channel) const;
  // Inflow k = 1..c and abstraction j = 1..count.
  const routing_inflow& inflow(int k) const { return inflows_.at(static_cast<std::size_t>(k)); }
  abstraction& abstraction_at(int j) { return abstractions_.at(static_cast<std::size_t>(j)); }
  const abstraction& abstraction_at(int j) const { return abstractions_.at(static_cast<std::size_t>(j)); }
  // The element's share of the network's travel time: the largest travel
  // time at the smallest discharge (table row 1) over its channels, cut to
  // whole hours; 0 without channels.
  int travel_time_hours() const;

 private:
  // Allocation failure of the construction (n = 0..16) or of a table
  // column (1017..1033): the FATAL entry and code 1.
  [[noreturn]] void allocation_failure(const char* prefix, int number);
  int index_of(int code) const;
  // Merges the water and tracers of a SUMTRIB group into its node g for
  // every sub-interval; W: the sum of the group's area weights.
  void merge_group(const channel_record& ch, int g, double& W);
  // Translation and storages of sub-channel U of channel m (start node g).
  void translate(channel_record& ch, int m, int g, int U);
  void store(channel_record& ch, int m, int g, int U);
  bool bypassed(const channel_record& ch) const;
  // Abstractions of the step after TG's outflow is in its node.
  void take_abstractions(bool init, const time_stamp& date);
  // TG's outflow through the reservoirs in description order.
  void pass_reservoirs(bool init, const time_stamp& date);
  // Lake mode: the lake grids of the pool for the reservoirs.
  lake_grid_set bind_lake_grids();
  // Irrigation and river exchange of a step (routing/element_exchange.cpp).
  bool irrigation_active(bool init) const;
  double irrigation_demand(int u) const;
  // f(node) for the further codes of channel i's group, then its code.
  template <typename F>
  void for_each_tributary_node(int channel, F&& f) const;
  void take_irrigation_at_tributaries();
  void take_irrigation_at_tg();
  // Volume the last reservoir delivers to irrigation this step [m3].
  // The subbasin's own area over the element's effective area (A/F): mm
  // of irrigation over the subbasin times this are mm over the element;
  // 0 without irrigation records or an area.
  double own_area_per_element_area() const;
  double reservoir_irrigation_volume(bool init) const;
  void fill_river_exchange_records(bool binding);
  void take_river_exchange(int channel);
  // The node arrays are bound (set_flow_arrays), else code 103.
  void require_nodes() const;
  // The observed value of subbasin node `node` when it replaces the routed
  // one (substitution on, a row bound, a column, a value above nodata).
  std::optional<double> observed_value(int node) const;

  int tracer_count_ = 0;
  const TracerInfo* tracers_ = nullptr;
  int readgrids_ = 0;
  int lake_switch_ = 0;
  std::vector<double**> lake_tracer_grids_;
  double** lake_evaporated_above_ = nullptr;
  double tg_area_ = 0;
  double area_factor_ = 1;
  int subbasin_count_ = 0;
  int tg_code_ = 0;
  routing_item_counts counts_;
  double step_minutes_ = 0;
  int subintervals_ = 1;
  double q_min_ = 0, q_max_ = 0, intervals_ = 0;
  bool observed_substitution_ = false;
  bool observed_in_m3s_ = false;

  std::vector<channel_record> channels_;  // 0..a+b+c
  std::vector<double> area_share_;        // 0..a+b+c+joins
  std::vector<std::vector<double>> element_outflow_;  // [t][0..O]
  std::vector<std::vector<double>> channel_flow_;     // [t][0..O]
  std::vector<double> decay_;             // per-step decay factor of tracers 1..T
  double abstraction_total_ = 0;

  routing_area_shares* area_shares_ = nullptr;
  std::span<const int> code_to_index_;
  routing_nodes* nodes_ = nullptr;
  const std::vector<double>* observed_values_ = nullptr;
  const std::vector<int>* observed_columns_ = nullptr;
  std::vector<std::vector<double>>* maxirrig_ = nullptr;
  std::vector<std::vector<double>>* maxirrig_from_reservoirs_ = nullptr;
  irrigation_record* irrigation_records_ = nullptr;       // by subbasin index
  const std::vector<double>* irrigation_demand_ = nullptr;  // mm by subbasin index
  river_exchange_record* river_records_ = nullptr;        // by subbasin index
  int element_number_ = 0;
  connection_flag_map* connection_flags_ = nullptr;
  reservoir_map* reservoirs_map_ = nullptr;
  std::vector<double> merged_tracers_;    // tracer sums of the SUMTRIB merge, 0..T
  std::vector<routing_inflow> inflows_;   // 1..c
  std::vector<abstraction> abstractions_;    // 1..count
  std::vector<reservoir> reservoirs_;      // 1..count
  std::vector<double> transfer_;          // 0..T: water [m3/s] and concentrations handed on
  double offered_outflow_ = 0;            // TG outflow offered to the abstractions [mm]
};
