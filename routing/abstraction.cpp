// Abstractions of the routing network; see abstraction.h.
#include "routing/abstraction.h"

#include <algorithm>
#include <cmath>

#include "framework/control_file.h"
#include "framework/control_file_reading.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/tracer_info.h"
#include "parameters/text_cursor.h"
#include "services/timeseries_table.h"

namespace {

// Takes water out of the flow at a point of the routing network, by fixed limits and a fraction,
// by a time series file or by a rule table. init comes first, since read_modus needs its log, area
// and step; read_modus sets the modus and number that read_rules uses, and connect_internal_inflow
// checks the rules read before it. In the time loop compute_abstraction gives the amount of one
// step and adds it to the caller's sum. Flows are held in mm per step, while rule tables and input
// files work in m3/s, so values are converted at those borders.
constexpr const char* kEnd = DiagStream::kEndEntry;
constexpr int kUnknownModus = 44;
constexpr int kInputOpen = 37;
constexpr int kInputPosition = 38;

struct modus_name {
  const char* name;
  abstraction_modus modus;
};
// The control file word must equal one of these names in full, so their order does not matter. A
// new modus needs a row here and its place in feeds_inflow, writes_file, uses_rules and
// compute_abstraction.
constexpr modus_name kModusNames[] = {
    {"intern", abstraction_modus::intern},
    {"extern", abstraction_modus::external},
    {"from_file", abstraction_modus::from_file},
    {"intern_with_rule", abstraction_modus::intern_with_rule},
    {"extern_with_rule", abstraction_modus::extern_with_rule},
    {"intern_with_rule_from_reservoir", abstraction_modus::intern_with_rule_from_reservoir},
};

// Moves the cursor behind the next occurrence of token.
bool skip_past(text_cursor& cursor, std::string_view token) {
  const std::string_view rest = cursor.rest();
  const std::size_t at = rest.find(token);
  if (at == std::string_view::npos) return false;
  // The cursor restarts on the same text behind the token. When the token is missing it stays
  // where it was.
  cursor = text_cursor(rest.substr(at + token.size()));
  return true;
}

// A word with ")" and what follows it dropped.
std::string cut_at_parenthesis(std::string word) {
  // A definition may close directly behind a word: "intern)" gives "intern".
  const std::size_t p = word.find(')');
  if (p != std::string::npos) word.erase(p);
  return word;
}

}  // namespace

abstraction::abstraction() = default;
abstraction::~abstraction() = default;
abstraction::abstraction(abstraction&&) noexcept = default;
abstraction& abstraction::operator=(abstraction&&) noexcept = default;

void abstraction::init(const abstraction_settings& s) {
  log_ = s.log;
  tracers_ = s.tracers;
  // A negative count is taken as no tracers, which keeps the size computed below at 1 or more.
  tracer_count_ = std::max(0, s.tracer_count);
  subbasin_code_ = s.subbasin_code;
  f1_ = s.f1;
  f2_ = s.f2;
  dt_ = s.step_minutes;
  hour_shift_ = s.hour_shift;
  output_directory_ = s.output_directory;
  minutes_ = dt_ < 60;
  // Tracers are numbered from 1, hence one element more than there are tracers.
  values_.assign(static_cast<std::size_t>(tracer_count_) + 1, 0.0);
}

std::string abstraction::prefix_output_path(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  // A name that begins with "/" or "~" already says where it belongs and gets no directory in
  // front.
  if (!name.empty() && (name.front() == '/' || name.front() == '~')) return name;
  // The two are joined as they stand, so the directory has to end with its own "/".
  return directory + name;
}

bool abstraction::feeds_inflow() const {
  // These three and the three of writes_file share out the six modi between them; before
  // read_modus has set one, both answer false.
  return modus_ == abstraction_modus::intern || modus_ == abstraction_modus::intern_with_rule ||
         modus_ == abstraction_modus::intern_with_rule_from_reservoir;
}

bool abstraction::writes_file() const {
  return modus_ == abstraction_modus::external || modus_ == abstraction_modus::from_file ||
         modus_ == abstraction_modus::extern_with_rule;
}

bool abstraction::uses_rules() const {
  // For these modi read_rules has to run before the first step.
  return modus_ == abstraction_modus::intern_with_rule ||
         modus_ == abstraction_modus::extern_with_rule ||
         modus_ == abstraction_modus::intern_with_rule_from_reservoir;
}

