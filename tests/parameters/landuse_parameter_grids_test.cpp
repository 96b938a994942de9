// The land-use parameter grids in the staged set-up and the daily update:
// values at the start date, once-a-day updates, empty layers, the bounds,
// the vegetation period, the phenology state and temperatures, the TOPMODEL
// root-zone transfer and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "control/setup_fixture.h"
#include "framework/printf_string.h"
#include "parameters/dynamic_phenology.h"

namespace {

constexpr double kNodata = -9999;

// Grass: LAI 1, 4, 1 at days 1, 180, 366; fix point 2 shifted by 0.02 days
// per metre above 400 m; vegetation period from fix point 2 to 3.
const std::string kGrass =
    "1 grass { method = VariableDayCount; JulDays = 1, 180, 366; Albedo = 0.2 0.25 0.2;\n"
    "  rsc = 80 50 80; LAI = 1 4 1; Z0 = 0.02 0.1 0.02; VCF = 0.6 0.9 0.6;\n"
    "  RootDepth = 0.2 0.4 0.2; AltDep = 0 0.02 0; RootDist = 1; TReduWet = 0.95; HReduDry = 3.45;\n"
    "  StartVegetationPeriodForBalance = 2; StopVegetationPeriodForBalance = 3;\n"
    "  JDVegetationResetForBalance = 1; }\n";
const std::string kForest =
    "2 forest { method = DynamicPhenology_1; JulDays = 1, -1, 40, 366;\n"
    "  Albedo = 0.1 0.1 0.15 0.1; rsc = 90 90 60 90; LAI = 2 2 6 2; Z0 = 1 1 1.5 1;\n"
    "  VCF = 0.8 0.8 0.95 0.8; RootDepth = 1 1 1.5 1; AltDep = 0 0 0 0; RootDist = 1;\n"
    "  TReduWet = 0.95; HReduDry = 4; F* = 50; DP1_t1_dorm = 1; DP1_T_Bf = 5;\n"
    "  JDReset_TStart = 300; maxStartJDforDP1 = 180; }\n";

// Zone cells: (1,2) (1,3) and row 2. Entry 10: forest over grass; entry 20:
// grass over an empty layer.
const char* kLanduse = "-9999 10 20 -9999\n10 20 20 10\n-9999 -9999 -9999 -9999\n";

class LanduseParameterGridsTest : public SetupFixture {
 protected:
  LanduseParameterGridsTest() {
    dir_.write("landuse.asc", ascii_grid(kLanduse));
    sections_["[multilayer_landuse]"] =
        "2\n10 forest_over_grass { Landuse_Layers = 2, 1; }\n"
        "20 grass_only { Landuse_Layers = 1, -9999; }\n";
    sections_["[landuse_table]"] = "2\n" + kGrass + kForest;
    standard_grids({"landuse.asc landuse 0", kAlbedo, kTemperature});
  }
  static constexpr const char* kAlbedo =
      "albedo.asc albedo fillcode = 0 readcode = 0 defaultValue = 0.3";
  static constexpr const char* kTemperature =
      "t.asc temperature fillcode = 0 readcode = 0 defaultValue = 10";

