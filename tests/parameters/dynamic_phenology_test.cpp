// Dynamic phenology of one cell: the rates against their published and
// hand-computed values, the four schemes day by day and their edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "parameters/dynamic_phenology.h"
#include "parameters/landuse_record.h"

namespace {

using phenology::cell_state;

// Sigmoid forcing rate of Haenninen (1990): 28.4 / (1 + exp(-0.185 (T - Tb
// - 18.4))), cut to 0 at and below the base temperature.
TEST(DynamicPhenologyRates, SigmoidForcingFollowsHaenninen) {
  // Cases are given as degrees above the base. At 18.4 the exponent is 0, giving 28.4 / 2 = 14.2.
  // The curve does not start from 0: just above the base, at 1e-9, it already yields 0.914, so the
  // cut at the base is a jump.
  const double base = 5;
  const struct {
    double above_base;
    double rate;
  } cases[] = {{10, 4.956}, {18.4, 14.2}, {20, 16.286}, {0, 0}, {-7, 0}, {1e-9, 0.914}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.above_base);
    EXPECT_NEAR(phenology::sigmoid_forcing_rate(base + c.above_base, base), c.rate, 1e-3);
  }
}

// Triangle: 0 at and outside the offsets, 1 at Tc, linear between.
TEST(DynamicPhenologyRates, ChillingRateIsATriangle) {
  // The two sides have different widths, 7 and 8.4 degrees. At 0.1 the rate is 3.5 / 7 = 0.5, at
  // 7.8 it is 4.2 / 8.4 = 0.5, and at 10.95 it is 1.05 / 8.4 = 0.125.
  const double o1 = -3.4;
  const double tc = 3.6;
  const double o2 = 12;
  const struct {
    double t;
    double rate;
  } cases[] = {{o1, 0}, {o2, 0}, {tc, 1}, {-10, 0}, {20, 0}, {0.1, 0.5}, {7.8, 0.5}, {10.95, 0.125}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_NEAR(phenology::chilling_rate(c.t, o1, tc, o2), c.rate, 1e-12);
  }
}

TEST(DynamicPhenologyRates, StressTermWithoutDivisionByZero) {
  double m = 80;
  EXPECT_EQ(phenology::stress_term(nullptr, 10), 0);           // no soil-model grid
  EXPECT_DOUBLE_EQ(phenology::stress_term(&m, 10), 0.5);     // (80 - 10) / (150 - 10)
  EXPECT_EQ(phenology::stress_term(&m, 90), 0);              // wetter than HReduDry
  // 200 lies above both second arguments below, so the rule that returned 0 for 80 against 90 no
  // longer applies. The zero must now come from checking the denominator, 150 - 150 or 150 - 170.
  m = 200;
  EXPECT_EQ(phenology::stress_term(&m, 150), 0);             // 0/0 otherwise
  EXPECT_EQ(phenology::stress_term(&m, 170), 0);             // negative denominator
}

// ---------------------------------------------------------------------------
// One cell's state and class

struct Cell {
  // These members are the storage that update_cell writes through the pointers from state(), which
  // is why the checks can read results straight from the Cell. A start of -1 means the season has
  // not started.
  double forcing = 0;
  double start = -1;
  double chilling = 0;
  double requirement = 100;
  std::vector<double> q;
  double leaf_fall = 0;
  double cold_days = 0;
  double mean7 = 0;
  double stress = 0;

  // Temperature, stress and mean7 are copied, the rest is passed by pointer. So stress, mean7 and
  // the size of q must be set before this call, and the Cell must outlive the returned state.
  cell_state state(double temperature) {
    cell_state s;
    s.temperature = temperature;
    s.stress = stress;
    s.forcing = &forcing;
    s.start = &start;
    s.chilling = &chilling;
    s.requirement = &requirement;
    // The cases for the first two schemes leave q empty, so those schemes have to run with a null
    // pointer here.
    s.q = q.empty() ? nullptr : q.data();
    s.leaf_fall = &leaf_fall;
    s.cold_days = &cold_days;
    s.mean7 = mean7;
    return s;
  }
};

// Base class record for the tests; as_dp2 and as_dp4 build on it. Fix points count from 1, so
// JulDays has one entry more than fixpoint_count. The -1 at index 2 is the point named by
// start_fixpoint, which has no calendar day of its own.
LanduseRecord dp1_class() {
  LanduseRecord c;
  c.method = LanduseRecord::kDynamicPhenology1;
  c.fixpoint_count = 4;
  c.JulDays = {0, 1, -1, 40, 366};
  c.start_fixpoint = 2;
  c.FStar = 100;
  c.DP1_t1_dorm = 1;
  c.DP1_T_Bf = 5;
  c.JDReset_TStart = 300;
  return c;
}

