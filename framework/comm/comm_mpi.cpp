// MPI implementation of the communication layer (C interface of MPI).
#include <mpi.h>
#include <omp.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <cstddef>
#include <thread>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/comm/exact_sum.h"
#include "framework/comm/failure_notice.h"
#include "framework/signals.h"

namespace comm {

namespace {
bool started_here = false;
MPI_Datatype zone_record_type = MPI_DATATYPE_NULL;
MPI_Datatype river_exchange_record_type = MPI_DATATYPE_NULL;
MPI_Op river_exchange_sum = MPI_OP_NULL;
MPI_Datatype flag_sum_type = MPI_DATATYPE_NULL;
// A communicator of its own for the agreement before an abort, so that it
// never meets a collective operation of the run.
MPI_Comm abort_comm = MPI_COMM_NULL;
// A failing process waits until every process has come to its end too
// (process 0 after writing its tables), however long that takes while the
// others work. It gives up only when no process has shown a sign of work
// for this long: a process stuck outside every wait of this layer (or
// stopped) must not hold the job for ever, and a working process shows a
// sign at every operation with the others and every file it writes, so a
// pause of a busy node (seconds, rarely a minute) never reaches the bound.
// (A test builds the layer with a bound of a few seconds.)
#ifndef RUVEL_ABORT_SILENCE_SECONDS
#define RUVEL_ABORT_SILENCE_SECONDS 300
#endif
constexpr std::chrono::seconds kAbortSilence{RUVEL_ABORT_SILENCE_SECONDS};
// How often a working process tells the failing ones that it still works.
constexpr std::chrono::seconds kWorkSignInterval{1};
// The sign of work on abort_comm: one int, sent to every process whose
// failure notice this process has received.
constexpr int kWorkSignTag = 7303;
// The failure notice on abort_comm (framework/comm/failure_notice.h): five
// 64-bit integers, the error code, the process that failed first, and what
// the sender had posted (collective operations, messages to and from the
// receiver).
constexpr int kFailureTag = 7301;
constexpr int kNoticeValues = 5;
using notice_message = std::array<std::int64_t, kNoticeValues>;
int failure_sender = -1;
int failure_code = 0;

// A communicator of its own for telling the other processes of a SIGTERM
// (see tell_termination), so that its messages and the collective call
// that settles them at the end never meet those of the run or of an abort.
MPI_Comm termination_comm = MPI_COMM_NULL;
constexpr int kTerminationTag = 7302;
// Whether this process told the others of its SIGTERM (the requests of
// those messages, completed at the end), and the processes that told it.
bool termination_sent = false;
std::vector<MPI_Request> termination_requests;
std::vector<char> termination_from;

// What this process has posted: collective operations on the world
// communicator, and messages to and from every other process.
std::int64_t collectives_posted = 0;
std::vector<std::int64_t> sends_posted;
std::vector<std::int64_t> recvs_posted;

std::int64_t& count_of(std::vector<std::int64_t>& counts, int peer) {
  if (peer < 0) throw std::out_of_range("comm: peer");
  if (counts.size() <= static_cast<std::size_t>(peer)) counts.resize(static_cast<std::size_t>(peer) + 1, 0);
  return counts[static_cast<std::size_t>(peer)];
}

notice::operation post_collective() {
  return {notice::operation::kind::collective, -1, ++collectives_posted};
}
notice::operation post_send(int peer) {
  return {notice::operation::kind::send, peer, ++count_of(sends_posted, peer)};
}
notice::operation post_recv(int peer) {
  return {notice::operation::kind::recv, peer, ++count_of(recvs_posted, peer)};
}

// The notices received so far, by sender.
struct received_notice {
  int sender = -1;
  int code = 0;
  int origin = -1;
  notice::posted_counts posted;
};
std::vector<received_notice> notices_received;

// Receives every failure notice that has arrived. Only outside parallel
// regions, where an exception may leave the wait; a process that waits
// inside one is ended by the failing process's abort.
void receive_notices() {
  if (abort_comm == MPI_COMM_NULL || omp_in_parallel()) return;
  for (;;) {
    int pending = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, kFailureTag, abort_comm, &pending, &status);
    if (pending == 0) return;
    notice_message m{};
    MPI_Recv(m.data(), kNoticeValues, MPI_INT64_T, status.MPI_SOURCE, kFailureTag, abort_comm,
             MPI_STATUS_IGNORE);
    notices_received.push_back({status.MPI_SOURCE, static_cast<int>(m[0]), static_cast<int>(m[1]),
                                notice::posted_counts{m[2], m[3], m[4]}});
  }
}

// A wait that can never complete, because a process failed before it
// posted its part, ends with that process's code thrown.
void end_wait_if_blocked(const notice::operation* ops, int count) {
  receive_notices();
  if (omp_in_parallel()) return;
  for (const received_notice& n : notices_received) {
    for (int i = 0; i < count; ++i) {
      if (notice::can_complete(ops[i], n.sender, n.posted)) continue;
      failure_sender = n.origin;
      failure_code = n.code;
      throw failure_code;
    }
  }
}

// Tells every process that has sent a failure notice (and so waits in
// abort for the job's end) that this process still works, at most once per
// kWorkSignInterval. A process that waits in an operation shows no sign
// while it waits (it shows one when it comes to the next), so a process
// that waits for a stuck one does not keep the job alive either.
std::chrono::steady_clock::time_point next_work_sign{};
void show_work() {
  if (abort_comm == MPI_COMM_NULL || omp_in_parallel()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_work_sign) return;
  next_work_sign = now + kWorkSignInterval;
  receive_notices();
  if (notices_received.empty()) return;
  static const int sign = 1;
  std::vector<char> told;
  for (const received_notice& n : notices_received) {
    if (told.size() <= static_cast<std::size_t>(n.sender)) {
      told.resize(static_cast<std::size_t>(n.sender) + 1, 0);
    }
    if (told[static_cast<std::size_t>(n.sender)] != 0) continue;
    told[static_cast<std::size_t>(n.sender)] = 1;
    MPI_Request request;
    MPI_Isend(&sign, 1, MPI_INT, n.sender, kWorkSignTag, abort_comm, &request);
    MPI_Request_free(&request);
  }
}

// True when a sign of work from another process has arrived since the last
// call; every such message is taken in.
bool work_signs_arrived() {
  bool arrived = false;
  for (;;) {
    int pending = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, kWorkSignTag, abort_comm, &pending, &status);
    if (pending == 0) return arrived;
    int sign = 0;
    MPI_Recv(&sign, 1, MPI_INT, status.MPI_SOURCE, kWorkSignTag, abort_comm, MPI_STATUS_IGNORE);
    arrived = true;
  }
}

