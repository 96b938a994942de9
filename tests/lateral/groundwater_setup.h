// Section text and aquifer grids of the groundwater tests.
#pragma once

#include <functional>
#include <string>

#include "lateral/aquifer_basin.h"

namespace gw_test {

// Produces the control section text of the groundwater module and registers the input grids that
// the module looks up by name. A test fills solver_settings, turns it into text with section() and
// hands that to its basin, while one layer_inputs per layer goes through add_inputs(). The number
// of layers enters twice, as the layers setting and as the length of the vector, and the caller
// has to keep the two equal.
struct solver_settings {
  int module_switch = 1;
  double step_minutes = 60;
  int method = 1;
  int maxiter = 10000;
  double maxerror = 1e-10;
  double alpha = 1;
  double sor = 1;
  int grid_read = 0;
  int layers = 1;
  int control_row = 0;
  int control_column = 0;
  std::string control_file = "control_point.txt";
  std::string pond_line;  // e.g. "1 # use ponding"; empty: no line
  std::string heads_name = "heads";  // layer l: <heads_name>_<l><heads_extension>
  std::string heads_extension = ".asc";
  int heads_code = 0;
  int flow_code = 0;
  int balance_code = 0;
};

inline std::string section(const solver_settings& s) {
  std::string t = std::to_string(s.module_switch) + " # switch\n" + std::to_string(s.step_minutes) +
                  " # time step\n" + std::to_string(s.method) + " # method in\n" +
                  std::to_string(s.maxiter) + " # maxiter in\n";
  char buffer[64];
  // Seventeen significant digits bring a double back unchanged, whereas std::to_string keeps six
  // decimals and would turn the default 1e-10 into 0.000000.
  std::snprintf(buffer, sizeof buffer, "%.17g", s.maxerror);
  t += std::string(buffer) + " # maxerror_allowed in\n";
  std::snprintf(buffer, sizeof buffer, "%.17g", s.alpha);
  t += std::string(buffer) + " # alpha in\n";
  std::snprintf(buffer, sizeof buffer, "%.17g", s.sor);
  t += std::string(buffer) + " # sor-parameter in\n";
  t += std::to_string(s.grid_read) + " # grid read parameter in\n" + std::to_string(s.layers) +
       " # number of layers in\n" + std::to_string(s.control_row) + " " +
       std::to_string(s.control_column) + " # control_row/column\n" + s.control_file +
       " # name of the control point file\n";
  // The optional line stands between the control point file and the layers' grids; when it is
  // empty, not even a blank line is added, so the following lines keep their places.
  if (!s.pond_line.empty()) t += s.pond_line + "\n";
  // Each layer adds four pairs of file name and write code, numbered from 1: heads_1.asc,
  // flowx_1.asc, flowy_1.asc and balance_1.asc for layer 1. Both flow grids share flow_code.
  for (int l = 1; l <= s.layers; ++l) {
    const std::string n = std::to_string(l);
    t += s.heads_name + "_" + n + s.heads_extension + "\n" + std::to_string(s.heads_code) + "\nflowx_" + n +
         ".asc\n" + std::to_string(s.flow_code) + "\nflowy_" + n + ".asc\n" +
         std::to_string(s.flow_code) + "\nbalance_" + n + ".asc\n" +
         std::to_string(s.balance_code) + "\n";
  }
  return t;
}

using cell_function = AquiferBasin::cell_function;
inline cell_function constant(double v) {
  return [v](int, int) { return v; };
}

// One layer's inputs.
struct layer_inputs {
  cell_function thickness = constant(10);
  cell_function k = constant(1e-4);
  cell_function storage = constant(1e-4);
  // Nodata in every cell leaves the layer without prescribed heads or flows until a test sets
  // some.
  cell_function fix_h = constant(AquiferBasin::kNodata);
  cell_function fix_q = constant(AquiferBasin::kNodata);
  cell_function kolmation = constant(0);
};

// The grids the module looks up: the soil model's (distance, recharge, soil
// types, baseflow) and those of every layer.
template <typename Basin>
void add_inputs(Basin& basin, cell_function distance, const std::vector<layer_inputs>& layers) {
  basin.add_grid("groundwater_recharge", constant(0));
  basin.add_grid("groundwater_distance", distance);
  basin.add_grid("soil_types", constant(1));
  basin.add_grid("baseflow", constant(0));
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const layer_inputs& in = layers[i];
    basin.add_grid("aquifer_thickness_" + n, in.thickness);
    basin.add_grid("gw_k_x_" + n, in.k);
    basin.add_grid("gw_k_y_" + n, in.k);
    basin.add_grid("gw_storage_coeff_" + n, in.storage);
    basin.add_grid("gw_boundary_fix_h_" + n, in.fix_h);
    basin.add_grid("gw_boundary_fix_q_" + n, in.fix_q);
    // The last layer has no layer after it and gets no such grid: two layers give gw_kolmation_1
    // alone, and a single layer gives none.
    if (i + 1 < layers.size()) basin.add_grid("gw_kolmation_" + n, in.kolmation);
  }
}

}  // namespace gw_test
