// The groundwater module on the submodel basin: what it reads from its
// section, its initial heads, fixed-head, glaciated and border cells, the
// leakage limit, the convergence test of confined cells, the control-point
// file, tracers, the FATAL entries of bad input, and the solver rules worked
// by hand: frozen ground, dry cells, adaptive relaxation and the
// oscillation count.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/tracer_info.h"
#include "lateral/aquifer_basin.h"
#include "lateral/groundwater_model.h"
#include "lateral/groundwater_setup.h"
#include "support/submodel_fixture.h"

namespace {

using gw_test::constant;
using gw_test::layer_inputs;
using gw_test::solver_settings;
constexpr double kNodata = SubmodelBasin::kNodata;
constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;

double elevation(int r, int c) { return 2000.0 - 10 * r - c; }

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream s(line);
  for (std::string f; std::getline(s, f, '\t');) fields.push_back(f);
  return fields;
}

// An ASCII grid of the basin's size: value(r, c) in the basin, nodata
// outside.
void write_basin_grid(const std::string& path, const std::function<double(int, int)>& value) {
  std::ofstream out(path);
  out << "ncols " << kCols << "\nnrows " << kRows
      << "\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n";
  out.precision(17);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c)
      out << (SubmodelBasin::zone_code(r, c) == kNodata ? kNodata : value(r, c)) << ' ';
    out << '\n';
  }
}

class Groundwater : public SubmodelFixture {
 protected:
  // Two metres below the surface everywhere, one layer unless given.
  void inputs(std::vector<layer_inputs> layers = {layer_inputs{}}) {
    gw_test::add_inputs(basin_, constant(-2), layers);
  }
  std::unique_ptr<groundwater_model> build(const solver_settings& s, const std::string& extra_name = "",
                                     const std::string& extra_body = "") {
    basin_.set_section("groundwater_flow", gw_test::section(s));
    if (!extra_name.empty()) basin_.set_section(extra_name, extra_body);
    basin_.write_control_file();
    auto gw = std::make_unique<groundwater_model>(basin_.context());
    gw->set_substep_count(2);
    gw->set_initialized(1);
    return gw;
  }
  void step(groundwater_model& gw, int hour = 1) {
    gw.run_before_substeps(0, hour, 1, 6, 2021);
    for (int i = 0; i < gw.get_substep_count(); ++i) gw.run_substep();
    gw.run_after_substeps(0, hour, 1, 6, 2021);
  }
  double** pool_grid(const std::string& id) {
    for (int i = 1; i < 1000; ++i)
      if (basin_.pool()[i].identifier == id) return basin_.pool()[i].grid;
    return nullptr;
  }
};

TEST_F(Groundwater, ReadsTheSectionWithOrWithoutThePondFlagLine) {
  struct Case {
    std::string pond_line;
    bool ponding_grid;
    int flag;
    bool use;
    std::string entry;
  };
  const Case cases[] = {
      {"", false, 0, false, "no POND-Grid will be used because Use-Pond-Flag is not present"},
      {"0 # no ponds", false, 0, false, "Use-Pond-Flag is 0; --> no PONDs will be used in GW-Model"},
      {"1whatever follows", true, 1, true, "POND-Grid was found --> PONDs will be used in GW-Model"},
      {"1", false, 1, false, "POND-Grid was not found --> no PONDs will be used in GW-Model"},
  };
  for (const Case& k : cases) {
    SubmodelBasin basin(dir_.path().string(), diag_);
    gw_test::add_inputs(basin, constant(-2), {layer_inputs{}});
    if (k.ponding_grid) basin.add_grid("ponding_storage", constant(0));
    solver_settings s;
    s.pond_line = k.pond_line;
    basin.set_section("groundwater_flow", gw_test::section(s));
    basin.write_control_file();
    console_.str("");
    groundwater_model gw(basin.context());
    EXPECT_EQ(gw.pond_flag(), k.flag) << k.pond_line;
    EXPECT_EQ(gw.use_ponding(), k.use) << k.pond_line;
    EXPECT_NE(console_.str().find(k.entry), std::string::npos) << console_.str();
    EXPECT_EQ(gw.heads_file(1), "heads_1.asc");
    EXPECT_EQ(gw.layer_count(), 1);
    gw.release();
  }
}

TEST_F(Groundwater, DerivesTheOldHeadsFileName) {
  inputs();
  solver_settings s;
  s.heads_name = "dir.v2/heads";
  auto gw = build(s);
  EXPECT_EQ(gw->old_heads_file(1), "dir.v2/heads_1_old.asc");
  gw->release();
  solver_settings plain;
  plain.heads_extension = "";
  basin_.set_section("groundwater_flow", gw_test::section(plain));
  basin_.write_control_file();
  groundwater_model gw2(basin_.context());
  EXPECT_EQ(gw2.old_heads_file(1), "heads_1_old");
  gw2.release();
}

TEST_F(Groundwater, InitialHeadsAddPondedWaterWhereTheWaterTableIsAtTheSurface) {
  gw_test::add_inputs(basin_, [](int r, int c) { return c == 4 ? 0.0 : -2.0; }, {layer_inputs{}});
  basin_.add_grid("ponding_storage", constant(50));
  solver_settings s;
  s.pond_line = "1";
  auto gw = build(s);
  double** h = gw->grid(1, groundwater_model::kHead);
  EXPECT_DOUBLE_EQ(h[4][4], elevation(4, 4) + 0.05);
  EXPECT_DOUBLE_EQ(h[4][6], elevation(4, 6) - 2);
  EXPECT_EQ(h[3][4], kNodata);
  gw->release();
}

