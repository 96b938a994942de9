// Cost of the snow slides on a 2000 x 2000 basin split among the processes
// (method 7: energy balance, slides, deposition index): per step the gather
// of the three snow grids to process 0, the slide pass over the whole grid
// there, and the scatter of the six snow and slide grids back, each the mean
// over the steps as process 0 sees it. The first step is left out.
//
// Run under the launcher of the MPI flavour it is linked with, e.g.
//   mpiexec.mpich -n 4 build/bench/snow_slides_bench_mpich [steps]
// The load average of the machine is printed beside the figures: other
// programs on a shared machine change them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_run.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "mpi_bench_run.h"
#include "snow/snow_model.h"
#include "support/submodel_fixture.h"

namespace {

constexpr int kN = 2000;

std::string section() {
  auto grid = [](const std::string& n) { return n + ".asc\n0\n" + n + ".stat 0\n"; };
  std::string s = "1\n60\n7\n1.0\n0.5\n0.0\n0.1\n0.5\n3.0\n2.0\n0.5\n0.01\n1.0\n3.0\n0.4\n0.9\n";
  s += grid("rain") + grid("snow") + grid("days") + grid("age") + "albedo.stat 0\n";
  s += grid("outflow") + grid("melt");
  s += "solid.asc\n0\nliquid.asc\n0\ntotal.stat 0\ntotal.asc\n0\n0\n";
  s += "snowtemp.asc\n0\nsnowtemp.stat 0\n" + grid("surftemp") + grid("input_mass") +
       grid("mobile_mass") + grid("deposition");
  s += "55\n200\n25\n0.05\n1\n1\n1.0\n";
  return s;
}

int run(int argc, char** argv) {
  const int steps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  bench::mpi_scratch_dir scratch("ruvel-snow-slides-bench");
  const std::string& dir = scratch.path;
  // The modules' messages go to a sink: only the figures are printed.
  std::ostringstream sink;
  DiagStream::Environment env;
  env.console = &sink;
  int status = 0;
  try {
    DiagStream diag(dir + "/diag_" + std::to_string(comm::rank()) + ".xml", 1, env);
    SubmodelBasin::layout shape;
    shape.rows = kN;
    shape.cols = kN;
    shape.zone = [](int r, int c) { return 1.0 + (r > kN / 2) + 2 * (c > kN / 2); };
    shape.elevation = [](int r, int c) { return 3000.0 - 0.5 * r - 0.2 * c; };
    SubmodelBasin basin(dir, diag, shape);
    basin.add_grid("precipitation", [](int r, int c) { return 0.5 + 0.1 * ((r + c) % 5); });
    basin.add_grid("temperature", [](int r, int c) { return -4.0 + ((r + 2 * c) % 5) * 0.5; });
    basin.add_grid("wind_speed", [](int, int) { return 2.0; });
    basin.add_grid("air_humidity", [](int, int) { return 0.7; });
    basin.add_grid("AspectCorrectedGlobalRadiation", [](int, int) { return 50.0; });
    basin.add_grid("cloudiness", [](int, int) { return 0.6; });
    basin.add_grid("deposition_index", [](int r, int c) { return 0.05 * ((r + c) % 3) - 0.05; });
    basin.add_grid("slope_angle", [](int r, int c) { return 15.0 + (r * 3 + c) % 30; });
    for (int k = 1; k <= 4; ++k) basin.add_grid("slidefraction" + std::to_string(k), [](int, int) { return 0.25; });
    basin.add_grid("albedo", [](int, int) { return 0.2; });
    basin.add_grid("zonegrid_soilmodel", shape.zone);
    basin.add_grid("landuse1", [](int, int) { return 1.0; });
    basin.set_section("snow_model", section());
    basin.decompose();
    int code = 0;
    snow_model snow(basin.context(), code);
    if (code != 0) throw code;
    snow.bind_input_grids(0);
    double gather = 0, pass = 0, scatter = 0;
    for (int h = 1; h <= steps + 1; ++h) {
      snow.run_timestep(0, h, 10, 1, 2021);
      snow.update_glaciers(0, h, 10, 1, 2021);
      if (h == 1) continue;
      const auto& t = snow.last_slide_timing();
      gather += t.gather;
      pass += t.pass;
      scatter += t.scatter;
    }
    if (comm::rank() == 0) {
      std::printf("snow slides, %d x %d cells on %d processes, %d steps, load average %s\n", kN, kN,
                  comm::size(), steps, bench::load_average().c_str());
      std::printf("  gather to process 0   %10.1f ms\n", 1e3 * gather / steps);
      std::printf("  slide pass            %10.1f ms\n", 1e3 * pass / steps);
      std::printf("  scatter back          %10.1f ms\n", 1e3 * scatter / steps);
    }
    snow.release();
  } catch (int code) {
    std::fprintf(stderr, "process %d: code %d\n", comm::rank(), code);
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) { return bench::mpi_main(argc, argv, run); }
