#include "services/zone_row_sums.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diag_stream.h"
#include "support/temp_dir.h"

namespace {

struct ZoneRowSumsFixture : ::testing::Test {
  static constexpr int kZones = 3;
  TempDir dir;
  std::ostringstream console;
  std::unique_ptr<DiagStream> diag;

  void SetUp() override {
    DiagStream::Environment env;
    env.console = &console;
    env.errors = &console;
    diag = std::make_unique<DiagStream>(dir.file("diag.xml"), DiagStream::kDebug, env);
  }

  static std::vector<zone_stat_record> zone_records() {
    std::vector<zone_stat_record> records(kZones + 1);
    for (int j = 1; j <= kZones; ++j) records[static_cast<std::size_t>(j)].zone_code = 10.0 * j;
    return records;
  }

  std::unique_ptr<zone_statistics> table(std::vector<zone_stat_record>& records, int code,
                                        const double* const* weights, int rows, int columns,
                                        const std::string& name) {
    int error = -1;
    std::string file = dir.file(name);
    auto t = std::make_unique<zone_statistics>(error, *diag, nullptr, 0, weights, rows, columns,
                                              records.data(), kZones, code, 5, file,
                                              std::string(), 0, nullptr, false);
    EXPECT_EQ(error, 0);
    t->reset_step();
    return t;
  }

  static bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};

// Cell weights as the tables take them: a weight, a nodata weight (the cell
// counts with weight 1) and a weight 0 (the zone has no mean).
TEST_F(ZoneRowSumsFixture, RowSumsGiveTheTableSumsOfAddValueAndSkipTablesThatAreOff) {
  std::vector<std::vector<double>> weight_rows = {{}, {0, 1.0, 0.5, 2.0}, {0, -9999.0, 0.0, 0.0}};
  std::vector<const double*> weights = {nullptr, weight_rows[1].data(), weight_rows[2].data()};
  const int zone[3][4] = {{}, {0, 1, 1, 2}, {0, 2, 3, 3}};
  const double value[3][4] = {{}, {0, 2, 4, 10}, {0, 1, 5, 7}};

  std::vector<zone_stat_record> direct_records = zone_records();
  auto direct = table(direct_records, 2001, weights.data(), 2, 3, "direct.txt");
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 3; ++c) direct->add_value(r, c, zone[r][c], value[r][c], 1.0);

  std::vector<zone_stat_record> row_records = zone_records();
  std::vector<zone_stat_record> off_records = zone_records();
  auto by_rows = table(row_records, 2001, weights.data(), 2, 3, "rows.txt");
  auto off = table(off_records, 0, weights.data(), 2, 3, "off.txt");
  zone_row_sums sums;
  std::vector<zone_statistics*> tables = {off.get(), nullptr, by_rows.get()};
  sums.start(1, 2, tables);
  ASSERT_TRUE(sums.any_on());
  EXPECT_FALSE(sums.on(0));
  EXPECT_FALSE(sums.on(1));
  for (int r = 1; r <= 2; ++r) {
    for (int c = 1; c <= 3; ++c) {
      for (std::size_t t = 0; t < 3; ++t) sums.add(r, c, zone[r][c], t, value[r][c]);
    }
  }
  sums.add_to_tables();

  for (int j = 1; j <= kZones; ++j) {
    const auto i = static_cast<std::size_t>(j);
    EXPECT_EQ(row_records[i].weight_sum, direct_records[i].weight_sum) << "zone " << j;
    EXPECT_EQ(row_records[i].value_sum, direct_records[i].value_sum) << "zone " << j;
    EXPECT_EQ(row_records[i].effective_weight, direct_records[i].effective_weight) << "zone " << j;
    EXPECT_EQ(off_records[i].weight_sum, 0.0);
  }
  // Zone 1: 2 + 4 x 0.5 over 1.5; zone 2: 10 x 2 + 1 (nodata weight) over 3.
  EXPECT_DOUBLE_EQ(row_records[1].value_sum / row_records[1].effective_weight, 4.0 / 1.5);
  EXPECT_DOUBLE_EQ(row_records[2].value_sum / row_records[2].effective_weight, 21.0 / 3.0);
  EXPECT_EQ(row_records[3].effective_weight, 0.0);
  EXPECT_EQ(row_records[3].weight_sum, 2.0);

