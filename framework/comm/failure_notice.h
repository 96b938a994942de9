// When a failure notice may end a wait.
//
// A process that fails tells every other process what it had posted before
// it stopped: its number of collective operations on the world
// communicator, and the point-to-point messages it had posted to and from
// the receiver. A process that waits for some operations ends its wait on
// the notice only when one of them can never complete: a collective
// operation the failing process had not joined, a message from it that it
// had not sent, a message to it that it had not posted a receive for. Every
// other wait goes on until it completes (the failing process keeps the MPI
// library going while it waits for the others to fail too), so a process
// that passed a point together with the failing one always reaches what
// comes next, its own error included, whatever the machine's load.
#pragma once

#include <cstdint>

namespace comm::notice {

// What the failing process had posted when it failed, seen from one peer.
struct posted_counts {
  std::int64_t collectives = 0;
  std::int64_t sends_to_peer = 0;
  std::int64_t recvs_from_peer = 0;
};

// One operation a process waits for: a collective operation, or a message
// to or from peer; sequence counts the operations of that kind (for
// messages: with that peer and in that direction) posted by the waiting
// process, from 1.
struct operation {
  enum class kind { collective, send, recv };
  kind what = kind::collective;
  int peer = -1;
  std::int64_t sequence = 0;
};

// True when op can still complete although process `failed` stopped after
// posting `posted`.
constexpr bool can_complete(const operation& op, int failed, const posted_counts& posted) {
  switch (op.what) {
    case operation::kind::collective:
      return posted.collectives >= op.sequence;
    case operation::kind::send:
      return op.peer != failed || posted.recvs_from_peer >= op.sequence;
    case operation::kind::recv:
      return op.peer != failed || posted.sends_to_peer >= op.sequence;
  }
  return true;
}

}  // namespace comm::notice
