// Interception model: section, grids, tables, tracer hooks and the step;
// see interception_model.h.
#include "evaporation/interception_model.h"

#include <algorithm>
#include <vector>

#include "evaporation/et_settings.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/hru_list.h"
#include "framework/owned_cells.h"
#include "framework/printf_string.h"
#include "framework/region_exceptions.h"
#include "framework/statistics_registry.h"
#include "framework/zone_statistics.h"
#include "parameters/landuse_record.h"
#include "parameters/multilayer_landuse_record.h"

namespace {

// The number carries two choices. Its last digit selects the demand in evaporate: 1 the potential
// transpiration, 2 the potential interception evaporation. Its size selects the input in
// bind_inputs: below 10 the snow cover outflow comes first, above it the precipitation is taken
// directly.
bool supported(int method) {
  switch (method) {
    case 1: case 2: case 11: case 12: case 21: case 22: case 31: case 32: return true;
    default: return false;
  }
}

}  // namespace

interception_model::interception_model(const ModuleContext& context, int& error_code)
    : submodel(context, "interception_model", true) {
  // Failures inside construct are thrown and err::code_of turns them into error_code. The caller
  // has to test that code, because the object exists even when construct stopped halfway.
  error_code = err::code_of([&] { construct(); });
}

interception_model::~interception_model() = default;

void interception_model::construct() {
  if (log == nullptr || grid_pool == nullptr) return;
  if (stays_off()) return;
  *log << "file " << "interzeptionsmodellklasse.cpp" << ", compiled at " << __DATE__ << ", "
       << __TIME__ << DiagStream::kEndEntry;
  find_decomposition_grids();
  // The order of the next steps matters: the layer count sizes the vectors in bind_inputs and
  // register_layer_grids, and the section supplies the method that picks the input grid as well as
  // the file names and write codes of the outputs.
  layers_ = landuse_layer_count(multilayer_landuse_table);
  read_section();
  close_control_file();
  bind_inputs();
  if (has_snow_canopy()) bind_canopy_inputs();
  elevation_ = pool_grid(get_grid("[elevation_model]"));
  register_layer_grids();
  if (has_snow_canopy()) register_canopy_grids();
  // The glacier grid is optional and the first name found wins. With neither, glacier_ gets no
  // grid here, and the step counts a cell without that grid as free of glacier.
  if (const int g = find_grid("GlacierizedCells", false); g > 0) {
    glacier_ = grid_pool[g].grid;
  } else if (const int i = find_grid("ice_firn", false); i > 0) {
    glacier_ = grid_pool[i].grid;
  }
  if (hru_list != nullptr && hru_list->count() > 0) {
    hru_ = pool_grid(get_grid("HydrologicResponseUnits"));
    hru_master_ = pool_grid(get_grid("MasterHydrologicResponseUnits"));
  }
}

// --- Section -----------------------------------------------------------------

void interception_model::read_section() {
  read_value(method_, " method for ");
  if (!supported(method_)) {
    ::fatal(*log, kMethodCode, "method ", method_,
            " is not supported in interception model (use one of 1, 2, 11, 12, 21, 22, 31, 32)");
  }
  read_value(throughfall_file_, "name outflow grid for ");
  read_value(throughfall_write_, "write code outflow grid for ");
  read_two_values(throughfall_stat_file_, throughfall_stat_, "name outflow statistics file for ");
  read_value(evaporation_file_, "name potential interception evaporation grid for ");
  read_value(evaporation_write_, "write code potential interception evaporation grid for ");
  read_two_values(evaporation_stat_file_, evaporation_stat_,
                  "name potential interception statistics file for ");
  read_value(storage_file_, "name interception storage grid for ");
  read_value(storage_write_, "write code interception storage grid for ");
  read_two_values(storage_stat_file_, storage_stat_,
                  "name interception storage statistics file for ");
  read_value(max_thickness_,
             "parameter interception storage maximum water layer thickness for ");
  read_value(grid_read_parameter, "readgrid parameter for ");
  if (has_snow_canopy()) read_canopy_section();
}

// --- Inputs ------------------------------------------------------------------

