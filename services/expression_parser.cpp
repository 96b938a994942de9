/*
 * Compiles arithmetic expressions into small stack programs and runs them against a list of named
 * variables that the caller owns. evaluate fetches the program for a text from a cache or has the
 * Compiler build it, run executes it on a reusable value stack, and the result is stored as the
 * variable "Ans" and formatted as text. Syntax errors are compiled into the program and thrown
 * when it runs, so both kinds of error reach evaluate the same way and become the result text. A
 * variable list must be set, by init or the constructor, before evaluate is called, and must
 * outlive its use here.
 */
#include "services/expression_parser.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

using Error = ExpressionParser::Error;

// Converts ASCII letters only and ignores the locale; other bytes pass through unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Names match without regard to case, so "Ans" and "ANS" are one variable.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

std::string upper_case(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

// The message of an error code; codes whose message names the offending
// token or name get it appended.
std::string error_message(int code, std::string_view detail) {
  const char* text = "Unknown error";
  switch (code) {
    case 1: text = "Syntax error in part: "; break;
    case 2: text = "Syntax error"; break;
    case 3: text = "Parentesis ) missing"; break;
    case 4: text = "Empty expression"; break;
    case 5: text = "Unexpected part: "; break;
    case 6: text = "Unexpected end of expression"; break;
    case 7: text = "Value expected"; break;
    case 101: text = "Unknown operator "; break;
    case 102: text = "Unknown function "; break;
    case 103: text = "Unknown variable "; break;
    case 200: text = "Too long expression, maximum number of characters exceeded"; break;
    case 300: text = "Defining variable failed"; break;
    case 400: text = "Integer value expected in function "; break;
    case 401: text = "Integer division by zero in operator "; break;
    case 402: text = "Integer range exceeded in operator "; break;
    default: break;
  }
  std::string message(text);
  // This list has to agree with the texts above: a new message that ends in a detail needs its
  // code here too, or the detail is dropped.
  switch (code) {
    case 1: case 5: case 101: case 102: case 103: case 400: case 401: case 402:
      message.append(detail);
      break;
    default:
      break;
  }
  return message;
}

Error make_error(int column, int code, std::string_view detail = {}) {
  return Error{column, code, error_message(code, detail)};
}

enum class Binary : std::uint8_t {
  bit_and, bit_or, shift_left, shift_right,
  equal, not_equal, less, greater, less_equal, greater_equal,
  add, subtract,
  multiply, divide, remainder, bit_xor,
  power,
};

struct OperatorName {
  std::string_view text;
  Binary op;
};

// Operators per binding level, loosest first. A delimiter token is an
// operator only when it equals one of these texts exactly.
constexpr std::array<std::array<OperatorName, 6>, 5> kLevels{{
    {{{"&", Binary::bit_and}, {"|", Binary::bit_or}, {"<<", Binary::shift_left},
      {">>", Binary::shift_right}, {}, {}}},
    {{{"=", Binary::equal}, {"<>", Binary::not_equal}, {"<", Binary::less},
      {">", Binary::greater}, {"<=", Binary::less_equal}, {">=", Binary::greater_equal}}},
    {{{"+", Binary::add}, {"-", Binary::subtract}, {}, {}, {}, {}}},
    {{{"*", Binary::multiply}, {"/", Binary::divide}, {"%", Binary::remainder},
      {"||", Binary::bit_xor}, {}, {}}},
    {{{"^", Binary::power}, {}, {}, {}, {}, {}}},
}};

// Gives the spelling used in error messages. Unused table slots have an empty text and the zero
// enumerator, which is bit_and, so they are skipped by their text.
std::string_view operator_text(Binary op) {
  for (const auto& level : kLevels) {
    for (const auto& o : level) {
      if (!o.text.empty() && o.op == op) return o.text;
    }
  }
  return {};
}

enum class Function : std::uint8_t {
  abs, exp, sign, sqrt, log, log10, sin, cos, tan, asin, acos, atan, factorial,
};

struct FunctionName {
  std::string_view name;
  Function f;
};

// Names must be in upper case here, because function_call compares them with the upper-cased
// token.
constexpr std::array<FunctionName, 13> kFunctions{{
    {"ABS", Function::abs}, {"EXP", Function::exp}, {"SIGN", Function::sign},
    {"SQRT", Function::sqrt}, {"LOG", Function::log}, {"LOG10", Function::log10},
    {"SIN", Function::sin}, {"COS", Function::cos}, {"TAN", Function::tan},
    {"ASIN", Function::asin}, {"ACOS", Function::acos}, {"ATAN", Function::atan},
    {"FACTORIAL", Function::factorial},
}};

struct Constant {
  std::string_view name;
  double value;
};

// primary looks here before it emits a variable load, so PI in an expression is this value even
// when the list holds a variable of that name.
constexpr std::array<Constant, 2> kConstants{{
    {"EULER", 2.718281828459045},
    {"PI", 3.141592653589793},
}};

// "-" and the parentheses are left out on purpose of the scan: next_token makes each a token of
// its own, so "2*-3" splits into "*" and "-" instead of one run "*-".
bool is_operator_char(char c) {
  return std::string_view("&|<>=+/*%^!").find(c) != std::string_view::npos;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// The value of a number token: its longest leading part that forms a decimal
// number ("1.2.3" is 1.2, "." is 0, "1e" is 1).
double number_value(std::string_view token) {
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value,
                                         std::chars_format::general);
  if (ec == std::errc()) return value;
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives infinity and underflow the nearest representable value,
    // as the C library's conversion does.
    const std::string copy(token);
    // strtod needs a terminated string, which a view into the expression is not; hence the copy.
    return std::strtod(copy.c_str(), nullptr);
  }
  return 0.0;
}

