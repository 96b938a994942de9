// A process that fails alone tells the others: a process waiting for it in
// a collective operation stops waiting and gets the failing process's code
// thrown, so that it can keep what it computed before the run ends. Every
// process but the last waits in a reduction that the last one never joins;
// each prints what ended its wait, and the test passes on those lines (the
// run itself ends with the code, as every failing run does).
#include <cstdio>

#include "framework/comm/comm.h"

int main(int argc, char** argv) {
  comm::init(&argc, &argv);
  const int rank = comm::rank();
  const int last = comm::size() - 1;
  if (rank == last) comm::abort(77);
  try {
    comm::allreduce_max(1);
    std::printf("rank %d: the reduction ended without the failing process\n", rank);
  } catch (int code) {
    std::printf("rank %d: wait ended by process %d with code %d\n", rank, comm::failed_process(),
                code);
  }
  std::fflush(stdout);
  comm::abort(77);
}
