// Silting-up model: the formulas against their published forms, the section
// and its errors, the cell step against hand-computed cases, the water
// balance of every cell, expressions against the built-in formulas, tracers,
// response units and the independence of the thread count.
#include "lateral/silting_up_model.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/grid_pool.h"
#include "framework/hru_list.h"
#include "framework/tracer_info.h"
#include "framework/zone_statistics.h"
#include "lateral/silting_formulas.h"
#include "lateral/silting_up_expressions.h"
#include "parameters/landuse_record.h"
#include "parameters/soil_record.h"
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

// --- Formulas ------------------------------------------------------------------

// Rain kinetic energy, Wischmeier & Smith (1978), metric form.
TEST(SiltingFormulas, KineticEnergyOfRain) {
  struct Case {
    double intensity, energy;
  } cases[] = {{1, 11.89},     {10, 20.62},    {50, 26.72},  {76.2, 28.33},
               {76.1, 28.3145}, {200, 28.33},  {0.05, 0},    {0.0501, 0.5},
               {0, 0}};
  for (const Case& k : cases) {
    const double tol = k.intensity == 0.0501 ? 0.1 : 0.005;
    EXPECT_NEAR(silting::kinetic_energy_per_mm(k.intensity), k.energy, tol) << k.intensity;
  }
}

// Geometric mean grain diameter, Shirazi & Boersma (1984).
TEST(SiltingFormulas, GeometricMeanGrainDiameter) {
  EXPECT_NEAR(silting::geometric_mean_diameter({.sand = 1}), std::sqrt(63.0 * 2000.0), 0.01);
  EXPECT_NEAR(silting::geometric_mean_diameter({.sand = 1}), 354.97, 0.005);
  EXPECT_NEAR(silting::geometric_mean_diameter({.sand = 0.4, .silt = 0.4, .clay = 0.2}), 21.40,
              0.005);
  EXPECT_NEAR(silting::geometric_mean_diameter({.silt = 1}), std::sqrt(2.0 * 63.0), 1e-3);
  EXPECT_NEAR(silting::geometric_mean_diameter({.stones1 = 1}), std::sqrt(2000.0 * 6300.0), 0.1);
}

TEST(SiltingFormulas, DaysSinceTillage) {
  const int none[] = {-9999};
  const int two[] = {250 - 366, 100, 250};  // tilled on days 100 and 250
  struct Case {
    const int* days;
    int count, doy;
    double expected;
  } cases[] = {
      {none, 0, 120, 0},      // no tillage
      {two, 2, 100, 0.3},     // the tillage day itself
      {two, 2, 101, 1},       {two, 2, 249, 149}, {two, 2, 250, 0.3}, {two, 2, 366, 116},
      {two, 2, 20, 136},      // before the first date: from the last date of the year before
  };
  for (const Case& k : cases) {
    EXPECT_DOUBLE_EQ(silting::days_since_tillage(k.count, k.days, k.doy), k.expected) << k.doy;
  }
}

TEST(SiltingFormulas, ExpressionBlockIsCutAtSemicolons) {
  EXPECT_EQ(silting::split_expressions(" X = 65 ;\n Y=\t2*K;;Z=0; trailing"),
            (std::vector<std::string>{"X=65", "Y=2*K", "Z=0"}));
  EXPECT_EQ(silting::split_expressions("X=1"), std::vector<std::string>{});
  const std::vector<std::string> e = {"X=1", "W=2", "v=X", "V=3"};
  EXPECT_EQ(silting::first_capacity_expression(e), 2u);
  EXPECT_EQ(silting::first_capacity_expression({"X=1"}), 1u);
}

// --- The module on the submodel basin --------------------------------------------

// The section's lines; `method` empty leaves the optional method line out.
struct Section {
  std::string method;
  std::string sdisp = "sdisp.stat 1001";
  std::string qdsu = "qdsu.stat 1001";
  std::string codes = "4 9 12";
  std::string pauses = "1 1 1";
  std::string read = "0";
  std::string tail;  // parameters A to H or the expression block

  std::string text() const {
    return "1 # switch\n60 # step\n" + (method.empty() ? "" : method + " # method\n") + sdisp +
           "\n" + qdsu + "\n" +
           "disp.asc\n0\npause.asc\n0\nekin.asc\n0\ntsbb.asc\n0\nqdsu.asc\n0\n" + codes +
           " # codes\n" + pauses + " # pauses\n" + read + " # read grids\n" + tail;
  }
};

