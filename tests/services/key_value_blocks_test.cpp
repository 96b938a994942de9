/*
 * Fixes how text made of braced blocks with key = value; items is cut up and converted.
 * split_tokens cuts at separators, block_body takes the next block off the front of a text, and
 * the read_key functions fetch values from such a block. Single values use the first match of the
 * key and throw when it is missing; lists use the last match and return 0 instead.
 */
#include "services/key_value_blocks.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Tokens = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string text;
  std::string separators;
  Tokens expected;
};

TEST(SplitTokens, TableOfCases) {
  // Separators win over quotes: with the quote in the separator set no quoted part is formed.
  // Otherwise a quote at the start of a token opens a quoted part, in which a backslash protects
  // the next character. One character behind the closing quote is skipped, so the c of cd goes and
  // d starts a new token.
  const std::vector<SplitCase> cases = {
      {"empty", "", " ", {}},
      {"only separators", " \t ", " \t", {}},
      {"runs and ends", ",a,,b;c;", ",;", {"a", "b", "c"}},
      {"quoted part keeps blank and quotes", "\"a b\" c", " ", {"\"a b\"", "c"}},
      {"escaped quote does not close", "\"a\\\" b\" c", " ", {"\"a\\\" b\"", "c"}},
      {"double backslash closes", "\"a\\\\\" b", " ", {"\"a\\\\\"", "b"}},
      {"letter behind quoted token dropped", "\"ab\"cd e", " ", {"\"ab\"", "d", "e"}},
      {"unclosed quote runs to end", "x \"open end", " ", {"x", "\"open end"}},
      {"quote inside a token is plain", "a\"b c\"", " ", {"a\"b", "c\""}},
      {"quote as separator", "\"a b\"", " \"", {"a", "b"}},
      {"quoted token at the end", "x \"y\"", " ", {"x", "\"y\""}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tokens tokens;
    EXPECT_EQ(split_tokens(c.text, c.separators, tokens), static_cast<int>(c.expected.size()));
    EXPECT_EQ(tokens, c.expected);
  }
}

TEST(SplitTokens, AppendsAndCountsEarlierEntries) {
  Tokens tokens{"earlier"};
  // The return value is the size of the whole vector, so a text without tokens still gives 1 here.
  EXPECT_EQ(split_tokens("   ", " ", tokens), 1);
  EXPECT_EQ(split_tokens("a b", " ", tokens), 3);
  EXPECT_EQ(tokens, (Tokens{"earlier", "a", "b"}));
}

// The body starts behind the { and includes the }, and the text is cut behind that }, so repeated
// calls walk from block to block.
TEST(BlockBody, CutsSuccessiveBlocks) {
  std::string text = "file { a = 1; }\nentity { b = 2; } tail";
  EXPECT_EQ(block_body(text), " a = 1; }");
  EXPECT_EQ(text, "\nentity { b = 2; } tail");
  EXPECT_EQ(block_body(text), " b = 2; }");
  EXPECT_EQ(text, " tail");
}

TEST(BlockBody, EdgeCases) {
  // Blocks do not nest: the first "}" ends the body.
  std::string nested = "{ a { b } c }";
  EXPECT_EQ(block_body(nested), " a { b }");
  EXPECT_EQ(nested, " c }");

  // Without "}" the body is the rest and the text becomes empty.
  std::string open = "x { a = 1;";
  EXPECT_EQ(block_body(open), " a = 1;");
  EXPECT_EQ(open, "");

  // A "}" before the "{" still decides where the text is cut.
  std::string early = "} x { a=1; }";
  // The body runs to the } behind the {, but the cut is made at the } in position 0, so the block
  // itself is still in the text afterwards.
  EXPECT_EQ(block_body(early), " a=1; }");
  EXPECT_EQ(early, " x { a=1; }");

  // No "{" at all: out-of-range error, text unchanged.
  std::string none = "no block } here";
  EXPECT_THROW(block_body(none), std::out_of_range);
  EXPECT_EQ(none, "no block } here");
}

TEST(ReadKey, StringValues) {
  std::string s = "old";
  read_key_string(" name = foo bar; x = 1;", "name", s);
  EXPECT_EQ(s, "foo");

  read_key_string("name = \"a b\";", "name", s);
  EXPECT_EQ(s, "\"a");  // a quote is an ordinary character

  // An item without "=" gives the key itself.
  read_key_string(" header yes; ", "header", s);
  EXPECT_EQ(s, "header");

  // An empty value leaves the target unchanged.
  s = "kept";
  read_key_string("name =; other = x;", "name", s);
  EXPECT_EQ(s, "kept");

  // The value is taken from the first "=" behind the key even when a ";"
  // comes first.
  read_key_string("key; other = 3;", "key", s);
  EXPECT_EQ(s, "3;");
}

TEST(ReadKey, MissingKeyThrowsAndKeepsTarget) {
  std::string s = "kept";
  int i = 7;
  double d = 1.5;
  EXPECT_THROW(read_key_string("a = 1;", "b", s), std::out_of_range);
  EXPECT_THROW(read_key_int("a = 1;", "b", i), std::out_of_range);
  EXPECT_THROW(read_key_double("a = 1;", "b", d), std::out_of_range);
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(i, 7);
  EXPECT_EQ(d, 1.5);
}

TEST(ReadKey, IntConversion) {
  struct Case {
    std::string value;
    std::int32_t expected;
  };
  // Digits are read up to the first character that does not fit, so 12.7 gives 12. Without leading
  // digits the result is 0, and values beyond 32 bits end at INT_MAX or INT_MIN.
  const std::vector<Case> cases = {
      {" 12 ", 12},          {"\n\t-5", -5},         {"12.7", 12},
      {"+3x", 3},            {"abc", 0},             {"{", 0},
      {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // 42 is not among the expected values, so a target that was not written shows up.
    std::int32_t target = 42;
    read_key_int("n =" + c.value + ";", "n", target);
    EXPECT_EQ(target, c.expected);
  }
  std::int32_t target = 42;
  read_key_int("n = \n ;", "n", target);
  EXPECT_EQ(target, 42);
}

TEST(ReadKey, DoubleConversion) {
  struct Case {
    std::string value;
    double expected;
  };
  // An unfinished exponent makes the whole number 0, although 2.5abc keeps its 2.5; overflow ends
  // at the largest finite double rather than at infinity.
  const std::vector<Case> cases = {
      {"1.5e3", 1500.0}, {" -0.25 ", -0.25}, {"2.5abc", 2.5}, {"1e", 0.0},
      {"x1", 0.0},       {"1e999", DBL_MAX}, {"-1e999", -DBL_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    double target = 42;
    read_key_double("x =" + c.value + ";", "x", target);
    EXPECT_EQ(target, c.expected);
  }
}

TEST(ReadKey, FirstOccurrenceAndSubstringMatch) {
  std::int32_t i = 0;
  read_key_int("v = 1; v = 2;", "v", i);
  EXPECT_EQ(i, 1);
  // "val" is found inside "maxval" written before it.
  read_key_int("maxval = 5; val = 7;", "val", i);
  EXPECT_EQ(i, 5);
}

TEST(ReadKeyList, DoubleLists) {
  struct Case {
    const char* name;
    std::string block;
    std::vector<double> expected;
  };
  // A line break alone does not separate elements: 1 and 2 with just a line break between them
  // form one element, whose conversion stops after the 1. The list ends at the first ; and without
  // one it runs on to the }, which converts to 0 like other text that is no number.
  const std::vector<Case> cases = {
      {"commas and blanks", "v = 1, 2 ,\t3;", {1, 2, 3}},
      {"semicolons end the value", "v = 1; 2; 3;", {1}},
      {"line break joins elements", "v = 1\n2;", {1}},
      {"line break after comma skipped", "v = 1,\n 2;", {1, 2}},
      {"last occurrence", "v = 1; v = 2 3;", {2, 3}},
      {"closing brace becomes 0", "a = 1; v = 1 2 }", {1, 2, 0}},
      {"empty value", "v = ;", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> values;
    EXPECT_EQ(read_key_double_list(c.block, "v", values), static_cast<int>(c.expected.size()));
    EXPECT_EQ(values, c.expected);
  }
}

TEST(ReadKeyList, AppendsAndMissingKeyGivesZero) {
  std::vector<double> values{9};
  EXPECT_EQ(read_key_double_list("v = 1 2;", "v", values), 3);
  EXPECT_EQ(values, (std::vector<double>{9, 1, 2}));
  // A missing key gives 0, not the vector's size of 3, so a result of 0 does not mean that the
  // vector is empty.
  EXPECT_EQ(read_key_double_list("w = 1;", "v", values), 0);
  EXPECT_EQ(values.size(), 3u);

  std::vector<std::int32_t> ids{5};
  // The count of 4 includes the 5 that was there before; 4.9 is cut to 4 and x becomes 0.
  EXPECT_EQ(read_key_int_list("ids = 3, 4.9, x;", "ids", ids), 4);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{5, 3, 4, 0}));
  EXPECT_EQ(read_key_int_list("x = 1;", "ids", ids), 0);
  EXPECT_EQ(ids.size(), 4u);
}

}  // namespace
