// Sums over grid cells that do not depend on how the cells are split into
// strips (processes, which may share a row), threads or rows, nor on the
// order in which partial sums are handed on. The reference is the exact sum
// of the cells' values, formed in 128-bit integers (every value here is a
// multiple of 2^-30) and rounded once.
#include "framework/exact_sums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "framework/runoff_concentration.h"

namespace {

constexpr int kRows = 40;
constexpr int kCols = 25;
constexpr int kZones = 3;

// Cell values of very different sizes (multiples of 2^-30 up to about 2^42)
// in zones that change along the rows, so that plain sums round.
struct grid {
  std::vector<double> value;
  std::vector<int> zone;
  grid() {
    std::mt19937_64 random(42);
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < kCols; ++c) {
        const double magnitude = std::ldexp(1.0, static_cast<int>(random() % 72) - 30);
        const double v = std::ldexp(std::floor(std::ldexp(
                                        magnitude * (random() % 1000000) / 1e6, 30)), -30);
        value.push_back(random() % 3 == 0 ? -v : v);
        zone.push_back((r / 7 + c / 9) % kZones);
      }
    }
  }
  // Cell i in row-major order.
  double at(int i) const { return value[static_cast<std::size_t>(i)]; }
  int zone_at(int i) const { return zone[static_cast<std::size_t>(i)]; }
};

// The exact sum of the zone's cells, rounded once to nearest.
double reference(const grid& g, int z) {
  __int128 units = 0;
  for (int i = 0; i < kRows * kCols; ++i) {
    if (g.zone_at(i) == z) units += static_cast<__int128>(std::ldexp(g.at(i), 30));
  }
  return std::ldexp(static_cast<double>(units), -30);
}

TEST(ExactSums, ZoneSumsAreExactForAnySplitIntoStripsAlsoInsideARow) {
  const grid g;
  // Strip borders as cell indices (row-major): one strip; whole rows as 2
  // and 3 processes; runs of cells that split rows as the decomposition
  // makes them on 2, 3 and 4 processes; a strip inside one row.
  const int n = kRows * kCols;
  const std::vector<std::vector<int>> splits = {
      {0, n},
      {0, 20 * kCols, n},
      {0, 13 * kCols, 27 * kCols, n},
      {0, 20 * kCols + 11, n},
      {0, 333, 667, n},
      {0, 250, 251, 612, n},
      {0, 9 * kCols + 3, 9 * kCols + 20, 30 * kCols + 1, n}};
  bool plain_sums_differ = false;
  for (const std::vector<int>& borders : splits) {
    exact_sums total;
    total.reset(kZones);
    std::vector<double> plain(kZones, 0.0);
    for (std::size_t p = 0; p + 1 < borders.size(); ++p) {
      exact_sums strip;
      strip.reset(kZones);
      std::vector<double> part(kZones, 0.0);
      for (int i = borders[p]; i < borders[p + 1]; ++i) {
        strip.add_cell(i / kCols, static_cast<std::size_t>(g.zone_at(i)), g.at(i));
        part[static_cast<std::size_t>(g.zone_at(i))] += g.at(i);
      }
      total.add(strip);
      for (int z = 0; z < kZones; ++z) plain[static_cast<std::size_t>(z)] += part[static_cast<std::size_t>(z)];
    }
    for (int z = 0; z < kZones; ++z) {
      EXPECT_EQ(total.total(static_cast<std::size_t>(z)), reference(g, z))
          << "zone " << z << ", borders " << borders[1];
      if (plain[static_cast<std::size_t>(z)] != reference(g, z)) plain_sums_differ = true;
    }
  }
  // The fixture shows the fault: per-strip plain sums added up miss the
  // exact value somewhere.
  EXPECT_TRUE(plain_sums_differ);
}

