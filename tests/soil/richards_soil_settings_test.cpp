// "[unsatzon_model]" lines 3-93: the per-subbasin table with its copy rules
// and unit conversions, the checks of the control point, method and
// storage name, and the errors of each.
#include "soil/richards_soil_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/diag_capture.h"

namespace {

// Subbasins with the given ascending codes.
soil_zone_ranking ranking(const std::vector<int>& codes) {
  soil_zone_ranking z;
  z.zone_count = static_cast<int>(codes.size());
  // The codes must come in ascending order and must not be empty, because the last one is taken as
  // the highest and sizes the rank table.
  z.highest_code = codes.back();
  z.records.resize(codes.size() + 1);
  // Ranks are looked up by code and are 1-based, so 0 marks a code that is no subbasin. Codes {1,
  // 3} give ranks {0, 1, 0, 2}, and records[0] stays unused.
  z.ranks.assign(static_cast<std::size_t>(z.highest_code) + 1, 0);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    z.records[i + 1].zone_code = codes[i];
    z.ranks[static_cast<std::size_t>(codes[i])] = static_cast<int>(i) + 1;
  }
  return z;
}

// Lines 3 to 80 with the given method, ini_gw_level and control point.
std::string head(int method = 2, const std::string& ini_gw = "3", const std::string& point = "0 0") {
  std::string s = std::to_string(method) + " methode\n0 interaction\n0 pond\n0 drainage\n0 clay\n"
                  "1e-8 clay ksat\n" + ini_gw + " ini_gw_level\n";
  // The loop counters are the line numbers within the section, so a name such as stat14.txt tells
  // which line a setting was read from. A line added or dropped here shifts every later setting.
  for (int i = 10; i <= 25; ++i) s += "stat" + std::to_string(i) + ".txt 0 statistics\n";
  // Each grid takes two lines, its name on the even line and its write code on the odd one, hence
  // the step of 2.
  for (int i = 26; i <= 73; i += 2) s += "grid" + std::to_string(i) + ".asc name\n0 write code\n";
  s += point + " control point\n";
  for (int i = 75; i <= 80; ++i) s += "point" + std::to_string(i) + ".txt point file\n";
  return s;
}

const std::string kTable =
    "1 3 codes\n2 0.0005 kelsqd\n1 1 kelsqi\n5 6 density\n-1 4 kelsqlat\n0.5 0.6 QB\n0.1 0.2 snow\n";

class RichardsSoilSettingsTest : public ::testing::Test, protected DiagCapture {
 protected:
  // Reads a section body (lines 3 onward) for subbasin codes zones.
  richards_soil_settings read(const std::string& body, const std::vector<int>& zones = {1, 3},
                         int process = 0) {
    const std::string path = dir_.write("control.txt", body);
    ControlFile file;
    // EXPECT rather than ASSERT, since a gtest ASSERT can only be used in a function that returns
    // void.
    EXPECT_TRUE(file.open(path));
    richards_soil_settings s;
    richards_soil_section_reader reader(diag_, "unsatzon_model", path);
    // The basin has 3 rows and 4 columns, which are the limits the control point is checked
    // against.
    reader.read(file, s, ranking(zones), 3, 4, process, "/out");
    return s;
  }
};

TEST_F(RichardsSoilSettingsTest, ConversionsOfTheRecessionConstants) {
  // kelsqd and kelsqi in hours to minutes, with 0.06 min below 0.001 h;
  // kelsqlat to its reciprocal, negative values to 0.
  EXPECT_DOUBLE_EQ(recession_minutes(0.0005), 0.06);
  EXPECT_DOUBLE_EQ(recession_minutes(2), 120);
  // The two rules meet at the limit: 0.001 h times 60 is 0.06 min as well. Below it the plain
  // product would be smaller, 0.03 min for 0.0005 h.
  EXPECT_DOUBLE_EQ(recession_minutes(0.001), 0.06);
  EXPECT_DOUBLE_EQ(kelsqlat_reciprocal(-1), 0);
  EXPECT_DOUBLE_EQ(kelsqlat_reciprocal(4), 0.25);
  // Zero does not count as negative, so it is divided by and gives infinity instead of 0.
  EXPECT_TRUE(std::isinf(kelsqlat_reciprocal(0)));
}

