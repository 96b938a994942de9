#include "framework/signals.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <csignal>
#include <limits>

namespace {

TEST(Signals, CtrlCSetsOneRequestAndIgnoresRepeatsUntilReinstalled) {
  clear_ctrl_c_request();
  install_ctrl_c_handler();
  std::raise(SIGINT);
  std::raise(SIGINT);  // ignored: the handler disarmed itself
  EXPECT_TRUE(take_ctrl_c_request());
  EXPECT_FALSE(take_ctrl_c_request());
  std::raise(SIGINT);  // still ignored
  EXPECT_FALSE(take_ctrl_c_request());
  install_ctrl_c_handler();
  std::raise(SIGINT);
  EXPECT_TRUE(take_ctrl_c_request());
}

// SIGTERM is recorded once per arrival for the time loop, and for good (no
// later control file runs).
TEST(Signals, SigtermRecordsARequestToFinish) {
  clear_termination_request();
  EXPECT_FALSE(termination_requested());
  install_terminate_handler();
  std::raise(SIGTERM);
  EXPECT_TRUE(take_termination_request());
  EXPECT_FALSE(take_termination_request());
  EXPECT_TRUE(termination_requested());
  std::raise(SIGTERM);  // the handler stays installed
  EXPECT_TRUE(take_termination_request());
  clear_termination_request();
  EXPECT_FALSE(termination_requested());
  std::signal(SIGTERM, SIG_DFL);
}

TEST(Signals, FloatingPointErrorsAreFoundByTheStatusFlags) {
  std::feclearexcept(FE_ALL_EXCEPT);
  EXPECT_FALSE(take_floating_point_error());
  volatile double zero = 0.0;
  volatile double r = 1.0 / zero;
  (void)r;
  EXPECT_TRUE(take_floating_point_error());
  EXPECT_FALSE(take_floating_point_error());  // cleared by the first test
  volatile double big = std::numeric_limits<double>::max();
  volatile double o = big * 10.0;
  (void)o;
  EXPECT_TRUE(take_floating_point_error());
}

}  // namespace
