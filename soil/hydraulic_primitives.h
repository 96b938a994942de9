// Hydraulic primitives of one soil column: Darcy fluxes, suctions and heads,
// boundary conductivities with interflow and tile drainage, the limit that
// keeps two heads from crossing within a water step, the layer balance that
// passes over- and under-runs on to neighbouring fluxes and sinks, the
// relaxed saturation update, macropore infiltration, infiltration excess
// (Green and Ampt with ponding), root water uptake with Feddes stress and
// soil evaporation, depth integrals and the flux across the lower boundary
// of the unsaturated column.
//
// Each primitive works on the work arrays of one cell (soil_column, arrays
// addressed -m..n, soil_column_view.h) and reads the model's settings and
// per-cell grids through a hydraulic_context, so that it runs on a column
// fixture as well as inside the soil model. They keep no state, allocate
// nothing and look nothing up by name; the table lookups are the const
// binary searches of the soil record, so any number of threads may call them
// at once. Only infiltration_excess writes a grid (the cell's
// "infiltration_saturation" flag).
//
// Conventions. z (geodetic_head) holds the elevation of the lower boundary of
// each layer, decreasing downward, z[0] the surface; the mid elevation of
// layer i is (z[i-1] + z[i]) / 2. Suction psi >= 0 in metres; hydraulic head
// H = mid elevation - psi. q[i] is the flux across the lower boundary of
// layer i, positive upward, so the net inflow of layer i is q[i] - q[i-1].
// Lateral sinks per layer: interflow I (with tile drainage), outflow to a
// river L and inflow from a river R. Rates share the caller's unit (m/s in
// the soil model); f = 1000 x step length turns a rate into millimetres.
//
// Shared rules, written once below:
//   record of layer i   i <= 0: the snow-properties record at position i + m,
//                       else the cell's soil record at position i;
//   ice factor          1 - (1 - liquid fraction) e, e the effectiveness of
//                       soil (i >= 1) or snow (i <= 0) layers; 1 without a
//                       liquid-fraction array. Suctions are looked up at
//                       theta f, relative conductivities at min(theta, f);
//   active range        below the groundwater layer g the column is
//                       saturated. The range starts at k0 = max(first,
//                       g + c) (c = 0 for heads and saturation, 3 for the
//                       redistribution), k0 moves down while the river
//                       inflow or outflow of the next layer is positive, and
//                       ends at min(n, k0 + 2). The flux boundaries start at
//                       max(first, g + 1), move down alike and end there,
//                       never below n - 1.
//
// Kept as built, with its reason: in an over-run where the flux from below
// must shrink and turns downward (q_t <= 0 < q_b, or q_b >= 0 alone), the
// river inflow gives back at most what the layer took from the river in the
// step (min(R_j, -q_b)); the rest stays in q_b. The river inflow never
// becomes negative: a negative inflow would be a second outflow to the
// river that neither the exfiltration term nor the river's booking holds.
//
// References: Darcy's law; van Genuchten (1980) retention with Mualem
// conductivity through the soil record's tables; Green and Ampt (1911) in the
// explicit form F = A/2 + sqrt(F0^2 + A^2/4 + (2v + F0) A) (Chow, Maidment
// and Mays 1988, sec. 4.3); root-water stress after Feddes et al. (1978).
#pragma once

#include "parameters/soil_record.h"
#include "soil/soil_column_view.h"

// Arguments of the exchange with a river channel in the cell, which
// compute_layer_fluxes triggers when the groundwater flow model is active.
struct river_exchange_call {
  int row = 0;
  int col = 0;
  int soil_type = 0;
  int gw_layer = 0;                 // g
  double dt = 0;                    // water step [s]
  column_view river_in;             // R per layer (out)
  column_view river_out;            // L per layer (out)
  double* tracer_inflow = nullptr;  // tracer concentrations of the inflowing water (out)
  const_column_view theta_max;      // maximum content per layer
  const_column_view theta_start;
  const_column_view theta_iter;
  const_column_view z;
  const_column_view head;
  const_column_view thickness;
  double* infiltration_total = nullptr;  // river infiltration of the cell (out)
  double* exfiltration_total = nullptr;  // exfiltration of the cell (out)
};

