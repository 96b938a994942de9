/*
 * Turns grid cell values into range-checked zone codes and words the likely cause when a subbasin
 * code list ends too early; the two functions share no state.
 */
#include "framework/zone_codes.h"

#include <cmath>
#include <string>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"

int zone_code_of(double value, double nodata, std::string_view file_name, DiagStream* diag) {
  if (value == nodata) return -1;
  // Cutting before the range check lets -0.5 pass as 0 and 32767.9 as 32767.
  const double whole = std::trunc(value);
  // The negated form also rejects NaN; checking before the cast matters because converting a
  // double beyond int's range is undefined.
  if (!(whole >= 0 && whole <= kHighestZoneCode)) {
    if (diag != nullptr) {
      *diag << "FATAL: invalid zone code in " << std::string(file_name)
            << "!\n (codes has to be between 0 and " << kHighestZoneCode << ")!" << DiagStream::kEndEntry;
    }
    throw err::kInvalidZoneCode;
  }
  return static_cast<int>(whole);
}

std::string missing_code_cause(int code, int last_listed, int largest, const std::string& list) {
  // With last_listed 5 and largest 8, code 7 returns empty, while 3, 5 or 9 gets the explanation.
  if (code >= 1 && code <= largest && code > last_listed) return "";
  return "code " + std::to_string(largest) + " is missing from the code list of " + list +
         ": the list has to run up to the largest subbasin code, " + std::to_string(largest) +
         (last_listed > 0 ? ", but it stops at " + std::to_string(last_listed) : std::string()) +
         (code < 0 ? ", and what follows it is no code"
                   : ", and the reader took " + std::to_string(code) + " from what follows it");
}
