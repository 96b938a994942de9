// Regions and region weights of the cell geometry, for the regional superposition
// of the meteorological interpolation.
//
// Reads "[region_transition_distance]" (one value, metres) from the control
// file and the pool grid "regression_regions" (region code of every cell,
// codes 1..32767, at most 30 regions); without that grid every zone cell is
// region 1 ("regression_regions" is made, zone-grid name + ".intern.r1").
// Registers, after the region grid's file name (write code 0, written once):
// "regression_weights1" (.intern.w1), with 2 or more regions
// "regression_regions2" (.intern.r2) and "regression_weights2" (.intern.w2),
// with 3 or more "regression_regions3" (.intern.r3) and
// "regression_weights3" (.intern.w3).
//
// Every zone cell gets its own region and up to two other regions that lie
// within the transition distance, with weights that sum to 1: the own
// weight falls from 1 (other regions beyond the distance) to 0.5 (another
// region next door), so that fields blended with these weights do not jump at
// region borders.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "control/cell_geometry.h"
#include "framework/agreed_step.h"
#include "framework/comm/comm.h"
#include "framework/decomposition_types.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"

// One region of the ranking (index 1..count; entry 0 is no region).
struct region_record {
  // The default initialisers make an untouched record all zeros, which is what entry 0 of the
  // table relies on.
  std::int32_t centre_row = 0;  // integer part of mean_row
  std::int32_t centre_col = 0;  // integer part of mean_col
  // Holds the running sum of row numbers while rank_regions counts cells; it is a mean only after
  // the division at the end of the ranking.
  double mean_row = 0;          // mean row number of the region's cells
  double mean_col = 0;          // mean column number of the region's cells
  // Stored as a double, so that broadcast_region_ranking can send it in one array with the two
  // means.
  double cell_count = 0;
};

namespace {

// Left open on purpose: take_free_index appends the pool index and the caller's tail.
constexpr const char* kNoFreeGrid = "FATAL: no free grid found in memory (at position ";

}  // namespace

std::array<double, 5> cell_geometry::get_region_record(int region_rank) const {
  // Before a ranking, or for a rank outside 0..region_count, the answer is five zeros. Rank 0
  // passes the check but reads the empty entry 0, so it gives zeros as well.
  if (!region_table_ || region_rank < 0 || region_rank > region_count) return {};
  const region_record& r = region_table_[static_cast<std::size_t>(region_rank)];
  return {static_cast<double>(r.centre_row), static_cast<double>(r.centre_col), r.mean_row,
          r.mean_col, r.cell_count};
}

// ---------------------------------------------------------------------------
// The whole preparation

