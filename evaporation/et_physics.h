// Cell physics of the potential evapotranspiration: vapour pressure and its
// slope, the psychrometric constant, latent heat, air pressure with height,
// the clear-sky radiation of a step from its daylight sub-steps, the
// sunshine/radiation relation and the cloudiness, the layered
// Penman-Monteith of one vegetation layer and one part (day or night) of a
// step, and the three single-layer methods of Hamon, Wendling and Haude.
//
// Units: temperatures in °C, vapour pressures and air pressure in hPa,
// radiation in Wh/m² per step (net long-wave too), evaporation in mm per
// step, resistances in s/m, wind in m/s, lengths and elevations in m, time
// steps in minutes, hours in hours.
//
// Every function is pure, allocates nothing and reports no errors; the
// evapotranspiration model calls them inside its cell loop from any thread.
// Degenerate inputs are guarded where a formula would divide by zero and
// otherwise passed through (negative Hamon, Wendling and Haude values stay
// negative: the caller limits what it stores).
//
// References:
// - Magnus formula over water; Δ and γ as in R. G. Allen et al., FAO
//   Irrigation and Drainage Paper 56 (1998), ch. 3 (within 0.1 % of its
//   tables 2.2 to 2.4 at 20 °C).
// - W. R. Hamon (1961), in the form of G. Lu et al. (2005), J. Am. Water
//   Resour. Assoc. 41(3).
// - U. Wendling et al. (1991), Z. Meteorol. 41: global radiation and
//   temperature with a coast factor.
// - W. Haude (1955), in DVWK Merkblatt 238 (1996): afternoon saturation
//   deficit times a monthly factor, at most 7 mm per day.
#pragma once

#include <cstddef>
#include <span>