void abstraction::convert_limits() {
  const double A = area();
  // Limits in m3/s become a depth per step, which needs an area above 0; otherwise they are kept
  // as given. The conversion starts from the given values and not from the last result, so it can
  // be repeated after each change of area.
  if (limits_in_m3s_ && A > 0) {
    q_min_ = m3s_to_mm(q_min_given_, A, dt_);
    q_max_ = m3s_to_mm(q_max_given_, A, dt_);
  } else {
    q_min_ = q_min_given_;
    q_max_ = q_max_given_;
  }
}

void abstraction::set_area(double f1, double f2) {
  f1_ = f1;
  f2_ = f2;
  // The same m3/s is another depth on another area, so the limits have to follow.
  convert_limits();
}

void abstraction::read_modus(int number, text_cursor& d, const time_stamp& start) {
  DiagStream& log = *log_;
  number_ = number;
  auto missing = [&](const char* what) {
    fatal(log, err::kControlFileEntry, "error reading the ", what, " of abstraction ", number);
  };

  std::string word;
  // Takes the word behind the next "=". missing ends in fatal and does not return, so the code
  // below can count on the word.
  if (!skip_past(d, "=") || !d.read_word(word)) missing("modus");
  word = cut_at_parenthesis(word);
  // Stays none when no name matches, which is how an unknown word is noticed below.
  modus_ = abstraction_modus::none;
  for (const modus_name& m : kModusNames) {
    if (word == m.name) modus_ = m.modus;
  }
  if (modus_ == abstraction_modus::none) {
    fatal(log, kUnknownModus, "the modus \"", word, "\" is not supported for abstraction ", number);
  }

  if (modus_ == abstraction_modus::external || modus_ == abstraction_modus::extern_with_rule) {
    if (!d.read_word(output_file_)) missing("output file name");
    output_file_ = cut_at_parenthesis(output_file_);
  } else if (modus_ == abstraction_modus::from_file) {
    // Behind "input_file" only the "=" signs are searched, not the names of the column and output
    // keys. The order is therefore fixed: input file, column, output file.
    if (!skip_past(d, "input_file") || !skip_past(d, "=") || !d.read_word(input_file_)) {
      missing("input file name");
    }
    input_file_ = cut_at_parenthesis(input_file_);
    if (!skip_past(d, "=") || !d.read_int(input_column_)) missing("input column");
    if (!skip_past(d, "=") || !d.read_word(output_file_)) missing("output file name");
    output_file_ = cut_at_parenthesis(output_file_);
  }

  // Modi without limits keep zeros here instead of values from an earlier reading.
  q_min_given_ = q_max_given_ = fraction_ = 0;
  limits_in_m3s_ = false;
  if (modus_ == abstraction_modus::intern || modus_ == abstraction_modus::external) {
    // The order is minimum, fraction, maximum: "0.5 0.2 3 m^3/s)" gives 0.5, 0.2 and 3 with limits
    // in m3/s. Without a unit, or with another word, the limits count as mm per step.
    if (!d.read_double(q_min_given_) || !d.read_double(fraction_) || !d.read_double(q_max_given_)) {
      missing("minimum flow, fraction and maximum");
    }
    std::string unit;
    if (d.read_word(unit)) {
      unit = cut_at_parenthesis(unit);
      limits_in_m3s_ = contains(unit, "m^3/s") || contains(unit, "m3/s") || contains(unit, "m3s");
    }
  }
  convert_limits();

  if (modus_ == abstraction_modus::from_file) {
    input_ = std::make_unique<timeseries_table>();
    input_->open(input_file_, kInputTableBytes, log_);
    const std::int32_t state = input_->state();
    if (state == timeseries_table::kCannotOpen || state == timeseries_table::kReadError) {
      fatal(log, kInputOpen, "error opening ", input_file_, " for abstraction ", number);
    }
    // Value columns count from 0, so a table with three of them accepts 0 to 2.
    if (input_column_ < 0 || input_column_ >= input_->value_columns()) {
      fatal(log, kInputPosition, "there is no input column ", input_column_, " in ", input_file_,
            " for abstraction ", number, " (value columns 0 to ", input_->value_columns() - 1,
            ")");
    }
    // Set before the first row, because the loop steps on first and looks at the row afterwards.
    input_->set_row(-1);
    bool found = false;
    for (;;) {
      input_->next_row();
      // Both states have to end the search; no later row could bring the starting date.
      if (input_->state() == timeseries_table::kPastEnd ||
          input_->state() == timeseries_table::kReadError) {
        break;
      }
      std::int32_t y = 0, mo = 0, da = 0, h = 0, mi = 0;
      input_->row_date(y, mo, da, h, mi);
      // Short years belong to the 1900s: 95 becomes 1995.
      if (y <= 999) y += 1900;
      // The row must match the start to the minute. The table then stays on this row, and the
      // first step of compute_abstraction reads it before moving on.
      if (time_stamp::from_date(y, mo, da, h, mi) == start) {
        found = true;
        break;
      }
    }
    if (!found) {
      fatal(log, kInputPosition, "starting date ", start.day, ".", start.month, ".", start.year,
            ", ", start.hour, ". h in ", input_file_, " not found.");
    }
  }

  if (writes_file()) {
    std::vector<std::string> names;
    for (int t = 1; t <= tracer_count_ && tracers_ != nullptr; ++t) names.push_back(tracers_[t].name);
    // From here on output_file_ holds the name with its directory.
    output_file_ = prefix_output_path(output_directory_, output_file_);
    output_ = std::make_unique<routing_result_file>(log, routing_result_file::layout::abstraction,
                                                    output_file_, number, minutes_, names);
  }
}

