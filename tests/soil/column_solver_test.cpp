// The soil column solver over a small fixture basin, run sub-step after
// sub-step as the soil model's step frame does: the water balance of every
// computed cell, the same grids for any number of threads, cell selection,
// glacier cells, the snow share, dynamic water steps, a table rising through
// a saturated column, the control-point records and a bad land-use code.
#include "soil/column_solver.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "column_fixture.h"
#include "framework/diag_stream.h"
#include "parameters/landuse_record.h"
#include "soil/groundwater_table.h"
#include "support/solver_grids.h"

namespace {

using column_solver::column_inputs;

using solver_grids::grid2d;
using solver_grids::stack3d;

constexpr int kRows = 6, kCols = 5, kLayers = 10;
constexpr double kDz = 0.2;
constexpr double kNodata = -9999;

// The basin: 6 x 5 cells of loam, 10 layers of 20 cm, the water table in
// layer 8, two subbasins, one land-use class with 50 cm roots, one cell
// outside the model area. Cells differ in their rain so that some pond,
// some run off and some only dry out; ponding is on in column 5.
class basin_model : public column_test::ColumnFixture {
 public:
  explicit basin_model(const std::string& soil_keys = "")
      : ColumnFixture(kLayers, kDz, soil_keys),
        zone(kRows, kCols, 1), regions(kRows, kCols, 0), soil_types(kRows, kCols, 1),
        input(kRows, kCols, 0), landuse(kRows, kCols, 1), root(kRows, kCols, 0.5),
        cover(kRows, kCols, 0.8), pot0(kRows, kCols, 0), pot1(kRows, kCols, 0.15),
        real0(kRows, kCols, 0), real1(kRows, kCols, 0), pot_evap(kRows, kCols, 0.05),
        real_evap(kRows, kCols, 0), gw_level(kRows, kCols, 8), theta_gw(kRows, kCols, 0),
        gw_distance(kRows, kCols, -1.5), baseflow(kRows, kCols, 0),
        max_pond(kRows, kCols, 0), pond(kRows, kCols, 0),
        directflow(kRows, kCols, 0), interflow(kRows, kCols, 0), macropore(kRows, kCols, 0),
        recharge(kRows, kCols, 0), percolation(kRows, kCols, 0), uprise(kRows, kCols, 0),
        excess(kRows, kCols, 0), infiltration(kRows, kCols, 0), substeps(kRows, kCols, 0),
        sb1(kRows, kCols, 0), sb2(kRows, kCols, 0), suction(kRows, kCols, 0),
        root_grid(kRows, kCols, 0), q_grid(kRows, kCols, kNodata), q_ext(kRows, kCols, kNodata),
        theta(kRows, kCols, kLayers), heads(kRows, kCols, kLayers), z(kRows, kCols, kLayers),
        q(kRows, kCols, kLayers) {
    landuse_.resize(2);
    landuse_[0].code = 1;  // one class
    landuse_[1].RootDist = 1;
    landuse_[1].HReduDry = 3.45;
    landuse_[1].TReduWet = 0.95;
    landuse_[1].LimitReduWet = 0.5;
    kelsqlat_ = {0, 1 / 2.0, 1 / 0.5};
    baseflow_factor_ = {0, 0.05, 0.02};
    snow_fraction_ = {0, 0.3, 0.3};
    ranks_ = {0, 1, 2};

    zone.at(1, 1) = kNodata;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (c >= 4) zone.at(r, c) = 2;
        if (zone.at(r, 1) == kNodata && c == 1) continue;
        if (c == 5) max_pond.at(r, c) = 3;
        const double surface = 500 - 2 * r - c;
        double* zc = z.stack()[r][c];
        zc[0] = surface;
        for (int l = 1; l <= kLayers; ++l) zc[l] = zc[l - 1] - kDz;
        for (int l = 1; l <= kLayers; ++l) {
          double* t = theta.stack()[r][c];
          t[l] = l >= 9 ? soil().theta_sat[l] : 0.22 + 0.01 * l + 0.005 * c;
          heads.stack()[r][c][l] = (zc[l - 1] + zc[l]) / 2 - soil().suction_from_theta(l, t[l]);
        }
      }
    }
    soil_[0].code = 1;

    in.ctx = ctx;
    solver_grids::wire(in, *this);
    in.ctx.infiltration_saturation = nullptr;
    column_solver::column_grids& g = in.grids;
    g.max_ponding = max_pond.grid();
    g.ponding = pond.grid();
    g.macropore = macropore.grid();
    g.substeps = substeps.grid();
    g.q_down_grid = q_grid.grid();
    g.q_downext = q_ext.grid();
    column_solver::column_settings& s = in.settings;
    s.method = 2;
    s.step_seconds = 3600;
    s.substeps = 2;
    s.landuse_layers = 1;
    s.landuse_table = landuse_.data();
    s.landuse_count = 1;
    s.kelsqlat_reciprocal = kelsqlat_.data();
    s.baseflow_factor = baseflow_factor_.data();
    s.snow_runoff_fraction = snow_fraction_.data();
    s.subbasin_of_code = ranks_.data();
    s.highest_code = 2;
    s.first_row = 1;
    s.last_row = kRows;
    s.ncols = kCols;
    balance.first_row = 1;
    balance.ncols = kCols;
    balance.cells.assign(static_cast<std::size_t>(kRows * (kCols + 1)), cell_balance{});
    in.balance = &balance;
  }

  // Rain of model step t [mm]: a storm over the first 12 hours, heavier
  // towards the last rows (up to 34 mm/h, well above the loam's 10 mm/h),
  // then nothing.
  double rain(int step, int r, int c) const { return step < 12 ? 4.0 * r + 2.0 * c : 0.0; }

  // One model step of sub-steps as the frame runs them. The evaporation
  // model sets the real evapotranspiration grids anew every step.
  void run_step(int step, const std::function<void()>& after_substep = {}) {
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        input.at(r, c) = rain(step, r, c);
        real0.at(r, c) = real1.at(r, c) = real_evap.at(r, c) = 0;
      }
    }
    for (int i = 0; i < in.settings.substeps; ++i) {
      column_solver::solve_columns(in, diag_);
      if (after_substep) after_substep();
    }
  }

  column_inputs in;
  column_solver::balance_grid balance;
  std::vector<LanduseRecord> landuse_;
  std::vector<double> kelsqlat_, baseflow_factor_, snow_fraction_;
  std::vector<int> ranks_;
  grid2d zone, regions, soil_types, input, landuse, root, cover, pot0, pot1, real0, real1,
      pot_evap, real_evap, gw_level, theta_gw, gw_distance, baseflow, max_pond, pond,
      directflow, interflow, macropore, recharge, percolation, uprise, excess, infiltration,
      substeps, sb1, sb2, suction, root_grid, q_grid, q_ext;
  stack3d theta, heads, z, q;
};

class SolverBasin : public ::testing::Test, public basin_model {};

TEST_F(SolverBasin, EveryCellBalancesInEverySubstepOfTwoDays) {
  double direct = 0, transpired = 0, ponded = 0;
  for (int step = 0; step < 48; ++step) {
    run_step(step, [&] {
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          if (zone.at(r, c) == kNodata) continue;
          const cell_balance& b = balance.at(r, c);
          ASSERT_NEAR(b.residual(), 0.0, 1e-9) << "row " << r << " col " << c << " step " << step;
          // The accumulated grids are the balance's terms.
          EXPECT_NEAR(directflow.at(r, c), b.direct_runoff, 1e-12);
          direct += b.direct_runoff;
          ponded = std::max(ponded, pond.at(r, c));
        }
      }
    });
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (zone.at(r, c) != kNodata) transpired += real1.at(r, c);
      }
    }
  }
  // The storm made runoff and ponds, the roots took water, the table moved.
  EXPECT_GT(direct, 1.0);
  EXPECT_GT(ponded, 0.0);
  EXPECT_LE(ponded, 3.0);
  EXPECT_GT(transpired, 1.0);
  // The cell outside the model area is not touched.
  EXPECT_EQ(directflow.at(1, 1), 0.0);
  EXPECT_EQ(theta.stack()[1][1][3], 0.0);
  // The mean root-zone suction is that of the mean root-zone content.
  EXPECT_NEAR(suction.at(3, 3), soil().suction_from_theta(1, sb1.at(3, 3)), 1e-12);
  EXPECT_NEAR(root_grid.at(3, 3), 500.0, 1e-9);
}

