// Sums over grid cells split into runs of the processes, as the
// decomposition makes them (a run may begin and end inside a row): the
// totals are the same bits on 1, 2, 3 and 4 processes, equal to the exact
// sum of the cells (formed in 128-bit integers, every value a multiple of
// 2^-30) and the same as one process adding all cells alone; for a few sums
// (sent whole) and for many of which each process touches some (sent as
// lists), on every process or on process 0 alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/exact_sums.h"
#include "framework/runoff_concentration.h"

namespace {

constexpr int kRows = 37;
constexpr int kCols = 23;
constexpr int kZones = 4;

double cell(int r, int c) {
  std::mt19937_64 random(static_cast<std::uint64_t>(r * 1000 + c));
  const double magnitude = std::ldexp(1.0, static_cast<int>(random() % 70) - 30);
  const double v = std::ldexp(std::floor(std::ldexp(magnitude * (random() % 1000000) / 1e6, 30)), -30);
  return random() % 3 == 0 ? -v : v;
}
int zone(int r, int c) { return (r / 5 + c / 7) % kZones; }
// Many zones: every process's strip touches its own share of them.
constexpr int kManyZones = 600;
int zone_of(int r, int c, int count) {
  return count == kZones ? zone(r, c) : (r * kCols + c) * 7 % count;
}

// Cells of this process: runs of nearly equal length in row-major order
// (37 x 23 cells do not split into whole rows on 2, 3 or 4 processes).
void strip(int& first, int& last) {
  const int p = comm::size(), rank = comm::rank();
  first = kRows * kCols * rank / p;
  last = kRows * kCols * (rank + 1) / p - 1;
}
// Calls f(r, c) for the cells first..last (row-major indices).
template <class F>
void each_cell(int first, int last, F&& f) {
  for (int i = first; i <= last; ++i) f(i / kCols, i % kCols);
}

double reference(int z, int count) {
  __int128 units = 0;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      if (zone_of(r, c, count) == z) units += static_cast<__int128>(std::ldexp(cell(r, c), 30));
    }
  }
  return std::ldexp(static_cast<double>(units), -30);
}

TEST(ExactSumsOverProcesses, ZoneTotalsAreTheExactSumOfTheCells) {
  int first = 0, last = -1;
  strip(first, last);
  for (int count : {kZones, kManyZones}) {
    for (bool everywhere : {true, false}) {
      exact_sums sums;
      sums.reset(static_cast<std::size_t>(count));
      // Twice, with a clear between: what the first round touched must not
      // stay in the second.
      for (int round = 0; round < 2; ++round) {
        sums.clear();
        each_cell(first, last, [&](int r, int c) {
          sums.add_cell(r, static_cast<std::size_t>(zone_of(r, c, count)), cell(r, c));
        });
        if (everywhere) {
          sums.reduce_all();
        } else {
          sums.reduce_onto(0);
        }
      }
      exact_sums alone;
      alone.reset(static_cast<std::size_t>(count));
      for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
          alone.add_cell(r, static_cast<std::size_t>(zone_of(r, c, count)), cell(r, c));
        }
      }
      if (!everywhere && comm::rank() != 0) continue;
      for (int z = 0; z < count; ++z) {
        const double total = sums.total(static_cast<std::size_t>(z));
        ASSERT_EQ(total, reference(z, count))
            << "zone " << z << " of " << count << " on " << comm::size() << " processes";
        ASSERT_EQ(total, alone.total(static_cast<std::size_t>(z))) << "zone " << z;
      }
    }
  }
}

TEST(ExactSumsOverProcesses, EveryProcessHoldsTheSameBits) {
  int first = 0, last = -1;
  strip(first, last);
  for (int count : {kZones, kManyZones}) {
    exact_sums sums;
    sums.reset(static_cast<std::size_t>(count));
    each_cell(first, last, [&](int r, int c) {
      sums.add_cell(r, static_cast<std::size_t>(zone_of(r, c, count)), cell(r, c));
    });
    sums.reduce_all();
    for (int z = 0; z < count; ++z) {
      const double total = sums.total(static_cast<std::size_t>(z));
      EXPECT_EQ(comm::allreduce_max(total), total) << z;
      EXPECT_EQ(comm::allreduce_min(total), total) << z;
    }
  }
}

TEST(ExactSumsOverProcesses, FlowTimeZonesOfProcessZeroHoldTheExactSumsOfAllRows) {
  // Two subbasins with two travel-time zones; every process books its rows
  // (some cells partly glacierized), process 0 receives the step's sums.
  struct booking {
    int s, k;
    double direct, inter, weight, glacier;
  };
  auto at = [](int r, int c) {
    return booking{1 + zone(r, c) % 2, 1 + (r + c) % 2, std::fabs(cell(r, c)),
                   0.5 * std::fabs(cell(c, r)), 1.0 + 0.1 * c, c % 5 == 0 ? 0.25 : 0.0};
  };
  constexpr int kSubsteps = 2;
  flow_time_zones spread;
  spread.allocate(0, {0, 2, 2});
  int first = 0, last = -1;
  strip(first, last);
  each_cell(first, last, [&](int r, int c) {
    const booking b = at(r, c);
    spread.book_water(r, b.s, b.k, b.direct, b.inter, b.weight, b.glacier, kSubsteps);
  });
  spread.settle_step(comm::rank() == 0);
  if (comm::rank() != 0) {
    EXPECT_EQ(spread.direct(0, 1)[1].sx, 0.0);
    return;
  }
  // The reference: the terms of every cell of the grid, summed exactly by
  // this process alone.
  // Index: ((s - 1) * 2 + k - 1) * 2 + interflow, then n, sx, RelCellSum.
  exact_sums reference;
  reference.reset(8 * 3);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      const booking b = at(r, c);
      const double e = 1 - b.glacier;
      for (int inter : {0, 1}) {
        const std::size_t i = static_cast<std::size_t>((((b.s - 1) * 2 + b.k - 1) * 2 + inter) * 3);
        const double q = inter ? b.inter : b.direct;
        reference.add_cell(r, i, e);
        reference.add_cell(r, i + 1, q * b.weight * e * kSubsteps);
        reference.add_cell(r, i + 2, b.weight * e);
        if (b.glacier > 0) {
          reference.add_cell(r, i, b.glacier);
          reference.add_cell(r, i + 2, b.weight * b.glacier);
        }
      }
    }
  }
  for (int s : {1, 2}) {
    for (int k : {1, 2}) {
      for (int inter : {0, 1}) {
        const zoneFZT& z = inter ? spread.interflow(0, s)[k] : spread.direct(0, s)[k];
        const std::size_t i = static_cast<std::size_t>((((s - 1) * 2 + k - 1) * 2 + inter) * 3);
        EXPECT_GT(z.sx, 0.0);
        EXPECT_EQ(z.n, reference.total(i)) << s << k << inter;
        EXPECT_EQ(z.sx, reference.total(i + 1)) << s << k << inter;
        EXPECT_EQ(z.RelCellSum, reference.total(i + 2)) << s << k << inter;
      }
    }
  }
}

}  // namespace
