#include "framework/control_file.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <type_traits>

#include "framework/number_scan.h"

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// First white-space delimited word of a line.
std::string_view first_word(std::string_view line) {
  const char* blanks = " \t\n\v\f\r";
  const std::size_t start = line.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  const std::size_t end = line.find_first_of(blanks, start);
  return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

void cut_comment(std::string& line) {
  const std::size_t mark = line.find('#');
  if (mark == std::string::npos) return;
  std::size_t end = mark;
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  line.erase(end);
}

bool ControlFile::open(const std::string& path) {
  close();
  path_ = path;
  in_.open(path, std::ios::in);
  size_ = 0;
  if (in_.is_open()) {
    in_.seekg(0, std::ios::end);
    const auto end = in_.tellg();
    size_ = end < 0 ? 0 : static_cast<std::int64_t>(end);
  }
  rewind();
  return in_.is_open();
}

bool ControlFile::close() {
  has_line_ = false;
  line_.clear();
  pos_ = 0;
  if (!in_.is_open()) return true;
  // Reading up to the end of the file sets the fail state; only a failure of
  // the close itself counts.
  in_.clear();
  in_.close();
  return !in_.fail();
}

void ControlFile::rewind() {
  has_line_ = false;
  line_.clear();
  pos_ = 0;
  terminated_ = false;
  if (!in_.is_open()) return;
  in_.clear();
  in_.seekg(0);
}

bool ControlFile::load_line() {
  has_line_ = false;
  if (!in_.is_open() || !std::getline(in_, line_)) {
    line_.clear();
    pos_ = 0;
    return false;
  }
  terminated_ = !in_.eof();
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  cut_comment(line_);
  pos_ = 0;
  first_nonblank_ = 0;
  while (first_nonblank_ < line_.size() && is_space(line_[first_nonblank_])) ++first_nonblank_;
  has_line_ = true;
  return true;
}

bool ControlFile::skip_space() {
  for (;;) {
    if (!has_line_ && !load_line()) return false;
    while (pos_ < line_.size() && is_space(line_[pos_])) ++pos_;
    if (pos_ < line_.size()) return true;
    has_line_ = false;
  }
}

bool ControlFile::skip_to_value() { return skip_space() && !header_at_position(); }

bool ControlFile::next_line(std::string& line, bool& terminated) {
  if (!has_line_ && !load_line()) return false;
  line = line_.substr(pos_);
  terminated = terminated_;
  has_line_ = false;
  return true;
}

bool ControlFile::seek_section(std::string_view keyword) {
  rewind();
  std::string line;
  bool terminated = false;
  while (next_line(line, terminated)) {
    // A keyword on a last line without line break leaves the file at its
    // end, which counts as not found.
    if (first_word(line) == keyword) return terminated;
  }
  return false;
}

// A value ends where its number ends; the rest of the line stays for the
// next scan ("12#note" and "12abc" read as 12). No value of the control file
// means "nan" or "inf", nor a number beyond the range of its type: such a
// value is not read, so the section reports it as unreadable.
constexpr scan_format kControlValueFormat{.trailing_rest = true, .non_finite = false};

template <typename T>
bool ControlFile::scan_integer(T& value) {
  if (!skip_to_value()) return false;
  const scan_result r =
      scan_int(std::string_view(line_).substr(pos_), value, kControlValueFormat);
  if (!r) return false;
  pos_ += r.used;
  return true;
}

template <typename T>
bool ControlFile::scan_floating(T& value) {
  if (!skip_to_value()) return false;
  const std::string_view rest = std::string_view(line_).substr(pos_);
  scan_result r;
  if constexpr (std::is_same_v<T, float>) {
    r = scan_float(rest, value, kControlValueFormat);
  } else {
    r = scan_double(rest, value, kControlValueFormat);
  }
  if (!r) return false;
  pos_ += r.used;
  return true;
}

bool ControlFile::scan(int& value) { return scan_integer(value); }
bool ControlFile::scan(long& value) { return scan_integer(value); }
bool ControlFile::scan(long long& value) { return scan_integer(value); }
bool ControlFile::scan(double& value) { return scan_floating(value); }
bool ControlFile::scan(float& value) { return scan_floating(value); }

bool ControlFile::scan(std::string& value) {
  if (!skip_to_value()) return false;
  return scan_word(value);
}

bool ControlFile::scan_word(std::string& value) {
  if (!skip_space()) return false;
  const std::size_t start = pos_;
  while (pos_ < line_.size() && !is_space(line_[pos_])) ++pos_;
  value.assign(line_, start, pos_ - start);
  return true;
}

int ControlFile::peek_char() {
  if (!has_line_ && !load_line()) return -1;
  if (pos_ < line_.size()) return static_cast<unsigned char>(line_[pos_]);
  return '\n';
}

std::string ControlFile::rest_of_line() {
  if (!has_line_) return {};
  has_line_ = false;
  return line_.substr(pos_);
}

std::int64_t ControlFile::bytes_left() {
  const std::int64_t in_line =
      has_line_ ? static_cast<std::int64_t>(line_.size() - std::min(pos_, line_.size())) : 0;
  if (!in_.is_open() || in_.eof() || in_.fail()) return in_line;
  const auto here = in_.tellg();
  if (here < 0) return in_line;
  return in_line + std::max<std::int64_t>(0, size_ - static_cast<std::int64_t>(here));
}

std::string ControlFile::next_token() {
  std::string token;
  if (!scan_word(token)) return {};
  if (token.size() > kMaxShownToken) token.resize(kMaxShownToken);
  return token;
}
