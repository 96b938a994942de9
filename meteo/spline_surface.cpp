// Spline surface over a station mesh (see the header).
#include "meteo/spline_surface.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "framework/number_scan.h"

namespace {

// Two knots of a spline at one position: the interval has no length.
[[noreturn]] void coincident_knots(double x_lo, int lo, double x_hi, int hi) {
  const std::string text = "The two input coordinates " + std::to_string(x_lo) + " (index " +
                           std::to_string(lo) + ") \nand " + std::to_string(x_hi) + " (index " +
                           std::to_string(hi) +
                           ") for the 1-D-Splineevaluation are the same!\n";
  std::fputs(text.c_str(), stdout);
  // Flushed before the throw, so the message is out even if the exception ends the program.
  std::fflush(stdout);
  throw spline_surface::kCoincidentKnots;
}

}  // namespace

// Mesh row 1 is the upper edge and column 1 the left one, so just the four border lines are
// searched, starting from corner values.
spline_surface::grid_extent spline_surface::extent_of(const settings& s) {
  const meteo::mesh_matrix& mx = *s.mesh_x;
  const meteo::mesh_matrix& my = *s.mesh_y;
  const int rows = mx.rows();
  const int cols = mx.cols();
  grid_extent e;
  e.xmin = mx(1, 1);
  e.xmax = mx(1, cols);
  e.ymin = my(rows, 1);
  e.ymax = my(1, 1);
  for (int r = 1; r <= rows; ++r) {
    e.xmin = std::min(e.xmin, mx(r, 1));
    e.xmax = std::max(e.xmax, mx(r, cols));
  }
  for (int c = 1; c <= cols; ++c) {
    e.ymin = std::min(e.ymin, my(rows, c));
    e.ymax = std::max(e.ymax, my(1, c));
  }
  const double res = s.cell_size / s.refinement;
  // Counts nodes, not intervals, hence the + 1. With a cell size of 100 and refinement 2 the
  // spacing is 50: a height of 1000 gives 20 intervals and 21 rows, a height of 1030 gives 20.6,
  // rounded to 21, and 22 rows.
  e.rows = std::trunc((e.ymax - e.ymin) / res + 0.49999) + 1;
  e.cols = std::trunc((e.xmax - e.xmin) / res + 0.49999) + 1;
  return e;
}

spline_surface::spline_surface(const settings& s) : s_(s) {
  rows_ = s_.mesh_x->rows();
  cols_ = s_.mesh_x->cols();
  mesh_nodata_ = s_.mesh_nodata;
  res_ = s_.cell_size / s_.refinement;
  const grid_extent e = extent_of(s_);
  xmin_ = e.xmin;
  xmax_ = e.xmax;
  ymin_ = e.ymin;
  ymax_ = e.ymax;
  spline_rows_ = static_cast<int>(e.rows);
  spline_cols_ = static_cast<int>(e.cols);

  // Needs the extent and the spacing set above; the window it finds then sizes surface_ and mask_,
  // which mark_cells() fills.
  find_window();
  const std::size_t window_cells =
      win_r1_ < win_r0_ ? 0
                        : static_cast<std::size_t>(win_r1_ - win_r0_ + 1) *
                              static_cast<std::size_t>(win_c1_ - win_c0_ + 1);
  // Nodes that are not marked keep this nodata for the life of the object.
  surface_.assign(window_cells, s_.grid_nodata);
  mask_.assign(window_cells, 0);
  mark_cells();

  table_y_ = meteo::mesh_matrix(spline_rows_, cols_);
  table_x_ = meteo::mesh_matrix(spline_rows_, cols_);
  table_value_ = meteo::mesh_matrix(spline_rows_, cols_);
  // The buffers serve columns of rows_ knots and rows of cols_ knots, so the longer one counts.
  // Knots are numbered from 1, which leaves slot 0 unused.
  const std::size_t work = static_cast<std::size_t>(std::max(rows_, cols_)) + 2;
  knot_x_.assign(work, 0);
  knot_y_.assign(work, 0);
  knot_y2_.assign(work, 0);
  work_u_.assign(work, 0);

  cos_slope_ = std::cos(s_.slope);
  sin_slope_ = std::sin(s_.slope);
  origin_x_ = s_.origin_x;
  origin_y_ = s_.origin_y;
  rotate_point(origin_x_, origin_y_, s_.slope);
}