TEST_F(SolverBasin, PondsOfRoutedLakeCellsBookTheirOwnBalance) {
  // Column 5 (3 mm ponds) as the cells of a lake the routing holds: their
  // ponds keep all water. Every model step, over its sub-steps, each pond
  // changes by what reached it from above, less what transpiration drew
  // from it, plus its exchange with the column below: the terms the lake
  // books. The storm's rain reaches the ponds whole; part of it soaks into
  // the ground (the exchange turns negative), and ponds that dry out stop
  // feeding transpiration.
  grid2d lakes(kRows, kCols, kNodata), inflow(kRows, kCols, 0), evaporation(kRows, kCols, 0),
      exchange(kRows, kCols, 0);
  for (int r = 1; r <= kRows; ++r) lakes.at(r, 5) = 1;
  in.grids.lake_codes = lakes.grid();
  in.grids.pond_inflow = inflow.grid();
  in.grids.pond_evaporation = evaporation.grid();
  in.grids.pond_exchange = exchange.grid();
  in.settings.lake_switch = 1;
  in.settings.lakes_routed = true;
  double soaked = 0, drawn = 0, deepest = 0;
  for (int step = 0; step < 24; ++step) {
    std::vector<double> before;
    for (int r = 1; r <= kRows; ++r) before.push_back(pond.at(r, 5));
    for (grid2d* g : {&inflow, &evaporation, &exchange}) std::fill(g->data.begin(), g->data.end(), 0.0);
    run_step(step);
    for (int r = 1; r <= kRows; ++r) {
      SCOPED_TRACE("step " + std::to_string(step) + " row " + std::to_string(r));
      const double start = before[static_cast<std::size_t>(r - 1)];
      EXPECT_NEAR(pond.at(r, 5) - start, inflow.at(r, 5) - evaporation.at(r, 5) + exchange.at(r, 5), 1e-9);
      EXPECT_NEAR(inflow.at(r, 5), rain(step, r, 5), 1e-9);
      EXPECT_GE(evaporation.at(r, 5), 0.0);
      soaked = std::min(soaked, exchange.at(r, 5));
      drawn += evaporation.at(r, 5);
      deepest = std::max(deepest, pond.at(r, 5));
    }
    // Land cells keep none of these terms.
    EXPECT_EQ(inflow.at(3, 4), 0.0);
    EXPECT_EQ(exchange.at(3, 4), 0.0);
  }
  EXPECT_LT(soaked, 0.0);
  EXPECT_GT(drawn, 0.0);
  EXPECT_GT(deepest, 3.0);  // above the cells' ponding depth: no overflow
}

TEST_F(SolverBasin, GridsAreIdenticalWithOneAndEightThreads) {
  auto run = [&](int threads) {
    basin_model basin;
    omp_set_num_threads(threads);
    omp_set_schedule(omp_sched_dynamic, 1);
    for (int step = 0; step < 24; ++step) basin.run_step(step);
    std::vector<double> state = basin.theta.data;
    for (const grid2d* g : {&basin.directflow, &basin.interflow, &basin.recharge, &basin.pond,
                            &basin.gw_distance, &basin.baseflow, &basin.real1}) {
      state.insert(state.end(), g->data.begin(), g->data.end());
    }
    return state;
  };
  const int before = omp_get_max_threads();
  const std::vector<double> one = run(1);
  const std::vector<double> eight = run(8);
  omp_set_num_threads(before);
  ASSERT_EQ(one.size(), eight.size());
  for (std::size_t i = 0; i < one.size(); ++i) ASSERT_EQ(one[i], eight[i]) << "value " << i;
}

// Below an external groundwater table irrigation pumps from the columns'
// saturated zone: the zone gives the pumped water (in "baseflow", which the
// statistics reduce by it), the column loses it, and the table's own rate
// (0) is where every later water step starts, so the pump's rate ends with
// the step that pumps. Cell (3,3) pumps 5 mm in the first step only;
// a basin without the pump is the reference.
TEST(SolverExternalTable, PumpTakesTheZonesWaterForItsStepOnly) {
  struct run {
    double given = 0, water = 0;
  };
  auto pump = [](double mm) {
    basin_model basin;
    grid2d withdrawal(kRows, kCols, 0), table_rate(kRows, kCols, 0);
    basin.in.ctx.external_gw_table = true;
    basin.in.grids.groundwater_withdrawal = withdrawal.grid();
    basin.in.grids.table_baseflow = table_rate.grid();
    withdrawal.at(3, 3) = mm;
    run out;
    basin.run_step(0, [&] {
      out.given += basin.baseflow.at(3, 3);
      EXPECT_EQ(basin.baseflow.at(3, 2), 0.0);
      EXPECT_NEAR(basin.balance.at(3, 3).residual(), 0.0, 1e-9);
    });
    for (int l = 1; l <= kLayers; ++l) out.water += 1000 * kDz * basin.theta.stack()[3][3][l];
    withdrawal.at(3, 3) = 0;
    basin.run_step(1, [&] {
      EXPECT_EQ(basin.baseflow.at(3, 3), 0.0);
      EXPECT_NEAR(basin.balance.at(3, 3).residual(), 0.0, 1e-9);
    });
    return out;
  };
  const run pumped = pump(5), reference = pump(0);
  EXPECT_NEAR(pumped.given, 5.0, 1e-9);
  EXPECT_EQ(reference.given, 0.0);
  EXPECT_NEAR(pumped.water - reference.water, -5.0, 0.05);
}

TEST_F(SolverBasin, CellSelectionAndGlacierCells) {
  // (2,2) fully glacierized, (2,3) almost; (3,2) another process's cell;
  // (4,2) a river link (computed: no pseudo row in use); (5,2) a member
  // cell of a response unit (computed like every own cell).
  grid2d glacier(kRows, kCols, 0), links(kRows, kCols, kNodata), master(kRows, kCols, 1);
  glacier.at(2, 2) = 1;
  glacier.at(2, 3) = 0.999;
  regions.at(3, 2) = 1;
  links.at(4, 2) = 7;
  master.at(5, 2) = kNodata;
  in.grids.glacier = glacier.grid();
  in.grids.river_links = links.grid();
  in.grids.hru_master = master.grid();
  in.settings.hru = true;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) q.stack()[r][c][0] = -1e-7 * r;
  }
  const double theta_before = theta.stack()[2][2][3];
  directflow.at(2, 2) = 5;  // left from an earlier step
  run_step(0);
  EXPECT_EQ(directflow.at(2, 2), 0.0);
  EXPECT_EQ(real1.at(2, 2), 0.0);
  EXPECT_EQ(theta.stack()[2][2][3], theta_before);
  EXPECT_GT(real1.at(2, 3), 0.0);
  EXPECT_EQ(real1.at(3, 2), 0.0);
  EXPECT_GT(real1.at(4, 2), 0.0);
  EXPECT_GT(real1.at(5, 2), 0.0);
  // q_down and q_downext take the surface flux entry of every cell.
  for (int c = 1; c <= kCols; ++c) {
    EXPECT_EQ(q_grid.at(1, c), -1e-7) << c;
    EXPECT_EQ(q_ext.at(3, c), -3e-7) << c;
  }
  // With the pseudo row in use a river-link cell waits for its pseudo cell.
  real1.at(4, 2) = 0;
  in.settings.pseudo_row = true;
  in.settings.first_row = 2;  // row 1 stands in for the pseudo row
  links.at(1, 3) = 7;
  run_step(0);
  EXPECT_EQ(real1.at(4, 2), 0.0);
  EXPECT_GT(real1.at(1, 3), 0.0);
}

TEST_F(SolverBasin, SnowShareAboveTenMillimetres) {
  grid2d snow(kRows, kCols, 10.0);
  snow.at(2, 2) = 10.1;
  in.grids.snow_solid = snow.grid();
  in.settings.substeps = 1;
  pot1.at(2, 2) = pot1.at(2, 3) = pot_evap.at(2, 2) = pot_evap.at(2, 3) = 0;
  input.at(2, 2) = input.at(2, 3) = 0.4;
  column_solver::solve_columns(in, diag_);
  // 0.4 mm infiltrate easily into the dry loam: only the snow share runs off.
  EXPECT_NEAR(directflow.at(2, 2), 0.3 * 0.4, 1e-12);
  EXPECT_EQ(directflow.at(2, 3), 0.0);
  EXPECT_NEAR(balance.at(2, 2).residual(), 0.0, 1e-12);
}

TEST_F(SolverBasin, SaturatedColumnPassesWaterFromBelowToTheSurface) {
  // The groundwater model's baseflow is negative: water enters from below.
  in.ctx.groundwater_flow = true;
  in.grids.max_ponding = nullptr;
  in.settings.substeps = 1;
  for (int l = 1; l <= kLayers; ++l) theta.stack()[3][3][l] = soil().theta_sat[l];
  gw_level.at(3, 3) = 1;
  gw_distance.at(3, 3) = 0;
  pot1.at(3, 3) = pot_evap.at(3, 3) = 0;
  baseflow.at(3, 3) = -1e-6;
  column_solver::solve_columns(in, diag_);
  EXPECT_NEAR(directflow.at(3, 3), 1e-6 * 3600 * 1000, 1e-9);
  EXPECT_EQ(gw_level.at(3, 3), 1);
  EXPECT_NEAR(balance.at(3, 3).residual(), 0.0, 1e-9);
}

// Macropores open above 3.6 mm/h of input and take up to 36 mm/h into the
// top 0.5 m: the storm of the first hours opens them in every cell.
class MacroporeBasin : public ::testing::Test, public basin_model {
 public:
  MacroporeBasin()
      : basin_model("PMacroThresh = 3.6; MacroCapacity = 36; CapacityRedu = 0.5; MacroDepth = 0.5;") {}
};

TEST_F(MacroporeBasin, WaterTakenByMacroporesStaysInTheBalance) {
  double macro = 0;
  for (int step = 0; step < 24; ++step) {
    run_step(step, [&] {
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          if (zone.at(r, c) == kNodata) continue;
          ASSERT_NEAR(balance.at(r, c).residual(), 0.0, 1e-9)
              << "row " << r << " col " << c << " step " << step;
          macro += macropore.at(r, c);
        }
      }
    });
  }
  EXPECT_GT(macro, 100.0);
}

