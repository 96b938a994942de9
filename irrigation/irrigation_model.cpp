// Irrigation model: section, grids, tables, wiring, step, flush and release;
// see irrigation_model.h.
#include "irrigation/irrigation_model.h"

#include <algorithm>
#include <filesystem>
#include <new>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/hru_list.h"
#include "framework/printf_string.h"
#include "framework/river_exchange_record.h"
#include "framework/statistics_registry.h"
#include "framework/zone_statistics.h"
#include "irrigation/irrigation_allocation.h"
#include "irrigation/irrigation_demand.h"
#include "parameters/irrigation_table.h"
#include "parameters/multilayer_landuse_record.h"
#include "routing/routing_descriptions.h"
#include "routing/routing_types.h"

namespace {

// Turns the irrigation rules of the cells into water amounts, cuts them to what reservoirs and
// rivers can deliver and adds them, with their tracers, to the precipitation grid. A step gathers
// the grids, lets process 0 compute demand, allocation and precipitation in that order, then
// scatters the results and writes the statistics. The routing arrays must be handed over before
// the first step for the allocation to take place. Between steps the model keeps the running
// amounts and the precipitation as it was before irrigation.
constexpr const char* kRoutingNeeded = "if irrigation is modelled, also routing has to be modelled!";
constexpr const char* kLineLabel = "Name des GWSTANDstatfiles fuer ";
constexpr const char* kSoilModule = "unsatzon_model";

}  // namespace

irrigation_model::irrigation_model(const ModuleContext& context, int& error_code)
    : submodel(context, "irrigation", true) {
  irrigation_table = context.irrigation_table;
  error_code = err::code_of([&] { construct(); });
}

irrigation_model::~irrigation_model() = default;

bool irrigation_model::hru_mode() const { return hru_list != nullptr && hru_list->count() > 0; }

// Errors leave this method as exceptions, which the constructor turns into error_code. The order
// matters: the two output entries are read from the control file before it is closed, the grid
// indices are looked up before the running state is registered, and the zone records are filled
// before the tables are built on them.
void irrigation_model::construct() {
  if (log == nullptr || grid_pool == nullptr) return;
  if (routing_only || hru_mode()) {
    // Nothing more is read: the section stays as the base left it.
    if (module_switch != 0) close_control_file();
    // With the switch at 0 the setters below ignore what they are given. In HRU mode the switch
    // keeps its value, which is why get_irrigation_demand and release also ask hru_mode().
    if (routing_only) module_switch = 0;
    return;
  }
  if (module_switch == 0) return;
  *log << "file irrigationclass.cpp, compiled at " << __DATE__ << ", " << __TIME__
       << DiagStream::kEndEntry;
  find_decomposition_grids();
  layers_ = landuse_layer_count(multilayer_landuse_table);
  // Entry 0 of the table carries the number of rules in its code field; the rules themselves start
  // at 1. Without a table the count is 0 and rule_of finds nothing.
  rule_count_ = irrigation_table != nullptr ? irrigation_table[0].code : 0;

  read_two_values(groundwater_file_, groundwater_code_, kLineLabel);
  read_two_values(surface_file_, surface_code_, kLineLabel);
  close_control_file();

  precipitation_ = pool_index("precipitation");
  codes_ = pool_index("irrigation_codes");
  max_pumping_ = pool_index("Max_Pumping");
  amounts_ = pool_index("irrigation_amounts");
  theta_ = pool_index("SB_1_grid");
  theta_low_ = pool_index("SBLOW_grid");
  theta_high_ = pool_index("SBHIGH_grid");
  etr_etp_ = pool_index("ETR2ETP");
  root_depth_ = pool_index(printf_string("%s%d", "root_depth", 1));
  // The weights are optional: without this grid the index is not positive and cell_weight_grid
  // stays as it is.
  weights_ = find_grid("RelCellArea", false);
  // Needs amounts_, because the file name and write mode of the kept grid are derived from that
  // grid.
  register_running_state();
  // Process 0 weighs every cell of the model, also those of other processes.
  if (weights_ > 0) {
    whole_weights_ = MPIGatherGridCopy(weights_, nullptr);
    // cell_weight_grid only borrows these rows; whole_weights_ owns them and has to live as long
    // as the pointer is in use.
    if (whole_weights_) cell_weight_grid = whole_weights_.rows();
  }

  try {
    // Records run from 0 to zone_count, with record 0 holding the total over all zones, hence the
    // extra element.
    const auto n = static_cast<std::size_t>(std::max(zone_count, 0)) + 1;
    groundwater_records_.assign(n, zone_stat_record{});
    surface_records_.assign(n, zone_stat_record{});
    irrigation_records_.assign(n, irrigation_record{});
  } catch (const std::bad_alloc&) {
    memory_error(1);
  }
  for (int z = 0; zone_records != nullptr && z <= zone_count; ++z) {
    for (auto* records : {&groundwater_records_, &surface_records_}) {
      (*records)[static_cast<std::size_t>(z)].zone_code = zone_records[z].zone_code;
      (*records)[static_cast<std::size_t>(z)].area_share = zone_records[z].area_share;
    }
    // The allocation reads both fields: the code names a subbasin in its error message, and the
    // share converts mm between subbasins, with the share of record 0 as the total area.
    irrigation_records_[static_cast<std::size_t>(z)].zone_code = zone_records[z].zone_code;
    irrigation_records_[static_cast<std::size_t>(z)].area_share = zone_records[z].area_share;
  }
  build_table(groundwater_table_, groundwater_records_, groundwater_file_, groundwater_code_,
              "irrigation water amount from groundwater [mm]");
  build_table(surface_table_, surface_records_, surface_file_, surface_code_,
              "irrigation water amount from  surface water [mm]");
}