void cell_geometry::MakeRegionWeightGrids() {
  // Drops the results of an earlier call. region_ranks and region_records are plain pointers into
  // region_code_index_ and region_table_, so they must be nulled together with those containers.
  region_count = 0;
  highest_region_code = 0;
  region_code_index_.clear();
  region_table_.reset();
  region_ranks = nullptr;
  region_records = nullptr;
  region_grid_index_.fill(0);
  weight_grid_index_.fill(0);
  region_grid_.fill(nullptr);
  weight_grid_.fill(nullptr);
  transition_distance_ = 0;

  std::int64_t first = 0;
  std::int64_t last = 0;
  // On process 0 this is the whole model, which the ranking and the weight search need because
  // they run only there.
  local_rows(first, last);
  double** zone = zone_grid_rows();

  int regions_index = find_grid("regression_regions", false);
  if (regions_index == 0) {
    regions_index = take_free_index(kNoFreeGrid, ")\n");
    double** grid = register_made_grid(region_grid_storage_[1], regions_index,
                                       intern_file_name(1, "r1"), "regression_regions", first,
                                       last);
    for (std::int64_t r = first; r <= last; ++r) {
      // With a single code everywhere the ranking finds at most one region, so only
      // "regression_weights1" is made and every zone cell gets weight 1.
      for (int c = 1; c <= ncols; ++c) grid[r][c] = zone[r][c] != nodata ? 1.0 : nodata;
    }
  }
  region_grid_index_[1] = regions_index;
  // Taken from the pool, so a given grid and one made above are handled alike from here on. Slot 0
  // of the level arrays stays unused.
  region_grid_[1] = grid_pool[regions_index].grid;

  if (!control_file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name);
  }
  // A missing section or a bad value may throw; the control file is closed before the exception
  // travels on.
  try {
    find_section("[region_transition_distance]", true);
    read_value(transition_distance_, "transition distance (if or if not using a region grid) ");
  } catch (...) {
    control_file.close();
    throw;
  }
  // The end-of-file state of a search is no closing failure.
  control_file.rewind();
  if (!control_file.close()) {
    ::fatal(*log, err::kControlFileClose, "error closing ", control_file_name);
  }

  // Must come before any level is made: region_count decides how many grids are registered, and
  // the ranking is handed to every process so that all of them register the same ones.
  rank_regions(regions_index);

  // Allocates and registers one grid of a level over the local rows, named after the region grid.
  // Levels that are not made keep a null pointer, which generate_region_weights does not touch
  // because it tests the region count first.
  auto make_level = [&](std::array<int, 4>& indices, std::array<double**, 4>& grids,
                        std::array<Matrix, 4>& storage, int level, const char* identifier,
                        const char* suffix, const char* tail) {
    indices[level] = take_free_index(kNoFreeGrid, tail);
    grids[level] = register_made_grid(storage[level], indices[level],
                                      intern_file_name(regions_index, suffix), identifier, first,
                                      last);
  };
  make_level(weight_grid_index_, weight_grid_, weight_grid_storage_, 1, "regression_weights1", "w1",
             ")");
  if (region_count >= 2) {
    make_level(region_grid_index_, region_grid_, region_grid_storage_, 2, "regression_regions2",
               "r2", ")");
    make_level(weight_grid_index_, weight_grid_, weight_grid_storage_, 2, "regression_weights2",
               "w2", ")");
  }
  if (region_count >= 3) {
    make_level(region_grid_index_, region_grid_, region_grid_storage_, 3, "regression_regions3",
               "r3", ")");
    make_level(weight_grid_index_, weight_grid_, weight_grid_storage_, 3, "regression_weights3",
               "w3", ")");
  }

  generate_region_weights();

  // One region gives only the first weight grid, two give three grids, and three or more give
  // five, since levels stop at 3.
  std::vector<std::pair<int, double**>> written = {{weight_grid_index_[1], weight_grid_[1]}};
  for (int level = 2; level <= std::min(region_count, 3); ++level) {
    written.emplace_back(region_grid_index_[level], region_grid_[level]);
    written.emplace_back(weight_grid_index_[level], weight_grid_[level]);
  }
  for (const auto& [index, grid] : written) {
    // Only process 0 has filled these grids, so the rows are distributed and the halos exchanged
    // before the write. Every process must run through the list in the same order.
    MPIScatterGrid(index, grid);
    MPIExchangeHalo(index, grid);
    write_once(index);
  }
}

// ---------------------------------------------------------------------------
// Ranking

