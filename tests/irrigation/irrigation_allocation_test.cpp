// Allocation of surface-water irrigation among reservoirs and rivers, on
// chains of subbasins worked out by hand.
#include <gtest/gtest.h>

#include <vector>

#include "framework/river_exchange_record.h"
#include "irrigation/irrigation_allocation.h"
#include "support/diag_capture.h"

namespace {

using irrigation::allocate_surface_water;
using irrigation::allocation_input;
using irrigation::allocation_result;

// Subbasins 1..N of a model of `km2` km²: demand (mm over the subbasin, one
// cell each, so the demand is the amount), area share, reservoir and river
// water, the subbasin each drains into.
struct Network {
  std::vector<irrigation_record> records;
  std::vector<int> downstream;
  std::vector<double> river;
  std::vector<double> reservoir;
  std::vector<river_exchange_record> exchange;

  Network(double km2, const std::vector<double>& demand, const std::vector<double>& share)
      : records(demand.size() + 1), downstream(demand.size() + 1, 0),
        river(demand.size() + 1, 0), reservoir(demand.size() + 1, 0),
        exchange(demand.size() + 1) {
    records[0].area_share = km2;
    for (std::size_t z = 1; z < records.size(); ++z) {
      records[z].zone_code = 10.0 * static_cast<double>(z);
      records[z].area_share = share[z - 1];
      records[z].weight_sum = 1;
      records[z].area_sum = 1;
      records[z].amount_sum = demand[z - 1];
    }
  }
  allocation_result run(double minutes, bool with_exchange, DiagStream* log = nullptr) {
    allocation_input in;
    in.subbasins = static_cast<int>(records.size()) - 1;
    in.records = records.data();
    in.downstream = &downstream;
    in.river = river.data();
    in.reservoir = reservoir.data();
    in.exchange = with_exchange ? exchange.data() : nullptr;
    in.step_minutes = minutes;
    return allocate_surface_water(in, log);
  }
};

TEST(IrrigationAllocation, ReservoirsCoverTheDemandWithoutShortage) {
  Network net(100, {4, 0}, {0.5, 0.5});
  net.reservoir = {0, 10, 3};
  net.river = {0, 7, 7};
  const allocation_result r = net.run(60, false);
  EXPECT_FALSE(r.shortage);
  EXPECT_EQ(net.reservoir[1], 4);  // w = D
  EXPECT_EQ(net.reservoir[2], 0);  // no demand, nothing taken
  EXPECT_EQ(net.river[1], 1);      // coverage of no remaining need
  EXPECT_EQ(net.river[2], 1);
  EXPECT_EQ(r.river_taken[1], 0);
}

TEST(IrrigationAllocation, RiverShortageOfAHeadwaterAndItsChannel) {
  // 1 → 2; only subbasin 2 irrigates: D = 5 with 3 mm of river water and no
  // reservoir. It takes K = 3 from its own river (no walk: 2 drains nowhere)
  // and its demand is covered to 3/5.
  Network net(100, {0, 5}, {0.4, 0.6});
  net.downstream = {0, 2, 0};
  net.river = {0, 8, 3};
  net.exchange[2].routing_element = 1;
  net.exchange[2].discharge = 2.0;
  net.exchange[2].catchment_area = 60;
  const allocation_result r = net.run(60, true);
  EXPECT_TRUE(r.shortage);
  EXPECT_DOUBLE_EQ(r.river_taken[2], 3);
  EXPECT_DOUBLE_EQ(net.river[2], 0.6);
  EXPECT_DOUBLE_EQ(r.scale[2], 0.6);
  EXPECT_DOUBLE_EQ(net.river[1], 1.0);  // no demand: full coverage
  // 3 mm over 60 km² in one hour: 3e-3 m × 6e7 m² / 3600 s = 50 m³/s.
  const double q = 3.0 * 100 * 0.6 / (60 * 0.06);
  EXPECT_DOUBLE_EQ(q, 50.0);
  // 2 m³/s cannot give 50: the channel is empty, in m³/s and in mm.
  EXPECT_EQ(net.exchange[2].discharge, 0);
  EXPECT_EQ(net.exchange[2].channel_values[0], 0);
}

TEST(IrrigationAllocation, WithdrawalLowersEverythingDownstreamOnce) {
  // 1 → 2 → 3; subbasin 1 takes 2 mm of its river. The river water of 2
  // and 3 drops by 2 × share1/share_d, the channels of 1, 2 and 3 lose the
  // same 2 mm over subbasin 1's area.
  Network net(50, {2, 0, 0}, {0.2, 0.3, 0.5});
  net.downstream = {0, 2, 3, 0};
  net.river = {0, 5, 4, 4};
  for (int z = 1; z <= 3; ++z) {
    net.exchange[static_cast<std::size_t>(z)].routing_element = z == 2 ? 0 : 1;
    net.exchange[static_cast<std::size_t>(z)].discharge = 100;
    net.exchange[static_cast<std::size_t>(z)].catchment_area = 40;
  }
  const allocation_result r = net.run(1440, true);
  EXPECT_DOUBLE_EQ(r.river_taken[1], 2);
  EXPECT_DOUBLE_EQ(r.scale[1], 1);
  // Coverage fractions overwrite the river water of every subbasin.
  EXPECT_DOUBLE_EQ(net.river[1], 1);
  EXPECT_DOUBLE_EQ(r.coverage[2], 1);
  // 2 mm over 10 km² in a day: 2e-3 × 1e7 / 86400 m³/s.
  const double q = 2e-3 * 1e7 / 86400;
  EXPECT_NEAR(net.exchange[1].discharge, 100 - q, 1e-12);
  EXPECT_NEAR(net.exchange[1].channel_values[0], (100 - q) * 86400 / 4e7 * 1000, 1e-9);
  EXPECT_EQ(net.exchange[2].discharge, 100);  // drains into no routing element
  EXPECT_NEAR(net.exchange[3].discharge, 100 - q, 1e-12);
  // A demand downstream sees what subbasin 1 left: 4 − 2 × 0.2 / 0.5.
  Network two(50, {2, 0, 4}, {0.2, 0.3, 0.5});
  two.downstream = {0, 2, 3, 0};
  two.river = {0, 5, 4, 4};
  const allocation_result t = two.run(60, false);
  EXPECT_DOUBLE_EQ(t.river_taken[3], 3.2);
  EXPECT_DOUBLE_EQ(two.river[3], 0.8);
  EXPECT_TRUE(t.shortage);
}


TEST(IrrigationAllocation, ReservoirAndRiverShareADemand) {
  // D = 10 with 4 mm of reservoir water and 3 mm of river water: w = 4,
  // K = 3, F = 3 / 6 = 0.5, the cells get (4 + 3) / 10 of their amounts.
  Network net(20, {10}, {1.0});
  net.reservoir = {0, 4};
  net.river = {0, 3};
  const allocation_result r = net.run(60, false);
  EXPECT_TRUE(r.shortage);
  EXPECT_EQ(net.reservoir[1], 4);
  EXPECT_DOUBLE_EQ(net.river[1], 0.5);
  EXPECT_DOUBLE_EQ(r.scale[1], 0.7);
  // A covered subbasin keeps its amounts whatever the others lack: one by
  // reservoirs alone (R = 10 ≥ D = 4), one by its river, one short.
  Network mixed(20, {4, 5, 6}, {0.3, 0.3, 0.4});
  mixed.reservoir = {0, 10, 0, 0};
  mixed.river = {0, 0, 9, 3};
  const allocation_result m = mixed.run(60, false);
  EXPECT_TRUE(m.shortage);
  EXPECT_DOUBLE_EQ(m.scale[1], 1);
  EXPECT_DOUBLE_EQ(m.scale[2], 1);
  EXPECT_DOUBLE_EQ(m.scale[3], 0.5);
  EXPECT_EQ(mixed.reservoir[1], 4);
}

TEST(IrrigationAllocation, EdgesOfTheNetwork) {
  // No demand anywhere: nothing changes but the arrays' meaning.
  Network idle(10, {0, 0}, {0.5, 0.5});
  idle.downstream = {0, 2, 0};
  idle.river = {0, 3, 3};
  idle.exchange[1].routing_element = 1;
  idle.exchange[1].discharge = 1.5;
  idle.exchange[1].channel_values[0] = 0.7;
  EXPECT_FALSE(idle.run(60, true).shortage);
  EXPECT_EQ(idle.exchange[1].discharge, 1.5);
  EXPECT_EQ(idle.exchange[1].channel_values[0], 0.7);
  // A share of 0 downstream and a catchment area of 0: no division.
  Network flat(10, {1, 0}, {0.5, 0});
  flat.downstream = {0, 2, 0};
  flat.river = {0, 3, 3};
  flat.exchange[2].routing_element = 1;
  flat.exchange[2].discharge = 100;
  flat.exchange[2].channel_values[0] = 5;
  flat.run(60, true);
  EXPECT_EQ(flat.river[2], 1);  // coverage: no demand
  EXPECT_NEAR(flat.exchange[2].discharge, 100 - 1 * 10 * 0.5 / 3.6, 1e-12);
  EXPECT_EQ(flat.exchange[2].channel_values[0], 5);
}

class IrrigationAllocationCycle : public ::testing::Test, protected DiagCapture {};

TEST_F(IrrigationAllocationCycle, ACyclicRoutingTargetIsFatal) {
  Network net(10, {1, 0, 0}, {0.3, 0.3, 0.4});
  net.downstream = {0, 2, 3, 2};  // 2 → 3 → 2
  net.river = {0, 5, 5, 5};
  expect_thrown(60, [&] { net.run(60, false, &diag_); });
  EXPECT_NE(xml().find("subbasin 10"), std::string::npos) << xml();
}

}  // namespace
