// The glacier and permafrost parts of the snow model on the submodel basin:
// "[ice_firn]" and "[permafrost]" with their errors, the set-up values
// (evaluation date, optional new-glacier line, initial storages and firn,
// subbasin shares, the glacier list), firn and ice melt of static glaciers
// with the runoff handed to the soil model's Qg, a snow-covered glacier
// blocking the melt of firn and ice, snow melt on glacier cells by each
// glacier method, the seasonal radiation factors, the tracer concentration
// leaving glacier cells, the tracer the snow on the glacier keeps, and the
// yearly update on the evaluation step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "snow/snow_model.h"
#include "support/submodel_fixture.h"

namespace {

constexpr double kNodata = SubmodelBasin::kNodata;
using CellValue = std::function<double(int, int)>;

CellValue constant(double v) {
  return [v](int, int) { return v; };
}

// "[snow_model]" of method 1 (degree-day), statistics on.
// state_code: the write code of the snow storage grids; readgrid: the
// state grids' read switch.
std::string snow_section(const std::string& state_code = "0", const std::string& readgrid = "0") {
  std::string s = "1\n60\n1 # method\n1.0\n0.5\n0.0\n0.1\n1.0\n3.0\n2.0\n0.5\n0.01\n1.0\n3.0\n0.4\n0.9\n";
  auto grid = [](const std::string& n, const std::string& code = "0") {
    return n + ".asc\n" + code + "\n" + n + ".stat 1001\n";
  };
  s += grid("rain") + grid("snow") + grid("snowdays", state_code) + grid("snowage", state_code);
  s += "albedo.stat 1001\n" + grid("outflow") + grid("melt");
  s += "solid.asc\n" + state_code + "\nliquid.asc\n" + state_code + "\ntotal.stat 1001\ntotal.asc\n" +
       state_code + "\n" + readgrid + " # readgrid\n";
  return s;
}

// The lines of "[ice_firn]".
struct IceFirn {
  std::string method = "11";
  std::string ddf_snow = "3";
  std::string line25 = "2 1900 0.5";
  std::string line26 = "9 30";
  std::string line27 = "34 1.375 2 1";
  std::string line53 = "1000 0.25";
  int last_line = 53;  // lines after it are left out

