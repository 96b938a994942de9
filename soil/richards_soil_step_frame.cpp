// Richards soil model: the frame of a model step around the column solver
// (start of the step, zone sums and statistics of a sub-step, end of the
// step with the runoff concentration and the periodic output), the
// flow-travel-time zones, the runoff arrays and the river exchange records.
//
// Reads "flow_times" (s, converted in place to whole steps), "RelCellArea",
// the glacier fraction grid and the soil model's own grids. Appends the
// flow-time table to the plain log "modell_0.log" (process 0).
//
// Baseflow statistic (QB) and the runoff concentration's baseflow: with the
// groundwater flow model off, "baseflow" is the water that left the
// saturated zone of the cell in the sub-step (mm per sub-step, pumped
// irrigation water included), and the irrigation water that rules taking
// groundwater applied in the step (I, mm per step, kept from the start of
// the step) did not reach the rivers: QB = n·(baseflow - I/n) = n·baseflow - I.
// I is subtracted in millimetres per step, the unit of n·baseflow; a rate
// (I over the step in m/s) would be in another unit than the grid and leave
// the balance open. The column solver makes the saturated zone give at
// least the pumped water, so QB stays at or above 0 unless the column runs
// dry. With the groundwater flow model on, QB is the exfiltration into the
// rivers; the pump then lowers the table of the column, which is the head
// of that model's first layer, and nothing is subtracted from QB.
//
// Errors (FATAL entry, thrown code): 22 a cell of "flow_times" more than
// kMaxFlowTimeZones steps from its outlet, 6 a subbasin without cells in
// "flow_times", 61 a subbasin whose first zone has no cell, 57 a runoff
// array asked for before it exists, 33 no water-input grid.
//
// A full grid pool ends the run with code 12: before the soil model's first
// grid with "no more free grids in memeory, (max. 1000)!", at a tracer's
// storage stack with "no free grid left. please contact the author ...",
// and while the other grids and stacks are registered with the grid pool's
// own text ("no free grid in memory,(max. 1000)!").
#include <array>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/region_exceptions.h"
#include "parameters/irrigation_table.h"
#include "soil/richards_soil_model.h"

namespace {

constexpr const char* kEnd = DiagStream::kEndEntry;

}  // namespace

// ---------------------------------------------------------------------------
// Water input

void richards_soil_model::select_input_grid(int interception_first) {
  if (module_switch != 0) find_input_grid(interception_first);
}

void richards_soil_model::find_input_grid(int interception_first) {
  order_flag_ = interception_first;
  if (water_input_ != nullptr) return;
  const std::string throughfall = "throughfall0";
  const int index = interception_first == 1
                        ? get_grid_of_three("snowcover_outflow", throughfall, "precipitation")
                        : get_grid_of_three(throughfall, "snowcover_outflow", "precipitation");
  water_input_ = grid_pool[index].grid;
}

// ---------------------------------------------------------------------------
// Flow-travel-time zones

int richards_soil_model::subbasin_of(int r, int c) const {
  const int code = static_cast<int>(zones_.zone_grid[r][c]);
  if (code < 0 || code >= static_cast<int>(zones_.ranks.size())) return 0;
  return zones_.ranks[static_cast<std::size_t>(code)];
}

double richards_soil_model::weight_of(int r, int c) const {
  return cell_weight_grid != nullptr && cell_weight_grid[r] != nullptr ? cell_weight_grid[r][c]
                                                                        : 1.0;
}

int richards_soil_model::zone_of_cell(int r, int c) const {
  if (flow_times_ == nullptr || surface_routing_on_ != 0 || !flow_zones_.allocated()) return 1;
  const int zone = static_cast<int>(flow_times_[r][c]);
  return std::clamp(zone, 1, std::max(flow_zones_.zone_count(subbasin_of(r, c)), 1));
}

