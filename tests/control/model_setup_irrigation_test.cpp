// The irrigation table in the staged set-up: the switch, the table handed to
// the modules, the check and rewrite of the irrigation-code grid and the
// release.
#include <gtest/gtest.h>

#include <string>

#include "control/setup_fixture.h"
#include "parameters/irrigation_table.h"

namespace {

using IrrigationSetupTest = SetupFixture;

// Domain cells: row 1 columns 2-3, row 2 all; row 3 lies outside.
const std::string kCodes = "-9999 12 0 -9999\n5.7 12 -3 5\n-9999 12 5.5 -9999\n";
const std::string kTable =
    "2\n12 orchard 2 1 25 3 starting from 1 31 with 5 mm 2 times every 40 days\n5 maize 3 2 10 2\n";

TEST_F(IrrigationSetupTest, TableReachesTheModulesAndTheGridHoldsPositions) {
  dir_.write("irrig.asc", ascii_grid(kCodes));
  sections_["[standard_grids]"] = "1\nirrig.asc irrigation_codes 0\n";
  sections_["[irrigation]"] = "1   switch\n";
  sections_["[irrigation_table]"] = kTable;
  make_setup(2);
  run_all();
  EXPECT_EQ(setup_->get_irrigation_switch(), 1);
  const ModuleContext c = setup_->export_settings().context;
  ASSERT_NE(c.irrigation_table, nullptr);
  EXPECT_EQ(c.irrigation_table[0].code, 2);
  EXPECT_EQ(c.irrigation_table[1].name, "orchard");
  // The schedule dates follow the start year of the run (2020, a leap year).
  EXPECT_EQ(c.irrigation_table[1].event_month[2], 3);
  EXPECT_EQ(c.irrigation_table[1].event_day[2], 11);

  // Codes become positions (5.7 and 5.5 are code 5); values of 0 or less
  // stay; a code outside the domain is rewritten as well.
  double** grid = entry(find("irrigation_codes")).grid;
  const double expected[3][4] = {{-9999, 1, 0, -9999}, {2, 1, -3, 2}, {-9999, 1, 2, -9999}};
  for (int r = 1; r <= 3; ++r) {
    for (int col = 1; col <= 4; ++col) EXPECT_EQ(grid[r][col], expected[r - 1][col - 1]) << r << col;
  }
  const std::string log = console_.str();
  EXPECT_NE(log.find("check_irrig_Codes"), std::string::npos);
  EXPECT_NE(log.find("1.: checking codes in irrigation grid"), std::string::npos);
  EXPECT_NE(log.find("2.:replacing codes in irrigation grid irrig.asc"), std::string::npos) << log;
  EXPECT_NE(log.find("12 replaced by 1 ..."), std::string::npos);
  EXPECT_NE(log.find("5 replaced by 2 ..."), std::string::npos);

  setup_->release();
  EXPECT_EQ(setup_->export_settings().context.irrigation_table, nullptr);
  EXPECT_EQ(setup_->get_irrigation_tables().count(), 0);
}

TEST_F(IrrigationSetupTest, CodesAreLookedUpBeforeTheRewrite) {
  // Codes 2 and 1 in this order swap: each cell is replaced once.
  dir_.write("irrig.asc", ascii_grid("-9999 1 2 -9999\n2 2 1 1\n-9999 -9999 -9999 -9999\n"));
  sections_["[standard_grids]"] = "1\nirrig.asc irrigation_codes 0\n";
  sections_["[irrigation]"] = "1\n";
  sections_["[irrigation_table]"] = "2\n2 a 3 1 10 2\n1 b 3 1 10 2\n";
  make_setup(2);
  run_all();
  double** grid = entry(find("irrigation_codes")).grid;
  EXPECT_EQ(grid[1][2], 2);
  EXPECT_EQ(grid[1][3], 1);
  EXPECT_EQ(grid[2][1], 1);
  EXPECT_EQ(grid[2][4], 2);
}

TEST_F(IrrigationSetupTest, SwitchOffOrNoGridChecksNothing) {
  // Switch 0: no table is read, however broken, and the grid stays.
  dir_.write("irrig.asc", ascii_grid(kCodes));
  sections_["[standard_grids]"] = "1\nirrig.asc irrigation_codes 0\n";
  sections_["[irrigation]"] = "0\n";
  sections_["[irrigation_table]"] = "x\n";
  make_setup(2);
  run_all();
  EXPECT_EQ(setup_->export_settings().context.irrigation_table, nullptr);
  EXPECT_EQ(entry(find("irrigation_codes")).grid[1][2], 12);

  // Switched on without a grid: the table is read and nothing checked.
  sections_["[standard_grids]"] = "0\n";
  sections_["[irrigation]"] = "1\n";
  sections_["[irrigation_table]"] = kTable;
  make_setup(2);
  console_.str("");
  run_all();
  EXPECT_NE(setup_->export_settings().context.irrigation_table, nullptr);
  EXPECT_EQ(console_.str().find("1.: checking codes"), std::string::npos);

  // The TOPMODEL program reads no irrigation sections at all.
  sections_.erase("[irrigation]");
  make_setup(1);
  run_all();
  EXPECT_EQ(setup_->get_irrigation_switch(), 0);
}

TEST_F(IrrigationSetupTest, BadInputEndsTheSetUpWithItsCode) {
  dir_.write("irrig.asc", ascii_grid(kCodes));
  const struct {
    const char* what;
    const char* irrigation;  // null: section missing
    const char* table;       // null: section missing
    int code;
    std::string message;
  } cases[] = {
      {"no [irrigation]", nullptr, nullptr, 17, "[irrigation]"},
      {"switch unreadable", "on\n", nullptr, 17, "irrigation switch in [irrigation]"},
      {"no [irrigation_table]", "1\n", nullptr, 17, "[irrigation_table]"},
      {"rule without interval", "1\n",
       "1\n12 a 2 1 25 3 starting from 5 1 with 5 mm to 6 1 with 5 mm every 0 day\n", 29,
       "irrigation description for irrigation type 1 is wrong there are 4 possible ways"},
      // Code 5 of the grid is not in the table.
      {"code missing from the table", "1\n", "1\n12 a 3 1 10 2\n", 31,
       "\n-----------------------------------------------------------------------\nirrigation "
       "type 5.7 in grid irrig.asc (irrigation_codes)\nis not present in the irrigation table "
       "in the control file \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sections_["[standard_grids]"] = "1\nirrig.asc irrigation_codes 0\n";
    sections_.erase("[irrigation]");
    sections_.erase("[irrigation_table]");
    if (c.irrigation != nullptr) sections_["[irrigation]"] = c.irrigation;
    if (c.table != nullptr) sections_["[irrigation_table]"] = c.table;
    make_setup(2);
    const std::string log = expect_thrown(c.code, [&] { run_all(); });
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
}

}  // namespace