  void standard_grids(const std::vector<std::string>& lines) {
    std::string body = std::to_string(lines.size()) + "\n";
    for (const std::string& l : lines) body += l + "\n";
    sections_["[standard_grids]"] = body;
  }
  double** grid(const std::string& identifier) {
    const int index = find(identifier);
    EXPECT_GT(index, 0) << identifier;
    return index > 0 ? entry(index).grid : nullptr;
  }
  // One daily step ending at 24:00 of the given date.
  void day(int d, int m, int y = 2020) { setup_->update_landuse_parameters(0, 24, d, m, y, 1440); }
};

// Stage 13 rewrites the land-use grid into multilayer positions and the
// layer grids hold land-use positions.
TEST_F(LanduseParameterGridsTest, CodesBecomeTablePositionsInTheSetup) {
  make_setup();
  run_all();
  double** landuse = grid("landuse");
  EXPECT_EQ(landuse[1][2], 1);
  EXPECT_EQ(landuse[1][3], 2);
  EXPECT_EQ(landuse[2][4], 1);
  EXPECT_EQ(grid("landuse1")[1][2], 2);
  EXPECT_EQ(grid("landuse2")[1][2], 1);
  EXPECT_EQ(grid("landuse2")[1][3], kNodata);
  EXPECT_NE(console_.str().find("10 replaced by 1 ..."), std::string::npos);

  sections_["[multilayer_landuse]"] = "1\n10 forest_over_grass { Landuse_Layers = 2, 1; }\n";
  make_setup();
  const std::string log = expect_thrown(311, [&] { run_all(); });
  EXPECT_NE(log.find("land use 20 in grid "), std::string::npos) << log;
}

TEST_F(LanduseParameterGridsTest, StartValuesAndTheDailyUpdateOfEveryLayer) {
  make_setup();
  run_all();
  ASSERT_EQ(setup_->get_landuse_layer_count(), 2);
  double** lai1 = grid("leaf_area_index1");
  double** lai2 = grid("leaf_area_index2");
  double** albedo = grid("albedo");
  // 1 January: the value of fix point 1.
  EXPECT_DOUBLE_EQ(lai1[2][3], 1);
  // Forest on top: LAI 2 before its start.
  EXPECT_DOUBLE_EQ(lai1[1][2], 2);
  EXPECT_DOUBLE_EQ(lai2[1][2], 1);
  // An empty layer is nodata in every grid of that layer only.
  EXPECT_EQ(lai2[1][3], kNodata);
  EXPECT_EQ(grid("root_depth2")[1][3], kNodata);
  EXPECT_EQ(grid("VegetationDuration2")[1][3], kNodata);
  EXPECT_DOUBLE_EQ(grid("root_depth1")[1][3], 0.2);
  // Outside the zone grid: nodata.
  EXPECT_EQ(lai1[1][1], kNodata);
  EXPECT_DOUBLE_EQ(albedo[2][3], 0.2);

  // 9 April 2020 is day 100; at 800 m fix point 2 lies on day 188.
  day(9, 4);
  EXPECT_NEAR(lai1[2][3], (1.0 * 88 + 4.0 * 99) / 187, 1e-12);
  EXPECT_NEAR(grid("root_depth1")[2][3], (0.2 * 88 + 0.4 * 99) / 187, 1e-12);
  EXPECT_EQ(lai2[2][3], kNodata);
}

// Hourly steps: the parameters change only on the step that ends at 24:00;
// the vegetation period opens on the day of fix point 2 and counts hours.
TEST_F(LanduseParameterGridsTest, HourlyStepsUpdateOnceADayAndCountTheVegetationPeriodInHours) {
  make_setup();
  run_all();
  double** lai = grid("leaf_area_index1");
  double** start = grid("VegetationStart1");
  double** stop = grid("VegetationStop1");
  double** duration = grid("VegetationDuration1");
  EXPECT_EQ(start[2][3], -1);
  EXPECT_EQ(stop[2][3], -1);
  // 4 July 2020, day 186: fix point 2 at 720 m opens that cell's period.
  day(4, 7);
  EXPECT_EQ(start[2][2], 186);
  EXPECT_EQ(start[2][3], -1);
  // 6 July 2020 is day 188, the shifted day of fix point 2 at 800 m.
  for (int hour = 1; hour <= 24; ++hour) {
    if (hour == 5) lai[2][3] = 99;
    setup_->update_landuse_parameters(0, hour, 6, 7, 2020, 60);
    if (hour >= 5 && hour < 24) {
      EXPECT_EQ(lai[2][3], 99) << hour;
    }
  }
  EXPECT_DOUBLE_EQ(lai[2][3], 4);
  EXPECT_EQ(start[2][3], 188);
  EXPECT_EQ(duration[2][3], 1);
  for (int hour = 1; hour <= 24; ++hour) setup_->update_landuse_parameters(0, hour, 7, 7, 2020, 60);
  EXPECT_EQ(duration[2][3], 25);
  EXPECT_EQ(stop[2][3], -1);
  EXPECT_EQ(duration[2][2], 1 + 48);
  // On the reset day (1 January) all three start again, and every pool
  // entry is told to restart its vegetation-period sums.
  EXPECT_EQ(entry(find("albedo")).vegetation_reset_due, 0);
  day(1, 1, 2021);
  EXPECT_EQ(start[2][3], -1);
  EXPECT_EQ(duration[2][3], 0);
  EXPECT_EQ(entry(find("albedo")).vegetation_reset_due, 1);
  EXPECT_EQ(entry(find("leaf_area_index2")).vegetation_reset_due, 1);
}

// A class that takes nothing from the table keeps the standard grids'
// values, but the bounds still apply.
TEST_F(LanduseParameterGridsTest, ParametersNotTakenFromTheTableAreStillBounded) {
  std::string grass = kGrass;
  grass.insert(grass.find("StartVeg"), "useInternalParameters = 00000000; ");
  sections_["[landuse_table]"] = "2\n" + grass + kForest;
  standard_grids({"landuse.asc landuse 0", kAlbedo, kTemperature,
                  "rd.asc root_depth1 fillcode = 0 readcode = 0 defaultValue = 0",
                  "vc.asc vegetation_coverage_degree1 fillcode = 0 readcode = 0 defaultValue = 1.4",
                  "lai.asc leaf_area_index1 fillcode = 0 readcode = 0 defaultValue = 7"});
  make_setup();
  run_all();
  EXPECT_DOUBLE_EQ(grid("root_depth1")[2][3], 0.01);
  EXPECT_DOUBLE_EQ(grid("vegetation_coverage_degree1")[2][3], 1);
  EXPECT_DOUBLE_EQ(grid("leaf_area_index1")[2][3], 7);
  EXPECT_DOUBLE_EQ(grid("albedo")[2][3], 0.3);
  day(9, 4);
  EXPECT_DOUBLE_EQ(grid("leaf_area_index1")[2][3], 7);
  // The forest layer over it takes its values from the table.
  EXPECT_DOUBLE_EQ(grid("leaf_area_index1")[1][2], 2);
}

// New phenology state starts below 0 so that the set-up rules apply: no
// start yet (TStart -1 before maxStartJDforDP1), the class's F*.
TEST_F(LanduseParameterGridsTest, PhenologyStartsFromTheSetupRulesAndFollowsTheTemperature) {
  make_setup();
  run_all();
  EXPECT_EQ(grid("Pheno_start1")[1][2], -1);
  EXPECT_EQ(grid("FStar_ForcingThreshold1")[1][2], 50);
  EXPECT_EQ(grid("SumOfForcingUnits1")[1][2], 0);
  EXPECT_TRUE(setup_->export_settings().context.landuse_table[2].is_first_season());

  // 10 degrees every day: the start falls on the first day whose summed
  // forcing exceeds F*.
  const double rate = phenology::sigmoid_forcing_rate(10, 5);
  const int expected = static_cast<int>(std::floor(50 / rate)) + 1;
  for (int d = 1; d <= 31; ++d) day(d, 1);
  EXPECT_EQ(grid("Pheno_start1")[1][2], expected);
  EXPECT_NEAR(grid("SumOfForcingUnits1")[1][2], expected * rate, 1e-9);
  EXPECT_EQ(grid("TemperatureAVG")[1][2], 0);
  // The grass layer below holds no phenology.
  EXPECT_EQ(grid("Pheno_start2")[1][2], -1);
}

// A run split at the end of 9 April equals the whole run: the first part's
// daily parameters and phenology state (as its end-of-run grids hold them)
// are standard grids read by the second part, which starts on 10 April and
// keeps them until the end of that day, as the whole run does, instead of
// computing them for its start date.
TEST_F(LanduseParameterGridsTest, ASplitRunContinuesFromTheGridsTheFirstPartWrote) {
  std::vector<std::string> ids = {"SurfaceEvaporationResistance"};
  for (int k = 1; k <= 2; ++k) {
    for (const char* g : {"root_depth", "vegetation_coverage_degree", "leaf_area_index",
                          "SurfaceCanopyResistance", "SurfaceIntercepResistance",
                          "RoughnessLength", "VegetationStart", "VegetationStop",
                          "VegetationDuration", "SumOfForcingUnits", "Pheno_start",
                          "SumOfChillingUnits", "FStar_ForcingThreshold"}) {
      ids.push_back(g + std::to_string(k));
    }
  }
  auto values = [&] {
    std::map<std::string, std::vector<double>> v;
    for (const std::string& id : ids) {
      double** g = grid(id);
      for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 4; ++c) v[id].push_back(g[r][c]);
    }
    return v;
  };
  // The whole run: 1 January to 10 April.
  make_setup();
  run_all();
  for (int m = 1; m <= 4; ++m)
    for (int d = 1; d <= (m == 4 ? 9 : m == 2 ? 29 : 31); ++d) day(d, m);
  const auto at_split = values();
  day(10, 4);
  const auto after_split_day = values();

