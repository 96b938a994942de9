// Snow and canopy physics shared by the snow model and the interception
// model: the rain/snow split, albedo ageing of canopy snow, vapour pressure,
// incoming long-wave radiation, wet-bulb temperature, turbulent-transfer
// primitives over a forest canopy, and the snow canopy model (interception,
// sublimation and melt of snow held in the canopy, the weather below it, and
// the canopy energy balance).
//
// Inputs and outputs, unless a function says otherwise: temperatures in K
// (°C where the argument is marked so), vapour pressures in hPa, radiation in
// W/m², water amounts in mm (= kg/m²), time steps in seconds, wind in m/s,
// heights and elevations in m, relative humidity in percent.
//
// All functions are pure apart from their out-parameters and the
// `CanopySnowState` record they are given; none allocates or reports errors.
// Degenerate inputs are guarded rather than reported: a leaf area index of 0
// intercepts and sublimates nothing, wind 0 is taken as 0.01 m/s wherever it
// divides, and a zero weight of the first resistance leaves the second.
//
// The interception model (methods with a snow canopy) makes one
// `CanopySnowState` per cell that runs the canopy model, fills it, and calls
// `split_rain_snow`, `canopy_snow_step` and, with the canopy energy balance,
// `solve_canopy_energy_balance` on it, in this order.
//
// Methods and references (one per function family):
#pragma once

