#include "meteo/meteo_interpolator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "framework/grid_pool.h"
#include "framework/hru_list.h"
#include "framework/zone_stat_record.h"
#include "support/cell_grids.h"
#include "support/diag_capture.h"
#include "support/memory_limit.h"
#include "support/model_context.h"

namespace {

// The set-up's part in these tests: the owner of the pool grids.
class PoolOwner : public modelobject {
 public:
  explicit PoolOwner(const ModuleContext& c) : modelobject(c) { adopt_run_settings(c); }
};

// A 4 x 3 model grid with zones, relative cell areas and cell coordinates
// in the pool, a control file and station files in a fresh directory.
class InterpolatorTest : public ::testing::Test, public DiagCapture {
 protected:
  static constexpr int kCols = 4, kRows = 3;

  InterpolatorTest() {
    ModuleContext c = context();
    owner_ = std::make_unique<PoolOwner>(c);
    owner_->set_module_name("setup");
    const auto one = [](int, int) { return 1.0; };
    add_cell_grid(*owner_, grids_, 1, "[zone_grid]", "zones.asc", kCols, kRows, one);
    // Lower-left corners: the cell centres lie at 100 c - 50 and
    // 100 (kRows - r) + 50.
    add_cell_grid(*owner_, grids_, 2, "CoordX", "x", kCols, kRows,
                  [](int, int c) { return 100.0 * c - 100; });
    add_cell_grid(*owner_, grids_, 3, "CoordY", "y", kCols, kRows,
                  [](int r, int) { return 100.0 * (kRows - r); });
    add_cell_grid(*owner_, grids_, 4, "RelCellArea", "rca", kCols, kRows, one);
  }

  ModuleContext context() {
    ModuleContext c = model_context(&diag_, dir_.file("run.intern"), pool_.entries(),
                                    ModelGrid{kCols, kRows, 0, 0, 100, -9999});
    c.default_output_directory = dir_.path().string() + "/";
    c.start_time = start_;
    c.end_time = end_;
    c.step_minutes = 60;
    if (!zone_ranks_.empty()) {
      c.zone_ranks = zone_ranks_.data();
      c.zone_records = zone_records_.data();
      c.zone_count = static_cast<int>(zone_records_.size()) - 1;
      c.highest_zone_code = static_cast<int>(zone_ranks_.size()) - 1;
    }
    if (hru_list_.count() > 0) c.hru_list = &hru_list_;
    return c;
  }

  // A station file of hourly rows from 1.1.2000 0:00 for the given hours;
  // values 1..n of station k at hour h: 10 k + h.
  std::string station_file(const std::string& name, int hours, const std::vector<double>& x,
                           int first_hour = 0) {
    std::string alt = "YY MM DD HH", xs = "YY MM DD HH", ys = "YY MM DD HH";
    for (std::size_t k = 0; k < x.size(); ++k) {
      alt += " " + std::to_string(500 + 100 * k);
      xs += " " + std::to_string(x[k]);
      ys += " " + std::to_string(100 * k + 50);
    }
    std::string text = "title\n" + alt + "\n" + xs + "\n" + ys + "\nnames\n";
    for (int h = first_hour; h < first_hour + hours; ++h) {
      text += "2000 1 " + std::to_string(1 + h / 24) + " " + std::to_string(h % 24);
      for (std::size_t k = 0; k < x.size(); ++k) text += " " + std::to_string(10.0 * (k + 1) + h);
      text += "\n";
    }
    return dir_.write(name, text);
  }

  // A section of the variable with the given method, station-file lines and
  // method line (empty: a regression file name).
  void control(const std::string& variable, int method, const std::vector<std::string>& files,
               const std::string& method_line = "none.reg", const std::string& tail = "0\n",
               const std::string& anisotropy = "0\n1\n") {
    std::string text = "[" + variable + "]\n" + std::to_string(method) + " # method\n";
    for (const auto& f : files) text += f + "\n";
    text += method_line + "\n" +
            "result.asc # result\n0\n1.0\nstat.txt 0\n9998\n2\n0.5\n10000\n" + anisotropy +
            "-1000\n-1000\n1000\n1000\n" + tail;
    dir_.write("run.intern", text);
  }

  std::unique_ptr<meteo_interpolator> make(const std::string& variable, int step_minutes = 60) {
    int code = -1;
    auto m = std::make_unique<meteo_interpolator>(context(), variable, owner_->free_grid_index(),
                                             step_minutes, code);
    EXPECT_EQ(code, 0);
    return m;
  }

  int construction_code(const std::string& variable, int step_minutes = 60) {
    int code = -1;
    int thrown = 0;
    try {
      meteo_interpolator m(context(), variable, owner_->free_grid_index(), step_minutes, code);
    } catch (int c) {
      thrown = c;
    }
    EXPECT_EQ(code, thrown);
    return thrown;
  }