  // The second part: every grid from the first part's end, with full
  // precision, read as a standard grid.
  std::vector<std::string> lines = {"landuse.asc landuse 0", kAlbedo, kTemperature};
  for (const std::string& id : ids) {
    std::string rows;
    const std::vector<double>& v = at_split.at(id);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) rows += printf_string("%.17g ", v[static_cast<std::size_t>(4 * r + c)]);
      rows += "\n";
    }
    dir_.write(id + ".asc", ascii_grid(rows));
    lines.push_back(id + ".asc " + id + " fillcode = 0");
  }
  standard_grids(lines);
  sections_["[model_time]"] =
      "startminute = 0\nstarthour = 0\nstartday = 10\nstartmonth = 4\nstartyear = 2020\n"
      "endminute = 0\nendhour = 23\nendday = 31\nendmonth = 12\nendyear = 2020\n";
  make_setup();
  run_all();
  const auto started = values();
  day(10, 4);
  const auto continued = values();
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(started.at(id), at_split.at(id));
    EXPECT_EQ(continued.at(id), after_split_day.at(id));
  }
  // The split day moves the courses: the test sees a recomputation.
  EXPECT_NE(at_split.at("leaf_area_index1"), after_split_day.at("leaf_area_index1"));
}

// The 7-day mean by hand: daily means 1, 2, ..., 9.
TEST_F(LanduseParameterGridsTest, SevenDayMeanOfTheDailyMeans) {
  make_setup();
  run_all();
  double** t = grid("temperature");
  double** mean7 = grid("TemperatureMOVAVG7");
  for (int d = 1; d <= 9; ++d) {
    // Hourly steps with the day's mean d: 0.5 below in the first half.
    for (int hour = 1; hour <= 24; ++hour) {
      t[2][1] = d + (hour <= 12 ? -0.5 : 0.5);
      setup_->update_landuse_parameters(0, hour, d, 1, 2020, 60);
    }
    if (d == 3) {
      EXPECT_NEAR(mean7[2][1], 2, 1e-12);
    }
  }
  EXPECT_NEAR(mean7[2][1], (3 + 4 + 5 + 6 + 7 + 8 + 9) / 7.0, 1e-12);

  // A day without temperature gives no mean and no forcing.
  const double forcing = grid("SumOfForcingUnits1")[1][2];
  t[1][2] = kNodata;
  day(10, 1);
  EXPECT_EQ(mean7[1][2], kNodata);
  EXPECT_EQ(grid("SumOfForcingUnits1")[1][2], forcing);
}