// A spring whose daily mean rises by 0.5 K a day from -10 degrees starts on
// the day the summed sigmoid forcing first exceeds F*.
TEST(DynamicPhenologySchemes, SyntheticSpringStartsWhenForcingExceedsTheThreshold) {
  const LanduseRecord c = dp1_class();
  auto temperature = [](int d) { return -10 + 0.5 * (d - 1); };
  // The expected day is summed independently of the code under test. The temperature reaches the
  // base of 5 on day 31, so forcing begins on day 32; the sum is about 97.8 after day 58 and 106.5
  // after day 59, which makes 59 the start.
  int expected = -1;
  double sum = 0;
  for (int d = 1; d <= 200 && expected < 0; ++d) {
    const double t = temperature(d);
    if (t > 5) sum += 28.4 / (1 + std::exp(-0.185 * (t - 5 - 18.4)));
    if (sum > 100) expected = d;
  }
  // Catches a sum that never reached the threshold, where expected would still be -1 and the
  // comparison below would mean nothing.
  ASSERT_GT(expected, 30);

  // One Cell lives through the whole loop, so forcing adds up from day to day although a new
  // cell_state is made each time.
  Cell cell;
  for (int d = 1; d <= 200; ++d) {
    cell_state s = cell.state(temperature(d));
    phenology::update_cell(c, d, s);
    if (d < expected) {
      EXPECT_EQ(cell.start, -1) << d;
    }
  }
  // The loop runs on to day 200, well past the start, so this also shows that later days above the
  // threshold do not move the start.
  EXPECT_EQ(cell.start, expected);
}

// ---------------------------------------------------------------------------
// Edge cases, one day each.

struct DayCase {
  const char* what;
  std::function<void(LanduseRecord&, Cell&)> prepare;
  int day;
  double temperature;
  std::function<void(const Cell&)> check;
  // Comes last with a default so that cases can leave it out; only the case without temperature
  // sets it to false.
  bool has_temperature = true;
};

// Every case gets a fresh class and cell, so nothing carries over between them. prepare must run
// before state(), because state() copies some values and takes the address of q's data.
void run_cases(const std::vector<DayCase>& cases) {
  for (const DayCase& c : cases) {
    SCOPED_TRACE(c.what);
    LanduseRecord cls = dp1_class();
    Cell cell;
    c.prepare(cls, cell);
    cell_state s = cell.state(c.temperature);
    s.has_temperature = c.has_temperature;
    phenology::update_cell(cls, c.day, s);
    c.check(cell);
  }
}

// Changes the record in place and returns it, so a case can set one more field in the same
// statement. Dormancy runs over the year's end, from day 250 to day 30. The DP1 fields of
// dp1_class stay set, and the first-season case depends on them.
LanduseRecord& as_dp2(LanduseRecord& c) {
  c.method = LanduseRecord::kDynamicPhenology2;
  c.DP2_t0_dorm = 250;
  c.DP2_t1_dorm = 30;
  c.DP2_T_Bf = 5;
  c.DP2_T_Bc = 3.6;
  c.DP2_Offset_1 = -3.4;
  c.DP2_Offset_2 = 12;
  c.DP2_Par_a = 400;
  c.DP2_Par_b = -0.01;
  c.first_season = false;
  return c;
}

