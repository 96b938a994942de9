// Surface routing on a basin split among the processes (run by the MPI test
// main on 1 to 3 processes, one and more threads): on a slope that drains
// south across every strip border into the river cells of the last row, the
// water depths, surface storages and the water handed to the rivers equal,
// cell by cell, what one process computes over the whole basin, for the
// kinematic method 1 and the diffusion wave (method 6); the total runoff of
// the subbasins and the hand-over of method 6, both formed from sums over
// the processes, agree to round-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "lateral/surface_routing_model.h"
#include "parameters/landuse_record.h"
#include "support/mpi_scratch.h"
#include "support/submodel_fixture.h"

namespace {

// The check is non-fatal, so one run reports all mismatching cells. The message expression is
// evaluated only on failure, so the long texts in the loops cost nothing while values agree.
#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

constexpr int kRows = 9;
constexpr int kCols = 8;

// The row drop of 0.5 m outweighs the column ripple of at most 0.2 m. Neighbouring columns differ
// by 0.1 or 0.15 m, so the straight south slope, 0.5 / 10 = 0.05, also beats the steepest
// diagonal, 0.65 / 14.14 = 0.046. The subbasin border runs north to south, so a strip of rows
// holds cells of both subbasins and their totals need sums over the processes.
SubmodelBasin::layout shape() {
  SubmodelBasin::layout s;
  s.rows = kRows;
  s.cols = kCols;
  s.cellsize = 10;
  s.zone = [](int, int c) { return c <= 4 ? 1.0 : 2.0; };
  s.elevation = [](int r, int c) { return 100 - 0.5 * r - 0.05 * ((c * 7) % 5); };
  return s;
}

// Both basins must be prepared by this one function: any difference in their input grids would
// show up as a false routing difference.
void prepare(SubmodelBasin& basin) {
  auto zero = [](int, int) { return 0.0; };
  basin.add_grid("landuse1", [](int, int) { return 1.0; });
  basin.add_grid("vegetation_coverage_degree1", zero);
  basin.add_grid("soil_types", [](int, int) { return 1.0; });
  basin.add_grid("SurfStorSiltingUp", zero);
  basin.add_grid("directflow", zero);
  basin.add_grid("interflow", zero);
  auto channel = [](int r, int) { return r == kRows ? 1.0 : 0.0; };
  basin.add_grid("river_depth", channel);
  basin.add_grid("river_width", channel);
  basin.add_grid("river_links", zero);
}

// The method is the third line; the rest is fixed, so the split and the whole module run with
// identical settings.
std::string section(int method) {
  return "1\n60\n" + std::to_string(method) +
         "\nqd.stat 0\nqi.stat 0\nqb.stat 0\nqg.stat 0\nv.stack\n0\nf.stack\n0\n0.001\n10\n"
         "1e-9\n200\n10\n300\n0.01\n1\n0\n";
}

// Rain of the sub-step (mm).
double rain(int step, int r, int c) { return step % 3 == 2 ? 0.0 : 4.0 + (r * 3 + c + step) % 5; }

// Runs both modules in lockstep on each process, so a process compares its own strip with a local
// reference and no grid has to be gathered.
void check(mpi_check::scratch_run& scratch, int rank) {
  std::vector<LanduseRecord> landuse(2);
  DiagStream diag(scratch.dir + "/diag.xml", 4, scratch.env);
  landuse[1].parse_entry(
      diag,
      "1 bare { method = VariableDayCount; JulDays = 1 366; Albedo = 0.2 0.3; rsc = 50 60; "
      "LAI = 1 2; Z0 = 0.1 0.2; VCF = 0.5 0.6; RootDepth = 0.3 0.4; AltDep = 0 0; RootDist = 1; "
      "TReduWet = 0.9; HReduDry = 3.45; SR_K_ST = 10; SR_cultivation = other; }",
      "VariableDayCount");
  landuse[0].set_code(1);
  for (const int method : {1, 6}) {
    const std::string m = std::to_string(method);
    SubmodelBasin split(scratch.dir + "/split" + m, diag, shape());
    prepare(split);
    split.set_section("SurfaceRoutingModel", section(method));
    split.write_control_file();
    // Only this basin is decomposed; the reference below skips the call and keeps all rows on each
    // process.
    split.decompose();
    // The context keeps a plain pointer into the vector, so the vector must neither grow nor go
    // away while the modules run.
    split.raw_context().landuse_table = landuse.data();

    SubmodelBasin whole(scratch.dir + "/serial" + m, diag, shape());
    prepare(whole);
    whole.set_section("SurfaceRoutingModel", section(method));
    whole.write_control_file();
    whole.raw_context().landuse_table = landuse.data();

    int code = 0;
    // The last argument is the number of sub-steps per step and must match the inner loop below.
    surface_routing_model module(split.context(), code, 2);
    if (code == 0) module.init_tracers(code, 0, nullptr, nullptr, 0);
    EXPECT_HOLDS(code == 0, "the split module is built: " + scratch.console.str());
    int whole_code = 0;
    surface_routing_model reference(whole.context(), whole_code, 2);
    if (whole_code == 0) reference.init_tracers(whole_code, 0, nullptr, nullptr, 0);
    EXPECT_HOLDS(whole_code == 0, "the whole module is built: " + scratch.console.str());
    // The expectations above do not stop the function, so this return keeps a module that failed
    // to build from being run.
    if (code != 0 || whole_code != 0) return;
    // Subbasins are counted from 1, hence three entries for two of them.
    std::vector<double> k(3, 60.0);
    for (surface_routing_model* s : {&module, &reference}) {
      s->set_kelsqd(k.data());
      s->set_kelsqi(k.data());
    }

    int compared = 0;
    for (int step = 1; step <= 3; ++step) {
      module.run_before_substeps(0, step, 1, 6, 2021);
      reference.run_before_substeps(0, step, 1, 6, 2021);
      for (int sub = 0; sub < 2; ++sub) {
        for (SubmodelBasin* b : {&split, &whole}) {
          double** direct = b->grid("directflow");
          double** surface = b->grid("SurfStorSiltingUp");
          for (int r = std::max(b->first_row(), 1); r <= std::min(b->last_row(), kRows); ++r) {
            for (int c = 1; c <= kCols; ++c) {
              // Water left on the surface is offered again together with the new rain. Rain
              // depends on basin-wide row and column, so both basins get the same amount without
              // communication. The step argument runs from 2 to 7: 2 and 5 are dry, the others
              // give 4 to 8 mm, for example 4 + (3 + 1 + 3) % 5 = 6 mm at cell 1,1 for argument 3.
              if (b->in_basin(r, c)) direct[r][c] = surface[r][c] + rain(2 * step + sub, r, c);
            }
          }
        }
        module.run_substep(0, step, 1, 6, 2021);
        reference.run_substep(0, step, 1, 6, 2021);
        double** owner = split.grid("MPIRegions");
        for (const char* id : {"SurfStorSiltingUp", "directflow", "SurfaceRoutingHead"}) {
          double** g = split.grid(id);
          double** w = whole.grid(id);
          for (int r = split.first_row(); r <= split.last_row(); ++r) {
            for (int c = 1; c <= kCols; ++c) {
              // Rows held here may belong to another process; skipping them counts a cell once, by
              // its owner.
              if (!split.in_basin(r, c) || owner[r][c] != rank) continue;
              // The hand-over of method 6 scales by subbasin sums over the
              // processes, which agree to round-off.
              const bool handed = method == 6 && std::string(id) == "directflow";
              // Zero demands exact equality. The hand-over of method 6 gets a relative bound with
              // a floor: 1e-12 for a value of 0.3, 2.5e-10 for 250.
              const double tolerance = handed ? 1e-12 * std::max(1.0, std::fabs(w[r][c])) : 0.0;
              EXPECT_HOLDS(std::fabs(g[r][c] - w[r][c]) <= tolerance,
                           std::string(id) + " method " + m + " step " + std::to_string(step) +
                               " at " + std::to_string(r) + "," + std::to_string(c) + ": " +
                               std::to_string(g[r][c]) + " / " + std::to_string(w[r][c]));
              ++compared;
            }
          }
        }
      }
      module.run_after_substeps();
      reference.run_after_substeps();
      if (rank == 0) {
        for (int s = 1; s <= 2; ++s) {
          const double a = module.get_runoff_arrays()[0][s];
          const double b = reference.get_runoff_arrays()[0][s];
          // Row 0 of the runoff arrays is the water; there are no tracers here.
          EXPECT_HOLDS(std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b)),
                       "Qg method " + m + " subbasin " + std::to_string(s) + ": " +
                           std::to_string(a) + " / " + std::to_string(b));
          // Guards against two modules that agree because both yield nothing. Step 1 is exempt;
          // its first sub-step is dry.
          EXPECT_HOLDS(b > 0 || step == 1, "runoff reaches the outlet");
        }
      }
    }
    // The sum is collective, so all processes must reach it; it has to stay outside the rank test.
    const long long total = comm::allreduce_sum(static_cast<std::int64_t>(compared));
    if (rank == 0) {
      // 3 steps, 2 sub-steps, 3 grids and 72 cells make 1296 comparisons; a cell without an owner
      // or with two would change the total.
      EXPECT_HOLDS(total == 3 * 2 * 3 * kRows * kCols, "every cell compared");
    }
    module.release_with_storage(false);
    reference.release_with_storage(false);
  }
}

}  // namespace

TEST(SurfaceRoutingOverProcesses, SameWaterAsOneProcess) {
  const int rank = comm::rank();
  mpi_check::run_in_scratch(
      "surface",
      [&](const std::string& dir) {
        std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n1\n1\n1\n";
        // These names must match the directories that check builds from the method number; a
        // further method there needs its pair here.
        for (const char* sub : {"/split1", "/split6", "/serial1", "/serial6"}) {
          std::filesystem::create_directories(dir + sub);
          std::ofstream(dir + sub + "/MpiSpeedFactor.dat") << "1\n1\n1\n1\n";
        }
      },
      [&](mpi_check::scratch_run& scratch) { check(scratch, rank); });
}
