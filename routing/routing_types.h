// Data that the channel-routing module shares with its routing elements.
//
// The module owns all of it and hands it to every element; an element only
// binds it, reads what upstream elements wrote and writes the values of its
// own routing subbasin (TG). Water is a depth in mm per model step over the
// node's reference area; tracers are concentrations.
//
// Nodes: index 1..S is the outlet of the subbasin with that index (S =
// number of subbasins, code to index through the subbasin table), S + k the
// inflow node k (inflow "ZL" k, or the internal abstraction k that feeds it).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

class DiagStream;

// The node arrays of the network.
struct routing_nodes {
  // node_flow[t][node]: the value of the current step, tracer t = 0..T
  // (0 = water).
  std::vector<std::vector<double>> node_flow;
  // node_flow_sub[t][l][node]: the value of sub-interval l = 1..O of the
  // step (entry l = 0 is not used).
  std::vector<std::vector<std::vector<double>>> node_flow_sub;
  // channel_queue[t][node]: the translation queue of the channel that starts
  // at the node (entries 0..O + queue elements; entry 0 is not used). The
  // module sizes the two outer levels; the element that routes the channel
  // fills and empties the queue.
  std::vector<std::vector<std::vector<double>>> channel_queue;

  // Sizes the arrays for tracers 0..tracer_count, sub-intervals 0..O and
  // nodes 0..node_count, all values 0 and every queue empty.
  void resize(int tracer_count, int subintervals, int node_count);
};

// Area shares and factors of the subbasins by index 0..S (the module's
// `abfrel`). share[0] is the total area in km2 and share[i] the share of
// subbasin i in it; a routing subbasin's share becomes its cumulative share
// (its own area and everything routed into it) when its element computes its
// area shares. factor[i] is the area factor of routing subbasin i, 1 for the
// others.
struct routing_area_shares {
  std::vector<double> share;
  std::vector<double> factor;
};

// Reservoir code -> where that reservoir keeps its water level [m], its
// volume change of the last step [m3/s] and its lake area [m2] (entered by
// the reservoirs; the values are read live through the pointers).
struct reservoir_state_entry {
  const double* water_level = nullptr;
  const double* volume_change_rate = nullptr;
  const double* lake_area = nullptr;
};
using reservoir_map = std::map<int, reservoir_state_entry>;
// Subbasin code of a routing subbasin -> hydraulic-connection flag of the
// last reservoir of its element (non-zero: the channels that start at its
// outlet are bypassed).
using connection_flag_map = std::map<int, int>;

// Records that other modules define (irrigation, river exchange); the
// element only binds them.
struct irrigation_record;
struct river_exchange_record;
class reservoir;

// Ends the run because a description or setting asks for a part of the
// routing that this program does not contain yet: "FATAL: the routing part
// <what> is asked for, but this program has no such part yet", code 17.
[[noreturn]] void routing_part_not_built(DiagStream& log, std::string_view what);
