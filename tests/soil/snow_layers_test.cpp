// Layered snow pack bookkeeping: the water balance of the pack, layers that
// melt out, the holding capacity, compaction and merging, the energy ledger
// of every layer through a run of passes; and TTOP against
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
  // All ice: the merged layer keeps the heat of both, that of their matrix
  // included (the compacted layer's matrix over its new thickness).
  const double matrix = record_.DryDensity[1] * record_.DryHeatCapacity[1];
  const double ci = p.c_ice0;
  const double heat = (matrix * 0.02 + ci * 2) * -2.0 + (matrix * 0.1 + ci * 30) * -6.0;
  EXPECT_NEAR(pack.temperature[0], heat / (matrix * (2.0 / 300 + 0.1) + ci * 32), 1e-12);
  EXPECT_NEAR(pack.temperature[0], (30 * -6.0 + 2 * -2.0) / 32, 1e-3);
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

// The energy ledger of every layer of a pack of the valley's snow
// properties through a scripted run of passes: what the heat steps booked,
// the water that moved between the layers, what drained beyond the holding
// capacity, a layer that melts out and a loose one that merges. Per layer
// and pass: enthalpy after + enthalpy of what it released = enthalpy
// before + heat booked + enthalpy of what arrived - enthalpy of what left.
// The enthalpy is the sensible heat of matrix, ice and water plus the
// latent heat of the liquid (ice at 0 C is zero).
class PackLedger : public DiagCapture, public ::testing::Test {
 protected:
  static constexpr int kM = 4;
  static constexpr double kCi = 2090, kCw = 4187, kLf = 334000, kMatrix = 250 * 1.0;

  PackLedger() {
    record_.init(1);
    record_.parse_multiple_horizons(
        diag_,
        "1 snow { method = MultipleHorizons; layers = 4; thickness = 0.1; theta_sat = 0.9; "
        "theta_res = 0.01; alpha = 30; Par_n = 7; ksat = 1e-4; DryDensity = 250; "
        "DryHeatCapacity = 1 }",
        "MultipleHorizons");
    for (int l = 1; l <= kM; ++l) record_.build_freezing_tables(l, 1.22);
    for (auto* v : {&solid_, &liquid_}) v->assign(kM + 1, 0.0);
    for (auto* v : {&theta_, &sat_, &dz_, &frac_, &dens_, &temp_, &start_, &heat_, &in_,
                    &in_liquid_, &in_heat_, &left_, &left_liquid_, &left_heat_, &out_heat_}) {
      v->assign(kM, 0.0);
    }
    auto view = [](std::vector<double>& v) { return column_view(v.data(), kM - 1); };
    pack.m = kM;
    pack.solid = solid_.data();
    pack.liquid = liquid_.data();
    pack.theta = view(theta_);
    pack.theta_sat = view(sat_);
    pack.thickness = view(dz_);
    pack.liquid_fraction = view(frac_);
    pack.density = view(dens_);
    pack.temperature = view(temp_);
    pack.released_enthalpy = view(out_heat_);
    start_view_ = view(start_);
    heat_view_ = view(heat_);
    in_view_ = view(in_);
    in_liquid_view_ = view(in_liquid_);
    in_heat_view_ = view(in_heat_);
    left_view_ = view(left_);
    left_liquid_view_ = view(left_liquid_);
    left_heat_view_ = view(left_heat_);
    for (double& v : sat_) v = 0.9;
    p.record = &record_;
    p.c_ice0 = kCi;
    p.c_water = kCw;
    p.latent_heat = kLf;
    p.holding_capacity = 0.1;
  }
  static int pos(int k) { return k - kM; }
  void layer(int k, double solid, double liquid, double t, double dz) {
    solid_[k] = solid;
    liquid_[k] = liquid;
    pack.temperature[pos(k)] = t;
    pack.thickness[pos(k)] = dz;
    pack.theta[pos(k)] = (solid + liquid) / (1000 * dz);
    pack.density[pos(k)] = (solid + liquid) / (1000 * dz);
    pack.liquid_fraction[pos(k)] = solid + liquid > 0 ? liquid / (solid + liquid) : 0;
  }
  bool holds(int k) const { return solid_[k] > 0; }
  double water(int k) const { return solid_[k] + liquid_[k]; }
  double enthalpy(int k) const {
    if (!holds(k)) return 0;
    const int i = pos(k);
    return (kMatrix * pack.thickness[i] + kCi * solid_[k] + kCw * liquid_[k]) *
               pack.temperature[i] + kLf * liquid_[k];
  }
  double total() const {
    double sum = 0;
    for (int k = 1; k <= kM; ++k) sum += enthalpy(k);
    return sum;
  }

  // The state before a pass.
  struct before {
    std::vector<double> enthalpy, water;
  };
  before take() const {
    before b{std::vector<double>(kM + 1, 0.0), std::vector<double>(kM + 1, 0.0)};
    for (int k = 1; k <= kM; ++k) {
      b.enthalpy[k] = enthalpy(k);
      b.water[k] = holds(k) ? water(k) : 0;
    }
    return b;
  }

