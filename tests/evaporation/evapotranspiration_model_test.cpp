// Evapotranspiration model on the submodel fixture: the section and its
// errors, the input checks, the output grids in the pool with their layer
// file names and a full pool, the lake lines, and steps of every method
// against published values (Hamon, Haude, Wendling) and the analytic day and
// night temperature split, the sunshine bookkeeping of hourly steps, the
// layer sums of Penman-Monteith and the independence of the thread count.
#include "evaporation/evapotranspiration_model.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/grid_pool.h"
#include "framework/hru_list.h"
#include "parameters/landuse_record.h"
#include "parameters/multilayer_landuse_record.h"
#include "support/submodel_fixture.h"

namespace {

constexpr double kNodata = SubmodelBasin::kNodata;
constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;

bool in_basin(int r, int c) { return SubmodelBasin::zone_code(r, c) != kNodata; }

// Appends the values of every cell of a grid, row by row.
void append_cells(std::vector<double>& v, double** g) {
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c) v.push_back(g[r][c]);
}
// The value of cell (r, c) among values appended by append_cells.
double cell_of(const std::vector<double>& v, int r, int c) {
  return v[static_cast<std::size_t>((r - 1) * kCols + c - 1)];
}

// The lines of "[evapotranspiration]"; each field one line (or a group).
struct Section {
  std::string switch_value = "1";
  std::string step = "60";
  std::string method = "1";
  std::string pec = "1.2 1.2 1.2 1.2 1.2 1.2 1.2 1.2 1.2 1.2 1.2 1.2";
  std::string fh = "0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3";
  std::string fk = "1.0";
  std::string etp_grid = "etp.asc";
  std::string etp_write = "0";
  std::string etp_stat = "etp.stat 2001";
  std::string c = "0.23 1.77 -2.28 1.28";
  std::string cs = "0.072 -0.808 1.749 -0.239";
  std::string tau = "0.88 0.05";
  std::string height = "4000";
  std::string amplitude = "8 8 8 8 8 8 8 8 8 8 8 8";
  std::string split = "0.6 0.0";
  std::string tail = "cloud.stat 0\nHamonCorrectionOpenWater = 0.8\n";

  std::string text() const {
    return switch_value + " # switch\n" + step + " # step\n" + method + " # method\n" + pec + "\n" +
           fh + "\n" + fk + " # fk\n" + etp_grid + " # ETP\n" + etp_write + " # write\n" +
           etp_stat + " # stat\n" + "etr.asc\n0\netr.stat 0\n" + "evap.asc\n0\nevap.stat 0\n" +
           "evar.asc\n0\nevar.stat 0\n" + "evsnow.asc\n0\nevsnow.stat 0\n" +
           "eip.asc\n0\neip.stat 0\n" + "rgex.stat 0\n" + c + "\n" + cs + "\n" + tau + "\n" +
           height + "\n" + amplitude + "\n" + split + "\n" + tail;
  }
};

class EtModel : public SubmodelFixture {
 protected:
  // The inputs of every method on `layers` layers; values per cell.
  void add_inputs(int layers = 1) {
    for (int n = 1; n <= layers; ++n) {
      const std::string k = std::to_string(n);
      basin_.add_grid("landuse" + k, [](int, int) { return 1.0; });
      basin_.add_grid("leaf_area_index" + k, [n](int, int) { return n == 1 ? 3.0 : 1.5; });
      basin_.add_grid("root_depth" + k, [](int, int) { return 0.5; });
      basin_.add_grid("vegetation_coverage_degree" + k, [](int, int) { return 0.8; });
      basin_.add_grid("SurfaceCanopyResistance" + k, [](int, int) { return 60.0; });
      basin_.add_grid("SurfaceIntercepResistance" + k, [](int, int) { return 0.0; });
      basin_.add_grid("RoughnessLength" + k, [n](int, int) { return n == 1 ? 0.1 : 0.02; });
    }
    if (layers > 1) basin_.add_grid("landuse", [](int, int) { return 1.0; });
    basin_.add_grid("temperature", [](int r, int c) { return 12.0 + 0.5 * r - 0.2 * c; });
    basin_.add_grid("air_humidity", [](int r, int) { return 0.55 + 0.05 * r; });
    basin_.add_grid("wind_speed", [](int, int c) { return 1.0 + 0.3 * c; });
    basin_.add_grid("global_radiation", [](int r, int c) { return 300.0 + 20 * r + 5 * c; });
    basin_.add_grid("albedo", [](int, int) { return 0.2; });
    basin_.add_grid("SurfaceEvaporationResistance", [](int, int) { return 150.0; });
  }
  // Builds the module; expects construction to give `expected`.
  std::unique_ptr<evapotranspiration_model> build(const Section& s, int expected = 0,
                                                  const std::string& lake = "") {
    basin_.set_section("evapotranspiration", s.text());
    if (!lake.empty()) basin_.set_section("lake_model", lake);
    basin_.write_control_file();
    int code = -1;
    console_.str("");
    auto m = std::make_unique<evapotranspiration_model>(basin_.context(), code);
    EXPECT_EQ(code, expected) << console_.str();
    return m;
  }
  double** grid(int index) { return basin_.pool()[index].grid; }
  // A whole run of 21 June 2021 to the end of hour split: the sunshine
  // bookkeeping grid there, then what after gives from the same model.
  std::pair<std::vector<double>, std::vector<double>> whole_run(
      int split, const std::function<std::vector<double>(evapotranspiration_model&)>& after) {
    std::vector<double> sunshine;
    auto m = build(Section{});
    for (int hour = 1; hour <= split; ++hour) m->compute_potential_et(0, hour, 21, 6, 2021);
    append_cells(sunshine, grid(m->sunshine_bookkeeping_index()));
    std::vector<double> potentials = after(*m);
    m->release();
    return {sunshine, potentials};
  }
  double** named(const std::string& id) {
    for (int i = 1; i < 1000; ++i) {
      if (basin_.pool()[i].identifier == id) return basin_.pool()[i].grid;
    }
    return nullptr;
  }
  // A multilayer table of `layers` layers for the context.
  void use_layers(int layers) {
    multilayer_.assign(2, MultilayerLanduseRecord{});
    multilayer_[0].code = 1;
    multilayer_[1].layer_count = layers;
    multilayer_[1].k_extinct = 0.4;
    basin_.raw_context().multilayer_landuse_table = multilayer_.data();
  }
  void place(double latitude) {
    basin_.raw_context().latitude = latitude;
    basin_.raw_context().longitude = 0;
    basin_.raw_context().reference_meridian = 0;
  }
  // The layer-1 vegetation grids of the single-layer methods, all at one value.
  void add_layer1_vegetation(double value) {
    for (const char* id : {"leaf_area_index1", "root_depth1", "vegetation_coverage_degree1",
                           "SurfaceCanopyResistance1", "SurfaceIntercepResistance1",
                           "RoughnessLength1"}) {
      basin_.add_grid(id, [value](int, int) { return value; });
    }
  }
  std::vector<MultilayerLanduseRecord> multilayer_;
};

