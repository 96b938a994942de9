#include "snow/snow_cell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

using namespace snow;

SnowStepParameters params(SnowMethod method, double step_minutes = 60.0) {
  SnowStepParameters p;
  p.method = method;
  p.t0r = 0.0;
  p.transzone = 1.0;
  p.t0 = 0.0;
  p.crfr = 0.5;
  p.degree_day_factor = 3.0;
  p.temperature_melt_factor = 2.0;
  p.wind_melt_factor = 0.5;
  p.seasonal_melt_factor = 1.5;
  p.step_minutes = step_minutes;
  return p;
}

SnowCellForcing forcing(double water_input) {
  SnowCellForcing f;
  f.water_input = water_input;
  f.wind_speed = 2.0;
  f.vapour_pressure = 8.0;
  f.deposition_index = 0.5;
  f.relative_humidity = 0.7;
  f.cloudiness = 0.5;
  f.shortwave_radiation = 200.0;
  f.albedo = 0.8;
  return f;
}

double run_part(const SnowStepParameters& p, const SnowCellForcing& f, SnowPack& pack,
                SnowInputSplit& split, double t, double w = 1.0, bool glacier = false,
                const SnowLayerColumn* layers = nullptr) {
  SnowStepPart part;
  part.air_temperature = t;
  part.weight = w;
  part.glacier_part = glacier;
  return accumulate_and_melt(p, f, pack, split, part, layers);
}

// ---------------------------------------------------------------------------
// Split and accumulation

TEST(SnowAccumulation, SnowFractionAtTheRampEndsAndLakeCells) {
  struct Case {
    double t;
    bool lake;
    double snow;
  };
  // T0R 0 °C, transzone 1 K, 10 mm of input.
  for (const Case c : {Case{1.0, false, 0.0}, Case{0.0, false, 5.0}, Case{-1.0, false, 10.0},
                       Case{0.5, false, 2.5}, Case{-1.0, true, 0.0}, Case{-20.0, true, 0.0}}) {
    SnowCellForcing f = forcing(10.0);
    f.open_water = c.lake;
    SnowPack pack;
    SnowInputSplit split;
    run_part(params(SnowMethod::kDegreeDay), f, pack, split, c.t);
    EXPECT_DOUBLE_EQ(split.snow_fraction, c.snow) << c.t << (c.lake ? " lake" : "");
    EXPECT_DOUBLE_EQ(split.rain_fraction, 10.0 - c.snow);
    EXPECT_DOUBLE_EQ(pack.solid, c.snow);
    EXPECT_DOUBLE_EQ(pack.liquid, 10.0 - c.snow);
    EXPECT_DOUBLE_EQ(pack.total, 10.0);
  }
}

TEST(SnowAccumulation, DepositionIndexAndCanopyUnloading) {
  // 10 mm of snow with a deposition index of 0.5 becomes 15 mm; the input
  // rises by 5 mm. Canopy unloading adds after the index.
  SnowCellForcing f = forcing(10.0);
  SnowPack pack;
  SnowInputSplit split;
  SnowStepPart part;
  part.air_temperature = -5.0;
  part.canopy_unload = 2.0;
  accumulate_and_melt(params(SnowMethod::kDegreeDayDeposition), f, pack, split, part, nullptr);
  EXPECT_DOUBLE_EQ(split.snow_fraction, 17.0);
  EXPECT_DOUBLE_EQ(split.deposition, 5.0);
  EXPECT_DOUBLE_EQ(pack.solid, 17.0);

  // Methods without the index ignore it.
  SnowPack plain;
  SnowInputSplit plain_split;
  run_part(params(SnowMethod::kDegreeDay), f, plain, plain_split, -5.0);
  EXPECT_DOUBLE_EQ(plain_split.snow_fraction, 10.0);
  EXPECT_DOUBLE_EQ(plain_split.deposition, 0.0);
}

