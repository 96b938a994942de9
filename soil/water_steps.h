// How a substep of the soil column is divided into water steps and heat
// steps, and the snow share of the water input.
//
// Method 2 uses one water step per substep. Method 3 derives it from the
// shortest time scale thickness / K of the layers above the groundwater
// layer: K is the saturated conductivity while water enters the cell, else
// the conductivity of the layer's content. With heat transfer the heat step
// count of the surface forcing is merged with the water steps so that every
// water step holds a whole number of heat steps.
#pragma once

#include "parameters/soil_record.h"
#include "soil/soil_column_view.h"

namespace water_steps {

struct partition {
  int water = 1;  // n_w
  int heat = 1;   // n_h, a multiple of n_w
};

// Merges the heat step count of the surface forcing with n_w water steps.
partition combine_heat_steps(int heat_count, int water);

// Water steps of method 3 for a substep of the given length [s]: layers
// top..g-1 (g the groundwater layer) with their contents in col.theta and,
// when liquid is set, the factor max(0.5, liquid fraction) on the content.
// snow (null without snow layers) serves the layers at or above position 0.
int dynamic_water_steps(const SoilRecord& soil, const SoilRecord* snow, int snow_layers, int top,
                        int g, bool input, double substep, double min_step,
                        const soil_column& col);

// Part of the input [mm] that runs off directly because more than 10 mm of
// solid snow lies on the cell (only without the layered snow model).
double snow_runoff(bool snow_grid, bool layered_snow, double solid_snow, double input,
                   double fraction);

}  // namespace water_steps
