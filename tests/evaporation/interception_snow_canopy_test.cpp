// Snow canopy of the interception model on the submodel fixture, with the
// snow model's grids registered by the test: the section lines and their
// errors, the grids and tables and the pool entries they take, the water
// balance of the canopy on forest and open cells, the shortwave unit of a
// daily step against the melt formula, the canopy energy balance with and
// without snow below, the ageing of canopy snow and the temperature stack.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "evaporation/interception_model.h"
#include "framework/grid_pool.h"
#include "framework/tracer_info.h"
#include "framework/zone_statistics.h"
#include "support/submodel_fixture.h"

namespace {

constexpr double kNodata = SubmodelBasin::kNodata;
constexpr double kZeroCelsius = 273.16;
using CellValue = std::function<double(int, int)>;

CellValue constant(double v) {
  return [v](int, int) { return v; };
}

// A value per column of row 4 (all ten columns lie in the basin), `other`
// elsewhere.
CellValue by_column(std::vector<double> values, double other = 0.0) {
  return [values, other](int r, int c) {
    return r == 4 && c <= static_cast<int>(values.size()) ? values[static_cast<std::size_t>(c - 1)]
                                                          : other;
  };
}

// The lines of "[interception_model]" for a snow canopy method.
struct CanopySection {
  std::string step = "60";
  std::string method = "21";
  std::string readgrid = "0";
  std::string min_lai = "1.0";
  std::string min_roughness = "0.5";
  std::string scaling = "1.0";
  std::string load_write_code = "0";
  bool balance_lines = true;  // written for methods 31 and 32

  std::string text() const {
    std::string s = "1 # switch\n" + step + " # step\n" + method + " # method\n" +
                    "tf.asc\n0\ntf.stat 1001\nei.asc\n0\nei.stat 1001\nsi.asc\n0\nsi.stat 1001\n" +
                    "0.2 # thickness\n" + readgrid + " # readgrid\n";
    for (const char* g :
         {"sct", "scrh", "scrad", "scw", "load", "age", "alb", "subl", "solid", "liquid"}) {
      s += std::string(g) + ".asc\n" + (std::string(g) == "load" ? load_write_code : "0") +
           "\n" + g + ".stat 1001\n";
    }
    s += min_lai + " # minimum LAI\n" + min_roughness + " # minimum z0\n" + scaling +
         " # LAI scaling\n";
    if (balance_lines && method.front() == '3') {
      for (const char* g : {"ceb", "cebt", "cebto", "cebd"}) {
        s += std::string(g) + ".asc\n0\n" + g + ".stat 1001\n";
      }
    }
    return s;
  }
};

// Forcing per cell; the snow model's grids only where `snow_model` is set.
struct Forcing {
  CellValue lai = constant(4.0);
  CellValue roughness = constant(1.0);
  CellValue precipitation = constant(0.0);
  CellValue temperature = constant(-5.0);
  CellValue radiation = constant(100.0);  // Wh/m2 per step
  CellValue wind = constant(2.0);
  CellValue humidity = constant(0.8);
  CellValue cloudiness = constant(0.5);
  CellValue snow_total = constant(10.0);
  bool snow_model = true;
};

class SnowCanopy : public SubmodelFixture {
 protected:
  // One layer with no coverage: the bucket passes its whole input, so the
  // layer-0 throughfall is the water that left the canopy.
  void add_inputs(const Forcing& f) {
    basin_.add_grid("landuse1", constant(1));
    basin_.add_grid("leaf_area_index1", f.lai);
    basin_.add_grid("vegetation_coverage_degree1", constant(0));
    basin_.add_grid("RoughnessLength1", f.roughness);
    basin_.add_grid("SurfaceCanopyResistance1", constant(80));
    basin_.add_grid("SurfaceIntercepResistance1", constant(20));
    for (int l = 0; l <= 1; ++l) {
      const std::string n = std::to_string(l);
      basin_.add_grid("pot_transpiration" + n, constant(0));
      basin_.add_grid("potential_InterceptionEvap" + n, constant(0));
      basin_.add_grid("real_transpiration" + n, constant(0));
    }
    basin_.add_grid("precipitation", f.precipitation);
    basin_.add_grid("temperature", f.temperature);
    basin_.add_grid("AspectCorrectedGlobalRadiation", f.radiation);
    basin_.add_grid("wind_speed", f.wind);
    basin_.add_grid("air_humidity", f.humidity);
    basin_.add_grid("cloudiness", f.cloudiness);
    if (f.snow_model) {
      basin_.add_grid("albedo", constant(0.8));
      basin_.add_grid("snow_storage_total", f.snow_total);
      basin_.add_grid("surftemp", constant(270.0));
    }
  }
  std::unique_ptr<interception_model> build(const CanopySection& s, int expected = 0) {
    basin_.set_section("interception_model", s.text());
    basin_.write_control_file();
    int code = -1;
    console_.str("");
    auto m = std::make_unique<interception_model>(basin_.context(), code);
    EXPECT_EQ(code, expected) << console_.str();
    // The snow model's rain/snow split: all snow at or below -1 deg C, all
    // rain above 1 deg C.
    if (code == 0) m->set_rain_snow_split(0.0, 1.0);
    return m;
  }
  double** grid(const std::string& id) { return basin_.grid(id); }
  double at(const std::string& id, int r = 4, int c = 1) { return grid(id)[r][c]; }
  void set(const std::string& id, const CellValue& v) {
    double** g = grid(id);
    for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
      for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
        if (basin_.in_basin(r, c)) g[r][c] = v(r, c);
      }
    }
  }
};

