// Initial soil column of one cell on a cold or groundwater start: water
// contents in hydrostatic equilibrium above a water table, hydraulic heads,
// and the groundwater search that places the table at the top of the
// saturated block above the bottom layer.
//
// Column geometry: z[0] is the surface elevation (m), z[l] = z[l-1] -
// thickness[l] the bottom of layer l; suction is positive in metres and the
// hydraulic head of layer l is its mid elevation minus its suction.
//
// Water contents (levels 0..n; level 0 holds theta_s of layer 1):
//   k unsaturated layers on top; layers l <= k take theta(psi) of the soil
//   type at the height of their middle above the middle of layer k + 1,
//   layers below k are saturated.
//   cold start:        k = floor((n - 1) / ini_gw_level) + 1, kept at most
//                      n - 1 so that layer k + 1 exists; a one-layer column
//                      starts saturated.
//   groundwater start: k = the number of layers whose bottom lies above the
//                      table depth d = -groundwater_distance (0 when d is
//                      within the top layer), at most n - 1 as above.
#pragma once

#include <vector>

#include "parameters/soil_record.h"

struct column_start {
  std::vector<double> z;      // 0..n, elevations of the layer bottoms (z[0] surface)
  std::vector<double> theta;  // 0..n
  std::vector<double> heads;  // 0..n, level 0 = z[0]
  int unsaturated_layers = 0; // k
  // Groundwater search: the layer index of the topmost saturated layer of
  // the block above layer n (n when none is found), its distance from the
  // surface (m, negative below it) and the water content above it.
  int groundwater_level = 0;
  double groundwater_distance = 0;
  double theta_in_gwlevel = 0;
};

// Layer bottoms z[0..n] from the surface elevation.
std::vector<double> layer_bottoms(const SoilRecord& soil, int n, double surface);

// Number of unsaturated layers on a cold start (ini_gw_level > 0):
// floor((n - 1) / ini_gw_level) + 1, at most n - 1 (the table lies in the
// middle of layer k + 1).
int cold_start_unsaturated_layers(int n, double ini_gw_level);
// Number of unsaturated layers for a water table d metres below the surface.
int groundwater_start_unsaturated_layers(const std::vector<double>& z, int n, double depth);

// The initial column of a cell with n layers of soil type soil. On a cold
// start (cold = true) groundwater_distance is computed; on a groundwater
// start it is the value read from the file, which the search keeps.
column_start initial_column(const SoilRecord& soil, int n, double surface, int unsaturated_layers,
                            bool cold, double groundwater_distance);