// The finish of a sub-step: the storage coefficient of the groundwater
// layer (its free pore space, of the field-capacity content after a falling
// table, at least 0.01) and the ratio of real to potential transpiration
// where the root zone is drier than "SBHIGH_grid" (1 elsewhere).
TEST_F(SolverBasin, FinishSetsStorageCoefficientAndTranspirationRatio) {
  grid2d coefficient(kRows, kCols, -1), ratio(kRows, kCols, -1), high(kRows, kCols, 1.0);
  in.grids.gw_storage_coeff = coefficient.grid();
  in.grids.etr2etp = ratio.grid();
  in.grids.sb_high = high.grid();
  in.settings.substeps = 1;
  for (int l = 1; l <= kLayers; ++l) theta.stack()[4][4][l] = soil().theta_sat[l];
  gw_level.at(4, 4) = 1;
  gw_distance.at(4, 4) = 0;
  run_step(0);
  int computed = 0;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (zone.at(r, c) == kNodata) continue;
      ++computed;
      const int g = static_cast<int>(gw_level.at(r, c));
      const double sat = soil().theta_sat[g];
      const double free = std::max(0.01, sat - theta.stack()[r][c][g]);
      const double drained = std::max(
          0.01, sat - soil().theta_from_suction(g, groundwater::kFieldCapacitySuction));
      EXPECT_TRUE(coefficient.at(r, c) == free || coefficient.at(r, c) == drained)
          << r << " " << c << ": " << coefficient.at(r, c);
      // Every root zone is drier than 1: real over potential (0.15 mm).
      EXPECT_DOUBLE_EQ(ratio.at(r, c), real1.at(r, c) / 0.15) << r << " " << c;
    }
  }
  EXPECT_EQ(computed, kRows * kCols - 1);
  EXPECT_EQ(coefficient.at(4, 4), 0.01);  // saturated: no free pore space
  EXPECT_EQ(coefficient.at(1, 1), -1);    // outside the model area
  EXPECT_LT(ratio.at(2, 2), 1.0);
  for (double& v : high.data) v = 0;
  run_step(1);
  EXPECT_EQ(ratio.at(2, 2), 1.0);
}

class FastSoilBasin : public ::testing::Test, public basin_model {
 public:
  FastSoilBasin() : basin_model("ksat = 1e-4;") {}
};

TEST_F(FastSoilBasin, DynamicStepsFollowTheLayerTimeScale) {
  in.settings.method = 3;
  in.settings.min_dynamic_step = 60;
  in.settings.substeps = 1;
  input.at(2, 2) = 1;  // wet: thickness / ksat = 2000 s -> 2 steps in an hour
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (r != 2 || c != 2) input.at(r, c) = 0;
    }
  }
  for (int l = 1; l <= 7; ++l) theta.stack()[2][3][l] = 0.1;  // dry, no input
  column_solver::solve_columns(in, diag_);
  EXPECT_EQ(substeps.at(2, 2), 2);
  EXPECT_EQ(substeps.at(2, 3), 1);
  EXPECT_NEAR(balance.at(2, 2).residual(), 0.0, 1e-9);
}

// The baseflow grid books what left through the column's bottom in all the
// water steps of the sub-step, also when the rate changes between them: a
// lateral outflow far larger than the water above field capacity is met in
// the first water step and not in the second.
TEST_F(FastSoilBasin, BaseflowGridIsTheWaterThatLeftInEveryWaterStep) {
  in.settings.method = 3;
  in.settings.min_dynamic_step = 60;
  in.settings.substeps = 1;
  for (double& v : input.data) v = 1;  // wet: two water steps in the hour
  for (double& factor : baseflow_factor_) factor = 500;
  column_solver::solve_columns(in, diag_);
  int several = 0;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (zone.at(r, c) == kNodata) continue;
      if (substeps.at(r, c) > 1) ++several;
      const cell_balance& b = balance.at(r, c);
      ASSERT_NEAR(b.residual(), 0.0, 1e-9) << r << " " << c;
      EXPECT_GT(b.boundary_flux, 1.0) << r << " " << c;
      EXPECT_NEAR(baseflow.at(r, c), b.boundary_flux, 1e-9) << "row " << r << " col " << c;
    }
  }
  EXPECT_GT(several, 0);
}

TEST_F(SolverBasin, ControlPointRecordsEverySubstep) {
  column_solver::control_point_buffers records;
  in.control = &records;
  in.settings.control_row = 3;
  in.settings.control_col = 2;
  in.settings.year = 2019;
  for (int step = 0; step < 3; ++step) run_step(step);
  ASSERT_EQ(records.cell_values.size(), 6u);
  ASSERT_EQ(records.uptake.back().size(), static_cast<std::size_t>(5 + 1 + kLayers));
  EXPECT_EQ(records.uptake.back()[0], 2019);
  EXPECT_EQ(records.cell_values.back()[5], directflow.at(3, 2));
  // Uptake per layer: evaporation at 0, transpiration below, as booked.
  double sum = 0;
  for (std::size_t i = 5; i < records.uptake.back().size(); ++i) sum += records.uptake.back()[i];
  EXPECT_GT(sum, 0.0);
}

TEST_F(SolverBasin, BadLanduseCodeEndsTheRunAfterTheLoop) {
  landuse.at(4, 4) = 7;
  omp_set_schedule(omp_sched_dynamic, 1);
  expect_thrown(31, [&] { column_solver::solve_columns(in, diag_); });
  const std::string text = xml();
  const std::size_t entry = text.find("row 4 column 4: land-use code 7");
  EXPECT_NE(entry, std::string::npos) << text;
  EXPECT_EQ(entry, text.rfind("row 4 column 4: land-use code 7"));  // one entry
}


// The basin with heat transfer: dry thermal values in the soil entry, the
// freezing tables, a uniform starting temperature, the air temperature and
// the temperature below the column.
class heated_basin : public basin_model {
 public:
  heated_basin(int method, double start, double air_temperature, double below,
               const std::string& thermal = "DryThermalConduct = 2; DryDensity = 1500; DryHeatCapacity = 800")
      : basin_model(thermal),
        air(kRows, kCols, air_temperature), lower(kRows, kCols, below), thaw(kRows, kCols, 0),
        temperature(kRows, kCols, kLayers), liquid(kRows, kCols, kLayers) {
    for (int l = 1; l <= kLayers; ++l) soil().build_freezing_tables(l, 1.22);
    factors = heat::heat_factors(soil_.data(), 1, nullptr, 0.5562);
    thresholds = column_solver::freezing_thresholds(soil_.data(), 1, kLayers, 0.5);
    for (double& t : temperature.data) t = start;
    for (double& v : liquid.data) v = start > 0 ? 1 : 0;
    heat.params.method = method;
    heat.factors = &factors;
    heat.thresholds = &thresholds;
    heat.nf_of_day = nf_of_day.data();
    heat.air = air.grid();
    heat.lower = lower.grid();
    heat.temperature = temperature.stack();
    heat.liquid = liquid.stack();
    heat.thaw_depth = thaw.grid();
    in.heat = &heat;
  }
  grid2d air, lower, thaw;
  stack3d temperature, liquid;
  heat::heat_factors factors;
  std::vector<std::vector<double>> thresholds;
  std::vector<double> nf_of_day{-10000, -10000};
  column_solver::column_heat heat;
};

TEST(SolverHeat, FrozenGroundStaysFrozenAndSendsMoreRainOverTheSurface) {
  heated_basin frozen(11, -5, -5, -5);
  basin_model unfrozen("DryThermalConduct = 2; DryDensity = 1500; DryHeatCapacity = 800");
  for (int step = 0; step < 6; ++step) {
    frozen.run_step(step);
    unfrozen.run_step(step);
  }
  double frozen_runoff = 0, unfrozen_runoff = 0;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (frozen.zone.at(r, c) == kNodata) continue;
      EXPECT_EQ(frozen.thaw.at(r, c), 0) << r << " " << c;
      for (int l = 1; l <= kLayers; ++l) {
        EXPECT_LT(frozen.temperature.stack()[r][c][l], 0);
        EXPECT_LT(frozen.liquid.stack()[r][c][l], 0.5);
      }
      frozen_runoff += frozen.directflow.at(r, c);
      unfrozen_runoff += unfrozen.directflow.at(r, c);
    }
  }
  EXPECT_GT(frozen_runoff, unfrozen_runoff);
}

TEST(SolverHeat, WarmAirThawsFromTheTopAlikeForAnyThreadCount) {
  for (int method : {10, 11}) {
    auto run = [&](int threads) {
      heated_basin basin(method, -2, 10, -2);
      omp_set_num_threads(threads);
      omp_set_schedule(omp_sched_dynamic, 1);
      for (int step = 0; step < 24; ++step) basin.run_step(step);
      std::vector<double> state = basin.temperature.data;
      state.insert(state.end(), basin.liquid.data.begin(), basin.liquid.data.end());
      state.insert(state.end(), basin.thaw.data.begin(), basin.thaw.data.end());
      state.insert(state.end(), basin.theta.data.begin(), basin.theta.data.end());
      return std::make_pair(state, basin.thaw.at(2, 2));
    };
    const int before = omp_get_max_threads();
    const auto one = run(1);
    const auto four = run(4);
    omp_set_num_threads(before);
    // A day at +10 C over ground at -2 C thaws some centimetres, not the column.
    EXPECT_LT(one.second, -0.02) << "method " << method;
    EXPECT_GT(one.second, -kLayers * kDz) << "method " << method;
    ASSERT_EQ(one.first.size(), four.first.size());
    for (std::size_t i = 0; i < one.first.size(); ++i) {
      ASSERT_EQ(one.first[i], four.first[i]) << "method " << method << " value " << i;
    }
  }
}

