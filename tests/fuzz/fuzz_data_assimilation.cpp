// Data assimilation: the input is the body of "[data_assimilation]" (switch,
// step, rule count and rules), optionally followed by a line "@@" and the
// text of the file "list.txt" that rules may name as their list file. The
// module is built on the submodel basin and, when it builds, stepped over
// two days.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "routing/data_assimilation.h"
#include "support/submodel_fixture.h"

namespace {

struct basin_setup {
  fuzz::quiet_log log;
  SubmodelBasin basin{fuzz::directory().path().string(), *log};
  basin_setup() {
    std::filesystem::current_path(fuzz::directory().path());
    basin.add_grid("snow_storage_total", [](int, int) { return 80.0; });
    basin.add_grid("snowstorage_liquid", [](int, int) { return 10.0; });
    basin.add_grid("snowstorage_solid", [](int, int) { return 70.0; });
    basin.add_grid("grid_a", [](int, int) { return 1.0; });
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
  std::vector<reservoir*> reservoirs;
  try {
    int code = 0;
    data_assimilation module(setup.basin.context(), code, &reservoirs, nullptr);
    if (code == 0) {
      for (int day = 1; day <= 2; ++day) {
        for (int hour = 0; hour < 24; hour += 6) module.run_timestep(0, hour, day, 6, 2021);
      }
    }
  } catch (int) {
  }
  return 0;
}
