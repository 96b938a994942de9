// Water entering the column at the surface (macropores, infiltration excess
// with Green and Ampt against Chow, Maidment and Mays 1988) and leaving it
// through the roots (Feddes et al. 1978 stress, the root distribution) and
// soil evaporation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/soil/column_fixture.h"

using namespace column_test;
using hydraulics::infiltration_result;
using hydraulics::uptake_arrays;
using hydraulics::uptake_demand;

namespace {

// ---- macropore_infiltration ----

// Threshold 3.6 mm/h and capacity 36 mm/h (1e-6 and 1e-5 m/s once stored),
// capacity halving per metre, macropores to 0.25 m in 0.1 m layers: layers 1
// and 2 (middles 0.05 and 0.15) take water, deepest first. What the input
// loses over the step the layers gain, in metres of water.
TEST(Macropores, FillFromTheDeepestMacroporeLayerUp) {
  ColumnFixture c(4, 0.1, "PMacroThresh = 3.6; MacroCapacity = 36; CapacityRedu = 0.5; MacroDepth = 0.25;");
  ASSERT_NEAR(c.soil().PMacroThresh, 1e-6, 1e-18);
  c.fill_theta(0.30);
  std::vector<double> capacity_(6), inflow_(6);
  const column_view capacity(capacity_.data(), 0), inflow(inflow_.data(), 0);
  const double dt = 60;
  const double c1 = 1e-5 * std::pow(0.5, 0.05), c2 = 1e-5 * std::pow(0.5, 0.15);
  auto stored = [&] {  // water in the column [m]
    double sum = 0;
    for (int i = 1; i <= 4; ++i) sum += c.col.theta[i] * c.col.thickness[i];
    return sum;
  };

  double input = 2e-5;  // macropore flow min(2e-5 - 1e-6, 1e-5) = 1e-5
  double before = stored();
  const double taken = hydraulics::macropore_infiltration(c.ctx, 1, input, dt, c.col, capacity, inflow);
  EXPECT_DOUBLE_EQ(capacity[1], c1);
  EXPECT_DOUBLE_EQ(capacity[2], c2);
  EXPECT_EQ(capacity[3], 0.0);  // middle 0.25 is not above MacroDepth
  EXPECT_DOUBLE_EQ(inflow[2], c2);           // layer 2 takes its capacity ...
  EXPECT_DOUBLE_EQ(inflow[1], 1e-5 - c2);    // ... layer 1 the rest
  EXPECT_DOUBLE_EQ(c.col.theta[2], 0.30 + c2 * dt / 0.1);
  EXPECT_DOUBLE_EQ(c.col.theta[1], 0.30 + (1e-5 - c2) * dt / 0.1);
  EXPECT_NEAR(taken, 1e-5, 1e-18);
  EXPECT_NEAR(input, 1e-5, 1e-18);
  EXPECT_NEAR(stored() - before, taken * dt, 1e-15);

  // A nearly full layer is filled to saturation and passes the rest up:
  // 1e-5 m free in layer 2 against 6e-4 m offered over the step.
  c.fill_theta(0.30);
  c.col.theta[2] = kThetaS - 1e-4;
  input = 2e-5;
  before = stored();
  const double filled = hydraulics::macropore_infiltration(c.ctx, 1, input, dt, c.col, capacity, inflow);
  EXPECT_EQ(c.col.theta[2], kThetaS);
  EXPECT_NEAR(inflow[2], 1e-5 / dt, 1e-15);
  EXPECT_NEAR(inflow[1], std::min(1e-5 - 1e-5 / dt, c1), 1e-15);
  EXPECT_NEAR(stored() - before, filled * dt, 1e-15);
  EXPECT_NEAR(input, 2e-5 - filled, 1e-18);

  // Layers that are both full take nothing; the input keeps its water.
  c.fill_theta(kThetaS);
  input = 2e-5;
  EXPECT_EQ(hydraulics::macropore_infiltration(c.ctx, 1, input, dt, c.col, capacity, inflow), 0.0);
  EXPECT_EQ(input, 2e-5);
}

TEST(Macropores, NothingAtTheThresholdOrWithShallowMacropores) {
  struct Case {
    const char* name;
    std::string keys;
    double input;
  };
  const Case cases[] = {
      {"input equal to the threshold", "PMacroThresh = 3.6; MacroCapacity = 36; MacroDepth = 0.5;", -1},
      {"MacroDepth half the first layer", "PMacroThresh = 3.6; MacroCapacity = 36; MacroDepth = 0.05;", 2e-5},
      {"no capacity", "PMacroThresh = 3.6; MacroCapacity = 0; MacroDepth = 0.5;", 2e-5},
  };
  for (const Case& k : cases) {
    ColumnFixture c(4, 0.1, k.keys);
    c.fill_theta(0.30);
    std::vector<double> capacity_(6), inflow_(6);
    const double start = k.input < 0 ? c.soil().PMacroThresh : k.input;
    double input = start;
    EXPECT_EQ(hydraulics::macropore_infiltration(c.ctx, 1, input, 3600, c.col,
                                                 column_view(capacity_.data(), 0),
                                                 column_view(inflow_.data(), 0)),
              0.0)
        << k.name;
    EXPECT_EQ(input, start) << k.name;
    EXPECT_EQ(c.col.theta[1], 0.30) << k.name;
  }
}

// ---- infiltration_excess ----

// Silt loam of Chow, Maidment and Mays (1988), Ex. 4.3.1 in cm and hours:
// psi 16.7 cm, K 0.65 cm/h, delta theta 0.340. The column (theta_s 0.43,
// theta 0.09 over the evaluation depth of 1 m) gives the deficit 0.34.
class InfiltrationTest : public ::testing::Test, public ColumnFixture {
 protected:
  InfiltrationTest() : ColumnFixture(3, 0.5, "ksat = 0.65; suction = 16.7;") {
    fill_theta(0.09);
    gw_distance.value = -2;
  }
  static constexpr double kV = 0.340 * 16.7;  // suction times deficit
  // Exact Green and Ampt under ponding from the start: F - v ln(1 + F/v) = K t.
  static double exact(double t) {
    double f = 0.65 * t + std::sqrt(2 * kV * 0.65 * t);
    for (int i = 0; i < 50; ++i) {
      const double g = f - kV * std::log(1 + f / kV) - 0.65 * t;
      f -= g / (1 - kV / (kV + f));
    }
    return f;
  }
};

TEST_F(InfiltrationTest, GreenAmptUnderPondingAgainstTheWorkedExample) {
  struct Case {
    double hours, part_form, exact_published;
  };
  const Case cases[] = {{0.5, 2.090, 2.144}, {1.0, 3.061, 3.166}, {2.0, 4.547, 4.754}};
  for (const Case& k : cases) {
    saturation_flag.value = 1;  // ponded from the start
    double input = 100;
    const infiltration_result r = hydraulics::infiltration_excess(ctx, cell, -9999, k.hours, col, input);
    EXPECT_DOUBLE_EQ(r.depth, 1.0);
    EXPECT_NEAR(r.infiltration, k.part_form, 5e-4) << k.hours << " h";
    EXPECT_EQ(input, r.infiltration);
    EXPECT_NEAR(r.excess, 100 - r.infiltration, 1e-12);
    EXPECT_EQ(saturation_flag.value, 1);
    // The exact solution, and the stated error of the explicit form.
    EXPECT_NEAR(exact(k.hours), k.exact_published, 5e-4) << k.hours << " h";
    EXPECT_LT(std::fabs(r.infiltration - exact(k.hours)) / exact(k.hours), 0.05) << k.hours << " h";
  }
}

// Without ponding yet, the share of the step before ponding is the
// Mein-Larson ponding time t_p = K v / (i (i - K)) over the step.
TEST_F(InfiltrationTest, PondingStartsAtTheMeinLarsonTime) {
  const double i = 5;  // cm/h over one hour
  const double tp = 0.65 * kV / (i * (i - 0.65));
  double input = i;
  saturation_flag.value = 0;
  const infiltration_result r = hydraulics::infiltration_excess(ctx, cell, -9999, 1.0, col, input);
  const double f0 = tp * i;
  const double a = 0.65 * (1 - tp);
  EXPECT_NEAR(r.infiltration, a / 2 + std::sqrt(f0 * f0 + a * a / 4 + (2 * kV + f0) * a), 1e-9);
  EXPECT_EQ(saturation_flag.value, 1);
  // Exact infiltration after ponding: F - Fp - v ln((v + F)/(v + Fp)) = K (t - t_p).
  double f = f0 + 0.65 * (1 - tp);
  for (int k = 0; k < 50; ++k) {
    const double g = f - f0 - kV * std::log((kV + f) / (kV + f0)) - 0.65 * (1 - tp);
    f -= g / (1 - kV / (kV + f));
  }
  EXPECT_LT(std::fabs(r.infiltration - f) / f, 0.05);

  // 1 cm/h ponds only after 10.5 h: no excess in this step.
  input = 1;
  saturation_flag.value = 0;
  const infiltration_result none = hydraulics::infiltration_excess(ctx, cell, -9999, 1.0, col, input);
  EXPECT_EQ(none.excess, 0.0);
  EXPECT_EQ(input, 1.0);
  EXPECT_EQ(saturation_flag.value, 0);
}

TEST_F(InfiltrationTest, FreeStorageLimitsInputBelowTheConductivity) {
  struct Case {
    const char* name;
    double theta, gw_distance, input, excess, flag;
  };
  const Case cases[] = {
      // Deficit (1 - 0.4299 / 0.43) 0.43 = 0.0001: storage 0.1.
      {"input below a Ks beyond the free storage", 0.4299, -2, 0.5, 0.4, 1},
      {"input below a Ks within the free storage", 0.09, -2, 0.5, 0.0, 0},
      // The table at or above the surface leaves no free storage.
      {"table at the surface", 0.09, 0.0, 0.5, 0.5, 1},
      {"table above the surface", 0.09, 0.3, 3.0, 3.0, 1},
  };
  for (const Case& k : cases) {
    fill_theta(k.theta);
    gw_distance.value = k.gw_distance;
    saturation_flag.value = 0.5;
    double input = k.input;
    const infiltration_result r = hydraulics::infiltration_excess(ctx, cell, -9999, 1.0, col, input);
    EXPECT_NEAR(r.excess, k.excess, 1e-9) << k.name;
    EXPECT_NEAR(input, k.input - k.excess, 1e-9) << k.name;
    EXPECT_EQ(saturation_flag.value, k.flag) << k.name;
  }
}

TEST_F(InfiltrationTest, EvaluationDepthStopsAtTheClayLayer) {
  cell_grid clay;
  clay.value = 0.7;
  double input = 0.1;
  EXPECT_DOUBLE_EQ(hydraulics::infiltration_excess(ctx, cell, 2, 1, col, input).depth, 1.0);  // no clay grid
  ctx.clay_depth = clay.grid();
  EXPECT_DOUBLE_EQ(hydraulics::infiltration_excess(ctx, cell, 2, 1, col, input).depth, 0.51);
  EXPECT_DOUBLE_EQ(hydraulics::infiltration_excess(ctx, cell, 3, 1, col, input).depth, 1.0);
  gw_distance.value = -0.3;
  EXPECT_DOUBLE_EQ(hydraulics::infiltration_excess(ctx, cell, 0, 1, col, input).depth, 0.3);
}

// ---- withdraw_evapotranspiration ----

class UptakeColumn : public ColumnFixture {
 public:
  explicit UptakeColumn(int n = 3, double dz = 0.1) : ColumnFixture(n, dz) {
    for (auto* v : {&fraction_, &transpiration_, &evaporation_, &weight_, &withdrawal_}) {
      v->assign(static_cast<std::size_t>(n) + 1, 0.0);
    }
    out.root_fraction = column_view(fraction_.data(), 0);
    out.transpiration = column_view(transpiration_.data(), 0);
    out.evaporation = column_view(evaporation_.data(), 0);
    out.root_weight = column_view(weight_.data(), 0);
    out.withdrawal = column_view(withdrawal_.data(), 0);
    demand.potential_rate = 1;
    demand.share = 1;
    demand.dt = 1;
    demand.t_redu_wet = 0.95;
    demand.limit_redu_wet = 0.2;
    demand.h_redu_dry = 3.45;
    demand.shift_limit = n;
    fill_theta(0.3);
    for (int i = 1; i <= n; ++i) col.theta_res[i] = 0.1;  // wilting content
  }
  int run(double root_depth) {
    return hydraulics::withdraw_evapotranspiration(ctx, 1, demand, root_depth, col, out);
  }
  std::vector<double> fraction_, transpiration_, evaporation_, weight_, withdrawal_;
  uptake_arrays out;
  uptake_demand demand;
};

class UptakeTest : public ::testing::Test, public UptakeColumn {};

// The reduction is the piecewise-linear shape of Feddes et al. (1978): 1
// between the dry and the wet point, linear to LimitReduWet at saturation and
// to 0 at the wilting point.
TEST_F(UptakeTest, FeddesReductionOfTheTopLayer) {
  demand.shift_limit = 0;  // withheld uptake is not moved on
  run(0.1);
  const double unstressed = out.transpiration[1];
  const double wet = 0.95 * kThetaS;
  const double dry = theta_at(3.45);  // a suction of the table: exact lookup
  const double fallback = (2 * kThetaR + kThetaS) / 3;  // dry point not above theta_r
  struct Case {
    double theta, h_redu_dry, reduction;
  };
  const Case cases[] = {
      {kThetaS, 3.45, 0.2},         {(wet + kThetaS) / 2, 3.45, 0.6},
      {0.45, 3.45, 0.2},            {wet, 3.45, 1.0},
      {dry, 3.45, 1.0},             {(dry + 0.1) / 2, 3.45, 0.5},
      {0.1, 3.45, 0.0},             {0.05, 3.45, 0.0},
      {(fallback + 0.1) / 2, 200, 0.5},
  };
  for (const Case& k : cases) {
    col.theta[1] = k.theta;
    demand.h_redu_dry = k.h_redu_dry;
    run(0.1);
    EXPECT_NEAR(out.transpiration[1] / unstressed, k.reduction, 1e-9) << "theta " << k.theta;
  }
}

// The normalised root weights integrate the density (1 + a x/Z)(1 - x/Z)
// over each layer of the root zone.
TEST(RootWeights, IntegrateTheRootDensityOverTheRootZone) {
  UptakeColumn f(50, 0.02);
  const double a = 2, z = 0.6;
  f.demand.root_dist = a;
  const int roots = f.run(z);
  EXPECT_EQ(roots, 31);  // 30 layers and 1e-5 m of the next
  auto integral = [&](double s) { return s + (a - 1) * s * s / 2 - a * s * s * s / 3; };
  double sum = 0;
  for (int i = 1; i <= 30; ++i) {
    const double exact = (integral(i * 0.02 / z) - integral((i - 1) * 0.02 / z)) / integral(1);
    EXPECT_NEAR(f.out.root_weight[i], exact, 2e-5) << "layer " << i;
    EXPECT_DOUBLE_EQ(f.out.transpiration[i], f.out.root_weight[i]);
    sum += f.out.root_weight[i];
  }
  EXPECT_NEAR(f.out.root_weight[31], 0.0, 1e-8);
  EXPECT_NEAR(sum + f.out.root_weight[31], 1.0, 1e-12);
  EXPECT_NEAR(f.out.root_fraction[1], 0.02 / z, 1e-12);
}

// Withheld uptake moves to the next root layer, which grows at most to three
// times its weight; the rest raises the soil evaporation demand.
TEST_F(UptakeTest, WithheldUptakeShiftsDownAndTheRestEvaporates) {
  // RootDist 0 over three layers: weights 5/9, 3/9, 1/9. A short step keeps
  // the top layer's evaporation below its water.
  demand.dt = 0.01;
  const double dry = theta_at(3.45);
  col.theta[1] = (dry + 0.1) / 2;  // reduction 0.5
  EXPECT_EQ(run(0.3), 3);
  EXPECT_NEAR(out.transpiration[1], 5.0 / 18, 1e-12);
  EXPECT_NEAR(out.transpiration[2], 3.0 / 9 + 5.0 / 18, 1e-12);
  EXPECT_NEAR(out.transpiration[3], 1.0 / 9, 1e-12);
  EXPECT_EQ(out.withdrawal[0], 0.0);

  // Layer 2 at the wilting point: layer 3 takes 2/9, 1/9 is short and adds
  // to the evaporation demand of the top layer.
  fill_theta(0.3);
  col.theta[2] = 0.1;
  demand.evaporation_depth = 0.05;
  std::fill(withdrawal_.begin(), withdrawal_.end(), 0.0);
  run(0.3);
  EXPECT_NEAR(out.transpiration[2], 0.0, 1e-15);
  EXPECT_NEAR(out.transpiration[3], 3.0 / 9, 1e-12);
  const double dryness = 1 - 0.3 / kThetaS;
  EXPECT_NEAR(out.evaporation[1], (1 - dryness * dryness) / 9, 1e-12);
  EXPECT_EQ(out.evaporation[2], 0.0);  // below the evaporation depth
  EXPECT_NEAR(out.withdrawal[0], out.evaporation[1], 1e-15);
  EXPECT_NEAR(out.withdrawal[3], 3.0 / 9, 1e-12);

  // Shifting stops at the shift limit.
  demand.shift_limit = 1;
  demand.evaporation_depth = 0;
  fill_theta(0.3);
  col.theta[1] = (dry + 0.1) / 2;
  run(0.3);
  EXPECT_NEAR(out.transpiration[2], 3.0 / 9, 1e-12);
}

// A top layer that holds less than the step's demand gives (1 - share) of
// its water.
TEST_F(UptakeTest, DryTopLayerGivesItsWaterLessTheTranspirationShare) {
  demand.share = 0.25;
  demand.potential_rate = 0;
  demand.evaporation_demand = 1e-5;
  demand.evaporation_depth = 0.1;
  demand.dt = 1e6;  // 10 m of demand
  run(0.1);
  EXPECT_NEAR(out.evaporation[1], 0.75 * 0.3 * 0.1 / 1e6, 1e-18);
  EXPECT_NEAR(out.withdrawal[0], out.evaporation[1], 1e-18);
}

}  // namespace
