// Periodic and aggregated output of the grid pool: which files appear at
// which moment of a synthetic clock, under which names, and with which
// values. Expected sums, means and extremes are computed here from the
// value formula of the clock, independently of the accumulation code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/grid_pool.h"
#include "framework/modelobject.h"
#include "framework/periodic_output.h"
#include "support/diag_capture.h"
#include "support/model_context.h"
#include "support/temp_dir.h"

namespace {

constexpr double kNoData = -9999;
// Rows and columns differ in number, so code that exchanges the two indices gives visibly
// different grids.
constexpr int kRows = 2;
constexpr int kCols = 3;

// Gives the tests a model object whose clock they set by hand. No step advances by itself, so each
// test must call set_time before the output calls that belong to that moment, and set_end_time to
// decide which of them ends the run.
class OutputObject : public modelobject {
 public:
  explicit OutputObject(const ModuleContext& context) : modelobject(context) {
    adopt_run_settings(context);
  }
  void set_time(int year, int month, int day, int hour, int minute) {
    // The time stamp takes its fields from the minute up to the year, the reverse of the parameter
    // order, so both orders must be kept in mind when either changes.
    current_time = time_stamp{minute, hour, day, month, year};
  }
  void set_shift_hours(double hours) { hour_shift = hours; }
  using modelobject::WriteAsciiGrids;
};

using Grid = std::vector<std::vector<double>>;  // [row - 1][col - 1]

// Common ground of the tests: an empty output directory, a pool, a model object working on that
// pool and a zone grid with one hole. Tests register grids with add, move the clock, call
// output_grid and then compare the set of files and their values.
class PeriodicOutput : public ::testing::Test, protected DiagCapture {
 protected:
  PeriodicOutput() {
    std::filesystem::create_directories(dir_.file("out"));
    // ModelGrid takes the number of columns before the number of rows, while the grids here are
    // indexed row first.
    ModuleContext c = model_context(&diag_, dir_.file("run.intern"), pool_.entries(),
                                    ModelGrid{kCols, kRows, 0, 0, 100, kNoData});
    c.default_output_directory = dir_.file("out") + "/";
    c.initial_state_directory = dir_.file("in") + "/";
    object_ = std::make_unique<OutputObject>(c);
    object_->set_module_name("output_test");
    // Text output is needed because read_ascii parses the written files as text.
    object_->WriteAsciiGrids = true;
    // Zone grid: every cell has a zone except row 2, column 3.
    zone_ = new_grid(1.0);
    // This hole separates two kinds of output: sums, means and extremes must hold nodata here,
    // while a grid written as it stands keeps its own value in this cell.
    zone_[2][3] = kNoData;
    object_->register_grid({.index = 1, .identifier = "[zone_grid]", .file_name = "zones.asc",
                            .grid = zone_.rows(), .first_row = 1, .last_row = kRows});
  }

  // Allocates through object_, so it can be used once the constructor has created the object. The
  // indices start at 1, as in the model grids. The pool gets just the row pointers, so the
  // returned Matrix must stay alive as long as an entry is still used for output.
  Matrix new_grid(double value) {
    Matrix m = object_->matrix(1, kRows, 1, kCols, kRows);
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) m[r][c] = value;
    }
    return m;
  }

  // Registers a grid under one name that serves both as identifier and as file name. With code 0
  // the entry produces no file, which is how the tests provide helper grids that are looked up by
  // identifier.
  int add(const std::string& name, double** grid, int code) {
    const int index = object_->free_grid_index();
    object_->register_grid({.index = index, .identifier = name, .file_name = name, .grid = grid,
                            .write_code = code, .first_row = 1, .last_row = kRows});
    return index;
  }

  // Collects the names relative to the output directory, subdirectories included, so that
  // "sub/tsoil.sum" appears with its directory. Tests compare the whole set, and a file too many
  // fails them just as a missing one does.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file("out"))) {
      if (entry.is_regular_file()) {
        names.insert(std::filesystem::relative(entry.path(), dir_.file("out")).string());
      }
    }
    return names;
  }

  // The values of an ASCII grid written to the output directory.
  Grid read_ascii(const std::string& name) const {
    std::istringstream in(read_file(dir_.file("out/" + name)));
    std::string key, value;
    // Skips the six header entries, each a key and a value, so that the next number read is the
    // cell in row 1, column 1.
    for (int i = 0; i < 6; ++i) in >> key >> value;
    Grid g(kRows, std::vector<double>(kCols, 0));
    for (auto& row : g) {
      for (double& v : row) {
        // A file with too few numbers is reported here for each missing cell and reading goes on.
        // Numbers after the last expected cell are not looked at.
        if (!(in >> v)) ADD_FAILURE() << "short grid " << name;
      }
    }
    return g;
  }

  void expect_grid(const std::string& name, const Grid& expected) const {
    const Grid got = read_ascii(name);
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < kCols; ++c) {
        // The tolerance is 0.005 plus one millionth of the expected value, which leaves room for
        // rounding in the text: for 3602 it is about 0.0086. Nodata cells are compared in the same
        // way as the others.
        EXPECT_NEAR(got[r][c], expected[r][c], 5e-3 + 1e-6 * std::fabs(expected[r][c]))
            << name << " at row " << r + 1 << ", column " << c + 1;
      }
    }
  }

  // Declared before object_, which works on its entries: members are destroyed in reverse order,
  // so the pool outlives the object.
  grid_pool_table pool_;
  std::unique_ptr<OutputObject> object_;
  Matrix zone_;
};

