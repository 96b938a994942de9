// Coupling with a partner program: "[ExternalCoupling]", binding, reading the
// partner's grids and the grids and statistics written for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/coupling_exchange.h"
#include "control/setup_fixture.h"
#include "framework/grid_pool.h"
#include "framework/zone_statistics.h"
#include "services/routing_statistics.h"
#include "support/memory_limit.h"

namespace {

namespace fs = std::filesystem;

// Values of an ASCII grid file, row by row.
std::vector<double> grid_values(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  for (int i = 0; i < 12; ++i) in >> word;  // six header keys and values
  std::vector<double> values;
  double v = 0;
  while (in >> v) values.push_back(v);
  return values;
}

class Coupling : public SetupFixture {
 protected:
  Coupling() {
    dir_.write("recharge.asc", ascii_grid("0 0 0 0\n0 0 0 0\n0 0 0 0\n"));
    dir_.write("ext.asc", ascii_grid("-9999 5 6 -9999\n1 2 3 4\n-9999 -9999 -9999 -9999\n"));
    sections_["[standard_grids]"] =
        "2\nrecharge.asc recharge 0\n"
        "gw.asc GWTableExtern readcode = 0 defaultValue = 0 fillcode = 0\n";
  }

  // The section with the given lists (each: count line and entries).
  std::string section(const std::string& mode, const std::string& reads,
                      const std::string& writes, const std::string& statistics) {
    return "1        # switch\n" + dir_.file("partner.sync") + "\n5\n" + mode +
           "\n60\n" + reads + writes + statistics + dir_.file("run.sync") +
           "\nCommand=Continue;\n";
  }

  TestSetup& build(const std::string& coupling) {
    sections_["[ExternalCoupling]"] = coupling;
    TestSetup& s = make_setup();
    run_all();
    return s;
  }

  double** recharge() { return entry(find("recharge")).grid; }
  // Recharge of step s: s * (10 * row + column) on every cell.
  void set_recharge(int step) {
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) recharge()[r][c] = step * (10.0 * r + c);
    }
  }
  // Expected whole grid: f(row, column) on the basin's cells, nodata outside.
  template <typename F>
  std::vector<double> on_basin(F f) {
    std::vector<double> v;
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) {
        const bool inside = r == 2 || (r == 1 && (c == 2 || c == 3));
        v.push_back(inside ? f(10.0 * r + c) : -9999.0);
      }
    }
    return v;
  }
};

TEST_F(Coupling, SectionIsReadIntoTheSettings) {
  TestSetup& s = build(section("D  # exchange daily", "1\next.asc GWTableExtern 0 2\n",
                               "1\nsum.asc recharge Sum\n", "0\n"));
  EXPECT_TRUE(s.is_coupling_active());
  EXPECT_EQ(s.get_sync_file_name(), dir_.file("partner.sync"));
  EXPECT_EQ(s.get_wait_interval(), 5);
  EXPECT_EQ(s.get_coupling_mode(), coupling_mode::daily);
  EXPECT_EQ(s.get_external_timestep(), 60);
  EXPECT_TRUE(s.has_external_gw_table());
  EXPECT_EQ(s.get_semaphore_file_name(), dir_.file("run.sync"));
  EXPECT_EQ(s.get_semaphore_content(), "Command=Continue;");
}

TEST_F(Coupling, SwitchOtherThanOneLeavesTheCouplingOff) {
  // 0 stops reading: the rest of the section is never looked at.
  TestSetup& off = build("0\nnot a file name list\n");
  EXPECT_FALSE(off.is_coupling_active());
  EXPECT_EQ(off.get_coupling_mode(), coupling_mode::every_step);
  // 2 reads everything (and checks it) but stays off.
  std::string two = section("M", "0\n", "0\n", "0\n");
  two[0] = '2';
  TestSetup& read_but_off = build(two);
  EXPECT_FALSE(read_but_off.is_coupling_active());
  EXPECT_EQ(read_but_off.get_coupling_mode(), coupling_mode::monthly);
  EXPECT_FALSE(read_but_off.has_external_gw_table());
  // No section at all.
  sections_.erase("[ExternalCoupling]");
  make_setup();
  run_all();
  EXPECT_FALSE(setup_->is_coupling_active());
}