namespace evaporation {

// The four methods of potential evapotranspiration, numbered as in the
// control file. Other numbers compute nothing.
enum class et_method { penman_monteith = 1, hamon = 2, wendling = 3, haude = 4 };

// Saturation vapour pressure over water (Magnus), hPa.
double saturation_vapour_pressure(double t);

// Slope of the saturation vapour pressure curve, hPa/K.
double vapour_pressure_slope(double t);

// Psychrometric constant for air pressure p (hPa), hPa/K.
double psychrometric_constant(double p, double t);

// Latent heat of vaporisation as the radiation that evaporates 1 mm,
// Wh/m² per mm.
double latent_heat_wh_per_mm(double t);

// Air pressure (hPa) at elevation z (m) from a 1013 hPa sea-level pressure
// and a scale height that grows with temperature.
double air_pressure_at(double elevation, double t);

// Real roots of x² + a·x + b = 0 in ascending order: returns the count, 2
// with distinct roots, 1 with the double root in both outputs, 0 with both
// outputs 0.
int quadratic_roots(double a, double b, double& low, double& high);

// Threshold of the ratio measured/clear-sky radiation below which the
// relative sunshine duration s(x) = CS0 + CS1 x + CS2 x² + CS3 x³ is taken
// as 0: a stationary point of the cubic, a root of the quadratic, or the
// root of the line, in [0, 1].
enum class threshold_status { found, no_root_in_range, not_related };
struct sunshine_threshold_result {
  threshold_status status = threshold_status::found;
  double ratio = 0.0;
};
sunshine_threshold_result sunshine_threshold(const double (&cs)[4]);

// Relative sunshine duration from the radiation ratio x, limited to [0, 1];
// 0 at or below the threshold.
double sunshine_from_ratio(const double (&cs)[4], double threshold, double x);

// Cloudiness from the radiation factor x: 0 above 1, else the quadratic fit
// capped at 1.
double cloudiness_from_ratio(double x);

// Radiation sub-steps of the daylight part of a step: the daylight hours
// F = f_d·Δt/60 cut into count pieces of at most one hour each (at least
// one piece, so a sliver of daylight is one short piece).
struct radiation_substeps {
  int count = 1;
  double length = 0.0;  // hours
};
radiation_substeps plan_radiation_substeps(double day_fraction, double step_minutes);

// Centre of sub-step i (1-based) in clock hours: the step starts at
// h_end − Δt/60, daylight begins `to_sunrise` hours later.
double substep_centre(double step_end_hour, double step_minutes, double to_sunrise, int i,
                      double length);

// Transmissivity of the day from its annual mean and amplitude.
double transmissivity(double mean, double amplitude, int day, int month);

// Clear-sky radiation of the step (Wh/m²): the solar constant attenuated
// along the slant path through an atmosphere of pressure p, summed over the
// sub-steps with their sun-elevation cosines. A sub-step with the sun at or
// below the horizon adds nothing.
double clear_sky_radiation(std::span<const double> cosines, double length, double tau,
                           double pressure);

// Radiation block of one cell by day: the relative sunshine s, the
// radiation factor x, the slope-corrected radiation RGc (capped at 1260
// Wh/m² per daylight hour) and the cloudiness, from the measured sunshine
// or the measured radiation against the clear-sky value O.
struct radiation_inputs {
  bool has_sunshine = false;
  double sunshine = 0.0;
  bool has_radiation = false;
  double radiation = 0.0;  // RG, Wh/m²
  double clear_sky = 0.0;  // O, Wh/m²
  bool has_correction = false;
  double correction = 1.0;  // k
  double step_minutes = 60.0;
  double day_fraction = 1.0;
};
struct radiation_outputs {
  double sunshine = 0.0;
  double factor = 0.0;
  double corrected = 0.0;      // RGc
  double uncapped = 0.0;       // RGc before the daylight cap
  bool overwrite_radiation = false;  // the radiation grid cell takes `uncapped`
  double cloudiness = 0.0;
};
radiation_outputs radiation_block(const radiation_inputs& in, const double (&c)[4],
                                  const double (&cs)[4], double threshold);

// Hamon: 0.1651·PEC·(2 f_d)·ρ_sat(T)·Δt/1440 with the saturated vapour
// density ρ_sat = 216.7·e_s/(T + 273.3) in g/m³; e_s the model's curve.
double hamon(double t, double e_s, double pec, double day_fraction, double step_minutes);

// Wendling: radiation term (RGc in Wh/m², 0.36·RGc in J/cm²) plus the coast
// term, scaled by the temperature; mm per step.
double wendling(double t, double corrected_radiation, double albedo, double coast_factor,
                double step_minutes);

// Saturation vapour pressure for the Haude method (over water at or above
// 0 °C, over ice below), hPa.
double haude_saturation_pressure(double t14);

// Haude: min(7, e_s(T14)·fh·dryness)·Δt/1440 with dryness 1 − relative
// humidity (a fraction).
double haude(double e_s14, double fh, double dryness, double step_minutes);

// Dryness from vapour pressure e14 and saturation e_s14: 1 − e/e_s limited
// to [0, 1].
double haude_dryness_from_vapour(double e14, double e_s14);

// Aerodynamic resistance of the top layer (s/m) from roughness length z0
// (m) and wind u (m/s): a fixed forest form above z0 = 2 m.
double top_aerodynamic_resistance(double z0, double wind);

// Canopy surface resistance (s/m) by day or night.
double canopy_resistance(bool day, double lai, double coverage, double r_sc);

// Net long-wave loss of the part (Wh/m²) with vapour pressure e (hPa) and
// relative sunshine s.
double net_longwave(double t, double e, double sunshine, double c0, double share,
                    double step_minutes);

// One vegetation layer at one cell for one part of the step.
struct pm_layer {
  double lai = 0.0;
  double coverage = 0.0;
  double r_canopy = 0.0;        // r_sc
  double r_interception = 0.0;  // r_si
  double roughness = 0.0;       // z0
  bool lowest = false;
  bool open_water = false;  // already with LAI, cover, r_sc 0 and the water's z0
  bool top = true;          // layer 1
};

// The cell's weather and constants for one part.
struct pm_forcing {
  double t = 0.0;
  double e_s = 0.0;       // saturation vapour pressure at t
  double e = 0.0;         // vapour pressure
  double pressure = 1013.0;
  double wind = 0.0;
  double r_soil = 0.0;    // r_se
  double sunshine = 0.0;  // s
  double net_shortwave = 0.0;  // R_s of the step
  bool has_net_radiation = false;
  double net_radiation = 0.0;  // of the whole step, used for either part
  double c0 = 0.25;
  double k_extinction = 0.3;
  double lai_scale = 10.0;
  double share = 0.0;  // f_d or f_n
  double step_minutes = 60.0;
  bool day = true;
};

// What carries from layer to layer within the cell.
struct pm_cell_state {
  double top_resistance = 0.0;
  double lai_above = 0.0;
  double radiation_below_day = 0.0;
  double radiation_below_night = 0.0;
};

struct pm_result {
  double transpiration = 0.0;
  double interception = 0.0;
  double soil = 0.0;
};

pm_result penman_monteith(const pm_layer& layer, const pm_forcing& f, pm_cell_state& state);

}  // namespace evaporation
