#include "evaporation/et_physics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "framework/solar_geometry.h"

namespace {

using namespace evaporation;

constexpr double kCs[4] = {0.072, -0.808, 1.749, -0.239};

// FAO-56 tables 2.2 to 2.4 at 20 °C and 1013 hPa (kPa there, hPa here).
TEST(EtVapourAndPsychrometrics, MatchFao56TablesWithinOnePercent) {
  EXPECT_NEAR(saturation_vapour_pressure(20.0), 23.38, 0.01 * 23.38);
  EXPECT_NEAR(vapour_pressure_slope(20.0), 1.447, 0.01 * 1.447);
  EXPECT_NEAR(psychrometric_constant(1013.0, 20.0), 0.667, 0.01 * 0.667);
  // Magnus gives 6.1078 hPa at the freezing point by construction.
  EXPECT_NEAR(saturation_vapour_pressure(0.0), 6.1078, 1e-12);
  // Δ is the derivative of the curve: central difference within 0.5 %.
  for (double t : {-10.0, 5.0, 20.0, 35.0}) {
    const double d = (saturation_vapour_pressure(t + 0.01) - saturation_vapour_pressure(t - 0.01)) / 0.02;
    EXPECT_NEAR(vapour_pressure_slope(t), d, 0.005 * d) << t;
  }
  EXPECT_DOUBLE_EQ(air_pressure_at(0.0, 10.0), 1013.0);
  EXPECT_NEAR(air_pressure_at(1000.0, 0.0), 1013.0 * std::exp(-1000.0 / 7991.0), 1e-9);
}

TEST(EtQuadraticRoots, CountsAndOrder) {
  double lo = -1, hi = -1;
  EXPECT_EQ(quadratic_roots(-3.0, 2.0, lo, hi), 2);  // (x-1)(x-2)
  EXPECT_DOUBLE_EQ(lo, 1.0);
  EXPECT_DOUBLE_EQ(hi, 2.0);
  EXPECT_EQ(quadratic_roots(-2.0, 1.0, lo, hi), 1);  // (x-1)²
  EXPECT_DOUBLE_EQ(lo, 1.0);
  EXPECT_DOUBLE_EQ(hi, 1.0);
  EXPECT_EQ(quadratic_roots(0.0, 1.0, lo, hi), 0);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 0.0);
}