// The table receives records.data() and works on that memory, so the vector must not grow or be
// cleared while the table exists. allocate_and_scale depends on this sharing when it resets the
// surface sums directly.
void irrigation_model::build_table(std::unique_ptr<zone_statistics>& table,
                                  std::vector<zone_stat_record>& records,
                                  const std::string& file_name, int code, const std::string& title) {
  std::string name_of_file = file_name;
  int error = 0;
  table = std::make_unique<zone_statistics>(
      error, *log, registry_, registry_capacity_, cell_weight_grid, nrows, ncols, records.data(),
      zone_count, code, 4, name_of_file, default_output_directory, output_list_count,
      output_list_codes, time_step < 60);
  // The constructor reports failure through its error argument; throwing the code here keeps the
  // header from being written to a table that failed.
  if (error != 0) throw error;
  table->write_header(title, name, registry_, registry_capacity_);
}

// --- Wiring ------------------------------------------------------------------

void irrigation_model::routing_missing(const char* head, const char* what) {
  ::fatal(*log, irrigation::kRoutingCode, head, what);
}

void irrigation_model::set_runoff_arrays(double** arrays) {
  if (module_switch != 0) runoff_arrays_ = arrays;
}

// The pointer leads into irrigation_records_, whose contents are rewritten in every step and
// cleared in release(), so a caller must not use it after that.
irrigation_record* irrigation_model::get_irrigation_demand() {
  if (module_switch == 0 || hru_mode() || irrigation_records_.empty()) return nullptr;
  return irrigation_records_.data();
}

void irrigation_model::set_river_exchange_records(river_exchange_record* records) {
  if (module_switch != 0) exchange_ = records;
}

// Element 0 of maxirrig holds the river water per subbasin, and elements from 1 on hold the
// concentration of the tracer with that number. Both pointers are kept, not copied, and the step
// writes into their element 0.
void irrigation_model::set_max_irrigation_arrays(tracer_arrays* maxirrig,
                                                tracer_arrays* from_reservoirs) {
  if (module_switch == 0) return;
  // Only process 0 allocates: the routing runs there alone.
  if (rank == 0 && log != nullptr) {
    if (maxirrig == nullptr) routing_missing(kRoutingNeeded, "\n(Adress of array maxirrig[] is NULL\n");
    if (from_reservoirs == nullptr) {
      routing_missing(kRoutingNeeded, "\n(Adress of array maxirrigFromReservoirs[] is NULL\n");
    }
  }
  maxirrig_ = maxirrig;
  maxirrig_reservoirs_ = from_reservoirs;
}

