// Snow model on the submodel fixture: the section and its errors, the
// monthly tables, the switched-off model, the water balance of every cell
// and step, snow age and albedo thresholds, the daily night and day parts,
// the seasonal melt factor, tracer mixing and outflow by hand, the
// statistics and output grids; the slides and the thaw depth as pure
// functions against their references; with the soil model's snow layers the
// dump files (cell order, maximum, -closeAfterDump) and the stack following
// slid packs; the section of the storage content file (subbasins of
// "zonegrid_soilmodel").
#include "snow/snow_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/hru_list.h"
#include "framework/storage_content_file.h"
#include "framework/zone_statistics.h"
#include "snow/permafrost_thaw.h"
#include "snow/snow_slides.h"
#include "support/submodel_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr double kNodata = SubmodelBasin::kNodata;
constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;
using CellValue = std::function<double(int, int)>;

bool in_basin(int r, int c) { return SubmodelBasin::zone_code(r, c) != kNodata; }

CellValue constant(double v) {
  return [v](int, int) { return v; };
}

// The lines of "[snow_model]".
struct Section {
  std::string switch_value = "1";
  std::string step = "60";
  std::string method = "2";
  std::string transzone = "1.0";
  std::string t0r = "0.5";
  std::string t0 = "0.0";
  std::string cwh = "0.1";
  std::string crfr = "1.0";
  std::string ddf = "3.0";
  std::string tmf = "2.0";
  std::string wmf = "0.5";
  std::string readgrid = "0";
  std::string age_write_code = "0";
  std::string state_write_code = "0";  // snow days, solid, liquid and total storage
  std::string stat_code = "1001";
  // Lines 42..63 for methods above 4 (empty: not written).
  std::string line42 = "snowtemp.asc";
  std::string max_deposition_slope = "55";
  std::string max_deposition_factor = "1";
  std::string min_slide_slope = "30";
  std::string slide_mass_frac = "0.01";
  std::string lwin = "1";
  std::string lwout = "1";
  std::string enbal = "1.0";

  std::string text() const {
    std::string s = switch_value + " # switch\n" + step + " # step\n" + method + " # method\n" +
                    transzone + "\n" + t0r + "\n" + t0 + "\n" + cwh + "\n" + crfr + "\n" + ddf +
                    " # ddf\n" + tmf + "\n" + wmf + "\n" + "0.01 # z0\n1.0\n3.0\n0.4\n0.9\n";
    auto grid = [&](const std::string& n, const std::string& code = "0") {
      return n + ".asc\n" + code + "\n" + n + ".stat " + stat_code + "\n";
    };
    s += grid("rain") + grid("snow") + grid("snowdays", state_write_code);
    s += "snowage.asc\n" + age_write_code + "\nsnowage.stat " + stat_code + "\n";
    s += "albedo.stat " + stat_code + "\n";
    s += grid("outflow") + grid("melt");
    s += "solid.asc\n" + state_write_code + "\nliquid.asc\n" + state_write_code +
         "\ntotal.stat " + stat_code + "\ntotal.asc\n" + state_write_code + "\n";
    s += readgrid + " # readgrid\n";
    if (std::stoi(method) > 4) {
      s += line42 + "\n0\nsnowtemp.stat " + stat_code + "\n";
      s += grid("surftemp") + grid("input_mass") + grid("mobile_mass") + grid("deposition");
      s += max_deposition_slope + "\n" + max_deposition_factor + "\n" + min_slide_slope + "\n" +
           slide_mass_frac + "\n" + lwin + "\n" + lwout + "\n" + enbal + "\n";
    }
    return s;
  }
};

class SnowModel : public SubmodelFixture {
 protected:
  // Inputs of the temperature-wind methods; the energy-balance and slide
  // methods get theirs with `add_method_grids`.
  // The soil model's subbasins default to the model zones; an empty
  // subbasins leaves "zonegrid_soilmodel" out.
  void add_inputs(CellValue precipitation, CellValue temperature,
                  CellValue subbasins = &SubmodelBasin::zone_code) {
    basin_.add_grid("precipitation", std::move(precipitation));
    basin_.add_grid("temperature", std::move(temperature));
    basin_.add_grid("wind_speed", constant(2.0));
    basin_.add_grid("albedo", constant(0.2));
    basin_.add_grid("landuse1", constant(1.0));
    if (subbasins) basin_.add_grid("zonegrid_soilmodel", subbasins);
  }
  const grid_pool_entry* pool_entry(const std::string& id) {
    for (int i = 1; i < grid_pool_table::kEntryCount; ++i) {
      if (basin_.pool()[i].identifier == id) return &basin_.pool()[i];
    }
    return nullptr;
  }
  void add_method_grids() {
    basin_.add_grid("air_humidity", constant(0.7));
    basin_.add_grid("AspectCorrectedGlobalRadiation", constant(200));
    basin_.add_grid("cloudiness", constant(0.5));
    basin_.add_grid("deposition_index", constant(0.0));
    basin_.add_grid("slope_angle", [](int r, int) { return 10.0 * r; });
    for (int k = 1; k <= 4; ++k) basin_.add_grid("slidefraction" + std::to_string(k), constant(0.25));
  }
  std::unique_ptr<snow_model> build(const Section& s, int expected = 0) {
    basin_.set_section("snow_model", s.text());
    basin_.write_control_file();
    int code = -1;
    console_.str("");
    auto m = std::make_unique<snow_model>(basin_.context(), code);
    EXPECT_EQ(code, expected) << console_.str();
    if (code == 0) m->bind_input_grids(0);
    return m;
  }
  double** grid(const std::string& id) { return basin_.grid(id); }
  void step(snow_model& m, int hour, int day = 1, int month = 6) {
    m.run_timestep(0, hour, day, month, 2021);
    m.update_glaciers(0, hour, day, month, 2021);
  }
};

// --- Section -------------------------------------------------------------------

TEST_F(SnowModel, SectionErrorsAreTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(Section&)> edit;
    int code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"method 0", [](Section& s) { s.method = "0"; }, 17, "method for ; snow_modelnot found!"},
      {"method 15", [](Section& s) { s.method = "15"; }, 17, "method for "},
      {"monthly line without a number", [](Section& s) { s.tmf = "none"; }, 17,
       "temperature melt factors"},
      {"line 42 too short", [](Section& s) { s.method = "7"; s.line42 = "ab"; }, 404,
       "cannot read additional parameters for snow model methods 5 to 11 from "},
      {"maxDepositionSlope above 90", [](Section& s) { s.method = "7"; s.max_deposition_slope = "91"; },
       405, "maxDepositionSlope not within parameter bounds of [0...90] Here: 91"},
      {"maxDepositionFactor 0", [](Section& s) { s.method = "7"; s.max_deposition_factor = "0"; }, 406,
       "maxDepositionFactor not within"},
      {"minSlideSlope 0", [](Section& s) { s.method = "7"; s.min_slide_slope = "0"; }, 407,
       "minSlideSlope not within"},
      {"slideMassFrac above 1", [](Section& s) { s.method = "7"; s.slide_mass_frac = "1.5"; }, 408,
       "slideMassFrac not within"},
      {"LWINcorr 0", [](Section& s) { s.method = "7"; s.lwin = "0"; }, 408, "LWINcorr not within"},
      {"LWOUTcorr above 3", [](Section& s) { s.method = "7"; s.lwout = "3.1"; }, 408,
       "LWOUTcorr not within"},
      {"CWH not a number", [](Section& s) { s.cwh = "x"; }, 17, "CWH for ; snow_modelnot found!"},
  };
  add_inputs(constant(0), constant(0));
  add_method_grids();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Section s;
    k.edit(s);
    auto m = build(s, k.code);
    EXPECT_NE(xml().find(k.message), std::string::npos) << xml();
  }
}

