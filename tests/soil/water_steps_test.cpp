// Water and heat steps of a substep, and the snow share of the input.
#include "soil/water_steps.h"

#include <gtest/gtest.h>

#include <cmath>

#include "column_fixture.h"

namespace {

TEST(CombineHeatSteps, EveryWaterStepHoldsWholeHeatSteps) {
  struct Case {
    int heat_count, water;
    int expected_water, expected_heat;
  } cases[] = {
      {5, 2, 2, 6},  // three heat steps per water step
      {6, 2, 2, 8},  // four per water step, not six in all
      {4, 2, 4, 4},  // more water steps, one heat step each
      {3, 2, 3, 3},
      {1, 2, 2, 2},
      {1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    const water_steps::partition p = water_steps::combine_heat_steps(c.heat_count, c.water);
    EXPECT_EQ(p.water, c.expected_water) << c.heat_count << " " << c.water;
    EXPECT_EQ(p.heat, c.expected_heat) << c.heat_count << " " << c.water;
    EXPECT_EQ(p.heat % p.water, 0);
  }
}

class DynamicSteps : public ::testing::Test, public column_test::ColumnFixture {
 public:
  DynamicSteps() : ColumnFixture(5, 0.1, "ksat = 1e-7;") {}
};

TEST_F(DynamicSteps, DryColumnWithoutInputTakesOneStepAndWetColumnWithInputMany) {
  const double substep = 3600;
  fill_theta(0.09);  // close to the residual content: conductivity ~ 0
  EXPECT_EQ(water_steps::dynamic_water_steps(soil(), nullptr, 0, 1, 5, false, substep, 60, col),
            1);
  fill_theta(0.43);
  // dz / Ks = 0.1 / 1e-7 = 1e6 s: longer than the substep, one step.
  EXPECT_EQ(water_steps::dynamic_water_steps(soil(), nullptr, 0, 1, 5, true, substep, 60, col),
            1);
  soil().ksat.assign(soil().ksat.size(), 1e-4);  // dz / Ks = 1000 s
  EXPECT_EQ(water_steps::dynamic_water_steps(soil(), nullptr, 0, 1, 5, true, substep, 60, col),
            4);
  // The minimum step bounds the count.
  EXPECT_EQ(water_steps::dynamic_water_steps(soil(), nullptr, 0, 1, 5, true, substep, 1800, col),
            2);
  // Layers at and below the groundwater layer do not count.
  EXPECT_EQ(water_steps::dynamic_water_steps(soil(), nullptr, 0, 1, 1, true, substep, 60, col),
            1);
}

TEST(SnowRunoff, MoreThanTenMillimetresOfSolidSnowDivertsTheShare) {
  EXPECT_EQ(water_steps::snow_runoff(true, false, 10.0, 5.0, 0.3), 0.0);
  EXPECT_NEAR(water_steps::snow_runoff(true, false, 10.1, 5.0, 0.3), 1.5, 1e-12);
  EXPECT_EQ(water_steps::snow_runoff(true, true, 50.0, 5.0, 0.3), 0.0);   // layered snow
  EXPECT_EQ(water_steps::snow_runoff(false, false, 50.0, 5.0, 0.3), 0.0);  // no snow grid
  EXPECT_EQ(water_steps::snow_runoff(true, false, 50.0, 0.0, 0.3), 0.0);
}

}  // namespace
