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
// with a pattern, lets process 0 send, and checks the pattern. Both waits
// are done with a small array and with one of a grid's size (the layer
// hands a small receive and a large reduction to MPI in place). Last, process 1 sends a grid's size to
// process 3, once alone and once in a set with a receive (whose wait the
// notice ends), from memory it unmaps when the wait is over; process 3
// takes the message in while it ends, and a send still pending then would
// read the unmapped memory. Each line process 1 prints and the
// launcher's status are what the test passes on.
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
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
// Block sizes nothing else here uses: a small one and one of a grid's size.
constexpr std::int64_t kSmallValues = 61;
constexpr std::int64_t kLargeValues = 24581;
constexpr int kReady = 101;
constexpr int kSent = 102;
constexpr int kLateValues = 103;
constexpr int kFromFailing = 104;
constexpr int kToFailing = 105;
constexpr double kPattern = -1234.5;

const void* freed_block = nullptr;

// The reduction process 3 never joins, on a buffer freed when the wait ends.
__attribute__((noinline)) void reduce_without_the_failing_process(std::int64_t values) {
  std::vector<double> sums(static_cast<std::size_t>(values), 1.0);
  freed_block = sums.data();
  comm::allreduce_sum(sums.data(), values);
}

// Receives from process 0 and from process 3, into buffers freed when the
// wait ends.
__attribute__((noinline)) void receive_from_the_failing_process(std::int64_t values, int tags) {
  std::vector<double> late(static_cast<std::size_t>(values), 1.0);
  std::vector<double> never(static_cast<std::size_t>(values / 2), 1.0);
  freed_block = late.data();
  comm::RequestSet requests;
  requests.post_recv(late.data(), values, kLate, kLateValues + tags);
  requests.post_recv(never.data(), values / 2, kFailing, kFromFailing + tags);
  requests.wait_all();
}

// Reuses the freed block, lets process 0 send what the abandoned requests
// wait for, and says whether the block kept its pattern.
__attribute__((noinline)) void check_the_freed_block(const char* wait, std::int64_t values) {
  std::vector<double> reused(static_cast<std::size_t>(values), kPattern);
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

// Sends a grid's size to process 3 (in a set: and waits for its answer),
// from memory that is unmapped as soon as the wait is over (process 3 may
// take the message in before a notice ends the wait of a send alone).
__attribute__((noinline)) void send_to_the_failing_process(bool in_a_set) {
  const std::size_t bytes = static_cast<std::size_t>(kLargeValues) * sizeof(double);
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return;
  std::fill_n(static_cast<double*>(block), kLargeValues, 5.0);
  double answer = 0;
  try {
    if (in_a_set) {
      comm::RequestSet requests;
      requests.post_send(static_cast<const double*>(block), kLargeValues, kFailing, kToFailing);
      requests.post_recv(&answer, 1, kFailing, kFromFailing);
      requests.wait_all();
    } else {
      comm::send(static_cast<const double*>(block), kLargeValues, kFailing, kToFailing);
    }
  } catch (int) {
    munmap(block, bytes);
    throw;
  }
  munmap(block, bytes);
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
  // Blocks of every size from the heap, so that the allocator hands a freed
  // block of a grid's size back too (it maps such blocks of their own
  // otherwise, at an address the next block may not get).
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  comm::init(&argc, &argv);
  const int rank = comm::rank();
  if (comm::size() != 4) {
    std::printf("needs 4 processes\n");
    comm::abort(1);
  }
  comm::barrier();
  if (rank == kFailing) comm::abort(77);

  for (const std::int64_t values : {kSmallValues, kLargeValues}) {
    const bool large = values == kLargeValues;
    // Tags of their own: the small round's late message stays unreceived.
    const int tags = large ? 10 : 0;
    if (rank == kWaiting) {
      try {
        reduce_without_the_failing_process(values);
        std::printf("rank %d: the reduction completed without the failing process\n", rank);
      } catch (int) {
        check_the_freed_block(large ? "a large reduction" : "a reduction", values);
      }
      try {
        receive_from_the_failing_process(values, tags);
        std::printf("rank %d: received from the failing process\n", rank);
      } catch (int) {
        check_the_freed_block(large ? "a large set of receives" : "a set of receives", values);
      }
    } else if (rank == kLate) {
      late_partner([values] {
        std::vector<double> mine(static_cast<std::size_t>(values), 2.0);
        try {
          comm::allreduce_sum(mine.data(), values);
        } catch (int) {
        }
      });
      late_partner([values, tags] {
        std::vector<double> sent(static_cast<std::size_t>(values), 3.0);
        comm::send(sent.data(), values, kWaiting, kLateValues + tags);
      });
    } else {
      std::vector<double> mine(static_cast<std::size_t>(values), 4.0);
      try {
        comm::allreduce_sum(mine.data(), values);
      } catch (int) {
      }
    }
  }
  for (const bool in_a_set : {false, true}) {
    if (rank == kWaiting) {
      const char* wait = in_a_set ? "a set of sends" : "a send";
      try {
        send_to_the_failing_process(in_a_set);
        std::printf("rank %d: the wait in %s completed\n", rank, wait);
      } catch (int) {
        std::printf("rank %d: the wait in %s ended\n", rank, wait);
      }
      // Time and MPI progress for what a pending send would do now.
      std::int32_t signal = 1;
      for (int i = 0; i < 20; ++i) {
        comm::send(&signal, 1, kLate, kReady);
        comm::recv(&signal, 1, kLate, kSent);
      }
      std::printf("rank %d: after the wait in %s, its memory unmapped\n", rank, wait);
    } else if (rank == kLate) {
      std::int32_t signal = 0;
      for (int i = 0; i < 20; ++i) {
        comm::recv(&signal, 1, kWaiting, kReady);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        comm::send(&signal, 1, kWaiting, kSent);
      }
    }
  }
  std::fflush(stdout);
  comm::abort(77);
}
