// Outflow of a reservoir over one routing step: explicit sub-steps of dTmin
// seconds through its operating rule table, or through a hydraulic
// connection to another reservoir, with the abstractions that draw on the
// reservoir evaluated in the same sub-steps.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "framework/diag_stream.h"
#include "routing/abstraction.h"
#include "routing/reservoir.h"

namespace {

// Turns the int row and column numbers of the rule tables into vector indices.
std::size_t at(int i) { return static_cast<std::size_t>(i); }

bool draws_on_reservoir(const abstraction& a) {
  return a.modus() == abstraction_modus::intern_with_rule_from_reservoir;
}

}  // namespace

// Builds the flow as k * area * R^(2/3) * sqrt(|S|), where R is the wetted area over the wetted
// perimeter and cbrt(R * R) gives the power 2/3. With b = 2, h = 1, k = 30 and S = 0.0001, R is
// 0.5 and Q about 0.38 m3/s. The root takes the size of S; its sign is put back on the result.
double reservoir::channel_flow(double k, double b, double h, double S) {
  if (S == 0 || !(h > 0)) return 0;
  const double R = b * h / (b + 2 * h);
  const double Q = k * b * h * std::cbrt(R * R) * std::sqrt(std::fabs(S));
  return S < 0 ? -Q : Q;
}

std::int64_t reservoir::substep_count(double dt_minutes, double dTmin) {
  const double q = std::floor(dt_minutes * 60 / dTmin);
  // Written as a negation so that a NaN quotient also ends as 0.
  if (!(q > 0)) return 0;
  // Tested while still a double, because casting a value beyond the 64-bit range is undefined.
  if (q > static_cast<double>(kMaxSubsteps)) return kMaxSubsteps + 1;
  return static_cast<std::int64_t>(q);
}

double reservoir::compute_outflow(const routing_nodes& nodes, std::span<abstraction> abstractions,
                                 const time_stamp& date, double inflow, double dt_minutes,
                                 double hour_shift) {
  const std::int64_t N = substep_count(dt_minutes, dTmin_);
  std::vector<double> sums(abstractions.size(), 0.0);
  // Both paths hand the step's date to the abstraction rules.
  date_ = date;
  const double result = rules_.hydraulic_connection
                            ? connection_path(nodes, abstractions, inflow, N, sums)
                            : rule_path(nodes, abstractions, date, inflow, dt_minutes, hour_shift, N, sums);
  // The paths add up m3 per abstraction; dividing by the seconds of the routing step gives the
  // mean rate. Abstractions of another modus keep their values.
  for (std::size_t j = 0; j < abstractions.size(); ++j) {
    if (!draws_on_reservoir(abstractions[j])) continue;
    abstractions[j].values()[0] = N > 0 ? sums[j] / (dt_minutes * 60) : 0.0;
  }
  return result;
}