void interception_model::bind_inputs() {
  // One slot more than there are layers, so that the index equals the layer number. Slot 0 stays
  // null for the grids bound in the first loop; the three kinds bound in the second loop also have
  // a grid numbered 0.
  const auto size = static_cast<std::size_t>(layers_) + 1;
  for (auto* v : {&landuse_, &lai_, &coverage_, &roughness_, &canopy_resistance_,
                  &interception_resistance_, &pot_transpiration_, &pot_interception_,
                  &real_transpiration_}) {
    v->assign(size, nullptr);
  }
  for (int k = 1; k <= layers_; ++k) {
    const std::string n = std::to_string(k);
    const auto i = static_cast<std::size_t>(k);
    landuse_[i] = pool_grid(get_grid("landuse" + n));
    lai_[i] = pool_grid(get_grid("leaf_area_index" + n));
    coverage_[i] = pool_grid(get_grid("vegetation_coverage_degree" + n));
    roughness_[i] = pool_grid(get_grid("RoughnessLength" + n));
    canopy_resistance_[i] = pool_grid(get_grid("SurfaceCanopyResistance" + n));
    interception_resistance_[i] = pool_grid(get_grid("SurfaceIntercepResistance" + n));
  }
  for (int l = 0; l <= layers_; ++l) {
    const std::string n = std::to_string(l);
    const auto i = static_cast<std::size_t>(l);
    pot_transpiration_[i] = pool_grid(get_grid("pot_transpiration" + n));
    pot_interception_[i] = pool_grid(get_grid("potential_InterceptionEvap" + n));
    real_transpiration_[i] = pool_grid(get_grid("real_transpiration" + n));
  }
  // "ungueltiger_Name" is a name no grid bears: neither of the first two
  // is a missing-grid failure naming all three.
  input_ = method_ < 10
               ? pool_grid(get_grid_of_three("snowcover_outflow", "precipitation", "ungueltiger_Name"))
               : pool_grid(get_grid("precipitation"));
}

// --- Outputs -----------------------------------------------------------------

void interception_model::register_output(layer_output& o, const std::string& identifier,
                                                int write_code, bool read_storage) {
  // Each grid takes the lowest free entry, searched afresh: the entries
  // after a free one may belong to other modules.
  const int index = lowest_free_pool_index(grid_pool);
  if (index >= grid_pool_table::kFullIndex) {
    ::fatal(*log, err::kPoolFull, "no free grid left", grid_pool_table::kFullIndex);
  }
  // The storage is a state the next step builds on, so it can be read back from its file. The
  // other outputs are computed anew in the step and need no more than the start values below.
  if (read_storage) {
    read_grid(o.file_name, o.grid, {.verbose = true, .state = true});
  } else {
    o.grid = matrix(first_row, last_row, 1, ncols, nrows);
    for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
      for (int c = 1; c <= ncols; ++c) o.grid[r][c] = nodata;
    }
    // Every cell with a zone value starts at 0, also those of other
    // processes in shared rows.
    owned_cells(first_row, last_row, nrows, ncols, row_extents, reference_grid, nullptr, rank, nodata)
        .for_each([&](int r, int c) { o.grid[r][c] = 0; });
  }
  o.index = register_grid({.index = index,
                           .identifier = identifier,
                           .file_name = o.file_name,
                           .grid = o.grid.rows(),
                           .write_code = write_code,
                           .first_row = first_row,
                           .last_row = last_row});
}

void interception_model::build_statistics(layer_output& o, const std::string& table_name,
                                                 int code) {
  // The table sums into its own copy of the zone records.
  o.records.assign(static_cast<std::size_t>(std::max(zone_count, 0)) + 1, zone_stat_record{});
  // Entries 0 to zone_count are copied, hence the size zone_count + 1. Code, share and weight are
  // taken over; the other fields keep their initial values, so no sums come along from the model's
  // records. Without zone records the entries stay as initialised.
  for (int z = 0; zone_records != nullptr && z <= zone_count; ++z) {
    zone_stat_record& r = o.records[static_cast<std::size_t>(z)];
    r.zone_code = zone_records[z].zone_code;
    r.area_share = zone_records[z].area_share;
    r.effective_weight = zone_records[z].effective_weight;
  }
  int error = 0;
  // The table works on the memory of o.records through a bare pointer. That vector must not be
  // resized or cleared while the table lives; release therefore has to drop the table before the
  // records.
  o.table = std::make_unique<zone_statistics>(
      error, *log, registry_, registry_capacity_, cell_weight_grid, nrows, ncols, o.records.data(),
      zone_count, code, 5, o.statistics_file, default_output_directory, output_list_count,
      output_list_codes, time_step < 60);
  if (error != 0) throw error;
  o.table->write_header(table_name, name, registry_, registry_capacity_);
}

