// Groundwater table of one soil column: baseflow law, rise and fall of the
// table, content and head of the groundwater layer (see the header).
#include "soil/groundwater_table.h"

#include <algorithm>
#include <cmath>

namespace groundwater {

namespace {

bool saturated(const soil_column& col, int l) {
  return col.theta[l] > kSaturatedShare * col.theta_sat[l];
}

}  // namespace

double baseflow_rate(double factor, double distance, double reciprocal_kelsqlat, int substeps,
                     int water_steps, double f) {
  // kelsqlat 0 means no lateral outflow of the saturated zone at all; the
  // product 0 x infinity at the surface must not turn into NaN.
  if (!std::isfinite(reciprocal_kelsqlat)) return 0.0;
  return factor * std::exp(distance * reciprocal_kelsqlat) / (substeps * f * water_steps);
}

void raise_table(double rise, double dt, int n, soil_column& col) {
  double remaining = rise;
  for (int l = n; l >= 1 && remaining > 0; --l) {
    if (saturated(col, l)) continue;
    const double free_rate = (col.theta_sat[l] - col.theta[l]) * col.thickness[l] / dt;
    if (free_rate <= remaining) {
      col.theta[l] = col.theta_sat[l];
      col.gw_rise_flux[l] = free_rate;
      remaining -= free_rate;
    } else {
      col.theta[l] += remaining * dt / col.thickness[l];
      col.gw_rise_flux[l] = remaining;
      remaining = 0;
    }
  }
  // A column saturated to the surface passes the rest on as surface runoff.
  if (remaining > 0) col.gw_rise_flux[0] = remaining;
}

int find_groundwater_layer(int n, const soil_column& col) {
  for (int l = n; l >= 1; --l) {
    if (!saturated(col, l)) return l;
  }
  return 1;
}

fall_result lower_table(const SoilRecord& soil, int g, double q, double dt, int n,
                        soil_column& col, const table_arrays& arrays) {
  fall_result out;
  out.layer = std::min(g, n);
  out.theta_in_layer = col.theta[out.layer];
  double remaining = q;
  for (int l = out.layer; l <= n; ++l) {
    const double fc = soil.theta_from_suction(l, kFieldCapacitySuction);
    arrays.theta_fc[l] = fc;
    const double next_theta = l < n ? col.theta[l + 1] : col.theta[l];
    if (col.theta[l] <= fc) {
      // Nothing to give above field capacity: the table passes this layer.
      out.layer = std::min(l + 1, n);
      out.theta_in_layer = next_theta;
      continue;
    }
    const double lowered = col.theta[l] - remaining * dt / col.thickness[l];
    if (lowered >= fc) {
      col.theta[l] = lowered;
      out.theta_in_layer = lowered;
      arrays.gw_drain_flux[l] = remaining;
      remaining = 0;
      break;
    }
    const double given = (col.theta[l] - fc) * col.thickness[l] / dt;
    arrays.gw_drain_flux[l] = given;
    remaining -= given;
    col.theta[l] = fc;
    out.layer = std::min(l + 1, n);
    out.theta_in_layer = next_theta;
  }
  out.unmet = remaining;
  return out;
}

double groundwater_layer_content(const SoilRecord& soil, int g, double theta_in_layer,
                                 double net_outflow, double dt, const soil_column& col,
                                 const table_arrays& arrays) {
  if (net_outflow <= 0) return theta_in_layer;
  const double fc = soil.theta_from_suction(g, kFieldCapacitySuction);
  arrays.theta_fc[g] = fc;
  return std::max(fc, theta_in_layer - net_outflow * dt / col.thickness[g]);
}

double groundwater_head(int g, double theta_in_layer, const soil_column& col,
                        const table_arrays& arrays) {
  const const_column_view z = col.geodetic_head;
  if (g == 1 && col.theta[1] > kSaturatedShare * col.theta_sat[1]) return z[0];
  const double sat = col.theta_sat[g];
  if (sat - theta_in_layer <= 0.0001) return z[g - 1];
  const double fc = arrays.theta_fc[g];
  if (theta_in_layer > fc) {
    const double h = z[g] + col.thickness[g] * (theta_in_layer - fc) / (sat - fc);
    return g > 1 ? std::min(h, z[g - 1]) : h;
  }
  return z[g];
}

}  // namespace groundwater
