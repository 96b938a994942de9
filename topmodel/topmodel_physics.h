// Cell and subbasin formulas of the TOPMODEL soil model and its infiltration
// model, free of grids and files so that they can be checked against their
// references one by one.
//
//   baseflow                 saturated-zone outflow of a subbasin,
//                            QB = T0 exp(-SDmean / m); Beven & Kirkby (1979)
//   ponding_infiltration     split of the water input of a step into
//                            infiltration and infiltration excess: time to
//                            ponding after Mein & Larson (1973) and an
//                            explicit Green-Ampt step (Chow, Maidment & Mays
//                            1988, sections 4.3 and 4.4)
//   slope_stability_index    factor of safety of an infinite slope with root
//                            and soil cohesion and a water table h above the
//                            slip plane
#pragma once

namespace topmodel {

// Baseflow of one step (mm) from the transmissivity scale T0 (mm per step),
// the mean saturation deficit (mm) and the recession parameter m (mm).
double baseflow(double T0, double SDmean, double m);

// Infiltration of one step of a cell. All depths in mm per step, the time to
// ponding as a fraction of the step.
struct infiltration_split {
  double infiltration = 0;  // F, water that enters the soil
  double excess = 0;        // IE, the share of P - F that runs off
  double to_soil = 0;       // the water input left for the soil model: F + P_macro (P - F)
  double ponding_time = 0;  // t_p, 0 when the cell was ponded before
  bool ponded = false;      // the saturation marker after the step
};

// P: water input; Ks: saturated conductivity (mm per step); fillable: the
// fillable porosity (1/1); suction: the wetting-front suction (mm); their
// product is the suction deficit psi dtheta. was_ponded: the marker of the
// previous step (then the step is ponded from its start); macropore_share:
// P_macro, the share of the excess that seeps through macropores. Without
// ponding (Ks >= P, Ks or fillable not above 0, or ponding after the end of
// the step) the whole input infiltrates.
infiltration_split ponding_infiltration(double P, double Ks, double fillable, double suction,
                                        bool was_ponded, double macropore_share);

// Time to ponding under a constant rain intensity i above Ks, in the unit of
// the intensities' time base: t_p = Ks psi_dtheta / (i (i - Ks)).
double ponding_time(double i, double Ks, double suction_deficit);

// Factor of safety of an infinite slope. soil_depth z (m), water height h
// (m) above the slip plane, wet density rho (kg/m3), slope beta and friction
// angle phi (both radians), root and soil cohesion (Pa, kg/(m s2)). -1 when
// z, rho or the slope is out of range (z <= 0, rho <= 0, beta not within
// (0, pi/2)).
double slope_stability_index(double soil_depth, double water_height, double wet_density,
                             double slope, double friction_angle, double root_cohesion,
                             double soil_cohesion);

// Water height above the slip plane from the local deficit SD (mm) and the
// drainable porosity eps: 0 when SD < 0 or eps <= 0, else
// min(z, max(0, z - SD / 1000 / eps)).
double water_table_height(double soil_depth, double SD, double eps);

}  // namespace topmodel