// Method 2's formulas as expressions of the soil parameters A to H; the dry
// and untilled cases are kept away from log10(0) and 0^H.
const char kMethodTwoExpressions[] =
    "SiltingUpExpressions {\n"
    "  Y = B * K^C * (100*L)^D;\n"
    "  X = A;\n"
    "  W = (P > 0.05) * (P < 76.2) * (11.89 + 8.73 * log10(P + (P <= 0.05))) + (P >= 76.2) * 28.33;\n"
    "  Z = (O > 0) * E * (100*L)^F * K^G * (O + (O <= 0))^H;\n"
    "  V = (Y + (X - Y) * exp(-Z * Q)) * R / 60;\n"
    "}\n";

const std::string kRequired =
    "JulDays = 1 366; Albedo = 0.2 0.3; rsc = 50 60; LAI = 1 2; Z0 = 0.1 0.2; VCF = 0.5 0.6; "
    "RootDepth = 0.3 0.4; AltDep = 0 0; RootDist = 1; TReduWet = 0.9; HReduDry = 3.45; ";

class Silting : public SubmodelFixture {
 protected:
  // Land use 1 is tilled on days 142 and 250 with a residue cover of 0.2;
  // land use 2 is never tilled. Soil 1 is 40 % sand, 40 % silt, 20 % clay,
  // soil 2 pure sand; both carry the parameters of method 2 as SU_PAR01..08.
  Silting() {
    landuse_.assign(3, LanduseRecord{});
    landuse_[1].parse_entry(diag_,
                            "1 field { method = VariableDayCount; " + kRequired +
                                "SoilTillage = 142 250; SR_ResidCovrg = 0.2 0.2; }",
                            "VariableDayCount");
    landuse_[2].parse_entry(diag_, "2 meadow { method = VariableDayCount; " + kRequired + "}",
                            "VariableDayCount");
    soils_.assign(3, SoilRecord{});
    soils_[1].sand = 0.4, soils_[1].silt = 0.4, soils_[1].clay = 0.2;
    soils_[2].sand = 1, soils_[2].silt = 0, soils_[2].clay = 0;
    const double abcdefgh[] = {65.0, 12.2, 0.52, -0.64, 0.013, -1.03, 0.7, -0.19};
    for (SoilRecord& s : soils_) {
      for (int i = 1; i <= 8; ++i) s.SU_PAR[static_cast<std::size_t>(i)] = abcdefgh[i - 1];
    }
    basin_.raw_context().landuse_table = landuse_.data();
    basin_.raw_context().soil_table = soils_.data();
  }

  void add_inputs(CellValue rain, CellValue landuse = constant(1), CellValue soil = constant(1),
                  CellValue coverage = constant(0)) {
    basin_.add_grid("landuse1", landuse);
    basin_.add_grid("vegetation_coverage_degree1", coverage);
    basin_.add_grid("soil_types", soil);
    basin_.add_grid("SurfStorSiltingUp", constant(0));
    basin_.add_grid("precipitation", rain);
  }

  std::unique_ptr<silting_up_model> build(const Section& s, int expected = 0) {
    basin_.set_section("SiltingUpModel", s.text());
    basin_.write_control_file();
    int code = -1;
    console_.str("");
    auto m = std::make_unique<silting_up_model>(basin_.context(), code);
    EXPECT_EQ(code, expected) << console_.str();
    if (code == 0) m->select_input_grid(0);
    return m;
  }
  // The FATAL text a section that fails with `code` writes.
  std::string fails(const Section& s, int code) {
    auto m = build(s, code);
    return console_.str();
  }
  double** grid(const std::string& id) { return basin_.grid(id); }
  double at(const std::string& id, int r = 4, int c = 5) { return grid(id)[r][c]; }
  // One hourly step ending at `hour` on 1 June 2021 (day of year 152, ten
  // days after the first tillage).
  void step(silting_up_model& m, int hour = 1, int day = 1) { m.run_timestep(0, hour, day, 6, 2021); }

  std::vector<LanduseRecord> landuse_;
  std::vector<SoilRecord> soils_;
};

