// Reservoirs: keys, lake storage and level, the balance of a routing step,
// result rows and registration; see reservoir.h. The outflow is in
// routing/reservoir_outflow.cpp, the level/volume table in
// routing/lake_table.cpp.
#include "routing/reservoir.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "framework/control_file.h"
#include "framework/decomposition_types.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/tracer_info.h"
#include "parameters/text_cursor.h"
#include "routing/abstraction.h"

namespace {

constexpr int kKeyError = 35;
constexpr int kRuleError = 29;
constexpr int kMaxInitialConcentrations = 9;

std::size_t at(int i) { return static_cast<std::size_t>(i); }

}  // namespace

reservoir::reservoir() = default;
reservoir::~reservoir() = default;
reservoir::reservoir(reservoir&&) noexcept = default;
reservoir& reservoir::operator=(reservoir&&) noexcept = default;

// Must come before the other calls, which use the log, the settings and the vector sizes set here.
// Entry 0 of current_, previous_ and lake_ is the volume, entries 1..n_ are the tracer
// concentrations.
void reservoir::init(const reservoir_settings& settings) {
  settings_ = settings;
  log_ = settings.log;
  n_ = std::max(0, settings.tracer_count);
  minutes_ = settings.step_minutes >= 1 && settings.step_minutes < 60;
  current_.assign(at(n_) + 1, 0.0);
  previous_ = current_;
  lake_ = current_;
  // Tracers without a decay factor get 1.0, which leaves their concentration unchanged in
  // run_balance.
  if (settings_.decay.size() < at(n_) + 1) settings_.decay.resize(at(n_) + 1, 1.0);
}

std::string reservoir::prefix_output_path(const std::string& directory, const std::string& name) {
  return abstraction::prefix_output_path(directory, name);
}

// The keys are read in the fixed order file, V0, C0, dTmin, UseRunningAvg, and pos only moves
// forward. A key that stands before an earlier one therefore counts as missing: an error for the
// first three, the member's present value for the last two.
void reservoir::read_parameters(int code, std::string_view description, std::size_t position) {
  code_ = code;
  std::size_t pos = std::min(position, description.size());
  // Each key must occur in the description; its value follows the next "="
  // behind the key's next occurrence behind the previous key.
  auto locate = [&](std::string_view key, bool required) -> std::optional<text_cursor> {
    const std::size_t k = description.find(key, pos);
    if (description.find(key) == std::string_view::npos || k == std::string_view::npos) {
      if (required) {
        fatal(*log_, kKeyError, "for reservoir ", code_, ": no \"", std::string(key), " =\" found!");
      }
      return std::nullopt;
    }
    const std::size_t eq = description.find('=', k + key.size());
    if (eq == std::string_view::npos) {
      fatal(*log_, kKeyError, "for reservoir ", code_, ": no value after \"", std::string(key), "\"");
    }
    pos = eq + 1;
    return text_cursor(description.substr(pos));
  };
  auto unreadable = [&](std::string_view key) {
    fatal(*log_, kKeyError, "for reservoir ", code_, ": the value of \"", std::string(key),
          "\" cannot be read");
  };
  // Moves pos behind the value just read, so that text inside it, such as a file name beginning
  // with "V0", cannot match the next key.
  auto advance = [&](const text_cursor& c) { pos = description.size() - c.rest().size(); };

  {
    // Dereferencing is valid because a required key that is missing ends in fatal, which throws.
    text_cursor c = *locate("file", true);
    std::string word;
    if (!c.read_word(word)) unreadable("file");
    // Separators of the item list end the name.
    const std::size_t cut = word.find_first_of(",;)");
    if (cut != std::string::npos) word.resize(cut);
    if (word.empty()) unreadable("file");
    advance(c);
    file_name_ = prefix_output_path(settings_.output_directory, word);
  }
  {
    text_cursor c = *locate("V0", true);
    if (!c.read_double(current_[0])) unreadable("V0");
    advance(c);
  }
  {
    text_cursor c = *locate("C0", true);
    // Up to nine values; at least one per tracer.
    for (int k = 1; k <= kMaxInitialConcentrations; ++k) {
      c.skip_blanks();
      if (!c.rest().empty() && c.rest().front() == ',') c = text_cursor(c.rest().substr(1));
      double v = 0;
      if (!c.read_double(v)) {
        if (k <= n_ || k == 1) unreadable("C0");
        break;
      }
      if (k <= n_) current_[at(k)] = v;
    }
    advance(c);
  }
  if (auto c = locate("dTmin", false)) {
    if (!c->read_double(dTmin_)) unreadable("dTmin");
    advance(*c);
  }
  // The negated test also rejects NaN, and it stands before substep_count, which works with this
  // value.
  if (!(dTmin_ > 0)) {
    fatal(*log_, kKeyError, "for reservoir ", code_, ": dTmin must be above 0 seconds (read ",
          dTmin_, ")");
  }
  // The sub-steps of one routing step are counted in 64 bits; a dTmin that
  // asks for more than kMaxSubsteps of them is a typing error, not a setting.
  if (const std::int64_t n = substep_count(settings_.step_minutes, dTmin_); n > kMaxSubsteps) {
    fatal(*log_, kKeyError, "for reservoir ", code_, ": dTmin = ", dTmin_, " seconds gives more than ",
          kMaxSubsteps, " sub-steps in a routing step of ", settings_.step_minutes, " minutes");
  }
  if (auto c = locate("UseRunningAvg", false)) {
    if (!c->read_int(running_average_hours_)) unreadable("UseRunningAvg");
    advance(*c);
  }
}

