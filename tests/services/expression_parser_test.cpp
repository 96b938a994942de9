/*
 * Evaluates short arithmetic expressions and compares the whole result text, the error code and
 * the variables left behind with fixed expectations. The parser works on the variable list it was
 * built with, so a test can feed inputs through that list and read assignments back from it. A
 * successful evaluation also stores its value there as Ans, which makes the order of evaluations
 * within a test matter.
 */
#include "services/expression_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Each test gets a fresh list and parser. vars is declared before parser because members are
// constructed in declaration order and the parser is initialised with the list.
struct ParserFixture : ::testing::Test {
  ParserVariableList vars;
  ExpressionParser parser{vars};

  int code() const { return parser.last_error() ? parser.last_error()->code : 0; }
  // v starts as NaN, which equals nothing, so after a failed lookup the caller's EXPECT_EQ fails
  // too instead of matching a leftover number.
  double var(const char* name) const {
    double v = NAN;
    EXPECT_EQ(vars.get_variable(name, v), 1) << name;
    return v;
  }
};

struct Case {
  std::string expression;
  std::string result;  // the full result text (value or message and column)
  int code;            // 0 on success
};

using ExpressionParserTable = ParserFixture;

// Results, error codes and columns of single expressions; A = 2, B = 3.
TEST_F(ExpressionParserTable, ResultsErrorCodesAndColumns) {
  // Unary minus binds tighter than ^ and !, so -2^2 is (-2)^2 = 4 and -3! is not -6; a chain of
  // powers groups from the left, 2^3^2 = 8^2 = 64. || is exclusive or, 5 || 3 = 6. Shift counts
  // wrap at 32, so 1 << 33 equals 1 << 1. A failing function call reports the column of the token
  // behind it: factorial(2.5) fills columns 1 to 14 and the + stands at 16. The postfix ! reports
  // -1 instead.
  const std::vector<Case> cases = {
      // binding and associativity
      {"1 + 2 * 3", "Ans = 7", 0},
      {"2 * 3 ^ 2", "Ans = 18", 0},
      {"2^3^2", "Ans = 64", 0},
      {"-2^2", "Ans = 4", 0},
      {"2^-1", "Ans = 0.5", 0},
      {"2 - -3", "Ans = 5", 0},
      {"--3", "Error: Value expected (col 2)", 7},
      {"10 - 4 - 3", "Ans = 3", 0},
      {"1 < 2 < 3", "Ans = 1", 0},
      {"2 = 2", "Ans = 1", 0},
      {"3 = 1 + 2", "Ans = 1", 0},
      {"4 | 1 + 1", "Ans = 6", 0},
      {"1 <> 2", "Ans = 1", 0},
      {"2 <= 2", "Ans = 1", 0},
      {"3 >= 4", "Ans = 0", 0},
      {"3 > 4", "Ans = 0", 0},
      // factorial
      {"3!", "Ans = 6", 0},
      {"0!", "Ans = 1", 0},
      {"-3!", "Ans = -3", 0},
      {"3! !", "Ans = 720", 0},
      {"171!", "Ans = inf", 0},
      {"3!!", "Error: Unknown operator !! (col 2)", 101},
      {"2.5!", "Error: Integer value expected in function factorial (col -1)", 400},
      {"factorial(5)", "Ans = 120", 0},
      {"factorial(2.5) + 1", "Error: Integer value expected in function factorial (col 16)", 400},
      {"(0/0)!", "Error: Integer value expected in function factorial (col -1)", 400},
      // integer operators
      {"5 || 3", "Ans = 6", 0},
      {"6 & 3", "Ans = 2", 0},
      {"7.9 % 3", "Ans = 1", 0},
      {"-7 % 3", "Ans = -1", 0},
      {"1 << 33", "Ans = 2", 0},
      {"-8 >> 1", "Ans = -4", 0},
      {"-2147483648 % -1", "Ans = 0", 0},
      {"5 % 0.5", "Error: Integer division by zero in operator % (col 3)", 401},
      {"3e10 & 1", "Error: Integer range exceeded in operator & (col 6)", 402},
      {"1 || (0/0)", "Error: Integer range exceeded in operator || (col 3)", 402},
      // real arithmetic and comparisons of NaN
      {"1/3", "Ans = 0.333333", 0},
      {"1/0", "Ans = inf", 0},
      {"(0/0) = (0/0)", "Ans = 0", 0},
      {"(0/0) < 1", "Ans = 0", 0},
      {"(0/0) <> (0/0)", "Ans = 1", 0},
      {"1e20", "Ans = 1e+20", 0},
      // numbers
      {"1.2.3", "Ans = 1.2", 0},
      {".", "Ans = 0", 0},
      {"1e", "Ans = 1", 0},
      {"1e+2 + 2E1", "Ans = 120", 0},
      {"1.5e-1", "Ans = 0.15", 0},
      {"1e999", "Ans = inf", 0},
      // constants, variables, functions
      {"pi", "Ans = 3.14159", 0},
      {"Euler", "Ans = 2.71828", 0},
      {"a * B", "Ans = 6", 0},
      {"sin(0)", "Ans = 0", 0},
      {"SIN(0)", "Ans = 0", 0},
      {"sqrt (16) + log10(1000)", "Ans = 7", 0},
      {"abs(-3) + exp(0) + sign(-2) + sign(0/0)", "Ans = 3", 0},
      {"atan(1) * 4 - pi", "Ans = 0", 0},
      {"-cos(0)!", "Ans = -1", 0},
      {"sin 0", "Error: Unknown variable sin (col 1)", 103},
      {"x + 1", "Error: Unknown variable x (col 1)", 103},
      {"foo(1)", "Error: Unknown function foo (col 7)", 102},
      {"1 + Foo(2) * 3", "Error: Unknown function Foo (col 12)", 102},
      // syntax errors
      {"", "Error: Empty expression (col 1)", 4},
      {"   ", "Error: Empty expression (col 4)", 4},
      {"3 4", "Error: Unexpected part: 4 (col 3)", 5},
      {"3 sin(2)", "Error: Unexpected part: sin (col 3)", 5},
      {"3 +", "Error: Unexpected end of expression (col 4)", 6},
      {"3 + * 4", "Error: Value expected (col 5)", 7},
      {")", "Error: Value expected (col 1)", 7},
      {"(3", "Error: Parentesis ) missing (col 3)", 3},
      {"(1 + 2 4)", "Error: Parentesis ) missing (col 8)", 3},
      {"3)", "Error: Unknown operator ) (col 2)", 101},
      {"1 == 1", "Error: Unknown operator == (col 3)", 101},
      {"1 +* 2", "Error: Unknown operator +* (col 3)", 101},
      {"1 + $a % b", "Error: Syntax error in part: $a % b (col 5)", 1},
      {"1\n2", "Error: Syntax error in part: \n2 (col 2)", 1},
      // an error in a value comes before a syntax error further right
      {"(q + (1", "Error: Unknown variable q (col 2)", 103},
      {"2.5! + (1", "Error: Integer value expected in function factorial (col -1)", 400},
      // the token behind a leading name is read before the name is looked up
      {"q $", "Error: Syntax error in part: $ (col 3)", 1},
      {"(q $", "Error: Unknown variable q (col 2)", 103},
      {"q == 1", "Error: Unknown variable q (col 1)", 103},
  };
  vars.set_variable("A", 2);
  vars.set_variable("B", 3);
  for (const Case& c : cases) {
    SCOPED_TRACE("expression: \"" + c.expression + "\"");
    // Twice: the second run comes from the compiled cache.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(parser.evaluate(c.expression), c.result);
      // Read after evaluate, since it reflects the latest call; a success that follows a failed
      // row must give 0 again.
      EXPECT_EQ(code(), c.code);
    }
  }
}