TEST_F(Silting, MethodLineIsOptional) {
  add_inputs(constant(0));
  struct Case {
    std::string method, sdisp;
    int expected_method;
  } cases[] = {{"", "sdisp.stat 1001", 1}, {"2", "sdisp.stat 1001", 2}, {"7", "x.stat 1001", 7}};
  for (const Case& k : cases) {
    Section s;
    s.method = k.method;
    s.sdisp = k.sdisp;
    if (k.expected_method == 2) s.tail = "65\n12.2\n0.52\n-0.64\n0.013\n-1.03\n0.7\n-0.3\n";
    auto m = build(s);
    EXPECT_EQ(m->get_method(), k.expected_method) << k.method;
    EXPECT_EQ(m->parameters().H, k.expected_method == 2 ? -0.3 : -0.19);
    EXPECT_EQ(m->disposition_table()->file_name(), basin_.out(k.sdisp.substr(0, k.sdisp.find(' '))));
    m->release();
  }
  // Method 3 with its block; the first line holds the method.
  Section s;
  s.method = "3";
  s.tail = kMethodTwoExpressions;
  auto m = build(s);
  EXPECT_EQ(m->get_method(), 3);
  ASSERT_EQ(m->expressions().size(), 5u);
  EXPECT_EQ(m->expressions()[1], "X=A");
  m->release();
}

// Subbasins between two listed codes take the value of the one before.
TEST_F(Silting, CodeListSharesRainPauses) {
  add_inputs(constant(0));
  Section s;
  s.codes = "4 12";
  s.pauses = "0.5 2";
  auto m = build(s);
  EXPECT_EQ(m->min_rain_pause(1), 0.5);
  EXPECT_EQ(m->min_rain_pause(2), 0.5);
  EXPECT_EQ(m->min_rain_pause(3), 2);
  m->release();
}

TEST_F(Silting, BadSectionsEndTheSetUpWithTheirCode) {
  add_inputs(constant(0));
  struct Case {
    const char* what;
    std::function<void(Section&)> edit;
    int code;
    const char* text;
  } cases[] = {
      {"unreadable SDISP line", [](Section& s) { s.sdisp = "onlyaname"; }, 17, "SDISP"},
      {"unreadable write code", [](Section& s) { s.qdsu = "q.stat 1001\nd.asc\nx"; }, 17, ""},
      {"code not read", [](Section& s) { s.codes = "4 x"; }, 10, "error reading code[4]"},
      {"no such subbasin", [](Section& s) { s.codes = "4 5 12"; }, 10, "there is no code 5"},
      {"list not from the smallest code", [](Section& s) { s.codes = "9 12"; }, 10,
       "smallest subbasin code 4"},
      {"list not ascending", [](Section& s) { s.codes = "4 9 4 12"; }, 10, "have to ascend"},
      {"rain pause not read", [](Section& s) { s.pauses = "1 x"; }, 10, "RainPause[9]"},
      {"parameter of method 2", [](Section& s) { s.method = "2"; s.tail = "65\n12\nx\n"; }, 17,
       "parameter C"},
      {"no opening bracket",
       [](Section& s) { s.method = "3"; s.tail = "SiltingUpExpressions\nX=1;\n"; }, 400,
       "opening bracket"},
      {"no closing bracket",
       [](Section& s) { s.method = "3"; s.tail = "SiltingUpExpressions {\nX=1;\n"; }, 401,
       "closing bracket"},
      {"no block", [](Section& s) { s.method = "3"; }, 402, "no SiltingUpExpressios found"},
      {"block without expressions",
       [](Section& s) { s.method = "3"; s.tail = "SiltingUpExpressions { X=1 }\n"; }, 402,
       "at least X, Y and Z"},
      {"expression too long",
       [](Section& s) { s.method = "3"; s.tail = "SiltingUpExpressions { X=" + std::string(300, '1') + "; }\n"; },
       402, "longer than 255"},
      {"expression the parser rejects",
       [](Section& s) { s.method = "3"; s.tail = "SiltingUpExpressions { X=1; Y=(A+; V=2; }\n"; },
       403, "expression Y=(A+ could not be parsed correctly. Parser message: Error"},
      {"unknown variable",
       [](Section& s) { s.method = "3"; s.tail = "SiltingUpExpressions { X=S*2; }\n"; }, 403,
       "expression X=S*2"},
  };
  for (const Case& k : cases) {
    Section s;
    k.edit(s);
    const std::string log = fails(s, k.code);
    EXPECT_NE(log.find(k.text), std::string::npos) << k.what << "\n" << log;
    if (k.code == 10) {
      EXPECT_NE(log.find("at least the first AND the last subbasin code"), std::string::npos) << k.what;
    }
  }
}

TEST_F(Silting, GlacierGridsAndMissingInputsAreFatal) {
  basin_.add_grid("landuse1", constant(1));
  basin_.add_grid("vegetation_coverage_degree1", constant(0));
  basin_.add_grid("soil_types", constant(1));
  EXPECT_NE(fails(Section{}, 33).find("SurfStorSiltingUp"), std::string::npos);
  basin_.add_grid("SurfStorSiltingUp", constant(0));
  basin_.add_grid("GlacierCodes", constant(1));
  EXPECT_NE(fails(Section{}, 2).find("cannot be used when glacier model is active"),
            std::string::npos);
}