// A run split at the end of 4 January equals the whole run in its 7-day
// mean temperature: the first part keeps the days of the mean beside its
// "TemperatureMOVAVG7" grid (write code 3), and the second part, which
// reads that grid, goes on from them; without the file of days it starts
// them afresh with a WARNING.
TEST_F(LanduseParameterGridsTest, ASplitRunKeepsTheDaysOfTheSevenDayMean) {
  auto temperature = [](int d, int r, int c) { return 1.3 * d + r - 0.7 * c; };
  auto run_days = [&](int from, int to) {
    std::vector<std::vector<double>> means;
    double** t = grid("temperature");
    double** mean7 = grid("TemperatureMOVAVG7");
    for (int d = from; d <= to; ++d) {
      for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 4; ++c) t[r][c] = temperature(d, r, c);
      day(d, 1);
      std::vector<double> v;
      for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 4; ++c) v.push_back(mean7[r][c]);
      means.push_back(v);
    }
    return means;
  };
  auto with_mean7 = [&](const std::string& line) {
    standard_grids({"landuse.asc landuse 0", kAlbedo, kTemperature, line});
  };
  with_mean7("tmv7.asc TemperatureMOVAVG7 fillcode = 0 readcode = 0 defaultValue = 0 writecode = 3");
  // Binary doubles keep the days exactly.
  std::string& output = sections_["[output_interval]"];
  output.replace(output.find("WriteAsciiGrids = 1"), 19, "WriteAsciiGrids = 0\nWriteDoubleGrids = 1");
  make_setup();
  run_all();
  const auto whole = run_days(1, 9);

  make_setup();
  run_all();
  run_days(1, 4);
  std::string rows;
  double** mean7 = grid("TemperatureMOVAVG7");
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) rows += printf_string("%.17g ", mean7[r][c]);
    rows += "\n";
  }
  dir_.write("tmv7.asc", ascii_grid(rows));
  setup_->set_initialized(1);
  setup_->release();
  ASSERT_TRUE(std::filesystem::exists(dir_.file("out/tmv7_days.stack")));
  std::filesystem::copy_file(dir_.file("out/tmv7_days.stack"), dir_.file("tmv7_days.stack"));

  with_mean7("tmv7.asc TemperatureMOVAVG7 fillcode = 0 writecode = 3");
  sections_["[model_time]"] =
      "startminute = 0\nstarthour = 0\nstartday = 5\nstartmonth = 1\nstartyear = 2020\n"
      "endminute = 0\nendhour = 23\nendday = 31\nendmonth = 12\nendyear = 2020\n";
  make_setup();
  run_all();
  const auto second = run_days(5, 9);
  for (std::size_t k = 0; k < second.size(); ++k) EXPECT_EQ(second[k], whole[k + 4]) << "day " << k + 5;

  std::filesystem::remove(dir_.file("tmv7_days.stack"));
  console_.str("");
  make_setup();
  run_all();
  EXPECT_NE(console_.str().find("tmv7_days.stack not found: the 7-day mean temperature starts "
                                "without days"),
            std::string::npos)
      << console_.str();
  EXPECT_EQ(run_days(5, 5)[0][5], temperature(5, 2, 2));
}

