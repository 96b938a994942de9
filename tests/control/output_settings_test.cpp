/*
 * Checks the reading of the output settings: the sections for the output interval, the output
 * list, the coordinates and the number and names of the meteorological variables. The text helpers
 * vary one section and keep the others valid, so that a failure can be traced to the section under
 * test. The fixture writes the text to a temporary file, builds a new set-up object and reads the
 * file. Good input is checked through the getters, bad input through the thrown code and the
 * message on the console.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

#include "control/model_setup.h"
#include "support/diag_capture.h"
#include "support/memory_limit.h"
#include "support/temp_dir.h"

namespace {

// The output list has the count 3 but four codes after it: the list holds one code more than its
// count. The words behind some values show that the rest of a value's line is ignored.
const char* kRestOfFile =
    "[output_list]\n3\n4\n7 the second\n9\n\n"
    "[coordinates]\n47.5 latitude\n8.25 longitude\n15 reference meridian\n-1 time shift\n\n"
    "[meteo_data_count]\n2\n\n"
    "[meteo_names]\ntemperature   first variable\nprecipitation\n\n";

std::string with_interval(const std::string& interval) {
  // An interval text that ends with a line end gets an empty line here, which closes the section.
  // Key lines appended to the interval must stand before that empty line to be seen.
  return "[output_interval]\n" + interval + "\n" + kRestOfFile;
}

// The output list's count line must hold nothing but the count.
std::string with_list(const std::string& list) {
  return "[output_interval]\n24\n0\n1\n0\n\n[output_list]\n" + list +
         "\n\n[coordinates]\n47.5\n8.25\n15\n-1\n\n[meteo_data_count]\n0\n\n[meteo_names]\n\n";
}

// Each read starts with a new set-up object and an empty console, so the cases of a loop can't see
// each other's values or messages.
class OutputSettingsTest : public ::testing::Test, protected DiagCapture {
 protected:
  void read(const std::string& text) {
    const std::string path = dir_.write("run.intern", text);
    ModuleContext context;
    context.log = &diag_;
    context.control_file_name = path;
    setup_ = std::make_unique<model_setup>(context);
    // Emptied after the object is built, so the text searched by the tests holds only what the
    // reading itself printed.
    console_.str("");
    setup_->read_output_settings(path);
  }

  int read_code(const std::string& text) { return thrown_code([&] { read(text); }); }

  std::unique_ptr<model_setup> setup_;
};

// The key lines mix spellings on purpose: with and without blanks around "=", indented by blanks
// or a tab, and with an unknown line between them. The directory ends at the first blank, so the
// trailing words are dropped.
TEST_F(OutputSettingsTest, ReadsAllFiveSections) {
  read(with_interval(
      "6 hours between messages\n1 warn\n1 m3/s\n60 minutes\n"
      "WriteAsciiGrids = 1\n  WriteNetcdfGrids=1\n some other line\n"
      "InitialStateDirectory = /data/init/ trailing words\n"
      "\tDefaultOutputDirectory = out/\n"
      "timestep = 60\n"));
  model_setup& s = *setup_;
  EXPECT_EQ(s.get_report_interval(), 6);
  EXPECT_EQ(s.get_no_station_warning(), 1);
  EXPECT_EQ(s.get_discharge_unit(), 1);
  EXPECT_DOUBLE_EQ(s.get_min_to_int_end(), 60);
  // The fourth interval value is in minutes and the shift in hours: 60 / 60 = 1.
  EXPECT_DOUBLE_EQ(s.get_hour_shift(), 1.0);
  EXPECT_TRUE(s.write_ascii_grids());
  // WriteDoubleGrids is not in the text, so this is the value of an absent flag.
  EXPECT_FALSE(s.write_double_grids());
  EXPECT_TRUE(s.write_netcdf_grids());
  EXPECT_EQ(s.get_initial_state_directory(), "/data/init/");
  EXPECT_EQ(s.get_default_output_directory(), "out/");
  EXPECT_EQ(s.get_step_minutes(), 60);
  EXPECT_TRUE(s.model_time_keyed());

  ASSERT_EQ(s.get_output_list_count(), 3);
  const int* codes = s.get_output_list_codes();
  EXPECT_EQ(codes[0], 3);
  EXPECT_EQ(codes[1], 4);
  EXPECT_EQ(codes[2], 7);
  // Index 3 is valid although the count is 3, because the array holds count + 1 codes.
  EXPECT_EQ(codes[3], 9);
  EXPECT_DOUBLE_EQ(s.get_latitude(), 47.5);
  EXPECT_DOUBLE_EQ(s.get_longitude(), 8.25);
  EXPECT_DOUBLE_EQ(s.get_reference_meridian(), 15);
  EXPECT_DOUBLE_EQ(s.get_time_shift(), -1);
  ASSERT_EQ(s.get_meteo_count(), 2);
  EXPECT_EQ(s.get_meteo_names().at(1), "temperature");
  EXPECT_EQ(s.get_meteo_names().at(2), "precipitation");
}

TEST_F(OutputSettingsTest, ValuesTwoToFourAreClamped) {
  // The clamping differs by value: the station warning 2 comes down to 1, the discharge unit 2
  // falls back to 0 rather than to the nearest valid value, and the negative minutes become 0.
  read(with_interval("1\n2\n2\n-60\n"));
  EXPECT_EQ(setup_->get_no_station_warning(), 1);
  EXPECT_EQ(setup_->get_discharge_unit(), 0);
  EXPECT_DOUBLE_EQ(setup_->get_min_to_int_end(), 0);
  EXPECT_FALSE(setup_->model_time_keyed());
}

// The report interval divides the step hours, and a missing value must not
// shift the section: both are control-file errors.
TEST_F(OutputSettingsTest, OutputIntervalErrors) {
  // In the case "value 4 missing" the header of the next section stands where the fourth value is
  // expected. The reader has to refuse it rather than search on for a number and take the list's
  // count.
  const struct {
    const char* what;
    const char* interval;
    const char* message;
  } cases[] = {
      {"interval 0", "0\n0\n0\n0\n", "report interval (first value of [output_interval]) must be "
                                     "1 or more hours, read: 0"},
      {"interval -3", "-3\n0\n0\n0\n", "read: -3"},
      {"interval unreadable", "hourly\n0\n0\n0\n", "error in control file, output control; not found!"},
      {"value 2 unreadable", "24\nno\n0\n0\n", "error in control file, output control; not found!"},
      {"value 3 unreadable", "24\n0\nm3\n0\n", "error in control file, output control; not found!"},
      {"value 4 unreadable", "24\n0\n0\nx\n", "error in control file, output control; not found!"},
      {"value 4 missing", "24\n0\n0\n[output_list]\n", "output control; not found!"},
      {"timestep 0", "24\n0\n0\n0\ntimestep = 0\n", "timestep in [output_interval] must be"},
      {"timestep negative", "24\n0\n0\n0\ntimestep = -15\n", "read: -15"},
      {"timestep no number", "24\n0\n0\n0\ntimestep = $time\n", "read: $time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_code(with_interval(c.interval)), 17);
    EXPECT_NE(console_.str().find(c.message), std::string::npos) << console_.str();
  }
}

// [coordinates] values that have no meaning end the reading with 17: a time
// shift whose hours no int holds, or that is not finite (the modules take
// the integer hour of a time stamp shifted by it), and a reference meridian
// beyond a full turn either way (the sun's clock time shifts by (reference
// meridian - longitude) / 15 hours). The largest values that have one are
// read.
TEST_F(OutputSettingsTest, CoordinatesWithoutAMeaning) {
  // A value's line in the test's control file and the width of the value
  // that the test writes over.
  struct value_in {
    const char* line;
    std::size_t width;
  };
  const value_in shift{"-1 time shift", 2};
  const value_in meridian{"15 reference meridian", 2};
  // Looks for the value together with its label, since a bare number could match elsewhere in the
  // file, and then replaces only the first width characters. The label stays: "-1 time shift"
  // becomes "3e9 time shift".
  const auto edited = [&](value_in at, const char* value) {
    std::string text = with_interval("24\n0\n0\n0\n");
    text.replace(text.find(at.line), at.width, value);
    return text;
  };
  // The refusals come from two places. Numbers such as 3e9 or 360.5 are read and then fail the
  // range check, which names the value, while nan and inf already count as unreadable and give
  // "not found!".
  const struct {
    value_in at;
    const char* value;
    const char* message;
  } refused[] = {
      {shift, "3e9", "time shift of data time to lokal time (fourth value of [coordinates]) is 3e+09 "
                     "hours, beyond the hours an int holds"},
      {shift, "-2147483648.5", "is -2147483648.5 hours"},
      {shift, "nan", "time shift of data time to lokal time; not found!"},
      {meridian, "1e308", "error in control file, reference meridian (third value of [coordinates]) is "
                          "1e+308 degrees, not a meridian from -360 to 360"},
      {meridian, "-1e308", "is -1e+308 degrees"},
      {meridian, "360.5", "is 360.5 degrees"},
      {meridian, "inf", "reference meridian; not found!"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(read_code(edited(c.at, c.value)), 17);
    EXPECT_NE(console_.str().find(c.message), std::string::npos) << console_.str();
  }
  // These go through read and not read_code, so a thrown code would fail the test. Both ends of
  // the meridian range are included: -360 and 360 are accepted, 360.5 above is not.
  read(edited(shift, "-2147483647"));
  read(edited(meridian, "-360"));
  read(edited(meridian, "360"));
}

TEST_F(OutputSettingsTest, KeyLines) {
  // A flag is set by the value 1 alone, and a line gives just its first key, so the timestep
  // behind WriteAsciiGrids on the same line leaves the step at 0. A key after the empty line
  // belongs to no section and is ignored.
  const struct {
    const char* what;
    const char* keys;
    bool ascii;
    int step;
  } cases[] = {
      {"flag 1", "WriteAsciiGrids = 1\n", true, 0},
      {"flag yes", "WriteAsciiGrids = yes\n", false, 0},
      {"first key of a line counts", "WriteAsciiGrids = 1 timestep = 60\n", true, 0},
      {"timestep", "WriteDoubleGrids = 0\ntimestep = 60\n", false, 60},
      {"after the empty line", "WriteAsciiGrids = 0\n\ntimestep = 60\n", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    read(with_interval(std::string("24\n0\n0\n0\n") + c.keys));
    EXPECT_EQ(setup_->write_ascii_grids(), c.ascii);
    EXPECT_EQ(setup_->get_step_minutes(), c.step);
    EXPECT_EQ(setup_->model_time_keyed(), c.step != 0);
  }
  // The value yes does not stop the reading: the flag stays false and the console names the key.
  read(with_interval("24\n0\n0\n0\nWriteAsciiGrids = yes\n"));
  EXPECT_NE(console_.str().find("the value of WriteAsciiGrids in [output_interval] is not 0 or 1"),
            std::string::npos);
}

TEST_F(OutputSettingsTest, RunStepFromEvapotranspirationWithoutTimestep) {
  // Without a timestep key the step comes from the second value of "[evapotranspiration]", here
  // 1440 minutes. The time form stays unkeyed, because only the timestep key switches it.
  read(with_interval("24\n0\n0\n0\n") + "[evapotranspiration]\n1 switch\n1440 minutes\n");
  EXPECT_EQ(setup_->get_step_minutes(), 1440);
  EXPECT_FALSE(setup_->model_time_keyed());
}

TEST_F(OutputSettingsTest, OutputList) {
  read(with_list("3\n4\n7\n9"));
  EXPECT_EQ(setup_->get_output_list_count(), 3);
  read(with_list("0"));
  EXPECT_EQ(setup_->get_output_list_count(), 0);
  // A count of 0 leaves no array at all, so callers have to test the count before they use the
  // pointer.
  EXPECT_EQ(setup_->get_output_list_codes(), nullptr);

  // The last two codes are equal, and that already breaks the order: codes have to rise strictly.
  EXPECT_EQ(read_code(with_list("3\n4\n7\n7")), 97);
  EXPECT_NE(console_.str().find("\nError in control file: order of subbasin codes in output_list!"),
            std::string::npos);
  EXPECT_EQ(read_code(with_list("3 subbasins\n4\n7\n9")), 17);
  EXPECT_NE(console_.str().find("codes in output-list; not found!"), std::string::npos);
}

TEST_F(OutputSettingsTest, MissingSectionsAndFiles) {
  EXPECT_EQ(read_code("[output_interval]\n24\n0\n0\n0\n\n[output_list]\n0\n"), 17);
  EXPECT_NE(console_.str().find("[coordinates]; (EOF)not found!"), std::string::npos);

  ModuleContext context;
  context.log = &diag_;
  // Built by hand because the fixture's read writes the file first, so its path would always
  // exist. A file that can't be opened gives 28, while a section missing from an opened file gives
  // 17.
  model_setup setup(context);
  console_.str("");
  try {
    setup.read_output_settings(dir_.file("missing.intern"));
    ADD_FAILURE() << "nothing thrown";
  } catch (int code) {
    EXPECT_EQ(code, 28);
  }
  EXPECT_NE(console_.str().find("Error opening " + dir_.file("missing.intern")), std::string::npos);
}

TEST_F(OutputSettingsTest, MeteoErrors) {
  std::string text = with_list("0");
  // Has to match the end of the with_list text exactly. If it were not found, substr would keep
  // the whole text, and the valid count there would come before the bad one.
  const std::string meteo = "[meteo_data_count]\n0\n\n[meteo_names]\n\n";
  const std::size_t at = text.find(meteo);
  EXPECT_EQ(read_code(text.substr(0, at) + "[meteo_data_count]\n-1\n\n[meteo_names]\n"), 17);
  // Two names are announced and one is given, so the end of the file is met while reading the
  // second.
  EXPECT_EQ(read_code(text.substr(0, at) + "[meteo_data_count]\n2\n\n[meteo_names]\nrain\n"), 17);
  EXPECT_NE(console_.str().find("names of meteorological variables; not found!"),
            std::string::npos);
}

// A count is measured against the rest of the control file before anything
// is sized by it: a count no file of this size can hold is refused at once,
// naming the section and the count, without asking for the memory.
TEST_F(OutputSettingsTest, CountsBeyondTheRestOfTheFileAreRefused) {
  const std::string text = with_list("0");
  const std::string meteo = "[meteo_data_count]\n0\n";
  const std::size_t at = text.find(meteo);
  ASSERT_NE(at, std::string::npos);
  // 2000000000 still fits an int, so it is read as a number and must be refused for its size.
  // Four-byte codes of that count would take about 8 GB.
  const std::pair<std::string, std::string> cases[] = {
      {with_list("2000000000\n4\n7"),
       "number of subbasins in [output_list] (2000000000) is more than the rest of the control "
       "file can hold"},
      {text.substr(0, at) + "[meteo_data_count]\n2000000000\n\n[meteo_names]\nrain\n",
       "number of meteorological variables in [meteo_data_count] (2000000000) is more than the "
       "rest of the control file can hold"},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(message);
    std::string console;
    // The reading runs under a memory limit, so an allocation made before the check would show as
    // a different code than 17. The message is searched in console, which this call fills.
    const limited_run run =
        run_with_memory_limit([&] { read(file); }, [&] { return console_.str(); }, console);
    EXPECT_EQ(run.code, 17);
    EXPECT_NE(console.find("error in control file, " + message), std::string::npos) << console;
  }
}

}  // namespace