namespace snow {

enum class SnowPhysicsMethod {
  // Linear rain/snow transition around a threshold temperature.
  kLinearRainSnowSplit,
  // Exponential albedo decay towards a minimum, renewed by fresh snow.
  kAlbedoDecay,
  // Magnus formulas over water and ice, WMO-No. 8 (2018), Annex 4.B.
  kMagnusVapourPressure,
  // Clear-sky emissivity 0.61 + 0.05 sqrt(e) (Brunt 1932) with a cloud
  // factor 1 + c N².
  kBruntLongwave,
  // Wet bulb by stepping down from the air temperature until the
  // psychrometer equation holds.
  kPsychrometricWetBulb,
  // Canopy snow interception (Hedstrom and Pomeroy 1998), sublimation of an
  // ice sphere (Pomeroy et al. 1998), and a temperature-radiation index for
  // canopy melt.
  kCanopySnowInterception,
  // Big-leaf canopy energy balance solved for the canopy temperature by
  // bisection.
  kCanopyEnergyBalance,
};

inline constexpr double kStefanBoltzmann = 5.67e-8;   // W/(m² K⁴)
inline constexpr double kZeroCelsius = 273.16;        // K, the snow model's 0 °C
inline constexpr double kNodata = -9999.0;

// Canopy snow particle of the sublimation formula: radius 500 µm, ice of
// 917 kg/m³. The formula uses 2 pi r, pi r² and the particle mass as written
// constants; they are kept here so that they can be checked.
inline constexpr double kParticleCircumference = 0.00314159;      // 2 pi r, m
inline constexpr double kParticleCrossSection = 7.853975e-7;      // pi r², m²
inline constexpr double kParticleMass = 4.801396716666667e-7;     // kg

// One cell and vegetation layer of the snow canopy model. The interception
// model creates it with the defaults below, fills it, passes it to
// `canopy_snow_step` and `solve_canopy_energy_balance` and reads the results.
// Field order is the record order the interception model uses.
struct CanopySnowState {
  double air_temperature = 273.16;          // K; replaced by the value below the canopy
  double air_density = 1.257;               // kg/m³
  double air_heat_capacity = 1005.0;        // J/(kg K)
  double daily_mean_temperature = 273.16;   // K, mean over the last day
  double canopy_temperature_offset = 0.0;   // K, (daily mean - 273.16)/3 in [-2, 2]
  double relative_humidity = 90.0;          // %; raised below the canopy
  double precipitation = 0.0;               // mm per step
  double snowfall = 0.0;                    // mm per step; afterwards the snow reaching the ground
  double rainfall = 0.0;                    // mm per step; afterwards plus canopy melt water
  double shortwave_radiation = 0.0;         // W/m²; above the canopy on entry, below after the step
  double wind_speed = 0.0;                  // m/s; above the canopy on entry, below after the step
  double longwave_radiation = 316.0;        // W/m² below the canopy (result)
  double cloudiness = 0.0;                  // 0..1
  double time_step = 3600.0;                // s
  double elevation = 0.0;                   // m
  double albedo_min = 0.1;
  double albedo_range = 0.7;                // fresh canopy snow gets albedo_min + albedo_range
  double albedo_decay_warm = 0.3;           // per day, at or above 273.16 K
  double albedo_decay_cold = 0.1;           // per day, below 273.16 K
  double leaf_area_index = 4.0;             // effective LAI of the canopy
  double canopy_height = 10.0;              // m
  double melt_factor_temperature = 0.025;   // mm/(K h)
  double melt_factor_radiation = 0.005;     // mm/(W/m² h)
  double snow_albedo = 0.2;                 // albedo of the intercepted snow (state)
  double snow_load = 0.0;                   // mm at the end of the step (result)
  double snow_load_start = 0.0;             // mm at the start of the step
  double melt_drip = 0.0;                   // mm, liquid release by melt (result)
  double melt_unload = 0.0;                 // mm, solid release by melt (result)
  double sublimation = 0.0;                 // mm (result)
  double snow_age = 0.0;                    // days (state)
  double canopy_albedo = 0.1;               // albedo of the canopy for shortwave absorption
  double ground_albedo = 0.75;              // albedo of the surface below the canopy
  double surface_temperature = 273.16;      // K; -9999 or below: not available
  double canopy_temperature = 273.16;       // K (start value, then result)
  double canopy_temperature_previous = 273.15;  // K
  double shortwave_above = 0.0;             // W/m² above the canopy, for the balance
  double air_temperature_above = 272.16;    // K, saved by canopy_snow_step
  double relative_humidity_above = 0.0;     // %, saved by canopy_snow_step
  double wind_speed_above = 0.0;            // m/s, saved by canopy_snow_step
  double min_canopy_resistance = 0.0;       // s/m
  double min_interception_resistance = 0.0; // s/m
  double max_roughness_length = 2.0;        // m
  double energy_balance_residual = -2000.0; // W/m² at the solution (result)
  double canopy_air_temperature_difference = 0.0;  // K, canopy - air above (result)
};

// --- Rain and snow ---------------------------------------------------------

// Splits `precipitation` into snow and rain: all snow at or below
// threshold - half_width, all rain above threshold + half_width, linear in
// between (temperature and threshold in °C, half-width in K). A half-width of
// 0 is a sharp threshold with all snow at the threshold. snow + rain equals
// the precipitation exactly.
void split_rain_snow(double& snow, double& rain, double temperature_c, double threshold_c,
                     double half_width, double precipitation);

// Snow share of the linear split (0..1).
double snow_share(double temperature_c, double threshold_c, double half_width);

// Renews the albedo to minimum + range (age 0) when snowfall / step exceeds
// 1.389e-4 mm/s; otherwise, when albedo > minimum and age > 0, lets it decay
// towards the minimum with the warm rate (T >= 273.16 K) or the cold rate.
// Then the age grows by step / 86400 days.
void age_snow_albedo(double& albedo, double& age_days, double albedo_min, double albedo_range,
                     double decay_warm, double decay_cold, double snowfall, double temperature,
                     double step_seconds);

// Canopy melt (mm) of a step from a temperature factor (mm/(K h)) and a
// radiation factor (mm/(W/m² h)) on the radiation a + b.
double canopy_melt(int step_seconds, double temperature, double albedo, double radiation_a,
                   double radiation_b, double temperature_factor, double radiation_factor);

// --- Vapour pressure, long-wave radiation, wet bulb --------------------------

// Vapour pressure (hPa) at relative humidity `rh` (%): Magnus over water at
// or above 273.15 K, over ice below.
double vapour_pressure(double temperature, double rh);

// Incoming long-wave radiation (W/m²) from the air temperature, humidity (%),
// precipitation of the step (any non-zero value selects the rain cloud
// factor) and cloudiness (0..1).
double incoming_longwave(double temperature, double rh, double precipitation, double cloudiness);

// Wet-bulb temperature (K): T - 0.1 k for the first k = 1..149 at which the
// vapour pressure of the air reaches the psychrometer value; T when none.
double wet_bulb_temperature(double temperature, double rh, double elevation);

// All snow when precipitation > 0, the wet bulb is below 275.16 K and the
// air below 276.16 K; otherwise all rain.
void split_by_wet_bulb(double& snow, double& rain, double temperature, double rh,
                       double precipitation, double elevation);

// Saturation vapour pressure over ice (hPa) at `temperature_c` (°C) as the
// snow model's rain-on-snow melt uses it: 6.1078 exp(21.874 T / (T + 265.5)).
double saturation_vapour_pressure_ice(double temperature_c);

// --- Turbulent-transfer primitives over a canopy of height h ------------------

double friction_velocity(double wind);
double displacement_height(double height);
double momentum_roughness(double height);
double canopy_roughness(double height);
double heat_roughness(double height);
double wind_at_canopy(double wind, double height);
// s/m, with the reference height 15 m; wind 0 counts as 0.01 m/s.
double aerodynamic_resistance(double height, double wind);
double stability_factor();
// Resistances in series with the first weighted 0: the result is `b`.
double combined_resistance(double a, double b);
// Wind 0 counts as 0.01 m/s, as in aerodynamic_resistance.
double bulk_richardson_number(double t1, double t2, double wind, double height);
double neutral_transfer_coefficient(double height);
double stability_corrected_transfer_coefficient(double t1, double t2, double wind, double height);
// W/m², positive from the canopy to the air.
double canopy_sensible_heat(double height, double air_density, double heat_capacity,
                            double canopy_temperature, double air_temperature, double wind);
// Pa.
double air_pressure(double elevation, double temperature);
// J/kg: fusion below 273.15 K, vaporisation at and above.
double phase_change_heat(double temperature);
// W/m² of heat carried by rain and snow (mm per step) at T relative to t_ref.
double advected_heat(double temperature, double t_ref, double rain, double snow,
                     double step_seconds, double a, double b);
// W/m² stored in leaves and stems when the canopy warms from the previous to
// the current temperature during the step.
double canopy_heat_storage_change(double canopy_temperature, double previous_temperature,
                                  double lai, double height, double step_seconds);

// --- Snow canopy model -------------------------------------------------------

// Shortwave (W/m²) absorbed by a canopy with transmissivity exp(-0.41 LAI)
// over a reflecting ground.
double canopy_absorbed_shortwave(double lai, double shortwave, double canopy_albedo,
                                 double ground_albedo);

// Net long-wave (W/m²) of a canopy between the sky and the surface; a
// surface temperature of -9999 counts as 273.16 K.
double canopy_net_longwave(double lai, double surface_temperature, double canopy_temperature,
                           double incoming);

// One step of intercepted snow: albedo and age of the canopy snow, the
// shortwave, long-wave, wind, humidity and temperature below the canopy,
// interception, sublimation and melt. Updates the record and returns the
// snow load at the end of the step (mm). Water is conserved:
// snowfall_in + snow_load_start = snowfall_out + melt_drip + snow_load +
// sublimation.
double canopy_snow_step(CanopySnowState& s);

// Energy-balance residual (W/m²) of the canopy at `canopy_temperature`:
// absorbed shortwave + net long-wave - sensible heat - storage change. Sets
// `longwave_radiation` to the incoming long-wave above the canopy.
double canopy_energy_residual(CanopySnowState& s);

// Canopy temperature from the energy balance by bisection between 240 and
// 350 K (canopies higher than 3 m; lower ones keep their canopy temperature),
// then the long-wave radiation below the canopy from it.
void solve_canopy_energy_balance(CanopySnowState& s);

}  // namespace snow