// The root zone follows the deepest roots; water moves between the root
// zone and the inactive zone and their sum stays.
TEST_F(LanduseParameterGridsTest, TopmodelRootZoneTransferConservesWater) {
  make_setup(1);
  run_all();
  std::vector<Matrix> grids;
  auto make = [&](const std::string& id, double value) {
    Matrix m = setup_->matrix(1, 3, 1, 4, 3);
    for (int r = 1; r <= 3; ++r) {
      for (int c = 0; c <= 4; ++c) m[r][c] = value;
    }
    setup_->register_grid({.identifier = id, .file_name = id, .grid = m.rows()});
    grids.push_back(std::move(m));
    return grids.back().rows();
  };
  double** capacity = make("available_soil_moisture", 100);
  double** storage = make("soil_storage", 0.8);
  double** old_storage = make("soil_storage_old", 0);
  double** partition = make("saturated_soil_partition", 0.5);
  double** ifc = make("inaktive_field_capacity", 200);
  double** ism = make("inaktive_soil_moisture", 0.5);
  capacity[2][4] = 0;  // no root zone: skipped
  auto water = [&](int r, int c) { return capacity[r][c] * storage[r][c] + ifc[r][c] * ism[r][c]; };
  const double before = water(2, 3);
  const double depth0 = grid("root_depth1")[2][3];
  ASSERT_DOUBLE_EQ(depth0, 0.2);

  time_stamp previous{0, 24, 8, 4, 2020};
  setup_->compute_landuse_parameters(0, 24, 9, 4, 2020, 1440, old_storage, partition, ifc, ism);
  const double depth1 = grid("root_depth1")[2][3];
  ASSERT_GT(depth1, depth0);
  EXPECT_NEAR(capacity[2][3], 100 * depth1 / depth0, 1e-9);  // deeper roots, larger zone
  EXPECT_NEAR(water(2, 3), before, 1e-9);
  EXPECT_NEAR(ifc[2][3], 200 - (capacity[2][3] - 100), 1e-9);
  EXPECT_EQ(old_storage[2][3], storage[2][3]);
  EXPECT_NEAR(partition[2][3], (0.5 - 1) * 100 / capacity[2][3] + 1, 1e-12);
  EXPECT_EQ(capacity[2][4], 0);
  EXPECT_EQ(storage[2][4], 0.8);

  // Shrinking roots in autumn hand water to the inactive zone.
  const double middle = water(2, 3);
  const double n0 = capacity[2][3];
  setup_->compute_landuse_parameters(0, 24, 26, 10, 2020, 1440, old_storage, partition, ifc, ism);
  EXPECT_LT(capacity[2][3], n0);
  EXPECT_NEAR(water(2, 3), middle, 1e-9);
  (void)previous;
}

