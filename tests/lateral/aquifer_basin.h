// A rectangular test basin for the groundwater model: the submodel basin with
// any size and cell size, zone codes and elevations from functions, and a
// month of hourly steps, so the analytic cases have room to spread.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "framework/time_stamp.h"
#include "support/submodel_fixture.h"

class AquiferBasin : public SubmodelBasin {
 public:
  using cell_function = std::function<double(int, int)>;

  // zone(r, c): zone code, kNodata outside; elevation(r, c) in m.
  AquiferBasin(const std::string& directory, DiagStream& log, int rows, int cols,
               double cellsize, cell_function zone, cell_function elevation)
      : SubmodelBasin(directory, log,
                      layout{.rows = rows,
                             .cols = cols,
                             .zone = std::move(zone),
                             .cellsize = cellsize,
                             .elevation = std::move(elevation),
                             .xllcorner = 0,
                             .yllcorner = 0}) {
    raw_context().end_time = time_stamp{0, 0, 1, 7, 2021};
  }

  // The context as it stands (the groundwater tests set their own parts).
  ModuleContext& context() { return raw_context(); }
};