TEST(DynamicPhenologySchemes, EdgeCasesOfTheFirstTwoSchemes) {
  run_cases({
      {"day mean at the base temperature: no forcing", [](LanduseRecord&, Cell&) {}, 50, 5,
       [](const Cell& c) { EXPECT_EQ(c.forcing, 0); }},
      {"18.4 K above the base: 14.2 units", [](LanduseRecord&, Cell&) {}, 50, 23.4,
       [](const Cell& c) { EXPECT_NEAR(c.forcing, 14.2, 1e-9); }},
      {"no temperature: no forcing", [](LanduseRecord&, Cell&) {}, 50, 30,
       [](const Cell& c) { EXPECT_EQ(c.forcing, 0); }, false},
      {"before the end of dormancy: no forcing",
       [](LanduseRecord& l, Cell&) { l.DP1_t1_dorm = 60; }, 50, 30,
       [](const Cell& c) { EXPECT_EQ(c.forcing, 0); }},
      {"reset day clears forcing and start",
       [](LanduseRecord&, Cell& c) {
         // All three values are non-zero so that clearing them shows. At 10 degrees the day itself
         // would add about 2.2 units, so a forcing of exactly 0 means the reset day adds none.
         c.forcing = 50;
         c.start = 120;
         c.leaf_fall = 280;
       },
       300, 10,
       [](const Cell& c) {
         EXPECT_EQ(c.forcing, 0);
         EXPECT_EQ(c.start, -1);
         EXPECT_EQ(c.leaf_fall, 0);
       }},
      {"stress factor 0: the soil has no influence",
       [](LanduseRecord& l, Cell& c) {
         l.StressFactorDynPhen = 0;
         c.stress = 0.5;
       },
       50, 23.4, [](const Cell& c) { EXPECT_NEAR(c.forcing, 14.2, 1e-9); }},
      {"stress factor 2 at stress 0.5 doubles the rate",
       [](LanduseRecord& l, Cell& c) {
         // The rate fits a multiplier of 1 + factor * stress: 1 + 2 * 0.5 = 2 here, and 1 with the
         // factor 0 above.
         l.StressFactorDynPhen = 2;
         c.stress = 0.5;
       },
       50, 23.4, [](const Cell& c) { EXPECT_NEAR(c.forcing, 28.4, 1e-9); }},
      {"DP2 in its first season runs the first scheme",
       [](LanduseRecord& l, Cell&) { as_dp2(l).first_season = true; }, 50, 23.4,
       [](const Cell& c) { EXPECT_NEAR(c.forcing, 14.2, 1e-9); }},
      {"DP2 chilling at Tc adds exactly 1", [](LanduseRecord& l, Cell&) { as_dp2(l); }, 260, 3.6,
       [](const Cell& c) { EXPECT_DOUBLE_EQ(c.chilling, 1); }},
      {"DP2 chilling at an offset adds 0", [](LanduseRecord& l, Cell&) { as_dp2(l); }, 260, -3.4,
       [](const Cell& c) { EXPECT_EQ(c.chilling, 0); }},
      {"DP2 forcing against the cell's requirement",
       [](LanduseRecord& l, Cell& c) {
         as_dp2(l);
         // One day gives 14.2 units, which passes 10 but not the class's FStar of 100, so a start
         // on day 60 proves that the cell's own requirement is used.
         c.requirement = 10;
       },
       60, 23.4, [](const Cell& c) { EXPECT_EQ(c.start, 60); }},
      {"DP2 requirement fixed the day before dormancy ends",
       [](LanduseRecord& l, Cell& c) {
         as_dp2(l);
         // Day 29 is the day before DP2_t1_dorm. At -20 degrees, below the lower offset, no
         // chilling is added, so the requirement is 400 * exp(-0.01 * 50), about 242.6.
         c.chilling = 50;
       },
       29, -20, [](const Cell& c) { EXPECT_NEAR(c.requirement, 400 * std::exp(-0.5), 1e-9); }},
      {"DP2 after its season's reset sums no forcing until the year ends",
       [](LanduseRecord& l, Cell& c) {
         as_dp2(l);
         // The day's 14.2 units would pass this requirement at once, so an unset start shows that
         // day 360, after the reset on day 300, is shut out.
         c.requirement = 10;
       },
       360, 23.4,
       [](const Cell& c) {
         EXPECT_EQ(c.forcing, 0);
         EXPECT_EQ(c.start, -1);
       }},
      {"DP2 chilling cleared the day before dormancy starts",
       [](LanduseRecord& l, Cell& c) {
         as_dp2(l);
         // 3.6 degrees would add a full unit of chilling, so 0 means that neither the old sum nor
         // this day's share survives.
         c.chilling = 50;
       },
       249, 3.6, [](const Cell& c) { EXPECT_EQ(c.chilling, 0); }},
  });
}

// Five fix points, with the start at 2 and leaf fall at 4 (DP4_SPSLF). Dormancy and reset days
// match as_dp2, and first_season is off so that the fourth scheme itself runs.
LanduseRecord& as_dp4(LanduseRecord& c) {
  c.method = LanduseRecord::kDynamicPhenology4;
  c.fixpoint_count = 5;
  c.JulDays = {0, 1, -1, 40, 280, 366};
  c.start_fixpoint = 2;
  c.DP4_t0_dorm = 250;
  c.DP4_t1_dorm = 30;
  c.DP4_T0 = 5;
  c.DP4_T1 = 5;
  c.DP4_Par_a = 200;
  c.DP4_Par_b = -10;
  c.DP4_T_xylstop = 8;
  c.DP4_t_xs1 = 200;
  c.DP4_SPSLF = 4;
  c.first_season = false;
  return c;
}

// Larger than any day of the year, so a day written one place too far cannot go unnoticed.
constexpr double kSentinel = 12345;  // a level past the class's fix points