// Receives every message that tells of another process's SIGTERM.
void receive_termination_notices() {
  if (termination_comm == MPI_COMM_NULL || omp_in_parallel()) return;
  for (;;) {
    int pending = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, kTerminationTag, termination_comm, &pending, &status);
    if (pending == 0) return;
    int sender = -1;
    MPI_Recv(&sender, 1, MPI_INT, status.MPI_SOURCE, kTerminationTag, termination_comm,
             MPI_STATUS_IGNORE);
    if (termination_from.size() <= static_cast<std::size_t>(status.MPI_SOURCE)) {
      termination_from.resize(static_cast<std::size_t>(status.MPI_SOURCE) + 1, 0);
    }
    termination_from[static_cast<std::size_t>(status.MPI_SOURCE)] = 1;
  }
}

// A SIGTERM reaches the processes of a job separately. A process that has
// one and waits for the others tells every other process (once), so that
// a process that waits for something outside the job (process 0 for a
// coupling partner's file or for an answer at the Ctrl-C menu) stops
// waiting too, instead of holding the run until the partner or the user
// comes.
void tell_termination() {
  if (termination_sent || termination_comm == MPI_COMM_NULL || omp_in_parallel()) return;
  if (!termination_signalled()) return;
  termination_sent = true;
  static int me = 0;
  int processes = 1;
  MPI_Comm_rank(termination_comm, &me);
  MPI_Comm_size(termination_comm, &processes);
  for (int p = 0; p < processes; ++p) {
    if (p == me) continue;
    termination_requests.emplace_back();
    MPI_Isend(&me, 1, MPI_INT, p, kTerminationTag, termination_comm, &termination_requests.back());
  }
}

// Before MPI ends, every process receives the SIGTERM messages sent to it
// and completes those it sent: the processes agree on who sent some.
void settle_termination_notices() {
  if (termination_comm == MPI_COMM_NULL) return;
  int me = 0;
  int processes = 1;
  MPI_Comm_rank(termination_comm, &me);
  MPI_Comm_size(termination_comm, &processes);
  std::vector<int> senders(static_cast<std::size_t>(processes), 0);
  senders[static_cast<std::size_t>(me)] = termination_sent ? 1 : 0;
  MPI_Allreduce(MPI_IN_PLACE, senders.data(), processes, MPI_INT, MPI_MAX, termination_comm);
  receive_termination_notices();
  termination_from.resize(static_cast<std::size_t>(processes), 0);
  for (int p = 0; p < processes; ++p) {
    if (p == me || senders[static_cast<std::size_t>(p)] == 0) continue;
    if (termination_from[static_cast<std::size_t>(p)] != 0) continue;
    int sender = -1;
    MPI_Recv(&sender, 1, MPI_INT, p, kTerminationTag, termination_comm, MPI_STATUS_IGNORE);
    termination_from[static_cast<std::size_t>(p)] = 1;
  }
  if (!termination_requests.empty()) {
    MPI_Waitall(static_cast<int>(termination_requests.size()), termination_requests.data(),
                MPI_STATUSES_IGNORE);
  }
  termination_requests.clear();
}

bool running() {
  int initialized = 0;
  int finalized = 0;
  MPI_Initialized(&initialized);
  MPI_Finalized(&finalized);
  return initialized && !finalized;
}

int checked_count(std::int64_t count) {
  if (count < 0 || count > INT_MAX) throw std::length_error("comm: message too large");
  return static_cast<int>(count);
}

// Completes requests. A process that waits for others tests the requests
// for a short while, then yields the processor between tests, and only
// after a longer wait sleeps between tests: a machine that runs more
// processes (or threads) than it has cores then gives the processor to the
// processes that are still working, instead of to one that only polls. On a
// machine with a core for every process the wait ends within the first
// phase and costs no more than a blocking call.
//
// The yielding phase keeps the exchanges of an iterative solver fast: some
// MPI libraries (MPICH over UCX) move a message or a step of a non-blocking
// collective only while both sides test, and a sleep of 20 us lasts 70 us
// or more with the kernel's default timer slack. Sleeping right after the
// polling phase made every halo exchange and reduction that outlasted it
// cost 150-250 us there; yielding costs no more than a scheduler call.
constexpr std::chrono::microseconds kPollPhase{50};
constexpr std::chrono::microseconds kYieldPhase{5000};  // from the start of the wait
constexpr std::chrono::microseconds kPause{20};
void complete(MPI_Request* requests, int count, const notice::operation* ops) {
  if (count <= 0) return;
  // Coming to a new operation is a sign of work for a failing process that
  // waits for this one.
  show_work();
  int done = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto poll_until = start + kPollPhase;
  for (;;) {
    MPI_Testall(count, requests, &done, MPI_STATUSES_IGNORE);
    if (done) return;
    if (std::chrono::steady_clock::now() >= poll_until) break;
  }
  const auto yield_until = start + kYieldPhase;
  for (;;) {
    std::this_thread::yield();
    MPI_Testall(count, requests, &done, MPI_STATUSES_IGNORE);
    if (done) return;
    if (std::chrono::steady_clock::now() >= yield_until) break;
  }
  // A wait this long may be one for a process that has failed. Its notice
  // ends the wait only when these requests can never complete: a process
  // that passed a point together with the failing one goes on to what comes
  // next, its own error (if it has one) included. A wait this long may also
  // be one for process 0 waiting outside the job: a SIGTERM that reached
  // this process is passed on to the others.
  while (!done) {
    std::this_thread::sleep_for(kPause);
    MPI_Testall(count, requests, &done, MPI_STATUSES_IGNORE);
    if (!done) {
      tell_termination();
      end_wait_if_blocked(ops, count);
    }
  }
}

