// The soil model's control point: creating its point files at the set-up,
// collecting one record per sub-step after the solver pass, appending full
// buffers, and the flushes of the Ctrl-C menu and the end of the run
// (point files first, then the buffered rows of the statistics tables).
//
// Only the process that owns the control cell (its "MPIRegions" value is
// the process number, and the cell takes part in the model) keeps buffers
// and writes the files; a control point "0 0" writes nothing.
//
// Writes the point files named in "[unsatzon_model]" (and the temperature
// file of "[heat_transfer]"), the tracer point files
// "<path><3 characters of the tracer name>point.<statistics extension>".
// Throws 62 (a point file not created) and 65 (a point file not appended
// to, a tracer point file not created).
#include <algorithm>

#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "framework/printf_string.h"
#include "framework/tracer_info.h"
#include "soil/richards_soil_model.h"

bool richards_soil_model::owns_control_point() const {
  const int r = settings_.control_row, c = settings_.control_col;
  if (r < 1 || c < 1 || r > nrows || c > ncols) return false;
  if (r < first_row || r > last_row) return false;
  return owned(r, c);
}

void richards_soil_model::create_control_point_files() {
  if (!owns_control_point()) return;
  control_point::file_names names;
  names.qbottom = settings_.qbottom_file;
  names.theta = settings_.theta_file;
  names.hhyd = settings_.hhyd_file;
  names.otherdata = settings_.otherdata_file;
  names.etr_detail = settings_.etr_detail_file;
  names.interflow = settings_.interflow_file;
  if (heat_.heat_switch > 0 && heat_.method > 0) names.temperature = heat_.temperature_point_file;
  points_ = control_point::control_point_files(*log, names, settings_.control_row,
                                               settings_.control_col, layer_count_,
                                               landuse_layers_);
}

double richards_soil_model::control_point_soil_water() const {
  const int r = settings_.control_row, c = settings_.control_col;
  const SoilRecord& soil = soil_of(r, c);
  double sum = 0;
  for (int l = 1; l <= layer_count_; ++l) {
    sum += 1000 * theta_[r][c][l] * soil.thickness[static_cast<std::size_t>(l)];
  }
  return sum;
}

void richards_soil_model::collect_control_point() {
  column_solver::control_point_buffers& solver = control_point_records_;
  if (!points_.active()) {
    solver.uptake.clear();
    solver.interflow.clear();
    solver.cell_values.clear();
    return;
  }
  const int r = settings_.control_row, c = settings_.control_col;
  control_point::record stamp;
  stamp.year = current_time.year;
  stamp.month = current_time.month;
  stamp.day = current_time.day;
  stamp.hour = current_time.hour;
  stamp.minute = current_time.minute;
  const double* temperature = nullptr;
  if (heat_.heat_switch > 0 && heat_.method > 0) {
    const int index = find_grid("Soil_Temperature_Stack", false);
    if (index > 0 && grid_pool[index].stack != nullptr) temperature = grid_pool[index].stack[r][c];
  }
  points_.add_profiles(stamp, q_down_[r][c], theta_[r][c], hydraulic_heads_[r][c], temperature);
  points_.add_solver_records(solver.uptake, solver.interflow, solver.cell_values);
  solver.uptake.clear();
  solver.interflow.clear();
  solver.cell_values.clear();
  points_.append_full(*log);

  // Tracer profiles: a concentration tracer as stored, an amount as the
  // concentration of the layer's water (1e9 in a layer without water).
  const SoilRecord& soil = soil_of(r, c);
  for (int t = 1; t < static_cast<int>(soil_tracers_.size()) &&
                  t <= static_cast<int>(points_.tracer_count());
       ++t) {
    const soil_tracer& tracer = soil_tracers_[static_cast<std::size_t>(t)];
    std::vector<double> values(static_cast<std::size_t>(layer_count_) + 1, 0.0);
    for (int l = 1; l <= layer_count_; ++l) {
      const double stored = tracer.storage[r][c][l];
      const double water = theta_[r][c][l];
      values[static_cast<std::size_t>(l)] =
          tracer.concentration ? stored
          : water > 1e-5
              ? stored / (1000 * water * soil.thickness[static_cast<std::size_t>(l)])
              : 1e9;
    }
    points_.add_tracer_profile(*log, t, stamp, std::move(values));
  }
}

void richards_soil_model::flush_point_file() {
  if (points_.active()) points_.flush(*log);
}

void richards_soil_model::flush_buffers() {
  if (module_switch == 0) return;
  if (points_.active()) points_.flush_all(*log);
  for (table* t : {&qd_, &qi_, &qb_, &gwin_, &gwex_, &qg_, &sb1_, &sb2_, &sb2_glacier_change_,
                   &root_, &gwstand_, &gwn_, &infilt_, &macro_, &substeps_, &infex_, &pond_,
                   &qdrain_}) {
    if (t->statistics) t->statistics->write_rows();
  }
  for (std::size_t n = 1; n < soil_tracers_.size(); ++n) {
    if (soil_tracers_[n].statistics.statistics) soil_tracers_[n].statistics.statistics->write_rows();
  }
}
