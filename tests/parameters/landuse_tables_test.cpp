// Reading the land-use and multilayer land-use sections.
#include <gtest/gtest.h>

#include <string>

#include "framework/control_file.h"
#include "parameters/landuse_tables.h"
#include "support/diag_capture.h"
#include "support/memory_limit.h"

namespace {

// Feeds small section texts through a real file into the land-use and multilayer readers, then
// checks the tables that come out or the code and text of the failure. A test passes its text to
// open(), which rewrites one file and hands it over at the count line, and the reader fills the
// tables object that the fixture holds. Slot 0 of a filled table is no entry of the file but a
// summary, so entries are read from index 1. This key list has no code, name, method or braces;
// the tests add them around it.
const std::string kKeys =
    "JulDays = 1 366; Albedo = 0.2 0.3; rsc = 50 60; LAI = 1 2; Z0 = 0.1 0.2; VCF = 0.5 0.6; "
    "RootDepth = 0.3 0.4; AltDep = 0 0; RootDist = 1; TReduWet = 0.9; HReduDry = 3.45;";

class LanduseTablesTest : public ::testing::Test, protected DiagCapture {
 protected:
  // Opens a file holding text, standing where a section's count begins.
  ControlFile& open(const std::string& text) {
    // A test that loops over cases uses the same file_ again, so the previous file is closed
    // before table.txt is overwritten and reopened.
    file_.close();
    EXPECT_TRUE(file_.open(dir_.write("table.txt", text)));
    // The reference is to the member itself, so a test can go on reading file_ from where the
    // table reader stopped.
    return file_;
  }
  ControlFile file_;
  LanduseTables tables_;
};

TEST_F(LanduseTablesTest, EntriesInFileOrderWithEntryZeroSummary) {
  const std::string text =
      "\n3   # classes\n"
      "10 field { method = VariableDayCount; " + kKeys + " }\n"
      "10 twin { method =\tDynamicPhenology_1; F* = 1; DP1_t1_dorm = 1; DP1_T_Bf = 1;\n"
      "   JDReset_TStart = 1; maxStartJDforDP1 = 1;\n" + kKeys +
      " JDVegetationResetForBalance = 100; JDVegetationWriteForBalance = 0; }\n"
      "12 late { method = VariableDayCount; " + kKeys + " JDVegetationResetForBalance = 50;\n"
      "JDVegetationWriteForBalance = 280; }\n"
      "after the table\n";
  tables_.read_landuse(diag_, open(text), 2);
  ASSERT_EQ(tables_.landuse_count(), 3);
  const LanduseRecord* t = tables_.landuse();
  // The summary holds the count as its code. Codes need not be unique: both entries with code 10
  // are kept, in file order.
  EXPECT_EQ(t[0].code, 3);
  EXPECT_EQ(t[1].code, 10);
  EXPECT_EQ(t[2].code, 10);
  EXPECT_EQ(t[2].method, LanduseRecord::kDynamicPhenology1);
  EXPECT_EQ(t[3].name, "late");
  // The summary shows 100 and 280, the larger value written for each key: 100 against 50, and 280
  // against 0. The entry "field" writes neither key and does not lift the write day to the 365 of
  // an empty table.
  EXPECT_EQ(t[0].get_vegetation_reset_day(), 100);
  EXPECT_EQ(t[0].get_vegetation_write_day(), 280);
  EXPECT_EQ(t[0].fixpoint_count, 0);
  std::string line;
  bool terminated = false;
  // The reader must stop right behind the last closing brace, or the section that follows would
  // lose its first line.
  ASSERT_TRUE(file_.next_line(line, terminated));
  EXPECT_EQ(line, "after the table");
}

TEST_F(LanduseTablesTest, CountOfZeroOrLessGivesEntryZeroOnly) {
  for (const char* count : {"0\n", "-2\n"}) {
    // Even without entries the table exists: slot 0 keeps the count as written, -2 included, and
    // the days 1 and 365.
    tables_.read_landuse(diag_, open(count), 2);
    ASSERT_EQ(tables_.landuse_count(), 0);
    ASSERT_NE(tables_.landuse(), nullptr);
    EXPECT_EQ(tables_.landuse()[0].code, std::stoi(count));
    EXPECT_EQ(tables_.landuse()[0].get_vegetation_reset_day(), 1);
    EXPECT_EQ(tables_.landuse()[0].get_vegetation_write_day(), 365);
  }
}

TEST_F(LanduseTablesTest, MethodOnTheSecondLineMakesAPositionalEntry) {
  // The form is chosen from the entry's first line. "4 crop {" holds no method there, so it is
  // read as a row of plain values, which fails; the message quotes that one line.
  const std::string out = expect_thrown(29, [&] {
    tables_.read_landuse(diag_, open("1\n4 crop {\n method = VariableDayCount; " + kKeys + " }\n"), 2);
  });
  EXPECT_NE(out.find("landuse table code 4: some values could not be read\n4 crop {"),
            std::string::npos)
      << out;
}

TEST_F(LanduseTablesTest, SectionErrors) {
  // A count must be a whole number: 2.5 is refused and not cut to 2.
  EXPECT_THROW(tables_.read_landuse(diag_, open("two\n"), 2), TableSectionError);
  EXPECT_THROW(tables_.read_landuse(diag_, open("2.5\n"), 2), TableSectionError);
  EXPECT_THROW(tables_.read_landuse(diag_, open("2\n1 a { method = VariableDayCount; " + kKeys + "}\n"), 2),
               TableSectionError);
  // The brace is never closed, so the search for the end of the entry runs into the end of the
  // file.
  EXPECT_THROW(tables_.read_landuse(diag_, open("1\n1 a { method = VariableDayCount;\n" + kKeys), 2),
               TableSectionError);
  EXPECT_THROW(tables_.read_multilayer(diag_, open("1\n")), TableSectionError);
  EXPECT_THROW(tables_.read_multilayer(diag_, open("x\n")), TableSectionError);
}

// A count far beyond the entries written ends at the end of the file without
// allocating for the count first; the child may map only a few hundred MB.
TEST_F(LanduseTablesTest, HugeCountEndsAtTheEndOfTheFileWithoutAllocatingForIt) {
  const std::string landuse =
      "2000000000\n10 field { method = VariableDayCount; " + kKeys + " }\n";
  const std::string multilayer = "1000000000\n7 stack { Landuse_Layers = 1, 2; }\n";
  for (const bool is_multilayer : {false, true}) {
    ControlFile& file = open(is_multilayer ? multilayer : landuse);
    const limited_run run = run_with_memory_limit([&] {
      try {
        if (is_multilayer) {
          tables_.read_multilayer(diag_, file);
        } else {
          tables_.read_landuse(diag_, file, 2);
        }
      } catch (const TableSectionError& e) {
        // The thrown number comes back as run.code. 7 is thrown only if the message names entry 2,
        // which means that entry 1 was read and the file ended after it; an error with another
        // text is dropped here without a 7.
        if (std::string(e.what()).find("end of file at entry 2 of ") != std::string::npos) throw 7;
      }
    });
    EXPECT_EQ(run.code, 7) << (is_multilayer ? "multilayer" : "landuse");
  }
}

TEST_F(LanduseTablesTest, MultilayerLayerCodes) {
  const struct {
    const char* list;
    // Element 0 is the number of codes, followed by the codes. Only commas separate: "11 12 13" is
    // one piece and gives 11 alone, while an empty piece or a word is skipped without being
    // counted.
    std::vector<int> codes;
  } cases[] = {{"11, 12, 13", {3, 11, 12, 13}},
               {"11 12 13", {1, 11}},
               {"11,,12", {2, 11, 12}},
               {"11, grass, 12,13", {3, 11, 12, 13}}};
  for (const auto& c : cases) {
    tables_.read_multilayer(
        diag_, open(std::string("1\n7 stack { Landuse_Layers = ") + c.list + "; }\n"));
    ASSERT_EQ(tables_.multilayer_count(), 1);
    const MultilayerLanduseRecord& r = tables_.multilayer()[1];
    EXPECT_EQ(r.layer_codes, c.codes) << c.list;
    EXPECT_EQ(r.layer_codes_as_read, c.codes);
    EXPECT_EQ(r.layer_count, c.codes[0]);
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.code_copy, 7);
    // These are the defaults for an entry that writes neither k_extinct nor LAI_scale.
    EXPECT_EQ(r.get_k_extinct(), 0.3);
    EXPECT_EQ(r.get_lai_scale(), 10);
    EXPECT_EQ(tables_.multilayer()[0].code, 1);
  }
  tables_.read_multilayer(diag_, open("1\n7 stack { Landuse_Layers = 1, 2;\n k_extinct = 0.5;"
                                      "\n LAI_scale = 4; }\n"));
  EXPECT_EQ(tables_.multilayer()[1].get_k_extinct(), 0.5);
  EXPECT_EQ(tables_.multilayer()[1].get_lai_scale(), 4);
}

