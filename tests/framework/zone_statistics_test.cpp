/*
 * Drives zone_statistics tables by hand and compares the files they write with the expected text.
 * A step is reset_step, then add_value for its cells, then end_step; when the interval given in
 * the code is full, a row goes into a memory buffer, and release or a full buffer appends it to
 * the file. write_header creates the file with its three header lines and can enter the table in a
 * registry. The fixture supplies three zones, cell weights and a stream that tells the table which
 * process it is on.
 */
#include "framework/zone_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "support/temp_dir.h"

namespace {

// Three zones with codes 11, 22, 33 on a 2 x 3 grid with cell weights.
struct ZoneStatFixture : ::testing::Test {
  TempDir dir;
  std::ostringstream console;
  std::ostringstream errors;
  std::unique_ptr<DiagStream> diag;
  // Empty braces leave each values pointer null, which marks an entry as free.
  statistics_registry registry{};
  std::vector<zone_stat_record> records;
  // Cell weights [row][column], rows and columns from 1.
  std::vector<std::vector<double>> weight_rows;
  std::vector<const double*> weight_grid;

  void SetUp() override { make_diag(0); }

  // Builds the stream for the given process, with rank + 1 as the smallest number of processes
  // that has this rank, and resets the records. A table is handed the stream that exists when it
  // is made, so this call must come before make.
  void make_diag(int rank) {
    DiagStream::Environment env;
    env.rank = rank;
    env.size = rank + 1;
    env.console = &console;
    env.errors = &errors;
    diag = std::make_unique<DiagStream>(dir.file("diag.xml"), DiagStream::kDebug, env);
    records.assign(4, zone_stat_record{});
    const double codes[] = {0, 11, 22, 33};
    // Entry 0 belongs to the total; its 12.5 does not appear in a table, where the share of the
    // total column is 1.0000.
    const double shares[] = {12.5, 0.2, 0.3, 0.5};
    for (int j = 0; j <= 3; ++j) {
      records[static_cast<std::size_t>(j)].zone_code = codes[j];
      records[static_cast<std::size_t>(j)].area_share = shares[j];
      records[static_cast<std::size_t>(j)].weight_sum = 99;  // cleared by the table
    }
    weight_rows = {{}, {0, 1.0, 0.5, 2.0}, {0, -9999.0, 0.0, 0.0}};
    // Row pointers into weight_rows, counted from 1, so weight_rows must not change while a table
    // uses them.
    weight_grid = {nullptr, weight_rows[1].data(), weight_rows[2].data()};
  }

  // The name goes in by reference because the table may put the output directory before it. With a
  // null error the construction must succeed, otherwise the caller gets the code. The list ends
  // with this call while the table lives on, so the constructor has to take what it needs from it.
  std::unique_ptr<zone_statistics> make(int code, int decimals, std::string& file,
                                       bool with_grid = true, std::vector<std::int32_t> list = {},
                                       bool minute = false, int* error = nullptr) {
    int error_code = -1;
    list.insert(list.begin(), static_cast<std::int32_t>(list.size()));  // index 0 unused
    auto table = std::make_unique<zone_statistics>(
        error_code, *diag, &registry, statistics_registry::kCapacity,
        with_grid ? weight_grid.data() : nullptr, 2, 3, records.data(), 3, code, decimals, file,
        std::string(), static_cast<int>(list.size()) - 1, list.data(), minute);
    if (error != nullptr) {
      *error = error_code;
    } else {
      EXPECT_EQ(error_code, 0);
    }
    return table;
  }

