/*
 * Drives DiagStream with short entries and compares what reaches its XML file, its console and its
 * error stream. A Captured supplies a temporary directory and two string streams, and env() hands
 * their addresses to the DiagStream under test. Where the closing output matters, the stream lives
 * in an inner block, because its destructor writes the finish line and the end tag; the file is
 * read only after that block. Entries open with a level prefix or a bare number and close with the
 * end marker. The console keeps raw bytes, while the file gets filtered and escaped text.
 */
#include "framework/diag_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/temp_dir.h"

namespace {

// Must outlive the DiagStream built from it, since the environment holds plain pointers to these
// two streams. The tests therefore declare it first and construct the stream later.
struct Captured {
  TempDir dir;
  std::ostringstream console;
  std::ostringstream errors;

  // The defaults give a single-process setup whose file keeps the name it was given. With mpi set,
  // the rank goes into the file name and into the console or error text.
  DiagStream::Environment env(int rank = 0, bool mpi = false) {
    DiagStream::Environment e;
    e.rank = rank;
    e.size = 2;
    e.mpi = mpi;
    e.console = &console;
    e.errors = &errors;
    return e;
  }
};

// Only the <line> elements between the start and the finish line.
std::string body_lines(const std::string& xml) {
  std::istringstream in(xml);
  std::string line, out;
  while (std::getline(in, line)) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test that
    // drops the prolog and the closing tag.
    if (line.rfind("\t<line", 0) != 0) continue;
    // The start and finish lines carry the time of the run, so they have to go before an exact
    // comparison.
    if (line.find("Ruvel start at") != std::string::npos) continue;
    if (line.find("Ruvel finished at") != std::string::npos) continue;
    // getline removed the line end; it is put back so that expected texts can be written as in the
    // file.
    out += line + "\n";
  }
  return out;
}

TEST(DiagStream, WritesPrologStartAndFinishLines) {
  Captured c;
  const std::string name = c.dir.file("d.xml");
  { DiagStream d(name, 0, c.env()); }
  const std::string xml = read_file(name);
  EXPECT_EQ(xml.rfind("<?xml version='1.0' encoding='UTF-8'?>\n<Diag version=\"1.2\" xmlns=\"", 0), 0u);
  EXPECT_NE(xml.find("pi_diag.xsd\">\n"), std::string::npos);
  // Level 3 start and finish lines are written even at diagnostics level 0.
  EXPECT_NE(xml.find("\t<line level=\"3\" description= \"Ruvel start at 20"), std::string::npos);
  // Matched only up to the first digits of the time stamp, as the rest changes from run to run.
  EXPECT_NE(xml.find("\t<line level=\"3\" description= \"Ruvel finished at 20"), std::string::npos);
  // The end tag and its line end are 8 characters, so nothing may follow them in the file.
  EXPECT_EQ(xml.substr(xml.size() - 8), "</Diag>\n");
}

TEST(DiagStream, WorkedExampleOfFatalEntryInMpiBuild) {
  Captured c;
  const std::string name = c.dir.file("run.xml");
  {
    DiagStream d(name, 4, c.env(0, true));
    EXPECT_EQ(d.file_name(), c.dir.file("run_0.xml"));
    // The level prefix is cut from both outputs. The line feed stays on the console but becomes a
    // semicolon in the file, where the angle brackets are escaped too. The marker then ends the
    // console line and puts the rank in front of whatever comes next.
    d << "FATAL: \nerror <a>" << "[end-entry]";
  }
  EXPECT_EQ(c.console.str(), "\nerror <a>\n(mpi-rank  0) ");
  EXPECT_EQ(body_lines(read_file(c.dir.file("run_0.xml"))),
            "\t<line level=\"0\" description= \";error &lt;a&gt;\"/>\n");
}

// The expected console text is the same at each level, because the diagnostics level filters the
// file only.
TEST(DiagStream, LevelsPrefixesAndSuppression) {
  struct Case {
    int diag_level;
    std::string expected_lines;
    std::string expected_console;
  };
  const Case cases[] = {
      {4,
       "\t<line level=\"2\" description= \"a\"/>\n\t<line level=\"1\" description= \"b\"/>\n"
       "\t<line level=\"4\" description= \"42x\"/>\n",
       "WARNING: ab\n42x\nskip\n"},
      {1, "\t<line level=\"1\" description= \"b\"/>\n", "WARNING: ab\n42x\nskip\n"},
      {0, "", "WARNING: ab\n42x\nskip\n"},
  };
  for (const Case& k : cases) {
    Captured c;
    const std::string name = c.dir.file("d.xml");
    {
      DiagStream d(name, k.diag_level, c.env());
      // A second prefix ends the open entry without a marker: the file gets separate lines for a
      // and b, while the console runs them together as "WARNING: ab", since only the marker adds a
      // line end there.
      d << "WARNING: a" << "ERROR: b" << "[end-entry]";
      d << 42 << "x" << "[end-entry]";  // a number begins a DEBUG entry
      d << "SKIP: skip" << "[end-entry]";  // SKIP never reaches the file
    }
    EXPECT_EQ(body_lines(read_file(name)), k.expected_lines) << "level " << k.diag_level;
    EXPECT_EQ(c.console.str(), k.expected_console);
  }
}