// Repeats the hole of the zone grid as a formula with indices from 1. It must be changed together
// with the zone grid in the constructor.
bool counted(int r, int c) { return !(r == 2 && c == 3); }

// A grid built cell by cell from f(row, column).
Grid make(const std::function<double(int, int)>& f) {
  // The function f sees indices from 1 like the model, but the result is stored from 0 to match
  // what read_ascii returns.
  Grid g(kRows, std::vector<double>(kCols, 0));
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) g[r - 1][c - 1] = f(r, c);
  }
  return g;
}

// Pads a month, day or hour for a file name: 1 becomes "01" and 23 stays "23". It expects a value
// from 0 to 99.
std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// ---------------------------------------------------------------------------
// 48 hourly steps from 2023-12-31 00:00 to 2024-01-01 23:00 with data
// stamped at the start of the hour (hour shift 1), so that hour 23 ends the
// day, 31 December ends the month and the year, and the run ends mid-month.

double hourly_value(int k, int r, int c) { return (k * 7) % 11 + 100 * r + 10 * c; }

// Runs entries with different write codes side by side over the same 48 steps and checks first the
// complete set of files, then their values. An entry that disturbs the sum or the stamp of another
// would show up in one of the two.
TEST_F(PeriodicOutput, HourlyClockWritesExactlyTheFilesOfEveryWriteCode) {
  struct Case {
    int code;
    const char* name;
  };
  // The digits of a code combine independent outputs. 15 is 5 and 10: the daily stamped files that
  // code 5 gives as well, plus the total of the run in "c15.sum". Codes 99 and 0 must leave no
  // file at all.
  const Case cases[] = {{2, "c2.asc"},       {5, "c5.asc"},     {15, "c15.asc"},
                        {37, "c37.asc"},     {70, "c70.asc"},   {300, "c300.asc"},
                        {2053, "c2053.asc"}, {10008, "c8.asc"}, {1, "w1.asc"},
                        {4, "w4.asc"},       {6, "w6.asc"},     {20, "y20.asc"},
                        {60, "y60.asc"},     {40, "d40.asc"},   {80, "d80.asc"},
                        {1000, "v1000.asc"}, {99, "n99.asc"},   {0, "n0.asc"}};

  // All the cases register this one grid, so a single update per step feeds every entry. What
  // differs between them must therefore be kept per entry.
  Matrix values = new_grid(0);
  Matrix start = new_grid(1);
  Matrix stop = new_grid(0);
  // The mean over the vegetation period divides by this grid and not by the number of steps
  // summed. In row 2, column 2 the 16 values of steps 6 to 21 add up to 3602, and the file holds
  // 3602 / 4 = 900.5.
  Matrix duration = new_grid(4);
  stop[1][2] = 3;             // outside the vegetation period
  duration[1][1] = 0;         // no valid duration: the mean is nodata
  duration[2][1] = kNoData;   // the same
  add("VegetationStart1", start.rows(), 0);
  add("VegetationStop1", stop.rows(), 0);
  add("VegetationDuration1", duration.rows(), 0);

  object_->set_shift_hours(1);
  object_->set_end_time(2024, 1, 1, 23, 0);
  std::vector<int> indices;
  for (const Case& c : cases) indices.push_back(add(c.name, values.rows(), c.code));
  EXPECT_EQ(files(), (std::set<std::string>{"c8.asc.filled"}));  // written at registration
  std::set<std::string> expected_c2;
  for (int k = 1; k <= 48; ++k) {
    const int year = k <= 24 ? 2023 : 2024;
    const int month = k <= 24 ? 12 : 1;
    const int day = k <= 24 ? 31 : 1;
    // Step 1 has hour 0 and step 24 hour 23, the last of 31 December; step 25 starts again with
    // hour 0 on 1 January.
    const int hour = (k - 1) % 24;
    object_->set_time(year, month, day, hour, 0);
    // Code 2 writes in every step, so each step adds one name, for instance "c2_20231231.1700" for
    // step 18.
    expected_c2.insert("c2_" + std::to_string(year) + two(month) + two(day) + "." + two(hour) +
                       "00");
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) values[r][c] = hourly_value(k, r, c);
    }
    // The phenology flags go to every registered entry: the period starts in
    // step 5 and is written in steps 20 and 21 (the same day).
    for (int i = 1; i < grid_pool_table::kFullIndex && !pool_[i].is_free(); ++i) {
      // Raised before the output calls of the step. The value of step 5 is still added and then
      // dropped by the reset, so the first value that counts is that of step 6.
      if (k == 5) pool_[i].vegetation_reset_due = 1;
      // Both steps write to the same name, which carries no day or hour. The file of step 21
      // replaces that of step 20.
      if (k == 20 || k == 21) pool_[i].vegetation_write_due = 1;
    }
    // Clock, values and flags must all be set by now, since the call reads them at once. The last
    // argument is the hold, which is off here.
    for (int index : indices) object_->output_grid(index, 1, false);
  }

  // Files of a month or a year exist for December and 2023 alone: the run stops on 1 January, and
  // an unfinished month or year is not written. The day files do include 1 January, because hour
  // 23 completes that day.
  std::set<std::string> expected = {
      "c2.asc",
      "c5_20231231.2300", "c5_20240101.2300", "c5.asc",
      "c15_20231231.2300", "c15_20240101.2300", "c15.asc", "c15.sum",
      "c37_20231231.2300", "c37_202312.sum",
      "c70_202312.mit",
      "c300.min", "c300.max",
      "c2053.asc", "c2053.mit", "c2053_0023_vegper.mit",
      "c8.asc.filled", "c8.asc",
      "w1.asc", "w4.asc", "w6_20231231.2300",
      "y20_2300.sum", "y60_2300.mit",
      "d40_2312.31s", "d40_2401.01s", "d80_2312.31m", "d80_2401.01m",
      "v1000_0023_vegper.sum"};
  expected.insert(expected_c2.begin(), expected_c2.end());
  EXPECT_EQ(files(), expected);

  // The value of a single step, without a mask: a grid written as it stands shows row 2, column 3
  // too, unlike the accumulated grids below.
  auto step = [](int k) { return make([k](int r, int c) { return hourly_value(k, r, c); }); };
  // Sum or mean over the steps from the first to the last, both included. Each step makes one
  // output call per entry, so the mean divides by the number of steps: 24 for steps 25 to 48.
  auto over = [](int from, int to, bool mean) {
    return make([=](int r, int c) {
      if (!counted(r, c)) return kNoData;
      double s = 0;
      for (int k = from; k <= to; ++k) s += hourly_value(k, r, c);
      return mean ? s / (to - from + 1) : s;
    });
  };
  // Covers the whole run. In row 1, column 1 the hourly part is 10 in step 3 and 0 in step 11, so
  // the maximum is 120 and the minimum 110.
  auto extreme = [](bool minimum) {
    return make([=](int r, int c) {
      if (!counted(r, c)) return kNoData;
      double m = hourly_value(1, r, c);
      for (int k = 2; k <= 48; ++k) {
        m = minimum ? std::min(m, hourly_value(k, r, c)) : std::max(m, hourly_value(k, r, c));
      }
      return m;
    });
  };
  // Vegetation sum: reset after the add of step 5, written in step 21.
  auto vegetation = [](bool mean) {
    return make([=](int r, int c) {
      if (!counted(r, c)) return kNoData;
      if (r == 1 && c == 2) return 0.0;  // outside its period: stays at the reset value
      // These two cells have a duration of 0 or nodata, by which no mean can be formed. The sum
      // needs no duration and stays valid in them.
      if (mean && ((r == 1 && c == 1) || (r == 2 && c == 1))) return kNoData;
      double s = 0;
      for (int k = 6; k <= 21; ++k) s += hourly_value(k, r, c);
      return mean ? s / 4 : s;
    });
  };

  expect_grid("c2_20231231.0000", step(1));
  // Hour 17 belongs to step 18, because the hours count from 0 and the steps from 1.
  expect_grid("c2_20231231.1700", step(18));
  expect_grid("c2.asc", step(48));
  expect_grid("c5_20231231.2300", step(24));
  expect_grid("c5.asc", step(48));
  expect_grid("c15.sum", over(1, 48, false));
  expect_grid("c37_20231231.2300", step(24));
  expect_grid("c37_202312.sum", over(1, 24, false));
  expect_grid("c70_202312.mit", over(1, 24, true));
  expect_grid("c300.min", extreme(true));
  expect_grid("c300.max", extreme(false));
  expect_grid("c2053.asc", step(48));
  expect_grid("c2053.mit", over(1, 48, true));
  expect_grid("c2053_0023_vegper.mit", vegetation(true));
  expect_grid("v1000_0023_vegper.sum", vegetation(false));
  // The file made at registration held zeros. Finding the values of step 48 shows that it is
  // written again at the end of the run.
  expect_grid("c8.asc.filled", step(48));
  expect_grid("c8.asc", step(48));
  expect_grid("w1.asc", step(48));
  expect_grid("w4.asc", step(48));
  expect_grid("w6_20231231.2300", step(24));
  expect_grid("y20_2300.sum", over(1, 24, false));
  expect_grid("y60_2300.mit", over(1, 24, true));
  expect_grid("d40_2312.31s", over(1, 24, false));
  expect_grid("d40_2401.01s", over(25, 48, false));
  expect_grid("d80_2312.31m", over(1, 24, true));
  expect_grid("d80_2401.01m", over(25, 48, true));
}

