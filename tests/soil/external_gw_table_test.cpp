// An external groundwater table imposed on the soil columns of the 3 x 4
// basin: the table falling 5 cm inside the deepest layer drains its
// drainable porosity (closed van Genuchten field capacity at 3.45 m), a
// missing external value moves nothing, and cells outside the basin get
// nodata.
#include <gtest/gtest.h>

#include "column_fixture.h"
#include "framework/domain_decomposition.h"
#include "framework/grid_pool.h"
#include "soil/soil_model_basin.h"

namespace {

class ExternalGroundwaterTable : public SoilModelBasinTest {};

TEST_F(ExternalGroundwaterTable, ColumnsFollowTheTableAndBalanceCountsTheWaterMoved) {
  auto m = build({});
  double*** theta = stack(*m, "theta");
  double*** z = stack(*m, "geodetic_heads");
  double** level = grid(*m, "groundwater_level");
  double** distance = grid(*m, "groundwater_distance");
  double** baseflow = grid(*m, "baseflow");
  double** external = grid(*m, "GWTableExtern");
  double** balance = grid(*m, "Balance");
  const double nodata = SubmodelBasin::kNodata;
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) {
      if (zone(r, c) == nodata) continue;
      // The table 0.1 m above the bottom of layer 10 (0.15 m thick).
      level[r][c] = 10;
      distance[r][c] = z[r][c][10] + 0.1 - z[r][c][0];
      baseflow[r][c] = 1.5;
      external[r][c] = z[r][c][10] + 0.05;
    }
  }
  external[3][4] = nodata;
  const double before = theta[1][1][10];
  m->set_external_gw_table();

  const double drainable = column_test::kThetaS - column_test::theta_at(3.45);
  EXPECT_NEAR(balance[1][1], -1000 * 0.05 * drainable, 1e-9);
  EXPECT_NEAR(theta[1][1][10], before - 0.05 * drainable / 0.15, 1e-12);
  EXPECT_EQ(level[1][1], 10);
  EXPECT_DOUBLE_EQ(distance[1][1], z[1][1][10] + 0.05 - z[1][1][0]);
  EXPECT_EQ(baseflow[1][1], 0.0);
  // No external value: nothing moves.
  EXPECT_EQ(balance[3][4], 0.0);
  EXPECT_EQ(baseflow[3][4], 1.5);
  // Outside the basin.
  EXPECT_EQ(balance[2][2], nodata);
  EXPECT_EQ(distance[2][2], nodata);
  m->release_with_storage(0);
}

}  // namespace
