// Reader of one entry of a parameter table (key and value syntax, lists,
// code and name). Throws TableEntryError; writes nothing.
#include "parameters/table_entry.h"

#include <climits>
#include <cmath>

#include "framework/number_scan.h"
#include "services/key_value_blocks.h"

namespace {

// Finds a key in the text of one table entry, cuts out the value text behind it and turns that
// text into numbers, lists or words. find and find_last choose the occurrence, both with the help
// of whole_at; value_text_at cuts the text, and the number readers work on the piece they are
// handed. Only keep_from_brace changes the stored text, so keys may be asked for in any order and
// repeatedly. Code and name stand before the brace and have to be read before keep_from_brace
// drops them.
constexpr auto npos = std::string::npos;

// Under whole_key these characters next to a hit reject it: "min" is not found in "min_conc".
bool continues_key(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '*' || c == '-';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

void TableEntry::keep_from_brace() {
  const std::size_t brace = text_.find('{');
  // "7 pine { LAI = 3; }" becomes "{ LAI = 3; }", so a class name can no longer match a key.
  // Without a brace the text stays whole.
  if (brace != npos) text_.erase(0, brace);
}

bool TableEntry::whole_at(std::size_t pos, std::size_t length) const {
  if (match_ == KeyMatch::anywhere) return true;
  // A hit at position 0 has no character before it; the test on pos comes first and keeps pos - 1
  // from wrapping around.
  const bool before_ok = pos == 0 || !continues_key(text_[pos - 1]);
  const std::size_t end = pos + length;
  const bool after_ok = end >= text_.size() || !continues_key(text_[end]);
  return before_ok && after_ok;
}

std::size_t TableEntry::find(std::string_view key) const {
  // std::string finds an empty key at every position, so it is declared absent here.
  if (key.empty()) return npos;
  // After a rejected hit the search goes on one character later. For the whole key "z0" in "zz0 z0
  // = 1" the hit at 1 fails because of the "z" before it, and the hit at 4 counts.
  std::size_t pos = text_.find(key);
  while (pos != npos && !whole_at(pos, key.size())) pos = text_.find(key, pos + 1);
  return pos;
}

std::size_t TableEntry::find_last(std::string_view key) const {
  if (key.empty()) return npos;
  std::size_t pos = text_.rfind(key);
  while (pos != npos && !whole_at(pos, key.size())) {
    // At position 0 the search has to end here: pos - 1 would wrap to npos, and rfind would start
    // again from the end of the text without ever finishing.
    pos = pos == 0 ? npos : text_.rfind(key, pos - 1);
  }
  return pos;
}

std::string TableEntry::value_text(std::string_view key) const {
  return value_text_at(key, find(key));
}

std::string TableEntry::last_value_text(std::string_view key) const {
  return value_text_at(key, find_last(key));
}

std::string TableEntry::value_text_at(std::string_view key, std::size_t pos) const {
  if (pos == npos) throw TableEntryError("key \"" + std::string(key) + "\" not found");
  const std::size_t end = text_.find(';', pos);
  const std::size_t equals = text_.find('=', pos);
  // In "a; b = 2;" the key "a" has its ";" at 1 and the next "=" at 5. The comparison makes this
  // an error instead of returning the value of b.
  if (equals == npos || (end != npos && equals > end)) {
    throw TableEntryError("key \"" + std::string(key) + "\" has no \"=\" before its \";\"");
  }
  const std::size_t stop = end == npos ? text_.size() : end;
  // The blanks around the value stay in the text, and "key =;" gives an empty string.
  return text_.substr(equals + 1, stop - equals - 1);
}

double TableEntry::number_or(std::string_view key, double fallback) const {
  // The fallback stands in for an absent key only. A key that is present without its "=" still
  // throws.
  return has(key) ? number(key) : fallback;
}

int TableEntry::integer_or(std::string_view key, int fallback) const {
  return has(key) ? integer(key) : fallback;
}

std::vector<double> TableEntry::numbers(std::string_view key) const {
  std::vector<std::string> pieces;
  split_tokens(value_text(key), kListSeparators, pieces);
  std::vector<double> values;
  values.reserve(pieces.size());
  for (const std::string& piece : pieces) {
    double value = 0;
    if (!whole_double(piece, value)) {
      throw TableEntryError("value \"" + piece + "\" of key \"" + std::string(key) +
                            "\" is not a number");
    }
    values.push_back(value);
  }
  return values;
}

std::vector<int> TableEntry::integers(std::string_view key) const {
  const std::vector<double> values = numbers(key);
  std::vector<int> result;
  result.reserve(values.size());
  for (double v : values) {
    // Written as a negated range so that nan would fail too. The limits lie one beyond int because
    // the cast drops the fraction: 2147483647.5 passes and gives 2147483647, while 2147483648 is
    // refused before a cast that would be undefined.
    if (!(v > double(INT_MIN) - 1 && v < double(INT_MAX) + 1)) {
      throw TableEntryError("value of key \"" + std::string(key) + "\" is not an integer");
    }
    result.push_back(static_cast<int>(v));  // the digits before a decimal point
  }
  return result;
}

void TableEntry::read_numbers(std::string_view key, double* out, int count) const {
  const std::vector<double> values = numbers(key);
  if (static_cast<int>(values.size()) < count) {
    throw TableEntryError("key \"" + std::string(key) + "\" has " + std::to_string(values.size()) +
                          " values, " + std::to_string(count) + " needed");
  }
  // The output counts from 1: out needs count + 1 elements and out[0] is not touched. The size
  // check above comes first, so a short list leaves out unchanged.
  for (int i = 0; i < count; ++i) out[i + 1] = values[i];
}

void TableEntry::read_code_and_name(int& code, std::string& name) const {
  int value = 0;
  const scan_result r =
      scan_int(text_, value, {.surrounding_blanks = true, .trailing_rest = true});
  if (!r) throw TableEntryError("no code at the start of the entry");
  // The code is handed over before the name is checked; name changes only when everything has
  // passed.
  code = value;
  std::size_t pos = r.used;
  while (pos < text_.size() && is_blank(text_[pos])) ++pos;
  // The name runs to the next blank, so a "{" has to be set off from it by one.
  std::size_t stop = pos;
  while (stop < text_.size() && !is_blank(text_[stop])) ++stop;
  if (stop == pos) throw TableEntryError("no name after the code");
  if (stop - pos > kMaxNameLength) {
    throw TableEntryError("name longer than " + std::to_string(kMaxNameLength) + " characters");
  }
  name = text_.substr(pos, stop - pos);
}

double TableEntry::leading_double(std::string_view text) {
  double value = 0;
  const scan_result r = scan_double(
      text, value, {.surrounding_blanks = true, .trailing_rest = true, .saturate = true});
  // Text without a number gives 0 and no error, so finite_number lets it pass as 0.
  return r ? value : 0.0;
}

// A number that is not finite ("nan", "inf", or beyond the double range) is
// no value of a table: the entry fails as with an unreadable value.
double TableEntry::finite_number(std::string_view key, std::string_view text) {
  const double value = leading_double(text);
  if (std::isfinite(value)) return value;
  std::vector<std::string> words;
  split_tokens(std::string(text), kListSeparators, words);
  throw TableEntryError("value " + (words.empty() ? std::string() : words[0]) + " of key \"" +
                        std::string(key) + "\" is not a finite number");
}

int TableEntry::leading_int(std::string_view text) {
  // Read with 64 bits and then clamped, so 3000000000 gives INT_MAX instead of overflowing.
  std::int64_t value = 0;
  const scan_result r =
      scan_int(text, value, {.surrounding_blanks = true, .trailing_rest = true});
  // A number too large even for 64 bits is clamped by its sign. This is tested before the general
  // failure, which gives 0.
  if (r.out_of_range) return r.negative ? INT_MIN : INT_MAX;
  if (!r) return 0;
  if (value < INT_MIN) return INT_MIN;
  if (value > INT_MAX) return INT_MAX;
  return static_cast<int>(value);
}

bool TableEntry::whole_double(const std::string& piece, double& value) {
  return static_cast<bool>(scan_double(piece, value, {.non_finite = false}));
}
