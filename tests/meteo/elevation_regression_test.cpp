#include "meteo/elevation_regression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace {

using namespace meteo;

constexpr double N = 9999;       // nodata bound of the station values
constexpr double M = -N - 1;     // missing parameter
constexpr double G = -9999;      // grid nodata

regression_fit_settings settings(double L, double U, double T, int O, double C,
                                 double lapse = -9999) {
  return {L, U, T, O, C, lapse};
}

double value_at(const regression_parameters& p, double z, double x = 0, double y = 0) {
  return regression_value(p, x, y, z, N, G);
}

// A field a + b z sampled on both sides of the lower inversion comes back
// exactly, whatever the map position.
TEST(FitRegression, ReproducesLinearFieldAcrossTheInversion) {
  const double a = 10, b = -0.0065;
  std::vector<regression_station> st;
  const double zs[] = {120, 340, 520, 810, 1230, 1570};
  const double xs[] = {1000, 5000, 2000, 9000, 4000, 7000};
  const double ys[] = {3000, 1000, 8000, 2000, 6000, 9000};
  for (int k = 0; k < 6; ++k) st.push_back({a + b * zs[k], zs[k], xs[k], ys[k]});
  const auto p = fit_regression(st, settings(600, 1500, 100, 0, 50), N);
  for (double z : {0.0, 100.0, 599.0, 600.0, 601.0, 1000.0, 1500.0, 2500.0}) {
    EXPECT_NEAR(value_at(p, z, 3000, 4000), a + b * z, 1e-9) << z;
  }
}

// A field a + b z + c x + d y sampled below L at stations whose elevations
// are uncorrelated with x and y: the line recovers b, the trend plane c
// and d.
TEST(FitRegression, TrendPlaneRecoversTheMapGradient) {
  const double a = 5, b = 0.004, c = 2e-4, d = -3e-4;
  // Offsets around an origin: the x and y offsets of each elevation group
  // sum to zero, so the sample covariances of z with x and y vanish and the
  // least-squares plane of the residuals is the map gradient exactly. The
  // second origin has the size of projected map coordinates (metres).
  const double dx[] = {-1000, 1000, -1000, 1000, -300, 300};
  const double dy[] = {-1000, -1000, 1000, 1000, 0, 0};
  const double zs[] = {100, 100, 100, 100, 300, 300};
  for (const auto& [x0, y0] : {std::pair{50000.0, 70000.0}, std::pair{681000.0, 5242000.0}}) {
    SCOPED_TRACE(y0);
    std::vector<regression_station> st;
    for (int k = 0; k < 6; ++k) {
      const double x = x0 + dx[k];
      const double y = y0 + dy[k];
      st.push_back({a + b * zs[k] + c * (x - x0) + d * (y - y0), zs[k], x, y});
    }
    const auto p = fit_regression(st, settings(1000, 2000, 100, 0, 10), N);
    EXPECT_NEAR(p.cx, c, 1e-12);
    EXPECT_NEAR(p.cy, d, 1e-12);
    for (double z : {0.0, 150.0, 900.0, 1500.0}) {
      for (double x : {x0 - 2000, x0 + 3000}) {
        EXPECT_NEAR(value_at(p, z, x, y0 + 1000), a + b * z + c * (x - x0) + d * 1000, 1e-9)
            << z << " " << x;
      }
    }
    // A cell without coordinates gets the line alone.
    EXPECT_NEAR(value_at(p, 150, G, y0 + 1000), p.a[2] + p.b[2] * 150, 1e-12);
  }
}

TEST(FitRegression, TwoLinesMeetWithinTheTolerance) {
  // Lower line 12 - 0.01 z, upper line 5 + 0.005 z: they meet at 466.67 m,
  // within L - T = 300 .. U + T = 1700. Stations on one map line: the trend
  // plane is undetermined and stays missing.
  const std::vector<regression_station> st = {
      {10, 200, 0, 0}, {8, 400, 1, 0}, {9, 800, 2, 0}, {11, 1200, 3, 0}};
  const auto p = fit_regression(st, settings(500, 1500, 200, 0, 50), N);
  EXPECT_NEAR(p.z_up, 7.0 / 0.015, 1e-9);
  EXPECT_EQ(p.z_lo, 0);
  EXPECT_EQ(p.c0, M);
  EXPECT_EQ(p.cx, M);
  EXPECT_NEAR(value_at(p, 300), 9, 1e-9);
  EXPECT_NEAR(value_at(p, 1000), 10, 1e-9);
  EXPECT_NEAR(value_at(p, 2000), 15, 1e-9);
}

TEST(FitRegression, ThreeLinesWhenTheMeetingPointIsOutOfRange) {
  // Lower 12 - 0.01 z and upper 12 + 0.01 z meet at 0 m, below L - T: the
  // middle line joins the lower line at L = 500 (7) with the upper line at
  // U = 1500 (27), slope 0.02.
  const std::vector<regression_station> st = {
      {10, 200, 0, 0}, {8, 400, 0, 0}, {20, 800, 0, 0}, {24, 1200, 0, 0}};
  const auto p = fit_regression(st, settings(500, 1500, 200, 0, 50), N);
  EXPECT_EQ(p.z_lo, 500);
  EXPECT_EQ(p.z_up, 1500);
  EXPECT_NEAR(p.b[2], 0.02, 1e-12);
  EXPECT_NEAR(value_at(p, 300), 9, 1e-9);
  EXPECT_NEAR(value_at(p, 500), 7, 1e-9);
  EXPECT_NEAR(value_at(p, 1000), 17, 1e-9);
  EXPECT_NEAR(value_at(p, 1500), 27, 1e-9);
  EXPECT_NEAR(value_at(p, 2000), 32, 1e-9);
}

