// Snow evaporation and real evapotranspiration of the evapotranspiration
// model, on hand-computed cells: the snow takes against the potentials in
// layer order, the energy-balance snow methods, the glacier part, the
// real-evapotranspiration total and its table around the sub-steps, and the
// real evapotranspiration from relative soil moisture and ponds.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "evaporation/evapotranspiration_model.h"
#include "framework/grid_pool.h"
#include "framework/zone_statistics.h"
#include "parameters/multilayer_landuse_record.h"
#include "support/submodel_fixture.h"

namespace {

constexpr double kNodata = SubmodelBasin::kNodata;
constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;
using CellValue = std::function<double(int, int)>;

bool in_basin(int r, int c) { return SubmodelBasin::zone_code(r, c) != kNodata; }

CellValue constant(double v) {
  return [v](int, int) { return v; };
}

// "[evapotranspiration]" with Penman-Monteith; the real-evapotranspiration
// tables every step, of the whole area only (code 1001) or of every zone and
// the whole area (2001).
std::string section(const std::string& real_et_tables = "1001") {
  return "1\n60\n1\n"
         "1 1 1 1 1 1 1 1 1 1 1 1\n1 1 1 1 1 1 1 1 1 1 1 1\n1.0\n"
         "etp.asc\n0\netp.stat 0\netr.asc\n0\netr.stat " + real_et_tables + "\n"
         "evap.asc\n0\nevap.stat 0\nevar.asc\n0\nevar.stat " + real_et_tables + "\n"
         "evsnow.asc\n0\nevsnow.stat 1001\neip.asc\n0\neip.stat 0\nrgex.stat 0\n"
         "0.23 1.77 -2.28 1.28\n0.072 -0.808 1.749 -0.239\n0.88 0.05\n4000\n"
         "8 8 8 8 8 8 8 8 8 8 8 8\n0.6 0.0\n";
}

class RealEt : public SubmodelFixture {
 protected:
  void add_inputs(int layers, const CellValue& landuse2 = constant(1.0)) {
    for (int n = 1; n <= layers; ++n) {
      const std::string k = std::to_string(n);
      basin_.add_grid("landuse" + k, n == 2 ? landuse2 : constant(1.0));
      basin_.add_grid("leaf_area_index" + k, constant(2));
      basin_.add_grid("root_depth" + k, constant(0.5));
      basin_.add_grid("vegetation_coverage_degree" + k, constant(0.8));
      basin_.add_grid("SurfaceCanopyResistance" + k, constant(60));
      basin_.add_grid("SurfaceIntercepResistance" + k, constant(0));
      basin_.add_grid("RoughnessLength" + k, constant(0.1));
    }
    if (layers > 1) {
      basin_.add_grid("landuse", constant(1.0));
      multilayer_.assign(2, MultilayerLanduseRecord{});
      multilayer_[1].layer_count = layers;
      basin_.raw_context().multilayer_landuse_table = multilayer_.data();
    }
    basin_.add_grid("temperature", constant(10));
    basin_.add_grid("air_humidity", constant(0.6));
    basin_.add_grid("wind_speed", constant(2));
    basin_.add_grid("global_radiation", constant(300));
    basin_.add_grid("albedo", constant(0.2));
    basin_.add_grid("SurfaceEvaporationResistance", constant(150));
  }
  std::unique_ptr<evapotranspiration_model> build(const std::string& lake = "",
                                                  const std::string& real_et_tables = "1001") {
    basin_.set_section("evapotranspiration", section(real_et_tables));
    if (!lake.empty()) basin_.set_section("lake_model", lake);
    basin_.write_control_file();
    int code = -1;
    auto m = std::make_unique<evapotranspiration_model>(basin_.context(), code);
    EXPECT_EQ(code, 0) << console_.str();
    return m;
  }
  double** grid(const std::string& id) { return basin_.grid(id); }
  // Sets grid id to value at every cell of the basin.
  void fill(const std::string& id, const CellValue& value) {
    double** g = grid(id);
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c)
        if (in_basin(r, c)) g[r][c] = value(r, c);
  }
  std::vector<MultilayerLanduseRecord> multilayer_;
};