TEST(DynamicPhenologySchemes, EdgeCasesOfTheLastTwoSchemes) {
  run_cases({
      {"DP4 fifth cold day starts leaf fall before its fix point",
       [](LanduseRecord& l, Cell& c) {
         // The fifth cold day on day 230 moves point 4 from 280 to 230. Point 5 keeps its class
         // distance of 366 - 280 = 86 days and lands on 316, while point 3, already past, stays.
         as_dp4(l);
         c.start = 120;
         c.cold_days = 4;
         c.mean7 = 6;
         c.q = {0, 1, 120, 160, 280, 366, kSentinel};
       },
       230, 3,
       [](const Cell& c) {
         EXPECT_EQ(c.leaf_fall, 230);
         EXPECT_EQ(c.cold_days, 5);
         EXPECT_EQ(c.q[4], 230);
         EXPECT_EQ(c.q[5], 230 + 366 - 280);
         EXPECT_EQ(c.q[3], 160);
       }},
      {"DP4 four cold days are not enough before the fix point",
       [](LanduseRecord& l, Cell& c) {
         // The day raises the count only from 3 to 4, so point 4 keeps its calendar day 280.
         as_dp4(l);
         c.start = 120;
         c.cold_days = 3;
         c.mean7 = 6;
         c.q = {0, 1, 120, 160, 280, 366, kSentinel};
       },
       230, 3, [](const Cell& c) { EXPECT_EQ(c.q[4], 280); }},
      {"DP4 leaf fall at the last fix point writes nothing beyond it",
       [](LanduseRecord& l, Cell& c) {
         // Leaf fall is now the last point, so there is no following one to shift; q[6] would take
         // a stray write. Point 4 at 280 would lie after the new day 230 and is pulled back to
         // 229, which keeps the levels in order.
         as_dp4(l).DP4_SPSLF = 5;
         c.start = 120;
         c.cold_days = 4;
         c.mean7 = 6;
         c.q = {0, 1, 120, 160, 280, 366, kSentinel};
       },
       230, 3,
       [](const Cell& c) {
         EXPECT_EQ(c.q[5], 230);
         EXPECT_EQ(c.q[6], kSentinel);
         EXPECT_EQ(c.q[4], 229);  // an earlier level after the day moves before it
       }},
      {"DP4 after its season's reset sums no forcing until the year ends",
       [](LanduseRecord& l, Cell& c) {
         as_dp4(l);
         // The same requirement and temperature do start the season on day 120 in a later case;
         // here day 360 lies past the reset on day 300.
         c.requirement = 1;
         c.q = {0, 1, -1, 40, 280, 366, kSentinel};
       },
       360, 20,
       [](const Cell& c) {
         EXPECT_EQ(c.start, -1);
         EXPECT_EQ(c.q[2], -1);
         EXPECT_EQ(c.q[3], 40);
       }},
      {"DP4 start late in the year puts no fix point beyond its last day",
       [](LanduseRecord& l, Cell& c) {
         // Moving the reset to 366 keeps day 360 open for a start. The next point would fall on
         // 360 + 40 = 400 and is held at 366.
         as_dp4(l).JDReset_TStart = 366;
         c.requirement = 1;
         c.leaf_fall = 300;
         c.q = {0, 1, -1, 40, 280, 366, kSentinel};
       },
       360, 20,
       [](const Cell& c) {
         EXPECT_EQ(c.start, 360);
         EXPECT_EQ(c.q[2], 360);
         EXPECT_EQ(c.q[3], 366);
       }},
      {"DP4 start at the last open fix point writes nothing beyond it",
       [](LanduseRecord& l, Cell& c) {
         as_dp4(l);
         c.requirement = 1;
         // Points 1 to 4 lie before day 120, so point 5 with its -1 is the open one and receives
         // the start day, although start_fixpoint is 2.
         c.q = {0, 1, 20, 40, 100, -1, kSentinel};
       },
       120, 20,
       [](const Cell& c) {
         EXPECT_EQ(c.start, 120);
         EXPECT_EQ(c.q[5], 120);
         EXPECT_EQ(c.q[6], kSentinel);
       }},
      {"DP4 start sets its fix point and the next by the class's distance",
       [](LanduseRecord& l, Cell& c) {
         as_dp4(l);
         c.requirement = 1;
         // Point 2 has no calendar day, so the class's 40 for point 3 serves directly as the
         // distance: 120 + 40 = 160.
         c.q = {0, 1, -1, 40, 280, 366, kSentinel};
       },
       120, 20,
       [](const Cell& c) {
         EXPECT_EQ(c.q[2], 120);
         EXPECT_EQ(c.q[3], 160);
       }},
      {"DP4 requirement from the cold days",
       [](LanduseRecord& l, Cell& c) {
         as_dp4(l);
         // The requirement is DP4_Par_a + DP4_Par_b * ln(chilling). With exp(2) the logarithm is
         // 2, giving 200 - 10 * 2 = 180.
         c.chilling = std::exp(2.0);
         c.q = {0, 1, -1, 40, 280, 366, kSentinel};
       },
       29, 20, [](const Cell& c) { EXPECT_NEAR(c.requirement, 200 - 20, 1e-9); }},
      {"DP3 fix point due by the calendar takes its threshold",
       [](LanduseRecord& l, Cell& c) {
         l.method = LanduseRecord::kDynamicPhenology3;
         l.fixpoint_count = 3;
         l.JulDays = {0, 1, 100, 366};
         l.ForcingThreshold = {0, -1, 300, -1};
         // 120 is far below the threshold of 300, so only the calendar day 100 can set point 2.
         // The threshold still goes into q[0].
         c.forcing = 120;
         c.q = {0, 1, -1, 366, kSentinel};
       },
       100, 4,
       [](const Cell& c) {
         EXPECT_EQ(c.q[2], 100);
         EXPECT_EQ(c.q[0], 300);
         EXPECT_EQ(c.forcing, 120);  // 4 degrees: below DP1_T_Bf
       }},
      {"DP3 forcing passes the threshold before the calendar",
       [](LanduseRecord& l, Cell& c) {
         l.method = LanduseRecord::kDynamicPhenology3;
         l.fixpoint_count = 3;
         l.JulDays = {0, 1, 100, 366};
         l.ForcingThreshold = {0, -1, 300, -1};
         // This scheme sums plain degrees above DP1_T_Bf, not the sigmoid rate: 295 + (15 - 5) =
         // 305. That exceeds 300 on day 80, twenty days ahead of the calendar.
         c.forcing = 295;
         c.q = {0, 1, -1, 366, kSentinel};
       },
       80, 15,
       [](const Cell& c) {
         EXPECT_EQ(c.forcing, 305);
         EXPECT_EQ(c.q[2], 80);
         EXPECT_EQ(c.q[0], 300);
       }},
      {"DP3 restarts on 1 January",
       [](LanduseRecord& l, Cell& c) {
         l.method = LanduseRecord::kDynamicPhenology3;
         l.fixpoint_count = 3;
         l.JulDays = {0, 1, 100, 366};
         l.ForcingThreshold = {0, -1, 300, -1};
         c.forcing = 900;
         // Only point 2, which has a threshold, goes back to -1; points 1 and 3 keep their
         // calendar days. The 15 degrees add nothing on this day.
         c.q = {300, 1, 80, 366, kSentinel};
       },
       1, 15,
       [](const Cell& c) {
         EXPECT_EQ(c.forcing, 0);
         EXPECT_EQ(c.q, (std::vector<double>{0, 1, -1, 366, kSentinel}));
       }},
  });
}

