// Allocation of the surface-water irrigation demand of one step among the
// reservoirs and the rivers of the subbasins.
//
// Per subbasin z = 1..N, with D the mean demand (mm over the subbasin) of its
// irrigation record, R the water its reservoirs can deliver and the river
// water it can take (both mm over the subbasin, handed over by the channel
// routing):
//   reservoirs  w = min(R, D) when R > 0, else 0;
//   river       every subbasin with demand left takes K = min(river water,
//               D − w) from its own river; the river water of every subbasin
//               downstream of it is lowered by K × share(z) / share(d), and
//               the channel discharge of z and of every subbasin downstream
//               (river exchange records, where the subbasin drains into a
//               routing element) by K × area(z) / step, never below 0;
//   coverage    F = river water / (D − w), at most 1; 1 without demand left.
// A shortage is a subbasin with F < 1 or with less reservoir water than
// demand. In a shortage the surface-water amounts of the cells are scaled by
// the share of their subbasin's demand that is covered,
//   c = (w + F × (D − w)) / D,
// so that the cells receive exactly the water taken from reservoirs and
// rivers (a factor weighting the reservoir share and the coverage
// separately would hand the cells more water than was withdrawn, e.g.
// 4.52 mm for 3 mm). Afterwards the river array holds F and the reservoir
// array w.
//
// The downstream walk stops after N subbasins: a routing target that leads
// back into a subbasin already passed is fatal (code 60). Divisions by a
// share or a catchment area of 0 or less are skipped.
#pragma once

#include <vector>

#include "routing/irrigation_record.h"

class DiagStream;
struct river_exchange_record;

namespace irrigation {

inline constexpr int kRoutingCode = 60;

struct allocation_input {
  int subbasins = 0;                           // N
  const irrigation_record* records = nullptr;  // 0..N; record 0 area share: km²
  const std::vector<int>* downstream = nullptr;  // 0..N, the subbasin each drains into
  double* river = nullptr;                     // 0..N river water (in), coverage F (out)
  double* reservoir = nullptr;                 // 0..N reservoir water (in), withdrawal w (out)
  river_exchange_record* exchange = nullptr;   // 0..N or null
  double step_minutes = 0;
};

struct allocation_result {
  std::vector<double> demand;            // D
  std::vector<double> reservoir_water;   // R as handed over
  std::vector<double> reservoir_taken;   // w
  std::vector<double> river_taken;       // K
  std::vector<double> coverage;          // F
  std::vector<double> scale;             // c, applied in a shortage
  bool shortage = false;
};

// Allocates the demand of the records; changes the river, reservoir and
// exchange arrays in place. A cyclic routing target writes a FATAL entry on
// log (when given) naming the subbasin and throws 60.
allocation_result allocate_surface_water(const allocation_input& in, DiagStream* log);

}  // namespace irrigation
