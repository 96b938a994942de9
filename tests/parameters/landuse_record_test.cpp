// Reading land-use classes: key-value entries, positional lines and their
// failures.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "parameters/landuse_record.h"
#include "support/diag_capture.h"

namespace {

// The keys every key-value entry needs, with two fix points.
const std::string kRequired =
    "JulDays = 1 366; Albedo = 0.2 0.3; rsc = 50 60; LAI = 1 2; Z0 = 0.1 0.2; VCF = 0.5 0.6; "
    "RootDepth = 0.3 0.4; AltDep = 0 0; RootDist = 1; TReduWet = 0.9; HReduDry = 3.45; ";

// DynamicPhenology_1, 2 and 4 are read with these keys on top of kRequired. DynamicPhenology_3 is
// read without F*, so its tests spell out the remaining keys themselves. An entry that sets a
// different maxStartJDforDP1 also spells them out.
const std::string kPhenology =
    "F* = 200; DP1_t1_dorm = 300; DP1_T_Bf = 5; JDReset_TStart = 300; maxStartJDforDP1 = 180; ";

// Builds the text of one entry: code, the fixed name crop, then the method and the keys inside
// braces. The keys must end with a semicolon or a space after one if more keys are to be appended,
// because the pieces are joined without a separator.
std::string entry(const std::string& method, const std::string& keys, int code = 1) {
  return std::to_string(code) + " crop { method = " + method + "; " + keys + "}";
}

// GoogleTest builds a new fixture for each TEST_F, so captured text does not carry over from one
// test to the next. Within a test it does accumulate, which is why PhenologyMethods empties
// console_ before it looks for messages.
class LanduseRecordTest : public ::testing::Test, protected DiagCapture {
 protected:
  // The method goes in twice, once in the entry text and once as the argument of parse_entry, and
  // both come from the same string so that they agree. The code stays at the default of 1, which
  // the messages about missing offsets then quote.
  LanduseRecord read(const std::string& method, const std::string& keys) {
    LanduseRecord r;
    r.parse_entry(diag_, entry(method, keys), method);
    return r;
  }
  // Reads a failing entry; returns what it wrote.
  std::string fails(const std::string& method, const std::string& keys, int code = 7) {
    // The record lives inside the lambda, so a half-filled one never leaves it; only the text
    // written before the failure comes back. Code 29 is what each failing read in these tests is
    // expected to end with.
    return expect_thrown(29, [&] {
      LanduseRecord r;
      r.parse_entry(diag_, entry(method, keys, code), method);
    });
  }
};

TEST_F(LanduseRecordTest, OneLineEntryGetsTheDefaults) {
  const LanduseRecord r = read("VariableDayCount", kRequired);
  EXPECT_EQ(r.method, LanduseRecord::kVariableDayCount);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.name, "crop");
  EXPECT_EQ(r.fixpoint_count, 2);
  // Fix points count from 1. Element 0 is a copy of the last fix point one year earlier, here 366
  // - 366 = 0, so a day before the first fix point still has a left neighbour.
  EXPECT_EQ(r.JulDays, (std::vector<int>{0, 1, 366}));
  EXPECT_EQ(r.JulDaysCorrected, r.JulDays);
  // In the value courses element 0 repeats the last value unchanged, so 0.2 0.3 becomes 0.3, 0.2,
  // 0.3. Only the days are shifted by a year.
  EXPECT_EQ(r.Albedo, (std::vector<double>{0.3, 0.2, 0.3}));
  // Defaults fill the whole course including element 0: two fix points give three elements.
  EXPECT_EQ(r.rs_interception, (std::vector<double>(3, 20)));
  EXPECT_EQ(r.rs_evaporation, (std::vector<double>(3, 200)));
  // A missing SR_cultivation gives 3, the same kind that the word "other" stands for.
  EXPECT_EQ(r.SR_cultivation, 3);
  EXPECT_EQ(r.tillage_count, 0);
  // With no SoilTillage key the count is 0, yet the vector still holds one element, the no-tillage
  // mark, so reading element 0 stays valid.
  EXPECT_EQ(r.SoilTillage, (std::vector<int>{-9999}));
  EXPECT_EQ(r.n_factor, (std::vector<double>(3, -9999.9)));
  EXPECT_EQ(r.SR_StemDiameter, (std::vector<double>(3, 0.01)));
  // Three coefficients sit at 1 to 3 behind an unused 0, numbered like the fix points, but element
  // 0 is not a copy of the last value here.
  EXPECT_EQ(r.SR_rough_coeff1, (std::vector<double>{0, 0.0198, 0.712, 0.142}));
  // With the key left out all eight bits are set.
  EXPECT_EQ(r.get_internal_parameter_mask(), 255);
  EXPECT_EQ(r.get_hamon_factor(), 1);
  EXPECT_EQ(r.get_nf_freezing(), -9999.9);
  EXPECT_EQ(r.get_h_redu_dry(), 3.45);
  EXPECT_EQ(r.get_t_redu_wet(), 0.9);
  EXPECT_EQ(r.get_intercep_cap(), -1);
  EXPECT_EQ(r.get_vegetation_reset_day(), -1);
  EXPECT_EQ(r.get_vegetation_write_day(), -1);
  // Key-value entries default to 0 here, whereas positional lines get 1000.
  EXPECT_EQ(r.get_vegetation_stop_fix_point(), 0);
  EXPECT_EQ(r.get_tstart(), -1);
  EXPECT_EQ(r.get_sr_k_st(), 10.0);
  EXPECT_EQ(r.get_sr_c_wr(), 1.5);
  EXPECT_EQ(r.get_sr_crop_dist_x(), 0.3);
}

