// Numbers of a storage content file's sections as their readers take them:
// counts, codes and indices that no int could hold are told apart from a
// number that is missing, and a state value that is not finite is told
// apart from one a run wrote.
//
// A run writes its counts as ints and its state values as finite numbers
// (storage_content::round_trip), so a count beyond the int range or a state
// value "nan" or "inf" comes from an edited or damaged file: the readers
// refuse it (71) before the run uses it, naming the file, the section, the
// value's place and the value as it stands in the file. "%d" would wrap
// such a count into another int (4294967296 reads as 0), and a state value
// that is not finite would spread through every step of the run.
#pragma once

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "framework/storage_content_file.h"

namespace storage_content {

// An int as "%d" reads it: white space (line ends included) skipped, an
// optional sign, the digits.
struct stored_int {
  enum class status { missing, read, beyond_int };
  status state = status::missing;
  int value = 0;
  std::string text;  // sign and digits as they stand in the file

  bool read() const { return state == status::read; }
  bool beyond_int() const { return state == status::beyond_int; }
};

namespace detail {
inline void take_int_text(stored_int& r) {
  std::string_view digits = r.text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return;
  std::string_view text = r.text;
  if (text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    r.state = stored_int::status::beyond_int;
  } else if (result.ec == std::errc() && result.ptr == text.data() + text.size()) {
    r.state = stored_int::status::read;
    r.value = value;
  }
}
}  // namespace detail

// The next int of the file from its position; the character after the
// digits stays unread.
inline stored_int scan_stored_int(std::FILE* file) {
  stored_int r;
  int c = std::fgetc(file);
  while (c != EOF && std::isspace(c)) c = std::fgetc(file);
  if (c == '+' || c == '-') {
    r.text += static_cast<char>(c);
    c = std::fgetc(file);
  }
  while (c != EOF && std::isdigit(c)) {
    r.text += static_cast<char>(c);
    c = std::fgetc(file);
  }
  if (c != EOF) std::ungetc(c, file);
  detail::take_int_text(r);
  return r;
}

// The int at the front of text (white space skipped); rest (may be null)
// gets the text after the digits.
inline stored_int parse_stored_int(std::string_view text, std::string_view* rest = nullptr) {
  stored_int r;
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) r.text += text[i++];
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) r.text += text[i++];
  if (rest != nullptr) *rest = text.substr(i);
  detail::take_int_text(r);
  return r;
}

// The FATAL text of a count, code or index beyond the int range.
inline std::string beyond_int_message(std::string_view section, const std::string& path,
                                      std::string_view what, const std::string& text) {
  return "the section [" + std::string(section) + "] of the storage content file " + path +
         " holds " + std::string(what) + " " + text + ", beyond the int range";
}

// A state value as a run writes it.
inline bool is_state_value(double value) { return std::isfinite(value); }

// The FATAL text of a state value that is not finite.
inline std::string not_finite_message(std::string_view section, const std::string& path,
                                      std::string_view what, double value) {
  return "the section [" + std::string(section) + "] of the storage content file " + path +
         " holds " + std::string(what) + " = " + round_trip(value) +
         ", not a finite number (a run writes none)";
}

}  // namespace storage_content
