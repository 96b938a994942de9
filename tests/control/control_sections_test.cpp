/*
 * Checks how the sections of a control file are recognised and how unknown ones are reported. The
 * list from known_names depends on a soil model flag and on the file's own meteorological
 * variables; headers_of supplies the headers, and is_known, closest_name and soil_chain_of judge
 * them. warn_unknown_sections goes from a file to its messages, which the tests catch in string
 * streams and compare word for word. Two tests walk the shipped examples, the others use header
 * literals or small files in a temporary directory.
 */
#include "control/control_sections.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diag_stream.h"
#include "support/temp_dir.h"

namespace {

namespace cs = control_sections;

// The flag false selects the Richards names, true in topmodel() the TOPMODEL ones. With the
// default empty list no variable name counts as a section.
std::vector<std::string> richards(std::vector<std::string> meteo = {}) {
  return cs::known_names(false, meteo);
}
std::vector<std::string> topmodel(std::vector<std::string> meteo = {}) {
  return cs::known_names(true, meteo);
}

// The meteorological variables of a control file: the words on the lines
// after "[meteo_names]", as many as "[meteo_data_count]" gives.
std::vector<std::string> meteo_names_of(const std::string& path) {
  // A file that cannot be opened ends the loop at once and gives an empty list, not an error.
  std::ifstream in(path);
  std::string line;
  // Stays 0 until the count section has been read, so names standing before that section are not
  // collected.
  int count = 0;
  std::vector<std::string> names;
  std::string section;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    // Blank lines fail the extraction, which also guarantees that word[0] exists in the tests that
    // follow.
    if (!(words >> word) || word[0] == '#') continue;
    if (word[0] == '[') {
      section = word;
      continue;
    }
    // Only the first value counts, as later lines find count already set. A word that is no number
    // makes std::stoi throw and fails the calling test.
    if (section == "[meteo_data_count]" && count == 0) count = std::stoi(word);
    // Takes the first word of a line and stops at the count: with a count of 2 and three lines,
    // the third is dropped.
    if (section == "[meteo_names]" && static_cast<int>(names.size()) < count) names.push_back(word);
  }
  return names;
}

TEST(ControlSections, EveryExampleControlFileHasOnlyKnownSections) {
  int files = 0;
  for (const char* basin : {"basic", "valley"}) {
    const std::filesystem::path dir = std::filesystem::path(RUVEL_SOURCE_DIR) / "examples" / basin;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() != ".txt") continue;
      const std::string path = entry.path().string();
      // The file name alone decides which soil model is expected, so a new TOPMODEL example needs
      // "topmodel" in its name.
      const bool is_topmodel = entry.path().filename().string().find("topmodel") != std::string::npos;
      const std::vector<std::string> known = cs::known_names(is_topmodel, meteo_names_of(path));
      for (const std::string& header : cs::headers_of(path)) {
        EXPECT_TRUE(cs::is_known(header, known)) << path << ": " << header;
      }
      ++files;
    }
  }
  // Without this check, directories with no control files would pass, since the loops would
  // compare nothing.
  EXPECT_GT(files, 20);
}

