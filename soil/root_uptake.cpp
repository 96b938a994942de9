// Withdrawal of root uptake from the column (see the header).
#include "soil/root_uptake.h"

#include <algorithm>

#include "soil/groundwater_table.h"

double withdraw_root_uptake(const SoilRecord& soil, int root_layers, int g, double dt,
                            column_view uptake, column_view demand_of, soil_column& col) {
  // A source may lie below the root layer it serves; its own demand must
  // not grow by what it gave.
  for (int l = 1; l <= root_layers; ++l) demand_of[l] = uptake[l];
  int source = g;
  double total = 0;
  for (int l = 1; l <= root_layers; ++l) {
    const double dz = col.thickness[l];
    if (l <= g) {
      col.theta[l] -= dt * uptake[l] / dz;
      if (col.theta[l] < 0) {
        const double floor = l == 1 ? 0.0 : col.theta_res[l];
        uptake[l] += (col.theta[l] - floor) * dz / dt;
        col.theta[l] = floor;
      }
      total += uptake[l];
      continue;
    }
    // A non-positive rate below the table is left as it is: it removes
    // nothing, so it adds nothing to the total.
    if (!(demand_of[l] > 0)) continue;
    // Below the table: the demand is met from the sources, not the layer.
    double demand = demand_of[l];
    uptake[l] -= demand;
    while (demand > 0 && source <= root_layers) {
      const double fc = soil.theta_from_suction(source, groundwater::kFieldCapacitySuction);
      const double available =
          std::max(0.0, col.theta[source] - fc) * col.thickness[source] / dt;
      const double given = std::min(available, demand);
      col.theta[source] -= given * dt / col.thickness[source];
      uptake[source] += given;
      total += given;
      demand -= given;
      if (demand > 0) ++source;
    }
  }
  return total;
}
