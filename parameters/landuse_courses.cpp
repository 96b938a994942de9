// Seasonal courses of a land-use class: day of the year, fix-point location
// with the elevation shift and the phenological start, linear interpolation
// between fix points (across the turn of the year), per-cell fix points of
// the dynamic phenology, monthly resistances of positional entries, the
// vegetation-period days and the n-factor.
//
// Monthly resistances stand on the 15th of their month and run linearly in
// the days between two consecutive 15ths (across the turn of a month and of
// the year), by the calendar of the date asked for. The fix point that
// follows a phenological start lies its class's distance later, but never
// beyond day 366.
//
// Every query is const and works on arrays on its own stack, so that cell
// loops may query one record from many threads. Failures write a FATAL entry
// (except 150 and 154) and throw 150, 151, 152 or 154; a cell's query whose
// fix point lands outside the year (152) adds an entry with the cause: the
// land use, the cell, its elevation in the terrain grid and the shift.
#include <algorithm>
#include <cmath>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/modelobject.h"
#include "framework/storage_content_file.h"
#include "parameters/landuse_record.h"

namespace {

using Days = int[LanduseRecord::kMaxFixPoints + 2];

constexpr double kMaxDayShift = LanduseRecord::kMaxDayShift;

double between(double v0, double v1, double x0, double x1, double x) {
  if (x1 == x0) return v0;
  return v0 * (x1 - x) / (x1 - x0) + v1 * (x - x0) / (x1 - x0);
}

// Day and month of a day of the year in a year of 365 days (366 is 31
// December): positional entries keep monthly values, the day of the year
// has no year.
void day_and_month(int doy, int& day, int& month) {
  month = 1;
  day = doy;
  while (month < 12 && day > modelobject::days_in_month(2001, month)) {
    day -= modelobject::days_in_month(2001, month);
    ++month;
  }
  if (day > 31) day = 31;
}

}  // namespace

int LanduseRecord::day_of_year(int day, int month, int year) {
  if (month < 1 || month > 12) throw kDayOfYearError;
  int doy = day;
  for (int m = 1; m < month; ++m) doy += modelobject::days_in_month(year, m);
  if (static_cast<unsigned>(doy) - 1u >= 366u) throw kDayOfYearError;
  return doy;
}

int LanduseRecord::phenological_start(int layer, int row, int col) const {
  if (method != kDynamicPhenology1 && method != kDynamicPhenology2 && method != kDynamicPhenology4) {
    return -1;
  }
  if (pheno_start == nullptr) return -1;
  // A stored start that is no day of any year (not finite, or beyond the
  // int range) becomes one the fix-point check refuses, instead of a
  // wrapped int.
  const double start = pheno_start[layer][row][col];
  if (!(std::fabs(start) <= kMaxDayShift)) return static_cast<int>(kMaxDayShift);
  return static_cast<int>(start);
}

int LanduseRecord::locate_fix_point(DiagStream& log, int doy, double elevation, int tstart,
                                    int* c, const cell_place* cell) const {
  const int n = fixpoint_count;
  if (n < 1 || n > kMaxFixPoints) {
    fatal(log, kFixPointError, "Julian-day-fixpoint at ", 1, " is outside of the allowed range of ",
          1, " to ", n + 1);
  }
  const double shift = elevation - 400.0;
  // A fix point whose shifted day no year has ends the run (152); a cell's
  // query adds an entry with the cause.
  const auto refuse = [&](int i, double day, const auto&... text) {
    log << "FATAL: \n---ERROR--\n";
    (log << ... << text) << " (JD should be between 1 and 366)" << DiagStream::kEndEntry;
    if (cell != nullptr) {
      log_day_outside_the_year(log, i, std::trunc(shift * AltDep[i]), day, elevation, tstart,
                               *cell);
    }
    throw kShiftedDayError;
  };
  // The start mark (any negative number) is no day: the cell's start takes
  // its place, unshifted.
  const int s = has_phenological_start() ? start_fixpoint : 0;
  for (int i = 1; i <= n; ++i) {
    // A shift beyond any day of the year is refused before it becomes a
    // whole number (an elevation that no terrain has, or a steep AltDep).
    const double days = std::trunc(shift * AltDep[i]);
    if (!(std::fabs(days) <= kMaxDayShift)) {
      refuse(i, JulDays[i] + days, "altitude correction of fix point ", i,
             " at an elevation of ", elevation, " m shifts it by ", days, " days");
    }
    c[i] = i == s ? tstart : JulDays[i] + static_cast<int>(days);
  }
  if (s > 0) {
    // The fix point after the start follows by the class's distance, but
    // not beyond the year's end.
    c[s + 1] = std::min(tstart + JulDays[s + 1], 366);
  }
  for (int i = 1; i <= n; ++i) {
    if (c[i] < -1 || c[i] > 366) {
      refuse(i, c[i], "altitude correction resulted in a Julian day of ", c[i],
             " for fix point ", i);
    }
  }
  c[0] = JulDays[n] - 366;
  int g = 1;
  while (g <= n && c[g] < doy && c[g] >= 0) ++g;
  if (g > n + 1) {
    fatal(log, kFixPointError, "Julian-day-fixpoint at ", g, " is outside of the allowed range of ",
          1, " to ", n + 1);
  }
  return g;
}