// The soil model's own section tells which programs a control file is for:
// every shipped file is told right, and a program that cannot set up a run
// from a file of the other kind names the programs that run it.
TEST(ControlSections, TheSoilSectionTellsTheProgramsOfAControlFile) {
  int files = 0;
  for (const char* basin : {"basic", "valley"}) {
    const std::filesystem::path dir = std::filesystem::path(RUVEL_SOURCE_DIR) / "examples" / basin;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() != ".txt") continue;
      const bool is_topmodel = entry.path().filename().string().find("topmodel") != std::string::npos;
      EXPECT_EQ(cs::soil_chain_of(cs::headers_of(entry.path().string())),
                is_topmodel ? cs::soil_chain::topmodel : cs::soil_chain::richards)
          << entry.path();
      ++files;
    }
  }
  EXPECT_GT(files, 20);
  // Both soil sections together are as undecided as neither of them, the case after this one.
  EXPECT_EQ(cs::soil_chain_of(std::vector<std::string>{"[soil_model]", "[unsatzon_model]"}),
            cs::soil_chain::unknown);
  EXPECT_EQ(cs::soil_chain_of(std::vector<std::string>{"[routing_model]"}), cs::soil_chain::unknown);

  TempDir dir;
  const std::string t = dir.write("t.txt", "[soil_model]\n1\n[infiltration_model]\n");
  // Indentation and a trailing comment must not hide the header.
  const std::string r = dir.write("r.txt", "  [unsatzon_model]  # the soil\n1\n");
  const std::string both = dir.write("b.txt", "[unsatzon_model]\n[soil_model]\n");
  // The first name is the file that is read, the second the one shown in the message. The flag
  // tells the soil model of the running program: false here, against a TOPMODEL file, so the text
  // is not empty.
  EXPECT_EQ(cs::other_soil_model_text(t, "top.txt", false, "ruvelmpi64"),
            "FATAL: top.txt is a control file of the TOPMODEL soil model (it has [soil_model] and "
            "no [unsatzon_model]): run it with ruvelvco64; ruvelmpi64 runs the Richards soil "
            "model");
  EXPECT_EQ(cs::other_soil_model_text(r, "rich.txt", true, "ruvelvco64"),
            "FATAL: rich.txt is a control file of the Richards soil model (it has [unsatzon_model] "
            "and no [soil_model]): run it with ruvelvzo64 or, with MPI processes, ruvelmpi64 "
            "(OpenMPI) or ruvelmpich64 (MPICH); ruvelvco64 runs the TOPMODEL soil model");
  // An empty text means no objection: the file fits the program, has both soil sections, or cannot
  // be read.
  EXPECT_EQ(cs::other_soil_model_text(t, "top.txt", true, "ruvelvco64"), "");
  EXPECT_EQ(cs::other_soil_model_text(r, "rich.txt", false, "ruvelvzo64"), "");
  EXPECT_EQ(cs::other_soil_model_text(both, "b.txt", false, "ruvelvzo64"), "");
  EXPECT_EQ(cs::other_soil_model_text(dir.file("missing.txt"), "m.txt", true, "ruvelvco64"), "");

  // A soil section of the other kind is no misspelling.
  std::ostringstream console;
  std::ostringstream errors;
  // The stream gets pointers to the two buffers, so they are declared before it and outlive it.
  DiagStream::Environment env;
  env.console = &console;
  env.errors = &errors;
  {
    // The inner block destroys the stream before the console text is read, so the checks do not
    // depend on when it writes.
    DiagStream diag(dir.file("diag.xml"), DiagStream::kDebug, env);
    // The result is the number of unknown headers: one in r, two in t.
    EXPECT_EQ(cs::warn_unknown_sections(r, "rich.txt", topmodel(), "ruvelvco64", diag), 1);
    EXPECT_EQ(cs::warn_unknown_sections(t, "top.txt", richards(), "ruvelvzo64", diag), 2);
  }
  const std::string text = console.str();
  for (const char* said :
       {"the control file rich.txt has a section [unsatzon_model] that no module of ruvelvco64 "
        "reads; its lines are ignored (a section of the Richards soil model, read by ruvelvzo64, "
        "ruvelmpi64 and ruvelmpich64)",
        "the control file top.txt has a section [soil_model] that no module of ruvelvzo64 reads; "
        "its lines are ignored (a section of the TOPMODEL soil model, read by ruvelvco64)",
        "section [infiltration_model] that no module of ruvelvzo64 reads; its lines are ignored "
        "(a section of the TOPMODEL soil model, read by ruvelvco64)"}) {
    EXPECT_NE(text.find(said), std::string::npos) << said << "\n" << text;
  }
  // The hint about the other soil model takes the place of a spelling suggestion.
  EXPECT_EQ(text.find("did you mean"), std::string::npos) << text;
}

