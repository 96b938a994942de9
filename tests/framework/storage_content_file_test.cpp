#include "framework/storage_content_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "support/temp_dir.h"

namespace sc = storage_content;

namespace {

TEST(StorageContentFile, EveryProcessHasItsOwnFile) {
  EXPECT_EQ(sc::per_process_name("storage.txt", 0), "storage.txt_0");
  EXPECT_EQ(sc::per_process_name("out/state", 3), "out/state_3");
}

// A value written with round_trip and read back with "%lf" (the readers'
// format) is the same double, bit for bit, and the text is never longer than
// the 17 significant digits that always suffice.
TEST(StorageContentFile, ValuesReadBackExactly) {
  const double values[] = {0.0,
                           -0.0,
                           0.1,
                           1.0 / 3.0,
                           -2.0 / 3.0,
                           123456.789e10,
                           1e-300,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::lowest(),
                           std::nextafter(1.0, 2.0),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double v : values) {
    const std::string text = sc::round_trip(v);
    SCOPED_TRACE(text);
    double back = 12345;
    ASSERT_EQ(std::sscanf(text.c_str(), "%lf", &back), 1);
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0);
    char longest[64];
    std::snprintf(longest, sizeof longest, "%.17g", v);
    EXPECT_LE(text.size(), std::strlen(longest));
  }
  // Shortest: a value that six digits hold is written as six digits.
  EXPECT_EQ(sc::round_trip(0.1), "0.1");
  EXPECT_EQ(sc::round_trip(250), "250");
  double nan_back = 0;
  ASSERT_EQ(std::sscanf(sc::round_trip(std::nan("")).c_str(), "%lf", &nan_back), 1);
  EXPECT_TRUE(std::isnan(nan_back));
}

TEST(StorageContentFile, StoredParameterAgreesWithinTheRelativeTolerance) {
  const double inf = std::numeric_limits<double>::infinity();
  struct agree_case {
    double stored, control;
    bool agree;
  } cases[] = {
      {100, 100, true},
      {100, 100.0005, true},    // 5e-6 of the stored value
      {100, 99.9995, true},
      {100, 100.002, false},    // 2e-5
      {-4, -4.00008, false},
      {0, 0, true},
      {0, 1e-30, false},        // a stored 0 needs a control value of 0
      {1e-30, 0, false},
      {inf, inf, true},         // reciprocal of a recession constant of 0
      {inf, 5, false},
      {5, inf, false},
  };
  for (const agree_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " vs " + std::to_string(c.control));
    EXPECT_EQ(sc::values_agree(c.stored, c.control), c.agree);
  }
}

// Where the finder leaves the file: the text of the line after the section
// line, or "<not found>".
std::string after_section(const TempDir& dir, const std::string& content,
                          const std::string& key) {
  const std::string path = dir.write("storage", content);
  stdio_file f(std::fopen(path.c_str(), "rt"));
  if (!sc::find_section(f.get(), key)) return "<not found>";
  char line[256] = "";
  if (std::fgets(line, sizeof line, f.get()) == nullptr) return "";
  return line;
}

TEST(StorageContentFile, SectionStartsAtTheFirstLineContainingTheKey) {
  TempDir dir;
  const std::string long_line = std::string(3000, 'x') + "[snow_model]\n";
  struct find_case {
    const char* what;
    std::string content;
    std::string expected;
  } cases[] = {
      {"header", "[routing_model]\n1\n\n[snow_model]\n2 (n)\n", "2 (n)\n"},
      {"comment of another section", "[unsatzon_model]\n7 (no snow_model here)\n[snow_model]\n3\n",
       "[snow_model]\n"},
      {"header line without line end", "[routing_model]\n1\n[snow_model]", "<not found>"},
      {"key absent", "[routing_model]\n1\n\n", "<not found>"},
      {"empty file", "", "<not found>"},
      {"key in the second piece of a long line", long_line + "4\n", "4\n"},
      {"header as the last line with its line end", "a\n[snow_model]\n", ""},
  };
  for (const find_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(after_section(dir, c.content, "snow_model"), c.expected);
  }
}

