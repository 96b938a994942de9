// Water retention and relative hydraulic conductivity of one soil layer,
// tabulated at 30 fixed suctions.
//
// The retention curve is the van Genuchten form
//     Se(psi) = (1 / (1 + (alpha psi)^n))^m,  theta = theta_r + (theta_s - theta_r) Se
// and the relative conductivity the Mualem form
//     Kr = Se^tau (1 - (1 - Se^(1/m))^m)^2.
// The last point (150 m) is forced to theta_r and Kr = 0. The soil model
// converts between water content, suction and relative conductivity only
// through the three lookups, which interpolate linearly between the points.
//
// Arrays (indices 0..30):
//   suction_points       [0] = 0, [1..30] the fixed suctions in metres
//   theta_at_suction     [0] = theta_s, [1..29] theta(psi_i), [30] = theta_r
//   theta_points         the same water contents ([0] = [1] = theta_s)
//   conductivity_points  [0] = [1] = 1, [1..29] Kr(psi_i), [30] = 0
//
// The table is a plain value (no heap storage); the lookups are const,
// allocate nothing and may be called from any number of threads at once.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

struct HydraulicTable {
  static constexpr int kLast = 30;  // last index of every array
  static constexpr std::array<double, kLast + 1> kSuctions = {
      0,   0,   0.0005, 0.001, 0.002, 0.005, 0.007, 0.01, 0.02, 0.03, 0.05,
      0.07, 0.1, 0.15,  0.2,   0.3,   0.4,   0.6,   0.8,  1.2,  1.6,  2.6,
      3.45, 6.9, 20,    35,    50,    75,    100,   125,  150};

  std::array<double, kLast + 1> suction_points{};
  std::array<double, kLast + 1> theta_at_suction{};
  std::array<double, kLast + 1> theta_points{};
  std::array<double, kLast + 1> conductivity_points{};

  // Constant-time start of the bracket searches, built with the table: the
  // water contents from theta_r to theta_s in kContentBins equal bins (fine
  // enough that most bins hold no table point, so a lookup usually takes
  // its bracket at the first comparison), and
  // the suctions in bins of a quarter octave (the top bits of the double).
  // Each bin holds the bracket of its upper edge; a lookup starts there and
  // steps over the few table points inside its bin, so it finds exactly the
  // bracket the binary search finds. Tables filled by hand (without
  // build_hydraulic_table) have empty bins and step from the first bracket.
  static constexpr int kContentBins = 255;
  static constexpr int kSuctionBins = 88;
  std::array<unsigned char, kContentBins + 1> content_bin_start{};
  std::array<unsigned char, kSuctionBins + 1> suction_bin_start{};
  double content_bin_origin = 0;
  double content_bin_scale = 0;  // bins per unit of water content

  // Fills the four arrays from the layer's parameters (m is the van
  // Genuchten m, usually 1 - 1/n; tau the Mualem pore-connectivity exponent).
  void build_hydraulic_table(double theta_sat, double theta_res, double alpha, double n,
                             double m, double tau);

  // Suction (m) of a water content: 150 at or below theta_r, 0 at or above
  // theta_s, else linear between the bracketing points.
  double suction_from_theta(double theta) const;
  // The same suction, searching the bracket only when theta has left the
  // one of the previous lookup: bracket holds that bracket's upper index
  // (2..30; anything else means none) and is updated. Callers that look up
  // nearby contents of one layer again and again (the flux limit's
  // search) keep one bracket per layer. The water contents never rise
  // with the suction, so a content has exactly one such bracket and the
  // result is the plain lookup's to the last bit.
  double suction_from_theta(double theta, int& bracket) const {
    if (theta <= theta_at_suction[kLast]) return suction_points[kLast];
    if (theta >= theta_at_suction[1]) return 0.0;
    if (std::isnan(theta)) return theta;
    int j = bracket;
    // theta_at_suction[j] <= theta < theta_at_suction[j - 1] names the
    // smallest j with theta_at_suction[j] <= theta, which the search returns.
    if (!(j >= 2 && j <= kLast && theta_at_suction[at(j)] <= theta &&
          theta < theta_at_suction[at(j - 1)])) {
      j = step_to_at_or_below(theta_at_suction, theta, content_start(theta));
      bracket = j;
    }
    const std::size_t hi = at(j), lo = at(j - 1);
    return suction_points[hi] + (theta - theta_at_suction[hi]) /
                                    (theta_at_suction[lo] - theta_at_suction[hi]) *
                                    (suction_points[lo] - suction_points[hi]);
  }
  // Relative conductivity (0..1) of min(theta, theta_max).
  double conductivity_from_theta(double theta_max, double theta) const;
  // The same with a bracket kept between lookups, as suction_from_theta
  // keeps it.
  double conductivity_from_theta(double theta_max, double theta, int& bracket) const {
    const double t = theta < theta_max ? theta : theta_max;
    if (theta_points[kLast] > t) return conductivity_points[kLast];
    if (t >= theta_points[1]) return 1.0;
    if (std::isnan(t)) return t;
    int j = bracket;
    if (!(j >= 2 && j <= kLast && theta_points[at(j)] <= t && t < theta_points[at(j - 1)])) {
      j = step_to_at_or_below(theta_points, t, content_start(t));
      bracket = j;
    }
    const std::size_t hi = at(j), lo = at(j - 1);
    return conductivity_points[hi] + (t - theta_points[hi]) /
                                         (theta_points[lo] - theta_points[hi]) *
                                         (conductivity_points[lo] - conductivity_points[hi]);
  }
  // Water content at a suction (m): theta_s at or below 0, theta_r at or
  // above 150. Brackets narrower than 1 mm (below 1 mm suction) are not
  // interpolated: they give the value at their smaller suction.
  double theta_from_suction(double psi) const;

  // Fills the two bin indices from the arrays (build_hydraulic_table does).
  void build_index();
  // Start of the bracket search of a water content between theta_r and
  // theta_s.
  int content_start(double theta) const {
    const double b = (theta - content_bin_origin) * content_bin_scale;
    const int i = b < 0 ? 0 : b > kContentBins ? kContentBins : static_cast<int>(b);
    return content_bin_start[static_cast<std::size_t>(i)];
  }

  // Smallest j in 2..30 with values[j] <= x, for values decreasing with the
  // index and values[30] <= x < values[1], stepped to from the start index
  // j (any index; the content index gives one at most a few points away).
  static int step_to_at_or_below(const std::array<double, kLast + 1>& values, double x, int j) {
    j = j < 2 ? 2 : j > kLast ? kLast : j;
    while (j < kLast && values[at(j)] > x) ++j;
    while (j > 2 && values[at(j - 1)] <= x) --j;
    return j;
  }

  // Closed forms of the curves, as used to build the table.
  static constexpr std::size_t at(int i) { return static_cast<std::size_t>(i); }
  static double effective_saturation(double psi, double alpha, double n, double m);
  static double relative_conductivity(double se, double m, double tau);
};
