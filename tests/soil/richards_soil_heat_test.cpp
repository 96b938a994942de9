// Heat transfer of the soil model on the 3 x 4 basin: the grids and stacks
// it registers, the computed lower boundary, the first-step temperature
// profile, steps with the solver's heat steps, and the soil-temperature
// pre-spin-up with its failures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/domain_decomposition.h"
#include "framework/grid_pool.h"
#include "parameters/landuse_record.h"
#include "soil/richards_soil_heat.h"
#include "soil/soil_model_basin.h"

namespace {

constexpr double kNodata = SubmodelBasin::kNodata;
constexpr int kLayers = 10;
constexpr double kThickness = 0.15;
constexpr double kBase = 12.0, kLapse = -0.005;  // lower boundary: 12 C - 0.5 C per 100 m

double surface(int r, int c) { return 2000.0 - 10 * r - c; }

// "[heat_transfer]" with the given method; dry thermal values come from
// the section (the soil entry has none).
std::string heat_section(int method) {
  std::string s = "1 switch\n" + std::to_string(method) + " method\n0\n0\n";
  s += std::to_string(kBase) + "\n" + std::to_string(kLapse) + "\n";
  s += "800\n1500\n2.0\n1e-10\n0.5562\n2.33\n4187\n1940\n2090\n334000\n1000\n1.22\n0.5\n";
  s += "60\n1800\n1\n1\n";
  s += "temp.txt\ntemper.stat 0\ntemper.stk\n0\nthaw.asc\n0\nse.stk\n0\n";
  return s;
}

class SoilHeat : public SoilModelBasinTest {
 protected:
  void SetUp() override {
    basin3x4_.set_section("heat_transfer", heat_section(11));
    basin3x4_.add_grid("precipitation", [](int, int) { return 2.0; });
  }
  void add_air(double celsius) {
    basin3x4_.add_grid("temperature", [celsius](int, int) { return celsius; });
  }
  std::string pool_name(int index) { return basin3x4_.pool()[index].identifier; }
  bool output_exists(const std::string& name) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (e.path().filename() == name) return true;
    }
    return false;
  }
};

TEST_F(SoilHeat, RegistersItsGridsInOrderAndStartsFromAirAndLowerBoundary) {
  add_air(8);
  // Grass on every cell: the n-factor comes from the cell's land use.
  double** landuse = basin3x4_.grid("landuse1");
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) landuse[r][c] = zone(r, c) == kNodata ? kNodata : 1;
  }
  std::vector<LanduseRecord> landuse_table(2);
  landuse_table[0].set_code(1);
  landuse_table[1].parse_entry(
      diag_,
      "1 grass { method = VariableDayCount; JulDays = 1, 180, 366; Albedo = 0.2 0.25 0.2; "
      "rsc = 80 50 80; LAI = 1 4 1; Z0 = 0.02 0.1 0.02; VCF = 0.6 0.9 0.6; "
      "RootDepth = 0.2 0.4 0.2; AltDep = 0 0 0; RootDist = 1; TReduWet = 0.95; HReduDry = 3.45; }",
      "VariableDayCount");
  basin3x4_.raw_context().landuse_table = landuse_table.data();
  auto m = build({});
  // The temperature grids sit between the soil state entries.
  const int heads = m->own_index("hydraulic_heads");
  EXPECT_EQ(pool_name(heads + 1), "T_Lower_Boundary_Condition");
  EXPECT_EQ(pool_name(heads + 2), "Soil_Temperature_Stack");
  EXPECT_EQ(pool_name(heads + 3), "baseflow");
  EXPECT_EQ(pool_name(m->own_index("q_down") + 1), "Soil_SE_Stack");
  EXPECT_EQ(pool_name(m->own_index("infiltration_saturation") + 1), "ThawDepthTMod");
  // No groundwater conductivity grids: no frozen ground below the table.
  EXPECT_EQ(m->own_index("frozenSoilInGroundwater"), 0);
  EXPECT_TRUE(output_exists("T_Lower_Boundary_Condition_000"));

  double** lower = grid(*m, "T_Lower_Boundary_Condition");
  EXPECT_DOUBLE_EQ(lower[3][4], kBase + kLapse * surface(3, 4));
  EXPECT_EQ(lower[2][2], kNodata);
  // The soil table got the set-up's dry values.
  EXPECT_DOUBLE_EQ(soil_[1].DryThermalConduct[1], 2.0);
  EXPECT_TRUE(m->heat_state().profile_pending);

  m->set_substep_count(2);
  m->select_input_grid(0);
  int code = -1;
  m->init_tracers(code, 0, nullptr, nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  try {
    m->run_before_substeps(0, 1, 1, 10, 2019);
  } catch (int thrown) {
    FAIL() << thrown << console_.str();
  }
  EXPECT_FALSE(m->heat_state().profile_pending);
  // Linear in depth between the air (8 C) at the surface and the lower
  // boundary at the bottom, taken at each layer's mid-point.
  double*** t = stack(*m, "Soil_Temperature_Stack");
  const double below = lower[1][3];
  EXPECT_DOUBLE_EQ(t[1][3][0], below);
  for (int k = 1; k <= kLayers; ++k) {
    const double h = (k - 0.5) / kLayers;
    EXPECT_NEAR(t[1][3][k], h * below + (1 - h) * 8.0, 1e-9) << k;
  }
  EXPECT_EQ(t[2][2][1], kNodata);

  // Steps with heat transfer: the warm air warms the top layer, nothing
  // freezes, so no thaw front.
  const double top_before = t[1][3][1];
  for (int step = 1; step <= 3; ++step) {
    if (step > 1) m->run_before_substeps(0, step, 1, 10, 2019);
    for (int i = 1; i <= 2; ++i) {
      try {
        m->run_substep();
      } catch (int thrown) {
        FAIL() << thrown << console_.str();
      }
    }
    m->run_after_substeps(0, step, 1, 10, 2019);
  }
  EXPECT_NE(t[1][3][1], top_before);
  EXPECT_DOUBLE_EQ(grid(*m, "ThawDepthTMod")[1][3], 0);
  double*** liquid = stack(*m, "Soil_SE_Stack");
  EXPECT_DOUBLE_EQ(liquid[1][3][1], 1);
  m->release_with_storage(0);
}