void richards_soil_model::build_flow_time_zones() {
  *log << "looking for longest flow travel time" << kEnd;
  const int count = zones_.zone_count;
  std::vector<int> longest(static_cast<std::size_t>(count) + 1, 0);
  if (flow_times_ != nullptr) {
    std::int64_t invalid = 0;
    for (int r = first_row; r <= last_row; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!owned(r, c)) continue;
        bool bad = false;
        const int zone = travel_time_zone(flow_times_[r][c], time_step, nodata, &bad);
        if (zone == 0) {
          // The zones are sized by the longest time: refused before that.
          ::fatal(*log, err::kGridContent,
                  travel_time_too_long(flow_times_[r][c], r, c,
                                       grid_pool[find_grid("flow_times", false)].file_name,
                                       time_step));
        }
        if (bad) ++invalid;
        flow_times_[r][c] = zone;
        int& z = longest[static_cast<std::size_t>(subbasin_of(r, c))];
        z = std::max(z, zone);
      }
    }
    invalid = comm::allreduce_sum(invalid);
    if (invalid > 0) {
      *log << "WARNING: " << invalid
           << " cells of the flow travel time grid hold nodata or a negative time; their runoff "
              "reaches the outlet in the first flow time zone"
           << kEnd;
    }
  } else {
    std::fill(longest.begin() + 1, longest.end(), 1);
  }
  comm::barrier();
  for (std::size_t s = 1; s < longest.size(); ++s) {
    longest[s] = comm::allreduce_max(static_cast<std::int32_t>(longest[s]));
  }
  comm::barrier();
  *log << "done and reduced to rank 0" << kEnd;
  flow_zones_.allocate(get_tracer_count(), longest);

  char log_name[32];
  std::snprintf(log_name, sizeof log_name, "modell_%d.log", 0);
  if (flow_times_ == nullptr) {
    flow_zones_.set_single_zone_shares();
    if (rank == 0) {
      if (std::FILE* f = std::fopen(log_name, "a")) {
        std::fputs("flow time distribution will not be calculated since no flow time grid was "
                   "provided\n",
                   f);
        std::fclose(f);
      } else {
        *log << "WARNING: log file " << log_name << " could not be opened" << kEnd;
      }
    }
    return;
  }

  // Weighted cell counts per zone, then summed exactly over the processes
  // and handed to every process.
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!owned(r, c)) continue;
      const int s = subbasin_of(r, c);
      const int t = static_cast<int>(flow_times_[r][c]);
      flow_zones_.book_weight(r, s, t, weight_of(r, c));
    }
    *log << ".";
  }
  *log << kEnd;
  comm::barrier();
  flow_zones_.agree_water_weights();
  comm::barrier();

  std::FILE* table = nullptr;
  if (rank == 0) {
    table = std::fopen(log_name, "a");
    if (table == nullptr) {
      *log << "WARNING: error opening log-file " << log_name << kEnd;
    } else {
      std::fputs("flow time distribution:\n", table);
    }
  }
  struct file_closer {
    std::FILE*& f;
    ~file_closer() {
      if (f != nullptr) std::fclose(f);
    }
  } closer{table};
  const std::string flow_times_file = grid_pool[find_grid("flow_times", false)].file_name;
  for (int s = 1; s <= count; ++s) {
    const int z = flow_zones_.zone_count(s);
    const int code = static_cast<int>(zones_.records[static_cast<std::size_t>(s)].zone_code);
    if (table != nullptr) std::fprintf(table, "TG\t%4d\t(%3d\tZonen):", code, z);
    const double g = z >= 1 ? flow_zones_.set_shares(s) : 0.0;
    if (z < 1 || g == 0) {
      ::fatal(*log, runoff_err::kFlowTimesEmpty, "all cells in ", flow_times_file,
              ", subbasin ", code, " are NODATA!");
    }
    for (int k = 1; k <= z; ++k) {
      const double share = flow_zones_.direct(0, s)[k].rel;
      if (table != nullptr) std::fprintf(table, "\t%5.3f", share);
      if (k == 1 && !(share > 0)) {
        ::fatal(*log, runoff_err::kFirstZoneEmpty,
                "in flow-travel-time grid: the first time zone of subbasin ", code,
                " has no cells!");
      }
      flow_zones_.direct(0, s)[k].n = 0;
    }
    if (table != nullptr) std::fputs("\n", table);
  }

  // Zones 2..Z start filled with the weights of the cells still on their
  // way (process 0 only, which forms the outlet values); with surface
  // routing every cell books into zone 1 and nothing is in transit.
  for (int s = 1; s <= count; ++s) {
    if (surface_routing_on_ != 0) {
      flow_zones_.clear_transit(s);
    } else if (rank == 0) {
      flow_zones_.prefill(s, std::max(substep_count, 1));
    } else {
      flow_zones_.clear_transit(s);
    }
  }
}