// ---------------------------------------------------------------------------
// Daily steps stamped hour 24 (hour shift 0) from 1 February to 31 March:
// February closes on its Gregorian last day, and March counts afresh.

TEST_F(PeriodicOutput, MonthEndsFollowTheGregorianFebruary) {
  struct Case {
    int year;
    int february_days;
  };
  // 2024 and 2023 are the plain cases. 2000 is divisible by 400 and has a 29 February, whereas
  // 2100 is divisible by 100 but not by 400 and has none.
  for (const Case& t : {Case{2024, 29}, Case{2023, 28}, Case{2000, 29}, Case{2100, 28}}) {
    SCOPED_TRACE(t.year);
    // Clears the files of the previous year, so that the comparison of names below sees one year
    // at a time.
    std::filesystem::remove_all(dir_.file("out"));
    std::filesystem::create_directories(dir_.file("out"));
    Matrix values = new_grid(0);
    const std::string y = std::to_string(t.year);
    const int m36 = add("m36_" + y + ".asc", values.rows(), 36);
    const int a70 = add("a70_" + y + ".asc", values.rows(), 70);
    object_->set_shift_hours(0);
    object_->set_end_time(t.year, 3, 31, 24, 0);
    const int steps = t.february_days + 31;
    for (int k = 1; k <= steps; ++k) {
      const bool february = k <= t.february_days;
      // In 2024 step 29 is 29 February and step 30 becomes 1 March, as 30 - 29 = 1.
      object_->set_time(t.year, february ? 2 : 3, february ? k : k - t.february_days, 24, 0);
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) values[r][c] = k * r;
      }
      object_->output_grid(m36, 1, false);
      object_->output_grid(a70, 1, false);
    }
    const std::string feb_end = std::to_string(t.february_days);
    const std::string m = "m36_" + y + "_" + y;
    const std::string a = "a70_" + y + "_" + y;
    // The run ends on 31 March, which is also a month end, so code 36 writes its stamped file and
    // the plain name in the same step. In the hourly test, where the run stops within a month,
    // code 6 leaves no plain file.
    EXPECT_EQ(files(), (std::set<std::string>{m + "02" + feb_end + ".2400", m + "02.sum",
                                              m + "0331.2400", m + "03.sum", "m36_" + y + ".asc",
                                              a + "02.mit", a + "03.mit"}));
    const int n = t.february_days;
    auto sum = [](int from, int to, bool mean) {
      return make([=](int r, int c) {
        if (!counted(r, c)) return kNoData;
        double s = 0;
        for (int k = from; k <= to; ++k) s += k * r;
        return mean ? s / (to - from + 1) : s;
      });
    };
    // For 2024 the February total in row 1 is 1 + ... + 29 = 435. March must hold 30 + ... + 60 =
    // 1395; a sum that was not restarted would give 1830.
    expect_grid(m + "02.sum", sum(1, n, false));
    expect_grid(m + "03.sum", sum(n + 1, n + 31, false));
    expect_grid(a + "02.mit", sum(1, n, true));
    expect_grid(a + "03.mit", sum(n + 1, n + 31, true));
    // Both entries refer to the rows of values, which is destroyed at the end of this pass, so
    // they have to leave the pool first.
    object_->release_grid(m36);
    object_->release_grid(a70);
  }
}