// --- Set-up -------------------------------------------------------------------

TEST_F(SnowCanopy, GridsTakeTheLowestFreeEntriesAndTablesCarryTheirNames) {
  add_inputs(Forcing{});
  // A grid of another module right behind the interception grids: the
  // canopy grids go around it.
  const int first = lowest_free_pool_index(basin_.pool());
  for (int k = 0; k < 8; ++k) basin_.add_grid("spare" + std::to_string(k), constant(0));
  for (int k = 0; k < 7; ++k) basin_.pool()[first + k].identifier.clear();
  const int blocked = first + 7;
  ASSERT_EQ(basin_.pool()[blocked].identifier, "spare7");

  CanopySection s;
  s.method = "31";
  auto m = build(s);
  ASSERT_TRUE(m->has_canopy_balance());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Snow_canopy_load", "load.asc"},
      {"Snow_canopy_albedo", "alb.asc"},
      {"Snow_canopy_age", "age.asc"},
      {"Snow_canopy_sublim", "subl.asc"},
      {"Snow_canopy_unload_solid", "solid.asc"},
      {"Snow_canopy_unload_liquid", "liquid.asc"},
      {"Snow_canopy_temperature", "sct.asc"},
      {"Snow_canopy_rh", "scrh.asc"},
      {"Snow_canopy_rad", "scrad.asc"},
      {"Snow_canopy_wind", "scw.asc"},
      {"Snow_canopy_IR_radiation", "SCN_IR"},
      {"Canopy_Energy_balance", "ceb.asc"},
      {"CEB_Canopy_Temperature", "cebt.asc"},
      {"CEB_Canopy_Temperature_Old", "cebto.asc"},
      {"CEB_DUMMY", "cebd.asc"}};
  // Six interception grids at first..first+5, the load at first+6, then
  // the entry of the other module is skipped.
  int index = first + 6;
  for (const auto& [identifier, file] : expected) {
    if (index == blocked) ++index;
    SCOPED_TRACE(identifier);
    EXPECT_EQ(basin_.pool()[index].identifier, identifier);
    EXPECT_EQ(basin_.pool()[index].file_name, file);
    ++index;
  }
  EXPECT_EQ(basin_.pool()[blocked].identifier, "spare7");
  EXPECT_EQ(basin_.pool()[first + 17].write_mode, write_code::kNotWritten);  // long-wave

  // Fourteen tables, each with its name in its header; none for the
  // long-wave grid.
  const std::vector<std::pair<canopy_grid, std::string>> tables = {
      {canopy_grid::load, "SCN_LOAD_in_mm"},
      {canopy_grid::age, "SCN_AGE_Number_of_time_steps_per_day"},
      {canopy_grid::albedo, "SCN_ALBEDO_Dimensionless"},
      {canopy_grid::sublimation, "SCN_SUBLIMATION_mm_per_time_step"},
      {canopy_grid::unload_solid, "SCN_SNOW_Throughfall_mm_per_time_step"},
      {canopy_grid::unload_liquid, "SCN_Output_rain_mm_per_time_step"},
      {canopy_grid::temperature, "SCN_sub-canopy_temperature"},
      {canopy_grid::humidity, "SCN_sub-canopy_relative_humidity"},
      {canopy_grid::radiation, "SCN_sub-canopy_shortwave_radiation"},
      {canopy_grid::wind, "SCN_sub-canopy_windspeed"},
      {canopy_grid::energy_balance, "CEB_canopy_energy_balance"},
      {canopy_grid::canopy_temperature, "CEB_canopy_temperature"},
      {canopy_grid::canopy_temperature_old, "CEB_canopy_temperature_old"},
      {canopy_grid::temperature_difference, "CEB_dummy"}};
  m->flush_buffers();
  for (const auto& [g, name] : tables) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(m->canopy(g).table);
    std::ifstream f(m->canopy(g).table->file_name());
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find(name), std::string::npos) << text.str();
  }
  EXPECT_FALSE(m->canopy(canopy_grid::longwave).table);

  // Start values: albedo 0.2, the rest 0, nodata outside the basin.
  EXPECT_EQ(at("Snow_canopy_albedo", 4, 5), 0.2);
  EXPECT_EQ(at("Snow_canopy_load", 4, 5), 0.0);
  EXPECT_EQ(at("CEB_Canopy_Temperature_Old", 4, 5), 0.0);
  EXPECT_EQ(at("Snow_canopy_albedo", 3, 5), kNodata);
  m->release();
  EXPECT_EQ(basin_.pool()[first + 6].identifier, "");
}

