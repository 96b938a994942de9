// Reservoirs of a routing element: the set-up of SP items, their rules,
// registration and initial outflow, and TG's outflow passed through them in
// description order each step.
#include <algorithm>
#include <string>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "parameters/text_cursor.h"
#include "routing/routing_element.h"

namespace {

std::size_t at(int i) { return static_cast<std::size_t>(i); }

}  // namespace

lake_grid_set routing_element::bind_lake_grids() {
  lake_grid_set g;
  auto required = [&](std::string_view id) { return grid_pool[get_grid(id)].grid; };
  auto optional = [&](std::string_view id) -> double** {
    const int index = find_grid(id, false);
    return index > 0 ? grid_pool[index].grid : nullptr;
  };
  g.lake_codes = required("lake_codes");
  g.ponding_storage = grid_pool[get_grid_of_three("ponding_storage", "ponding_storage_top", "")].grid;
  g.max_ponding_storage = required("max_ponding_storage");
  g.zones = required("zonegrid_soilmodel");
  g.elevation = required("[elevation_model]");
  g.real_transpiration = required("real_transpiration0");
  // The groundwater term needs "baseflow" in m/s, which it holds only when
  // a groundwater model writes it; the soil model alone keeps its own
  // baseflow there in mm, which would book as a groundwater loss.
  if (find_grid("gw_head_1", false) > 0) {
    g.q_downext = optional("q_downext");
    g.baseflow = optional("baseflow");
  }
  g.prec_on_lakes = required("PrecOnLakes");
  g.evaporated_above = lake_evaporated_above_;
  g.pond_inflow = optional("pond_inflow");
  g.pond_evaporation = optional("pond_evaporation");
  g.pond_exchange = optional("pond_exchange");
  if (g.pond_inflow == nullptr || g.pond_evaporation == nullptr || g.pond_exchange == nullptr) {
    g.pond_inflow = g.pond_evaporation = g.pond_exchange = nullptr;
  }
  // The module copies the first level of the soil model's tracer stacks
  // into its own whole-model grids around the routing.
  g.tracer_storage.assign(at(tracer_count_) + 1, nullptr);
  for (int k = 1; k <= tracer_count_ && at(k) <= lake_tracer_grids_.size(); ++k) {
    g.tracer_storage[at(k)] = lake_tracer_grids_[at(k - 1)];
  }
  return g;
}

void routing_element::SetSpeicherParams(const std::string&, int item, std::string_view description,
                                     std::size_t position) {
  const int k = item - counts_.ol - counts_.sumtrib - counts_.inflows - counts_.abstractions;
  if (k < 1 || k > counts_.reservoirs) {
    ::fatal(*log, err::kControlFileEntry, "routing: subbasin ", tg_code_, ": reservoir item ", item,
            " is not among its ", counts_.reservoirs, " reservoirs");
  }
  const std::size_t found = description.find("SP", std::min(position, description.size()));
  text_cursor cursor(found == std::string_view::npos ? std::string_view{}
                                                      : description.substr(found + 2));
  int code = 0;
  if (found == std::string_view::npos || !cursor.read_int(code)) {
    ::fatal(*log, err::kControlFileEntry, "error reading the number of reservoir item ", item,
            " of subbasin ", tg_code_);
  }
  reservoir& sp = reservoirs_[at(k)];
  sp.read_parameters(code, description, description.size() - cursor.rest().size());
  sp.build_wv_table();
  sp.write_output_header();
  if (readgrids_ != 0) sp.init_volume_from_lake();
  sp.set_water_level(sp.volume());
}

void routing_element::read_reservoir_rules(const std::string& control_file) {
  for (int m = 1; m <= counts_.reservoirs; ++m) reservoirs_[at(m)].read_rules(control_file);
}

void routing_element::register_reservoirs(reservoir_map* reservoirs) {
  reservoirs_map_ = reservoirs;
  if (reservoirs == nullptr) return;
  for (int m = 1; m <= counts_.reservoirs; ++m) reservoirs_[at(m)].register_reservoir(*reservoirs);
}

void routing_element::register_connection_flag(connection_flag_map* flags) {
  connection_flags_ = flags;
  if (flags == nullptr || counts_.reservoirs == 0) return;
  reservoirs_[at(counts_.reservoirs)].register_connection_flag(*flags);
}

