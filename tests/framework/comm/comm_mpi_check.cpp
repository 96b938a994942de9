// The communication layer with several processes (run by the MPI test main
// under the launcher of the MPI flavour it is linked with).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/comm/comm.h"

TEST(CommOverProcesses, RunsUnderMpiWithSeveralProcesses) {
  EXPECT_TRUE(comm::is_mpi());
  EXPECT_GE(comm::size(), 2);
}

TEST(CommOverProcesses, PointToPointReachesProcessZero) {
  const int rank = comm::rank();
  if (rank == 0) {
    for (int p = 1; p < comm::size(); ++p) {
      double v[2] = {0, 0};
      comm::recv(v, 2, p, 7);
      EXPECT_EQ(v[0], p);
      EXPECT_EQ(v[1], 2.0 * p);
    }
  } else {
    double v[2] = {double(rank), 2.0 * rank};
    comm::send(v, 2, 0, 7);
  }
}

TEST(CommOverProcesses, BroadcastsDoublesIntsAndText) {
  double d[3] = {0, 0, 0};
  std::int32_t i32 = 0;
  std::string text;
  if (comm::rank() == 0) {
    d[0] = 1.5, d[1] = -2, d[2] = 3e10;
    i32 = 42;
    text = "routing_model";
  }
  comm::broadcast(d, 3, 0);
  comm::broadcast(&i32, 1, 0);
  comm::broadcast(text, 0);
  EXPECT_TRUE(d[0] == 1.5 && d[1] == -2 && d[2] == 3e10);
  EXPECT_EQ(i32, 42);
  EXPECT_EQ(text, "routing_model");
}

TEST(CommOverProcesses, Reductions) {
  const int rank = comm::rank();
  const int size = comm::size();
  EXPECT_EQ(comm::allreduce_max(std::int32_t(rank)), size - 1);
  EXPECT_EQ(comm::allreduce_sum(double(rank + 1)), size * (size + 1) / 2.0);
  EXPECT_EQ(comm::allreduce_min(double(rank)), 0.0);
  const auto all = comm::allgather(std::int64_t(rank * 10));
  ASSERT_EQ(all.size(), std::size_t(size));
  EXPECT_EQ(all.back(), (size - 1) * 10);
}

// Weight, value and effective weight are summed; zone code and area share
// of process 0 stay. Done twice: the operation is reused.
TEST(CommOverProcesses, ZoneRecordsAreSummedIntoProcessZero) {
  const int rank = comm::rank();
  const int size = comm::size();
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
    if (rank != 0) continue;
    for (int z = 0; z < 3; ++z) {
      SCOPED_TRACE("round " + std::to_string(round) + ", zone " + std::to_string(z));
      EXPECT_EQ(rec[5 * z + 0], size) << "weight sum";
      EXPECT_EQ(rec[5 * z + 1], size * z + size * (size - 1) / 2.0) << "value sum";
      EXPECT_EQ(rec[5 * z + 2], 100 + z) << "zone code kept";
      EXPECT_EQ(rec[5 * z + 3], 0.0) << "area share kept";
      EXPECT_EQ(rec[5 * z + 4], 2.0 * size) << "effective weight sum";
    }
  }
}

// River exchange records: 128 bytes of fifteen doubles and two integers.
struct RiverRecord {
  double values[15];
  std::int32_t element, reach;
};
static_assert(sizeof(RiverRecord) == comm::kRiverRecordBytes);

