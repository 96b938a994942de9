// Snow model after the soil sub-steps: snow slides run on process 0 over the
// whole grid (between a gather and a scatter of the snow grids), the soil
// model's snow layers follow the slid packs, the statistics tables take the
// cell values of the step and the output grids are written.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/zone_statistics.h"
#include "services/zone_row_sums.h"
#include "snow/snow_model.h"
#include "snow/snow_slides.h"

// The calls build on each other: layer drainage is booked before slides change the packs, the
// statistics read the packs after the slides, and the output grids are written near the end. The
// current time is set even when module_switch is 0; everything else is then skipped.
void snow_model::update_glaciers(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                         std::int64_t month, std::int64_t year) {
  set_current_time(minute, hour, day, month, year);
  if (module_switch == 0) return;
  if (layered_) add_layer_drainage();
  if (snow::uses_slides(method()) && !response_units_) {
    redistribute_snow_slides();
    // The soil model's snow layers follow the slid packs; without slides
    // the cell pass keeps them in step itself.
    if (layered_) sync_layer_stacks();
  }
  add_statistics();
  add_glacier_statistics();
  // The array is sized by kTableCount, so too many entries fail to compile, but too few leave zero
  // entries, and the table with id 0 would be ended more than once per step.
  const std::array<table_id, kTableCount> order = {
      kTotalStorage, kOutflow, kMeltOnly, kSnowDays, kSnowAge, kSnowfall, kRain,
      kAlbedo, kSnowTemp, kSurfTemp, kInputMass, kMobileMass, kDeposition};
  for (table_id t : order) {
    if (tables_[t].table) tables_[t].table->end_step(year, month, day, hour, minute, 1);
  }
  for (glacier_table_id t : {kIceFreeSnow, kFirnMelt, kIceMelt, kSnowOnGlacierMelt, kFirnWE,
                             kMassBalance, kMassBalanceGlacierPart, kThawDepth}) {
    if (glacier_tables_[t].table) glacier_tables_[t].table->end_step(year, month, day, hour, minute, 1);
  }
  // Runs before the runoff table is ended, which is why that table is kept out of the glacier loop
  // above.
  glacier_runoff();
  if (auto& runoff = glacier_tables_[kGlacierRunoff].table) {
    runoff->end_step(year, month, day, hour, minute, 1);
  }
  // Placed after the tables are ended and before write_outputs(), so the grids are written as this
  // update leaves them.
  if (glacier_.g != nullptr && snow::is_dynamic(glacier_p_.method) &&
      is_evaluation_step(minute, hour, day, month)) {
    update_glaciers_of_year();
  }
  write_outputs();
  for (int i = 1; i <= tracer_count; ++i) {
    tracer_record& tracer = tracer_records[static_cast<std::size_t>(i)];
    if (tracer.statistics) tracer.statistics->end_step(year, month, day, hour, minute, 1);
    output_grid(tracer.concentration_index, 1, false);
    // Tracers count from 1 and slot 0 is not used here. snow_tracer_g_ may be shorter than the
    // tracer list, so its size is checked on its own.
    if (static_cast<std::size_t>(i) < snow_tracer_g_.size()) {
      output_grid(snow_tracer_g_[static_cast<std::size_t>(i)].index, 1, false);
    }
  }
}