// --- Set-up -------------------------------------------------------------------

TEST_F(EtModel, SwitchOffReadsNothingAndRegistersNoGrid) {
  const int free_before = lowest_free_pool_index(basin_.pool());
  Section s;
  s.switch_value = "0";
  s.method = "not a number";
  auto m = build(s);
  EXPECT_EQ(m->is_active(), 0);
  EXPECT_EQ(lowest_free_pool_index(basin_.pool()), free_before);
  m->compute_potential_et(0, 12, 1, 6, 2021);  // returns at once
  m->set_snow_method(7);                        // stored also when off
  EXPECT_EQ(m->snow_method(), 7);
  m->release();
}

// Every check of the section, in a table: what is changed, the code and a
// piece of the FATAL text.
TEST_F(EtModel, SectionErrorsStopWithTheirCodeAndText) {
  add_inputs();
  struct Case {
    const char* name;
    std::function<void(Section&)> edit;
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"comment text after the PEC numbers", [](Section& s) { s.pec += " PEC values"; }, 45,
       "fh-parameter for \nHAUDE-evaporation"},
      {"eleven PEC numbers", [](Section& s) { s.pec = "1 1 1 1 1 1 1 1 1 1 1 x"; }, 45,
       "PEC-parameter for \nHAMON-evaporation"},
      {"diffuse share too small", [](Section& s) { s.c = "0.04 1.78 -2.28 1.46"; }, 10,
       "fraction of diffuse radiation is too small: 0.04"},
      {"diffuse share too large", [](Section& s) { s.c = "0.6 1.0 -1.0 0.4"; }, 10,
       "fraction of diffuse radiation is too large"},
      {"coefficients sum to 1.02", [](Section& s) { s.c = "0.25 1.77 -2.28 1.28"; }, 10,
       "muessen in ihrer Summe 1 ergeben"},
      {"sunshine root outside 0..1", [](Section& s) { s.cs = "0.1 0.5 0 0"; }, 10,
       "No null point (root) was found between 0 and 1!"},
      {"no sunshine relation", [](Section& s) { s.cs = "0 0 0 0"; }, 10,
       "There must be at minimum a linear relationship"},
      {"day share 1.2", [](Section& s) { s.split = "1.2 0"; }, 10, "amplitude_fraction_day: 1.2"},
      {"one number on the split line", [](Section& s) { s.split = "0.6"; }, 10,
       "error reading fraction for temperature amplitude"},
      // Lines 26 to 30 are checked like line 31.
      {"transmissivity without amplitude", [](Section& s) { s.tau = "0.88"; }, 10, "line 28"},
      {"eleven amplitudes", [](Section& s) { s.amplitude = "8 8 8 8 8 8 8 8 8 8 8"; }, 10,
       "line 30"},
      {"radiation coefficient not a number", [](Section& s) { s.c = "0.23 1.77 x 1.28"; }, 10,
       "line 26"},
      {"write code not a number", [](Section& s) { s.etp_write = "many"; }, 17,
       "Writegrid ETP for "},
      {"statistics line without code", [](Section& s) { s.etp_stat = "etp.stat"; }, 17,
       "Name of ETP-stat.file for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Section s;
    c.edit(s);
    auto m = build(s, c.code);
    EXPECT_NE(console_.str().find(c.text), std::string::npos) << console_.str();
  }
}

TEST_F(EtModel, MissingSectionIsFatal17) {
  add_inputs();
  basin_.write_control_file();
  // The section search of the base throws its code.
  int code = 0;
  EXPECT_EQ(thrown_code([&] { evapotranspiration_model m(basin_.context(), code); }), 17);
}

