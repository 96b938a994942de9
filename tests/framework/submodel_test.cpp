/*
 * Checks the base class of the model modules through a small derived class. Tests write a control
 * file and construct the model from it and from the fixture's context, so switch, time step and
 * their errors show in the constructor. Messages go to a string stream, which tests empty before
 * the call they look at. Later fixtures add tracers, whose grids go into the shared pool, and a
 * soil zone grid that is found in the pool by its identifier. Constructor and zone ranking throw
 * their errors as ints, the tracer set-up returns its code.
 */
#include "framework/submodel.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "framework/grid_pool.h"
#include "support/temp_dir.h"

namespace {

constexpr double kNodata = -9999;

// A submodel as the modules build theirs: the base reads switch and time
// step, the module reads its own value from the next line and closes.
class DummyModel : public submodel {
 public:
  explicit DummyModel(const ModuleContext& context, bool required = false)
      : submodel(context, "dummy_model", required) {
    // The base closes the control file when the switch is 0, so the module's own read has to stay
    // under this test. With the switch on the base leaves the file open at the next line, and
    // closing it falls to the module.
    if (module_switch > 0) {
      read_value(extra_value, "extra value of ");
      close_control_file();
    }
  }
  int extra_value = 0;
  using submodel::control_file;
  using submodel::grid_read_parameter;
};

class SubmodelTest : public ::testing::Test {
 protected:
  SubmodelTest() : diag_(dir_.file("d.xml"), 4, env()) {
    // Zone grid of 3 rows and 4 columns (pool entry 1), nodata outside.
    const double cells[3][4] = {{kNodata, 1, 1, 2}, {1, 2, 2, kNodata}, {2, 2, 1, 1}};
    zone_grid_ = memory_.matrix(1, 3, 1, 4, 3);
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) zone_grid_[r][c] = cells[r - 1][c - 1];
    }
    pool_[1].identifier = "[zone_grid]";
    pool_[1].file_name = "zones.asc";
    pool_[1].grid = zone_grid_.rows();

    // Indexed by zone code: codes 1 and 2 have the ranks 1 and 2, and the length is
    // highest_zone_code + 1. The records are indexed by rank, with entry 0 belonging to no zone.
    zone_ranks_ = {0, 1, 2};
    zone_records_.assign(3, zone_stat_record{});
    zone_records_[1].zone_code = 1;
    // Of the 10 cells with data each zone holds 5, hence a share of 0.5 for both.
    zone_records_[1].area_share = 0.5;
    zone_records_[2].zone_code = 2;
    zone_records_[2].area_share = 0.5;

    context_.log = &diag_;
    context_.control_file_name = dir_.file("run.intern");
    context_.grid_pool = pool_.entries();
    context_.report_interval = 1;
    context_.zone_ranks = zone_ranks_.data();
    context_.zone_records = zone_records_.data();
    context_.zone_count = 2;
    context_.highest_zone_code = 2;
    context_.ncols = 4;
    context_.nrows = 3;
    context_.first_row = 1;
    context_.last_row = 3;
    context_.cellsize = 1000;
    context_.nodata = kNodata;
    context_.default_output_directory = dir_.path().string() + "/";
  }

  DiagStream::Environment env() {
    DiagStream::Environment e;
    e.console = &console_;
    e.errors = &errors_;
    return e;
  }

  // Writes the control file with the module's section body.
  void control(const std::string& body) {
    dir_.write("run.intern", "[other_model]\n1\n60\n\n[dummy_model]\n" + body);
  }

  // Returns the int that f throws, or 0 when f returns normally, so an expected 0 means success.
  template <typename F>
  int code_of(F f) {
    try {
      f();
    } catch (int code) {
      return code;
    }
    return 0;
  }

  // Members are built in the order of declaration. The constructor of diag_ needs the directory
  // and, through env(), the addresses of both string streams, so dir_, console_ and errors_ have
  // to stand before diag_.
  TempDir dir_;
  std::ostringstream console_;
  std::ostringstream errors_;
  DiagStream diag_;
  memory_handling memory_;
  grid_pool_table pool_;
  Matrix zone_grid_;
  std::vector<int> zone_ranks_;
  std::vector<zone_stat_record> zone_records_;
  ModuleContext context_;
};