// Where an operation's values travel. A wait that a failure notice ends
// leaves requests pending, and the MPI library may still read and write
// their memory while the process goes on to keep what it computed and to
// its end: the caller's buffers (a stack variable, a grid freed as the run
// is cleared) are gone or reused by then. So no request is left pending on
// the caller's memory:
// - A receive is posted on the caller's memory: when a notice ends its wait,
//   it is cancelled (or completes) before the code is thrown, and MPI
//   guarantees that cancelling a receive ends it.
// - A send cannot be cancelled. It is posted on the caller's memory, and
//   when a notice ends its wait it is completed before the code is thrown
//   (finish_sends): its receiver either takes it, or keeps its receives
//   posted until its own sends are done, or ends, and a process that ends
//   takes in every message sent to it (take_in_messages).
// - A collective operation cannot be cancelled. A small one travels from and
//   into memory of this layer (operation_memory); a large one (kLargeBytes
//   and more) is posted on the caller's memory only after a barrier, when
//   every process has come to it: no notice can end its wait then. The copy
//   of a small one costs less than the barrier.
constexpr std::size_t kLargeBytes = std::size_t{64} * 1024;

// Ends receives after a failure notice ended their wait: each is cancelled,
// or completes when it has already been matched; a message the process will
// never take is no longer counted as posted, so that a sender waiting for it
// learns from this process's notice that it will not complete.
void withdraw_receives(MPI_Request* requests, int count, const notice::operation* ops) {
  for (int i = 0; i < count; ++i) {
    if (requests[i] == MPI_REQUEST_NULL) continue;
    MPI_Cancel(&requests[i]);
    MPI_Status status;
    MPI_Wait(&requests[i], &status);
    int cancelled = 0;
    MPI_Test_cancelled(&status, &cancelled);
    if (cancelled != 0 && ops[i].what == notice::operation::kind::recv) {
      --count_of(recvs_posted, ops[i].peer);
    }
  }
}

// Completes sends posted on the caller's memory after a failure notice ended
// their wait (see above). No notice ends this wait: the process it is for
// either takes the message or ends the job.
void finish_sends(MPI_Request* requests, int count) {
  for (;;) {
    int done = 0;
    for (int i = 0; i < count; ++i) {
      int complete = 1;
      if (requests[i] != MPI_REQUEST_NULL) MPI_Test(&requests[i], &complete, MPI_STATUS_IGNORE);
      done += complete != 0 ? 1 : 0;
    }
    if (done == count) return;
    std::this_thread::sleep_for(kPause);
    tell_termination();
  }
}

// Takes in, and drops, every message sent to this process that no receive
// waits for. A process that ends does so while it waits for the others to
// end too, so that a send to it completes (finish_sends).
void take_in_messages() {
  static std::vector<char> dropped;
  for (;;) {
    int pending = 0;
    MPI_Message message = MPI_MESSAGE_NULL;
    MPI_Status status;
    MPI_Improbe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &pending, &message, &status);
    if (pending == 0) return;
    int bytes = 0;
    MPI_Get_count(&status, MPI_BYTE, &bytes);
    dropped.resize(static_cast<std::size_t>(std::max(bytes, 1)));
    MPI_Mrecv(dropped.data(), bytes, MPI_BYTE, &message, MPI_STATUS_IGNORE);
  }
}

// Complete receives, or sends, posted on the caller's memory; when a notice
// ends the wait, the receives are withdrawn and the sends finished before
// the notice's code goes on (see above).
void complete_receives(MPI_Request* requests, int count, const notice::operation* ops) {
  try {
    complete(requests, count, ops);
  } catch (...) {
    withdraw_receives(requests, count, ops);
    throw;
  }
}

void complete_sends(MPI_Request* requests, int count, const notice::operation* ops) {
  try {
    complete(requests, count, ops);
  } catch (...) {
    finish_sends(requests, count);
    throw;
  }
}

// The memory that MPI reads and writes for the requests of an operation
// that does not travel in place: a copy of what is sent, room for what is
// received, the counts and displacements of a gather. The memory of a wait
// that a failure notice ends is kept until the process ends; after a wait
// that completes, the received values are copied to the caller and the
// memory is used again.
class operation_memory {
 public:
  operation_memory() = default;
  ~operation_memory() { release(); }
  operation_memory(const operation_memory&) = delete;
  operation_memory& operator=(const operation_memory&) = delete;

  // A copy of `bytes` bytes at data.
  void* copy_of(const void* data, std::size_t bytes) {
    void* block = room(bytes);
    if (bytes > 0) std::memcpy(block, data, bytes);
    return block;
  }
  // Room for `bytes` bytes.
  void* room(std::size_t bytes) {
    blocks_.push_back(take_block(bytes));
    return blocks_.back().data.get();
  }
  int* copy_of(const std::vector<int>& values) {
    return static_cast<int*>(copy_of(values.data(), values.size() * sizeof(int)));
  }

  // Completes the requests; when a failure notice ends the wait, the memory
  // is handed to the store of memory kept until the process ends.
  void complete(MPI_Request* requests, int count, const notice::operation* ops) {
    try {
      comm::complete(requests, count, ops);
    } catch (...) {
      keep_until_the_end();
      throw;
    }
  }

  // The blocks go back to the spare blocks.
  void release() {
    for (block& b : blocks_) give_back(std::move(b));
    blocks_.clear();
  }

 private:
  struct block {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0;
  };

  // The blocks of completed operations are used again: a large message
  // then travels from and into memory at the same addresses each time,
  // which some MPI transports have registered already (new memory for every
  // message made the gather of a grid ten times slower under MPICH). A few
  // blocks are kept, the most recently used.
  static constexpr std::size_t kSpareBlocks = 8;
  static std::vector<block>& spare() {
    static std::vector<block> blocks;
    return blocks;
  }

  static block take_block(std::size_t bytes) {
    std::vector<block>& blocks = spare();
    std::size_t best = blocks.size();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].size >= bytes && (best == blocks.size() || blocks[i].size < blocks[best].size)) {
        best = i;
      }
    }
    if (best == blocks.size()) {
      const std::size_t size = bytes > 0 ? bytes : 1;
      return block{std::unique_ptr<std::byte[]>(new std::byte[size]), size};
    }
    block b = std::move(blocks[best]);
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(best));
    return b;
  }

  static void give_back(block b) {
    std::vector<block>& blocks = spare();
    if (blocks.size() == kSpareBlocks) blocks.erase(blocks.begin());
    blocks.push_back(std::move(b));
  }

  void keep_until_the_end() {
    // Never freed: the pending requests may use it until MPI_Abort.
    static auto* kept = new std::vector<block>();
    for (block& b : blocks_) kept->push_back(std::move(b));
    blocks_.clear();
  }

  std::vector<block> blocks_;
};

