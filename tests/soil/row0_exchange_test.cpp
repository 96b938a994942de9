// In-order re-infiltration on one process: the pseudo row of a river link
// in column 1 of the 3 x 4 soil basin, the round trip of the set-up, the
// backward exchange of what the solver wrote into the pseudo cells, the
// release of row 0, and steps whose river-link cells go through the pseudo
// row giving the same state as steps that compute them in place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/domain_decomposition.h"
#include "framework/grid_pool.h"
#include "framework/river_exchange_record.h"
#include "parameters/landuse_record.h"
#include "soil/soil_model_basin.h"

namespace {

constexpr int kLayers = 10;
constexpr double kNodata = SubmodelBasin::kNodata;

class Row0Exchange : public SoilModelBasinTest {
 protected:
  Row0Exchange() {
    // One link, code 1, down column 1 from row 1 to row 3.
    basin3x4_.add_grid("river_links", [](int r, int c) {
      return c == 1 && r >= 1 && r <= 3 ? 1.0 : kNodata;
    });
    RiverLink link(1, 0);
    for (int r = 1; r <= 3; ++r) {
      river_link_cell cell;
      cell.row = r;
      cell.column = 1;
      cell.link = 1;
      cell.index = r - 1;
      link.add_cell(cell);
    }
    links_.push_back(link);
    cells_.assign(1, link.get_cells());
  }

  std::unique_ptr<richards_soil_model> build_with_mode(int mode) {
    std::string text = richards_soil_section({});
    // The fourth value is the river interaction.
    const std::string head = "1\n60\n2\n";
    text.replace(0, head.size() + 2, head + std::to_string(mode) + "\n");
    basin3x4_.set_section("unsatzon_model", text);
    basin3x4_.write_control_file();
    ModuleContext context = basin3x4_.context();
    context.soil_table = soil_.data();
    int code = -1;
    auto m = std::make_unique<richards_soil_model>(
        context, nullptr, basin3x4_.directory() + "/out/", links_, cells_, cells_, code);
    EXPECT_EQ(code, 0) << console_.str();
    return m;
  }

  // Land use 1 (grass) on every cell of the basin.
  void use_grass() {
    double** landuse = basin3x4_.grid("landuse1");
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) landuse[r][c] = zone(r, c) == kNodata ? kNodata : 1;
    }
    landuse_table_.resize(2);
    landuse_table_[0].set_code(1);
    landuse_table_[1].parse_entry(
        diag_,
        "1 grass { method = VariableDayCount; JulDays = 1, 180, 366; Albedo = 0.2 0.25 0.2; "
        "rsc = 80 50 80; LAI = 1 4 1; Z0 = 0.02 0.1 0.02; VCF = 0.6 0.9 0.6; "
        "RootDepth = 0.2 0.4 0.2; AltDep = 0 0 0; RootDist = 1; TReduWet = 0.95; "
        "HReduDry = 3.45; }",
        "VariableDayCount");
    basin3x4_.raw_context().landuse_table = landuse_table_.data();
  }

  // A varied state, so that copies and swaps cannot match by accident.
  void vary(richards_soil_model& m) {
    double*** theta = stack(m, "theta");
    double** distance = grid(m, "groundwater_distance");
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) {
        if (zone(r, c) == kNodata) continue;
        for (int l = 1; l <= kLayers; ++l) theta[r][c][l] = 0.2 + 0.001 * (10 * r + c) + 1e-5 * l;
        distance[r][c] = -1.0 - 0.1 * r;
      }
    }
  }

  std::vector<LanduseRecord> landuse_table_;
};

TEST_F(Row0Exchange, SetUpLeavesTheOwnersAndCopiesThemIntoThePseudoCells) {
  auto m = build_with_mode(2);
  vary(*m);
  double*** theta = stack(*m, "theta");
  double** distance = grid(*m, "groundwater_distance");
  std::vector<double> before;
  for (int r = 1; r <= 3; ++r) {
    for (int l = 0; l <= kLayers; ++l) before.push_back(theta[r][1][l]);
  }
  const int values = m->prepareMPIReinfiltration();
  ASSERT_TRUE(m->pseudo_row_in_use());
  EXPECT_EQ(m->row0_exchange().pseudo_cells, 3);
  // Every array of the list counts once, each stack with its levels 0..n.
  EXPECT_EQ(values, static_cast<int>(m->row0_exchange().arrays.size()) +
                        static_cast<int>(m->row0_exchange().stacks.size()) * (kLayers + 1));
  std::size_t i = 0;
  for (int r = 1; r <= 3; ++r) {
    for (int l = 0; l <= kLayers; ++l, ++i) {
      EXPECT_EQ(theta[r][1][l], before[i]) << r << " " << l;
      EXPECT_EQ(theta[0][r][l], before[i]) << "pseudo cell " << r;
    }
    EXPECT_EQ(distance[0][r], distance[r][1]);
  }

  // What the solver leaves in pseudo cell 2 reaches cell (2, 1).
  m->gatherRow0Cells();
  theta[0][2][4] = 0.111;
  distance[0][3] = -7.5;
  m->returnRow0Cells();
  EXPECT_EQ(theta[2][1][4], 0.111);
  EXPECT_EQ(distance[3][1], -7.5);
  EXPECT_EQ(theta[1][1][4], before[4]);

  // Row 0 of every array is given back at the end of the run.
  m->release_with_storage(0);
  EXPECT_EQ(basin3x4_.grid("zonegrid_soilmodel")[0], nullptr);
  EXPECT_EQ(basin3x4_.grid("river_links")[0], nullptr);
}

