// Channel-routing module: construction of the network, initialisation
// routing, the step, statistics, routing-only input and the end of the run.
#include "routing/routing_model.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/printf_string.h"
#include "framework/river_exchange_record.h"
#include "framework/statistics_registry.h"
#include "framework/zone_statistics.h"
#include "parameters/text_cursor.h"
#include "routing/irrigation_record.h"
#include "routing/observed_discharge.h"
#include "routing/routing_element.h"
#include "services/routing_statistics.h"

namespace {

constexpr const char* kEnd = DiagStream::kEndEntry;
// Error code with which set_runoff_arrays ends a run that has neither runoff from the soil model
// nor routing-only input.
constexpr int kNoRunoffArrays = 43;

// A text shorter than n comes back whole: starting at position 0, substr cannot throw, not even on
// an empty string.
std::string head(const std::string& text, std::size_t n) { return text.substr(0, n); }

// Runs body; an allocation that fails in it (the queues and state texts of
// long channels are large) ends the run as every failure of the time loop
// does, with a FATAL entry and an error code, instead of an exception that
// no caller of the loop takes.
template <typename F>
void ending_allocation_failure(DiagStream& log, const char* what, F&& body) {
  // Only std::bad_alloc is converted here. Error codes thrown as int and other exceptions pass
  // through unchanged to the caller.
  try {
    body();
  } catch (const std::bad_alloc&) {
    log << "FATAL: routing: memory allocation error " << what << kEnd;
    throw err::kOtherException;
  }
}

// The position in v decides the meaning, so this order has to match the order in which the reader
// stores the ten values of a channel or inflow.
channel_parameters channel_parameters_of(const channel_values& v) {
  channel_parameters p;
  p.storage_main = v[0];
  p.storage_flood = v[1];
  p.width_main = v[2];
  p.width_flood = v[3];
  p.depth_main = v[4];
  p.strickler_main = v[5];
  p.strickler_flood = v[6];
  p.slope = v[7];
  p.length = v[8];
  p.catchment_area = v[9];
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

routing_model::routing_model(const ModuleContext& context, int& error_code,
                                         int tracer_count, const TracerInfo* tracers,
                                         const routing_subbasins* subbasins, int readgrids)
    : submodel(context, "routing_model"), element_settings_(context) {
  // A constructor that fails still leaves an object behind, perhaps half built, because every
  // exception is turned into error_code. The caller has to test the code before using the module.
  error_code = 0;
  try {
    // The subbasin table of the routing replaces the base's zones.
    if (subbasins != nullptr) {
      // Without a table of its own the routing works on the zones of the context.
      subbasins_ = *subbasins;
    } else {
      subbasins_ = {context.zone_records, context.zone_ranks, context.zone_count,
                    context.highest_zone_code};
    }
    zone_records = subbasins_.records;
    zone_ranks = subbasins_.ranks;
    zone_count = subbasins_.count;
    highest_zone_code = subbasins_.highest_code;
    // element_settings_ was initialised from the context and still names its zones. The elements
    // get a pointer to it, so it has to carry the same table as the model, or their indices would
    // not match the node arrays.
    element_settings_.zone_records = subbasins_.records;
    element_settings_.zone_ranks = subbasins_.ranks;
    element_settings_.zone_count = subbasins_.count;
    element_settings_.highest_zone_code = subbasins_.highest_code;
    readgrids_ = readgrids;
    construct(tracer_count, tracers);
  } catch (int code) {
    error_code = code;
  } catch (...) {
    error_code = err::kOtherException;
  }
}

routing_model::~routing_model() = default;

// Builds the network in an order that matters: header and tracers fix the array sizes, and the
// lake section and the observations set switches that build_elements copies into each element.
// Errors leave as exceptions, which the constructor turns into its error code.
void routing_model::construct(int tracer_count, const TracerInfo* tracers) {
  // Every process moves the same lake tracers.
  lake_tracer_count_ = tracer_count > 0 ? tracer_count : 0;
  // Processes other than 0 only keep the switch.
  if (rank != 0) {
    // With module_switch at 0, the methods that test it return at once on these processes. The
    // lake part of run_timestep does not test it and still runs there; kept_switch_ preserves the
    // value that was configured.
    kept_switch_ = module_switch;
    if (module_switch != 0) close_control_file();
    module_switch = 0;
    return;
  }
  kept_switch_ = 1;
  if (module_switch == 0) return;

  *log << "file abflussmodell, compiled at " << __DATE__ << ", " << __TIME__ << kEnd;
  // This is only a request so far. It is withdrawn further down when no file of observations could
  // be opened.
  observed_substitution_ = module_switch == 2;

  const int N = zone_count;
  // Both vectors run from 0 to N: index 0 stands for the whole basin, 1 to N for the subbasins. A
  // factor of 1.0 leaves a value unchanged where routed_value divides by it.
  abfrel_.share.assign(static_cast<std::size_t>(N) + 1, 0.0);
  abfrel_.factor.assign(static_cast<std::size_t>(N) + 1, 1.0);
  for (int i = 0; i <= N && zone_records != nullptr; ++i) {
    abfrel_.share[static_cast<std::size_t>(i)] = zone_records[i].area_share;
  }
  target_ = std::make_unique<routing_target_arrays>(N);

  const subbasin_lookup lookup{zone_ranks, highest_zone_code, N};
  routing_section_reader reader(control_file, *log, *this, name, lookup);
  // The descriptions are fetched as plain texts here and parsed later in build_elements, when the
  // settings that the elements need are known.
  header_ = reader.read_header(time_step);
  const std::vector<std::string> texts = reader.read_description_texts();
  totals_ = reader.totals();

  int code = 0;
  init_tracers(code, tracer_count, tracers, element_settings_.registry,
               element_settings_.registry_capacity);
  if (code != 0) throw code;

  // The parameter hides the member of the same name. The member is the one to use, since
  // init_tracers has just limited it to 0 or more. Index 0 is the water, tracers count from 1.
  const auto T = static_cast<std::size_t>(this->tracer_count) + 1;
  maxirrig_.assign(T, std::vector<double>(static_cast<std::size_t>(N) + 1, 0.0));
  maxirrig_from_reservoirs_ = maxirrig_;

  // Both lake steps have to come before build_elements, which hands the switch, readgrids_ and the
  // row pointers of these grids to the elements.
  read_lake_model_section("[lake_model]");
  allocate_lake_tracer_grids();

  // Observed discharge: compared with the routed discharge, and with switch
  // 2 put in place of the routed inflow of the subbasins it covers.
  if (!header_.observed_file.empty()) {
    // A file that cannot be opened does not end the run at this point: the object is dropped, and
    // the comparison and the substitution are then skipped.
    observed_ = std::make_unique<observed_discharge>();
    if (!observed_->open(header_.observed_file, start_time, header_.columns, N, *log)) {
      observed_.reset();
    }
  }
  observed_substitution_ = observed_substitution_ && observed_ != nullptr;

  // The lake input grid, at the lowest free pool index.
  if (lowest_free_pool_index(grid_pool) >= grid_pool_table::kFullIndex) {
    ::fatal(*log, err::kPoolFull, "no more free grids in memory, (max. ",
            grid_pool_table::kFullIndex, ")!");
  }
  // Process 0 gathers the lake input of every lake cell into it.
  prec_on_lakes_ = gather_target_matrix();
  prec_on_lakes_index_ = register_grid({.identifier = "PrecOnLakes",
                                        .file_name = "PrecOnLakes",
                                        .grid = prec_on_lakes_.rows(),
                                        .write_code = 0,
                                        .first_row = 1,
                                        .last_row = nrows});

  // From here on the elements hold pointers to members of this model, such as element_settings_
  // and abfrel_, so these must stay at their addresses as long as the elements live.
  build_elements(reader, texts);
  warn_unrouted_subbasins();

  // The work is split into separate passes so that each one is finished for all elements before
  // the next begins. When reservoir outflows are initialised, the reservoirs of every element have
  // already been registered in the shared list.
  for (auto& e : elements_) {
    e->read_reservoir_rules(control_file_name);
    e->register_reservoirs(&reservoirs_);
    e->register_connection_flag(&connection_flags_);
  }
  for (auto& e : elements_) {
    e->init_reservoir_outflows();
    e->read_abstraction_rules(control_file_name);
  }
  for (auto& e : elements_) {
    e->compute_area_shares();
    e->write_wq_tables();
    e->set_irrigation_arrays(&maxirrig_, &maxirrig_from_reservoirs_);
  }

  create_statistics();

  // Nodes: subbasins 1..N, inflows and abstractions behind them.
  nodes_.resize(this->tracer_count, header_.subintervals, N + totals_.zl + totals_.al + 2);

  // The file stays open up to this point because the lake section, the elements and the statistics
  // still look up values in it.
  close_control_file();
}

void routing_model::read_lake_model_section(const std::string& section) {
  // Without the grid the section is not read at all, so lake_switch_ and readgrids_ keep the
  // values they had, the latter from the constructor argument.
  if (find_grid("lake_codes", false) == 0) {
    *log << "INFO: no LAKE-grid was found in " << name << "\nLake modelling is switched off for "
         << name << ".\n"
         << kEnd;
    return;
  }
  // Only a file that was opened here is closed again at the end. A caller that is still reading
  // the control file keeps it open.
  const bool reopened = !control_file.is_open();
  if (reopened && !control_file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name);
  }
  find_section(section, true);
  read_value(lake_switch_, "flow control parameter for ");
  // A spin-up or a routing-only run overrides the switch in the file. With readgrids_ at 0,
  // connect_internal_inflows also fills the channels by initialization passes instead of skipping
  // them.
  if (spinup_switch != 0 || routing_only) {
    lake_switch_ = 0;
    readgrids_ = 0;
  } else if (lake_switch_ == 0) {
    readgrids_ = 0;
  } else {
    // Lines 2 to 4 belong to the other modules that read the section.
    for (int k = 0; k < 3; ++k) {
      std::string skipped;
      read_value(skipped, "lake parameter line of ");
    }
    // read_value moves on line by line, so this is the fifth value of the section and is right
    // only after exactly three skipped ones.
    read_value(readgrids_, "readgrids for ");
  }
  if (reopened) close_control_file();
}

// Turns each description text into one element. The position of a text in the list, counted from
// 1, is its description number in error messages, and elements_ keeps the same order, in which the
// elements are later routed.
void routing_model::build_elements(routing_section_reader& reader,
                                         const std::vector<std::string>& texts) {
  const subbasin_lookup lookup{zone_ranks, highest_zone_code, zone_count};
  // Subbasin codes index this table directly, so it needs highest_zone_code + 1 entries to include
  // the highest code itself.
  const std::span<const int> code_to_index(zone_ranks,
                                           static_cast<std::size_t>(highest_zone_code) + 1);
  int k = 0;
  for (const std::string& text : texts) {
    const routing_description d = reader.parse_description(++k, text);
    routing_element_context c;
    c.module = &element_settings_;
    c.subbasin_count = zone_count;
    c.step_minutes = time_step;
    c.subintervals = header_.subintervals;
    c.q_min = header_.q_min;
    c.q_max = header_.q_max;
    c.intervals = header_.intervals;
    c.tg_code = d.tg_code;
    c.tg_area = d.area;
    c.area_factor = d.area_factor;
    // The channels as read: an "OL" in a name before the TG's values
    // counts as text, not as a channel.
    for (const routing_channel& ch : d.channels) {
      // Two single tributaries and one sum channel with three members give ol = 2, sumtrib = 1 and
      // joins = 3.
      if (ch.kind == channel_kind::single_tributary) {
        ++c.counts.ol;
      } else {
        ++c.counts.sumtrib;
        c.counts.joins += static_cast<int>(ch.members.size());
      }
    }
    c.counts.inflows = static_cast<int>(d.inflows.size());
    c.counts.abstractions = static_cast<int>(d.abstraction_positions.size());
    c.counts.reservoirs = static_cast<int>(d.reservoir_positions.size());
    c.area_shares = &abfrel_;
    c.code_to_index = code_to_index;
    c.tracer_count = tracer_count;
    c.tracers = tracer_infos;
    c.lake_switch = lake_switch_;
    // The element receives row pointers, not copies, so all elements work on the same lake grids.
    // They must not be reallocated before the elements are released.
    for (Matrix& m : lake_tracer_grids_) c.lake_tracer_grids.push_back(m.rows());
    c.lake_evaporated_above = lake_evaporated_above_.rows();
    c.readgrids = readgrids_;
    c.observed_substitution = observed_substitution_;
    auto element = std::make_unique<routing_element>(c);
    target_->enter(d, lookup, *log);
    for (const routing_channel& ch : d.channels) {
      element->build_wq_table(ch.number, ch.code, ch.members, channel_parameters_of(ch.values), true);
    }
    // Items are numbered through the whole element: inflows follow the channels, then come
    // abstractions, then reservoirs. With 3 channels, 2 inflows, 1 abstraction and 1 reservoir,
    // the inflows are items 4 and 5, the abstraction 6 and the reservoir 7. Changing the order of
    // these loops would change the numbers.
    int item = static_cast<int>(d.channels.size());
    for (const routing_inflow_item& z : d.inflows) {
      ++item;
      element->set_inflow(item, z.number, z.modus, z.file, z.start_row, z.constant, z.column,
                          start_time);
      element->build_wq_table(item, z.number, {}, channel_parameters_of(z.values), false);
    }
    for (const std::size_t at : d.abstraction_positions) {
      // The cursor starts at the offset of the abstraction within the description and only views
      // d.text, so it must not outlive d.
      text_cursor cursor(std::string_view(d.text).substr(at));
      element->SetAblaufModus(control_file_name, ++item, cursor, start_time);
    }
    for (const std::size_t at : d.reservoir_positions) {
      element->SetSpeicherParams(control_file_name, ++item, d.text, at);
    }
    elements_.push_back(std::move(element));
  }
  // This has to wait until all descriptions are entered, as a cycle can run through several of
  // them. irrigation_after_routing follows the downstream links until it meets 0 and would never
  // end on a ring.
  target_->check_cycles(lookup, *log);
}

void routing_model::warn_unrouted_subbasins() const {
  for (int i = 1; i <= zone_count && zone_records != nullptr; ++i) {
    const auto at = static_cast<std::size_t>(i);
    // A subbasin is covered when it has an element of its own or passes its water to another one.
    // Only if both entries are 0 is its runoff lost to the routed discharge.
    if (target_->element[at] != 0 || target_->downstream[at] != 0) continue;
    *log << "WARNING: subbasin " << zone_records[i].zone_code << " ("
         << printf_string("%.1f", 100.0 * zone_records[i].area_share)
         << " % of the basin area) is not routed to an outlet: no routing description names it "
            "as TG or as a tributary, so its runoff is missing from the routed discharge"
         << kEnd;
  }
}

// The records take only code and area share from the zones; everything else keeps its default.
// They are filled before the statistics object is built, because it receives a pointer to them.
void routing_model::create_statistics() {
  statistics_records_.assign(static_cast<std::size_t>(zone_count) + 1, zone_stat_record{});
  for (int i = 0; i <= zone_count && zone_records != nullptr; ++i) {
    statistics_records_[static_cast<std::size_t>(i)].zone_code = zone_records[i].zone_code;
    statistics_records_[static_cast<std::size_t>(i)].area_share = zone_records[i].area_share;
  }
  int code = 0;
  statistics_ = std::make_unique<routing_statistics>(
      code, *log, element_settings_.registry, element_settings_.registry_capacity, nullptr, nrows,
      ncols, statistics_records_.data(), abfrel_.share.data(), zone_count,
      header_.statistics_code, 5, header_.statistics_file, default_output_directory,
      output_list_count, output_list_codes, time_step < 60);

  // The unit of the routed discharge: line 3 of "[output_interval]".
  find_section("[output_interval]", true);
  // The first two values are read only to reach the third line, and each overwrites the one
  // before.
  int value = 0;
  read_value(value, "report interval (output control)");
  read_value(value, "no-station warning (output control)");
  read_value(output_unit_, "unit of routed discharge (output control)");
  // A failure of the statistics constructor is passed on here, before the object is used to write
  // its header.
  if (code != 0) throw code;
  // Only unit 1 makes routed_value convert. With any other unit the values stay as the nodes hold
  // them.
  const char* title = output_unit_ == 0   ? "routed discharge [mm per subbasin] "
                      : output_unit_ == 1 ? "routed discharge [ m3 per sec ] "
                                          : "routed discharge (unknown measure)";
  // compare_with_observed uses this index to find the table's entry in the registry; a negative
  // index means there is none.
  statistics_index_ = statistics_->write_header(title, name, element_settings_.registry,
                                                element_settings_.registry_capacity);
}

// ---------------------------------------------------------------------------
// Tracers

void routing_model::init_tracers(int& error_code, int count, const TracerInfo* settings,
                                       statistics_registry* registry, int registry_size) {
  // Failures are reported through error_code and never as an exception; construct throws the code
  // on. The member tracer_count is set before the early return because the sizes of later arrays
  // depend on it even when there are no tracers.
  error_code = 0;
  tracer_count = count > 0 ? count : 0;
  tracer_infos = settings;
  if (module_switch == 0 || count <= 0) return;
  try {
    const auto n = static_cast<std::size_t>(count) + 1;
    tracer_records.clear();
    // Entry 0 stays empty, with no statistics object, so that a tracer number can be used as the
    // index. Loops over all records therefore have to test for a null pointer.
    tracer_records.resize(n);
    // The routing's own per-step factors: 1 for tracers that do not decay.
    decay_factor.assign(n, 1.0);
    for (int t = 1; t <= count; ++t) {
      const TracerInfo& info = settings[t];
      // A half-life multiplied by 1.4427, which is 1/ln 2, gives the mean lifetime that the
      // exponential needs. Tracers without a positive half-life keep the factor 1.
      if (info.radioactive == 1 && info.half_time > 0) {
        decay_factor[static_cast<std::size_t>(t)] =
            std::exp(-(time_step / 60 / 24) / (info.half_time * 1.442695041111));
      }
      tracer_record& tracer = tracer_records[static_cast<std::size_t>(t)];
      // Each tracer has its own copy of the zone records, so its statistics do not share them with
      // other tracers or with the water.
      tracer.zone_records.assign(static_cast<std::size_t>(zone_count) + 1, zone_stat_record{});
      for (int z = 0; z <= zone_count && zone_records != nullptr; ++z) {
        tracer.zone_records[static_cast<std::size_t>(z)].zone_code = zone_records[z].zone_code;
        tracer.zone_records[static_cast<std::size_t>(z)].area_share = zone_records[z].area_share;
        tracer.zone_records[static_cast<std::size_t>(z)].effective_weight =
            zone_records[z].effective_weight;
      }
      // Shorter parts are used whole. A tracer "chloride" with the extension "stat" in a module
      // named "routing_model" gives "chlrouti.sta" behind the path.
      tracer.statistics_file_name =
          info.path + head(info.name, 3) + head(name, 5) + "." + head(info.statext, 3);
      int code = 0;
      tracer.statistics = std::make_unique<zone_statistics>(
          code, *log, registry, registry_size, nullptr, nrows, ncols, tracer.zone_records.data(),
          zone_count, info.statcode, 99, tracer.statistics_file_name, default_output_directory,
          output_list_count, output_list_codes, time_step < 60);
      if (code != 0) throw code;
      tracer.statistics->write_header(
          printf_string("tracer concentration for tracer %d (%s) ", t, info.name.c_str()), name,
          registry, registry_size);
    }
  } catch (int code) {
    error_code = code;
  } catch (...) {
    error_code = err::kOtherException;
  }
}

// ---------------------------------------------------------------------------
// Binding and initialisation

void routing_model::set_runoff_arrays(double** runoff) {
  // Keeps the caller's pointer without copying, and copy_runoff reads through it in every step, so
  // the array has to live as long as the routing runs. A null pointer is accepted only in
  // routing-only mode, where init_routing_mode supplies an array of its own.
  if (module_switch == 0) return;
  runoff_ = runoff;
  if (runoff_ == nullptr && routing_only) init_routing_mode();
  if (runoff_ == nullptr) {
    ::fatal(*log, kNoRunoffArrays,
          "No valid discharges for discharge routing!\nYou have to run the model including at "
          "least precipitation interpolation and soil model\nif discharges are wished.");
  }
}

// Fills only the subbasin nodes 1 to N. Those for inflows and abstractions behind them keep their
// values.
void routing_model::copy_runoff() {
  const int N = zone_count;
  for (int t = 0; t <= tracer_count; ++t) {
    auto& flow = nodes_.node_flow[static_cast<std::size_t>(t)];
    for (int i = 1; i <= N; ++i) flow[static_cast<std::size_t>(i)] = runoff_[t][i];
  }
}

// Gives every subinterval the full value of the step, without dividing it. With 10 subbasins and 2
// inflows, nodes 1 to 12 are filled; the abstraction nodes behind them are left alone.
void routing_model::fill_subintervals() {
  const int last = zone_count + totals_.zl;
  for (int t = 0; t <= tracer_count; ++t) {
    const auto& flow = nodes_.node_flow[static_cast<std::size_t>(t)];
    for (int l = 1; l <= header_.subintervals; ++l) {
      auto& sub = nodes_.node_flow_sub[static_cast<std::size_t>(t)][static_cast<std::size_t>(l)];
      for (int i = 1; i <= last; ++i) sub[static_cast<std::size_t>(i)] = flow[static_cast<std::size_t>(i)];
    }
  }
}

// Brings the network to a defined starting state: bind the node arrays, connect the internal
// pairs, set up the channel states, then route the first runoff repeatedly until it has had time
// to pass through. The runoff arrays must have been set before.
void routing_model::connect_internal_inflows() {
  if (module_switch == 0) return;
  const int N = zone_count;
  const int last = N + totals_.zl;
  copy_runoff();
  for (int t = 0; t <= tracer_count; ++t) {
    auto& flow = nodes_.node_flow[static_cast<std::size_t>(t)];
    for (int i = N + 1; i <= last; ++i) flow[static_cast<std::size_t>(i)] = 0.0;
  }
  // The pointer to the observed row is handed over only here and not renewed in the step, so the
  // row has to stay in the same place while the observations advance. It is null when there are
  // none.
  for (auto& e : elements_) {
    // The observations are in the unit of the routed-discharge table.
    e->set_flow_arrays(nodes_, observed_ ? observed_->current_row() : nullptr, &header_.columns,
                       output_unit_ == 1);
  }
  fill_subintervals();
  *log << "checking connection of internal inflows and abstractions" << kEnd;
  connect_internal_pairs();
  for (auto& e : elements_) e->init_channel_states();

  // Travel time of the network: per element its longest channel at the
  // smallest discharge, in whole hours.
  double hours = 0;
  // The sum runs over all elements, including those that lie side by side, so it is at least as
  // long as the slowest path through the network.
  for (const auto& e : elements_) hours += e->travel_time_hours();
  initialization_passes_ = 0;
  // The initialization passes are left out in this case, and their count stays 0.
  if (readgrids_ != 0) return;

  // Converts hours into steps of time_step minutes, rounded up: 30 hours at 60 minutes are 30
  // passes, and 5 hours at 120 minutes are 2.5, hence 3.
  const double steps = std::ceil(hours / time_step * 60);
  // The limits are applied while the number is still a double, because converting one that is too
  // large for the integer type is undefined. At least one pass is made.
  const std::int64_t p =
      steps < 1 ? 1 : steps > 1e9 ? static_cast<std::int64_t>(1e9) : static_cast<std::int64_t>(steps);
  initialization_passes_ = p;
  *log << "routing the initialization discharges (" << p << " times)" << kEnd;
  std::vector<std::vector<double>> saved(static_cast<std::size_t>(tracer_count) + 1);
  // Routing overwrites the node flows, so the subbasin values are saved and put back, and every
  // pass starts from the same runoff. Nodes behind N are not restored: what a pass leaves at an
  // internal inflow enters the next one.
  for (std::int64_t pass = 0; pass < p; ++pass) {
    for (int t = 0; t <= tracer_count; ++t) saved[static_cast<std::size_t>(t)] = nodes_.node_flow[static_cast<std::size_t>(t)];
    fill_subintervals();
    // The zeros stand in for the date, as these passes belong to no step of the run.
    for (auto& e : elements_) e->route_timestep(0, 0, 0, 0, 0);
    *log << ".";
    for (int t = 0; t <= tracer_count; ++t) {
      auto& flow = nodes_.node_flow[static_cast<std::size_t>(t)];
      const auto& kept = saved[static_cast<std::size_t>(t)];
      for (int i = 1; i <= N; ++i) flow[static_cast<std::size_t>(i)] = kept[static_cast<std::size_t>(i)];
    }
  }
  *log << kEnd;
}

// Pairs abstractions with inflows by their number, across all elements. The first part searches
// from the inflows, the second from the abstractions, so a missing partner is found on either
// side. Elements, inflows and abstractions count from 1, while elements_ itself starts at 0.
void routing_model::connect_internal_pairs() {
  constexpr const char* kHead =
      "\n ---> Error in connecting internal abstractions with internal inflows:\n";
  const int E = static_cast<int>(elements_.size());
  for (int e = 1; e <= E; ++e) {
    routing_element& receiver = *elements_[static_cast<std::size_t>(e - 1)];
    for (int k = 1; k <= receiver.counts().inflows; ++k) {
      const routing_inflow& z = receiver.inflow(k);
      if (z.modus != kInflowIntern) continue;
      bool found = false;
      for (int f = 1; f <= E; ++f) {
        routing_element& giver = *elements_[static_cast<std::size_t>(f - 1)];
        for (int j = 1; j <= giver.counts().abstractions; ++j) {
          abstraction& a = giver.abstraction_at(j);
          if (!a.feeds_inflow() || a.number() != z.number) continue;
          // The search goes on after a hit, so that a second abstraction with the same number is
          // reported instead of being ignored.
          if (found) {
            ::fatal(*log, 300, kHead, "in routing description ", f, " for TG ", giver.tg_code(),
                    ":\nInflow ", z.number,
                    " is already connected to an internal abstraction.\nEach abstaction "
                    "(AL-element) must be conencted to exactly one internal inflow(ZL-element)\n");
          }
          if (giver.tg_code() == receiver.tg_code()) {
            ::fatal(*log, 301, kHead, "Abstraction AL ", z.number, " from routing description ", f,
                    " and inflow ZL ", z.number,
                    " are both defined for the same routing-subbasin TG ", giver.tg_code(),
                    ".\nthis is not allowed\n");
          }
          found = true;
          // The receiving element's first tributary limits rule abstractions.
          int reference = 0;
          // The reference stays 0 when the receiver has no single tributary or when the code of
          // its first channel lies outside the table; the range test keeps the index valid.
          if (receiver.counts().ol > 0) {
            const int code = receiver.channel(1).code;
            reference = code >= 0 && code <= highest_zone_code ? zone_ranks[code] : 0;
          }
          a.connect_internal_inflow(zone_ranks[receiver.tg_code()], reference, receiver.tg_area(),
                                    receiver.area_factor(), receiver.tg_area());
        }
      }
      if (!found) {
        ::fatal(*log, 302, kHead, "in routing description ", e, " for TG ", receiver.tg_code(),
                ":\nInternal Inflow ZL ", z.number,
                " has no conenction to an internal abstraction.\nthis is not allowed\n");
      }
    }
  }
  // An abstraction with a partner got its receiving subbasin in the loop above. One that still has
  // 0 or less here was named by no inflow.
  for (int v = 1; v <= E; ++v) {
    routing_element& element = *elements_[static_cast<std::size_t>(v - 1)];
    for (int j = 1; j <= element.counts().abstractions; ++j) {
      const abstraction& a = element.abstraction_at(j);
      if (a.feeds_inflow() && a.receiving() <= 0) {
        ::fatal(*log, 303, kHead, "in routing description ", v, " for TG ", element.tg_code(),
                ":\nInternal abstraction AL ", a.number(),
                " is not connected to any internal inflow.\n");
      }
    }
  }
}

// A null pointer is allowed and turns off both irrigation steps. The elements also get the address
// of the demand vector, which irrigation_before_routing refreshes ahead of each routing.
void routing_model::set_irrigation_records(irrigation_record* records) {
  if (module_switch == 0) return;
  irrigation_records_ = records;
  irrigation_demand_mm_.assign(static_cast<std::size_t>(zone_count) + 1, 0.0);
  for (auto& e : elements_) e->set_irrigation_records(records, &irrigation_demand_mm_);
}

void routing_model::set_river_exchange_records(river_exchange_record* records) {
  if (module_switch == 0) return;
  river_records_ = records;
  // Elements are told their position counted from 1, in the order of the descriptions.
  int k = 0;
  for (auto& e : elements_) e->set_river_exchange_records(records, ++k);
}

// Prepares the demand the elements see in this step. A demand of 5 mm with 2 mm delivered leaves 3
// mm; with 7 mm delivered it is 0, not negative. The delivered amounts are only read here, not
// cleared.
void routing_model::irrigation_before_routing() {
  if (irrigation_records_ == nullptr) return;
  const int N = zone_count;
  const auto& delivered = maxirrig_from_reservoirs_[0];
  for (int i = 1; i <= N; ++i) {
    const auto u = static_cast<std::size_t>(i);
    for (auto& tracer : maxirrig_) tracer[u] = 0.0;
    // The mean demand of the subbasin in mm, less what its reservoirs
    // delivered; the records themselves stay as irrigation wrote them.
    irrigation_demand_mm_[u] = std::max(0.0, irrigation_records_[i].demand() - delivered[u]);
  }
}

// Passes the demand left after routing from each tributary to all subbasins downstream of it. It
// has to run after the elements, which hold a pointer to irrigation_demand_mm_, and adds to the
// sums that irrigation_before_routing set to 0.
void routing_model::irrigation_after_routing() {
  if (irrigation_records_ == nullptr) return;
  const int N = zone_count;
  const routing_target_arrays& t = *target_;
  for (int p = 1; p <= N && static_cast<std::size_t>(p) < t.tributaries.size(); ++p) {
    const int m = t.tributaries[static_cast<std::size_t>(p)];
    // Entries that name no subbasin are skipped, since they would index outside the arrays.
    if (m <= 0 || m > N) continue;
    // What a tributary that is no routing subbasin passes on is 0.
    const double v =
        t.element[static_cast<std::size_t>(m)] != 0 ? std::max(0.0, irrigation_demand_mm_[static_cast<std::size_t>(m)]) : 0.0;
    const double share_m = irrigation_records_[m].area_share;
    // Follows the chain to the outlet, where downstream is 0. The depth is rescaled by area so
    // that the volume stays the same: 2 mm from a share of 0.1 become 0.5 mm on a share of 0.4.
    for (int d = t.downstream[static_cast<std::size_t>(m)]; d > 0;
         d = t.downstream[static_cast<std::size_t>(d)]) {
      const double share_d = irrigation_records_[d].area_share;
      // A subbasin without area gets nothing, which avoids a division by zero.
      if (share_d != 0) maxirrig_[0][static_cast<std::size_t>(d)] += v * share_m / share_d;
    }
  }
}

void routing_model::collect_reservoirs(std::vector<reservoir*>& reservoir_list) {
  if (module_switch == 0) return;
  for (auto& e : elements_) e->collect_reservoirs(reservoir_list);
}

// This and the three getters below return null while the module is switched off, which includes
// all processes other than 0. Callers have to test for it.
routing_target_arrays* routing_model::get_routing_target() {
  return module_switch != 0 ? target_.get() : nullptr;
}
routing_area_shares* routing_model::get_abfrel() {
  return module_switch != 0 ? &abfrel_ : nullptr;
}
std::vector<std::vector<double>>* routing_model::get_maxirrig() {
  return module_switch != 0 ? &maxirrig_ : nullptr;
}
std::vector<std::vector<double>>* routing_model::get_maxirrigFromReservoirs() {
  return module_switch != 0 ? &maxirrig_from_reservoirs_ : nullptr;
}

// ---------------------------------------------------------------------------
// The step

double routing_model::routed_value(int i) const {
  // Over an area in km2 a depth in mm is 1000 m3 per unit, and divided by 60 seconds per minute
  // this gives the 16.67. With shares of 0.1 and 1000 km2, 3.6 mm in a step of 60 minutes become
  // 100 m3/s. The area factor is taken out only for subbasins that have an element.
  const double q = nodes_.node_flow[0][static_cast<std::size_t>(i)];
  if (output_unit_ != 1) return q;
  const auto at = static_cast<std::size_t>(i);
  double value = q * abfrel_.share[at] * abfrel_.share[0] * 16.6666667 / time_step;
  if (target_->element[at] != 0) value /= abfrel_.factor[at];
  return value;
}

void routing_model::run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                       std::int64_t month, std::int64_t year) {
  // Runs on every process. The lake cells are gathered before the routing and scattered after it,
  // both outside the test of the rank, while the routing itself happens on process 0 alone.
  current_time = time_stamp::from_date(year, month, day, hour, minute);
  if (!routing_only) {
    routing_step_text_.clear();
  } else if (day != last_day_shown_) {
    // Built anew only when the day changes, for example "routing only for day 2001-03-07"; the
    // steps within a day reuse it.
    routing_step_text_ = printf_string("routing only for day %.04lld-%.02lld-%.02lld",
                              static_cast<long long>(year), static_cast<long long>(month),
                              static_cast<long long>(day));
    last_day_shown_ = day;
  }
  gather_lake_cells();
  if (rank == 0 && module_switch != 0) {
    ending_allocation_failure(*log, "while routing a step",
                              [&] { route_step(minute, hour, day, month, year); });
  }
  scatter_lake_storage();
}