// A null target is reported on process 0 only; the other processes never run the allocation that
// follows it.
void irrigation_model::set_routing_target(routing_target_arrays* target) {
  if (module_switch == 0) return;
  if (rank == 0 && log != nullptr && target == nullptr) {
    routing_missing("if irrigation is modelled, also routing has to be modelled! ",
                    "\n(Adress of array routing-target is NULL)\n");
  }
  routing_target_ = target;
}

void irrigation_model::set_abfrel(routing_area_shares* shares) {
  if (module_switch == 0) return;
  if (rank == 0 && log != nullptr && shares == nullptr) {
    routing_missing(kRoutingNeeded, " \n(Adress of array abfrel is NULL)\n");
  }
  abfrel_ = shares;
}

// --- Tracers -----------------------------------------------------------------

void irrigation_model::init_tracers(int& error_code, int count, const TracerInfo* settings,
                                   statistics_registry* registry, int registry_size) {
  error_code = 0;
  if (!stepping()) return;
  submodel::init_tracers(error_code, count, settings, registry, registry_size);
  if (error_code != 0) return;
  error_code = err::code_of([&] {
    // Tracers count from 1, so element 0 stays unused. The size is taken after the base call,
    // which has to succeed first.
    input_tracer_.assign(static_cast<std::size_t>(std::max(tracer_count, 0)) + 1, 0);
    for (int n = 1; n <= tracer_count; ++n) {
      input_tracer_[static_cast<std::size_t>(n)] =
          pool_index(printf_string("concflux_tracer_%1d_%s", n, "input"));
    }
  });
}

// Until this has run, soil_tracer_ is empty and the step gathers no soil grids; groundwater
// irrigation then leaves the tracer flux of a cell unchanged.
void irrigation_model::link_soil_tracer_grids() {
  if (!stepping() || tracer_count < 1) return;
  soil_tracer_.assign(static_cast<std::size_t>(tracer_count) + 1, 0);
  for (int n = 1; n <= tracer_count; ++n) {
    soil_tracer_[static_cast<std::size_t>(n)] =
        pool_index(printf_string("concstor_tracer_%d_%s", n, kSoilModule));
  }
}

void irrigation_model::release_tracers() {
  if (!stepping()) return;
  submodel::release_tracers();
  soil_tracer_.clear();
  input_tracer_.clear();
}

// --- Grids over the processes -----------------------------------------------

irrigation_model::field irrigation_model::gather(int index) {
  // Keeps the pool's own rows beside the whole copy, because scatter() needs both: the copy to
  // send from and the pool rows to receive into.
  field f;
  f.index = index;
  f.pool = grid_pool[index].grid;
  f.whole = MPIGatherGridCopy(index, nullptr);
  return f;
}

void irrigation_model::scatter(field& f) {
  // Without a decomposition the step has worked on the pool's grid itself, so there is nothing to
  // bring back.
  if (!decomposed_strips().distributed()) return;
  if (rank == 0 && f.whole) {
    // The cells of process 0 itself never travel.
    for (int r = 1; r <= nrows; ++r) {
      const double* owners = mpi_regions_grid != nullptr ? mpi_regions_grid[r] : nullptr;
      if (owners == nullptr || f.pool[r] == nullptr) continue;
      for (int c = 1; c <= ncols; ++c) {
        if (owners[c] == 0) f.pool[r][c] = f.whole[r][c];
      }
    }
  }
  // All processes have to reach this call: process 0 passes the whole grid, the others pass the
  // pool rows that take their part.
  MPIScatterGrid(f.index, rank == 0 && f.whole ? f.whole.rows() : f.pool);
}

