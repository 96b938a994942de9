// Heat transfer of the Richards soil model: the identifiers of its heat
// grids and stacks (read by the storage section and the solver dumps as
// well) and the set-up state that the heat part keeps between steps.
#pragma once

#include <array>
#include <vector>

#include "soil/column_solver.h"
#include "soil/heat_primitives.h"

namespace soil_heat_names {
// Grids of other modules.
inline constexpr const char* kAirTemperature = "temperature";
inline constexpr const char* kLowerHeatFlux = "HeatFlux_Lower_Boundary_Condition";
inline constexpr const char* kColmationFrozen = "gw_1_colmation_frozen";
inline constexpr const char* kColmationUnfrozen = "gw_1_colmation_unfrozen";
inline constexpr const char* kColmation = "gw_kolmation_1";
// Grids and stacks of the soil model.
inline constexpr const char* kLowerBoundary = "T_Lower_Boundary_Condition";
inline constexpr const char* kTemperatureStack = "Soil_Temperature_Stack";
inline constexpr const char* kLiquidStack = "Soil_SE_Stack";
inline constexpr const char* kThawDepth = "ThawDepthTMod";
inline constexpr const char* kFrozenInGroundwater = "frozenSoilInGroundwater";
// Work grids of the soil-temperature pre-spin-up.
inline constexpr const char* kFreezingDegreeDays = "FreezingDegreeDays";
inline constexpr const char* kThawingDegreeDays = "thawingDegreeDays";
inline constexpr const char* kDailyTemperature = "DailyTemperature";
inline constexpr const char* kAnnualTemperature = "AnnualTemperature";
}  // namespace soil_heat_names

// What the heat part of the soil model keeps. Grids [row][col] and stacks
// [row][col][level 0..n] are borrowed from the grid pool.
struct soil_heat_state {
  // The soil temperatures of a cold start wait for the first step's air
  // temperature (or the pre-spin-up) to get their profile.
  bool profile_pending = false;
  heat::heat_factors factors;                    // built once at set-up
  std::vector<std::vector<double>> thresholds;   // freezing threshold per type and layer
  std::vector<double> nf_of_day;                 // per land-use record, of the sub-step's day
  column_solver::column_heat binding;            // what the solver gets
  // The explicit scheme's implicit fallback of the last pass; reported
  // once per run.
  column_solver::heat_fallback fallback;
  bool fallback_reported = false;
  double** air = nullptr;
  double** lower = nullptr;
  double** heat_flux_below = nullptr;
  double** colmation = nullptr;
  double** colmation_frozen = nullptr;
  double** colmation_unfrozen = nullptr;
  double*** temperature = nullptr;
  double*** liquid = nullptr;
  double** thaw_depth = nullptr;
  double** frozen_in_gw = nullptr;

  // Pre-spin-up: steps of the current day and of the whole period, and the
  // four work grids (freezing and thawing degree days, daily and annual
  // sums); created flags mark the grids the soil model made itself.
  int steps_of_day = 0;
  long long steps = 0;
  bool prespinup_started = false;
  std::array<double**, 4> work{};
  std::array<int, 4> work_index{};
  std::array<bool, 4> work_created{};
  std::vector<Matrix> work_storage;
};
