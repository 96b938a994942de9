// The dynamic glacier model on the submodel basin split among the processes
// (run by the MPI test main on 1 to 3 processes): over a day of hourly
// steps that ends on the evaluation date, the written melt, mass-balance
// and on-glacier snow grids, the glacier fractions and codes after the
// yearly update and the glacier runoff handed to Qg equal what one process
// computes over the whole basin.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "snow/snow_model.h"
#include "support/mpi_scratch.h"
#include "support/submodel_fixture.h"

namespace {

// A failed check is recorded and the test goes on, so a mismatch on one process does not make it
// leave the loop while the others still wait for it in a collective call. The text is built only
// when the check fails, so long messages inside the cell loops cost nothing otherwise.
#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;
constexpr double kNodata = SubmodelBasin::kNodata;

// Two glaciers: code 1 in zone 4 (rows 1-2, columns 6-9), code 2 in zone
// 9 (rows 4-5, columns 4-6), with partly glacierized edges.
double fraction(int r, int c) {
  // Rows and columns count from 1. Each row of this glacier holds 1 + 1 + 1 + 0.4 = 3.4
  // glacierized cells.
  if (r <= 2 && c >= 6 && c <= 9) return c == 9 ? 0.4 : 1.0;
  if (r >= 4 && c >= 4 && c <= 6) return r == 5 ? 0.6 : 1.0;
  return 0.0;
}
double code(int r, int c) {
  // A cell without glacier has no code, so the two glacier grids agree cell by cell at the start.
  // The row alone can then pick the code, because the glaciers share no row.
  if (fraction(r, c) <= 0) return kNodata;
  return r <= 2 ? 1.0 : 2.0;
}

// Both basins are filled from the same functions of row and column, so a difference in the results
// can only come from how the basin is split or set up, not from the input.
void prepare(SubmodelBasin& basin) {
  basin.add_grid("precipitation", [](int r, int c) { return 0.4 * ((r * c) % 4); });
  // Each glacier cell is above zero: the coldest, row 1 column 9, has 3 + 0.8 - 2.7 = 1.1.
  basin.add_grid("temperature", [](int r, int c) { return 3.0 + 0.8 * r - 0.3 * c; });
  basin.add_grid("albedo", [](int, int) { return 0.2; });
  basin.add_grid("landuse1", [](int, int) { return 1.0; });
  basin.add_grid("zonegrid_soilmodel", &SubmodelBasin::zone_code);
  basin.add_grid("GlacierizedCells", fraction);
  basin.add_grid("GlacierCodes", code);
}

std::string snow_section(int w) {
  const std::string s = std::to_string(w);
  auto grid = [&](const std::string& n) { return n + ".bin\n" + s + "\n" + n + ".stat 2001\n"; };
  std::string t = "1\n60\n1\n1.0\n0.5\n0.0\n0.1\n1.0\n3.0\n2.0\n0.5\n0.01\n1.0\n3.0\n0.4\n0.9\n";
  t += grid("rain") + grid("snow") + grid("days") + grid("age") + "albedo.stat 2001\n";
  t += grid("outflow") + grid("melt");
  t += "solid.bin\n" + s + "\nliquid.bin\n" + s + "\ntotal.stat 2001\ntotal.bin\n" + s + "\n0\n";
  return t;
}

std::string ice_firn_section(int w) {
  const std::string s = std::to_string(w);
  std::string t = "11\n8\n6\n3\n2\n0.1\n0.2\n0.05\n0.1\n24\n48\n12\n1\n0\n0\n";
  t += "firnmelt.bin\n" + s + "\nqfirn.stat 2001\nicemelt.bin\n" + s + "\nqice.stat 2001\n";
  t += "qglac.stat 2001\nqsgl.stat 2001\n0\n2 1900 2\n1 10\n34 1.375 2 1\n";
  t += "firn.bin\n" + s + "\nfirn.stat 2001\nmb.bin\n" + s + "\noldmb.bin\n" + s +
       "\nmb1.stat 2001\nmb2.stat 2001\n1.0\nicefree.stat 2001\n";
  // These grids take a file name and the flag only, without the table line that grid() adds in the
  // snow section.
  for (const char* n : {"solidg", "liquidg", "totalg", "meltg", "surftempg", "snowtempg",
                        "evapg"}) {
    t += std::string(n) + ".bin\n" + s + "\n";
  }
  t += "1000 0.25\n";
  return t;
}

// Returns the first slot with this identifier. The search starts at 1, which leaves 0 free to mean
// that none was found.
int pool_index(SubmodelBasin& basin, const std::string& id) {
  for (int i = 1; i < 1000; ++i) {
    if (basin.pool()[i].identifier == id) return i;
  }
  return 0;
}

}  // namespace

