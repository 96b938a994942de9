// The tracer steps of a water step; see soil_tracer_steps.h.
#include "soil/soil_tracer_steps.h"

#include <algorithm>
#include <cstddef>

#include "soil/richards_soil_model.h"
#include "soil/solute_transport.h"

namespace {

// Work of one thread, grown to the largest column and tracer count seen.
struct thread_work {
  solute_work solute{0};
  std::vector<solute_tracer> tracers;
  std::vector<double*> columns;
  std::vector<double> c_gw;
  std::vector<double> surface_start;  // surface value before the transport
  std::vector<solute_outflow> out;
  void fit(int n, std::size_t count) {
    if (solute.start.size() < static_cast<std::size_t>(n) + 1) solute = solute_work(n);
    tracers.resize(count);
    columns.resize(count);
    c_gw.resize(count);
    surface_start.resize(count);
    out.resize(count);
  }
};

thread_work& work_of_thread() {
  thread_local thread_work work;
  return work;
}

double weighted_mean(double a, double b, double wa, double wb) {
  const double weights = wa + wb;
  return weights == 0 ? 0.0 : (a * wa + b * wb) / weights;
}

}  // namespace

void soil_tracer_steps::start_of_water_step(const column_solver::column_work& w, int g) {
  if (!groundwater_model) return;
  const int r = w.cell.row, c = w.cell.col;
  for (const soil_tracer_view& t : tracers) {
    if (t.groundwater_layer1 == nullptr) continue;
    const double conc = t.groundwater_layer1[r][c];
    double* a = t.storage[r][c];
    for (int l = std::max(g, 0) + 1; l <= layers; ++l) {
      a[l] = t.concentration ? conc : conc * 1000 * w.col.theta[l] * w.col.thickness[l];
    }
  }
}

void soil_tracer_steps::mix_input(const column_solver::column_work& w, double input_mm,
                                  double snow_runoff_mm, double silting_mm,
                                  double silting_runoff_mm, double pond_before_mm,
                                  const column_solver::handed_surface_water& surface) {
  const int r = w.cell.row, c = w.cell.col;
  const double water = input_mm + snow_runoff_mm + silting_mm + silting_runoff_mm;
  for (const soil_tracer_view& t : tracers) {
    const double c_in = t.input != nullptr ? t.input[r][c] : 0.0;
    // The amount the water brings: the surface water handed on carries its
    // own tracer (what the silting-up model holds for all the water it
    // hands on, less the input water's share), silting-up runoff the
    // silting-up water's concentration, the rest the input's.
    const double c_silting = t.silting != nullptr ? t.silting[r][c] : c_in;
    double amount = c_in * (water - silting_runoff_mm) + c_silting * silting_runoff_mm;
    if (t.surface_water != nullptr && surface.surface_mm != 0) {
      const double held = t.surface_water[r][c];
      const double total =
          t.concentration ? held * (surface.input_mm + surface.surface_mm) : held;
      const double c_surface = (total - c_in * surface.input_mm) / surface.surface_mm;
      amount += (c_surface - c_in) * surface.step_mm;
    }
    double& a0 = t.storage[r][c][0];
    if (t.concentration) {
      const double c_new = water != 0 ? amount / water : c_in;
      // A pond mixes with the new water; without one the surface water is
      // the new water.
      a0 = pond_before_mm > 0 ? weighted_mean(a0, c_new, pond_before_mm, water) : c_new;
    } else {
      a0 += amount;
    }
  }
}

