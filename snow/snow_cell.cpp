// Snow accumulation and melt of one cell and the snow layer stack
// bookkeeping. See snow_cell.h for the inputs, outputs and units.
#include "snow/snow_cell.h"

#include <algorithm>
#include <cmath>

namespace snow {

namespace {

// Advances the snow pack of one cell by one time step. accumulate_and_melt_step runs
// accumulate_and_melt once, or once for the night and once for the day, on the same SnowPack, so
// the second run starts from what the first one left. Each run splits and stores precipitation,
// then melts or refreezes by an index formula or by EnergyBalance, depending on the method.
// Changes of solid mass are passed to update_snow_layer_stack when layers are kept. The melt is
// returned and is not taken out of the pack here.
constexpr double kSublimationHeat = 2835500.0;  // J/kg
constexpr double kFusionHeat = 337500.0;        // J/kg
constexpr double kWaterHeatCapacity = 4180.0;   // J/(kg K)
constexpr double kIceHeatCapacity = 2100.0;     // J/(kg K)

bool is_index_rain_on_snow(SnowMethod m) {
  return m == SnowMethod::kRainOnSnow || m == SnowMethod::kRainOnSnowVapourPressure;
}

// Methods outside this group, the rain-on-snow group and the energy balance group end in the plain
// temperature-wind formula of the melt regime.
bool is_degree_day(SnowMethod m) {
  return m == SnowMethod::kDegreeDay || m == SnowMethod::kDegreeDaySlides ||
         m == SnowMethod::kDegreeDayDepositionSlides || m == SnowMethod::kDegreeDayDeposition;
}

double pow4(double x) {
  const double x2 = x * x;
  return x2 * x2;
}

// The cell's energy balance G(T_s, LE) for one part of the step, with the
// values that do not depend on the surface temperature folded once.
struct EnergyBalance {
  double wind_function = 0.0;  // 0.18 + 0.098 u
  double vapour_pressure = 0.0;
  double air_kelvin = 0.0;
  double lwout_corr = 1.0;
  double fixed = 0.0;  // shortwave + long-wave in + advection + 1

  // Expects snow and rain as unweighted depths of this part in mm, because the two advected heat
  // terms divide them by the full step length.
  EnergyBalance(const SnowStepParameters& p, const SnowCellForcing& f, double t, double snow,
                double rain) {
    const double step_seconds = 60.0 * p.step_minutes;
    air_kelvin = t + kZeroCelsius;
    wind_function = 0.18 + 0.098 * f.wind_speed;
    const double saturation = air_kelvin > kZeroCelsius ? eb_saturation_pressure_water(t)
                                                        : eb_saturation_pressure_ice(t);
    vapour_pressure = saturation * f.relative_humidity;
    // Cloud coefficient: precipitation overrides the cloudiness classes, and 0.17 remains for a
    // dry step with cloudiness between 0.2 and 0.6.
    double c = 0.17;
    if (f.water_input != 0.0) {
      c = 0.24;
    } else if (f.cloudiness >= 0.6) {
      c = 0.2;
    } else if (f.cloudiness <= 0.2) {
      c = 0.08;
    }
    double longwave_in = (0.61 + 0.05 * std::sqrt(vapour_pressure)) * p.lwin_corr *
                         kStefanBoltzmann * pow4(air_kelvin) *
                         (1.0 + c * f.cloudiness * f.cloudiness);
    // A positive canopy long-wave value replaces the sky estimate completely; the two are not
    // mixed.
    if (f.has_canopy_longwave && f.canopy_longwave * p.lwin_corr > 0.0) {
      longwave_in = f.canopy_longwave * p.lwin_corr;
    }
    lwout_corr = p.lwout_corr;
    // The factor 60 / step_minutes divides the shortwave input by the hours of the step, by 24 for
    // a daily step. Rain brings heat according to its temperature: 10 mm at 5 °C over a day gives
    // 5 * 4180 * 10 / 86400 = 2.4 W/m2.
    fixed = (1.0 - f.albedo) * f.shortwave_radiation * 60.0 / p.step_minutes + longwave_in +
            t * kWaterHeatCapacity * rain / step_seconds +
            t * kIceHeatCapacity * snow / step_seconds + 1.0;
  }

  // Latent heat towards a surface at ts (K); a loss when negative.
  double latent(double ts) const {
    return 32.82 * wind_function * (vapour_pressure - eb_saturation_pressure_ice(ts - kZeroCelsius));
  }
  // Latent heat towards a surface at 0 °C.
  double latent_at_melting() const { return 32.82 * wind_function * (vapour_pressure - 6.1071); }

