// The channel-routing module on the small basin (subbasin codes 4, 9 and 12
// with indices 1, 2 and 3): the network built from "[routing_model]", the
// routing order of the descriptions, the routed discharge against the
// steady-state water balance, the tracer table, and the set-up failures.
#include "routing/routing_model.h"

#include <array>
#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/river_exchange_record.h"
#include "framework/statistics_registry.h"
#include "routing/irrigation_record.h"
#include "routing/observed_discharge.h"
#include "routing/reservoir.h"
#include "routing/routing_element.h"
#include "support/submodel_fixture.h"

namespace {

constexpr const char* kHeader = "1 1000 20 2\nQrouted.stat 2001\nnone\n0\n0\n";

std::string channel(const char* item, double storage_hours = 1) {
  std::ostringstream s;
  s << item << " (kh = " << storage_hours << ", kv = " << 2 * storage_hours
    << ", Bm = 5, Bv = 50, Tm = 2, Ms = 30, Mv = 20, I = 0.001, L = 500, AE = 0.2)\n";
  return s.str();
}

class RoutingModule : public SubmodelFixture {
 protected:
  RoutingModule() {
    basin_.set_section("output_interval", "24\n1\n1\n0\n");
    runoff_.assign(2, std::vector<double>(5, 0.0));
  }

  void write(const std::string& descriptions, const std::string& header = kHeader) {
    basin_.set_section("routing_model", "1\n60\n" + header + descriptions + "end\n");
    basin_.write_control_file();
  }

  std::unique_ptr<routing_model> build(int tracers = 0) {
    int code = 0;
    auto m = std::make_unique<routing_model>(basin_.context(), code, tracers,
                                                   tracer_table_.data());
    EXPECT_EQ(code, 0) << console_.str();
    return m;
  }

  // Binds the runoff and runs the set-up steps of the driver.
  void start(routing_model& m) {
    rows_.clear();
    for (auto& row : runoff_) rows_.push_back(row.data());
    m.set_runoff_arrays(rows_.data());
    m.init_lake_cells(0);
    m.connect_internal_inflows();
    m.set_initialized(1);
  }

  // Step h of the run (hourly from 2021-06-01 01:00).
  static void steps_from(routing_model& m, int h) {
    m.run_timestep(0, (h - 1) % 24 + 1, 1 + (h - 1) / 24, 6, 2021);
  }

  static void steps(routing_model& m, int n) {
    for (int h = 1; h <= n; ++h) m.run_timestep(0, (h - 1) % 24 + 1, 1 + (h - 1) / 24, 6, 2021);
  }

  // The values of the last row of a statistics table.
  std::vector<double> last_row(const std::string& file) {
    std::ifstream in(basin_.out(file));
    std::string line, last;
    while (std::getline(in, line)) {
      if (!line.empty()) last = line;
    }
    std::istringstream fields(last);
    std::vector<double> v;
    double x = 0;
    for (int k = 0; k < 4 && fields >> x; ++k) {
    }
    while (fields >> x) v.push_back(x);
    return v;
  }