// Per-cell fix points of a forcing-driven class: the shifted days of the
// class, -1 for a fix point still to be passed by forcing, nodata above the
// class's count; layer 1's stack is kept for a later run at the end, in the
// output directory given relative to the working directory as users do.
TEST_F(LanduseParameterGridsTest, PerCellFixPointsStartFromTheClassAndAreKeptAtTheEnd) {
  const std::filesystem::path previous_directory = std::filesystem::current_path();
  std::filesystem::current_path(dir_.file(""));
  struct back_home {
    std::filesystem::path to;
    ~back_home() { std::filesystem::current_path(to); }
  } home{previous_directory};
  std::string& output = sections_["[output_interval]"];
  const std::size_t at = output.find("DefaultOutputDirectory = ");
  ASSERT_NE(at, std::string::npos);
  output = output.substr(0, at) + "DefaultOutputDirectory = out/\ntimestep = 60\n";
  const std::string herbs =
      "3 herbs { method = DynamicPhenology_3; JulDays = 1, 100, 366; ForcingThreshold = -1 300 -1;\n"
      "  Albedo = 0.2 0.2 0.2; rsc = 80 80 80; LAI = 1 3 1; Z0 = 0.1 0.1 0.1; VCF = 0.5 0.9 0.5;\n"
      "  RootDepth = 0.3 0.3 0.3; AltDep = 0.01 0 0; RootDist = 1; TReduWet = 0.95; HReduDry = 4;\n"
      "  JDReset_TStart = 300; DP1_t1_dorm = 1; DP1_T_Bf = 5; maxStartJDforDP1 = 180; }\n";
  sections_["[landuse_table]"] = "3\n" + kGrass + kForest + herbs;
  sections_["[multilayer_landuse]"] =
      "2\n10 forest_over_grass { Landuse_Layers = 2, 1; }\n"
      "20 herbs_only { Landuse_Layers = 3, -9999; }\n";
  make_setup();
  run_all();
  const int index = find("MultipleStartTimes1");
  ASSERT_GT(index, 0);
  double*** q = entry(index).stack;
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(entry(index).levels, 4);  // the forest's four fix points
  // Cell (2,3) at 800 m: fix point 1 shifted by 4 days, fix point 2 to come.
  EXPECT_EQ(q[2][3][0], 0);
  EXPECT_EQ(q[2][3][1], 5);
  EXPECT_EQ(q[2][3][2], -1);
  EXPECT_EQ(q[2][3][3], 366);
  EXPECT_EQ(q[2][3][4], kNodata);
  EXPECT_EQ(q[1][1], nullptr);  // outside the basin the stack holds no cell

  // 10 degrees a day: 5 degree-days from 2 January (1 January restarts the
  // sums); the threshold of 300 is passed on day 61, before day 100.
  for (int d = 1; d <= 31; ++d) day(d, 1);
  for (int d = 1; d <= 29; ++d) day(d, 2);
  EXPECT_EQ(q[2][3][2], -1);
  day(1, 3);
  EXPECT_EQ(q[2][3][2], 61);
  EXPECT_EQ(q[2][3][0], 300);
  const std::vector<double> fixed(q[2][3], q[2][3] + 5);

  setup_->set_initialized(1);
  setup_->release();
  EXPECT_TRUE(std::filesystem::exists(dir_.file("out/MultipleStartTimes1_End")));

  // A later run that reads the phenology state (the forcing sums) from its
  // files starts from these fix points, not from the class's: fix point 2,
  // fixed by forcing on day 61, stays fixed. Without the stack it stops.
  std::filesystem::copy_file(dir_.file("out/MultipleStartTimes1_End"),
                             dir_.file("MultipleStartTimes1_End"));
  dir_.write("forcing1.asc", ascii_grid("0 0 0 0\n0 0 0 0\n0 0 0 0\n"));
  standard_grids({"landuse.asc landuse 0", kAlbedo, kTemperature,
                  "forcing1.asc SumOfForcingUnits1 fillcode = 0"});
  make_setup();
  run_all();
  q = entry(find("MultipleStartTimes1")).stack;
  EXPECT_EQ(std::vector<double>(q[2][3], q[2][3] + 5), fixed);
  EXPECT_EQ(q[2][3][2], 61);
  setup_->release();

  std::filesystem::remove(dir_.file("MultipleStartTimes1_End"));
  make_setup();
  const std::string log = expect_thrown(21, [&] { run_all(); });
  EXPECT_NE(log.find("MultipleStartTimes1_End"), std::string::npos) << log;
}

