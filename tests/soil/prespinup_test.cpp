// Soil temperature pre-spin-up of one cell: degree days by day, and the
// initial profile from TTOP and the geothermal gradient, with hand-worked
// conductivities of a dry soil ((1 - phi) lambda_s plus the air term).
#include "soil/prespinup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soil/snow_layers.h"
#include "support/diag_capture.h"

namespace {

class Prespinup : public DiagCapture, public ::testing::Test {
 protected:
  // n layers of the given thickness, theta_sat 0.4, lambda_s 2.
  void make(int n, double dz) {
    soil_.init(1);
    soil_.parse_multiple_horizons(
        diag_,
        "1 soil { method = MultipleHorizons; layers = " + std::to_string(n) +
            "; thickness = " + std::to_string(dz) +
            "; theta_sat = 0.4; theta_res = 0.05; alpha = 3; Par_n = 1.5; ksat = 1e-6; "
            "DryThermalConduct = 2 }",
        "MultipleHorizons");
    theta_.assign(static_cast<std::size_t>(n) + 1, 0.0);  // dry
    z_.assign(static_cast<std::size_t>(n) + 1, 0.0);
    z_[0] = 100;
    for (int l = 1; l <= n; ++l) z_[static_cast<std::size_t>(l)] = z_[static_cast<std::size_t>(l - 1)] - dz;
    t_.assign(static_cast<std::size_t>(n) + 1, -9999.0);
    in.soil = &soil_;
    in.n = n;
    in.theta = theta_.data();
    in.z = z_.data();
  }
  SoilRecord soil_;
  std::vector<double> theta_, z_, t_;
  prespinup::profile_inputs in;
};

constexpr double kDryLambda = 0.6 * 2 + 0.0262 * 0.4;  // dry: (1 - phi) lambda_s + air term

TEST_F(Prespinup, RepresentativeLayerFromTheFirstMetre) {
  struct entry {
    int n;
    double dz;
    int k, r;
  };
  for (const entry& e : {entry{20, 0.1, 10, 3}, entry{4, 0.3, 4, 1}, entry{3, 0.2, 3, 1},
                         entry{40, 0.05, 20, 6}}) {
    make(e.n, e.dz);
    int k = 0;
    EXPECT_EQ(prespinup::representative_layer(soil_, e.n, &k), e.r) << e.n << " x " << e.dz;
    EXPECT_EQ(k, e.k) << e.n << " x " << e.dz;
  }
}

TEST_F(Prespinup, PermafrostProfileFromTtopWithTheGeothermalGradientBelow) {
  make(20, 0.1);
  in.mean_air = -4;
  in.thawing_degree_days = 1000;
  in.freezing_degree_days = 2000;
  in.n_thawing = 0.9;
  in.n_freezing = 0.5;
  const double top = prespinup::profile(in, t_.data());
  // Equal conductivities thawed and frozen in dry ground: (0.9 x 1000 - 0.5 x 2000) / 365.
  EXPECT_NEAR(top, (900.0 - 1000.0) / 365, 1e-12);
  EXPECT_DOUBLE_EQ(t_[10], top);
  for (int l = 11; l <= 20; ++l) {
    EXPECT_NEAR(t_[static_cast<std::size_t>(l)] - t_[static_cast<std::size_t>(l - 1)],
                0.1 * 0.06 / kDryLambda, 1e-12) << l;
  }
  EXPECT_DOUBLE_EQ(t_[0], -4);
  EXPECT_NEAR(t_[5], -4 + 0.5 * (top + 4), 1e-12);  // half way down to layer 10's bottom
}

TEST_F(Prespinup, WithoutFreezingTheProfileStartsAtTheMeanAirTemperature) {
  make(5, 0.2);
  in.mean_air = 6;
  in.thawing_degree_days = 2200;
  in.freezing_degree_days = 0;
  in.heat_flux = 0.1;
  EXPECT_GT(prespinup::profile(in, t_.data()), 0);
  EXPECT_DOUBLE_EQ(t_[1], 6);
  EXPECT_NEAR(t_[5], 6 + 4 * 0.2 * 0.1 / kDryLambda, 1e-12);
}

TEST(PrespinupDays, DaysCloseAtMidnightAndEnterTheDegreeDays) {
  EXPECT_TRUE(prespinup::closes_day(23, 0, 1));
  EXPECT_FALSE(prespinup::closes_day(22, 0, 1));
  EXPECT_FALSE(prespinup::closes_day(23, 30, 1));
  EXPECT_TRUE(prespinup::closes_day(0, 0, 24));  // every daily step closes a day
  prespinup::cell_sums s;
  // Day 1 at a mean of -3, day 2 at +2, in hourly steps.
  for (int day = 0; day < 2; ++day) {
    for (int hour = 0; hour < 24; ++hour) {
      const double air = (day == 0 ? -3.0 : 2.0) + (hour < 12 ? 1.0 : -1.0);
      prespinup::add_step(s, air, prespinup::closes_day(hour, 0, 1), hour + 1);
    }
  }
  EXPECT_DOUBLE_EQ(s.freezing_degree_days, 3);
  EXPECT_DOUBLE_EQ(s.thawing_degree_days, 2);
  EXPECT_DOUBLE_EQ(s.daily, 0);
  EXPECT_DOUBLE_EQ(s.annual, 24 * -3.0 + 24 * 2.0);
  // 8766 hourly steps are one year; no step is no period.
  EXPECT_DOUBLE_EQ(prespinup::period_years(8766, 60), 1.0);
  EXPECT_FALSE(prespinup::period_usable(0, 0));
  EXPECT_TRUE(prespinup::period_usable(24, prespinup::period_years(24, 60)));
}

}  // namespace