TEST_F(LanduseRecordTest, OptionalKeysAreRead) {
  // Lists may be separated by commas or by blanks. SoilTillage has a length of its own, while
  // n-factor and rs_interception need one value for each of the two fix points.
  const LanduseRecord r = read(
      "VariableDayCount",
      kRequired + "SoilTillage = 100,250; SR_cultivation = nonconserving; n-factor = 0.5 0.7; "
                  "SR_rough_coeff2 = 1 2 3; rs_interception = 10 11; IntercepCap = 0.4; "
                  "nf_thawing = 0.8; ETPHamonFactor = 1.2;");
  EXPECT_EQ(r.tillage_count, 2);
  // Tillage days get the same leading element as the fix-point days: 250 - 366 = -116.
  EXPECT_EQ(r.SoilTillage, (std::vector<int>{-116, 100, 250}));
  EXPECT_EQ(r.SR_cultivation, 2);
  EXPECT_EQ(r.n_factor, (std::vector<double>{0.7, 0.5, 0.7}));
  // The getter hands its three values back through these variables. They start at 0, which none of
  // the expected values equals, so an argument left unset would show.
  double a = 0, b = 0, c = 0;
  r.get_sr_rough_coeff2(a, b, c);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(r.rs_interception, (std::vector<double>{11, 10, 11}));
  EXPECT_EQ(r.get_intercep_cap(), 0.4);
  EXPECT_EQ(r.get_nf_thawing(), 0.8);
  EXPECT_EQ(r.get_hamon_factor(), 1.2);
}

TEST_F(LanduseRecordTest, CultivationWordsAndInternalParameterMask) {
  // The words are case-sensitive: "Conserving" with a capital is among the broken entries further
  // down.
  const struct {
    const char* value;
    int kind;
  } words[] = {{"nonconserving", 2}, {"conserving", 1}, {"other", 3}};
  for (const auto& w : words) {
    EXPECT_EQ(read("VariableDayCount", kRequired + "SR_cultivation = " + w.value + ";").SR_cultivation,
              w.kind);
  }
  // The first of eight positions is worth 128 and the last 1. Leading text other than 0 or 1 is
  // dropped, so " 10" gives 128 and "x01000001" gives 64 + 1 = 65. A blank between digits does
  // take a position: "1 1" is 128 + 32, with nothing at 64. Positions beyond the eighth do not
  // count, and missing ones are 0.
  const struct {
    const char* value;
    int mask;
    const char* stored;
  } masks[] = {{" 10", 128, "10"}, {"111111111111", 255, "111111111111"},
               {"x01000001", 65, "01000001"}, {"1 1", 128 + 32, "1 1"}};
  for (const auto& m : masks) {
    const LanduseRecord r = read("VariableDayCount", kRequired + "useInternalParameters = " + m.value + ";");
    EXPECT_EQ(r.get_internal_parameter_mask(), m.mask) << m.value;
    // The stored text begins at the first 0 or 1 but is otherwise kept as written, even past the
    // eight characters that form the mask.
    EXPECT_EQ(r.get_use_internal_parameters(), m.stored);
    // The expected result is the bit's own value, 128 or 0, not 1 for true.
    EXPECT_EQ(r.uses_internal_parameter(128), m.mask & 128);
  }
}