void routing_model::route_step(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                     std::int64_t month, std::int64_t year) {
  // The shared current time is set only outside a parallel region, so that several threads do not
  // write it at once.
  if (!omp_in_parallel()) {
    set_current_time(minute, hour, day, month, year, nullptr, routing_step_text_.c_str());
  }

  // The previous step left routed values in the nodes, so the runoff has to be copied in again
  // first. Inflows are read next, and only then are the subintervals filled, because they take
  // over both.
  copy_runoff();
  const time_stamp date = time_stamp::from_date(year, month, day, hour, minute);
  for (auto& e : elements_) e->read_inflows(nodes_, date);
  fill_subintervals();
  irrigation_before_routing();
  for (auto& e : elements_) {
    e->route_timestep(year, month, day, hour, minute);
    if (river_records_ != nullptr) e->update_river_exchange_records();
  }
  // Uses the demand as the elements left it, so it cannot move ahead of the loop.
  irrigation_after_routing();
  compare_with_observed(time_stamp::from_date(year, month, day, hour, minute));

  // Routed discharge and tracer concentrations of the step.
  statistics_->reset_step();
  for (int i = 1; i <= zone_count; ++i) statistics_->add_value(0, 0, i, routed_value(i), 1.0);
  statistics_->end_routing_step(year, month, day, hour, minute);
  for (int t = 1; t <= tracer_count; ++t) {
    zone_statistics* s = tracer_records[static_cast<std::size_t>(t)].statistics.get();
    if (s == nullptr) continue;
    s->reset_step();
    const auto& flow = nodes_.node_flow[static_cast<std::size_t>(t)];
    for (int i = 1; i <= zone_count; ++i) s->add_value(0, 0, i, flow[static_cast<std::size_t>(i)], 1.0);
    s->end_step(year, month, day, hour, minute, 0);
  }
}

