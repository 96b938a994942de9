// Layered snow pack bookkeeping: the water balance of the pack, layers that
// melt out, the holding capacity, compaction and merging; and TTOP against
// the worked example of Smith and Riseborough (1996, 2002).
#include "soil/snow_layers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/diag_capture.h"

namespace {

using snow_layers::kNodata;

// A pack of m layers over the snow-properties entry (table thickness 0.1 m,
// theta_sat 0.9, reference density 0.3).
class SnowPack : public DiagCapture, public ::testing::Test {
 protected:
  void make(int m) {
    m_ = m;
    record_.init(1);
    record_.parse_multiple_horizons(
        diag_,
        "1 snow { method = MultipleHorizons; layers = " + std::to_string(m) +
            "; thickness = 0.1; theta_sat = 0.9; theta_res = 0.02; alpha = 5; Par_n = 2; "
            "ksat = 1e-4; DryDensity = 300 }",
        "MultipleHorizons");
    const std::size_t size = static_cast<std::size_t>(m + 1);
    for (auto* v : {&solid_, &liquid_, &theta_, &sat_, &dz_, &frac_, &dens_, &temp_}) {
      v->assign(size, 0.0);
    }
    pack.m = m;
    pack.solid = solid_.data();
    pack.liquid = liquid_.data();
    // Level k sits at element k; position k - m.
    pack.theta = column_view(theta_.data() + 1, m - 1);
    pack.theta_sat = column_view(sat_.data() + 1, m - 1);
    pack.thickness = column_view(dz_.data() + 1, m - 1);
    pack.liquid_fraction = column_view(frac_.data() + 1, m - 1);
    pack.density = column_view(dens_.data() + 1, m - 1);
    pack.temperature = column_view(temp_.data() + 1, m - 1);
    for (int k = 1; k <= m; ++k) pack.theta_sat[k - m] = 0.9;
    p.record = &record_;
  }
  // Layer k with content theta, thickness dz, liquid fraction f, density
  // rho, temperature t; its stored solid water is what the content holds.
  void layer(int k, double theta, double dz, double f, double rho = 0.3, double t = -1) {
    const int i = k - m_;
    pack.theta[i] = theta;
    pack.thickness[i] = dz;
    pack.liquid_fraction[i] = f;
    pack.density[i] = rho;
    pack.temperature[i] = t;
    solid_[static_cast<std::size_t>(k)] = (1 - f) * theta * 1000 * dz;
  }
  double water_in() const {
    double sum = 0;
    for (int k = 1; k <= m_; ++k) {
      const int i = k - m_;
      if (pack.theta[i] >= 0) sum += pack.theta[i] * 1000 * pack.thickness[i];
    }
    return sum;
  }
  double water_left() const {
    double sum = 0;
    for (int k = 1; k <= m_; ++k) sum += solid_[static_cast<std::size_t>(k)] + liquid_[static_cast<std::size_t>(k)];
    return sum;
  }

