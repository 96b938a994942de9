// The soil's surface tracer takes the input water at the input's
// concentration, the surface water handed on with its own tracer and the
// silting-up runoff that a pond takes with the silting-up concentration.
#include <gtest/gtest.h>

#include "soil/column_solver.h"
#include "soil/soil_tracer_steps.h"

namespace {

struct one_cell {
  // Row and column 1 of a 2 x 2 grid.
  double input_values[2][2] = {{0, 0}, {0, 1.5}};
  double surface_values[2][2] = {{0, 0}, {0, 0}};
  double top[2] = {0, 0};
  double* input_rows[2] = {input_values[0], input_values[1]};
  double* surface_rows[2] = {surface_values[0], surface_values[1]};
  double* cell_stack[2] = {top, top};
  double** storage_rows[2] = {cell_stack, cell_stack};
};

struct input_case {
  const char* name;
  bool concentration;
  bool surface_grid;
  double held;      // the silting-up storage after its step
  double expected;  // top value after the mixing
};

TEST(SoilTracerInput, SurfaceWaterHandedOnKeepsItsOwnTracer) {
  // A model step of one water step: the snow pack gives 4 mm at 1.5 (its
  // release and the rain) in place of the 2 mm the snow model handed on;
  // the silting-up model added 3 mm of surface water carrying 30 (10 mm mg/l
  // per mm), and holds 2 * 1.5 + 30 = 33 for the 5 mm it handed on.
  const input_case cases[] = {
      {"amount", false, true, 33.0, 4 * 1.5 + 30},
      {"concentration", true, true, 33.0 / 5, (4 * 1.5 + 30) / 7},
      {"amount without silting-up", false, false, 0.0, 7 * 1.5},
  };
  for (const input_case& k : cases) {
    SCOPED_TRACE(k.name);
    one_cell cell;
    cell.surface_values[1][1] = k.held;
    soil_tracer_steps steps;
    soil_tracer_view v;
    v.concentration = k.concentration;
    v.storage = cell.storage_rows;
    v.input = cell.input_rows;
    v.surface_water = k.surface_grid ? cell.surface_rows : nullptr;
    steps.tracers.push_back(v);
    steps.layers = 1;
    column_solver::column_work w(1, 0);
    w.cell.row = 1;
    w.cell.col = 1;
    column_solver::handed_surface_water surface;
    surface.input_mm = 2;
    surface.surface_mm = 3;
    surface.step_mm = 3;
    steps.mix_input(w, 7, 0, 0, 0, 0, surface);
    EXPECT_NEAR(cell.top[0], k.expected, 1e-12);
  }
}

// Silting-up runoff that a pond takes brings the silting-up water's
// concentration, the input water the input's: 2 mm of rain at 1.5 and 3 mm
// of silting-up runoff at 10 join a pond of 4 mm.
TEST(SoilTracerInput, SiltingRunoffJoinsThePondWithItsOwnConcentration) {
  const input_case cases[] = {
      {"amount", false, false, 5.0, 5.0 + 2 * 1.5 + 3 * 10},
      {"concentration", true, false, 2.0, (4 * 2.0 + 2 * 1.5 + 3 * 10) / 9},
  };
  for (const input_case& k : cases) {
    SCOPED_TRACE(k.name);
    one_cell cell;
    cell.top[0] = k.held;  // the pond's tracer before the step
    double silting_values[2][2] = {{0, 0}, {0, 10}};
    double* silting_rows[2] = {silting_values[0], silting_values[1]};
    soil_tracer_steps steps;
    soil_tracer_view v;
    v.concentration = k.concentration;
    v.storage = cell.storage_rows;
    v.input = cell.input_rows;
    v.silting = silting_rows;
    steps.tracers.push_back(v);
    steps.layers = 1;
    column_solver::column_work w(1, 0);
    w.cell.row = 1;
    w.cell.col = 1;
    steps.mix_input(w, 2, 0, 0, 3, 4, column_solver::handed_surface_water{});
    EXPECT_NEAR(cell.top[0], k.expected, 1e-12);
  }
}

}  // namespace