// ---------------------------------------------------------------------------
// Names

TEST_F(PeriodicOutput, NamesKeepTheDirectoryAndCutTheBaseAtItsFirstDot) {
  std::filesystem::create_directories(dir_.file("out/sub"));
  struct Case {
    const char* name;
    const char* sum_file;
  };
  // The cut is at the first dot, so "a.b.asc" keeps just "a". A leading dot does not count, as the
  // base would otherwise be empty, and the directory part is left alone.
  const Case cases[] = {{"sub/tsoil.asc", "sub/tsoil.sum"},
                        {"tsoil", "tsoil.sum"},
                        {"a.b.asc", "a.sum"},
                        {".hidden", ".hidden.sum"}};
  Matrix values = new_grid(2);
  object_->set_time(2023, 1, 15, 12, 0);
  // The end time equals the current time, so a single call is the whole run and writes the total
  // at once.
  object_->set_end_time(2023, 1, 15, 12, 0);
  std::set<std::string> expected;
  for (const Case& c : cases) {
    object_->output_grid(add(c.name, values.rows(), 10), 1, false);
    expected.insert(c.sum_file);
  }
  EXPECT_EQ(files(), expected);
}

TEST_F(PeriodicOutput, RepeatedTimeStampsGetNumberedSuffixes) {
  std::filesystem::create_directories(dir_.file("out/sub"));
  Matrix values = new_grid(3);
  const int i = add("sub/tsoil.asc", values.rows(), 2);
  // The end lies one hour after the repeated calls, which keeps the plain name out of the first
  // comparison.
  object_->set_end_time(2023, 1, 15, 13, 0);
  object_->set_time(2023, 1, 15, 12, 0);
  object_->output_grid(i, 1, false);
  object_->output_grid(i, 1, false);
  object_->output_grid(i, 1, false);
  // The first file of a time has no number; the second and third call get 001 and 002 instead of
  // overwriting it.
  EXPECT_EQ(files(), (std::set<std::string>{"sub/tsoil_20230115.1200",
                                            "sub/tsoil_20230115.1200_001",
                                            "sub/tsoil_20230115.1200_002"}));
  // A new time restarts the count; the end of the run adds the plain name.
  object_->set_time(2023, 1, 15, 13, 0);
  object_->output_grid(i, 1, false);
  EXPECT_EQ(pool_[i].stamp_repeat, 0);
  EXPECT_TRUE(files().count("sub/tsoil_20230115.1300"));
  EXPECT_TRUE(files().count("sub/tsoil.asc"));
}

// ---------------------------------------------------------------------------
// Counted cells, hold, run totals