// --- Running state over a warm start -----------------------------------------

void irrigation_model::register_running_state() {
  std::string file = grid_pool[amounts_].file_name;
  const auto slash = file.find_last_of("/\\");
  const auto dot = file.find_last_of('.');
  // The kept grid takes the amounts grid's extension (".asc" where it has
  // none): binary state named ".bin" keeps a ".bin" companion.
  std::string extension = ".asc";
  // A dot counts only behind the last slash. "out/am.bin" becomes "out/am_running.bin", while
  // "run.1/am" has its dot in the directory and becomes "run.1/am_running.asc".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    extension = file.substr(dot);
    file.resize(dot);
  }
  file += "_running" + extension;
  // The kept grid is written at the end of the run only if the amounts grid is; otherwise its code
  // is 0 and store_running_state() returns at once.
  const int write_code =
      grid_pool[amounts_].write_mode == write_code::kEndOfRun ? write_code::kEndOfRun : 0;
  // Holds only the rows of this process, unlike running_, which covers the whole model on process
  // 0. Rows outside first_row..last_row must not be touched.
  running_store_ = matrix(first_row, last_row, 1, ncols, nrows);
  for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
    for (int c = 1; c <= ncols; ++c) running_store_[r][c] = nodata;
  }
  running_index_ = register_grid({.identifier = "irrigation_running",
                                  .file_name = file,
                                  .grid = running_store_.rows(),
                                  .write_code = write_code,
                                  .first_row = first_row,
                                  .last_row = last_row});
}

void irrigation_model::read_running_state(int soil_read_switch) {
  if (!stepping() || running_index_ <= 0) return;
  // Only soil read switches 1 and 3 load the state. Otherwise running_ stays empty and the first
  // step seeds it from the amounts grid.
  if (soil_read_switch != 1 && soil_read_switch != 3) return;
  const std::string file = grid_pool[running_index_].file_name;
  std::string path = file;
  // The prefixed path serves only the existence test and the warning; read_grid gets the plain
  // name together with its state flag.
  prefix_path(initial_state_directory, path);
  // Every process sees the same directory, so all of them take the same way.
  if (!std::filesystem::exists(path)) {
    *log << "WARNING: " << path << " not found: the running demand irrigations start from "
         << "\"irrigation_amounts\" as at a cold start (module " << name << ")"
         << DiagStream::kEndEntry;
    return;
  }
  read_grid(file, running_store_, {.allocate = false, .verbose = true, .state = true});
  // Gathered before the rank test, since the other processes have to contribute their rows. If no
  // whole copy comes back, the rows read here are used directly.
  Matrix whole = MPIGatherGridCopy(running_index_, nullptr);
  if (rank != 0) return;
  double** source = whole ? whole.rows() : running_store_.rows();
  // Once running_ exists, run_timestep() no longer seeds it from the amounts grid, so the amounts
  // read here go into the first step.
  running_ = matrix(1, nrows, 1, ncols, nrows);
  for (int r = 1; r <= nrows; ++r) {
    if (source[r] == nullptr) continue;
    std::copy(source[r] + 1, source[r] + ncols + 1, running_[r] + 1);
  }
}

// The running amounts of process 0 go to the rows of their owners, so that
// the grid's end-of-run output holds them.
void irrigation_model::store_running_state() {
  if (running_index_ <= 0 || grid_pool[running_index_].write_mode != write_code::kEndOfRun) return;
  double** own = running_store_.rows();
  if (rank == 0 && running_) {
    for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
      // Columns count from 1: the range begins at element 1 and ends one past ncols.
      std::copy(running_[r] + 1, running_[r] + ncols + 1, own[r] + 1);
    }
  }
  if (decomposed_strips().distributed()) {
    MPIScatterGrid(running_index_, rank == 0 && running_ ? running_.rows() : own);
  }
  output_grid(running_index_, 1, false);
}

// --- Booking -----------------------------------------------------------------