TEST_F(SnowModel, MonthlyLinesOfOneAndTwelveNumbers) {
  add_inputs(constant(0), constant(-5));
  Section s;
  s.ddf = "4.5 # one number for every month";
  s.tmf = "1 2 3 4 5 6 7 8 9 10 11 12 13 # the rest after the twelfth is ignored";
  auto m = build(s);
  for (double v : m->month_table(0)) EXPECT_EQ(v, 4.5);
  const auto& t = m->month_table(1);
  EXPECT_EQ(t[0], 12);
  EXPECT_EQ(t[1], 1);
  EXPECT_EQ(t[12], 12);
  EXPECT_EQ(t[13], 1);
  // Day 15 of a month is the month's value; 1 January lies 16/30 of the
  // way from December's middle to January's.
  m->run_timestep(0, 1, 15, 3, 2021);
  EXPECT_DOUBLE_EQ(m->daily_temperature_melt_factor(), 3.0);
  m->run_timestep(0, 1, 1, 1, 2021);
  EXPECT_DOUBLE_EQ(m->daily_temperature_melt_factor(), (14.0 * 12 + 16.0 * 1) / 30.0);
  // 16 June is June's value, 31 January reaches 15/31 of the way to February.
  m->run_timestep(0, 1, 16, 6, 2021);
  EXPECT_DOUBLE_EQ(m->daily_temperature_melt_factor(), 6.0);
  m->run_timestep(0, 1, 31, 1, 2021);
  EXPECT_DOUBLE_EQ(m->daily_temperature_melt_factor(), 1.0 + 15.0 / 31.0);
}

TEST_F(SnowModel, OptionalEnergyBalanceScalingAndThresholdCheck) {
  add_inputs(constant(0), constant(0));
  add_method_grids();
  Section s;
  s.method = "7";
  s.enbal = "[next_section]";
  s.t0r = "0";
  s.t0 = "1";
  auto m = build(s);
  EXPECT_EQ(m->energy_balance_scaling(), 1.0);
  EXPECT_NE(console_.str().find("Could not read the optional parameter EnBalScaling (double),\n"
                                "for snow melt methods with energy ba\xF6" "ance that will be used"),
            std::string::npos)
      << console_.str();
  EXPECT_NE(console_.str().find("T0R was set to T0"), std::string::npos);
  EXPECT_EQ(m->get_T0R(), 1.0);
  EXPECT_EQ(m->t0(), 1.0);
}

TEST_F(SnowModel, SwitchedOffOrRoutingOnlyTheModelIsOffAndLeavesNoFiles) {
  add_inputs(constant(1), constant(-5));
  for (bool routing_only : {false, true}) {
    SCOPED_TRACE(routing_only ? "routing only" : "switch 0");
    Section s;
    s.switch_value = routing_only ? "1" : "0";
    basin_.raw_context().routing_only = routing_only;
    auto m = build(s);
    EXPECT_EQ(m->get_snow_grid(), nullptr);
    EXPECT_EQ(m->get_method(), 0);
    EXPECT_EQ(basin_.grid("snowstorage_solid"), nullptr);
    step(*m, 1);
    m->flush_buffers();
    m->release();
    EXPECT_FALSE(std::filesystem::exists(basin_.out("total.stat")));
  }
}

// --- Step ----------------------------------------------------------------------

// Over a day of hourly steps that snow, rain and melt, every cell keeps
// d(solid + liquid) = snowfall + rain - outflow, and the outflow includes
// what melt releases beyond the water the pack holds.
TEST_F(SnowModel, EveryCellAndStepKeepsItsWaterBalance) {
  add_inputs([](int r, int c) { return 0.4 * r + 0.1 * c; },
             [](int r, int c) { return -3.0 + 0.7 * r + 0.3 * c; });
  for (const char* method : {"1", "2", "3"}) {
    SCOPED_TRACE(method);
    Section s;
    s.method = method;
    auto m = build(s);
    double** temperature = grid("temperature");
    double melted = 0;
    for (int hour = 1; hour <= 24; ++hour) {
      // Cold mornings, warm afternoons.
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          if (in_basin(r, c)) temperature[r][c] = -4.0 + 0.6 * hour + 0.3 * r - 0.2 * c;
        }
      }
      std::vector<double> before;
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          before.push_back(in_basin(r, c) ? grid("snowstorage_solid")[r][c] + grid("snowstorage_liquid")[r][c] : 0);
        }
      }
      step(*m, hour);
      std::size_t k = 0;
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c, ++k) {
          if (!in_basin(r, c)) continue;
          const double after = grid("snowstorage_solid")[r][c] + grid("snowstorage_liquid")[r][c];
          const double expected = before[k] + grid("snow_fraction")[r][c] +
                                  grid("rain_fraction")[r][c] - grid("snowcover_outflow")[r][c];
          ASSERT_NEAR(after, expected, 1e-12) << "cell " << r << "," << c << " hour " << hour;
          EXPECT_NEAR(grid("snow_storage_total")[r][c], after, 1e-12);
          EXPECT_LE(grid("melt_from_snowcover")[r][c], grid("snowcover_outflow")[r][c] + 1e-15);
          melted += grid("melt_from_snowcover")[r][c];
        }
      }
    }
    EXPECT_GT(melted, 0.0);
    m->release();
  }
}

// The modules after the snow model write their own water input into
// "snowcover_outflow" (silting-up adds the water standing on the surface,
// the soil model's layered pack what leaves its layers) before the snow
// model feeds its tables: the outflow table reports the pack's own outflow.
TEST_F(SnowModel, OutflowTableReportsThePacksOwnOutflow) {
  add_inputs(constant(4), constant(5));
  Section s;
  s.method = "1";
  s.stat_code = "2001";
  auto m = build(s);
  grid("snowstorage_solid")[4][5] = 10;
  m->run_timestep(0, 1, 1, 6, 2021);
  double** outflow = grid("snowcover_outflow");
  std::vector<std::vector<double>> own(kRows + 1, std::vector<double>(kCols + 1, 0.0));
  double sum = 0;
  int cells = 0;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (!in_basin(r, c)) continue;
      own[r][c] = outflow[r][c];
      sum += outflow[r][c];
      ++cells;
      outflow[r][c] += 50.0;  // the next module's input: run-on and the like
    }
  }
  ASSERT_NEAR(own[4][5], 3.6875, 1e-12);
  m->update_glaciers(0, 1, 1, 6, 2021);
  const std::vector<double>& v = m->table(snow_model::kOutflow)->latest_values();
  ASSERT_GE(v.size(), 2u);
  EXPECT_NEAR(v.back(), sum / cells, 1e-9);  // the basin mean
  m->release();
}

// Snow age restarts with fresh snowfall above 1.0 mm only; the albedo of a
// pack of at most 5 mm after the step is the land-use albedo, above it the
// ageing snow albedo.
TEST_F(SnowModel, SnowAgeAndAlbedoThresholds) {
  add_inputs(constant(0), constant(-5));
  auto m = build(Section{});
  struct Case {
    int col;
    double solid, input;
    double age_after, albedo_after;
  };
  const double aged = 0.4 + 0.5 * std::exp(-0.12 * (2.0 + 1.0 / 24));
  const std::vector<Case> cases = {
      {2, 3.0, 0.0, 2.0 + 1.0 / 24, 0.2},   // 3 mm: land use
      {3, 10.0, 0.0, 2.0 + 1.0 / 24, aged}, // 10 mm: ageing snow
      {4, 10.0, 1.0, 2.0 + 1.0 / 24, 0.4 + 0.5 * std::exp(-0.12 * (2.0 + 1.0 / 24))},
      {5, 10.0, 1.01, 0.0, 0.9},           // fresh snowfall
  };
  for (const Case& k : cases) {
    grid("snowstorage_solid")[4][k.col] = k.solid;
    grid("snow_age")[4][k.col] = 2.0;
    grid("precipitation")[4][k.col] = k.input;
  }
  step(*m, 1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.col);
    EXPECT_NEAR(grid("snow_age")[4][k.col], k.age_after, 1e-12);
    EXPECT_NEAR(grid("albedo")[4][k.col], k.albedo_after, 1e-12);
  }
}

// With a daily step the melt is a night part at the night temperature and a
// day part at the air temperature, weighted by the parts of the day without
// and with sunlight. 20° S on 3 September has 11.7 h of daylight.
TEST_F(SnowModel, DailyStepsWeighNightAndDayByTheDaylight) {
  basin_.raw_context().latitude = -20;
  basin_.raw_context().longitude = 0;
  basin_.raw_context().reference_meridian = 0;
  basin_.raw_context().step_minutes = 1440;
  add_inputs(constant(0), constant(6.0));
  basin_.add_grid("temperature_night", constant(2.0));
  Section s;
  s.step = "1440";
  s.method = "1";
  s.cwh = "0";
  auto m = build(s);
  grid("snowstorage_solid")[4][5] = 100;
  m->run_timestep(0, 0, 3, 9, 2021);
  const double ddf = m->daily_degree_day_factor();
  const double melt = 100 - grid("snowstorage_solid")[4][5];
  // melt = ddf (n * 2 + d * 6) with n + d = 1 and d * 24 h the day length.
  const double day = (melt / ddf - 2.0) / 4.0;
  EXPECT_NEAR(day * 24.0, 11.7, 0.1);
  EXPECT_NEAR(grid("snowcover_outflow")[4][5], melt, 1e-12);
}