  // Heat steps that booked heat[k] [J/m2] into layer k and left it at
  // result[k] [C]: the layer's liquid fraction is then the curve's there.
  double heat_pass(const std::vector<double>& heat, const std::vector<double>& result) {
    pack.heat_start = start_view_;
    pack.heat_in = heat_view_;
    pack.arrived = pack.arrived_liquid = pack.arrived_enthalpy = pack.left = column_view{};
    pack.left_liquid = pack.left_enthalpy = column_view{};
    for (int k = 1; k <= kM; ++k) {
      const int i = pos(k);
      booked_[k] = arrived_[k] = left_out_[k] = arrived_mm_[k] = left_mm_[k] = 0;
      if (!holds(k)) {
        pack.heat_start[i] = snow_layers::kNodata;
        continue;
      }
      pack.heat_start[i] = pack.temperature[i];
      pack.heat_in[i] = booked_[k] = heat[k];
      pack.temperature[i] = result[k];
      pack.liquid_fraction[i] = record_.liquid_saturation(k, result[k], pack.theta[i]);
    }
    return snow_layers::update_snow_layers(pack, p);
  }

  // Water moving down: liquid enters the top layer from the surface at 0 C
  // and down[k] [mm] leaves layer k for the layer below (the bottom one for
  // the soil). What leaves a layer is liquid at its temperature before the
  // pass (the script keeps it within the liquid the layer holds).
  double water_pass(double rain, const std::vector<double>& down) {
    pack.heat_start = pack.heat_in = column_view{};
    pack.arrived = in_view_;
    pack.arrived_liquid = in_liquid_view_;
    pack.arrived_enthalpy = in_heat_view_;
    pack.left = left_view_;
    pack.left_liquid = left_liquid_view_;
    pack.left_enthalpy = left_heat_view_;
    double from_above = rain, heat_from_above = kLf * rain;
    for (int k = 1; k <= kM; ++k) {
      const int i = pos(k);
      booked_[k] = arrived_[k] = left_out_[k] = arrived_mm_[k] = left_mm_[k] = 0;
      pack.arrived[i] = pack.arrived_liquid[i] = pack.arrived_enthalpy[i] = pack.left[i] = 0;
      if (!holds(k)) continue;
      arrived_mm_[k] = from_above;
      left_mm_[k] = down[k];
      pack.arrived[i] = pack.arrived_liquid[i] = from_above;
      pack.arrived_enthalpy[i] = arrived_[k] = heat_from_above;
      pack.left[i] = down[k];
      // What leaves is first what came down (with the heat it brought),
      // then the layer's liquid at its temperature.
      EXPECT_LE(down[k], liquid_[k] + from_above) << "the script lets only liquid leave";
      const double through = std::min(down[k], from_above);
      left_out_[k] = (from_above > 0 ? through / from_above * heat_from_above : 0.0) +
                     (down[k] - through) * (kCw * pack.temperature[i] + kLf);
      left_liquid_[static_cast<std::size_t>(k - 1)] = down[k];
      left_heat_[static_cast<std::size_t>(k - 1)] = left_out_[k];
      pack.theta[i] += (from_above - down[k]) / (1000 * pack.thickness[i]);
      from_above = down[k];
      heat_from_above = left_out_[k];
    }
    return snow_layers::update_snow_layers(pack, p);
  }

  // Every layer that kept its place closes its own ledger; the pack closes
  // as a whole; the water each released carried the latent heat of liquid
  // (within the sensible heat of a few degrees) unless it melted out.
  void closes(const before& b, const std::string& what, bool in_place) {
    double expected_total = 0, released_total = 0;
    for (int k = 1; k <= kM; ++k) {
      const int i = pos(k);
      const double expected = b.enthalpy[k] + booked_[k] + arrived_[k] - left_out_[k];
      const double scale = kLf * (b.water[k] + 1) + 1e5;
      expected_total += expected;
      released_total += pack.released_enthalpy[i];
      if (!in_place) continue;
      EXPECT_NEAR(enthalpy(k) + pack.released_enthalpy[i], expected, 1e-9 * scale)
          << what << ", layer " << k;
      const double released =
          b.water[k] + arrived_mm_[k] - left_mm_[k] - (holds(k) ? water(k) : 0.0);
      if (holds(k) && released > 1e-9) {
        EXPECT_NEAR(pack.released_enthalpy[i] / released, kLf, kCw * 1.0)
            << what << ", layer " << k << " released " << released;
      }
    }
    EXPECT_NEAR(total() + released_total, expected_total, 1e-9 * kLf * 200) << what;
    for (int k = 1; k <= kM; ++k) {
      if (!holds(k)) continue;
      // No layer runs away from what its neighbours and the passes give.
      EXPECT_GT(pack.temperature[pos(k)], -30) << what << ", layer " << k;
      EXPECT_LT(pack.temperature[pos(k)], 0.5) << what << ", layer " << k;
      EXPECT_NEAR(water(k), pack.theta[pos(k)] * 1000 * pack.thickness[pos(k)], 1e-9)
          << what << ", layer " << k;
    }
  }

