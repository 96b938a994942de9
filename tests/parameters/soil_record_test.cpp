// One soil type: keyed and positional entries, the ksat depth reduction, the
// errors of both forms, the freezing tables and the heat capacity.
#include "parameters/soil_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/diag_capture.h"

namespace {

// Parses single soil entries from strings and checks the layer arrays, defaults, error texts,
// freezing tables and heat capacity that result. The two helpers each make a new record, call init
// and then one of the parsers, and return it by value; the error tests call the parsers
// themselves, since a failure has to be caught with its code. Layer arrays count from 1 and have
// an extra slot 0, so ten layers give eleven elements. The freezing tests add a second stage: a
// parsed record gets its tables built layer by layer before anything is looked up in them.
class SoilRecordTest : public ::testing::Test, protected DiagCapture {
 protected:
  SoilRecord keyed(const std::string& keys) {
    SoilRecord r;
    // The 1 is the place in the table. It serves as the code until the entry's own code, here 4,
    // replaces it.
    r.init(1);
    r.parse_multiple_horizons(diag_, "4 loam { method = MultipleHorizons; " + keys + " }",
                              "MultipleHorizons");
    return r;
  }
  // Variant 1 reads the short TOPMODEL row without layers, variant 2 the Richards row, from which
  // a layer grid is built.
  SoilRecord positional(const std::string& line, int variant) {
    SoilRecord r;
    r.init(1);
    r.parse_positional(diag_, line, variant);
    return r;
  }
};

// The soil keys an entry needs besides layers and thickness, which each test sets itself. The text
// ends in "; " so that further keys can be appended.
const std::string kLoam =
    "ksat = 2.0e-5; theta_sat = 0.43; theta_res = 0.078; alpha = 3.6; Par_n = 1.56; ";

TEST_F(SoilRecordTest, HorizonsSpreadOverTheirLayers) {
  // "2, 8" and "2 8" both give two horizons of ten layers; one ksat value
  // serves both horizons.
  for (const char* layers : {"layers = 2, 8;", "layers = 2 8;"}) {
    SCOPED_TRACE(layers);
    const SoilRecord r = keyed(std::string(layers) + kLoam + "thickness = 0.05 0.2;");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.name, "loam");
    EXPECT_EQ(r.horizon_count, 2);
    // Slot 0 is the sum over the horizons, 2 + 8 = 10, and the horizons follow from slot 1.
    EXPECT_EQ(r.horizon_layers, (std::vector<int>{10, 2, 8}));
    ASSERT_EQ(r.layer_count, 10);
    ASSERT_EQ(r.ksat.size(), 11u);
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(r.get_ksat()[i], 2.0e-5) << i;
    // Layer 2 is the last of the first horizon and layer 3 the first of the second, so this pair
    // shows where the thickness changes. Slot 0 repeats layer 1 in a keyed entry.
    EXPECT_EQ(r.thickness[2], 0.05);
    EXPECT_EQ(r.thickness[3], 0.2);
    EXPECT_EQ(r.thickness[0], 0.05);
    // 2 * 0.05 + 8 * 0.2 = 1.7 m; adding up layers rounds, hence the tolerance.
    EXPECT_NEAR(r.total_depth, 1.7, 1e-12);
    EXPECT_EQ(r.hydraulic.size(), 11u);
    // Parsing already gives the tables their size: 1001 points from 0 to -10 C in steps of 0.01
    // degrees. Their values come later from build_freezing_tables.
    EXPECT_EQ(r.liquid_saturation_table[10].size(), 1001u);
  }
}