  std::string text() const {
    std::vector<std::string> l = {
        method + " # Glacier-Method", "8 # DDFice", "6 # DDFfirn", ddf_snow + " # DDFsnow", "2 # MF",
        "0.1", "0.2", "0.05", "0.1", "24 # kice", "48 # kfirn", "12 # ksnow", "5 # Qice",
        "0 # Qfirn", "0 # Qsnow", "firnmelt.asc", "0", "qfirn.stat 1001", "icemelt.asc", "0",
        "qice.stat 1001", "qglac.stat 1001"};
    if (std::stoi(method) > 10) {
      const std::vector<std::string> more = {
          "qsgl.stat 1001", "0 # readgrid", line25, line26, line27, "firn.asc", "0",
          "firn.stat 1001", "mb.asc", "0", "oldmb.asc", "0", "mb1.stat 1001", "mb2.stat 1001",
          "1.0 # debris", "icefree.stat 1001"};
      l.insert(l.end(), more.begin(), more.end());
      for (const char* n : {"solidg", "liquidg", "totalg", "meltg", "surftempg", "snowtempg",
                            "snowevapg"}) {
        l.push_back(std::string(n) + ".asc");
        l.push_back("0");
      }
      l.push_back(line53);
    }
    std::string s;
    for (std::size_t i = 0; i < l.size() && static_cast<int>(i) < last_line; ++i) s += l[i] + "\n";
    return s;
  }
};

// A glacier in zone 4 (rows 1 and 2, columns 6 to 8): full cells in row 1,
// half cells in row 2, code 1.
bool on_glacier(int r, int c) { return r <= 2 && c >= 6 && c <= 8; }

class GlacierModel : public SubmodelFixture {
 protected:
  void add_inputs(CellValue precipitation, CellValue temperature) {
    basin_.add_grid("precipitation", std::move(precipitation));
    basin_.add_grid("temperature", std::move(temperature));
    basin_.add_grid("albedo", constant(0.2));
    basin_.add_grid("landuse1", constant(1.0));
    basin_.add_grid("zonegrid_soilmodel", &SubmodelBasin::zone_code);
  }
  void add_dynamic_glacier() {
    basin_.add_grid("GlacierizedCells",
                    [](int r, int c) { return on_glacier(r, c) ? (r == 1 ? 1.0 : 0.5) : 0.0; });
    basin_.add_grid("GlacierCodes", [](int r, int c) { return on_glacier(r, c) ? 1.0 : kNodata; });
  }
  std::unique_ptr<snow_model> build(const IceFirn& f, int expected = 0,
                                            const std::string& permafrost = "") {
    basin_.set_section("snow_model", snow_section(snow_state_code_, snow_readgrid_));
    basin_.set_section("ice_firn", f.text());
    if (!permafrost.empty()) basin_.set_section("permafrost", permafrost);
    basin_.write_control_file();
    int code = -1;
    console_.str("");
    auto m = std::make_unique<snow_model>(basin_.context(), code);
    EXPECT_EQ(code, expected) << console_.str();
    if (code == 0) m->bind_input_grids(0);
    return m;
  }
  double** grid(const std::string& id) { return basin_.grid(id); }
  // Tracer 1 (chloride) and tracer 2 (tritium, half-life 0.5 days), their
  // grids written with grid_code.
  std::vector<TracerInfo> chloride_and_tritium(int grid_code) {
    std::vector<TracerInfo> tracers(3);
    for (std::size_t t = 1; t <= 2; ++t) {
      tracers[t].name = t == 1 ? "cl_" : "h3_";
      tracers[t].max_conc = 1000;
      tracers[t].path = basin_.directory() + "/out/";
      tracers[t].statext = "stat";
      tracers[t].gridext = "asc";
      tracers[t].gridcode = grid_code;
    }
    tracers[2].radioactive = 1;
    tracers[2].half_time = 0.5;  // days
    return tracers;
  }
  std::string snow_state_code_ = "0";
  std::string snow_readgrid_ = "0";
};

TEST_F(GlacierModel, SectionAndGridErrorsAreTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(IceFirn&)> edit;
    std::function<void(SubmodelBasin&)> grids;
    int code;
    const char* message;
    std::string permafrost = "";
  };
  auto glacier = [](CellValue g, CellValue codes) {
    return [g, codes](SubmodelBasin& b) {
      b.add_grid("GlacierizedCells", g);
      b.add_grid("GlacierCodes", codes);
    };
  };
  auto usual = glacier([](int r, int c) { return on_glacier(r, c) ? 1.0 : 0.0; },
                       [](int r, int c) { return on_glacier(r, c) ? 1.0 : kNodata; });
  const std::vector<Case> cases = {
      {"method 3", [](IceFirn& f) { f.method = "3"; }, usual, 80,
       "Method for glacier melt must be 1(resp 11"},
      {"no glacierized cell", [](IceFirn&) {},
       glacier(constant(0), [](int r, int c) { return on_glacier(r, c) ? 1.0 : kNodata; }), 80,
       "There are no glacierized cells in GlacierizedCells-grid"},
      {"glacierized cell without code", [](IceFirn&) {},
       glacier([](int r, int c) { return on_glacier(r, c) || (r == 4 && c == 4) ? 1.0 : 0.0; },
               [](int r, int c) { return on_glacier(r, c) ? 1.0 : kNodata; }),
       80, "(must be an integer ID for each separate glacier) at row 4 and col 4"},
      {"no coded cell", [](IceFirn&) {},
       glacier([](int r, int c) { return on_glacier(r, c) ? 1.0 : 0.0; }, constant(0)), 80,
       "contains nodata values only"},
      {"line 25 incomplete", [](IceFirn& f) { f.line25 = "2 1900"; }, usual, 80,
       "Could not read the three parameters firn_levels"},
      {"line 26 incomplete", [](IceFirn& f) { f.line26 = "9"; }, usual, 80,
       "Could not read the two parameters GMBEvalDay"},
      {"line 27 incomplete", [](IceFirn& f) { f.line27 = "34 1.375 2"; }, usual, 80,
       "Could not read the four parameters VAscaling"},
      {"glacier code beyond the int range", [](IceFirn&) {},
       glacier([](int r, int c) { return on_glacier(r, c) ? 1.0 : 0.0; },
               [](int r, int c) { return on_glacier(r, c) ? (r == 2 && c == 7 ? 2147483648.0 : 1.0) : kNodata; }),
       80, "The value 2147483648 in GlacierCodes (GlacierCodes.asc) at row 2 and col 7"},
      {"glacier code whose integer part is 0", [](IceFirn&) {},
       glacier([](int r, int c) { return on_glacier(r, c) ? 1.0 : 0.0; },
               [](int r, int c) { return on_glacier(r, c) ? (r == 1 && c == 6 ? 0.5 : 1.0) : kNodata; }),
       80, "The value 0.5 in GlacierCodes"},
      {"glacierized cell whose code is not a number", [](IceFirn&) {},
       glacier([](int r, int c) { return on_glacier(r, c) ? 1.0 : 0.0; },
               [](int r, int c) { return on_glacier(r, c) ? (r == 1 && c == 8 ? NAN : 1.0) : kNodata; }),
       80, "The value nan in GlacierCodes"},
      {"infinite code of a cell without glacier", [](IceFirn&) {},
       glacier([](int r, int c) { return on_glacier(r, c) ? 1.0 : 0.0; },
               [](int r, int c) { return on_glacier(r, c) ? 1.0 : r == 4 && c == 4 ? INFINITY : kNodata; }),
       80, "The value inf in GlacierCodes"},
      {"firn levels beyond the int range", [](IceFirn& f) { f.line25 = "2147483648 1900 0.5"; }, usual,
       80, "firn_levels of [ice_firn] in"},
      {"firn levels above the cap", [](IceFirn& f) { f.line25 = "1001 1900 0.5"; }, usual, 80,
       "is 1001: it must be a whole number from 0 to 1000"},
      {"negative firn levels", [](IceFirn& f) { f.line25 = "-1 1900 0.5"; }, usual, 80, "is -1:"},
      {"firn base not a number", [](IceFirn& f) { f.line25 = "2 nan 0.5"; }, usual, 80,
       "Could not read the three parameters firn_levels"},
      {"firn gradient infinite", [](IceFirn& f) { f.line25 = "2 1900 inf"; }, usual, 80,
       "Could not read the three parameters firn_levels"},
      {"evaluation month beyond the int range", [](IceFirn& f) { f.line26 = "2147483648 30"; }, usual,
       80, "the evaluation month (GMBEvalMonth) of [ice_firn] in"},
      {"evaluation day beyond the 64-bit range", [](IceFirn& f) { f.line26 = "9 -99999999999999999999"; },
       usual, 80, "the evaluation day (GMBEvalDay) of [ice_firn] in"},
      {"more elevation bands than cells", [](IceFirn& f) { f.line27 = "34 1.375 51 1"; }, usual, 80,
       "numElevBands of [ice_firn] in"},
      {"band-0 weight beyond the int range", [](IceFirn& f) { f.line27 = "34 1.375 2 2147483648"; },
       usual, 80, "extraWeightFactorBand0 of [ice_firn] in"},
      {"negative band-0 weight", [](IceFirn& f) { f.line27 = "34 1.375 2 -1"; }, usual, 80,
       "is -1: it must be a whole number from 0 to 1000"},
      {"band-0 weight above the cap", [](IceFirn& f) { f.line27 = "34 1.375 2 1001"; }, usual, 80,
       "extraWeightFactorBand0 of [ice_firn] in"},
      // Whole numbers: a fraction is refused, not cut at the point.
      {"band-0 weight with a fraction", [](IceFirn& f) { f.line27 = "34 1.375 2 1000.5"; }, usual, 80,
       "is 1000.5: it must be a whole number from 0 to 1000"},
      {"elevation bands with a fraction", [](IceFirn& f) { f.line27 = "34 1.375 2.5 1"; }, usual, 80,
       "is 2.5: it must be a whole number of at most"},
      {"firn levels with a fraction", [](IceFirn& f) { f.line25 = "2.5 1900 0.5"; }, usual, 80,
       "is 2.5: it must be a whole number from 0 to 1000"},
      {"evaluation month with a fraction", [](IceFirn& f) { f.line26 = "9.5 30"; }, usual, 80,
       "is 9.5: it must be a whole number within the int range"},
      {"evaluation day with a fraction", [](IceFirn& f) { f.line26 = "9 30.5"; }, usual, 80,
       "is 30.5: it must be a whole number within the int range"},
      {"glacier in two subbasins", [](IceFirn&) {},
       glacier([](int r, int c) { return on_glacier(r, c) || (r == 1 && c == 3) ? 1.0 : 0.0; },
               [](int r, int c) { return on_glacier(r, c) || (r == 1 && c == 3) ? 1.0 : kNodata; }),
       84, "glacier 1 is located in more than one subbasin"},
      {"method 1 without ice_firn", [](IceFirn& f) { f.method = "1"; }, usual, 33, "ice_firn"},
      {"a line missing", [](IceFirn& f) { f.last_line = 10; }, usual, 17, "kfirn_els"},
      {"permafrost method 2", [](IceFirn&) {},
       [&](SubmodelBasin& b) {
         usual(b);
         b.add_grid("ThawCoeffPermaFrost", constant(0.1));
         b.add_grid("PermafrostThawDepth", constant(0));
         b.add_grid("root_depth1", constant(1));
       },
       80, "method for permafrost melt must be 1 (alpha*sqrt(time))",
       "2\n10\n5\nthaw.stat 1001\n1e-7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubmodelBasin basin((dir_.path() / c.name).string(), diag_);
    basin.add_grid("precipitation", constant(0));
    basin.add_grid("temperature", constant(0));
    basin.add_grid("albedo", constant(0.2));
    basin.add_grid("landuse1", constant(1.0));
    basin.add_grid("zonegrid_soilmodel", &SubmodelBasin::zone_code);
    c.grids(basin);
    IceFirn f;
    c.edit(f);
    basin.set_section("snow_model", snow_section());
    basin.set_section("ice_firn", f.text());
    if (!c.permafrost.empty()) basin.set_section("permafrost", c.permafrost);
    basin.write_control_file();
    console_.str("");
    int code = -1;
    snow_model m(basin.context(), code);
    EXPECT_EQ(code, c.code) << console_.str();
    EXPECT_NE(console_.str().find(c.message), std::string::npos) << console_.str();
  }
}

// The largest values "[ice_firn]" takes: 1000 firn levels, as many
// elevation bands as the model has cells, any int as the evaluation date,
// a weight of 1000 for the lowest band.
TEST_F(GlacierModel, IceFirnTakesItsLargestValues) {
  add_inputs(constant(0), constant(0));
  add_dynamic_glacier();
  IceFirn f;
  f.line25 = "1000 1900 0.5";
  f.line26 = "-2147483648 2147483647";
  f.line27 = "34 1.375 50 1000";
  build(f);
}

TEST_F(GlacierModel, DynamicSetUpValuesSharesFirnAndList) {
  add_inputs(constant(0), constant(0));
  add_dynamic_glacier();
  IceFirn f;
  f.line53 = "800 # only one number";
  // Whole numbers written with a point; the value after one is the next
  // number written.
  f.line25 = "2.0 1900 0.5";
  f.line26 = "9. 30.0";
  f.line27 = "34 1.375 2.0 1.0";
  auto m = build(f);
  const snow::glacier_parameters& p = m->glacier_settings();
  EXPECT_EQ(p.evaluation_month, 9);
  EXPECT_EQ(p.evaluation_day, 30);
  EXPECT_EQ(p.firn_levels, 2);
  EXPECT_EQ(p.firn_base, 1900);
  EXPECT_EQ(p.firn_per_100m, 0.5);
  EXPECT_EQ(p.elevation_bands, 2);
  EXPECT_EQ(p.band0_extra_weight, 1);
  EXPECT_EQ(p.max_snow_to_create_glacier, 800);
  EXPECT_EQ(p.new_glacier_fraction, 0.25);
  EXPECT_NE(console_.str().find("Could not read the two optional parameters"), std::string::npos);
  // Zones 4, 9, 12 rank 1, 2, 3; every subbasin starts with 5 mm of ice.
  ASSERT_EQ(m->glacier_state().ice.size(), 4u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(m->glacier_state().ice[static_cast<std::size_t>(i)], 5);
  const auto& shares = m->glacier_shares();
  EXPECT_EQ(shares[1].has_glacier, 1);
  EXPECT_DOUBLE_EQ(shares[1].glacierized, 4.5);
  EXPECT_DOUBLE_EQ(shares[1].non_glacierized, 12 - 4.5);
  EXPECT_EQ(shares[2].has_glacier, 0);
  // Initial firn: (elevation - 1900) * 0.5 per level, two levels; cells
  // outside the glacier hold none.
  double*** firn = basin_.pool()[m->find_grid("firn_WE_stack", true)].stack;
  const double elevation = 2000 - 10 * 1 - 6;
  EXPECT_DOUBLE_EQ(firn[1][6][1], (elevation - 1900) * 0.5);
  EXPECT_DOUBLE_EQ(firn[1][6][0], (elevation - 1900) * 1.0);
  EXPECT_EQ(firn[4][5][0], kNodata);
  EXPECT_EQ(grid("GlacierMassBalance")[4][5], 0);
  // One glacier of 4.5 cells of 0.01 km².
  ASSERT_NE(m->glacier_records(), nullptr);
  ASSERT_EQ(m->glacier_records()->records().size(), 1u);
  EXPECT_NEAR(m->glacier_records()->records()[0].area, 0.045, 1e-12);
  m->release();
}

TEST_F(GlacierModel, StaticFirnAndIceMeltRunOffIntoQg) {
  add_inputs(constant(0), constant(10));
  // Firn (2) in row 1, ice (1) in row 2; 1.7 counts as a full cell.
  basin_.add_grid("ice_firn", [](int r, int c) {
    if (!on_glacier(r, c)) return 0.0;
    return r == 1 ? 2.0 : (c == 8 ? 1.7 : 1.0);
  });
  IceFirn f;
  f.method = "1";
  auto m = build(f);
  std::vector<std::vector<double>> qg(1, std::vector<double>(4, -1.0));
  std::vector<double*> rows = {qg[0].data()};
  m->set_runoff_arrays(rows.data());
  m->run_timestep(0, 12, 1, 6, 2021);
  m->update_glaciers(0, 12, 1, 6, 2021);
  const double dt = 10.0 / 24;  // (T - T0) / steps per day
  EXPECT_DOUBLE_EQ(grid("melt_from_firn")[1][6], 6 * dt);
  EXPECT_EQ(grid("melt_from_ice")[1][6], 0);
  EXPECT_DOUBLE_EQ(grid("melt_from_ice")[2][6], 8 * dt);
  EXPECT_EQ(grid("melt_from_firn")[2][6], 0);
  EXPECT_EQ(grid("melt_from_ice")[2][8], 0);  // 1.7 is neither ice nor firn
  // Zone 4 (rank 1): 12 cells, 6 of them glacier, a = 0.5; mean inputs over
  // the subbasin: ice 2 * 8 dt / 12, firn 3 * 6 dt / 12.
  const double a = 0.5;
  const double ice = (1 - std::exp(-1.0 / 24)) * (2 * 8 * dt / 12) / a;
  const double firn = (1 - std::exp(-1.0 / 48)) * (3 * 6 * dt / 12) / a;
  const double ice_start = 5 * std::exp(-1.0 / 24);
  EXPECT_NEAR(qg[0][1], (ice_start + ice + firn) * a, 1e-12);
  // Subbasins without glacier keep what the soil model writes.
  EXPECT_EQ(qg[0][2], -1.0);
  m->release();
}

// The melt water carries the concentration its cells received into the
// storages; Qg row 1 takes the concentration of the glacier runoff: the
// tracer of the melt over the water, which includes the initial ice
// storage's water without tracer. A second step passes the amounts on as
// the water. A radioactive tracer decays in the storages.
TEST_F(GlacierModel, GlacierRunoffCarriesTheTracerOfItsMeltIntoQg) {
  add_inputs(constant(0), constant(10));
  basin_.add_grid("ice_firn", [](int r, int c) {
    if (!on_glacier(r, c)) return 0.0;
    return r == 1 ? 2.0 : (c == 8 ? 1.7 : 1.0);
  });
  // Firn cells (row 1) get 3, ice cells (row 2) 4.
  basin_.add_grid("concflux_tracer_1_input", [](int r, int) { return 2.0 + r; });
  basin_.add_grid("concflux_tracer_2_input", [](int r, int) { return 2.0 + r; });
  IceFirn f;
  f.method = "1";
  auto m = build(f);
  std::vector<TracerInfo> tracers = chloride_and_tritium(0);
  int code = -1;
  m->init_tracers(code, 2, tracers.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  std::vector<std::vector<double>> qg(3, std::vector<double>(4, -1.0));
  std::vector<double*> rows = {qg[0].data(), qg[1].data(), qg[2].data()};
  m->set_runoff_arrays(rows.data());
  m->run_timestep(0, 12, 1, 6, 2021);
  m->update_glaciers(0, 12, 1, 6, 2021);
  const double dt = 10.0 / 24;
  const double a = 0.5;
  const double ei = std::exp(-1.0 / 24);
  const double ef = std::exp(-1.0 / 48);
  const double ice = (1 - ei) * (2 * 8 * dt / 12) / a;
  const double firn = (1 - ef) * (3 * 6 * dt / 12) / a;
  const double ice_tracer = (1 - ei) * (2 * 8 * dt * 4 / 12) / a;
  const double firn_tracer = (1 - ef) * (3 * 6 * dt * 3 / 12) / a;
  const double water = 5 * ei + ice + firn;
  // The inputs are summed in fixed point of 2^-32 mm, exact for any
  // order of the cells.
  EXPECT_NEAR(qg[0][1], water * a, 1e-9);
  EXPECT_NEAR(qg[1][1], (ice_tracer + firn_tracer) / water, 1e-9);
  EXPECT_EQ(qg[1][2], -1.0);  // no glacier: left to the soil model
  const auto& state = m->glacier_state();
  EXPECT_NEAR(state.tracers[1].ice[1], ice_tracer, 1e-9);
  EXPECT_NEAR(state.tracers[1].firn[1], firn_tracer, 1e-9);
  // Second step: the storages pass the amounts on with their water.
  m->run_timestep(0, 13, 1, 6, 2021);
  m->update_glaciers(0, 13, 1, 6, 2021);
  const double ice2 = ice * ei + ice;
  const double firn2 = firn * ef + firn;
  const double tracer2 = ice_tracer * ei + ice_tracer + firn_tracer * ef + firn_tracer;
  EXPECT_NEAR(qg[1][1], tracer2 / (5 * ei * ei + ice2 + firn2), 1e-9);
  // The radioactive tracer lost a step's decay of what the storages held.
  const double decay = std::pow(2.0, -(1.0 / 24) / 0.5);
  const double decayed = (ice_tracer * decay) * ei + ice_tracer + (firn_tracer * decay) * ef + firn_tracer;
  EXPECT_NEAR(qg[2][1], decayed / (5 * ei * ei + ice2 + firn2), 1e-9);
  m->release_tracers();
  m->release();
}

// The snow on the glacier part keeps the tracer it fell with: 10 mm fall
// at -5 degC with concentration 2, then the input concentration turns to 7
// and the snow melts at 10 degC (DDFsnow 3: 1.25 mm a step, CWH 0.1). The
// first melt step lets out 1.25 - 0.1 * 8.75 = 0.375 mm of the 10 mm, with
// the 20 units of tracer the snow holds spread over them: 0.75 leaves, and
// the glacier's snow storage takes concentration 2, not 7. A radioactive
// tracer decays in the snow (one step: factor d). The amounts are state:
// written at the end of the run beside the snow model's tracer grid and
// read back with the state grids; a run without that file starts them
// empty, with a warning.
TEST_F(GlacierModel, TheSnowOnTheGlacierMeltsWithTheTracerItFellWith) {
  add_inputs(constant(10), constant(-5));
  basin_.add_grid("ice_firn", [](int r, int c) { return on_glacier(r, c) ? 1.0 : 0.0; });
  basin_.add_grid("concflux_tracer_1_input", constant(2));
  basin_.add_grid("concflux_tracer_2_input", constant(2));
  IceFirn f;
  f.method = "1";
  snow_state_code_ = "3";
  std::vector<TracerInfo> tracers = chloride_and_tritium(3);
  auto build_with_tracers = [&] {
    auto m = build(f);
    int code = -1;
    m->init_tracers(code, 2, tracers.data(), nullptr, 0);
    EXPECT_EQ(code, 0) << console_.str();
    return m;
  };
  auto m = build_with_tracers();
  auto step = [&](snow_model& model, int hour) {
    model.run_timestep(0, hour, 1, 6, 2021);
    model.update_glaciers(0, hour, 1, 6, 2021);
  };
  step(*m, 1);
  EXPECT_DOUBLE_EQ(grid("TracerAmount_1_onGlacier")[1][6], 20);
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
      grid("precipitation")[r][c] = 0;
      grid("temperature")[r][c] = 10;
      grid("concflux_tracer_1_input")[r][c] = 7;
      grid("concflux_tracer_2_input")[r][c] = 7;
    }
  }
  step(*m, 2);
  EXPECT_NEAR(grid("SnowMelt_onGlacier")[1][6], 0.375, 1e-12);
  EXPECT_NEAR(grid("TracerAmount_1_onGlacier")[1][6], 20 - 0.75, 1e-12);
  const double d = std::exp(-(1.0 / 24) / (1.442695041111 * 0.5));
  EXPECT_NEAR(grid("TracerAmount_2_onGlacier")[1][6], 20 * d * (1 - 0.0375), 1e-12);
  const auto& state = m->glacier_state();
  ASSERT_GT(state.snow[1], 0);
  EXPECT_NEAR(state.tracers[1].snow[1] / state.snow[1], 2, 1e-6);
  EXPECT_NEAR(state.tracers[2].snow[1] / state.snow[1], 2 * d, 1e-6);
  for (int hour = 3; hour <= 6; ++hour) step(*m, hour);  // the run ends at 6:00
  const double left = grid("TracerAmount_1_onGlacier")[1][6];
  EXPECT_LT(left, 19.25);
  m->release_tracers();
  m->release();
  for (const char* name : {"solid.asc", "liquid.asc", "total.asc", "snowdays.asc", "snowage.asc",
                           "solid_onGlacier.asc", "liquid_onGlacier.asc", "total_onGlacier.asc"}) {
    ASSERT_TRUE(std::filesystem::exists(basin_.out(name))) << name;
    std::filesystem::copy_file(basin_.out(name), basin_.directory() + "/" + name);
  }
  ASSERT_TRUE(std::filesystem::exists(basin_.out("cl_snow__onGlacier.asc")));
  snow_state_code_ = "0";
  snow_readgrid_ = "1";
  for (TracerInfo& t : tracers) t.gridcode = 0;
  auto second = build_with_tracers();
  EXPECT_NEAR(grid("TracerAmount_1_onGlacier")[1][6], left, 1e-9 * left);
  EXPECT_EQ(grid("TracerAmount_1_onGlacier")[4][2], 0);  // no glacier there
  second->release_tracers();
  second->release();
  std::filesystem::remove(basin_.out("h3_snow__onGlacier.asc"));
  auto third = build_with_tracers();
  EXPECT_NE(console_.str().find("(TracerAmount_2_onGlacier) does not exist"), std::string::npos)
      << console_.str();
  EXPECT_EQ(grid("TracerAmount_2_onGlacier")[1][6], 0);
  third->release_tracers();
  third->release();
}

TEST_F(GlacierModel, SnowOnTheGlacierBlocksFirnAndIceMelt) {
  add_inputs(constant(100), constant(-5));
  basin_.add_grid("ice_firn", [](int r, int c) { return on_glacier(r, c) ? 1.0 : 0.0; });
  IceFirn f;
  f.method = "1";
  auto m = build(f);
  m->run_timestep(0, 1, 1, 6, 2021);
  m->update_glaciers(0, 1, 1, 6, 2021);
  EXPECT_DOUBLE_EQ(grid("TotalSnowStorage_onGlacier")[1][6], 100);
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
      grid("precipitation")[r][c] = 0;
      grid("temperature")[r][c] = 10;
    }
  }
  m->run_timestep(0, 2, 1, 6, 2021);
  m->update_glaciers(0, 2, 1, 6, 2021);
  EXPECT_EQ(grid("melt_from_ice")[1][6], 0);
  EXPECT_NEAR(grid("TotalSnowStorage_onGlacier")[1][6], 100, 1e-9);  // melt water is held
  EXPECT_LT(grid("SolidSnowStorage_onGlacier")[1][6], 100);
  m->release();
}