TEST_F(Groundwater, GridReadParameterOneTakesHeadsAndTracerStoragesFromFiles) {
  // The files hold values that the groundwater distance would not give, and
  // old heads that differ from the heads: a warm start keeps both.
  inputs();
  auto heads = [](int r, int c) { return 1900.0 + r + 0.01 * c; };
  auto old_heads = [](int r, int c) { return 1800.0 + r + 0.01 * c; };
  write_basin_grid(basin_.directory() + "/heads_1.asc", heads);
  write_basin_grid(basin_.directory() + "/heads_1_old.asc", old_heads);
  write_basin_grid(basin_.out("con1grou.asc"), [](int r, int) { return 0.5 * r; });
  solver_settings s;
  s.grid_read = 1;
  s.heads_name = basin_.directory() + "/heads";
  auto gw = build(s);
  double** h = gw->grid(1, groundwater_model::kHead);
  double** h0 = gw->grid(1, groundwater_model::kHeadOld);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (!basin_.in_basin(r, c)) continue;
      EXPECT_EQ(h[r][c], heads(r, c)) << r << "," << c;
      EXPECT_EQ(h0[r][c], old_heads(r, c)) << r << "," << c;
    }
  }
  std::vector<TracerInfo> tracers(2);
  tracers[1].name = "con";
  tracers[1].gwini = 3;  // would give 3 when computed
  tracers[1].path = basin_.out("");
  tracers[1].statext = "stat";
  tracers[1].gridext = "asc";
  int code = -1;
  gw->init_tracers(code, 1, tracers.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  EXPECT_EQ(gw->tracer_storage(1, 1)[4][6], 2.0);
  gw->release_tracers();
  gw->release();

  // A missing heads file is the grid reader's error, not a silent start.
  std::filesystem::remove(basin_.directory() + "/heads_1_old.asc");
  basin_.set_section("groundwater_flow", gw_test::section(s));
  basin_.write_control_file();
  console_.str("");
  EXPECT_NE(thrown_code([&] { groundwater_model again(basin_.context()); }), 0);
  EXPECT_NE(console_.str().find("heads_1_old.asc"), std::string::npos) << console_.str();
}

TEST_F(Groundwater, TuningSectionIsReadWhateverTheLineEnds) {
  inputs();
  auto gw = build(solver_settings{}, "groundwater_tuning",
                  "  frozenDepthScaling = 0.25\n[other_section]\nfrozenDepthScaling = 9\n");
  EXPECT_DOUBLE_EQ(gw->frozen_depth_scaling(), 0.25);
  gw->release();
}

TEST_F(Groundwater, FixedHeadGlacierAndSubbasinBorderCells) {
  layer_inputs layer;
  layer.fix_h = [](int r, int c) { return r == 4 && c == 2 ? 1990.0 : kNodata; };
  inputs({layer});
  basin_.add_grid("GlacierizedCells", [](int r, int c) { return r == 4 && c == 9 ? 1.0 : 0.0; });
  solver_settings s;
  s.module_switch = 3;
  auto gw = build(s);
  double** h = gw->grid(1, groundwater_model::kHead);
  const double glacier_head = h[4][9];
  step(*gw, 1);
  step(*gw, 2);
  EXPECT_EQ(h[4][2], 1990.0);
  EXPECT_EQ(h[4][9], glacier_head);
  for (groundwater_model::grid_slot slot :
       {groundwater_model::kTransX, groundwater_model::kTransY, groundwater_model::kFlowX, groundwater_model::kFlowY,
        groundwater_model::kBalance}) {
    EXPECT_EQ(gw->grid(1, slot)[4][9], 0.0) << slot;
  }
  EXPECT_EQ(gw->grid(1, groundwater_model::kFlowX)[4][8], 0.0);  // face into the glacier cell
  // Switch 3: faces between subbasins (column 3 | 4 and row 2 | 4) carry nothing.
  double** qx = gw->grid(1, groundwater_model::kFlowX);
  double** tx = gw->grid(1, groundwater_model::kTransX);
  for (int r : {1, 2, 4, 5}) {
    EXPECT_EQ(qx[r][3], 0.0) << r;
    EXPECT_EQ(tx[r][3], 0.0) << r;
  }
  EXPECT_NE(qx[4][4], 0.0);
  EXPECT_NE(qx[4][1], 0.0);
  gw->release();
}

TEST_F(Groundwater, LeakageIsLimitedToOneMetreOfHeadDifference) {
  layer_inputs upper;
  upper.kolmation = constant(1e-6);
  layer_inputs lower;
  lower.fix_h = [](int r, int c) {
    return r == 4 && c == 5 ? 1953.0 : r == 4 && c == 6 ? 1949.5 : kNodata;
  };
  upper.thickness = constant(100);
  // A flat water table at 1950 m: no lateral flow before the fixed heads act.
  gw_test::add_inputs(basin_, [](int r, int c) { return 1950 - elevation(r, c); }, {upper, lower});
  solver_settings s;
  s.layers = 2;
  auto gw = build(s);
  gw->set_substep_count(1);
  step(*gw, 1);
  step(*gw, 2);
  double** leak = gw->grid(1, groundwater_model::kLeakage);
  EXPECT_DOUBLE_EQ(leak[4][5], 1e-6);        // 5 m up, limited to 1 m
  EXPECT_NEAR(leak[4][6], -0.5e-6, 1e-15);   // 0.5 m down
  gw->release();
}