// The limit counts raw characters, blanks included: 255 are parsed, while 256 give the length
// error instead of the one about the leftover 2.
TEST_F(ParserFixture, LengthLimit) {
  const std::string ok = "1" + std::string(253, ' ') + "2";  // 255 characters
  const std::string too_long = ok + " ";
  EXPECT_EQ(parser.evaluate(std::string("1+") + std::string(252, ' ') + "2"), "Ans = 3");
  EXPECT_EQ(parser.evaluate(ok), "Error: Unexpected part: 2 (col 255)");
  EXPECT_EQ(parser.evaluate(too_long),
            "Error: Too long expression, maximum number of characters exceeded (col 1)");
  EXPECT_EQ(code(), 200);
}

TEST_F(ParserFixture, AssignmentsAndAns) {
  EXPECT_EQ(parser.evaluate("X = 4"), "Ans = 4");
  EXPECT_EQ(var("X"), 4);
  EXPECT_EQ(var("Ans"), 4);
  // Inside parentheses = compares: X is 4, so the result is 1, and X keeps its value, as the 5 in
  // the next check shows.
  EXPECT_EQ(parser.evaluate("(X = 4)"), "Ans = 1");
  EXPECT_EQ(parser.evaluate("x + 1"), "Ans = 5");
  EXPECT_EQ(parser.evaluate("ans * 2"), "Ans = 10");

  // An assignment keeps the full double; the text shows six digits.
  EXPECT_EQ(parser.evaluate("y = 1/3"), "Ans = 0.333333");
  EXPECT_DOUBLE_EQ(var("Y"), 1.0 / 3.0);

  // The name is stored as last written.
  parser.evaluate("x = 7");
  // Overwriting changes the spelling in place: the entry stays first in the list and no second one
  // appears.
  EXPECT_EQ(vars.variables().front().name, "x");
  EXPECT_EQ(vars.size(), 3u);  // X, Ans, y

  // A constant can be assigned but is never read from the list.
  EXPECT_EQ(parser.evaluate("pi = 3"), "Ans = 3");
  EXPECT_EQ(var("PI"), 3);
  // This leaves Ans at pi, the value that the failed evaluation of Z below must not replace.
  EXPECT_EQ(parser.evaluate("pi"), "Ans = 3.14159");

  // An assignment followed by a leftover part is stored, Ans is not.
  EXPECT_EQ(parser.evaluate("Z = 2 3"), "Error: Unexpected part: 3 (col 7)");
  EXPECT_EQ(var("Z"), 2);
  EXPECT_NEAR(var("Ans"), 3.14159265, 1e-8);

  // A failed right-hand side stores nothing.
  EXPECT_EQ(parser.evaluate("W = (1"), "Error: Parentesis ) missing (col 7)");
  double w = -1;
  EXPECT_EQ(vars.get_variable("W", w), 0);
  EXPECT_EQ(parser.evaluate("V ="), "Error: Unexpected end of expression (col 4)");
  EXPECT_EQ(parser.evaluate("V = = 1"), "Error: Value expected (col 5)");
}