void interception_model::register_layer_grids() {
  const auto size = static_cast<std::size_t>(layers_) + 1;
  storage_.clear();
  evaporation_.clear();
  throughfall_.clear();
  // The vectors get their final size before an entry is filled, because the loop below holds
  // references to entries that growth would invalidate. Slot 0 is the cell's total and keeps the
  // file names of the section; the layers get names made from them and their number.
  storage_.resize(size);
  evaporation_.resize(size);
  throughfall_.resize(size);
  auto name_of = [](const std::string& base, int l) {
    return l == 0 ? base : evaporation::layer_file_name(base, l);
  };
  for (int l = 0; l <= layers_; ++l) {
    const auto i = static_cast<std::size_t>(l);
    const std::string n = std::to_string(l);
    layer_output& s = storage_[i];
    s.file_name = name_of(storage_file_, l);
    s.statistics_file = name_of(storage_stat_file_, l);
    register_output(s, "interception_storage" + n, storage_write_, grid_read_parameter == 1);
    layer_output& e = evaporation_[i];
    e.file_name = name_of(evaporation_file_, l);
    e.statistics_file = name_of(evaporation_stat_file_, l);
    register_output(e, "interception_evaporation" + n, evaporation_write_, false);
    layer_output& t = throughfall_[i];
    t.file_name = name_of(throughfall_file_, l);
    t.statistics_file = name_of(throughfall_stat_file_, l);
    register_output(t, "throughfall" + n, throughfall_write_, false);
    build_statistics(e, "interception_evaporation_in_mm_layer_" + n + "_", evaporation_stat_);
    build_statistics(s, "interception_storage_in_mm_layer_" + n + "_", storage_stat_);
    build_statistics(t, "throughfall_in_mm_layer_" + n + "_", throughfall_stat_);
  }
}

void interception_model::set_rain_snow_split(double threshold, double transition_zone) {
  threshold_ = threshold;
  transition_zone_ = transition_zone;
}

// --- Tracers -----------------------------------------------------------------

void interception_model::init_tracers(int& error_code, int count, const TracerInfo* settings,
                                             statistics_registry* registry, int registry_size) {
  error_code = 0;
  if (module_switch == 0) return;
  error_code = err::code_of([&] {
    int code = 0;
    // The base class reports by code and not by exception. Throwing the code skips the binding of
    // the inputs below and lets err::code_of pass it on to the caller.
    submodel::init_tracers(code, count, settings, registry, registry_size);
    if (code != 0) throw code;
    tracer_input_.assign(static_cast<std::size_t>(std::max(count, 0)) + 1, nullptr);
    // Before the snow model (methods 11 and above) the leaves take the
    // precipitation, and the snow model takes the interception's outflow
    // with its tracers: the snow model's outflow would close a loop that
    // never carries the tracers of the input, so it is skipped.
    const bool before_snow = method_ > 10;
    for (int i = 1; i <= count; ++i) {
      tracer_input_[static_cast<std::size_t>(i)] = pool_grid(
          get_grid_of_three(before_snow ? std::string()
                                        : printf_string("concflux_tracer_%1d_%s", i, "snow_model"),
                            printf_string("concflux_tracer_%1d_%s", i, "irrigation"),
                            printf_string("concflux_tracer_%1d_%s", i, "input")));
    }
    if (has_snow_canopy()) register_canopy_tracers();
  });
}

void interception_model::release_tracers() {
  if (module_switch == 0) return;
  tracer_input_.clear();
  // An index of 0 marks a tracer without a registered canopy grid. The grids leave the pool before
  // the list that knows their indices is cleared.
  for (int& index : canopy_tracer_index_) {
    if (index > 0) release_grid(index);
    index = 0;
  }
  canopy_tracer_index_.clear();
  canopy_tracer_.clear();
  submodel::release_tracers();
}

// --- Step --------------------------------------------------------------------

double interception_model::capacity(int k, int r, int c) const {
  const auto i = static_cast<std::size_t>(k);
  const double lai = lai_[i][r][c];
  // The land use grid holds a position in landuse_table, counted from 1. Without a table, or with
  // a position below 1, the value -1 selects the thickness from the section.
  const int position = static_cast<int>(landuse_[i][r][c]);
  const double cap = landuse_table != nullptr && position >= 1
                         ? landuse_table[position].get_intercep_cap()
                         : -1;
  // A negative record value selects max_thickness_, while 0 is taken as it is and gives no storage
  // at all. With a leaf area index of 4 and max_thickness_ 0.35 the layer holds 1.4 mm; a record
  // value of 0.2 gives 0.8 mm instead.
  return cap < 0 ? lai * max_thickness_ : cap * lai;
}