// The land-use albedo of the start date is computed at set-up unless the
// "albedo" grid is read from its file: then a run that continues another
// keeps the albedo that run left.
TEST_F(LanduseParameterGridsTest, AnAlbedoReadFromItsFileIsKeptAtSetUp) {
  dir_.write("albedo_read.asc", ascii_grid("0.37 0.37 0.37 0.37\n0.37 0.37 0.37 0.37\n"
                                           "0.37 0.37 0.37 0.37\n"));
  for (const bool read : {false, true}) {
    standard_grids({"landuse.asc landuse 0", kTemperature,
                    read ? "albedo_read.asc albedo fillcode = 0"
                         : "albedo_read.asc albedo fillcode = 0 readcode = 0 defaultValue = 0.3"});
    make_setup();
    run_all();
    // Cell (2,1): forest over grass, the forest's albedo 0.1 on 1 January.
    EXPECT_EQ(grid("albedo")[2][1], read ? 0.37 : 0.1) << read;
  }
}

TEST_F(LanduseParameterGridsTest, MissingAlbedoOrTemperatureEndTheRun) {
  standard_grids({"landuse.asc landuse 0", kTemperature});
  make_setup();
  std::string log = expect_thrown(12, [&] { run_all(); });
  EXPECT_NE(log.find("Albedo Grid not found for use within Landuse-Table."), std::string::npos)
      << log;

  standard_grids({"landuse.asc landuse 0", kAlbedo});
  make_setup();
  run_all();
  log = expect_thrown(33, [&] { day(1, 1); });
  EXPECT_NE(log.find("could not find grid with label \"temperature\". \nThis grid must be present"),
            std::string::npos)
      << log;
}