  grid_pool_table pool_;
  std::unique_ptr<modelobject> owner_;
  std::vector<Matrix> grids_;
  time_stamp start_ = time_stamp::from_date(2000, 1, 1, 1, 0);
  time_stamp end_ = time_stamp::from_date(2000, 1, 3, 0, 0);
  std::vector<int> zone_ranks_;
  std::vector<zone_stat_record> zone_records_;
  HruList hru_list_;
};

TEST_F(InterpolatorTest, ClockFollowsTheStationRowsToTheEndOfData) {
  const std::string f = station_file("t.dat", 6, {50, 150, 250});
  control("temperature", 1, {f});
  auto m = make("temperature");
  EXPECT_EQ(m->current(), time_stamp::from_date(2000, 1, 1, 1, 0));
  EXPECT_EQ(m->station_file(0).values[2], 21);
  std::vector<std::int64_t> hours;
  while (!m->at_end_of_data()) {
    hours.push_back(m->current().hour);
    m->read_next_record({});
  }
  EXPECT_EQ(hours, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // The grid is registered under the variable and holds nodata.
  const int k = owner_->find_grid("temperature", false);
  ASSERT_GT(k, 0);
  EXPECT_EQ(pool_[k].grid[2][2], -9999);
  EXPECT_NE(m->description().find("temperature interpolated with idw from " + f), std::string::npos);
  m->release();
  EXPECT_EQ(owner_->find_grid("temperature", true), 0);
}

// The step's statistics row holds the weighted mean of the result grid per
// zone and over all zones. Every station value of the record is missing, so
// the cells keep the values the test puts into the grid: 10 r + c. Zones:
// columns 1-2 zone 1, columns 3-4 zone 2. With hydrologic response units a
// cell that is not its unit's master carries the master's value.
TEST_F(InterpolatorTest, StatisticsRowOfAStepAveragesTheResultPerZone) {
  struct Case {
    const char* what;
    bool units;
    std::vector<double> row;  // zone 1, zone 2, total
  };
  const std::vector<Case> cases = {
      {"cells", false, {21.5, 23.5, 22.5}},
      // unit 1 (master 1,1): rows 1-2 of zone 1; unit 2 (master 1,3): zone 2;
      // unit 3 (master 3,1): row 3 of zone 1.
      {"response units", true, {(4 * 11.0 + 2 * 31.0) / 6, 13.0, (4 * 11.0 + 2 * 31.0 + 6 * 13.0) / 12}},
  };
  // Zones: columns 1-2 zone 1, columns 3-4 zone 2.
  double** zones = grids_[0].rows();
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) zones[r][c] = c <= 2 ? 1 : 2;
  }
  zone_ranks_ = {0, 1, 2};
  zone_records_.assign(3, zone_stat_record{});
  for (int z = 1; z <= 2; ++z) {
    zone_records_[z].zone_code = z;
    zone_records_[z].area_share = 0.5;
    zone_records_[z].effective_weight = 6;
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    hru_list_ = HruList();
    if (k.units) {
      hru_list_.unit_for("a", 1, 1);
      hru_list_.unit_for("b", 1, 3);
      hru_list_.unit_for("c", 3, 1);
      add_cell_grid(*owner_, grids_, 5, "HydrologicResponseUnits", "hru", kCols, kRows,
                    [](int r, int c) { return c >= 3 ? 2.0 : r <= 2 ? 1.0 : 3.0; });
      add_cell_grid(*owner_, grids_, 6, "MasterHydrologicResponseUnits", "master", kCols, kRows,
                    [](int r, int c) {
                      return (r == 1 && (c == 1 || c == 3)) || (r == 3 && c == 1) ? 1.0 : -9999.0;
                    });
    }
    // Results 10 r + c, read from a grid (method 9).
    std::string grid = "ncols 4\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 100\nNODATA_value -9999\n";
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) grid += std::to_string(10 * r + c) + (c < kCols ? " " : "\n");
    }
    const std::string g_asc = dir_.write("g.asc", grid);
    dir_.write("g.lst", "title\nYY MM DD HH 100\nYY MM DD HH 0\nYY MM DD HH 0\nnames\n2000 1 1 1 " +
                            g_asc + "\n2000 1 1 2 " + g_asc + "\n");
    control("temperature", 9, {dir_.file("g.lst")}, "8.916787e-5 0.0767528404 127 6e-6 0.098", "0\n");
    // Zones and total, averaged over each step.
    std::string text = read_file(dir_.file("run.intern"));
    text.replace(text.find("stat.txt 0"), 10, "stat.txt 2001");
    dir_.write("run.intern", text);
    std::filesystem::remove(dir_.file("stat.txt"));

    auto m = make("temperature");
    double** g = pool_[m->result_index()].grid;
    m->interpolate(0, 1, 1, 1, 2000);
    m->flush_buffers();
    std::ifstream in(dir_.file("stat.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    std::istringstream row(lines[3]);
    std::vector<double> values;
    for (double v; row >> v;) values.push_back(v);
    ASSERT_EQ(values.size(), 7u) << lines[3];
    EXPECT_EQ(std::vector<double>(values.begin(), values.begin() + 4),
              (std::vector<double>{2000, 1, 1, 1}));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(values[4 + i], k.row[i], 0.0005) << i;
    if (k.units) {
      EXPECT_EQ(g[2][2], 11.0);
    }
    m->release();
    owner_->release_grid(5);
    owner_->release_grid(6);
  }
}

// Scenario methods 5 and 6 read the month grid of the start month at set-up
// (value = month number in every grid here) and register it under the
// variable; the first step of a new month replaces it in the same pool
// entry. A missing month grid ends the set-up with the grid reader's code.
TEST_F(InterpolatorTest, ScenarioMonthGrids) {
  start_ = time_stamp::from_date(2000, 3, 31, 24, 0);
  end_ = time_stamp::from_date(2000, 4, 2, 0, 0);
  dir_.write("t.dat", "title\nYY MM DD HH 500 600\nYY MM DD HH 50 150\nYY MM DD HH 50 150\n"
                      "names\n2000 3 31 24 1 2\n2000 4 1 1 3 4\n2000 4 1 2 5 6\n");
  std::string months = "1 # scenarios on\n5 # factor grids per month\n";
  for (int month = 1; month <= 12; ++month) {
    std::string grid = "ncols 4\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 100\nNODATA_value -9999\n";
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        grid += (r == 2 && c == 3 ? std::string("-9999") : std::to_string(month)) + (c < kCols ? " " : "\n");
      }
    }
    months += dir_.write("month" + std::to_string(month) + ".asc", grid) + "  # month " +
              std::to_string(month) + "\n";
  }
  control("temperature", 1, {dir_.file("t.dat")}, "none.reg", months);
  {
    auto m = make("temperature");
    EXPECT_EQ(m->scenario_use(), 1);
    EXPECT_EQ(m->scenario_method(), 5);
    EXPECT_EQ(m->month_grid_names()[12], dir_.file("month12.asc"));
    const int k = owner_->find_grid("scenariogrid_temperature", false);
    ASSERT_GT(k, 0);
    EXPECT_NE(k, m->result_index());
    EXPECT_EQ(pool_[k].file_name, dir_.file("month3.asc"));
    EXPECT_EQ(pool_[k].grid[1][1], 3);
    EXPECT_EQ(pool_[k].grid[3][4], 3);
    EXPECT_EQ(pool_[k].grid[2][3], -9999);
    m->interpolate(0, 24, 31, 3, 2000);
    EXPECT_EQ(pool_[k].grid[1][1], 3);
    m->read_next_record({});
    m->interpolate(0, 1, 1, 4, 2000);
    EXPECT_EQ(owner_->find_grid("scenariogrid_temperature", false), k);
    EXPECT_EQ(pool_[k].file_name, dir_.file("month4.asc"));
    EXPECT_EQ(pool_[k].grid[1][1], 4);
    EXPECT_EQ(pool_[k].grid[2][3], -9999);
    m->release();
    EXPECT_EQ(owner_->find_grid("scenariogrid_temperature", false), 0);
  }
  std::filesystem::remove(dir_.file("month3.asc"));
  EXPECT_EQ(construction_code("temperature"), err::kGridOpen);
  EXPECT_EQ(owner_->find_grid("scenariogrid_temperature", false), 0);
}

