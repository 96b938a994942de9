// Closing a module's control file after its section: a failing close names
// the control file in quotes and ends the run with 11; a good close says
// nothing.
#include "lateral/module_control_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/diag_capture.h"

namespace {

class ModuleControlFile : public ::testing::Test, protected DiagCapture {};

// The descriptor that the process holds open on `path`; -1 when none.
int descriptor_of(const std::string& path) {
  const std::string target = std::filesystem::canonical(path).string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto link = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && link.string() == target) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

TEST_F(ModuleControlFile, FailingCloseNamesTheControlFileInQuotes) {
  const std::string path = dir_.file("control.txt");
  std::ofstream(path) << "[SurfaceRoutingModel]\n1\n";
  ControlFile good;
  ASSERT_TRUE(good.open(path));
  EXPECT_EQ(thrown_code([&] { close_section_control_file(good, diag_, path); }), 0);
  EXPECT_EQ(console_.str().find("FATAL"), std::string::npos);

  // The descriptor closed under the stream: its close fails.
  ControlFile bad;
  ASSERT_TRUE(bad.open(path));
  const int fd = descriptor_of(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(thrown_code([&] { close_section_control_file(bad, diag_, path); }), 11);
  EXPECT_NE(console_.str().find("error closing control file \"" + path + "\""),
            std::string::npos)
      << console_.str();
}

}  // namespace