spline_surface::~spline_surface() = default;

void spline_surface::rotate_point(double& x, double& y, double angle) const {
  const meteo::point p = meteo::rotate_about(x, y, s_.centre_x, s_.centre_y, angle);
  x = p.x;
  y = p.y;
}

// A cell counts when its value lies clearly above nodata, which presumes nodata below all real
// values. NaN fails the tests as well. Without a zone grid the coordinates alone decide.
bool spline_surface::computed(int r, int c) const {
  const double floor_value = s_.grid_nodata + 0.01;
  if (s_.zone != nullptr && !(s_.zone[r][c] > floor_value)) return false;
  return s_.cell_x[r][c] > floor_value && s_.cell_y[r][c] > floor_value;
}

// Nearest row, counted from the top. With 21 rows, ymin 0 and spacing 50, y = 1000 gives row 1 and
// y = 0 row 21; y = 25, halfway, falls to the lower row 21. Clamping comes before the conversion
// to int, so far-off values cannot overflow; they end at row 0 or 22.
int spline_surface::spline_row(double y) const {
  // Every offset beyond [-1, rows] gives a row off the grid alike.
  return spline_rows_ - clamp_to_int(std::floor((y - ymin_) / res_ + 0.4999), -1, spline_rows_);
}

int spline_surface::spline_col(double x) const {
  return clamp_to_int(std::floor((x - xmin_) / res_ + 0.4999), -1, spline_cols_) + 1;
}

void spline_surface::find_window() {
  // Inverted start limits: the first cell found replaces all four, and r1 still 0 afterwards means
  // none was found.
  int r0 = spline_rows_ + 1, r1 = 0, c0 = spline_cols_ + 1, c1 = 0;
  for (int r = s_.first_row; r <= s_.last_row; ++r) {
    for (int c = 1; c <= s_.ncols; ++c) {
      if (!computed(r, c)) continue;
      const int g = spline_row(s_.cell_y[r][c]);
      const int i = spline_col(s_.cell_x[r][c]);
      if (g < 1 || g > spline_rows_ || i < 1 || i > spline_cols_) continue;
      r0 = std::min(r0, g);
      r1 = std::max(r1, g);
      c0 = std::min(c0, i);
      c1 = std::max(c1, i);
    }
  }
  if (r1 == 0) {  // no cell of this process lies on the spline grid
    win_r0_ = win_c0_ = 1;
    win_r1_ = win_c1_ = 0;
    return;
  }
  // One more row and column on each side where the grid has them: hits in rows 5 to 9 of 21 give 4
  // to 10. The margin stays unmarked and so keeps nodata.
  win_r0_ = r0 > 1 ? r0 - 1 : r0;
  win_r1_ = r1 < spline_rows_ ? r1 + 1 : r1;
  win_c0_ = c0 > 1 ? c0 - 1 : c0;
  win_c1_ = c1 < spline_cols_ ? c1 + 1 : c1;
}

// Uses the same rounding as find_window() and copy_to_grid(), so the marked nodes are exactly
// those read back. Several cells may share a node, which is then evaluated once.
void spline_surface::mark_cells() {
  for (int r = s_.first_row; r <= s_.last_row; ++r) {
    for (int c = 1; c <= s_.ncols; ++c) {
      if (!computed(r, c)) continue;
      const int g = spline_row(s_.cell_y[r][c]);
      const int i = spline_col(s_.cell_x[r][c]);
      if (in_window(g, i)) mask_[window_index(g, i)] = 1;
    }
  }
}