// The broadcast delivers root's records bit for bit (NaN payloads and the
// integers included); the reduction sums one field into process 0 and keeps
// everything else. Done twice: type and operation are reused.
TEST(CommOverProcesses, RiverRecordsBroadcastAndSumIntoProcessZero) {
  const int rank = comm::rank();
  const int size = comm::size();
  for (int round = 0; round < 2; ++round) {
    std::vector<RiverRecord> records(3);
    for (int s = 0; s < 3; ++s) {
      for (int k = 0; k < 15; ++k) records[s].values[k] = rank == 0 ? 0.1 * k + s + round : -1.0;
      records[s].element = rank == 0 ? 7 + s : -1;
      records[s].reach = rank == 0 ? 100 + s : -1;
    }
    records[1].values[4] = rank == 0 ? std::nan("77") : 0.0;
    std::vector<RiverRecord> root = records;
    comm::broadcast_river_records(records.data(), 3, 0);
    if (rank == 0) root = records;
    EXPECT_EQ(records[2].element, 9);
    EXPECT_EQ(records[2].reach, 102);
    EXPECT_TRUE(std::isnan(records[1].values[4]));
    EXPECT_EQ(records[0].values[3], 0.1 * 3 + round);

    // Field 13: 1.5, 2 and 0.5 on three processes give 4; record 1 sums
    // values whose naive sum depends on the order, record 2 is 0 everywhere
    // but on the last process.
    const double shares[3] = {1.5, 2.0, 0.5};
    const double big[4] = {1e16, 1.0, -1e16, 1.0};
    records[0].values[13] = rank < 3 ? shares[rank] : 0.0;
    records[1].values[13] = rank < 4 ? big[rank] : 0.0;
    records[2].values[13] = rank == size - 1 ? 0.1 : 0.0;
    const RiverRecord before = records[1];
    comm::reduce_river_records(records.data(), 3, 13, 0);
    if (rank != 0) {
      EXPECT_EQ(records[1].values[13], before.values[13]) << "other processes keep theirs";
      continue;
    }
    const double expected_shares = size >= 3 ? 4.0 : (size == 2 ? 3.5 : 1.5);
    EXPECT_EQ(records[0].values[13], expected_shares);
    // The exact sum of the first min(size, 4) values of big.
    const double expected_big[5] = {0, 1e16, 1e16 + 1.0, 1.0, 2.0};
    EXPECT_EQ(records[1].values[13], expected_big[std::min(size, 4)]);
    EXPECT_EQ(records[2].values[13], 0.1);
    EXPECT_EQ(records[1].values[12], before.values[12]) << "other fields stay";
    EXPECT_EQ(records[1].element, before.element);
  }
}

TEST(CommOverProcesses, NonBlockingRingExchange) {
  const int rank = comm::rank();
  const int size = comm::size();
  std::vector<double> out(4, rank), in(4, -1);
  comm::RequestSet requests;
  const int next = (rank + 1) % size, prev = (rank + size - 1) % size;
  requests.post_recv(in.data(), 4, prev, 3);
  requests.post_send(out.data(), 4, next, 3);
  EXPECT_EQ(requests.pending(), 2u);
  requests.wait_all();
  EXPECT_EQ(in[3], prev);
  EXPECT_EQ(requests.pending(), 0u);
}