double irrigation_model::cell_weight(double** weights, int r, int c) const {
  // A missing grid, a missing row or a no-data weight counts as 1, so such a cell enters the sums
  // with full weight instead of dropping out.
  if (weights == nullptr || weights[r] == nullptr) return 1.0;
  const double w = weights[r][c];
  return w > zone_statistics::kNoData ? w : 1.0;
}

// Books a cell twice, for its zone and for the total in record 0. With 5 mm and a weight of 0.5,
// each record gains 2.5 in amount_sum, 0.5 in area_sum and 1 in weight_sum.
void irrigation_model::book_surface(double** weights, int r, int c, int z, double amount) {
  surface_table_->add_value(r, c, z, amount, 1);
  const double w = cell_weight(weights, r, c);
  for (std::size_t i : {static_cast<std::size_t>(z), std::size_t{0}}) {
    irrigation_record& record = irrigation_records_[i];
    record.weight_sum += 1;
    record.amount_sum += amount * w;
    record.area_sum += w;
    // A cell of zone index 0 already went into the total; a second pass would count it twice.
    if (z == 0) break;
  }
}

void irrigation_model::clear_surface_sums() {
  for (irrigation_record& record : irrigation_records_) {
    record.weight_sum = 0;
    record.amount_sum = 0;
    record.area_sum = 0;
  }
}

// Maps a zone code to its record index. The fraction is cut off, and a code outside
// 0..highest_zone_code gives 0, so its cells count only in the total.
int irrigation_model::zone_index(double zone_value) const {
  const int code = static_cast<int>(zone_value);
  if (zone_ranks == nullptr || code < 0 || code > highest_zone_code) return 0;
  return zone_ranks[code];
}

const IrrigationRule* irrigation_model::rule_of(double code_value) const {
  // Written as a negation so that NaN is refused along with codes below 1, before the cast to an
  // integer.
  if (irrigation_table == nullptr || !(code_value >= 1)) return nullptr;
  const auto w = static_cast<std::int64_t>(code_value);
  if (w > rule_count_) return nullptr;
  return &irrigation_table[w];
}

// --- Step --------------------------------------------------------------------