TEST_F(PeriodicOutput, CellsOfAnotherProcessHoldNodata) {
  // Cells with region 0 are counted by the process of this test. The one cell with region 1 must
  // be treated like a cell without a zone: nodata in the sum and in the extremes.
  Matrix regions = new_grid(0);
  regions[1][1] = 1;  // owned by process 1
  Matrix helper = new_grid(0);
  add("MPIRegions", regions.rows(), 0);
  add("MPIHelper", helper.rows(), 0);
  Matrix values = new_grid(5);
  // Code 310 asks for the total (10) and the extremes (300). With a single call at the end of the
  // run, total and minimum are both the value itself, 5.
  const int i = add("part.asc", values.rows(), 310);
  object_->set_time(2023, 1, 1, 1, 0);
  object_->set_end_time(2023, 1, 1, 1, 0);
  object_->output_grid(i, 1, false);
  const Grid expected = make([](int r, int c) {
    return (r == 1 && c == 1) || !counted(r, c) ? kNoData : 5.0;
  });
  expect_grid("part.sum", expected);
  expect_grid("part.min", expected);
}

TEST_F(PeriodicOutput, HoldDefersSumsAndExtremesButNotTheGridItself) {
  Matrix values = new_grid(4);
  // Code 312 joins a stamped grid in every call (2), the total of the run (10) and the extremes
  // (300), so one entry shows what a hold delays and what it lets through.
  const int i = add("h.asc", values.rows(), 312);
  object_->set_end_time(2023, 1, 1, 2, 0);
  object_->set_time(2023, 1, 1, 1, 0);
  object_->output_grid(i, 1, true);
  object_->set_time(2023, 1, 1, 2, 0);
  values[1][1] = 1;
  object_->output_grid(i, 1, true);  // end of the run, but on hold
  EXPECT_EQ(files(), (std::set<std::string>{"h_20230101.0100", "h_20230101.0200", "h.asc"}));
  values[1][1] = 6;
  // The same moment without hold now writes the delayed files. The held calls did count: row 1,
  // column 1 sums to 4 + 1 + 6 = 11 with a minimum of 1, the other counted cells to 3 * 4 = 12.
  object_->output_grid(i, 1, false);
  EXPECT_TRUE(files().count("h.sum") && files().count("h.min"));
  expect_grid("h.sum", make([](int r, int c) {
    return !counted(r, c) ? kNoData : (r == 1 && c == 1) ? 4.0 + 1 + 6 : 12.0;
  }));
  expect_grid("h.min", make([](int r, int c) {
    return !counted(r, c) ? kNoData : (r == 1 && c == 1) ? 1.0 : 4.0;
  }));
}

TEST_F(PeriodicOutput, ARepeatedFinalCallAddsToTheRunTotalAndARepeatedRunRestartsIt) {
  Matrix values = new_grid(0);
  const int sum = add("r.asc", values.rows(), 10);
  const int mean = add("q.asc", values.rows(), 50);
  object_->set_end_time(2023, 1, 1, 3, 0);
  // Plays a series at hours 1, 2 and so on, and makes the calls of the last hour repeat_last
  // times. Both series have three values, so their last hour is the end time set above.
  auto run = [&](const std::vector<double>& series, int repeat_last) {
    for (std::size_t k = 0; k < series.size(); ++k) {
      object_->set_time(2023, 1, 1, static_cast<int>(k) + 1, 0);
      values[1][1] = series[k];
      const int calls = k + 1 == series.size() ? repeat_last : 1;
      for (int n = 0; n < calls; ++n) {
        object_->output_grid(sum, 1, false);
        object_->output_grid(mean, 1, false);
      }
    }
  };
  // The last value counts twice: 5 + 2 + 7 + 7 = 21. The mean divides by the four calls made, not
  // by the three hours, which gives 5.25.
  run({5, 2, 7}, 2);
  EXPECT_NEAR(read_ascii("r.sum")[0][0], 21, 1e-9);
  EXPECT_NEAR(read_ascii("q.mit")[0][0], 21.0 / 4, 1e-9);
  // The inputs are rewound: the next run's total starts from zero.
  run({1, 1, 1}, 1);
  EXPECT_NEAR(read_ascii("r.sum")[0][0], 3, 1e-9);
  EXPECT_NEAR(read_ascii("q.mit")[0][0], 1, 1e-9);
}