TEST_F(SnowModel, StatisticsAndOutputGridsOfTheStep) {
  add_inputs(constant(2.0), constant(-5));
  Section s;
  s.stat_code = "2001";  // every zone and the total
  auto m = build(s);
  step(*m, 1);
  // Every cell received 2 mm of snow: the zone means are 2 mm.
  const std::vector<double>& v = m->table(snow_model::kSnowfall)->latest_values();
  ASSERT_GE(v.size(), 2u);
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_NEAR(v[i], 2.0, 1e-12);
  m->flush_buffers();
  m->release();
  for (const char* f : {"total.stat", "snow.stat", "rain.stat", "albedo.stat", "outflow.stat",
                        "melt.stat", "snowdays.stat", "snowage.stat"}) {
    EXPECT_TRUE(std::filesystem::exists(basin_.out(f))) << f;
  }
}

// A warm start reads the pack's temperatures as they were written: a cell
// without a temperature (nodata, no pack there) keeps nodata, as in the run
// that wrote the grid, and the other cells keep their values.
TEST_F(SnowModel, WarmStartKeepsCellsWithoutAPackTemperature) {
  add_inputs(constant(0.0), constant(-5));
  add_method_grids();
  const auto write = [&](const std::string& name, const std::function<double(int, int)>& value) {
    std::ofstream f(basin_.directory() + "/" + name);
    f << "ncols " << SubmodelBasin::kCols << "\nnrows " << SubmodelBasin::kRows
      << "\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n";
    for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
      for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
        f << (basin_.in_basin(r, c) ? value(r, c) : -9999.0) << " ";
      }
      f << "\n";
    }
  };
  // The pack lies on the cells of the even columns only.
  const auto packed = [](int, int c) { return c % 2 == 0; };
  const auto pack = [&](double value) {
    return [=](int r, int c) { return packed(r, c) ? value : 0.0; };
  };
  const auto temperature = [&](double value) {
    return [=](int r, int c) { return packed(r, c) ? value : -9999.0; };
  };
  write("solid.asc", pack(50));
  write("liquid.asc", pack(0));
  write("total.asc", pack(50));
  write("snowdays.asc", pack(3));
  write("snowage.asc", pack(3));
  write("snowtemp.asc", temperature(265.5));
  write("surftemp.asc", temperature(262.25));
  Section s;
  s.method = "5";
  s.readgrid = "1";
  auto m = build(s);
  for (const char* id : {"snowtemp", "surftemp"}) {
    double** g = grid(id);
    ASSERT_NE(g, nullptr) << id;
    const double expected = std::string(id) == "snowtemp" ? 265.5 : 262.25;
    for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
      for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
        if (!basin_.in_basin(r, c)) continue;
        EXPECT_EQ(g[r][c], packed(r, c) ? expected : -9999.0) << id << " at " << r << "," << c;
      }
    }
  }
  m->release();
}

// --- Slides and thaw depth --------------------------------------------------------

