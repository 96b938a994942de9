// Grid post-processing applied by the grid reader after a file has been read:
// bilinear resampling of a georeferenced raster onto the model grid, the check
// that such a raster lies over the model grid at all, and the filling of holes
// (cells without data inside the modelled area).
//
// Matrices are row-pointer matrices of doubles addressed [row][column]. The
// first row of every raster is its northern edge and its last row lies at the
// raster's yllcorner; the first column lies at its xllcorner. Functions that
// take explicit index ranges work on any base; functions that take a
// `GridGeometry` address the model grid as rows 0..nrows-1, columns
// 0..ncols-1.
//
// Nodata: the resampling marks and recognises missing data by the constant
// -9999 (values of -9999 or less); hole filling uses the file's and the
// model's nodata values.
#pragma once

#include <string>
#include <vector>

class DiagStream;

// Geometry of the model grid.
struct GridGeometry {
  int ncols = 0;
  int nrows = 0;
  double xllcorner = 0.0;
  double yllcorner = 0.0;
  double cellsize = 0.0;
  double nodata = -9999.0;
};

// Georeference of rasters that carry none in their file (GIF images) or that
// are to be placed on the model grid (netCDF grids): a model object holds one.
// For GIF images x and y are the lower-left corner of the image, for netCDF
// grids the centre of the lower-left cell. `grid`, when set, is a mask over
// the model grid: where it holds -9999 or less the result is nodata.
struct Georeference {
  double x = 0.0;
  double y = 0.0;
  double cell_size = 0.0;
  const double* const* grid = nullptr;
};

// Missing-data marker of the resampling and of GIF images.
inline constexpr double kResampleNodata = -9999.0;
// Bilinear resampling of the source rows first_src_row..last_src_row and
// columns first_src_col..last_src_col (lower-left corner (src_xll, src_yll),
// cell size src_cell, values at the cell centres) onto the target rows
// first_tgt_row..last_tgt_row and columns first_tgt_col..last_tgt_col (lower-
// left corner (tgt_xll, tgt_yll), cell size tgt_cell). Each target cell is
// sampled at its lower-left corner. Beyond the source the edge rows and
// columns continue unchanged (indices are clamped, nothing is extrapolated).
// A target cell becomes -9999 when one of its four source values is -9999 or
// less, or when the mask (may be null) holds -9999 or less there; the mask's
// value is copied in that case. Null target rows are skipped. A degenerate
// source (empty range, cell size not positive) leaves every target cell at
// -9999.
void resample_bilinear(const double* const* source, int first_src_col, int last_src_col,
                       int first_src_row, int last_src_row, double src_xll, double src_yll,
                       double src_cell, double tgt_xll, double tgt_yll, double tgt_cell,
                       double** target, int first_tgt_col, int last_tgt_col, int first_tgt_row,
                       int last_tgt_row, const double* const* mask);

// True when a source raster of src_cols x src_rows cells with the given
// lower-left corner and cell size overlaps the area of the model grid (at
// least one sample point of the model grid lies within the raster).
bool resampling_source_overlaps(int src_cols, int src_rows, double src_xll, double src_yll,
                                double src_cell, const GridGeometry& model);

// True when the raster overlaps the model grid and its area holds the model
// grid's whole area (edges within 1 % of a model cell count as equal).
bool resampling_source_covers(int src_cols, int src_rows, double src_xll, double src_yll,
                              double src_cell, const GridGeometry& model);

// Ends the read of `path` with a FATAL entry and code 22 when the raster has
// no cells, a cell size that is not positive, or lies wholly beside the model
// grid: resampling such a raster would fill the whole model grid with copies
// of its edge values. A raster that covers the model grid only in part gets
// one WARNING entry naming the file, its extent and the model grid's (the
// resampling carries its edge values on beyond it); then the read goes on.
void require_resampling_coverage(DiagStream& log, const std::string& path, int src_cols,
                                 int src_rows, double src_xll, double src_yll, double src_cell,
                                 const GridGeometry& model);

// Hole filling of a grid just read (process 0, whole grid, rows 0..nrows-1).
//   grid          the grid, changed in place
//   reference     the zone grid (pool entry 1) over the model grid; a cell is
//                 inside the modelled area where it does not hold the model's
//                 nodata value. Null: every cell counts as inside.
//   file_nodata   the file's nodata value; such cells become the model's
//   fill_code     2: holes get default_value; 1: holes get a neighbour's value
//                 (neighbours set; a neighbour whose value is not finite has
//                 none) or default_value (neighbours cleared);
//                 any other value: nothing is done
//   verbose       announce the filling on the diagnostics stream
//   path          the file's path, for messages
// Messages go to the diagnostics stream and to the plain log "modell_%d.log"
// (process number, working directory, appended). Fatal: code 5 when the log
// cannot be opened, code 25 for a hole without a neighbour within 10 rows.
void fill_holes(DiagStream& log, double** grid, const double* const* reference,
                const GridGeometry& model, double file_nodata, int fill_code,
                double default_value, bool neighbours, bool verbose, const std::string& path);

// A row-pointer view of a grid with rows and columns from 0 (row r, column
// c of the view is row r + 1, column c + 1 of the grid), for the hole
// filling and the resampling, which address the model grid from 0. Null
// rows stay null.
std::vector<double*> zero_based_view(double* const* grid, int rows);

// Largest distance, in rows, of the neighbour search.
inline constexpr int kHoleSearchRings = 10;
