/*
 * Checks the snow routines against closed-form values, tabulated vapour pressures and numerical
 * searches done here, a bisection and a fine temperature scan. The split, albedo, radiation and
 * transfer functions are called directly, some of them updating their reference arguments in
 * place. The canopy tests share a CanopySnowState: canopy_snow_step reads the weather above the
 * canopy from it and overwrites it with the weather below, and the energy balance then works on
 * that changed state. Values needed from before a step must therefore be taken from the saved
 * "above" fields or set again, as balance_state does.
 */
#include "snow/snow_physics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using namespace snow;

// ---------------------------------------------------------------------------
// Rain and snow

TEST(SplitRainSnow, LinearRampAndSharpThreshold) {
  // The snow column is the expected amount out of 10 mm. At 1.5 °C the share is (1 + 1 - 1.5) / 2
  // = 0.25, so 2.5 mm. With half-width 0 the ramp becomes a step, and a temperature exactly at the
  // threshold still counts as snow.
  struct Case {
    double t, threshold, half_width, snow;
  };
  // T0R 1 °C, half-width 1 K: 0 at T0R + w, 0.5 at T0R, 1 at T0R - w.
  const Case cases[] = {{2.0, 1.0, 1.0, 0.0},  {1.0, 1.0, 1.0, 5.0},  {0.0, 1.0, 1.0, 10.0},
                        {1.5, 1.0, 1.0, 2.5},  {-5.0, 1.0, 1.0, 10.0}, {7.0, 1.0, 1.0, 0.0},
                        {1.0, 1.0, 0.0, 10.0}, {1.001, 1.0, 0.0, 0.0}};
  for (const Case& c : cases) {
    // Starting at -1 shows that both outputs are assigned, even when one of them is zero.
    double snow = -1.0, rain = -1.0;
    split_rain_snow(snow, rain, c.t, c.threshold, c.half_width, 10.0);
    EXPECT_DOUBLE_EQ(snow, c.snow) << "T " << c.t << " w " << c.half_width;
    EXPECT_DOUBLE_EQ(snow + rain, 10.0);
  }
}

TEST(SplitByWetBulb, DryColdAirSnowsWarmOrHumidAirRains) {
  double snow = 0.0, rain = 0.0;
  split_by_wet_bulb(snow, rain, 275.5, 40.0, 4.0, 0.0);  // 2.35 °C, wet bulb about -1.5 °C
  EXPECT_EQ(snow, 4.0);
  EXPECT_EQ(rain, 0.0);
  split_by_wet_bulb(snow, rain, 275.5, 100.0, 4.0, 0.0);  // saturated: wet bulb T - 0.1
  EXPECT_EQ(snow, 0.0);
  EXPECT_EQ(rain, 4.0);
  // Rain still holds 4 from the previous call, so a zero sum proves that both outputs are
  // overwritten when there is no precipitation.
  split_by_wet_bulb(snow, rain, 270.0, 50.0, 0.0, 0.0);  // nothing falls
  EXPECT_EQ(snow + rain, 0.0);
}

// ---------------------------------------------------------------------------
// Albedo of canopy snow

TEST(AgeSnowAlbedo, FreshSnowRenewsAboveTheRateOnly) {
  // 0.5 mm in 3600 s is 1.3889e-4 mm/s, just below the renewal rate of
  // 1.389e-4 mm/s: the albedo decays; 0.6 mm renews it.
  double albedo = 0.5, age = 2.0;
  age_snow_albedo(albedo, age, 0.1, 0.7, 0.3, 0.1, 0.5, 263.0, 3600.0);
  // The albedo decays towards the floor 0.1, not towards zero: only the excess 0.5 - 0.1 = 0.4
  // shrinks. At 263 K the cold rate 0.1 per day applies, and 3600 s is 1/24 day.
  EXPECT_NEAR(albedo, 0.1 + 0.4 * std::exp(-0.1 / 24.0), 1e-12);
  EXPECT_NEAR(age, 2.0 + 1.0 / 24.0, 1e-12);

  // Both values were changed in place by the call above and must be set again.
  albedo = 0.5;
  age = 2.0;
  age_snow_albedo(albedo, age, 0.1, 0.7, 0.3, 0.1, 0.6, 263.0, 3600.0);
  EXPECT_DOUBLE_EQ(albedo, 0.8);
  // Renewal sets the age to zero before the step is added, so one hour remains. The albedo is the
  // floor plus the range, 0.1 + 0.7, with no decay in the same step.
  EXPECT_NEAR(age, 1.0 / 24.0, 1e-12);

  // One warm day: e-folding with the warm rate; a new age (0) does not decay.
  albedo = 0.8;
  age = 1.0;
  age_snow_albedo(albedo, age, 0.1, 0.7, 0.3, 0.1, 0.0, 273.16, 86400.0);
  EXPECT_NEAR(albedo, 0.1 + 0.7 * std::exp(-0.3), 1e-12);
  albedo = 0.8;
  age = 0.0;
  age_snow_albedo(albedo, age, 0.1, 0.7, 0.3, 0.1, 0.0, 273.16, 86400.0);
  EXPECT_DOUBLE_EQ(albedo, 0.8);
  EXPECT_DOUBLE_EQ(age, 1.0);
}

