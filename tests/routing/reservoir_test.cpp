// Reservoirs: a linear reservoir through a rule table against the exact
// exponential decay, Manning-Strickler channel flow, two lakes joined by a
// channel levelling out with their water conserved and a closed balance, the
// level/volume table of box and stepped lakes against the geometric volume,
// the outflow cases of the rule path, the result rows without a lake, and
// the bad inputs with their codes.
#include "routing/reservoir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/tracer_info.h"
#include "parameters/text_cursor.h"
#include "routing/abstraction.h"
#include "support/diag_capture.h"

namespace {

// A day in the run with every rule column active (2019-10-01, a Tuesday).
constexpr time_stamp kTuesdayNoon = time_stamp::from_date(2019, 10, 1, 12, 0);

// The working directory for the level/volume files of one test.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// A grid of rows 1..R and columns 1..C (row and column 0 unused).
struct test_grid {
  test_grid(int rows, int cols, double value)
      : values(static_cast<std::size_t>(rows) + 1, std::vector<double>(static_cast<std::size_t>(cols) + 1, value)) {
    for (auto& row : values) pointers.push_back(row.data());
  }
  double** get() { return pointers.data(); }
  std::vector<std::vector<double>> values;
  std::vector<double*> pointers;
};

class Reservoir : public ::testing::Test, protected DiagCapture {
 protected:
  Reservoir() : code_to_index_{0, 1, 2} {}

  reservoir_settings settings(double dt = 60) {
    reservoir_settings s;
    s.log = &diag_;
    s.tracers = tracers_.data();
    s.subbasin_code = 1;
    s.code_to_index = code_to_index_;
    s.step_minutes = dt;
    s.output_directory = dir_.path().string() + "/";
    return s;
  }

  // A reservoir read from its item text and, when given, its rule section.
  reservoir make(int code, const std::string& item, const std::string& rules = "",
                const reservoir_settings* given = nullptr) {
    reservoir sp;
    sp.init(given != nullptr ? *given : settings());
    sp.read_parameters(code, item, 0);
    if (!rules.empty()) {
      const std::string path = dir_.write("control.intern", rules);
      sp.read_rules(path);
    }
    return sp;
  }

  std::vector<TracerInfo> tracers_ = std::vector<TracerInfo>(2);
  std::vector<int> code_to_index_;
  routing_nodes nodes_;
};

std::string linear_rules(int code, double k) {
  // Outflow V / k up to 10^7 m3.
  std::ostringstream s;
  s.precision(17);
  s << "[abstraction_rule_reservoir_" << code << "]\n2\n0 0\n1e7 " << 1e7 / k << "\n\n";
  return s.str();
}

TEST_F(Reservoir, LinearReservoirDecaysExponentiallyOverOneDay) {
  // No inflow, outflow V/k with k = 36000 s, 1440 sub-steps of 60 s: the
  // explicit sub-steps give (1 - 60/k)^1440 = 0.09054, the exact decay
  // e^-2.4 = 0.09072.
  reservoir_settings s = settings(1440);
  reservoir sp = make(1, "file = sp1.txt V0 = 1e6 C0 = 0 dTmin = 60", linear_rules(1, 36000), &s);
  sp.run_balance(nodes_, {}, 0.0, {}, 1440, 0, 0, kTuesdayNoon);
  const double ratio = sp.volume() / 1e6;
  EXPECT_NEAR(ratio, std::exp(-2.4), 0.003 * std::exp(-2.4));
  EXPECT_NEAR(ratio, std::pow(1 - 60.0 / 36000, 1440), 1e-9);
  // The mean outflow took exactly the water that left.
  EXPECT_NEAR(sp.outflow() * 86400, 1e6 - sp.volume(), 1e-6);
}

TEST(ReservoirChannel, ManningStricklerFlowOfARectangularChannel) {
  // Q = k b h R^(2/3) sqrt(S), R = b h / (b + 2h).
  struct Case {
    double k, b, h, S;
  };
  for (const Case c : {Case{30, 5, 1, 0.001}, Case{25, 2, 0.5, 0.01}, Case{40, 10, 3, 0.0004}}) {
    const double R = c.b * c.h / (c.b + 2 * c.h);
    const double Q = c.k * c.b * c.h * std::pow(R, 2.0 / 3.0) * std::sqrt(c.S);
    EXPECT_NEAR(reservoir::channel_flow(c.k, c.b, c.h, c.S), Q, 1e-12 * Q);
    EXPECT_NEAR(reservoir::channel_flow(c.k, c.b, c.h, -c.S), -Q, 1e-12 * Q);
  }
  EXPECT_EQ(reservoir::channel_flow(30, 5, 0, 0.01), 0);
  EXPECT_EQ(reservoir::channel_flow(30, 5, 1, 0), 0);
}

// Lakes on a small grid: every cell in subbasin 1.
class Lakes : public Reservoir {
 protected:
  Lakes(int rows = 3, int cols = 3)
      : rows_(rows),
        cols_(cols),
        codes_(rows, cols, -9999),
        pond_(rows, cols, 0),
        max_pond_(rows, cols, 0),
        zones_(rows, cols, 1),
        elevation_(rows, cols, 100),
        transpiration_(rows, cols, 0),
        prec_(rows, cols, 0),
        cwd_(dir_.path()) {}

