/*
 * Exercises modelobject: its search for sections in a control file, the reading of values line by
 * line, fatal errors raised as thrown codes, and its calendar, statistics, interpolation, path and
 * logging helpers. The control file tests share a fixture whose control() writes a text and opens
 * it for one object; find_section then places the reader behind a keyword, and read_value or
 * read_two_values take the lines that follow, so the reads must come in the order of the lines.
 * expect_thrown runs a call, checks the code it throws and hands back the console text for
 * comparison. The remaining tests need no control file, and those of the plain log work inside a
 * temporary directory because the log is named relative to the current one.
 */
#include "framework/modelobject.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>

#include "support/diag_capture.h"
#include "support/temp_dir.h"

namespace {

// Gives the tests access to the members that subclasses use.
class TestObject : public modelobject {
 public:
  explicit TestObject(const ModuleContext& context) : modelobject(context) {}
  using modelobject::adopt_run_settings;
  using modelobject::control_file;
  using modelobject::control_file_name;
  using modelobject::days_per_month;
  using modelobject::line_buffer;
  using modelobject::rank;
  using modelobject::WriteDoubleGrids;
  using modelobject::default_output_directory;
  using modelobject::initial_state_directory;
  using modelobject::gif_factor_1;
  using modelobject::gif_threshold_class;
  using modelobject::ncols;
  using modelobject::last_row;
  using modelobject::spinup_switch;
  using modelobject::netcdf_reader;
  using modelobject::netcdf_writer;
};

// Joins the test base with DiagCapture, which supplies diag_, console_, dir_ and expect_thrown. As
// base class parts these are built before the members below and destroyed after them, so the log
// pointer in the context stays valid for the whole life of the object.
class ModelObjectFixture : public ::testing::Test, protected DiagCapture {
 protected:
  // The context has to be complete before the object is made, because the constructor takes its
  // settings from it. The control file is only named here; it does not exist until control()
  // writes it. The module name matters later, since it is part of the expected error texts.
  ModelObjectFixture() {
    context_.log = &diag_;
    context_.control_file_name = dir_.file("run.intern");
    object_ = std::make_unique<TestObject>(context_);
    object_->set_module_name("snow_model");
  }

  // Writes the control file and opens it for the object.
  void control(const std::string& text) {
    // Tests call this repeatedly on the same object, so each call must replace the old text and
    // opening must also work while the previous file is still open. A failed ASSERT leaves only
    // this helper, not the test that called it.
    dir_.write("run.intern", text);
    ASSERT_TRUE(object_->control_file.open(dir_.file("run.intern")));
  }


