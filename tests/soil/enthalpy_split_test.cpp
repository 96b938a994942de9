// Where a snow layer's enthalpy meets its freezing curve (split_by_enthalpy
// after water moved, settle_by_enthalpy after heat steps): over a table of
// layers, the temperature is the root of the curve's liquid less the liquid
// that keeps the enthalpy, found here by a plain bisection of its own over
// the whole range, and the split keeps the enthalpy to round-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "soil/snow_layers.h"
#include "support/diag_capture.h"

namespace {

constexpr double kCi = 2090, kCw = 4187, kLf = 334000;
constexpr double kMatrix = 250 * 1.0;  // DryDensity x DryHeatCapacity [J/(m3 K)]

// Two snow-properties entries: the valley's steep freezing curve (alpha 30
// 1/m, n 7: all frozen a tenth of a degree below 0 C) and a gentle one (alpha
// 5 1/m, n 2: liquid left down to the table's end at -10 C).
class EnthalpySplit : public DiagCapture, public ::testing::Test {
 protected:
  EnthalpySplit() {
    load(steep_, 30, 7);
    load(gentle_, 5, 2);
    load(gentle_to_300_, 5, 2, -300);
  }
  void load(SoilRecord& record, double alpha, double n, double table_end = -10) {
    record.init(1);
    record.freeze_min_temperature = table_end;
    record.parse_multiple_horizons(
        diag_,
        "1 snow { method = MultipleHorizons; layers = 1; thickness = 0.1; theta_sat = 0.9; "
        "theta_res = 0.01; alpha = " + std::to_string(alpha) + "; Par_n = " + std::to_string(n) +
            "; ksat = 1e-4; DryDensity = 250; DryHeatCapacity = 1 }",
        "MultipleHorizons");
    record.build_freezing_tables(1, 1.22);
  }
  snow_layers::snow_parameters parameters(const SoilRecord& record) const {
    snow_layers::snow_parameters p;
    p.record = &record;
    p.c_ice0 = kCi;
    p.c_water = kCw;
    p.latent_heat = kLf;
    return p;
  }

