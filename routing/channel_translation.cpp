// The step of a routing element: translation and retention of every
// channel, and TG's routed outflow.
//
// Translation. Every channel keeps one queue per tracer at its start node:
// sub-channel U (segment z = U - 1) owns positions s*z+1 .. s*z+s, s = O +
// the largest delay of the table. Each step the O sub-interval values of the
// channel's inflow are written at s*z+1+O+delay (delay from the table row of
// the step's largest inflow), the segment shifts by O, and positions
// s*z+1 .. s*z+O then hold what leaves the translation. When the delay grows
// the gap between the last value written and the new ones is filled (with
// the smaller of the last queued value and the first new inflow) and that
// water is taken from the sub-channel's balance store; when it shrinks, the
// new values overlap pending ones: the slot keeps the larger value and the
// smaller goes to the balance store, and pending values that the new write
// would leave behind the queue's end go there as well. So water is never
// lost: inflow = outflow + change of queues, balance stores and storages.
//
// Retention. The values leaving the translation pass through a main-channel
// and a flood-plain linear storage in parallel, split by the table's flood
// share; each sub-interval slot is its own storage pair, updated once per
// step in the exact discrete form Q(n+1) = e Q(n) + (1 - e) I, e = exp(-1/k)
// (k in steps), holding e/(1-e) Q. Each storage keeps its own outflow Q, so
// the pair conserves water also when the flood share changes.
//
// Tracers travel with the water through the queues (decaying once per step
// when radioactive); the concentration that leaves a channel is that of its
// inflow of the same sub-interval.
//
// Errors: "FATAL: error allocating memory for flow-arrays" (1).
#include <algorithm>
#include <new>

#include "framework/error_codes.h"
#include "routing/routing_element.h"

namespace {

std::size_t at(int i) { return static_cast<std::size_t>(i); }

}  // namespace

std::optional<double> routing_element::observed_value(int node) const {
  if (!observed_substitution_ || observed_values_ == nullptr || observed_columns_ == nullptr) return {};
  if (node < 1 || node > subbasin_count_ || at(node) >= observed_columns_->size()) return {};
  const int column = (*observed_columns_)[at(node)];
  if (column < 1 || at(column) >= observed_values_->size()) return {};
  const double value = (*observed_values_)[at(column)];
  if (!(value > nodata)) return {};
  if (!observed_in_m3s_) return value;
  // The node's values are mm per step over its area (the share of the
  // model area, divided by the area factor of a routing subbasin), the
  // inverse of the conversion of the routed-discharge statistics.
  if (area_shares_ == nullptr || at(node) >= area_shares_->share.size()) return {};
  const double factor = area_shares_->factor[at(node)];
  const double area = area_shares_->share[at(node)] * area_shares_->share[0] / (factor != 0 ? factor : 1.0);
  if (!(area > 0)) return {};
  return m3s_to_mm(value, area, step_minutes_);
}

