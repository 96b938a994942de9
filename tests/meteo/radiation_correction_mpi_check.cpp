// The radiation correction on the submodel basin split among the processes
// (run by the MPI test main on 2 or more processes): the terrain shadow that
// process 0 computes and scatters, the factor and the corrected temperature
// equal, cell by cell and in every step, what one process computes over the
// whole basin, and the written grids hold the same values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "meteo/radiation_correction.h"
#include "support/mpi_scratch.h"
#include "support/submodel_fixture.h"
#include "support/temp_dir.h"

namespace {

#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;
constexpr double kNodata = SubmodelBasin::kNodata;

// A ridge along column 6 that shadows its west side in the morning and its
// east side in the evening; slopes face east and west of it.
double elevation(int, int c) { return c == 6 ? 1600.0 : 1000.0 + 5 * c; }
double slope(int r, int c) { return 10.0 + 3 * r + c; }
double aspect(int r, int c) { return c < 6 ? 270.0 - 5 * r : 90.0 + 5 * r; }
double temperature(int r, int c) { return 8.0 + 0.5 * r - 0.25 * c; }

// Values of a binary double grid of the basin, rows 1..kRows.
// Sets up a basin for the module: elevation, slope, aspect and temperature.
void prepare(SubmodelBasin& basin) {
  double** e = basin.pool()[2].grid;
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c)
      if (e[r][c] != kNodata) e[r][c] = elevation(r, c);
  basin.add_grid("slope_angle", slope);
  basin.add_grid("slope_aspect", aspect);
  basin.add_grid("temperature", temperature);
}

std::string section(int write_code) {
  const std::string code = std::to_string(write_code);
  return "1\n60\n2\ntkorr.bin\n" + code + "\n0.7\nexkorr.bin\n" + code + "\nshape.bin\n" + code +
         "\n1\n4\n";
}

}  // namespace

TEST(RadiationCorrectionOverProcesses, SameGridsAsOneProcess) {
  const int rank = comm::rank();
  EXPECT_HOLDS(comm::size() >= 2, "at least two processes");

  mpi_check::run_in_scratch(
      "radiation",
      [&](const std::string& dir) {
        std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n";
        std::filesystem::create_directories(dir + "/serial");
      },
      [&](mpi_check::scratch_run& scratch) {
        DiagStream diag(scratch.dir + "/diag.xml", 4, scratch.env);

        // The split basin writes its grids every call.
        SubmodelBasin split(scratch.dir, diag);
        prepare(split);
        split.set_section("radiation_correction", section(1));
        split.decompose();
        EXPECT_HOLDS(split.first_row() > 1 || split.last_row() < kRows, "the basin is split");
        ModuleContext context = split.context();
        context.WriteAsciiGrids = false;
        context.WriteDoubleGrids = true;
        context.latitude = 47;
        context.longitude = 11;
        context.reference_meridian = 15;
        context.end_time = time_stamp{0, 0, 31, 12, 2021};

        // The same basin whole on every process, without the decomposition:
        // process 0 computes every cell and the whole shadow, as one process
        // does. It writes nothing.
        SubmodelBasin whole(scratch.dir + "/serial", diag);
        prepare(whole);
        whole.set_section("radiation_correction", section(0));
        whole.write_control_file();
        ModuleContext whole_context = whole.context();
        whole_context.latitude = 47;
        whole_context.longitude = 11;
        whole_context.reference_meridian = 15;

        int code = 0;
        radiation_correction module(context, code);
        EXPECT_HOLDS(code == 0, "the split module is built: " + scratch.console.str());
        int whole_code = 0;
        radiation_correction reference(whole_context, whole_code);
        EXPECT_HOLDS(whole_code == 0, "the whole module is built: " + scratch.console.str());

        int shadowed_steps = 0;
        for (int hour : {6, 7, 8, 12, 17, 18, 19}) {
          module.run_timestep(0, hour, 21, 6, 2021);
          reference.run_timestep(0, hour, 21, 6, 2021);
          comm::barrier();
          if (rank != 0) continue;
          const std::vector<double> shadow = binary_grid_values(split.out("shape.bin"));
          const std::vector<double> factor = binary_grid_values(split.out("exkorr.bin"));
          const std::vector<double> corrected = binary_grid_values(split.out("tkorr.bin"));
          EXPECT_HOLDS(!shadow.empty() && !factor.empty() && !corrected.empty(), "grids written");
          if (shadow.empty() || factor.empty() || corrected.empty()) break;
          double** s = whole.pool()[reference.shadow_index()].grid;
          double** f = whole.pool()[reference.radiation_index()].grid;
          double** t = whole.pool()[reference.corr_temperature_index()].grid;
          bool any_shadow = false;
          for (int r = 1; r <= kRows; ++r) {
            for (int c = 1; c <= kCols; ++c) {
              const std::size_t at = static_cast<std::size_t>(r - 1) * kCols + (c - 1);
              const std::string cell =
                  std::to_string(hour) + "h " + std::to_string(r) + "," + std::to_string(c);
              const bool valid = SubmodelBasin::zone_code(r, c) != kNodata;
              EXPECT_HOLDS(shadow[at] == (valid ? s[r][c] : kNodata), "shadow at " + cell);
              EXPECT_HOLDS(factor[at] == (valid ? f[r][c] : kNodata), "factor at " + cell);
              EXPECT_HOLDS(corrected[at] == (valid ? t[r][c] : kNodata), "temperature at " + cell);
              any_shadow = any_shadow || (valid && s[r][c] == 1.0);
            }
          }
          shadowed_steps += any_shadow;
        }
        if (rank == 0) {
          EXPECT_HOLDS(shadowed_steps >= 2, "the ridge casts shadow in the morning and evening");
        }
        module.release();
        reference.release();
      });
}
