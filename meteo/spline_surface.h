// Spline surface over a rectangular station mesh (interpolation methods 7
// and 8).
//
// Each step the station values of the mesh are turned into a smooth surface
// in two passes of one-dimensional natural cubic splines (Press et al.,
// Numerical Recipes, section 3.3): first along every mesh column, evaluated
// at the heights of a regular spline grid of one model cell spacing, then
// along every spline row across the columns. The surface is evaluated only
// in the spline cells that hold model cells of this process (the window and
// its mask) and copied to the model cells.
//
// Spline row g lies at height ymin + res (NR - g), spline column i at
// xmin + res (i - 1); a model cell belongs to the spline row and column
// nearest to its centre, so a field linear along the rows and columns of
// the mesh is reproduced exactly.
//
// Missing station values (below mesh nodata + 0.01) split the splines into
// runs; a spline evaluated outside its knots or across a hole gives the grid
// nodata value, and so does a run of a single knot.
//
// Errors: 82 when two neighbouring knots of a spline coincide (the message
// goes to the standard output).
#pragma once

#include <cstdint>
#include <vector>

#include "meteo/station_geometry.h"
#include "meteo/station_mesh.h"

class spline_surface {
 public:
  static constexpr int kCoincidentKnots = 82;

  struct settings {
    const meteo::mesh_matrix* mesh_x = nullptr;  // rotated station coordinates
    const meteo::mesh_matrix* mesh_y = nullptr;
    double** cell_x = nullptr;  // cell coordinates of the distance kernels
    double** cell_y = nullptr;
    double** zone = nullptr;    // cells not above grid nodata + 0.01 are skipped; may be null
    int first_row = 1;          // the rows this process holds
    int last_row = 0;
    int nrows = 0;
    int ncols = 0;
    double origin_x = 0;        // bottom station of the first column
    double origin_y = 0;
    double h = 0;               // average horizontal and vertical station spacing
    double v = 0;
    double mesh_nodata = -9999;
    double centre_x = 0;        // rotation centre: the grid's lower-left corner
    double centre_y = 0;
    double cell_size = 1;
    double grid_nodata = -9999;
    double slope = 0;           // radians
    double refinement = 1;
    int extension = 0;          // 0: no knot beyond the mesh ends
  };

  // The spline grid over a mesh: the stations' extent and the rows and
  // columns at the resolution cell size / refinement, as doubles, so that a
  // caller can refuse a grid that no int (or no memory) holds before one is
  // built.
  struct grid_extent {
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    double rows = 0, cols = 0;
  };
  static grid_extent extent_of(const settings& s);
  // The most rows and columns of a spline grid, and the most rows times mesh
  // columns: the three column tables hold that many values each and are
  // filled every step.
  static constexpr double kMostSplineRowsOrColumns = 1 << 30;
  static constexpr double kMostColumnTableValues = 1e7;

  // s must give a grid within these bounds (extent_of).
  explicit spline_surface(const settings& s);
  virtual ~spline_surface();
  spline_surface(const spline_surface&) = delete;
  spline_surface& operator=(const spline_surface&) = delete;

  // Rotates (x, y) about the rotation centre by minus angle.
  virtual void rotate_point(double& x, double& y, double angle) const;
  // Second derivatives y2[first..last] of the cubic spline through the knots
  // (x, y)[first..last]; an end slope above 9.9e29 makes that end natural.
  virtual void second_derivatives(const double* x, const double* y, int first, int last,
                                  double* y2, double slope_first, double slope_last);
  // The spline through knots 1..n at position a; lo and hi hold the knot
  // interval between calls (set both to 1 to start anew). Grid nodata outside
  // the knots or at an interval with a missing end.
  virtual double evaluate(const double* xk, const double* yk, int& lo, int& hi, const double* y2,
                          double a, int n) const;
  // Second derivatives along every mesh column (values and result [1..R][1..C]).
  virtual void column_derivatives(const meteo::mesh_matrix& values, meteo::mesh_matrix& y2);
  // The surface of the mesh values into the result grid (rows of this process).
  virtual void interpolate_grid(const meteo::mesh_matrix& values, const meteo::mesh_matrix& y2,
                                double** result);
  virtual void find_window();
  virtual void copy_to_grid(double** result) const;
  virtual void mark_cells();

  // The origin after its rotation about the rotation centre.
  meteo::point origin() const { return {origin_x_, origin_y_}; }
  int spline_rows() const { return spline_rows_; }
  int spline_cols() const { return spline_cols_; }
  double resolution() const { return res_; }

 private:
  bool computed(int r, int c) const;
  // Spline row and column of a cell at (x, y); outside 1..NR, 1..NC when the
  // cell lies off the spline grid.
  int spline_row(double y) const;
  int spline_col(double x) const;
  bool in_window(int g, int i) const {
    return g >= win_r0_ && g <= win_r1_ && i >= win_c0_ && i <= win_c1_;
  }
  std::size_t window_index(int g, int i) const {
    return static_cast<std::size_t>(g - win_r0_) * static_cast<std::size_t>(win_c1_ - win_c0_ + 1) +
           static_cast<std::size_t>(i - win_c0_);
  }
  bool missing(double value) const { return value < mesh_nodata_ + 0.01; }
  void second_derivatives_of_runs(const double* x, const double* y, double* d2, int count);

  settings s_;
  int rows_ = 0;  // R
  int cols_ = 0;  // C
  double origin_x_ = 0;
  double origin_y_ = 0;
  double mesh_nodata_ = -9999;
  double res_ = 1;
  double cos_slope_ = 1;
  double sin_slope_ = 0;
  double xmin_ = 0, xmax_ = 0, ymin_ = 0, ymax_ = 0;
  int spline_rows_ = 0;  // NR
  int spline_cols_ = 0;  // NC
  int win_r0_ = 1, win_r1_ = 0, win_c0_ = 1, win_c1_ = 0;
  std::vector<std::uint16_t> mask_;
  std::vector<double> surface_;
  // Column tables [1..NR][1..C]: height of the spline row, x of the column
  // there and the column spline's value.
  meteo::mesh_matrix table_y_, table_x_, table_value_;
  // Work arrays of the one-dimensional splines.
  std::vector<double> knot_x_, knot_y_, knot_y2_, work_u_;
};