// The snow pack on the glacierized part of a static glacier is state: a run
// that writes the snow storages at the end (write code 3) keeps the glacier
// part's beside them, and a run that reads the state grids starts with it.
TEST_F(GlacierModel, TheSnowOnAStaticGlacierCarriesOverAWarmStart) {
  add_inputs(constant(20), constant(-5));
  basin_.add_grid("ice_firn", [](int r, int c) { return on_glacier(r, c) ? 1.0 : 0.0; });
  IceFirn f;
  f.method = "1";
  snow_state_code_ = "3";
  auto first = build(f);
  for (int hour = 1; hour <= 6; ++hour) {  // the run ends at 6:00
    first->run_timestep(0, hour, 1, 6, 2021);
    first->update_glaciers(0, hour, 1, 6, 2021);
  }
  const std::vector<std::string> ids = {"SolidSnowStorage_onGlacier", "LiquidSnowStorage_onGlacier",
                                        "TotalSnowStorage_onGlacier"};
  std::vector<double> left;
  for (const std::string& id : ids) left.push_back(grid(id)[1][6]);
  EXPECT_GT(left[0], 100);
  first->release();
  for (const char* name : {"solid_onGlacier.asc", "liquid_onGlacier.asc", "total_onGlacier.asc",
                           "solid.asc", "liquid.asc", "total.asc", "snowdays.asc", "snowage.asc"}) {
    ASSERT_TRUE(std::filesystem::exists(basin_.out(name))) << name;
    std::filesystem::copy_file(basin_.out(name), basin_.directory() + "/" + name);
  }
  snow_state_code_ = "0";
  snow_readgrid_ = "1";
  auto second = build(f);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    EXPECT_NEAR(grid(ids[k])[1][6], left[k], 1e-9) << ids[k];
    EXPECT_EQ(grid(ids[k])[4][2], 0) << ids[k];  // no glacier there
  }
  second->release();
}

