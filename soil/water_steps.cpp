// Water steps, heat steps and the snow share of the input (see the header).
#include "soil/water_steps.h"

#include <algorithm>
#include <cmath>

namespace water_steps {

namespace {

// Solid snow [mm] above which part of the input runs off directly.
constexpr double kSnowRunoffThreshold = 10.0;

}  // namespace

partition combine_heat_steps(int heat_count, int water) {
  partition p;
  p.water = water;
  if (heat_count > 2 * water) {
    // Rounds up to a multiple of water, going one further when the count already is one: 7 with 3
    // gives 9, 6 with 2 gives 8.
    p.heat = (heat_count / water + 1) * water;
  } else if (heat_count > water) {
    // Between one and two heat steps per water step, the water steps are raised to the heat count:
    // 5 with 3 gives 5 and 5.
    p.water = heat_count;
    p.heat = heat_count;
  } else {
    p.heat = water;
  }
  return p;
}

int dynamic_water_steps(const SoilRecord& soil, const SoilRecord* snow, int snow_layers, int top,
                        int g, bool input, double substep, double min_step,
                        const soil_column& col) {
  double tau = substep;
  for (int l = top; l < g; ++l) {
    const bool snow_layer = l <= 0;
    if (snow_layer && snow == nullptr) continue;
    const SoilRecord& record = snow_layer ? *snow : soil;
    // Snow records count from 1: with three snow layers, l = -2 becomes position 1.
    const int position = snow_layer ? l + snow_layers : l;
    double k_rel = 1.0;
    if (!input) {
      const double f = col.liquid_fraction ? std::max(0.5, col.liquid_fraction[l]) : 1.0;
      k_rel = record.conductivity_from_theta(position, f, col.theta[l]);
    }
    // A layer that conducts nothing sets no time scale and would divide by zero below.
    if (k_rel <= 0) continue;
    tau = std::min(tau, col.thickness[l] / (k_rel * record.get_ksat()[position]));
  }
  // min_step bounds the count: 3600 s with tau 1000 gives 4 steps, with min_step 1800 only 2.
  return static_cast<int>(std::ceil(substep / std::max(tau, min_step)));
}

double snow_runoff(bool snow_grid, bool layered_snow, double solid_snow, double input,
                   double fraction) {
  if (!snow_grid || layered_snow || !(solid_snow > kSnowRunoffThreshold) || !(input > 0)) {
    return 0.0;
  }
  return input * fraction;
}

}  // namespace water_steps
