#include "services/key_value_blocks.h"

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "framework/number_scan.h"

namespace {

constexpr auto npos = std::string::npos;

// The separators of list values.
const char* const kListSeparators = "\t ;,";

// Position of the double quote that closes a quoted token opened at `start`,
// or npos when it is never closed. A quote preceded by a single backslash is
// escaped; one preceded by two backslashes closes the token.
std::size_t closing_quote(const std::string& text, std::size_t start) {
  std::size_t search = start + 1;
  for (;;) {
    const std::size_t q = text.find('"', search);
    if (q == npos) return npos;
    // q > start, and text[start] is the opening quote, so a backslash in front
    // of q means q - 1 > start and text[q - 2] is inside the token.
    if (text[q - 1] == '\\' && text[q - 2] != '\\') {
      search = q + 1;
      continue;
    }
    return q;
  }
}

// The value text of the item whose key occurrence starts at `key_pos`: what
// lies between the first "=" and the first ";" behind that position. Without
// a ";" behind the "=" it runs to the end of the block; without any "=" it
// starts at the key itself.
std::string value_text(const std::string& block, std::size_t key_pos) {
  const std::size_t eq = block.find('=', key_pos);
  const std::size_t semi = block.find(';', key_pos);
  std::size_t begin;
  std::size_t end;
  if (eq == npos) {
    begin = key_pos;
    end = semi == npos ? block.size() : semi;
  } else {
    begin = eq + 1;
    end = (semi != npos && semi > eq) ? semi : block.size();
  }
  return block.substr(begin, end - begin);
}

// One value of the target's type taken from `text` as formatted input takes
// it: leading white space is skipped, the number ends where its digits end,
// a failed number gives 0, an out-of-range number the nearest bound of its
// type, and a blank text leaves the target unchanged.
// A number followed by an exponent mark that has no digits ("1e", "2.5e+")
// fails as a whole, as formatted input takes the mark into the number.
constexpr scan_format kBlockValueFormat{.trailing_rest = true, .non_finite = false};

template <class T>
void convert_scalar(const std::string& full_text, T& target) {
  if constexpr (std::is_arithmetic_v<T>) {
    const std::size_t start = full_text.find_first_not_of(" \t\n\v\f\r");
    if (start == npos) return;
    const std::string_view text = std::string_view(full_text).substr(start);
    T value{};
    scan_result r;
    if constexpr (std::is_floating_point_v<T>) {
      r = scan_double(text, value, kBlockValueFormat);
      if (r && r.used < text.size() && (text[r.used] == 'e' || text[r.used] == 'E')) {
        r.ok = false;
      }
    } else {
      r = scan_int(text, value, kBlockValueFormat);
    }
    if (!r && r.out_of_range && std::is_floating_point_v<T>) {
      // An underflow gives what strtod gives (0 or a subnormal), an
      // overflow the largest finite value.
      scan_format saturating = kBlockValueFormat;
      saturating.saturate = true;
      double v = 0;
      scan_double(text, v, saturating);
      if (std::isfinite(v)) {
        target = static_cast<T>(v);
        return;
      }
    }
    if (r) {
      target = value;
    } else if (r.out_of_range) {
      target = r.negative ? std::numeric_limits<T>::lowest() : std::numeric_limits<T>::max();
    } else {
      target = T{};
    }
  } else {
    std::istringstream in(full_text);
    in.imbue(std::locale::classic());
    in >> target;
  }
}

std::size_t find_key_first(const std::string& block, const std::string& key) {
  const std::size_t pos = block.find(key);
  if (pos == npos) throw std::out_of_range("key \"" + key + "\" not found in block");
  return pos;
}

bool is_blank_token(const std::string& token) {
  return token.find_first_not_of(" \t\n\v\f\r") == npos;
}

template <class T>
int read_key_list(const std::string& block, const std::string& key, std::vector<T>& values) {
  if (block.find(key) == npos) return 0;
  const std::size_t pos = block.rfind(key);
  std::vector<std::string> tokens;
  split_tokens(value_text(block, pos), kListSeparators, tokens);
  for (const std::string& token : tokens) {
    // A token made only of line breaks (and similar white space) holds no
    // value; every value written still gives exactly one element.
    if (is_blank_token(token)) continue;
    T value{};
    convert_scalar(token, value);
    values.push_back(value);
  }
  return static_cast<int>(values.size());
}

}  // namespace

int split_tokens(const std::string& text, const std::string& separators,
                 std::vector<std::string>& tokens) {
  const bool quotes_separate = separators.find('"') != npos;
  std::size_t start = text.find_first_not_of(separators);
  while (start != npos) {
    std::size_t last;  // position of the token's last character
    if (text[start] == '"' && !quotes_separate) {
      const std::size_t close = closing_quote(text, start);
      last = close == npos ? text.size() - 1 : close;
    } else {
      const std::size_t end = text.find_first_of(separators, start);
      last = (end == npos ? text.size() : end) - 1;
    }
    tokens.push_back(text.substr(start, last - start + 1));
    // The character right behind a token is always passed over.
    const std::size_t next = last + 2;
    start = next >= text.size() ? npos : text.find_first_not_of(separators, next);
  }
  return static_cast<int>(tokens.size());
}

std::string block_body(std::string& text) {
  const std::size_t open = text.find('{');
  if (open == npos) throw std::out_of_range("block_body: no \"{\" in the block text");
  const std::size_t close = text.find('}', open);
  std::string body =
      close == npos ? text.substr(open + 1) : text.substr(open + 1, close - open);
  // The text is cut behind its first "}", even one that stands before the "{".
  const std::size_t first_close = text.find('}');
  text = first_close == npos ? std::string() : text.substr(first_close + 1);
  return body;
}

void read_key_string(const std::string& block, const std::string& key, std::string& target) {
  convert_scalar(value_text(block, find_key_first(block, key)), target);
}

void read_key_int(const std::string& block, const std::string& key, std::int32_t& target) {
  convert_scalar(value_text(block, find_key_first(block, key)), target);
}

void read_key_double(const std::string& block, const std::string& key, double& target) {
  convert_scalar(value_text(block, find_key_first(block, key)), target);
}

int read_key_double_list(const std::string& block, const std::string& key,
                         std::vector<double>& values) {
  return read_key_list(block, key, values);
}

int read_key_int_list(const std::string& block, const std::string& key,
                      std::vector<std::int32_t>& values) {
  return read_key_list(block, key, values);
}
