/*
 * Runs the set-up on small grids over a 3 x 4 model and checks how grid definitions become pool
 * entries, how those entries are filled, refreshed and written, and how zone means are taken from
 * them. A test puts text into sections_, calls make_setup() to start afresh from it, and drives
 * the stages with run_to() or run_all(); results are then read through entry(index), where the
 * set-up's own grids start at index 3. Failures are checked by the thrown code together with the
 * logged text. The statistics tests build on the same fixture and add a fixed order of reset,
 * accumulate and write for a step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "control/setup_fixture.h"
#include "support/memory_limit.h"

namespace {

// Nodata value of the test model; it fills the cells outside the zones in generated grids.
constexpr double N = -9999;

class StandardGridsTest : public SetupFixture {
 protected:
  // Values of a grid over the 3 x 4 model, row by row.
  static std::vector<double> values(double** grid) {
    // Grid rows and columns count from 1, so value (r, c) lands at index (r - 1) * 4 + c - 1 of
    // the vector.
    std::vector<double> v;
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) v.push_back(grid[r][c]);
    }
    return v;
  }
  // What a grid generated from a default value looks like: the value in the zone cells (row 1,
  // columns 2-3, and the whole of row 2) and nodata elsewhere.
  static std::vector<double> zone_cells(double value) {
    return {N, value, value, N, value, value, value, value, N, N, N, N};
  }
  // Writes a grid with the same value in its 12 cells, outside the zones too, so a grid read from
  // a file can be told from a generated one. std::to_string keeps six decimals: 0.3 is written as
  // 0.300000, while a value with more decimals would come back changed.
  std::string grid_file(const std::string& name, double value) {
    const std::string v = std::to_string(value);
    return dir_.write(name, ascii_grid(v + " " + v + " " + v + " " + v + "\n" + v + " " + v + " " +
                                       v + " " + v + "\n" + v + " " + v + " " + v + " " + v + "\n"));
  }
};

TEST_F(StandardGridsTest, ReadsOldAndNewStyleDefinitions) {
  // The first definition is old style, with the bare 1 as fill code; the second gives its codes as
  // keys, with or without blanks around "=". The last one mixes both: a bare fill code followed by
  // a key.
  sections_["[standard_grids]"] =
      "4\n"
      "soil.grd soil_types 1\n"
      "alb.grd albedo readcode = 0 defaultValue = 0.2 fillcode = 0 writecode=8 outname=a.asc "
      "statfile = alb.stat statcode = 2001\n"
      "p.asc pgrid fillcode = 2 periodicity = 1 M 1 persistent = 0 24\n"
      "lat.asc latitude 0 readcode = 0\n";
  make_setup();
  run_to(2);
  // Keys that are not given take defaults: the grid is read from its file, written under its own
  // file name, has no periodicity (-1) and is persistent.
  const grid_pool_entry& soil = entry(3);
  EXPECT_EQ(soil.file_name, "soil.grd");
  EXPECT_EQ(soil.identifier, "soil_types");
  EXPECT_EQ(soil.fill_code, 1);
  EXPECT_EQ(soil.read_code, 1);
  EXPECT_DOUBLE_EQ(soil.default_value, 0);
  EXPECT_EQ(soil.output_name, "soil.grd");
  EXPECT_TRUE(soil.stat_file.empty());
  EXPECT_EQ(soil.period_count, -1);
  EXPECT_EQ(soil.period_step, -1);
  EXPECT_TRUE(soil.persistent);
  EXPECT_EQ(soil.period_last_value, 9999);

  const grid_pool_entry& albedo = entry(4);
  EXPECT_EQ(albedo.read_code, 0);
  EXPECT_DOUBLE_EQ(albedo.default_value, 0.2);
  EXPECT_EQ(albedo.fill_code, 0);
  EXPECT_EQ(albedo.output_name, "a.asc");
  EXPECT_EQ(albedo.stat_file, "alb.stat");
  EXPECT_EQ(albedo.stat_code, 2001);

  const grid_pool_entry& periodic = entry(5);
  EXPECT_EQ(periodic.fill_code, 2);
  EXPECT_EQ(periodic.period_count, 1);
  EXPECT_EQ(periodic.period_unit, "M");
  EXPECT_EQ(periodic.period_step, 1);
  EXPECT_FALSE(periodic.persistent);
  // The second number behind "persistent = 0" is the count of steps a refreshed value is held.
  EXPECT_EQ(periodic.hold_steps, 24);

  EXPECT_TRUE(entry(1).latitude_present);
  // Two numberings meet here. The latitude grid is the fourth definition, which the message
  // reports, but its pool index is 6 because the definitions start at entry 3.
  EXPECT_EQ(entry(1).latitude_index, 6);
  EXPECT_NE(console_.str().find("found latitude grid on position: 4\n"), std::string::npos);
  EXPECT_EQ(setup_->get_grid_count(), 4);
}

TEST_F(StandardGridsTest, BadDefinitionsAreControlFileErrors) {
  // Each body breaks one rule: no fill code in either style, a definition of a single word, a fill
  // code that is not a number, a periodicity with two of its three parts, and a count that is not
  // a number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1\nalb.grd albedo readcode = 0\n",
       "error reading the fillcode for standard grid 1 (found neither in old nor in new style"},
      {"2\nsoil.grd soil_types 1\nalone\n", "error reading a grid name or identifier 2 in"},
      {"1\nsoil.grd soil_types fillcode = x\n", "value of fillcode for standard grid 1"},
      {"1\nsoil.grd soil_types 0 periodicity = 1 M\n", "value of periodicity for standard grid 1"},
      {"counted\n", "counter/number of grids"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    sections_["[standard_grids]"] = body;
    // A new set-up for each body, so that no case starts from the state a failed one left behind.
    make_setup();
    const std::string log = expect_thrown(17, [&] { run_to(2); });
    EXPECT_NE(log.find(message), std::string::npos) << log;
  }
}

TEST_F(StandardGridsTest, ReadsAndGeneratesStandardAndVariableGrids) {
  grid_file("soil.asc", 4);
  grid_file("moisture.asc", 0.3);
  // No alb.grd is written: with readcode = 0 the grid is generated from its default value, so the
  // missing file must not matter.
  sections_["[standard_grids]"] =
      "2\nsoil.asc soil_types 0 writecode = 1\n"
      "alb.grd albedo readcode = 0 defaultValue = 0.2 fillcode = 0\n";
  // A variable grid takes three lines: file, identifier, fill code and default value, with
  // trailing text ignored; then the write code; then the read code. The first grid here is
  // generated from 5.5, the second is read from its file.
  sections_["[variable_grids]"] =
      "2\nstore.asc soil_storage 0 5.5 free text\n3\n0\n"
      "moisture.asc moisture 0 0\n0\n1\n";
  TestSetup& s = make_setup();
  s.record_table_checks = true;
  run_to(9);
  const std::vector<double> soil = values(entry(3).grid);
  EXPECT_EQ(soil, std::vector<double>(12, 4.0));
  EXPECT_EQ(entry(3).write_mode, 1);
  EXPECT_EQ(values(entry(4).grid), zone_cells(0.2));

  const std::vector<int>& variables = s.get_variable_grid_indices();
  ASSERT_EQ(variables.size(), 2u);
  // The decomposition's three grids came first.
  EXPECT_EQ(entry(variables[0]).identifier, "soil_storage");
  EXPECT_EQ(entry(variables[0]).write_mode, 3);
  EXPECT_EQ(values(entry(variables[0]).grid), zone_cells(5.5));
  // The getter hands out the pool's own array, not a copy, so a change through either pointer is
  // seen through the other.
  EXPECT_EQ(s.get_soil_storage_grid(), entry(variables[0]).grid);
  EXPECT_EQ(values(entry(variables[1]).grid), std::vector<double>(12, 0.3));
  EXPECT_EQ(variables[1], variables[0] + 1);
  // The count leaves out the first two pool entries, which is why the last index is the count plus
  // 2. Two standard grids, three of the decomposition and two variable ones make 7, and the last
  // index is 9.
  EXPECT_EQ(s.get_grid_count() + 2, variables[1]);

  // The standard output writes the elevation model and the set-up's grids
  // in index order without the variable grids; those are written apart.
  s.outputs.clear();
  s.write_standard_grids(0, 1, 2, 3, 2020);
  ASSERT_FALSE(s.outputs.empty());
  // Index 2 is the elevation model. The zone grid at index 1 is not written.
  EXPECT_EQ(s.outputs.front(), 2);
  EXPECT_EQ(s.outputs.back(), variables[0] - 1);
  EXPECT_TRUE(std::is_sorted(s.outputs.begin(), s.outputs.end()));
  s.outputs.clear();
  s.write_variable_grids(0, 1, 2, 3, 2020);
  EXPECT_EQ(s.outputs, variables);
}

TEST_F(StandardGridsTest, VariableGridErrors) {
  // The word stands where the fill code belongs, so the first of the three lines fails as a whole.
  // In the second case below that line is good and the write code after it is not a number.
  sections_["[variable_grids]"] = "1\nstore.asc soil_storage zero 5\n0\n0\n";
  make_setup();
  std::string log = expect_thrown(17, [&] { run_to(9); });
  EXPECT_NE(log.find("file for vargrid 1 or the identifier or the fillcode or the defaultvalue in"),
            std::string::npos);

  sections_["[variable_grids]"] = "1\nstore.asc soil_storage 0 5\nzero\n0\n";
  make_setup();
  log = expect_thrown(17, [&] { run_to(9); });
  EXPECT_NE(log.find("Writegrid for a variable grid"), std::string::npos);
}

// The count of variable grids is measured against the rest of the control
// file before anything is sized by it.
TEST_F(StandardGridsTest, VariableGridCountBeyondTheFileIsRefused) {
  // The count still fits a 32-bit int (at most 2147483647), so it is read as a valid number and
  // the refusal has to come from comparing it with the file.
  sections_["[variable_grids]"] = "2000000000\nstore.asc soil_storage 0 5\n0\n0\n";
  make_setup();
  std::string console;
  // Under the limit an attempt to allocate for the count would fail in another way, so code 17
  // shows that the check came first. The console text is handed back through the last argument.
  const limited_run run =
      run_with_memory_limit([&] { run_to(9); }, [&] { return console_.str(); }, console);
  EXPECT_EQ(run.code, 17);
  EXPECT_NE(console.find("number of variable grids in [variable_grids] (2000000000) is more than "
                         "the rest of the control file can hold"),
            std::string::npos)
      << console;
}

// A standard or variable grid read from its file, whatever its identifier
// (a grid a warm start carries included: the same line reads a user's grid
// in a cold start), refuses a cell of the basin that is not finite (22) as
// an input grid, naming the file and the cell. Cells outside the basin are
// not looked at: there nan and inf are read as they stand.
TEST_F(StandardGridsTest, BasinCellsThatAreNotFiniteAreRefusedOutsideCellsKept) {
  // Row 2, column 3 lies in a zone. In the second file the four odd values sit at (1, 1), (1, 4),
  // (3, 1) and (3, 2), which are outside the zones.
  const std::string inside = dir_.write("inside.asc", ascii_grid("1 2 3 4\n5 6 nan 8\n9 10 11 12\n"));
  const std::string outside =
      dir_.write("outside.asc", ascii_grid("nan 2 3 -inf\n5 6 7 8\ninf nan 11 12\n"));
  const std::vector<std::string> standard = {"VegetationStart2", "albedo", "soil_storage_old",
                                             "soil_types", "river_depth"};
  const std::vector<std::string> variable = {"soil_storage", "moisture"};
  // ASSERT_GT returns from the function it stands in, so the lambda must return void, and a
  // failure ends that identifier's check without stopping the others.
  auto check = [&](const std::string& identifier, bool as_standard) {
    SCOPED_TRACE(identifier);
    for (const bool refused : {true, false}) {
      const std::string file = refused ? "inside.asc" : "outside.asc";
      if (as_standard) {
        sections_["[standard_grids]"] = "1\n" + file + " " + identifier + " fillcode = 0\n";
        sections_["[variable_grids]"] = "0\n";
      } else {
        sections_["[standard_grids]"] = "0\n";
        sections_["[variable_grids]"] = "1\n" + file + " " + identifier + " 0 0\n0\n1\n";
      }
      make_setup();
      if (refused) {
        const std::string log = expect_thrown(22, [&] { run_to(9); });
        EXPECT_NE(log.find("the input grid " + inside +
                           " holds nan at row 2, column 3, a cell of the basin"),
                  std::string::npos)
            << log;
        // The wording must stay that of an input grid, even for identifiers that a warm start also
        // uses.
        EXPECT_EQ(log.find("state grid"), std::string::npos) << log;
        continue;
      }
      run_to(9);
      // A single standard grid is at index 3. A variable grid comes after the decomposition's
      // grids, so its index is looked up by identifier.
      const int at = as_standard ? 3 : find(identifier);
      ASSERT_GT(at, 0);
      double** g = entry(at).grid;
      // nan compares unequal to itself and needs isnan; the infinities can be compared directly.
      EXPECT_TRUE(std::isnan(g[1][1]));
      EXPECT_EQ(g[1][4], -HUGE_VAL);
      EXPECT_EQ(g[3][1], HUGE_VAL);
      EXPECT_TRUE(std::isnan(g[3][2]));
      EXPECT_EQ(g[2][3], 7);
    }
  };
  for (const std::string& identifier : standard) check(identifier, true);
  for (const std::string& identifier : variable) check(identifier, false);
}

// A grid refreshed at the first step of every day (units "D" and "H" count
// alike) that falls back to its start values three steps after a refresh.
TEST_F(StandardGridsTest, PeriodicGridsRefreshAndFallBack) {
  // With "H" the refresh still comes once a day and not every hour: the expected values are the
  // same for both units.
  for (const std::string unit : {"D", "H"}) {
    SCOPED_TRACE(unit);
    grid_file("p.asc", 1);
    // Refresh files carry the grid's file name plus year, month, day and hour, so this one is for
    // hour 0 of 1 January 2020.
    grid_file("p.asc_2020010100", 10);
    grid_file("p.asc_2020010200", 20);
    sections_["[standard_grids]"] =
        "1\np.asc pgrid fillcode = 0 periodicity = 1 " + unit + " 1 persistent = 0 3\n";
    TestSetup& s = make_setup();
    run_to(9);
    // The pointer is taken once and used throughout, so a refresh has to write into the existing
    // array and must not replace it.
    double** g = entry(3).grid;
    std::vector<double> seen;
    for (int day = 1; day <= 2; ++day) {
      for (int hour = 0; hour < 6; ++hour) {
        s.refresh_periodic_grids(0, hour, day, 1, 2020);
        seen.push_back(g[2][2]);
      }
    }
    // Hour 0 loads 10, which is held for hours 0 to 2. At hour 3 the three steps are used up and
    // the start value 1 from p.asc returns, until hour 0 of the next day loads 20.
    EXPECT_EQ(seen, (std::vector<double>{10, 10, 10, 1, 1, 1, 20, 20, 20, 1, 1, 1}));
  }
}

TEST_F(StandardGridsTest, MonthlyGridRefreshesAtTheFirstStepOfEveryMonth) {
  grid_file("m.asc", 1);
  grid_file("m.asc_2020013100", 131);  // never read: not the month's first step
  grid_file("m.asc_2020010106", 11);
  grid_file("m.asc_2020020100", 21);
  sections_["[standard_grids]"] = "1\nm.asc mgrid 0 periodicity = 1 M 1\n";
  TestSetup& s = make_setup();
  run_to(9);
  double** g = entry(3).grid;
  // The month's first step need not be at hour 0: the first call comes at hour 6 and reads the
  // file for that hour.
  s.refresh_periodic_grids(0, 6, 1, 1, 2020);
  EXPECT_DOUBLE_EQ(g[1][2], 11);
  // Neither a later day nor the last day of the month loads anything. The file for the 31st exists
  // so that a wrong refresh would show as 131.
  s.refresh_periodic_grids(0, 6, 2, 1, 2020);
  s.refresh_periodic_grids(0, 0, 31, 1, 2020);
  EXPECT_DOUBLE_EQ(g[1][2], 11);  // persistent: kept
  s.refresh_periodic_grids(0, 0, 1, 2, 2020);
  EXPECT_DOUBLE_EQ(g[1][2], 21);
  EXPECT_EQ(entry(3).period_file_name, "m.asc_2020020100");
}

TEST_F(StandardGridsTest, MissingPeriodicFileIsFatal) {
  grid_file("p.asc", 1);
  // The base file p.asc exists, so the set-up itself succeeds; the dated file is first needed by
  // the refresh, which fails with code 21.
  sections_["[standard_grids]"] = "1\np.asc pgrid 0 periodicity = 1 D 1\n";
  TestSetup& s = make_setup();
  run_to(9);
  expect_thrown(21, [&] { s.refresh_periodic_grids(0, 0, 1, 1, 2020); });
}

// --- Statistics of standard grids ---

class GridStatisticsTest : public StandardGridsTest {
 protected:
  // Zone ranks: code 3 (row 2, columns 1-2), code 5 (row 2, columns 3-4),
  // code 7 (row 1, columns 2-3).
  TestSetup& build(const std::string& keys) {
    dir_.write("v.asc", ascii_grid("1000 10 20 1000\n1 3 -9999 5\n1000 1000 1000 1000\n"));
    sections_["[standard_grids]"] = "1\nv.asc values fillcode = 0 " + keys + "\n";
    TestSetup& s = make_setup();
    run_all();
    // The tables are made once the complete set-up has run, since they need the zones and the pool
    // entries. The header line is written here, before any step.
    s.init_grid_statistics();
    return s;
  }
  // One model step. The reset comes first so that the written means cover this step alone and not
  // the sum of earlier ones.
  void step(TestSetup& s, int hour) {
    s.reset_grid_statistics();
    s.accumulate_grid_statistics();
    s.write_grid_statistics(0, hour, 1, 1, 2020);
  }
};

TEST_F(GridStatisticsTest, ZoneMeansOfTheGridPerStep) {
  TestSetup& s = build("statfile = v.stat statcode = 2001");
  step(s, 1);
  // Output lines are buffered; without the flush the file might not yet hold the step's line.
  s.flush_buffers();
  const std::string text = read_file(dir_.file("out/v.stat"));
  EXPECT_EQ(text.rfind("YY\tMM\tDD\tHH\t\"3\"\t\"5\"\t\"7\"\ttot_average\nvalues_submodel:(default)\n",
                       0),
            0u)
      << text;
  // Zone 5 holds a nodata value, counted as a value; cells outside the
  // zones are not counted.
  EXPECT_NE(text.find("\t2.00000\t-4997.00000\t15.00000\t-1660.00000\n"), std::string::npos)
      << text;
}

TEST_F(GridStatisticsTest, EachCellIsCountedByItsOwningProcessOnly) {
  TestSetup& s = build("statfile = v.stat statcode = 2001");
  ASSERT_NE(s.statistics_owner_grid, nullptr);
  // The cell holding 10 drops out of both the sum and the count, so the mean of zone 7 becomes 20
  // / 1 and not 20 / 2.
  s.statistics_owner_grid[1][2] = 1;  // owned by another process
  step(s, 1);
  s.flush_buffers();
  EXPECT_NE(read_file(dir_.file("out/v.stat")).find("\t2.00000\t-4997.00000\t20.00000\t"),
            std::string::npos);
}

TEST_F(GridStatisticsTest, TablesOnlyWhereAStatisticsFileIsGiven) {
  TestSetup& s = build("");
  EXPECT_FALSE(s.write_grid_statistics(0, 1, 1, 1, 2020));

  // With code 1000 the table exists and the write call reports success, yet no file may appear,
  // not even an empty one.
  TestSetup& off = build("statfile = off.stat statcode = 1000");
  EXPECT_TRUE(entry(3).stat_table != nullptr);
  EXPECT_TRUE(off.write_grid_statistics(0, 1, 1, 1, 2020));
  off.flush_buffers();
  EXPECT_FALSE(std::filesystem::exists(dir_.file("out/off.stat")));
}

TEST_F(GridStatisticsTest, SubHourlyStepsGetTheMinuteColumn) {
  for (const auto& [step_minutes, minute_column] :
       std::vector<std::pair<int, bool>>{{30, true}, {60, false}}) {
    sections_["[output_interval]"] =
        "24\n0\n1\n0\nInitialStateDirectory = " + dir_.file("") +
        "\nDefaultOutputDirectory = " + dir_.file("out/") + "\ntimestep = " +
        std::to_string(step_minutes) + "\n";
    build("statfile = m.stat statcode = 2001");
    // Read without a step or a flush: the header must already be on disk after the initialisation.
    // Searching backwards from position 0 tests whether the text begins with the given header.
    const std::string text = read_file(dir_.file("out/m.stat"));
    EXPECT_EQ(text.rfind("YY\tMM\tDD\tHH\tmm\t", 0) == 0, minute_column) << text;
  }
}

}  // namespace