  reservoir_settings lake_settings(double cell_size, double dt = 60) {
    reservoir_settings s = settings(dt);
    s.lake_switch = 1;
    s.grids.lake_codes = codes_.get();
    s.grids.ponding_storage = pond_.get();
    s.grids.max_ponding_storage = max_pond_.get();
    s.grids.zones = zones_.get();
    s.grids.elevation = elevation_.get();
    s.grids.real_transpiration = transpiration_.get();
    s.grids.prec_on_lakes = prec_.get();
    s.nrows = rows_;
    s.ncols = cols_;
    s.cell_size = cell_size;
    s.nodata = -9999;
    return s;
  }

  // Lake 1 of settings s that lets nothing out, its level at its volume V0.
  reservoir closed_lake(const std::string& v0, const reservoir_settings& s) {
    reservoir sp = make(1, "file = sp1.txt V0 = " + v0 + " C0 = 0", "", &s);
    sp.build_wv_table();
    sp.read_rules(dir_.write("control.intern", "[abstraction_rule_reservoir_1]\n2\n0 0\n1e9 0\n\n"));
    sp.set_water_level(sp.volume());
    return sp;
  }

  // The level/volume file as pairs.
  static std::vector<std::pair<double, double>> table_file(int code) {
    char name[32];
    std::snprintf(name, sizeof name, "W_V_Table_%02d.dat", code);
    std::ifstream in(name);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "waterlevel-volume-table lake " + std::to_string(code));
    std::getline(in, line);
    EXPECT_EQ(line, "Level[m a.s.l.]\tVolume[m^3]");
    std::vector<std::pair<double, double>> points;
    double l = 0, v = 0;
    while (in >> l >> v) points.emplace_back(l, v);
    return points;
  }

  int rows_, cols_;
  test_grid codes_, pond_, max_pond_, zones_, elevation_, transpiration_, prec_;
  WorkingDirectory cwd_;
};

TEST_F(Lakes, BoxAndSteppedLakesHoldTheirGeometricVolume) {
  // Lake 7: a flat 2 x 2 box at 100 m, 3 m deep; V(L) = A (L - 100).
  for (int r = 1; r <= 2; ++r) {
    for (int c = 1; c <= 2; ++c) {
      codes_.values[r][c] = 7;
      max_pond_.values[r][c] = 3000;
    }
  }
  reservoir_settings s = lake_settings(10);
  reservoir box = make(7, "file = sp7.txt V0 = 0 C0 = 0", "", &s);
  box.build_wv_table();
  const auto points = table_file(7);
  ASSERT_EQ(points.size(), 301u);  // 300 points 1 cm apart and the bottom
  EXPECT_DOUBLE_EQ(points.front().first, 103);
  EXPECT_DOUBLE_EQ(points.back().first, 100);
  for (const auto& [L, V] : points) EXPECT_NEAR(V, 400 * (L - 100), 1e-3 * (1 + V)) << L;

  // Lake 8: all nine cells of distinct elevations 100 ... 104 under one top
  // at 105; V(L) = sum of a max(0, L - e).
  std::vector<double> e;
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 3; ++c) {
      codes_.values[r][c] = 8;
      elevation_.values[r][c] = 100 + 0.5 * ((r - 1) * 3 + (c - 1));
      max_pond_.values[r][c] = (105 - elevation_.values[r][c]) * 1000;
      e.push_back(elevation_.values[r][c]);
    }
  }
  s = lake_settings(10);
  reservoir stepped = make(8, "file = sp8.txt V0 = 0 C0 = 0", "", &s);
  stepped.build_wv_table();
  const std::vector<double>& levels = stepped.table_levels();
  const std::vector<double>& volumes = stepped.table_volumes();
  ASSERT_EQ(levels.size(), 401u + 50u);  // 400 points 1 cm, 1 m in 2 cm steps, bottom
  for (std::size_t i = 0; i < levels.size(); ++i) {
    double v = 0;
    for (double ei : e) v += 100 * std::max(0.0, levels[i] - ei);
    EXPECT_NEAR(volumes[i], v, 1e-9 * (1 + v)) << levels[i];
  }
  // Between the points the level follows the volume linearly, and both
  // directions agree.
  EXPECT_NEAR(stepped.level_from_volume(stepped.volume_from_level(102.345)), 102.345, 1e-9);
}