TEST_F(InterpolatorTest, RewindReadsTheSameRowsAndEndAtCurrentTimeStops) {
  control("precipitation", 4, {station_file("p.dat", 48, {50, 150})});
  auto m = make("precipitation");
  const auto pass = [&] {
    std::vector<double> seen;
    while (!m->at_end_of_data()) {
      seen.push_back(m->station_file(0).values[1]);
      m->read_next_record({});
    }
    return seen;
  };
  const auto first = pass();
  // The end time 3.1. 0:00 lies beyond the data: the last row is 2.1. 23:00.
  EXPECT_EQ(first.size(), 47u);
  m->rewind_input();
  m->read_next_record({});
  EXPECT_EQ(m->current(), time_stamp::from_date(2000, 1, 1, 1, 0));
  EXPECT_EQ(pass(), first);

  m->rewind_input();
  m->read_next_record({});
  m->read_next_record({});
  m->end_at_current_time();
  const time_stamp at = m->current();
  m->read_next_record({});
  EXPECT_EQ(m->at_end_of_data(), 1);
  EXPECT_EQ(m->current(), at);
}

TEST_F(InterpolatorTest, TwoStationFilesOfDifferentLengthEndCleanly) {
  control("wind_speed", 6,
          {station_file("a.dat", 10, {50, 250, 50, 250}), station_file("b.dat", 6, {50, 250, 50, 250})});
  std::unique_ptr<meteo_interpolator> m;
  // Method 6 computes its look-up stations; the 2 x 2 stations form a mesh.
  m = make("wind_speed");
  int steps = 0;
  while (!m->at_end_of_data() && steps < 100) {
    m->read_next_record({});
    ++steps;
  }
  EXPECT_EQ(steps, 5);
}

// Two station files whose rows drift apart end the run where their dates
// first differ, naming both files with their dates.
TEST_F(InterpolatorTest, StationFilesWhoseRowsDriftApartAreFatal) {
  const std::string a = station_file("a.dat", 6, {50, 250});
  // The second file skips 3:00.
  std::string text = read_file(station_file("b.dat", 6, {50, 250}));
  const auto at = text.find("2000 1 1 3 ");
  text.erase(at, text.find('\n', at) - at + 1);
  dir_.write("b.dat", text);
  control("wind_speed", 6, {a, dir_.file("b.dat")});
  auto m = make("wind_speed");
  m->read_next_record({});  // 2:00 in both
  const std::string out = expect_thrown(73, [&] { m->read_next_record({}); });
  EXPECT_NE(out.find("error reading date from stationfiles:"), std::string::npos) << out;
  EXPECT_NE(out.find("file " + a + ": YYYY=2000, MM=1, DD=1, HH=3 mm=0"), std::string::npos) << out;
  EXPECT_NE(out.find("b.dat: YYYY=2000, MM=1, DD=1, HH=4 mm=0"), std::string::npos) << out;
}