  int m_ = 0;
  SoilRecord record_;
  std::vector<double> solid_, liquid_, theta_, sat_, dz_, frac_, dens_, temp_;
  snow_layers::snow_pack pack;
  snow_layers::snow_parameters p;
};

TEST_F(SnowPack, WaterOfTheLayersPlusReleasedEqualsWhatThePackHeld) {
  struct state {
    const char* what;
    std::vector<std::vector<double>> layers;  // theta, dz, liquid fraction, density
  };
  for (const state& s : std::vector<state>{
           {"over the holding capacity", {{0.3, 0.1, 0.4, 0.3}, {0.3, 0.1, 0.05, 0.3}, {0.35, 0.1, 0.2, 0.35}}},
           {"saturated and over its pores", {{0.3, 0.1, 0.0, 0.3}, {0.95, 0.05, 0.5, 0.95}, {0.4, 0.1, 0.1, 0.4}}},
           {"a middle layer melts out", {{0.3, 0.1, 0.05, 0.3}, {0.02, 0.001, 0.9, 0.02}, {0.4, 0.1, 0.05, 0.4}}},
           {"a thin loose layer merges", {{0.3, 0.1, 0.0, 0.3}, {0.3, 0.1, 0.0, 0.3}, {0.1, 0.01, 0.0, 0.1}}},
       }) {
    make(3);
    for (int k = 1; k <= 3; ++k) {
      const std::vector<double>& v = s.layers[static_cast<std::size_t>(k - 1)];
      layer(k, v[0], v[1], v[2], v[3]);
    }
    const double before = water_in();
    const double released = snow_layers::update_snow_layers(pack, p);
    EXPECT_GE(released, 0) << s.what;
    EXPECT_NEAR(water_left() + released, before, 1e-9 * before) << s.what;
    // What stays is consistent with content and thickness.
    for (int k = 1; k <= 3; ++k) {
      const int i = k - 3;
      if (pack.theta[i] < 0) continue;
      EXPECT_NEAR(pack.theta[i] * 1000 * pack.thickness[i], solid_[static_cast<std::size_t>(k)] + liquid_[static_cast<std::size_t>(k)], 1e-9)
          << s.what << " layer " << k;
    }
  }
}

TEST_F(SnowPack, SaturatedLayerThatMeltsAndDrainsKeepsItsWaterWithinItsPores) {
  // The heat steps melted part of a saturated layer: of its 9 mm, 8.1 mm
  // were ice before and 3.6 mm are now. The layer shrinks with the ice it
  // lost and again with the liquid that drains; it must still hold what it
  // keeps within its pores: never denser than saturation, and its content
  // times its thickness is its water.
  struct melt {
    double theta, dz, fraction_before, fraction_now;
  };
  for (const melt& c : {melt{0.9, 0.01, 0.1, 0.6}, melt{0.9, 0.002, 0.0, 0.3},
                        melt{0.88, 0.05, 0.05, 0.5}, melt{0.9, 0.01, 0.1, 0.15}}) {
    make(1);
    layer(1, c.theta, c.dz, c.fraction_now, c.theta, -0.01);
    solid_[1] = (1 - c.fraction_before) * c.theta * 1000 * c.dz;
    const double before = c.theta * 1000 * c.dz;
    const double released = snow_layers::update_snow_layers(pack, p);
    const std::string what = "fraction " + std::to_string(c.fraction_before) + " -> " +
                              std::to_string(c.fraction_now) + ", dz " + std::to_string(c.dz);
    EXPECT_NEAR(solid_[1] + liquid_[1] + released, before, 1e-9 * before) << what;
    EXPECT_NEAR(pack.theta[0] * 1000 * pack.thickness[0], solid_[1] + liquid_[1], 1e-9) << what;
    EXPECT_LE(pack.theta[0], 0.9 + 1e-12) << what;
    EXPECT_LE(pack.density[0], 0.9 + 1e-12) << what;
    EXPECT_LE(pack.thickness[0], c.dz) << what;
    // It keeps its holding capacity.
    EXPECT_NEAR(liquid_[1], p.holding_capacity * solid_[1], 1e-9) << what;
  }
}

TEST_F(SnowPack, LayerWithExactlyTheMeltOutAmountMeltsAndTheLayersAboveMoveDown) {
  make(3);
  ASSERT_EQ((1 - 0.0) * (0.05 * 1000 * 0.001), snow_layers::kMeltOut);
  layer(1, 0.3, 0.06, 0.0, 0.3, -4);
  layer(2, 0.05, 0.001, 0.0);
  layer(3, 0.3, 0.1, 0.0, 0.3, -2);
  snow_layers::update_snow_layers(pack, p);
  // The top layer now lies in position 2; it is thinner than the table
  // thickness, so position 1 is empty.
  EXPECT_EQ(pack.theta[-2], kNodata);
  EXPECT_EQ(solid_[1], 0);
  EXPECT_DOUBLE_EQ(pack.temperature[-1], -4);
  EXPECT_NEAR(solid_[2], 0.3 * 1000 * 0.06, 1e-9);
  EXPECT_DOUBLE_EQ(pack.temperature[0], -2);
}

TEST_F(SnowPack, TopLayerMeltingOutMovesNoLayer) {
  make(3);
  layer(1, 0.04, 0.001, 0.5);
  layer(2, 0.3, 0.1, 0.0, 0.3, -3);
  layer(3, 0.3, 0.1, 0.0, 0.3, -2);
  const double released = snow_layers::update_snow_layers(pack, p);
  EXPECT_NEAR(released, 0.04, 1e-12);
  EXPECT_EQ(pack.thickness[-2], kNodata);
  EXPECT_DOUBLE_EQ(pack.temperature[-1], -3);
  EXPECT_DOUBLE_EQ(pack.temperature[0], -2);
}

TEST_F(SnowPack, LiquidExactlyAtHoldingCapacityKeepsTemperatureAndThickness) {
  make(1);
  p.holding_capacity = 1;  // liquid 0.5 W equals the solid 0.5 W
  layer(1, 0.3, 0.1, 0.5, 0.3, -0.5);
  EXPECT_EQ(snow_layers::update_snow_layers(pack, p), 0);
  EXPECT_EQ(pack.temperature[0], -0.5);
  EXPECT_EQ(pack.thickness[0], 0.1);
  // One more drop of liquid is released and sets the equilibrium temperature.
  layer(1, 0.3, 0.1, 0.51, 0.3, -0.5);
  EXPECT_GT(snow_layers::update_snow_layers(pack, p), 0);
  EXPECT_LT(pack.temperature[0], 0);
  EXPECT_NE(pack.temperature[0], -0.5);
  EXPECT_LT(pack.thickness[0], 0.1);
}

TEST_F(SnowPack, SingleLayerIsNeitherCompactedNorMerged) {
  make(1);
  layer(1, 0.05, 0.01, 0.0, 0.05);  // far below the reference density
  snow_layers::update_snow_layers(pack, p);
  EXPECT_EQ(pack.thickness[0], 0.01);
  EXPECT_NEAR(pack.density[0], 0.05, 1e-12);
}

TEST_F(SnowPack, LooseLayerUnderSnowIsCompactedAndAThinOneMerged) {
  make(2);
  layer(1, 0.3, 0.1, 0.0, 0.3, -6);
  layer(2, 0.2, 0.05, 0.0, 0.2, -2);  // 10 mm at 0.2 < 0.8 x 0.3
  snow_layers::update_snow_layers(pack, p);
  // Compacted to 10 mm / 0.3 = 0.033 m, more than a quarter of 0.1 m: kept.
  EXPECT_NEAR(pack.thickness[0], 10.0 / 300, 1e-12);
  EXPECT_DOUBLE_EQ(pack.density[0], 0.3);

  make(2);
  layer(1, 0.3, 0.1, 0.0, 0.3, -6);  // 30 mm
  layer(2, 0.1, 0.02, 0.0, 0.1, -2);  // 2 mm: 0.0067 m after compaction
  snow_layers::update_snow_layers(pack, p);
  EXPECT_EQ(pack.theta[-1], kNodata);
  EXPECT_NEAR(solid_[2], 32, 1e-9);
  EXPECT_NEAR(pack.temperature[0], (30 * -6.0 + 2 * -2.0) / 32, 1e-12);  // all ice: mass-weighted
}

// One snow layer of the valley's snow properties (steep freezing curve:
// alpha 30 1/m, n 7, freezing factor 1.22) that water moved into or out of
// since its solid and liquid were stored. The expectations come from the
// heat capacities and the latent heat of fusion alone.
class MovedWater : public DiagCapture, public ::testing::Test {
 protected:
  static constexpr double kCi = 2090, kCw = 4187, kLf = 334000;
  static constexpr double kMatrix = 250 * 1.0;  // DryDensity x DryHeatCapacity [J/(m3 K)]
  static constexpr double kDz = 0.1;