// A 5 x 5 plane tilted to the south: every cell passes its released snow to
// the cell below. The pass keeps the total of the packs, and the cells in
// the highest row lose what slid down.
// A warm start reads the pack's state grids from their files: without the
// snow albedo kept beside the age grid (a file this program adds) it warns
// and keeps the land-use albedo; without one of the pack's own state grids
// the run stops with the reader's error.
TEST_F(SnowModel, WarmStartNeedsThePackStateGridsAndWarnsOnlyForTheKeptAlbedo) {
  add_inputs(constant(0.0), constant(-5));
  add_method_grids();
  const auto write = [&](const std::string& name, double value) {
    std::ofstream f(basin_.directory() + "/" + name);
    f << "ncols " << SubmodelBasin::kCols << "\nnrows " << SubmodelBasin::kRows
      << "\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n";
    for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
      for (int c = 1; c <= SubmodelBasin::kCols; ++c) f << (basin_.in_basin(r, c) ? value : -9999.0) << " ";
      f << "\n";
    }
  };
  write("solid.asc", 50);
  write("liquid.asc", 1);
  write("total.asc", 51);
  write("snowdays.asc", 3);
  write("snowage.asc", 2);
  write("snowtemp.asc", 265.5);
  write("surftemp.asc", -9999);
  // No "snowage_albedo.asc".
  Section s;
  s.method = "5";
  s.readgrid = "1";
  {
    auto m = build(s);
    const std::string log = xml();
    std::size_t warnings = 0;
    for (std::size_t at = log.find("<line level=\"2\""); at != std::string::npos;
         at = log.find("<line level=\"2\"", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << log;
    EXPECT_NE(log.find("snowage_albedo.asc (snow albedo)"), std::string::npos) << log;
    struct expected {
      const char* id;
      double value;
    };
    for (const expected& e : {expected{"snowstorage_solid", 50}, expected{"snowstorage_liquid", 1},
                              expected{"snow_storage_total", 51}, expected{"days_snow", 3},
                              expected{"snow_age", 2}, expected{"snowtemp", 265.5},
                              expected{"surftemp", -9999}}) {
      double** g = grid(e.id);
      ASSERT_NE(g, nullptr) << e.id;
      EXPECT_EQ(g[4][5], e.value) << e.id;
    }
    m->release();
  }
  std::filesystem::remove(basin_.directory() + "/snowage.asc");
  auto m = build(s, err::kGridOpen);
  EXPECT_NE(console_.str().find("snowage.asc"), std::string::npos) << console_.str();
}

// The albedo that the snow leaves in the "albedo" grid at the end of a run
// is what the next step's evapotranspiration would read: a run that writes
// its snow age at the end (write code 3) keeps it beside it, and a run that
// reads the state grids starts with it (without the file: with the land
// use's albedo and a warning).
TEST_F(SnowModel, TheSnowAlbedoCarriesOverAWarmStart) {
  add_inputs(constant(4.0), constant(-5));
  Section s;
  s.age_write_code = "3";
  s.state_write_code = "3";
  auto first = build(s);
  for (int hour = 1; hour <= 6; ++hour) step(*first, hour);  // the run ends at 6:00
  const double left = grid("albedo")[4][5];
  EXPECT_NE(left, 0.2);  // a pack of 24 mm has its own albedo
  first->release();
  const std::string kept = "snowage_albedo.asc";
  ASSERT_TRUE(std::filesystem::exists(basin_.out(kept))) << console_.str();
  // The pack's state grids go where the next run reads them.
  for (const char* name : {"solid.asc", "liquid.asc", "total.asc", "snowdays.asc", "snowage.asc"}) {
    std::filesystem::copy_file(basin_.out(name), basin_.directory() + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  s.state_write_code = "0";
  auto land_use_albedo = [&] {
    for (int r = 1; r <= SubmodelBasin::kRows; ++r)
      for (int c = 1; c <= SubmodelBasin::kCols; ++c)
        if (basin_.in_basin(r, c)) grid("albedo")[r][c] = 0.2;
  };
  s.readgrid = "1";
  s.age_write_code = "0";
  land_use_albedo();
  auto without = build(s);
  EXPECT_EQ(grid("albedo")[4][5], 0.2);
  EXPECT_NE(xml().find("snowage_albedo.asc (snow albedo) does not exist"), std::string::npos) << xml();
  without->release();
  std::filesystem::copy_file(basin_.out(kept), basin_.directory() + "/" + kept);
  land_use_albedo();
  auto second = build(s);
  EXPECT_NEAR(grid("albedo")[4][5], left, 1e-12);
  second->release();
}

// A process that runs the slides alone holds the snow grids over all rows,
// also when its strip leaves out a border row without cells (as the strip of
// a single MPI process does).
TEST_F(SnowModel, SlidesOnAStripWithoutTheEmptyBorderRow) {
  SubmodelBasin::layout shape;
  shape.zone = [](int r, int c) { return r == 1 ? kNodata : SubmodelBasin::zone_code(r, c); };
  SubmodelBasin strip((dir_.path() / "strip").string(), diag_, shape);
  strip.raw_context().first_row = 2;
  strip.add_grid("precipitation", constant(4.0));
  strip.add_grid("temperature", constant(-5.0));
  strip.add_grid("wind_speed", constant(2.0));
  strip.add_grid("albedo", constant(0.2));
  strip.add_grid("landuse1", constant(1.0));
  strip.add_grid("zonegrid_soilmodel", shape.zone);
  strip.add_grid("air_humidity", constant(0.7));
  strip.add_grid("AspectCorrectedGlobalRadiation", constant(200));
  strip.add_grid("cloudiness", constant(0.5));
  strip.add_grid("deposition_index", constant(0.0));
  strip.add_grid("slope_angle", [](int r, int) { return 10.0 * r; });
  for (int k = 1; k <= 4; ++k) strip.add_grid("slidefraction" + std::to_string(k), constant(0.25));
  Section s;
  s.method = "7";
  strip.set_section("snow_model", s.text());
  strip.write_control_file();
  int code = -1;
  snow_model m(strip.context(), code);
  ASSERT_EQ(code, 0) << console_.str();
  m.bind_input_grids(0);
  double before = 0;
  m.run_timestep(0, 1, 1, 1, 2021);
  double** total = strip.grid("snow_storage_total");
  for (int r = 2; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c)
      if (strip.in_basin(r, c)) before += total[r][c];
  m.update_glaciers(0, 1, 1, 1, 2021);
  double after = 0;
  double moved = 0;
  for (int r = 2; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (!strip.in_basin(r, c)) continue;
      after += total[r][c];
      moved += strip.grid("input_mass")[r][c];
    }
  }
  EXPECT_GT(moved, 0.0);
  EXPECT_NEAR(after, before, 1e-9);
  EXPECT_EQ(strip.grid("input_mass")[1][1], kNodata);
  m.release();
}

// --- Lakes ---------------------------------------------------------------------

// With lakes on, a lake cell that holds ponded water takes its whole input as
// rain however cold it is; a lake cell without ponded water and a land cell
// take snow. Lake switch 0, or response units, leave every cell to the
// temperature.
TEST_F(SnowModel, LakeCellsWithPondedWaterTakeTheirInputAsRain) {
  add_inputs(constant(2.0), constant(-5));
  basin_.add_grid("lake_codes", [](int r, int c) { return r == 4 && c <= 6 ? 1.0 : 0.0; });
  basin_.add_grid("ponding_storage_top", [](int r, int c) { return r == 4 && c == 5 ? 0.3 : 0.0; });
  struct Case {
    const char* name;
    const char* lake_switch;
    bool response_units;
    double rain_on_ponded_lake;
  };
  const std::vector<Case> cases = {
      {"lakes on", "1", false, 2.0},
      {"lake switch 0", "0", false, 0.0},
      {"response units", "1", true, 0.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HruList units;
    if (k.response_units) units.unit_for("a", 4, 5);
    basin_.raw_context().hru_list = k.response_units ? &units : nullptr;
    basin_.set_section("lake_model", std::string(k.lake_switch) + " # flow control parameter for\n");
    auto m = build(Section{});
    m->init_lake_model("[lake_model]");
    m->run_timestep(0, 1, 1, 6, 2021);
    EXPECT_EQ(grid("rain_fraction")[4][5], k.rain_on_ponded_lake);
    EXPECT_EQ(grid("snow_fraction")[4][5], 2.0 - k.rain_on_ponded_lake);
    EXPECT_EQ(grid("rain_fraction")[4][6], 0.0);  // lake cell without ponded water
    EXPECT_EQ(grid("snow_fraction")[4][6], 2.0);
    EXPECT_EQ(grid("snow_fraction")[4][7], 2.0);  // land
    m->release();
    basin_.raw_context().hru_list = nullptr;
  }
}

TEST_F(SnowModel, LakeSetUpErrors) {
  add_inputs(constant(2.0), constant(-5));
  // No lake grid: lakes stay off without reading the section.
  {
    auto m = build(Section{});
    m->init_lake_model("[lake_model]");
    EXPECT_NE(console_.str().find("no LAKE-grid was found in snow_model"), std::string::npos)
        << console_.str();
    m->release();
  }
  basin_.add_grid("lake_codes", constant(1.0));
  {
    // Lake grid but no lake section.
    auto m = build(Section{});
    const std::string text = expect_thrown(17, [&] { m->init_lake_model("[lake_model]"); });
    EXPECT_NE(text.find("[lake_model]"), std::string::npos) << text;
    m->release();
  }
  {
    // Lakes on without a ponding grid.
    basin_.set_section("lake_model", "1 # flow control parameter for\n");
    auto m = build(Section{});
    const std::string text = expect_thrown(28, [&] { m->init_lake_model("[lake_model]"); });
    EXPECT_NE(text.find("LAKE-grid was found, but no POND-Grid"), std::string::npos) << text;
    m->release();
    // Switch 0 needs no ponding grid.
    basin_.set_section("lake_model", "0 # flow control parameter for\n");
    auto off = build(Section{});
    EXPECT_EQ(thrown_code([&] { off->init_lake_model("[lake_model]"); }), 0);
    off->release();
  }
}

TEST(SnowSlides, TiltedPlaneKeepsTheMass) {
  constexpr int n = 5;
  std::vector<std::vector<double>> store(13, std::vector<double>((n + 1) * (n + 1), 0.0));
  std::vector<std::vector<double*>> rows(13);
  auto make = [&](int k, auto value) {
    rows[k].assign(n + 1, nullptr);
    for (int r = 1; r <= n; ++r) {
      rows[k][r] = store[k].data() + r * (n + 1);
      for (int c = 1; c <= n; ++c) rows[k][r][c] = value(r, c);
    }
    return rows[k].data();
  };
  snow::slide_grids g;
  g.nrows = n;
  g.ncols = n;
  g.zone = make(0, [](int, int) { return 1.0; });
  double** elevation = make(1, [](int r, int c) { return 1000.0 - 10 * r + 0 * c; });
  g.slope = make(2, [](int r, int) { return r < 5 ? 40.0 : 5.0; });
  g.fraction[1] = make(3, [](int, int) { return 0.0; });
  g.fraction[2] = make(4, [](int, int) { return 0.0; });
  g.fraction[3] = make(5, [](int, int) { return 0.0; });
  g.fraction[4] = make(6, [](int, int) { return 1.0; });
  g.max_deposition = make(7, [](int r, int) { return r == 5 ? 1e9 : 0.1; });
  g.total = make(8, [](int r, int c) { return 50.0 + r + c; });
  g.liquid = make(9, [](int, int) { return 5.0; });
  g.solid = make(10, [&](int r, int c) { return g.total[r][c] - 5.0; });
  g.input_mass = make(11, [](int, int) { return 0.0; });
  g.mobile_mass = make(12, [](int, int) { return 0.0; });
  std::vector<double> dep((n + 1) * (n + 1));
  std::vector<double*> dep_rows(n + 1);
  for (int r = 1; r <= n; ++r) dep_rows[r] = dep.data() + r * (n + 1);
  g.deposition = dep_rows.data();
  auto sum = [&] {
    double s = 0;
    for (int r = 1; r <= n; ++r)
      for (int c = 1; c <= n; ++c) s += g.total[r][c];
    return s;
  };
  const double total = sum();
  const auto order = snow::elevation_order(g.zone, elevation, n, n, -9999);
  ASSERT_EQ(order.front(), (std::pair<int, int>{1, 1}));
  ASSERT_EQ(order[1], (std::pair<int, int>{1, 2}));  // equal heights stay in row order
  snow::slide_pass(g, {.min_slide_slope = 30, .slide_mass_frac = 0.1}, order);
  EXPECT_NEAR(sum(), total, 1e-10);
  EXPECT_NEAR(g.input_mass[1][3], 0.1 * 54.0, 1e-12);
  EXPECT_LT(g.total[1][3], 54.0);
  EXPECT_GT(g.total[5][3], 58.0);
  for (int r = 1; r <= n; ++r)
    for (int c = 1; c <= n; ++c) EXPECT_NEAR(g.solid[r][c] + g.liquid[r][c], g.total[r][c], 1e-12);
}

// A slope of three cells, one above the other, each passing south: a half
// glacierized cell on top, a full glacier cell, then an ice-free foot. Each
// pack releases its share weighted by its part of the cell; a full glacier
// cell keeps its ice-free values and takes what arrives on its glacier pack
// only; the cell-mean water, T (1 - g) + T_G g, is kept.
TEST(SnowSlides, GlacierPacksSlideByTheirShareOfTheCell) {
  constexpr int n = 3;
  std::vector<std::vector<double>> store;
  std::vector<std::vector<double*>> rows;
  store.reserve(20);
  rows.reserve(20);
  auto column = [&](double top, double middle, double foot) {
    store.push_back({0, 0, top, 0, middle, 0, foot});  // (r, 1) at 2 r
    rows.emplace_back(n + 1, nullptr);
    for (int r = 1; r <= n; ++r) rows.back()[r] = store.back().data() + 2 * r - 1;
    return rows.back().data();
  };
  snow::slide_grids g;
  g.nrows = n;
  g.ncols = 1;
  g.zone = column(1, 1, 1);
  g.slope = column(40, 40, 5);
  g.fraction[1] = column(0, 0, 0);
  g.fraction[2] = column(0, 0, 0);
  g.fraction[3] = column(0, 0, 0);
  g.fraction[4] = column(1, 1, 1);
  g.max_deposition = column(0, 0.5, 1e9);
  g.total = column(40, 30, 0);
  g.liquid = column(4, 0, 0);
  g.solid = column(36, 30, 0);
  g.glacier = column(0.5, 1, 0);
  g.total_glacier = column(20, 10, 0);
  g.liquid_glacier = column(0, 0, 0);
  g.solid_glacier = column(20, 10, 0);
  g.input_mass = column(0, 0, 0);
  g.mobile_mass = column(0, 0, 0);
  g.deposition = column(0, 0, 0);
  auto water = [&] {
    double s = 0;
    for (int r = 1; r <= n; ++r) {
      const double share = g.glacier[r][1];
      s += g.total[r][1] * (1 - share) + g.total_glacier[r][1] * share;
    }
    return s;
  };
  const double before = water();
  snow::slide_pass(g, {.min_slide_slope = 30, .slide_mass_frac = 0.1}, {{1, 1}, {2, 1}, {3, 1}});
  EXPECT_NEAR(water(), before, 1e-12);
  EXPECT_DOUBLE_EQ(g.input_mass[1][1], 40 * 0.1 * 0.5 + 20 * 0.1 * 0.5);
  EXPECT_DOUBLE_EQ(g.total[1][1], 36);
  EXPECT_DOUBLE_EQ(g.liquid[1][1], 3.6);
  EXPECT_DOUBLE_EQ(g.total_glacier[1][1], 18);
  // The glacier cell releases from its glacier pack only, and the 0.5 mm
  // it can hold lands there.
  EXPECT_DOUBLE_EQ(g.input_mass[2][1], 1);
  EXPECT_EQ(g.total[2][1], 30);
  EXPECT_DOUBLE_EQ(g.total_glacier[2][1], 9 + 0.5);
  // The rest (3 - 0.5 + 1) comes to rest at the ice-free foot.
  EXPECT_DOUBLE_EQ(g.total[3][1], 3.5);
  EXPECT_EQ(g.total_glacier[3][1], 0);
}

TEST(SnowSlides, MaximumDepositionTestsTheSlopeFirst) {
  EXPECT_EQ(snow::max_deposition_value(0.0, 0.0, 1.0), 0.0);  // divides nothing
  EXPECT_DOUBLE_EQ(snow::max_deposition_value(27.5, 55.0, 2.0), 1.0);
  EXPECT_EQ(snow::max_deposition_value(60.0, 55.0, 2.0), 0.0);
}

// Stefan-type thaw: 0.05 m per sqrt(day) and 100 snow-free days give 0.5 m;
// a long enough snow cover refreezes the ground.
TEST(PermafrostThaw, StefanDepthAndRefreeze) {
  snow::permafrost_cell cell;
  cell.root_depth = 2.0;
  for (int d = 0; d < 100; ++d) snow::permafrost_thaw_step(cell, 0.0, 0.05, 1.0, 3.0, 1.0);
  EXPECT_NEAR(cell.thaw_depth, 0.5, 1e-12);
  EXPECT_NEAR(cell.root_depth, 0.05, 1e-12);  // limited on the first day
  for (int d = 0; d < 3; ++d) snow::permafrost_thaw_step(cell, 10.0, 0.05, 1.0, 3.0, 1.0);
  EXPECT_EQ(cell.thaw_depth, 0.0);
  EXPECT_EQ(cell.snow_free_days, 0.0);
}

// Line 42 counts as the line stands, blanks included; its first word names
// the snow-pack temperature grid.
TEST_F(SnowModel, Line42NeedsThreeCharactersOfAnyKind) {
  add_inputs(constant(0), constant(0));
  add_method_grids();
  struct Case {
    const char* line;
    int code;
    const char* file;  // of "snowtemp" when accepted
  } cases[] = {
      {"  ab", 0, "ab"},
      {"ab  ", 0, "ab"},
      {"abc", 0, "abc"},
      {"ab", 404, nullptr},
      {" a", 404, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("\"") + k.line + "\"");
    Section s;
    s.method = "7";
    s.line42 = k.line;
    auto m = build(s, k.code);
    if (k.code == 0) {
      const grid_pool_entry* e = pool_entry("snowtemp");
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->file_name, k.file);
      m->release();
    }
  }
}

// The soil model's subbasins are looked up whatever the glaciers: a run
// without "zonegrid_soilmodel" stops at the set-up.
TEST_F(SnowModel, SubbasinGridIsRequiredWithoutGlaciersToo) {
  add_inputs(constant(0), constant(0), CellValue());
  auto m = build(Section{}, 33);
  EXPECT_NE(xml().find("zonegrid_soilmodel"), std::string::npos) << xml();
}

// Tracers on snow cells, by hand: 4 mm of rain at 5 degC and concentration 2
// on a pack of 10 mm (storage 1), degree-day factor 3 and CWH 0.1 over one
// hour: melt 0.625, outflow 3.6875 of W = 14 mm.
TEST_F(SnowModel, TracerMixingAndOutflowOfTheSnowPack) {
  add_inputs(constant(4), constant(5));
  basin_.add_grid("concflux_tracer_1_input", constant(2));
  basin_.add_grid("concflux_tracer_2_input", constant(2));
  Section s;
  s.method = "1";
  auto m = build(s);
  std::vector<TracerInfo> tracers(3);
  for (int i : {1, 2}) {
    tracers[i].name = i == 1 ? "cl_" : "ev_";
    tracers[i].evaporating = i == 2 ? 1 : 0;
    tracers[i].max_conc = 1000;
    tracers[i].path = basin_.directory() + "/out/";
    tracers[i].statext = "stat";
    tracers[i].gridext = "asc";
  }
  int code = -1;
  m->init_tracers(code, 2, tracers.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  grid("snowstorage_solid")[4][5] = 10;
  grid("concstor_tracer_1_snow_model")[4][5] = 1;
  grid("concstor_tracer_2_snow_model")[4][5] = 1;
  m->run_timestep(0, 1, 1, 6, 2021);
  EXPECT_DOUBLE_EQ(grid("snowcover_outflow")[4][5], 3.6875);
  struct Expected {
    const char* what;
    double storage, outflow;
  } expected[] = {
      // storage 1 + 4 * 2 = 9, of which 9 * 3.6875 / 14 leaves
      {"non-evaporating", 9 - 9 * 3.6875 / 14, 9 / 14.0},
      // (1 * 10 + 2 * 4) / 14, leaving at that concentration
      {"evaporating", 18 / 14.0, 18 / 14.0},
  };
  for (int i : {1, 2}) {
    SCOPED_TRACE(expected[i - 1].what);
    const std::string n = std::to_string(i);
    EXPECT_NEAR(grid("concstor_tracer_" + n + "_snow_model")[4][5], expected[i - 1].storage, 1e-12);
    EXPECT_NEAR(grid("concflux_tracer_" + n + "_snow_model")[4][5], expected[i - 1].outflow, 1e-12);
  }
  EXPECT_NEAR(grid("concstor_tracer_1_snow_model")[4][5], 6.62946428571, 1e-10);
  m->release_tracers();
  m->release();
}

// Seasonal radiation melt factor between RMFMIN 1 and RMFMAX 3 (the
// section's values): 2 + sin((n - 80) 2 pi / 365), n counted with the month
// lengths of the current month.
TEST_F(SnowModel, SeasonalMeltFactorFollowsTheDayOfTheYear) {
  add_inputs(constant(0), constant(0));
  auto m = build(Section{});
  struct Case {
    int day, month;
    double factor;
  } cases[] = {
      {1, 1, 1.02215166380301},     // n = 1
      {15, 3, 1.94838033373858},    // n = 15 + 2 * 31
      {18, 3, 2.0},                 // n = 18 + 2 * 31 = 80: the mean
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.day) + "." + std::to_string(k.month));
    m->run_timestep(0, 1, k.day, k.month, 2021);
    EXPECT_NEAR(m->seasonal_melt_factor(k.day, k.month), k.factor, 1e-9);
  }
}

// --- Snow layers of the soil model ------------------------------------------

class SnowLayerPack : public SnowModel {
 protected:
  static constexpr int kLayers = 3;
  // Soil-model stacks of three snow layers, empty everywhere.
  void add_layer_stacks() {
    for (const char* id : {"SnowWaterEquivalentSolid", "SnowWaterEquivalentLiquid",
                           "SnowLayerThickness", "SnowDensity"}) {
      basin_.add_stack(id, kLayers, [](int, int, int) { return 0.0; });
    }
    basin_.add_grid("upperIndexSnow", constant(kLayers + 1));
  }
  snow::SnowLayerProperties properties() const {
    return {kLayers, std::span<const double>(thickness_), std::span<const double>(density_)};
  }
  double*** stack(const std::string& id) {
    const grid_pool_entry* e = pool_entry(id);
    return e != nullptr ? e->stack : nullptr;
  }
  std::array<double, kLayers + 1> thickness_{0, 0.1, 0.2, 0.5};
  std::array<double, kLayers + 1> density_{0, 100, 100, 100};
};

// Cells in row-major order: the first two of five cells with an occupied
// layer above an empty one get dump files, all five count, and the entry
// about the maximum is logged once. With -closeAfterDump the first cell's
// file is written and the run stops, whichever thread found which cell.
TEST_F(SnowLayerPack, DumpFilesGoToTheFirstCellsInCellOrder) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::create_directories(basin_.directory() + "/dumps");
  add_inputs(constant(0), constant(-5));
  add_layer_stacks();
  Section s;
  s.method = "1";
  const std::vector<std::pair<int, int>> anomalies = {{1, 5}, {2, 3}, {2, 7}, {4, 2}, {4, 8}};
  for (auto [r, c] : anomalies) ASSERT_TRUE(in_basin(r, c)) << r << "," << c;
  const std::string stamp = "_2021060101.dmp";
  auto name = [&](int r, int c) {
    return "MPI_0_swes(1)_dump_row_" + std::to_string(r) + "_col_" + std::to_string(c) + stamp;
  };
  struct Case {
    const char* what;
    char close_after_dump;
    long max_files;
    std::size_t files;  // the first cells of anomalies
    int code;
  } cases[] = {{"maximum 2", 0, 2, 2, 0}, {"close after dump", 1, 0, 1, 199}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto m = build(s);
    const auto props = properties();
    m->link_layered_snow(1, &props, 0.0);
    double*** solid = stack("SnowWaterEquivalentSolid");
    for (auto [r, c] : anomalies) solid[r][c][1] = 5;  // layer 2 empty
    m->set_dump_options(1, k.close_after_dump, 0, k.max_files);
    const std::string dir = basin_.directory() + "/dumps/" + std::to_string(k.files);
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    const int code = err::code_of([&] { m->run_timestep(0, 1, 1, 6, 2021); });
    std::filesystem::current_path(previous);
    EXPECT_EQ(code, k.code) << console_.str();
    std::vector<std::string> written;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
      written.push_back(f.path().filename().string());
      // 4 stacks of 4 levels, the upper index, 6 cell values, one land use,
      // elevation and input (method 1: no wind), then 5 integers.
      EXPECT_EQ(std::filesystem::file_size(f.path()), 26 * 8 + 5 * 4u);
    }
    std::sort(written.begin(), written.end());
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < k.files; ++i) expected.push_back(name(anomalies[i].first, anomalies[i].second));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);
    if (k.code == 0) {
      EXPECT_EQ(m->dump_count(), 5);
      const std::string log = xml();
      const std::string entry = "maxDumpFiles=2 active!";
      ASSERT_NE(log.find(entry), std::string::npos) << log;
      EXPECT_EQ(log.find(entry, log.find(entry) + 1), std::string::npos) << log;
    } else {
      EXPECT_NE(xml().find("command line option -closeAfterDump active!"), std::string::npos);
    }
    m->release();
  }
}

