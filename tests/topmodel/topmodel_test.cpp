// TOPMODEL soil model and infiltration model: the formulas against their
// published references (baseflow recession, Mein-Larson ponding time,
// Green-Ampt infiltration, infinite-slope stability), the parameter table and
// flow-time zones of the set-up, the errors of bad input, inactive cells and
// the storage section's round trip.
#include "topmodel/infiltration_model.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/grid_pool.h"
#include "parameters/soil_record.h"
#include "support/submodel_fixture.h"
#include "topmodel/topmodel_physics.h"

namespace {

constexpr double kNodata = SubmodelBasin::kNodata;
using CellValue = std::function<double(int, int)>;

// --- Formulas against their references ------------------------------------------

// Mein & Larson ponding time and the explicit Green-Ampt step on the silt
// loam of Chow, Maidment & Mays (1988), Example 4.3.1 and section 4.4:
// K = 6.5 mm/h, psi dtheta = 56.8 mm, one-hour step.
TEST(TopmodelPhysics, PondingTimeAndGreenAmptOfTheSiltLoam) {
  const double K = 6.5, suction_deficit = 56.8;
  EXPECT_NEAR(topmodel::ponding_time(50, K, suction_deficit), 0.1697, 5e-5);
  EXPECT_NEAR(topmodel::ponding_time(10, K, suction_deficit), 10.55, 0.01);

  // i = 50 mm/h: ponding at 0.1697 h within the step.
  const auto after = topmodel::ponding_infiltration(50, K, 1, suction_deficit, false, 0);
  EXPECT_TRUE(after.ponded);
  EXPECT_NEAR(after.ponding_time, 0.1697, 5e-5);
  EXPECT_NEAR(after.infiltration, 29.86, 0.01);
  EXPECT_NEAR(after.infiltration, 30.17, 0.04 * 30.17);  // implicit Green-Ampt
  EXPECT_NEAR(after.excess, 50 - after.infiltration, 1e-12);

  // Ponded from the start of the step (marker set): F = 31.7 mm implicit.
  const auto ponded = topmodel::ponding_infiltration(50, K, 1, suction_deficit, true, 0);
  EXPECT_EQ(ponded.ponding_time, 0);
  EXPECT_NEAR(ponded.infiltration, 30.6, 0.05);
  EXPECT_NEAR(ponded.infiltration, 31.7, 0.04 * 31.7);

  // i = 10 mm/h ponds only after 10.5 h: no excess in this step.
  const auto late = topmodel::ponding_infiltration(10, K, 1, suction_deficit, false, 0);
  EXPECT_FALSE(late.ponded);
  EXPECT_EQ(late.excess, 0);
  EXPECT_EQ(late.to_soil, 10);
}

TEST(TopmodelPhysics, InfiltrationSplitKeepsTheWater) {
  struct Case {
    const char* what;
    double P, Ks, fillable, macro;
    bool was_ponded, ponded;
  } cases[] = {
      {"input below the conductivity", 5, 6.5, 0.3, 0, true, false},
      {"no fillable porosity", 50, 6.5, 0, 0, false, false},
      {"no conductivity", 50, 0, 0.3, 0, false, false},
      {"ponded before", 20, 6.5, 0.3, 0, true, true},
      {"all excess through macropores", 50, 6.5, 0.3, 1, false, true},
      {"half through macropores", 50, 6.5, 0.3, 0.5, false, true},
  };
  for (const Case& k : cases) {
    const auto s = topmodel::ponding_infiltration(k.P, k.Ks, k.fillable, 189, k.was_ponded, k.macro);
    EXPECT_EQ(s.ponded, k.ponded) << k.what;
    EXPECT_NEAR(s.to_soil + s.excess, k.P, 1e-12) << k.what;
    EXPECT_GE(s.excess, 0) << k.what;
    if (!k.ponded) {
      EXPECT_EQ(s.excess, 0) << k.what;
    }
    if (k.macro == 1) {
      EXPECT_EQ(s.excess, 0) << k.what;
    }
    if (k.ponded) {
      EXPECT_LE(s.infiltration, k.P) << k.what;
    }
  }
}

// Dry cohesionless infinite slope: FS = tan(phi) / tan(beta); the friction
// angle in radians, the slope converted from degrees.
TEST(TopmodelPhysics, InfiniteSlopeFactorOfSafety) {
  const double pi = 3.14159265359;
  const double beta = pi * 30 / 180;
  EXPECT_NEAR(topmodel::slope_stability_index(1.5, 0, 1800, beta, 35 * pi / 180, 0, 0), 1.2128,
              5e-5);
  // A saturated soil of density 2000 loses half of the friction term.
  EXPECT_NEAR(topmodel::slope_stability_index(1, 1, 1999.4, beta, 35 * pi / 180, 0, 0),
              0.5 * 1.2128, 5e-5);
  EXPECT_EQ(topmodel::slope_stability_index(0, 0, 1800, beta, 0.6, 0, 0), -1);
  EXPECT_EQ(topmodel::slope_stability_index(1, 0, 1800, 0, 0.6, 0, 0), -1);
  EXPECT_EQ(topmodel::water_table_height(1, -5, 0.1), 0);
  EXPECT_EQ(topmodel::water_table_height(1, 50, 0), 0);
  EXPECT_NEAR(topmodel::water_table_height(1, 50, 0.1), 0.5, 1e-12);
  EXPECT_EQ(topmodel::water_table_height(1, 500, 0.1), 0);
}

// --- The model on a small basin ------------------------------------------------
//
// Zones 4, 9 and 12 of the submodel basin are subbasins 1, 2 and 3.

struct parameter_rows {
  std::string codes = "4 12";
  std::vector<std::string> rows = {
      "0.02 0.02",  // m
      "1 1",        // Tkorr
      "1 1",        // Kkorr
      "1 1",        // k_ELS_QD
      "0 0",        // SHmax
      "2 2",        // k_ELS_QI
      "10 10",      // k_ELS_QBB
      "0.1 0.1",    // alpha
      "0 0",        // QBBini
      "0 0",        // SUZini
      "0.5 0.5",    // SDini
      "100 100",    // Pgrenz
      "0 0",        // Rrueck
      "0 0"};       // QDsnow
};

class TopmodelTest : public SubmodelFixture {
 protected:
  TopmodelTest() {
    // The model writes its plain log into the working directory.
    old_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    soils_.resize(2);
    soils_[1].FCap = 30;
    soils_[1].mSB = 42;
    soils_[1].suction = 300;
    basin_.raw_context().soil_table = soils_.data();
  }
  ~TopmodelTest() override { std::filesystem::current_path(old_dir_); }

  void add_grids(const CellValue& ti, bool flow_times = true,
                 const CellValue& soil_zones = &SubmodelBasin::zone_code) {
    basin_.add_grid("zonegrid_soilmodel", soil_zones);
    basin_.add_grid("hydraulic_conductivity", [](int, int) { return 1e-6; });
    basin_.add_grid("topographic_faktor", ti);
    basin_.add_grid("soil_storage", [](int, int) { return 0.5; });
    basin_.add_grid("available_soil_moisture", [](int, int) { return 100.0; });
    basin_.add_grid("root_depth1", [](int, int) { return 0.5; });
    basin_.add_grid("soil_types", [](int, int) { return 1.0; });
    basin_.add_grid("precipitation", [](int, int) { return 0.0; });
    basin_.add_grid("fillable_porosity", [](int, int) { return 0.0; });
    // 0 s near the outlet column, then one zone per 3600 s.
    if (flow_times) basin_.add_grid("flow_times", [](int, int c) { return 3600.0 * (c - 1) / 3; });
  }

