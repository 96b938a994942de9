// The interpolation step on the submodel basin split among the processes
// (run by the MPI test main on 1 to 4 processes): every basin cell is
// computed by exactly one process, and each holds, bit for bit, the value
// that an interpolator over the whole basin on one process computes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "meteo/meteo_interpolator.h"
#include "support/mpi_scratch.h"
#include "support/submodel_fixture.h"
#include "support/temp_dir.h"

namespace {

// Takes the comparison as a ready bool, so a failure prints only the text in what, not the two
// values. It stays non-fatal: a failing process goes on to the collective calls below instead of
// leaving the others waiting there.
#define EXPECT_HOLDS(ok, what) EXPECT_TRUE(ok) << (what)

constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;
constexpr double G = SubmodelBasin::kNodata;

// Cell centres; "CoordX" and "CoordY" hold the lower-left corners.
double cell_x(int c) { return 950.0 + 100 * c; }
// Rows count downwards from the north: row 1 has its centre at 2450, row 5 at 2050.
double cell_y(int r) { return 2550.0 - 100 * r; }

// Six stations, two columns of three, with values that change every hour.
std::string station_file(const std::string& path, int hours) {
  // The stations lie exactly on cell centres, in columns 3 and 7 and rows 1, 3 and 5, and so form
  // a regular mesh.
  const double x[] = {1250, 1250, 1250, 1650, 1650, 1650};
  const double y[] = {2450, 2250, 2050, 2450, 2250, 2050};
  std::string alt = "YY MM DD HH", xs = alt, ys = alt;
  for (int k = 0; k < 6; ++k) {
    alt += " " + std::to_string(1000 + 50 * k);
    xs += " " + std::to_string(x[k]);
    ys += " " + std::to_string(y[k]);
  }
  std::string text = "title\n" + alt + "\n" + xs + "\n" + ys + "\nnames\n";
  for (int h = 1; h <= hours; ++h) {
    text += "2021 6 1 " + std::to_string(h);
    // The hourly change is weighted by k % 3, so the pattern between stations changes too, not
    // just its level. Station 5 at hour 2 gets 7.5 + 1 - 2 = 6.5.
    for (int k = 0; k < 6; ++k) text += " " + std::to_string(1.5 * k + 0.25 * h * (k % 3) - 2);
    text += "\n";
  }
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // path is returned.
  std::ofstream(path) << text;
  return path;
}

void prepare(SubmodelBasin& basin, int method, const std::string& dir) {
  basin.add_grid("CoordX", [](int, int c) { return cell_x(c) - 50; });
  basin.add_grid("CoordY", [](int r, int) { return cell_y(r) - 50; });
  basin.add_grid("RelCellArea", [](int, int) { return 1.0; });
  const std::string stations = dir + "/stations.dat";
  std::string body = std::to_string(method) + "\n" + stations + "\n";
  // Method 8 takes a second station file for the gradient; the same file serves as both.
  if (method == 8) body += stations + "\n";
  body += method == 12 ? "-0.0065 1100 0.004\n"
          : method == 9 ? "8.916787e-5 0.0767528404 127 6e-6 0.098\n"
                        : "none\n";
  // The 1.5 is the scaling factor; -5, -5, 50, 50 are the limits with their replacements. The
  // expected value of method 9 below repeats the 1.5 and the upper 50, so change them together.
  body += "t.asc\n0\n1.5\nstat.txt 0\n9998\n2\n0.5\n10000\n0\n1\n-5\n-5\n50\n50\n0\n";
  if (method == 9) {
    const std::string list = dir + "/grids.lst";
    // Hour 2 names no grid and hour 3 names the first one again, so all three steps expect the
    // same values.
    std::ofstream(list) << "title\nYY MM DD HH 100\nYY MM DD HH 1000\nYY MM DD HH 2000\nnames\n"
                        << "2021 6 1 1 " << dir << "/g.asc\n2021 6 1 2 -9999\n2021 6 1 3 " << dir
                        << "/g.asc\n";
    body.replace(body.find(stations), stations.size(), list);
  }
  basin.set_section("temperature", body);
}

}  // namespace

