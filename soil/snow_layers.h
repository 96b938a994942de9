// Water and density bookkeeping of the layered snow pack that the soil
// column carries on top of its soil layers: the solid and liquid water of
// every snow layer from its water content and liquid fraction, the liquid
// water a layer cannot hold (by its holding capacity and its pores), layers
// that melt out, and the compaction and merging of thin layers.
//
// Snow layer k (1 = top .. m = bottom, as in the snow stacks) lies at column
// position k - m. A cleared layer has density, thickness, temperature and
// water content -9999 and no water. Millimetres of water; thickness in m;
// density as a fraction of the density of water.
//
// Kept as built, with its reason: compaction sets a layer's density and
// thickness and also recomputes its water content from the new thickness,
// so that content times thickness still holds the layer's solid and liquid
// water; with the old content the compacted layer would lose water that the
// Richards iteration never sees.
//
// Mended, with its reason: a saturated layer shrinks with the ice it lost to
// melt and again with the liquid it drains beyond its holding capacity. The
// two shrinkings together could leave the layer thinner than the water it
// keeps (more ice than volume, content above saturation). The layer shrinks
// no further than to the thickness at which the water it keeps fills its
// pores (and never grows by this).
//
// Also the temperature at the top of permafrost (TTOP) from degree days
// (Smith and Riseborough 1996, 2002) and the soil temperature profile that
// the pre-spin-up derives from it.
#pragma once

#include "parameters/soil_record.h"
#include "soil/soil_column_view.h"

namespace snow_layers {

inline constexpr double kNodata = -9999.0;
inline constexpr double kMeltOut = 0.05;  // solid water [mm] at or below which a layer melts out

// The layers of one cell. solid and liquid are indexed by snow layer 1..m
// (element 0 unused); the column views by position.
struct snow_pack {
  int m = 0;
  double* solid = nullptr;
  double* liquid = nullptr;
  column_view theta, theta_sat, thickness, liquid_fraction, density, temperature;
};

struct snow_parameters {
  const SoilRecord* record = nullptr;  // the snow-properties entry the column uses
  double holding_capacity = 0.1;       // liquid water per unit of solid water
  double freezing_factor = 1.22;       // converts a temperature below 0 C into a suction
  double c_water = 4187.0, c_ice0 = 2090.0;
};

// Updates solid, liquid, water content, thickness, liquid fraction, density
// and temperature of the layers and returns the water released from the
// pack [mm].
double update_snow_layers(const snow_pack& pack, const snow_parameters& p);

// TTOP [C] from the conductivities of thawed and frozen ground, the thawing
// and freezing n-factors and degree days [C d] over the given years.
double ttop(double lam_thawed, double lam_frozen, double n_thawing, double n_freezing,
            double thawing_degree_days, double freezing_degree_days, double years);

}  // namespace snow_layers
