/*
 * Tests the exchange of commands with a partner program through small text files. A command word
 * in a file's first line is turned into a run state; the wait polls for the file, starts from the
 * state it was given and returns the new one. Ctrl-C and SIGTERM reach the wait through
 * process-wide request flags, which the fixture clears so that one test can't disturb the next.
 * Writing goes through a temporary file that is renamed to the target. Partners are played by
 * threads that deliver their file after a delay.
 */
#include "control/sync_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "framework/error_codes.h"
#include "framework/signals.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The start state 7 is none of the states 0 to 3 that a command sets, so a 7 in the result proves
// that the line changed nothing.
struct CommandCase {
  const char* line;
  int expected;  // from a state of 7 (7: unchanged)
};

TEST(SyncCommand, WordBehindTheFirstCommandSetsTheState) {
  // The word behind "Command=" is searched for known names, not compared as a whole, so the order
  // of the tests matters. "SaveAndContinue" also contains "Continue" and must still give 3. A
  // blank or "-" ends the word, an underscore does not.
  const CommandCase cases[] = {
      {"Command=SaveAndContinue;", 3},
      {"Command=Continue;", 0},
      {"Command=Finish;", 1},
      {"Command=StopWithoutSaving;", 2},
      {"Command=FinishNow;", 1},                    // the word contains "Finish"
      {"Command= Finish;", 7},                      // empty word
      {"Command=", 7},
      {"Command=Pause;", 7},                        // no known command
      {"Finish", 7},                                // no "Command="
      {"step 12 Command=Finish; Command=Continue;", 1},  // the first one counts
      {"Command=StopWithoutSaving_Continue", 0},    // "Continue" is tested first
      {"Command=Finish-now", 1},                    // the word ends at "-"
      {"command=Finish;", 7},                       // case matters
  };
  for (const CommandCase& c : cases) {
    EXPECT_EQ(sync_command_state(c.line, 7), c.expected) << c.line;
  }
}

class SyncFiles : public ::testing::Test {
 protected:
  // The request flag belongs to the process and not to this object, so a Ctrl-C left over from an
  // earlier test would open the menu in the next wait.
  SyncFiles() : diag_(dir_.file("diag.xml"), 4, env()) { clear_ctrl_c_request(); }
  ~SyncFiles() override {
    // Both flags are cleared at the end as well, because a test may leave a SIGTERM request
    // standing.
    clear_ctrl_c_request();
    clear_termination_request();
  }
  DiagStream::Environment env() {
    DiagStream::Environment e;
    e.console = &console_;
    e.errors = &errors_;
    return e;
  }
  // Writes a file after a delay, from another thread.
  std::thread write_later(const std::string& path, const std::string& content, int ms) {
    // Captures by value: the thread runs on after this function has returned, when references to
    // its parameters would be dead.
    return std::thread([=] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      // Written under another name and renamed, as a partner should.
      std::ofstream(path + ".part") << content;
      // The unnamed stream is closed at the end of its statement, so the content is complete
      // before the rename. Writing straight to the final name could let the wait see an empty
      // first line.
      fs::rename(path + ".part", path);
    });
  }
  // Names of the files in the directory that begin with the temporary prefix.
  int temporaries(const std::string& directory) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(directory)) {
      if (e.path().filename().string().rfind(kSyncTemporaryPrefix, 0) == 0) ++n;
    }
    return n;
  }

  TempDir dir_;
  std::ostringstream console_;
  std::ostringstream errors_;
  // Declared last because members are built in this order: the stream gets its path from dir_ and
  // keeps pointers to the two string streams, so these must exist first and be destroyed after it.
  DiagStream diag_;
};

TEST_F(SyncFiles, ExistingFileIsReadAtOnceAndLeftInPlace) {
  const std::string sync = dir_.write("partner.sync", "Command=StopWithoutSaving;\nrest");
  // An empty stream stands in for the keyboard; it is read only when a Ctrl-C opens the menu.
  std::istringstream no_answer;
  EXPECT_EQ(wait_for_sync_file(diag_, sync, 10000, 0, no_answer), 2);
  EXPECT_TRUE(fs::exists(sync));
  // One entry: name, "..." and "found it! ".
  EXPECT_NE(console_.str().find("waiting for external synchronisation file " + sync +
                                "...found it! "),
            std::string::npos)
      << console_.str();
}