void irrigation_model::run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                   std::int64_t month, std::int64_t year) {
  if (!stepping()) return;
  set_current_time(minute, hour, day, month, year);
  for (int n = 1; n <= tracer_count; ++n) {
    if (zone_statistics* t = tracer_statistics(n)) t->reset_step();
  }
  // The sums of the last step have to go first, because the cells are added up anew below.
  groundwater_table_->reset_step();
  surface_table_->reset_step();
  clear_surface_sums();

  // Every grid process 0 reads or writes, whole on process 0.
  field zone = gather(1);
  field codes = gather(codes_);
  field precipitation = gather(precipitation_);
  field amounts = gather(amounts_);
  std::vector<field> flux(static_cast<std::size_t>(tracer_count) + 1);
  std::vector<field> input(flux.size());
  std::vector<field> soil(flux.size());
  for (int n = 1; n <= tracer_count; ++n) {
    const auto i = static_cast<std::size_t>(n);
    flux[i] = gather(flux_grid_index(n));
    input[i] = gather(input_tracer_.at(i));
    if (i < soil_tracer_.size() && soil_tracer_[i] > 0) soil[i] = gather(soil_tracer_[i]);
  }
  field theta = gather(theta_);
  field low = gather(theta_low_);
  field high = gather(theta_high_);
  field ratio = gather(etr_etp_);
  field pumping = gather(max_pumping_);
  field root = gather(root_depth_);
  // Whether the precipitation holds a new step's values is said by the
  // objects that write it (the same count on every process).
  const std::uint64_t refresh_count = grid_pool[precipitation_].refresh_count;
  // The first step has no count to compare with and is taken as refreshed, so raw_precipitation_
  // is filled before it is ever read.
  const bool refreshed = !seen_refresh_ || *seen_refresh_ != refresh_count;
  seen_refresh_ = refresh_count;

  if (rank == 0) {
    double** weights = cell_weight_grid;
    // Demand per cell.
    double** a = amounts.rows();
    const double* const* th = theta.rows();
    // The running amount of each cell is the model's own state: the grid
    // "irrigation_amounts" is only its output, which the soil model may
    // clear between steps. It starts from the grid's values.
    if (!running_) {
      // Happens once, and only if no running state was read at a warm start.
      running_ = matrix(1, nrows, 1, ncols, nrows);
      for (int r = 1; r <= nrows; ++r) {
        if (a[r] == nullptr) continue;
        std::copy(a[r] + 1, a[r] + ncols + 1, running_[r] + 1);
      }
    }
    for (int r = 1; r <= nrows; ++r) {
      if (row_extents == nullptr || zone.rows()[r] == nullptr || a[r] == nullptr) continue;
      const int first = std::max(row_extents[r].first_col, 1);
      const int last = std::min(row_extents[r].last_col, ncols);
      for (int c = first; c <= last; ++c) {
        const double zv = zone.rows()[r][c];
        // The negation also sends NaN zones to no-data.
        if (!(zv > nodata)) {
          a[r][c] = nodata;
          continue;
        }
        const int z = zone_index(zv);
        const IrrigationRule* rule = rule_of(codes.rows()[r][c]);
        if (rule == nullptr || rule->control_kind < 1) {
          a[r][c] = 0;
          // Cells without irrigation are booked with 0 in both tables, so that they still count in
          // the zone means.
          groundwater_table_->add_value(r, c, z, 0, 1);
          book_surface(weights, r, c, z, 0);
          continue;
        }
        const irrigation::cell_state cell{.amount = running_[r][c],
                                          .theta = th[r][c],
                                          .theta_low = low.rows()[r][c],
                                          .theta_high = high.rows()[r][c],
                                          .etr_etp = ratio.rows()[r][c],
                                          .root_depth = root.rows()[r][c]};
        double amount = irrigation::cell_amount(*rule, cell, month, day, time_step);
        if (rule->water_source == 1) {
          // Groundwater is limited here, cell by cell, by the pumping grid. Surface water is
          // limited later per subbasin, once the demand of all cells is summed.
          amount = std::min(amount, pumping.rows()[r][c]);
          groundwater_table_->add_value(r, c, z, amount, 1);
          book_surface(weights, r, c, z, 0);
        } else if (rule->water_source == 2) {
          groundwater_table_->add_value(r, c, z, 0, 1);
          book_surface(weights, r, c, z, amount);
        }
        a[r][c] = amount;
      }
    }
    // The allocation must come before the precipitation: it lowers the amounts in place, and only
    // the lowered ones may be added as water.
    allocate_and_scale(zone.rows(), codes.rows(), a, weights);
    add_to_precipitation(zone.rows(), codes.rows(), a, precipitation.rows(), refreshed, flux, input,
                         soil);
    for (int r = 1; r <= nrows; ++r) {
      if (a[r] == nullptr) continue;
      // Taken after the scaling, so a running demand irrigation goes on with the reduced amount.
      // An amount cut from 4 to 2.5 mm is repeated as 2.5; one cut to 0 is computed anew if the
      // start test holds in the next step.
      std::copy(a[r] + 1, a[r] + ncols + 1, running_[r] + 1);
    }
  }

  scatter(precipitation);
  scatter(amounts);
  store_running_state();
  for (int n = 1; n <= tracer_count; ++n) scatter(flux[static_cast<std::size_t>(n)]);
  // Output follows the scatter, since before it the pool rows of the processes do not yet hold
  // this step's amounts.
  output_grid(amounts_, 1, false);
  groundwater_table_->end_step(year, month, day, hour, minute);
  surface_table_->end_step(year, month, day, hour, minute);
  for (int n = 1; n <= tracer_count; ++n) {
    if (zone_statistics* t = tracer_statistics(n)) t->end_step(year, month, day, hour, minute);
    output_grid(flux_grid_index(n), 1, false);
  }
}