// A solid that conducts heat a thousand times better than rock leaves the
// explicit scheme a stable step of some minutes. It takes as many heat steps
// as that needs while the shortest heat step allows them, and solves the
// heat steps implicitly where it does not; either way every temperature
// stays between the start (2 C) and the air (10 C), close to the implicit
// scheme's, and only the second case is reported as a fallback.
TEST(SolverHeat, ExplicitSchemeStaysBoundedWhereItsStableStepIsShort) {
  const std::string conducting = "DryThermalConduct = 2000; DryDensity = 1500; DryHeatCapacity = 800";
  heated_basin implicit(11, 2, 10, 2, conducting);
  for (int step = 0; step < 6; ++step) implicit.run_step(step);
  for (const double shortest : {60.0, 3600.0}) {
    heated_basin basin(10, 2, 10, 2, conducting);
    basin.heat.params.shortest_step = shortest;
    basin.heat.params.longest_step = 3600;
    column_solver::heat_fallback fallback;
    basin.in.fallback = &fallback;
    for (int step = 0; step < 6; ++step) basin.run_step(step);
    double largest = 0;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (basin.zone.at(r, c) == kNodata) continue;
        for (int l = 1; l <= kLayers; ++l) {
          const double t = basin.temperature.stack()[r][c][l];
          ASSERT_TRUE(t >= 2 - 1e-9 && t <= 10 + 1e-9) << shortest << ": " << r << " " << c << " " << l << " " << t;
          largest = std::max(largest, std::fabs(t - implicit.temperature.stack()[r][c][l]));
        }
      }
    }
    EXPECT_LT(largest, 0.5) << shortest;
    EXPECT_EQ(fallback.found, shortest > 1800) << shortest;
    if (fallback.found) {
      // The first computed cell in row and column order.
      EXPECT_EQ(fallback.row, 1);
      EXPECT_EQ(fallback.col, 2);
      EXPECT_FALSE(fallback.pseudo);
    }
  }
}
// With the groundwater flow model the finish of a sub-step gives the frozen
// thickness of the saturated zone below the thaw front and picks the
// colmation of frozen or unfrozen ground by the bottom layer's temperature.
TEST(SolverHeat, FrozenSaturatedZoneAndColmationFollowTheTemperatures) {
  for (const double start : {-5.0, 5.0}) {
    heated_basin basin(11, start, start, start);
    basin.in.ctx.groundwater_flow = true;
    grid2d frozen(kRows, kCols, -1), colmation(kRows, kCols, 0),
        colmation_frozen(kRows, kCols, 1e-9), colmation_unfrozen(kRows, kCols, 1e-6);
    basin.heat.frozen_in_gw = frozen.grid();
    basin.heat.colmation = colmation.grid();
    basin.heat.colmation_frozen = colmation_frozen.grid();
    basin.heat.colmation_unfrozen = colmation_unfrozen.grid();
    basin.run_step(0);
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (basin.zone.at(r, c) == kNodata) continue;
        const int g = static_cast<int>(basin.gw_level.at(r, c));
        const bool cold = start < 0;
        EXPECT_NEAR(frozen.at(r, c), cold ? (kLayers - std::max(g, 2) + 1) * kDz : 0.0, 1e-12)
            << start << ": " << r << " " << c;
        EXPECT_EQ(colmation.at(r, c), cold ? 1e-9 : 1e-6) << start << ": " << r << " " << c;
      }
    }
  }
}

// Heat carried by water: under method 12 the rain soaking in from the warm
// surface brings its heat down, so the layers it passes end warmer than
// under method 11, which conducts only. Both see the same water.
TEST(SolverHeat, InfiltratingWaterCarriesHeatFromMethodTwelveOnly) {
  heated_basin conducting(11, 2, 20, 2);
  heated_basin carrying(12, 2, 20, 2);
  for (int step = 0; step < 3; ++step) {
    conducting.run_step(step);
    carrying.run_step(step);
  }
  double*** t11 = conducting.temperature.stack();
  double*** t12 = carrying.temperature.stack();
  // The heaviest rain falls on the last row.
  for (int c = 2; c <= 3; ++c) {
    EXPECT_GT(t12[kRows][c][1], t11[kRows][c][1] + 0.05) << c;
    EXPECT_GT(t12[kRows][c][2], t11[kRows][c][2]) << c;
  }
  // Heat conduction alone warms the top layer less than the air.
  EXPECT_LT(t11[kRows][2][1], 20);
}


TEST(SolverHeat, FullyGlacierizedCellTakesTheNearestComputedCellsTemperatures) {
  heated_basin basin(11, -2, 10, -2);
  grid2d glacier(kRows, kCols, 0);
  glacier.at(3, 3) = 1;
  glacier.at(2, 2) = 1;  // the first cell of the nearest ring is a glacier too
  basin.in.grids.glacier = glacier.grid();
  basin.run_step(0);
  // Next in that ring: row 2, column 3, 2 m higher than the glacier cell.
  double*** t = basin.temperature.stack();
  for (int l = 0; l <= kLayers; ++l) {
    EXPECT_NEAR(t[3][3][l], t[2][3][l] + 2 * 0.7 / 100, 1e-12) << l;
  }
  // The nearest computed cell of (2, 2) in scan order is (1, 2); (1, 1) lies
  // outside the model area.
  EXPECT_NEAR(t[2][2][1], t[1][2][1] + 2 * 0.7 / 100, 1e-12);
}


// The source of a glacier cell's temperatures is the computed cell with the
// smallest (ring distance, row, column) over the whole grid, whatever strips
// the processes hold: every strip searches its own rows, the others only up
// to the ring of the owner's hit, and the smallest hit wins. Checked against
// a search over every cell, for every cell of a grid with ragged row
// extents and for several splits, including strips without candidates.
TEST(GlacierSource, NearestCellDoesNotDependOnTheStrips) {
  using column_solver::ring_area;
  using column_solver::ring_hit;
  constexpr int rows = 11, cols = 8;
  std::vector<row_extent> extents(rows + 1);
  for (int r = 1; r <= rows; ++r) extents[r] = {1 + r % 3, cols - (r * 5) % 3};
  const auto inside = [&](int r, int c) {
    return c >= extents[r].first_col && c <= extents[r].last_col;
  };
  // Candidates: a sparse pattern, none at all in rows 4 to 7.
  const auto candidate = [&](int r, int c) {
    return inside(r, c) && (r < 4 || r > 7) && (r * 7 + c * 3) % 5 == 0;
  };
  const auto key = [](const ring_hit& h) { return std::tuple(h.distance, h.row, h.col); };
  const std::vector<std::vector<int>> splits = {
      {1, 12}, {1, 6, 12}, {1, 4, 8, 12}, {1, 2, 3, 10, 12}, {1, 5, 6, 7, 12}};
  for (int r = 1; r <= rows; ++r) {
    for (int c = extents[r].first_col; c <= extents[r].last_col; ++c) {
      ring_hit expected;
      for (int rr = 1; rr <= rows; ++rr) {
        for (int cc = 1; cc <= cols; ++cc) {
          if ((rr == r && cc == c) || !candidate(rr, cc)) continue;
          const ring_hit h{std::max(std::abs(rr - r), std::abs(cc - c)), rr, cc};
          if (expected.distance == 0 || key(h) < key(expected)) expected = h;
        }
      }
      ASSERT_GT(expected.distance, 0);
      for (const auto& split : splits) {
        std::vector<ring_area> strips;
        for (std::size_t p = 0; p + 1 < split.size(); ++p) {
          strips.push_back({rows, cols, split[p], split[p + 1] - 1, extents.data()});
        }
        const auto owner = std::find_if(strips.begin(), strips.end(), [&](const ring_area& a) {
          return r >= a.first_row && r <= a.last_row;
        });
        ring_hit best = column_solver::ring_search(
            *owner, r, c, 1, column_solver::last_ring(*owner, r, c), candidate);
        const int bound = best.distance > 0 ? best.distance : column_solver::last_ring(*owner, r, c);
        for (auto a = strips.begin(); a != strips.end(); ++a) {
          if (a == owner) continue;
          const ring_hit h = column_solver::ring_search(*a, r, c, 1, bound, candidate);
          if (h.distance > 0 && (best.distance == 0 || key(h) < key(best))) best = h;
        }
        EXPECT_EQ(key(best), key(expected)) << r << " " << c << " strips " << split.size() - 1;
      }
    }
  }
}

