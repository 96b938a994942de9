// The layer balance of the column: over- and under-runs passed on to the
// neighbouring fluxes, the interflow and the river exchange, with the river
// conditions on and off, for the in-place and the local variant; the relaxed
// saturation update.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/soil/column_fixture.h"

using namespace column_test;
using hydraulics::saturation_update;

namespace {

// Layer 2 (1 m, contents 0.1 .. 0.4, start 0.3) is the layer under test;
// layers 1 and 3 are 10 m thick and half full, so one pass leaves them in
// bounds. Step 1 s: a rate equals the content it moves in layer 2.
struct BalanceCase {
  std::string name;
  double q_top, q_bottom, interflow, river_out, river_in;
  // After one pass, with the river conditions on / off:
  double on_q_top, on_q_bottom, on_interflow, on_river_out, on_river_in;
  double off_q_top, off_q_bottom, off_interflow;
  double off_content;  // content of layer 2 after the pass without river rules
};

const BalanceCase kCases[] = {
    // Over-runs (X > 0.4): excess e.
    {"over, both fluxes down: less inflow, then river inflow returned",  // e 0.06
     -0.01, 0, 0, 0, 0.15,  0, 0, 0, 0, 0.10,  0.05, 0, 0, 0.4},
    {"over, inflow from below: less of it, then river inflow returned",  // e 0.08
     -0.01, 0.02, 0, 0, 0.15,  0, 0, 0, 0, 0.10,  0, -0.05, 0, 0.4},
    {"over, up through both boundaries: less from below",  // e 0.06
     0.01, 0.02, 0, 0, 0.15,  0.01, 0, 0, 0, 0.11,  0.01, -0.04, 0, 0.4},
    {"over, out at both ends: only the river inflow can yield",  // e 0.08
     0.01, -0.01, 0, 0, 0.20,  0.01, -0.01, 0, 0, 0.12,  0.01, -0.01, 0, 0.48},
    // Under-runs (X < 0.1): deficit d.
    {"under, both down: less outflow, the rest from the river outflow",  // d 0.15
     0, -0.05, 0, 0.30, 0,  0, 0, 0, 0.20, 0,  0, 0, 0, -0.0},
    {"under, both down: the interflow yields first",  // d 0.15
     0, -0.05, 0.30, 0, 0,  0, 0, 0.20, 0, 0,  0, 0, 0.20, 0.1},
    {"under, inflow from below: interflow or river outflow",  // d 0.1
     0, 0.05, 0, 0.35, 0,  0, 0.05, 0, 0.25, 0,  0, 0.05, 0, 0.0},
    {"under, out at both ends: less up, then less down, then the sinks",  // d 0.2
     0.05, -0.05, 0, 0.30, 0,  0, 0, 0, 0.20, 0,  0, 0.10, 0, 0.1},
    {"under, through from below: less up, the rest from the sinks",  // d 0.2
     0.1, 0.05, 0, 0.35, 0,  0, 0.05, 0, 0.25, 0,  -0.1, 0.05, 0, 0.1},
};

using redistribution = int (*)(const hydraulic_context&, const column_cell&, const column_step&,
                               int, soil_column&, river_totals&);

class ColumnBalanceTest : public ::testing::TestWithParam<redistribution>, public ColumnFixture {
 protected:
  ColumnBalanceTest() : ColumnFixture(3, 1.0) {
    with_river_arrays();
    for (int i : {1, 3}) {
      col.thickness[i] = 10;
      col.theta_old[i] = 0.5;
      col.theta_sat[i] = 1;
      col.theta_res[i] = 0;
    }
    col.theta_old[2] = 0.3;
    col.theta_sat[2] = 0.4;
    col.theta_res[2] = 0.1;
    gw_layer.value = 1;  // range 1 .. min(3, 1 + 3 + 2)
  }
  void load(const BalanceCase& c) {
    col.q_down[1] = c.q_top;
    col.q_down[2] = c.q_bottom;
    col.interflow[2] = c.interflow;
    col.river_out[2] = c.river_out;
    col.river_in[2] = c.river_in;
  }
  double content2() const {
    return col.theta_old[2] + col.q_down[2] - col.q_down[1] - col.interflow[2] -
           col.river_out[2] + col.river_in[2];
  }
};

TEST_P(ColumnBalanceTest, OverAndUnderRunsWithRiverConditionsOnAndOff) {
  for (const BalanceCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // River conditions on: groundwater flow model active, interaction 2.
    ctx.groundwater_flow = true;
    ctx.river_mode = 2;
    load(c);
    river_totals river{1.0, 1.0};
    GetParam()(ctx, cell, step, 1, col, river);
    EXPECT_NEAR(col.q_down[1], c.on_q_top, 1e-12);
    EXPECT_NEAR(col.q_down[2], c.on_q_bottom, 1e-12);
    EXPECT_NEAR(col.interflow[2], c.on_interflow, 1e-12);
    EXPECT_NEAR(col.river_out[2], c.on_river_out, 1e-12);
    EXPECT_NEAR(col.river_in[2], c.on_river_in, 1e-12);
    // The totals change by what the layer's river terms changed.
    EXPECT_NEAR(river.infiltration - 1.0, c.on_river_in - c.river_in, 1e-12);
    EXPECT_NEAR(river.exfiltration - 1.0, c.on_river_out - c.river_out, 1e-12);
    // Resolved within the pass: layer 2 ends at the bound it crossed.
    const double start = 0.3 + c.q_bottom - c.q_top - c.interflow - c.river_out + c.river_in;
    EXPECT_NEAR(content2(), start > 0.4 ? 0.4 : 0.1, 1e-12);

    // Off: without the groundwater flow model no river term moves.
    ctx.groundwater_flow = false;
    load(c);
    river = {};
    GetParam()(ctx, cell, step, 1, col, river);
    EXPECT_NEAR(col.q_down[1], c.off_q_top, 1e-12);
    EXPECT_NEAR(col.q_down[2], c.off_q_bottom, 1e-12);
    EXPECT_NEAR(col.interflow[2], c.off_interflow, 1e-12);
    EXPECT_EQ(col.river_out[2], c.river_out);
    EXPECT_EQ(col.river_in[2], c.river_in);
    EXPECT_EQ(river.infiltration, 0.0);
    EXPECT_EQ(river.exfiltration, 0.0);
    EXPECT_NEAR(content2(), c.off_content, 1e-12);
  }
}

// The river inflow yields to an over-run only from interaction 2 on, the
// river outflow to an under-run from interaction 1 on.
TEST_P(ColumnBalanceTest, InteractionParameterSelectsTheRiverRules) {
  ctx.groundwater_flow = true;
  ctx.river_mode = 1;
  load(kCases[0]);
  river_totals river;
  GetParam()(ctx, cell, step, 1, col, river);
  EXPECT_NEAR(col.q_down[1], 0.05, 1e-12);
  EXPECT_EQ(col.river_in[2], 0.15);
  load(kCases[4]);
  GetParam()(ctx, cell, step, 1, col, river);
  EXPECT_NEAR(col.river_out[2], 0.20, 1e-12);
}

// A column in bounds, or exactly at a bound, needs one pass; an over-run
// resolved in the first pass needs a second that changes nothing; one that
// no flux can take runs to the pass limit.
TEST_P(ColumnBalanceTest, PassesEndWhenAPassChangesNothing) {
  river_totals river;
  col.theta_old[2] = 0.25;
  col.q_down[2] = 0.125;  // X = 0.375 ...
  col.theta_sat[2] = 0.375;  // ... exactly the maximum
  EXPECT_EQ(GetParam()(ctx, cell, step, 10, col, river), 1);
  EXPECT_EQ(col.q_down[2], 0.125);
  EXPECT_EQ(col.theta_new[2], 0.375);

  // Binary fractions, so that the resolved layer sits exactly at 0.375:
  // X = 0.25 + 0.0625 + 0.25, e = 0.1875, the river inflow gives 0.125.
  col.q_down[1] = -0.0625;
  col.q_down[2] = 0;
  col.river_in[2] = 0.25;
  ctx.groundwater_flow = true;
  ctx.river_mode = 2;
  EXPECT_EQ(GetParam()(ctx, cell, step, 10, col, river), 2);
  EXPECT_EQ(col.theta_new[2], 0.375);
  EXPECT_EQ(col.river_in[2], 0.125);

  col.theta_old[2] = 0.3;
  col.theta_sat[2] = 0.4;
  ctx.groundwater_flow = false;
  load(kCases[3]);
  EXPECT_EQ(GetParam()(ctx, cell, step, 10, col, river), 10);
}

// Frozen water raises the minimum content: with half the water frozen and
// full effectiveness the floor lies halfway between the minimum and the start.
TEST_P(ColumnBalanceTest, FrozenShareRaisesTheMinimum) {
  with_liquid_fraction();
  for (int i = 1; i <= 3; ++i) col.liquid_fraction[i] = 1;
  col.liquid_fraction[2] = 0.5;
  col.q_down[2] = -0.25;  // X = 0.05
  river_totals river;
  GetParam()(ctx, cell, step, 1, col, river);
  EXPECT_NEAR(col.q_down[2], -0.1, 1e-12);  // floor 0.1 + (0.3 - 0.1) / 2 = 0.2
}

INSTANTIATE_TEST_SUITE_P(InPlaceAndLocal, ColumnBalanceTest,
                         ::testing::Values(&hydraulics::redistribute_excess,
                                           &hydraulics::redistribute_excess_local),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "InPlace" : "Local");
                         });

