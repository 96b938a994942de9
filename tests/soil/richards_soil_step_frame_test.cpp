// The step frame of the soil model on a 3 x 4 basin (subbasins 1 and 3,
// one nodata cell): flow-travel-time zones from "flow_times" with the log
// table, the initial runoff, steps with the column solver replaced by
// runoff written into the cell grids, and the failures of the zones and
// the runoff getters.
#include "soil/richards_soil_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/domain_decomposition.h"
#include "framework/grid_pool.h"
#include "parameters/irrigation_table.h"
#include "parameters/landuse_record.h"
#include "soil/soil_model_basin.h"
#include "support/diag_capture.h"
#include "support/submodel_fixture.h"

namespace {

constexpr double kNodata = SubmodelBasin::kNodata;
constexpr int kLayers = 10;


class SoilStepFrame : public SoilModelBasinTest {};


// Travel times: subbasin 1 has three cells at 0 s (zone 1) in column 1 and
// two at 2 h (zone 2) in column 2; subbasin 3 has 1 h in column 3 and
// nodata in column 4.
double flow_time(int, int c) { return c == 1 ? 0.0 : c == 2 ? 7200.0 : c == 3 ? 3600.0 : kNodata; }

// One model step with the solver replaced: every cell forms `runoff` mm of
// direct runoff and half of it as interflow per step, spread evenly over
// the sub-steps.
void step(richards_soil_model& m, double** direct, double** inter, int substeps, double runoff) {
  m.run_before_substeps(0, 1, 1, 10, 2019);
  for (int i = 1; i <= substeps; ++i) {
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) {
        if (zone(r, c) == kNodata) continue;
        direct[r][c] = runoff / substeps;
        inter[r][c] = runoff / 2 / substeps;
      }
    }
    m.sum_substep();
  }
  m.run_after_substeps(0, 1, 1, 10, 2019);
}

TEST_F(SoilStepFrame, ZonesFromFlowTimesWithTheirLogTableAndTheInitialRunoff) {
  basin3x4_.add_grid("flow_times", flow_time);
  auto m = build({});
  int code = -1;
  m->init_tracers(code, 0, nullptr, nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();

  const flow_time_zones& z = m->flow_zones();
  EXPECT_EQ(z.zone_count(1), 2);
  EXPECT_EQ(z.zone_count(2), 1);
  EXPECT_DOUBLE_EQ(z.direct(0, 1)[1].rel, 0.6);
  EXPECT_DOUBLE_EQ(z.interflow(0, 1)[2].rel, 0.4);
  EXPECT_DOUBLE_EQ(z.direct(0, 2)[1].rel, 1.0);
  // Zone 1 of subbasin 1 is pre-filled with the weight of all five cells.
  EXPECT_DOUBLE_EQ(z.direct(0, 1)[1].RelCellSum, 5.0);
  EXPECT_DOUBLE_EQ(z.direct(0, 1)[2].RelCellSum, 2.0);

  std::vector<std::string> lines = log_lines();
  ASSERT_GE(lines.size(), 3u);
  const std::size_t t = lines.size() - 3;
  EXPECT_EQ(lines[t], "flow time distribution:");
  EXPECT_EQ(lines[t + 1], "TG\t   1\t(  2\tZonen):\t0.600\t0.400");
  EXPECT_EQ(lines[t + 2], "TG\t   3\t(  1\tZonen):\t1.000");
  // Column 4 holds nodata: three cells counted in zone 1, one warning.
  EXPECT_NE(xml().find("3 cells of the flow travel time grid"), std::string::npos)
      << xml();

  // Qg starts at the subbasin mean of the initial baseflow.
  double** baseflow = grid(*m, "baseflow");
  double sum = 0;
  for (int r = 1; r <= 3; ++r) {
    for (int c = 3; c <= 4; ++c) sum += baseflow[r][c];
  }
  EXPECT_GT(sum, 0);
  EXPECT_NEAR(m->get_runoff_arrays()[0][2], sum / 6, 1e-12);
  EXPECT_EQ(m->get_river_exchange_records(), nullptr);
  m->release_with_storage(0);
}

TEST_F(SoilStepFrame, StepsDeliverThroughZonesAndStoragesWhateverTheSubstepCount) {
  basin3x4_.add_grid("flow_times", flow_time);
  for (int substeps : {1, 2, 4}) {
    // The model converts the grid to steps in place: each build starts
    // from the times in seconds.
    double** times = basin3x4_.grid("flow_times");
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) times[r][c] = zone(r, c) == kNodata ? kNodata : flow_time(r, c);
    }
    auto m = build({});
    m->set_substep_count(substeps);
    int code = -1;
    m->init_tracers(code, 0, nullptr, nullptr, 0);
    ASSERT_EQ(code, 0) << console_.str();
    double** direct = grid(*m, "directflow");
    double** inter = grid(*m, "interflow");
    double** qd = m->get_direct_runoff_arrays();
    double** qi = m->get_interflow_arrays();
    double** qg = m->get_runoff_arrays();

    step(*m, direct, inter, substeps, 10);
    // Three of five cells of subbasin 1 arrive in the first step.
    EXPECT_NEAR(qd[0][1], 6.0, 1e-12) << substeps;
    EXPECT_NEAR(qi[0][1], 3.0, 1e-12) << substeps;
    EXPECT_NEAR(qd[0][2], 10.0, 1e-12) << substeps;
    // kelsqd 3 h, kelsqi 40 h, hourly steps, storages empty at the start.
    const double a = std::exp(-1.0 / 3), b = std::exp(-1.0 / 40);
    const double qdd1 = 6 * (1 - a), qii1 = 3 * (1 - b);
    EXPECT_NEAR(m->runoff().QDd[0][1], qdd1, 1e-12);
    EXPECT_NEAR(m->runoff().QIi[0][1], qii1, 1e-12);
    EXPECT_NEAR(qg[0][1], qdd1 + qii1 + m->runoff().QBb[0][1], 1e-12);

    step(*m, direct, inter, substeps, 10);
    EXPECT_NEAR(qd[0][1], 10.0, 1e-12) << substeps;
    EXPECT_NEAR(m->runoff().QDd[0][1], 10 * (1 - a) + qdd1 * a, 1e-12);
    m->release_with_storage(0);
  }
}

