#include "framework/number_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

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

// The cases that a cast would turn into an arbitrary integer are refused:
// non-finite values, values whose whole part lies outside the bounds, and the
// edges of 32- and 64-bit types.
TEST(NumberScan, RealToIntegerIsCheckedBeforeTheConversion) {
  struct int_case {
    double value;
    bool ok;
    int result;
  };
  for (const int_case& c : std::initializer_list<int_case>{
           {2.9, true, 2},
           {-2.9, true, -2},
           {1.1e81, false, 0},
           {9.6e49, false, 0},
           {kNan, false, 0},
           {kInf, false, 0},
           {-kInf, false, 0},
           {2147483647.9, true, 2147483647},
           {2147483648.0, false, 0},
           {-2147483648.5, true, -2147483647 - 1},
           {-2147483649.0, false, 0}}) {
    SCOPED_TRACE(c.value);
    int v = -7;
    EXPECT_EQ(to_int_checked(c.value, v), c.ok);
    EXPECT_EQ(v, c.ok ? c.result : -7);
  }
  // Bounds of the reader's own: a day of the year.
  int day = 0;
  EXPECT_TRUE(to_int_checked(366.5, day, 1, 366));
  EXPECT_EQ(day, 366);
  EXPECT_FALSE(to_int_checked(367.0, day, 1, 366));
  EXPECT_FALSE(to_int_checked(0.5, day, 1, 366)) << "0.5 truncates to 0, below the bound";
  // 64 bits: 2^63 does not fit, the largest double below it does.
  std::int64_t wide = 0;
  EXPECT_FALSE(to_int_checked(9223372036854775808.0, wide));
  EXPECT_TRUE(to_int_checked(9223372036854774784.0, wide));
  EXPECT_TRUE(to_int_checked(-9223372036854775808.0, wide));
  EXPECT_EQ(wide, std::numeric_limits<std::int64_t>::min());
}

TEST(NumberScan, ClampToIntLimitsAsADoubleFirst) {
  // A cell offset limited to -1..30: values far outside, and not a number,
  // give the bounds; values within are cut toward zero.
  const std::pair<double, int> cases[] = {
      {-0.5, 0}, {-1.0, -1}, {-1.5, -1}, {-1e20, -1}, {kNan, -1}, {-kInf, -1},
      {12.9, 12}, {29.99, 29}, {30.0, 30}, {2147483648.0, 30}, {1e20, 30}, {kInf, 30}};
  for (const auto& [value, result] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(clamp_to_int(value, -1, 30), result);
  }
}

TEST(NumberScan, CountsAreBoundedBySaneLimitAndByTheFile) {
  EXPECT_TRUE(count_fits(0, 10, 0, 4));
  EXPECT_TRUE(count_fits(10, 10, 40, 4));
  EXPECT_FALSE(count_fits(11, 10, 1000, 4)) << "above the sane bound";
  EXPECT_FALSE(count_fits(-1, 10, 1000, 4));
  EXPECT_FALSE(count_fits(10, 10, 39, 4)) << "more items than the rest of the file holds";
  EXPECT_FALSE(count_fits(1'000'000'000, std::numeric_limits<std::int64_t>::max(), 100, 2));
}

}  // namespace