// Files in dir other than the named ones (temporary files left behind).
std::vector<std::string> other_files(const TempDir& dir, std::vector<std::string> named) {
  std::vector<std::string> others;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (std::find(named.begin(), named.end(), name) == named.end()) others.push_back(name);
  }
  return others;
}

// The sections of the end of run go into a temporary file beside the
// storage file, the first writer's fresh, every later one's appended; the
// file under its own name stays the earlier run's until complete() renames
// the temporary file, with the permissions of a file created as usual.
TEST(StorageContentFile, SectionsTakeTheFileNameOnlyWhenComplete) {
  TempDir dir;
  const std::string path = dir.write("storage_0", "state of an earlier run\n");
  {
    sc::storage_file_writers writers;
    EXPECT_FALSE(writers.begun());
    for (const char* section : {"[routing_model]\n", "[unsatzon_model]\n", "[snow_model]\n"}) {
      stdio_file f = writers.open_section(path);
      ASSERT_TRUE(f);
      std::fputs(section, f.get());
      EXPECT_TRUE(writers.begun());
      f.reset();
      EXPECT_EQ(read_file(path), "state of an earlier run\n");
    }
    ASSERT_EQ(other_files(dir, {"storage_0"}).size(), 1u);
    EXPECT_EQ(writers.complete(), "");
    EXPECT_FALSE(writers.begun());
  }
  EXPECT_EQ(read_file(path), "[routing_model]\n[unsatzon_model]\n[snow_model]\n");
  EXPECT_EQ(other_files(dir, {"storage_0"}), std::vector<std::string>());
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            static_cast<std::filesystem::perms>(0666 & ~mask));
}

// A run that stops while it writes (a section that fails, an error after the
// sections) leaves the earlier file whole and no temporary file; a file
// that cannot be begun begins nothing.
TEST(StorageContentFile, AnEndStateNotCompletedLeavesTheEarlierFile) {
  TempDir dir;
  const std::string path = dir.write("storage_0", "state of an earlier run\n");
  {
    sc::storage_file_writers writers;
    stdio_file f = writers.open_section(path);
    ASSERT_TRUE(f);
    std::fputs("[routing_model]\nhalf a sect", f.get());
  }
  EXPECT_EQ(read_file(path), "state of an earlier run\n");
  EXPECT_EQ(other_files(dir, {"storage_0"}), std::vector<std::string>());

  sc::storage_file_writers fresh;
  EXPECT_FALSE(fresh.open_section(dir.file("no_such_dir/storage_0")));
  std::filesystem::create_directory(dir.file("storage_1"));
  EXPECT_FALSE(fresh.open_section(dir.file("storage_1")));
  EXPECT_FALSE(fresh.begun());
  EXPECT_EQ(other_files(dir, {"storage_0", "storage_1"}), std::vector<std::string>());

  // A file whose name is taken by a folder once its sections are written
  // cannot take its name: complete() names it and leaves nothing behind.
  sc::storage_file_writers late;
  ASSERT_TRUE(late.open_section(dir.file("storage_2")));
  std::filesystem::create_directories(dir.file("storage_2/inside"));
  EXPECT_EQ(late.complete().rfind(dir.file("storage_2") + " (", 0), 0u);
  EXPECT_EQ(other_files(dir, {"storage_0", "storage_1", "storage_2"}), std::vector<std::string>());
}

