// Example submodel: cell storages drained by a reservoir law; see
// example_storage.h.
#include "support/example_storage.h"

#include <algorithm>
#include <cmath>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/owned_cells.h"

example_storage::example_storage(const ModuleContext& context)
    : submodel(context, "example_storage") {
  if (is_active() == 0) return;

  // The rest of the section, in the order of its lines.
  int method = 0;
  read_value(method, "method of example_storage");
  read_value(recession_, "recession constant of example_storage");
  read_value(storage_write_code_, "write code of example_storage");
  close_control_file();
  if (method != static_cast<int>(storage_method::linear) &&
      method != static_cast<int>(storage_method::quadratic)) {
    ::fatal(*log, kControlFileError, "unknown method ", method,
            " in [example_storage] (1 linear, 2 quadratic)");
  }
  method_ = static_cast<storage_method>(method);
  if (recession_ < 0) {
    ::fatal(*log, kControlFileError, "negative recession constant ", recession_,
            " in [example_storage]");
  }

  // Inputs are looked up once; a missing one is fatal (33).
  input_ = grid_pool[get_grid("example_input")].grid;

  // Own grids over the strip and its halo rows: 0 at owned cells, nodata
  // elsewhere.
  const int first = std::max(first_row - 1, 1);
  const int last = std::min(last_row + 1, nrows);
  for (Matrix* m : {&storage_, &outflow_}) {
    *m = matrix(first, last, 1, ncols, nrows);
    for (int r = first; r <= last; ++r) std::fill((*m)[r] + 1, (*m)[r] + ncols + 1, nodata);
  }
  cells_of_process().for_each([&](int r, int c) { storage_[r][c] = outflow_[r][c] = 0; });

  // Each registration takes the lowest free index and returns it.
  storage_index_ = register_grid({.identifier = "example_storage",
                                  .file_name = "example_storage.asc",
                                  .grid = storage_.rows(),
                                  .write_code = storage_write_code_,
                                  .first_row = first,
                                  .last_row = last});
  outflow_index_ = register_grid({.identifier = "example_outflow",
                                  .file_name = "example_outflow.asc",
                                  .grid = outflow_.rows(),
                                  .write_code = 10,
                                  .first_row = first,
                                  .last_row = last});
}

double example_storage::drain(storage_method method, double k, double storage, double hours) {
  switch (method) {
    case storage_method::linear: return storage * std::exp(-k * hours);
    case storage_method::quadratic: return storage / (1 + k * storage * hours);
  }
  return storage;
}

void example_storage::step(const time_stamp& t) {
  if (is_active() == 0) return;
  set_current_time(t.minute, t.hour, t.day, t.month, t.year);
  const double hours = get_time_step() / 60;
  const owned_cells cells = cells_of_process();
  // Each cell is written only by the thread that computes it.
  cells.parallel_for_each([&](int r, int c) {
    const double filled = storage_[r][c] + input_[r][c] * hours;
    storage_[r][c] = drain(method_, recession_, filled, hours);
    outflow_[r][c] = filled - storage_[r][c];
  });
  total_outflow_ = cells.parallel_sum([&](int r, int c) { return outflow_[r][c]; });
  output_grid(storage_index_, 1, false);
  output_grid(outflow_index_, 1, false);
}

void example_storage::release() {
  if (storage_index_ > 0) release_grid(storage_index_);
  if (outflow_index_ > 0) release_grid(outflow_index_);
  storage_index_ = outflow_index_ = 0;
  submodel::release();
}
