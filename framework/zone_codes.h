// Zone codes of the zone grids: every ranking of zones (subbasins, soil
// zones) takes a cell's code the same way and reports a bad one alike.
#pragma once

#include <string_view>

class DiagStream;

// Highest zone code a zone grid may hold.
inline constexpr int kHighestZoneCode = 32767;
// Error code of a zone code outside 0..kHighestZoneCode.
inline constexpr int kInvalidZoneCodeError = 3;

// The zone code of a cell value: its integer part (fractional codes count
// toward zero), or -1 for the nodata value. A code outside 0..kHighestZoneCode
// writes "FATAL: invalid zone code in <file>!" (when diag is given) and
// throws kInvalidZoneCodeError.
int zone_code_of(double value, double nodata, std::string_view file_name, DiagStream* diag);