  MovedWater() {
    record_.init(1);
    record_.parse_multiple_horizons(
        diag_,
        "1 snow { method = MultipleHorizons; layers = 1; thickness = 0.1; theta_sat = 0.9; "
        "theta_res = 0.01; alpha = 30; Par_n = 7; ksat = 1e-4; DryDensity = 250; "
        "DryHeatCapacity = 1 }",
        "MultipleHorizons");
    record_.build_freezing_tables(1, 1.22);
    for (auto* v : {&solid_, &liquid_}) v->assign(2, 0.0);
    for (auto* v : {&theta_, &sat_, &dz_, &frac_, &dens_, &temp_, &in_, &in_liquid_, &in_heat_,
                    &left_}) {
      v->assign(1, 0.0);
    }
    auto view = [](std::vector<double>& v) { return column_view(v.data(), 0); };
    pack.m = 1;
    pack.solid = solid_.data();
    pack.liquid = liquid_.data();
    pack.theta = view(theta_);
    pack.theta_sat = view(sat_);
    pack.thickness = view(dz_);
    pack.liquid_fraction = view(frac_);
    pack.density = view(dens_);
    pack.temperature = view(temp_);
    pack.arrived = view(in_);
    pack.arrived_liquid = view(in_liquid_);
    pack.arrived_enthalpy = view(in_heat_);
    pack.left = view(left_);
    sat_[0] = 0.9;
    p.record = &record_;
    p.c_ice0 = kCi;
    p.c_water = kCw;
    p.latent_heat = kLf;
    p.holding_capacity = 2.0;  // holds all liquid unless a case lowers it
  }
  // The stored layer: solid and liquid water [mm] at temperature t, and the
  // liquid fraction the heat steps gave it.
  void stored(double solid, double liquid, double t) {
    solid_[1] = solid;
    liquid_[1] = liquid;
    temp_[0] = t;
    dz_[0] = kDz;
    dens_[0] = (solid + liquid) / (1000 * kDz);
    theta_[0] = (solid + liquid) / (1000 * kDz);
    frac_[0] = record_.liquid_saturation(1, t, theta_[0]);
  }
  // Rain at 0 C arriving from the surface [mm], and liquid leaving [mm].
  void moved(double rain, double out) {
    in_[0] = in_liquid_[0] = rain;
    in_heat_[0] = kLf * rain;
    left_[0] = out;
    theta_[0] += (rain - out) / (1000 * kDz);
  }
  // Sensible heat capacity [J/(m2 K)] and enthalpy [J/m2] of a layer.
  static double capacity(double solid, double liquid) {
    return kMatrix * kDz + kCi * solid + kCw * liquid;
  }
  static double enthalpy(double solid, double liquid, double t) {
    return capacity(solid, liquid) * t + kLf * liquid;
  }