// Daily steps stamped hour 24 from 2023-12-30 to 2024-01-31. Step k has the
// value k times the row; the owner outputs twice in the step that ends
// 31 December (day, month and year at once), and calls once more at the
// final time after the last step. A second call at a closing moment adds to
// the closed period and rewrites its file; the first call of the next moment
// starts the next period.
TEST_F(PeriodicOutput, ARepeatedCallAtTheCloseOfADayMonthOrYearAddsToThatPeriod) {
  struct Case {
    int code;
    const char* name;
  };
  // Total and mean for each of the three periods: 40 and 80 by day, 30 and 70 by month, 20 and 60
  // by year.
  const Case cases[] = {{40, "d40.asc"}, {80, "d80.asc"}, {30, "m30.asc"},
                        {70, "m70.asc"}, {20, "y20.asc"}, {60, "y60.asc"}};
  Matrix values = new_grid(0);
  std::vector<int> indices;
  for (const Case& c : cases) indices.push_back(add(c.name, values.rows(), c.code));
  object_->set_shift_hours(0);
  object_->set_end_time(2024, 1, 31, 24, 0);
  // Two days of December and the 31 days of January.
  constexpr int kSteps = 33;
  constexpr int kRepeatStep = 2;  // 31 December
  constexpr double kRepeatValue = 100;
  constexpr double kFinalValue = 200;
  // Sets the grid and calls every entry once, so each use counts as one more call in all the open
  // periods, whether or not the clock has moved.
  auto output = [&](double v) {
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) values[r][c] = v * r;
    }
    for (int index : indices) object_->output_grid(index, 1, false);
  };
  for (int k = 1; k <= kSteps; ++k) {
    if (k <= 2) {
      // Step 1 is 30 December and step 2 is 31 December; from step 3 on the day in January is the
      // step less 2, up to 31 in step 33.
      object_->set_time(2023, 12, 29 + k, 24, 0);
    } else {
      object_->set_time(2024, 1, k - 2, 24, 0);
    }
    output(k);
    if (k == kRepeatStep) output(kRepeatValue);
  }
  output(kFinalValue);  // the final time once more

  // There is no file for the year 2024, which the run leaves in January. The repeated calls must
  // not create names of their own either, since they rewrite the file of the closed period.
  std::set<std::string> expected = {"m30_202312.sum", "m30_202401.sum", "m70_202312.mit",
                                    "m70_202401.mit", "y20_2300.sum",   "y60_2300.mit"};
  for (const std::string& day : {std::string("2312.30"), std::string("2312.31")}) {
    expected.insert("d40_" + day + "s");
    expected.insert("d80_" + day + "m");
  }
  for (int d = 1; d <= 31; ++d) {
    expected.insert("d40_2401." + two(d) + "s");
    expected.insert("d80_2401." + two(d) + "m");
  }
  EXPECT_EQ(files(), expected);

  // The calls of a period: their values and how many there were.
  struct Period {
    const char* file;
    std::vector<double> calls;
  };
  std::vector<double> january;
  for (int k = 3; k <= kSteps; ++k) january.push_back(k);
  // January has 32 calls for 31 days. In row 1 the total is 3 + ... + 33 + 200 = 758 and the mean
  // 758 / 32 = 23.6875.
  january.push_back(kFinalValue);
  const Period periods[] = {
      {"d40_2312.30s", {1}},
      {"d40_2312.31s", {2, kRepeatValue}},
      {"d40_2401.01s", {3}},
      {"d40_2401.31s", {kSteps, kFinalValue}},
      {"d80_2312.31m", {2, kRepeatValue}},
      {"d80_2401.01m", {3}},
      {"d80_2401.31m", {kSteps, kFinalValue}},
      {"m30_202312.sum", {1, 2, kRepeatValue}},
      {"m30_202401.sum", january},
      {"m70_202312.mit", {1, 2, kRepeatValue}},
      {"m70_202401.mit", january},
      {"y20_2300.sum", {1, 2, kRepeatValue}},
      {"y60_2300.mit", {1, 2, kRepeatValue}},
  };
  // The divisor of a mean is the number of calls. December has three, 1 + 2 + 100 = 103, so its
  // mean in row 1 is 103 / 3 and not 103 / 2.
  for (const Period& p : periods) {
    const std::string file = p.file;
    // The entries with codes 80, 70 and 60 write means, the others totals. A new mean entry in the
    // list above needs its prefix here.
    const bool mean = file.starts_with("d80") || file.starts_with("m70") ||
                      file.starts_with("y60");
    double total = 0;
    for (double v : p.calls) total += v;
    const double expected_value = mean ? total / static_cast<double>(p.calls.size()) : total;
    expect_grid(file, make([=](int r, int c) {
                  return counted(r, c) ? expected_value * r : kNoData;
                }));
  }
}

// An index registered afresh at the moment its former grid closed a period
// starts with a sum of its own: the former grid's close does not make the
// new grid drop the values of that moment.
TEST_F(PeriodicOutput, ARegistrationAfterAClosedPeriodKeepsItsFirstCall) {
  Matrix values = new_grid(5);
  const int index = add("day.asc", values.rows(), 40);
  object_->set_shift_hours(0);
  object_->set_end_time(2023, 1, 31, 24, 0);
  object_->set_time(2023, 1, 15, 24, 0);
  object_->output_grid(index, 1, false);
  EXPECT_TRUE(files().count("day_2301.15s"));
  // Frees the index right after its day sum was closed, so the next registration takes it over
  // while the clock still stands at that moment.
  object_->release_grid(index);
  object_->register_grid({.index = index, .identifier = "month.asc", .file_name = "month.asc",
                          .grid = values.rows(), .write_code = 30, .first_row = 1,
                          .last_row = kRows});
  values[1][1] = 7;
  object_->output_grid(index, 1, false);  // the same moment, not a month end
  values[1][1] = 1;
  for (int day = 16; day <= 31; ++day) {
    object_->set_time(2023, 1, day, 24, 0);
    object_->output_grid(index, 1, false);
  }
  // The call at the moment of registration gives 7 and the 16 days from 16 to 31 give 1 each, 23
  // in total. If the state of the former grid survived, the 7 would be lost.
  EXPECT_NEAR(read_ascii("month_202301.sum")[0][0], 7 + 16, 1e-9);
}