void cell_geometry::rank_regions(int region_index) {
  run_agreed(size > 1, [&] {
    // The other processes leave the body at once; they get their results from
    // broadcast_region_ranking below.
    if (rank != 0) return;
    double** regions = grid_pool[region_index].grid;
    const std::string& file = grid_pool[region_index].file_name;
    double** zone = zone_grid_rows();
    *log << "ranking regions from " << file << " for " << name << DiagStream::kEndEntry;
    int count = 0;
    int highest = 0;
    // One slot for every permitted code, with 0 meaning not seen yet. A repeated code is thus
    // recognised by one lookup.
    std::vector<int> index(static_cast<std::size_t>(kMaxRegionCode) + 1, 0);
    // The dummy entry at 0 lets ranks start at 1.
    std::vector<int> code_of_rank(1, 0);

    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (zone[r][c] == nodata) continue;
        // Codes count by their integer part: 3.7 belongs to region 3.
        const double code_value = std::trunc(regions[r][c]);
        // Written as a negated range test so that NaN is rejected too, before the value is cast
        // and used as an index.
        if (!(code_value >= 1 && code_value <= kMaxRegionCode)) {
          ::fatal(*log, err::kRegionCode, "invalid region code in ", file,
                "!\n (codes has to be between 1 and ", kMaxRegionCode, ")!\n");
        }
        const int code = static_cast<int>(code_value);
        if (index[static_cast<std::size_t>(code)] != 0) continue;
        ++count;
        if (count > kMaxRegions) {
          ::fatal(*log, err::kTooManyRegions, "too much zones in ", file, ", (max. ", kMaxRegions,
                ")!\n");
        }
        highest = std::max(highest, code);
        // A provisional rank in order of first appearance; the sort below replaces it.
        index[static_cast<std::size_t>(code)] = count;
        code_of_rank.push_back(code);
      }
    }

    // Ranks follow the codes in ascending order.
    for (int pass = 1; pass < count; ++pass) {
      // Bubble sort that keeps the code index in step. Codes met as 7, 3, 5 become 3, 7, 5 and
      // then 3, 5, 7 in the first pass, leaving index[3] = 1, index[5] = 2 and index[7] = 3; the
      // second pass swaps nothing and ends the loop.
      bool swapped = false;
      for (int j = 2; j <= count; ++j) {
        int& a = code_of_rank[static_cast<std::size_t>(j - 1)];
        int& b = code_of_rank[static_cast<std::size_t>(j)];
        if (a <= b) continue;
        std::swap(a, b);
        // a and b are references into code_of_rank, so after the swap a is the smaller code, at
        // position j - 1.
        index[static_cast<std::size_t>(a)] = j - 1;
        index[static_cast<std::size_t>(b)] = j;
        swapped = true;
      }
      if (!swapped) break;
    }

    region_count = count;
    highest_region_code = highest;
    // Cut to codes 0..highest. Only codes up to highest_region_code may be looked up in
    // region_ranks afterwards.
    region_code_index_.assign(index.begin(), index.begin() + highest + 1);
    region_table_.reset(new region_record[static_cast<std::size_t>(count) + 1]());
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (zone[r][c] == nodata || regions[r][c] == nodata) continue;
        // The cast drops the fraction just as the truncation above did, and the first loop has
        // already checked the code of every zone cell, so the lookup stays in range.
        region_record& rec =
            region_table_[static_cast<std::size_t>(index[static_cast<std::size_t>(regions[r][c])])];
        rec.mean_row += r;
        rec.mean_col += c;
        rec.cell_count += 1;
      }
    }
    for (int k = 1; k <= count; ++k) {
      region_record& rec = region_table_[static_cast<std::size_t>(k)];
      if (rec.cell_count > 0) {
        rec.mean_row /= rec.cell_count;
        rec.mean_col /= rec.cell_count;
      }
      // The conversion truncates: cells in rows 2, 3 and 5 have mean row 3.33 and centre row 3.
      rec.centre_row = static_cast<std::int32_t>(rec.mean_row);
      rec.centre_col = static_cast<std::int32_t>(rec.mean_col);
    }
  });
  broadcast_region_ranking();
  // Both pointers refer to storage owned by this object and hold until the next ranking or reset.
  region_ranks = region_code_index_.empty() ? nullptr : region_code_index_.data();
  region_records = region_table_.get();
}

