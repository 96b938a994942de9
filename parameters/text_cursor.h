// Reading numbers and words one after the other from the front of a text, as
// the stdio scan functions read them: blanks before a value are skipped and
// a value ends at the first character that cannot continue it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/number_scan.h"

class text_cursor {
 public:
  explicit text_cursor(std::string_view text) : rest_(text) {}

  template <typename Int>
  bool read_int(Int& value) {
    const scan_result r = scan_int(rest_, value, kFormat);
    if (!r) return false;
    rest_.remove_prefix(r.used);
    return true;
  }
  bool read_double(double& value) {
    const scan_result r = scan_double(rest_, value, kFormat);
    if (!r) return false;
    rest_.remove_prefix(r.used);
    return true;
  }
  // The next white-space delimited word; false when only blanks are left.
  bool read_word(std::string& word) {
    skip_blanks();
    std::size_t n = 0;
    while (n < rest_.size() && !is_scan_blank(rest_[n])) ++n;
    if (n == 0) return false;
    word.assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }
  void skip_blanks() {
    while (!rest_.empty() && is_scan_blank(rest_.front())) rest_.remove_prefix(1);
  }
  std::string_view rest() const { return rest_; }

 private:
  static constexpr scan_format kFormat{.surrounding_blanks = true, .trailing_rest = true};
  std::string_view rest_;
};