// Searches backwards for the capacity that a serial pass over the cells would have computed last,
// so the result does not depend on how the threads share the rows. The tests have to match those
// of the step: an owned cell, a glacier share below 1 and a layer with vegetation. If nothing
// qualifies, the former value stays.
double interception_model::last_cell_capacity(const owned_cells& cells) const {
  for (int r = cells.last_row(); r >= cells.first_row(); --r) {
    for (int c = cells.last_col(r); c >= cells.first_col(r); --c) {
      if (!cells.owns(r, c)) continue;
      const double share = glacier_ != nullptr ? glacier_[r][c] : 0.0;
      if (!(std::clamp(share, 0.0, 1.0) < 1)) continue;
      for (int k = layers_; k >= 1; --k) {
        if (landuse_[static_cast<std::size_t>(k)][r][c] > nodata) return capacity(k, r, c);
      }
    }
  }
  return current_capacity_;
}

// Evaporates from the layer's storage, at most what it holds, and lowers the potential
// transpiration by the part already met. With several layers the cell's total in layer 0 is
// lowered along with it; with one layer one_layer copies the layer's potential there afterwards.
void interception_model::evaporate(int k, int r, int c, bool several) {
  const auto i = static_cast<std::size_t>(k);
  double& s = storage_[i].grid[r][c];
  double& e = evaporation_[i].grid[r][c];
  double& pt = pot_transpiration_[i][r][c];
  double& pt0 = pot_transpiration_[0][r][c];
  // A potential left at nodata (a cell the evapotranspiration did not
  // compute) evaporates nothing and stays nodata.
  const bool pt_known = pt >= 0;
  const double transpiration = pt_known ? pt : 0.0;
  auto lower = [&](double amount) {
    if (pt_known) pt = transpiration - amount;
    if (several && pt0 > nodata) pt0 -= amount;
  };
  // The potential transpiration itself is the demand. A potential of 0.5 on a storage of 0.8 gives
  // e = 0.5, storage 0.3 and potential 0; on a storage of 0.3 it gives e = 0.3, storage 0 and
  // potential 0.2.
  if (method_ % 10 == 1) {
    if (transpiration < s) {
      e = transpiration;
      lower(transpiration);
      s -= e;
    } else {
      e = s;
      lower(s);
      s = 0;
    }
    return;
  }
  // Here the demand is a potential of its own, which may exceed the potential transpiration. The
  // reduction is therefore capped at the transpiration so that it does not fall below 0: demand
  // 0.6, storage 1 and transpiration 0.4 give e = 0.6, storage 0.4 and transpiration 0. A negative
  // demand counts as 0.
  const double pie = std::max(pot_interception_[i][r][c], 0.0);
  if (pie < s) {
    e = pie;
    lower(std::min(transpiration, pie));
    s -= e;
  } else {
    e = s;
    lower(std::min(transpiration, s));
    s = 0;
  }
}

void interception_model::add_tracer_storage(int r, int c, int zone, double storage) {
  if (!layer_sums_.any_on()) return;
  auto* sums = layer_sums_.zone_sums(r, zone);
  for (int i = 1; i <= tracer_count; ++i) {
    const std::size_t table = tracer_tables_ + static_cast<std::size_t>(i);
    if (!layer_sums_.on(table)) continue;
    const double cs = tracer_records[static_cast<std::size_t>(i)].concentration[r][c];
    // For an evaporating tracer the grid holds a concentration, so the stored water is its weight
    // in the zone's mean. For the others it holds a mass, which enters with weight 1.
    layer_sums_.add(sums, table, r, c, cs, tracer_infos[i].evaporating == 1 ? storage : 1.0);
  }
}

