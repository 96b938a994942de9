// Spin-up settings and hydrologic response units of the set-up object, on
// the small basin of the set-up fixture (valid cells: row 1 columns 2-3,
// row 2 columns 1-4).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/setup_fixture.h"
#include "framework/hru_list.h"

namespace {

constexpr double N = -9999;

class SpinUpTest : public SetupFixture {
 protected:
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
    dir_.write("g1.asc", ascii_grid(g1_rows));
    dir_.write("g2.asc", ascii_grid(g2_rows));
    int count = 2;
    for (char ch : extra_grids) count += ch == '\n';
    sections_["[standard_grids]"] =
        std::to_string(count) + "\ng1.asc g1 0\ng2.asc g2 0\n" + extra_grids;
    if (!spinup.empty()) sections_["[SpinUp]"] = spinup;
    make_setup();
    run_all();
  }
  Result init() {
    Result r;
    setup_->init_spinup(r.spinup, r.prespinup, r.repetitions, r.list);
    return r;
  }
  std::vector<std::string> keys(const HruList& list) {
    std::vector<std::string> k;
    for (std::size_t i = 1; i < list.units.size(); ++i) k.push_back(list.units[i].key);
    return k;
  }
  // The values of a pool grid at the six valid cells, row by row.
  std::vector<double> cells(const std::string& identifier) {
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
  EXPECT_EQ(r.list.units.size(), 1u) << "entry 0 only";
  EXPECT_EQ(find("HydrologicResponseUnits"), 0);
  EXPECT_EQ(find("MasterHydrologicResponseUnits"), 0);
}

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
  EXPECT_EQ(cells("MasterHydrologicResponseUnits"), (std::vector<double>{1, N, 2, N, 3, 4}));
  for (std::size_t i = 1; i < r.list.units.size(); ++i) {
    EXPECT_EQ(r.list.units[i].number, static_cast<std::int64_t>(i));
    EXPECT_EQ(r.list.units[i].value, 0);
  }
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

TEST_F(SpinUpTest, KeysOfTwoGridsEndAtTheFirstNodataValue) {
  prepare("1\n0\n1\n2\ng1 5 linear\ng2 100 linear\n",
          "-9999 7 7 -9999\n7 7 7 -9999\n-9999 -9999 -9999 -9999\n",
          "-9999 130 -9999 -9999\n130 130 130 130\n-9999 -9999 -9999 -9999\n");
  const Result r = init();
  EXPECT_EQ(keys(r.list), (std::vector<std::string>{"0001'0001'", "0001'"}));
  // A cell whose first grid is nodata is not classified.
  EXPECT_EQ(cells("HydrologicResponseUnits"), (std::vector<double>{1, 2, 1, 1, 1, N}));
}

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
    EXPECT_EQ(keys(init().list).front(), c.key);
  }

  prepare("1\n0\n1\n1\ng1 1 linear\n", "-9999 1 1 -9999\n1 1 50000 1\n-9999 -9999 -9999 -9999\n");
  const std::string out = expect_thrown(1031, [&] { init(); });
  EXPECT_NE(out.find("re-classify result of 50000 for grid g1 at row=2 and col=3."),
            std::string::npos) << out;
}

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

}  // namespace