TEST_F(LanduseParameterGridsTest, AFullPoolEndsTheSetUp) {
  make_setup();
  run_to(14);
  Matrix dummy = setup_->matrix(1, 3, 1, 4, 3);
  for (int i = setup_->free_grid_index(); i < grid_pool_table::kFullIndex; ++i) {
    setup_->register_grid({.index = i, .identifier = "filler" + std::to_string(i),
                           .file_name = "f", .grid = dummy.rows()});
  }
  const std::string log = expect_thrown(12, [&] { run_all(); });
  EXPECT_NE(log.find("no free grid found in memory (at position 1000)"), std::string::npos) << log;
}

// A layer code grid value that is no table position stops the run before
// a record past the table is read.
TEST_F(LanduseParameterGridsTest, LayerPositionsOutsideTheTableAreRefused) {
  make_setup();
  run_all();
  setup_->get_landuse_layer(1)[2][2] = 3;
  const std::string log = expect_thrown(31, [&] { day(2, 1); });
  EXPECT_NE(log.find("land-use position 3 at row 2, column 2 in grid landuse1 is no entry of the "
                     "land-use table (1 to 2)"),
            std::string::npos)
      << log;
}

}  // namespace

// The monthly resistances of a positional class follow the calendar of the
// run: in a leap year 15 March gives the March value exactly, and 30 and 31
// December differ.
TEST_F(LanduseParameterGridsTest, MonthlyResistancesOfPositionalClassesKeepTheLeapDay) {
  sections_["[landuse_table]"] =
      "3\n" + kGrass + kForest +
      "3 meadow 0.2  90 80 75 65 55 50 50 50 55 65 75 80  1 110 250 366  1 2 3 1  0.02 0.05 0.1 "
      "0.02  0.6 0.8 0.9 0.6  0.2 0.3 0.3 0.2  1.0 3.45\n";
  sections_["[multilayer_landuse]"] =
      "2\n10 forest_over_grass { Landuse_Layers = 2, 1; }\n"
      "20 meadow_only { Landuse_Layers = 3, -9999; }\n";
  make_setup();
  run_all();
  double** rsc = grid("SurfaceCanopyResistance1");
  day(15, 3);
  EXPECT_DOUBLE_EQ(rsc[2][3], 75);
  day(29, 2);
  EXPECT_DOUBLE_EQ(rsc[2][3], 80 + (75 - 80) * 14.0 / 29);
  day(30, 12);
  const double december_30 = rsc[2][3];
  day(31, 12);
  EXPECT_DOUBLE_EQ(december_30, 80 + (90 - 80) * 15.0 / 31);
  EXPECT_DOUBLE_EQ(rsc[2][3], 80 + (90 - 80) * 16.0 / 31);
}

// Hourly steps with an hour shift of 30 minutes never end a day: one WARNING
// says so, and the grids keep their start values.
TEST_F(LanduseParameterGridsTest, AShiftOffTheStepGridWarnsOnceThatNoDayEnds) {
  std::string& output = sections_["[output_interval]"];
  ASSERT_EQ(output.rfind("24\n0\n1\n0\n", 0), 0u);
  output.replace(0, 9, "24\n0\n1\n30\n");
  make_setup();
  run_all();
  const double start = grid("leaf_area_index1")[2][3];
  for (int hour = 1; hour <= 48; ++hour) {
    setup_->update_landuse_parameters(0, hour % 24, 9 + hour / 24, 4, 2020, 60);
  }
  const std::string log = console_.str();
  const std::string warning = "no step ends a day at 24:00";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning), log.rfind(warning));
  EXPECT_EQ(grid("leaf_area_index1")[2][3], start);

  // Hourly steps on the hour: no warning.
  sections_["[output_interval]"].replace(0, 10, "24\n0\n1\n0\n");
  console_.str("");
  make_setup();
  run_all();
  setup_->update_landuse_parameters(0, 24, 9, 4, 2020, 60);
  EXPECT_EQ(console_.str().find(warning), std::string::npos);
}
