/*
 * Writes a table of routed discharge with one column per subbasin and publishes a matching set of
 * observed values through a statistics registry. The constructor sizes the observed arrays,
 * write_header publishes them and writes the header lines, and end_routing_step closes a step and,
 * once an interval is complete, stores a row of means. At the end of the run
 * write_efficiency_criteria writes the pending rows and appends the fit criteria, computed from
 * sums that its caller gathered. Simulated and observed values share the same 1-based columns,
 * which observed_slot looks up for a zone.
 */
#include "services/routing_statistics.h"

#include <algorithm>

#include "framework/diag_stream.h"

routing_statistics::routing_statistics(int& error_code, DiagStream& diag, statistics_registry* registry,
                             int registry_size, const double* const* weight_grid, int grid_rows,
                             int grid_columns, zone_stat_record* zone_records,
                             const double* area_shares, int zone_count, int statistic_code,
                             int decimals, std::string& file_name,
                             const std::string& output_directory, int output_list_length,
                             const std::int32_t* output_list, bool minute_flag)
    : zone_statistics(error_code, diag, registry, registry_size, weight_grid, grid_rows,
                     grid_columns, zone_records, zone_count, statistic_code, decimals, file_name,
                     output_directory, output_list_length, output_list, minute_flag),
      area_share_input_(area_shares) {
  // If the table is off or valid_ is not set, the observed arrays stay empty and the observed
  // count stays 0.
  if (!is_on() || !valid_) return;
  // No total column.
  value_count_ -= 1;
  observed_value_count_ = value_count_;
  // Columns count from 1, so element 0 belongs to no column; 5 columns give 7 elements, indices 0
  // to 6.
  const std::size_t array_size = static_cast<std::size_t>(observed_value_count_) + 2;
  observed_values_.assign(array_size, 0.0);
  observed_coupling_sums_.assign(array_size, 0.0);
  observed_area_shares_.assign(array_size, 0.0);
  observed_zone_codes_.assign(array_size, 0);
  observed_name_ = "observed Runoff";
  observed_date_ = time_stamp{};
}

// The entry holds bare pointers into this object's vectors and name, so these must not be resized
// or reassigned once it is registered, and the object must outlive its use there. Values written
// to the arrays later show through the entry. The casts are needed because the method is const
// while the entry's pointers are not.
statistics_registry_entry routing_statistics::observed_entry() const {
  statistics_registry_entry entry;
  entry.date = observed_date_;
  entry.value_count = observed_value_count_;
  entry.values = const_cast<double*>(observed_values_.data());
  entry.coupling_sums = const_cast<double*>(observed_coupling_sums_.data());
  entry.area_shares = const_cast<double*>(observed_area_shares_.data());
  entry.name = observed_name_.c_str();
  entry.zone_codes = const_cast<std::int64_t*>(observed_zone_codes_.data());
  return entry;
}

int routing_statistics::write_header(const std::string& name, const std::string& module,
                                statistics_registry* registry, int registry_size) {
  if (!active()) return -1;
  open_file("w");

  name_ = name + "_submodel:" + module;
  int observed_index = -1;
  const int own_index = enter_statistics_entry(registry, registry_size, registry_entry());
  const int usable = std::min(registry_size, statistics_registry::kCapacity);
  // Only the slot directly behind the table's own entry is tried, and null values mark it as free.
  // With a usable size of 10 and own_index 9, slot 10 is out of range: the error is reported and
  // -1 returned, but the header is still written.
  if (own_index >= 0 && own_index + 1 < usable &&
      (*registry)[own_index + 1].values == nullptr) {
    (*registry)[own_index + 1] = observed_entry();
    observed_index = own_index + 1;
  } else if (registry != nullptr) {
    diag_ << "ERROR: statistics registry full: no entry for the observed discharge of "
          << file_name_ << DiagStream::kEndEntry;
  }

  const int columns = zone_column_count();
  std::string text = header_zone_line() + "\n";
  for (int c = 1; c <= columns; ++c) {
    const std::size_t i = static_cast<std::size_t>(c);
    // In a table of listed subbasins column 1 may belong to zone 3, so the record is reached
    // through zone_of_column and not by the column number.
    const auto code = static_cast<std::int64_t>(records_[zone_of_column(c)].zone_code);
    latest_values_[i] = 0.0;
    observed_values_[i] = 0.0;
    zone_codes_[i] = code;
    observed_zone_codes_[i] = code;
  }
  text += name_ + "\n";
  text += header_share_line(area_share_input_, false) + "\n";
  for (int c = 1; c <= columns; ++c) {
    const std::size_t i = static_cast<std::size_t>(c);
    observed_area_shares_[i] = area_shares_[i];
  }
  write_text(text);
  close_file();
  return observed_index;
}

int routing_statistics::observed_slot(int zone) const {
  if (!active()) return 0;
  const int columns = zone_column_count();
  for (int c = 1; c <= columns; ++c) {
    if (zone_of_column(c) == zone) return c;
  }
  return 0;
}