TEST_F(SubmodelTest, ReadsSwitchAndStepAndLeavesTheFileAtTheNextLine) {
  control("1 switch\n60 minutes\n42 own value\n");
  DummyModel model(context_);
  EXPECT_EQ(model.is_active(), 1);
  EXPECT_DOUBLE_EQ(model.get_time_step(), 60);
  EXPECT_EQ(model.get_step_minutes(), 60);
  EXPECT_DOUBLE_EQ(model.get_steps_per_day(), 24);
  EXPECT_EQ(model.extra_value, 42);
  EXPECT_FALSE(model.control_file.is_open());
  EXPECT_NE(console_.str().find("initializing module dummy_model"), std::string::npos);
}

TEST_F(SubmodelTest, ModuleOffClosesTheControlFile) {
  control("0 switch\n1440 minutes\n42\n");
  DummyModel model(context_);
  EXPECT_EQ(model.is_active(), 0);
  EXPECT_EQ(model.extra_value, 0);
  EXPECT_FALSE(model.control_file.is_open());
}

TEST_F(SubmodelTest, MissingSectionOptionalOrRequired) {
  dir_.write("run.intern", "[other_model]\n1\n60\n");
  DummyModel model(context_);
  EXPECT_EQ(model.is_active(), 0);
  EXPECT_FALSE(model.control_file.is_open());
  // An optional section that is absent is no error: one INFO line only.
  EXPECT_EQ(console_.str().find("not found"), std::string::npos) << console_.str();
  EXPECT_NE(console_.str().find("no section [dummy_model] in the control file, the module is off"),
            std::string::npos);
  // The required case comes last because the console is not emptied in between: its message
  // contains the "not found" that the optional case must not write.
  EXPECT_EQ(code_of([&] { DummyModel required(context_, true); }), 17);
  EXPECT_NE(console_.str().find("error in control file, [dummy_model]; (EOF)not found!"),
            std::string::npos);
}