TEST_F(Silting, InputGridFollowsTheOrderOfInterceptionAndSnow) {
  add_inputs(constant(1));
  basin_.add_grid("snowcover_outflow", constant(2));
  {
    auto m = build(Section{});  // no throughfall: the snow outflow
    EXPECT_EQ(m->input_grid(), grid("snowcover_outflow"));
    m->release();
  }
  basin_.add_grid("throughfall0", constant(3));
  for (int first : {0, 1}) {
    basin_.set_section("SiltingUpModel", Section{}.text());
    basin_.write_control_file();
    int code = -1;
    silting_up_model m(basin_.context(), code);
    ASSERT_EQ(code, 0);
    m.select_input_grid(first);
    EXPECT_EQ(m.input_grid(), grid(first == 1 ? "snowcover_outflow" : "throughfall0"));
    m.release();
  }
}

// Method 1 by hand for soil 1 (d_g = 21.402 um, 40 % sand) ten days after
// tillage under 80 mm of rain in one hour with a residue cover of 0.2:
// I_inf = 12.2 d_g^0.52 40^-0.64 = 5.66083 mm/h, e = 28.33 J/(m^2 mm),
// E_kin = 80 * 28.33 * 0.8 = 1813.12 J/m^2, C_v = 0.013 * 40^-1.03 *
// d_g^0.7 * 10^-0.19 = 0.00160377, capacity 8.90039 mm; a second such hour
// accumulates 3626.24 J/m^2 and lets 5.83769 mm in.
TEST_F(Silting, MethodOneByHand) {
  add_inputs(constant(80));
  auto m = build(Section{});
  step(*m);
  EXPECT_NEAR(at("TimeSinceLastSoilTillage"), 10, 1e-12);
  EXPECT_NEAR(at("KineticEnergy"), 1813.12, 1e-9);
  EXPECT_NEAR(at("SiltingUpDisposition"), 0.0016037714243911424, 1e-15);
  EXPECT_NEAR(at("DirectRunoffSiltingUp"), 80 - 8.900393158216698, 1e-9);
  EXPECT_NEAR(at("precipitation"), 8.900393158216698, 1e-9);
  EXPECT_EQ(at("RainPause"), 0);
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c)
      if (in_basin(r, c)) grid("precipitation")[r][c] = 80;
  step(*m, 2);
  EXPECT_NEAR(at("KineticEnergy"), 2 * 1813.12, 1e-9);
  EXPECT_NEAR(at("precipitation"), 5.837687401918009, 1e-9);
  // The statistics: every cell of the basin is alike.
  EXPECT_NEAR(m->runoff_table()->last_mean(), 80 - 5.837687401918009, 1e-4);
  m->release();
}

// The date and the dry spells, one cell each in row 4; the model runs two
// steps at the intensities given.
TEST_F(Silting, TillageDatesAndRainPauses) {
  add_inputs(constant(0), [](int r, int c) { return r == 4 && c == 2 ? 2.0 : 1.0; });
  Section s;
  s.pauses = "0.05 0.05 0.05";  // 1.2 hours
  auto m = build(s);
  double** rain = grid("precipitation");
  auto set_rain = [&](double p) {
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c)
        if (in_basin(r, c)) rain[r][c] = p;
  };
  // On the tillage day itself (22 May = day 142).
  set_rain(10);
  m->run_timestep(0, 1, 22, 5, 2021);
  EXPECT_DOUBLE_EQ(at("TimeSinceLastSoilTillage"), 0.3);
  // A day before the first date of the year counts from the last one.
  m->run_timestep(0, 1, 10, 1, 2021);
  EXPECT_DOUBLE_EQ(at("TimeSinceLastSoilTillage"), 10 - (250 - 366));
  // Never tilled: no energy, no disposition, no runoff, all water goes on.
  set_rain(100);
  step(*m);
  EXPECT_EQ(at("TimeSinceLastSoilTillage", 4, 2), 0);
  EXPECT_EQ(at("KineticEnergy", 4, 2), 0);
  EXPECT_EQ(at("SiltingUpDisposition", 4, 2), 0);
  EXPECT_EQ(at("DirectRunoffSiltingUp", 4, 2), 0);
  EXPECT_EQ(at("precipitation", 4, 2), 100);
  EXPECT_GT(at("DirectRunoffSiltingUp"), 0);
  // 0.05 mm/h is dry: the pause grows; the energy accumulates while the
  // pause is shorter than 0.05 days and starts afresh once it is not.
  const double energy = at("KineticEnergy");
  set_rain(0.05);
  step(*m, 2);
  EXPECT_DOUBLE_EQ(at("RainPause"), 1.0 / 24);
  EXPECT_DOUBLE_EQ(at("KineticEnergy"), energy);
  set_rain(0);
  step(*m, 3);
  EXPECT_DOUBLE_EQ(at("RainPause"), 2.0 / 24);
  EXPECT_EQ(at("KineticEnergy"), 0);
  // 76.2 mm/h gives 28.33 J/(m^2 mm) (residue cover 0.2).
  set_rain(76.2);
  step(*m, 4);
  EXPECT_EQ(at("RainPause"), 0);
  EXPECT_NEAR(at("KineticEnergy"), 76.2 * 28.33 * 0.8, 1e-9);
  m->release();
}