TEST(ExactSums, RowPartialSumsHandedOnInAnyOrderGiveTheSameBits) {
  // Threads form exact partial sums of pieces of rows (a row may be split
  // between processes); neither the pieces nor the order in which they are
  // added may matter.
  const grid g;
  std::vector<int> pieces;  // first cell of each piece
  for (int i = 0; i < kRows * kCols; i += 7) pieces.push_back(i);
  std::mt19937 random(7);
  for (int trial = 0; trial < 5; ++trial) {
    std::shuffle(pieces.begin(), pieces.end(), random);
    exact_sums sums;
    sums.reset(kZones);
    for (int first : pieces) {
      std::vector<exact_partial> part(kZones);
      for (int i = first; i < std::min(first + 7, kRows * kCols); ++i) {
        part[static_cast<std::size_t>(g.zone_at(i))] += g.at(i);
      }
      for (int z = 0; z < kZones; ++z) sums.add(static_cast<std::size_t>(z), part[static_cast<std::size_t>(z)]);
    }
    for (int z = 0; z < kZones; ++z) EXPECT_EQ(sums.total(static_cast<std::size_t>(z)), reference(g, z));
  }
}

TEST(ExactSums, PartialsMergedIntoPartialsStayExact) {
  // The rows' partial sums of a zone are merged into one partial before
  // they reach the sums: in any grouping the total is the exact one, also
  // over more merges than the bins take without a carry.
  const grid g;
  std::vector<exact_partial> merged(kZones);
  for (int first = 0; first < kRows * kCols; first += 7) {
    std::vector<exact_partial> part(kZones);
    for (int i = first; i < std::min(first + 7, kRows * kCols); ++i) {
      part[static_cast<std::size_t>(g.zone_at(i))] += g.at(i);
    }
    for (int z = 0; z < kZones; ++z) merged[static_cast<std::size_t>(z)] += part[static_cast<std::size_t>(z)];
  }
  for (int z = 0; z < kZones; ++z) {
    exact_sums sums;
    sums.reset(1);
    sums.add(0, merged[static_cast<std::size_t>(z)]);
    EXPECT_EQ(sums.total(0), reference(g, z)) << "zone " << z;
    EXPECT_EQ(merged[static_cast<std::size_t>(z)].value(), reference(g, z)) << "zone " << z;
  }

  exact_partial many;
  __int128 units = 0;
  std::mt19937_64 random(11);
  for (int i = 0; i < 20000; ++i) {
    exact_partial one;
    for (int k = 0; k < 3; ++k) {
      const double v = std::ldexp(static_cast<double>(random() >> 11), -30);
      one += v;
      units += static_cast<__int128>(std::ldexp(v, 30));
    }
    many += one;
  }
  EXPECT_EQ(many.value(), std::ldexp(static_cast<double>(units), -30));
}

TEST(ExactSums, PartialSumOfManyValuesStaysExact) {
  // More values than the bins take without a carry, in one partial sum.
  exact_partial part;
  __int128 units = 0;
  std::mt19937_64 random(5);
  for (int i = 0; i < 20000; ++i) {
    const double v = std::ldexp(static_cast<double>(random() >> 11), -30);
    part += v;
    units += static_cast<__int128>(std::ldexp(v, 30));
  }
  exact_sums sums;
  sums.reset(1);
  sums.add(0, part);
  EXPECT_EQ(sums.total(0), std::ldexp(static_cast<double>(units), -30));
  EXPECT_EQ(part.value(), sums.total(0));
}

TEST(ExactSums, SingleValuesComeBackUnchanged) {
  // Values of every size the bins hold, both signs, one at a time.
  for (double v : {1.0, -3.5, 1e-80, 4.9e-87, 46.2525, -1.7e77, 0.1, 5e15 + 1}) {
    exact_sums sums;
    sums.reset(1);
    sums.add(0, v);
    EXPECT_EQ(sums.total(0), v) << v;
  }
}

TEST(ExactSums, ManySummandsStayExact) {
  // Far more summands than the bins take without a carry, of both signs and
  // spanning a bin border (2^40 units).
  exact_sums sums;
  sums.reset(2);
  __int128 units[2] = {0, 0};
  std::mt19937_64 random(3);
  for (int i = 0; i < 50000; ++i) {
    const double v = std::ldexp(static_cast<double>(random() >> 11), -30);  // < 2^23
    const double u = std::ldexp(static_cast<double>(random() >> 11), -30);
    const double w = i % 2 == 0 ? u : -u;
    sums.add(0, v);
    sums.add(1, w);
    units[0] += static_cast<__int128>(std::ldexp(v, 30));
    units[1] += static_cast<__int128>(std::ldexp(w, 30));
  }
  EXPECT_EQ(sums.total(0), std::ldexp(static_cast<double>(units[0]), -30));
  EXPECT_EQ(sums.total(1), std::ldexp(static_cast<double>(units[1]), -30));
}

