// The tracer settings: the keys of a tracer line in any order, the short
// names, and every way a section can be wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parameters/tracer_settings.h"
#include "support/diag_capture.h"

namespace {

// A complete tracer line; tests replace parts of it.
const std::string kLine =
    "Chloride non_radioactive non_evaporating min_conc = 0.5 max_conc = 80 mg/l soilini = 2 "
    "gwini = 3 statcode = 2001 gridcode = 8 path = out/ statext = stat gridext = asc";

// Only the first occurrence of from is changed. When from does not occur, the expectation fails
// with from as its message and the text comes back unchanged, so a case whose pattern no longer
// fits kLine is reported instead of quietly reading the valid line.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Calling replace with npos would throw std::out_of_range and end the test; with this guard the
  // remaining cases still run.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each read writes a control file, builds a fresh tracer_settings from it and keeps the object in
// settings_, so table_ can still be examined afterwards. The constructor reports through its code,
// count and table arguments, and its messages are looked up in console_.
class TracerSettingsTest : public ::testing::Test, protected DiagCapture {
 protected:
  // Builds the settings from a control file holding body after the section
  // keyword (no section for a null body); returns the error code.
  int read(const char* body) {
    // The leading [model_time] section is there for a null body too, so that case tests a control
    // file that exists but lacks the tracer section.
    std::string text = "[model_time]\n1\n\n";
    if (body != nullptr) text += std::string("[substance_transport]\n") + body + "\n";
    ModuleContext c;
    c.log = &diag_;
    c.control_file_name = dir_.write("run.intern", text);
    return read_file_named(c);
  }
  // A null body has to go through the const char* overload above; this one only forwards strings
  // put together with +.
  int read(const std::string& body) { return read(body.c_str()); }
  int read_file_named(const ModuleContext& c) {
    // Dropping the earlier output means a message found later must come from this read, which
    // matters where one test reads many bodies.
    console_.str("");
    // -1 differs from the 0 of a valid section without tracers, so a test can tell a count that
    // was set from one left alone.
    count_ = -1;
    table_ = nullptr;
    // Starting at -1 means a result of 0 shows that the constructor set the code.
    int code = -1;
    settings_ = std::make_unique<tracer_settings>(code, c, count_, table_);
    return code;
  }

