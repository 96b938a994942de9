// Per-cell kernels of the meteorological interpolation (see the header).
#include "meteo/interpolation_kernels.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace meteo {

double idw(const idw_settings& s, std::span<const double> xs, std::span<const double> ys,
           std::span<const double> values, double* work, double x, double y) {
  const std::size_t n = values.size();
  // Element 0 holds no station, so a size of 1 already means no data, and the loop starts at 1.
  if (n <= 1) return s.missing;
  double weight_sum = 0;
  double value_sum = 0;
  const double d_max = s.max_distance;
  for (std::size_t k = 1; k < n; ++k) {
    const double v = values[k];
    double w = 0;
    if (v >= s.valid_floor) {
      const double dx = (xs[k] - x) * s.stretch;
      const double dy = ys[k] - y;
      double q = dx * dx + dy * dy;
      // This branch works on squares throughout, so d_max must arrive squared; read_section
      // squares it for a weight of 2. Offsets of 3 and 4 give q = 25 and a weight of 0.04, without
      // a root or pow().
      if (s.weight_mode == 2000) {
        // Squared distances against the squared maximum distance.
        if (q == 0) q = 1;
        w = q <= d_max ? 1 / q : 0;
      } else {
        double d = std::sqrt(q);
        if (q == 0) d = 1;
        if (d <= d_max) w = s.weight_mode == 1000 ? 1 / d : std::pow(d, -s.weight);
      }
      if (w > 0) {
        weight_sum += w;
        value_sum += w * v;
      }
    }
    // Stations that are invalid or out of reach write a 0 here, so work needs values.size()
    // elements and keeps no weight from an earlier cell.
    if (work != nullptr) work[k] = w;
  }
  if (weight_sum == 0) return s.missing;
  return value_sum / weight_sum;
}

double nearest_station_value(std::span<const double> xs, std::span<const double> ys,
                             std::span<const double> values, double valid_floor, double missing,
                             double* work, double x, double y) {
  double best_q = 1e20;
  std::size_t best = 0;
  for (std::size_t k = 1; k < values.size(); ++k) {
    // The negated comparison also skips a NaN, which a plain test for values below the floor would
    // let through. A skipped station leaves its element of work as it was.
    if (!(values[k] >= valid_floor)) continue;
    const double dx = xs[k] - x;
    const double dy = ys[k] - y;
    const double q = dx * dx + dy * dy;
    if (work != nullptr) work[k] = q;
    if (q <= best_q) {
      best_q = q;
      best = k;
    }
  }
  return best == 0 ? missing : values[best];
}

double lapse_rate_value(std::span<const double> xs, std::span<const double> ys,
                        std::span<const double> zs, std::span<const double> values,
                        double valid_floor, double missing, const lapse_settings& s, double x,
                        double y, double z) {
  double best_q = 1e20;
  std::size_t best = 0;
  for (std::size_t k = 1; k < values.size(); ++k) {
    if (!(values[k] >= valid_floor)) continue;
    const double dx = xs[k] - x;
    const double dy = ys[k] - y;
    const double q = dx * dx + dy * dy;
    if (q < best_q) {
      best_q = q;
      best = k;
    }
  }
  if (best == 0) return missing;
  const double v = values[best];
  if (s.p_type && v == 0) return 0;
  const double zs_k = zs[best];
  const double hi = s.inversion_height;
  if (s.upper_lapse <= -9998) return v + (z - zs_k) * s.lapse;
  // Each part of the path takes the rate of its own side of hi. With hi = 1000, lapse -0.0065 and
  // upper_lapse -0.005, a value of 10 at 500 becomes 10 - 3.25 - 2.5 = 4.25 at 1500; the return
  // below carries it back to 10.
  if (zs_k <= hi) {
    return z <= hi ? v + (z - zs_k) * s.lapse : v + (hi - zs_k) * s.lapse + (z - hi) * s.upper_lapse;
  }
  return z > hi ? v + (z - zs_k) * s.upper_lapse
                : v + (hi - zs_k) * s.upper_lapse + (z - hi) * s.lapse;
}

std::optional<double> bilinear_value(const std::array<int, 4>& corners,
                                     std::span<const double> xs, std::span<const double> ys,
                                     std::span<const double> values, double valid_floor, double x,
                                     double y) {
  std::array<int, 4> c = corners;
  for (int& k : c) {
    if (k != 0 && !(values[static_cast<std::size_t>(k)] >= valid_floor)) k = 0;
  }
  // One station in all four corners gives its value directly; it would otherwise fail the dx == 0
  // test below and come back empty.
  if (c[0] != 0 && c[0] == c[1] && c[0] == c[2] && c[0] == c[3]) {
    return values[static_cast<std::size_t>(c[0])];
  }
  if (c[0] == 0 || c[1] == 0 || c[2] == 0 || c[3] == 0) return std::nullopt;
  const auto at = [](std::span<const double> a, int k) { return a[static_cast<std::size_t>(k)]; };
  const double dx = at(xs, c[0]) - at(xs, c[1]);
  const double dy = at(ys, c[2]) - at(ys, c[1]);
  if (dx == 0 || dy == 0) return std::nullopt;
  // t runs from 0 at the left corners to 1 at the right ones, u from 0 at the upper corners to 1
  // at the lower ones. The spacing comes from three corners, so the fourth is taken to complete a
  // rectangle.
  const double t = (x - at(xs, c[1])) / dx;
  const double u = (y - at(ys, c[1])) / dy;
  return (1 - t) * (1 - u) * at(values, c[1]) + t * (1 - u) * at(values, c[0]) +
         (1 - t) * u * at(values, c[2]) + t * u * at(values, c[3]);
}

void scenario_day_factors(std::span<scenario_row> table, int month, int day, int days_previous,
                          int days_current) {
  const int c = month + 2;
  const int p = month == 1 ? 14 : month + 1;
  const int q = month == 12 ? 3 : month + 3;
  for (std::size_t r = 1; r < table.size(); ++r) {
    scenario_row& row = table[r];
    if (day <= 15) {
      const double u = days_previous;
      // The two weights add up to 1: after a month of 31 days, day 1 takes 16/31 of its own month
      // and 15/31 of the previous one, day 15 takes 30/31 and 1/31.
      row[15] = (day + u - 16) / u * row[c] + (16 - day) / u * row[p];
    } else {
      const double u = days_current;
      row[15] = (day - 15) / u * row[q] + (u - day + 15) / u * row[c];
    }
  }
}

double scenario_table_factor(std::span<const scenario_row> table, double x, double y) {
  if (table.size() <= 1) return 0;
  // Every row is a candidate, however far its point lies.
  double best_q = std::numeric_limits<double>::infinity();
  std::size_t best = 0;
  for (std::size_t r = 1; r < table.size(); ++r) {
    const double dx = table[r][1] - x;
    const double dy = table[r][2] - y;
    const double q = dx * dx + dy * dy;
    if (q <= best_q) {
      best_q = q;
      best = r;
    }
  }
  return best == 0 ? 0 : table[best][15];
}

}  // namespace meteo