// Whoever carries out the river exchange (the soil model; a stub in tests).
class river_exchange_hook {
 public:
  virtual void river_exchange(river_exchange_call& call) const = 0;

 protected:
  ~river_exchange_hook() = default;
};

// What the primitives read of the soil model: settings, tables and the
// per-cell grids ([row][col], null when the grid does not exist). The model
// fills one at set-up; it holds pointers only.
struct hydraulic_context {
  int soil_layers = 0;  // n
  int snow_layers = 0;  // m, 0 without the layered snow model
  const SoilRecord* soil_table = nullptr;   // indexed by soil type
  const SoilRecord* snow_record = nullptr;  // snow properties; null without layered snow
  double se_soil = 1.0;  // share of the ice that counts in the ice factor of soil layers
  double se_snow = 0.0;  // the same for snow layers
  double snow_drainage_density = 0.0;  // interflow factor of snow layers
  bool groundwater_flow = false;       // the groundwater flow model is active
  int river_mode = 0;                  // river interaction parameter 0, 1, 2
  bool external_gw_table = false;      // an external groundwater table is bound
  double clay_ksat = 0.0;              // saturated conductivity of the clay layer
  double frozen_ksat = 1e-9;           // conductivity of frozen ground under permafrost
  double cell_size = 0.0;              // [m]
  double nodata = -9999.0;
  const double* drainage_density = nullptr;  // per subbasin 1..N
  double** gw_layer = nullptr;               // "groundwater_level": index g of the groundwater layer
  double** gw_distance = nullptr;            // "groundwater_distance": table - surface [m]
  double** tangens_beta = nullptr;           // slope
  double** drainage_level = nullptr;         // drain layer; exists only with tile drainage
  double** permafrost_thaw_depth = nullptr;  // [m]; bound only with heat transfer off
  double** clay_depth = nullptr;             // exists only with the clay option
  double** baseflow = nullptr;
  double** infiltration_saturation = nullptr;  // per-cell ponding flag 0/1 (written)
  const river_exchange_hook* river = nullptr;  // used when groundwater_flow is set
};

// The cell a primitive works on.
struct column_cell {
  int row = 0;
  int col = 0;
  int soil_type = 0;
  int subbasin = 0;  // index 1..N of the cell's subbasin
};

// Common scalars of one pass over the column.
struct column_step {
  int above_first = 0;  // first computed layer - 1 (the solver's top layer index)
  int first = 1;        // first layer from which the active bottom is sought
  double dt = 0;        // length of the water step [s]
};

// River exchange of the cell in the water step (rates over the cell).
struct river_totals {
  double infiltration = 0;
  double exfiltration = 0;
};

