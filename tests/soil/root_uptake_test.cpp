// Withdrawal of root uptake: drying limits above the table and the source
// layers below it; the booked uptake always equals the water removed.
#include "soil/root_uptake.h"

#include <gtest/gtest.h>

#include <vector>

#include "column_fixture.h"
#include "soil/groundwater_table.h"

namespace {

class UptakeColumn : public ::testing::Test, public column_test::ColumnFixture {
 public:
  UptakeColumn() : ColumnFixture(6, 0.1), uptake_(8, 0.0), demand_(8, 0.0) {}
  column_view uptake() { return column_view(uptake_.data(), 0); }
  column_view demand() { return column_view(demand_.data(), 0); }
  double fc(int l) { return soil().theta_from_suction(l, groundwater::kFieldCapacitySuction); }
  // The check every case shares: booked uptake per layer is what it lost.
  void expect_booked_equals_removed(const std::vector<double>& before, double total, double dt) {
    double booked = 0;
    for (int l = 1; l <= 6; ++l) {
      EXPECT_NEAR(uptake_[l] * dt, (before[l] - col.theta[l]) * col.thickness[l], 1e-15) << l;
      booked += uptake_[l];
    }
    EXPECT_NEAR(total, booked, 1e-18);
  }
  std::vector<double> contents() { return {col.theta.zero(), col.theta.zero() + 7}; }
  std::vector<double> uptake_, demand_;
};

TEST_F(UptakeColumn, LayersDriedBelowZeroStopAtZeroOrResidual) {
  fill_theta(0.2);
  const double dt = 3600;
  // Layer 1 would lose 0.03 m of 0.02 m; layer 2 likewise.
  uptake_[1] = uptake_[2] = 0.03 / dt;
  uptake_[3] = 0.005 / dt;
  const auto before = contents();
  const double total = withdraw_root_uptake(soil(), 3, 6, dt, uptake(), demand(), col);
  EXPECT_EQ(col.theta[1], 0.0);
  EXPECT_DOUBLE_EQ(col.theta[2], col.theta_res[2]);
  EXPECT_NEAR(col.theta[3], 0.15, 1e-12);
  expect_booked_equals_removed(before, total, dt);
}

TEST_F(UptakeColumn, RootsBelowTheTableDrawOnSourcesDownToFieldCapacity) {
  fill_theta(0.43);
  const double dt = 3600;
  const int g = 3;
  // Each source holds (0.43 - fc) 0.1 m above field capacity (about 1.5 cm).
  const double above_fc = (0.43 - fc(3)) * 0.1;
  uptake_[4] = 1.5 * above_fc / dt;  // exhausts layer 3, takes the rest from 4
  uptake_[5] = 1.0 * above_fc / dt;  // 4 has half left, then 5 gives the other half
  const auto before = contents();
  const double total = withdraw_root_uptake(soil(), 5, g, dt, uptake(), demand(), col);
  EXPECT_DOUBLE_EQ(col.theta[3], fc(3));
  EXPECT_DOUBLE_EQ(col.theta[4], fc(4));
  EXPECT_NEAR(col.theta[5], 0.43 - 0.5 * above_fc / 0.1, 1e-12);
  EXPECT_DOUBLE_EQ(col.theta[6], 0.43);  // beyond the root layers
  expect_booked_equals_removed(before, total, dt);
  EXPECT_NEAR(total * dt, 2.5 * above_fc, 1e-12);
}

TEST_F(UptakeColumn, DemandTheSourcesCannotMeetStaysUnmet) {
  const double dt = 3600;
  for (int l = 1; l <= 6; ++l) col.theta[l] = fc(l) + 0.001;  // 0.1 mm above fc each
  uptake_[5] = 0.01 / dt;
  uptake_[6] = 0.01 / dt;
  const auto before = contents();
  const double total = withdraw_root_uptake(soil(), 6, 4, dt, uptake(), demand(), col);
  for (int l = 4; l <= 6; ++l) EXPECT_DOUBLE_EQ(col.theta[l], fc(l));
  expect_booked_equals_removed(before, total, dt);
  EXPECT_NEAR(total * dt, 3 * 0.0001, 1e-12);
}

}  // namespace
