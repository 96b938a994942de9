// Dynamic phenology of one cell and land-use layer: the daily forcing and
// chilling rates and the four schemes of the classes DynamicPhenology_1 to
// DynamicPhenology_4.
//
// Every day the cell sums forcing (warmth above a base temperature) and, for
// DynamicPhenology_2 and _4, chilling (cold during dormancy); when the
// forcing passes the cell's requirement the phenological start P is set to
// the day, and the seasonal courses of the class move with it.
//
//   forcing rate (sigmoid)   r = 28.4 / (1 + exp(-0.185 (T - Tb - 18.4)))
//                            for T > Tb, else 0 (Haenninen 1990)
//   chilling rate            triangle: 0 at or outside the offsets O1, O2,
//                            1 at Tc, linear between
//   degree-days              max(T - Tb, 0) (DynamicPhenology_3 and _4)
//   stress                   s = (M - HReduDry) / (150 - HReduDry) for a mean
//                            root-zone suction M (m) >= HReduDry, else 0;
//                            a rate enters as r (1 + StressFactorDynPhen s)
//                            when the factor is above 0
//
// The cell's fix-point days q[0..E] (MultipleStartTimes) hold in q[1..n] the
// day each fix point was passed (-1 not yet) and in q[0] the forcing sum at
// which the current segment began (DynamicPhenology_3). No level beyond the
// class's n fix points is ever written.
//
// A day without a valid temperature (nodata, no forcing data yet) adds no
// forcing, chilling or cold day; the resets of the season still happen.
#pragma once

struct LanduseRecord;

namespace phenology {

double sigmoid_forcing_rate(double temperature, double base);
double chilling_rate(double temperature, double offset1, double base, double offset2);
// The stress term; mean_suction null: no soil model grid, 0.
double stress_term(const double* mean_suction, double h_redu_dry);

// The state of one cell and layer; pointers to the cells of the state grids.
struct cell_state {
  double temperature = 0;       // mean of the day
  bool has_temperature = true;  // false: no forcing today
  double stress = 0;            // stress term s
  double* forcing = nullptr;    // SumOfForcingUnits
  double* start = nullptr;      // Pheno_start
  double* chilling = nullptr;   // SumOfChillingUnits
  double* requirement = nullptr;  // FStar_ForcingThreshold
  double* q = nullptr;          // MultipleStartTimes levels 0..E, or null
  double* leaf_fall = nullptr;  // StartDayOfLeaveFall, or null
  double* cold_days = nullptr;  // level 0 of the 7-day mean stack, or null
  double mean7 = 0;             // the 7-day mean temperature
  bool has_mean7 = true;
};

// The open fix point of q for a class with n fix points: 1 when d <= q[1] or
// q[1] <= 0, else the first m >= 2 with d <= q[m] or q[m] <= 0, at most n.
int open_fix_point(const double* q, int n, int d);

// Clears the first-season flag of the DynamicPhenology_2 and _4 classes
// whose dormancy starts on day d (entries 1..count).
void end_first_seasons(LanduseRecord* table, int count, int d);

// One day d of a cell and layer of class c.
void update_cell(const LanduseRecord& c, int d, cell_state& s);

}  // namespace phenology