// Factorial n * (n - 1) * ... * 2 in doubles; 0 and 1 give 1, a negative
// whole number is returned unchanged. `column` is where a failure is reported.
double factorial(double x, int column) {
  // The negated comparison also catches NaN, which equals nothing, and the range test catches
  // infinities. So 2.5, NaN and 1e10 all give code 400.
  if (!(std::trunc(x) == x) || x < std::numeric_limits<std::int32_t>::min() ||
      x > std::numeric_limits<std::int32_t>::max()) {
    throw make_error(column, 400, "factorial");
  }
  if (x < 0) return x;
  double result = 1.0;
  // Counting down makes large arguments end early: 5 gives 5 * 4 * 3 * 2 = 120, while 2e9 reaches
  // infinity after about 34 factors rather than two billion.
  for (auto k = static_cast<std::int64_t>(x); k >= 2; --k) {
    result *= static_cast<double>(k);
    if (std::isinf(result)) break;  // stays infinite; no need to go on
  }
  return result;
}

std::int32_t to_int32(double x, Binary op, int column) {
  const double t = std::trunc(x);
  if (!(t >= std::numeric_limits<std::int32_t>::min() &&
        t <= std::numeric_limits<std::int32_t>::max())) {
    throw make_error(column, 402, operator_text(op));
  }
  return static_cast<std::int32_t>(t);
}

// The first switch handles the operators that work on doubles; the others drop out of it and work
// on 32-bit integers. Division by zero therefore gives an infinity or NaN for "/", but error 401
// for "%".
double apply_binary(Binary op, double l, double r, int column) {
  switch (op) {
    case Binary::add: return l + r;
    case Binary::subtract: return l - r;
    case Binary::multiply: return l * r;
    case Binary::divide: return l / r;
    case Binary::power: return std::pow(l, r);
    case Binary::equal: return l == r ? 1.0 : 0.0;
    case Binary::not_equal: return l != r ? 1.0 : 0.0;  // 1 for a NaN
    case Binary::less: return l < r ? 1.0 : 0.0;
    case Binary::greater: return l > r ? 1.0 : 0.0;
    case Binary::less_equal: return l <= r ? 1.0 : 0.0;
    case Binary::greater_equal: return l >= r ? 1.0 : 0.0;
    default: break;
  }
  // The left operand is converted first, so when both are out of range the left one raises the
  // error. Fractions are cut off here: "7.9 % 3" computes 7 % 3 = 1.
  const std::int32_t a = to_int32(l, op, column);
  const std::int32_t b = to_int32(r, op, column);
  switch (op) {
    case Binary::bit_and: return a & b;
    case Binary::bit_or: return a | b;
    case Binary::bit_xor: return a ^ b;
    case Binary::shift_left:
      // Shifting as unsigned avoids the trouble of moving bits into the sign, and the mask keeps
      // the count within 0..31: "1 << 33" shifts by 1 and gives 2, "1 << 31" gives -2147483648.
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << (b & 31));
    case Binary::shift_right: return a >> (b & 31);  // keeps the sign
    case Binary::remainder:
      if (b == 0) throw make_error(column, 401, "%");
      if (b == -1) return 0.0;  // INT32_MIN % -1 overflows in hardware
      // The result takes the sign of the left operand: -7 % 3 is -1.
      return a % b;
    default: return 0.0;
  }
}

