// Built-in formulas of the silting-up model: kinetic energy of rain, the
// geometric mean grain diameter of a soil, the initial and final
// infiltration rates and the decay (silting disposition) of the
// infiltration capacity with the accumulated rain energy.
//
// Pure functions without state; the model evaluates them per cell and the
// tests check them against their published forms.
#pragma once

#include <cmath>

namespace silting {

// Parameters A to H of the built-in formulas (method 2 reads them, method 1
// keeps these defaults).
struct formula_parameters {
  double A = 65.0;    // initial infiltration rate I_0, mm/h
  double B = 12.2;    // I_inf = B d_g^C (100 sand)^D
  double C = 0.52;
  double D = -0.64;
  double E = 0.013;   // C_v = E (100 sand)^F d_g^G t^H
  double F = -1.03;
  double G = 0.7;
  double H = -0.19;
};

// Rain intensities (mm/h) at or below which a step counts as dry, and from
// which the kinetic energy per millimetre no longer grows.
inline constexpr double kDryIntensity = 0.05;
inline constexpr double kSaturatingIntensity = 76.2;

// Kinetic energy of rain per millimetre, J/(m^2 mm), at intensity i (mm/h):
// e = 11.89 + 8.73 log10(i), constant 28.33 from 76.2 mm/h on, 0 for dry
// steps (Wischmeier & Smith 1978, metric form).
inline double kinetic_energy_per_mm(double intensity) {
  if (intensity >= kSaturatingIntensity) return 28.33;
  if (intensity > kDryIntensity) return 11.89 + 8.73 * std::log10(intensity);
  return 0.0;
}

// Grain fractions of a soil (0..1) in the order of the soil table.
struct grain_fractions {
  double sand = 0, silt = 0, clay = 0;
  double stones1 = 0, stones2 = 0, stones3 = 0, stones4 = 0;
};

// Geometric mean grain diameter, micrometres (Shirazi & Boersma 1984):
// d_g = 10^(sum f_i log10 sqrt(a_i b_i)) over the classes with limits a_i,
// b_i in micrometres: clay 0.04-2, silt 2-63, sand 63-2000, stones
// 2000-6300, 6300-20000, 20000-63000 and 63000-200000. The factors are the
// decimal logarithms of the products of the class limits.
inline double geometric_mean_diameter(const grain_fractions& f) {
  const double sum = f.silt * 2.1003620619491743 + f.clay * (-1.0969100130080562) +
                     f.sand * 5.100385157531412 + f.stones1 * 7.100370545117563 +
                     f.stones2 * 8.100370545117563 + f.stones3 * 9.100370545117563 +
                     f.stones4 * 10.100370545117563;
  return std::pow(10.0, 0.5 * sum);
}

// Final infiltration rate, mm/h: I_inf = B d_g^C (100 sand)^D.
inline double final_rate(const formula_parameters& p, double dg, double sand) {
  return p.B * std::pow(dg, p.C) * std::pow(100.0 * sand, p.D);
}

// Silting disposition C_v (m^2/J) after `days` days since tillage; 0 before
// the first tillage.
inline double disposition(const formula_parameters& p, double dg, double sand, double days) {
  if (!(days > 0)) return 0.0;
  return p.E * std::pow(100.0 * sand, p.F) * std::pow(dg, p.G) * std::pow(days, p.H);
}

// Infiltration capacity of a step of `minutes`, mm: the rate decays from
// I_0 to I_inf exponentially with the accumulated kinetic energy (J/m^2).
inline double capacity(double initial_rate, double final_rate, double cv, double energy,
                       double minutes) {
  return (final_rate + (initial_rate - final_rate) * std::exp(-cv * energy)) * minutes / 60.0;
}

// Days since the last tillage on day of year `doy`. days[0..count] are the
// tillage days, days[0] the last one of the year before (day count - 366).
// No tillage (days[0] below -9997): 0. On the tillage day itself: 0.3.
inline double days_since_tillage(int count, const int* days, int doy) {
  if (days == nullptr || days[0] < -9997) return 0.0;
  int latest = days[0];
  for (int k = 1; k <= count; ++k) {
    if (days[k] <= doy) latest = days[k];
  }
  const double t = doy - latest;
  return t > 0 ? t : 0.3;
}

}  // namespace silting
