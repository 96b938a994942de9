// Soil model set-up on a 3 x 4 basin (subbasins 1 and 3, one nodata cell,
// ten layers of one van Genuchten soil): the three kinds of start, the
// registration order, the lakes, the soil water lines, the module switched
// off and the settings the program cannot run yet.
#include "soil/richards_soil_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/control_file.h"
#include "framework/domain_decomposition.h"
#include "framework/grid_pool.h"
#include "parameters/irrigation_table.h"
#include "soil/soil_model_basin.h"
#include "support/diag_capture.h"
#include "support/submodel_fixture.h"

namespace {

constexpr double kNodata = SubmodelBasin::kNodata;
constexpr double kThetaS = 0.43, kThetaR = 0.078, kAlpha = 3.6, kN = 1.56, kThickness = 0.15;
constexpr int kLayers = 10;

// van Genuchten (1980): theta(psi) = theta_r + (theta_s - theta_r) / (1 + (alpha psi)^n)^(1 - 1/n).
double van_genuchten(double psi) {
  return kThetaR + (kThetaS - kThetaR) / std::pow(1 + std::pow(kAlpha * psi, kN), 1 - 1 / kN);
}

double surface(int r, int c) { return 2000.0 - 10 * r - c; }

class RichardsSoilModel : public SoilModelBasinTest {};

// The layer bottoms of a cell: z(l) = z(0) - 0.15 l.
double bottom(int r, int c, int l) { return surface(r, c) - kThickness * l; }

TEST_F(RichardsSoilModel, ColdStartFillsTheColumnAndRegistersInOrder) {
  auto m = build({});
  ASSERT_EQ(m->layer_count(), kLayers);
  EXPECT_EQ(soil_[0].layer_count, kLayers);
  EXPECT_EQ(m->subbasin_count(), 2);

  // Consecutive pool entries from the first one, in the order of a cold start.
  const std::vector<std::string> order = {
      "groundwater_distance", "geodetic_heads", "theta", "hydraulic_heads", "baseflow",
      "groundwater_level", "Theta_in_GWLEVEL", "q_down", "q_downext", "SB_1_grid",
      "MeanThetaInRootZone", "GWTableExtern", "Balance", "tangens_beta", "SB_2_grid",
      "macropore_infiltration", "ROOTgrid", "groundwater_recharge", "Capillar_Uprise",
      "Percolation", "directflow", "interflow", "infiltration_excess", "total_infiltration",
      "infiltration_saturation"};
  const int first = m->own_index("groundwater_distance");
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(basin3x4_.pool()[first + static_cast<int>(i)].identifier, order[i]) << i;
  }
  EXPECT_EQ(m->own_index("irrigation_amounts"), 0);
  EXPECT_EQ(m->own_index("ponding_storage"), 0);