// ---------------------------------------------------------------------------
// Runoff arrays and river exchange records

double** richards_soil_model::runoff_rows(runoff_arrays& a, const char* name) {
  if (module_switch == 0) return nullptr;
  if (!a.allocated()) {
    ::fatal(*log, runoff_err::kRunoffNotAllocated, name,
            " not initialized (may be, tracer module not linked? -> programmers error!)");
  }
  if (a[0] == nullptr) {
    ::fatal(*log, runoff_err::kRunoffNotAllocated, name,
            "[0] not initialized (may be, tracer module not linked? -> programmers error!)");
  }
  return a.rows();
}

double** richards_soil_model::get_runoff_arrays() { return runoff_rows(runoff_.Qg, "Qg"); }
double** richards_soil_model::get_direct_runoff_arrays() { return runoff_rows(runoff_.QD, "QD"); }
double** richards_soil_model::get_interflow_arrays() { return runoff_rows(runoff_.QI, "QI"); }
double** richards_soil_model::get_baseflow_arrays() { return runoff_rows(runoff_.QBb, "QBb"); }

void* richards_soil_model::get_river_exchange_records() {
  if (module_switch == 0 || river_records_.empty()) return nullptr;
  return river_records_.data();
}

void richards_soil_model::broadcastRiverExchangeRecords() {
  if (river_records_.empty()) return;
  // The records travel whole, as the communication layer's record type:
  // doubles and the two integers arrive bit for bit.
  comm::broadcast_river_records(river_records_.data(),
                                static_cast<std::int64_t>(river_records_.size()), 0);
  // The exchange fields carry the last step's rate to the routing; the
  // bookings of this step start from 0 on every process.
  for (river_exchange_record& record : river_records_) {
    record.exchange_substep = 0;
    record.exchange_sum = 0;
  }
}

void richards_soil_model::reduceRiverExchangeRecords() {
  if (river_records_.empty()) return;
  // The step's exchange (m3) becomes a rate in m3/s, summed over the
  // processes on process 0 exactly, so in any order.
  for (river_exchange_record& record : river_records_) {
    record.exchange_substep = record.exchange_sum / (time_step * 60.0);
    record.exchange_sum = 0;
  }
  comm::reduce_river_records(river_records_.data(),
                             static_cast<std::int64_t>(river_records_.size()),
                             kExchangeSubstepField, 0);
}

