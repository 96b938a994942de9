// Initial soil column: cold and groundwater starts against the closed-form
// van Genuchten (1980) retention curve, the clamp of the unsaturated layer
// count and the groundwater search.
#include "soil/richards_soil_initial_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/diag_capture.h"

namespace {

constexpr double kThetaS = 0.43, kThetaR = 0.078, kAlpha = 3.6, kN = 1.56;
constexpr double kThickness = 0.15;

// van Genuchten (1980): theta(psi) = theta_r + (theta_s - theta_r) / (1 + (alpha psi)^n)^(1 - 1/n).
double van_genuchten(double psi) {
  return kThetaR + (kThetaS - kThetaR) / std::pow(1 + std::pow(kAlpha * psi, kN), 1 - 1 / kN);
}

class InitialColumnTest : public ::testing::Test, protected DiagCapture {
 protected:
  SoilRecord soil(int layers) {
    SoilRecord r;
    r.init(1);
    r.parse_multiple_horizons(
        diag_,
        "1 loam { method = MultipleHorizons; layers = " + std::to_string(layers) +
            "; thickness = 0.15; ksat = 2.0e-5; theta_sat = 0.43; theta_res = 0.078; "
            "alpha = 3.6; Par_n = 1.56; }",
        "MultipleHorizons");
    return r;
  }
};

TEST_F(InitialColumnTest, ColdStartIsHydrostaticAboveTheMiddleOfLayerKPlusOne) {
  const SoilRecord s = soil(10);
  ASSERT_EQ(s.layer_count, 10);
  ASSERT_DOUBLE_EQ(s.thickness[1], kThickness);
  const int k = cold_start_unsaturated_layers(10, 3);
  ASSERT_EQ(k, 4);
  const column_start col = initial_column(s, 10, 500.0, k, true, 0);
  EXPECT_DOUBLE_EQ(col.theta[0], kThetaS);
  for (int l = 1; l <= 4; ++l) {
    const double height = (5 - l) * kThickness;  // middle of l above middle of layer 5
    // The tables interpolate linearly between 30 suctions.
    EXPECT_NEAR(col.theta[l], van_genuchten(height), 0.004) << "layer " << l;
    // Hydrostatic: every unsaturated head equals the middle of layer 5.
    EXPECT_NEAR(col.heads[l], 500.0 - 4.5 * kThickness, 0.01) << "layer " << l;
  }
  for (int l = 5; l <= 10; ++l) {
    EXPECT_DOUBLE_EQ(col.theta[l], kThetaS);
    EXPECT_DOUBLE_EQ(col.heads[l], 500.0 - (l - 0.5) * kThickness);
  }
  EXPECT_DOUBLE_EQ(col.heads[0], 500.0);
  // The table stands at the top of layer 5.
  EXPECT_EQ(col.groundwater_level, 5);
  EXPECT_NEAR(col.groundwater_distance, -4 * kThickness, 1e-12);
  EXPECT_DOUBLE_EQ(col.theta_in_gwlevel, col.theta[4]);
}

TEST_F(InitialColumnTest, UnsaturatedLayerCounts) {
  // ini_gw_level up to 1 would leave no layer below the table: kept at n - 1.
  EXPECT_EQ(cold_start_unsaturated_layers(10, 1), 9);
  EXPECT_EQ(cold_start_unsaturated_layers(10, 0.5), 9);
  // A divisor so small that the quotient no int holds: still n - 1.
  EXPECT_EQ(cold_start_unsaturated_layers(10, 1e-300), 9);
  EXPECT_EQ(cold_start_unsaturated_layers(10, 4e-9), 9);
  EXPECT_EQ(cold_start_unsaturated_layers(1, 3), 0);
  const std::vector<double> z = layer_bottoms(soil(10), 10, 0);
  EXPECT_EQ(groundwater_start_unsaturated_layers(z, 10, 0.05), 0);   // within the top layer
  EXPECT_EQ(groundwater_start_unsaturated_layers(z, 10, 0.40), 2);   // bottoms 0.15, 0.30 above
  EXPECT_EQ(groundwater_start_unsaturated_layers(z, 10, 9.0), 9);    // below the column
}

TEST_F(InitialColumnTest, SaturatedColumnsKeepTheTableAtTheBottomLayer) {
  // A one-layer column starts saturated; a fully saturated ten-layer column
  // (groundwater start with k = 0) puts the table at layer 1 and keeps the
  // distance read from the file.
  const column_start one = initial_column(soil(1), 1, 10.0, 0, true, 0);
  EXPECT_DOUBLE_EQ(one.theta[1], kThetaS);
  EXPECT_EQ(one.groundwater_level, 1);
  EXPECT_NEAR(one.groundwater_distance, -kThickness, 1e-12);

  const column_start full = initial_column(soil(10), 10, 10.0, 0, false, -0.05);
  for (int l = 1; l <= 10; ++l) EXPECT_DOUBLE_EQ(full.theta[l], kThetaS);
  EXPECT_EQ(full.groundwater_level, 1);
  EXPECT_DOUBLE_EQ(full.groundwater_distance, -0.05);
}

}  // namespace
