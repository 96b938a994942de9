// A wait that a failure notice ends leaves requests pending: the failing
// process never joins them. The process that waited then goes on (it keeps
// what it computed, frees its grids) and ends with the failing process's
// code; what a late partner sends to those requests must not land in
// memory the process has reused since, nor may the end be a crash.
//
// Four processes; process 3 fails first. Process 1 waits twice for it:
// in a reduction of an array (processes 0 and 2 join it, process 0 only
// after process 1's wait has ended) and in a set of two receives, one from
// process 0 (which sends only after process 1's wait has ended) and one
// from process 3. After each ended wait process 1 allocates an array of the
// size its buffer had (the allocator hands back the freed block), fills it
// with a pattern, lets process 0 send, and checks the pattern. Each line
// it prints and the launcher's status are what the test passes on.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "framework/comm/comm.h"

namespace {

constexpr int kFailing = 3;
constexpr int kLate = 0;
constexpr int kWaiting = 1;
constexpr std::int64_t kValues = 61;  // a block size nothing else here uses
constexpr int kReady = 101;
constexpr int kSent = 102;
constexpr int kLateValues = 103;
constexpr int kFromFailing = 104;
constexpr double kPattern = -1234.5;

const void* freed_block = nullptr;

// The reduction process 3 never joins, on a buffer freed when the wait ends.
__attribute__((noinline)) void reduce_without_the_failing_process() {
  std::vector<double> sums(kValues, 1.0);
  freed_block = sums.data();
  comm::allreduce_sum(sums.data(), kValues);
}

// Receives from process 0 and from process 3, into buffers freed when the
// wait ends.
__attribute__((noinline)) void receive_from_the_failing_process() {
  std::vector<double> late(kValues, 1.0);
  std::vector<double> never(kValues / 2, 1.0);
  freed_block = late.data();
  comm::RequestSet requests;
  requests.post_recv(late.data(), kValues, kLate, kLateValues);
  requests.post_recv(never.data(), kValues / 2, kFailing, kFromFailing);
  requests.wait_all();
}

// Reuses the freed block, lets process 0 send what the abandoned requests
// wait for, and says whether the block kept its pattern.
__attribute__((noinline)) void check_the_freed_block(const char* wait) {
  std::vector<double> reused(kValues, kPattern);
  std::int32_t signal = 1;
  comm::send(&signal, 1, kLate, kReady);
  comm::recv(&signal, 1, kLate, kSent);
  // More progress of the MPI library after process 0's messages arrived.
  for (int i = 0; i < 20; ++i) {
    comm::send(&signal, 1, kLate, kReady);
    comm::recv(&signal, 1, kLate, kSent);
  }
  int changed = 0;
  for (double v : reused) changed += v != kPattern ? 1 : 0;
  std::printf("rank %d: after the ended wait in %s, %s; %s\n", kWaiting, wait,
              reused.data() == freed_block ? "the freed block was reused" : "another block",
              changed == 0 ? "memory untouched" : "MEMORY WRITTEN AFTER THE WAIT ENDED");
  std::fflush(stdout);
}

// Process 0's part of a check: waits until process 1 is ready, does
// `late` (what process 1's abandoned requests wait for), then answers.
template <typename Late>
void late_partner(Late late) {
  std::int32_t signal = 0;
  comm::recv(&signal, 1, kWaiting, kReady);
  late();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  comm::send(&signal, 1, kWaiting, kSent);
  for (int i = 0; i < 20; ++i) {
    comm::recv(&signal, 1, kWaiting, kReady);
    comm::send(&signal, 1, kWaiting, kSent);
  }
}

}  // namespace

int main(int argc, char** argv) {
  comm::init(&argc, &argv);
  const int rank = comm::rank();
  if (comm::size() != 4) {
    std::printf("needs 4 processes\n");
    comm::abort(1);
  }
  comm::barrier();
  if (rank == kFailing) comm::abort(77);

  if (rank == kWaiting) {
    try {
      reduce_without_the_failing_process();
      std::printf("rank %d: the reduction completed without the failing process\n", rank);
    } catch (int) {
      check_the_freed_block("a reduction");
    }
    try {
      receive_from_the_failing_process();
      std::printf("rank %d: received from the failing process\n", rank);
    } catch (int) {
      check_the_freed_block("a set of receives");
    }
  } else if (rank == kLate) {
    late_partner([] {
      std::vector<double> mine(kValues, 2.0);
      try {
        comm::allreduce_sum(mine.data(), kValues);
      } catch (int) {
      }
    });
    late_partner([] {
      std::vector<double> values(kValues, 3.0);
      comm::send(values.data(), kValues, kWaiting, kLateValues);
    });
  } else {
    std::vector<double> mine(kValues, 4.0);
    try {
      comm::allreduce_sum(mine.data(), kValues);
    } catch (int) {
    }
  }
  std::fflush(stdout);
  comm::abort(77);
}