  // One step on the six cells: zone 1 holds (1,1) and (1,2), zone 2 holds
  // (1,3) and (2,1) whose cell weight is nodata, zone 3 holds two cells of
  // cell weight 0.
  void grid_step(zone_statistics& table, double factor, std::int64_t hour) {
    table.reset_step();
    table.add_value(1, 1, 1, 2.0 * factor, 1.0);
    table.add_value(1, 2, 1, 4.0 * factor, 1.0);
    table.add_value(1, 3, 2, 10.0 * factor, 1.0);
    table.add_value(2, 1, 2, 1.0 * factor, 1.0);
    table.add_value(2, 2, 3, 5.0 * factor, 1.0);
    table.add_value(2, 3, 3, 7.0 * factor, 1.0);
    table.end_step(2000, 1, 1, hour, 0, 1);
  }
};

TEST_F(ZoneStatFixture, ThreeZonesWithCellWeightsGiveExactTableAndRegistryEntry) {
  std::string file = dir.file("flow.txt");
  auto table = make(2001, 3, file);
  EXPECT_EQ(records[1].weight_sum, 0.0);
  EXPECT_EQ(table->write_header("flow", "test", &registry, statistics_registry::kCapacity), 0);
  grid_step(*table, 1.0, 0);
  grid_step(*table, 2.0, 1);
  // Rows wait in the buffer until release.
  EXPECT_EQ(table->row_count(), 2);
  const std::string header =
      "YY\tMM\tDD\tHH\t\"11\"\t\"22\"\t\"33\"\ttot_average\n"
      "flow_submodel:test\n"
      "--\t--\t--\t--\t0.2000000\t0.3000000\t0.5000000\t1.0000\n";
  EXPECT_EQ(read_file(file), header);

  // Zone 1: (2 + 4 x 0.5) / 1.5; zone 2: (10 x 2 + 1) / 3 (nodata cell weight
  // counts the cell with its weight alone); zone 3: cell weights 0, no mean;
  // total: 25 / 4.5.
  const statistics_registry_entry& entry = registry[0];
  EXPECT_EQ(entry.value_count, 4);
  EXPECT_STREQ(entry.name, "flow_submodel:test");
  EXPECT_EQ(std::vector<std::int64_t>(entry.zone_codes + 1, entry.zone_codes + 5),
            (std::vector<std::int64_t>{11, 22, 33, 0}));
  EXPECT_EQ(std::vector<double>(entry.area_shares + 1, entry.area_shares + 5),
            (std::vector<double>{0.2, 0.3, 0.5, 1.0}));
  // The entry shows the step just ended, not the first one: factor 2 doubles the sums and leaves
  // the weights, so zone 1 has (4 + 8 x 0.5) / 1.5. The nodata mark of zone 3 is not scaled. Index
  // 4 is the total.
  EXPECT_DOUBLE_EQ(entry.values[1], 8.0 / 1.5);
  EXPECT_DOUBLE_EQ(entry.values[2], 14.0);
  EXPECT_EQ(entry.values[3], -9999.0);
  EXPECT_DOUBLE_EQ(entry.values[4], 50.0 / 4.5);

  table->release();
  EXPECT_EQ(read_file(file), header +
                                 "2000\t 1\t 1\t 0\t2.667\t7.000\t-9999.000\t5.556\n"
                                 "2000\t 1\t 1\t 1\t5.333\t14.000\t-9999.000\t11.111\n");
  // Two rows of 4 values x 8 bytes + 32 bytes each make the 128 bytes of the message.
  EXPECT_NE(console.str().find("write " + file + "(128 of 2097152 buffer-bytes)\n"),
            std::string::npos)
      << console.str();
  table->release();  // a second release writes nothing more
  const std::string text = read_file(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
}

// Two steps per interval, twice, on zones without cell weights:
//   step 1: zone 1 one cell 2; zone 2 one cell 4; zone 3 none;
//   step 2: zone 1 cells 5 and 8; zone 2 one cell 10; zone 3 none.
// Averaging kinds: zone 1 15/3, zone 2 14/2, zone 3 0, total 29/5.
// Summing kinds divide by the weights of the last step: 15/2, 14/1, 29/3.
TEST_F(ZoneStatFixture, KindsAndIntervals) {
  struct Case {
    // The thousands give the kind and the rest the steps per interval: 5002 lists zones and
    // averages over 2 steps. With the rest 0, as in 2000, the header is written and no row
    // follows.
    int code;
    std::vector<std::int32_t> list;
    const char* header;
    const char* row;  // values of each of the two rows
  };
  const Case cases[] = {
      {1002, {}, "YY\tMM\tDD\tHH\ttot_average", "\t5.8000"},
      {2002, {}, "YY\tMM\tDD\tHH\t\"11\"\t\"22\"\t\"33\"\ttot_average",
       "\t5.0000\t7.0000\t0.0000\t5.8000"},
      {5002, {11, 33}, "YY\tMM\tDD\tHH\t\"11\"\t\"33\"\ttot_average", "\t5.0000\t0.0000\t5.8000"},
      {3002, {}, "YY\tMM\tDD\tHH\ttot_average", "\t9.6667"},
      {4002, {}, "YY\tMM\tDD\tHH\t\"11\"\t\"22\"\t\"33\"\ttot_average",
       "\t7.5000\t14.0000\t0.0000\t9.6667"},
      {6002, {11, 33}, "YY\tMM\tDD\tHH\t\"11\"\t\"33\"\ttot_average", "\t7.5000\t0.0000\t9.6667"},
      {7002, {}, "YY\tMM\tDD\tHH\ttot_average", "\t9.6667"},
      {2000, {}, "YY\tMM\tDD\tHH\t\"11\"\t\"22\"\t\"33\"\ttot_average", nullptr},
  };
  for (const Case& c : cases) {
    std::string file = dir.file("k" + std::to_string(c.code) + ".txt");
    auto table = make(c.code, 4, file, false, c.list);
    table->write_header("q", "m", nullptr, 0);
    // Each pass is one interval of two steps, and its row carries the time of the second step,
    // hours 1 and 3. Both rows must hold the same values, which shows that the sums start again at
    // 0 after a row.
    for (int hour = 0; hour < 4; hour += 2) {
      table->reset_step();
      table->add_value(1, 1, 1, 2.0, 1.0);
      table->add_value(1, 2, 2, 4.0, 1.0);
      table->end_step(2001, 2, 3, hour, 0, 1);
      table->reset_step();
      table->add_value(1, 1, 1, 5.0, 1.0);
      table->add_value(1, 1, 1, 8.0, 1.0);
      table->add_value(1, 2, 2, 10.0, 1.0);
      table->end_step(2001, 2, 3, hour + 1, 0, 1);
    }
    table->release();
    // The shares follow the columns. A header with zone 33 has either all three zones or the
    // listed 11 and 33, so 0.3 is left out for a list; without zone columns only the 1.0000 of the
    // total remains.
    const std::string share_line = std::string(c.header).find("\"33\"") == std::string::npos
                                       ? "--\t--\t--\t--"
                                       : (c.list.empty() ? "--\t--\t--\t--\t0.2000000\t0.3000000\t0.5000000"
                                                         : "--\t--\t--\t--\t0.2000000\t0.5000000");
    std::string expected = std::string(c.header) + "\nq_submodel:m\n" + share_line + "\t1.0000\n";
    if (c.row != nullptr) {
      expected += std::string("2001\t 2\t 3\t 1") + c.row + "\n";
      expected += std::string("2001\t 2\t 3\t 3") + c.row + "\n";
    }
    EXPECT_EQ(read_file(file), expected) << c.code;
  }
}

// An hourly model: code 1024 gives the daily mean, code 3024 the sum of the
// 24 hourly means.
TEST_F(ZoneStatFixture, DailyMeanAndDailySumOfHourlySteps) {
  for (int code : {1024, 3024}) {
    std::string file = dir.file("d" + std::to_string(code) + ".txt");
    auto table = make(code, 3, file, false);
    for (int step = 1; step <= 48; ++step) {
      table->reset_step();
      table->add_value(1, 1, 1, step, 1.0);
      table->add_value(1, 2, 3, step, 1.0);
      // Step 24 is hour 23 of day 1 and step 25 is hour 0 of day 2, so an interval ends with the
      // day.
      table->end_step(2002, 5, 1 + (step - 1) / 24, (step - 1) % 24, 0, 1);
      if (step == 24) {
        EXPECT_EQ(table->row_count(), 1);
      }
    }
    EXPECT_EQ(table->row_count(), 2);
    // Mean of 1..24 = 12.5 and of 25..48 = 36.5; sums 300 and 876.
    const double first = code == 1024 ? 12.5 : 300.0;
    const double second = code == 1024 ? 36.5 : 876.0;
    // Both cells count in the sum and in the weights: 3024 adds up 2 x 876 and divides by the
    // weight 2 of the last step. A table of the total alone has it at index 1.
    EXPECT_DOUBLE_EQ(table->latest_values()[1], second) << code;
    table->release();
    const std::string text = read_file(file);
    char line[64];
    std::snprintf(line, sizeof line, "2002\t 5\t 1\t23\t%.3f\n", first);
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
}

TEST_F(ZoneStatFixture, TableThatIsOffDoesNothing) {
  // 1000 has an interval of 0 steps and switches the table off, while 2000 above keeps its header.
  // Off is no error: valid() stays true, and the calls below are accepted without effect.
  for (int code : {0, 1000}) {
    std::string file = dir.file("off.txt");
    auto table = make(code, 3, file);
    EXPECT_TRUE(table->valid());
    EXPECT_FALSE(table->is_on());
    EXPECT_EQ(table->write_header("x", "y", &registry, statistics_registry::kCapacity), -1);
    grid_step(*table, 1.0, 0);
    table->release();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(registry[0].values, nullptr);
    EXPECT_EQ(records[1].weight_sum, 99.0);  // records untouched
  }
}

// The list names the zones of the tables of listed zones (kinds 5 and 6);
// a table of every zone or of the total alone over other zones (elevation
// bands beside a list of subbasins) does not depend on it.
TEST_F(ZoneStatFixture, OutputListMustNameZonesInZoneOrder) {
  struct Case {
    int code;
    // The codes are looked for in zone order, each behind the one before. That is why {22, 11}
    // names 11 although zone 11 exists, and {11, 11} fails at its second entry.
    std::vector<std::int32_t> list;
    int error;
    const char* missing;
  };
  const Case cases[] = {
      {5001, {11, 33}, 0, nullptr},
      {5001, {22, 11}, 1, "(11)"},
      {5001, {11, 44}, 1, "(44)"},
      {5001, {11, 11}, 1, "(11)"},
      {6001, {1, 2}, 1, "(1)"},
      {2001, {1, 2}, 0, nullptr},
      {4001, {44}, 0, nullptr},
      {1001, {1, 2}, 0, nullptr},
      {3001, {22, 11}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    console.str("");
    std::string file = dir.file("list.txt");
    int error = -1;
    // A bad list does not throw: the object is built, the code is returned and valid() is false.
    auto table = make(c.code, 3, file, false, c.list, false, &error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(table->valid(), c.error == 0);
    if (c.error == 0 && (c.code == 2001 || c.code == 4001)) {
      // Every zone gets its column whatever the list holds.
      table->write_header("q", "m", nullptr, 0);
      std::ifstream in(file);
      std::string head;
      std::getline(in, head);
      EXPECT_EQ(head, "YY\tMM\tDD\tHH\t\"11\"\t\"22\"\t\"33\"\ttot_average");
    }
    if (c.missing != nullptr) {
      EXPECT_NE(console.str().find(std::string("\n\n ------ error ------\n\n there is a code in "
                                               "the output list which no zone exists for ") +
                                   c.missing),
                std::string::npos)
          << console.str();
    }
  }
}

TEST_F(ZoneStatFixture, RowBufferCapacity) {
  std::string file = dir.file("cap.txt");
  // 2097152 / 43690 is 48 bytes per row, so a row of the total alone takes 32 bytes and the room
  // of two values. Three zones give 4 x 8 + 32 = 64 bytes, and 100 zones 101 x 8 + 32 = 840, hence
  // 2496 rows.
  EXPECT_EQ(make(1001, 3, file)->row_capacity(), 43690);
  EXPECT_EQ(make(3001, 3, file)->row_capacity(), 43690);
  EXPECT_EQ(make(2001, 3, file)->row_capacity(), 2097152 / (4 * 8 + 32));
  std::vector<zone_stat_record> many(101);
  int error = 0;
  zone_statistics hundred(error, *diag, nullptr, 0, nullptr, 1, 1, many.data(), 100, 2001, 3,
                         file, "", 0, nullptr, false);
  EXPECT_EQ(hundred.row_capacity(), 2496);
}

// A table holds memory for the rows it has stored, not for a full buffer:
// runs with many statistics files and few rows per file stay small.
TEST_F(ZoneStatFixture, RowBufferGrowsWithTheRowsStored) {
  std::string file = dir.file("grow.txt");
  auto table = make(2001, 3, file);
  table->write_header("grow", "test", nullptr, 0);
  EXPECT_EQ(table->row_buffer_bytes(), 0);
  for (int step = 0; step < 40; ++step) {
    table->reset_step();
    table->add_value(1, 1, 1, step, 1.0);
    table->end_step(2000, 1, 2, step % 24, 0, 1);
  }
  EXPECT_EQ(table->row_count(), 40);
  EXPECT_GT(table->row_buffer_bytes(), 0);
  EXPECT_LE(table->row_buffer_bytes(), 16384);  // far below the 2 MiB of a full buffer
  table->release();
  const std::string text = read_file(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 40);
}

// A full buffer is appended to the file at once: with 65535 zones a row holds
// 65536 values and the 2 MiB buffer three rows.
TEST_F(ZoneStatFixture, FullBufferIsWrittenWhenItFills) {
  constexpr int kZones = 65535;
  std::vector<zone_stat_record> many(kZones + 1);
  for (int j = 1; j <= kZones; ++j) many[static_cast<std::size_t>(j)].zone_code = j;
  std::string file = dir.file("big.txt");
  int error = 0;
  zone_statistics table(error, *diag, nullptr, 0, nullptr, 1, 1, many.data(), kZones, 2001, 0,
                       file, "", 0, nullptr, false);
  // A row takes 65536 x 8 + 32 = 524320 bytes; four would need 2097280, which is 128 more than the
  // buffer has.
  EXPECT_EQ(table.row_capacity(), 3);
  table.write_header("big", "test", nullptr, 0);
  auto lines = [&] {
    const std::string text = read_file(file);
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int step = 0; step < 4; ++step) {
    table.reset_step();
    table.add_value(1, 1, 1, step, 1.0);
    table.end_step(2000, 1, 1, step, 0, 1);
    // The third row fills the buffer, and the file goes from 3 header lines to 6 at that step. The
    // fourth row waits for release, which makes 7.
    EXPECT_EQ(lines(), step < 2 ? 3 : 6) << step;
  }
  EXPECT_NE(console.str().find("write " + file + "(1572960 of 2097152 buffer-bytes)"),
            std::string::npos);
  table.release();
  EXPECT_EQ(lines(), 7);
}

TEST_F(ZoneStatFixture, FileNameIsPlacedInTheOutputDirectory) {
  struct Case {
    const char* directory;
    const char* name;
    const char* result;
  };
  const Case cases[] = {
      {"out/", "s.txt", "out/s.txt"},
      {"out", "s.txt", "outs.txt"},  // no separator is added
      {"out/", "/abs/s.txt", "/abs/s.txt"},
      {"out/", "~/s.txt", "~/s.txt"},
      {"", "s.txt", "s.txt"},
  };
  for (const Case& c : cases) {
    // The constructor changes this string in place. The directory goes before the name unless the
    // name starts with a slash or a tilde.
    std::string file = c.name;
    int error = 0;
    zone_statistics table(error, *diag, nullptr, 0, nullptr, 1, 1, records.data(), 3, 2001, 3,
                         file, c.directory, 0, nullptr, false);
    EXPECT_EQ(file, c.result);
    EXPECT_EQ(table.file_name(), c.result);
  }
}

TEST_F(ZoneStatFixture, MinuteColumnAndGeneralFormat) {
  std::string file = dir.file("g.txt");
  // 99 decimals choose a general format with six significant digits, so the total (0.666667 + 1e7)
  // / 2 appears as 5e+06. Zone 3 got no cell and shows 0, unlike a zone whose cells all have cell
  // weight 0, which shows -9999.
  auto table = make(2001, 99, file, true, {}, true);
  table->write_header("g", "m", nullptr, 0);
  table->reset_step();
  table->add_value(1, 1, 1, 2.0 / 3.0, 1.0);
  table->add_value(9, 9, 2, 1e7, 1.0);   // outside the grid: weight alone
  table->add_value(1, 1, 4, 5.0, 1.0);   // no such zone: ignored
  table->add_value(1, 1, -1, 5.0, 1.0);  // no such zone: ignored
  table->end_step(1999, 12, 31, 23, 45, 1);
  table->release();
  EXPECT_EQ(read_file(file),
            "YY\tMM\tDD\tHH\tmm\t\"11\"\t\"22\"\t\"33\"\ttot_average\n"
            "g_submodel:m\n"
            "--\t--\t--\t--\t--\t0.2000000\t0.3000000\t0.5000000\t1.0000\n"
            "1999\t12\t31\t23\t45\t0.666667\t1e+07\t0\t5e+06\n");
}

TEST_F(ZoneStatFixture, FullRegistryGivesNoEntryButTheHeader) {
  double dummy[2] = {0, 0};
  for (int i = 0; i < statistics_registry::kCapacity; ++i) registry[i].values = dummy;
  std::string file = dir.file("full.txt");
  auto table = make(2001, 3, file);
  EXPECT_EQ(table->write_header("f", "m", &registry, statistics_registry::kCapacity), -1);
  // The entry behind the capacity must stay untouched, so the search for a free entry has to stop
  // at the limit.
  EXPECT_EQ(registry[statistics_registry::kCapacity].values, nullptr);
  EXPECT_NE(read_file(file).find("f_submodel:m\n"), std::string::npos);
  // One free entry in the middle is found.
  registry[57].values = nullptr;
  std::string other = dir.file("other.txt");
  EXPECT_EQ(make(2001, 3, other)->write_header("o", "m", &registry, 200), 57);
}

TEST_F(ZoneStatFixture, OnlyProcessZeroWritesHeaderAndRows) {
  make_diag(1);
  std::string file = dir.file("rank1.txt");
  auto table = make(2001, 3, file);
  EXPECT_EQ(table->write_header("r", "m", &registry, statistics_registry::kCapacity), -1);
  // end_step stores no row on process 1, so row_count stays 0 and release has nothing to write.
  grid_step(*table, 1.0, 0);
  EXPECT_EQ(table->row_count(), 0);
  table->release();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(registry[0].values, nullptr);
}

TEST_F(ZoneStatFixture, UnwritableFileIsErrorFifteen) {
  std::string file = dir.file("no/such/dir/s.txt");
  auto table = make(2001, 3, file);
  try {
    // The constructor does not open the file, so make succeeds and the failure appears here, as a
    // thrown int and not as a returned code.
    table->write_header("s", "m", nullptr, 0);
    ADD_FAILURE() << "no error";
  } catch (int code) {
    EXPECT_EQ(code, err::kStatisticsOpen);
  }
  EXPECT_NE(console.str().find("error opening \n" + file), std::string::npos);
}

}  // namespace