double reservoir::rule_path(const routing_nodes& nodes, std::span<abstraction> abstractions,
                           const time_stamp& date, double inflow, double dt_minutes,
                           double hour_shift, std::int64_t N, std::vector<double>& sums) {
  const rule_table& t = rules_;
  const seasonal_column col = seasonal_column_of(t, date.year, date.month, date.day);

  // Running mean of the volumes at the start of the last k steps (the
  // minutes counted in 64 bits: any stored hour count fits).
  const std::int64_t steps =
      dt_minutes > 0 ? static_cast<std::int64_t>(std::int64_t{running_average_hours_} * 60 / dt_minutes) : 1;
  // At least one volume stays in the queue, so the mean never divides by zero. 24 hours with dt =
  // 60 minutes keep 24 volumes.
  const auto k = static_cast<std::size_t>(std::max<std::int64_t>(1, steps));
  // Comes before the return for N <= 0, so the history advances even in a step without sub-steps.
  running_.push_back(current_[0]);
  while (running_.size() > k) running_.pop_front();
  double mean = 0;
  for (double v : running_) mean += v;
  mean /= static_cast<double>(running_.size());
  const bool use_mean = running_average_hours_ > 1;

  const bool active = rule_column_active(t, col.column, date.year, date.month, date.day, date.hour,
                                         date.minute, hour_shift, minutes_, true);
  // A cap of 0 or below means no cap, as the test in the loop is cap > 0.
  const double cap = t.target_cap.empty() ? -1 : t.target_cap[at(col.column)];
  const int n = t.rows;
  // Spill level: the lake table's level at the position of the row count.
  const bool spill_test = lake_mode() && n >= 0 && at(n) < levels_.size();
  const double spill_level = spill_test ? levels_[at(n)] : 0.0;

  if (N <= 0) return 0;
  double V = current_[0];
  double result = 0;
  for (std::int64_t s = 0; s < N; ++s) {
    const double Y = V + dTmin_ * inflow;
    // The running mean stays fixed for the whole step, while Y changes with each sub-step.
    const double x = use_mean ? mean : Y;
    double G = 0;
    if (!t.flow_indexed) {
      if (n >= 1 && Y > t.key[at(n)]) {
        // Above the table: extrapolated from the last interval whatever the
        // calendar says; without a lake the inflow passes.
        if (!lake_mode()) {
          G = inflow;
        } else {
          // With a top key of 1000 m3, a value of 5 m3/s and a slope of 0.01, Y = 1100 gives 6
          // m3/s. A single row has no interval, so its value is held.
          G = n >= 2 ? blended_value(t, col, n) + (Y - t.key[at(n)]) * blended_slope(t, col, n - 1)
                     : blended_value(t, col, n);
          if (spill_test && level_from_volume(Y) > spill_level + 0.5) G = std::max(inflow, G);
        }
      } else if (active && n >= 2) {
        // Rows count from 1 and volumes must ascend: the search from the top stops at the first
        // row below x. At or below the first row G stays 0.
        for (int j = n - 1; j >= 1; --j) {
          if (t.key[at(j)] < x) {
            G = blended_value(t, col, j) + (x - t.key[at(j)]) * blended_slope(t, col, j);
            break;
          }
        }
      }
    } else if (active && n >= 2) {
      // Here the keys are outflows and the values volumes, so the slope is used as outflow per
      // volume. An x above the last row extends the last interval.
      for (int j = n - 1; j >= 1; --j) {
        const double v = blended_value(t, col, j);
        if (v < x) {
          G = t.key[at(j)] + (x - v) * blended_slope(t, col, j);
          break;
        }
      }
    }
    // Applied last, so the cap also limits the passed inflow and the spill.
    if (cap > 0) G = std::min(G, cap);
    V = Y - G * dTmin_;
    // Cuts G to Y / dTmin: with Y = 100 m3, dTmin = 60 and G = 3, V becomes -80 and G 1.67 m3/s.
    if (V < 0) G += V / dTmin_;
    result += std::max(0.0, G) / static_cast<double>(N);

    for (std::size_t j = 0; j < abstractions.size(); ++j) {
      abstraction& al = abstractions[j];
      if (!draws_on_reservoir(al)) continue;
      const double xa = use_mean ? mean : V;
      double a = al.evaluate_reservoir_rule(xa, nodes, date) * dTmin_;
      V -= a;
      if (V < 0.9 * xa) a -= 0.9 * xa - V;
      sums[j] = a + std::max(0.0, sums[j]);
    }
  }
  return result;
}

double reservoir::connection_path(const routing_nodes& nodes, std::span<abstraction> abstractions,
                                 double inflow, std::int64_t N, std::vector<double>& sums) {
  const rule_table& t = rules_;
  double T = target_level_;
  // Without an entry for the target, the level of the last call is kept. The target's level stays
  // constant through the sub-steps.
  if (map_ != nullptr) {
    const auto it = map_->find(t.target_reservoir);
    if (it != map_->end() && it->second.water_level != nullptr) T = *it->second.water_level;
  }
  target_level_ = T;
  // Level and volume are advanced in local copies; level_ and current_ are left unchanged.
  double P = level_;
  const double P0 = P;
  const double A = area_;
  double V = current_[0];
  const double b = t.channel_width;
  const double z = t.channel_bottom;
  const double L = t.channel_length;
  const double k = t.roughness;

  double result = 0;
  for (std::int64_t s = 0; s < N; ++s) {
    if (A > 0) P += dTmin_ * inflow / A;
    double h = 0;
    double S = 0;
    // The depth is that of the higher side, from which the water flows. If just one side stands
    // above the channel bottom, the slope is its depth over L; if neither does, Q is 0.
    if (P > z && T > z) {
      S = (P - T) / L;
      h = S > 0 ? P - z : T - z;
    } else if (P > z) {
      h = P - z;
      S = h / L;
    } else if (T > z) {
      S = (z - T) / L;
      h = T - z;
    }
    double Q = channel_flow(k, b, h, S);
    if (A > 0) {
      P -= Q * dTmin_ / A;
      // Outflow may not draw the level below the channel bottom when the step began above it. With
      // z - P = 0.03 m, A = 1000 m2 and dTmin = 60 s, Q is reduced by 0.5 m3/s.
      if (P < z && P0 > z) {
        Q -= (z - P) * A / dTmin_;
        P = z;
      }
    }
    V = V + dTmin_ * inflow - Q * dTmin_;
    if (V < 0) Q += V / dTmin_;
    // Q keeps its sign, so backflow from the target lowers the mean and can make it negative.
    result += Q / static_cast<double>(N);

    for (std::size_t j = 0; j < abstractions.size(); ++j) {
      abstraction& al = abstractions[j];
      if (!draws_on_reservoir(al)) continue;
      double a = al.evaluate_reservoir_rule(V, nodes, date_) * dTmin_;
      V -= a;
      // Limits the withdrawal to the water present: 50 m3 with a demand of 80 leaves V at -30 and
      // a at 50.
      if (V < 0) a += V;
      sums[j] = a + std::max(0.0, sums[j]);
    }
  }
  return result;
}