void interception_model::one_layer(int r, int c, double p, const double* input) {
  double& s = storage_[1].grid[r][c];
  double& tf = throughfall_[1].grid[r][c];
  if (!(landuse_[1][r][c] > nodata)) {
    // No vegetation: the input passes, the tracers with it.
    evaporation_[1].grid[r][c] = 0;
    s = 0;
    tf = p;
    for (int i = 1; i <= tracer_count; ++i) tracer_records[static_cast<std::size_t>(i)].flux[r][c] = input[i];
  } else {
    // Only the covered share of the input reaches the storage. Input 10, coverage 0.8, storage 1
    // and capacity 1.5 give 2 direct and 8 held; the storage of 9 overflows by 7.5, so the
    // throughfall is 9.5 and 1.5 stays, together the 11 there was at the start.
    const double vcf = coverage_[1][r][c];
    const double cap = capacity(1, r, c);
    const double held = p * vcf;
    tf = (1 - vcf) * p;
    // Tracers before the storage fills.
    for (int i = 1; i <= tracer_count; ++i) {
      const TracerInfo& info = tracer_infos[i];
      tracer_record& tracer = tracer_records[static_cast<std::size_t>(i)];
      double& cs = tracer.concentration[r][c];
      double& cout = tracer.flux[r][c];
      const double cin = input[i];
      if (info.radioactive == 1) cs *= get_decay_factor(i);
      if (info.evaporating == 1) {
        cout = cin;
        // The old concentration is weighted with the water stored before this input. That is why s
        // is raised after the loop: raised earlier, the held water would count twice.
        cs = weighted_mean(cs, cin, s, held);
      } else {
        // Carried as masses until the overflow is known.
        cout = cin * tf;
        cs += held * cin;
      }
    }
    s += held;
    if (s > cap) {
      const double excess = s - cap;
      for (int i = 1; i <= tracer_count; ++i) {
        tracer_record& tracer = tracer_records[static_cast<std::size_t>(i)];
        double& cs = tracer.concentration[r][c];
        double& cout = tracer.flux[r][c];
        if (tracer_infos[i].evaporating == 1) {
          // The overflow has the storage's concentration and mixes with the direct throughfall. At
          // this point tf must still be the direct part alone, so the excess is added to it after
          // the loop.
          cout = weighted_mean(cs, cout, excess, tf);
        } else {
          // The overflow takes its share of the stored mass, but no more than max_conc allows in
          // that water. Storage 9, excess 7.5 and mass 18 give a share of 15; with max_conc 1.5
          // only 11.25 leaves and 6.75 stays. The share needs the storage before it is cut to the
          // capacity.
          const double mass =
              s > 0 ? std::min(excess * tracer_infos[i].max_conc, excess / s * cs) : 0.0;
          cs -= mass;
          cout += mass;
        }
      }
      tf += excess;
      s = cap;
    }
    // A non-evaporating tracer's outflow becomes a concentration again; its
    // storage stays a mass, which evaporation leaves behind.
    for (int i = 1; i <= tracer_count; ++i) {
      if (tracer_infos[i].evaporating == 1) continue;
      double& cout = tracer_records[static_cast<std::size_t>(i)].flux[r][c];
      cout = tf > 0 ? cout / tf : 0.0;
    }
    // Evaporation comes last: it works on the storage after the overflow, so it does not reduce
    // the throughfall of the same step.
    evaporate(1, r, c, false);
  }
  evaporation_[0].grid[r][c] = evaporation_[1].grid[r][c];
  // Stands in for the lowering of layer 0 that evaporate leaves out when several is false.
  pot_transpiration_[0][r][c] = pot_transpiration_[1][r][c];
  storage_[0].grid[r][c] = s;
  throughfall_[0].grid[r][c] = tf;
}

void interception_model::several_layers(int r, int c, double p, const double* input) {
  double e0 = 0;
  double s0 = 0;
  double tf0 = 0;
  // w is the water arriving at the current layer: the whole input for layer 1, then the
  // throughfall of the layer before. The layers have to run in rising order, and the throughfall
  // of the last one is that of the cell.
  double w = p;
  // The cell keeps one tracer storage for all its layers: the input mixes
  // with the water the layers held at the start of the step, and the
  // throughfall below the last layer leaves with that mixture.
  double held_before = 0;
  for (int k = 1; k <= layers_; ++k) {
    if (landuse_[static_cast<std::size_t>(k)][r][c] > nodata) {
      held_before += storage_[static_cast<std::size_t>(k)].grid[r][c];
    }
  }
  for (int k = 1; k <= layers_; ++k) {
    const auto i = static_cast<std::size_t>(k);
    double& s = storage_[i].grid[r][c];
    double& tf = throughfall_[i].grid[r][c];
    if (!(landuse_[i][r][c] > nodata)) {
      // A layer without vegetation passes its input on to the layer below.
      evaporation_[i].grid[r][c] = 0;
      s = 0;
      tf = w;
    } else {
      const double vcf = coverage_[i][r][c];
      const double cap = capacity(k, r, c);
      tf = (1 - vcf) * w;
      // The direct part and the overflow both go on to the next layer. Input 10, coverage 0.5,
      // capacity 1 and an empty storage pass 5 directly and 4 as overflow, so the next layer gets
      // 9 before this one evaporates.
      s += w * vcf;
      if (s > cap) {
        tf += s - cap;
        s = cap;
      }
      evaporate(k, r, c, true);
      e0 += evaporation_[i].grid[r][c];
      s0 += s;
    }
    tf0 = tf;
    w = tf;
  }
  // This needs the final throughfall, so it follows the loop, and it takes held_before because the
  // storages by now contain the input and have lost their evaporation.
  mix_tracers_of_layers(r, c, p, held_before, tf0, input);
  evaporation_[0].grid[r][c] = e0;
  storage_[0].grid[r][c] = s0;
  throughfall_[0].grid[r][c] = tf0;
}

