// What the set-up object hands to the driver when the set-up is done.
#pragma once

#include <string>
#include <vector>

#include "framework/module_context.h"

// What the set-up hands to the driver when it is done: the context every
// module is built with, and the settings the driver uses itself.
struct setup_exports {
  ModuleContext context;
  std::vector<std::string> meteo_names;  // [1..meteo_count]
  int meteo_count = 0;
  int no_station_warning = 0;
  int discharge_unit = 0;
  int grid_count = 0;  // entries 3 to grid_count + 2 belong to the set-up
  int irrigation_switch = 0;
  double max_elevation = 0;
};