void abstraction::read_rules(const std::string& control_file_name) {
  // Returning here lets the caller use this for every abstraction, whatever its modus.
  if (!uses_rules()) return;
  ControlFile file;
  if (!file.open(control_file_name)) {
    fatal(*log_, err::kControlFileOpen, "error opening ", control_file_name);
  }
  // The number comes from read_modus; abstraction 3 reads "[abstraction_rule_abstraction_3]".
  const std::string section = "[abstraction_rule_abstraction_" + std::to_string(number_) + "]";
  rules_ = read_rule_section(file, section, rule_owner::abstraction, number_, *log_);
  rules_read_ = true;
  // Only evaluate_reservoir_rule tests weekday and hour, so the warning below concerns this modus
  // alone.
  if (modus_ != abstraction_modus::intern_with_rule_from_reservoir) return;
  // Columns that the weekday and hour test can never or hardly pass: kept
  // as written, named once.
  std::string which;
  for (int i = 1; i <= rules_.columns; ++i) {
    const bool monday_only = rules_.week_days[static_cast<std::size_t>(i)] == -1;
    const bool no_hours = rules_.start_hour[static_cast<std::size_t>(i)] == -1 &&
                          rules_.stop_hour[static_cast<std::size_t>(i)] == -1;
    if (monday_only || no_hours) {
      which += " column " + std::to_string(i) + (monday_only ? " (WeekDays -1: Mondays only)" : "") +
               (no_hours ? " (hours -1 to -1: never active)" : "");
    }
  }
  if (!which.empty()) {
    *log_ << "WARNING: rule " << section << " of abstraction " << number_ << ":" << which
          << kEnd;
  }
}

void abstraction::connect_internal_inflow(int receiving, int reference, double f1, double f2,
                                       double area_factor) {
  receiving_ = receiving;
  reference_ = reference;
  receiving_f1_ = f1;
  receiving_f2_ = f2;
  reference_area_ = area_factor;
  // The check needs the rules and both nodes. Called before read_rules, this would only store the
  // connection and give no warning.
  if (!rules_read_ || receiving_ <= 0 || reference_ <= 0) return;
  std::string which;
  for (int i = 1; i <= rules_.columns; ++i) {
    // With a cap below 0 and a flow W of 0 or more, limited_by_target always arrives at 0, for
    // example max(0, -1 - 2).
    if (rules_.target_cap[static_cast<std::size_t>(i)] < 0) which += " " + std::to_string(i);
  }
  if (!which.empty()) {
    *log_ << "WARNING: rule [abstraction_rule_abstraction_" << number_ << "] of abstraction "
          << number_ << " has no TargetCap in column(s)" << which
          << ": it abstracts nothing there while the flow at its inflow's tributary is not "
             "negative"
          << kEnd;
  }
}

double abstraction::limited_by_target(const routing_nodes& nodes, int column, double rate) const {
  // Without a connected inflow there is no flow to compare with, and the rate stays as it is.
  if (receiving_ <= 0 || reference_ <= 0) return rate;
  // The node flow is a depth on the reference area, not on this abstraction's own; it is turned
  // into m3/s to match cap and rate.
  const double W = mm_to_m3s(nodes.node_flow[0][static_cast<std::size_t>(reference_)],
                             reference_area_, dt_);
  const double cap = rules_.target_cap[static_cast<std::size_t>(column)];
  // The rate may only fill the flow up to the cap. With cap 5 and W 4 a rate of 2 is cut to 1 and
  // a rate of 0.5 passes; with W 6 nothing is taken.
  if (cap < rate + W) return std::max(0.0, cap - W);
  return rate;
}