TEST(SnowAccumulation, LongStepsSplitTheOriginalInputOnce) {
  // Daily step, night weight 0.4 at -3 °C, day weight 0.6 at 0.5 °C (snow share
  // 0.25): both split the 10 mm read before the step; the input rises by
  // the weighted deposition and the fractions hold what the pack received.
  const SnowStepParameters p = params(SnowMethod::kDegreeDayDeposition, 1440.0);
  const SnowCellForcing f = forcing(10.0);
  SnowPack pack;
  SnowInputSplit split{99.0, 99.0, 99.0};  // reset by the step
  accumulate_and_melt_step(p, f, pack, split, 0.5, -3.0, 0.4, 0.6, 0.0, false, nullptr);
  const double night_snow = 10.0 * 1.5, day_snow = 2.5 * 1.5;
  EXPECT_DOUBLE_EQ(split.deposition, 0.4 * 5.0 + 0.6 * 1.25);
  EXPECT_DOUBLE_EQ(split.snow_fraction, 0.4 * night_snow + 0.6 * day_snow);
  EXPECT_DOUBLE_EQ(split.rain_fraction, 0.6 * 7.5);
  EXPECT_DOUBLE_EQ(pack.solid, split.snow_fraction);
  EXPECT_DOUBLE_EQ(pack.liquid, split.rain_fraction);

  // The glacierized part receives the same sums (weights add up to 1).
  SnowPack glacier;
  accumulate_and_melt_step(p, f, glacier, split, 0.5, -3.0, 0.4, 0.6, 0.0, true, nullptr);
  EXPECT_DOUBLE_EQ(glacier.solid, split.snow_fraction);
  EXPECT_DOUBLE_EQ(glacier.liquid, split.rain_fraction);
  EXPECT_DOUBLE_EQ(split.deposition, 0.4 * 5.0 + 0.6 * 1.25);  // untouched by the glacier part
}

// ---------------------------------------------------------------------------
// Index melt

TEST(IndexMelt, DegreeDayAndTemperatureWindReferences) {
  // DDF 3 mm/(d K), T 5 °C, T0 0 °C: 15 mm a day, 0.625 mm an hour.
  struct Case {
    SnowMethod method;
    double step_minutes, t, weight, melt;
  };
  const Case cases[] = {
      {SnowMethod::kDegreeDay, 1440.0, 5.0, 1.0, 15.0},
      {SnowMethod::kDegreeDay, 60.0, 5.0, 1.0, 0.625},
      {SnowMethod::kDegreeDaySlides, 60.0, 5.0, 0.5, 0.3125},
      {SnowMethod::kDegreeDayDeposition, 1440.0, 5.0, 1.0, 15.0},
      // (2 + 0.5 * 2 m/s) * 5 K: 15 mm a day.
      {SnowMethod::kTemperatureWind, 1440.0, 5.0, 1.0, 15.0},
      {SnowMethod::kTemperatureWindDepositionSlides, 60.0, 5.0, 1.0, 0.625},
      {SnowMethod::kDegreeDay, 60.0, 0.0, 1.0, 0.0},  // at T0: refreeze regime
  };
  for (const Case& c : cases) {
    SnowPack pack;
    pack.solid = 100.0;
    SnowInputSplit split;
    const double melt =
        run_part(params(c.method, c.step_minutes), forcing(0.0), pack, split, c.t, c.weight);
    EXPECT_NEAR(melt, c.melt, 1e-12) << static_cast<int>(c.method) << " " << c.step_minutes;
    EXPECT_EQ(pack.solid, 100.0);  // the melt is applied by the caller
  }
}

TEST(IndexMelt, NoSnowNoMelt) {
  SnowPack pack;
  SnowInputSplit split;
  EXPECT_EQ(run_part(params(SnowMethod::kDegreeDay), forcing(3.0), pack, split, 5.0), 0.0);
  EXPECT_EQ(pack.liquid, 3.0);
}

TEST(IndexMelt, RainOnSnowThresholdOnADailyStep) {
  // Daily step: the rain formula applies above 2.4 mm of input. 2.0 mm melts
  // by the seasonal factor (with the radiation correction), 3.0 mm by the
  // rain formula, which ignores T0.
  SnowStepParameters p = params(SnowMethod::kRainOnSnow, 1440.0);
  p.t0 = 1.0;
  const double t = 2.0;
  const double c = 2.0 + 0.5 * 2.0;
  SnowCellForcing f = forcing(2.0);
  f.has_radiation_correction = true;
  f.radiation_correction = 0.6;
  SnowPack pack;
  pack.solid = 50.0;
  SnowInputSplit split;
  EXPECT_NEAR(run_part(p, f, pack, split, t), 0.8 * 1.5 * (t - 1.0), 1e-12);

  f.water_input = 3.0;
  const double e = 6.1078 * std::exp(21.874 * t / (t + 265.5));
  const double rain_formula = c * (e - 6.11) / 0.662 + c * t + 0.6 * t + 0.006 * 3.0 * t;
  EXPECT_NEAR(run_part(p, f, pack, split, t), rain_formula, 1e-12);

  // Method 4 takes the vapour pressure of the cell.
  p.method = SnowMethod::kRainOnSnowVapourPressure;
  f.vapour_pressure = 9.0;
  EXPECT_NEAR(run_part(p, f, pack, split, t),
              c * (9.0 - 6.11) / 0.662 + c * t + 0.6 * t + 0.006 * 3.0 * t, 1e-12);
}

