/*
 * Checks how control files with $set definitions, symbol references and comments are turned into a
 * copy with .intern added to the name. The fixture writes a control text into a temporary
 * directory, runs compile_symbols on it and hands back either the copy's text or the thrown int,
 * while a string stream captures the console messages. Single lines go straight to
 * substitute_symbols with a hand-made symbol table. Later groups cover whole files, equal-value
 * warnings, fatal input, size limits and file errors.
 */
#include "control/control_preprocessor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diag_stream.h"
#include "support/temp_dir.h"

namespace {

// The dashed line that opens and closes an error report on the console and closes an equal-value
// warning.
const std::string kFrame(59, '-');

// A preprocessor writing to a captured console; files live in a fresh
// directory.
struct Preprocessor : ::testing::Test {
  // Declaration order matters here, since members are built from top to bottom: diag needs the
  // path from dir and, through environment(), the addresses of both streams, and pre needs diag.
  TempDir dir;
  std::ostringstream console;
  std::ostringstream errors;
  DiagStream diag{dir.file("diag.xml"), 4, environment()};
  ControlFilePreprocessor pre{diag};

  DiagStream::Environment environment() {
    DiagStream::Environment e;
    e.console = &console;
    e.errors = &errors;
    return e;
  }

  // Runs the preprocessor on a control file and returns the copy's text.
  std::string copy_of(const std::string& control_text) {
    const std::string name = dir.write("control.txt", control_text);
    const std::string copy = pre.compile_symbols(name);
    EXPECT_EQ(copy, name + ".intern");
    return read_file(copy);
  }

  // Runs the preprocessor and returns the thrown code (0 when none).
  int code_of(const std::string& control_text) {
    // Zero stands for a run without an error, which works because the codes expected in these
    // tests are all nonzero.
    try {
      copy_of(control_text);
    } catch (int code) {
      return code;
    }
    return 0;
  }

  // Counts in everything captured since the console was last cleared; the search resumes one
  // character after each hit, so overlapping matches count too.
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    const std::string all = console.str();
    for (std::size_t i = all.find(text); i != std::string::npos; i = all.find(text, i + 1)) ++n;
    return n;
  }
};

// ---------------------------------------------------------------- one line

struct LineCase {
  const char* line;
  const char* expected;
};

TEST_F(Preprocessor, SubstitutesOneLine) {
  // $name is listed twice to show that the first entry wins, and $n is the beginning of $name to
  // show that whole names are compared: "$n $name $n" gives "12 upper 12".
  const std::vector<ControlSymbol> symbols = {
      {"$dir", "/data/"}, {"$name", "upper"}, {"$n", "12"}, {"$name", "second"}, {"$e", ""}};
  // The "//" both ends a reference and disappears, so "$dir//soil.txt" becomes "/data/soil.txt".
  // Lines holding a definition keep their references and "//", but still lose a "#" comment.
  const LineCase cases[] = {
      {"plain text 1.5 // c\n", "plain text 1.5  c\n"},
      {"$dir//soil.txt\n", "/data/soil.txt\n"},
      {"file = $name;\n", "file = upper;\n"},  // ';' ends the reference and stays
      {"$n $name $n\n", "12 upper 12\n"},      // also at the very start of the text
      {"a//b\n", "ab\n"},
      {"a////b\n", "ab\n"},
      {"12 # note\n", "12\n"},
      {"12\t# note\n", "12\n"},
      {"12#note\n", "12\n"},       // the digit in front of '#' stays
      {"12   # note\n", "12  \n"}, // one blank goes with the comment
      {"12 # note", "12\n"},       // the comment cut ends the line
      {"#whole line\n", "#whole line\n"},
      {"x$e//y\n", "xy\n"},
      {"  $set $a = $dir // keep\n", "  $set $a = $dir // keep\n"},  // definitions stay as they are
      {"  $set $a = $dir # c\n", "  $set $a = $dir\n"},
      {"a\r\n", "a\r\n"},
  };
  for (const LineCase& c : cases) {
    std::string line = c.line;
    EXPECT_EQ(pre.substitute_symbols(line, 1, symbols), c.expected) << "line: " << c.line;
  }
}