void richards_soil_model::init_runoff() {
  const int count = zones_.zone_count;
  build_flow_time_zones();
  if (groundwater_active_ != 0) {
    // Exchange between rivers and aquifer.
    if (settings_.river_mode != 0) {
      for (const char* id : {"river_depth", "river_width", "river_links", "kolmation"}) {
        required_grid(id);
      }
    }
    gwin_.statistics = make_table(settings_.gwin_stat, 6,
                                  "re-infiltration from rivers [mm per Zone]", gwin_.records);
    gwex_.statistics = make_table(
        settings_.gwex_stat, 6,
        "base flow (exfiltration into rivers, only with gw-module active) [mm per Zone]",
        gwex_.records);
    add_grid("river_infiltration", settings_.gwin_grid, row_range::process);
    add_grid("river_exfiltration", settings_.gwex_grid, row_range::process);
    river_records_.assign(static_cast<std::size_t>(count) + 1, river_exchange_record{});
  }
  runoff_.allocate(get_tracer_count(), count);
  glacier_runoff_.assign(static_cast<std::size_t>(count) + 1, 0.0);
  glacier_concentration_.assign(static_cast<std::size_t>(std::max(get_tracer_count(), 0)) + 1,
                                glacier_runoff_);
  baseflow_sums_.assign(static_cast<std::size_t>(count) + 1, zone_stat_record{});
  baseflow_exact_.reset(count);

  // Initial baseflow: the groundwater model's, else the recession of the
  // initial groundwater distance; Qg starts at its subbasin mean.
  std::vector<zone_stat_record> sums(static_cast<std::size_t>(count) + 1);
  exact_zone_records exact;
  exact.reset(count);
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!owned(r, c)) continue;
      const int s = subbasin_of(r, c);
      if (groundwater_active_ == 0) {
        const std::size_t i = static_cast<std::size_t>(s);
        baseflow_[r][c] = settings_.baseflow_reduction[i] *
                          std::exp(groundwater_distance_[r][c] * settings_.kelsqlat[i]);
      }
      const double w = weight_of(r, c);
      exact.add_cell(r, s, 1, baseflow_[r][c] * w, w);
    }
  }
  exact.reduce_into(sums.data());
  std::vector<double> qg(static_cast<std::size_t>(count) + 1, 0.0);
  for (int s = 1; s <= count; ++s) {
    const zone_stat_record& z = sums[static_cast<std::size_t>(s)];
    qg[static_cast<std::size_t>(s)] = z.effective_weight > 0 ? z.value_sum / z.effective_weight : 0.0;
  }
  comm::broadcast(qg.data(), static_cast<std::int64_t>(qg.size()), 0);
  for (int s = 1; s <= count; ++s) runoff_.Qg[0][s] = qg[static_cast<std::size_t>(s)];
}

// ---------------------------------------------------------------------------
// The step

void richards_soil_model::run_before_substeps(std::int64_t minute, std::int64_t hour,
                                               std::int64_t day, std::int64_t month,
                                               std::int64_t year) {
  if (module_switch == 0) return;
  if (!regions_bound_) {
    regions_bound_ = true;
    const int index = find_grid("MPIRegions", false);
    if (index > 0) mpi_regions_grid = grid_pool[index].grid;
  }
  step_time_ = {minute, hour, day, month, year};
  set_current_time(minute, hour, day, month, year);
  init_soil_temperature_profile();
  init_snow_temperature_profile();
  substep_index_ = 0;

  flow_zones_.advance();
  baseflow_sums_.assign(static_cast<std::size_t>(zones_.zone_count) + 1, zone_stat_record{});
  // The glacier model assigns this step's glacier runoff before the end of
  // the step adds the soil runoff; last step's total must not stay.
  if (runoff_.Qg.allocated()) {
    for (std::size_t s = 1; s < glacier_records_.size(); ++s) {
      if (glacier_records_[s].glacierized != 0) runoff_.Qg[0][s] = 0;
    }
  }
  for (table* t : {&gwstand_, &gwn_, &macro_, &substeps_, &infilt_, &sb1_, &sb2_,
                   &sb2_glacier_change_, &root_, &infex_, &qd_, &qi_, &qb_, &gwin_, &gwex_, &qg_,
                   &qdrain_, &pond_}) {
    if (t->statistics) t->statistics->reset_step();
  }
  if (temper_.statistics) temper_.statistics->reset_step();
  // The ponds' balance of the lake cells sums the sub-steps of the step.
  for (const char* identifier : {"pond_inflow", "pond_evaporation", "pond_exchange"}) {
    if (own_entry* e = entry(identifier)) {
      double** grid = e->grid.rows();
      for (int r = first_row; r <= last_row; ++r) {
        for (int c = 1; c <= ncols; ++c) grid[r][c] = 0;
      }
    }
  }
  start_tracer_step();
  broadcastRiverExchangeRecords();
  take_groundwater_irrigation();
}