void irrigation_model::allocate_and_scale(double** zone, double** codes, double** amounts,
                                         double** weights) {
  // Without the routing arrays there is no supply to compare with, and the demand stays as it was
  // computed.
  if (maxirrig_ == nullptr || maxirrig_reservoirs_ == nullptr || maxirrig_->empty() ||
      maxirrig_reservoirs_->empty()) {
    return;
  }
  const auto needed = static_cast<std::size_t>(zone_count) + 1;
  // The allocation indexes both arrays from 0 to zone_count without checks of its own, so their
  // length is tested here.
  if ((*maxirrig_)[0].size() < needed || (*maxirrig_reservoirs_)[0].size() < needed) {
    ::fatal(*log, irrigation::kRoutingCode, "the routing's irrigation arrays hold ",
            (*maxirrig_)[0].size(), " subbasins, the zone grid ", needed);
  }
  irrigation::allocation_input in;
  in.subbasins = zone_count;
  in.records = irrigation_records_.data();
  // Without a target each withdrawal lowers only the subbasin's own channel and none below it.
  in.downstream = routing_target_ != nullptr ? &routing_target_->downstream : nullptr;
  // The routing's own arrays are passed, so afterwards they hold the coverage and the reservoir
  // withdrawal instead of the water available.
  in.river = (*maxirrig_)[0].data();
  in.reservoir = (*maxirrig_reservoirs_)[0].data();
  in.exchange = exchange_;
  in.step_minutes = time_step;
  const irrigation::allocation_result result = irrigation::allocate_surface_water(in, log);
  // Without a shortage the reservoirs covered the whole demand and each scale is 1, so the first
  // booking stands.
  if (!result.shortage) return;

  // Scale the surface-water amounts to the water taken; book the table
  // again as the demand did, so that the records hold the scaled amounts.
  clear_surface_sums();
  // Only the sums are reset; zone code and area share stay. The groundwater table is left alone,
  // as its amounts do not change here.
  for (zone_stat_record& record : surface_records_) {
    record.weight_sum = 0;
    record.value_sum = 0;
    record.effective_weight = 0;
  }
  for (int r = 1; r <= nrows; ++r) {
    if (row_extents == nullptr || zone[r] == nullptr || amounts[r] == nullptr) continue;
    const int first = std::max(row_extents[r].first_col, 1);
    const int last = std::min(row_extents[r].last_col, ncols);
    for (int c = first; c <= last; ++c) {
      if (!(zone[r][c] > 0)) continue;
      const int z = zone_index(zone[r][c]);
      const IrrigationRule* rule = rule_of(codes[r][c]);
      if (rule != nullptr && rule->control_kind >= 1 && rule->water_source == 2) {
        // With a demand of 4 mm, 1 mm from reservoirs and 1.5 mm of river water, coverage is 1.5 /
        // 3 = 0.5 and the scale (1 + 0.5 × 3) / 4 = 0.625, so a cell asking for 4 mm gets 2.5.
        amounts[r][c] *= result.scale[static_cast<std::size_t>(z)];
        book_surface(weights, r, c, z, amounts[r][c]);
      } else if (rule == nullptr || rule->control_kind < 1 || rule->water_source == 1) {
        // These cells are booked with 0 again because the reset above also removed their weights.
        book_surface(weights, r, c, z, 0);
      }
    }
  }
}