TEST_F(SnowCanopy, WithoutEnergyBalanceElevenGridsAndTenTables) {
  Forcing f;
  f.snow_model = false;  // methods 21 and 22 need nothing of the snow model
  add_inputs(f);
  const int first = lowest_free_pool_index(basin_.pool());
  CanopySection s;
  s.method = "22";
  auto m = build(s);
  EXPECT_EQ(lowest_free_pool_index(basin_.pool()), first + 6 + 11);
  EXPECT_EQ(basin_.pool()[first + 16].identifier, "Snow_canopy_IR_radiation");
  EXPECT_FALSE(m->canopy(canopy_grid::energy_balance).table);
  EXPECT_TRUE(m->canopy(canopy_grid::wind).table);
  EXPECT_DOUBLE_EQ(m->min_canopy_lai(), 1.0);
  EXPECT_DOUBLE_EQ(m->min_canopy_roughness(), 0.5);
  m->release();
}

TEST_F(SnowCanopy, BadInputStopsWithItsCode) {
  Forcing f;
  f.snow_model = false;
  add_inputs(f);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void(CanopySection&)> edit;
    int code;
    const char* text;
  };
  // The three snow model grids are added one by one: each run fails on the
  // first one still missing.
  const std::vector<Case> cases = {
      {"no albedo", [] {}, [](CanopySection& s) { s.method = "31"; }, 1160,
       "Albedo not available in advanced snow interception model with canopy energy "
       "balance (should be available when an extended snow model is used)"},
      {"no total snow storage", [this] { basin_.add_grid("albedo", constant(0.7)); },
       [](CanopySection& s) { s.method = "32"; }, 1160,
       "total snow storage not available in advanced snow interception model with canopy "
       "energy balance (use any snow model to have this grid been created for you)"},
      {"no surface temperature", [this] { basin_.add_grid("snow_storage_total", constant(1)); },
       [](CanopySection& s) { s.method = "31"; }, 1160,
       "snow surface temperatur not available in advanced snow interception model with "
       "canopy energy balance (in snow model, an energy balance approach should be used)"},
      {"minimum LAI not a number", [] {}, [](CanopySection& s) { s.min_lai = "low"; }, 17,
       "minimum LAI value above which the snow canopy model will be started for"},
      {"energy balance lines missing", [this] { basin_.add_grid("surftemp", constant(270)); },
       [](CanopySection& s) {
         s.method = "31";
         s.balance_lines = false;
       },
       17, "name canopy energy balance grid for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const int free_before = lowest_free_pool_index(basin_.pool());
    CanopySection s;
    c.edit(s);
    auto m = build(s, c.code);
    EXPECT_NE(console_.str().find(c.text), std::string::npos) << console_.str();
    EXPECT_EQ(lowest_free_pool_index(basin_.pool()), free_before);
  }

  // A full pool: room for the interception grids and two canopy grids.
  int filled = 0;
  while (lowest_free_pool_index(basin_.pool()) < grid_pool_table::kFullIndex - 8) {
    basin_.add_grid("filler" + std::to_string(++filled), constant(0));
  }
  build(CanopySection{}, 12);
  EXPECT_NE(console_.str().find("no free grid left1000"), std::string::npos) << console_.str();
}

