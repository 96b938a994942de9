// The Richards iteration of one soil column (see the header).
#include "soil/richards_iteration.h"

namespace {

// Passes of the layer balance per iteration.
constexpr int kRedistributionPasses = 10;
// From this pass on the tolerance is five times "max_error".
constexpr int kRelaxedTolerancePass = 21;

}  // namespace

richards_result run_richards_iteration(const hydraulic_context& ctx, const column_cell& cell,
                                       const column_step& step, const hydraulics::layer_flux_inputs& in,
                                       const richards_settings& settings, soil_column& col,
                                       river_totals& river) {
  const int n = ctx.soil_layers;
  for (int l = step.above_first + 1; l <= n; ++l) {
    col.theta_old[l] = col.theta[l];
    col.theta_iter[l] = col.theta[l];
  }
  // The balance update writes the plain iterate into theta, where it is the
  // column's content once the iteration stops, and the relaxed content into
  // theta_iter, which the heads and conductivities of the next pass use.
  soil_column update_view = col;
  update_view.theta_iter = col.theta;
  update_view.theta_relaxed = col.theta_iter;
  richards_result result;
  double tolerance = settings.max_error;
  int i = 0;
  while (true) {
    result.mean_suction = hydraulics::update_heads(ctx, cell, step, i == 0, col);
    result.drainage = hydraulics::compute_layer_fluxes(ctx, cell, step, in, col, river);
    if (settings.local_redistribution) {
      hydraulics::redistribute_excess_local(ctx, cell, step, kRedistributionPasses, col, river);
    } else {
      hydraulics::redistribute_excess(ctx, cell, step, kRedistributionPasses, col, river);
    }
    ++i;
    if (i == kRelaxedTolerancePass) tolerance = 5 * settings.max_error;
    const hydraulics::saturation_update u = hydraulics::update_saturation(ctx, cell, step, i, update_view);
    result.last_change = u.max_change;
    if (u.max_change <= tolerance) {
      result.converged = true;
      break;
    }
    if (i >= settings.max_iterations) break;
  }
  result.iterations = i;
  return result;
}