  // With every table off the loop has nothing to add.
  std::vector<zone_statistics*> only_off = {off.get()};
  sums.start(1, 2, only_off);
  EXPECT_FALSE(sums.any_on());
}

// A cell that adds with a weight (its glacier-free part, say) and again
// with the rest of its weight gives the row sums the terms add_value gives
// the table: weight, weight x value x cell weight, weight x cell weight.
TEST_F(ZoneRowSumsFixture, WeightedCellsGiveTheTermsOfAddValue) {
  std::vector<double> weight_row = {0, 0.5, -9999.0, 3.0};
  const double* weights[] = {nullptr, weight_row.data()};
  struct Cell {
    int c;
    double value, weight;
  };
  const Cell cells[] = {{1, 3.0, 0.3}, {1, 0.0, 0.7}, {2, 5.0, 0.25}, {3, -2.0, 1.0}, {3, 7.0, 0.0}};
  std::vector<zone_stat_record> direct_records = zone_records();
  std::vector<zone_stat_record> row_records = zone_records();
  auto direct = table(direct_records, 2001, weights, 1, 3, "direct.txt");
  auto by_rows = table(row_records, 2001, weights, 1, 3, "rows.txt");
  zone_row_sums sums;
  std::vector<zone_statistics*> tables = {by_rows.get()};
  sums.start(1, 1, tables);
  for (const Cell& cell : cells) {
    direct->add_value(1, cell.c, 2, cell.value, cell.weight);
    sums.add(sums.zone_sums(1, 2), 0, 1, cell.c, cell.value, cell.weight);
  }
  sums.add_to_tables();
  direct->end_step(2021, 6, 1, 1, 0);
  by_rows->end_step(2021, 6, 1, 1, 0);
  EXPECT_TRUE(same_bits(row_records[2].weight_sum, direct_records[2].weight_sum));
  EXPECT_TRUE(same_bits(row_records[2].value_sum, direct_records[2].value_sum));
  EXPECT_TRUE(same_bits(row_records[2].effective_weight, direct_records[2].effective_weight));
  // 0.3 x 3 x 0.5 + 0.25 x 5 (nodata cell weight) - 2 x 3 over 0.5 + 0.25 + 3.
  EXPECT_DOUBLE_EQ(row_records[2].value_sum, 0.45 + 1.25 - 6.0);
  EXPECT_DOUBLE_EQ(row_records[2].effective_weight, 0.15 + 0.35 + 0.25 + 3.0);
  EXPECT_DOUBLE_EQ(row_records[2].weight_sum, 2.25);
}

// Values of very different size in zones that alternate within the rows:
// plain sums formed per thread would differ in the last bits between thread
// counts; the exact partial sums of the threads do not, whatever the
// schedule (also for a team larger than the thread count at start).
TEST_F(ZoneRowSumsFixture, SumsAreBitIdenticalForAnyThreadCountAndClearedBetweenSteps) {
  constexpr int kRows = 97;
  constexpr int kColumns = 131;
  auto value_of = [](int r, int c) {
    return std::sin(0.37 * r + 1.3 * c) * std::pow(10.0, (r * 7 + c * 3) % 17 - 8);
  };
  auto zone_of = [](int r, int c) { return 1 + (r / 5 + c / 3) % kZones; };

  auto run = [&](int threads, int repeats) {
    std::vector<zone_stat_record> records = zone_records();
    auto t = table(records, 2001, nullptr, kRows, kColumns, "t.txt");
    zone_row_sums sums;
    std::vector<zone_statistics*> tables = {t.get()};
    for (int step = 0; step < repeats; ++step) {
      t->reset_step();
      sums.start(1, kRows, tables);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kColumns; ++c) sums.add(r, c, zone_of(r, c), 0, value_of(r, c));
      }
      sums.add_to_tables();
    }
    return records;
  };

  const std::vector<zone_stat_record> one = run(1, 1);
  double exact[kZones + 1] = {};
  double size[kZones + 1] = {};
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kColumns; ++c) {
      exact[zone_of(r, c)] += value_of(r, c);
      size[zone_of(r, c)] += std::abs(value_of(r, c));
    }
  }
  for (const int threads : {2, 3, 8}) {
    // Two steps: the second starts from cleared row sums.
    const std::vector<zone_stat_record> many = run(threads, 2);
    for (int j = 1; j <= kZones; ++j) {
      const auto i = static_cast<std::size_t>(j);
      EXPECT_TRUE(same_bits(many[i].value_sum, one[i].value_sum))
          << threads << " threads, zone " << j;
      EXPECT_EQ(many[i].weight_sum, one[i].weight_sum);
      EXPECT_NEAR(one[i].value_sum, exact[j], 1e-12 * size[j]);
    }
  }
  EXPECT_EQ(one[1].weight_sum + one[2].weight_sum + one[3].weight_sum, kRows * kColumns);
}

