// One abstraction "AL" of a routing description: water taken from the
// river at the outlet of a routing element (or from a reservoir) and handed
// to an internal inflow "ZL" of another element or taken out of the system
// and written to a result file.
//
// Item text (behind "AL <number>"): the next "=" is followed by the modus
// name (a ")" and what follows it in the word are dropped), then
//   intern   Qmin fraction Qmax unit
//   extern   output_file Qmin fraction Qmax unit
//   from_file ... input_file = <table> ... = <column> ... = <output_file>
//   intern_with_rule, intern_with_rule_from_reservoir  (nothing more)
//   extern_with_rule output_file
// Qmin and Qmax are in m3/s when the unit word holds "m^3/s", "m3/s" or
// "m3s", else in mm per step over the element's area. The rule moduses read
// "[abstraction_rule_abstraction_<number>]" (routing/operating_rules.h). An
// intern modus feeds inflow node S + number, the inflow "ZL <number>".
//
// Amounts (mm per step over the element's area A/F unless stated):
//   intern, extern: the rest R = Q - S of the available flow Q after the
//     abstractions S already taken; R < Qmin gives 0; else share =
//     (Q - Qmin) * fraction, taken as it is unless it would leave less than
//     Qmin (then R - Qmin), and at most Qmax.
//   from_file: the table's value in the input column [m3/s] of the current
//     row, at most Q - S; one row per routing step in file order after the
//     row of the start of the run (initialisation passes keep the row). A
//     missing (<= -9998) or negative value abstracts nothing; the first such
//     row is named in one WARNING per file.
//   rule moduses: the rule table's value for the river flow [m3/s] (modus 6
//     and 7) or the reservoir volume [m3] (modus 8, evaluated by the
//     reservoir; a column must be active on the weekday and hour), capped
//     when connected so that the flow at the receiving element's first
//     tributary plus the abstraction stays within TargetCap.
// No abstraction is negative: an abstraction never creates water.
//
// Reads: the input table of from_file (held in blocks of at most 1 000 000
// bytes; column 0 is the first value column after the date).
// Writes: the result file of extern, from_file and extern_with_rule
// (routing/routing_result_file.h), in the default output directory unless
// the name begins with "/" or "~".
// Errors: 44 unknown modus ("FATAL: the modus \"<word>\" is not supported
// for abstraction <n>"), 17 an item without its values, 37 input table or
// result file not opened, 38 start date not in the input table or input
// column outside its columns, 34 / 29 rule section missing or malformed,
// 65 result file not appendable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "framework/time_stamp.h"
#include "routing/operating_rules.h"
#include "routing/routing_result_file.h"
#include "routing/routing_types.h"

class DiagStream;
class text_cursor;
class timeseries_table;
struct TracerInfo;

enum class abstraction_modus : int {
  none = 0,
  intern = 3,
  external = 4,
  from_file = 5,
  intern_with_rule = 6,
  extern_with_rule = 7,
  intern_with_rule_from_reservoir = 8,
};

// The settings an abstraction takes from its routing element.
struct abstraction_settings {
  DiagStream* log = nullptr;
  const TracerInfo* tracers = nullptr;  // entries 1..n
  int tracer_count = 0;
  int subbasin_code = 0;                // TG of the element
  double f1 = 0;                        // TG area [km2]
  double f2 = 1;                        // area factor; A = f1 / f2
  double step_minutes = 60;             // dt
  double hour_shift = 0;                // hours from data time to local time
  std::string output_directory;         // default output directory
};

class abstraction {
 public:
  // Byte budget of the from_file input table.
  static constexpr std::int64_t kInputTableBytes = 1000000;

  abstraction();
  ~abstraction();
  abstraction(abstraction&&) noexcept;
  abstraction& operator=(abstraction&&) noexcept;

