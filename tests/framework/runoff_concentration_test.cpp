// Runoff concentration: travel-time zones and the linear storages, checked
// against the exact discrete linear reservoir and hand-worked zone cases.
#include "framework/runoff_concentration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr double kNodata = -9999;

// One subbasin with the given zone count, built as the soil model builds
// it: cells booked by travel time (weight 1), shares, cumulative pre-fill.
struct subbasin {
  flow_time_zones zones;
  runoff_set runoff;
  concentration_inputs in;

  subbasin(const std::vector<int>& cell_zones, int tracers = 0, int substeps = 1) {
    int z = 1;
    for (int t : cell_zones) z = std::max(z, t);
    zones.allocate(tracers, {0, z});
    for (int t : cell_zones) {
      zones.direct(0, 1)[t].n += 1;
      zones.direct(0, 1)[t].RelCellSum += 1;
      zones.interflow(0, 1)[t].n += 1;
      zones.interflow(0, 1)[t].RelCellSum += 1;
    }
    zones.set_shares(1);
    zones.direct(0, 1)[1].n = 0;
    zones.prefill(1, substeps);
    runoff.allocate(tracers, 1);
  }
  // One model step: advance, every cell books `runoff_mm(cell)` per
  // sub-step, then the outlet values.
  template <typename F>
  void step(const std::vector<int>& cell_zones, F runoff_mm, int substeps = 1) {
    zones.advance();
    for (int i = 1; i <= substeps; ++i) {
      for (std::size_t c = 0; c < cell_zones.size(); ++c) {
        const double q = runoff_mm(c);
        zones.book_water(1, cell_zones[c], q, 0, 1, 0, substeps);
      }
    }
    concentrate_subbasin(zones, runoff, 1, in);
  }
};

TEST(TravelTimeZone, ConvertsSecondsToWholeSteps) {
  struct row {
    double seconds;
    int zone;
    bool invalid;
  } const rows[] = {{0, 1, false},      {1, 1, false},       {3600, 1, false}, {3601, 2, false},
                    {7200, 2, false},   {36000, 10, false},  {-5, 1, true},    {kNodata, 1, true},
                    // More steps than the zones may have: 0, for the caller to refuse.
                    {5000 * 3600.0, 5000, false}, {5000 * 3600.0 + 1, 0, false},
                    {1e9, 0, false},    {1e20, 0, false},    {2147483648.0 * 3600, 0, false}};
  for (const row& r : rows) {
    bool invalid = false;
    EXPECT_EQ(travel_time_zone(r.seconds, 60, kNodata, &invalid), r.zone) << r.seconds;
    EXPECT_EQ(invalid, r.invalid) << r.seconds;
  }
}

// Exact discrete linear reservoir, k = 10 h, hourly steps.
TEST(LinearStorage, FillsAndDrainsAsTheExactDiscreteReservoir) {
  const std::vector<int> one_cell{1};
  subbasin fill(one_cell);
  fill.in.kelsqd = 600;
  fill.in.kelsqi = 600;
  for (int i = 0; i < 24; ++i) fill.step(one_cell, [](std::size_t) { return 1.0; });
  EXPECT_NEAR(fill.runoff.QDd[0][1], 1 - std::exp(-2.4), 1e-12);
  EXPECT_NEAR(fill.runoff.QDd[0][1], 0.909282, 1e-6);
  EXPECT_DOUBLE_EQ(fill.runoff.QD[0][1], 1.0);

  subbasin drain(one_cell);
  drain.in.kelsqd = 600;
  drain.runoff.QDd[0][1] = 1;
  for (int i = 0; i < 24; ++i) drain.step(one_cell, [](std::size_t) { return 0.0; });
  EXPECT_NEAR(drain.runoff.QDd[0][1], 0.090718, 1e-6);
}

TEST(LinearStorage, ImpulseLeavesAsGeometricSeriesAfterItsTravelTime) {
  // One cell three steps from the outlet forms 1 mm in step 1 only.
  const std::vector<int> cell{3};
  subbasin b(cell);
  b.in.kelsqd = 600;
  const double a = std::exp(-0.1);
  std::vector<double> out;
  for (int step = 1; step <= 8; ++step) {
    b.step(cell, [&](std::size_t) { return step == 1 ? 1.0 : 0.0; });
    out.push_back(b.runoff.QDd[0][1]);
  }
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 0.0);
  for (int n = 0; n <= 5; ++n) EXPECT_NEAR(out[2 + n], (1 - a) * std::pow(a, n), 1e-14) << n;
}

