// The hydraulic table against the closed van Genuchten (1980) / Mualem (1976)
// forms, with the loam of Carsel and Parrish (1988): theta_r 0.078, theta_s
// 0.43, alpha 3.6 1/m, n 1.56, tau 0.5.
#include "parameters/hydraulic_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr double kThetaR = 0.078;
constexpr double kThetaS = 0.43;
constexpr double kAlpha = 3.6;
constexpr double kN = 1.56;
constexpr double kM = 1.0 - 1.0 / kN;
constexpr double kTau = 0.5;

// The closed forms, written out here independently of the table code.
double vg_theta(double psi) {
  const double se = std::pow(1.0 + std::pow(kAlpha * psi, kN), -kM);
  return kThetaR + (kThetaS - kThetaR) * se;
}
double mualem_kr(double psi) {
  const double se = std::pow(1.0 + std::pow(kAlpha * psi, kN), -kM);
  const double b = 1.0 - std::pow(1.0 - std::pow(se, 1.0 / kM), kM);
  return std::sqrt(se) * b * b;
}

HydraulicTable loam() {
  HydraulicTable t;
  t.build_hydraulic_table(kThetaS, kThetaR, kAlpha, kN, kM, kTau);
  return t;
}

TEST(HydraulicTable, LoamReferenceValuesAtTableSuctions) {
  const HydraulicTable t = loam();
  // Published-style reference numbers for the loam.
  EXPECT_NEAR(t.theta_from_suction(1.2), 0.22781, 5e-6);
  EXPECT_NEAR(t.conductivity_from_theta(kThetaS, t.theta_from_suction(1.2)), 7.661e-4, 5e-7);
  EXPECT_NEAR(t.theta_from_suction(3.45), 0.16327, 5e-6);
  EXPECT_NEAR(t.conductivity_from_theta(kThetaS, t.theta_from_suction(3.45)), 2.383e-5, 5e-8);
  // Every table point from 1 mm up equals the closed form; 150 m is forced.
  for (int i = 4; i < HydraulicTable::kLast; ++i) {
    const double psi = HydraulicTable::kSuctions[i];
    SCOPED_TRACE(psi);
    EXPECT_NEAR(t.theta_from_suction(psi), vg_theta(psi), 1e-12);
    EXPECT_NEAR(t.conductivity_from_theta(kThetaS, vg_theta(psi)), mualem_kr(psi),
                1e-12 + 1e-9 * mualem_kr(psi));
  }
  EXPECT_EQ(t.theta_from_suction(150), kThetaR);
  EXPECT_GT(vg_theta(150), kThetaR);
  EXPECT_EQ(t.suction_points[0], 0.0);
}

TEST(HydraulicTable, RoundTripReturnsTheTableSuctions) {
  const HydraulicTable t = loam();
  for (int i = 4; i <= HydraulicTable::kLast; ++i) {
    const double psi = HydraulicTable::kSuctions[i];
    EXPECT_NEAR(t.suction_from_theta(t.theta_from_suction(psi)), psi, 1e-9 * psi) << psi;
  }
}

TEST(HydraulicTable, BetweenPointsTheErrorStaysWithinTheBracket) {
  const HydraulicTable t = loam();
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> log_psi(std::log(0.002), std::log(125.0));
  for (int n = 0; n < 2000; ++n) {
    const double psi = std::exp(log_psi(rng));
    int k = 1;
    while (HydraulicTable::kSuctions[k + 1] < psi) ++k;
    const double hi = vg_theta(HydraulicTable::kSuctions[k]);
    const double lo = vg_theta(HydraulicTable::kSuctions[k + 1]);
    const double theta = t.theta_from_suction(psi);
    ASSERT_LE(theta, hi) << psi;
    ASSERT_GE(theta, lo) << psi;
    // The chord of the closed form between the bracketing points.
    const double chord = hi + (psi - HydraulicTable::kSuctions[k]) /
                                  (HydraulicTable::kSuctions[k + 1] - HydraulicTable::kSuctions[k]) *
                                  (lo - hi);
    EXPECT_NEAR(theta, chord, 1e-12) << psi;
    EXPECT_LE(std::fabs(theta - vg_theta(psi)), hi - lo) << psi;
    const double back = t.suction_from_theta(vg_theta(psi));
    EXPECT_GE(back, HydraulicTable::kSuctions[k]) << psi;
    EXPECT_LE(back, HydraulicTable::kSuctions[k + 1]) << psi;
  }
}

