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
// Mended, with its reason: the liquid fraction alone splits a layer's water
// only where its enthalpy did not change. Water that the Richards iteration
// moved into or out of a layer, and heat steps that carried a layer across
// its narrow freezing curve at once (their capacity taken where the curve
// is flat), split it by its enthalpy instead (update_snow_layers): frozen
// rain warms the layer, and ice melts only as far as heat pays for it.
//
// Mended, with its reason: every layer's energy closes in every pass. Its
// enthalpy afterwards is its enthalpy before, plus the heat the heat steps
// booked for it, plus the enthalpy of the water that arrived, less that of
// the water that left (released as liquid, or the whole layer where it
// melts out). So after heat steps every layer settles by its enthalpy (the
// heat steps' own split, their freezing curve at their result, need not
// hold the heat they booked); a layer that drains beyond its holding
// capacity still ends at the equilibrium temperature of its curve with
// liquid at its holding capacity, but the heat that moving there takes or
// gives freezes or melts ice instead of coming from nowhere; a thinner or
// merged layer keeps the heat of what it holds (the merged temperature
// weighs the matrix in as well).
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
  // Water that moved since the layers' solid and liquid were stored, per
  // position: what arrived in a layer and its liquid share [mm], the
  // enthalpy it brought [J/m2], and what left the layer [mm] (see
  // update_snow_layers). Null views: no water moved.
  column_view arrived, arrived_liquid, arrived_enthalpy, left;
  // Of what left: its liquid share [mm] and the enthalpy it took along
  // [J/m2]. Null views: liquid at the layer's temperature as far as the
  // layer held liquid (with what arrived), ice beyond.
  column_view left_liquid, left_enthalpy;
  // The heat steps since the layers' solid and liquid were stored: each
  // layer's temperature before them [C] and the heat they booked into it
  // [J/m2] (heat capacity, latent term included, times thickness times the
  // change of temperature). Null views: none ran.
  column_view heat_start, heat_in;
  // Out, when set: the enthalpy [J/m2] of the water each layer released in
  // the pass (drained, beyond its pores, or the whole layer where it melted
  // out), at the position the layer held when the pass began.
  column_view released_enthalpy;
};

struct snow_parameters {
  const SoilRecord* record = nullptr;  // the snow-properties entry the column uses
  double holding_capacity = 0.1;       // liquid water per unit of solid water
  double freezing_factor = 1.22;       // converts a temperature below 0 C into a suction
  double c_water = 4187.0, c_ice0 = 2090.0;  // J/(kg K)
  double latent_heat = 334000.0;             // of fusion [J/kg]
};

// Enthalpy of water [J/kg, per mm on a square metre] with liquid share
// liquid at temperature t [C], against ice at 0 C: the sensible heat of its
// liquid and ice plus the latent heat of its liquid.
double water_enthalpy(const snow_parameters& p, double liquid, double t);

// Updates solid, liquid, water content, thickness, liquid fraction, density
// and temperature of the layers and returns the water released from the
// pack [mm].
//
// A layer's water splits into liquid and ice by its liquid fraction (the
// freezing curve at its temperature). In a layer that water moved into or
// out of (pack.arrived or pack.left above 0) the enthalpy decides the split
// instead: the sensible heat of its ice, liquid and matrix plus the latent
// heat of its liquid is that of its stored solid and liquid at its
// temperature, plus what arrived, less what left (liquid at the layer's
// temperature as far as the layer held liquid, ice beyond). Arriving
// liquid freezes only as far as the layer's cold content takes up the
// latent heat, the heat that freezing sets free warms the layer, and the
// rest stays liquid (held or released like any liquid); liquid that leaves
// takes its latent heat along instead of turning the layer's ice into
// liquid. The layer ends where its freezing curve and its enthalpy agree.
// A layer that the curve would not freeze at the temperature of the
// mixture (one at or above 0 C among them) keeps the phases as they came
// and takes that temperature.
//
// After heat steps (pack.heat_in set), every layer they reached is split by
// its enthalpy as well: that of its stored solid and liquid at its
// temperature before the heat steps plus the heat they booked. A heat step
// that carries a layer across its narrow freezing curve at once (its
// capacity taken where the curve is flat) then melts only as much ice as
// the heat pays for.
//
// Water the pack releases leaves as liquid at the temperature of its layer
// (a layer that drains beyond its holding capacity: at the equilibrium
// temperature it ends at); a layer that melts out takes all of its heat
// along.
double update_snow_layers(const snow_pack& pack, const snow_parameters& p);

// The split of one layer by its enthalpy (see update_snow_layers): layer
// k (1..m) of the record with content theta and thickness dz [m] holds
// water [mm] of the given enthalpy [J/m2], of which kept [mm] is liquid
// while no water changes phase. Returns its liquid water [mm] and
// temperature [C], and how often the search evaluated the freezing curve.
struct enthalpy_split {
  double liquid, temperature;
  int evaluations = 0;
};
// The same for a layer of any enthalpy: where the freezing curve and the
// enthalpy agree (all liquid above 0 C when the enthalpy melts all of it).
enthalpy_split settle_by_enthalpy(const SoilRecord& record, int k, const snow_parameters& p,
                                  double theta, double dz, double water, double enthalpy);
enthalpy_split split_by_enthalpy(const SoilRecord& record, int k, const snow_parameters& p,
                                 double theta, double dz, double water, double enthalpy,
                                 double kept);

// TTOP [C] from the conductivities of thawed and frozen ground, the thawing
// and freezing n-factors and degree days [C d] over the given years.
double ttop(double lam_thawed, double lam_frozen, double n_thawing, double n_freezing,
            double thawing_degree_days, double freezing_degree_days, double years);

}  // namespace snow_layers
