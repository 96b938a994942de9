// Checks the communication layer with several processes. Run under the
// launcher of the MPI flavour it is linked with; exits non-zero on a fault.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "framework/comm/comm.h"

namespace {
int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "rank %d: FAILED %s\n", comm::rank(), what);
    ++failures;
  }
}
}  // namespace

int main(int argc, char** argv) {
  comm::init(&argc, &argv);
  const int rank = comm::rank();
  const int size = comm::size();
  check(comm::is_mpi(), "is_mpi");
  check(size >= 2, "at least two processes");

  // Point to point: every process sends its rank to process 0.
  if (rank == 0) {
    for (int p = 1; p < size; ++p) {
      double v[2] = {0, 0};
      comm::recv(v, 2, p, 7);
      check(v[0] == p && v[1] == 2.0 * p, "send/recv");
    }
  } else {
    double v[2] = {double(rank), 2.0 * rank};
    comm::send(v, 2, 0, 7);
  }

  // Broadcasts.
  double d[3] = {0, 0, 0};
  std::int32_t i32 = 0;
  std::string text;
  if (rank == 0) {
    d[0] = 1.5, d[1] = -2, d[2] = 3e10;
    i32 = 42;
    text = "routing_model";
  }
  comm::broadcast(d, 3, 0);
  comm::broadcast(&i32, 1, 0);
  comm::broadcast(text, 0);
  check(d[0] == 1.5 && d[1] == -2 && d[2] == 3e10, "broadcast doubles");
  check(i32 == 42, "broadcast int");
  check(text == "routing_model", "broadcast string");

  // Reductions.
  check(comm::allreduce_max(std::int32_t(rank)) == size - 1, "allreduce_max int");
  check(comm::allreduce_sum(double(rank + 1)) == size * (size + 1) / 2.0, "allreduce_sum");
  check(comm::allreduce_min(double(rank)) == 0.0, "allreduce_min");
  const auto all = comm::allgather(std::int64_t(rank * 10));
  check(all.size() == std::size_t(size) && all.back() == (size - 1) * 10, "allgather");

  // Zone records: weight, value and effective weight are summed; zone code
  // and area share of process 0 stay. Done twice: the operation is reused.
  for (int round = 0; round < 2; ++round) {
    std::vector<double> rec(3 * 5);
    for (int z = 0; z < 3; ++z) {
      rec[5 * z + 0] = 1.0;
      rec[5 * z + 1] = rank + z;
      rec[5 * z + 2] = 100 + z + rank;  // zone code differs per process
      rec[5 * z + 3] = 0.25 * rank;
      rec[5 * z + 4] = 2.0;
    }
    comm::reduce_zone_records(rec.data(), 3, 0);
    if (rank == 0) {
      for (int z = 0; z < 3; ++z) {
        const double value_sum = size * z + size * (size - 1) / 2.0;
        check(rec[5 * z + 0] == size, "zone weight sum");
        check(rec[5 * z + 1] == value_sum, "zone value sum");
        check(rec[5 * z + 2] == 100 + z, "zone code kept");
        check(rec[5 * z + 3] == 0.0, "area share kept");
        check(rec[5 * z + 4] == 2.0 * size, "effective weight sum");
      }
    }
  }

  // Halo-style exchange in a ring.
  {
    std::vector<double> out(4, rank), in(4, -1);
    comm::RequestSet requests;
    const int next = (rank + 1) % size, prev = (rank + size - 1) % size;
    requests.post_recv(in.data(), 4, prev, 3);
    requests.post_send(out.data(), 4, next, 3);
    check(requests.pending() == 2, "pending requests");
    requests.wait_all();
    check(in[3] == prev && requests.pending() == 0, "ring exchange");
  }

  // Shared file: every process writes its own block of doubles.
  {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("ruvel-comm-check-" + std::to_string(getppid())))
            .string();
    comm::SharedFile f;
    check(f.open(path, comm::SharedFile::Mode::kCreate), "shared file create");
    double block[2] = {double(rank), double(rank) + 0.5};
    check(f.write_at(16 * rank, block, 16), "write_at");
    check(f.close(), "close");
    comm::barrier();
    comm::SharedFile r;
    check(r.open(path, comm::SharedFile::Mode::kRead), "shared file read");
    const int other = (rank + 1) % size;
    double got[2] = {0, 0};
    check(r.read_at(16 * other, got, 16) && got[0] == other && got[1] == other + 0.5, "read_at");
    check(!r.read_at(16 * size, got, 16), "short read reported");
    r.close();
    comm::barrier();
    if (rank == 0) std::filesystem::remove(path);
    check(!comm::SharedFile().open("/nonexistent-dir/x", comm::SharedFile::Mode::kCreate),
          "open failure reported on every process");
  }

  const int total = static_cast<int>(comm::allreduce_sum(std::int64_t(failures)));
  if (rank == 0) std::printf("comm check with %d processes: %s\n", size, total == 0 ? "ok" : "FAILED");
  comm::finalize();
  return total == 0 ? 0 : 1;
}