TEST_F(Coupling, BadModeOrListEntryIsFatalWithCode10) {
  struct BadCase {
    std::string mode, reads, writes, statistics;
    const char* message;
  };
  const char* mode_text = "error reading Coupling Mode (I, H, D, M or Y) for external gw table grid defaults";
  const BadCase cases[] = {
      {" D", "0\n", "0\n", "0\n", mode_text},  // a blank is the mode character
      {"X", "0\n", "0\n", "0\n", mode_text},
      {"", "0\n", "0\n", "0\n", mode_text},
      {"I", "2\next.asc GWTableExtern 0 1\nlast.asc\n", "0\n", "0\n",
       "error reading external (read) grid name/entity/fill code/rename code defaults"},
      {"I", "1\next.asc GWTableExtern zero 1\n", "0\n", "0\n",
       "error reading external (read) grid name/entity/fill code/rename code defaults"},
      {"I", "-1\n", "0\n", "0\n",
       "error reading external (read) grid name/entity/fill code/rename code defaults"},
  };
  for (const BadCase& c : cases) {
    sections_["[ExternalCoupling]"] = section(c.mode, c.reads, c.writes, c.statistics);
    make_setup();
    const std::string log = expect_thrown(10, [&] { run_all(); });
    EXPECT_NE(log.find(std::string("-----------------error------------\n") + c.message +
                       "\npossible reason: parameter missing or a linefeed \nbefore the end "
                       "of the parameter block"),
              std::string::npos)
        << c.mode << "|" << c.reads << "|" << log;
  }
  // Entries of the write lists end only at the end of the file.
  const std::pair<const char*, const char*> truncated[] = {
      {"1\nsum.asc recharge\n", "error reading external (write) grid name/entity/Writecodedefaults"},
      {"0\n1\nstat.txt runoff\n",
       "error reading external (write) Statfile name/entity/writecodedefaults"},
  };
  for (const auto& [lists, message] : truncated) {
    sections_.erase("[ExternalCoupling]");
    extra_ = std::string("[ExternalCoupling]\n1\nsync\n5\nI\n60\n0\n") + lists;
    make_setup();
    const std::string log = expect_thrown(10, [&] { run_all(); });
    EXPECT_NE(log.find(message), std::string::npos) << log;
  }
  extra_.clear();
  // A value that cannot be read is the control-file error.
  sections_["[ExternalCoupling]"] = "1\nsync\nsoon\nI\n";
  make_setup();
  const std::string log = expect_thrown(17, [&] { run_all(); });
  EXPECT_NE(log.find("wait interval for scanning for external grids"), std::string::npos) << log;
}

