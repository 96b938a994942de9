// Zone codes of the zone grids: every ranking of zones (subbasins, soil
// zones) takes a cell's code the same way and reports a bad one alike.
#pragma once

#include <string>
#include <string_view>

#include "framework/error_codes.h"

class DiagStream;

// Highest zone code a zone grid may hold.
inline constexpr int kHighestZoneCode = 32767;
// Old name of err::kInvalidZoneCode, still used by the default set-up.
inline constexpr int kInvalidZoneCodeError = err::kInvalidZoneCode;

// The zone code of a cell value: its integer part (fractional codes count
// toward zero), or -1 for the nodata value. A code outside 0..kHighestZoneCode
// writes "FATAL: invalid zone code in <file>!" (when diag is given) and
// throws err::kInvalidZoneCode.
int zone_code_of(double value, double nodata, std::string_view file_name, DiagStream* diag);

// The cause behind a code of a subbasin code list that is no subbasin code
// (empty when the code may simply be a wrong one): a list must run up to the
// largest subbasin code, and a list that ends before it on its line makes
// the reader go on into the next line, so that a code below the last one
// listed (last_listed, 0 before the first), or above the largest, comes from
// there. The cause names the code missing from the list. A negative code
// stands for what follows being no number at all (the reader stopped there
// before it reached the largest code).
std::string missing_code_cause(int code, int last_listed, int largest, const std::string& list);
