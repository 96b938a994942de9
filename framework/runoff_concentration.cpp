// Flow-travel-time zones and the linear storages of the runoff
// concentration; see runoff_concentration.h.
#include "framework/runoff_concentration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/number_scan.h"
#include "framework/printf_string.h"

// Delays the runoff of cells by their travel time to the subbasin outlet and smooths what arrives
// there through linear storages. Bookings go either straight into the zone records or, when they
// carry a row, into the exact sums in step_, which settle_step later adds to the records. Within a
// step the order is advance, the bookings, settle_step where exact sums were used, then
// concentrate_subbasin, which reads zone 1. Beforehand, agree_water_weights gives every process
// the same zone weights, set_shares derives the shares from them, and prefill turns them into
// weights already under way.
int travel_time_zone(double seconds, double step_minutes, double nodata, bool* invalid,
                     int max_zone) {
  // Written as negated comparisons so that NaN also lands here and never reaches the integer
  // conversion.
  if (seconds == nodata || !(seconds >= 0) || !(step_minutes > 0)) {
    if (invalid != nullptr) *invalid = true;
    return 1;
  }
  // 5400 s with 60-minute steps is 1.5 steps and gives zone 2; exactly 3600 s still gives zone 1.
  const double steps = std::ceil(seconds / 60.0 / step_minutes);
  if (steps < 1) return 1;
  int zone = 0;
  return to_int_checked(steps, zone, 1, max_zone) ? zone : 0;
}

// The bound in the text is always kMaxFlowTimeZones, so it fits only cells checked with the
// default max_zone.
std::string travel_time_too_long(double seconds, int row, int column, const std::string& file,
                                 double step_minutes) {
  return printf_string("flow travel time %.15g s at row %d, column %d of %s is more than %d model "
                       "steps of %.15g minutes",
                       seconds, row, column, file.c_str(), kMaxFlowTimeZones, step_minutes);
}

void flow_time_zones::allocate(int tracer_count, const std::vector<int>& zone_counts) {
  tracers_ = tracer_count;
  subbasins_ = static_cast<int>(zone_counts.size()) - 1;
  zone_counts_ = zone_counts;
  const std::size_t slots =
      static_cast<std::size_t>(tracers_ + 1) * static_cast<std::size_t>(subbasins_ + 1);
  direct_.assign(slots, {});
  interflow_.assign(slots, {});
  first_zone_.assign(slots, 0);
  std::size_t all_zones = 0;
  for (int t = 0; t <= tracers_; ++t) {
    for (int s = 1; s <= subbasins_; ++s) {
      // Zone 0 plus at least one real zone, so that zone 1 can be read even for a subbasin whose
      // count is below 1. Loops that must reach this zone use the same max(count, 1).
      const std::size_t zones = static_cast<std::size_t>(std::max(zone_counts_[static_cast<std::size_t>(s)], 1)) + 1;
      direct_[slot(t, s)].assign(zones, zoneFZT{});
      interflow_[slot(t, s)].assign(zones, zoneFZT{});
      first_zone_[slot(t, s)] = all_zones;
      all_zones += zones;
    }
  }
  // Each zone has two components (direct runoff, interflow) with three sums each (n, sx,
  // RelCellSum). A subbasin with Z = 2 has 3 zones and so 18 sums per tracer index, laid out as
  // sum_index computes them.
  step_.reset(all_zones * 2 * 3);
}

void flow_time_zones::book_exact(int row, int t, int s, int zone, bool interflow, double n,
                                 double sx, double rel_cell_sum) {
  const std::size_t i = sum_index(t, s, zone, interflow);
  step_.add_cell(row, i, n);
  step_.add_cell(row, i + 1, sx);
  step_.add_cell(row, i + 2, rel_cell_sum);
}

// Adds to the same three sums as the row bookings, but without a row, because the caller has
// already summed the cells.
void flow_time_zones::book_sums(int t, int s, int zone, bool interflow, double n, double sx,
                                double rel_cell_sum) {
  const std::size_t i = sum_index(t, s, zone, interflow);
  step_.add(i, n);
  step_.add(i + 1, sx);
  step_.add(i + 2, rel_cell_sum);
}

