// Irrigation amount of one cell by its rule: schedules, suction and ETR/ETP
// demand with their start and stop tests, against amounts worked out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "irrigation/irrigation_demand.h"
#include "parameters/irrigation_table.h"

namespace {

using irrigation::cell_amount;
using irrigation::cell_state;

IrrigationRule schedule(int kind) {
  IrrigationRule rule;
  rule.control_kind = kind;
  rule.event_count = 2;
  rule.event_month = {0, 6, 6};
  rule.event_day = {0, 15, 15};  // a second event on the same day is never used
  rule.event_amount = {0, 30, 99};
  return rule;
}

IrrigationRule demand(int kind) {
  IrrigationRule rule;
  rule.control_kind = kind;
  rule.min_etr_etp = 0.6;
  return rule;
}

// θ low 0.20, high 0.35, root depth 0.5 m: a new suction irrigation is
// (0.35 − θ) × 0.5 × 1000 mm per day.
cell_state soil(double theta, double amount, double ratio = 1.0) {
  return cell_state{.amount = amount, .theta = theta, .theta_low = 0.20, .theta_high = 0.35,
                    .etr_etp = ratio, .root_depth = 0.5};
}

TEST(IrrigationDemand, ScheduleGivesTheFirstEventOfTheDayPerStep) {
  for (int kind : {1, 2}) {
    SCOPED_TRACE(kind);
    const IrrigationRule rule = schedule(kind);
    EXPECT_DOUBLE_EQ(cell_amount(rule, soil(0.1, 0), 6, 15, 60), 30.0 * 60 / 1440);
    EXPECT_DOUBLE_EQ(cell_amount(rule, soil(0.1, 0), 6, 15, 1440), 30.0);
    // Another day ends a running amount.
    EXPECT_EQ(cell_amount(rule, soil(0.1, 7), 6, 16, 60), 0.0);
    EXPECT_EQ(cell_amount(rule, soil(0.1, 0), 7, 15, 60), 0.0);
  }
}

TEST(IrrigationDemand, SuctionAndRatioRulesStartRepeatAndStop) {
  const double hourly_start = (0.35 - 0.15) * 0.5 * 1000 / 24;  // θ = 0.15
  struct Case {
    const char* what;
    int kind;
    cell_state cell;
    double minutes;
    double expected;
  };
  const std::vector<Case> cases = {
      {"suction: dry soil starts", 3, soil(0.15, 0), 60, hourly_start},
      {"suction: running amount repeats below the start content", 3, soil(0.12, 2.5), 60, 2.5},
      {"suction: running amount repeats between start and stop", 3, soil(0.30, 2.5), 60, 2.5},
      {"suction: stops at the stop content", 3, soil(0.35, 2.5), 60, 0},
      {"suction: daily steps last one step", 3, soil(0.30, 2.5), 1440, 0},
      {"suction: daily start", 3, soil(0.15, 0), 1440, (0.35 - 0.15) * 0.5 * 1000},
      {"suction: moist soil does not start", 3, soil(0.25, 0), 60, 0},
      {"ratio: low ratio starts", 4, soil(0.15, 0, 0.5), 60, hourly_start},
      {"ratio: dry soil with a high ratio does not start", 4, soil(0.15, 0, 0.7), 60, 0},
      {"ratio: running amount kept until the stop content", 4, soil(0.30, 1.5, 0.7), 60, 1.5},
      {"ratio: stops at the stop content", 4, soil(0.36, 1.5, 0.7), 60, 0},
      {"stop content below θ: no negative amount", 3,
       cell_state{.theta = 0.15, .theta_low = 0.2, .theta_high = 0.1, .root_depth = 0.5}, 60, 0},
      {"kind 0: nothing", 0, soil(0.1, 4), 60, 0},
      {"unknown kind keeps the amount", 7, soil(0.1, 4), 60, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(cell_amount(demand(c.kind), c.cell, 6, 15, c.minutes), c.expected, 1e-12);
  }
}

TEST(IrrigationDemand, HourlySuctionIrrigationRunsUntilTheSoilIsWet) {
  // The soil wets by 0.02 per hour once irrigated: the starting amount is
  // repeated until θ reaches the stop content.
  const IrrigationRule rule = demand(3);
  cell_state cell = soil(0.18, 0);
  std::vector<double> amounts;
  for (int hour = 0; hour < 12; ++hour) {
    cell.amount = cell_amount(rule, cell, 6, 15, 60);
    amounts.push_back(cell.amount);
    if (cell.amount > 0) cell.theta += 0.02;
  }
  const double start = (0.35 - 0.18) * 0.5 * 1000 / 24;
  // 0.18 → 0.36 after 9 irrigated hours; the tenth sees 0.36 and stops.
  for (int h = 0; h < 9; ++h) EXPECT_DOUBLE_EQ(amounts[static_cast<std::size_t>(h)], start) << h;
  for (int h = 9; h < 12; ++h) EXPECT_EQ(amounts[static_cast<std::size_t>(h)], 0.0) << h;
}

}  // namespace
