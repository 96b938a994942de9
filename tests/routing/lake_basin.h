// Lake 1 on a 9 x 8 submodel basin, for the tests of the routing's lake
// cells on one and on several processes: subbasin 1 (columns 1-4) and 2
// (columns 5-8) of 10 m cells, lake 1 on rows 4-7 of columns 1-3 with
// bottoms between 100 and 100.75 m under one top at 102 m, the lake grids
// the routing binds, one tracer that the soil model keeps as an amount in
// "concstor_tracer_1_unsatzon_model", the layer-1 water the soil model
// would hand over, and a routing whose only reservoir is the lake, with no
// outflow.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "routing/routing_model.h"
#include "soil/top_layer_water.h"
#include "support/submodel_fixture.h"

namespace lake_test {

constexpr int kRows = 9;
constexpr int kCols = 8;
constexpr double kCellArea = 100;  // m2
constexpr double kTop = 102;       // m a.s.l.

inline double elevation(int r, int c) { return 100 + 0.25 * ((3 * r + c) % 4); }
inline bool in_lake(int r, int c) { return r >= 4 && r <= 7 && c >= 1 && c <= 3; }
constexpr int kLakeCells = 12;
// Water of layer 1 of a cell [mm], different in every cell.
inline double water(int r, int c) { return 30 + r + 0.5 * c; }

inline SubmodelBasin::layout layout() {
  SubmodelBasin::layout s;
  s.rows = kRows;
  s.cols = kCols;
  s.cellsize = 10;
  s.zone = [](int, int c) { return c <= 4 ? 1.0 : 2.0; };
  s.elevation = elevation;
  return s;
}

// Volume of the lake at level L [m3]: every lake cell below L holds L - e.
inline double volume_at(double level) {
  double v = 0;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (in_lake(r, c) && level > elevation(r, c)) v += kCellArea * (level - elevation(r, c));
    }
  }
  return v;
}

// The lake grids: ponding storage 0 and tracer amounts 0.
inline void add_lake_grids(SubmodelBasin& basin) {
  auto zero = [](int, int) { return 0.0; };
  basin.add_grid("lake_codes", [](int r, int c) { return in_lake(r, c) ? 1.0 : -9999.0; });
  basin.add_grid("ponding_storage", zero);
  basin.add_grid("real_transpiration0", zero);
  basin.add_grid("throughfall0", zero);
  basin.add_grid("max_ponding_storage",
                 [](int r, int c) { return in_lake(r, c) ? (kTop - elevation(r, c)) * 1000 : 0.0; });
  basin.add_grid("zonegrid_soilmodel", [](int, int c) { return c <= 4 ? 1.0 : 2.0; });
  basin.add_stack("concstor_tracer_1_unsatzon_model", 3, [](int, int, int) { return 0.0; });
}

// The sections of a routing with the lake as reservoir of subbasin 1:
// initial volume v0 and concentration c0, no outflow up to 10^9 m3; the
// control file written.
inline void write_sections(SubmodelBasin& basin, double v0, double c0) {
  basin.set_section("output_interval", "24\n1\n1\n0\n");
  basin.set_section("lake_model", "1\n1\n0.08\n0.001\n0\n");
  basin.set_section("abstraction_rule_reservoir_1", "2\n0 0\n1e9 0\n");
  basin.set_section("routing_model",
                    "1\n60\n1 1000 20 2\nQrouted.stat 2001\nnone\n0\n0\n"
                    "TG 1 (A = 0.0016, F = 1)\nSP 1 (file = lake_1.txt, V0 = " +
                        std::to_string(v0) + ", C0 = " + std::to_string(c0) +
                        ", dTmin = 600)\nend\n");
  basin.write_control_file();
}

// What the soil model hands over: tracer 1 held as an amount.
inline top_layer_water layer_water() {
  top_layer_water w;
  w.water = water;
  w.amount = {false, true};
  return w;
}

// The set-up of the driver on every process, after the construction: the
// runoff rows are [tracer 0..1][subbasin 0..3].
inline void set_up(routing_model& m, std::vector<double*>& runoff) {
  m.set_top_layer_water(layer_water());
  if (m.is_active() > 0) m.set_runoff_arrays(runoff.data());
  m.init_lake_cells(0);
  if (m.is_active() > 0) {
    m.connect_internal_inflows();
    m.set_initialized(1);
  }
  m.send_lake_cells_to_owners();
}

// The module built and set up on one process.
inline std::unique_ptr<routing_model> start(SubmodelBasin& basin, std::vector<double*>& runoff,
                                                  std::vector<TracerInfo>& tracers, int& code) {
  code = 0;
  auto m = std::make_unique<routing_model>(basin.context(), code, 1, tracers.data());
  if (code == 0) set_up(*m, runoff);
  return m;
}

}  // namespace lake_test