void routing_element::init_reservoir_outflows() {
  static const routing_nodes no_nodes;
  for (int m = 1; m <= counts_.reservoirs; ++m) {
    reservoir& sp = reservoirs_[at(m)];
    // Every reservoir of the network is registered by now.
    if (reservoirs_map_ != nullptr) sp.check_connection_target(*reservoirs_map_);
    double q = sp.compute_outflow(no_nodes, {}, time_stamp{}, 0.0, step_minutes_, -1);
    if (sp.volume() < step_minutes_ * 60 * q) q = sp.volume() / 60 / step_minutes_;
    sp.set_outflow(q);
  }
}

void routing_element::collect_reservoirs(std::vector<reservoir*>& reservoir_list) {
  for (int m = 1; m <= counts_.reservoirs; ++m) reservoir_list.push_back(&reservoirs_[at(m)]);
}

void routing_element::pass_reservoirs(bool init, const time_stamp& date) {
  if (counts_.reservoirs == 0) return;
  const int R = index_of(tg_code_);
  const int O = subintervals_;
  const int T = tracer_count_;
  auto& flow = nodes_->node_flow;
  auto& sub = nodes_->node_flow_sub;
  const double A = area_factor_ != 0 ? tg_area_ / area_factor_ : 0.0;
  const std::span<abstraction> all = std::span<abstraction>(abstractions_).subspan(1);
  for (int m = 1; m <= counts_.reservoirs; ++m) {
    reservoir& sp = reservoirs_[at(m)];
    const bool last = m == counts_.reservoirs;
    // The abstractions computed on the last reservoir's volume are taken
    // from it in every real step, irrigation when it is active.
    const double Vi = last ? reservoir_irrigation_volume(init) : 0.0;
    const double Va = (last && !init) ? step_minutes_ * 60 * mm_to_m3s(abstraction_total_, A, step_minutes_) : 0.0;
    transfer_[0] = mm_to_m3s(flow[0][at(R)], A, step_minutes_);
    // Only the last reservoir serves the abstractions that draw on a
    // reservoir.
    sp.run_balance(*nodes_, flow, transfer_[0], last ? all : std::span<abstraction>{}, step_minutes_, Vi,
                   Va, date);
    if (last) {
      for (int j = 1; j <= counts_.abstractions; ++j) {
        abstraction& a = abstractions_[at(j)];
        if (a.modus() != abstraction_modus::intern_with_rule_from_reservoir) continue;
        transfer_[0] = a.values()[0];
        for (int t = 1; t <= T; ++t) transfer_[at(t)] = sp.concentration(t);
        const int k = subbasin_count_ + a.number();
        if (a.number() < 1 || at(k) >= flow[0].size()) {
          ::fatal(*log, err::kOtherException, "routing: abstraction ", a.number(), " of subbasin ",
                  tg_code_, " feeds no inflow node");
        }
        for (int l = 1; l <= O; ++l) {
          sub[0][at(l)][at(k)] = transfer_[0];
          for (int t = 1; t <= T; ++t) sub[at(t)][at(l)][at(k)] = flow[at(t)][at(R)];
        }
        flow[0][at(k)] = transfer_[0];
        for (int t = 1; t <= T; ++t) a.values()[at(t)] = transfer_[at(t)];
        if (date.year > 0) a.append_output_row(date, transfer_);
      }
    }
    flow[0][at(R)] = m3s_to_mm(sp.outflow(), A, step_minutes_);
    for (int t = 1; t <= T; ++t) flow[at(t)][at(R)] = sp.concentration(t);
    for (int t = 0; t <= T; ++t) {
      for (int l = 1; l <= O; ++l) sub[at(t)][at(l)][at(R)] = flow[at(t)][at(R)];
    }
    if (!init) {
      if (last && maxirrig_from_reservoirs_ != nullptr &&
          at(R) < (*maxirrig_from_reservoirs_)[0].size()) {
        // What the reservoir can deliver, in mm over the element's
        // catchment; for irrigation in mm over the subbasin itself, the
        // unit of its demand and of its withdrawal.
        const double mm = m3s_to_mm(sp.volume() / 60 / step_minutes_, A, step_minutes_);
        const double own = own_area_per_element_area();
        (*maxirrig_from_reservoirs_)[0][at(R)] = irrigation_records_ == nullptr ? mm : own > 0 ? mm / own : 0.0;
        for (int t = 1; t <= T && at(t) < maxirrig_from_reservoirs_->size(); ++t) {
          (*maxirrig_from_reservoirs_)[at(t)][at(R)] = sp.concentration(t);
        }
      }
      sp.append_output_row(date);
    }
  }
}
