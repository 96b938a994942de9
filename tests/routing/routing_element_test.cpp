// Routing element: the water-level/discharge table against Manning-Strickler
// normal flow, the channel storages against the exact discrete linear
// reservoir, the water balance of the translation queues, balance stores
// and storages, SUMTRIB groups, gaps and overlaps, sub-channels, bypass,
// observed substitution, area shares, the table files, and the parts that
// are not built yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "framework/river_exchange_record.h"
#include "framework/storage_content_file.h"
#include "routing/irrigation_record.h"
#include "routing/routing_element.h"
#include "support/diag_capture.h"
#include "support/model_context.h"

namespace {

// A deep, smooth, short channel: no flood plain, no delay, one sub-channel.
channel_parameters plain_channel(double storage_hours) {
  channel_parameters p;
  p.storage_main = storage_hours;
  p.storage_flood = storage_hours;
  p.width_main = 5;
  p.width_flood = 50;
  p.depth_main = 100;
  p.strickler_main = 30;
  p.strickler_flood = 20;
  p.slope = 0.001;
  p.length = 1;
  p.catchment_area = 10;
  return p;
}

// A long channel whose travel time depends on the discharge, so that the
// delay changes with the flow and the channel is split into sub-channels.
channel_parameters long_channel() {
  channel_parameters p = plain_channel(2);
  p.width_main = 10;
  p.length = 30000;
  p.strickler_main = 25;
  p.slope = 0.0005;
  p.catchment_area = 100;
  return p;
}

// Subbasins 1..S with code = index; the module's arrays for them.
class RoutingElementTest : public ::testing::Test, protected DiagCapture {
 protected:
  void make_network(int subbasins, int tracers, int subintervals, double step_minutes = 60) {
    module_ = model_context(&diag_, "", nullptr, ModelGrid{});
    module_.default_output_directory = dir_.path().string() + "/";
    S_ = subbasins;
    O_ = subintervals;
    dt_ = step_minutes;
    code_to_index_.resize(static_cast<std::size_t>(S_) + 1);
    std::iota(code_to_index_.begin(), code_to_index_.end(), 0);
    shares_.share.assign(static_cast<std::size_t>(S_) + 1, 0.0);
    shares_.factor.assign(static_cast<std::size_t>(S_) + 1, 1.0);
    tracer_table_.assign(static_cast<std::size_t>(tracers) + 1, TracerInfo{});
    nodes_.resize(tracers, O_, S_);
  }

  routing_element_context context(int tg, routing_item_counts counts, double q_min = 1,
                                  double q_max = 1000, double intervals = 20) {
    routing_element_context c;
    c.module = &module_;
    c.subbasin_count = S_;
    c.step_minutes = dt_;
    c.subintervals = O_;
    c.q_min = q_min;
    c.q_max = q_max;
    c.intervals = intervals;
    c.tg_code = tg;
    c.tg_area = 10;
    c.area_factor = 1;
    c.counts = counts;
    c.area_shares = &shares_;
    c.code_to_index = code_to_index_;
    c.tracer_count = static_cast<int>(tracer_table_.size()) - 1;
    c.tracers = tracer_table_.data();
    return c;
  }

  // Binds the element, fills its queues from the node values and sets its
  // initial states, as the module's set-up does.
  void bind(routing_element& e) {
    e.compute_area_shares();
    e.set_flow_arrays(nodes_, observed_ ? &observed_values_ : nullptr, &observed_columns_,
                      observed_m3s_);
    e.init_channel_states();
  }

  // Puts value (and concentration c of tracer 1) into every sub-interval of
  // node `node`, as the module does before the elements are routed.
  void set_node(int node, double value, double c = 0) {
    nodes_.node_flow[0][node] = value;
    for (int l = 1; l <= O_; ++l) nodes_.node_flow_sub[0][l][node] = value;
    if (nodes_.node_flow.size() > 1) {
      nodes_.node_flow[1][node] = c;
      for (int l = 1; l <= O_; ++l) nodes_.node_flow_sub[1][l][node] = c;
    }
  }

  static void step(routing_element& e) { e.route_timestep(2020, 1, 1, 1, 0); }

  // Water held by channel m of e, in sub-interval values: what waits in the
  // queues, the balance stores and the storages of main channel and flood
  // plains (e/(1-e) Q per slot, Q each storage's own outflow).
  double water_in_channel(const routing_element& e, int m) {
    const channel_record& ch = e.channel(m);
    const std::vector<double>& q0 = nodes_.channel_queue[0][e.channel_node(m)];
    const double cm = ch.recession_main / (1 - ch.recession_main);
    const double cf = ch.recession_flood / (1 - ch.recession_flood);
    double sum = 0;
    for (int U = 1; U <= ch.subchannels; ++U) {
      const int base = ch.segment_length * (U - 1);
      for (int p = base + O_ + 1; p <= ch.last_write[U]; ++p) sum += q0[p];
      sum += ch.balance[0][U];
      for (int j = 1; j <= O_; ++j) {
        const double flood = ch.previous_flood_outflow[U][j];
        sum += cm * (ch.previous_outflow[U][j] - flood) + cf * flood;
      }
    }
    return sum;
  }