// A run that fails once it has begun its steps leaves, in place of each
// file it expected to write, a note that every reader recognises, also in
// place of an earlier run's whole file; a folder in the file's place stays.
// The file it read its own start state from (however the two paths name
// it) stays until the run begins its end state. A failed set-up (nothing
// expected) and a completed end leave the files.
TEST(StorageContentFile, AFailedRunLeavesANoteInPlaceOfItsFile) {
  TempDir dir;
  const std::string state = "[unsatzon_model]\n4 (number of subasins)\n";
  const std::string earlier = dir.write("storage_0", state);
  const std::string missing = dir.file("storage_1");
  const std::string folder = dir.file("storage_2");
  std::filesystem::create_directory(folder);
  const std::string read = dir.write("storage_3", state);
  const std::string read_as = (dir.path() / "." / "storage_3").string();
  const std::string copy = dir.write("storage_4", state);
  const auto is_note = [](const std::string& path) {
    return sc::failed_run_message(path) ==
           "the storage content file " + path +
               " holds no end state: the run that wrote it ended with the fatal error 65 "
               "before its end state was complete; start from the state of the run before it";
  };

  sc::refuse_end_state(65);
  EXPECT_EQ(read_file(earlier), state);
  EXPECT_EQ(sc::failed_run_message(earlier), "");

  // A completed end: the finished file takes the place of the note that
  // stood there while the end state was written.
  sc::expect_end_state(earlier, "");
  sc::end_state_begun();
  {
    sc::storage_file_writers writers;
    stdio_file f = writers.open_section(earlier);
    ASSERT_TRUE(f);
    std::fputs(state.c_str(), f.get());
    f.reset();
    EXPECT_EQ(writers.complete(), "");
  }
  sc::end_state_complete();
  sc::refuse_end_state(65);
  EXPECT_EQ(read_file(earlier), state);

  // In the steps: every file but the start state read becomes the note; a
  // copy of the start state elsewhere is another file.
  for (const std::string& path : {earlier, missing, folder}) sc::expect_end_state(path, "");
  sc::expect_end_state(read, read_as);
  sc::expect_end_state(copy, read);
  sc::refuse_end_state(65);
  for (const std::string& path : {earlier, missing, copy}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(is_note(path));
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(sc::find_section(f, "unsatzon_model"));
    std::fclose(f);
  }
  EXPECT_EQ(read_file(read), state);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(sc::failed_run_message(folder), "");
  EXPECT_EQ(sc::failed_run_message(dir.file("nothing_here")), "");

  // Once the end state is begun the start state read goes too; the next
  // run begins afresh.
  sc::expect_end_state(read, read_as);
  sc::end_state_begun();
  sc::refuse_end_state(65);
  EXPECT_TRUE(is_note(read));
  dir.write("storage_3", state);
  sc::expect_end_state(read, read);
  sc::refuse_end_state(65);
  EXPECT_EQ(read_file(read), state);
}

// From the moment the run begins its end state (its last step writes the
// end grids over those of the start state it read) until the finished file
// takes the name, each file expected holds a note, put there in one rename:
// a run killed in that time leaves a file that a warm start refuses, never
// the start state beside part of the end state; a run killed before leaves
// the start state whole.
TEST(StorageContentFile, TheEndStateBegunLeavesANoteUntilTheFinishedFile) {
  TempDir dir;
  const std::string state = "[unsatzon_model]\n4 (number of subasins)\n";
  const std::string read = dir.write("storage_0", state);
  const std::string earlier = dir.write("storage_1", state);
  const std::string missing = dir.file("storage_2");
  sc::expect_end_state(read, read);
  sc::expect_end_state(earlier, "");
  sc::expect_end_state(missing, "");
  EXPECT_EQ(read_file(read), state);
  sc::end_state_begun();
  for (const std::string& path : {read, earlier, missing}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(sc::failed_run_message(path),
              "the storage content file " + path +
                  " holds no end state: the run that wrote it stopped while it wrote its end "
                  "state (killed, or cancelled at once); start from the state of the run before it");
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(sc::find_section(f, "unsatzon_model"));
    std::fclose(f);
  }
  EXPECT_EQ(other_files(dir, {"storage_0", "storage_1", "storage_2"}), std::vector<std::string>());
  // Later calls (the end of the run after its last step) change nothing.
  dir.write("storage_2", state);
  sc::end_state_begun();
  EXPECT_EQ(read_file(missing), state);
  // A failure from now on leaves the note of its error.
  sc::refuse_end_state(26);
  EXPECT_EQ(read_file(read).rfind("[no end state] the run that wrote this file ended with the fatal "
                                  "error 26 before its end state was complete\n", 0), 0u);
  sc::end_state_complete();
}