  double*** theta = stack(*m, "theta");
  double*** heads = stack(*m, "hydraulic_heads");
  double*** geo = stack(*m, "geodetic_heads");
  double** level = grid(*m, "groundwater_level");
  double** distance = grid(*m, "groundwater_distance");
  double** gwtheta = grid(*m, "Theta_in_GWLEVEL");
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) {
      if (zone(r, c) == kNodata) {
        EXPECT_EQ(theta[r][c][1], kNodata);
        EXPECT_EQ(level[r][c], kNodata);
        EXPECT_EQ(grid(*m, "SB_2_grid")[r][c], kNodata);
        continue;
      }
      EXPECT_DOUBLE_EQ(geo[r][c][kLayers], bottom(r, c, kLayers));
      // ini_gw_level 3 with ten layers: four unsaturated layers in
      // equilibrium with a table in the middle of layer 5.
      for (int l = 1; l <= 4; ++l) {
        EXPECT_NEAR(theta[r][c][l], van_genuchten((5 - l) * kThickness), 0.004) << l;
        EXPECT_NEAR(heads[r][c][l], bottom(r, c, 5) + kThickness / 2, 0.02) << l;
      }
      for (int l = 5; l <= kLayers; ++l) EXPECT_DOUBLE_EQ(theta[r][c][l], kThetaS);
      EXPECT_EQ(level[r][c], 5);
      EXPECT_NEAR(distance[r][c], -4 * kThickness, 1e-9);
      EXPECT_DOUBLE_EQ(gwtheta[r][c], theta[r][c][4]);
      EXPECT_NEAR(grid(*m, "tangens_beta")[r][c], 30 * 3.141592653 / 180, 1e-12);
    }
  }

  // Mean soil water of the eleven cells: every column holds the same water.
  double column = 0;
  for (int l = 1; l <= kLayers; ++l) column += theta[1][1][l] * kThickness;
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "mean soil water content for all cells at model-start: %lf m^3/m^2", column);
  EXPECT_EQ(lines[0], expected);
  std::snprintf(expected, sizeof expected,
                "mean soil water content for partly or completely glacierized cells at "
                "model-start: %lf m^3/m^2",
                0.0);
  EXPECT_EQ(lines[2], expected);

  // The release writes the end lines only for a model marked set up, and
  // gives back every pool entry.
  m->set_initialized(1);
  m->release_with_storage(0);
  lines = log_lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3].substr(lines[3].find(':')), lines[0].substr(lines[0].find(':')));
  for (const std::string& id : order) {
    for (int i = 1; i < 1000; ++i) EXPECT_NE(basin3x4_.pool()[i].identifier, id);
  }
}

TEST_F(RichardsSoilModel, GroundwaterStartTakesTheTableDepthFromItsFile) {
  // Depth 0.05 m (within the top layer): the whole column saturated; 0.7 m:
  // four layers above the table, which keeps its depth.
  const std::string name = basin3x4_.directory() + "/gw_in.asc";
  {
    std::ofstream f(name);
    f << "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n"
      << "-0.05 -0.05 -0.7 -0.7\n-0.05 -9999 -0.7 -0.7\n-0.05 -0.05 -0.7 -0.7\n";
  }
  section_options o;
  o.read_storage = 2;
  o.state_dir = basin3x4_.directory() + "/";
  std::filesystem::copy_file(name, o.state_dir + "gwstand.asc");
  auto m = build(o);
  double*** theta = stack(*m, "theta");
  double** distance = grid(*m, "groundwater_distance");
  for (int l = 1; l <= kLayers; ++l) EXPECT_DOUBLE_EQ(theta[1][1][l], kThetaS) << l;
  EXPECT_DOUBLE_EQ(distance[1][1], -0.05);
  EXPECT_NEAR(theta[1][3][1], van_genuchten(4 * kThickness), 0.004);
  EXPECT_DOUBLE_EQ(theta[1][3][5], kThetaS);
  EXPECT_DOUBLE_EQ(distance[1][3], -0.7);
  EXPECT_EQ(grid(*m, "groundwater_level")[1][3], 5);
}