TEST(IndexMelt, ColdOrDryRainOnSnowMeltsNothing) {
  // T0 < T <= 0 °C, or air below 6.11 hPa, would give a negative melt.
  struct Case {
    SnowMethod method;
    double t, vapour_pressure;
  };
  for (const Case c : {Case{SnowMethod::kRainOnSnow, -0.5, 0.0},
                       Case{SnowMethod::kRainOnSnowVapourPressure, 0.5, 1.0}}) {
    SnowStepParameters p = params(c.method, 1440.0);
    p.t0 = -1.0;
    p.t0r = -5.0;
    SnowCellForcing f = forcing(10.0);
    f.vapour_pressure = c.vapour_pressure;
    SnowPack pack;
    pack.solid = 20.0;
    SnowInputSplit split;
    EXPECT_EQ(run_part(p, f, pack, split, c.t), 0.0) << c.t;
  }
}

// ---------------------------------------------------------------------------
// Refreezing of methods 3 and 4

TEST(IndexRefreeze, FreezesThePotentialOrAllLiquid) {
  // Potential |CRFR RMF (T - T0)| / spd = 0.5 * 1.5 * 4 = 3 mm on a daily step.
  struct Case {
    SnowMethod method;
    double liquid, frozen;
  };
  for (const Case c : {Case{SnowMethod::kRainOnSnow, 1.0, 1.0},
                       Case{SnowMethod::kRainOnSnowVapourPressure, 5.0, 3.0},
                       Case{SnowMethod::kDegreeDay, 1.0, 0.0},
                       Case{SnowMethod::kTemperatureWind, 1.0, 0.0},
                       Case{SnowMethod::kDegreeDaySlides, 1.0, 0.0},
                       Case{SnowMethod::kDegreeDayDepositionSlides, 1.0, 0.0},
                       Case{SnowMethod::kDegreeDayDeposition, 1.0, 0.0},
                       Case{SnowMethod::kTemperatureWindSlides, 1.0, 0.0},
                       Case{SnowMethod::kTemperatureWindDeposition, 1.0, 0.0},
                       Case{SnowMethod::kTemperatureWindDepositionSlides, 1.0, 0.0}}) {
    SnowPack pack;
    pack.solid = 10.0;
    pack.liquid = c.liquid;
    SnowInputSplit split;
    EXPECT_EQ(run_part(params(c.method, 1440.0), forcing(0.0), pack, split, -4.0), 0.0);
    EXPECT_DOUBLE_EQ(pack.liquid, c.liquid - c.frozen) << static_cast<int>(c.method);
    EXPECT_DOUBLE_EQ(pack.solid, 10.0 + c.frozen);
  }
}

// ---------------------------------------------------------------------------
// Energy balance

SnowCellForcing eb_forcing(double t_rh, double wind, double cloudiness, double water_input,
                           double shortwave, double albedo) {
  SnowCellForcing f;
  f.relative_humidity = t_rh;
  f.wind_speed = wind;
  f.cloudiness = cloudiness;
  f.water_input = water_input;
  f.shortwave_radiation = shortwave;
  f.albedo = albedo;
  return f;
}

