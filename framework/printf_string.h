// printf-style formatting into a string.
#pragma once

#include <cstdio>
#include <string>

// The text printf prints for pattern and args; empty when it prints nothing
// (or the pattern cannot be formatted).
template <typename... Args>
std::string printf_string(const char* pattern, Args... args) {
  const int length = std::snprintf(nullptr, 0, pattern, args...);
  if (length <= 0) return std::string();
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, args...);
  return text;
}