TEST(GlacierModelOverProcesses, SameGlaciersAsOneProcess) {
  mpi_check::run_in_scratch(
      "glacier",
      [](const std::string& dir) {
        std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n1\n1\n1\n";
        std::filesystem::create_directories(dir + "/serial");
      },
      [](mpi_check::scratch_run& run) {
        const int rank = comm::rank();
        DiagStream diag(run.dir + "/diag.xml", 4, run.env);
        SubmodelBasin split(run.dir, diag);
        prepare(split);
        split.set_section("snow_model", snow_section(1));
        split.set_section("ice_firn", ice_firn_section(1));
        split.write_control_file();
        split.decompose();
        ModuleContext context = split.context();
        // The files are compared with == further down, so they must hold full doubles; rounded
        // text would differ from the values in memory.
        context.WriteAsciiGrids = false;
        context.WriteDoubleGrids = true;
        context.min_to_int_end = 60;

        // The reference is never decomposed, so each process computes the whole basin. It has its
        // own directory because both basins use the same file names.
        SubmodelBasin whole(run.dir + "/serial", diag);
        prepare(whole);
        whole.set_section("snow_model", snow_section(0));
        whole.set_section("ice_firn", ice_firn_section(0));
        whole.write_control_file();
        ModuleContext whole_context = whole.context();
        whole_context.min_to_int_end = 60;

        int code_split = 0;
        snow_model module(context, code_split);
        EXPECT_HOLDS(code_split == 0, "the split module is built: " + run.console.str());
        module.bind_input_grids(0);
        int code_whole = 0;
        snow_model reference(whole_context, code_whole);
        EXPECT_HOLDS(code_whole == 0, "the whole module is built: " + run.console.str());
        reference.bind_input_grids(0);
        // Subbasins count from 1 to 3 and element 0 stays unused. The pointers are handed over
        // once and the values read after each step, so the vectors must not be resized or
        // destroyed while the loop runs.
        std::vector<double> qg_split(4, 0.0), qg_whole(4, 0.0);
        double* rows_split[1] = {qg_split.data()};
        double* rows_whole[1] = {qg_whole.data()};
        module.set_runoff_arrays(rows_split);
        reference.set_runoff_arrays(rows_whole);

        for (int hour = 1; hour <= 23; ++hour) {
          module.run_timestep(0, hour, 10, 1, 2021);
          module.update_glaciers(0, hour, 10, 1, 2021);
          reference.run_timestep(0, hour, 10, 1, 2021);
          reference.update_glaciers(0, hour, 10, 1, 2021);
          // Process 0 reads files that the others help to write, so it waits until all have
          // finished this hour. The barrier must stay ahead of the rank test, since each process
          // has to reach it.
          comm::barrier();
          if (rank != 0) continue;
          for (int i = 1; i <= 3; ++i) {
            // Equality is exact, without a tolerance: the subbasin sums must not depend on how the
            // cells are shared out, not even in the last bit.
            EXPECT_HOLDS(qg_split[i] == qg_whole[i],
                         "Qg of subbasin " + std::to_string(i) + " at " + std::to_string(hour) +
                             "h: " + std::to_string(qg_split[i]) + " vs " +
                             std::to_string(qg_whole[i]));
          }
          for (const char* id : {"melt_from_ice", "melt_from_firn", "GlacierMassBalance",
                                 "TotalSnowStorage_onGlacier"}) {
            const int index = pool_index(whole, id);
            // The name comes from the whole basin's pool but is opened in the split basin's
            // output, which works because both sections list the same file names.
            const std::string file = whole.pool()[index].file_name;
            const std::vector<double> v = binary_grid_values(split.out(file));
            EXPECT_HOLDS(!v.empty(), file + " written");
            // An empty result has been reported already; indexing it below would read out of
            // bounds.
            if (v.empty()) continue;
            double** g = whole.pool()[index].grid;
            for (int r = 1; r <= kRows; ++r) {
              for (int c = 1; c <= kCols; ++c) {
                // File values run row by row from 0, while grids count from 1: row 2, column 3 is
                // value kCols + 2. No offset for the hour is added, so the file has to begin with
                // the current step.
                const std::size_t at = static_cast<std::size_t>(r - 1) * kCols + (c - 1);
                const bool valid = SubmodelBasin::zone_code(r, c) != kNodata;
                // Outside the zones the file must hold nodata, whatever the grid in memory
                // contains there.
                EXPECT_HOLDS(v[at] == (valid ? g[r][c] : kNodata),
                             file + " " + std::to_string(hour) + "h at " + std::to_string(r) +
                                 "," + std::to_string(c));
              }
            }
          }
        }
        // After the update: the glaciers of the whole basin on process 0.
        if (rank == 0) {
          EXPECT_HOLDS(run.console.str().find("glaciers changed") != std::string::npos,
                       "the yearly update ran");
          for (const char* id : {"GlacierizedCells", "GlacierCodes"}) {
            double** a = split.pool()[pool_index(split, id)].grid;
            double** b = whole.pool()[pool_index(whole, id)].grid;
            bool changed = false;
            for (int r = 1; r <= kRows; ++r) {
              for (int c = 1; c <= kCols; ++c) {
                if (SubmodelBasin::zone_code(r, c) == kNodata) continue;
                EXPECT_HOLDS(a[r][c] == b[r][c], std::string(id) + " at " + std::to_string(r) +
                                                     "," + std::to_string(c));
                // Compares with the starting values, so that two basins left untouched do not pass
                // as equal. The cell in row 1, column 9 starts at 0.4 and counts as changed with
                // any other fraction.
                changed = changed || b[r][c] != (std::string(id) == "GlacierCodes" ? code(r, c)
                                                                                    : fraction(r, c));
              }
            }
            // Only the fractions have to move: a cell may gain or lose ice and still keep its
            // code.
            if (std::string(id) == "GlacierizedCells") EXPECT_HOLDS(changed, "the glaciers changed");
          }
          // This check is fatal because the next lines use the pointer, and the size check after
          // it keeps the index valid for both lists.
          ASSERT_NE(module.glacier_records(), nullptr);
          const auto& a = module.glacier_records()->records();
          const auto& b = reference.glacier_records()->records();
          ASSERT_EQ(a.size(), b.size());
          for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].reference_area, b[i].reference_area);
            EXPECT_EQ(a[i].reference_volume, b[i].reference_volume);
          }
        }
        // The Qg vectors are declared after the modules and so are destroyed before them;
        // releasing here happens while vectors and basins still exist.
        module.release();
        reference.release();
      });
}
