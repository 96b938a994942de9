#include "meteo/precipitation_correction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace meteo;

constexpr double N = 9999;  // nodata bound of the station values

// T0 = 0.5, rain 1.05 + 0.02 u, snow 1.2 + 0.15 u.
const correction_coefficients K{0.5, 1.05, 0.02, 1.2, 0.15};

TEST(CorrectionFactor, RainAboveThresholdSnowAtAndBelow) {
  struct Case {
    double t, u, expected;
  } cases[] = {
      {0.5, 0, 1.2},                // exactly T0: snow
      {0.5, 4, 1.2 + 0.6},
      {0.5000001, 4, 1.05 + 0.08},  // just above: rain
      {-10, 2, 1.2 + 0.3},
      {25, 0, 1.05},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(K.factor(c.t, c.u), c.expected) << c.t << " " << c.u;
}

TEST(CorrectValues, MissingValuesStayAndMissingInputsFallBack) {
  // Station 2 is missing (below -N) and must come back bit for bit.
  std::vector<double> p{10, -9999.5, 4, 0};
  const std::vector<double> t{5, 5, 0.5, -3};
  const std::vector<double> u{2, 2, 1, 3};
  correct_values(p, t, u, N, K);
  EXPECT_DOUBLE_EQ(p[0], 10 * 1.09);
  EXPECT_EQ(p[1], -9999.5);
  EXPECT_DOUBLE_EQ(p[2], 4 * 1.35);
  EXPECT_EQ(p[3], 0);

  // No temperature anywhere: the rain pair; no wind either: the rain constant.
  std::vector<double> q{10, 10, -10001};
  correct_values(q, {}, u, N, K);
  EXPECT_DOUBLE_EQ(q[0], 10 * 1.09);
  std::vector<double> r{10, -10001};
  correct_values(r, {}, {}, N, K);
  EXPECT_DOUBLE_EQ(r[0], 10.5);
  EXPECT_EQ(r[1], -10001);
}

// A correction factor linear in elevation times a constant line gives a
// line again: the least-squares fit must return it exactly.
TEST(RefitLine, ElevationDependentFactorOfAConstantLine) {
  double a = 3, b = 0;
  ASSERT_TRUE(refit_line(a, b, 0, 100, 1000, [](double z) { return 1 + 0.0002 * z; }));
  EXPECT_NEAR(a, 3, 1e-12);
  EXPECT_NEAR(b, 3 * 0.0002, 1e-15);
}

TEST(RefitLine, WithoutTwoDistinctSamplesTheLineStays) {
  struct Case {
    double start, step, end;
  } cases[] = {
      {0, 0, 100},     // no step: would never end
      {0, -10, 100},   // negative step
      {0, 10, -5},     // nothing sampled
      {50, 100, 50},   // one sample
      {0, NAN, 100},
  };
  for (const auto& c : cases) {
    double a = 2, b = 0.001;
    EXPECT_FALSE(refit_line(a, b, c.start, c.step, c.end, [](double) { return 1.5; }));
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 0.001);
  }
}

// A continuous three-line regression: 2 + 0.004 z below 500, 3 + 0.002 z up
// to 1500, 4.5 + 0.001 z above.
regression_parameters three_lines(double z_lo) {
  regression_parameters p;
  p.a = {0, 2, 3, 4.5};
  p.b = {0, 0.004, 0.002, 0.001};
  p.z_lo = z_lo;
  p.z_up = 1500;
  return p;
}

// With temperature and wind the same everywhere the corrected regression
// is factor x the regression, on every line, and the breaks stay.
TEST(CorrectRegression, ConstantFactorScalesEveryLine) {
  for (double z_lo : {500.0, 0.0}) {
    auto p = three_lines(z_lo);
    const auto before = p;
    correct_regression(p, 2500, N, [](double) { return 1.3; });
    // Line 1 is refitted only below a positive lower break.
    for (int j = z_lo > 0 ? 1 : 2; j <= 3; ++j) {
      EXPECT_NEAR(p.a[j], 1.3 * before.a[j], 1e-10) << "z_lo " << z_lo << " line " << j;
      EXPECT_NEAR(p.b[j], 1.3 * before.b[j], 1e-13) << "z_lo " << z_lo << " line " << j;
    }
    EXPECT_NEAR(p.z_up, 1500, 1e-7);
    EXPECT_EQ(p.z_lo, z_lo);
  }
}

// Lines 2 and 3 meet anew where the correction moved them; z_lo = 0.
TEST(CorrectRegression, UpperBreakMovesToWhereTheCorrectedLinesMeet) {
  auto p = three_lines(0);
  // Snow above 1000 m: factor 1.5 there, 1 below.
  correct_regression(p, 2500, N, [](double z) { return z > 1000 ? 1.5 : 1.0; });
  ASSERT_GT(std::abs(p.b[3] - p.b[2]), 1e-4);
  EXPECT_NEAR(p.a[2] + p.b[2] * p.z_up, p.a[3] + p.b[3] * p.z_up, 1e-9);
  EXPECT_NE(p.z_up, 1500);
}

// The highest elevation just above the upper break: the upper line is still
// sampled up to twice the break, in at most 101 samples, and a correction
// that turns line 3 into the line 6 + 0.0015 z is found exactly.
TEST(CorrectRegression, HighestElevationJustAboveTheUpperBreak) {
  auto p = three_lines(500);
  const double z_up = p.z_up;
  const auto line3 = [&](double z) { return 4.5 + 0.001 * z; };
  int calls = 0;
  correct_regression(p, z_up + 1e-6, N, [&](double z) {
    ++calls;
    return z >= z_up ? (6 + 0.0015 * z) / line3(z) : 1.0;
  });
  // Line 1 and 2 take 11 samples each, line 3 at most 101.
  EXPECT_LE(calls, 11 + 11 + 101);
  EXPECT_GE(calls, 11 + 11 + 100);
  EXPECT_NEAR(p.a[3], 6, 1e-9);
  EXPECT_NEAR(p.b[3], 0.0015, 1e-12);
}

TEST(CorrectRegression, DegenerateRegressionsStayFinite) {
  const auto factor = [](double) { return 1.3; };
  {  // upper break below 0: the middle line is not sampled (no NaN slope)
    auto p = three_lines(0);
    p.z_up = -100;
    p.b[3] = 0;
    correct_regression(p, 2500, N, factor);
    EXPECT_EQ(p.a[2], 3);
    EXPECT_EQ(p.b[2], 0.002);
  }
  {  // upper break exactly 0: ends, middle line unchanged
    auto p = three_lines(0);
    p.z_up = 0;
    p.b[3] = 0;
    correct_regression(p, 2500, N, factor);
    EXPECT_EQ(p.b[2], 0.002);
  }
  {  // parallel middle and upper lines: the break stays
    auto p = three_lines(0);
    p.b[3] = p.b[2] + 0.00005;
    correct_regression(p, 2500, N, factor);
    EXPECT_EQ(p.z_up, 1500);
  }
  {  // breaks equal: nothing to join, no division by zero
    auto p = three_lines(1500);
    correct_regression(p, 2500, N, factor);
    for (int j = 1; j <= 3; ++j) EXPECT_TRUE(std::isfinite(p.a[j]) && std::isfinite(p.b[j]));
  }
  {  // missing regression: untouched
    auto p = three_lines(500);
    p.a[1] = -N - 1;
    const auto before = p;
    correct_regression(p, 2500, N, factor);
    EXPECT_EQ(p.a, before.a);
    EXPECT_EQ(p.b, before.b);
    EXPECT_EQ(p.z_up, before.z_up);
  }
}

}  // namespace