// --- Snow evaporation ----------------------------------------------------------

TEST_F(RealEt, WithoutSnowGridNothingHappens) {
  add_inputs(1);
  auto m = build();
  fill("pot_transpiration1", constant(3));
  m->compute_snow_evaporation(0, 1, 1, 1, 2021);
  EXPECT_EQ(grid("pot_transpiration1")[4][4], 3);
  EXPECT_EQ(grid("snow_evaporation")[4][4], 0);
  m->release();
}

// Row 4: per column a snow pack, the potentials of the layer and the soil;
// degree-day snow (method 1).
TEST_F(RealEt, SnowEvaporatesAgainstThePotentialsInLayerOrder) {
  add_inputs(1);
  struct Case {
    double snow, transpiration, soil;
    double evaporated, snow_left, transpiration_left, soil_left;
  };
  const std::vector<Case> cases = {
      {5, 3, 1, 4, 1, 0, 0},
      {2, 3, 1, 2, 0, 1, 1},
      {0, 3, 1, 0, 0, 3, 1},
      {3.5, 3, 1, 3.5, 0, 0, 0.5},
      // A potential left at nodata (a cell the potential evapotranspiration
      // did not compute) is no amount: it takes nothing and stays nodata.
      {5, -9999, -9999, 0, 5, -9999, -9999},
      {5, -9999, 1, 1, 4, -9999, 0},
  };
  auto column = [&](int c) -> const Case* {
    return c <= static_cast<int>(cases.size()) ? &cases[static_cast<std::size_t>(c - 1)] : nullptr;
  };
  basin_.add_grid("snowstorage_solid", [&](int r, int c) {
    return r == 4 && column(c) ? column(c)->snow : 0.0;
  });
  auto m = build();
  m->set_snow_grid(grid("snowstorage_solid"));
  m->set_snow_method(1);
  fill("pot_transpiration1", [&](int r, int c) { return r == 4 && column(c) ? column(c)->transpiration : 0.0; });
  fill("potential_evaporation", [&](int r, int c) { return r == 4 && column(c) ? column(c)->soil : 0.0; });
  fill("pot_transpiration0", constant(7));
  m->compute_snow_evaporation(0, 1, 1, 1, 2021);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const int c = static_cast<int>(k) + 1;
    const Case& e = cases[k];
    SCOPED_TRACE(c);
    EXPECT_DOUBLE_EQ(grid("snow_evaporation")[4][c], e.evaporated);
    EXPECT_DOUBLE_EQ(grid("snowstorage_solid")[4][c], e.snow_left);
    EXPECT_DOUBLE_EQ(grid("pot_transpiration1")[4][c], e.transpiration_left);
    EXPECT_DOUBLE_EQ(grid("potential_evaporation")[4][c], e.soil_left);
    if (e.transpiration < 0) continue;
    // The snow loses exactly what the potentials lose.
    EXPECT_DOUBLE_EQ(e.snow - grid("snowstorage_solid")[4][c],
                     e.transpiration + e.soil - grid("pot_transpiration1")[4][c] -
                         grid("potential_evaporation")[4][c]);
    EXPECT_EQ(grid("pot_transpiration0")[4][c], 7);  // layer 0 stays
  }
  m->release();
}

TEST_F(RealEt, EnergyBalanceSnowMethodsOnlyClearThePotentials) {
  add_inputs(1);
  basin_.add_grid("snowstorage_solid", [](int, int c) { return c <= 5 ? 5.0 : 0.0; });
  auto m = build();
  m->set_snow_grid(grid("snowstorage_solid"));
  m->set_snow_method(5);
  fill("pot_transpiration1", constant(3));
  fill("potential_evaporation", constant(1));
  m->compute_snow_evaporation(0, 1, 1, 1, 2021);
  EXPECT_EQ(grid("pot_transpiration1")[4][2], 0);
  EXPECT_EQ(grid("potential_evaporation")[4][2], 0);
  EXPECT_EQ(grid("snow_evaporation")[4][2], 0);
  EXPECT_EQ(grid("snowstorage_solid")[4][2], 5);
  EXPECT_EQ(grid("pot_transpiration1")[4][7], 3);  // no snow there
  m->release();
}