TEST_F(SyncFiles, OnlyTheFirstLineUpToItsLimitCounts) {
  std::istringstream no_answer;
  const std::string second = dir_.write("second.sync", "nothing here\nCommand=Finish;\n");
  EXPECT_EQ(wait_for_sync_file(diag_, second, 1, 0, no_answer), 0);
  const std::string empty = dir_.write("empty.sync", "");
  EXPECT_EQ(wait_for_sync_file(diag_, empty, 1, 3, no_answer), 3);
  // 2399 characters come before the command, which lies beyond the part of the line that is looked
  // at.
  const std::string late = dir_.write("late.sync", std::string(2399, 'x') + "Command=Finish;");
  EXPECT_EQ(wait_for_sync_file(diag_, late, 1, 0, no_answer), 0);
  // "Command=Finish;" has 15 characters, so the line is 2384 + 15 = 2399 long and the command is
  // still read whole.
  const std::string fits = dir_.write("fits.sync", std::string(2384, 'x') + "Command=Finish;");
  EXPECT_EQ(wait_for_sync_file(diag_, fits, 1, 0, no_answer), 1);
}

TEST_F(SyncFiles, WaitsUntilThePartnerWritesTheFile) {
  const std::string sync = dir_.file("partner.sync");
  std::istringstream no_answer;
  std::thread partner = write_later(sync, "Command=SaveAndContinue;", 80);
  const auto start = std::chrono::steady_clock::now();
  const int state = wait_for_sync_file(diag_, sync, 5, 0, no_answer);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before any early exit is possible: destroying a thread that is still joinable ends the
  // program.
  partner.join();
  EXPECT_EQ(state, 3);
  // The clock starts after the thread does, so part of the 80 ms may already have passed; 70
  // leaves room for that.
  EXPECT_GE(waited, std::chrono::milliseconds(70));
}

TEST_F(SyncFiles, ZeroIntervalPollsWithoutPausing) {
  const std::string sync = dir_.file("partner.sync");
  std::istringstream no_answer;
  std::thread partner = write_later(sync, "Command=Continue;", 30);
  // Starts from state 1, so the 0 can only come from the file's Continue.
  EXPECT_EQ(wait_for_sync_file(diag_, sync, 0, 1, no_answer), 0);
  partner.join();
}

// A SIGTERM gives up a wait for a file that never comes, even with a long
// interval between the tries; a file that is there is still read.
TEST_F(SyncFiles, SigtermEndsTheWaitUnlessTheFileIsThere) {
  const std::string sync = dir_.file("never.sync");
  std::istringstream no_answer;
  // Must come before the thread is started: without the handler SIGTERM would end the test
  // program.
  install_terminate_handler();
  std::thread signaller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::raise(SIGTERM);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_sync_file(diag_, sync, 600000, 0, no_answer), kSyncWaitTerminated);
  signaller.join();
  // A generous bound that only has to be shorter than the interval: the wait must notice the
  // request during its pause and not at the end of it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));
  EXPECT_NE(console_.str().find("given up: SIGTERM received"), std::string::npos) << console_.str();

  const std::string there = dir_.file("there.sync");
  std::ofstream(there) << "Command=Finish;";
  // The SIGTERM request is still set here. The file's state 1 comes back because the wait looks
  // for the file before it gives up.
  EXPECT_EQ(wait_for_sync_file(diag_, there, 600000, 0, no_answer), 1);
}

TEST_F(SyncFiles, CtrlCWhileWaitingAnswerTwoCancelsWithCode98) {
  const std::string sync = dir_.file("never.sync");
  install_ctrl_c_handler();
  // Raised in this thread before the wait begins, so the request is certain to be pending when the
  // wait first looks. The handler has to be in place, or SIGINT would end the program.
  std::raise(SIGINT);
  std::istringstream answer("2\n");
  try {
    wait_for_sync_file(diag_, sync, 1, 0, answer);
    ADD_FAILURE() << "no exception";
  } catch (int code) {
    EXPECT_EQ(code, 98);
  }
  const std::string text = console_.str();
  EXPECT_NE(text.find("Ctrl-C pressed while waiting for " + sync +
                      "\nCancel the model? \n0 = no (continue)\n2 = cancel now without saving "
                      "buffers!\n\nchoose one of the above options: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Exception in Modellapplication::WaitForFile() caught!"), std::string::npos);
}

