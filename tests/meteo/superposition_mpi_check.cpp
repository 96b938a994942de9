// The regional superposition and the grid correction of precipitation on
// the submodel basin split among the processes (run by the MPI test main on
// 1 to 4 processes), with one thread and with three: every basin cell is
// computed by exactly one process and holds, bit for bit, what one process
// computes over the whole basin; the written grid holds the same values, and
// the zone table's total is the mean of the gathered grid.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "meteo/meteo_interpolator.h"
#include "meteo/precipitation_correction_grid.h"
#include "meteo/regional_superposition.h"
#include "support/mpi_scratch.h"
#include "support/submodel_fixture.h"
#include "support/temp_dir.h"

namespace {

#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;
constexpr double G = SubmodelBasin::kNodata;

// Two regions, codes 1 (rows 1-2) and 4 (rows 3-5), blending in rows 2-3.
void prepare(SubmodelBasin& basin) {
  basin.add_grid("RelCellArea", [](int, int) { return 1.0; });
  basin.add_grid("regression_regions", [](int r, int) { return r <= 2 ? 1.0 : 4.0; });
  basin.add_grid("regression_weights1", [](int r, int c) {
    return r == 2 || r == 3 ? 0.55 + 0.01 * c : 1.0;
  });
  basin.add_grid("regression_regions2", [](int r, int) { return r == 2 ? 4.0 : r == 3 ? 1.0 : 0.0; });
  basin.add_grid("regression_weights2", [](int r, int c) {
    return r == 2 || r == 3 ? 0.45 - 0.01 * c : 0.0;
  });
  basin.add_grid("p_idw", [](int r, int c) { return 0.3 * r + 0.07 * c * c; });
  basin.add_grid("p_regr", [](int r, int c) { return 1.1 + 0.2 * r * c; });
  basin.add_grid("temperature", [](int r, int c) { return 2.0 - r + 0.1 * c; });
  basin.add_grid("wind_speed", [](int r, int c) { return 0.4 * r + 0.3 * c; });
  basin.set_section("RegionalSuperposition",
                    "1\n60\nNumberOfEntities = 1;\n"
                    "precipitation {\n"
                    " entityinputgrid = p_idw; regions = 1, 4; weights = 0.65, 0.25;\n"
                    " entityinputgrid = p_regr; regions = 1, 4; weights = 0.35, 0.75;\n"
                    " outputgrid = psup.bin; writecode = 1; outputtable = psup.stat;"
                    " statcode = 2001;\n}\n");
  basin.set_section("precipitation_correction", "1\n0.5\n1.05\n0.02\n1.2\n0.15\n");
}

struct run_result {
  std::vector<double> grid;  // rows 1..kRows, columns 1..kCols, this process's cells
  std::int64_t owned = 0;
};

// Builds the superposition and the correction on the basin and steps twice.
run_result run(SubmodelBasin& basin, bool split, std::vector<int>& ranks) {
  basin.write_control_file();
  ModuleContext context = basin.context();
  context.WriteAsciiGrids = false;
  context.WriteDoubleGrids = split;
  context.region_ranks = ranks.data();
  context.region_count = 2;
  context.highest_region_code = 4;
  RegionalSuperposition s(context);
  int code = 0;
  precipitation_correction_grid correction(context, std::span<meteo_interpolator* const>{},
                            std::span<const std::string>{}, 2, code);
  EXPECT_HOLDS(code == 0 && correction.grid_correction(), "the correction works on the grid");
  run_result out;
  for (int h = 1; h <= 2; ++h) {
    s.interpolate(0, h, 1, 6, 2021);
    correction.correct_precipitation();
    if (split) s.write_results();
  }
  double** g = s.entity(0).output();
  double** owner = nullptr;
  for (int i = 1; i < grid_pool_table::kFullIndex; ++i) {
    if (basin.pool()[i].identifier == "MPIRegions") owner = basin.pool()[i].grid;
  }
  out.grid.assign(static_cast<std::size_t>(kRows * kCols), G);
  for (int r = basin.first_row(); r <= basin.last_row(); ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (g[r][c] == G) continue;
      if (owner != nullptr && owner[r][c] != comm::rank()) continue;
      out.grid[static_cast<std::size_t>((r - 1) * kCols + c - 1)] = g[r][c];
      ++out.owned;
    }
  }
  if (split) s.flush_buffers();
  correction.release();
  s.release();
  return out;
}

std::vector<double> binary_grid(const std::string& path) {
  const std::string bytes = read_file(path);
  std::vector<double> v(bytes.size() / sizeof(double));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(double));
  if (v.size() != 12 + static_cast<std::size_t>(kRows) * kCols) return {};
  return {v.begin() + 12, v.end()};
}

}  // namespace

TEST(SuperpositionOverProcesses, SameGridsAsOneProcess) {
  const int rank = comm::rank();
  mpi_check::run_in_scratch(
      "superpos",
      [&](const std::string& dir) { std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n"; },
      [&](mpi_check::scratch_run& scratch) {
        std::vector<int> ranks = {0, 1, 0, 0, 2};
        DiagStream diag(scratch.dir + "/diag_" + std::to_string(rank) + ".xml", 4, scratch.env);
        for (int threads : {1, 3}) {
          SCOPED_TRACE(threads);
          omp_set_num_threads(threads);
          std::vector<double> reference;
          {
            SubmodelBasin whole(scratch.dir + "/whole" + std::to_string(threads), diag);
            prepare(whole);
            reference = run(whole, false, ranks).grid;
          }
          SubmodelBasin split(scratch.dir + "/split" + std::to_string(threads), diag);
          prepare(split);
          split.decompose();
          EXPECT_HOLDS(comm::size() == 1 || split.first_row() > 1 || split.last_row() < kRows,
                       "the basin is split");
          const run_result got = run(split, true, ranks);
          EXPECT_HOLDS(comm::allreduce_sum(got.owned) == 34,
                       "every basin cell computed by one process");
          for (std::size_t i = 0; i < got.grid.size(); ++i) {
            if (got.grid[i] == G) continue;
            EXPECT_HOLDS(got.grid[i] == reference[i], "cell " + std::to_string(i));
          }
          comm::barrier();
          if (rank != 0) continue;
          // The written grid of the last step: every basin cell as computed on
          // one process, nodata elsewhere.
          const std::vector<double> written = binary_grid(split.out("psup.bin"));
          ASSERT_EQ(written.size(), reference.size());
          EXPECT_EQ(std::memcmp(written.data(), reference.data(), written.size() * sizeof(double)),
                    0);
          // The table's total of the last step: the mean over the basin cells
          // (all cells weigh 1).
          double sum = 0;
          int n = 0;
          for (double v : reference) {
            if (v == G) continue;
            sum += v;
            ++n;
          }
          std::ifstream table(split.out("psup.stat"));
          std::string line, last;
          while (std::getline(table, line)) last = line;
          const std::string total = last.substr(last.rfind('\t') + 1);
          char expected[32];
          std::snprintf(expected, sizeof expected, "%.4f", sum / n);
          EXPECT_EQ(total, expected) << last;
        }
      });
}