TEST_F(LanduseRecordTest, PhenologyMethods) {
  LanduseRecord r;
  // Written out in full because kRequired carries two values per course and this entry has four
  // fix points. The -1 at position 2 marks the start, although day 30 after it is smaller than day
  // 60 before it.
  r.parse_entry(diag_,
                "4 dp { method = DynamicPhenology_1; JulDays = 60 -1 30 300; " + kPhenology +
                    "Albedo = 1 2 3 4; rsc = 1 2 3 4; LAI = 1 2 3 4; Z0 = 1 2 3 4; VCF = 1 2 3 4; "
                    "RootDepth = 1 2 3 4; AltDep = 0 0 0 0; RootDist = 1; TReduWet = 1; HReduDry = 1; }",
                "DynamicPhenology_1");
  EXPECT_EQ(r.get_start_fixpoint(), 2);
  EXPECT_EQ(r.get_fstar(), 200);
  EXPECT_EQ(r.get_max_start_jd_for_dp1(), 180);
  EXPECT_EQ(r.get_tstart(), -1);
  // A negative day only at the last fix point is no start.
  LanduseRecord last;
  last.parse_entry(diag_,
                   "4 dp { method = DynamicPhenology_1; JulDays = 60 -1; " + kPhenology +
                       "Albedo = 1 2; rsc = 1 2; LAI = 1 2; Z0 = 1 2; VCF = 1 2; RootDepth = 1 2; "
                       "AltDep = 0 0; RootDist = 1; TReduWet = 1; HReduDry = 1; }",
                   "DynamicPhenology_1");
  // For this method -1 means that no start mark was found. DynamicPhenology_3, which takes no
  // mark, reports 0 instead.
  EXPECT_EQ(last.get_start_fixpoint(), -1);
  // A whole day written with a point is that day.
  EXPECT_EQ(read("DynamicPhenology_1",
                 "F* = 200; DP1_t1_dorm = 300; DP1_T_Bf = 5; JDReset_TStart = 300; maxStartJDforDP1 = 180.0; " +
                     kRequired)
                .get_max_start_jd_for_dp1(),
            180);

  // Drops what the earlier reads wrote, so the messages searched for below can only come from the
  // DynamicPhenology_2 entry.
  console_.str("");
  // Both offsets are left out on purpose. They are optional: the read succeeds, puts in the
  // defaults and reports each of them, unlike a missing F* or DP4 key, which makes it fail.
  const LanduseRecord dp2 = read("DynamicPhenology_2",
                                 kPhenology + kRequired +
                                     "DP2_t0_dorm = 1; DP2_t1_dorm = 2; DP2_T_Bf = 3; DP2_T_Bc = 4; "
                                     "DP2_Par_a = 5; DP2_Par_b = 6;");
  EXPECT_EQ(dp2.get_dp2_offset_1(), -3.4);
  EXPECT_EQ(dp2.get_dp2_offset_2(), 12);
  EXPECT_EQ(dp2.get_dp2_par_b(), 6);
  const std::string out = console_.str();
  EXPECT_NE(out.find("parameter \"DP2_Offset_1\" not found for land use 1; Using default of -3.4"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("parameter \"DP2_Offset_2\" not found for land use 1; Using default of 12"),
            std::string::npos);

  const LanduseRecord dp3 = read("DynamicPhenology_3", "DP1_t1_dorm = 300; DP1_T_Bf = 5; "
                                 "JDReset_TStart = 300; maxStartJDforDP1 = 180; ForcingThreshold = 0 50;" +
                                 kRequired);
  // The index is the fix-point number counted from 1, so 2 picks the second value written.
  EXPECT_EQ(dp3.forcing_threshold_at(2), 50);
  EXPECT_EQ(dp3.get_start_fixpoint(), 0);
  // A class without a ForcingThreshold list answers -1.
  EXPECT_EQ(dp2.forcing_threshold_at(1), -1);

  const LanduseRecord dp4 =
      read("DynamicPhenology_4", kPhenology + kRequired +
                                     "DP4_t0_dorm = 1; DP4_t1_dorm = 2; DP4_T0 = 3; DP4_T1 = 4; "
                                     "DP4_Par_a = 5; DP4_Par_b = 6; DP4_T_xylstop = 7; DP4_t_xs1 = 8; "
                                     "DP4_SPSLF = 9;");
  EXPECT_EQ(dp4.get_dp4_spslf(), 9);
  EXPECT_EQ(dp4.get_dp4_t_xylstop(), 7);
}

// Any negative day before the last fix point of a method with a
// phenological start marks that start and keeps its value. The fix-point
// courses put the cell's start in its place, so every mark gives them what
// -1 gives, also where an elevation shift is added to the fix points (-4
// days at 0 m for the mark's fix point here) and for INT_MIN; the n-factor
// course interpolates towards the mark's own value.
TEST_F(LanduseRecordTest, StartMarkKeepsItsValueForTheNFactorOnly) {
  const std::string dp2 = "DP2_t0_dorm = 1; DP2_t1_dorm = 2; DP2_T_Bf = 3; DP2_T_Bc = 4; "
                          "DP2_Par_a = 5; DP2_Par_b = 6; ";
  const std::string dp4 = "DP4_t0_dorm = 1; DP4_t1_dorm = 2; DP4_T0 = 3; DP4_T1 = 4; DP4_Par_a = 5; "
                          "DP4_Par_b = 6; DP4_T_xylstop = 7; DP4_t_xs1 = 8; DP4_SPSLF = 9; ";
  // Builds six fix points with the mark at the third. Only that one has an AltDep other than 0, so
  // an elevation shift acts on the mark itself and would show if the mark's value leaked into the
  // result. The day after the mark, 40, is smaller than day 90 before it, which is allowed around
  // a start.
  const auto with_mark = [&](const std::string& method, const std::string& keys, const std::string& mark) {
    return read(method, kPhenology + keys + "JulDays = 1, 90, " + mark + ", 40, 280, 366; "
                "Albedo = 1 2 3 4 5 6; rsc = 60 50 40 30 20 60; LAI = 1 2 3 4 5 6; Z0 = 1 2 3 4 5 6; "
                "VCF = 1 2 3 4 5 6; RootDepth = 1 2 3 4 5 6; AltDep = 0 0 0.01 0 0 0; "
                "n-factor = 0.2 0.4 0.6 0.8 1.0 0.2; RootDist = 1; TReduWet = 1; HReduDry = 1;");
  };
  // Day 200 lies after fix point 2 (day 90, n-factor 0.4) and before the
  // mark m (0.6): 0.4 (m - 200) / (m - 90) + 0.6 (200 - 90) / (m - 90).
  const auto by_hand = [](double m) { return (0.4 * (m - 200) + 0.6 * 110) / (m - 90); };
  // The reference the other marks are compared with. By hand for day 200: (0.4 * -201 + 0.6 * 110)
  // / -91 = -14.4 / -91 = 0.158. The result lies outside 0.4 to 0.6 because the mark is smaller
  // than both the day asked for and day 90. The lower the mark, the closer the value comes to 0.4.
  const LanduseRecord minus_one = with_mark("DynamicPhenology_1", "", "-1");
  // The cases cover both sides of -366. Marks from -366 to -1 reach the per-cell fix points
  // unchanged, while lower ones arrive there as -1, down to the smallest int, where subtracting or
  // shifting days would overflow.
  const struct {
    const char* method;
    std::string keys;
    const char* mark;
    double value;
    int per_cell_day;  // the mark as the per-cell fix points take it
  } cases[] = {
      {"DynamicPhenology_1", "", "-9999", -9999, -1},
      {"DynamicPhenology_2", dp2, "-367", -367, -1},
      {"DynamicPhenology_4", dp4, "-2147483648", -2147483648.0, -1},
      {"DynamicPhenology_1", "", "-366", -366, -366},
      {"DynamicPhenology_1", "", "-200", -200, -200},
      {"DynamicPhenology_1", "", "-1", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.mark);
    const LanduseRecord r = with_mark(c.method, c.keys, c.mark);
    EXPECT_EQ(r.get_start_fixpoint(), 3);
    // JulDays keeps the day as written, which the n-factor course needs; jul_day_at gives the
    // limited day for the per-cell courses. Reading the one in place of the other changes results
    // for marks below -366.
    EXPECT_EQ(r.JulDays[3], c.value);
    EXPECT_EQ(r.jul_day_at(3), c.per_cell_day);
    EXPECT_NEAR(r.n_factor_at_doy(diag_, 200), by_hand(c.value), 1e-12);
    // The days lie on both sides of fix point 2 at day 90, with 91 the first day behind it, and
    // include both ends of the year. The rsc values must match exactly, not just closely, so the
    // mark must not enter their arithmetic at all.
    for (int d : {1, 60, 91, 120, 200, 300, 366}) {
      EXPECT_EQ(r.rsc_at_doy(diag_, d, 1, 0, 0, 0), minus_one.rsc_at_doy(diag_, d, 1, 0, 0, 0)) << d;
      // Up to fix point 2 the mark does not matter; every later day of the
      // year lies in the interval that ends at the mark.
      if (d <= 90) {
        EXPECT_EQ(r.n_factor_at_doy(diag_, d), minus_one.n_factor_at_doy(diag_, d)) << d;
      }
    }
  }
  // The figures of the example: 0.158 for -1, 0.324 for -200, 0.352 for
  // -366, 0.398 for -9999.
  EXPECT_NEAR(minus_one.n_factor_at_doy(diag_, 200), 0.158, 5e-4);
  // By hand: (0.4 * -400 + 66) / -290 = -94 / -290 = 0.324. The tolerance is half a unit of the
  // third decimal, matching the rounded figures.
  EXPECT_NEAR(with_mark("DynamicPhenology_1", "", "-200").n_factor_at_doy(diag_, 200), 0.324, 5e-4);
  EXPECT_NEAR(with_mark("DynamicPhenology_1", "", "-366").n_factor_at_doy(diag_, 200), 0.352, 5e-4);
  EXPECT_NEAR(with_mark("DynamicPhenology_1", "", "-9999").n_factor_at_doy(diag_, 200), 0.398, 5e-4);
}

TEST_F(LanduseRecordTest, BrokenEntriesFailWithTheirMessages) {
  // Code 7 is the default of fails(). The message goes on with the entry's text from the opening
  // brace, whereas for a positional line the whole line follows.
  const std::string level = "landuse table code 7: some values could not be read\n{";
  // When a key occurs twice the first one counts, so a broken key is put in front of kRequired to
  // replace the good one there. Some entries break more than one rule, such as three days with two
  // values per course; the check only asks that the named message is among those written. An empty
  // message stands for a case where just the entry-level text is checked.
  const struct {
    const char* what;
    std::string method;
    std::string keys;
    std::string message;  // besides the entry-level one
  } cases[] = {
      {"missing required scalar", "VariableDayCount", "JulDays = 1 366; Albedo = 1 2;", ""},
      {"missing F*", "DynamicPhenology_1", kRequired,
       "parameter \"F*\" not found for land use 7"},
      {"missing DP4 key", "DynamicPhenology_4", kPhenology + kRequired,
       "parameter \"DP4_t0_dorm\" not found for land use 7"},
      {"last sample day", "DynamicPhenology_3",
       "JulDays = 1 100 365; DP1_t1_dorm = 1; DP1_T_Bf = 1; JDReset_TStart = 1; "
       "maxStartJDforDP1 = 1;" + kRequired,
       "for Method DynamicPhenology_3 the last sample day (JulDay) must be 366 and not 365"},
      {"first sample day", "DynamicPhenology_3", "JulDays = 2 366; " + kRequired,
       "Error in Landuse Table (Code: 7): for Method DynamicPhenology_3 the first sample "
       "day (JulDay) must be 1 and not 2"},
      {"capitalised cultivation", "VariableDayCount", kRequired + "SR_cultivation = Conserving;",
       "no valid value for parameter \"SR_cultivation\" for land use 7"},
      {"key without =", "VariableDayCount", kRequired + "LimitReduWet 0.5;", "has no \"=\""},
      {"piece not a number", "VariableDayCount", "JulDays = 1 x; " + kRequired, "is not a number"},
      {"too few values", "VariableDayCount", "LAI = 1; " + kRequired, "has 1 values, 2 needed"},
      {"no 0 or 1 in the mask", "VariableDayCount", kRequired + "useInternalParameters = yes;",
       "useInternalParameters"},
      // Days beyond the year before, this one and the next mean nothing; the
      // last one's copy a year before would leave the int range.
      {"last day -2147483648", "VariableDayCount", "JulDays = 1 -2147483648; " + kRequired,
       "landuse table code 7: JulDays holds the day -2147483648 at fix point 2, no day of the year "
       "before, this one or the next (-366..732)"},
      {"day 733", "VariableDayCount", "JulDays = 1, 733, 800; " + kRequired,
       "JulDays holds the day 733 at fix point 2"},
      {"day after the start -367", "DynamicPhenology_1",
       kPhenology + "JulDays = 60 -1 -367 300; " + kRequired,
       "JulDays holds the day -367 at fix point 3, no day of the year before, this one or the next "
       "(-366..732); only the first negative day before the last fix point, the phenological start, "
       "may be lower"},
      // Only a method with a phenological start has a start mark, and never
      // at the last fix point.
      {"last day -9999 after a start", "DynamicPhenology_4",
       kPhenology + "JulDays = 60 -1 300 -9999; " + kRequired, "JulDays holds the day -9999 at fix point 4"},
      {"day -9999 of a VariableDayCount class", "VariableDayCount", "JulDays = 1 -9999 366; " + kRequired,
       "JulDays holds the day -9999 at fix point 2, no day of the year before, this one or the next "
       "(-366..732)"},
      {"day -9999 of a DynamicPhenology_3 class", "DynamicPhenology_3",
       "JulDays = 1 -9999 366; DP1_t1_dorm = 1; DP1_T_Bf = 1; JDReset_TStart = 1; maxStartJDforDP1 = 1;" +
           kRequired,
       "JulDays holds the day -9999 at fix point 2"},
      {"tillage day -2147483648", "VariableDayCount", kRequired + "SoilTillage = 100, -2147483648;",
       "SoilTillage holds the day -2147483648 at position 2"},
      {"no-tillage mark among days", "VariableDayCount", kRequired + "SoilTillage = -9999 100;",
       "SoilTillage holds the day -9999 at position 1"},
      {"no-tillage mark after a day", "VariableDayCount", kRequired + "SoilTillage = 100 -9999;",
       "SoilTillage holds the day -9999 at position 2, no day of the year before, this one or the next "
       "(-366..732); values below -9997 mean no tillage only when all of them lie below"},
      // Tillage days rise from one to the next, as written.
      {"tillage days out of order", "VariableDayCount", kRequired + "SoilTillage = 265 120;",
       "landuse table code 7: SoilTillage holds the day 120 at position 2 after the day 265 at "
       "position 1; the tillage days must follow one another, each later than the one before"},
      {"tillage day twice", "VariableDayCount", kRequired + "SoilTillage = -30, 100, 100;",
       "SoilTillage holds the day 100 at position 3 after the day 100 at position 2"},
      {"maxStartJDforDP1 -2147483649", "DynamicPhenology_1",
       "F* = 200; DP1_t1_dorm = 300; DP1_T_Bf = 5; JDReset_TStart = 300; maxStartJDforDP1 = -2147483649; " +
           kRequired,
       "landuse table code 7: maxStartJDforDP1 is -2147483649, not a day of the year 1..366"},
      {"maxStartJDforDP1 180.5", "DynamicPhenology_1",
       "F* = 200; DP1_t1_dorm = 300; DP1_T_Bf = 5; JDReset_TStart = 300; maxStartJDforDP1 = 180.5; " +
           kRequired,
       "landuse table code 7: maxStartJDforDP1 is 180.5, not a day of the year 1..366"},
      {"maxStartJDforDP1 0", "DynamicPhenology_3",
       "DP1_t1_dorm = 1; DP1_T_Bf = 1; JDReset_TStart = 1; maxStartJDforDP1 = 0; ForcingThreshold = 0 50;" +
           kRequired,
       "maxStartJDforDP1 is 0, not a day of the year 1..366"},
  };
  for (const auto& c : cases) {
    // Each case must produce the entry-level text as well as its own message, so a specific
    // message alone is not enough.
    const std::string out = fails(c.method, c.keys);
    EXPECT_NE(out.find(level), std::string::npos) << c.what << ": " << out;
    if (!c.message.empty()) {
      EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    }
  }
  // A name longer than 199 characters is refused, not cut.
  const std::string out = expect_thrown(29, [&] {
    LanduseRecord r;
    // 200 characters is one more than allowed. The text has no method key; the method comes from
    // the argument alone.
    r.parse_entry(diag_, "7 " + std::string(200, 'n') + " { " + kRequired + "}", "VariableDayCount");
  });
  EXPECT_NE(out.find("name longer than 199"), std::string::npos) << out;
  EXPECT_NE(expect_thrown(29, [&] {
              LanduseRecord r;
              // An unknown method is reported with the code and name of the entry, here the
              // default code 1 and crop.
              r.parse_entry(diag_, entry("Other", kRequired), "Other");
            }).find("landuse table method unknown 1 crop"),
            std::string::npos);
}

// A positional line: code, name, albedo, 12 monthly rsc, 4 days, 4 values
// each of LAI, Z0, VCF, RootDepth (35 values), then RootDist and HReduDry.
const std::string kLegacyLine =
    "5 meadow 0.2  40 41 42 43 44 45 46 47 48 49 50 51  10 100 200 300  1 2 3 4  0.1 0.2 0.3 0.4 "
    "0.5 0.6 0.7 0.8  0.2 0.3 0.4 0.5";

// Variant 2 reads the two closing values and needs them. Variant 1 accepts the line with or
// without them and leaves both fields at 0. Everything before them must come out the same in all
// three records.
TEST_F(LanduseRecordTest, PositionalLineByVariant) {
  LanduseRecord richards;
  richards.parse_legacy_entry(diag_, kLegacyLine + " 1.5 3.2", 2);
  LanduseRecord topmodel;
  topmodel.parse_legacy_entry(diag_, kLegacyLine + " 1.5 3.2", 1);
  LanduseRecord short_line;
  short_line.parse_legacy_entry(diag_, kLegacyLine, 1);
  for (const LanduseRecord* r : {&richards, &topmodel, &short_line}) {
    EXPECT_EQ(r->method, LanduseRecord::kPositional);
    EXPECT_EQ(r->code, 5);
    EXPECT_EQ(r->name, "meadow");
    EXPECT_EQ(r->fixpoint_count, 4);
    // The leading element is again the last day a year earlier: 300 - 366 = -66.
    EXPECT_EQ(r->JulDays, (std::vector<int>{-66, 10, 100, 200, 300}));
    // The line has a single albedo, which is spread over the four fix points and element 0.
    EXPECT_EQ(r->Albedo, (std::vector<double>(5, 0.2)));
    // The monthly course has 14 elements: months 1 to 12 with a copy of December (51) in front and
    // of January (40) behind, so interpolation can run across the turn of the year at both ends.
    // Index 3 is therefore March, 42.
    EXPECT_EQ(r->rsc[3], 42);
    EXPECT_EQ(r->rsc[0], 51);
    EXPECT_EQ(r->rsc[13], 40);
    EXPECT_EQ(r->rs_evaporation, r->rsc);
    EXPECT_EQ(r->rs_interception, (std::vector<double>(14, 20)));
    EXPECT_EQ(r->LAI, (std::vector<double>{4, 1, 2, 3, 4}));
    EXPECT_EQ(r->RootDepth[0], 0.5);
    // These shifts are not in the line; the reader sets them, with element 0 equal to the last
    // one.
    EXPECT_EQ(r->AltDep, (std::vector<double>{-0.025, 0.025, 0.025, -0.025, -0.025}));
    EXPECT_EQ(r->TReduWet, 0.95);
    // Positional classes get 0, a kind that none of the SR_cultivation words gives.
    EXPECT_EQ(r->SR_cultivation, 0);
    EXPECT_EQ(r->get_vegetation_stop_fix_point(), 1000);
    EXPECT_EQ(r->n_factor, (std::vector<double>(5, -9999.9)));
    EXPECT_EQ(r->SR_ResidCovrg, (std::vector<double>(5, 0.01)));
    EXPECT_EQ(r->get_hamon_factor(), 1);
  }
  EXPECT_EQ(richards.RootDist, 1.5);
  EXPECT_EQ(richards.HReduDry, 3.2);
  EXPECT_EQ(topmodel.RootDist, 0);
  EXPECT_EQ(topmodel.HReduDry, 0);
}

// kLegacyLine with other fix-point days.
std::string with_days(const std::string& days) {
  // Works on a copy, so kLegacyLine stays as it is for the other tests. If its days are ever
  // edited, the search text must change with them: find would return npos and replace would throw
  // std::out_of_range.
  std::string line = kLegacyLine;
  const std::string usual = "10 100 200 300";
  return line.replace(line.find(usual), usual.size(), days);
}

TEST_F(LanduseRecordTest, PositionalDaysAreTheIntegersWritten) {
  // The digits before a decimal point, from a day of the year before to
  // one of the next year.
  LanduseRecord r;
  // Both ends of the allowed range, -366 and 732, are accepted, and the days need not rise. 10.9
  // is cut to 10, not rounded to 11. Element 0 becomes 732 - 366 = 366.
  r.parse_legacy_entry(diag_, with_days("10.9 -366 200 732"), 1);
  EXPECT_EQ(r.JulDays, (std::vector<int>{366, 10, -366, 200, 732}));
}

// The silting-up model takes a first element below -9997 (the last value
// - 366) for no tillage.
TEST_F(LanduseRecordTest, TillageValuesAllBelowMinus9997MarkNoTillage) {
  // The rule that tillage days must rise does not hold for marks: two equal ones pass, and so does
  // a falling pair. The count is the number of marks written, not 0, so a caller has to look at
  // the values to recognise no tillage.
  const struct {
    const char* marks;
    int count;
  } cases[] = {{"-9999", 1}, {"-2147483648", 1}, {"-9999 -9999", 2}, {"-9998, -2147483648", 2}};
  for (const auto& c : cases) {
    const LanduseRecord r = read("VariableDayCount", kRequired + "SoilTillage = " + c.marks + ";");
    int count = 0;
    const int* days = nullptr;
    r.get_soil_tillage(count, days);
    EXPECT_EQ(count, c.count) << c.marks;
    // Only the limit is checked, not an exact value: -9999 - 366 would be -10365, but -2147483648
    // - 366 does not fit into an int.
    EXPECT_LT(days[0], -9997) << c.marks;
  }
}

TEST_F(LanduseRecordTest, BrokenPositionalLinesFail) {
  // The code in the message is 0 when the line does not begin with a number, as for the empty line
  // and the one starting with x; otherwise it is the code already read. The cut at 40 characters
  // ends the line after the ninth monthly value, 48. The case with "oops" puts it in place of the
  // third one, as position 22 is where the text after 42 begins.
  const struct {
    std::string line;
    int variant;
    const char* code_text;
  } cases[] = {
      {"", 2, "code 0:"},
      {"5 meadow { method = VariableDayCount;", 2, "code 5:"},
      {"x meadow 0.2", 2, "code 0:"},
      {kLegacyLine, 2, "code 5:"},             // RootDist and HReduDry missing
      {kLegacyLine.substr(0, 40), 1, "code 5:"},  // line ends early
      {"5 meadow 0.2 40 41 oops" + kLegacyLine.substr(22), 1, "code 5:"},
      // A fix-point day that no int holds.
      {with_days("10 1e20 200 300"), 1, "code 5:"},
      {with_days("10 100 -2147483649 300"), 1, "code 5:"},
      {with_days("10 100 200 2147483648"), 1, "code 5:"},
      // A day of no year the course runs through.
      {with_days("10 100 200 -2147483648"), 1, "code 5:"},
      {with_days("10 -2147483648 200 300"), 1, "code 5:"},
      {with_days("10 100 200 733"), 1, "code 5:"},
      {with_days("-367 100 200 300"), 1, "code 5:"},
  };
  for (const auto& c : cases) {
    const std::string out = expect_thrown(29, [&] {
      LanduseRecord r;
      r.parse_legacy_entry(diag_, c.line, c.variant);
    });
    // The complete line must follow the message unchanged, so the user can find it in the table
    // even when no code could be read.
    EXPECT_NE(out.find(std::string("landuse table ") + c.code_text +
                       " some values could not be read\n" + c.line),
              std::string::npos)
        << out;
  }
}

}  // namespace
