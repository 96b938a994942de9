// Snow accumulation and melt of one cell: how the water input of a weighted
// part of a model step splits into snowfall and rain, how both enter the
// snow pack, and how much of the pack melts by the cell's snow method
// (index formulas or a point energy balance); refreezing of liquid water
// (methods 3 and 4 and the energy-balance methods), sublimation and the snow
// and surface temperatures of the energy-balance methods; and the
// bookkeeping of the soil model's snow layer stack of the cell.
//
// The snow model binds its grids to these routines: per step it fills one
// `SnowStepParameters`; per cell it fills a `SnowCellForcing` from its input
// grids, a `SnowPack` from its state grids (or the on-glacier grids), a
// `SnowInputSplit` for the cell's snowfall and rain, and, when the soil
// model keeps snow layers, a `SnowLayerColumn` over the cell's columns of
// the soil model's snow stacks. `accumulate_and_melt_step` runs the one
// (step of at most 720 minutes) or two (night and day) weighted parts of a
// step; `accumulate_and_melt` is one part.
//
// Units: air temperature in °C, snow and surface temperatures in K, water in
// mm (= kg/m²), wind in m/s, vapour pressure in hPa, relative humidity as a
// fraction 0..1, shortwave radiation as its grid (energy per m² and step in
// Wh, converted with 60 / step minutes), long-wave radiation and energy
// balance in W/m², elevation in m.
//
// The water input itself is never changed here: the deposition-index
// methods report the rise of the input in `SnowInputSplit::deposition`, which
// the caller adds to its input grid once after the step's parts. None of
// these routines allocates, makes a virtual call or reports an error.
#pragma once

#include <span>

#include "snow/snow_physics.h"