TEST_F(SoilHeat, WithoutAirTemperatureTheSetUpFails) {
  int code = -1;
  auto m = build({}, code);
  EXPECT_EQ(code, 33);
}

// Two days of hourly steps at +5 C: no freezing degree days, so the profile
// starts at the mean air temperature and rises with depth by the
// geothermal step dz G / lambda of each layer; the main run starts from it
// and not from the first-step profile.
TEST_F(SoilHeat, PrespinupSetsTheProfileFromMeanAirAndGeothermalGradient) {
  add_air(5);
  auto m = build({});
  double** air = basin3x4_.grid("temperature");
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) air[r][c] = 5.0;
  }
  for (int day = 1; day <= 2; ++day) {
    for (int hour = 0; hour < 24; ++hour) m->prespinup_step(0, hour, day, 10, 2019);
  }
  m->prespinup_finish();
  for (const char* name :
       {"FreezingDegreeDays", "thawingDegreeDays", "AnnualTemperature", "Soil_Temperature_Stack"}) {
    EXPECT_TRUE(output_exists(name)) << name;
  }
  // The work grids are gone from the pool.
  for (int i = 1; i < 1000; ++i) {
    EXPECT_NE(pool_name(i), "DailyTemperature");
    EXPECT_NE(pool_name(i), "FreezingDegreeDays");
  }
  EXPECT_FALSE(m->heat_state().profile_pending);
  double*** t = stack(*m, "Soil_Temperature_Stack");
  EXPECT_DOUBLE_EQ(t[3][4][1], 5.0);
  for (int l = 2; l <= kLayers; ++l) {
    const double step = t[3][4][l] - t[3][4][l - 1];
    // Between dz G / lambda for the wettest and the driest soil the loam
    // can hold (lambda from 0.3 to 2.5 W/(m K)).
    EXPECT_GT(step, kThickness * 0.06 / 2.5) << l;
    EXPECT_LT(step, kThickness * 0.06 / 0.3) << l;
  }
  // A warmer first step leaves the profile as it is.
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) air[r][c] = 20.0;
  }
  m->set_substep_count(1);
  m->select_input_grid(0);
  int code = -1;
  m->init_tracers(code, 0, nullptr, nullptr, 0);
  m->run_before_substeps(0, 1, 1, 10, 2019);
  EXPECT_DOUBLE_EQ(t[3][4][1], 5.0);
  m->release_with_storage(0);
}

TEST_F(SoilHeat, PrespinupWithoutAnyStepKeepsTheColdStartProfilePending) {
  add_air(5);
  auto m = build({});
  m->prespinup_finish();
  EXPECT_NE(xml().find("the temperature pre-SpinUp period holds no complete day"),
            std::string::npos);
  EXPECT_TRUE(m->heat_state().profile_pending);
  EXPECT_FALSE(output_exists("AnnualTemperature"));
}

TEST_F(SoilHeat, PrespinupWithoutHeatTransferEndsTheRun) {
  basin3x4_.remove_section("heat_transfer");
  auto m = build({});
  int code = 0;
  try {
    m->prespinup_step(0, 0, 1, 10, 2019);
  } catch (int thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, 1040);
  EXPECT_NE(xml().find("heat transfer model not active in unsatzon_model. This is required for "
                       "pre-SpinUp!"),
            std::string::npos);
}

}  // namespace
