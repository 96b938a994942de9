// The soil table in the staged set-up: read in stage 4, the soil-type grid
// checked and rewritten to table positions in stage 16, and the TOPMODEL
// soil grids made in stage 17.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/setup_fixture.h"
#include "parameters/soil_record.h"

namespace {

using SoilSetupTest = SetupFixture;

std::string keyed(int code, const std::string& name, const std::string& layers,
                  const std::string& extra = "") {
  // Keys over two lines, as a user writes them.
  return std::to_string(code) + " " + name + " { method = MultipleHorizons;\n  layers = " + layers +
         "; thickness = 0.1 0.3; ksat = 2e-5 1e-5; theta_sat = 0.43; theta_res = 0.078;\n"
         "  alpha = 3.6; Par_n = 1.56; " + extra + "}\n";
}

// Codes 2, 1 and 7 in this order: positions 1, 2 and 3.
const std::string kTable = "3   # soil types\n" + keyed(2, "loam", "2, 8", "FCap = 30;") +
                           keyed(1, "sand", "2 8", "ksat_topmodel = 4e-5; mSB = 40;") +
                           keyed(7, "peat", "2 8");

TEST_F(SoilSetupTest, TableReachesTheModules) {
  for (int variant : {1, 2}) {
    SCOPED_TRACE(variant);
    sections_["[soil_table]"] = kTable;
    make_setup(variant);
    run_to(5);
    const SoilRecord* t = setup_->export_settings().context.soil_table;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0].code, 3);
    EXPECT_EQ(t[1].code, 2);
    EXPECT_EQ(t[2].name, "sand");
    EXPECT_EQ(t[3].code, 7);
    EXPECT_EQ(t[3].layer_count, 10);
    EXPECT_EQ(t[1].FCap, 30);
  }
  // TOPMODEL positional lines; the comment after the count is skipped.
  sections_["[soil_table]"] = "2 types\n5 a 20 40 1e-5 300\n6 b 25 30 2e-5 300\n";
  make_setup(1);
  run_to(5);
  const SoilRecord* t = setup_->export_settings().context.soil_table;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[2].code, 6);
  EXPECT_EQ(t[2].ksat_topmodel, 2e-5);
}