// Rows that skip whole steps (in every file alike) are the clock: the run
// reads on, and each gap of the first file is noted once with the dates on
// both sides and the steps skipped, also when the input is read again.
TEST_F(InterpolatorTest, StationRowsThatSkipWholeStepsRunWithOneNotePerGap) {
  const std::string head = "t\nYY MM DD HH 500 600\nYY MM DD HH 50 150\nYY MM DD HH 50 150\nn\n";
  struct Case {
    const char* what;
    time_stamp start;
    std::string rows;
    std::vector<std::int64_t> hours;  // of the records read
    std::string note;
    int step = 60;
  };
  const std::vector<Case> cases = {
      {"an hour missing", time_stamp::from_date(2000, 1, 1, 1, 0),
       "2000 1 1 1 1 2\n2000 1 1 2 1 2\n2000 1 1 4 1 2\n2000 1 1 5 1 2\n",
       {1, 2, 4, 5},
       "WARNING: the rows of temperature skip 1 step of 60 minutes between 1.1.2000 2:00 and "
       "1.1.2000 4:00 (rows 7 and 8 of file " + dir_.file("t.dat") + "); the run goes on with the "
       "row after the gap, the skipped time has no step"},
      {"the hour after the start row missing", time_stamp::from_date(2000, 1, 1, 1, 0),
       "2000 1 1 1 1 2\n2000 1 1 3 1 2\n2000 1 1 4 1 2\n",
       {1, 3, 4},
       "skip 1 step of 60 minutes between 1.1.2000 1:00 and 1.1.2000 3:00 (rows 6 and 7"},
      {"a calendar without 29 February", time_stamp::from_date(2000, 2, 28, 23, 0),
       "2000 2 28 23 1 2\n2000 2 28 24 1 2\n2000 3 1 1 1 2\n2000 3 1 2 1 2\n",
       {23, 24, 1, 2},
       "skip 24 steps of 60 minutes between 28.2.2000 24:00 and 1.3.2000 1:00 (rows 7 and 8 of "
       "file " + dir_.file("t.dat") + "): 29 February, which their calendar does not have; "},
      // Rows stamped by the start of their step: 29 February is 0:00 to
      // 23:00, and a day's row is dated 0:00.
      {"hours from 0:00 in a calendar without 29 February", time_stamp::from_date(2000, 2, 28, 22, 0),
       "2000 2 28 22 1 2\n2000 2 28 23 1 2\n2000 3 1 0 1 2\n2000 3 1 1 1 2\n",
       {22, 23, 0, 1},
       "between 28.2.2000 23:00 and 1.3.2000 0:00 (rows 7 and 8 of file " + dir_.file("t.dat") +
           "): 29 February, which their calendar does not have; "},
      {"days dated 0:00 in a calendar without 29 February", time_stamp::from_date(2000, 2, 27, 0, 0),
       "2000 2 27 0 1 2\n2000 2 28 0 1 2\n2000 3 1 0 1 2\n2000 3 2 0 1 2\n",
       {0, 0, 0, 0},
       "skip 1 step of 1440 minutes between 28.2.2000 0:00 and 1.3.2000 0:00 (rows 7 and 8 of "
       "file " + dir_.file("t.dat") + "): 29 February, which their calendar does not have; ",
       1440},
      // 24 hours over 29 February in a calendar that has the day.
      {"a day over 29 February missing", time_stamp::from_date(2000, 2, 28, 10, 0),
       "2000 2 28 10 1 2\n2000 2 28 11 1 2\n2000 2 29 12 1 2\n2000 2 29 13 1 2\n",
       {10, 11, 12, 13},
       "skip 24 steps of 60 minutes between 28.2.2000 11:00 and 29.2.2000 12:00 (rows 7 and 8 of "
       "file " + dir_.file("t.dat") + "); the run goes on"},
      {"29 February and the hour after it missing", time_stamp::from_date(2000, 2, 28, 23, 0),
       "2000 2 28 23 1 2\n2000 2 28 24 1 2\n2000 3 1 2 1 2\n2000 3 1 3 1 2\n",
       {23, 24, 2, 3},
       "skip 25 steps of 60 minutes between 28.2.2000 24:00 and 1.3.2000 2:00 (rows 7 and 8 of "
       "file " + dir_.file("t.dat") + "); the run goes on"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start_ = k.start;
    end_ = time_stamp::from_date(2000, 3, 5, 0, 0);
    dir_.write("t.dat", head + k.rows);
    control("temperature", 1, {dir_.file("t.dat")});
    auto m = make("temperature", k.step);
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::int64_t> hours;
      std::string notes;
      while (!m->at_end_of_data()) {
        hours.push_back(m->current().hour);
        m->read_next_record({});
        notes += m->take_gap_text();
      }
      EXPECT_EQ(hours, k.hours);
      if (pass == 0) {
        EXPECT_NE(notes.find(k.note), std::string::npos) << notes;
        EXPECT_EQ(notes.find("WARNING", 1), std::string::npos) << notes;
      } else {
        EXPECT_EQ(notes, "");
      }
      m->rewind_input();
      m->read_next_record({});
    }
  }
}

