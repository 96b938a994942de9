/*
 * Advances the phenology of one cell and layer by one day. update_cell picks a scheme from the
 * class's method; classes 2 and 4 run on the fixed-threshold scheme of class 1 until
 * end_first_seasons clears their flag. Each scheme adds the day's rate to sums kept behind the
 * cell_state pointers and dates the start or a fix point once a threshold is reached. Those sums
 * carry over from day to day and many steps test for one exact day, so days must be passed in
 * order without gaps.
 */
#include "parameters/dynamic_phenology.h"

#include <algorithm>
#include <cmath>

#include "parameters/landuse_record.h"

namespace phenology {

// The rate is 14.2 at 18.4 degrees above the base and approaches 28.4. It does not begin at zero:
// just above the base it is already about 0.91. The negated test also turns NaN into 0.
double sigmoid_forcing_rate(double temperature, double base) {
  if (!(temperature > base)) return 0;
  return 28.4 / (1 + std::exp(-0.185 * (temperature - base - 18.4)));
}

// With offsets 0 and 10 and base 4, both 2 and 7 degrees give 0.5. Because the offsets are
// excluded first, neither divisor can be zero, even when the base equals an offset.
double chilling_rate(double temperature, double offset1, double base, double offset2) {
  if (temperature <= offset1 || temperature >= offset2) return 0;
  if (temperature <= base) return (temperature - offset1) / (base - offset1);
  return (temperature - offset2) / (base - offset2);
}

// At HReduDry of 150 m or more the term would divide by zero or turn
// negative: no stress then.
double stress_term(const double* mean_suction, double h_redu_dry) {
  // The null test must precede the dereference below.
  if (mean_suction == nullptr || h_redu_dry >= 150) return 0;
  const double m = *mean_suction;
  if (!(m >= h_redu_dry)) return 0;
  return (m - h_redu_dry) / (150 - h_redu_dry);
}

int open_fix_point(const double* q, int n, int d) {
  // A point dated today still counts as open. With q[1] = 100 and q[2] = -1, day 120 gives 2.
  if (n <= 1 || d <= q[1] || q[1] <= 0) return 1;
  for (int m = 2; m <= n; ++m) {
    if (d <= q[m] || q[m] <= 0) return m;
  }
  // Once all points are passed, the last one is returned.
  return n;
}

void end_first_seasons(LanduseRecord* table, int count, int d) {
  for (int i = 1; i <= count; ++i) {
    LanduseRecord& c = table[i];
    // The flag belongs to the class, so clearing it switches every cell of that class to its own
    // scheme.
    if ((c.get_method() == LanduseRecord::kDynamicPhenology2 && d == c.get_dp2_t0_dorm()) ||
        (c.get_method() == LanduseRecord::kDynamicPhenology4 && d == c.get_dp4_t0_dorm())) {
      c.set_first_season(false);
    }
  }
}

namespace {

double with_stress(const LanduseRecord& c, const cell_state& s, double rate) {
  // Stress speeds forcing up: rate 10, factor 0.5 and stress 0.4 give 12.
  const double factor = c.get_stress_factor_dyn_phen();
  return factor > 0 ? rate * (1 + factor * s.stress) : rate;
}

// The fix points q[1..n] back to the class's days.
void reset_fix_points(const LanduseRecord& c, cell_state& s) {
  if (s.q == nullptr) return;
  const int n = c.get_fixpoint_count();
  for (int i = 1; i <= n; ++i) s.q[i] = c.jul_day_at(i);
}

// Start on day d at the open fix point m; its successor follows by the
// class's distance, when the class has one, but never beyond the year's
// last day.
void set_start_fix_point(const LanduseRecord& c, cell_state& s, int d) {
  if (s.q == nullptr) return;
  const int n = c.get_fixpoint_count();
  const int m = open_fix_point(s.q, n, d);
  s.q[m] = d;
  // The class value is added as a number of days: a start on day 110 with value 30 gives 140,
  // while day 350 is capped at 366.
  if (m < n) s.q[m + 1] = std::min(d + c.jul_day_at(m + 1), 366);
}

// Forcing towards the phenological start is summed from the end of
// dormancy t1 up to the day the season is reset; after the reset the next
// season's forcing waits for the next year's t1.
// (DynamicPhenology_1 keeps summing up to its start, whenever it comes.)
bool in_forcing_season(const LanduseRecord& c, int d, int t1) {
  if (c.get_method() == LanduseRecord::kDynamicPhenology1) return d >= t1;
  const int reset = c.get_jd_reset_tstart();
  // With t1 = 46 and reset = 300, days 46 to 299 count. A reset at or before t1 sets no upper
  // limit within the year.
  return d >= t1 && (reset <= t1 || d < reset);
}

bool has_per_cell_fix_points(const LanduseRecord& c, const cell_state& s) {
  return s.q != nullptr && (c.get_method() == LanduseRecord::kDynamicPhenology3 ||
                            c.get_method() == LanduseRecord::kDynamicPhenology4);
}

void first_scheme(const LanduseRecord& c, int d, cell_state& s) {
  if (*s.start < 0 && in_forcing_season(c, d, c.get_dp1_t1_dorm())) {
    if (s.has_temperature) {
      *s.forcing += with_stress(c, s, sigmoid_forcing_rate(s.temperature, c.get_dp1_t_bf()));
    }
    if (*s.forcing > c.get_fstar()) {
      *s.start = d;
      if (c.get_method() == LanduseRecord::kDynamicPhenology4) set_start_fix_point(c, s, d);
    }
  }
  // The reset follows the start test, so a start found on this very day is discarded.
  if (d == c.get_jd_reset_tstart()) {
    *s.forcing = 0;
    *s.start = -1;
    if (s.leaf_fall != nullptr) *s.leaf_fall = 0;
    if (has_per_cell_fix_points(c, s)) reset_fix_points(c, s);
  }
}

void second_scheme(const LanduseRecord& c, int d, cell_state& s) {
  if (*s.start < 0 && in_forcing_season(c, d, c.get_dp2_t1_dorm())) {
    if (s.has_temperature) {
      *s.forcing += with_stress(c, s, sigmoid_forcing_rate(s.temperature, c.get_dp2_t_bf()));
    }
    if (*s.forcing > *s.requirement) *s.start = d;
  }
  // Dormancy spans the turn of the year: t0 = 244 and t1 = 46 cover day 244 to the year's end and
  // days 1 to 45.
  if ((d >= c.get_dp2_t0_dorm() || d < c.get_dp2_t1_dorm()) && s.has_temperature) {
    *s.chilling += chilling_rate(s.temperature, c.get_dp2_offset_1(), c.get_dp2_t_bc(),
                                 c.get_dp2_offset_2());
  }
  if (d == c.get_jd_reset_tstart()) {
    *s.forcing = 0;
    *s.start = -1;
  }
  if (d + 1 == c.get_dp2_t0_dorm()) *s.chilling = 0;
  // On the eve of t1 the last chilling day is already added, so forcing meets the new requirement
  // from t1 on. With a = 1000, b = -0.02 and 50 units it is about 368.
  if (d + 1 == c.get_dp2_t1_dorm()) {
    *s.requirement = c.get_dp2_par_a() * std::exp(c.get_dp2_par_b() * *s.chilling);
  }
}

void third_scheme(const LanduseRecord& c, int d, cell_state& s) {
  if (s.q == nullptr) return;
  double* q = s.q;
  const int n = c.get_fixpoint_count();
  const int m = open_fix_point(q, n, d);
  const double threshold = c.forcing_threshold_at(m);
  // The class's day is the latest date for a point with a positive threshold. Dating it here makes
  // q[m] positive, so the forcing test below cannot date it again.
  if (m <= n && d >= c.jul_day_at(m) && threshold > 0) {
    q[m] = c.jul_day_at(m);
    q[0] = threshold;
  }
  if (s.has_temperature) {
    *s.forcing += with_stress(c, s, std::max(s.temperature - c.get_dp1_t_bf(), 0.0));
  }
  // The sum is not cleared between points, so thresholds count from the start of the year.
  if (q[m] < 0 && *s.forcing >= threshold) {
    q[m] = d;
    q[0] = threshold;
  }
  if (d == 1) {
    *s.forcing = 0;
    q[0] = 0;
    for (int i = 1; i <= n; ++i) {
      // Points with a threshold of 0 or more and a day after 1 wait for forcing as -1; the others
      // take the class's day at once.
      q[i] = c.forcing_threshold_at(i) >= 0 && c.jul_day_at(i) > 1 ? -1 : c.jul_day_at(i);
    }
  }
}

void leaf_fall(const LanduseRecord& c, int d, cell_state& s) {
  if (!(d >= c.get_dp4_t_xs1() && s.leaf_fall != nullptr && *s.leaf_fall <= 0 && *s.start > 0)) {
    return;
  }
  if (!s.has_mean7) return;
  double k = s.cold_days != nullptr ? *s.cold_days : 0;
  // One day at or above the limit restarts the count. Without a cold_days cell the count cannot
  // exceed 1, so the five-day condition is not met.
  k = s.mean7 < c.get_dp4_t_xylstop() ? k + 1 : 0;
  if (s.cold_days != nullptr) *s.cold_days = k;
  const int n = c.get_fixpoint_count();
  const int f = c.get_dp4_spslf();
  if (f > n) {
    *s.leaf_fall = d;
    return;
  }
  if (f < 1) {
    // No fix point to move: leaf fall is only dated, after the cold spell.
    if (k >= 5) *s.leaf_fall = d;
    return;
  }
  if (!(k >= 5 || d >= c.jul_day_at(f))) return;
  double* q = s.q;
  if (q != nullptr) {
    // The successor keeps its distance, so it must be moved while q[f] still holds the old day:
    // 280 and 300 with d = 270 become 270 and 290.
    if (f < n) q[f + 1] = std::min(d + q[f + 1] - q[f], 366.0);
    q[f] = d;
    for (int i = 1; i < f; ++i) {
      // Earlier points that are unset, out of order or later than d are put on the day before, so
      // that they count as passed.
      if (q[i] > d || q[i] < 0 || q[i] < q[i - 1]) q[i] = d - 1;
    }
  }
  *s.leaf_fall = d;
}

void fourth_scheme(const LanduseRecord& c, int d, cell_state& s) {
  if (*s.start < 0 && in_forcing_season(c, d, c.get_dp4_t1_dorm())) {
    if (s.has_temperature) {
      *s.forcing += with_stress(c, s, std::max(s.temperature - c.get_dp4_t1(), 0.0));
    }
    if (*s.forcing > *s.requirement) {
      *s.start = d;
      set_start_fix_point(c, s, d);
    }
  }
  // Chilling here counts whole cold days, and goes on after dormancy until the start is dated.
  if ((d >= c.get_dp4_t0_dorm() || *s.start < 0) && s.has_temperature &&
      s.temperature <= c.get_dp4_t0()) {
    *s.chilling += 1;
  }
  if (d == c.get_jd_reset_tstart()) {
    *s.forcing = 0;
    *s.start = -1;
    if (s.leaf_fall != nullptr) *s.leaf_fall = 0;
    reset_fix_points(c, s);
  }
  if (d + 1 == c.get_dp4_t0_dorm()) *s.chilling = 0;
  // The requirement is renewed daily until the start, and applies from the next day because
  // forcing was tested above. With a = 500, b = -50 and 20 cold days it is about 350; with none it
  // stays at a, avoiding log(0).
  if (d >= c.get_dp4_t1_dorm() - 1 && *s.start < 0) {
    double requirement = c.get_dp4_par_a();
    if (*s.chilling > 0) requirement += c.get_dp4_par_b() * std::log(*s.chilling);
    *s.requirement = requirement;
  }
  // Runs after the reset, whose start of -1 makes it return at once on that day.
  leaf_fall(c, d, s);
}

}  // namespace

void update_cell(const LanduseRecord& c, int d, cell_state& s) {
  switch (c.get_method()) {
    case LanduseRecord::kDynamicPhenology1:
      first_scheme(c, d, s);
      break;
    case LanduseRecord::kDynamicPhenology2:
      if (c.is_first_season()) {
        first_scheme(c, d, s);
      } else {
        second_scheme(c, d, s);
      }
      break;
    case LanduseRecord::kDynamicPhenology3:
      third_scheme(c, d, s);
      break;
    case LanduseRecord::kDynamicPhenology4:
      if (c.is_first_season()) {
        first_scheme(c, d, s);
      } else {
        fourth_scheme(c, d, s);
      }
      break;
    default:
      break;
  }
}

}  // namespace phenology