// The bytes of count elements of type (contiguous; every type used here
// starts at its first byte).
std::size_t bytes_of(std::int64_t count, MPI_Datatype type) {
  MPI_Aint lower = 0;
  MPI_Aint extent = 0;
  MPI_Type_get_extent(type, &lower, &extent);
  return static_cast<std::size_t>(count) * static_cast<std::size_t>(extent);
}

int world_rank() {
  int r = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}

int world_size() {
  int s = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &s);
  return s;
}

void copy_out(void* to, const void* from, std::size_t bytes) {
  if (bytes > 0) std::memcpy(to, from, bytes);
}

// Every process has come to the operation that follows (see kLargeBytes):
// a barrier, whose wait a notice from a process that never comes ends.
void wait_for_every_process() {
  MPI_Request request;
  const notice::operation posted = post_collective();
  MPI_Ibarrier(MPI_COMM_WORLD, &request);
  complete(&request, 1, &posted);
}

// Posts a collective operation on the caller's memory (after the barrier)
// and completes it; a notice cannot end this wait, since every process has
// posted the operation.
template <typename Post>
void in_place_collective(Post post) {
  wait_for_every_process();
  MPI_Request request;
  const notice::operation posted = post_collective();
  post(&request);
  complete(&request, 1, &posted);
}

// The collective operations on the world communicator, completed as above:
// a large one on the caller's memory, a small one on memory of its own
// (operation_memory). Whether an operation is large is decided from sizes
// that every process knows alike, so that all take the same way.
void bcast(void* data, int count, MPI_Datatype type, int root) {
  const std::size_t bytes = bytes_of(count, type);
  if (bytes >= kLargeBytes) {
    in_place_collective(
        [&](MPI_Request* r) { MPI_Ibcast(data, count, type, root, MPI_COMM_WORLD, r); });
    return;
  }
  operation_memory memory;
  void* buffer = world_rank() == root ? memory.copy_of(data, bytes) : memory.room(bytes);
  MPI_Request request;
  const notice::operation posted = post_collective();
  MPI_Ibcast(buffer, count, type, root, MPI_COMM_WORLD, &request);
  memory.complete(&request, 1, &posted);
  copy_out(data, buffer, bytes);
}

// in may be MPI_IN_PLACE (out holds this process's values).
void allreduce(const void* in, void* out, int count, MPI_Datatype type, MPI_Op op) {
  const std::size_t bytes = bytes_of(count, type);
  if (bytes >= kLargeBytes) {
    in_place_collective(
        [&](MPI_Request* r) { MPI_Iallreduce(in, out, count, type, op, MPI_COMM_WORLD, r); });
    return;
  }
  operation_memory memory;
  const bool in_place = in == MPI_IN_PLACE;
  const void* send = in_place ? MPI_IN_PLACE : memory.copy_of(in, bytes);
  void* receive = in_place ? memory.copy_of(out, bytes) : memory.room(bytes);
  MPI_Request request;
  const notice::operation posted = post_collective();
  MPI_Iallreduce(send, receive, count, type, op, MPI_COMM_WORLD, &request);
  memory.complete(&request, 1, &posted);
  copy_out(out, receive, bytes);
}

void gather_all(const void* in, int count, MPI_Datatype type, void* out) {
  const std::size_t bytes = bytes_of(count, type);
  const std::size_t all = bytes * static_cast<std::size_t>(world_size());
  if (all >= kLargeBytes) {
    in_place_collective([&](MPI_Request* r) {
      MPI_Iallgather(in, count, type, out, count, type, MPI_COMM_WORLD, r);
    });
    return;
  }
  operation_memory memory;
  const void* send = memory.copy_of(in, bytes);
  void* receive = memory.room(all);
  MPI_Request request;
  const notice::operation posted = post_collective();
  MPI_Iallgather(send, count, type, receive, count, type, MPI_COMM_WORLD, &request);
  memory.complete(&request, 1, &posted);
  copy_out(out, receive, all);
}

// out is used on root only.
void gather(const void* in, int count, MPI_Datatype type, void* out, int root) {
  const std::size_t bytes = bytes_of(count, type);
  const bool at_root = world_rank() == root;
  if (bytes * static_cast<std::size_t>(world_size()) >= kLargeBytes) {
    in_place_collective([&](MPI_Request* r) {
      MPI_Igather(in, count, type, out, count, type, root, MPI_COMM_WORLD, r);
    });
    return;
  }
  operation_memory memory;
  const void* send = memory.copy_of(in, bytes);
  const std::size_t all = at_root ? bytes * static_cast<std::size_t>(world_size()) : 0;
  void* receive = at_root ? memory.room(all) : nullptr;
  MPI_Request request;
  const notice::operation posted = post_collective();
  MPI_Igather(send, count, type, receive, count, type, root, MPI_COMM_WORLD, &request);
  memory.complete(&request, 1, &posted);
  if (at_root) copy_out(out, receive, all);
}

// in may be MPI_IN_PLACE on root (out holds root's values); out is used on
// root only.
void reduce(const void* in, void* out, int count, MPI_Datatype type, MPI_Op op, int root) {
  const std::size_t bytes = bytes_of(count, type);
  if (bytes >= kLargeBytes) {
    in_place_collective(
        [&](MPI_Request* r) { MPI_Ireduce(in, out, count, type, op, root, MPI_COMM_WORLD, r); });
    return;
  }
  operation_memory memory;
  const bool at_root = world_rank() == root;
  const bool in_place = in == MPI_IN_PLACE;
  const void* send = in_place ? MPI_IN_PLACE : memory.copy_of(in, bytes);
  void* receive = !at_root ? nullptr : in_place ? memory.copy_of(out, bytes) : memory.room(bytes);
  MPI_Request request;
  const notice::operation posted = post_collective();
  MPI_Ireduce(send, receive, count, type, op, root, MPI_COMM_WORLD, &request);
  memory.complete(&request, 1, &posted);
  if (at_root) copy_out(out, receive, bytes);
}

