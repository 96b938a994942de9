// Arithmetic expression parser.
//
// Evaluates one-line expressions such as "W = A * exp(-B / 2) + C!" against a
// list of named doubles that the caller and the parser share (the silting-up
// model sets its inputs A to R per cell and reads back what the expressions
// assign). Every evaluation returns a one-line result text, "Ans = <value>"
// (printf "%g") on success or "Error: <message> (col <column>)" on failure.
//
// Syntax, loosest to tightest binding (every binary level left-associative):
//   1. "&" "|" "<<" ">>"          bitwise on operands truncated to 32 bits
//   2. "=" "<>" "<" ">" "<=" ">="  comparisons giving 1 or 0
//   3. "+" "-"
//   4. "*" "/" "%" "||"           "%" integer remainder, "||" bitwise xor
//   5. "^"                        real power (so 2^3^2 is 64)
//   6. [-] (function(...) | primary) {"!"}   negation before factorial
//   7. number, variable or constant (PI, EULER), "(" expression ")"
// An expression that begins with a name directly followed by "=" is an
// assignment; everywhere else "=" compares. Every successful value is also
// stored as "Ans".
//
// Each text is compiled once into a small stack program and cached per
// parser, so repeated evaluation in a cell loop costs no re-parsing. The
// program runs the steps in the order in which a direct left-to-right
// evaluation would, so results, error codes and columns do not depend on the
// cache. Use one parser (and one variable list) per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One named value. The name is kept as last written.
struct ParserVariable {
  std::string name;
  double value = 0.0;
};

// Named doubles in the order of their first definition; names are compared
// without regard to (ASCII) case and occur at most once.
class ParserVariableList {
 public:
  // Replaces name and value of the entry of that name, or appends one.
  // Always returns 1.
  int set_variable(std::string_view name, double value);
  int add_variable(std::string_view name, double value) { return set_variable(name, value); }

  // Returns 1 and stores the value of the entry of that name, or returns 0
  // and leaves `value` untouched.
  int get_variable(std::string_view name, double& value) const;

  // Removes all entries; the storage is kept for reuse.
  void clear() { variables_.clear(); }

  std::size_t size() const { return variables_.size(); }
  const std::vector<ParserVariable>& variables() const { return variables_; }

 private:
  friend class ExpressionParser;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Index of the entry of that name or npos; `hint` is tried first.
  std::size_t index_of(std::string_view name, std::size_t hint = 0) const;
  // Sets the entry of that name (trying `hint` first) and returns its index.
  std::size_t assign(std::string_view name, double value, std::size_t hint = 0);

  std::vector<ParserVariable> variables_;
};

class ExpressionParser {
 public:
  // The parser's only failure. Codes: 1 unknown character, 3 ")" missing,
  // 4 empty expression, 5 unexpected part, 6 unexpected end, 7 value expected,
  // 101 unknown operator, 102 unknown function, 103 unknown variable,
  // 200 expression too long, 400 factorial of a non-integer, 401 "%" by an
  // operand whose integer part is 0, 402 operand of an integer operator
  // outside the 32-bit range. `column` is 1-based.
  struct Error {
    std::int32_t column = 0;
    std::int32_t code = 0;
    std::string message;
  };

  // The longest expression text accepted (longer ones give code 200).
  static constexpr std::size_t max_expression_length = 255;

  ExpressionParser();
  explicit ExpressionParser(ParserVariableList& variables);
  ~ExpressionParser();
  ExpressionParser(ExpressionParser&&) noexcept;
  ExpressionParser& operator=(ExpressionParser&&) noexcept;
  ExpressionParser(const ExpressionParser&) = delete;
  ExpressionParser& operator=(const ExpressionParser&) = delete;

  // Attaches the caller's variable list (not owned; it must outlive the use).
  void init(ParserVariableList& variables);

  // Evaluates one expression and returns the result text, which stays valid
  // until the next call on this parser. Every `Error` is turned into the
  // result text; other exceptions (a failed allocation, evaluation before
  // `init`) pass to the caller.
  const std::string& evaluate(std::string_view expression);

  // The value of the last evaluation (0 after a failure before the value).
  double answer() const { return answer_; }
  // The failure of the last evaluation, if it failed.
  const std::optional<Error>& last_error() const { return last_error_; }

  struct Program;  // a compiled expression

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  const Program& program_for(std::string_view expression);
  void run(const Program& program);
  void format_answer();

  ParserVariableList* variables_ = nullptr;
  double answer_ = 0.0;
  std::string result_;
  std::optional<Error> last_error_;
  std::vector<double> stack_;
  std::size_t ans_hint_ = 0;
  std::unordered_map<std::string, std::unique_ptr<Program>, TextHash, std::equal_to<>> cache_;
};