TEST(HydraulicTable, EndsAndNarrowBrackets) {
  const HydraulicTable t = loam();
  const double theta_half_mm = vg_theta(0.0005);
  struct Case {
    double psi;
    double expected;
  };
  for (const Case& c : {Case{-1, kThetaS}, Case{0, kThetaS}, Case{0.0003, kThetaS},
                        Case{0.0007, theta_half_mm}, Case{150, kThetaR}, Case{200, kThetaR}}) {
    EXPECT_EQ(t.theta_from_suction(c.psi), c.expected) << c.psi;
  }
  // 1 to 2 mm is interpolated.
  const double mid = t.theta_from_suction(0.0015);
  EXPECT_NEAR(mid, (vg_theta(0.001) + vg_theta(0.002)) / 2, 1e-15);
  EXPECT_EQ(t.theta_from_suction(3.45), vg_theta(3.45));

  EXPECT_EQ(t.suction_from_theta(kThetaS), 0.0);
  EXPECT_EQ(t.suction_from_theta(0.5), 0.0);
  EXPECT_EQ(t.suction_from_theta(kThetaR), 150.0);
  EXPECT_EQ(t.suction_from_theta(0.01), 150.0);
  // Between theta(125) and theta_r: suctions between 125 and 150.
  const double between = (vg_theta(125) + kThetaR) / 2;
  EXPECT_NEAR(t.suction_from_theta(between), 137.5, 1e-9);

  EXPECT_EQ(t.conductivity_from_theta(kThetaS, kThetaS), 1.0);
  EXPECT_EQ(t.conductivity_from_theta(kThetaS, kThetaR), 0.0);
  EXPECT_EQ(t.conductivity_from_theta(kThetaS, 0.01), 0.0);
  // Above theta_max the water content counts as theta_max.
  const double cap = vg_theta(2.6);
  EXPECT_EQ(t.conductivity_from_theta(cap, 0.4), t.conductivity_from_theta(cap, cap));
  EXPECT_NEAR(t.conductivity_from_theta(cap, 0.4), mualem_kr(2.6), 1e-12);
}

// A bracket carried from an earlier lookup, valid, stale or out of range,
// never changes a result: every hinted lookup gives the bits of a fresh one,
// also for contents exactly at table points, and leaves a bracket that
// holds the content.
TEST(HydraulicTable, CarriedBracketsGiveTheFreshLookupsBits) {
  const HydraulicTable t = loam();
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> content(kThetaR - 0.01, kThetaS + 0.01);
  std::vector<double> contents;
  for (int n = 0; n < 3000; ++n) contents.push_back(content(rng));
  for (int i = 1; i <= HydraulicTable::kLast; ++i) {
    contents.push_back(t.theta_at_suction[i]);
    contents.push_back(std::nextafter(t.theta_at_suction[i], 1.0));
  }
  auto same = [](double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  };
  for (const int start : {-3, 0, 1, 2, 15, 29, 30, 31}) {
    int suction_bracket = start;
    int conductivity_bracket = start;
    for (const double theta : contents) {
      SCOPED_TRACE(testing::Message() << "start " << start << ", theta " << theta);
      int fresh = 0;
      ASSERT_TRUE(same(t.suction_from_theta(theta, suction_bracket),
                       t.suction_from_theta(theta, fresh)));
      fresh = 0;
      ASSERT_TRUE(same(t.conductivity_from_theta(0.4, theta, conductivity_bracket),
                       t.conductivity_from_theta(0.4, theta, fresh)));
      if (theta > kThetaR && theta < t.theta_at_suction[1]) {
        ASSERT_LE(t.theta_at_suction[suction_bracket], theta);
        ASSERT_GT(t.theta_at_suction[suction_bracket - 1], theta);
      }
    }
  }
}

