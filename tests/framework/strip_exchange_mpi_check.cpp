// Checks the domain decomposition, the row-strip exchanges and the grid and
// stack files over several processes (run by the MPI test main with 2, 3 or
// 7 processes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "control/model_setup.h"
#include "framework/build_variant.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/domain_decomposition.h"
#include "framework/grid_pool.h"
#include "framework/modelobject.h"
#include "framework/strip_exchange.h"
#include "support/mpi_scratch.h"
#include "tests/support/model_context.h"

namespace {

// A condition with the text that names it in a failure.
#define EXPECT_HOLDS(ok, what) \
  do {                           \
    EXPECT_TRUE(ok) << (what);   \
  } while (0)

// Rows and columns count from 1, which gives 9 x 12 = 108 cells. The grids built here also keep an
// element 0 in each row, so a stored row is 13 values long.
constexpr int kRows = 9;
constexpr int kCols = 12;
constexpr double kNodata = -9999;

// The model: holes, a row without valid cells, two river links.
bool valid(int r, int c) {
  // 89 of the 108 cells are valid. Row 4 is empty, row 1 starts at column 3, row 2 has a hole at
  // column 5 and row 7 covers columns 2 to 10. The partition, the row extents and the expected
  // values further down all follow from this function, so a change here moves all of them
  // together.
  if (r == 4) return false;
  if (r == 1 && c <= 2) return false;
  if (r == 2 && c == 5) return false;
  if (r == 6 && c == 12) return false;
  if (r == 7 && (c == 1 || c >= 11)) return false;
  return true;
}
// Gives the link number of a cell, or 0 for no link. Link 3 has six cells in row 9, and link 5 has
// two cells, one above the other, in column 10. All eight are valid cells.
double river_link(int r, int c) {
  if (r == 9 && c >= 3 && c <= 8) return 3;
  if ((r == 5 || r == 6) && c == 10) return 5;
  return 0;
}
// Each valid cell has a value of its own, for example 2003 for row 2, column 3, so a cell that
// arrives in the wrong place shows up in a plain comparison.
double value_of(int r, int c) { return valid(r, c) ? 1000.0 * r + c : kNodata; }
// Levels differ by quarters: level 1 of row 2, column 3 is 2003.25. Such values are exact in a
// float as well as in a double, so results can be compared with == even after a trip through a
// float file.
double level_value(int r, int c, int l) { return valid(r, c) ? 1000.0 * r + c + 0.25 * l : kNodata; }

// Builds one flat array of 10 x 13 = 130 values with cell (r, c) at r * 13 + c, so (2, 3) is
// element 29. Row 0 and column 0 are never passed to f and stay nodata.
std::vector<double> full_grid(const std::function<double(int, int)>& f) {
  std::vector<double> g(static_cast<std::size_t>(kRows + 1) * (kCols + 1), kNodata);
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c) g[static_cast<std::size_t>(r) * (kCols + 1) + c] = f(r, c);
  return g;
}

// The set-up with the run settings of a context, for the decomposition.
class DecomposingSetup : public model_setup {
 public:
  explicit DecomposingSetup(const ModuleContext& c) : model_setup(c) { adopt_run_settings(c); }
};

// A model object on this process's strip, as a module holds it.
class StripObject : public modelobject {
 public:
  explicit StripObject(const ModuleContext& c) : modelobject(c) { adopt_run_settings(c); }
};

// Turns an error code thrown as an int into a return value, with 0 for a call that throws nothing.
// An exception of another type passes through and is not turned into a code.
template <typename F>
int thrown_code(F f) {
  try {
    f();
  } catch (int code) {
    return code;
  }
  return 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file. Comparisons of
// two files therefore also ask that the expected content is not empty, as two absent files would
// otherwise count as equal.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Header and values of a binary stack file of the model, built by hand.
std::string reference_stack_file(int nlev, bool doubles) {
  // Twelve header values come first, the level count last among them, then the cells row by row
  // with the level running fastest. For nlev 2 that is 12 + 108 * 3 = 336 values: 2688 bytes as
  // doubles, 1344 as floats. nlev needs the cast because a brace list takes no narrowing from an
  // int that is not a constant.
  std::vector<double> v = {kCols, kRows, 1000, 2000, 100, kNodata, 0, 0, 0, 0, 0, double(nlev)};
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c)
      for (int l = 0; l <= nlev; ++l) v.push_back(level_value(r, c, l));
  if (doubles) return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
  std::vector<float> f(v.begin(), v.end());
  return std::string(reinterpret_cast<const char*>(f.data()), f.size() * sizeof(float));
}

// A grid file of the model's values (full_grid), ASCII or binary doubles.
std::string grid_file(const std::vector<double>& g, bool ascii) {
  // Same index rule as full_grid, from which g must come.
  auto at = [&](int r, int c) { return g[static_cast<std::size_t>(r) * (kCols + 1) + c]; };
  if (ascii) {
    std::ostringstream text;
    text << "ncols " << kCols << "\nnrows " << kRows
         << "\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n";
    for (int r = 1; r <= kRows; ++r) {
      // NaN is written out as a fixed word because std::to_string may print its sign, depending on
      // how the NaN was made.
      for (int c = 1; c <= kCols; ++c) text << (std::isnan(at(r, c)) ? "nan" : std::to_string(at(r, c))) << " ";
      text << "\n";
    }
    return text.str();
  }
  // The binary form has the same twelve header places as a stack file, with 0 in the last one. 12
  // + 108 values make 960 bytes.
  std::vector<double> v = {kCols, kRows, 1000, 2000, 100, kNodata, 0, 0, 0, 0, 0, 0};
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c) v.push_back(at(r, c));
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
}

}  // namespace

