/*
 * Brings a raster onto the model grid: tests whether it reaches the grid, resamples it bilinearly,
 * and replaces cells without data. The two extent predicates build on each other, since covering
 * requires overlapping, and require_resampling_coverage turns their answers into silence, a
 * warning or a throw. Resampling never rejects a misplaced raster but spreads its edge values, so
 * that check has to come first. Hole filling works on a whole grid addressed from 0, which
 * zero_based_view provides for a grid addressed from 1. No state is kept between calls.
 */
#include "framework/resampling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/printf_string.h"

namespace {

// Source index base + cells, clamped to [lo, hi]. The clamping is done on the
// double so that far-away points cannot overflow the integer.
int clamped_index(double base, double cells, int lo, int hi) {
  const double v = base + cells;
  // A NaN would pass through std::clamp and make the conversion to int undefined; infinities of
  // either sign also end at lo.
  if (!std::isfinite(v)) return lo;
  return static_cast<int>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

}  // namespace

void resample_bilinear(const double* const* source, int first_src_col, int last_src_col,
                       int first_src_row, int last_src_row, double src_xll, double src_yll,
                       double src_cell, double tgt_xll, double tgt_yll, double tgt_cell,
                       double** target, int first_tgt_col, int last_tgt_col, int first_tgt_row,
                       int last_tgt_row, const double* const* mask) {
  if (target == nullptr) return;
  // An unusable source does not end the call: the loops still run, so that every target cell gets
  // nodata or its mask value.
  const bool usable = source != nullptr && first_src_col <= last_src_col &&
                      first_src_row <= last_src_row && std::isfinite(src_cell) && src_cell > 0.0 &&
                      std::isfinite(src_xll) && std::isfinite(src_yll);
  const double f = src_cell;
  const int p = first_src_col, q = last_src_col;
  const int b = first_src_row, c = last_src_row;
  // Target rows from the bottom up, columns from west to east.
  for (int i = last_tgt_row; i >= first_tgt_row; --i) {
    double* out = target[i];
    if (out == nullptr) continue;
    const double* mask_row = mask != nullptr ? mask[i] : nullptr;
    // The last row lies at tgt_yll itself, without half a cell added, because targets are sampled
    // at their corners while source values sit at cell centres.
    const double y = tgt_yll + static_cast<double>(last_tgt_row - i) * tgt_cell;
    int lower = c, upper = c;
    double ty = 0.0;
    if (usable) {
      // u: the source row whose centre lies at or below y, u - 1 the row above.
      const double below = std::floor((y - (src_yll + f / 2.0)) / f);
      // Row numbers grow southwards, so steps up are subtracted from c. With f = 10, src_yll = 0,
      // c = 4 and y = 17, below is floor(12 / 10) = 1, lower is 3, upper is 2 and ty is (17 - 15)
      // / 10 = 0.2.
      lower = clamped_index(static_cast<double>(c), -below, b, c);
      upper = clamped_index(static_cast<double>(c) - 1.0, -below, b, c);
      ty = (y - (src_yll + (static_cast<double>(c - lower) + 0.5) * f)) / f;
      // Where the clamping made both rows the same the weights act on equal
      // values; bounding the offset keeps far-away points from cancelling
      // huge weights.
      ty = std::clamp(ty, 0.0, 1.0);
    }
    for (int j = first_tgt_col; j <= last_tgt_col; ++j) {
      // The mask is tested before the source, so a masked cell keeps the mask's own value even
      // when the source is unusable.
      if (mask_row != nullptr && mask_row[j] <= kResampleNodata) {
        out[j] = mask_row[j];
        continue;
      }
      if (!usable) {
        out[j] = kResampleNodata;
        continue;
      }
      const double x = tgt_xll + static_cast<double>(j - first_tgt_col) * tgt_cell;
      const double left_cells = std::floor((x - (src_xll + f / 2.0)) / f);
      // Both columns are clamped separately: west of the first centre left_cells is -1 or less and
      // both become p, beyond the last centre both become q.
      const int west = clamped_index(static_cast<double>(p), left_cells, p, q);
      const int east = clamped_index(static_cast<double>(p) + 1.0, left_cells, p, q);
      const double ll = source[lower][west];
      const double lr = source[lower][east];
      const double ul = source[upper][west];
      const double ur = source[upper][east];
      // One missing corner is enough, even if its weight would be 0, as for a sample lying exactly
      // on a source centre.
      if (ll <= kResampleNodata || lr <= kResampleNodata || ul <= kResampleNodata ||
          ur <= kResampleNodata) {
        out[j] = kResampleNodata;
        continue;
      }
      const double tx =
          std::clamp((x - (src_xll + (static_cast<double>(west - p) + 0.5) * f)) / f, 0.0, 1.0);
      // The four weights sum to 1. With tx = ty = 0.2 and ll, lr, ul, ur = 10, 20, 30, 40 the
      // result is 6.4 + 3.2 + 4.8 + 1.6 = 16.
      out[j] = (1.0 - tx) * (1.0 - ty) * ll + tx * (1.0 - ty) * lr + (1.0 - tx) * ty * ul +
               tx * ty * ur;
    }
  }
}

bool resampling_source_overlaps(int src_cols, int src_rows, double src_xll, double src_yll,
                                double src_cell, const GridGeometry& model) {
  if (src_cols <= 0 || src_rows <= 0 || !std::isfinite(src_cell) || src_cell <= 0.0 ||
      !std::isfinite(src_xll) || !std::isfinite(src_yll))
    return false;
  if (model.ncols <= 0 || model.nrows <= 0) return true;
  // Sample points of the model grid: the lower-left corners of its cells.
  const double mx0 = model.xllcorner;
  // The last sample point is one cell short of the model's edge: 10 columns of 100 from 0 end at
  // 900, so a raster starting at 950 does not overlap. Touching counts, as the comparisons include
  // equality.
  const double mx1 = model.xllcorner + (model.ncols - 1) * model.cellsize;
  const double my0 = model.yllcorner;
  const double my1 = model.yllcorner + (model.nrows - 1) * model.cellsize;
  const double sx1 = src_xll + src_cols * src_cell;
  const double sy1 = src_yll + src_rows * src_cell;
  return mx0 <= sx1 && src_xll <= mx1 && my0 <= sy1 && src_yll <= my1;
}

bool resampling_source_covers(int src_cols, int src_rows, double src_xll, double src_yll,
                              double src_cell, const GridGeometry& model) {
  if (!resampling_source_overlaps(src_cols, src_rows, src_xll, src_yll, src_cell, model)) {
    return false;
  }
  if (model.ncols <= 0 || model.nrows <= 0) return true;
  // Edges that differ by less than 1 % of a model cell count as equal.
  const double tolerance = 0.01 * model.cellsize;
  // Here whole cell areas count, not sample points: 10 columns of 100 from 0 need a raster
  // reaching 1000 less the tolerance of 1, so one ending at 999.5 still covers.
  return src_xll <= model.xllcorner + tolerance && src_yll <= model.yllcorner + tolerance &&
         src_xll + src_cols * src_cell >= model.xllcorner + model.ncols * model.cellsize - tolerance &&
         src_yll + src_rows * src_cell >= model.yllcorner + model.nrows * model.cellsize - tolerance;
}

void require_resampling_coverage(DiagStream& log, const std::string& path, int src_cols,
                                 int src_rows, double src_xll, double src_yll, double src_cell,
                                 const GridGeometry& model) {
  if (resampling_source_covers(src_cols, src_rows, src_xll, src_yll, src_cell, model)) return;
  // Not covering has two meanings, told apart here: a partial overlap only warns, while a miss or
  // a degenerate raster is fatal.
  const bool overlaps =
      resampling_source_overlaps(src_cols, src_rows, src_xll, src_yll, src_cell, model);
  log << (overlaps ? "WARNING: grid " : "FATAL: grid ") << path << " (" << src_cols
      << " columns, " << src_rows << " rows, lower-left corner " << src_xll << "/" << src_yll;
  if (overlaps) {
    log << ", upper-right corner " << src_xll + src_cols * src_cell << "/"
        << src_yll + src_rows * src_cell;
  }
  log << ", cell size " << src_cell << ") does not cover the model grid (lower-left corner "
      << model.xllcorner << "/" << model.yllcorner << ", upper-right corner "
      << model.xllcorner + model.ncols * model.cellsize << "/"
      << model.yllcorner + model.nrows * model.cellsize << ")";
  if (overlaps) {
    // The resampling carries the grid's edge values on beyond its extent.
    log << ": its edge values are used beyond its extent" << DiagStream::kEndEntry;
    return;
  }
  log << DiagStream::kEndEntry;
  throw err::kGridContent;
}

void fill_holes(DiagStream& log, double** grid, const double* const* reference,
                const GridGeometry& model, double file_nodata, int fill_code,
                double default_value, bool neighbours, bool verbose, const std::string& path) {
  // Returning here also keeps other fill codes from creating the plain log or converting the
  // file's nodata.
  if (fill_code != 1 && fill_code != 2) return;
  const int nrows = model.nrows, ncols = model.ncols;
  const double nm = model.nodata;
  if (verbose) log << "... " << path << " checking nodata values and replace" << DiagStream::kEndEntry;

  const std::string log_name = printf_string("modell_%d.log", comm::rank());
  std::ofstream plain_log(log_name, std::ios::app);
  if (!plain_log) {
    log << "FATAL: error opening log file " << log_name << DiagStream::kEndEntry;
    throw err::kLogFileOpen;
  }

  // The file's nodata becomes the model's; the copy receives the result.
  std::vector<double> copy(static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols));
  auto at = [ncols](std::vector<double>& v, int r, int col) -> double& {
    return v[static_cast<std::size_t>(r) * static_cast<std::size_t>(ncols) + col];
  };
  for (int r = 0; r < nrows; ++r) {
    for (int col = 0; col < ncols; ++col) {
      // This changes the caller's grid at once, and it stays changed even if no hole is found or a
      // later hole is fatal.
      if (grid[r][col] == file_nodata) grid[r][col] = nm;
      at(copy, r, col) = grid[r][col];
    }
  }
  auto inside = [&](int r, int col) { return reference == nullptr || reference[r][col] != nm; };