// The lookups start their bracket search from a bin index; whatever the
// soil, they must give the bits of the plain definition: the bracket found
// by walking the table point by point, then the same interpolation formula.
// Soils from a sand to a clay (Carsel and Parrish 1988), plus a table filled
// by hand without its index, at random contents and suctions, at every table
// point and next to it.
TEST(HydraulicTable, IndexedLookupsGiveThePlainBracketsBits) {
  struct Soil {
    double theta_s, theta_r, alpha, n;
  };
  const Soil soils[] = {{0.43, 0.045, 14.5, 2.68},   // sand
                        {0.43, 0.078, 3.6, 1.56},    // loam
                        {0.45, 0.067, 2.0, 1.41},    // silt loam
                        {0.38, 0.068, 0.8, 1.09},    // clay
                        {0.2, 0.02, 2.0, 1.3}};      // the example's shallow subsoil
  auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  std::vector<HydraulicTable> tables;
  for (const Soil& s : soils) {
    HydraulicTable t;
    t.build_hydraulic_table(s.theta_s, s.theta_r, s.alpha, s.n, 1 - 1 / s.n, 0.5);
    tables.push_back(t);
  }
  HydraulicTable by_hand = tables[1];
  by_hand.content_bin_start.fill(0);
  by_hand.suction_bin_start.fill(0);
  by_hand.content_bin_scale = 0;
  tables.push_back(by_hand);
  std::mt19937 rng(5);
  for (const HydraulicTable& t : tables) {
    const double low = t.theta_at_suction[HydraulicTable::kLast];
    const double high = t.theta_at_suction[1];
    std::vector<double> contents, suctions;
    std::uniform_real_distribution<double> content(low, high);
    std::uniform_real_distribution<double> log_psi(std::log(1e-4), std::log(150.0));
    for (int n = 0; n < 4000; ++n) {
      contents.push_back(content(rng));
      suctions.push_back(std::exp(log_psi(rng)));
    }
    for (int i = 1; i <= HydraulicTable::kLast; ++i) {
      for (const double d : {-1.0, 0.0, 1.0}) {
        contents.push_back(std::nextafter(t.theta_at_suction[i], t.theta_at_suction[i] + d));
        suctions.push_back(std::nextafter(t.suction_points[i], t.suction_points[i] + d));
      }
    }
    for (const double theta : contents) {
      if (!(theta > low && theta < high)) continue;
      int j = 2;
      while (t.theta_at_suction[j] > theta) ++j;
      const double psi = t.suction_points[j] + (theta - t.theta_at_suction[j]) /
                                                   (t.theta_at_suction[j - 1] - t.theta_at_suction[j]) *
                                                   (t.suction_points[j - 1] - t.suction_points[j]);
      ASSERT_TRUE(same(t.suction_from_theta(theta), psi)) << theta;
      j = 2;
      while (t.theta_points[j] > theta) ++j;
      const double kr = t.conductivity_points[j] + (theta - t.theta_points[j]) /
                                                       (t.theta_points[j - 1] - t.theta_points[j]) *
                                                       (t.conductivity_points[j - 1] - t.conductivity_points[j]);
      ASSERT_TRUE(same(t.conductivity_from_theta(1.0, theta), kr)) << theta;
    }
    for (const double psi : suctions) {
      if (!(psi > 0 && psi < t.suction_points[HydraulicTable::kLast])) continue;
      int hi = 2;
      while (t.suction_points[hi] < psi) ++hi;
      const double width = t.suction_points[hi] - t.suction_points[hi - 1];
      const double share = width < 0.001 ? 0.0 : (psi - t.suction_points[hi - 1]) / width;
      const double theta = t.theta_at_suction[hi - 1] +
                           share * (t.theta_at_suction[hi] - t.theta_at_suction[hi - 1]);
      ASSERT_TRUE(same(t.theta_from_suction(psi), theta)) << psi;
    }
  }
}

}  // namespace
