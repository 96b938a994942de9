// Spin-up settings and hydrologic response units of the set-up object, on
// the small basin of the set-up fixture (valid cells: row 1 columns 2-3,
// row 2 columns 1-4).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/setup_fixture.h"
#include "control/spinup_units.h"
#include "framework/grid_pool.h"
#include "framework/hru_list.h"

namespace {

// Same number as NODATA_value in the headers that ascii_grid writes, so expected cell lists can
// name nodata cells.
constexpr double N = -9999;

class SpinUpTest : public SetupFixture {
 protected:
  // The fields start at -1, so an expected 0 shows that init_spinup really wrote the value.
  struct Result {
    int spinup = -1;
    int prespinup = -1;
    int repetitions = -1;
    HruList list;
  };

  // Standard grids g1 and g2 with the given rows, a "[SpinUp]" section
  // (none when empty), the whole set-up, then init_spinup.
  void prepare(const std::string& spinup, const std::string& g1_rows,
               const std::string& g2_rows = "1 1 1 1\n1 1 1 1\n1 1 1 1\n",
               const std::string& extra_grids = "") {
    // The grid files have to be in place before run_all, whose stages read the paths listed in the
    // control file.
    dir_.write("g1.asc", ascii_grid(g1_rows));
    dir_.write("g2.asc", ascii_grid(g2_rows));
    int count = 2;
    // Counts one grid per line break, so each extra grid line must end in one. With "hru.asc
    // HydrologicResponseUnits 0\n" the section starts with 3.
    for (char ch : extra_grids) count += ch == '\n';
    sections_["[standard_grids]"] =
        std::to_string(count) + "\ng1.asc g1 0\ng2.asc g2 0\n" + extra_grids;
    // An empty text leaves sections_ as it is. A section set by an earlier prepare in the same
    // test would therefore stay.
    if (!spinup.empty()) sections_["[SpinUp]"] = spinup;
    // Replaces the pool, the registry and the set-up object, so a test can call prepare repeatedly
    // and start from fresh grids each time.
    make_setup();
    run_all();
  }
  Result init() {
    Result r;
    setup_->init_spinup(r.spinup, r.prespinup, r.repetitions, r.list);
    return r;
  }
  std::vector<std::string> keys(const HruList& list) {
    // Units count from 1 and entry 0 is a placeholder, so it is left out of the keys.
    std::vector<std::string> k;
    for (std::size_t i = 1; i < list.units.size(); ++i) k.push_back(list.units[i].key);
    return k;
  }
  // The values of a pool grid at the six valid cells, row by row.
  std::vector<double> cells(const std::string& identifier) {
    // The identifier has to be in the pool, because find answers 0 for an unknown name. Rows and
    // columns count from 1, as in the pool grids.
    double** g = entry(find(identifier)).grid;
    return {g[1][2], g[1][3], g[2][1], g[2][2], g[2][3], g[2][4]};
  }
};

TEST_F(SpinUpTest, WithoutSectionNothingIsBuilt) {
  prepare("", "-9999 1 1 -9999\n1 1 1 1\n-9999 -9999 -9999 -9999\n");
  const Result r = init();
  EXPECT_EQ(r.spinup, 0);
  EXPECT_EQ(r.prespinup, 0);
  EXPECT_EQ(r.repetitions, 0);
  EXPECT_EQ(r.list.count(), 0);
  // Even without units the list keeps its placeholder, which is why count is 0 while the vector
  // holds one element.
  EXPECT_EQ(r.list.units.size(), 1u) << "entry 0 only";
  EXPECT_EQ(find("HydrologicResponseUnits"), 0);
  EXPECT_EQ(find("MasterHydrologicResponseUnits"), 0);
}

// The class is the value divided by the width, cut to a whole number and written with four digits:
// 12.3 / 5 = 2.46 gives "0002'", 14.99 / 5 = 2.998 still gives "0002'", and 15 / 5 = 3 gives
// "0003'". Units get their numbers in the order in which their keys first turn up, row by row, so
// 3 (class 0) becomes unit 3 and 9.99 (class 1) unit 4.
TEST_F(SpinUpTest, OneGridClassifiesByClassWidthInCellOrder) {
  prepare("1 switch\n0 no pre-spin-up\n2 passes\n1 grid\ng1 5 linear\n",
          "-9999 12.3 10 -9999\n15 14.99 3 9.99\n-9999 -9999 -9999 -9999\n");
  const Result r = init();
  EXPECT_EQ(r.spinup, 1);
  EXPECT_EQ(r.prespinup, 0);
  EXPECT_EQ(r.repetitions, 2);
  // 12.3 and every value from 10 up to 15 share unit 1 ("0002'").
  EXPECT_EQ(keys(r.list), (std::vector<std::string>{"0002'", "0003'", "0000'", "0001'"}));
  EXPECT_EQ(cells("HydrologicResponseUnits"), (std::vector<double>{1, 1, 2, 1, 3, 4}));
  // The master grid keeps a unit's number only at the first cell of that unit. The cells with 10
  // and 14.99 repeat unit 1 and so hold nodata.
  EXPECT_EQ(cells("MasterHydrologicResponseUnits"), (std::vector<double>{1, N, 2, N, 3, 4}));
  for (std::size_t i = 1; i < r.list.units.size(); ++i) {
    EXPECT_EQ(r.list.units[i].number, static_cast<std::int64_t>(i));
    EXPECT_EQ(r.list.units[i].value, 0);
  }
  // Row and column of a unit are those of its first cell, the one marked in the master grid.
  EXPECT_EQ(r.list.units[1].row, 1);
  EXPECT_EQ(r.list.units[1].column, 2);
  EXPECT_EQ(r.list.units[2].row, 2);
  EXPECT_EQ(r.list.units[2].column, 1);

  // The written grids: the model's cells, nodata everywhere else (as a
  // gather over several processes writes them), and each process's part.
  const std::string all = read_file(dir_.file("out/All_HydrologicResponseUnits"));
  const std::string master = read_file(dir_.file("out/Master_HydrologicResponseUnits"));
  EXPECT_NE(all.find("-9999\t1\t1\t-9999\n2\t1\t3\t4\n-9999\t-9999\t-9999\t-9999\n"),
            std::string::npos) << all;
  EXPECT_NE(master.find("-9999\t1\t-9999\t-9999\n2\t-9999\t3\t4\n-9999\t-9999\t-9999\t-9999\n"),
            std::string::npos) << master;
  EXPECT_TRUE(std::filesystem::exists(dir_.file("out/All_HydrologicResponseUnits_000")));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("out/Master_HydrologicResponseUnits_000")));
}

