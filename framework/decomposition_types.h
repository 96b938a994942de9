// Records that describe which cells of the grid a process works on.
#pragma once

#include <cstdint>

// Per grid row the first and last column that hold a zone value; (0, -1) for
// a row without one. Tables of it have rows + 1 entries (entry 0 is no row).
// Every cell loop runs over its strip rows and, in each row, over this range.
struct row_extent {
  std::int32_t first_col = 0;
  std::int32_t last_col = -1;
};

// One piece of a row exchanged with a neighbouring process: the row, its
// first column, the number of consecutive columns and the peer process.
struct halo_segment {
  std::int32_t row = 0;
  std::int32_t first_col = 0;
  std::int32_t count = 0;
  std::int32_t peer = 0;
};
