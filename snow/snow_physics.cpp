// Snow and canopy physics: the rain/snow split, albedo ageing, vapour
// pressure, long-wave radiation, wet bulb, transfer primitives and the snow
// canopy model. See snow_physics.h for units and references.
#include "snow/snow_physics.h"

#include <algorithm>
#include <cmath>

namespace snow {

namespace {

constexpr double kLnReferenceOverRoughness = 6.214608098422191;  // ln 500
constexpr double kReferenceHeight = 15.0;                        // m
constexpr double kKarmanSquared = 0.16;
// The rate is about 0.5 mm/h; age_snow_albedo compares it with the snowfall of the step divided by
// the step's seconds, so the result does not depend on step length.
constexpr double kFreshSnowRate = 1.389e-4;  // mm/s of snowfall that renews the albedo
constexpr double kSublimationHeat = 2835500.0;  // J/kg

// Only an exact zero is replaced, so the divisions by wind in aerodynamic_resistance and
// bulk_richardson_number stay finite; small positive speeds pass unchanged.
double wind_or_calm(double wind) { return wind == 0.0 ? 0.01 : wind; }

double transmissivity(double lai) { return std::exp(-0.41 * lai); }

// Canopy closure 0.55 + 0.29 ln(LAI) (and the long-wave share with offset
// 0.35), clipped to [0, 1]; LAI 0 gives 0.
double closure(double offset, double lai) {
  // A negative LAI ends here too; its logarithm would be NaN, which the clamp lets through.
  if (lai <= 0.0) return 0.0;
  return std::clamp(offset + 0.29 * std::log(lai), 0.0, 1.0);
}

}  // namespace

// Rain is the remainder, so the two parts add up to the precipitation whatever the share.
void split_rain_snow(double& snow, double& rain, double temperature_c, double threshold_c,
                     double half_width, double precipitation) {
  snow = snow_share(temperature_c, threshold_c, half_width) * precipitation;
  rain = precipitation - snow;
}

// Linear between the two limits: with threshold 0.5 and half width 1, 0 degrees gives (1.5 - 0) /
// 2 = 0.75. With half width 0 the first two tests cover every temperature, so the division by zero
// is not reached.
double snow_share(double temperature_c, double threshold_c, double half_width) {
  if (temperature_c <= threshold_c - half_width) return 1.0;
  if (temperature_c > threshold_c + half_width) return 0.0;
  return (threshold_c + half_width - temperature_c) / (2.0 * half_width);
}

void age_snow_albedo(double& albedo, double& age_days, double albedo_min, double albedo_range,
                     double decay_warm, double decay_cold, double snowfall, double temperature,
                     double step_seconds) {
  if (snowfall / step_seconds > kFreshSnowRate) {
    albedo = albedo_min + albedo_range;
    // The age added at the end still applies, so a step with fresh snow ends one step old and the
    // decay can start in the next one.
    age_days = 0.0;
  } else if (albedo > albedo_min && age_days > 0.0) {
    const double k = temperature >= kZeroCelsius ? decay_warm : decay_cold;
    // Decays the excess over the minimum left from the step before, not a function of total age,
    // so the albedo approaches albedo_min without crossing it.
    albedo = albedo_min + (albedo - albedo_min) * std::exp(-k * step_seconds / 86400.0);
  }
  age_days += step_seconds / 86400.0;
}

// Both factors are per hour and the temperature is in kelvin. The result is negative below
// freezing when radiation is weak, so the caller has to clamp it.
double canopy_melt(int step_seconds, double temperature, double albedo, double radiation_a,
                   double radiation_b, double temperature_factor, double radiation_factor) {
  return ((temperature_factor / 3600.0) * (temperature - kZeroCelsius) +
          (radiation_factor / 3600.0) * (1.0 - albedo) * (radiation_a + radiation_b)) *
         step_seconds;
}

// Magnus formula in hPa from kelvin and percent humidity, over water from 273.15 K up and over ice
// below; both branches give 6.112 hPa at 273.15 K and saturation.
double vapour_pressure(double temperature, double rh) {
  const double t = temperature - 273.15;
  if (temperature >= 273.15) return 6.112 * std::exp(17.62 * t / (t + 243.12)) * rh / 100.0;
  return 6.112 * std::exp(22.46 * t / (t + 272.62)) * rh / 100.0;
}

double incoming_longwave(double temperature, double rh, double precipitation, double cloudiness) {
  const double e = vapour_pressure(temperature, rh);
  const double t2 = temperature * temperature;
  const double clear = kStefanBoltzmann * t2 * t2 * (0.61 + 0.05 * std::sqrt(e));
  double c = 0.17;
  // Precipitation takes precedence over cloudiness. A fully clouded sky raises the clear-sky value
  // by 24 % when wet and by 20 % when dry; dry cloudiness between 0.2 and 0.6 keeps 0.17.
  if (precipitation != 0.0) {
    c = 0.24;
  } else if (cloudiness >= 0.6) {
    c = 0.2;
  } else if (cloudiness <= 0.2) {
    c = 0.08;
  }
  return (1.0 + c * cloudiness * cloudiness) * clear;
}

double wet_bulb_temperature(double temperature, double rh, double elevation) {
  const double gamma = 0.67 * 1013.25 * std::exp(-1.184e-4 * elevation) / 1007.0;
  const double e_air = vapour_pressure(temperature, rh);
  // Steps down from the air temperature by 0.1 K and takes the first value that meets the
  // psychrometric balance, so the result is a multiple of 0.1 K below the air. Saturated air
  // already stops at the first step.
  for (int k = 1; k <= 149; ++k) {
    const double tw = temperature - 0.1 * k;
    if (e_air >= vapour_pressure(tw, 100.0) - gamma * (temperature - tw)) return tw;
  }
  // Reached when no step down to 14.9 K below the air meets the balance.
  return temperature;
}

void split_by_wet_bulb(double& snow, double& rain, double temperature, double rh,
                       double precipitation, double elevation) {
  const double tw = wet_bulb_temperature(temperature, rh, elevation);
  // All or nothing, unlike split_rain_snow: snow needs a wet bulb below about 2 degrees Celsius
  // and air below about 3. Zero precipitation takes the other branch and sets both parts to 0.
  if (precipitation > 0.0 && tw < 275.16 && temperature < 276.16) {
    snow = precipitation;
    rain = 0.0;
  } else {
    snow = 0.0;
    rain = precipitation;
  }
}

// Takes degrees Celsius, whereas vapour_pressure takes kelvin.
double saturation_vapour_pressure_ice(double temperature_c) {
  return 6.1078 * std::exp(21.874 * temperature_c / (temperature_c + 265.5));
}

double friction_velocity(double wind) { return 0.4 * wind / kLnReferenceOverRoughness; }
double displacement_height(double height) { return 0.67 * height; }
double momentum_roughness(double height) { return 0.136 * height; }
double canopy_roughness(double height) { return 0.123 * height; }
double heat_roughness(double height) { return 0.136 * height * 0.1; }

double wind_at_canopy(double wind, double height) {
  return wind / kLnReferenceOverRoughness * std::log((height - 0.67 * height) / 0.005);
}

// The logarithm needs a height above 0 and below about 22.4 m, where 0.67 of it reaches the
// reference height. A 10 m canopy at wind 2 gives ln(8.3 / 1.23) squared / 0.32, about 11.4.
double aerodynamic_resistance(double height, double wind) {
  const double l = std::log((kReferenceHeight - 0.67 * height) / (0.123 * height));
  return l * l / (kKarmanSquared * wind_or_calm(wind));
}

double stability_factor() { return 1.0; }

double combined_resistance(double /*a*/, double b) {
  // 1 / (0 * (1/a) + 1/b): the first resistance carries no weight.
  return b;
}

// Positive when t2 is the warmer one, negative when t1 is;
// stability_corrected_transfer_coefficient picks its branch by the same order, so the arguments
// must not be swapped.
double bulk_richardson_number(double t1, double t2, double wind, double height) {
  const double u = wind_or_calm(wind);
  return 19.62 / (t1 + t2) * height * (t2 - t1) / (u * u);
}

double neutral_transfer_coefficient(double height) {
  const double l = std::log(kReferenceHeight / (0.123 * height));
  return kKarmanSquared / (l * l);
}

double stability_corrected_transfer_coefficient(double t1, double t2, double wind, double height) {
  const double cn = neutral_transfer_coefficient(height);
  if (std::abs(t1 - t2) < 0.1) return cn;
  const double ri = bulk_richardson_number(t1, t2, wind, height);
  // The Richardson number is negative here, so the base of the power stays above 1.
  if (t2 < t1) return std::pow(1.0 - 16.0 * ri, 0.75) * cn;
  const double f = 1.0 - 5.0 * ri;
  return f * f * cn;
}

// Positive when the canopy is warmer than the air, that is, a loss; canopy_energy_residual
// therefore subtracts it.
double canopy_sensible_heat(double height, double air_density, double heat_capacity,
                            double canopy_temperature, double air_temperature, double wind) {
  return air_density * heat_capacity * (canopy_temperature - air_temperature) /
         aerodynamic_resistance(height, wind);
}

double air_pressure(double elevation, double temperature) {
  return 90500.0 * std::pow(1.0 - 0.0065 * elevation / temperature, 5.255);
}

double phase_change_heat(double temperature) {
  return temperature < 273.15 ? 333500.0 : 2257000.0;
}

double advected_heat(double temperature, double t_ref, double rain, double snow,
                     double step_seconds, double a, double b) {
  return (4180.0 * rain / step_seconds + 2100.0 * snow / step_seconds) * (temperature - t_ref) /
         combined_resistance(a, b);
}

// A leaf part growing with LAI and a part growing with height. LAI 4 and height 10 give 0.019 *
// 900 * 2800 = 47880 per kelvin, so warming by 1 K in 3600 s takes 13.3 W/m2.
double canopy_heat_storage_change(double canopy_temperature, double previous_temperature,
                                  double lai, double height, double step_seconds) {
  return (0.001 * lai * 900.0 * 2800.0 + 0.0015 * height * 900.0 * 2800.0) *
         (canopy_temperature - previous_temperature) / step_seconds;
}

double canopy_absorbed_shortwave(double lai, double shortwave, double canopy_albedo,
                                 double ground_albedo) {
  // The fraction adds light that passed the canopy and came back from the ground, its denominator
  // summing the repeated reflections between the two. LAI 0 gives tau = 1 and absorbs nothing.
  const double tau = transmissivity(lai);
  return (1.0 + tau * ground_albedo / (1.0 - ground_albedo * (1.0 - tau) * canopy_albedo)) *
         (1.0 - canopy_albedo) * (1.0 - tau) * shortwave;
}

double canopy_net_longwave(double lai, double surface_temperature, double canopy_temperature,
                           double incoming) {
  const double ts = surface_temperature == kNodata ? kZeroCelsius : surface_temperature;
  const double ts2 = ts * ts;
  const double tc2 = canopy_temperature * canopy_temperature;
  // The canopy receives from sky and ground but emits both up and down, hence the factor 2.
  return (incoming + kStefanBoltzmann * ts2 * ts2 - 2.0 * kStefanBoltzmann * tc2 * tc2) *
         (1.0 - transmissivity(lai));
}

// Replaces the above-canopy forcing in s by the values below the canopy, so a second call on the
// same state would attenuate them again. The locals keep the entry values, and the fields ending
// in _above keep those canopy_energy_residual needs.
double canopy_snow_step(CanopySnowState& s) {
  const double lai = s.leaf_area_index;
  const double t_air = s.air_temperature;
  const double rh_air = s.relative_humidity;
  const double shortwave = s.shortwave_radiation;
  const double snowfall = s.snowfall;
  const double step = s.time_step;

  // 1. Albedo and age of the canopy snow.
  age_snow_albedo(s.snow_albedo, s.snow_age, s.albedo_min, s.albedo_range, s.albedo_decay_warm,
                  s.albedo_decay_cold, snowfall, t_air, step);

  // 2.-4. Shortwave and long-wave below the canopy.
  s.shortwave_radiation = transmissivity(lai) * shortwave;
  const double l = closure(0.55, lai);
  const double t2 = t_air * t_air;
  s.longwave_radiation = (1.0 - l) * incoming_longwave(t_air, rh_air, s.precipitation, s.cloudiness) +
                         l * kStefanBoltzmann * t2 * t2;

  // 5. Wind below the canopy: u exp(-0.9 LAI (1 - 0.6 h/h)) = u exp(-0.36 LAI).
  s.wind_speed_above = s.wind_speed;
  s.wind_speed = s.wind_speed * std::exp(-0.36 * lai);
  const double reynolds = std::clamp(s.wind_speed * 0.001 / 1.3e-5, 0.7, 10.0);
  const double sherwood = 1.79 + 0.606 * std::sqrt(reynolds);

  // 6.-7. Humidity and temperature below the canopy.
  s.relative_humidity_above = rh_air;
  s.relative_humidity = std::min(100.0, (1.0 + 0.1 * l) * rh_air);
  s.air_temperature_above = t_air;
  const double mean = s.daily_mean_temperature;
  // Damps the departure from the daily mean to 0.8 in the closed share: air at 275 K, mean 271 K,
  // no offset and l = 0.5 give 275 - 0.5 * 0.8 = 274.6 K.
  s.air_temperature =
      t_air - l * (t_air - (mean + 0.8 * (t_air - mean) - s.canopy_temperature_offset));

  // 8. Interception; a canopy without leaves holds what it held.
  const double capacity = 4.4 * lai;
  const double load_start = s.snow_load_start;
  double load = load_start;
  if (capacity > 0.0) {
    // LAI 1, an empty canopy and 4.4 mm of snowfall give 0.7 * 4.4 * (1 - 1/e), about 1.95 mm. A
    // load above capacity shrinks when snow falls; the negative interception then adds to the
    // snowfall passed on.
    load = load_start + 0.7 * (capacity - load_start) * (1.0 - std::exp(-snowfall / capacity));
  }
  const double intercepted = load - load_start;

  // 9. Sublimation of the load at the canopy temperature and humidity.
  s.sublimation = 0.0;
  // Both must be positive: the ratio load / capacity is raised to a negative power below.
  if (load > 0.0 && capacity > 0.0) {
    const double t = s.air_temperature;
    const double omega = (51067.355 / (8.313 * t) - 1.0) / (0.024 * t * sherwood);
    const double rho_v =
        611.15 * std::exp(22.452 * (t - kZeroCelsius) / (t - 0.61)) / (287.0 * t) * 0.622;
    const double diffusivity = 2.06e-5 * std::pow(t / 273.0, 1.75);
    // Mixes levels: humidity is the value below the canopy, shortwave the entry value above it.
    // Humidity is capped at 100, so dry air and sun both make dm_dt negative, a loss that the next
    // statement turns positive.
    const double dm_dt = (kParticleCircumference * (s.relative_humidity / 100.0 - 1.0) -
                          kParticleCrossSection * (1.0 - s.snow_albedo) * shortwave * omega) /
                         (kSublimationHeat * omega + 1.0 / (diffusivity * rho_v * sherwood));
    const double sublimation = -dm_dt / kParticleMass * 0.01 *
                               std::pow(load / capacity, -0.4) * load * step;
    s.sublimation = std::min(sublimation, load);
    load = std::max(0.0, load - s.sublimation);
  }

  // 10. Melt: a third drips, the rest falls off as snow.
  double melt = 0.0;
  if (s.air_temperature > kZeroCelsius) {
    // canopy_melt yields the drip and the factor 3.3 adds the 2.3 parts that fall as snow: a
    // result of 1 mm takes 3.3 mm off the load. If only 2 mm are left, 0.61 drip and 1.39 fall.
    melt = 3.3 * canopy_melt(static_cast<int>(step), s.air_temperature, s.snow_albedo,
                             s.shortwave_radiation, 0.0, s.melt_factor_temperature,
                             s.melt_factor_radiation);
    melt = std::clamp(melt, 0.0, load);
    // Comes after the sublimation, which must still see the unsaturated humidity.
    if (melt > 0.0) s.relative_humidity = 100.0;
  }
  load -= melt;
  s.melt_drip = melt / 3.3;
  s.melt_unload = 2.3 * melt / 3.3;

  // 11. Outputs.
  s.snow_load = load;
  s.rainfall += s.melt_drip;
  // Starts from the entry snowfall, while the drip is added to the rainfall. Snowfall out, drip,
  // sublimation and the change of load together equal the snowfall that came in.
  s.snowfall = snowfall - intercepted + s.melt_unload;
  // The exact comparison works because sublimation and melt are limited to the load, so a full
  // loss leaves precisely 0.
  if (load == 0.0) {
    s.snow_age = 0.0;
    s.snow_albedo = s.albedo_min;
  }
  return load;
}

double canopy_energy_residual(CanopySnowState& s) {
  // Every evaluation overwrites the long-wave field with the sky's value above the canopy;
  // solve_canopy_energy_balance relies on this for its final mix.
  s.longwave_radiation = incoming_longwave(s.air_temperature_above, s.relative_humidity_above,
                                           s.precipitation, s.cloudiness);
  const double lai = s.leaf_area_index;
  const double tc = s.canopy_temperature;
  const double absorbed =
      canopy_absorbed_shortwave(lai, s.shortwave_above, s.canopy_albedo, s.ground_albedo);
  const double ts =
      s.surface_temperature > kNodata ? s.surface_temperature : s.air_temperature - 0.5;
  const double net_longwave = canopy_net_longwave(lai, ts, tc, s.longwave_radiation);
  const double sensible = canopy_sensible_heat(s.canopy_height, s.air_density, s.air_heat_capacity,
                                               tc, s.air_temperature_above, s.wind_speed_above);
  const double storage = canopy_heat_storage_change(tc, s.canopy_temperature_previous, lai,
                                                    s.canopy_height, s.time_step);
  return absorbed + net_longwave - sensible - storage;
}

// Finds by bisection between 240 and 350 K the canopy temperature at which the gains and losses of
// canopy_energy_residual balance. Each trial writes its temperature into s, so the entry value is
// saved first.
void solve_canopy_energy_balance(CanopySnowState& s) {
  const double entry_temperature = s.canopy_temperature;
  auto residual_at = [&s](double tc) {
    s.canopy_temperature = tc;
    return canopy_energy_residual(s);
  };
  double lo = 240.0;
  double hi = 350.0;
  const double r_lo = residual_at(lo);
  const double r_hi = residual_at(hi);
  if (s.canopy_height > 3.0) {
    // Without a sign change there is no root to bracket: the canopy takes the air temperature
    // below it, and 666.0 marks the residual as unsolved.
    if (r_lo * r_hi >= 0.0) {
      s.canopy_temperature = s.air_temperature;
      s.energy_balance_residual = 666.0;
    } else {
      double mid = lo;
      double r = r_lo;
      for (int i = 0; i < 300; ++i) {
        mid = 0.5 * (lo + hi);
        r = residual_at(mid);
        if (std::abs(r) < 1.0) break;
        // r_lo need not be updated, since lo only moves to points where the residual has the same
        // sign. The 110 K bracket falls below 1e-8 after 34 halvings, well before the loop limit.
        if (r * r_lo < 0.0) {
          hi = mid;
        } else {
          lo = mid;
        }
        if (hi - lo <= 1e-8) break;
      }
      s.canopy_temperature = mid;
      s.energy_balance_residual = r;
    }
    s.canopy_air_temperature_difference = s.canopy_temperature - s.air_temperature_above;
  } else {
    // Canopies of 3 m or less keep their entry temperature; the two bracket trials have
    // overwritten it.
    s.canopy_temperature = entry_temperature;
  }
  const double d = closure(0.35, s.leaf_area_index);
  const double tc2 = s.canopy_temperature * s.canopy_temperature;
  s.longwave_radiation = (1.0 - d) * s.longwave_radiation + d * 5.5566e-8 * tc2 * tc2;
}

}  // namespace snow