  SoilRecord record_;
  std::vector<double> solid_, liquid_, theta_, sat_, dz_, frac_, dens_, temp_, in_, in_liquid_,
      in_heat_, left_;
  snow_layers::snow_pack pack;
  snow_layers::snow_parameters p;
};

TEST_F(MovedWater, RainFreezesAsFarAsTheColdContentGoesAndWarmsTheLayer) {
  // 30 mm of ice at -2 C: cold content (25 + 2090 x 30) x 2 = 125,450 J/m2,
  // enough to freeze 125,450 / 334,000 = 0.376 mm.
  const double cold = capacity(30, 0) * 2;
  ASSERT_NEAR(cold, 125450, 1e-6);
  struct rain_case {
    double rain;
    bool within;  // the rain is less than the cold content can freeze
  };
  for (const rain_case c : {rain_case{0.2, true}, rain_case{10, false}, rain_case{40, false}}) {
    SCOPED_TRACE("rain " + std::to_string(c.rain));
    stored(30, 0, -2);
    moved(c.rain, 0);
    const double released = snow_layers::update_snow_layers(pack, p);
    EXPECT_EQ(released, 0);
    const double s = solid_[1], l = liquid_[1], t = temp_[0];
    EXPECT_NEAR(s + l, 30 + c.rain, 1e-9);
    const double frozen = s - 30;
    // The heat freezing sets free is what warmed the layer.
    EXPECT_NEAR(kLf * frozen, capacity(s, l) * t - capacity(30, 0) * -2, 1e-6 * cold);
    EXPECT_NEAR(enthalpy(s, l, t), enthalpy(30, 0, -2) + kLf * c.rain, 1e-6 * cold);
    if (c.within) {
      // All of it freezes; the layer warms by L_f rain / C.
      EXPECT_NEAR(frozen, c.rain, 1e-6);
      EXPECT_NEAR(t, (capacity(30, 0) * -2 + kLf * c.rain) / capacity(30 + c.rain, 0), 1e-6);
    } else {
      // The cold content freezes 0.376 mm: the layer ends within a tenth of a
      // degree below 0 C on its freezing curve, keeping the little cold
      // content that the curve asks for (under a tenth of it), and the rest
      // of the rain stays liquid.
      EXPECT_LT(t, 0);
      EXPECT_GT(t, -0.1);
      EXPECT_NEAR(frozen, cold / kLf, 0.1 * cold / kLf);
      EXPECT_NEAR(frozen, (cold + capacity(s, l) * t) / kLf, 1e-9);
      EXPECT_NEAR(l, c.rain - frozen, 1e-9);
      // On the curve: it gives less liquid just below t and more just above.
      EXPECT_LE(record_.liquid_saturation(1, t - 1e-6, theta_[0]) * (s + l), l + 1e-6);
      EXPECT_GE(record_.liquid_saturation(1, t + 1e-6, theta_[0]) * (s + l), l - 1e-6);
    }
  }
}

TEST_F(MovedWater, RainBeyondTheHoldingCapacityIsReleased) {
  p.holding_capacity = 0.1;
  stored(30, 0, -2);
  moved(10, 0);
  const double released = snow_layers::update_snow_layers(pack, p);
  const double frozen = solid_[1] - 30;
  EXPECT_NEAR(frozen, 125450 / kLf, 0.05 * 125450 / kLf);
  EXPECT_NEAR(liquid_[1], 0.1 * solid_[1], 1e-9);
  EXPECT_NEAR(released, 10 - frozen - liquid_[1], 1e-9);
}

TEST_F(MovedWater, LayerAtZeroFreezesNothing) {
  stored(30, 3, 0);
  moved(5, 0);
  snow_layers::update_snow_layers(pack, p);
  EXPECT_EQ(solid_[1], 30);
  EXPECT_NEAR(liquid_[1], 8, 1e-12);
  EXPECT_EQ(temp_[0], 0);
}

TEST_F(MovedWater, LiquidThatLeavesTakesItsLatentHeatAndLeavesTheIce) {
  // A layer on its freezing curve loses 2 of its 3 mm of liquid: its ice
  // stays (splitting the rest by the old fraction would turn 1.8 mm of ice
  // into liquid without heat), and the enthalpy drops by what left.
  stored(30, 0, -0.04);
  const double w = 33;
  const double fraction = record_.liquid_saturation(1, -0.04, w / (1000 * kDz));
  stored(w * (1 - fraction), w * fraction, -0.04);
  const double s0 = solid_[1], l0 = liquid_[1];
  ASSERT_GT(l0, 2.5);
  moved(0, 2);
  snow_layers::update_snow_layers(pack, p);
  EXPECT_NEAR(solid_[1] + liquid_[1], w - 2, 1e-9);
  EXPECT_NEAR(solid_[1], s0, 0.05);
  EXPECT_NEAR(enthalpy(solid_[1], liquid_[1], temp_[0]),
              enthalpy(s0, l0, -0.04) - 2 * (kCw * -0.04 + kLf), 1e-6 * kLf);
}

TEST_F(MovedWater, HeatStepAcrossTheFreezingCurveMeltsOnlyWhatTheHeatPays) {
  // A heat step took its capacity where the curve is flat and carried 30 mm
  // of ice from -2 C to +1 C at once: the heat it booked, 150 kJ/m2, warms
  // the ice to 0 C (125,450 J/m2) and melts about (150,000 - 125,450) /
  // 334,000 = 0.0735 mm, not the whole layer.
  stored(30, 0, -2);
  std::vector<double> start{-2}, heat{150000};
  pack.heat_start = column_view(start.data(), 0);
  pack.heat_in = column_view(heat.data(), 0);
  pack.arrived = pack.arrived_liquid = pack.arrived_enthalpy = pack.left = column_view{};
  temp_[0] = 1;
  frac_[0] = 1;
  const double released = snow_layers::update_snow_layers(pack, p);
  EXPECT_EQ(released, 0);
  EXPECT_NEAR(solid_[1] + liquid_[1], 30, 1e-9);
  EXPECT_LT(temp_[0], 0);
  EXPECT_GT(temp_[0], -0.1);
  const double melted = liquid_[1];
  EXPECT_NEAR(enthalpy(solid_[1], liquid_[1], temp_[0]), enthalpy(30, 0, -2) + 150000, 1e-6 * kLf);
  // What melts is the heat beyond the cold content, plus the little cold
  // content the layer keeps just below 0 C on its curve.
  EXPECT_NEAR(melted, (150000 - 125450 - capacity(solid_[1], liquid_[1]) * temp_[0]) / kLf, 1e-9);
  EXPECT_LT(melted, 0.2);
}

TEST(Ttop, WorkedExample) {
  // lambda_u 1.2, lambda_f 1.8, n_t 0.9, n_f 0.5, TDD 1000, FDD 2000 over one year.
  EXPECT_NEAR(snow_layers::ttop(1.2, 1.8, 0.9, 0.5, 1000, 2000, 1), -1.096, 5e-4);
  // No freezing: positive whenever it thaws.
  EXPECT_GT(snow_layers::ttop(1.2, 1.8, 0.9, 0.5, 10, 0, 1), 0);
}

}  // namespace
