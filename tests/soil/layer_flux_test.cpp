// Darcy fluxes, heads and boundary conductivities of the soil column against
// Darcy's law and the closed-form van Genuchten-Mualem loam; interflow, tile
// drainage, permafrost and the clay layer; the limit that keeps two heads
// from crossing within a step.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/soil/column_fixture.h"

using namespace column_test;
using hydraulics::layer_flux_inputs;
using hydraulics::layer_range;

namespace {

TEST(DarcyFlux, SignsFollowTheHeadOrder) {
  struct Case {
    double h_upper, h_lower, expected;
  };
  // K 2, mean distance (0.1 + 0.3) / 2 = 0.2: q = -2 (Ha - Hb) / 0.2.
  const Case cases[] = {
      {1.0, 1.0, 0.0},     // equal heads: no flow
      {1.0, 0.5, -5.0},    // head falls with depth: downward (negative)
      {0.5, 1.0, 5.0},     // head rises with depth: upward
      {-1.0, -0.5, 5.0},   // negative heads, rising with depth: upward
      {-0.5, -1.0, -5.0},  // negative heads, falling with depth: downward
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(hydraulics::darcy_flux(2.0, c.h_upper, c.h_lower, 0.1, 0.3), c.expected)
        << c.h_upper << " over " << c.h_lower;
  }
  // Equal suctions: the head difference is the distance of the mids, q = -K.
  EXPECT_DOUBLE_EQ(hydraulics::darcy_flux(3e-6, -0.05 - 0.4, -0.25 - 0.4, 0.1, 0.3), -3e-6);
}

class LayerFluxTest : public ::testing::Test, public ColumnFixture {
 protected:
  LayerFluxTest() : ColumnFixture(4, 0.1) {}
};

// The looked-up relative conductivity equals Mualem's closed form at the
// suctions of the table and stays within the spread of the bracketing nodes
// in between; the unit-gradient flux of a uniform pair is -Ks Kr.
TEST_F(LayerFluxTest, ConductivityAndUnitGradientFluxFollowVanGenuchtenMualem) {
  const auto& nodes = HydraulicTable::kSuctions;
  for (int i = 2; i < HydraulicTable::kLast - 1; ++i) {
    const double at_node = theta_at(nodes[i]);
    EXPECT_NEAR(hydraulics::relative_conductivity(ctx, 1, 2, at_node, 1.0),
                mualem(effective_saturation(nodes[i])), 1e-12)
        << "psi " << nodes[i];
    const double between = (at_node + theta_at(nodes[i + 1])) / 2;
    const double kr_wet = mualem(effective_saturation(nodes[i]));
    const double kr_dry = mualem(effective_saturation(nodes[i + 1]));
    const double closed = mualem((between - kThetaR) / (kThetaS - kThetaR));
    EXPECT_NEAR(hydraulics::relative_conductivity(ctx, 1, 2, between, 1.0), closed,
                kr_wet - kr_dry)
        << "between psi " << nodes[i] << " and " << nodes[i + 1];
  }

  // A uniform column with equal suctions has a unit head gradient.
  for (double psi : {0.1, 0.3, 1.2}) {  // suctions of the table: exact lookups
    const double theta = theta_at(psi);
    fill_theta(theta);
    gw_layer.value = 4;
    hydraulics::update_heads(ctx, cell, step, true, col);
    river_totals river;
    hydraulics::compute_layer_fluxes(ctx, cell, step, {}, col, river);
    const double closed = -kKs * mualem(effective_saturation(psi));
    EXPECT_NEAR(col.q_down[1], closed, 1e-9 * std::fabs(closed)) << "psi " << psi;
    EXPECT_NEAR(col.q_down[2], closed, 1e-9 * std::fabs(closed)) << "psi " << psi;
  }
}

// Heads above, in and below the groundwater layer; the start suctions only
// when asked; layers beyond the active range untouched.
TEST_F(LayerFluxTest, HeadsAroundTheGroundwaterLayer) {
  ColumnFixture c(8, 0.1);
  c.fill_theta(0.3);
  for (int i = 5; i <= 8; ++i) c.col.theta_old[i] = c.col.theta_iter[i] = kThetaS;
  c.gw_layer.value = 4;
  c.gw_distance.value = -0.35;  // within layer 4 (0.3 .. 0.4 below the surface)
  for (int i = 1; i <= 8; ++i) c.col.hydraulic_head[i] = 99;
  c.col.theta_iter[1] = 0.25;
  const double mean = hydraulics::update_heads(c.ctx, c.cell, c.step, true, c.col);

  const double psi03 = c.soil().suction_from_theta(1, 0.3);
  const double psi025 = c.soil().suction_from_theta(1, 0.25);
  EXPECT_DOUBLE_EQ(c.col.suction_old[1], psi03);
  EXPECT_DOUBLE_EQ(c.col.hydraulic_head[1], -0.05 - (psi025 + psi03) / 2);
  EXPECT_DOUBLE_EQ(c.col.hydraulic_head[3], -0.25 - psi03);
  EXPECT_DOUBLE_EQ(c.col.hydraulic_head[4], -0.35);  // the table's elevation
  // Below: the table's head, which lies above the saturated mids.
  EXPECT_DOUBLE_EQ(c.col.hydraulic_head[5], -0.35);
  EXPECT_DOUBLE_EQ(c.col.hydraulic_head[6], -0.35);
  EXPECT_DOUBLE_EQ(c.col.hydraulic_head[7], 99);  // beyond g + 2
  EXPECT_DOUBLE_EQ(mean, 0.0);                    // of layer 6, saturated

  // A table outside the groundwater layer gives it its own head; a later
  // pass without start suctions keeps them.
  c.gw_distance.value = -0.2;
  c.col.suction_old[2] = 7;
  hydraulics::update_heads(c.ctx, c.cell, c.step, false, c.col);
  EXPECT_DOUBLE_EQ(c.col.hydraulic_head[4], -0.35 - psi03);
  EXPECT_DOUBLE_EQ(c.col.hydraulic_head[2], -0.15 - (psi03 + 7) / 2);
  EXPECT_DOUBLE_EQ(c.col.hydraulic_head[5], -0.45);  // mid above the head of layer 4

  // River inflow into layers 5 and 6 carries the range two layers further
  // down; the bottom layer's head is computed too.
  c.with_river_arrays();
  c.col.river_in[5] = c.col.river_in[6] = 1e-7;
  hydraulics::update_heads(c.ctx, c.cell, c.step, false, c.col);
  EXPECT_DOUBLE_EQ(c.col.hydraulic_head[8], -0.75);
}

// A later pass that takes in more layers than the first (river water that
// reaches below the active ones) gives them heads from this column's own
// start contents: what the work arrays held before (from the column that the
// thread computed before) must not show.
TEST_F(LayerFluxTest, LayersTakenInByALaterPassStartFromTheirOwnContents) {
  auto heads_after_two_passes = [](bool river_from_the_start, double left_over) {
    ColumnFixture c(8, 0.1);
    c.fill_theta(theta_at(2.0));
    c.col.theta_iter[7] = theta_at(1.0);
    c.gw_layer.value = 4;
    c.gw_distance.value = -0.05;  // above layer 4: every head from suctions
    c.with_river_arrays();
    for (int i = 1; i <= 8; ++i) c.col.suction_old[i] = left_over;
    if (river_from_the_start) c.col.river_in[5] = c.col.river_in[6] = 1e-7;
    hydraulics::update_heads(c.ctx, c.cell, c.step, true, c.col);  // layers 1..6 unless river
    c.col.river_in[5] = c.col.river_in[6] = 1e-7;
    hydraulics::update_heads(c.ctx, c.cell, c.step, false, c.col);  // layers 1..8
    std::vector<double> heads;
    for (int i = 1; i <= 8; ++i) heads.push_back(c.col.hydraulic_head[i]);
    return heads;
  };
  const std::vector<double> expected = heads_after_two_passes(true, 0.0);
  for (double left_over : {0.0, 120.0}) {
    EXPECT_EQ(heads_after_two_passes(false, left_over), expected) << "left over " << left_over;
  }
}

TEST_F(LayerFluxTest, IceFactorLowersSuctionLookupsAndConductivity) {
  with_liquid_fraction();
  fill_theta(0.35);
  col.liquid_fraction[1] = 0.5;
  col.liquid_fraction[2] = 1.0;
  ctx.se_soil = 0.8;
  EXPECT_DOUBLE_EQ(hydraulics::ice_factor(ctx, col.liquid_fraction, 1), 0.6);
  EXPECT_DOUBLE_EQ(hydraulics::ice_factor(ctx, col.liquid_fraction, 2), 1.0);
  EXPECT_DOUBLE_EQ(hydraulics::ice_factor(ctx, {}, 1), 1.0);
  hydraulics::update_heads(ctx, cell, step, true, col);
  EXPECT_DOUBLE_EQ(col.suction_old[1], soil().suction_from_theta(1, 0.35 * 0.6));
  // The conductivity lookup takes the smaller of theta and the factor.
  EXPECT_DOUBLE_EQ(hydraulics::relative_conductivity(ctx, 1, 1, 0.35, 0.6),
                   soil().conductivity_from_theta(1, 1.0, 0.35));
  EXPECT_DOUBLE_EQ(hydraulics::relative_conductivity(ctx, 1, 1, 0.35, 0.2),
                   soil().conductivity_from_theta(1, 1.0, 0.2));
}

// Boundary conductivity rules: the larger value high above the table, the
// harmonic mean from layer g - 1 down, the saturated conductivity below the
// table, the maxratio limit, the clay layer and frozen ground under permafrost.
TEST_F(LayerFluxTest, BoundaryConductivityRules) {
  ColumnFixture c(6, 0.1, "maxratio = 10;");
  c.fill_theta(0.30);
  c.col.theta_old[2] = c.col.theta_iter[2] = 0.12;  // much drier than its neighbours
  c.gw_layer.value = 4;
  hydraulics::update_heads(c.ctx, c.cell, c.step, true, c.col);
  const double k30 = c.soil().conductivity_from_theta(1, 1.0, 0.30) * kKs;
  const double k12 = c.soil().conductivity_from_theta(1, 1.0, 0.12) * kKs;
  ASSERT_GT(k30, 10 * k12);
  const auto& h = c.col.hydraulic_head;
  auto expect_k = [&](int i, double k) {
    EXPECT_NEAR(c.col.q_down[i], hydraulics::darcy_flux(k, h[i], h[i + 1], 0.1, 0.1),
                1e-12 * std::fabs(c.col.q_down[i]))
        << "boundary " << i << " with g " << c.gw_layer.value;
  };
  auto harmonic = [](double a, double b) { return a * b * 0.2 / (b * 0.1 + a * 0.1); };
  river_totals river;
  hydraulics::compute_layer_fluxes(c.ctx, c.cell, c.step, {}, c.col, river);
  expect_k(1, k30);  // max of Kr(0.30) and Kr(0.12) raised to Kr(0.30) / 10
  expect_k(2, k30);
  expect_k(3, k30);  // g - 1: harmonic mean of equal values
  expect_k(4, k30);  // g
  expect_k(5, kKs);  // below the table

  c.gw_layer.value = 2;
  hydraulics::compute_layer_fluxes(c.ctx, c.cell, c.step, {}, c.col, river);
  expect_k(1, harmonic(k30, k30 / 10));
  expect_k(2, harmonic(k30 / 10, k30));
  expect_k(3, kKs);

  // Clay layer 3: Kr of the upper layer at the clay layer's content times
  // the clay conductivity, at both of its boundaries.
  c.ctx.clay_ksat = 1e-9;
  layer_flux_inputs clay;
  clay.clay_layer = 3;
  c.gw_layer.value = 6;
  hydraulics::compute_layer_fluxes(c.ctx, c.cell, c.step, clay, c.col, river);
  expect_k(2, k30 / kKs * 1e-9);
  expect_k(3, k30 / kKs * 1e-9);

  // Permafrost thawed to 0.15 m: layers 2.. conduct as frozen ground.
  cell_grid thaw;
  thaw.value = 0.15;
  c.ctx.permafrost_thaw_depth = thaw.grid();
  c.ctx.frozen_ksat = 1e-12;
  c.gw_layer.value = 1;
  hydraulics::compute_layer_fluxes(c.ctx, c.cell, c.step, {}, c.col, river);
  expect_k(1, harmonic(k30, k30 / 10 / kKs * 1e-12));
  expect_k(2, 1e-12);
  // A frozen top layer caps the water input at the frozen conductivity.
  thaw.value = 0.05;
  layer_flux_inputs input;
  input.top_flux = 1e-6;
  hydraulics::compute_layer_fluxes(c.ctx, c.cell, c.step, input, c.col, river);
  EXPECT_DOUBLE_EQ(c.col.q_down[0], -1e-12);
  // A nodata thaw depth means no permafrost.
  thaw.value = -9999;
  hydraulics::compute_layer_fluxes(c.ctx, c.cell, c.step, input, c.col, river);
  EXPECT_DOUBLE_EQ(c.col.q_down[0], -1e-6);
}

// Interflow leaves a layer that conducts better than the one below, scaled by
// the drainage density and a slope up to 1, never more than the water above
// field capacity; tile drainage adds to the drain layer; a spacing of 0 or
// nodata drains nothing.
TEST_F(LayerFluxTest, InterflowAndTileDrainage) {
  // Two horizons of two layers; layer 2 conducts better than layer 3.
  ColumnFixture c(4, 0.2, "layers = 2 2; ksat = 4e-5 1e-6;");
  ASSERT_EQ(c.soil().layer_count, 4);
  ASSERT_GT(c.soil().get_ksat()[2], c.soil().get_ksat()[3]);
  c.fill_theta(0.40);
  c.gw_layer.value = 4;
  // Equal heads: no vertical flow, so only the interflow rules act.
  for (int i = 1; i <= 4; ++i) c.col.hydraulic_head[i] = -0.5;
  std::vector<double> density = {0, 0.5};
  cell_grid slope;
  slope.value = 0.2;
  c.ctx.drainage_density = density.data();
  c.ctx.tangens_beta = slope.grid();
  c.step.dt = 3600;
  river_totals river;
  hydraulics::compute_layer_fluxes(c.ctx, c.cell, c.step, {}, c.col, river);
  EXPECT_EQ(c.col.q_down[1], 0.0);
  const double kr = c.soil().conductivity_from_theta(2, 1.0, 0.40);
  const double ks2 = c.soil().get_ksat()[2];
  EXPECT_DOUBLE_EQ(c.col.interflow[2], kr * ks2 * 0.2 * 0.5 * 0.2);
  EXPECT_DOUBLE_EQ(c.col.interflow[1], 0.0);  // equal conductivity below
  slope.value = 1.5;  // steeper than 1: not multiplied
  hydraulics::compute_layer_fluxes(c.ctx, c.cell, c.step, {}, c.col, river);
  const double unsloped = kr * ks2 * 0.2 * 0.5;
  EXPECT_DOUBLE_EQ(c.col.interflow[2], unsloped);

  // Never more than the drainable water over the step.
  c.step.dt = 1e7;
  const double fc = c.soil().theta_from_suction(2, 3.45);
  hydraulics::compute_layer_fluxes(c.ctx, c.cell, c.step, {}, c.col, river);
  EXPECT_DOUBLE_EQ(c.col.interflow[2], (0.40 - fc) * 0.2 / 1e7);

  // Tile drains in layer 1 spaced 20 m on a 100 m cell.
  c.step.dt = 3600;
  cell_grid drain_layer;
  drain_layer.value = 1;
  c.ctx.drainage_level = drain_layer.grid();
  c.ctx.cell_size = 100;
  layer_flux_inputs in;
  in.drain_spacing = 20;
  const double kr1 = c.soil().conductivity_from_theta(1, 1.0, 0.40);
  const double tile = 2 * kr1 * c.soil().get_ksat()[1] * 0.2 * 100 / 400;
  EXPECT_DOUBLE_EQ(hydraulics::compute_layer_fluxes(c.ctx, c.cell, c.step, in, c.col, river), tile);
  EXPECT_DOUBLE_EQ(c.col.interflow[1], tile);
  for (double spacing : {0.0, -5.0, -9999.0}) {
    in.drain_spacing = spacing;
    EXPECT_EQ(hydraulics::compute_layer_fluxes(c.ctx, c.cell, c.step, in, c.col, river), 0.0)
        << "spacing " << spacing;
    EXPECT_EQ(c.col.interflow[1], 0.0);
  }
  // Below field-capacity suction at the lower boundary: no interflow.
  c.col.hydraulic_head[2] = c.col.geodetic_head[2] - 3.5;
  hydraulics::compute_layer_fluxes(c.ctx, c.cell, c.step, {}, c.col, river);
  EXPECT_EQ(c.col.interflow[2], 0.0);
}

// With the groundwater flow model the river exchange runs once per call,
// before the fluxes, with the cell's groundwater layer and the river totals.
TEST_F(LayerFluxTest, RiverExchangeRunsWithTheGroundwaterFlowModel) {
  struct stub : river_exchange_hook {
    mutable int calls = 0;
    mutable int gw_layer = 0;
    void river_exchange(river_exchange_call& call) const override {
      ++calls;
      gw_layer = call.gw_layer;
      call.river_in[3] = 2e-7;
      *call.infiltration_total += 2e-7;
    }
  } hook;
  with_river_arrays();
  fill_theta(0.3);
  gw_layer.value = 2;
  ctx.river = &hook;
  river_totals river;
  hydraulics::compute_layer_fluxes(ctx, cell, step, {}, col, river);
  EXPECT_EQ(hook.calls, 0);  // groundwater flow model off
  ctx.groundwater_flow = true;
  hydraulics::compute_layer_fluxes(ctx, cell, step, {}, col, river);
  EXPECT_EQ(hook.calls, 1);
  EXPECT_EQ(hook.gw_layer, 2);
  EXPECT_DOUBLE_EQ(river.infiltration, 2e-7);
  // River inflow into layer 3 widens the flux range to boundary 3 (n - 1).
  const layer_range r = hydraulics::flux_boundaries(ctx, step, 2, col);
  EXPECT_EQ(r.first, 1);
  EXPECT_EQ(r.last, 3);
}

// ---- limit_layer_flux ----

class LimitFluxTest : public ::testing::Test, public ColumnFixture {
 protected:
  LimitFluxTest() : ColumnFixture(3, 0.1) {}
  double heads_gap(double theta_j, double theta_b, double q_above, double q, double q_below) {
    const double a = theta_j + (q - col.interflow[1] - q_above) * step.dt / 0.1;
    const double b = theta_b + (q_below - col.interflow[2] - q) * step.dt / 0.1;
    return (-0.15 - soil().suction_from_theta(2, b)) - (-0.05 - soil().suction_from_theta(1, a));
  }
};

TEST_F(LimitFluxTest, FluxThatKeepsHeadsInOrderIsKept) {
  col.hydraulic_head[1] = -0.05 - soil().suction_from_theta(1, 0.30);
  col.hydraulic_head[2] = -0.15 - soil().suction_from_theta(2, 0.30);
  EXPECT_DOUBLE_EQ(hydraulics::limit_layer_flux(ctx, cell, 1, 0.30, 0.30, 0, -1e-4, 0, 1, col),
                   -1e-4);
}

// A flux large enough to invert the heads within the step is bisected with
// the interflow of the upper layer until the heads meet within 1 mm.
TEST_F(LimitFluxTest, CrossingHeadsAreBisectedTogetherWithTheInterflow) {
  // Wet layer over dry layer: downward flow (H1 > H2).
  col.hydraulic_head[1] = -0.05 - soil().suction_from_theta(1, 0.38);
  col.hydraulic_head[2] = -0.15 - soil().suction_from_theta(2, 0.20);
  col.interflow[1] = 0.004;
  const double q0 = -0.05;  // would move 0.05 of content in one step
  ASSERT_GT(heads_gap(0.38, 0.20, 0, q0, 0), 0.001);
  const double q = hydraulics::limit_layer_flux(ctx, cell, 1, 0.38, 0.20, 0, q0, 0, 1, col);
  EXPECT_LT(std::fabs(q), std::fabs(q0));
  EXPECT_LT(q, 0.0);
  EXPECT_LE(std::fabs(heads_gap(0.38, 0.20, 0, q, 0)), 0.001);
  // The interflow moved on the same scale as the flux.
  EXPECT_NEAR(col.interflow[1] / 0.004, q / q0, 1e-12);

  // Equal old heads never start the bisection.
  col.interflow[1] = 0.004;
  col.hydraulic_head[2] = col.hydraulic_head[1];
  EXPECT_DOUBLE_EQ(hydraulics::limit_layer_flux(ctx, cell, 1, 0.38, 0.20, 0, q0, 0, 1, col), q0);
}

// Over a table of wet and dry layer pairs, fluxes in both directions and
// with and without interflow, a limited flux keeps its sign and shrinks with
// the interflow on one scale, and either the new heads meet within 1 mm in
// the old order or (when no share of the flux can uncross them) the flux
// is 2^-51 of itself.
TEST_F(LimitFluxTest, LimitedFluxesMeetWithinTheToleranceOverATableOfStates) {
  int limited = 0;
  for (const double theta_j : {0.1, 0.2, 0.3, 0.38, 0.42}) {
    for (const double theta_b : {0.09, 0.2, 0.3, 0.4}) {
      for (const double q0 : {-0.08, -0.01, -0.001, 0.001, 0.01, 0.05}) {
        for (const double interflow : {0.0, 0.003}) {
          SCOPED_TRACE(testing::Message() << theta_j << " " << theta_b << " " << q0 << " "
                                          << interflow);
          col.theta_sat[1] = kThetaS;
          col.hydraulic_head[1] = -0.05 - soil().suction_from_theta(1, theta_j);
          col.hydraulic_head[2] = -0.15 - soil().suction_from_theta(2, theta_b);
          col.interflow[1] = interflow;
          const double gap0 = heads_gap(theta_j, theta_b, 0, q0, 0);
          const double order = col.hydraulic_head[1] > col.hydraulic_head[2] ? 1.0 : -1.0;
          const double q = hydraulics::limit_layer_flux(ctx, cell, 1, theta_j, theta_b, 0, q0, 0, 1, col);
          // Only fluxes that cross the heads and are not cut to the free pore
          // volume first.
          if (!(order * gap0 > 0.001) || (q0 > 0 && theta_j + (q0 - interflow) / 0.1 > kThetaS)) {
            continue;
          }
          ++limited;
          ASSERT_GT(q / q0, 0.0);
          ASSERT_LE(q / q0, 1.0);
          if (interflow > 0) ASSERT_NEAR(col.interflow[1] / interflow, q / q0, 1e-12);
          const double gap = order * heads_gap(theta_j, theta_b, 0, q, 0);
          if (q != std::ldexp(q0, -51)) {
            ASSERT_LE(std::fabs(gap), 0.001) << q;
          } else {
            ASSERT_GT(gap, 0.001);
          }
        }
      }
    }
  }
  EXPECT_GT(limited, 20);
}

// New heads 0.001 apart in the wrong order count as not crossed; a little
// more starts the bisection (which here cannot uncross them, so the flux
// shrinks to nearly 0 in 51 steps).
TEST_F(LimitFluxTest, HeadDifferenceOfExactlyOneMillimetreIsNotCrossed) {
  // Upper layer dry (suction 150 m), lower saturated (0): H'1 = mid1 - 150,
  // H'2 = mid2. mid1 = 150.5 gives H'1 = 0.5; mid2 = 0.5 + 0.001 exactly.
  auto place = [&](double gap) {
    const double mid2 = 0.5 + gap;
    col.geodetic_head[0] = 300.0;
    col.geodetic_head[1] = 1.0;
    col.geodetic_head[2] = 2 * mid2 - 1.0;
    col.geodetic_head[3] = col.geodetic_head[2] - 0.1;
    ASSERT_EQ((col.geodetic_head[1] + col.geodetic_head[2]) / 2, mid2);
  };
  col.theta_sat[1] = kThetaS;
  col.hydraulic_head[1] = 10;  // old order: H1 > H2
  col.hydraulic_head[2] = 0;
  const double q0 = 1e-12;  // too small to change either content
  place(0.001);
  EXPECT_DOUBLE_EQ(hydraulics::limit_layer_flux(ctx, cell, 1, 0.05, kThetaS, 0, q0, 0, 1, col), q0);
  place(0.0011);
  const double q = hydraulics::limit_layer_flux(ctx, cell, 1, 0.05, kThetaS, 0, q0, 0, 1, col);
  // Always still crossed: 51 steps downward leave q0 / 2^51.
  EXPECT_DOUBLE_EQ(q, std::ldexp(q0, -51));
}

// Water rising into a layer that it would over-fill is cut to the free pore
// volume; when the flux alone fits, the over-fill comes from above and the
// rising flux stops.
TEST_F(LimitFluxTest, RisingFluxIsCutToTheFreePoreVolume) {
  col.hydraulic_head[1] = 1;  // equal old heads: no bisection
  col.hydraulic_head[2] = 1;
  col.theta_sat[1] = kThetaS;
  // a' = 0.40 + 0.006 / 0.1 = 0.46 > 0.43: D = 0.003 / 0.006 = 0.5.
  EXPECT_NEAR(hydraulics::limit_layer_flux(ctx, cell, 1, 0.40, 0.30, 0, 0.006, 0, 1, col), 0.003,
              1e-15);
  // Inflow from above over-fills it although the flux alone fits (D = 1.5).
  EXPECT_EQ(hydraulics::limit_layer_flux(ctx, cell, 1, 0.40, 0.30, -0.005, 0.002, 0, 1, col), 0.0);
}

}  // namespace