// The soil model's layer stack follows the snow grid after the step only
// where snow slides: without them the cell pass keeps both in step.
TEST_F(SnowLayerPack, StacksFollowThePackOnlyWithSlides) {
  add_inputs(constant(0), constant(-5));
  add_method_grids();
  add_layer_stacks();
  for (const char* method : {"1", "8"}) {
    SCOPED_TRACE(method);
    Section s;
    s.method = method;
    s.min_slide_slope = "90";  // no cell slides
    auto m = build(s);
    const auto props = properties();
    m->link_layered_snow(1, &props, 0.0);
    double*** solid = stack("SnowWaterEquivalentSolid");
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (in_basin(r, c)) solid[r][c][0] = 0;
      }
    }
    grid("snowstorage_solid")[4][5] = 10;
    grid("snow_storage_total")[4][5] = 10;
    m->update_glaciers(0, 1, 1, 6, 2021);
    EXPECT_NEAR(solid[4][5][0], std::string(method) == "8" ? 10.0 : 0.0, 1e-12);
    m->release();
  }
}

// With the soil model's layered pack the water moves on through the layers
// in the soil model's sub-steps, which write the layers' totals into the
// pack's grids: what the layers let go there is outflow of the snow cover
// as well, and the month's outflow closes the pack's balance.
TEST_F(SnowLayerPack, OutflowTableCountsWhatDrainsFromTheLayers) {
  add_inputs(constant(4), constant(5));
  add_layer_stacks();
  Section s;
  s.method = "1";
  s.stat_code = "2001";
  auto m = build(s);
  const auto props = properties();
  m->link_layered_snow(1, &props, 0.0);
  grid("snowstorage_solid")[4][5] = 10;
  m->run_timestep(0, 1, 1, 6, 2021);
  const double own = grid("snowcover_outflow")[4][5];
  ASSERT_NEAR(own, 3.6875, 1e-12);
  const double solid = grid("snowstorage_solid")[4][5], liquid = grid("snowstorage_liquid")[4][5];
  // The soil model: its input into the outflow grid, and 2 mm drained from
  // the layers.
  grid("snowcover_outflow")[4][5] = 50;
  grid("snowstorage_liquid")[4][5] = liquid - 2;
  grid("snow_storage_total")[4][5] = solid + liquid - 2;
  m->update_glaciers(0, 1, 1, 6, 2021);
  const std::vector<double>& v = m->table(snow_model::kOutflow)->latest_values();
  double cells = 0;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) cells += in_basin(r, c) ? 1 : 0;
  }
  // Every other cell had no snow: 4 mm of rain passed through it.
  EXPECT_NEAR(v.back(), ((cells - 1) * 4 + own + 2) / cells, 1e-9);
  m->release();
}