void interception_model::mix_tracers_of_layers(int r, int c, double p, double held,
                                                      double throughfall, const double* input) {
  // A tracer held as a concentration: stored water and input mix, the
  // stored water keeps the mixture (its evaporation takes the tracer
  // along). A tracer held as a mass (non-evaporating): the mass of the
  // storage and of the input mix in their water; the throughfall carries
  // the mixture (at most max_conc) and the rest stays, also when the
  // water evaporates.
  for (int i = 1; i <= tracer_count; ++i) {
    const TracerInfo& info = tracer_infos[i];
    tracer_record& tracer = tracer_records[static_cast<std::size_t>(i)];
    double& cs = tracer.concentration[r][c];
    double& cout = tracer.flux[r][c];
    const double cin = input[i];
    if (info.radioactive == 1) cs *= get_decay_factor(i);
    const double water = held + p;
    if (info.evaporating == 1) {
      // Without water there is nothing to mix and no weight to divide by, so the old concentration
      // stays.
      if (water > 0) cs = weighted_mean(cs, cin, held, p);
      cout = cs;
    } else {
      const double mass = cs + cin * p;
      // Mass 4 in 1 of stored water and input 3 with concentration 0.5 make 5.5 in 4, a mixture of
      // 1.375. A throughfall of 2 carries off 2.75 and 2.75 stays. The floor at 0 below keeps
      // rounding from leaving a negative mass. A max_conc of 0 or less sets no limit here.
      double mixed = water > 0 ? mass / water : cin;
      if (info.max_conc > 0) mixed = std::min(mixed, info.max_conc);
      cout = mixed;
      cs = std::max(0.0, mass - mixed * throughfall);
    }
  }
}

void interception_model::add_layer_statistics(int l, int r, int c, int zone, double weight) {
  if (!layer_sums_.any_on()) return;
  const auto i = static_cast<std::size_t>(l);
  auto* sums = layer_sums_.zone_sums(r, zone);
  // The position 3 * l plus 0, 1 or 2 has to match the order in which run_timestep lists the
  // tables: evaporation, storage, throughfall for each layer. Layer 2 uses 6, 7 and 8.
  layer_sums_.add(sums, 3 * i, r, c, evaporation_[i].grid[r][c], weight);
  layer_sums_.add(sums, 3 * i + 1, r, c, storage_[i].grid[r][c], weight);
  layer_sums_.add(sums, 3 * i + 2, r, c, throughfall_[i].grid[r][c], weight);
}