// The count of a list is measured against the rest of the control file
// before the list is sized by it; a count no file of this size can hold is
// refused at once with the list's code, naming the list and the count.
TEST_F(Coupling, ListCountsBeyondTheFileAreRefused) {
  struct Case {
    std::string reads, writes, statistics;
    const char* message;
  };
  const Case cases[] = {
      {"500000000\n", "0\n", "0\n", "500000000 external grids to read are more"},
      {"0\n", "500000000\n", "0\n", "500000000 external grids to write are more"},
      {"0\n", "0\n", "500000000\n", "500000000 external statistics to write are more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    sections_["[ExternalCoupling]"] = section("I", c.reads, c.writes, c.statistics);
    make_setup();
    std::string console;
    const limited_run run =
        run_with_memory_limit([&] { run_all(); }, [&] { return console_.str(); }, console);
    EXPECT_EQ(run.code, 10);
    EXPECT_NE(console.find(std::string("error in control file, [ExternalCoupling] of defaults: ") +
                           c.message + " than the rest of the control file can hold"),
              std::string::npos)
        << console;
  }
}

TEST_F(Coupling, ListEntriesMayShareLines) {
  dir_.write("ext2.asc", ascii_grid("0 0 0 0\n0 0 0 0\n0 0 0 0\n"));
  TestSetup& s = build(section("I", "2  # grids\next.asc recharge 0 2 ext2.asc GWTableExtern 0 2\n",
                               "2\na.asc recharge Sum b.asc recharge x\n", "0\n"));
  s.bind_coupling_grids(registry_.get(), statistics_registry::kCapacity);
  EXPECT_TRUE(s.has_external_gw_table());
  EXPECT_EQ(s.get_semaphore_content(), "Command=Continue;");
}

TEST_F(Coupling, MissingInternalGridsAreFatal) {
  TestSetup& s = build(section("I", "1\next.asc gw_table 0 0\n", "0\n", "0\n"));
  std::string log = expect_thrown(1003, [&] { s.bind_coupling_grids(registry_.get(), 200); });
  EXPECT_NE(log.find("error looking for internal grid to read from ext.asc, with internal name "
                     "\"gw_table\"\npossible reason: internal name of the grid is wrong (case "
                     "sensitive!)"),
            std::string::npos)
      << log;
  TestSetup& w = build(section("I", "0\n", "1\nout.asc Recharge Sum\n", "0\n"));
  log = expect_thrown(1004, [&] { w.bind_coupling_grids(registry_.get(), 200); });
  EXPECT_NE(log.find("error looking for internal grid to write to out.asc with internal name "
                     "\"Recharge\""),
            std::string::npos)
      << log;
}

TEST_F(Coupling, PartnerGridIsReadAndItsFilesRenamedDeletedOrKept) {
  for (int rename_code : {0, 1, 2}) {
    dir_.write("ext.asc", ascii_grid("-9999 5 6 -9999\n1 2 3 4\n-9999 -9999 -9999 -9999\n"));
    dir_.write("partner.sync", "Command=Continue;");
    TestSetup& s = build(section(
        "I", "1\next.asc GWTableExtern 0 " + std::to_string(rename_code) + "\n", "0\n", "0\n"));
    s.bind_coupling_grids(registry_.get(), statistics_registry::kCapacity);
    s.read_external_grids(2020, 1, 2, 3);
    double** gw = entry(find("GWTableExtern")).grid;
    EXPECT_EQ(gw[1][2], 5);
    EXPECT_EQ(gw[2][1], 1);
    EXPECT_EQ(gw[2][4], 4);
    EXPECT_FALSE(fs::exists(dir_.file("partner.sync")));  // every exchange waits anew
    EXPECT_EQ(fs::exists(dir_.file("ext.asc")), rename_code == 2) << rename_code;
    int renamed = 0;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().rfind("ext.asc_2020_01_02_03_", 0) == 0) {
        ++renamed;
        fs::remove(e.path());
      }
    }
    EXPECT_EQ(renamed, rename_code == 1 ? 1 : 0) << rename_code;
  }
}

TEST_F(Coupling, PartnerFileErrorsAreFatal) {
  TestSetup& s = build(section("I", "1\next.asc GWTableExtern 0 2\n", "0\n", "0\n"));
  s.bind_coupling_grids(registry_.get(), statistics_registry::kCapacity);
  // No synchronisation file to delete.
  std::string log = expect_thrown(1001, [&] { s.read_external_grids(2020, 1, 1, 0); });
  EXPECT_NE(log.find("error deleting semaphore file " + dir_.file("partner.sync")),
            std::string::npos)
      << log;
  // A grid that is not there: the reader's own code.
  fs::remove(dir_.file("ext.asc"));
  dir_.write("partner.sync", "");
  try {
    s.read_external_grids(2020, 1, 1, 0);
    ADD_FAILURE() << "no exception";
  } catch (int code) {
    EXPECT_NE(code, 0);
  }
  EXPECT_TRUE(fs::exists(dir_.file("partner.sync")));  // not consumed without the grids
}

