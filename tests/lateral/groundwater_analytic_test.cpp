// The groundwater model against closed-form solutions: steady confined flow
// between two fixed heads (a straight line), the spreading of a head step
// (Carslaw & Jaeger 1959, h = dh erfc(x / (2 sqrt(D t))), D = T/S), the
// drawdown around a pumped cell (Theis 1935), the balance residual, and
// results that do not depend on the number of threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <memory>
#include <vector>

#include "lateral/aquifer_basin.h"
#include "lateral/groundwater_model.h"
#include "lateral/groundwater_setup.h"
#include "support/diag_capture.h"

namespace {

using gw_test::constant;
using gw_test::layer_inputs;
using gw_test::solver_settings;

// Steps of one hour, each with the module's sub-steps; between the
// sub-steps the groundwater level that the soil model would hand back is
// the head of layer 1.
void run_hours(groundwater_model& gw, AquiferBasin& basin, int hours, int first_hour = 1) {
  double** distance = basin.grid("groundwater_distance");
  double** elevation = basin.grid("[elevation_model]");
  double** h = gw.grid(1, groundwater_model::kHead);
  for (int hour = first_hour; hour < first_hour + hours; ++hour) {
    gw.run_before_substeps(0, hour % 24, 1 + hour / 24, 6, 2021);
    for (int i = 0; i < gw.get_substep_count(); ++i) {
      gw.run_substep();
      for (int r = 1; r <= basin.rows(); ++r)
        for (int c = 1; c <= basin.cols(); ++c)
          if (basin.in_basin(r, c)) distance[r][c] = h[r][c] - elevation[r][c];
    }
    gw.run_after_substeps(0, hour % 24, 1 + hour / 24, 6, 2021);
  }
}

class GroundwaterAnalytic : public ::testing::Test, protected DiagCapture {
 protected:
  // One thread unless a test asks for more: many short sweeps.
  void SetUp() override { omp_set_num_threads(1); }
  std::unique_ptr<AquiferBasin> basin(int rows, int cols, double cellsize) {
    return std::make_unique<AquiferBasin>(dir_.path().string(), diag_, rows, cols, cellsize,
                                          constant(1), constant(0));
  }
  std::unique_ptr<groundwater_model> build(AquiferBasin& b, const solver_settings& s, int substeps) {
    b.set_section("groundwater_flow", gw_test::section(s));
    b.write_control_file();
    auto gw = std::make_unique<groundwater_model>(b.context());
    gw->set_substep_count(substeps);
    gw->set_initialized(1);
    return gw;
  }
};

TEST_F(GroundwaterAnalytic, SteadyFlowBetweenFixedHeadsIsLinearForBothMethods) {
  constexpr int kCols = 21;
  std::vector<double> heads[3];
  for (int method : {1, 2}) {
    auto b = basin(1, kCols, 100);
    layer_inputs layer;
    layer.fix_h = [](int, int c) { return c == 1 ? 110.0 : c == kCols ? 100.0 : AquiferBasin::kNodata; };
    gw_test::add_inputs(*b, constant(105), {layer});
    solver_settings s;
    s.method = method;
    s.step_minutes = 1e6;  // long enough for the storage term to vanish
    s.sor = 1.8;
    s.maxerror = 1e-13;
    s.maxiter = 100000;
    auto gw = build(*b, s, 1);
    run_hours(*gw, *b, 6);
    double** h = gw->grid(1, groundwater_model::kHead);
    for (int c = 1; c <= kCols; ++c) {
      EXPECT_NEAR(h[1][c], 110.0 - 0.5 * (c - 1), 1e-6) << "method " << method << " column " << c;
      heads[method].push_back(h[1][c]);
    }
    if (method == 2) {
      EXPECT_EQ(gw->iterations(1), 1);
    }
    gw->release();
  }
  for (int c = 0; c < kCols; ++c) EXPECT_NEAR(heads[1][c], heads[2][c], 1e-6);
}

TEST_F(GroundwaterAnalytic, HeadStepSpreadsAsTheComplementaryErrorFunction) {
  // T = 1e-3 m2/s (K 1e-4, b 10), S = 1e-4: D = 10 m2/s. After one hour the
  // head at x = 100 m has risen by erfc(100 / (2 sqrt(36000))) = 0.7094 of
  // the step.
  auto b = basin(1, 400, 10);
  layer_inputs layer;
  layer.fix_h = [](int, int c) { return c == 1 ? 101.0 : AquiferBasin::kNodata; };
  gw_test::add_inputs(*b, constant(100), {layer});
  solver_settings s;
  s.alpha = 0.5;
  s.sor = 1.5;
  s.maxerror = 1e-12;
  auto gw = build(*b, s, 120);
  run_hours(*gw, *b, 1);
  const double expected = std::erfc(100 / (2 * std::sqrt(10.0 * 3600)));
  EXPECT_NEAR(expected, 0.7094, 5e-5);
  EXPECT_NEAR(gw->grid(1, groundwater_model::kHead)[1][11] - 100, expected, 0.003);
  gw->release();
}

// Theis drawdown s = Q / (4 pi T) W(u), u = r2 S / (4 T t).
TEST_F(GroundwaterAnalytic, DrawdownAroundAPumpedCellFollowsTheis) {
  constexpr int kN = 121;
  constexpr int kWell = 61;
  constexpr double kCell = 50;
  auto b = basin(kN, kN, kCell);
  layer_inputs layer;
  layer.fix_h = [](int r, int c) {
    return r == 1 || c == 1 || r == kN || c == kN ? 100.0 : AquiferBasin::kNodata;
  };
  layer.fix_q = [](int r, int c) {
    return r == kWell && c == kWell ? -0.01 / (kCell * kCell) : AquiferBasin::kNodata;
  };
  gw_test::add_inputs(*b, constant(100), {layer});
  solver_settings s;
  s.alpha = 0.5;
  s.sor = 1.8;
  s.maxerror = 1e-9;
  auto gw = build(*b, s, 12);
  double** h = gw->grid(1, groundwater_model::kHead);
  run_hours(*gw, *b, 1);
  // r = 100 m: two cells east of the pumped cell.
  EXPECT_NEAR(100 - h[kWell][kWell + 2], 1.717, 0.03 * 1.717);
  run_hours(*gw, *b, 23, 2);
  EXPECT_NEAR(100 - h[kWell][kWell + 2], 4.194, 0.03 * 4.194);
  gw->release();
}

// The Theis well function W(u) = E1(u) by its series (Abramowitz & Stegun
// 5.1.11), exact enough for u below 1.
double well_function(double u) {
  double sum = -0.5772156649015329 - std::log(u);
  double term = 1;
  for (int k = 1; k < 60; ++k) {
    term *= -u / k;
    sum -= term / k;
  }
  return sum;
}

// Method 2 with sub-steps of 900 s, far above the stable length of the
// exchange between rows (S dy^2 / (2 T) = 125 s here): the drawdown after
// six hours still follows Theis from 100 to 500 m, and the split is logged
// once.
TEST_F(GroundwaterAnalytic, LineSolveFollowsTheisWithLongSubSteps) {
  constexpr int kN = 121;
  constexpr int kWell = 61;
  constexpr double kCell = 50;
  constexpr double kQ = 0.01, kT = 1e-3, kS = 1e-4;
  auto b = basin(kN, kN, kCell);
  layer_inputs layer;
  layer.fix_h = [](int r, int c) {
    return r == 1 || c == 1 || r == kN || c == kN ? 100.0 : AquiferBasin::kNodata;
  };
  layer.fix_q = [](int r, int c) {
    return r == kWell && c == kWell ? -kQ / (kCell * kCell) : AquiferBasin::kNodata;
  };
  gw_test::add_inputs(*b, constant(100), {layer});
  solver_settings s;
  s.method = 2;
  auto gw = build(*b, s, 4);
  run_hours(*gw, *b, 6);
  double** h = gw->grid(1, groundwater_model::kHead);
  const double t = 6 * 3600.0;
  for (int cells : {2, 4, 6, 10}) {
    const double r = cells * kCell;
    const double theis = kQ / (4 * M_PI * kT) * well_function(r * r * kS / (4 * kT * t));
    EXPECT_NEAR(100 - h[kWell][kWell + cells], theis, 0.02 * theis) << "r = " << r << " m";
    EXPECT_NEAR(100 - h[kWell + cells][kWell], theis, 0.02 * theis) << "r = " << r << " m";
  }
  const std::string log = console_.str();
  EXPECT_NE(log.find("solved in 8 parts (stable up to 125 s)"), std::string::npos) << log;
  EXPECT_EQ(log.find("solved in 8 parts", log.find("solved in 8 parts") + 1), std::string::npos);
  gw->release();
}

TEST_F(GroundwaterAnalytic, BalanceResidualVanishesAtConvergence) {
  constexpr int kN = 15;
  auto b = basin(kN, kN, 100);
  layer_inputs layer;
  layer.fix_h = [](int r, int c) { return r == 1 && c == 1 ? 105.0 : AquiferBasin::kNodata; };
  layer.fix_q = [](int r, int c) { return r == 9 && c == 11 ? -2e-7 : AquiferBasin::kNodata; };
  layer.k = [](int r, int c) { return 1e-5 * (1 + 0.1 * ((r * 7 + c * 3) % 5)); };
  gw_test::add_inputs(*b, constant(100), {layer});
  solver_settings s;
  s.sor = 1.6;
  s.maxerror = 1e-13;
  auto gw = build(*b, s, 4);
  run_hours(*gw, *b, 3);
  double** balance = gw->grid(1, groundwater_model::kBalance);
  double** baseflow = b->grid("baseflow");
  double** h = gw->grid(1, groundwater_model::kHead);
  double** h0 = gw->grid(1, groundwater_model::kHeadOld);
  for (int r = 1; r <= kN; ++r) {
    for (int c = 1; c <= kN; ++c) {
      if (r == 1 && c == 1) continue;
      EXPECT_NEAR(balance[r][c], 0, 1e-7) << r << "," << c;
      EXPECT_DOUBLE_EQ(baseflow[r][c], (h0[r][c] - h[r][c]) * 1e-4 / 900) << r << "," << c;
    }
  }
  EXPECT_NE(h[9][11], h0[9][11]);
  gw->release();
}

TEST_F(GroundwaterAnalytic, HeadsDoNotDependOnTheNumberOfThreads) {
  constexpr int kN = 40;
  std::vector<double> results[2];
  for (int m = 0; m < 4; ++m) {
    const int method = 1 + m / 2;
    const int threads = m % 2 == 0 ? 1 : 4;
    auto b = basin(kN, kN + 3, 100);
    layer_inputs layer;
    layer.fix_h = [](int r, int c) { return r == 5 && c == 7 ? 110.0 : AquiferBasin::kNodata; };
    layer.k = [](int r, int c) { return 1e-5 * (1 + 0.1 * ((r * 7 + c * 3) % 5)); };
    gw_test::add_inputs(*b, [](int r, int c) { return 100.0 - 0.1 * r; }, {layer});
    solver_settings s;
    s.method = method;
    s.sor = 0;  // adaptive
    s.maxerror = 1e-7;
    auto gw = build(*b, s, 2);
    omp_set_num_threads(threads);
    omp_set_schedule(omp_sched_dynamic, 1);
    run_hours(*gw, *b, 2);
    omp_set_num_threads(1);
    double** h = gw->grid(1, groundwater_model::kHead);
    std::vector<double> v;
    for (int r = 1; r <= kN; ++r)
      for (int c = 1; c <= kN + 3; ++c) v.push_back(h[r][c]);
    if (threads == 1) {
      results[method - 1] = v;
    } else {
      EXPECT_EQ(v, results[method - 1]) << "method " << method;
    }
    gw->release();
  }
}

}  // namespace