  // Declared ahead of object_, so that it is destroyed after it.
  ModuleContext context_;
  std::unique_ptr<TestObject> object_;
};

// The fixture's object_ was built before these settings were made and would still hold the
// defaults, so a second object is constructed from the changed context.
TEST_F(ModelObjectFixture, ConstructorTakesTheContextAndDefaults) {
  context_.WriteDoubleGrids = true;
  context_.initial_state_directory = "/in/";
  context_.default_output_directory = "/out/";
  context_.spinup_switch = 2;
  context_.ncols = 40;
  TestObject o(context_);
  EXPECT_EQ(o.control_file_name, dir_.file("run.intern"));
  EXPECT_TRUE(o.WriteDoubleGrids);
  EXPECT_EQ(o.initial_state_directory, "/in/");
  EXPECT_EQ(o.default_output_directory, "/out/");
  EXPECT_EQ(o.spinup_switch, 2);
  EXPECT_EQ(o.get_rank(), 0);
  EXPECT_EQ(o.get_size(), 1);
  // Geometry is stored only with the run settings.
  EXPECT_EQ(o.ncols, 0);
  // The test puts neither of these two into the context, so they show the object's own starting
  // values. The factor is compared exactly, which holds only while both sides come from the same
  // literal.
  EXPECT_EQ(o.gif_factor_1, 8.916787e-05);
  EXPECT_EQ(o.gif_threshold_class, 127);
  // No calendar year is set yet, and February then has 28 days.
  EXPECT_EQ(o.get_days_per_month(2), 28);
  EXPECT_EQ(o.is_initialized(), 0);

  context_.last_row = 17;
  // A time stamp is listed from the small unit to the large one: minute, hour, day, month, year.
  // This is 24:00 on 31 December 2000, the same moment that EndKeyOfTheLastHourOf2000 sets with
  // its arguments in the opposite order.
  context_.end_time = {0, 24, 31, 12, 2000};
  o.adopt_run_settings(context_);
  EXPECT_EQ(o.ncols, 40);
  EXPECT_EQ(o.last_row, 17);
  EXPECT_EQ(o.get_end_key(), 1071941760);
}

// A keyword counts only as the complete first word of a line that is closed by a line break.
// Blanks may surround it, and a "#" or other text may follow it.
TEST_F(ModelObjectFixture, SectionSearch) {
  struct Case {
    const char* text;
    bool found;
    const char* why;
  };
  const Case cases[] = {
      {"[a]\n1\n[snow_model]\n5 switch\n", true, "keyword on its own line"},
      {"\n\n   [snow_model]   \n5\n", true, "blank lines and blanks around the keyword"},
      {"[snow_model] the rest is ignored\n5\n", true, "first word of the line"},
      {"[snow_model]# comment\n5\n", true, "comment right after the keyword"},
      {"[a]\r\n1\r\n[snow_model]\r\n5\r\n", true, "CRLF line ends"},
      {"x [snow_model]\n5\n", false, "keyword in the middle of a line"},
      {"[Snow_model]\n5\n", false, "case-sensitive"},
      {"[snow_model_2]\n5\n", false, "whole word only"},
      {"# [snow_model]\n5\n", false, "inside a comment"},
      {"[a]\n1\n[snow_model]", false, "last line without line break"},
      {"", false, "empty file"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    control(k.text);
    EXPECT_EQ(object_->find_section("[snow_model]", false), k.found);
    // Reading 5 shows where the search stopped: at the start of the line after the keyword, with
    // the rest of the keyword line dropped. With "[snow_model] the rest is ignored" a reader left
    // on the same line would meet "the" and fail.
    if (k.found) {
      int value = 0;
      EXPECT_EQ(object_->read_value(value, "flow control parameter for "), 1);
      EXPECT_EQ(value, 5);
    }
  }
  // A keyword that ends the file with a line break is found.
  control("[a]\n[snow_model]\n");
  EXPECT_TRUE(object_->find_section("[snow_model]", true));
}

// Section [b] stands above [a], so the second search succeeds only if it goes back to the start of
// the file. Modules may therefore ask for sections in an order that differs from the file.
TEST_F(ModelObjectFixture, SearchStartsAgainFromTheTop) {
  control("[b]\n2\n[a]\n1\n");
  int v = 0;
  ASSERT_TRUE(object_->find_section("[a]", true));
  object_->read_value(v, "a");
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(object_->find_section("[b]", true));
  object_->read_value(v, "b");
  EXPECT_EQ(v, 2);
}

// The second argument of find_section decides what a missing section means: false gives a plain
// false result, true ends in the thrown code 17.
TEST_F(ModelObjectFixture, MissingRequiredSectionIsFatal) {
  control("[a]\n1\n");
  const std::string console =
      expect_thrown(17, [&] { object_->find_section("[snow_model]", true); });
  // The reporter puts "not found!" straight behind the place it is given, which is why no blank
  // follows "(EOF)".
  EXPECT_EQ(console, "error in control file, [snow_model]; (EOF)not found!\n");

  // An object whose control file was never opened behaves as if the section were missing, again
  // according to the second argument.
  TestObject closed(context_);
  EXPECT_FALSE(closed.find_section("[a]", false));
  EXPECT_NE(expect_thrown(17, [&] { closed.find_section("[a]", true); }), "");
}

// Each read takes one value and uses up its line, so the calls below must follow the lines of the
// text one for one. What stands behind the value is kept in line_buffer until the next read.
TEST_F(ModelObjectFixture, ReadingValuesLineByLine) {
  control(
      "[snow_model]\n"
      "1 switch\n"
      "  60.5   time step in minutes\n"
      "\n"
      "7 8 two values, only the first is read\n"
      "grid.asc file name\n"
      "precip.dat 12 name and code\n"
      "-3e2\n"
      "12#note\n"
      "abc#note\n"
      "+4 explicit sign\n"
      "0.25,0.5 separated by a comma\n");
  ASSERT_TRUE(object_->find_section("[snow_model]", true));
  int i = 0;
  double d = 0;
  long l = 0;
  float f = 0;
  std::string s;
  object_->read_value(i, "switch");
  EXPECT_EQ(i, 1);
  // The rest starts directly behind the last character of the value, so the separating blank is
  // still there.
  EXPECT_EQ(object_->line_buffer, " switch");
  object_->read_value(d, "time step");
  EXPECT_EQ(d, 60.5);
  EXPECT_EQ(object_->line_buffer, "   time step in minutes");
  // The empty line in front of "7 8" is skipped and does not count as a missing value. The 8 goes
  // with the rest of its line, so the next read starts at "grid.asc".
  object_->read_value(i, "first");
  EXPECT_EQ(i, 7);
  object_->read_value(s, "name");
  EXPECT_EQ(s, "grid.asc");
  // The result is the number of values read, here both.
  EXPECT_EQ(object_->read_two_values(s, i, "name and code"), 2);
  EXPECT_EQ(s, "precip.dat");
  EXPECT_EQ(i, 12);
  object_->read_value(d, "exponent");
  EXPECT_EQ(d, -300.0);
  // A "#" ends a number or a word even without a blank in front of it, so "12#note" gives 12 and
  // "abc#note" gives "abc".
  object_->read_value(l, "value before a comment");
  EXPECT_EQ(l, 12);
  object_->read_value(s, "name before a comment");
  EXPECT_EQ(s, "abc");
  object_->read_value(i, "plus sign");
  EXPECT_EQ(i, 4);
  object_->read_value(f, "first of a pair");
  EXPECT_EQ(f, 0.25f);
  // A comma ends a number too, but it is not consumed and stays at the head of the rest.
  EXPECT_EQ(object_->line_buffer, ",0.5 separated by a comma");
}

TEST_F(ModelObjectFixture, TwoValuesMayBeSplitByALineBreak) {
  // The stdio scan skips line breaks between the two values as well.
  control("3\n4 rest\n5\n");
  int a = 0, b = 0;
  // No section search is needed here: a newly opened file is read from its first line. The first
  // value is 3, the second comes from the line below, and " rest" is then dropped with that line,
  // so the next read finds 5.
  object_->read_two_values(a, b, "pair");
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 4);
  object_->read_value(a, "next");
  EXPECT_EQ(a, 5);
}

// The console first shows the token that could not be read, "abc" without the remaining text of
// its line, and then the caller's description with the module name. The comparison covers the full
// text, so a change of wording or blanks in either part fails here.
TEST_F(ModelObjectFixture, UnreadableValueNamesTokenDescriptionAndModule) {
  control("[snow_model]\nabc switch\n");
  object_->find_section("[snow_model]", true);
  int value = 0;
  const std::string console =
      expect_thrown(17, [&] { object_->read_value(value, "flow control parameter for "); });
  EXPECT_EQ(console,
            "--> In .\n  Next line in Ruvel control file: \n"
            "abc\n"
            "error in control file, flow control parameter for ; snow_modelnot found!\n");
}

// Each text must stop the read with code 17 instead of giving a partial or clamped number.
// 99999999999 lies above 2147483647, the largest 32-bit int, and 1e999 lies above the largest
// double of about 1.8e308. The usual C conversion accepts "nan" and "inf" in several spellings, so
// the reader has to refuse them itself.
TEST_F(ModelObjectFixture, ValueReadingFailures) {
  struct Case {
    const char* value_line;
    bool floating;
    const char* why;
  };
  const Case cases[] = {
      {"", false, "value missing at the end of the file"},
      {"99999999999\n", false, "integer out of range"},
      {"-\n", false, "sign without digits"},
      {"+-3\n", false, "two signs"},
      {".\n", true, "point without digits"},
      {"1e999\n", true, "number out of range"},
      {"nan\n", true, "not a number"},
      {"-inf\n", true, "infinite"},
      {"Infinity # a comment\n", true, "infinite, spelt out"},
      {"NAN(0x1)\n", true, "not a number with a payload"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    // With an empty value_line the file ends right behind "[s]" and its line break, so the section
    // is found and only the value is missing.
    control(std::string("[s]\n") + k.value_line);
    object_->find_section("[s]", true);
    const std::string console = expect_thrown(17, [&] {
      int i = 0;
      double d = 0;
      if (k.floating) {
        object_->read_value(d, "value");
      } else {
        object_->read_value(i, "value");
      }
    });
    // Only the closing message is searched for, because the text in front of it shows the
    // offending token and differs from case to case.
    EXPECT_NE(console.find("error in control file, value; snow_modelnot found!\n"),
              std::string::npos)
        << console;
  }
  // As with the stdio scan, an integer read of 1.5 gives 1 and skips the rest.
  control("[s]\n1.5\n");
  object_->find_section("[s]", true);
  int v = 0;
  object_->read_value(v, "value");
  EXPECT_EQ(v, 1);
}

// A line whose first non-blank character is "[" heads the next section: no
// value is read from it, whatever its type, also after a line break inside a
// two-value read; the error names the missing line's description and shows
// the header. A "[" later in a line is an ordinary character.
TEST_F(ModelObjectFixture, SectionHeaderEndsTheSection) {
  struct Case {
    const char* what;
    const char* text;  // after "[s]\n"
    int kind;          // 0 int, 1 double, 2 text, 3 text and int
  };
  const Case cases[] = {
      {"count", "[next_section]\n5\n", 0},
      {"number", "  [next_section]\n", 1},
      {"file name", "[LayeredSnowModel]\n1\n", 2},
      {"file name of a pair", "[irrigation_table]\n", 3},
      {"code of a pair on the next line", "stat.txt\n\t[irrigation_table]\n5\n", 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    control(std::string("[s]\n") + k.text);
    object_->find_section("[s]", true);
    // A name read would accept any word, "[next_section]" included, so the header test has to come
    // before the value is taken. In the last case "stat.txt" is read first, and the header is met
    // only after the line break and a tab.
    const std::string console = expect_thrown(17, [&] {
      int i = 0;
      double d = 0;
      std::string name;
      if (k.kind == 0) object_->read_value(i, "count of the things in ");
      if (k.kind == 1) object_->read_value(d, "count of the things in ");
      if (k.kind == 2) object_->read_value(name, "count of the things in ");
      if (k.kind == 3) object_->read_two_values(name, i, "count of the things in ");
    });
    EXPECT_NE(console.find("error in control file, count of the things in ; snow_modelnot found!"),
              std::string::npos)
        << console;
  }
  // The header shown as the next line.
  control("[s]\n[next_section]\n");
  object_->find_section("[s]", true);
  std::string name;
  EXPECT_NE(expect_thrown(17, [&] { object_->read_value(name, "name"); }).find("[next_section]"),
            std::string::npos);
  // Values whose text holds a "[" elsewhere are read as before.
  control("[s]\nfile[1].asc name\n2 [m] code\n");
  object_->find_section("[s]", true);
  int code = 0;
  object_->read_value(name, "name");
  object_->read_value(code, "code");
  EXPECT_EQ(name, "file[1].asc");
  EXPECT_EQ(code, 2);
}

// When the second value is unreadable, the console holds the message alone. The lines about the
// next token in the control file, which read_value prints, do not appear, hence the comparison for
// equality.
TEST_F(ModelObjectFixture, TwoValuesFailWithoutTheExtraEntries) {
  control("[s]\nname notanumber\n");
  object_->find_section("[s]", true);
  std::string s;
  int code = 0;
  EXPECT_EQ(expect_thrown(17, [&] { object_->read_two_values(s, code, "file and code "); }),
            "error in control file, file and code ; snow_modelnot found!\n");
}

// The limit is 2400 characters for a line that is read for values. A silently shortened line would
// leave its tail in the file, where the next read could take it for a value. Here the line has 2 +
// 2500 = 2502 characters.
TEST_F(ModelObjectFixture, OverlongValueLineIsFatalNotTruncated) {
  control("[s]\n5 " + std::string(2500, 'x') + "\n6\n");
  object_->find_section("[s]", true);
  int v = 0;
  const std::string console = expect_thrown(17, [&] { object_->read_value(v, "switch"); });
  EXPECT_NE(console.find("line longer than 2400 characters"), std::string::npos) << console;

  // A line of exactly 2400 characters is fine; long lines of other sections
  // do not disturb the search.
  control(std::string(3000, 'y') + "\n[s]\n5 " + std::string(2398, 'x') + "\n6\n");
  ASSERT_TRUE(object_->find_section("[s]", true));
  object_->read_value(v, "switch");
  EXPECT_EQ(v, 5);
  // Getting 6 proves that the long line was consumed to its end.
  object_->read_value(v, "next");
  EXPECT_EQ(v, 6);
}

// 100 characters is the longest accepted name. A refused name must leave the earlier one in place,
// as the last check shows.
TEST_F(ModelObjectFixture, ModuleNameLimit) {
  EXPECT_NO_THROW(object_->set_module_name(std::string(100, 'n')));
  EXPECT_NE(expect_thrown(17, [&] { object_->set_module_name(std::string(101, 'n')); }), "");
  EXPECT_EQ(object_->module_name(), std::string(100, 'n'));
}

// Each reporter throws its own code, 17, 18 or 19, so a caller can tell control file, write and
// read errors apart without looking at the text.
TEST_F(ModelObjectFixture, ErrorReporters) {
  EXPECT_EQ(expect_thrown(17, [&] { object_->control_file_error("what", "where"); }),
            "error in control file, what; wherenot found!\n");
  EXPECT_EQ(expect_thrown(18, [&] { object_->write_error("out.asc", 3); }),
            "write error out.asc ! (3)\n");
  EXPECT_EQ(expect_thrown(19, [&] { object_->read_error("in.asc", 4); }),
            "read error in.asc ! (4)\n");
}

TEST_F(ModelObjectFixture, ReleaseLogsAndClosesTheControlFile) {
  control("[s]\n1\n");
  // Both must exist beforehand, otherwise the null checks after release() would prove nothing. In
  // the same way control() opens the file first, so that a closed file is an effect of release().
  EXPECT_NE(object_->netcdf_writer, nullptr);
  EXPECT_NE(object_->netcdf_reader, nullptr);
  object_->release();
  EXPECT_EQ(console_.str(), "deleting module snow_model\n");
  EXPECT_FALSE(object_->control_file.is_open());
  EXPECT_EQ(object_->netcdf_writer, nullptr);
  EXPECT_EQ(object_->netcdf_reader, nullptr);
}

TEST(ModelObject, EndKeyOfTheLastHourOf2000) {
  modelobject o;
  o.set_end_time(2000, 12, 31, 24, 0);
  // The key counts minutes with every month taken as 31 days: ((2000 * 12 + 12) * 31 + 31) * 24 +
  // 24 = 17865696 hours, times 60 gives 1071941760. This is about half of the largest 32-bit int.
  EXPECT_EQ(o.get_end_key(), 1071941760);
  // Keys order time stamps although a month counts 31 days.
  EXPECT_LT(o.time_key({0, 24, 28, 2, 2001}), o.time_key({0, 0, 1, 3, 2001}));
  // The two stamps are one minute apart across the turn of the year, and their keys are still in
  // order: the first is 1071941759, the second 1071941760. In the February check above, 24:00 on
  // the 28th stays three days below 1 March, for the days 29 to 31 that do not exist.
  EXPECT_LT(o.time_key({59, 23, 31, 12, 2000}), o.time_key({0, 0, 1, 1, 2001}));
}

// Years divisible by 4 are leap years, except full centuries that 400 does not divide: 1900 and
// 2100 have 28 days in February, 2000 and 2400 have 29. Month numbers outside 1 to 12 give 0 days.
TEST(ModelObject, DaysInMonthFollowTheGregorianRule) {
  struct Case {
    int year, month, days;
  };
  const Case cases[] = {{2001, 2, 28}, {2004, 2, 29}, {1900, 2, 28}, {2100, 2, 28},
                        {2000, 2, 29}, {2400, 2, 29}, {2001, 1, 31}, {2001, 4, 30},
                        {2001, 12, 31}, {2001, 0, 0}, {2001, 13, 0}};
  for (const Case& k : cases) {
    EXPECT_EQ(modelobject::days_in_month(k.year, k.month), k.days) << k.year << "-" << k.month;
  }
  modelobject o;
  int year_days = 0;
  for (int m = 1; m <= 12; ++m) year_days += o.get_days_per_month(m);
  EXPECT_EQ(year_days, 365);
  // The object keeps its own month table, and setting the year must change February in both
  // directions: up to 29 for 2000 and back to 28 for 1900.
  o.set_calendar_year(2000);
  EXPECT_EQ(o.get_days_per_month(2), 29);
  o.set_calendar_year(1900);
  EXPECT_EQ(o.get_days_per_month(2), 28);
}

TEST(ModelObject, StatisticsAccumulator) {
  modelobject o;
  o.stats_reset(-9999);
  // The argument of stats_reset is the nodata value. Besides -9999 itself, the nearby -9998.5 is
  // left out as well, so only 1, 2 and 3 count. Their standard deviation divides by the count less
  // one: sqrt((1 + 0 + 1) / 2) = 1.
  for (double v : {1.0, -9999.0, 2.0, -9998.5, 3.0}) o.stats_add(v, 1);
  accumulated_statistics r = o.stats_result();
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.minimum, 1);
  EXPECT_EQ(r.maximum, 3);
  EXPECT_EQ(r.sum, 6);
  EXPECT_EQ(r.mean, 2);
  EXPECT_DOUBLE_EQ(r.std_dev, 1);

  // Weights count as repeated values: 2 twice and 4 once.
  o.stats_reset(-9999);
  // The larger value comes first, so minimum and maximum must both follow the data. The mean of 2,
  // 2 and 4 is 8/3, the squared deviations add up to 8/3, and divided by 2 that gives a variance
  // of 4/3.
  o.stats_add(4, 1);
  o.stats_add(2, 2);
  r = o.stats_result();
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.minimum, 2);
  EXPECT_EQ(r.maximum, 4);
  EXPECT_NEAR(r.std_dev, std::sqrt(4.0 / 3.0), 1e-12);

  o.stats_reset(-9999);
  o.stats_add(1, 1);
  o.stats_add(2, 1);
  // Two values are too few for a standard deviation, and the nodata value is returned in its
  // place; three are enough, as above.
  EXPECT_EQ(o.stats_result().std_dev, -9999);

  o.stats_reset(-9999);
  r = o.stats_result();
  EXPECT_EQ(r.count, 0);
  // Without values the mean is nodata, so there is no division by a count of zero.
  EXPECT_EQ(r.mean, -9999);

  // Equal values leave a rounding residue below 0 as variance: the standard
  // deviation is 0, never negative.
  o.stats_reset(-9999);
  for (int i = 0; i < 3; ++i) o.stats_add(0.1, 1);
  EXPECT_EQ(o.stats_result().std_dev, 0);
}

// The arguments are x1, y1, x2, y2 and the x wanted. Equal x values return y1 and avoid a division
// by zero. The line through (0, 0) and (10, 100) has slope 10, so 2.5 gives 25 and 12 gives 120;
// the points may also be given in falling order of x.
TEST(ModelObject, InterpolateLinear) {
  modelobject o;
  EXPECT_EQ(o.interpolate_linear(1, 10, 1, 20, 5), 10);     // x2 = x1
  EXPECT_DOUBLE_EQ(o.interpolate_linear(0, 0, 10, 100, 2.5), 25);
  EXPECT_DOUBLE_EQ(o.interpolate_linear(0, 0, 10, 100, 12), 120);  // beyond the interval
  EXPECT_DOUBLE_EQ(o.interpolate_linear(10, 100, 0, 0, -1), -10);
}

// The directory is put in front of a name unless the name begins with "/" or "~", which marks it
// as complete. Callers have to supply the closing "/" of the directory themselves.
TEST(ModelObject, PrefixPath) {
  modelobject o;
  struct Case {
    const char* directory;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"/data/", "grid.asc", "/data/grid.asc"},
      {"/data", "grid.asc", "/datagrid.asc"},  // no separator is added
      {"/data/", "/abs/grid.asc", "/abs/grid.asc"},
      {"/data/", "~/grid.asc", "~/grid.asc"},
      {"", "grid.asc", "grid.asc"},
      {"out/", "", "out/"},
  };
  for (const Case& k : cases) {
    std::string name = k.name;
    o.prefix_path(k.directory, name);
    EXPECT_EQ(name, k.expected) << k.directory << " + " << k.name;
  }
  // The directory may be the name itself.
  std::string self = "ab/";
  // Directory and result share one string here, so the function must not change the name before it
  // has finished reading the directory.
  o.prefix_path(self, self);
  EXPECT_EQ(self, "ab/ab/");
  // Long paths are no problem.
  std::string long_name(3000, 'n');
  o.prefix_path(std::string(3000, 'd'), long_name);
  EXPECT_EQ(long_name.size(), 6000u);
}

