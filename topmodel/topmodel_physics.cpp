// Cell and subbasin formulas of the TOPMODEL soil and infiltration models;
// see topmodel_physics.h.
#include "topmodel/topmodel_physics.h"

#include <algorithm>
#include <cmath>

namespace topmodel {

double baseflow(double T0, double SDmean, double m) { return T0 * std::exp(-SDmean / m); }

double ponding_time(double i, double Ks, double suction_deficit) {
  return Ks * suction_deficit / (i * (i - Ks));
}

infiltration_split ponding_infiltration(double P, double Ks, double fillable, double suction,
                                        bool was_ponded, double macropore_share) {
  infiltration_split out;
  out.to_soil = P;
  out.infiltration = P;
  if (!(Ks < P && Ks > 0 && fillable > 0)) return out;
  const double suction_deficit = fillable * suction;
  double tp = 0;
  double k = Ks;
  if (!was_ponded) {
    // In step units: theta psi / P / (P / Ks - 1) = Ks theta psi / (P (P - Ks)).
    tp = suction_deficit / P / (P / Ks - 1);
    if (tp > 1) return out;
    k = Ks * (1 - tp);
  }
  // Explicit Green-Ampt increment over the ponded part of the step, with the
  // water of the time before ponding (P t_p) as the cumulative start.
  const double pt = P * tp;
  const double J = pt * pt + k * k / 4 + k * (2 * suction_deficit + pt);
  const double F = std::min(P, k / 2 + std::sqrt(J));
  out.infiltration = F;
  out.ponding_time = tp;
  out.excess = (1 - macropore_share) * (P - F);
  out.to_soil = (P - F) * macropore_share + F;
  out.ponded = true;
  return out;
}

double slope_stability_index(double z, double h, double rho, double beta, double phi,
                             double root_cohesion, double soil_cohesion) {
  if (!(z > 0 && rho > 0 && beta > 0 && beta < 1.570796326795)) return -1;
  return (std::tan(phi) * (1 - h / z * 999.7 / rho) * std::cos(beta) +
          (root_cohesion + soil_cohesion) / (z * 9.81 * rho)) /
         std::sin(beta);
}

double water_table_height(double z, double SD, double eps) {
  if (SD < 0 || eps <= 0) return 0;
  return std::min(z, std::max(0.0, z - SD / 1000 / eps));
}

}  // namespace topmodel