TEST_F(Preprocessor, UndefinedReferenceInLineIsFatal17) {
  const std::vector<ControlSymbol> symbols = {{"$dir", "/data/"}};
  // A single slash or a comma does not end a name, so "$dir/soil.txt" and "$dir," do not match
  // $dir. Nor does the shorter $d, and a lone "$" is an error as well.
  for (const char* text : {"$dir/soil.txt\n", "x $d\n", "x $\n", "x $dir, y\n"}) {
    std::string line = text;
    try {
      pre.substitute_symbols(line, 7, symbols);
      ADD_FAILURE() << "no error for " << text;
    } catch (int code) {
      EXPECT_EQ(code, 17) << text;
    }
  }
  std::string line = "a $dir $x # c\n";
  EXPECT_THROW(pre.substitute_symbols(line, 7, symbols), int);
  // The text shown: comment cut, the references left of the bad one replaced.
  EXPECT_NE(console.str().find("\n" + kFrame + "\npossible error in control file!\nundefined symbol at line 7:\n"
                               "a /data/ $x\n\n\n" + kFrame + "\n"),
            std::string::npos)
      << console.str();
}

// ---------------------------------------------------------------- whole files

TEST_F(Preprocessor, FileWithoutSymbolsCommentsAndJoinsIsCopiedUnchanged) {
  // Covers what a copy could easily damage: a CRLF ending, an empty line, blanks and a tab, and a
  // last line that must not gain a line end.
  const std::string text = "[model_time]\n0 1 1 2000\r\n\n  tab\there ; x = 1;\nlast line without end";
  EXPECT_EQ(copy_of(text), text);
}

TEST_F(Preprocessor, WritesTheInternCopy) {
  const std::string control =
      "# Example basin\n"
      "$set $dir = /data/basin/\n"
      "$set $out = $dir//output/   # derived from $dir\n"
      "$set $ext = .asc\n"
      "  $set $ind = 3   # indented definitions are copied\n"
      "    # indented comment\n"
      "[input]\n"
      "$dir//dem$ext 1 # elevation\n"
      "$out//runoff.stat\n"
      "key = $ext;\n"
      "12#note\n"
      "http://host/x\n"
      "\n"
      "[end]\n";
  // Definitions and "#" comments that start in the first column leave no line behind, while
  // indented ones do. $out was stored as /data/basin/output/ when it was defined, so
  // "$out//runoff.stat" needs no second round of substitution. The "//" rule also applies to the
  // URL.
  const std::string expected =
      "  $set $ind = 3  \n"
      "   \n"
      "[input]\n"
      "/data/basin/dem.asc 1\n"
      "/data/basin/output/runoff.stat\n"
      "key = .asc;\n"
      "12\n"
      "http:host/x\n"
      "\n"
      "[end]\n";
  EXPECT_EQ(copy_of(control), expected);
  EXPECT_NE(console.str().find("compiling symbols in control file " + dir.file("control.txt") + "\n"),
            std::string::npos);
}

TEST_F(Preprocessor, DefinitionsAreValidFromTheirLineOnAndFirstNameWins) {
  EXPECT_EQ(copy_of("$set $a = x\n$set $b = $a//y\n$set $a = z\nv $a $b\n"), "v x xy\n");
  // Lines are substituted with the whole table, values only with the symbols
  // defined above them.
  EXPECT_EQ(copy_of("v $a\n$set $a = 1\n"), "v 1\n");
  EXPECT_EQ(code_of("$set $b = $a\n$set $a = 1\n"), 17);
}

TEST_F(Preprocessor, CommentedOutDefinitionDefinesNothing) {
  // The indented comment leaves one blank of its two, because the cut takes one blank with it; the
  // comment in the first column leaves no line.
  EXPECT_EQ(copy_of("  #$set $a = old\n$set $a = new\n# $set $a = older\nv $a\n"), " \nv new\n");
  EXPECT_EQ(copy_of("$set $a = 5#note\nv $a\n"), "v 5\n");
  EXPECT_EQ(code_of("  # $set $a = old\nv $a\n"), 17);
}

TEST_F(Preprocessor, ReplacesAnOlderCopy) {
  // The old copy is far longer than the new one, so any text left over from it would show up
  // behind "a".
  dir.write("control.txt.intern", std::string(5000, 'x'));
  EXPECT_EQ(copy_of("a\n"), "a\n");
}