// Arguments are not checked for their domain, so the square root of -1 gives NaN and the logarithm
// of 0 gives minus infinity as ordinary values. Only the factorial can throw, and only it uses
// column.
double apply_function(Function f, double x, int column) {
  switch (f) {
    case Function::abs: return std::fabs(x);
    case Function::exp: return std::exp(x);
    case Function::sign: return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
    case Function::sqrt: return std::sqrt(x);
    case Function::log: return std::log(x);
    case Function::log10: return std::log10(x);
    case Function::sin: return std::sin(x);
    case Function::cos: return std::cos(x);
    case Function::tan: return std::tan(x);
    case Function::asin: return std::asin(x);
    case Function::acos: return std::acos(x);
    case Function::atan: return std::atan(x);
    case Function::factorial: return factorial(x, column);
  }
  return 0.0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Variable list

std::size_t ParserVariableList::index_of(std::string_view name, std::size_t hint) const {
  // The hint is a guess that is verified by name, so an outdated one costs a full scan but cannot
  // select the wrong variable.
  if (hint < variables_.size() && same_name(variables_[hint].name, name)) return hint;
  for (std::size_t i = 0; i < variables_.size(); ++i) {
    if (same_name(variables_[i].name, name)) return i;
  }
  return npos;
}

// Updates the variable or appends it, and returns its position so that the caller can keep it as
// the next hint. Appending leaves the positions of the other variables as they were.
std::size_t ParserVariableList::assign(std::string_view name, double value, std::size_t hint) {
  const std::size_t i = index_of(name, hint);
  if (i == npos) {
    variables_.push_back(ParserVariable{std::string(name), value});
    return variables_.size() - 1;
  }
  ParserVariable& v = variables_[i];
  // The list keeps the latest spelling: assigning "ans" after "Ans" renames the entry without
  // adding a second one.
  if (v.name != name) v.name.assign(name);
  v.value = value;
  return i;
}

int ParserVariableList::set_variable(std::string_view name, double value) {
  assign(name, value);
  return 1;
}

// Returns 1 when the variable exists; otherwise returns 0 and leaves value untouched.
int ParserVariableList::get_variable(std::string_view name, double& value) const {
  const std::size_t i = index_of(name);
  if (i == npos) return 0;
  value = variables_[i].value;
  return 1;
}

// ---------------------------------------------------------------------------
// Compiled form

struct ExpressionParser::Program {
  enum class Op : std::uint8_t {
    push,       // push `value`
    load,       // push the variable names[index]; code 103 when unknown
    negate,
    factorial,  // postfix "!"
    function,   // functions[index] of the top
    binary,     // binaries[index] of the two topmost
    store,      // assign the top to names[index]
    finish,     // the top becomes the answer
    raise,      // throw errors[index]
  };
  struct Instruction {
    Op op;
    std::uint32_t index = 0;
    std::int32_t column = 0;
    double value = 0.0;
  };
  // hint is mutable because run receives the program as const and still records where it found the
  // variable.
  struct Name {
    std::string name;               // as written
    mutable std::size_t hint = 0;   // where it was found last time
  };

  std::vector<Instruction> code;
  std::vector<Name> names;
  std::vector<Binary> binaries;
  std::vector<Function> functions;
  std::vector<Error> errors;
  // Largest number of values on the stack at any moment of the program; run reserves this much
  // once and then pushes without checks.
  std::size_t stack_depth = 0;
};

namespace {

// Parses an expression by recursive descent and emits the stack program. The
// instructions are emitted in exactly the order in which a direct evaluation
// would compute the values, and a syntax error becomes a final "raise", so
// running the program reproduces the direct evaluation, errors included.
class Compiler {
 public:
  using Program = ExpressionParser::Program;
  using Op = Program::Op;

  // The text is not copied and tokens are views into it, so it must stay alive until compile
  // returns. What the program keeps, such as names, is copied.
  Compiler(std::string_view text, Program& program) : text_(text), p_(program) {}

  // Instructions emitted before a syntax error stay in front of the raise and run first. In "x+("
  // an unknown x is therefore reported with code 103, ahead of the unexpected end.
  void compile() {
    try {
      statement();
    } catch (const Error& e) {
      p_.errors.push_back(e);
      emit(Op::raise, static_cast<std::uint32_t>(p_.errors.size() - 1), e.column);
    }
  }

 private:
  enum class Kind { none, delimiter, number, variable, function };

  // The whole text: an assignment or an expression, then nothing left over.
  void statement() {
    next_token();
    if (at_end()) fail(4);
    // An assignment is recognised only by a name followed by "=" at the very start. "a=1" stores 1
    // in a, whereas "1=a" and "(a)=1" compare.
    if (kind_ == Kind::variable) {
      const std::string_view name = token_;
      const std::size_t name_start = start_;
      const std::size_t behind_name = pos_;
      next_token();
      if (is_delimiter("=")) {
        next_token();
        expression(1);
        // The store follows the code of the right-hand side, so "a=a+1" reads the old value, and
        // if a is unknown the load fails before anything is stored.
        emit(Op::store, add_name(name));
      } else {
        // Not an assignment: evaluate the whole text from the name on.
        pos_ = behind_name;
        start_ = name_start;
        token_ = name;
        kind_ = Kind::variable;
        expression(1);
      }
    } else {
      expression(1);
    }
    // Comes before the check for leftovers, so in "a=1 2" the assignment and the answer take
    // effect before code 5 is raised at column 5.
    emit(Op::finish);
    if (kind_ == Kind::number || kind_ == Kind::variable || kind_ == Kind::function) {
      fail(5, token_);
    }
    // An empty delimiter is the end of the text. A surplus closing parenthesis lands here too:
    // "(1))" reports ")" with code 101.
    if (kind_ == Kind::delimiter && !token_.empty()) fail(101, token_);
  }

  // Binary levels 1 (loosest) to 5; level 6 is the unary term.
  void expression(int level) {
    if (level > 5) {
      unary();
      return;
    }
    // Parses the left operand one level tighter. The loop below does the same for each right
    // operand, which makes all levels group from the left: "8-3-2" is 3 and "2^3^2" is (2^3)^2 =
    // 64.
    expression(level + 1);
    for (;;) {
      const Binary* op = level_operator(level);
      if (op == nullptr) return;
      const Binary this_op = *op;
      // Taken before next_token moves on, so that a failing operation points at its operator: "1 %
      // 0" reports column 3.
      const int op_column = column();
      next_token();
      expression(level + 1);
      p_.binaries.push_back(this_op);
      emit(Op::binary, static_cast<std::uint32_t>(p_.binaries.size() - 1), op_column);
      // The operation replaces two values by one, so the tracked depth falls by one.
      pop();
    }
  }

  // [-] (function call | primary) {"!"}: negation first, factorials after.
  void unary() {
    // One sign is accepted, and it binds tighter than "^" because unary is the innermost level:
    // "-2^2" is (-2)^2 = 4. "--2" ends in code 7 at the second sign.
    const bool negate = is_delimiter("-");
    if (negate) next_token();
    if (kind_ == Kind::function) {
      function_call();
    } else {
      primary();
    }
    if (negate) emit(Op::negate);
    while (is_delimiter("!")) {
      // A postfix factorial has no position of its own: a failure such as "2.5!" is reported with
      // column -1.
      emit(Op::factorial, 0, -1);
      next_token();
    }
  }

  // A function name is only recognised in front of "(", so its single
  // argument is a parenthesised primary. The name is checked after the
  // argument, at the token behind it.
  void function_call() {
    // Saved because parsing the argument overwrites token_.
    const std::string_view name = token_;
    const std::string upper_name = upper_case(name);
    next_token();
    primary();
    for (const FunctionName& f : kFunctions) {
      if (f.name == upper_name) {
        p_.functions.push_back(f.f);
        emit(Op::function, static_cast<std::uint32_t>(p_.functions.size() - 1), column());
        return;
      }
    }
    // The argument's code already stands in the program, so "foo(x)" with an unknown x reports x
    // first. For "foo(1)" the column is 7, just behind the text.
    fail(102, name);
  }

  void primary() {
    switch (kind_) {
      case Kind::number:
        emit_push(number_value(token_));
        next_token();
        return;
      case Kind::variable:
        for (const Constant& c : kConstants) {
          if (same_name(c.name, token_)) {
            emit_push(c.value);
            next_token();
            return;
          }
        }
        // The name is resolved when the program runs, not here, so a cached program works with
        // variables defined or changed later. The column is kept for the error an unknown name
        // raises then.
        emit(Op::load, add_name(token_), column());
        push();
        next_token();
        return;
      case Kind::delimiter:
        if (token_ == "(") {
          next_token();
          expression(1);
          if (!is_delimiter(")")) fail(3);
          next_token();
          return;
        }
        // "1+" stops at the end of the text and gives code 6; any other delimiter where a value
        // should stand, as in "1+)", gives code 7.
        if (token_.empty()) fail(6);
        fail(7);
      default:
        fail(7);
    }
  }

  // ---- tokens

  void next_token() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    start_ = pos_;
    // The end of the text is represented by an empty delimiter token, which at_end tests for;
    // calling next_token again yields the same token.
    if (pos_ == text_.size()) {
      set_token(Kind::delimiter);
      return;
    }
    const char c = text_[pos_];
    if (c == '(' || c == ')' || c == '-') {
      ++pos_;
      set_token(Kind::delimiter);
    } else if (is_operator_char(c)) {
      while (pos_ < text_.size() && is_operator_char(text_[pos_])) ++pos_;
      set_token(Kind::delimiter);
    } else if (is_digit(c) || c == '.') {
      while (pos_ < text_.size() && (is_digit(text_[pos_]) || text_[pos_] == '.')) ++pos_;
      // The exponent letter joins the number even without digits behind it, so "2e" is one token,
      // which number_value reads as 2.
      if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      }
      set_token(Kind::number);
    } else if (is_letter(c) || c == '_') {
      while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
      // Looks past blanks without moving pos_, so "sin (x)" is still a function call and the
      // parenthesis remains the next token.
      std::size_t look = pos_;
      while (look < text_.size() && (text_[look] == ' ' || text_[look] == '\t')) ++look;
      set_token(look < text_.size() && text_[look] == '(' ? Kind::function : Kind::variable);
    } else {
      // A character that begins no token: the rest of the text is reported.
      pos_ = text_.size();
      set_token(Kind::none);
      fail(1, token_);
    }
  }

  void set_token(Kind kind) {
    kind_ = kind;
    token_ = text_.substr(start_, pos_ - start_);
  }

  bool at_end() const { return kind_ == Kind::delimiter && token_.empty(); }
  bool is_delimiter(std::string_view s) const { return kind_ == Kind::delimiter && token_ == s; }

  // level must be 1..5. The pointer leads into the constant table and so stays valid after the
  // next token is read.
  const Binary* level_operator(int level) const {
    if (kind_ != Kind::delimiter || token_.empty()) return nullptr;
    for (const OperatorName& o : kLevels[static_cast<std::size_t>(level - 1)]) {
      if (!o.text.empty() && o.text == token_) return &o.op;
    }
    return nullptr;
  }

  // 1-based column of the current token's first character.
  int column() const { return static_cast<int>(start_) + 1; }

  [[noreturn]] void fail(int code, std::string_view detail = {}) {
    // The column is that of the current token, so it matters whether a caller has already moved on
    // when it fails.
    throw make_error(column(), code, detail);
  }

  // ---- emission

  void emit(Op op, std::uint32_t index = 0, int column = 0) {
    // Does not touch the tracked depth; code that emits an instruction changing the number of
    // values calls push or pop itself, and emit_push does both.
    p_.code.push_back(Program::Instruction{op, index, column, 0.0});
  }
  void emit_push(double value) {
    p_.code.push_back(Program::Instruction{Op::push, 0, 0, value});
    push();
  }
  // Each use of a name gets its own entry, even a repeated one, and with it its own hint.
  std::uint32_t add_name(std::string_view name) {
    p_.names.push_back(Program::Name{std::string(name), 0});
    return static_cast<std::uint32_t>(p_.names.size() - 1);
  }
  // Records the peak as well as the current depth: "1+2*3" holds three values before the
  // multiplication, so its stack_depth is 3.
  void push() {
    ++depth_;
    if (depth_ > p_.stack_depth) p_.stack_depth = depth_;
  }
  void pop() { --depth_; }

  std::string_view text_;
  Program& p_;
  std::size_t pos_ = 0;    // behind the current token
  std::size_t start_ = 0;  // first character of the current token
  std::string_view token_;
  Kind kind_ = Kind::none;
  std::size_t depth_ = 0;
};