TEST_F(PeriodicOutput, StackLevelOneRefreshesTheGridUnlessTheOwnerKeepsIt) {
  // Two levels per cell, numbered from 0. Level 1 gets the value 8, while both grids start at 1,
  // so the result tells which source was summed.
  stack_array stack = object_->alloc_3d_matrix(1, kRows, 1, kCols, 2, kRows);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) stack[r][c][1] = 8;
  }
  Matrix refreshed = new_grid(1);
  Matrix kept = new_grid(1);
  const int a = object_->free_grid_index();
  object_->register_grid({.index = a, .identifier = "ref", .file_name = "ref.asc",
                          .grid = refreshed.rows(), .stack = stack.rows(), .levels = 2,
                          .write_code = 10, .first_row = 1, .last_row = kRows});
  const int b = object_->free_grid_index();
  object_->register_grid({.index = b, .identifier = "kept", .file_name = "kept.asc",
                          .grid = kept.rows(), .stack = stack.rows(), .levels = 2, .write_code = 10,
                          .first_row = 1, .last_row = kRows});
  // Marks the grid as maintained by its owner: output then sums the grid's own 1 instead of
  // copying level 1 of the stack over it.
  pool_[b].grid_kept_by_owner = 1;
  object_->set_time(2023, 1, 1, 1, 0);
  object_->set_end_time(2023, 1, 1, 1, 0);
  object_->output_grid(a, 1, false);
  object_->output_grid(b, 1, false);
  // The refresh changes the registered grid in memory, not just the written file.
  EXPECT_EQ(refreshed[1][1], 8);
  EXPECT_EQ(refreshed[2][3], 1);  // not counted: not refreshed
  EXPECT_NEAR(read_ascii("ref.sum")[0][0], 8, 1e-9);
  EXPECT_NEAR(read_ascii("kept.sum")[0][0], 1, 1e-9);
}

// ---------------------------------------------------------------------------
// Vegetation grids and bad indices

TEST_F(PeriodicOutput, VegetationGridsFollowTheLayerOfTheOutputName) {
  struct Case {
    const char* name;
    const char* layer;
  };
  std::vector<Matrix> grids;  // stay registered to the end of the test
  // Each of the two passes adds four grids. Without room for all eight, adding one could move the
  // others and invalidate the references values, start, stop and duration.
  grids.reserve(8);
  for (const Case& t : {Case{"soil_Layer_3.asc", "3"}, Case{"soil.asc", "1"}}) {
    SCOPED_TRACE(t.name);
    Matrix& values = grids.emplace_back(new_grid(1));
    const int i = add(t.name, values.rows(), 1000);
    object_->set_time(2023, 5, 1, 1, 0);
    object_->set_end_time(2023, 12, 31, 23, 0);
    // The needed grids are not registered yet, so the call must fail with code 33. In the second
    // pass those of layer 3 are present, but "soil.asc" names no layer and has to ask for layer 1.
    const std::string message = expect_thrown(33, [&] { object_->output_grid(i, 1, false); });
    EXPECT_NE(message.find(std::string("VegetationStart") + t.layer + " not found in memory"),
              std::string::npos)
        << message;
    Matrix& start = grids.emplace_back(new_grid(1));
    Matrix& stop = grids.emplace_back(new_grid(0));
    Matrix& duration = grids.emplace_back(new_grid(2));
    add(std::string("VegetationStart") + t.layer, start.rows(), 0);
    add(std::string("VegetationStop") + t.layer, stop.rows(), 0);
    add(std::string("VegetationDuration") + t.layer, duration.rows(), 0);
    // The same entry is used again after the failure: the call has to find the grids registered
    // since then and keep their rows in the entry.
    object_->output_grid(i, 1, false);
    EXPECT_EQ(pool_[i].vegetation_start_grid, start.rows());
    EXPECT_EQ(pool_[i].vegetation_stop_grid, stop.rows());
    EXPECT_EQ(pool_[i].vegetation_duration_grid, duration.rows());
  }
}

TEST_F(PeriodicOutput, IndicesOutsideThePoolAndEmptyEntriesAreIgnored) {
  object_->set_end_time(2023, 1, 1, 1, 0);
  object_->set_time(2023, 1, 1, 1, 0);
  // Both output functions have to return without an exception or a file for these indices.
  for (int index : {-5, 0, 1000, 1001, 50000}) {
    object_->output_grid(index, 1, false);
    object_->output_stack(index);
  }
  const int no_grid = object_->free_grid_index();
  // This entry has a name and a code that writes in every call, but neither a grid nor a stack, so
  // there is nothing to write.
  object_->register_grid({.index = no_grid, .identifier = "none", .file_name = "none.asc",
                          .write_code = 2, .first_row = 1, .last_row = kRows});
  object_->output_grid(no_grid, 1, false);
  object_->output_stack(no_grid);
  EXPECT_TRUE(files().empty());
}

// ---------------------------------------------------------------------------
// Stacks

