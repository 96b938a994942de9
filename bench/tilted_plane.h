// The plane of the surface-routing benchmarks: n x n cells of one tilled land
// use with its surface-routing keys, the ground falling 0.1 m per cell
// towards a river along the east edge, nothing from the soil. The land-use
// table goes into `landuse`, which must outlive the module.
#pragma once

#include <string>
#include <vector>

#include "framework/diag_stream.h"
#include "parameters/landuse_record.h"
#include "square_basin.h"

inline void add_tilted_plane(square_basin& basin, int n, DiagStream& diag,
                             std::vector<LanduseRecord>& landuse) {
  landuse.assign(2, LanduseRecord{});
  landuse[1].parse_entry(diag,
                         "1 field { method = VariableDayCount; JulDays = 1 120 240 366; "
                         "Albedo = 0.2 0.2 0.2 0.2; rsc = 50 50 50 50; LAI = 1 2 3 1; "
                         "Z0 = 0.1 0.1 0.1 0.1; VCF = 0.5 0.5 0.5 0.5; RootDepth = 0.3 0.3 0.3 0.3; "
                         "AltDep = 0 0.01 0.01 0; RootDist = 1; TReduWet = 0.9; "
                         "HReduDry = 3.45; SR_K_ST = 10; SR_cultivation = other; }",
                         "VariableDayCount");
  landuse[0].set_code(1);  // entry 0 holds the number of classes
  basin.context.landuse_table = landuse.data();
  auto whole = [&](const std::string& id, auto value) { basin.whole(id, value); };
  whole("[zone_grid]", [](int, int) { return 1.0; });
  whole("[elevation_model]", [n](int, int c) { return 500 + 0.1 * (n - c); });
  whole("landuse1", [](int, int) { return 1.0; });
  whole("vegetation_coverage_degree1", [](int, int) { return 0.5; });
  whole("soil_types", [](int, int) { return 1.0; });
  whole("SurfStorSiltingUp", [](int, int) { return 0.0; });
  whole("directflow", [](int, int) { return 0.0; });
  whole("interflow", [](int, int) { return 0.0; });
  whole("river_depth", [n](int, int c) { return c == n ? 1.0 : 0.0; });
  whole("river_width", [n](int, int c) { return c == n ? 1.0 : 0.0; });
  whole("river_links", [](int, int) { return 0.0; });
}