// Bound on the compiled expressions one parser keeps.
constexpr std::size_t kMaxCachedPrograms = 1024;

}  // namespace

// ---------------------------------------------------------------------------
// Parser

ExpressionParser::ExpressionParser() = default;
ExpressionParser::ExpressionParser(ParserVariableList& variables) { init(variables); }
// Defaulted here rather than in the header because the cached programs are owned through
// unique_ptr and Program is complete only in this file.
ExpressionParser::~ExpressionParser() = default;
ExpressionParser::ExpressionParser(ExpressionParser&&) noexcept = default;
ExpressionParser& ExpressionParser::operator=(ExpressionParser&&) noexcept = default;

// Keeps a pointer to the list, not a copy. The cached programs stay valid with another list, since
// they refer to variables by name and their hints are verified.
void ExpressionParser::init(ParserVariableList& variables) {
  variables_ = &variables;
  answer_ = 0.0;
  ans_hint_ = 0;
}

// The key is the exact text, so "1+1" and "1 + 1" are compiled separately. The reference holds
// until a miss on a full cache clears it, so it should be used at once.
const ExpressionParser::Program& ExpressionParser::program_for(std::string_view expression) {
  const auto found = cache_.find(expression);
  if (found != cache_.end()) return *found->second;
  auto program = std::make_unique<Program>();
  // compile turns syntax errors into instructions instead of throwing them, so faulty expressions
  // are cached as well.
  Compiler(expression, *program).compile();
  if (cache_.size() >= kMaxCachedPrograms) cache_.clear();
  return *cache_.emplace(std::string(expression), std::move(program)).first->second;
}