// Every cell and step: input + surface storage = water passed on + runoff.
// Without surface routing the storage is emptied at the start of the step;
// with it ("SurfaceRoutingWeights" in the pool) it is added to the input.
TEST_F(Silting, WaterBalanceOfEveryCell) {
  for (bool routing : {false, true}) {
    SubmodelBasin basin(basin_.directory() + (routing ? "/r" : "/n"), diag_);
    basin.raw_context().landuse_table = landuse_.data();
    basin.raw_context().soil_table = soils_.data();
    basin.add_grid("landuse1", [](int r, int c) { return (r + c) % 4 == 0 ? 2.0 : 1.0; });
    basin.add_grid("vegetation_coverage_degree1", [](int r, int) { return 0.1 * r; });
    basin.add_grid("soil_types", [](int, int c) { return c % 2 + 1.0; });
    basin.add_grid("SurfStorSiltingUp", constant(0));
    basin.add_grid("precipitation", constant(0));
    if (routing) basin.add_grid("SurfaceRoutingWeights", constant(0));
    basin.set_section("SiltingUpModel", Section{}.text());
    basin.write_control_file();
    int code = -1;
    silting_up_model m(basin.context(), code);
    ASSERT_EQ(code, 0) << console_.str();
    m.select_input_grid(0);
    double** rain = basin.grid("precipitation");
    double** storage = basin.grid("SurfStorSiltingUp");
    double** runoff = basin.grid("DirectRunoffSiltingUp");
    for (int hour = 1; hour <= 6; ++hour) {
      std::vector<double> before;
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          if (!in_basin(r, c)) continue;
          rain[r][c] = 15.0 * ((r * 7 + c * 3 + hour) % 5);
          storage[r][c] = 2.0 * (c % 3);
          before.push_back(rain[r][c] + (routing ? storage[r][c] : 0.0));
        }
      }
      m.run_timestep(0, hour, 1, 6, 2021);
      std::size_t k = 0;
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          if (!in_basin(r, c)) continue;
          EXPECT_NEAR(rain[r][c] + runoff[r][c], before[k], 1e-12) << r << "," << c;
          EXPECT_NEAR(storage[r][c], before[k], 1e-12);
          EXPECT_GE(runoff[r][c], 0);
          ++k;
        }
      }
    }
    m.release();
  }
}