TEST_F(EtModel, AcceptedSectionKeepsItsValues) {
  add_inputs();
  Section s;
  s.c = "0.235 1.77 -2.28 1.28";  // sum 1.005 passes
  auto m = build(s);
  const auto& v = m->settings();
  EXPECT_NEAR(v.sunshine_threshold, 0.243, 0.001);
  EXPECT_EQ(v.cloudiness_stat.file.find("cloud.stat") != std::string::npos, true);
  EXPECT_DOUBLE_EQ(v.hamon_correction_open_water, 0.8);
  EXPECT_DOUBLE_EQ(v.pec[0], 1.2);  // December wrap
  EXPECT_DOUBLE_EQ(v.amplitude_fraction_night, 0.4);
  m->release();
}

// Lines 32 and 33 are optional: missing (the next section follows) or empty
// they give "cloudiness" with code 0 and an open-water factor of 1.
TEST_F(EtModel, OptionalLinesDefaultWhenMissingOrEmpty) {
  add_inputs();
  for (const std::string& tail : {std::string(""), std::string("\n\n"), std::string("x\nno equals sign\n")}) {
    SCOPED_TRACE("tail '" + tail + "'");
    Section s;
    s.tail = tail;
    auto m = build(s, 0, "0\n1\n0.08\n0.001\n");
    EXPECT_EQ(m->settings().cloudiness_stat.code, 0);
    EXPECT_NE(m->settings().cloudiness_stat.file.find("cloudiness"), std::string::npos);
    EXPECT_DOUBLE_EQ(m->settings().hamon_correction_open_water, 1.0);
    m->release();
  }
}

TEST_F(EtModel, InputChecksOfTheMethods) {
  // Penman-Monteith without vapour pressure and humidity: 46.
  basin_.add_grid("global_radiation", [](int, int) { return 100.0; });
  basin_.add_grid("temperature", [](int, int) { return 10.0; });
  {
    Section s;
    build(s, 46);
    EXPECT_NE(console_.str().find("vapor pressure (e, in mbar)"), std::string::npos);
  }
  // Wendling needs no humidity, but its layer grids: 33 names the grid.
  {
    Section s;
    s.method = "3";
    build(s, 33);
    EXPECT_NE(console_.str().find("landuse1"), std::string::npos) << console_.str();
  }
}

TEST_F(EtModel, HamonNeedsNeitherRadiationNorHumidityAndWarnsBelowADay) {
  for (const std::string k : {"1"}) {
    basin_.add_grid("landuse" + k, [](int, int) { return 1.0; });
    for (const char* id : {"leaf_area_index", "root_depth", "vegetation_coverage_degree",
                           "SurfaceCanopyResistance", "SurfaceIntercepResistance",
                           "RoughnessLength"}) {
      basin_.add_grid(id + k, [](int, int) { return 0.5; });
    }
  }
  basin_.add_grid("temperature", [](int, int) { return 10.0; });
  Section s;
  s.method = "2";
  auto m = build(s);
  EXPECT_NE(console_.str().find("HAMON, WENDLING or HAUDE should only be used\nfor daily"),
            std::string::npos);
  EXPECT_NE(console_.str().find("timestep: 60 minutes"), std::string::npos);
  m->release();
  // Without radiation, Penman-Monteith stops with the radiation message.
  Section pm;
  basin_.add_grid("air_humidity", [](int, int) { return 0.5; });
  build(pm, 46);
  EXPECT_NE(console_.str().find("erlative sunshine duration"), std::string::npos);
}

TEST_F(EtModel, LayeredVegetationOnlyForPenmanMonteith) {
  use_layers(2);
  add_inputs(2);
  Section s;
  s.method = "2";
  build(s, 44);
  EXPECT_NE(console_.str().find("method: 2, number of layers: 2"), std::string::npos);
}

// With "net_radiation" and "global_radiation" both present the net
// radiation drives the layer.
TEST_F(EtModel, NetRadiationIsPreferred) {
  add_inputs();
  basin_.add_grid("net_radiation", [](int, int) { return 200.0; });
  auto m = build(Section{});
  EXPECT_TRUE(m->has_net_radiation());
  m->release();
}

// --- Output grids ---------------------------------------------------------------

TEST_F(EtModel, GridsTakeConsecutiveFreeEntriesAndStartAtZero) {
  add_inputs();
  const int first = lowest_free_pool_index(basin_.pool());
  auto m = build(Section{});
  const std::vector<std::string> expected = {
      "pot_transpiration0", "real_transpiration0", "potential_InterceptionEvap0",
      "pot_transpiration1", "real_transpiration1", "potential_InterceptionEvap1",
      "potential_evaporation", "real_evaporation", "snow_evaporation",
      "AspectCorrectedGlobalRadiation", "cloudiness", "SSDTemp"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(basin_.pool()[first + static_cast<int>(i)].identifier, expected[i]);
  }
  EXPECT_NE(basin_.pool()[first + 3].file_name.find("etp_Layer_1.asc"), std::string::npos);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      EXPECT_EQ(grid(m->sunshine_bookkeeping_index())[r][c], in_basin(r, c) ? 0.5 : kNodata);
      EXPECT_EQ(grid(m->pot_transpiration_index(1))[r][c], in_basin(r, c) ? 0.0 : kNodata);
    }
  }
  m->release();
  EXPECT_EQ(lowest_free_pool_index(basin_.pool()), first);
}

