#include "control/carried_grids.h"

#include <algorithm>
#include <array>

#include "parameters/landuse_parameter_grids.h"

namespace {

// Grids of which a run has one.
constexpr std::array<std::string_view, 12> kSingle = {
    "albedo", "SurfaceEvaporationResistance", "SSDTemp", "TemperatureAVG",
    "StartDayOfLeaveFall", "TemperatureMOVAVG7", "SurfStorSiltingUp", "GlacierizedCells",
    "GlacierCodes", "soil_storage_old", "soil_storage", "available_soil_moisture"};

bool is_layer_number(std::string_view text) {
  if (text.empty() || text.front() == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_carried_grid(std::string_view identifier) {
  if (std::find(kSingle.begin(), kSingle.end(), identifier) != kSingle.end()) return true;
  // The land-use grids of each layer: every one but the stack of per-cell
  // fix points, which is kept in a stack file of its own.
  using grids = LanduseParameterGrids;
  for (int g = grids::kRootDepth; g < grids::kStartTimes; ++g) {
    const std::string_view name = grids::layer_grid_name(static_cast<grids::layer_grid>(g));
    if (identifier.starts_with(name) && is_layer_number(identifier.substr(name.size()))) return true;
  }
  return false;
}
