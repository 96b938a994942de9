#include "framework/zone_codes.h"

#include <cmath>
#include <string>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"

int zone_code_of(double value, double nodata, std::string_view file_name, DiagStream* diag) {
  if (value == nodata) return -1;
  const double whole = std::trunc(value);
  if (!(whole >= 0 && whole <= kHighestZoneCode)) {
    if (diag != nullptr) {
      *diag << "FATAL: invalid zone code in " << std::string(file_name)
            << "!\n (codes has to be between 0 and " << kHighestZoneCode << ")!" << DiagStream::kEndEntry;
    }
    throw err::kInvalidZoneCode;
  }
  return static_cast<int>(whole);
}
