// The irrigation model on the submodel basin (zones 4, 9 and 12, ranked 1, 2
// and 3): its section and grids, the amounts of schedule, suction and
// ETR/ETP rules added to precipitation, the groundwater limit, and the
// surface-water allocation with a routing stand-in in which zone 4 drains
// into zone 9, with a tracer; the errors of the section and the wiring.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/grid_pool.h"
#include "framework/hru_list.h"
#include "framework/river_exchange_record.h"
#include "framework/tracer_info.h"
#include "irrigation/irrigation_model.h"
#include "parameters/irrigation_table.h"
#include "routing/routing_descriptions.h"
#include "routing/routing_types.h"
#include "support/submodel_fixture.h"

namespace {

constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;

// Rules: 1 schedule from groundwater (30 mm on 15 June), 2 suction from
// groundwater, 3 ETR/ETP from surface water, 4 schedule from surface water
// (48 mm on 15 June, 2 mm per hour).
std::vector<IrrigationRule> rules() {
  std::vector<IrrigationRule> t(5);
  t[0].code = 4;
  auto schedule = [](IrrigationRule& r, int source, double amount) {
    r.control_kind = 1;
    r.water_source = source;
    r.event_count = 1;
    r.event_month = {0, 6};
    r.event_day = {0, 15};
    r.event_amount = {0, amount};
  };
  schedule(t[1], 1, 30);
  t[2].control_kind = 3;
  t[2].water_source = 1;
  t[3].control_kind = 4;
  t[3].water_source = 2;
  t[3].min_etr_etp = 0.6;
  schedule(t[4], 2, 48);
  for (int i = 1; i <= 4; ++i) t[static_cast<std::size_t>(i)].code = i;
  return t;
}

double zone_of(int r, int c) { return SubmodelBasin::zone_code(r, c); }

class IrrigationTest : public SubmodelFixture {
 protected:
  void SetUp() override {
    table_ = rules();
    basin_.set_section("irrigation", "1\n60\ngw.stat 2001\nsw.stat 2001\n");
  }
  // The nine grids; code(r, c) gives the irrigation code of a cell.
  void add_grids(const std::function<double(int, int)>& code, bool with_ratio = true) {
    basin_.add_grid("precipitation", [](int, int) { return 2.0; });
    basin_.add_grid("irrigation_codes", code);
    basin_.add_grid("Max_Pumping", [](int r, int) { return r == 4 ? 1.0 : 100.0; });
    basin_.add_grid("irrigation_amounts", [](int, int) { return 0.0; });
    basin_.add_grid("SB_1_grid", [](int, int) { return 0.15; });
    basin_.add_grid("SBLOW_grid", [](int, int) { return 0.20; });
    basin_.add_grid("SBHIGH_grid", [](int, int) { return 0.35; });
    if (with_ratio) basin_.add_grid("ETR2ETP", [](int r, int) { return r == 1 ? 0.5 : 0.9; });
    basin_.add_grid("root_depth1", [](int, int) { return 0.5; });
  }
  std::unique_ptr<irrigation_model> build(int expected = 0) {
    basin_.write_control_file();
    ModuleContext context = basin_.context();
    context.irrigation_table = table_.data();
    int code = -1;
    auto m = std::make_unique<irrigation_model>(context, code);
    EXPECT_EQ(code, expected) << console_.str();
    return m;
  }
  double** grid(const char* id) { return basin_.grid(id); }

