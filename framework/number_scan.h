// The number scanner shared by the readers of grid and stack files, the
// control file, time-series tables and key-value blocks.
//
// scan_int and scan_double read one number from the front of a text. What a
// reader accepts around the number differs from format to format; a
// scan_format states it by flags, so that every reader uses the same digits
// rules:
//   - a sign '+' or '-' may stand before the digits, never two signs ("+-5");
//   - decimal digits only unless `hex` is set ("0x10" reads as 0 followed by
//     the rest "x10");
//   - "nan", "inf" and "infinity" only with `non_finite`;
//   - a number beyond the range of the type is rejected (out_of_range set)
//     unless `saturate` is set, which gives what strtod gives (+-HUGE_VAL,
//     or 0 for an underflow);
//   - blanks before and after the number only with `surrounding_blanks`;
//   - anything behind the number (after the blanks, when those are allowed)
//     only with `trailing_rest`; `used` then tells where the number ended.
//
// Checks for what a reader does with a number once it has it:
//   - to_int_checked: a real number that becomes an integer (an index, a
//     count, a code, a day, a minute) must be finite and, truncated toward
//     zero, lie within the bounds the reader gives; casting any other value
//     would give an arbitrary integer.
//   - count_fits: a count or size taken from a file must lie between 0 and a
//     sane bound and may not ask for more items than the rest of the file
//     can hold, before anything is allocated for it.
// A reader that gets false ends with its own FATAL entry and code.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

struct scan_format {
  bool surrounding_blanks = false;
  bool trailing_rest = false;
  bool hex = false;
  bool non_finite = true;
  bool saturate = false;
};

struct scan_result {
  bool ok = false;
  // The digits form a number that the type cannot hold.
  bool out_of_range = false;
  // The number was negative (meaningful with out_of_range).
  bool negative = false;
  // Characters taken: up to the end of the number and, with
  // surrounding_blanks, the blanks behind it.
  std::size_t used = 0;
  explicit operator bool() const noexcept { return ok; }
};

// Blank characters for surrounding_blanks: space, tab, line feed, carriage
// return, vertical tab and form feed.
bool is_scan_blank(char c) noexcept;

scan_result scan_int(std::string_view text, std::int64_t& value, const scan_format& format = {});
scan_result scan_double(std::string_view text, double& value, const scan_format& format = {});
scan_result scan_float(std::string_view text, float& value, const scan_format& format = {});

// scan_int for a narrower integer type: a value outside its range is
// out_of_range (value unchanged).
template <typename Int>
scan_result scan_int(std::string_view text, Int& value, const scan_format& format = {}) {
  std::int64_t wide = 0;
  scan_result r = scan_int(text, wide, format);
  if (!r) return r;
  if (wide < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      wide > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
    r.ok = false;
    r.out_of_range = true;
    r.negative = wide < 0;
    return r;
  }
  value = static_cast<Int>(wide);
  return r;
}

// value truncated toward zero into target when value is finite and the
// truncated value lies within [low, high]; false (target unchanged)
// otherwise.
template <typename Int>
bool to_int_checked(double value, Int& target, Int low = std::numeric_limits<Int>::min(),
                    Int high = std::numeric_limits<Int>::max()) {
  static_assert(std::numeric_limits<Int>::is_integer && sizeof(Int) <= sizeof(std::int64_t));
  if (!std::isfinite(value)) return false;
  const double whole = std::trunc(value);
  // high + 1 as a double is exact for every type up to 32 bits and rounds to
  // 2^63 for 64 bits; "below it" is then exactly "at most high".
  if (whole < static_cast<double>(low) || !(whole < static_cast<double>(high) + 1.0)) return false;
  target = static_cast<Int>(whole);
  return true;
}

// value cut toward zero and limited to [low, high], for a caller that
// limits a cell, a row or a zone anyway: a value below low (or not a
// number) gives low, one at or above high gives high, so that a value far
// outside converts nothing an int cannot hold.
inline int clamp_to_int(double value, int low, int high) {
  if (!(value >= low)) return low;
  if (value >= high) return high;
  return static_cast<int>(value);
}

// True when 0 <= count <= max_count and count items of at least
// min_bytes_per_item bytes each fit into the bytes_left of a file.
bool count_fits(std::int64_t count, std::int64_t max_count, std::int64_t bytes_left,
                std::int64_t min_bytes_per_item);