TEST_F(Groundwater, ConfinedChangesCountOneFifthInTheConvergenceTest) {
  // The same transmissivity once confined (top 0, b 900) and once unconfined
  // (top 200, b 1000, saturated 900), fed by a fixed flux: the same first
  // change, a fifth of it
  // as the error of the confined layer.
  double error[2];
  for (int confined = 0; confined < 2; ++confined) {
    const double top = confined == 1 ? 0 : 200;
    AquiferBasin b(dir_.path().string(), diag_, 1, 3, 100, constant(1), constant(top));
    layer_inputs layer;
    layer.thickness = constant(confined == 1 ? 900 : 1000);
    layer.fix_q = [](int, int c) { return c == 2 ? 1e-6 : kNodata; };
    gw_test::add_inputs(b, constant(100 - top), {layer});
    solver_settings s;
    s.maxiter = 1;
    b.set_section("groundwater_flow", gw_test::section(s));
    b.write_control_file();
    groundwater_model gw(b.context());
    gw.run_before_substeps(0, 1, 1, 6, 2021);
    gw.run_substep();
    error[confined] = gw.last_error(1);
    gw.release();
  }
  EXPECT_GT(error[0], 0);
  EXPECT_NEAR(error[1] * 5, error[0], 1e-12 * error[0]);
}

TEST_F(Groundwater, LineSolveRunsOncePerLayerAndSubStep) {
  inputs({layer_inputs{}, layer_inputs{}});
  solver_settings s;
  s.method = groundwater_model::kLineSolve;
  s.layers = 2;
  s.maxiter = 50;
  s.maxerror = 0;
  auto gw = build(s);
  step(*gw);
  EXPECT_EQ(gw->iterations(1), 1);
  EXPECT_EQ(gw->iterations(2), 1);
  gw->release();
}

TEST_F(Groundwater, ControlPointFileHeaderValuesAndCellsAtTheEdge) {
  inputs({layer_inputs{}, layer_inputs{}});
  struct Case {
    int row, col;
    std::vector<int> outside;  // value columns (0..5 of a layer) written as -8888
  };
  const Case cases[] = {{1, 2, {1}}, {2, 1, {4, 5}}, {4, 7, {}}, {5, 7, {3}}};
  for (const Case& k : cases) {
    solver_settings s;
    s.layers = 2;
    s.control_row = k.row;
    s.control_column = k.col;
    auto gw = build(s);
    step(*gw, 1);
    step(*gw, 2);
    gw->release();  // writes the buffered rows
    const auto lines = lines_of(basin_.out("control_point.txt"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "YY\tMM\tDD\tHH\tcontrol_point_fluxes[" + std::to_string(k.row) + "][" +
                            std::to_string(k.col) +
                            "][lr: 1, 1]\t[lr: 1, 2]\t[lr: 1, 3]\t[lr: 1, 4]\t[lr: 1, up]\t[lr: 1, "
                            "down]\t[lr: 2, 1]\t[lr: 2, 2]\t[lr: 2, 3]\t[lr: 2, 4]\t[lr: 2, up]\t[lr: "
                            "2, down]\t");
    const auto f = fields_of(lines[4]);
    ASSERT_EQ(f.size(), 16u);
    EXPECT_EQ(f[0], "2021");
    EXPECT_EQ(f[3], "2");
    for (int l = 0; l < 2; ++l) {
      for (int v = 0; v < 6; ++v) {
        const bool outside = std::find(k.outside.begin(), k.outside.end(), v) != k.outside.end();
        EXPECT_EQ(f[4 + 6 * l + v] == "-8888", outside) << k.row << "," << k.col << " " << v;
      }
    }
  }
}

TEST_F(Groundwater, ControlPointZeroOrRowZeroWritesNoFile) {
  inputs();
  for (int col : {0, 3}) {
    solver_settings s;
    s.control_column = col;
    auto gw = build(s);
    step(*gw);
    EXPECT_EQ(gw->control_point(), nullptr);
    gw->release();
    EXPECT_FALSE(std::filesystem::exists(basin_.out("control_point.txt")));
  }
}

TEST_F(Groundwater, ControlPointBufferIsAppendedWhenFull) {
  EXPECT_EQ(groundwater_control_point::capacity_for(1), 2097152 / (7 * 8 + 32));
  EXPECT_EQ(groundwater_control_point::capacity_for(2), 2097152 / (13 * 8 + 32));
  groundwater_control_point cp(diag_, basin_.out("cp.txt"), 1, 1, 1);
  const std::vector<double> values(6, 1.5);
  for (std::int64_t i = 0; i < cp.capacity(); ++i) cp.record(time_stamp{0, 1, 1, 6, 2021}, values);
  EXPECT_EQ(cp.count(), 0);
  EXPECT_EQ(lines_of(basin_.out("cp.txt")).size(), static_cast<std::size_t>(cp.capacity()) + 1);
}

TEST_F(Groundwater, TracersDecayMixAndStartFromGwini) {
  layer_inputs layer;
  layer.thickness = constant(4);
  layer.storage = constant(0.2);
  layer.fix_h = [](int r, int c) { return r == 4 && c == 4 ? 1990.0 : kNodata; };
  inputs({layer});
  solver_settings s;
  auto gw = build(s);
  gw->set_substep_count(4);
  std::vector<TracerInfo> tracers(4);
  tracers[1].name = "con";
  tracers[1].gwini = 3;  // non-evaporating (an amount in the soil), a concentration here
  tracers[2].name = "eva";
  tracers[2].evaporating = 1;
  tracers[2].gwini = 3;
  tracers[3].name = "rad";
  tracers[3].evaporating = 1;
  tracers[3].radioactive = 1;
  tracers[3].gwini = 8;
  tracers[3].half_time = 60.0 / 4 / 60 / 24;  // one sub-step
  for (auto& t : tracers) {
    t.path = basin_.out("");
    t.statext = "stat";
    t.gridext = "asc";
  }
  int code = -1;
  gw->init_tracers(code, 3, tracers.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  // Both kinds start at the concentration gwini: the mixing treats the
  // storage as a concentration, so an amount here would create tracer.
  EXPECT_DOUBLE_EQ(gw->tracer_storage(1, 1)[4][6], 3);
  EXPECT_DOUBLE_EQ(gw->tracer_storage(2, 1)[4][6], 3);
  EXPECT_NEAR(gw->tracer_decay_factor(3), 0.5, 1e-9);
  EXPECT_EQ(gw->tracer_decay_factor(1), 1.0);

  // Upwind mixing moves tracer mass between cells but keeps it: the mass
  // after a sub-step (concentration times mixed volume) equals the mass
  // before (concentration times stored volume) in a domain without sources.
  double** c2 = gw->tracer_storage(2, 1);
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c)
      if (c2[r][c] != kNodata) c2[r][c] = 1 + r + 0.5 * c;
  double before = 0;
  double** fix = pool_grid("gw_boundary_fix_h_1");
  fix[4][4] = kNodata;
  gw->run_before_substeps(0, 1, 1, 6, 2021);
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c)
      if (c2[r][c] != kNodata) before += c2[r][c] * 100 * 100 * 0.2 * (4 - 2);  // saturated 2 m
  gw->run_substep();
  double after = 0;
  double** mixed = gw->tracer_mix_volume();
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c)
      if (c2[r][c] != kNodata) after += c2[r][c] * mixed[r][c];
  EXPECT_NEAR(after, before, 1e-9 * before);
  // A uniform concentration stays as it started.
  EXPECT_NEAR(gw->tracer_storage(1, 1)[4][6], 3, 1e-12);
  EXPECT_NEAR(gw->tracer_storage(3, 1)[4][6], 4, 1e-9);  // halved once
  gw->run_substep();
  EXPECT_NEAR(gw->tracer_storage(3, 1)[4][6], 2, 1e-9);
  gw->run_after_substeps(0, 1, 1, 6, 2021);
  gw->release_tracers();
  gw->release();
}