// At the end of a step a zone's sums are the exact sums of its cells (as on
// any split of the cells into process strips), not the running plain sum
// over all cells; a value written into the records directly stays.
TEST_F(ZoneRowSumsFixture, StepSumsAreExactSumsOfTheCells) {
  std::vector<zone_stat_record> records = zone_records();
  auto t = table(records, 4001, nullptr, 3, 2, "exact.stat");
  // Plain over all cells: 1e16 + 1 + 1 + 1 + 1 stays 1e16; exactly it is
  // 1e16 + 4.
  t->add_value(1, 1, 1, 1e16, 1);
  t->add_value(2, 1, 1, 1.0, 1);
  t->add_value(2, 2, 1, 1.0, 1);
  t->add_value(3, 1, 1, 1.0, 1);
  t->add_value(3, 2, 1, 1.0, 1);
  EXPECT_EQ(records[1].value_sum, 1e16);  // the plain sum until the step ends
  records[2].value_sum += 0.5;            // written directly
  records[2].weight_sum += 1;
  records[2].effective_weight += 1;
  t->add_value(1, 1, 2, 3.0, 1);
  t->end_step(2021, 6, 1, 1, 0);
  EXPECT_EQ(records[1].value_sum, 1e16 + 4);
  EXPECT_EQ(records[1].weight_sum, 5.0);
  EXPECT_EQ(records[2].value_sum, 3.5);
  EXPECT_EQ(records[2].weight_sum, 2.0);
}

// A row split between two processes (the decomposition hands out runs of
// cells): each process forms the sums of its part of the row, and the step's
// sums are the same bits as when one process holds the whole row. Plain row
// sums would give 1e16 for the whole row (1e16 + 1 + 1 rounds twice) and
// 1e16 + 2 for the split one.
TEST_F(ZoneRowSumsFixture, ARowSplitBetweenProcessesGivesTheSameSums) {
  const double row[4] = {0, 1e16, 1.0, 1.0};
  auto step = [&](const std::vector<std::pair<int, int>>& parts) {
    std::vector<zone_stat_record> records = zone_records();
    auto t = table(records, 4001, nullptr, 1, 3, "split.stat");
    std::vector<zone_statistics*> tables = {t.get()};
    for (const auto& [first, last] : parts) {
      zone_row_sums process;
      process.start(1, 1, tables);
      for (int c = first; c <= last; ++c) process.add(1, c, 1, 0, row[c]);
      process.add_to_tables();
    }
    t->end_step(2021, 6, 1, 1, 0, 0);
    return records[1];
  };
  const zone_stat_record whole = step({{1, 3}});
  const zone_stat_record split = step({{1, 1}, {2, 3}});
  EXPECT_TRUE(same_bits(whole.value_sum, split.value_sum))
      << whole.value_sum - 1e16 << " " << split.value_sum - 1e16;
  EXPECT_EQ(whole.value_sum, 1e16 + 2);
  EXPECT_EQ(split.weight_sum, 3.0);
}

}  // namespace