// Each defining grid adds one class to the key: 7 / 5 gives "0001'" and 130 / 100 gives another
// "0001'". At row 1, column 3 the second grid is nodata, so the key stops after the first part and
// makes a unit of its own.
TEST_F(SpinUpTest, KeysOfTwoGridsEndAtTheFirstNodataValue) {
  prepare("1\n0\n1\n2\ng1 5 linear\ng2 100 linear\n",
          "-9999 7 7 -9999\n7 7 7 -9999\n-9999 -9999 -9999 -9999\n",
          "-9999 130 -9999 -9999\n130 130 130 130\n-9999 -9999 -9999 -9999\n");
  const Result r = init();
  EXPECT_EQ(keys(r.list), (std::vector<std::string>{"0001'0001'", "0001'"}));
  // A cell whose first grid is nodata is not classified.
  EXPECT_EQ(cells("HydrologicResponseUnits"), (std::vector<double>{1, 2, 1, 1, 1, N}));
}

// With width 1 the key shows the transformed value directly. The root is taken of the magnitude,
// so -16 gives class 4, and 9999.5 is cut to 9999, which still fits the four digits of a key. A
// class of 50000 ends the run with error 1031.
TEST_F(SpinUpTest, ClassesOfSquareRootsAndTheClassLimit) {
  struct Case {
    const char* method;
    const char* value;
    const char* key;
  };
  for (const Case& c : {Case{"sqrt", "-16", "0004'"}, Case{"lg_sqrt", "0", "0000'"},
                        Case{"linear", "9999.5", "9999'"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.value);
    prepare(std::string("1\n0\n1\n1\ng1 1 ") + c.method + "\n",
            std::string("-9999 ") + c.value + " 1 -9999\n1 1 1 1\n-9999 -9999 -9999 -9999\n");
    // The tested value sits in the first valid cell, row 1, column 2, so its key belongs to unit 1
    // at the front of the list.
    EXPECT_EQ(keys(init().list).front(), c.key);
  }

  prepare("1\n0\n1\n1\ng1 1 linear\n", "-9999 1 1 -9999\n1 1 50000 1\n-9999 -9999 -9999 -9999\n");
  const std::string out = expect_thrown(1031, [&] { init(); });
  EXPECT_NE(out.find("re-classify result of 50000 for grid g1 at row=2 and col=3."),
            std::string::npos) << out;
}

// A count of 0 defining grids makes init_spinup take the units from the standard grid named
// HydrologicResponseUnits. The key is the grid value as text, and the values in the pool grid are
// replaced by unit numbers: 40 becomes 1, 7 becomes 2 and -9999 becomes 3.
TEST_F(SpinUpTest, UnitsOfAGivenGridAreNumberedInCellOrder) {
  dir_.write("hru.asc", ascii_grid("-9999 40 40 -9999\n7 -9999 40 7\n-9999 -9999 -9999 -9999\n"));
  prepare("1\n1\n3\n0\n", "-9999 1 1 -9999\n1 1 1 1\n-9999 -9999 -9999 -9999\n",
          "1 1 1 1\n1 1 1 1\n1 1 1 1\n", "hru.asc HydrologicResponseUnits 0\n");
  const Result r = init();
  EXPECT_EQ(r.prespinup, 1);
  EXPECT_EQ(r.repetitions, 3);
  // A nodata value inside the model is a unit of its own.
  EXPECT_EQ(keys(r.list), (std::vector<std::string>{"40", "7", "-9999"}));
  EXPECT_EQ(cells("HydrologicResponseUnits"), (std::vector<double>{1, 1, 2, 3, 1, 2}));
  EXPECT_EQ(cells("MasterHydrologicResponseUnits"), (std::vector<double>{1, N, 2, 3, N, N}));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("out/MasterHydrologicResponseUnits")));
}