TEST_F(Coupling, SumAndMeanCoverTheStepsSinceTheLastExchange) {
  TestSetup& s = build(section("I", "0\n",
                               "3\nsum.asc recharge Sum\nmean.asc recharge Mean\n"
                               "now.asc recharge Current\n",
                               "0\n"));
  s.bind_coupling_grids(registry_.get(), statistics_registry::kCapacity);
  // Three steps without exchange, then the exchange step.
  for (int step = 1; step <= 3; ++step) {
    set_recharge(step);
    s.accumulate_coupling_output();
  }
  EXPECT_EQ(s.get_coupling_step_count(), 3);
  set_recharge(4);
  s.write_coupling_output(0, 2, 1, 2020, 0, 0, 0);
  EXPECT_EQ(s.get_coupling_step_count(), 0);
  EXPECT_EQ(grid_values(dir_.file("out/sum.asc")), on_basin([](double v) { return 10 * v; }));
  EXPECT_EQ(grid_values(dir_.file("out/mean.asc")), on_basin([](double v) { return 2.5 * v; }));
  // The grid itself, as it is (every cell was set).
  const std::vector<double> current = grid_values(dir_.file("out/now.asc"));
  ASSERT_EQ(current.size(), 12u);
  EXPECT_EQ(current[1], 48);
  EXPECT_EQ(current[11], 4 * 34);

  // The next exchange starts from zero: one step of 5.
  set_recharge(5);
  s.write_coupling_output(1, 2, 1, 2020, 0, 0, 0);
  EXPECT_EQ(grid_values(dir_.file("out/sum.asc")), on_basin([](double v) { return 5 * v; }));
  EXPECT_EQ(grid_values(dir_.file("out/mean.asc")), on_basin([](double v) { return 5 * v; }));
}

// The driver runs a step at its time (the set-up writes its grids then, which
// sets its current time), reads the next record and calls the exchange with
// that record's date; the end-of-period totals carry the date of the period
// they close, the step's.
TEST_F(Coupling, SumTotalGrowsInEveryStepAndIsWrittenAtPeriodEnds) {
  TestSetup& s = build(section("D", "0\n",
                               "3\ntotal.asc recharge SumTotal\nsub/daily.asc recharge "
                               "SumTotal_DM\nyearly.asc recharge SumTotal_Y\n",
                               "0\n"));
  fs::create_directories(dir_.file("out/sub"));
  s.bind_coupling_grids(registry_.get(), statistics_registry::kCapacity);
  s.write_standard_grids(0, 22, 1, 1, 2020);
  set_recharge(1);
  s.accumulate_coupling_output();  // a step without exchange counts as well
  s.write_standard_grids(0, 23, 1, 1, 2020);
  set_recharge(2);
  s.write_coupling_output(0, 2, 1, 2020, 1, 0, 0);  // next record: 2 January
  EXPECT_EQ(grid_values(dir_.file("out/total.asc")), on_basin([](double v) { return 3 * v; }));
  EXPECT_EQ(grid_values(dir_.file("out/sub/SumTotal_EndOf_Day_2020_01_01_daily.asc")),
            on_basin([](double v) { return 3 * v; }));
  EXPECT_FALSE(fs::exists(dir_.file("out/sub/SumTotal_EndOf_Day_2020_01_02_daily.asc")));
  EXPECT_FALSE(fs::exists(dir_.file("out/sub/SumTotal_EndOf_Month_2020_01_daily.asc")));

  s.write_standard_grids(0, 22, 31, 12, 2020);
  set_recharge(3);
  s.accumulate_coupling_output();
  s.write_standard_grids(0, 23, 31, 12, 2020);
  s.write_coupling_output(0, 1, 1, 2021, 1, 1, 1);  // never reset: 1+2+3+3
  EXPECT_EQ(grid_values(dir_.file("out/total.asc")), on_basin([](double v) { return 9 * v; }));
  EXPECT_EQ(grid_values(dir_.file("out/sub/SumTotal_EndOf_Day_2020_12_31_daily.asc")),
            on_basin([](double v) { return 9 * v; }));
  EXPECT_EQ(grid_values(dir_.file("out/sub/SumTotal_EndOf_Month_2020_12_daily.asc")),
            on_basin([](double v) { return 9 * v; }));
  EXPECT_EQ(grid_values(dir_.file("out/SumTotal_EndOf_Year_2020_yearly.asc")),
            on_basin([](double v) { return 9 * v; }));
  for (const char* later : {"sub/SumTotal_EndOf_Day_2021_01_01_daily.asc",
                            "sub/SumTotal_EndOf_Month_2021_01_daily.asc",
                            "SumTotal_EndOf_Year_2021_yearly.asc",
                            "SumTotal_EndOf_Day_2020_12_31_total.asc"}) {
    EXPECT_FALSE(fs::exists(dir_.file(std::string("out/") + later))) << later;
  }
}