TEST(ControlSections, EachProgramKnowsItsOwnSoilSections) {
  const auto r = richards();
  const auto t = topmodel();
  for (const char* header : {"[unsatzon_model]", "[heat_transfer]", "[LayeredSnowModel]",
                             "[SiltingUpModel]", "[irrigation]", "[SpinUp]",
                             "[soil_surface_groundwater_substeps]", "[groundwater_flow]"}) {
    // Each header is tested against both lists, so a name added to the wrong or to both lists
    // fails.
    EXPECT_TRUE(cs::is_known(header, r)) << header;
    EXPECT_FALSE(cs::is_known(header, t)) << header;
  }
  for (const char* header : {"[soil_model]", "[infiltration_model]"}) {
    EXPECT_TRUE(cs::is_known(header, t)) << header;
    EXPECT_FALSE(cs::is_known(header, r)) << header;
  }
  // Read only under a switch, still known to both.
  for (const char* header : {"[lake_model]", "[ice_firn]", "[permafrost]", "[data_assimilation]",
                             "[special_output]", "[RegionalSuperposition]", "[ExternalCoupling]"}) {
    EXPECT_TRUE(cs::is_known(header, r)) << header;
    EXPECT_TRUE(cs::is_known(header, t)) << header;
  }
}

TEST(ControlSections, VariablesAndRuleSectionsAreKnown) {
  const auto known = richards({"temperature", "precipitation_idw"});
  EXPECT_TRUE(cs::is_known("[precipitation_idw]", known));
  // Variable names must match whole: precipitation_idw in the list does not admit its beginning.
  EXPECT_FALSE(cs::is_known("[precipitation]", known));
  // Rule sections are matched by pattern, not listed: the prefix must be followed by a number, so
  // an empty or lettered ending is refused below.
  EXPECT_TRUE(cs::is_known("[abstraction_rule_reservoir_12]", known));
  EXPECT_TRUE(cs::is_known("[abstraction_rule_abstraction_3]", known));
  EXPECT_FALSE(cs::is_known("[abstraction_rule_reservoir_]", known));
  EXPECT_FALSE(cs::is_known("[abstraction_rule_reservoir_x]", known));
  // A known name without its closing bracket is no header.
  EXPECT_FALSE(cs::is_known("[snow_model", known));
}

TEST(ControlSections, ClosestNameIsTheFewestEditsAway) {
  // Three edits: k becomes s, e becomes i, and g is appended.
  EXPECT_EQ(cs::edit_distance("kitten", "sitting"), 3);
  EXPECT_EQ(cs::edit_distance("", "abc"), 3);
  EXPECT_EQ(cs::edit_distance("abc", "abc"), 0);
  const auto known = richards({"temperature", "precipitation"});
  // The header goes in with brackets, the name comes back without them.
  EXPECT_EQ(cs::closest_name("[snow_modell]", known), "snow_model");
  EXPECT_EQ(cs::closest_name("[Routing_model]", known), "routing_model");
  EXPECT_EQ(cs::closest_name("[evapotranspiraton]", known), "evapotranspiration");
  // The variables passed to richards() are candidates too, not just the fixed section names.
  EXPECT_EQ(cs::closest_name("[temprature]", known), "temperature");
  // S, U and M differ only in case; the answer has the spelling of the known list.
  EXPECT_EQ(cs::closest_name("[siltingupmodel]", known), "SiltingUpModel");
}

TEST(ControlSections, WarningNamesTheHeaderAndTheClosestName) {
  TempDir dir;
  // Four lines begin with a header. The bracketed word inside "a [value] in a line" is not one,
  // because it is not the first word.
  const std::string path = dir.write("control.txt",
                                     "[snow_modell]   # misspelt\n"
                                     "1\n"
                                     "  [routing_model] trailing words\n"
                                     "a [value] in a line\n"
                                     "[Routing_model]\n"
                                     "[abstraction_rule_reservoir_1]\n");
  std::ostringstream console;
  std::ostringstream errors;
  DiagStream::Environment env;
  env.console = &console;
  env.errors = &errors;
  int warned = 0;
  {
    DiagStream diag(dir.file("diag.xml"), DiagStream::kDebug, env);
    warned = cs::warn_unknown_sections(path, "user.txt", richards(), "ruvelvzo64", diag);
  }
  // Counts [snow_modell] and [Routing_model]; the correctly spelt [routing_model] and the numbered
  // rule section pass silently.
  EXPECT_EQ(warned, 2);
  const std::string text = console.str();
  EXPECT_NE(text.find("the control file user.txt has a section [snow_modell] that no module of "
                      "ruvelvzo64 reads; its lines are ignored (did you mean [snow_model]?)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("section [Routing_model] that no module of ruvelvzo64 reads; its lines are "
                      "ignored (did you mean [routing_model]?)"),
            std::string::npos)
      << text;
}

}  // namespace
