// Surface routing: the sub-time-step bounds and the Courant choice, the plan
// curvature against its analytic value, steepest-descent directions on planes
// and cones, the aspect split, the section and its errors, the kinematic wave
// on a plane against its analytic equilibrium time, the water balance of the
// sub-steps, the flow-time zones with the linear storages and the subbasin
// border of switch 3, and results that do not depend on the thread count.
#include "lateral/surface_routing_model.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/grid_pool.h"
#include "parameters/landuse_record.h"
#include "parameters/multilayer_landuse_record.h"
#include "support/submodel_fixture.h"
#include "surface_basin.h"

namespace {

using namespace surface_test;

// --- Sub-time steps ----------------------------------------------------------------

TEST(SurfaceRoutingSteps, BoundsBecomeIntegerFractionsOfTheSubStep) {
  struct Case {
    double length, bound, expected;
  } cases[] = {
      {3600, 700, 720},    // 5 steps of 720 s
      {3600, 50, 50},      // already a fraction
      {3600, 600, 600},
      {3600, 5000, 3600},  // longer than the sub-step
      {3600, 0, 3600},     // no fraction
      {900, 1e-300, 900},  // quotient beyond every int: no out-of-range conversion
  };
  for (const Case& k : cases) {
    EXPECT_DOUBLE_EQ(surface_routing::integer_fraction(k.length, k.bound), k.expected)
        << k.length << " / " << k.bound;
  }
}

TEST(SurfaceRoutingSteps, CourantChoice) {
  // 2 m/s on 100 m cells: C = 50 s gives 3600 / 73 s, raised to the 60 s
  // minimum; 61 sub-time steps.
  auto a = surface_routing::choose_sub_time_step(3600, 50, 60, 600);
  EXPECT_DOUBLE_EQ(a.sub_time_step, 60);
  EXPECT_EQ(a.count, 61);
  auto b = surface_routing::choose_sub_time_step(3600, 200, 10, 600);
  EXPECT_DOUBLE_EQ(b.sub_time_step, 3600.0 / 19);
  // No moving water: the longest step.
  auto c = surface_routing::choose_sub_time_step(3600, 1e36, 60, 600);
  EXPECT_DOUBLE_EQ(c.sub_time_step, 600);
  EXPECT_EQ(c.count, 7);
  // A crossing time so short that L / C leaves the int range: the minimum.
  auto d = surface_routing::choose_sub_time_step(3600, 1e-12, 60, 600);
  EXPECT_DOUBLE_EQ(d.sub_time_step, 60);
}

// --- Plan curvature and the aspect split -----------------------------------------

// z = a x^2 + b y^2 + c x y + d x + e y (x east, y north): the window
// formula equals the plan curvature of Zevenbergen & Thorne (1987) with the
// analytic derivatives, (z_xx z_y^2 - 2 z_xy z_x z_y + z_yy z_x^2) /
// (z_x^2 + z_y^2), since the differences are exact on a quadratic.
TEST(SurfaceRoutingGeometry, PlanCurvatureOfQuadraticSurfaces) {
  struct Q {
    double a, b, c, d, e;
  } surfaces[] = {{0.001, -0.002, 0.0005, 0.1, -0.05},
                  {0.01, 0.01, 0, 0.02, 0.03},
                  {0, 0, 0.003, -0.2, 0.1},
                  {-0.004, 0.001, 0.002, 0, 0.3}};
  const double w = 25;
  for (const Q& q : surfaces) {
    auto z = [&](double x, double y) {
      return q.a * x * x + q.b * y * y + q.c * x * y + q.d * x + q.e * y + 500;
    };
    double window[3][3];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) window[i][j] = z((j - 1) * w, (1 - i) * w);
    }
    const double zx = q.d, zy = q.e, zxx = 2 * q.a, zyy = 2 * q.b, zxy = q.c;
    const double expected = (zxx * zy * zy - 2 * zxy * zx * zy + zyy * zx * zx) / (zx * zx + zy * zy);
    EXPECT_NEAR(surface_routing::plan_curvature(window, w), expected, 1e-12 * (1 + std::fabs(expected)));
  }
  double flat[3][3] = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
  EXPECT_EQ(surface_routing::plan_curvature(flat, 10), 0);
}

TEST(SurfaceRoutingGeometry, AspectOnASectorCentreSplitsOverThreeDirections) {
  const double main = 1 / (1 + std::sqrt(2.0));
  const double side = std::sqrt(2.0) / 2 / (1 + std::sqrt(2.0));
  for (int sector = 0; sector < 8; ++sector) {
    const auto s = surface_routing::split_by_aspect(45.0 * sector, sector);
    EXPECT_NEAR(s.main, main, 1e-4) << sector;
    EXPECT_NEAR(s.clockwise, side, 1e-4);
    EXPECT_NEAR(s.counter_clockwise, side, 1e-4);
  }
  const auto t = surface_routing::split_by_aspect(100, 2);
  EXPECT_NEAR(t.main + t.clockwise + t.counter_clockwise, 1, 1e-12);
}

TEST_F(SurfaceBasin, SectionErrors) {
  make(plane(5, 5, 10, [](int, int c) { return 100.0 - c; }));
  struct Case {
    int method;
    std::string min_step, max_step;
    int code;
    std::string text;
  } cases[] = {
      {0, "1", "60", 10, "invalid method (0) read for SurfaceRoutingModel\n"},
      {7, "1", "60", 10, "invalid method (7) read for SurfaceRoutingModel\n"},
      {1, "0", "60", 17, "minimum sub time step"},
      {1, "120", "60", 17, "minimum sub time step"},
      {1, "x", "60", 17, "minimum sub time step [s] in "},
  };
  for (const Case& k : cases) {
    Section s;
    s.method = k.method;
    s.min_step = k.min_step;
    s.max_step = k.max_step;
    auto m = build(s, 1, k.code);
    EXPECT_NE(console_.str().find(k.text), std::string::npos) << console_.str();
  }
}

TEST_F(SurfaceBasin, GlacierGridsAndLandUseWithoutStricklerAreRefused) {
  make(plane(5, 5, 10, [](int, int c) { return 100.0 - c; }), 0);
  build(Section{}, 1, 10);
  EXPECT_NE(console_.str().find("SR_K_ST"), std::string::npos);
  make(plane(5, 5, 10, [](int, int c) { return 100.0 - c; }));
  basin_->add_grid("GlacierCodes", constant(0));
  build(Section{}, 1, 2);
}