// --- Step ---------------------------------------------------------------------

// Canopy mass balance on every cell of row 4 and every step: precipitation =
// snow unloaded + liquid output + change of the load + sublimation; the
// liquid output is what the bucket receives.
class SnowCanopyBalance : public SnowCanopy, public ::testing::WithParamInterface<const char*> {};

TEST_P(SnowCanopyBalance, HoldsForSnowRainMeltAndNoPrecipitation) {
  // Columns: 1 snowfall, 2 rain, 3 melt of an old load, 4 no precipitation,
  // 5 inside the rain/snow transition, 6 warm snow on a load, 7 open cell
  // (leaf area below the minimum), 8 open cell that still holds a load,
  // 9 heavy snowfall, 10 forest at the roughness minimum (open).
  Forcing f;
  f.lai = by_column({3, 4, 4, 4, 2.5, 5, 0.5, 0.8, 6, 4}, 4);
  f.roughness = by_column({1, 1, 1, 1, 1, 1, 1, 1, 1, 0.5}, 1);
  f.precipitation = by_column({4, 3, 0, 0, 2, 1, 4, 1, 12, 2});
  f.temperature = by_column({-5, 6, 4, -4, 0.3, 1.5, -5, -2, -8, -3});
  f.radiation = by_column({50, 300, 500, 0, 200, 400, 100, 100, 20, 80});
  f.snow_total = by_column({10, 0, 5, 0, 2, 3, 10, 0, 30, 4});
  add_inputs(f);
  CanopySection s;
  s.method = GetParam();
  auto m = build(s);
  set("Snow_canopy_load", by_column({0, 1, 5, 2, 0, 3, 0, 3, 0, 0}));

  for (int hour = 1; hour <= 6; ++hour) {
    std::vector<double> old_load(11);
    for (int c = 1; c <= 10; ++c)
      old_load[static_cast<std::size_t>(c)] = at("Snow_canopy_load", 4, c);
    m->run_timestep(0, hour, 3, 1, 2021);
    for (int c = 1; c <= 10; ++c) {
      SCOPED_TRACE("hour " + std::to_string(hour) + " column " + std::to_string(c));
      const double p = grid("precipitation")[4][c];
      const double solid = at("Snow_canopy_unload_solid", 4, c);
      const double liquid = at("Snow_canopy_unload_liquid", 4, c);
      const double load = at("Snow_canopy_load", 4, c);
      const double sublimation = at("Snow_canopy_sublim", 4, c);
      EXPECT_NEAR(p, solid + liquid + (load - old_load[static_cast<std::size_t>(c)]) + sublimation,
                  1e-12);
      EXPECT_GE(load, 0);
      EXPECT_GE(solid, 0);
      EXPECT_EQ(at("throughfall0", 4, c), liquid);
    }
    // Open cells pass the whole precipitation, rain and snow, to the bucket.
    for (int c : {7, 8, 10}) {
      EXPECT_EQ(at("Snow_canopy_unload_liquid", 4, c), grid("precipitation")[4][c]);
      EXPECT_EQ(at("Snow_canopy_IR_radiation", 4, c), 0);
      EXPECT_EQ(at("Snow_canopy_load", 4, c), 0);
    }
  }
  // Snow was held on the forest cells and left by melt on the warm ones.
  EXPECT_GT(at("Snow_canopy_load", 4, 1), 0);
  EXPECT_GT(at("Snow_canopy_load", 4, 9), at("Snow_canopy_load", 4, 1));
  EXPECT_LT(at("Snow_canopy_load", 4, 3), 5);
  m->release();
}

INSTANTIATE_TEST_SUITE_P(Methods, SnowCanopyBalance, ::testing::Values("21", "22", "31", "32"));

