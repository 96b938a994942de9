// Statistics table of routed discharge per subbasin.
//
// A `zone_statistics` without the total column, whose third header line shows
// the area shares handed in by the routing module, which enters a second
// registry entry for the observed discharge (the routing module writes the
// observed values of every step into it, each at the column of its subbasin:
// every subbasin for the tables of all subbasins, every listed subbasin for
// those of the output list), and which appends at the end of the
// run the efficiency criteria of simulated against observed discharge for the
// time shifts -10..+10 steps.
//
// Runs on process 0 only: no reduction between processes.
//
// Criteria from the sums of one subbasin and shift (N counted steps, errors
// e = simulated - observed, observations o):
//   R2 = 1 - (sum e^2 / (N-1)) / var(o)          (Nash and Sutcliffe 1970)
//   V  = 1 - var(e) / var(o)                      (a constant bias does not lower V)
// Both are -9999 when fewer than 3 steps were counted or when the observations
// have no variance while the errors are not all 0; they are 1 when every
// error is 0.
//
// Appended block: a dash line, then four blocks of 21 lines (shifts -10..10;
// the shift-0 label in upper case), each closed by a dash line:
//   "lin. R-square\t<s>", "log. R-square\t<s>", "coeff.var.lin\t<s>",
//   "coeff.var.log\t<s>", each followed by one "\t%.*lf" value per subbasin
//   column (decimals - 1 digits).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/zone_statistics.h"

// Sums of one subbasin and time shift, gathered by the routing module for the
// steps whose (shifted) observed value is above 0. Six doubles.
struct efficiency_accumulator {
  double steps = 0;                 // number of steps counted
  double error_sum = 0;             // sum of (simulated - observed)
  double squared_error_sum = 0;     // sum of (simulated - observed)^2
  double observations = 0;          // number of observations counted
  double observed_sum = 0;          // sum of the observations
  double squared_observed_sum = 0;  // sum of the squared observations

  void add(double simulated, double observed) {
    const double error = simulated - observed;
    steps += 1.0;
    error_sum += error;
    squared_error_sum += error * error;
    observations += 1.0;
    observed_sum += observed;
    squared_observed_sum += observed * observed;
  }
};
static_assert(sizeof(efficiency_accumulator) == 6 * sizeof(double));

// Time shifts -10..+10; array shift + 10 (10 is shift 0), each indexed by
// subbasin 1..n.
constexpr int kEfficiencyShifts = 21;
constexpr int kEfficiencyZeroShift = 10;
using efficiency_set = std::array<std::vector<efficiency_accumulator>, kEfficiencyShifts>;

class routing_statistics : public zone_statistics {
 public:
  // Value of a criterion that cannot be computed.
  static constexpr double kNoCriterion = -9999.0;

  // As the base constructor, with the area shares of the subbasins (index
  // 1..n; index 0 holds the total area in km^2; not owned) after the records.
  routing_statistics(int& error_code, DiagStream& diag, statistics_registry* registry,
                int registry_size, const double* const* weight_grid, int grid_rows,
                int grid_columns, zone_stat_record* zone_records, const double* area_shares,
                int zone_count, int statistic_code, int decimals, std::string& file_name,
                const std::string& output_directory, int output_list_length,
                const std::int32_t* output_list, bool minute_flag);

  // Header lines and two registry entries (the table's own and, right behind
  // it, the observed discharge's). Returns the index of the observed entry, or
  // -1 when it could not be made (table off or registry full; the latter is
  // reported as an "ERROR: " entry).
  int write_header(const std::string& name, const std::string& module,
                   statistics_registry* registry, int registry_size) override;
  void release() override;
  // Writes pending rows and appends the criteria of both sets.
  virtual void write_efficiency_criteria(const efficiency_set& linear,
                                         const efficiency_set& logarithmic);
  // Closes a step like end_step, without reduction and without total.
  virtual void end_routing_step(std::int64_t year, std::int64_t month, std::int64_t day,
                                std::int64_t hour, std::int64_t minute);

  // R2 and V of one accumulator (see the file comment).
  static double r_square(const efficiency_accumulator& a);
  static double variance_criterion(const efficiency_accumulator& a);

  // The slot of subbasin zone (index 1..n) in the observed entry: the
  // column the table's rows give it, 0 when they give it none. A table of
  // the output list's subbasins has a column for every listed subbasin,
  // found by its code when the table was made.
  int observed_slot(int zone) const;

  std::int64_t observed_value_count() const { return observed_value_count_; }
  const std::vector<double>& observed_values() const { return observed_values_; }

 private:
  statistics_registry_entry observed_entry() const;

  const double* area_share_input_ = nullptr;
  time_stamp observed_date_;
  std::int64_t observed_value_count_ = 0;
  std::vector<double> observed_values_;
  std::vector<double> observed_coupling_sums_;
  std::vector<double> observed_area_shares_;
  std::string observed_name_;
  std::vector<std::int64_t> observed_zone_codes_;
};
