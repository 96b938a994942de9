// Pond and overflow after the iteration: only water that did not infiltrate
// stays at the surface, so pond + infiltration + overflow equals the input.
#include "soil/surface_water.h"

#include <gtest/gtest.h>

namespace {

TEST(PondAfterStep, KeepsWhatDidNotInfiltrateAndSpillsTheRest) {
  const double f = 1000 * 600.0;
  struct Case {
    double max_pond, rise, input, infiltration;  // mm of the step
    double pond, overflow;                       // expected, mm
  } cases[] = {
      {10, 0, 20, 5, 10, 5},    // 15 mm left: 5 spill
      {10, 0, 20, 17, 3, 0},    // 3 mm left stay in the pond
      {10, 0, 8, 0, 8, 0},      // nothing infiltrates, all fits
      {10, 4, 10, 0, 10, 4},    // the rising table adds to the surface water
      {0.5, 0, 6, 6, 0, 0},     // everything infiltrates
  };
  for (const Case& c : cases) {
    const pond_split s = pond_after_step(c.max_pond, c.rise / f, c.input / f, -c.infiltration / f, f);
    EXPECT_NEAR(s.pond, c.pond, 1e-9);
    EXPECT_NEAR(s.runoff * f, c.overflow, 1e-9);
    EXPECT_NEAR(s.pond + s.runoff * f + c.infiltration, c.input + c.rise, 1e-9);
  }
}

}  // namespace
