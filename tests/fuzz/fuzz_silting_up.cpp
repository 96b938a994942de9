// The silting-up module: the input is the body of "[SiltingUpModel]" (its
// settings, the method, the parameter lines or the expression block). The
// module is built on the submodel basin with two land uses and two soils and,
// when it builds, stepped over a day of rain.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lateral/silting_up_model.h"
#include "parameters/landuse_record.h"
#include "parameters/soil_record.h"
#include "support/submodel_fixture.h"

namespace {

// Settings shared by both land uses; most entries carry two values, matching the two days listed
// in JulDays.
const std::string kRequired =
    "JulDays = 1 366; Albedo = 0.2 0.3; rsc = 50 60; LAI = 1 2; Z0 = 0.1 0.2; VCF = 0.5 0.6; "
    "RootDepth = 0.3 0.4; AltDep = 0 0; RootDist = 1; TReduWet = 0.9; HReduDry = 3.45; ";

// Built once and kept for all inputs. The log is declared before the basin because the basin's
// initializer dereferences it.
struct basin_setup {
  fuzz::quiet_log log;
  SubmodelBasin basin{fuzz::directory().path().string(), *log};
  std::vector<LanduseRecord> landuse;
  std::vector<SoilRecord> soils;
  basin_setup() {
    std::filesystem::current_path(fuzz::directory().path());
    // Codes start at 1 and serve as indices, so three records are allocated and entry 0 stays
    // default.
    landuse.assign(3, LanduseRecord{});
    landuse[1].parse_entry(*log,
                           "1 field { method = VariableDayCount; " + kRequired +
                               "SoilTillage = 142 250; SR_ResidCovrg = 0.2 0.2; }",
                           "VariableDayCount");
    landuse[2].parse_entry(*log, "2 meadow { method = VariableDayCount; " + kRequired + "}",
                           "VariableDayCount");
    soils.assign(3, SoilRecord{});
    soils[1].sand = 0.4, soils[1].silt = 0.4, soils[1].clay = 0.2;
    // Pure sand gives the model a soil with zero silt and clay.
    soils[2].sand = 1, soils[2].silt = 0, soils[2].clay = 0;
    const double abcdefgh[] = {65.0, 12.2, 0.52, -0.64, 0.013, -1.03, 0.7, -0.19};
    for (SoilRecord& s : soils) {
      // SU_PAR is filled from index 1: abcdefgh[0] = 65.0 lands in SU_PAR[1].
      for (int i = 1; i <= 8; ++i) s.SU_PAR[static_cast<std::size_t>(i)] = abcdefgh[i - 1];
    }
    // The context receives raw pointers into these vectors, so neither may be resized afterwards.
    basin.raw_context().landuse_table = landuse.data();
    basin.raw_context().soil_table = soils.data();
    basin.add_grid("landuse1", [](int, int c) { return c % 2 + 1.0; });
    basin.add_grid("vegetation_coverage_degree1", [](int, int) { return 0.3; });
    // Soil alternates by row and land use by column, so all four pairings occur; cell (1, 0) has
    // soil 2 and land use 1.
    basin.add_grid("soil_types", [](int r, int) { return r % 2 + 1.0; });
    basin.add_grid("SurfStorSiltingUp", [](int, int) { return 0.0; });
    // Rain grows from 0 at cell (0, 0), e.g. 2.5 at (2, 3), so a dry cell is covered too.
    basin.add_grid("precipitation", [](int r, int c) { return 0.5 * (r + c); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static basin_setup setup;
  // Replaces the section left by the previous input.
  setup.basin.set_section("SiltingUpModel", std::string(reinterpret_cast<const char*>(data), size));
  setup.basin.write_control_file();
  try {
    int code = 0;
    silting_up_model module(setup.basin.context(), code);
    if (code == 0) {
      module.select_input_grid(0);
      // Six steps, at hours 1, 5, 9, 13, 17 and 21.
      for (int hour = 1; hour <= 24; hour += 4) module.run_timestep(0, hour, 1, 6, 2021);
      module.release();
    }
  } catch (int) {
  }
  return 0;
}