void routing_statistics::end_routing_step(std::int64_t year, std::int64_t month, std::int64_t day,
                                     std::int64_t hour, std::int64_t minute) {
  if (!active()) return;
  settle_step_sums();
  if (interval_ >= 2) add_interval_sums(1);
  // A row is due only when the counter has reached the interval; before that the step leaves
  // without storing a value.
  if (step_counter_ != interval_) {
    if (interval_ >= 2) copy_interval_sums();
    return;
  }
  begin_row(year, month, day, hour, minute);
  for (int j = 1; j <= zone_count_; ++j) {
    const zone_stat_record& record = records_[j];
    double mean = 0.0;
    if (record.weight_sum > 0.0) {
      // The product reduces to value_sum / effective_weight: sums of 30 and 10 with an effective
      // weight of 6 give 3 * 10/6 = 5. A zero effective weight gives kNoData, while a zone without
      // a positive weight_sum keeps 0.
      mean = record.effective_weight == 0.0
                 ? kNoData
                 : (record.value_sum / record.weight_sum) *
                       (record.weight_sum / record.effective_weight);
    }
    last_mean_ = mean;
    // In a list table the next free column is compared with the current zone. As j only rises,
    // list_map_ must hold rising zone indices for its zones to be found in this single pass.
    if (zone_columns()) {
      store_value(mean);
    } else if (list_columns() && values_in_row_ < list_length_ &&
               list_map_[static_cast<std::size_t>(values_in_row_) + 1] == j) {
      store_value(mean);
    }
  }
  if (interval_ >= 2) clear_interval_sums();
  step_counter_ = 0;
  if (row_count_ >= row_capacity_) write_rows();
}

// For 5 steps and observations with a squared error sum of 2, an observed sum of 15 and a squared
// observed sum of 55, the spread is 55 - 225/5 = 10, and the result is 1 - (2/4) / (10/4) = 0.8.
double routing_statistics::r_square(const efficiency_accumulator& a) {
  if (a.observations <= 2.0 || a.steps <= 2.0) return kNoCriterion;
  const double squared_errors = a.squared_error_sum / (a.steps - 1.0);
  // Tested before the observed spread, so an exact fit gives 1 even for constant observations.
  if (squared_errors == 0.0) return 1.0;
  double observed_spread = a.squared_observed_sum - a.observed_sum * a.observed_sum / a.observations;
  // Rounding leaves a tiny residue for constant observations.
  if (observed_spread <= 1e-12 * a.squared_observed_sum) return kNoCriterion;
  const double observed_variance = observed_spread / (a.observations - 1.0);
  return 1.0 - squared_errors / observed_variance;
}

double routing_statistics::variance_criterion(const efficiency_accumulator& a) {
  if (a.observations <= 2.0 || a.steps <= 2.0) return kNoCriterion;
  const double error_spread = a.squared_error_sum - a.error_sum * a.error_sum / a.steps;
  // An error of 2 in each of 5 steps gives 20 - 100/5 = 0, hence 1. The limit is relative, so that
  // a rounding residue also counts as zero.
  if (error_spread <= 1e-12 * a.squared_error_sum) return 1.0;
  const double observed_spread =
      a.squared_observed_sum - a.observed_sum * a.observed_sum / a.observations;
  if (observed_spread <= 1e-12 * a.squared_observed_sum) return kNoCriterion;
  const double error_variance = error_spread / (a.steps - 1.0);
  const double observed_variance = observed_spread / (a.observations - 1.0);
  return 1.0 - error_variance / observed_variance;
}

void routing_statistics::write_efficiency_criteria(const efficiency_set& linear,
                                              const efficiency_set& logarithmic) {
  if (!active()) return;
  // Pending rows go out first, so that the criteria, appended to the same file, follow the last
  // row.
  write_rows();
  open_file("a+");

  static const char* const kDashes = "----------------------\n";
  // Each entry pairs a set with a criterion; its labels are printf formats that take the shift.
  struct block {
    const efficiency_set* set;
    const char* label;
    const char* label_at_zero;
    double (*criterion)(const efficiency_accumulator&);
  };
  const block blocks[] = {
      {&linear, "lin. R-square\t%d", "LIN. R-SQUARE\t%d", &routing_statistics::r_square},
      {&logarithmic, "log. R-square\t%d", "LOG. R-SQUARE\t%d", &routing_statistics::r_square},
      {&linear, "coeff.var.lin\t%d", "COEFF.VAR.LIN\t%d", &routing_statistics::variance_criterion},
      {&logarithmic, "coeff.var.log\t%d", "COEFF.VAR.LOG\t%d",
       &routing_statistics::variance_criterion},
  };

  std::string text = kDashes;
  const int columns = zone_column_count();
  for (const block& b : blocks) {
    for (int index = 0; index < kEfficiencyShifts; ++index) {
      const int shift = index - kEfficiencyZeroShift;
      text += printf_string(shift == 0 ? b.label_at_zero : b.label, shift);
      const std::vector<efficiency_accumulator>& records =
          (*b.set)[static_cast<std::size_t>(index)];
      for (int c = 1; c <= columns; ++c) {
        const auto zone = static_cast<std::size_t>(zone_of_column(c));
        // The accumulators are indexed by zone, not by column; a vector too short for the zone,
        // even an empty one, yields kNoCriterion.
        const double value =
            zone < records.size() ? b.criterion(records[zone]) : kNoCriterion;
        text += printf_string("\t%.*lf", decimals_ - 1, value);
      }
      text += "\n";
    }
    text += kDashes;
  }
  write_text(text);
  close_file();
}

void routing_statistics::release() {
  // The observed arrays stay with the table (registry entries point to them).
  zone_statistics::release();
}