  std::vector<IrrigationRule> table_;
};

TEST_F(IrrigationTest, ScheduleAndSuctionAmountsAreAddedToPrecipitation) {
  // Zone 12 (columns 1-3): schedule from groundwater, limited to 1 mm in
  // row 4; zone 4: suction from groundwater; zone 9: no irrigation.
  add_grids([](int r, int c) { return zone_of(r, c) == 12 ? 1.0 : r <= 2 ? 2.0 : 0.0; });
  auto m = build();
  m->run_timestep(0, 10, 15, 6, 2021);
  const double schedule = 30.0 * 60 / 1440;
  const double suction = (0.35 - 0.15) * 0.5 * 1000 * 60 / 1440;
  double** a = grid("irrigation_amounts");
  double** p = grid("precipitation");
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (!basin_.in_basin(r, c)) continue;
      const double z = zone_of(r, c);
      const double expected = z == 12 ? (r == 4 ? 1.0 : schedule) : z == 4 ? suction : 0.0;
      EXPECT_DOUBLE_EQ(a[r][c], expected) << r << "," << c;
      EXPECT_EQ(p[r][c], 2.0 + a[r][c]) << r << "," << c;
    }
  }
  // The groundwater table gets every cell (zone 12: 11 cells, the 3 of row
  // 4 limited), the surface-water table zeros.
  const auto& gw = m->groundwater_records();
  EXPECT_DOUBLE_EQ(gw[3].value_sum, 8 * schedule + 3 * 1.0);
  EXPECT_EQ(gw[3].weight_sum, 11);
  EXPECT_EQ(gw[2].value_sum, 0);
  EXPECT_EQ(gw[2].weight_sum, 11);
  EXPECT_EQ(m->surface_records()[1].value_sum, 0);
  EXPECT_EQ(m->surface_records()[1].weight_sum, 12);

  // The precipitation grid is not refreshed: the next step adds to the
  // value it had, not to the irrigated one. The suction amount repeats.
  m->run_timestep(0, 11, 15, 6, 2021);
  EXPECT_EQ(p[2][2], 2.0 + schedule);
  EXPECT_EQ(p[1][4], 2.0 + suction);
  // A grid that its writer refreshed is irrigated afresh, also where the
  // new values equal last step's irrigated ones bit for bit (whether the
  // grid is new is never read from its values); on another day the
  // schedule stops.
  int entry = 1;
  while (basin_.pool()[entry].identifier != "precipitation") ++entry;
  basin_.pool()[entry].mark_refreshed();
  m->run_timestep(0, 0, 16, 6, 2021);
  EXPECT_EQ(p[2][2], 2.0 + schedule);
  EXPECT_EQ(p[1][4], 2.0 + suction + suction);
  EXPECT_EQ(p[4][5], 2.0);
  // Not refreshed again: the refreshed values are irrigated once more.
  m->run_timestep(0, 1, 16, 6, 2021);
  EXPECT_EQ(p[1][4], 2.0 + suction + suction);
  m->flush_buffers();
  m->release();
  EXPECT_TRUE(std::filesystem::exists(basin_.out("gw.stat")));
  EXPECT_NE(read_file(basin_.out("sw.stat")).find("irrigation water amount from  surface water [mm]"),
            std::string::npos);
}

// A demand irrigation that is running at the end of a run goes on in the run
// that starts from the first one's state, as it does in the whole run,
// although the soil model clears "irrigation_amounts" between the steps.
// Without the file the second run starts cold, with a WARNING.
TEST_F(IrrigationTest, ARunningDemandIrrigationCarriesOverAWarmStart) {
  add_grids([](int, int) { return 2.0; });  // suction from groundwater
  // The state as binary doubles, with full precision.
  basin_.raw_context().WriteAsciiGrids = false;
  basin_.raw_context().WriteDoubleGrids = true;
  grid_pool_entry* pool = basin_.pool();
  for (int i = 1; i < grid_pool_table::kEntryCount; ++i) {
    if (pool[i].identifier == "irrigation_amounts") pool[i].write_mode = write_code::kEndOfRun;
  }
  // One hour of 1 June 2021 (the basin's run ends at 6:00) with the root
  // zone at theta; the soil model has cleared the amounts.
  auto step = [this](irrigation_model& m, int hour, double theta) {
    for (const char* id : {"SB_1_grid", "irrigation_amounts", "precipitation"}) {
      double** g = grid(id);
      for (int r = 1; r <= kRows; ++r)
        for (int c = 1; c <= kCols; ++c)
          if (basin_.in_basin(r, c))
            g[r][c] = id[0] == 'S' ? theta : id[0] == 'i' ? 0.0 : 2.0;
    }
    m.run_timestep(0, hour, 1, 6, 2021);
    return grid("irrigation_amounts")[1][4];
  };
  const double suction = (0.35 - 0.15) * 0.5 * 1000 * 60 / 1440;
  const std::string kept = "irrigation_amounts_running.asc";

  // The whole run: dry at 6:00 (the irrigation starts), wetter at 7:00,
  // still below the stop content (it goes on).
  auto whole = build();
  EXPECT_DOUBLE_EQ(step(*whole, 6, 0.15), suction);
  const double continued = step(*whole, 7, 0.25);
  EXPECT_DOUBLE_EQ(continued, suction);
  whole->release();
  std::filesystem::remove(basin_.out(kept));

  // The first part ends at 6:00 and writes its running amounts.
  auto first = build();
  step(*first, 6, 0.15);
  first->release();
  ASSERT_TRUE(std::filesystem::exists(basin_.out(kept))) << console_.str();
  std::filesystem::copy_file(basin_.out(kept), basin_.directory() + "/" + kept);

  // The second part reads them with the soil model's read switch 1 or 3.
  struct start_case {
    int read_switch;
    bool file;
    double expected;
  };
  for (const start_case& k : {start_case{1, true, continued}, start_case{3, true, continued},
                              start_case{0, true, 0.0}, start_case{1, false, 0.0}}) {
    SCOPED_TRACE(testing::Message() << "switch " << k.read_switch << " file " << k.file);
    if (!k.file) std::filesystem::remove(basin_.directory() + "/" + kept);
    console_.str("");
    auto second = build();
    second->read_running_state(k.read_switch);
    const double got = step(*second, 7, 0.25);
    EXPECT_EQ(got, k.expected);
    EXPECT_EQ(console_.str().find(kept + " not found") != std::string::npos, !k.file)
        << console_.str();
    second->release();
  }
}

