// Initial soil column of a cell; see richards_soil_initial_state.h.
#include "soil/richards_soil_initial_state.h"

#include <algorithm>
#include <cmath>

#include "framework/number_scan.h"

std::vector<double> layer_bottoms(const SoilRecord& soil, int n, double surface) {
  std::vector<double> z(static_cast<std::size_t>(n) + 1, surface);
  for (int l = 1; l <= n; ++l) z[l] = z[l - 1] - soil.thickness[l];
  return z;
}

int cold_start_unsaturated_layers(int n, double ini_gw_level) {
  // Kept within 0..n-1 as a double: a small divisor makes the quotient too
  // large for an int.
  const double k = std::floor((n - 1) / ini_gw_level) + 1;
  return clamp_to_int(k, 0, std::max(n - 1, 0));
}

int groundwater_start_unsaturated_layers(const std::vector<double>& z, int n, double depth) {
  if (n < 1 || depth <= z[0] - z[1]) return 0;
  int k = 0;
  while (k < n && z[0] - z[k + 1] < depth) ++k;
  return std::min(k, n - 1);
}

column_start initial_column(const SoilRecord& soil, int n, double surface, int k, bool cold,
                            double groundwater_distance) {
  column_start col;
  col.z = layer_bottoms(soil, n, surface);
  const std::vector<double>& z = col.z;
  col.unsaturated_layers = k;
  col.theta.assign(static_cast<std::size_t>(n) + 1, 0.0);
  col.heads.assign(static_cast<std::size_t>(n) + 1, 0.0);
  col.theta[0] = soil.theta_sat[1];
  auto middle = [&](int l) { return z[l] + soil.thickness[l] / 2; };
  for (int l = 1; l <= n; ++l) {
    col.theta[l] = l <= k ? soil.theta_from_suction(l, middle(l) - middle(k + 1)) : soil.theta_sat[l];
  }
  col.heads[0] = z[0];
  for (int l = 1; l <= n; ++l) {
    col.heads[l] = (z[l - 1] + z[l]) / 2 - soil.suction_from_theta(l, col.theta[l]);
  }

  // Groundwater search from layer n - 1 upward. The level starts at n, the
  // bottom layer, which the search itself never tests.
  col.theta_in_gwlevel = col.theta[1];
  col.groundwater_distance = cold ? z[n] - z[0] : groundwater_distance;
  col.groundwater_level = n;
  int state = 0;
  for (int m = n - 1; m >= 1; --m) {
    if (col.theta[m] > 0.9995 * soil.theta_sat[m] && state != 2) {
      if (cold) col.groundwater_distance = z[m - 1] - z[0];
      col.groundwater_level = m;
      col.theta_in_gwlevel = col.theta[m - 1];
      state = 1;
    } else if (state == 1) {
      state = 2;
    } else if (soil.theta_sat[m] != col.theta[n]) {
      state = 2;
    }
  }
  return col;
}
