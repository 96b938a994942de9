// The evapotranspiration model on the submodel basin split among the
// processes (run by the MPI test main on 1 to 4 processes, two threads each):
// the written potential grids of every layer equal, cell by cell and in
// every hourly step of a day, what one process on one thread computes over
// the whole basin.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "evaporation/evapotranspiration_model.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "parameters/multilayer_landuse_record.h"
#include "support/mpi_scratch.h"
#include "support/submodel_fixture.h"
#include "support/temp_dir.h"

namespace {

// The message is evaluated only when the check fails, so the per-cell texts built in the innermost
// loop cost nothing while the grids agree.
#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;
constexpr double kNodata = SubmodelBasin::kNodata;

// Two vegetation layers; the lower one is missing in column 9.
void prepare(SubmodelBasin& basin) {
  for (int n = 1; n <= 2; ++n) {
    const std::string k = std::to_string(n);
    basin.add_grid("landuse" + k, [n](int, int c) { return n == 2 && c == 9 ? kNodata : 1.0; });
    basin.add_grid("leaf_area_index" + k,
                   [n](int r, int c) { return n == 2 && c == 9 ? kNodata : 1.0 + 0.3 * r + 0.1 * c; });
    basin.add_grid("root_depth" + k, [](int, int) { return 0.5; });
    basin.add_grid("vegetation_coverage_degree" + k, [](int r, int) { return 0.5 + 0.08 * r; });
    basin.add_grid("SurfaceCanopyResistance" + k, [](int, int c) { return 40.0 + 5 * c; });
    basin.add_grid("SurfaceIntercepResistance" + k, [](int, int) { return 0.0; });
    basin.add_grid("RoughnessLength" + k, [n](int r, int) { return n == 1 ? 0.2 * r : 0.02; });
  }
  basin.add_grid("landuse", [](int, int) { return 1.0; });
  // The inputs vary with row and column, so a strip that is shifted or exchanged wrongly changes
  // the result: temperature is 10.2 at (1,1), 10.7 at (2,1) and 9.9 at (1,2). Both basins must get
  // identical values, hence the shared function.
  basin.add_grid("temperature", [](int r, int c) { return 10.0 + 0.5 * r - 0.3 * c; });
  basin.add_grid("air_humidity", [](int r, int c) { return 0.4 + 0.05 * r + 0.01 * c; });
  basin.add_grid("wind_speed", [](int, int c) { return 0.5 + 0.4 * c; });
  basin.add_grid("global_radiation", [](int r, int c) { return 200.0 + 40 * r + 9 * c; });
  basin.add_grid("albedo", [](int, int c) { return 0.15 + 0.01 * c; });
  basin.add_grid("SurfaceEvaporationResistance", [](int, int) { return 120.0; });
}

// The model's settings as text, read in order, so a line added or dropped shifts the ones after
// it. write_code goes to the transpiration, soil evaporation and interception grids alone; the
// other grids stay at 0.
std::string section(int write_code) {
  const std::string code = std::to_string(write_code);
  std::ostringstream s;
  s << "1\n60\n1\n1 1 1 1 1 1 1 1 1 1 1 1\n1 1 1 1 1 1 1 1 1 1 1 1\n1\n"
    << "etp.bin\n" << code << "\netp.stat 0\netr.bin\n0\netr.stat 0\n"
    << "evap.bin\n" << code << "\nevap.stat 0\nevar.bin\n0\nevar.stat 0\n"
    << "evs.bin\n0\nevs.stat 0\neip.bin\n" << code << "\neip.stat 0\nrgex.stat 0\n"
    << "0.23 1.77 -2.28 1.28\n0.072 -0.808 1.749 -0.239\n0.88 0.05\n4000\n"
    << "8 8 8 8 8 8 8 8 8 8 8 8\n0.6 0\n";
  return s.str();
}

}  // namespace

