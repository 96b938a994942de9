// Reader of control-file text: sections headed by a keyword in square
// brackets and positional values, one per line, the rest of each line being
// a comment.
//
// The reader works line by line. "#" starts a comment that runs to the end of
// the line; the comment and the blanks in front of it are dropped when a line
// is read, so "12#note" reads as 12. Values are scanned as the stdio scan
// functions do: leading white space, line breaks included, is skipped, and a
// value ends at the first character that cannot continue it.
//
// A line whose first non-blank character is "[" heads the next section: it
// ends the section being read, and no scan takes a value from it (the scan
// fails and the position stays at the "["), so a short section is the
// reader's error rather than values taken from the next section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

// Drops a "#" comment and the blanks and tabs in front of it.
void cut_comment(std::string& line);

class ControlFile {
 public:
  // Longest line that a value may stand on.
  static constexpr std::size_t kMaxLineLength = 2400;
  // Longest token shown in a message about an unreadable value.
  static constexpr std::size_t kMaxShownToken = 999;

  ControlFile() = default;
  ControlFile(const ControlFile&) = delete;
  ControlFile& operator=(const ControlFile&) = delete;

  // Opens the file for reading (text); false when it cannot be opened.
  bool open(const std::string& path);
  // Closes it; false when closing failed. Closing a closed file succeeds.
  bool close();
  bool is_open() const { return in_.is_open(); }
  const std::string& path() const { return path_; }

  // Back to the start of the file.
  void rewind();
  // The next line (the rest of the current one when it is partly read),
  // without its line break and comment. terminated tells whether a line
  // break ended it. False at the end of the file.
  bool next_line(std::string& line, bool& terminated);
  // From the start of the file: the first line whose first word is keyword
  // (a section header); the file then stands at the next line. A keyword on
  // a last line without line break counts as not found (false).
  bool seek_section(std::string_view keyword);

  // Scan one value; false when none could be converted or the value would
  // be read from a section header line (the position then stands at the
  // start of the offending text).
  bool scan(int& value);
  bool scan(long& value);
  bool scan(long long& value);
  bool scan(double& value);
  bool scan(float& value);
  bool scan(std::string& value);

  // The next character at the reading position without taking it: the
  // first character of the next line when the current one is used up, '\n'
  // for an empty line, -1 at the end of the file.
  int peek_char();
  // The rest of the current line (empty when no line is partly read); the
  // next scan starts on the following line.
  std::string rest_of_line();
  // The next white-space delimited word (line breaks skipped), or empty; a
  // section header's first word too (for messages).
  std::string next_token();
  // Bytes from the reading position to the end of the file (the unread rest
  // of the current line included): what a count read from the file is
  // measured against before anything is allocated for it.
  std::int64_t bytes_left();
  // Length of the line the last scan ended on.
  std::size_t current_line_length() const { return line_.size(); }

 private:
  bool load_line();
  bool skip_space();
  bool scan_word(std::string& value);
  // skip_space, then false also at a section header line.
  bool skip_to_value();
  bool header_at_position() const {
    return pos_ == first_nonblank_ && pos_ < line_.size() && line_[pos_] == '[';
  }
  template <typename T>
  bool scan_integer(T& value);
  template <typename T>
  bool scan_floating(T& value);

  std::ifstream in_;
  std::string path_;
  std::string line_;
  std::size_t pos_ = 0;
  std::size_t first_nonblank_ = 0;  // of line_
  std::int64_t size_ = 0;
  bool has_line_ = false;
  bool terminated_ = false;
};
