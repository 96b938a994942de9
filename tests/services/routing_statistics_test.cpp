/*
 * Runs a statistics table on three made-up subbasins and checks the text file it writes, its
 * registry entries and the efficiency criteria. make builds a table on the fixture's records and
 * shares, write_header writes three head lines and registers the table, step fills the records and
 * closes a routing step, and write_efficiency_criteria appends its blocks behind the rows. The
 * tests then read the file back and compare its lines. In the table codes the thousands pick the
 * kind of output and the rest gives the steps per interval.
 */
#include "services/routing_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diag_stream.h"
#include "support/diag_capture.h"
#include "support/temp_dir.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Three subbasins with codes 11, 22, 33 as the routing module holds them.
struct RoutingStatisticsTest : ::testing::Test, DiagCapture {
  statistics_registry registry{};
  std::vector<zone_stat_record> records{{0, 0, 0, 0, 0}, {0, 0, 11, 0, 0}, {0, 0, 22, 0, 0},
                                        {0, 0, 33, 0, 0}};
  std::vector<double> shares{250.0, 0.2, 0.3, 0.5};  // index 0: total area in km2

  // The output list is passed with its length in front: {22, 33} becomes {2, 22, 33}, and the
  // separate count argument is again 2, the length without that first element. An empty list
  // becomes {0}.
  std::unique_ptr<routing_statistics> make(int code, std::string& file,
                                      std::vector<std::int32_t> list = {}) {
    int error = -1;
    list.insert(list.begin(), static_cast<std::int32_t>(list.size()));
    auto table = std::make_unique<routing_statistics>(
        error, diag_, &registry, statistics_registry::kCapacity, nullptr, 1, 1, records.data(),
        shares.data(), 3, code, 5, file, std::string(), static_cast<int>(list.size()) - 1,
        list.data(), false);
    EXPECT_EQ(error, 0);
    return table;
  }

  // One routing step: the discharges go into the records directly.
  void step(routing_statistics& table, const std::vector<double>& q, std::int64_t hour) {
    // The loop adds to the records, so reset_step has to run before it and end_routing_step after
    // it; a second row is expected to show its own discharges, with nothing carried over from the
    // step before.
    table.reset_step();
    for (std::size_t j = 1; j <= 3; ++j) {
      records[j].weight_sum += 1;
      records[j].effective_weight += 1;
      records[j].value_sum += q[j - 1];
    }
    table.end_routing_step(2000, 6, 1, hour, 0);
  }
};

efficiency_set empty_set() {
  efficiency_set set;
  // Four accumulators per shift: index 0 stays unused, 1 to 3 are the subbasins. One without pairs
  // is printed as -9999.0000.
  for (auto& shift : set) shift.assign(4, efficiency_accumulator{});
  return set;
}

// Worked example, computed by hand: observed 1, 2, 3, 4, 5 (mean 3, sum of
// squared deviations 10); simulated 1.5, 2, 2.5, 4.5, 5 (errors 0.5, 0,
// -0.5, 0.5, 0; sum of squared errors 0.75).
//   Nash-Sutcliffe efficiency = 1 - 0.75 / 10 = 0.925.
//   Errors about their mean 0.1: 0.75 - 5 x 0.01 = 0.7; V = 1 - 0.7 / 10 = 0.93.
efficiency_accumulator worked_example() {
  efficiency_accumulator a;
  const double observed[] = {1, 2, 3, 4, 5};
  const double simulated[] = {1.5, 2, 2.5, 4.5, 5};
  // The simulated value goes first. Swapped, the errors would keep their size but the denominator
  // would become 9.7, the squared deviations of the simulated values about their mean 3.1.
  for (int t = 0; t < 5; ++t) a.add(simulated[t], observed[t]);
  return a;
}

TEST(EfficiencyCriteria, NashSutcliffeWorkedExample) {
  const efficiency_accumulator a = worked_example();
  EXPECT_NEAR(routing_statistics::r_square(a), 0.925, 1e-12);
  EXPECT_NEAR(routing_statistics::variance_criterion(a), 0.93, 1e-12);
}

