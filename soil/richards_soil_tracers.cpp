// Tracers of the Richards soil model: their set-up (storage stacks,
// statistics tables, input concentrations, the per-cell concentrations of
// direct runoff and interflow), their share of the step's sums and of the
// runoff arrays, and their release.
//
// A tracer that leaves with evaporating water is held in its storage stack
// as a concentration; any other tracer as an amount (concentration times mm
// of water in the layer), so that evaporation concentrates it.
//
// Reads from the grid pool: "groundwater_level", per tracer the first of
// "concflux_tracer_<n>_interception_model", "..._snow_model",
// "..._irrigation", "..._input" (33 when none; the snow model's before the
// interception's when the interception runs first), optional
// "concflux_tracer_<n>_SiltingUpModel", and with the groundwater model
// "concstor_tracer_<n>_layer_1_groundwater_flow", "aquifer_thickness_1".
// Registers per tracer: "concstor_tracer_<n>_<module>" (storage stack with
// the concentration grid; file <path><3 chars of name><5 chars of
// module>.<grid extension>), "_CONC_QD_<n>_" and "_CONC_QI_<n>_" (no file):
// per cell and sub-step, for an evaporating tracer the concentration of the
// direct runoff and the interflow, for any other the amount they carry (mm
// times concentration). Surface routing reads them in that form.
// Gives per tracer n the row QBb[n] of the runoff arrays: the concentration
// of the subbasin's baseflow of the step (process 0), which surface routing
// mixes into its total runoff; and Qg[n], the concentration of the total
// runoff formed from every share with its own concentration: direct runoff,
// interflow, baseflow and, in a glacierized subbasin, the glacier runoff
// with the concentration the glacier model handed on in Qg[n] (without the
// glacier model: the water input of the glacier part with its input
// concentration). The glacier water thus carries the tracer its cells
// received, and no share takes another's concentration.
// Writes per tracer the statistics table <path><name><module>.<statext>.
//
// Errors (FATAL entry and thrown code): 12 pool full, 33 no input
// concentration grid.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/error_codes.h"
#include "framework/printf_string.h"
#include "framework/region_exceptions.h"
#include "soil/richards_soil_model.h"
#include "soil/solute_transport.h"

namespace {

std::string head(const std::string& text, std::size_t n) { return text.substr(0, n); }

}  // namespace

double richards_soil_model::tracer_concentration_at(const soil_tracer& t, int r, int c, int l,
                                                     double dry_value) const {
  const double v = t.storage[r][c][l];
  if (t.concentration) return v;
  const double water = theta_[r][c][l] * 1000 * soil_of(r, c).thickness[static_cast<std::size_t>(l)];
  if (!(theta_[r][c][l] > 1e-4)) return dry_value;
  return v / water;
}

top_layer_water richards_soil_model::get_top_layer_water() const {
  top_layer_water w;
  w.water = [this](int r, int c) {
    return theta_[r][c][1] * 1000 * soil_of(r, c).thickness[1];
  };
  w.amount.assign(soil_tracers_.size(), false);
  for (std::size_t k = 1; k < soil_tracers_.size(); ++k) w.amount[k] = !soil_tracers_[k].concentration;
  return w;
}

void richards_soil_model::init_tracers(int& error_code, int count, const TracerInfo* settings,
                                        statistics_registry* registry, int registry_size) {
  error_code = 0;
  if (module_switch == 0) return;
  if (registry != nullptr) {
    registry_ = registry;
    registry_capacity_ = registry_size;
  }
  error_code = err::code_of([&] {
    tracer_count = std::max(count, 0);
    tracer_infos = settings;
    decay_factor.assign(static_cast<std::size_t>(tracer_count) + 1, 1.0);
    soil_tracers_.clear();
    soil_tracers_.resize(static_cast<std::size_t>(tracer_count) + 1);
    for (int t = 1; t <= tracer_count; ++t) set_up_soil_tracer(t);
    init_runoff();
    init_tracer_runoff();
    // Warm start: the zones in transit and the storage outflows of the run
    // that wrote the storage content file.
    if (settings_.read_storage == 1) read_storage_content();
  });
}

