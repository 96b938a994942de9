#include "framework/control_file.h"

#include <cctype>
#include <charconv>

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

bool ControlFile::next_line(std::string& line, bool& terminated) {
  if (!has_line_ && !load_line()) return false;
  line = line_.substr(pos_);
  terminated = terminated_;
  has_line_ = false;
  return true;
}

template <typename T>
bool ControlFile::scan_integer(T& value) {
  if (!skip_space()) return false;
  const std::size_t start = pos_;
  std::size_t i = start;
  if (line_[i] == '+' || line_[i] == '-') ++i;
  const std::size_t digits = i;
  while (i < line_.size() && is_digit(line_[i])) ++i;
  if (i == digits) return false;
  const char* first = line_.data() + (line_[start] == '+' ? start + 1 : start);
  T parsed{};
  const auto result = std::from_chars(first, line_.data() + i, parsed);
  if (result.ec != std::errc() || result.ptr != line_.data() + i) return false;
  value = parsed;
  pos_ = i;
  return true;
}

template <typename T>
bool ControlFile::scan_floating(T& value) {
  if (!skip_space()) return false;
  std::size_t begin = pos_;
  if (line_[begin] == '+') {
    if (begin + 1 >= line_.size() || line_[begin + 1] == '-' || line_[begin + 1] == '+') return false;
    ++begin;
  }
  T parsed{};
  const auto result =
      std::from_chars(line_.data() + begin, line_.data() + line_.size(), parsed);
  if (result.ec != std::errc()) return false;
  value = parsed;
  pos_ = static_cast<std::size_t>(result.ptr - line_.data());
  return true;
}

bool ControlFile::scan(int& value) { return scan_integer(value); }
bool ControlFile::scan(long& value) { return scan_integer(value); }
bool ControlFile::scan(long long& value) { return scan_integer(value); }
bool ControlFile::scan(double& value) { return scan_floating(value); }
bool ControlFile::scan(float& value) { return scan_floating(value); }

bool ControlFile::scan(std::string& value) {
  if (!skip_space()) return false;
  const std::size_t start = pos_;
  while (pos_ < line_.size() && !is_space(line_[pos_])) ++pos_;
  value.assign(line_, start, pos_ - start);
  return true;
}

std::string ControlFile::rest_of_line() {
  if (!has_line_) return {};
  has_line_ = false;
  return line_.substr(pos_);
}

std::string ControlFile::next_token() {
  std::string token;
  if (!scan(token)) return {};
  if (token.size() > kMaxShownToken) token.resize(kMaxShownToken);
  return token;
}