TEST_F(Lakes, DeepLakeTableZones) {
  // A single cell 20 m deep: 400 points 1 cm apart, 500 points 2 cm apart,
  // ceil(6 / 0.05) = 120 points 5 cm apart, then the bottom.
  codes_.values[2][3] = 5;  // the last column is part of the scan
  max_pond_.values[2][3] = 20000;
  reservoir_settings s = lake_settings(10);
  reservoir sp = make(5, "file = sp5.txt V0 = 0 C0 = 0", "", &s);
  sp.build_wv_table();
  const std::vector<double>& levels = sp.table_levels();
  ASSERT_EQ(levels.size(), 400u + 500u + 120u + 1u);
  EXPECT_NEAR(levels[400], 116, 1e-9);
  EXPECT_NEAR(levels[900], 106, 1e-9);
  EXPECT_GT(levels[1019], levels[1020]);
  EXPECT_DOUBLE_EQ(levels[1020], 100);
  // A single cell: volume linear in the level down to 0 at its elevation.
  EXPECT_NEAR(sp.volume_from_level(110), 1000, 1e-6);
  EXPECT_NEAR(sp.volume_from_level(100.5), 50, 1e-6);
  // Above the top the level is extrapolated from the two highest points.
  EXPECT_NEAR(sp.level_from_volume(2100), 121, 1e-9);
}

TEST_F(Lakes, BalanceBooksTheGroundwaterAndEvaporationThePondTook) {
  // One lake cell of 10^4 m2 at 100 m that lets nothing out. The soil model
  // moves the groundwater model's exchange of a step into the pond in the
  // next step, and the snow's and interception's evaporation leave before
  // the lake input reaches the pond: the balance closes every step only when
  // the lake books the exchange of the step before and the evaporation from
  // its own water.
  codes_.values[2][2] = 1;
  max_pond_.values[2][2] = 5000;
  test_grid q_downext(rows_, cols_, 0), baseflow(rows_, cols_, 0), above(rows_, cols_, 0);
  reservoir_settings s = lake_settings(100);
  s.grids.q_downext = q_downext.get();
  s.grids.baseflow = baseflow.get();
  s.grids.evaporated_above = above.get();
  reservoir sp = closed_lake("10000", s);
  // The exchange the grids hold at the start reaches the pond in the first
  // step (baseflow in m/s, negative when the groundwater gives water).
  baseflow.values[2][2] = -1e-6;
  sp.note_initial_groundwater_exchange();
  double taken = 36;  // m3 = 1e-6 m/s * 3600 s * 1e4 m2
  prec_.values[2][2] = 3;
  transpiration_.values[2][2] = 2;
  above.values[2][2] = 0.5;
  for (const double rate : {-2e-6, 0.5e-6, 0.0, -1e-6}) {
    // The soil model's step: the exchange noted before, the input and the
    // evaporation from the water (2 mm less the 0.5 mm above the pond).
    pond_.values[2][2] += taken / 10 + 3 - 1.5;
    // The groundwater model's step computes the exchange of the next one.
    baseflow.values[2][2] = rate;
    sp.run_balance(nodes_, {}, 0.0, {}, 60, 0, 0, kTuesdayNoon);
    EXPECT_NEAR(sp.balance().m3[reservoir::QGW], taken, 1e-9) << rate;
    EXPECT_NEAR(sp.balance().m3[reservoir::ETR], 15, 1e-9) << rate;
    EXPECT_NEAR(sp.balance().m3[reservoir::PREC], 30, 1e-9) << rate;
    EXPECT_NEAR(sp.balance().m3[reservoir::Err], 0, 1e-7) << rate;
    taken = -rate * 3600 * 1e4;
  }
}

