/*
 * Checks the settings code from raw text lines to monthly tables. The validation tests change an
 * accepted set and pass it to validate, which returns an empty optional on success and fills
 * derived fields in the same object. The line tests feed text straight to the parsers and pin the
 * fallback values. The table test wraps twelve months into margins at both ends, which the daily
 * interpolation then reads.
 */
#include "evaporation/et_settings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace evaporation;

// This set passes validate: the c values sum to 0.25 + 0.5 + 0.25 + 0 = 1, and the cs polynomial
// has its threshold between 0 and 1. A test therefore has to break only the rule it is after.
et_settings valid_settings() {
  et_settings s;
  s.amplitude_fraction_day = 0.6;
  const double c[4] = {0.25, 0.5, 0.25, 0.0};
  const double cs[4] = {0.072, -0.808, 1.749, -0.239};
  for (int i = 0; i < 4; ++i) {
    s.c[i] = c[i];
    s.cs[i] = cs[i];
  }
  return s;
}

TEST(EtSettingsValidation, AcceptsAndDerives) {
  et_settings s = valid_settings();
  EXPECT_FALSE(validate(s).has_value());
  EXPECT_DOUBLE_EQ(s.amplitude_fraction_night, 0.4);
  EXPECT_NEAR(s.sunshine_threshold, 0.243, 0.001);
  s.c[1] = 0.505;  // sum 1.005 is within the tolerance
  EXPECT_FALSE(validate(s).has_value());
}

TEST(EtSettingsValidation, EachCheckFailsWithCode10AndItsText) {
  struct Case {
    const char* what;
    void (*change)(et_settings&);
    const char* text;
  };
  const Case cases[] = {
      {"split 1.2", [](et_settings& s) { s.amplitude_fraction_day = 1.2; },
       "read: amplitude_fraction_day: 1.2\n"},
      {"split NaN", [](et_settings& s) { s.amplitude_fraction_day = std::nan(""); },
       "amplitude_fraction_day"},
      {"c0 0.04", [](et_settings& s) { s.c[0] = 0.04, s.c[1] = 0.71; },
       "fraction of diffuse radiation is too small: 0.04 (should be 0.05 ... 0.5)\n"},
      {"c0 0.6", [](et_settings& s) { s.c[0] = 0.6, s.c[1] = 0.15; },
       "fraction of diffuse radiation is too large: 0.6"},
      {"sum 1.02", [](et_settings& s) { s.c[1] = 0.52; },
       "Summe 1 ergeben\n derzeitige Summe: 0.25 + 0.52 + 0.25 + 0 = 1.02"},
      {"root out of range",
       [](et_settings& s) { s.cs[0] = 0.1, s.cs[1] = 0.5, s.cs[2] = 0, s.cs[3] = 0; },
       "No null point (root) was found between 0 and 1!\nCS[0]=0.1, CS[1]=0.5, CS[2]=0, CS[3]=0"},
      {"no relation", [](et_settings& s) { s.cs[0] = s.cs[1] = s.cs[2] = s.cs[3] = 0; },
       "There must be at minimum a linear relationship"},
  };
  for (const Case& c : cases) {
    et_settings s = valid_settings();
    c.change(s);
    const auto e = validate(s);
    ASSERT_TRUE(e.has_value()) << c.what;
    EXPECT_EQ(e->code, 10) << c.what;
    EXPECT_NE(e->message.find(c.text), std::string::npos) << c.what << ": " << e->message;
  }
}

TEST(EtSettingsLines, RawNumbersCloudinessAndOpenWater) {
  double v[4] = {-1, -1, -1, -1};
  EXPECT_TRUE(scan_raw_numbers("0.25 0.5 0.25 0   radiation coefficients", v, 4));
  EXPECT_EQ(v[1], 0.5);
  EXPECT_FALSE(scan_raw_numbers("0.25 0.5 0.25", v, 4));       // too few
  EXPECT_FALSE(scan_raw_numbers("0.25 0.5 x 0.25", v, 4));     // unreadable
  EXPECT_FALSE(scan_raw_numbers("0.6 # comment", v, 2));       // one number only
  EXPECT_FALSE(scan_raw_numbers("", v, 1));
  const auto e = raw_line_error(27, "the amplitude height scale");
  EXPECT_EQ(e.code, 10);
  EXPECT_NE(e.message.find("line 27: cannot read the amplitude height scale"), std::string::npos);

  EXPECT_EQ(parse_cloudiness_line(std::nullopt).file, "cloudiness");
  EXPECT_EQ(parse_cloudiness_line("  ").code, 0);
  const auto c = parse_cloudiness_line("out/cloud.stat 3");
  EXPECT_EQ(c.file, "out/cloud.stat");
  EXPECT_EQ(c.code, 3);
  EXPECT_EQ(parse_cloudiness_line("cloud").code, 0);

  // Both the key and the equals sign are needed; a line lacking either, an absent line or an
  // unreadable number gives the neutral factor 1.
  EXPECT_EQ(parse_hamon_correction_line("HamonCorrectionOpenWater = 0.8"), 0.8);
  EXPECT_EQ(parse_hamon_correction_line("HamonCorrectionOpenWater 0.8"), 1.0);
  EXPECT_EQ(parse_hamon_correction_line("factor = 0.8"), 1.0);
  EXPECT_EQ(parse_hamon_correction_line(std::nullopt), 1.0);
  EXPECT_EQ(parse_hamon_correction_line("HamonCorrectionOpenWater = abc"), 1.0);
}

TEST(EtMonthTables, WrapAndDayInterpolation) {
  month_table t{};
  for (int m = 1; m <= 12; ++m) t[m] = m;
  wrap_months(t);
  EXPECT_EQ(t[0], 12.0);
  EXPECT_EQ(t[13], 1.0);
  // Day 15 sits on the month's own value; day 16 starts the line to the
  // next month's middle; January reaches back to December, December on to
  // January.
  EXPECT_DOUBLE_EQ(pec_of_day(t, 15, 3, 31), 3.0);
  EXPECT_DOUBLE_EQ(pec_of_day(t, 16, 3, 31), 3.0);
  EXPECT_DOUBLE_EQ(pec_of_day(t, 31, 3, 31), 3.0 + 15.0 / 31.0);
  EXPECT_DOUBLE_EQ(pec_of_day(t, 1, 3, 31), 2.0 + 16.0 / 30.0);
  // The line falls from December's 12 to January's 1, so 16/30 of it gives about 6.13. It relies
  // on entry 0 set by wrap_months.
  EXPECT_DOUBLE_EQ(pec_of_day(t, 1, 1, 31), 12.0 - 11.0 * 16.0 / 30.0);
  EXPECT_DOUBLE_EQ(pec_of_day(t, 31, 12, 31), 12.0 - 11.0 * 15.0 / 31.0);
  EXPECT_DOUBLE_EQ(amplitude_of_day(t, 15, 6, 30), 6.0);
  // The amplitude has its own divisors: 1 June lies 16.5/30.5 of the way from 5 to 6, about 5.54,
  // and 30 June 14/29 of the way from 6 to 7.
  EXPECT_DOUBLE_EQ(amplitude_of_day(t, 1, 6, 30), 5.0 + 16.5 / 30.5);
  EXPECT_DOUBLE_EQ(amplitude_of_day(t, 30, 6, 30), 6.0 + 14.0 / 29.0);
}

}  // namespace
