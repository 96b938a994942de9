// Surface routing with the diffusion wave (method 6): a lake at rest over
// uneven ground, the filling of a closed depression, a mound spreading with
// the symmetry of its square, the balance of the hand-over to the rivers,
// the cases of single cells (closed edges, drainage into a river, a higher
// neighbour, subbasin borders, river edges), and the NaN handling with and
// without dump mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "surface_basin.h"

namespace {

using namespace surface_test;

class DiffusionBasin : public SurfaceBasin {
 protected:
  // Method 6 with a tight iteration: levels converge to 1e-10 m.
  static Section section(int switch_value = 1) {
    Section s;
    s.method = 6;
    s.switch_value = switch_value;
    s.velocity_error = "1e-10";
    s.velocity_steps = "5000";
    s.min_step = "10";
    s.max_step = "60";
    return s;
  }
  // Water (m) over the basin's cells, from the surface storage.
  double stored(double cell_area) { return total("SurfStorSiltingUp") / 1000 * cell_area; }
  double level(int r, int c) { return grid("SurfaceRoutingHead")[r][c]; }
  double depth(int r, int c) { return level(r, c) - grid("[elevation_model]")[r][c]; }
  // Sets the water depth (m) of every basin cell for the next sub-step.
  void set_depths(const CellValue& d) {
    double** surface = grid("SurfStorSiltingUp");
    for (int r = 1; r <= basin_->rows(); ++r) {
      for (int c = 1; c <= basin_->cols(); ++c) {
        if (basin_->in_basin(r, c)) surface[r][c] = 1000 * d(r, c);
      }
    }
  }
};

// A level water surface at 10 m over uneven ground stays level.
TEST_F(DiffusionBasin, LakeAtRestStaysAtRest) {
  auto ground = [](int r, int c) { return 5 + 2 * std::sin(r * 1.3) + std::cos(c * 0.7); };
  make(plane(9, 9, 10, ground));
  auto m = build(section(), 1);
  set_depths([&](int r, int c) { return 10 - ground(r, c); });
  for (int step = 0; step < 3; ++step) {
    substep(*m, 0);
    for (int r = 1; r <= 9; ++r) {
      for (int c = 1; c <= 9; ++c) ASSERT_NEAR(level(r, c), 10, 1e-12) << r << " " << c;
    }
  }
  m->release_with_storage(false);
}

// Rain on a closed bowl: the water gathers in the depression, keeps its
// volume and ends with a flat surface.
TEST_F(DiffusionBasin, ClosedDepressionFillsWithTheInflowVolume) {
  auto ground = [](int r, int c) { return 0.01 * ((r - 6) * (r - 6) + (c - 6) * (c - 6)); };
  make(plane(11, 11, 10, ground));
  auto m = build(section(), 1);
  const double rain = 20;  // mm once, then dry sub-steps
  const double inflow = rain / 1000 * 121 * 100;
  substep(*m, rain);
  for (int step = 0; step < 40; ++step) substep(*m, 0);
  EXPECT_NEAR(stored(100), inflow, 1e-6 * inflow);
  double lowest = 1e9, highest = -1e9;
  for (int r = 1; r <= 11; ++r) {
    for (int c = 1; c <= 11; ++c) {
      if (depth(r, c) < 0.005) continue;  // films left on the slopes
      lowest = std::min(lowest, level(r, c));
      highest = std::max(highest, level(r, c));
    }
  }
  EXPECT_GT(depth(6, 6), 0.05);
  EXPECT_LT(highest - lowest, 1e-5);
  m->release_with_storage(false);
}

// A mound of water on a flat square spreads with the square's symmetry. The
// fronts decide between wet and dry at depths of a few units of round-off,
// where the order of the sums differs between mirror cells: the depths agree
// to 1e-6 m (of about 1e-2 m).
TEST_F(DiffusionBasin, MoundSpreadsWithTheSymmetryOfTheSquare) {
  make(plane(9, 9, 10, [](int, int) { return 100.0; }));
  auto m = build(section(), 1);
  set_depths([](int r, int c) { return r == 5 && c == 5 ? 1.0 : 0.0; });
  substep(*m, 0);
  EXPECT_GT(depth(5, 4), 1e-3);  // the water has moved
  EXPECT_GT(depth(4, 4), 1e-3);
  for (int r = 1; r <= 9; ++r) {
    for (int c = 1; c <= 9; ++c) {
      const double d = depth(r, c);
      for (const auto& [rr, cc] : {std::pair{c, r}, {10 - r, c}, {r, 10 - c}, {10 - c, 10 - r}}) {
        EXPECT_NEAR(depth(rr, cc), d, 1e-6) << r << " " << c << " / " << rr << " " << cc;
      }
    }
  }
  EXPECT_NEAR(stored(100), 100, 1e-6);
  m->release_with_storage(false);
}

// A plane draining into the river cells of its east column: every sub-step
// the water handed to the rivers plus the growth of the surface storage
// equals the rain; river cells stay at their ground level.
TEST_F(DiffusionBasin, HandOverAndStorageBalanceTheRain) {
  make(plane(4, 8, 10, [](int, int c) { return 100.0 - 0.05 * c; }), 10,
       [](int, int c) { return c == 8 ? 1.0 : 0.0; });
  auto m = build(section(), 1);
  double before = 0;
  double handed = 0;
  for (int step = 0; step < 20; ++step) {
    substep(*m, 10);
    const double to_rivers = total("directflow", true);
    const double storage = total("SurfStorSiltingUp");
    EXPECT_NEAR(10.0 * 32, to_rivers + storage - before, 1e-9 * 320) << step;
    before = storage;
    handed += to_rivers;
    for (int r = 1; r <= 4; ++r) EXPECT_EQ(level(r, 8), grid("[elevation_model]")[r][8]);
  }
  EXPECT_GT(handed, 0);
  m->release_with_storage(false);
}

// The cases of single cells, one sweep at a time.
TEST_F(DiffusionBasin, SingleCells) {
  // Closed edges: a wet cell between dry higher cells keeps its level.
  {
    make(plane(3, 3, 10, [](int r, int c) { return r == 2 && c == 2 ? 100.0 : 101.0; }));
    auto m = build(section(), 1);
    set_depths([](int r, int c) { return r == 2 && c == 2 ? 0.5 : 0.0; });
    substep(*m, 0);
    EXPECT_DOUBLE_EQ(level(2, 2), 100.5);
    for (int l = 0; l <= 8; ++l) EXPECT_EQ(m->flux(2, 2, l), 0);
    m->release_with_storage(false);
  }
  // Drainage into a river at ground level: the land cell west of the river
  // loses water towards it and the river's west edge mirrors the flux.
  {
    make(plane(1, 2, 10, [](int, int c) { return c == 1 ? 100.0 : 99.0; }), 10,
         [](int, int c) { return c == 2 ? 1.0 : 0.0; });
    Section s = section();
    s.velocity_steps = "1";
    auto m = build(s, 1);
    set_depths([](int, int c) { return c == 1 ? 0.2 : 0.0; });
    substep(*m, 0);
    EXPECT_LT(depth(1, 1), 0.2);
    EXPECT_GT(m->flux(1, 1, 3), 0);  // eastwards
    EXPECT_EQ(m->flux(1, 2, 7), m->flux(1, 1, 3));
    EXPECT_EQ(m->flux(1, 2, 3), 0);
    EXPECT_GT(total("directflow", true), 0);
    m->release_with_storage(false);
  }
  // A neighbour whose ground lies above the own level adds only its depth:
  // the water falls down a 3 m step driven by its depth, and both cells see
  // the same discharge over their common edge.
  {
    make(plane(1, 2, 10, [](int, int c) { return c == 1 ? 100.0 : 103.0; }));
    auto m = build(section(), 1);
    set_depths([](int, int) { return 0.1; });
    substep(*m, 0);
    const double edge = grid("SurfaceRoutingRoughnessX")[1][1];
    EXPECT_GT(edge, 0);
    EXPECT_LT(depth(1, 2), 0.1);
    EXPECT_NEAR(depth(1, 1) + depth(1, 2), 0.2, 1e-9);
    EXPECT_NEAR(m->flux(1, 1, 3), -edge * depth(1, 2), 1e-12);
    EXPECT_NEAR(m->flux(1, 2, 7), m->flux(1, 1, 3), 1e-12);
    m->release_with_storage(false);
  }
}

// Switch 3: no conductance, flux or water crosses a subbasin border.
TEST_F(DiffusionBasin, SwitchThreeClosesSubbasinBorders) {
  auto zone = [](int, int c) { return c <= 3 ? 1.0 : 2.0; };
  for (int switch_value : {1, 3}) {
    make(plane(3, 6, 10, [](int, int c) { return 100.0 - 0.1 * c; }, zone));
    auto m = build(section(switch_value), 1);
    set_depths([](int, int c) { return c <= 3 ? 0.3 : 0.0; });
    substep(*m, 0);
    double west = 0;
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 3; ++c) west += grid("SurfStorSiltingUp")[r][c];
    }
    if (switch_value == 3) {
      EXPECT_NEAR(west, 9 * 300, 1e-4);
      for (int r = 1; r <= 3; ++r) {
        EXPECT_EQ(grid("SurfaceRoutingRoughnessX")[r][3], 0);
        EXPECT_EQ(m->flux(r, 3, 3), 0);
        EXPECT_EQ(m->flux(r, 4, 7), 0);
      }
    } else {
      EXPECT_LT(west, 9 * 300 - 1);
    }
    m->release_with_storage(false);
  }
}