TEST_F(Preprocessor, PreprocessControlFileOnOneProcess) {
  const std::string name = dir.write("c.txt", "$set $a = 1\nv $a\n");
  EXPECT_EQ(preprocess_control_file(diag, name), name + ".intern");
  EXPECT_EQ(read_file(name + ".intern"), "v 1\n");
}

// ---------------------------------------------------------------- equal values

struct EqualCase {
  const char* control;
  // Expected number of warnings, one for each pair of symbols with the same value.
  std::size_t reports;
};

TEST_F(Preprocessor, ReportsSymbolsWithEqualValues) {
  // Equal numbers are not reported, nor are nan and a text with Inf inside it. Three symbols with
  // the value upper make three pairs: a-b, a-c and b-c.
  const EqualCase cases[] = {
      {"$set $a = 1\n$set $b = 1\n", 0},        // numbers
      {"$set $a = 1e3\n$set $b = 1e3\n", 0},
      {"$set $a = nan\n$set $b = nan\n", 0},
      {"$set $a = xInfx\n$set $b = xInfx\n", 0},
      {"$set $a = upper\n$set $b = lower\n", 0},
      {"$set $a = 12ab\n$set $b = 12ab\n", 1},  // not wholly a number
      {"$set $a = upper\n$set $b = upper\n$set $c = upper\n", 3},
  };
  for (const EqualCase& c : cases) {
    // Without this, warnings of earlier cases would be counted again.
    console.str("");
    copy_of(c.control);
    EXPECT_EQ(count("possible error in control file!\ncontent of symbol"), c.reports) << c.control;
  }
}

TEST_F(Preprocessor, EqualValueReportNamesEarlierAndNewSymbol) {
  // The values are compared after substitution: $b is written as $a, but is reported because it
  // resolves to x.
  EXPECT_EQ(copy_of("$set $a = x\n$set $b = $a\nv $b\n"), "v x\n");
  const std::string report = "\n------------------------ WARNING --------------------------"
                             "\npossible error in control file!\n"
                             "content of symbol $a is the same as symbol $b, \n (which is: x).\n"
                             "this may lead to collusions!\n" + kFrame + "\n";
  EXPECT_NE(console.str().find(report), std::string::npos) << console.str();
}

// ---------------------------------------------------------------- bad input

struct BadCase {
  // An owning string, since several cases build their long lines at run time; message needs to be
  // just a part of the console text.
  std::string control;
  const char* message;
};

TEST_F(Preprocessor, BadControlFilesAreFatal17) {
  std::string many;
  for (int i = 1; i <= 2000; ++i) many += "$set $s" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  // The length cases go just past or well past a limit: 2399 letters plus the line end make 2400
  // characters, and two 200-character values make 400, over the 299 for a value. With many more
  // repeats, the line limit is reported instead of the value limit.
  const BadCase cases[] = {
      {"a\nx $y\n", "undefined symbol at line 2:\n x $y\n\n\n"},
      {"$set $a = $b\n", "undefined symbol at line 1:\n$b\n\n"},
      {"$set $a = $a//x\n", "symbol $a refers to itself at line 1:\n$a//x\n"},
      // values that keep "$set" are not substituted; a chain through them ends
      {"$set $set = $set\n$set $b = $set\nv $b\n", "symbol $set refers to itself at line 3:"},
      {"$set $a = $b;$set\n$set $b = $a;$set\nv $a\n", "symbol $a refers to itself at line 3:"},
      {"$set $a = 1\n$set $b =\n", "incomplete symbol definition"},
      {"x\n" + std::string(2399, 'a') + "\n", "line longer than 2399 characters (line end included) at line 2:"},
      {std::string(2400, 'a'), "line longer than 2399 characters (line end included) at line 1:"},
      {"$set $a = " + std::string(299, 'v') + "\n" + std::string(2380, 'a') + " $a\n",
       "line longer than 2400 characters after symbol substitution at line 2:"},
      {"$set $a = " + std::string(200, 'v') + "\n$set $b = $a//$a\n",
       "value of symbol $b longer than 299 characters at line 2:"},
      {"$set $a = " + std::string(200, 'v') + "\n$set $b = $a//$a//$a//$a//$a//$a//$a//$a//$a//$a//$a//$a\n",
       "line longer than 2400 characters after symbol substitution at line 2:"},
      {"$set $" + std::string(299, 'n') + " = 1\n", "symbol name longer than 299 characters at line 1:"},
      {many, "more than 1999 symbols defined at line 2000:"},
  };
  for (const BadCase& c : cases) {
    console.str("");
    EXPECT_EQ(code_of(c.control), 17) << c.message;
    EXPECT_NE(console.str().find(c.message), std::string::npos) << c.message << "\n--- console\n" << console.str();
  }
}

