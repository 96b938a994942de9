// How long a failing process waits for the others before it ends the job.
// Built against a communication layer whose silence bound is 3 seconds
// (the programs wait 5 minutes), so that both sides of the bound show in a
// short run. Three processes; process 2 fails at once.
//
// - "working": processes 0 and 1 wait in a reduction that process 2 never
//   joins; the notice ends their wait. Process 0 then writes 40 files, each
//   taking 0.3 s (12 s in all, four times the bound), as it writes its
//   tables after a failure; the job must end only after the last one, with
//   the failing code.
// - "stuck": process 0 sleeps for a minute outside every operation with the
//   others; process 1 waits for a message from it. Neither shows a sign of
//   work (a process that waits does not), so the job must end with the
//   failing code after the bound, before process 0 wakes.
//
// The lines process 0 prints and the launcher's status are what the test
// passes on (abort_wait_check.sh).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "framework/comm/comm.h"
#include "framework/sigint_scope.h"

namespace {

constexpr int kFailing = 2;
constexpr int kFiles = 40;

void write_slowly(int index) {
  ctrl_c_rearm_scope file_operation;
  std::FILE* file = std::tmpfile();
  if (file != nullptr) {
    std::fprintf(file, "row %d\n", index);
    std::fclose(file);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace

int main(int argc, char** argv) {
  comm::init(&argc, &argv);
  const int rank = comm::rank();
  const bool stuck = argc > 1 && std::strcmp(argv[1], "stuck") == 0;
  if (comm::size() != 3) {
    std::printf("needs 3 processes\n");
    comm::abort(1);
  }
  if (rank == kFailing) comm::abort(77);
  // The notice is most likely there before the others wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (stuck) {
    if (rank == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      std::printf("rank 0: woke up\n");
      std::fflush(stdout);
    } else {
      std::int32_t never = 0;
      try {
        comm::recv(&never, 1, 0, 11);
      } catch (int) {
      }
    }
    comm::abort(77);
  }
  int code = 0;
  try {
    comm::allreduce_max(1);
  } catch (int thrown) {
    code = thrown;
  }
  if (rank == 0) {
    for (int i = 0; i < kFiles; ++i) write_slowly(i);
    std::printf("rank 0: wrote its %d files after the failure (code %d)\n", kFiles, code);
    std::fflush(stdout);
  }
  comm::abort(code != 0 ? code : 1);
}