void routing_model::compare_with_observed(const time_stamp& date) {
  if (!observed_) return;
  // Observations may serve only for the substitution. The comparison is then skipped, but the move
  // to the next date below still takes place.
  if (observed_->comparing()) {
    observed_->begin_step();
    const std::vector<double>& row = *observed_->current_row();
    double* observed_entry = nullptr;
    // Without a registry or a valid index there is nowhere to show the observations, yet the
    // efficiency comparison goes on.
    if (statistics_index_ >= 0 && element_settings_.registry != nullptr) {
      observed_entry = (*element_settings_.registry)[statistics_index_].values;
    }
    for (int i = 1; i <= zone_count; ++i) {
      const int c = header_.columns[static_cast<std::size_t>(i)];
      // The observation of the current step goes into the observed entry, at
      // the subbasin's column of the routed-discharge table: every subbasin
      // (codes 2000-2999, 4000-4999) or every subbasin of the output list,
      // matched by its code (5000-6999).
      const int slot = observed_entry != nullptr ? statistics_->observed_slot(i) : 0;
      // A column of 0 means that the subbasin has no observations; its entry is then set to 0.
      if (slot > 0) observed_entry[slot] = c > 0 ? row[static_cast<std::size_t>(c)] : 0.0;
      observed_->compare(i, c, routed_value(i), header_.r2_offset);
    }
  }
  // Comes last, because the comparison above needs the row that belongs to the step just routed.
  observed_->move(date, *log);
}