// The layer names are cut at the last "." of the file's own name.
TEST_F(EtModel, LayerFileNamesOfTwoLayers) {
  use_layers(2);
  add_inputs(2);
  Section s;
  s.etp_grid = "../out.d/etp";
  s.etp_stat = "sub.dir/etp.grd 0";
  auto m = build(s);
  EXPECT_EQ(m->pot_transpiration(1).file_name, "../out.d/etp_Layer_1");
  EXPECT_EQ(m->pot_transpiration(2).file_name, "../out.d/etp_Layer_2");
  EXPECT_NE(m->pot_transpiration(2).statistics.file.find("sub.dir/etp_Layer_2.grd"),
            std::string::npos);
  m->release();
}

// A pool that runs out at the cell grids stops like one that runs out at
// the layer grids (code 12), not with a silent overwrite.
TEST_F(EtModel, FullPoolStopsWithCode12) {
  add_inputs();
  // Leave room for the six per-layer grids only.
  std::vector<Matrix> fillers;
  int free = lowest_free_pool_index(basin_.pool());
  int taken = 0;
  while (free + 6 < 1000) {
    basin_.add_grid("filler" + std::to_string(taken++), [](int, int) { return 0.0; });
    free = lowest_free_pool_index(basin_.pool());
  }
  build(Section{}, 12);
  EXPECT_NE(console_.str().find("no free grid left of 1000!"), std::string::npos)
      << console_.str();
}

// --- Lake lines -------------------------------------------------------------------

TEST_F(EtModel, LakeLines) {
  add_inputs();
  {
    auto m = build(Section{}, 0, "1\n1\n0.08\n0.001\n");
    console_.str("");
    m->init_lake_model("[lake_model]");
    EXPECT_EQ(m->lake_switch(), 0);
    EXPECT_NE(console_.str().find("no LAKE-grid was found in evapotranspiration\n"),
              std::string::npos);
    m->release();
  }
  basin_.add_grid("lake_codes", [](int, int c) { return c == 4 ? 1.0 : kNodata; });
  {
    auto m = build(Section{}, 0, "1\n1\n0.08\n0.001\n");
    const std::string text = expect_thrown(28, [&] { m->init_lake_model("[lake_model]"); });
    EXPECT_NE(text.find("LAKE-grid was found, but no POND-Grid"), std::string::npos);
    m->release();
  }
  basin_.add_grid("ponding_storage_top", [](int, int) { return 10.0; });
  {
    auto m = build(Section{}, 0, "1\n3\n0.08\n0.001\n");
    const std::string text = expect_thrown(211, [&] { m->init_lake_model("[lake_model]"); });
    EXPECT_NE(text.find("Error in initialization method for [lake_model]"), std::string::npos);
    m->release();
  }
  {
    auto m = build(Section{}, 0, "1\n2\n0.08\n0.001\n");
    m->init_lake_model("[lake_model]");
    EXPECT_EQ(m->lake_switch(), 1);
    EXPECT_DOUBLE_EQ(m->open_water_albedo(), 0.08);
    EXPECT_DOUBLE_EQ(m->open_water_roughness(), 0.001);
    m->release();
  }
}

// --- Steps --------------------------------------------------------------------------

// Hamon (Lu et al. 2005): 20 deg C, 12 h of daylight (the equator), PEC 1.2
// give 3.42 mm per day; the open-water factor of line 33 acts at lake cells
// with more than 5 mm of pond. Haude (DVWK 1996): T14 20 deg C, RH14 0.5,
// fh 0.3 give 3.50 mm; Wendling: 5000 Wh/m2, albedo 0.23, fk 1, 15 deg C give
// 2.97 mm.
TEST_F(EtModel, SingleLayerMethodsMatchPublishedDailyValues) {
  place(0);
  basin_.raw_context().step_minutes = 1440;
  basin_.add_grid("landuse1", [](int, int) { return 1.0; });
  add_layer1_vegetation(0.5);
  basin_.add_grid("temperature", [](int, int) { return 20.0; });
  basin_.add_grid("temperature_14", [](int, int) { return 20.0; });
  basin_.add_grid("air_humidity_14", [](int, int) { return 0.5; });
  basin_.add_grid("global_radiation", [](int, int) { return 5000.0; });
  basin_.add_grid("albedo", [](int, int) { return 0.23; });
  basin_.add_grid("lake_codes", [](int, int c) { return c == 4 ? 1.0 : kNodata; });
  basin_.add_grid("ponding_storage", [](int, int c) { return c == 4 ? 6.0 : 0.0; });

  struct Case {
    const char* method;
    double temperature;  // of "temperature" (Wendling) or both grids
    double expected;
  };
  for (const Case& k : {Case{"2", 20.0, 3.42}, Case{"4", 20.0, 3.50}, Case{"3", 15.0, 2.97}}) {
    SCOPED_TRACE(std::string("method ") + k.method);
    double** t = named("temperature");
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c)
        if (in_basin(r, c)) t[r][c] = k.temperature;
    Section s;
    s.step = "1440";
    s.method = k.method;
    auto m = build(s, 0, "1\n1\n0.08\n0.001\n");
    m->init_lake_model("[lake_model]");
    m->compute_potential_et(0, 24, 21, 3, 2021);
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!in_basin(r, c)) {
          EXPECT_EQ(grid(m->pot_transpiration_index(0))[r][c], kNodata);
          continue;
        }
        const double etp = grid(m->pot_transpiration_index(0))[r][c];
        if (c == 4 && std::string(k.method) == "2") {
          ASSERT_NEAR(etp, k.expected * 0.8, 0.01) << r << "," << c;  // open-water factor
        } else if (c == 4 && std::string(k.method) == "3") {
          ASSERT_GT(etp, k.expected + 0.4) << r << "," << c;  // open-water albedo 0.08
        } else {
          ASSERT_NEAR(etp, k.expected, 0.01) << r << "," << c;
        }
        EXPECT_EQ(grid(m->pot_transpiration_index(1))[r][c], etp);
        EXPECT_EQ(grid(m->interception_index(0))[r][c], etp);
        EXPECT_NEAR(grid(m->potential_evaporation_index())[r][c], 0.5 * etp, 1e-12);
      }
    }
    m->release();
  }
}

