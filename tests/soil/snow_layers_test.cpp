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

TEST(Ttop, WorkedExample) {
  // lambda_u 1.2, lambda_f 1.8, n_t 0.9, n_f 0.5, TDD 1000, FDD 2000 over one year.
  EXPECT_NEAR(snow_layers::ttop(1.2, 1.8, 0.9, 0.5, 1000, 2000, 1), -1.096, 5e-4);
  // No freezing: positive whenever it thaws.
  EXPECT_GT(snow_layers::ttop(1.2, 1.8, 0.9, 0.5, 10, 0, 1), 0);
}

}  // namespace