// Writes out what statistics and elements have collected so far. The null tests cover the empty
// tracer entry 0.
void routing_model::flush_buffers() {
  if (module_switch == 0) return;
  if (statistics_) statistics_->write_rows();
  for (tracer_record& t : tracer_records) {
    if (t.statistics) t.statistics->write_rows();
  }
  for (auto& e : elements_) e->flush_outputs();
}

// ---------------------------------------------------------------------------
// Routing-only mode

void routing_model::init_routing_mode() {
  // Takes the place of the soil model's runoff: allocates the array, finds the table's name in the
  // control file and loads the first record, so that connect_internal_inflows already has values
  // to route. Only row 0, the water, is loaded.
  const int N = zone_count;
  owned_runoff_ = matrix(0, tracer_count, 0, N + 1, tracer_count);
  runoff_ = owned_runoff_.rows();

  if (!control_file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name,
          " (in initialize routingmode)");
  }
  find_section("[unsatzon_model]", true);
  // The name stands on line 21 of the section, whatever the lines before it hold.
  std::string line;
  bool terminated = false;
  for (int k = 0; k < 20; ++k) {
    if (!control_file.next_line(line, terminated)) break;
  }
  std::string table_name;
  int code = 0;
  // The line is read as a pair; the number behind the name is not used further.
  read_two_values(table_name, code, "name of the Qgstatfiles in ");
  control_file.rewind();
  if (!control_file.close()) {
    ::fatal(*log, err::kControlFileClose, "control file \"", control_file_name,
          "\" cannot be closed (in initialize routingmode)");
  }
  prefix_path(default_output_directory, table_name);

  runoff_input_ = std::make_unique<total_runoff_input>();
  runoff_input_->open(table_name, N, start_time, *log);
  runoff_input_->load(runoff_[0]);
}