// One run of the decomposition and every exchange in order: the exchanges
// work on the strips and tables that the decomposition made.
TEST(StripExchangeOverProcesses, DecompositionExchangesAndFiles) {
  const int rank = comm::rank();
  const int size = comm::size();
  // The size is the same on every process, so all of them leave the test here together and none is
  // left waiting for another.
  ASSERT_GE(size, 2) << "at least two processes";

  // A working directory shared by all processes.
  const std::string dir = mpi_check::shared_scratch_dir("strips", [&](const std::string& dir) {
    // Each unnamed stream closes its file at the end of its statement. The 2.5 is the speed that
    // the expected partition below assumes for every process, so the two must be changed together.
    std::ofstream(dir + "/MpiSpeedFactor.dat") << "2.5 seconds\n";
    std::ofstream(dir + "/run.intern") << "[unsatzon_model]\n1 # a\n2 # b\n3 # c\n2 # river mode\n";
  });
  // A failed EXPECT_HOLDS is recorded and the test goes on. A process that left early would be
  // missing from the later exchanges and barriers, and the others would wait for it. Only the size
  // test above may stop the test, since it comes out alike everywhere.
  if (chdir(dir.c_str()) != 0) EXPECT_HOLDS(false, "chdir");

  // The two streams collect the diagnostic text for two uses: the piece table block searches them
  // for its messages, and the end of the test prints them if something failed. They are declared
  // outside the inner block so that they outlive the DiagStream that is given them.
  std::ostringstream console;
  std::ostringstream errors;
  const DiagStream::Environment env = mpi_check::environment(console, errors);
  {
    DiagStream diag(dir + "/diag.xml", 4, env);
    grid_pool_table pool;
    // One entry per row, with entry 0 unused. The context, the strip exchange and the model object
    // get a pointer to these elements before the rows are filled in, so the vector must not be
    // resized after this point.
    std::vector<row_extent> extents(kRows + 1);
    ModuleContext context = model_context(&diag, dir + "/run.intern", pool.entries(),
                                          ModelGrid{kCols, kRows, 1000, 2000, 100, kNodata});
    context.row_extents = extents.data();
    DecomposingSetup setup(context);

    // The expected partition, computed alone by every process.
    const std::vector<double> zone_values = full_grid([](int r, int c) { return valid(r, c) ? 1.0 : kNodata; });
    const std::vector<double> links_values = full_grid(river_link);
    const std::vector<double> elevation_values = full_grid([](int r, int c) { return 100.0 - r - c; });
    // Makes a table of row pointers over a flat grid, so that v[r][c] works with rows and columns
    // from 1; v[0] stays null. The table points into the vector it was given, which must live as
    // long as the partition input uses it.
    auto row_view = [](const std::vector<double>& g) {
      std::vector<const double*> v(kRows + 1, nullptr);
      for (int r = 1; r <= kRows; ++r) v[r] = g.data() + static_cast<std::size_t>(r) * (kCols + 1);
      return v;
    };
    const auto zone_view = row_view(zone_values);
    const auto links_view = row_view(links_values);
    const auto elevation_view = row_view(elevation_values);
    decomposition_input input;
    input.nrows = kRows;
    input.ncols = kCols;
    input.nodata = kNodata;
    input.zone = zone_view.data();
    input.elevation = elevation_view.data();
    input.river_links = links_view.data();
    // The expected partition logs to a stream of its own and to a file named after the rank. Its
    // messages thus stay out of the captured text that is searched and printed later, and no two
    // processes write the same file.
    std::ostringstream quiet;
    DiagStream::Environment quiet_env = env;
    quiet_env.console = &quiet;
    quiet_env.errors = &quiet;
    DiagStream scratch(dir + "/scratch_" + std::to_string(rank) + ".xml", 4, quiet_env);
    // All processes use the same grids and equal weights of 2.5, so each one reaches the same
    // partition without a message. This is what the result of the real decomposition is measured
    // against.
    const domain_partition expected =
        partition_domain(scratch, input, true, speed_weights(std::vector<double>(static_cast<std::size_t>(size), 2.5)));
    auto owner = [&](int r, int c) { return expected.owner(r, c); };

    // Process 0 holds the zone, elevation and river-link grids; every
    // process registers the same entries.
    Matrix zone, elevation, links;
    // The other processes leave the three matrices empty and still register the entries below, so
    // the grid indices mean the same on every process.
    if (rank == 0) {
      zone = setup.matrix(1, kRows, 1, kCols, kRows);
      elevation = setup.matrix(1, kRows, 1, kCols, kRows);
      links = setup.matrix(1, kRows, 1, kCols, kRows);
      for (int r = 1; r <= kRows; ++r)
        for (int c = 1; c <= kCols; ++c) {
          zone[r][c] = zone_values[static_cast<std::size_t>(r) * (kCols + 1) + c];
          elevation[r][c] = elevation_values[static_cast<std::size_t>(r) * (kCols + 1) + c];
          links[r][c] = links_values[static_cast<std::size_t>(r) * (kCols + 1) + c];
        }
    }
    // Index 1 is used again further down, where the block on cells that are not finite replaces
    // the zone grid through entry 1 of the pool. The entry holds the row table of the matrix, so
    // the matrix has to outlive its use through the pool.
    setup.register_grid({.index = 1, .identifier = "zones", .file_name = "zones",
                         .grid = zone.rows(), .first_row = 1, .last_row = kRows});
    setup.register_grid({.index = 2, .identifier = "dem", .file_name = "dem",
                         .grid = elevation.rows(), .first_row = 1, .last_row = kRows});
    setup.register_grid({.index = 3, .identifier = "river_links", .file_name = "links",
                         .grid = links.rows(), .first_row = 1, .last_row = kRows});

    std::vector<std::int64_t> cells;
    std::vector<halo_segment> send_list, recv_list;
    std::int32_t first = 0, last = 0;
    // Fills the cell counts, both halo lists and the first and last row of this process's strip.
    // Everything after this call is built on these results, so a wrong strip here makes the later
    // checks fail too.
    setup.MPIDecomposeDomain(cells, send_list, recv_list, first, last);
    EXPECT_HOLDS(first == expected.start_row[rank] && last == expected.end_row[rank], "strip rows");
    EXPECT_HOLDS(cells == expected.cells_per_process, "cells per process");
    // Only valid cells are asked for their owner here. Neighbouring strips may share a row, so the
    // test is that a process's cells lie inside its strip, not that the strip holds no other
    // cells.
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c)
        if (valid(r, c) && owner(r, c) == rank) EXPECT_HOLDS(first <= r && r <= last, "own cell inside strip");
    const std::vector<RiverLink>& got_links = setup.get_river_link_list();
    EXPECT_HOLDS(got_links.size() == expected.river_link_list.size(), "number of river links");
    // Both lengths bound the loop, so lists of different length are reported by the check above
    // and are not read past their end. The cells of a link are walked in the same way, with
    // cell_count compared first.
    for (std::size_t i = 0; i < got_links.size() && i < expected.river_link_list.size(); ++i) {
      const RiverLink& a = got_links[i];
      const RiverLink& b = expected.river_link_list[i];
      EXPECT_HOLDS(a.link_number == b.link_number && a.link_owner == b.link_owner &&
                a.cell_count == b.cell_count,
            "river link " + std::to_string(i));
      for (std::size_t j = 0; j < a.get_cells().size() && j < b.get_cells().size(); ++j) {
        const river_link_cell& x = a.get_cells()[j];
        const river_link_cell& y = b.get_cells()[j];
        EXPECT_HOLDS(x.row == y.row && x.column == y.column && x.cell_owner == y.cell_owner &&
                  x.index == y.index && x.elevation == y.elevation,
              "river link cell");
      }
    }
    EXPECT_HOLDS(setup.get_river_cells_by_cell_owner().size() == static_cast<std::size_t>(size),
          "cells by cell owner has one list per process");
    // The strip is widened by one row on each side and cut at the model's edge: a strip of rows 1
    // to 3 becomes 1 to 4, a strip of rows 4 to 6 becomes 3 to 7. Halo cells are looked for in
    // these rows.
    const int extended_first = std::max(first - 1, 1);
    const int extended_last = std::min(last + 1, kRows);
    double** regions = setup.get_mpi_regions_grid();
    // Cells without an owner are compared too, so the regions grid must mark them in the same way
    // as the expected partition does.
    for (int r = extended_first; r <= extended_last; ++r)
      for (int c = 1; c <= kCols; ++c) EXPECT_HOLDS(regions[r][c] == owner(r, c), "MPIRegions row");

    // The strip exchange built from this process's rows and the tables of
    // the decomposition, and a model object on the same strip for the
    // operations that go through pool indices and for the grid files.
    strip_layout layout;
    // The layout mostly holds pointers to things owned elsewhere in this test: the region and
    // piece grids, the two halo lists, the extents and the log. They all have to stay alive and in
    // place while the exchange is used.
    layout.ncols = kCols;
    layout.nrows = kRows;
    layout.nodata = kNodata;
    layout.first_row = first;
    layout.last_row = last;
    layout.rank = rank;
    layout.size = size;
    layout.regions = regions;
    layout.pieces = pool[setup.find_grid("MPIHelper", false)].grid;
    layout.halo_send = &send_list;
    layout.halo_receive = &recv_list;
    layout.row_extents = extents.data();
    layout.log = &diag;
    strip_exchange exchange(layout);
    // The object gets a copy of the context narrowed to this process's rows. The set-up keeps the
    // first context, and both share the pool, so a grid registered through one is found by its
    // index in the same table.
    ModuleContext strip_context = context;
    strip_context.first_row = first;
    strip_context.last_row = last;
    strip_context.cells_per_process = &cells;
    strip_context.halo_send_list = &send_list;
    strip_context.halo_receive_list = &recv_list;
    StripObject object(strip_context);
    // Sets the first and last valid column of each row: row 7 gives 2 and 10, and row 2 gives 1
    // and 12 with its hole inside. Row 4 has no valid cell and keeps 0 and -1, a last column
    // before the first, which makes the range empty. Process 0 fills every row, the others only
    // the rows of their strip.
    for (int r = 1; r <= kRows; ++r) {
      if (rank != 0 && (r < first || r > last)) continue;
      int f = 0, l = -1;
      for (int c = 1; c <= kCols; ++c)
        if (valid(r, c)) {
          if (f == 0) f = c;
          l = c;
        }
      extents[r] = row_extent{f, l};
    }
    // Process 0 holds the whole model, as source of a scatter and target of a gather. The other
    // processes hold their strip and its halo rows.
    const int held_first = rank == 0 ? 1 : extended_first;
    const int held_last = rank == 0 ? kRows : extended_last;
    auto local_grid = [&](double fill) {
      Matrix m = setup.matrix(held_first, held_last, 1, kCols, kRows);
      // Column 0 is filled as well, since each row has kCols + 1 elements. Later checks use it as
      // a guard: an exchange that writes one place too far to the left changes it.
      for (int r = held_first; r <= held_last; ++r) std::fill_n(m[r], kCols + 1, fill);
      return m;
    };
    // Asks for validity first, so a cell of no process is never counted as this process's own,
    // whatever its owner entry says.
    auto own = [&](int r, int c) { return valid(r, c) && owner(r, c) == rank; };

    // Scatter and gather of a grid.
    {
      // The fill of -1 can be told from every value of the model, as valid cells are at least 1003
      // and the others are -9999. A cell that still holds -1 was therefore not written by the
      // exchange.
      Matrix g = local_grid(-1);
      if (rank == 0)
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c) g[r][c] = value_of(r, c);
      // The counter runs on over the life of the exchange, so each check takes the difference
      // around a single call.
      const std::int64_t sent_before = exchange.messages_sent();
      exchange.scatter_grid(g.rows());
      // One message from process 0 to every other process, none back.
      EXPECT_HOLDS(exchange.messages_sent() - sent_before == (rank == 0 ? size - 1 : 0),
            "scatter sends one message per other process");
      bool ok = true;
      for (int r = first; r <= last; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (own(r, c) && g[r][c] != value_of(r, c)) ok = false;
      EXPECT_HOLDS(ok, "scatter grid: own cells");
      // Looks at every held cell that is not this process's own, column 0 and the halo rows
      // included. Process 0 is left out because it filled its whole grid as the source.
      if (rank != 0) {
        ok = true;
        for (int r = held_first; r <= held_last; ++r)
          for (int c = 0; c <= kCols; ++c)
            if (!own(r, c) && g[r][c] != -1) ok = false;
        EXPECT_HOLDS(ok, "scatter grid leaves the cells of other processes");
      }
      // The added 0.5 marks what the other processes send back. After a gather, cell (8, 3) reads
      // 8003.5 if its owner is not process 0, and 8003 if process 0 kept its own value. Cells that
      // failed to travel would still show the old value.
      if (rank != 0)
        for (int r = first; r <= last; ++r)
          for (int c = 1; c <= kCols; ++c)
            if (own(r, c)) g[r][c] += 0.5;
      // The copy is asked for before the gather in place. At this point the grid of process 0
      // still has the old values, so the 0.5 in the copy can only have come from the messages.
      Matrix copy = exchange.gather_grid_copy(g.rows());
      EXPECT_HOLDS(static_cast<bool>(copy) == (rank == 0), "gather copy only on process 0");
      if (rank == 0) {
        ok = true;
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c) {
            const double want = !valid(r, c) ? kNodata : value_of(r, c) + (owner(r, c) > 0 ? 0.5 : 0);
            if (copy[r][c] != want) ok = false;
          }
        EXPECT_HOLDS(ok, "gather grid copy");
      }
      // Taken after the copy was gathered, so the messages of that call do not count here.
      const std::int64_t sent_before_gather = exchange.messages_sent();
      exchange.gather_grid(g.rows());
      EXPECT_HOLDS(exchange.messages_sent() - sent_before_gather == (rank == 0 ? 0 : 1),
            "gather sends one message from every other process");
      if (rank == 0) {
        ok = true;
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c)
            if (valid(r, c) && g[r][c] != value_of(r, c) + (owner(r, c) > 0 ? 0.5 : 0)) ok = false;
        EXPECT_HOLDS(ok, "gather grid in place");
        ok = true;
        // The gather in place may write owned cells only. Cells of no process keep the nodata that
        // process 0 put there, and column 0 keeps its -1.
        for (int r = 1; r <= kRows; ++r)
          for (int c = 0; c <= kCols; ++c)
            if ((c == 0 && g[r][c] != -1) || (c > 0 && !valid(r, c) && g[r][c] != kNodata)) ok = false;
        EXPECT_HOLDS(ok, "gather grid leaves the cells of no process");
      }
    }

    // Strip exchanges while a split halo exchange is open: the strip
    // messages do not meet the posted halo receives.
    {
      // The halo grid holds positive values and the strip grid the negated ones. If a strip
      // message were taken by a halo receive, or the other way round, the wrong sign or value
      // would show in one of the two checks.
      Matrix halo_grid = local_grid(-1);
      for (int r = held_first; r <= held_last; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (own(r, c)) halo_grid[r][c] = value_of(r, c);
      Matrix g = local_grid(-1);
      if (rank == 0)
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c) g[r][c] = -value_of(r, c);
      // The order is the point of this block. The halo receives are open during the scatter and
      // the gather, and their matching sends are posted only afterwards, so a strip message that
      // could match a halo receive would have its chance to do so.
      exchange.post_halo_receives(halo_grid.rows());
      exchange.scatter_grid(g.rows());
      // Doubling marks the cells that went out and came back: (8, 3) ends as -16006 on process 0
      // if another process owns it and as -8003 if process 0 does.
      for (int r = held_first; r <= held_last; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (own(r, c) && rank != 0) g[r][c] *= 2;
      exchange.gather_grid(g.rows());
      exchange.post_halo_sends(halo_grid.rows());
      exchange.wait_halo();
      bool ok = true;
      // In the halo grid an entry of 0 or more marks a cell that this process receives from
      // another. The checks use only this sign.
      double** halo = setup.get_mpi_halo_grid();
      for (int r = extended_first; r <= extended_last; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (halo[r][c] >= 0 && halo_grid[r][c] != value_of(r, c)) ok = false;
      EXPECT_HOLDS(ok, "halo exchange around strip exchanges");
      if (rank == 0) {
        ok = true;
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c)
            if (valid(r, c) && g[r][c] != -value_of(r, c) * (owner(r, c) > 0 ? 2 : 1)) ok = false;
        EXPECT_HOLDS(ok, "strip exchanges inside an open halo exchange");
      }
    }

    // Halo rows: every cell of the halo takes its owner's value, by the
    // blocking and by the split exchange.
    for (int split = 0; split < 2; ++split) {
      // Each pass starts from a fresh grid with -1 outside the own cells, so the split exchange
      // cannot pass on values that the blocking one left behind.
      Matrix g = local_grid(-1);
      for (int r = held_first; r <= held_last; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (own(r, c)) g[r][c] = value_of(r, c);
      if (split == 0) {
        exchange.exchange_halo(g.rows());
      } else {
        // The three calls belong together: receives first, then sends, then the wait. The halo
        // cells may be read only after wait_halo.
        exchange.post_halo_receives(g.rows());
        exchange.post_halo_sends(g.rows());
        exchange.wait_halo();
      }
      double** halo = setup.get_mpi_halo_grid();
      // The count keeps the value check from passing only because no halo cell was looked at.
      int halo_cells = 0;
      bool ok = true;
      for (int r = extended_first; r <= extended_last; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (halo[r][c] >= 0) {
            ++halo_cells;
            if (g[r][c] != value_of(r, c)) ok = false;
          }
      EXPECT_HOLDS(ok, split ? "split halo exchange" : "halo exchange");
      EXPECT_HOLDS(halo_cells > 0, "every process has halo cells");
    }

    // Stacks: scatter, gather, copy and halo with levels 0..2.
    {
      // nlev is the highest level and not the number of levels: 2 means levels 0, 1 and 2, three
      // values per cell. The loops over levels therefore include nlev.
      const int nlev = 2;
      Matrix3D s = object.alloc_3d_matrix(held_first, held_last, 1, kCols, nlev, kRows);
      if (rank == 0)
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c)
            for (int l = 0; l <= nlev; ++l) s[r][c][l] = level_value(r, c, l);
      // Here the stack is passed as a row table with index 0. Once it is registered, the gathers
      // and the halo exchange below name it by its pool index and pass a null table.
      object.MPIScatterStack(0, s.rows(), nlev);
      bool ok = true;
      for (int r = first; r <= last; ++r)
        for (int c = 1; c <= kCols; ++c)
          for (int l = 0; l <= nlev; ++l)
            if (own(r, c) && s[r][c][l] != level_value(r, c, l)) ok = false;
      EXPECT_HOLDS(ok, "scatter stack");
      const int index = object.free_grid_index();
      object.register_grid({.index = index, .identifier = "layers", .file_name = "layers",
                           .stack = s.rows(), .levels = nlev, .first_row = held_first,
                           .last_row = held_last});
      // Only the top level is changed. The gathers must bring the -5 for cells of other processes
      // and at the same time keep levels 0 and 1, so a loop that stops one level short is noticed.
      if (rank != 0)
        for (int r = first; r <= last; ++r)
          for (int c = 1; c <= kCols; ++c)
            if (own(r, c)) s[r][c][nlev] = -5;
      // The copy comes first because the gather in place changes the stack on process 0. In the
      // other order the copy could be right merely by reading what was already gathered.
      Matrix3D copy = object.MPIGatherStackCopy(index, nullptr);
      object.MPIGatherStack(index, nullptr);
      if (rank == 0) {
        bool in_place = true, copied = true;
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c)
            for (int l = 0; l <= nlev; ++l) {
              // Cells of no process are compared in the copy too and must be nodata on every
              // level. This relies on the partition giving them no positive owner.
              const double want = owner(r, c) > 0 && l == nlev ? -5 : level_value(r, c, l);
              if (valid(r, c) && s[r][c][l] != want) in_place = false;
              if (copy[r][c][l] != want) copied = false;
            }
        EXPECT_HOLDS(in_place, "gather stack in place");
        EXPECT_HOLDS(copied, "gather stack copy");
      }
      // Gathered in bands of rows, process 0 gets each band's rows of the
      // whole copy, and nothing else; the other processes get nothing.
      for (int band : {1, 2, 5, kRows + 3}) {
        bool same = true;
        // Every process has to walk through the same bands, as all of them take part in each
        // gather; the skip further down leaves out only the comparison. Bands of 5 give rows 1 to
        // 5 and 6 to 9, and a band of 12 is cut to the whole grid.
        for (int from = 1; from <= kRows; from += band) {
          const int to = std::min(kRows, from + band - 1);
          Matrix3D rows = exchange.gather_stack_rows(s.rows(), nlev, from, to);
          if (rank != 0) {
            if (rows) same = false;
            continue;
          }
          if (rows.first_row() != from || rows.last_row() != to) same = false;
          for (int r = 1; r <= kRows; ++r) {
            // The row table covers all rows of the model, and only the rows of the band may have a
            // pointer. This shows that process 0 holds one band at a time and not the whole stack.
            if ((rows.rows()[r] != nullptr) != (r >= from && r <= to)) same = false;
          }
          for (int r = from; r <= to; ++r)
            for (int c = 1; c <= kCols; ++c)
              for (int l = 0; l <= nlev; ++l)
                if (rows[r][c][l] != copy[r][c][l]) same = false;
        }
        EXPECT_HOLDS(same, "stack gathered in bands of " + std::to_string(band) + " rows");
      }
      // Halo of the stack.
      for (int r = held_first; r <= held_last; ++r)
        for (int c = 1; c <= kCols; ++c)
          for (int l = 0; l <= nlev; ++l) s[r][c][l] = own(r, c) ? level_value(r, c, l) : -1;
      object.MPIExchangeHaloStack(index, nullptr);
      double** halo = setup.get_mpi_halo_grid();
      ok = true;
      for (int r = extended_first; r <= extended_last; ++r)
        for (int c = 1; c <= kCols; ++c)
          for (int l = 0; l <= nlev; ++l)
            if (halo[r][c] >= 0 && s[r][c][l] != level_value(r, c, l)) ok = false;
      EXPECT_HOLDS(ok, "stack halo exchange");
      // A stack of one level (nlev 0) scatters; no level count at all fails.
      Matrix3D one = object.alloc_3d_matrix(held_first, held_last, 1, kCols, 0, kRows);
      if (rank == 0)
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c) one[r][c][0] = value_of(r, c);
      object.MPIScatterStack(0, one.rows(), 0);
      ok = true;
      for (int r = first; r <= last; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (own(r, c) && one[r][c][0] != value_of(r, c)) ok = false;
      EXPECT_HOLDS(ok, "scatter stack of level 0 only");
      EXPECT_HOLDS(thrown_code([&] { object.MPIScatterStack(0, one.rows(), -1); }) == 1010,
            "scatter stack without level count: 1010");
    }

    // A piece table that overruns a row: every process reports error 120
    // before anything travels, nothing is changed, and the next exchanges
    // with the right table find no message left over.
    {
      double** good = layout.pieces;
      // Each process spoils a row of its own strip, process 0 the last row of the model. Every
      // process can therefore expect its own row number in its own log.
      const int bad_row = rank == 0 ? kRows : last;
      std::vector<double> overrun(kCols + 1, 1.0);
      overrun[0] = 0;
      // Copies the row pointers only. Replacing one of them in this table leaves the real piece
      // table as it was, which the later exchanges need.
      std::vector<double*> bad(kRows + 1, nullptr);
      for (int r = 1; r <= kRows; ++r) bad[r] = good[r];
      bad[bad_row] = overrun.data();
      strip_layout bad_layout = layout;
      bad_layout.pieces = bad.data();
      // From here on the exchange refers to bad and overrun, both local to this block. The right
      // layout must be set again before the block ends.
      exchange.set_layout(bad_layout);
      auto logged = [&](const std::string& text) {
        return (console.str() + errors.str()).find(text) != std::string::npos;
      };
      const std::string row_text = std::to_string(bad_row);

      Matrix g = local_grid(-1);
      if (rank == 0)
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c) g[r][c] = value_of(r, c);
      // Keeps a full copy of the values, column 0 included, to compare with after each failed
      // call.
      Matrix before = local_grid(0);
      for (int r = held_first; r <= held_last; ++r) std::copy_n(g[r], kCols + 1, before[r]);
      auto unchanged = [&] {
        for (int r = held_first; r <= held_last; ++r)
          for (int c = 0; c <= kCols; ++c)
            if (g[r][c] != before[r][c]) return false;
        return true;
      };
      // Every process makes each of these calls and expects the 120 for itself. If only some of
      // them threw, the rest would stay in the exchange waiting for messages.
      EXPECT_HOLDS(thrown_code([&] { exchange.scatter_grid(g.rows()); }) == 120, "scatter with overrunning piece table: 120");
      EXPECT_HOLDS(unchanged(), "scatter with overrunning piece table changes nothing");
      EXPECT_HOLDS(thrown_code([&] { exchange.gather_grid(g.rows()); }) == 120, "gather with overrunning piece table: 120");
      EXPECT_HOLDS(unchanged(), "gather with overrunning piece table changes nothing");
      EXPECT_HOLDS(logged("MPI-Regions: to much strips to be stored in a grid row in row " + row_text),
            "grid overrun message names the row");
      const int nlev = 1;
      Matrix3D s = setup.alloc_3d_matrix(held_first, held_last, 1, kCols, nlev, kRows);
      // The stack exchange puts the row number in brackets, unlike the grid exchange, so its
      // message is searched for separately.
      EXPECT_HOLDS(thrown_code([&] { exchange.gather_stack(s.rows(), nlev); }) == 120,
            "gather stack with overrunning piece table: 120");
      EXPECT_HOLDS(logged("to much strips to be stored in a grid row (in row " + row_text + ")"),
            "stack overrun message names the row");

      // The exchange object is used again after its failures, which shows that a refused call
      // leaves no state behind that needs a new object.
      exchange.set_layout(layout);
      // The other processes now hold value + 0.25 in their own cells and -1 elsewhere. Process 0
      // still has the plain values from before, so a quarter in its grid proves that the gather
      // worked.
      for (int r = held_first; r <= held_last; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (rank != 0) g[r][c] = own(r, c) ? value_of(r, c) + 0.25 : -1;
      exchange.gather_grid(g.rows());
      if (rank == 0) {
        bool ok = true;
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c)
            if (valid(r, c) && g[r][c] != value_of(r, c) + (owner(r, c) > 0 ? 0.25 : 0)) ok = false;
        EXPECT_HOLDS(ok, "gather after a failed exchange");
      }
      exchange.scatter_grid(g.rows());
      bool ok = true;
      for (int r = first; r <= last; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (own(r, c) && g[r][c] != value_of(r, c) + (owner(r, c) > 0 ? 0.25 : 0)) ok = false;
      EXPECT_HOLDS(ok, "scatter after a failed exchange");
    }

    // Unit keys numbered alike on every process, in the order of the cells:
    // the last process holds the first cells.
    {
      auto keys_of = [](int p) -> std::vector<std::string> {
        if (p == 0) return {"0002'", "0001'"};
        if (p == 1) return {"0001'", "0007'"};
        if (p == 2) return {"0007'", "0002'", "0003'"};
        return {"0009'"};
      };
      // Maps each key to its number and to the process that named it first. The walk runs from the
      // last process down to 0, and emplace ignores a key that is already there, so the first
      // process met keeps it. With two processes, process 1 gives 0001' 1 and 0007' 2, and process
      // 0 adds 0002' as 3.
      std::map<std::string, std::pair<std::int64_t, int>> numbering;
      for (int p = size - 1; p >= 0; --p)
        for (const std::string& key : keys_of(p))
          numbering.emplace(key, std::make_pair(static_cast<std::int64_t>(numbering.size()) + 1, p));
      const std::vector<std::string> given = keys_of(rank);
      std::vector<bool> first_here;
      const std::vector<std::int64_t> got = exchange.agree_key_numbers(given, &first_here);
      bool ok = got.size() == given.size() && first_here.size() == given.size();
      // first_here must be true only on the process that introduced the key. With three processes,
      // process 0 introduces none: 0002' was named by process 2 and 0001' by process 1.
      for (std::size_t i = 0; ok && i < given.size(); ++i)
        ok = got[i] == numbering[given[i]].first && first_here[i] == (numbering[given[i]].second == rank);
      EXPECT_HOLDS(ok, "agreed key numbers");
      // Numbers written out by hand, so that this case does not rest on the numbering loop above.
      if (size == 3) {
        // Process 2 numbers first: 0007' 1, 0002' 2, 0003' 3; then 0001' 4.
        const std::vector<std::vector<std::int64_t>> want = {{2, 4}, {4, 1}, {1, 2, 3}};
        EXPECT_HOLDS(got == want[static_cast<std::size_t>(rank)], "agreed key numbers of three processes");
      }
    }

    // Zone records.
    {
      // The count passed on is 4, and the records run from 0 to 4, so each array needs n + 1
      // elements.
      const int n = 4;
      std::vector<zone_stat_record> records(n + 1);
      for (int i = 0; i <= n; ++i)
        records[i] = zone_stat_record{double(rank + 1), double(i * (rank + 1)), 100.0 + i + rank,
                                      double(rank), 1.0};
      // With 1 as last argument the effective weights are added up as well. For three processes
      // the weight sum is 1 + 2 + 3 = 6, the value sum of record 2 is 12 and the effective weight
      // is 3. The zone code and the area share are not added: process 0 keeps its own.
      exchange.reduce_zone_records(records.data(), n, 1);
      const double sum = size * (size + 1) / 2.0;
      bool ok = true;
      if (rank == 0)
        for (int i = 0; i <= n; ++i)
          ok = ok && records[i].weight_sum == sum && records[i].value_sum == i * sum &&
               records[i].zone_code == 100.0 + i && records[i].area_share == 0 &&
               records[i].effective_weight == size;
      EXPECT_HOLDS(ok, "reduce zone records");
      std::vector<zone_stat_record> kept(records);
      // With 0 as last argument the effective weight on process 0 must stay at the size it reached
      // before. The call works on a copy, because the records themselves are needed for the
      // broadcast.
      exchange.reduce_zone_records(kept.data(), n, 0);
      if (rank == 0) EXPECT_HOLDS(kept[2].effective_weight == size, "reduce keeps process 0's effective weights");
      // The other processes overwrite their sums with -1, so the right ones can only come from
      // process 0. Their zone codes and the area share of 7 must survive, as the broadcast carries
      // the two sums and the effective weight but not these fields.
      for (int i = 0; i <= n && rank != 0; ++i) records[i] = zone_stat_record{-1, -1, 100.0 + i + rank, 7, -1};
      exchange.broadcast_zone_records(records.data(), n);
      ok = true;
      for (int i = 0; i <= n; ++i)
        ok = ok && records[i].weight_sum == sum && records[i].value_sum == i * sum &&
             records[i].effective_weight == size && records[i].zone_code == 100.0 + i + rank &&
             records[i].area_share == (rank == 0 ? 0 : 7);
      EXPECT_HOLDS(ok, "broadcast zone records");
    }

    // Single cells where a mask has data.
    {
      auto masked = [](int r, int c) { return valid(r, c) && (r + c) % 3 == 0; };
      // Counts the masked cells of each owner. Every process works out the same list alone, and
      // the calls below rely on this agreement. A masked cell is always valid, so its owner is a
      // proper index.
      std::vector<std::int64_t> counts(static_cast<std::size_t>(size), 0);
      for (int r = 1; r <= kRows; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (masked(r, c)) ++counts[static_cast<std::size_t>(owner(r, c))];
      // Three different fills keep the grids apart: nodata means not masked, -1 is a source cell
      // of another process, and -2 is a target cell that nothing wrote.
      Matrix mask = local_grid(kNodata), source = local_grid(-1), target = local_grid(-2);
      for (int r = held_first; r <= held_last; ++r)
        for (int c = 1; c <= kCols; ++c) {
          if (masked(r, c)) mask[r][c] = 1;
          if (own(r, c)) source[r][c] = value_of(r, c);
        }
      const int mask_index = object.free_grid_index();
      object.register_grid({.index = mask_index, .identifier = "mask", .file_name = "mask",
                           .grid = mask.rows(), .first_row = held_first, .last_row = held_last});
      const int source_index = object.free_grid_index();
      object.register_grid({.index = source_index, .identifier = "source", .file_name = "source",
                           .grid = source.rows(), .first_row = held_first, .last_row = held_last});
      object.MPIGatherCells(source_index, mask_index, counts.data(), target.rows());
      if (rank == 0) {
        bool ok = true;
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c)
            if (target[r][c] != (masked(r, c) ? value_of(r, c) : -2)) ok = false;
        EXPECT_HOLDS(ok, "gather cells into a target");
      }
      // Without a target the cells are gathered into the source grid of process 0, where they
      // replace the -1 of cells that other processes own.
      object.MPIGatherCells(source_index, mask_index, counts.data(), nullptr);
      if (rank == 0) {
        bool ok = true;
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c)
            if (masked(r, c) && source[r][c] != value_of(r, c)) ok = false;
        EXPECT_HOLDS(ok, "gather cells into the source");
        // The masked cells change sign on process 0 before they go back out. Each process must
        // then find the negated value in its own masked cells and the old value in its other own
        // cells.
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c)
            if (masked(r, c)) source[r][c] = -value_of(r, c);
      }
      object.MPIScatterCells(source_index, mask_index, counts.data());
      bool ok = true;
      for (int r = first; r <= last; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (own(r, c) && source[r][c] != (masked(r, c) ? -value_of(r, c) : value_of(r, c))) ok = false;
      EXPECT_HOLDS(ok, "scatter cells");
      EXPECT_HOLDS(thrown_code([&] { object.MPIGatherCells(source_index, mask_index, nullptr, nullptr); }) == 122,
            "gather cells without counts: 122");
      // The right counts stay as they are, and a copy is made one too high for processes 0 and 1.
      // Both exist, since the test needs at least two processes. The others have correct counts
      // and must come back without an error.
      std::vector<std::int64_t> wrong(counts);
      wrong[0] += 1;
      wrong[1] += 1;
      // Processes 0 and 1 see the mismatch after the transfer; no one hangs.
      EXPECT_HOLDS(thrown_code([&] { object.MPIScatterCells(source_index, mask_index, wrong.data()); }) ==
                (rank <= 1 ? 122 : 0),
            "scatter cells with wrong counts: 122");
      // Some processes threw and others returned, so they are brought together again before the
      // file checks begin.
      comm::barrier();
    }

    // Grid files: binary grids read per strip with collective file access,
    // ASCII grids read on process 0 and scattered.
    for (const char* kind : {"double", "float", "ascii"}) {
      const std::string path = dir + "/grid." + kind;
      if (rank == 0) {
        // Process 0 makes a whole grid of its own, so the file does not depend on any of the
        // exchanges. The values are whole numbers up to 9012, which a float holds exactly, so all
        // three kinds can be compared with the same values.
        Matrix whole = object.matrix(1, kRows, 1, kCols, kRows);
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c) whole[r][c] = value_of(r, c);
        // A local (process 0 only) write of the whole grid.
        const std::string name = path;
        object.write_grid_partial(name, whole.rows(), std::string(kind) == "ascii",
                                 std::string(kind) == "double", false);
      }
      // The file must be complete before another process opens it.
      comm::barrier();
      Matrix g;
      object.read_grid(path, g, {.halo = true});
      EXPECT_HOLDS(g.first_row() == extended_first && g.last_row() == extended_last,
            std::string("read grid holds the strip and halo rows: ") + kind);
      bool ok = true;
      for (int r = extended_first; r <= extended_last; ++r)
        for (int c = 1; c <= kCols; ++c) {
          // A binary grid is read per strip, so every cell of the held rows has its file value.
          // From an ASCII grid a process gets only its own and its halo cells, and nothing is
          // asked of the rest.
          const bool must = own(r, c) || setup.get_mpi_halo_grid()[r][c] >= 0 ||
                            std::string(kind) != "ascii";
          if (must && g[r][c] != value_of(r, c)) ok = false;
        }
      EXPECT_HOLDS(ok, std::string("read grid values: ") + kind);
    }

    // Cells that are not finite: outside the basin they are no value and
    // are not looked at, also in a grid read as a state; in a cell of the
    // basin they are refused (22) by the process that holds the row (binary
    // grids, read per strip) or by process 0 (ASCII grids), and every
    // process ends with 22. Every process holds its strip of the zone grid,
    // as after the set-up.
    {
      Matrix zone_strip;
      // Entry 1 of the pool is the zone grid. The other processes point it to a strip built here,
      // and the old pointer is put back at the end of the block, because the strip is freed there
      // and the entry would point to released memory.
      double** zone_before = pool.entries()[1].grid;
      if (rank != 0) {
        zone_strip = local_grid(kNodata);
        for (int r = held_first; r <= held_last; ++r)
          for (int c = 1; c <= kCols; ++c) zone_strip[r][c] = valid(r, c) ? 1.0 : kNodata;
        pool.entries()[1].grid = zone_strip.rows();
      }
      const double nan = std::nan("");
      for (const char* kind : {"double", "ascii"}) {
        const bool ascii = std::string(kind) == "ascii";
        const std::string outside = dir + "/outside_nan." + kind;
        const std::string inside = dir + "/inside_nan." + kind;
        if (rank == 0) {
          // The unnamed streams are closed at the end of their statements, so both files are
          // complete on disk before process 0 reaches the barrier.
          std::ofstream(outside, std::ios::binary)
              << grid_file(full_grid([&](int r, int c) { return valid(r, c) ? value_of(r, c) : nan; }), ascii);
          // A basin cell of the last process's rows.
          std::ofstream(inside, std::ios::binary) << grid_file(full_grid([&](int r, int c) {
            // Cell (9, 3) is valid and lies in the last row, so for a binary grid the NaN is met
            // by a process that holds row 9, and the others have to learn of it to end with 22 as
            // well.
            return r == kRows && c == 3 ? nan : value_of(r, c);
          }), ascii);
        }
        comm::barrier();
        Matrix g;
        // The state option asks for the stricter reading, and it must still accept NaN where the
        // zone grid has no data.
        EXPECT_HOLDS(thrown_code([&] { object.read_grid(outside, g, {.halo = true, .state = true}); }) == 0,
                     std::string("nan outside the basin is read: ") + kind);
        bool ok = static_cast<bool>(g);
        // (Process 0 hands out each process's own cells of an ASCII grid.)
        for (int r = first; ok && r <= last; ++r)
          for (int c = 1; c <= kCols; ++c) {
            if (ascii && rank != 0 && !own(r, c)) continue;
            // NaN is unequal to everything, itself included, so cells outside the basin need isnan
            // and cannot be compared with the value written.
            if (valid(r, c) ? g[r][c] != value_of(r, c) : !std::isnan(g[r][c])) ok = false;
          }
        EXPECT_HOLDS(ok, std::string("cells outside the basin keep nan: ") + kind);
        Matrix h;
        EXPECT_HOLDS(thrown_code([&] { object.read_grid(inside, h, {.halo = true}); }) == 22,
                     std::string("nan in a basin cell ends every process with 22: ") + kind);
        comm::barrier();
      }
      // A state stack: nan in every cell outside the basin (a cell of the
      // row extents among them) is not looked at; nan in a cell of the basin
      // is refused by the process that holds it.
      {
        const int nlev = 2;
        Matrix3D st = object.alloc_3d_matrix(first, last, 1, kCols, nlev, kRows);
        // Remembers the first valid cell in the strip rows, with row 0 meaning that none was
        // found. The cell need not be this process's own: it is enough that it lies in the rows
        // the process holds.
        int basin_row = 0, basin_col = 0;
        for (int r = first; r <= last; ++r)
          for (int c = 1; c <= kCols; ++c) {
            if (st[r][c] == nullptr) continue;
            if (valid(r, c) && basin_row == 0) basin_row = r, basin_col = c;
            for (int l = 0; l <= nlev; ++l) st[r][c][l] = valid(r, c) ? level_value(r, c, l) : nan;
          }
        EXPECT_HOLDS(thrown_code([&] { object.refuse_not_finite_cells("st", st.rows(), nlev); }) == 0,
                     "nan outside the basin in a state stack is not looked at");
        if (basin_row > 0) {
          // The NaN goes into the highest level, so a check that looks only at the lower levels
          // would miss it. A process without a basin cell in its rows skips this part.
          st[basin_row][basin_col][nlev] = nan;
          EXPECT_HOLDS(thrown_code([&] { object.refuse_not_finite_cells("st", st.rows(), nlev); }) == 22,
                       "nan in a basin cell of a state stack: 22");
        }
      }
      // Must come before the end of the block, while the strip that the entry still points to
      // exists.
      pool.entries()[1].grid = zone_before;
    }

    // An output grid gathered to process 0 and written equals the file of
    // the whole grid written by one process.
    {
      Matrix g = local_grid(kNodata);
      for (int r = held_first; r <= held_last; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (own(r, c)) g[r][c] = value_of(r, c);
      Matrix copy = object.MPIGatherGridCopy(0, g.rows());
      if (rank == 0) {
        Matrix whole = object.matrix(1, kRows, 1, kCols, kRows);
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c) whole[r][c] = value_of(r, c);
        // Both files are written by process 0 with the same options, so a difference in their
        // bytes can only come from the gathered values.
        object.write_grid(dir + "/one.bin", whole.rows(), false, true, false);
        object.write_grid(dir + "/many.bin", copy.rows(), false, true, false);
        const std::string a = read_bytes(dir + "/one.bin");
        EXPECT_HOLDS(!a.empty() && a == read_bytes(dir + "/many.bin"), "gathered binary grid equals the whole grid's file");
      }
    }

    // An ASCII output grid written band by band, every process formatting
    // its own cells, equals the file of the gathered copy, partial or not,
    // with one band and with bands of one or two rows (pieces of a row
    // that several processes share, bands that hold no cell of a process).
    {
      // The cells of other processes hold -7, which must not reach the file. A process that wrote
      // such a cell would put a -7 where the gathered file has the owner's value or nodata.
      Matrix g = local_grid(-7);
      for (int r = held_first; r <= held_last; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (own(r, c)) g[r][c] = value_of(r, c) / 3.0;
      Matrix copy = object.MPIGatherGridCopy(0, g.rows());
      for (const bool partial : {true, false}) {
        std::string expected;
        if (rank == 0) {
          if (partial) {
            object.write_grid_partial(dir + "/gathered.asc", copy.rows(), true, false, false);
          } else {
            object.write_grid(dir + "/gathered.asc", copy.rows(), true, false, false);
          }
          expected = read_bytes(dir + "/gathered.asc");
        }
        // The first size, 4194304 bytes, takes the whole small grid in one band. One byte is less
        // than any row and gives a band per row, and 2 * 14 * 13 = 364 bytes is the size for bands
        // of two rows.
        for (const std::int64_t band_bytes : {std::int64_t{4} << 20, std::int64_t{1}, std::int64_t{2 * 14 * (kCols + 1)}}) {
          object.text_band_bytes = band_bytes;
          object.write_grid_in_bands(dir + "/bands_grid.asc", g.rows(), partial);
          // There is no barrier before this read, so the file must be complete on process 0 when
          // the call returns.
          if (rank == 0)
            EXPECT_HOLDS(!expected.empty() && read_bytes(dir + "/bands_grid.asc") == expected,
                         "ascii grid in bands equals the gathered grid's file (partial " +
                             std::to_string(partial) + ", band bytes " + std::to_string(band_bytes) + ")");
        }
      }
      // Puts the band size back, as the object is used again after this block.
      object.text_band_bytes = std::int64_t{4} << 20;
      // A file that cannot be made fails on every process, none waits.
      EXPECT_HOLDS(thrown_code([&] {
                     object.write_grid_in_bands(dir + "/no/such/dir/grid.asc", g.rows(), true);
                   }) == 26,
                   "ascii grid in bands that cannot be created: 26 on every process");
    }

    // A binary output grid written band by band, process 0 gathering one
    // band of rows at a time, equals the file of the gathered copy: partial
    // or not, doubles or floats, in bands of one row, of two and four rows
    // (nine rows are no multiple of them) and in one band. Every process,
    // process 0 too, holds only its strip and halo rows, and the caller's
    // grid stays as it was.
    {
      // Unlike the grids of the blocks above, this one is narrow on process 0 too. Rows outside
      // its strip and halo have no storage there, so the writer has to gather each band into
      // memory of its own.
      Matrix g = setup.matrix(extended_first, extended_last, 1, kCols, kRows);
      for (int r = extended_first; r <= extended_last; ++r)
        for (int c = 1; c <= kCols; ++c) g[r][c] = own(r, c) ? value_of(r, c) / 3.0 : -7;
      Matrix copy = object.MPIGatherGridCopy(0, g.rows());
      // One stored row is 13 doubles, 104 bytes, with column 0 counted. The bands of 1, 2, 4 and
      // 12 rows thus become limits of 104, 208, 416 and 1248 bytes.
      const std::int64_t row_bytes = (kCols + 1) * static_cast<std::int64_t>(sizeof(double));
      for (const bool partial : {true, false}) {
        for (const bool doubles : {true, false}) {
          std::string expected;
          if (rank == 0) {
            if (partial) {
              // The reference file is made anew for each pair of options, since both the partial
              // form and the width of the values change its bytes.
              object.write_grid_partial(dir + "/gathered.bin", copy.rows(), false, doubles, false);
            } else {
              object.write_grid(dir + "/gathered.bin", copy.rows(), false, doubles, false);
            }
            expected = read_bytes(dir + "/gathered.bin");
          }
          for (const std::int64_t band : {1, 2, 4, kRows + 3}) {
            object.value_band_bytes = band * row_bytes;
            object.write_binary_grid_in_bands(dir + "/bands_grid.bin", g.rows(), doubles, partial);
            if (rank == 0)
              EXPECT_HOLDS(!expected.empty() && read_bytes(dir + "/bands_grid.bin") == expected,
                           "binary grid in bands equals the gathered grid's file (partial " +
                               std::to_string(partial) + ", doubles " + std::to_string(doubles) +
                               ", bands of " + std::to_string(band) + " rows)");
          }
        }
      }
      // Sets the limit to 262144 bytes again after the small bands.
      object.value_band_bytes = std::int64_t{256} << 10;
      bool untouched = true;
      for (int r = extended_first; r <= extended_last; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (g[r][c] != (own(r, c) ? value_of(r, c) / 3.0 : -7)) untouched = false;
      EXPECT_HOLDS(untouched, "binary grid in bands leaves the caller's grid as it was");
      // A file that cannot be made fails on every process, none waits.
      EXPECT_HOLDS(thrown_code([&] {
                     object.write_binary_grid_in_bands(dir + "/no/such/dir/grid.bin", g.rows(), true,
                                                       false);
                   }) == 26,
                   "binary grid in bands that cannot be created: 26 on every process");
      // A write that fails on process 0 fails on every process, none waits.
      if (std::filesystem::exists("/dev/full"))
        EXPECT_HOLDS(thrown_code([&] {
                       object.write_binary_grid_in_bands("/dev/full", g.rows(), true, false);
                     }) == 18,
                     "binary grid in bands that cannot be written: 18 on every process");
    }

    // Stack files: binary stacks written by every process into its stretch
    // of the file, read back per strip; ASCII stacks through process 0.
    {
      const int nlev = 2;
      for (int doubles = 0; doubles < 2; ++doubles) {
        Matrix3D s = object.alloc_3d_matrix(first, last, 1, kCols, nlev, kRows);
        for (int r = first; r <= last; ++r)
          for (int c = 1; c <= kCols; ++c)
            for (int l = 0; l <= nlev; ++l) s[r][c][l] = own(r, c) || !valid(r, c) ? level_value(r, c, l) : -7;
        const std::string path = dir + "/stack" + std::to_string(doubles) + ".bin";
        object.write_stack(path, s.rows(), nlev, false, doubles == 1, false);
        // Every process writes a part of this file, so process 0 may compare the whole of it only
        // when all of them are done.
        comm::barrier();
        if (rank == 0)
          EXPECT_HOLDS(read_bytes(path) == reference_stack_file(nlev, doubles == 1),
                "binary stack written by several processes equals the one-process file");
        stack_array back;
        const int levels = object.read_stack(path, back, false);
        EXPECT_HOLDS(levels == nlev && back.first_row() == first && back.last_row() == last,
              "read stack holds the strip rows");
        // Cells outside the row extents are not held; every zone cell is.
        bool ok = true;
        for (int r = first; r <= last; ++r)
          for (int c = 1; c <= kCols; ++c) {
            // A missing cell is accepted only outside the model. The pointer has to be tested
            // before any level is read.
            if (back[r][c] == nullptr) {
              if (valid(r, c)) ok = false;
              continue;
            }
            for (int l = 0; l <= nlev; ++l)
              if (back[r][c][l] != level_value(r, c, l)) ok = false;
          }
        EXPECT_HOLDS(ok, "binary stack read per strip");
      }
      // A stack of processes that hold nothing but their own cells: rows
      // without cells of a process are nodata in its stretch.
      const std::string ascii = dir + "/stack.asc";
      if (rank == 0) {
        Matrix3D whole = object.alloc_3d_matrix(1, kRows, 1, kCols, nlev, kRows);
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c)
            for (int l = 0; l <= nlev; ++l) whole[r][c][l] = level_value(r, c, l);
        // Written by process 0 alone (ASCII output never involves the others).
        object.write_stack(ascii, whole.rows(), nlev, true, false, false);
      }
      comm::barrier();
      stack_array back;
      object.read_stack(ascii, back, false);
      bool ok = true;
      for (int r = first; r <= last; ++r)
        for (int c = 1; c <= kCols; ++c)
          for (int l = 0; l <= nlev; ++l) {
            if (back[r][c] == nullptr) {  // outside the row extents
              if (valid(r, c)) ok = false;
              continue;
            }
            // On another process than 0 the cells of other owners hold no values from the file:
            // their levels 1 and 2 must be nodata, and level 0 is not compared. Process 0 read the
            // file itself, so all cells of its strip have the file values.
            const bool foreign = rank != 0 && !own(r, c);
            const double want = own(r, c) || rank == 0 ? level_value(r, c, l) : (l == 0 ? 0 : kNodata);
            if (!(foreign && l == 0) && back[r][c][l] != want) ok = false;
          }
      EXPECT_HOLDS(ok, "ascii stack read on process 0 and scattered");

      // Written band by band from the strips, the ASCII stack equals the
      // one process 0 writes from a whole gathered copy: every cell from its
      // owner, cells of no process nodata.
      Matrix3D strip = object.alloc_3d_matrix(first, last, 1, kCols, nlev, kRows);
      // As in the grid blocks, -7 stands in every cell that this process must not write, cells of
      // no process included. The file has to show nodata there and not the -7.
      for (int r = first; r <= last; ++r)
        for (int c = 1; c <= kCols; ++c)
          for (int l = 0; l <= nlev; ++l) strip[r][c][l] = own(r, c) ? level_value(r, c, l) : -7;
      object.text_band_bytes = 1;  // a band for every row
      // The file with one band per row and the file with one large band have different names, so
      // both can be compared with the same reference afterwards.
      object.write_stack_in_bands(dir + "/bands1.asc", strip.rows(), nlev);
      object.text_band_bytes = std::int64_t{4} << 20;
      object.write_stack_in_bands(dir + "/bands.asc", strip.rows(), nlev);
      if (rank == 0) {
        // The reference comes from the value function and not from a gather, so it stays right
        // even if the stack exchanges above should fail.
        Matrix3D whole = object.alloc_3d_matrix(1, kRows, 1, kCols, nlev, kRows);
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c)
            for (int l = 0; l <= nlev; ++l) whole[r][c][l] = valid(r, c) ? level_value(r, c, l) : kNodata;
        object.write_stack(dir + "/whole.asc", whole.rows(), nlev, true, false, false);
        const std::string expected = read_bytes(dir + "/whole.asc");
        EXPECT_HOLDS(!expected.empty() && read_bytes(dir + "/bands.asc") == expected,
                     "ascii stack written in bands equals the whole stack's file");
        EXPECT_HOLDS(read_bytes(dir + "/bands1.asc") == expected,
                     "ascii stack written in bands of one row equals the whole stack's file");
      }
      // A file that cannot be made fails on every process, none waits.
      EXPECT_HOLDS(thrown_code([&] {
                     object.write_stack_in_bands(dir + "/no/such/dir/bands.asc", strip.rows(), nlev);
                   }) == 26,
                   "ascii stack in bands that cannot be created: 26 on every process");
    }
    // All processes finish their work on the shared files before the text is printed and the
    // objects of this block go.
    comm::barrier();
    // HasFailure knows only the failures of its own process. The console text is printed by
    // process 0 alone, while every process that failed prints its own error text.
    if (::testing::Test::HasFailure() && rank == 0) std::cerr << console.str();
    if (::testing::Test::HasFailure()) std::cerr << errors.str();
  }
  // The inner block has ended on every process that passes this barrier, so its log streams are
  // gone before process 0 removes the directory that holds their files.
  comm::barrier();
  if (rank == 0) {
    // With an error code argument remove_all reports a failure there and does not throw, so
    // leftover files do not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}
