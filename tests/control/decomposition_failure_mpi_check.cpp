// Checks that a set-up step that fails on one process (the decomposition,
// the zone ranking) ends every process with the same error code (run by
// the MPI test main with 2 or 3 processes); before, the other processes
// waited in the next collective call for the one that had stopped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "control/decomposition_setup.h"
#include "control/model_setup.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "support/mpi_scratch.h"
#include "tests/support/model_context.h"

namespace {

constexpr int kRows = 4;
constexpr int kCols = 4;
constexpr double kNodata = -9999;

// A narrow grid: full rows above a last row that alternates between valid
// cells and nodata. Process 0's table of a row shared by two processes, or
// of the last row, needs two or more pairs where four columns hold one; the
// tables of the other processes (one run of their own cells per row) fit,
// so the table fails on process 0 alone.
double ragged_zone(int r, int c) { return r < kRows || c % 2 == 1 ? 1.0 : kNodata; }

// The set-up with the run settings of a context (process number and count).
class RankingSetup : public model_setup {
 public:
  explicit RankingSetup(const ModuleContext& c) : model_setup(c) { adopt_run_settings(c); }
};

struct failure_case {
  const char* name;
  bool zone_grid_read;  // process 0 holds the zone grid
  int expected_code;
  const char* expected_message;  // on the console of process 0
};

}  // namespace

TEST(DecompositionFailureOverProcesses, EveryProcessEndsWithTheSameCode) {
  const int rank = comm::rank();
  ASSERT_GE(comm::size(), 2) << "at least two processes";
  const failure_case cases[] = {
      {"piece table overflow on process 0", true, 120,
       "MPI-Regions: to much strips to be stored in a grid row in row " },
      {"zone grid missing on process 0", false, 121,
       "domain decomposition: the zone grid has not been read"},
  };

  const std::string dir = mpi_check::shared_scratch_dir("decomp", [&](const std::string& dir) {
    std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n";
    std::ofstream(dir + "/run.intern") << "[unsatzon_model]\n1\n2\n3\n0\n";
  });
  const std::filesystem::path before = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.c_str()), 0);

  for (const failure_case& fc : cases) {
    SCOPED_TRACE(fc.name);
    std::ostringstream console, errors;
    const DiagStream::Environment env = mpi_check::environment(console, errors);
    int code = 0;
    {
      DiagStream diag(dir + "/diag_" + std::to_string(rank) + ".xml", 4, env);
      grid_pool_table pool;
      ModuleContext context = model_context(&diag, dir + "/run.intern", pool.entries(),
                                            ModelGrid{kCols, kRows, 0, 0, 100, kNodata});
      decomposition_setup setup(context);
      Matrix zone;
      if (rank == 0 && fc.zone_grid_read) {
        zone = setup.matrix(1, kRows, 1, kCols, kRows);
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c) zone[r][c] = ragged_zone(r, c);
      }
      setup.register_grid({.index = 1, .identifier = "zones", .file_name = "zones",
                           .grid = zone.rows(), .first_row = 1, .last_row = kRows});
      std::vector<std::int64_t> cells;
      std::vector<halo_segment> send_list, receive_list;
      std::int32_t first = 0, last = 0;
      try {
        setup.MPIDecomposeDomain(cells, send_list, receive_list, first, last);
      } catch (int thrown) {
        code = thrown;
      }
    }
    EXPECT_EQ(code, fc.expected_code) << "on process " << rank;
    if (rank == 0) {
      EXPECT_NE((console.str() + errors.str()).find(fc.expected_message), std::string::npos)
          << console.str() << errors.str();
    }
  }

  // The zone ranking runs on process 0 alone before its broadcasts.
  {
    std::ostringstream console, errors;
    const DiagStream::Environment env = mpi_check::environment(console, errors);
    int code = 0;
    {
      DiagStream diag(dir + "/diag_zones_" + std::to_string(rank) + ".xml", 4, env);
      grid_pool_table pool;
      ModuleContext context = model_context(&diag, dir + "/run.intern", pool.entries(),
                                            ModelGrid{kCols, kRows, 0, 0, 100, kNodata});
      RankingSetup setup(context);
      Matrix zone = setup.matrix(1, kRows, 1, kCols, kRows);
      for (int r = 1; r <= kRows; ++r)
        for (int c = 1; c <= kCols; ++c) zone[r][c] = kNodata;
      setup.register_grid({.index = 1, .identifier = "zones", .file_name = "zones",
                           .grid = zone.rows(), .first_row = 1, .last_row = kRows});
      int columns = kCols, rows = kRows;
      double nodata = kNodata;
      try {
        setup.rank_zones(pool.entries(), nullptr, columns, rows, nodata);
      } catch (int thrown) {
        code = thrown;
      }
    }
    EXPECT_EQ(code, err::kNoZoneCells) << "zone ranking on process " << rank;
    if (rank == 0) {
      EXPECT_NE(console.str().find("are NODATA!"), std::string::npos) << console.str();
    }
  }

  comm::barrier();
  std::filesystem::current_path(before);
  if (rank == 0) std::filesystem::remove_all(dir);
}