// The heated basin with a pack of three snow layers on every cell: 30, 50
// and 80 mm of solid water from the top down, some liquid water, all at
// -1 C. Every model step the snow model releases melt (level 0 of the
// liquid stack) and rain falls; two sub-steps per step.
constexpr int kSnow = 3;
class snowy_basin : public heated_basin {
 public:
  explicit snowy_basin(double air_temperature, double released = 3, double rain_mm = 1)
      : heated_basin(11, -1, air_temperature, 2), released_(released), rain_mm_(rain_mm),
        s_theta(kRows, kCols, kSnow), s_heads(kRows, kCols, kSnow), s_heights(kRows, kCols, kSnow),
        s_q(kRows, kCols, kSnow), s_temp(kRows, kCols, kSnow), s_solid(kRows, kCols, kSnow),
        s_liquid(kRows, kCols, kSnow), s_thick(kRows, kCols, kSnow), s_dens(kRows, kCols, kSnow),
        upper(kRows, kCols, kSnow), rain(kRows, kCols, rain_mm), st_solid(kRows, kCols, 0),
        st_liquid(kRows, kCols, 0), st_total(kRows, kCols, 0), melt(kRows, kCols, 0),
        step_input(kRows, kCols, 0) {
    snow_.resize(2);
    snow_[0].init(1);
    snow_[1].init(1);
    snow_[1].parse_multiple_horizons(
        diag_,
        "1 snow { method = MultipleHorizons; layers = 3; thickness = 0.1; ksat = 1e-4; "
        "theta_sat = 0.9; theta_res = 0.01; alpha = 30; Par_n = 7; DryDensity = 250; "
        "DryHeatCapacity = 1; DryThermalConduct = 0.3; KMinFrozenSoil = 1e-10; }",
        "MultipleHorizons");
    for (int l = 1; l <= kSnow; ++l) snow_[1].build_freezing_tables(l, 1.22);
    factors = heat::heat_factors(soil_.data(), 1, &snow_[1], 0.5562);
    const double solid[] = {0, 30, 50, 80}, liquid[] = {0, 0, 2, 4};
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        for (int k = 0; k <= kSnow; ++k) {
          s_solid.stack()[r][c][k] = solid[k];
          s_liquid.stack()[r][c][k] = liquid[k];
          s_thick.stack()[r][c][k] = kNodata;
          s_dens.stack()[r][c][k] = kNodata;
          s_temp.stack()[r][c][k] = -1;
        }
        double* h = s_heights.stack()[r][c];
        h[kSnow] = z.stack()[r][c][0];
        for (int k = kSnow - 1; k >= 0; --k) h[k] = h[k + 1] + 0.1;
        upper.at(r, c) = 1;
      }
    }
    in.ctx.snow_layers = kSnow;
    in.ctx.snow_record = &snow_[1];
    in.ctx.se_snow = 1;  // the ice of the pack does not flow
    snow.layers = kSnow;
    snow.params.record = &snow_[1];
    snow.theta = s_theta.stack();
    snow.hydraulic_heads = s_heads.stack();
    snow.geodetic_heights = s_heights.stack();
    snow.q_down = s_q.stack();
    snow.temperature = s_temp.stack();
    snow.solid = s_solid.stack();
    snow.liquid = s_liquid.stack();
    snow.thickness = s_thick.stack();
    snow.density = s_dens.stack();
    snow.upper_index = upper.grid();
    snow.rain = rain.grid();
    snow.storage_solid = st_solid.grid();
    snow.storage_liquid = st_liquid.grid();
    snow.storage_total = st_total.grid();
    snow.melt = melt.grid();
    snow.step_input = step_input.grid();
    in.snow = &snow;
  }

  // Water held by a cell's pack and its soil column [mm].
  double pack(int r, int c) {
    double sum = 0;
    for (int k = 1; k <= kSnow; ++k) sum += s_solid.stack()[r][c][k] + s_liquid.stack()[r][c][k];
    return sum;
  }
  double soil_water(int r, int c) {
    double sum = 0;
    for (int l = 1; l <= kLayers; ++l) sum += theta.stack()[r][c][l] * kDz * 1000;
    return sum;
  }

  // One model step: the snow model's release and rain, then the sub-steps.
  // Per computed cell, the input the solver took over the step is added up.
  void run_snow_step(std::vector<double>* taken = nullptr) {
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        s_liquid.stack()[r][c][0] = released_;
        rain.at(r, c) = rain_mm_;
        real0.at(r, c) = real1.at(r, c) = real_evap.at(r, c) = 0;
      }
    }
    if (taken != nullptr) taken->assign(static_cast<std::size_t>((kRows + 1) * (kCols + 1)), 0.0);
    for (int i = 0; i < in.settings.substeps; ++i) {
      snow.first_substep = i == 0;
      column_solver::solve_columns(in, diag_);
      for (int r = 1; r <= kRows && taken != nullptr; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          (*taken)[static_cast<std::size_t>(r * (kCols + 1) + c)] += balance.at(r, c).input;
        }
      }
    }
  }

  double released_, rain_mm_;
  std::vector<SoilRecord> snow_;
  stack3d s_theta, s_heads, s_heights, s_q, s_temp, s_solid, s_liquid, s_thick, s_dens;
  grid2d upper, rain, st_solid, st_liquid, st_total, melt, step_input;
  column_solver::column_snow snow;
};

TEST(SolverSnow, PackSoilAndRunoffBalanceAndTheStepInputEntersOnce) {
  snowy_basin basin(5);
  const double start = basin.pack(3, 3);
  for (int step = 0; step < 12; ++step) {
    std::vector<double> taken;
    basin.run_snow_step(&taken);
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (basin.zone.at(r, c) == kNodata) continue;
        // Pack, soil, pond and everything that left balance in the last
        // sub-step, to round-off.
        ASSERT_NEAR(basin.balance.at(r, c).residual(), 0.0, 1e-8)
            << "row " << r << " col " << c << " step " << step;
        // Over the two sub-steps the column took the snow model's release
        // and the rain once, not the liquid water the layers hold.
        ASSERT_NEAR(taken[static_cast<std::size_t>(r * (kCols + 1) + c)], 3.0 + 1.0, 1e-9)
            << "row " << r << " col " << c << " step " << step;
        // Level 0 of the stacks and the snow model's grids hold the totals.
        double solid = 0, liquid = 0;
        for (int k = 1; k <= kSnow; ++k) {
          solid += basin.s_solid.stack()[r][c][k];
          liquid += basin.s_liquid.stack()[r][c][k];
        }
        ASSERT_DOUBLE_EQ(basin.s_solid.stack()[r][c][0], solid);
        ASSERT_DOUBLE_EQ(basin.s_liquid.stack()[r][c][0], liquid);
        ASSERT_DOUBLE_EQ(basin.st_total.at(r, c), solid + liquid);
      }
    }
  }
  // Twelve hours at +5 C: the pack warms and melts, its water reaches the
  // soil; snow still lies.
  EXPECT_LT(basin.pack(3, 3), start);
  EXPECT_GT(basin.pack(3, 3), 0);
  EXPECT_LE(basin.upper.at(3, 3), kSnow);
  for (int k = 1; k <= kSnow; ++k) {
    if (basin.s_solid.stack()[3][3][k] > 0) EXPECT_LE(basin.s_temp.stack()[3][3][k], 0) << k;
  }
}

// Modules after the snow model change the water-input grid before the
// sub-steps: silting-up hands back the water left on the surface (more
// input) or takes its runoff out of it (less). The pack takes the snow
// model's release and rain in place of the snow model's outflow; what was
// added on top of that outflow must still reach the column, once per step,
// in the water the column takes and in the grid it leaves.
TEST(SolverSnow, WaterAddedToTheInputAfterTheSnowModelEntersThePackOnce) {
  for (const double added : {4.0, -0.5}) {
    SCOPED_TRACE(added);
    snowy_basin basin(5);
    grid2d handed(kRows, kCols, 0), kept(kRows, kCols, 0);
    basin.snow.handed_input = handed.grid();
    basin.snow.added_input = kept.grid();
    for (int step = 0; step < 3; ++step) {
      // The snow model's outflow of the step (the pack replaces it), kept
      // as handed over, then the later module's change.
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          handed.at(r, c) = 2.5 + step;
          basin.input.at(r, c) = handed.at(r, c) + added;
        }
      }
      std::vector<double> taken;
      basin.run_snow_step(&taken);
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          if (basin.zone.at(r, c) == kNodata) continue;
          ASSERT_NEAR(basin.balance.at(r, c).residual(), 0.0, 1e-8) << r << " " << c;
          // Release 3 mm, rain 1 mm, and the added water.
          ASSERT_NEAR(taken[static_cast<std::size_t>(r * (kCols + 1) + c)], 3.0 + 1.0 + added,
                      1e-9)
              << "row " << r << " col " << c << " step " << step;
        }
      }
    }
  }
}

// A dry pack (no liquid water to freeze and warm it).
void dry_pack(snowy_basin& basin) {
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      for (int k = 1; k <= kSnow; ++k) basin.s_liquid.stack()[r][c][k] = 0;
    }
  }
}