  void write_sections(const parameter_rows& p, int method = 1, int read_code = 0,
                      const std::string& infiltration = "0\n", int statistic_code = 0) {
    std::ostringstream s;
    s << "1\n60\n" << method << "\n";
    for (const char* g : {"sd", "suz", "sif", "sbia", "nfkia", "ssp", "qd", "qi"}) {
      s << g << ".asc\n0\n";
    }
    s << "peak.asc\n";
    for (const char* st : {"qd", "qi", "qb", "qbb", "qg", "sb", "suz", "sif", "sd"}) {
      s << st << ".stat " << statistic_code << "\n";
    }
    s << p.codes << "\n";
    for (const std::string& row : p.rows) s << row << "\n";
    s << read_code << "\nstorage.txt\n";
    basin_.set_section("soil_model", s.str());
    basin_.set_section("infiltration_model", infiltration);
    basin_.write_control_file();
  }

  std::unique_ptr<infiltration_model> build(int& code) {
    auto model = std::make_unique<infiltration_model>(basin_.context(), code);
    if (code == 0) {
      model->select_input_grid(0);
      model->set_initialized(1);
    }
    return model;
  }
  std::unique_ptr<infiltration_model> build() {
    int code = 0;
    auto model = build(code);
    EXPECT_EQ(code, 0) << console_.str();
    return model;
  }
  // The code and console text of a set-up that fails.
  std::pair<int, std::string> failing() {
    console_.str("");
    int code = 0;
    auto model = build(code);
    return {code, console_.str()};
  }
  // The set-up turns the travel times into zone numbers in place; a second
  // model on the basin needs them again.
  void reset_flow_times() {
    double** ft = basin_.grid("flow_times");
    for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
      for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
        if (basin_.in_basin(r, c)) ft[r][c] = 3600.0 * (c - 1) / 3;
      }
    }
  }
  static void step(infiltration_model& m, int hour) { m.run_timestep(0, hour, 1, 10, 2019); }

  std::filesystem::path old_dir_;
  std::vector<SoilRecord> soils_;
};

CellValue sloping_index() {
  return [](int r, int c) { return 4 + 0.1 * c + 0.05 * r; };
}

// Beven & Kirkby (1979): without input the baseflow recedes as
// 1/Q = 1/Q0 + t/m; with m = 20 mm and Q0 = 1 mm per step the step-wise
// update gives 0.9512, 0.7963 and 0.6621 after 1, 5 and 10 steps. The
// weighted mean of the local deficits stays the mean deficit.
TEST_F(TopmodelTest, BaseflowRecessionWithoutInput) {
  add_grids(sloping_index(), false);
  // T0 exp(-SDmean / m) = 1 mm for SDmean = 0.5 * 100 mm and each zone's
  // mean index lambda.
  std::map<int, std::pair<double, double>> sums;
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
      const double z = SubmodelBasin::zone_code(r, c);
      if (z == kNodata) continue;
      sums[static_cast<int>(z)].first += sloping_index()(r, c);
      sums[static_cast<int>(z)].second += 1;
    }
  }
  parameter_rows p;
  p.codes = "4 9 12";
  std::ostringstream tkorr;
  tkorr.precision(17);
  for (auto& [code, s] : sums) tkorr << std::exp(s.first / s.second + 50.0 / 20) / (6e7 * 60) << " ";
  p.rows = {"0.02 0.02 0.02", tkorr.str(), "1 1 1", "1 1 1", "0 0 0", "2 2 2", "10 10 10",
            "0.1 0.1 0.1", "0 0 0", "0 0 0", "0.5 0.5 0.5", "100 100 100", "0 0 0", "0 0 0"};
  write_sections(p);
  auto model = build();
  const auto& sub = model->subbasins();
  for (int j = 1; j <= 3; ++j) EXPECT_NEAR(sub.QB[j], 1.0, 1e-12);
  const double expected[] = {0.9512, 0, 0, 0, 0.7963, 0, 0, 0, 0, 0.6621};
  double** sd = basin_.grid("saturation_deficite");
  for (int k = 1; k <= 10; ++k) {
    step(*model, k);
    for (int j = 1; j <= 3; ++j) {
      const double q = topmodel::baseflow(sub.T0[j], sub.SDmean[j], sub.m[j]);
      if (expected[k - 1] > 0) EXPECT_NEAR(q, expected[k - 1], 5e-5) << k;
      EXPECT_NEAR(q, 1 / (1 + k / 20.0), 0.006) << k;  // O(dt) from the continuous form
      EXPECT_DOUBLE_EQ(model->get_runoff_arrays()[0][j], sub.QB[j]);
    }
    // The grid holds this step's local deficits: their mean plus QB is the
    // new mean deficit.
    std::map<int, std::pair<double, double>> mean;
    for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
      for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
        const double z = SubmodelBasin::zone_code(r, c);
        if (z == kNodata) continue;
        const int j = model->zones().ranks[static_cast<std::size_t>(z)];
        mean[j].first += sd[r][c];
        mean[j].second += 1;
      }
    }
    for (auto& [j, s] : mean) EXPECT_NEAR(s.first / s.second + sub.QB[j], sub.SDmean[j], 1e-11);
  }
}

// The code list "4 12" lists the first and the last zone: zone 9 takes the
// values of zone 4. Recession constants below 0.001 h become 60 minutes.
TEST_F(TopmodelTest, ParameterTableFillsUnlistedZonesAndConverts) {
  add_grids(sloping_index());
  parameter_rows p;
  p.rows[0] = "0.02 0.03";
  p.rows[3] = "0.0005 2";    // k_ELS_QD
  p.rows[5] = "2 0.0001";    // k_ELS_QI
  p.rows[7] = "0.1 0.2";     // alpha
  p.rows[11] = "10 20";      // Pgrenz
  write_sections(p);
  auto model = build();
  const auto& s = model->subbasins();
  EXPECT_EQ(s.code[1], 4);
  EXPECT_EQ(s.code[2], 9);
  EXPECT_EQ(s.code[3], 12);
  EXPECT_DOUBLE_EQ(s.m[1], 20);
  EXPECT_DOUBLE_EQ(s.m[2], 20);
  EXPECT_DOUBLE_EQ(s.m[3], 30);
  EXPECT_DOUBLE_EQ(s.k_ELS_QD[1], 60);
  EXPECT_DOUBLE_EQ(s.k_ELS_QD[3], 120);
  EXPECT_DOUBLE_EQ(s.k_ELS_QI[2], std::exp(-60.0 / 120));
  EXPECT_DOUBLE_EQ(s.k_ELS_QI[3], std::exp(-1.0));
  EXPECT_DOUBLE_EQ(s.alpha[2], 0.1);
  EXPECT_DOUBLE_EQ(s.Pgrenz[3], 20);
  // Flow-time zones: columns 1..10 give zones 1,1,1,1,2,2,2,3,3,3 (0 s is
  // zone 1); zone 1 carries the whole subbasin's weight.
  const flow_time_zones& z = model->flow_zones();
  EXPECT_EQ(z.zone_count(1), 3);
  EXPECT_EQ(z.zone_count(3), 1);
  // Zone 4: rows 1 (columns 4..9) and 2 (columns 4..10 less the hole at 5).
  EXPECT_EQ(z.direct(0, 1)[1].RelCellSum, 12);
  EXPECT_EQ(z.direct(0, 1)[3].RelCellSum, 5);  // columns 8 to 10
  const std::string log = read_file("modell_0.log");
  EXPECT_NE(log.find("Fliesszeitverteilung:\nTG\t   4\t(  3\tZonen):"), std::string::npos) << log;
}