// The snow-evaporation table reports what the snow lost in the step: with
// an energy-balance method the sublimation (or condensation, negative) that
// the snow model writes into the grid after compute_snow_evaporation, with
// degree-day snow what compute_snow_evaporation took (the later report
// changes nothing).
struct SnowLoss {
  int method;
  double written_by_snow_model, reported;
};

class SnowEvaporationTable : public RealEt, public ::testing::WithParamInterface<SnowLoss> {};

TEST_P(SnowEvaporationTable, HoldsWhatTheSnowLost) {
  const SnowLoss& k = GetParam();
  add_inputs(1);
  basin_.add_grid("snowstorage_solid", constant(5));
  auto m = build();
  m->set_snow_grid(grid("snowstorage_solid"));
  m->set_snow_method(k.method);
  fill("pot_transpiration1", constant(1));
  fill("potential_evaporation", constant(0.5));
  m->compute_snow_evaporation(0, 1, 1, 1, 2021);
  fill("snow_evaporation", constant(k.written_by_snow_model));
  m->report_sublimation(0, 1, 1, 1, 2021);
  EXPECT_NEAR(m->snow_evaporation().table->latest_values().at(1), k.reported, 1e-6);
  m->release();
}

INSTANTIATE_TEST_SUITE_P(SnowMethods, SnowEvaporationTable,
                         ::testing::Values(SnowLoss{5, 0.4, 0.4}, SnowLoss{11, -0.25, -0.25},
                                           SnowLoss{1, 0.4, 1.5}));

// Glacier shares 0.4 (column 1) and 1 (column 2): the glacier part takes
// from its own snow against copies of the potentials.
TEST_F(RealEt, GlacierPartTakesItsOwnSnowWithoutLoweringThePotentials) {
  add_inputs(1);
  basin_.add_grid("snowstorage_solid", constant(2));
  basin_.add_grid("GlacierizedCells", [](int, int c) { return c == 1 ? 0.4 : c == 2 ? 1.0 : 0.0; });
  basin_.add_grid("SnowEvaporation_onGlacier", constant(9));
  basin_.add_grid("TotalSnowStorage_onGlacier", constant(10));
  basin_.add_grid("SolidSnowStorage_onGlacier", constant(10));
  auto m = build();
  m->set_snow_grid(grid("snowstorage_solid"));
  m->set_snow_method(1);
  fill("pot_transpiration1", constant(3));
  fill("potential_evaporation", constant(1));
  m->compute_snow_evaporation(0, 1, 1, 1, 2021);
  // Share 0.4: the part without glacier takes 2 from the transpiration; the
  // glacier part takes what is left of the potentials, 1 + 1.
  EXPECT_EQ(grid("snow_evaporation")[4][1], 2);
  EXPECT_EQ(grid("pot_transpiration1")[4][1], 1);
  EXPECT_EQ(grid("potential_evaporation")[4][1], 1);
  EXPECT_EQ(grid("SnowEvaporation_onGlacier")[4][1], 2);
  EXPECT_EQ(grid("SolidSnowStorage_onGlacier")[4][1], 8);
  // Share 1: only the glacier part, the potentials stay.
  EXPECT_EQ(grid("snow_evaporation")[4][2], 0);
  EXPECT_EQ(grid("snowstorage_solid")[4][2], 2);
  EXPECT_EQ(grid("pot_transpiration1")[4][2], 3);
  EXPECT_EQ(grid("SnowEvaporation_onGlacier")[4][2], 4);
  EXPECT_EQ(grid("SolidSnowStorage_onGlacier")[4][2], 6);
  // No glacier: the glacier sum is 0.
  EXPECT_EQ(grid("SnowEvaporation_onGlacier")[4][5], 0);
  m->release();
}