TEST_F(RichardsSoilModel, WarmStartReadsTheStateAndChecksTheLevelCount) {
  // The state of a cold start, written as the files a warm start reads.
  const std::string dir = basin3x4_.directory() + "/";
  auto first = build({});
  const double theta_cold = stack(*first, "theta")[3][4][2];
  const double level_cold = grid(*first, "groundwater_level")[3][4];
  for (const char* id : {"theta", "hydraulic_heads", "geodetic_heads"}) {
    const std::string file = std::string(id) == "theta" ? "theta.stack"
                             : std::string(id) == "hydraulic_heads" ? "hh.stack" : "hgeo.stack";
    first->write_stack(dir + file, stack(*first, id), kLayers, true, true, false);
  }
  first->write_stack(dir + "theta9.stack", stack(*first, "theta"), kLayers - 1, true, true, false);
  first->write_stack(dir + "theta10.stack", stack(*first, "theta"), kLayers, true, true, false);
  for (auto [id, file] : std::map<std::string, std::string>{{"groundwater_distance", "gwstand.asc"},
                                                            {"Theta_in_GWLEVEL", "gwtheta.asc"},
                                                            {"groundwater_level", "gwlevel.asc"},
                                                            {"baseflow", "deltagw.asc"}}) {
    first->write_grid_partial(dir + file, grid(*first, id.c_str()), true, true, false);
  }
  // Groundwater levels that are no layer index 0..n, at one cell.
  const std::vector<std::pair<double, std::string>> bad_levels = {
      {2.5, "2.5"}, {kLayers + 1, "11"}, {-1, "-1"}, {-9999, "-9999"}, {1e20, "1e+20"}};
  double** level_grid = grid(*first, "groundwater_level");
  for (std::size_t i = 0; i < bad_levels.size(); ++i) {
    level_grid[3][4] = bad_levels[i].first;
    first->write_grid_partial(dir + "gwlevel" + std::to_string(i) + ".asc", level_grid, true, true,
                              false);
  }
  level_grid[3][4] = level_cold;
  first->release_with_storage(0);
  first.reset();

  section_options warm;
  warm.read_storage = 3;
  warm.state_dir = dir;
  auto m = build(warm);
  // Warm order: theta, geodetic_heads, hydraulic_heads, groundwater_distance.
  const int theta_index = m->own_index("theta");
  EXPECT_EQ(m->own_index("geodetic_heads"), theta_index + 1);
  EXPECT_EQ(m->own_index("hydraulic_heads"), theta_index + 2);
  EXPECT_EQ(m->own_index("groundwater_distance"), theta_index + 3);
  EXPECT_NEAR(stack(*m, "theta")[3][4][2], theta_cold, 1e-5);
  EXPECT_EQ(grid(*m, "groundwater_level")[3][4], level_cold);
  EXPECT_DOUBLE_EQ(stack(*m, "geodetic_heads")[3][4][kLayers], bottom(3, 4, kLayers));
  m->release_with_storage(0);
  m.reset();

  // Nine levels where ten are needed: code 13.
  std::filesystem::copy_file(dir + "theta9.stack", dir + "theta.stack",
                             std::filesystem::copy_options::overwrite_existing);
  int failed = -1;
  auto wrong = build(warm, failed);
  EXPECT_EQ(failed, 13);
  EXPECT_NE(xml().find("wrong number of levels in stack"), std::string::npos);
  wrong.reset();

  // The level indexes the layers of the column: refused once, where read.
  std::filesystem::copy_file(dir + "theta10.stack", dir + "theta.stack",
                             std::filesystem::copy_options::overwrite_existing);
  for (std::size_t i = 0; i < bad_levels.size(); ++i) {
    SCOPED_TRACE(bad_levels[i].second);
    std::filesystem::copy_file(dir + "gwlevel" + std::to_string(i) + ".asc", dir + "gwlevel.asc",
                               std::filesystem::copy_options::overwrite_existing);
    failed = -1;
    auto refused = build(warm, failed);
    EXPECT_EQ(failed, 22);
    EXPECT_NE(xml().find("groundwater level " + bad_levels[i].second +
                         " at row 3, column 4 of " + dir + "gwlevel.asc is not a layer index 0..10"),
              std::string::npos)
        << xml();
  }
}

TEST_F(RichardsSoilModel, SwitchedOffItReadsNothingAndHandsOutNothing) {
  section_options o;
  o.on = 0;
  auto m = build(o);
  EXPECT_EQ(m->get_storage_file_name(), nullptr);
  EXPECT_EQ(m->get_kelsqd(), nullptr);
  EXPECT_EQ(m->get_kelsqi(), nullptr);
  EXPECT_EQ(m->get_river_exchange_records(), nullptr);
  EXPECT_EQ(m->get_storage_read_switch(), 0);
  EXPECT_EQ(m->own_index("theta"), 0);
  EXPECT_TRUE(log_lines().empty());
  m->release_with_storage(1);
}

