// Abstractions: the unit converters against the m3/s-to-mm reference, the
// amounts of the intern and extern moduses by hand, amounts from a table,
// rule abstractions with their TargetCap and weekday windows, the result
// files, and the bad items.
#include "routing/abstraction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "framework/tracer_info.h"
#include "parameters/text_cursor.h"
#include "support/diag_capture.h"

namespace {

constexpr time_stamp kStart = time_stamp::from_date(2019, 10, 1, 1, 0);

class Abstraction : public ::testing::Test, protected DiagCapture {
 protected:
  Abstraction() {
    tracers_.resize(2);
    tracers_[1].name = "chl";
    nodes_.resize(0, 1, 6);
  }

  // An abstraction of an element of 2 km2 (area factor 1, 60-minute steps)
  // read from the item text behind "AL <number>".
  abstraction make(int number, const std::string& item, int tracer_count = 0, double dt = 60) {
    abstraction_settings s;
    s.log = &diag_;
    s.tracers = tracers_.data();
    s.tracer_count = tracer_count;
    s.subbasin_code = 5;
    s.f1 = 2;
    s.f2 = 1;
    s.step_minutes = dt;
    s.output_directory = dir_.path().string() + "/";
    abstraction a;
    a.init(s);
    text_cursor cursor(item);
    a.read_modus(number, cursor, kStart);
    return a;
  }