void cell_geometry::broadcast_region_ranking() {
  if (size <= 1) return;
  comm::barrier();
  // The two counts go first because the receivers size their code index and region table from
  // them.
  std::int32_t counts[2] = {region_count, highest_region_code};
  comm::broadcast(counts, 2, 0);
  region_count = counts[0];
  highest_region_code = counts[1];
  comm::barrier();
  if (rank != 0) region_code_index_.assign(static_cast<std::size_t>(highest_region_code) + 1, 0);
  comm::barrier();
  comm::broadcast(region_code_index_.data(), highest_region_code + 1, 0);
  comm::barrier();
  // Entry 0 is sent along, so the table has the same layout on every process.
  const std::size_t n = static_cast<std::size_t>(region_count) + 1;
  if (rank != 0) region_table_.reset(new region_record[n]());
  // Records are split into an integer and a floating-point array for the broadcasts. Receivers
  // pack zeros here, which the broadcast then overwrites.
  std::vector<std::int32_t> centres(2 * n);
  std::vector<double> values(3 * n);
  for (std::size_t k = 0; k < n; ++k) {
    centres[2 * k] = region_table_[k].centre_row;
    centres[2 * k + 1] = region_table_[k].centre_col;
    values[3 * k] = region_table_[k].mean_row;
    values[3 * k + 1] = region_table_[k].mean_col;
    values[3 * k + 2] = region_table_[k].cell_count;
  }
  comm::broadcast(centres.data(), static_cast<std::int64_t>(centres.size()), 0);
  comm::broadcast(values.data(), static_cast<std::int64_t>(values.size()), 0);
  for (std::size_t k = 0; k < n; ++k) {
    // Filled in declaration order: a field added to region_record or moved within it has to be
    // changed here and in the packing loop as well.
    region_table_[k] = {centres[2 * k], centres[2 * k + 1], values[3 * k], values[3 * k + 1],
                       values[3 * k + 2]};
  }
}

// ---------------------------------------------------------------------------
// Weights

