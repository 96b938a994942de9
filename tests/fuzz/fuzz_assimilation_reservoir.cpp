// Reservoir rules of the data assimilation: the input is the body of
// "[data_assimilation]" (switch, step, rule count and rules), optionally
// followed by a line "@@" and the text of the observation file "list.txt"
// that the rules name. The routing network holds one reservoir, lake 1, a
// box of 3 x 100 m cells with its floor at 100 m; the module is built and,
// when it builds, stepped hourly over two days from 2021-06-01.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/tracer_info.h"
#include "fuzz_support.h"
#include "routing/data_assimilation.h"
#include "routing/reservoir.h"
#include "support/submodel_fixture.h"

namespace {

constexpr double kNodata = SubmodelBasin::kNodata;

bool lake(int r, int c) { return r == 2 && c >= 6 && c <= 8; }

struct basin_setup {
  fuzz::quiet_log log;
  SubmodelBasin basin{fuzz::directory().path().string(), *log};
  std::vector<TracerInfo> tracers = std::vector<TracerInfo>(2);
  std::vector<int> code_to_index{0, 1, 2};
  std::vector<std::vector<double>> flat, max_pond, zones, zero;
  std::vector<std::vector<double*>> pointers;
  std::vector<std::int64_t> lake_cells{3};
  int codes = 0, pond = 0;
  reservoir sp;
  std::vector<reservoir*> reservoirs;

  double** rows(std::vector<std::vector<double>>& g) {
    pointers.emplace_back();
    for (auto& row : g) pointers.back().push_back(row.data());
    return pointers.back().data();
  }

  basin_setup() {
    std::filesystem::current_path(fuzz::directory().path());
    codes = basin.add_grid("lake_codes", [](int r, int c) { return lake(r, c) ? 1.0 : kNodata; });
    pond = basin.add_grid("ponding_storage", [](int, int) { return 0.0; });
    for (auto* g : {&flat, &max_pond, &zones, &zero}) g->assign(6, std::vector<double>(11, 0.0));
    for (int r = 0; r <= 5; ++r) {
      for (int c = 0; c <= 10; ++c) {
        flat[r][c] = 100;
        zones[r][c] = 1;
        max_pond[r][c] = lake(r, c) ? 3000 : 0;
      }
    }
    reservoir_settings s;
    s.log = &*log;
    s.tracers = tracers.data();
    s.subbasin_code = 1;
    s.code_to_index = code_to_index;
    s.output_directory = fuzz::directory().path().string() + "/";
    s.lake_switch = 1;
    s.grids.lake_codes = basin.pool()[codes].grid;
    s.grids.ponding_storage = basin.pool()[pond].grid;
    s.grids.max_ponding_storage = rows(max_pond);
    s.grids.zones = rows(zones);
    s.grids.elevation = rows(flat);
    s.grids.real_transpiration = rows(zero);
    s.grids.prec_on_lakes = rows(zero);
    s.nrows = 5;
    s.ncols = 10;
    s.cell_size = 100;
    s.nodata = kNodata;
    sp.init(s);
    sp.read_parameters(1, "file = sp1.txt V0 = 0 C0 = 0", 0);
    sp.build_wv_table();
    reservoirs = {&sp};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static basin_setup setup;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find("\n@@\n");
  const std::string section = input.substr(0, split);
  const std::string list = split == std::string::npos ? std::string() : input.substr(split + 4);
  fuzz::directory().write("list.txt", list);
  setup.basin.set_section("data_assimilation", section);
  setup.basin.write_control_file();
  setup.sp.set_level(0);
  try {
    int code = 0;
    data_assimilation module(setup.basin.context(), code, &setup.reservoirs, &setup.lake_cells);
    if (code == 0) {
      for (int day = 1; day <= 2; ++day) {
        for (int hour = 1; hour <= 24; ++hour) module.run_timestep(0, hour, day, 6, 2021);
      }
    }
  } catch (int) {
  }
  return 0;
}