// Needs the code from read_parameters and, for a lake, the level/volume table already loaded,
// because the row count is checked against it.
void reservoir::read_rules(const std::string& control_file_name) {
  ControlFile file;
  if (!file.open(control_file_name)) {
    fatal(*log_, err::kControlFileOpen, "error opening ", control_file_name);
  }
  const std::string section = "[abstraction_rule_reservoir_" + std::to_string(code_) + "]";
  rules_ = read_rule_section(file, section, rule_owner::reservoir, code_, *log_);
  // The spill test compares with the lake table's level at the position of
  // the number of rule rows; a longer table has no such level.
  if (lake_mode() && !rules_.hydraulic_connection && !rules_.flow_indexed &&
      rules_.rows >= static_cast<int>(levels_.size())) {
    fatal(*log_, kRuleError, section, " has ", rules_.rows, " rows, but the level/volume table of lake ",
          code_, " has only ", levels_.size(), " points");
  }
}

void reservoir::write_output_header() {
  std::vector<std::string> names;
  // Tracers count from 1 in the settings' array; without an array the columns get empty names.
  for (int k = 1; k <= n_; ++k) names.push_back(settings_.tracers != nullptr ? settings_.tracers[k].name : "");
  output_ = std::make_unique<routing_result_file>(*log_, routing_result_file::layout::reservoir,
                                                  file_name_, code_, minutes_, names);
}

// --- Level and volume ---

namespace {

// Point i of the first segment (i >= 1) whose lower end lies at or below x,
// in a descending series; the segment 0-1 above its second point.
double interpolate(const std::vector<double>& from, const std::vector<double>& to, double x) {
  const int m = static_cast<int>(from.size());
  // A single point gives its own value for every x, an empty table gives 0.
  if (m < 2) return m == 1 ? to[0] : 0.0;
  int i = 0;
  if (!(x >= from[1]) && m > 2) {
    i = 1;
    while (i < m - 2 && !(from[at(i + 1)] <= x)) ++i;
  }
  const double a = from[at(i)];
  const double b = from[at(i + 1)];
  // Two points of the same value: the upper one.
  if (a == b) return to[at(i)];
  // With levels 10, 8, 5 and volumes 100, 60, 0, level 7 lies in the second segment: (1 * 0 + 2 *
  // 60) / 3 = 40. Beyond either end the outer segment is extended, so level 12 gives (-2 * 60 + 4
  // * 100) / 2 = 140.
  return ((a - x) * to[at(i + 1)] + (x - b) * to[at(i)]) / (a - b);
}

}  // namespace

double reservoir::level_from_volume(double volume) const {
  if (!lake_mode()) return 0;
  // The inverse of volume_from_level: the same search with the two series exchanged, so both must
  // be in descending order.
  return interpolate(volumes_, levels_, volume);
}

double reservoir::volume_from_level(double level) const {
  if (!lake_mode()) return 0;
  return interpolate(levels_, volumes_, level);
}