// Gathers and scatters stand outside slides_here(), because collective MPI exchanges need the
// other processes to take part as well. The pass works in place on the member grids, so the same
// pointers serve for gather, pass and scatter.
void snow_model::redistribute_snow_slides() {
  const int total_index = find_grid("snow_storage_total", false);
  const int liquid_index = find_grid("snowstorage_liquid", false);
  const int solid_index = find_grid("snowstorage_solid", false);
  // The pack on the glacier part of a cell slides as well.
  const bool glacier_pack = glacier_.g != nullptr && total_g_.g != nullptr;
  const std::array<model_grid*, 3> glacier_packs = {&total_g_, &liquid_g_, &solid_g_};
  // Declared at function scope because the slide pass reads it through a row pointer; it has to
  // live until that pass has returned.
  Matrix glacier_copy;
  using clock = std::chrono::steady_clock;
  auto seconds_since = [](clock::time_point t) {
    return std::chrono::duration<double>(clock::now() - t).count();
  };
  // Cleared first, so a phase that does not run on this process in this step keeps its default
  // instead of an earlier step's time.
  slide_timing_ = {};
  auto t = clock::now();
  if (distributed_) {
    MPIGatherGrid(total_index, total_.g);
    MPIGatherGrid(liquid_index, liquid_.g);
    MPIGatherGrid(solid_index, solid_.g);
    if (glacier_pack) {
      for (model_grid* m : glacier_packs) MPIGatherGrid(m->index, m->g);
      const char* id = snow::is_dynamic(glacier_p_.method) ? "GlacierizedCells" : "ice_firn";
      // The glacier fraction goes into a separate matrix and is input only, so no scatter follows
      // for it. Which grid holds it depends on whether the glacier method is dynamic.
      glacier_copy = MPIGatherGridCopy(get_grid(id), nullptr);
    }
    slide_timing_.gather = seconds_since(t);
  }
  t = clock::now();
  if (slides_here()) {
    snow::slide_grids g;
    g.nrows = nrows;
    g.ncols = ncols;
    g.nodata = nodata;
    g.zone = zone_whole_;
    g.slope = slope_whole_;
    for (int k = 1; k <= 4; ++k) g.fraction[k] = fraction_whole_[static_cast<std::size_t>(k)];
    g.max_deposition = max_deposition_.g;
    g.total = total_.g;
    g.solid = solid_.g;
    g.liquid = liquid_.g;
    g.input_mass = input_mass_.g;
    g.mobile_mass = mobile_mass_.g;
    g.deposition = deposition_.g;
    if (glacier_pack) {
      g.glacier = distributed_ ? glacier_copy.rows() : glacier_.g;
      g.total_glacier = total_g_.g;
      g.solid_glacier = solid_g_.g;
      g.liquid_glacier = liquid_g_.g;
    }
    snow::slide_pass(g, {.min_slide_slope = min_slide_slope_, .slide_mass_frac = slide_mass_frac_},
                     order_);
    slide_timing_.pass = seconds_since(t);
  }
  t = clock::now();
  if (distributed_) {
    MPIScatterGrid(total_index, total_.g);
    MPIScatterGrid(liquid_index, liquid_.g);
    MPIScatterGrid(solid_index, solid_.g);
    if (glacier_pack) {
      for (model_grid* m : glacier_packs) MPIScatterGrid(m->index, m->g);
    }
    // These three are results of the pass: they are scattered without having been gathered before.
    MPIScatterGrid(input_mass_.index, input_mass_.g);
    MPIScatterGrid(mobile_mass_.index, mobile_mass_.g);
    MPIScatterGrid(deposition_.index, deposition_.g);
    slide_timing_.scatter = seconds_since(t);
  }
}

// The soil model's sub-steps moved water through the layers and wrote
// their totals into the pack's grids: what the pack lost there beyond the
// cell pass's own outflow left the snow cover (before slides move snow
// between cells).
void snow_model::add_layer_drainage() {
  cells_of_process().parallel_for_each([&](int r, int c) {
    // With 50 in own_storage_ and 40 solid plus 7 liquid left in the pack, 3 is added to the
    // outflow. A pack that gained water gives a negative amount.
    own_outflow_[r][c] += own_storage_[r][c] - (solid_.g[r][c] + liquid_.g[r][c]);
  });
}

// Hands each cell's change in solid snow to the layer stack, measured as the pack grid minus the
// stack's entry 0: 120 against 100 gives d = 20, and a cell that lost snow gives a negative d.
void snow_model::sync_layer_stacks() {
  const int n = layer_props_.layers;
  cells_of_process().parallel_for_each([&](int r, int c) {
    const double d = solid_.g[r][c] - swe_solid_[r][c][0];
    // Tiny differences are left alone. Since d is taken against the stack and not against the last
    // step, they are not lost but count again next time.
    if (std::abs(d) <= 0.0005) return;
    const int k = static_cast<int>(upper_index_[r][c]);
    // Snow cannot be warmer than 0, so 3 becomes 0 while -4 stays.
    double t = std::min(0.0, temperature_[r][c]);
    if (heat_transfer_ && layer_temperature_ != nullptr && n >= k) {
      // Takes the middle layer between k and n, truncated: k = 5 and n = 8 give 6.5, so layer 6.
      // With k above n there is no layer in between and the capped temperature stays in use.
      t = layer_temperature_[r][c][static_cast<int>((n + k) * 0.5)];
    }
    snow::update_snow_layer_stack(layer_column(r, c), layer_props_, heat_transfer_,
                                  fresh_snow_offset_, 1.0, d, t);
  });
}