TEST_F(Groundwater, AHeadThatIsNotANumberEndsTheRun) {
  layer_inputs layer;
  layer.storage = [](int r, int c) {
    return r == 4 && c == 6 ? std::numeric_limits<double>::quiet_NaN() : 1e-4;
  };
  inputs({layer});
  auto gw = build(solver_settings{});
  const std::string text = expect_thrown(groundwater_model::kNotFinite, [&] { step(*gw); });
  EXPECT_NE(text.find("layer 1"), std::string::npos) << text;
  EXPECT_NE(text.find("01.06.2021 01:00"), std::string::npos) << text;
}

TEST_F(Groundwater, BadInputEndsWithItsFatalEntry) {
  struct Case {
    std::string what;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"row", 8, "row index (6) for output-cell must be between 1 and 5"},
      {"column", 9, "column index (11) for output-cell must be between 1 and 10"},
      {"column 0", 9, "column index (0) for output-cell"},
      {"missing grid", 33, "gw_k_y_1"},
      {"unreadable", 17, "maxiter in "},
      {"file", 62, "error opening file for gw-fluxes (single point)"},
      {"lake without pond flag", 214, "pond_use must be set in groundwater_flow"},
      {"lake without pond grid", 28, "LAKE-grid was found, but no POND-Grid"},
      {"lake method", 214, "Lake initialization method (3) not valid"},
      // Measured against the rest of the control file before the layers are
      // sized by it.
      {"layers beyond the file", 17,
       "number of layers in groundwater_flow (2000000000) is more than the rest of the control "
       "file can hold"},
  };
  for (const Case& k : cases) {
    SubmodelBasin basin(dir_.path().string(), diag_);
    layer_inputs layer;
    basin.add_grid("groundwater_recharge", constant(0));
    basin.add_grid("groundwater_distance", constant(-2));
    basin.add_grid("soil_types", constant(1));
    basin.add_grid("baseflow", constant(0));
    basin.add_grid("aquifer_thickness_1", constant(10));
    basin.add_grid("gw_k_x_1", constant(1e-4));
    if (k.what != "missing grid") basin.add_grid("gw_k_y_1", constant(1e-4));
    basin.add_grid("gw_storage_coeff_1", constant(0.1));
    basin.add_grid("gw_boundary_fix_h_1", constant(kNodata));
    basin.add_grid("gw_boundary_fix_q_1", constant(kNodata));
    solver_settings s;
    if (k.what == "row") s.control_row = 6;
    if (k.what == "column") { s.control_row = 2; s.control_column = 11; }
    if (k.what == "column 0") { s.control_row = 2; s.control_column = 0; }
    if (k.what == "file") { s.control_row = 2; s.control_column = 2; s.control_file = "no/such/dir/cp.txt"; }
    std::string body = gw_test::section(s);
    if (k.what == "unreadable") body.replace(body.find("10000 # maxiter"), 5, "many");
    if (k.what == "layers beyond the file") {
      body.replace(body.find("1 # number of layers"), 1, "2000000000");
    }
    if (k.what.rfind("lake", 0) == 0) {
      basin.add_grid("lake_codes", constant(kNodata));
      basin.set_section("lake_model", k.what == "lake method" ? "1\n3\n" : "1\n1\n");
      if (k.what != "lake without pond flag") s.pond_line = "1";
      if (k.what == "lake method") basin.add_grid("ponding_storage", constant(0));
      body = gw_test::section(s);
    }
    basin.set_section("groundwater_flow", body);
    basin.write_control_file();
    const std::string text = expect_thrown(k.code, [&] { groundwater_model gw(basin.context()); });
    EXPECT_NE(text.find(k.text), std::string::npos) << k.what << ": " << text;
  }
}

