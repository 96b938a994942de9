// Runoff records shared by the soil models, surface routing, channel
// routing, irrigation and groundwater:
//
//   runoff_arrays          per tracer index (0 = water, 1..n tracers) a row
//                          of doubles over the subbasins 0..N (0 carries no
//                          subbasin); water in mm per model step as a depth
//                          over the subbasin, tracers as the concentration
//                          of that runoff. Modules hand the row table on as
//                          double** and never free it.
//   zoneFZT                one flow-travel-time zone of a subbasin and a
//                          runoff component (five doubles, the layout of a
//                          zone statistics record, so that the framework's
//                          record reduction sums n, sx and RelCellSum).
//   river_exchange_record  (framework/river_exchange_record.h; its byte
//                          offsets are checked here) one per subbasin
//                          0..N, 128 bytes: the reach
//                          values written by channel routing and the
//                          exchange with the aquifer written by the soil
//                          model. Units: channel values in mm per step
//                          (water) and concentrations (tracers), discharge
//                          in m3/s, velocity in m/s, catchment area in km2,
//                          exchange volumes in m3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/river_exchange_record.h"

// Zero-filled runoff rows of tracer indexes 0..tracer_count over subbasins
// 0..subbasin_count. The row table stays valid while the object lives (a
// move keeps it).
class runoff_arrays {
 public:
  runoff_arrays() = default;
  runoff_arrays(int tracer_count, int subbasin_count)
      : tracers_(tracer_count), subbasins_(subbasin_count),
        values_(static_cast<std::size_t>(tracer_count + 1) *
                    static_cast<std::size_t>(subbasin_count + 1),
                0.0),
        rows_(static_cast<std::size_t>(tracer_count + 1), nullptr) {
    for (std::size_t t = 0; t < rows_.size(); ++t) {
      rows_[t] = values_.data() + t * static_cast<std::size_t>(subbasin_count + 1);
    }
  }
  runoff_arrays(runoff_arrays&&) noexcept = default;
  runoff_arrays& operator=(runoff_arrays&&) noexcept = default;
  runoff_arrays(const runoff_arrays&) = delete;
  runoff_arrays& operator=(const runoff_arrays&) = delete;

  // The row table, indexed [tracer][subbasin]; null when not allocated.
  double** rows() noexcept { return rows_.empty() ? nullptr : rows_.data(); }
  double* operator[](int tracer) noexcept { return rows_[static_cast<std::size_t>(tracer)]; }
  const double* operator[](int tracer) const noexcept {
    return rows_[static_cast<std::size_t>(tracer)];
  }
  bool allocated() const noexcept { return !rows_.empty(); }
  int tracer_count() const noexcept { return tracers_; }
  int subbasin_count() const noexcept { return subbasins_; }
  void reset() noexcept {
    values_.clear();
    values_.shrink_to_fit();
    rows_.clear();
    tracers_ = subbasins_ = 0;
  }

 private:
  int tracers_ = 0;
  int subbasins_ = 0;
  std::vector<double> values_;
  std::vector<double*> rows_;
};

struct zoneFZT {
  double n = 0;           // weighted count of the cells that contributed
  double sx = 0;          // sum of runoff * weight
  double zonenwert = 0;   // zone number k
  double rel = 0;         // share of the subbasin's cells with travel time k
  double RelCellSum = 0;  // sum of the weights contributed; divides sx
};
static_assert(sizeof(zoneFZT) == 5 * sizeof(double));

static_assert(offsetof(river_exchange_record, channel_values) == 0);
static_assert(offsetof(river_exchange_record, discharge) == 80);
static_assert(offsetof(river_exchange_record, velocity) == 88);
static_assert(offsetof(river_exchange_record, catchment_area) == 96);
static_assert(offsetof(river_exchange_record, exchange_substep) == 104);
static_assert(offsetof(river_exchange_record, exchange_sum) == 112);
static_assert(offsetof(river_exchange_record, routing_element) == 120);
static_assert(offsetof(river_exchange_record, reach) == 124);
