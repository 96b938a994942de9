// Thaw depth of permafrost under a cell by a Stefan-type law: while the
// cell is snow-free its snow-free days grow and the thaw depth is
// coefficient * sqrt(snow-free days); a snow cover that lasts long enough
// refreezes the ground (days and depth back to 0).
#pragma once

#include <algorithm>
#include <cmath>

namespace snow {

struct permafrost_cell {
  double snow_free_days = 0;   // d
  double snow_cover_days = 0;  // d
  double thaw_depth = 0;       // m
  double root_depth = 0;       // m, limited by the thaw depth
};

// One step of steps_per_day per day: swe (mm) up to max_swe_snow_free counts
// as snow-free; min_cover_days of snow cover reset the thaw; coefficient in
// m per sqrt(day).
inline void permafrost_thaw_step(permafrost_cell& cell, double swe, double coefficient,
                                 double max_swe_snow_free, double min_cover_days,
                                 double steps_per_day) {
  if (swe <= max_swe_snow_free) {
    cell.snow_cover_days = 0;
    cell.snow_free_days += 1.0 / steps_per_day;
    if (cell.snow_free_days > 0) cell.thaw_depth = coefficient * std::sqrt(cell.snow_free_days);
  } else {
    cell.snow_cover_days += 1.0 / steps_per_day;
    if (cell.snow_cover_days >= min_cover_days) {
      cell.snow_free_days = 0;
      cell.thaw_depth = 0;
    }
  }
  cell.root_depth = std::min(cell.root_depth, cell.thaw_depth);
}

}  // namespace snow