double abstraction::evaluate_rule(const routing_nodes& nodes, const time_stamp& date, double x) {
  last_call_ = date;
  const seasonal_column c = seasonal_column_of(rules_, date.year, date.month, date.day);
  double v = rule_table_value(rules_, c, x);
  v = limited_by_target(nodes, c.column, v);
  // x, the table value and the cap are in m3/s; only the result is turned into mm per step.
  return m3s_to_mm(v, area(), dt_);
}

double abstraction::evaluate_reservoir_rule(double x, const routing_nodes& nodes,
                                         const time_stamp& date) {
  last_call_ = date;
  const seasonal_column c = seasonal_column_of(rules_, date.year, date.month, date.day);
  // A month of 0 or less marks a call without a real date, for which nothing is abstracted.
  if (date.month <= 0) return 0;
  if (!rule_column_active(rules_, c.column, date.year, date.month, date.day, date.hour,
                          date.minute, hour_shift_, minutes_, false)) {
    return 0;
  }
  const double v = rule_table_value(rules_, c, x);
  // The result stays in m3/s, unlike that of evaluate_rule, so the caller has to convert it where
  // a depth is needed.
  return limited_by_target(nodes, c.column, v);
}

double abstraction::compute_abstraction(const routing_nodes& nodes, double& S, double Q,
                                     const time_stamp& date) {
  double a = 0;
  switch (modus_) {
    case abstraction_modus::intern:
    case abstraction_modus::external: {
      // S is what has already been taken from the flow Q, so R is what is left.
      const double R = Q - S;
      double t = 0;
      if (R >= q_min_) {
        // The share is taken from Q and not from R, so it does not depend on earlier abstractions.
        // With Q 10, minimum 3 and fraction 0.5 it is 3.5. For S 2 the rest 8 allows all of it;
        // for S 5 the rest 5 would fall to 1.5, so only 2 are taken and the minimum 3 remains.
        const double share = (Q - q_min_) * fraction_;
        t = (R - share < q_min_) ? std::max(0.0, R - q_min_) : std::max(0.0, share);
      }
      a = std::min(q_max_, t);
      break;
    }
    case abstraction_modus::from_file: {
      const bool past_end = input_->state() == timeseries_table::kPastEnd ||
                            input_->state() == timeseries_table::kReadError;
      // Past the end there is no row to read from, so the missing value is put in its place.
      const double q = past_end ? timeseries_table::kNoData : input_->value(input_column_);
      double w = 0;
      // The second test alone would cover both cases; the first names the missing value, which the
      // message tells apart from a negative one.
      if (q <= -9998 || q < 0) {
        if (!missing_value_reported_) {
          missing_value_reported_ = true;
          std::int32_t y = 0, mo = 0, da = 0, h = 0, mi = 0;
          if (!past_end) input_->row_date(y, mo, da, h, mi);
          *log_ << "WARNING: abstraction " << number_ << ": " << input_file_ << " holds a "
                << (past_end ? "no further row" : q <= -9998 ? "missing value" : "negative value")
                << " in column " << input_column_;
          if (!past_end) *log_ << " in the row of " << y << "-" << mo << "-" << da << " " << h << ":" << mi;
          *log_ << "; such rows abstract nothing (named once per file)" << kEnd;
        }
      } else {
        w = m3s_to_mm(q, area(), dt_);
      }
      // Takes no more than is left, and nothing when S has already passed Q.
      a = std::max(0.0, std::min(Q - S, w));
      // Each dated call uses up one row, so there must be exactly one per time step or the series
      // runs ahead of the model. Calls without a real date leave the row in place.
      if (date.month >= 1) input_->next_row();
      break;
    }
    case abstraction_modus::intern_with_rule:
    case abstraction_modus::extern_with_rule: {
      // The table is entered with the whole flow Q; what was taken before counts only in the limit
      // two lines below.
      const double x = mm_to_m3s(Q, area(), dt_);
      const double v = evaluate_rule(nodes, date, x);
      a = std::max(0.0, std::min(Q - S, v));
      break;
    }
    // The reservoir modus lands here too: its amount comes from evaluate_reservoir_rule, and S
    // does not change.
    default:
      a = 0;
  }
  // Carries the amount over to the next abstraction that is computed with the same sum.
  S += a;
  return a;
}

void abstraction::append_output_row(const time_stamp& date, std::span<const double> values) {
  // The file exists only after read_modus has run for a modus that writes one; in all other cases
  // the row is dropped silently.
  if (!writes_file() || !output_) return;
  output_->append(date, values);
}

void abstraction::flush_output(int flag) {
  // A flag of 0 or less leaves the rows unflushed.
  if (flag > 0 && writes_file() && output_) output_->flush();
}
