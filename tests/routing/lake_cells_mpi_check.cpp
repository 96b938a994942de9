// Lake cells across processes (run by the MPI test main on 1 to 3
// processes): lake 1 of the 9 x 8 basin lies on rows 4-7, across a strip
// border on two and three processes. Every process counts its own lake cells and all
// hold the counts; a stored lake level set on process 0 after the set-up
// reaches the owners before their first step; each step the owners change
// the ponding storage, the tracer amounts and the lake input of their own
// cells (the cells they do not own hold values that must never travel), the
// lake on process 0 levels the water of all cells, and every owner gets the
// common level and the lake's concentration times its layer-1 water back.
// The expected values are formed from the geometry, so every process count
// must give the same.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "routing/lake_basin.h"
#include "routing/reservoir.h"
#include "support/mpi_scratch.h"

namespace {

using namespace lake_test;

#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

constexpr double kGarbage = -7;

std::string at(int r, int c) { return std::to_string(r) + "," + std::to_string(c); }

// Rain on a lake cell in step s [mm] and the concentration its owner's soil
// model then holds there.
double rain(int s, int r, int c) { return 1 + 0.1 * r + 0.05 * c + 0.5 * s; }
double soil_concentration(int s, int r, int c) { return 2.5 + 0.1 * (r - c) + 0.2 * s; }

void check(mpi_check::scratch_run& scratch, int rank, int size) {
  DiagStream diag(scratch.dir + "/diag.xml", 4, scratch.env);
  SubmodelBasin basin(scratch.dir + "/lake", diag, layout());
  add_lake_grids(basin);
  write_sections(basin, volume_at(101.5), 1.5);
  basin.decompose();
  double** owner = basin.grid("MPIRegions");
  double** pond = basin.grid("ponding_storage");
  double** input = basin.grid("throughfall0");
  double*** amount = nullptr;
  for (int i = 1; i < grid_pool_table::kFullIndex; ++i) {
    if (basin.pool()[i].identifier == "concstor_tracer_1_unsatzon_model") amount = basin.pool()[i].stack;
  }
  ASSERT_NE(amount, nullptr);
  // "MPIRegions" holds only the own strip on processes other than 0.
  auto own = [&](int r, int c) {
    return in_lake(r, c) && owner[r] != nullptr && owner[r][c] == rank;
  };
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (own(r, c) || !in_lake(r, c)) continue;
      pond[r][c] = input[r][c] = amount[r][c][1] = kGarbage;
    }
  }

  std::vector<TracerInfo> tracers(2);
  tracers[1].name = "chl";
  tracers[1].statext = "stat";
  std::vector<std::vector<double>> runoff(2, std::vector<double>(4, 0.0));
  std::vector<double*> rows;
  for (auto& row : runoff) rows.push_back(row.data());
  std::int32_t code = 0;
  routing_model m(basin.context(), code, 1, tracers.data());
  comm::broadcast(&code, 1, 0);
  ASSERT_EQ(code, 0) << scratch.console.str();
  set_up(m, rows);

  // Counts: every process holds all of them.
  const std::vector<std::int64_t>& counts = m.lakeCellsPerMPIRank();
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(size) + 1);
  std::int64_t mine = 0, total = 0;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) mine += own(r, c) ? 1 : 0;
  }
  int without = 0;
  for (int p = 0; p < size; ++p) {
    total += counts[static_cast<std::size_t>(p)];
    without += counts[static_cast<std::size_t>(p)] == 0 ? 1 : 0;
  }
  EXPECT_EQ(total, kLakeCells);
  // Three strips: the lake spans two, the third only takes part in the
  // counts and the exchanges.
  if (size == 3) EXPECT_EQ(without, 1);
  EXPECT_EQ(counts[static_cast<std::size_t>(rank)], mine);
  if (size > 1) {
    EXPECT_EQ(comm::allreduce_sum(counts[1]), size * counts[1]) << "the same counts everywhere";
  }

  // Owners' cells: level L over every lake cell and concentration c stored
  // as an amount.
  auto expect_lake = [&](double level, double conc, const std::string& when) {
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!own(r, c)) continue;
        const double p = (level - elevation(r, c)) * 1000;
        EXPECT_HOLDS(std::fabs(pond[r][c] - p) <= 1e-8 * p,
                     when + ": ponding " + std::to_string(pond[r][c]) + " at " + at(r, c) +
                         ", level gives " + std::to_string(p));
        const double a = conc * water(r, c);
        EXPECT_HOLDS(std::fabs(amount[r][c][1] - a) <= 1e-12 * a,
                     when + ": amount " + std::to_string(amount[r][c][1]) + " at " + at(r, c) +
                         ", expected " + std::to_string(a));
      }
    }
  };
  expect_lake(101.5, 1.5, "after the set-up");

  // A stored lake (as a warm start's routing section sets it on process 0)
  // reaches the owners before their first step.
  reservoir* lake = nullptr;
  if (rank == 0) {
    std::vector<reservoir*> lakes;
    m.collect_reservoirs(lakes);
    EXPECT_EQ(lakes.size(), 1u);
    if (!lakes.empty()) {
      lake = lakes[0];
      lake->set_volume(volume_at(101.2));
      lake->current()[1] = 2.5;
      lake->set_water_level(lake->volume());
    }
  }
  m.send_lake_cells_to_owners();
  expect_lake(101.2, 2.5, "after the stored lake was sent");

  double level = 101.2;
  double sum_e = 0;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) sum_e += in_lake(r, c) ? elevation(r, c) : 0.0;
  }
  for (int s = 1; s <= 3; ++s) {
    const std::string when = "step " + std::to_string(s);
    // The owners' soil model: rain on the ponded water, its own amounts.
    double v = 0, load = 0;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!in_lake(r, c)) continue;
        const double p = (level - elevation(r, c)) * 1000 + rain(s, r, c);
        v += p / 1000 * kCellArea;
        load += p / 1000 * kCellArea * soil_concentration(s, r, c);
        if (!own(r, c)) continue;
        pond[r][c] += rain(s, r, c);
        input[r][c] = rain(s, r, c);
        amount[r][c][1] = soil_concentration(s, r, c) * water(r, c);
      }
    }
    m.run_timestep(0, s, 1, 6, 2021);
    // Every cell stays under water: the volume is linear in the level.
    level = (v / kCellArea + sum_e) / kLakeCells;
    expect_lake(level, load / v, when);
    if (lake != nullptr) {
      EXPECT_HOLDS(std::fabs(lake->volume() - v) <= 1e-9 * v,
                   when + ": lake volume " + std::to_string(lake->volume()) + ", expected " +
                       std::to_string(v));
      EXPECT_HOLDS(std::fabs(lake->concentration(1) - load / v) <= 1e-12,
                   when + ": lake concentration " + std::to_string(lake->concentration(1)));
      EXPECT_HOLDS(std::fabs(lake->balance().m3[reservoir::Err]) <= 1e-9 * v, when + ": balance error");
      double** prec = basin.grid("PrecOnLakes");
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          if (in_lake(r, c)) EXPECT_HOLDS(prec[r][c] == rain(s, r, c), when + ": PrecOnLakes at " + at(r, c));
        }
      }
    }
  }
  m.release();
}

}  // namespace

TEST(LakeCellsOverProcesses, OwnersGetTheLakeOfAllCellsBack) {
  const int rank = comm::rank();
  const int size = comm::size();
  mpi_check::run_in_scratch(
      "lakes",
      [&](const std::string& dir) {
        std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n1\n1\n1\n";
        std::filesystem::create_directories(dir + "/lake");
        std::ofstream(dir + "/lake/MpiSpeedFactor.dat") << "1\n1\n1\n1\n";
      },
      [&](mpi_check::scratch_run& scratch) { check(scratch, rank, size); });
}