namespace snow {

// Snow methods as the control file numbers them.
enum class SnowMethod {
  kDegreeDay = 1,                        // degree-day factor (temperature index)
  kTemperatureWind = 2,                  // temperature and wind melt factors
  kRainOnSnow = 3,                       // rain-on-snow formula, seasonal factor when dry; refreezing
  kRainOnSnowVapourPressure = 4,         // as 3 with the vapour-pressure grid; refreezing
  kEnergyBalance = 5,                    // point energy balance of the pack
  kEnergyBalanceSlides = 6,              // energy balance, snow slides
  kEnergyBalanceDepositionSlides = 7,    // energy balance, deposition index, slides
  kDegreeDaySlides = 8,                  // degree-day factor, slides
  kDegreeDayDepositionSlides = 9,        // degree-day factor, deposition index, slides
  kDegreeDayDeposition = 10,             // degree-day factor, deposition index
  kEnergyBalanceDeposition = 11,         // energy balance, deposition index
  kTemperatureWindSlides = 12,           // temperature and wind factors, slides
  kTemperatureWindDeposition = 13,       // temperature and wind factors, deposition index
  kTemperatureWindDepositionSlides = 14, // temperature and wind factors, deposition index, slides
};

inline constexpr SnowMethod kAllSnowMethods[] = {
    SnowMethod::kDegreeDay,
    SnowMethod::kTemperatureWind,
    SnowMethod::kRainOnSnow,
    SnowMethod::kRainOnSnowVapourPressure,
    SnowMethod::kEnergyBalance,
    SnowMethod::kEnergyBalanceSlides,
    SnowMethod::kEnergyBalanceDepositionSlides,
    SnowMethod::kDegreeDaySlides,
    SnowMethod::kDegreeDayDepositionSlides,
    SnowMethod::kDegreeDayDeposition,
    SnowMethod::kEnergyBalanceDeposition,
    SnowMethod::kTemperatureWindSlides,
    SnowMethod::kTemperatureWindDeposition,
    SnowMethod::kTemperatureWindDepositionSlides,
};

bool is_energy_balance_method(SnowMethod m);
bool uses_deposition_index(SnowMethod m);
bool uses_slides(SnowMethod m);
bool uses_wind(SnowMethod m);

// The per-layer settings of the soil model's snow layers (index 1 = top
// layer .. layers; index 0 unused).
struct SnowLayerProperties {
  int layers = 0;
  std::span<const double> max_thickness;     // m
  std::span<const double> new_snow_density;  // kg/m³
};

// Values that are the same for every cell in the step.
struct SnowStepParameters {
  SnowMethod method = SnowMethod::kDegreeDay;
  double t0r = 0.0;            // rain/snow threshold, °C
  double transzone = 0.0;      // half-width of the transition zone, K
  double t0 = 0.0;             // melt threshold, °C
  double crfr = 0.0;           // refreezing coefficient
  double degree_day_factor = 0.0;        // mm/(K d), of the day
  double temperature_melt_factor = 0.0;  // mm/(K d), of the day
  double wind_melt_factor = 0.0;         // mm/(K d m/s), of the day
  double seasonal_melt_factor = 0.0;     // mm/(K d), of the day
  double step_minutes = 60.0;            // spd = 1440 / step_minutes
  double lwin_corr = 1.0;
  double lwout_corr = 1.0;
  double energy_balance_scaling = 1.0;
  bool heat_transfer = false;   // the soil model runs heat transfer
  bool snow_layers = false;     // the soil model keeps snow layers
  double fresh_snow_temperature_offset = 0.0;  // K
  SnowLayerProperties layer_properties;
};

// Inputs of one cell for the step.
struct SnowCellForcing {
  double water_input = 0.0;      // mm in the step, as read before the step
  double wind_speed = 0.0;       // m/s
  double vapour_pressure = 0.0;  // hPa (method 4)
  bool has_radiation_correction = false;
  double radiation_correction = 0.0;  // factor (method 3)
  double deposition_index = 0.0;      // deposition methods
  // Open water: lake model on, lake code > 0 and ponding > 0, or a cell of
  // a lake the routing holds; the whole input is rain.
  bool open_water = false;
  // Energy-balance methods.
  double relative_humidity = 0.0;     // 0..1
  double cloudiness = 0.0;            // 0..1
  double shortwave_radiation = 0.0;   // as its grid (Wh/m² per step)
  double albedo = 0.0;                // snow albedo
  double elevation = 0.0;             // m
  bool has_surface_temperature = false;
  double surface_temperature = 0.0;   // prescribed: °C below 100, else K
  bool has_canopy_longwave = false;
  double canopy_longwave = 0.0;       // W/m² below the canopy
};

// One snow pack of the cell (the cell's, or its glacierized part's).
struct SnowPack {
  double solid = 0.0;                // mm
  double liquid = 0.0;               // mm
  double total = 0.0;                // mm, solid + liquid (output)
  double snow_temperature = 0.0;     // K (energy balance)
  double surface_temperature = 0.0;  // K (energy balance)
  double snow_evaporation = 0.0;     // mm, a loss when positive (energy balance)
  double energy_balance = 0.0;       // W/m² (energy balance)
};

// Snowfall and rain of the cell in the step: the weighted sums that the
// pack received (written by the main part, read by the glacierized part),
// and the rise of the water input by the deposition index.
struct SnowInputSplit {
  double snow_fraction = 0.0;  // mm
  double rain_fraction = 0.0;  // mm
  double deposition = 0.0;     // mm
};

// The cell's columns of the soil model's snow stacks (levels 0..layers) and
// its `upperIndexSnow` value. `temperature` is null without heat transfer.
struct SnowLayerColumn {
  double* solid = nullptr;
  double* liquid = nullptr;
  double* thickness = nullptr;
  double* density = nullptr;
  double* temperature = nullptr;
  double* upper_index = nullptr;
};

// One weighted part of the step.
struct SnowStepPart {
  double air_temperature = 0.0;  // °C
  double weight = 1.0;
  double canopy_unload = 0.0;    // mm of snow unloaded from the canopy in the step
  bool glacier_part = false;     // the glacierized part of a glacier cell
};

// Accumulation and melt of one weighted part: returns the potential melt of
// the part in mm, already weighted (0 without melt). Snowfall and rain go
// into `pack`, and for the main part into `split`; `layers` is null unless
// the soil model keeps snow layers.
double accumulate_and_melt(const SnowStepParameters& p, const SnowCellForcing& f,
                           SnowPack& pack, SnowInputSplit& split, const SnowStepPart& part,
                           const SnowLayerColumn* layers);

// The step's parts: one call with weight 1 for steps of at most 720
// minutes, else a night call (night temperature, night fraction) and a day
// call (air temperature, day fraction). For the main part `split` is reset
// first. Returns the summed melt.
double accumulate_and_melt_step(const SnowStepParameters& p, const SnowCellForcing& f,
                                SnowPack& pack, SnowInputSplit& split, double air_temperature,
                                double night_temperature, double night_fraction,
                                double day_fraction, double canopy_unload, bool glacier_part,
                                const SnowLayerColumn* layers);

// Adds weight * amount (amount >= 0) to the column from layer
// min(layers, upper index) upward, or removes it (amount < 0) from the upper
// index downward; level 0 of the solid column becomes the sum of the layers
// and the upper index the uppermost occupied layer. Liquid water of emptied
// layers is collected in level 0 of the liquid column.
void update_snow_layer_stack(const SnowLayerColumn& column, const SnowLayerProperties& props,
                             bool heat_transfer, double fresh_snow_temperature_offset,
                             double weight, double amount, double air_temperature_c);

// --- Energy-balance formulas (exposed for tests and benchmarks) ---------------

// Saturation vapour pressure (hPa, T in °C) over water and over ice.
double eb_saturation_pressure_water(double temperature_c);
double eb_saturation_pressure_ice(double temperature_c);

// Wet-bulb temperature (°C) from the air temperature (°C), the vapour
// pressure of the air (hPa) and the elevation (m): at most 15 steps from a
// start between dew point and air temperature. Dry air starts from the
// dew-point limit -272.62 °C.
double eb_wet_bulb(double temperature_c, double vapour_pressure, double elevation);

}  // namespace snow