// Three inputs fail with their own codes: no unit grid although no defining grids are listed
// (1030), a defining grid that is not in the pool (33), and a class width that is not a number
// (17). The set-up itself completes in each case, and the error comes from init_spinup.
TEST_F(SpinUpTest, MissingInputsStopTheRun) {
  prepare("1\n0\n1\n0\n", "-9999 1 1 -9999\n1 1 1 1\n-9999 -9999 -9999 -9999\n");
  const std::string out = expect_thrown(1030, [&] { init(); });
  EXPECT_NE(out.find("standard grid with identifier HydrologicResponseUnits not found"),
            std::string::npos) << out;

  prepare("1\n0\n1\n1\nno_such_grid 5 linear\n", "-9999 1 1 -9999\n1 1 1 1\n-9999 -9999 -9999 -9999\n");
  expect_thrown(33, [&] { init(); });

  prepare("1\n0\n1\n1\ng1 five linear\n", "-9999 1 1 -9999\n1 1 1 1\n-9999 -9999 -9999 -9999\n");
  expect_thrown(17, [&] { init(); });
}

// Classifying adds a unit grid and a master grid, while a given unit grid is reused and only the
// master is added. The given grid is loaded in both cases, and the first case still adds two.
TEST_F(SpinUpTest, UnitGridsCountAmongTheSetUpsGrids) {
  struct Case {
    const char* spinup;
    int added;
  };
  dir_.write("hru.asc", ascii_grid("-9999 40 40 -9999\n7 7 40 7\n-9999 -9999 -9999 -9999\n"));
  for (const Case& c : {Case{"1\n0\n1\n1\ng1 5 linear\n", 2}, Case{"1\n0\n1\n0\n", 1}}) {
    SCOPED_TRACE(c.spinup);
    prepare(c.spinup, "-9999 1 1 -9999\n1 1 1 1\n-9999 -9999 -9999 -9999\n",
            "1 1 1 1\n1 1 1 1\n1 1 1 1\n", "hru.asc HydrologicResponseUnits 0\n");
    // Read after prepare, because each new set-up object has its own count.
    const int before = setup_->get_grid_count();
    init();
    EXPECT_EQ(setup_->get_grid_count(), before + c.added);
    EXPECT_EQ(setup_->export_settings().grid_count, before + c.added);
  }
}

