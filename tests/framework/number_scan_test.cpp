#include "framework/number_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// What one format makes of one text: rejected, or the value and the number
// of characters taken.
struct scan_case {
  const char* text;
  bool ok;
  double value;
  std::size_t used;
};

void expect_doubles(const scan_format& format, std::initializer_list<scan_case> cases) {
  for (const scan_case& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    double v = -123;
    const scan_result r = scan_double(c.text, v, format);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(v, -123) << "a rejected text must leave the target alone";
      continue;
    }
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(v));
    } else {
      EXPECT_EQ(v, c.value);
    }
    EXPECT_EQ(r.used, c.used);
  }
}

void expect_ints(const scan_format& format, std::initializer_list<scan_case> cases) {
  for (const scan_case& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    std::int64_t v = -123;
    const scan_result r = scan_int(c.text, v, format);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, static_cast<std::int64_t>(c.value));
      EXPECT_EQ(r.used, c.used);
    } else {
      EXPECT_EQ(v, -123);
    }
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(NumberScan, OddInputsAsWholeWords) {
  // The default: a whole word, decimal, non-finite words taken, out of
  // range rejected.
  expect_doubles({}, {{"+-5", false, 0, 0},
                      {"-+5", false, 0, 0},
                      {"++5", false, 0, 0},
                      {"+5", true, 5, 2},
                      {"-5.5e1", true, -55, 6},
                      {"0x10", false, 0, 0},
                      {"1e999", false, 0, 0},
                      {"-1e999", false, 0, 0},
                      {"nan", true, kNan, 3},
                      {"-inf", true, -kInf, 4},
                      {" 12 ", false, 0, 0},
                      {"12abc", false, 0, 0},
                      {"", false, 0, 0},
                      {"-", false, 0, 0},
                      {".5", true, 0.5, 2},
                      {"1e", false, 0, 0}});
  expect_ints({}, {{"+-5", false, 0, 0},
                   {"+5", true, 5, 2},
                   {"-9223372036854775808", true, -9223372036854775807.0 - 1, 20},
                   {"9223372036854775808", false, 0, 0},
                   {"0x10", false, 0, 0},
                   {"1e3", false, 0, 0},
                   {"nan", false, 0, 0},
                   {" 12 ", false, 0, 0},
                   {"12abc", false, 0, 0},
                   {"12.0", false, 0, 0}});
}

TEST(NumberScan, FlagsWidenWhatIsAccepted) {
  // Blanks around the number, and a rest behind it reported by `used`.
  expect_doubles({.surrounding_blanks = true}, {{" 12 ", true, 12, 4}, {"\t-3\n", true, -3, 4},
                                                {" 12 x", false, 0, 0}, {"   ", false, 0, 0}});
  expect_doubles({.trailing_rest = true}, {{"12abc", true, 12, 2},
                                           {"0x10", true, 0, 1},
                                           {" 12", false, 0, 0},
                                           {"1e", true, 1, 1},
                                           {"+-5", false, 0, 0}});
  expect_ints({.surrounding_blanks = true, .trailing_rest = true},
              {{" 12abc", true, 12, 3}, {"  7  rest", true, 7, 5}, {"12.5", true, 12, 2}});
  // Hexadecimal only on request.
  expect_doubles({.hex = true}, {{"0x10", true, 16, 4}, {"-0x1p4", true, -16, 6}});
  expect_ints({.hex = true}, {{"0x10", true, 16, 4}, {"-0X1f", true, -31, 5}, {"0x", false, 0, 0}});
  // Non-finite words refused.
  expect_doubles({.non_finite = false}, {{"nan", false, 0, 0}, {"inf", false, 0, 0},
                                         {"-infinity", false, 0, 0}, {"1.5", true, 1.5, 3}});
  // Beyond the range of doubles: what strtod gives.
  expect_doubles({.saturate = true}, {{"1e999", true, kInf, 5},
                                      {"-1e999", true, -kInf, 6},
                                      {"1e-999", true, 0, 6}});
}

TEST(NumberScan, OutOfRangeIsToldApartFromGarbage) {
  std::int64_t v = 0;
  scan_result r = scan_int("99999999999999999999", v);
  EXPECT_FALSE(r);
  EXPECT_TRUE(r.out_of_range);
  EXPECT_FALSE(r.negative);
  r = scan_int("abc", v);
  EXPECT_FALSE(r.out_of_range);
  // A narrower type reports its own range.
  int narrow = 5;
  r = scan_int("-3000000000", narrow);
  EXPECT_FALSE(r);
  EXPECT_TRUE(r.out_of_range);
  EXPECT_TRUE(r.negative);
  EXPECT_EQ(narrow, 5);
  EXPECT_TRUE(scan_int("-2147483648", narrow));
  EXPECT_EQ(narrow, std::numeric_limits<int>::min());
  // Floats round from the decimal text, not through a double.
  float f = 0;
  EXPECT_TRUE(scan_float("1e39", f, {.saturate = true}));
  EXPECT_EQ(f, std::numeric_limits<float>::infinity());
  EXPECT_FALSE(scan_float("1e39", f));
}

}  // namespace
