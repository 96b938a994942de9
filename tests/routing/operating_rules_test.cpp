// Operating rule tables: the section format, seasonal columns and weights
// by hand, the weekday against a reference calendar, the hour windows, the
// interpolation in first-column and flow-indexed tables, and the malformed
// sections.
#include "routing/operating_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/control_file.h"
#include "support/diag_capture.h"

namespace {

class RuleTable : public ::testing::Test, protected DiagCapture {
 protected:
  rule_table read(const std::string& text, rule_owner owner = rule_owner::abstraction,
                  const std::string& section = "[abstraction_rule_abstraction_3]") {
    const std::string path = dir_.write("control.intern", "[other]\n1\n" + text);
    ControlFile file;
    EXPECT_TRUE(file.open(path));
    return read_rule_section(file, section, owner, 7, diag_);
  }
  int code_of(const std::string& text, rule_owner owner = rule_owner::abstraction,
              const std::string& section = "[abstraction_rule_abstraction_3]") {
    return thrown_code([&] { read(text, owner, section); });
  }
};

TEST_F(RuleTable, FirstLineGivesRowsAndColumnDays) {
  // "3" alone: one column from day 1, three rows of key and value.
  rule_table t = read("[abstraction_rule_abstraction_3]\n3\n0 0\n10 2\n20 6\n\n");
  EXPECT_EQ(t.rows, 3);
  EXPECT_EQ(t.columns, 1);
  EXPECT_EQ(t.column_day[1], 1);
  EXPECT_DOUBLE_EQ(t.slope[1][1], 0.2);
  EXPECT_DOUBLE_EQ(t.slope[1][2], 0.4);
  EXPECT_DOUBLE_EQ(t.slope[1][3], 0.0);

  // "2 1 182": two columns from day 1 and day 182.
  t = read("[abstraction_rule_abstraction_3]\n2 1 182\n0 0 0\n10 1 3\n");
  EXPECT_EQ(t.rows, 2);
  EXPECT_EQ(t.columns, 2);
  EXPECT_EQ(t.column_day[1], 1);
  EXPECT_EQ(t.column_day[2], 182);
}

TEST_F(RuleTable, KeywordLinesSetPerColumnValuesUpToTheNextSection) {
  const rule_table t = read(
      "[abstraction_rule_abstraction_3]\n2 1 182\n0 0 0\n10 1 3\n"
      "TargetCap = 5 -1\nWeekDays = 12345 67\nstart_hour = 22 0\nstop_hour = 6 23\n"
      "something else\nTableIndex = Flow\n[next]\nTargetCap = 9 9\n");
  EXPECT_DOUBLE_EQ(t.target_cap[1], 5);
  EXPECT_DOUBLE_EQ(t.target_cap[2], -1);
  EXPECT_EQ(t.week_days[1], 12345);
  EXPECT_EQ(t.week_days[2], 67);
  EXPECT_EQ(t.start_hour[1], 22);
  EXPECT_EQ(t.stop_hour[1], 6);
  EXPECT_TRUE(t.flow_indexed);

  // Defaults; "TableIndex" without "Flow"; a section that ends the file
  // right after a keyword line.
  const rule_table d =
      read("[abstraction_rule_abstraction_3]\n2\n0 0\n10 1\nTableIndex = Volume\nTargetCap = 4");
  EXPECT_FALSE(d.flow_indexed);
  EXPECT_DOUBLE_EQ(d.target_cap[1], 4);
  EXPECT_EQ(d.week_days[1], -1);
  EXPECT_EQ(d.start_hour[1], -1);
}

TEST_F(RuleTable, ReservoirHydraulicConnectionKeysInAnyOrder) {
  const rule_table t = read(
      "[abstraction_rule_reservoir_7]\n0\nHydraulicConnection\n{\nChannelWidth = 12.5;\n"
      "TargetReservoir = 4; RoughnessCoeff = 30;\nChannelBottom = 501.2;\nChannelLength = 800;\n}\n",
      rule_owner::reservoir, "[abstraction_rule_reservoir_7]");
  EXPECT_TRUE(t.hydraulic_connection);
  EXPECT_EQ(t.target_reservoir, 4);
  EXPECT_DOUBLE_EQ(t.channel_width, 12.5);
  EXPECT_DOUBLE_EQ(t.channel_bottom, 501.2);
  EXPECT_DOUBLE_EQ(t.channel_length, 800);
  EXPECT_DOUBLE_EQ(t.roughness, 30);
}

TEST_F(RuleTable, MalformedSectionsEndWithTheirCodes) {
  const std::string res = "[abstraction_rule_reservoir_7]";
  struct Case {
    const char* what;
    std::string text;
    rule_owner owner;
    std::string section;
    int code;
  };
  const std::string ab = "[abstraction_rule_abstraction_3]";
  const Case cases[] = {
      {"section missing", "[abstraction_rule_abstraction_4]\n2\n0 0\n1 1\n", rule_owner::abstraction, ab, 34},
      {"first line is a word", ab + "\nrows 2\n0 0\n1 1\n", rule_owner::abstraction, ab, 29},
      {"word after the count", ab + "\n2 1 x\n0 0 0\n1 1 1\n", rule_owner::abstraction, ab, 29},
      {"short row", ab + "\n2 1 182\n0 0 0\n1 1\n", rule_owner::abstraction, ab, 29},
      {"end of file in the rows", ab + "\n3\n0 0\n1 1\n", rule_owner::abstraction, ab, 29},
      {"connection without brace", res + "\n0\nHydraulicConnection\n{\nTargetReservoir = 4;\n",
       rule_owner::reservoir, res, 29},
      {"connection key missing",
       res + "\n0\nHydraulicConnection {\nTargetReservoir = 4; ChannelWidth = 1;\n"
             "ChannelBottom = 2; ChannelLength = 3;\n}\n",
       rule_owner::reservoir, res, 29},
      {"reservoir without rows or connection", res + "\n0\nTargetCap = 3\n", rule_owner::reservoir,
       res, 29},
      {"connection in an abstraction", ab + "\n0\nHydraulicConnection { }\n", rule_owner::abstraction,
       ab, 29},
      // Numbers that an integer cannot hold.
      {"row count beyond int", ab + "\n1.1e81\n0 0\n1 1\n", rule_owner::abstraction, ab, 29},
      {"row count infinite", ab + "\ninf\n0 0\n1 1\n", rule_owner::abstraction, ab, 29},
      {"column day beyond int", ab + "\n2 1 9.6e49\n0 0 0\n1 1 1\n", rule_owner::abstraction, ab,
       29},
      {"column day not a number", ab + "\n2 1 nan\n0 0 0\n1 1 1\n", rule_owner::abstraction, ab,
       29},
      {"column day after the year", ab + "\n2 1 400\n0 0 0\n1 1 1\n", rule_owner::abstraction,
       ab, 29},
      {"target reservoir beyond int",
       res + "\n0\nHydraulicConnection {\nTargetReservoir = 1e300; ChannelWidth = 1;\n"
             "ChannelBottom = 2; ChannelLength = 3; RoughnessCoeff = 4;\n}\n",
       rule_owner::reservoir, res, 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.text;
    EXPECT_EQ(code_of(text, c.owner, c.section), c.code);
  }
  // A row count is measured against the rest of the file before the table
  // is allocated for it.
  const std::string rows = expect_thrown(29, [&] { read(ab + "\n5000000\n0 0\n1 1\n"); });
  EXPECT_NE(rows.find("is more than the rest of the control file can hold"), std::string::npos)
      << rows;
  // The missing connection key's message names the reservoir and shows the
  // block.
  const std::string out = expect_thrown(29, [&] {
    read(res + "\n0\nHydraulicConnection {\nTargetReservoir = 4;\n}\n", rule_owner::reservoir, res);
  });
  EXPECT_NE(out.find("reading HydraulicConnection parameters for SP 7: some values could "
                     "not be read\nHydraulicConnection {\nTargetReservoir = 4;\n}"),
            std::string::npos)
      << out;
}

TEST(SeasonalColumns, WeightsByHandAndTheLastColumnHoldsAfterItsDay) {
  rule_table t;
  t.reset(2, 2);
  t.column_day[1] = 1;
  t.column_day[2] = 182;
  // Day 91 (1 April, 2021): g = (91 - 1) / (182 - 1).
  seasonal_column c = seasonal_column_of(t, 2021, 4, 1);
  EXPECT_EQ(c.column, 2);
  EXPECT_NEAR(c.weight, 90.0 / 181.0, 1e-15);
  EXPECT_NEAR(c.weight, 0.497, 5e-4);
  // On day 1 and before the second range column 1 holds alone.
  c = seasonal_column_of(t, 2021, 1, 1);
  EXPECT_EQ(c.column, 1);
  EXPECT_EQ(c.weight, 1.0);
  // After the last column day column 2 alone, not an extrapolated weight.
  c = seasonal_column_of(t, 2021, 12, 31);
  EXPECT_EQ(c.column, 2);
  EXPECT_EQ(c.weight, 1.0);
  // Day of the year follows the year's calendar: 1 March is day 61 in a
  // leap year, 60 otherwise.
  EXPECT_EQ(rule_day_of_year(2024, 3, 1), 61);
  EXPECT_EQ(rule_day_of_year(2023, 3, 1), 60);
  EXPECT_EQ(rule_day_of_year(2000, 3, 1), 61);
  EXPECT_EQ(rule_day_of_year(1900, 3, 1), 60);
}

TEST(CivilCalendar, WeekdaysOfKnownDates) {
  // 1 January 2024 was a Monday, 29 February 2000 a Tuesday, 1 January
  // 1970 a Thursday, 31 December 1899 a Sunday.
  EXPECT_EQ(civil_weekday(2024, 1, 1), 1);
  EXPECT_EQ(civil_weekday(2000, 2, 29), 2);
  EXPECT_EQ(civil_weekday(1970, 1, 1), 4);
  EXPECT_EQ(civil_weekday(1899, 12, 31), 7);
  EXPECT_EQ(civil_weekday(2019, 10, 5), 6);
}

TEST(RuleActivity, WeekdayAndHourWindowsOverMidnight) {
  rule_table t;
  t.reset(2, 1);
  t.week_days[1] = 12345;
  t.start_hour[1] = 22;
  t.stop_hour[1] = 6;
  // Friday 5 January 2024, 23:00 is in the window; Saturday 23:00 is not.
  struct Case {
    int day, hour;
    bool active;
  } cases[] = {{5, 23, true}, {6, 23, false}, {5, 6, true}, {5, 7, false}, {5, 21, false},
               {8, 0, true}, {7, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.day) + " " + std::to_string(c.hour));
    EXPECT_EQ(rule_column_active(t, 1, 2024, 1, c.day, c.hour, 0, 0, false, false), c.active);
  }
  // A shift of two hours moves Saturday 01:00 back to Friday 23:00, which
  // lies in the window.
  EXPECT_TRUE(rule_column_active(t, 1, 2024, 1, 6, 1, 0, 2, false, false));
  // Initialisation passes (month 0) are never active.
  EXPECT_FALSE(rule_column_active(t, 1, 0, 0, 0, 0, 0, 0, false, false));
  // WeekDays -1 reads as the digits "-1": Mondays only for abstractions,
  // every day for reservoirs; hours -1..-1 are never.
  t.week_days[1] = -1;
  t.start_hour[1] = 0;
  t.stop_hour[1] = 23;
  EXPECT_TRUE(rule_column_active(t, 1, 2024, 1, 8, 12, 0, 0, false, false));
  EXPECT_FALSE(rule_column_active(t, 1, 2024, 1, 9, 12, 0, 0, false, false));
  EXPECT_TRUE(rule_column_active(t, 1, 2024, 1, 9, 12, 0, 0, false, true));
  t.start_hour[1] = t.stop_hour[1] = -1;
  EXPECT_FALSE(rule_column_active(t, 1, 2024, 1, 8, 12, 0, 0, false, false));
}

TEST(RuleValues, LinearInterpolationByHand) {
  rule_table t;
  t.reset(3, 2);
  t.column_day[1] = 1;
  t.column_day[2] = 182;
  t.key = {0, 0, 10, 20};
  t.value[1] = {0, 0, 2, 6};
  t.value[2] = {0, 1, 3, 11};
  t.compute_slopes();
  const seasonal_column one{1, 1.0};
  EXPECT_DOUBLE_EQ(rule_table_value(t, one, 5), 1.0);    // 0 + 5 * 0.2
  EXPECT_DOUBLE_EQ(rule_table_value(t, one, 15), 4.0);   // 2 + 5 * 0.4
  EXPECT_DOUBLE_EQ(rule_table_value(t, one, 25), 6.0);   // above the table: last value
  EXPECT_DOUBLE_EQ(rule_table_value(t, one, 0), 0.0);    // no key below x
  const seasonal_column blend{2, 0.25};
  // 0.25 * (3 + 5 * 0.8) + 0.75 * (2 + 5 * 0.4)
  EXPECT_DOUBLE_EQ(rule_table_value(t, blend, 15), 0.25 * 7 + 0.75 * 4);
  // Above the table column 2 alone.
  EXPECT_DOUBLE_EQ(rule_table_value(t, blend, 30), 11.0);

  // Flow-indexed: keys are the results, the column the flows; the table
  // is inverted. Column 1 flows 0, 2, 6 for results 0, 10, 20.
  t.flow_indexed = true;
  t.compute_slopes();
  EXPECT_DOUBLE_EQ(rule_table_value(t, one, 1), 5.0);    // 0 + 1 * 10/2
  EXPECT_DOUBLE_EQ(rule_table_value(t, one, 4), 15.0);   // 10 + 2 * 10/4
  EXPECT_DOUBLE_EQ(rule_table_value(t, one, 0), 0.0);
  // Two equal keys give slope 0 for their interval.
  t.flow_indexed = false;
  t.key = {0, 0, 0, 20};
  t.compute_slopes();
  EXPECT_EQ(t.slope[1][1], 0.0);
}

}  // namespace
