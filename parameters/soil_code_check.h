// The soil-type grid against the soil table, and the soil parameter grids of
// the TOPMODEL program.
//
// check_and_replace_soil_codes: every cell of the domain (zone value above
// nodata) must name, by its value truncated to an integer, the code of a
// soil type of the table; otherwise FATAL "... soil type <value> in grid
// <file> (<identifier>) is not present in the control file ..." and code 32.
// Then every cell whose truncated value is a table code (domain or not)
// becomes the position 1..n of that soil type, so 7.9 becomes the position
// of code 7. The replacement reads an unchanged copy, so a code equal to
// another soil type's position is not replaced twice; with a code listed
// twice the later position wins.
//
// fill_soil_parameter_grid: one of the three grids from the soil types at
// the positions the checked grid holds (a position outside 1..n gives
// nodata):
//   available_soil_moisture  FCap x root depth of land-use layer 1 x 10 (mm)
//                            where the zone value is above nodata
//   hydraulic_conductivity   ksat_topmodel where the zone value is not nodata
//   fillable_porosity        0.01 x mSB where the zone value is not nodata
// and nodata elsewhere.
#pragma once

#include <functional>
#include <string>

#include "framework/error_codes.h"

class DiagStream;
struct SoilRecord;

struct soil_grid_view {
  double** soil = nullptr;  // the soil-type grid, rows first_row..last_row
  double** zone = nullptr;  // the zone grid over the same rows
  int first_row = 1;
  int last_row = 0;
  int ncols = 0;
  double nodata = -9999;
  const SoilRecord* table = nullptr;  // entries 0..count
  int count = 0;
};

// Throws 32.
void check_and_replace_soil_codes(DiagStream& log, const soil_grid_view& view,
                                  const std::string& file_name, const std::string& identifier);

enum class soil_parameter { available_soil_moisture, hydraulic_conductivity, fillable_porosity };

// Root depth (m) of land-use layer 1 in a cell.
using root_depth_function = std::function<double(int row, int col)>;

// The file name of a grid derived from the soil-type grid: the file name cut
// before the last "." of its last path component, plus suffix ("../out/soil"
// gives "../out/soil" + suffix, "soil.asc" gives "soil" + suffix).
std::string soil_grid_file_name(const std::string& file_name, const char* suffix);

// Fills rows first_row..last_row of out; root_depth is asked only for the
// available soil moisture.
void fill_soil_parameter_grid(soil_parameter which, double** out, const soil_grid_view& view,
                              const root_depth_function& root_depth);
