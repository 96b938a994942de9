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
#pragma once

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
