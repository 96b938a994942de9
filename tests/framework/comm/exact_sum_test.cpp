// Exact sums for reductions across processes: the bins of a sum do not
// depend on the order of the summands, and the total is the correctly
// rounded exact sum (checked against sums whose exact value is known).
#include "framework/comm/exact_sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

double exact_sum(const std::vector<double>& values) {
  comm::exact::bins total{};
  for (double v : values) comm::exact::add(total, comm::exact::split(v));
  return comm::exact::combine(total);
}

TEST(ExactSum, SingleValuesComeBackUnchanged) {
  for (double v : {0.0, 1.5, -2.0, 0.1, 1e-80, 123456.789e10, -3.0e70, 3.1e-87}) {
    EXPECT_EQ(exact_sum({v}), v) << v;
  }
}

TEST(ExactSum, TwoValuesGiveTheirDoubleSum) {
  const std::vector<std::pair<double, double>> cases = {
      {0.1, 0.2}, {1e16, 1.0}, {1e16, 3.0}, {-0.7, 0.7000000000000001}, {1.5, 2.0}, {1e-20, 1.0}};
  for (auto [a, b] : cases) EXPECT_EQ(exact_sum({a, b}), a + b) << a << " + " << b;
}

TEST(ExactSum, ResultDoesNotDependOnTheOrder) {
  // Naive left-to-right sums of these values differ from order to order.
  std::vector<double> v = {1e16, 1.0, -1e16, 1.0};
  std::vector<double> w = {0.1, 0.2, 0.3, -0.3, 1e-17, 5e15, -5e15};
  for (auto* values : {&v, &w}) {
    std::sort(values->begin(), values->end());
    const double first = exact_sum(*values);
    do {
      EXPECT_EQ(exact_sum(*values), first);
    } while (std::next_permutation(values->begin(), values->end()));
  }
  EXPECT_EQ(exact_sum({1e16, 1.0, -1e16, 1.0}), 2.0);
  EXPECT_EQ(exact_sum({1.0, 1e-16, 1e-16}), 1.0000000000000002);  // naive: 1.0
}

}  // namespace