void LanduseRecord::log_day_outside_the_year(DiagStream& log, int i, double days, double c_i,
                                             double elevation, int tstart,
                                             const cell_place& cell) const {
  const std::string where = "row " + std::to_string(cell.row) + ", column " +
                            std::to_string(cell.col) + " (land-use layer " +
                            std::to_string(cell.layer) + ")";
  const std::string use =
      "land use " + std::to_string(code) + (name.empty() ? std::string() : " (" + name + ")");
  const int s = start_fixpoint;
  if (has_phenological_start() && (i == s || i == s + 1)) {
    log << "FATAL: fix point " << i << " of " << use << " at " << where
        << (i == s ? " is" : " follows") << " the cell's phenological start, day " << tstart
        << DiagStream::kEndEntry;
    return;
  }
  const std::string grid =
      terrain_grid.empty() ? std::string("the terrain grid") : "the terrain grid " + terrain_grid;
  log << "FATAL: the elevation of " << storage_content::round_trip(elevation) << " m at " << where
      << " in " << grid << " shifts fix point " << i << " of " << use << " from day "
      << JulDays[i] << " by " << storage_content::round_trip(days) << " days (AltDep "
      << storage_content::round_trip(AltDep[i]) << " days per metre above 400 m) to day "
      << storage_content::round_trip(c_i) << ", outside the year" << DiagStream::kEndEntry;
}

double LanduseRecord::course(DiagStream& log, const std::vector<double>& v, int doy, int layer,
                             int row, int col, double elevation) const {
  if (has_per_cell_fix_points()) return per_cell_course(v, doy, layer, row, col);
  Days c;
  const int n = fixpoint_count;
  const cell_place cell{layer, row, col};
  int g = locate_fix_point(log, doy, elevation, phenological_start(layer, row, col), c, &cell);
  double d = doy;
  if (g == n + 1) {
    g = 1;
    d = doy - 366;
  }
  if ((method == kDynamicPhenology1 || method == kDynamicPhenology2 || method == kDynamicPhenology4) &&
      g == start_fixpoint) {
    return v[g - 1];
  }
  return between(v[g - 1], v[g], c[g - 1], c[g], d);
}

// Per-cell fix points q[1..n] (-1 while not passed), q[0] the forcing sum at
// the start of the current segment. The value never runs beyond the values
// of the fix points it lies between: before a fix point is passed it stays
// at the previous one, after the last one at the last value.
double LanduseRecord::per_cell_course(const std::vector<double>& v, int doy, int layer, int row,
                                      int col) const {
  const int n = fixpoint_count;
  const double* q = start_times[layer][row][col];
  const double d = doy;
  int g = 1;
  if (!(d < q[1] || n <= 1 || q[1] <= 0)) {
    g = 2;
    while (g <= n && !(d < q[g] || q[g] <= 0)) ++g;
    if (g > n) return v[n];
  } else if (n == 1 && q[1] > 0 && d >= q[1]) {
    return v[1];
  }
  if (method == kDynamicPhenology3 && ForcingThreshold[g] > 0 && forcing_sums != nullptr) {
    const double threshold = ForcingThreshold[g];
    if (threshold == q[0]) return v[g - 1];
    const double sum = forcing_sums[layer][row][col];
    return v[g - 1] * (threshold - sum) / (threshold - q[0]) + v[g] * (sum - q[0]) / (threshold - q[0]);
  }
  if (q[g] <= 0) return v[g - 1];
  if (q[g] == q[g - 1]) return v[g - 1];
  double w = (d - q[g - 1]) / (q[g] - q[g - 1]);
  if (w < 0) w = 0;
  if (w > 1) w = 1;
  return v[g - 1] * (1 - w) + v[g] * w;
}