// Sums volume and tracer mass over the wet cells, then turns the mass into a volume-weighted mean
// concentration. Cells of 5 m3 at 2 and 15 m3 at 6 give 100 / 20 = 5. values needs n_ + 1 entries;
// the result is the number of wet cells.
int reservoir::collect_lake_storage(std::vector<double>& values) const {
  std::fill(values.begin(), values.end(), 0.0);
  if (!lake_mode()) return 0;
  const lake_grid_set& g = settings_.grids;
  const double a = settings_.cell_size * settings_.cell_size;
  int wet = 0;
  for_lake_cells([&](int r, int c) {
    const double p = g.ponding_storage[r][c];
    if (!(p > 0)) return;
    // Storage is in mm: 50 mm on a cell of 100 m2 are 5 m3.
    const double v = p / 1000 * a;
    values[0] += v;
    for (int k = 1; k <= n_ && at(k) < g.tracer_storage.size(); ++k) {
      if (g.tracer_storage[at(k)] != nullptr) values[at(k)] += v * g.tracer_storage[at(k)][r][c];
    }
    ++wet;
  });
  for (int k = 1; k <= n_; ++k) values[at(k)] = values[0] > 0 ? values[at(k)] / values[0] : 0.0;
  return wet;
}

void reservoir::init_volume_from_lake() {
  if (!lake_mode()) return;
  // Replaces V0 and C0 by what the lake's cells hold, so it must run after read_parameters.
  collect_lake_storage(current_);
}

// Spreads a volume over the lake as one flat surface: each cell is filled from its bed up to the
// level, so level 12.5 over a bed at 12.2 gives 300 mm. Wet cells take their concentrations from
// current_, dry ones 0. current_[0] itself stays unchanged.
int reservoir::set_water_level(double volume) {
  if (!lake_mode()) return 0;
  level_ = level_from_volume(volume);
  const lake_grid_set& g = settings_.grids;
  int wet = 0;
  for_lake_cells([&](int r, int c) {
    const double e = g.elevation[r][c];
    const bool under = level_ > e;
    g.ponding_storage[r][c] = under ? (level_ - e) * 1000 : 0.0;
    for (int k = 1; k <= n_ && at(k) < g.tracer_storage.size(); ++k) {
      if (g.tracer_storage[at(k)] != nullptr) g.tracer_storage[at(k)][r][c] = under ? current_[at(k)] : 0.0;
    }
    if (under) ++wet;
  });
  return wet;
}

// --- Balance ---

double reservoir::mix_concentration(double ca, double cb, double va, double vb) {
  // Volumes count by their size, whatever their sign, and two zero volumes give 0 instead of a
  // division by zero. 30 m3 at 2 and 10 m3 at 6 mix to 120 / 40 = 3.
  const double w = std::fabs(va) + std::fabs(vb);
  if (w == 0) return 0.0;
  return (ca * std::fabs(va) + cb * std::fabs(vb)) / w;
}

double reservoir::groundwater_exchange(double dts) const {
  const lake_grid_set& g = settings_.grids;
  if (g.q_downext == nullptr || g.baseflow == nullptr) return 0.0;
  const double a = settings_.cell_size * settings_.cell_size;
  double exchange = 0;
  for_lake_cells([&](int r, int c) {
    if (!(g.ponding_storage[r][c] > 0)) return;
    const double q = g.q_downext[r][c];
    // Where the flow is practically zero the cell's baseflow is taken instead, with the opposite
    // sign. A positive sum is a gain of the lake, as run_balance adds it to dV.
    if (std::fabs(q) > 1e-10) {
      exchange += a * q * dts;
    } else {
      exchange -= a * g.baseflow[r][c] * dts;
    }
  });
  return exchange;
}

void reservoir::note_initial_groundwater_exchange() {
  // Gives the first balance an exchange to book; run_balance then renews the value in every step
  // for the next one. Call it before the first step.
  if (lake_mode()) groundwater_ahead_ = groundwater_exchange(settings_.step_minutes * 60);
}