TEST(InterpolationOverProcesses, SameGridsAsOneProcess) {
  const int rank = comm::rank();
  mpi_check::run_in_scratch(
      "interp",
      [&](const std::string& dir) {
        std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n";
        // Four hours for three steps: the read after the last step still finds a record.
        station_file(dir + "/stations.dat", 4);
        std::ofstream g(dir + "/g.asc");
        g << "ncols 10\nnrows 5\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value "
             "-9999\n";
        // The value tells the cell: row 2, column 3 holds 23, and no two cells share a value.
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c) g << 10.0 * r + c << (c < kCols ? " " : "\n");
      },
      [&](mpi_check::scratch_run& scratch) {
        DiagStream diag(scratch.dir + "/diag_" + std::to_string(rank) + ".xml", 4, scratch.env);
        for (int method : {1, 4, 5, 7, 8, 9, 12}) {
          SCOPED_TRACE(method);
          // Over the processes.
          SubmodelBasin split(scratch.dir + "/split", diag);
          prepare(split, method, scratch.dir);
          split.decompose();
          ModuleContext context = split.context();
          context.end_time = time_stamp::from_date(2021, 6, 1, 4, 0);
          // One process over the whole basin, as a reference (method 9 reads
          // its grid on each process alone).
          std::vector<std::vector<double>> reference;
          if (method != 9) {
            SubmodelBasin whole(scratch.dir + "/whole", diag);
            prepare(whole, method, scratch.dir);
            whole.write_control_file();
            ModuleContext c = whole.context();
            c.end_time = context.end_time;
            int code = 0;
            meteo_interpolator m(c, "temperature", lowest_free_pool_index(whole.pool()), 60, code);
            for (int step = 0; step < 3; ++step) {
              // The step has to run at the interpolator's own time, because a date other than the
              // record's ends it with an error.
              const time_stamp t = m.step_time();
              m.interpolate(t.minute, t.hour, t.day, t.month, t.year);
              double** g = whole.pool()[m.result_index()].grid;
              std::vector<double> copy;
              // Rows and columns count from 1, hence the + 1. Cell (2, 3) lands at index (2 - 1) *
              // 10 + 3 - 1 = 12, the formula used in the comparison below.
              for (int r = 1; r <= kRows; ++r) copy.insert(copy.end(), g[r] + 1, g[r] + 1 + kCols);
              reference.push_back(copy);
              m.read_next_record({});
            }
            m.release();
          }

          int code = 0;
          meteo_interpolator m(context, "temperature", lowest_free_pool_index(split.pool()), 60, code);
          for (int step = 0; step < 3; ++step) {
            const time_stamp t = m.step_time();
            m.interpolate(t.minute, t.hour, t.day, t.month, t.year);
            double** g = split.pool()[m.result_index()].grid;
            std::int64_t owned = 0;
            for (int r = split.first_row(); r <= split.last_row(); ++r) {
              for (int c = 1; c <= kCols; ++c) {
                // A basin cell wrongly left at nodata is skipped here too, but then the sum over
                // the processes falls short of 34.
                if (g[r][c] == G) continue;
                ++owned;
                const std::string cell = std::to_string(r) + "," + std::to_string(c);
                if (method == 9) {
                  // Scaling comes before the limit: cell (3, 3) gives 49.5 and stays, cell (3, 4)
                  // gives 51 and becomes 50.
                  const double read = 1.5 * (10.0 * r + c);
                  EXPECT_HOLDS(g[r][c] == (read > 50 ? 50 : read), "method 9 at " + cell);
                } else {
                  EXPECT_HOLDS(g[r][c] ==
                                   reference[static_cast<std::size_t>(step)]
                                            [static_cast<std::size_t>((r - 1) * kCols + c - 1)],
                               "step " + std::to_string(step) + " cell " + cell);
                }
              }
            }
            // A collective sum, so each process must reach it in each step, even one that owns no
            // basin cell.
            EXPECT_HOLDS(comm::allreduce_sum(owned) == 34,
                         "every basin cell computed by one process");
            m.read_next_record({});
          }
          m.release();
          // Keeps a faster process from preparing the next method in the same directories while
          // another still works on this one.
          comm::barrier();
        }
      });
}
