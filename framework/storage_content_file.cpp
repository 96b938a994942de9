// Per-process names, value texts, the section finder and the writers' begun
// flag of the storage content file (storage_content_file.h).
#include "framework/storage_content_file.h"

#include <charconv>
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

stdio_file storage_file_writers::open_section(const std::string& path) {
  stdio_file file(std::fopen(path.c_str(), open_mode()));
  if (file) begun_ = true;
  return file;
}

}  // namespace storage_content