  std::vector<std::vector<double>> runoff_;  // [tracer][subbasin 0..N+1]
  std::vector<double*> rows_;
  std::vector<TracerInfo> tracer_table_ = std::vector<TracerInfo>(2);
};

TEST_F(RoutingModule, SumtribRoutesBothSubbasinsThroughOneChannel) {
  write("TG 12 outlet (A = 1, F = 1)\n" + channel("SUMTRIB 4&9"));
  auto m = build();
  ASSERT_EQ(m->element_count(), 1);
  const routing_element& e = m->element(1);
  EXPECT_EQ(e.tg_code(), 12);
  ASSERT_EQ(e.channel_count(), 1);
  EXPECT_EQ(e.channel(1).code, 4);
  EXPECT_EQ(e.channel(1).further_codes, std::vector<int>{9});
  const routing_target_arrays& t = *m->get_routing_target();
  EXPECT_EQ(t.downstream, (std::vector<int>{0, 3, 3, 0}));
  EXPECT_EQ(t.element, (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(t.tributaries[1], 1);
  EXPECT_EQ(t.tributaries[2], 2);
  // The channel's table is named by the index of its first code.
  EXPECT_TRUE(std::ifstream(basin_.out("wq_table.001")).good());
  m->release();
}

TEST_F(RoutingModule, ATributaryDescribedAfterItsTgDeliversItsUnroutedRunoff) {
  // Runoff only in subbasin 4, which drains through 9 into 12.
  const std::string upper = "TG 9 (A = 0.5, F = 1)\n" + channel("OL 4");
  const std::string lower = "TG 12 (A = 1, F = 1)\n" + channel("OL 9");
  for (const bool upstream_first : {true, false}) {
    SCOPED_TRACE(upstream_first ? "upstream first" : "downstream first");
    write(upstream_first ? upper + lower : lower + upper);
    runoff_[0] = {0, 1.0, 0, 0, 0};
    auto m = build();
    start(*m);
    steps(*m, 6);
    const auto& flow = m->nodes().node_flow[0];
    EXPECT_GT(flow[2], 0.0);
    if (upstream_first) {
      EXPECT_GT(flow[3], 0.0);
    } else {
      // Element 12 took the runoff of 9 itself (0) before element 9 routed.
      EXPECT_EQ(flow[3], 0.0);
    }
    m->release();
  }
}

TEST_F(RoutingModule, SteadyRunoffLeavesTheOutletAsItsVolumePerSecond) {
  // 3.6 mm per hour on the whole basin of 1 km2 is 1 m3/s at the outlet;
  // a conservative tracer leaves with the concentration it came with.
  write("TG 9 (A = 0.5, F = 1)\n" + channel("OL 4") + "TG 12 (A = 1, F = 1)\n" + channel("OL 9", 2));
  tracer_table_[1].name = "chl";
  tracer_table_[1].statext = "stat";
  tracer_table_[1].statcode = 2001;
  runoff_[0] = {0, 3.6, 3.6, 3.6, 0};
  runoff_[1] = {0, 2.5, 2.5, 2.5, 0};
  auto m = build(1);
  EXPECT_EQ(m->output_unit(), 1);
  start(*m);
  EXPECT_GE(m->initialization_passes(), 1);
  steps(*m, 72);
  m->flush_buffers();
  const std::vector<double> q = last_row("Qrouted.stat");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_NEAR(q[2], 1.0, 1e-5);
  const std::vector<double> c = last_row("chlrouti.sta");
  ASSERT_EQ(c.size(), 4u);  // three subbasins and the total
  EXPECT_NEAR(c[2], 2.5, 1e-5);
  m->release();
}

TEST_F(RoutingModule, SetUpFailuresEndWithTheirCodes) {
  const std::string network = "TG 12 (A = 1, F = 1)\n" + channel("OL 9");
  // No "[output_interval]": the unit of the routed discharge is missing.
  basin_.remove_section("output_interval");
  write(network);
  {
    int code = 0;
    routing_model m(basin_.context(), code, 0, nullptr);
    EXPECT_EQ(code, 17);
  }
  basin_.set_section("output_interval", "24\n1\n0\n0\n");
  // A cycle in the network.
  write("TG 12 (A = 1, F = 1)\n" + channel("OL 9") + "TG 9 (A = 1, F = 1)\n" + channel("OL 12"));
  {
    int code = 0;
    routing_model m(basin_.context(), code, 0, nullptr);
    EXPECT_EQ(code, 60);
  }
  write(network);
  {
    // No pool entry left for the lake input grid.
    std::vector<int> taken;
    for (int i = 1; i < grid_pool_table::kFullIndex; ++i) {
      if (!basin_.pool()[i].is_free()) continue;
      basin_.pool()[i].identifier = "taken";
      taken.push_back(i);
    }
    int code = 0;
    console_.str("");
    routing_model m(basin_.context(), code, 0, nullptr);
    EXPECT_EQ(code, 12);
    EXPECT_NE(console_.str().find("no more free grids in memory, (max. 1000)!"), std::string::npos)
        << console_.str();
    for (int i : taken) basin_.pool()[i].identifier.clear();
  }
  {
    auto m = build();
    // No runoff to route outside routing-only mode.
    EXPECT_NE(expect_thrown(43, [&] { m->set_runoff_arrays(nullptr); })
                  .find("No valid discharges for discharge routing!"),
              std::string::npos);
    m->release();
  }
}

TEST_F(RoutingModule, SwitchedOffItGivesNothing) {
  basin_.set_section("routing_model", "0\n60\n");
  basin_.write_control_file();
  int code = 0;
  routing_model m(basin_.context(), code, 0, nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(m.is_active(), 0);
  EXPECT_EQ(m.get_routing_target(), nullptr);
  EXPECT_EQ(m.get_abfrel(), nullptr);
  EXPECT_EQ(m.get_maxirrig(), nullptr);
  m.set_runoff_arrays(nullptr);
  m.run_timestep(0, 1, 1, 6, 2021);
  m.release();
}

}  // namespace

// "[lake_model]": the lake switch and the readgrids flag handed to the
// elements, as the lake grid, the section and the run mode decide them.
TEST_F(RoutingModule, LakeModelSectionSettlesSwitchAndReadgrids) {
  const std::string network = "TG 12 (A = 1, F = 1)\n" + channel("OL 4");
  struct lake_case {
    const char* what;
    bool lake_grid;
    const char* section;
    bool routing_only;
    int lake_switch;
    int readgrids;
    int spinup = 0;
  };
  const lake_case cases[] = {
      {"no lake grid keeps the soil model's code", false, "1\n1\n0.08\n0.001\n0\n", false, 0, 1},
      {"lakes on read the fifth line", true, "1\n1\n0.08\n0.001\n0\n", false, 1, 0},
      {"lakes off start cold", true, "0\n", false, 0, 0},
      {"routing-only mode has no lakes", true, "1\n1\n0.08\n0.001\n1\n", true, 0, 0},
      {"a spin-up run has no lakes", true, "1\n1\n0.08\n0.001\n1\n", false, 0, 0, 1},
  };
  bool registered = false;
  for (const lake_case& t : cases) {
    SCOPED_TRACE(t.what);
    if (t.lake_grid && !registered) {
      basin_.add_grid("lake_codes", [](int r, int) { return r == 2 ? 1.0 : -9999.0; });
      registered = true;
    }
    basin_.set_section("lake_model", t.section);
    basin_.raw_context().routing_only = t.routing_only;
    basin_.raw_context().spinup_switch = t.spinup;
    write(network);
    int code = 0;
    routing_model m(basin_.context(), code, 0, nullptr, nullptr, 1);
    ASSERT_EQ(code, 0) << console_.str();
    EXPECT_EQ(m.lake_switch(), t.lake_switch);
    EXPECT_EQ(m.readgrids(), t.readgrids);
    m.release();
  }
  basin_.raw_context().spinup_switch = 0;
}

// Routing-only mode reopens the control file for the name of the total-
// runoff table: a control file that is gone by then ends the run with 28.
TEST_F(RoutingModule, RoutingOnlyModeWithoutItsControlFileEndsWith28) {
  basin_.raw_context().routing_only = true;
  write("TG 12 (A = 1, F = 1)\n" + channel("OL 9"));
  auto m = build();
  std::filesystem::remove(basin_.context().control_file_name);
  EXPECT_NE(expect_thrown(28, [&] { m->set_runoff_arrays(nullptr); }).find("(in initialize routingmode)"),
            std::string::npos);
  basin_.raw_context().routing_only = false;
}

// With lakes on, set-up counts the lake cells of the model area and every
// step copies the lake input of the lake cells (snow outflow first when
// interception runs before snow) into "PrecOnLakes", 0 elsewhere.
TEST_F(RoutingModule, LakeCellsAreCountedAndTheirInputFillsPrecOnLakes) {
  // Lake cells: column 3 of every row of the basin.
  auto lake = [](int, int c) { return c == 3 ? 1.0 : -9999.0; };
  basin_.add_grid("lake_codes", lake);
  basin_.add_grid("ponding_storage", [](int, int) { return 0.0; });
  basin_.add_grid("real_transpiration0", [](int, int) { return 0.0; });
  basin_.add_grid("throughfall0", [](int r, int c) { return 1.0 + r + 0.1 * c; });
  basin_.add_grid("snowcover_outflow", [](int r, int c) { return 50.0 + r + 0.1 * c; });
  basin_.set_section("lake_model", "1\n1\n0.08\n0.001\n0\n");
  write("TG 12 (A = 1, F = 1)\n" + channel("OL 4"));
  int lake_cells = 0;
  for (int r = 1; r <= basin_.rows(); ++r) lake_cells += basin_.in_basin(r, 3) ? 1 : 0;
  ASSERT_GT(lake_cells, 0);

  for (const int interception_first : {0, 1}) {
    SCOPED_TRACE(interception_first);
    auto m = build();
    rows_.clear();
    for (auto& row : runoff_) rows_.push_back(row.data());
    m->set_runoff_arrays(rows_.data());
    m->init_lake_cells(interception_first);
    m->connect_internal_inflows();
    ASSERT_EQ(m->lakeCellsPerMPIRank().size(), 2u);
    EXPECT_EQ(m->lakeCellsPerMPIRank()[0], lake_cells);
    EXPECT_NE(xml().find("lakeCellsPerMPIRank[0] " + std::to_string(lake_cells)),
              std::string::npos);
    steps(*m, 1);
    double** prec = basin_.grid("PrecOnLakes");
    ASSERT_NE(prec, nullptr);
    for (int r = 1; r <= basin_.rows(); ++r) {
      for (int c = 1; c <= basin_.cols(); ++c) {
        const double input = (interception_first ? 50.0 : 1.0) + r + 0.1 * c;
        const double expected = basin_.in_basin(r, c) && c == 3 ? input : 0.0;
        EXPECT_EQ(prec[r][c], expected) << r << "," << c;
      }
    }
    m->release();
  }
}

// Irrigation around the routing: the demand is the records' mean depth less
// what the reservoirs delivered, 0 without area; the records stay as
// irrigation wrote them; after the routing the demand of a routing
// tributary is re-expressed over each subbasin below it.
TEST_F(RoutingModule, IrrigationDemandIsReadNotWrittenAndPassedDownstream) {
  // 4 drains into 9 (routing subbasin), 9 into 12.
  write("TG 9 (A = 0.5, F = 1)\n" + channel("OL 4") + "TG 12 (A = 1, F = 1)\n" + channel("OL 9"));
  auto run = [&](std::vector<irrigation_record>* records, double delivered) {
    runoff_[0] = {0, 1.0, 1.0, 1.0, 0};
    auto m = build();
    start(*m);
    if (records != nullptr) m->set_irrigation_records(records->data());
    (*m->get_maxirrigFromReservoirs())[0][2] = delivered;
    steps(*m, 1);
    std::vector<double> result = {m->nodes().node_flow[0][3], (*m->get_maxirrig())[0][3],
                                  m->get_abfrel()->share[3]};
    m->release();
    return result;
  };
  const std::vector<double> dry = run(nullptr, 0);

  std::vector<irrigation_record> records(4);
  for (int i = 1; i <= 3; ++i) records[static_cast<std::size_t>(i)].area_share = 0.1 * i;
  // No area in the records: no demand, the routing is the same.
  records[2].amount_sum = 9;
  const std::vector<irrigation_record> written = records;
  EXPECT_EQ(run(&records, 0)[0], dry[0]);
  // A demand of 0.2 mm in subbasin 9 that its reservoirs covered.
  records[2].area_sum = 45;
  EXPECT_EQ(run(&records, 0.5)[0], dry[0]);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].amount_sum, written[i].amount_sum);
    EXPECT_EQ(records[i].area_share, written[i].area_share);
  }
  // Uncovered, the demand leaves the river and reaches subbasin 12's
  // availability re-expressed over its area (the uncovered 0.15 mm * 0.2 /
  // 0.3), on top of what the river at 12 offers over 12's own area (share s
  // of the element over 12's share 0.3), which the demand lowered.
  const std::vector<double> wet = run(&records, 0.05);
  EXPECT_LT(wet[0], dry[0]);
  const std::vector<double> wet_without_pass = run(&records, 0.2);  // covered: demand 0
  const double river = wet[2] / 0.3 * (wet[0] - wet_without_pass[0]);
  EXPECT_NEAR(wet[1] - wet_without_pass[1], 0.15 * 0.2 / 0.3 + river, 1e-12);
}