void routing_element::set_flow_arrays(routing_nodes& nodes, const std::vector<double>* observed_values,
                                   const std::vector<int>* observed_columns, bool observed_in_m3s) {
  // The node arrays must hold every tracer, sub-interval and node of the
  // element's channels.
  std::size_t largest_node = static_cast<std::size_t>(index_of(tg_code_));
  for (int m = 1; m <= channel_count(); ++m) {
    for (int node : channels_[at(m)].nodes) largest_node = std::max(largest_node, at(node));
  }
  bool fits = nodes.node_flow.size() > at(tracer_count_) && nodes.node_flow_sub.size() > at(tracer_count_) &&
              nodes.channel_queue.size() > at(tracer_count_);
  for (int t = 0; fits && t <= tracer_count_; ++t) {
    fits = nodes.node_flow[at(t)].size() > largest_node && nodes.channel_queue[at(t)].size() > largest_node &&
           nodes.node_flow_sub[at(t)].size() > at(subintervals_);
    for (int l = 1; fits && l <= subintervals_; ++l) fits = nodes.node_flow_sub[at(t)][at(l)].size() > largest_node;
  }
  if (!fits) {
    ::fatal(*log, err::kOtherException, "routing: the node arrays are too small for the element of subbasin ",
            tg_code_);
  }
  nodes_ = &nodes;
  // Inflow nodes start from the inflow of the current row (constant and
  // extern) or nothing (intern).
  for (int k = 1; k <= counts_.inflows; ++k) {
    const routing_inflow& z = inflows_[at(k)];
    const channel_record& ch = channels_[at(counts_.ol + counts_.sumtrib + k)];
    const double q = z.values.empty() ? 0.0 : z.values[0];
    nodes.node_flow[0][at(subbasin_count_ + z.number)] = m3s_to_mm(q, ch.catchment_area, step_minutes_);
  }
  observed_values_ = observed_values;
  observed_columns_ = observed_columns;
  observed_in_m3s_ = observed_in_m3s;
  const int O = subintervals_;
  try {
    for (int m = 1; m <= channel_count(); ++m) {
      const channel_record& ch = channels_[at(m)];
      for (int node : ch.nodes) {
        const std::optional<double> observed = ch.upstream ? observed_value(node) : std::nullopt;
        for (int t = 0; t <= tracer_count_; ++t) {
          // Water starts from the observed value where it replaces the
          // routed one; tracers keep the node's concentration.
          const double value = (t == 0 && observed) ? *observed : nodes.node_flow[at(t)][at(node)];
          std::vector<double>& queue = nodes.channel_queue[at(t)][at(node)];
          queue.assign(at(O + ch.queue_elements) + 1, value);
          queue[0] = 0;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    *log << "FATAL: error allocating memory for flow-arrays" << DiagStream::kEndEntry;
    throw err::kMatrixAllocation;
  }
}

void routing_element::require_nodes() const {
  if (nodes_ == nullptr) {
    ::fatal(*log, err::kOtherException, "routing: the element of subbasin ", tg_code_,
            " is used before its node arrays are bound");
  }
}

void routing_element::init_channel_states() {
  require_nodes();
  const int O = subintervals_;
  for (int m = 1; m <= channel_count(); ++m) {
    channel_record& ch = channels_[at(m)];
    const double h = nodes_->node_flow[0][at(channel_node(m))];
    const int row = table_row(m, h);
    for (int k = 0; k < ch.subchannels; ++k) {
      std::fill(ch.previous_outflow[at(k + 1)].begin() + 1, ch.previous_outflow[at(k + 1)].end(), h);
      ch.previous_flood_share[at(k + 1)] = 0;
      std::fill(ch.previous_flood_outflow[at(k + 1)].begin(), ch.previous_flood_outflow[at(k + 1)].end(), 0.0);
      ch.last_write[at(k + 1)] = O + ch.segment_length * k + ch.delta[at(row)];
    }
  }
}

void routing_element::merge_group(const channel_record& ch, int g, double& W) {
  const std::vector<double>& s = area_shares_->share;
  const std::vector<double>& f = area_shares_->factor;
  auto& sub = nodes_->node_flow_sub;
  W = 0;
  for (int u : ch.nodes) {
    const double factor = f[at(u)];
    W += factor != 0 ? s[at(u)] / factor : 0.0;
  }
  for (int z = 1; z <= subintervals_; ++z) {
    double V = 0;
    std::fill(merged_tracers_.begin(), merged_tracers_.end(), 0.0);
    for (int u : ch.nodes) {
      const double factor = f[at(u)];
      const double w = factor != 0 ? s[at(u)] / factor : 0.0;
      const std::optional<double> observed = observed_value(u);
      const double h = observed ? *observed : sub[0][at(z)][at(u)];
      const double Vu = w * h;
      V += Vu;
      for (int t = 1; t <= tracer_count_; ++t) merged_tracers_[at(t)] += Vu * sub[at(t)][at(z)][at(u)];
    }
    // Subbasins without area give no water, and no water carries no
    // concentration.
    sub[0][at(z)][at(g)] = W != 0 ? V / W : 0.0;
    for (int t = 1; t <= tracer_count_; ++t) {
      sub[at(t)][at(z)][at(g)] = V != 0 ? merged_tracers_[at(t)] / V : 0.0;
    }
  }
}

bool routing_element::bypassed(const channel_record& ch) const {
  if (connection_flags_ == nullptr) return false;
  const auto it = connection_flags_->find(ch.code);
  return it != connection_flags_->end() && it->second != 0;
}

void routing_element::translate(channel_record& ch, int m, int g, int U) {
  const int O = subintervals_;
  const int s = ch.segment_length;
  const int z = U - 1;
  auto& queues = nodes_->channel_queue;
  std::vector<double>& q0 = queues[0][at(g)];
  auto& flow = channel_flow_;
  auto& balance = ch.balance;

  const int row = table_row(m, max_of_subintervals(flow[0]));
  const int delay = ch.delta[at(row)];
  const int P = s * z + 1 + O + delay;
  const int last = ch.last_write[at(U)];

  // Gap: the delay grew; fill it from the balance store.
  if (last + 1 < P) {
    const bool from_queue = q0[at(last)] < flow[0][1];
    const double v = from_queue ? q0[at(last)] : flow[0][1];
    for (int t = 0; t <= tracer_count_; ++t) {
      std::vector<double>& q = queues[at(t)][at(g)];
      const double value = t == 0 ? v : (from_queue ? q[at(last)] : flow[at(t)][1]);
      std::fill(q.begin() + (last + 1), q.begin() + P, value);
    }
    balance[0][at(U)] -= (P - last - 1) * v;
  }
  // Write; where the new values overlap pending ones the slot keeps the
  // larger and the smaller goes to the balance store.
  for (int p = P; p <= P + O - 1; ++p) {
    const int j = p - P + 1;
    bool write_new = true;
    if (p <= last) {
      const bool new_smaller = flow[0][at(j)] < q0[at(p)];
      const double value = new_smaller ? flow[0][at(j)] : q0[at(p)];
      for (int t = 1; t <= tracer_count_; ++t) {
        const double c = new_smaller ? flow[at(t)][at(j)] : queues[at(t)][at(g)][at(p)];
        balance[at(t)][at(U)] = mix_concentration(balance[at(t)][at(U)], c, balance[0][at(U)], value);
      }
      balance[0][at(U)] += value;
      write_new = !new_smaller;
    }
    if (write_new) {
      for (int t = 0; t <= tracer_count_; ++t) queues[at(t)][at(g)][at(p)] = flow[at(t)][at(j)];
    }
  }
  // Pending values beyond the new write would fall behind the queue's end
  // after the shift; they go to the balance store.
  for (int p = P + O; p <= last; ++p) {
    for (int t = 1; t <= tracer_count_; ++t) {
      balance[at(t)][at(U)] =
          mix_concentration(balance[at(t)][at(U)], queues[at(t)][at(g)][at(p)], balance[0][at(U)], q0[at(p)]);
    }
    balance[0][at(U)] += q0[at(p)];
  }
  // Shift by one step; tracers age by one step.
  for (int t = 0; t <= tracer_count_; ++t) {
    std::vector<double>& q = queues[at(t)][at(g)];
    std::copy(q.begin() + (s * z + 1 + O), q.begin() + (s * z + s + O + 1), q.begin() + (s * z + 1));
    if (t > 0 && decay_[at(t)] != 1.0) {
      const double d = decay_[at(t)];
      for (int p = s * z + 1; p <= s * z + s; ++p) q[at(p)] *= d;
    }
  }
  ch.last_write[at(U)] = P - 1;
}

void routing_element::store(channel_record& ch, int m, int g, int U) {
  const int O = subintervals_;
  const int base = ch.segment_length * (U - 1);
  const std::vector<double>& q0 = nodes_->channel_queue[0][at(g)];
  double largest = q0[at(base + 1)];
  for (int j = 2; j <= O; ++j) largest = std::max(largest, q0[at(base + j)]);
  const double phi = ch.flood_share[at(table_row(m, largest))];
  const double em = ch.recession_main;
  const double ef = ch.recession_flood;
  std::vector<double>& previous = ch.previous_outflow[at(U)];
  std::vector<double>& previous_flood = ch.previous_flood_outflow[at(U)];
  for (int j = 1; j <= O; ++j) {
    // Each storage recedes from its own previous outflow: splitting the
    // total by the new step's flood share would move water between two
    // storages of different constants and so create or lose water whenever
    // the share changes.
    const double x = q0[at(base + j)];
    const double y_flood = previous_flood[at(j)];
    const double y_main = previous[at(j)] - y_flood;
    const double main = em * y_main + (1 - em) * (1 - phi) * x;
    const double flood = ef * y_flood + (1 - ef) * phi * x;
    const double out = main + flood;
    channel_flow_[0][at(j)] = out;
    previous[at(j)] = out;
    previous_flood[at(j)] = flood;
  }
  ch.previous_flood_share[at(U)] = phi;
}

void routing_element::route_timestep(std::int64_t year, std::int64_t month, std::int64_t day,
                                  std::int64_t hour, std::int64_t minute) {
  // Initialisation passes (month below 1) write no result rows.
  const bool init = month < 1;
  require_nodes();
  const int O = subintervals_;
  const int T = tracer_count_;
  const int R = index_of(tg_code_);
  const std::vector<double>& s = area_shares_->share;
  const std::vector<double>& f = area_shares_->factor;
  auto& sub = nodes_->node_flow_sub;
  auto& out = element_outflow_;

  if (irrigation_active(init)) take_irrigation_at_tributaries();

  // TG's own runoff.
  for (int l = 1; l <= O; ++l) {
    out[0][at(l)] = sub[0][at(l)][at(R)] * area_share_[0];
    for (int t = 1; t <= T; ++t) out[at(t)][at(l)] = sub[at(t)][at(l)][at(R)];
  }

  for (int m = 1; m <= channel_count(); ++m) {
    channel_record& ch = channels_[at(m)];
    const int g = channel_node(m);
    const bool sumtrib = m > counts_.ol && m <= counts_.ol + counts_.sumtrib;
    double W = 0;
    if (!init && river_records_ != nullptr && m <= counts_.ol + counts_.sumtrib) take_river_exchange(m);
    if (sumtrib) merge_group(ch, g, W);
    if (!ch.upstream && inflows_[at(m - counts_.ol - counts_.sumtrib)].modus == kInflowIntern) {
      // The feeding abstraction handed over m3/s.
      for (int l = 1; l <= O; ++l) sub[0][at(l)][at(g)] = m3s_to_mm(sub[0][at(l)][at(g)], ch.catchment_area, step_minutes_);
      for (int t = 0; t <= T; ++t) nodes_->node_flow[at(t)][at(g)] = sub[at(t)][1][at(g)];
    }

    for (int t = 0; t <= T; ++t) {
      for (int l = 1; l <= O; ++l) channel_flow_[at(t)][at(l)] = sub[at(t)][at(l)][at(g)];
    }
    if (m <= counts_.ol) {
      if (const std::optional<double> observed = observed_value(g)) {
        std::fill(channel_flow_[0].begin() + 1, channel_flow_[0].end(), *observed);
      }
    }

    if (ch.upstream && bypassed(ch)) {
      // The channel starts below a reservoir with a hydraulic connection:
      // its inflow passes unchanged.
      for (int t = 0; t <= T; ++t) {
        std::vector<double>& q = nodes_->channel_queue[at(t)][at(g)];
        for (int l = 1; l <= O; ++l) q[at(l)] = sub[at(t)][at(l)][at(g)];
      }
    } else {
      for (int U = ch.subchannels; U >= 1; --U) {
        translate(ch, m, g, U);
        store(ch, m, g, U);
      }
    }

    double factor;
    if (!ch.upstream) {
      factor = ch.catchment_area / tg_area_ * area_factor_;
    } else if (sumtrib) {
      factor = s[at(R)] != 0 ? area_factor_ / s[at(R)] * W : 0.0;
    } else {
      const double fc = f[at(index_of(ch.code))];
      factor = fc != 0 ? area_share_[at(m)] / fc : 0.0;
    }
    for (int j = 1; j <= O; ++j) {
      const double V = channel_flow_[0][at(j)] * factor;
      for (int t = 1; t <= T; ++t) {
        out[at(t)][at(j)] = mix_concentration(out[at(t)][at(j)], channel_flow_[at(t)][at(j)], out[0][at(j)], V);
      }
      out[0][at(j)] += V;
    }
  }

  // TG's outflow of the step: the sum over the sub-intervals and the
  // flow-weighted mean concentration.
  for (int t = 0; t <= T; ++t) out[at(t)][0] = 0;
  double K = 0;
  for (int l = 1; l <= O; ++l) {
    for (int t = 0; t <= T; ++t) sub[at(t)][at(l)][at(R)] = out[at(t)][at(l)];
    K += out[0][at(l)];
  }
  out[0][0] = K;
  if (K > 0) {
    for (int t = 1; t <= T; ++t) {
      double c = 0;
      for (int l = 1; l <= O; ++l) c += out[0][at(l)] / K * out[at(t)][at(l)];
      out[at(t)][0] = c;
    }
  }
  nodes_->node_flow[0][at(R)] = K / O;
  for (int t = 1; t <= T; ++t) nodes_->node_flow[at(t)][at(R)] = out[at(t)][0];
  if (irrigation_active(init)) take_irrigation_at_tg();
  const time_stamp date = time_stamp::from_date(year, month, day, hour, minute);
  take_abstractions(init, date);
  pass_reservoirs(init, date);
}
