// State of the in-order re-infiltration exchange of the soil model
// (row0_exchange.cpp).
//
// With river interaction 2 or more the cells of each river link are computed
// one after another, in one pass of one thread, by the process that handles
// the link, although the cells may lie in the strips of several processes.
// Every process therefore has a pseudo row: row 0 of every per-cell array of
// the exchange list holds one pseudo cell per cell of the links it handles
// (pseudo cell m, counted from 0 along the links in their order, in column
// m + 1, since columns start at 1). Before each solver pass the owners' cell
// states are copied into the pseudo cells and row 0 is mapped onto the row
// above the strip, which the solver computes as its first row; afterwards
// the pseudo cells go back to their owners.
#pragma once

#include <memory>
#include <vector>

#include "framework/decomposition_types.h"

struct row0_exchange_state {
  // A stack of the exchange list with its highest level.
  struct stack_ref {
    double*** table = nullptr;
    int levels = 0;  // levels 0..levels are exchanged
  };

  int values_per_cell = 0;  // V, agreed by all processes
  int pseudo_cells = 0;     // n of this process
  // The exchange list: every existing per-cell array and stack, in order.
  std::vector<double**> arrays;
  std::vector<stack_ref> stacks;
  // Row-0 blocks (owned; the arrays' tables point at them while they exist).
  std::vector<std::unique_ptr<double[]>> value_blocks;
  std::vector<std::unique_ptr<double*[]>> column_blocks;
  // One buffer per owner process (cells of my links in its strip) and per
  // requester process (cells of my strip in its links), indexed by process.
  std::vector<std::vector<double>> owner_buffers;
  std::vector<std::size_t> fill_offsets;
  std::vector<std::vector<double>> requester_buffers;
  // Rows of the row above the strip while the pseudo row is mapped there.
  std::vector<double*> saved_array_rows;
  std::vector<double**> saved_stack_rows;
  row_extent saved_extent;
  row_extent pseudo_extent;
  bool prepared = false;  // the row-0 blocks exist (this process has pseudo cells)
  bool mapped = false;    // the pseudo row is mapped above the strip
};
