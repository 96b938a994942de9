// The interception model on the submodel basin split among the processes
// (run by the MPI test main on 1 to 4 processes): over a day of hourly
// steps the written grids of every layer equal, cell by cell, what one
// process computes over the whole basin. (The tables of the example basin
// are compared over 1 to 4 processes by the example comparison.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "evaporation/interception_model.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "parameters/multilayer_landuse_record.h"
#include "support/mpi_scratch.h"
#include "support/submodel_fixture.h"
#include "support/temp_dir.h"

namespace {

// The message is evaluated only when the check fails, so the strings joined for every cell below
// cost nothing while the cells agree.
#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;
constexpr double kNodata = SubmodelBasin::kNodata;

// Two layers, the lower one missing in column 9; a glacier share in row 1.
void prepare(SubmodelBasin& basin) {
  // Leaf area and coverage change from row to row, so a row taken from the wrong place shows up as
  // a difference; coverage runs from 0.58 in row 1 to 0.9 in row 5.
  for (int n = 1; n <= 2; ++n) {
    const std::string k = std::to_string(n);
    basin.add_grid("landuse" + k, [n](int, int c) { return n == 2 && c == 9 ? kNodata : 1.0; });
    basin.add_grid("leaf_area_index" + k, [](int r, int c) { return 1.0 + 0.3 * r + 0.1 * c; });
    basin.add_grid("vegetation_coverage_degree" + k, [](int r, int) { return 0.5 + 0.08 * r; });
    basin.add_grid("RoughnessLength" + k, [](int, int) { return 0.1; });
    basin.add_grid("SurfaceCanopyResistance" + k, [](int, int) { return 50.0; });
    basin.add_grid("SurfaceIntercepResistance" + k, [](int, int) { return 0.0; });
  }
  // Index 0 stands for the whole cell, 1 and 2 for the layers. At row 4, column 5 the potential
  // transpirations are 0.02, 0.04 and 0.06, as (4 + 5) % 4 = 1.
  for (int l = 0; l <= 2; ++l) {
    const std::string k = std::to_string(l);
    basin.add_grid("pot_transpiration" + k, [l](int r, int c) { return 0.02 * (l + 1) * ((r + c) % 4); });
    basin.add_grid("potential_InterceptionEvap" + k, [l](int r, int) { return 0.03 * (l + 1) * (r % 3); });
    basin.add_grid("real_transpiration" + k, [](int, int) { return 0.0; });
  }
  // Dry wherever r * c is a multiple of 5, so wet and dry cells occur in the same step.
  basin.add_grid("precipitation", [](int r, int c) { return 0.2 * ((r * c) % 5); });
  basin.add_grid("GlacierizedCells", [](int r, int c) { return r == 1 ? 0.1 * c : 0.0; });
}

// The lines are positional: switch, step in minutes, method, then file, write code and statistics
// for throughfall, evaporation and storage, and last the thickness and readgrid.
std::string section(int write_code, const std::string& stat_code) {
  const std::string code = std::to_string(write_code);
  return "1\n60\n2\ntf.bin\n" + code + "\ntf.stat " + stat_code + "\nei.bin\n" + code +
         "\nei.stat " + stat_code + "\nsi.bin\n" + code + "\nsi.stat " + stat_code + "\n0.2\n0\n";
}

}  // namespace

TEST(InterceptionOverProcesses, SameGridsAndTablesAsOneProcess) {
  const int rank = comm::rank();
  mpi_check::run_in_scratch(
      "intercept",
      [&](const std::string& dir) {
        std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n1\n1\n1\n";
        // The reference basin gets its own directory because both basins use the same file names.
        std::filesystem::create_directories(dir + "/serial");
      },
      [&](mpi_check::scratch_run& scratch) {
        // Both contexts keep a pointer into this vector, so it must neither be resized nor go away
        // while the modules run.
        std::vector<MultilayerLanduseRecord> layers(2);
        layers[1].layer_count = 2;

        DiagStream diag(scratch.dir + "/diag.xml", 4, scratch.env);
        SubmodelBasin split(scratch.dir, diag);
        prepare(split);
        split.set_section("interception_model", section(1, "2001"));
        split.write_control_file();
        split.decompose();
        ModuleContext context = split.context();
        context.WriteAsciiGrids = false;
        // The cells are compared with ==, which needs the files to carry full double precision.
        context.WriteDoubleGrids = true;
        context.multilayer_landuse_table = layers.data();

        // The reference: the whole basin on every process, compared on process 0.
        SubmodelBasin whole(scratch.dir + "/serial", diag);
        prepare(whole);
        // Write code 0, since the reference values are taken from the pool in memory and not from
        // files.
        whole.set_section("interception_model", section(0, "0"));
        whole.write_control_file();
        ModuleContext whole_context = whole.context();
        whole_context.multilayer_landuse_table = layers.data();

        int code = 0;
        interception_model module(context, code);
        EXPECT_HOLDS(code == 0, "the split module is built: " + scratch.console.str());
        int whole_code = 0;
        interception_model reference(whole_context, whole_code);
        EXPECT_HOLDS(whole_code == 0, "the whole module is built: " + scratch.console.str());

        int compared = 0;
        for (int hour = 1; hour <= 24; ++hour) {
          // Nothing resets the potentials between hours, so both modules continue from what their
          // own previous step left.
          module.run_timestep(0, hour, 10, 7, 2021);
          reference.run_timestep(0, hour, 10, 7, 2021);
          // Process 0 may open the files only after every process has finished the step.
          comm::barrier();
          // The other processes skip just the comparison; they must stay in the loop for the
          // remaining steps and barriers.
          if (rank != 0) continue;
          for (int l = 0; l <= 2; ++l) {
            const std::string suffix = l == 0 ? ".bin" : "_Layer_" + std::to_string(l) + ".bin";
            struct Written {
              std::string file;
              int index;
            };
            const std::vector<Written> files = {{"tf" + suffix, reference.throughfall(l).index},
                                                {"ei" + suffix, reference.evaporation(l).index},
                                                {"si" + suffix, reference.storage(l).index}};
            for (const Written& w : files) {
              const std::vector<double> v = binary_grid_values(split.out(w.file));
              EXPECT_HOLDS(!v.empty(), w.file + " written");
              if (v.empty()) continue;
              // The indices come from the reference module, so they are valid only in the pool of
              // the whole basin.
              double** g = whole.pool()[w.index].grid;
              for (int r = 1; r <= kRows; ++r) {
                for (int c = 1; c <= kCols; ++c) {
                  // The file is row by row from 0, the grid counts from 1: row 2, column 3 of ten
                  // columns is value 12.
                  const std::size_t at = static_cast<std::size_t>(r - 1) * kCols + (c - 1);
                  // Outside the basin the file must hold nodata, whatever the reference grid
                  // contains there.
                  const bool valid = SubmodelBasin::zone_code(r, c) != kNodata;
                  EXPECT_HOLDS(v[at] == (valid ? g[r][c] : kNodata),
                               w.file + " " + std::to_string(hour) + "h at " + std::to_string(r) +
                                   "," + std::to_string(c));
                  ++compared;
                }
              }
            }
          }
        }
        module.release();
        reference.release();
        if (rank == 0) {
          // Three layer indices times three files make the 9. A file that came back empty leaves
          // the count short, so skipped comparisons cannot pass unnoticed.
          EXPECT_HOLDS(compared == 24 * 9 * kRows * kCols, "every step compared");
        }
      });
}
