#include "services/keyed_thread_sums.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "framework/exact_sums.h"

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Per key: the cell count and the value sum over all threads' partial sums.
struct key_totals {
  exact_partial count;
  exact_partial sum;
};

// A loop over rows x columns on `threads` threads (a dynamic schedule, so
// the cells fall to the threads differently in every run) that adds each
// cell's value to the sums of its key; returns the totals per key.
template <class KeyOf, class ValueOf>
std::map<std::int64_t, key_totals> run_loop(keyed_thread_sums<exact_partial>& sums, int threads,
                                            int rows, int columns, KeyOf key_of, ValueOf value_of) {
  sums.start(2);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= columns; ++c) {
      exact_partial* p = sums.slot(key_of(r, c));
      p[0] += 1.0;
      p[1] += value_of(r, c);
    }
  }
  std::map<std::int64_t, key_totals> totals;
  sums.for_each([&](std::int64_t key, const exact_partial* p) {
    totals[key].count += p[0];
    totals[key].sum += p[1];
  });
  return totals;
}

// Keys far apart and negative ones, more than a thread's first table holds,
// values of very different size: every key's total is the exact sum of its
// cells, the same bits for any thread count (also a team larger than the
// thread count at start), and a second loop with other keys starts from
// cleared sums although the memory is reused.
TEST(KeyedThreadSums, TotalsAreExactAndTheSameForAnyThreadCountAndClearedBetweenLoops) {
  constexpr int kRows = 61;
  constexpr int kColumns = 89;
  const auto value_of = [](int r, int c) {
    return std::sin(0.71 * r + 1.9 * c) * std::pow(10.0, (r * 5 + c * 7) % 19 - 9);
  };
  // About 150 keys; neighbouring cells mostly share one.
  const auto key_of = [](int r, int c) -> std::int64_t {
    const std::int64_t k = (r / 3) * 7 + c / 12;
    return k % 3 == 0 ? -k : (k << 40) + k;
  };
  const auto other_key_of = [](int r, int c) -> std::int64_t { return (r + c) % 5; };

  std::map<std::int64_t, std::vector<double>> expected;  // key -> cell values
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kColumns; ++c) expected[key_of(r, c)].push_back(value_of(r, c));
  ASSERT_GT(expected.size(), 100u);

  keyed_thread_sums<exact_partial> one_thread;
  const auto reference = run_loop(one_thread, 1, kRows, kColumns, key_of, value_of);
  ASSERT_EQ(reference.size(), expected.size());
  for (const auto& [key, values] : expected) {
    exact_partial exact;
    for (const double v : values) exact += v;
    const key_totals& t = reference.at(key);
    EXPECT_EQ(t.count.value(), static_cast<double>(values.size())) << "key " << key;
    EXPECT_TRUE(same_bits(t.sum.value(), exact.value())) << "key " << key;
  }

  for (const int threads : {2, 3, 2 * omp_get_max_threads() + 1}) {
    keyed_thread_sums<exact_partial> sums;
    for (int loop = 0; loop < 2; ++loop) {
      const auto totals = run_loop(sums, threads, kRows, kColumns, key_of, value_of);
      ASSERT_EQ(totals.size(), reference.size()) << threads << " threads";
      for (const auto& [key, t] : totals) {
        EXPECT_TRUE(same_bits(t.sum.value(), reference.at(key).sum.value()))
            << threads << " threads, key " << key;
        EXPECT_EQ(t.count.value(), reference.at(key).count.value());
      }
      // Other keys in between: none of the first loop's keys or sums stays.
      const auto other = run_loop(sums, threads, kRows, kColumns, other_key_of,
                                  [](int, int) { return 1.0; });
      ASSERT_EQ(other.size(), 5u);
      double cells = 0;
      for (const auto& [key, t] : other) {
        EXPECT_EQ(t.count.value(), t.sum.value()) << "key " << key;
        cells += t.count.value();
      }
      EXPECT_EQ(cells, kRows * kColumns);
    }
  }
}

}  // namespace