TEST_F(LanduseTablesTest, MultilayerCountOfZeroOrLessMeansNoTable) {
  for (const char* count : {"0\n", "-1\n"}) {
    // Unlike the land-use table, which keeps its slot 0, an empty multilayer table is a null
    // pointer, so callers must look at the count or the pointer first.
    tables_.read_multilayer(diag_, open(count));
    EXPECT_EQ(tables_.multilayer(), nullptr);
    EXPECT_EQ(tables_.multilayer_count(), 0);
  }
}

TEST_F(LanduseTablesTest, MultilayerFailures) {
  std::string out = expect_thrown(111, [&] {
    tables_.read_multilayer(diag_, open("2\n1 a { Landuse_Layers = 1, 2, 3; }\n"
                                        "2 b { Landuse_Layers = 1, 2; }\n"));
  });
  EXPECT_NE(out.find("The numbers of landuse layers has to be equal for all multilayer-landuse "
                     "types\n(here: multilayer-landuse type 2: 2 layers, but multilayer-landuse "
                     "type 1: 3 layers)"),
            std::string::npos)
      << out;
  // Landuse_Layers has to stand on the entry's first line. Entry 2 has it one line further down,
  // so it counts as not found, although other keys may follow on later lines.
  out = expect_thrown(112, [&] {
    tables_.read_multilayer(diag_, open("2\n1 a { Landuse_Layers = 1, 2; }\n2 b {\n"
                                        " Landuse_Layers = 1, 2; }\n"));
  });
  EXPECT_NE(out.find("multiple landuse table: parameter Landuse_Layers not found 2 b {"),
            std::string::npos)
      << out;
  const struct {
    const char* entry;
    // The second text has no code of its own and is still reported as code 1, its place in the
    // table.
    const char* message;
  } broken[] = {{"1 a { Landuse_Layers 1, 2; }", "code 1: key \"Landuse_Layers\" has no \"=\""},
                {"a { Landuse_Layers = 1; }", "code 1: no code"},
                {"1 a { Landuse_Layers = ; }", "code 1: Landuse_Layers holds no code"}};
  for (const auto& b : broken) {
    out = expect_thrown(110, [&] {
      tables_.read_multilayer(diag_, open(std::string("1\n") + b.entry + "\n"));
    });
    EXPECT_NE(out.find(std::string("multilayer_landuse_table ") + b.message), std::string::npos)
        << out;
    EXPECT_NE(out.find("some parameters could not be read\n"), std::string::npos);
  }
}

}  // namespace