// The local variant gives the in-place result on a column longer than its
// stack copies, and with the river range extension.
TEST(ColumnBalance, LocalCopiesOfALongColumnMatchTheInPlaceBalance) {
  for (int n : {12, 300}) {
    ColumnFixture a(n, 0.05), b(n, 0.05);
    for (ColumnFixture* f : {&a, &b}) {
      f->with_river_arrays();
      f->ctx.groundwater_flow = true;
      f->ctx.river_mode = 2;
      f->gw_layer.value = n - 5;
      f->step.dt = 600;
      for (int i = 1; i <= n; ++i) {
        f->col.theta_old[i] = 0.2 + 0.2 * std::sin(0.7 * i);
        f->col.q_down[i] = 1e-5 * std::cos(1.3 * i);
        f->col.interflow[i] = i % 3 == 0 ? 2e-6 : 0;
        f->col.river_in[i] = i % 4 == 0 ? 3e-6 : 0;
        f->col.river_out[i] = i % 5 == 0 ? 3e-6 : 0;
      }
    }
    river_totals ra, rb;
    const int pa = hydraulics::redistribute_excess(a.ctx, a.cell, a.step, 10, a.col, ra);
    const int pb = hydraulics::redistribute_excess_local(b.ctx, b.cell, b.step, 10, b.col, rb);
    EXPECT_EQ(pa, pb) << n;
    EXPECT_GT(pa, 1) << n;
    EXPECT_EQ(a.q_, b.q_) << n;
    EXPECT_EQ(a.theta_new_, b.theta_new_) << n;
    EXPECT_EQ(a.interflow_, b.interflow_) << n;
    EXPECT_EQ(a.river_in_, b.river_in_) << n;
    EXPECT_EQ(a.river_out_, b.river_out_) << n;
    EXPECT_EQ(ra.infiltration, rb.infiltration) << n;
    EXPECT_EQ(ra.exfiltration, rb.exfiltration) << n;
  }
}