// A cached expression must look its variables up again at each evaluation: the same text first
// fails on A, then on b, and then works with values that change.
TEST_F(ParserFixture, CachedExpressionSeesCurrentVariables) {
  const std::string expr = "W = A * 2 + b";
  EXPECT_EQ(parser.evaluate(expr), "Error: Unknown variable A (col 5)");
  vars.set_variable("A", 1);
  EXPECT_EQ(parser.evaluate(expr), "Error: Unknown variable b (col 13)");
  // Per-cell pattern: empty the list, set the inputs in another order.
  for (double a : {1.0, 2.0, 3.0}) {
    // Clearing moves the entries: A was first in the list before the loop and is third now, behind
    // B and junk. A position remembered from that earlier run would read the wrong value.
    vars.clear();
    vars.set_variable("B", 10);
    vars.set_variable("junk", 0);
    vars.set_variable("a", a);
    // a = 1, 2, 3 give 12, 14, 16. The cast to int avoids the decimals that std::to_string prints
    // for a double.
    EXPECT_EQ(parser.evaluate(expr), "Ans = " + std::to_string(static_cast<int>(a * 2 + 10)));
    EXPECT_EQ(var("W"), a * 2 + 10);
  }
}

TEST_F(ParserFixture, TokensAndMessagesAreNotTruncated) {
  // The names below share their first 41 characters, so a cut at 41 or fewer would make _2 find
  // the value stored for _1.
  const std::string name(40, 'v');
  EXPECT_EQ(parser.evaluate(name + "_1 = 2"), "Ans = 2");
  EXPECT_EQ(vars.variables().front().name, name + "_1");
  EXPECT_EQ(parser.evaluate(name + "_1 * 2"), "Ans = 4");
  EXPECT_EQ(parser.evaluate(name + "_2"), "Error: Unknown variable " + name + "_2 (col 1)");

  // A long number token is read in full.
  EXPECT_EQ(parser.evaluate("0.000000000000000000000000000000000000000012345e42"), "Ans = 12.345");

  // The rest of the text is reported in full, "%" signs included.
  const std::string rest = "$" + std::string(230, '%');
  // 4 + 1 + 230 = 235 characters stay below the length limit, so the syntax error is what gets
  // reported.
  EXPECT_EQ(parser.evaluate("1 + " + rest), "Error: Syntax error in part: " + rest + " (col 5)");
}

TEST_F(ParserFixture, AnswerTextMatchesPrintfG) {
  // Covers negative zero, the smallest denormal, an overflow to infinity and NaN of both signs.
  // The expected text comes from snprintf at run time because the spelling of NaN differs between
  // C libraries.
  const double values[] = {0.1, -0.0, 123456789.0, 1e-5, 5e-324, 1e300 * 1e10, NAN, -NAN};
  for (double v : values) {
    vars.set_variable("v", v);
    char expected[64];
    std::snprintf(expected, sizeof expected, "Ans = %g", v);
    EXPECT_EQ(parser.evaluate("v"), expected);
  }
}

// add_variable on a name that differs only in case replaces the entry: the value becomes 2, the
// spelling ABC, and the size stays at 2 with d.
TEST(ParserVariableList, CaseInsensitiveNamesOncePerName) {
  ParserVariableList list;
  EXPECT_EQ(list.set_variable("abc", 1), 1);
  EXPECT_EQ(list.add_variable("ABC", 2), 1);
  EXPECT_EQ(list.set_variable("d", 3), 1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.variables()[0].name, "ABC");

  double v = -1;
  EXPECT_EQ(list.get_variable("aBc", v), 1);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(list.get_variable("missing", v), 0);
  // A failed lookup returns 0 and leaves the output argument alone.
  EXPECT_EQ(v, 2);

  list.clear();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.get_variable("d", v), 0);
}

TEST(ExpressionParser, EvaluateBeforeInitIsRefused) {
  ExpressionParser parser;
  EXPECT_THROW(parser.evaluate("1"), std::logic_error);
}

}  // namespace
