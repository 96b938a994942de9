// Surface water of one soil column after the Richards iteration, and the
// water balance of a computed cell.
//
// pond_after_step splits what stays at the surface of a cell with ponding
// into the pond and its overflow. Only the water that did not infiltrate
// can stay: the pond after the step is P' = (rise + input + q0) f, with the
// rise of the table through the surface, the input rate that reached the
// surface (pond included) and the surface flux q0 (negative when water
// infiltrates), f the millimetre factor. Above the pond capacity the excess
// runs off. Bounding the input itself by the capacity would count the
// infiltrated water a second time.
#pragma once

#include "soil/soil_column_view.h"

struct pond_split {
  double pond = 0;    // pond content after the step [mm]
  double runoff = 0;  // overflow rate [m/s]
};
pond_split pond_after_step(double max_pond, double rise_at_surface, double input_rate,
                           double surface_flux, double f);

// Water stored in layers first..last of a column [mm].
double column_storage_mm(const soil_column& col, int first, int last);

// Water balance of a cell over a stretch of water steps, all in millimetres:
// input - direct runoff - interflow - drainage - real evapotranspiration -
// flux across the lower boundary (positive downward) - change of column
// storage - change of pond storage. Zero up to round-off when no content had
// to be clipped.
struct cell_balance {
  double input = 0;
  double direct_runoff = 0;
  double interflow = 0;
  double drainage = 0;
  double evapotranspiration = 0;
  double boundary_flux = 0;
  double storage_start = 0;
  double storage_end = 0;
  double pond_start = 0;
  double pond_end = 0;

  double residual() const {
    return input - direct_runoff - interflow - drainage - evapotranspiration - boundary_flux -
           (storage_end - storage_start) - (pond_end - pond_start);
  }
};
