// The snow model on the submodel basin split among the processes (run by
// the MPI test main on 1 to 4 processes), with the energy-balance method
// that slides snow and scales snowfall by the deposition index: over half a
// day of hourly steps the written storage, outflow and slide grids equal,
// cell by cell, what one process computes over the whole basin. The slides
// run on process 0 between the gathers and scatters of the snow grids.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "snow/snow_model.h"
#include "support/mpi_scratch.h"
#include "support/submodel_fixture.h"
#include "support/temp_dir.h"

namespace {

// A failed check is recorded and the test goes on, so a process that fails still makes the
// collective calls the others wait for. The message is built only on failure, which keeps the text
// for each cell out of a passing run.
#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;
constexpr double kNodata = SubmodelBasin::kNodata;

// Both basins must get identical inputs, so each value depends only on the basin-wide row and
// column.
void prepare(SubmodelBasin& basin) {
  basin.add_grid("precipitation", [](int r, int c) { return 0.3 * ((r * c) % 5); });
  basin.add_grid("temperature", [](int r, int c) { return -2.0 + 0.5 * r - 0.2 * c; });
  basin.add_grid("wind_speed", [](int r, int) { return 1.0 + 0.5 * r; });
  basin.add_grid("air_humidity", [](int, int c) { return 0.6 + 0.03 * c; });
  basin.add_grid("AspectCorrectedGlobalRadiation", [](int r, int) { return 100.0 + 20 * r; });
  basin.add_grid("cloudiness", [](int, int) { return 0.4; });
  basin.add_grid("deposition_index", [](int r, int c) { return 0.05 * ((r + c) % 3); });
  // The slope is at least 26 degrees (row 1, column 1), above the minimum slide slope of 25 in the
  // section, so each cell is steep enough to slide.
  basin.add_grid("slope_angle", [](int r, int c) { return 20.0 + 5 * r + c; });
  for (int k = 1; k <= 4; ++k) {
    basin.add_grid("slidefraction" + std::to_string(k), [k](int r, int c) { return 0.1 * k + 0.02 * (r + c); });
  }
  basin.add_grid("albedo", [](int, int) { return 0.2; });
  basin.add_grid("zonegrid_soilmodel", &SubmodelBasin::zone_code);
  basin.add_grid("landuse1", [](int, int) { return 1.0; });
}

// The lines are read by position, not by name. The write code is the only difference between the
// two runs: 1 for the split model, whose grids are read back from files, and 0 for the reference,
// which is compared in memory.
std::string section(int write_code) {
  const std::string w = std::to_string(write_code);
  auto grid = [&](const std::string& n) { return n + ".bin\n" + w + "\n" + n + ".stat 2001\n"; };
  std::string s = "1\n60\n7\n1.0\n0.5\n0.0\n0.1\n1.0\n3.0\n2.0\n0.5\n0.01\n1.0\n3.0\n0.4\n0.9\n";
  s += grid("rain") + grid("snow") + grid("days") + grid("age") + "albedo.stat 2001\n";
  s += grid("outflow") + grid("melt");
  // For the total storage the statistics line comes before the grid, unlike in the grid helper.
  // The closing 0 is the switch for reading state grids: both runs start cold.
  s += "solid.bin\n" + w + "\nliquid.bin\n" + w + "\ntotal.stat 2001\ntotal.bin\n" + w + "\n0\n";
  s += "snowtemp.bin\n" + w + "\nsnowtemp.stat 2001\n" + grid("surftemp") + grid("input_mass") +
       grid("mobile_mass") + grid("deposition");
  // In order: maximum deposition slope and factor, minimum slide slope, slide mass fraction, the
  // two long-wave corrections and the energy-balance scaling.
  s += "60\n1.5\n25\n0.2\n1\n1\n1.0\n";
  return s;
}

}  // namespace

