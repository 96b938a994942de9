// The soil code check and the soil parameter grids (see the header).
#include "parameters/soil_code_check.h"

#include <cmath>
#include <unordered_map>
#include <vector>

#include "framework/diag_stream.h"
#include "parameters/soil_record.h"

namespace {

// The integer part of a grid value; false for values that have none.
bool truncated_code(double value, long long& code) {
  // The test is negated because every comparison with NaN is false. The bound also keeps the cast
  // below within the range of long long.
  if (!(std::fabs(value) < 9.0e15)) return false;  // NaN, infinite, or beyond exact integers
  // The cast cuts toward zero, so 7.9 gives 7 and -0.5 gives 0.
  code = static_cast<long long>(value);
  return true;
}

// Code -> position 1..count; a code listed twice maps to its later position.
std::unordered_map<long long, int> positions_of(const soil_grid_view& view) {
  // Entry 0 of the table is no soil type and stays out of the map.
  std::unordered_map<long long, int> positions;
  for (int i = 1; i <= view.count; ++i) positions[view.table[i].code] = i;
  return positions;
}

}  // namespace

// Works in two passes. The first only reads, and fatal throws at the first unknown code, so a grid
// that fails the check is left unchanged. The second replaces codes and can therefore rely on
// every domain cell having a position.
void check_and_replace_soil_codes(DiagStream& log, const soil_grid_view& view,
                                  const std::string& file_name, const std::string& identifier) {
  const std::unordered_map<long long, int> positions = positions_of(view);
  log << "1.: checking soil type codes" << DiagStream::kEndEntry;
  for (int r = view.first_row; r <= view.last_row; ++r) {
    for (int c = 1; c <= view.ncols; ++c) {
      // Cells outside the domain may hold anything; the negated test also skips a NaN zone value.
      if (!(view.zone[r][c] > view.nodata)) continue;
      const double value = view.soil[r][c];
      long long code = 0;
      if (truncated_code(value, code) && positions.count(code) != 0) continue;
      fatal(log, err::kSoilCode,
            "\n-----------------------------------------------------------------------\n",
            "soil type ", value, " in grid ", file_name, " (", identifier, ")\n",
            "is not present in the control file \n",
            "-----------------------------------------------------------------------\n\n");
    }
  }

  log << "2.:replacing soil type codes " << file_name << DiagStream::kEndEntry;
  for (int i = 1; i <= view.count; ++i) {
    if (view.table[i].code != i) {
      log << view.table[i].code << " replaced by " << i << " ..." << DiagStream::kEndEntry;
    }
  }
  // Every value is mapped from the unchanged grid value, so the replacement
  // needs no copy of the grid.
  for (int r = view.first_row; r <= view.last_row; ++r) {
    for (int c = 1; c <= view.ncols; ++c) {
      long long code = 0;
      if (!truncated_code(view.soil[r][c], code)) continue;
      const auto found = positions.find(code);
      // With the codes 7, 3, 1 in the table, a cell of 7 becomes 1 and a cell of 1 becomes 3. Each
      // cell is looked up once, so the new 1 is not mapped again. Cells without a table code keep
      // their value.
      if (found != positions.end()) view.soil[r][c] = found->second;
    }
  }
}

std::string soil_grid_file_name(const std::string& file_name, const char* suffix) {
  const std::size_t slash = file_name.find_last_of('/');
  const std::size_t dot = file_name.find_last_of('.');
  // A dot before the last slash belongs to a directory: "run.1/soil" has no extension and is not
  // cut.
  const bool has_extension =
      dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_extension ? file_name.substr(0, dot) : file_name) + suffix;
}

void fill_soil_parameter_grid(soil_parameter which, double** out, const soil_grid_view& view,
                              const root_depth_function& root_depth) {
  const double nodata = view.nodata;
  for (int r = view.first_row; r <= view.last_row; ++r) {
    for (int c = 1; c <= view.ncols; ++c) {
      const double zone = view.zone[r][c];
      const bool inside = which == soil_parameter::available_soil_moisture ? zone > nodata
                                                                           : zone != nodata;
      const double position = view.soil[r][c];
      // With 5 soil types, 5.9 still selects entry 5 and 6.0 gives nodata. NaN fails the range
      // test too, so the cast and the table access below stay in bounds.
      if (!inside || !(position >= 1 && position < view.count + 1.0)) {
        out[r][c] = nodata;
        continue;
      }
      const SoilRecord& soil = view.table[static_cast<int>(position)];
      switch (which) {
        case soil_parameter::available_soil_moisture: {
          const double depth = root_depth(r, c);
          // FCap is a percentage and the depth is in metres: 25 with a root depth of 1.2 m gives
          // 300 mm.
          out[r][c] = depth == nodata ? nodata : soil.FCap * depth * 10.0;
          break;
        }
        case soil_parameter::hydraulic_conductivity:
          out[r][c] = soil.ksat_topmodel;
          break;
        case soil_parameter::fillable_porosity:
          out[r][c] = 0.01 * soil.mSB;
          break;
      }
    }
  }
}
