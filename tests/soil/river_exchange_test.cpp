// River exchange of one cell, the external groundwater table of one column,
// the pumping capacity, and the river-link booking of the solver, checked
// against hand calculations on the loam column of the column fixture (field
// capacity from the closed van Genuchten form at 3.45 m suction).
#include <gtest/gtest.h>

#include <vector>

#include "column_fixture.h"
#include "soil/river_exchange.h"

namespace {

using column_test::cell_grid;
using column_test::ColumnFixture;
using river_exchange::river_exchanger;

const double kFieldCapacity = column_test::theta_at(3.45);
const double kDrainable = column_test::kThetaS - kFieldCapacity;

// Five layers of 0.2 m under a surface at 0; a river 0.3 m deep (bed in
// layer 2) and 2 m wide in a 10 m cell, leakage 1e-5 1/s; subbasin code 7
// is subbasin 1.
class RiverExchangeTest : public ::testing::Test {
 protected:
  RiverExchangeTest() : f(5, 0.2) {
    f.with_river_arrays();
    depth.value = 0.3;
    width.value = 2;
    links.value = 7;
    kolmation.value = 1e-5;
    lake.value = -9999;
    pond.value = 0;
    x.grids = {depth.grid(), width.grid(), links.grid(), kolmation.grid(),
               lake.grid(),  pond.grid(),  f.gw_distance.grid()};
    x.settings.mode = 2;
    x.settings.layers = 5;
    x.settings.cell_size = 10;
    x.settings.step_seconds = 3600;
    x.settings.substeps = 1;
    x.settings.soil_table = f.soil_.data();
    codes.assign(8, 0);
    codes[7] = 1;
    x.settings.subbasin_of_code = codes.data();
    x.settings.highest_code = 7;
    x.settings.subbasin_count = 1;
    records.assign(2, river_exchange_record{});
    records[1].discharge = 0.5;
    records[1].velocity = 1;  // river water 0.5 / 1 / 2 = 0.25 m deep
    x.records = records.data();
    f.fill_theta(0.3);
    for (int k = 1; k <= 5; ++k) f.col.theta_sat[k] = column_test::kThetaS;
  }

  river_exchange_call call(int gw_layer, double dt = 3600) {
    river_exchange_call c;
    c.soil_type = 1;
    c.gw_layer = gw_layer;
    c.dt = dt;
    c.river_in = f.col.river_in;
    c.river_out = f.col.river_out;
    c.theta_max = f.col.theta_sat;
    c.theta_start = f.col.theta_old;
    c.theta_iter = f.col.theta_iter;
    c.z = f.col.geodetic_head;
    c.head = f.col.hydraulic_head;
    c.thickness = f.col.thickness;
    c.infiltration_total = &infiltration;
    c.exfiltration_total = &exfiltration;
    return c;
  }

  // A table 0.9 m below the surface (layer 5) and a bed-layer head of -2 m:
  // the river loses (0 - 0.3 + 0.25 + 2) K W A = 3.9e-4 m3/s, a rate of
  // 3.9e-6 m/s over the cell.
  river_exchange_call infiltrating() {
    f.gw_distance.value = -0.9;
    f.col.hydraulic_head[2] = -2;
    return call(5);
  }