TEST(SnowModelOverProcesses, SameGridsAsOneProcess) {
  const int rank = comm::rank();
  const std::string dir = mpi_check::shared_scratch_dir("snow", [&](const std::string& dir) {
    std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n1\n1\n1\n";
    std::filesystem::create_directories(dir + "/serial");
  });
  if (chdir(dir.c_str()) != 0) {
    EXPECT_HOLDS(false, "chdir");
  }
  std::ostringstream console;
  const DiagStream::Environment env = mpi_check::environment(console, console);
  try {
    DiagStream diag(dir + "/diag.xml", 4, env);
    SubmodelBasin split(dir, diag);
    prepare(split);
    split.set_section("snow_model", section(1));
    split.write_control_file();
    split.decompose();
    ModuleContext context = split.context();
    context.WriteAsciiGrids = false;
    // Binary doubles keep every digit, which the exact comparison below relies on.
    context.WriteDoubleGrids = true;

    // This basin is never decomposed, so each process computes the reference over all cells.
    SubmodelBasin whole(dir + "/serial", diag);
    prepare(whole);
    whole.set_section("snow_model", section(0));
    whole.write_control_file();

    int code = 0;
    snow_model module(context, code);
    EXPECT_HOLDS(code == 0, "the split module is built: " + console.str());
    module.bind_input_grids(0);
    int whole_code = 0;
    snow_model reference(whole.context(), whole_code);
    EXPECT_HOLDS(whole_code == 0, "the whole module is built: " + console.str());
    reference.bind_input_grids(0);

    int compared = 0;
    for (int hour = 1; hour <= 12; ++hour) {
      module.run_timestep(0, hour, 10, 1, 2021);
      // The slides run in this second call, so it must follow the step and be made by every
      // process before the grids are compared.
      module.update_glaciers(0, hour, 10, 1, 2021);
      reference.run_timestep(0, hour, 10, 1, 2021);
      reference.update_glaciers(0, hour, 10, 1, 2021);
      // Process 0 may read the files only once all processes have finished the step.
      comm::barrier();
      // The others skip only the comparison and go on to the next hour.
      if (rank != 0) continue;
      for (const char* id : {"snow_storage_total", "snowstorage_liquid", "snowcover_outflow",
                             "input_mass", "mobile_mass", "deposition", "snowtemp"}) {
        const int index = [&] {
          for (int i = 1; i < 1000; ++i) {
            if (whole.pool()[i].identifier == id) return i;
          }
          return 0;
        }();
        // Both basins use the same section names, so the reference's file name also finds the
        // split run's file.
        const std::string file = whole.pool()[index].file_name;
        const std::vector<double> v = binary_grid_values(split.out(file));
        EXPECT_HOLDS(!v.empty(), file + " written");
        // A missing file also leaves the final count short.
        if (v.empty()) continue;
        double** g = whole.pool()[index].grid;
        for (int r = 1; r <= kRows; ++r) {
          for (int c = 1; c <= kCols; ++c) {
            // The file values are row-major from 0, the grids count from 1: row 2, column 1 is at
            // index kCols.
            const std::size_t at = static_cast<std::size_t>(r - 1) * kCols + (c - 1);
            const bool valid = SubmodelBasin::zone_code(r, c) != kNodata;
            // Equality is exact, without tolerance; outside the basin the file must hold nodata.
            EXPECT_HOLDS(v[at] == (valid ? g[r][c] : kNodata),
                         file + " " + std::to_string(hour) + "h at " + std::to_string(r) + "," +
                             std::to_string(c) + ": " + std::to_string(v[at]) + " vs " +
                             std::to_string(g[r][c]));
            ++compared;
          }
        }
      }
    }
    module.release();
    reference.release();
    if (rank == 0) {
      // Twelve hours, seven grids and all cells, nodata included, so a skipped grid cannot pass
      // unnoticed.
      EXPECT_HOLDS(compared == 12 * 7 * kRows * kCols, "every step compared");
    }
  } catch (int code) {
    EXPECT_HOLDS(false, "thrown code " + std::to_string(code) + "\n" + console.str());
  } catch (const std::exception& e) {
    EXPECT_HOLDS(false, e.what());
  }
  // No process may still be using the shared directory when process 0 deletes it.
  comm::barrier();
  if (rank == 0) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}