void free_reduction() {
  if (zone_record_type != MPI_DATATYPE_NULL) MPI_Type_free(&zone_record_type);
  if (river_exchange_record_type != MPI_DATATYPE_NULL) MPI_Type_free(&river_exchange_record_type);
  if (river_exchange_sum != MPI_OP_NULL) MPI_Op_free(&river_exchange_sum);
  if (flag_sum_type != MPI_DATATYPE_NULL) MPI_Type_free(&flag_sum_type);
}
}  // namespace

void init(int* argc, char*** argv) {
  if (running()) return;
#ifdef OPEN_MPI
  // OpenMPI's shared-file-pointer component "sm" keeps a named semaphore in
  // shared memory for every file base name it opens (sem.OMPIO_<name>): a
  // job killed while it holds one leaves it taken, and every later job on
  // the machine that opens a file of that name waits in MPI_File_open for
  // ever. The program never uses a shared file pointer, so that component
  // is left out, unless the user chose the components in the environment
  // (OMPI_MCA_sharedfp, which "mpiexec --mca sharedfp ..." sets as well).
  // OpenMPI reads its settings from the environment in MPI_Init.
  ::setenv("OMPI_MCA_sharedfp", "^sm", 0);
#endif
  MPI_Init(argc, argv);
  started_here = true;
  MPI_Comm_dup(MPI_COMM_WORLD, &abort_comm);
  MPI_Comm_dup(MPI_COMM_WORLD, &termination_comm);
}

int failed_process() { return failure_sender; }

bool termination_told() {
  if (!running()) return false;
  receive_termination_notices();
  for (char from : termination_from) {
    if (from != 0) return true;
  }
  return false;
}
int failed_process_code() { return failure_code; }

void finalize() {
  if (started_here && running()) {
    free_reduction();
    settle_termination_notices();
    if (termination_comm != MPI_COMM_NULL) MPI_Comm_free(&termination_comm);
    if (abort_comm != MPI_COMM_NULL) MPI_Comm_free(&abort_comm);
    MPI_Finalize();
  }
  started_here = false;
}

bool is_mpi() { return true; }

int rank() {
  if (!running()) return 0;
  int r = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}

int size() {
  if (!running()) return 1;
  int s = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &s);
  return s;
}

void still_working() {
  if (!omp_in_parallel() && running()) show_work();
}

void barrier() {
  if (!running()) return;
  MPI_Request request;
  const notice::operation posted = post_collective();
  MPI_Ibarrier(MPI_COMM_WORLD, &request);
  complete(&request, 1, &posted);
}

void abort(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (running()) {
    // Processes that fail together (each has read the same bad input) end
    // together, and a process that fails alone waits until the others have
    // ended too: it does not tear the job down while process 0 is still
    // writing its tables, its error entry or the diagnostics file.
    if (abort_comm != MPI_COMM_NULL) {
      // The others learn of the failure while they wait for this process,
      // with what it had posted (a process ending on another's notice tells
      // too, so that a process waiting for it learns that it stopped).
      static std::vector<notice_message> notices;
      int me = 0;
      int processes = 1;
      MPI_Comm_rank(abort_comm, &me);
      MPI_Comm_size(abort_comm, &processes);
      notices.assign(static_cast<std::size_t>(processes), notice_message{});
      std::vector<MPI_Request> sent;
      for (int p = 0; p < processes; ++p) {
        if (p == me) continue;
        notice_message& m = notices[static_cast<std::size_t>(p)];
        m = {failure_sender >= 0 ? failure_code : code, failure_sender >= 0 ? failure_sender : me,
             collectives_posted, count_of(sends_posted, p), count_of(recvs_posted, p)};
        sent.emplace_back();
        MPI_Isend(m.data(), kNoticeValues, MPI_INT64_T, p, kFailureTag, abort_comm, &sent.back());
      }
      for (MPI_Request& r : sent) MPI_Request_free(&r);
      // Every process comes to this barrier when it ends: process 0 only
      // after writing what the failure lets it write. The wait is bounded
      // only by the time since the last sign of work of any process.
      MPI_Request request = MPI_REQUEST_NULL;
      MPI_Ibarrier(abort_comm, &request);
      auto last_sign = std::chrono::steady_clock::now();
      int all_failed = 0;
      MPI_Test(&request, &all_failed, MPI_STATUS_IGNORE);
      while (!all_failed) {
        take_in_messages();
        const auto now = std::chrono::steady_clock::now();
        if (work_signs_arrived()) last_sign = now;
        if (now - last_sign >= kAbortSilence) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        MPI_Test(&request, &all_failed, MPI_STATUS_IGNORE);
      }
    }
    // The launcher forwards the processes' output through pipes; give it a
    // moment to pass on what was written before it tears the job down.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    MPI_Abort(MPI_COMM_WORLD, exit_status(code));
  }
  std::_Exit(exit_status(code));
}

