// Runoff concentration per subbasin: the flow-travel-time zones through
// which direct runoff and interflow of the cells reach the subbasin outlet,
// and the single linear storage per subbasin and component behind them.
//
// A cell with travel time t (in model steps) books its runoff into zone t;
// at every step start the zones move one step towards the outlet, and zone
// 1 at the end of the step is what reaches the outlet. The weights booked
// with the runoff divide it at the outlet, so the outlet value is a depth
// over the whole subbasin.
//
// Nothing here talks to other processes or the log: the soil model sums the
// records over the processes and writes the log table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "framework/exact_sums.h"
#include "framework/runoff_types.h"

namespace runoff_err {
inline constexpr int kFlowTimesEmpty = 6;      // a subbasin has no cell in "flow_times"
inline constexpr int kRunoffNotAllocated = 57; // runoff arrays asked for before they exist
inline constexpr int kFirstZoneEmpty = 61;     // the first flow-time zone of a subbasin has no cell
}  // namespace runoff_err

// The longest travel time a cell may have, in model steps. Every step of it
// is a zone of every tracer index of the subbasin, about 820 bytes with the
// step's exact sums; at this bound a subbasin takes some 4 MB per tracer
// index. 5000 steps are three and a half days of one-minute steps and more
// than half a year of hourly ones, far beyond the travel time of a cell to
// its subbasin outlet.
inline constexpr int kMaxFlowTimeZones = 5000;

// Zone number of a travel time in seconds for a model step of step_minutes:
// max(1, ceil(seconds / 60 / step_minutes)). Runoff of a travel time of 0 s
// reaches the outlet in the step it is formed. A nodata or negative time
// gives zone 1 and sets *invalid (when given), so that the caller can report
// such cells. A time of more than max_zone steps gives 0: the caller
// refuses the cell before anything is sized by it.
int travel_time_zone(double seconds, double step_minutes, double nodata, bool* invalid = nullptr,
                     int max_zone = kMaxFlowTimeZones);
// The text of a FATAL entry for a cell of the travel-time grid `file` whose
// time gave zone 0 above: the cell, its value and the bound.
std::string travel_time_too_long(double seconds, int row, int column, const std::string& file,
                                 double step_minutes);

// The zones of every tracer index 0..n and subbasin 1..N, zones 0..Z(s),
// for direct runoff and interflow. Zone 0 exists but is never used.
class flow_time_zones {
 public:
  flow_time_zones() = default;
  // zone_counts[s] = Z(s) for s = 0..N (entry 0 unused); Z(s) < 1 is kept
  // as given so that the caller can report it, and allocates one zone.
  void allocate(int tracer_count, const std::vector<int>& zone_counts);

  int tracer_count() const { return tracers_; }
  int subbasin_count() const { return subbasins_; }
  int zone_count(int s) const { return zone_counts_[static_cast<std::size_t>(s)]; }
  bool allocated() const { return !direct_.empty(); }

  // Zones 0..Z(s) of tracer index t and subbasin s.
  zoneFZT* direct(int t, int s) { return direct_[slot(t, s)].data(); }
  zoneFZT* interflow(int t, int s) { return interflow_[slot(t, s)].data(); }
  const zoneFZT* direct(int t, int s) const { return direct_[slot(t, s)].data(); }
  const zoneFZT* interflow(int t, int s) const { return interflow_[slot(t, s)].data(); }