void flow_time_zones::book_sums(int t, int s, int zone, bool interflow, const exact_partial& n,
                                const exact_partial& sx, const exact_partial& rel_cell_sum) {
  const std::size_t i = sum_index(t, s, zone, interflow);
  step_.add(i, n);
  step_.add(i + 1, sx);
  step_.add(i + 2, rel_cell_sum);
}

// Booked under direct runoff only; agree_water_weights copies the total into the interflow record
// as well. The sx sum between the two stays untouched, since a weight carries no runoff.
void flow_time_zones::book_weight(int row, int s, int zone, double w) {
  const std::size_t i = sum_index(0, s, zone, false);
  step_.add_cell(row, i, w);
  step_.add_cell(row, i + 2, w);
}

// Every process must make this call, also those with add_here false: the reduction needs their
// sums, which are then dropped by the final clear.
void flow_time_zones::settle_step(bool add_here) {
  // Only process 0 keeps the zones in transit.
  step_.reduce_onto(0);
  if (add_here) {
    for (int t = 0; t <= tracers_; ++t) {
      for (int s = 1; s <= subbasins_; ++s) {
        const int z = std::max(zone_count(s), 1);
        for (bool inter : {false, true}) {
          zoneFZT* zones = inter ? interflow(t, s) : direct(t, s);
          for (int k = 0; k <= z; ++k) {
            const std::size_t i = sum_index(t, s, k, inter);
            // Zones no cell booked into this step stay as they are.
            if (!step_.touched(i) && !step_.touched(i + 1) && !step_.touched(i + 2)) continue;
            zones[k].n += step_.total(i);
            zones[k].sx += step_.total(i + 1);
            zones[k].RelCellSum += step_.total(i + 2);
          }
        }
      }
    }
  }
  step_.clear();
}

// Counts of 1 and 3 in two zones give g = 4 and shares of 0.25 and 0.75. Call it before prefill,
// which makes n cumulative and would count distant cells in several zones.
double flow_time_zones::set_shares(int s, bool water_only) {
  const int z = zone_count(s);
  const zoneFZT* water = direct(0, s);
  double g = 0;
  for (int k = 1; k <= z; ++k) g += water[k].n;
  for (int k = 1; k <= z; ++k) {
    const double share = g > 0 ? water[k].n / g : 0.0;
    for (int t = 0; t <= tracers_; ++t) {
      direct(t, s)[k].rel = interflow(t, s)[k].rel = t == 0 || !water_only ? share : 0.0;
      direct(t, s)[k].zonenwert = interflow(t, s)[k].zonenwert = k;
    }
  }
  return g;
}

void flow_time_zones::set_single_zone_shares() {
  for (int t = 0; t <= tracers_; ++t) {
    for (int s = 1; s <= subbasins_; ++s) {
      direct(t, s)[1].rel = interflow(t, s)[1].rel = 1.0;
      direct(t, s)[1].zonenwert = interflow(t, s)[1].zonenwert = 1;
    }
  }
}

void flow_time_zones::prefill(int s, int substeps) {
  const int z = zone_count(s);
  for (zoneFZT* zones : {direct(0, s), interflow(0, s)}) {
    // Runs from the far end so that each zone adds a neighbour that is already cumulative. Counts
    // 4, 3, 2 become 9, 5, 2, and with 4 sub-steps 36, 20, 8.
    for (int k = z - 1; k >= 1; --k) {
      zones[k].n += zones[k + 1].n;
      zones[k].RelCellSum += zones[k + 1].RelCellSum;
    }
    // Every cell books its weight once per sub-step.
    for (int k = 1; k <= z; ++k) {
      zones[k].n *= substeps;
      zones[k].RelCellSum *= substeps;
    }
  }
}

void flow_time_zones::clear_transit(int s) {
  const int z = zone_count(s);
  for (zoneFZT* zones : {direct(0, s), interflow(0, s)}) {
    for (int k = 1; k <= z; ++k) zones[k].n = zones[k].sx = zones[k].RelCellSum = 0;
  }
}