TEST(ExactSums, TheSameCellsGiveTheSameSumWhetherRowsArePassedOnceOrTwice) {
  // Two sub-steps over a strip of one row: 1e16 + 1 + 1 is 1e16 + 2 exactly,
  // whereas plain sums round each 1 away.
  exact_sums one_row;
  one_row.reset(1);
  one_row.add_cell(5, 0, 1e16);
  one_row.add_cell(5, 0, 1.0);
  one_row.add_cell(5, 0, 1.0);
  EXPECT_EQ(one_row.total(0), 1e16 + 2);
}

// Packed lists of other processes are checked before they are unpacked:
// the lists of sums that were filled pass, a cut or out-of-range entry not.
TEST(ExactSums, PackedListsFromOtherProcessesAreCheckedBeforeUse) {
  exact_sums sums;
  sums.reset(6);
  sums.add(1, 0.75);
  sums.add(4, -1e-12);
  sums.add(4, 3e20);
  std::vector<double> list;
  sums.append_packed(list);
  ASSERT_FALSE(list.empty());
  EXPECT_TRUE(exact_sums::well_formed(list.data(), list.size(), 6));
  EXPECT_TRUE(exact_sums::well_formed(list.data(), 0, 6));

  exact_sums copy;
  copy.reset(6);
  copy.unpack_sum_of(list);
  EXPECT_EQ(copy.total(1), 0.75);
  EXPECT_EQ(copy.total(4), sums.total(4));

  const struct {
    const char* what;
    std::vector<double> list;
    std::size_t count;
  } bad[] = {
      {"sum index at the count", list, 4},
      {"cut inside an entry", std::vector<double>(list.begin(), list.end() - 1), 6},
      {"cut inside the entry head", {1, 0}, 6},
      {"negative index", {-1, 0, 1, 5}, 6},
      {"no bins", {1, 0, 0}, 6},
      {"bins past the last", {1, comm::exact::kBins - 1, 2, 1, 1}, 6},
      {"not a number", {std::nan(""), 0, 1, 5}, 6},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(exact_sums::well_formed(b.list.data(), b.list.size(), b.count)) << b.what;
  }
}

TEST(FlowTimeZones, RowBookingsSettleIntoTheZonesAsThePlainBookings) {
  // One cell per row: the exact bookings reach the same records as the
  // plain ones (single values come back unchanged), including the glacier
  // part and a tracer.
  flow_time_zones plain, exact;
  for (flow_time_zones* z : {&plain, &exact}) z->allocate(1, {0, 2});
  plain.book_water(1, 2, 4.0, 2.0, 1.5, 0.25, 3);
  exact.book_water(7, 1, 2, 4.0, 2.0, 1.5, 0.25, 3);
  plain.book_tracer(1, 1, 1, 2.0, 6.0, 1.0, 3.0, 1.5, 0.75, true);
  exact.book_tracer(8, 1, 1, 1, 2.0, 6.0, 1.0, 3.0, 1.5, 0.75, true);
  // Nothing reaches the records before the step is settled.
  EXPECT_EQ(exact.direct(0, 1)[2].sx, 0.0);
  exact.settle_step(true);
  for (int t : {0, 1}) {
    for (int k : {1, 2}) {
      for (bool inter : {false, true}) {
        const zoneFZT& p = inter ? plain.interflow(t, 1)[k] : plain.direct(t, 1)[k];
        const zoneFZT& e = inter ? exact.interflow(t, 1)[k] : exact.direct(t, 1)[k];
        EXPECT_EQ(e.n, p.n) << t << k << inter;
        EXPECT_EQ(e.sx, p.sx) << t << k << inter;
        EXPECT_EQ(e.RelCellSum, p.RelCellSum) << t << k << inter;
      }
    }
  }
  // Settling clears the step's sums; a process other than the outlet's adds
  // nothing to its records.
  exact.settle_step(true);
  EXPECT_EQ(exact.direct(0, 1)[2].sx, plain.direct(0, 1)[2].sx);
  flow_time_zones other;
  other.allocate(0, {0, 1});
  other.book_water(3, 1, 1, 4.0, 2.0, 1.0, 0.0, 1);
  other.settle_step(false);
  EXPECT_EQ(other.direct(0, 1)[1].sx, 0.0);
}

}  // namespace