// The message names the grid whose allocation fails first: the unit grid when classifying, the
// master grid when the units are given.
TEST_F(SpinUpTest, FullPoolNamesTheUnitGrid) {
  struct Case {
    const char* spinup;
    const char* grid;
  };
  dir_.write("hru.asc", ascii_grid("-9999 40 40 -9999\n7 7 40 7\n-9999 -9999 -9999 -9999\n"));
  for (const Case& c : {Case{"1\n0\n1\n1\ng1 5 linear\n", "HRU grid"},
                        Case{"1\n0\n1\n0\n", "HRUMaster grid"}}) {
    SCOPED_TRACE(c.grid);
    prepare(c.spinup, "-9999 1 1 -9999\n1 1 1 1\n-9999 -9999 -9999 -9999\n",
            "1 1 1 1\n1 1 1 1\n1 1 1 1\n", "hru.asc HydrologicResponseUnits 0\n");
    // Giving the free entries an identifier makes them count as occupied, so the next search for a
    // free entry finds none.
    for (int i = 1; i < grid_pool_table::kFullIndex; ++i) {
      if (entry(i).is_free()) entry(i).identifier = "taken";
    }
    const std::string out = expect_thrown(12, [&] { init(); });
    EXPECT_NE(out.find(std::string("when trying to create ") + c.grid +
                       ": no free grid found in memory (max position 1000)"),
              std::string::npos) << out;
  }
}

TEST_F(SpinUpTest, GivenUnitsCoverCellsOutsideTheZoneGridWithinARow) {
  // Row 2 has a hole at column 2 inside its extent (columns 1 to 4): the
  // given grid's value there is a unit like any other.
  dir_.write("zones.asc", ascii_grid("-9999 7 7 -9999\n3 -9999 5 5\n-9999 -9999 -9999 -9999\n"));
  dir_.write("hru.asc", ascii_grid("-9999 40 40 -9999\n7 8 40 7\n-9999 -9999 -9999 -9999\n"));
  // prepare leaves zones.asc alone, so the zone grid with the hole written above is the one the
  // set-up reads.
  prepare("1\n0\n1\n0\n", "-9999 1 1 -9999\n1 1 1 1\n-9999 -9999 -9999 -9999\n",
          "1 1 1 1\n1 1 1 1\n1 1 1 1\n", "hru.asc HydrologicResponseUnits 0\n");
  const Result r = init();
  EXPECT_EQ(keys(r.list), (std::vector<std::string>{"40", "7", "8"}));
  EXPECT_EQ(cells("HydrologicResponseUnits"), (std::vector<double>{1, 1, 2, 3, 1, 2}));
  EXPECT_EQ(cells("MasterHydrologicResponseUnits"), (std::vector<double>{1, N, 2, 3, N, N}));
  EXPECT_EQ(r.list.units[3].row, 2);
  EXPECT_EQ(r.list.units[3].column, 2);
}