TEST_F(TopmodelTest, BadParameterTablesEndTheSetUp) {
  add_grids(sloping_index());
  struct Case {
    const char* what;
    std::string codes;
    int row;
    std::string value;
    int code;
    const char* text;
  } cases[] = {
      {"m of 0", "4 12", 0, "0 0.02", 1, "recession parameter m for subbasin 4 is negative! (0)"},
      {"a code without zone", "4 7 12", -1, "", 10, "error! there is no code 7"},
      {"not the smallest code first", "9 12", -1, "", 10, "must begin with the smallest subbasin code 4"},
      {"a code twice", "4 9 9 12", -1, "", 10, "and ascend; found code 9"},
      {"unreadable code", "4 x", -1, "", 10, "error reading code[4]"},
      {"unreadable value", "4 12", 4, "1 x", 10, "error reading SHmax[12]"},
  };
  for (const Case& k : cases) {
    parameter_rows p;
    p.codes = k.codes;
    if (k.row == 4) p.rows[4] = k.value;
    if (k.row == 0) p.rows[0] = k.value;
    write_sections(p);
    const auto [code, text] = failing();
    EXPECT_EQ(code, k.code) << k.what;
    EXPECT_NE(text.find(k.text), std::string::npos) << k.what << "\n" << text;
    if (k.code == 10) {
      EXPECT_NE(text.find("possible error by using the same parameters"), std::string::npos);
    }
  }
}

TEST_F(TopmodelTest, BadBasinsEndTheSetUp) {
  // Zone 4 lies in columns 4..9 of rows 1 and 2: flow times above one step
  // there leave its first zone empty.
  basin_.add_grid("flow_times", [](int r, int c) { return r <= 2 && c > 3 ? 7200.0 : 0.0; });
  add_grids(sloping_index(), false);
  write_sections(parameter_rows{});
  auto [code, text] = failing();
  EXPECT_EQ(code, 61) << text;
  EXPECT_NE(text.find("the first time zone of subbasin 1 has no cells!"), std::string::npos);
}

TEST_F(TopmodelTest, SubbasinWithoutWeightEndsTheSetUp) {
  add_grids(sloping_index());
  basin_.add_grid("RelCellArea", [](int, int c) { return c <= 3 ? 0.0 : 1.0; });
  write_sections(parameter_rows{});
  auto [code, text] = failing();
  EXPECT_EQ(code, 6) << text;
  EXPECT_NE(text.find("sub basin 12"), std::string::npos) << text;
}

TEST_F(TopmodelTest, UnwritableLogEndsTheSetUp) {
  add_grids(sloping_index(), false);
  write_sections(parameter_rows{});
  std::filesystem::create_directory("modell_0.log");
  auto [code, text] = failing();
  EXPECT_EQ(code, 5) << text;
  EXPECT_NE(text.find("logdatei laesst sich nicht oeffnen"), std::string::npos);
}

TEST_F(TopmodelTest, SectionErrors) {
  add_grids(sloping_index());
  struct Case {
    const char* what;
    std::string infiltration;
    bool soil_off;
    std::string lake;
    int code;
  } cases[] = {
      {"infiltration step other than the soil step", "1\n30\ninf.asc\n0\ninf.stat 0\nsat.asc\n0\n0\n", false, "", 17},
      {"infiltration without the soil model", "1\n60\ninf.asc\n0\ninf.stat 0\nsat.asc\n0\n0\n", true, "", 47},
      {"lake method 3", "0\n", false, "1\n3\n", 211},
  };
  for (const Case& k : cases) {
    write_sections(parameter_rows{}, 1, 0, k.infiltration);
    if (k.soil_off) basin_.set_section("soil_model", "0\n60\n");
    if (!k.lake.empty()) {
      basin_.add_grid("lake_codes", [](int, int) { return kNodata; });
      basin_.set_section("lake_model", k.lake);
    }
    basin_.write_control_file();
    auto [code, text] = failing();
    EXPECT_EQ(code, k.code) << k.what << "\n" << text;
  }
}

// Glacier cells are inactive (SB = 1, no runoff): zone 12, glacier
// everywhere, has no soil and its Qg is the glacier model's value;
// infiltration on the glacier makes no excess.
TEST_F(TopmodelTest, GlacierCellsAndSubbasins) {
  add_grids(sloping_index());
  basin_.add_grid("ice_firn", [](int, int c) { return c <= 3 ? 20.0 : kNodata; });
  basin_.add_grid("precipitation2", [](int, int) { return 0.0; });
  write_sections(parameter_rows{}, 1, 0, "1\n60\ninf.asc\n0\ninf.stat 0\nsat.asc\n0\n0\n");
  auto model = build();
  double** P = model->water_input();
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
      if (basin_.in_basin(r, c)) P[r][c] = 30;
    }
  }
  model->set_glacier_runoff_writer(true);
  double** Qg = model->get_runoff_arrays();
  Qg[0][3] = 7.5;  // the glacier model's value of zone 12
  step(*model, 1);
  EXPECT_EQ(Qg[0][3], 7.5);
  EXPECT_EQ(model->subbasins().QB[3], 0);
  EXPECT_GT(Qg[0][1], 0);
  double** ie = model->excess();
  EXPECT_EQ(ie[1][2], 0);
  EXPECT_GT(ie[1][5], 0);  // 30 mm on 3.6 mm per step ponds
  EXPECT_EQ(basin_.grid("soil_storage")[1][2], 1);
  EXPECT_NEAR(P[1][5] + ie[1][5], 30, 1e-12);
}