TEST_F(SurfaceBasin, SubStepBoundsAreRoundedTowardsTheLongerStep) {
  make(plane(5, 5, 10, [](int, int c) { return 100.0 - c; }));
  Section s;
  s.min_step = "50";
  s.max_step = "700";
  auto m = build(s, 1);
  EXPECT_DOUBLE_EQ(m->get_max_sub_time_step(), 720);
  EXPECT_DOUBLE_EQ(m->get_min_sub_time_step(), 50);
  EXPECT_NE(console_.str().find("longest allowed subtimestep changed from 700 to 720"), std::string::npos);
  EXPECT_EQ(console_.str().find("shortest allowed subtimestep"), std::string::npos);
  m->release_with_storage(false);
}

// Steepest descent (O'Callaghan & Mark 1984): on a plane the main direction
// is the fall line; on a cone every cell drains towards the apex, which is a
// pit.
TEST_F(SurfaceBasin, DirectionsOnPlanesAndCones) {
  make(plane(7, 7, 10, [](int, int c) { return 100.0 - 0.5 * c; }));
  {
    Section s;
    s.method = 2;
    auto m = build(s, 1);
    double slope = 0, aspect = 0;
    int kind = 0;
    m->flow_direction(4, 4, slope, aspect, kind);
    EXPECT_EQ(kind, 2);
    EXPECT_DOUBLE_EQ(slope, 0.05);
    EXPECT_DOUBLE_EQ(aspect, 90);
    m->flow_weights(4, 4, kind, 0, slope, aspect);
    for (int d = 1; d <= 8; ++d) EXPECT_EQ(m->weight(4, 4, d), d == 3 ? 1 : 0) << d;
    EXPECT_EQ(m->velocity(4, 4, 0), 3);
    m->release_with_storage(false);
  }
  {
    // Method 1: the aspect lies on the centre of the east sector.
    auto m = build(Section{}, 1);
    double slope = 0, aspect = 0;
    int kind = 0;
    m->flow_direction(4, 4, slope, aspect, kind);
    m->flow_weights(4, 4, kind, 0, slope, aspect);
    const double side = std::sqrt(2.0) / 2 / (1 + std::sqrt(2.0));
    EXPECT_NEAR(m->weight(4, 4, 3), 1 / (1 + std::sqrt(2.0)), 1e-4);
    EXPECT_NEAR(m->weight(4, 4, 2), side, 1e-4);
    EXPECT_NEAR(m->weight(4, 4, 4), side, 1e-4);
    m->release_with_storage(false);
  }
  make(plane(9, 9, 10, [](int r, int c) { return 100 + std::hypot(r - 5.0, c - 5.0); }));
  Section s;
  s.method = 2;
  auto m = build(s, 1);
  struct Case {
    int r, c, direction;
  } cases[] = {{3, 5, 5}, {7, 5, 1}, {5, 3, 3}, {5, 7, 7}, {3, 3, 4}, {7, 7, 8}, {3, 7, 6}, {7, 3, 2}};
  for (const Case& k : cases) {
    double slope = 0, aspect = 0;
    int kind = 0;
    m->flow_direction(k.r, k.c, slope, aspect, kind);
    m->flow_weights(k.r, k.c, kind, 0, slope, aspect);
    EXPECT_EQ(m->velocity(k.r, k.c, 0), k.direction) << k.r << "," << k.c;
    EXPECT_EQ(m->weight(k.r, k.c, k.direction), 1);
  }
  double slope = 0, aspect = 0;
  int kind = 0;
  m->flow_direction(5, 5, slope, aspect, kind);
  m->flow_weights(5, 5, kind, 1, slope, aspect);
  for (int d = 1; d <= 8; ++d) EXPECT_EQ(m->weight(5, 5, d), 0) << d;
  EXPECT_EQ(m->velocity(5, 5, 0), 0);
  m->release_with_storage(false);
}

// Kinematic wave on a plane (Woolhiser & Liggett 1967): L = 100 m, S = 0.01,
// 50 mm/h, Strickler 10 (method 5): q = alpha h^m with alpha = k sqrt(S),
// m = 5/3; equilibrium after t_e = (L i^(1-m) / alpha)^(1/m) = 1390 s, when
// the outflow equals rain times area. The grid's outflow reaches 95 % of it
// between 0.5 and 1.5 t_e; every sub-step the rain equals what the rivers
// received plus the growth of the surface storage.
TEST_F(SurfaceBasin, KinematicWaveOnAPlaneReachesEquilibriumNearTheAnalyticTime) {
  const double cell = 10, slope = 0.01;
  // Ten land cells (columns 1-10) drain east into the river cells of column 11.
  make(plane(3, 11, cell, [&](int, int c) { return 100 - slope * cell * c; }), 10,
       [](int, int c) { return c == 11 ? 1.0 : 0.0; });
  Section s;
  s.method = 5;
  s.step = "60";
  s.min_step = "1";
  s.max_step = "10";
  const int substeps = 60;  // one-minute sub-steps
  auto m = build(s, substeps);
  const double rain = 50.0 / 60;  // mm per minute
  const double cells = 3 * 11;
  const double equilibrium = rain * cells;  // mm over cells per sub-step handed to the rivers
  const double te = std::pow(100 * std::pow(0.05 / 3600, 1 - 5.0 / 3) / (10 * std::sqrt(slope)), 0.6);
  EXPECT_NEAR(te, 1390, 1);
  double reached = -1;
  double storage_before = 0;
  for (int minute = 1; minute <= 120; ++minute) {
    substep(*m, rain);
    const double to_rivers = total("directflow", true);
    const double storage = total("SurfStorSiltingUp");
    EXPECT_NEAR(rain * cells, to_rivers + storage - storage_before, 1e-9 * equilibrium) << minute;
    storage_before = storage;
    if (reached < 0 && to_rivers >= 0.95 * equilibrium) reached = minute * 60.0;
  }
  EXPECT_GT(reached, 0.5 * te);
  EXPECT_LT(reached, 1.5 * te);
  EXPECT_NEAR(total("directflow", true), equilibrium, 1e-3 * equilibrium);
  m->release_with_storage(false);
}

// River cells keep all weights 0 and hand their water on at once; the head
// of a river cell is 0 after every pass.
TEST_F(SurfaceBasin, RiverCellsOnlyReceive) {
  make(plane(5, 5, 10, [](int, int c) { return 100.0 - c; }), 10,
       [](int, int c) { return c == 3 ? 1.0 : 0.0; });
  auto m = build(Section{}, 1);
  substep(*m, 5);
  for (int r = 1; r <= 5; ++r) {
    for (int d = 0; d <= 8; ++d) EXPECT_EQ(m->weight(r, 3, d), 0);
    EXPECT_EQ(grid("SurfaceRoutingHead")[r][3], 0);
    EXPECT_EQ(grid("SurfStorSiltingUp")[r][3], 0);
    EXPECT_GE(grid("directflow")[r][3], 5);
  }
  m->release_with_storage(false);
}