// A WARNING stands out among the console lines by its prefix, and the run's
// warnings are counted for the console's last line, also those the
// diagnostics level keeps out of the file; that line points at the file only
// where the file holds them.
TEST(DiagStream, WarningsKeepTheirPrefixOnTheConsoleAndAreCounted) {
  struct Case {
    int diag_level;
    int warnings;
    std::string closing;  // the last line without the file name and line end
  };
  const Case cases[] = {
      {DiagStream::kWarning, 1, "1 warning, see "},
      {DiagStream::kWarning, 2, "2 warnings, see "},
      {DiagStream::kError, 0, "0 warnings, see "},
      {DiagStream::kError, 1,
       "1 warning, on the console only: -diaglevel:ERROR keeps warnings out of "},
      {DiagStream::kFatal, 2,
       "2 warnings, on the console only: -diaglevel:FATAL keeps warnings out of "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.closing);
    Captured c;
    const std::string name = c.dir.file("w.xml");
    {
      DiagStream d(name, k.diag_level, c.env());
      d << "INFO: fine" << "[end-entry]";
      for (int i = 0; i < k.warnings; ++i) {
        // The number continues the open WARNING entry here; it begins a DEBUG entry only when none
        // is open.
        d << "WARNING: grid " << i << " shifted" << "[end-entry]";
      }
      d << "ERROR: e" << "[end-entry]";
      EXPECT_EQ(d.warning_count(), k.warnings);
      // Called after the last entry, as the check below expects its text to be the console's final
      // line.
      d.write_warning_count();
    }
    const std::string console = c.console.str();
    if (k.warnings > 0) {
      // The leading line end comes from the INFO entry before it and proves that the warning
      // starts a line of its own.
      EXPECT_NE(console.find("\nWARNING: grid 0 shifted\n"), std::string::npos) << console;
    }
    // Searching back from size - 2 steps over the final line end and finds the one before the last
    // line; npos would mean that the console holds a single line.
    const std::size_t last = console.rfind('\n', console.size() - 2);
    EXPECT_EQ(console.substr(last == std::string::npos ? 0 : last + 1), k.closing + name + "\n");
    // What the line claims of the file holds.
    const bool file_has_warnings = read_file(name).find("grid 0 shifted") != std::string::npos;
    // Levels grow with detail (ERROR is 1, WARNING is 2), so a file at ERROR or FATAL must lack
    // the warnings.
    EXPECT_EQ(file_has_warnings, k.warnings > 0 && k.diag_level >= DiagStream::kWarning);
  }
}

TEST(DiagStream, EscapingTable) {
  // Some literals are split because a hex escape swallows any hex digit after it: "\x01b" would be
  // one escape. The explicit lengths 6 and 5 matter for the text with the NUL, which would
  // otherwise end there. An ampersand is escaped even in text that looks escaped already, so
  // escaping twice changes the result. Runs of two or more hyphens shrink to two.
  const std::pair<std::string, std::string> cases[] = {
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},
      {"x\ny", "x;y"},
      {"<tag attr='v' \"q\">", "&lt;tag attr=&apos;v&apos; &quot;q&quot;&gt;"},
      {std::string(20, '-'), "--"},
      {"a---b--c-----d", "a--b--c--d"},
      {"tab\there", "tab\there"},
      // Control bytes become a visible escape; valid UTF-8 passes; each byte
      // that is not part of a valid UTF-8 sequence becomes U+FFFD.
      {std::string("a\x01" "b\x1b" "c\r", 6), "a\\x01b\\x1Bc\\x0D"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"H\xc3\xb6he \xe2\x82\xac \xf0\x9f\x8c\x8a", "H\xc3\xb6he \xe2\x82\xac \xf0\x9f\x8c\x8a"},
      {"H\xf6he.asc", "H\xef\xbf\xbdhe.asc"},
      {"\xc3", "\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},        // overlong form
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xef\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // not an XML character
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DiagStream::escape(in), out) << in;
}

