// The options of reading a grid file onto the model grid
// (modelobject::read_grid).
#pragma once

// How modelobject::read_grid reads a grid; name only what differs from the
// defaults, e.g. read_grid(name, grid, {.fill_code = 1, .verbose = true}).
struct read_grid_options {
  // 0 leaves holes; 1 and 2 fill them (from neighbours with `neighbours`);
  // any other value leaves holes but, like 1 and 2, reads the grid whole on
  // process 0.
  int fill_code = 0;
  // Allocate the matrix here (cells preset to nodata); otherwise the
  // caller's matrix is filled and must hold the rows read.
  bool allocate = true;
  // Log "reading <file> for <module>..." and the hole filling.
  bool verbose = false;
  // The value of holes not filled from neighbours.
  double default_value = 0;
  // Fill holes from neighbouring cells (fill code 1) and report each.
  bool neighbours = false;
  // Process 0 reads the whole grid and keeps it after scattering the strips.
  bool keep_whole = false;
  // Called by process 0 alone: no broadcast, barrier, scatter or halo.
  bool local = false;
  // Each strip gets one halo row above and below where the grid has one.
  bool halo = false;
  // The grid is a warm start's state, which a run wrote: the refusal of a
  // basin cell that is not finite (every grid read gets it) calls it a
  // state grid; otherwise an input grid.
  bool state = false;
  // The caller refuses a basin cell that is not finite itself, with a
  // message of its own (the terrain grid); the reader does not look.
  bool cells_checked_by_caller = false;
};