TEST_F(Lakes, ShoreCellsBookWhatTheirPondsTookAndLost) {
  // A lake of two cells of 10^4 m2 with the same top at 105 m: the deep one
  // at 100 m, the shore at 101 m, dry at the start (8000 m3, level 100.8).
  // In each step the soil model's balance of the ponds: 5 mm of rain reach
  // both ponds; the deep one loses 1 mm to transpiration; the shore's pond
  // lets 3 mm soak into its dry bed and keeps 2 mm (first step), or loses
  // the 5 mm to the bed and transpiration and ends dry (second step). The
  // rain that soaked into the bed is no lake water: the lake books the
  // terms of every cell, wet or dry at the end of the step, and closes.
  codes_.values[2][2] = codes_.values[2][3] = 1;
  elevation_.values[2][3] = 101;
  max_pond_.values[2][2] = 5000;
  max_pond_.values[2][3] = 4000;
  test_grid inflow(rows_, cols_, 0), evaporation(rows_, cols_, 0), exchange(rows_, cols_, 0);
  reservoir_settings s = lake_settings(100);
  s.grids.pond_inflow = inflow.get();
  s.grids.pond_evaporation = evaporation.get();
  s.grids.pond_exchange = exchange.get();
  reservoir sp = closed_lake("8000", s);
  ASSERT_NEAR(pond_.values[2][2], 800, 1e-9);
  ASSERT_EQ(pond_.values[2][3], 0);
  struct Step {
    double shore_evaporation, shore_exchange;  // mm
    double volume;                             // m3 after the step
  };
  for (const Step& k : {Step{0, -3, 8060}, Step{1, -4, 8100}}) {
    SCOPED_TRACE(k.volume);
    for (test_grid* g : {&inflow, &evaporation, &exchange}) g->values[2][2] = g->values[2][3] = 0;
    prec_.values[2][2] = prec_.values[2][3] = 5;
    inflow.values[2][2] = inflow.values[2][3] = 5;
    evaporation.values[2][2] = 1;
    evaporation.values[2][3] = k.shore_evaporation;
    exchange.values[2][3] = k.shore_exchange;
    pond_.values[2][2] += 5 - 1;
    pond_.values[2][3] += 5 - k.shore_evaporation + k.shore_exchange;
    sp.run_balance(nodes_, {}, 0.0, {}, 60, 0, 0, kTuesdayNoon);
    EXPECT_NEAR(sp.volume(), k.volume, 1e-6);
    EXPECT_NEAR(sp.balance().m3[reservoir::PREC], 100, 1e-9);
    EXPECT_NEAR(sp.balance().m3[reservoir::ETR], 10 + 10 * k.shore_evaporation, 1e-9);
    EXPECT_NEAR(sp.balance().m3[reservoir::QGW], 10 * k.shore_exchange, 1e-9);
    EXPECT_NEAR(sp.balance().m3[reservoir::Err], 0, 1e-7);
    EXPECT_EQ(pond_.values[2][3], 0);  // the level lies below the shore again
  }
}

TEST_F(Lakes, JoinedLakesLevelOutConservingWaterWithAClosedBalance) {
  // Two equal one-cell lakes of 10^4 m2 at 100 m, levels 103 and 101,
  // joined by a narrow channel on the lake bottom; the second holds its
  // water (zero outflow table) and passes nothing on.
  codes_.values[1][1] = 1;
  codes_.values[3][3] = 2;
  max_pond_.values[1][1] = max_pond_.values[3][3] = 5000;
  reservoir_settings s = lake_settings(100);
  const std::string rules =
      "[abstraction_rule_reservoir_1]\n0\nHydraulicConnection\n{ TargetReservoir = 2; "
      "ChannelWidth = 0.1; ChannelBottom = 100;\nChannelLength = 100; RoughnessCoeff = 10; }\n\n"
      "[abstraction_rule_reservoir_2]\n2\n0 0\n1e9 0\n\n";
  reservoir a = make(1, "file = sp1.txt V0 = 30000 C0 = 0", "", &s);
  reservoir b = make(2, "file = sp2.txt V0 = 10000 C0 = 0", "", &s);
  for (reservoir* sp : {&a, &b}) {
    sp->build_wv_table();
    sp->read_rules(dir_.write("control.intern", rules));
    sp->set_water_level(sp->volume());
  }
  reservoir_map map;
  a.register_reservoir(map);
  b.register_reservoir(map);
  EXPECT_NEAR(a.water_level(), 103, 1e-9);
  EXPECT_NEAR(b.water_level(), 101, 1e-9);

  for (int step = 0; step < 300; ++step) {
    a.run_balance(nodes_, {}, 0.0, {}, 60, 0, 0, kTuesdayNoon);
    b.run_balance(nodes_, {}, a.outflow(), {}, 60, 0, 0, kTuesdayNoon);
    ASSERT_NEAR(a.volume() + b.volume(), 40000, 1e-6);
    ASSERT_NEAR(a.balance().m3[reservoir::Err], 0, 1e-7);
    ASSERT_NEAR(b.balance().m3[reservoir::Err], 0, 1e-7);
  }
  EXPECT_NEAR(a.water_level(), 102, 0.01);
  EXPECT_NEAR(b.water_level(), 102, 0.01);
  EXPECT_NEAR(pond_.values[1][1], (a.water_level() - 100) * 1000, 1e-6);
}

// Above its rule table a lake keeps what the table gives (0 here) until its
// level passes the level at the table's row count by more than half a
// metre; then at least the inflow leaves.
TEST_F(Lakes, SpillTestLetsTheInflowPassHalfAMetreAboveTheRowLevel) {
  codes_.values[2][2] = 1;
  max_pond_.values[2][2] = 5000;  // one 10^4 m2 cell from 100 to 105 m
  reservoir_settings s = lake_settings(100);
  const std::string rules = "[abstraction_rule_reservoir_1]\n2\n0 0\n1000 0\n\n";
  struct Case {
    double volume, expected;
  };
  // Row 2 of the table lies 2 cm below the top: the spill level is 105.48 m.
  // One sub-step with an inflow of 5 m3/s adds 18000 m3.
  for (const Case& c : {Case{30000, 0}, Case{36700, 0}, Case{37000, 5}, Case{40000, 5}}) {
    SCOPED_TRACE(c.volume);
    reservoir sp = make(1, "file = sp1.txt V0 = 0 C0 = 0 dTmin = 3600", "", &s);
    sp.build_wv_table();
    sp.read_rules(dir_.write("control.intern", rules));
    ASSERT_NEAR(sp.table_levels()[2], 104.98, 1e-9);
    sp.set_volume(c.volume);
    EXPECT_NEAR(sp.compute_outflow(nodes_, {}, kTuesdayNoon, 5, 60, 0), c.expected, 1e-12);
  }
}