TEST(SolverSnow, ColdPackKeepsItsSnowAndMacroporesStayShut) {
  snowy_basin basin(-10, 0, 0);
  dry_pack(basin);
  for (double& v : basin.max_pond.data) v = 0;
  double soil_before = basin.soil_water(3, 3);
  const double start = basin.pack(3, 3);
  for (int step = 0; step < 6; ++step) basin.run_snow_step();
  // Nothing melts at -10 C; the solid water stays in its layers, the
  // layers stay frozen and the soil gets no melt water.
  EXPECT_NEAR(basin.pack(3, 3), start, 1e-6);
  for (int k = 1; k <= kSnow; ++k) EXPECT_LT(basin.s_temp.stack()[3][3][k], -1) << k;
  EXPECT_LE(basin.soil_water(3, 3), soil_before + 1e-9);
  EXPECT_EQ(basin.upper.at(3, 3), 1);
  EXPECT_EQ(basin.macropore.at(3, 3), 0);
  // The layers lie on each other with their own thicknesses (the stacks
  // started with 10 cm between their boundaries), so that gravity drives
  // water through them as through the soil.
  double*** h = basin.s_heights.stack();
  EXPECT_DOUBLE_EQ(h[3][3][kSnow], basin.z.stack()[3][3][0]);
  for (int k = 2; k <= kSnow; ++k) {
    EXPECT_NEAR(h[3][3][k - 1] - h[3][3][k], basin.s_thick.stack()[3][3][k], 1e-9) << k;
  }
}

// The layers holding snow lie on each other with their present thicknesses,
// up to the top of the pack: every boundary of a layer follows from the one
// below it, the upper boundary of the uppermost layer included, and each
// layer's head is its mid elevation less its suction. A cold dry pack keeps
// its thicknesses through the sub-step; its boundaries in the stacks start
// 10 cm apart, which none of its layers is thick.
TEST(SolverSnow, EveryBoundaryOfThePackUpToItsTopFollowsTheThicknesses) {
  constexpr int r = 3, c = 3;
  for (const int full : {3, 2}) {
    SCOPED_TRACE(testing::Message() << "layers with snow " << full);
    snowy_basin basin(-10, 0, 0);
    dry_pack(basin);
    for (int k = 1; k <= kSnow - full; ++k) basin.s_solid.stack()[r][c][k] = 0;
    basin.snow.first_substep = true;
    column_solver::column_work w(kLayers, kSnow);
    w.enable_heat();
    w.potential.assign(2, 0.0);
    w.real.assign(2, 0.0);
    column_solver::solve_cell(basin.in, w, r, c, 0);
    ASSERT_EQ(w.top, -full);
    const soil_column& col = w.col;
    const double surface = basin.z.stack()[r][c][0];
    EXPECT_DOUBLE_EQ(col.geodetic_head[0], surface);
    double*** stored = basin.s_heights.stack();
    for (int p = 0; p > w.top; --p) {
      const int k = p + kSnow;
      EXPECT_GT(col.thickness[p], 0.1) << p;
      EXPECT_NEAR(col.geodetic_head[p - 1], col.geodetic_head[p] + col.thickness[p], 1e-9) << p;
      // The stacks keep the layers' lower boundaries (level k of layer k).
      EXPECT_DOUBLE_EQ(stored[r][c][k], col.geodetic_head[p]) << p;
      // The head lies within the layer's boundaries, less its suction (the
      // pack does not change: the start suction is the layer's suction).
      const double suction = col.suction_old[p];
      EXPECT_GE(suction, 0) << p;
      EXPECT_LE(col.hydraulic_head[p], col.geodetic_head[p - 1] - suction + 1e-6) << p;
      EXPECT_GE(col.hydraulic_head[p], col.geodetic_head[p] - suction - 1e-6) << p;
      EXPECT_NEAR(col.hydraulic_head[p] + suction,
                  (col.geodetic_head[p - 1] + col.geodetic_head[p]) / 2, 1e-6) << p;
      EXPECT_DOUBLE_EQ(basin.s_heads.stack()[r][c][k], col.hydraulic_head[p]) << p;
    }
    // The top of a pack below the uppermost layer is stored as the lower
    // boundary of the empty layer above it.
    if (full < kSnow) {
      EXPECT_DOUBLE_EQ(stored[r][c][kSnow - full], col.geodetic_head[w.top]);
    }
  }
}

// The snow model's energy balance sets the surface of the pack: while it is
// not positive the top layer is its own surface (no heat from the warm
// air), and a single layer takes no more energy than melts it, the grid
// keeping what was taken.
TEST(SolverSnow, EnergyBalanceOfTheSnowModelSetsTheSurfaceOfThePack) {
  snowy_basin by_air(10, 0, 0);
  snowy_basin shaded(10, 0, 0);
  dry_pack(by_air);
  dry_pack(shaded);
  grid2d balance(kRows, kCols, -5), surftemp(kRows, kCols, 270);
  shaded.snow.energy_balance = balance.grid();
  shaded.snow.surface_temperature = surftemp.grid();
  by_air.run_snow_step();
  shaded.run_snow_step();
  // The warm air warms the top layer (or melts it out); the shaded one
  // keeps its snow at its temperature.
  EXPECT_TRUE(by_air.s_solid.stack()[3][3][1] == 0 || by_air.s_temp.stack()[3][3][1] > -0.5);
  EXPECT_NEAR(shaded.s_solid.stack()[3][3][1], 30, 1e-6);
  EXPECT_NEAR(shaded.s_temp.stack()[3][3][1], -1, 0.05);

  snowy_basin single(-1, 0, 0);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      for (int k = 1; k < kSnow; ++k) single.s_solid.stack()[r][c][k] = 0;
      single.s_liquid.stack()[r][c][2] = 0;
    }
  }
  grid2d strong(kRows, kCols, 1e6);
  single.snow.energy_balance = strong.grid();
  single.snow.surface_temperature = surftemp.grid();
  single.run_snow_step();
  // About the cold content of 84 mm of ice at -1 C over an hour.
  EXPECT_GT(strong.at(3, 3), 0);
  EXPECT_LT(strong.at(3, 3), 2100.0 * 84 * 1.5 / 3600);
}

// The pack's enthalpy at a cell [J/m2] from its stacks (the sensible heat
// of matrix, ice and water plus the latent heat of its liquid).
double pack_enthalpy(snowy_basin& basin, int r, int c) {
  double sum = 0;
  for (int k = 1; k <= kSnow; ++k) {
    const double s = basin.s_solid.stack()[r][c][k], l = basin.s_liquid.stack()[r][c][k];
    if (s <= 0) continue;
    const double dz = basin.s_thick.stack()[r][c][k], t = basin.s_temp.stack()[r][c][k];
    sum += (250 * 1.0 * dz + 2090 * s + 4187 * l) * t + 334000 * l;
  }
  return sum;
}

// A pack taken over from the snow model lies in one top layer metres thick
// over two thin ones, all at their melting point with liquid at their
// holding capacity, on saturated soil at the same temperature (it draws no
// water out of the pack). A positive balance of
// the snow model enters the pack through its surface: over an hour the
// pack gains the balance times the hour (in its own heat and in the latent
// heat of the water it released) and melts balance x hour / L_f, the
// layers below taking up next to nothing.
TEST(SolverSnow, PositiveBalanceEntersAThickTopLayerAndMeltsIt) {
  // The melting point of the layers' freezing curve at their holding
  // capacity (liquid 1/11 of the water; alpha 30, n 7, factor 1.22).
  const double melting = -std::pow(10.0, 1 / ((1 - 1 / 7.0) * 7)) / (1.22 * 30);
  struct thick_case {
    double dz, balance;  // top layer thickness [m], balance [W/m2]
  };
  for (const thick_case t : {thick_case{1.3, 100}, thick_case{2.5, 250}, thick_case{3.7, 400}}) {
    SCOPED_TRACE("top layer " + std::to_string(t.dz) + " m, " + std::to_string(t.balance) +
                 " W/m2");
    snowy_basin basin(5, 0, 0);
    basin.heat.params.nf_thawing = 0.9;
    grid2d balance(kRows, kCols, t.balance), surftemp(kRows, kCols, 273.16);
    basin.snow.energy_balance = balance.grid();
    basin.snow.surface_temperature = surftemp.grid();
    const double solid[] = {0, 1000, 25, 25}, thickness[] = {0, t.dz, 0.1, 0.1};
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        for (int k = 1; k <= kSnow; ++k) {
          basin.s_solid.stack()[r][c][k] = solid[k];
          basin.s_liquid.stack()[r][c][k] = 0.1 * solid[k];
          basin.s_thick.stack()[r][c][k] = thickness[k];
          basin.s_dens.stack()[r][c][k] = 1.1 * solid[k] / (1000 * thickness[k]);
          basin.s_temp.stack()[r][c][k] = melting;
        }
        for (int l = 1; l <= kLayers; ++l) {
          basin.temperature.stack()[r][c][l] = melting;
          basin.theta.stack()[r][c][l] = basin.soil().theta_sat[l];
        }
        basin.lower.at(r, c) = melting;
      }
    }
    const auto ice = [&] {
      double sum = 0;
      for (int k = 1; k <= kSnow; ++k) sum += basin.s_solid.stack()[3][3][k];
      return sum;
    };
    const double h0 = pack_enthalpy(basin, 3, 3), w0 = basin.pack(3, 3), ice0 = ice();
    basin.run_snow_step();
    // What left the pack is liquid at its melting point.
    const double released = w0 - basin.pack(3, 3);
    const double entered =
        pack_enthalpy(basin, 3, 3) - h0 + released * (334000 + 4187 * melting);
    const double handed = t.balance * 3600;
    EXPECT_NEAR(entered, handed, 0.01 * handed);
    EXPECT_NEAR(ice0 - ice(), handed / 334000, 0.02 * handed / 334000);
    // The balance grid keeps what the snow model handed on.
    EXPECT_EQ(balance.at(3, 3), t.balance);
  }
}

