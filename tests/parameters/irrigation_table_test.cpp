// The irrigation table: the schedule rules with their exact events, the
// entry stream of the table and its failures.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "framework/control_file.h"
#include "parameters/irrigation_table.h"
#include "support/diag_capture.h"

namespace {

using event = std::tuple<std::int64_t, std::int64_t, double>;  // month, day, amount

std::vector<event> events_of(const IrrigationRule& rule) {
  std::vector<event> out;
  for (int k = 1; k <= rule.event_count; ++k) {
    const auto i = static_cast<std::size_t>(k);
    out.emplace_back(rule.event_month[i], rule.event_day[i], rule.event_amount[i]);
  }
  return out;
}

// Month and day of the date `days` days after month/day of year, by the
// proleptic Gregorian calendar of the standard library.
std::pair<std::int64_t, std::int64_t> chrono_date(int year, unsigned month, unsigned day,
                                                  int days) {
  using namespace std::chrono;
  const year_month_day d{sys_days{std::chrono::year{year} / month / day} + std::chrono::days{days}};
  return {static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day())};
}

class IrrigationRuleTest : public ::testing::Test, protected DiagCapture {
 protected:
  IrrigationRule rules(const std::string& text, std::int64_t year = 2019) {
    IrrigationRule rule;
    IrrigationTable::read_schedule_rules(diag_, text, 3, year, rule);
    return rule;
  }
};

