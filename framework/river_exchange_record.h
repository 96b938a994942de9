// The record of one subbasin's river reach that the soil model, the channel
// routing, the groundwater model and the irrigation share (one per subbasin
// index 0..N, index 0 unused). The soil model allocates the array zero-filled
// when the groundwater flow model is active; otherwise it is null and every
// reader must cope with that.
//
// Units: channel_values[0] is the reach's water in mm per model step over the
// catchment area, channel_values[1..9] the tracer concentrations of the river
// water; discharge in m³/s, velocity in m/s, catchment_area in km² (written by
// the routing). The layout is fixed at 128 bytes (ten doubles, five doubles,
// two 32-bit integers) because the MPI programs move the records as raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct river_exchange_record {
  double channel_values[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  double discharge = 0;         // m³/s of the reach the subbasin drains into
  double velocity = 0;          // m/s
  double catchment_area = 0;    // km²
  double exchange_substep = 0;  // volume taken from the river in the sub-step
  double exchange_sum = 0;      // the step's sum of the sub-step exchanges
  std::int32_t routing_element = 0;  // 0: the subbasin drains into no element
  std::int32_t reach = 0;
};

static_assert(sizeof(river_exchange_record) == 128, "a river exchange record is 128 bytes");
// The position of exchange_substep among the record's fifteen doubles.
constexpr int kExchangeSubstepField = 13;
static_assert(offsetof(river_exchange_record, exchange_substep) ==
              kExchangeSubstepField * sizeof(double));
