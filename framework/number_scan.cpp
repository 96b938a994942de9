// One number from the front of a text, by the rules of number_scan.h.
#include "framework/number_scan.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

bool is_scan_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

namespace {

// The text of a number between its sign and its end: [begin, end) of the
// whole text, the sign and whether a hexadecimal prefix was taken.
struct number_span {
  std::size_t start = 0;   // first character of the number (its sign)
  std::size_t digits = 0;  // first character behind sign and "0x"
  bool negative = false;
  bool hex = false;
};

// Skips leading blanks when allowed and reads the sign; false when the text
// holds no room for a number (empty, or two signs).
bool begin_number(std::string_view text, const scan_format& format, number_span& span) {
  std::size_t i = 0;
  if (format.surrounding_blanks) {
    while (i < text.size() && is_scan_blank(text[i])) ++i;
  }
  span.start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    span.negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || text[i] == '+' || text[i] == '-') return false;
  if (format.hex && i + 2 < text.size() && text[i] == '0' &&
      (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    span.hex = true;
    i += 2;
  }
  span.digits = i;
  return true;
}

// Ends the scan at `stop`: takes trailing blanks when allowed and rejects a
// rest when it is not allowed.
scan_result finish(std::string_view text, std::size_t stop, const scan_format& format,
                   scan_result r) {
  if (format.surrounding_blanks) {
    while (stop < text.size() && is_scan_blank(text[stop])) ++stop;
  }
  r.used = stop;
  if (stop < text.size() && !format.trailing_rest) {
    r.ok = false;
    r.out_of_range = false;
    return r;
  }
  return r;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <typename Real>
scan_result scan_real(std::string_view text, Real& value, const scan_format& format) {
  scan_result r;
  number_span span;
  if (!begin_number(text, format, span)) return r;
  r.negative = span.negative;
  const char* first = text.data() + span.digits;
  const char* last = text.data() + text.size();
  if (!format.non_finite && span.digits < text.size() && is_alpha(text[span.digits]) &&
      !span.hex) {
    return r;  // "nan", "inf": letters where digits must stand
  }
  Real parsed{};
  const auto fmt = span.hex ? std::chars_format::hex : std::chars_format::general;
  const auto result = std::from_chars(first, last, parsed, fmt);
  if (result.ec == std::errc::invalid_argument) return r;
  const std::size_t stop = static_cast<std::size_t>(result.ptr - text.data());
  if (result.ec == std::errc::result_out_of_range) {
    r.out_of_range = true;
    if (!format.saturate) {
      r.used = stop;
      return r;
    }
    // What strtod gives: +-HUGE_VAL for an overflow, 0 for an underflow.
    const std::string digits(text.substr(span.start, stop - span.start));
    const double strtod_value = std::strtod(digits.c_str(), nullptr);
    parsed = static_cast<Real>(span.negative ? -std::fabs(strtod_value) : std::fabs(strtod_value));
    r.out_of_range = false;
  } else if (span.negative) {
    parsed = -parsed;
  }
  r.ok = true;
  r = finish(text, stop, format, r);
  if (r.ok) value = parsed;
  return r;
}

}  // namespace

scan_result scan_int(std::string_view text, std::int64_t& value, const scan_format& format) {
  scan_result r;
  number_span span;
  if (!begin_number(text, format, span)) return r;
  r.negative = span.negative;
  const char* first = text.data() + span.digits;
  const char* last = text.data() + text.size();
  std::uint64_t magnitude = 0;
  const auto result = std::from_chars(first, last, magnitude, span.hex ? 16 : 10);
  if (result.ec == std::errc::invalid_argument) return r;
  const std::size_t stop = static_cast<std::size_t>(result.ptr - text.data());
  const std::uint64_t limit = span.negative
                                  ? std::uint64_t{1} << 63
                                  : static_cast<std::uint64_t>(
                                        std::numeric_limits<std::int64_t>::max());
  if (result.ec == std::errc::result_out_of_range || magnitude > limit) {
    r.out_of_range = true;
    r.used = stop;
    return r;
  }
  const std::int64_t parsed =
      span.negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  r.ok = true;
  r = finish(text, stop, format, r);
  if (r.ok) value = parsed;
  return r;
}

scan_result scan_double(std::string_view text, double& value, const scan_format& format) {
  return scan_real(text, value, format);
}

scan_result scan_float(std::string_view text, float& value, const scan_format& format) {
  return scan_real(text, value, format);
}

bool count_fits(std::int64_t count, std::int64_t max_count, std::int64_t bytes_left,
                std::int64_t min_bytes_per_item) {
  if (count < 0 || count > max_count) return false;
  if (min_bytes_per_item <= 0) return true;
  if (bytes_left < 0) return count == 0;
  return count <= bytes_left / min_bytes_per_item;
}
