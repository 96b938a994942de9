// Per-process names, value texts, the section finder, the end-of-run writers
// and the failed run's note of the storage content file
// (storage_content_file.h).
#include "framework/storage_content_file.h"

#include "framework/comm/comm.h"

#include <algorithm>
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

// A storage content file the run writes at its end, whether it is the
// file the run read as its start state, and whether the note that the end
// state is being written stands in its place.
struct expected_file {
  std::string path;
  bool start_state = false;
  bool noted = false;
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

// A file holding text, written beside path under a temporary name, ready
// to take path's place by a rename. Empty temporary (and no file left) when
// it cannot be made or written; reason then tells why.
void write_beside(const std::string& path, std::string_view text, std::string& temporary,
                  std::string& reason) {
  errno = 0;
  stdio_file f = make_temporary_beside(path, temporary);
  if (!f) {
    reason = std::strerror(errno != 0 ? errno : EIO);
    temporary.clear();
    return;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
  const int write_errno = errno;
  if (!close_checked(f) || !written) {
    reason = std::strerror(write_errno != 0 ? write_errno : (errno != 0 ? errno : EIO));
    ::unlink(temporary.c_str());
    temporary.clear();
  }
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
  std::string reason;
  write_beside(path, text, temporary, reason);
  bool placed = false;
  if (!temporary.empty()) {
    placed = std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!placed) ::unlink(temporary.c_str());
  }
  if (!placed) std::filesystem::remove(path, ec);
}

// The folder that holds path ("." for a name without one).
std::string folder_of(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? std::string(".") : folder;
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

std::string refused_folder(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  if (!std::filesystem::is_directory(folder_of(path), ec)) return {};
  std::string temporary;
  std::string reason;
  write_beside(path, "", temporary, reason);
  if (temporary.empty()) return folder_of(path) + " (" + reason + ")";
  ::unlink(temporary.c_str());
  return {};
}

std::string folder_refusal(const std::string& path) {
  const std::string refused = refused_folder(path);
  if (refused.empty()) return {};
  return "the run cannot make a file in the folder " + refused + " of its storage content file " +
         path + ": its end state is written there under a temporary name";
}

void expect_end_state(std::string path, const std::string& start_state) {
  // The same file, however the two paths name it (links, "./", "..").
  std::error_code ec;
  const bool read_here = !start_state.empty() && std::filesystem::equivalent(start_state, path, ec);
  expected_files().push_back({std::move(path), read_here && !ec, false});
}

std::string end_state_begun() {
  if (end_state_writing()) return {};
  end_state_writing() = true;
  // The run now writes its end state over the start state's grids: until
  // the finished file takes its name, a note stands in every file's place,
  // so that a run killed meanwhile leaves a folder a warm start refuses,
  // never the start state's file beside some of the end state's grids.
  // The notes are written first, on every process, and take the files'
  // places only once every process has its notes ready: a folder that takes
  // no new file ends the run with every start state as it was.
  struct prepared {
    expected_file* file;
    std::string temporary;
  };
  std::vector<prepared> notes;
  std::string failure;
  for (expected_file& file : expected_files()) {
    // A folder in the file's place stays: no file can replace it, and the
    // end of the run fails there.
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(file.path, ec))) continue;
    std::string temporary;
    std::string reason;
    write_beside(file.path, kUnfinishedNote, temporary, reason);
    if (temporary.empty()) {
      failure = file.path + " (" + reason + ")";
      break;
    }
    notes.push_back({&file, std::move(temporary)});
  }
  // A process that fails here joins no wait: the others' waits end with its
  // failure (the wait then throws its code), before any of them has
  // replaced a file.
  if (failure.empty()) {
    try {
      comm::barrier();
    } catch (...) {
      for (const prepared& note : notes) ::unlink(note.temporary.c_str());
      throw;
    }
  }
  for (prepared& note : notes) {
    if (failure.empty()) {
      if (std::rename(note.temporary.c_str(), note.file->path.c_str()) == 0) {
        note.file->noted = true;
        continue;
      }
      failure = note.file->path + " (" + std::strerror(errno) + ")";
    }
    ::unlink(note.temporary.c_str());
  }
  // No process begins its end state before every note stands.
  if (failure.empty()) comm::barrier();
  return failure;
}

void end_state_complete() {
  expected_files().clear();
  end_state_writing() = false;
}

void refuse_end_state(int code) noexcept {
  std::vector<expected_file> files;
  files.swap(expected_files());
  end_state_writing() = false;
  // Not a section header: no section finder takes the note for a section.
  char note[160];
  std::snprintf(note, sizeof note, "%.*s%d before its end state was complete\n",
                static_cast<int>(kFailedRunNote.size()), kFailedRunNote.data(), code);
  for (const expected_file& file : files) {
    // The start state this run read stays whole until the note that the end
    // state is being written has taken its place: the run can be repeated
    // from it.
    if (file.start_state && !file.noted) continue;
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

std::string noted_file_in(const std::string& folder, int process) {
  const std::string suffix = "_" + std::to_string(process);
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name.ends_with(suffix) && it->is_regular_file(type_ec)) names.push_back(it->path().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& path : names) {
    if (std::string why = failed_run_message(path); !why.empty()) return why;
  }
  return {};
}

}  // namespace storage_content