TEST_F(Groundwater, SoilModelCouplingThroughDistanceAndBaseflow) {
  // A stand-in for the soil step: it raises its water table in one cell,
  // the groundwater spreads the mound, and "baseflow" hands back each
  // cell's storage change of the sub-step in m/s. Lateral flow only moves
  // water, so the changes sum to zero over the closed basin.
  layer_inputs layer;
  layer.storage = constant(0.1);
  inputs({layer});
  auto gw = build(solver_settings{});
  double** distance = pool_grid("groundwater_distance");
  double** baseflow = pool_grid("baseflow");
  double** const registered_baseflow = baseflow;
  double** elev = pool_grid("[elevation_model]");
  EXPECT_EQ(gw->groundwater_distance(), distance);
  EXPECT_EQ(gw->baseflow(), baseflow);
  ASSERT_EQ(pool_grid("gw_head_1"), gw->grid(1, groundwater_model::kHead));
  double** h = gw->grid(1, groundwater_model::kHead);
  const double dt = gw->substep_seconds();
  const double area = 100.0 * 100.0;
  gw->run_before_substeps(0, 1, 1, 6, 2021);
  // The second sub-step finds "baseflow" in a grid the soil model has
  // allocated anew.
  std::vector<double> fresh_cells(static_cast<std::size_t>((kRows + 1) * (kCols + 1)), 0.0);
  std::vector<double*> fresh_rows(static_cast<std::size_t>(kRows + 1));
  for (int r = 0; r <= kRows; ++r) fresh_rows[static_cast<std::size_t>(r)] = &fresh_cells[static_cast<std::size_t>(r * (kCols + 1))];
  for (int substep = 1; substep <= 2; ++substep) {
    if (substep == 1) distance[4][6] = -1;
    if (substep == 2) {
      for (int r = 1; r <= kRows; ++r)
        for (int c = 1; c <= kCols; ++c) fresh_rows[static_cast<std::size_t>(r)][c] = baseflow[r][c];
      baseflow = fresh_rows.data();
      for (int i = 1; i < 1000; ++i)
        if (basin_.pool()[i].identifier == "baseflow") basin_.pool()[i].grid = baseflow;
    }
    std::vector<double> start;
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c)
        start.push_back(basin_.in_basin(r, c) ? distance[r][c] + elev[r][c] : kNodata);
    gw->run_substep();
    double moved = 0;
    double largest = 0;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!basin_.in_basin(r, c)) continue;
        const double h_start = start[static_cast<std::size_t>((r - 1) * kCols + c - 1)];
        EXPECT_EQ(baseflow[r][c], (h_start - h[r][c]) * 0.1 / dt) << substep << ": " << r << "," << c;
        moved += baseflow[r][c] * dt * area;
        largest = std::max(largest, std::fabs(baseflow[r][c] * dt * area));
      }
    }
    EXPECT_GT(largest, 0) << substep;
    EXPECT_NEAR(moved, 0, 1e-6 * largest) << substep;
    EXPECT_GT(baseflow[4][6], 0);  // the mound drains
    // The soil model takes the new table and turns "baseflow" into mm per
    // sub-step in place; the next sub-step writes m/s afresh.
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!basin_.in_basin(r, c)) continue;
        distance[r][c] = h[r][c] - elev[r][c];
        baseflow[r][c] *= dt * 1000;
      }
    }
  }

  EXPECT_EQ(gw->baseflow(), baseflow);
  for (int i = 1; i < 1000; ++i)
    if (basin_.pool()[i].identifier == "baseflow") basin_.pool()[i].grid = registered_baseflow;

  // The runoff arrays and river exchange records are kept while the module
  // is on, and not taken by a module that is off.
  double* arrays[1] = {nullptr};
  auto* records = reinterpret_cast<river_exchange_record*>(arrays);
  gw->set_runoff_arrays(arrays);
  gw->set_river_exchange_records(records);
  EXPECT_EQ(gw->runoff_arrays(), arrays);
  EXPECT_EQ(gw->river_exchange_records(), records);
  gw->release();
  solver_settings off;
  off.module_switch = 0;
  auto idle = build(off);
  idle->set_runoff_arrays(arrays);
  idle->set_river_exchange_records(records);
  EXPECT_EQ(idle->runoff_arrays(), nullptr);
  EXPECT_EQ(idle->river_exchange_records(), nullptr);
  idle->release();
}