// The tables are reset, the cells fill the grids and the row sums, the sums go into the tables,
// and only then are the tables closed and the grids written. A table closed before add_to_tables
// would miss the step's values.
void interception_model::run_timestep(std::int64_t minute, std::int64_t hour,
                                             std::int64_t day, std::int64_t month,
                                             std::int64_t year) {
  if (module_switch == 0) return;
  set_current_time(minute, hour, day, month, year);
  for (int l = 0; l <= layers_; ++l) {
    const auto i = static_cast<std::size_t>(l);
    evaporation_[i].table->reset_step();
    throughfall_[i].table->reset_step();
    storage_[i].table->reset_step();
  }
  for (int i = 1; i <= tracer_count; ++i) {
    if (auto& t = tracer_records[static_cast<std::size_t>(i)].statistics) t->reset_step();
  }
  if (has_snow_canopy()) {
    push_temperature(minute, hour, day, month, year);
    reset_canopy_tables();
  }

  // Each cell reads and writes only itself, so the rows are shared among
  // the threads. The tables take row sums, the same for any thread count.
  const owned_cells cells = cells_of_process();
  std::vector<zone_statistics*> tables;
  for (int l = 0; l <= layers_; ++l) {
    const auto i = static_cast<std::size_t>(l);
    tables.insert(tables.end(), {evaporation_[i].table.get(), storage_[i].table.get(),
                                 throughfall_[i].table.get()});
  }
  const std::size_t layer_tables = tables.size();
  canopy_tables_ = tables.size();
  for (layer_output& o : canopy_) tables.push_back(o.table.get());
  // One less than the position of the first tracer table, because tracers count from 1. With two
  // layers and four canopy tables 13 entries precede the tracers, so the base is 12 and tracer 1
  // sits at 13. Layer 0 is always listed, so the subtraction cannot wrap below 0.
  tracer_tables_ = tables.size() - 1;
  for (int i = 1; i <= tracer_count; ++i) {
    // A tracer without statistics is listed as a null pointer, so that the positions of the
    // tracers after it still fit their numbers.
    tables.push_back(tracer_records[static_cast<std::size_t>(i)].statistics.get());
  }
  layer_sums_.start(cells.first_row(), cells.last_row(), tables);
  // Per cell: the concentration of the bucket's input and the tracer the
  // canopy's solid unload carries, per tracer 1..n.
  const std::size_t slots = static_cast<std::size_t>(tracer_count) + 1;
  auto cell = [&](int r, int c, bool owned, double* cin, double* unload) {
    if (!owned) {
      for (int l = 0; l <= layers_; ++l) {
        const auto i = static_cast<std::size_t>(l);
        // The storage grid is left alone for cells that are not owned; only the results of the
        // step are marked as nodata.
        evaporation_[i].grid[r][c] = nodata;
        throughfall_[i].grid[r][c] = nodata;
      }
      return;
    }
    const double share = glacier_ != nullptr ? glacier_[r][c] : 0.0;
    // Values below 0 in the glacier grid count as no glacier, values above 1 as a full one, so the
    // weights t and 1 - t stay within 0 and 1.
    const double t = std::clamp(share, 0.0, 1.0);
    const int zone = zone_ranks[static_cast<int>(reference_grid[r][c])];
    const double p = input_[r][c];
    for (int i = 1; i <= tracer_count; ++i) {
      // The arrays are reused by the cells of a row, so the slots are set anew for this cell.
      // Working on a copy keeps the input grids as they are for the glacier part further down.
      cin[i] = tracer_input_[static_cast<std::size_t>(i)][r][c];
      unload[i] = 0;
    }
    if (t < 1) {
      // The bucket takes the liquid water leaving the snow canopy.
      double w = p;
      if (has_snow_canopy()) {
        w = canopy_cell(r, c, p, cin, unload);
        add_canopy_statistics(r, c, zone, 1 - t);
      }
      if (layers_ == 1) {
        one_layer(r, c, w, cin);
        add_tracer_storage(r, c, zone, storage_[1].grid[r][c]);
        add_layer_statistics(1, r, c, zone, 1 - t);
        // The statistics of layer 0 are taken here, while its throughfall is still that of the
        // vegetated part. Below, the grid value becomes the mean over both parts of the cell.
        add_layer_statistics(0, r, c, zone, 1 - t);
      } else {
        several_layers(r, c, w, cin);
        add_tracer_storage(r, c, zone, storage_[0].grid[r][c]);
        for (int k = 1; k <= layers_; ++k) add_layer_statistics(k, r, c, zone, 1 - t);
        add_layer_statistics(0, r, c, zone, 1 - t);
      }
      if (has_snow_canopy()) {
        // The outflow concentration is that of all the water the crowns let
        // down to the snow model: the bucket's throughfall and the snow
        // unloaded from the canopy.
        const double tf = throughfall_[0].grid[r][c];
        const double solid = canopy_at(canopy_grid::unload_solid, r, c);
        // If no water comes down there is nothing to divide by, and the tracers' outflow keeps the
        // value the bucket gave it.
        if (tf + solid > 0) {
          for (int i = 1; i <= tracer_count; ++i) {
            double& cout = tracer_records[static_cast<std::size_t>(i)].flux[r][c];
            cout = (cout * tf + unload[i]) / (tf + solid);
          }
        }
      }
    } else if (has_snow_canopy()) {
      // The canopy does not run on the glacier: the snow model below reads
      // the open air there, and no snow comes down from crowns.
      open_air_below_canopy(r, c);
      canopy_at(canopy_grid::unload_solid, r, c) = 0;
      canopy_at(canopy_grid::unload_liquid, r, c) = 0;
    }
    if (t > 0) {
      if (t >= kWholeGlacier) {
        for (int l = 0; l <= layers_; ++l) {
          const auto i = static_cast<std::size_t>(l);
          evaporation_[i].grid[r][c] = 0;
          storage_[i].grid[r][c] = 0;
          // Layers not computed in this step pass nothing.
          if (t >= 1) throughfall_[i].grid[r][c] = 0;
        }
        throughfall_[0].grid[r][c] = 0;
      }
      double& tf0 = throughfall_[0].grid[r][c];
      // The vegetated part is kept on its own because tf0 is overwritten next and the tracers need
      // both amounts as weights. With t = 0.25, a throughfall of 4 and an input of 8, the parts
      // are 3 and 2 and the cell passes 5.
      const double tf_vegetation = (1 - t) * tf0;
      tf0 = tf_vegetation + t * p;
      // The glacierized part passes its input, with the input's tracers.
      for (int i = 1; i <= tracer_count; ++i) {
        double& cout = tracer_records[static_cast<std::size_t>(i)].flux[r][c];
        const double c_in = tracer_input_[static_cast<std::size_t>(i)][r][c];
        // With parts of 3 and 2, an outflow concentration of 2 below the vegetation and an input
        // concentration of 1 give (6 + 2) / 5 = 1.6. A cell that passes no water takes the input's
        // concentration.
        cout = tf0 > 0 ? (tf_vegetation * cout + t * p * c_in) / tf0 : c_in;
      }
      add_tracer_storage(r, c, zone, storage_[0].grid[r][c]);
      if (layer_sums_.any_on()) {
        auto* sums = layer_sums_.zone_sums(r, zone);
        // The glacier part enters the layer tables as 0 with weight t, which completes the weight
        // 1 - t given above, so that a zone's mean refers to the whole cell area.
        for (std::size_t i = 0; i < layer_tables; ++i) layer_sums_.add(sums, i, r, c, 0, t);
      }
    }
  };
  const int r0 = cells.first_row();
  const int r1 = cells.last_row();
  region_exceptions errors;
#pragma omp parallel for schedule(runtime)
  // An exception must not leave a parallel region, so errors.run holds it back inside the row and
  // rethrow passes it on after the loop.
  for (int r = r0; r <= r1; ++r) {
    errors.run([&] {
      // Each row has its own scratch, so threads never share it. The first half holds the input
      // concentrations, the second the unloaded tracers, each with slot 0 unused.
      std::vector<double> scratch(2 * slots, 0.0);
      const int c1 = cells.last_col(r);
      for (int c = cells.first_col(r); c <= c1; ++c) {
        cell(r, c, cells.owns(r, c), scratch.data(), scratch.data() + slots);
      }
    });
  }
  errors.rethrow();
  layer_sums_.add_to_tables();
  // Set once after the loop: threads storing it from within their cells would race, and the last
  // writer would be a matter of chance.
  current_capacity_ = last_cell_capacity(cells);

  if (has_snow_canopy()) end_canopy_step(minute, hour, day, month, year);
  for (int l = 0; l <= layers_; ++l) {
    const auto i = static_cast<std::size_t>(l);
    evaporation_[i].table->end_step(year, month, day, hour, minute);
    storage_[i].table->end_step(year, month, day, hour, minute);
    throughfall_[i].table->end_step(year, month, day, hour, minute);
    output_grid(throughfall_[i].index, 1, false);
    output_grid(evaporation_[i].index, 1, false);
    output_grid(storage_[i].index, 1, false);
  }
  for (int i = 1; i <= tracer_count; ++i) {
    tracer_record& tracer = tracer_records[static_cast<std::size_t>(i)];
    if (tracer.statistics) tracer.statistics->end_step(year, month, day, hour, minute);
    output_grid(tracer.concentration_index, 1, false);
  }
  for (const int index : canopy_tracer_index_) {
    if (index > 0) output_grid(index, 1, false);
  }
  last_minute_ = minute;
  last_hour_ = hour;
  last_day_ = day;
  last_month_ = month;
  last_year_ = year;
}

