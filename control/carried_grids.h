// The standard and variable grids a warm start carries: grids that one part
// of a split run writes at its end (write code 3) and the next part reads
// from its file (read code 1) as the state it goes on from.
#pragma once

#include <string_view>

// True for the identifier of such a grid: the land-use, phenology and
// evapotranspiration grids (per land-use layer k: root_depthk,
// vegetation_coverage_degreek, leaf_area_indexk, SurfaceCanopyResistancek,
// SurfaceIntercepResistancek, RoughnessLengthk, VegetationStartk,
// VegetationStopk, VegetationDurationk, SumOfForcingUnitsk, Pheno_startk,
// SumOfChillingUnitsk, FStar_ForcingThresholdk; once: albedo,
// SurfaceEvaporationResistance, SSDTemp, TemperatureAVG,
// StartDayOfLeaveFall, TemperatureMOVAVG7), the water of the surface
// routing (SurfStorSiltingUp), the glacier grids (GlacierizedCells,
// GlacierCodes) and TOPMODEL's storage grids (soil_storage_old,
// soil_storage, available_soil_moisture). A layer number is written as
// std::to_string writes it: digits, the first not 0.
// The set-up reads such a grid as a state (read_grid_options::state): a
// cell that is not finite is refused, for a run writes none.
bool is_carried_grid(std::string_view identifier);
