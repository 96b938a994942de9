// The interception model with the snow canopy and its energy balance
// (method 31) on the submodel basin split among the processes (run by the
// MPI test main on 1 to 4 processes): over a day of hourly steps with a
// changing air temperature, every written canopy grid and the throughfall
// equal, cell by cell, what one process computes over the whole basin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "evaporation/interception_model.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "support/mpi_scratch.h"
#include "support/submodel_fixture.h"
#include "support/temp_dir.h"

namespace {

// The check is non-fatal, so a failed cell is reported and the run goes on; the message string is
// only built when the check fails.
#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;
constexpr double kNodata = SubmodelBasin::kNodata;

// Falls by 0.4 per row and rises by 0.15 per column, so neighbouring cells differ and a value
// taken from the wrong cell shows up. Cell (1,1) goes from -5.65 at hour 1 to 8.15 at hour 24,
// which carries it across the 0.5 to 1.5 range passed to set_rain_snow_split.
double temperature_at(int hour, int r, int c) { return -6.0 + 0.6 * hour - 0.4 * r + 0.15 * c; }

// Forest in most cells, open cells where the leaf area is low (column 2)
// or the canopy is smooth (row 5); snow on the ground in even columns; a
// glacier share in row 1.
void prepare(SubmodelBasin& basin) {
  basin.add_grid("landuse1", [](int, int) { return 1.0; });
  basin.add_grid("leaf_area_index1",
                 [](int r, int c) { return c == 2 ? 0.5 : 1.5 + 0.4 * r + 0.2 * c; });
  basin.add_grid("vegetation_coverage_degree1", [](int r, int) { return 0.4 + 0.1 * r; });
  basin.add_grid("RoughnessLength1", [](int r, int) { return r == 5 ? 0.2 : 1.2; });
  basin.add_grid("SurfaceCanopyResistance1", [](int, int c) { return 60.0 + c; });
  basin.add_grid("SurfaceIntercepResistance1", [](int, int) { return 20.0; });
  // These three grids are needed with both suffixes, 0 and 1, whereas the land use and vegetation
  // grids above exist with suffix 1 only.
  for (int l = 0; l <= 1; ++l) {
    const std::string k = std::to_string(l);
    basin.add_grid("pot_transpiration" + k, [](int r, int c) { return 0.01 * ((r + c) % 4); });
    basin.add_grid("potential_InterceptionEvap" + k, [](int r, int) { return 0.02 * (r % 3); });
    basin.add_grid("real_transpiration" + k, [](int, int) { return 0.0; });
  }
  // Gives 0 to 1.6 in steps of 0.4 and stays the same all day: cell (2,3) gets 6 % 5 = 1, so 0.4,
  // while a cell whose row or column is a multiple of 5 stays dry.
  basin.add_grid("precipitation", [](int r, int c) { return 0.4 * ((r * c) % 5); });
  // Hour 0 is what both models see while they are built; set_temperature overwrites it before the
  // first step.
  basin.add_grid("temperature", [](int r, int c) { return temperature_at(0, r, c); });
  basin.add_grid("AspectCorrectedGlobalRadiation",
                 [](int r, int c) { return 40.0 * ((r + c) % 6); });
  basin.add_grid("wind_speed", [](int r, int) { return 1.0 + 0.5 * r; });
  basin.add_grid("air_humidity", [](int, int c) { return 0.6 + 0.03 * c; });
  basin.add_grid("cloudiness", [](int r, int) { return 0.15 * r; });
  basin.add_grid("albedo", [](int, int) { return 0.75; });
  basin.add_grid("snow_storage_total", [](int, int c) { return c % 2 == 0 ? 12.0 : 0.0; });
  basin.add_grid("surftemp", [](int, int c) { return 268.0 + 0.3 * c; });
  basin.add_grid("GlacierizedCells", [](int r, int c) { return r == 1 ? 0.1 * c : 0.0; });
}

// The order matters twice: section() writes the entries in this order, and the test pairs them by
// position with the first ten identifiers.
const std::vector<std::string> kCanopyFiles = {"sct", "scrh", "scrad", "scw",   "load",
                                               "age", "alb",  "subl",  "solid", "liquid"};
const std::vector<std::string> kBalanceFiles = {"ceb", "cebt", "cebto", "cebd"};

// Builds the control section line by line, so the order of the entries must not change. The write
// code applies to the throughfall, canopy and balance grids; ei.bin and si.bin keep a fixed 0 and
// are not compared. The split model gets 1 because its files are read back, the reference 0
// because its grids are read from memory.
std::string section(int write_code, const std::string& stat_code) {
  const std::string code = std::to_string(write_code);
  std::string s = "1\n60\n31\ntf.bin\n" + code + "\ntf.stat " + stat_code +
                  "\nei.bin\n0\nei.stat " + stat_code + "\nsi.bin\n0\nsi.stat " + stat_code +
                  "\n0.2\n0\n";
  for (const std::string& g : kCanopyFiles)
    s += g + ".bin\n" + code + "\n" + g + ".stat " + stat_code + "\n";
  s += "1.0\n0.5\n1.1\n";
  for (const std::string& g : kBalanceFiles)
    s += g + ".bin\n" + code + "\n" + g + ".stat " + stat_code + "\n";
  return s;
}

void set_temperature(SubmodelBasin& basin, int hour) {
  // Writes through the pointer into the basin's own grid, so the next run_timestep sees the new
  // values. Rows and columns count from 1.
  double** t = basin.grid("temperature");
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) t[r][c] = temperature_at(hour, r, c);
  }
}

}  // namespace

