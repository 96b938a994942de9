// Depth integrals and means of a layer quantity against exact integrals of a
// three-layer column; the flux across the lower boundary of the unsaturated
// column for a table that stays in its layer, falls, rises or is imposed.
#include <gtest/gtest.h>

#include <vector>

#include "tests/soil/column_fixture.h"

using namespace column_test;
using hydraulics::boundary_flux_inputs;

namespace {

// Layers of 0.1, 0.2 and 0.3 m holding 0.3, 0.2 and 0.1 (theta_s 0.43).
TEST(MeanOverDepth, ExactIntegralsAndMeansOfAThreeLayerColumn) {
  ColumnFixture c(3, 0.1);
  const std::vector<double> thickness = {0, 0.1, 0.2, 0.3};
  const std::vector<double> values = {0, 0.3, 0.2, 0.1};
  const const_column_view dz(thickness.data(), 0), v(values.data(), 0);
  struct Case {
    const char* name;
    int mode;
    double upper, lower, expected, tolerance;
  };
  const double s = kThetaS;
  const Case cases[] = {
      {"partial layers at both ends", 1, 0.05, 0.45, 0.3 * 0.05 + 0.2 * 0.2 + 0.1 * 0.15, 1e-15},
      {"mean over partial layers", 0, 0.05, 0.45, (0.3 * 0.05 + 0.2 * 0.2 + 0.1 * 0.15) / s / 0.4, 1e-14},
      {"integral within one layer", 1, 0.12, 0.25, 0.2 * 0.13, 1e-15},
      {"mean within one layer", 0, 0.12, 0.25, 0.2 / s, 1e-14},
      {"the first layer exactly", 1, 0, 0.1, 0.03, 1e-15},
      {"9999: the whole column", 1, 0, 9999, 0.1, 1e-8},
      {"mean of the whole column", 0, 0, 9999, 0.1 / s / 0.6, 1e-8},
      {"below the column: the whole column", 1, 0, 2.0, 0.1, 1e-8},
      {"equal limits", 1, 0.2, 0.2, 1.0, 0},
      {"equal limits, mean", 0, 0.3, 0.3, 1.0, 0},
      {"lower limit 0", 1, 0, 0, -9999, 0},
      {"lower limit negative", 0, 0, -1, -9999, 0},
      {"upper limit above the surface", 1, -0.001, 0.3, -9999, 0},
  };
  for (const Case& k : cases) {
    EXPECT_NEAR(hydraulics::mean_over_depth(c.ctx, 1, dz, v, k.mode, k.upper, k.lower), k.expected,
                k.tolerance)
        << k.name;
  }
}

// Four layers of 0.25 m (boundaries 0, -0.25, -0.5, -0.75, -1); f = 1000 dt.
class LowerBoundaryTest : public ::testing::Test, public ColumnFixture {
 protected:
  LowerBoundaryTest() : ColumnFixture(4, 0.25) {
    fill_theta(0.43);
    in.dt = 3600;
    in.f = 3.6e6;
  }
  double flux() { return hydraulics::groundwater_boundary_flux(ctx, cell, in, col, river); }
  boundary_flux_inputs in;
  river_totals river;
};

TEST_F(LowerBoundaryTest, TableWithinItsLayer) {
  // Layer 2 saturated below the table at h, u above it; its mean content is
  // theta' = (0.1 * 0.43 + 0.15 u) / 0.25 for a table at -0.4.
  col.theta_old[2] = 0.30;
  col.theta[2] = 0.35;
  in.stored_layer = in.current_layer = 2;
  auto unsaturated = [](double mean) { return (0.25 * mean - 0.1 * 0.43) / 0.15; };
  // Rising 5 cm: the start content describes the layer at the lower table.
  in.start_head = -0.4;
  in.current_head = -0.35;
  EXPECT_NEAR(flux(), (0.43 - unsaturated(0.30)) * 0.05 * 1000, 1e-9);
  // Falling 5 cm: the current content describes it.
  in.start_head = -0.35;
  in.current_head = -0.4;
  EXPECT_NEAR(flux(), -(0.43 - unsaturated(0.35)) * 0.05 * 1000, 1e-9);
  // A table at the top of the layer has no unsaturated part: no change.
  in.start_head = in.current_head = -0.25;
  EXPECT_EQ(flux(), 0.0);
}

TEST_F(LowerBoundaryTest, TableFallingIntoALowerLayer) {
  // From layer 2 (table at -0.4, layer 2 at 0.35 now) into layer 3, which
  // lost 0.05 of its content.
  col.theta[2] = 0.35;
  col.theta[3] = 0.38;
  in.stored_layer = 2;
  in.current_layer = 3;
  in.start_head = -0.4;
  EXPECT_NEAR(flux(), (0.43 - 0.35) * (-0.5 + 0.4) * 1000 + (0.38 - 0.43) * 0.25 * 1000, 1e-9);
}

TEST_F(LowerBoundaryTest, TableRisingIntoAnUpperLayer) {
  // From layer 3 into layer 2 (table now at -0.3); layer 2 received 1e-6 m/s
  // from the rise during the step, layer 3 gained 0.03.
  col.theta[2] = 0.35;
  col.gw_rise_flux[2] = 1e-6;
  col.theta_old[3] = 0.40;
  in.stored_layer = 3;
  in.current_layer = 2;
  in.current_head = -0.3;
  const double before_rise = 0.35 - 3600 * 1e-6 / 0.25;
  EXPECT_NEAR(flux(), (0.43 - before_rise) * (-0.3 + 0.5) * 1000 + 0.03 * 0.25 * 1000, 1e-9);
}

TEST_F(LowerBoundaryTest, BaseflowSurfaceRiseAndRiverExchangeAreAdded) {
  cell_grid baseflow;
  baseflow.value = 1e-7;
  ctx.baseflow = baseflow.grid();
  col.gw_rise_flux[0] = 2e-7;
  river = {1e-7, 4e-7};
  in.stored_layer = in.current_layer = 2;
  in.start_head = in.current_head = -0.4;
  EXPECT_NEAR(flux(), 3.6e6 * 3e-7, 1e-9);
  ctx.groundwater_flow = true;
  EXPECT_NEAR(flux(), 3.6e6 * 6e-7, 1e-9);
}

TEST_F(LowerBoundaryTest, ExternalTableTakesTheFluxIntoTheGroundwaterLayer) {
  ctx.external_gw_table = true;
  col.q_down[2] = -2e-6;
  in.current_layer = 1;
  EXPECT_EQ(flux(), 0.0);
  in.current_layer = 3;
  EXPECT_NEAR(flux(), 3.6e6 * 2e-6, 1e-9);
}

}  // namespace