TEST_F(SoilRecordTest, DefaultsAndScalars) {
  const SoilRecord r = keyed("layers = 1; thickness = 0.1; " + kLoam);
  EXPECT_EQ(r.EvapMaxDepth, 0.1);
  EXPECT_EQ(r.MaxInterflowDepth, 2.0);
  EXPECT_EQ(r.Par_tau[1], 0.5);
  // Par_m is not written in the entry but follows from Par_n: 1 - 1 / 1.56 is about 0.359.
  EXPECT_NEAR(r.Par_m[1], 1 - 1 / 1.56, 1e-15);
  // -1 marks a value that the entry does not give.
  EXPECT_EQ(r.DryHeatCapacity[1], -1);
  EXPECT_EQ(r.KMinFrozenSoil, -1);
  EXPECT_EQ(r.log_KMinFrozenSoil, -20);
  // The macropore values are kept in m/s also without KMinFrozenSoil.
  EXPECT_DOUBLE_EQ(r.PMacroThresh, 1000 / 3600000.0);
  EXPECT_EQ(r.FCap, 25);
  EXPECT_EQ(r.mSB, 35);
  // The difference of mSB and FCap in percent, as a fraction: (35 - 25) / 100 = 0.1.
  EXPECT_DOUBLE_EQ(r.drainable_fraction, 0.1);
  EXPECT_EQ(r.ksat_topmodel, 0.00001);
  EXPECT_EQ(r.sand, 0.3333);

  const SoilRecord z = keyed("layers = 1; thickness = 0.1; KMinFrozenSoil = 0; PMacroThresh = 36; " +
                             kLoam + "SU_PAR03 = 7; GrainSizeDist = 0.5 0.3 0.2;");
  // A conductivity of 0 has no finite logarithm, so a fixed value is stored. It differs from the
  // -20 that goes with a missing key, which keeps "0" and "not given" apart.
  EXPECT_EQ(z.log_KMinFrozenSoil, -27.631);
  // The entry gives mm/h and the record holds m/s: 36 / 3600000 = 1e-5.
  EXPECT_DOUBLE_EQ(z.PMacroThresh, 1e-5);
  EXPECT_EQ(z.SU_PAR[3], 7);
  EXPECT_EQ(z.SU_PAR[4], 0);
  // The third fraction is clay and the first is sand.
  EXPECT_EQ(z.clay, 0.2);
}

TEST_F(SoilRecordTest, KsatIsNotReadFromKsatTopmodel) {
  // Either order: the per-layer ksat comes from "ksat", the TOPMODEL value
  // from "ksat_topmodel".
  for (const std::string& keys :
       {"ksat = 3e-6 4e-6; ksat_topmodel = 9e-4;", "ksat_topmodel = 9e-4; ksat = 3e-6 4e-6;"}) {
    SCOPED_TRACE(keys);
    // With MaxInterflowDepth 0 no layer centre lies above the limit, so ksat is not reduced with
    // depth and can be compared with the written values.
    const SoilRecord r = keyed("layers = 1 1; thickness = 0.1; theta_sat = 0.43; theta_res = 0.078; "
                               "alpha = 3.6; Par_n = 1.56; MaxInterflowDepth = 0; " + keys);
    EXPECT_EQ(r.ksat[1], 3e-6);
    EXPECT_EQ(r.ksat[2], 4e-6);
    EXPECT_EQ(r.ksat_topmodel, 9e-4);
  }
}

TEST_F(SoilRecordTest, ListsRepeatTheLastValueAndStopAtABadPiece) {
  // Two ways for a list to fall short: thickness has two values for three horizons, so the last
  // one is repeated, while ksat has a bad second piece, which leaves 0 there and in all horizons
  // after it. The 3e-5 behind it is not reached.
  const SoilRecord r = keyed("layers = 1 1 1; thickness = 0.1 0.2; theta_sat = 0.43; "
                             "theta_res = 0.078; alpha = 3.6; Par_n = 1.56; ksat = 1e-5 x 3e-5; "
                             "MaxInterflowDepth = 0;");
  EXPECT_EQ(r.thickness[3], 0.2);
  EXPECT_EQ(r.ksat[1], 1e-5);
  EXPECT_EQ(r.ksat[2], 0);
  EXPECT_EQ(r.ksat[3], 0);
}

TEST_F(SoilRecordTest, ThicknessScalingLeavesEvapMaxDepthUnscaled) {
  const SoilRecord r = keyed("layers = 3; thickness = 0.1; ThicknessScaling = 2; " + kLoam);
  EXPECT_EQ(r.thickness[1], 0.2);
  EXPECT_EQ(r.thickness[0], 0.2);
  // Three layers of 0.1 m, doubled: 3 * 0.2 = 0.6 m.
  EXPECT_NEAR(r.total_depth, 0.6, 1e-12);
  EXPECT_EQ(r.EvapMaxDepth, 0.1);
  EXPECT_NE(xml().find("Soil layers for soil type 4 will be scaled by a factor of 2"),
            std::string::npos);
}