// The routing stand-in: two tracer levels of river and reservoir water, the
// network (zone 4 → zone 9) and river exchange records.
struct RoutingStandIn {
  irrigation_model::tracer_arrays river{{0, 10, 0.5, 0}, {0, 20, 30, 0}};
  irrigation_model::tracer_arrays reservoirs{{0, 0, 0.8, 0}, {0, 0, 0, 0}};
  routing_target_arrays target{3};
  routing_area_shares shares;
  std::vector<river_exchange_record> exchange{4};
  RoutingStandIn() {
    target.downstream = {0, 2, 0, 0};
    exchange[1].routing_element = 1;
    exchange[1].discharge = 10;
    exchange[1].catchment_area = 5;
  }
  void wire(irrigation_model& m) {
    m.set_river_exchange_records(exchange.data());
    m.set_runoff_arrays(nullptr);
    m.link_soil_tracer_grids();
    m.set_max_irrigation_arrays(&river, &reservoirs);
    m.set_routing_target(&target);
    m.set_abfrel(&shares);
  }
};

TEST_F(IrrigationTest, SurfaceWaterFromRiverAndReservoirWithAShortageAndATracer) {
  // Zones 4 and 9 irrigate 2 mm per hour from surface water, zone 12 not
  // (rule 0, or no rule in its even columns). Zone 4 (12 cells) takes its
  // 2 mm from its 10 mm of river water; zone 9 (11 cells) finds its river
  // emptied by zone 4 upstream and gets only its 0.8 mm of reservoir water:
  // its cells are scaled to 0.8 / 2.
  add_grids([](int r, int c) {
    return zone_of(r, c) != 12 ? 4.0 : c % 2 == 0 ? SubmodelBasin::kNodata : 0.0;
  });
  basin_.add_grid("concflux_tracer_1_input", [](int, int) { return 5.0; });
  basin_.add_grid("concstor_tracer_1_unsatzon_model", [](int, int) { return 7.0; });
  auto m = build();
  std::vector<TracerInfo> tracers(2);
  tracers[1].name = "chl";
  tracers[1].path = basin_.out("");
  tracers[1].statext = "sta";
  tracers[1].gridext = "asc";
  int code = -1;
  m->init_tracers(code, 1, tracers.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  RoutingStandIn routing;
  routing.wire(*m);
  m->run_timestep(0, 10, 15, 6, 2021);

  double** a = grid("irrigation_amounts");
  double** p = grid("precipitation");
  double** c_out = basin_.pool()[m->flux_grid_index(1)].grid;
  double cell_sum = 0;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (!basin_.in_basin(r, c)) continue;
      const double z = zone_of(r, c);
      const double amount = z == 4 ? 2.0 : z == 9 ? 0.8 : 0.0;
      EXPECT_NEAR(a[r][c], amount, 1e-12) << r << "," << c;
      EXPECT_EQ(p[r][c], 2.0 + a[r][c]);
      // River water mixes with rain by volume; no irrigation, or no rule,
      // passes the rain's concentration.
      const double mixed = z == 4 ? (5 * 2.0 + 20 * 2.0) / 4.0
                           : z == 9 ? (5 * 2.0 + 30 * 0.8) / 2.8
                                    : 5.0;
      EXPECT_NEAR(c_out[r][c], mixed, 1e-12) << r << "," << c;
      cell_sum += a[r][c];
    }
  }
  // Volume: the cells receive what reservoirs (zone 9: 0.8 mm) and rivers
  // (zone 4: 2 mm) give, over their subbasins' cells.
  EXPECT_NEAR(cell_sum, 2.0 * 12 + 0.8 * 11, 1e-12);
  irrigation_record* records = m->get_irrigation_demand();
  ASSERT_NE(records, nullptr);
  EXPECT_NEAR(records[1].demand(), 2.0, 1e-12);
  EXPECT_NEAR(records[2].demand(), 0.8, 1e-12);
  EXPECT_EQ(records[3].demand(), 0);
  EXPECT_EQ(routing.reservoirs[0][2], 0.8);  // the reservoir withdrawal
  EXPECT_EQ(routing.river[0][1], 1);         // coverage fractions
  EXPECT_EQ(routing.river[0][2], 0);
  // Zone 4's channel lost 2 mm over its 12/34 of 1 km² in an hour.
  EXPECT_NEAR(routing.exchange[1].discharge, 10 - 2.0 * 12.0 / 34 / 3.6, 1e-12);
  m->release_tracers();
  m->release();
}