  // Triangle search: k rows above the hole down to k rows below, widening by
  // one column per side and row; the first cell with data wins. A value
  // that is not finite is no data (outside the basin it is no value; inside
  // the reader refuses it).
  auto find_neighbour = [&](int row, int col, double& value) {
    // For a hole at row 5, column 5, k = 1 visits row 4 column 5, row 5 columns 4 to 6, then row 6
    // columns 3 to 7, each from west to east. The hit need not be the nearest cell: row 6 column 3
    // is found before row 4 column 4, which waits for k = 2.
    for (int k = 1; k <= kHoleSearchRings; ++k) {
      for (int t = 0; t <= 2 * k; ++t) {
        const int r = row - k + t;
        if (r < 0 || r >= nrows) continue;
        for (int cc = std::max(0, col - t); cc <= std::min(ncols - 1, col + t); ++cc) {
          if (grid[r][cc] != nm && std::isfinite(grid[r][cc])) {
            value = grid[r][cc];
            return true;
          }
        }
      }
    }
    return false;
  };

  long holes = 0;
  for (int r = 0; r < nrows; ++r) {
    for (int col = 0; col < ncols; ++col) {
      // After the conversion above every cell without data holds the model's
      // nodata value, whatever the file's nodata value was.
      if (grid[r][col] != nm) {
        // Data outside the modelled area is dropped in the copy only, so the search can still use
        // it for holes near the border.
        if (!inside(r, col)) at(copy, r, col) = nm;
        continue;
      }
      if (!inside(r, col)) continue;
      ++holes;
      // Default values are counted but not reported cell by cell.
      if (fill_code == 2 || !neighbours) {
        at(copy, r, col) = default_value;
        continue;
      }
      double value = 0.0;
      if (!find_neighbour(r, col, value)) {
        log << "FATAL: In " << path << " is a too big hole at x/y = " << col + 1 << "/" << r + 1
            << "!" << DiagStream::kEndEntry;
        plain_log << printf_string("In %s is a too big hole at x/y = %d/%d\n!\n", path.c_str(),
                                 col + 1, r + 1);
        // The copy is discarded here, so none of the holes filled so far reaches the grid.
        throw err::kHoleTooBig;
      }
      // This is the model's nodata value, even where the file held a different one.
      const double old = grid[r][col];
      // Written to the copy, because the search reads grid: a filled value never serves as the
      // source for another hole, and the result does not depend on the scan order.
      at(copy, r, col) = value;
      log << "DEBUG: " << "y: " << r + 1 << " x: " << col + 1 << "in " << path << ": " << old
          << " replaced by " << value << DiagStream::kEndEntry;
      plain_log << printf_string("y: %d x: %d  in %s %lf replaced by %lf!\n", r + 1, col + 1,
                               path.c_str(), old, value);
    }
  }

  // Without a hole the copy is not taken over, so values outside the area then remain in the grid.
  if (holes > 0) {
    log << "DEBUG: In " << path << ": " << holes << " nodata values replaced!" << DiagStream::kEndEntry;
    plain_log << printf_string("in %s: %ld nodata values replaced!\n\n", path.c_str(), holes);
    for (int r = 0; r < nrows; ++r)
      for (int col = 0; col < ncols; ++col) grid[r][col] = at(copy, r, col);
  }
}

// The view borrows the rows and is valid only as long as they are; writing through it changes the
// grid. Zero or negative rows give an empty view.
std::vector<double*> zero_based_view(double* const* grid, int rows) {
  std::vector<double*> view(static_cast<std::size_t>(std::max(rows, 0)), nullptr);
  if (grid == nullptr) return view;
  for (int r = 0; r < rows; ++r) {
    // Null is tested before the shift by one column, so resample_bilinear still recognises such
    // rows and skips them; fill_holes needs every row present.
    if (grid[r + 1] != nullptr) view[static_cast<std::size_t>(r)] = grid[r + 1] + 1;
  }
  return view;
}