void cell_geometry::generate_region_weights() {
  if (rank != 0) return;
  *log << "generating region weight grids" << DiagStream::kEndEntry;
  double g = transition_distance_;
  // Later steps divide by g, so a distance of zero or less becomes a tiny positive one. With cells
  // of 100 it gives g = 0.0001 and a reach of 0, so no other region is found and the own weight is
  // 1.
  if (g <= 0) {
    g = 0.01;
    transition_distance_ = 0.01;
  }
  // From here on g is the distance in cells, like every row and column difference below.
  g /= cellsize;

  double** zone = zone_grid_rows();
  double** R1 = region_grid_[1];
  double** R2 = region_grid_[2];
  double** R3 = region_grid_[3];
  double** W1 = weight_grid_[1];
  double** W2 = weight_grid_[2];
  double** W3 = weight_grid_[3];
  const int n = region_count;

  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      // Clears codes outside the zone over the whole grid first, because the search around a cell
      // also looks at rows that the main loop has not reached yet. This changes the pool's region
      // grid itself.
      if (!(zone[r][c] > nodata)) R1[r][c] = nodata;
    }
  }

  // Search reach in whole cells, bounded by the grid (a huge distance must
  // not overflow the cell arithmetic).
  const int reach = g >= nrows ? nrows : static_cast<int>(g);
  // Regions are compared by their codes (integer parts), as they are ranked.
  auto code_at = [&](int row, int col) { return std::trunc(R1[row][col]); };

  for (int j = 1; j <= nrows; ++j) {
    const int first_col = row_extents != nullptr ? row_extents[j].first_col : 1;
    const int last_col = row_extents != nullptr ? row_extents[j].last_col : ncols;
    for (int k = std::max(first_col, 1); k <= last_col; ++k) {
      if (!(zone[j][k] > nodata)) {
        R1[j][k] = W1[j][k] = nodata;
        if (n >= 2) R2[j][k] = W2[j][k] = nodata;
        if (n >= 3) R3[j][k] = W3[j][k] = nodata;
        continue;
      }
      // During the search these three hold distances in cells, with g standing for nothing nearer
      // found; they are turned into weights only afterwards.
      double w1 = g;
      double w2 = g;
      double w3 = g;
      // Region codes start at 1, so 0 can mean that no such region was found.
      double r2 = 0;
      double r3 = 0;
      int p2_col = k;
      int p2_row = j;
      int p3_col = k;
      int p3_row = j;

      if (n >= 2) {
        const double own = code_at(j, k);
        for (int i = std::max(1, j - reach); i <= std::min(nrows, j + reach); ++i) {
          const int dr = j - i;
          // Half the width of the search circle in this row. With g = 2.5, the own row reaches 2
          // columns to each side and a row 2 away reaches sqrt(6.25 - 4) = 1.5, cut to 1.
          const double half = std::sqrt(std::max(0.0, g * g - static_cast<double>(dr) * dr));
          const int h = half >= ncols ? ncols : static_cast<int>(half);
          for (int col = std::max(1, k - h); col <= std::min(ncols, k + h); ++col) {
            if (!(R1[i][col] > nodata)) continue;
            const double J = code_at(i, col);
            if (J == own) continue;
            const double dc = k - col;
            // Distances are cut to whole cells, so a diagonal neighbour (1.41) counts as 1, the
            // same as a direct one.
            const double N = std::trunc(std::sqrt(dc * dc + static_cast<double>(dr) * dr));
            if (r2 == 0) r2 = J;
            if (J == r2) {
              if (w1 >= N) {
                w1 = N;
                w2 = N;
                p2_col = col;
                p2_row = i;
              }
            } else {
              if (r3 == 0) r3 = J;
              if (J == r3) {
                if (w3 >= N) {
                  w3 = N;
                  p3_col = col;
                  p3_row = i;
                }
              } else if (w3 > w2) {
                // A fourth region replaces the farther of the two others.
                if (w3 > N) {
                  r3 = J;
                  w3 = N;
                  p3_col = col;
                  p3_row = i;
                }
              } else if (w2 > N) {
                r2 = J;
                w2 = N;
                p2_col = col;
                p2_row = i;
              }
            }
          }
        }
      }

      if (n <= 1) {
        w1 = 1;
      } else {
        // A linear ramp from the distance to the other region. With g = 10, a distance of 1 gives
        // 0.55, 5 gives 0.75, and the start value g, meaning none found, gives 1.
        w1 = std::clamp(w1 / (2 * g) + 0.5, 0.5, 1.0);
        if (n == 2) {
          w2 = 1 - w1;
        } else if (r3 > 0) {
          // With two other regions in reach the ramp value is discarded and all three weights come
          // from inverse distances, using the exact distances to the remembered cells instead of
          // the truncated ones.
          const double d2 = std::hypot(k - p2_col, j - p2_row);
          const double d3 = std::hypot(k - p3_col, j - p3_row);
          // The own region has no distance of its own, so it gets one that shrinks as the others
          // move away, which raises its weight.
          double a = g - std::min(d2, d3);
          double b = g + d2;
          double c = g + d3;
          // Takes its argument by reference: a value that is not positive is replaced by 1, and
          // the minimum m below sees the replacement.
          auto inverse = [](double& v) {
            if (v > 0) return 1 / v;
            v = 1;
            return 1.0;
          };
          const double fa = inverse(a);
          const double fb = inverse(b);
          const double fc = inverse(c);
          const double m = std::min({a, b, c});
          // m / g lies between 0 and 1, so q runs from 0.4 to 0.9. The amount q * s taken off each
          // inverse is at most 0.45 / g, while fa is at least 1 / g, so the sum used as divisor
          // stays positive.
          const double q = 0.9 - 0.5 * std::cos(m / g * 1.5707963);
          const double s = 1 / (2 * g);
          const double v1 = std::max(0.0, fa - q * s);
          const double v2 = std::max(0.0, fb - q * s);
          const double v3 = std::max(0.0, fc - q * s);
          // Example with g = 10, d2 = 2, d3 = 6: a, b, c are 8, 12, 16, q is about 0.745, and the
          // weights come out near 0.55, 0.29 and 0.16.
          w1 = v1 / (v1 + v2 + v3);
          w2 = v2 / (v1 + v2 + v3);
          if (w1 + w2 > 1) w2 = 1 - w1;
          // Taken as the remainder so that the three add up to 1; the line before keeps round-off
          // from making it negative.
          w3 = 1 - w1 - w2;
        } else {
          // Three or more regions exist, but at most one other lies within reach. Without any, w1
          // is already 1 and both other weights are 0.
          w3 = 0;
          w2 = r2 > 0 ? 1 - w1 : 0;
        }
      }

      W1[j][k] = w1;
      if (n >= 2) {
        // A zone cell without a second region gets code 0 with weight 0, not nodata; the same
        // holds for the third level.
        R2[j][k] = r2;
        W2[j][k] = w2;
      }
      if (n >= 3) {
        R3[j][k] = r3;
        W3[j][k] = w3;
      }
    }
    *log << ".";
  }
  *log << DiagStream::kEndEntry;
}