TEST_F(SoilRecordTest, KsatFallsWithDepthInsideEachHorizon) {
  // One horizon of 0.1 m layers, down to 0.2 m: layer 1 (centre 0.05 m) and
  // layer 2 (0.15 m) are reduced, layer 3 (0.25 m) and deeper are not.
  const SoilRecord one = keyed("layers = 5; thickness = 0.1; k_recession = 0.5; "
                               "MaxInterflowDepth = 0.2; " + kLoam);
  // The factor is k_recession to the power of the centre's depth in metres: 0.5^0.05 is about
  // 0.966 for layer 1 and 0.5^0.15 about 0.901 for layer 2.
  EXPECT_DOUBLE_EQ(one.ksat[1], 2e-5 * std::pow(0.5, 0.05));
  EXPECT_DOUBLE_EQ(one.ksat[2], 2e-5 * std::pow(0.5, 0.15));
  for (int i = 3; i <= 5; ++i) EXPECT_EQ(one.ksat[i], 2e-5) << i;

  // Two horizons: the depth counts from the top of the layer's horizon.
  const SoilRecord two = keyed("layers = 2 3; thickness = 0.1 0.2; k_recession = 1 0.5; "
                               "MaxInterflowDepth = 10; " + kLoam);
  EXPECT_EQ(two.ksat[1], 2e-5);
  EXPECT_EQ(two.ksat[2], 2e-5);
  // Layer 3 opens the second horizon and is 0.2 m thick, so its depth is 0.1 m, not the 0.3 m it
  // has below the surface. Layers 4 and 5 follow at 0.3 and 0.5 m.
  EXPECT_DOUBLE_EQ(two.ksat[3], 2e-5 * std::pow(0.5, 0.1));
  EXPECT_DOUBLE_EQ(two.ksat[4], 2e-5 * std::pow(0.5, 0.3));
  EXPECT_DOUBLE_EQ(two.ksat[5], 2e-5 * std::pow(0.5, 0.5));
}