// The partner asks to finish after the first step of 3 January: the end of
// the run closes a partial day (and month and year) with files of its own,
// and the total of 2 January keeps its file.
TEST_F(Coupling, AFinishPartWayThroughADayKeepsThePreviousDaysTotal) {
  TestSetup& s = build(section("D", "0\n", "1\ntotal.asc recharge SumTotal_DMY\n", "0\n"));
  s.bind_coupling_grids(registry_.get(), statistics_registry::kCapacity);
  // Step k has the recharge k. An exchange passes the next record's day and
  // hour; the end of the run sets every flag.
  struct Step {
    int day, hour;
    bool exchange;
    int next_day, next_hour;
    bool end;
  };
  const Step steps[] = {{1, 23, true, 2, 0, false},
                        {2, 0, false, 0, 0, false},
                        {2, 23, true, 3, 0, false},
                        {3, 0, true, 3, 1, true}};
  int k = 0;
  for (const Step& step : steps) {
    s.write_standard_grids(0, step.hour, step.day, 1, 2020);
    set_recharge(++k);
    if (!step.exchange) {
      s.accumulate_coupling_output();
      continue;
    }
    s.write_coupling_output(step.next_hour, step.next_day, 1, 2020, 1, step.end, step.end);
  }
  const struct {
    const char* file;
    double total;
  } expected[] = {{"SumTotal_EndOf_Day_2020_01_01_total.asc", 1},
                  {"SumTotal_EndOf_Day_2020_01_02_total.asc", 1 + 2 + 3},
                  {"SumTotal_EndOf_Day_2020_01_03_total.asc", 1 + 2 + 3 + 4},
                  {"SumTotal_EndOf_Month_2020_01_total.asc", 1 + 2 + 3 + 4},
                  {"SumTotal_EndOf_Year_2020_total.asc", 1 + 2 + 3 + 4}};
  for (const auto& e : expected) {
    EXPECT_EQ(grid_values(dir_.file(std::string("out/") + e.file)),
              on_basin([&](double v) { return e.total * v; }))
        << e.file;
  }
  int end_files = 0;
  for (const auto& f : fs::directory_iterator(dir_.file("out"))) {
    if (f.path().filename().string().rfind("SumTotal_EndOf_", 0) == 0) ++end_files;
  }
  EXPECT_EQ(end_files, 5);
}

// Statistics tables entered in the registry as their modules do it.
class CouplingStatistics : public Coupling {
 protected:
  CouplingStatistics() {
    records_.resize(4);
    const double codes[] = {0, 3, 5, 7};
    const double shares[] = {1, 0.5, 0.3, 0.2};
    for (int i = 0; i <= 3; ++i) {
      records_[i].zone_code = codes[i];
      records_[i].area_share = shares[i];
    }
  }
  void add_zone_table(const std::string& name) {
    int error = -1;
    std::string file = name + ".stat";
    auto t = std::make_unique<zone_statistics>(error, diag_, registry_.get(), 200, nullptr, 3, 4,
                                              records_.data(), 3, 2001, 3, file,
                                              dir_.file("out/"), 0, nullptr, false);
    ASSERT_EQ(error, 0);
    t->write_header(name, "soil", registry_.get(), 200);
    tables_.push_back(std::move(t));
  }
  void add_discharge_table() {
    int error = -1;
    std::string file = "Q.stat";
    auto t = std::make_unique<routing_statistics>(error, diag_, registry_.get(), 200, nullptr, 3, 4,
                                             records_.data(), area_shares_, 3, 2001, 3, file,
                                             dir_.file("out/"), 0, nullptr, false);
    ASSERT_EQ(error, 0);
    t->write_header("routed discharge", "routing", registry_.get(), 200);
    tables_.push_back(std::move(t));
  }
  // The latest values of registry entry index: value i of zone column i.
  void set_values(int index, std::vector<double> values) {
    statistics_registry_entry& e = (*registry_)[index];
    for (std::size_t i = 0; i < values.size(); ++i) e.values[i + 1] = values[i];
  }

  std::vector<zone_stat_record> records_;
  const double area_shares_[4] = {12.5, 0.5, 0.3, 0.2};
  std::vector<std::unique_ptr<zone_statistics>> tables_;
};