void flow_time_zones::advance() {
  for (int t = 0; t <= tracers_; ++t) {
    for (int s = 1; s <= subbasins_; ++s) {
      const int z = std::max(zone_count(s), 1);
      for (zoneFZT* zones : {direct(t, s), interflow(t, s)}) {
        // Ascending order matters: each zone is copied towards the outlet before it is overwritten
        // itself. With a single zone nothing moves and only the clearing below takes effect.
        for (int k = 2; k <= z; ++k) {
          zones[k - 1].n = zones[k].n;
          zones[k - 1].sx = zones[k].sx;
          zones[k - 1].RelCellSum = zones[k].RelCellSum;
        }
        zones[z].n = zones[z].sx = zones[z].RelCellSum = 0;
      }
    }
  }
}

namespace {

void add_terms(zoneFZT& z, double n, double sx, double rel_cell_sum) {
  z.n += n;
  z.sx += sx;
  z.RelCellSum += rel_cell_sum;
}

}  // namespace

void flow_time_zones::book_water(int s, int zone, double direct_runoff, double interflow_runoff,
                                 double weight, double glacier_fraction, int substeps) {
  water_terms(direct_runoff, interflow_runoff, weight, glacier_fraction, substeps,
              [&](bool inter, double n, double sx, double rel) {
                add_terms(inter ? interflow(0, s)[zone] : direct(0, s)[zone], n, sx, rel);
              });
}

void flow_time_zones::book_water(int row, int s, int zone, double direct_runoff,
                                 double interflow_runoff, double weight, double glacier_fraction,
                                 int substeps) {
  water_terms(direct_runoff, interflow_runoff, weight, glacier_fraction, substeps,
              [&](bool inter, double n, double sx, double rel) {
                book_exact(row, 0, s, zone, inter, n, sx, rel);
              });
}

void flow_time_zones::book_tracer(int t, int s, int zone, double direct_runoff, double c_direct,
                                  double interflow_runoff, double c_interflow, double weight,
                                  double E, bool concentration) {
  tracer_terms(direct_runoff, c_direct, interflow_runoff, c_interflow, weight, E, concentration,
               [&](bool inter, double n, double sx, double rel) {
                 add_terms(inter ? interflow(t, s)[zone] : direct(t, s)[zone], n, sx, rel);
               });
}

void flow_time_zones::book_tracer(int row, int t, int s, int zone, double direct_runoff,
                                  double c_direct, double interflow_runoff, double c_interflow,
                                  double weight, double E, bool concentration) {
  tracer_terms(direct_runoff, c_direct, interflow_runoff, c_interflow, weight, E, concentration,
               [&](bool inter, double n, double sx, double rel) {
                 book_exact(row, t, s, zone, inter, n, sx, rel);
               });
}

// Covers direct runoff only, and sees row bookings only after settle_step has added them to the
// records.
double flow_time_zones::water_in_transit_direct(int s) const {
  double sum = 0;
  const zoneFZT* zones = direct(0, s);
  for (int k = 1; k <= std::max(zone_count(s), 1); ++k) sum += zones[k].sx;
  return sum;
}

double storage_recession(double dt_minutes, double k_minutes, bool pass) {
  // A result of 0 makes route_storage pass the inflow on unchanged; the test also keeps the
  // division below away from k = 0.
  if (pass || !(k_minutes > 0)) return 0.0;
  return std::exp(-dt_minutes / k_minutes);
}

