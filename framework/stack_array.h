// Multi-layer grids ("stacks") and the header of their files.
//
// A `stack_array` holds a value per cell and level: rows first..last,
// columns 1..ncols, levels 0..nlev, addressed [row][column][level]. nlev is
// the number of the last level, so every cell holds nlev + 1 values. It is
// made by memory_handling::alloc_3d_matrix and frees itself.
//
// The `stack_header` of a stack file is twelve values, numbered 1 to 12, kept
// in the same header store of the model object as the header of a grid file
// (modelobject::grid_header):
//   1 stack_ncols  2 nrows  3 xll  4 yll  5 cs  6 nodata  7 cnt  8 min
//   9 max  10 sum  11 average  12 numlevels (nlev)
// Values 7 to 11 are written as 0.
#pragma once

#include <array>

#include "framework/memory_handling.h"

using stack_array = Matrix3D;

// Twelve header values at indices 1 to 12; index 0 is not used.
using stack_header = std::array<double, 13>;

// Keys of the ASCII stack header, at indices 1 to 12.
inline constexpr std::array<const char*, 13> kStackHeaderKeys = {
    "",    "stack_ncols", "nrows", "xll", "yll",     "cs",       "nodata",
    "cnt", "min",         "max",   "sum", "average", "numlevels"};