// Switch 3: water does not cross a subbasin border. Two subbasins side by
// side on a plane dipping east, the river in the eastern one: with switch 3
// the western one keeps all its water.
TEST_F(SurfaceBasin, SwitchThreeKeepsWaterInItsSubbasin) {
  auto zone = [](int, int c) { return c <= 3 ? 1.0 : 2.0; };
  for (int switch_value : {1, 3}) {
    make(plane(3, 6, 10, [](int, int c) { return 100.0 - c; }, zone), 10,
         [](int, int c) { return c == 6 ? 1.0 : 0.0; });
    Section s;
    s.switch_value = switch_value;
    s.method = 2;
    auto m = build(s, 1);
    substep(*m, 10);
    double west = 0;
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 3; ++c) west += grid("SurfStorSiltingUp")[r][c];
    }
    if (switch_value == 3) {
      EXPECT_NEAR(west, 90, 1e-9);
    } else {
      EXPECT_LT(west, 90 - 1);
    }
    m->release_with_storage(false);
  }
}

// Flow-time zones with weights 60 and 40: 10 mm on every cell give 6 mm at
// the outlet in the first step and 10 mm from the second on, for any number
// of sub-steps; the linear storage follows the exact discrete reservoir.
TEST_F(SurfaceBasin, FlowTimeZonesAndLinearStorages) {
  // Every cell is a river cell, so the direct runoff reaches the zones
  // unchanged; rows 1-6 have a travel time of one step, rows 7-10 of two.
  for (int substeps : {1, 2, 4}) {
    make(plane(10, 10, 10, [](int, int c) { return 100.0 - c; }), 10, constant(1),
         [](int r, int) { return r <= 6 ? 1.0 : 2.0; });
    auto m = build(Section{}, substeps);
    const double kd = 120;  // minutes
    std::vector<double> k(2, kd);
    std::vector<double> ki(2, 0.0);
    m->set_kelsqd(k.data());
    m->set_kelsqi(ki.data());
    EXPECT_DOUBLE_EQ(m->zones().direct(0, 1)[1].RelCellSum, 100.0 * substeps);
    EXPECT_DOUBLE_EQ(m->zones().direct(0, 1)[2].RelCellSum, 40.0 * substeps);
    double outflow = 0;
    const double a = std::exp(-60 / kd);
    for (int step = 1; step <= 3; ++step) {
      m->run_before_substeps(0, step, 1, 6, 2021);
      for (int i = 0; i < substeps; ++i) substep(*m, 10.0 / substeps);
      m->run_after_substeps();
      const double expected_in = step == 1 ? 6 : 10;
      EXPECT_NEAR(m->runoff().QD[0][1], expected_in, 1e-12) << substeps << " " << step;
      outflow = expected_in * (1 - a) + outflow * a;
      EXPECT_NEAR(m->runoff().QDd[0][1], outflow, 1e-12);
      EXPECT_NEAR(m->get_runoff_arrays()[0][1], outflow, 1e-12);
    }
    m->release_with_storage(false);
  }
}

// The total runoff that the channels read holds, besides the outflows of
// the two storages and the soil model's baseflow, the glacier runoff of the
// step that the soil model hands on, in the subbasins with glacier only and
// without delay: two equal subbasins of river cells, the second with glacier
// runoff 3, 1 and 0 mm in three steps.
TEST_F(SurfaceBasin, GlacierRunoffJoinsTheTotalRunoffOfItsStep) {
  make(plane(3, 6, 10, [](int, int c) { return 100.0 - c; },
             [](int, int c) { return c <= 3 ? 1.0 : 2.0; }),
       10, constant(1));
  auto m = build(Section{}, 1);
  std::vector<double> kd(3, 120.0), ki(3, 0.0);
  m->set_kelsqd(kd.data());
  m->set_kelsqi(ki.data());
  std::vector<double> baseflow_values = {0, 0.5, 0.5};
  double* baseflow[1] = {baseflow_values.data()};
  m->set_baseflow_arrays(baseflow);
  std::vector<double> glacier = {0, 0, 0};
  m->set_glacier_runoff(glacier.data());
  const double glacier_of_step[] = {3, 1, 0};
  for (int step = 1; step <= 3; ++step) {
    glacier[2] = glacier_of_step[step - 1];
    m->run_before_substeps(0, step, 1, 6, 2021);
    substep(*m, 10);
    m->run_after_substeps();
    const runoff_set& q = m->runoff();
    double** total = m->get_runoff_arrays();
    // The glacier water passes neither the zones nor the storages.
    EXPECT_DOUBLE_EQ(q.QDd[0][2], q.QDd[0][1]) << step;
    EXPECT_GT(q.QDd[0][1], 0) << step;
    EXPECT_DOUBLE_EQ(total[0][1], q.QDd[0][1] + q.QIi[0][1] + 0.5) << step;
    EXPECT_NEAR(total[0][2] - total[0][1], glacier[2], 1e-12) << step;
  }
  m->release_with_storage(false);
}

TEST_F(SurfaceBasin, NeighbourFillUsesTheNeighboursThatHoldValues) {
  make(plane(5, 5, 10, [](int, int c) { return 100.0 - c; }));
  auto m = build(Section{}, 1);
  double** g = grid("SurfaceRoutingRoughnessX");
  for (int r = 1; r <= 5; ++r) {
    for (int c = 1; c <= 5; ++c) g[r][c] = kNodata;
  }
  g[1][2] = 2, g[2][1] = 4, g[2][2] = 9, g[3][3] = 100;
  m->fill_from_neighbours(1, 1, g);  // a corner: three neighbours
  EXPECT_DOUBLE_EQ(g[1][1], 5);
  m->fill_from_neighbours(5, 5, g);  // no neighbour with a value
  EXPECT_EQ(g[5][5], kNodata);
  // The plan curvature of a plane is 0, at its border as well.
  double** curvature = grid("Plancurvature");
  for (int r = 1; r <= 5; ++r) {
    for (int c = 1; c <= 5; ++c) EXPECT_EQ(curvature[r][c], 0) << r << "," << c;
  }
  m->release_with_storage(false);
}

