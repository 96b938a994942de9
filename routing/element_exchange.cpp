// A routing element's exchange with irrigation and with the soil model's
// river exchange: irrigation water taken at the tributaries and at TG, the
// availability it leaves for irrigation, and the channel values handed to the
// soil model with the exchange flux it returns.
//
// Irrigation reads the module's demand array (mm over each subbasin, the
// reservoirs' delivery already taken off) and the area share of the
// irrigation records; it never writes the records. River exchange records
// are indexed by subbasin: fields 0..9 water (mm per step) and tracer
// concentrations, discharge (m3/s), velocity (m/s), catchment area (km2),
// the exchange flux of the soil model (m3/s).
#include <algorithm>

#include "framework/river_exchange_record.h"
#include "routing/irrigation_record.h"
#include "routing/routing_element.h"

namespace {

std::size_t at(int i) { return static_cast<std::size_t>(i); }

}  // namespace

void routing_element::set_irrigation_records(irrigation_record* records,
                                          const std::vector<double>* demand_mm) {
  irrigation_records_ = records;
  irrigation_demand_ = records != nullptr ? demand_mm : nullptr;
}

bool routing_element::irrigation_active(bool init) const {
  return !init && irrigation_records_ != nullptr && irrigation_demand_ != nullptr &&
         maxirrig_ != nullptr;
}

double routing_element::irrigation_demand(int u) const {
  return u >= 0 && at(u) < irrigation_demand_->size() ? (*irrigation_demand_)[at(u)] : 0.0;
}

template <typename F>
void routing_element::for_each_tributary_node(int channel, F&& f) const {
  const channel_record& ch = channels_[at(channel)];
  for (const int code : ch.further_codes) f(index_of(code));
  f(index_of(ch.code));
}

void routing_element::take_irrigation_at_tributaries() {
  auto& mi = *maxirrig_;
  auto& sub = nodes_->node_flow_sub;
  const int O = subintervals_;
  const int T = tracer_count_;
  for (int m = 1; m <= counts_.ol + counts_.sumtrib; ++m) {
    for_each_tributary_node(m, [&](int u) {
      if (u < 1 || at(u) >= mi[0].size()) return;
      if (mi[0][at(u)] == 0) {
        for (int t = 0; t <= T && at(t) < mi.size(); ++t) mi[at(t)][at(u)] = sub[at(t)][1][at(u)];
      }
      const double w = irrigation_demand(u);
      for (int l = 1; l <= O; ++l) sub[0][at(l)][at(u)] -= w;
    });
  }
}

void routing_element::take_irrigation_at_tg() {
  auto& mi = *maxirrig_;
  auto& flow = nodes_->node_flow;
  auto& sub = nodes_->node_flow_sub;
  const int R = index_of(tg_code_);
  if (R < 1 || at(R) >= mi[0].size()) return;
  const double s = area_shares_->share[at(R)];
  const double ir3 = irrigation_records_[R].area_share;
  const double F = area_factor_;
  if (mi[0][at(R)] == 0) {
    // Availability at TG in mm over the subbasin; 0 without an area.
    mi[0][at(R)] = ir3 != 0 && F != 0 ? s / ir3 * flow[0][at(R)] / F : 0.0;
    for (int t = 1; t <= tracer_count_ && at(t) < mi.size(); ++t) mi[at(t)][at(R)] = flow[at(t)][at(R)];
  }
  const double w = s != 0 ? F * ir3 / s * irrigation_demand(R) : 0.0;
  for (int l = 1; l <= subintervals_; ++l) sub[0][at(l)][at(R)] = std::max(0.0, sub[0][at(l)][at(R)] - w);
  flow[0][at(R)] = std::max(0.0, flow[0][at(R)] - w);
}

double routing_element::own_area_per_element_area() const {
  const int R = index_of(tg_code_);
  if (irrigation_records_ == nullptr || R < 1 || at(R) >= area_shares_->share.size()) return 0.0;
  const double s = area_shares_->share[at(R)];
  return s != 0 ? area_factor_ * irrigation_records_[R].area_share / s : 0.0;
}

double routing_element::reservoir_irrigation_volume(bool init) const {
  if (!irrigation_active(init) || maxirrig_from_reservoirs_ == nullptr) return 0.0;
  const int R = index_of(tg_code_);
  const auto& mr = *maxirrig_from_reservoirs_;
  if (R < 1 || at(R) >= mr[0].size()) return 0.0;
  const double A = area_factor_ != 0 ? tg_area_ / area_factor_ : 0.0;
  // The irrigation's withdrawal is mm over the subbasin itself, as its
  // demand; the element's mm are over its whole catchment (A/F).
  return step_minutes_ * 60 * mm_to_m3s(own_area_per_element_area() * mr[0][at(R)], A, step_minutes_);
}

// --- River exchange ---

void routing_element::set_river_exchange_records(river_exchange_record* records, int element_number) {
  river_records_ = records;
  element_number_ = element_number;
  if (records != nullptr) fill_river_exchange_records(true);
}

void routing_element::update_river_exchange_records() {
  if (river_records_ != nullptr) fill_river_exchange_records(false);
}

void routing_element::fill_river_exchange_records(bool binding) {
  if (nodes_ == nullptr) return;
  const auto& flow = nodes_->node_flow;
  const int T = std::min(tracer_count_, 9);
  for (int i = 1; i <= counts_.ol + counts_.sumtrib; ++i) {
    const channel_record& ch = channels_[at(i)];
    for_each_tributary_node(i, [&](int u) {
      if (u < 1 || u > subbasin_count_) return;
      river_exchange_record& rec = river_records_[u];
      const double h = flow[0][at(u)];
      for (int t = 0; t <= T; ++t) rec.channel_values[t] = flow[at(t)][at(u)];
      rec.exchange_substep = 0;
      rec.exchange_sum = 0;
      rec.discharge = mm_to_m3s(h, ch.catchment_area, step_minutes_);
      const int row = table_row(i, h);
      rec.velocity = row >= 0 && at(row) < ch.v.size() ? ch.v[at(row)] : 0.0;
      if (binding) {
        rec.reach = i;
        rec.routing_element = element_number_;
        rec.catchment_area = ch.catchment_area;
      }
    });
  }
}

void routing_element::take_river_exchange(int channel) {
  auto& sub = nodes_->node_flow_sub;
  for_each_tributary_node(channel, [&](int u) {
    if (u < 1 || u > subbasin_count_) return;
    river_exchange_record& rec = river_records_[u];
    // The soil model leaves m3/s; the channel takes mm per step.
    rec.exchange_substep = rec.catchment_area > 0
                               ? m3s_to_mm(rec.exchange_substep, rec.catchment_area, step_minutes_)
                               : 0.0;
    for (int l = 1; l <= subintervals_; ++l) sub[0][at(l)][at(u)] -= rec.exchange_substep;
  });
}
