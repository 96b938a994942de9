// The lake's tracers on one process (routing/lake_cells.cpp with the
// reservoir balance): the soil model keeps the tracer of lake 1 as an
// amount, the lake mixes concentrations. A lake fed with water of the
// lake's own concentration keeps it, and one step mixes lake and inflow by
// their volumes as a hand computation does; the owners' stacks get the
// lake's concentration times their layer-1 water back.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "routing/lake_basin.h"
#include "routing/reservoir.h"
#include "routing/routing_element.h"

namespace {

using namespace lake_test;

class LakeTracers : public ::testing::Test, protected DiagCapture {
 protected:
  LakeTracers() : basin_(dir_.path().string(), diag_, layout()), old_(std::filesystem::current_path()) {
    // The level/volume table goes to the working directory.
    std::filesystem::current_path(dir_.path());
    tracers_[1].name = "chl";
    tracers_[1].statext = "stat";
    runoff_.assign(2, std::vector<double>(4, 0.0));
    for (auto& row : runoff_) rows_.push_back(row.data());
    add_lake_grids(basin_);
  }
  ~LakeTracers() override { std::filesystem::current_path(old_); }

  // Water on the lake cells [m3] and its mean stored concentration, the
  // stack's first level taken over the layer-1 water of each cell.
  std::pair<double, double> lake_water() {
    double** pond = basin_.grid("ponding_storage");
    double*** amount = basin_.pool()[stack_index()].stack;
    double v = 0, load = 0;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!in_lake(r, c) || !(pond[r][c] > 0)) continue;
        const double cell = pond[r][c] / 1000 * kCellArea;
        v += cell;
        load += cell * amount[r][c][1] / water(r, c);
      }
    }
    return {v, v > 0 ? load / v : 0.0};
  }
  int stack_index() {
    for (int i = 1; i < grid_pool_table::kFullIndex; ++i) {
      if (basin_.pool()[i].identifier == "concstor_tracer_1_unsatzon_model") return i;
    }
    return 0;
  }
  // Every wet lake cell stores concentration c as an amount of its water.
  void expect_stored(double c, const std::string& when) {
    double** pond = basin_.grid("ponding_storage");
    double*** amount = basin_.pool()[stack_index()].stack;
    for (int r = 1; r <= kRows; ++r) {
      for (int c2 = 1; c2 <= kCols; ++c2) {
        if (!in_lake(r, c2)) continue;
        ASSERT_GT(pond[r][c2], 0) << when;
        EXPECT_NEAR(amount[r][c2][1], c * water(r, c2), 1e-12 * c * water(r, c2))
            << when << " at " << r << "," << c2;
      }
    }
  }

  SubmodelBasin basin_;
  std::filesystem::path old_;
  std::vector<TracerInfo> tracers_ = std::vector<TracerInfo>(2);
  std::vector<std::vector<double>> runoff_;  // [tracer][subbasin]
  std::vector<double*> rows_;
};

TEST_F(LakeTracers, LakeMixesConcentrationsAndStoresAmountsBack) {
  // The lake starts at 101.5 m, every cell under water; subbasin 1 brings
  // 5 mm per step at 1.5 mg/l.
  const double v0 = volume_at(101.5);
  struct mixing_case {
    const char* name;
    double c0;
  };
  for (const mixing_case& t : {mixing_case{"fed at its own concentration", 1.5},
                               mixing_case{"fed below its concentration", 3.0}}) {
    SCOPED_TRACE(t.name);
    write_sections(basin_, v0, t.c0);
    runoff_[0][1] = 5;
    runoff_[1][1] = 1.5;
    int code = 0;
    auto m = start(basin_, rows_, tracers_, code);
    ASSERT_EQ(code, 0) << console_.str();
    std::vector<reservoir*> lakes;
    m->collect_reservoirs(lakes);
    ASSERT_EQ(lakes.size(), 1u);
    const reservoir& lake = *lakes[0];
    expect_stored(t.c0, "after the set-up");

    // One step by hand: the lake's water at c0 and the inflow at 1.5, each
    // weighted by its volume.
    const auto [v, c] = lake_water();
    EXPECT_NEAR(v, v0, 1e-9 * v0);
    EXPECT_NEAR(c, t.c0, 1e-12);
    m->run_timestep(0, 1, 1, 6, 2021);
    const double in = lake.balance().m3[reservoir::Qin];
    ASSERT_GT(in, 0.01 * v0);
    const double mixed = (t.c0 * v + 1.5 * in) / (v + in);
    EXPECT_NEAR(lake.concentration(1), mixed, 1e-12);
    expect_stored(mixed, "after step 1");

    // Fed on, the lake approaches the inflow's 1.5 and never passes it.
    double last = mixed;
    for (int h = 2; h <= 48; ++h) {
      m->run_timestep(0, (h - 1) % 24 + 1, 1 + (h - 1) / 24, 6, 2021);
      const double now = lake.concentration(1);
      EXPECT_LE(now, last + 1e-12) << h;
      EXPECT_GE(now, 1.5 - 1e-12) << h;
      last = now;
    }
    expect_stored(last, "after step 48");
    if (t.c0 == 1.5) EXPECT_NEAR(last, 1.5, 1e-12);
    m->release();
  }
}

}  // namespace
