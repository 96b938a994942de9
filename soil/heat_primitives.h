// Heat transfer in one soil column with freezing and thawing: thermal
// conductivity of every layer from its water, ice, air and solid shares,
// the latent-heat term of the apparent heat capacity, and one heat step
// either explicitly (boundary heat fluxes, temperature change, limits that
// keep a layer between the temperatures heat flows in from) or implicitly
// (a tridiagonal system solved by the Thomas algorithm, optionally with the
// heat that water fluxes carry). On top of them: the surface boundary with
// its n-factor, the heat step count of a sub-step, one whole heat step of a
// column, the freezing threshold of each layer, the thaw depth and the
// frozen part of the saturated zone.
//
// Column conventions as for the hydraulic primitives (soil_column_view.h):
// positions -m..n, snow layers at -m+1..0 taking their parameters from the
// snow-properties record, soil layers 1..n; a is the index above the first
// computed layer (the solver's top index). The heat flux q_i crosses the
// lower boundary of layer i and is positive upward; q_a is the flux through
// the surface. Units: temperature in C, conductivity in W/(m K), volumetric
// heat capacity in J/(m3 K), time in seconds, water fluxes in m/s.
//
// Nothing here allocates, throws or keeps state; the conductivity factors
// of every record and layer are computed once when the soil model is set
// up (heat_factors), so any number of threads may call these at once.
//
// References: Johansen (1975) geometric-mean conductivity; the Thomas
// algorithm for tridiagonal systems; surface temperature at the top face of
// a half-cell (Patankar 1980, ch. 4).
#pragma once

#include <vector>

#include "parameters/soil_record.h"
#include "soil/hydraulic_primitives.h"
#include "soil/soil_column_view.h"