TEST_F(RichardsSoilSettingsTest, SectionWithTableStorageNameAndPointFiles) {
  const richards_soil_settings s = read(head() + kTable + "1 read storage\nstore.txt name\n", {1, 3}, 2);
  EXPECT_EQ(s.method, 2);
  EXPECT_DOUBLE_EQ(s.ini_gw_level, 3);
  // The 14 is the section line, so this also checks that no line before it was skipped or read
  // twice.
  EXPECT_EQ(s.sb2_stat.file_name, "stat14.txt");
  EXPECT_EQ(s.irrig_grid.file_name, "grid72.asc");
  EXPECT_EQ(s.qbottom_file, "/out/point75.txt");
  // The vectors are indexed by rank, not by code: slot 0 is unused and subbasin 3 sits in slot 2.
  EXPECT_EQ(s.code, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(s.kelsqd, (std::vector<double>{0, 120, 0.06}));
  EXPECT_EQ(s.kelsqi, (std::vector<double>{0, 60, 60}));
  EXPECT_EQ(s.kelsqlat, (std::vector<double>{0, 0, 0.25}));
  EXPECT_EQ(s.snow_runoff_fraction, (std::vector<double>{0, 0.1, 0.2}));
  EXPECT_EQ(s.read_storage, 1);
  // The process number, 2 here, is appended to the storage name after an underscore.
  EXPECT_EQ(s.storage_file_name, "store.txt_2");
}

TEST_F(RichardsSoilSettingsTest, SubbasinsNotListedCopyTheirNeighbourBelow) {
  // Codes 1..8: "1 8" gives 2..7 the values of 1; "3 8" gives 1..7 the
  // first column; "2 8" gives 1 and 2 the first column (1 is never left
  // without a value); "1 4 8" gives 5..7 the values of 4.
  struct Case {
    std::string codes;
    std::string values;
    std::vector<double> density;
  };
  const std::vector<Case> cases = {
      {"1 8", "10 80", {0, 10, 10, 10, 10, 10, 10, 10, 80}},
      {"3 8", "10 80", {0, 10, 10, 10, 10, 10, 10, 10, 80}},
      {"2 8", "10 80", {0, 10, 10, 10, 10, 10, 10, 10, 80}},
      {"1 4 8", "10 40 80", {0, 10, 10, 10, 40, 40, 40, 40, 80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codes);
    std::string table = c.codes + "\n";
    // All six value rows are alike, so the density row checked below shows the copy rule
    // regardless of the row order.
    for (int row = 2; row <= 7; ++row) table += c.values + "\n";
    const richards_soil_settings s =
        read(head() + table + "0 read\nstore.txt\n", {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(s.channel_density, c.density);
    // Subbasins missing from the table still keep their own code; only the parameters are copied.
    EXPECT_EQ(s.code, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

TEST_F(RichardsSoilSettingsTest, MethodThreeReadsFourMoreLines) {
  // The extra lines follow the storage name: the shortest step, a statistics file with its code, a
  // grid name and that grid's write code.
  const richards_soil_settings s = read(head(3) + kTable +
                                   "0 read\nstore.txt\n30 min step\nsub.txt 0 stat\nsub.asc\n1 wc\n");
  EXPECT_DOUBLE_EQ(s.min_dynamic_step, 30);
  EXPECT_EQ(s.substeps_grid.file_name, "sub.asc");
  EXPECT_EQ(s.substeps_grid.code, 1);
}

TEST_F(RichardsSoilSettingsTest, BadInputGetsItsCodeAndMessage) {
  // The storage switch and name, which end the section unless the method is 3.
  const std::string tail = "0 read\nstore.txt\n";
  struct Case {
    const char* what;
    std::string body;
    int code;
    const char* message;
  };
  // Some bodies stop right where the error is expected, as nothing after it is read. Row 0 passes
  // the row check, so "0 5" fails on its column with 9 and not with 8. In kelsqd[3] the index is
  // the subbasin code, while in code[1] it is the position counted from 0.
  const std::vector<Case> cases = {
      {"malformed method", "x methode\n", 17, " methode of "},
      {"ini_gw_level 0", head(2, "0"), 17, "ini_gw_level"},
      {"control row", head(2, "3", "4 1") + kTable + tail, 8, "row index (4) for output-cell"},
      {"control column", head(2, "3", "1 5") + kTable + tail, 9, "column index (5)"},
      {"row 0 column out", head(2, "3", "0 5") + kTable + tail, 9, "must be between 1 and 4"},
      // The method is checked only after lines 3 to 80.
      {"method 4", head(4) + kTable + tail, 91, "invalid method (4)"},
      {"code not a subbasin", head() + "2 3\n" + kTable + tail, 10, "there is no code 2"},
      {"code above the largest", head() + "1 5\n", 10, "there is no code 5"},
      {"code unreadable", head() + "1 x\n", 10, "error reading code[1]"},
      {"value unreadable", head() + "1 3\n2 x\n", 10, "error reading kelsqd[3] for unsatzon_model"},
      {"short density row", head() + "1 3\n1 1\n1 1\n5\n", 10, "channel network density[3]"},
      {"storage name too long", head() + kTable + "0\n" + std::string(998, 'a') + "\n", 17,
       "storage content file"},
      {"shortest step 0", head(3) + kTable + tail + "0 step\n", 17, "minimum dynamic time step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = expect_thrown(c.code, [&] { read(c.body); });
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    // Errors in the table also say which subbasin's parameters are used instead.
    if (c.code == 10) {
      EXPECT_NE(text.find("parameters of subbasin 1 will be assigned!"), std::string::npos);
    }
  }
}

}  // namespace

namespace {

TEST_F(RichardsSoilSettingsTest, TuningBlockWithEitherLineEnd) {
  // The block ends at an empty line, a section header or the end of the
  // file; a line naming both keys sets only the convergence limit.
  struct Case {
    const char* what;
    std::string body;
    double max_error;
    double max_iterations;
  };
  // The last case leaves both keys unset and so shows the defaults, 1e-5 and 100. In the third
  // case a line holding only a carriage return must count as empty, or the 50 after it would be
  // taken.
  const std::vector<Case> cases = {
      {"LF", "\tmax_error = 1e-4\n  max_iterations=50\n", 1e-4, 50},
      {"CRLF", "max_error = 1e-4\r\nmax_iterations = 50\r\n", 1e-4, 50},
      {"empty line ends", "max_error = 1e-4\r\n\r\nmax_iterations = 50\r\n", 1e-4, 100},
      {"header ends", "max_error = 1e-4\n[other]\nmax_iterations = 50\n", 1e-4, 100},
      {"both keys", "max_error max_iterations = 7\n", 7, 100},
      {"no equals sign or number", "max_error 3\nmax_iterations = x\n", 1e-5, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ControlFile file;
    ASSERT_TRUE(file.open(dir_.write("tuning.txt", c.body)));
    // A new object for each case, so that a key not read shows its default and not the value of
    // the case before.
    richards_soil_tuning t;
    read_tuning_block(file, t, diag_);
    EXPECT_DOUBLE_EQ(t.max_error, c.max_error);
    EXPECT_DOUBLE_EQ(t.max_iterations, c.max_iterations);
  }
}

TEST_F(RichardsSoilSettingsTest, IterationLimitMustBeAnIntCount) {
  // The limit is kept as a double but compared as an int: its integer part
  // must lie in 1..2^31-1. shown: the value as the entry names it ("" when
  // the limit is taken).
  struct Case {
    const char* value;
    const char* shown;
  };
  // 2147483648 is 2^31, one too many, while 2147483647.9 passes because its integer part is
  // 2^31-1. 0.5 has the integer part 0 and is refused. Converting 1e20 to int would be undefined
  // in C++, so the range has to be tested on the double. The entry must show ten digits: with six,
  // 2147483648 would read 2.14748e+09.
  const Case cases[] = {{"1e20", "1e+20"}, {"-1e20", "-1e+20"}, {"2147483648", "2147483648"},
                        {"0", "0"},        {"0.5", "0.5"},      {"1", ""},
                        {"2147483647.9", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ControlFile file;
    ASSERT_TRUE(file.open(dir_.write("tuning.txt", std::string("max_iterations = ") + c.value + "\n")));
    richards_soil_tuning t;
    if (*c.shown == '\0') {
      read_tuning_block(file, t, diag_);
      // An accepted value keeps its fraction: 2147483647.9 is not cut to a whole number.
      EXPECT_DOUBLE_EQ(t.max_iterations, std::stod(c.value));
      continue;
    }
    const std::string text = expect_thrown(17, [&] { read_tuning_block(file, t, diag_); });
    EXPECT_NE(text.find(std::string("[unsatzon_tuning]: max_iterations ") + c.shown + " is not"),
              std::string::npos)
        << text;
  }
}

}  // namespace

namespace {

TEST_F(RichardsSoilSettingsTest, HeatTransferSectionAndItsStepBounds) {
  auto body = [](const std::string& shortest) {
    std::string s = "1 switch\n1 method\n0\n0\n";
    for (int i = 5; i <= 19; ++i) s += "2.5 value\n";
    s += shortest + " shortest\n900 longest\n0.8 nf freezing\n0.9 nf thawing\n";
    s += "temp.txt point\ntemper.txt 0 stat\ntemper.stk\n1 wc\nthaw.asc\n2 wc\nse.stk\n3 wc\n";
    return s;
  };
  auto read_heat = [&](const std::string& text) {
    ControlFile file;
    EXPECT_TRUE(file.open(dir_.write("heat.txt", text)));
    heat_transfer_settings h;
    richards_soil_section_reader reader(diag_, "unsatzon_model", "heat.txt");
    reader.read_heat_transfer(file, h, "/out");
    return h;
  };
  const heat_transfer_settings h = read_heat(body("30"));
  EXPECT_DOUBLE_EQ(h.dTModFactor, 2.5);
  EXPECT_DOUBLE_EQ(h.dTModShortestStep, 30);
  EXPECT_DOUBLE_EQ(h.dTModLongestStep, 900);
  EXPECT_DOUBLE_EQ(h.dTModNFactorThawing, 0.9);
  EXPECT_EQ(h.temperature_point_file, "/out/temp.txt");
  // This code stands on the last line of the section, so it is right only if all lines before it
  // were consumed in step.
  EXPECT_EQ(h.se_stack.code, 3);
  // Switched off: nothing more is read and the defaults stay.
  const heat_transfer_settings off = read_heat("0 switch\nnot read\n");
  EXPECT_DOUBLE_EQ(off.dTModFactor, 1.22);
  EXPECT_DOUBLE_EQ(off.dTModShortestStep, 60);
  // A shortest step of 0 is refused with 17, and the entry names the setting.
  const std::string text = expect_thrown(17, [&] { read_heat(body("0")); });
  EXPECT_NE(text.find("dTModShortestStep"), std::string::npos) << text;
}

}  // namespace
