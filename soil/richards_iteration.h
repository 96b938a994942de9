// The Richards iteration of one soil column over one water step: a
// fixed-point iteration of the implicit water balance on the hydraulic
// primitives. Each pass computes the heads from the mean of the suctions at
// the start of the step and at the current iterate, the Darcy fluxes with
// interflow and tile drainage, the layer balance that keeps every layer
// between its residual and saturated content, and the new iterate. The
// tolerance grows fivefold from the 21st pass on; a column that does not
// converge within max_iterations is taken as it is (the caller logs it).
//
// The iterate of every pass is written into theta and its relaxed form
// (the mean with the previous iterate, later the running mean) into
// theta_iter, from which the next pass computes heads and conductivities.
// On return theta holds the last iterate: the start content plus the net
// inflow of the final fluxes over dt, so the water balance of the column
// closes with the fluxes left in q_down, interflow and the river arrays
// (unless the update had to clip a content to [0, 1]).
#pragma once

#include "soil/hydraulic_primitives.h"

struct richards_settings {
  double max_error = 1e-5;  // "max_error" of the tuning section
  int max_iterations = 100;
  // Redistribution on local copies (the solver's choice for short columns
  // without snow layers); identical results, fewer cache misses.
  bool local_redistribution = true;
};

struct richards_result {
  int iterations = 0;
  double last_change = 0;  // largest change of the iterate in the last pass
  double drainage = 0;     // tile drainage of the last pass (a rate)
  double mean_suction = 0; // what update_heads returned in the last pass [m]
  bool converged = false;
};

// Copies theta to theta_old and theta_iter (positions above_first + 1 .. n)
// and iterates.
// in.top_flux is the water input rate at the surface (positive into the
// soil); the fluxes of the last pass stay in col.
richards_result run_richards_iteration(const hydraulic_context& ctx, const column_cell& cell,
                                       const column_step& step, const hydraulics::layer_flux_inputs& in,
                                       const richards_settings& settings, soil_column& col,
                                       river_totals& river);