TEST(LinearStorage, SmallConstantPassesInflowAndSurfaceRoutingPassesItExactly) {
  const std::vector<int> cell{1};
  subbasin small(cell);
  small.in.kelsqd = small.in.kelsqi = 1e-3;  // minutes, against a step of 60
  subbasin routed(cell);
  routed.in.kelsqd = routed.in.kelsqi = 600;
  routed.in.surface_routing = true;
  for (double q : {3.0, 0.0, 7.5}) {
    small.step(cell, [&](std::size_t) { return q; });
    routed.step(cell, [&](std::size_t) { return q; });
    EXPECT_NEAR(small.runoff.QDd[0][1], q, 1e-12);
    EXPECT_EQ(routed.runoff.QDd[0][1], routed.runoff.QD[0][1]);
    EXPECT_EQ(routed.runoff.QIi[0][1], routed.runoff.QI[0][1]);
  }
}

// Six cells one step and four cells two steps from the outlet, 10 mm per
// step from every cell: the first step delivers 6 mm whatever the sub-step
// count and the number of processes that hold the cells.
TEST(FlowTimeZones, PrefilledZonesDeliverSixOfTenMillimetresInTheFirstStep) {
  const std::vector<int> cells{1, 1, 1, 1, 1, 1, 2, 2, 2, 2};
  for (int substeps : {1, 2, 4}) {
    subbasin b(cells, 0, substeps);
    b.in.kelsqd = 1e-9;
    const double per_substep = 10.0 / substeps;
    b.step(cells, [&](std::size_t) { return per_substep; }, substeps);
    EXPECT_NEAR(b.runoff.QD[0][1], 6.0, 1e-12) << substeps;
    b.step(cells, [&](std::size_t) { return per_substep; }, substeps);
    EXPECT_NEAR(b.runoff.QD[0][1], 10.0, 1e-12) << substeps;
  }

  // Two processes: the first holds the first five cells and pre-fills, the
  // second starts its transit zones empty; zone 1 is summed to the first.
  for (int substeps : {1, 2}) {
    subbasin p0(cells, 0, substeps);
    subbasin p1(cells, 0, substeps);
    p1.zones.clear_transit(1);
    for (int step = 1; step <= 3; ++step) {
      p0.zones.advance();
      p1.zones.advance();
      for (int i = 1; i <= substeps; ++i) {
        for (std::size_t c = 0; c < cells.size(); ++c) {
          (c < 5 ? p0 : p1).zones.book_water(1, cells[c], 10.0 / substeps, 0, 1, 0, substeps);
        }
      }
      zoneFZT summed = p0.zones.direct(0, 1)[1];
      summed.sx += p1.zones.direct(0, 1)[1].sx;
      summed.RelCellSum += p1.zones.direct(0, 1)[1].RelCellSum;
      EXPECT_NEAR(summed.sx / summed.RelCellSum, step == 1 ? 6.0 : 10.0, 1e-12);
    }
  }
}

TEST(FlowTimeZones, DeliveredPlusInTransitEqualsProducedOverTheFirstSteps) {
  // Travel times 1..4, weights 1; constant 2 mm per step from every cell.
  const std::vector<int> cells{1, 2, 2, 3, 4, 4, 4};
  subbasin b(cells);
  b.in.kelsqd = 1e-9;
  double delivered = 0;
  for (int step = 1; step <= 4; ++step) {
    b.step(cells, [](std::size_t) { return 2.0; });
    // Outlet values are depths over the subbasin's weight (7 cells).
    delivered += b.runoff.QD[0][1] * 7;
    const double transit = b.zones.water_in_transit_direct(1) - b.zones.direct(0, 1)[1].sx;
    EXPECT_NEAR(delivered + transit, 2.0 * 7 * step, 1e-12) << step;
  }
}

TEST(FlowTimeZones, GlacierFractionAddsWeightWithoutRunoff) {
  flow_time_zones z;
  z.allocate(0, {0, 1});
  z.book_water(1, 1, 4.0, 2.0, 1.0, 0.25, 1);
  EXPECT_DOUBLE_EQ(z.direct(0, 1)[1].n, 1.0);
  EXPECT_DOUBLE_EQ(z.direct(0, 1)[1].RelCellSum, 1.0);
  EXPECT_DOUBLE_EQ(z.direct(0, 1)[1].sx, 3.0);
  EXPECT_DOUBLE_EQ(z.interflow(0, 1)[1].sx, 1.5);
  z.book_water(1, 1, 4.0, 2.0, 2.0, 1.0, 3);  // fully glacierized, weight 2
  EXPECT_DOUBLE_EQ(z.direct(0, 1)[1].RelCellSum, 3.0);
  EXPECT_DOUBLE_EQ(z.direct(0, 1)[1].sx, 3.0);
}