void richards_soil_model::set_up_soil_tracer(int n) {
  const TracerInfo& info = tracer_infos[n];
  soil_tracer& t = soil_tracers_[static_cast<std::size_t>(n)];
  t.info = &info;
  t.concentration = info.evaporating == 1;
  const int steps = std::max(substep_count, 1);
  if (info.radioactive == 1 && info.half_time > 0) {
    // Per sub-step, for the table of the run's tracers; the solver decays
    // with the factor of its own water step.
    decay_factor[static_cast<std::size_t>(n)] =
        std::exp(-(time_step / steps / 60 / 24) / (1.442695041111 * info.half_time));
  }

  const std::string module5 = head(name, 5);
  named_output stat{info.path + head(info.name, 3) + module5 + "." + head(info.statext, 3),
                    info.statcode};
  t.statistics.statistics = make_table(
      stat, 6, printf_string("tracer concentration for tracer %d (%s) ", n, info.name.c_str()),
      t.statistics.records);

  const std::string id = printf_string("concflux_tracer_%1d_", n);
  // The input concentration follows the water input: the snow cover's
  // outflow when the interception runs before the snow model, else the
  // interception's throughfall. Reading the other module's concentration
  // would give the melt water the rain's tracer while the snow pack keeps
  // its own.
  const int input = order_flag_ == 1
                        ? get_grid_of_four(id + "snow_model", id + "interception_model",
                                           id + "irrigation", id + "input")
                        : get_grid_of_four(id + "interception_model", id + "snow_model",
                                           id + "irrigation", id + "input");
  t.input = grid_pool[input].grid;

  // The tracer's point file at the control point.
  if (points_.active()) {
    std::string path = info.path + head(info.name, 3) + "point." + head(info.statext, 3);
    prefix_path(default_output_directory, path);
    points_.add_tracer(*log, path,
                       printf_string("tracer concentration for tracer %d (%s) ", n,
                                     info.name.c_str()));
  }

  // Storage stack and its concentration grid in one pool entry.
  own_entry& e = add_stack(printf_string("concstor_tracer_%d_%s", n, name.c_str()),
                           {info.path + head(info.name, 3) + module5 + "." + head(info.gridext, 3),
                            info.gridcode},
                           -1,
                           "FATAL: no free grid left. please contact the author to set the number "
                           "of grids to a larger value " +
                               std::to_string(grid_pool_table::kFullIndex));
  // The grid holds a concentration of its own, not level 1 of the stack.
  grid_pool[e.index].grid_kept_by_owner = 1;
  t.storage = e.stack.rows();
  t.grid = e.grid.rows();
  t.storage_identifier = e.identifier;
  const int layers = layer_count_;
  if (settings_.read_storage == 1) {
    // Warm start: the stack the run before wrote at its end.
    const std::string file = grid_pool[e.index].file_name;
    const int levels = read_stack(file, e.stack, false);
    if (levels != layers) {
      ::fatal(*log, soil_err::kStackLevels, "wrong number of levels in stack ", file,
              " (there are ", levels, " levels, it must be ", layers);
    }
    refuse_not_finite_cells(file, e.stack.rows(), levels);
    grid_pool[e.index].stack = e.stack.rows();
    t.storage = e.stack.rows();
  } else {
    for (int r = first_row; r <= last_row; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (t.storage[r][c] == nullptr) continue;  // outside the row extent
        // Level 0 is the water at the surface, empty at the start.
        t.storage[r][c][0] = owned(r, c) ? 0.0 : nodata;
        if (!owned(r, c)) continue;
        const int g = static_cast<int>(groundwater_level_[r][c]);
        const SoilRecord& soil = soil_of(r, c);
        for (int l = 1; l <= layers; ++l) {
          const double conc = l < g ? info.soilini : info.gwini;
          t.storage[r][c][l] =
              t.concentration
                  ? conc
                  : 1000 * theta_[r][c][l] * soil.thickness[static_cast<std::size_t>(l)] * conc;
        }
      }
    }
  }

  t.silting = optional_grid(printf_string("concflux_tracer_%d_SiltingUpModel", n));
  t.surface_water = optional_grid(printf_string("concstor_tracer_%d_SiltingUpModel", n));
  t.conc_qd = add_grid(printf_string("_CONC_QD_%i_", n), {}, row_range::process).grid.rows();
  t.conc_qi = add_grid(printf_string("_CONC_QI_%i_", n), {}, row_range::process).grid.rows();
  if (groundwater_active_ != 0) {
    t.groundwater_layer1 =
        required_grid(printf_string("concstor_tracer_%d_layer_1_groundwater_flow", n));
  }
}