TEST_F(GlacierModel, YearlyUpdateRunsOnTheEvaluationStepOnly) {
  add_inputs(constant(0), constant(-5));
  add_dynamic_glacier();
  basin_.raw_context().min_to_int_end = 60;
  IceFirn f;
  f.line26 = "6 1";
  auto m = build(f);
  const double firn_before = basin_.pool()[m->find_grid("firn_WE_stack", true)].stack[1][6][1];
  for (int hour : {21, 22}) {
    m->run_timestep(0, hour, 1, 6, 2021);
    m->update_glaciers(0, hour, 1, 6, 2021);
  }
  EXPECT_EQ(console_.str().find("glaciers changed"), std::string::npos);
  m->run_timestep(0, 23, 1, 6, 2021);
  m->update_glaciers(0, 23, 1, 6, 2021);
  EXPECT_NE(console_.str().find("glaciers changed"), std::string::npos);
  // The firn aged: level 2 holds last year's level 1, level 1 this year's
  // snow (none).
  double*** firn = basin_.pool()[m->find_grid("firn_WE_stack", true)].stack;
  EXPECT_DOUBLE_EQ(firn[1][6][2], firn_before);
  EXPECT_EQ(firn[1][6][1], 0);
  m->release();
}

// Line 26 is month then day: "9 30" runs the update at the end of 30
// September, "30 9" names no month and never runs it.
TEST_F(GlacierModel, EvaluationDateIsMonthThenDay) {
  add_inputs(constant(0), constant(-5));
  add_dynamic_glacier();
  basin_.raw_context().min_to_int_end = 60;
  struct Case {
    const char* line26;
    bool on_30_september, on_9th_of_any_month;
  } cases[] = {{"9 30", true, false}, {"30 9", false, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line26);
    IceFirn f;
    f.line26 = k.line26;
    auto m = build(f);
    m->run_timestep(0, 23, 9, 9, 2021);
    m->update_glaciers(0, 23, 9, 9, 2021);
    EXPECT_EQ(console_.str().find("glaciers changed") != std::string::npos, k.on_9th_of_any_month);
    m->run_timestep(0, 23, 30, 9, 2021);
    m->update_glaciers(0, 23, 30, 9, 2021);
    EXPECT_EQ(console_.str().find("glaciers changed") != std::string::npos, k.on_30_september);
    m->release();
  }
}

