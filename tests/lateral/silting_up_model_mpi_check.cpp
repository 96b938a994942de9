// The silting-up model on the submodel basin split among the processes (run
// by the MPI test main on 1 to 4 processes, one and more threads): over a
// day of hourly steps the written grids equal, cell by cell, what one
// process computes over the whole basin. (The statistics of the example
// basin are compared over 1 to 4 processes by its end-to-end test.)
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
#include "lateral/silting_up_model.h"
#include "parameters/landuse_record.h"
#include "parameters/soil_record.h"
#include "support/mpi_scratch.h"
#include "support/submodel_fixture.h"

namespace {

// Runs the silting-up module side by side on a divided basin and on a whole one and compares their
// grids after every hour. Both basins get the same inputs from prepare() and the same rain; the
// divided one writes its grids to binary files, which process 0 reads back and holds against the
// grids the whole one keeps in memory. All processes go through every step together, and a barrier
// separates the writing from the reading. This is repeated for the built-in formulas of method 1
// and the expressions of method 3.
#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;
constexpr double kNodata = SubmodelBasin::kNodata;

// Land use 2, which has no tillage dates, lies on every fourth diagonal, and the soil alternates
// by column: odd columns have soil 2, even ones soil 1. Each part of a divided basin thus meets
// both land uses and both soils.
void prepare(SubmodelBasin& basin) {
  basin.add_grid("landuse1", [](int r, int c) { return (r + c) % 4 == 0 ? 2.0 : 1.0; });
  basin.add_grid("vegetation_coverage_degree1", [](int r, int) { return 0.1 * r; });
  basin.add_grid("soil_types", [](int, int c) { return c % 2 + 1.0; });
  basin.add_grid("SurfStorSiltingUp", [](int, int) { return 0.0; });
  basin.add_grid("precipitation", [](int, int) { return 0.0; });
}

// Rain of the hour: dry every third hour, heavy elsewhere.
double rain(int hour, int r, int c) { return hour % 3 == 0 ? 0.0 : 15.0 * ((r * 3 + c + hour) % 6); }

std::string section(int write_code, int method, const std::string& stat_code) {
  const std::string w = std::to_string(write_code);
  // The lines are read by position, so their order matters. The rain pauses near the end are in
  // days and belong to the codes 4, 9 and 12: one dry hour, 1/24 = 0.042 days, reaches the 0.02 of
  // code 9 and restarts its energy sum, but not the 0.1 of code 4.
  std::string s = "1\n60\n" + std::to_string(method) + "\nsdisp.stat " + stat_code +
                  "\nqdsu.stat " + stat_code + "\n" +
                  "disp.bin\n" + w + "\npause.bin\n" + w + "\nekin.bin\n" + w + "\ntsbb.bin\n" + w +
                  "\nqdsu.bin\n" + w + "\n4 9 12\n0.1 0.02 1\n0\n";
  if (method == 3) {
    // The comparisons inside the expressions act as 0 or 1 and keep dry or untilled cells away
    // from log10(0) and 0^(-0.19). With P = 0 the logarithm is taken of 1 and the whole term is
    // multiplied by 0.
    s += "SiltingUpExpressions { Y = 12.2 * K^0.52 * (100*L)^(-0.64); X = 20;"
         " W = (P > 0.05) * (11.89 + 8.73 * log10(P + (P <= 0.05)));"
         " Z = (O > 0) * 0.013 * (100*L)^(-1.03) * K^0.7 * (O + (O <= 0))^(-0.19);"
         " V = (Y + (X - Y) * exp(-Z * Q)) * R / 60; }\n";
  }
  return s;
}

void check(mpi_check::scratch_run& scratch, int rank) {
  // The codes 1 and 2 index both tables directly, so entry 0 stays unused. The contexts hold
  // pointers into these vectors, which must not be resized while a module lives.
  std::vector<LanduseRecord> landuse(3);
  std::vector<SoilRecord> soils(3);
  DiagStream diag(scratch.dir + "/diag.xml", 4, scratch.env);
  {
    const std::string needed =
        "JulDays = 1 366; Albedo = 0.2 0.3; rsc = 50 60; LAI = 1 2; Z0 = 0.1 0.2; VCF = 0.5 0.6; "
        "RootDepth = 0.3 0.4; AltDep = 0 0; RootDist = 1; TReduWet = 0.9; HReduDry = 3.45; ";
    // The run is on 1 June 2021, day 152, ten days after the first tillage, so this land use
    // builds up energy and runoff.
    landuse[1].parse_entry(diag, "1 field { method = VariableDayCount; " + needed +
                                     "SoilTillage = 142 250; SR_ResidCovrg = 0.2 0.4; }",
                           "VariableDayCount");
    landuse[2].parse_entry(diag, "2 meadow { method = VariableDayCount; " + needed + "}",
                           "VariableDayCount");
    soils[1].sand = 0.4, soils[1].silt = 0.4, soils[1].clay = 0.2;
    soils[2].sand = 0.7, soils[2].silt = 0.2, soils[2].clay = 0.1;

    // Each method is compared only with itself, divided against whole, so the two methods need not
    // agree with each other.
    for (const int method : {1, 3}) {
      const std::string m = std::to_string(method);
      SubmodelBasin split(scratch.dir + "/split" + m, diag);
      prepare(split);
      split.set_section("SiltingUpModel", section(1, method, "2001"));
      split.write_control_file();
      split.decompose();
      ModuleContext context = split.context();
      context.WriteAsciiGrids = false;
      // Binary doubles keep every bit, which the comparison with == needs; decimal text could
      // round them.
      context.WriteDoubleGrids = true;
      context.landuse_table = landuse.data();
      context.soil_table = soils.data();

      // The reference: the whole basin on every process, compared on 0.
      SubmodelBasin whole(scratch.dir + "/serial" + m, diag);
      prepare(whole);
      // The reference is read from memory, so its grids are given write code 0.
      whole.set_section("SiltingUpModel", section(0, method, "0"));
      whole.write_control_file();
      ModuleContext whole_context = whole.context();
      whole_context.landuse_table = landuse.data();
      whole_context.soil_table = soils.data();

      int code = 0;
      silting_up_model module(context, code);
      EXPECT_HOLDS(code == 0, "the split module is built: " + scratch.console.str());
      module.select_input_grid(0);
      int whole_code = 0;
      silting_up_model reference(whole_context, whole_code);
      EXPECT_HOLDS(whole_code == 0, "the whole module is built: " + scratch.console.str());
      reference.select_input_grid(0);

      // The two arrays are paired by position: files[k] holds the grid ids[k].
      const char* files[] = {"disp.bin", "pause.bin", "ekin.bin", "tsbb.bin", "qdsu.bin"};
      const char* ids[] = {"SiltingUpDisposition", "RainPause", "KineticEnergy",
                           "TimeSinceLastSoilTillage", "DirectRunoffSiltingUp"};
      int compared = 0;
      for (int hour = 1; hour <= 24; ++hour) {
        // The rain has to be set anew each hour because the module leaves in this grid only the
        // water that passes on to the soil.
        for (SubmodelBasin* b : {&split, &whole}) {
          double** p = b->grid("precipitation");
          // The divided basin holds only some of the rows but numbers them as the whole basin
          // does, so rain() gives a cell the same value in both.
          for (int r = std::max(b->first_row(), 1); r <= std::min(b->last_row(), kRows); ++r)
            for (int c = 1; c <= kCols; ++c)
              if (b->in_basin(r, c)) p[r][c] = rain(hour, r, c);
        }
        module.run_timestep(0, hour, 1, 6, 2021);
        reference.run_timestep(0, hour, 1, 6, 2021);
        // Process 0 may read the files only after every process has finished its step.
        comm::barrier();
        // The other processes go on to the next hour instead of leaving, as the divided module
        // needs them in every step.
        if (rank != 0) continue;
        for (int k = 0; k < 5; ++k) {
          const std::vector<double> v = binary_grid_values(split.out(files[k]));
          EXPECT_HOLDS(!v.empty(), std::string(files[k]) + " written");
          if (v.empty()) continue;
          double** g = whole.grid(ids[k]);
          for (int r = 1; r <= kRows; ++r) {
            for (int c = 1; c <= kCols; ++c) {
              // Turns row and column, counted from 1, into a row-major position from 0: row 2,
              // column 3 is at kCols + 2.
              const std::size_t at = static_cast<std::size_t>(r - 1) * kCols + (c - 1);
              // Outside the basin the file has to hold nodata, whatever the reference grid
              // contains there.
              const bool valid = SubmodelBasin::zone_code(r, c) != kNodata;
              EXPECT_HOLDS(v[at] == (valid ? g[r][c] : kNodata),
                           std::string(files[k]) + " method " + m + ", " + std::to_string(hour) +
                               "h at " + std::to_string(r) + "," + std::to_string(c));
              ++compared;
            }
          }
        }
      }
      module.release();
      reference.release();
      if (rank == 0) {
        // An unreadable file skips its cells, so the count shows that all 24 hours and five grids
        // were compared.
        EXPECT_HOLDS(compared == 24 * 5 * kRows * kCols, "every step compared");
      }
    }
  }
}

}  // namespace

TEST(SiltingUpOverProcesses, SameGridsAsOneProcess) {
  const int rank = comm::rank();
  mpi_check::run_in_scratch(
      "silting",
      [&](const std::string& dir) {
        std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n1\n1\n1\n";
        // These names have to match the ones check() forms from the method number; a further
        // method needs its own two directories here.
        for (const char* sub : {"/split1", "/split3", "/serial1", "/serial3"}) {
          std::filesystem::create_directories(dir + sub);
          std::ofstream(dir + sub + "/MpiSpeedFactor.dat") << "1\n1\n1\n1\n";
        }
      },
      [&](mpi_check::scratch_run& scratch) { check(scratch, rank); });
}
