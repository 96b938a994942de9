#include "framework/error_codes.h"

#include <gtest/gtest.h>

#include <string>

#include "support/diag_capture.h"

namespace {

class FatalHelper : public DiagCapture, public ::testing::Test {};

// One call writes the whole FATAL entry, strings and numbers included, and
// throws the code as an int, the type every caller catches.
TEST_F(FatalHelper, WritesOneFatalEntryAndThrowsTheCodeAsInt) {
  const std::string path = "in/a<b>.asc";
  const std::string console = expect_thrown(err::kGridOpen, [&] {
    fatal(diag_, err::kGridOpen, "error opening ", path, " (", 3, " tries)");
  });
  EXPECT_EQ(console, "error opening in/a<b>.asc (3 tries)\n");
  EXPECT_NE(xml().find("\t<line level=\"0\" description= \"error opening in/a&lt;b&gt;.asc (3 tries)\"/>\n"),
            std::string::npos)
      << xml();
  EXPECT_FALSE(diag_.entry_open());
}

}  // namespace