TEST_F(Groundwater, FullGridPoolEndsTheSetUpAndTheTracers) {
  inputs();
  auto fill_pool = [&] {
    for (int i = 1; i < grid_pool_table::kFullIndex; ++i)
      if (basin_.pool()[i].identifier.empty()) basin_.pool()[i].identifier = "taken_" + std::to_string(i);
  };
  auto gw = build(solver_settings{});
  fill_pool();
  std::vector<TracerInfo> tracers(2);
  tracers[1].name = "con";
  tracers[1].path = basin_.out("");
  tracers[1].statext = "stat";
  tracers[1].gridext = "asc";
  int code = -1;
  gw->init_tracers(code, 1, tracers.data(), nullptr, 0);
  EXPECT_EQ(code, 12);
  EXPECT_NE(console_.str().find("no free grid left 1000"), std::string::npos) << console_.str();
  gw->release_tracers();
  gw->release();

  fill_pool();
  const std::string text = expect_thrown(12, [&] { groundwater_model full(basin_.context()); });
  EXPECT_NE(text.find("no free grid (gridmaxanzahl must be larger than 1000)!"), std::string::npos)
      << text;
}

TEST_F(Groundwater, LakeSectionOfAControlFileThatCannotBeOpenedAgain) {
  // The lake section is read from the control file opened once more.
  inputs();
  basin_.add_grid("lake_codes", constant(kNodata));
  auto gw = build(solver_settings{}, "lake_model", "0 # lakes off\n");
  EXPECT_EQ(gw->lake_switch(), 0);
  const std::string control_file = basin_.raw_context().control_file_name;
  std::filesystem::remove(control_file);
  const std::string text = expect_thrown(28, [&] { gw->init_lake_model("[lake_model]"); });
  EXPECT_NE(text.find("error opening " + control_file), std::string::npos)
      << text;
  gw->release();
}

TEST_F(Groundwater, ControlPointFileThatCannotBeAppendedKeepsItsRows) {
  inputs();
  solver_settings s;
  s.control_row = 4;
  s.control_column = 5;
  auto gw = build(s);
  step(*gw);
  std::filesystem::remove(basin_.out("control_point.txt"));
  std::filesystem::create_directory(basin_.out("control_point.txt"));
  expect_thrown(65, [&] { gw->flush_buffers(); });
  EXPECT_EQ(gw->control_point()->count(), 2);
  std::filesystem::remove(basin_.out("control_point.txt"));
  gw->flush_buffers();
  EXPECT_EQ(lines_of(basin_.out("control_point.txt")).size(), 2u);  // rows without the header
  gw->release();
}

TEST_F(Groundwater, AHeadCrossingTheTopStoresEachPartWithItsCoefficient) {
  // Isolated cells of a lower layer (no conductivity, no leakage) whose top
  // lies at 90 m, fed or drained by a fixed flux for one hour: above the top
  // the layer stores with its own coefficient (0.001), below it with layer
  // 1's (0.2). The water stored over the hour is the water that came in.
  struct crossing {
    const char* name;
    double start;       // head at the start, m
    double flux;        // fixed flux into the cell, m/s
    double expected;    // head at the end, m
  };
  const double q_dt = 1e-6 * 3600;
  const crossing cases[] = {
      {"falls below the top", 90.01, -1e-6, 90 + (-q_dt + 0.001 * 0.01) / 0.2},
      {"rises above the top", 89.99, 1e-6, 90 + (q_dt - 0.2 * 0.01) / 0.001},
      {"stays above the top", 95.0, -1e-6, 95.0 - q_dt / 0.001},
      {"stays below the top", 80.0, 1e-6, 80.0 + q_dt / 0.2},
  };
  for (const crossing& k : cases) {
    SCOPED_TRACE(k.name);
    AquiferBasin b(dir_.path().string(), diag_, 1, 3, 100, constant(1), constant(100));
    layer_inputs upper;
    upper.k = constant(0);
    upper.storage = constant(0.2);
    layer_inputs lower;
    lower.k = constant(0);
    lower.storage = constant(0.001);
    lower.fix_q = constant(k.flux);
    gw_test::add_inputs(b, constant(k.start - 100), {upper, lower});
    solver_settings s;
    s.layers = 2;
    b.set_section("groundwater_flow", gw_test::section(s));
    b.write_control_file();
    groundwater_model gw(b.context());
    gw.set_substep_count(1);
    gw.run_before_substeps(0, 1, 1, 6, 2021);
    gw.run_substep();
    for (int c = 1; c <= 3; ++c) {
      EXPECT_NEAR(gw.grid(2, groundwater_model::kHead)[1][c], k.expected, 1e-9);
      EXPECT_NEAR(gw.grid(2, groundwater_model::kBalance)[1][c], 0.0, 1e-9);
    }
    gw.release();
  }
}