// Balances one step in a fixed order: book the fluxes, take over the ponds' water for a lake,
// subtract withdrawals, mix the tracers, compute the outflow, then add the inflow and remove the
// outflow. Moving a step changes the volume that the later ones see.
void reservoir::run_balance(const routing_nodes& nodes,
                           const std::vector<std::vector<double>>& inflow_concentrations,
                           double inflow, std::span<abstraction> abstractions, double dt_minutes,
                           double irrigation_withdrawal, double abstraction_withdrawal,
                           const time_stamp& date) {
  const double dts = dt_minutes * 60;
  balance_ = balance_values{};
  auto& m3 = balance_.m3;
  // Books the changes made by assimilate since the last balance once, then clears them.
  m3[Assim] = assimilated_;
  assimilated_ = 0;
  m3[Irrig] = irrigation_withdrawal;
  m3[Abstr] = abstraction_withdrawal;
  m3[Qin] = dts * inflow;

  if (lake_mode()) {
    const lake_grid_set& g = settings_.grids;
    const double a = settings_.cell_size * settings_.cell_size;
    // When pond_inflow is given, pond_evaporation and pond_exchange are read without a check, so
    // the three grids must be supplied together.
    const bool ponds_booked = g.pond_inflow != nullptr;
    for_lake_cells([&](int r, int c) {
      if (ponds_booked) {
        // Every lake cell, wet or dry at the end of the step: the water
        // that reached its pond, what transpiration took from it and what
        // it exchanged with the ground below in the step.
        m3[PREC] += a * g.pond_inflow[r][c] / 1000;
        m3[ETR] += a * g.pond_evaporation[r][c] / 1000;
        m3[QGW] += a * g.pond_exchange[r][c] / 1000;
        return;
      }
      if (!(g.ponding_storage[r][c] > 0)) return;
      // The lake loses what the soil model evaporates from its cells; the
      // snow's and the interception's evaporation left the water before it
      // reached the lake (its input is what they let through).
      const double above = g.evaporated_above != nullptr ? g.evaporated_above[r][c] : 0.0;
      m3[ETR] += a * (g.real_transpiration[r][c] - above) / 1000;
      if (g.prec_on_lakes != nullptr) m3[PREC] += a * g.prec_on_lakes[r][c] / 1000;
    });
    // The groundwater model's exchange of this step reaches the ponds in the
    // next one; the lake books the exchange it took now.
    if (!ponds_booked) {
      m3[QGW] = groundwater_ahead_;
      groundwater_ahead_ = groundwater_exchange(dts);
    }
    const int wet = collect_lake_storage(lake_);
    // Levels the surface over the whole lake.
    set_water_level(lake_[0]);
    // The area counts the cells that were wet before the surface was levelled.
    area_ = a * wet;
    // Kept as the starting volume for Err. It already contains any assimilated volume, which is
    // why Assim does not appear in the sum for dV.
    previous_ = current_;
    current_ = lake_;
  }

  // V is a reference, so every change below acts on current_[0] directly.
  double& V = current_[0];
  V -= m3[Irrig];
  V -= m3[Abstr];
  // Withdrawals beyond the stored volume remain booked in full, so for a lake the part that was
  // not there shows up in Err.
  if (V < 0) V = 0;
  date_ = date;

  // Subbasin codes outside the index table fall back to index 0.
  const int R = (settings_.subbasin_code >= 0 &&
                 at(settings_.subbasin_code) < settings_.code_to_index.size())
                    ? settings_.code_to_index[at(settings_.subbasin_code)]
                    : 0;
  // With a year of 0 or below neither tracers nor inflow and outflow change the store; the outflow
  // is still computed and reported.
  if (date.year > 0) {
    for (int k = 1; k <= n_; ++k) {
      current_[at(k)] *= settings_.decay[at(k)];
      const double cin = (at(k) < inflow_concentrations.size() &&
                          at(R) < inflow_concentrations[at(k)].size())
                             ? inflow_concentrations[at(k)][at(R)]
                             : 0.0;
      // V does not yet contain the step's inflow here, so the inflow enters the mix only once, as
      // its own volume.
      current_[at(k)] = mix_concentration(current_[at(k)], cin, V, dts * inflow);
    }
  }

  outflow_ = compute_outflow(nodes, abstractions, date, inflow, dt_minutes, settings_.hour_shift);

  if (date.year > 0) {
    for (abstraction& a : abstractions) {
      if (a.modus() != abstraction_modus::intern_with_rule_from_reservoir) continue;
      // Turns a rate in m3/s into the step's volume: 0.5 over 60 minutes are 1800 m3. It is added
      // to the withdrawal already booked in Abstr.
      const double taken = 60 * dt_minutes * a.values()[0];
      V -= taken;
      m3[Abstr] += taken;
    }
    V += dts * inflow;
  }
  // The outflow cannot exceed what is stored: 900 m3 in a step of 3600 s allow at most 0.25 m3/s.
  if (V < outflow_ * dts) outflow_ = V / dts;
  m3[Qout] = outflow_ * dts;
  if (date.year > 0) {
    V -= m3[Qout];
    // Writes the final volume back to the ponds, together with the concentrations mixed above.
    set_water_level(V);
  }
  if (lake_mode()) {
    m3[dV] = m3[QGW] + m3[Qin] + m3[PREC] - m3[ETR] - m3[Irrig] - m3[Abstr] - m3[Qout];
    // What the booked fluxes do not explain of the change in volume. Outside lake mode dV and Err
    // stay 0.
    m3[Err] = V - previous_[0] - m3[dV];
  }
  for (int q = 0; q < kQuantities; ++q) {
    balance_.m3s[at(q)] = dts > 0 ? m3[at(q)] / dts : 0.0;
    // 500 m3 on 10000 m2 are 50 mm; without a wet area the depth is given as 0.
    balance_.mm[at(q)] = area_ > 0 ? m3[at(q)] / area_ * 1000 : 0.0;
  }
  // The two rates are known directly, so they replace the values divided back from the volumes.
  balance_.m3s[Qin] = inflow;
  balance_.m3s[Qout] = outflow_;
  dV_rate_ = balance_.m3s[dV];
}

