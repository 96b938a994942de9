// Gravitational snow slides over the whole model grid (run on process 0):
// the order of the cells from the highest down, the largest deposition a
// cell takes by its slope, and one slide pass that releases a share of the
// pack on steep cells, passes it down to the neighbours of the same zone by
// the four slide fractions and deposits it where it comes to rest.
//
// Grids are addressed [row][column], rows 1..nrows, columns 1..ncols; a cell
// takes part when its zone value is not nodata. Water amounts in mm, slopes
// in degrees. The pass only moves snow: the sum over all cells of the packs
// (the ice-free pack times 1 - g plus the on-glacier pack times g) is the
// same before and after it.
#pragma once

#include <utility>
#include <vector>

namespace snow {

// Domain cells sorted by falling elevation; cells of equal elevation keep
// their row-by-row order.
std::vector<std::pair<int, int>> elevation_order(double** zone, double** elevation, int nrows,
                                                 int ncols, double nodata);

// The largest deposition of a cell: factor * (1 - slope / max_slope), 0
// where the slope is at least max_slope (tested first, so a max_slope of 0
// divides nothing) or the value would be negative.
double max_deposition_value(double slope, double max_slope, double factor);

struct slide_grids {
  int nrows = 0;
  int ncols = 0;
  double nodata = -9999;
  double** zone = nullptr;
  double** slope = nullptr;            // degrees
  double** fraction[5] = {};           // 1 north, 2 west, 3 east, 4 south
  double** max_deposition = nullptr;   // mm
  double** total = nullptr;            // pack: total, solid, liquid (mm)
  double** solid = nullptr;
  double** liquid = nullptr;
  double** input_mass = nullptr;       // outputs (mm)
  double** mobile_mass = nullptr;
  double** deposition = nullptr;
  // Glacierized cells: the glacier fraction g (clipped to 0..1) and the pack
  // on the glacier part (per unit area of that part). Without both the pass
  // moves the ice-free pack alone.
  double** glacier = nullptr;
  double** total_glacier = nullptr;
  double** solid_glacier = nullptr;
  double** liquid_glacier = nullptr;
};

struct slide_settings {
  double min_slide_slope = 30;  // degrees
  double slide_mass_frac = 0.01;
};

// One slide pass in the given order (elevation_order) and the deposition of
// what came to rest on the packs.
void slide_pass(const slide_grids& g, const slide_settings& s,
                const std::vector<std::pair<int, int>>& order);

}  // namespace snow