  std::vector<TracerInfo> tracers_;
  routing_nodes nodes_;
};

TEST(AbstractionUnits, CubicMetresPerSecondAndMillimetresPerStep) {
  // 1 m3/s over 1 km2 for 60 minutes: 3600 m3 / 1e6 m2 = 3.6 mm.
  EXPECT_DOUBLE_EQ(abstraction::m3s_to_mm(1, 1, 60), 3.6);
  EXPECT_NEAR(abstraction::mm_to_m3s(3.6, 1, 60), 1.0, 1e-7);
  // 2 m3/s over 4 km2 for 15 minutes: 1800 m3 / 4e6 m2 = 0.45 mm.
  EXPECT_DOUBLE_EQ(abstraction::m3s_to_mm(2, 4, 15), 0.45);
  EXPECT_NEAR(abstraction::mm_to_m3s(0.45, 4, 15), 2.0, 1e-7);
}

TEST_F(Abstraction, InternAndExternAmountsByHand) {
  // Qmin 2, fraction 0.5, Qmax 10 mm: Q = 6 gives 2, Q = 3 gives 0.5, Q = 1
  // gives 0.
  abstraction a = make(1, "(modus = intern 2 0.5 10 mm)");
  EXPECT_EQ(a.modus(), abstraction_modus::intern);
  EXPECT_TRUE(a.feeds_inflow());
  EXPECT_FALSE(a.writes_file());
  struct Case {
    double Q, S, expected;
  } cases[] = {{6, 0, 2}, {3, 0, 0.5}, {1, 0, 0},
               // Abstractions already taken: R = 4, share 2, R - share = 2.
               {6, 2, 2},
               // R - share < Qmin: leave Qmin in the river (R - Qmin = 1.5).
               {6, 2.5, 1.5},
               // Capped by Qmax.
               {40, 0, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Q);
    double S = c.S;
    EXPECT_DOUBLE_EQ(a.compute_abstraction(nodes_, S, c.Q, kStart), c.expected);
    EXPECT_DOUBLE_EQ(S, c.S + c.expected);
  }

  // Limits in m3/s are converted with the element's area: 1 m3/s over 2 km2
  // in an hour is 1.8 mm; a unit word without m3/s leaves them in mm.
  for (const char* unit : {"m3/s", "m^3/s)", "m3s"}) {
    abstraction b = make(2, std::string("(modus = extern out.txt 1 0.5 2 ") + unit);
    EXPECT_DOUBLE_EQ(b.q_min(), 1.8) << unit;
    EXPECT_DOUBLE_EQ(b.q_max(), 3.6) << unit;
    // After the element's area is taken from the zone grid the limits
    // follow it.
    b.set_area(4, 1);
    EXPECT_DOUBLE_EQ(b.q_min(), 0.9) << unit;
  }
  abstraction c = make(3, "(modus = intern 1 0.5 2)");
  EXPECT_DOUBLE_EQ(c.q_min(), 1.0);
}

TEST_F(Abstraction, ExternResultFileHeaderAndRows) {
  abstraction a = make(4, "(modus = extern ab4.txt 0 1 100 mm)", 1);
  const std::string file = dir_.file("ab4.txt");
  EXPECT_EQ(a.result_file()->file_name(), file);
  // 2097152 / ((1 + 1) * 8 + 40) rows.
  EXPECT_EQ(a.result_file()->capacity(), 2097152 / 56);
  const double row1[] = {1.5, 2.25};
  const double row2[] = {0.125, 0};
  a.append_output_row(kStart, row1);
  a.append_output_row(time_stamp::from_date(2019, 10, 1, 2, 0), row2);
  // Nothing is written before a flush.
  EXPECT_EQ(read_file(file), "YY\tMM\tDD\tHH\tm^3/s\tchl\nabstraction_4\nYY\tMM\tDD\tHH\tm^3/s\tchl\n");
  a.flush_output(1);
  EXPECT_EQ(read_file(file),
            "YY\tMM\tDD\tHH\tm^3/s\tchl\nabstraction_4\nYY\tMM\tDD\tHH\tm^3/s\tchl\n"
            "2019\t10\t 1\t 1\t1.5\t2.25\n2019\t10\t 1\t 2\t0.125\t0\n");
  // A flush without held rows neither writes nor logs.
  console_.str("");
  a.flush_output(1);
  EXPECT_EQ(console_.str().find("flushing"), std::string::npos);

  // Steps shorter than an hour get a minute column.
  abstraction m = make(5, "(modus = extern ab5.txt 0 1 100 mm)", 0, 15);
  const double r[] = {3};
  m.append_output_row(time_stamp::from_date(2019, 10, 1, 1, 45), r);
  m.flush_output(1);
  EXPECT_EQ(read_file(dir_.file("ab5.txt")),
            "YY\tMM\tDD\tHH\tmm\tm^3/s\nabstraction_5\nYY\tMM\tDD\tHH\tmm\tm^3/s\n"
            "2019\t10\t 1\t 1\t45\t3\n");
}

TEST_F(Abstraction, ResultFileFailuresKeepTheHeldRows) {
  EXPECT_EQ(thrown_code([&] { make(4, "(modus = extern no/such/dir/ab.txt 0 1 1 mm)"); }), 37);
  abstraction a = make(6, "(modus = extern ab6.txt 0 1 100 mm)");
  const double row[] = {1};
  a.append_output_row(kStart, row);
  // The file turns into a directory: appending fails, the row stays held.
  std::filesystem::remove(dir_.file("ab6.txt"));
  std::filesystem::create_directory(dir_.file("ab6.txt"));
  const std::string out = expect_thrown(65, [&] { a.flush_output(1); });
  EXPECT_NE(out.find("error opening reservoir file " + dir_.file("ab6.txt")), std::string::npos);
  EXPECT_EQ(a.result_file()->held(), 1);
}

TEST_F(Abstraction, FromFileTakesOneRowPerStepAndNeverANegativeAmount) {
  dir_.write("demand.txt",
             "YY\tMM\tDD\tHH\tQ\tQ2\n"
             "2019\t9\t30\t24\t9\t9\n"
             "2019\t10\t1\t1\t0.5\t1\n"
             "2019\t10\t1\t2\t-9999\t1\n"
             "2019\t10\t1\t3\t-2\t1\n"
             "2019\t10\t1\t4\t4\t1\n");
  abstraction a = make(7, "(modus = from_file input_file = " + dir_.file("demand.txt") +
                           " column = 0 output = ab7.txt)");
  EXPECT_EQ(a.modus(), abstraction_modus::from_file);
  EXPECT_TRUE(a.writes_file());
  double S = 0;
  // An initialisation pass (month 0) stays on the start row.
  EXPECT_DOUBLE_EQ(a.compute_abstraction(nodes_, S, 100, time_stamp{}), 0.9);
  S = 0;
  // 0.5 m3/s over 2 km2 in an hour: 0.9 mm.
  EXPECT_DOUBLE_EQ(a.compute_abstraction(nodes_, S, 100, kStart), 0.9);
  // Missing and negative values abstract nothing; one warning names the
  // first such row.
  console_.str("");
  S = 0;
  EXPECT_DOUBLE_EQ(a.compute_abstraction(nodes_, S, 100, kStart), 0.0);
  EXPECT_DOUBLE_EQ(a.compute_abstraction(nodes_, S, 100, kStart), 0.0);
  EXPECT_DOUBLE_EQ(S, 0.0);
  const std::string out = console_.str();
  EXPECT_NE(out.find("abstraction 7"), std::string::npos) << out;
  EXPECT_NE(out.find("2019-10-1 2:0"), std::string::npos) << out;
  const std::string once = "abstract nothing (named once per file)";
  EXPECT_EQ(out.find(once, out.find(once) + 1), std::string::npos) << out;
  // At most the available flow: 4 m3/s is 7.2 mm, 1 mm is left after S.
  S = 2;
  EXPECT_DOUBLE_EQ(a.compute_abstraction(nodes_, S, 3, kStart), 1.0);
  // Past the table's end nothing more is taken.
  S = 0;
  EXPECT_DOUBLE_EQ(a.compute_abstraction(nodes_, S, 100, kStart), 0.0);
}

TEST_F(Abstraction, BadItemsEndWithTheirCodes) {
  dir_.write("late.txt", "YY\tMM\tDD\tHH\tQ\n2019\t10\t1\t2\t1\n");
  const std::string late = dir_.file("late.txt");
  struct Case {
    const char* what;
    std::string item;
    int code;
  } cases[] = {
      {"unknown modus", "(modus = internal 1 1 1 mm)", 44},
      {"modus cut at the parenthesis", "(modus = intern)x", 17},
      {"missing limits", "(modus = intern 1 0.5)", 17},
      {"input table missing", "(modus = from_file input_file = " + dir_.file("none.txt") +
                                  " column = 0 output = o.txt)", 37},
      {"start date not in the table", "(modus = from_file input_file = " + late +
                                          " column = 0 output = o.txt)", 38},
      {"column beyond the table", "(modus = from_file input_file = " + late +
                                      " column = 1 output = o.txt)", 38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(thrown_code([&] { make(9, c.item); }), c.code) << console_.str();
  }
  const std::string out = expect_thrown(44, [&] { make(9, "(modus = fromfile)"); });
  EXPECT_NE(out.find("the modus \"fromfile\" is not supported for abstraction 9"),
            std::string::npos);
  const std::string start = expect_thrown(38, [&] {
    make(9, "(modus = from_file input_file = " + late + " column = 0 output = o.txt)");
  });
  EXPECT_NE(start.find("starting date 1.10.2019, 1. h in " + late + " not found."),
            std::string::npos)
      << start;
}

TEST_F(Abstraction, RuleAbstractionsFollowTheirTableAndTargetCap) {
  const std::string control = dir_.write(
      "control.intern",
      "[abstraction_rule_abstraction_2]\n2 1 182\n0 0 0\n10 5 10\nTargetCap = 5 -1\n\n"
      "[abstraction_rule_abstraction_8]\n2\n0 0\n1000 10\nWeekDays = 12345\nstart_hour = 22\n"
      "stop_hour = 6\n");
  abstraction a = make(2, "(modus = intern_with_rule)");
  a.read_rules(control);
  ASSERT_EQ(a.rules().columns, 2);
  // Unconnected: the table alone. River flow 4 m3/s (7.2 mm over 2 km2) on
  // day 1: column 1, 4 * 0.5 = 2 m3/s = 3.6 mm.
  double S = 0;
  EXPECT_NEAR(a.compute_abstraction(nodes_, S, 7.2, time_stamp::from_date(2021, 1, 1, 1, 0)), 3.6,
              1e-6);
  // Connected with a reference point carrying 2 m3/s (over its 1 km2):
  // column 1 caps the flow there plus the abstraction at 5 m3/s.
  nodes_.node_flow[0][3] = 7.2;
  a.connect_internal_inflow(1, 3, 1, 1, 1);
  S = 0;
  EXPECT_NEAR(a.evaluate_rule(nodes_, time_stamp::from_date(2021, 1, 1, 1, 0), 10),
              abstraction::m3s_to_mm(3, 2, 60), 1e-6);
  // Column 2 has no TargetCap: nothing is taken; the connection named it.
  EXPECT_EQ(a.evaluate_rule(nodes_, time_stamp::from_date(2021, 12, 1, 1, 0), 10), 0.0);
  EXPECT_NE(console_.str().find("rule [abstraction_rule_abstraction_2] of abstraction 2 "
                                "has no TargetCap in column(s) 2"),
            std::string::npos)
      << console_.str();

  // A rule from a reservoir acts on weekday nights only: 500 m3 gives 5 m3/s
  // on Friday 5 January 2024 at 23:00 and nothing on Saturday.
  abstraction r = make(8, "(modus = intern_with_rule_from_reservoir)");
  r.read_rules(control);
  EXPECT_NEAR(r.evaluate_reservoir_rule(500, nodes_, time_stamp::from_date(2024, 1, 5, 23, 0)), 5,
              1e-12);
  EXPECT_EQ(r.evaluate_reservoir_rule(500, nodes_, time_stamp::from_date(2024, 1, 6, 23, 0)), 0.0);
  EXPECT_EQ(r.evaluate_reservoir_rule(500, nodes_, time_stamp{}), 0.0);
  // Its modus is not taken from the river.
  S = 0;
  EXPECT_EQ(r.compute_abstraction(nodes_, S, 100, kStart), 0.0);

  // A rule section that is missing.
  abstraction m = make(3, "(modus = extern_with_rule out3.txt)");
  EXPECT_EQ(thrown_code([&] { m.read_rules(control); }), 34);
}

TEST_F(Abstraction, NeverActiveReservoirRulesAreNamedOnce) {
  const std::string control = dir_.write(
      "control.intern", "[abstraction_rule_abstraction_8]\n2 1 100\n0 0 0\n1000 10 10\nWeekDays = -1 67\n");
  abstraction r = make(8, "(modus = intern_with_rule_from_reservoir)");
  console_.str("");
  r.read_rules(control);
  const std::string out = console_.str();
  EXPECT_NE(out.find("rule [abstraction_rule_abstraction_8] of abstraction 8: column 1 "
                     "(WeekDays -1: Mondays only) (hours -1 to -1: never active) column 2 (hours "
                     "-1 to -1: never active)"),
            std::string::npos)
      << out;
}

}  // namespace