// A lake connected to another draws its rule abstractions in the same
// sub-steps as the connection: level with its target, it loses exactly the
// abstraction, and its balance closes.
TEST_F(Lakes, RuleAbstractionsDrawOnAConnectedLake) {
  codes_.values[1][1] = 1;
  codes_.values[3][3] = 2;
  max_pond_.values[1][1] = max_pond_.values[3][3] = 5000;
  reservoir_settings s = lake_settings(100);
  const std::string path = dir_.write(
      "control.intern",
      "[abstraction_rule_reservoir_1]\n0\nHydraulicConnection { TargetReservoir = 2; "
      "ChannelWidth = 1; ChannelBottom = 100; ChannelLength = 100; RoughnessCoeff = 20; }\n\n"
      "[abstraction_rule_reservoir_2]\n2\n0 0\n1e9 0\n\n"
      "[abstraction_rule_abstraction_4]\n2\n0 1\n1e9 1\nWeekDays = 1234567\nstart_hour = 0\n"
      "stop_hour = 23\n\n");
  reservoir a = make(1, "file = sp1.txt V0 = 20000 C0 = 0", "", &s);
  reservoir b = make(2, "file = sp2.txt V0 = 20000 C0 = 0", "", &s);
  for (reservoir* sp : {&a, &b}) {
    sp->build_wv_table();
    sp->read_rules(path);
    sp->set_water_level(sp->volume());
  }
  reservoir_map map;
  a.register_reservoir(map);
  b.register_reservoir(map);
  abstraction_settings as;
  as.log = &diag_;
  as.tracers = tracers_.data();
  as.f1 = 1;
  std::vector<abstraction> al(1);
  al[0].init(as);
  text_cursor cursor("= intern_with_rule_from_reservoir");
  al[0].read_modus(4, cursor, kTuesdayNoon);
  al[0].read_rules(path);
  a.run_balance(nodes_, {}, 0.0, al, 60, 0, 0, kTuesdayNoon);
  EXPECT_NEAR(al[0].values()[0], 1, 1e-12);
  EXPECT_NEAR(a.balance().m3[reservoir::Abstr], 3600, 1e-6);
  EXPECT_NEAR(a.volume(), 20000 - 3600 - a.balance().m3[reservoir::Qout], 1e-6);
  EXPECT_NEAR(a.balance().m3[reservoir::Err], 0, 1e-7);
}

TEST_F(Lakes, TargetAboveGivesFlowIntoTheReservoir) {
  codes_.values[1][1] = 1;
  codes_.values[3][3] = 2;
  max_pond_.values[1][1] = max_pond_.values[3][3] = 5000;
  reservoir_settings s = lake_settings(100);
  const std::string rules =
      "[abstraction_rule_reservoir_1]\n0\nHydraulicConnection {\nTargetReservoir = 2;\n"
      "ChannelWidth = 1; ChannelBottom = 100.5; ChannelLength = 100; RoughnessCoeff = 20;\n}\n\n"
      "[abstraction_rule_reservoir_2]\n2\n0 0\n1e9 0\n\n";
  reservoir a = make(1, "file = sp1.txt V0 = 10000 C0 = 0", "", &s);
  reservoir b = make(2, "file = sp2.txt V0 = 30000 C0 = 0", "", &s);
  for (reservoir* sp : {&a, &b}) {
    sp->build_wv_table();
    sp->read_rules(dir_.write("control.intern", rules));
    sp->set_water_level(sp->volume());
  }
  reservoir_map map;
  a.register_reservoir(map);
  b.register_reservoir(map);
  a.run_balance(nodes_, {}, 0.0, {}, 60, 0, 0, kTuesdayNoon);
  EXPECT_DOUBLE_EQ(a.target_level(), 103);
  EXPECT_LT(a.outflow(), 0);
  EXPECT_GT(a.volume(), 10000);
}