TEST_F(SoilSetupTest, BadTablesEndTheSetUp) {
  struct Case {
    std::string body;  // empty: no section
    int variant;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", 2, 17, "[soil_table]"},
      {"two\n", 2, 17, "error in control file, section [soil_table]: number of soil types"},
      {"at end", 2, 17, "end of file at entry 2 of 2"},
      {"2\n" + keyed(1, "a", "2 8") + keyed(2, "b", "2 9"), 2, 30,
       "(here: soil type 2: 11 layers, but soil type 1: 10 layers)"},
      {"1\n" + keyed(1, "a", "2 8", "theta_res = 0.5;"), 2, 29, "Soil table code 1"},
      {"1\n5 a 20 40 1e-5 300\n", 2, 30, "only old method 1"},
      // Values no soil can have, with the entry's code, the file and the value.
      {"1\n" + keyed(1, "a", "2 8", "theta_sat = 1.43 0.4;"), 2, 29,
       "soil type 1 (a): theta_sat of layer 1 is 1.43, outside its physical range (0, 1]"},
      {"1\n" + keyed(1, "a", "2 8", "theta_res = -0.01;"), 2, 29,
       "soil type 1 (a): theta_res of layer 1 is -0.01, outside its physical range [0, theta_sat)"},
      {"1\n" + keyed(1, "a", "2 8", "ksat = 2e-5 0;"), 2, 29,
       "soil type 1 (a): ksat of layer 3 is 0, outside its physical range (0, inf) m/s"},
      {"1\n5 a 50 40 1e-5 300\n", 1, 30,
       "soil type 5 (a): mSB is 40, outside its physical range [FCap, 100]"},
      {"1\n5 a 20 140 1e-5 300\n", 1, 30, "soil type 5 (a): mSB is 140"},
      {"1\n5 a 20 40 -1e-5 300\n", 1, 30, "soil type 5 (a): ksat_topmodel is -1e-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    extra_.clear();
    if (c.body.empty()) {
      sections_.erase("[soil_table]");
    } else if (c.body == "at end") {
      // The table as the last section of the file.
      sections_.erase("[soil_table]");
      extra_ = "[soil_table]\n2\n" + keyed(1, "a", "2 8");
    } else {
      sections_["[soil_table]"] = c.body;
    }
    make_setup(c.variant);
    const std::string log = expect_thrown(c.code, [&] { run_to(5); });
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    if (c.message.find("physical range") != std::string::npos) {
      EXPECT_NE(log.find("soil table in " + control_), std::string::npos) << log;
    }
  }
}

// The basin's zone grid: row 1 "-9999 7 7 -9999", row 2 "3 3 5 5", row 3
// all nodata.
class SoilGridTest : public SoilSetupTest {
 protected:
  void soil_grid(const std::string& rows, const std::string& name = "soil.asc") {
    std::filesystem::create_directories(std::filesystem::path(dir_.file(name)).parent_path());
    dir_.write(name, ascii_grid(rows));
    sections_["[standard_grids]"] = "1\n" + name + " soil_types 0\n";
  }
  double** soil() { return entry(find("soil_types")).grid; }
};

TEST_F(SoilGridTest, CodesBecomeTablePositions) {
  // 7.9 names code 7; 2 and 1 swap (the copy is read); the cell outside the
  // domain holding 1 is replaced too, the one holding 4 (no soil type) not.
  soil_grid("4 2 7.9 1\n1 1 2 7\n-9999 -9999 -9999 -9999\n");
  sections_["[soil_table]"] = kTable;
  make_setup();
  run_to(17);
  double** g = soil();
  EXPECT_EQ((std::vector<double>{g[1][1], g[1][2], g[1][3], g[1][4]}),
            (std::vector<double>{4, 1, 3, 2}));
  EXPECT_EQ((std::vector<double>{g[2][1], g[2][2], g[2][3], g[2][4]}),
            (std::vector<double>{2, 2, 1, 3}));
  const std::string log = console_.str();
  EXPECT_NE(log.find("2 replaced by 1 ..."), std::string::npos) << log;
  EXPECT_NE(log.find("7 replaced by 3 ..."), std::string::npos) << log;
}

TEST_F(SoilGridTest, UnknownCodesAndEmptyTablesFail) {
  soil_grid("-9999 2 9.5 -9999\n1 1 2 7\n-9999 -9999 -9999 -9999\n");
  sections_["[soil_table]"] = kTable;
  make_setup();
  std::string log = expect_thrown(32, [&] { run_to(17); });
  EXPECT_NE(log.find("soil type 9.5 in grid soil.asc (soil_types)\nis not present in the control file"),
            std::string::npos)
      << log;

  sections_["[soil_table]"] = "0\n";
  make_setup();
  log = expect_thrown(32, [&] { run_to(17); });
  EXPECT_NE(log.find("soil type 2 in grid"), std::string::npos) << log;
}

TEST_F(SoilGridTest, TopmodelGridsFromTheSoilTypes) {
  soil_grid("-9999 2 1 -9999\n1 7 2 2\n-9999 -9999 -9999 -9999\n");
  sections_["[soil_table]"] = kTable;
  TestSetup& s = make_setup(1);
  s.root_depth_stub = [](int r, int c) { return 0.1 * r + 0.01 * c; };
  run_all();
  const int fk = find("available_soil_moisture");
  const int k = find("hydraulic_conductivity");
  const int na = find("fillable_porosity");
  ASSERT_GT(fk, 0);
  ASSERT_GT(k, 0);
  ASSERT_GT(na, 0);
  EXPECT_EQ(entry(fk).file_name, "soil.intern.fk");
  EXPECT_EQ(entry(k).file_name, "soil.intern.k");
  EXPECT_EQ(entry(na).file_name, "soil.intern.na");
  // Position 1 is code 2 (FCap 30), position 2 code 1 (ksat_topmodel 4e-5,
  // mSB 40), position 3 code 7 (defaults).
  EXPECT_DOUBLE_EQ(entry(fk).grid[1][2], 30 * 0.12 * 10);
  EXPECT_DOUBLE_EQ(entry(fk).grid[2][2], 25 * 0.22 * 10);
  EXPECT_EQ(entry(fk).grid[1][1], -9999);
  EXPECT_EQ(entry(k).grid[1][3], 4e-5);
  EXPECT_EQ(entry(k).grid[2][1], 4e-5);
  EXPECT_EQ(entry(k).grid[2][2], 1e-5);
  EXPECT_EQ(entry(k).grid[3][1], -9999);
  EXPECT_DOUBLE_EQ(entry(na).grid[1][3], 0.4);
  EXPECT_DOUBLE_EQ(entry(na).grid[2][2], 0.35);
  // Each written once, then no more.
  for (int index : {fk, k, na}) {
    EXPECT_EQ(std::count(s.outputs.begin(), s.outputs.end(), index), 1) << index;
    EXPECT_EQ(entry(index).write_mode, 0);
  }
}

TEST_F(SoilGridTest, GivenGridsAreKeptAndNamesKeepTheirDirectories) {
  // A dot in a directory name starts no extension.
  soil_grid("-9999 2 1 -9999\n1 7 2 2\n-9999 -9999 -9999 -9999\n", "in.dir/soil");
  dir_.write("k.asc", ascii_grid("1 1 1 1\n1 1 1 1\n1 1 1 1\n"));
  sections_["[standard_grids]"] = "2\nin.dir/soil soil_types 0\nk.asc hydraulic_conductivity 0\n";
  sections_["[soil_table]"] = kTable;
  TestSetup& s = make_setup(1);
  s.root_depth_stub = [](int, int) { return 1.0; };
  run_all();
  EXPECT_EQ(entry(find("available_soil_moisture")).file_name, "in.dir/soil.intern.fk");
  EXPECT_EQ(entry(find("fillable_porosity")).file_name, "in.dir/soil.intern.na");
  EXPECT_EQ(entry(find("hydraulic_conductivity")).file_name, "k.asc");
  EXPECT_EQ(entry(find("hydraulic_conductivity")).grid[2][2], 1);
}

// The root-zone capacity as a variable grid: generated (read code 0) it is
// filled from the soils like the computed grid and written by its own write
// code, so that a warm start can read back what the roots made of it; read
// from its file (read code 1) it is used as read.
TEST_F(SoilGridTest, VariableRootZoneGridIsFilledUnlessRead) {
  soil_grid("-9999 2 1 -9999\n1 7 2 2\n-9999 -9999 -9999 -9999\n");
  sections_["[soil_table]"] = kTable;
  sections_["[variable_grids]"] = "1\nfk.asc available_soil_moisture 0 0.0\n3\n0\n";
  TestSetup& s = make_setup(1);
  s.root_depth_stub = [](int r, int c) { return 0.1 * r + 0.01 * c; };
  run_all();
  const int fk = find("available_soil_moisture");
  ASSERT_GT(fk, 0);
  EXPECT_EQ(entry(fk).write_mode, write_code::kEndOfRun);
  EXPECT_DOUBLE_EQ(entry(fk).grid[1][2], 30 * 0.12 * 10);
  EXPECT_DOUBLE_EQ(entry(fk).grid[2][2], 25 * 0.22 * 10);

  dir_.write("fk.asc", ascii_grid("1 2 3 4\n5 6 7 8\n9 9 9 9\n"));
  sections_["[variable_grids]"] = "1\nfk.asc available_soil_moisture 0 0.0\n3\n1\n";
  TestSetup& t = make_setup(1);
  t.root_depth_stub = [](int r, int c) { return 0.1 * r + 0.01 * c; };
  run_all();
  EXPECT_EQ(entry(find("available_soil_moisture")).grid[2][2], 6);
}

TEST_F(SoilGridTest, RootDepthOfLanduseLayerOne) {
  // Neither "root_depth1" nor a land-use grid: no root zone, with a warning.
  soil_grid("-9999 2 1 -9999\n1 7 2 2\n-9999 -9999 -9999 -9999\n");
  sections_["[soil_table]"] = kTable;
  make_setup(1);
  run_all();
  EXPECT_EQ(entry(find("available_soil_moisture")).grid[2][3], 0.0);
  EXPECT_NE(console_.str().find("the root depth of land-use layer 1 is taken as 0"),
            std::string::npos);

  // A "root_depth1" grid of the pool is used.
  dir_.write("rd.asc", ascii_grid("0.5 0.5 0.5 0.5\n0.5 0.5 0.5 0.5\n0.5 0.5 0.5 0.5\n"));
  sections_["[standard_grids]"] += "rd.asc root_depth1 0\n";
  sections_["[standard_grids]"][0] = '2';
  make_setup(1);
  run_all();
  EXPECT_DOUBLE_EQ(entry(find("available_soil_moisture")).grid[2][3], 30 * 0.5 * 10);
}

}  // namespace
