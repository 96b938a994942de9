// A process that fails alone tells the others: a process waiting for it in
// a collective operation it never joins stops waiting and gets the failing
// process's code thrown, so that it can keep what it computed before the run
// ends. An operation the failing process did join still completes, however
// late the others come to it. The last process roots a broadcast and fails;
// every other process comes to the broadcast after the notice, receives it,
// then waits in a reduction that the last one never joins; each prints what
// happened, and the test passes on those lines (the run itself ends with the
// code, as every failing run does).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "framework/comm/comm.h"

int main(int argc, char** argv) {
  comm::init(&argc, &argv);
  const int rank = comm::rank();
  const int last = comm::size() - 1;
  std::int32_t value = rank == last ? 42 : 0;
  if (rank == last) {
    comm::broadcast(&value, 1, last);
    comm::abort(77);
  }
  // Not needed for the outcome: the notice is most likely there first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  try {
    comm::broadcast(&value, 1, last);
    std::printf("rank %d: received %d from the failing process\n", rank, static_cast<int>(value));
    comm::allreduce_max(1);
    std::printf("rank %d: the reduction ended without the failing process\n", rank);
  } catch (int code) {
    std::printf("rank %d: wait ended by process %d with code %d\n", rank, comm::failed_process(),
                code);
  }
  std::fflush(stdout);
  comm::abort(77);
}
