#include "control/carried_grids.h"

#include <algorithm>
#include <array>

namespace {

// Grids of which a run has one.
constexpr std::array<std::string_view, 12> kSingle = {
    "albedo", "SurfaceEvaporationResistance", "SSDTemp", "TemperatureAVG",
    "StartDayOfLeaveFall", "TemperatureMOVAVG7", "SurfStorSiltingUp", "GlacierizedCells",
    "GlacierCodes", "soil_storage_old", "soil_storage", "available_soil_moisture"};

// Grids of which a run has one per land-use layer: the name is followed by
// the layer's number.
constexpr std::array<std::string_view, 13> kPerLayer = {
    "root_depth", "vegetation_coverage_degree", "leaf_area_index", "SurfaceCanopyResistance",
    "SurfaceIntercepResistance", "RoughnessLength", "VegetationStart", "VegetationStop",
    "VegetationDuration", "SumOfForcingUnits", "Pheno_start", "SumOfChillingUnits",
    "FStar_ForcingThreshold"};

bool is_layer_number(std::string_view text) {
  if (text.empty() || text.front() == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_carried_grid(std::string_view identifier) {
  if (std::find(kSingle.begin(), kSingle.end(), identifier) != kSingle.end()) return true;
  return std::any_of(kPerLayer.begin(), kPerLayer.end(), [&](std::string_view name) {
    return identifier.size() > name.size() && identifier.substr(0, name.size()) == name &&
           is_layer_number(identifier.substr(name.size()));
  });
}