  // Positive means a surplus of energy at the surface. The result falls as ts rises, which the
  // surface temperature search relies on. The latent heat is passed in so that the caller can
  // reuse the same value for sublimation.
  double balance(double ts, double le) const {
    return fixed - lwout_corr * kStefanBoltzmann * pow4(ts) +
           18.85 * wind_function * (air_kelvin - ts) + le;
  }
};

}  // namespace

bool is_energy_balance_method(SnowMethod m) {
  return m == SnowMethod::kEnergyBalance || m == SnowMethod::kEnergyBalanceSlides ||
         m == SnowMethod::kEnergyBalanceDepositionSlides ||
         m == SnowMethod::kEnergyBalanceDeposition;
}

bool uses_deposition_index(SnowMethod m) {
  return m == SnowMethod::kEnergyBalanceDepositionSlides ||
         m == SnowMethod::kDegreeDayDepositionSlides || m == SnowMethod::kDegreeDayDeposition ||
         m == SnowMethod::kEnergyBalanceDeposition || m == SnowMethod::kTemperatureWindDeposition ||
         m == SnowMethod::kTemperatureWindDepositionSlides;
}

bool uses_slides(SnowMethod m) {
  return m == SnowMethod::kEnergyBalanceSlides || m == SnowMethod::kEnergyBalanceDepositionSlides ||
         m == SnowMethod::kDegreeDaySlides || m == SnowMethod::kDegreeDayDepositionSlides ||
         m == SnowMethod::kTemperatureWindSlides ||
         m == SnowMethod::kTemperatureWindDepositionSlides;
}

// Defined by exclusion: a method counts as using wind unless is_degree_day lists it, and this
// includes the energy balance methods through their wind function.
bool uses_wind(SnowMethod m) { return !is_degree_day(m); }

double eb_saturation_pressure_water(double temperature_c) {
  return 6.1078 * std::exp(17.08085 * temperature_c / (temperature_c + 234.175));
}

// At 0 °C this gives exactly 6.1071 hPa, the constant in EnergyBalance::latent_at_melting, so both
// latent heat formulas agree at the melting point. Keep the two numbers equal.
double eb_saturation_pressure_ice(double temperature_c) {
  return 6.1071 * std::exp(22.4429 * temperature_c / (temperature_c + 272.44));
}

// Air pressure comes from the elevation, the first guess lies a third of the way from the air
// temperature to the dew point, and the psychrometer equation is then solved by shrinking steps.
// After 15 rounds the last estimate is returned even if the step is still above 0.025.
double eb_wet_bulb(double temperature_c, double vapour_pressure, double elevation) {
  const double p = 1013.25 * std::pow(1.0 - 0.0065 * elevation / 288.15, 5.255);
  double dew_point = -272.62;  // limit of the formula for dry air
  // The logarithm needs a positive pressure. Its argument reduces to vapour_pressure / 6.112, so
  // 6.112 hPa gives lambda = 0 and a dew point of 0 °C.
  if (vapour_pressure > 0.0) {
    const double q = 0.622 * vapour_pressure / (p - vapour_pressure);
    const double lambda = std::log(q * p / ((q + 0.622) * 6.112));
    dew_point = 272.62 * lambda / (22.46 - lambda);
  }
  double tw = (dew_point + 2.0 * temperature_c) / 3.0;
  double delta = (temperature_c + tw) / 2.0;
  for (int i = 0; i < 15; ++i) {
    const double ew = 6.1115 * std::exp(22.46 * tw / (tw + 272.62)) -
                      0.00066 * p * (1.0 + 0.00115 * tw) * (temperature_c - tw);
    delta = ew > vapour_pressure ? -delta : std::abs(delta) / 2.0;
    tw += delta;
    if (std::abs(delta) <= 0.025) break;
  }
  return tw;
}

// Layer 1 is the top and layer n the bottom; solid[0] holds the sum and upper_index the topmost
// layer in use. A positive amount fills layers upwards from upper_index, a negative one strips
// them downwards. A zero amount returns early and leaves solid[0] as it was.
void update_snow_layer_stack(const SnowLayerColumn& c, const SnowLayerProperties& props,
                             bool heat_transfer, double fresh_snow_temperature_offset,
                             double weight, double amount, double air_temperature_c) {
  const int n = props.layers;
  const int k = static_cast<int>(*c.upper_index);
  double a = weight * amount;
  if (n < 1 || a == 0.0) return;
  int i = 0;
  if (a > 0.0) {
    // Stripping every layer leaves upper_index at n + 1, so the clamp makes new snow start again
    // in the bottom layer.
    i = std::min(n, k);
    const double fresh_temperature = std::min(air_temperature_c + fresh_snow_temperature_offset, 0.0);
    while (a > 0.0 && i >= 1) {
      const bool empty = c.thickness[i] == kNodata;
      const double old_thickness = empty ? 0.0 : c.thickness[i];
      const double rho = props.new_snow_density[i];
      double f = a;
      if (i > 1) {
        // Room left in the layer, in mm of water. With 100 kg/m3, a maximum of 0.2 m and 0.05 m
        // present it is 15 mm, which adds 15 / 100 = 0.15 m. Layer 1 has no limit, so it takes any
        // remainder and the loop ends.
        const double capacity = rho / 1000.0 * (props.max_thickness[i] - old_thickness) * 1000.0;
        if (capacity <= 0.0) {
          --i;
          continue;
        }
        f = std::min(a, capacity);
      }
      if (heat_transfer && c.temperature != nullptr) {
        const double solid = c.solid[i];
        // Mass-weighted mixing, which must run before solid[i] grows. In an empty layer the old
        // solid mass is 0, so its nodata temperature drops out.
        c.temperature[i] = (solid * c.temperature[i] + f * fresh_temperature) / (solid + f);
      }
      c.solid[i] += f;
      c.thickness[i] = old_thickness + f / rho;
      // Stored density is relative to water, while new_snow_density is in kg/m3: 15 mm in 0.15 m
      // gives 0.1, not 100.
      c.density[i] =
          c.thickness[i] != 0.0 ? (c.liquid[i] + c.solid[i]) / (1000.0 * c.thickness[i]) : 0.0;
      a -= f;
      if (a > 0.0 && i > 1) --i;
    }
  } else {
    a = -a;
    i = k;
    while (a > 0.0 && i <= n) {
      const double solid = c.solid[i];
      if (a >= solid) {
        // The liquid water of a removed layer is not lost but collected in element 0.
        c.liquid[0] += c.liquid[i];
        a -= solid;  // what this layer gave up, before it is cleared
        c.solid[i] = 0.0;
        c.liquid[i] = 0.0;
        c.thickness[i] = kNodata;
        c.density[i] = kNodata;
        if (heat_transfer && c.temperature != nullptr) c.temperature[i] = kNodata;
        ++i;
      } else {
        c.solid[i] = solid - a;
        // Density stays constant, so the thickness follows the mass. With 20 mm solid, 2 mm liquid
        // and density 0.2, removing 5 mm leaves 17 / 0.2 / 1000 = 0.085 m.
        c.thickness[i] = (solid - a + c.liquid[i]) / c.density[i] / 1000.0;
        a = 0.0;
      }
    }
  }
  double sum = 0.0;
  for (int l = 1; l <= n; ++l) sum += c.solid[l];
  c.solid[0] = sum;
  *c.upper_index = i;
}

// Works on one weighted part of the step. The order matters: precipitation enters the pack first,
// so fresh snow can already melt or refreeze in this part. The returned melt in mm carries the
// part's weight but is not subtracted from pack.solid, and the index methods do not cap it at the
// available snow.
double accumulate_and_melt(const SnowStepParameters& p, const SnowCellForcing& f,
                           SnowPack& pack, SnowInputSplit& split, const SnowStepPart& part,
                           const SnowLayerColumn* layers) {
  const SnowMethod method = p.method;
  const double t = part.air_temperature;
  const double w = part.weight;
  const double spd = 1440.0 / p.step_minutes;
  const bool stack = p.snow_layers && layers != nullptr && !part.glacier_part;
  auto change_stack = [&](double weight, double amount) {
    if (stack) {
      update_snow_layer_stack(*layers, p.layer_properties, p.heat_transfer,
                              p.fresh_snow_temperature_offset, weight, amount, t);
    }
  };

  // Rain/snow split and accumulation.
  double snow = 0.0;
  double rain = 0.0;
  if (!part.glacier_part) {
    if (f.open_water) {
      rain = f.water_input;
    } else {
      split_rain_snow(snow, rain, t, p.t0r, p.transzone, f.water_input);
    }
    // Deposition scales only the snowfall, because canopy unload is added afterwards. With 8 mm of
    // snow and an index of 0.25 the gain is 2 mm, and a part of weight 0.5 records 1 mm.
    if (uses_deposition_index(method)) {
      const double gain = snow * f.deposition_index;
      split.deposition += w * gain;
      snow += gain;
    }
    snow += part.canopy_unload;
    split.snow_fraction += w * snow;
    split.rain_fraction += w * rain;
  } else {
    // The glacier part takes over the split gathered by the earlier non-glacier call, including
    // deposition and canopy unload, so that call must come first with the same split.
    snow = split.snow_fraction;
    rain = split.rain_fraction;
  }
  pack.solid += w * snow;
  pack.liquid += w * rain;
  pack.total = pack.solid + pack.liquid;
  if (snow > 0.0) change_stack(w, snow);

  const bool energy_balance = is_energy_balance_method(method);
  const double t_kelvin = t + kZeroCelsius;
  double surface_working = 0.0;
  if (energy_balance) {
    // Temperatures in the pack are in kelvin, so 0 can only mean not yet set, and it is treated
    // like nodata.
    if (pack.surface_temperature == 0.0 || pack.surface_temperature == kNodata) {
      pack.surface_temperature = t_kelvin - 3.0;
    }
    double prescribed = 0.0;
    if (f.has_surface_temperature) {
      // Values below 100 are read as °C, others as kelvin: -5 is converted, 268 is kept.
      prescribed = f.surface_temperature < 100.0 ? f.surface_temperature + kZeroCelsius
                                                 : f.surface_temperature;
    }
    surface_working = std::min(kZeroCelsius,
                               f.has_surface_temperature ? prescribed : pack.surface_temperature);
    if (pack.snow_temperature == 0.0 || pack.snow_temperature == kNodata) {
      pack.snow_temperature = std::min(t_kelvin, kZeroCelsius);
    }
  }

  if (t > p.t0) {
    // Melt regime.
    if (pack.solid <= 0.0) {
      if (energy_balance) {
        pack.snow_temperature = kNodata;
        pack.surface_temperature = kNodata;
      }
      return 0.0;
    }
    if (!energy_balance) {
      double melt = 0.0;
      const double wind_factor = p.temperature_melt_factor + p.wind_melt_factor * f.wind_speed;
      if (is_degree_day(method)) {
        melt = (t - p.t0) * p.degree_day_factor / spd;
      } else if (is_index_rain_on_snow(method)) {
        // The limit is 2.4 mm per day scaled to the step, so 0.1 mm for an hourly step.
        if (f.water_input > 2.4 / spd) {
          const double e = method == SnowMethod::kRainOnSnow ? saturation_vapour_pressure_ice(t)
                                                             : f.vapour_pressure;
          // Only the last term lacks the division by spd, because water_input is already an amount
          // per step.
          melt = wind_factor * (e - 6.11) / (0.662 * spd) + wind_factor * t / spd +
                 0.6 * t / spd + 0.006 * f.water_input * t;
        } else {
          const double k = f.has_radiation_correction ? (1.0 + f.radiation_correction) / 2.0 : 1.0;
          melt = k * p.seasonal_melt_factor * (t - p.t0) / spd;
        }
        // Cold or dry rain (T0 < T <= 0 °C, or air below 6.11 hPa) melts
        // nothing; it must not drain the liquid storage.
        melt = std::max(melt, 0.0);
      } else {
        melt = wind_factor * (t - p.t0) / spd;
      }
      return w * melt;
    }

    // Energy balance, melt regime.
    const bool layered = p.heat_transfer && p.snow_layers && !part.glacier_part;
    const double step_seconds = 60.0 * p.step_minutes;
    const EnergyBalance eb(p, f, t, snow, rain);
    const double ts = f.has_surface_temperature ? surface_working : kZeroCelsius;
    const double le0 = eb.latent_at_melting();
    double sublimation = step_seconds * le0 * w / kSublimationHeat;  // negative is a loss
    double balance = eb.balance(ts, le0) * p.energy_balance_scaling;
    double snow_temperature = pack.snow_temperature;
    if (!layered && balance > 0.0 && (pack.liquid > 0.0 || pack.solid > 0.0)) {
      snow_temperature += step_seconds * w * balance /
                          (kWaterHeatCapacity * pack.liquid + kIceHeatCapacity * pack.solid);
    }
    const double wet_bulb = eb_wet_bulb(t, eb.vapour_pressure, f.elevation);
    double melt = 0.0;
    // With a wet bulb at or below 0 °C nothing melts; the energy balance goes into sublimation
    // instead and is then zeroed.
    if (wet_bulb <= 0.0) {
      sublimation -= w * step_seconds * balance / kSublimationHeat;
      balance = 0.0;
      if (!layered) snow_temperature = kZeroCelsius;
    } else if (!layered) {
      // The heat above 0 °C, already of this part's weight, melts snow.
      melt = std::max(0.0, (snow_temperature - kZeroCelsius) * kIceHeatCapacity * pack.solid /
                               kFusionHeat);
      snow_temperature = kZeroCelsius;
    }
    if (sublimation < 0.0) {
      const double before = pack.solid;
      pack.solid += sublimation;
      if (pack.solid < 0.0) {
        pack.solid = 0.0;
        // Limits the loss to the snow that was there, so that the pack, the reported evaporation
        // and the layer stack change by the same amount.
        sublimation = -before;
      }
      pack.total = pack.solid + pack.liquid;
      pack.snow_evaporation = -sublimation;
      // Sublimation already contains the part's weight, hence the weight of 1.0 here.
      change_stack(1.0, sublimation);
    }
    pack.surface_temperature = ts;
    if (!layered) pack.snow_temperature = snow_temperature;
    if (pack.total <= 0.0) {
      pack.surface_temperature = kNodata;
      pack.snow_temperature = kNodata;
    }
    pack.energy_balance = balance;
    return melt;
  }

  // Refreeze regime.
  if (is_index_rain_on_snow(method)) {
    // With crfr 0.05, a melt factor of 4, 10 K below T0 and a full daily step, 2 mm can freeze; if
    // only 1.5 mm is liquid, just that freezes. Water moves from liquid to solid, so pack.total
    // stays valid.
    const double potential = w * std::abs(p.crfr * p.seasonal_melt_factor * (t - p.t0) / spd);
    double frozen = potential;
    if (pack.liquid < potential) {
      frozen = pack.liquid;
      pack.solid += pack.liquid;
      pack.liquid = 0.0;
    } else {
      pack.liquid -= potential;
      pack.solid += potential;
    }
    if (!p.heat_transfer && frozen > 0.0) change_stack(1.0, frozen);
    return 0.0;
  }
  if (!energy_balance) return 0.0;

  // Energy balance, refreeze regime.
  if (pack.solid <= 0.0) {
    pack.surface_temperature = kNodata;
    pack.snow_temperature = kNodata;
    return 0.0;
  }
  const bool layered = p.heat_transfer && p.snow_layers && !part.glacier_part;
  const double step_seconds = 60.0 * p.step_minutes;
  const EnergyBalance eb(p, f, t, snow, rain);
  double ts = 0.0;
  if (pack.liquid > 0.0 || t_kelvin > 275.16) {
    ts = kZeroCelsius;
  } else {
    ts = f.has_surface_temperature ? surface_working : t_kelvin - 2.0;
  }
  // Liquid water holds the surface at 0 °C, so without layered heat transfer one evaluation is
  // enough, and its g is the deficit that later freezes water. A prescribed surface temperature
  // needs no search either.
  const bool single_evaluation =
      (pack.liquid > 0.0 && !(p.heat_transfer && p.snow_layers)) || f.has_surface_temperature;
  double delta = -10.0;
  bool bracketed = false;
  double g_previous = 0.0;
  double le = 0.0;
  double g = 0.0;
  // Searches for the ts where the balance vanishes. Steps of 10 K go down for a deficit and up for
  // a surplus until the sign changes; then the step turns back in proportion, and it is halved
  // while the sign stays the same. Example: g = -50 at 273 K and +50 at 263 K gives rho = 0.5 and
  // a step of +5 K, to 268 K.
  for (int k = 1;; ++k) {
    le = eb.latent(ts);
    g = eb.balance(ts, le);
    if (std::abs(g) <= 0.25 || k == 151 || single_evaluation) break;
    const double rho = std::abs(g / (g - g_previous));
    if (g < 0.0) {
      if (g_previous > 0.0) {
        delta = rho < 1.0 ? -rho * delta : -0.5 * delta;
        bracketed = true;
      } else if (bracketed) {
        delta /= 2.0;
      }
    } else {
      if (g_previous > 0.0) {
        if (bracketed) delta /= 2.0;
      } else if (k == 1) {
        delta = -delta;
      } else {
        delta = rho < 1.0 ? -rho * delta : -0.5 * delta;
        bracketed = true;
      }
    }
    g_previous = g;
    ts += delta;
  }
  pack.energy_balance = 0.0;
  if (!f.has_surface_temperature) {
    // Keeps the surface within 13 K below the air. The latent heat must be recomputed for the
    // changed ts because sublimation uses it below.
    if (t_kelvin - ts > 13.0) {
      ts = t_kelvin - 13.0;
      le = eb.latent(ts);
    }
    if (ts > kZeroCelsius) {
      le = eb.latent_at_melting();
      ts = kZeroCelsius;
    }
  }

  // Heat conduction into the pack, not beyond the surface, at most 0 °C.
  double snow_temperature = pack.snow_temperature;
  const double total = pack.solid + pack.liquid;
  double t_new = snow_temperature + 0.3 * (ts - snow_temperature) *
                                        (2.0 * 0.3 * 1000.0 * step_seconds * w) /
                                        (kIceHeatCapacity * total * total);
  // The conduction step grows as the pack gets thinner and could pass the surface temperature. For
  // a full day, 200 mm closes about 19 % of the gap, while 50 mm would give a factor of about 3
  // and is stopped at ts.
  t_new = snow_temperature < ts ? std::min(t_new, ts) : std::max(t_new, ts);
  snow_temperature = std::min(t_new, kZeroCelsius);

  // Sublimation or condensation.
  double sublimation = w * step_seconds * le / kSublimationHeat;
  const double before = pack.solid;
  pack.solid += sublimation;
  if (pack.solid < 0.0) {
    pack.solid = 0.0;
    sublimation = -before;
  }
  pack.snow_evaporation = -sublimation;
  if (sublimation != 0.0) change_stack(1.0, sublimation);

  // Refreezing of liquid water by the remaining deficit.
  if (!layered) {
    // A deficit of 10 W/m2 over a full day can freeze 10 * 86400 / 337500 = 2.6 mm.
    const double refreeze = -w * step_seconds * g / kFusionHeat;
    if (refreeze > 0.0 && pack.liquid > 0.0) {
      double frozen = refreeze;
      if (pack.liquid < refreeze) {
        frozen = pack.liquid;
        pack.solid += frozen;
        pack.liquid = 0.0;
        // When all water freezes, the heat released warms the pack: 1 mm frozen in a pack now
        // holding 50 mm solid gives 337500 / (2100 * 50) = 3.2 K. The next line limits the result
        // to between ts - 3 K and 0 °C.
        snow_temperature += frozen * kFusionHeat / (kIceHeatCapacity * pack.solid);
        snow_temperature = std::min(std::max(snow_temperature, ts - 3.0), kZeroCelsius);
      } else {
        pack.liquid -= refreeze;
        pack.solid += refreeze;
      }
      change_stack(1.0, frozen);
    }
  }

  pack.total = pack.solid + pack.liquid;
  pack.surface_temperature = ts;
  if (!layered) pack.snow_temperature = snow_temperature;
  if (pack.total <= 0.0) {
    pack.surface_temperature = kNodata;
    pack.snow_temperature = kNodata;
  }
  return 0.0;
}

double accumulate_and_melt_step(const SnowStepParameters& p, const SnowCellForcing& f,
                                SnowPack& pack, SnowInputSplit& split, double air_temperature,
                                double night_temperature, double night_fraction,
                                double day_fraction, double canopy_unload, bool glacier_part,
                                const SnowLayerColumn* layers) {
  // Reset once per step and not per part, so that night and day add up and a following glacier
  // call can still read the sums.
  if (!glacier_part) split = SnowInputSplit{};
  SnowStepPart part;
  part.canopy_unload = canopy_unload;
  part.glacier_part = glacier_part;
  // Steps of up to 12 hours are run as one part with full weight. Longer ones run the night first,
  // then the day on the pack the night left behind, and the two melts are summed.
  if (p.step_minutes <= 720.0) {
    part.air_temperature = air_temperature;
    part.weight = 1.0;
    return accumulate_and_melt(p, f, pack, split, part, layers);
  }
  part.air_temperature = night_temperature;
  part.weight = night_fraction;
  double melt = accumulate_and_melt(p, f, pack, split, part, layers);
  part.air_temperature = air_temperature;
  part.weight = day_fraction;
  melt += accumulate_and_melt(p, f, pack, split, part, layers);
  return melt;
}

}  // namespace snow