// Glacier fractions outside 0..1 are clipped: 1.7 counts as a full glacier
// cell, -0.2 as a cell without glacier (it needs no glacier code, and its
// snow lies on the ice-free pack).
TEST_F(GlacierModel, GlacierFractionsOutsideZeroToOneAreClipped) {
  add_inputs(constant(10), constant(-5));
  basin_.add_grid("GlacierizedCells", [](int r, int c) {
    if (r == 4 && c == 5) return -0.2;
    if (!on_glacier(r, c)) return 0.0;
    return r == 1 ? (c == 6 ? 1.7 : 1.0) : 0.5;
  });
  basin_.add_grid("GlacierCodes", [](int r, int c) { return on_glacier(r, c) ? 1.0 : kNodata; });
  auto m = build(IceFirn{});
  const auto& shares = m->glacier_shares();
  EXPECT_DOUBLE_EQ(shares[1].glacierized, 4.5);
  // Zone 9 (rank 2) holds the -0.2 cell and no glacier.
  int zone9 = 0;
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) zone9 += SubmodelBasin::zone_code(r, c) == 9;
  }
  EXPECT_EQ(shares[2].has_glacier, 0);
  EXPECT_EQ(shares[2].glacierized, 0);
  EXPECT_DOUBLE_EQ(shares[2].non_glacierized, zone9);
  m->run_timestep(0, 1, 1, 6, 2021);
  m->update_glaciers(0, 1, 1, 6, 2021);
  EXPECT_DOUBLE_EQ(grid("snowstorage_solid")[4][5], 10);
  EXPECT_DOUBLE_EQ(grid("TotalSnowStorage_onGlacier")[1][6], 10);
  EXPECT_DOUBLE_EQ(grid("TotalSnowStorage_onGlacier")[1][7], 10);
  m->release();
}