void richards_soil_model::init_tracer_runoff() {
  const int count = zones_.zone_count;
  if (groundwater_active_ != 0 && tracer_count > 0) {
    aquifer_thickness_ = required_grid("aquifer_thickness_1");
    if (gw_storage_coefficient_ == nullptr) gw_storage_coefficient_ = required_grid("gw_storage_coeff_1");
  }
  for (int n = 1; n <= tracer_count; ++n) {
    soil_tracer& t = soil_tracers_[static_cast<std::size_t>(n)];
    const double max_conc = t.info->max_conc;
    // Concentration at the layer that holds the groundwater table.
    std::vector<zone_stat_record> sums(static_cast<std::size_t>(count) + 1);
    exact_zone_records exact;
    exact.reset(count);
    for (int r = first_row; r <= last_row; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!owned(r, c)) continue;
        const int g = std::clamp(static_cast<int>(groundwater_level_[r][c]), 1, layer_count_);
        double conc = tracer_concentration_at(t, r, c, g, 0.0);
        if (!t.concentration && max_conc > 0) conc = std::min(conc, max_conc);
        // The grid is what the next step's modules (irrigation from
        // groundwater, lake cells) take as the soil water's concentration.
        // A cold start gives it the concentration at the water table; a warm
        // start the top layer's, as every step leaves it at its end, so that
        // the first step continues the run that wrote the state.
        t.grid[r][c] = settings_.read_storage == 1 ? tracer_concentration_at(t, r, c, 1, 99999.0)
                                                   : conc;
        // A cold start hands the groundwater's top layer the concentration
        // at the water table; a warm start keeps what the groundwater model
        // read, the state the run before left there.
        if (t.groundwater_layer1 != nullptr && settings_.read_storage != 1) {
          t.groundwater_layer1[r][c] = conc;
        }
        const double w = weight_of(r, c);
        const double q = baseflow_[r][c];
        exact.add_cell(r, subbasin_of(r, c), q, conc * q * w, q * w);
      }
    }
    exact.reduce_into(sums.data());
    std::vector<double> qg(static_cast<std::size_t>(count) + 1, 0.0);
    for (int s = 1; s <= count; ++s) {
      const zone_stat_record& z = sums[static_cast<std::size_t>(s)];
      qg[static_cast<std::size_t>(s)] = z.effective_weight > 0 ? z.value_sum / z.effective_weight : 0.0;
    }
    comm::broadcast(qg.data(), static_cast<std::int64_t>(qg.size()), 0);
    for (int s = 1; s <= count; ++s) runoff_.Qg[n][s] = qg[static_cast<std::size_t>(s)];
  }
}