// Monthly values v[1..12] standing on the 15th of their month, linear in the
// days between two 15ths; v[0] is December before, v[13] January after.
double LanduseRecord::monthly_course(const std::vector<double>& v, int day, int month,
                                     int year) const {
  if (month < 1 || month > 12) throw kMonthError;
  auto length = [&](int m) { return m == 0 ? 31 : modelobject::days_in_month(year, m); };
  int k = month;
  double position = day - 15;
  if (day < 15) {
    k = month - 1;
    position = length(k) - 15 + day;
  }
  const double span = length(k);
  if (span <= 0) return v[k];
  return v[k] + (v[k + 1] - v[k]) * position / span;
}

// ---------------------------------------------------------------------------
// The queries. The date form converts the date; the day form works on it.

#define RUVEL_FIXPOINT_QUERY(query, array)                                                    \
  double LanduseRecord::query(DiagStream& log, int day, int month, int year, int layer, int row, \
                              int col, double elevation) const {                              \
    return query##_doy(log, day_of_year(day, month, year), layer, row, col, elevation);       \
  }                                                                                           \
  double LanduseRecord::query##_doy(DiagStream& log, int doy, int layer, int row, int col,    \
                                    double elevation) const {                                 \
    return course(log, array, doy, layer, row, col, elevation);                               \
  }

#define RUVEL_RESISTANCE_QUERY(query, array)                                                  \
  double LanduseRecord::query(DiagStream& log, int day, int month, int year, int layer, int row, \
                              int col, double elevation) const {                              \
    if (method == kPositional) return monthly_course(array, day, month, year);                \
    return query##_doy(log, day_of_year(day, month, year), layer, row, col, elevation);       \
  }                                                                                           \
  double LanduseRecord::query##_doy(DiagStream& log, int doy, int layer, int row, int col,    \
                                    double elevation) const {                                 \
    if (method == kPositional) {                                                              \
      if (static_cast<unsigned>(doy) - 1u >= 366u) throw kDayOfYearError;                     \
      int day = 0, month = 0;                                                                 \
      day_and_month(doy, day, month);                                                         \
      return monthly_course(array, day, month, 2001);                                         \
    }                                                                                         \
    return course(log, array, doy, layer, row, col, elevation);                               \
  }

RUVEL_RESISTANCE_QUERY(rsc_at, rsc)
RUVEL_RESISTANCE_QUERY(rs_interception_at, rs_interception)
RUVEL_RESISTANCE_QUERY(rs_evaporation_at, rs_evaporation)
RUVEL_FIXPOINT_QUERY(roughness_length_at, Z0)
RUVEL_FIXPOINT_QUERY(lai_at, LAI)
RUVEL_FIXPOINT_QUERY(vcf_at, VCF)
RUVEL_FIXPOINT_QUERY(albedo_at, Albedo)
RUVEL_FIXPOINT_QUERY(sr_stem_diameter_at, SR_StemDiameter)
RUVEL_FIXPOINT_QUERY(sr_resid_covrg_at, SR_ResidCovrg)
#undef RUVEL_FIXPOINT_QUERY
#undef RUVEL_RESISTANCE_QUERY

double LanduseRecord::root_depth_at(DiagStream& log, int day, int month, int year, int layer,
                                    int row, int col, double elevation) const {
  return root_depth_at_doy(log, day_of_year(day, month, year), layer, row, col, elevation);
}

