// Irrigation amount of one cell; see irrigation_demand.h.
#include "irrigation/irrigation_demand.h"

#include <algorithm>

#include "parameters/irrigation_table.h"

namespace irrigation {

namespace {

// Computes the amount of one cell without keeping any state. cell_amount chooses by control_kind
// between the event list and the demand rule; kinds 3 and 4 share demand_amount and differ only in
// the start test they pass it. The running amount arrives in cell_state, so an irrigation goes on
// only if the caller hands back the previous result.
double schedule_amount(const IrrigationRule& rule, std::int64_t month, std::int64_t day,
                       double step_minutes) {
  const auto events = static_cast<std::size_t>(std::max(rule.event_count, 0));
  for (std::size_t m = 1; m <= events && m < rule.event_amount.size(); ++m) {
    if (rule.event_month[m] == month && rule.event_day[m] == day) {
      return rule.event_amount[m] * step_minutes / 1440;
    }
  }
  return 0;
}

// Kinds 3 and 4 once the start test is known.
double demand_amount(bool start, const cell_state& cell, double step_minutes) {
  if (start) {
    if (cell.amount != 0) return cell.amount;
    // With contents 0.30 and 0.20, 0.5 m of roots and 60-minute steps: 0.1 × 0.5 × 1000 × 60 /
    // 1440 = 2.08 mm.
    const double amount =
        (cell.theta_high - cell.theta) * cell.root_depth * 1000 * step_minutes / 1440;
    return std::max(amount, 0.0);
  }
  if (step_minutes >= 1440 || cell.theta >= cell.theta_high) return 0;
  return cell.amount;
}

}  // namespace

double cell_amount(const IrrigationRule& rule, const cell_state& cell, std::int64_t month,
                   std::int64_t day, double step_minutes) {
  switch (rule.control_kind) {
    case 1:
    case 2:
      return schedule_amount(rule, month, day, step_minutes);
    case 3:
      return demand_amount(cell.theta < cell.theta_low, cell, step_minutes);
    case 4:
      return demand_amount(cell.etr_etp < rule.min_etr_etp, cell, step_minutes);
    default:
      return rule.control_kind < 1 ? 0.0 : cell.amount;
  }
}

}  // namespace irrigation