// The reservoir gives irrigation the water irrigation takes: a withdrawal
// of w mm over the subbasin (the unit of its demand, a mean over the
// subbasin's own cells) leaves the reservoir as w mm times the subbasin's own
// area, not times the area of the element's whole catchment.
TEST_F(RoutingModule, ReservoirIrrigationIsTheWithdrawalOverTheSubbasinItself) {
  basin_.set_section("abstraction_rule_reservoir_1", "2\n0 0\n1e9 100\n");
  write("TG 12 (A = 1, F = 1)\n" + channel("OL 9") +
        "SP 1 (file = reservoir_1.txt, V0 = 1e6, C0 = 0, dTmin = 600)\n");
  runoff_[0] = {0, 1.0, 1.0, 1.0, 0};
  auto m = build();
  start(*m);
  std::vector<reservoir*> reservoirs;
  m->collect_reservoirs(reservoirs);
  ASSERT_EQ(reservoirs.size(), 1u);
  const routing_area_shares& shares = *m->get_abfrel();
  const int tg = 3;  // subbasin 12
  const double own_share = 0.25;
  ASSERT_GT(shares.share[tg], own_share);  // the element drains 9 as well
  std::vector<irrigation_record> records(4);
  records[tg].area_share = own_share;
  records[tg].amount_sum = 2.0;
  records[tg].area_sum = 1.0;
  m->set_irrigation_records(records.data());
  const double w = 2.0;  // mm over subbasin 12, all from the reservoir
  (*m->get_maxirrigFromReservoirs())[0][tg] = w;
  steps(*m, 1);
  EXPECT_NEAR(reservoirs[0]->balance().m3[reservoir::Irrig], w * own_share * shares.share[0] * 1000, 1e-3);
  // What it can deliver next is offered in the same unit: its volume over
  // the subbasin itself.
  EXPECT_NEAR((*m->get_maxirrigFromReservoirs())[0][tg],
              reservoirs[0]->volume() / (own_share * shares.share[0] * 1000), 1e-6);
  m->release();
}