TEST_F(PeriodicOutput, StackStampsCarryTheMinuteAndTheFullBase) {
  std::vector<stack_array> stacks;
  auto add_stack = [&](const std::string& name, int code) {
    stacks.push_back(object_->alloc_3d_matrix(1, kRows, 1, kCols, 1, kRows));
    stack_array& s = stacks.back();
    for (int r = 1; r <= kRows; ++r) {
      // Both levels get the same value, built from the indices: row 2, column 3 holds 23, the
      // number looked for when the file is read back at the end.
      for (int c = 1; c <= kCols; ++c) s[r][c][0] = s[r][c][1] = 10 * r + c;
    }
    const int index = object_->free_grid_index();
    object_->register_grid({.index = index, .identifier = name, .file_name = name,
                            .stack = s.rows(), .write_code = code, .first_row = 1,
                            .last_row = kRows});
    return index;
  };
  // The first two names begin with the same letters and must still lead to separate files. The
  // other names carry their write code.
  const std::vector<int> indices = {
      add_stack("snowpack.stk", 2), add_stack("snowdepth.stk", 2), add_stack("s1.stk", 1),
      add_stack("s3.stk", 3),       add_stack("s4.stk", 4),        add_stack("s5.stk", 5),
      add_stack("s6.stk", 6),       add_stack("s10.stk", 10)};
  object_->set_shift_hours(0);
  object_->set_end_time(2023, 1, 15, 24, 0);
  for (int minute : {0, 15, 30}) {
    object_->set_time(2023, 1, 15, 12, minute);
    for (int i : indices) object_->output_stack(i);
  }
  // The clock still shows 12:30, so this call produces the file with the suffix 001.
  object_->output_stack(indices[0]);  // the same time again
  object_->set_time(2023, 1, 15, 24, 0);
  for (int i : indices) object_->output_stack(i);
  // Stack stamps have five digits after the dot, hour and minute: 12:15 gives 01215 and 24:00
  // gives 02400. Code 6 leaves nothing because 15 January ends no month, and code 10 has no file
  // for a stack.
  EXPECT_EQ(files(),
            (std::set<std::string>{
                "snowpack_20230115.01200", "snowpack_20230115.01215", "snowpack_20230115.01230",
                "snowpack_20230115.01230_001", "snowpack_20230115.02400", "snowpack.stk",
                "snowdepth_20230115.01200", "snowdepth_20230115.01215",
                "snowdepth_20230115.01230", "snowdepth_20230115.02400", "snowdepth.stk",
                "s1.stk", "s3.stk", "s4.stk", "s5_20230115.02400", "s5.stk"}));
  stack_array back;
  // Reading stops the test if it fails, since the cell access below needs a filled stack.
  ASSERT_EQ(object_->read_stack(dir_.file("out/snowpack_20230115.01215"), back, false), 1);
  EXPECT_EQ(back[2][3][1], 23);
}

}  // namespace

namespace {

// Files of the periodic output kept in memory: name and the value of cell
// (1, 1) of every grid written.
class recorded_files : public output_files {
 public:
  // A list and not a set, so the test also checks the order of the files and would notice one
  // written twice.
  std::vector<std::pair<std::string, double>> written;
  Matrix gather_grid(int, double**) override { return Matrix(); }
  Matrix3D gather_stack(int, double***, int) override { return Matrix3D(); }
  void write_grid(const std::string& name, double** grid, bool) override {
    written.emplace_back(name, grid[1][1]);
  }
  void write_stack(const std::string& name, double***, int) override {
    written.emplace_back(name, 0.0);
  }
  // The codes used with this class need no grid looked up by name. Should the component try it,
  // the exception fails the test.
  int get_grid(std::string_view) override { throw 33; }
};

// The component alone, on a bare pool and without a model object: a grid
// stamped at every day end and its mean over the month at the month end.
TEST(PeriodicOutputComponent, WritesThroughItsFilesWithoutModelObject) {
  grid_pool_table pool;
  memory_handling memory;
  Matrix zone = memory.matrix(1, 1, 1, 2, 1);
  zone[1][1] = zone[1][2] = 1;
  Matrix values = memory.matrix(1, 1, 1, 2, 1);
  pool[1].identifier = "[zone_grid]";
  pool[1].grid = zone.rows();
  // Filled by hand with what output needs, as no registration takes place: the modes, the names
  // for the grid and its mean, the row range, the sum grid and a count of zero.
  grid_pool_entry& e = pool[2];
  e.identifier = "v";
  e.grid = values.rows();
  e.write_mode = write_code::kEndOfDayStamped;
  e.sum_mode = write_code::kMonthMean;
  e.output_name = e.sum_name = "out/v.asc";
  e.sum_grid = memory.matrix(1, 1, 1, 2, 1);
  e.first_row = e.last_row = 1;
  e.sum_count = 0;

  periodic_output output({.pool = pool.entries(), .ncols = 2, .nrows = 1, .nodata = kNoData});
  recorded_files files;
  for (int day = 30; day <= 31; ++day) {
    values[1][1] = day;
    output_clock clock;
    clock.now.year = 2023;
    clock.now.month = 1;
    clock.now.day = day;
    clock.now.hour = 24;
    // Minutes on a calendar in which every month has 31 days: 31 * 1440 = 44640 and 12 * 44640 =
    // 535680. Such a key still grows with the date, which is enough to order moments, and hour 24
    // of day 30 equals hour 0 of day 31.
    clock.key = 2023 * 535680 + 1 * 44640 + day * 1440 + 24 * 60;
    // Puts the end far beyond both days, so no output for the end of the run mixes with the
    // expected files.
    clock.end_key = clock.key + 1000000;
    output.output_grid(files, clock, 2, true, false);
  }
  // Both days are stamped, and the month end adds the mean (30 + 31) / 2 = 30.5 after the stamped
  // grid of the same call.
  const std::vector<std::pair<std::string, double>> want = {
      {"out/v_20230130.2400", 30}, {"out/v_20230131.2400", 31}, {"out/v_202301.mit", 30.5}};
  EXPECT_EQ(files.written, want);
}

}  // namespace