TEST_F(Groundwater, ALowerLayerBelowItsTopKeepsItsWaterWhenTheSoilRewritesLayerOnesCoefficient) {
  // Isolated cells of the lower layer, 10 m below its top (90 m): the fixed
  // flux puts 3.6 mm in during the first sub-step and takes them out during
  // the second. Between the two the soil model rewrites layer 1's storage
  // coefficient (0.2 -> 0.05), as it does after every sub-step. The same
  // water in and out must bring the head back to where it started; a head
  // that follows the rewritten coefficient drains four times what it took.
  AquiferBasin b(dir_.path().string(), diag_, 1, 3, 100, constant(1), constant(100));
  layer_inputs upper;
  upper.k = constant(0);
  upper.storage = constant(0.2);
  layer_inputs lower;
  lower.k = constant(0);
  lower.storage = constant(0.001);
  lower.fix_q = constant(1e-6);
  gw_test::add_inputs(b, constant(-20), {upper, lower});
  solver_settings s;
  s.layers = 2;
  b.set_section("groundwater_flow", gw_test::section(s));
  b.write_control_file();
  auto grid = [&](const std::string& id) {
    for (int i = 1; i < 1000; ++i)
      if (b.pool()[i].identifier == id) return b.pool()[i].grid;
    return static_cast<double**>(nullptr);
  };
  groundwater_model gw(b.context());
  gw.set_substep_count(1);
  double** head = gw.grid(2, groundwater_model::kHead);  // starts at the water table, 80 m
  gw.run_before_substeps(0, 1, 1, 6, 2021);
  gw.run_substep();
  EXPECT_NEAR(head[1][2], 80.0 + 3.6e-3 / 0.2, 1e-9);
  double** coefficient = grid("gw_storage_coeff_1");
  double** flux = grid("gw_boundary_fix_q_2");
  for (int c = 1; c <= 3; ++c) {
    coefficient[1][c] = 0.05;
    flux[1][c] = -1e-6;
  }
  gw.run_before_substeps(0, 2, 1, 6, 2021);
  gw.run_substep();
  for (int c = 1; c <= 3; ++c) {
    EXPECT_NEAR(head[1][c], 80.0, 1e-9);
    EXPECT_NEAR(gw.grid(2, groundwater_model::kBalance)[1][c], 0.0, 1e-9);
  }
  gw.release();
}

}  // namespace

