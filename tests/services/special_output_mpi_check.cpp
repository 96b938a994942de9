// Checks the point output over several processes: every process holds one
// row of a 4 x 3 model, the points lie on the rows of processes 0 to 2, and
// process 0 alone writes the file, with the values of every point in the
// order of the control file. A file in a missing directory fails with code
// 1007 on every process. Run by the MPI test main with 3 processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "services/special_output.h"
#include "support/mpi_scratch.h"

namespace {


std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr int kRows = 3;
constexpr int kCols = 4;

// The control file of the point output: two entities with three points.
std::string control_text(const std::string& file_name) {
  return "[special_output]\n1\n60\nnumfiles = 1;\nf {\n filename = " + file_name +
         "; header = h;\n"
         " entity { ID = values; Symbol = V; Xcoords = 1050 1250 1350; Ycoords = 2250 2150 2050; }\n"
         " entity { ID = baseflow; Symbol = B; Xcoords = 1050 1250 1350; Ycoords = 2250 2150 2050; }\n"
         "}\n";
}

// One run of the point output over the processes; returns the constructor's
// error code (the same on every process).
int run_point_output(const std::string& dir, const std::string& file_name) {
  const int rank = comm::rank();
  if (rank == 0) std::ofstream(dir + "/run.intern") << control_text(file_name);
  comm::barrier();

  std::ostringstream console;
  const DiagStream::Environment env = mpi_check::environment(console, console);
  DiagStream diag(dir + "/diag.xml", 4, env);
  memory_handling mem;
  grid_pool_table pool;
  // Process p owns row p + 1; the owner grid covers its row with the halo
  // rows, all rows on process 0.
  const int own = rank + 1;
  Matrix zone = mem.matrix(own, own, 1, kCols, kRows);
  const int owners_first = rank == 0 ? 1 : std::max(1, own - 1);
  const int owners_last = rank == 0 ? kRows : std::min(kRows, own + 1);
  Matrix owners = mem.matrix(owners_first, owners_last, 1, kCols, kRows);
  Matrix values = mem.matrix(own, own, 1, kCols, kRows);
  Matrix baseflow = mem.matrix(own, own, 1, kCols, kRows);
  for (int r = owners_first; r <= owners_last; ++r)
    for (int c = 1; c <= kCols; ++c) owners[r][c] = r - 1;
  for (int c = 1; c <= kCols; ++c) {
    zone[own][c] = 1;
    values[own][c] = -50000 - (own * 10 + c);
    baseflow[own][c] = own;
  }
  pool[1].identifier = "[zone_grid]";
  pool[1].grid = zone.rows();
  pool[2].identifier = "MPIRegions";
  pool[2].grid = owners.rows();
  pool[3].identifier = "values";
  pool[3].grid = values.rows();
  pool[4].identifier = "baseflow";
  pool[4].grid = baseflow.rows();
  std::vector<int> ranks = {0, 1};
  std::vector<zone_stat_record> records(2);
  ModuleContext cx;
  cx.log = &diag;
  cx.control_file_name = dir + "/run.intern";
  cx.grid_pool = pool.entries();
  cx.zone_ranks = ranks.data();
  cx.zone_records = records.data();
  cx.zone_count = 1;
  cx.highest_zone_code = 1;
  cx.ncols = kCols;
  cx.nrows = kRows;
  cx.xllcorner = 1000;
  cx.yllcorner = 2000;
  cx.cellsize = 100;
  cx.nodata = -9999;
  cx.first_row = own;
  cx.last_row = own;
  cx.default_output_directory = dir + "/";
  int code = -1;
  SpecialOutputClass output(cx, 2, code);
  if (code != 0) return code;
  // Three days; the buffers are flushed in the middle of the run.
  for (int day = 1; day <= 3; ++day) {
    output.collect_values(0, 12, day, 5, 2020, 1, 1);
    output.collect_values(0, 12, day, 5, 2020, 1, 2);
    output.collect_values(0, 12, day, 5, 2020, 0, 0);
    if (day == 2) output.flush_buffers();
  }
  output.release();
  return 0;
}

}  // namespace

TEST(PointOutputOverProcesses, ProcessZeroWritesEveryPointInControlFileOrder) {
  const int rank = comm::rank();
  ASSERT_EQ(comm::size(), 3) << "three processes";

  // A fresh working directory shared by all processes.
  const std::string dir = mpi_check::shared_scratch_dir("points");

  EXPECT_EQ(run_point_output(dir, "p.txt"), 0) << "point output constructed";
  if (rank == 0) {
    // Points by row and column, then by coordinates; each row holds the
    // values of processes 0, 1 and 2, the baseflow summed over the two
    // sub-steps of the step.
    const std::string row = "\t-50011\t-50023\t-50034\t2\t4\t6\n";
    const std::string expected =
        "YY\tMM\tDD\tHH\tV/1/1\tV/3/2\tV/4/3\tB/1/1\tB/3/2\tB/4/3\nh\n"
        "YY\tMM\tDD\tHH\tV/1050/2250\tV/1250/2150\tV/1350/2050\tB/1050/2250\tB/1250/2150\tB/1350/2050\n"
        "2020\t5\t1\t12" + row + "2020\t5\t2\t12" + row + "2020\t5\t3\t12" + row;
    EXPECT_EQ(read_file(dir + "/p.txt"), expected);
  }
  comm::barrier();
  EXPECT_EQ(run_point_output(dir, "missing/p.txt"), 1007) << "file in a missing directory";
  comm::barrier();
  if (rank == 0) std::filesystem::remove_all(dir);
}