// The tracer tables describe the ice-free snow: glacierized cells (here
// with another concentration) stay out of them.
TEST_F(GlacierModel, TracerTablesTakeOnlyCellsWithoutGlacier) {
  add_inputs(constant(0), constant(-5));
  basin_.add_grid("ice_firn", [](int r, int c) { return on_glacier(r, c) ? 1.0 : 0.0; });
  basin_.add_grid("concflux_tracer_1_input", constant(1));
  IceFirn f;
  f.method = "1";
  auto m = build(f);
  std::vector<TracerInfo> tracers(2);
  tracers[1].name = "cl_";
  tracers[1].statcode = 1001;
  tracers[1].max_conc = 1000;
  tracers[1].path = basin_.directory() + "/out/";
  tracers[1].statext = "stat";
  tracers[1].gridext = "asc";
  int code = -1;
  m->init_tracers(code, 1, tracers.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  m->run_timestep(0, 1, 1, 6, 2021);
  double** conc = grid("concstor_tracer_1_snow_model");
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
      if (basin_.in_basin(r, c)) conc[r][c] = on_glacier(r, c) ? 100 : 2;
    }
  }
  m->update_glaciers(0, 1, 1, 6, 2021);
  m->flush_buffers();
  const std::string table = read_file(basin_.out("cl_snow_.sta"));
  std::istringstream lines(table);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (!line.empty()) last = line;
  }
  // Year, month, day, hour, then the basin mean (code 1001): 2, where the
  // glacier cells would raise it.
  std::istringstream row(last);
  std::vector<double> values;
  for (double v; row >> v;) values.push_back(v);
  ASSERT_EQ(values.size(), 5u) << table;
  EXPECT_DOUBLE_EQ(values[4], 2) << table;
  m->release_tracers();
  m->release();
}

