// One routing step of a network of 1000 routing descriptions on one core.
//
// The network is a binary tree of 1001 subbasins in heap order (subbasin c
// drains into c / 2); every description routes one tributary through one OL
// channel into its parent (a parent with two tributaries has two
// descriptions, the second taking the first one's outflow), water only,
// O = 4 sub-intervals, hourly steps. The elements are built directly, as
// the routing module builds them, and routed in description order (every
// tributary before the subbasin it drains into). Prints the mean and the
// largest time of one step over all elements.
//
// The channels are 2 km long by default; a longer channel has more
// sub-channels in series (its travel-time spread between the lowest and
// highest discharge is larger) and costs about in proportion. The largest
// time includes interruptions by other processes; the median is the figure.
//
// Usage: routing_network_bench [steps, default 2000] [channel length in m, default 2000]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <sstream>
#include <vector>

#include "framework/diag_stream.h"
#include "framework/module_context.h"
#include "routing/routing_element.h"

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::atoi(argv[1]) : 2000;
  const double length = argc > 2 ? std::atof(argv[2]) : 2000;
  constexpr int kSubbasins = 1001;
  constexpr int kSubintervals = 4;
  std::ostringstream quiet;
  DiagStream::Environment environment;
  environment.console = &quiet;
  environment.errors = &quiet;
  DiagStream log("/dev/null", 0, environment);

  ModuleContext module;
  module.log = &log;
  module.ncols = 4;
  module.nrows = 3;
  module.nodata = -9999;
  module.first_row = 1;
  module.last_row = 3;

  std::vector<int> code_to_index(kSubbasins + 1);
  std::iota(code_to_index.begin(), code_to_index.end(), 0);
  routing_area_shares shares;
  shares.share.assign(kSubbasins + 1, 1.0 / kSubbasins);
  shares.share[0] = 0;
  shares.factor.assign(kSubbasins + 1, 1.0);
  routing_nodes nodes;
  nodes.resize(0, kSubintervals, kSubbasins);

  channel_parameters channel;
  channel.storage_main = 3;
  channel.storage_flood = 8;
  channel.width_main = 5;
  channel.width_flood = 80;
  channel.depth_main = 1.5;
  channel.strickler_main = 30;
  channel.strickler_flood = 15;
  channel.slope = 0.001;
  channel.length = length;
  channel.catchment_area = 20;

  std::vector<std::unique_ptr<routing_element>> elements;
  for (int c = kSubbasins; c >= 2; --c) {
    routing_element_context context;
    context.module = &module;
    context.subbasin_count = kSubbasins;
    context.step_minutes = 60;
    context.subintervals = kSubintervals;
    context.q_min = 5;
    context.q_max = 1000;
    context.intervals = 30;
    context.tg_code = c / 2;
    context.tg_area = 20;
    context.counts.ol = 1;
    context.area_shares = &shares;
    context.code_to_index = code_to_index;
    elements.push_back(std::make_unique<routing_element>(context));
    elements.back()->build_wq_table(1, c, {}, channel, true);
  }
  for (auto& e : elements) e->compute_area_shares();
  for (int i = 1; i <= kSubbasins; ++i) nodes.node_flow[0][i] = 0.2;
  for (auto& e : elements) e->set_flow_arrays(nodes, nullptr, nullptr);
  for (auto& e : elements) e->init_channel_states();

  double total = 0, largest = 0, checksum = 0;
  std::vector<double> times;
  for (int n = 0; n < steps; ++n) {
    // A storm every 100 steps: the delays change and the queues see gaps
    // and overlaps.
    const double runoff = 0.2 + 3.0 * std::exp(-std::pow((n % 100 - 20) / 6.0, 2));
    for (int i = 1; i <= kSubbasins; ++i) {
      nodes.node_flow[0][i] = runoff;
      for (int l = 1; l <= kSubintervals; ++l) nodes.node_flow_sub[0][l][i] = runoff;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& e : elements) e->route_timestep(2020, 1, 1, n % 24, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += seconds;
    largest = std::max(largest, seconds);
    times.push_back(seconds);
    checksum += nodes.node_flow[0][1];
  }
  std::printf("routing step, %zu descriptions (binary tree), one OL channel each, O = %d, water only\n",
              elements.size(), kSubintervals);
  const channel_record& ch = elements.front()->channel(1);
  std::printf("  each channel: %.0f m, %d sub-channels, queue of %d values\n", length, ch.subchannels,
              kSubintervals + ch.queue_elements + 1);
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  std::printf("  steps %d   mean %.3f ms   median %.3f ms   largest %.3f ms   (target: under 1 ms)   checksum %.6g\n",
              steps, 1000 * total / steps, 1000 * times[times.size() / 2], 1000 * largest, checksum);
  for (auto& e : elements) e->release();
  return 0;
}