  std::unique_ptr<tracer_settings> settings_;
  int count_ = -1;
  // Not owned here: it is the table that settings_ hands out, so use it only until
  // settings_->release() or the next read.
  const TracerInfo* table_ = nullptr;
};

TEST_F(TracerSettingsTest, ReadsEveryKeyInAnyOrder) {
  // The half time does not directly follow "radioactive" here; other keys stand between them.
  const std::string second =
      "Na gridext = grd radioactive evaporating path = /data/tr/ half_time = 12.5 d "
      "statext = sts gwini = 0.25 soilini = 1e-3 max_conc = 2 g/l min_conc = 0 statcode = 0 "
      "gridcode = 10";
  // "non_radioactive" also contains "radioactive"; a maximum concentration
  // at the end of the line needs no unit.
  const std::string third =
      "SULFATE radioactive_free non_radioactive non_evaporating min_conc = 0 soilini = 0 gwini = 0 "
      "statcode = 1 gridcode = 2 path = p/ statext = a gridext = b max_conc = 0.5";
  ASSERT_EQ(read("3  number of tracers\n" + kLine + "\n" + second + "\n" + third), 0)
      << console_.str();
  // This has to stop the test on failure, because entries up to table_[3] are read below. Tracers
  // are numbered from 1, so the last index equals the count.
  ASSERT_EQ(count_, 3);
  ASSERT_EQ(table_, settings_->get_table());

  const TracerInfo& chl = table_[1];
  // The short name is the first three characters in lowercase: "Chloride" gives "chl" and
  // "SULFATE" gives "sul".
  EXPECT_EQ(chl.name, "chl");
  EXPECT_EQ(chl.radioactive, 0);
  // -9999 marks a tracer without a half time.
  EXPECT_EQ(chl.half_time, -9999);
  EXPECT_EQ(chl.evaporating, 0);
  EXPECT_EQ(chl.min_conc, 0.5);
  EXPECT_EQ(chl.max_conc, 80);
  EXPECT_EQ(chl.soilini, 2);
  EXPECT_EQ(chl.gwini, 3);
  EXPECT_EQ(chl.statcode, 2001);
  EXPECT_EQ(chl.gridcode, 8);
  EXPECT_EQ(chl.path, "out/");
  EXPECT_EQ(chl.statext, "stat");
  EXPECT_EQ(chl.gridext, "asc");

  const TracerInfo& na = table_[2];
  // A name shorter than three characters is filled up with an underscore, so "Na" becomes "na_".
  EXPECT_EQ(na.name, "na_");
  EXPECT_EQ(na.radioactive, 1);
  EXPECT_EQ(na.half_time, 12.5);
  EXPECT_EQ(na.evaporating, 1);
  // The unit is accepted but not converted: 2 g/l is stored as 2, just as 80 mg/l is stored as 80
  // above.
  EXPECT_EQ(na.max_conc, 2);
  EXPECT_EQ(na.soilini, 1e-3);
  EXPECT_EQ(na.gwini, 0.25);
  EXPECT_EQ(na.gridcode, 10);
  EXPECT_EQ(na.path, "/data/tr/");
  EXPECT_EQ(na.statext, "sts");
  EXPECT_EQ(na.gridext, "grd");

  EXPECT_EQ(table_[3].name, "sul");
  // Neither "radioactive_free" nor the end of "non_radioactive" may count as the key
  // "radioactive"; otherwise this would be 1 or the read would ask for a half time.
  EXPECT_EQ(table_[3].radioactive, 0);
  EXPECT_EQ(table_[3].max_conc, 0.5);

  const std::string log = console_.str();
  EXPECT_NE(log.find("reading parameters for tracer 3 ..."), std::string::npos) << log;
  EXPECT_NE(log.find("done."), std::string::npos);

  // table_ still holds the old pointer after the release, so the checks go through the accessors.
  settings_->release();
  EXPECT_EQ(settings_->get_table(), nullptr);
  EXPECT_EQ(settings_->get_tracer_count(), 0);
}

TEST_F(TracerSettingsTest, NoTracersGiveNoTable) {
  // A negative count is treated like none: -2 succeeds and gives a count of 0. Text behind the
  // number is ignored.
  for (const char* body : {"0", "-2 # none"}) {
    SCOPED_TRACE(body);
    ASSERT_EQ(read(body), 0) << console_.str();
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(table_, nullptr);
  }
}

TEST_F(TracerSettingsTest, BrokenSectionsEndWithTheirCodeAndMessage) {
  // One character more than the 299 a path may have.
  const std::string long_path(300, 'p');
  // The body excludes the section keyword, which read adds. The message is only a part of the
  // expected output, so it may begin or end in mid-sentence.
  const struct {
    const char* what;
    std::string body;
    int code;
    std::string message;
  } cases[] = {
      {"count unreadable", "many\n" + kLine, 17, " number of tracers in "},
      {"ten tracers", "10\n" + kLine, 58,
       "not more than 9 tracer species are allowed at one time (they need a very lot of memory!)"},
      {"same short name", "2\n" + kLine + "\n" + replaced(kLine, "Chloride", "chl"), 59,
       "substance #2 and substance #1 have the same\nfirst 3 chars (lowercase) in its name (chl "
       "<-> chl)"},
      {"line missing", "2\n" + kLine, 56,
       "error reading parameters for tracer 2:\n need a key word \"radioactive\" or "
       "\"non_radioactive\"\n(may be, the number of tracers (2) is wrong?\n"},
      {"no radioactive key", "1\n" + replaced(kLine, "non_radioactive", "stable"), 56,
       "need a key word \"radioactive\" or \"non_radioactive\""},
      {"no half time", "1\n" + replaced(kLine, "non_radioactive", "radioactive"), 56,
       "error in tracer_info_table tracer 1: need a \"half_time = xxxx d\" sequence!"},
      {"half time without =", "1\n" + replaced(kLine, "non_radioactive", "radioactive") + " half_time 5 d",
       56, "error reading half_time for tracer 1: no \"half_time =\" found!"},
      {"half time unreadable",
       "1\n" + replaced(kLine, "non_radioactive", "radioactive half_time = five d"), 56,
       "error reading half_time for tracer 1"},
      {"half time in years",
       "1\n" + replaced(kLine, "non_radioactive", "radioactive half_time = 5 a"), 56,
       "error reading half_time for tracer 1: no \"d\" for measure found!"},
      {"half time 0", "1\n" + replaced(kLine, "non_radioactive", "radioactive half_time = 0 d"), 56,
       "error in half_time for tracer 1: must be greater than 0!"},
      {"half time negative",
       "1\n" + replaced(kLine, "non_radioactive", "radioactive half_time = -3 d"), 56,
       "error in half_time for tracer 1: must be greater than 0!"},
      {"no evaporating key", "1\n" + replaced(kLine, "non_evaporating", "dry"), 56,
       "need a key word \"evaporating\" or \"non_evaporating\"\n(may be, the number of tracers (1) "
       "is wrong?"},
      {"min_conc missing", "1\n" + replaced(kLine, "min_conc = 0.5", "minimum 0.5"), 56,
       "error reading parameters for tracer 1:\nneed a key word \"min_conc = xxxx\""},
      {"min_conc without =", "1\n" + replaced(kLine, "min_conc = 0.5 ", "") + " min_conc 0.5", 56,
       "error reading min_conc for tracer 1: no \"min_conc =\" found!"},
      // A key without its "=" does not take the value of the next key.
      {"min_conc without = before max_conc", "1\n" + replaced(kLine, "min_conc = 0.5", "min_conc 0"),
       56, "error reading min_conc for tracer 1: no \"min_conc =\" found!"},
      {"half time without =", "1\n" + replaced(kLine, "non_radioactive", "radioactive half_time 5 d"),
       56, "error reading half_time for tracer 1: no \"half_time =\" found!"},
      {"max_conc followed by a key", "1\n" + replaced(kLine, "80 mg/l", "0.5"), 56,
       "error reading max_conc for tracer 1:\nwrong measure (only mg/l, g/l or kg/kg resp. no "
       "measure are allowed!)\nread here: soilini"},
      {"max_conc in mg/kg", "1\n" + replaced(kLine, "mg/l", "mg/kg"), 56, "read here: mg/kg"},
      {"gwini unreadable", "1\n" + replaced(kLine, "gwini = 3", "gwini = high"), 56,
       "error reading gwini for tracer 1!"},
      {"statcode= without blank", "1\n" + replaced(kLine, "statcode =", "statcode="), 56,
       "error reading statcode for tracer 1:\nneed a key word \"statcode = xxxx\""},
      {"gridcode unreadable", "1\n" + replaced(kLine, "gridcode = 8", "gridcode = x"), 56,
       "error reading gridcode for tracer 1!"},
      {"path empty", "1\n" + replaced(kLine, "path = out/ statext = stat gridext = asc",
                                      "statext = stat gridext = asc path ="),
       56, "error reading path for tracer 1!"},
      {"path of 300 characters", "1\n" + replaced(kLine, "out/", long_path), 56,
       "error reading path for tracer 1: longer than 299 characters!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // EXPECT rather than ASSERT, so one failing case does not hide those after it.
    EXPECT_EQ(read(c.body), c.code);
    EXPECT_NE(console_.str().find(c.message), std::string::npos) << console_.str();
    EXPECT_EQ(count_, -1);  // count and table are left alone
    EXPECT_EQ(table_, nullptr);
  }
  // Ten tracers fail before any tracer line is read.
  read("10\n" + kLine);
  EXPECT_EQ(console_.str().find("reading parameters for tracer"), std::string::npos);
  // A path of 299 characters is taken whole.
  ASSERT_EQ(read("1\n" + replaced(kLine, "out/", long_path.substr(1))), 0) << console_.str();
  // substr(1) drops one of the 300 characters, which leaves exactly the longest path allowed.
  EXPECT_EQ(table_[1].path.size(), 299u);
}

TEST_F(TracerSettingsTest, MissingSectionAndControlFile) {
  // The code is the same as for an unreadable count, so the section name in the message is what
  // tells the two apart.
  EXPECT_EQ(read(nullptr), 17);
  EXPECT_NE(console_.str().find("[substance_transport]"), std::string::npos) << console_.str();

  // The context is filled by hand because read would create a control file, and here the named
  // file must not exist.
  ModuleContext c;
  c.log = &diag_;
  c.control_file_name = dir_.file("absent.intern");
  EXPECT_EQ(read_file_named(c), 28);
  EXPECT_NE(console_.str().find("error opening " + dir_.file("absent.intern")), std::string::npos)
      << console_.str();
}

}  // namespace