// The water leaving a glacierized cell carries the input concentration of
// the step; a cell without glacier mixes it with its pack (here none).
TEST_F(GlacierModel, GlacierCellsPassTheInputConcentrationOn) {
  add_inputs(constant(4), constant(5));
  basin_.add_grid("ice_firn", [](int r, int c) { return on_glacier(r, c) ? 1.0 : 0.0; });
  basin_.add_grid("concflux_tracer_1_input", constant(2));
  IceFirn f;
  f.method = "1";
  auto m = build(f);
  std::vector<TracerInfo> tracers(2);
  tracers[1].name = "cl_";
  tracers[1].max_conc = 1000;
  tracers[1].path = basin_.directory() + "/out/";
  tracers[1].statext = "stat";
  tracers[1].gridext = "asc";
  int code = -1;
  m->init_tracers(code, 1, tracers.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  grid("concstor_tracer_1_snow_model")[1][6] = 7;  // left as it is
  m->run_timestep(0, 1, 1, 6, 2021);
  double** flux = grid("concflux_tracer_1_snow_model");
  for (auto [r, c] : {std::pair{1, 6}, std::pair{2, 7}, std::pair{4, 5}}) {
    SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c));
    EXPECT_EQ(flux[r][c], 2);
  }
  EXPECT_EQ(grid("concstor_tracer_1_snow_model")[1][6], 7);
  m->release_tracers();
  m->release();
}