// ---------------------------------------------------------------------------
// Vapour pressure against WMO-No. 8 (2018), Annex 4.B

TEST(VapourPressure, MatchesTheWmoMagnusValues) {
  EXPECT_NEAR(vapour_pressure(263.15, 100.0), 2.599, 0.0005);  // over ice
  EXPECT_NEAR(vapour_pressure(253.15, 100.0), 1.033, 0.0005);
  EXPECT_NEAR(vapour_pressure(293.15, 100.0), 23.33, 0.005);   // over water
  EXPECT_NEAR(vapour_pressure(293.15, 40.0), 0.4 * 23.33, 0.005);
  // The rain-on-snow melt's ice curve.
  EXPECT_NEAR(saturation_vapour_pressure_ice(-10.0), 2.595, 0.0005);
  // This function takes degrees Celsius, whereas vapour_pressure takes kelvin and a relative
  // humidity in percent.
  EXPECT_NEAR(saturation_vapour_pressure_ice(0.0), 6.1078, 1e-12);
}

// Root of the psychrometer equation e_a = E(T_w) - gamma (T - T_w) by bisection.
double psychrometer_root(double t, double rh, double z) {
  // The factor falls with air pressure, hence with altitude: about 0.674 at sea level and 0.532 at
  // 2000 m.
  const double gamma = 0.67 * 1013.25 * std::exp(-1.184e-4 * z) / 1007.0;
  const double ea = vapour_pressure(t, rh);
  double lo = t - 40.0, hi = t;
  // The left side rises with the wet bulb, so a value above e_a moves the upper end down. Halving
  // 40 K this often goes far beyond double precision, which leaves the root exact for the 0.1 K
  // comparison.
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (vapour_pressure(mid, 100.0) - gamma * (t - mid) > ea ? hi : lo) = mid;
  }
  return 0.5 * (lo + hi);
}

TEST(WetBulbTemperature, FirstTenthBelowThePsychrometerRoot) {
  // The first candidate already lies 0.1 K below the air, so even saturated air does not return T
  // itself.
  EXPECT_NEAR(wet_bulb_temperature(280.0, 100.0, 500.0), 279.9, 1e-12);  // saturated
  struct Case {
    double t, rh, z;
  };
  for (const Case c : {Case{293.15, 50.0, 0.0}, Case{278.15, 80.0, 0.0}, Case{268.0, 60.0, 2000.0},
                       Case{300.0, 30.0, 0.0}}) {
    const double root = psychrometer_root(c.t, c.rh, c.z);
    const double tw = wet_bulb_temperature(c.t, c.rh, c.z);
    EXPECT_LE(tw, root + 1e-9) << c.t << " " << c.rh;
    // Together with the check above, this confines the result to the tenth just below the root;
    // 1e-9 only absorbs rounding.
    EXPECT_GT(tw, root - 0.1 - 1e-9) << c.t << " " << c.rh;
  }
  // A wet bulb more than 14.9 K below the air is not searched: T is returned.
  EXPECT_LT(psychrometer_root(300.0, 10.0, 0.0), 300.0 - 14.9);
  EXPECT_EQ(wet_bulb_temperature(300.0, 10.0, 0.0), 300.0);
}

// ---------------------------------------------------------------------------
// Long-wave radiation and transfer guards