// G at a 0 °C surface, evaluated by hand from the balance terms (net
// shortwave, Brunt long-wave, sensible, latent and advected heat, +1 W/m²).
TEST(EnergyBalanceMelt, BalanceOfThreeStatesByHand) {
  struct Case {
    double step_minutes, t;
    SnowCellForcing f;
    double balance;
  };
  const Case cases[] = {
      {60.0, 5.0, eb_forcing(0.7, 2.0, 0.5, 0.0, 200.0, 0.8), 20.387499},
      // 1 mm of rain at 2 °C, cloud factor 0.24.
      {60.0, 2.0, eb_forcing(0.9, 0.0, 0.8, 1.0, 0.0, 0.6), -28.150129},
      // A daily step: 5000 Wh/m² are 208.3 W/m².
      {1440.0, 10.0, eb_forcing(0.4, 5.0, 0.1, 0.0, 5000.0, 0.5), 152.598896},
  };
  for (const Case& c : cases) {
    SnowPack pack;
    pack.solid = 100.0;
    pack.snow_temperature = 273.16;
    pack.surface_temperature = 270.0;
    SnowInputSplit split;
    run_part(params(SnowMethod::kEnergyBalance, c.step_minutes), c.f, pack, split, c.t);
    EXPECT_NEAR(pack.energy_balance, c.balance, 1e-5) << c.t;
    EXPECT_EQ(pack.surface_temperature, 273.16);  // a melting surface, whatever the air
  }
}