// A repeated or backward row is named with its line wherever it stands,
// the row after the start row included; rows at another interval than the
// step from the start on are the time step's fault.
TEST_F(InterpolatorTest, RepeatedBackwardAndMisplacedRowsAreNamedWhereverTheyStand) {
  const std::string head = "t\nYY MM DD HH 500 600\nYY MM DD HH 50 150\nYY MM DD HH 50 150\nn\n";
  struct Case {
    const char* what;
    std::string text_of_file;
    int code;
    bool at_set_up;
    std::string text;
  };
  const std::string file = dir_.file("t.dat");
  const auto named = [&](int line, const char* date, int before, const char* date_before) {
    return "error in date columns of temperature: row " + std::to_string(line) + " of file " +
           file + " is dated " + date + ", but the row before it (row " + std::to_string(before) +
           ") is dated " + date_before;
  };
  const std::string minutes = "t\nYY MM DD HH mm 500 600\nYY MM DD HH mm 50 150\n"
                              "YY MM DD HH mm 50 150\nn\n";
  const std::vector<Case> cases = {
      {"start row repeated", head + "2000 1 1 1 1 2\n2000 1 1 1 1 2\n2000 1 1 2 1 2\n", 52, true,
       named(7, "1.1.2000 1:00", 6, "1.1.2000 1:00")},
      {"row after the start row repeated",
       head + "2000 1 1 1 1 2\n2000 1 1 2 1 2\n2000 1 1 2 1 2\n2000 1 1 3 1 2\n", 52, false,
       named(8, "1.1.2000 2:00", 7, "1.1.2000 2:00")},
      {"row after the start row dated before it", head + "2000 1 1 1 1 2\n2000 1 1 0 1 2\n", 52,
       true, named(7, "1.1.2000 0:00", 6, "1.1.2000 1:00")},
      {"two rows swapped", head + "2000 1 1 1 1 2\n2000 1 1 2 1 2\n2000 1 1 4 1 2\n"
                                  "2000 1 1 3 1 2\n2000 1 1 5 1 2\n",
       52, false, named(8, "1.1.2000 4:00", 7, "1.1.2000 2:00")},
      {"the two rows after the start row swapped",
       head + "2000 1 1 1 1 2\n2000 1 1 3 1 2\n2000 1 1 2 1 2\n2000 1 1 4 1 2\n", 52, true,
       named(7, "1.1.2000 3:00", 6, "1.1.2000 1:00")},
      {"a row repeated after a gap right after the start row",
       head + "2000 1 1 1 1 2\n2000 1 1 3 1 2\n2000 1 1 3 1 2\n2000 1 1 4 1 2\n", 52, true,
       named(8, "1.1.2000 3:00", 7, "1.1.2000 3:00")},
      {"a row half a step after the row before",
       minutes + "2000 1 1 1 0 1 2\n2000 1 1 2 0 1 2\n2000 1 1 2 30 1 2\n", 52, false,
       named(8, "1.1.2000 2:30", 7, "1.1.2000 2:00")},
      {"rows two steps apart", head + "2000 1 1 1 1 2\n2000 1 1 3 1 2\n2000 1 1 5 1 2\n", 17,
       true, "are 120 minutes apart (1.1.2000 1:00 and 1.1.2000 3:00)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    dir_.write("t.dat", k.text_of_file);
    control("temperature", 1, {file});
    console_.str("");
    std::string out;
    if (k.at_set_up) {
      EXPECT_EQ(construction_code("temperature"), k.code);
      out = console_.str();
    } else {
      auto m = make("temperature");
      out = expect_thrown(k.code, [&] {
        for (int i = 0; i < 5; ++i) m->read_next_record({});
      });
    }
    EXPECT_NE(out.find(k.text), std::string::npos) << out;
  }
}

// The rows' interval after the start row must be the model time step.
TEST_F(InterpolatorTest, StationRowsAtAnotherIntervalThanTheStepAreAControlFileError) {
  control("temperature", 1, {station_file("t.dat", 6, {50, 150})});
  for (const int step : {45, 7, 120}) {
    console_.str("");
    EXPECT_EQ(construction_code("temperature", step), 17) << step;
    EXPECT_NE(console_.str().find("the model time step is " + std::to_string(step) +
                                  " minutes (\"timestep\" in [output_interval], or the time step "
                                  "of [evapotranspiration] without it), but the rows of the "
                                  "temperature file " + dir_.file("t.dat") +
                                  " are 60 minutes apart (1.1.2000 1:00 and 1.1.2000 2:00)"),
              std::string::npos)
        << console_.str();
  }
  EXPECT_EQ(construction_code("temperature", 60), 0);
}

// Valid station values that the limits of results would replace are
// counted per file, each row once however often it is read, and reported in
// one WARNING with the count, the first date and value and the limit.
TEST_F(InterpolatorTest, StationValuesBeyondTheLimitsGetOneWarningPerFile) {
  dir_.write("t.dat",
             "t\nYY MM DD HH 500 600\nYY MM DD HH 50 150\nYY MM DD HH 50 150\nn\n"
             "2000 1 1 1 5 6\n2000 1 1 2 1200 6\n2000 1 1 3 -2000 1300\n2000 1 1 4 -9999 7\n");
  // Limits -1000 .. 1000; -9999 is missing (nodata bound 9998), not counted.
  control("temperature", 1, {dir_.file("t.dat")});
  auto m = make("temperature");
  for (int pass = 0; pass < 2; ++pass) {
    while (!m->at_end_of_data()) m->read_next_record({});
    m->rewind_input();
    m->read_next_record({});
  }
  console_.str("");
  m->release();
  const std::string out = console_.str();
  EXPECT_NE(out.find("WARNING: 3 values of temperature in file " + dir_.file("t.dat") +
                     " lie outside the limits of results of [temperature] (-1000 .. 1000), the "
                     "first on 1.1.2000 2:00 (1200, above the upper limit 1000): the results "
                     "beyond a limit are replaced (by -1000 below, by 1000 above)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("WARNING", out.find("WARNING") + 1), std::string::npos) << out;

  // Values within the limits give none.
  control("temperature", 1, {station_file("u.dat", 4, {50, 150})});
  auto quiet = make("temperature");
  while (!quiet->at_end_of_data()) quiet->read_next_record({});
  console_.str("");
  quiet->release();
  EXPECT_EQ(console_.str().find("WARNING"), std::string::npos) << console_.str();
}

// A station farther than the search radius from every cell centre is named
// at set-up (file, name from line 5, coordinates), once; stations within it
// of some cell, on the grid or off it, are not. The cell centres lie at
// x = 50 .. 350 and y = 50 .. 250; the radius is 10000.
TEST_F(InterpolatorTest, StationsBeyondTheSearchRadiusOfEveryCellAreNamedAtSetUp) {
  dir_.write("t.dat",
             "t\nYY MM DD HH 500 600 700 800\nYY MM DD HH 50 10349 10351 250\n"
             "YY MM DD HH 50 50 50 5000000\nYY MM DD HH floor edge beyond swapped\n"
             "2000 1 1 1 1 2 3 4\n2000 1 1 2 1 2 3 4\n");
  control("precipitation", 1, {dir_.file("t.dat")});
  console_.str("");
  auto m = make("precipitation");
  const std::string out = console_.str();
  const auto warning = [&](const std::string& station, const std::string& at) {
    return "WARNING: station " + station + " of file " + dir_.file("t.dat") + " at " + at +
           " lies farther than the search radius of precipitation (10000) from every cell of the "
           "grid";
  };
  EXPECT_NE(out.find(warning("3 (beyond)", "x = 10351, y = 50")), std::string::npos) << out;
  EXPECT_NE(out.find(warning("4 (swapped)", "x = 250, y = 5000000")), std::string::npos) << out;
  EXPECT_EQ(out.find("station 1 "), std::string::npos) << out;
  EXPECT_EQ(out.find("station 2 "), std::string::npos) << out;
  // Not again while the run goes on.
  console_.str("");
  m->read_next_record({});
  m->interpolate(0, 2, 1, 1, 2000);
  EXPECT_EQ(console_.str().find("farther than the search radius"), std::string::npos);

  // Methods without a search radius say nothing of it.
  control("precipitation", 4, {dir_.file("t.dat")});
  console_.str("");
  make("precipitation");
  EXPECT_EQ(console_.str().find("farther than the search radius"), std::string::npos);
}

TEST_F(InterpolatorTest, UnopenableControlFileIsCode28) {
  control("temperature", 1, {station_file("t.dat", 3, {50, 150})});
  std::filesystem::remove(dir_.file("run.intern"));
  EXPECT_EQ(construction_code("temperature"), 28);
}

TEST_F(InterpolatorTest, SectionLines) {
  // Method 10 with five values: no lapse rate above the upper inversion.
  control("temperature", 10, {station_file("t.dat", 3, {50, 150}) + " AdditionalColumns=0"},
          "400 1600 100 0 50");
  auto m = make("temperature");
  EXPECT_EQ(m->fit_settings().lapse_above, -9999);
  EXPECT_EQ(m->fit_settings().overlap, 0);
  EXPECT_EQ(m->max_distance(), 1e8);  // weight 2 squares the distance
  EXPECT_NE(m->description().find("control file"), std::string::npos);
  m->release();

  // Method 12 with three numbers and a P-type word; scenario rows with
  // percentages under SzenMeth 3.
  control("air_humidity", 12, {station_file("h.dat", 3, {50, 150})}, "-0.5 1200 -0.2 P-type",
          "1\n3\n1\n100 200 20 0 0 0 0 0 0 0 0 0 0 -10\n");
  m = make("air_humidity");
  EXPECT_EQ(m->inversion_height(), 1200);
  EXPECT_EQ(m->p_type(), 1);
  ASSERT_EQ(m->scenario_table().size(), 2u);
  EXPECT_DOUBLE_EQ(m->scenario_table()[1][3], 1.2);
  EXPECT_DOUBLE_EQ(m->scenario_table()[1][14], 0.9);
  EXPECT_EQ(m->scenario_table()[1][1], 100);
  m->release();

  // A variable name with a blank reads the section of its first word.
  control("global_radiation", 1, {station_file("g.dat", 3, {50, 150}) + " AdditionalColumns= 0"});
  m = make("global_radiation 2");
  EXPECT_GT(owner_->find_grid("global_radiation", false), 0);
  m->release();
}

TEST_F(InterpolatorTest, AdditionalColumnsAndMinuteColumn) {
  dir_.write("m.dat",
             "t\nYY MM DD HH mm SRC 500 600\nYY MM DD HH mm SRC 50 150\nYY MM DD HH mm SRC 50 "
             "50\nn\n2000 1 1 1 0 a 1 2\n2000 1 1 1 30 b 3 4\n");
  control("temperature", 1, {dir_.file("m.dat") + " AdditionalColumns=1"});
  auto m = make("temperature", 30);
  EXPECT_EQ(m->extra_columns(0), 1);
  m->read_next_record({});
  EXPECT_EQ(m->current().minute, 30);
  EXPECT_EQ(m->station_file(0).values[2], 4);
}

TEST_F(InterpolatorTest, BadInputEndsTheSetUpWithItsCode) {
  const std::string t = station_file("t.dat", 3, {50, 150});
  struct Case {
    const char* what;
    int method;
    std::vector<std::string> files;
    std::string method_line;
    std::string tail;
    int step;
    int code;
  };
  const std::string other_x = station_file("o.dat", 3, {50, 160});
  const std::string other_n = station_file("n.dat", 3, {50, 150, 250});
  const std::string late = station_file("l.dat", 3, {50, 150}, 30);
  // Two stations one above the other and a third far off: columns of 2 and 1.
  const std::string uneven = station_file("u.dat", 3, {50, 50, 250});
  const Case cases[] = {
      {"missing station file", 1, {dir_.file("absent.dat")}, "none.reg", "0\n", 60, 49},
      {"start date absent", 1, {late}, "none.reg", "0\n", 60, 51},
      {"station counts differ", 6, {t, other_n}, "none.reg", "0\n", 60, 73},
      {"coordinates differ", 6, {t, other_x}, "none.reg", "0\n", 60, 73},
      {"method 2 below an hour", 2, {t}, "none.reg", "0\n", 59, 1302},
      {"method 0", 0, {t}, "none.reg", "0\n", 60, 53},
      {"method 13", 13, {t}, "none.reg", "0\n", 60, 53},
      {"spline stations off a mesh", 7, {uneven}, "none.reg", "0\n", 60, 70},
      {"method 10 with four values", 10, {t}, "400 1600 100 0", "0\n", 60, 49},
      {"method 12 with two numbers", 12, {t}, "-0.5 1200", "0\n", 60, 49},
      {"blank station-file line", 1, {""}, "none.reg", "0\n", 60, 49},
      {"month grid missing", 1, {t}, "none.reg", "1\n5\na.asc\nb.asc\n", 60, 17},
      {"scenario value unreadable", 1, {t}, "none.reg", "1\n1\n1\n1 2 3 x\n", 60, 48},
      {"regression file absent", 2, {t}, dir_.file("none.reg"), "0\n", 60, 49},
  };
  for (const Case& c : cases) {
    control("temperature", c.method, c.files, c.method_line, c.tail);
    EXPECT_EQ(construction_code("temperature", c.step), c.code) << c.what;
  }
  // Anisotropy out of range: slope beyond 90 degrees, ratio 0 or above 1.
  for (const char* anisotropy : {"91\n1\n", "0\n0\n", "0\n1.5\n"}) {
    control("temperature", 1, {t}, "none.reg", "0\n", anisotropy);
    EXPECT_EQ(construction_code("temperature"), 54) << anisotropy;
  }
  // A missing section is a control-file error.
  control("precipitation", 1, {t});
  EXPECT_EQ(construction_code("temperature"), 17);
}

// The scenario row count is checked against the rest of the control file
// before the table is sized by it; a table cut short a little still fails
// at the row that is missing, and a count below 1 reads no row.
TEST_F(InterpolatorTest, ScenarioRowCountIsBoundedByTheRestOfTheFile) {
  const std::string t = station_file("t.dat", 3, {50, 150});
  const std::string row = "100 200 20 0 0 0 0 0 0 0 0 0 0 -10\n";
  struct Case {
    const char* count;
    std::string rows;
    int code;
    const char* message;      // failures: a text of the FATAL entry
    std::size_t table_size;   // successes: rows of the table, row 0 included
  };
  const Case cases[] = {
      {"100000000", "", 17,
       "FATAL: error in control file, SzenNum in temperature (100000000) is more scenario rows "
       "than the rest of the control file can hold", 0},
      {"2000000000", row, 17, "SzenNum in temperature (2000000000) is more scenario rows", 0},
      {"3", row + row, 48, "scenario-data row 3, column 1 in temperature: read error!", 0},
      {"2", row + row, 0, "", 3},
      {"-4", "", 0, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    control("temperature", 1, {t}, "none.reg", std::string("1\n1\n") + c.count + "\n" + c.rows);
    if (c.code != 0) {
      // In a child whose memory is bounded: a table sized by the count
      // would not fit.
      console_.str("");
      std::string console;
      const limited_run run = run_with_memory_limit([&] { throw construction_code("temperature"); },
                                                    [&] { return console_.str(); }, console);
      EXPECT_EQ(run.code, c.code) << console;
      EXPECT_NE(console.find(c.message), std::string::npos) << console;
      continue;
    }
    auto m = make("temperature");
    EXPECT_EQ(m->scenario_table().size(), c.table_size);
    m->release();
  }
}

// Values of the section that become integers are checked before the
// conversion: a nodata value or an idw weight beyond the range of int is a
// control-file error, not an arbitrary integer; one that is not finite is
// no number of the control file.
TEST_F(InterpolatorTest, NumbersThatBecomeIntegersAreCheckedFirst) {
  const std::string t = station_file("t.dat", 3, {50, 150});
  struct Case {
    const char* what;
    std::string from, to;
    const char* message = "is not a finite number within the range";
  };
  const Case cases[] = {
      {"nodata beyond int", "\n9998\n", "\n9.6e49\n"},
      {"nodata not a number", "\n9998\n", "\nnan\n", "nodata value in temperature; "},
      {"idw weight beyond int", "\n9998\n2\n", "\n9998\n1e300\n"},
      {"idw weight infinite", "\n9998\n2\n", "\n9998\n-inf\n", "idw-weight in temperature; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    control("temperature", 1, {t});
    const std::string path = dir_.file("run.intern");
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    dir_.write("run.intern", text);
    console_.str("");
    EXPECT_EQ(construction_code("temperature"), 17);
    EXPECT_NE(console_.str().find(c.message), std::string::npos) << console_.str();
  }
}

TEST_F(InterpolatorTest, AnisotropyRotatesCellsIntoGridsOfTheirOwn) {
  control("temperature", 1, {station_file("t.dat", 3, {50, 150})}, "none.reg", "0\n", "30\n0.5\n");
  // Entry 6 is taken: the Y grid must not land on it after the X grid.
  owner_->register_grid({.index = 6, .identifier = "taken", .file_name = "taken", .grid = grids_[0].rows()});
  auto m = make("temperature");
  const int x = m->rotated_x_index(), y = m->rotated_y_index();
  EXPECT_EQ(pool_[x].identifier, "CoordXRot_temperature");
  EXPECT_EQ(pool_[y].identifier, "CoordYRot_temperature");
  EXPECT_EQ(pool_[6].identifier, "taken");
  const double phi = 30 * 3.14159265358979 / 180;
  // Cell (2, 3): x 250, y 150 about the corner (0, 0).
  EXPECT_NEAR(pool_[x].grid[2][3], std::cos(phi) * 250 + std::sin(phi) * 150, 1e-6);
  EXPECT_NEAR(pool_[y].grid[2][3], -std::sin(phi) * 250 + std::cos(phi) * 150, 1e-6);
  m->release();
  EXPECT_EQ(owner_->find_grid("CoordXRot_temperature", true), 0);
}

// The interpolators of a run measure from one shared copy of the cell
// centres; an interpolator over other corner or size grids makes its own
// rather than taking centres that no longer fit.
TEST_F(InterpolatorTest, CellCentresAreSharedOnlyWhileTheirGridsAreTheSame) {
  control("temperature", 1, {station_file("t.dat", 3, {50, 150})});
  auto first = make("temperature");
  control("wind_speed", 1, {station_file("w.dat", 3, {50, 150})});
  auto second = make("wind_speed");
  ASSERT_NE(first->centre_x(), nullptr);
  EXPECT_EQ(second->centre_x(), first->centre_x());
  EXPECT_EQ(second->centre_y(), first->centre_y());
  EXPECT_DOUBLE_EQ(first->centre_x()[2][3], 250);
  EXPECT_DOUBLE_EQ(first->centre_y()[2][3], 150);

  // Cell sizes of their own (20 m wide, 40 m high) move the centres.
  add_cell_grid(*owner_, grids_, 20, "CellSizeX", "sx", kCols, kRows, [](int, int) { return 20.0; });
  add_cell_grid(*owner_, grids_, 21, "CellSizeY", "sy", kCols, kRows, [](int, int) { return 40.0; });
  control("air_humidity", 1, {station_file("h.dat", 3, {50, 150})});
  auto sized = make("air_humidity");
  EXPECT_NE(sized->centre_x(), first->centre_x());
  EXPECT_DOUBLE_EQ(sized->centre_x()[2][3], 210);
  EXPECT_DOUBLE_EQ(sized->centre_y()[2][3], 120);

  // Other corners under the same identifier.
  add_cell_grid(*owner_, grids_, 2, "CoordX", "x", kCols, kRows,
                [](int, int c) { return 1000.0 * c; });
  control("cloudiness", 1, {station_file("c.dat", 3, {50, 150})});
  auto moved = make("cloudiness");
  EXPECT_DOUBLE_EQ(moved->centre_x()[2][3], 3010);
  // The earlier interpolators keep what they measured from.
  EXPECT_DOUBLE_EQ(first->centre_x()[2][3], 250);
  EXPECT_DOUBLE_EQ(sized->centre_x()[2][3], 210);
}

// With one free pool entry the interpolator takes it for its result; the
// rotated coordinate grids then find the pool full.
TEST_F(InterpolatorTest, RotatedGridsInAFullPoolStopWithCode12) {
  control("temperature", 1, {station_file("t.dat", 3, {50, 150})}, "none.reg", "0\n", "30\n0.5\n");
  for (int i = pool_.lowest_free_index(); i < 999; i = pool_.lowest_free_index()) {
    owner_->register_grid({.index = i, .identifier = "filler" + std::to_string(i),
                           .file_name = "filler", .grid = grids_[0].rows()});
  }
  console_.str("");
  EXPECT_EQ(construction_code("temperature"), 12);
  EXPECT_NE(console_.str().find("no more free grids in memeory, (max. 1000)!\n"), std::string::npos)
      << console_.str();
}

TEST_F(InterpolatorTest, GridListNamesOneGridPerRecord) {
  dir_.write("list.txt",
             "grids\nYY MM DD HH 100\nYY MM DD HH 0\nYY MM DD HH 0\nnames\n"
             "2000 1 1 0 g0.asc\n2000 1 1 1 g1.asc\n2000 1 1 2 -9999\n0 0 0 0 end\n");
  control("global_radiation", 9, {dir_.file("list.txt")}, "8.9e-5 0.077 127 6e-6 0.098");
  auto m = make("global_radiation");
  EXPECT_EQ(m->current(), time_stamp::from_date(2000, 1, 1, 1, 0));
  EXPECT_EQ(m->grid_name(), "g1.asc");
  m->read_next_record({});
  EXPECT_EQ(m->grid_name(), "-9999");
  EXPECT_EQ(m->at_end_of_data(), 0);
  m->read_next_record({});
  EXPECT_EQ(m->at_end_of_data(), 1);
  m->rewind_input();
  m->read_next_record({});
  EXPECT_EQ(m->grid_name(), "g1.asc");
  EXPECT_EQ(m->current().hour, 1);
}

TEST_F(InterpolatorTest, WithoutRelCellAreaNothingIsRead) {
  owner_->release_grid(4);
  control("temperature", 1, {dir_.file("absent.dat")});
  const std::string out = expect_thrown(74, [&] {
    int code = 0;
    meteo_interpolator m(context(), "temperature", 10, 60, code);
  });
  EXPECT_NE(out.find("RelCellArea-Grid"), std::string::npos);
}

TEST_F(InterpolatorTest, RegressionFileDatesMustMatchTheStationRows) {
  const std::string t = station_file("t.dat", 4, {50, 150});
  std::string reg = "jr mo tg st\n";
  for (int h : {0, 1, 2, 4}) reg += "2000 1 1 " + std::to_string(h) + " 10 -0.01 0 10 -0.01 3000 10 -0.01 -10000 0 0\n";
  control("temperature", 3, {t}, dir_.write("r.txt", reg));
  auto m = make("temperature");
  double z_lo, z_up;
  std::array<double, 4> a, b;
  m->get_regression(1, z_lo, z_up, a, b);
  EXPECT_EQ(a[1], 10);
  EXPECT_EQ(z_up, 3000);
  m->read_next_record({});  // 2:00 in both
  expect_thrown(52, [&] { m->read_next_record({}); });  // 3:00 against 4:00
}

}  // namespace

// Steps in which no station has a valid value hold the grid of the step
// before; with the warning switch on, each gap is reported once, with the
// dates of its first and last step, when it ends or at the end of the run.
TEST_F(InterpolatorTest, StepsWithoutAnyStationValueAreReportedOncePerGap) {
  std::string text = read_file(station_file("p.dat", 8, {50, 150, 250}));
  const auto blank_hour = [&](int h) {
    const std::string row = "2000 1 1 " + std::to_string(h) + " ";
    const std::size_t at = text.find(row);
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = text.find('\n', at);
    text.replace(at, end - at, row + "-9999 -9999 -9999");
  };
  for (int h : {2, 3, 5, 7}) blank_hour(h);
  dir_.write("p.dat", text);
  for (int warn : {1, 0}) {
    SCOPED_TRACE(warn);
    control("precipitation", 1, {dir_.file("p.dat")});
    auto m = make("precipitation");
    m->set_no_station_warning(warn);
    console_.str("");
    double** g = pool_[m->result_index()].grid;
    std::vector<double> cell;
    for (int h = 1; h <= 7; ++h) {
      m->interpolate(0, h, 1, 1, 2000);
      cell.push_back(g[2][2]);
      if (h < 7) m->read_next_record({});
    }
    // Hours 2 and 3 keep hour 1's grid, 5 keeps hour 4's.
    EXPECT_EQ(cell[1], cell[0]);
    EXPECT_EQ(cell[2], cell[0]);
    EXPECT_EQ(cell[4], cell[3]);
    const std::string during = console_.str();
    m->release();
    const std::string all = console_.str();
    const std::string first =
        "no station had a valid value of precipitation from 1.1.2000 2:00 h to "
        "1.1.2000 3:00 h (2 steps): the grid of the step before was held in their place";
    const std::string second = "from 1.1.2000 5:00 h to 1.1.2000 5:00 h (1 step)";
    const std::string last = "from 1.1.2000 7:00 h to 1.1.2000 7:00 h (1 step)";
    if (warn == 0) {
      EXPECT_EQ(all.find("no station had a valid value"), std::string::npos) << all;
      continue;
    }
    EXPECT_NE(during.find(first), std::string::npos) << during;
    EXPECT_NE(during.find(second), std::string::npos) << during;
    EXPECT_EQ(during.find(first, during.find(first) + 1), std::string::npos) << during;
    // The gap still open at the end is reported when the run ends.
    EXPECT_EQ(during.find(last), std::string::npos) << during;
    EXPECT_NE(all.find(last), std::string::npos) << all;
    // At the warning level in the diagnostics file.
    EXPECT_NE(xml().find("<line level=\"2\" description= \"no station had a valid value of "
                         "precipitation from 1.1.2000 2:00 h"),
              std::string::npos)
        << xml();
  }
}
