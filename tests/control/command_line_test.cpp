/*
 * Feeds argument lists to parse_command_line and checks which options it recognises and which
 * positions it leaves as control files, with and without the topmodel flag.
 */
#include "control/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Puts a program name at index 0, so the expected control_files numbers are argv positions: the
// first listed argument is 1.
CommandLine parse(std::vector<const char*> args, bool topmodel = false) {
  args.insert(args.begin(), "prog");
  return parse_command_line(static_cast<int>(args.size()), args.data(), topmodel);
}

TEST(CommandLine, OptionsAndControlFiles) {
  const CommandLine cl = parse({"a.txt", "-diaglevel:warning", "b.txt", "-diagfile:d.xml", "-mode:"});
  EXPECT_EQ(cl.diag_level, 2);
  EXPECT_EQ(cl.diag_file, "d.xml");
  EXPECT_TRUE(cl.routing_only);  // an empty mode text still selects routing-only mode
  EXPECT_EQ(cl.control_files, (std::vector<int>{1, 3}));
}

TEST(CommandLine, LastOccurrenceCountsEarlierOnesAreControlFiles) {
  const CommandLine cl = parse({"-diagfile:a.xml", "-diagfile:b.xml", "-diaglevel:verbose"});
  EXPECT_EQ(cl.diag_file, "b.xml");
  EXPECT_EQ(cl.diag_level, 4);
  EXPECT_EQ(cl.control_files, (std::vector<int>{1}));
}

// The option text counts anywhere in an argument: run-dumpmode.txt and x-repairAfterDump are left
// out too, so just c at position 5 remains.
TEST(CommandLine, DumpOptionsAreNeverControlFiles) {
  const CommandLine cl = parse({"run-dumpmode.txt", "-dumpmode:5", "-closeAfterDump", "x-repairAfterDump", "c"});
  EXPECT_EQ(cl.control_files, (std::vector<int>{5}));
}

TEST(CommandLine, TopmodelKnowsOnlyTheDiagnosticsOptions) {
  const CommandLine cl = parse({"-mode:x", "-dumpmode", "-diaglevel:info", "c"}, true);
  EXPECT_FALSE(cl.routing_only);
  EXPECT_EQ(cl.diag_level, 3);
  EXPECT_EQ(cl.control_files, (std::vector<int>{1, 2, 4}));
}

}  // namespace