// Transfers of a grid's size travel in place (see comm.h) and must arrive
// whole, whatever partner they meet: a blocking message, a set's message
// (into a blocking receive and from a blocking send), and every collective
// operation. Each value tells its sender and position; the sizes straddle
// the layer's bound between small and large transfers.
TEST(CommOverProcesses, LargeTransfersArriveWhole) {
  const int rank = comm::rank();
  const int size = comm::size();
  const int next = (rank + 1) % size, prev = (rank + size - 1) % size;
  auto value = [](int from, std::size_t i) { return from * 1e7 + static_cast<double>(i); };
  auto values_of = [&](int from, std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = value(from, i);
    return v;
  };
  auto count_wrong = [&](const std::vector<double>& v, int from) {
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < v.size(); ++i) wrong += v[i] != value(from, i) ? 1 : 0;
    return wrong;
  };
  for (const std::size_t n : {std::size_t{8191}, std::size_t{8192}, std::size_t{300001}}) {
    SCOPED_TRACE(std::to_string(n) + " doubles");
    const std::vector<double> mine = values_of(rank, n);

    // Around the ring: blocking sends to a set's receives, then a set's
    // sends to blocking receives (process 0 receives first).
    std::vector<double> in(n, -1);
    {
      comm::RequestSet requests;
      requests.post_recv(in.data(), static_cast<std::int64_t>(n), prev, 11);
      if (rank == 0) {
        requests.wait_all();
        comm::send(mine.data(), static_cast<std::int64_t>(n), next, 11);
      } else {
        comm::send(mine.data(), static_cast<std::int64_t>(n), next, 11);
        requests.wait_all();
      }
    }
    EXPECT_EQ(count_wrong(in, prev), 0u) << "set receive from a blocking send";
    std::fill(in.begin(), in.end(), -1);
    {
      comm::RequestSet requests;
      requests.post_send(mine.data(), static_cast<std::int64_t>(n), next, 12);
      comm::recv(in.data(), static_cast<std::int64_t>(n), prev, 12);
      requests.wait_all();
    }
    EXPECT_EQ(count_wrong(in, prev), 0u) << "blocking receive from a set's send";

    std::vector<double> from_root = rank == 0 ? mine : std::vector<double>(n, -1);
    comm::broadcast(from_root.data(), static_cast<std::int64_t>(n), 0);
    EXPECT_EQ(count_wrong(from_root, 0), 0u) << "broadcast";

    std::vector<double> sums(n, 1.0);
    comm::allreduce_sum(sums.data(), static_cast<std::int64_t>(n));
    EXPECT_EQ(std::count(sums.begin(), sums.end(), double(size)), static_cast<std::ptrdiff_t>(n))
        << "element-wise sum";

    // Process p contributes n + p values.
    const std::vector<double> part = values_of(rank, n + static_cast<std::size_t>(rank));
    const std::vector<double> everywhere = comm::allgather_doubles(part);
    const std::vector<double> at_root = comm::gather_doubles(part, 0);
    EXPECT_EQ(at_root.size(), rank == 0 ? everywhere.size() : 0u);
    std::size_t at = 0, wrong = 0;
    for (int p = 0; p < size; ++p) {
      for (std::size_t i = 0; i < n + static_cast<std::size_t>(p); ++i, ++at) {
        wrong += at >= everywhere.size() || everywhere[at] != value(p, i) ? 1 : 0;
        if (rank == 0) wrong += at >= at_root.size() || at_root[at] != value(p, i) ? 1 : 0;
      }
    }
    EXPECT_EQ(at, everywhere.size());
    EXPECT_EQ(wrong, 0u) << "joined doubles";
  }
}

// Every process writes its own block of doubles, then reads another's.
TEST(CommOverProcesses, SharedFileAtOffsets) {
  const int rank = comm::rank();
  const int size = comm::size();
  const std::string path =
      (std::filesystem::temp_directory_path() / ("ruvel-comm-check-" + std::to_string(getppid())))
          .string();
  comm::SharedFile f;
  EXPECT_TRUE(f.open(path, comm::SharedFile::Mode::kCreate));
  double block[2] = {double(rank), double(rank) + 0.5};
  EXPECT_TRUE(f.write_at(16 * rank, block, 16));
  EXPECT_TRUE(f.close());
  comm::barrier();
  comm::SharedFile r;
  EXPECT_TRUE(r.open(path, comm::SharedFile::Mode::kRead));
  const int other = (rank + 1) % size;
  double got[2] = {0, 0};
  EXPECT_TRUE(r.read_at(16 * other, got, 16));
  EXPECT_EQ(got[0], other);
  EXPECT_EQ(got[1], other + 0.5);
  EXPECT_FALSE(r.read_at(16 * size, got, 16)) << "short read reported";
  r.close();
  comm::barrier();
  if (rank == 0) std::filesystem::remove(path);
  EXPECT_FALSE(comm::SharedFile().open("/nonexistent-dir/x", comm::SharedFile::Mode::kCreate))
      << "open failure reported on every process";
}