TEST_F(RealEt, GlacierPartIsSkippedWithoutTheSnowModelsGlacierGrids) {
  add_inputs(1);
  basin_.add_grid("snowstorage_solid", constant(2));
  basin_.add_grid("GlacierizedCells", [](int, int c) { return c == 1 ? 0.4 : c == 2 ? 1.0 : 0.0; });
  auto m = build();
  m->set_snow_grid(grid("snowstorage_solid"));
  fill("pot_transpiration1", constant(3));
  m->compute_snow_evaporation(0, 1, 1, 1, 2021);
  EXPECT_EQ(grid("snow_evaporation")[4][1], 2);
  EXPECT_EQ(grid("snow_evaporation")[4][2], 0);
  EXPECT_EQ(grid("pot_transpiration1")[4][2], 3);
  m->release();
}

// --- Real evapotranspiration around the sub-steps -----------------------------

TEST_F(RealEt, TotalOfLayerZeroAndItsGlacierWeightedTable) {
  add_inputs(2, [](int, int c) { return c == 10 ? kNodata : 1.0; });
  basin_.add_grid("snowstorage_solid", constant(0));
  basin_.add_grid("GlacierizedCells", constant(0.3));
  basin_.add_grid("SnowEvaporation_onGlacier", constant(1));
  basin_.add_grid("TotalSnowStorage_onGlacier", constant(0));
  basin_.add_grid("SolidSnowStorage_onGlacier", constant(0));
  auto m = build();
  m->set_snow_grid(grid("snowstorage_solid"));
  m->set_snow_method(5);  // leaves the glacier sum as the snow model set it
  m->compute_snow_evaporation(0, 1, 1, 1, 2021);

  // Without "interception_evaporation0": snow + soil + the present layers.
  m->run_before_substeps(0, 1, 1, 1, 2021);
  fill("real_evaporation", constant(0.5));
  fill("real_transpiration1", constant(1.0));
  fill("real_transpiration2", constant(0.5));
  fill("snow_evaporation", constant(0.25));
  m->run_after_substeps(0, 1, 1, 1, 2021);
  EXPECT_DOUBLE_EQ(grid("real_transpiration0")[4][4], 2.25);
  EXPECT_DOUBLE_EQ(grid("real_transpiration0")[4][10], 1.75);  // no land use in layer 2

  // With it, at its first appearance; real_transpiration0 = 2 mm and the
  // glacier part's 1 mm give 0.7 x 2 + 0.3 x 1 = 1.7 in table 0.
  basin_.add_grid("interception_evaporation0", constant(0.25));
  m->run_before_substeps(0, 2, 1, 1, 2021);
  fill("real_transpiration2", constant(0.0));
  fill("snow_evaporation", constant(0.0));
  m->run_after_substeps(0, 2, 1, 1, 2021);
  EXPECT_DOUBLE_EQ(grid("real_transpiration0")[4][4], 1.75);  // 0.25 + 0.5 + 1
  fill("real_evaporation", constant(0.75));
  m->run_before_substeps(0, 3, 1, 1, 2021);
  m->run_after_substeps(0, 3, 1, 1, 2021);
  EXPECT_DOUBLE_EQ(grid("real_transpiration0")[4][4], 2.0);
  EXPECT_NEAR(m->real_transpiration(0).table->latest_values().at(1), 1.7, 1e-5);
  // The soil evaporation's table: 0.75 with weight 0.7 and 0 with weight 0.3.
  EXPECT_NEAR(m->real_evaporation().table->latest_values().at(1), 0.525, 1e-5);
  m->release();
}

// The per-layer tables of the real transpiration, zone by zone. The basin's
// zones (columns of a table in the order of the zone codes 4, 9, 12, then
// the whole area): zone 4 has 12 cells, zone 9 11 (3 of them, row 4 columns
// 8 to 10, without a land use in layer 2), zone 12 11 cells, half glacier.
// A cell adds its layer's value with weight 1 - g and 0 with weight g; a
// cell without a land use in the layer adds 0 (whatever its grid holds):
//   layer 1 (2 mm): zones 2, 2, (0.5 x 2) / 1 = 1; whole (24 + 22 + 11) / 34
//   layer 2 (1 mm): zones 1, 8 / 11, 0.5;          whole (12 + 8 + 5.5) / 34
struct TableCase {
  const char* layer;
  std::vector<double> zones_and_whole;
};
const std::vector<TableCase> kLayerTables = {
    {"layer 1", {2, 2, 1, 57.0 / 34}},
    {"layer 2", {1, 8.0 / 11, 0.5, 25.5 / 34}},
};
CellValue layer2_landuse() {
  return [](int r, int c) { return r == 4 && c >= 8 ? kNodata : 1.0; };
}
CellValue half_glacier_in_zone_12() {
  return [](int, int c) { return c <= 3 ? 0.5 : 0.0; };
}