// With the soil model's layered pack the soil takes the melt released to the
// layers and the rain in place of the cover's outflow, at the concentration
// the tracer grid gives it: the pack's tracer storage must lose what that
// water carries, no more and no less.
TEST_F(SnowLayerPack, TracerLeavesWithTheWaterTheLayersTake) {
  add_inputs(constant(4), constant(5));
  add_layer_stacks();
  basin_.add_grid("concflux_tracer_1_input", constant(2));
  Section s;
  s.method = "1";
  auto m = build(s);
  const auto props = properties();
  m->link_layered_snow(1, &props, 0.0);
  std::vector<TracerInfo> tracers(2);
  tracers[1].name = "cl_";
  tracers[1].max_conc = 1000;
  tracers[1].path = basin_.directory() + "/out/";
  tracers[1].statext = "stat";
  tracers[1].gridext = "asc";
  int code = -1;
  m->init_tracers(code, 1, tracers.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  grid("snowstorage_solid")[4][5] = 10;
  grid("concstor_tracer_1_snow_model")[4][5] = 1;
  m->run_timestep(0, 1, 1, 6, 2021);
  const double taken = stack("SnowWaterEquivalentLiquid")[4][5][0] + grid("rain_fraction")[4][5];
  ASSERT_GT(taken, 4);
  ASSERT_GT(std::abs(taken - grid("snowcover_outflow")[4][5]), 0.1);
  // Storage 1 + 4 * 2 = 9 in 14 mm of water; the water taken carries 9 / 14.
  EXPECT_NEAR(grid("concflux_tracer_1_snow_model")[4][5], 9 / 14.0, 1e-12);
  EXPECT_NEAR(grid("concstor_tracer_1_snow_model")[4][5], 9 - 9 / 14.0 * taken, 1e-12);
  m->release_tracers();
  m->release();
}

// A canopy over the ice-free part of a partly glacierized cell: the snow
// its crowns unload (2 mm per step here) joins the ice-free part's pack as
// on an ice-free cell, and the glacierized part, which has no crowns, takes
// only the input. Cold steps without melt, so each pack holds what arrived:
// the cell keeps input + (1 - g) unload, the water the interception let
// down. Dynamic glaciers with the glacier's own snow routine (11) and with
// the snow model's method on both packs (13).
class GlacierUnderCrowns : public SnowModel {
 protected:
  void unloaded_snow_arrives(const char* method);
};

void GlacierUnderCrowns::unloaded_snow_arrives(const char* method) {
  auto fraction = [](int r, int c) {
    if (r <= 2 && c >= 6 && c <= 9) return c == 9 ? 0.4 : 1.0;
    if (r >= 4 && c >= 4 && c <= 6) return r == 5 ? 0.6 : 1.0;
    return 0.0;
  };
  constexpr double kInput = 1.5;
  constexpr double kUnload = 2.0;
  {
    add_inputs(constant(kInput), constant(-5));
    basin_.add_grid("GlacierizedCells", fraction);
    basin_.add_grid("GlacierCodes", [&](int r, int c) { return fraction(r, c) > 0 ? (r <= 2 ? 1.0 : 2.0) : kNodata; });
    basin_.add_grid("Snow_canopy_unload_solid", constant(kUnload));
    basin_.add_grid("global_radiation", constant(100));
    std::string ice_firn = std::string(method) + "\n8\n6\n3\n2\n0.1\n0.2\n0.05\n0.1\n24\n48\n12\n1\n0\n0\n";
    ice_firn += "firnmelt.asc\n0\nqfirn.stat 0\nicemelt.asc\n0\nqice.stat 0\n";
    ice_firn += "qglac.stat 0\nqsgl.stat 0\n0\n2 1900 2\n1 10\n34 1.375 2 1\n";
    ice_firn += "firn.asc\n0\nfirn.stat 0\nmb.asc\n0\noldmb.asc\n0\nmb1.stat 0\nmb2.stat 0\n1.0\nicefree.stat 0\n";
    for (const char* n : {"solidg", "liquidg", "totalg", "meltg", "surftempg", "snowtempg", "evapg"}) {
      ice_firn += std::string(n) + ".asc\n0\n";
    }
    ice_firn += "1000 0.25\n";
    basin_.set_section("ice_firn", ice_firn);
    Section s;
    s.method = "1";
    auto m = build(s);
    ASSERT_TRUE(m->has_glacier_model());
    int partial = 0;
    for (int hour = 1; hour <= 3; ++hour) {
      step(*m, hour);
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          const double g = fraction(r, c);
          if (!in_basin(r, c) || !(g > 0 && g < 1)) continue;
          if (hour == 1) ++partial;
          const double ice_free = grid("snowstorage_solid")[r][c] + grid("snowstorage_liquid")[r][c];
          const double on_glacier = grid("TotalSnowStorage_onGlacier")[r][c];
          // The ice-free pack took the input and the unload, and its
          // snowfall says so.
          EXPECT_NEAR(ice_free, hour * (kInput + kUnload), 1e-12) << r << "," << c;
          EXPECT_NEAR(grid("snow_fraction")[r][c] + grid("rain_fraction")[r][c], kInput + kUnload, 1e-12);
          EXPECT_EQ(grid("snowcover_outflow")[r][c], 0);
          // The glacierized part took the input alone, and its mass balance
          // counts no unloaded snow.
          EXPECT_NEAR(on_glacier, hour * kInput, 1e-12) << r << "," << c;
          EXPECT_NEAR(grid("GlacierMassBalance")[r][c], hour * kInput, 1e-12) << r << "," << c;
          // The cell holds all the water the canopy let down.
          EXPECT_NEAR((1 - g) * ice_free + g * on_glacier, hour * (kInput + (1 - g) * kUnload), 1e-12);
        }
      }
    }
    EXPECT_GT(partial, 0);
    m->release();
  }
}