TEST_F(RichardsSoilModel, SettingsThatNeedUnbuiltOperationsOrGridsFailWithTheirCodes) {
  struct failing {
    const char* what;
    std::function<void(section_options&)> edit;
    std::string extra_section;
    int code;
    const char* entry;
  };
  const failing cases[] = {
      {"heat transfer section cut short", [](section_options&) {}, "[heat_transfer]\n1\n", 17,
       " method of heat transfer modelling "},
      {"layered snow without heat", [](section_options&) {}, "[LayeredSnowModel]\n1\n", 1041,
       "[heat_transfer] must be used as well"},
      {"ponding without its grid", [](section_options& o) { o.ponding = 1; }, "", 33,
       "max_ponding_storage"},
  };
  for (const failing& f : cases) {
    console_.str("");
    section_options o;
    f.edit(o);
    basin3x4_.remove_section("heat_transfer");
    basin3x4_.remove_section("LayeredSnowModel");
    if (!f.extra_section.empty()) {
      const std::size_t end = f.extra_section.find(']');
      basin3x4_.set_section(f.extra_section.substr(1, end - 1), f.extra_section.substr(end + 2));
    }
    int code = -1;
    auto m = build(o, code);
    EXPECT_EQ(code, f.code) << f.what;
    EXPECT_NE(xml().find(f.entry), std::string::npos) << f.what;
    m.reset();
    // What was registered before the failure is given back.
    for (int i = 1; i < 1000; ++i) EXPECT_NE(basin3x4_.pool()[i].identifier, "theta") << f.what;
  }
}

TEST_F(RichardsSoilModel, LakeCellsStartSaturatedAndMethodTwoLowersTheTerrain) {
  basin3x4_.add_grid("lake_codes", [](int r, int c) { return r == 1 && c == 4 ? 0.0 : -1.0; });
  basin3x4_.add_grid("max_ponding_storage", [](int, int) { return 0.5; });  // m
  basin3x4_.set_section("lake_model", "1\n2\n");
  section_options o;
  o.ponding = 1;
  auto m = build(o);
  double*** theta = stack(*m, "theta");
  for (int l = 1; l < kLayers; ++l) EXPECT_DOUBLE_EQ(theta[1][4][l], kThetaS) << l;
  EXPECT_EQ(grid(*m, "groundwater_level")[1][4], 1);
  EXPECT_EQ(grid(*m, "groundwater_distance")[1][4], 0);
  EXPECT_LT(theta[1][3][1], kThetaS);  // code -1: no lake
  // Lowered by the ponding depth (500 mm), nothing else.
  EXPECT_DOUBLE_EQ(basin3x4_.pool()[2].grid[1][4], surface(1, 4) - 0.5);
  EXPECT_DOUBLE_EQ(basin3x4_.pool()[2].grid[1][3], surface(1, 3));
  EXPECT_EQ(m->option_tag(), "+po,");

  // Lakes need ponding: code 215.
  console_.str("");
  int code = -1;
  auto without = build({}, code);
  EXPECT_EQ(code, 215);
}

