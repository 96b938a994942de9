// Zone statistics tables over several processes: the tables of a step hand
// their sums to one pending batch, combined over the processes at once.
//
// Every process builds two sets of the same tables: "split" tables take the
// cells of this process's run (a run may begin and end inside a row), and
// "whole" tables take every cell on process 0 and none elsewhere. The rows
// of both must be the same bits on any number of processes, also when
//   - the processes end the tables' steps in different orders,
//   - a table is switched off, and one averages over two steps,
//   - process 0 writes a table's sums into the records directly,
//   - the pending steps are completed only by the next step of a table and
//     by release (no complete_pending_steps call).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/zone_statistics.h"
#include "support/mpi_scratch.h"

namespace {

constexpr int kRows = 13;
constexpr int kCols = 11;
constexpr int kZones = 3;

// Values over many magnitudes: plain sums of them depend on their order.
double cell_value(int r, int c, int step) {
  std::mt19937_64 random(static_cast<std::uint64_t>(r * 1000 + c * 10 + step));
  const double v = std::ldexp(static_cast<double>(random() % 1000000) / 1e6,
                              static_cast<int>(random() % 60) - 30);
  return random() % 3 == 0 ? -v : v;
}
int zone_of(int r, int c) { return 1 + (r / 3 + c / 4) % kZones; }

struct table_set {
  std::vector<zone_stat_record> records[4];
  std::unique_ptr<zone_statistics> tables[4];
  std::string files[4];
};

// Table 0: every zone, average, each step; 1: switched off; 2: every zone,
// sum over two steps; 3: total only, average, its sums written into the
// records on process 0.
void build(table_set& set, DiagStream& diag, const std::string& dir) {
  const int codes[] = {2001, 1000, 4002, 1001};
  for (int t = 0; t < 4; ++t) {
    std::vector<zone_stat_record>& records = set.records[t];
    records.assign(kZones + 1, zone_stat_record{});
    for (int z = 1; z <= kZones; ++z) records[static_cast<std::size_t>(z)].zone_code = 10 * z;
    set.files[t] = dir + "/table_" + std::to_string(t) + ".stat";
    int error = -1;
    std::int32_t list[] = {0};
    set.tables[t] = std::make_unique<zone_statistics>(
        error, diag, nullptr, 0, nullptr, kRows, kCols, records.data(), kZones, codes[t], 18,
        set.files[t], std::string(), 0, list, false);
    EXPECT_EQ(error, 0);
    set.tables[t]->write_header("table" + std::to_string(t), "check", nullptr, 0);
  }
}

// One step: cells of row-major indices first..last into tables 0..2; the
// direct sums of table 3 on process 0; the steps ended in an order that
// depends on the process.
void step(table_set& set, int first, int last, int hour) {
  for (auto& t : set.tables) t->reset_step();
  for (int i = first; i <= last; ++i) {
    const int r = 1 + i / kCols, c = 1 + i % kCols;
    const double v = cell_value(r, c, hour);
    set.tables[0]->add_value(r, c, zone_of(r, c), v, 1.0);
    set.tables[1]->add_value(r, c, zone_of(r, c), v, 1.0);
    set.tables[2]->add_value(r, c, zone_of(r, c), v * v, 0.5 + c % 2);
  }
  if (comm::rank() == 0) {
    for (int z = 1; z <= kZones; ++z) {
      zone_stat_record& record = set.records[3][static_cast<std::size_t>(z)];
      record.weight_sum = record.effective_weight = z;
      record.value_sum = cell_value(z, z, hour) * z;
    }
  }
  const int rotate = comm::rank() % 4;
  for (int k = 0; k < 4; ++k) {
    const int t = comm::rank() % 2 == 0 ? (k + rotate) % 4 : 3 - (k + rotate) % 4;
    set.tables[static_cast<std::size_t>(t)]->end_step(2020, 5, 1, hour, 0, 1);
  }
}

std::string text_of(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(ZoneStatisticsOverProcesses, RowsDoNotDependOnTheProcessesOrTheirOrderOfTables) {
  const auto prepare = [](const std::string& dir) {
    std::filesystem::create_directories(dir + "/split");
    std::filesystem::create_directories(dir + "/whole");
  };
  mpi_check::run_in_scratch("zonestat", prepare, [&](mpi_check::scratch_run& scratch) {
    const int rank = comm::rank(), size = comm::size();
    DiagStream diag(scratch.dir + "/diag.xml", 4, scratch.env);
    table_set split, whole;
    build(split, diag, scratch.dir + "/split");
    build(whole, diag, scratch.dir + "/whole");
    // Nothing pending: a call that finds no step does nothing.
    zone_statistics::complete_pending_steps();

    const int cells = kRows * kCols;
    const int first = cells * rank / size, last = cells * (rank + 1) / size - 1;
    std::vector<std::vector<double>> split_latest, whole_latest;
    for (int hour = 1; hour <= 6; ++hour) {
      step(split, first, last, hour);
      step(whole, 0, rank == 0 ? cells - 1 : -1, hour);
      // Only after some steps: the others are completed by the next step
      // of a table and by release.
      if (hour == 2 || hour == 3) {
        zone_statistics::complete_pending_steps();
        if (rank == 0) {
          for (int t : {0, 3}) {
            split_latest.push_back(split.tables[static_cast<std::size_t>(t)]->latest_values());
            whole_latest.push_back(whole.tables[static_cast<std::size_t>(t)]->latest_values());
          }
        }
      }
    }
    for (auto& t : split.tables) t->release();
    for (auto& t : whole.tables) t->release();
    if (rank != 0) return;

    EXPECT_EQ(split_latest, whole_latest);
    for (int t = 0; t < 4; ++t) {
      const std::string text = text_of(split.files[t]);
      EXPECT_EQ(text, text_of(whole.files[t])) << split.files[t];
      std::size_t lines = 0;
      for (char ch : text) lines += ch == '\n';
      // Three header lines and a row per step (every second step for the
      // two-step sums); nothing for the table switched off.
      EXPECT_EQ(lines, t == 1 ? 0u : t == 2 ? 6u : 9u) << split.files[t] << "\n" << text;
    }
    // The sums themselves: zone 1 of the last row of table 0 is the mean of
    // its cells.
    double sum = 0;
    int count = 0;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (zone_of(r, c) == 1) {
          sum += cell_value(r, c, 6);
          ++count;
        }
      }
    }
    EXPECT_NEAR(split.tables[0]->latest_values()[1], sum / count, 1e-12 * std::fabs(sum) + 1e-300);
  });
}
