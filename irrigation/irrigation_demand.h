// The irrigation amount of one cell in one step, by the cell's irrigation
// rule (see parameters/irrigation_table.h for the rule kinds).
//
//   kind < 1         no irrigation: 0
//   kind 1 or 2      schedule: the amount of the first event on the step's
//                    month and day, in mm per day, times step / 1440; else 0
//   kind 3 (suction) with θ the root-zone water content: below the start
//                    content a new irrigation begins with
//                    (stop content − θ) × root depth (m) × 1000 × step / 1440
//                    mm per step; a running one (amount > 0) keeps its
//                    amount. At or above the start content the irrigation
//                    stops when θ reaches the stop content or the step is a
//                    day or longer; otherwise it keeps running.
//   kind 4 (ETR/ETP) as kind 3, but it starts when the ratio of real to
//                    potential evapotranspiration is below the rule's
//                    minimum; the stop test is the same.
//   other kinds      the amount stays as it is.
// So a demand irrigation repeats its starting amount every step until the
// stop test holds; with daily steps it lasts one step. A start amount below 0
// (stop content below θ) is no irrigation: 0.
#pragma once

#include <cstdint>

struct IrrigationRule;

namespace irrigation {

// The soil and evapotranspiration state of a cell that the demand rules read.
struct cell_state {
  double amount = 0;       // the running amount of the last step (mm per step)
  double theta = 0;        // root-zone water content (volume fraction)
  double theta_low = 0;    // content at which demand irrigation starts
  double theta_high = 0;   // content at which it stops
  double etr_etp = 1;      // ratio of real to potential evapotranspiration
  double root_depth = 0;   // root depth of the top vegetation layer (m)
};

// The amount (mm per step) of a cell whose rule is `rule`, in the step of
// step_minutes that falls on month/day.
double cell_amount(const IrrigationRule& rule, const cell_state& cell, std::int64_t month,
                   std::int64_t day, double step_minutes);

}  // namespace irrigation