TEST(IncomingLongwave, CloudFactorByPrecipitationAndCloudiness) {
  const double t = 270.0, rh = 70.0;
  const double clear = 5.67e-8 * std::pow(t, 4) * (0.61 + 0.05 * std::sqrt(vapour_pressure(t, rh)));
  struct Case {
    double precipitation, n, c;
  };
  // The factor c steps up with cloudiness and is larger with precipitation. At cloudiness 0.4 the
  // clear-sky value grows by 0.17 * 0.16 = 2.7 % when dry and by 0.24 * 0.16 = 3.8 % when wet.
  for (const Case k : {Case{0.0, 0.0, 0.08}, Case{0.0, 0.2, 0.08}, Case{0.0, 0.4, 0.17},
                       Case{0.0, 0.6, 0.2}, Case{0.0, 1.0, 0.2}, Case{0.3, 0.4, 0.24}}) {
    EXPECT_NEAR(incoming_longwave(t, rh, k.precipitation, k.n), (1.0 + k.c * k.n * k.n) * clear,
                1e-9)
        << k.precipitation << " " << k.n;
  }
}

TEST(TransferPrimitives, ZeroGuardsGiveFiniteValues) {
  EXPECT_EQ(combined_resistance(0.0, 42.0), 42.0);
  EXPECT_EQ(combined_resistance(7.0, 42.0), 42.0);
  // Zero must give exactly the result for 0.01, which acts as the lower limit and keeps the value
  // finite.
  EXPECT_EQ(aerodynamic_resistance(10.0, 0.0), aerodynamic_resistance(10.0, 0.01));
  EXPECT_EQ(bulk_richardson_number(270.0, 272.0, 0.0, 10.0),
            bulk_richardson_number(270.0, 272.0, 0.01, 10.0));
  EXPECT_TRUE(std::isfinite(stability_corrected_transfer_coefficient(270.0, 275.0, 0.0, 10.0)));
  EXPECT_TRUE(std::isfinite(advected_heat(275.0, 273.0, 1.0, 1.0, 3600.0, 0.0, 50.0)));
  // Neutral within 0.1 K; stable air (T2 > T1) damps the transfer, unstable enhances it.
  const double cn = neutral_transfer_coefficient(10.0);
  EXPECT_EQ(stability_corrected_transfer_coefficient(270.0, 270.05, 3.0, 10.0), cn);
  EXPECT_LT(stability_corrected_transfer_coefficient(270.0, 271.0, 3.0, 10.0), cn);
  EXPECT_GT(stability_corrected_transfer_coefficient(271.0, 270.0, 3.0, 10.0), cn);
  // -9999 marks a missing temperature, for which 273.16 K is used.
  EXPECT_EQ(canopy_net_longwave(2.0, -9999.0, 270.0, 250.0),
            canopy_net_longwave(2.0, 273.16, 270.0, 250.0));
}

// ---------------------------------------------------------------------------
// Snow canopy model

CanopySnowState cold_canopy() {
  CanopySnowState s;
  s.air_temperature = 263.16;
  // 2 K above the air temperature, which makes the T - mean term of the below-canopy temperature
  // -2 K.
  s.daily_mean_temperature = 265.16;
  s.relative_humidity = 80.0;
  s.precipitation = 10.0;
  s.snowfall = 10.0;
  s.shortwave_radiation = 150.0;
  s.wind_speed = 3.0;
  s.cloudiness = 0.7;
  s.leaf_area_index = 2.0;
  return s;
}

// Hedstrom and Pomeroy (1998): I* = 4.4 LAI = 8.8 mm; an empty canopy under
// 10 mm of snowfall holds 0.7 I* (1 - exp(-10/I*)) = 4.183 mm.
TEST(CanopySnowStep, InterceptionMatchesHedstromPomeroy) {
  CanopySnowState s = cold_canopy();
  s.relative_humidity = 100.0;  // saturated and dark: no sublimation
  s.shortwave_radiation = 0.0;
  const double load = canopy_snow_step(s);
  EXPECT_NEAR(load, 4.183, 0.0005);
  EXPECT_EQ(s.snow_load, load);
  // On return, snowfall holds only what passes the canopy, here about 5.817 mm.
  EXPECT_NEAR(s.snowfall, 10.0 - 4.183, 0.0005);
  EXPECT_NEAR(s.sublimation, 0.0, 1e-12);
  EXPECT_EQ(s.melt_drip, 0.0);
}

