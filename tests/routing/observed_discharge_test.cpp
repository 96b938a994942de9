// The observed-discharge window and its efficiency sums: a hand-worked
// Nash-Sutcliffe case for shift 0 and the neighbouring shifts, positioning on
// the start of the run, the end of the table and unreadable tables.
#include "routing/observed_discharge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "support/diag_capture.h"

namespace {

class ObservedDischarge : public ::testing::Test, protected DiagCapture {
 protected:
  // Hourly rows from 2021-06-01 01:00, one value column per series.
  std::string table(const std::vector<std::vector<double>>& columns, int first_hour = 1,
                    bool two_digit_year = false) {
    const std::string name = dir_.file("observed.txt");
    std::ofstream out(name);
    out << "YY\tMM\tDD\tHH\tgauge\n";
    for (std::size_t k = 0; k < columns[0].size(); ++k) {
      out << (two_digit_year ? 121 : 2021) << " 6 1 " << first_hour + static_cast<int>(k);
      for (const auto& c : columns) out << " " << c[k];
      out << "\n";
    }
    return name;
  }
  static time_stamp hour(int h) { return time_stamp::from_date(2021, 6, 1, h, 0); }

  // Nash-Sutcliffe efficiency 1 - sum (s - o)^2 / sum (o - mean o)^2.
  static double nash_sutcliffe(const std::vector<double>& s, const std::vector<double>& o) {
    double mean = 0;
    for (double v : o) mean += v / static_cast<double>(o.size());
    double num = 0, den = 0;
    for (std::size_t k = 0; k < o.size(); ++k) {
      num += (s[k] - o[k]) * (s[k] - o[k]);
      den += (o[k] - mean) * (o[k] - mean);
    }
    return 1 - num / den;
  }
  static std::vector<double> logs(std::vector<double> v) {
    for (double& x : v) x = std::log(x);
    return v;
  }
};

TEST_F(ObservedDischarge, ShiftZeroGivesTheNashSutcliffeEfficiencyOfTheHandWorkedCase) {
  const std::vector<double> observed = {1, 2, 3, 4, 5};
  const std::vector<double> simulated = {1.1, 1.9, 3.2, 3.8, 5.1};
  std::vector<int> columns = {0, 1};
  observed_discharge o;
  ASSERT_TRUE(o.open(table({observed}), hour(1), columns, 1, diag_));
  for (int s = 0; s < 5; ++s) {
    EXPECT_EQ((*o.current_row())[1], observed[static_cast<std::size_t>(s)]);
    o.begin_step();
    o.compare(1, 1, simulated[static_cast<std::size_t>(s)], 0);
    o.move(hour(s + 1), diag_);
  }
  const int zero = observed_discharge::kCurrentRow;
  EXPECT_NEAR(routing_statistics::r_square(o.linear()[zero][1]), 0.989, 1e-12);
  EXPECT_NEAR(routing_statistics::r_square(o.logarithmic()[zero][1]), 0.98830, 5e-6);
  // Shift -1 sees the observation of the step before (the first step's
  // rows before it are copies of it), shift +1 that of the step after (the
  // last row repeats past the table's end).
  EXPECT_NEAR(routing_statistics::r_square(o.linear()[zero - 1][1]),
              nash_sutcliffe(simulated, {1, 1, 2, 3, 4}), 1e-12);
  EXPECT_NEAR(routing_statistics::r_square(o.linear()[zero + 1][1]),
              nash_sutcliffe(simulated, {2, 3, 4, 5, 5}), 1e-12);
  EXPECT_NEAR(routing_statistics::r_square(o.logarithmic()[zero + 1][1]),
              nash_sutcliffe(logs(simulated), logs({2, 3, 4, 5, 5})), 1e-12);
}

TEST_F(ObservedDischarge, CountsOnlyPositiveObservationsAndLogsOfPositiveSimulations) {
  std::vector<int> columns = {0, 1, 0};
  observed_discharge o;
  ASSERT_TRUE(o.open(table({{0, 2, -1, 4}}), hour(1), columns, 2, diag_));
  const double simulated[] = {1, 0, 3, 2};
  for (int s = 0; s < 4; ++s) {
    o.begin_step();
    o.compare(1, 1, simulated[s], 0);
    o.compare(2, 0, 5.0, 0);  // no column: no sums
    o.move(hour(s + 1), diag_);
  }
  const int zero = observed_discharge::kCurrentRow;
  EXPECT_EQ(o.linear()[zero][1].steps, 2);        // observations 2 and 4
  EXPECT_EQ(o.logarithmic()[zero][1].steps, 1);   // simulated 0 is left out
  EXPECT_EQ(o.linear()[zero][2].steps, 0);
}

TEST_F(ObservedDischarge, StartOffsetTwoDigitYearsAndTheEndOfTheTable) {
  std::vector<int> columns = {0, 1};
  std::vector<double> values;
  for (int h = 1; h <= 16; ++h) values.push_back(h);
  observed_discharge o;
  // The table starts two hours before the run; years below 1000 get 1900.
  ASSERT_TRUE(o.open(table({values}, 1, true), hour(3), columns, 1, diag_));
  EXPECT_EQ((*o.current_row())[1], 3);
  // Row 20 reaches the table's last row (16 h) in the third step; the sums
  // go on while the current row is a row of the table (up to 16 h).
  for (int s = 0; s < 15; ++s) {
    EXPECT_EQ(o.comparing(), s < 14) << s;
    if (s < 14) EXPECT_EQ((*o.current_row())[1], 3 + s);
    if (o.comparing()) {
      o.begin_step();
      o.compare(1, 1, 1.0, 1);
    }
    o.move(hour(3 + s), diag_);
  }
  EXPECT_EQ((*o.current_row())[1], 16);  // the last row, repeated
  // Fourteen steps compared, the first before the start offset.
  EXPECT_EQ(o.linear()[observed_discharge::kCurrentRow][1].steps, 13);
  EXPECT_NE(console_.str().find("end of discharge file reached!"), std::string::npos);
  EXPECT_NE(console_.str().find("observed runoff: actual date 1.6.2021 17h not found (end of "
                       "discharge file at 1.6.2021, 16h)"),
            std::string::npos);
}

// The start search marks every month it passes with a dot in one entry of
// the diagnostics; nothing goes to standard output, and a search that
// passes no month leaves no entry.
TEST_F(ObservedDischarge, StartSearchDotsGoIntoOneDiagnosticsEntry) {
  const std::string name = dir_.file("months.txt");
  std::ofstream(name) << "YY\tMM\tDD\tHH\tgauge\n2021 4 30 24 1\n2021 5 1 1 1\n2021 5 31 24 1\n"
                         "2021 6 1 1 2\n2021 6 1 2 3\n";
  std::vector<int> columns = {0, 1};
  testing::internal::CaptureStdout();
  observed_discharge first_row;
  ASSERT_TRUE(first_row.open(name, time_stamp::from_date(2021, 4, 30, 24, 0), columns, 1, diag_));
  observed_discharge two_months_on;
  ASSERT_TRUE(two_months_on.open(name, hour(2), columns, 1, diag_));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string text = xml();
  EXPECT_EQ(text.find("description= \"\""), std::string::npos) << text;
  EXPECT_NE(text.find("description= \"..\""), std::string::npos) << text;
}

TEST_F(ObservedDischarge, MissingAndUnreadableTables) {
  std::vector<int> columns = {0, 3};
  observed_discharge missing;
  EXPECT_FALSE(missing.open(dir_.file("none.txt"), hour(1), columns, 1, diag_));
  EXPECT_EQ(missing.current_row(), nullptr);
  EXPECT_NE(console_.str().find("Routing will be done without comparison to observed discharge data!"),
            std::string::npos);
  // A column beyond the table's is dropped.
  observed_discharge narrow;
  ASSERT_TRUE(narrow.open(table({{1, 2}}), hour(1), columns, 1, diag_));
  EXPECT_EQ(columns[1], 0);

  const std::string bad = dir_.file("bad.txt");
  for (const char* text : {"YY MM DD HH q\n2021 6 1 1 x\n", "YY MM DD HH q\n2021 6 1 1 1\n2021 6 1 2\n"}) {
    std::ofstream(bad) << text;
    observed_discharge o;
    const std::string entry = expect_thrown(203, [&] { o.open(bad, hour(2), columns, 1, diag_); });
    EXPECT_NE(entry.find("error analysing or reading " + bad), std::string::npos) << entry;
  }
}

}  // namespace