TEST_F(GlacierUnderCrowns, GlacierSnowRoutine) { unloaded_snow_arrives("11"); }
TEST_F(GlacierUnderCrowns, SnowModelMethodOnBothPacks) { unloaded_snow_arrives("13"); }

}  // namespace

// --- Storage content file --------------------------------------------------

class SnowStorageSection : public SnowModel {
 protected:
  std::unique_ptr<snow_model> built() {
    add_inputs(constant(0), constant(0));
    return build(Section{});
  }
  // Awkward values, so that any loss of digits shows.
  static void fill(snow_model& m, double seed) {
    auto& g = m.glacier_state();
    for (std::vector<double>* v : {&g.ice, &g.firn, &g.snow}) {
      v->assign(static_cast<std::size_t>(m.subbasin_count()) + 1, 0.0);
      for (int i = 1; i <= m.subbasin_count(); ++i) (*v)[static_cast<std::size_t>(i)] = seed / (3 * i + 7);
      seed *= 1.7;
    }
  }
  std::string out(const std::string& name) { return basin_.directory() + "/out/" + name; }
  std::string in(const std::string& name) { return basin_.directory() + "/" + name; }
};

TEST_F(SnowStorageSection, GlacierStoragesComeBackExactlyAndTheFileIsRewrittenTheSame) {
  std::filesystem::create_directories(basin_.directory() + "/out");
  auto first = built();
  fill(*first, 1234.5678901);
  first->read_storage_content("storage_0", 0);
  first->set_initialized(1);
  first->release();
  const std::string written = read_file(out("storage_0"));
  const int n = first->subbasin_count();
  ASSERT_GE(n, 1);
  const std::string head = "[snow_model]\n" + std::to_string(n) + " (number of subasins)\n1\t";
  EXPECT_EQ(written.rfind(head, 0), 0u) << written;
  EXPECT_NE(written.find("(TG code and Qfirn_slr value)\n"), std::string::npos);
  EXPECT_EQ(written.substr(written.size() - 3), ")\n\n");
  std::filesystem::copy_file(out("storage_0"), in("storage_0"));

  auto second = built();
  fill(*second, 0);
  second->read_storage_content("storage_0", 1);
  auto reference = built();
  fill(*reference, 1234.5678901);
  EXPECT_EQ(second->glacier_state().ice, reference->glacier_state().ice);
  EXPECT_EQ(second->glacier_state().firn, reference->glacier_state().firn);
  EXPECT_EQ(second->glacier_state().snow, reference->glacier_state().snow);
  second->set_initialized(1);
  // Without a lent begun flag the section is appended: start from no file.
  std::filesystem::remove(out("storage_0"));
  second->release();
  EXPECT_EQ(read_file(out("storage_0")), written);
}