// A thin top layer without liquid lies where its freezing curve is steep
// (the curve gives half of its water as liquid there) when a cold night
// sets in. The heat steps carry it far below its curve; after them it
// settles where its enthalpy puts it: it gains no liquid, ends colder than
// -5 C (a layer kept at its curve would stay near -0.05 C) and not below the
// -20 C surface, and the pack only loses heat. Whether the heat steps draw
// latent heat from a dry layer does not show here: the layer is cooled over
// the whole step either way (SolverSnowNight guards that).
TEST(SolverSnow, DryLayerCooledOffItsCurveSettlesByItsEnthalpy) {
  snowy_basin basin(-20, 0, 0);
  dry_pack(basin);
  const double theta = 3.0 / (1000 * 0.01);
  double lo = -5, hi = 0;  // the curve gives half of the water as liquid at lo..hi
  for (int n = 0; n < 60; ++n) {
    const double mid = 0.5 * (lo + hi);
    (basin.snow_[1].liquid_saturation(1, mid, theta) < 0.5 ? lo : hi) = mid;
  }
  const double steep = 0.5 * (lo + hi);
  ASSERT_LT(steep, -0.01);
  const double solid[] = {0, 3, 30, 50}, thickness[] = {0, 0.01, 0.1, 0.2};
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      for (int k = 1; k <= kSnow; ++k) {
        basin.s_solid.stack()[r][c][k] = solid[k];
        basin.s_thick.stack()[r][c][k] = thickness[k];
        basin.s_dens.stack()[r][c][k] = solid[k] / (1000 * thickness[k]);
      }
      basin.s_temp.stack()[r][c][1] = steep;
    }
  }
  const double h0 = pack_enthalpy(basin, 3, 3);
  basin.run_snow_step();
  const double t = basin.s_temp.stack()[3][3][1];
  EXPECT_NEAR(basin.s_liquid.stack()[3][3][1], 0, 1e-9);
  EXPECT_LT(t, -5);
  EXPECT_GE(t, -20);
  EXPECT_LT(pack_enthalpy(basin, 3, 3), h0);
}

// The heat steps' latent term: a snow layer's heat capacity carries the
// latent heat of the liquid its freezing curve gives up as it cools, but a
// layer can give up only the liquid it holds. Nights at -20 C over packs
// near 0 C, with no water arriving: heat only flows out of the pack, so no
// layer may end a sub-step colder than the -20 C surface or warmer than it
// started, and in the first sub-step, whose soil is colder than the pack,
// the pack only loses heat.

// The temperature at which the snow layers' freezing curve gives the share
// of water content theta as liquid.
double curve_temperature(snowy_basin& basin, double theta, double share) {
  double lo = -5, hi = 0;
  for (int n = 0; n < 60; ++n) {
    const double mid = 0.5 * (lo + hi);
    (basin.snow_[1].liquid_saturation(1, mid, theta) < share ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// Lays the same pack on every cell: solid and liquid water [mm], thickness
// [m] and temperature [C] of the layers from the top down.
void lay_pack(snowy_basin& basin, const double (&solid)[kSnow], const double (&liquid)[kSnow],
              const double (&thickness)[kSnow], const double (&temperature)[kSnow]) {
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      for (int k = 1; k <= kSnow; ++k) {
        basin.s_solid.stack()[r][c][k] = solid[k - 1];
        basin.s_liquid.stack()[r][c][k] = liquid[k - 1];
        basin.s_thick.stack()[r][c][k] = thickness[k - 1];
        basin.s_dens.stack()[r][c][k] = (solid[k - 1] + liquid[k - 1]) / (1000 * thickness[k - 1]);
        basin.s_temp.stack()[r][c][k] = temperature[k - 1];
      }
    }
  }
}

// One hour of the night, sub-step by sub-step: after each, the layers of
// cell (3, 3) lie between the surface's -20 C and the warmest temperature
// the pack started with, and the first sub-step takes heat out of the pack.
void run_night(snowy_basin& basin) {
  double warmest = -20;
  for (int k = 1; k <= kSnow; ++k) warmest = std::max(warmest, basin.s_temp.stack()[3][3][k]);
  const double h0 = pack_enthalpy(basin, 3, 3);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      basin.s_liquid.stack()[r][c][0] = 0;
      basin.rain.at(r, c) = 0;
      basin.real0.at(r, c) = basin.real1.at(r, c) = basin.real_evap.at(r, c) = 0;
    }
  }
  for (int i = 0; i < basin.in.settings.substeps; ++i) {
    basin.snow.first_substep = i == 0;
    column_solver::solve_columns(basin.in, basin.diag_);
    for (int k = 1; k <= kSnow; ++k) {
      const double t = basin.s_temp.stack()[3][3][k];
      EXPECT_GE(t, -20) << "layer " << k << ", sub-step " << i;
      EXPECT_LE(t, warmest) << "layer " << k << ", sub-step " << i;
    }
    if (i == 0) {
      EXPECT_LT(pack_enthalpy(basin, 3, 3), h0);
    }
  }
}

// Two dry layers lie where their freezing curve is steep, over a third layer
// nearer 0 C: 9 mm in 3 cm at the curve's half-liquid temperature, below it
// 0.6 mm in 2 mm a little colder; one sub-step of an hour. The top layer
// cools fast; the thin second layer, warmed from below and cooled from
// above, cools with it. Neither holds liquid to freeze, so no heat step may
// draw latent heat from either, also not one solved again because another
// layer overdrew its liquid. Drawing it, the thin layer would pass the heat
// of the latent term on and settle far below the surface's temperature
// (its sensible heat is only 1.3 kJ/(m2 K)).
TEST(SolverSnowNight, DryLayerUnderACoolingOneDrawsNoLatentHeat) {
  snowy_basin basin(-20, 0, 0);
  basin.in.settings.substeps = 1;
  lay_pack(basin, {9, 0.6, 50}, {0, 0, 0}, {0.03, 0.002, 0.2},
           {curve_temperature(basin, 0.3, 0.5), curve_temperature(basin, 0.3, 0.05),
            curve_temperature(basin, 0.25, 0.9)});
  run_night(basin);
  EXPECT_EQ(basin.s_liquid.stack()[3][3][2], 0);
}

// A top layer of 3.3 mm in 1 cm holds the liquid its curve gives (at its
// holding capacity, 0.3 mm) when the night sets in. Its latent heat, 100
// kJ/m2, is what the 20 K difference to the surface takes out of it long
// before the hour is over: the first heat step, at the curve's latent term,
// draws more than the layer holds and must be solved again without that
// term. The layer then freezes its liquid and cools within the hour, never
// below the surface's temperature, and the pack loses heat.
TEST(SolverSnowNight, LayerWhoseLiquidRunsOutWithinAHeatStepFreezesAndCools) {
  snowy_basin basin(-20, 0, 0);
  const double t = curve_temperature(basin, 0.33, 1 / 11.0);
  lay_pack(basin, {3, 30, 50}, {0.3, 0, 0}, {0.01, 0.1, 0.2}, {t, -1, -1});
  run_night(basin);
  EXPECT_NEAR(basin.s_liquid.stack()[3][3][1], 0, 1e-9);
  EXPECT_LT(basin.s_temp.stack()[3][3][1], -1);
}

TEST(SolverSnow, PackResultsAreAlikeForOneAndFourThreads) {
  auto run = [](int threads) {
    snowy_basin basin(5);
    omp_set_num_threads(threads);
    omp_set_schedule(omp_sched_dynamic, 1);
    for (int step = 0; step < 6; ++step) basin.run_snow_step();
    std::vector<double> state = basin.s_solid.data;
    for (const auto* v : {&basin.s_liquid.data, &basin.s_temp.data, &basin.s_thick.data,
                          &basin.s_dens.data, &basin.theta.data, &basin.temperature.data,
                          &basin.directflow.data, &basin.upper.data}) {
      state.insert(state.end(), v->begin(), v->end());
    }
    return state;
  };
  const int before = omp_get_max_threads();
  const std::vector<double> one = run(1);
  const std::vector<double> four = run(4);
  omp_set_num_threads(before);
  ASSERT_EQ(one.size(), four.size());
  for (std::size_t i = 0; i < one.size(); ++i) ASSERT_EQ(one[i], four[i]) << i;
}

TEST_F(SolverBasin, NFactorOfTheDayIsLookedUpBeforeTheLoopAndAFailureEndsTheRunThere) {
  // The basin's land use has no fix points.
  const std::string text = expect_thrown(LanduseRecord::kFixPointError, [&] {
    column_solver::n_factors_of_day(diag_, landuse_.data(), 1, 15, 1, 2020);
  });
  EXPECT_NE(text.find("Julian-day-fixpoint for n-factor"), std::string::npos) << text;
}

}  // namespace

