// The run's domain decomposition in a single process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control/decomposition_setup.h"
#include "framework/grid_pool.h"
#include "support/temp_dir.h"

namespace {

// The decomposition is built alone, from a context that holds the log, the
// control file, the pool and the grid size.
using DecomposingSetup = decomposition_setup;

// A set-up object on an empty 2 x 2 model whose control file is `control`.
struct SmallSetup {
  explicit SmallSetup(const std::string& control_text) : diag(dir.file("diag.xml"), 4, env()) {
    c.log = &diag;
    c.control_file_name = dir.write("run.intern", control_text);
    c.grid_pool = pool.entries();
    c.ncols = 2;
    c.nrows = 2;
    c.nodata = -9999;
    c.first_row = 1;
    c.last_row = 2;
    setup = std::make_unique<DecomposingSetup>(c);
  }
  DiagStream::Environment env() {
    DiagStream::Environment e;
    e.console = &console;
    e.errors = &errors;
    return e;
  }
  TempDir dir;
  std::ostringstream console, errors;
  DiagStream diag;
  grid_pool_table pool;
  ModuleContext c;
  std::unique_ptr<DecomposingSetup> setup;
};

// Runs f with the working directory set to dir and puts the old one back.
template <typename F>
void in_directory(const std::filesystem::path& dir, F f) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  try {
    f();
  } catch (...) {
    std::filesystem::current_path(before);
    throw;
  }
  std::filesystem::current_path(before);
}

TEST(SetupDomainDecomposition, SpeedFactorFileGivesTheTimeAndZeroWithoutANumber) {
  // The first number of the file is the time; no readable number is time 0,
  // which the weights treat like a non-positive time (weight 1).
  struct Case {
    const char* content;
    double time;
  };
  const std::vector<Case> cases = {
      {"2.5 seconds\n", 2.5}, {"0\n", 0}, {"fast\n", 0}, {"", 0}, {"  7e-1 3\n", 0.7}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.content);
    SmallSetup s("");
    s.dir.write("MpiSpeedFactor.dat", k.content);
    double t = -1;
    in_directory(s.dir.path(), [&] { t = s.setup->measure_speed_time(); });
    EXPECT_DOUBLE_EQ(t, k.time);
    // The file replaces the benchmark, which would log its own time.
    EXPECT_EQ(s.console.str().find("MPI wtime: "), std::string::npos);
  }
}

TEST(SetupDomainDecomposition, RiverModeFromReinfiltrationSwitchTwoOn) {
  // The fourth value of [unsatzon_model] is the re-infiltration switch; the
  // river links count apart when it is 2 or more (the soil model keeps
  // river-link cells apart in those modes).
  struct Case {
    const char* what;
    const char* control;
    bool river_mode;
  };
  const std::vector<Case> cases = {
      {"no section", "[other]\n1\n", false},
      {"switch 2", "[unsatzon_model]\n1 # a\n60 # b\n1 # c\n2 # switch\n", true},
      {"switch 1", "[unsatzon_model]\n1 # a\n60 # b\n1 # c\n1 # switch\n", false},
      {"switch 0", "[unsatzon_model]\n1\n60\n1\n0\n", false},
      {"switch 3", "[unsatzon_model]\n1\n60\n1\n3\n", true},
      {"a later section of the same start", "[unsatzon_model_x]\n1\n1\n1\n2\n", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SmallSetup s(k.control);
    EXPECT_EQ(s.setup->read_reinfiltration_mode(), k.river_mode);
  }
}

TEST(SetupDomainDecomposition, UnreadableReinfiltrationValueIsAControlFileError) {
  SmallSetup s("[unsatzon_model]\n1\n60\nnone\n2\n");
  try {
    s.setup->read_reinfiltration_mode();
    FAIL() << "no error";
  } catch (int code) {
    EXPECT_EQ(code, 17);
  }
  EXPECT_NE(s.console.str().find("looking for re-infiltration parameter in [unsatzon_model]"),
            std::string::npos)
      << s.console.str();

  SmallSetup missing("");
  std::filesystem::remove(missing.c.control_file_name);
  try {
    missing.setup->read_reinfiltration_mode();
    FAIL() << "no error";
  } catch (int code) {
    EXPECT_EQ(code, 28);
  }
  EXPECT_NE(missing.console.str().find("Error opening " + missing.c.control_file_name),
            std::string::npos);
}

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
  setup.register_grid({.index = 1, .identifier = "zones", .file_name = "zones", .grid = zone.rows(),
                       .first_row = 1, .last_row = 4});
  setup.register_grid({.index = 2, .identifier = "dem", .file_name = "dem", .grid = dem.rows(),
                       .first_row = 1, .last_row = 4});
  setup.register_grid({.index = 3, .identifier = "river_links", .file_name = "links",
                       .grid = links.rows(), .first_row = 1, .last_row = 4});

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