// The step is checked even with the switch at 0, as the cases -60 and 0.999 show. The upper bound
// follows from the seconds: 35791394 x 60 = 2147483640 still fits an int, 35791395 x 60 =
// 2147483700 does not. A shift equal to the step is accepted, and one minute more gives code 63.
TEST_F(SubmodelTest, ConstructorErrors) {
  const struct {
    const char* what;
    const char* body;
    double min_to_int_end;
    int code;
    const char* message;
  } cases[] = {
      {"switch unreadable", "on\n60\n", 0, 17, "flow control parameter for ; dummy_modelnot found!"},
      {"step unreadable", "1\nhourly\n", 0, 17, "time interval for ; dummy_modelnot found!"},
      {"step 0", "1\n0\n", 0, 17, "time interval for dummy_model must be greater than 0 minutes"},
      {"step negative", "0\n-60\n", 0, 17, "must be greater than 0 minutes, read: -60"},
      // Every module counts by the step: at least one minute, and seconds
      // that an int holds (2147483647 / 60 = 35791394 minutes).
      {"step of no whole minute", "1\n1e-300\n", 0, 17,
       "time interval for dummy_model must be between 1 and 35791394 minutes (seconds an int "
       "can hold), read: 1e-300"},
      {"step just below a minute", "0\n0.999\n", 0, 17, "read: 0.999"},
      {"step of one minute", "1\n1\n7\n", 0, 0, ""},
      {"fractional step", "1\n7.5\n7\n", 0, 0, ""},
      {"longest step", "1\n35791394\n7\n", 0, 0, ""},
      {"step whose seconds an int cannot hold", "1\n35791394.5\n", 0, 17, "read: 35791394.5"},
      {"step whose seconds wrap", "1\n35791395\n", 0, 17,
       "minutes (seconds an int can hold), read: 35791395"},
      {"step beyond int", "1\n2222222222222260\n", 0, 17, "read: 2222222222222260"},
      // A value that is not finite is no number of the control file.
      {"step infinite", "1\ninf\n", 0, 17, "time interval for ; dummy_modelnot found!"},
      {"shift 60 of step 60", "1\n60\n7\n", 60, 0, ""},
      {"shift 61 of step 60", "1\n60\n7\n", 61, 63,
       "\n-------- error --------\n\nthe time step 60 minutes as given in the section for the "
       "module dummy_model \nis shorter than the parameter min_to_int_end with 61 minutes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    control(c.body);
    context_.min_to_int_end = c.min_to_int_end;
    console_.str("");
    EXPECT_EQ(code_of([&] { DummyModel model(context_); }), c.code);
    // Cases with code 0 have an empty message, which is found in any text, so for them the code
    // alone counts.
    EXPECT_NE(console_.str().find(c.message), std::string::npos) << console_.str();
  }
  context_.control_file_name = dir_.file("missing.intern");
  console_.str("");
  EXPECT_EQ(code_of([&] { DummyModel model(context_); }), 28);
  EXPECT_NE(console_.str().find("error opening " + dir_.file("missing.intern")), std::string::npos);
}

// The control file named here does not exist, and opening it would throw 28. Construction without
// an error thus shows that the file is not even opened when there are no zone ranks.
TEST_F(SubmodelTest, WithoutZoneRanksNoSectionIsRead) {
  context_.zone_ranks = nullptr;
  context_.control_file_name = dir_.file("missing.intern");
  DummyModel model(context_);
  EXPECT_EQ(model.is_active(), 0);
}

TEST_F(SubmodelTest, StepMessageText) {
  control("1\n60\n0\n");
  DummyModel model(context_);
  console_.str("");
  // The arguments are minute, hour, day, month and year. The name is set right-aligned in 20
  // columns, and a step of 60 minutes prints the hour as "12.", a step of 15 as "7:45". A name
  // given in the call takes the place of the module's, and the last text goes to the end of the
  // line.
  model.set_current_time(0, 12, 1, 1, 2000);
  EXPECT_EQ(console_.str(), "         dummy_model 1.1.2000 12. h (time of meteo data)\n");

  control("1\n15\n0\n");
  DummyModel fine(context_);
  console_.str("");
  fine.set_current_time(45, 7, 29, 2, 2004, "snow", " extra");
  EXPECT_EQ(console_.str(), "                snow 29.2.2004 7:45 h (time of meteo data) extra\n");
  EXPECT_EQ(fine.get_current_time().minute, 45);
  EXPECT_EQ(fine.get_days_per_month(2), 29);
  fine.set_current_time(0, 0, 1, 2, 2100);
  EXPECT_EQ(fine.get_days_per_month(2), 28);
}

// The model calendar gives February 29 days in 2024; the sun keeps counting
// 1 March as day 60, as in every other year. Cooper's formula for day 60,
// 23.45 sin(360 (284 + 60) / 365) = -8.29 degrees, is the reference.
TEST_F(SubmodelTest, SunIgnoresTheLeapDay) {
  control("1\n60\n0\n");
  DummyModel model(context_);
  model.set_current_time(0, 12, 1, 3, 2023);
  const double common_year = model.solar_declination(1, 3);
  const double eot_common_year = model.equation_of_time(29, 2);
  model.set_current_time(0, 12, 1, 3, 2024);
  ASSERT_EQ(model.get_days_per_month(2), 29);
  EXPECT_EQ(model.solar_declination(1, 3), common_year);
  EXPECT_NEAR(model.solar_declination(1, 3), -8.29, 0.1);
  EXPECT_EQ(model.equation_of_time(29, 2), eot_common_year);
  // 29 February would be day 31 + 29 = 60, and 1 March in the count without a leap day is 31 + 28
  // + 1 = 60 too, so both dates share one value.
  EXPECT_EQ(model.equation_of_time(29, 2), model.equation_of_time(1, 3));
}

// The cases fit a shift that is added to the time before the interval is tested: 1:45 with a shift
// of 15 minutes counts as 2:00 and is written at an interval of 2 hours, while 2:15 and 3:00
// without a shift stay silent.
TEST_F(SubmodelTest, StepMessageFollowsTheReportInterval) {
  const struct {
    double step;
    int interval;
    double min_to_int_end;
    long minute, hour;
    bool written;
  } cases[] = {
      {60, 24, 0, 0, 24, true},   {60, 24, 0, 0, 0, true},   {60, 24, 0, 0, 12, false},
      {60, 1, 0, 0, 13, true},    {15, 1, 0, 15, 3, true},   {15, 2, 0, 0, 2, true},
      {15, 2, 0, 15, 2, false},   {15, 2, 0, 0, 3, false},   {15, 2, 0, 0, 0, false},
      {15, 2, 15, 45, 1, true},   {1440, 24, 1440, 0, 0, true}, {1440, 24, 1440, 0, 12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step << " interval " << c.interval
                                    << " shift " << c.min_to_int_end << " at " << c.hour << ":"
                                    << c.minute);
    control("1\n" + std::to_string(c.step) + "\n0\n");
    context_.report_interval = c.interval;
    context_.min_to_int_end = c.min_to_int_end;
    DummyModel model(context_);
    console_.str("");
    model.set_current_time(c.minute, c.hour, 1, 1, 2000);
    EXPECT_EQ(console_.str().find("(time of meteo data)") != std::string::npos, c.written);
  }
}

TEST_F(SubmodelTest, ModuleOffStoresNoTime) {
  control("0\n60\n");
  DummyModel model(context_);
  console_.str("");
  model.set_current_time(0, 12, 1, 1, 2000);
  EXPECT_EQ(model.get_current_time().year, 0);
  EXPECT_EQ(console_.str(), "");
}

TEST_F(SubmodelTest, NoStepMessageInsideAParallelRegion) {
  control("1\n60\n0\n");
  DummyModel model(context_);
  console_.str("");
  bool parallel = false;
#pragma omp parallel num_threads(2)
  {
#pragma omp single
    {
      parallel = omp_in_parallel() != 0;
      model.set_current_time(0, 12, 1, 1, 2000);
    }
  }
  // omp_in_parallel is true only in a team of more than one thread. If the runtime grants a single
  // thread, the message is written as in serial code and the check below would fail, so the test
  // is skipped.
  if (!parallel) GTEST_SKIP() << "no parallel region with more than one thread";
  EXPECT_EQ(console_.str(), "");
  EXPECT_EQ(model.get_current_time().hour, 12);
}

// report_fpe does nothing until the flag is raised. The first call after that writes the line and
// leaves kFpeReported, the next one writes nothing and sets kFpeClear, so a single event gives a
// single line.
TEST_F(SubmodelTest, FpeIsReportedOnceByTheFirstCheck) {
  control("1\n60\n0\n");
  DummyModel model(context_);
  console_.str("");
  model.report_fpe(1, 2, 3, 4, 0.5, 1, 2, 3, 4);
  EXPECT_EQ(console_.str(), "");
  model.raise_fpe_flag();
  model.report_fpe(1, 2, 3, 4, 0.5, 1, 2, 3, 4);
  EXPECT_EQ(console_.str(), "fpe in i1: 1, i2: 2, i3: 3, i4: 4\na1: 0.5 a2: 1 a3: 2 a4: 3 a5: 4 \n");
  EXPECT_EQ(model.get_fpe_flag(), submodel::kFpeReported);
  model.report_fpe(5, 6, 7, 8, 0, 0, 0, 0, 0);
  EXPECT_EQ(model.get_fpe_flag(), submodel::kFpeClear);
  EXPECT_EQ(console_.str().find("i1: 5"), std::string::npos);
}

TEST_F(SubmodelTest, FpeInsideAParallelLoopIsLoggedAfterIt) {
  control("1\n60\n0\n");
  DummyModel model(context_);
  model.raise_fpe_flag();
  console_.str("");
  bool parallel = false;
#pragma omp parallel for num_threads(4)
  for (int i = 0; i < 1000; ++i) {
    if (i == 0) parallel = omp_in_parallel() != 0;
    model.report_fpe(i, 0, 0, 0, 0, 0, 0, 0, 0);
  }
  if (!parallel) GTEST_SKIP() << "no parallel region with more than one thread";
  EXPECT_EQ(console_.str(), "");
  // Inside the loop the report is kept back, and this call writes it once the region is over.
  // Which i it names depends on the threads, so only the beginning of the text is compared.
  model.log_fpe_report();
  const std::string text = console_.str();
  EXPECT_EQ(text.find("fpe in i1: "), 0u);
  EXPECT_EQ(text.find("fpe in", 1), std::string::npos);
}

// weighted_mean takes both values, then both weights: (1 x 1 + 3 x 3) / (1 + 3) = 2.5. Two weights
// of 0 give 0 instead of 0 / 0. The functions also work while the module is off.
TEST_F(SubmodelTest, SmallArithmetic) {
  control("0\n60\n");
  DummyModel model(context_);
  EXPECT_DOUBLE_EQ(model.multiply(3, 4), 12);
  EXPECT_DOUBLE_EQ(model.weighted_mean(1, 3, 1, 1), 2);
  EXPECT_DOUBLE_EQ(model.weighted_mean(1, 3, 0, 0), 0);
  EXPECT_DOUBLE_EQ(model.weighted_mean(1, 3, 1, 3), 2.5);
  EXPECT_DOUBLE_EQ(model.scaled_ratio(2, 4, 2), 4);
  EXPECT_DOUBLE_EQ(model.scaled_ratio(2, 4, 4), 0);
}

// --- Tracers -----------------------------------------------------------------

class TracerTest : public SubmodelTest {
 protected:
  // Tracers count from 1, so entry 0 is left unused. The file name is made of "Nit" from the
  // tracer, "dummy" from the module and the extension cut to three letters, so "stat" gives
  // Nitdummy.sta in the tracer's path.
  TracerTest() {
    tracers_.resize(3);
    tracers_[1].name = "Nitrate";
    tracers_[1].path = dir_.path().string() + "/";
    tracers_[1].statext = "stat";
    tracers_[1].gridext = "grd";
    tracers_[1].statcode = 2001;
    tracers_[1].gridcode = 0;
    tracers_[2].name = "Tritium";
    tracers_[2].radioactive = 1;
    tracers_[2].half_time = 4500;
    tracers_[2].path = dir_.path().string() + "/";
    tracers_[2].statext = "sta";
    tracers_[2].gridext = "asc";
  }
  std::vector<TracerInfo> tracers_;
};

TEST_F(TracerTest, GridsTablesAndDecayFactors) {
  control("1\n1440\n0\n");
  DummyModel model(context_);
  int code = -1;
  model.init_tracers(code, 2, tracers_.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  EXPECT_EQ(model.get_tracer_count(), 2);

  // A radioactive tracer halves in its half time; others do not decay.
  EXPECT_EQ(model.get_decay_factor(1), 1.0);
  // With steps of one day, the factor per step is 0.5 to the power 1 / 4500, about 0.999846, and
  // 4500 steps leave half.
  EXPECT_NEAR(std::pow(model.get_decay_factor(2), 4500.0), 0.5, 1e-9);

  // Pool entry 1 holds the zone grid, so the search for a free entry ends at 2. Two tracers with a
  // concentration and a flux grid each fill entries 2 to 5, which release_tracers frees again.
  const int conc = model.concentration_grid_index(1);
  EXPECT_EQ(conc, 2);
  EXPECT_EQ(pool_[conc].identifier, "concstor_tracer_1_dummy_model");
  EXPECT_EQ(pool_[conc].file_name, dir_.file("Nitdummy.grd"));
  EXPECT_EQ(pool_[model.flux_grid_index(1)].identifier, "concflux_tracer_1_dummy_model");
  EXPECT_EQ(pool_[model.flux_grid_index(1)].write_mode, 0);
  EXPECT_EQ(pool_[model.concentration_grid_index(2)].identifier, "concstor_tracer_2_dummy_model");
  EXPECT_EQ(pool_[model.concentration_grid_index(2)].file_name, dir_.file("Tridummy.asc"));

  // Concentrations start at 0 inside the model area, nodata outside.
  double** grid = model.concentration_grid(1);
  EXPECT_EQ(pool_[conc].grid, grid);
  EXPECT_EQ(grid[1][1], kNodata);
  EXPECT_EQ(grid[2][4], kNodata);
  EXPECT_EQ(grid[1][2], 0);
  EXPECT_EQ(grid[3][4], 0);
  // The flux grid holds 0 even in this cell, which is nodata in the zone grid and in the
  // concentration grid.
  EXPECT_EQ(model.flux_grid(1)[1][1], 0);

  // The statistics table of tracer 1 wrote its header.
  const std::string stat_file = dir_.file("Nitdummy.sta");
  ASSERT_TRUE(std::filesystem::exists(stat_file));
  EXPECT_NE(read_file(stat_file).find("tracer concentration for tracer 1 (Nitrate) "),
            std::string::npos);

  model.release_tracers();
  EXPECT_EQ(model.get_tracer_count(), 0);
  for (int i = 2; i <= 5; ++i) EXPECT_TRUE(pool_[i].is_free()) << i;
  EXPECT_EQ(pool_[1].identifier, "[zone_grid]");
  model.release_tracers();  // a second release does nothing
}

TEST_F(TracerTest, GridsOfAStripHoldItsRowsAndHaloOnly) {
  // The process computes row 3 of 3: it holds rows 2 and 3 (row 2 as halo).
  context_.first_row = 3;
  context_.last_row = 3;
  control("1\n60\n0\n");
  DummyModel model(context_);
  int code = -1;
  model.init_tracers(code, 1, tracers_.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  for (double** grid : {model.concentration_grid(1), model.flux_grid(1)}) {
    // Row 1 is neither computed nor halo, so its row pointer is null and must not be followed. The
    // rows held keep their numbers of the whole grid.
    EXPECT_EQ(grid[1], nullptr);
    ASSERT_NE(grid[2], nullptr);
    ASSERT_NE(grid[3], nullptr);
  }
  EXPECT_EQ(model.concentration_grid(1)[3][1], 0);
  const int conc = model.concentration_grid_index(1);
  EXPECT_EQ(pool_[conc].first_row, 3);
  EXPECT_EQ(pool_[conc].last_row, 3);
  model.release_tracers();
}

TEST_F(TracerTest, FluxGridTakesTheNextFreeEntryNotAnOccupiedOne) {
  control("1\n60\n0\n");
  DummyModel model(context_);
  // Blocks the entry right behind the first free one, so a flux index derived as concentration
  // index + 1 would hit a grid that belongs to another owner. Release must leave this entry alone
  // as well.
  pool_[3].identifier = "taken";
  pool_[3].file_name = "taken.asc";
  int code = -1;
  model.init_tracers(code, 1, tracers_.data(), nullptr, 0);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(model.concentration_grid_index(1), 2);
  EXPECT_EQ(model.flux_grid_index(1), 4);
  EXPECT_EQ(pool_[3].identifier, "taken");
  EXPECT_EQ(pool_[3].file_name, "taken.asc");
  model.release_tracers();
  EXPECT_EQ(pool_[3].identifier, "taken");
}

TEST_F(TracerTest, FailuresAreReturnedThroughTheCode) {
  control("1\n60\n0\n");
  {
    DummyModel model(context_);
    for (int i = 2; i < grid_pool_table::kFullIndex; ++i) pool_[i].identifier = "full";
    int code = -1;
    console_.str("");
    model.init_tracers(code, 1, tracers_.data(), nullptr, 0);
    EXPECT_EQ(code, 12);
    EXPECT_NE(console_.str().find("no free grid left. Please contact the author to set the number "
                                  "of available grids to a larger value 1000"),
              std::string::npos);
    model.release_tracers();
    for (int i = 2; i < grid_pool_table::kFullIndex; ++i) pool_[i].identifier.clear();
  }
  DummyModel model(context_);
  // A radioactive tracer with half time 0 has no decay factor, since the exponent 1 / half time
  // does not exist, and it is refused with 56.
  tracers_[2].half_time = 0;
  int code = -1;
  model.init_tracers(code, 2, tracers_.data(), nullptr, 0);
  EXPECT_EQ(code, 56);
  model.release_tracers();
  int none = -1;
  model.init_tracers(none, 0, tracers_.data(), nullptr, 0);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(model.get_tracer_count(), 0);
}

// --- Soil-model zones ----------------------------------------------------------

class ZoneRankingTest : public SubmodelTest {
 protected:
  // Registers a 1 x n zone grid "zonegrid_soilmodel" and ranks it.
  soil_zone_ranking rank(const std::vector<double>& cells) {
    context_.ncols = static_cast<int>(cells.size());
    context_.nrows = 1;
    context_.last_row = 1;
    soil_grid_ = memory_.matrix(1, 1, 1, context_.ncols, 1);
    for (std::size_t c = 0; c < cells.size(); ++c) soil_grid_[1][c + 1] = cells[c];
    pool_[5].identifier = "zonegrid_soilmodel";
    pool_[5].file_name = "soilzones.asc";
    pool_[5].grid = soil_grid_.rows();
    control("0\n60\n");
    DummyModel model(context_);
    // The ranking outlives the model, which ends here. Its zone_grid points to the rows of
    // soil_grid_, so that grid has to be a member and not a local of this function.
    return model.rank_soil_zones();
  }
  Matrix soil_grid_;
};

TEST_F(ZoneRankingTest, RanksFollowTheCodes) {
  const soil_zone_ranking z = rank({7, 3, kNodata, 7});
  ASSERT_EQ(z.zone_count, 2);
  EXPECT_EQ(z.highest_code, 7);
  // ranks is indexed by code, so it has highest_code + 1 = 8 entries. Ranks rise with the code and
  // not with the order in the grid, where 7 comes first. value_sum holds the number of cells of
  // the zone.
  ASSERT_EQ(z.ranks.size(), 8u);
  EXPECT_EQ(z.ranks[3], 1);
  EXPECT_EQ(z.ranks[7], 2);
  ASSERT_EQ(z.records.size(), 3u);
  EXPECT_EQ(z.records[1].zone_code, 3);
  EXPECT_EQ(z.records[1].value_sum, 1);
  EXPECT_EQ(z.records[2].zone_code, 7);
  EXPECT_EQ(z.records[2].value_sum, 2);
  EXPECT_DOUBLE_EQ(z.records[1].area_share, 1.0 / 3);
  EXPECT_DOUBLE_EQ(z.records[2].area_share, 2.0 / 3);
  // Three cells of 1000 m: 3 square kilometres.
  EXPECT_DOUBLE_EQ(z.records[0].area_share, 3);
  EXPECT_EQ(z.zone_grid, soil_grid_.rows());
  EXPECT_NE(console_.str().find("ranking zones from soilzones.asc for dummy_model"),
            std::string::npos);
}

TEST_F(ZoneRankingTest, FractionalCodesAreTruncated) {
  const soil_zone_ranking z = rank({3.7, 3.2, 4.5});
  EXPECT_EQ(z.zone_count, 2);
  EXPECT_EQ(z.records[1].value_sum, 2);
}

TEST_F(ZoneRankingTest, Errors) {
  EXPECT_EQ(code_of([&] { rank({kNodata, kNodata}); }), 7);
  EXPECT_NE(console_.str().find("all cells in soilzones.asc are NODATA!"), std::string::npos);
  EXPECT_EQ(code_of([&] { rank({1, 32768}); }), 3);
  // The same message as the subbasin ranking gives for a bad code.
  EXPECT_NE(console_.str().find("invalid zone code in soilzones.asc!\n (codes has to be between 0 "
                                "and 32767)!"),
            std::string::npos);
  EXPECT_EQ(code_of([&] { rank({-2}); }), 3);
  // The codes 0 to 10000 are all valid by themselves, and 0 counts as a zone, so only the number
  // of zones breaks the limit.
  std::vector<double> many(10001);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i);
  EXPECT_EQ(code_of([&] { rank(many); }), 4);
  EXPECT_NE(console_.str().find("too much subbasins (10001) in dummy_model (max. 10000). Ende!"),
            std::string::npos);
  pool_[5].identifier.clear();
  control("0\n60\n");
  DummyModel model(context_);
  EXPECT_EQ(code_of([&] { model.rank_soil_zones(); }), 33);
}

}  // namespace