TEST_F(IrrigationTest, RatioRuleDrawsSurfaceWaterOnlyWhereTheRatioIsLow) {
  // Rule 3 everywhere: ETR/ETP is 0.5 in row 1 only. With plenty of river
  // water nothing is scaled. The tables are off; the records for the
  // routing are filled all the same.
  add_grids([](int, int) { return 3.0; });
  basin_.set_section("irrigation", "1\n60\ngw.stat 0\nsw.stat 0\n");
  auto m = build();
  RoutingStandIn routing;
  routing.river[0] = {0, 100, 100, 100};
  routing.reservoirs[0] = {0, 0, 0, 0};
  routing.wire(*m);
  m->run_timestep(0, 10, 15, 6, 2021);
  double** a = grid("irrigation_amounts");
  const double start = (0.35 - 0.15) * 0.5 * 1000 / 24;
  EXPECT_NEAR(a[1][4], start, 1e-12);
  EXPECT_NEAR(a[1][2], start, 1e-12);
  EXPECT_EQ(a[2][4], 0);
  EXPECT_EQ(routing.reservoirs[0][1], 0);
  // Zone 4 irrigates 6 of its 12 cells, zone 12 2 of its 11.
  const irrigation_record* records = m->get_irrigation_demand();
  EXPECT_NEAR(records[1].demand(), start * 6 / 12, 1e-12);
  EXPECT_NEAR(records[3].demand(), start * 2 / 11, 1e-12);
  EXPECT_EQ(records[1].weight_sum, 12);
  m->release();
}

TEST_F(IrrigationTest, SectionGridAndWiringErrors) {
  // A grid missing: 33 through the error code.
  add_grids([](int, int) { return 1.0; }, false);
  build(33);
  basin_.add_grid("ETR2ETP", [](int, int) { return 1.0; });
  // An unreadable table line: 17; no section at all: 17 from the section start.
  basin_.set_section("irrigation", "1\n60\ngw.stat\nsw.stat 0\n");
  build(17);
  basin_.remove_section("irrigation");
  basin_.write_control_file();
  expect_thrown(17, [&] {
    int code = 0;
    irrigation_model m(basin_.context(), code);
  });
  // The routing arrays must come when the model is on.
  basin_.set_section("irrigation", "1\n60\ngw.stat 0\nsw.stat 0\n");
  auto m = build();
  RoutingStandIn routing;
  const std::string abfrel = expect_thrown(60, [&] { m->set_abfrel(nullptr); });
  EXPECT_NE(abfrel.find("also routing has to be modelled! \n(Adress of array abfrel is NULL)"),
            std::string::npos) << abfrel;
  const std::string reservoirs =
      expect_thrown(60, [&] { m->set_max_irrigation_arrays(&routing.river, nullptr); });
  EXPECT_NE(reservoirs.find("(Adress of array maxirrigFromReservoirs[] is NULL"), std::string::npos)
      << reservoirs;
  expect_thrown(60, [&] { m->set_routing_target(nullptr); });
  EXPECT_NE(m->get_irrigation_demand(), nullptr);
  m->release();
}

TEST_F(IrrigationTest, OffRoutingOnlyOrResponseUnitsTheModelDoesNothing) {
  add_grids([](int, int) { return 1.0; });
  HruList units;
  units.unit_for("a", 1, 2);
  enum Mode { off, routing_only, response_units };
  for (Mode mode : {off, routing_only, response_units}) {
    SCOPED_TRACE(static_cast<int>(mode));
    basin_.set_section("irrigation", mode == off ? "0\n60\n" : "1\n60\ngw.stat 0\nsw.stat 0\n");
    basin_.write_control_file();
    ModuleContext context = basin_.context();
    context.irrigation_table = table_.data();
    context.routing_only = mode == routing_only;
    if (mode == response_units) context.hru_list = &units;
    int code = -1;
    irrigation_model m(context, code);
    ASSERT_EQ(code, 0) << console_.str();
    EXPECT_EQ(m.is_active(), mode == response_units ? 1 : 0);
    EXPECT_EQ(m.get_irrigation_demand(), nullptr);
    if (mode == response_units) {
      // The setters still ask for the routing arrays.
      expect_thrown(60, [&] { m.set_routing_target(nullptr); });
    } else {
      m.set_abfrel(nullptr);  // no routing needed
    }
    m.run_timestep(0, 10, 15, 6, 2021);
    EXPECT_EQ(grid("precipitation")[2][2], 2.0);
    m.release();
  }
}

}  // namespace