// The saturated zone of a subbasin with inactive cells (lake cells in zone
// 4, glacier cells in zone 12; zone 9 has none) drains without input: the
// only flux is the baseflow, so over the steps the runoff of the soil (Qg
// less the glacier model's value) equals the rise of the active cells' mean
// local deficit, times their share a of the subbasin. Cells that the soil
// does not compute must neither dilute the deficit nor keep the ice-free
// cells' runoff from Qg. The glacier model writes Qg of every subbasin, 0
// where it has no glacier; without one writing Qg the soil runoff is the
// whole total (nothing of the step before is added again).
class TopmodelInactiveCells : public TopmodelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TopmodelInactiveCells, KeepTheSaturatedZoneBalanced) {
  const bool glacier_writes = GetParam();
  {
    add_grids(sloping_index());
    const auto lake = [](int r, int c) { return r == 1 && (c == 7 || c == 8); };
    const auto glacier = [](int r, int c) { return c == 1 && r != 1; };
    basin_.add_grid("lake_codes", [&](int r, int c) { return lake(r, c) ? 1.0 : kNodata; });
    basin_.add_grid("ponding_storage_top", [](int, int) { return 0.0; });
    basin_.add_grid("max_ponding_storage", [](int, int) { return 0.01; });
    basin_.add_grid("ice_firn", [&](int r, int c) { return glacier(r, c) ? 1.0 : kNodata; });
    basin_.set_section("lake_model", "1\n1\n");
    parameter_rows p;
    p.rows[1] = "1e-6 1e-6";  // Tkorr: a baseflow of a few mm per step
    write_sections(p);
    auto model = build();
    model->set_glacier_runoff_writer(glacier_writes);
    double** Qg = model->get_runoff_arrays();
    double** sd = basin_.grid("saturation_deficite");
    // The mean local deficit of the active cells and their share, per subbasin.
    const auto active_mean = [&](std::map<int, double>* share) {
      std::map<int, std::pair<double, double>> sums;
      std::map<int, double> cells;
      for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
        for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
          if (!basin_.in_basin(r, c)) continue;
          const int j = model->zones().ranks[static_cast<std::size_t>(SubmodelBasin::zone_code(r, c))];
          cells[j] += 1;
          if (lake(r, c) || glacier(r, c)) continue;
          sums[j].first += sd[r][c];
          sums[j].second += 1;
        }
      }
      std::map<int, double> mean;
      for (auto& [j, s] : sums) {
        mean[j] = s.first / s.second;
        if (share != nullptr) (*share)[j] = s.second / cells[j];
      }
      return mean;
    };
    std::map<int, double> share, soil_runoff;
    std::map<int, double> first;
    const int steps = 10;
    for (int k = 1; k <= steps; ++k) {
      const double glacier_runoff = glacier_writes ? 2.0 + 0.1 * k : 0.0;
      if (glacier_writes) {
        Qg[0][1] = Qg[0][2] = 0;
        Qg[0][3] = glacier_runoff;
      }
      step(*model, k);
      if (k == 1) first = active_mean(&share);
      // The grid after step k holds the deficits the mean of step k - 1
      // gave: the runoff of steps 1..steps-1 drained them.
      if (k < steps) {
        for (int j = 1; j <= 3; ++j) soil_runoff[j] += Qg[0][j] - (j == 3 ? glacier_runoff : 0.0);
      }
    }
    std::map<int, double> last = active_mean(nullptr);
    EXPECT_NEAR(share[1], 10.0 / 12, 1e-12);
    EXPECT_EQ(share[2], 1.0);
    EXPECT_NEAR(share[3], 8.0 / 11, 1e-12);
    for (int j = 1; j <= 3; ++j) {
      EXPECT_GT(soil_runoff[j], 1.0) << j;
      EXPECT_NEAR(soil_runoff[j], share[j] * (last[j] - first[j]), 1e-9) << "subbasin " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(GlacierModel, TopmodelInactiveCells, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Writes" : "Absent"; });

// With a glacier model the soil takes its glacier cells from the glacier
// model's share grid: wholly glacierized cells (column 1 of zone 12) are
// inactive, a partly glacierized one (2,2) stays a soil cell but makes its
// subbasin glacierized, and a flag grid that marks other cells (0 for no
// glacier on (1,4) of zone 4, nothing on (2,2)) gets a WARNING per
// subbasin with both counts; the flag grid decides nothing.
TEST_F(TopmodelTest, GlacierCellsComeFromTheGlacierModel) {
  add_grids(sloping_index());
  basin_.add_grid("GlacierizedCells", [](int r, int c) {
    if (c == 1 && r != 1) return 1.0;
    return r == 2 && c == 2 ? 0.5 : 0.0;
  });
  basin_.add_grid("ice_firn", [](int r, int c) {
    if (c == 1 && r != 1) return 1.0;
    return r == 1 && c == 4 ? 0.0 : kNodata;
  });
  basin_.raw_context().glacier_fraction = basin_.grid("GlacierizedCells");
  write_sections(parameter_rows{});
  auto model = build();
  const auto rank = [&](int code) { return model->zones().ranks[static_cast<std::size_t>(code)]; };
  const topmodel_subbasins& sub = model->subbasins();
  ASSERT_TRUE(model->has_glacier_flags());
  EXPECT_NEAR(sub.active_share[static_cast<std::size_t>(rank(12))], 8.0 / 11, 1e-12);
  EXPECT_EQ(sub.active_share[static_cast<std::size_t>(rank(4))], 1.0);
  EXPECT_EQ(sub.glacier[static_cast<std::size_t>(rank(12))], 1);
  EXPECT_EQ(sub.glacier[static_cast<std::size_t>(rank(4))], 0);
  EXPECT_EQ(sub.glacier[static_cast<std::size_t>(rank(9))], 0);
  const std::string console = console_.str();
  EXPECT_NE(console.find("WARNING: subbasin 4: 1 cells with a glacier flag in \"ice_firn\", 0 glacier "
                         "cells of the glacier model"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("WARNING: subbasin 12: 3 cells with a glacier flag in \"ice_firn\", 4 glacier "
                         "cells of the glacier model"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("WARNING: subbasin 9:"), std::string::npos);
}

// The subbasin tables give each subbasin's value in its column and, in the
// last, the mean over the basin's area: zone 4 (12 of the 34 cells) alone
// gets water, so its area share, not a third, of its runoff is the total.
TEST_F(TopmodelTest, SubbasinTablesTotalTheBasinByArea) {
  add_grids(sloping_index(), false);
  write_sections(parameter_rows{}, 1, 0, "0\n", 2001);
  auto model = build();
  double** P = model->water_input();
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
      if (basin_.in_basin(r, c)) P[r][c] = SubmodelBasin::zone_code(r, c) == 4 ? 150 : 0;
    }
  }
  step(*model, 1);
  model->flush_buffers();
  for (const char* name : {"qg.stat", "qd.stat", "qi.stat", "sd.stat"}) {
    std::ifstream file(basin_.out(name));
    ASSERT_TRUE(file) << name;
    std::vector<std::vector<double>> rows;
    std::string line;
    int n = 0;
    while (std::getline(file, line)) {
      if (++n < 3) continue;  // the zone codes and the title
      std::istringstream cells(line);
      std::vector<double> row;
      std::string cell;
      for (int k = 0; std::getline(cells, cell, '\t'); ++k) {
        if (k >= 4) row.push_back(std::stod(cell));
      }
      rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 2u) << name;  // the area shares and the step
    // Zones 4, 9 and 12 hold 12, 11 and 11 cells.
    const double shares[3] = {12.0 / 34, 11.0 / 34, 11.0 / 34};
    const std::vector<double>& step_row = rows[1];
    ASSERT_EQ(step_row.size(), 4u) << name;
    double mean = 0;
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(rows[0][static_cast<std::size_t>(j)], shares[j], 1e-7) << name;
      mean += shares[j] * step_row[static_cast<std::size_t>(j)];
    }
    EXPECT_NEAR(step_row[3], mean, 2e-5 + 1e-12 * std::abs(mean)) << name;
  }
  // The step moved water: a total of equal thirds would be off here.
  EXPECT_GT(model->get_runoff_arrays()[0][1], model->get_runoff_arrays()[0][2] + 1);
}

// One step of uniform cells (TI = 0 everywhere, so TI' = 0 and SD = SDmean),
// checked against the step worked by hand from the model's rules. Common
// data: nFK = 100 mm, SB = 0.5, d_root = 0.5 m, eps = (42 - 30) / 100 = 0.12,
// K = 1e-6 m/s = 3.6 mm/h, m = 20 mm, Tkorr = 1e-9 so T0 = 6e7 * 60 * 1e-9 =
// 3.6 mm, k_QD = 1 h (e = exp(-1)), k_QI = 2 h (interflow share 1 - exp(-0.5)
// = 0.393469), no flow-time grid (runoff reaches the storage in its step).
// R = 1000 * eps * d_root * Rrueck = 60 Rrueck mm. With SD = 50:
// QB = 3.6 exp(-2.5) = 0.295506 and the percolation K exp(-SD / m) = 0.295506.
//  drainage      P 100, Pgrenz 10, SHmax 5, SDini 0.5, Rrueck 0 (R = 0: pneu 1,
//                nothing taken): SB = 0.5 + 10/100 = 0.6, SUZ = 90; SUZ > SD -
//                SHmax = 45: SIF = 90 + 5 - 50 = 45, SUZ = 45; Qsat = 40, SIF 5;
//                QI = 0.393469 * 5 = 1.967347, SIF 3.032653; SUZ = 45 - 0.295506;
//                QD = 40 (1 - e^-1) = 25.284822; SDmean = 50 + QB - perc = 50.
//  capillary_full  SDini 0.001 (SD 0.1 <= 0.1), Rrueck 0.5 (R = 30): kf =
//                (1 - 0.5) 100 = 50, SSP 1, SD 50.1, SB 1; QB = 3.6 e^-0.005 =
//                3.582045; perc = min(3.6 e^-2.505, SUZ = 0) = 0.
//  capillary_snow  SDini 0.05 (SD 5), Rrueck 0.5: pneu = 1 - 5/30 = 5/6 > W = 0:
//                kf = 50 * 5/6 = 41.6667, SD 46.6667, SB 0.916667, SSP 5/6; snow
//                20 mm, QDsnow 0.5, P 10: 5 mm run off, P = 5, SB 0.966667;
//                QD = 5 (1 - e^-1) = 3.160603; QB = 3.6 e^-0.25 = 2.803683.
//  capillary_below_W  as above without input, SSP 0.9 and SBold 0.7 before:
//                pneu 5/6 <= 0.9: kf = (0.7 - 0.5) 5/6 100 = 16.6667, SD 21.6667,
//                SB 0.666667.
//  return_small  SHmax 5, SIF 2, Rrueck 0.5, SDini 0.5: U = 50 >= SIF: kf = 2 *
//                2/5 * 0.5 = 0.4, SIF 1.6, SB 0.504; R 30 <= SD 50: pneu = -2/3,
//                SSP -2/3; SUZ 0 > SD - SHmax = 45? no; QI = 0.393469 * 1.6.
//  return_large  SHmax 100, SIF 60 > U = 50: kf = 60/100 * 50 * 0.5 = 15, SIF 45,
//                SB 0.65; QI = 0.393469 * 45 = 17.706120.
//  inactive_taken  Rrueck 0 (pneu 1), nFKia 20, SBia 0.5: 1 > 1 - 20/100: kf =
//                (20 + 100) * 0.5 = 60, SD 110, nFKia -100, SSP 1.
//  inactive_filled  Rrueck 0.5 (pneu -2/3, nothing taken), nFKia 20, SBia 0.5, P
//                100 = Pgrenz: SB 1.5, excess 50: SBia = 0.5 + 50/20 = 3, SUZ +=
//                (3 - 1) 20 = 40, SBia 1, nFKia 0, SB 1; SUZ 40 - 0.295506.
//  delayed_baseflow  method 2, alpha 0.1, k_QBB 10 h, QBBini 0.05: QBB input =
//                0.1 e^-2.5 = 0.00820850; QBB = 0.00820850 (1 - e^-0.1) + 0.05
//                e^-0.1 = 0.0460230; SDmean = 50 + QB - 0 + 0.00820850.
struct topmodel_branch {
  const char* name;
  int method;
  double Pgrenz, SHmax, SIF, SDini, Rrueck, QDsnow;  // parameters
  double SSP0, SBold0, SBia0, nFKia0, P, snow;        // state and input
  // expected cell values
  double SD, SB, SUZ, SIF_after, SSP, SBia, nFKia, QD_cell, QI_cell;
  // expected subbasin values
  double QD, QB, QBB, SDmean, Qg;
};
constexpr double qb50 = 0.295505995046;  // 3.6 exp(-2.5)
const topmodel_branch kBranches[] = {
    {"drainage", 1, 10, 5, 0, 0.5, 0, 0, /**/ 0, 0.5, 1, 0, 100, 0,
     /**/ 50, 0.6, 45 - qb50, 3.03265329856, 1, 1, 0, 40, 1.96734670144,
     /**/ 25.2848223531, qb50, 0, 50, 25.2848223531 + 1.96734670144 + qb50},
    {"capillary_full", 1, 100, 0, 0, 0.001, 0.5, 0, /**/ 0, 0.5, 1, 0, 0, 0,
     /**/ 50.1, 1, 0, 0, 1, 1, 0, 0, 0,
     /**/ 0, 3.58204492509, 0, 50.1 + 3.58204492509, 3.58204492509},
    {"capillary_snow", 1, 100, 0, 0, 0.05, 0.5, 0.5, /**/ 0, 0.5, 1, 0, 10, 20,
     /**/ 46.6666666667, 0.966666666667, 0, 0, 5.0 / 6, 1, 0, 5, 0,
     /**/ 3.16060279414, 2.80368281906, 0, 46.6666666667 + 2.80368281906,
     3.16060279414 + 2.80368281906},
    {"capillary_below_W", 1, 100, 0, 0, 0.05, 0.5, 0, /**/ 0.9, 0.7, 1, 0, 0, 0,
     /**/ 21.6666666667, 0.666666666667, 0, 0, 5.0 / 6, 1, 0, 0, 0,
     /**/ 0, 2.80368281906, 0, 21.6666666667 + 2.80368281906, 2.80368281906},
    {"return_small", 1, 100, 5, 2, 0.5, 0.5, 0, /**/ 0, 0.5, 1, 0, 0, 0,
     /**/ 50, 0.504, 0, 0.97044905554, -2.0 / 3, 1, 0, 0, 0.62955094446,
     /**/ 0, qb50, 0, 50 + qb50, 0.62955094446 + qb50},
    {"return_large", 1, 100, 100, 60, 0.5, 0.5, 0, /**/ 0, 0.5, 1, 0, 0, 0,
     /**/ 50, 0.65, 0, 27.2938796871, -2.0 / 3, 1, 0, 0, 17.7061203129,
     /**/ 0, qb50, 0, 50 + qb50, 17.7061203129 + qb50},
    {"inactive_taken", 1, 100, 0, 0, 0.5, 0, 0, /**/ 0, 0.5, 0.5, 20, 0, 0,
     /**/ 110, 0.5, 0, 0, 1, 0.5, -100, 0, 0,
     /**/ 0, qb50, 0, 110 + qb50, qb50},
    {"inactive_filled", 1, 100, 0, 0, 0.5, 0.5, 0, /**/ 0, 0.5, 0.5, 20, 100, 0,
     /**/ 50, 1, 40 - qb50, 0, -2.0 / 3, 1, 0, 0, 0,
     /**/ 0, qb50, 0, 50, qb50},
    {"delayed_baseflow", 2, 100, 0, 0, 0.5, 0, 0, /**/ 0, 0.5, 1, 0, 0, 0,
     /**/ 50, 0.5, 0, 0, 1, 1, 0, 0, 0,
     /**/ 0, qb50, 0.0460230129428, 50 + qb50 + 0.00820849986239, qb50 + 0.0460230129428},
};

class TopmodelBranch : public TopmodelTest,
                       public ::testing::WithParamInterface<topmodel_branch> {};

TEST_P(TopmodelBranch, OneStepByHand) {
  const topmodel_branch& b = GetParam();
  auto pair = [](double v) {
    std::ostringstream o;
    o.precision(17);
    o << v << " " << v;
    return o.str();
  };
  add_grids([](int, int) { return 0.0; }, false);
  basin_.add_grid("snowstorage_solid", [&](int, int) { return b.snow; });
  parameter_rows p;
  p.rows = {"0.02 0.02", "1e-9 1e-9", "1 1", "1 1", pair(b.SHmax), "2 2", "10 10",
            "0.1 0.1", b.method == 2 ? "0.05 0.05" : "0 0", pair(b.SIF), pair(b.SDini),
            pair(b.Pgrenz), pair(b.Rrueck), pair(b.QDsnow)};
  write_sections(p, b.method);
  auto model = build();
  auto set = [&](const char* id, double v) {
    double** g = basin_.grid(id);
    for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
      for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
        if (basin_.in_basin(r, c)) g[r][c] = v;
      }
    }
  };
  set("saturated_soil_partition", b.SSP0);
  set("soil_storage_old", b.SBold0);
  set("inaktive_soil_moisture", b.SBia0);
  set("inaktive_field_capacity", b.nFKia0);
  set("precipitation", b.P);
  ASSERT_TRUE(basin_.in_basin(2, 2));
  step(*model, 1);
  const struct {
    const char* grid;
    double expected;
  } cells[] = {{"saturation_deficite", b.SD},        {"soil_storage", b.SB},
               {"unsaturated_zone_storage", b.SUZ}, {"interflow_storage", b.SIF_after},
               {"saturated_soil_partition", b.SSP}, {"inaktive_soil_moisture", b.SBia},
               {"inaktive_field_capacity", b.nFKia}, {"directflow", b.QD_cell},
               {"interflow", b.QI_cell}};
  for (const auto& cell : cells) {
    EXPECT_NEAR(basin_.grid(cell.grid)[2][2], cell.expected, 1e-9) << cell.grid;
  }
  const auto& sub = model->subbasins();
  for (int j = 1; j <= 3; ++j) {
    EXPECT_NEAR(sub.QD[j], b.QD, 1e-9) << j;
    EXPECT_NEAR(sub.QB[j], b.QB, 1e-9) << j;
    EXPECT_NEAR(sub.QBB[j], b.QBB, 1e-9) << j;
    EXPECT_NEAR(sub.SDmean[j], b.SDmean, 1e-9) << j;
    EXPECT_NEAR(model->get_runoff_arrays()[0][j], b.Qg, 1e-9) << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Branches, TopmodelBranch, ::testing::ValuesIn(kBranches),
                         [](const auto& info) { return std::string(info.param.name); });