void expect_table(const std::vector<double>& latest, const std::vector<double>& expected) {
  ASSERT_GE(latest.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(latest[i + 1], expected[i], 1e-5) << "column " << i + 1;
  }
}

TEST_F(RealEt, LayerTablesWeighTheGlacierShareAndTakeZeroWithoutLandUse) {
  add_inputs(2, layer2_landuse());
  basin_.add_grid("GlacierizedCells", half_glacier_in_zone_12());
  auto m = build("", "2001");
  m->run_before_substeps(0, 1, 1, 1, 2021);
  fill("real_transpiration1", constant(2));
  fill("real_transpiration2", constant(1));
  fill("real_evaporation", constant(0));
  m->run_after_substeps(0, 1, 1, 1, 2021);
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(kLayerTables[static_cast<std::size_t>(n - 1)].layer);
    expect_table(m->real_transpiration(n).table->latest_values(),
                 kLayerTables[static_cast<std::size_t>(n - 1)].zones_and_whole);
  }
  m->release();
}

// --- TOPMODEL: real evapotranspiration from the relative soil moisture --------

class RealEtTopmodel : public RealEt {
 protected:
  // Row 4, one case per column; one layer.
  struct Case {
    double theta, capacity, transpiration, soil;
    double taken, theta_left;
  };
  void check(const std::vector<Case>& cases, bool lakes = false,
             const std::function<void()>& also = {}) {
    auto of = [&cases](double Case::*field, double other) -> CellValue {
      return [&cases, field, other](int r, int c) {
        return r == 4 && c <= static_cast<int>(cases.size())
                   ? cases[static_cast<std::size_t>(c - 1)].*field
                   : other;
      };
    };
    basin_.add_grid("soil_storage", of(&Case::theta, 0.5));
    basin_.add_grid("available_soil_moisture", of(&Case::capacity, 100));
    auto m = build(lakes ? "1\n1\n0.08\n0.001\n" : "");
    if (lakes) m->init_lake_model("[lake_model]");
    m->bind_soil_moisture_grids();
    fill("pot_transpiration1", of(&Case::transpiration, 0));
    fill("potential_evaporation", of(&Case::soil, 0));
    m->compute_real_et(0, 1, 1, 1, 2021);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const int c = static_cast<int>(k) + 1;
      SCOPED_TRACE(c);
      EXPECT_NEAR(grid("real_transpiration1")[4][c], cases[k].taken, 1e-12);
      EXPECT_NEAR(grid("soil_storage")[4][c], cases[k].theta_left, 1e-12);
      EXPECT_NEAR(grid("real_transpiration0")[4][c],
                  grid("real_transpiration1")[4][c] + grid("real_evaporation")[4][c], 1e-12);
    }
    if (also) also();
    m->release();
  }
};

TEST_F(RealEtTopmodel, DryAndExhaustedSoils) {
  add_inputs(1);
  check({
      {0.3, 100, 2, 0, 1, 0.29},    // theta < 0.6 halves the demand
      {0.7, 1, 2, 0, 0.7, 0},       // the soil gives what it holds
      {0.7, 100, 2, 1, 2, 0.67},    // then the soil evaporation
      {0.7, 0, 2, 1, 0, 0.7},       // no capacity: nothing from the soil
      {0.7, -5, 2, 1, 0, 0.7},
  });
}

TEST_F(RealEtTopmodel, PondOfALakeCellGoesFirst) {
  add_inputs(1);
  basin_.add_grid("lake_codes", [](int r, int c) { return r == 4 && c == 1 ? 1.0 : kNodata; });
  basin_.add_grid("ponding_storage", [](int r, int c) { return r == 4 && c == 1 ? 3.0 : 0.0; });
  // The 2 mm come from the pond (3 -> 1); the soil evaporation then from
  // the soil, the pond being no longer above 1 mm.
  check({{0.7, 100, 2, 1, 2, 0.69}}, true, [&] {
    EXPECT_DOUBLE_EQ(grid("ponding_storage")[4][1], 1);
    EXPECT_DOUBLE_EQ(grid("pot_transpiration1")[4][1], 0);
    EXPECT_DOUBLE_EQ(grid("real_evaporation")[4][1], 1);
  });
}