TEST(CanopySnowStep, SublimationParticleIsPomeroysIceSphere) {
  // Radius 500 µm, ice 917 kg/m³ (Pomeroy et al. 1998).
  const double r = 500e-6;
  // The tolerances allow constants rounded to about five significant digits.
  EXPECT_NEAR(kParticleMass, 4.0 / 3.0 * std::numbers::pi * r * r * r * 917.0, 1e-11);
  EXPECT_NEAR(kParticleMass, 4.8014e-7, 1e-11);
  EXPECT_NEAR(kParticleCircumference, 2.0 * std::numbers::pi * r, 1e-8);
  EXPECT_NEAR(kParticleCrossSection, std::numbers::pi * r * r, 1e-12);
}

TEST(CanopySnowStep, BelowCanopyWeatherAndSavedEntryValues) {
  CanopySnowState s = cold_canopy();
  canopy_snow_step(s);
  // Canopy closure for leaf area index 2, about 0.751. It raises the humidity from 80 to about
  // 86.0 % and the temperature from 263.16 to about 263.46 K.
  const double l = 0.55 + 0.29 * std::log(2.0);
  EXPECT_DOUBLE_EQ(s.air_temperature_above, 263.16);
  EXPECT_DOUBLE_EQ(s.relative_humidity_above, 80.0);
  EXPECT_DOUBLE_EQ(s.wind_speed_above, 3.0);
  EXPECT_NEAR(s.shortwave_radiation, 150.0 * std::exp(-0.82), 1e-9);
  EXPECT_NEAR(s.wind_speed, 3.0 * std::exp(-0.72), 1e-9);
  EXPECT_NEAR(s.relative_humidity, (1.0 + 0.1 * l) * 80.0, 1e-9);
  // Lowered by l (0.2 (T - mean) + offset) = l (0.2 * -2 + 0).
  EXPECT_NEAR(s.air_temperature, 263.16 + 0.4 * l, 1e-9);
  EXPECT_GT(s.sublimation, 0.0);
  EXPECT_DOUBLE_EQ(s.snow_albedo, 0.8);  // 10 mm in an hour renews the albedo
}

TEST(CanopySnowStep, ConservesWaterWhileMeltingAndSublimating) {
  struct Case {
    double t, load_start, snowfall, rain, lai, rh;
  };
  for (const Case c : {Case{263.16, 0.0, 10.0, 0.0, 2.0, 80.0}, Case{276.0, 6.0, 1.0, 2.0, 3.0, 60.0},
                       Case{290.0, 3.0, 0.0, 5.0, 4.0, 30.0}, Case{272.0, 2.0, 0.0, 0.0, 0.5, 20.0}}) {
    CanopySnowState s = cold_canopy();
    s.air_temperature = c.t;
    s.daily_mean_temperature = c.t;
    s.snow_load_start = c.load_start;
    s.snowfall = c.snowfall;
    s.rainfall = c.rain;
    s.leaf_area_index = c.lai;
    s.relative_humidity = c.rh;
    canopy_snow_step(s);
    // Melt drip and unloaded snow are not added as separate terms: they are already part of the
    // outgoing rain and snow, and adding them would count that water twice.
    EXPECT_NEAR(c.snowfall + c.rain + c.load_start,
                s.snowfall + s.rainfall + s.snow_load + s.sublimation, 1e-12)
        << c.t;
    EXPECT_GE(s.snow_load, 0.0);
    EXPECT_NEAR(s.melt_unload, 2.3 * s.melt_drip, 1e-12);
    if (c.t > 275.0) {
      EXPECT_GT(s.melt_drip, 0.0) << c.t;
    }
  }
}

TEST(CanopySnowStep, EmptyCanopyResetsAgeAndAlbedo) {
  CanopySnowState s = cold_canopy();
  s.air_temperature = 290.0;
  s.daily_mean_temperature = 290.0;
  s.snowfall = 0.0;
  // Small enough to vanish within one step at 290 K. Age and albedo start away from their reset
  // values so that the reset shows.
  s.snow_load_start = 0.2;
  s.snow_age = 3.0;
  s.snow_albedo = 0.6;
  EXPECT_EQ(canopy_snow_step(s), 0.0);
  EXPECT_EQ(s.snow_age, 0.0);
  EXPECT_EQ(s.snow_albedo, 0.1);
}