void irrigation_model::add_to_precipitation(double** zone, double** codes, double** amounts,
                                           double** precipitation, bool refreshed,
                                           std::vector<field>& flux, std::vector<field>& input,
                                           std::vector<field>& soil) {
  if (!raw_precipitation_) raw_precipitation_ = matrix(1, nrows, 1, ncols, nrows);
  for (int r = 1; r <= nrows; ++r) {
    if (row_extents == nullptr || zone[r] == nullptr || precipitation[r] == nullptr) continue;
    const int first = std::max(row_extents[r].first_col, 1);
    const int last = std::min(row_extents[r].last_col, ncols);
    for (int c = first; c <= last; ++c) {
      if (!(zone[r][c] > 0)) continue;
      const double code = codes[r][c];
      // Code 0 does not end here: it finds no rule further down and takes the branch for cells
      // without irrigation.
      if (!(code >= 0) || static_cast<std::int64_t>(code) > rule_count_) {
        // A cell without an irrigation rule passes the input's tracers on:
        // the modules after this one take their input concentration from
        // this grid on every cell.
        for (int n = 1; n <= tracer_count; ++n) {
          const auto i = static_cast<std::size_t>(n);
          flux[i].rows()[r][c] = input[i].rows()[r][c];
        }
        continue;
      }
      const int z = zone_index(zone[r][c]);
      // A grid not refreshed since the last step still holds what was
      // written then: irrigate the value it had before, whatever the
      // values (a refreshed value may equal last step's sum bit for bit).
      double p = precipitation[r][c];
      if (refreshed) {
        raw_precipitation_[r][c] = p;
      } else {
        // With 2 mm of rain and 3 mm of irrigation the grid holds 5. If it is not refreshed, the
        // next step starts from 2 again; starting from 5 would add the irrigation a second time.
        p = raw_precipitation_[r][c];
      }
      if (p == nodata) continue;
      const double a = amounts[r][c];
      const IrrigationRule* rule = rule_of(code);
      for (int n = 1; n <= tracer_count; ++n) {
        const auto i = static_cast<std::size_t>(n);
        double& out = flux[i].rows()[r][c];
        const double in = input[i].rows()[r][c];
        if (a > 0 && rule != nullptr) {
          if (rule->water_source == 1 && soil[i].rows() != nullptr) {
            // Groundwater brings the concentration of the soil grid, mixed with that of the
            // precipitation by the amounts a and p.
            out = weighted_mean(in, soil[i].rows()[r][c], p, a);
          } else if (rule->water_source == 2 && maxirrig_ != nullptr && i < maxirrig_->size() &&
                     static_cast<std::size_t>(z) < (*maxirrig_)[i].size()) {
            // Surface water brings the concentration the routing gives for the subbasin. If that
            // array is too short for the zone, the flux grid keeps its value.
            out = weighted_mean(in, (*maxirrig_)[i][static_cast<std::size_t>(z)], p, a);
          }
        } else {
          // A cell with neither rain nor irrigation carries no water, so its input concentration
          // is set to 0.
          out = p > 0 ? in : 0.0;
        }
        // Weighted with the water of the cell, so that a wet cell counts more in the zone's
        // concentration than a nearly dry one.
        if (zone_statistics* t = tracer_statistics(n)) t->add_value(r, c, z, out, p + a);
      }
      precipitation[r][c] = p + a;
    }
  }
}

// --- End ---------------------------------------------------------------------

void irrigation_model::flush_buffers() {
  if (!stepping()) return;
  if (groundwater_table_) groundwater_table_->write_rows();
  if (surface_table_) surface_table_->write_rows();
  for (int n = 1; n <= tracer_count; ++n) {
    if (zone_statistics* t = tracer_statistics(n)) t->write_rows();
  }
}

void irrigation_model::release() {
  if (!hru_mode() && module_switch != 0) {
    for (auto* table : {&groundwater_table_, &surface_table_}) {
      // The tables work on the record vectors, so they have to go before the vectors are cleared
      // below.
      if (*table) (*table)->release();
      table->reset();
    }
    groundwater_records_.clear();
    surface_records_.clear();
    irrigation_records_.clear();
    raw_precipitation_.reset();
    running_.reset();
    // The pool was given the rows of running_store_, so the grid is taken out of it before that
    // memory is freed.
    if (running_index_ > 0) release_grid(running_index_);
    running_index_ = 0;
    running_store_.reset();
    // Cleared only if it points to the rows freed next; a weight grid from elsewhere is left in
    // place.
    if (whole_weights_ && cell_weight_grid == whole_weights_.rows()) cell_weight_grid = nullptr;
    whole_weights_.reset();
  }
  submodel::release();
}