void richards_soil_model::book_tracers_of_cell(int r, int c, int s, int zone, double w,
                                                double E, double** directflow,
                                                double** interflow, double** exfiltration) {
  if (E <= 0) return;
  const int g = std::clamp(static_cast<int>(groundwater_level_[r][c]), 1, layer_count_);
  for (int n = 1; n <= tracer_count; ++n) {
    soil_tracer& t = soil_tracers_[static_cast<std::size_t>(n)];
    if (flow_zones_.allocated()) {
      exact_partial* zone_sums = flow_zone_rows_.slot(substep_zone_key(n, s, zone));
      flow_time_zones::tracer_terms(directflow[r][c], t.conc_qd[r][c], interflow[r][c],
                                    t.conc_qi[r][c], w, E, t.concentration,
                                    [&](bool inter, double cn, double sx, double rel) {
                                      exact_partial* p = zone_sums + (inter ? 3 : 0);
                                      p[0] += cn;
                                      p[1] += sx;
                                      p[2] += rel;
                                    });
    }
    // Baseflow of the tracer: from the layer that holds the groundwater
    // table (an amount is turned into the concentration of that layer).
    double flow = 0;
    if (groundwater_active_ != 0) {
      if (exfiltration == nullptr || !(exfiltration[r][c] > 0)) continue;
      flow = exfiltration[r][c];
    } else {
      flow = baseflow_[r][c];
    }
    const double conc = tracer_concentration_at(t, r, c, g, 0.0);
    exact_partial* p = baseflow_rows_.slot(substep_subbasin_key(n, s));
    if (t.concentration) {
      p[0] += flow * E;
      p[1] += conc * flow * w * E;
      p[2] += w * flow * E;
    } else {
      p[0] += E;
      p[1] += conc * w * E;
      p[2] += w * E;
    }
  }
}

void richards_soil_model::start_tracer_step() {
  const std::size_t count = static_cast<std::size_t>(zones_.zone_count) + 1;
  for (int n = 1; n <= tracer_count; ++n) {
    soil_tracer& t = soil_tracers_[static_cast<std::size_t>(n)];
    t.baseflow.assign(count, zone_stat_record{});
    if (t.baseflow_exact.zone_count() != zones_.zone_count) t.baseflow_exact.reset(zones_.zone_count);
    if (t.statistics.statistics) t.statistics.statistics->reset_step();
  }
}

void richards_soil_model::end_tracer_step(std::int64_t minute, std::int64_t hour,
                                           std::int64_t day, std::int64_t month,
                                           std::int64_t year) {
  const int count = zones_.zone_count;
  for (int n = 1; n <= tracer_count; ++n) {
    soil_tracer& t = soil_tracers_[static_cast<std::size_t>(n)];
    // Concentration of the top layer; 99999 marks a dry top layer of an
    // amount tracer. Rows are shared among the threads.
    const int r0 = first_row;
    const int r1 = last_row;
    region_exceptions errors;
#pragma omp parallel for schedule(runtime)
    for (int r = r0; r <= r1; ++r) {
      errors.run([&] {
        for (int c = 1; c <= ncols; ++c) {
          if (owned(r, c)) t.grid[r][c] = tracer_concentration_at(t, r, c, 1, 99999.0);
        }
      });
    }
    errors.rethrow();
    if (own_entry* e = entry(t.storage_identifier)) output_stack(e->index);

    // The baseflow sums of all processes, then the total runoff
    // concentration on process 0, which holds the water flows.
    t.baseflow_exact.reduce_into(t.baseflow.data());
    if (rank == 0 && runoff_.Qg.allocated()) {
      for (int s = 1; s <= count; ++s) {
        const zone_stat_record& b = t.baseflow[static_cast<std::size_t>(s)];
        const double c_qb = b.effective_weight > 0 ? b.value_sum / b.effective_weight : 0.0;
        // Surface routing reads the baseflow concentration from here.
        runoff_.QBb[n][s] = c_qb;
        // The glacier runoff of a glacierized subbasin is part of Qg and
        // counts with the concentration the glacier model gave it.
        const std::size_t i = static_cast<std::size_t>(s);
        const double glacier = i < glacier_runoff_.size() ? glacier_runoff_[i] : 0.0;
        const double c_glacier = static_cast<std::size_t>(n) < glacier_concentration_.size() &&
                                         i < glacier_concentration_[static_cast<std::size_t>(n)].size()
                                     ? glacier_concentration_[static_cast<std::size_t>(n)][i]
                                     : 0.0;
        const double conc = total_runoff_concentration(
            runoff_.QDd[0][s], runoff_.QDd[n][s], runoff_.QIi[0][s], runoff_.QIi[n][s],
            runoff_.QBb[0][s], c_qb, glacier, c_glacier);
        runoff_.Qg[n][s] = conc;
        std::vector<zone_stat_record>& records = t.statistics.records;
        if (static_cast<std::size_t>(s) < records.size()) {
          records[static_cast<std::size_t>(s)].weight_sum = 1;
          records[static_cast<std::size_t>(s)].effective_weight = 1;
          records[static_cast<std::size_t>(s)].value_sum = conc;
        }
      }
    }
    if (t.statistics.statistics) t.statistics.statistics->end_step(year, month, day, hour, minute, 0);
  }
}