namespace {

// --- Solver rules on a row of three 100 m cells (K 1e-4 m/s, b 10 m, S 1e-4,
// ground 100 m, one sub-step of 3600 s, alpha 1) ---------------------------------

class GroundwaterRules : public ::testing::Test, protected DiagCapture {
 protected:
  // distance(c): water table below the ground of column c; extra grids are
  // added before the module is built.
  std::unique_ptr<groundwater_model> build(std::function<double(int, int)> distance, layer_inputs layer,
                                     const solver_settings& s,
                                     const std::function<void(AquiferBasin&)>& extra = nullptr,
                                     const std::string& tuning = "",
                                     std::function<double(int, int)> ground = constant(100)) {
    basin_ = std::make_unique<AquiferBasin>(dir_.path().string(), diag_, 1, 3, 100, constant(1),
                                            std::move(ground));
    gw_test::add_inputs(*basin_, std::move(distance), {layer});
    if (extra) extra(*basin_);
    basin_->set_section("groundwater_flow", gw_test::section(s));
    if (!tuning.empty()) basin_->set_section("groundwater_tuning", tuning);
    basin_->write_control_file();
    basin_->context().report_interval = 1;
    auto gw = std::make_unique<groundwater_model>(basin_->context());
    gw->set_substep_count(1);
    gw->set_initialized(1);
    return gw;
  }
  std::unique_ptr<AquiferBasin> basin_;
};

// Layer 1's thickness under frozen ground. Unconfined cells 2 m below the
// ground (h - top = -2): T = K (b_eff - 2), and two equal cells have the
// face value T (harmonic mean). b_eff: b; with "ThawDepthTMod" the frozen
// depth of "frozenSoilInGroundwater" times frozenDepthScaling comes off
// (never below 0); with permafrost the thaw depth (a negative depth) when
// it is shallower than b. A face between two cells whose T is <= 0 is 0.
TEST_F(GroundwaterRules, FrozenGroundThinsTheUpperLayer) {
  auto frozen = [](double depth) {
    return [depth](AquiferBasin& b) {
      b.add_grid("ThawDepthTMod", constant(0));
      b.add_grid("frozenSoilInGroundwater", constant(depth));
    };
  };
  auto permafrost = [](double thaw) {
    return [thaw](AquiferBasin& b) {
      b.add_grid("PermafrostThawDepth", constant(thaw));
      b.add_grid("SnowFreeDaysGrid", constant(0));
      b.add_grid("ThawCoeffPermaFrost", constant(0));
    };
  };
  struct row {
    const char* name;
    std::function<void(AquiferBasin&)> extra;
    std::string tuning;
    double face;
  } const rows[] = {
      {"none", nullptr, "", 1e-4 * 8},
      {"frozen 3 m", frozen(3), "", 1e-4 * (10 - 3 - 2)},
      {"frozen 3 m scaled by 2", frozen(3), "frozenDepthScaling = 2\n", 1e-4 * (10 - 6 - 2)},
      {"frozen 20 m", frozen(20), "", 0},
      {"thaw depth 6 m", permafrost(-6), "", 1e-4 * (6 - 2)},
      {"thaw depth 15 m", permafrost(-15), "", 1e-4 * 8},
      {"frozen grid beside permafrost", [&](AquiferBasin& b) { permafrost(-6)(b), frozen(3)(b); },
       "", 1e-4 * 4},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    solver_settings s;
    s.maxiter = 1;
    auto gw = build(constant(-2), layer_inputs{}, s, r.extra, r.tuning);
    gw->run_before_substeps(0, 1, 1, 6, 2021);
    gw->run_substep();
    double** tx = gw->grid(1, groundwater_model::kTransX);
    EXPECT_NEAR(tx[1][1], r.face, 1e-15);
    EXPECT_NEAR(tx[1][2], r.face, 1e-15);
    EXPECT_EQ(tx[1][3], 0);  // no east neighbour
    gw->release();
  }
}

// A dry cell (h - top + b <= 0, here 12 m below the ground: T = -2e-4)
// beside a wet one (2 m below: T = 8e-4) conducts only water that flows into
// it: it takes the wet cell's value when the wet head is higher (face 8e-4),
// else the face is 0.
TEST_F(GroundwaterRules, DryCellConductsOnlyInflow) {
  struct row {
    const char* name;
    std::function<double(int, int)> distance, ground;
    double face12, face23;
  } const rows[] = {
      // dry column 1 at 88 m beside wet 98 m: takes 8e-4.
      {"inflow", [](int, int c) { return c == 1 ? -12.0 : -2.0; }, constant(100), 8e-4, 8e-4},
      // wet column 1 at 98 m beside dry 88 m: the dry cell takes 8e-4.
      {"inflow from the west", [](int, int c) { return c == 2 ? -12.0 : -2.0; }, constant(100),
       8e-4, 8e-4},
      // dry column 1 (ground 100, head 89) above wet columns (ground 80,
      // head 78): no inflow, face 0.
      {"outflow", [](int, int c) { return c == 1 ? -11.0 : -2.0; },
       [](int, int c) { return c == 1 ? 100.0 : 80.0; }, 0, 8e-4},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    solver_settings s;
    s.maxiter = 1;
    auto gw = build(r.distance, layer_inputs{}, s, nullptr, "", r.ground);
    gw->run_before_substeps(0, 1, 1, 6, 2021);
    gw->run_substep();
    double** tx = gw->grid(1, groundwater_model::kTransX);
    EXPECT_NEAR(tx[1][1], r.face12, 1e-15);
    EXPECT_NEAR(tx[1][2], r.face23, 1e-15);
    gw->release();
  }
}

// Adaptive relaxation (sor-parameter 0), worked by hand: columns 1 and 2
// start at 98 m, column 3 is held at 90 m (dry, it takes the face value
// 8e-4 of column 2). With c = 8e-4 m2/s per face and s = S A / dt = 1e-4 *
// 1e4 / 3600 the sweep targets are
//   h1* = (s 98 + c h2) / (c + s),  h2* = (s 98 + c h1 + c 90) / (2c + s),
// column 1 first (red-black order), and each change d = h* - h is applied
// as h + w d with w = d / (h - h') + 1 (h' the value before the last
// change; w = 1 when h = h' or w <= 0, at most 2):
//   1: h1 98 (w 1), h2 94.5917160 (w 1)
//   2: h1 95.4701397 (w 1), h2 93.1730670 (w 1.316233)
//   3: h1 93.9788184 (w 1.416236), h2 92.8174069 (w 1.207604)
//   4: h1 94.1327533 (w 0.883118), h2 92.8989785 (w 0.643692)
// mean w over the eight updates 1.058360.
TEST_F(GroundwaterRules, AdaptiveRelaxationFollowsTheChangeRatio) {
  layer_inputs layer;
  layer.fix_h = [](int, int c) { return c == 3 ? 90.0 : AquiferBasin::kNodata; };
  solver_settings s;
  s.maxiter = 4;
  s.sor = 0;
  auto gw = build(constant(-2), layer, s);
  gw->run_before_substeps(0, 1, 1, 6, 2021);
  console_.str("");
  gw->run_substep();
  double** h = gw->grid(1, groundwater_model::kHead);
  EXPECT_NEAR(h[1][1], 94.132753322242, 1e-9);
  EXPECT_NEAR(h[1][2], 92.898978542173, 1e-9);
  EXPECT_EQ(h[1][3], 90);
  EXPECT_EQ(gw->iterations(1), 4);
  EXPECT_NE(console_.str().find("Steps 4 err "), std::string::npos) << console_.str();
  EXPECT_NE(console_.str().find(", SOR 1.05836, osc."), std::string::npos) << console_.str();
  gw->release();
}

// The oscillation count: a cell whose start head rose by more than
// maxerror_allowed since the last sub-step (p = h0 - h00) and then falls by
// more than it within the sub-step (d = h - h0), or the other way round.
// Column 3 held at 90 m pulls column 2 down in every sub-step; the second
// sub-step starts columns 1 and 2 at the level given (first at 98 m).
TEST_F(GroundwaterRules, OscillationsAreCountedWhereTheChangeTurns) {
  struct row {
    double second_start;  // m
    double maxerror;
    std::int64_t count;
  } const rows[] = {
      {99, 1e-3, 2},    // both rose by 1 m and then fell
      {99, 2, 0},       // a rise of 1 m is within 2 m
      {98, 1e-3, 0},    // no rise
      {97, 1e-3, 0},    // fell and fell again
  };
  for (const row& r : rows) {
    layer_inputs layer;
    layer.fix_h = [](int, int c) { return c == 3 ? 90.0 : AquiferBasin::kNodata; };
    solver_settings s;
    s.maxiter = 3;
    s.maxerror = r.maxerror;
    auto gw = build(constant(-2), layer, s);
    gw->run_before_substeps(0, 1, 1, 6, 2021);
    gw->run_substep();
    EXPECT_EQ(gw->oscillations(1), 0);  // the first sub-step has no rise before it
    double** distance = basin_->grid("groundwater_distance");
    distance[1][1] = distance[1][2] = r.second_start - 100;
    gw->run_substep();
    EXPECT_EQ(gw->oscillations(1), r.count) << r.second_start << " " << r.maxerror;
    gw->release();
  }
}

}  // namespace