  SoilRecord record_;
  std::vector<double> solid_, liquid_, theta_, sat_, dz_, frac_, dens_, temp_, start_, heat_, in_,
      in_liquid_, in_heat_, left_, left_liquid_, left_heat_, out_heat_;
  std::vector<double> booked_ = std::vector<double>(kM + 1, 0.0),
                      arrived_ = std::vector<double>(kM + 1, 0.0),
                      left_out_ = std::vector<double>(kM + 1, 0.0),
                      arrived_mm_ = std::vector<double>(kM + 1, 0.0),
                      left_mm_ = std::vector<double>(kM + 1, 0.0);
  column_view start_view_, heat_view_, in_view_, in_liquid_view_, in_heat_view_, left_view_,
      left_liquid_view_, left_heat_view_;
  snow_layers::snow_pack pack;
  snow_layers::snow_parameters p;
};

TEST_F(PackLedger, EveryLayerClosesThroughNightsRainWarmDaysDrainingMeltOutAndMerging) {
  // From the top: a thin dry layer at 0 C, 30 mm at -3 C, 80 mm at -1 C
  // and a loose 5 mm layer at the bottom.
  layer(1, 0.42, 0, 0.0, 0.002);
  layer(2, 30, 0, -3, 0.1);
  layer(3, 80, 0, -1, 0.25);
  layer(4, 5, 0, -1, 0.1);
  const auto same = [&] {
    std::vector<double> t(kM + 1, 0.0);
    for (int k = 1; k <= kM; ++k) t[k] = holds(k) ? pack.temperature[pos(k)] : 0.0;
    return t;
  };
  const std::vector<double> none(kM + 1, 0.0);

  // The loose bottom layer is compacted, merges with the one above, and the
  // layers above move down: the thin layer now lies in position 2.
  before b = take();
  heat_pass(none, same());
  closes(b, "merge", false);
  ASSERT_FALSE(holds(1));
  ASSERT_NEAR(water(2), 0.42, 1e-9);
  ASSERT_NEAR(water(3), 30, 1e-9);
  ASSERT_NEAR(water(4), 85, 1e-9);

  // A warm afternoon: the heat steps carried the thin dry layer at 0 C to
  // +17 C with 30.9 kJ/m2, which melts about 0.09 mm of its 0.42 mm (it
  // drains beyond its holding capacity), not all of it.
  b = take();
  std::vector<double> result = same();
  result[2] = 17;
  result[3] = -2.7;
  heat_pass({0, 0, 30900, 20000, 0}, result);
  closes(b, "warm afternoon", true);
  EXPECT_NEAR(b.water[2] - solid_[2], 30900 / kLf, 0.1 * 30900 / kLf);

  // A cold night: the heat steps took heat out of every layer (with the
  // latent capacity of their curve where it lay).
  b = take();
  result = same();
  result[2] = -0.06;
  result[3] = -3.3;
  result[4] = -1.02;
  heat_pass({0, 0, -20000, -40000, -5000}, result);
  closes(b, "cold night", true);
  EXPECT_NEAR(liquid_[2], 0, 1e-9);
  EXPECT_LT(pack.temperature[pos(2)], -5);

  // Rain: 10 mm soak into the thin layer, 9 mm go on to the next, 2 mm to
  // the bottom layer and 1 mm into the soil. The thin layer keeps its
  // holding capacity and releases the rest.
  b = take();
  water_pass(10, {0, 0, 9, 2, 1});
  closes(b, "rain", true);

  // A warm day: the thin layer melts out, the next one melts and drains
  // beyond its holding capacity, the bottom one warms.
  b = take();
  result = same();
  result[2] = 3;
  result[3] = 0.5;
  result[4] = -0.9;
  heat_pass({0, 0, 400000, 300000, 50000}, result);
  closes(b, "warm day", true);
  EXPECT_FALSE(holds(2));
  EXPECT_LT(water(3), b.water[3] - 0.5);
  EXPECT_NEAR(liquid_[3], p.holding_capacity * solid_[3], 1e-9);
}

TEST(Ttop, WorkedExample) {
  // lambda_u 1.2, lambda_f 1.8, n_t 0.9, n_f 0.5, TDD 1000, FDD 2000 over one year.
  EXPECT_NEAR(snow_layers::ttop(1.2, 1.8, 0.9, 0.5, 1000, 2000, 1), -1.096, 5e-4);
  // No freezing: positive whenever it thaws.
  EXPECT_GT(snow_layers::ttop(1.2, 1.8, 0.9, 0.5, 10, 0, 1), 0);
}

}  // namespace