TEST(DynamicPhenologySchemes, OpenFixPointNeverLiesBeyondTheLastFixPoint) {
  // Levels sit at indices 1 to 3. Day 5 finds 10 still ahead, day 30 finds 50, and day 200 has
  // passed all three and stays at 3 instead of running off the array.
  const double q[] = {0, 10, 50, 90};
  EXPECT_EQ(phenology::open_fix_point(q, 3, 5), 1);
  EXPECT_EQ(phenology::open_fix_point(q, 3, 30), 2);
  EXPECT_EQ(phenology::open_fix_point(q, 3, 200), 3);
  // A level of -1 counts as open, even though it is smaller than the day.
  const double unset[] = {0, -1, 50, 90};
  EXPECT_EQ(phenology::open_fix_point(unset, 3, 200), 1);
}

TEST(DynamicPhenologySchemes, FirstSeasonEndsWhenDormancyStarts) {
  // Classes are numbered from 1, so two classes need three records and entry 0 is left alone.
  std::vector<LanduseRecord> table(3);
  as_dp4(table[1]).first_season = true;
  as_dp2(table[2]).first_season = true;
  phenology::end_first_seasons(table.data(), 2, 250);
  EXPECT_FALSE(table[1].first_season);
  EXPECT_FALSE(table[2].first_season);
  // Set again to show that day 249, one before the dormancy start at 250, leaves the flag as it
  // is.
  table[1].first_season = true;
  phenology::end_first_seasons(table.data(), 2, 249);
  EXPECT_TRUE(table[1].first_season);
}

}  // namespace