// Solves the tridiagonal system of a cubic spline by one sweep up and one back. An end slope above
// 0.99e30 asks for a natural end, with second derivative 0; otherwise it is the given first
// derivative. Knots (0,0), (1,1), (2,0) with natural ends give 0, -3, 0.
void spline_surface::second_derivatives(const double* x, const double* y, int first, int last,
                                  double* y2, double slope_first, double slope_last) {
  if (last <= first) {
    if (last == first) y2[first] = 0;
    return;
  }
  // Checked first, because the sweeps divide by these distances.
  for (int i = first; i < last; ++i) {
    if (x[i + 1] == x[i]) coincident_knots(x[i], i, x[i + 1], i + 1);
  }
  double* u = work_u_.data();
  if (slope_first > 0.99e30) {
    y2[first] = u[first] = 0;
  } else {
    const double dx = x[first + 1] - x[first];
    y2[first] = -0.5;
    u[first] = (3 / dx) * ((y[first + 1] - y[first]) / dx - slope_first);
  }
  // During this sweep y2 holds the elimination factors and u the reduced right side; y2 becomes
  // the result in the back-substitution.
  for (int i = first + 1; i < last; ++i) {
    const double sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
    const double p = sig * y2[i - 1] + 2;
    y2[i] = (sig - 1) / p;
    const double d = (y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
    u[i] = (6 * d / (x[i + 1] - x[i - 1]) - sig * u[i - 1]) / p;
  }
  double qn = 0;
  double un = 0;
  if (slope_last <= 0.99e30) {
    const double dx = x[last] - x[last - 1];
    qn = 0.5;
    un = (3 / dx) * (slope_last - (y[last] - y[last - 1]) / dx);
  }
  y2[last] = (un - qn * u[last - 1]) / (qn * y2[last - 1] + 1);
  // Must run downwards: each value needs the finished one above it.
  for (int k = last - 1; k >= first; --k) y2[k] = y2[k] * y2[k + 1] + u[k];
}

// Needs ascending knots. Outside them the result is nodata, without extrapolation. lo is kept
// between calls as the starting point of the search, so neighbouring positions need few steps.
double spline_surface::evaluate(const double* xk, const double* yk, int& lo, int& hi, const double* y2,
                          double a, int n) const {
  // A single knot has no interval.
  if (n < 2 || a < xk[1] || a > xk[n]) return s_.grid_nodata;
  lo = std::clamp(lo, 1, n - 1);
  while (lo > 1 && a < xk[lo]) --lo;
  while (lo < n - 1 && a > xk[lo + 1]) ++lo;
  hi = lo + 1;
  // Next to a missing knot the interval has no curve, so gaps stay gaps.
  if (missing(yk[lo]) || missing(yk[hi]) || missing(y2[lo]) || missing(y2[hi])) {
    return s_.grid_nodata;
  }
  const double h = xk[hi] - xk[lo];
  if (h == 0) coincident_knots(xk[lo], lo, xk[hi], hi);
  const double A = (xk[hi] - a) / h;
  const double B = (a - xk[lo]) / h;
  // At a knot the cubic part vanishes and the knot's value comes back exactly. Midway between
  // values 0 and 1 with second derivatives 0 and -3 and h = 1: 0.5 + 1.125 / 6 = 0.6875.
  return A * yk[lo] + B * yk[hi] + ((A * A * A - A) * y2[lo] + (B * B * B - B) * y2[hi]) * h * h / 6;
}

void spline_surface::column_derivatives(const meteo::mesh_matrix& values, meteo::mesh_matrix& y2) {
  const meteo::mesh_matrix& my = *s_.mesh_y;
  double* x = knot_x_.data();
  double* y = knot_y_.data();
  double* d2 = knot_y2_.data();
  for (int c = 1; c <= cols_; ++c) {
    // Knots from the bottom up (y ascending): knot j is mesh row R - j + 1.
    for (int j = 1; j <= rows_; ++j) {
      const int r = rows_ - j + 1;
      x[j] = my(r, c);
      y[j] = values(r, c);
    }
    second_derivatives_of_runs(x, y, d2, rows_);
    // Turned back to mesh row order, the layout interpolate_grid() reads.
    for (int k = 1; k <= rows_; ++k) y2(rows_ - k + 1, c) = d2[k];
  }
}

// Natural-spline second derivatives of every run of valid knots 1..count;
// missing knots get the grid's nodata.
void spline_surface::second_derivatives_of_runs(const double* x, const double* y, double* d2,
                                          int count) {
  // With knot 3 of 6 missing, knots 1-2 and 4-6 become separate splines. A run of two is a
  // straight line, a single knot gets 0.
  int j = 1;
  while (j <= count) {
    if (missing(y[j])) {
      d2[j] = s_.grid_nodata;
      ++j;
      continue;
    }
    const int first = j;
    while (j <= count && !missing(y[j])) ++j;
    second_derivatives(x, y, first, j - 1, d2, 1e30, 1e30);
  }
}

void spline_surface::interpolate_grid(const meteo::mesh_matrix& values, const meteo::mesh_matrix& y2,
                                double** result) {
  const meteo::mesh_matrix& mx = *s_.mesh_x;
  const meteo::mesh_matrix& my = *s_.mesh_y;
  // Both passes use these buffers, so the column results must be complete in the tables before the
  // row pass starts, and one object cannot serve two calls at once.
  double* x = knot_x_.data();
  double* y = knot_y_.data();
  double* d2 = knot_y2_.data();

  // Column pass: every column's spline at the height of every spline row.
  for (int c = 1; c <= cols_; ++c) {
    for (int j = 1; j <= rows_; ++j) {
      const int r = rows_ - j + 1;
      // A mesh point without a height gets an evenly spaced one, counted up from the rotated
      // origin.
      x[j] = my(r, c) > mesh_nodata_ ? my(r, c) : origin_y_ + (j - 1) * s_.v;
      y[j] = values(r, c);
      d2[j] = y2(r, c);
    }
    int lo = 1, hi = 1;
    int upper = 1;  // the pair of mesh rows (upper, upper + 1) for the column's x
    for (int g = 1; g <= spline_rows_; ++g) {
      const double yg = ymin_ + res_ * (spline_rows_ - g);
      double xg = mx(1, c);
      if (rows_ > 1) {
        if (upper + 1 < rows_ && yg < my(upper + 1, c)) ++upper;
        const double y_a = my(upper, c), y_b = my(upper + 1, c);
        const double x_a = mx(upper, c), x_b = mx(upper + 1, c);
        // Linear along the mesh line: between (x 10, y 100) and (x 20, y 0) a height of 75 gives
        // 12.5. Equal heights take x_a, which avoids a division by zero.
        xg = y_b == y_a ? x_a : x_a + (yg - y_a) * (x_b - x_a) / (y_b - y_a);
      }
      table_y_(g, c) = yg;
      table_x_(g, c) = xg;
      table_value_(g, c) = evaluate(x, y, lo, hi, d2, yg, rows_);
    }
  }

  // Row pass: the splines across the columns, in the window's marked cells.
  for (int g = win_r0_; g <= win_r1_; ++g) {
    for (int c = 1; c <= cols_; ++c) {
      x[c] = table_x_(g, c);
      y[c] = table_value_(g, c);
    }
    second_derivatives_of_runs(x, y, d2, cols_);
    int lo = 1, hi = 1;
    for (int i = win_c0_; i <= win_c1_; ++i) {
      const std::size_t at = window_index(g, i);
      // Marked nodes are rewritten on each call, so no value of an earlier grid remains.
      if (mask_[at] == 0) continue;
      surface_[at] = evaluate(x, y, lo, hi, d2, xmin_ + res_ * (i - 1), cols_);
    }
  }
  copy_to_grid(result);
}

// Takes the nearest node without further interpolation. Cells that are not computed or lie off the
// spline grid are set to nodata, so no old content survives in the process's rows.
void spline_surface::copy_to_grid(double** result) const {
  for (int r = s_.first_row; r <= s_.last_row; ++r) {
    for (int c = 1; c <= s_.ncols; ++c) {
      double value = s_.grid_nodata;
      if (computed(r, c)) {
        const int g = spline_row(s_.cell_y[r][c]);
        const int i = spline_col(s_.cell_x[r][c]);
        if (in_window(g, i)) value = surface_[window_index(g, i)];
      }
      result[r][c] = value;
    }
  }
}