// Method 3 whose expressions restate method 2 gives method 2's grids and
// statistics to round-off, over several steps with dry spells.
TEST_F(Silting, ExpressionsRestatingTheFormulasGiveTheirResults) {
  struct Run {
    std::unique_ptr<SubmodelBasin> basin;
    std::unique_ptr<silting_up_model> model;
  };
  auto run = [&](const std::string& sub, const Section& s) {
    Run out;
    out.basin = std::make_unique<SubmodelBasin>(basin_.directory() + sub, diag_);
    SubmodelBasin& b = *out.basin;
    b.raw_context().landuse_table = landuse_.data();
    b.raw_context().soil_table = soils_.data();
    b.add_grid("landuse1", [](int r, int c) { return (r + c) % 4 == 0 ? 2.0 : 1.0; });
    b.add_grid("vegetation_coverage_degree1", [](int r, int) { return 0.1 * r; });
    b.add_grid("soil_types", [](int, int c) { return c % 2 + 1.0; });
    b.add_grid("SurfStorSiltingUp", constant(0));
    b.add_grid("precipitation", constant(0));
    b.set_section("SiltingUpModel", s.text());
    b.write_control_file();
    int code = -1;
    out.model = std::make_unique<silting_up_model>(b.context(), code);
    EXPECT_EQ(code, 0) << console_.str();
    out.model->select_input_grid(0);
    return out;
  };
  Section two;
  two.method = "2";
  two.tail = "60\n11\n0.5\n-0.6\n0.02\n-1\n0.6\n-0.2\n";
  Section three;
  three.method = "3";
  three.tail = kMethodTwoExpressions;
  for (SoilRecord& s : soils_) {
    const double abcdefgh[] = {60, 11, 0.5, -0.6, 0.02, -1, 0.6, -0.2};
    for (int i = 1; i <= 8; ++i) s.SU_PAR[static_cast<std::size_t>(i)] = abcdefgh[i - 1];
  }
  Run a = run("/two", two);
  Run b = run("/three", three);
  const char* ids[] = {"SiltingUpDisposition", "RainPause", "KineticEnergy",
                       "TimeSinceLastSoilTillage", "DirectRunoffSiltingUp", "precipitation"};
  double largest_runoff = 0;
  for (int hour = 1; hour <= 8; ++hour) {
    for (Run* x : {&a, &b}) {
      double** rain = x->basin->grid("precipitation");
      for (int r = 1; r <= kRows; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (in_basin(r, c)) rain[r][c] = hour % 3 == 0 ? 0.0 : 12.0 * ((r + c + hour) % 8);
      x->model->run_timestep(0, hour, 1, 6, 2021);
    }
    for (const char* id : ids) {
      double** ga = a.basin->grid(id);
      double** gb = b.basin->grid(id);
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          if (!in_basin(r, c)) continue;
          EXPECT_NEAR(gb[r][c], ga[r][c], 1e-9 * (1 + std::fabs(ga[r][c]))) << id << " " << r << "," << c;
        }
      }
    }
    largest_runoff = std::max(largest_runoff, a.model->runoff_table()->last_mean());
    EXPECT_NEAR(b.model->runoff_table()->last_mean(), a.model->runoff_table()->last_mean(), 1e-9);
    EXPECT_NEAR(b.model->disposition_table()->last_mean(),
                a.model->disposition_table()->last_mean(), 1e-12);
  }
  EXPECT_GT(largest_runoff, 1);  // the comparison saw runoff
  a.model->release();
  b.model->release();
}

// Without an expression that assigns V the capacity is 0: all water on
// tilled soil runs off.
TEST_F(Silting, ExpressionsWithoutCapacityLetNothingIn) {
  add_inputs(constant(3));
  Section s;
  s.method = "3";
  s.tail = "SiltingUpExpressions { X = 65; Y = 5; Z = 0.01; W = 20; }\n";
  auto m = build(s);
  step(*m);
  EXPECT_EQ(at("DirectRunoffSiltingUp"), 3);
  EXPECT_EQ(at("precipitation"), 0);
  EXPECT_EQ(at("SiltingUpDisposition"), 0.01);
  m->release();
}

// An expression may change an input: every cell starts from its own inputs
// again (A = SU_PAR01 = 65 in every cell, so V = 66 mm of capacity and 34 of
// the 100 mm run off everywhere), also when its neighbours share its soil
// and land use.
TEST_F(Silting, ExpressionThatChangesAnInputStartsFromTheCellsOwnValue) {
  add_inputs(constant(100));
  Section s;
  s.method = "3";
  s.tail = "SiltingUpExpressions { A = A + 1; X = A; Y = 0; Z = 0; W = 0; V = X; }\n";
  auto m = build(s);
  for (int hour = 1; hour <= 2; ++hour) {
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (in_basin(r, c)) grid("precipitation")[r][c] = 100;
      }
    }
    step(*m, hour);
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (in_basin(r, c)) EXPECT_EQ(grid("DirectRunoffSiltingUp")[r][c], 34) << r << "," << c;
      }
    }
  }
  m->release();
}

// A value the parser refuses in one cell ends the run with 403 after the
// pass, logged once, whatever the number of threads.
TEST_F(Silting, ParserErrorInThePassIsLoggedOnceAndThrownAfterIt) {
  add_inputs([](int r, int c) { return r == 4 && c >= 6 ? 2.5 : 2.0; });
  Section s;
  s.method = "3";
  s.tail = "SiltingUpExpressions { X = P!; Y = 1; Z = 0; W = 1; V = 1; }\n";
  auto m = build(s);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(3);
  console_.str("");
  int code = 0;
  try {
    step(*m);
  } catch (int c) {
    code = c;
  }
  omp_set_num_threads(saved);
  EXPECT_EQ(code, 403);
  const std::string log = console_.str();
  const std::size_t first = log.find("could not be parsed correctly");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("could not be parsed correctly", first + 1), std::string::npos);
  EXPECT_NE(log.find("in instance SiltingUpModel\nexpression X=P!"), std::string::npos);
  m->release();
}