// Lake cells are inactive in the soil step.
TEST_F(TopmodelTest, LakeCellsAreInactive) {
  add_grids(sloping_index());
  basin_.add_grid("lake_codes", [](int r, int c) { return r == 4 && c == 6 ? 1.0 : kNodata; });
  basin_.add_grid("ponding_storage_top", [](int, int) { return 0.0; });
  basin_.add_grid("max_ponding_storage", [](int, int) { return 0.01; });
  basin_.set_section("lake_model", "1\n1\n");
  write_sections(parameter_rows{});
  auto model = build();
  step(*model, 1);
  EXPECT_EQ(basin_.grid("soil_storage")[4][6], 1);
  EXPECT_EQ(basin_.grid("saturation_deficite")[4][6], 0);
  EXPECT_EQ(basin_.grid("max_ponding_storage")[4][6], 10);
  EXPECT_LT(basin_.grid("soil_storage")[4][5], 1);
}

// Infiltration switch 2 sets up its grid and statistic but leaves the input
// as it is; the soil step still runs.
TEST_F(TopmodelTest, InfiltrationSwitchTwoSkipsTheInfiltration) {
  add_grids(sloping_index());
  write_sections(parameter_rows{}, 1, 0, "2\n60\ninf.asc\n0\ninf.stat 0\nsat.asc\n0\n0\n");
  auto model = build();
  double** P = model->water_input();
  P[4][5] = 40;
  step(*model, 1);
  EXPECT_EQ(P[4][5], 40);
  EXPECT_EQ(model->excess()[4][5], 0);
  EXPECT_GT(basin_.grid("soil_storage")[4][5], 0.5);
}

