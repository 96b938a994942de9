// Groundwater table of one soil column in a water step: the baseflow law,
// the rise of the table when water enters the column from below, the search
// for the groundwater layer, the fall of the table when baseflow drains it,
// the content of the groundwater layer after the Richards iteration and the
// groundwater head.
//
// The column below the groundwater layer g is saturated; g is the lowest
// layer that is not (contents above 0.9995 x saturation count as
// saturated). Rates are in m/s, positive out of the column for the baseflow
// Q; dt is the water step in seconds. The functions work on the arrays of a
// soil_column (positions 1..n) and the extra per-layer arrays named in
// table_arrays; they allocate nothing, throw nothing and touch only the
// column they are given, so the solver's threads may call them at once.
#pragma once

#include "parameters/soil_record.h"
#include "soil/soil_column_view.h"

namespace groundwater {

// Share of saturation above which a layer counts as saturated.
constexpr double kSaturatedShare = 0.9995;
// Suction [m] of the field capacity.
constexpr double kFieldCapacitySuction = 3.45;

// Baseflow rate [m/s] of a cell: B exp(d / kelsqlat) spread over the
// substeps and water steps, B the subbasin's baseflow factor [mm per model
// step], d the table's distance to the surface (<= 0 below it) and f the
// millimetre factor of the water step (1000 x dt). A subbasin whose kelsqlat
// was 0 carries an infinite reciprocal and gives no baseflow, also at d = 0.
double baseflow_rate(double factor, double distance, double reciprocal_kelsqlat, int substeps,
                     int water_steps, double f);

// Per-layer arrays of the table movement besides those of soil_column.
struct table_arrays {
  column_view theta_fc;        // field capacity where the table fell, else theta (in/out)
  column_view gw_drain_flux;   // water a falling table took per layer [m/s] (out)
};

// Rise of the table by the rate rise = -Q > 0: the lowest layers that are
// not saturated are filled in turn from below; every layer records the rate
// it took in gw_rise_flux, and what the column cannot hold is recorded at
// position 0 (it leaves as surface runoff). Writes theta and gw_rise_flux.
void raise_table(double rise, double dt, int n, soil_column& col);

// The lowest layer whose content is not above the saturated share, 1 when
// the whole column is saturated.
int find_groundwater_layer(int n, const soil_column& col);

struct fall_result {
  int layer = 0;               // groundwater layer after the fall (at most n)
  double theta_in_layer = 0;   // content of the groundwater layer
  double unmet = 0;            // baseflow rate the column could not give [m/s]
};
// Fall of the table under the baseflow rate q >= 0 from layer g down: a
// layer at or below its field capacity lets the table pass to the next;
// otherwise it gives water down to its field capacity. Writes theta,
// theta_fc and gw_drain_flux of the layers it passes.
fall_result lower_table(const SoilRecord& soil, int g, double q, double dt, int n,
                        soil_column& col, const table_arrays& arrays);

// Content of the groundwater layer g after the iteration: lowered by the
// layer's net outflow rate (when positive) over dt, never below its field
// capacity, which is stored in theta_fc[g].
double groundwater_layer_content(const SoilRecord& soil, int g, double theta_in_layer,
                                 double net_outflow, double dt, const soil_column& col,
                                 const table_arrays& arrays);

// Groundwater head [m] of the column with groundwater layer g, its content
// theta_in_layer and the field capacity theta_fc[g].
double groundwater_head(int g, double theta_in_layer, const soil_column& col,
                        const table_arrays& arrays);

}  // namespace groundwater