// Method 3 follows the water surface: a lower neighbour whose water stands
// above the own level loses its weight.
TEST_F(SurfaceBasin, WaterAboveTheOwnLevelBlocksADirection) {
  make(plane(5, 5, 10, [](int, int c) { return 100.0 - 0.1 * c; }));
  Section s;
  s.method = 3;
  auto m = build(s, 1);
  double** head = grid("SurfaceRoutingHead");
  head[3][4] = 0.5;  // the east neighbour of (3, 3): ground 0.1 m lower, water 0.4 m above
  double slope = 0, aspect = 0;
  int kind = 0;
  m->flow_direction(3, 3, slope, aspect, kind);
  m->flow_weights(3, 3, kind, 0, slope, aspect);
  EXPECT_EQ(m->weight(3, 3, 3), 0);
  EXPECT_GT(m->weight(3, 3, 2) + m->weight(3, 3, 4), 0.99);
  m->release_with_storage(false);
}

// The storage section keeps every value exactly: written, read back into a
// fresh module and written again, the file is unchanged; a run whose zones
// differ refuses it.
TEST_F(SurfaceBasin, StorageSectionIsWrittenReadAndWrittenAgainUnchanged) {
  auto times = [](int r, int) { return r <= 6 ? 1.0 : 2.0; };
  make(plane(10, 10, 10, [](int, int c) { return 100.0 - c; }), 10, constant(1), times);
  const std::string name = basin_->directory() + "/storage_0";
  std::vector<double> k(2, 120.0);
  auto run = [&](bool read) {
    auto m = build(Section{}, 2);
    m->set_kelsqd(k.data());
    m->set_kelsqi(k.data());
    m->read_storage_content(name.c_str(), read ? 1 : 0);
    for (int step = 1; step <= 2 && !read; ++step) {
      m->run_before_substeps(0, step, 1, 6, 2021);
      for (int i = 0; i < 2; ++i) substep(*m, 1.0 / 3.0);
      grid("interflow")[2][2] = 0.1;
      m->run_after_substeps();
    }
    m->release_with_storage(false);
  };
  run(false);
  const std::string first = read_file(name);
  EXPECT_NE(first.find("[SurfaceRoutingModel]\n1 (number of subasins)\n0 (number of tracers)\n"),
            std::string::npos);
  run(true);
  EXPECT_EQ(read_file(name), first);

  // Another flow-time grid: three zones where the file holds two.
  make(plane(10, 10, 10, [](int, int c) { return 100.0 - c; }), 10, constant(1),
       [](int r, int) { return r <= 6 ? 1.0 : 3.0; });
  {
    std::ofstream(basin_->directory() + "/other") << first;
  }
  auto m = build(Section{}, 2);
  const std::string other = basin_->directory() + "/other";
  EXPECT_EQ(thrown_code([&] { m->read_storage_content(other.c_str(), 1); }), 71);
  EXPECT_NE(console_.str().find("maxzeit of actual subbasin"), std::string::npos);
}

// A run split in two continues the whole run exactly: the first part writes
// its velocity stack at its end (write code 3, as binary doubles) and the
// flow-time zones into
// the storage section, the second reads both (read code 1) and takes the
// surface storage the soil model keeps. Without the stack the second part
// starts its velocities at 0 with a warning.
TEST_F(SurfaceBasin, SplitRunContinuesTheWholeRun) {
  auto slope = [](int r, int c) { return 100.0 - 0.7 * c - 0.2 * r; };
  auto river = [](int, int c) { return c == 8 ? 1.0 : 0.0; };
  std::vector<double> k(2, 90.0);
  const std::string dir = dir_.path().string();
  const std::string storage = "storage_0";
  // Steps first..last (rain varying per step, two sub-steps each) of a run
  // that ends after step last; the total runoff of each step.
  auto run = [&](int first, int last, bool warm) {
    basin_->raw_context().end_time = time_stamp{0, last, 1, 6, 2021};
    // State is kept as binary doubles.
    basin_->raw_context().WriteAsciiGrids = false;
    basin_->raw_context().WriteDoubleGrids = true;
    Section s;
    s.velocity_write_code = "3";
    s.read_code = warm ? "1" : "0";
    s.velocity_steps = "3";
    auto m = build(s, 2);
    m->set_kelsqd(k.data());
    m->set_kelsqi(k.data());
    m->read_storage_content(storage.c_str(), warm ? 1 : 0);
    std::vector<double> runoff;
    for (int step = first; step <= last; ++step) {
      m->run_before_substeps(0, step, 1, 6, 2021);
      for (int i = 0; i < 2; ++i) substep(*m, 1.0 + (step % 3));
      m->run_after_substeps();
      runoff.push_back(m->get_runoff_arrays()[0][1]);
    }
    m->release_with_storage(false);
    return runoff;
  };
  auto keep = [&](const char* name) {
    std::filesystem::copy_file(dir + "/out/" + name, dir + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  };
  for (const bool with_stack : {true, false}) {
    SCOPED_TRACE(with_stack ? "with the velocity stack" : "without it");
    make(plane(8, 8, 10, slope), 10, river);
    const std::vector<double> whole = run(1, 6, false);
    const std::string end_velocities = read_file(dir + "/out/velocity.stack");
    make(plane(8, 8, 10, slope), 10, river);
    run(1, 3, false);
    keep("storage_0");
    if (with_stack) {
      keep("velocity.stack");
    } else {
      std::filesystem::remove(dir + "/velocity.stack");
    }
    console_.str("");
    const std::vector<double> second = run(4, 6, true);
    if (with_stack) {
      EXPECT_EQ(read_file(dir + "/out/velocity.stack"), end_velocities);
      for (std::size_t i = 0; i < second.size(); ++i) EXPECT_EQ(second[i], whole[i + 3]) << i;
    } else {
      EXPECT_NE(console_.str().find(dir + "/velocity.stack not found"),
                std::string::npos)
          << console_.str();
      EXPECT_NE(second, std::vector<double>(whole.begin() + 3, whole.end()));
    }
  }
}

TEST_F(SurfaceBasin, SwitchOffLeavesEverythingAlone) {
  make(plane(5, 5, 10, [](int, int c) { return 100.0 - c; }));
  Section s;
  s.switch_value = 0;
  auto m = build(s, 1);
  EXPECT_EQ(m->get_runoff_arrays(), nullptr);
  grid("directflow")[2][2] = 3;
  m->run_substep(0, 0, 1, 6, 2021);
  EXPECT_EQ(grid("directflow")[2][2], 3);
  m->release_with_storage(false);
}

}  // namespace