// Every item reaches the file through the escaper: a character, a fill
// character, a control byte and a Latin-1 file name leave the file
// well-formed, and the console still gets the bytes unchanged.
TEST(DiagStream, FileStaysWellFormedForAnyBytes) {
  Captured c;
  const std::string name = c.dir.file("d.xml");
  {
    DiagStream d(name, 4, c.env());
    d << "FATAL: error opening " << std::string("H\xf6he.asc") << ' ' << '<' << '&' << '"' << "[end-entry]";
    d << "ERROR: bell\a" << '\x02' << "[end-entry]";
    // Padding happens before escaping: 7 in width 3 becomes "<<7", and then each fill character is
    // escaped for the file.
    d << "INFO: " << DiagStream::Fill{'<'} << DiagStream::Width{3} << 7 << "[end-entry]";
    // The fill character set in the entry before still holds, so "ab" in width 4 gives "<<ab"; the
    // width had to be set again.
    d << "INFO: " << DiagStream::Width{4} << "ab" << "[end-entry]";
  }
  EXPECT_EQ(c.console.str(), "error opening H\xf6he.asc <&\"\nbell\a\x02\n<<7\n<<ab\n");
  EXPECT_EQ(body_lines(read_file(name)),
            "\t<line level=\"0\" description= \"error opening H\xef\xbf\xbdhe.asc &lt;&amp;&quot;\"/>\n"
            "\t<line level=\"1\" description= \"bell\\x07\\x02\"/>\n"
            "\t<line level=\"3\" description= \"&lt;&lt;7\"/>\n"
            "\t<line level=\"3\" description= \"&lt;&lt;ab\"/>\n");
  // Skipping leaves the test here, but the exact comparisons above have already run and still
  // count.
  if (std::system("xmllint --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";
  EXPECT_EQ(std::system(("xmllint --noout '" + name + "'").c_str()), 0) << read_file(name);
}

TEST(DiagStream, EndMarkerAloneEndsEntryWithoutConsoleText) {
  Captured c;
  const std::string name = c.dir.file("d.xml");
  {
    DiagStream d(name, 4, c.env());
    d << "INFO: hello";
    // Text goes to the console as soon as it is streamed. Resetting the buffer here leaves only
    // what the marker itself adds, a line end, while the file still gets the whole entry.
    c.console.str("");
    d << "[end-entry]";
  }
  EXPECT_EQ(c.console.str(), "\n");
  EXPECT_EQ(body_lines(read_file(name)), "\t<line level=\"3\" description= \"hello\"/>\n");
}

TEST(DiagStream, EndMarkerIsCutWhereItStands) {
  Captured c;
  const std::string name = c.dir.file("d.xml");
  {
    DiagStream d(name, 4, c.env());
    d << "INFO: done[end-entry]";
    // Text behind the marker within the same item is dropped from both outputs.
    d << "INFO: stray[end-entry]trailing";
  }
  EXPECT_EQ(c.console.str(), "done\nstray\n");
  EXPECT_EQ(body_lines(read_file(name)),
            "\t<line level=\"3\" description= \"done\"/>\n\t<line level=\"3\" description= \"stray\"/>\n");
}

TEST(DiagStream, OpenEntryIsClosedAtDestructionUnlessSuppressed) {
  // INFO is level 3, so the open entry is written at level 4 and held back at level 2.
  for (int level : {4, 2}) {
    Captured c;
    const std::string name = c.dir.file("d.xml");
    {
      DiagStream d(name, level, c.env());
      d << "INFO: left open";
    }
    const std::string expected = level == 4 ? "\t<line level=\"3\" description= \"left open\"/>\n" : "";
    EXPECT_EQ(body_lines(read_file(name)), expected);
  }
}

TEST(DiagStream, StringItemsKeepPrefixOnConsoleAndNeverEndEntries) {
  Captured c;
  const std::string name = c.dir.file("d.xml");
  {
    DiagStream d(name, 4, c.env());
    // The prefix in a std::string still sets the level and is cut from the file line. The marker
    // inside a std::string is ordinary text, so only the literal at the end closes the entry.
    d << std::string("WARNING: w") << std::string(" more[end-entry]") << "[end-entry]";
  }
  EXPECT_EQ(c.console.str(), "WARNING: w more[end-entry]\n");
  EXPECT_EQ(body_lines(read_file(name)),
            "\t<line level=\"2\" description= \"w more[end-entry]\"/>\n");
}

TEST(DiagStream, WidthAndFillApplyToConsoleAndFile) {
  Captured c;
  const std::string name = c.dir.file("d.xml");
  {
    DiagStream d(name, 4, c.env());
    // The width serves one item: 7 becomes 0007, while the blank and the 8 after it are not
    // padded.
    d << "INFO: n=" << DiagStream::Fill{'0'} << DiagStream::Width{4} << 7 << ' ' << 8 << "[end-entry]";
    d << 1.5 << "[end-entry]";
  }
  EXPECT_EQ(c.console.str(), "n=0007 8\n1.5\n");
  EXPECT_EQ(body_lines(read_file(name)),
            "\t<line level=\"3\" description= \"n=0007 8\"/>\n\t<line level=\"4\" description= \"1.5\"/>\n");
}

TEST(DiagStream, MpiFileNameIsCutAtLastDotAnywhereInPath) {
  Captured c;
  // The directory must exist for the third case; otherwise the file could not be opened and the
  // default name would replace the expected one.
  std::filesystem::create_directories(c.dir.file("out.d"));
  const struct {
    std::string given;
    std::string expected;
  } cases[] = {
      {c.dir.file("diag.xml"), c.dir.file("diag_0.xml")},
      {c.dir.file("out.d/diag"), c.dir.file("out_0.xml")},
      {c.dir.file("out.d/a.b.xml"), c.dir.file("out.d/a.b_0.xml")},
  };
  for (const auto& k : cases) {
    DiagStream d(k.given, 4, c.env(0, true));
    EXPECT_EQ(d.file_name(), k.expected);
  }
}

TEST(DiagStream, FallsBackToDefaultNameWhenFileCannotBeOpened) {
  Captured c;
  const auto old_cwd = std::filesystem::current_path();
  // The default name is relative, so the fallback file is created in the working directory; moving
  // there keeps it inside the temporary directory.
  std::filesystem::current_path(c.dir.path());
  {
    DiagStream d("/nonexistent-dir/x.xml", 4, c.env());
    EXPECT_EQ(d.file_name(), "Ruvel_Diag.xml");
  }
  // The working directory belongs to the whole process and must be restored for the tests that
  // follow.
  std::filesystem::current_path(old_cwd);
  EXPECT_NE(c.console.str().find("error opening diagnostics output file /nonexistent-dir/x.xml"),
            std::string::npos);
  EXPECT_NE(c.console.str().find("using default name Ruvel_Diag.xml"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(c.dir.file("Ruvel_Diag.xml")));
}

TEST(DiagStream, FailsWithCode320WhenDefaultCannotBeOpenedEither) {
  Captured c;
  const auto old_cwd = std::filesystem::current_path();
  // A directory of that name in the working directory makes the fallback fail.
  std::filesystem::create_directory(c.dir.file("Ruvel_Diag.xml"));
  std::filesystem::current_path(c.dir.path());
  int code = 0;
  try {
    DiagStream d("/nonexistent-dir/x.xml", 4, c.env());
  } catch (int e) {
    // The constructor throws the code as a plain int. Catching it here lets the working directory
    // be restored before the checks; a code still at 0 would show that nothing was thrown.
    code = e;
  }
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(code, 320);
  EXPECT_NE(c.console.str().find("Error opening diagnostics output file Ruvel_Diag.xml"),
            std::string::npos);
}

TEST(DiagStream, OtherProcessesReportFatalAndErrorEntriesOnStandardError) {
  Captured c;
  {
    DiagStream d(c.dir.file("d.xml"), 4, c.env(1, true));
    d << "INFO: only bookkeeping" << "[end-entry]";
    // The number joins the open entry, so the error stream gets one line with the rank in front.
    // The INFO entry above leaves no trace there, and process 1 creates no file of its own.
    d << "ERROR: bad value " << 3 << "[end-entry]";
    d << "FATAL: gone" << "[end-entry]";
  }
  EXPECT_EQ(c.console.str(), "");
  EXPECT_EQ(c.errors.str(), "(mpi-rank  1) bad value 3\n(mpi-rank  1) gone\n");
  EXPECT_FALSE(std::filesystem::exists(c.dir.file("d_1.xml")));
}

TEST(DiagStream, LevelNames) {
  // Names match in any letter case, and a larger number means more detail in the file.
  EXPECT_EQ(DiagStream::level_from_name("warning"), 2);
  EXPECT_EQ(DiagStream::level_from_name("FATAL"), 0);
  EXPECT_EQ(DiagStream::level_from_name("Error"), 1);
  EXPECT_EQ(DiagStream::level_from_name("info"), 3);
  EXPECT_EQ(DiagStream::level_from_name("verbose"), 4);
  EXPECT_EQ(DiagStream::level_from_name(""), 4);
}

}  // namespace