// A Hamon factor of the layer-1 land use other than 1 multiplies the
// published daily value (3.42 mm at 20 C on 21 March at the equator) and
// replaces the open-water correction at the lake cell; a factor of 1 leaves
// that correction in place.
TEST_F(EtModel, HamonFactorOfTheLanduseClass) {
  place(0);
  basin_.raw_context().step_minutes = 1440;
  basin_.add_grid("landuse1", [](int, int c) { return c <= 2 ? 1.0 : 2.0; });
  add_layer1_vegetation(0.5);
  basin_.add_grid("temperature", [](int, int) { return 20.0; });
  basin_.add_grid("albedo", [](int, int) { return 0.23; });
  basin_.add_grid("lake_codes", [](int, int c) { return c == 1 || c == 4 ? 1.0 : kNodata; });
  basin_.add_grid("ponding_storage", [](int, int c) { return c == 1 || c == 4 ? 6.0 : 0.0; });
  std::vector<LanduseRecord> classes(3);
  classes[1].ETPHamonFactor = 1.25;
  classes[2].ETPHamonFactor = 1;
  basin_.raw_context().landuse_table = classes.data();
  Section s;
  s.step = "1440";
  s.method = "2";
  auto m = build(s, 0, "1\n1\n0.08\n0.001\n");
  m->init_lake_model("[lake_model]");
  m->compute_potential_et(0, 24, 21, 3, 2021);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (!in_basin(r, c)) continue;
      SCOPED_TRACE(testing::Message() << r << "," << c);
      const double etp = grid(m->pot_transpiration_index(0))[r][c];
      const double expected = c <= 2 ? 3.42 * 1.25 : c == 4 ? 3.42 * 0.8 : 3.42;
      EXPECT_NEAR(etp, expected, 0.01);
    }
  }
  m->release();
  basin_.raw_context().landuse_table = nullptr;
}

// With hydrologic response units every cell is computed from its own inputs
// (a member cell does not take its master's value) and the lake lines are
// off. Hamon at the equator on 21 March (12 h of daylight, PEC 1.2,
// e_s = 6.108 exp(17.27 T / (T + 237.3)) hPa, 216.7 e_s / (T + 273.3) g/m3):
//   20 C: e_s = 23.38, density 17.27, 0.1651 x 1.2 x 17.27 = 3.42 mm
//   10 C: e_s = 12.28, density  9.39, 0.1651 x 1.2 x  9.39 = 1.86 mm
// The lake cell (column 4, 6 mm of pond) gets the open-water factor 0.8
// (2.74 mm) only without units.
TEST_F(EtModel, ResponseUnitsComputeEveryCellFromItsOwnInputsWithoutLakes) {
  place(0);
  basin_.raw_context().step_minutes = 1440;
  basin_.add_grid("landuse1", [](int, int) { return 1.0; });
  add_layer1_vegetation(0.5);
  basin_.add_grid("temperature", [](int r, int c) { return r == 4 && c == 5 ? 10.0 : 20.0; });
  basin_.add_grid("albedo", [](int, int) { return 0.23; });
  basin_.add_grid("lake_codes", [](int, int c) { return c == 4 ? 1.0 : kNodata; });
  basin_.add_grid("ponding_storage", [](int, int c) { return c == 4 ? 6.0 : 0.0; });
  // One unit: master (4, 4), member (4, 5).
  HruList units;
  units.unit_for("a", 4, 4);
  basin_.add_grid("HydrologicResponseUnits", [](int, int) { return 1.0; });
  basin_.add_grid("MasterHydrologicResponseUnits",
                  [](int r, int c) { return r == 4 && c == 4 ? 1.0 : 0.0; });
  struct Case {
    const char* name;
    bool response_units;
    double lake_cell, member_cell;
  };
  for (const Case& k : {Case{"without units", false, 3.42 * 0.8, 1.86},
                        Case{"with units", true, 3.42, 1.86}}) {
    SCOPED_TRACE(k.name);
    basin_.raw_context().hru_list = k.response_units ? &units : nullptr;
    Section s;
    s.step = "1440";
    s.method = "2";
    auto m = build(s, 0, "1\n1\n0.08\n0.001\n");
    m->init_lake_model("[lake_model]");
    EXPECT_EQ(m->lake_switch(), k.response_units ? 0 : 1);
    m->compute_potential_et(0, 24, 21, 3, 2021);
    double** etp = grid(m->pot_transpiration_index(0));
    EXPECT_NEAR(etp[4][4], k.lake_cell, 0.01);
    EXPECT_NEAR(etp[4][5], k.member_cell, 0.01);
    EXPECT_NEAR(etp[4][6], 3.42, 0.01);
    EXPECT_NEAR(etp[2][4], k.lake_cell, 0.01);  // a lake cell outside the unit
    m->release();
  }
  basin_.raw_context().hru_list = nullptr;
}