TEST_F(Reservoir, RulePathCases) {
  // Outflow V / 3600 up to 10^6 m3 in a table whose column is active only on
  // weekdays from 22 to 6 o'clock.
  const std::string night =
      "[abstraction_rule_reservoir_1]\n2\n0 0\n1e6 277.7777777777778\nWeekDays = 12345\n"
      "start_hour = 22\nstop_hour = 6\n\n";
  struct Case {
    const char* what;
    std::string item;
    std::string rules;
    time_stamp date;
    double inflow;
    double expected;  // mean outflow [m3/s]
  };
  const double first_substep = 1e5 / 3600;  // a 60 s sub-step from 10^5 m3 without inflow
  const std::vector<Case> cases = {
      {"dTmin above the step: no sub-step", "file = a V0 = 1e5 C0 = 0 dTmin = 7200",
       linear_rules(1, 3600), kTuesdayNoon, 0, 0},
      {"date 0: inactive", "file = a V0 = 1e5 C0 = 0", linear_rules(1, 3600), time_stamp{}, 0, 0},
      {"date 0 above the table: the inflow passes", "file = a V0 = 2e7 C0 = 0",
       linear_rules(1, 3600), time_stamp{}, 5, 5},
      {"weekday night", "file = a V0 = 1e5 C0 = 0 dTmin = 3600", night,
       time_stamp::from_date(2019, 10, 1, 23, 0), 0, first_substep},
      {"weekday early morning", "file = a V0 = 1e5 C0 = 0 dTmin = 3600", night,
       time_stamp::from_date(2019, 10, 2, 5, 0), 0, first_substep},
      {"weekday noon", "file = a V0 = 1e5 C0 = 0 dTmin = 3600", night, kTuesdayNoon, 0, 0},
      {"Saturday night", "file = a V0 = 1e5 C0 = 0 dTmin = 3600", night,
       time_stamp::from_date(2019, 10, 5, 23, 0), 0, 0},
      {"UseRunningAvg 1 as 0", "file = a V0 = 1e5 C0 = 0 dTmin = 3600 UseRunningAvg = 1",
       linear_rules(1, 3600), kTuesdayNoon, 0, first_substep},
      {"outflow cut to the stored water", "file = a V0 = 1e5 C0 = 0 dTmin = 3600",
       "[abstraction_rule_reservoir_1]\n2\n0 100\n1e6 100\n\n", kTuesdayNoon, 0, 1e5 / 3600},
      // Volume by outflow: 10^4 m3 give 1 m3/s, so G = V / 10^4 s, drained
      // in 60 explicit sub-steps of 60 s.
      {"flow-indexed table", "file = a V0 = 5000 C0 = 0 dTmin = 60",
       "[abstraction_rule_reservoir_1]\n2\n0 0\n1 10000\nTableIndex = Flow\n\n", kTuesdayNoon, 0,
       5000 * (1 - std::pow(1 - 60 / 1e4, 60)) / 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reservoir sp = make(1, c.item, c.rules);
    EXPECT_NEAR(sp.compute_outflow(nodes_, {}, c.date, c.inflow, 60, 0), c.expected, 1e-9);
  }

  // An initial call with its own hour shift leaves the reservoir's shift:
  // 6 o'clock is still inside the night window.
  reservoir night_sp = make(1, "file = a V0 = 1e5 C0 = 0 dTmin = 3600", night);
  night_sp.compute_outflow(nodes_, {}, time_stamp{}, 0, 60, -1);
  night_sp.run_balance(nodes_, {}, 0.0, {}, 60, 0, 0, time_stamp::from_date(2019, 10, 2, 6, 0));
  EXPECT_NEAR(night_sp.outflow(), first_substep, 1e-9);

  // The stored water caps the step's outflow in the balance too.
  reservoir sp = make(1, "file = a V0 = 1e5 C0 = 0 dTmin = 60",
                     "[abstraction_rule_reservoir_1]\n2\n0 100\n1e6 100\n\n");
  sp.run_balance(nodes_, {}, 0.0, {}, 60, 0, 0, kTuesdayNoon);
  EXPECT_NEAR(sp.outflow(), 1e5 / 3600, 1e-9);
  EXPECT_NEAR(sp.volume(), 0, 1e-6);
}

TEST_F(Reservoir, SubStepCountsAreWholeNumbersInSixtyFourBits) {
  struct Case {
    double dt_minutes, dTmin;
    std::int64_t expected;
  };
  const std::int64_t above = reservoir::kMaxSubsteps + 1;
  const std::vector<Case> cases = {
      {60, 60, 60},   {60, 7200, 0},  {60, 1000, 3},           {60, 0.0036, 1'000'000},
      {60, 1e-6, above}, {1440, 1e-9, above}, {1e9, 1e-9, above},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dTmin);
    EXPECT_EQ(reservoir::substep_count(c.dt_minutes, c.dTmin), c.expected);
  }
  // At the bound the reservoir still works: a linear reservoir V/k drained
  // in a million sub-steps loses the exact exponential's water.
  reservoir sp = make(1, "file = a V0 = 1e5 C0 = 0 dTmin = 0.0036", linear_rules(1, 3600));
  EXPECT_NEAR(sp.compute_outflow(nodes_, {}, kTuesdayNoon, 0, 60, 0),
              1e5 * (1 - std::exp(-1.0)) / 3600, 1e-4);
}