// substring_position returns 0 both for a match at the start and for no match at all, so it cannot
// answer whether a text occurs. contains tells the two apart.
TEST(ModelObject, StringHelpers) {
  EXPECT_EQ(substring_position("abcdef", "xyz"), 0);
  EXPECT_EQ(substring_position("abcdef", "abc"), 0);
  EXPECT_EQ(substring_position("abcdef", "d"), 3);
  EXPECT_FALSE(contains("abcdef", "xyz"));
  EXPECT_TRUE(contains("abcdef", "abc"));
  EXPECT_TRUE(contains("grid_Layer_2.asc", "_Layer_"));

  struct Case {
    const char* buffer;
    // last is counted from start and not from the beginning of the buffer: last + 1 characters are
    // taken. Start 1 with last 2 gives the three characters "bcd". A negative number in either
    // place leaves the text as it is, and a start behind the end gives an empty text.
    int start, last;
    const char* expected;
  };
  const Case cases[] = {
      {"abcdef", 1, 2, "bcd"}, {"abcdef", 0, 0, "a"},   {"abcdef", -1, 2, "abcdef"},
      {"abcdef", 1, -1, "abcdef"}, {"abcdef", 4, 10, "ef"}, {"abcdef", 9, 1, ""},
  };
  for (const Case& k : cases) {
    std::string b = k.buffer;
    EXPECT_EQ(cut_substring(b, k.start, k.last), k.expected) << k.start << "," << k.last;
  }
}

