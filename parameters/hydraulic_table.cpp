// Building the hydraulic table of a soil layer and its three lookups.
#include "parameters/hydraulic_table.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

// Smallest index j in 2..30 with values[j] <= x, for values decreasing with
// the index and values[30] <= x < values[1]. The bracket is j - 1, j. The
// search takes the same five halvings for every x and selects without
// branches, so random water contents cost no mispredicted jumps.
int first_at_or_below(const std::array<double, HydraulicTable::kLast + 1>& values, double x) {
  const double* first = values.data() + 2;
  int length = HydraulicTable::kLast - 1;  // indices 2..30
  while (length > 1) {
    const int half = length / 2;
    first = first[half - 1] > x ? first + half : first;
    length -= half;
  }
  return static_cast<int>(first - values.data()) + (*first > x ? 1 : 0);
}

// Smallest index j in 2..30 with x <= values[j], for values increasing with
// the index and values[1] < x <= values[30]; branch-free as above.
int first_at_or_above(const std::array<double, HydraulicTable::kLast + 1>& values, double x) {
  const double* first = values.data() + 2;
  int length = HydraulicTable::kLast - 1;
  while (length > 1) {
    const int half = length / 2;
    // An index step, not a choice between two pointers: the compiler keeps
    // this without a jump.
    first += static_cast<std::ptrdiff_t>(first[half - 1] < x) * half;
    length -= half;
  }
  return static_cast<int>(first - values.data()) + (*first < x ? 1 : 0);
}

// Bin of a positive suction: a quarter octave each, from 2^-12 m (bin 0
// holds everything below) to 2^10 m (the last bin everything above).
int suction_bin(double psi) {
  constexpr std::int64_t kFirst = (1023 - 12) << 2;
  const std::int64_t key = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(psi) >> 50) - kFirst;
  return static_cast<int>(std::clamp<std::int64_t>(key, 0, HydraulicTable::kSuctionBins));
}

// Lower edge of suction bin b (b >= 1).
double suction_bin_floor(int b) {
  constexpr std::uint64_t kFirst = (1023 - 12) << 2;
  return std::bit_cast<double>((kFirst + static_cast<std::uint64_t>(b)) << 50);
}

// first_at_or_above from a start index, for increasing values with
// values[1] < x <= values[30].
int step_to_at_or_above(const std::array<double, HydraulicTable::kLast + 1>& values, double x,
                        int j) {
  j = std::clamp(j, 2, HydraulicTable::kLast);
  while (j < HydraulicTable::kLast && values[j] < x) ++j;
  while (j > 2 && values[j - 1] >= x) --j;
  return j;
}

}  // namespace

void HydraulicTable::build_index() {
  const double low = theta_at_suction[kLast];
  const double high = theta_at_suction[1];
  content_bin_origin = low;
  content_bin_scale = high > low ? kContentBins / (high - low) : 0.0;
  for (int b = 0; b <= kContentBins; ++b) {
    const double edge = content_bin_scale > 0 ? low + (b + 1) / content_bin_scale : high;
    content_bin_start[static_cast<std::size_t>(b)] =
        static_cast<unsigned char>(edge < high ? first_at_or_below(theta_at_suction, edge) : 2);
  }
  for (int b = 0; b <= kSuctionBins; ++b) {
    const double edge = b == 0 ? 0.0 : suction_bin_floor(b);
    suction_bin_start[static_cast<std::size_t>(b)] = static_cast<unsigned char>(
        edge <= suction_points[1] ? 2
        : edge >= suction_points[kLast] ? kLast
                                        : first_at_or_above(suction_points, edge));
  }
}

double HydraulicTable::effective_saturation(double psi, double alpha, double n, double m) {
  return std::pow(1.0 / (1.0 + std::pow(alpha * psi, n)), m);
}

double HydraulicTable::relative_conductivity(double se, double m, double tau) {
  const double inner = 1.0 - std::pow(1.0 - std::pow(se, 1.0 / m), m);
  return std::pow(se, tau) * inner * inner;
}

void HydraulicTable::build_hydraulic_table(double theta_sat, double theta_res, double alpha,
                                           double n, double m, double tau) {
  suction_points = kSuctions;
  theta_at_suction[0] = theta_sat;
  theta_points[0] = theta_sat;
  theta_points[1] = theta_sat;
  conductivity_points[0] = 1.0;
  for (int i = 1; i < kLast; ++i) {
    const double se = effective_saturation(kSuctions[i], alpha, n, m);
    const double theta = theta_res + (theta_sat - theta_res) * se;
    theta_at_suction[i] = theta;
    theta_points[i] = theta;
    conductivity_points[i] = relative_conductivity(se, m, tau);
  }
  theta_points[1] = theta_sat;
  theta_at_suction[kLast] = theta_res;
  theta_points[kLast] = theta_res;
  conductivity_points[kLast] = 0.0;
  build_index();
}

double HydraulicTable::suction_from_theta(double theta) const {
  int bracket = 0;
  return suction_from_theta(theta, bracket);
}

double HydraulicTable::conductivity_from_theta(double theta_max, double theta) const {
  int bracket = 0;
  return conductivity_from_theta(theta_max, theta, bracket);
}

double HydraulicTable::theta_from_suction(double psi) const {
  if (psi >= suction_points[kLast]) return theta_at_suction[kLast];
  if (!(psi > 0.0)) return theta_at_suction[0];  // at or below 0 (and NaN): saturated
  // The bracket k = hi - 1, hi with psi in (suction_points[k], suction_points[hi]]
  // (suction_points[1] = 0 < psi).
  const int hi = step_to_at_or_above(
      suction_points, psi, suction_bin_start[static_cast<std::size_t>(suction_bin(psi))]);
  const int k = hi - 1;
  const double width = suction_points[hi] - suction_points[k];
  // A bracket narrower than 1 mm gives the value at its smaller suction
  // (selected, not branched on).
  const double share = width < 0.001 ? 0.0 : (psi - suction_points[k]) / width;
  return theta_at_suction[k] + share * (theta_at_suction[hi] - theta_at_suction[k]);
}
