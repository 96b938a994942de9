// Exchange of the soil column with water bodies outside it: a river channel
// in the cell (exfiltration from the saturated zone into the river,
// infiltration of river water into the layers below the bed), a groundwater
// table imposed from outside, and the water that can be pumped from the
// saturated zone.
//
// river_exchanger is the soil model's river_exchange_hook: the layer fluxes
// call it once per Richards iteration of a cell with a river. It reads the
// river grids of the cell and the cell's subbasin record (river_exchange_
// record); the record's available volume per model step is discharge x step
// seconds (m3) and the river depth (discharge / velocity) / width. The
// infiltration of a sub-step is capped so that the river-link cells of a
// subbasin never take more than their link's share of that volume per
// sub-step; the solver books what a cell took (m3) with book() once the
// Richards iteration of the water step is done. Both the cap and the
// booking run under the one critical section "river_exchange_record", so
// threads never overdraw a reach.
//
// Errors: 199 a river-link code that names no subbasin (thrown by the
// solver after its loop), 1 a row-0 block that cannot be allocated, 1150
// tracers together with pseudo cells.
//
// Units: rates over the cell area in m/s (the column's flux unit), volumes
// in m3, lengths in m, absolute elevations for z, the head and the tables.
#pragma once

#include <vector>

#include "framework/river_exchange_record.h"
#include "parameters/soil_record.h"
#include "soil/hydraulic_primitives.h"

namespace river_exchange {

// Error codes of the river exchange and the re-infiltration across processes.
inline constexpr int kRow0Allocation = 1;   // a row-0 block cannot be allocated
inline constexpr int kRiverLinkCode = 199;  // a river-link code names no subbasin
inline constexpr int kPseudoTracers = 1150; // tracers together with pseudo cells

// Field capacity: the water content at a suction of 3.45 m.
inline constexpr double kFieldCapacitySuction = 3.45;

// Grids of the cell's river ([row][col]); null when absent.
struct river_grids {
  double** depth = nullptr;       // "river_depth" [m]
  double** width = nullptr;       // "river_width" [m]
  double** links = nullptr;       // "river_links": subbasin code of the reach, nodata elsewhere
  double** kolmation = nullptr;   // leakage coefficient of the bed [1/s]
  double** lake_codes = nullptr;  // nodata outside lakes
  double** ponding = nullptr;     // "ponding_storage" [mm]
  double** gw_distance = nullptr; // "groundwater_distance" [m], negative below the surface
};

struct river_settings {
  int mode = 0;               // river interaction: 0 none, 1 exfiltration only, 2+ both ways
  int lake_switch = 0;        // 0 lakes exchange, 1 only with a pond below 1 mm, else none
  int layers = 0;             // n
  double cell_size = 0;       // [m]
  double nodata = -9999.0;
  double step_seconds = 3600; // model time step [s]
  int substeps = 1;
  int tracer_count = 0;
  const SoilRecord* soil_table = nullptr;  // indexed by soil type
  const int* subbasin_of_code = nullptr;   // code 0..highest_code -> subbasin index (0 none)
  int highest_code = 0;
  int subbasin_count = 0;
};

class river_exchanger final : public river_exchange_hook {
 public:
  river_grids grids;
  river_settings settings;
  river_exchange_record* records = nullptr;  // 0..subbasin_count
  // Per river-link code 0..highest_code: the link's share of its
  // subbasin's river-link cells (empty: every link takes the whole reach).
  std::vector<double> link_share;

  // Fills R or L and the two totals of the cell (see the header).
  void river_exchange(river_exchange_call& call) const override;

  // Record index of a river-link code, or -1 when the code names no
  // subbasin (a valid code lies in 1..highest_code and maps to a subbasin).
  int record_of(double code) const;
  // Adds volume [m3] to the exchange of the sub-step of the code's record.
  // False (and nothing booked) for an invalid code.
  bool book(double code, double volume) const;
  // Volume [m3] that the link of this code may still take in the sub-step.
  double volume_left(int record, double code) const;
};

// Link shares from the number of river-link cells per code (index 0..highest
// code, summed over all processes): a code's count over the count of all
// codes of the same subbasin.
std::vector<double> link_shares(const std::vector<double>& cells_per_code,
                                const int* subbasin_of_code, int highest_code);

// A groundwater table d imposed on one column (layers 1..n: theta and the
// lower boundaries z[0..n], z[0] the surface) whose table lies at w0 in
// layer g. Returns the water moved into the column [m] (negative when the
// table falls), the new groundwater layer and the table used (d, or z[n]
// when d lies below the column).
struct external_table_result {
  double volume = 0;
  int layer = 0;
  double table = 0;
};
external_table_result apply_external_table(const SoilRecord& soil, double* theta, const double* z,
                                           int n, int g, double w0, double d);

// Water that can be pumped from the saturated zone of a column whose
// groundwater layer is g: the drainable water of layers g..n-1 [mm].
double max_pumping(const SoilRecord& soil, int n, int g);

}  // namespace river_exchange