// Overwrites row 0 of the same array that copy_runoff reads, so the next step sees the new record
// without being bound again. The result is always 0.
int routing_model::read_next_record() {
  if (runoff_input_) runoff_input_->read_next_record(runoff_[0]);
  return 0;
}

int routing_model::at_end_of_data() {
  // Without routing-only input the answer is "at the end", so a loop that asks this stops at once.
  if (!runoff_input_) return 1;
  return runoff_input_->at_end_of_data(end_time) ? 1 : 0;
}

void routing_model::get_current_time(std::int64_t& minute, std::int64_t& hour,
                                           std::int64_t& day, std::int64_t& month,
                                           std::int64_t& year) const {
  // Without an input the fields come from a default time_stamp.
  const time_stamp t = runoff_input_ ? runoff_input_->current_time() : time_stamp{};
  minute = t.minute;
  hour = t.hour;
  day = t.day;
  month = t.month;
  year = t.year;
}

// ---------------------------------------------------------------------------
// End of the run

void routing_model::release() {
  // The order follows what each step still needs: the storage content is written while the
  // elements exist, and the efficiency criteria while both statistics and observations do. Both
  // are written only if the module was initialised.
  if (module_switch != 0) {
    if (is_initialized() != 0) {
      ending_allocation_failure(*log, "while writing the storage content",
                                [&] { write_storage_content(); });
    }
    storage_file_.reset();
    release_tracers();
    if (statistics_ && observed_ && is_initialized() != 0) {
      statistics_->write_efficiency_criteria(observed_->linear(), observed_->logarithmic());
    }
    observed_.reset();
    if (statistics_) {
      statistics_->release();
      statistics_.reset();
    }
    for (auto& e : elements_) e->release();
    elements_.clear();
    runoff_input_.reset();
    // Frees only the array made for routing-only mode. Runoff handed in by the caller belongs to
    // the caller, so merely the pointer is cleared.
    free_matrix(owned_runoff_);
    runoff_ = nullptr;
  }
  // The grid is taken out of the pool before its memory is freed, so that the pool does not keep a
  // pointer to it. The index set to 0 makes a second call skip this part.
  if (rank == 0 && prec_on_lakes_index_ > 0) {
    release_grid(prec_on_lakes_index_);
    prec_on_lakes_index_ = 0;
    free_matrix(prec_on_lakes_);
  }
  // The lake grids are freed outside the tests of switch and rank, since processes with the module
  // switched off can hold them too.
  for (Matrix& m : lake_tracer_grids_) free_matrix(m);
  if (lake_evaporated_above_.rows() != nullptr) free_matrix(lake_evaporated_above_);
  lake_tracer_grids_.clear();
  submodel::release();
}
