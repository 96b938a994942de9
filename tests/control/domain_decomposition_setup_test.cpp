// The set-up's domain decomposition in a single process.
#include <gtest/gtest.h>

#include <sstream>

#include "control/defaultini.h"
#include "framework/grid_pool.h"
#include "support/temp_dir.h"

namespace {

class DecomposingSetup : public defaultini {
 public:
  explicit DecomposingSetup(const ModuleContext& c) : defaultini(c) { adopt_run_settings(c); }
};

TEST(SetupDomainDecomposition, OneProcessOwnsEveryCellAndKeepsAllRows) {
  TempDir dir;
  std::ostringstream console, errors;
  DiagStream::Environment env;
  env.console = &console;
  env.errors = &errors;
  DiagStream diag(dir.file("diag.xml"), 4, env);
  grid_pool_table pool;
  ModuleContext c;
  c.log = &diag;
  c.control_file_name = dir.file("missing.intern");  // never read by one process
  c.grid_pool = pool.entries();
  c.ncols = 5;
  c.nrows = 4;
  c.nodata = -9999;
  c.first_row = 1;
  c.last_row = 4;
  DecomposingSetup setup(c);
  Matrix zone = setup.matrix(1, 4, 1, 5, 4);
  Matrix dem = setup.matrix(1, 4, 1, 5, 4);
  Matrix links = setup.matrix(1, 4, 1, 5, 4);
  for (int r = 1; r <= 4; ++r)
    for (int col = 1; col <= 5; ++col) {
      zone[r][col] = r == 1 ? -9999 : 1;
      links[r][col] = r == 3 && col > 1 ? 8 : -9999;
    }
  setup.register_grid(1, "zones", zone.rows(), nullptr, 1, "zones", 0, 1, 4);
  setup.register_grid(2, "dem", dem.rows(), nullptr, 1, "dem", 0, 1, 4);
  setup.register_grid(3, "links", links.rows(), nullptr, 1, "river_links", 0, 1, 4);

  std::vector<std::int64_t> cells;
  std::vector<halo_segment> send, receive;
  std::int32_t first = 0, last = 0;
  setup.MPIDecomposeDomain(cells, send, receive, first, last);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 4);
  EXPECT_EQ(cells, std::vector<std::int64_t>{15});
  EXPECT_TRUE(send.empty());
  EXPECT_TRUE(receive.empty());
  const int regions = setup.find_grid("MPIRegions", false);
  const int helper = setup.find_grid("MPIHelper", false);
  const int halo = setup.find_grid("MPIHalo", false);
  ASSERT_EQ(regions, 4);
  ASSERT_EQ(helper, 5);
  ASSERT_EQ(halo, 6);
  for (int col = 1; col <= 5; ++col) {
    EXPECT_EQ(pool[regions].grid[1][col], -9999);
    EXPECT_EQ(pool[regions].grid[2][col], 0);
    EXPECT_EQ(pool[halo].grid[2][col], -9999);
  }
  EXPECT_EQ(pool[helper].grid[1][0], 5);  // a row without valid cells
  EXPECT_EQ(pool[helper].grid[2][1], 0);  // owner 0 ...
  EXPECT_EQ(pool[helper].grid[2][2], 5);  // ... for the whole row
  // River links exist without re-infiltration switch in one process.
  ASSERT_EQ(setup.get_river_link_list().size(), 1u);
  EXPECT_EQ(setup.get_river_link_list()[0].cell_count, 4);
  EXPECT_NE(console.str().find("MPI regular cells: 11\nMPI river cells: 4"), std::string::npos)
      << console.str();
}

}  // namespace
