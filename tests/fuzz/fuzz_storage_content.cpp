// Storage content file (warm start of the routing): the input is the file
// "state.txt" that the routing reads its "[routing_model]" section from. The
// network: subbasin 9 with tributary 4 and a reservoir with a running mean,
// subbasin 12 with 9 and a constant inflow, one tracer, river exchange
// records bound. The module is set up with read code 1 and, when the section
// reads, stepped over twelve hours and released (which writes the section
// again).
//
// An empty input runs cold instead (read code 0) and writes the section of
// that run; with RUVEL_FUZZ_SEED_OUT set to a file name the section is
// copied there, which gives the seed of this harness.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/river_exchange_record.h"
#include "framework/tracer_info.h"
#include "fuzz_support.h"
#include "routing/routing_model.h"
#include "support/submodel_fixture.h"

namespace {

std::string channel(const char* item, double storage_hours = 1) {
  std::ostringstream s;
  s << item << " (kh = " << storage_hours << ", kv = " << 2 * storage_hours
    << ", Bm = 5, Bv = 50, Tm = 2, Ms = 30, Mv = 20, I = 0.001, L = 500, AE = 0.2)\n";
  return s.str();
}

struct basin_setup {
  fuzz::quiet_log log;
  SubmodelBasin basin{fuzz::directory().path().string(), *log};
  std::vector<TracerInfo> tracers = std::vector<TracerInfo>(2);
  std::vector<std::vector<double>> runoff = std::vector<std::vector<double>>(2, std::vector<double>(5, 0.0));
  std::vector<double*> rows;
  std::vector<river_exchange_record> records;

  basin_setup() {
    std::filesystem::current_path(fuzz::directory().path());
    tracers[1].name = "chl";
    tracers[1].statext = "stat";
    tracers[1].statcode = 2001;
    basin.set_section("output_interval", "24\n1\n1\n0\n");
    basin.set_section("abstraction_rule_reservoir_1", "2\n0 0\n1e9 100\n");
    basin.set_section("routing_model",
                      "1\n60\n1 1000 20 2\nQrouted.stat 2001\nnone\n0\n0\n"
                      "TG 9 (A = 0.5, F = 1)\n" + channel("OL 4") +
                          "SP 1 (file = reservoir_1.txt, V0 = 123456789.123, C0 = 2.5, "
                          "dTmin = 600, UseRunningAvg = 3)\n"
                          "TG 12 (A = 1, F = 1)\n" + channel("OL 9", 3) +
                          channel("ZL 1 modus = constant 0.2") + "end\n");
    basin.write_control_file();
  }

  void set_runoff(int h) {
    const double r = 0.5 + 2.0 * (h % 7) + 0.3 * (h % 3);
    runoff[0] = {0, r, 0.5 * r, 0.25 * r, 0};
    runoff[1] = {0, 1.0 + 0.1 * h, 2.0, 3.0, 0};
  }

  void run(int read_code) {
    set_runoff(1);
    records.assign(5, river_exchange_record{});
    int code = 0;
    auto m = std::make_unique<routing_model>(basin.context(), code, 1, tracers.data(),
                                                   nullptr, read_code);
    if (code != 0) return;
    rows.clear();
    for (auto& row : runoff) rows.push_back(row.data());
    m->set_runoff_arrays(rows.data());
    m->init_lake_cells(0);
    m->connect_internal_inflows();
    m->set_river_exchange_records(records.data());
    m->read_storage_content("state.txt", read_code);
    m->set_initialized(1);
    for (int h = 1; h <= 12; ++h) {
      set_runoff(h);
      m->run_timestep(0, h, 1, 6, 2021);
    }
    m->release();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static basin_setup setup;
  if (size == 0) {
    try {
      setup.run(0);
    } catch (int) {
    }
    if (const char* seed = std::getenv("RUVEL_FUZZ_SEED_OUT")) {
      std::filesystem::copy_file(setup.basin.out("state.txt"), seed,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    return 0;
  }
  fuzz::write_input(data, size, "state.txt");
  try {
    setup.run(1);
  } catch (int) {
  }
  return 0;
}
