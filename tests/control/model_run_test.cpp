// The driver of a run: dump options, the stand-in clock, modules that the
// control file switches on but the program lacks, the control-state actions
// of the time loop, spin-up passes, floating-point errors and the end of the
// run after a complete and an incomplete set-up.
#include "control/model_run.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>
#include <csignal>
#include <deque>
#include <functional>

#include "control/setup_fixture.h"
#include "framework/build_variant.h"
#include "framework/model_time_clock.h"
#include "framework/signals.h"
#include "framework/submodel.h"
#include "routing/data_assimilation.h"
#include "services/special_output.h"

namespace {

// ---------------------------------------------------------------------------
// Dump options

struct DumpCase {
  // Arguments as they follow the program name, which the test puts in front itself. The first one
  // also labels the case in failure output, so the list must not be empty.
  std::vector<const char*> args;
  // Filled by position: the first value is the dump mode and the last the maximum number of dump
  // files. A maximum of 0 goes with every case that gives no number.
  dump_options expected;
  // Null is a check as well: the test then demands that no text about "max dumpfiles" appears on
  // the console at all.
  const char* info;  // INFO entry expected, or null
};

// The cases fix how loosely arguments are matched. An option counts anywhere inside an argument,
// even in a file name such as run-dumpmode.txt. The number after the colon may have a leading
// blank and trailing characters (" 7x" gives 7) and may be negative. When the option is repeated
// the last one wins, so 3 followed by 9 ends as 9.
TEST(DumpOptions, ArgumentsInOrder) {
  const DumpCase cases[] = {
      {{"-dumpmode"}, {1, 0, 0, 0}, nullptr},
      {{"-dumpmode:5"}, {1, 0, 0, 5}, "max dumpfiles given in argument -dumpmode:5 read as 5"},
      {{"-dumpmode: 7x"}, {1, 0, 0, 7}, "read as 7"},
      {{"-dumpmode:-3"}, {1, 0, 0, -3}, "read as -3"},
      {{"-dumpmode:3", "-dumpmode:9"}, {1, 0, 0, 9}, "read as 9"},
      // One argument counts for the first option it holds.
      {{"-dumpmode-closeAfterDump"}, {1, 0, 0, 0}, nullptr},
      {{"-closeAfterDump-repairAfterDump"}, {0, 1, 0, 0}, nullptr},
      {{"control.txt", "-repairAfterDump", "-closeAfterDump"}, {0, 1, 1, 0}, nullptr},
      {{"run-dumpmode.txt"}, {1, 0, 0, 0}, nullptr},
  };
  for (const DumpCase& c : cases) {
    std::vector<const char*> argv = {"ruvelvzo64"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::ostringstream console;
    DiagStream::Environment env;
    env.console = &console;
    TempDir dir;
    DiagStream diag(dir.file("d.xml"), 4, env);
    const dump_options d = read_dump_options(diag, static_cast<int>(argv.size()), argv.data());
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(d.dump_mode, c.expected.dump_mode);
    EXPECT_EQ(d.close_after_dump, c.expected.close_after_dump);
    EXPECT_EQ(d.repair_after_dump, c.expected.repair_after_dump);
    EXPECT_EQ(d.max_dump_files, c.expected.max_dump_files);
    if (c.info != nullptr) {
      EXPECT_NE(console.str().find(c.info), std::string::npos) << console.str();
    } else {
      EXPECT_EQ(console.str().find("max dumpfiles"), std::string::npos) << console.str();
    }
  }
}

// Three ways to have no usable number: no digits, nothing after the colon, and twenty digits,
// which exceed even a 64-bit integer. A plain "-dumpmode" without the colon is valid and gives 0,
// so it is the colon that makes a number compulsory.
TEST(DumpOptions, UnreadableMaximumIsFatal1061) {
  for (const char* arg : {"-dumpmode:x", "-dumpmode:", "-dumpmode:99999999999999999999"}) {
    const char* argv[] = {"ruvelvzo64", arg};
    std::ostringstream console;
    DiagStream::Environment env;
    env.console = &console;
    TempDir dir;
    DiagStream diag(dir.file("d.xml"), 4, env);
    try {
      read_dump_options(diag, 2, argv);
      // Records the failure without leaving the test, so the remaining arguments are still tried.
      ADD_FAILURE() << arg;
    } catch (int code) {
      EXPECT_EQ(code, 1061);
    }
    EXPECT_NE(console.str().find(std::string("Error in argument list: invalid number of max "
                                             "dumpfiles given in argument ") + arg),
              std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// The stand-in clock

time_stamp at(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h, std::int64_t mi = 0) {
  // The aggregate runs from the minute up to the year, the reverse of the parameter order here.
  // For example at(2020, 2, 28, 23) becomes {0, 23, 28, 2, 2020}. Going through this helper keeps
  // the dates in the tables readable and the order in one place.
  return time_stamp{mi, h, d, mo, y};
}

// The fields are compared as two lists, so a mismatch prints the whole date and time of both sides
// instead of a single differing field.
void expect_time(const time_stamp& t, const time_stamp& e) {
  EXPECT_EQ(std::vector<std::int64_t>({t.year, t.month, t.day, t.hour, t.minute}),
            std::vector<std::int64_t>({e.year, e.month, e.day, e.hour, e.minute}));
}

// The century years test both halves of the Gregorian rule: 1900 is divisible by 100 but not by
// 400 and has no 29 February, while 2000 has one. The last case crosses two month ends in one
// call: 40 days from 30 January 2019 are 1 day to the end of January, 28 for February and 11 in
// March.
TEST(ModelTimeClock, StepsThroughTheCalendar) {
  struct Case {
    time_stamp from;
    int minutes;
    time_stamp to;
  };
  const Case cases[] = {
      {at(2020, 2, 28, 23), 60, at(2020, 2, 29, 0)},       // leap year
      {at(2019, 2, 28, 23), 60, at(2019, 3, 1, 0)},
      {at(1900, 2, 28, 0), 1440, at(1900, 3, 1, 0)},       // no leap year
      {at(2000, 2, 28, 0), 1440, at(2000, 2, 29, 0)},      // leap year
      {at(2019, 12, 31, 23), 60, at(2020, 1, 1, 0)},
      {at(2019, 1, 31, 12, 45), 30, at(2019, 1, 31, 13, 15)},
      {at(2019, 1, 30, 0), 40 * 1440, at(2019, 3, 11, 0)},
  };
  for (const Case& c : cases) expect_time(model_time_clock::advanced(c.from, c.minutes), c.to);
}

// The stamp changes only when hour and minute are both 0 and less than one minute is left to the
// end of the interval. So 2 January 0:00 becomes 1 January 24:00, but 0:30 stays, and so does 0:00
// with 60 minutes left. An hour above 24 is carried over separately: 30 April 25:00 is 1 May 1:00.
TEST(StepStamp, MidnightEndsTheDayBeforeWhenTheHourMarksTheStepEnd) {
  struct Case {
    time_stamp in;
    double min_to_int_end;
    time_stamp out;
  };
  const Case cases[] = {
      {at(2020, 1, 2, 0), 0, at(2020, 1, 1, 24)},
      {at(2020, 3, 1, 0), 0, at(2020, 2, 29, 24)},     // leap year
      {at(2019, 3, 1, 0), 0, at(2019, 2, 28, 24)},
      {at(2020, 1, 1, 0), 0, at(2019, 12, 31, 24)},    // year end
      {at(2020, 5, 1, 0), 0.5, at(2020, 4, 30, 24)},   // below one minute: still the end
      {at(2020, 1, 1, 24), 0, at(2020, 1, 1, 24)},     // already the day's end
      {at(2020, 4, 30, 25), 0, at(2020, 5, 1, 1)},     // hours roll into the next day
      {at(2020, 1, 2, 0, 30), 0, at(2020, 1, 2, 0, 30)},
      {at(2020, 1, 2, 1), 0, at(2020, 1, 2, 1)},
      {at(2020, 1, 2, 0), 60, at(2020, 1, 2, 0)},      // the hour marks the step start
      {at(2020, 1, 2, 0), 1440, at(2020, 1, 2, 0)},
  };
  for (const Case& c : cases) expect_time(step_stamp(c.in, c.min_to_int_end), c.out);
}

TEST(ModelTimeClock, HourlyAndDailyStepsEndTheirDaysAt24) {
  // Hourly from 1:00 on 30 April to 24:00 on 1 May: the last step of each
  // day is stamped 24:00 of that day, and the end at 24:00 is reached.
  model_time_clock hourly(at(2020, 4, 30, 1), at(2020, 5, 1, 24), 60);
  std::vector<time_stamp> records;
  // A new clock already stands on its first record, so the time is taken before the next record is
  // read. Reading first would lose 1:00 and shift every index below by one.
  for (; hourly.at_end_of_data() == 0; hourly.read_next_record()) {
    records.push_back(hourly.current_time());
  }
  // Each of the two days gives 24 records, from 1:00 to 24:00. Index 23 is therefore the midnight
  // that closes 30 April, and index 47 the one that closes 1 May.
  ASSERT_EQ(records.size(), 48u);
  expect_time(records[22], at(2020, 4, 30, 23));
  expect_time(records[23], at(2020, 4, 30, 24));
  expect_time(records[24], at(2020, 5, 1, 1));
  expect_time(records[47], at(2020, 5, 1, 24));

  // Daily steps over a year end, stamped as in "1984 01 01 24".
  model_time_clock daily(at(2019, 12, 31, 24), at(2020, 1, 2, 24), 1440);
  records.clear();
  for (; daily.at_end_of_data() == 0; daily.read_next_record()) records.push_back(daily.current_time());
  ASSERT_EQ(records.size(), 3u);
  expect_time(records[0], at(2019, 12, 31, 24));
  expect_time(records[1], at(2020, 1, 1, 24));
  expect_time(records[2], at(2020, 1, 2, 24));

  // With stamps that mark the step start, midnight begins the day.
  model_time_clock starts(at(2020, 1, 1, 23), at(2020, 1, 2, 0), 60, 60);
  // The fourth constructor argument, 60, leaves a full hour to the end of the interval. One step
  // on from 23:00 is therefore stamped 2 January 0:00 and not 1 January 24:00.
  starts.read_next_record();
  expect_time(starts.current_time(), at(2020, 1, 2, 0));
}

TEST(ModelTimeClock, RecordsFromStartToEndCutAndRewound) {
  model_time_clock clock(at(2019, 10, 1, 0), at(2019, 10, 7, 23), 60);
  int records = 0;
  do {
    ++records;
    // The end is reported only once a read has gone past the last record. The record at 7 October
    // 23:00 still counts, which gives 7 * 24 = 168 passes through the loop.
    clock.read_next_record();
  } while (clock.at_end_of_data() == 0);
  EXPECT_EQ(records, 7 * 24);

  // Rewinding puts the clock before its first record, unlike a new clock, which stands on it. The
  // read that follows therefore returns the start time itself, 1 October 0:00, shown as 30
  // September 24:00. Code that rewinds has to read once before it uses the time.
  clock.rewind_input();
  EXPECT_EQ(clock.at_end_of_data(), 0);
  clock.read_next_record();
  // The step that ends at midnight closes the day before.
  expect_time(clock.current_time(), at(2019, 9, 30, 24));
  clock.read_next_record();
  clock.end_at_current_time();  // 1 h is now the last record
  EXPECT_EQ(clock.at_end_of_data(), 0);
  clock.read_next_record();
  EXPECT_EQ(clock.at_end_of_data(), 1);

  // With the start after the end, the first read already reports the end of the data, so a loop
  // that steps until then stops instead of running on.
  model_time_clock backwards(at(2020, 1, 2, 0), at(2020, 1, 1, 0), 60);
  backwards.read_next_record();
  EXPECT_EQ(backwards.at_end_of_data(), 1);
}

// ---------------------------------------------------------------------------
// The driver on the small basin of the set-up tests

// A submodel that records what the driver does with it.
class RecordingModule : public submodel {
 public:
  // The log is held by reference and written to even by the destructor, so it must outlive the
  // module. A test with a local log has to destroy the modules before the log goes out of scope.
  // The base class is initialised before the members, so it gets the label while it is still
  // intact; only then is the label moved into label_.
  RecordingModule(std::vector<std::string>& log, std::string label, int module_switch = 1)
      : submodel(ModuleContext{}, label), log_(log), label_(std::move(label)) {
    this->module_switch = module_switch;
  }
  ~RecordingModule() override { log_.push_back("delete " + label_); }
  void release() override { log_.push_back("release " + label_); }
  void release_tracers() override { log_.push_back("tracers " + label_); }
  // The result goes back through the reference parameter, so it has to be set here; 0 reports
  // success.
  void init_tracers(int& error_code, int, const TracerInfo*, statistics_registry*, int) override {
    error_code = 0;
    log_.push_back("init tracers " + label_);
  }
  void set_initialized(int flag) override {
    log_.push_back("initialized " + label_ + " " + std::to_string(flag));
  }
  // Numbers are written without leading zeros, so four o'clock on 1 January 2020 reads "2020-1-1
  // 4:0" in the expected logs.
  void set_end_time(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                    std::int64_t minute) override {
    std::ostringstream s;
    s << "end " << label_ << " " << year << "-" << month << "-" << day << " " << hour << ":"
      << minute;
    log_.push_back(s.str());
  }

 private:
  std::vector<std::string>& log_;
  std::string label_;
};

// A type of its own, so that a test can tell the end of the process apart from the plain int codes
// that init and run throw.
struct StopCalled {
  int code;
};

// Replaces the places where the driver meets the outside world (menu input, terminal, process end)
// with values a test can set, and records each step before handing it to the real driver. The
// using-declarations make members of the driver public so that tests can set or read them
// directly. Since init of the fixture builds a new object each time, answers, hooks and switches
// must be set after init and before run.
class TestApplication : public model_run {
 public:
  using model_run::init_module_tracers;
  using model_run::interception_first_;
  using model_run::module;
  using model_run::prespinup_switch_;
  using model_run::repetition_count_;
  using model_run::setup_;
  using model_run::spinup_switch_;
  using model_run::tracer_count_;
  using model_run::tracer_table_;

  submodel* submodel_of(module_slot slot) const { return model_run::submodel_of(slot); }

  std::deque<std::string> answers;              // menu answer lines; then the end of the input
  std::vector<time_stamp> steps;        // the time of every step run
  std::function<void(std::size_t)> at_step;  // called before step n (1-based)
  // Counts requests, not lines received: the request that meets the end of the input counts too.
  // With the single answer "a" the driver asks twice, so the count is 2.
  int menus = 0;                        // answer lines asked for

  // The step is recorded and the hook called before the real step runs. A signal raised by the
  // hook for step n thus arrives while step n is under way, after the driver's check at the top of
  // that step, and is noticed at the top of step n + 1.
  void run_step() override {
    steps.push_back(current_time());
    if (at_step) at_step(steps.size());
    model_run::run_step();
  }
  void run_topmodel_step() override {
    steps.push_back(current_time());
    if (at_step) at_step(steps.size());
    model_run::run_topmodel_step();
  }
  bool read_menu_line(std::string& line) override {
    ++menus;
    if (answers.empty()) return false;
    line = answers.front();
    answers.pop_front();
    return true;
  }
  // The declaration promises that control never comes back to the caller. Throwing keeps that
  // promise while the test program stays alive.
  [[noreturn]] void end_process(int code) override { throw StopCalled{code}; }
  bool terminal = true;  // someone can answer the menu
  bool menu_can_be_answered() const override { return terminal; }

  // Every place of a module not in the program gets a recording module.
  void fill_places(std::vector<std::string>& log) {
    // The point output is left out because it belongs to the program itself: init builds the real
    // module for that place.
    const std::pair<module_slot, const char*> places[] = {
        {module_slot::tracer_settings, "tracer_settings"},
        {module_slot::regional_superposition, "regional_superposition"},
        {module_slot::precipitation_correction, "precipitation_correction"},
        {module_slot::radiation_correction, "radiation_correction"},
        {module_slot::evapotranspiration, "evapotranspiration"},
        {module_slot::snow_model, "snow"},
        {module_slot::interception_model, "interception"},
        {module_slot::silting_up, "silting_up"},
        {module_slot::soil_model, "soil"},
        {module_slot::surface_routing, "surface_routing"},
        {module_slot::irrigation, "irrigation"},
        {module_slot::groundwater, "groundwater"},
        {module_slot::routing, "routing"},
        {module_slot::data_assimilation, "data_assimilation"}};
    // Assigning to a place destroys the module that was there. If that was a recording module, its
    // "delete" entry lands in its log, so a test that fills the places twice has to clear the log
    // afterwards.
    for (const auto& [slot, label] : places) module(slot) = std::make_unique<RecordingModule>(log, label);
  }
};

// Each test edits sections_ or extra_, calls init to write the control file and build the driver,
// then runs it and inspects the recorded steps and the console text. The sections set here are the
// smallest set with which the set-up completes: ten hourly steps from 1:00 to 10:00, with the
// listed modules switched off.
class DriverTest : public SetupFixture {
 protected:
  DriverTest() {
    // Ten hourly steps.
    sections_["[model_time]"] =
        "startminute = 0\nstarthour = 1\nstartday = 1\nstartmonth = 1\nstartyear = 2020\n"
        "endminute = 0\nendhour = 10\nendday = 1\nendmonth = 1\nendyear = 2020\n";
    // The precipitation correction's section is required; switched off.
    sections_["[precipitation_correction]"] = "0\n0.5\n1\n0\n1\n0\n";
    // The Richards programs need the soil model's section, even switched off.
    sections_["[unsatzon_model]"] = "0\n60\n";
    // Every run has the evapotranspiration section; off here.
    sections_["[evapotranspiration]"] = "0\n60\n";
    // And the interception section; off here.
    sections_["[interception_model]"] = "0\n60\n";
    // And the silting-up section; off here.
    sections_["[SiltingUpModel]"] = "0\n60\n";
    // And the surface-routing section; off here.
    sections_["[SurfaceRoutingModel]"] = "0\n60\n";
    // The two signal requests belong to the process and not to a driver object. They are cleared
    // before and after each test, because a request left over from one test could end the run of
    // the next.
    clear_ctrl_c_request();
    clear_termination_request();
  }
  ~DriverTest() override {
    clear_ctrl_c_request();
    clear_termination_request();
  }

  // Each section is followed by a blank line, and extra_ is appended as it stands, so it has to
  // bring its own section header. The same file is written anew on each call, so changes to
  // sections_ take effect with the next init.
  std::string write_control() {
    std::string text;
    for (const auto& [name, body] : sections_) text += name + "\n" + body + "\n";
    text += extra_;
    return dir_.write("control.txt", text);
  }

  // Builds the run; returns the code thrown by init, 0 when it completed.
  int init(std::vector<std::string> extra_args = {}) {
    control_ = write_control();
    // The array holds pointers into control_ and extra_args, not copies. Both must stay unchanged
    // until init of the application has returned; a reallocation of either would leave the
    // pointers dangling.
    std::vector<const char*> argv = {"ruvelvzo64", control_.c_str()};
    for (const auto& a : extra_args) argv.push_back(a.c_str());
    // The previous driver is destroyed here, and its recorded steps, answers and hook go with it.
    // A test can therefore call init repeatedly, but pointers taken from the old driver are no
    // longer valid.
    app_ = std::make_unique<TestApplication>();
    try {
      app_->init(&diag_, static_cast<int>(argv.size()), argv.data(), 1);
    } catch (int code) {
      return code;
    }
    return 0;
  }

  // The search goes on one character after each hit, so overlapping hits would count separately.
  // Tests that want the messages of one run only empty the console first.
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (std::size_t p = console_.str().find(text); p != std::string::npos;
         p = console_.str().find(text, p + 1)) {
      ++n;
    }
    return n;
  }

  std::unique_ptr<TestApplication> app_;
};

TEST_F(DriverTest, BuildsTheRunAndStepsThroughTheModelTime) {
  ASSERT_EQ(init(), 0) << console_.str();
  EXPECT_TRUE(app_->init_complete());
  EXPECT_NE(console_.str().find("file modapuzr, compiled at "), std::string::npos);
  EXPECT_NE(console_.str().find("file defaultini_setup.cpp, compiled at "), std::string::npos);
  EXPECT_NE(console_.str().find("end of initialization reached..."), std::string::npos);
  // The point output, without its optional section: its source line first,
  // and no error line for the absent section.
  const std::size_t source = console_.str().find("file special_output.cpp, compiled at ");
  EXPECT_NE(source, std::string::npos);
  EXPECT_LT(source, console_.str().find("initializing module special_output"));
  EXPECT_EQ(console_.str().find("[special_output]; (EOF)not found"), std::string::npos);
  EXPECT_NE(app_->module(module_slot::point_output), nullptr);
  EXPECT_EQ(app_->get_substep_count(), 1);
  EXPECT_EQ(app_->run(), 0);
  ASSERT_EQ(app_->steps.size(), 10u);
  expect_time(app_->steps.front(), at(2020, 1, 1, 1));
  expect_time(app_->steps.back(), at(2020, 1, 1, 10));
  EXPECT_EQ(app_->menus, 0);
}

TEST_F(DriverTest, DataAssimilationIsBuiltLastAndItsSectionErrorsEndTheSetUp) {
  // On with no rules: built, stepped with the run and released at its end.
  sections_["[data_assimilation]"] = "1\n60\n0\n";
  EXPECT_EQ(init(), 0) << console_.str();
  // The cast shows that the place holds the real data assimilation module and not just something
  // non-null.
  auto* assimilation = dynamic_cast<data_assimilation*>(app_->module(module_slot::data_assimilation).get());
  ASSERT_NE(assimilation, nullptr);
  EXPECT_EQ(assimilation->is_active(), 1);
  EXPECT_LT(console_.str().find("initializing module special_output"),
            console_.str().find("file dataassim, compiled at "));
  EXPECT_EQ(app_->run(), 0);

  // A section whose number of rules cannot be read ends the set-up.
  sections_["[data_assimilation]"] = "1\n60\n";
  // The first set-up has written to the same console. Emptying it makes sure that the message
  // found below comes from the second one.
  console_.str("");
  EXPECT_EQ(init(), 17);
  EXPECT_NE(console_.str().find("number of data-assimilation rules"), std::string::npos)
      << console_.str();
  EXPECT_FALSE(app_->init_complete());

  // Switched off, the sections change nothing.
  sections_["[data_assimilation]"] = "0\n60\n";
  sections_["[evapotranspiration]"] = "0\n60\n";
  sections_["[substance_transport]"] = "0\n";
  sections_["[routing_model]"] = "0\n60\n";
  EXPECT_EQ(init(), 0) << console_.str();
}

// The fixture's section only says that the module is off, yet without it the set-up ends with the
// control-file error 17. Leaving the section out is thus not a way to switch the module off.
TEST_F(DriverTest, TheSiltingUpSectionIsRequired) {
  sections_.erase("[SiltingUpModel]");
  EXPECT_EQ(init(), 17);
  EXPECT_NE(console_.str().find("SiltingUpModel"), std::string::npos) << console_.str();
  EXPECT_FALSE(app_->init_complete());
}

TEST_F(DriverTest, TheSurfaceRoutingSectionIsRequired) {
  sections_.erase("[SurfaceRoutingModel]");
  EXPECT_EQ(init(), 17);
  EXPECT_NE(console_.str().find("SurfaceRoutingModel"), std::string::npos) << console_.str();
  EXPECT_FALSE(app_->init_complete());
}

TEST_F(DriverTest, TheSoilModelSectionIsRequired) {
  sections_.erase("[unsatzon_model]");
  EXPECT_EQ(init(), 17);
  EXPECT_NE(console_.str().find("[unsatzon_model]"), std::string::npos) << console_.str();
  EXPECT_FALSE(app_->init_complete());
}

TEST_F(DriverTest, TracerSettingsAreReadAfterTheInterpolatorsAndHandedOn) {
  const std::string keys =
      " min_conc = 0 max_conc = 1 mg/l soilini = 0 gwini = 0 statcode = 0 gridcode = 0 path = ./ "
      "statext = sta gridext = asc\n";
  // The first line is the number of tracers, followed by one line for each. The shared keys begin
  // with a blank and end with a newline, so they close the line they are appended to.
  sections_["[substance_transport]"] =
      "2\nChloride non_radioactive evaporating" + keys + "Tritium radioactive half_time = 4500 d "
      "non_evaporating" + keys;
  ASSERT_EQ(init(), 0) << console_.str();
  ASSERT_NE(app_->module(module_slot::tracer_settings), nullptr);
  EXPECT_TRUE(app_->module(module_slot::tracer_settings)->is_initialized());
  ASSERT_EQ(app_->tracer_count_, 2);
  ASSERT_NE(app_->tracer_table_, nullptr);
  // The table is indexed from 1, with the tracers in the order of the control file. The short name
  // is the first three letters in lower case: Chloride gives "chl" and Tritium "tri".
  EXPECT_EQ(app_->tracer_table_[1].name, "chl");
  EXPECT_EQ(app_->tracer_table_[2].name, "tri");
  EXPECT_EQ(app_->tracer_table_[2].radioactive, 1);
  EXPECT_EQ(app_->run(), 0);

  // A failure of the tracer settings ends the set-up with its code.
  sections_["[substance_transport]"] = "10\n";
  EXPECT_EQ(init(), 58);
  EXPECT_FALSE(app_->init_complete());
  sections_.erase("[substance_transport]");
  EXPECT_EQ(init(), 17);
}

TEST_F(DriverTest, InterpolatorFailureEndsTheSetUpWithItsCode) {
  // A variable without its section: the interpolator's control-file error.
  sections_["[meteo_data_count]"] = "1\n";
  sections_["[meteo_names]"] = "temperature\n";
  EXPECT_EQ(init(), 17);
  EXPECT_NE(console_.str().find("exceptions in ModellApplication::init() caught!"),
            std::string::npos);
  EXPECT_FALSE(app_->init_complete());
}

TEST_F(DriverTest, UnreadableSwitchIsTheControlFileError) {
  // The switch has to be a number; a word such as "on" is not taken as 1 but ends the set-up.
  sections_["[snow_model]"] = "on\n60\n";
  EXPECT_EQ(init(), 17);
  EXPECT_NE(console_.str().find("flow control parameter for"), std::string::npos) << console_.str();
}

// Two variables are named without sections of their own, which would end a normal set-up with code
// 17. That init succeeds here shows that the meteorological input is skipped in this mode. The
// [SpinUp] section asks for spin-up, but the switch still ends as 0, and with no clock to advance
// the run consists of a single step.
TEST_F(DriverTest, RoutingOnlyModeHasNoClockAndNoMeteorologicalInput) {
  sections_["[meteo_data_count]"] = "2\n";
  sections_["[meteo_names]"] = "precipitation\ntemperature\n";
  extra_ = "[SpinUp]\n1\n0\n3\n0\n";
  ASSERT_EQ(init({"-mode:"}), 0) << console_.str();
  EXPECT_TRUE(app_->routing_only());
  EXPECT_EQ(app_->get_spinup_switch(), 0);
  EXPECT_EQ(app_->run(), 0);
  EXPECT_EQ(app_->steps.size(), 1u);
}

TEST_F(DriverTest, DumpOptionsComeFromTheCommandLine) {
  ASSERT_EQ(init({"-dumpmode:4", "-repairAfterDump"}), 0) << console_.str();
  EXPECT_EQ(app_->get_dump_options().dump_mode, 1);
  EXPECT_EQ(app_->get_dump_options().max_dump_files, 4);
  EXPECT_EQ(app_->get_dump_options().repair_after_dump, 1);
  EXPECT_EQ(init({"-dumpmode:x"}), 1061);
}

// An answer is valid only if the whole first word is one of the menu numbers, so "12" and "1x" are
// refused although they begin with 1. In the longest case six of the seven lines are refused,
// which gives 7 requests and 6 repeated questions. Answer 1 lets the step that has just begun
// finish, hence 4 steps and the result 99.
TEST_F(DriverTest, CtrlCMenuAnswers) {
  struct Case {
    std::vector<std::string> answers;
    std::size_t steps;   // steps run
    int result;          // value of run
    int menus;           // answer lines read
    std::size_t reasks;  // questions asked again
  };
  // Ctrl-C during step 3; the menu comes at the top of step 4.
  const Case cases[] = {
      {{"1"}, 4, 99, 1, 0},           // finish after this step
      {{"3"}, 10, 0, 1, 0},           // flush and go on
      {{"0"}, 10, 0, 1, 0},           // go on
      {{" 1 please"}, 4, 99, 1, 0},   // the first word counts
      // Anything else asks again.
      {{"", "x", "7", "-1", "12", "1x", "1"}, 4, 99, 7, 6},
      {{"a", "3"}, 10, 0, 2, 1},
      // The end of the input: nobody can answer, the run finishes.
      {{"a"}, 4, 99, 2, 1},
      {{}, 4, 99, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers.empty() ? std::string("(none)") : c.answers.front());
    ASSERT_EQ(init(), 0);
    std::vector<std::string> log;
    app_->module(module_slot::evapotranspiration) =
        std::make_unique<RecordingModule>(log, "evapotranspiration");
    app_->module(module_slot::routing) = std::make_unique<RecordingModule>(log, "routing");
    app_->answers.assign(c.answers.begin(), c.answers.end());
    app_->at_step = [](std::size_t n) {
      if (n == 3) std::raise(SIGINT);
    };
    console_.str("");
    EXPECT_EQ(app_->run(), c.result);
    EXPECT_EQ(app_->steps.size(), c.steps);
    EXPECT_EQ(app_->menus, c.menus);
    EXPECT_EQ(count("Ctrl-C: cancel the model?"), 1u);
    EXPECT_EQ(count("please answer 0, 1, 2 or 3"), c.reasks);
    // The menu comes up at the top of step 4. The run began at 1:00 with hourly steps, so the new
    // end time handed to the modules is 4:00. In the other cases the log must stay empty, because
    // the end of the run has not moved.
    if (c.result == 99) {
      // Every module gets the step of the answer as the end of the run.
      EXPECT_EQ(log, (std::vector<std::string>{"end evapotranspiration 2020-1-1 4:0",
                                               "end routing 2020-1-1 4:0"}));
      EXPECT_EQ(app_->control_state(), model_run::kFinishing);
    } else {
      EXPECT_TRUE(log.empty());
    }
    // The driver belongs to the fixture, but the log is local to this pass of the loop. The
    // recording modules must go first, since their destructors still write to it.
    app_.reset();
  }
}

// Where nobody can answer the menu (a batch job), and on SIGTERM, the run
// ends as after answer 1, without asking.
TEST_F(DriverTest, SigtermAndCtrlCWithoutATerminalFinishWithoutTheMenu) {
  struct Case {
    int signal_number;
    bool terminal;
    const char* warning;
  };
  const Case cases[] = {
      {SIGTERM, true, "SIGTERM received: the run ends after the step of 2020-01-01 04:00"},
      {SIGINT, false, "Ctrl-C (SIGINT) without a terminal received: the run ends after the step"},
  };
  // Must come before the first raise: by default SIGTERM ends the process, and the test program
  // with it.
  install_terminate_handler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    ASSERT_EQ(init(), 0);
    std::vector<std::string> log;
    app_->module(module_slot::routing) = std::make_unique<RecordingModule>(log, "routing");
    app_->terminal = c.terminal;
    // An answer that would let the run go on. If the driver read it, the run would reach all ten
    // steps and return 0, so the result 99 shows that the menu was not used.
    app_->answers = {"0"};
    app_->at_step = [&](std::size_t n) {
      if (n == 3) std::raise(c.signal_number);
    };
    console_.str("");
    EXPECT_EQ(app_->run(), 99);
    EXPECT_EQ(app_->steps.size(), 4u);
    EXPECT_EQ(app_->menus, 0);
    EXPECT_EQ(count("Ctrl-C: cancel the model?"), 0u);
    EXPECT_EQ(count(c.warning), 1u) << console_.str();
    EXPECT_EQ(log, (std::vector<std::string>{"end routing 2020-1-1 4:0"}));
    app_.reset();
  }
  EXPECT_TRUE(termination_requested());
  // Gives SIGTERM its default effect again, so that the test program can be ended from outside in
  // the tests that follow. The request flag, still set at this point, is cleared by the fixture's
  // destructor.
  std::signal(SIGTERM, SIG_DFL);
}

// The first signal comes in step 2 and is answered with 3 at the top of step 3. The second comes
// in step 5 and is answered with 1 at the top of step 6, which still runs, so 6 steps are
// recorded.
TEST_F(DriverTest, CtrlCAgainAfterTheHandlerIsInstalledAgain) {
  // Answer 3 installs the handler again, so a later Ctrl-C shows the menu
  // again; answer 1 then ends the run.
  ASSERT_EQ(init(), 0);
  app_->answers = {"3", "1"};
  app_->at_step = [](std::size_t n) {
    if (n == 2 || n == 5) std::raise(SIGINT);
  };
  EXPECT_EQ(app_->run(), 99);
  EXPECT_EQ(app_->menus, 2);
  EXPECT_EQ(app_->steps.size(), 6u);
}

TEST_F(DriverTest, AnswerTwoStopsAtOnceWith98) {
  ASSERT_EQ(init(), 0);
  app_->answers = {"2"};
  app_->at_step = [](std::size_t n) {
    if (n == 1) std::raise(SIGINT);
  };
  try {
    app_->run();
    ADD_FAILURE() << "the run went on";
  } catch (const StopCalled& stop) {
    EXPECT_EQ(stop.code, 98);
  }
  // The menu appears at the top of step 2, and answer 2 ends the process before that step runs.
  // Answer 1 at the same point would have let it run and given 2 steps.
  EXPECT_EQ(app_->steps.size(), 1u);
  EXPECT_NE(console_.str().find("program manually killed by pressing Ctrl-C and selecting 2!"),
            std::string::npos);
}

TEST_F(DriverTest, CtrlCInTheLastStepIsANormalEnd) {
  ASSERT_EQ(init(), 0);
  // The request is looked at only at the top of a step, and no step follows the tenth. The run
  // therefore ends normally with 0 and without the menu.
  app_->at_step = [](std::size_t n) {
    if (n == 10) std::raise(SIGINT);
  };
  EXPECT_EQ(app_->run(), 0);
  EXPECT_EQ(app_->menus, 0);
  // The request does not reach the next run.
  ASSERT_EQ(init(), 0);
  EXPECT_FALSE(take_ctrl_c_request());
}

// Only switch 1 repeats the model time. Three repetitions give 3 * 10 = 30 steps and two messages,
// one between each pair of passes. With a repetition count of 0 no step is run at all, while the
// switches 0 and 2 ignore the count and make a single pass.
TEST_F(DriverTest, SpinUpPasses) {
  struct Case {
    int spinup_switch;
    int repetitions;
    std::size_t steps;
    std::size_t info_entries;
  };
  const Case cases[] = {{1, 3, 30, 2}, {1, 1, 10, 0}, {2, 3, 10, 0}, {1, 0, 0, 0}, {0, 3, 10, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.spinup_switch) + " " + std::to_string(c.repetitions));
    ASSERT_EQ(init(), 0);
    app_->spinup_switch_ = c.spinup_switch;
    app_->repetition_count_ = c.repetitions;
    console_.str("");
    EXPECT_EQ(app_->run(), 0);
    EXPECT_EQ(app_->steps.size(), c.steps);
    EXPECT_EQ(count("SpinUp reached end of defined time range for run #"), c.info_entries);
    if (c.steps == 30) {
      // Index 10 is the first step of the second pass. It is back at 1:00, which shows that the
      // clock was rewound without losing or doubling a record.
      expect_time(app_->steps[10], at(2020, 1, 1, 1));
      EXPECT_EQ(count("for run #2, resetting inputs and starting again now (repetition 3 of 3)"), 1u);
    }
  }
}

TEST_F(DriverTest, SpinUpFinishedFromTheMenuIsNotRepeated) {
  ASSERT_EQ(init(), 0);
  app_->spinup_switch_ = 1;
  app_->repetition_count_ = 3;
  app_->answers = {"1"};
  app_->at_step = [](std::size_t n) {
    if (n == 2) std::raise(SIGINT);
  };
  EXPECT_EQ(app_->run(), 99);
  // The signal in step 2 is answered at the top of step 3, which is the last one run. Without the
  // stop, the three passes would have given 30 steps.
  EXPECT_EQ(app_->steps.size(), 3u);
  EXPECT_EQ(count("SpinUp reached end"), 0u);
}

// The fixture's control file sets up no temperature input here, so the run fails before its first
// step. The driver logs that it caught the exception and then passes the code 1035 on to the
// caller.
TEST_F(DriverTest, PreSpinUpNeedsTheTemperatureInterpolator) {
  ASSERT_EQ(init(), 0);
  app_->spinup_switch_ = 1;
  app_->prespinup_switch_ = 1;
  app_->repetition_count_ = 1;
  try {
    app_->run();
    ADD_FAILURE();
  } catch (int code) {
    EXPECT_EQ(code, 1035);
  }
  EXPECT_NE(console_.str().find("temperature interpolation not found. This is required for "
                                "pre-SpinUp! (no regions should be used for pre-SpinUp)"),
            std::string::npos);
  EXPECT_NE(console_.str().find("Exception in Modellapplication::run() caught!"),
            std::string::npos);
  EXPECT_TRUE(app_->steps.empty());
}

TEST_F(DriverTest, FloatingPointErrorSetsTheModulesFlagAndIsReportedOnce) {
  ASSERT_EQ(init(), 0);
  std::vector<std::string> log;
  app_->fill_places(log);
  app_->at_step = [](std::size_t n) {
    if (n == 2 || n == 6) {
      // The volatile variables force the division to happen at run time. With plain constants the
      // compiler could work out the result beforehand, and the floating-point flag would never be
      // raised.
      volatile double zero = 0.0;
      volatile double r = 1.0 / zero;
      (void)r;
    }
  };
  // The report is looked for on the standard output of the process, not in the console stream that
  // the other tests read.
  testing::internal::CaptureStdout();
  EXPECT_EQ(app_->run(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  std::size_t reports = 0;
  for (std::size_t p = out.find("floating point error"); p != std::string::npos;
       p = out.find("floating point error", p + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u);
  // The error is raised in two steps but reported once, while each module in this list keeps the
  // raised flag. The silting-up and data assimilation modules are checked below because theirs
  // must stay clear.
  for (module_slot slot :
       {module_slot::radiation_correction, module_slot::evapotranspiration, module_slot::snow_model,
        module_slot::interception_model, module_slot::soil_model, module_slot::irrigation,
        module_slot::groundwater, module_slot::routing}) {
    EXPECT_EQ(app_->submodel_of(slot)->get_fpe_flag(), submodel::kFpeRaised);
  }
  EXPECT_EQ(app_->submodel_of(module_slot::silting_up)->get_fpe_flag(), submodel::kFpeClear);
  EXPECT_EQ(app_->submodel_of(module_slot::data_assimilation)->get_fpe_flag(),
            submodel::kFpeClear);
  app_.reset();  // the recording modules write into log
}

// The snow takes the outflow concentration grid of the interception as its
// tracer input when the interception runs first, and the interception the
// snow's when the snow runs first: the first of the two in the step sets up
// its tracers first, so that its grid exists when the other binds.
TEST_F(DriverTest, TracersOfTheFirstOfInterceptionAndSnowAreSetUpFirst) {
  ASSERT_EQ(init(), 0);
  std::vector<std::string> log;  // outlives the recording modules
  for (int interception_first : {1, 0}) {
    app_->fill_places(log);
    // In the second pass, filling the places destroys the modules of the first, and their "delete"
    // entries would otherwise stand in the log before the order is examined.
    log.clear();
    app_->interception_first_ = interception_first;
    app_->init_module_tracers();
    std::vector<std::string> order;
    for (const std::string& entry : log) {
      if (entry == "init tracers snow" || entry == "init tracers interception") order.push_back(entry);
    }
    const std::vector<std::string> first_interception = {"init tracers interception",
                                                         "init tracers snow"};
    const std::vector<std::string> first_snow = {"init tracers snow", "init tracers interception"};
    EXPECT_EQ(order, interception_first != 0 ? first_interception : first_snow);
  }
  app_.reset();
}

TEST_F(DriverTest, EndOfRunAfterACompleteSetUp) {
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(app_->run(), 0);
  std::vector<std::string> log;
  // The modules go in after the run, so the log holds nothing but what ClearMemory does. Tracers
  // are released first, then every module is released, and only then is the first one deleted.
  // ClearMemory deletes all of them, so none is left to write to the log when this test returns.
  app_->fill_places(log);
  console_.str("");
  app_->ClearMemory();
  const std::vector<std::string> expected = {
      "tracers snow", "tracers interception", "tracers silting_up", "tracers irrigation",
      "tracers groundwater", "tracers regional_superposition", "tracers data_assimilation",
      // Storage content file: routing first, then soil and surface routing.
      "release routing", "release soil", "release silting_up", "release surface_routing",
      "release interception", "release irrigation", "release snow", "release evapotranspiration",
      "release radiation_correction", "release regional_superposition",
      "release precipitation_correction", "release groundwater", "release tracer_settings",
      "release data_assimilation",
      "delete tracer_settings", "delete routing", "delete groundwater", "delete irrigation",
      "delete silting_up", "delete surface_routing", "delete soil", "delete interception",
      "delete snow", "delete evapotranspiration", "delete radiation_correction",
      "delete regional_superposition", "delete precipitation_correction",
      "delete data_assimilation"};
  EXPECT_EQ(log, expected);
  const std::string text = console_.str();
  const std::vector<std::string> order = {
      "reached end of simulation sucessfully", "deleting module special_output",
      "deleting module defaults", "o.k.\n", "deleting modules..."};
  std::size_t last = 0;
  // Each text is searched for from the place of the one before, so the loop checks the order of
  // the messages and not only that they are there.
  for (const auto& s : order) {
    const std::size_t p = text.find(s, last);
    ASSERT_NE(p, std::string::npos) << s << "\n" << text;
    last = p;
  }
  EXPECT_FALSE(app_->init_complete());
}

TEST_F(DriverTest, EndOfRunAfterAFailedSetUp) {
  // Routing is switched on but lacks the rest of its section, which makes the set-up fail part way
  // with the control-file error.
  sections_["[routing_model]"] = "1\n60\n";
  ASSERT_EQ(init(), 17);
  std::vector<std::string> log;
  app_->module(module_slot::snow_model) = std::make_unique<RecordingModule>(log, "snow");
  app_->module(module_slot::soil_model) = std::make_unique<RecordingModule>(log, "soil");
  console_.str("");
  app_->ClearMemory();
  EXPECT_EQ(console_.str().find("reached end of simulation sucessfully"), std::string::npos);
  EXPECT_NE(console_.str().find("deleting module defaults"), std::string::npos);
  // After a failed set-up both modules are first marked as not initialised, an entry that does not
  // occur after a complete one. Empty places are passed over, and the remaining steps keep their
  // usual order.
  EXPECT_EQ(log, (std::vector<std::string>{"initialized snow 0", "initialized soil 0",
                                           "tracers snow", "release soil", "release snow",
                                           "delete soil", "delete snow"}));
  EXPECT_EQ(app_->setup_, nullptr);
  EXPECT_EQ(app_->module(module_slot::point_output), nullptr);  // never built
}

TEST_F(DriverTest, TopmodelProgramBuildsAndEndsItsOwnWay) {
  // The build variant is shared by the whole test program, so a copy is kept and put back at the
  // end. Otherwise the tests that follow would run as the Topmodel program too.
  BuildVariant saved = build_variant();
  build_variant().topmodel = true;
  const int code = init();
  // An if instead of a fatal assertion: ASSERT would return from the test at once and skip the
  // restoring of the build variant below. The code is therefore checked only after that.
  if (code == 0) {
    EXPECT_NE(console_.str().find("file modappli, compiled at "), std::string::npos);
    EXPECT_EQ(console_.str().find("end of initialization reached..."), std::string::npos);
    EXPECT_EQ(app_->run(), 0);
    EXPECT_EQ(app_->steps.size(), 10u);
    console_.str("");
    app_->ClearMemory();
    const std::string text = console_.str();
    EXPECT_NE(text.find("end of simulation reached successfully!"), std::string::npos);
    EXPECT_NE(text.find("meteointerpolators are freed..."), std::string::npos);
    EXPECT_NE(text.find("now removing modules..."), std::string::npos);
    EXPECT_NE(text.find("o.k.\n\nthe end."), std::string::npos);
  }
  build_variant() = saved;
  EXPECT_EQ(code, 0) << console_.str();
}

}  // namespace
