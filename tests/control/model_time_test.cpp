/*
 * Checks how the set-up object reads the start and end time of a run from its control file. Each
 * test composes a control file as text, and the fixture writes it to a temporary directory, reads
 * the output settings and only then the model time. That order counts because a timestep key among
 * the output settings decides which form of "[model_time]" is expected: numbers in a fixed order,
 * or named keys in any order. Results are checked through the two time stamps, the end key and the
 * month table, failures through the thrown code and the captured console text.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>

#include "control/model_setup.h"
#include "support/diag_capture.h"
#include "support/temp_dir.h"

namespace {

// The using declaration makes control_file public, so that the fixture can open the file itself
// between the two reading steps.
class SetupObject : public model_setup {
 public:
  explicit SetupObject(const ModuleContext& context) : model_setup(context) {}
  using model_setup::control_file;
};

// "[output_interval]" and the other output sections; a timestep key selects
// the keyed form of "[model_time]".
std::string output_sections(const std::string& interval_keys) {
  // With an empty interval_keys the two line ends make an empty line that closes the section. With
  // a key there is no empty line, and the next section header follows the key directly.
  return "[output_interval]\n24 report\n0\n0\n0\n" + interval_keys +
         "\n[output_list]\n0\n\n[coordinates]\n50\n10\n15\n0\n\n[meteo_data_count]\n1\n\n"
         "[meteo_names]\ntemperature\n\n";
}

// The values are told apart by position alone: hour, day, month, year of the start, then the same
// for the end. The words after each number are labels, and this form has no minutes, so the tests
// expect minute 0.
std::string legacy_time(long sh, long sd, long sm, long sy, long eh, long ed, long em, long ey) {
  std::ostringstream s;
  s << "[model_time]\n" << sh << " start hour\n" << sd << " start day\n" << sm
    << " start month\n" << sy << " start year\n" << eh << " end hour\n" << ed << " end day\n"
    << em << " end month\n" << ey << " end year\n";
  return s.str();
}

// Every read builds a new set-up object, so nothing from one control file reaches the next. The
// console text is not cleared here, so a test that reads several files and looks for similar
// messages has to empty console_ itself.
class ModelTimeTest : public ::testing::Test, protected DiagCapture {
 protected:
  // Reads the output settings and then the model time, as the set-up does.
  void read(const std::string& text) {
    const std::string path = dir_.write("run.intern", text);
    ModuleContext context;
    context.log = &diag_;
    context.control_file_name = path;
    setup_ = std::make_unique<SetupObject>(context);
    // Has to come before read_model_time, since it finds the timestep key that selects the keyed
    // form.
    setup_->read_output_settings(path);
    // A failed ASSERT leaves only this helper; the calling test goes on after it.
    ASSERT_TRUE(setup_->control_file.open(path));
    setup_->read_model_time();
  }

  // Runs read and returns the code it threw (0 when none).
  int read_code(const std::string& text) { return thrown_code([&] { read(text); }); }

  std::unique_ptr<SetupObject> setup_;
};

void expect_date(const time_stamp& t, long minute, long hour, long day, long month, long year) {
  EXPECT_EQ(t.minute, minute);
  EXPECT_EQ(t.hour, hour);
  EXPECT_EQ(t.day, day);
  EXPECT_EQ(t.month, month);
  EXPECT_EQ(t.year, year);
}

TEST_F(ModelTimeTest, LegacyFormCompletesTwoDigitYears) {
  // Years below the four-digit range count from 1900: 99 becomes 1999 and 100 becomes 2000.
  read(output_sections("") + legacy_time(0, 1, 1, 99, 23, 31, 12, 100));
  EXPECT_FALSE(setup_->model_time_keyed());
  expect_date(setup_->get_start_time(), 0, 0, 1, 1, 1999);
  expect_date(setup_->get_end_time(), 0, 23, 31, 12, 2000);
  // The key gives every month 31 days: 1440 minutes a day, 31 * 1440 = 44640 a month, 12 * 44640 =
  // 535680 a year. Later dates get larger keys, but the difference of two keys is not the elapsed
  // time.
  EXPECT_EQ(setup_->get_end_key(), 2000LL * 535680 + 12 * 44640 + 31 * 1440 + 23 * 60);
}

// An end before the start would run a single step and report success.
TEST_F(ModelTimeTest, AnEndBeforeTheStartIsAControlFileError) {
  // Year 0 is completed to 1900, so the end lies 99 years before the start. The message shows the
  // completed years, not the values as written.
  EXPECT_EQ(read_code(output_sections("") + legacy_time(0, 1, 1, 99, 23, 31, 12, 0)), 17);
  EXPECT_NE(console_.str().find("[model_time]: the end 31.12.1900 23:00 lies before the start "
                                "1.1.1999 0:00"),
            std::string::npos)
      << console_.str();
  // The same date at both ends is one step.
  EXPECT_EQ(read_code(output_sections("") + legacy_time(5, 2, 1, 2000, 5, 2, 1, 2000)), 0);
}

TEST_F(ModelTimeTest, LegacyEndKeyOfTheLastHourOf2000) {
  read(output_sections("") + legacy_time(1, 1, 1, 2000, 24, 31, 12, 2000));
  // Hour 24 stays in the key as 24 * 60 and is not carried into the next day: 2000 * 535680 + 12 *
  // 44640 + 31 * 1440 + 1440 = 1071941760.
  EXPECT_EQ(setup_->get_end_key(), 1071941760LL);
}

// Days and months are clamped against the Gregorian calendar of the date's
// own year; the set-up's table takes February of the end year.
TEST_F(ModelTimeTest, DatesAreClampedAgainstTheirOwnYear) {
  struct Case {
    long sd, sm, sy, ed, em, ey;
    long want_sd, want_sm, want_ed, want_em;
    int february;  // of the set-up's table (end year)
  };
  // Start and end take different leap rules where their years differ. In the row with 2100 and
  // 2400 the same 31 February becomes 28 for the start, as 2100 is divisible by 100 but not by
  // 400, and 29 for the end.
  const Case cases[] = {
      {1, 1, 2000, 31, 4, 2000, 1, 1, 30, 4, 29},    // April has 30 days
      {1, 1, 1900, 29, 2, 1900, 1, 1, 28, 2, 28},    // 1900: divisible by 100
      {1, 1, 2001, 29, 2, 2001, 1, 1, 28, 2, 28},
      {1, 1, 2000, 29, 2, 2000, 1, 1, 29, 2, 29},    // 2000: divisible by 400
      {1, 1, 2004, 29, 2, 2004, 1, 1, 29, 2, 29},
      {29, 2, 2004, 1, 1, 2005, 29, 2, 1, 1, 28},    // start keeps its leap day
      {29, 2, 2005, 1, 1, 2008, 28, 2, 1, 1, 29},    // no leap day in 2005
      {31, 2, 2100, 31, 2, 2400, 28, 2, 29, 2, 29},
      {0, 1, 2000, 40, 12, 2000, 1, 1, 31, 12, 29},  // day 0 -> 1, 40 -> 31
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sd << "." << c.sm << "." << c.sy << " - " << c.ed << "."
                                    << c.em << "." << c.ey);
    read(output_sections("") + legacy_time(0, c.sd, c.sm, c.sy, 0, c.ed, c.em, c.ey));
    EXPECT_EQ(setup_->get_start_time().day, c.want_sd);
    EXPECT_EQ(setup_->get_start_time().month, c.want_sm);
    EXPECT_EQ(setup_->get_end_time().day, c.want_ed);
    EXPECT_EQ(setup_->get_end_time().month, c.want_em);
    // The table follows the end year even where the start keeps its own leap day: for 29.2.2004 to
    // 1.1.2005 the start day stays 29 while the table holds 28.
    EXPECT_EQ(setup_->get_days_per_month(2), c.february);
  }
}

// A month outside 1..12 is refused rather than moved to the year's edge,
// where the run would fail later with a date the user never gave.
TEST_F(ModelTimeTest, MonthOutsideTheYearIsAControlFileError) {
  // One case has its bad month at the start and the other at the end, each just past one edge of
  // the range, so both limits and both messages are covered.
  for (const auto& [start_month, end_month, text] :
       {std::tuple{13, 12, "start month 13 is not a month (1 to 12)"},
        std::tuple{1, 0, "end month 0 is not a month (1 to 12)"}}) {
    SCOPED_TRACE(text);
    // Without this the message of the first case would still be in the text searched for the
    // second.
    console_.str("");
    EXPECT_EQ(read_code(output_sections("") + legacy_time(0, 1, start_month, 2000, 0, 1, end_month, 2001)),
              17);
    EXPECT_NE(console_.str().find(text), std::string::npos) << console_.str();
  }
}

TEST_F(ModelTimeTest, LegacyUnreadableValueIsAControlFileError) {
  // The line for the start day begins with a word instead of a number. The reader must stop there,
  // because taking the next number would shift all the values after it by one place.
  const std::string text = output_sections("") +
                           "[model_time]\n0\nfirst start day\n1\n2000\n0\n1\n1\n2001\n";
  EXPECT_EQ(read_code(text), 17);
  EXPECT_NE(console_.str().find("error in control file, starting day in ; defaultsnot found!"),
            std::string::npos);
}

TEST_F(ModelTimeTest, MissingSectionIsAControlFileError) {
  EXPECT_EQ(read_code(output_sections("")), 17);
  EXPECT_NE(console_.str().find("[model_time]; (EOF)not found!"), std::string::npos);
}

// The keys are out of order, and two lines are indented, one with blanks and one with a tab. The
// end day 30 does not exist in February, so this text also exercises the clamping in the keyed
// form.
const char* kKeyedTime =
    "[model_time]\n"
    "endyear = 2005\n"
    "startminute = 15\n"
    "endmonth = 2\n"
    "  starthour = 6\n"
    "\tstartday = 29\n"
    "startmonth = 2\n"
    "startyear = 2004\n"
    "endminute = 45\n"
    "endhour = 23\n"
    "endday = 30\n"
    "\n";

TEST_F(ModelTimeTest, KeyedFormReadsTheKeysInAnyOrderWithMinutes) {
  read(output_sections("timestep = 15") + kKeyedTime);
  EXPECT_TRUE(setup_->model_time_keyed());
  expect_date(setup_->get_start_time(), 15, 6, 29, 2, 2004);
  // End day 30 is cut to 28 because 2005 is no leap year, and the key below is formed from the
  // clamped day.
  expect_date(setup_->get_end_time(), 45, 23, 28, 2, 2005);
  EXPECT_EQ(setup_->get_end_key(), 2005LL * 535680 + 2 * 44640 + 28 * 1440 + 23 * 60 + 45);
}

TEST_F(ModelTimeTest, KeyedFormLineWithTwoPairsInEitherOrder) {
  const std::string rest =
      "startminute = 0\nstartmonth = 1\nstartyear = 2000\nendminute = 0\nendhour = 0\n"
      "endday = 1\nendmonth = 1\nendyear = 2001\n";
  read(output_sections("timestep = 60") + "[model_time]\nstarthour = 6 startday = 2\n" + rest);
  EXPECT_EQ(setup_->get_start_time().hour, 6);
  EXPECT_EQ(setup_->get_start_time().day, 2);
  // Every key takes the value after its own "=".
  read(output_sections("timestep = 60") + "[model_time]\nstartday = 2 starthour = 6\n" + rest);
  EXPECT_EQ(setup_->get_start_time().hour, 6);
  EXPECT_EQ(setup_->get_start_time().day, 2);
}

TEST_F(ModelTimeTest, KeyedFormWithAMissingKeyFails) {
  // Nine of the ten keys. The tails below either leave out endminute or put it where the search
  // must no longer look: behind an empty line or behind the next section header.
  const std::string all_but_endminute =
      "[model_time]\nstartminute = 0\nstarthour = 0\nstartday = 1\nstartmonth = 1\n"
      "startyear = 2000\nendhour = 0\nendday = 1\nendmonth = 1\nendyear = 2001\n";
  const struct {
    const char* what;
    std::string tail;
  } cases[] = {
      {"key absent", "\n"},
      {"key after the empty line", "\nendminute = 0\n"},
      {"key in the next section", "[next_section]\nendminute = 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    console_.str("");
    // A missing key has its own code, 1301, apart from the 17 that other errors in this section
    // give.
    EXPECT_EQ(read_code(output_sections("timestep = 60") + all_but_endminute + c.tail), 1301);
    EXPECT_NE(console_.str().find(
                  "one or more values of start and end time couldn't be read in section "
                  "[[model_time]]\nwhen using the optional parameter timestep"),
              std::string::npos);
    // The message ends with a template of the section, whose last line is endyear; finding it
    // shows that the template was printed to its end.
    EXPECT_NE(console_.str().find("endyear = $endyear\n\n(or, of course, by using the actual "
                                  "values without using variables)"),
              std::string::npos);
  }
}

}  // namespace

namespace {

// Dates whose time key would overflow end the set-up before the key is
// formed, in both forms.
TEST_F(ModelTimeTest, DatesBeyondTheTimeKeyAreControlFileErrors) {
  // 99999999999999 * 535680 is about 5.4e19, beyond the 9.2e18 that a signed 64-bit key holds.
  // Passing this year as a long needs a platform where long has 64 bits.
  EXPECT_EQ(read_code(output_sections("") + legacy_time(0, 1, 1, 2000, 23, 31, 12, 99999999999999)),
            17);
  EXPECT_NE(console_.str().find(
                "[model_time]: end year 99999999999999 is out of range (-1000000 to 1000000)"),
            std::string::npos)
      << console_.str();
  EXPECT_EQ(read_code(output_sections("timestep = 60") +
                      "[model_time]\nstartminute = 0\nstarthour = 0\nstartday = 1\n"
                      "startmonth = 1\nstartyear = 2000\nendminute = 0\n"
                      "endhour = 9000000000000000\nendday = 1\nendmonth = 1\nendyear = 2001\n"),
            17);
  EXPECT_NE(console_.str().find("end hour 9000000000000000 is out of range"), std::string::npos)
      << console_.str();
  // The largest accepted year forms its key.
  EXPECT_EQ(read_code(output_sections("") + legacy_time(0, 1, 1, 2000, 0, 1, 1, 1000000)), 0);
  EXPECT_EQ(setup_->get_end_time().year, 1000000);
}

}  // namespace