TEST_F(Preprocessor, LimitsThemselvesAreAccepted) {
  std::string many;
  for (int i = 1; i <= 1999; ++i) many += "$set $s" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  EXPECT_EQ(copy_of(many + "v $s1999\n"), "v 1999\n");
  // With the line end, or with the final b on the unterminated last line, each line is 2399
  // characters long, the most that is accepted.
  const std::string longest(2398, 'a');
  EXPECT_EQ(copy_of(longest + "\n" + longest + "b"), longest + "\n" + longest + "b");
  // The dollar sign counts towards the name: 1 + 298 gives the permitted 299.
  const std::string name = "$" + std::string(298, 'n');
  const std::string value(299, 'v');
  // The substituted line reaches the limit exactly.
  EXPECT_EQ(copy_of("$set " + name + " = " + value + "\n" + std::string(2099, 'a') + name + "\n"),
            std::string(2099, 'a') + value + "\n");
}

TEST_F(Preprocessor, FileErrors) {
  // ADD_FAILURE is what makes a missing error visible; without it a call that returns normally
  // would skip the catch block and the test would pass.
  try {
    pre.compile_symbols(dir.file("missing.txt"));
    ADD_FAILURE();
  } catch (int code) {
    EXPECT_EQ(code, 28);
  }
  EXPECT_NE(console.str().find("error opening " + dir.file("missing.txt") + "\n"), std::string::npos);

  try {
    // A directory in place of the control file must give the same code as a missing file.
    pre.compile_symbols(dir.path().string());
    ADD_FAILURE();
  } catch (int code) {
    EXPECT_EQ(code, 28);
  }

  // The copy cannot be created where a directory of its name stands.
  const std::string name = dir.write("c.txt", "a\n");
  std::filesystem::create_directory(name + ".intern");
  try {
    pre.compile_symbols(name);
    ADD_FAILURE();
  } catch (int code) {
    EXPECT_EQ(code, 28);
  }
  // The message has to name the copy, which shows that the control file itself was opened and the
  // output failed.
  EXPECT_NE(console.str().find("error opening " + name + ".intern\n"), std::string::npos) << console.str();
}

TEST_F(Preprocessor, FullDeviceIsACloseError) {
  // A copy that cannot be stored must not pass for written. The copy
  // replaces a link of its name, so the full device is a file size limit
  // of a child process: its writes beyond 4 KiB fail (EFBIG), as on a full
  // disk.
  std::string lines;
  // 1000 lines of 100 characters give 100000 bytes, far beyond the 4096 allowed in the child.
  for (int i = 0; i < 1000; ++i) lines += std::string(99, 'a') + "\n";
  const std::string name = dir.write("c.txt", lines);
  const pid_t child = ::fork();
  // Stops here if the fork failed, because waitpid with -1 would wait for any child.
  ASSERT_GE(child, 0);
  // The child must leave through _exit on every path it takes here, so that it neither runs the
  // fixture's destructors nor goes on with the remaining tests.
  if (child == 0) {
    // The default action of SIGXFSZ ends the process; when it is ignored, the write returns an
    // error that the preprocessor can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both lowered, which an unprivileged process cannot undo, so this
    // must stay in the child.
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    int outcome = 1;  // 1: no error; 2: another code or message
    try {
      pre.compile_symbols(name);
    } catch (int code) {
      // The message is checked here because the child has its own copy of console, which the
      // parent cannot see; the exit status carries the result back.
      outcome = code == 11 && console.str().find("error closing " + name + ".intern\n") !=
                                  std::string::npos
                    ? 0
                    : 2;
    }
    ::_exit(outcome);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status to compare, so that case fails here.
  ASSERT_TRUE(WIFEXITED(status));
  // Status 3 means that the size limit could not be set and the copy was not tried.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the copy passed for written; 2: another code or message";
}

}  // namespace
