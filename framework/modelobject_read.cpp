// Section search and the failure reports of value reading.
#include "framework/modelobject.h"

#include "framework/error_codes.h"

namespace {

// First white-space delimited word of a line.
std::string first_word(const std::string& line) {
  const char* blanks = " \t\n\v\f\r";
  const std::size_t start = line.find_first_not_of(blanks);
  if (start == std::string::npos) return {};
  const std::size_t end = line.find_first_of(blanks, start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

bool modelobject::find_section(const std::string& keyword, bool required) {
  control_file.rewind();
  std::string line;
  bool terminated = false;
  bool found = false;
  while (control_file.next_line(line, terminated)) {
    if (first_word(line) == keyword) {
      // A keyword on a last line without line break leaves the file at its
      // end, which counts as not found.
      found = terminated;
      break;
    }
  }
  if (found) {
    line_buffer = keyword;
    return true;
  }
  if (required) control_file_error(keyword, control_file.is_open() ? "(EOF)" : "(file not open)");
  return false;
}

void modelobject::report_unreadable_value(ControlFile& file, std::string_view description) {
  if (log != nullptr) {
    *log << "--> In ." << "\n" << "  Next line in Ruvel control file: " << DiagStream::kEndEntry;
    *log << file.next_token() << DiagStream::kEndEntry;
  }
  control_file_error(description, name);
  throw err::kControlFileEntry;  // an override of control_file_error must not return
}

void modelobject::check_line_length(const ControlFile& file, std::string_view description) {
  if (file.current_line_length() <= ControlFile::kMaxLineLength) return;
  if (log != nullptr) {
    *log << "FATAL: error in control file, line longer than "
         << static_cast<int>(ControlFile::kMaxLineLength) << " characters at "
         << std::string(description) << "; " << name << DiagStream::kEndEntry;
  }
  throw err::kControlFileEntry;
}
