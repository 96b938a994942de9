// Opening a file that a run writes from its start: a link in its place is
// replaced, never written through; a plain file is written in place.
#include "framework/output_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// True only when the open, the whole write and the close succeed. The close stands first in the
// return so that it also runs after a short write, and because buffered bytes may fail only when
// they are flushed there.
bool write_text(const std::string& path, const std::string& text) {
  std::FILE* f = output_file::open(path, "w");
  if (f == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written;
}

// Uses lstat, so a link reports its own inode and not its target's; 0 means the lookup failed.
ino_t inode_of(const std::string& path) {
  struct stat s {};
  return ::lstat(path.c_str(), &s) == 0 ? s.st_ino : 0;
}

// Counts the hard links of the entry itself, without following a symbolic link. A missing path
// gives 0, so a comparison with 1 also proves that the entry exists.
nlink_t links_of(const std::string& path) {
  struct stat s {};
  return ::lstat(path.c_str(), &s) == 0 ? s.st_nlink : 0;
}

}  // namespace

TEST(OutputFile, ALinkInTheFilesPlaceIsReplacedAndItsTargetKept) {
  struct link_case {
    const char* name;
    // Puts a link at path to the file target (which holds "part 1").
    std::function<void(const std::string& target, const std::string& path)> make;
  };
  const link_case cases[] = {
      {"symbolic link", [](const std::string& target, const std::string& path) {
         fs::create_symlink(target, path);
       }},
      {"relative symbolic link", [](const std::string& target, const std::string& path) {
         // The bare file name resolves against the folder of the link, which works because both
         // files lie directly in the same temporary folder.
         fs::create_symlink(fs::path(target).filename(), path);
       }},
      {"hard link", [](const std::string& target, const std::string& path) {
         fs::create_hard_link(target, path);
       }},
  };
  for (const link_case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.write("part_1.bin", "part 1");
    const std::string path = dir.file("state.bin");
    c.make(target, path);

    ASSERT_TRUE(write_text(path, "part 2"));
    EXPECT_FALSE(fs::is_symlink(path));
    // This check matters for the hard link, which is_symlink never reports: target and path share
    // one inode with count 2 until path gets a file of its own.
    EXPECT_EQ(links_of(path), 1u);
    EXPECT_EQ(read_file(path), "part 2");
    EXPECT_EQ(read_file(target), "part 1");
    EXPECT_EQ(links_of(target), 1u);
  }
}

TEST(OutputFile, ALinkThatLeadsNowhereMakesNoFileWhereItLeads) {
  TempDir dir;
  const std::string target = dir.file("missing.bin");
  const std::string path = dir.file("state.bin");
  fs::create_symlink(target, path);
  ASSERT_TRUE(write_text(path, "part 2"));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_file(path), "part 2");
  // Opening through the dangling link with mode "w" would have created this file.
  EXPECT_FALSE(fs::exists(target));
}

TEST(OutputFile, APlainFileIsWrittenInPlace) {
  TempDir dir;
  // Longer than the text written next, so a missing truncation would leave a visible tail behind
  // "new".
  const std::string path = dir.write("state.bin", "a longer earlier content");
  const ino_t before = inode_of(path);
  ASSERT_TRUE(write_text(path, "new"));
  EXPECT_EQ(inode_of(path), before);
  EXPECT_EQ(read_file(path), "new");
  // A file that is not there is made.
  ASSERT_TRUE(write_text(dir.file("fresh.bin"), "fresh"));
  EXPECT_EQ(read_file(dir.file("fresh.bin")), "fresh");
}

TEST(OutputFile, AFolderInTheFilesPlaceStaysAndTheOpenFails) {
  TempDir dir;
  const std::string path = dir.file("state.bin");
  // (A folder has more than one name: its own entry and its ".".)
  fs::create_directory(path);
  errno = 0;
  EXPECT_EQ(output_file::open(path, "w"), nullptr);
  EXPECT_NE(errno, 0);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(output_file::remove_link(path));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(OutputFile, ALinkThatCannotBeRemovedIsAFileThatCannotBeOpened) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes links in any folder";
  TempDir dir;
  const std::string target = dir.write("part_1.bin", "part 1");
  fs::create_directory(dir.file("state"));
  const std::string path = dir.file("state/state.bin");
  fs::create_symlink(target, path);
  // Without write permission the link cannot be removed, while read and execute still let the
  // checks below look it up. The target stays writable, so falling back to writing through the
  // link would succeed and be noticed.
  fs::permissions(dir.file("state"), fs::perms::owner_read | fs::perms::owner_exec);
  errno = 0;
  EXPECT_EQ(output_file::open(path, "w"), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read_file(target), "part 1");
  // Deleting the link during cleanup needs write permission on its folder again. The checks above
  // are EXPECT, not ASSERT, so a failure still reaches this line.
  fs::permissions(dir.file("state"), fs::perms::owner_all);
}
