#include "control/sync_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <thread>

#include "framework/error_codes.h"
#include "framework/signals.h"

namespace {

// Only the first line counts, read up to this many characters.
constexpr std::size_t kMaxCommandLine = 2399;

bool is_word_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The first line of an open file, at most kMaxCommandLine characters.
std::string first_line(std::istream& in) {
  std::string line;
  char c = 0;
  while (line.size() < kMaxCommandLine && in.get(c) && c != '\n') line += c;
  return line;
}

// One character from the menu input as a decimal digit (0 for anything
// else); the rest of the answer's line is discarded. At the end of the input
// nobody can answer: 1, the run finishes after the step.
int read_menu_answer(std::istream& in) {
  const int c = in.get();
  if (c == std::char_traits<char>::eof()) {
    in.clear();
    return 1;
  }
  if (c != '\n') in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  return std::isdigit(c) != 0 ? c - '0' : 0;
}


[[noreturn]] void sync_write_failure(DiagStream& diag, const std::string& what,
                                     const std::string& file_name, int error_number) {
  diag << "FATAL: error writing synchronisation file " << file_name << ": " << what << " ("
       << std::strerror(error_number) << ")" << DiagStream::kEndEntry;
  throw err::kFileWrite;
}

}  // namespace

int sync_command_state(const std::string& line, int control_state) {
  const std::size_t at = line.find("Command=");
  if (at == std::string::npos) return control_state;
  std::size_t end = at + 8;
  while (end < line.size() && is_word_character(line[end])) ++end;
  const std::string word = line.substr(at + 8, end - (at + 8));
  if (word.empty()) return control_state;
  if (word.find("SaveAndContinue") != std::string::npos) return 3;
  if (word.find("Continue") != std::string::npos) return 0;
  if (word.find("Finish") != std::string::npos) return 1;
  if (word.find("StopWithoutSaving") != std::string::npos) return 2;
  return control_state;
}

int wait_for_sync_file(DiagStream& diag, const std::string& file_name, int wait_interval_ms,
                       int control_state) {
  return wait_for_sync_file(diag, file_name, wait_interval_ms, control_state, std::cin);
}

int wait_for_sync_file(DiagStream& diag, const std::string& file_name, int wait_interval_ms,
                       int control_state, std::istream& menu_input) {
  try {
    // One entry shows the file name, "..." and "found it! ".
    diag << "waiting for external synchronisation file " << file_name << "...";
    std::ifstream file;
    for (;;) {
      file.open(file_name, std::ios::in | std::ios::binary);
      if (file.is_open()) break;
      file.clear();
      // A SIGTERM (a batch system's time limit) does not wait for a partner
      // that may never write.
      if (termination_requested()) {
        diag << " given up: SIGTERM received" << DiagStream::kEndEntry;
        return kSyncWaitTerminated;
      }
      // The Ctrl-C handler only records the request; it is answered here so
      // that the user can leave a wait that may never end.
      if (take_ctrl_c_request()) {
        diag << "SKIP: \n\nCtrl-C pressed while waiting for " << file_name
             << "\nCancel the model? \n0 = no (continue)\n2 = cancel now without saving "
                "buffers!\n\nchoose one of the above options: "
             << DiagStream::kEndEntry;
        if (&menu_input == &std::cin && !wait_for_standard_input()) {
          install_ctrl_c_handler();
          continue;
        }
        int answer = read_menu_answer(menu_input);
        if (answer > 3 || answer < 0) answer = 0;
        if (answer == 2) throw err::kStop;
        if (answer != 0) control_state = answer;
        install_ctrl_c_handler();
      }
      pause_unless_terminated(wait_interval_ms);
      install_ctrl_c_handler();
    }
    diag << "found it! " << DiagStream::kEndEntry;
    control_state = sync_command_state(first_line(file), control_state);
    return control_state;
  } catch (int) {
    diag << "FATAL: Exception in Modellapplication::WaitForFile() caught!" << DiagStream::kEndEntry;
    throw;
  }
}

void write_sync_file(DiagStream& diag, const std::string& file_name, const std::string& content) {
  // A fresh temporary file beside the target: created exclusively (never an
  // existing file or a link), so the rename stays within one file system.
  const std::size_t slash = file_name.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : file_name.substr(0, slash + 1);
  std::string temporary = directory + kSyncTemporaryPrefix + "XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) sync_write_failure(diag, "temporary file not created", file_name, errno);

  auto fail = [&](const char* what, int error_number) {
    ::unlink(temporary.c_str());
    sync_write_failure(diag, what, file_name, error_number);
  };
  // The partner may run under another account: readable by all, like a
  // file made with the usual creation mask.
  if (::fchmod(fd, 0644) != 0) {
    const int e = errno;
    ::close(fd);
    fail("permissions not set", e);
  }
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      fail("temporary file not written", e);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::close(fd) != 0) fail("temporary file not closed", errno);
  if (std::rename(temporary.c_str(), file_name.c_str()) != 0) fail("rename failed", errno);
}

void write_finish_sync_files(DiagStream& diag, const std::string& file_name) {
  write_sync_file(diag, file_name, "Command=Finish;");
  write_sync_file(diag, file_name + "_Done", "Command=Finish;");
}