double wtime() {
  if (running()) return MPI_Wtime();
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

namespace {
// Point-to-point transfers of one element type, each completed before
// return, on the caller's memory (see "Where an operation's values travel").
void send_values(const void* data, std::int64_t count, MPI_Datatype type, int peer, int tag) {
  MPI_Request request;
  const notice::operation posted = post_send(peer);
  MPI_Isend(data, checked_count(count), type, peer, tag, MPI_COMM_WORLD, &request);
  complete_sends(&request, 1, &posted);
}

void recv_values(void* data, std::int64_t count, MPI_Datatype type, int peer, int tag) {
  MPI_Request request;
  const notice::operation posted = post_recv(peer);
  MPI_Irecv(data, checked_count(count), type, peer, tag, MPI_COMM_WORLD, &request);
  complete_receives(&request, 1, &posted);
}
}  // namespace

void send(const double* data, std::int64_t count, int peer, int tag) {
  send_values(data, count, MPI_DOUBLE, peer, tag);
}
void recv(double* data, std::int64_t count, int peer, int tag) {
  recv_values(data, count, MPI_DOUBLE, peer, tag);
}
void send(const std::int32_t* data, std::int64_t count, int peer, int tag) {
  send_values(data, count, MPI_INT32_T, peer, tag);
}
void recv(std::int32_t* data, std::int64_t count, int peer, int tag) {
  recv_values(data, count, MPI_INT32_T, peer, tag);
}
void send(const char* data, std::int64_t count, int peer, int tag) {
  send_values(data, count, MPI_CHAR, peer, tag);
}
void recv(char* data, std::int64_t count, int peer, int tag) {
  recv_values(data, count, MPI_CHAR, peer, tag);
}

void broadcast(double* data, std::int64_t count, int root) {
  if (running()) bcast(data, checked_count(count), MPI_DOUBLE, root);
}

void broadcast(std::int32_t* data, std::int64_t count, int root) {
  if (running()) bcast(data, checked_count(count), MPI_INT32_T, root);
}

void broadcast(std::int64_t* data, std::int64_t count, int root) {
  if (running()) bcast(data, checked_count(count), MPI_INT64_T, root);
}

void broadcast(std::string& text, int root) {
  if (!running()) return;
  std::int64_t length = static_cast<std::int64_t>(text.size());
  broadcast(&length, 1, root);
  text.resize(static_cast<std::size_t>(length));
  if (length > 0) bcast(text.data(), checked_count(length), MPI_CHAR, root);
}

void broadcast(flag_sum_record* records, std::int64_t count, int root) {
  if (!running() || count <= 0) return;
  if (flag_sum_type == MPI_DATATYPE_NULL) {
    // One integer and two doubles at their offsets in the struct, resized
    // to its size so that arrays of records travel with their padding.
    const int lengths[2] = {1, 2};
    const MPI_Aint offsets[2] = {offsetof(flag_sum_record, flag), offsetof(flag_sum_record, first)};
    const MPI_Datatype types[2] = {MPI_INT32_T, MPI_DOUBLE};
    MPI_Datatype packed = MPI_DATATYPE_NULL;
    MPI_Type_create_struct(2, lengths, offsets, types, &packed);
    MPI_Type_create_resized(packed, 0, sizeof(flag_sum_record), &flag_sum_type);
    MPI_Type_free(&packed);
    MPI_Type_commit(&flag_sum_type);
  }
  bcast(records, checked_count(count), flag_sum_type, root);
}

namespace {
template <typename T>
T allreduce_one(T value, MPI_Datatype type, MPI_Op op) {
  if (!running()) return value;
  T result = value;
  allreduce(&value, &result, 1, type, op);
  return result;
}
}  // namespace

std::int32_t allreduce_max(std::int32_t value) { return allreduce_one(value, MPI_INT32_T, MPI_MAX); }
double allreduce_max(double value) { return allreduce_one(value, MPI_DOUBLE, MPI_MAX); }
double allreduce_min(double value) { return allreduce_one(value, MPI_DOUBLE, MPI_MIN); }
double allreduce_sum(double value) { return allreduce_one(value, MPI_DOUBLE, MPI_SUM); }
std::int64_t allreduce_sum(std::int64_t value) { return allreduce_one(value, MPI_INT64_T, MPI_SUM); }

void allreduce_sum(double* data, std::int64_t count) {
  if (running() && count > 0)
    allreduce(MPI_IN_PLACE, data, checked_count(count), MPI_DOUBLE, MPI_SUM);
}

void allreduce_sum(std::int64_t* data, std::int64_t count) {
  if (running() && count > 0)
    allreduce(MPI_IN_PLACE, data, checked_count(count), MPI_INT64_T, MPI_SUM);
}

std::vector<double> allgather(double value) {
  std::vector<double> all(static_cast<std::size_t>(size()), value);
  if (running()) gather_all(&value, 1, MPI_DOUBLE, all.data());
  return all;
}

std::vector<std::int64_t> allgather(std::int64_t value) {
  std::vector<std::int64_t> all(static_cast<std::size_t>(size()), value);
  if (running()) gather_all(&value, 1, MPI_INT64_T, all.data());
  return all;
}

namespace {
// The processes' counts and where each one's doubles begin in the joined
// array.
struct joined_layout {
  std::vector<int> counts, displacements;
  int total = 0;
};

joined_layout layout_of(const std::vector<double>& mine) {
  joined_layout l;
  const int n = checked_count(static_cast<std::int64_t>(mine.size()));
  l.counts.resize(static_cast<std::size_t>(size()));
  gather_all(&n, 1, MPI_INT, l.counts.data());
  std::int64_t at = 0;
  for (int c : l.counts) {
    l.displacements.push_back(checked_count(at));
    at += c;
  }
  l.total = checked_count(at);
  return l;
}
}  // namespace

std::vector<double> allgather_doubles(const std::vector<double>& mine) {
  if (!running() || size() < 2) return mine;
  const joined_layout l = layout_of(mine);
  std::vector<double> all(static_cast<std::size_t>(l.total));
  const std::size_t bytes = all.size() * sizeof(double);
  if (bytes >= kLargeBytes) {
    in_place_collective([&](MPI_Request* r) {
      MPI_Iallgatherv(mine.data(), static_cast<int>(mine.size()), MPI_DOUBLE, all.data(),
                      l.counts.data(), l.displacements.data(), MPI_DOUBLE, MPI_COMM_WORLD, r);
    });
    return all;
  }
  operation_memory memory;
  const void* send = memory.copy_of(mine.data(), mine.size() * sizeof(double));
  void* receive = memory.room(bytes);
  MPI_Request request;
  const notice::operation posted = post_collective();
  MPI_Iallgatherv(send, static_cast<int>(mine.size()), MPI_DOUBLE, receive,
                  memory.copy_of(l.counts), memory.copy_of(l.displacements), MPI_DOUBLE,
                  MPI_COMM_WORLD, &request);
  memory.complete(&request, 1, &posted);
  copy_out(all.data(), receive, bytes);
  return all;
}

std::vector<double> gather_doubles(const std::vector<double>& mine, int root) {
  if (!running() || size() < 2) return mine;
  const joined_layout l = layout_of(mine);
  std::vector<double> all(rank() == root ? static_cast<std::size_t>(l.total) : 0);
  const std::size_t bytes = all.size() * sizeof(double);
  // Every process knows the total; only root receives it.
  if (static_cast<std::size_t>(l.total) * sizeof(double) >= kLargeBytes) {
    in_place_collective([&](MPI_Request* r) {
      MPI_Igatherv(mine.data(), static_cast<int>(mine.size()), MPI_DOUBLE, all.data(),
                   l.counts.data(), l.displacements.data(), MPI_DOUBLE, root, MPI_COMM_WORLD, r);
    });
    return all;
  }
  operation_memory memory;
  const void* send = memory.copy_of(mine.data(), mine.size() * sizeof(double));
  void* receive = memory.room(bytes);
  MPI_Request request;
  const notice::operation posted = post_collective();
  MPI_Igatherv(send, static_cast<int>(mine.size()), MPI_DOUBLE, receive,
               memory.copy_of(l.counts), memory.copy_of(l.displacements), MPI_DOUBLE, root,
               MPI_COMM_WORLD, &request);
  memory.complete(&request, 1, &posted);
  copy_out(all.data(), receive, bytes);
  return all;
}

void reduce_zone_records(double* records, std::int64_t count, int root) {
  if (!running() || size() < 2 || count <= 0) return;
  if (zone_record_type == MPI_DATATYPE_NULL) {
    MPI_Type_contiguous(5, MPI_DOUBLE, &zone_record_type);
    MPI_Type_commit(&zone_record_type);
  }
  const int n = checked_count(count);
  // MPI_Reduce may combine the processes' records in any order, and the
  // order differs between MPI libraries and process counts; sums of doubles
  // in another order can differ in the last bit. The root therefore gathers
  // every process's records and adds them in one fixed order: from the last
  // process to process 0, the order in which the decomposition hands out
  // the cells, so the sums follow the cells' row-major order.
  if (rank() != root) {
    gather(records, n, zone_record_type, nullptr, root);
    return;
  }
  const int processes = size();
  const std::size_t per_process = 5 * static_cast<std::size_t>(n);
  std::vector<double> all(per_process * static_cast<std::size_t>(processes));
  gather(records, n, zone_record_type, all.data(), root);
  for (std::int64_t i = 0; i < count; ++i) {
    double weight_sum = 0.0;
    double value_sum = 0.0;
    double effective_weight = 0.0;
    for (int p = processes - 1; p >= 0; --p) {
      const double* r = all.data() + per_process * static_cast<std::size_t>(p) + 5 * i;
      weight_sum += r[0];
      value_sum += r[1];
      effective_weight += r[4];
    }
    records[5 * i + 0] = weight_sum;
    records[5 * i + 1] = value_sum;
    records[5 * i + 4] = effective_weight;
  }
}

namespace {
static_assert(exact::kBins <= kRiverRecordDoubles, "the bins of a sum fit into one record");

// Fifteen doubles and two 32-bit integers, 128 bytes apart.
MPI_Datatype river_record_type() {
  if (river_exchange_record_type == MPI_DATATYPE_NULL) {
    int lengths[2] = {kRiverRecordDoubles, 2};
    MPI_Aint offsets[2] = {0, kRiverRecordDoubles * static_cast<MPI_Aint>(sizeof(double))};
    MPI_Datatype types[2] = {MPI_DOUBLE, MPI_INT32_T};
    MPI_Datatype packed = MPI_DATATYPE_NULL;
    MPI_Type_create_struct(2, lengths, offsets, types, &packed);
    MPI_Type_create_resized(packed, 0, kRiverRecordBytes, &river_exchange_record_type);
    MPI_Type_free(&packed);
    MPI_Type_commit(&river_exchange_record_type);
  }
  return river_exchange_record_type;
}

// In a reduction the first kBins doubles of a record carry the bins of one
// exact sum; adding them bin by bin is exact, hence commutative.
void add_river_bins(void* in, void* inout, int* len, MPI_Datatype*) {
  const auto* a = static_cast<const unsigned char*>(in);
  auto* b = static_cast<unsigned char*>(inout);
  for (int i = 0; i < *len; ++i) {
    exact::bins x, y;
    std::memcpy(x.data(), a + i * kRiverRecordBytes, sizeof x);
    std::memcpy(y.data(), b + i * kRiverRecordBytes, sizeof y);
    exact::add(y, x);
    std::memcpy(b + i * kRiverRecordBytes, y.data(), sizeof y);
  }
}
}  // namespace

void broadcast_river_records(void* records, std::int64_t count, int root) {
  if (!running() || size() < 2 || count <= 0) return;
  bcast(records, checked_count(count), river_record_type(), root);
}

void reduce_river_records(void* records, std::int64_t count, int field, int root) {
  if (!running() || size() < 2 || count <= 0) return;
  if (field < 0 || field >= kRiverRecordDoubles) throw std::out_of_range("comm: record field");
  if (river_exchange_sum == MPI_OP_NULL) MPI_Op_create(add_river_bins, 1, &river_exchange_sum);
  auto* bytes = static_cast<unsigned char*>(records);
  const auto n = static_cast<std::size_t>(count);
  std::vector<unsigned char> message(n * kRiverRecordBytes, 0);
  for (std::size_t i = 0; i < n; ++i) {
    double v = 0;
    std::memcpy(&v, bytes + i * kRiverRecordBytes + field * sizeof(double), sizeof v);
    const exact::bins b = exact::split(v);
    std::memcpy(message.data() + i * kRiverRecordBytes, b.data(), sizeof b);
  }
  const int c = checked_count(count);
  if (rank() != root) {
    reduce(message.data(), nullptr, c, river_record_type(), river_exchange_sum, root);
    return;
  }
  reduce(MPI_IN_PLACE, message.data(), c, river_record_type(), river_exchange_sum, root);
  for (std::size_t i = 0; i < n; ++i) {
    exact::bins b;
    std::memcpy(b.data(), message.data() + i * kRiverRecordBytes, sizeof b);
    const double sum = exact::combine(b);
    std::memcpy(bytes + i * kRiverRecordBytes + field * sizeof(double), &sum, sizeof sum);
  }
}

// The requests of a set. A small receive is posted on the caller's memory
// and withdrawn when a notice ends the wait; a large one on memory of the
// set's own (operation_memory), whose values reach the caller's buffer when
// the set is completed: a notice leaves it posted, so that a large message
// sent to it later still completes while this process goes on to its end.
// Every send is posted on the caller's memory and finished when a notice
// ends the wait.
struct RequestSet::Impl {
  // What becomes of a request when a notice ends the wait.
  enum class on_notice : char { kept, withdrawn, finished };
  struct delivery {
    void* to;
    const void* from;
    std::size_t bytes;
  };
  std::vector<MPI_Request> requests;
  std::vector<notice::operation> operations;
  std::vector<on_notice> ends;
  std::vector<delivery> deliveries;
  operation_memory memory;

  void add(MPI_Request r, const notice::operation& op, on_notice end) {
    requests.push_back(r);
    operations.push_back(op);
    ends.push_back(end);
  }

  void post_recv(void* data, std::int64_t count, MPI_Datatype type, int peer, int tag) {
    const int n = checked_count(count);
    const std::size_t bytes = bytes_of(n, type);
    MPI_Request r;
    const notice::operation op = comm::post_recv(peer);
    if (bytes < kLargeBytes) {
      MPI_Irecv(data, n, type, peer, tag, MPI_COMM_WORLD, &r);
      add(r, op, on_notice::withdrawn);
      return;
    }
    void* buffer = memory.room(bytes);
    MPI_Irecv(buffer, n, type, peer, tag, MPI_COMM_WORLD, &r);
    add(r, op, on_notice::kept);
    deliveries.push_back({data, buffer, bytes});
  }

  void post_send(const void* data, std::int64_t count, MPI_Datatype type, int peer, int tag) {
    const int n = checked_count(count);
    MPI_Request r;
    const notice::operation op = comm::post_send(peer);
    MPI_Isend(data, n, type, peer, tag, MPI_COMM_WORLD, &r);
    add(r, op, on_notice::finished);
  }

  // After a notice ended the wait: the sends on the caller's memory are
  // finished first (the receives stay posted meanwhile, for a process that
  // finishes its sends to this one), then the receives on it end.
  void end_on_notice() {
    std::vector<MPI_Request> sends;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (ends[i] == on_notice::finished) sends.push_back(requests[i]);
    }
    finish_sends(sends.data(), static_cast<int>(sends.size()));
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (ends[i] == on_notice::withdrawn) withdraw_receives(&requests[i], 1, &operations[i]);
    }
  }

  void clear() {
    requests.clear();
    operations.clear();
    ends.clear();
    deliveries.clear();
    memory.release();
  }
};