// A storage content file that is a link to a file elsewhere (another run's
// folder) is replaced by the note, never written through: the file it
// pointed to keeps its state, whether the run fails or stops in its end.
TEST(StorageContentFile, ANoteReplacesALinkAndLeavesItsTarget) {
  TempDir dir;
  const std::string state = "[unsatzon_model]\n4 (number of subasins)\n";
  std::filesystem::create_directory(dir.file("first_half"));
  std::filesystem::create_directory(dir.file("second_half"));
  const std::string target = dir.write("first_half/storage_0", state);
  const std::string failed = dir.file("second_half/storage_0");
  const std::string stopped = dir.file("second_half/storage_1");
  std::filesystem::create_symlink(target, failed);
  std::filesystem::create_symlink(target, stopped);

  sc::expect_end_state(failed, "");
  sc::refuse_end_state(26);
  EXPECT_FALSE(std::filesystem::is_symlink(failed));
  EXPECT_NE(sc::failed_run_message(failed), "");
  EXPECT_EQ(read_file(target), state);

  sc::expect_end_state(stopped, stopped);
  sc::end_state_begun();
  EXPECT_FALSE(std::filesystem::is_symlink(stopped));
  EXPECT_NE(sc::failed_run_message(stopped), "");
  EXPECT_EQ(read_file(target), state);
  sc::end_state_complete();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("second_half"))) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"storage_0", "storage_1"}));
}

// A note that cannot be made for one of the files expected replaces none
// of them: the call names that file and the system's reason, the start
// state read stays whole (also once the run's failure is noted) and no
// temporary file is left. A folder in which no file can be made is named
// at the set-up.
TEST(StorageContentFile, ANoteThatCannotBeMadeReplacesNoFile) {
  TempDir dir;
  const std::string state = "[unsatzon_model]\n4 (number of subasins)\n";
  const std::string read = dir.write("storage_0", state);
  const std::string unplaceable = dir.file("missing/storage_1");
  // No temporary name fits beside a name this long.
  const std::string too_long = dir.file(std::string(250, 's'));
  EXPECT_EQ(sc::refused_folder(read), "");
  EXPECT_EQ(sc::refused_folder(too_long), dir.path().string() + " (File name too long)");
  EXPECT_EQ(sc::refused_folder(unplaceable), "");
  EXPECT_EQ(other_files(dir, {"storage_0"}), std::vector<std::string>());

  sc::expect_end_state(read, read);
  sc::expect_end_state(unplaceable, "");
  EXPECT_EQ(sc::end_state_begun(), unplaceable + " (No such file or directory)");
  EXPECT_EQ(read_file(read), state);
  sc::refuse_end_state(64);
  EXPECT_EQ(read_file(read), state);
  EXPECT_EQ(other_files(dir, {"storage_0"}), std::vector<std::string>());
}

// The note among a folder's files of one process (a set-up that failed on a
// grid there does not know its storage file yet); other processes' files
// and files without a note are passed over.
TEST(StorageContentFile, TheNoteOfAProcessIsFoundInItsFolder) {
  TempDir dir;
  const std::string state = "[unsatzon_model]\n4 (number of subasins)\n";
  dir.write("a_0", state);
  const std::string noted = dir.write(
      "storage_0", "[no end state] the run that wrote this file had begun its end state and not "
                   "completed it\n");
  dir.write("storage_1", state);
  EXPECT_EQ(sc::noted_file_in(dir.path().string(), 0), sc::failed_run_message(noted));
  EXPECT_NE(sc::noted_file_in(dir.path().string(), 0), "");
  EXPECT_EQ(sc::noted_file_in(dir.path().string(), 1), "");
  EXPECT_EQ(sc::noted_file_in(dir.file("missing"), 0), "");
}

}  // namespace
