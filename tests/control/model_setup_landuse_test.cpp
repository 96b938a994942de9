// The land-use tables in the staged set-up: read in stage 3 and handed to the
// modules with the run's settings.
#include <gtest/gtest.h>

#include <string>

#include "control/setup_fixture.h"
#include "parameters/landuse_record.h"
#include "parameters/multilayer_landuse_record.h"

namespace {

using LanduseSetupTest = SetupFixture;

// A keyed entry running over three lines. JulDays sets three fix points, and the seasonal keys
// list one value for each, so LAI is 1 at day 1, 4 at day 180 and 1 at day 366.
const std::string kGrass =
    "1 grass { method = VariableDayCount; JulDays = 1, 180, 366; Albedo = 0.2 0.25 0.2;\n"
    "  rsc = 80 50 80; LAI = 1 4 1; Z0 = 0.02 0.1 0.02; VCF = 0.6 0.9 0.6;\n"
    "  RootDepth = 0.2 0.4 0.2; AltDep = 0 0.02 0; RootDist = 1; TReduWet = 0.95; HReduDry = 3.45; }\n";
// A positional entry has no keys, so the order of its fields alone gives them meaning. The line
// must end in its newline, because the tests insert extra values at size() - 1, just before it.
const std::string kPositional35 =
    "3 meadow 0.2 80 80 75 65 55 50 50 50 55 65 75 80 1 110 250 366 1 2 3 1 0.02 0.05 0.1 0.02 "
    "0.6 0.8 0.9 0.6 0.2 0.3 0.3 0.2\n";

TEST_F(LanduseSetupTest, BothTablesReachTheModules) {
  sections_["[multilayer_landuse]"] = "1\n1 forest_over_grass { Landuse_Layers = 3, 1; }\n";
  sections_["[landuse_table]"] = "2\n" + kGrass + kPositional35;
  for (int variant : {1, 2}) {
    SCOPED_TRACE(variant);
    // Rebuilt on every pass, so that values inserted for one variant cannot pile up in the next.
    sections_["[landuse_table]"] = "2\n" + kGrass + kPositional35;
    // The meadow entry comes last in the section, so inserting before the final character extends
    // that line and not the grass entry.
    if (variant == 2) {
      // The Richards programs read RootDist and HReduDry behind the 35 values.
      sections_["[landuse_table]"].insert(sections_["[landuse_table]"].size() - 1, " 1.5 2.5");
    }
    make_setup(variant);
    run_all();
    const ModuleContext c = setup_->export_settings().context;
    ASSERT_NE(c.landuse_table, nullptr);
    // Element 0 is no land use: its code holds the number of entries, here 2, and the entries
    // follow from index 1.
    EXPECT_EQ(c.landuse_table[0].get_code(), 2);
    EXPECT_EQ(c.landuse_table[0].get_vegetation_write_day(), 365);
    EXPECT_EQ(c.landuse_table[1].get_name(), "grass");
    // Day 180 is itself a fix point, so the expected value is the listed LAI of 4.
    EXPECT_DOUBLE_EQ(c.landuse_table[1].lai_at_doy(diag_, 180, 1, 1, 1, 400), 4);
    EXPECT_EQ(c.landuse_table[2].get_method(), LanduseRecord::kPositional);
    EXPECT_EQ(c.landuse_table[2].get_root_dist(), variant == 2 ? 1.5 : 0);
    ASSERT_NE(c.multilayer_landuse_table, nullptr);
    EXPECT_EQ(c.multilayer_landuse_table[0].get_code(), 1);
    // The layer codes start with their count: "3, 1" becomes 2, 3, 1.
    EXPECT_EQ(c.multilayer_landuse_table[1].get_layer_codes(), (std::vector<int>{2, 3, 1}));
  }
}

TEST_F(LanduseSetupTest, BrokenTablesEndTheSetUp) {
  // Each body edits a temporary copy, so the shared constants stay intact. The VCF case swaps text
  // of equal length, which keeps the insert position taken from kPositional35 valid, and it adds
  // the two trailing values so that the range check is reached.
  const struct {
    const char* what;
    std::string section;
    std::string body;
    int code;
    std::string message;
  } cases[] = {
      {"entry without RootDist", "[landuse_table]",
       "1\n" + std::string(kGrass).replace(kGrass.find("RootDist"), 8, "Rootdist"), 29,
       "landuse table code 1: some values could not be read"},
      {"positional line in a Richards program", "[landuse_table]", "1\n" + kPositional35, 29,
       "landuse table code 3: some values could not be read"},
      {"count not an integer", "[landuse_table]", "one\n" + kGrass, 17,
       "error in control file, section [landuse_table]: number of entries \"one\" is no integer"},
      {"empty line where an entry is expected", "[landuse_table]", "2\n" + kGrass, 29,
       "landuse table code 0: some values could not be read\n\n"},
      {"albedo above 1", "[landuse_table]",
       "1\n" + std::string(kGrass).replace(kGrass.find("0.25"), 4, "1.25"), 29,
       "class 1 (grass): Albedo at fix point 2 is 1.25, outside its physical range [0, 1]"},
      {"negative leaf area index", "[landuse_table]",
       "1\n" + std::string(kGrass).replace(kGrass.find("LAI = 1"), 7, "LAI = -1"), 29,
       "class 1 (grass): LAI at fix point 1 is -1, outside its physical range [0, inf)"},
      {"vegetation cover above 1 in a positional line", "[landuse_table]",
       "1\n" + std::string(kPositional35)
                    .replace(kPositional35.find("0.6 0.8"), 7, "0.6 1.8")
                    .insert(kPositional35.size() - 1, " 1.5 2.5"),
       29, "class 3 (meadow): VCF at fix point 2 is 1.8"},
      {"multilayer entry without layers", "[multilayer_landuse]", "1\n1 stack { }\n", 112,
       "multiple landuse table: parameter Landuse_Layers not found 1 stack { }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Valid defaults come first and the case's own section then replaces one of them, so only that
    // section is broken.
    sections_["[landuse_table]"] = "0\n";
    sections_.erase("[multilayer_landuse]");
    sections_[c.section] = c.body;
    // Variant 2 matters for the positional case: the same line without trailing values is accepted
    // by variant 1.
    make_setup(2);
    const std::string log = expect_thrown(c.code, [&] { run_all(); });
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
  // The last case leaves a broken multilayer section behind; it is removed so that the absent
  // [landuse_table] is what ends the run.
  sections_.erase("[multilayer_landuse]");
  sections_.erase("[landuse_table]");
  make_setup(2);
  const std::string log = expect_thrown(17, [&] { run_all(); });
  EXPECT_NE(log.find("[landuse_table]"), std::string::npos) << log;
}

}  // namespace
