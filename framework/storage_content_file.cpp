// Per-process names, value texts, the section finder, the end-of-run writers
// and the failed run's note of the storage content file
// (storage_content_file.h).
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

#include <sys/stat.h>
#include <unistd.h>

namespace storage_content {

namespace {

// The first line of a failed run's note; the error code follows it.
constexpr std::string_view kFailedRunNote =
    "[no end state] the run that wrote this file ended with the fatal error ";
// The note that stands in place of the file while the run writes its end
// state: what a run killed then leaves.
constexpr std::string_view kUnfinishedNote =
    "[no end state] the run that wrote this file had begun its end state and not completed it\n";

// A storage content file the run writes at its end, and whether it is the
// file the run read as its start state.
struct expected_file {
  std::string path;
  bool start_state = false;
};

std::vector<expected_file>& expected_files() {
  static std::vector<expected_file> files;
  return files;
}

// True from the moment the run begins to write its end state.
bool& end_state_writing() {
  static bool writing = false;
  return writing;
}

// A fresh file beside path ("<path>.incomplete.XXXXXX", created
// exclusively, never an existing file or a link, so that a rename to path
// stays within one file system), open for writing, with the permissions
// that a file created in the usual way gets (mkstemp makes it private). Its
// name goes to temporary; null (and no file left) when it cannot be made.
stdio_file make_temporary_beside(const std::string& path, std::string& temporary) {
  temporary = path + ".incomplete.XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return stdio_file();
  const mode_t mask = ::umask(0);
  ::umask(mask);
  stdio_file out;
  if (::fchmod(fd, 0666 & ~mask) == 0) out.reset(::fdopen(fd, "w"));
  if (!out) {
    ::close(fd);
    ::unlink(temporary.c_str());
  }
  return out;
}

// Puts a file holding text in path's place in one rename: a reader (or a
// run killed meanwhile) finds the earlier file or the whole new one, and a
// link in path's place is replaced, its target never written. A folder in
// the file's place stays. Where the text cannot be written, the file goes,
// so that no earlier state stays under its name.
void replace_by(const std::string& path, std::string_view text) noexcept {
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  std::string temporary;
  bool placed = false;
  if (stdio_file f = make_temporary_beside(path, temporary)) {
    const bool written = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    placed = close_checked(f) && written && std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!placed) ::unlink(temporary.c_str());
  }
  if (!placed) std::filesystem::remove(path, ec);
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

storage_file_writers::~storage_file_writers() {
  for (const file& f : files_) ::unlink(f.temporary.c_str());
}

stdio_file storage_file_writers::open_section(const std::string& path) {
  // A sign of work for processes that wait for this one after a failure.
  comm::still_working();
  for (const file& f : files_) {
    if (f.path == path) return stdio_file(std::fopen(f.temporary.c_str(), "a"));
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return stdio_file();
  std::string temporary;
  stdio_file out = make_temporary_beside(path, temporary);
  if (out) files_.push_back({path, std::move(temporary)});
  return out;
}

std::string storage_file_writers::complete() {
  std::vector<file> files;
  files.swap(files_);
  std::string failure;
  for (const file& f : files) {
    if (failure.empty() && std::rename(f.temporary.c_str(), f.path.c_str()) != 0) {
      failure = f.path + " (" + std::strerror(errno) + ")";
    }
    if (!failure.empty()) ::unlink(f.temporary.c_str());
  }
  return failure;
}

void expect_end_state(std::string path, const std::string& start_state) {
  // The same file, however the two paths name it (links, "./", "..").
  std::error_code ec;
  const bool read_here = !start_state.empty() && std::filesystem::equivalent(start_state, path, ec);
  expected_files().push_back({std::move(path), read_here && !ec});
}

void end_state_begun() noexcept {
  if (end_state_writing()) return;
  end_state_writing() = true;
  // The run now writes its end state over the start state's grids: until
  // the finished file takes its name, a note stands in every file's place,
  // so that a run killed meanwhile leaves a folder a warm start refuses,
  // never the start state's file beside some of the end state's grids.
  for (const expected_file& file : expected_files()) replace_by(file.path, kUnfinishedNote);
}

void end_state_complete() {
  expected_files().clear();
  end_state_writing() = false;
}

void refuse_end_state(int code) noexcept {
  std::vector<expected_file> files;
  files.swap(expected_files());
  const bool begun = end_state_writing();
  end_state_writing() = false;
  // Not a section header: no section finder takes the note for a section.
  char note[160];
  std::snprintf(note, sizeof note, "%.*s%d before its end state was complete\n",
                static_cast<int>(kFailedRunNote.size()), kFailedRunNote.data(), code);
  for (const expected_file& file : files) {
    // The start state this run read stays whole until the run begins its
    // end state: the run can be repeated from it.
    if (file.start_state && !begun) continue;
    replace_by(file.path, note);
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
  if (text == kUnfinishedNote) {
    return "the storage content file " + path +
           " holds no end state: the run that wrote it stopped while it wrote its end state "
           "(killed, or cancelled at once); start from the state of the run before it";
  }
  if (text.substr(0, kFailedRunNote.size()) != kFailedRunNote) return {};
  std::string code(text.substr(kFailedRunNote.size()));
  code = code.substr(0, code.find(' '));
  return "the storage content file " + path +
         " holds no end state: the run that wrote it ended with the fatal error " + code +
         " before its end state was complete; start from the state of the run before it";
}

}  // namespace storage_content
