// Surface routing: the loop over the owned cells that its passes share.
#pragma once

#include "framework/owned_cells.h"

namespace surface_routing {

// f(row, col) for the owned cells: shared among the threads on strips large
// enough to repay the start of a parallel region (a pass runs up to thousands
// of times per model step), else on the calling thread. Every cell writes
// only to itself, so the results do not depend on the choice.
template <typename F>
void each_cell(const owned_cells& cells, int ncols, F&& f) {
  const long long size = static_cast<long long>(cells.last_row() - cells.first_row() + 1) * ncols;
  if (size < 16384) {
    cells.for_each(f);
  } else {
    cells.parallel_for_each(f);
  }
}

}  // namespace surface_routing