void ExpressionParser::run(const Program& program) {
  // The stack only grows and is reused between runs. base is taken after the resize, which may
  // move the storage.
  if (stack_.size() < program.stack_depth) stack_.resize(program.stack_depth);
  double* const base = stack_.data();
  std::size_t n = 0;  // values on the stack
  using Op = Program::Op;
  for (const Program::Instruction& in : program.code) {
    switch (in.op) {
      case Op::push:
        base[n++] = in.value;
        break;
      case Op::load: {
        const Program::Name& ref = program.names[in.index];
        const std::size_t i = variables_->index_of(ref.name, ref.hint);
        if (i == ParserVariableList::npos) throw make_error(in.column, 103, ref.name);
        ref.hint = i;
        base[n++] = variables_->variables_[i].value;
        break;
      }
      case Op::negate:
        base[n - 1] = -base[n - 1];
        break;
      case Op::factorial:
        base[n - 1] = factorial(base[n - 1], in.column);
        break;
      case Op::function:
        base[n - 1] = apply_function(program.functions[in.index], base[n - 1], in.column);
        break;
      case Op::binary:
        // After the decrement base[n] is the right operand, still in place, and base[n - 1] the
        // left one, which the result overwrites.
        --n;
        base[n - 1] = apply_binary(program.binaries[in.index], base[n - 1], base[n], in.column);
        break;
      case Op::store: {
        const Program::Name& ref = program.names[in.index];
        // The value stays on the stack, so the finish that follows makes it the answer: "a=5"
        // answers 5.
        ref.hint = variables_->assign(ref.name, base[n - 1], ref.hint);
        break;
      }
      case Op::finish:
        answer_ = base[n - 1];
        break;
      case Op::raise:
        throw program.errors[in.index];
    }
  }
}