// Dump mode in the solver: two cells start at 80 C under 5 C air, so their
// temperatures are out of range in every water step; one computed sub-step
// (6:00 on 1 January 2006).
class dumping_basin : public heated_basin {
 public:
  explicit dumping_basin(solver_dumps::dump_settings settings)
      : heated_basin(11, 10, 5, 10), dumps(settings), previous_(std::filesystem::current_path()) {
    for (auto [r, c] : {std::pair{4, 3}, std::pair{3, 2}}) {
      for (int l = 1; l <= kLayers; ++l) temperature.stack()[r][c][l] = 80;
    }
    in.settings.year = 2006;
    in.settings.month = 1;
    in.settings.day = 1;
    in.settings.hour = 6;
    in.dumps = &dumps;
    std::filesystem::current_path(dir_.path());
  }
  ~dumping_basin() { std::filesystem::current_path(previous_); }

  // One sub-step with the given thread count; the code it ended with.
  int pass(int threads) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    omp_set_schedule(omp_sched_dynamic, 1);
    int code = 0;
    try {
      column_solver::solve_columns(in, diag_);
    } catch (int thrown) {
      code = thrown;
    }
    omp_set_num_threads(before);
    return code;
  }
  // The dump files written, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.find(".dmp") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  double hottest() {
    double t = -1e9;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (zone.at(r, c) == kNodata) continue;
        for (int l = 1; l <= kLayers; ++l) t = std::max(t, temperature.stack()[r][c][l]);
      }
    }
    return t;
  }

  solver_dumps::dump_settings dumps;

 private:
  std::filesystem::path previous_;
};

TEST(SolverDumps, FirstEventsInCellOrderWriteTheirFilesForAnyThreadCount) {
  solver_dumps::dump_settings settings;
  settings.mode = true;
  settings.max_dump_files = 1;
  std::vector<std::string> first;
  std::int64_t count = 0;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    dumping_basin basin(settings);
    EXPECT_EQ(basin.pass(threads), 0);
    const std::vector<std::string> names = basin.files();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "MPI_0_heat(1)_dump_row_3_col_2_substep_1_2006010106.dmp");
    EXPECT_EQ(names[1], names[0] + "_asc");
    // nl = 10, one land use, heat on: 8 ints and 3 + 2 + 21 * 11 + 1 + 1 + 2 + 3 doubles.
    EXPECT_EQ(std::filesystem::file_size(names[0]), 8u * 4 + 8u * (12 + 21 * 11));
    // Both hot cells count in every water step; no repair was asked for.
    EXPECT_GE(basin.dumps.count, 2);
    EXPECT_GT(basin.hottest(), 70);
    if (threads == 1) count = basin.dumps.count;
    EXPECT_EQ(basin.dumps.count, count);
  }
}

TEST(SolverDumps, RepairBringsTheTemperaturesBackInRange) {
  solver_dumps::dump_settings settings;
  settings.mode = settings.repair_after_dump = true;
  settings.max_dump_files = 2;
  dumping_basin basin(settings);
  EXPECT_EQ(basin.pass(4), 0);
  EXPECT_LE(basin.hottest(), 70);
  EXPECT_EQ(basin.files().size(), 4u);  // two events, each with its companion
  const std::string log = basin.console_.str();
  EXPECT_NE(log.find("continuing from now on without that message..."), std::string::npos) << log;
}

TEST(SolverDumps, CloseAfterDumpEndsThePassWith199AndOneDump) {
  solver_dumps::dump_settings settings;
  settings.mode = settings.close_after_dump = true;
  dumping_basin basin(settings);
  EXPECT_EQ(basin.pass(4), 199);
  EXPECT_EQ(basin.files(), (std::vector<std::string>{
                               "MPI_0_heat(1)_dump_row_3_col_2_substep_1_2006010106.dmp",
                               "MPI_0_heat(1)_dump_row_3_col_2_substep_1_2006010106.dmp_asc"}));
  EXPECT_NE(basin.console_.str().find("-closeAfterDump active!"), std::string::npos);
}

TEST(SolverDumps, IterationLogLinesOnProcessZeroInCellOrder) {
  for (const bool process_zero : {true, false}) {
    basin_model basin;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(basin.dir_.path());
    basin.in.settings.iteration_log = process_zero;
    basin.in.settings.richards.max_iterations = 120;
    basin.in.settings.richards.max_error = 0;  // never converges
    basin.in.settings.day = 2;
    basin.in.settings.month = 10;
    basin.in.settings.hour = 7;
    const int before = omp_get_max_threads();
    omp_set_num_threads(4);
    column_solver::solve_columns(basin.in, basin.diag_);
    omp_set_num_threads(before);
    const std::string log = read_file("modell_0.log");
    std::filesystem::current_path(previous);
    if (!process_zero) {
      EXPECT_EQ(log, "");
      continue;
    }
    // One line per computed cell (29 of 30), in row and column order.
    std::string expected;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (r == 1 && c == 1) continue;
        expected += solver_dumps::iteration_log_text(2, 10, 7, r, c, 120, 0).substr(0, 40);
      }
    }
    std::string heads;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) heads += line.substr(0, 40);
    EXPECT_EQ(heads, expected) << log;
  }
}

namespace {

// Where the snow model hands on no energy and finds its surface below
// freezing, that surface temperature is the heat steps' surface as it is:
// a surface colder than the pack only takes heat out of it, in every heat
// step, whether it lies above the air temperature less 13 K or that bound
// holds it. (With the freezing n-factor of 0.6 on it, a surface at -18 C
// became -10.8 C over a top layer at -12 C and warmed the pack.) Pack,
// soil and the boundary below start at -12 C; each step runs one heat
// step.
TEST(SolverSnow, SnowSurfaceColderThanThePackCoolsItInEveryHeatStep) {
  struct night {
    double air, surftemp;  // C
  };
  for (const night n : {night{-10, -18}, night{-2, -30}}) {
    SCOPED_TRACE("air " + std::to_string(n.air) + " C, surface " + std::to_string(n.surftemp) +
                 " C");
    snowy_basin basin(n.air, 0, 0);
    dry_pack(basin);
    basin.in.settings.substeps = 1;
    basin.heat.params.nf_freezing = 0.6;
    basin.heat.params.shortest_step = basin.heat.params.longest_step = 3600;
    grid2d balance(kRows, kCols, 0), surftemp(kRows, kCols, 273.16 + n.surftemp);
    basin.snow.energy_balance = balance.grid();
    basin.snow.surface_temperature = surftemp.grid();
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        for (int k = 1; k <= kSnow; ++k) basin.s_temp.stack()[r][c][k] = -12;
        for (int l = 1; l <= kLayers; ++l) basin.temperature.stack()[r][c][l] = -12;
        basin.lower.at(r, c) = -12;
      }
    }
    basin.run_snow_step();  // the layers take their thicknesses
    for (int step = 0; step < 6; ++step) {
      const double h0 = pack_enthalpy(basin, 3, 3), top0 = basin.s_temp.stack()[3][3][1];
      basin.run_snow_step();
      EXPECT_LT(pack_enthalpy(basin, 3, 3), h0) << "step " << step;
      EXPECT_LT(basin.s_temp.stack()[3][3][1], top0) << "step " << step;
    }
  }
}

// With two sub-steps in the model step, the melt grid holds the pack's net
// loss of stored water over the whole step (from its storage at the start
// of the first sub-step to the end of the last), not the last sub-step's
// only.
TEST(SolverSnow, MeltGridHoldsTheNetLossOfTheWholeStep) {
  // A pack at its melting point holding liquid up to its capacity, on
  // saturated soil, under a balance of 300 W/m2: it melts and drains in
  // every sub-step.
  const double melting = -std::pow(10.0, 1 / ((1 - 1 / 7.0) * 7)) / (1.22 * 30);
  snowy_basin basin(5, 0, 0);
  ASSERT_EQ(basin.in.settings.substeps, 2);
  grid2d balance(kRows, kCols, 300), surftemp(kRows, kCols, 273.16), kept(kRows, kCols, 0);
  basin.snow.energy_balance = balance.grid();
  basin.snow.surface_temperature = surftemp.grid();
  basin.snow.step_storage = kept.grid();
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      for (int k = 1; k <= kSnow; ++k) {
        basin.s_liquid.stack()[r][c][k] = 0.1 * basin.s_solid.stack()[r][c][k];
        basin.s_temp.stack()[r][c][k] = melting;
      }
      for (int l = 1; l <= kLayers; ++l) {
        basin.temperature.stack()[r][c][l] = melting;
        basin.theta.stack()[r][c][l] = basin.soil().theta_sat[l];
      }
      basin.lower.at(r, c) = melting;
    }
  }
  basin.run_snow_step();  // the storage grid holds the pack
  for (int step = 0; step < 3; ++step) {
    const auto at = [](int r, int c) { return static_cast<std::size_t>(r * (kCols + 1) + c); };
    std::vector<double> start(at(kRows + 1, 0), 0.0), middle(start.size(), 0.0);
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) start[at(r, c)] = basin.pack(r, c);
    }
    basin.run_snow_step();
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (basin.zone.at(r, c) == kNodata) continue;
        ASSERT_NEAR(basin.melt.at(r, c), std::max(0.0, start[at(r, c)] - basin.pack(r, c)), 1e-9)
            << "row " << r << " col " << c << " step " << step;
      }
    }
    // Both sub-steps melted: the step lost more than its last sub-step.
    EXPECT_GT(basin.melt.at(3, 3), 1.0) << "step " << step;
  }
}

}  // namespace
