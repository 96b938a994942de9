// Control-file reading: the section search, the control-file error, the
// failure reports of value reading and the text helpers of the readers.
#include "framework/control_file_reading.h"

#include "framework/error_codes.h"

// No match and a match at the very start both give 0: searching "abc" for "z" and for "a" returns
// the same number. Use contains where the two must be told apart.
int substring_position(std::string_view text, std::string_view pattern) {
  const std::size_t at = text.find(pattern);
  return at == std::string_view::npos ? 0 : static_cast<int>(at);
}

bool contains(std::string_view text, std::string_view pattern) {
  return text.find(pattern) != std::string_view::npos;
}

std::string& cut_substring(std::string& buffer, int start, int last) {
  // A negative start or last leaves the buffer as it is. A start at or past the end empties it;
  // without that branch substr would throw std::out_of_range for a start beyond the size.
  if (start < 0 || last < 0) return buffer;
  const auto from = static_cast<std::size_t>(start);
  if (from >= buffer.size()) {
    buffer.clear();
  } else {
    buffer = buffer.substr(from, static_cast<std::size_t>(last) + 1);
  }
  return buffer;
}

bool control_file_reading::find_section(const std::string& keyword, bool required) {
  if (control_file.seek_section(keyword)) {
    line_buffer = keyword;
    return true;
  }
  // Only a required section is an error when missing: control_file_error throws, so the return of
  // false below serves callers that can do without the section.
  if (required) control_file_error(keyword, control_file.is_open() ? "(EOF)" : "(file not open)");
  return false;
}

void control_file_reading::report_unreadable_value(ControlFile& file, std::string_view description) {
  if (log != nullptr) {
    *log << "--> In ." << "\n" << "  Next line in Ruvel control file: " << DiagStream::kEndEntry;
    *log << file.next_token() << DiagStream::kEndEntry;
  }
  control_file_error(description, name);
  throw err::kControlFileEntry;  // an override of control_file_error must not return
}

void control_file_reading::check_line_length(const ControlFile& file, std::string_view description) {
  // A line of exactly kMaxLineLength characters still passes. A longer one ends in the throw
  // below, with or without a log.
  if (file.current_line_length() <= ControlFile::kMaxLineLength) return;
  if (log != nullptr) {
    *log << "FATAL: error in control file, line longer than "
         << static_cast<int>(ControlFile::kMaxLineLength) << " characters at "
         << std::string(description) << "; " << name << DiagStream::kEndEntry;
  }
  throw err::kControlFileEntry;
}

void control_file_reading::control_file_error(std::string_view what, std::string_view where) {
  if (log != nullptr) {
    *log << "FATAL: error in control file, " << std::string(what) << "; " << std::string(where)
         << "not found!" << DiagStream::kEndEntry;
  }
  throw err::kControlFileEntry;
}