namespace {

// A uniform tracer of concentration 5 leaves the subbasin at 5 in the direct
// runoff and the interflow, for 1, 2 and 4 sub-steps, also when the water
// crosses land cells before it reaches the river. The grids are fed as the
// soil model writes them: an evaporating tracer as concentrations, any other
// as the amounts the direct runoff and the interflow carry.
TEST_F(SurfaceBasin, UniformTracerLeavesAtItsConcentration) {
  const double concentration = 5;
  for (const bool evaporating : {false, true}) {
    for (int substeps : {1, 2, 4}) {
      make(plane(4, 6, 10, [](int, int c) { return 100.0 - 0.1 * c; }), 10,
           [](int, int c) { return c == 6 ? 1.0 : 0.0; });
      basin_->add_grid("_CONC_QD_1_", constant(0));
      basin_->add_grid("_CONC_QI_1_", constant(0));
      basin_->set_section("SurfaceRoutingModel", Section{}.text());
      basin_->write_control_file();
      int code = -1;
      auto m = std::make_unique<surface_routing_model>(basin_->context(), code, substeps);
      ASSERT_EQ(code, 0) << console_.str();
      std::vector<TracerInfo> tracers(2);
      tracers[1].name = "tra";
      tracers[1].evaporating = evaporating ? 1 : 0;
      m->init_tracers(code, 1, tracers.data(), nullptr, 0);
      ASSERT_EQ(code, 0) << console_.str();
      std::vector<double> k(2, 60.0);
      m->set_kelsqd(k.data());
      m->set_kelsqi(k.data());
      const double rain = 10.0 / substeps, interflow = 0.5 / substeps;
      for (int step = 1; step <= 4; ++step) {
        m->run_before_substeps(0, step, 1, 6, 2021);
        for (int i = 0; i < substeps; ++i) {
          double** qd = grid("_CONC_QD_1_");
          double** qi = grid("_CONC_QI_1_");
          double** inter = grid("interflow");
          double** surface = grid("SurfStorSiltingUp");
          for (int r = 1; r <= 4; ++r) {
            for (int c = 1; c <= 6; ++c) {
              const double direct = surface[r][c] + rain;
              qd[r][c] = evaporating ? concentration : concentration * direct;
              qi[r][c] = evaporating ? concentration : concentration * interflow;
              inter[r][c] = interflow;
            }
          }
          substep(*m, rain);
        }
        m->run_after_substeps();
        EXPECT_GT(m->runoff().QDd[0][1], 0);
        EXPECT_NEAR(m->runoff().QDd[1][1], concentration, 1e-9)
            << "evaporating " << evaporating << " substeps " << substeps << " step " << step;
        EXPECT_NEAR(m->runoff().QIi[1][1], concentration, 1e-9)
            << "evaporating " << evaporating << " substeps " << substeps << " step " << step;
      }
      m->release_with_storage(false);
    }
  }
}

// A radioactive tracer (half time 1 day) in direct runoff that reaches the
// river within its sub-step leaves with exp(-ln 2 t / T) of its
// concentration, t the sub-step length, for 1, 2 and 4 sub-steps.
TEST_F(SurfaceBasin, RadioactiveTracerDecaysOverItsTimeOnTheSurface) {
  for (int substeps : {1, 2, 4}) {
    make(plane(3, 3, 10, [](int, int c) { return 100.0 - c; }), 10, constant(1));
    basin_->add_grid("_CONC_QD_1_", constant(0));
    basin_->add_grid("_CONC_QI_1_", constant(0));
    basin_->set_section("SurfaceRoutingModel", Section{}.text());
    basin_->write_control_file();
    int code = -1;
    auto m = std::make_unique<surface_routing_model>(basin_->context(), code, substeps);
    ASSERT_EQ(code, 0) << console_.str();
    std::vector<TracerInfo> tracers(2);
    tracers[1].name = "rad";
    tracers[1].radioactive = 1;
    tracers[1].half_time = 1;
    m->init_tracers(code, 1, tracers.data(), nullptr, 0);
    ASSERT_EQ(code, 0) << console_.str();
    std::vector<double> k(2, 60.0);
    m->set_kelsqd(k.data());
    m->set_kelsqi(k.data());
    m->run_before_substeps(0, 1, 1, 6, 2021);
    for (int i = 0; i < substeps; ++i) {
      // An amount: concentration 8 in the direct runoff of the sub-step.
      double** g = grid("_CONC_QD_1_");
      for (int r = 1; r <= 3; ++r) {
        for (int c = 1; c <= 3; ++c) g[r][c] = 8 * 6.0 / substeps;
      }
      substep(*m, 6.0 / substeps);
    }
    m->run_after_substeps();
    const double t = 60.0 / substeps / 60 / 24;  // days
    EXPECT_NEAR(m->runoff().QDd[1][1], 8 * std::exp(-std::log(2.0) * t), 1e-9) << substeps;
    m->release_with_storage(false);
  }
}

// --- Velocities and resistance ------------------------------------------------------

// Resistance laws, worked from their formulas (section values: max_error_anl
// 0.001 m, max_steps_anl 10, min_crop_flow_depth 0.01 m; land use k = 10,
// stems d_p = 5 mm at a_x = 0.2 m, a_y = 0.15 m, c_wr 1.5; roughness
// coefficients (0.0198, 0.712, 0.142) below Re = 20000, (0.03, 0.6, 0.2)
// from there on).
//  cultivation 1: Re = v 4e6 h; k = Re^c3 / (c1 (100 cover)^c2):
//    v 0.05, h 0.02, cover 0.3: Re 4000, 4000^0.142 / (0.0198 * 30^0.712) = 14.558512
//    v 0.2, h 0.05: Re 40000, 40000^0.2 / (0.03 * 30^0.6) = 36.059358
//    cover 0: no law, the bare k = 10
//  cultivation 2: Re_p = d_p v 1e6 picks c_w (3.07 Re_p^-0.168 below 800, 1
//    below 8000, 1.2 below 10000, else c_wr); the wake length iterated from
//    50 d_p, wake ratio, depth ratio from E = 0.6, then
//    k = sqrt(78.5272 / ((78.5272 / (k^2 h^0.3333) + lambda) h^0.3333)):
//    v 0.05 h 0.02 s 0.1 (Re_p 250): 7.936481; v 0.05 h 0.05 s 0.2: 3.966610;
//    v 0.5 (Re_p 2500): 9.819776; v 1.8 (9000): 9.809737; v 2 (10000, c_wr):
//    9.795126; h 0.005 below the crop depth, or d_p 0.9 mm: k = 10
//  cultivation 3: k whatever v and h.
TEST_F(SurfaceBasin, ResistanceLawsOfTheLandUse) {
  make(plane(3, 3, 10, [](int, int c) { return 100.0 - c; }));
  auto m = build(Section{}, 1);
  m->run_before_substeps(0, 1, 1, 6, 2021);  // the dated values are asked for 1 June
  LanduseRecord e = landuse_[1];
  e.SR_CropDistX = 0.2, e.SR_CropDistY = 0.15, e.SR_C_WR = 1.5;
  e.SR_rough_coeff1 = {0, 0.0198, 0.712, 0.142};
  e.SR_rough_coeff2 = {0, 0.03, 0.6, 0.2};
  e.SR_StemDiameter.assign(e.SR_StemDiameter.size(), 0.005);
  LanduseRecord thin = e;
  thin.SR_StemDiameter.assign(thin.SR_StemDiameter.size(), 0.0009);
  struct row {
    const LanduseRecord* entry;
    int cultivation;
    double v, h, cover, s, k;
  } const rows[] = {
      {&e, 1, 0.05, 0.02, 0.3, 0.1, 14.5585122138484}, {&e, 1, 0.2, 0.05, 0.3, 0.1, 36.0593580355468},
      {&e, 1, 0.2, 0.05, 0.0, 0.1, 10},                {&e, 2, 0.05, 0.02, 0.5, 0.1, 7.93648063149205},
      {&e, 2, 0.05, 0.05, 0.5, 0.2, 3.9666096353436},  {&e, 2, 0.5, 0.05, 0.5, 0.2, 9.81977633247552},
      {&e, 2, 1.8, 0.05, 0.5, 0.2, 9.80973675401608},  {&e, 2, 2.0, 0.05, 0.5, 0.2, 9.79512648922497},
      {&e, 2, 0.2, 0.005, 0.5, 0.2, 10},               {&thin, 2, 0.2, 0.05, 0.5, 0.2, 10},
      {&e, 3, 0.2, 0.05, 0.3, 0.2, 10},
  };
  for (const row& r : rows) {
    EXPECT_NEAR(m->strickler_coefficient(2, 2, *r.entry, r.cultivation, r.v, r.h, r.cover, r.s),
                r.k, 1e-11 * r.k)
        << "cultivation " << r.cultivation << " v " << r.v << " h " << r.h;
  }
  m->release_with_storage(false);
}

// Velocity and discharge of a cell on a plane falling east (10 m cells,
// slope S, method 2: all of it goes east), with the velocity iteration run to
// its fixed point v = d^0.66667 k(v, d) sqrt(S), d = q / v / L, where
// q = min(2 w^2 dz / 60, w^2 h0 / 60) is the discharge to carry (w = L = 10 m,
// longest sub-time step 60 s); fixed points worked independently:
//  depth cap  S 0.05, h0 0.01: q = 100 * 0.01 / 60 = 0.016667 would need
//             d > h0, so d = h0: v = 0.01^0.66667 * 10 * sqrt(0.05) = 0.1037875,
//             Q = v * 10 * 0.01 = 0.01037875 (below the cell's 0.016667)
//  steep      S 5, h0 0.01: v = (q / (10 v))^0.66667 * 10 * sqrt(5) = 0.4993736, Q = q
//  rill       as steep with concentration factor 2 and no critical shear
//             stress: d doubled, v = (2q / (10 v))^0.66667 * 10 sqrt(5) =
//             0.6589279, Q = v 10 d / 2 = q
//  no rill    a critical shear stress above the flow's: as steep
//  too thin   S 5, h0 6e-5: d = 1e-5 / v < 1e-4, velocity and discharge 0
//  residue    cultivation 1, cover 0.3, S 0.05, h0 0.05: v = 0.3583762, Q = q = 0.083333
//  stems      cultivation 2, S 0.1, h0 0.05: v = 0.2920499, Q = q = 0.083333
//  shallow stems  S 0.1, h0 0.005: d capped at 0.005 < 0.01, k = 10:
//             v = 0.005^0.66667 * 10 * sqrt(0.1) = 0.0924639, Q = v 10 0.005
TEST_F(SurfaceBasin, VelocityAndDischargeByHand) {
  struct row {
    const char* name;
    double S, h0;
    int cultivation;
    const char* factor;
    double shear, v, q;
  } const rows[] = {
      {"depth cap", 0.05, 0.01, 3, "1", 0, 0.103787488347, 0.0103787488347},
      {"steep", 5, 0.01, 3, "1", 0, 0.499373564221, 1.0 / 60},
      {"rill", 5, 0.01, 3, "2", 0, 0.6589279165, 1.0 / 60},
      {"no rill", 5, 0.01, 3, "2", 1e9, 0.499373564221, 1.0 / 60},
      {"too thin", 5, 6e-5, 3, "1", 0, 0, 0},
      {"residue", 0.05, 0.05, 1, "1", 0, 0.358376225251754, 5.0 / 60},
      {"stems", 0.1, 0.05, 2, "1", 0, 0.292049916511717, 5.0 / 60},
      {"shallow stems", 0.1, 0.005, 2, "1", 0, 0.0924639266896839, 0.0046231963344842},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(plane(3, 3, 10, [&](int, int c) { return 100.0 - r.S * 10 * c; }));
    LanduseRecord& e = landuse_[1];
    e.SR_cultivation = r.cultivation;
    e.SR_CropDistX = 0.2, e.SR_CropDistY = 0.15, e.SR_C_WR = 1.2;
    e.SR_rough_coeff1 = e.SR_rough_coeff2 = {0, 0.0198, 0.712, 0.142};
    e.SR_StemDiameter.assign(e.SR_StemDiameter.size(), 0.005);
    e.SR_ResidCovrg.assign(e.SR_ResidCovrg.size(), 0.3);
    Section s;
    s.method = 2;
    s.velocity_error = "1e-14";
    s.velocity_steps = "2000";
    s.concentration_factor = r.factor;
    auto m = build(s, 1);
    m->run_before_substeps(0, 1, 1, 6, 2021);
    grid("SurfaceRoutingHead")[2][2] = r.h0;
    grid("CriticalShearStress")[2][2] = r.shear;
    double slope = 0, aspect = 0;
    int kind = 0;
    m->flow_direction(2, 2, slope, aspect, kind);
    m->flow_weights(2, 2, kind, 0, slope, aspect);
    m->directional_fluxes(2, 2, 0, 0, kind);
    EXPECT_NEAR(m->velocity(2, 2, 3), r.v, 1e-10);
    EXPECT_NEAR(m->flux(2, 2, 3), r.q, 1e-11);
    EXPECT_NEAR(m->flux(2, 2, 0), r.q, 1e-11);  // the main direction
    for (int d : {1, 2, 4, 5, 6, 7, 8}) EXPECT_EQ(m->flux(2, 2, d), 0) << d;
    m->release_with_storage(false);
  }
}

// The skip test: a cell whose eight weights all stayed within 0.01 keeps its
// discharges in later sub-time steps, except at the forced recomputation
// and for method 5, which always recomputes.
TEST_F(SurfaceBasin, UnchangedWeightsSkipTheRecomputation) {
  for (int method : {2, 5}) {
    make(plane(3, 3, 10, [](int, int c) { return 100.0 - 0.5 * c; }));
    Section s;
    s.method = method;
    auto m = build(s, 1);
    double** head = grid("SurfaceRoutingHead");
    double slope = 0, aspect = 0;
    int kind = 0;
    auto pass = [&](int i, int recompute) {
      m->flow_direction(2, 2, slope, aspect, kind);
      m->flow_weights(2, 2, kind, i, slope, aspect);
      m->directional_fluxes(2, 2, i, recompute, kind);
      return m->flux(2, 2, 3);
    };
    head[2][2] = 0.01;
    const double first = pass(0, 5);
    ASSERT_GT(first, 0);
    EXPECT_EQ(m->weight(2, 2, 0), 0);  // the first pass counts nothing
    head[2][2] = 0.04;                 // more water, same direction
    const double second = pass(1, 5);
    EXPECT_EQ(m->weight(2, 2, 0), 8);
    if (method == 5) {
      EXPECT_GT(second, first);
    } else {
      EXPECT_EQ(second, first);
      EXPECT_GT(pass(5, 5), first);  // the forced recomputation
    }
    m->release_with_storage(false);
  }
}

// --- Flow-time zones of the tracers, caller's tables, storage checks -------------------

// The tracer zones carry no share of their own: with zones of 60 % and 40 %
// the water records hold the shares and every tracer record 0, also in the
// storage section.
TEST_F(SurfaceBasin, TracerZonesKeepNoShareInTheStorageSection) {
  make(plane(10, 10, 10, [](int, int c) { return 100.0 - c; }), 10, constant(1),
       [](int r, int) { return r <= 6 ? 1.0 : 2.0; });
  auto m = build_with_tracers(Section{}, 1, 2, false);
  const std::string name = basin_->directory() + "/storage_0";
  m->read_storage_content(name.c_str(), 0);
  for (int t = 0; t <= 2; ++t) {
    for (int z = 1; z <= 2; ++z) {
      const double water = z == 1 ? 0.6 : 0.4;
      EXPECT_DOUBLE_EQ(m->zones().direct(t, 1)[z].rel, t == 0 ? water : 0.0) << t << " " << z;
      EXPECT_DOUBLE_EQ(m->zones().interflow(t, 1)[z].rel, t == 0 ? water : 0.0) << t << " " << z;
      EXPECT_EQ(m->zones().direct(t, 1)[z].zonenwert, z);
    }
  }
  m->release_with_storage(false);
  // Field 4 of every zone line of the tracer blocks is 0.
  std::istringstream file(read_file(name));
  std::string line;
  int tracer = -1, zone_lines = 0;
  while (std::getline(file, line)) {
    if (line.find("(0=runoff, 1...9 = tracers)") != std::string::npos) tracer = std::stoi(line);
    if (line.find("(zoneFZT_") == std::string::npos || tracer < 1) continue;
    std::istringstream fields(line);
    double n = 0, sx = 0, zone = 0, rel = -1;
    fields >> n >> sx >> zone >> rel;
    EXPECT_EQ(rel, 0) << line;
    ++zone_lines;
  }
  EXPECT_EQ(zone_lines, 2 * 2 * 2);
}

// The caller's QD and QI tables receive the outlet values before the linear
// storages, for the water and every tracer.
TEST_F(SurfaceBasin, CallersRunoffTablesReceiveTheOutletValues) {
  make(plane(4, 6, 10, [](int, int c) { return 100.0 - 0.1 * c; }), 10, constant(1));
  auto m = build_with_tracers(Section{}, 1, 1, true);
  std::vector<double> k(2, 120.0);
  m->set_kelsqd(k.data());
  m->set_kelsqi(k.data());
  std::vector<double> qd_values(4, -1), qi_values(4, -1);
  double* qd[2] = {qd_values.data(), qd_values.data() + 2};
  double* qi[2] = {qi_values.data(), qi_values.data() + 2};
  m->set_direct_runoff_arrays(qd);
  m->set_interflow_arrays(qi);
  for (int step = 1; step <= 2; ++step) {
    m->run_before_substeps(0, step, 1, 6, 2021);
    double** c_qd = grid("_CONC_QD_1_");
    double** c_qi = grid("_CONC_QI_1_");
    for (int r = 1; r <= 4; ++r) {
      for (int c = 1; c <= 6; ++c) {
        c_qd[r][c] = 3, c_qi[r][c] = 7;
        grid("interflow")[r][c] = 0.5;
      }
    }
    substep(*m, 10);
    m->run_after_substeps();
    for (int t = 0; t <= 1; ++t) {
      EXPECT_EQ(qd[t][1], m->runoff().QD[t][1]) << t;
      EXPECT_EQ(qi[t][1], m->runoff().QI[t][1]) << t;
    }
    // Every cell is a river cell: 10 mm and 0.5 mm at 3 and 7 arrive in
    // the step they fall, and the storages (k = 2 h) pass only a part.
    EXPECT_NEAR(qd[0][1], 10, 1e-12);
    EXPECT_NEAR(qi[0][1], 0.5, 1e-12);
    EXPECT_NEAR(qd[1][1], 3, 1e-12);
    EXPECT_NEAR(qi[1][1], 7, 1e-12);
    EXPECT_LT(m->runoff().QDd[0][1], qd[0][1]);
  }
  m->release_with_storage(false);
}

// The stored-value check reads one number of the storage file being read
// and compares it relatively (1e-5), 0 only with 0.
class StorageCheckRouting : public surface_routing_model {
 public:
  using surface_routing_model::surface_routing_model;
  void read_from(std::FILE* f) { storage_in_ = f; }
};

TEST_F(SurfaceBasin, StoredValueCheckToleratesRoundingOnly) {
  make(plane(3, 3, 10, [](int, int c) { return 100.0 - c; }));
  basin_->set_section("SurfaceRoutingModel", Section{}.text());
  basin_->write_control_file();
  int code = -1;
  StorageCheckRouting m(basin_->context(), code, 1);
  ASSERT_EQ(code, 0) << console_.str();
  struct row {
    const char* stored;
    double expected;
    bool mismatch;
  } const rows[] = {
      {"120", 120, false},      {"120.001", 120, false},  {"120.01", 120, true},
      {"-3.5", -3.5000349, false}, {"-3.5", -3.50004, true}, {"0", 0, false},
      {"0", 1e-300, true},      {"1e-300", 0, true},      {"abc", 5, true},
  };
  for (const row& r : rows) {
    const std::string path = basin_->directory() + "/check";
    std::ofstream(path) << r.stored << "\n";
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    m.read_from(f);
    console_.str("");
    const int thrown = thrown_code([&] { m.check_storage_value(r.expected, "test value"); });
    EXPECT_EQ(thrown, r.mismatch ? 71 : 0) << r.stored << " vs " << r.expected;
    if (r.mismatch) {
      EXPECT_NE(console_.str().find("error in storage file content reading test value:\nvalue in "
                                    "actual control is:   "),
                std::string::npos)
          << console_.str();
    }
    m.read_from(nullptr);
    std::fclose(f);
  }
  m.release_with_storage(false);
}

// Land-use values of a date are asked for the layer whose code the cell
// uses: the upper layer's phenology starts on day 100 and has stems of 5 mm
// and a residue cover of 0.3 from day 130 on; the lower layer's has not
// started (no stems, no cover). The flow equals that of a class with the
// upper layer's values all year: the water left on the cells after one
// sub-step is the same.
TEST_F(SurfaceBasin, LandUseQueriesAskForTheLayerWhoseCodeWasUsed) {
  auto ground = [](int, int c) { return 100.0 - 0.5 * c; };
  const int rows = 3, cols = 4;
  std::vector<double> start1(rows + 1, -1), start2(rows + 1, 100);
  std::vector<double*> rows1(rows + 1), rows2(rows + 1);
  std::vector<std::vector<double>> cells1(rows + 1, std::vector<double>(cols + 1, -1));
  std::vector<std::vector<double>> cells2(rows + 1, std::vector<double>(cols + 1, 100));
  for (int r = 0; r <= rows; ++r) rows1[r] = cells1[r].data(), rows2[r] = cells2[r].data();
  double** starts[3] = {nullptr, rows1.data(), rows2.data()};
  std::vector<MultilayerLanduseRecord> multilayer(2);
  multilayer[0].code = 1;
  multilayer[1].layer_count = 2;

  // kind 0: dated course with the per-layer starts; 1: the upper layer's
  // values all year; 2: no stems and no cover all year.
  auto run = [&](int cultivation, int kind) {
    make(plane(rows, cols, 10, ground), 10);
    basin_->raw_context().multilayer_landuse_table = multilayer.data();
    basin_->add_grid("landuse2", constant(1));
    basin_->add_grid("vegetation_coverage_degree2", constant(0));
    LanduseRecord& e = landuse_[1];
    e.SR_cultivation = cultivation;
    e.SR_CropDistX = 0.2, e.SR_CropDistY = 0.15, e.SR_C_WR = 1.2;
    e.SR_rough_coeff1 = {0, 0.0198, 0.712, 0.142};
    e.SR_rough_coeff2 = {0, 0.0198, 0.712, 0.142};
    e.fixpoint_count = 4;
    e.JulDays = {300 - 366, 60, -1, 30, 300};
    e.JulDaysCorrected = e.JulDays;
    e.AltDep.assign(5, 0);
    const double stems = kind == 2 ? 0 : 0.005, cover = kind == 2 ? 0 : 0.3;
    if (kind == 0) {
      e.method = LanduseRecord::kDynamicPhenology1;
      e.start_fixpoint = 2;
      e.SR_StemDiameter = {0, 0, 0, stems, stems};
      e.SR_ResidCovrg = {0, 0, 0, cover, cover};
      e.attach_pheno_start(starts);
    } else {
      e.SR_StemDiameter.assign(5, stems);
      e.SR_ResidCovrg.assign(5, cover);
    }
    auto m = build(Section{}, 1);
    m->run_before_substeps(0, 1, 1, 6, 2021);
    substep(*m, 50);  // 1 June: day 152
    std::vector<double> q;
    for (const char* id : {"SurfaceRoutingHead", "SurfStorSiltingUp", "directflow"}) {
      for (int r = 1; r <= rows; ++r) {
        for (int c = 1; c <= cols; ++c) q.push_back(grid(id)[r][c]);
      }
    }
    m->release_with_storage(false);
    return q;
  };
  for (int cultivation : {1, 2}) {
    const std::vector<double> dated = run(cultivation, 0);
    EXPECT_EQ(dated, run(cultivation, 1)) << "cultivation " << cultivation;
    EXPECT_NE(dated, run(cultivation, 2)) << "cultivation " << cultivation;
  }
}

// --- Threads ---------------------------------------------------------------------

// A basin large enough for the passes to share its rows among threads (16900
// cells), with a round outline, two subbasins, uneven ground with hollows, a
// river column and rain: levels, surface storage and the water handed to the
// rivers are the same, bit for bit, on one thread and on four.
TEST_F(SurfaceBasin, ThreadCountChangesNoBit) {
  constexpr int n = 130;
  auto zone = [](int r, int c) {
    const double dr = r - 65.5, dc = c - 65.5;
    if (dr * dr + dc * dc > 64.0 * 64.0) return kNodata;
    return c <= 70 ? 1.0 : 2.0;
  };
  auto ground = [](int r, int c) {
    return 100 - 0.02 * c + 0.3 * std::sin(r * 0.37) * std::cos(c * 0.23);
  };
  auto river = [](int, int c) { return c == 100 ? 1.0 : 0.0; };
  const int threads_before = omp_get_max_threads();
  for (const int method : {6, 5, 1}) {
    std::vector<double> result[2];
    for (const int k : {0, 1}) {
      omp_set_num_threads(k == 0 ? 1 : 4);
      make(plane(n, n, 10, ground, zone), 10, river);
      Section s;
      s.method = method;
      s.min_step = "60";
      s.max_step = "900";
      s.velocity_error = "1e-7";
      s.velocity_steps = "30";
      auto m = build(s, 1);
      substep(*m, 5);
      for (const char* id : {"SurfaceRoutingHead", "SurfStorSiltingUp", "directflow"}) {
        for (int r = 1; r <= n; ++r) {
          for (int c = 1; c <= n; ++c) {
            if (basin_->in_basin(r, c)) result[k].push_back(grid(id)[r][c]);
          }
        }
      }
      m->release_with_storage(false);
    }
    ASSERT_EQ(result[0].size(), result[1].size());
    EXPECT_EQ(std::memcmp(result[0].data(), result[1].data(), result[0].size() * sizeof(double)),
              0)
        << "method " << method;
  }
  omp_set_num_threads(threads_before);
}

}  // namespace
