// One daily routing step of 100 reservoirs on one core.
//
// Each reservoir has a 20-row rule table (outflow by volume, two seasonal
// columns) and sub-steps of 60 s, so one daily step makes 1440 sub-steps per
// reservoir, 144 000 in all. The reservoirs are balanced with a constant
// inflow, as the routing element does once per step on process 0. Prints
// the median and the largest time of one step of all reservoirs.
//
// Usage: reservoir_bench [steps, default 200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diag_stream.h"
#include "framework/tracer_info.h"
#include "routing/reservoir.h"

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::atoi(argv[1]) : 200;
  constexpr int kReservoirs = 100;
  constexpr int kRows = 20;
  constexpr double kDay = 1440;

  std::ostringstream quiet;
  DiagStream::Environment environment;
  environment.console = &quiet;
  environment.errors = &quiet;
  DiagStream log("/dev/null", 0, environment);

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "ruvel_reservoir_bench";
  std::filesystem::create_directories(dir);
  const std::string control = (dir / "control.intern").string();
  {
    std::ofstream out(control);
    for (int code = 1; code <= kReservoirs; ++code) {
      out << "[abstraction_rule_reservoir_" << code << "]\n" << kRows << " 1 182\n";
      for (int r = 0; r < kRows; ++r) {
        const double V = 1e6 * r;
        out << V << " " << V / 86400.0 << " " << V / 50000.0 << "\n";
      }
      out << "TargetCap = 400 -1\n\n";
    }
  }

  std::vector<int> code_to_index{0, 1};
  std::vector<TracerInfo> tracers(1);
  std::vector<reservoir> reservoirs(kReservoirs);
  for (int code = 1; code <= kReservoirs; ++code) {
    reservoir_settings s;
    s.log = &log;
    s.tracers = tracers.data();
    s.subbasin_code = 1;
    s.code_to_index = code_to_index;
    s.step_minutes = kDay;
    s.output_directory = dir.string() + "/";
    reservoir& sp = reservoirs[static_cast<std::size_t>(code - 1)];
    sp.init(s);
    const std::string item = "file = sp" + std::to_string(code) + ".txt V0 = " +
                             std::to_string(2e6 + 1e5 * code) + " C0 = 0 dTmin = 60";
    sp.read_parameters(code, item, 0);
    sp.read_rules(control);
  }

  routing_nodes nodes;
  std::vector<double> times;
  time_stamp date = time_stamp::from_date(2019, 3, 1, 0, 0);
  for (int step = 0; step < steps; ++step) {
    date.day = 1 + step % 28;
    date.month = 1 + (step / 28) % 12;
    const auto t0 = std::chrono::steady_clock::now();
    for (reservoir& sp : reservoirs) sp.run_balance(nodes, {}, 20.0, {}, kDay, 0, 0, date);
    const auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  double volume = 0;
  for (const reservoir& sp : reservoirs) volume += sp.volume();
  std::printf(
      "reservoir_bench: %d reservoirs, %d rule rows, dTmin 60 s, daily step (%d sub-steps): "
      "median %.3f ms, largest %.3f ms per step over %d steps (total volume %.6g m3)\n",
      kReservoirs, kRows, kReservoirs * 1440, times[times.size() / 2], times.back(), steps, volume);
  std::filesystem::remove_all(dir);
  return 0;
}
