// The owned cells of a model object: its strip, row extents, zone grid and
// the owner grid of the domain decomposition.
#include "framework/owned_cells.h"

#include "framework/grid_pool.h"
#include "framework/modelobject.h"

owned_cells modelobject::cells_of_process() {
  if (mpi_regions_grid == nullptr && grid_pool != nullptr) {
    const int i = find_grid("MPIRegions", false);
    if (i > 0) mpi_regions_grid = grid_pool[i].grid;
  }
  double** zone = grid_pool != nullptr ? grid_pool[1].grid : nullptr;
  return owned_cells(first_row, last_row, nrows, ncols, row_extents, zone, mpi_regions_grid, rank,
                     nodata);
}
