// Soil temperature pre-spin-up of one cell: degree days and mean air
// temperatures gathered step by step over the meteorological period, and
// the initial temperature profile derived from them at its end with the
// temperature at the top of permafrost (TTOP, snow_layers.h) and the
// geothermal gradient.
//
// A day closes with the step that ends at midnight: its mean adds to the
// thawing degree days when it is 0 C or above, else its negation to the
// freezing degree days.
#pragma once

#include "parameters/soil_record.h"
#include "soil/soil_column_view.h"

namespace prespinup {

inline constexpr double kMinutesPerYear = 525960.0;   // 365.25 days
inline constexpr double kGeothermalFlux = 0.06;       // W/m2 without a heat-flux grid

// The sums of one cell.
struct cell_sums {
  double freezing_degree_days = 0;
  double thawing_degree_days = 0;
  double daily = 0;   // sum of the air temperatures of the current day
  double annual = 0;  // sum of the air temperatures of all steps
};

// True when the step that starts at hour:minute and lasts step_hours ends
// at midnight.
bool closes_day(long long hour, long long minute, double step_hours);

// Adds one step's air temperature; with closes set, the day's mean over
// steps_of_day steps enters the degree days and the day restarts.
void add_step(cell_sums& s, double air, bool closes, int steps_of_day);

// Years of the period from its step count and step length [min].
double period_years(long long steps, double step_minutes);

// The period holds at least one whole day's worth of steps and a step:
// otherwise no profile can be derived (the caller warns and keeps the
// profile that the first step would set).
bool period_usable(long long steps, double years);

struct profile_inputs {
  const SoilRecord* soil = nullptr;
  int n = 0;
  const double* theta = nullptr;  // levels 1..n
  const double* z = nullptr;      // levels 0..n: surface, then the layer bottoms [m]
  double mean_air = 0;            // mean air temperature of the period [C]
  double thawing_degree_days = 0, freezing_degree_days = 0;
  double years = 1;
  double n_thawing = 1, n_freezing = 1;  // resolved n-factors of the cell
  double lam_water = 0.5562, lam_ice = 2.33;
  double heat_flux = kGeothermalFlux;  // W/m2 from below
};

// Conductivity of layer l at content theta (Johansen's form with air
// term), with ice or with water in the pores.
double layer_conductivity(const SoilRecord& soil, int l, double theta, double lam_pore);

// Index k of the first layer at which the summed thickness reaches 1 m (n
// when the column is shallower) and the representative layer max(1, k/3).
int representative_layer(const SoilRecord& soil, int n, int* k_out = nullptr);

// The profile into temperature levels 0..n; returns TTOP.
double profile(const profile_inputs& in, double* temperature);

}  // namespace prespinup