TEST(EfficiencyCriteria, LimitingCases) {
  struct Case {
    const char* name;
    std::vector<double> observed;
    std::vector<double> simulated;
    double r_square;
    double v;
  };
  const double none = routing_statistics::kNoCriterion;
  // In the bias case the squared errors are 4 x 0.25 = 1 and the squared deviations 5, so the
  // efficiency is 1 - 1 / 5 = 0.8, while V drops the mean error and gives 1. Fewer than three
  // pairs give no criterion even when they match. Constant observations leave a zero denominator,
  // so a criterion exists there only with zero errors. 0.1 has no exact binary form, so sums of it
  // can leave a rounding remainder that must not pass for variance.
  const Case cases[] = {
      {"perfect simulation", {1, 2, 3}, {1, 2, 3}, 1.0, 1.0},
      {"constant bias 0.5", {1, 2, 3, 4}, {1.5, 2.5, 3.5, 4.5}, 0.8, 1.0},
      {"no observation", {}, {}, none, none},
      {"two observations", {1, 2}, {1, 3}, none, none},
      {"two observations, perfect", {1, 2}, {1, 2}, none, none},
      {"constant observations", {0.1, 0.1, 0.1}, {0.1, 0.2, 0.3}, none, none},
      {"constant observations, perfect", {0.1, 0.1, 0.1}, {0.1, 0.1, 0.1}, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    efficiency_accumulator a;
    for (std::size_t t = 0; t < c.observed.size(); ++t) a.add(c.simulated[t], c.observed[t]);
    EXPECT_NEAR(routing_statistics::r_square(a), c.r_square, 1e-12) << c.name;
    EXPECT_NEAR(routing_statistics::variance_criterion(a), c.v, 1e-12) << c.name;
  }
}

TEST_F(RoutingStatisticsTest, HeaderRowsRegistryEntriesAndEfficiencyBlock) {
  std::string file = dir_.file("Qsim.txt");
  auto table = make(2001, file);
  // The 1 is the registry index of the entry for the observed values, placed directly behind the
  // table's own entry 0.
  EXPECT_EQ(table->write_header("routed discharge [ m3 per sec ] ", "routing", &registry,
                                statistics_registry::kCapacity),
            1);
  step(*table, {1.5, 2.25, 0.0}, 0);
  step(*table, {3.0, 4.0, 5.0}, 1);

  const statistics_registry_entry& own = registry[0];
  EXPECT_EQ(own.value_count, 3);
  EXPECT_STREQ(own.name, "routed discharge [ m3 per sec ] _submodel:routing");
  EXPECT_EQ(std::vector<double>(own.values + 1, own.values + 4),
            (std::vector<double>{3.0, 4.0, 5.0}));
  const statistics_registry_entry& observed = registry[1];
  EXPECT_STREQ(observed.name, "observed Runoff");
  EXPECT_EQ(observed.value_count, 3);
  EXPECT_EQ(observed.date, time_stamp{});
  EXPECT_EQ(std::vector<std::int64_t>(observed.zone_codes + 1, observed.zone_codes + 4),
            (std::vector<std::int64_t>{11, 22, 33}));
  EXPECT_EQ(std::vector<double>(observed.area_shares + 1, observed.area_shares + 4),
            (std::vector<double>{0.2, 0.3, 0.5}));
  // The routing module writes the observed discharge through the entry.
  observed.values[2] = 7.5;
  // The entry points at the table's own array, so a value written through the registry is seen by
  // the table without copying.
  EXPECT_EQ(table->observed_values()[2], 7.5);
  // A null values pointer marks a free entry: the table took two.
  EXPECT_EQ(registry[2].values, nullptr);

  // Subbasin 1: the worked example at shift 0; subbasin 2: perfect on both
  // scales; subbasin 3: nothing observed.
  efficiency_set linear = empty_set();
  efficiency_set logarithmic = empty_set();
  linear[kEfficiencyZeroShift][1] = worked_example();
  // Three pairs are the least that give a criterion. Subbasin 1 gets no logarithmic pairs and
  // therefore shows -9999.0000 in the logarithmic blocks.
  for (double q : {1.0, 2.0, 4.0}) {
    linear[kEfficiencyZeroShift][2].add(q, q);
    logarithmic[kEfficiencyZeroShift][2].add(std::log(q), std::log(q));
  }
  table->write_efficiency_criteria(linear, logarithmic);
  table->release();

  const std::vector<std::string> lines = lines_of(read_file(file));
  // 3 head lines, 2 rows, 5 dashed lines and 4 criteria x 21 shifts = 84 lines. A block with its
  // dashed line takes 22 lines, so shift s of the first block is at index 16 + s, and shift 0 is
  // found at 16, 38, 60 and 82, where the label is in capitals.
  ASSERT_EQ(lines.size(), 3u + 2u + 5u + 84u);
  EXPECT_EQ(lines[0], "YY\tMM\tDD\tHH\t\"11\"\t\"22\"\t\"33\"");
  EXPECT_EQ(lines[1], "routed discharge [ m3 per sec ] _submodel:routing");
  EXPECT_EQ(lines[2], "--\t--\t--\t--\t0.2000000\t0.3000000\t0.5000000");
  EXPECT_EQ(lines[3], "2000\t 6\t 1\t 0\t1.50000\t2.25000\t0.00000");
  EXPECT_EQ(lines[4], "2000\t 6\t 1\t 1\t3.00000\t4.00000\t5.00000");
  const std::string dashes = "----------------------";
  for (std::size_t i : {5u, 27u, 49u, 71u, 93u}) EXPECT_EQ(lines[i], dashes) << i;
  EXPECT_EQ(lines[6], "lin. R-square\t-10\t-9999.0000\t-9999.0000\t-9999.0000");
  EXPECT_EQ(lines[16], "LIN. R-SQUARE\t0\t0.9250\t1.0000\t-9999.0000");
  EXPECT_EQ(lines[26], "lin. R-square\t10\t-9999.0000\t-9999.0000\t-9999.0000");
  EXPECT_EQ(lines[38], "LOG. R-SQUARE\t0\t-9999.0000\t1.0000\t-9999.0000");
  EXPECT_EQ(lines[60], "COEFF.VAR.LIN\t0\t0.9300\t1.0000\t-9999.0000");
  EXPECT_EQ(lines[81], "coeff.var.log\t-1\t-9999.0000\t-9999.0000\t-9999.0000");
  EXPECT_EQ(lines[82], "COEFF.VAR.LOG\t0\t-9999.0000\t1.0000\t-9999.0000");
}

// The criterion of every shift is the Nash-Sutcliffe efficiency of the
// simulated series against the observed series shifted by that many steps,
// computed here directly from the paired values.
TEST_F(RoutingStatisticsTest, EveryShiftIsTheEfficiencyOfTheShiftedSeries) {
  const std::vector<double> observed{2, 3, 5, 9, 14, 11, 8, 6, 5, 4, 3.5, 3, 2.8, 2.5, 2.2};
  std::vector<double> simulated(observed.size());
  for (std::size_t t = 0; t < observed.size(); ++t) {
    simulated[t] = 0.9 * observed[t] + 0.4 + 0.3 * std::sin(static_cast<double>(t));
  }
  efficiency_set linear = empty_set();
  efficiency_set logarithmic = empty_set();
  std::vector<std::string> expected(kEfficiencyShifts);
  const int n = static_cast<int>(observed.size());
  for (int s = -10; s <= 10; ++s) {
    std::vector<double> o, m;
    for (int t = 0; t < n; ++t) {
      // Shift s pairs simulated step t with observed step t + s; pairs reaching outside the series
      // are dropped, which leaves 15 - |s|. At s = -10 these are t = 10 to 14 with observed steps
      // 0 to 4.
      if (t + s < 0 || t + s >= n) continue;
      o.push_back(observed[static_cast<std::size_t>(t + s)]);
      m.push_back(simulated[static_cast<std::size_t>(t)]);
      linear[static_cast<std::size_t>(s + 10)][1].add(m.back(), o.back());
    }
    double mean = 0;
    for (double v : o) mean += v / static_cast<double>(o.size());
    double deviations = 0, errors = 0;
    for (std::size_t i = 0; i < o.size(); ++i) {
      deviations += (o[i] - mean) * (o[i] - mean);
      errors += (m[i] - o[i]) * (m[i] - o[i]);
    }
    const double nse = o.size() > 2 ? 1.0 - errors / deviations : routing_statistics::kNoCriterion;
    expected[static_cast<std::size_t>(s + 10)] = fixed(nse, 4);
  }

  std::string file = dir_.file("shift.txt");
  auto table = make(2001, file);
  table->write_header("q", "r", nullptr, 0);
  table->write_efficiency_criteria(linear, logarithmic);
  const std::vector<std::string> lines = lines_of(read_file(file));
  for (int s = -10; s <= 10; ++s) {
    const std::string label = s == 0 ? "LIN. R-SQUARE\t" : "lin. R-square\t";
    // No step was run, so the dashed line follows the head lines at index 3 and shift -10 stands
    // at index 4.
    EXPECT_EQ(lines[static_cast<std::size_t>(4 + s + 10)],
              label + std::to_string(s) + "\t" + expected[static_cast<std::size_t>(s + 10)] +
                  "\t-9999.0000\t-9999.0000")
        << s;
  }
}

TEST_F(RoutingStatisticsTest, TotalOnlyKindsHoldOnlyDatesAndLabels) {
  std::string file = dir_.file("k1.txt");
  auto table = make(1001, file);
  EXPECT_EQ(table->observed_value_count(), 1);
  EXPECT_EQ(table->write_header("q", "r", &registry, statistics_registry::kCapacity), 1);
  EXPECT_EQ(registry[0].value_count, 1);
  step(*table, {1, 2, 3}, 5);
  table->write_efficiency_criteria(empty_set(), empty_set());
  const std::vector<std::string> lines = lines_of(read_file(file));
  // One row and 5 + 84 = 89 lines of criteria, as many as for kinds with columns; label and shift
  // stand there without values.
  ASSERT_EQ(lines.size(), 3u + 1u + 89u);
  EXPECT_EQ(lines[0], "YY\tMM\tDD\tHH");
  EXPECT_EQ(lines[2], "--\t--\t--\t--");
  EXPECT_EQ(lines[3], "2000\t 6\t 1\t 5");
  EXPECT_EQ(lines[5], "lin. R-square\t-10");
  EXPECT_EQ(lines[15], "LIN. R-SQUARE\t0");
}

TEST_F(RoutingStatisticsTest, IntervalsAndOutputList) {
  struct Case {
    int code;
    std::vector<std::int32_t> list;
    const char* header;
    const char* shares;
    const char* row;
  };
  // Steps of 1, 2, 3 and 3, 6, 9: mean 2, 4, 6; sum 4, 8, 12.
  const Case cases[] = {
      {2002, {}, "YY\tMM\tDD\tHH\t\"11\"\t\"22\"\t\"33\"",
       "--\t--\t--\t--\t0.2000000\t0.3000000\t0.5000000",
       "2000\t 6\t 1\t 1\t2.00000\t4.00000\t6.00000"},
      {4002, {}, "YY\tMM\tDD\tHH\t\"11\"\t\"22\"\t\"33\"",
       "--\t--\t--\t--\t0.2000000\t0.3000000\t0.5000000",
       "2000\t 6\t 1\t 1\t4.00000\t8.00000\t12.00000"},
      {5002, {22, 33}, "YY\tMM\tDD\tHH\t\"22\"\t\"33\"", "--\t--\t--\t--\t0.3000000\t0.5000000",
       "2000\t 6\t 1\t 1\t4.00000\t6.00000"},
      {6002, {11, 33}, "YY\tMM\tDD\tHH\t\"11\"\t\"33\"", "--\t--\t--\t--\t0.2000000\t0.5000000",
       "2000\t 6\t 1\t 1\t4.00000\t12.00000"},
  };
  // Kinds 2 and 5 average over the two steps, 4 and 6 add them up; 5 and 6 restrict the columns to
  // the listed codes. The row carries the hour of the step that closes the interval, here 1.
  for (const Case& c : cases) {
    std::string file = dir_.file("i" + std::to_string(c.code) + ".txt");
    auto table = make(c.code, file, c.list);
    table->write_header("q", "r", nullptr, 0);
    step(*table, {1, 2, 3}, 0);
    step(*table, {3, 6, 9}, 1);
    step(*table, {3, 6, 9}, 2);  // half an interval: no row
    efficiency_set linear = empty_set();
    // Accumulators are addressed by subbasin number, not by column: with the list {22, 33}
    // subbasin 3 fills the second column.
    for (double q : {1.0, 2.0, 3.0}) linear[kEfficiencyZeroShift][3].add(q, q);
    table->write_efficiency_criteria(linear, empty_set());
    const std::vector<std::string> lines = lines_of(read_file(file));
    ASSERT_EQ(lines.size(), 3u + 1u + 89u) << c.code;
    EXPECT_EQ(lines[0], c.header) << c.code;
    EXPECT_EQ(lines[2], c.shares) << c.code;
    EXPECT_EQ(lines[3], c.row) << c.code;
    // Criteria only for the subbasins of the columns.
    const bool has_33 = std::string(c.header).find("\"33\"") != std::string::npos;
    const std::size_t columns = c.list.empty() ? 3 : c.list.size();
    std::string expected = "LIN. R-SQUARE\t0";
    // Code 33 is the last column in each case, so the loop writes the columns before it.
    for (std::size_t i = 1; i < columns; ++i) expected += "\t-9999.0000";
    expected += has_33 ? "\t1.0000" : "\t-9999.0000";
    EXPECT_EQ(lines[15], expected) << c.code;
  }
}

TEST_F(RoutingStatisticsTest, FullRegistryIsReportedAndGivesNoIndex) {
  double dummy[2] = {0, 0};
  struct Case {
    std::vector<int> free_entries;
    int own;  // where the table's own entry goes, -1 for none
  };
  // Two neighbouring free entries are needed. With 40 and 42 free the own entry goes to 40, but 41
  // is taken, so the result is -1 although 42 is free.
  const Case cases[] = {
      {{}, -1},
      {{199}, 199},     // the observed entry would lie beyond the registry
      {{40, 42}, 40},   // the entry behind the own one is taken
  };
  for (const Case& c : cases) {
    // The entries are refilled for each case, since the table of the case before may have written
    // into one. The dummy pointer just has to be non-null to mark an entry as taken.
    for (int i = 0; i < statistics_registry::kCapacity; ++i) registry[i].values = dummy;
    for (int i : c.free_entries) registry[i].values = nullptr;
    console_.str("");
    std::string file = dir_.file("full.txt");
    auto table = make(2001, file);
    EXPECT_EQ(table->write_header("q", "r", &registry, statistics_registry::kCapacity), -1);
    if (c.own >= 0) {
      EXPECT_STREQ(registry[c.own].name, "q_submodel:r");
    }
    // The registry has an element at index kCapacity, behind the usable ones, and it must stay
    // free.
    EXPECT_EQ(registry[statistics_registry::kCapacity].values, nullptr);
    for (int i = 0; i < statistics_registry::kCapacity; ++i) {
      if (i == c.own) continue;
      const bool was_free = std::find(c.free_entries.begin(), c.free_entries.end(), i) !=
                            c.free_entries.end();
      EXPECT_EQ(registry[i].values, was_free ? nullptr : dummy) << "entry " << i;
    }
    EXPECT_NE(console_.str().find("statistics registry full"), std::string::npos);
    // A full registry does not stop the file output.
    EXPECT_NE(read_file(file).find("q_submodel:r\n"), std::string::npos);
  }
  EXPECT_NE(xml().find("level=\"1\""), std::string::npos);
}

// The interval 0 in code 1000 switches the table off. The usual sequence of calls is still made,
// and at its end neither the file nor a registry entry exists.
TEST_F(RoutingStatisticsTest, TableThatIsOffMakesNoEntryAndNoFile) {
  std::string file = dir_.file("off.txt");
  auto table = make(1000, file);
  EXPECT_EQ(table->write_header("q", "r", &registry, statistics_registry::kCapacity), -1);
  step(*table, {1, 2, 3}, 0);
  table->write_efficiency_criteria(empty_set(), empty_set());
  table->release();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(registry[0].values, nullptr);
}

}  // namespace