TEST(EtSunshineThreshold, CubicQuadraticLinearAndFailures) {
  const auto cubic = sunshine_threshold(kCs);
  ASSERT_EQ(cubic.status, threshold_status::found);
  EXPECT_NEAR(cubic.ratio, 0.243, 0.001);
  // The threshold is the cubic's minimum: s is smallest there.
  const double s = kCs[0] + cubic.ratio * (kCs[1] + cubic.ratio * (kCs[2] + cubic.ratio * kCs[3]));
  EXPECT_LT(s, kCs[0]);

  // Without a cubic term the roots of x² - 0.2x - 0.04 (0.1 ± √0.05): the
  // larger one lies in range.
  const double quadratic[4] = {-0.04, -0.2, 1.0, 0.0};
  const auto q = sunshine_threshold(quadratic);
  ASSERT_EQ(q.status, threshold_status::found);
  EXPECT_NEAR(q.ratio, 0.1 + std::sqrt(0.05), 1e-12);

  const double line[4] = {-0.1, 0.5, 0.0, 0.0};
  EXPECT_NEAR(sunshine_threshold(line).ratio, 0.2, 1e-12);
  const double out_of_range[4] = {0.1, 0.5, 0.0, 0.0};  // root -0.2
  EXPECT_EQ(sunshine_threshold(out_of_range).status, threshold_status::no_root_in_range);
  const double flat[4] = {0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(sunshine_threshold(flat).status, threshold_status::not_related);
}

TEST(EtSunshineAndCloudiness, RatiosAroundThresholdAndClearSky) {
  const double thr = sunshine_threshold(kCs).ratio;
  EXPECT_EQ(sunshine_from_ratio(kCs, thr, 0.2), 0.0);
  EXPECT_NEAR(sunshine_from_ratio(kCs, thr, 0.6), 0.165, 0.001);
  EXPECT_LE(sunshine_from_ratio(kCs, thr, 1.0), 1.0);
  EXPECT_NEAR(cloudiness_from_ratio(1.0), 0.038, 0.0005);
  EXPECT_EQ(cloudiness_from_ratio(1.01), 0.0);
  EXPECT_EQ(cloudiness_from_ratio(0.0), 0.997);
  EXPECT_EQ(cloudiness_from_ratio(0.1), 1.0);  // capped
}

TEST(EtRadiationSubsteps, AtLeastOneAndNoUpperBound) {
  struct Case {
    double fd, minutes;
    int count;
  };
  const Case cases[] = {{0.5, 1440.0, 12}, {1.0, 60.0, 1},      {0.3, 60.0, 1},
                        {1e-6, 60.0, 1},   {0.5, 4320.0, 36},   {0.0, 60.0, 1}};
  for (const Case& c : cases) {
    const auto p = plan_radiation_substeps(c.fd, c.minutes);
    EXPECT_EQ(p.count, c.count) << c.fd << " " << c.minutes;
    EXPECT_NEAR(p.count * p.length, c.fd * c.minutes / 60.0, 1e-12);
    EXPECT_TRUE(std::isfinite(p.length));
  }
}

// τ = 1 over a daily step at 20° S on 3 September: the sum over hourly
// sub-steps is the extraterrestrial radiation on a horizontal surface
// without the eccentricity factor. FAO-56 example 8: Ra 32.2 MJ/m²/d with
// dr 0.985, i.e. 32.69 MJ = 9080 Wh/m².
TEST(EtClearSkyRadiation, DailySumMatchesFao56Example8) {
  SolarGeometry sun(-20.0, 0.0, 0.0);
  sun.set_time_step(1440.0);
  sun.set_solar_clock(3, 9, 0);
  sun.set_hour_shift(24.0);
  sun.daylight_fraction();
  const double fd = sun.day_fraction();
  const auto plan = plan_radiation_substeps(fd, 1440.0);
  std::vector<double> cosines;
  for (int i = 1; i <= plan.count; ++i) {
    const double t = substep_centre(24.0, 1440.0, sun.night_before_sunrise(), i, plan.length);
    double azimuth = 0, elevation = 0;
    sun.sun_position(3, 9, azimuth, elevation, -20.0, 0.0, t);
    cosines.push_back(std::cos(SolarGeometry::kPi / 2 - elevation));
  }
  const double o = clear_sky_radiation(cosines, plan.length, 1.0, 1013.0);
  EXPECT_NEAR(o, 9080.0, 0.03 * 9080.0);
  // A sun below the horizon adds nothing (no negative or huge terms).
  EXPECT_EQ(clear_sky_radiation(std::vector<double>{-0.2, 0.0}, 1.0, 0.7, 1013.0), 0.0);
  // Thinner air on a mountain lets more through.
  const std::vector<double> one{0.5};
  EXPECT_GT(clear_sky_radiation(one, 1.0, 0.7, 700.0), clear_sky_radiation(one, 1.0, 0.7, 1013.0));
}

TEST(EtSingleLayerMethods, PublishedWorkedValues) {
  // Hamon (Lu et al. 2005): 20 °C, 12 h daylight, PEC 1.2 -> 3.42 mm/d.
  EXPECT_NEAR(hamon(20.0, saturation_vapour_pressure(20.0), 1.2, 0.5, 1440.0), 3.42, 0.01);
  // Haude (DVWK 1996): T14 20 °C, RH14 0.5, fh 0.3 -> 3.50 mm/d; 7 mm cap
  // before the step scaling.
  const double es = haude_saturation_pressure(20.0);
  EXPECT_NEAR(haude(es, 0.3, 0.5, 1440.0), 3.50, 0.01);
  EXPECT_EQ(haude(es, 1.0, 1.0, 1440.0), 7.0);
  EXPECT_EQ(haude(es, 1.0, 1.0, 720.0), 3.5);
  EXPECT_EQ(haude(es, 0.3, 0.0, 1440.0), 0.0);  // saturated air
  // Below 0 °C the ice constants: 6.11 exp(22.46 T/(272.46 + T)).
  EXPECT_NEAR(haude_saturation_pressure(-5.0), 6.11 * std::exp(22.46 * -5.0 / 267.46), 1e-12);
  EXPECT_LT(haude_saturation_pressure(-5.0), saturation_vapour_pressure(-5.0));
  EXPECT_EQ(haude_dryness_from_vapour(-1.0, 10.0), 1.0);
  EXPECT_EQ(haude_dryness_from_vapour(12.0, 10.0), 0.0);
  EXPECT_DOUBLE_EQ(haude_dryness_from_vapour(4.0, 10.0), 0.6);
  // Wendling: RGc 5000 Wh/m², albedo 0.23, fk 1, 15 °C -> 2.97 mm/d; zero
  // at -22 °C and negative below (the caller limits what it stores).
  EXPECT_NEAR(wendling(15.0, 5000.0, 0.23, 1.0, 1440.0), 2.97, 0.01);
  EXPECT_EQ(wendling(-22.0, 5000.0, 0.23, 1.0, 1440.0), 0.0);
  EXPECT_LT(wendling(-25.0, 5000.0, 0.23, 1.0, 1440.0), 0.0);
}

TEST(EtResistances, AerodynamicAndCanopyForms) {
  EXPECT_NEAR(top_aerodynamic_resistance(0.1, 2.0), 63.7, 0.05);
  EXPECT_DOUBLE_EQ(top_aerodynamic_resistance(3.0, 2.0), 25.0 / 2.08);
  EXPECT_EQ(canopy_resistance(true, 0.0, 0.8, 100.0), 2500.0);
  EXPECT_EQ(canopy_resistance(false, 0.0, 0.8, 100.0), 2500.0);
  EXPECT_EQ(canopy_resistance(true, 2.0, 0.8, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(canopy_resistance(true, 2.0, 1.0, 60.0), 60.0 / (1.0 - 0.36));
  EXPECT_DOUBLE_EQ(canopy_resistance(false, 2.0, 1.0, 60.0), 1.0 / 8e-4);
  EXPECT_EQ(canopy_resistance(true, 0.0, 0.0, 0.0), 0.0);
}

// One cell, two layers, daily step split into day and night, computed by
// hand from the formulas with independent arithmetic.
TEST(EtPenmanMonteith, TwoLayerCellAgainstHandComputation) {
  pm_forcing f;
  f.t = 20.0;
  f.e_s = saturation_vapour_pressure(20.0);
  f.e = 0.6 * f.e_s;
  f.pressure = 1013.0;
  f.wind = 2.0;
  f.r_soil = 250.0;
  f.sunshine = 0.6;
  f.net_shortwave = 4000.0;
  f.c0 = 0.25;
  f.k_extinction = 0.5;
  f.lai_scale = 10.0;
  f.share = 0.5;
  f.step_minutes = 1440.0;
  f.day = true;
  pm_layer top{.lai = 4.0, .coverage = 0.9, .r_canopy = 80.0, .r_interception = 0.0,
               .roughness = 0.1, .lowest = false, .open_water = false, .top = true};
  pm_layer ground{.lai = 1.0, .coverage = 0.5, .r_canopy = 50.0, .r_interception = 0.0,
                  .roughness = 0.01, .lowest = true, .open_water = false, .top = false};

  // By hand.
  const double lambda = 694.67 - 0.6589 * 20.0;
  const double tk4 = std::pow(293.15, 4.0);
  const double rl = 5.67e-8 * 24.0 * 0.5 * tk4 * (0.48 - 0.065 * std::sqrt(f.e)) * (0.25 + 0.75 * 0.6);
  const double r1 = 0.9 * (4000.0 - rl) / lambda;
  const double x1 = r1 * 0.9 * (1.0 - std::exp(-0.5 * 4.0));
  const double below1 = r1 - x1;
  const double ra1 = 4.72 * std::pow(std::log(200.0), 2.0) / 2.08;
  const double w = 1.446 / 0.6672;  // FAO-level Δ and γ at 20 °C
  const double d = 0.4 * f.e_s;
  const double a1 = 0.216876 * d / 293.15 / ra1 * 60.0 * 1440.0 * 0.5;
  const double rs1 = 80.0 / (1.0 - std::pow(0.6, 3.6));
  const double t1 = (w * x1 + a1) / (w + 1 + rs1 / ra1);
  const double i1 = (w * x1 + a1) / (w + 1);

  pm_cell_state st;
  const auto p1 = penman_monteith(top, f, st);
  EXPECT_NEAR(p1.transpiration, t1, 0.002 * t1);
  EXPECT_NEAR(p1.interception, i1, 0.002 * i1);
  EXPECT_EQ(p1.soil, 0.0);
  EXPECT_NEAR(st.radiation_below_day, below1, 1e-9);
  EXPECT_NEAR(st.top_resistance, 63.7, 0.05);

  st.lai_above = 4.0;
  const double x2 = below1 * 0.5 * (1.0 - std::exp(-0.5));
  const double ra2 = ra1 + 10.0 * 4.0;
  const double a2 = 0.216876 * d / 293.15 / ra2 * 60.0 * 1440.0 * 0.5;
  const double rs2 = 50.0 / (1.0 - std::pow(0.6, 0.5));
  const auto p2 = penman_monteith(ground, f, st);
  EXPECT_NEAR(p2.transpiration, (w * x2 + a2) / (w + 1 + rs2 / ra2), 0.002 * p2.transpiration);
  EXPECT_NEAR(p2.soil, (w * (below1 - x2) + a2) / (w + 1 + 250.0 / ra2), 0.002 * p2.soil);
  // Daily totals of grass-like weather stay in a plausible band (mm).
  EXPECT_GT(p1.transpiration + p2.transpiration + p2.soil, 1.0);
  EXPECT_LT(p1.transpiration + p2.transpiration + p2.soil, 8.0);

  // Night: long-wave loss only, night canopy resistance, radiation below
  // clipped at 0 and kept apart from the day's.
  f.day = false;
  pm_cell_state night;
  const auto n1 = penman_monteith(top, f, night);
  EXPECT_EQ(night.radiation_below_night, 0.0);
  EXPECT_EQ(night.radiation_below_day, 0.0);
  const double xn = -rl / lambda * 0.9 * (1.0 - std::exp(-2.0));
  EXPECT_NEAR(n1.transpiration, (w * xn + a1) / (w + 1 + 1.0 / (4e-4 * 3.6) / ra1),
              0.002 * std::abs(n1.transpiration));
}

TEST(EtPenmanMonteith, OpenWaterAndNetRadiationGrid) {
  pm_forcing f;
  f.t = 10.0;
  f.e_s = saturation_vapour_pressure(10.0);
  f.e = 0.5 * f.e_s;
  f.wind = 3.0;
  f.share = 1.0;
  f.step_minutes = 60.0;
  f.has_net_radiation = true;
  f.net_radiation = 400.0;
  f.net_shortwave = 9999.0;  // not used with a net-radiation grid
  pm_layer water{.lai = 0.0, .coverage = 0.0, .r_canopy = 0.0, .r_interception = 0.0,
                 .roughness = 0.001, .lowest = true, .open_water = true, .top = true};
  pm_cell_state st;
  const auto r = penman_monteith(water, f, st);
  EXPECT_EQ(r.interception, 0.0);
  EXPECT_EQ(r.soil, 0.0);
  // The whole radiation drives the layer: Penman's open-water form.
  const double w = vapour_pressure_slope(10.0) / psychrometric_constant(1013.0, 10.0);
  const double ra = top_aerodynamic_resistance(0.001, 3.0);
  const double a = 0.216876 * 0.5 * f.e_s / 283.15 / ra * 3600.0;
  EXPECT_NEAR(r.transpiration, (w * 400.0 / latent_heat_wh_per_mm(10.0) + a) / (w + 1), 1e-12);
}

TEST(EtHelperTerms, TransmissivityAndSubstepCentre) {
  // Annual course peaks near 21 June (day index 30.5*5 + 10 + 21 ≈ 183.5).
  EXPECT_NEAR(transmissivity(0.7, 0.0, 3, 9), 0.7, 1e-15);
  EXPECT_LT(transmissivity(0.7, 0.1, 21, 6), 0.7 - 0.099);
  EXPECT_NEAR(transmissivity(0.7, 0.1, 1, 1), 0.7 + 0.1 * std::cos(2 * 3.141592653 * 11 / 365.0), 1e-12);
  // Daily step ending at 24 h with sunrise at 6 h: first hour centred at 6.5.
  EXPECT_DOUBLE_EQ(substep_centre(24.0, 1440.0, 6.0, 1, 1.0), 6.5);
  EXPECT_DOUBLE_EQ(substep_centre(13.0, 60.0, 0.0, 1, 1.0), 12.5);
}

}  // namespace

namespace {

using namespace evaporation;

TEST(EtRadiationBlock, SunshineOrRatioDrivesTheCorrectedRadiation) {
  const double c[4] = {0.25, 0.5, 0.25, 0.0};
  const double thr = sunshine_threshold(kCs).ratio;
  // Measured radiation without sunshine: ratio 0.6 -> s 0.165; the slope
  // factor acts on the direct share of the sunny part.
  radiation_inputs in{.has_radiation = true, .radiation = 300.0, .clear_sky = 500.0,
                      .has_correction = true, .correction = 1.5, .step_minutes = 60.0,
                      .day_fraction = 1.0};
  auto out = radiation_block(in, c, kCs, thr);
  EXPECT_NEAR(out.sunshine, 0.165, 0.001);
  EXPECT_DOUBLE_EQ(out.corrected, 300.0 * (1.0 + 0.5 * 0.75 * out.sunshine));
  EXPECT_TRUE(out.overwrite_radiation);
  // RG above the clear sky: x = 1, cloudiness about 0.038.
  in.radiation = 700.0;
  in.has_correction = false;
  out = radiation_block(in, c, kCs, thr);
  EXPECT_EQ(out.factor, 1.0);
  EXPECT_NEAR(out.cloudiness, 0.038, 0.0005);
  EXPECT_FALSE(out.overwrite_radiation);
  // More than 1260 Wh/m² per daylight hour is cut to it.
  in.radiation = 900.0;
  in.day_fraction = 0.5;
  EXPECT_DOUBLE_EQ(radiation_block(in, c, kCs, thr).corrected, 630.0);
  // Measured sunshine without radiation: x from the c polynomial, RGc from O.
  radiation_inputs sun{.has_sunshine = true, .sunshine = 1.0, .clear_sky = 800.0,
                       .step_minutes = 60.0, .day_fraction = 1.0};
  out = radiation_block(sun, c, kCs, thr);
  EXPECT_DOUBLE_EQ(out.factor, 1.0);
  EXPECT_DOUBLE_EQ(out.corrected, 800.0);
  sun.has_correction = true;
  sun.correction = 0.5;
  EXPECT_DOUBLE_EQ(radiation_block(sun, c, kCs, thr).corrected, 800.0 * (0.25 + 0.5 * 0.75));
  // No clear sky (sun too low) and no sunshine: nothing.
  radiation_inputs dark{.has_radiation = true, .radiation = 5.0, .clear_sky = 0.0};
  out = radiation_block(dark, c, kCs, thr);
  EXPECT_EQ(out.factor, 0.0);
  EXPECT_EQ(out.sunshine, 0.0);
}

}  // namespace