// The melt-regime balance of the first case above (20.387499 W/m² at a 0 °C
// surface) with a prescribed surface temperature, in °C below 100 or in K,
// never above 0 °C: at -5 °C the surface emits sigma (273.16^4 - 268.16^4)
// less and takes 18.85 f(u) 5 more sensible heat, f(u) = 0.376. A canopy's
// long-wave radiation replaces Brunt's 259.593641 W/m² when it is above 0.
TEST(EnergyBalanceMelt, PrescribedSurfaceTemperatureAndCanopyLongWave) {
  struct Case {
    const char* what;
    bool has_surface;
    double surface;
    double canopy;  // 0: none
    double balance, surface_after;
  } cases[] = {
      {"neither", false, 0, 0, 20.387499, 273.16},
      {"-5 degC", true, -5, 0, 78.312024, 268.16},
      {"268.16 K", true, 268.16, 0, 78.312024, 268.16},
      {"10 degC is held at 0 degC", true, 10, 0, 20.387499, 273.16},
      {"canopy 300 W/m2", false, 0, 300, 20.387499 - 259.593641 + 300, 273.16},
      {"canopy 0 W/m2 is no canopy", false, 0, 0, 20.387499, 273.16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SnowCellForcing f = eb_forcing(0.7, 2.0, 0.5, 0.0, 200.0, 0.8);
    f.has_surface_temperature = c.has_surface;
    f.surface_temperature = c.surface;
    f.has_canopy_longwave = true;
    f.canopy_longwave = c.canopy;
    SnowPack pack;
    pack.solid = 100.0;
    pack.snow_temperature = 273.16;
    pack.surface_temperature = 270.0;
    SnowInputSplit split;
    run_part(params(SnowMethod::kEnergyBalance), f, pack, split, 5.0);
    EXPECT_NEAR(pack.energy_balance, c.balance, 1e-5);
    EXPECT_NEAR(pack.surface_temperature, c.surface_after, 1e-12);
  }
}

TEST(EnergyBalanceMelt, IsothermalPackMeltsTheSurplusAndScalingDoublesIt) {
  // A dry pack at 0 °C melts w * dt * G / 337500; EnBalScaling 2 doubles G.
  const SnowCellForcing f = eb_forcing(0.7, 2.0, 0.5, 0.0, 200.0, 0.8);
  for (const double scaling : {1.0, 2.0}) {
    for (const double w : {1.0, 0.5}) {
      SnowStepParameters p = params(SnowMethod::kEnergyBalance);
      p.energy_balance_scaling = scaling;
      SnowPack pack;
      pack.solid = 100.0;
      pack.snow_temperature = 273.16;
      SnowInputSplit split;
      const double melt = run_part(p, f, pack, split, 5.0, w);
      EXPECT_NEAR(pack.energy_balance, scaling * 20.387499, 1e-5);
      EXPECT_NEAR(melt, w * 3600.0 * scaling * 20.387499 / 337500.0, 1e-8) << scaling << " " << w;
      EXPECT_EQ(pack.snow_temperature, 273.16);
    }
  }
}

TEST(EnergyBalanceMelt, ColdDryAirSublimatesInsteadOfMelting) {
  // 3 °C at 10 % humidity: wet bulb below 0 °C.
  const SnowCellForcing f = eb_forcing(0.1, 3.0, 0.0, 0.0, 500.0, 0.5);
  SnowPack pack;
  pack.solid = 50.0;
  pack.snow_temperature = 273.16;
  SnowInputSplit split;
  EXPECT_EQ(run_part(params(SnowMethod::kEnergyBalanceDeposition), f, pack, split, 3.0), 0.0);
  EXPECT_EQ(pack.energy_balance, 0.0);
  EXPECT_GT(pack.snow_evaporation, 0.0);
  EXPECT_NEAR(pack.solid, 50.0 - pack.snow_evaporation, 1e-12);
}

TEST(EnergyBalanceRefreeze, LiquidWaterRefreezesTheDeficitOfOneEvaluation) {
  // -5 °C, liquid present: one evaluation at 0 °C gives G = -151.545 W/m²
  // and LE = -26.420 W/m² (by hand); Z = -dt G / 337500, S = dt LE / 2835500.
  const SnowCellForcing f = eb_forcing(0.8, 1.0, 0.3, 0.0, 50.0, 0.85);
  for (const double scaling : {1.0, 2.0}) {
    SnowStepParameters p = params(SnowMethod::kEnergyBalanceSlides);
    p.energy_balance_scaling = scaling;  // no effect on this regime
    SnowPack pack;
    pack.solid = 40.0;
    pack.liquid = 5.0;
    pack.snow_temperature = 273.16;
    SnowInputSplit split;
    EXPECT_EQ(run_part(p, f, pack, split, -5.0), 0.0);
    const double z = 3600.0 * 151.545057 / 337500.0;
    const double s = 3600.0 * -26.419843 / 2835500.0;
    EXPECT_NEAR(pack.liquid, 5.0 - z, 1e-6);
    EXPECT_NEAR(pack.solid, 40.0 + s + z, 1e-6);
    EXPECT_NEAR(pack.snow_evaporation, -s, 1e-9);
    EXPECT_EQ(pack.energy_balance, 0.0);
    EXPECT_EQ(pack.surface_temperature, 273.16);
  }
}

TEST(EnergyBalanceRefreeze, SurfaceIterationFindsTheBalanceOrTheThirteenKelvinLimit) {
  // Dry pack: the surface temperature iteration runs to |G| <= 0.25 W/m²,
  // that is within about 0.05 K of the root of G(T_s) (found by bisection of
  // the hand-written balance); a root more than 13 K below the air is raised
  // to T_K - 13.
  struct Case {
    double t, rh, wind, cloudiness, shortwave, surface;
  };
  const Case cases[] = {{-5.0, 0.8, 2.0, 0.9, 20.0, 264.1762},
                        {-15.0, 0.6, 2.0, 0.5, 0.0, 251.1557},
                        {-2.0, 0.9, 2.0, 0.0, 0.0, 265.3319},
                        {-10.0, 0.3, 0.0, 0.0, 0.0, 250.2931},
                        {0.0, 0.3, 0.0, 0.0, 0.0, 273.16 - 13.0}};  // root 259.97 K
  for (const Case& c : cases) {
    const SnowCellForcing f = eb_forcing(c.rh, c.wind, c.cloudiness, 0.0, c.shortwave, 0.8);
    SnowPack pack;
    pack.solid = 40.0;
    pack.snow_temperature = 265.0;
    SnowInputSplit split;
    run_part(params(SnowMethod::kEnergyBalance), f, pack, split, c.t);
    EXPECT_NEAR(pack.surface_temperature, c.surface, 0.06) << c.t;
    EXPECT_EQ(pack.energy_balance, 0.0);
    // The pack warms or cools towards the surface, never past it.
    EXPECT_GE(pack.snow_temperature, std::min(265.0, pack.surface_temperature));
    EXPECT_LE(pack.snow_temperature, std::max(265.0, pack.surface_temperature));
  }
}

TEST(EnergyBalanceWetBulb, IterationLandsNearThePsychrometerRoot) {
  // Bisection roots of the psychrometer equation with e from the balance's
  // own saturation curve: 12.73 °C (20 °C, 50 %, sea level), 3.40 °C (5 °C, 80 %).
  struct Case {
    double t, rh, root;
  };
  for (const Case c : {Case{20.0, 0.5, 12.7285}, Case{5.0, 0.8, 3.3985}}) {
    const double e = eb_saturation_pressure_water(c.t) * c.rh;
    EXPECT_NEAR(eb_wet_bulb(c.t, e, 0.0), c.root, 0.05) << c.t;
  }
  // Dry air starts from the dew-point limit and still ends finite and below T.
  const double dry = eb_wet_bulb(5.0, 0.0, 0.0);
  EXPECT_TRUE(std::isfinite(dry));
  EXPECT_LT(dry, 5.0);
}

TEST(EnergyBalanceSaturation, IceCurveMatchesWmo) {
  // WMO-No. 8: e_i(-10) = 2.599, e_i(-20) = 1.033, e_w(20) = 23.33 hPa.
  EXPECT_NEAR(eb_saturation_pressure_ice(-10.0), 2.597, 0.0005);
  EXPECT_NEAR(eb_saturation_pressure_ice(-20.0), 1.032, 0.0005);
  EXPECT_NEAR(eb_saturation_pressure_ice(-10.0), 2.599, 0.005);
  EXPECT_NEAR(eb_saturation_pressure_water(20.0), 23.42, 0.005);
  EXPECT_NEAR(eb_saturation_pressure_water(20.0) / 23.33, 1.0, 0.005);
}

// ---------------------------------------------------------------------------
// Mass balance of every method

TEST(SnowCellMass, SolidPlusLiquidGainsInputLessSublimation) {
  struct Case {
    double t, water_input, weight, solid, liquid;
  };
  const Case cases[] = {{-6.0, 4.0, 1.0, 20.0, 2.0}, {-0.5, 3.0, 0.6, 5.0, 1.0},
                        {3.0, 6.0, 0.4, 30.0, 0.0},  {8.0, 0.0, 1.0, 12.0, 3.0},
                        {-12.0, 0.0, 1.0, 0.5, 0.3}, {1.0, 2.0, 1.0, 0.0, 0.0}};
  for (const SnowMethod m : kAllSnowMethods) {
    for (const Case& c : cases) {
      SnowStepParameters p = params(m, 1440.0);
      SnowCellForcing f = eb_forcing(0.6, 3.0, 0.4, c.water_input, 3000.0, 0.7);
      f.vapour_pressure = 5.0;
      f.deposition_index = 0.3;
      SnowPack pack;
      pack.solid = c.solid;
      pack.liquid = c.liquid;
      SnowInputSplit split;
      SnowStepPart part;
      part.air_temperature = c.t;
      part.weight = c.weight;
      part.canopy_unload = 0.7;
      const double melt = accumulate_and_melt(p, f, pack, split, part, nullptr);
      const double sublimation = pack.snow_evaporation;  // starts at 0
      const double received = split.snow_fraction + split.rain_fraction;
      EXPECT_NEAR(pack.solid + pack.liquid, c.solid + c.liquid + received - sublimation, 1e-12)
          << static_cast<int>(m) << " T " << c.t;
      EXPECT_GE(melt, 0.0);
      EXPECT_GE(pack.liquid, 0.0);
      EXPECT_GE(pack.solid, 0.0);
      if (is_energy_balance_method(m) && pack.total > 0.0) {
        EXPECT_NEAR(pack.total, pack.solid + pack.liquid, 1e-12);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Snow layer stack

// A column of 4 layers: maximum thickness 0.1 m, new snow 100 kg/m³ (layer
// capacity 10 mm).
struct Column {
  static constexpr int kLayers = 4;
  std::array<double, 5> solid{}, liquid{}, thickness{}, density{}, temperature{};
  double upper = kLayers + 1;
  std::array<double, 5> max_thickness{0.0, 0.1, 0.1, 0.1, 0.1};
  std::array<double, 5> new_density{0.0, 100.0, 100.0, 100.0, 100.0};
  Column() {
    thickness.fill(kNodata);
    density.fill(kNodata);
    temperature.fill(kNodata);
  }
  SnowLayerColumn view() {
    return {solid.data(), liquid.data(), thickness.data(), density.data(), temperature.data(),
            &upper};
  }
  SnowLayerProperties props() const { return {kLayers, max_thickness, new_density}; }
  void update(double weight, double amount, bool heat = false, double t_air = -5.0) {
    update_snow_layer_stack(view(), props(), heat, 1.0, weight, amount, t_air);
  }
};

TEST(SnowLayerStack, AddingFillsFromTheBottomAndOpensTheNextLayer) {
  Column c;
  c.update(1.0, 4.0, true);
  EXPECT_EQ(c.upper, 4.0);
  EXPECT_DOUBLE_EQ(c.solid[4], 4.0);
  EXPECT_DOUBLE_EQ(c.thickness[4], 0.04);
  EXPECT_DOUBLE_EQ(c.density[4], 0.1);
  EXPECT_DOUBLE_EQ(c.temperature[4], -4.0);  // air -5 °C + offset 1 K

  // 0.5 * 30 mm: 6 fill layer 4, 9 go into layer 3, which opens.
  c.update(0.5, 30.0, true, -10.0);
  EXPECT_EQ(c.upper, 3.0);
  EXPECT_DOUBLE_EQ(c.solid[4], 10.0);
  EXPECT_DOUBLE_EQ(c.solid[3], 9.0);
  EXPECT_DOUBLE_EQ(c.temperature[4], (4.0 * -4.0 + 6.0 * -9.0) / 10.0);
  EXPECT_DOUBLE_EQ(c.solid[0], 19.0);

  // Layer 1 takes whatever is left above full layers.
  c.update(1.0, 100.0);
  EXPECT_EQ(c.upper, 1.0);
  EXPECT_DOUBLE_EQ(c.solid[3], 10.0);
  EXPECT_DOUBLE_EQ(c.solid[2], 10.0);
  EXPECT_DOUBLE_EQ(c.solid[1], 89.0);
  EXPECT_DOUBLE_EQ(c.thickness[1], 0.89);
  EXPECT_DOUBLE_EQ(c.solid[0], 119.0);
}

TEST(SnowLayerStack, RemovingEmptiesLayersAndCollectsTheirLiquid) {
  Column c;
  c.update(1.0, 25.0);  // layers 4, 3 full, layer 2 holds 5
  c.liquid[2] = 0.5;
  c.liquid[3] = 1.0;
  c.density[3] = (10.0 + 1.0) / 100.0;

  // Removing 7 mm: layer 2 (5 mm) empties and the 2 mm still due come from layer 3.
  c.update(1.0, -7.0);
  EXPECT_EQ(c.upper, 3.0);
  EXPECT_EQ(c.solid[2], 0.0);
  EXPECT_EQ(c.thickness[2], kNodata);
  EXPECT_EQ(c.density[2], kNodata);
  EXPECT_DOUBLE_EQ(c.liquid[0], 0.5);
  EXPECT_DOUBLE_EQ(c.solid[3], 8.0);
  EXPECT_DOUBLE_EQ(c.thickness[3], (8.0 + 1.0) / 0.11 / 1000.0);
  EXPECT_DOUBLE_EQ(c.solid[0], 18.0);

  // Removing more than the stack holds empties every layer: upper index n + 1.
  c.update(1.0, -100.0);
  EXPECT_EQ(c.upper, 5.0);
  EXPECT_DOUBLE_EQ(c.solid[0], 0.0);
  EXPECT_DOUBLE_EQ(c.liquid[0], 1.5);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(c.thickness[i], kNodata) << i;
}

TEST(SnowLayerStack, CellRoutineAddsSnowfallAndRefreezingToTheMainPartOnly) {
  SnowStepParameters p = params(SnowMethod::kRainOnSnow, 1440.0);
  p.snow_layers = true;
  Column storage;
  p.layer_properties = storage.props();
  const SnowLayerColumn view = storage.view();

  SnowPack pack;
  pack.liquid = 1.0;
  SnowInputSplit split;
  run_part(p, forcing(4.0), pack, split, -4.0, 1.0, false, &view);
  // 4 mm of snow and 1 mm refrozen (potential 3 mm).
  EXPECT_DOUBLE_EQ(storage.solid[0], 5.0);
  EXPECT_DOUBLE_EQ(pack.solid, 5.0);

  SnowPack glacier;
  run_part(p, forcing(4.0), glacier, split, -4.0, 1.0, true, &view);
  EXPECT_DOUBLE_EQ(storage.solid[0], 5.0);  // the glacierized part leaves the stack alone
  EXPECT_DOUBLE_EQ(glacier.solid, 4.0);
}

}  // namespace
