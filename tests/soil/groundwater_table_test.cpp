// Baseflow law, rise and fall of the groundwater table and the groundwater
// head on a loam column.
#include "soil/groundwater_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "column_fixture.h"

namespace {

using column_test::ColumnFixture;

// The law B exp(d / kelsqlat): d = 0 gives B, d = -kelsqlat gives B / e,
// whatever the number of substeps and water steps it is spread over.
TEST(BaseflowLaw, SpreadsTheFactorOverSubstepsAndWaterSteps) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double distance, reciprocal;
    int substeps, water_steps;
    double expected_share;
  } cases[] = {
      {0.0, 1 / 0.5, 1, 1, 1.0},       {-0.5, 1 / 0.5, 1, 1, 0.367879441},
      {-0.5, 1 / 0.5, 4, 3, 0.367879441}, {0.0, 1 / 2.0, 6, 5, 1.0},
      {-3.0, 0.0, 2, 2, 1.0},          // negative kelsqlat: reciprocal 0, no decay
      {0.0, inf, 1, 1, 0.0},           // kelsqlat 0: no baseflow, not 0 x inf
      {-1.0, inf, 3, 2, 0.0},
  };
  const double factor = 2.5, f = 1000 * 600.0;
  for (const Case& c : cases) {
    const double q = groundwater::baseflow_rate(factor, c.distance, c.reciprocal, c.substeps,
                                                c.water_steps, f);
    ASSERT_TRUE(std::isfinite(q));
    EXPECT_NEAR(q * c.substeps * c.water_steps * f, factor * c.expected_share, 1e-8)
        << "d " << c.distance << " 1/k " << c.reciprocal;
  }
}

class TableFixture : public ::testing::Test, public ColumnFixture {
 public:
  TableFixture() : ColumnFixture(4, 0.1) {
    fc_.assign(6, 0.0);
    drain_.assign(6, 0.0);
    arrays.theta_fc = column_view(fc_.data(), 0);
    arrays.gw_drain_flux = column_view(drain_.data(), 0);
  }
  double field_capacity(int l) {
    return soil().theta_from_suction(l, groundwater::kFieldCapacitySuction);
  }
  // Water of the column [m].
  double column_storage() {
    double sum = 0;
    for (int l = 1; l <= 4; ++l) sum += col.theta[l] * col.thickness[l];
    return sum;
  }
  std::vector<double> fc_, drain_;
  groundwater::table_arrays arrays;
};

TEST_F(TableFixture, RisingTableFillsLayersFromBelowAndKeepsTheWater) {
  fill_theta(0.3);
  col.theta[4] = 0.43;  // already saturated: the water passes it
  const double dt = 3600;
  const double before = column_storage();
  // Free volume of layer 3 is 0.013 m; 0.02 m enter from below.
  const double rise = 0.02 / dt;
  groundwater::raise_table(rise, dt, 4, col);
  EXPECT_DOUBLE_EQ(col.theta[3], 0.43);
  EXPECT_NEAR(col.theta[2], 0.3 + 0.007 / 0.1, 1e-12);
  EXPECT_DOUBLE_EQ(col.theta[1], 0.3);
  EXPECT_EQ(col.gw_rise_flux[4], 0.0);
  EXPECT_EQ(col.gw_rise_flux[0], 0.0);
  EXPECT_NEAR(column_storage() - before, 0.02, 1e-12);
  EXPECT_NEAR(col.gw_rise_flux[3] + col.gw_rise_flux[2], rise, 1e-18);
  EXPECT_EQ(groundwater::find_groundwater_layer(4, col), 2);
}

TEST_F(TableFixture, SaturatedColumnPassesWaterFromBelowToTheSurface) {
  fill_theta(0.43);
  groundwater::raise_table(1e-6, 600, 4, col);
  EXPECT_DOUBLE_EQ(col.gw_rise_flux[0], 1e-6);
  for (int l = 1; l <= 4; ++l) EXPECT_DOUBLE_EQ(col.theta[l], 0.43);
  EXPECT_EQ(groundwater::find_groundwater_layer(4, col), 1);
}

TEST_F(TableFixture, FallingTablePassesLayersAtFieldCapacity) {
  fill_theta(0.43);
  const double fc = field_capacity(2);
  col.theta[2] = fc;  // cannot give baseflow
  const double dt = 600;
  const double q = 0.004 / dt;  // 4 mm: less than layer 3 holds above field capacity
  const groundwater::fall_result r = groundwater::lower_table(soil(), 2, q, dt, 4, col, arrays);
  EXPECT_EQ(r.layer, 3);
  EXPECT_DOUBLE_EQ(col.theta[2], fc);
  EXPECT_NEAR(col.theta[3], 0.43 - 0.04, 1e-12);
  EXPECT_DOUBLE_EQ(r.theta_in_layer, col.theta[3]);
  EXPECT_DOUBLE_EQ(drain_[3], q);
  EXPECT_EQ(r.unmet, 0.0);
  EXPECT_DOUBLE_EQ(fc_[2], fc);
}

TEST_F(TableFixture, FallingTableDrainsLayersToFieldCapacityAndReportsWhatIsMissing) {
  fill_theta(0.43);
  const double dt = 600;
  double available = 0;
  for (int l = 1; l <= 4; ++l) available += (0.43 - field_capacity(l)) * 0.1;
  const double q = (available + 0.001) / dt;
  const groundwater::fall_result r = groundwater::lower_table(soil(), 1, q, dt, 4, col, arrays);
  EXPECT_EQ(r.layer, 4);  // never below the column
  for (int l = 1; l <= 4; ++l) EXPECT_DOUBLE_EQ(col.theta[l], field_capacity(l));
  EXPECT_NEAR(r.unmet * dt, 0.001, 1e-12);
  double drained = 0;
  for (int l = 1; l <= 4; ++l) drained += drain_[l];
  EXPECT_NEAR((drained + r.unmet) * dt, q * dt, 1e-12);
}

TEST_F(TableFixture, GroundwaterLayerContentStopsAtFieldCapacity) {
  fill_theta(0.43);
  const double fc = field_capacity(3);
  EXPECT_DOUBLE_EQ(groundwater::groundwater_layer_content(soil(), 3, 0.4, -1e-6, 600, col, arrays),
                   0.4);
  EXPECT_NEAR(groundwater::groundwater_layer_content(soil(), 3, 0.4, 0.005 / 600, 600, col, arrays),
              0.35, 1e-12);
  EXPECT_DOUBLE_EQ(groundwater::groundwater_layer_content(soil(), 3, 0.4, 1.0, 600, col, arrays),
                   fc);
  EXPECT_DOUBLE_EQ(fc_[3], fc);
}

TEST_F(TableFixture, GroundwaterHeadInterpolatesInTheGroundwaterLayer) {
  fill_theta(0.3);
  fc_[3] = 0.23;
  // z: 0, -0.1, -0.2, -0.3, -0.4
  EXPECT_NEAR(groundwater::groundwater_head(3, 0.33, col, arrays), -0.3 + 0.1 * 0.5, 1e-12);
  EXPECT_DOUBLE_EQ(groundwater::groundwater_head(3, 0.43, col, arrays), -0.2);  // full layer
  EXPECT_DOUBLE_EQ(groundwater::groundwater_head(3, 0.2, col, arrays), -0.3);   // at or below fc
  col.theta[1] = 0.43;
  EXPECT_DOUBLE_EQ(groundwater::groundwater_head(1, 0.2, col, arrays), 0.0);  // saturated to top
}

}  // namespace