// --- Storage content file ---

namespace {

// Two elements: TG 9 with a tributary 4 and a reservoir, TG 12 with 9 and a
// constant inflow; one tracer; river exchange records bound.
class RoutingStorage : public RoutingModule {
 protected:
  RoutingStorage() {
    tracer_table_[1].name = "chl";
    tracer_table_[1].statext = "stat";
    tracer_table_[1].statcode = 2001;
    basin_.set_section("abstraction_rule_reservoir_1", "2\n0 0\n1e9 100\n");
    write("TG 9 (A = 0.5, F = 1)\n" + channel("OL 4") +
          "SP 1 (file = reservoir_1.txt, V0 = 123456789.123, C0 = 2.5, dTmin = 600, "
          "UseRunningAvg = 3)\n" +
          "TG 12 (A = 1, F = 1)\n" + channel("OL 9", 3) + channel("ZL 1 modus = constant 0.2"));
    records_.assign(5, river_exchange_record{});
  }

  // Runoff of step h (varying, so that the channels' delays change).
  void set_runoff(int h) {
    const double r = (0.5 + 2.0 * (h % 7) + 0.3 * (h % 3)) * runoff_scale_;
    runoff_[0] = {0, r, 0.5 * r, 0.25 * r, 0};
    runoff_[1] = {0, 1.0 + 0.1 * h, 2.0, 3.0, 0};
  }

  // The set-up of the driver with the storage content file "state.txt".
  std::unique_ptr<routing_model> start_from(int read_code) {
    set_runoff(1);
    int code = 0;
    auto m = std::make_unique<routing_model>(basin_.context(), code, 1, tracer_table_.data(),
                                                   nullptr, read_code);
    EXPECT_EQ(code, 0) << console_.str();
    rows_.clear();
    for (auto& row : runoff_) rows_.push_back(row.data());
    m->set_runoff_arrays(rows_.data());
    m->init_lake_cells(0);
    m->connect_internal_inflows();
    m->set_river_exchange_records(records_.data());
    m->read_storage_content("state.txt", read_code);
    m->set_initialized(1);
    return m;
  }

  // Steps first..last with the runoff of each; the outlet's routed flow.
  std::vector<double> run(routing_model& m, int first, int last) {
    std::vector<double> outlet;
    for (int h = first; h <= last; ++h) {
      set_runoff(h);
      m.run_timestep(0, (h - 1) % 24 + 1, 1 + (h - 1) / 24, 6, 2021);
      outlet.push_back(m.nodes().node_flow[0][3]);
    }
    return outlet;
  }

  // Releases the module (which writes the section) and moves the file to
  // where the next run reads it; returns its text.
  std::string release_and_keep(routing_model& m) {
    m.release();
    const std::string text = read_file(basin_.out("state.txt"));
    std::ofstream(basin_.directory() + "/state.txt") << text;
    return text;
  }

  std::vector<river_exchange_record> records_;
  double runoff_scale_ = 1;
};

}  // namespace

TEST_F(RoutingStorage, SectionWrittenReadAndWrittenAgainIsTheSame) {
  auto a = start_from(0);
  run(*a, 1, 9);
  std::vector<reservoir*> reservoirs;
  a->collect_reservoirs(reservoirs);
  ASSERT_EQ(reservoirs.size(), 1u);
  const std::vector<double> stored = reservoirs[0]->current();
  const std::deque<double> running = reservoirs[0]->running_average();
  ASSERT_EQ(running.size(), 3u);
  const river_exchange_record record = records_[1];
  const std::string first = release_and_keep(*a);
  ASSERT_EQ(first.rfind("[routing_model]\n9 (routing subbasin with tributaries 4\n", 0), 0u) << first;
  EXPECT_NE(first.find("(useRunningAvg reservoir 1)\n"), std::string::npos);
  EXPECT_NE(first.find("(riverflow_table[1].flow_mm[2])\n"), std::string::npos);
  EXPECT_NE(first.find("(tracer/flow index and external inflow)\n"), std::string::npos);

  auto b = start_from(1);
  reservoirs.clear();
  b->collect_reservoirs(reservoirs);
  // Volumes come back exactly, not to six digits.
  EXPECT_EQ(reservoirs[0]->current(), stored);
  EXPECT_EQ(reservoirs[0]->running_average(), running);
  EXPECT_EQ(records_[1].discharge, record.discharge);
  EXPECT_EQ(records_[1].velocity, record.velocity);
  EXPECT_EQ(records_[1].channel_values[1], record.channel_values[1]);
  EXPECT_TRUE(release_and_keep(*b) == first);
}