// --- NaN levels ------------------------------------------------------------------

// Puts NaN conductances on the south edges of the last row's cells in
// `columns`: each of these cells gets a NaN level in every sweep.
class PoisonedEdges : public surface_routing_model {
 public:
  PoisonedEdges(const ModuleContext& context, int& code, std::vector<int> columns)
      : surface_routing_model(context, code, 1), columns_(std::move(columns)) {}
  void compute_conductances() override {
    surface_routing_model::compute_conductances();
    double** ry = grid_of("SurfaceRoutingRoughnessY");
    for (int c : columns_) ry[nrows][c] = std::nan("");
  }

 private:
  std::vector<int> columns_;
};

class DumpFiles : public DiffusionBasin {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::create_directories(dir_.path() / "work");
    std::filesystem::current_path(dir_.path() / "work");
  }
  void TearDown() override { std::filesystem::current_path(previous_); }
  std::vector<std::filesystem::path> dumps() const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "work")) {
      if (e.path().extension() == ".dmp") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  // One pass of one sweep on a 3 x 4 plane of wet cells.
  std::unique_ptr<PoisonedEdges> poisoned(std::vector<int> columns) {
    make(plane(3, 4, 10, [](int, int c) { return 100.0 - 0.01 * c; }));
    Section s = section();
    s.step = "1";  // one pass of one sweep
    s.velocity_steps = "1";
    s.min_step = "60";
    s.max_step = "60";
    basin_->set_section("SurfaceRoutingModel", s.text());
    basin_->write_control_file();
    int code = -1;
    auto m = std::make_unique<PoisonedEdges>(basin_->context(), code, std::move(columns));
    EXPECT_EQ(code, 0) << console_.str();
    m->init_tracers(code, 0, nullptr, nullptr, 0);
    m->set_current_time(0, 0, 1, 6, 2021);
    set_depths([](int, int) { return 0.05; });
    return m;
  }
  std::filesystem::path previous_;
};

