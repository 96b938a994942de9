// The direct runoff of a cell without a pond takes its tracer in step with
// its water: at most what water at the highest concentration carries, and
// the share of the surface amount that it is of the water that reached the
// surface in the step.
#include <gtest/gtest.h>

#include "soil/column_solver.h"
#include "soil/soil_tracer_steps.h"

namespace {

struct runoff_case {
  const char* name;
  double surface_water;  // mm that reached the surface in the water step
  double max_conc;
  double runoff_amount;  // expected tracer of the direct runoff
  double left;           // expected surface amount after the step
};

// One layer, a water step of an hour: the water that reached the surface
// at 1.5 mg/l; 1 mm of it infiltrates (taking its share of the surface
// amount, as the transport does: a third) and 2 mm run off.
TEST(SoilTracerRunoff, DirectRunoffLeavesWithTheConcentrationOfItsWater) {
  const runoff_case cases[] = {
      // 10 mm brought 15; 7 mm left the surface otherwise (macropores,
      // transpiration): the runoff carries its own water's 1.5 mg/l, not
      // all that is left.
      {"part of the surface water left otherwise", 10, 100, 2 * 1.5, 15 - 5 - 3},
      // 3 mm brought 4.5 and all of it infiltrated or ran off: nothing is
      // left.
      {"all the surface water left as runoff or infiltration", 3, 100, 2 * 1.5, 0},
      // At most the highest concentration, for both outflows.
      {"capped", 10, 1, 2 * 1, 15 - 1 - 2},
  };
  for (const runoff_case& k : cases) {
    SCOPED_TRACE(k.name);
    double input_values[2][2] = {{0, 0}, {0, 1.5}};
    double qd_values[2][2] = {};
    double qi_values[2][2] = {};
    double* input_rows[2] = {input_values[0], input_values[1]};
    double* qd_rows[2] = {qd_values[0], qd_values[1]};
    double* qi_rows[2] = {qi_values[0], qi_values[1]};
    double column[3] = {0, 0, 0};
    double* cell_stack[2] = {column, column};
    double** storage_rows[2] = {cell_stack, cell_stack};

    soil_tracer_steps steps;
    soil_tracer_view v;
    v.max_conc = k.max_conc;
    v.storage = storage_rows;
    v.input = input_rows;
    v.conc_qd = qd_rows;
    v.conc_qi = qi_rows;
    steps.tracers.push_back(v);
    steps.layers = 1;

    column_solver::column_work w(1, 0);
    w.cell.row = 1;
    w.cell.col = 1;
    w.dt = 3600;
    const double f = 1000 * w.dt;  // mm per (m/s)
    w.col.thickness[1] = 1;
    w.col.theta[1] = w.col.theta_old[1] = 0.3;
    w.col.theta_sat[1] = 0.4;
    w.col.q_down[0] = -1 / f;  // 1 mm infiltrates

    steps.mix_input(w, k.surface_water, 0, 0, 0, 0, column_solver::handed_surface_water{});
    const double brought = column[0];
    steps.after_surface_runoff(w, 1, 2 / f, 0, k.surface_water, false);
    const double infiltrated = brought - column[0] - qd_values[1][1];
    EXPECT_NEAR(qd_values[1][1], k.runoff_amount, 1e-12);
    EXPECT_NEAR(column[0], k.left, 1e-12);
    // What entered the layer is what left the surface by infiltration.
    EXPECT_NEAR(column[1], infiltrated, 1e-12);
  }
}

}  // namespace