// Haude takes the dryness from the vapour pressure when no humidity is
// given, and caps the day at 7 mm before the step scaling.
TEST_F(EtModel, HaudeFromVapourPressureAndItsCap) {
  place(0);
  basin_.add_grid("landuse1", [](int, int) { return 1.0; });
  add_layer1_vegetation(0.0);
  // e_s(35 deg C) = 56.2 hPa: half of it dry with fh 0.3 gives 8.4 > 7.
  basin_.add_grid("temperature_14", [](int, int c) { return c < 5 ? 20.0 : 35.0; });
  basin_.add_grid("vapor_pressure_14", [](int, int c) { return c < 5 ? 11.69 : 28.1; });
  Section s;
  s.step = "720";
  s.method = "4";
  auto m = build(s);
  m->compute_potential_et(0, 12, 10, 7, 2021);
  EXPECT_NEAR(grid(m->pot_transpiration_index(0))[2][2], 3.50 / 2, 0.01);
  EXPECT_NEAR(grid(m->pot_transpiration_index(0))[2][7], 3.5, 1e-9);
  m->release();
}

// Daily Penman-Monteith: measured sunshine 1 with c0..c3 summing to 1 gives
// x = 1, so the day's amplitude is A_m exp(-z/h); the temperature grid takes
// T + A (f_a + a) and the night grid T - A ((1 - f_a) - a), with
// a = v cos(2 pi J / 365) and J the Gregorian day of the year (61 on 1 March
// of a leap year).
TEST_F(EtModel, DailyStepsSplitTheTemperatureIntoDayAndNight) {
  place(47);
  basin_.raw_context().step_minutes = 1440;
  add_inputs();
  basin_.add_grid("sunshine_duration", [](int, int) { return 1.0; });
  basin_.add_grid("temperature_night", [](int r, int c) { return 12.0 + 0.5 * r - 0.2 * c; });
  Section s;
  s.step = "1440";
  s.split = "0.6 0.1";
  auto m = build(s);
  double** t = named("temperature");
  double** night = named("temperature_night");
  const double before = t[4][5];
  const double night_before = night[4][5];
  m->compute_potential_et(0, 24, 1, 3, 2020);
  const double z = 2000.0 - 10 * 4 - 5;
  const double a_m = 8 * std::exp(-z / 4000);
  const double annual = 0.1 * std::cos(2 * 3.141592653 * 61 / 365.0);
  EXPECT_NEAR(t[4][5], before + a_m * (0.6 + annual), 1e-9);
  EXPECT_NEAR(night[4][5], night_before - a_m * (0.4 - annual), 1e-9);
  EXPECT_GT(grid(m->pot_transpiration_index(1))[4][5], 0.0);
  m->release();
}

// Hourly steps over a day at 47 N: daylight steps add up the relative
// sunshine, the first night step turns the sum into the day's mean, night
// steps give cloudiness 0.5 and no radiation; layer 0 holds the layer sums
// and the soil evaporation; cells outside the basin stay nodata.
TEST_F(EtModel, HourlyDayOfPenmanMonteith) {
  place(47);
  add_inputs();
  auto m = build(Section{});
  double** ssd = grid(m->sunshine_bookkeeping_index());
  double sum = 0;
  int daylight_steps = 0;
  for (int hour = 1; hour <= 24; ++hour) {
    m->compute_potential_et(0, hour, 21, 6, 2021);
    const bool daylight = grid(m->corrected_radiation_index())[2][2] > 0;
    if (daylight) {
      ++daylight_steps;
      sum = ssd[2][2];
    }
    if (hour == 22) {
      EXPECT_NEAR(ssd[2][2], sum / daylight_steps, 1e-12);
      EXPECT_EQ(grid(m->cloudiness_index())[2][2], 0.5);
    }
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        const double p0 = grid(m->pot_transpiration_index(0))[r][c];
        if (!in_basin(r, c)) {
          ASSERT_EQ(p0, kNodata);
          continue;
        }
        const double p1 = grid(m->pot_transpiration_index(1))[r][c];
        const double ev = grid(m->potential_evaporation_index())[r][c];
        ASSERT_NEAR(p0, p1 + ev, 1e-12) << hour;
        ASSERT_GE(p1, 0.0);
        ASSERT_EQ(grid(m->interception_index(0))[r][c], grid(m->interception_index(1))[r][c]);
      }
    }
  }
  EXPECT_GT(daylight_steps, 12);
  EXPECT_GT(sum, 0.0);
  m->release();
}