TEST_F(Reservoir, RunningAverageUsesTheMeanOfTheLastSteps) {
  // UseRunningAvg 2 h with 60-minute steps: the mean of the last two start
  // volumes decides the outflow.
  reservoir sp = make(1, "file = a V0 = 1e5 C0 = 0 dTmin = 3600 UseRunningAvg = 2",
                     linear_rules(1, 3600));
  sp.compute_outflow(nodes_, {}, kTuesdayNoon, 0, 60, 0);
  sp.set_volume(3e5);
  EXPECT_NEAR(sp.compute_outflow(nodes_, {}, kTuesdayNoon, 0, 60, 0), 2e5 / 3600, 1e-9);
}

TEST_F(Reservoir, WithoutALakeTheRowHasNoLevelAreaOrMillimetres) {
  tracers_[1].name = "chl";
  reservoir_settings s = settings();
  s.tracer_count = 1;
  reservoir sp = make(3, "file = sp3.txt V0 = 1e5 C0 = 2 dTmin = 60", linear_rules(3, 3600), &s);
  sp.write_output_header();
  std::vector<std::vector<double>> concentrations{{}, {0, 4, 0}};
  sp.run_balance(nodes_, concentrations, 10.0, {}, 60, 500, 0, kTuesdayNoon);
  sp.append_output_row(kTuesdayNoon);
  sp.flush_output(1);
  // The inflow (36000 m3 of concentration 4) mixes with 99500 m3 of 2.
  EXPECT_NEAR(sp.concentration(1), (99500 * 2 + 36000 * 4) / 135500.0, 1e-12);

  std::ifstream in(dir_.file("sp3.txt"));
  std::string heading, name, again, row;
  std::getline(in, heading);
  std::getline(in, name);
  std::getline(in, again);
  std::getline(in, row);
  EXPECT_EQ(heading.substr(0, 20), "YY\tMM\tDD\tHH\tW[m]\tA[m");
  EXPECT_EQ(heading.substr(heading.size() - 43), "Err[m3s]\tchl\tAssim[m3]\tAssim[mm]\tAssim[m3s]");
  EXPECT_EQ(name, "reservoir_3");
  EXPECT_EQ(again, heading);
  std::istringstream fields(row);
  std::vector<double> v;
  double x = 0;
  while (fields >> x) v.push_back(x);
  ASSERT_EQ(v.size(), 4u + 30u + 1u + 3u);
  EXPECT_EQ(v[4], 0);  // level
  EXPECT_EQ(v[5], 0);  // area
  for (int q = 0; q < reservoir::Assim; ++q) EXPECT_EQ(v[7 + 3 * q + 1], 0) << q;  // mm
  EXPECT_EQ(v[35], 0);  // nothing assimilated
  EXPECT_EQ(v[36], 0);
  EXPECT_EQ(v[7 + 3 * reservoir::dV], 0);
  EXPECT_EQ(v[7 + 3 * reservoir::Err], 0);
  EXPECT_EQ(v[7 + 3 * reservoir::Irrig], 500);
  EXPECT_EQ(v[7 + 3 * reservoir::Qin + 2], 10);
}

TEST_F(Reservoir, InitialisationPassesLeaveTheVolume) {
  reservoir sp = make(1, "file = a V0 = 1e5 C0 = 0", linear_rules(1, 3600));
  sp.run_balance(nodes_, {}, 50.0, {}, 60, 0, 0, time_stamp{});
  EXPECT_EQ(sp.volume(), 1e5);
}

TEST_F(Reservoir, ReservoirRuleAbstractionsDrawInTheSubSteps) {
  // An abstraction of 1 m3/s from the reservoir on weekdays all day.
  const std::string path = dir_.write(
      "control.intern",
      "[abstraction_rule_reservoir_1]\n2\n0 0\n1e9 0\n\n"
      "[abstraction_rule_abstraction_4]\n2\n0 1\n1e9 1\nWeekDays = 1234567\nstart_hour = 0\n"
      "stop_hour = 23\n\n");
  abstraction_settings as;
  as.log = &diag_;
  as.tracers = tracers_.data();
  as.f1 = 1;
  std::vector<abstraction> al(1);
  al[0].init(as);
  text_cursor cursor("= intern_with_rule_from_reservoir");
  al[0].read_modus(4, cursor, kTuesdayNoon);
  al[0].read_rules(path);
  reservoir sp = make(1, "file = a V0 = 1e5 C0 = 0");
  sp.read_rules(path);
  sp.run_balance(nodes_, {}, 0.0, al, 60, 0, 0, kTuesdayNoon);
  EXPECT_NEAR(al[0].values()[0], 1, 1e-12);
  EXPECT_NEAR(sp.volume(), 1e5 - 3600, 1e-6);
  EXPECT_NEAR(sp.balance().m3[reservoir::Abstr], 3600, 1e-6);
}

