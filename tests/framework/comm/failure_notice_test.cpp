#include "framework/comm/failure_notice.h"

#include <gtest/gtest.h>

namespace {

using comm::notice::can_complete;
using comm::notice::operation;
using comm::notice::posted_counts;
using kind = operation::kind;

// Process 1 failed after posting 4 collective operations, 2 messages to
// the waiting process and receives for 3 messages from it.
TEST(FailureNotice, OnlyAWaitThatTheFailedProcessNeverJoinedEnds) {
  const posted_counts posted{4, 2, 3};
  struct Case {
    operation op;
    bool completes;
  };
  const Case cases[] = {
      {{kind::collective, -1, 4}, true},   // it joined the one this process waits in
      {{kind::collective, -1, 5}, false},  // it never joins the next one
      {{kind::recv, 1, 2}, true},          // its second message was sent
      {{kind::recv, 1, 3}, false},         // its third never is
      {{kind::send, 1, 3}, true},          // its receive for the third was posted
      {{kind::send, 1, 4}, false},
      {{kind::recv, 2, 99}, true},         // another process's messages are not its
      {{kind::send, 0, 99}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(can_complete(c.op, 1, posted), c.completes)
        << static_cast<int>(c.op.what) << " peer " << c.op.peer << " #" << c.op.sequence;
  }
}

}  // namespace