TEST_F(SnowCanopy, OpenBranchAtTheMinimaAndCanopyJustAbove) {
  // Column 1: leaf area exactly at the minimum (open); 2: just above
  // (canopy); 3: roughness exactly at the minimum (open); 4: leaf area
  // below the minimum (open). Three quarters of the precipitation is snow.
  Forcing f;
  f.lai = by_column({2.0, 2.000001, 3.0, 1.0}, 3);
  f.roughness = by_column({1.0, 1.0, 0.5, 1.0}, 1);
  f.precipitation = constant(3.0);
  f.temperature = constant(-0.5);
  f.radiation = constant(90);
  f.wind = constant(3);
  f.humidity = constant(0.7);
  add_inputs(f);
  CanopySection s;
  s.method = "31";
  s.min_lai = "2.0";
  auto m = build(s);
  m->run_timestep(0, 10, 3, 1, 2021);
  for (int c : {1, 3, 4}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(at("Snow_canopy_unload_liquid", 4, c), 3.0);
    EXPECT_EQ(at("throughfall0", 4, c), 3.0);
    EXPECT_EQ(at("Snow_canopy_unload_solid", 4, c), 0);
    EXPECT_EQ(at("Snow_canopy_IR_radiation", 4, c), 0);
    EXPECT_EQ(at("Snow_canopy_temperature", 4, c), -0.5);
    EXPECT_EQ(at("Snow_canopy_rh", 4, c), 0.7);
    EXPECT_EQ(at("Snow_canopy_rad", 4, c), 90);
    EXPECT_EQ(at("Snow_canopy_wind", 4, c), 3);
    EXPECT_EQ(at("Snow_canopy_albedo", 4, c), 0.2);
    EXPECT_EQ(at("Snow_canopy_age", 4, c), 0);
    EXPECT_EQ(at("Canopy_Energy_balance", 4, c), 0);
    EXPECT_EQ(at("CEB_Canopy_Temperature", 4, c), -0.5 + 273.15);
  }
  // Just above the minimum the canopy runs: it holds snow, lets less
  // through and changes the weather below it.
  EXPECT_LT(at("Snow_canopy_unload_liquid", 4, 2), 3.0);
  EXPECT_GT(at("Snow_canopy_load", 4, 2), 0);
  EXPECT_GT(at("Snow_canopy_IR_radiation", 4, 2), 0);
  EXPECT_LT(at("Snow_canopy_wind", 4, 2), 3);
  EXPECT_LT(at("Snow_canopy_rad", 4, 2), 90);
  EXPECT_GT(at("Snow_canopy_rh", 4, 2), 0.7);
  m->release();
}

// Where the glacier covers the whole cell the canopy does not run: the
// weather below it is the open air of each step (never a value of the
// set-up or of the step before), and no snow comes down from crowns. A
// cell partly glacierized runs its canopy over the ice-free part.
TEST_F(SnowCanopy, WhollyGlacierizedCellsGetTheOpenAirOfEachStep) {
  Forcing f;
  f.precipitation = constant(2.0);
  add_inputs(f);
  basin_.add_grid("GlacierizedCells", by_column({1.0, 1.2, 0.5}, 0.0));
  auto m = build(CanopySection{});
  struct Weather {
    double temperature, humidity, radiation, wind;
  } steps[] = {{-4.25, 0.85, 120, 2.5}, {-1.5, 0.6, 40, 4.0}};
  int hour = 10;
  for (const Weather& w : steps) {
    SCOPED_TRACE(w.temperature);
    set("temperature", constant(w.temperature));
    set("air_humidity", constant(w.humidity));
    set("AspectCorrectedGlobalRadiation", constant(w.radiation));
    set("wind_speed", constant(w.wind));
    m->run_timestep(0, hour++, 3, 1, 2021);
    for (int c : {1, 2}) {
      SCOPED_TRACE(c);
      EXPECT_EQ(at("Snow_canopy_temperature", 4, c), w.temperature);
      EXPECT_EQ(at("Snow_canopy_rh", 4, c), w.humidity);
      EXPECT_EQ(at("Snow_canopy_rad", 4, c), w.radiation);
      EXPECT_EQ(at("Snow_canopy_wind", 4, c), w.wind);
      EXPECT_EQ(at("Snow_canopy_IR_radiation", 4, c), 0);
      EXPECT_EQ(at("Snow_canopy_unload_solid", 4, c), 0);
      EXPECT_EQ(at("throughfall0", 4, c), 2.0);
    }
    // The ice-free half of column 3 is forest: the crowns change its weather.
    EXPECT_LT(at("Snow_canopy_wind", 4, 3), w.wind);
    EXPECT_GT(at("Snow_canopy_load", 4, 3), 0);
  }
  m->release();
}

