// Exact, order-independent sums of doubles across processes.
//
// A value is split into kBins parts, each a multiple of its bin's unit
// 2^(kLowestExponent + 40 k) and smaller than 2^40 units. Adding the parts
// bin by bin is exact for fewer than 2^13 summands (a bin sum stays below
// 2^53 units), so the bins of a sum are the same whatever the order in which
// the summands meet. `combine` then rounds the exact total once, correctly
// to nearest. A single value comes back unchanged, and the sum of two values
// equals their ordinary double sum. Parts below 2^kLowestExponent (about
// 4.5e-103) are dropped, so values below about 2e-87 lose their last bits;
// values of 2^(kLowestExponent + 40 kBins) and above (about 1.9e78) are not
// summed exactly.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstddef>
#include <utility>

namespace comm::exact {

constexpr int kBins = 15;
constexpr int kBinBits = 40;
constexpr int kLowestExponent = -340;

using bins = std::array<double, kBins>;

// The parts of v, lowest bin first.
inline bins split(double v) {
  bins b{};
  // The bins above the one that holds v's leading bit get a zero of v's
  // sign; the parts are cut from the top until nothing is left (a double's
  // 53 bits lie in at most three bins).
  int top = kBins - 1;
  if (v != 0.0 && std::isfinite(v)) {
    const int exponent = std::ilogb(v);
    top = exponent < kLowestExponent
              ? -1
              : std::min((exponent - kLowestExponent) / kBinBits, kBins - 1);
    for (int k = top + 1; k < kBins; ++k) b[static_cast<std::size_t>(k)] = std::copysign(0.0, v);
  }
  double rest = v;
  for (int k = top; k >= 0; --k) {
    const int e = kLowestExponent + kBinBits * k;
    // Scaling by a power of two and truncating are exact, and the part is
    // the leading bits of the rest, so the subtraction is exact too.
    const double part = std::ldexp(std::trunc(std::ldexp(rest, -e)), e);
    b[static_cast<std::size_t>(k)] = part;
    rest -= part;
    // A rest of exactly +0 gives +0 parts below, as the bins start.
    if (rest == 0.0 && !std::signbit(rest)) break;
  }
  return b;
}

// Adds the parts of v to the bins: the same as add(into, split(v)) for a
// finite non-zero v, but only the (at most three) bins that hold v's bits are
// touched, and the scaling is a multiplication by a power of two (exact in
// the bins' range), so that a cell loop can add every cell on its own.
inline void add_value(bins& into, double v);

// Adds the parts of another sum (exact, see above).
inline void add(bins& into, const bins& other) {
  for (int k = 0; k < kBins; ++k) into[static_cast<std::size_t>(k)] += other[static_cast<std::size_t>(k)];
}

namespace detail {
// 2^e for e in the range of normal doubles, exactly.
constexpr double power_of_two(int e) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
}
// 2^(kLowestExponent + kBinBits k) and its inverse, k = 0..kBins-1.
struct bin_units {
  std::array<double, kBins> unit{};
  std::array<double, kBins> inverse{};
};
constexpr bin_units make_units() {
  bin_units u;
  for (int k = 0; k < kBins; ++k) {
    u.unit[static_cast<std::size_t>(k)] = power_of_two(kLowestExponent + kBinBits * k);
    u.inverse[static_cast<std::size_t>(k)] = power_of_two(-(kLowestExponent + kBinBits * k));
  }
  return u;
}
constexpr int kHighestUnit = kLowestExponent + kBinBits * (kBins - 1);
static_assert(kLowestExponent >= -1022 && kHighestUnit <= 1023 && -kLowestExponent <= 1023 &&
                  -kHighestUnit >= -1022,
              "the bin units and their inverses are normal doubles");
inline constexpr bin_units kUnits = make_units();
inline const bin_units& units() { return kUnits; }
// The exponent of a finite non-zero v as std::ilogb gives it for a normal
// v; a subnormal v gets one below every bin's range (ilogb's would be too).
inline int exponent_of(double v) {
  const auto biased = static_cast<int>((std::bit_cast<std::uint64_t>(v) >> 52) & 0x7ff);
  return biased == 0 ? kLowestExponent - 1 - 52 : biased - 1023;
}
}  // namespace detail

inline void add_value(bins& into, double v) {
  if (v == 0.0) return;
  if (!std::isfinite(v)) {
    add(into, split(v));
    return;
  }
  const int exponent = detail::exponent_of(v);
  if (exponent < kLowestExponent) return;
  const int top = std::min((exponent - kLowestExponent) / kBinBits, kBins - 1);
  const detail::bin_units& u = detail::units();
  double rest = v;
  for (int k = top; k >= 0; --k) {
    const auto i = static_cast<std::size_t>(k);
    // |rest| < 2^(exponent + 1) and at least 2^(kLowestExponent): the scaled
    // values stay normal doubles, so both products are exact.
    const double part = std::trunc(rest * u.inverse[i]) * u.unit[i];
    into[i] += part;
    rest -= part;
    if (rest == 0.0) break;
  }
}

// Carries the high bits of every bin into the next higher bin, exactly, so
// that every bin but the highest holds fewer than 2^40 units again. After it
// the bins take another 2^13 - 1 summands (or sums of normalized bins)
// exactly. The total is unchanged.
inline void normalize(bins& b) {
  const detail::bin_units& u = detail::units();
  for (std::size_t k = 0; k + 1 < static_cast<std::size_t>(kBins); ++k) {
    // A bin is a multiple of its unit below 2^53 units: scaled by the next
    // bin's inverse unit it stays a normal double, so both products are
    // exact (the same as scaling with ldexp, for zeros and infinities too).
    const double carry = std::trunc(b[k] * u.inverse[k + 1]) * u.unit[k + 1];
    b[k] -= carry;
    b[k + 1] += carry;
  }
}

// The exact total of the bins rounded once to the nearest double: the
// partial sums of Shewchuk's algorithm, then the half-way correction.
inline double combine(const bins& b) {
  // Each bin adds at most one partial: a fixed array, no allocation.
  std::array<double, kBins> partials{};
  std::size_t count = 0;
  bool all_negative_zeros = true;
  for (int k = kBins - 1; k >= 0; --k) {
    double x = b[static_cast<std::size_t>(k)];
    // A zero bin changes neither the exact total nor its rounding.
    if (x == 0.0) {
      all_negative_zeros = all_negative_zeros && std::signbit(x);
      continue;
    }
    all_negative_zeros = false;
    std::size_t i = 0;
    for (std::size_t j = 0; j < count; ++j) {
      double y = partials[j];
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      const double hi = x + y;
      const double lo = y - (hi - x);
      if (lo != 0.0) partials[i++] = lo;
      x = hi;
    }
    count = i;
    partials[count++] = x;
  }
  // Bins that are all zero add up to -0 only when every one is -0.
  if (count == 0) return all_negative_zeros ? -0.0 : 0.0;
  std::size_t n = count;
  double hi = partials[--n];
  double lo = 0.0;
  while (n > 0) {
    const double x = hi;
    const double y = partials[--n];
    hi = x + y;
    const double yr = hi - x;
    lo = y - yr;
    if (lo != 0.0) break;
  }
  // Round half to even across the remaining partials: when the rest lies
  // exactly half-way, the next partial decides the direction.
  if (n > 0 && ((lo < 0.0 && partials[n - 1] < 0.0) || (lo > 0.0 && partials[n - 1] > 0.0))) {
    const double y = lo * 2.0;
    const double x = hi + y;
    if (y == x - hi) hi = x;
  }
  return hi;
}

}  // namespace comm::exact
