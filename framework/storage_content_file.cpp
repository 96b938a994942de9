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
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace storage_content {

namespace {

// The first line of a failed run's note; the error code follows it.
constexpr std::string_view kFailedRunNote =
    "[no end state] the run that wrote this file ended with the fatal error ";

std::vector<std::string>& expected_files() {
  static std::vector<std::string> files;
  return files;
}

}  // namespace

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

void storage_file_writers::mark_begun() {
  comm::still_working();
  begun_ = true;
}

void expect_end_state(std::string path) { expected_files().push_back(std::move(path)); }

void end_state_complete() { expected_files().clear(); }

void refuse_end_state(int code) noexcept {
  std::vector<std::string> files;
  files.swap(expected_files());
  // Not a section header: no section finder takes the note for a section.
  char note[160];
  std::snprintf(note, sizeof note, "%.*s%d before its end state was complete\n",
                static_cast<int>(kFailedRunNote.size()), kFailedRunNote.data(), code);
  for (const std::string& path : files) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) continue;
    bool written = false;
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
      written = std::fputs(note, f) >= 0;
      written = std::fclose(f) == 0 && written;
    }
    // A file that cannot hold the note goes, so that no earlier state stays.
    if (!written) std::filesystem::remove(path, ec);
  }
}

std::string failed_run_message(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return {};
  char line[256];
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!read) return {};
  const std::string_view text(line);
  if (text.substr(0, kFailedRunNote.size()) != kFailedRunNote) return {};
  std::string code(text.substr(kFailedRunNote.size()));
  code = code.substr(0, code.find(' '));
  return "the storage content file " + path +
         " holds no end state: the run that wrote it ended with the fatal error " + code +
         " before its end state was complete; start from the state of the run before it";
}

}  // namespace storage_content