TEST_F(RoutingStorage, WarmStartContinuesTheContinuousRun) {
  auto whole = start_from(0);
  const std::vector<double> continuous = run(*whole, 1, 12);
  whole->release();

  auto a = start_from(0);
  run(*a, 1, 6);
  release_and_keep(*a);
  auto b = start_from(1);
  EXPECT_EQ(b->initialization_passes(), 0);
  const std::vector<double> second_half = run(*b, 7, 12);
  b->release();
  for (std::size_t k = 0; k < second_half.size(); ++k) {
    EXPECT_EQ(second_half[k], continuous[k + 6]) << "step " << k + 7;
  }
}

// The sub-channels' write positions and balance stores come back with the
// queues: a run split after any step continues the whole run exactly, also
// where the delays changed before the split; a section without their lines
// (an older file) still reads.
TEST_F(RoutingStorage, SubChannelStatesCarryOverAWarmStartAfterAnyStep) {
  // Low runoff: the channels' delays change from step to step.
  runoff_scale_ = 0.01;
  constexpr int kSteps = 14;
  auto whole = start_from(0);
  const std::vector<double> continuous = run(*whole, 1, kSteps);
  const routing_element& last = whole->element(2);
  const std::vector<int> positions = last.channel(1).last_write;
  const std::vector<std::vector<double>> stores = last.channel(1).balance;
  whole->release();
  // The fixture's runoff moves the delays: the write positions differ from
  // those a cold start gives.
  ASSERT_NE(positions, start_from(0)->element(2).channel(1).last_write);

  std::string text;
  for (int split = 1; split < kSteps; ++split) {
    SCOPED_TRACE("split after step " + std::to_string(split));
    auto a = start_from(0);
    run(*a, 1, split);
    text = release_and_keep(*a);
    auto b = start_from(1);
    const std::vector<double> rest = run(*b, split + 1, kSteps);
    EXPECT_EQ(b->element(2).channel(1).last_write, positions);
    EXPECT_EQ(b->element(2).channel(1).balance, stores);
    b->release();
    for (std::size_t k = 0; k < rest.size(); ++k) {
      EXPECT_EQ(rest[k], continuous[k + static_cast<std::size_t>(split)]) << "step " << k + split + 1;
    }
  }

  std::string older;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(sub-channel state") == std::string::npos) older += line + "\n";
  }
  ASSERT_NE(older, text);
  std::ofstream(basin_.directory() + "/state.txt") << older;
  auto c = start_from(1);
  run(*c, kSteps, kSteps);
  c->release();
}

// What the rivers and the reservoir offer irrigation after the last step's
// routing (the next step's irrigation draws on it) comes back exactly; a
// section written without it (an older file) starts it at 0.
TEST_F(RoutingStorage, IrrigationAvailabilityCarriesOverAWarmStart) {
  std::vector<irrigation_record> demand(4);
  for (std::size_t i = 1; i <= 3; ++i) {
    demand[i].area_share = 0.1 * static_cast<double>(i);
    demand[i].area_sum = 10;
    demand[i].amount_sum = 0.3;
  }
  auto a = start_from(0);
  a->set_irrigation_records(demand.data());
  run(*a, 1, 6);
  (*a->get_maxirrigFromReservoirs())[0][2] = 1.0 / 3;  // taken by irrigation
  const std::vector<std::vector<double>> river = *a->get_maxirrig();
  const std::vector<std::vector<double>> reservoir = *a->get_maxirrigFromReservoirs();
  ASSERT_GT(river[0][3], 0.0);
  const std::string text = release_and_keep(*a);

  auto b = start_from(1);
  EXPECT_EQ(*b->get_maxirrig(), river);
  EXPECT_EQ(*b->get_maxirrigFromReservoirs(), reservoir);
  b->release();

  // No version wrote the sub-channel states without the availability: a
  // section that lost the availability lines only is damaged; one that
  // lacks both was written by an older version and is read with a WARNING.
  std::string lost;
  std::string older;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("irrigation availability") != std::string::npos) continue;
    lost += line + "\n";
    if (line.find("(sub-channel state") == std::string::npos) older += line + "\n";
  }
  std::ofstream(basin_.directory() + "/state.txt") << lost;
  const std::string entry = expect_thrown(71, [&] { start_from(1); });
  EXPECT_NE(entry.find("error reading the irrigation availability in "), std::string::npos) << entry;
  std::ofstream(basin_.directory() + "/state.txt") << older;
  console_.str("");
  auto c = start_from(1);
  EXPECT_NE(console_.str().find("the section routing_model of "), std::string::npos);
  EXPECT_NE(console_.str().find("has no irrigation availability and no sub-channel states (a file "
                                "of an older version)"),
            std::string::npos)
      << console_.str();
  EXPECT_EQ((*c->get_maxirrig())[0][3], 0.0);
  EXPECT_EQ((*c->get_maxirrigFromReservoirs())[0][2], 0.0);
  c->release();
}