RequestSet::RequestSet() : impl_(std::make_unique<Impl>()) {}
RequestSet::~RequestSet() {
  // A set left with pending requests (an exception passed between posting
  // and waiting) is completed here; a failure notice that ends this wait
  // finishes the sends and withdraws the receives on the caller's memory and
  // leaves the others on the kept memory, and the code it carries is thrown
  // again by the next wait for the failed process.
  if (impl_->requests.empty() || !running()) return;
  try {
    wait_all();
  } catch (int) {
  }
}

void RequestSet::post_recv(double* data, std::int64_t count, int peer, int tag) {
  impl_->post_recv(data, count, MPI_DOUBLE, peer, tag);
}

void RequestSet::post_send(const double* data, std::int64_t count, int peer, int tag) {
  impl_->post_send(data, count, MPI_DOUBLE, peer, tag);
}

void RequestSet::post_recv(std::int32_t* data, std::int64_t count, int peer, int tag) {
  impl_->post_recv(data, count, MPI_INT32_T, peer, tag);
}

void RequestSet::post_send(const std::int32_t* data, std::int64_t count, int peer, int tag) {
  impl_->post_send(data, count, MPI_INT32_T, peer, tag);
}

void RequestSet::wait_all() {
  Impl& s = *impl_;
  if (!s.requests.empty()) {
    try {
      s.memory.complete(s.requests.data(), static_cast<int>(s.requests.size()),
                        s.operations.data());
    } catch (...) {
      s.end_on_notice();
      s.clear();
      throw;
    }
    for (const Impl::delivery& d : s.deliveries) copy_out(d.to, d.from, d.bytes);
  }
  s.clear();
}