TEST_F(SyncFiles, CtrlCWhileWaitingAnswerZeroWaitsOnAndOthersAreKept) {
  struct MenuCase {
    const char* answer;
    const char* command;  // first line of the file
    int expected;
  };
  const MenuCase cases[] = {
      {"0\n", "", 0},                   // go on waiting
      {"x\n", "", 0},                   // not a digit: 0
      {"7\n", "", 0},                   // above 3: 0
      {"3\n", "no command", 3},         // kept: flush in this step
      {"1\n", "Command=Continue;", 0},  // the file's command replaces it
      {"", "", 1},                      // end of input: finish after the step
  };
  // The menu answer becomes the state with which the wait goes on, and the file's first line may
  // then replace it. Answer 3 survives "no command", while answer 1 gives way to Continue.
  for (const MenuCase& c : cases) {
    const std::string sync = dir_.file("partner.sync");
    // The file of the previous round would otherwise be found at once, before the partner has
    // written the new one.
    fs::remove(sync);
    install_ctrl_c_handler();
    std::raise(SIGINT);
    std::istringstream answer(c.answer);
    std::thread partner = write_later(sync, c.command, 40);
    EXPECT_EQ(wait_for_sync_file(diag_, sync, 2, 0, answer), c.expected) << c.answer;
    partner.join();
    // The request must be used up by the menu, or the same Ctrl-C would be asked about again
    // later.
    EXPECT_FALSE(take_ctrl_c_request());  // the wait answered the request
  }
}

TEST_F(SyncFiles, WriteLeavesExactlyTheTextAndNoTemporary) {
  fs::create_directories(dir_.file("exchange"));
  const std::string target = dir_.file("exchange/run.sync");
  // The old text is longer than the new one, so writing over it in place without cutting it off
  // would leave a visible tail.
  dir_.write("exchange/run.sync", "old content that is longer");
  write_sync_file(diag_, target, "Command=Continue;");
  EXPECT_EQ(read_file(target), "Command=Continue;");
  EXPECT_EQ(temporaries(dir_.file("exchange")), 0);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits. With 0644 the file can be read by a partner that runs under
  // another user.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(SyncFiles, WriteNeverFollowsALinkWithTheTemporaryName) {
  const std::string victim = dir_.write("victim.txt", "keep");
  // The link bears the bare temporary prefix as its name and points to a file with content.
  // Opening that name for writing would overwrite the link's target.
  fs::create_symlink(victim, dir_.file(kSyncTemporaryPrefix));
  write_sync_file(diag_, dir_.file("run.sync"), "Command=Finish;");
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(dir_.file("run.sync")), "Command=Finish;");
}

TEST_F(SyncFiles, WriteFailuresAreFatalWithCode18) {
  // A directory that does not exist: no temporary file can be made.
  try {
    write_sync_file(diag_, dir_.file("missing/run.sync"), "Command=Continue;");
    ADD_FAILURE() << "no exception";
  } catch (int code) {
    EXPECT_EQ(code, err::kFileWrite);
  }
  EXPECT_NE(console_.str().find("error writing synchronisation file " + dir_.file("missing/run.sync")),
            std::string::npos)
      << console_.str();

  // The target is a directory: the rename fails and the temporary is removed.
  fs::create_directories(dir_.file("blocked/run.sync"));
  // An entry inside makes the target a directory that is not empty, which a rename can't replace.
  fs::create_directories(dir_.file("blocked/run.sync/x"));
  try {
    write_sync_file(diag_, dir_.file("blocked/run.sync"), "Command=Continue;");
    ADD_FAILURE() << "no exception";
  } catch (int code) {
    EXPECT_EQ(code, err::kFileWrite);
  }
  EXPECT_EQ(temporaries(dir_.file("blocked")), 0);
}

TEST_F(SyncFiles, FinishWritesTheFileAndItsDoneCopy) {
  const std::string target = dir_.file("run.sync");
  write_finish_sync_files(diag_, target);
  EXPECT_EQ(read_file(target), "Command=Finish;");
  // The copy has the same text under the target's name plus "_Done", and the target itself
  // remains.
  EXPECT_EQ(read_file(target + "_Done"), "Command=Finish;");
}

}  // namespace