TEST_F(SoilRecordTest, KeyedEntryErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string geometry = "layers = 2; thickness = 0.1; ";
  // Each text breaks one rule, because parsing ends at the first failure. The numbers are chosen
  // for that: 0.5 + 0.6 - 0.1 adds up to 1, so only the sign check can refuse it, and "0.05 0.4"
  // serves a single horizon, so both layers take 0.05, which equals theta_res and is not greater.
  const std::vector<Case> cases = {
      {"4 loam { method = Horizons; }", "soil table definition method unknown"},
      {"4 loam { method = MultipleHorizons; " + geometry + "ksat = 1e-5; theta_sat = 0.4; "
       "theta_res = 0.05; alpha = 3; }", "key \"Par_n\" not found"},
      {"4 loam { method = MultipleHorizons; layers = 2 x; thickness = 0.1; " + kLoam + "}",
       "layers: \"x\" is no positive integer"},
      {"4 loam { method = MultipleHorizons; layers = 2.5; thickness = 0.1; " + kLoam + "}",
       "layers: \"2.5\" is no positive integer"},
      {"4 loam { method = MultipleHorizons; layers = 0; thickness = 0.1; " + kLoam + "}",
       "layers: \"0\" is no positive integer"},
      {"4 loam { method = MultipleHorizons; layers = ; thickness = 0.1; " + kLoam + "}",
       "key \"layers\" has no value"},
      {"4 loam { method = MultipleHorizons; " + geometry + kLoam + "maxratio = ; }",
       "key \"maxratio\" has no value"},
      {"4 loam { method = MultipleHorizons; " + geometry + kLoam + "GrainSizeDist = 0 0.5 0.5; }",
       "fraction of sand must be > 0"},
      {"4 loam { method = MultipleHorizons; " + geometry + kLoam + "GrainSizeDist = 0.5 0.6 -0.1; }",
       "all grain size fractions must be >= 0"},
      {"4 loam { method = MultipleHorizons; " + geometry + kLoam + "GrainSizeDist = 0.5 0.3 0.3; }",
       "sum of all fractions"},
      {"4 loam { method = MultipleHorizons; " + geometry +
       "ksat = 1e-5; theta_sat = 0.05 0.4; theta_res = 0.05; alpha = 3; Par_n = 1.5; }",
       "soil type 4, layer 1: theta_sat must be greater than theta_res"},
      {"4 loam { method = MultipleHorizons; layers = 1 1; thickness = 0.1; "
       "ksat = 1e-5; theta_sat = 0.4; theta_res = 0.05; alpha = 3 0; Par_n = 1.5; }",
       "soil type 4, layer 2:"},
      {"4 loam { method = MultipleHorizons; " + geometry +
       "ksat = 1e-5; theta_sat = 0.4; theta_res = 0.05; alpha = 3; Par_n = 1; }",
       "Par_n 1,"},
      // A piece that is not a number is named as the file gives it, not as
      // the 0 it leaves in its layers.
      {"4 loam { method = MultipleHorizons; " + geometry +
       "ksat = 1e-5; theta_sat = nan; theta_res = 0.05; alpha = 3; Par_n = 1.5; }",
       "layer 1: theta_sat must be greater than theta_res, alpha greater than 0, Par_n greater "
       "than 1 and Par_m greater than 0 (here theta_sat nan, theta_res 0.05, alpha 3, Par_n 1.5, "
       "Par_m 0.333333)"},
      {"4 loam { method = MultipleHorizons; layers = 1 1 1; thickness = 0.1; ksat = 1e-5; "
       "theta_sat = 0.4; theta_res = 0.05; alpha = 3 0.4x 2; Par_n = 1.5; }",
       "layer 2: theta_sat must be greater than theta_res, alpha greater than 0, Par_n greater "
       "than 1 and Par_m greater than 0 (here theta_sat 0.4, theta_res 0.05, alpha 0.4x, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SoilRecord r;
    r.init(1);
    const std::string log =
        expect_thrown(29, [&] { r.parse_multiple_horizons(diag_, c.text, "MultipleHorizons"); });
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // An unknown method is reported by its own message; the general line about unreadable values
    // is expected for all the other cases.
    if (c.message != "soil table definition method unknown") {
      EXPECT_NE(log.find("Soil table code 4: some values could not be read"),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(SoilRecordTest, PositionalEntries) {
  // TOPMODEL: six values, the rest of the line ignored; no layers.
  const SoilRecord t = positional("7 sand 20 40 3e-5 250 1 0.4 x", 1);
  EXPECT_EQ(t.code, 7);
  EXPECT_EQ(t.name, "sand");
  EXPECT_EQ(t.ksat_topmodel, 3e-5);
  // (40 - 20) / 100, the same rule as in a keyed entry.
  EXPECT_DOUBLE_EQ(t.drainable_fraction, 0.2);
  EXPECT_EQ(t.layer_count, 0);
  // A blank line: the position as code, zero values.
  const SoilRecord blank = positional("", 1);
  EXPECT_EQ(blank.code, 1);
  EXPECT_EQ(blank.FCap, 0);

  // Richards: the layer grid by hand for t = 0.5 m, ten layers, r = 0.1.
  const double ks = 1e-4;
  const double r = 0.1;
  const SoilRecord g =
      positional("3 silt 25 35 1e-4 300 1 0.45 0.05 2.0 1.4 10 0.5 1000 0.1", 2);
  ASSERT_EQ(g.layer_count, 10);
  EXPECT_EQ(g.method, 1);
  // The first two layers share one nominal thickness: 0.05 m on top and 0.5 - 0.05 = 0.45 m below
  // it. From layer 3 on each has the full 0.5 m, and slot 0 holds this nominal value rather than
  // that of layer 1.
  EXPECT_EQ(g.thickness[1], 0.05);
  EXPECT_DOUBLE_EQ(g.thickness[2], 0.45);
  EXPECT_EQ(g.thickness[3], 0.5);
  EXPECT_EQ(g.thickness[0], 0.5);
  EXPECT_DOUBLE_EQ(g.ksat[1], ks * std::pow(r, 0.025));
  EXPECT_DOUBLE_EQ(g.ksat[2], ks * std::pow(r, 0.25));  // 0.05 + (0.45 - 0.05) / 2
  // Layer 3 starts at 0.5 m, so its centre is at 0.5 + 0.25 = 0.75 m; each further layer adds 0.5.
  EXPECT_DOUBLE_EQ(g.ksat[3], ks * std::pow(r, 0.75));
  EXPECT_DOUBLE_EQ(g.ksat[4], ks * std::pow(r, 1.25));
  EXPECT_DOUBLE_EQ(g.ksat[5], ks * std::pow(r, 1.75));
  // The centre of layer 5 is at 1.75 m and that of layer 6 at 2.25 m, beyond MaxInterflowDepth of
  // 2 m. Deeper layers keep the last reduced value here, whereas in a keyed entry they keep the
  // written ksat.
  for (int i = 6; i <= 10; ++i) EXPECT_EQ(g.ksat[i], g.ksat[5]) << i;
  EXPECT_EQ(g.ksat[0], g.ksat[1]);
  EXPECT_EQ(g.MaxInterflowDepth, 2.0);
  EXPECT_EQ(g.DryDensity[4], -1);
  EXPECT_DOUBLE_EQ(g.total_depth, 0.05 + 0.45 + 8 * 0.5);
  EXPECT_EQ(g.Par_tau[7], 0.5);
  // At suction 0 the soil is saturated, so the curve must give back theta_sat.
  EXPECT_NEAR(g.theta_from_suction(5, 0), 0.45, 1e-15);

  const SoilRecord thin = positional("3 silt 25 35 1e-4 300 1 0.45 0.05 2.0 1.4 3 0.1 1000 0.1", 2);
  // 0.1 - 0.05 leaves 0.05 m for layer 2. A thickness of 0.1 m is accepted, while 0.08 m is
  // refused in the error cases.
  EXPECT_DOUBLE_EQ(thin.thickness[2], 0.05);
}

TEST_F(SoilRecordTest, PositionalEntryErrors) {
  struct Case {
    std::string line;
    std::string message;
  };
  // A blank line fails in this variant, since its zero values include the method, which must be 1;
  // variant 1 accepts it. One layer is refused with the same message as 2.5 layers.
  const std::vector<Case> cases = {
      {"3 silt 25 35 1e-4 300 1 0.45 0.05 2.0 1.4 10 0.08 1000 0.1",
       "thickness of single layers (here 0.08 m)"},
      {"3 silt 25 35 1e-4 300 2 0.45 0.05 2.0 1.4 10 0.5 1000 0.1", "only old method 1"},
      {"", "only old method 1"},
      {"3 silt 25 35 1e-4 300 1 0.45 0.05 2.0 1.4 2.5 0.5 1000 0.1",
       "the number of layers must be an integer"},
      {"3 silt 25 35 1e-4 300 1 0.45 0.05 2.0 1.4 1 0.5 1000 0.1",
       "the number of layers must be an integer"},
      {"3 silt 25 35 1e-4 300 1 0.45 0.05 2.0 0.9 4 0.5 1000 0.1",
       "theta_sat must be greater than theta_res"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SoilRecord r;
    r.init(1);
    const std::string log = expect_thrown(30, [&] { r.parse_positional(diag_, c.line, 2); });
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // The message is checked in two parts because the code between them varies: 3 from the line,
    // or 1 from init for the blank line.
    EXPECT_NE(log.find("soil table code "), std::string::npos) << log;
    EXPECT_NE(log.find(": some values could not be read"), std::string::npos) << log;
  }
}

// --- Freezing tables ---

class FreezingTest : public SoilRecordTest {
 protected:
  static constexpr double kX = 12.0;  // m of suction per degree
  FreezingTest() {
    soil_ = keyed("layers = 2; thickness = 0.1; " + kLoam);
    // Must come after parsing, which sets the layer count, the table sizes and the retention
    // parameters used here.
    soil_.build_freezing_tables(1, kX);
    soil_.build_freezing_tables(2, kX);
  }
  // The retention curve read as a freezing curve, written out independently.
  static double curve(double t) {
    const double m = 1 - 1 / 1.56;
    // The van Genuchten curve with alpha 3.6 and n 1.56, where kX turns degrees into suction. At
    // -1 C the suction is 12 m and the result about 0.12.
    return std::pow(1 + std::pow(std::fabs(t * kX) * 3.6, 1.56), -m);
  }
  SoilRecord soil_;
};

TEST_F(FreezingTest, TablesFollowTheRetentionCurve) {
  const std::vector<double>& s = soil_.liquid_saturation_table[1];
  const std::vector<double>& ds = soil_.liquid_saturation_slope_table[1];
  EXPECT_EQ(s[0], 1.0);
  EXPECT_EQ(ds[0], 0.0);
  for (int k : {1, 5, 50, 333, 999, 1000}) {
    const double t = -0.01 * k;
    SCOPED_TRACE(k);
    EXPECT_NEAR(s[k], curve(t), 1e-12);
    // The step is far smaller than the 0.01 degrees to the first point, so both sides stay below 0
    // C and do not cross the kink of fabs.
    const double h = 1e-6;
    const double central = (curve(t + h) - curve(t - h)) / (2 * h);
    EXPECT_NEAR(ds[k], central, 1e-6 * std::fabs(central) + 1e-9);
  }
  // The shift: 0 at full saturation of the share, never positive.
  for (double v : soil_.freezing_shift_table[1]) ASSERT_LE(v, 0.0);
  // The loop above would let minus infinity pass as "not positive", so the last entry is also
  // checked to be finite.
  EXPECT_TRUE(std::isfinite(soil_.freezing_shift_table[1][1000]));
}

TEST_F(FreezingTest, ShiftIsContinuous) {
  const double tc = -0.37;
  EXPECT_EQ(SoilRecord::freezing_shift(tc, tc), 0.0);
  EXPECT_EQ(SoilRecord::freezing_shift(-0.1, tc), 0.0);
  EXPECT_NEAR(SoilRecord::freezing_shift(tc - 1e-9, tc), 0.0, 1e-8);
  const double knee = 1.3 * tc;
  // Below the knee the shift is t - 1.15 * tc. At t = 1.3 * tc this gives 0.15 * tc, about
  // -0.0555, and the branch above the knee must arrive at the same value.
  EXPECT_NEAR(SoilRecord::freezing_shift(knee + 1e-9, tc), 0.15 * tc, 1e-8);
  EXPECT_NEAR(SoilRecord::freezing_shift(knee - 1e-9, tc), 0.15 * tc, 1e-8);
  EXPECT_NEAR(SoilRecord::freezing_shift(-5, tc), -5 - 1.15 * tc, 1e-15);
}

TEST_F(FreezingTest, ScanStaysInsideTheTableWhenTheColdEndMatches) {
  // Slopes that all underflow to 0: every share f is 0 and equals the slope
  // at -10 C, which must give T* = -10 C (the table's end), not a bracket
  // beyond it.
  SoilRecord r = keyed("layers = 1; thickness = 0.1; ksat = 1e-5; theta_sat = 0.4; "
                       "theta_res = 0.05; alpha = 1e29; Par_n = 10;");
  r.build_freezing_tables(1, 1.0);
  // Confirms the premise first; with any other slope at the cold end the loop below would not test
  // the intended case.
  ASSERT_EQ(r.liquid_saturation_slope_table[1][1000], 0.0);
  // T* = -10 lies far below the knee, so the straight branch applies, with tc = -0.01: -10 +
  // 0.0115 = -9.9885.
  for (double v : r.freezing_shift_table[1]) ASSERT_NEAR(v, -10 + 1.15 * 0.01, 1e-12);
}

TEST_F(FreezingTest, UnfrozenFraction) {
  // Layers 1 and 2 at offset -1: arrays indexed 0 and 1.
  double t[2];
  // Layer 1 holds theta_res and layer 2 theta_sat, the two ends of the shift table, so entries 0
  // and 1000 are used without interpolation.
  double theta[2] = {0.078, 0.43};
  // -1 cannot be a liquid share, so an element that is not written shows up.
  double liquid[2] = {-1, -1};
  double slope[2] = {-1, -1};
  auto run = [&](double t1, double t2) {
    t[0] = t1;
    t[1] = t2;
    soil_.unfrozen_fraction(-1, liquid, slope, t, theta);
  };
  // Above 0 C all water is liquid; the table's cold end, -10 C itself, already counts as fully
  // frozen.
  run(0.5, -10);
  EXPECT_EQ(liquid[0], 1.0);
  EXPECT_EQ(slope[0], 0.0);
  EXPECT_EQ(liquid[1], 0.0);
  EXPECT_EQ(slope[1], 0.0);
  run(-25, -10.0000001);
  EXPECT_EQ(liquid[0], 0.0);
  EXPECT_EQ(liquid[1], 0.0);

  // At theta_r the shift is |table[0]|; at theta_s the last entry. Layer 1
  // lies half that shift below 0 C: shifted above 0 C, it is unfrozen.
  const double shift0 = std::fabs(soil_.freezing_shift_table[1][0]);
  const double shift_n = std::fabs(soil_.freezing_shift_table[2][1000]);
  ASSERT_GT(shift0, 0);
  run(-0.5 * shift0, -2.0);
  EXPECT_EQ(liquid[0], 1.0);
  EXPECT_EQ(slope[0], 0.0);
  const double shifted = -2.0 + shift_n;
  // The lookup below needs a temperature still under 0 C after the shift, or u and the index k
  // would be negative.
  ASSERT_LT(shifted, 0);
  // Position in the table in steps of 0.01 degrees: -1.5 C would give 150. The fraction behind k
  // weighs the two neighbouring points.
  const double u = shifted * 1000 / -10;
  const int k = static_cast<int>(u);
  const std::vector<double>& s = soil_.liquid_saturation_table[2];
  EXPECT_NEAR(liquid[1], (1 - (u - k)) * s[k] + (u - k) * s[k + 1], 1e-15);
  // Compared with the exact curve the straight line between two points is slightly off, hence the
  // wider tolerance.
  EXPECT_NEAR(liquid[1], curve(shifted), 1e-4);

  // Without temperatures nothing is written.
  liquid[0] = 42;
  soil_.unfrozen_fraction(-1, liquid, slope, nullptr, theta);
  EXPECT_EQ(liquid[0], 42);
}

TEST_F(FreezingTest, HeatCapacityOfIceChangesLinearlyToMinus20) {
  // The entry gave neither property, so they are set directly, with slot 0 as filler because
  // layers count from 1.
  soil_.DryDensity = {0, 1500, 1500};
  soil_.DryHeatCapacity = {0, 800, 800};
  const double theta[3] = {0, 0.3, 0.3};
  const double liquid[3] = {0, 0, 0};  // all ice
  const double extra[3] = {0, 5, 0};
  double cap[3] = {0, 0, 0};
  const double ci0 = 2100;
  const double ci20 = 1900;
  const double t_mid[3] = {0, -10, -25};
  soil_.heat_capacity(0, t_mid, cap, liquid, extra, 1000, 4180, ci0, ci20, theta);
  // -10 C is half way to -20 C, so ice counts with the mean of 2100 and 1900: 1200000 + 2000 *
  // 1000 * 0.3 + 5 = 1800005.
  EXPECT_DOUBLE_EQ(cap[1], 1500 * 800 + (ci0 + ci20) / 2 * 1000 * 0.3 + 5);
  // Below -20 C the value for -20 C is kept and not extrapolated: 1200000 + 570000 = 1770000.
  EXPECT_DOUBLE_EQ(cap[2], 1500 * 800 + ci20 * 1000 * 0.3);
  const double warm[3] = {0, 1, 0};
  const double water[3] = {0, 1, 1};
  soil_.heat_capacity(0, warm, cap, water, extra, 1000, 4180, ci0, ci20, theta);
  EXPECT_DOUBLE_EQ(cap[1], 1500 * 800 + 4180 * 1000 * 0.3 + 5);
}

}  // namespace