TEST(EvapotranspirationOverProcesses, SameGridsAsOneProcessOnOneThread) {
  const int rank = comm::rank();
  mpi_check::run_in_scratch(
      "evapo",
      [&](const std::string& dir) {
        std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n1\n1\n1\n";
        std::filesystem::create_directories(dir + "/serial");
      },
      [&](mpi_check::scratch_run& scratch) {
        // Both contexts keep a raw pointer to this table, so it must outlive the two models and
        // must not be resized once data() has been taken.
        std::vector<MultilayerLanduseRecord> layers(2);
        layers[0].code = 1;
        layers[1].layer_count = 2;
        layers[1].k_extinct = 0.45;
        layers[1].LAI_scale = 8;

        const int threads = omp_get_max_threads();
        DiagStream diag(scratch.dir + "/diag.xml", 4, scratch.env);
        SubmodelBasin split(scratch.dir, diag);
        prepare(split);
        // Grids and section are set on the full basin first, then decompose splits it, and the
        // context is taken from the result. The reference basin below skips decompose and so stays
        // whole on each process.
        split.set_section("evapotranspiration", section(1));
        split.decompose();
        ModuleContext context = split.context();
        context.WriteAsciiGrids = false;
        // The grids are compared with == further down, so the values have to reach the file in
        // full double precision.
        context.WriteDoubleGrids = true;
        context.latitude = 47;
        context.longitude = 11;
        context.reference_meridian = 15;
        context.multilayer_landuse_table = layers.data();
        context.end_time = time_stamp{0, 0, 31, 12, 2021};

        // The reference has its own directory, which keeps its control file apart from the split
        // basin's. Its results are read from memory, so its section is built with write code 0.
        SubmodelBasin whole(scratch.dir + "/serial", diag);
        prepare(whole);
        whole.set_section("evapotranspiration", section(0));
        whole.write_control_file();
        ModuleContext whole_context = whole.context();
        whole_context.latitude = 47;
        whole_context.longitude = 11;
        whole_context.reference_meridian = 15;
        whole_context.multilayer_landuse_table = layers.data();

        int code = 0;
        evapotranspiration_model module(context, code);
        EXPECT_HOLDS(code == 0, "the split module is built: " + scratch.console.str());
        module.set_parallel_threshold(0);  // two threads share even the small strips
        int whole_code = 0;
        evapotranspiration_model reference(whole_context, whole_code);
        EXPECT_HOLDS(whole_code == 0, "the whole module is built: " + scratch.console.str());

        int compared = 0;
        for (int hour = 1; hour <= 24; ++hour) {
          module.compute_potential_et(0, hour, 10, 7, 2021);
          // The reference runs on one thread. The saved count has to be restored before the next
          // hour, or the split model would also run single-threaded from hour 2 on.
          omp_set_num_threads(1);
          reference.compute_potential_et(0, hour, 10, 7, 2021);
          omp_set_num_threads(threads);
          // Rank 0 reads the output files only after every process has finished this hour. The
          // other ranks skip the comparison with continue, not break, because the split model
          // needs them in the next hour too.
          comm::barrier();
          if (rank != 0) continue;
          struct Written {
            std::string file;
            int index;
          };
          const std::vector<Written> files = {
              {"etp.bin", reference.pot_transpiration_index(0)},
              {"etp_Layer_1.bin", reference.pot_transpiration_index(1)},
              {"etp_Layer_2.bin", reference.pot_transpiration_index(2)},
              {"eip.bin", reference.interception_index(0)},
              {"eip_Layer_2.bin", reference.interception_index(2)},
              {"evap.bin", reference.potential_evaporation_index()},
          };
          for (const Written& w : files) {
            // Indexing starts at 0 in every hour, so the front of the file must hold the current
            // hour's grid.
            const std::vector<double> v = binary_grid_values(split.out(w.file));
            EXPECT_HOLDS(!v.empty(), w.file + " written");
            // The check above does not end the test, so this skip prevents indexing an empty
            // vector. The skipped cells also make the final count fail.
            if (v.empty()) continue;
            double** g = whole.pool()[w.index].grid;
            for (int r = 1; r <= kRows; ++r) {
              for (int c = 1; c <= kCols; ++c) {
                // The file is row by row from 0 while grids count from 1: cell (2,3) is at kCols +
                // 2.
                const std::size_t at = static_cast<std::size_t>(r - 1) * kCols + (c - 1);
                const bool valid = SubmodelBasin::zone_code(r, c) != kNodata;
                // Outside the basin the file must hold nodata, whatever the reference grid
                // contains there. Equality is exact, so even a last-digit difference caused by the
                // split or the threads fails, and so does a NaN.
                EXPECT_HOLDS(v[at] == (valid ? g[r][c] : kNodata),
                             w.file + " " + std::to_string(hour) + "h at " + std::to_string(r) +
                                 "," + std::to_string(c));
                ++compared;
              }
            }
          }
        }
        if (rank == 0) {
          // Guards against a pass without comparisons: 24 hours times 6 files times all cells must
          // have been visited.
          EXPECT_HOLDS(compared == 24 * 6 * kRows * kCols, "every step compared");
        }
        module.release();
        reference.release();
      });
}