TEST(FlowTimeZones, AdvanceMovesContentsAndEmptiesTheLastZone) {
  flow_time_zones z;
  z.allocate(0, {0, 1, 3});
  z.set_single_zone_shares();
  z.direct(0, 1)[1].sx = 5;  // a single zone is emptied
  for (int k = 1; k <= 3; ++k) z.direct(0, 2)[k] = {double(k), 10.0 * k, double(k), 0.1 * k, 100.0 * k};
  z.advance();
  EXPECT_EQ(z.direct(0, 1)[1].sx, 0.0);
  EXPECT_EQ(z.direct(0, 1)[1].rel, 1.0);
  EXPECT_EQ(z.direct(0, 2)[1].sx, 20.0);
  EXPECT_EQ(z.direct(0, 2)[2].RelCellSum, 300.0);
  EXPECT_EQ(z.direct(0, 2)[3].n, 0.0);
  EXPECT_EQ(z.direct(0, 2)[1].zonenwert, 1.0);  // zone number and share stay
  EXPECT_DOUBLE_EQ(z.direct(0, 2)[1].rel, 0.1);
}

TEST(RunoffConcentration, TracerConcentrationsThroughTheStorages) {
  // A conservative tracer of concentration 3 in the runoff leaves the
  // storage at 3; with no flow the concentration is 0, never a 0/0.
  const std::vector<int> cell{1};
  subbasin b(cell, 1);
  b.in.kelsqd = 600;
  for (int step = 1; step <= 5; ++step) {
    b.zones.advance();
    b.zones.book_water(1, 1, 2.0, 0.0, 1, 0, 1);
    b.zones.book_tracer(1, 1, 1, 2.0, 3.0, 0.0, 0.0, 1, 1, true);
    concentrate_subbasin(b.zones, b.runoff, 1, b.in);
    EXPECT_NEAR(b.runoff.QDd[1][1], 3.0, 1e-12);
    EXPECT_EQ(b.runoff.QIi[1][1], 0.0);
    EXPECT_FALSE(std::isnan(b.runoff.QI[1][1]));
  }
  // An amount tracer books the amount carried: value / water weight is
  // again the concentration.
  flow_time_zones z;
  z.allocate(1, {0, 1});
  z.book_tracer(1, 1, 1, 2.0, 6.0, 0, 0, 1, 1, false);
  EXPECT_DOUBLE_EQ(z.direct(1, 1)[1].sx / z.direct(1, 1)[1].RelCellSum, 3.0);

  EXPECT_DOUBLE_EQ(total_runoff_concentration(1, 2, 1, 4, 2, 1), 2.0);
  EXPECT_EQ(total_runoff_concentration(0, 2, 0, 4, 0, 1), 0.0);
  // The glacier runoff joins the total with its own concentration: the
  // total's tracer is the sum of the shares' tracer, nothing is made for
  // the glacier water from the soil's concentration.
  EXPECT_DOUBLE_EQ(total_runoff_concentration(1, 2, 1, 4, 2, 1, 4, 0.5), 1.25);
  EXPECT_DOUBLE_EQ(total_runoff_concentration(0, 2, 0, 4, 0, 1, 3, 0.25), 0.25);
}

TEST(RunoffConcentration, BaseflowIsNeverNegativeAndGlacierRunoffIsKept) {
  const std::vector<int> cell{1};
  subbasin b(cell);
  b.in.baseflow_value = -4;
  b.in.baseflow_weight = 2;
  b.runoff.Qg[0][1] = 100;  // stale value of a subbasin without glacier
  b.step(cell, [](std::size_t) { return 1.0; });
  EXPECT_EQ(b.runoff.QBb[0][1], 0.0);
  EXPECT_DOUBLE_EQ(b.runoff.Qg[0][1], b.runoff.QDd[0][1] + b.runoff.QIi[0][1]);

  b.in.glacierized = true;
  b.in.baseflow_value = 6;
  b.runoff.Qg[0][1] = 0.5;  // this step's glacier runoff
  b.step(cell, [](std::size_t) { return 1.0; });
  EXPECT_DOUBLE_EQ(b.runoff.QBb[0][1], 3.0);
  EXPECT_DOUBLE_EQ(b.runoff.Qg[0][1], 0.5 + b.runoff.QDd[0][1] + b.runoff.QIi[0][1] + 3.0);
}

}  // namespace