TEST_F(Reservoir, BadKeysAndRulesEndWithTheirCodes) {
  struct Case {
    const char* item;
    const char* rules;
    int code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"V0 = 1 C0 = 0", "", 35, "for reservoir 1: no \"file =\" found!"},
      {"file = a C0 = 0", "", 35, "no \"V0 =\" found!"},
      {"file = a V0 = 1", "", 35, "no \"C0 =\" found!"},
      {"file = a V0 = x C0 = 0", "", 35, "the value of \"V0\" cannot be read"},
      {"file = a V0 = 1 C0 = 0 dTmin = 0", "", 35, "dTmin must be above 0"},
      {"file = a V0 = 1 C0 = 0 dTmin = -5", "", 35, "dTmin must be above 0"},
      // Sub-step counts beyond the bound (1e-6 s once overflowed a 32-bit
      // count and released nothing, silently).
      {"file = a V0 = 1 C0 = 0 dTmin = 1e-6", "", 35, "gives more than 1000000 sub-steps"},
      {"file = a V0 = 1 C0 = 0 dTmin = 0.0035", "", 35, "gives more than 1000000 sub-steps"},
      {"file = a V0 = 1 C0 = 0", "[other]\n1\n", 34,
       "section [abstraction_rule_reservoir_1] not found in control file"},
      {"file = a V0 = 1 C0 = 0", "[abstraction_rule_reservoir_1]\n0\n\n", 29, "neither"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const std::string text = expect_thrown(c.code, [&] { make(1, c.item, c.rules); });
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }

  // A connection to a reservoir that is not in the network.
  reservoir sp = make(1, "file = a V0 = 1 C0 = 0",
                     "[abstraction_rule_reservoir_1]\n0\nHydraulicConnection { TargetReservoir = 9; "
                     "ChannelWidth = 1; ChannelBottom = 1; ChannelLength = 1; RoughnessCoeff = 1; }\n");
  reservoir_map map;
  sp.register_reservoir(map);
  EXPECT_NE(expect_thrown(29, [&] { sp.check_connection_target(map); }).find("reservoir 9"),
            std::string::npos);

  // A result file that cannot be created.
  reservoir unwritable = make(1, "file = no/such/dir/a V0 = 1 C0 = 0");
  expect_thrown(37, [&] { unwritable.write_output_header(); });
}

TEST_F(Lakes, BadLakesEndWithTheirCodes) {
  auto build = [&](int code) {
    reservoir_settings s = lake_settings(10);
    reservoir sp = make(code, "file = x V0 = 0 C0 = 0", "", &s);
    sp.build_wv_table();
    return sp;
  };
  // No cell.
  EXPECT_NE(expect_thrown(213, [&] { build(4); }).find("no cell"), std::string::npos);
  // No depth.
  codes_.values[1][1] = 4;
  EXPECT_NE(expect_thrown(213, [&] { build(4); }).find("no depth"), std::string::npos);
  // A depth no lake has (a damaged maximum ponding storage grid) would give
  // an arbitrary number of table levels.
  const double kept = max_pond_.values[1][1];
  max_pond_.values[1][1] = 1e300;
  EXPECT_NE(expect_thrown(213, [&] { build(4); }).find("m deep"), std::string::npos);
  max_pond_.values[1][1] = kept;
  // Tops that differ by more than 1 cm; 1 cm is accepted.
  codes_.values[1][2] = 4;
  max_pond_.values[1][1] = 2000;
  max_pond_.values[1][2] = 2009;
  EXPECT_EQ(thrown_code([&] { build(4); }), 0);
  max_pond_.values[1][2] = 2020;
  EXPECT_NE(expect_thrown(213, [&] { build(4); }).find("same Altitude value"), std::string::npos);
  // A cell in another subbasin.
  max_pond_.values[1][2] = 2000;
  zones_.values[1][2] = 2;
  EXPECT_NE(expect_thrown(224, [&] { build(4); }).find("completely within subbasin 1"),
            std::string::npos);
  // The table file cannot be created.
  zones_.values[1][2] = 1;
  std::filesystem::remove("W_V_Table_04.dat");
  std::filesystem::create_directory("W_V_Table_04.dat");
  expect_thrown(225, [&] { build(4); });

  // A rule table as long as the lake table.
  codes_.values[2][2] = 6;
  max_pond_.values[2][2] = 25;  // 2.5 cm deep: 2 points and the bottom
  reservoir_settings s = lake_settings(10);
  reservoir sp = make(6, "file = y V0 = 0 C0 = 0", "", &s);
  sp.build_wv_table();
  EXPECT_EQ(sp.table_levels().size(), 3u);
  const std::string path =
      dir_.write("control.intern", "[abstraction_rule_reservoir_6]\n3\n0 0\n1 1\n2 2\n\n");
  EXPECT_NE(expect_thrown(29, [&] { sp.read_rules(path); }).find("only 3 points"), std::string::npos);
}

}  // namespace