  ModuleContext module_;
  int S_ = 0;
  int O_ = 1;
  double dt_ = 60;
  std::vector<int> code_to_index_;
  routing_area_shares shares_;
  std::vector<TracerInfo> tracer_table_;
  routing_nodes nodes_;
  bool observed_ = false;
  bool observed_m3s_ = false;
  std::vector<double> observed_values_;
  std::vector<int> observed_columns_;
};

// --- Water-level/discharge tables ---

TEST_F(RoutingElementTest, ManningIterationMatchesNormalFlowOfARectangularChannel) {
  // Normal flow in a rectangular channel (Chow 1959): w = 5 m, k = 30,
  // I = 0.001, Q = 10 m3/s: depth 1.975 m, R = 1.103 m, v = 1.013 m/s.
  double depth = 0, radius = 0, velocity = 1.0;
  const double v = routing_element::manning_iteration(10, 5, depth, radius, velocity, 30,
                                                   std::sqrt(0.001), 0.005, 50);
  EXPECT_NEAR(v, 1.013, 0.005);
  EXPECT_NEAR(depth, 1.975, 0.01);
  EXPECT_NEAR(radius, 1.103, 0.005);

  // The same channel as a table row: q = 100 l/s/km2 over 100 km2 is 10 m3/s.
  make_network(2, 0, 1);
  routing_element e(context(2, {.ol = 1}, 100, 100, 1));
  channel_parameters p = plain_channel(1);
  p.catchment_area = 100;
  e.build_wq_table(1, 1, {}, p, true);
  const channel_record& ch = e.channel(1);
  for (int row = 1; row <= 2; ++row) {
    EXPECT_NEAR(ch.Q[row], 10, 1e-12);
    EXPECT_NEAR(ch.vm[row], 1.013, 0.005);
    EXPECT_NEAR(ch.v[row], ch.vm[row], 1e-15);
    EXPECT_NEAR(ch.dm[row], 1.975, 0.01);
    EXPECT_NEAR(ch.Rm[row], 1.103, 0.005);
    EXPECT_EQ(ch.flood_share[row], 0);  // below the bank: no flood-plain flow
    EXPECT_EQ(ch.vf[row], 0);
    EXPECT_EQ(ch.df[row], 0);
    EXPECT_NEAR(ch.t[row], 1 / ch.v[row] / 3600, 1e-15);
  }
}

TEST_F(RoutingElementTest, FlowAboveTheBankIsSplitWithTheFloodPlainsAtOneLevel) {
  make_network(2, 0, 1);
  routing_element e(context(2, {.ol = 1}, 1, 1000, 10));
  channel_parameters p = plain_channel(1);
  p.depth_main = 0.5;
  p.catchment_area = 200;
  e.build_wq_table(1, 1, {}, p, true);
  const channel_record& ch = e.channel(1);
  bool split = false;
  for (int row = 1; row <= 11; ++row) {
    if (ch.flood_share[row] == 0) continue;
    split = true;
    EXPECT_GT(ch.flood_share[row], 0);
    EXPECT_LT(ch.flood_share[row], 1);
    // Water level of the main channel = bank height + flood-plain depth.
    EXPECT_NEAR(ch.dm[row] - ch.df[row], p.depth_main, 0.011) << "row " << row;
    EXPECT_NEAR(ch.vm[row] * ch.dm[row] * p.width_main + ch.vf[row] * ch.df[row] * p.width_flood,
                ch.Q[row], 0.02 * ch.Q[row]);
  }
  EXPECT_TRUE(split);
}

TEST_F(RoutingElementTest, TableRowsAndTheirLimits) {
  make_network(2, 0, 1);
  routing_element e(context(2, {.ol = 2}, 1, 1000, 30));
  e.build_wq_table(1, 1, {}, plain_channel(1), true);
  // lambda = 0: every flow maps to row 1.
  routing_element flat(context(2, {.ol = 1}, 5, 5, 4));
  flat.build_wq_table(1, 1, {}, plain_channel(1), true);

  const double mm_per_lskm2 = 0.0036 * dt_ / 60;  // 1 l/s/km2 in mm per step
  const channel_record& ch = e.channel(1);
  struct Case { double h; int row; } cases[] = {
      {0, 1},                        // zero flow uses 1e-7 l/s/km2
      {-3, 1},                       // negative flow
      {0.5 * mm_per_lskm2, 1},       // below q_min
      {1.0 * mm_per_lskm2, 1},
      // A flow between the q of rows r and r+1 maps to row r.
      {ch.q[10] * mm_per_lskm2 * 0.999, 9},
      {ch.q[10] * mm_per_lskm2 * 1.001, 10},
      {1000 * mm_per_lskm2 * 0.999, 30},
      {5000 * mm_per_lskm2, 31},     // above q_max
      {std::nan(""), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(e.table_row(1, c.h), c.row) << "h = " << c.h;
    EXPECT_EQ(flat.table_row(1, c.h), 1) << "h = " << c.h;
  }
  // Row q values: a log scale from q_min to q_max.
  EXPECT_NEAR(ch.q[1], 1, 1e-12);
  EXPECT_NEAR(ch.q[31], 1000, 1e-9);
  EXPECT_NEAR(ch.q[16], std::sqrt(1000.0), 1e-9);
  EXPECT_NEAR(ch.q_mm[31], 0.0036 * 1000, 1e-12);
}

TEST_F(RoutingElementTest, NonPositiveParametersTakeTheirDefaults) {
  make_network(2, 0, 1);
  routing_element e(context(2, {.ol = 1}));
  // A channel of nothing but defaults carries its smallest flows at no
  // velocity: its travel time is not finite, which ends the run.
  const std::string text =
      expect_thrown(17, [&] { e.build_wq_table(1, 1, {}, channel_parameters{}, true); });
  EXPECT_NE(text.find("travel time of channel 1 (code 1) to the outlet of subbasin 2 is not finite"),
            std::string::npos)
      << text;
  const channel_record& ch = e.channel(1);
  EXPECT_EQ(ch.width_main, 0.1);
  EXPECT_EQ(ch.width_flood, 0.1);
  EXPECT_EQ(ch.depth_main, 0.1);
  EXPECT_EQ(ch.strickler_main, 1.0);
  EXPECT_EQ(ch.strickler_flood, 1.0);
  EXPECT_EQ(ch.root_slope, 0.0316);
  EXPECT_EQ(ch.length, 1.0);
  EXPECT_EQ(ch.catchment_area, 1e-6);
}

TEST_F(RoutingElementTest, LongChannelIsSplitIntoSubChannelsOfAtMostOneStepSpread) {
  make_network(2, 0, 4);
  routing_element e(context(2, {.ol = 1}));
  e.build_wq_table(1, 1, {}, long_channel(), true);
  const channel_record& ch = e.channel(1);
  const double spread = ch.t[1] - ch.t[21];
  ASSERT_GT(spread, 1.0);  // more than one hourly step between lowest and highest flow
  const int E = ch.subchannels;
  EXPECT_LE(ch.t[1] / E, ch.t[21] / E + 1.0);
  if (E > 2) {
    EXPECT_GT(ch.t[1] / (E - 1), ch.t[21] / (E - 1) + 1.0);  // the smallest such E
  }
  int largest = 0;
  for (int j = 1; j <= 21; ++j) {
    EXPECT_EQ(ch.delta[j], static_cast<int>(ch.t[j] / E / 60 * 60 * 4)) << "row " << j;
    largest = std::max(largest, ch.delta[j]);
  }
  EXPECT_EQ(ch.segment_length, 4 + largest);
  EXPECT_EQ(ch.queue_elements, (4 + largest) * E);
  EXPECT_EQ(e.travel_time_hours(), static_cast<int>(ch.t[1]));
  EXPECT_EQ(e.get_max_storage_elements(3), ch.queue_elements);
  EXPECT_EQ(e.get_max_storage_elements(ch.queue_elements + 7), ch.queue_elements + 7);
}

TEST_F(RoutingElementTest, TableFailuresAreReported) {
  make_network(2, 0, 1);
  routing_element e(context(2, {.ol = 1}));
  channel_parameters p = plain_channel(1);
  // A channel that is not one of the description's items.
  expect_thrown(17, [&] { e.build_wq_table(2, 1, {}, p, true); });
  // Channels slower than any basin's at their smallest discharge: their
  // queues and the cold start's passes would grow without bound.
  for (const double length : {1e15, 2147483648.0}) {
    SCOPED_TRACE(length);
    p.length = length;
    const std::string text = expect_thrown(17, [&] { e.build_wq_table(1, 1, {}, p, true); });
    EXPECT_NE(text.find("routing: the travel time of channel 1 (code 1) to the outlet of subbasin "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("more than the 100000 hours a channel may take; check its length L = " +
                        storage_content::round_trip(length) + " m"),
              std::string::npos)
        << text;
  }
  // A table range without intervals.
  routing_element none(context(2, {.ol = 1}, 1, 10, 0));
  expect_thrown(17, [&] { none.build_wq_table(1, 1, {}, plain_channel(1), true); });
}

TEST_F(RoutingElementTest, WqTableFileListsParametersAndRows) {
  make_network(5, 0, 2);
  routing_element e(context(5, {.ol = 1, .sumtrib = 1, .joins = 2}, 1, 100, 2));
  e.build_wq_table(1, 1, {}, plain_channel(3), true);
  const int members[] = {3, 4};
  e.build_wq_table(2, 2, members, plain_channel(3), true);
  e.write_wq_tables();
  const std::string ol = read_file(dir_.file("wq_table.001"));
  EXPECT_EQ(ol.rfind("waterlevel-discharge-table for the channel of subbasin 1 to the outlet of subbasin 5\n"
                     "input parameters from the control file:\n",
                     0),
            0u)
      << ol;
  EXPECT_NE(ol.find("storage constant mean channel [h] :    3.00\n"), std::string::npos) << ol;
  EXPECT_NE(ol.find("slope angle            [1/1]      :  0.0010\n"), std::string::npos) << ol;
  EXPECT_NE(ol.find("intervals for w-q-table[-]        :       3\n"), std::string::npos) << ol;
  EXPECT_NE(ol.find("sub-intervals (time)   [-]        :       2  \n"), std::string::npos) << ol;
  EXPECT_NE(ol.find("\n  3  0.360  100.0    1.00 "), std::string::npos) << ol;
  const std::string sum = read_file(dir_.file("wq_table.002"));
  EXPECT_EQ(sum.rfind("waterlevel-discharge-table for the channel of subbasins 2, 3 and 4 to the outlet of "
                      "subbasin 5\n",
                      0),
            0u)
      << sum;

  // A directory that cannot be written: logged, and the run goes on.
  module_.default_output_directory = dir_.file("missing/");
  routing_element f(context(5, {.ol = 1}, 1, 100, 2));
  f.build_wq_table(1, 1, {}, plain_channel(3), true);
  console_.str("");
  EXPECT_NO_THROW(f.write_wq_tables());
  EXPECT_NE(console_.str().find("error opening file " + dir_.file("missing/wq_table.001") +
                                " (check user rights or disk space)"),
            std::string::npos)
      << console_.str();
}

// --- Storages and translation ---

TEST_F(RoutingElementTest, StoragesFollowTheExactDiscreteLinearReservoir) {
  // No delay, no flood plain, k = 10 h, hourly steps:
  // Q(n+1) = Q(n) e^(-1/10) + I (1 - e^(-1/10)).
  make_network(2, 0, 1);
  shares_.share[1] = 1.0;  // all area upstream, so TG's outflow is the channel's
  routing_element e(context(2, {.ol = 1}));
  e.build_wq_table(1, 1, {}, plain_channel(10), true);
  ASSERT_EQ(e.channel(1).delta[1], 0);
  bind(e);
  for (int n = 0; n < 24; ++n) {
    set_node(1, 1.0);
    step(e);
  }
  EXPECT_NEAR(nodes_.node_flow[0][2], 0.909282, 1e-6);
  for (int n = 0; n < 24; ++n) {
    set_node(1, 0.0);
    step(e);
  }
  EXPECT_NEAR(nodes_.node_flow[0][2], 0.909282 * 0.090718, 1e-6);

  // The recession from a full storage.
  make_network(2, 0, 1);
  shares_.share[1] = 1.0;
  routing_element r(context(2, {.ol = 1}));
  r.build_wq_table(1, 1, {}, plain_channel(10), true);
  set_node(1, 1.0);
  bind(r);
  for (int n = 0; n < 24; ++n) {
    set_node(1, 0.0);
    step(r);
  }
  EXPECT_NEAR(nodes_.node_flow[0][2], 0.090718, 1e-6);
}

TEST_F(RoutingElementTest, ConstantInflowReachesASteadyStateThatEqualsTheInflow) {
  make_network(2, 0, 4);
  shares_.share[1] = 1.0;
  routing_element e(context(2, {.ol = 1}));
  e.build_wq_table(1, 1, {}, long_channel(), true);
  set_node(1, 0.7);
  bind(e);
  for (int n = 0; n < 3; ++n) {
    set_node(1, 0.7);
    step(e);
    for (int l = 1; l <= 4; ++l) EXPECT_NEAR(e.element_outflow()[0][l], 0.7, 1e-12);
    EXPECT_NEAR(nodes_.node_flow[0][2], 0.7, 1e-12);
  }
}

TEST_F(RoutingElementTest, WaterIsConservedThroughQueuesBalanceStoresAndStorages) {
  // inflow = outflow + change of queues, balance stores and storages, with
  // the delay rising and falling (gaps and overlaps) over several
  // sub-channels and sub-intervals; in the second channel the flow leaves
  // and re-enters a shallow bank, so the flood share changes from step to
  // step between storages of different constants.
  channel_parameters banked = long_channel();
  banked.depth_main = 0.3;
  banked.storage_main = 1;
  banked.storage_flood = 6;
  for (const auto& [O, channel] : {std::pair{1, long_channel()}, std::pair{3, long_channel()},
                                   std::pair{4, long_channel()}, std::pair{1, banked},
                                   std::pair{4, banked}}) {
    make_network(2, 0, O);
    shares_.share[1] = 1.0;
    routing_element e(context(2, {.ol = 1}));
    e.build_wq_table(1, 1, {}, channel, true);
    ASSERT_GE(e.channel(1).subchannels, 2);
    set_node(1, 0.01);
    bind(e);
    const double before = water_in_channel(e, 1);
    double in = 0, out = 0;
    const double series[] = {0.01, 0.5, 3.0, 0.02, 0.01, 6.0, 6.0, 0.0, 0.3, 1.2, 0.01, 0.01};
    for (int n = 0; n < 60; ++n) {
      const double h = series[n % 12];
      for (int l = 1; l <= O; ++l) {
        // Different values per sub-interval.
        nodes_.node_flow_sub[0][l][1] = h * (1.0 + 0.3 * l);
        in += nodes_.node_flow_sub[0][l][1];
      }
      step(e);
      for (int l = 1; l <= O; ++l) out += e.element_outflow()[0][l];
    }
    const double after = water_in_channel(e, 1);
    EXPECT_NEAR(in, out + after - before, 1e-9 * in)
        << "O = " << O << ", bank " << channel.depth_main << " m";
    if (channel.depth_main < 1) {
      const std::vector<double>& share = e.channel(1).flood_share;
      EXPECT_GT(*std::max_element(share.begin(), share.end()), 0.3);
    }
  }
}

// A state written while the flood plains carry water comes back with the
// flood plains' part of every storage's outflow: the read element continues
// the written one exactly.
TEST_F(RoutingElementTest, FloodPlainStoragesCarryOverAWrittenState) {
  channel_parameters banked = long_channel();
  banked.depth_main = 0.3;
  banked.storage_main = 1;
  banked.storage_flood = 6;
  const double series[] = {0.5, 3.0, 6.0, 0.8, 0.2, 4.0, 0.01, 0.3};
  const auto feed = [&](int n) {
    for (int l = 1; l <= 4; ++l) nodes_.node_flow_sub[0][l][1] = series[n % 8] * (1.0 + 0.3 * l);
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  ASSERT_TRUE(file);
  std::vector<double> continued, restarted;
  {
    make_network(2, 0, 4);
    shares_.share[1] = 1.0;
    routing_element a(context(2, {.ol = 1}));
    a.build_wq_table(1, 1, {}, banked, true);
    set_node(1, 2.0);
    bind(a);
    for (int n = 0; n < 41; ++n) {
      feed(n);
      step(a);
    }
    // The flood plains' part differs from the split by the flood share.
    double apart = 0;
    const channel_record& ch = a.channel(1);
    for (int U = 1; U <= ch.subchannels; ++U) {
      for (int j = 1; j <= 4; ++j) {
        apart = std::max(apart, std::abs(ch.previous_flood_outflow[U][j] -
                                         ch.previous_flood_share[U] * ch.previous_outflow[U][j]));
      }
    }
    ASSERT_GT(apart, 1e-3);
    a.write_state(file.get());
    a.write_subchannel_states(file.get());
    for (int n = 41; n < 60; ++n) {
      feed(n);
      step(a);
      for (int l = 1; l <= 4; ++l) continued.push_back(a.element_outflow()[0][l]);
    }
  }
  make_network(2, 0, 4);
  shares_.share[1] = 1.0;
  routing_element b(context(2, {.ol = 1}));
  b.build_wq_table(1, 1, {}, banked, true);
  set_node(1, 2.0);
  bind(b);
  std::rewind(file.get());
  b.read_state(file.get(), "state");
  b.read_subchannel_states(file.get(), "state");
  for (int n = 41; n < 60; ++n) {
    feed(n);
    step(b);
    for (int l = 1; l <= 4; ++l) restarted.push_back(b.element_outflow()[0][l]);
  }
  ASSERT_GT(*std::max_element(continued.begin(), continued.end()), 0.1);
  EXPECT_EQ(restarted, continued);
}

TEST_F(RoutingElementTest, ShrinkingDelayStoresTheOverlapAndGrowingDelayTakesTheGapBack) {
  make_network(2, 0, 2);
  shares_.share[1] = 1.0;
  routing_element e(context(2, {.ol = 1}, 10, 1000, 20));
  channel_parameters p = long_channel();
  p.length = 1000;  // one sub-channel
  e.build_wq_table(1, 1, {}, p, true);
  const channel_record& ch = e.channel(1);
  ASSERT_EQ(ch.subchannels, 1);
  const double low = 0.01, high = 5.0;
  const int d_low = ch.delta[e.table_row(1, low)];
  const int d_high = ch.delta[e.table_row(1, high)];
  ASSERT_GT(d_low, d_high);
  set_node(1, low);
  bind(e);

  // Rising: the new values overlap pending ones; the smaller (the old low
  // values) go to the balance store.
  set_node(1, high);
  step(e);
  EXPECT_NEAR(ch.balance[0][1], (d_low - d_high) * low, 1e-12);
  EXPECT_EQ(ch.last_write[1], 2 + d_high);
  // Falling: the gap is filled with the smaller of the last queued value and
  // the new inflow, and that water comes out of the balance store.
  set_node(1, low);
  step(e);
  EXPECT_NEAR(ch.balance[0][1], 0.0, 1e-12);
  EXPECT_EQ(ch.last_write[1], 2 + d_low);
  const std::vector<double>& q0 = nodes_.channel_queue[0][1];
  for (int pos = 1; pos <= 2 + d_low; ++pos) EXPECT_EQ(q0[pos], low) << pos;
}

TEST_F(RoutingElementTest, OverlapKeepsTheLargerValueInTheQueue) {
  // A falling sub-interval that overlaps a larger pending value: the queue
  // keeps the larger, the store takes the smaller, no water is lost.
  make_network(2, 0, 2);
  shares_.share[1] = 1.0;
  routing_element e(context(2, {.ol = 1}, 10, 1000, 20));
  channel_parameters p = long_channel();
  p.length = 1000;
  e.build_wq_table(1, 1, {}, p, true);
  const channel_record& ch = e.channel(1);
  ASSERT_EQ(ch.subchannels, 1);
  set_node(1, 0.03);
  bind(e);
  const int last = ch.last_write[1];
  // First sub-interval very high (shrinks the delay), second below the
  // pending value.
  nodes_.node_flow_sub[0][1][1] = 8.0;
  nodes_.node_flow_sub[0][2][1] = 0.01;
  const int P = 1 + 2 + ch.delta[e.table_row(1, 8.0)];
  ASSERT_LE(P + 1, last);  // both new values overlap pending ones
  step(e);
  // Slot of sub-interval 1: new 8.0 > 0.03 -> store 0.03; slot 2: new 0.01
  // < 0.03 -> store 0.01 and keep 0.03; pending values further on go to the
  // store.
  const double beyond = (last - (P + 1)) * 0.03;
  EXPECT_NEAR(ch.balance[0][1], 0.03 + 0.01 + beyond, 1e-12);
  const std::vector<double>& q0 = nodes_.channel_queue[0][1];
  EXPECT_EQ(q0[P - 2], 8.0);  // shifted by O = 2
  EXPECT_EQ(q0[P - 1], 0.03);
}

TEST_F(RoutingElementTest, TracersLeaveWithTheirInflowConcentrationAndDecayOnlyWhenRadioactive) {
  make_network(2, 2, 2);
  tracer_table_[1].radioactive = 0;
  tracer_table_[1].half_time = -9999;
  tracer_table_[2].radioactive = 1;
  tracer_table_[2].half_time = 1.0;  // days
  shares_.share[1] = 1.0;
  routing_element e(context(2, {.ol = 1}, 10, 1000, 20));
  channel_parameters p = long_channel();
  p.length = 1000;
  e.build_wq_table(1, 1, {}, p, true);
  ASSERT_EQ(e.channel(1).subchannels, 1);
  set_node(1, 1.0);
  for (int t = 1; t <= 2; ++t) nodes_.node_flow[t][1] = 10.0;
  bind(e);
  for (int t = 1; t <= 2; ++t) {
    for (int l = 1; l <= 2; ++l) nodes_.node_flow_sub[t][l][1] = 30.0 + l;
  }
  step(e);
  for (int t = 1; t <= 2; ++t) {
    for (int l = 1; l <= 2; ++l) EXPECT_DOUBLE_EQ(e.element_outflow()[t][l], 30.0 + l);
  }
  // Queued values (the last written holds sub-interval 2): the conservative
  // tracer keeps its concentration, the radioactive one has aged by one step.
  const double per_step = std::exp(-(1.0 / 24.0) / 1.442695041111);
  const int last = e.channel(1).last_write[1];
  EXPECT_DOUBLE_EQ(nodes_.channel_queue[1][1][last], 32.0);
  EXPECT_NEAR(nodes_.channel_queue[2][1][last], 32.0 * per_step, 1e-12);
}

// --- Groups, bypass, observed discharge, area shares ---

TEST_F(RoutingElementTest, SumtribGroupIsMergedByAreaAndRoutedAsOneChannel) {
  // SUMTRIB 3&4 into TG 5: subbasins 3 and 4 share one channel named by 3.
  make_network(5, 1, 2);
  shares_.share = {0, 0, 0, 0.2, 0.3, 0.5};
  routing_element e(context(5, {.sumtrib = 1, .joins = 1}));
  const int members[] = {4};
  e.build_wq_table(1, 3, members, plain_channel(1), true);
  e.compute_area_shares();
  EXPECT_NEAR(e.area_share(0), 0.5, 1e-15);
  EXPECT_NEAR(e.area_share(1), 0.5, 1e-15);
  EXPECT_NEAR(shares_.share[5], 1.0, 1e-15);  // TG's cumulative share
  set_node(3, 2.0, 10.0);
  set_node(4, 4.0, 20.0);
  set_node(5, 1.0, 40.0);
  e.set_flow_arrays(nodes_, nullptr, nullptr);
  e.init_channel_states();
  // Both member queues exist.
  EXPECT_FALSE(nodes_.channel_queue[0][3].empty());
  EXPECT_FALSE(nodes_.channel_queue[0][4].empty());
  for (int n = 0; n < 40; ++n) {
    set_node(3, 2.0, 10.0);
    set_node(4, 4.0, 20.0);
    set_node(5, 1.0, 40.0);
    step(e);
  }
  const double merged = (0.2 * 2 + 0.3 * 4) / 0.5;
  const double merged_c = (0.4 * 10 + 1.2 * 20) / 1.6;
  EXPECT_NEAR(nodes_.node_flow_sub[0][1][3], merged, 1e-12);
  EXPECT_NEAR(nodes_.node_flow_sub[1][2][3], merged_c, 1e-12);
  // TG's outflow: the area-weighted mean of all three subbasins.
  EXPECT_NEAR(nodes_.node_flow[0][5], 0.2 * 2 + 0.3 * 4 + 0.5 * 1, 1e-9);
  EXPECT_NEAR(nodes_.node_flow[1][5], (0.5 * 40 + 1.6 * merged_c) / 2.1, 1e-9);
}

TEST_F(RoutingElementTest, SumtribMergeWithoutWeightOrWaterGivesZeroNotNan) {
  make_network(5, 1, 1);
  shares_.share = {0, 0, 0, 0.0, 0.0, 0.5};  // the group has no area
  routing_element e(context(5, {.sumtrib = 1, .joins = 1}));
  const int members[] = {4};
  e.build_wq_table(1, 3, members, plain_channel(1), true);
  set_node(3, 2.0, 10.0);
  set_node(4, 4.0, 20.0);
  bind(e);
  step(e);
  EXPECT_EQ(nodes_.node_flow_sub[0][1][3], 0.0);
  EXPECT_EQ(nodes_.node_flow_sub[1][1][3], 0.0);
  EXPECT_FALSE(std::isnan(nodes_.node_flow[0][5]));

  // Weights but no water: concentration 0.
  shares_.share = {0, 0, 0, 0.2, 0.3, 0.5};
  routing_element dry(context(5, {.sumtrib = 1, .joins = 1}));
  dry.build_wq_table(1, 3, members, plain_channel(1), true);
  set_node(3, 0.0, 10.0);
  set_node(4, 0.0, 20.0);
  bind(dry);
  step(dry);
  EXPECT_EQ(nodes_.node_flow_sub[0][1][3], 0.0);
  EXPECT_EQ(nodes_.node_flow_sub[1][1][3], 0.0);
  EXPECT_FALSE(std::isnan(nodes_.node_flow[1][5]));
}

TEST_F(RoutingElementTest, BypassedChannelPassesItsInflowUnchanged) {
  make_network(2, 0, 2);
  shares_.share[1] = 1.0;
  connection_flag_map flags{{1, 1}};
  routing_element e(context(2, {.ol = 1}));
  e.build_wq_table(1, 1, {}, long_channel(), true);
  e.register_connection_flag(&flags);
  set_node(1, 0.1);
  bind(e);
  nodes_.node_flow_sub[0][1][1] = 3.0;
  nodes_.node_flow_sub[0][2][1] = 5.0;
  step(e);
  EXPECT_EQ(e.element_outflow()[0][1], 3.0);
  EXPECT_EQ(e.element_outflow()[0][2], 5.0);
  EXPECT_EQ(nodes_.channel_queue[0][1][2], 5.0);
}

TEST_F(RoutingElementTest, ObservedDischargeReplacesTheInflowOfItsSubbasin) {
  make_network(3, 1, 1);
  shares_.share = {0, 0.5, 0.5, 0};
  observed_ = true;
  observed_values_ = {0, 7.0, -9999};  // column 1: 7, column 2: nodata
  observed_columns_ = {0, 1, 2, 0};    // subbasin 1 -> column 1, 2 -> column 2
  routing_element_context c = context(3, {.ol = 2});
  c.observed_substitution = true;
  routing_element e(c);
  e.build_wq_table(1, 1, {}, plain_channel(0.001), true);
  e.build_wq_table(2, 2, {}, plain_channel(0.001), true);
  set_node(1, 1.0, 4.0);
  set_node(2, 2.0, 6.0);
  bind(e);
  // Queues start from the observed water value; tracers keep the node's.
  EXPECT_EQ(nodes_.channel_queue[0][1][1], 7.0);
  EXPECT_EQ(nodes_.channel_queue[1][1][1], 4.0);
  EXPECT_EQ(nodes_.channel_queue[0][2][1], 2.0);  // nodata: not replaced
  step(e);
  // Nearly no storage (k = 0.001 h): the outflow is the observed value.
  EXPECT_NEAR(e.element_outflow()[0][1], 0.5 * 7.0 + 0.5 * 2.0, 1e-9);
  EXPECT_NEAR(e.element_outflow()[1][1], (3.5 * 4.0 + 1.0 * 6.0) / 4.5, 1e-9);
}

// Observations in m3/s (routed discharge written in m3/s) enter the channel
// as mm per step over the subbasin, not as the bare number.
TEST_F(RoutingElementTest, ObservedDischargeInCubicMetresBecomesMillimetresOverTheSubbasin) {
  make_network(3, 0, 1);
  shares_.share = {20.0, 0.5, 0.5, 0};  // subbasin 1: 10 km2
  shares_.factor[1] = 2.0;              // only a routing subbasin has a factor: 5 km2
  observed_ = true;
  observed_m3s_ = true;
  observed_values_ = {0, 2.0, 3.0};
  observed_columns_ = {0, 1, 2, 0};
  routing_element_context c = context(3, {.ol = 2});
  c.observed_substitution = true;
  routing_element e(c);
  e.build_wq_table(1, 1, {}, plain_channel(0.001), true);
  e.build_wq_table(2, 2, {}, plain_channel(0.001), true);
  set_node(1, 1.0);
  set_node(2, 1.0);
  bind(e);
  // q [m3/s] * 60 s * dt [min] / (area [km2] * 1000): 2 m3/s over an hour.
  EXPECT_NEAR(nodes_.channel_queue[0][1][1], 2.0 * 3600 / (5.0 * 1000), 1e-6);
  EXPECT_NEAR(nodes_.channel_queue[0][2][1], 3.0 * 3600 / (10.0 * 1000), 1e-6);
}

TEST_F(RoutingElementTest, AreaSharesAndTheZoneGridArea) {
  make_network(4, 0, 1);
  shares_.share = {200.0, 0.1, 0.2, 0.3, 0.4};  // total area 200 km2
  shares_.factor[3] = 2.0;
  routing_element_context c = context(4, {.ol = 2, .sumtrib = 1, .joins = 1});
  c.tg_area = 80.0;  // the zone grid gives 200 * 0.4 = 80 plus the tributaries
  c.area_factor = 1.5;
  routing_element e(c);
  e.build_wq_table(1, 3, {}, plain_channel(1), true);
  e.build_wq_table(2, 4, {}, plain_channel(1), true);  // TG itself: contributes 0
  const int members[] = {2};
  e.build_wq_table(3, 1, members, plain_channel(1), true);
  console_.str("");
  e.compute_area_shares();
  const double sum = 0.4 + 0.3 + 0.0 + (0.1 + 0.2);
  EXPECT_NEAR(e.area_share(0), 0.4 * 1.5 / sum, 1e-15);
  EXPECT_NEAR(e.area_share(1), 0.3 * 1.5 / sum, 1e-15);
  EXPECT_EQ(e.area_share(2), 0.0);
  EXPECT_NEAR(e.area_share(3), 0.3 * 1.5 / sum, 1e-15);
  EXPECT_NEAR(shares_.share[4], sum, 1e-15);
  EXPECT_EQ(shares_.factor[4], 1.5);
  EXPECT_NEAR(e.tg_area(), 200.0 * sum, 1e-12);
  EXPECT_NE(console_.str().find("Basin 4: area in contr.file: 80 <-> zone-grid 200 (adjusted to "
                                "the latter)"),
            std::string::npos)
      << console_.str();

  // Within 0.001 km2: no message, the area stays.
  make_network(2, 0, 1);
  shares_.share = {100.0, 0.3, 0.7};
  routing_element_context near = context(2, {.ol = 1});
  near.tg_area = 100.0005;
  routing_element f(near);
  f.build_wq_table(1, 1, {}, plain_channel(1), true);
  console_.str("");
  f.compute_area_shares();
  EXPECT_EQ(f.tg_area(), 100.0005);
  EXPECT_EQ(console_.str().find("Basin"), std::string::npos);
}

TEST_F(RoutingElementTest, ElementWithoutChannelsRoutesItsOwnRunoff) {
  make_network(2, 0, 2);
  shares_.share = {0, 0.4, 0.6};
  routing_element e(context(2, {}));
  EXPECT_EQ(e.get_max_storage_elements(-5), 0);
  EXPECT_EQ(e.get_max_storage_elements(9), 9);
  bind(e);
  set_node(2, 3.0);
  step(e);
  EXPECT_NEAR(nodes_.node_flow[0][2], 3.0, 1e-15);  // area factor / own share
}

TEST_F(RoutingElementTest, InitialisationPassRoutesWithoutADate) {
  make_network(2, 0, 1);
  shares_.share[1] = 1.0;
  routing_element e(context(2, {.ol = 1}));
  e.build_wq_table(1, 1, {}, plain_channel(10), true);
  bind(e);
  set_node(1, 1.0);
  e.route_timestep(0, 0, 0, 0, 0);
  EXPECT_NEAR(nodes_.node_flow[0][2], 1 - std::exp(-0.1), 1e-12);
}

// --- Irrigation and river exchange ---

// Irrigation at TG: the availability over the subbasin where the step has
// none yet, then the withdrawal, limited at 0; nothing in an initialisation
// pass or without records.
TEST_F(RoutingElementTest, IrrigationAtTgSetsAvailabilityAndTakesTheDemand) {
  struct irrigation_case {
    const char* what;
    double demand;           // mm over subbasin 2
    double preset;           // maxirrig[0][2] before the step
    bool records;
    std::int64_t month;      // 0: initialisation pass
    double flow;             // node_flow[0][2] after the step
    double availability;     // maxirrig[0][2] after the step
  };
  const irrigation_case cases[] = {
      {"demand taken", 0.5, 0, true, 1, 2.5, 3.0},
      {"withdrawal limited at 0", 5.0, 0, true, 1, 0.0, 3.0},
      {"availability already set", 0.5, 7.0, true, 1, 2.5, 7.0},
      {"initialisation pass", 0.5, 0, true, 0, 3.0, 0.0},
      {"no records", 0.5, 0, false, 1, 3.0, 0.0},
  };
  for (const irrigation_case& t : cases) {
    SCOPED_TRACE(t.what);
    make_network(2, 0, 2);
    shares_.share = {0, 0.4, 0.6};
    std::vector<std::vector<double>> maxirrig(1, std::vector<double>(3, 0.0));
    std::vector<std::vector<double>> from_reservoirs = maxirrig;
    maxirrig[0][2] = t.preset;
    std::vector<irrigation_record> records(3);
    records[2].area_share = 0.6;
    std::vector<double> demand = {0, 0, t.demand};
    routing_element e(context(2, {}));
    e.set_irrigation_arrays(&maxirrig, &from_reservoirs);
    bind(e);
    e.set_irrigation_records(t.records ? records.data() : nullptr, &demand);
    set_node(2, 3.0);
    e.route_timestep(2020, t.month, 1, 1, 0);
    EXPECT_NEAR(nodes_.node_flow[0][2], t.flow, 1e-12);
    for (int l = 1; l <= O_; ++l) EXPECT_NEAR(nodes_.node_flow_sub[0][l][2], t.flow, 1e-12);
    EXPECT_NEAR(maxirrig[0][2], t.availability, 1e-12);
  }
}

// Water taken from a tributary (irrigation demand or the soil model's
// exchange flux) leaves the channel's inflow before it is routed: the outflow
// equals that of the smaller inflow.
TEST_F(RoutingElementTest, TributaryIrrigationAndRiverExchangeLeaveTheInflow) {
  const double inflow = 1.0;
  const double taken = 0.25;  // mm per step
  auto routed = [&](const std::function<void(routing_element&)>& wire, double node_value) {
    make_network(2, 1, 2);
    shares_.share = {0, 0.4, 0.6};
    routing_element e(context(2, {.ol = 1}));
    e.build_wq_table(1, 1, {}, plain_channel(3), true);
    bind(e);
    wire(e);
    set_node(1, node_value, 2.0);
    set_node(2, 0.0);
    step(e);
    return nodes_.node_flow[0][2];
  };
  const double reference = routed([](routing_element&) {}, inflow - taken);

  std::vector<std::vector<double>> maxirrig(2, std::vector<double>(3, 0.0));
  std::vector<std::vector<double>> from_reservoirs = maxirrig;
  std::vector<irrigation_record> records(3);
  records[1].area_share = 0.4;
  records[2].area_share = 0.6;
  std::vector<double> demand = {0, taken, 0};
  const double irrigated = routed(
      [&](routing_element& e) {
        e.set_irrigation_arrays(&maxirrig, &from_reservoirs);
        e.set_irrigation_records(records.data(), &demand);
      },
      inflow);
  EXPECT_DOUBLE_EQ(irrigated, reference);
  // The tributary's availability is its inflow before the withdrawal.
  EXPECT_EQ(maxirrig[0][1], inflow);
  EXPECT_EQ(maxirrig[1][1], 2.0);

  std::vector<river_exchange_record> exchange(3);
  const double area = plain_channel(3).catchment_area;
  const double exchanged = routed(
      [&](routing_element& e) {
        e.set_river_exchange_records(exchange.data(), 7);
        // The soil model returns m3/s.
        exchange[1].exchange_substep = routing_element::mm_to_m3s(taken, area, dt_);
        exchange[1].exchange_sum = 5;
      },
      inflow);
  // The unit factors of m3/s and mm per step agree to 2e-9.
  EXPECT_NEAR(exchanged, reference, 1e-9);
}

// The records of a channel's node: water and concentrations at the node,
// discharge in m3/s through the channel's area, the table velocity, and at
// binding the catchment area, element and reach; the exchange fields start
// at 0 again after each step.
TEST_F(RoutingElementTest, RiverExchangeRecordsCarryTheChannelValues) {
  make_network(3, 1, 1);
  shares_.share = {0, 0.3, 0.3, 0.4};
  routing_element e(context(3, {.sumtrib = 1, .joins = 1}));
  e.build_wq_table(1, 1, std::vector<int>{2}, plain_channel(2), true);
  bind(e);
  set_node(1, 0.8, 1.5);
  set_node(2, 0.2, 0.5);
  std::vector<river_exchange_record> records(4);
  e.set_river_exchange_records(records.data(), 4);
  const channel_record& ch = e.channel(1);
  for (const int u : {1, 2}) {
    SCOPED_TRACE(u);
    const river_exchange_record& r = records[static_cast<std::size_t>(u)];
    const double h = nodes_.node_flow[0][u];
    EXPECT_EQ(r.channel_values[0], h);
    EXPECT_EQ(r.channel_values[1], nodes_.node_flow[1][u]);
    EXPECT_DOUBLE_EQ(r.discharge, routing_element::mm_to_m3s(h, 10, dt_));
    EXPECT_EQ(r.velocity, ch.v[e.table_row(1, h)]);
    EXPECT_EQ(r.catchment_area, 10);
    EXPECT_EQ(r.routing_element, 4);
    EXPECT_EQ(r.reach, 1);
  }
  EXPECT_EQ(records[3].routing_element, 0);  // TG's own node has no channel here
  records[1].exchange_substep = 0.001;
  records[1].exchange_sum = 3;
  step(e);
  e.update_river_exchange_records();
  EXPECT_EQ(records[1].exchange_substep, 0);
  EXPECT_EQ(records[1].exchange_sum, 0);
  EXPECT_EQ(records[1].channel_values[0], nodes_.node_flow[0][1]);
}

// --- Construction, parts not built yet, release ---

TEST_F(RoutingElementTest, StateBeforeTheNodesAndAnInflowOnAPlainChannelEndTheRun) {
  make_network(3, 0, 1);
  routing_element e(context(3, {.ol = 1}));
  e.build_wq_table(1, 1, {}, plain_channel(1), true);
  e.set_irrigation_records(nullptr);
  e.set_river_exchange_records(nullptr, 1);
  // The record needs the queues of the node arrays.
  expect_thrown(103, [&] { e.write_state(stdout); });
  // An inflow on a channel that is no inflow channel.
  expect_thrown(17, [&] { e.set_inflow(1, 1, 1, "", 0, 1.0, 0, {}); });
}

TEST_F(RoutingElementTest, BadSettingsAndMisuseEndWithACodeNotACrash) {
  make_network(3, 0, 1);
  routing_element_context c = context(3, {.ol = 1});
  c.subintervals = 0;
  expect_thrown(17, [&] { routing_element bad(c); });
  c = context(3, {.ol = 1});
  c.area_shares = nullptr;
  expect_thrown(103, [&] { routing_element bad(c); });
  // A TG, channel or group code that is no subbasin.
  expect_thrown(41, [&] { routing_element bad(context(9, {.ol = 1})); });
  routing_element e(context(3, {.ol = 1, .sumtrib = 1, .joins = 1}));
  expect_thrown(41, [&] { e.build_wq_table(1, 7, {}, plain_channel(1), true); });
  const int members[] = {0};
  expect_thrown(41, [&] { e.build_wq_table(2, 1, members, plain_channel(1), true); });
  // Steps before the node arrays are bound, and arrays too small.
  e.build_wq_table(1, 1, {}, plain_channel(1), true);
  const int member[] = {2};
  e.build_wq_table(2, 1, member, plain_channel(1), true);
  expect_thrown(103, [&] { step(e); });
  routing_nodes small;
  small.resize(0, 1, 2);
  expect_thrown(103, [&] { e.set_flow_arrays(small, nullptr, nullptr); });
}

TEST_F(RoutingElementTest, ReleaseFreesTheQueuesAndLogsTheChannels) {
  make_network(5, 1, 1);
  shares_.share = {0, 0.1, 0.1, 0.2, 0.3, 0.3};
  routing_element e(context(5, {.ol = 1, .sumtrib = 1, .joins = 2}));
  e.build_wq_table(1, 1, {}, plain_channel(1), true);
  const int members[] = {3, 4};
  e.build_wq_table(2, 2, members, plain_channel(1), true);
  bind(e);
  console_.str("");
  e.release();
  EXPECT_NE(console_.str().find(" free memory TG 5, OL 1 (Subb. 1), OL 2 (Subb. 2, 3, 4) Rest... ok"),
            std::string::npos)
      << console_.str();
  for (int t = 0; t <= 1; ++t) {
    for (int node = 1; node <= 4; ++node) EXPECT_TRUE(nodes_.channel_queue[t][node].empty());
  }
}

}  // namespace
