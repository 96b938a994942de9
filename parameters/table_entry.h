// Reader of one entry of a parameter table in the control file.
//
// The land-use, multilayer land-use and soil tables write each class as
//
//     <code> <name> { key = value; key = v1 v2 v3; ... }
//
// A key is found at the first occurrence of its spelling in the entry text
// (case-sensitive). By default the spelling may stand anywhere, also inside a
// longer word; a table that needs whole keys asks for KeyMatch::whole_key,
// where the characters on both sides of the occurrence must not continue a
// key (letters, digits, "_", "*", "-"). The value text of a key is what lies
// between the first "=" after the occurrence and the first ";" after it (to
// the end of the text when no ";" follows).
//
// Single numbers are read the way a stream scan reads them: blanks skipped,
// the number ends at the first character that cannot continue it, no number
// gives 0; an integer is the integer written (digits before a decimal
// point). Lists are split with split_tokens at blanks, tabs, line ends, ";"
// and ","; every piece must be a whole number.
//
// Every failure throws TableEntryError with a short description: a missing
// key, a key whose "=" does not come before its ";", a list piece that is not
// a number, fewer numbers than asked for, a missing code or name or a name
// that is too long. The table readers turn it into their own fatal entry and
// code; this reader writes no diagnostics.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct TableEntryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class KeyMatch { anywhere, whole_key };

class TableEntry {
 public:
  // Separators of list values.
  static constexpr const char* kListSeparators = " \t\r\n;,";
  // Longest class name (the name field holds 200 characters with its end).
  static constexpr std::size_t kMaxNameLength = 199;

  explicit TableEntry(std::string text, KeyMatch match = KeyMatch::anywhere)
      : text_(std::move(text)), match_(match) {}

  const std::string& text() const { return text_; }
  // Keeps only the text from the first "{" on (all of it without "{").
  void keep_from_brace();

  // Position of the key's first occurrence, npos when absent.
  std::size_t find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != std::string::npos; }
  // Position of the key's last occurrence, npos when absent.
  std::size_t find_last(std::string_view key) const;
  // The value text of a present key. Throws when the key is absent or no
  // "=" stands between the key and its ";".
  std::string value_text(std::string_view key) const;
  // The same for the key's last occurrence (tables whose lists take the
  // last one).
  std::string last_value_text(std::string_view key) const;

  // Single values of a required key.
  double number(std::string_view key) const { return finite_number(key, value_text(key)); }
  int integer(std::string_view key) const { return leading_int(value_text(key)); }
  // Single values of an optional key: the fallback when the key is absent.
  double number_or(std::string_view key, double fallback) const;
  int integer_or(std::string_view key, int fallback) const;

  // The list of a required key: every piece a number.
  std::vector<double> numbers(std::string_view key) const;
  std::vector<int> integers(std::string_view key) const;
  // count numbers of a required key into out[1..count]; more pieces than
  // count are not read, fewer fail.
  void read_numbers(std::string_view key, double* out, int count) const;

  // Code (an integer) and name (the next word) from the start of the text.
  // Throws when either is missing or the name is longer than kMaxNameLength.
  void read_code_and_name(int& code, std::string& name) const;

  // Scanners of single numbers (see above).
  static double leading_double(std::string_view text);
  // leading_double of a key's value text; a value that is not finite
  // throws TableEntryError naming the key.
  static double finite_number(std::string_view key, std::string_view text);
  static int leading_int(std::string_view text);
  // A whole piece as a number; false when it is not one.
  static bool whole_double(const std::string& piece, double& value);

 private:
  // True when the occurrence at pos of a key of this length counts.
  bool whole_at(std::size_t pos, std::size_t length) const;
  std::string value_text_at(std::string_view key, std::size_t pos) const;

  std::string text_;
  KeyMatch match_;
};