TEST_F(Row0Exchange, BelowInteraction2NothingIsPrepared) {
  for (int mode : {0, 1}) {
    auto m = build_with_mode(mode);
    EXPECT_EQ(m->prepareMPIReinfiltration(), 0);
    EXPECT_FALSE(m->pseudo_row_in_use());
    EXPECT_EQ(basin3x4_.grid("zonegrid_soilmodel")[0], nullptr);
    m->release_with_storage(0);
  }
}

TEST_F(Row0Exchange, SubstepBookingsAddUpToTheStepVolumeAndReachTheRoutingAsARate) {
  auto m = build_with_mode(0);
  m->set_groundwater_active(1);
  int code = -1;
  m->init_tracers(code, 0, nullptr, nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  auto* records = static_cast<river_exchange_record*>(m->get_river_exchange_records());
  ASSERT_NE(records, nullptr);
  // A rate left from the last step does not count in this one.
  records[1].exchange_substep = 0.25;
  m->broadcastRiverExchangeRecords();
  EXPECT_EQ(records[1].exchange_substep, 0.0);
  // Two sub-steps taking 4 and 6 m3 make 10 m3 for the step.
  for (double taken : {4.0, 6.0}) {
    records[1].exchange_substep += taken;
    m->accumulateRiverExchange();
    EXPECT_EQ(records[1].exchange_substep, 0.0);
  }
  EXPECT_EQ(records[1].exchange_sum, 10.0);
  // The routing reads the step's volume as a rate over the 60-minute step.
  m->reduceRiverExchangeRecords();
  EXPECT_DOUBLE_EQ(records[1].exchange_substep, 10.0 / 3600);
  EXPECT_EQ(records[1].exchange_sum, 0.0);
  m->release_with_storage(0);
}

TEST_F(Row0Exchange, RiverLinkCodesMustNameASubbasinOfTheZoneGrid) {
  // Subbasin codes 1 and 3: code 3 is valid although it exceeds the number
  // of subbasins, code 2 names none and ends the run after the solver pass.
  basin3x4_.add_grid("river_depth", [](int, int) { return 0.5; });
  basin3x4_.add_grid("river_width", [](int, int) { return 4.0; });
  basin3x4_.add_grid("kolmation", [](int, int) { return 1e-6; });
  basin3x4_.add_grid("precipitation", [](int, int) { return 1.0; });
  use_grass();
  links_.clear();
  cells_.clear();
  for (const double invalid : {0.0, 2.0}) {
    SCOPED_TRACE(invalid);
    double** links = basin3x4_.grid("river_links");
    for (int r = 1; r <= 3; ++r) {
      links[r][1] = zone(r, 1) == kNodata ? kNodata : 1;
      links[r][4] = zone(r, 4) == kNodata ? kNodata : 3;
    }
    links[1][3] = invalid;  // 0: no river link
    auto m = build_with_mode(2);
    m->set_groundwater_active(1);
    m->select_input_grid(0);
    int code = -1;
    m->init_tracers(code, 0, nullptr, nullptr, 0);
    ASSERT_EQ(code, 0) << console_.str();
    m->prepareMPIReinfiltration();
    EXPECT_FALSE(m->pseudo_row_in_use());  // no lists: the ordinary pass
    m->run_before_substeps(0, 1, 1, 10, 2019);
    int thrown = 0;
    try {
      m->run_substep();
    } catch (int c) {
      thrown = c;
    }
    if (invalid == 0) {
      EXPECT_EQ(thrown, 0) << console_.str();
    } else {
      EXPECT_EQ(thrown, 199);
      const std::string text = xml();
      for (const char* part : {"There is a river link ", "2", " from the river link grid",
                               "there is no routing ", "description for a river with code 2",
                               "Please check your River link grid if there are cells defined "
                               "as routing link 2 and replace those values by nodata (-9999)."}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
      }
    }
    m->release_with_storage(0);
  }
}

TEST_F(Row0Exchange, PseudoCellsGiveTheSameStepsAsCellsComputedInPlace) {
  basin3x4_.add_grid("precipitation", [](int r, int c) { return 1.0 + 0.5 * r + 0.25 * c; });
  use_grass();

  auto run = [&](int mode) {
    auto m = build_with_mode(mode);
    m->set_substep_count(2);
    m->select_input_grid(0);
    int code = -1;
    m->init_tracers(code, 0, nullptr, nullptr, 0);
    EXPECT_EQ(code, 0) << console_.str();
    vary(*m);
    m->prepareMPIReinfiltration();
    EXPECT_EQ(m->pseudo_row_in_use(), mode == 2);
    for (int step = 1; step <= 3; ++step) {
      m->run_before_substeps(0, step, 1, 10, 2019);
      for (int i = 1; i <= 2; ++i) m->run_substep();
      m->run_after_substeps(0, step, 1, 10, 2019);
    }
    std::vector<double> state;
    double*** theta = stack(*m, "theta");
    for (const char* id : {"groundwater_distance", "directflow", "interflow", "SB_1_grid"}) {
      double** g = grid(*m, id);
      for (int r = 1; r <= 3; ++r) {
        for (int c = 1; c <= 4; ++c) state.push_back(g[r][c]);
      }
    }
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) {
        if (zone(r, c) == kNodata) continue;
        for (int l = 0; l <= kLayers; ++l) state.push_back(theta[r][c][l]);
      }
    }
    const runoff_set& q = m->runoff();
    for (int s = 1; s <= 2; ++s) state.insert(state.end(), {q.QDd[0][s], q.QIi[0][s], q.QBb[0][s]});
    m->release_with_storage(0);
    return state;
  };
  const std::vector<double> in_place = run(0);
  const std::vector<double> pseudo = run(2);
  ASSERT_EQ(in_place.size(), pseudo.size());
  EXPECT_EQ(std::memcmp(in_place.data(), pseudo.data(), in_place.size() * sizeof(double)), 0);
}

}  // namespace