// The crowns' tracer: a tracer that stays behind evaporating water keeps
// its mass through interception, sublimation, drip and unload: per cell the
// input c·P over the steps equals what the crowns hold and what left with
// the water they let down (throughfall and solid unload, at the
// interception's outflow concentration), with an input concentration that
// changes from step to step. A tracer that leaves with the water, at one
// input concentration, leaves the crowns at that concentration.
TEST_F(SnowCanopy, TracersOfTheSnowHeldInTheCrownsAreKept) {
  Forcing f;
  f.precipitation = constant(3.0);
  f.humidity = constant(0.5);
  add_inputs(f);
  basin_.add_grid("concflux_tracer_1_input", constant(2.0));
  basin_.add_grid("concflux_tracer_2_input", constant(6.0));
  std::vector<TracerInfo> tracers(3);
  for (std::size_t t = 1; t <= 2; ++t) {
    tracers[t].name = t == 1 ? "cl_" : "o18";
    tracers[t].max_conc = 1000;
    tracers[t].path = basin_.directory() + "/out/";
    tracers[t].statext = "stat";
    tracers[t].gridext = "asc";
  }
  tracers[2].evaporating = 1;
  CanopySection s;
  s.method = "22";
  auto m = build(s);
  int code = -1;
  m->init_tracers(code, 2, tracers.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  double** outflow = m->flux_grid(1);
  double** heavy = m->flux_grid(2);
  // Cold steps catch snow and sublimate it, warm ones melt the load, the
  // last ones catch snow again.
  const std::vector<double> temperatures = {-5, -5, -8, 3, 5, -4, -6};
  const std::vector<double> concentrations = {2, 5, 1, 7, 3, 4, 9};
  double sublimation = 0, unloaded = 0, dripped = 0, input_mass = 0, left = 0;
  for (std::size_t k = 0; k < temperatures.size(); ++k) {
    set("temperature", constant(temperatures[k]));
    set("concflux_tracer_1_input", constant(concentrations[k]));
    m->run_timestep(0, static_cast<int>(k) + 1, 3, 1, 2021);
    input_mass += concentrations[k] * 3.0;
    const double tf = at("throughfall0");
    const double solid = at("Snow_canopy_unload_solid");
    left += outflow[4][1] * (tf + solid);
    EXPECT_NEAR(heavy[4][1], 6.0, 1e-12) << k;
    sublimation += at("Snow_canopy_sublim");
    unloaded += solid;
    dripped += at("Snow_canopy_unload_liquid") - (temperatures[k] > 1 ? 3.0 : 0.0);
    EXPECT_NEAR(input_mass, m->canopy_tracer(1)[4][1] + m->concentration_grid(1)[4][1] + left,
                1e-12 * input_mass)
        << k;
  }
  EXPECT_GT(sublimation, 0.01);
  EXPECT_GT(unloaded, 1.0);
  EXPECT_GT(dripped, 0.01);
  EXPECT_GT(m->canopy_tracer(1)[4][1], 0.0);  // the load left at the end holds its tracer
  m->release_tracers();
  m->release();
}

// A step without precipitation still ages the canopy snow by the step
// length in days, hourly and daily.
class SnowCanopyAgeing : public SnowCanopy, public ::testing::WithParamInterface<int> {};

TEST_P(SnowCanopyAgeing, AgesByTheStepLengthWithoutPrecipitation) {
  const int step = GetParam();
  Forcing f;
  f.temperature = constant(-6);
  f.radiation = constant(0);
  f.humidity = constant(0.95);
  add_inputs(f);
  CanopySection s;
  s.step = std::to_string(step);
  auto m = build(s);
  set("Snow_canopy_load", constant(8));
  set("Snow_canopy_age", constant(0.5));
  set("Snow_canopy_albedo", constant(0.7));
  m->run_timestep(0, step == 60 ? 5 : 0, 3, 1, 2021);
  EXPECT_GT(at("Snow_canopy_load"), 0);
  EXPECT_NEAR(at("Snow_canopy_age"), 0.5 + step / 1440.0, 1e-12);
  // Cold decay towards 0.1: 0.1 + 0.6 exp(-0.1 days).
  EXPECT_NEAR(at("Snow_canopy_albedo"), 0.1 + 0.6 * std::exp(-0.1 * step / 1440.0), 1e-12);
  EXPECT_EQ(at("Snow_canopy_unload_liquid"), 0);
  m->release();
}

INSTANTIATE_TEST_SUITE_P(Steps, SnowCanopyAgeing, ::testing::Values(60, 1440));

TEST_F(SnowCanopy, DailyRadiationReachesTheCanopyInWattsPerSquareMetre) {
  // A daily step with 6000 Wh/m2 is 250 W/m2. A warm canopy with a large
  // load and no precipitation melts by the index formula on the radiation
  // below the canopy, 250 exp(-0.41 LAI); a third of the melt drips.
  Forcing f;
  f.lai = constant(4);
  f.temperature = constant(2);
  f.radiation = constant(6000);
  add_inputs(f);
  CanopySection s;
  s.step = "1440";
  s.method = "31";
  auto m = build(s);
  set("Snow_canopy_load", constant(60));
  set("Snow_canopy_age", constant(1));
  set("Snow_canopy_albedo", constant(0.6));
  m->run_timestep(0, 0, 3, 1, 2021);
  const double below = 250 * std::exp(-0.41 * 4);
  const double t_below = at("Snow_canopy_temperature");  // deg C
  const double albedo = at("Snow_canopy_albedo");
  ASSERT_GT(at("Snow_canopy_load"), 0);
  ASSERT_GT(t_below, 0);
  const double drip = (0.025 * t_below + 0.005 * (1 - albedo) * below) * 24;
  EXPECT_NEAR(at("Snow_canopy_unload_liquid"), drip, 1e-9);
  // The grid keeps the unit of its input.
  EXPECT_NEAR(at("Snow_canopy_rad"), 6000 * std::exp(-0.41 * 4), 1e-9);
  m->release();
}

TEST_F(SnowCanopy, EnergyBalanceOnlyWithSnowBelowTheCanopy) {
  Forcing f;
  f.temperature = constant(-3);
  f.radiation = constant(150);
  f.snow_total = by_column({0, 5}, 0);
  add_inputs(f);
  CanopySection s;
  s.method = "31";
  auto m = build(s);
  for (int hour = 11; hour <= 12; ++hour) {
    m->run_timestep(0, hour, 3, 1, 2021);
    SCOPED_TRACE(hour);
    // No snow below: no balance; the canopy takes the below-canopy air
    // temperature in K, which differs from the air above.
    const double t_below = at("Snow_canopy_temperature", 4, 1) + kZeroCelsius;
    EXPECT_NE(at("Snow_canopy_temperature", 4, 1), -3.0);
    EXPECT_EQ(at("Canopy_Energy_balance", 4, 1), 0);
    EXPECT_NEAR(at("CEB_Canopy_Temperature", 4, 1), t_below, 1e-9);
    EXPECT_NEAR(at("CEB_Canopy_Temperature_Old", 4, 1), t_below, 1e-9);
    EXPECT_EQ(at("CEB_DUMMY", 4, 1), 0);
    // Snow below: the canopy temperature solves the balance.
    const double tc = at("CEB_Canopy_Temperature", 4, 2);
    const double residual = at("Canopy_Energy_balance", 4, 2);
    // 666 is the solver's "no root found"; the balance must close.
    EXPECT_NE(residual, 666);
    EXPECT_LT(std::abs(residual), 1) << residual;
    EXPECT_GT(tc, 240);
    EXPECT_LT(tc, 350);
    EXPECT_EQ(at("CEB_Canopy_Temperature_Old", 4, 2), tc);
    EXPECT_NEAR(at("CEB_DUMMY", 4, 2), tc - (-3 + kZeroCelsius), 1e-9);
  }
  m->release();
}

TEST_F(SnowCanopy, TemperatureStackTakesEveryNewStepTime) {
  Forcing f;
  double temperature = 0;
  f.temperature = [&temperature](int, int) { return temperature; };
  add_inputs(f);
  CanopySection s;
  s.step = "15";
  auto m = build(s);
  ASSERT_EQ(m->temperature_stack()->capacity(), 96);
  // Four quarter hours of one hour push four grids; the mean of a cell is
  // that of the four temperatures.
  const double values[] = {1, 2, 6, 3};
  for (int k = 0; k < 4; ++k) {
    temperature = values[k];
    set("temperature", [&](int, int) { return temperature; });
    m->run_timestep(15 * k, 7, 3, 1, 2021);
  }
  EXPECT_EQ(m->temperature_stack()->count(), 4);
  EXPECT_DOUBLE_EQ(m->temperature_stack()->cell_mean(4, 2), 3.0);
  // A step at the same time again pushes nothing.
  m->run_timestep(45, 7, 3, 1, 2021);
  EXPECT_EQ(m->temperature_stack()->count(), 4);
  m->release();
}

// The mean temperature of the canopy spans the day before the step: a run
// that writes its load at the end (write code 3) keeps that day beside it,
// and a run that reads the canopy grids continues with the same day.
TEST_F(SnowCanopy, TheDayOfTemperaturesCarriesOverAWarmStart) {
  Forcing f;
  add_inputs(f);
  CanopySection s;
  s.load_write_code = "3";
  auto first = build(s);
  first->set_initialized(1);
  for (int hour = 1; hour <= 6; ++hour) {  // the run ends on 1 June 2021 at 6:00
    set("temperature", [hour](int, int c) { return hour + 0.25 * c; });
    first->run_timestep(0, hour, 1, 6, 2021);
  }
  ASSERT_EQ(first->temperature_stack()->count(), 6);
  first->release();
  const std::string kept = "load_day_temperatures.stack";
  ASSERT_TRUE(std::filesystem::exists(basin_.out(kept))) << console_.str();
  std::filesystem::copy_file(basin_.out(kept), basin_.directory() + "/" + kept);
  // The other state grids of the second run.
  for (const char* name : {"si.asc", "si_Layer_1.asc", "load.asc", "alb.asc", "age.asc"}) {
    std::ofstream g(basin_.directory() + "/" + name);
    g << "ncols 10\nnrows 5\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value -9999\n";
    for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
      for (int c = 1; c <= SubmodelBasin::kCols; ++c) g << (basin_.in_basin(r, c) ? 0.5 : kNodata) << " ";
      g << "\n";
    }
  }
  s.readgrid = "1";
  s.load_write_code = "0";
  auto second = build(s);
  // The six hours of the first run, oldest first; the unfilled rest of the
  // day stays out.
  ASSERT_EQ(second->temperature_stack()->count(), 6) << console_.str();
  for (int k = 0; k < 6; ++k) {
    EXPECT_DOUBLE_EQ(second->temperature_stack()->value(k, 4, 2), k + 1 + 0.5) << k;
  }
  EXPECT_DOUBLE_EQ(second->temperature_stack()->cell_mean(4, 2), 3.5 + 0.5);
  second->release();
}