// ---- update_saturation ----

TEST(SaturationUpdate, ClipsToZeroAndOneAndRelaxesWithARunningMean) {
  ColumnFixture c(3, 1.0);
  c.gw_layer.value = 1;  // range 1 .. 3
  c.fill_theta(0.5);
  c.col.q_down[1] = 0.7;   // layer 1 gains 0.7 -> 1.2, clipped to 1
  c.col.q_down[2] = -0.1;  // layer 2 loses 0.8 -> -0.3, clipped to 0; layer 3 gains 0.1
  const saturation_update s1 = hydraulics::update_saturation(c.ctx, c.cell, c.step, 1, c.col);
  EXPECT_EQ(c.col.theta_iter[1], 1.0);
  EXPECT_EQ(c.col.theta_iter[2], 0.0);
  EXPECT_NEAR(c.col.theta_iter[3], 0.6, 1e-15);
  EXPECT_DOUBLE_EQ(s1.max_change, 0.5);  // to the clipped values
  EXPECT_EQ(s1.averaging_count, 0);
  EXPECT_DOUBLE_EQ(c.col.theta_relaxed[1], 0.75);  // mean of new and previous iterate

  // Iterations 2 and 3 still halve; from 4 on the running mean of c + 1 values.
  struct Step {
    int iteration;
    double layer3_flux;  // sets the new content of layer 3 to 0.5 + it
    int count;
    double relaxed;
  };
  c.col.theta_relaxed[3] = 0.6;
  const Step steps[] = {{2, 0.2, 0, (0.7 + 0.6) / 2},
                        {3, 0.2, 0, 0.7},
                        {4, 0.3, 1, (0.7 + 0.8) / 2},
                        {5, 0.0, 2, (2 * 0.75 + 0.5) / 3}};
  for (const Step& s : steps) {
    c.col.q_down[1] = 0;
    c.col.q_down[2] = -s.layer3_flux;
    c.col.q_down[3] = 0;
    const saturation_update u = hydraulics::update_saturation(c.ctx, c.cell, c.step, s.iteration, c.col);
    EXPECT_EQ(u.averaging_count, s.count) << s.iteration;
    EXPECT_NEAR(c.col.theta_relaxed[3], s.relaxed, 1e-14) << s.iteration;
  }
}

}  // namespace