void richards_soil_model::take_groundwater_irrigation() {
  double** withdrawal = groundwater_withdrawal_.rows();
  if (withdrawal == nullptr) return;
  double** amounts = own_grid("irrigation_amounts");
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      double taken = 0;
      if (owned(r, c) && amounts != nullptr && irrigation_codes_ != nullptr &&
          irrigation_codes_[r][c] != nodata) {
        const IrrigationRule* rule = irrigation_->rule_at(irrigation_codes_[r][c]);
        const double a = amounts[r][c];
        if (rule != nullptr && rule->water_source == 1 && a > 0 && a != nodata) taken = a;
      }
      withdrawal[r][c] = taken;
    }
  }
}

double** richards_soil_model::own_grid(const char* identifier) {
  own_entry* e = entry(identifier);
  return e != nullptr ? e->grid.rows() : nullptr;
}

void richards_soil_model::sum_substep() {
  if (module_switch == 0) return;
  const int n = std::max(substep_count, 1);
  struct stat_source {
    table* t;
    double** grid;
    double factor;
  };
  double** sb1 = own_grid("SB_1_grid");
  double** sb2 = own_grid("SB_2_grid");
  double** directflow = own_grid("directflow");
  double** interflow = own_grid("interflow");
  double** river_in = own_grid("river_infiltration");
  double** river_out = own_grid("river_exfiltration");
  const stat_source sources[] = {
      {&sb1_, sb1, 1},
      {&sb2_, sb2, 1},
      {&root_, own_grid("ROOTgrid"), 1},
      {&infex_, own_grid("infiltration_excess"), double(n)},
      {&gwn_, own_grid("groundwater_recharge"), double(n)},
      {&macro_, own_grid("macropore_infiltration"), double(n)},
      {&substeps_, own_grid("number_of_substeps"), 1},
      {&infilt_, own_grid("total_infiltration"), double(n)},
      {&gwstand_, groundwater_distance_, 1},
      {&gwin_, river_in, double(n)},
      {&gwex_, river_out, double(n)},
      {&pond_, ponding_storage_, 1},
      {&qdrain_, own_grid("drainage_flow"), double(n)},
  };
  // Baseflow reaching the rivers [mm per model step]: with the groundwater
  // flow model its exfiltration, else the water leaving the saturated zone
  // less what irrigation pumped from it.
  double** withdrawal = groundwater_active_ == 0 ? groundwater_withdrawal_.rows() : nullptr;
  double** flow = groundwater_active_ != 0 ? river_out : baseflow_;
  auto river_baseflow = [&](int r, int c) {
    if (flow == nullptr) return 0.0;
    return n * flow[r][c] - (withdrawal != nullptr ? withdrawal[r][c] : 0.0);
  };

  // The cells go into each thread's exact partial sums; these are then
  // added, exactly, to the sums of the tables, the flow-time zones and the
  // baseflow. The results are the same bits for any thread count and strip
  // split.
  constexpr std::size_t kSources = sizeof(sources) / sizeof(sources[0]);
  constexpr std::size_t kGlacierChange = kSources, kBaseflow = kSources + 1, kThaw = kSources + 2;
  std::array<zone_statistics*, kSources + 3> tables{};
  for (std::size_t i = 0; i < kSources; ++i) {
    if (sources[i].grid != nullptr) tables[i] = sources[i].t->statistics.get();
  }
  tables[kGlacierChange] = sb2_glacier_change_.statistics.get();
  tables[kBaseflow] = flow != nullptr ? qb_.statistics.get() : nullptr;
  tables[kThaw] = temper_.statistics.get();
  substep_sums_.start(first_row, last_row, tables);
  const bool tables_on = substep_sums_.any_on();
  // Zones and baseflow sums exist once init_tracers built them.
  const bool zones_on = flow_zones_.allocated();
  const bool baseflow_on = !baseflow_sums_.empty();
  // Direct runoff n, sx, RelCellSum, then the same of the interflow, per
  // tracer (0 = water), subbasin and flow-time zone; weight, value and
  // effective weight of the baseflow per tracer and subbasin.
  const bool tracers_on = tracer_count > 0;
  if (zones_on) flow_zone_rows_.start(6);
  if (baseflow_on || tracers_on) baseflow_rows_.start(3);
  const bool glacier_change_on = substep_sums_.on(kGlacierChange) && glacier_grid_old_ != nullptr;

  if (tables_on || zones_on || baseflow_on || tracers_on) {
    const int r0 = first_row;
    const int r1 = last_row;
    region_exceptions errors;
#pragma omp parallel for schedule(runtime)
    for (int r = r0; r <= r1; ++r) {
      errors.run([&] {
        for (int c = 1; c <= ncols; ++c) {
          if (!owned(r, c)) continue;
          double g = 0;
          if (glacier_grid_ != nullptr && glacier_grid_[r] != nullptr) {
            g = std::clamp(glacier_grid_[r][c], 0.0, 1.0);
          }
          const int s = subbasin_of(r, c);
          const int zone = zone_of_cell(r, c);
          const double w = weight_of(r, c);
          if (zones_on) {
            exact_partial* zone_sums = flow_zone_rows_.slot(substep_zone_key(0, s, zone));
            flow_time_zones::water_terms(directflow[r][c], interflow[r][c], w, g, n,
                                         [&](bool inter, double cn, double sx, double rel) {
                                           exact_partial* p = zone_sums + (inter ? 3 : 0);
                                           p[0] += cn;
                                           p[1] += sx;
                                           p[2] += rel;
                                         });
          }
          // Baseflow of the subbasin, whether or not its table is written.
          if (baseflow_on) {
            exact_partial* p = baseflow_rows_.slot(substep_subbasin_key(0, s));
            p[0] += 1;
            p[1] += g < 1 ? (1 - g) * river_baseflow(r, c) * w : 0.0;
            p[2] += w;
          }
          if (tracers_on && g < 1) {
            book_tracers_of_cell(r, c, s, zone, w, 1 - g, directflow, interflow, river_out);
          }
          if (!tables_on) continue;
          double change = 0;
          if (glacier_change_on) {
            const double old_g = glacier_grid_old_[r][c], new_g = glacier_grid_[r][c];
            if (old_g != new_g && old_g >= 0 && new_g >= 0) change = (old_g - new_g) * sb2[r][c];
          }
          auto* z = substep_sums_.zone_sums(r, s);
          if (g < 1) {
            const double e = 1 - g;
            for (std::size_t i = 0; i < kSources; ++i) {
              if (substep_sums_.on(i)) {
                substep_sums_.add(z, i, r, c, sources[i].factor * sources[i].grid[r][c], e);
              }
            }
            substep_sums_.add(z, kGlacierChange, r, c, change, e);
            if (substep_sums_.on(kBaseflow)) substep_sums_.add(z, kBaseflow, r, c, river_baseflow(r, c), e);
            if (substep_sums_.on(kThaw)) substep_sums_.add(z, kThaw, r, c, heat_state_.thaw_depth[r][c], 1);
          }
          if (g > 0) {
            for (std::size_t i = 0; i < kSources; ++i) substep_sums_.add(z, i, r, c, 0, g);
            substep_sums_.add(z, kGlacierChange, r, c, change, g);
            substep_sums_.add(z, kBaseflow, r, c, 0, g);
          }
        }
      });
    }
    errors.rethrow();
    if (tables_on) substep_sums_.add_to_tables();
    if (zones_on) {
      flow_zone_rows_.for_each([&](std::int64_t key, const exact_partial* p) {
        const int t = static_cast<int>(key >> 48);
        const int s = static_cast<int>((key >> 24) & 0xffffff);
        const int zone = static_cast<int>(key & 0xffffff);
        flow_zones_.book_sums(t, s, zone, false, p[0], p[1], p[2]);
        flow_zones_.book_sums(t, s, zone, true, p[3], p[4], p[5]);
      });
    }
    if (baseflow_on || tracers_on) {
      baseflow_rows_.for_each([&](std::int64_t key, const exact_partial* p) {
        const auto t = static_cast<std::size_t>(key >> 32);
        const int s = static_cast<int>(key & 0xffffffff);
        (t == 0 ? baseflow_exact_ : soil_tracers_[t].baseflow_exact).add(s, p[0], p[1], p[2]);
      });
    }
  }

  // The next sub-step's loop starts new row sums, also on a strip of one row.
  if (flow_zones_.allocated()) flow_zones_.end_rows();
  baseflow_exact_.end_rows();
  for (int t = 1; t <= tracer_count; ++t) soil_tracers_[static_cast<std::size_t>(t)].baseflow_exact.end_rows();
}