  SoilRecord steep_, gentle_;
  // The gentle curve tabulated down to -300 C: it holds some liquid below
  // -159 C as well.
  SoilRecord gentle_to_300_;
};

// The liquid [mm] that keeps enthalpy h in a layer of water w [mm] and
// thickness dz at temperature x.
double liquid_for(double h, double w, double dz, double x) {
  return (h - (kMatrix * dz + kCi * w) * x) / (kLf + (kCw - kCi) * x);
}

double enthalpy_of(double w, double dz, double liquid, double t) {
  return (kMatrix * dz + kCi * (w - liquid) + kCw * liquid) * t + kLf * liquid;
}

// The temperature in [-150, 0] C where the curve's liquid meets the liquid
// that keeps the enthalpy, to 1e-12 K (the difference rises with x there).
double reference_root(const SoilRecord& record, double theta, double w, double dz, double h) {
  auto f = [&](double x) { return record.liquid_saturation(1, x, theta) * w - liquid_for(h, w, dz, x); };
  double lo = -150, hi = 0;
  while (hi - lo > 1e-12) {
    const double mid = 0.5 * (lo + hi);
    (f(mid) < 0 ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// A layer of thickness dz [m] that stored solid s and liquid l [mm] at
// temperature t [C]; then either rain [mm] at 0 C arrived (split) or the heat
// steps booked heat [J/m2] into it (settle).
struct layer_case {
  const char* name;
  bool steep;
  bool settle;
  double dz, s, l, t;
  double rain_or_heat;
};

TEST_F(EnthalpySplit, TemperatureIsTheRootAndTheEnthalpyIsKept) {
  const layer_case cases[] = {
      {"rain into cold snow", true, false, 0.1, 30, 0, -2, 10},
      {"little rain, all of it freezes", true, false, 0.1, 30, 0, -2, 0.2},
      {"thin layer, little water", true, false, 0.005, 1.5, 0, -0.5, 0.05},
      {"thick layer, much water, very cold", true, false, 0.5, 200, 0, -8, 20},
      {"gentle curve, rain into cold snow", false, false, 0.1, 30, 0, -3, 5},
      {"gentle curve, wet layer", false, false, 0.1, 27.3, 0.7, -6, 1},
      {"heat across the curve", true, true, 0.1, 30, 0, -2, 150000},
      {"cooling below -1 C", true, true, 0.1, 30, 0, -2, -100000},
      {"just below 0 C, on the knee", true, true, 0.1, 29, 1, -0.03, 200},
      {"far below 0 C", true, true, 0.1, 30, 0, -40, 0},
      // All ice at -140 C: between the -128 C and -256 C that doubling a
      // search from -1 C reaches, near where the liquid that keeps the
      // enthalpy has its pole (-159 C).
      {"all ice at -140 C", true, true, 0.1, 30, 0, -2, -(kMatrix * 0.1 + kCi * 30) * 138},
      {"thin layer, little water, warming", true, true, 0.005, 1, 0.1, -0.02, 500},
      {"gentle curve, cooling", false, true, 0.1, 20, 5, -1, -20000},
      {"gentle curve, thick wet layer warming", false, true, 0.5, 150, 10, -3, 1e6},
  };
  for (const layer_case& c : cases) {
    SCOPED_TRACE(c.name);
    const SoilRecord& record = c.steep ? steep_ : gentle_;
    const snow_layers::snow_parameters p = parameters(record);
    const double stored = enthalpy_of(c.s + c.l, c.dz, c.l, c.t);
    double w, h;
    snow_layers::enthalpy_split split;
    if (c.settle) {
      w = c.s + c.l;
      h = stored + c.rain_or_heat;
      ASSERT_LT(h, kLf * w);  // not all of it melts: the curve decides
      split = snow_layers::settle_by_enthalpy(record, 1, p, w / (1000 * c.dz), c.dz, w, h);
    } else {
      w = c.s + c.l + c.rain_or_heat;
      h = stored + kLf * c.rain_or_heat;
      const double kept = c.l + c.rain_or_heat;
      split = snow_layers::split_by_enthalpy(record, 1, p, w / (1000 * c.dz), c.dz, w, h, kept);
      // The case freezes some of the liquid: it is not one that keeps the
      // phases as they came.
      ASSERT_LT(split.liquid, kept);
    }
    const double theta = w / (1000 * c.dz);
    const double root = reference_root(record, theta, w, c.dz, h);
    EXPECT_NEAR(split.temperature, root, 1e-10);
    EXPECT_NEAR(split.liquid, std::clamp(liquid_for(h, w, c.dz, root), 0.0, w), 1e-9);
    const double scale = kLf * w + (kMatrix * c.dz + kCw * w) * std::fabs(split.temperature);
    EXPECT_NEAR(enthalpy_of(w, c.dz, split.liquid, split.temperature), h, 1e-13 * scale);
  }
}

// The temperature where the layer's enthalpy with the curve's liquid is h,
// by a plain bisection over [-1000, 0] C to 1e-12 K. That enthalpy is below h
// at -1000 C and above it at 0 C (all liquid); it rises with the temperature
// for the curves here, also below -latent / (c_water - c_ice), where the
// liquid that keeps an enthalpy has its pole.
double enthalpy_root(const SoilRecord& record, double theta, double w, double dz, double h) {
  auto held = [&](double x) {
    return enthalpy_of(w, dz, record.liquid_saturation(1, x, theta) * w, x);
  };
  double lo = -1000, hi = 0;
  while (hi - lo > 1e-12) {
    const double mid = 0.5 * (lo + hi);
    (held(mid) < h ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// Layers whose all-ice temperature (the temperature at which their enthalpy
// holds all of their water as ice) lies from -140 C down to -200 C, across
// -latent / (c_water - c_ice) = -159.275 C: after heat steps (settle), or
// after rain at 0 C came into a layer that cold (split). The temperature is
// the root, the liquid the curve's there, and the enthalpy is kept. Where
// the curve holds no liquid (below its table's end at -10 C) the layer is
// all ice at its all-ice temperature.
TEST_F(EnthalpySplit, LayersColderThanTheLiquidsPoleSettleAtTheRootAndKeepTheirEnthalpy) {
  const double pole = -kLf / (kCw - kCi);
  struct cold_case {
    const SoilRecord* record;
    double all_ice;  // C; settle: the layer's all-ice temperature
    double rain;     // mm at 0 C into a layer at all_ice (split), 0: settle
  };
  const double all_ice[] = {-140, -159.2, pole, -159.3, -160, -175, -200};
  std::vector<cold_case> cases;
  for (const SoilRecord* record : {&steep_, &gentle_, &gentle_to_300_}) {
    for (const double t : all_ice) cases.push_back({record, t, 0});
    for (const double t : {-170.0, -200.0}) cases.push_back({record, t, 1});
  }
  const double dz = 0.1, s = 30;
  for (const cold_case& c : cases) {
    const SoilRecord& record = *c.record;
    SCOPED_TRACE(std::string(c.record == &steep_    ? "steep"
                             : c.record == &gentle_ ? "gentle"
                                                    : "gentle to -300 C") +
                 ", all ice at " + std::to_string(c.all_ice) + " C, rain " +
                 std::to_string(c.rain) + " mm");
    const snow_layers::snow_parameters p = parameters(record);
    const double w = s + c.rain, theta = w / (1000 * dz);
    const double h = enthalpy_of(s, dz, 0, c.all_ice) + kLf * c.rain;
    const snow_layers::enthalpy_split split =
        c.rain > 0 ? snow_layers::split_by_enthalpy(record, 1, p, theta, dz, w, h, c.rain)
                   : snow_layers::settle_by_enthalpy(record, 1, p, theta, dz, w, h);
    const double root = enthalpy_root(record, theta, w, dz, h);
    EXPECT_NEAR(split.temperature, root, 1e-9);
    // Near -159.275 C the liquid that keeps an enthalpy moves by up to 1e-7 mm in
    // 1e-10 K.
    EXPECT_NEAR(split.liquid, record.liquid_saturation(1, root, theta) * w, 1e-7);
    const double scale = (kMatrix * dz + kCw * w) * std::fabs(split.temperature);
    EXPECT_NEAR(enthalpy_of(w, dz, split.liquid, split.temperature), h, 1e-13 * scale);
    if (root < -10 && c.record != &gentle_to_300_) {
      EXPECT_EQ(split.liquid, 0);
      EXPECT_NEAR(split.temperature, h / (kMatrix * dz + kCi * w), 1e-12 * std::fabs(root));
    }
  }
}

TEST_F(EnthalpySplit, LayerTheCurveWouldNotFreezeKeepsThePhasesAsTheyCame) {
  // Rain into snow just below 0 C, where the curve holds all of the water as
  // liquid: nothing freezes and the layer takes the mixture's temperature.
  const snow_layers::snow_parameters p = parameters(steep_);
  const double dz = 0.1, s = 30, rain = 1, t = -0.001;
  const double w = s + rain, h = enthalpy_of(s, dz, 0, t) + kLf * rain;
  const auto split = snow_layers::split_by_enthalpy(steep_, 1, p, w / (1000 * dz), dz, w, h, rain);
  EXPECT_EQ(split.liquid, rain);
  EXPECT_NEAR(enthalpy_of(w, dz, split.liquid, split.temperature), h, 1e-9);
  EXPECT_LT(split.temperature, 0);
}

}  // namespace