// The relative sunshine of the day carries over a warm start through a
// standard grid "SSDTemp": a run split at the end of 21 June whose second
// part reads the first part's grid gives the night steps of 22 June the
// whole run's potentials; without it they start from 0.5 and differ. The
// module keeps the grid up to date after every step, for its write at the
// end of the run.
TEST_F(EtModel, RelativeSunshineOfTheDayCarriesOverASplit) {
  place(47);
  add_inputs();
  constexpr int kNightHours = 3;
  auto night = [&](evapotranspiration_model& m) {
    std::vector<double> etp;
    for (int hour = 1; hour <= kNightHours; ++hour) {
      m.compute_potential_et(0, hour, 22, 6, 2021);
      append_cells(etp, grid(m.pot_transpiration_index(0)));
    }
    return etp;
  };
  const auto [sunshine_at_split, whole] = whole_run(24, night);
  ASSERT_NE(cell_of(sunshine_at_split, 2, 2), 0.5);
  {
    auto cold = build(Section{});
    EXPECT_NE(night(*cold), whole);
    cold->release();
  }
  basin_.add_grid("SSDTemp", [&](int r, int c) { return cell_of(sunshine_at_split, r, c); });
  double** store = named("SSDTemp");
  auto m = build(Section{});
  EXPECT_EQ(night(*m), whole);
  double** ssd = grid(m->sunshine_bookkeeping_index());
  ASSERT_NE(ssd, store);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (in_basin(r, c)) {
        EXPECT_EQ(store[r][c], ssd[r][c]) << r << "," << c;
      }
    }
  }
  m->release();
}

// A run split in daylight (after 21 June 12:00) finishes the day's mean of
// the relative sunshine as the whole run does: the second part reads the
// running sum and counts the morning's daylight steps from the sun's
// course, so the night steps after sunset get the whole run's potentials.
TEST_F(EtModel, ASplitInDaylightFinishesTheDaysSunshineAsTheWholeRun) {
  place(47);
  add_inputs();
  auto afternoon_and_night = [&](evapotranspiration_model& m) {
    std::vector<double> etp;
    for (int hour = 13; hour <= 24; ++hour) m.compute_potential_et(0, hour, 21, 6, 2021);
    for (int hour = 1; hour <= 3; ++hour) {
      m.compute_potential_et(0, hour, 22, 6, 2021);
      append_cells(etp, grid(m.pot_transpiration_index(0)));
    }
    return etp;
  };
  const auto [sunshine_at_split, whole] = whole_run(12, afternoon_and_night);
  basin_.add_grid("SSDTemp", [&](int r, int c) { return cell_of(sunshine_at_split, r, c); });
  auto m = build(Section{});
  EXPECT_EQ(afternoon_and_night(*m), whole);
  m->release();
}

// A cell whose roughness length is nodata or negative is not computed (its
// potential grids hold nodata); a roughness of 0 makes the aerodynamic
// resistance infinite, which leaves the radiation term alone: finite
// potentials. An open-water cell evaporates from its lowest layer only as
// transpiration (no interception, no soil evaporation).
TEST_F(EtModel, RoughnessNodataAndOpenWaterCells) {
  place(47);
  add_inputs();
  double** z0 = named("RoughnessLength1");
  z0[4][6] = kNodata;
  z0[4][7] = -0.1;
  z0[4][5] = 0;
  basin_.add_grid("lake_codes", [](int r, int c) { return r == 2 && c == 2 ? 1.0 : 0.0; });
  basin_.add_grid("ponding_storage", [](int, int) { return 3.0; });
  auto m = build(Section{}, 0, "1\n1\n0.08\n0.001\n");
  m->init_lake_model("[lake_model]");
  m->compute_potential_et(0, 13, 21, 6, 2021);
  for (int c : {6, 7}) {
    EXPECT_EQ(grid(m->pot_transpiration_index(0))[4][c], kNodata);
    EXPECT_EQ(grid(m->potential_evaporation_index())[4][c], kNodata);
  }
  {
    const double p0 = grid(m->pot_transpiration_index(0))[4][5];
    const double p1 = grid(m->pot_transpiration_index(1))[4][5];
    const double ev = grid(m->potential_evaporation_index())[4][5];
    const double ip = grid(m->interception_index(1))[4][5];
    EXPECT_TRUE(std::isfinite(p0) && std::isfinite(ev) && std::isfinite(ip));
    EXPECT_GT(p1, 0.0);
    EXPECT_GT(ip, 0.0);
    EXPECT_NEAR(p0, p1 + ev, 1e-12);
    // Without the aerodynamic term the canopy resistance does not matter:
    // transpiration and interception evaporation are the same radiation term.
    EXPECT_NEAR(p1, ip, 1e-12);
  }
  EXPECT_GT(grid(m->pot_transpiration_index(1))[2][2], 0.0);
  EXPECT_EQ(grid(m->interception_index(1))[2][2], 0.0);
  EXPECT_EQ(grid(m->potential_evaporation_index())[2][2], 0.0);
  EXPECT_GT(grid(m->potential_evaporation_index())[2][3], 0.0);
  m->release();
}