void richards_soil_model::pass_unmodelled_glacier_water() {
  if (glacier_model_on_ || glacier_grid_ == nullptr || water_input_ == nullptr) return;
  const int count = zones_.zone_count;
  unmodelled_glacier_water_.assign(static_cast<std::size_t>(count) + 1, zone_stat_record{});
  exact_zone_records exact;
  exact.reset(count);
  std::vector<exact_zone_records> tracer_water(soil_tracers_.empty() ? 0 : soil_tracers_.size());
  for (std::size_t n = 1; n < tracer_water.size(); ++n) tracer_water[n].reset(count);
  for (int r = first_row; r <= last_row; ++r) {
    if (glacier_grid_[r] == nullptr) continue;
    for (int c = 1; c <= ncols; ++c) {
      if (!owned(r, c)) continue;
      const double w = weight_of(r, c);
      const double g = std::clamp(glacier_grid_[r][c], 0.0, 1.0);
      const double value = g > 0 && water_input_[r][c] > 0 ? g * water_input_[r][c] * w : 0.0;
      exact.add_cell(r, subbasin_of(r, c), 0, value, w);
      // The water carries the concentration it arrived with.
      for (std::size_t n = 1; n < tracer_water.size(); ++n) {
        tracer_water[n].add_cell(r, subbasin_of(r, c), 0, value * soil_tracers_[n].input[r][c], value);
      }
    }
  }
  exact.reduce_into(unmodelled_glacier_water_.data());
  std::vector<std::vector<zone_stat_record>> tracer_sums(tracer_water.size());
  for (std::size_t n = 1; n < tracer_water.size(); ++n) {
    tracer_sums[n].assign(static_cast<std::size_t>(count) + 1, zone_stat_record{});
    tracer_water[n].reduce_into(tracer_sums[n].data());
  }
  // Process 0 forms the runoff; the concentration adds it to Qg of the
  // glacierized subbasins as it adds the glacier model's runoff, with its
  // concentration in the tracer rows.
  if (rank != 0 || !runoff_.Qg.allocated()) return;
  for (int s = 1; s <= count; ++s) {
    const zone_stat_record& rec = unmodelled_glacier_water_[static_cast<std::size_t>(s)];
    if (static_cast<std::size_t>(s) < glacier_records_.size() &&
        glacier_records_[static_cast<std::size_t>(s)].glacierized != 0) {
      runoff_.Qg[0][s] = rec.effective_weight > 0 ? rec.value_sum / rec.effective_weight : 0.0;
      for (std::size_t n = 1; n < tracer_sums.size(); ++n) {
        const zone_stat_record& t = tracer_sums[n][static_cast<std::size_t>(s)];
        runoff_.Qg[static_cast<int>(n)][s] = t.effective_weight > 0 ? t.value_sum / t.effective_weight : 0.0;
      }
    }
  }
}