// A full pool ends the set-up with code 12 and the text of the grid that
// finds no entry: the soil model's state grids, or the infiltration's
// excess grid when only the soil model's grids still fit.
TEST_F(TopmodelTest, FullPoolNamesTheGridThatFindsNoEntry) {
  add_grids(sloping_index());
  const std::string infiltration = "1\n60\ninf.asc\n0\ninf.stat 0\nsat.asc\n0\n0\n";
  auto fill_leaving = [&](int free) {
    for (int i = lowest_free_pool_index(basin_.pool()); i < 1000 - free;
         i = lowest_free_pool_index(basin_.pool())) {
      basin_.add_grid("filler" + std::to_string(i), [](int, int) { return 0.0; });
    }
  };
  // The soil model alone: how many entries it takes.
  write_sections(parameter_rows{});
  const int before = lowest_free_pool_index(basin_.pool());
  auto model = build();
  const int soil_entries = lowest_free_pool_index(basin_.pool()) - before;
  ASSERT_GT(soil_entries, 0);
  // Released, so that no entry of it is left for the next model to find.
  model->release();
  model.reset();

  const struct {
    int free;
    const char* text;
  } cases[] = {
      {soil_entries, "ERROR: no free grid in memeory at 1000\n"},
      {0, "no free grid left in memory at position 1000\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    reset_flow_times();
    write_sections(parameter_rows{}, 1, 0, infiltration);
    fill_leaving(k.free);
    ASSERT_EQ(1000 - lowest_free_pool_index(basin_.pool()), k.free);
    auto [code, text] = failing();
    EXPECT_EQ(code, 12) << text;
    EXPECT_NE(text.find(k.text), std::string::npos) << text;
  }
}

// The "[soil_model]" section: write, read and write again give the same
// text; a changed parameter or flow-time grid names its label (71).
TEST_F(TopmodelTest, StorageSectionRoundTrip) {
  add_grids(sloping_index());
  parameter_rows p;
  p.rows[1] = "0.3 0.7";
  write_sections(p);
  auto first = build();
  double** P = first->water_input();
  for (int h = 1; h <= 3; ++h) {
    for (int c = 4; c <= 10; ++c) P[4][c] = 120;  // zone 9 fills beyond its deficit
    P[1][4] = 31;
    step(*first, h);
  }
  std::vector<double> first_qd;
  for (int j = 1; j <= 3; ++j) first_qd.push_back(first->subbasins().QD[j]);
  EXPECT_GT(first_qd[1], 0);
  first->release_with_storage(false);
  const std::string file = basin_.out("storage.txt_0");
  const std::string written = read_file(file);
  ASSERT_NE(written.find("[soil_model]\n3 (number of subasins)\n4\t9\t12\t(code)\n"), std::string::npos)
      << written;
  first.reset();

  // A second run reads the section (from the initial-state directory) and
  // writes it again unchanged.
  basin_.raw_context().initial_state_directory = basin_.out("");
  reset_flow_times();
  auto second = build();
  second->read_storage_content();
  for (int j = 1; j <= 3; ++j) {
    EXPECT_EQ(second->subbasins().QD[j], first_qd[j - 1]);
  }
  second->write_storage_content(true);
  EXPECT_EQ(read_file(file), written);

  // A parameter changed beyond the tolerance names its label.
  p.rows[1] = "0.3 0.70001";
  write_sections(p);
  reset_flow_times();
  auto changed = build();
  std::string text = expect_thrown(71, [&] { changed->read_storage_content(); });
  EXPECT_NE(text.find("error in storage file content reading Tkorr"), std::string::npos) << text;
  p.rows[1] = "0.3 0.700001";  // within 1e-5
  write_sections(p);
  reset_flow_times();
  auto close = build();
  close->read_storage_content();
}

TEST_F(TopmodelTest, StorageSectionOfAnotherFlowTimeGridIsRefused) {
  add_grids(sloping_index());
  write_sections(parameter_rows{});
  auto first = build();
  first->write_storage_content(true);
  basin_.raw_context().initial_state_directory = basin_.out("");
  // Half the travel times: fewer zones.
  first.reset();
  double** ft = basin_.grid("flow_times");
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
      if (basin_.in_basin(r, c)) ft[r][c] = 3600.0 * (c - 1) / 9;  // zones were converted in place
    }
  }
  auto second = build();
  std::string text = expect_thrown(71, [&] { second->read_storage_content(); });
  EXPECT_NE(text.find("maxzeit of actual subbasin"), std::string::npos) << text;
  // No file at all: 64.
  basin_.raw_context().initial_state_directory = basin_.out("missing/");
  auto third = build();
  expect_thrown(64, [&] { third->read_storage_content(); });
}