// Every line of the section stands where its layout puts it: a section cut
// after any line, or with any one line lost or doubled, ends the run with
// 71 (values are never taken from a neighbouring line).
TEST_F(RoutingStorage, SectionCutOrWithALineLostOrDoubledIsRefused) {
  auto a = start_from(0);
  run(*a, 1, 9);
  const std::string good = release_and_keep(*a);
  std::vector<std::string> lines;
  std::istringstream in(good);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  ASSERT_GT(lines.size(), 20u);
  const auto joined = [&](std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t k = from; k < to; ++k) text += lines[k];
    return text;
  };
  // The sections that follow stay readable for their own readers.
  const std::string next = "[unsatzon_model]\n1 (number of subasins)\n";
  struct damaged {
    std::string what;
    std::string text;
  };
  std::vector<damaged> cases;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const std::string n = std::to_string(k + 1);
    cases.push_back({"cut after line " + std::to_string(k), joined(0, k)});
    cases.push_back({"line " + n + " lost", joined(0, k) + joined(k + 1, lines.size()) + next});
    cases.push_back({"line " + n + " doubled", joined(0, k + 1) + joined(k, lines.size()) + next});
  }
  for (const damaged& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(basin_.directory() + "/state.txt") << c.text;
    console_.str("");
    expect_thrown(71, [&] { start_from(1); });
  }
  // The intact section followed by another section reads.
  std::ofstream(basin_.directory() + "/state.txt") << good + next;
  start_from(1)->release();
}

TEST_F(RoutingStorage, ReadCodesOtherThanOneKeepTheInitialState) {
  // No file: codes 0, 2, 3 and 4 do not look for it; 1 does (64).
  for (const int code : {0, 2, 3, 4}) {
    auto m = start_from(code);
    m->set_initialized(0);
    m->release();
  }
  expect_thrown(64, [&] { start_from(1); });
}

TEST_F(RoutingStorage, RecordsThatDoNotFitEndTheRunNamingFileAndPosition) {
  auto a = start_from(0);
  run(*a, 1, 3);
  const std::string good = release_and_keep(*a);
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  std::string without_lower_states;
  std::istringstream lines(good);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("12 ", 0) != 0 || line.find("(sub-channel state") == std::string::npos) {
      without_lower_states += line + "\n";
    }
  }
  struct mutation {
    const char* what;
    std::string text;
    int code;
    const char* message;
    bool in_record = true;
  };
  const mutation cases[] = {
      {"another TG code", replaced("9 (routing", "4 (routing"), 71,
       "error reading subbasin code in file "},
      {"another tracer index", replaced("1 1 (tracer/flow index and tributary", "2 1 (tracer/flow index and tributary"),
       71, "error reading tracer code in file "},
      {"another channel layout", replaced("0 1 (tracer/flow index and tributary", "0 2 (tracer/flow index and tributary"),
       71, "error reading tributary index in file "},
      {"a queue of another length", replaced("\n1 1 (tracer/flow index and tributary", " 7\n1 1 (tracer/flow index and tributary"),
       71, "error reading routing states in file "},
      {"another reservoir count", replaced("1 (number of reservoirs)", "2 (number of reservoirs)"), 71,
       "error reading reservoir code in file "},
      {"no routing section", replaced("[routing_model]", "[other_model]"), 71,
       "error looking for the section routing_model in ", false},
      {"a sub-channel state of another sub-channel", replaced("\n9 1 1 ", "\n9 1 2 "), 71,
       "error reading the sub-channel states in file ", false},
      {"sub-channel states of the second element missing", without_lower_states, 71,
       "error reading the sub-channel states in file ", false},
  };
  for (const mutation& t : cases) {
    SCOPED_TRACE(t.what);
    std::ofstream(basin_.directory() + "/state.txt") << t.text;
    const std::string entry = expect_thrown(t.code, [&] { start_from(1); });
    EXPECT_NE(entry.find(t.message), std::string::npos) << entry;
    if (t.in_record) EXPECT_NE(entry.find("state.txt (position "), std::string::npos) << entry;
  }
  // A record written with six digits still reads.
  std::ofstream(basin_.directory() + "/state.txt")
      << replaced("123456789.123", "1.23457e+08");
  auto six = start_from(1);
  six->release();
}

// A running mean over more hours than an int holds in minutes (a stored
// 40000000 hours once wrapped to a negative length and kept one volume):
// every stored and new volume stays in the mean.
TEST_F(RoutingStorage, RunningMeanOfManyHoursKeepsEveryVolume) {
  auto a = start_from(0);
  run(*a, 1, 9);
  std::string text = release_and_keep(*a);
  const std::string from = "3 (useRunningAvg reservoir 1)";
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), "40000000 (useRunningAvg reservoir 1)");
  std::ofstream(basin_.directory() + "/state.txt") << text;
  auto b = start_from(1);
  run(*b, 10, 12);
  std::vector<reservoir*> reservoirs;
  b->collect_reservoirs(reservoirs);
  ASSERT_EQ(reservoirs.size(), 1u);
  EXPECT_EQ(reservoirs[0]->running_average().size(), 6u);
  b->release();
}

TEST_F(RoutingStorage, SectionThatCannotBeWrittenIsAWriteErrorAfterTheRelease) {
  auto m = start_from(0);
  m->read_storage_content("no_such_directory/state.txt", 0);
  m->release();
  EXPECT_NE(expect_thrown(18, [&] { m->raise_storage_write_error(); }).find("write error"),
            std::string::npos);
  // Without a name the section goes to "storage.ftz".
  int code = 0;
  routing_model unnamed(basin_.context(), code, 1, tracer_table_.data());
  ASSERT_EQ(code, 0);
  rows_.clear();
  for (auto& row : runoff_) rows_.push_back(row.data());
  unnamed.set_runoff_arrays(rows_.data());
  unnamed.connect_internal_inflows();
  unnamed.set_initialized(1);
  unnamed.release();
  unnamed.raise_storage_write_error();
  EXPECT_EQ(read_file(basin_.out("storage.ftz")).rfind("[routing_model]\n9 ", 0), 0u);
}