TEST_F(RichardsSoilModel, IrrigationAndDrainageGridsFromTheInitialColumn) {
  // Irrigation by suction (20 m dry, 3.45 m wet) with surface water; the
  // grid holds the rule's position.
  const std::string table_file = basin3x4_.directory() + "/irrigation.txt";
  std::ofstream(table_file) << "2\n5 orchard 3 2 20 3.45\n7 field 3 1 15 2\n";
  IrrigationTable table;
  ControlFile file;
  ASSERT_TRUE(file.open(table_file));
  table.read(diag_, file, 2021);
  basin3x4_.add_grid("irrigation_codes", [](int r, int) { return r == 3 ? 2.0 : 1.0; });
  basin3x4_.add_grid("drainage_depth", [](int, int c) { return c == 4 ? 9.0 : 0.5; });
  basin3x4_.add_grid("drainage_distance", [](int, int) { return 10.0; });

  // Rule 7 takes groundwater: its cells can pump the drainable water of the
  // layers from the groundwater layer down to the one above the deepest.
  int code = -1;
  auto pumping = build({}, code, &table);
  ASSERT_EQ(code, 0) << console_.str();
  EXPECT_EQ(pumping->update_max_pumping(), 1);
  double** max_pumping = grid(*pumping, "Max_Pumping");
  double** level = grid(*pumping, "groundwater_level");
  double expected = 0;
  for (int l = static_cast<int>(level[1][1]); l < 10; ++l) {
    expected += 1000 * 0.15 * (0.43 - soil_[1].theta_from_suction(l, 3.45));
  }
  EXPECT_NEAR(max_pumping[1][1], expected, 1e-9);
  EXPECT_EQ(max_pumping[2][2], -9999.0);
  pumping->release_with_storage(0);
  pumping.reset();

  IrrigationTable surface_only;
  std::ofstream(table_file) << "1\n5 orchard 3 2 20 3.45\n";
  ControlFile file2;
  ASSERT_TRUE(file2.open(table_file));
  surface_only.read(diag_, file2, 2021);
  std::string body = richards_soil_section({});
  body.replace(body.find("\n0\n0\n1e-8"), 4, "\n1\n0");  // drainage on
  basin3x4_.set_section("unsatzon_model", body);
  basin3x4_.write_control_file();
  ModuleContext context = basin3x4_.context();
  context.soil_table = soil_.data();
  code = -1;
  richards_soil_model m(context, &surface_only, "", links_, cells_, cells_, code);
  ASSERT_EQ(code, 0) << console_.str();
  EXPECT_EQ(m.option_tag(), "+ir,+dr,");
  const double theta1 = stack(m, "theta")[1][1][1];
  // Root depth 0: the root zone is layer 1; its mean is a suction (m).
  EXPECT_DOUBLE_EQ(grid(m, "SB_1_grid")[1][1], theta1);
  EXPECT_DOUBLE_EQ(grid(m, "MeanThetaInRootZone")[1][1], soil_[1].suction_from_theta(1, theta1));
  EXPECT_DOUBLE_EQ(grid(m, "SBLOW_grid")[1][1], soil_[1].theta_from_suction(2, 20));
  EXPECT_DOUBLE_EQ(grid(m, "SBHIGH_grid")[1][1], soil_[1].theta_from_suction(2, 3.45));
  EXPECT_EQ(grid(m, "ETR2ETP")[1][1], 1.0);
  EXPECT_EQ(grid(m, "ETR2ETP")[2][2], kNodata);
  // Drain at 0.5 m: layer 4 (bottom 0.6 m) is the first to reach 0.49 m;
  // a drain below the column lies in its deepest layer.
  EXPECT_EQ(grid(m, "drainage_level")[1][1], 4);
  EXPECT_EQ(grid(m, "drainage_level")[1][4], kLayers);
  m.release_with_storage(0);
}

TEST_F(RichardsSoilModel, PermafrostTuningAndGlacierRecords) {
  // The three permafrost grids bring line 5 of "[permafrost]"; the tuning
  // block sets the solver limits; the glacier grids give the records per
  // subbasin and the glacier-change table, whose name lacks a ".".
  for (const char* id : {"PermafrostThawDepth", "SnowFreeDaysGrid", "ThawCoeffPermaFrost"}) {
    basin3x4_.add_grid(id, [](int, int) { return 0.0; });
  }
  basin3x4_.add_grid("GlacierMassBalance", [](int, int) { return 0.0; });
  basin3x4_.add_grid("GlacierizedCells", [](int r, int c) { return c == 4 ? 0.5 * r : 0.0; });
  basin3x4_.add_grid("GlacierizedCellsOld", [](int, int) { return 0.0; });
  basin3x4_.set_section("permafrost", "1\n0.5\n0.5\nthaw.stat 0\n2.5e-8 reduced k_sat\n");
  basin3x4_.set_section("unsatzon_tuning", "max_error = 0.001\n  max_iterations = 50\n");
  std::string body = richards_soil_section({});
  body.replace(body.find("sb2.stat 0"), 10, "sb2 2001");
  basin3x4_.set_section("unsatzon_model", body);
  basin3x4_.write_control_file();
  ModuleContext context = basin3x4_.context();
  context.soil_table = soil_.data();
  int code = -1;
  richards_soil_model m(context, nullptr, "", links_, cells_, cells_, code);
  ASSERT_EQ(code, 0) << console_.str();
  EXPECT_DOUBLE_EQ(m.frozen_ksat(), 2.5e-8);
  EXPECT_DOUBLE_EQ(m.max_error(), 0.001);
  EXPECT_DOUBLE_EQ(m.max_iterations(), 50);
  EXPECT_TRUE(std::filesystem::exists(basin3x4_.out("sb2_immo")));
  // Subbasin 3 (index 2): glacier fractions 0.5, 1 and 1.5 in column 4.
  ASSERT_EQ(m.glacier_records().size(), 3u);
  EXPECT_EQ(m.glacier_records()[1].glacierized, 0);
  EXPECT_DOUBLE_EQ(m.glacier_records()[1].non_glacier_sum, 5);
  EXPECT_EQ(m.glacier_records()[2].glacierized, 1);
  EXPECT_DOUBLE_EQ(m.glacier_records()[2].glacier_sum, 3);
  EXPECT_DOUBLE_EQ(m.glacier_records()[2].non_glacier_sum, 3 + 0.5 + 0 - 0.5);
  m.release_with_storage(0);

  // Without "[permafrost]" the same grids are an error (17).
  basin3x4_.remove_section("permafrost");
  auto without = build({}, code);
  EXPECT_EQ(code, 17);
  EXPECT_NE(xml().find("[permafrost]"), std::string::npos);
}