// With the correction factor k the radiation grid takes
// RG (1 + (k - 1)(1 - c0) s).
TEST_F(EtModel, RadiationCorrectionRewritesTheRadiationGrid) {
  place(47);
  add_inputs();
  basin_.add_grid("sunshine_duration", [](int, int) { return 0.5; });
  const int k = basin_.add_grid("factor", [](int, int) { return 1.4; });
  auto m = build(Section{});
  m->set_radiation_grid(grid(k));
  double** rg = named("global_radiation");
  const double before = rg[4][4];
  m->compute_potential_et(0, 12, 21, 6, 2021);
  EXPECT_NEAR(rg[4][4], before * (1 + 0.4 * 0.77 * 0.5), 1e-9);
  EXPECT_NEAR(grid(m->corrected_radiation_index())[4][4], rg[4][4], 1e-9);
  m->release();
}

// With two layers every cell takes the extinction coefficient and the LAI
// scale of its own multilayer entry: a basin of two entries gives in each
// cell what a basin where every cell has that cell's entry gives. The zone
// tables hold the zone means of the grids.
TEST_F(EtModel, ExtinctionAndLaiScaleComeFromTheCellsMultilayerEntry) {
  place(47);
  use_layers(2);
  add_inputs(2);
  // Entry 1 in columns 1-3 (zone 12), entry 2 elsewhere.
  double** codes = named("landuse");
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c) codes[r][c] = c <= 3 ? 1.0 : 2.0;
  const MultilayerLanduseRecord layered = multilayer_[1];
  auto run = [&](double k1, double s1, double k2, double s2) {
    multilayer_.assign(3, layered);
    multilayer_[1].k_extinct = k1;
    multilayer_[1].LAI_scale = s1;
    multilayer_[2].k_extinct = k2;
    multilayer_[2].LAI_scale = s2;
    basin_.raw_context().multilayer_landuse_table = multilayer_.data();
    auto m = build(Section{});
    m->compute_potential_et(0, 12, 21, 6, 2021);
    std::vector<std::vector<double>> values;
    for (int n = 1; n <= 2; ++n) {
      std::vector<double> v;
      append_cells(v, grid(m->pot_transpiration_index(n)));
      values.push_back(v);
      // The table's values: the zones' means and the total's, in some order
      // of the zones.
      std::map<double, std::pair<double, int>> zones;
      double total = 0;
      int cells = 0;
      for (int r = 1; r <= kRows; ++r)
        for (int c = 1; c <= kCols; ++c) {
          if (!in_basin(r, c)) continue;
          const double x = grid(m->pot_transpiration_index(n))[r][c];
          zones[SubmodelBasin::zone_code(r, c)].first += x;
          ++zones[SubmodelBasin::zone_code(r, c)].second;
          total += x;
          ++cells;
        }
      const std::vector<double>& means = m->pot_transpiration(n).table->latest_values();
      EXPECT_EQ(means.size(), 5u);
      std::vector<double> expected;
      for (const auto& z : zones) expected.push_back(z.second.first / z.second.second);
      std::vector<double> got(means.begin() + 1, means.begin() + 4);
      std::sort(expected.begin(), expected.end());
      std::sort(got.begin(), got.end());
      for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], expected[i], 1e-5) << n;
      EXPECT_NEAR(means.at(4), total / cells, 1e-5) << n;
    }
    m->release();
    return values;
  };
  const auto mixed = run(0.4, 10, 0.8, 3);
  const auto first = run(0.4, 10, 0.4, 10);
  const auto second = run(0.8, 3, 0.8, 3);
  int differing = 0;
  for (int n = 0; n < 2; ++n) {
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!in_basin(r, c)) continue;
        const std::size_t i = static_cast<std::size_t>((r - 1) * kCols + (c - 1));
        SCOPED_TRACE(testing::Message() << "layer " << n + 1 << " at " << r << "," << c);
        EXPECT_EQ(mixed[n][i], c <= 3 ? first[n][i] : second[n][i]);
        if (first[n][i] != second[n][i]) ++differing;
      }
    }
  }
  // The two entries make a difference in every cell of layer 2 at least.
  EXPECT_GT(differing, 20);
}

// Every grid and every zone mean of the statistics is the same, bit for
// bit, on one and on four threads.
TEST_F(EtModel, GridsAndStatisticsDoNotDependOnTheThreadCount) {
  place(47);
  use_layers(2);
  add_inputs(2);
  auto run = [&](int threads) {
    omp_set_num_threads(threads);
    auto m = build(Section{});
    m->set_parallel_threshold(0);  // the small basin shares its rows too
    std::vector<double> values;
    for (int hour = 1; hour <= 24; hour += 1) {
      m->compute_potential_et(0, hour, 21, 6, 2021);
      for (int n = 0; n <= 2; ++n) {
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c) {
            values.push_back(grid(m->pot_transpiration_index(n))[r][c]);
            values.push_back(grid(m->interception_index(n))[r][c]);
          }
        // Zones 12, 4 and 9 and the total: the zones alternate within rows.
        const std::vector<double>& means = m->pot_transpiration(n).table->latest_values();
        EXPECT_EQ(means.size(), 5u);
        values.insert(values.end(), means.begin() + 1, means.end());
      }
    }
    m->release();
    return values;
  };
  const std::vector<double> one = run(1);
  const std::vector<double> four = run(4);
  omp_set_num_threads(1);
  ASSERT_EQ(one.size(), four.size());
  for (std::size_t i = 0; i < one.size(); ++i) ASSERT_EQ(one[i], four[i]) << i;
}

}  // namespace
