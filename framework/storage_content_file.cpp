// Per-process names, value texts, the section finder and the writers' begun
// flag of the storage content file (storage_content_file.h).
#include "framework/storage_content_file.h"

#include "framework/comm/comm.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstring>

namespace storage_content {

std::string per_process_name(std::string_view name, int process) {
  std::string out(name);
  out += '_';
  out += std::to_string(process);
  return out;
}

std::string round_trip(double value) {
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

bool values_agree(double stored, double control) {
  if (stored == control) return true;
  if (stored == 0) return false;
  return std::fabs((stored - control) / stored) <= 1e-5;
}

bool find_section(std::FILE* file, std::string_view key) {
  char line[2400];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // A piece that ends the file without a line end ends the search.
    if (std::feof(file)) return false;
    if (std::string_view(line, std::strlen(line)).find(key) != std::string_view::npos) {
      // A piece of a longer line: the section starts on the next line.
      if (std::strchr(line, '\n') == nullptr) skip_line(file);
      return true;
    }
  }
  return false;
}

void skip_line(std::FILE* file) {
  int c = 0;
  while ((c = std::fgetc(file)) != EOF && c != '\n') {
  }
}

bool at_section_end(std::FILE* file) {
  int c = 0;
  while ((c = std::fgetc(file)) == ' ' || c == '\t' || c == '\r') {
  }
  if (c != '\n') return false;
  c = std::fgetc(file);
  return c == EOF || c == '[';
}

int line_reader::skip_blanks() {
  int c = 0;
  while ((c = std::fgetc(file_)) == ' ' || c == '\t' || c == '\r') {
  }
  if (c != EOF) std::ungetc(c, file_);
  return c;
}

bool line_reader::word(std::string& out) {
  out.clear();
  int c = skip_blanks();
  if (c == EOF || c == '\n') return false;
  while ((c = std::fgetc(file_)) != EOF && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
    out += static_cast<char>(c);
  }
  if (c != EOF) std::ungetc(c, file_);
  return true;
}

bool line_reader::read_int(int& value) {
  const long mark = std::ftell(file_);
  std::string text;
  if (!word(text)) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) {
    std::fseek(file_, mark, SEEK_SET);
    return false;
  }
  value = static_cast<int>(v);
  return true;
}

bool line_reader::read_double(double& value) {
  const long mark = std::ftell(file_);
  std::string text;
  if (!word(text)) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') {
    std::fseek(file_, mark, SEEK_SET);
    return false;
  }
  value = v;
  return true;
}

bool line_reader::end_line(bool comment) {
  int c = skip_blanks();
  if (comment) {
    if (c != '(') return false;
    while ((c = std::fgetc(file_)) != EOF && c != '\n') {
    }
    if (c != '\n') return false;
  } else {
    if (c != '\n') return false;
    std::fgetc(file_);
  }
  ++lines_;
  return true;
}

bool line_reader::line(std::string& out) {
  out.clear();
  int c = 0;
  while ((c = std::fgetc(file_)) != EOF && c != '\n') out += static_cast<char>(c);
  if (c != '\n') return false;
  ++lines_;
  return true;
}

stdio_file storage_file_writers::open_section(const std::string& path) {
  // A sign of work for processes that wait for this one after a failure.
  comm::still_working();
  stdio_file file(std::fopen(path.c_str(), open_mode()));
  if (file) begun_ = true;
  return file;
}

}  // namespace storage_content
