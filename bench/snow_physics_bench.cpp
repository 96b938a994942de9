// Speed of the snow cell physics on one core: the energy-balance cell
// routine (melt and refreeze regimes, wet and dry packs, hourly and daily
// steps) and the canopy energy-balance solve, each over a table of typical
// states, cycled. Prints calls per second. An optional first argument scales
// the number of calls (default 1).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "snow/snow_cell.h"
#include "snow/snow_physics.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One starting state of the energy-balance benchmark. The air temperature stands apart from the
// forcing because the timed loop hands it over in the SnowStepPart.
struct CellCase {
  snow::SnowStepParameters params;
  snow::SnowCellForcing forcing;
  snow::SnowPack pack;
  double air_temperature;
};

// Builds the full cross product of the four lists: 2 steps x 6 temperatures x 3 humidities x 2
// liquid contents = 72 states. The step is the outermost loop, so the first 36 states are hourly
// and the last 36 daily.
std::vector<CellCase> cell_cases() {
  std::vector<CellCase> cases;
  const double temperatures[] = {-15.0, -6.0, -1.5, 0.5, 3.0, 8.0};
  const double humidities[] = {0.35, 0.7, 0.95};
  const double liquids[] = {0.0, 2.0};
  const double steps[] = {60.0, 1440.0};
  for (const double step : steps) {
    for (const double t : temperatures) {
      for (const double rh : humidities) {
        for (const double liquid : liquids) {
          CellCase c;
          c.params.method = snow::SnowMethod::kEnergyBalance;
          c.params.step_minutes = step;
          c.params.t0r = 0.5;
          c.params.transzone = 1.0;
          // Only the three temperatures below zero bring water input; at 0.5 and above the pack
          // gets none.
          c.forcing.water_input = t < 0.0 ? 0.4 : 0.0;
          c.forcing.wind_speed = 2.5;
          c.forcing.relative_humidity = rh;
          c.forcing.cloudiness = 0.4;
          // The radiation figure goes with the step length, 250 for 60 minutes and 3500 for 1440.
          // The exact comparison holds because step is copied unchanged from the literals above.
          c.forcing.shortwave_radiation = step == 60.0 ? 250.0 : 3500.0;
          c.forcing.albedo = 0.75;
          c.forcing.elevation = 1200.0;
          c.pack.solid = 80.0;
          c.pack.liquid = liquid;
          c.pack.snow_temperature = 268.0;
          c.pack.surface_temperature = 266.0;
          c.air_temperature = t;
          cases.push_back(c);
        }
      }
    }
  }
  return cases;
}

// Crosses 5 temperatures, 3 shortwave values and 3 leaf area indices into 45 states.
std::vector<snow::CanopySnowState> canopy_cases() {
  std::vector<snow::CanopySnowState> cases;
  const double temperatures[] = {258.0, 266.0, 271.0, 274.0, 280.0};
  const double shortwaves[] = {0.0, 120.0, 450.0};
  const double lais[] = {1.0, 3.0, 6.0};
  for (const double t : temperatures) {
    for (const double sw : shortwaves) {
      for (const double lai : lais) {
        snow::CanopySnowState s;
        s.air_temperature = t;
        s.daily_mean_temperature = t - 1.0;
        s.relative_humidity = 75.0;
        s.precipitation = 1.0;
        // The precipitation of 1.0 falls wholly as one phase: 258, 266 and 271 give snowfall 1 and
        // rainfall 0, while 274 and 280 give the reverse.
        s.snowfall = t < 273.0 ? 1.0 : 0.0;
        s.rainfall = 1.0 - s.snowfall;
        s.shortwave_radiation = sw;
        s.wind_speed = 3.0;
        s.cloudiness = 0.5;
        s.leaf_area_index = lai;
        s.snow_load_start = 3.0;
        // Runs here so that its cost stays out of the timed loop. The fields set below come after
        // it, so the solve starts from these values whatever the step left in them.
        snow::canopy_snow_step(s);
        s.shortwave_above = sw;
        s.surface_temperature = 268.0;
        s.canopy_temperature = s.air_temperature + 0.5;
        s.canopy_temperature_previous = s.air_temperature + 0.5;
        cases.push_back(s);
      }
    }
  }
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;

  const std::vector<CellCase> cells = cell_cases();
  const long cell_calls = static_cast<long>(4e6 * scale);
  // Collects results from both loops and is printed at the end, so the optimiser cannot drop the
  // calls as unused.
  double sink = 0.0;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < cell_calls; ++i) {
    const CellCase& c = cells[static_cast<std::size_t>(i) % cells.size()];
    // A fresh copy per call keeps the table state unchanged, so every cycle repeats the same
    // regimes. The copy is part of the measured time.
    snow::SnowPack pack = c.pack;
    snow::SnowInputSplit split;
    snow::SnowStepPart part;
    part.air_temperature = c.air_temperature;
    sink += snow::accumulate_and_melt(c.params, c.forcing, pack, split, part, nullptr);
    sink += pack.surface_temperature;
  }
  const double cell_seconds = seconds_since(start);

  const std::vector<snow::CanopySnowState> canopies = canopy_cases();
  const long canopy_calls = static_cast<long>(1e6 * scale);
  // Restarted after the table is built, which keeps canopy_cases out of the canopy figure.
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < canopy_calls; ++i) {
    snow::CanopySnowState s = canopies[static_cast<std::size_t>(i) % canopies.size()];
    snow::solve_canopy_energy_balance(s);
    sink += s.canopy_temperature;
  }
  const double canopy_seconds = seconds_since(start);

  std::printf("energy-balance cell routine: %ld calls over %zu states, %.3g calls/s\n", cell_calls,
              cells.size(), cell_calls / cell_seconds);
  std::printf("canopy energy-balance solve: %ld calls over %zu states, %.3g calls/s\n",
              canopy_calls, canopies.size(), canopy_calls / canopy_seconds);
  std::printf("(checksum %.6g)\n", sink);
  return 0;
}