void reservoir::assimilate(double volume, double level) {
  // The difference must be taken before set_volume overwrites the old volume. Several calls
  // between two balances add up.
  assimilated_ += volume - current_[0];
  set_water_level(volume);
  set_volume(volume);
  // Comes last because set_water_level has just put the table's level into level_.
  set_level(level);
}

// --- Output ---

void reservoir::append_output_row(const time_stamp& date) {
  // Without a preceding write_output_header there is no file, and the row is dropped.
  if (!output_) return;
  std::vector<double> row;
  row.reserve(routing_result_file::kReservoirValues + at(n_) +
              routing_result_file::kReservoirAssimilationValues);
  row.push_back(level_from_volume(current_[0]));
  row.push_back(area_);
  row.push_back(current_[0]);
  auto push = [&](int q) {
    row.push_back(balance_.m3[at(q)]);
    row.push_back(balance_.mm[at(q)]);
    row.push_back(balance_.m3s[at(q)]);
  };
  // The order must match the file's reservoir layout: level, area, volume, the quantities before
  // Assim in m3, mm and m3/s, the concentrations, and Assim at the end.
  for (int q = 0; q < Assim; ++q) push(q);
  for (int k = 1; k <= n_; ++k) row.push_back(current_[at(k)]);
  push(Assim);
  output_->append(date, row);
}

void reservoir::flush_output(int flag) {
  if (flag > 0 && output_) output_->flush();
}

// --- Registration ---

void reservoir::register_reservoir(reservoir_map& map) {
  map_ = &map;
  // The map keeps the addresses of these members, so the reservoir must neither move nor be
  // destroyed while the map is in use. For a code that occurs twice the first entry stays.
  map.try_emplace(code_, reservoir_state_entry{&level_, &dV_rate_, &area_});
}

void reservoir::register_connection_flag(connection_flag_map& map) const {
  // The key is the subbasin, not the reservoir: with several reservoirs in one subbasin the first
  // to register sets the flag. Needs read_rules before it.
  map.try_emplace(settings_.subbasin_code, rules_.hydraulic_connection ? 1 : 0);
}

// Call it when all reservoirs are registered; otherwise a target that follows later would be
// reported as not existing.
void reservoir::check_connection_target(const reservoir_map& map) const {
  if (!rules_.hydraulic_connection) return;
  if (map.find(rules_.target_reservoir) == map.end()) {
    fatal(*log_, kRuleError, "the HydraulicConnection of reservoir ", code_,
          " leads to reservoir ", rules_.target_reservoir, ", which does not exist");
  }
}