namespace hydraulics {

// ---- Shared rules ----
struct layer_ref {
  const SoilRecord* record;
  int layer;
};
// Record and record position of column position i.
layer_ref layer_of(const hydraulic_context& ctx, int soil_type, int i);
double ice_factor(const hydraulic_context& ctx, const_column_view liquid_fraction, int i);
// Suction at theta and relative conductivity at theta (with the ice factor f).
double suction_at(const hydraulic_context& ctx, int soil_type, int i, double theta, double f);
double relative_conductivity(const hydraulic_context& ctx, int soil_type, int i, double theta,
                             double f);
// Index g of the cell's groundwater layer (n when the grid is absent).
int groundwater_layer(const hydraulic_context& ctx, const column_cell& cell);

struct layer_range {
  int first;
  int last;  // inclusive
};
// Layers above_first + 1 .. active bottom, with the start max(first, g + c).
layer_range active_layers(const hydraulic_context& ctx, const column_step& step, int g, int c,
                          const soil_column& col);
// Boundaries above_first + 1 .. flux bottom (never below n - 1).
layer_range flux_boundaries(const hydraulic_context& ctx, const column_step& step, int g,
                            const soil_column& col);

// ---- The primitives ----

// -K (H_a - H_b) / ((dz_a + dz_b) / 2), positive upward.
double darcy_flux(double k, double head_upper, double head_lower, double dz_upper,
                  double dz_lower);

// Suctions and heads of the active layers from theta_old (suction_old, when
// start_suction is set) and theta_iter; writes suction_old and
// hydraulic_head. Returns the mean suction (psi_iter + psi_old) / 2 of the
// last layer computed (0 when none is).
double update_heads(const hydraulic_context& ctx, const column_cell& cell,
                    const column_step& step, bool start_suction, soil_column& col);

struct layer_flux_inputs {
  double top_flux = 0;           // T: water input rate at the surface, positive into the soil
  double drain_spacing = 0;      // S of the tile drains [m]; <= 0 or nodata: no drainage
  int clay_layer = -9999;        // index of the clay layer, -9999 when there is none
  double* tracer_inflow = nullptr;  // handed on to the river exchange
};
// Boundary conductivities and fluxes q_down over the flux range (q_down at
// above_first takes -T), interflow and tile drainage per layer, then the
// crossing limit at every boundary but 0. Calls the river exchange first
// when the groundwater flow model is active. Reads theta_old, theta_iter,
// theta_sat (river exchange), hydraulic_head, geodetic_head, thickness,
// liquid_fraction; writes q_down, interflow, river_in, river_out. Returns the
// tile drainage of this call (a rate).
double compute_layer_fluxes(const hydraulic_context& ctx, const column_cell& cell,
                            const column_step& step, const layer_flux_inputs& in,
                            soil_column& col, river_totals& river);

// The flux q across the lower boundary of layer j limited so that layer j
// does not over-fill from below and the heads of j and j + 1 do not cross
// within the step: flux and interflow of layer j (which it writes back)
// shrink on a common scale until the new heads meet within 1 mm (regula
// falsi on the scale, at most 51 steps; a flux that cannot uncross the
// heads shrinks to 2^-51 of itself). theta_j and theta_below are
// the contents of j and j + 1; reads geodetic_head, hydraulic_head,
// interflow, theta_sat, liquid_fraction.
double limit_layer_flux(const hydraulic_context& ctx, const column_cell& cell, int j,
                        double theta_j, double theta_below, double q_above, double q,
                        double q_below, double dt, const soil_column& col);

// Layer balance from theta_old over the active range (c = 3), bottom up,
// repeated until a pass finds no layer above theta_sat or below theta_res
// or max_passes passes are done. Writes theta_new and adjusts q_down,
// interflow, river_in, river_out and the river totals. Returns the number
// of passes made.
int redistribute_excess(const hydraulic_context& ctx, const column_cell& cell,
                        const column_step& step, int max_passes, soil_column& col,
                        river_totals& river);
// The same balance on local copies of the column (on the stack up to 256
// positions, else in one buffer sized from the column), copied back at the
// end; identical results.
int redistribute_excess_local(const hydraulic_context& ctx, const column_cell& cell,
                              const column_step& step, int max_passes, soil_column& col,
                              river_totals& river);

struct saturation_update {
  double max_change = 0;    // largest |theta_iter old - new|
  int averaging_count = 0;  // c of the running mean (0 up to iteration 3)
};
// theta_iter = theta_old + (q[j] - q[j-1] - I - L + R) dt / dz, clipped to
// [0, 1], over the active range (c = 0); theta_relaxed is the mean of the new
// and the previous iterate up to iteration 3, then the running mean.
saturation_update update_saturation(const hydraulic_context& ctx, const column_cell& cell,
                                    const column_step& step, int iteration, soil_column& col);

// Macropore flow of a water input above PMacroThresh into the layers whose
// middle lies above MacroDepth, deepest first. Rates in m/s, dt in s.
// Reads thickness, theta_sat; writes theta, capacity and inflow per layer
// (1..n). Lowers input_rate by what it takes and returns that: what the
// input loses, the layers gain.
double macropore_infiltration(const hydraulic_context& ctx, int soil_type, double& input_rate,
                              double dt, soil_column& col, column_view capacity,
                              column_view inflow);

struct infiltration_result {
  double infiltration = 0;  // the input that enters (input after the call)
  double excess = 0;
  double depth = 0;         // evaluation depth [m]
};
// Infiltration capacity of the storage above the water table (or the clay
// layer) and Green and Ampt under ponding; lowers input to the infiltration
// and sets the cell's "infiltration_saturation" flag. Reads thickness,
// theta, theta_sat of the soil record.
infiltration_result infiltration_excess(const hydraulic_context& ctx, const column_cell& cell,
                                        int clay_layer, double time_factor,
                                        const soil_column& col, double& input);

struct uptake_demand {
  double root_dist = 0;       // RootDist of the land use
  double h_redu_dry = 0;      // HReduDry: dry-stress suction [m]
  double t_redu_wet = 0;      // TReduWet: wet-stress content ratio
  double limit_redu_wet = 0;  // LimitReduWet: reduction at saturation
  double evaporation_demand = 0;  // soil evaporation rate demanded
  double dt = 0;
  double evaporation_depth = 0;  // [m]
  double share = 0;              // transpiration share (vegetation cover)
  double potential_rate = 0;     // potential transpiration rate
  int shift_limit = 0;           // deepest layer that may take withheld uptake
};
struct uptake_arrays {
  column_view root_fraction;  // share of the root depth per layer (out)
  column_view transpiration;  // uptake rate per layer (out)
  column_view evaporation;    // soil evaporation rate per layer (out)
  column_view root_weight;    // normalised root weights (out)
  column_view withdrawal;     // cumulative withdrawal; [0] soil evaporation (in/out)
};
// Root weights over the root zone, Feddes stress with shifting of withheld
// uptake, transpiration per layer and soil evaporation from the top layers.
// Reads thickness, theta_sat, theta_res (wilting content), theta and
// geodetic_head. root_depth is raised to at least the first layer. Returns
// the number of root layers.
int withdraw_evapotranspiration(const hydraulic_context& ctx, int soil_type,
                                const uptake_demand& demand, double& root_depth,
                                const soil_column& col, const uptake_arrays& out);

// Between the depths upper and lower below the top of layer 1: mode 1 the
// thickness-weighted integral of values, other modes the mean relative
// saturation values / theta_sat. lower 9999 means the whole column; equal
// limits give 1; lower <= 0 or upper < -1e-4 give nodata.
double mean_over_depth(const hydraulic_context& ctx, int soil_type, const_column_view thickness,
                       const_column_view values, int mode, double upper, double lower);

struct boundary_flux_inputs {
  int stored_layer = 0;      // G0: groundwater layer as stored in the grid
  int current_layer = 0;     // G1: current groundwater layer
  double start_head = 0;     // h0: groundwater elevation at the start of the water step
  double current_head = 0;   // h1
  double dt = 0;
  double f = 0;              // 1000 x dt
};
// Flux across the lower boundary of the unsaturated column in millimetres of
// the water step (negative upward): the change of the saturated storage plus
// baseflow, surface rise and river exchange. Reads geodetic_head, theta,
// theta_sat, theta_old, gw_rise_flux, thickness, q_down.
double groundwater_boundary_flux(const hydraulic_context& ctx, const column_cell& cell,
                                 const boundary_flux_inputs& in, const soil_column& col,
                                 const river_totals& river);

}  // namespace hydraulics