TEST_F(SoilStepFrame, WithoutFlowTimesEverySubbasinHasOneZone) {
  auto m = build({});
  int code = -1;
  m->init_tracers(code, 0, nullptr, nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  EXPECT_EQ(m->flow_zones().zone_count(1), 1);
  EXPECT_EQ(m->flow_zones().direct(0, 1)[1].rel, 1.0);
  const std::vector<std::string> lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "flow time distribution will not be calculated since no flow time grid was provided");
  step(*m, grid(*m, "directflow"), grid(*m, "interflow"), 1, 4);
  EXPECT_NEAR(m->get_direct_runoff_arrays()[0][1], 4.0, 1e-12);
  m->release_with_storage(0);
}

TEST_F(SoilStepFrame, ZoneAndGetterFailuresEndWithTheirCodes) {
  {
    auto m = build({});
    for (auto get : {&richards_soil_model::get_runoff_arrays,
                     &richards_soil_model::get_direct_runoff_arrays,
                     &richards_soil_model::get_interflow_arrays,
                     &richards_soil_model::get_baseflow_arrays}) {
      const std::string out = expect_thrown(57, [&] { ((*m).*get)(); });
      EXPECT_NE(out.find(" not initialized (may be, tracer module not linked? -> programmers error!)"),
                std::string::npos);
    }
    const std::string out = expect_thrown(57, [&] { m->get_runoff_arrays(); });
    EXPECT_NE(out.find("Qg not initialized (may"), std::string::npos) << out;
  }
  // Every cell of subbasin 1 two steps away: its first zone is empty.
  basin3x4_.add_grid("flow_times", [](int, int c) { return c <= 2 ? 7200.0 : 60.0; });
  auto m = build({});
  int code = -1;
  m->init_tracers(code, 0, nullptr, nullptr, 0);
  EXPECT_EQ(code, 61);
  EXPECT_NE(console_.str().find("the first time zone of subbasin 1 has no cells!"),
            std::string::npos);
}

TEST_F(SoilStepFrame, SwitchedOffTheStepChangesNothingAndHandsOutNothing) {
  section_options off;
  off.on = 0;
  auto m = build(off);
  int code = -1;
  m->init_tracers(code, 2, nullptr, nullptr, 0);
  EXPECT_EQ(code, 0);
  m->run_before_substeps(0, 1, 1, 10, 2019);
  m->sum_substep();
  m->run_after_substeps(0, 1, 1, 10, 2019);
  EXPECT_EQ(m->get_runoff_arrays(), nullptr);
  EXPECT_EQ(m->get_river_exchange_records(), nullptr);
  EXPECT_FALSE(m->flow_zones().allocated());
}