// Blanks and tabs in front of "#" go together with the comment, but a line without a comment keeps
// its trailing blanks.
TEST(ModelObject, CommentCut) {
  const std::pair<const char*, const char*> cases[] = {
      {"12 # note", "12"}, {"12#note", "12"}, {"12\t\t#x", "12"},
      {"# whole line", ""}, {"   # indented", ""}, {"no comment  ", "no comment  "},
  };
  for (const auto& [in, out] : cases) {
    std::string line = in;
    cut_comment(line);
    EXPECT_EQ(line, out) << in;
  }
}

// The log file name has no directory, so the tests move into a temporary one. The current
// directory belongs to the whole process and has to be put back afterwards. The destructor body
// runs before dir_ is destroyed, so the process has left the temporary directory by then.
class ModelObjectPlainLog : public ::testing::Test {
 protected:
  ModelObjectPlainLog() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  ~ModelObjectPlainLog() override { std::filesystem::current_path(previous_); }
  TempDir dir_;
  std::filesystem::path previous_;
};

TEST_F(ModelObjectPlainLog, Process0AppendsTimeAndText) {
  ModuleContext context;
  TestObject o(context);
  o.write_model_log("first");
  o.write_model_log("second");
  const std::string text = read_file(dir_.file("modell_0.log"));
  // regex_match has to cover the complete text, so the file holds exactly two records in the order
  // written. The class [ 123] allows for the blank that pads a day below 10.
  const std::regex record(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "[0-9]{4}\n: first\n"
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "[0-9]{4}\n: second\n");
  EXPECT_TRUE(std::regex_match(text, record)) << text;

  // Other processes write nothing through the model log.
  o.rank = 1;
  // The rank is checked at the time of the call, so changing it on an existing object is enough to
  // silence the log.
  o.write_model_log("third");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("modell_1.log")));
  EXPECT_EQ(read_file(dir_.file("modell_0.log")), text);

  // A process may append to its own file through the helper.
  EXPECT_TRUE(append_model_log(3, "own"));
  EXPECT_NE(read_file(dir_.file("modell_3.log")).find(": own\n"), std::string::npos);
}

TEST_F(ModelObjectPlainLog, UnwritableLogIsSkipped) {
  // A directory under the log's name makes opening the file fail, whatever the permissions of the
  // user who runs the tests. The object swallows the failure, while append_model_log reports it as
  // false.
  std::filesystem::create_directory(dir_.file("modell_0.log"));  // a directory, not a file
  ModuleContext context;
  TestObject o(context);
  EXPECT_NO_THROW(o.write_model_log("lost"));
  EXPECT_FALSE(append_model_log(0, "lost"));
}

}  // namespace