TEST_F(CouplingStatistics, NamesAreFoundAndEntriesNeverMoved) {
  // 'snow' first: binding it must not disturb the entry of the other table.
  TestSetup& s = build(section("I", "0\n", "0\n",
                               "3\n" + dir_.file("a.txt") + " snow x\n" + dir_.file("b.txt") +
                                   " Total_runoff x\n" + dir_.file("c.txt") + " runoff x\n"));
  add_zone_table("Total runoff");  // entry 0
  add_zone_table("snow depth");    // entry 1
  const statistics_registry before = *registry_;
  s.bind_coupling_grids(registry_.get(), statistics_registry::kCapacity);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*registry_)[i].values, before[i].values) << i;
    EXPECT_EQ((*registry_)[i].name, before[i].name) << i;
  }
  set_values(0, {1, 2, 3});
  set_values(1, {40, 50, 60});
  s.write_coupling_output(3, 2, 1, 2020, 0, 0, 0);
  EXPECT_NE(read_file(dir_.file("a.txt")).find("snow depth_submodel:soil; 3 zones\n3\t40\n"),
            std::string::npos);
  EXPECT_NE(read_file(dir_.file("b.txt")).find("Total runoff_submodel:soil"), std::string::npos);
  EXPECT_NE(read_file(dir_.file("c.txt")).find("Total runoff_submodel:soil"), std::string::npos);

  TestSetup& missing = build(section("I", "0\n", "0\n", "1\nd.txt Snow x\n"));
  add_zone_table("snow depth");  // names are case sensitive
  const std::string log =
      expect_thrown(1005, [&] { missing.bind_coupling_grids(registry_.get(), 200); });
  EXPECT_NE(log.find("error looking for zonal statistic with internal name \"Snow\"\npossible "
                     "reason: name of the statistic entity is wrong (case sensitive!)"),
            std::string::npos)
      << log;
}

TEST_F(CouplingStatistics, SumMeanSumTotalAndLatestOfOneTable) {
  const std::string sum = dir_.file("sum.txt");
  const std::string mean = dir_.file("mean.txt");
  const std::string total = dir_.file("total.txt");
  const std::string now = dir_.file("now.txt");
  // Four exports of the same table: each keeps its own sums.
  TestSetup& s = build(section("I", "0\n", "0\n",
                               "4\n" + sum + " runoff Sum\n" + mean + " runoff Mean\n" + total +
                                   " runoff SumTotal_D\n" + now + " runoff Latest\n"));
  add_zone_table("Total runoff");
  s.bind_coupling_grids(registry_.get(), statistics_registry::kCapacity);
  // Zone column i holds i * step in steps 1 to 3 (the total column 99 is
  // no zone); the exchange comes in step 3.
  set_values(0, {1, 2, 3, 99});
  s.accumulate_coupling_output();
  set_values(0, {2, 4, 6, 99});
  s.accumulate_coupling_output();
  set_values(0, {3, 6, 9, 99});
  s.write_coupling_output(3, 2, 1, 2020, 1, 0, 0);
  const std::string head = "date: 2020-1-2\nhour: 3h\nTotal runoff_submodel:soil; 3 zones\n";
  EXPECT_EQ(read_file(sum), head + "3\t6\n5\t12\n7\t18\n");
  // Means 2, 4, 6 weighted by the area shares 0.5, 0.3, 0.2.
  EXPECT_EQ(read_file(mean), head + "3\t2\n5\t4\n7\t6\naverage\t3.4\n");
  EXPECT_EQ(read_file(total), head + "3\t6\n5\t12\n7\t18\n");
  EXPECT_EQ(read_file(now), head + "3\t3\n5\t6\n7\t9\n");

  // One more step: Sum and Mean start again, SumTotal goes on.
  set_values(0, {10, 20, 30, 99});
  s.write_coupling_output(4, 2, 1, 2020, 0, 0, 0);
  const std::string head4 = "date: 2020-1-2\nhour: 4h\nTotal runoff_submodel:soil; 3 zones\n";
  EXPECT_EQ(read_file(sum), head4 + "3\t10\n5\t20\n7\t30\n");
  EXPECT_EQ(read_file(mean), head4 + "3\t10\n5\t20\n7\t30\naverage\t17\n");
  EXPECT_EQ(read_file(total), head4 + "3\t16\n5\t32\n7\t48\n");
}