TEST_F(DumpFiles, LimitedNumberOfDumpFilesAndEveryBadLevelCounted) {
  auto m = poisoned({1, 2, 4});
  m->set_dump_options(1, 0, 0, 2);
  testing::internal::CaptureStdout();
  substep(*m, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(m->get_dump_count(), 3);
  const auto files = dumps();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "surfrout_dump_row_3_col_1_iteration_1_2021060100.dmp");
  EXPECT_EQ(files[1].filename(), "surfrout_dump_row_3_col_2_iteration_1_2021060100.dmp");
  EXPECT_NE(out.find("NaN or Inf found for HEAD[3][1] (value: "), std::string::npos) << out;
  EXPECT_EQ(out.find("HEAD[3][4]"), std::string::npos) << out;
  EXPECT_NE(out.find("writing dump file...\n"), std::string::npos);
}

TEST_F(DumpFiles, CloseAfterDumpEndsWith199AfterOneFile) {
  auto m = poisoned({2});
  m->set_dump_options(1, 1, 0, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(thrown_code([&] { substep(*m, 0); }), 199);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(console_.str().find("command line option -closeAfterDump active!"), std::string::npos);
  const auto files = dumps();
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(std::filesystem::file_size(files[0]), 440u);
  double v[55];
  std::ifstream(files[0], std::ios::binary).read(reinterpret_cast<char*>(v), sizeof v);
  double** ground = grid("[elevation_model]");
  EXPECT_EQ(v[0], 60);                        // dt
  EXPECT_EQ(v[1], ground[3][2]);              // elevation o, N, E, S, W
  EXPECT_EQ(v[2], ground[2][2]);
  EXPECT_EQ(v[3], ground[3][3]);
  EXPECT_EQ(v[4], -9999);                     // south lies outside the grid
  EXPECT_EQ(v[5], ground[3][1]);
  EXPECT_TRUE(std::isnan(v[11]));             // RoughnessY of o
  EXPECT_EQ(v[16], 0);                        // river depth of o
  EXPECT_NEAR(v[26], ground[3][2] + 0.05, 1e-12);  // level before the update
  EXPECT_TRUE(std::isnan(v[31]));             // the new level
  EXPECT_EQ(v[32], 0);                        // unset slots are 0
  EXPECT_EQ(v[35], v[26]);                    // h(S): outside, the own level
  EXPECT_TRUE(std::isnan(v[40]));             // c_S
  EXPECT_EQ(v[47], 10);                       // D
  EXPECT_EQ(v[48], 10);                       // M
  EXPECT_EQ(v[49], v[26]);
  EXPECT_TRUE(std::isnan(v[50]));             // sum of c
  EXPECT_EQ(v[53], 0);
  EXPECT_EQ(v[54], 0);
}

TEST_F(DumpFiles, BadLevelWithoutDumpModeIsFatal) {
  auto m = poisoned({3});
  EXPECT_EQ(thrown_code([&] { substep(*m, 0); }), 199);
  EXPECT_NE(console_.str().find("surface routing: the water level of cell (row 3, column 3) "
                                "became nan in sweep 1 on 2021060100"),
            std::string::npos)
      << console_.str();
  EXPECT_TRUE(dumps().empty());
}

}  // namespace