// The column solver steps the basin under 2 mm of rain per step: rain in
// equals the runoff delivered plus the change of the soil water and of
// the linear storages (content Q a / (1 - a) in the exact discrete form).
TEST_F(SoilStepFrame, BasinWaterBalanceClosesWithTheSolver) {
  basin3x4_.add_grid("precipitation", [](int, int) { return 2.0; });
  // Land use 1 (grass) on every cell; its transpiration grids stay 0.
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
  m->set_substep_count(2);
  m->select_input_grid(0);
  int code = -1;
  m->init_tracers(code, 0, nullptr, nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  double*** theta = stack(*m, "theta");
  const int cells[] = {0, 5, 6};  // cells of subbasins 1 and 2
  auto stored = [&] {
    double mm = 0;
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) {
        if (zone(r, c) == kNodata) continue;
        for (int l = 1; l <= kLayers; ++l) mm += 1000 * theta[r][c][l] * 0.15;
      }
    }
    const runoff_set& q = m->runoff();
    const double a = std::exp(-1.0 / 3), b = std::exp(-1.0 / 40);
    for (int s = 1; s <= 2; ++s) {
      mm += cells[s] * (q.QDd[0][s] * a / (1 - a) + q.QIi[0][s] * b / (1 - b));
    }
    return mm;
  };
  const double start = stored();
  double rain = 0, out = 0;
  for (int step = 1; step <= 12; ++step) {
    m->run_before_substeps(0, step, 1, 10, 2019);
    for (int i = 1; i <= 2; ++i) {
      try {
        m->run_substep();
      } catch (int thrown) {
        FAIL() << thrown << console_.str();
      }
    }
    m->run_after_substeps(0, step, 1, 10, 2019);
    rain += 2.0 * 11;
    const runoff_set& q = m->runoff();
    for (int s = 1; s <= 2; ++s) out += cells[s] * (q.QDd[0][s] + q.QIi[0][s] + q.QBb[0][s]);
  }
  EXPECT_GT(out, 0);
  EXPECT_NEAR(rain - out - (stored() - start), 0.0, 1e-6 * rain) << console_.str();
  m->release_with_storage(0);
}

}  // namespace

namespace {

// Without the glacier model nothing melts or routes what falls on the
// glacier part of a cell: the soil model hands it on as glacier runoff of
// its subbasin in the same step (Qg beyond the soil's QDd + QIi + QBb).
// With the glacier model (its "melt_from_ice" in the pool) that part of Qg
// is the glacier model's and the soil model adds nothing.
class GlacierWater : public SoilModelBasinTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GlacierWater, LeavesAsRunoffOnlyWithoutGlacierModel) {
  const bool glacier_model = GetParam();
  basin3x4_.add_grid("precipitation", [](int, int) { return 2.0; });
  // Subbasin 3 (six cells): one cell all glacier, one a quarter.
  basin3x4_.add_grid("ice_firn", [](int r, int c) {
    return c == 4 ? (r == 1 ? 1.0 : r == 3 ? 0.25 : 0.0) : 0.0;
  });
  if (glacier_model) basin3x4_.add_grid("melt_from_ice", [](int, int) { return 0.0; });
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
  m->set_substep_count(1);
  m->select_input_grid(0);
  int code = -1;
  m->init_tracers(code, 0, nullptr, nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  for (int step = 1; step <= 3; ++step) {
    m->run_before_substeps(0, step, 1, 10, 2019);
    m->run_substep();
    m->run_after_substeps(0, step, 1, 10, 2019);
    const runoff_set& q = m->runoff();
    const double glacier = q.Qg[0][2] - (q.QDd[0][2] + q.QIi[0][2] + q.QBb[0][2]);
    EXPECT_NEAR(glacier, glacier_model ? 0.0 : 2.0 * 1.25 / 6, 1e-12) << "step " << step;
    // Surface routing takes the glacier share from here in the soil's place.
    EXPECT_NEAR(m->get_glacier_runoff()[2], glacier, 1e-12) << "step " << step;
    EXPECT_EQ(m->get_glacier_runoff()[1], 0.0);
    // Subbasin 1 has no glacier: its Qg is the soil's alone.
    EXPECT_DOUBLE_EQ(q.Qg[0][1], q.QDd[0][1] + q.QIi[0][1] + q.QBb[0][1]);
  }
  m->release_with_storage(0);
}

INSTANTIATE_TEST_SUITE_P(SoilStepFrame, GlacierWater, ::testing::Bool());

}  // namespace