TEST_F(SnowCanopy, ReadgridStartsTheCanopyStateFromItsFiles) {
  add_inputs(Forcing{});
  auto write = [this](const std::string& name, double scale) {
    std::ofstream f(basin_.directory() + "/" + name);
    f << "ncols 10\nnrows 5\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value -9999\n";
    for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
      for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
        f << (basin_.in_basin(r, c) ? scale * c : kNodata) << " ";
      }
      f << "\n";
    }
  };
  write("si.asc", 0.0);
  write("si_Layer_1.asc", 0.0);
  write("load.asc", 1.0);
  write("alb.asc", 0.05);
  write("age.asc", 0.5);
  write("cebto.asc", 27.0);
  CanopySection s;
  s.method = "32";
  s.readgrid = "1";
  auto m = build(s);
  EXPECT_DOUBLE_EQ(at("Snow_canopy_load", 4, 3), 3.0);
  EXPECT_DOUBLE_EQ(at("Snow_canopy_albedo", 4, 3), 0.15);
  EXPECT_DOUBLE_EQ(at("Snow_canopy_age", 4, 3), 1.5);
  EXPECT_DOUBLE_EQ(at("CEB_Canopy_Temperature_Old", 4, 10), 270.0);
  // The others start as without readgrid.
  EXPECT_EQ(at("CEB_Canopy_Temperature", 4, 3), 0.0);
  // The crowns' tracer store starts from its file beside the tracer's grid
  // ("<tracer grid without extension>_canopy.<extension>"); a tracer
  // without that file starts empty, with a WARNING.
  write("cl_inter.asc", 0.0);
  write("cl_inter_canopy.asc", 0.25);
  write("o18inter.asc", 0.0);
  std::vector<TracerInfo> tracers(3);
  for (std::size_t t = 1; t <= 2; ++t) {
    tracers[t].name = t == 1 ? "cl_" : "o18";
    tracers[t].gridext = "asc";
  }
  basin_.add_grid("concflux_tracer_1_input", constant(1));
  basin_.add_grid("concflux_tracer_2_input", constant(1));
  int code = -1;
  console_.str("");
  m->init_tracers(code, 2, tracers.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  EXPECT_DOUBLE_EQ(m->canopy_tracer(1)[4][3], 0.75);
  EXPECT_EQ(m->canopy_tracer(2)[4][3], 0.0);
  EXPECT_NE(console_.str().find("o18inter_canopy.asc not found"), std::string::npos) << console_.str();
  EXPECT_EQ(grid("concstor_tracer_1_snow_canopy"), m->canopy_tracer(1));
  m->release_tracers();
  m->release();
}

}  // namespace