// The units built alone, from a context that holds only a zone grid, one
// defining grid and the geometry (one process, no decomposition grids).
TEST(SpinUpUnits, BuildsFromItsContextAlone) {
  TempDir dir;
  std::ostringstream console, errors;
  DiagStream::Environment env;
  env.console = &console;
  env.errors = &errors;
  DiagStream diag(dir.file("diag.xml"), DiagStream::kDebug, env);
  grid_pool_table pool;
  // Rows 1..2, columns 1..2 (index 0 unused).
  std::vector<std::vector<double>> zones(3, std::vector<double>(3, 0));
  std::vector<std::vector<double>> slope = zones;
  // With width 5, 12.3 and 14 fall into class 2 and 3 into class 0, which makes two units out of
  // three valid cells.
  const double values[2][2] = {{12.3, 3}, {-9999, 14}};
  for (int r = 1; r <= 2; ++r) {
    for (int c = 1; c <= 2; ++c) {
      // The zone grid is nodata at the same cell as the slope grid, which puts row 2, column 1
      // outside the model.
      zones[r][c] = values[r - 1][c - 1] == -9999 ? -9999 : 1;
      slope[r][c] = values[r - 1][c - 1];
    }
  }
  // Row tables in the form the pool uses, with an unused null entry for row 0. They point into the
  // vectors above, which must not be resized while the pool refers to them.
  std::vector<double*> zone_rows = {nullptr, zones[1].data(), zones[2].data()};
  std::vector<double*> slope_rows = {nullptr, slope[1].data(), slope[2].data()};
  auto place = [&](int index, const char* identifier, double** grid) {
    pool[index].file_name = identifier;
    pool[index].identifier = identifier;
    pool[index].grid = grid;
    pool[index].first_row = 1;
    pool[index].last_row = 2;
  };
  place(1, "[zone_grid]", zone_rows.data());
  place(2, "slope", slope_rows.data());
  // First and last valid column for each row, indexed from 1. Row 2 starts at column 2 because its
  // first cell is nodata.
  std::vector<row_extent> extents(3);
  extents[1] = {1, 2};
  extents[2] = {2, 2};

  ModuleContext c;
  c.log = &diag;
  // The section reads: spin-up on, no pre-spin-up, two passes, one defining grid, then the grid
  // with its class width and method.
  c.control_file_name = dir.write("run.intern", "[SpinUp]\n1\n0\n2\n1\nslope 5 linear\n");
  c.grid_pool = pool.entries();
  c.ncols = 2;
  c.nrows = 2;
  c.cellsize = 100;
  c.nodata = -9999;
  c.first_row = 1;
  c.last_row = 2;
  c.row_extents = extents.data();
  c.WriteAsciiGrids = true;
  c.default_output_directory = dir.file("");
  spinup_units units(c);
  int spinup = -1, prespinup = -1, repetitions = -1;
  HruList list;
  units.init_spinup(spinup, prespinup, repetitions, list);
  EXPECT_EQ(repetitions, 2);
  // Stops the test here on a wrong count, since the next lines index units 1 and 2.
  ASSERT_EQ(list.count(), 2);
  EXPECT_EQ(list.units[1].key, "0002'");  // 12.3 and 14
  EXPECT_EQ(list.units[2].key, "0000'");
  EXPECT_EQ(units.registered_grid_count(), 2);
  // Entries 1 and 2 are occupied by the inputs, so the new grids go to 3 and 4.
  EXPECT_EQ(pool[3].identifier, "HydrologicResponseUnits");
  // The cell with 14 joins unit 1, which the cell with 12.3 opened.
  EXPECT_EQ(pool[3].grid[2][2], 1);
  EXPECT_EQ(pool[4].identifier, "MasterHydrologicResponseUnits");
  EXPECT_TRUE(std::filesystem::exists(dir.file("All_HydrologicResponseUnits")));
}

}  // namespace