void richards_soil_model::run_after_substeps(std::int64_t minute, std::int64_t hour,
                                              std::int64_t day, std::int64_t month,
                                              std::int64_t year) {
  if (module_switch == 0) return;
  reduceRiverExchangeRecords();

  // This step's bookings of every process, summed exactly, go into the
  // zones of process 0, which alone keeps zones in transit and forms the
  // outlet values; the QB sums likewise.
  const int count = zones_.zone_count;
  if (flow_zones_.allocated()) flow_zones_.settle_step(rank == 0);
  if (!baseflow_sums_.empty()) baseflow_exact_.reduce_into(baseflow_sums_.data());
  pass_unmodelled_glacier_water();

  if (rank == 0 && runoff_.Qg.allocated()) {
    for (int s = 1; s <= count; ++s) {
      const std::size_t i = static_cast<std::size_t>(s);
      concentration_inputs in;
      in.dt_minutes = time_step;
      in.kelsqd = settings_.kelsqd[i];
      in.kelsqi = settings_.kelsqi[i];
      in.surface_routing = surface_routing_on_ != 0;
      in.glacierized = i < glacier_records_.size() && glacier_records_[i].glacierized != 0;
      in.baseflow_value = baseflow_sums_[i].value_sum;
      in.baseflow_weight = baseflow_sums_[i].effective_weight;
      if (i < glacier_runoff_.size()) glacier_runoff_[i] = in.glacierized ? runoff_.Qg[0][s] : 0.0;
      for (std::size_t n = 1; n < glacier_concentration_.size(); ++n) {
        if (i < glacier_concentration_[n].size() && static_cast<int>(n) <= runoff_.Qg.tracer_count()) {
          glacier_concentration_[n][i] = in.glacierized ? runoff_.Qg[static_cast<int>(n)][s] : 0.0;
        }
      }
      concentrate_subbasin(flow_zones_, runoff_, s, in);
      auto set = [&](table& t, double value) {
        if (t.records.size() <= i) return;
        zone_stat_record& rec = t.records[i];
        rec.weight_sum = rec.effective_weight = rec.area_share;
        rec.value_sum = rec.area_share * value;
      };
      set(qd_, runoff_.QDd[0][s]);
      set(qb_, runoff_.QBb[0][s]);
      set(qi_, runoff_.QIi[0][s]);
      set(qg_, runoff_.Qg[0][s]);
    }
  }

  struct ending {
    table* t;
    int reduce;
  };
  const ending endings[] = {{&gwstand_, 1}, {&gwn_, 1},   {&infilt_, 1}, {&macro_, 1},
                            {&substeps_, 1}, {&sb1_, 1},  {&sb2_, 1},    {&sb2_glacier_change_, 1},
                            {&root_, 1},    {&infex_, 1}, {&qd_, 0},     {&qi_, 0},
                            {&qb_, 0},      {&gwin_, 1},  {&gwex_, 1},   {&qg_, 0},
                            {&qdrain_, 1},  {&pond_, 1}};
  for (const ending& e : endings) {
    if (e.t->statistics) e.t->statistics->end_step(year, month, day, hour, minute, e.reduce);
  }
  if (temper_.statistics && heat_.method > 0) {
    temper_.statistics->end_step(year, month, day, hour, minute, 1);
  }
  end_tracer_step(minute, hour, day, month, year);

  for (const char* id :
       {"SB_1_grid", "SB_2_grid", "ROOTgrid", "theta", "hydraulic_heads", "geodetic_heads",
        "q_down", "groundwater_distance", "Theta_in_GWLEVEL", "groundwater_recharge",
        "macropore_infiltration", "number_of_substeps", "Capillar_Uprise", "Percolation",
        "groundwater_level", "infiltration_excess", "infiltration_saturation", "directflow",
        "interflow", "baseflow", "river_infiltration", "river_exfiltration", "ponding_storage",
        "drainage_flow", soil_heat_names::kTemperatureStack, soil_heat_names::kLiquidStack,
        soil_heat_names::kThawDepth, "upperIndexSnow", "SnowWaterEquivalentSolid",
        "SnowWaterEquivalentLiquid", "theta_Snow", "hydraulic_heads_Snow",
        "geodetic_height_Snow", "q_down_Snow", "SnowLayerThickness", "SnowDensity",
        "Temperature_Stack_Snow"}) {
    own_entry* e = entry(id);
    if (e == nullptr) continue;
    if (e->stack) {
      output_stack(e->index);
    } else {
      output_grid(e->index, 1, false);
    }
  }
}