TEST(SnowCanopyOverProcesses, SameGridsAsOneProcess) {
  const int rank = comm::rank();
  mpi_check::run_in_scratch(
      "canopy",
      [&](const std::string& dir) {
        std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n1\n1\n1\n";
        // The reference basin uses this subdirectory because its section names the same files as
        // the split one; it has to exist before that basin writes there.
        std::filesystem::create_directories(dir + "/serial");
      },
      [&](mpi_check::scratch_run& scratch) {
        DiagStream diag(scratch.dir + "/diag.xml", 4, scratch.env);
        SubmodelBasin split(scratch.dir, diag);
        prepare(split);
        split.set_section("interception_model", section(1, "2001"));
        split.write_control_file();
        // Comes after the grids, the section and the control file are in place, and before the
        // context is taken for the module.
        split.decompose();
        ModuleContext context = split.context();
        context.WriteAsciiGrids = false;
        // Binary doubles keep the full value, which the exact comparison below relies on.
        context.WriteDoubleGrids = true;

        // The reference: the whole basin on every process, compared on process 0.
        SubmodelBasin whole(scratch.dir + "/serial", diag);
        prepare(whole);
        whole.set_section("interception_model", section(0, "0"));
        whole.write_control_file();

        int code = 0;
        interception_model module(context, code);
        EXPECT_HOLDS(code == 0, "the split module is built: " + scratch.console.str());
        int whole_code = 0;
        interception_model reference(whole.context(), whole_code);
        EXPECT_HOLDS(whole_code == 0, "the whole module is built: " + scratch.console.str());
        // Both models need the same limits before the first step, or their rain and snow shares
        // would differ for reasons unrelated to the split.
        module.set_rain_snow_split(0.5, 1.5);
        reference.set_rain_snow_split(0.5, 1.5);

        std::vector<std::pair<std::string, std::string>> files = {{"tf.bin", "throughfall0"}};
        // Same order as kCanopyFiles followed by kBalanceFiles; an entry added to one of those
        // lists needs its identifier at the matching place here.
        const std::vector<std::string> identifiers = {"Snow_canopy_temperature",
                                                      "Snow_canopy_rh",
                                                      "Snow_canopy_rad",
                                                      "Snow_canopy_wind",
                                                      "Snow_canopy_load",
                                                      "Snow_canopy_age",
                                                      "Snow_canopy_albedo",
                                                      "Snow_canopy_sublim",
                                                      "Snow_canopy_unload_solid",
                                                      "Snow_canopy_unload_liquid",
                                                      "Canopy_Energy_balance",
                                                      "CEB_Canopy_Temperature",
                                                      "CEB_Canopy_Temperature_Old",
                                                      "CEB_DUMMY"};
        for (std::size_t k = 0; k < kCanopyFiles.size(); ++k) {
          files.emplace_back(kCanopyFiles[k] + ".bin", identifiers[k]);
        }
        // The balance identifiers follow the ten canopy ones, so k = 0 pairs ceb.bin with
        // identifiers[10], Canopy_Energy_balance.
        for (std::size_t k = 0; k < kBalanceFiles.size(); ++k) {
          files.emplace_back(kBalanceFiles[k] + ".bin", identifiers[kCanopyFiles.size() + k]);
        }

        int compared = 0;
        int canopy_cells = 0;
        for (int hour = 1; hour <= 24; ++hour) {
          set_temperature(split, hour);
          set_temperature(whole, hour);
          module.run_timestep(0, hour, 10, 1, 2021);
          reference.run_timestep(0, hour, 10, 1, 2021);
          // Process 0 must not read the files until every process has finished this step. The
          // other processes skip the comparison only after the barrier, so all of them reach it
          // once per hour.
          comm::barrier();
          if (rank != 0) continue;
          for (const auto& [file, identifier] : files) {
            const std::vector<double> v = binary_grid_values(split.out(file));
            EXPECT_HOLDS(!v.empty(), file + " written");
            // Without this, the indexing below would run past the end of an empty vector.
            if (v.empty()) continue;
            double** g = whole.grid(identifier);
            for (int r = 1; r <= kRows; ++r) {
              for (int c = 1; c <= kCols; ++c) {
                // The file values lie row by row from 0, while the grid counts from 1: cell (2,3)
                // is at kCols + 2.
                const std::size_t at = static_cast<std::size_t>(r - 1) * kCols + (c - 1);
                const bool valid = SubmodelBasin::zone_code(r, c) != kNodata;
                // Exact equality, without tolerance: splitting the basin may not change even the
                // last bit. Outside the basin the file must hold the nodata value, whatever the
                // reference grid has there.
                EXPECT_HOLDS(v[at] == (valid ? g[r][c] : kNodata),
                             file + " " + std::to_string(hour) + "h at " + std::to_string(r) + "," +
                                 std::to_string(c));
                ++compared;
              }
            }
          }
          // Counts loaded cells of row 4 in the reference over all hours, so that the test cannot
          // pass on a canopy that stayed empty all day.
          double** load = whole.grid("Snow_canopy_load");
          for (int c = 1; c <= kCols; ++c) canopy_cells += load[4][c] > 0 ? 1 : 0;
        }
        module.release();
        reference.release();
        if (rank == 0) {
          // 15 files per step: throughfall, ten canopy grids and four balance grids. A file that
          // came back empty leaves the count short. The counters only grow on process 0, hence the
          // rank check.
          EXPECT_HOLDS(compared == 24 * 15 * kRows * kCols, "every step compared");
          EXPECT_HOLDS(canopy_cells > 0, "the canopy held snow");
        }
      });
}