namespace {

// With two snow layers on top (positions -1 and 0) the snow-properties
// record serves positions <= 0 at position + 2 with the snow effectiveness;
// no water rises from the soil into the snow pack.
TEST(SnowLayers, SnowRecordAboveTheSoilAndNoRiseIntoTheSnow) {
  ColumnFixture c(3, 0.1, "", 2);
  SoilRecord snow;
  snow.init(2);
  snow.parse_multiple_horizons(c.diag_,
                               "2 snow { method = MultipleHorizons; layers = 2; thickness = 0.1; "
                               "ksat = 1e-4; theta_sat = 0.6; theta_res = 0.02; alpha = 10; "
                               "Par_n = 2; }",
                               "MultipleHorizons");
  c.ctx.snow_record = &snow;
  c.ctx.se_snow = 0.5;
  c.ctx.se_soil = 1.0;
  EXPECT_EQ(hydraulics::layer_of(c.ctx, 1, -1).record, &snow);
  EXPECT_EQ(hydraulics::layer_of(c.ctx, 1, -1).layer, 1);
  EXPECT_EQ(hydraulics::layer_of(c.ctx, 1, 0).layer, 2);
  EXPECT_EQ(hydraulics::layer_of(c.ctx, 1, 1).record, &c.soil());
  c.with_liquid_fraction();
  c.col.liquid_fraction[0] = 0.2;
  c.col.liquid_fraction[1] = 0.2;
  EXPECT_DOUBLE_EQ(hydraulics::ice_factor(c.ctx, c.col.liquid_fraction, 0), 0.6);
  EXPECT_DOUBLE_EQ(hydraulics::ice_factor(c.ctx, c.col.liquid_fraction, 1), 0.2);
  c.col.liquid_fraction = {};

  // Saturated snow over saturated soil, 1 m of head difference downward:
  // the larger of the saturated conductivities (the snow's) carries it.
  for (int i : {-1, 0}) {
    c.col.thickness[i] = 0.1;
    c.col.theta_sat[i] = 0.6;
    c.col.theta_old[i] = c.col.theta_iter[i] = 0.6;
  }
  c.col.geodetic_head[-2] = 0.2;
  c.col.geodetic_head[-1] = 0.1;
  c.fill_theta(kThetaS);
  c.step.above_first = -2;
  c.gw_layer.value = 3;
  c.col.hydraulic_head[-1] = 1;
  c.col.hydraulic_head[0] = 1;
  c.col.hydraulic_head[1] = 0;
  c.col.hydraulic_head[2] = -0.1;
  c.col.hydraulic_head[3] = -0.2;
  river_totals river;
  hydraulics::compute_layer_fluxes(c.ctx, c.cell, c.step, {}, c.col, river);
  EXPECT_NEAR(c.col.q_down[0], -1e-4 * 1 / 0.1, 1e-15);
  // Heads that would lift soil water into the snow give no flux.
  c.col.hydraulic_head[0] = -5;
  hydraulics::compute_layer_fluxes(c.ctx, c.cell, c.step, {}, c.col, river);
  EXPECT_EQ(c.col.q_down[0], 0.0);
}

}  // namespace