TEST_F(IrrigationRuleTest, EventsAndAmountsOfBothForms) {
  const struct {
    const char* text;
    std::vector<event> events;
  } cases[] = {
      // The next date, 5 May, lies after the end: the only event is the last.
      {"starting from 4 25 with 10 mm to 5 3 with 30 mm every 10 day", {{4, 25, 30}}},
      {"starting from 5 1 with 10 mm to 5 31 with 40 mm every 10 day",
       {{5, 1, 10}, {5, 11, 20}, {5, 21, 30}, {5, 31, 40}}},
      {"starting from 6 20 with 15 mm 3 times every 7 days", {{6, 20, 15}, {6, 27, 15}, {7, 4, 15}}},
      // Clamped start dates.
      {"starting from 2 30 with 5 mm 1 times every 3 days", {{2, 28, 5}}},
      {"starting from 13 5 with 5 mm 2 times every 30 days", {{12, 5, 5}, {1, 4, 5}}},
      {"starting from 0 0 with 5 mm 1 times every 3 days", {{1, 1, 5}}},
      // A to-rule across the new year.
      {"starting from 12 20 with 1 mm to 1 10 with 3 mm every 10 day",
       {{12, 20, 1}, {12, 30, 2}, {1, 9, 3}}},
      // Two rules on one line continue the numbering.
      {"starting from 6 1 with 5 mm 2 times every 10 days; starting from 8 1 with 7 mm 1 times "
       "every 1 days",
       {{6, 1, 5}, {6, 11, 5}, {8, 1, 7}}},
      {"starting from 3 1 with 2 mm to 3 3 with 4 mm every 2 day; starting from 4 1 with 6 mm to "
       "4 2 with 8 mm every 1 day",
       {{3, 1, 2}, {3, 3, 4}, {4, 1, 6}, {4, 2, 8}}},
      // A times-rule before a to-rule is read as a to-rule up to the end of
      // the second rule: the forms must not be mixed.
      {"starting from 6 1 with 5 mm 2 times every 10 days; starting from 8 1 with 7 mm to 6 21 "
       "with 9 mm every 10 day",
       {{6, 1, 5}, {6, 11, 7}, {6, 21, 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const IrrigationRule rule = rules(c.text);
    EXPECT_EQ(events_of(rule), c.events);
    EXPECT_EQ(rule.event_month.size(), c.events.size() + 1);  // element 0 unused
  }
}

TEST_F(IrrigationRuleTest, DatesRollOverIntoRealCalendarDates) {
  // Every 40 days from 31 January: 12 March in a common year, 11 March in a
  // leap year, never "40 February".
  for (int year : {2019, 2020}) {
    SCOPED_TRACE(year);
    const IrrigationRule rule = rules("starting from 1 31 with 5 mm 7 times every 40 days", year);
    ASSERT_EQ(rule.event_count, 7);
    for (int k = 0; k < 7; ++k) {
      const auto [month, day] = chrono_date(year, 1, 31, 40 * k);
      EXPECT_EQ(rule.event_month[static_cast<std::size_t>(k + 1)], month) << k;
      EXPECT_EQ(rule.event_day[static_cast<std::size_t>(k + 1)], day) << k;
    }
  }
  // Whole years of an interval lead back to the same date: the largest
  // interval a rule can hold is 292 days past whole years in 2019.
  const IrrigationRule far =
      rules("starting from 1 31 with 5 mm 3 times every 9223372036854775807 days");
  ASSERT_EQ(far.event_count, 3);
  for (int k = 0; k < 3; ++k) {
    const auto [month, day] = chrono_date(2019, 1, 31, (292 * k) % 365);
    EXPECT_EQ(far.event_month[static_cast<std::size_t>(k + 1)], month) << k;
    EXPECT_EQ(far.event_day[static_cast<std::size_t>(k + 1)], day) << k;
  }
  // An interval of more than two months, and a to-rule ending on its end
  // date exactly.
  const IrrigationRule rule = rules("starting from 1 15 with 1 mm to 11 11 with 1 mm every 75 day");
  ASSERT_EQ(rule.event_count, 5);
  for (int k = 0; k < 5; ++k) {
    const auto [month, day] = chrono_date(2019, 1, 15, 75 * k);
    EXPECT_EQ(rule.event_month[static_cast<std::size_t>(k + 1)], month) << k;
    EXPECT_EQ(rule.event_day[static_cast<std::size_t>(k + 1)], day) << k;
  }
  EXPECT_EQ(std::get<1>(events_of(rules("starting from 1 1 with 1 mm to 10 2 with 1 mm every 91 day"))
                            .back()),
            1);  // 1 October: 273 days after 1 January 2019
}

TEST_F(IrrigationRuleTest, MalformedRulesShowTheHelp) {
  const char* cases[] = {
      "",
      "from 5 1 with 10 mm 3 times every 7 days",
      "starting from 5 1 with 10 mm 3 repeats every 7 days",
      "starting from five 1 with 10 mm 3 times every 7 days",
      "starting from 5 1 at 10 mm 3 times every 7 days",
      "starting from 5 1 with ten mm 3 times every 7 days",
      "starting from 5 1 with10 mm 3 times every 7 days",
      "starting from 5 1 with 10 mm to 6 1 with 20 mm each 7 day",
      "starting from 5 1 with 10 mm to 6 with 20 mm every 7 day",
      "starting from 5 1 with 10 mm 3 times every days",
      // An interval or repeat count below 1 and an end before the start day
      // of the start month would never end or name no date.
      "starting from 5 1 with 10 mm to 6 1 with 20 mm every 0 day",
      "starting from 5 1 with 10 mm to 6 1 with 20 mm every -5 day",
      "starting from 5 1 with 10 mm 0 times every 7 days",
      "starting from 5 10 with 10 mm to 5 1 with 20 mm every 7 day",
      // More events than a rule may hold.
      "starting from 5 1 with 10 mm 1000000000000 times every 7 days",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const std::string log = expect_thrown(29, [&] { rules(text); });
    EXPECT_NE(log.find(std::string("irrigation description for irrigation type 3 is wrong ") +
                       irrigation_table_help_text),
              std::string::npos)
        << log;
  }
  EXPECT_NE(std::string(irrigation_table_help_text)
                .find("1.: \"starting from MM DD with XX mm to MM DD with YY mm every ZZ day\"\n"),
            std::string::npos);
}

// --- The table -----------------------------------------------------------------

class IrrigationTableTest : public ::testing::Test, protected DiagCapture {
 protected:
  // Reads a table from text standing after the section keyword.
  void read(const std::string& text) {
    ControlFile file;
    ASSERT_TRUE(file.open(dir_.write("table.txt", text)));
    table_.read(diag_, file, 2019);
  }
  IrrigationTable table_;
};

TEST_F(IrrigationTableTest, ReadsEveryControlKind) {
  read("4 7 orchard 1 2 30.5 2.5 3   # count and first entry on one line\n"
       "  6 1 12.5  7 15 20  8 1 7.5\n"
       "9 vineyard 2 1 25 3 starting from 6 20 with 15 mm 2 times every 7 days\n"
       "11 maize 3 1 10 2\n"
       "12 rice 4 2 0.6\n");
  ASSERT_EQ(table_.count(), 4);
  const IrrigationRule* r = table_.rules();
  EXPECT_EQ(r[0].code, 4);

  EXPECT_EQ(r[1].code, 7);
  EXPECT_EQ(r[1].name, "orchard");
  EXPECT_EQ(r[1].control_kind, 1);
  EXPECT_EQ(r[1].water_source, 2);
  EXPECT_EQ(r[1].psi_dry, 30.5);
  EXPECT_EQ(r[1].psi_wet, 2.5);
  EXPECT_EQ(events_of(r[1]), (std::vector<event>{{6, 1, 12.5}, {7, 15, 20}, {8, 1, 7.5}}));

  EXPECT_EQ(r[2].name, "vineyard");
  EXPECT_EQ(events_of(r[2]), (std::vector<event>{{6, 20, 15}, {6, 27, 15}}));

  EXPECT_EQ(r[3].control_kind, 3);
  EXPECT_EQ(r[3].psi_dry, 10);
  EXPECT_EQ(r[3].event_count, 0);
  EXPECT_TRUE(r[3].event_month.empty());

  EXPECT_EQ(r[4].control_kind, 4);
  EXPECT_EQ(r[4].min_etr_etp, 0.6);
  EXPECT_EQ(r[4].psi_dry, 20);
  EXPECT_EQ(r[4].psi_wet, 3.45);

  // Rewritten grid cells name positions 1..n; anything else no rule.
  EXPECT_EQ(table_.rule_at(2), &r[2]);
  for (double v : {0.0, -1.0, 0.5, 5.0, 1e300}) EXPECT_EQ(table_.rule_at(v), nullptr) << v;

  read("0\n");
  EXPECT_EQ(table_.count(), 0);
  EXPECT_EQ(table_.rules()[0].code, 0);
}

TEST_F(IrrigationTableTest, MalformedEntriesEndWithTheirCode) {
  const std::string long_name(51, 'n');
  const struct {
    const char* what;
    std::string text;
    int code;
    std::string message;
  } cases[] = {
      {"count unreadable", "some\n", 17, "section [irrigation_table]"},
      {"count negative", "-1\n", 17, "section [irrigation_table]"},
      {"origin missing", "2\n1 a 3 1 10 2\n2 b 3\n", 29,
       "for irrigation code 2: code, name, method, or origin could not be read correctly\n"},
      {"name of 51 characters", "1\n1 " + long_name + " 3 1 10 2\n", 29,
       "for irrigation code 1: code, name, method, or origin could not be read correctly\n"},
      {"ratio unreadable", "1\n1 a 4 1 low\n", 29,
       "for irrigation code 1: min(ETR/ETP) could not be read correctly\n"},
      {"suction unreadable", "1\n1 a 3 1 10\n", 29,
       "for irrigation code 1: psi_dry or psi_wet could not be read correctly\n"},
      {"event count unreadable", "1\n1 a 1 1 10 2 x\n", 29,
       "for irrigation code 1: tabcnt could not be read correctly\n"},
      {"event count negative", "1\n1 a 1 1 10 2 -4\n", 29,
       "for irrigation code 1: tabcnt could not be read correctly\n"},
      {"event incomplete", "1\n1 a 1 1 10 2 2 6 1 5 7\n", 29,
       "for irrigation code 1 month[2] or day[2] or amount[2] could not be read\n"},
      // Counts that the rest of the file cannot hold are refused before
      // anything is allocated for them.
      {"type count beyond the file", "2000000000\n1 a 3 1 10 2\n", 17,
       "2000000000 irrigation types are more than the rest of the control file can hold"},
      {"event count beyond the file", "1\n1 a 1 1 10 2 1000000 6 1 5\n", 29,
       "for irrigation code 1: tabcnt 1000000 is more events than the rest of the control file "
       "can hold\n"},
      {"rules on the next line", "1\n1 a 2 1 10 2\nstarting from 6 1 with 5 mm 1 times every 1 days\n",
       29, "irrigation description for irrigation type 1 is wrong "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = expect_thrown(c.code, [&] { read(c.text); });
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
  // A name of 50 characters is read whole.
  read("1\n1 " + long_name.substr(1) + " 3 1 10 2\n");
  EXPECT_EQ(table_.rules()[1].name.size(), 50u);
}

}  // namespace