std::size_t RequestSet::pending() const { return impl_->requests.size(); }

struct SharedFile::Impl {
  MPI_File file = MPI_FILE_NULL;
};

SharedFile::SharedFile() : impl_(std::make_unique<Impl>()) {}
SharedFile::~SharedFile() {
  if (impl_->file != MPI_FILE_NULL && running()) MPI_File_close(&impl_->file);
}

bool SharedFile::open(const std::string& path, Mode mode) {
  const int amode = mode == Mode::kRead ? MPI_MODE_RDONLY : (MPI_MODE_CREATE | MPI_MODE_WRONLY);
  if (mode == Mode::kCreate && rank() == 0) {
    // Start from an empty file: a longer old file would keep its tail.
    MPI_File_delete(path.c_str(), MPI_INFO_NULL);
  }
  barrier();
  int rc = MPI_File_open(MPI_COMM_WORLD, path.c_str(), amode, MPI_INFO_NULL, &impl_->file);
  int ok = rc == MPI_SUCCESS ? 1 : 0;
  int all_ok = ok;
  allreduce(&ok, &all_ok, 1, MPI_INT, MPI_MIN);
  if (!all_ok && rc == MPI_SUCCESS) MPI_File_close(&impl_->file);
  if (!all_ok) impl_->file = MPI_FILE_NULL;
  return all_ok != 0;
}

bool SharedFile::write_at(std::int64_t offset, const void* data, std::int64_t bytes) {
  if (impl_->file == MPI_FILE_NULL) return false;
  MPI_Status status;
  if (MPI_File_write_at(impl_->file, offset, data, checked_count(bytes), MPI_BYTE, &status) !=
      MPI_SUCCESS) {
    return false;
  }
  int done = 0;
  MPI_Get_count(&status, MPI_BYTE, &done);
  return done == bytes;
}

bool SharedFile::read_at(std::int64_t offset, void* data, std::int64_t bytes) {
  if (impl_->file == MPI_FILE_NULL) return false;
  MPI_Status status;
  if (MPI_File_read_at(impl_->file, offset, data, checked_count(bytes), MPI_BYTE, &status) !=
      MPI_SUCCESS) {
    return false;
  }
  int done = 0;
  MPI_Get_count(&status, MPI_BYTE, &done);
  return done == bytes;
}

bool SharedFile::close() {
  if (impl_->file == MPI_FILE_NULL) return true;
  return MPI_File_close(&impl_->file) == MPI_SUCCESS;
}

bool SharedFile::is_open() const { return impl_->file != MPI_FILE_NULL; }

}  // namespace comm