// Collects the cell values in sums per row and zone, then passes them to the tables after the
// parallel loop. It must run before end_step() is called on these tables.
void snow_model::add_statistics() {
  // Tables 0..kTableCount - 1, then tracer i at kTableCount + i - 1.
  statistic_tables_.assign(kTableCount + static_cast<std::size_t>(tracer_count), nullptr);
  for (std::size_t t = 0; t < kTableCount; ++t) statistic_tables_[t] = tables_[t].table.get();
  for (int i = 1; i <= tracer_count; ++i) {
    statistic_tables_[kTableCount + static_cast<std::size_t>(i) - 1] =
        tracer_records[static_cast<std::size_t>(i)].statistics.get();
  }
  zone_row_sums& sums = statistic_sums_;
  const owned_cells cells = cells_of_process();
  sums.start(cells.first_row(), cells.last_row(), statistic_tables_);
  // Without an active table the whole cell pass is skipped.
  if (!sums.any_on()) return;
  const bool energy_balance = snow::is_energy_balance_method(method());
  const bool slides = snow::uses_slides(method());
  cells.parallel_for_each([&](int r, int c) {
    const int zone = zone_ranks[static_cast<int>(reference_grid[r][c])];
    auto* z = sums.zone_sums(r, zone);
    sums.add(z, kTotalStorage, r, c, solid_.g[r][c] + liquid_.g[r][c]);
    sums.add(z, kOutflow, r, c, own_outflow_[r][c]);
    sums.add(z, kMeltOnly, r, c, melt_.g[r][c]);
    sums.add(z, kSnowDays, r, c, days_.g[r][c]);
    sums.add(z, kSnowAge, r, c, age_.g[r][c]);
    sums.add(z, kSnowfall, r, c, snow_fraction_.g[r][c]);
    sums.add(z, kRain, r, c, rain_fraction_.g[r][c]);
    sums.add(z, kAlbedo, r, c, albedo_[r][c]);
    if (energy_balance) {
      // Temperatures left at nodata (no snow) stay out of the means.
      if (snowtemp_.g[r][c] > nodata + 1) sums.add(z, kSnowTemp, r, c, snowtemp_.g[r][c]);
      if (surftemp_.g[r][c] > nodata + 1) sums.add(z, kSurfTemp, r, c, surftemp_.g[r][c]);
    }
    if (slides) {
      sums.add(z, kInputMass, r, c, input_mass_.g[r][c]);
      sums.add(z, kMobileMass, r, c, mobile_mass_.g[r][c]);
      sums.add(z, kDeposition, r, c, deposition_.g[r][c]);
    }
    // Leaves the lambda for this cell only; the other cells go on.
    if (tracer_count == 0) return;
    // The tracer tables describe the ice-free snow pack: glacierized cells
    // stay out of them.
    if (glacier_.g != nullptr && std::clamp(glacier_.g[r][c], 0.0, 1.0) > 0) return;
    const double s = solid_.g[r][c] + liquid_.g[r][c];
    for (int i = 1; i <= tracer_count; ++i) {
      const std::size_t t = kTableCount + static_cast<std::size_t>(i) - 1;
      if (!sums.on(t)) continue;
      const double cs = tracer_records[static_cast<std::size_t>(i)].concentration[r][c];
      // Evaporating tracers are weighted by the stored water, others equally. Concentrations 2 and
      // 8 on packs of 10 and 30 give a weighted mean of 260 / 40 = 6.5, against 5 with equal
      // weights.
      sums.add(z, t, r, c, cs, tracer_infos[i].evaporating != 0 ? s : 1.0);
    }
  });
  sums.add_to_tables();
}

// Collects the grids that apply to the active methods and writes those with a positive index, so a
// new grid only has to join the list under the right condition.
void snow_model::write_outputs() {
  std::vector<model_grid*> grids = {&total_, &solid_, &liquid_, &days_, &age_,
                                    &snow_fraction_, &rain_fraction_, &melt_};
  if (own_outflow_index_ > 0) output_grid(own_outflow_index_, 1, false);
  if (snow::uses_slides(method())) {
    grids.insert(grids.end(), {&input_mass_, &mobile_mass_, &deposition_});
  }
  if (snow::is_energy_balance_method(method())) grids.insert(grids.end(), {&snowtemp_, &surftemp_});
  if (glacier_.g != nullptr) grids.insert(grids.end(), {&melt_firn_, &melt_ice_});
  const bool dynamic = glacier_.g != nullptr && snow::is_dynamic(glacier_p_.method);
  if (dynamic) {
    // The dynamic case writes the common grids at once, so that the firn stack follows them and
    // precedes the glacier grids. The list is then cleared, or the final loop would write the
    // common grids twice.
    for (model_grid* g : grids) {
      if (g->index > 0) output_grid(g->index, 1, false);
    }
    grids.clear();
    if (firn_index_ > 0) output_stack(firn_index_);
    grids.insert(grids.end(), {&mass_balance_, &old_mass_balance_, &solid_g_, &liquid_g_, &total_g_,
                               &snow_melt_g_});
    if (snow::is_energy_balance_method(method())) grids.insert(grids.end(), {&surftemp_g_, &snowtemp_g_});
    grids.push_back(&snow_evaporation_g_);
  } else if (glacier_.g != nullptr) {
    grids.insert(grids.end(), {&solid_g_, &liquid_g_, &total_g_});
  }
  // Grids taken from the pool are written by the module that registered them.
  for (model_grid* g : grids) {
    if (g->index > 0) output_grid(g->index, 1, false);
  }
  if (albedo_state_index_ > 0) output_grid(albedo_state_index_, 1, false);
}