// Tracers: an evaporating tracer leaves at the storage concentration; a
// conservative one (mass in the storage) leaves at most at its largest
// concentration and keeps its mass.
// Without surface routing the surface water of a step is the step's input
// and nothing else: the runoff carries the input's concentration, and the
// amount left behind went to the soil with its water, so the next step
// starts again from the input alone.
TEST_F(Silting, TracersLeaveWithTheRunoff) {
  add_inputs(constant(40));
  for (const char* id : {"concflux_tracer_1_input", "concflux_tracer_2_input",
                         "concflux_tracer_3_input"}) {
    basin_.add_grid(id, constant(5));
  }
  std::vector<TracerInfo> tracers(4);
  for (TracerInfo& t : tracers) {
    t.statcode = 1001;
    t.max_conc = 1000;
    t.path = basin_.directory() + "/out/";
    t.statext = "stat";
    t.gridext = "asc";
  }
  tracers[1].name = "cl_";
  tracers[1].max_conc = 0.1;
  tracers[2].name = "o18";
  tracers[2].evaporating = 1;
  tracers[3].name = "chl";
  auto m = build(Section{});
  int code = -1;
  m->init_tracers(code, 3, tracers.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  for (int hour : {1, 2}) {
    SCOPED_TRACE(hour);
    // The module leaves in its input grid what the soil takes.
    const double p = at("precipitation");
    step(*m, hour);
    const double q = at("DirectRunoffSiltingUp");
    ASSERT_GT(q, 0);
    ASSERT_LT(q, p - 1);
    // Evaporating: storage 0 and input 5 mix to 5, which leaves.
    EXPECT_DOUBLE_EQ(m->concentration_grid(2)[4][5], 5);
    EXPECT_DOUBLE_EQ(m->flux_grid(2)[4][5], 5);
    // Conservative: amount 5 p in p mm; the runoff takes its share q / p
    // of it, at the input's concentration.
    EXPECT_NEAR(m->flux_grid(3)[4][5], 5, 1e-12);
    EXPECT_NEAR(m->concentration_grid(3)[4][5], 5 * (p - q), 1e-9);
    // The same, capped by p mm at the maximum concentration 0.1.
    const double removed = std::min(p * 0.1, 5 * q);
    EXPECT_NEAR(m->flux_grid(1)[4][5], removed / q, 1e-12);
    EXPECT_NEAR(m->concentration_grid(1)[4][5] + removed, 5 * p, 1e-9);
  }
  m->release_tracers();
  m->release();
}

// The tracer input is the concentration of the module whose water is the
// input: the snow model's when the interception runs before it (the water
// is the snow cover's outflow), else the interception's.
TEST_F(Silting, TracerInputFollowsTheWaterInput) {
  add_inputs(constant(1));
  basin_.add_grid("throughfall0", constant(0));
  basin_.add_grid("snowcover_outflow", constant(0));
  basin_.add_grid("concflux_tracer_1_interception_model", constant(1));
  basin_.add_grid("concflux_tracer_1_snow_model", constant(2));
  std::vector<TracerInfo> tracers(2);
  tracers[1].name = "cl_";
  tracers[1].statcode = 1001;
  tracers[1].max_conc = 1000;
  tracers[1].path = basin_.directory() + "/out/";
  tracers[1].statext = "stat";
  tracers[1].gridext = "asc";
  for (int first : {0, 1}) {
    SCOPED_TRACE(first);
    basin_.set_section("SiltingUpModel", Section{}.text());
    basin_.write_control_file();
    int code = -1;
    silting_up_model m(basin_.context(), code);
    ASSERT_EQ(code, 0);
    m.select_input_grid(first);
    m.init_tracers(code, 1, tracers.data(), nullptr, 0);
    ASSERT_EQ(code, 0) << console_.str();
    EXPECT_EQ(m.input_grid(), grid(first == 1 ? "snowcover_outflow" : "throughfall0"));
    EXPECT_EQ(m.tracer_input_grid(1),
              grid(first == 1 ? "concflux_tracer_1_snow_model"
                              : "concflux_tracer_1_interception_model"));
    m.release_tracers();
    m.release();
  }
}

// The storage concentrations are the state a warm start reads back (read
// line 1). Surface routing changes them after this module's step, so the
// file of write code 3 holds them as they are when the tracers are released
// at the end of the run, not as this module's last step left them.
TEST_F(Silting, StorageConcentrationsAreWrittenAtTheEndOfTheRun) {
  add_inputs(constant(40));
  basin_.add_grid("concflux_tracer_1_input", constant(5));
  std::vector<TracerInfo> tracers(2);
  tracers[1].name = "cl_";
  tracers[1].statcode = 1001;
  tracers[1].max_conc = 1000;
  tracers[1].gridcode = 3;
  tracers[1].path = basin_.directory() + "/out/";
  tracers[1].statext = "stat";
  tracers[1].gridext = "asc";
  auto m = build(Section{});
  int code = -1;
  m->init_tracers(code, 1, tracers.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  m->set_initialized(1);
  const std::string file = tracers[1].path + "cl_Silti.asc";
  for (int hour = 1; hour <= 6; ++hour) step(*m, hour);  // the run ends at 6:00
  EXPECT_TRUE(read_file(file).empty()) << "written before the later modules ran";
  // What surface routing leaves in the shared grid at the end of the step.
  m->concentration_grid(1)[4][5] = 123.25;
  m->release_tracers();
  const std::string text = read_file(file);
  ASSERT_FALSE(text.empty()) << console_.str();
  EXPECT_NE(text.find("123.25"), std::string::npos) << text;
  m->release();
}

// Response units: members are computed from their own input like every other
// cell; copying the master's values would tie the results to the process
// that holds the master.
TEST_F(Silting, ResponseUnitMembersAreComputedFromTheirOwnInput) {
  add_inputs([](int r, int c) { return 10.0 * r + c; });
  HruList units;
  units.unit_for("a", 4, 5);
  basin_.add_grid("HydrologicResponseUnits", [](int r, int) { return r >= 4 ? 1.0 : kNodata; });
  basin_.add_grid("MasterHydrologicResponseUnits",
                  [](int r, int c) { return r == 4 && c == 5 ? 1.0 : kNodata; });
  basin_.raw_context().hru_list = &units;
  auto m = build(Section{});
  step(*m);
  EXPECT_GT(at("DirectRunoffSiltingUp", 4, 5), 0);
  // Every cell keeps its own water: what goes on plus what runs off is its
  // input, also on member cells whose input differs from the master's.
  for (auto [r, c] : {std::pair{4, 5}, std::pair{5, 2}, std::pair{4, 9}, std::pair{1, 2}}) {
    EXPECT_DOUBLE_EQ(at("precipitation", r, c) + at("DirectRunoffSiltingUp", r, c), 10.0 * r + c)
        << r << "," << c;
  }
  EXPECT_NE(at("DirectRunoffSiltingUp", 5, 2), at("DirectRunoffSiltingUp", 4, 5));
  m->release();
}

TEST_F(Silting, GridsAndStatisticsDoNotDependOnTheNumberOfThreads) {
  auto run = [&](int threads, const std::string& sub) {
    SubmodelBasin b(basin_.directory() + sub, diag_);
    b.raw_context().landuse_table = landuse_.data();
    b.raw_context().soil_table = soils_.data();
    b.add_grid("landuse1", [](int r, int c) { return (r + c) % 4 == 0 ? 2.0 : 1.0; });
    b.add_grid("vegetation_coverage_degree1", [](int r, int) { return 0.1 * r; });
    b.add_grid("soil_types", [](int, int c) { return c % 2 + 1.0; });
    b.add_grid("SurfStorSiltingUp", constant(0));
    b.add_grid("precipitation", constant(0));
    Section s;
    s.method = "3";
    s.tail = kMethodTwoExpressions;
    b.set_section("SiltingUpModel", s.text());
    b.write_control_file();
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    int code = -1;
    silting_up_model m(b.context(), code);
    EXPECT_EQ(code, 0);
    m.select_input_grid(0);
    std::vector<double> out;
    for (int hour = 1; hour <= 4; ++hour) {
      double** rain = b.grid("precipitation");
      for (int r = 1; r <= kRows; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (in_basin(r, c)) rain[r][c] = 20.0 * ((r + c + hour) % 4);
      m.run_timestep(0, hour, 1, 6, 2021);
      for (const char* id : {"DirectRunoffSiltingUp", "KineticEnergy", "precipitation"}) {
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c) out.push_back(b.grid(id)[r][c]);
      }
      out.push_back(m.runoff_table()->last_mean());
    }
    omp_set_num_threads(saved);
    m.release();
    return out;
  };
  EXPECT_EQ(run(1, "/t1"), run(4, "/t4"));
}

}  // namespace