// --- Flush and release -------------------------------------------------------

void interception_model::flush_buffers() {
  if (module_switch == 0) return;
  for (std::size_t l = 0; l < storage_.size(); ++l) {
    for (layer_output* o : {&evaporation_[l], &storage_[l], &throughfall_[l]}) {
      // Tables may be absent, as after a construction that stopped early, so each pointer is
      // tested before its rows are written.
      if (o->table) o->table->write_rows();
    }
  }
  for (int i = 1; i <= tracer_count; ++i) {
    if (auto& t = tracer_records[static_cast<std::size_t>(i)].statistics) t->write_rows();
  }
  flush_canopy_tables();
}

void interception_model::release() {
  if (module_switch != 0) {
    release_canopy();
    for (std::size_t l = 0; l < storage_.size(); ++l) {
      for (layer_output* o : {&evaporation_[l], &storage_[l], &throughfall_[l]}) {
        // The table goes before the records it sums into, and the pool entry before the grid
        // memory it points to. Setting the index to 0 marks the grid as no longer registered.
        if (o->table) o->table->release();
        o->table.reset();
        o->records.clear();
        if (o->index > 0) release_grid(o->index);
        o->index = 0;
        o->grid.reset();
      }
    }
    storage_.clear();
    evaporation_.clear();
    throughfall_.clear();
  }
  // The base class is released also when the module is switched off, since it may hold things of
  // its own.
  submodel::release();
}
