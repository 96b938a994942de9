// Main of the tests that run over several processes: starts the process
// group, runs every test on every process, keeps the output of processes
// above 0 quiet (their failures still count), and ends every process with
// the same exit code, taken from the failures summed over all processes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "framework/build_variant.h"
#include "framework/comm/comm.h"

namespace {

// Reports the failed assertions of a quiet process on standard error, so
// that a fault on one process alone is still seen.
class failure_reporter : public ::testing::EmptyTestEventListener {
 public:
  explicit failure_reporter(int rank) : rank_(rank) {}
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::fprintf(stderr, "rank %d: %s:%d: %s\n", rank_,
                 result.file_name() != nullptr ? result.file_name() : "?", result.line_number(),
                 result.summary());
  }

 private:
  int rank_;
};

}  // namespace

int main(int argc, char** argv) {
  comm::init(&argc, &argv);
  build_variant().mpi = true;
  ::testing::InitGoogleTest(&argc, argv);
  const int rank = comm::rank();
  if (rank != 0) {
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new failure_reporter(rank));
  }
  const int result = RUN_ALL_TESTS();
  // A run that fails outside a test (result without failed tests) counts once.
  const int failed_here = ::testing::UnitTest::GetInstance()->failed_test_count();
  const std::int64_t failed = comm::allreduce_sum(
      static_cast<std::int64_t>(failed_here > 0 ? failed_here : (result != 0 ? 1 : 0)));
  if (rank == 0 && failed > 0) {
    std::fprintf(stderr, "%lld failed test(s) over all processes\n", static_cast<long long>(failed));
  }
  comm::finalize();
  return failed == 0 ? 0 : 1;
}