namespace heat {

inline constexpr double kNodata = -9999.0;
inline constexpr double kWaterHeatCapacity = 4187000.0;  // J/(m3 K), heat carried by water
inline constexpr double kAirConductivity = 0.0262;       // W/(m K)

// The [heat_transfer] values the column needs.
struct heat_parameters {
  int method = 11;  // below 11 explicit, 11 implicit, from 12 with heat carried by water
  double lam_water = 0.5562, lam_ice = 2.33;
  double latent_heat = 334000.0, rho_water = 1000.0;
  double c_water = 4187.0, c_ice0 = 2090.0, c_ice20 = 1940.0;
  double se_for_stat = 0.5;
  double shortest_step = 60.0, longest_step = 1800.0;
  double nf_freezing = 1.0, nf_thawing = 1.0;
};

// The two constant factors of the saturated conductivity of one record:
// solid[l] = lambda_s^(1 - phi) and water[l] = lambda_w^phi per layer
// (lambda_s its DryThermalConduct, phi its theta_sat).
struct record_factors {
  std::vector<double> solid, water;
};
record_factors make_record_factors(const SoilRecord& record, double lam_water);

// The factors of every soil type (index 1..N as in the soil table) and of
// the snow record, computed once at set-up.
struct heat_factors {
  std::vector<record_factors> soil;  // element 0 unused
  record_factors snow;
  // soil_table entries 1..types; snow may be null.
  heat_factors(const SoilRecord* soil_table, int types, const SoilRecord* snow_record,
               double lam_water);
  heat_factors() = default;
};

// The conductivities computed before in one column, per position -m..n,
// with the water content and liquid fraction each came from (arrays of the
// caller's work space). A layer whose content and liquid fraction are bit
// for bit those of its entry takes the stored conductivity instead of
// recomputing its powers: between the heat steps of a water step only the
// freezing layers change their liquid fraction, and the deeper layers keep
// their content across water steps. The record and layer of a position
// depend on the soil type alone, so the entries hold while the soil type,
// the factors, the snow record and the two conductivities stay the same;
// the first call with another of them starts the memo anew.
struct conductivity_memo {
  // solid_part: the factor of an unsaturated layer that depends on its
  // content alone, kept while the liquid fraction changes.
  column_view theta, liquid, lambda, solid_part;
  int soil_type = -1;
  const heat_factors* factors = nullptr;
  const SoilRecord* snow_record = nullptr;
  double lam_water = 0, lam_ice = 0;
};

// ---- The six primitives ----

// lambda for the layers a+1..n from the liquid fraction and water content;
// positions -m+1..a get -9999. With a memo, layers it holds take their
// stored value (the same bits as computing it) and the others are added.
void thermal_conductivity(const hydraulic_context& ctx, const heat_factors& factors,
                          int soil_type, int above_first, column_view lambda,
                          const_column_view liquid, const_column_view theta, double lam_water,
                          double lam_ice, conductivity_memo* memo = nullptr);

// In place of the slope d(liquid)/dT of the layers a+1..n: the latent-heat
// capacity latent x rho_w x (theta - theta_min) x slope, 0 where theta does
// not exceed theta_min.
void latent_heat(int above_first, int n, const_column_view theta, const_column_view theta_min,
                 column_view slope, double latent, double rho_water);

// The temperature above the surface: n_f times the surface temperature when
// one is given (above -9999), else n_f times the air temperature.
double surface_boundary_temperature(double n_factor, double surface_temperature,
                                    double air_temperature);

// Heat fluxes q_a..q_n of the explicit scheme.
void heat_flux(int above_first, int n, column_view q, const_column_view lambda,
               const_column_view thickness, const_column_view temperature, double lower,
               double air, double n_factor, double surface);

// dT_i = dt / (C_i dz_i) (q_i - q_{i-1}) for the layers a+1..n.
void temperature_change(int above_first, int n, column_view change, const_column_view q,
                        const_column_view capacity, const_column_view thickness,
                        int dt_seconds);

// The change of the top layer, change[a+1] of heat_flux and
// temperature_change, from the two fluxes it needs alone.
double top_layer_change(int above_first, int n, const_column_view lambda,
                        const_column_view capacity, const_column_view thickness,
                        const_column_view temperature, double lower, double air,
                        double n_factor, double surface, int dt_seconds);

// T_k += dT_k for k = n..a+1; with limit on, bounded by the temperatures
// before the step of the neighbours from which heat flows in (the top layer's
// upper neighbour is the surface temperature, or the air temperature when
// no surface temperature is given).
void limit_temperature(int above_first, int n, column_view temperature,
                       const_column_view before, const_column_view change,
                       const_column_view q, double lower, double air, double surface,
                       bool limit);

// The boundary and water-exchange values of the implicit scheme.
struct implicit_inputs {
  int method = 11;
  double dt = 0;                      // s
  double n_factor = 1;
  double surface = kNodata;           // surface temperature (-9999: the air temperature)
  double air = 0;
  double lower = 0;                   // temperature below the column
  bool lower_heat_flux = false;       // the heat flux below replaces it
  double heat_flux_below = 0;         // G [W/m2], into the column
  double water_temperature = 0;       // of exchanged water
};
// The three diagonals, right-hand side and solution (positions a+1..n).
struct tridiagonal {
  column_view lower, diagonal, upper, rhs, solution;
};

// Rows a+1..n of the implicit system for the new temperatures; from
// method 12 the water fluxes q (Richards, m/s) and the water exchange per
// layer carry heat, below it both are ignored (and may be null).
void build_heat_system(int above_first, int n, const implicit_inputs& in,
                       const_column_view lambda, const_column_view capacity,
                       const_column_view thickness, const_column_view temperature,
                       const_column_view exchange, const_column_view water_flux,
                       const tridiagonal& system);
// Thomas algorithm over rows first..last: overwrites diagonal and rhs,
// writes solution.
void solve_tridiagonal(int first, int last, const tridiagonal& system);
// Both together.
void solve_heat_conduction(int above_first, int n, const implicit_inputs& in,
                           const_column_view lambda, const_column_view capacity,
                           const_column_view thickness, const_column_view temperature,
                           const_column_view exchange, const_column_view water_flux,
                           const tridiagonal& system);

// ---- The column's heat step ----

// The n-factor of a cell: the land-use value of the day when there is one
// (above -9999), else the freezing or thawing value of the land use for an
// air temperature below or from 0, each falling back to the setting.
double resolve_n_factor(double of_day, double landuse_freezing, double landuse_thawing,
                        double air, const heat_parameters& p);

// Heat steps per sub-step: the smallest count n >= 1 with
// (|top change| <= n 0.25 |air - top| or step/n <= shortest) and
// step/n <= longest, step the model step [s].
int heat_step_count(double top_change, double air, double top_temperature, double step,
                    double shortest, double longest);

// Longest step [s] for which the explicit scheme stays stable on the
// properties in lambda and capacity: the smallest C_i dz_i / G_i over the
// layers a+1..n, G_i the sum of the conductances of layer i's two faces as
// heat_flux uses them (2 lambda / dz through the surface and the bottom,
// lambda_i / ((dz_i + dz_i+1) / 2) between layers). On a stretch of equal
// layers it is C dz^2 / (2 lambda); below it every new temperature is a
// weighted mean of the old ones and the boundary values. 0 when a layer
// holds no heat capacity or a value is not finite.
double explicit_stable_step(int above_first, int n, const_column_view lambda,
                            const_column_view capacity, const_column_view thickness);

// Work arrays of the heat step (positions -m..n) and its boundary values.
struct heat_column {
  column_view temperature, liquid, slope, lambda, capacity, q_heat, change, before;
  tridiagonal system;
};
struct heat_boundary {
  double air = 0;
  double surface = kNodata;
  double n_factor = 1;
  double lower = 0;
  bool lower_heat_flux = false;
  double heat_flux_below = 0;
  double water_temperature = 0;
};

// Liquid fraction, conductivity, latent heat and heat capacity of the
// layers a+1..n (snow from the snow record, soil from the cell's record);
// the conductivities through memo when one is given. With
// top_conductivity_only the conductivity of layer a+1 alone, all that the
// heat step count needs; the deeper positions keep what they held.
void layer_properties(const hydraulic_context& ctx, const heat_factors& factors,
                      const heat_parameters& p, int soil_type, int above_first,
                      const soil_column& col, const heat_column& h,
                      conductivity_memo* memo = nullptr, bool top_conductivity_only = false);

// One heat step of dt seconds: properties, then the explicit scheme (method
// below 11, with limits when limit is set) or the implicit one. exchange
// and water_flux feed the implicit scheme from method 12.
void heat_step(const hydraulic_context& ctx, const heat_factors& factors,
               const heat_parameters& p, int soil_type, int above_first, double dt,
               const heat_boundary& b, const soil_column& col, const heat_column& h,
               const_column_view exchange, const_column_view water_flux, bool limit = true);

// The scheme of heat_step alone, on properties already in h.
void advance_heat(int n, const heat_parameters& p, int above_first, double dt,
                  const heat_boundary& b, const soil_column& col, const heat_column& h,
                  const_column_view exchange, const_column_view water_flux, bool limit = true);

// Freezing threshold of layer l of a record: -10 j / N with j the first
// table index >= 1 whose relative liquid saturation is at most se (N when
// none is).
double freezing_threshold(const SoilRecord& record, int layer, double se);

// Elevation of the deepest thaw front relative to the surface [m, <= 0]:
// between
// layers l and l+1 with T_{l+1} <= T_f,l < T_l the straight line through
// the mid-point temperatures reaches T_f,l; a thawed bottom layer over a
// lower boundary at or below its T_f puts the front at the column's bottom.
// 0 when no layer is thawed over a frozen one. threshold holds T_f (1..n),
// z the elevations of the layer bottoms (z[0] the surface).
double thaw_depth(int n, const_column_view temperature, const_column_view threshold,
                  const_column_view z, double lower);

// Summed thickness of the frozen layers l >= g whose upper boundary lies
// deeper below the surface than the thaw front (thaw as from thaw_depth).
double frozen_in_groundwater(int n, int g, double thaw, const_column_view temperature,
                             const_column_view threshold, const_column_view z,
                             const_column_view thickness);

}  // namespace heat