// Eight subbasins 1..8 with the code list "1 8": zones 2 to 7 take every
// parameter of zone 1 and each row holds two values.
TEST_F(TopmodelTest, FirstAndLastCodeGiveTheZonesBetweenTheFirstOnesValues) {
  auto eight = [](int r, int c) {
    if (SubmodelBasin::zone_code(r, c) == kNodata) return kNodata;
    return static_cast<double>(std::clamp(c - 1, 1, 8));
  };
  add_grids(sloping_index(), false, eight);
  parameter_rows p;
  p.codes = "1 8";
  p.rows[0] = "0.02 0.03";  // m
  p.rows[1] = "1 2";        // Tkorr
  p.rows[5] = "2 4";        // k_ELS_QI
  p.rows[10] = "0.5 0.25";  // SDini
  write_sections(p);
  auto model = build();
  const auto& s = model->subbasins();
  ASSERT_EQ(model->zones().zone_count, 8);
  for (int j = 1; j <= 8; ++j) {
    SCOPED_TRACE(j);
    const bool last = j == 8;
    EXPECT_EQ(s.code[j], j);
    EXPECT_DOUBLE_EQ(s.m[j], last ? 30 : 20);
    EXPECT_DOUBLE_EQ(s.Tkorr[j], last ? 2 : 1);
    EXPECT_DOUBLE_EQ(s.k_ELS_QI[j], std::exp(-60.0 / (last ? 240 : 120)));
    EXPECT_DOUBLE_EQ(s.SDini[j], last ? 0.25 : 0.5);
  }
  step(*model, 1);
  for (int j = 1; j <= 8; ++j) EXPECT_GT(model->get_runoff_arrays()[0][j], 0) << j;
}

// Storage-grid read code 1: the six state grids a previous run wrote are
// read back unchanged, and the mean deficits come from the storage section.
TEST_F(TopmodelTest, ReadCodeOneStartsFromTheStateGrids) {
  add_grids(sloping_index());
  parameter_rows p;
  p.rows[4] = "5 5";  // SHmax: an interflow storage to fill
  p.rows[12] = "0.5 0.5";  // Rrueck
  write_sections(p);
  auto first = build();
  double** P = first->water_input();
  for (int h = 1; h <= 3; ++h) {
    for (int c = 4; c <= 10; ++c) P[4][c] = 120;
    P[1][4] = 31;
    step(*first, h);
  }
  const char* identifiers[6] = {"saturation_deficite",     "unsaturated_zone_storage",
                                "interflow_storage",       "inaktive_soil_moisture",
                                "inaktive_field_capacity", "saturated_soil_partition"};
  const char* files[6] = {"sd.asc", "suz.asc", "sif.asc", "sbia.asc", "nfkia.asc", "ssp.asc"};
  std::vector<std::vector<double>> written(6);
  for (int k = 0; k < 6; ++k) {
    double** g = basin_.grid(identifiers[k]);
    first->write_grid(files[k], g, false, true, false);
    for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
      for (int c = 1; c <= SubmodelBasin::kCols; ++c) written[k].push_back(g[r][c]);
    }
  }
  const auto at = [](int r, int c) { return static_cast<std::size_t>((r - 1) * SubmodelBasin::kCols + c - 1); };
  EXPECT_GT(written[1][at(4, 6)], 0);  // SUZ filled beyond the start value 0
  const std::vector<double> mean_deficits = first->subbasins().SDmean;
  first->release_with_storage(false);
  first.reset();

  // The set-up converted the conductivity, the topographic index and the
  // travel times in place: the next run needs the inputs again.
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
      if (!basin_.in_basin(r, c)) continue;
      basin_.grid("hydraulic_conductivity")[r][c] = 1e-6;
      basin_.grid("topographic_faktor")[r][c] = sloping_index()(r, c);
    }
  }
  reset_flow_times();
  basin_.raw_context().initial_state_directory = basin_.out("");
  write_sections(p, 1, 1);
  auto second = build();
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
      if (!basin_.in_basin(r, c)) continue;
      for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(basin_.grid(identifiers[k])[r][c], written[k][at(r, c)]) << files[k] << r << c;
      }
    }
  }
  // The mean deficits come from the storage section as the first run left
  // them (the mean of the deficit grid lacks the last step's baseflow and
  // percolation).
  EXPECT_EQ(second->subbasins().SDmean, mean_deficits);
}

// A run split after three hours and started again from what its first part
// left goes on exactly as the unbroken run: the six state grids, the peak
// flow and the saturation marker from their files, SDmean, QBB, QD and the
// flow-time zones from the storage section, the soil storage after the last
// filling from the standard grid "soil_storage_old". Between the steps the
// soil storage is lowered as evapotranspiration lowers it, so that the
// capillary rise depends on that last filling.
TEST_F(TopmodelTest, SplitRunEqualsTheWholeRun) {
  add_grids(sloping_index());
  const int sbold_index = basin_.add_grid("soil_storage_old", [](int, int) { return 0.0; });
  parameter_rows p;
  p.rows[4] = "5 5";       // SHmax
  p.rows[10] = "0.2 0.2";  // SDini: the saturated zone reaches into the root zone
  p.rows[12] = "0.5 0.5";  // Rrueck
  const std::string infiltration = "1\n60\nie.asc\n0\nie.stat 0\nsat.asc\n0\n0.2\n";
  const char* identifiers[8] = {"saturation_deficite",     "unsaturated_zone_storage",
                                "interflow_storage",       "inaktive_soil_moisture",
                                "inaktive_field_capacity", "saturated_soil_partition",
                                "peakflow",                "infiltration_saturation"};
  const char* files[8] = {"sd.asc", "suz.asc", "sif.asc", "sbia.asc", "nfkia.asc", "ssp.asc",
                          "peak.asc", "sat.asc"};
  // The inputs the set-up converts in place, and the soil storage.
  auto fresh_inputs = [&] {
    for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
      for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
        if (!basin_.in_basin(r, c)) continue;
        basin_.grid("hydraulic_conductivity")[r][c] = 1e-6;
        basin_.grid("topographic_faktor")[r][c] = sloping_index()(r, c);
        basin_.grid("soil_storage")[r][c] = 0.5;
      }
    }
    reset_flow_times();
  };
  // Steps from..to; per step the subbasin values and every cell state.
  auto run = [&](infiltration_model& m, int from, int to) {
    std::vector<std::vector<double>> steps;
    for (int h = from; h <= to; ++h) {
      double** P = m.water_input();
      for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
        for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
          // A burst beyond the conductivity in hours 2 to 4, then drizzle.
          if (basin_.in_basin(r, c)) P[r][c] = h >= 2 && h <= 4 ? 6.0 + c + h : 0.4 * r;
        }
      }
      step(m, h);
      std::vector<double> v;
      const auto& sub = m.subbasins();
      for (int j = 1; j <= 3; ++j) {
        for (double x : {m.get_runoff_arrays()[0][j], sub.SDmean[j], sub.QB[j], sub.QBB[j],
                         sub.QD[j], sub.QI[j]}) {
          v.push_back(x);
        }
      }
      for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
        for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
          if (!basin_.in_basin(r, c)) continue;
          for (const char* id : identifiers) v.push_back(basin_.grid(id)[r][c]);
          v.push_back(basin_.grid("soil_storage")[r][c]);
          v.push_back(basin_.grid("soil_storage_old")[r][c]);
          // Evapotranspiration takes from the soil storage.
          basin_.grid("soil_storage")[r][c] *= 0.97;
        }
      }
      steps.push_back(v);
    }
    return steps;
  };

  write_sections(p, 2, 0, infiltration);
  fresh_inputs();
  auto whole = build();
  const auto whole_steps = run(*whole, 1, 6);
  whole->release_with_storage(false);
  whole.reset();

  fresh_inputs();
  auto first = build();
  run(*first, 1, 3);
  // The split comes while the burst ponds cells.
  bool ponded = false;
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) ponded = ponded || first->saturation()[r][c] == 1;
  }
  EXPECT_TRUE(ponded);
  for (int k = 0; k < 8; ++k) first->write_grid(files[k], basin_.grid(identifiers[k]), false, true, false);
  first->release_with_storage(false);
  first.reset();
  ASSERT_NE(read_file(basin_.out("storage.txt_0")).find("(SDmean:"), std::string::npos);

  std::vector<double> soil_storage;
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) soil_storage.push_back(basin_.grid("soil_storage")[r][c]);
  }
  fresh_inputs();
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
      basin_.grid("soil_storage")[r][c] = soil_storage[static_cast<std::size_t>((r - 1) * SubmodelBasin::kCols + c - 1)];
    }
  }
  basin_.pool()[sbold_index].read_code = 1;
  basin_.raw_context().initial_state_directory = basin_.out("");
  write_sections(p, 2, 1, infiltration);
  auto second = build();
  const auto second_steps = run(*second, 4, 6);
  ASSERT_EQ(second_steps.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(second_steps[k], whole_steps[k + 3]) << "hour " << k + 4;
  }
  EXPECT_GT(whole_steps[2][3], 0);  // the delayed baseflow of subbasin 1 at the split
}

