// Control-file preprocessor: turns a control file into its ".intern" copy,
// the file that every module of the run reads.
//
// Syntax handled here:
//   - "#" starts a comment that runs to the end of the line. The comment is
//     cut together with one blank (space or tab) directly in front of it; a
//     character that is not a blank stays, so "12#note" reads as "12". A line
//     that begins with "#" leaves nothing in the copy.
//   - A line that (comment removed) contains "$set" defines a symbol: its
//     first four words are keyword, name (with its "$"), equals sign and value,
//     e.g. "$set $dir = /data/". A definition is valid from its own line on;
//     its value may use symbols defined on earlier lines.
//   - "$name" anywhere in another line is replaced by the value of the first
//     symbol of that name. A reference ends at white space, "//" or ";".
//   - Every "//" is deleted after the replacement, so "$dir//soil.txt" joins
//     the value to the text behind it.
//   - Definitions that begin in the first column and comment lines are not
//     copied.
//
// Limits: a line holds at most 2399 characters with its line end, also after
// substitution; at most 1999 symbols; names and values at most 299
// characters. Crossing a limit, an undefined symbol and a symbol that refers
// to itself end the run with a FATAL entry and the control-file error code 17.
// Files that cannot be opened or rewound give 28, failed closes 11.
#pragma once

#include <cstddef>
#include <span>
#include <string>

class DiagStream;

// One entry of the symbol table.
struct ControlSymbol {
  std::string name;   // with its leading "$"
  std::string value;  // after substitution
};

class ControlFilePreprocessor {
 public:
  static constexpr std::size_t kMaxLineLength = 2399;  // line end included
  static constexpr std::size_t kMaxSymbols = 1999;
  static constexpr std::size_t kMaxNameLength = 299;
  static constexpr std::size_t kMaxValueLength = 299;

  explicit ControlFilePreprocessor(DiagStream& diag) : diag_(diag) {}

  // The name of the copy: the control-file name with ".intern" appended.
  static std::string intern_name(const std::string& control_file);

  // Collects the symbols, writes the ".intern" copy and returns its name.
  // Throws the int codes 28, 11 or 17 after writing the FATAL entry.
  std::string compile_symbols(const std::string& control_file);

  // Removes the comment of one line, replaces its references by the values of
  // the given symbols and deletes its join marks; a line that contains "$set"
  // keeps its references and join marks. The line is edited in place and
  // returned. Throws 17 (undefined or self-referring symbol, line too long).
  std::string& substitute_symbols(std::string& line, int line_number,
                                  std::span<const ControlSymbol> symbols) const;

 private:
  std::string& substitute(std::string& line, int line_number, std::span<const ControlSymbol> symbols,
                          const std::string* defining_name) const;
  [[noreturn]] void control_file_error(const std::string& what, int line_number,
                                       const std::string& text) const;
  [[noreturn]] void file_error(const char* what, const std::string& name, int code) const;
  void report_equal_values(std::span<const ControlSymbol> symbols) const;

  DiagStream& diag_;
};

// Prepares the control file for a run: process 0 runs the preprocessor, the
// other processes only form the name of the copy; in the MPI programs all
// processes then meet at a barrier, so that the copy is complete before any
// of them reads it. Returns the name of the copy.
std::string preprocess_control_file(DiagStream& diag, const std::string& control_file);