double LanduseRecord::root_depth_at_doy(DiagStream& log, int doy, int layer, int row, int col,
                                        double elevation) const {
  try {
    return course(log, RootDepth, doy, layer, row, col, elevation);
  } catch (int) {
    log << "FATAL: Coordinates: i=" << row << ", j=" << col << "\nLayer=" << layer
        << "\nAltitude=" << elevation << "m\nJulday=" << doy << "\nLanduse Code=" << code
        << "\nTStart=" << TStart << DiagStream::kEndEntry;
    throw;
  }
}

double LanduseRecord::vegetation_start_at(DiagStream& log, int day, int month, int year, int layer,
                                          int row, int col, double elevation) const {
  return vegetation_start_at_doy(log, day_of_year(day, month, year), layer, row, col, elevation);
}

namespace {

// The last of the per-cell fix points q[1..] that doy has passed, searched up
// to fix point last; 0 before the first one (or with at most one fix point,
// or when the first is not set).
int last_passed_fix_point(const double* q, int doy, int n, int last) {
  if (doy < q[1] || n <= 1 || q[1] <= 0) return 0;
  int i = 1;
  while (i < last && q[i + 1] > 0 && doy >= q[i + 1]) ++i;
  return i;
}

}  // namespace

double LanduseRecord::vegetation_start_at_doy(DiagStream& log, int doy, int layer, int row,
                                              int col, double elevation) const {
  const int start = StartVegetationPeriodForBalance;
  const int stop = StopVegetationPeriodForBalance;
  if (start == 0) return 0;
  const int n = fixpoint_count;
  if (has_per_cell_fix_points()) {
    const double* q = start_times[layer][row][col];
    const int i = last_passed_fix_point(q, doy, n, n);
    if (i >= start && (i < stop || stop < start) && i >= 1 && doy >= q[i]) return doy;
    return -1;
  }
  Days c;
  const cell_place cell{layer, row, col};
  int g = locate_fix_point(log, doy, elevation, phenological_start(layer, row, col), c, &cell);
  int d = doy;
  if (g == n + 1) {
    g = 1;
    d = doy - 366;
  }
  if (g >= start && (g < stop || stop < start) && d >= c[g] && c[g] > 0) return doy;
  return -1;
}

double LanduseRecord::vegetation_stop_at(DiagStream& log, int day, int month, int year, int layer,
                                         int row, int col, double elevation) const {
  return vegetation_stop_at_doy(log, day_of_year(day, month, year), layer, row, col, elevation);
}

double LanduseRecord::vegetation_stop_at_doy(DiagStream& log, int doy, int layer, int row, int col,
                                             double elevation) const {
  const int stop = StopVegetationPeriodForBalance;
  if (stop == 0) return 0;
  const int n = fixpoint_count;
  if (has_per_cell_fix_points()) {
    const double* q = start_times[layer][row][col];
    const int i = last_passed_fix_point(q, doy, n, n - 1);
    if (i == stop && stop <= n && doy == q[stop]) return doy;
    return -1;
  }
  Days c;
  const cell_place cell{layer, row, col};
  int g = locate_fix_point(log, doy, elevation, phenological_start(layer, row, col), c, &cell);
  int d = doy;
  if (g == n + 1) {
    g = 1;
    d = doy - 366;
  }
  if (g == stop && d == c[g]) return doy;
  return -1;
}

double LanduseRecord::n_factor_at(DiagStream& log, int day, int month, int year) const {
  return n_factor_at_doy(log, day_of_year(day, month, year));
}

double LanduseRecord::n_factor_at_doy(DiagStream& log, int doy) const {
  const int n = fixpoint_count;
  if (n < 1 || n_factor.size() < static_cast<std::size_t>(n) + 1) {
    fatal(log, kFixPointError, "Julian-day-fixpoint for n-factor at ", 1,
          " is outside of the allowed range of ", 1, " to ", n + 1);
  }
  int g = 1;
  while (g <= n && JulDays[g] < doy && JulDays[g] >= 0) ++g;
  double d = doy;
  if (g == n + 1) {
    g = 1;
    d = doy - 366;
  }
  return between(n_factor[g - 1], n_factor[g], JulDays[g - 1], JulDays[g], d);
}