// --- Sub-steps of the column solver run through the model ---

// The water input that the step frame binds, set from the test.
struct water_input_access : richards_soil_model {
  static double** richards_soil_model::*member() { return &water_input_access::water_input_; }
};

TEST_F(RichardsSoilModel, SubstepsMoveWaterAndCloseTheBalance) {
  auto m = build({});
  m->set_substep_count(2);
  grid_pool_entry* pool = basin3x4_.pool();
  auto pool_grid = [&](const std::string& id) -> double** {
    for (int i = 1; i < grid_pool_table::kFullIndex; ++i) {
      if (pool[i].grid != nullptr && pool[i].identifier == id) return pool[i].grid;
    }
    ADD_FAILURE() << id;
    return nullptr;
  };
  // No land use, no evaporation: the rain goes into the soil, runs off or
  // leaves as interflow and baseflow.
  double** landuse = pool_grid("landuse1");
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) landuse[r][c] = kNodata;
  }
  std::vector<double> rain_data(5 * 6, 0.0);
  std::vector<double*> rain_rows;
  for (int r = 0; r < 5; ++r) rain_rows.push_back(rain_data.data() + r * 6);
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) rain_rows[static_cast<std::size_t>(r)][c] = 20.0 * c;
  }
  (*m).*water_input_access::member() = rain_rows.data();

  double*** theta = stack(*m, "theta");
  auto storage = [&](int r, int c) {
    double s = 0;
    for (int l = 1; l <= kLayers; ++l) s += theta[r][c][l] * kThickness * 1000;
    return s;
  };
  for (int sub = 0; sub < 2; ++sub) {
    double before[4][5] = {};
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) before[r][c] = zone(r, c) == kNodata ? 0 : storage(r, c);
    }
    m->run_substep();
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) {
        if (zone(r, c) == kNodata) {
          EXPECT_EQ(grid(*m, "directflow")[r][c], kNodata);
          continue;
        }
        // mm per sub-step: half the step's rain in, runoff, interflow and
        // baseflow out.
        const double out = grid(*m, "directflow")[r][c] + grid(*m, "interflow")[r][c] +
                           grid(*m, "baseflow")[r][c];
        EXPECT_NEAR(10.0 * c - out - (storage(r, c) - before[r][c]), 0.0, 1e-9)
            << r << " " << c << " sub-step " << sub;
        EXPECT_GT(grid(*m, "total_infiltration")[r][c], 0.0);
      }
    }
  }
  // 80 mm in an hour exceed what the loam (72 mm/h) takes: some runs off.
  EXPECT_GT(grid(*m, "directflow")[1][4], 0.0);
  EXPECT_EQ(grid(*m, "directflow")[1][1], 0.0);
  m->release_with_storage(0);
}

}  // namespace
