// Surface-water allocation of the irrigation; see irrigation_allocation.h.
#include "irrigation/irrigation_allocation.h"

#include <algorithm>

#include "framework/error_codes.h"
#include "framework/river_exchange_record.h"

namespace irrigation {

namespace {

// Seconds of a step per minute, in the units of the conversion between mm
// over km² and m³/s: q [m³/s] = mm × km² / (minutes × 0.06).
constexpr double kMmKm2PerMinute = 0.06;
constexpr double kNoDemandLeft = 1e-8;

// Lowers the discharge of the reach that subbasin d drains into by q (m³/s)
// and recomputes its value in mm per step; never below 0.
void lower_channel(river_exchange_record* exchange, int d, double q, double step_minutes) {
  if (exchange == nullptr) return;
  river_exchange_record& e = exchange[d];
  if (e.routing_element == 0) return;
  e.discharge -= q;
  if (e.catchment_area > 0) {
    e.channel_values[0] = e.discharge / e.catchment_area * step_minutes * kMmKm2PerMinute;
  }
  if (e.discharge < 0 || e.channel_values[0] < 0) {
    e.discharge = 0;
    e.channel_values[0] = 0;
  }
}

}  // namespace

allocation_result allocate_surface_water(const allocation_input& in, DiagStream* log) {
  const int n = in.subbasins;
  const auto size = static_cast<std::size_t>(std::max(n, 0)) + 1;
  allocation_result out;
  out.demand.assign(size, 0.0);
  out.reservoir_water.assign(size, 0.0);
  out.reservoir_taken.assign(size, 0.0);
  out.river_taken.assign(size, 0.0);
  out.coverage.assign(size, 1.0);
  out.scale.assign(size, 1.0);
  const irrigation_record* records = in.records;
  const double area = records[0].area_share;
  const double dt = in.step_minutes;
  auto target = [&](int z) {
    const std::vector<int>* down = in.downstream;
    if (down == nullptr || z < 0 || static_cast<std::size_t>(z) >= down->size()) return 0;
    const int d = (*down)[static_cast<std::size_t>(z)];
    return d <= n ? d : 0;
  };

  // Reservoirs first.
  for (int z = 1; z <= n; ++z) {
    const auto i = static_cast<std::size_t>(z);
    out.demand[i] = records[z].demand();
    out.reservoir_water[i] = in.reservoir[z];
    const double r = in.reservoir[z];
    out.reservoir_taken[i] = r > 0 ? std::max(0.0, std::min(r, out.demand[i])) : 0.0;
  }

  // Then each subbasin's own river, and the rivers and channels below it.
  for (int j = 1; j <= n; ++j) {
    const auto i = static_cast<std::size_t>(j);
    const double k = std::max(0.0, std::min(in.river[j], out.demand[i] - out.reservoir_taken[i]));
    if (!(k > 0)) continue;
    out.river_taken[i] = k;
    const double share = records[j].area_share;
    const double q = dt > 0 ? k * area * share / (dt * kMmKm2PerMinute) : 0.0;
    lower_channel(in.exchange, j, q, dt);
    int steps = 0;
    for (int d = target(j); d > 0; d = target(d)) {
      if (++steps > n) {
        const double code = records[j].zone_code;
        if (log != nullptr) {
          ::fatal(*log, kRoutingCode, "the routing targets lead the irrigation withdrawal of subbasin ",
                  code, " back into a subbasin already passed: the routing network has a cycle");
        }
        throw kRoutingCode;
      }
      const double share_d = records[d].area_share;
      if (share_d > 0) in.river[d] = std::max(0.0, in.river[d] - k * share / share_d);
      lower_channel(in.exchange, d, q, dt);
    }
  }

  // Coverage of what the reservoirs left.
  for (int z = 1; z <= n; ++z) {
    const auto i = static_cast<std::size_t>(z);
    const double need = out.demand[i] - out.reservoir_taken[i];
    double f = 1;
    if (records[z].amount_sum > 0 && need > kNoDemandLeft) {
      f = std::min(1.0, std::max(0.0, in.river[z]) / need);
      if (f < 1) out.shortage = true;
    }
    if (out.reservoir_water[i] < out.demand[i]) out.shortage = true;
    out.coverage[i] = f;
    const double d = out.demand[i];
    if (d > 0) out.scale[i] = (out.reservoir_taken[i] + f * std::max(need, 0.0)) / d;
    in.river[z] = f;
    in.reservoir[z] = out.reservoir_taken[i];
  }
  return out;
}

}  // namespace irrigation