namespace {

// Zone-1 quotient sx / RelCellSum; 0 when no weight reached the outlet.
double outlet_value(const zoneFZT& zone) {
  // Water sx carries the sub-step factor while the weight is booked once per sub-step, so the
  // quotient is the depth of the whole step: 4 sub-steps of 1 mm at weight 1 give sx = 16, weight
  // 4, hence 4 mm. Tracer weights contain the flow, which makes their quotient a concentration.
  return zone.RelCellSum > 0 ? zone.sx / zone.RelCellSum : 0.0;
}

// One linear storage: inflow row `in`, outflow row `out` of subbasin s.
void route_storage(runoff_arrays& in, runoff_arrays& out, int s, double a, int tracers) {
  // The old outflow is kept because row 0 is overwritten before the tracer loop needs it.
  const double q_old = out[0][s];
  const double q_in = in[0][s];
  const double q_new = q_in * (1 - a) + q_old * a;
  out[0][s] = q_new;
  for (int t = 1; t <= tracers; ++t) {
    // Mixes old and new tracer by their flows. With a = 0.5, q_old = 2 at concentration 10 and
    // q_in = 4 at concentration 1, q_new is 3 and the result (10 + 2) / 3 = 4.
    out[t][s] = q_new > 0 ? (q_old * out[t][s] * a + q_in * in[t][s] * (1 - a)) / q_new : 0.0;
  }
}

}  // namespace

void concentrate_subbasin(const flow_time_zones& zones, runoff_set& r, int s,
                          const concentration_inputs& in) {
  const int tracers = zones.tracer_count();
  for (int t = 0; t <= tracers; ++t) {
    r.QD[t][s] = outlet_value(zones.direct(t, s)[1]);
    r.QI[t][s] = outlet_value(zones.interflow(t, s)[1]);
  }
  route_storage(r.QD, r.QDd, s, storage_recession(in.dt_minutes, in.kelsqd, in.surface_routing),
                tracers);
  r.QBb[0][s] = in.baseflow_weight != 0 ? std::max(0.0, in.baseflow_value / in.baseflow_weight)
                                        : 0.0;
  route_storage(r.QI, r.QIi, s, storage_recession(in.dt_minutes, in.kelsqi, in.surface_routing),
                tracers);
  // Must be read before the next line overwrites Qg with the total. Without a glacier the earlier
  // content of Qg is ignored.
  const double glacier = in.glacierized ? r.Qg[0][s] : 0.0;
  r.Qg[0][s] = r.QDd[0][s] + r.QIi[0][s] + r.QBb[0][s] + glacier;
}

double total_runoff_concentration(double qdd, double c_qdd, double qii, double c_qii, double qbb,
                                  double c_qb, double qglacier, double c_qglacier) {
  const double q = qdd + qii + qbb + qglacier;
  // 1 mm at concentration 10 and 3 mm at 2 give 16 / 4 = 4.
  return q > 0 ? (qdd * c_qdd + qii * c_qii + qbb * c_qb + qglacier * c_qglacier) / q : 0.0;
}

void flow_time_zones::agree_water_weights() {
  // Five values per zone record: the shape the zone-record reduction sums.
  std::vector<double> records;
  // The loop below walks subbasins and zones in this same order, so the running index i finds each
  // zone's five values again. The zone counts must therefore agree on all processes.
  for (int s = 1; s <= subbasins_; ++s) {
    const zoneFZT* z = direct(0, s);
    for (int k = 0; k <= zone_count(s); ++k) {
      records.insert(records.end(), {z[k].n, 0.0, 0.0, 0.0, z[k].RelCellSum});
    }
  }
  comm::reduce_zone_records(records.data(), static_cast<std::int64_t>(records.size() / 5), 0);
  comm::broadcast(records.data(), static_cast<std::int64_t>(records.size()), 0);
  // The weights booked row by row (book_weight), summed exactly over the
  // processes: the same on every process.
  step_.reduce_all();
  std::size_t i = 0;
  for (int s = 1; s <= subbasins_; ++s) {
    for (int k = 0; k <= zone_count(s); ++k, i += 5) {
      const std::size_t booked = sum_index(0, s, k, false);
      const double n = records[i] + step_.total(booked);
      // RelCellSum is the fifth value of a record and the third of its exact sums, hence the
      // offsets 4 and 2.
      const double rel_cell_sum = records[i + 4] + step_.total(booked + 2);
      for (zoneFZT* z : {direct(0, s), interflow(0, s)}) {
        // Assigned, not added, because the totals already contain this process's own share.
        z[k].n = n;
        z[k].sx = 0;
        z[k].RelCellSum = rel_cell_sum;
      }
    }
  }
  step_.clear();
}
