// Terrain shadow: which cells of the model grid the surrounding terrain hides
// from the sun at one sun position.
//
// Parallel rays are cast over the grid in the horizontal direction of the
// sun's rays. Each ray starts on a grid edge that faces the sun and walks cell
// by cell with integer error stepping (no trigonometry inside the march),
// carrying the height of the shadow line, which sinks by tan(elevation) per
// unit of horizontal distance. A cell lower than the carried height is in
// shadow (1); a cell at or above it is lit (0) and lifts the line to its own
// elevation. Cells without a zone value are passed over (the line only
// sinks) and keep their value. The start cell of a ray is never judged, so
// edges facing the sun stay lit; a cell reached by several rays keeps the
// verdict of the last one.
//
// Rays, by the quadrant of the azimuth a (radians clockwise from north):
//   a <= pi/2        rows nrows..1, edge row 1,     edge column ncols, march column -1, row +1
//   pi/2 < a <= pi   rows 1..nrows, edge row nrows, edge column ncols, march column -1, row -1
//   pi < a <= 3pi/2  rows 1..nrows, edge row nrows, edge column 1,     march column +1, row -1
//   a > 3pi/2        rows nrows..1, edge row 1,     edge column 1,     march column +1, row +1
// For every row taken one ray starts at the edge column; for the edge row
// (the last row taken) one ray starts at every column instead, the edge
// column last. The march goes column by column when |cos a| <= 0.707106781
// and row by row otherwise.
//
// The search is serial: the radiation correction runs it on process 0 over
// the whole grid and scatters the rows.
#pragma once

// Whole-grid inputs and output, row-pointer matrices over rows 1..nrows and
// columns 1..ncols.
struct terrain_shadow_grids {
  int nrows = 0;
  int ncols = 0;
  double cellsize = 0;
  double nodata = -9999;
  double* const* elevation = nullptr;  // m
  double* const* zone = nullptr;       // cells with nodata here are passed over
  double* const* shadow = nullptr;     // out: 1 shadowed, 0 lit
};

// Marks the shadow for the sun at azimuth (radians clockwise from north,
// 0..2 pi) and elevation angle (radians). Cells with zone data that no ray
// reaches keep their value (the caller sets them to 0 first).
void find_terrain_shadow(const terrain_shadow_grids& grids, double azimuth, double elevation);