// A storage section written without the mean deficits and delayed
// baseflows, and a warm start without the peak-flow and marker files, start
// from the cold values with a WARNING each.
TEST_F(TopmodelTest, WarmStartWithoutTheNewerStateStartsFromTheColdValues) {
  add_grids(sloping_index());
  parameter_rows p;
  p.rows[8] = "0.25 0.25";  // QBBini
  const std::string infiltration = "1\n60\nie.asc\n0\nie.stat 0\nsat.asc\n0\n0.2\n";
  write_sections(p, 2, 0, infiltration);
  auto first = build();
  step(*first, 1);
  const char* identifiers[6] = {"saturation_deficite",     "unsaturated_zone_storage",
                                "interflow_storage",       "inaktive_soil_moisture",
                                "inaktive_field_capacity", "saturated_soil_partition"};
  const char* files[6] = {"sd.asc", "suz.asc", "sif.asc", "sbia.asc", "nfkia.asc", "ssp.asc"};
  for (int k = 0; k < 6; ++k) first->write_grid(files[k], basin_.grid(identifiers[k]), false, true, false);
  first->release_with_storage(false);
  first.reset();
  // The section as an older run wrote it: no rows after the last QD.
  const std::string path = basin_.out("storage.txt_0");
  const std::string written = read_file(path);
  std::string text = written;
  const std::size_t rows = text.find("\n", text.rfind("(QD[")) + 1;
  ASSERT_NE(text.find("(SDmean:", rows), std::string::npos);
  text = text.substr(0, rows) + "\n";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
      if (!basin_.in_basin(r, c)) continue;
      basin_.grid("hydraulic_conductivity")[r][c] = 1e-6;
      basin_.grid("topographic_faktor")[r][c] = sloping_index()(r, c);
    }
  }
  reset_flow_times();
  basin_.raw_context().initial_state_directory = basin_.out("");
  write_sections(p, 2, 1, infiltration);
  console_.str("");
  auto second = build();
  const std::string log = console_.str();
  for (const char* expected : {"holds no row (SDmean:", "holds no row (QBB:",
                               "peak.asc not found: the peak flow grid of soil_model starts from 0",
                               "sat.asc not found: the saturation marker of infiltration_model starts at 0"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  for (int j = 1; j <= 3; ++j) EXPECT_EQ(second->subbasins().QBB[j], 0.25) << j;
  // The mean deficit is the mean of the deficit grid read.
  std::map<int, std::pair<double, double>> deficit;
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
      if (!basin_.in_basin(r, c)) continue;
      const int j = second->zones().ranks[static_cast<std::size_t>(SubmodelBasin::zone_code(r, c))];
      deficit[j].first += basin_.grid("saturation_deficite")[r][c];
      deficit[j].second += 1;
    }
  }
  for (auto& [j, sum] : deficit) {
    EXPECT_NEAR(second->subbasins().SDmean[j], sum.first / sum.second, 1e-9) << j;
  }
  EXPECT_EQ(basin_.grid("peakflow")[2][4], 0);
  EXPECT_EQ(second->saturation()[2][4], 0);
  second.reset();

  // A file cut inside those rows, or with one of them lost or doubled, is
  // no older file: it does not fit (71).
  const std::size_t deficit_end = written.find("\n", rows) + 1;
  const std::size_t baseflow_end = written.find("\n", deficit_end) + 1;
  const std::string sdmean = written.substr(rows, deficit_end - rows);
  const std::string qbb = written.substr(deficit_end, baseflow_end - deficit_end);
  ASSERT_EQ(written.substr(baseflow_end), "\n");
  const std::string head = written.substr(0, rows);
  for (const std::string& damaged :
       {head, head + sdmean, head + sdmean + "\n", head + sdmean + qbb, head + qbb + "\n",
        head + sdmean + sdmean + qbb + "\n", head + sdmean + qbb + qbb + "\n",
        head + sdmean + qbb + "\n\n"}) {
    SCOPED_TRACE(damaged.substr(rows));
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(damaged.c_str(), f);
    std::fclose(f);
    reset_flow_times();
    write_sections(p, 2, 1, infiltration);
    EXPECT_EQ(failing().first, 71);
  }
}

// The lake set-up opens the control file again: a file gone by then is 28.
TEST_F(TopmodelTest, ControlFileGoneBeforeTheLakeSetUp) {
  add_grids(sloping_index());
  basin_.add_grid("lake_codes", [](int, int) { return kNodata; });
  basin_.add_grid("ponding_storage_top", [](int, int) { return 0.0; });
  basin_.add_grid("max_ponding_storage", [](int, int) { return 0.01; });
  basin_.set_section("lake_model", "1\n1\n");
  write_sections(parameter_rows{});
  auto model = build();
  const std::string control = basin_.write_control_file();
  std::filesystem::remove(control);
  const std::string text = expect_thrown(28, [&] { model->init_lake_model("[lake_model]"); });
  EXPECT_NE(text.find("error opening " + control), std::string::npos) << text;
}

// A failed capillary rise: the FATAL entry with the cell's values, the same
// values appended to the plain log, code 55; 5 when that log cannot be
// opened.
struct exposed_topmodel : infiltration_model {
  using infiltration_model::infiltration_model;
  using topmodel_soil::capillary_failure;
};

TEST_F(TopmodelTest, CapillaryFailureIsLoggedAndEndsTheRun) {
  add_grids(sloping_index());
  write_sections(parameter_rows{});
  int code = 0;
  exposed_topmodel model(basin_.context(), code);
  ASSERT_EQ(code, 0) << console_.str();
  std::string text = expect_thrown(55, [&] { model.capillary_failure(2, 3, 1.5, 0.25, 1, 100, 0.5, 0.2); });
  EXPECT_NE(text.find("Fehler bei Kapillarflow in Zelle 2,3dump: SSPneu = 1.5, "
                      "kapillarflow = 0.25 \n      SSP[2][3] = 1, nFK[2][3] = 100\n"
                      "      SB[2][3]  = 0.5, SD[2][3] = 0.2\n"),
            std::string::npos)
      << text;
  const std::string log = read_file("modell_0.log");
  EXPECT_NE(log.find("\nFehler bei Kapillarflow in Zelle 2, 3\ndump: SSPneu = 1.500000, kapillarflow = "
                     "0.250000 \n      SSP[2][3] = 1.000000, nFK[2][3] = 100.000000\n      SB[2][3]  "
                     "= 0.500000, SD[2][3] = 0.200000\n\n"),
            std::string::npos)
      << log;
  std::filesystem::remove("modell_0.log");
  std::filesystem::create_directory("modell_0.log");
  text = expect_thrown(5, [&] { model.capillary_failure(2, 3, 1.5, 0.25, 1, 100, 0.5, 0.2); });
  EXPECT_NE(text.find("error opening log file modell_0.log"), std::string::npos) << text;
}

}  // namespace
