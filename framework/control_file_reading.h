// Reading a module's section of the control file: the section search, one
// or two values per line and the control-file error, with the text helpers
// the readers use. Every model object reads its settings through this base.
//
// A constructor reads its control-file section in this order: find_section
// with the keyword in square brackets, then one read_value or
// read_two_values per line, in the order of the lines. A failure writes a
// "FATAL: " entry and throws 17 (err::kControlFileEntry).
#pragma once

#include <string>
#include <string_view>

#include "framework/control_file.h"
#include "framework/diag_stream.h"
#include "framework/memory_handling.h"

// Offset of the first occurrence of pattern in text, 0 when there is none.
// An occurrence at offset 0 also gives 0: use contains() to test presence.
int substring_position(std::string_view text, std::string_view pattern);
// True when pattern occurs in text.
bool contains(std::string_view text, std::string_view pattern);
// Keeps the characters start to start + last of buffer (last + 1 characters,
// fewer when the buffer is shorter) when start and last are both at least 0;
// otherwise leaves it unchanged. Returns the buffer.
std::string& cut_substring(std::string& buffer, int start, int last);

class control_file_reading : public memory_handling {
 public:
  // "FATAL: error in control file, <what>; <where>not found!", throws 17.
  [[noreturn]] virtual void control_file_error(std::string_view what, std::string_view where);

  // Reads one value from the file, then the rest of its line into the line
  // buffer (the value's description, ignored). Returns 1. A value that cannot
  // be read throws 17 after naming the description and the module; so does a
  // line longer than ControlFile::kMaxLineLength. T is int, long, long long,
  // double, float or std::string.
  template <typename T>
  int read_value(ControlFile& file, T& target, std::string_view description);
  template <typename T>
  int read_value(T& target, std::string_view description) {
    return read_value(control_file, target, description);
  }
  // The same for two values on one line. Returns 2.
  template <typename T1, typename T2>
  int read_two_values(ControlFile& file, T1& target1, T2& target2, std::string_view description);
  template <typename T1, typename T2>
  int read_two_values(T1& target1, T2& target2, std::string_view description) {
    return read_two_values(control_file, target1, target2, description);
  }
  // Searches the control file from its start for a line whose first word is
  // keyword; the file then stands at the next line. A keyword on a last line
  // without line break counts as not found. Not found: throws 17 when
  // required, else false.
  virtual bool find_section(const std::string& keyword, bool required);

 protected:
  [[noreturn]] void report_unreadable_value(ControlFile& file, std::string_view description);
  void check_line_length(const ControlFile& file, std::string_view description);

  std::string work_buffer;       // scratch text
  std::string line_buffer;       // keyword, and the rest of each line read
  std::string control_file_name; // the substituted control file of the run
  ControlFile control_file;      // open while a constructor reads its section
};

template <typename T>
int control_file_reading::read_value(ControlFile& file, T& target, std::string_view description) {
  if (!file.scan(target)) report_unreadable_value(file, description);
  check_line_length(file, description);
  line_buffer = file.rest_of_line();
  return 1;
}

template <typename T1, typename T2>
int control_file_reading::read_two_values(ControlFile& file, T1& target1, T2& target2,
                                          std::string_view description) {
  if (!file.scan(target1) || !file.scan(target2)) control_file_error(description, name);
  check_line_length(file, description);
  line_buffer = file.rest_of_line();
  return 2;
}
