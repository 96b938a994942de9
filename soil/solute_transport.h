// Solute transport in one soil column over one water step: an explicit
// upwind transport of every tracer with the water fluxes of the step, from
// the top layer down to the bottom of the transported range, then the
// mixing of the saturated part (with the aquifer of the groundwater model
// when that runs), then radioactive decay.
//
// Columns are addressed by position 0..n: 0 is the water at the surface
// (the pond when the cell has one), 1..n the soil layers. A tracer held as
// a concentration moves with the concentration of the water; a tracer held
// as an amount (concentration times mm of water) moves the share of its
// amount that the water leaving takes, but never more than the water
// carries at its largest concentration max_conc.
//
// Fluxes are in m/s, q positive upward (q[i] crosses the lower boundary of
// layer i, q[0] is the surface flux, negative for infiltration). Every
// transfer term is in tracer times mm of water.
//
// The function allocates nothing: the caller keeps one solute_work per
// thread.
#pragma once

#include <span>
#include <vector>

// Column arrays of the water step, positions 0..n.
struct solute_column {
  int n = 0;
  const double* thickness = nullptr;      // m
  const double* theta = nullptr;          // water content at the end of the step
  const double* theta_old = nullptr;      // water content at its start
  const double* theta_sat = nullptr;
  const double* geodetic_head = nullptr;  // z[i] the bottom of layer i, z[0] the surface (m)
  const double* q_down = nullptr;         // m/s, upward positive
  const double* interflow = nullptr;      // lateral outflow per layer (m/s)
  const double* gw_drain = nullptr;       // water given to the saturated zone (m/s)
  const double* gw_rise = nullptr;        // water the rising table brings (m/s)
  const double* river_in = nullptr;       // m/s
  const double* river_out = nullptr;      // m/s
};

// The cell's values besides the columns.
struct solute_cell {
  int groundwater_layer = 1;      // g, 1..n
  double dt = 0;                  // length of the water step (s)
  double surface_runoff = 0;      // O, m/s, with the rise flux at the surface
  double interflow_total = 0;     // P, m/s, interflow above the groundwater layer
  double exfiltration_total = 0;  // m/s
  double baseflow = 0;            // the cell's baseflow value
  bool groundwater_model = false; // the aquifer takes part in the mixing
  double aquifer_thickness = 0;   // m, with the groundwater model
};

struct solute_tracer {
  bool concentration = true;  // held as a concentration (else as an amount)
  double max_conc = 0;        // amount tracers: the largest concentration water carries
  double decay_factor = 1;    // per water step; 1 when the tracer does not decay
  double river_conc = 0;      // concentration of infiltrating river water
};

// What one tracer of the cell gives off in the step.
struct solute_outflow {
  double interflow = 0;    // "_CONC_QI_" value: concentration (or amount)
  double drainage = 0;     // S_D: concentration (or amount) given to the saturated zone
  double exfiltration = 0; // S_L: concentration (or amount) given to the river
};

// Work arrays of one thread for columns of up to n layers.
struct solute_work {
  explicit solute_work(int n)
      : start(static_cast<std::size_t>(n) + 1), available(static_cast<std::size_t>(n) + 1),
        factor(static_cast<std::size_t>(n) + 1) {}
  std::vector<double> start, available, factor;
};

// Decay factor over dt_seconds for a half-life in days; exactly 1 for a
// tracer that does not decay.
double decay_factor(double dt_seconds, double half_time_days, bool radioactive);

// Moves every tracer t of the cell: columns[t] is its column (positions
// 0..n, in/out); c_gw[t] the groundwater model's concentration at the cell
// (in/out, used only with the groundwater model; may be empty otherwise);
// out[t] receives its outflows.
void solute_transport(const solute_column& col, const solute_cell& cell,
                      std::span<const solute_tracer> tracers, std::span<double* const> columns,
                      std::span<double> c_gw, std::span<solute_outflow> out, solute_work& work);