// --- Observed discharge ---

// The run's own routed-discharge table fed back as observations: the
// observed entry of every step holds the routed value of the step as the
// table shows it, at the
// subbasin's column of the routed-discharge table, and the shift-0
// efficiency rows are 1 for the subbasins with a column. With the code of
// all subbasins (2001) the columns are the subbasins; with the code of the
// output list's subbasins (5001) the list "9 12" gives zone 9 (subbasin 2)
// the first column and zone 12 (subbasin 3) the second: the list's codes
// are matched with the subbasins' codes, not with their indices.
TEST_F(RoutingModule, OwnRoutedTableFedBackGivesObservedEqualRoutedAndRSquareOne) {
  statistics_registry registry;
  basin_.raw_context().registry = &registry;
  basin_.raw_context().registry_capacity = statistics_registry::kCapacity;
  int list[] = {2, 9, 12};
  const std::string network = "TG 9 (A = 0.5, F = 1)\n" + channel("OL 4") +
                              "TG 12 (A = 1, F = 1)\n" + channel("OL 9", 2);
  // The observed entry's first three slots per step.
  using series = std::vector<std::array<double, 3>>;
  const auto run = [&](const std::string& header, series* observed) {
    write(network, header);
    runoff_[0] = {0, 1.0, 0.7, 0.3, 0};
    auto m = build();
    start(*m);
    for (int h = 1; h <= 30; ++h) {
      const double r = 1.0 + (h % 5) + 0.5 * (h % 2);
      runoff_[0] = {0, r, 0.7 * r, 0.3 * r, 0};
      steps_from(*m, h);
      if (observed != nullptr && m->statistics_index() >= 0) {
        const double* v = registry[m->statistics_index()].values;
        observed->push_back({v[1], v[2], v[3]});
      }
    }
    m->flush_buffers();
    m->release();
  };
  run(kHeader, nullptr);
  const std::string observed_file = basin_.directory() + "/observed.txt";
  const std::string first_table = read_file(basin_.out("Qrouted.stat"));
  std::ofstream(observed_file) << first_table;
  // The routed discharge of subbasins 1..3 per step, as the table shows it.
  series routed;
  {
    std::istringstream lines(first_table);
    std::string line;
    for (int n = 0; std::getline(lines, line);) {
      if (++n <= 3 || line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
      std::istringstream fields(line);
      double date[4];
      std::array<double, 3> v{};
      fields >> date[0] >> date[1] >> date[2] >> date[3] >> v[0] >> v[1] >> v[2];
      routed.push_back(v);
    }
  }
  ASSERT_EQ(routed.size(), 30u);

  struct case_t {
    const char* code;
    std::array<int, 3> subbasin_of_slot;  // 0: the slot takes no observation
    const char* r_square;
  } cases[] = {{"2001", {0, 2, 3}, "LIN. R-SQUARE\t0\t-9999.0000\t1.0000\t1.0000"},
               {"5001", {2, 3, 0}, "LIN. R-SQUARE\t0\t1.0000\t1.0000"}};
  for (const case_t& k : cases) {
    SCOPED_TRACE(k.code);
    basin_.raw_context().output_list_count = std::string(k.code) == "5001" ? 2 : 0;
    basin_.raw_context().output_list_codes = std::string(k.code) == "5001" ? list : nullptr;
    series observed;
    run(std::string("1 1000 20 2\nQrouted.stat ") + k.code + "\n" + observed_file +
            "\n2\n9 2 12 3\n0\n",
        &observed);
    ASSERT_EQ(observed.size(), routed.size());
    for (std::size_t s = 0; s < routed.size(); ++s) {
      for (std::size_t slot = 0; slot < 3; ++slot) {
        const int j = k.subbasin_of_slot[slot];
        const double expected = j == 0 ? 0.0 : routed[s][static_cast<std::size_t>(j) - 1];
        EXPECT_NEAR(observed[s][slot], expected, 1e-12) << "step " << s + 1 << ", slot " << slot + 1;
      }
    }
    const std::string table = read_file(basin_.out("Qrouted.stat"));
    const std::size_t row = table.find("LIN. R-SQUARE\t0\t");
    ASSERT_NE(row, std::string::npos) << table;
    EXPECT_EQ(table.substr(row, table.find('\n', row) - row), k.r_square);
  }
  basin_.raw_context().output_list_count = 0;
  basin_.raw_context().output_list_codes = nullptr;
}

// --- Abstractions from a reservoir ---

// An abstraction of an element with a reservoir is offered the reservoir's
// water and is taken from its volume in every real step, irrigation or not:
// the reservoir loses what the abstraction hands on.
TEST_F(RoutingModule, ReservoirLosesItsAbstractionsWithoutIrrigation) {
  basin_.set_section("abstraction_rule_reservoir_1", "2\n0 0\n1e9 100\n");
  write("TG 12 (A = 1, F = 1)\n" + channel("OL 9") +
        "AL 3 (modus = extern abstraction3.txt 0 0.25 1000 mm)\n" +
        "SP 1 (file = reservoir_1.txt, V0 = 1e6, C0 = 0, dTmin = 600)\n");
  runoff_[0] = {0, 1.0, 1.0, 1.0, 0};
  auto m = build();
  start(*m);
  std::vector<reservoir*> reservoirs;
  m->collect_reservoirs(reservoirs);
  ASSERT_EQ(reservoirs.size(), 1u);
  steps(*m, 1);
  const routing_element& e = m->element(1);
  const double taken = e.get_abstraction_total();
  ASSERT_GT(taken, 0.0);
  // A quarter of the offered reservoir volume, in m3.
  EXPECT_NEAR(reservoirs[0]->balance().m3[reservoir::Abstr],
              3600 * routing_element::mm_to_m3s(taken, e.tg_area() / e.area_factor(), 60), 1e-6);
  EXPECT_NEAR(reservoirs[0]->balance().m3[reservoir::Abstr], 0.25e6, 1.0);
  m->release();
}

// The hour windows of a reservoir's rule and of the rule abstraction that
// draws on it are read in the same local time: the run's time shift.
TEST_F(RoutingModule, ReservoirAndItsRuleAbstractionShareTheRunsTimeShift) {
  basin_.raw_context().time_shift = 5;      // local time = data time - 5 h
  basin_.raw_context().min_to_int_end = 0;  // the step ends at the data's hour
  const std::string ten_to_noon = "WeekDays = 1234567\nstart_hour = 10\nstop_hour = 12\n";
  basin_.set_section("abstraction_rule_reservoir_1", "2\n0 1\n1e9 1\n" + ten_to_noon);
  basin_.set_section("abstraction_rule_abstraction_1",
                     "2\n0 2\n1e9 2\n" + ten_to_noon + "TargetCap = 1e9\n");
  write("TG 9 (A = 0.5, F = 1)\n" + channel("OL 4") +
        "AL 1 transfer (modus = intern_with_rule_from_reservoir)\n"
        "SP 1 (file = reservoir_1.txt, V0 = 1e6, C0 = 0, dTmin = 600)\n"
        "TG 12 (A = 1, F = 1)\n" + channel("OL 9") +
        "ZL 1 transfer (modus = intern kh = 0.5, kv = 1, Bm = 5, Bv = 50, Tm = 2, Ms = 30, "
        "Mv = 20, I = 0.001, L = 500, AE = 0.2)\n");
  runoff_[0] = {0, 1.0, 1.0, 1.0, 0};
  auto m = build();
  start(*m);
  std::vector<reservoir*> reservoirs;
  m->collect_reservoirs(reservoirs);
  ASSERT_EQ(reservoirs.size(), 1u);
  std::vector<int> releasing, abstracting;
  for (int h = 1; h <= 24; ++h) {
    steps_from(*m, h);
    if (reservoirs[0]->outflow() > 0) releasing.push_back(h);
    if (reservoirs[0]->balance().m3[reservoir::Abstr] > 0) abstracting.push_back(h);
  }
  const std::vector<int> local_ten_to_noon = {15, 16, 17};
  EXPECT_EQ(releasing, local_ten_to_noon);
  EXPECT_EQ(abstracting, local_ten_to_noon);
  m->release();
}

// Reservoirs of one element lie in series: each takes the outflow of the
// one before, and the last one's outflow leaves the element. The release
// names them by their index in the element.
TEST_F(RoutingModule, ReservoirsInSeriesPassOnTheirOutflowAndAreLoggedByIndex) {
  basin_.set_section("abstraction_rule_reservoir_5", "2\n0 0\n1e9 100\n");
  basin_.set_section("abstraction_rule_reservoir_8", "2\n0 0\n1e9 100\n");
  write("TG 12 (A = 1, F = 1)\n" + channel("OL 9") +
        "SP 5 (file = reservoir_5.txt, V0 = 1e6, C0 = 0)\n"
        "SP 8 (file = reservoir_8.txt, V0 = 1e6, C0 = 0)\n");
  runoff_[0] = {0, 1.0, 1.0, 1.0, 0};
  auto m = build();
  start(*m);
  std::vector<reservoir*> reservoirs;
  m->collect_reservoirs(reservoirs);
  ASSERT_EQ(reservoirs.size(), 2u);
  for (int h = 1; h <= 3; ++h) {
    steps_from(*m, h);
    const double first_out = reservoirs[0]->outflow();
    ASSERT_GT(first_out, 0.0);
    EXPECT_NEAR(reservoirs[1]->balance().m3s[reservoir::Qin], first_out, 1e-8 * first_out);
    const routing_element& e = m->element(1);
    EXPECT_NEAR(routing_element::mm_to_m3s(m->nodes().node_flow[0][3], e.tg_area() / e.area_factor(), 60),
                reservoirs[1]->outflow(), 1e-8 * reservoirs[1]->outflow());
  }
  console_.str("");
  m->release();
  EXPECT_NE(console_.str().find(", --> SPs... 1  2  Rest... ok"), std::string::npos)
      << console_.str();
}

// Line 3 of "[output_interval]": 0 routes in mm per subbasin, 1 in m3/s;
// any other unit is labelled unknown and writes the values of unit 0.
TEST_F(RoutingModule, OutputUnitSetsTheLabelAndTheValues) {
  std::vector<std::vector<double>> values;
  for (const auto& [unit, label] : {std::pair{0, "routed discharge [mm per subbasin] "},
                                    {1, "routed discharge [ m3 per sec ] "},
                                    {2, "routed discharge (unknown measure)"}}) {
    SCOPED_TRACE(unit);
    basin_.set_section("output_interval", "24\n1\n" + std::to_string(unit) + "\n0\n");
    write("TG 9 (A = 0.5, F = 1)\n" + channel("OL 4") + "TG 12 (A = 1, F = 1)\n" + channel("OL 9"));
    runoff_[0] = {0, 3.6, 3.6, 3.6, 0};
    auto m = build();
    EXPECT_EQ(m->output_unit(), unit);
    start(*m);
    steps(*m, 24);
    m->flush_buffers();
    EXPECT_NE(read_file(basin_.out("Qrouted.stat")).find(label), std::string::npos);
    values.push_back(last_row("Qrouted.stat"));
    m->release();
  }
  EXPECT_NEAR(values[1][2], 1.0, 1e-5);
  EXPECT_EQ(values[2], values[0]);
  EXPECT_NE(values[0], values[1]);
}
