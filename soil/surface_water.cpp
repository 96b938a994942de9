// Pond and overflow after the iteration; column storage (see the header).
#include "soil/surface_water.h"

// Caps the water left at the surface at the pond capacity and turns the excess back into a rate by
// dividing by f; column storage is summed in metres of water, then scaled to millimetres.
pond_split pond_after_step(double max_pond, double rise_at_surface, double input_rate,
                           double surface_flux, double f) {
  pond_split out;
  const double left = (rise_at_surface + input_rate + surface_flux) * f;
  if (left > max_pond) {
    out.pond = max_pond;
    out.runoff = (left - max_pond) / f;
  } else {
    out.pond = left;
  }
  return out;
}

double column_storage_mm(const soil_column& col, int first, int last) {
  double sum = 0;
  for (int l = first; l <= last; ++l) sum += col.theta[l] * col.thickness[l];
  return 1000.0 * sum;
}