TEST(CanopySnowStep, LeaflessCanopyInterceptsAndSublimatesNothing) {
  for (const double snowfall : {0.0, 5.0}) {
    CanopySnowState s = cold_canopy();
    s.leaf_area_index = 0.0;
    s.snowfall = snowfall;
    s.snow_load_start = 1.5;
    const double load = canopy_snow_step(s);
    EXPECT_EQ(load, 1.5) << snowfall;
    EXPECT_EQ(s.sublimation, 0.0);
    EXPECT_EQ(s.snowfall, snowfall);
    // The closure formula takes the logarithm of the leaf area index, which is minus infinity at
    // 0. Without a guard it would spread into the radiation and humidity.
    EXPECT_TRUE(std::isfinite(s.longwave_radiation));
    EXPECT_EQ(s.relative_humidity, 80.0);  // closure 0
  }
}

// ---------------------------------------------------------------------------
// Canopy energy balance

CanopySnowState balance_state() {
  CanopySnowState s = cold_canopy();
  // Must run before the lines below: it replaces air_temperature, from which the canopy
  // temperatures are set, and fills air_temperature_above. It also reduces shortwave_radiation, so
  // the value above the canopy is given explicitly.
  canopy_snow_step(s);
  s.shortwave_above = 150.0;
  s.canopy_albedo = 0.1;
  s.ground_albedo = 0.75;
  s.surface_temperature = 268.0;
  s.canopy_temperature = s.air_temperature + 0.5;
  s.canopy_temperature_previous = s.air_temperature + 0.5;
  return s;
}

TEST(SolveCanopyEnergyBalance, FindsTheRootOfABruteForceScan) {
  for (const double shortwave : {0.0, 150.0, 600.0}) {
    CanopySnowState s = balance_state();
    s.shortwave_above = shortwave;
    // Scan 240..350 K in 0.01 K for the sign change of the residual.
    CanopySnowState probe = s;
    // Stays negative if the scan finds no crossing, which the assertion below turns into a
    // failure.
    double root = -1.0;
    probe.canopy_temperature = 240.0;
    double previous = canopy_energy_residual(probe);
    for (int i = 1; i <= 11000; ++i) {
      probe.canopy_temperature = 240.0 + 0.01 * i;
      const double r = canopy_energy_residual(probe);
      // The product also catches a residual of exactly zero. The first crossing is taken at the
      // upper end of its 0.01 K interval, well within the 0.05 K tolerance.
      if (r * previous <= 0.0) {
        root = probe.canopy_temperature;
        break;
      }
      previous = r;
    }
    ASSERT_GT(root, 0.0) << shortwave;
    solve_canopy_energy_balance(s);
    EXPECT_NEAR(s.canopy_temperature, root, 0.05) << shortwave;
    EXPECT_LT(std::abs(s.energy_balance_residual), 1.0);
    EXPECT_DOUBLE_EQ(s.canopy_air_temperature_difference,
                     s.canopy_temperature - s.air_temperature_above);
    // Long-wave below the canopy from the sky above and the canopy itself.
    CanopySnowState check = s;
    // Evaluating the residual puts the long-wave radiation from the sky back into the state,
    // whereas the solver leaves the below-canopy value there. The copy keeps s intact for the
    // comparison.
    canopy_energy_residual(check);
    // The long-wave closure starts from 0.35 instead of 0.55, giving about 0.551: some 45 % comes
    // from the sky and the rest from the canopy.
    const double d = 0.35 + 0.29 * std::log(2.0);
    EXPECT_NEAR(s.longwave_radiation,
                (1.0 - d) * check.longwave_radiation +
                    d * 5.5566e-8 * std::pow(s.canopy_temperature, 4),
                1e-9);
  }
}

TEST(SolveCanopyEnergyBalance, NoSignChangeKeepsAirTemperatureWith666) {
  CanopySnowState s = balance_state();
  s.shortwave_above = 1e7;  // positive at both ends
  solve_canopy_energy_balance(s);
  // The fallback is the air temperature below the canopy, 0.5 K under the starting value, so the
  // solver must have assigned it.
  EXPECT_EQ(s.canopy_temperature, s.air_temperature);
  // 666 is a marker for a failed search and not a residual, so code that reads this field has to
  // tell the two apart.
  EXPECT_EQ(s.energy_balance_residual, 666.0);
}

}  // namespace