TEST_F(RealEtTopmodel, SoilEvaporatesOncePerCellWithTwoLayers) {
  add_inputs(2);
  basin_.add_grid("soil_storage", constant(0.8));
  basin_.add_grid("available_soil_moisture", constant(100));
  auto m = build();
  m->bind_soil_moisture_grids();
  fill("pot_transpiration1", constant(1));
  fill("pot_transpiration2", constant(1));
  fill("potential_evaporation", constant(2));
  m->compute_real_et(0, 1, 1, 1, 2021);
  EXPECT_DOUBLE_EQ(grid("real_evaporation")[4][4], 2);
  EXPECT_NEAR(grid("soil_storage")[4][4], 0.8 - 4 / 100.0, 1e-12);
  EXPECT_DOUBLE_EQ(grid("real_transpiration0")[4][4], 4);
  m->release();
}

// The same tables from the TOPMODEL real evapotranspiration: a moist soil
// (0.8 of 100 mm) gives each layer its whole potential (2 and 1 mm) and the
// soil evaporation its 0.5 mm; tables as in the Richards case. Soil
// evaporation: zones 0.5, 0.5, 0.25; whole (6 + 5.5 + 2.75) / 34. Layer 0
// (1 + 2 + 0.5 = 3.5 mm, 2.5 mm without layer 2): zone 9
// (8 x 3.5 + 3 x 2.5) / 11, zone 12 1.75, whole (42 + 35.5 + 19.25) / 34.
TEST_F(RealEtTopmodel, TablesWeighTheGlacierShareAndTakeZeroWithoutLandUse) {
  add_inputs(2, layer2_landuse());
  basin_.add_grid("GlacierizedCells", half_glacier_in_zone_12());
  basin_.add_grid("soil_storage", constant(0.8));
  basin_.add_grid("available_soil_moisture", constant(100));
  auto m = build("", "2001");
  m->bind_soil_moisture_grids();
  fill("pot_transpiration1", constant(2));
  fill("pot_transpiration2", constant(1));
  fill("potential_evaporation", constant(0.5));
  m->compute_real_et(0, 1, 1, 1, 2021);
  EXPECT_NEAR(grid("soil_storage")[4][4], 0.8 - 3.5 / 100, 1e-12);
  EXPECT_NEAR(grid("soil_storage")[4][9], 0.8 - 2.5 / 100, 1e-12);
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(kLayerTables[static_cast<std::size_t>(n - 1)].layer);
    expect_table(m->real_transpiration(n).table->latest_values(),
                 kLayerTables[static_cast<std::size_t>(n - 1)].zones_and_whole);
  }
  expect_table(m->real_evaporation().table->latest_values(), {0.5, 0.5, 0.25, 14.25 / 34});
  expect_table(m->real_transpiration(0).table->latest_values(),
               {3.5, 35.5 / 11, 1.75, 96.75 / 34});
  m->release();
}

TEST_F(RealEtTopmodel, WholeGlacierCellsKeepTheirValues) {
  add_inputs(1);
  basin_.add_grid("soil_storage", constant(0.8));
  basin_.add_grid("available_soil_moisture", constant(100));
  basin_.add_grid("GlacierizedCells", [](int, int c) { return c == 1 ? 1.0 : 0.0; });
  auto m = build();
  m->bind_soil_moisture_grids();
  fill("pot_transpiration1", constant(1));
  m->compute_real_et(0, 1, 1, 1, 2021);
  EXPECT_DOUBLE_EQ(grid("soil_storage")[4][1], 0.8);
  EXPECT_DOUBLE_EQ(grid("real_transpiration1")[4][1], 0);
  EXPECT_DOUBLE_EQ(grid("real_transpiration1")[4][2], 1);
  m->release();
}

}  // namespace