void soil_tracer_steps::after_surface_runoff(const column_solver::column_work& w, int g,
                                             double surface_runoff, double silting_runoff_mm,
                                             double surface_water_mm, bool overflow) {
  const int r = w.cell.row, c = w.cell.col;
  const soil_column& col = w.col;
  const int n = layers;
  const double f = 1000 * w.dt;

  solute_column sc;
  sc.n = n;
  sc.thickness = &col.thickness[0];
  sc.theta = &col.theta[0];
  sc.theta_old = &col.theta_old[0];
  sc.theta_sat = &col.theta_sat[0];
  sc.geodetic_head = &col.geodetic_head[0];
  sc.q_down = &col.q_down[0];
  sc.interflow = &col.interflow[0];
  sc.gw_drain = &w.gw_drain_flux[0];
  sc.gw_rise = &col.gw_rise_flux[0];
  sc.river_in = &col.river_in[0];
  sc.river_out = &col.river_out[0];

  solute_cell cell;
  cell.groundwater_layer = std::clamp(g, 1, n);
  cell.dt = w.dt;
  cell.surface_runoff = surface_runoff;
  for (int l = 1; l < cell.groundwater_layer; ++l) cell.interflow_total += col.interflow[l];
  for (int l = 1; l <= n; ++l) cell.exfiltration_total += col.river_out[l];
  cell.baseflow = baseflow != nullptr ? baseflow[r][c] : 0.0;
  cell.groundwater_model = groundwater_model;
  cell.aquifer_thickness = aquifer_thickness != nullptr ? aquifer_thickness[r][c] : 0.0;

  thread_work& tw = work_of_thread();
  tw.fit(n, tracers.size());
  const int s = w.cell.subbasin;
  for (std::size_t j = 0; j < tracers.size(); ++j) {
    const soil_tracer_view& t = tracers[j];
    solute_tracer& st = tw.tracers[j];
    st.concentration = t.concentration;
    st.max_conc = t.max_conc;
    st.decay_factor = decay_factor(w.dt, t.half_time, t.radioactive);
    st.river_conc = river_records != nullptr && s >= 0 && s < river_record_count
                        ? river_records[s].channel_values[j + 1]
                        : 0.0;
    tw.columns[j] = t.storage[r][c];
    tw.surface_start[j] = t.storage[r][c][0];
    tw.c_gw[j] = t.groundwater_layer1 != nullptr ? t.groundwater_layer1[r][c] : 0.0;
  }
  if (model != nullptr) {
    model->solute_transport(sc, cell, tw.tracers, tw.columns, tw.c_gw, tw.out, tw.solute);
    // A floating-point exception raised in the transport is reported with
    // the cell, the layer and the tracer at hand (once per run: the check
    // is a single load while no exception is pending).
    for (std::size_t j = 0; j < tracers.size(); ++j) {
      const double* column = tw.columns[j];
      for (int l = 1; l <= n; ++l) {
        model->report_fpe(r, c, l, static_cast<int>(j) + 1, column[l], col.theta[l],
                          col.q_down[l], col.thickness[l], w.dt);
      }
    }
  } else {
    solute_transport(sc, cell, tw.tracers, tw.columns, tw.c_gw, tw.out, tw.solute);
  }

  const double R = surface_runoff;
  for (std::size_t j = 0; j < tracers.size(); ++j) {
    const soil_tracer_view& t = tracers[j];
    double& a0 = t.storage[r][c][0];
    if (t.groundwater_layer1 != nullptr) t.groundwater_layer1[r][c] = tw.c_gw[j];
    // Interflow: a concentration of this water step, or the amount it took.
    if (t.concentration) {
      t.conc_qi[r][c] = tw.out[j].interflow;
    } else {
      t.conc_qi[r][c] += tw.out[j].interflow;
    }
    // Direct runoff: the surface water's concentration, or the amount that
    // leaves with it: at most what water at the highest concentration
    // carries, and the share of the surface amount that the leaving water
    // is of the surface water. A pond gives off what overflows, in the
    // share of the overflow in the pond; without a pond the runoff takes
    // the share of the water that reached the surface in the step (of the
    // amount before the infiltrating share left, decayed as the rest), so
    // that the water of each step leaves with its own concentration and an
    // amount brought by water that left the surface otherwise (macropores,
    // transpiration) does not leave with a later step's runoff. Runoff of
    // water that did not reach the surface in the step (none reached it,
    // or less than runs off) takes all that is left.
    double value = 0;
    if (R > 0) {
      const double leaving = R * f;
      if (t.concentration) {
        value = a0;
      } else if (overflow && ponding != nullptr) {
        const double pond = ponding[r][c] + leaving;
        value = pond > 0 ? std::min(t.max_conc * leaving, a0 * leaving / pond) : 0.0;
      } else {
        double share = a0;
        if (surface_water_mm > leaving) {
          share = std::min(a0, tw.surface_start[j] * tw.tracers[j].decay_factor * leaving /
                                   surface_water_mm);
        }
        value = std::min(t.max_conc * leaving, share);
      }
      value = std::max(value, 0.0);
    }
    // Silting-up water that runs off directly joins the direct runoff with
    // its own concentration: a concentration mixes by the water of the
    // step (both in mm), an amount grows by what that water carries.
    double silting_amount = 0;
    if (silting_runoff_mm > 0 && t.silting != nullptr) {
      const double c_silting = t.silting[r][c];
      if (t.concentration) {
        value = weighted_mean(c_silting, value, silting_runoff_mm, R * f);
      } else {
        silting_amount = c_silting * silting_runoff_mm;
      }
    }
    if (t.concentration) {
      t.conc_qd[r][c] = value;
    } else {
      a0 -= value;
      t.conc_qd[r][c] += value + silting_amount;
    }
  }
}