TEST_F(CouplingStatistics, LongNamesAreCut) {
  const std::string now = dir_.file("now.txt");
  TestSetup& s = build(section("I", "0\n", "0\n", "1\n" + now + " nnn x\n"));
  add_zone_table(std::string(160, 'n'));
  s.bind_coupling_grids(registry_.get(), statistics_registry::kCapacity);
  s.write_coupling_output(0, 1, 1, 2020, 0, 0, 0);
  EXPECT_NE(read_file(now).find("\n" + std::string(150, 'n') + "...; 3 zones\n"),
            std::string::npos)
      << read_file(now);
}

TEST_F(CouplingStatistics, DischargeTableExportsEverySubbasin) {
  const std::string q = dir_.file("q.txt");
  const std::string obs = dir_.file("obs.txt");
  TestSetup& s = build(section("I", "0\n", "0\n",
                               "2\n" + q + " routed_discharge Sum\n" + obs + " observed Now\n"));
  add_discharge_table();  // entries 0 (simulated) and 1 (observed)
  s.bind_coupling_grids(registry_.get(), statistics_registry::kCapacity);
  set_values(0, {1.5, 2.5, 3.5});
  set_values(1, {1, 2, 7});
  s.write_coupling_output(3, 2, 1, 2020, 0, 0, 0);
  EXPECT_EQ(read_file(q), "date: 2020-1-2\nhour: 3h\nrouted discharge_submodel:routing; 3 zones\n"
                          "3\t1.5\n5\t2.5\n7\t3.5\n");
  EXPECT_EQ(read_file(obs), "date: 2020-1-2\nhour: 3h\nobserved Runoff; 3 zones\n"
                            "3\t1\n5\t2\n7\t7\n");
}

// The exchange built alone, from a context that holds a 1 x 2 zone grid and
// one pool grid: a "Sum" grid over two steps, written for the partner.
TEST(CouplingExchange, BuildsFromItsContextAlone) {
  TempDir dir;
  std::ostringstream console, errors;
  DiagStream::Environment env;
  env.console = &console;
  env.errors = &errors;
  DiagStream diag(dir.file("diag.xml"), DiagStream::kDebug, env);
  grid_pool_table pool;
  std::vector<double> zone_row = {0, 1, -9999};
  std::vector<double> value_row = {0, 2.5, 7};
  std::vector<double*> zones = {nullptr, zone_row.data()};
  std::vector<double*> values = {nullptr, value_row.data()};
  auto place = [&](int index, const char* identifier, double** grid) {
    pool[index].file_name = identifier;
    pool[index].identifier = identifier;
    pool[index].grid = grid;
    pool[index].first_row = 1;
    pool[index].last_row = 1;
  };
  place(1, "[zone_grid]", zones.data());
  place(2, "recharge", values.data());
  std::vector<row_extent> extents(2);
  extents[1] = {1, 2};

  ModuleContext c;
  c.log = &diag;
  c.control_file_name = dir.write(
      "run.intern", "[ExternalCoupling]\n1\npartner.sync\n5\nD\n60\n0\n1\n" +
                        dir.file("sum.asc") + " recharge Sum\n0\nrun.sync\ngo\n");
  c.grid_pool = pool.entries();
  c.ncols = 2;
  c.nrows = 1;
  c.cellsize = 100;
  c.nodata = -9999;
  c.first_row = 1;
  c.last_row = 1;
  c.row_extents = extents.data();
  c.WriteAsciiGrids = true;
  coupling_exchange exchange(c);
  exchange.GetCouplingParameters();
  EXPECT_TRUE(exchange.close_settings_file());
  EXPECT_TRUE(exchange.is_coupling_active());
  EXPECT_EQ(exchange.get_coupling_mode(), coupling_mode::daily);
  EXPECT_EQ(exchange.get_semaphore_content(), "go");
  exchange.bind_coupling_grids(nullptr, 0);
  exchange.accumulate_coupling_output();
  exchange.write_coupling_output(0, 2, 1, 2020, 0, 0, 0, time_stamp{0, 23, 1, 1, 2020});
  EXPECT_EQ(grid_values(dir.file("sum.asc")), (std::vector<double>{5, -9999}));
}

}  // namespace