TEST(FitRegression, SmallGroupsBorrowingAndClusters) {
  struct Case {
    const char* name;
    std::vector<regression_station> stations;
    regression_fit_settings s;
    std::vector<std::pair<double, double>> expected;  // (z, value)
  };
  const Case cases[] = {
      {"one station: its value everywhere", {{4, 700, 0, 0}}, settings(500, 1500, 100, 0, 50),
       {{0, 4}, {700, 4}, {3000, 4}}},
      // The highest station below L joins the single upper station, so the
      // upper line runs through (300, 8) and (800, 5).
      {"single upper station borrows across L",
       {{10, 100, 0, 0}, {8, 300, 0, 0}, {5, 800, 0, 0}},
       settings(500, 1500, 300, 0, 50),
       {{200, 9}, {800, 5}, {1300, 2}}},
      // The station next below L has no value: nothing is borrowed, the
      // upper line runs from the lower line's value at L to (800, 5).
      {"missing station is not borrowed",
       {{10, 100, 0, 0}, {9, 200, 0, 0}, {-N - 1, 300, 0, 0}, {5, 800, 0, 0}},
       settings(500, 1500, 100, 0, 50),
       {{100, 10}, {500, 6}, {800, 5}}},
      // Two lower stations within C act as one point at their mean.
      {"cluster below L",
       {{10, 100, 0, 0}, {12, 120, 0, 0}, {5, 800, 0, 0}, {3, 1200, 0, 0}},
       settings(500, 1500, 100, 0, 50),
       {{110, 11}, {800, 5}, {1200, 3}}},
      // A value of exactly -N takes no part: the other station's value holds.
      {"value -N takes no part", {{-N, 100, 0, 0}, {6, 900, 0, 0}}, settings(500, 1500, 100, 0, 50),
       {{100, 6}, {900, 6}}},
      // The fixed lapse rate above the upper break continues from the value there.
      {"lapse rate above the upper inversion",
       {{10, 200, 0, 0}, {8, 400, 0, 0}, {20, 800, 0, 0}, {24, 1200, 0, 0}},
       settings(500, 1500, 200, 0, 50, -0.006),
       {{1500, 27}, {2000, 24}}},
  };
  for (const Case& c : cases) {
    const auto p = fit_regression(c.stations, c.s, N);
    for (const auto& [z, v] : c.expected) EXPECT_NEAR(value_at(p, z), v, 1e-9) << c.name << " z " << z;
  }
}

TEST(FitRegression, DegenerateInputsGiveMissingOrFiniteParameters) {
  // No valid station: everything missing.
  const std::vector<regression_station> none = {{-N - 1, 100, 0, 0}};
  const auto p0 = fit_regression(none, settings(500, 1500, 100, 0, 50), N);
  EXPECT_EQ(value_at(p0, 300), M);

  // Three stations: no trend plane.
  const std::vector<regression_station> three = {{1, 100, 0, 0}, {2, 200, 1, 5}, {3, 300, 7, 2}};
  EXPECT_EQ(fit_regression(three, settings(500, 1500, 100, 0, 10), N).c0, M);

  // One lower station exactly at L and two above: its line has no slope of
  // its own, so the lower line is the middle line, and nothing divides by 0.
  // (The upper stations come first, so that none is lent to the lower group.)
  const std::vector<regression_station> at_l = {{10, 1000, 0, 0}, {12, 1500, 0, 0}, {7, 500, 0, 0}};
  const auto p1 = fit_regression(at_l, settings(500, 2000, 100, 0, 10), N);
  for (double v : {p1.a[1], p1.b[1], p1.a[2], p1.b[2], p1.a[3], p1.b[3], p1.z_up}) {
    EXPECT_TRUE(std::isfinite(v));
  }
  EXPECT_NEAR(value_at(p1, 1000), 10, 1e-9);
  EXPECT_NEAR(value_at(p1, 1500), 12, 1e-9);
}

TEST(RegressionValue, ParametersOfAFileRow) {
  // a1 b1 z_lo a2 b2 z_up a3 b3 c0 cx cy
  const double row[11] = {10, -0.01, 500, 5, 0, 1500, -10, 0.01, 1, 0.001, 0};
  const auto p = regression_from_row(std::span<const double, 11>(row));
  EXPECT_DOUBLE_EQ(value_at(p, 100, G, G), 9);
  EXPECT_DOUBLE_EQ(value_at(p, 1000, G, G), 5);
  EXPECT_DOUBLE_EQ(value_at(p, 2000, G, G), 10);
  // Trend 1 + 0.001 x replaces the lower intercept.
  EXPECT_DOUBLE_EQ(value_at(p, 1000, 2000, 0), 5 + 1 + 2 - 10);
  const double missing[11] = {-10001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(value_at(regression_from_row(std::span<const double, 11>(missing)), 100), M);
}

TEST(Determinant3, ColumnsOfAKnownMatrix) {
  // det [[2, 1, 3], [0, 4, 5], [1, 0, 6]] (rows) = 2*24 - 1*(-5) + 3*(-4) = 41.
  const std::array<double, 4> p{0, 2, 0, 1}, q{0, 1, 4, 0}, r{0, 3, 5, 6};
  EXPECT_DOUBLE_EQ(determinant3(p, q, r), 41);
  EXPECT_DOUBLE_EQ(determinant3(p, p, r), 0);
}

}  // namespace