  ColumnFixture f;
  cell_grid depth, width, links, kolmation, lake, pond;
  std::vector<int> codes;
  std::vector<river_exchange_record> records;
  river_exchanger x;
  double infiltration = -1, exfiltration = -1;
};

TEST_F(RiverExchangeTest, ExfiltrationFollowsTheHeadAboveTheBedAndTheDrainableWater) {
  // Table at -0.1 m in layer 1, bed at -0.3 m in layer 2. E = K (w0 - wb) W / A.
  const double rate = 1e-5 * 0.2 * 2 / 10;
  f.gw_distance.value = -0.1;
  f.fill_theta(column_test::kThetaS);
  const double c = column_test::kThetaS - kFieldCapacity;
  struct Case {
    double dt;
    double layer1, layer2;
  };
  // An hour: layer 1 alone can give E. A long step: each layer gives its
  // drainable water above the bed, 0.1 m * c / dt, and no more.
  for (const Case& k : {Case{3600, rate, 0}, Case{1e6, 0.1 * c / 1e6, 0.1 * c / 1e6}}) {
    SCOPED_TRACE(k.dt);
    for (int mode : {1, 2}) {
      x.settings.mode = mode;
      river_exchange_call cl = call(1, k.dt);
      x.river_exchange(cl);
      EXPECT_NEAR(f.col.river_out[1], k.layer1, 1e-15);
      EXPECT_NEAR(f.col.river_out[2], k.layer2, 1e-15);
      EXPECT_EQ(f.col.river_out[3], 0.0);
      EXPECT_NEAR(exfiltration, k.layer1 + k.layer2, 1e-15);
      EXPECT_EQ(infiltration, 0.0);
    }
  }
}

TEST_F(RiverExchangeTest, InfiltrationFillsTheBedLayerAndHandsOnTheRiverTracers) {
  x.settings.tracer_count = 2;
  records[1].channel_values[1] = 3.5;
  records[1].channel_values[2] = 0.25;
  std::vector<double> tracer(4, 0.0);
  river_exchange_call cl = infiltrating();
  cl.tracer_inflow = tracer.data();
  x.river_exchange(cl);
  EXPECT_NEAR(infiltration, 3.9e-6, 1e-15);
  EXPECT_NEAR(f.col.river_in[2], 3.9e-6, 1e-15);
  for (int k : {1, 3, 4, 5}) EXPECT_EQ(f.col.river_in[k], 0.0) << k;
  EXPECT_EQ(exfiltration, 0.0);
  EXPECT_EQ(tracer[1], 3.5);
  EXPECT_EQ(tracer[2], 0.25);

  // Nearly full layers pass the water down the bed layers to the table and
  // give back what none of them can take.
  f.fill_theta(column_test::kThetaS - 0.001);
  x.river_exchange(cl);
  const double free = 0.001 * 0.2 / 3600;
  for (int k = 2; k <= 5; ++k) EXPECT_NEAR(f.col.river_in[k], free, 1e-18) << k;
  EXPECT_NEAR(infiltration, 4 * free, 1e-18);
}

TEST_F(RiverExchangeTest, InfiltrationNeverTakesMoreThanTheReachHasLeftInTheSubstep) {
  // The reach carries 0.5 m3/s, 1800 m3 per hour; what the cells of the
  // subbasin took before in the sub-step counts against it.
  struct Case {
    int substeps;
    double taken;     // m3 booked before in the sub-step
    double expected;  // m/s over the cell
  };
  for (const Case& k : {Case{1, 0, 3.9e-6}, Case{1, 1799.5, 0.5 / 3600 / 100},
                        Case{4, 449.8, 0.2 / 3600 / 100}, Case{4, 460, 0}}) {
    SCOPED_TRACE(k.taken);
    x.settings.substeps = k.substeps;
    records[1].exchange_substep = k.taken;
    river_exchange_call cl = infiltrating();
    x.river_exchange(cl);
    EXPECT_NEAR(infiltration, k.expected, 1e-15);
  }
}

TEST_F(RiverExchangeTest, CellsOfOneSubbasinShareTheReachThroughTheirBookings) {
  x.settings.substeps = 2;
  records[1].discharge = 0.001;  // 1.8 m3 per sub-step, 3.9e-4 m3/s wanted
  river_exchange_call cl = infiltrating();
  double booked = 0;
  for (int cell = 0; cell < 3; ++cell) {
    x.river_exchange(cl);
    const double volume = infiltration * 100 * 3600;
    ASSERT_TRUE(x.book(7, volume));
    booked += volume;
  }
  EXPECT_NEAR(booked, 1.8, 1e-12);
  EXPECT_NEAR(records[1].exchange_substep, 1.8, 1e-12);
}

TEST_F(RiverExchangeTest, NoExchangeWithoutRiverOrBehindALake) {
  struct Case {
    const char* what;
    int mode;
    double depth, width;
    int lake_switch;
    double lake, pond;
  };
  const Case cases[] = {
      {"interaction 1 never infiltrates", 1, 0.3, 2, 0, -9999, 0},
      {"interaction 0", 0, 0.3, 2, 0, -9999, 0},
      {"no river depth", 2, 0, 2, 0, -9999, 0},
      {"no river width", 2, 0.3, 0, 0, -9999, 0},
      {"nodata depth", 2, -9999, 2, 0, -9999, 0},
      {"lake with a pond under flow control 1", 2, 0.3, 2, 1, 4, 1.5},
      {"lake switch 2", 2, 0.3, 2, 2, -9999, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    x.settings.mode = k.mode;
    depth.value = k.depth;
    width.value = k.width;
    x.settings.lake_switch = k.lake_switch;
    lake.value = k.lake;
    pond.value = k.pond;
    river_exchange_call cl = infiltrating();
    x.river_exchange(cl);
    EXPECT_EQ(infiltration, 0.0);
    EXPECT_EQ(exfiltration, 0.0);
    for (int l = 1; l <= 5; ++l) EXPECT_EQ(f.col.river_in[l], 0.0);
  }
  // A lake whose pond is below 1 mm exchanges under flow control 1.
  x.settings.mode = 2;
  depth.value = 0.3;
  width.value = 2;
  lake.value = 4;
  pond.value = 0.5;
  x.settings.lake_switch = 1;
  river_exchange_call cl = infiltrating();
  x.river_exchange(cl);
  EXPECT_GT(infiltration, 0.0);
}

TEST(RiverLinkCodes, ValidCodesNameASubbasinAndOnlyThoseBook) {
  // Subbasin codes 10, 20, 30 are subbasins 1..3; 25 is none of them.
  std::vector<int> codes(31, 0);
  codes[10] = 1;
  codes[20] = 2;
  codes[30] = 3;
  std::vector<river_exchange_record> records(4);
  river_exchanger x;
  x.settings.subbasin_of_code = codes.data();
  x.settings.highest_code = 30;
  x.settings.subbasin_count = 3;
  x.records = records.data();
  EXPECT_EQ(x.record_of(30), 3);
  EXPECT_EQ(x.record_of(10.7), 1);  // the integer part of the grid value
  for (double invalid : {0.0, 25.0, 31.0, -9999.0}) {
    EXPECT_EQ(x.record_of(invalid), -1) << invalid;
    EXPECT_FALSE(x.book(invalid, 1.0)) << invalid;
  }
  EXPECT_TRUE(x.book(20, 2.5));
  EXPECT_EQ(records[2].exchange_substep, 2.5);
}

TEST(RiverLinkCodes, LinkSharesSplitASubbasinByCells) {
  // Codes 1 and 2 drain into subbasin 1 (3 and 1 cells), code 3 alone into 2.
  const std::vector<int> map{0, 1, 1, 2};
  const std::vector<double> share = river_exchange::link_shares({0, 3, 1, 5}, map.data(), 3);
  EXPECT_DOUBLE_EQ(share[1], 0.75);
  EXPECT_DOUBLE_EQ(share[2], 0.25);
  EXPECT_DOUBLE_EQ(share[3], 1.0);
}

// Three layers of 1 m: z = 0, -1, -2, -3.
class ExternalTableTest : public ::testing::Test {
 protected:
  ExternalTableTest() : f(3, 1.0) { theta = {0, 0.3, 0.3, 0.3}; }
  river_exchange::external_table_result apply(int g, double w0, double d) {
    return river_exchange::apply_external_table(f.soil(), theta.data(), f.col.geodetic_head.zero(),
                                                3, g, w0, d);
  }
  ColumnFixture f;
  std::vector<double> theta;
};

TEST_F(ExternalTableTest, AFallingTableDrainsTheLayersItLeaves) {
  struct Case {
    double w0, d;
    int layer;
    double table, drained;  // m of water, in units of the drainable porosity
  };
  const Case cases[] = {
      {-0.2, -0.7, 1, -0.7, 0.5},  // within layer 1
      {-0.5, -2.5, 3, -2.5, 2.0},  // 0.5 of layer 1, all of 2, 0.5 of 3
      {-0.5, -5.0, 3, -3.0, 2.5},  // below the column: its bottom instead
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.d);
    theta = {0, 0.3, 0.3, 0.3};
    const auto moved = apply(1, k.w0, k.d);
    EXPECT_EQ(moved.layer, k.layer);
    EXPECT_DOUBLE_EQ(moved.table, k.table);
    EXPECT_NEAR(1000 * moved.volume, -1000 * k.drained * kDrainable, 1e-9);
    double lost = 0;
    for (int l = 1; l <= 3; ++l) lost += 0.3 - theta[static_cast<std::size_t>(l)];
    EXPECT_NEAR(lost, k.drained * kDrainable, 1e-12);
  }
}

TEST_F(ExternalTableTest, ARisingTableFillsTheLayersToSaturation) {
  // From layer 3 (-2.5) up to -0.5 in layer 1: layers 3 and 2 fill, layer 1
  // fills below the new table.
  const double free = column_test::kThetaS - 0.3;
  const auto moved = apply(3, -2.5, -0.5);
  EXPECT_EQ(moved.layer, 1);
  EXPECT_NEAR(moved.volume, 2.5 * free, 1e-12);
  EXPECT_NEAR(theta[3], column_test::kThetaS, 1e-12);
  EXPECT_NEAR(theta[2], column_test::kThetaS, 1e-12);
  EXPECT_NEAR(theta[1], 0.3 + 0.5 * free, 1e-12);

  // An unchanged table moves nothing.
  theta = {0, 0.3, 0.3, 0.3};
  const auto same = apply(2, -1.5, -1.5);
  EXPECT_EQ(same.volume, 0.0);
  EXPECT_EQ(same.layer, 2);
  EXPECT_EQ(theta, (std::vector<double>{0, 0.3, 0.3, 0.3}));
}

TEST_F(ExternalTableTest, PumpingCapacityIsTheDrainableWaterAboveTheDeepestLayer) {
  EXPECT_NEAR(river_exchange::max_pumping(f.soil(), 3, 1), 2000 * kDrainable, 1e-9);
  EXPECT_NEAR(river_exchange::max_pumping(f.soil(), 3, 2), 1000 * kDrainable, 1e-9);
  EXPECT_EQ(river_exchange::max_pumping(f.soil(), 3, 3), 0.0);
}

}  // namespace