// Snow melt of both packs of a glacier cell (10 mm each, 5 degC, one hour,
// nothing falling): methods 1 and 11 by DDFsnow (here 6), 2 and 12 by
// (MF/24 + A_s I) with MF 2, I 4 and the seasonal snow factor of 1 June
// between 0.05 and 0.1, 13 by the snow model's own method (degree-day
// factor 3).
TEST_F(GlacierModel, SnowMeltOnGlacierCellsFollowsTheGlacierMethod) {
  add_inputs(constant(0), constant(5));
  basin_.add_grid("ice_firn", [](int r, int c) { return on_glacier(r, c) ? 1.0 : 0.0; });
  add_dynamic_glacier();
  basin_.add_grid("global_radiation", constant(4));
  const double a_snow = 0.075 + 0.025 * std::sin((151 - 80) * 0.017214206);  // n = 1 + 5 * 30
  struct Case {
    const char* method;
    double melt;
  } cases[] = {
      {"1", 6 * 5 / 24.0},
      {"11", 6 * 5 / 24.0},
      {"2", (2 / 24.0 + a_snow * 4) * 5},
      {"12", (2 / 24.0 + a_snow * 4) * 5},
      {"13", 3 * 5 / 24.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    IceFirn f;
    f.method = k.method;
    f.ddf_snow = "6";
    auto m = build(f);
    for (const char* id : {"snowstorage_solid", "snow_storage_total", "SolidSnowStorage_onGlacier",
                           "TotalSnowStorage_onGlacier"}) {
      grid(id)[1][6] = 10;
    }
    m->run_timestep(0, 1, 1, 6, 2021);
    EXPECT_NEAR(grid("snowstorage_solid")[1][6], 10 - k.melt, 1e-12);
    EXPECT_NEAR(grid("SolidSnowStorage_onGlacier")[1][6], 10 - k.melt, 1e-12);
    // CWH 0.1: the melt water beyond a tenth of the snow left runs off.
    EXPECT_NEAR(grid("SnowMelt_onGlacier")[1][6], std::max(0.0, k.melt - 0.1 * (10 - k.melt)), 1e-12);
    m->release();
  }
}

// Firn and ice melt of the static radiation method on snow-free cells at
// 5 degC, I = 4: ice (MF/24 + A_i I) 5 and firn (MF/24 + A_s I) 5, the
// seasonal factors of 1 June between 0.1 and 0.2 (ice) and 0.05 and 0.1
// (snow) for n = 151.
TEST_F(GlacierModel, SeasonalRadiationFactorsOfFirnAndIce) {
  add_inputs(constant(0), constant(5));
  basin_.add_grid("ice_firn", [](int r, int c) { return on_glacier(r, c) ? (c == 6 ? 2.0 : 1.0) : 0.0; });
  basin_.add_grid("global_radiation", constant(4));
  IceFirn f;
  f.method = "2";
  auto m = build(f);
  const double wave = std::sin((151 - 80) * 0.017214206);
  const double a_ice = 0.15 + 0.05 * wave;
  const double a_snow = 0.075 + 0.025 * wave;
  m->run_timestep(0, 1, 1, 6, 2021);
  EXPECT_NEAR(grid("melt_from_ice")[1][7], (2 / 24.0 + a_ice * 4) * 5, 1e-12);
  EXPECT_NEAR(grid("melt_from_firn")[1][6], (2 / 24.0 + a_snow * 4) * 5, 1e-12);
  EXPECT_EQ(grid("melt_from_ice")[1][6], 0);
  m->release();
}

TEST_F(GlacierModel, PermafrostThawDepthFollowsTheSnowFreeDays) {
  add_inputs(constant(0), constant(5));
  basin_.add_grid("ThawCoeffPermaFrost", constant(0.1));
  basin_.add_grid("PermafrostThawDepth", constant(0));
  basin_.add_grid("root_depth1", constant(1));
  basin_.set_section("snow_model", snow_section());
  basin_.set_section("permafrost", "1\n10\n5\nthaw.stat 1001\n1e-7\n");
  basin_.write_control_file();
  int code = -1;
  snow_model m(basin_.context(), code);
  ASSERT_EQ(code, 0) << console_.str();
  m.bind_input_grids(0);
  for (int hour = 1; hour <= 24; ++hour) {
    m.run_timestep(0, hour % 24, 1, 6, 2021);
    m.update_glaciers(0, hour % 24, 1, 6, 2021);
  }
  // One snow-free day: 0.1 * sqrt(1) m; the roots reach no deeper than
  // the shallowest thaw depth they met (after the first hour).
  EXPECT_NEAR(grid("PermafrostThawDepth")[4][5], 0.1, 1e-12);
  EXPECT_NEAR(grid("root_depth1")[4][5], 0.1 * std::sqrt(1.0 / 24), 1e-12);
  EXPECT_NEAR(grid("SnowFreeDaysGrid")[4][5], 1, 1e-12);
  m.release();
}

}  // namespace
