// The irrigation-code grid after the staged set-up on 1 to 4 processes:
// every process holds in its rows the same table positions as one process
// computes, and a code missing from the table ends every process with 31
// instead of leaving the others waiting in the scatter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "control/model_setup.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "framework/statistics_registry.h"
#include "support/mpi_scratch.h"

namespace {

constexpr int kRows = 8;
constexpr int kCols = 16;

// Zone codes: a nodata corner, codes 1 and 2 elsewhere.
double zone(int r, int c) { return r == 1 && c == 1 ? -9999 : (r <= 4 ? 1 : 2); }
// Irrigation codes of the grid file: codes 30 and 7 (some fractional), no
// irrigation (0 or less) in between.
double irrigation_code(int r, int c) {
  switch ((r + c) % 4) {
    case 0: return 30;
    case 1: return 7.4;
    case 2: return 0;
    default: return r % 2 == 0 ? 7 : -1;
  }
}
// The position the set-up writes for a code: table "30 then 7".
double expected_position(int r, int c) {
  const double v = irrigation_code(r, c);
  if (!(v > 0)) return v;
  return static_cast<int>(v) == 30 ? 1 : 2;
}

std::string ascii_grid(double (*value)(int, int)) {
  std::ostringstream s;
  s << "ncols " << kCols << "\nnrows " << kRows
    << "\nxllcorner 0\nyllcorner 0\ncellsize 100\nNODATA_value -9999\n";
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) s << value(r, c) << (c == kCols ? "\n" : " ");
  }
  return s.str();
}

std::string control_text(const std::string& dir, const std::string& table) {
  std::map<std::string, std::string> sections = {
      {"[output_interval]", "24\n0\n1\n0\nWriteAsciiGrids = 1\nInitialStateDirectory = " + dir +
                                "/\nDefaultOutputDirectory = " + dir + "/out/\ntimestep = 60\n"},
      {"[output_list]", "0\n"},
      {"[coordinates]", "47\n11\n15\n0\n"},
      {"[meteo_data_count]", "0\n"},
      {"[meteo_names]", "\n"},
      {"[model_time]",
       "startminute = 0\nstarthour = 0\nstartday = 1\nstartmonth = 1\nstartyear = 2020\n"
       "endminute = 0\nendhour = 23\nendday = 2\nendmonth = 1\nendyear = 2020\n"},
      {"[zone_grid]", "zones.asc\n"},
      {"[elevation_model]", "zones.asc\n"},
      {"[standard_grids]", "1\nirrig.asc irrigation_codes 0\n"},
      {"[variable_grids]", "0\n"},
      {"[landuse_table]", "0\n"},
      {"[soil_table]", "0\n"},
      {"[radiation_correction]", "0\n"},
      {"[region_transition_distance]", "1000\n"},
      {"[irrigation]", "1\n"},
      {"[irrigation_table]", table},
  };
  std::string text;
  for (const auto& [name, body] : sections) text += name + "\n" + body + "\n";
  return text;
}

// Runs the whole set-up on the control file; returns the thrown code (0 when
// done) and, on success, checks this process's rows of the code grid.
int run_setup(const std::string& dir, const std::string& name) {
  const int rank = comm::rank();
  std::ostringstream console, errors;
  const DiagStream::Environment env = mpi_check::environment(console, errors);
  DiagStream diag(dir + "/diag_" + name + std::to_string(rank) + ".xml", 4, env);
  grid_pool_table pool;
  statistics_registry registry;
  ModuleContext c;
  c.log = &diag;
  c.control_file_name = dir + "/" + name;
  c.grid_pool = pool.entries();
  c.registry = &registry;
  c.registry_capacity = statistics_registry::kCapacity;
  int error = 0;
  model_setup setup(error, c, 2);
  if (error != 0) return error;
  try {
    bool done = false;
    while (!done) setup.setup_step(done);
  } catch (int code) {
    return code;
  }
  const int index = setup.find_grid("irrigation_codes", false);
  EXPECT_GT(index, 0);
  if (index <= 0) return -1;
  double** grid = pool[index].grid;
  int owned = 0;
  for (int r = setup.get_first_row(); r <= setup.get_last_row(); ++r) {
    for (int col = 1; col <= kCols; ++col) {
      if (zone(r, col) == -9999) continue;
      ++owned;
      EXPECT_EQ(grid[r][col], expected_position(r, col)) << "row " << r << " column " << col
                                                          << " on process " << rank;
    }
  }
  EXPECT_GT(owned, 0) << "process " << rank << " holds no rows";
  setup.release();
  return 0;
}

}  // namespace

TEST(IrrigationCodesOverProcesses, SamePositionsOnEveryProcessCount) {
  const int rank = comm::rank();
  const std::string dir = mpi_check::shared_scratch_dir("irrig", [&](const std::string& dir) {
    std::filesystem::create_directories(dir + "/out");
    std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n";
    std::ofstream(dir + "/zones.asc") << ascii_grid(zone);
    std::ofstream(dir + "/irrig.asc") << ascii_grid(irrigation_code);
    std::ofstream(dir + "/good.txt") << control_text(dir, "2\n30 field 3 1 10 2\n7 garden 4 2 0.5\n");
    std::ofstream(dir + "/missing.txt") << control_text(dir, "1\n30 field 3 1 10 2\n");
  });
  const std::filesystem::path before = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.c_str()), 0);

  EXPECT_EQ(run_setup(dir, "good.txt"), 0) << "process " << rank;
  // Code 7 is not in the table: process 0 fails, every process ends with 31.
  EXPECT_EQ(run_setup(dir, "missing.txt"), 31) << "process " << rank;

  comm::barrier();
  std::filesystem::current_path(before);
  if (rank == 0) std::filesystem::remove_all(dir);
}