  // Sets zonenwert = k and rel of zones 1..Z(s) in every tracer index from
  // the weighted cell counts n of the water direct-runoff records; returns
  // the subbasin total g of those counts. rel stays 0 when g is 0. With
  // water_only the tracer records get rel = 0 (surface routing keeps the
  // shares of the water records only; rel is never read for a tracer).
  double set_shares(int s, bool water_only = false);
  // Every subbasin gets one zone with share 1 (no travel-time grid).
  void set_single_zone_shares();
  // Makes the water records of subbasin s cumulative from the far end and
  // scales the weights by the sub-step count: zone k then holds the weight
  // of one step of every cell whose travel time is k or more, as if those
  // cells had already booked their weight (without runoff) in the steps
  // before the first one.
  void prefill(int s, int substeps);
  // Clears n, sx and RelCellSum of zones 2..Z(s) of the water records (a
  // process other than the one that forms the outlet values starts empty).
  void clear_transit(int s);
  // Sums the cell counts n and RelCellSum of the water records of every
  // subbasin over all processes (on process 0, then broadcast) and writes
  // the totals into both the direct-runoff and the interflow records, with
  // sx cleared: every process then holds the basin-wide zone weights.
  void agree_water_weights();
  // The step advance: zones 2..Z(s) move to zones 1..Z(s)-1 (n, sx,
  // RelCellSum; zone number and share stay), the last zone becomes empty.
  void advance();

  // The terms one cell adds to the water records, the glacier-free part
  // before the glacierized part: sink(interflow, n, sx, RelCellSum). The
  // bookings below are these terms; a cell loop on many threads forms its
  // row sums of them and hands them to book_sums.
  template <class Sink>
  static void water_terms(double direct_runoff, double interflow_runoff, double weight,
                          double glacier_fraction, int substeps, Sink&& sink) {
    const double g = std::clamp(glacier_fraction, 0.0, 1.0);
    if (g < 1) {
      const double e = 1 - g;
      sink(false, e, direct_runoff * weight * e * substeps, weight * e);
      sink(true, e, interflow_runoff * weight * e * substeps, weight * e);
    }
    if (g > 0) {
      sink(false, g, 0.0, weight * g);
      sink(true, g, 0.0, weight * g);
    }
  }
  // The terms of tracer values of one cell: sink(interflow, n, sx,
  // RelCellSum), as book_tracer books them.
  template <class Sink>
  static void tracer_terms(double direct_runoff, double c_direct, double interflow_runoff,
                           double c_interflow, double weight, double E, bool concentration,
                           Sink&& sink) {
    sink(false, direct_runoff * E,
         concentration ? c_direct * direct_runoff * weight * E : c_direct * weight * E,
         weight * direct_runoff * E);
    sink(true, interflow_runoff * E,
         concentration ? c_interflow * interflow_runoff * weight * E : c_interflow * weight * E,
         weight * interflow_runoff * E);
  }
  // Books one cell and sub-step into zone `zone` of subbasin s (water
  // records): the glacier-free part E = 1 - g adds its runoff (mm of the
  // sub-step) times weight, E and substeps, and E and weight * E to the
  // counts; the glacierized part g adds g and weight * g without runoff.
  // g is clipped to 0..1.
  void book_water(int s, int zone, double direct_runoff, double interflow_runoff, double weight,
                  double glacier_fraction, int substeps);
  // Books the tracer t of the glacier-free part E of a cell: the counts are
  // weighted by the water flows, the value sums carry no sub-step factor
  // (a tracer value is a concentration, or for an amount tracer the amount
  // that left with the runoff, so that value / weight is a concentration).
  void book_tracer(int t, int s, int zone, double direct_runoff, double c_direct,
                   double interflow_runoff, double c_interflow, double weight, double E,
                   bool concentration);

  // The same bookings from a cell loop in row order (one thread), with the
  // cell's row: they go into this step's exact sums (framework/exact_sums.h)
  // instead of the records, so that the zone sums do not depend on how the
  // rows are split between processes. `settle_step` adds them to the records.
  void book_water(int row, int s, int zone, double direct_runoff, double interflow_runoff,
                  double weight, double glacier_fraction, int substeps);
  void book_tracer(int row, int t, int s, int zone, double direct_runoff, double c_direct,
                   double interflow_runoff, double c_interflow, double weight, double E,
                   bool concentration);
  // Ends a cell loop of these bookings (its last row's sums are taken).
  void end_rows() { step_.end_row(); }
  // Zone sums formed elsewhere (one row's sums, e.g. of a loop on many
  // threads): n, sx and RelCellSum of tracer index t, subbasin s, zone k.
  void book_sums(int t, int s, int zone, bool interflow, double n, double sx,
                 double rel_cell_sum);
  void book_sums(int t, int s, int zone, bool interflow, const exact_partial& n,
                 const exact_partial& sx, const exact_partial& rel_cell_sum);
  // The weight w of one cell into zone `zone` of subbasin s (n and
  // RelCellSum of the water records), in row order; `agree_water_weights`
  // adds them up.
  void book_weight(int row, int s, int zone, double w);
  // Collective: this step's exact sums of every process are added up
  // exactly and, where `add_here`, added to the records (n, sx, RelCellSum)
  // of every zone. The sums are cleared.
  void settle_step(bool add_here);