void richards_soil_model::bind_tracer_steps() {
  if (tracer_count < 1 || soil_tracers_.empty()) {
    column_inputs_.tracers = nullptr;
    return;
  }
  soil_tracer_steps& h = tracer_steps_;
  h.layers = layer_count_;
  h.tracers.resize(static_cast<std::size_t>(tracer_count));
  for (int n = 1; n <= tracer_count; ++n) {
    const soil_tracer& t = soil_tracers_[static_cast<std::size_t>(n)];
    soil_tracer_view& v = h.tracers[static_cast<std::size_t>(n - 1)];
    v.concentration = t.concentration;
    v.max_conc = t.info->max_conc;
    v.radioactive = t.info->radioactive == 1;
    v.half_time = t.info->half_time;
    v.storage = t.storage;
    v.input = t.input;
    v.silting = t.silting;
    v.surface_water = t.surface_water;
    v.conc_qd = t.conc_qd;
    v.conc_qi = t.conc_qi;
    v.groundwater_layer1 = t.groundwater_layer1;
    // The solver adds this sub-step's values into these grids.
    const int r0 = first_row;
    const int r1 = last_row;
    region_exceptions errors;
#pragma omp parallel for schedule(runtime)
    for (int r = r0; r <= r1; ++r) {
      errors.run([&] {
        for (int c = 1; c <= ncols; ++c) {
          if (owned(r, c)) t.conc_qd[r][c] = t.conc_qi[r][c] = 0;
        }
      });
    }
    errors.rethrow();
  }
  h.ponding = ponding_storage_;
  h.baseflow = baseflow_;
  h.aquifer_thickness = aquifer_thickness_;
  h.groundwater_model = groundwater_active_ != 0;
  h.model = this;
  h.river_records = river_records_.empty() ? nullptr : river_records_.data();
  h.river_record_count = static_cast<int>(river_records_.size());
  column_inputs_.tracers = &h;
}

void richards_soil_model::release_tracers() {
  // The tracers' point files get their last profiles, when the set-up
  // completed.
  if (points_.active() && is_initialized() != 0) points_.flush_tracers(*log);
  for (std::size_t n = 1; n < soil_tracers_.size(); ++n) {
    soil_tracer& t = soil_tracers_[n];
    // The table writes the rows it still holds.
    if (t.statistics.statistics) {
      t.statistics.statistics->release();
      t.statistics.statistics.reset();
    }
    for (const std::string& id :
         {t.storage_identifier, printf_string("_CONC_QD_%i_", static_cast<int>(n)),
          printf_string("_CONC_QI_%i_", static_cast<int>(n))}) {
      if (own_entry* e = entry(id)) {
        if (grid_pool != nullptr) release_grid(e->index);
        e->index = 0;
        e->grid.reset();
        e->stack.reset();
      }
    }
  }
  soil_tracers_.clear();
  tracer_steps_.tracers.clear();
  column_inputs_.tracers = nullptr;
  aquifer_thickness_ = nullptr;
  submodel::release_tracers();
}