  void init(const abstraction_settings& settings);
  // Reads the item behind "AL <number>" and opens the input table and the
  // result file of the modus.
  void read_modus(int number, text_cursor& description, const time_stamp& start);
  // Rule moduses: reads the rule section from the control file (nothing for
  // the other moduses); modus 8 columns that can never be active are named in
  // one WARNING.
  void read_rules(const std::string& control_file_name);
  // The element's area after its area shares are known (A = f1 / f2); the
  // limits given in m3/s are converted again.
  void set_area(double f1, double f2);
  // Binds the abstraction to the inflow it feeds: receiving element's TG
  // index, reference point (subbasin index whose flow limits rule
  // abstractions, 0 = none), the receiving element's area factors and the
  // area of the reference flow. A rule abstraction that a reference limits
  // but has no TargetCap in a column is named in one WARNING.
  void connect_internal_inflow(int receiving, int reference, double f1, double f2,
                               double area_factor);

  // The abstraction of this call [mm], added to S. Q: the available flow
  // [mm]; nodes: the network's node arrays.
  double compute_abstraction(const routing_nodes& nodes, double& S, double Q,
                             const time_stamp& date);
  // Rule value for the river flow x [m3/s], in mm.
  double evaluate_rule(const routing_nodes& nodes, const time_stamp& date, double x);
  // Rule rate for the reservoir volume x [m3], in m3/s (modus 8).
  double evaluate_reservoir_rule(double x, const routing_nodes& nodes, const time_stamp& date);

  static double m3s_to_mm(double q, double area, double dt) { return q * 0.06 * dt / area; }
  static double mm_to_m3s(double h, double area, double dt) { return h * area * 16.6666667 / dt; }
  // The name behind the directory unless it begins with "/" or "~".
  static std::string prefix_output_path(const std::string& directory, const std::string& name);

  // Result file rows (extern, from_file, extern_with_rule only): values =
  // the abstraction [m3/s] and the n concentrations.
  void append_output_row(const time_stamp& date, std::span<const double> values);
  // Writes the held rows when flag > 0.
  void flush_output(int flag);

  // --- Read access ---
  int number() const { return number_; }
  abstraction_modus modus() const { return modus_; }
  int modus_number() const { return static_cast<int>(modus_); }
  // Moduses that hand their water to an internal inflow.
  bool feeds_inflow() const;
  bool writes_file() const;
  bool uses_rules() const;
  int receiving() const { return receiving_; }
  int reference() const { return reference_; }
  double q_min() const { return q_min_; }
  double fraction() const { return fraction_; }
  double q_max() const { return q_max_; }
  const rule_table& rules() const { return rules_; }
  const routing_result_file* result_file() const { return output_.get(); }
  const std::string& input_file() const { return input_file_; }
  int input_column() const { return input_column_; }
  // [0] the abstraction [m3/s], [k] concentration of tracer k.
  std::vector<double>& values() { return values_; }
  const std::vector<double>& values() const { return values_; }
  double area() const { return f2_ != 0 ? f1_ / f2_ : 0.0; }

 private:
  void convert_limits();
  double limited_by_target(const routing_nodes& nodes, int column, double rate) const;

  DiagStream* log_ = nullptr;
  const TracerInfo* tracers_ = nullptr;
  int tracer_count_ = 0;
  int subbasin_code_ = 0;
  double f1_ = 0, f2_ = 1;
  double dt_ = 60;
  double hour_shift_ = 0;
  std::string output_directory_;
  bool minutes_ = false;
  std::vector<double> values_;

  int number_ = 0;
  abstraction_modus modus_ = abstraction_modus::none;
  std::string output_file_;
  std::string input_file_;
  int input_column_ = 0;
  // Limits as given, and their unit; q_min_/q_max_ in mm per step.
  double q_min_given_ = 0, q_max_given_ = 0;
  bool limits_in_m3s_ = false;
  double q_min_ = 0, fraction_ = 0, q_max_ = 0;
  std::unique_ptr<timeseries_table> input_;
  bool missing_value_reported_ = false;

  int receiving_ = -1;
  int reference_ = 0;
  double receiving_f1_ = -1, receiving_f2_ = 1;
  double reference_area_ = 0;

  rule_table rules_;
  bool rules_read_ = false;
  time_stamp last_call_;

  std::unique_ptr<routing_result_file> output_;
};