void ExpressionParser::format_answer() {
  // "%g": six significant digits.
  std::array<char, 64> digits{};
  // Independent of the locale: 1/3 is written as 0.333333 and 1234567 as 1.23457e+06. The full
  // value remains in answer_.
  const auto r = std::to_chars(digits.data(), digits.data() + digits.size(), answer_,
                               std::chars_format::general, 6);
  result_.assign("Ans = ");
  result_.append(digits.data(), r.ptr);
}

const std::string& ExpressionParser::evaluate(std::string_view expression) {
  // A missing list is an error of the calling program, so it is thrown before the try block and
  // not turned into a result text.
  if (variables_ == nullptr) {
    throw std::logic_error("ExpressionParser::evaluate called before init");
  }
  answer_ = 0.0;
  last_error_.reset();
  try {
    // The length check comes first; its column has no meaning and is 1.
    if (expression.size() > max_expression_length) throw make_error(1, 200);
    run(program_for(expression));
    // Reached only after a successful run, so "Ans*2" uses the previous result and a failed
    // evaluation leaves Ans as it was.
    ans_hint_ = variables_->assign("Ans", answer_, ans_hint_);
    format_answer();
  } catch (const Error& e) {
    last_error_ = e;
    result_.assign("Error: ");
    result_.append(e.message);
    result_.append(" (col ");
    result_.append(std::to_string(e.column));
    result_.push_back(')');
  }
  // The text belongs to the parser and is overwritten by the next evaluate; a caller that needs it
  // longer must copy it.
  return result_;
}