  // Water in transit: sum over zones 1..Z(s) of sx (runoff * weight * steps)
  // of the water records, for the balance.
  double water_in_transit_direct(int s) const;

 private:
  std::size_t slot(int t, int s) const {
    return static_cast<std::size_t>(t) * static_cast<std::size_t>(subbasins_ + 1) +
           static_cast<std::size_t>(s);
  }
  // Index of the first of the three exact sums (n, sx, RelCellSum) of a
  // record in step_.
  std::size_t sum_index(int t, int s, int zone, bool interflow) const {
    return ((first_zone_[slot(t, s)] + static_cast<std::size_t>(zone)) * 2 + (interflow ? 1 : 0)) *
           3;
  }
  void book_exact(int row, int t, int s, int zone, bool interflow, double n, double sx,
                  double rel_cell_sum);
  int tracers_ = 0;
  int subbasins_ = 0;
  std::vector<std::size_t> first_zone_;  // per slot: zone 0's place among all zones
  exact_sums step_;
  std::vector<int> zone_counts_;
  std::vector<std::vector<zoneFZT>> direct_;
  std::vector<std::vector<zoneFZT>> interflow_;
};

// The six runoff arrays of the soil model.
struct runoff_set {
  runoff_arrays Qg, QD, QI, QDd, QIi, QBb;
  void allocate(int tracer_count, int subbasin_count) {
    for (runoff_arrays* a : {&Qg, &QD, &QI, &QDd, &QIi, &QBb}) {
      *a = runoff_arrays(tracer_count, subbasin_count);
    }
  }
  void reset() {
    for (runoff_arrays* a : {&Qg, &QD, &QI, &QDd, &QIi, &QBb}) a->reset();
  }
};

// Outflow of a single linear storage over one step of dt minutes with
// recession constant k minutes, in its exact discrete form
// Q_new = I (1 - a) + Q_old a with a = exp(-dt / k). A constant k of 0 or
// less, and surface routing (pass), give a = 0: the inflow passes through.
double storage_recession(double dt_minutes, double k_minutes, bool pass);

// What the concentration of subbasin s needs besides the zones.
struct concentration_inputs {
  double dt_minutes = 60;
  double kelsqd = 0;            // minutes
  double kelsqi = 0;            // minutes
  bool surface_routing = false;
  bool glacierized = false;     // Qg holds this step's glacier runoff to be kept
  double baseflow_value = 0;    // value and weight sums of the QB records
  double baseflow_weight = 0;
};

// Steps 1-7 of the concentration for subbasin s: QD and QI from zone 1 of
// the records, the storage outflows QDd and QIi with their tracer
// concentrations, QBb and the total Qg of water. The tracer rows of Qg are
// formed afterwards from the baseflow concentrations (see
// total_runoff_concentration).
void concentrate_subbasin(const flow_time_zones& zones, runoff_set& runoff, int s,
                          const concentration_inputs& in);

// Concentration of the total runoff: the flow-weighted mean of the
// concentrations of QDd, QIi, of the baseflow and of the glacier runoff
// that joins the total of a subbasin with glacier (0 without flow). Every
// share counts with its own concentration, so the total carries the
// tracer of each.
double total_runoff_concentration(double qdd, double c_qdd, double qii, double c_qii, double qbb,
                                  double c_qb, double qglacier = 0, double c_qglacier = 0);