// The tracer amounts the storages keep beside their water (two tracers
// here) follow the water lines and come back exactly; a section written
// without them (a run without tracers) starts them empty with a WARNING,
// one with another number of tracers does not fit (71).
TEST_F(SnowStorageSection, GlacierTracerAmountsComeBackExactly) {
  std::filesystem::create_directories(basin_.directory() + "/out");
  auto tracer_amounts = [](snow_model& m, double seed) {
    auto& g = m.glacier_state();
    const std::vector<double> zero(static_cast<std::size_t>(m.subbasin_count()) + 1, 0.0);
    g.tracers.assign(3, {zero, zero, zero});
    for (std::size_t t = 1; t < 3 && seed != 0; ++t) {
      for (std::vector<double>* v : {&g.tracers[t].ice, &g.tracers[t].firn, &g.tracers[t].snow}) {
        for (int i = 1; i <= m.subbasin_count(); ++i) (*v)[static_cast<std::size_t>(i)] = seed / (7 * i + 3);
        seed *= 1.3;
      }
    }
  };
  auto first = built();
  fill(*first, 2.5);
  tracer_amounts(*first, 98.7654321);
  first->read_storage_content("storage_0", 0);
  first->set_initialized(1);
  first->release();
  const std::string written = read_file(out("storage_0"));
  const std::string n = std::to_string(first->subbasin_count());
  EXPECT_NE(written.find("(TG code and Qsnow_slr value)\n2 (number of tracers)\n1\t1\t"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("\n" + n + "\t2\t"), std::string::npos) << written;
  EXPECT_EQ(written.substr(written.size() - 3), ")\n\n");
  std::filesystem::copy_file(out("storage_0"), in("storage_0"));

  auto second = built();
  fill(*second, 0);
  tracer_amounts(*second, 0);
  second->read_storage_content("storage_0", 1);
  auto reference = built();
  fill(*reference, 2.5);
  tracer_amounts(*reference, 98.7654321);
  for (std::size_t t = 1; t < 3; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(second->glacier_state().tracers[t].ice, reference->glacier_state().tracers[t].ice);
    EXPECT_EQ(second->glacier_state().tracers[t].firn, reference->glacier_state().tracers[t].firn);
    EXPECT_EQ(second->glacier_state().tracers[t].snow, reference->glacier_state().tracers[t].snow);
  }
  second->set_initialized(1);
  std::filesystem::remove(out("storage_0"));
  second->release();
  EXPECT_EQ(read_file(out("storage_0")), written);

  // A section without tracer lines: the water is read, the tracers start
  // empty.
  std::string water = written.substr(0, written.find("2 (number of tracers)")) + "\n";
  std::filesystem::remove(in("storage_0"));
  std::ofstream(in("storage_0")) << water;
  auto older = built();
  fill(*older, 0);
  tracer_amounts(*older, 5);
  console_.str("");
  older->read_storage_content("storage_0", 1);
  EXPECT_EQ(older->glacier_state().ice, reference->glacier_state().ice);
  EXPECT_EQ(older->glacier_state().tracers[2].snow, std::vector<double>(older->glacier_state().ice.size(), 0.0));
  EXPECT_NE(console_.str().find("no tracer amounts of the glacier runoff storages"), std::string::npos)
      << console_.str();

  // One tracer in the file, two in the run.
  std::filesystem::remove(in("storage_0"));
  std::ofstream(in("storage_0")) << water.substr(0, water.size() - 1) << "1 (number of tracers)\n\n";
  const int code = err::code_of([&] { older->read_storage_content("storage_0", 1); });
  EXPECT_EQ(code, 71);
}

// The section carries the subbasins of "zonegrid_soilmodel" (two here),
// not the three model zones.
TEST_F(SnowStorageSection, SectionCountsTheSoilModelsSubbasins) {
  std::filesystem::create_directories(basin_.directory() + "/out");
  add_inputs(constant(0), constant(0), [](int r, int c) {
    return SubmodelBasin::zone_code(r, c) == kNodata ? kNodata : (c <= 5 ? 1.0 : 2.0);
  });
  auto m = build(Section{});
  ASSERT_EQ(m->subbasin_count(), 2);
  fill(*m, 3);
  m->read_storage_content("storage_0", 0);
  m->set_initialized(1);
  m->release();
  std::string expected = "[snow_model]\n2 (number of subasins)\n";
  double seed = 3;
  std::vector<std::string> values[3];
  for (int k = 0; k < 3; ++k, seed *= 1.7) {
    for (int i = 1; i <= 2; ++i) values[k].push_back(storage_content::round_trip(seed / (3 * i + 7)));
  }
  for (int i = 1; i <= 2; ++i) {
    const char* kinds[] = {"ice", "firn", "snow"};
    for (int k = 0; k < 3; ++k) {
      expected += std::to_string(i) + "\t" + values[k][static_cast<std::size_t>(i - 1)] +
                  "(TG code and Q" + kinds[k] + "_slr value)\n";
    }
  }
  EXPECT_EQ(read_file(out("storage_0")), expected + "\n");

  // Read back, the count checked against the two subbasins.
  std::filesystem::copy_file(out("storage_0"), in("storage_0"));
  auto again = build(Section{});
  fill(*again, 0);
  again->read_storage_content("storage_0", 1);
  EXPECT_EQ(again->glacier_state().snow[2], 3 * 1.7 * 1.7 / 13);
}

TEST_F(SnowStorageSection, MissingFileOrSectionWarnsAndKeepsTheColdStart) {
  auto m = built();
  fill(*m, 5);
  const auto cold = m->glacier_state().ice;
  const std::string n = std::to_string(m->subbasin_count());
  struct warn_case {
    const char* what;
    const char* content;  // null: no file
    const char* warning;
  } cases[] = {
      {"no file", nullptr, "in snow/glacier model: error opening storage content file "},
      {"header without line end", "[unsatzon_model]\n1\n[snow_model]",
       "[snow_model] not found in storage content file "},
      {"no section", "[unsatzon_model]\n1\n\n", "[snow_model] not found in storage content file "},
  };
  for (const warn_case& c : cases) {
    SCOPED_TRACE(c.what);
    console_.str("");
    std::filesystem::remove(in("storage_0"));
    if (c.content != nullptr) std::ofstream(in("storage_0")) << c.content;
    m->read_storage_content("storage_0", 1);
    EXPECT_NE(console_.str().find(c.warning), std::string::npos) << console_.str();
    EXPECT_NE(console_.str().find("glacier model will be run with cold start initialization values"),
              std::string::npos);
    EXPECT_EQ(m->glacier_state().ice, cold);
    EXPECT_EQ(m->storage_file_name(), std::optional<std::string>("storage_0"));
  }
}

TEST_F(SnowStorageSection, SectionStartsAtAnyLineNamingItAndMustFitTheRun) {
  auto m = built();
  fill(*m, 0);
  const int n = m->subbasin_count();
  std::string body = " (number of subasins)\n";
  for (int i = 1; i <= n; ++i) {
    for (const char* kind : {"ice", "firn", "snow"}) {
      body += std::to_string(i) + "\t0.25(TG code and Q" + kind + "_slr value)\n";
    }
  }
  // A comment naming the section starts it.
  std::ofstream(in("storage_0")) << "[unsatzon_model]\n7 (see snow_model below)\n"
                                 << n << body << "\n";
  m->read_storage_content("storage_0", 1);
  EXPECT_EQ(m->glacier_state().snow[static_cast<std::size_t>(n)], 0.25);

  std::ofstream(in("storage_0")) << "[snow_model]\n" << n + 1 << body << "\n";
  const int code = err::code_of([&] { m->read_storage_content("storage_0", 1); });
  EXPECT_EQ(code, 71);
  EXPECT_NE(xml().find("(snow model) error in storage file content reading number of "
                       "subbasins:;value in actual control is:   " + std::to_string(n)),
            std::string::npos)
      << xml();
}

TEST_F(SnowStorageSection, ReadSwitchDecidesOnlyTheReadingNotTheWriting) {
  std::filesystem::create_directories(basin_.directory() + "/out");
  for (int read_switch : {0, 2, 3, 4}) {
    SCOPED_TRACE(read_switch);
    std::ofstream(in("storage_0")) << "[snow_model]\n1 (number of subasins)\n1\t9\n1\t9\n1\t9\n\n";
    std::filesystem::remove(out("storage_0"));
    auto m = built();
    fill(*m, 0);
    m->read_storage_content("storage_0", read_switch);
    // Nothing read (the section does not even fit), yet the section is written.
    EXPECT_EQ(m->glacier_state().ice[1], 0.0);
    m->set_initialized(1);
    m->release();
    EXPECT_EQ(read_file(out("storage_0")).rfind("[snow_model]\n", 0), 0u);
  }
  // Without a name, or after a set-up that did not complete, nothing is written.
  std::filesystem::remove(out("storage_0"));
  auto unnamed = built();
  unnamed->read_storage_content(nullptr, 1);
  unnamed->set_initialized(1);
  unnamed->release();
  auto incomplete = built();
  incomplete->read_storage_content("storage_0", 0);
  incomplete->release();
  EXPECT_FALSE(std::filesystem::exists(out("storage_0")));
}

TEST_F(SnowStorageSection, WithoutGlacierStoragesZerosAreWrittenAndAnUnwritableFileIsFatal) {
  std::filesystem::create_directories(basin_.directory() + "/out");
  auto m = built();
  m->read_storage_content("storage_0", 1);  // nothing to read into: no file needed
  m->set_initialized(1);
  m->release();
  EXPECT_NE(read_file(out("storage_0")).find("1\t0(TG code and Qice_slr value)\n"), std::string::npos);

  std::filesystem::create_directories(out("dir_0"));
  auto unwritable = built();
  unwritable->read_storage_content("dir_0", 0);
  unwritable->set_initialized(1);
  EXPECT_EQ(err::code_of([&] { unwritable->release(); }), 64);
  EXPECT_NE(xml().find("error opening storage content file "), std::string::npos);
}
