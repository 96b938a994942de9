// One class of the land-use table ("[landuse_table]") and the seasonal
// course of its vegetation parameters.
//
// A key-value entry that cannot be read writes the reason (e.g. the key
// that is missing) as a FATAL entry of its own before the entry's FATAL
// "some values could not be read", so that the user learns what to mend;
// the multilayer table does the same.
//
// An entry is written either as key-value entry
//
//     <code> <name> { method = VariableDayCount; JulDays = 1 120 240 366;
//                     Albedo = ...; ... }
//
// (methods VariableDayCount, DynamicPhenology_1 .. DynamicPhenology_4;
// parse_entry) or as one positional line of 35 values, 37 in the Richards
// programs (parse_legacy_entry; method 1: monthly resistances and four fix
// points). The record owns its arrays. Arrays over the fix points have
// n + 1 elements: 1..n the fix points, 0 a copy of fix point n (the value
// before the first fix point of the year); the day array's element 0 is
// day n - 366.
//
// The course queries turn fix points into a value for one cell and date: the
// fix-point days are shifted by AltDep days per metre above 400 m, replaced
// by the cell's phenological start for the dynamic-phenology methods, and the
// values interpolated linearly, across the turn of the year after the last
// fix point. Every query is const, keeps its corrected days in an array on
// its own stack and may run concurrently with others on the same record.
//
// Codes thrown: 29 an entry that cannot be read (after its FATAL entries),
// 150 a day of the year outside 1..366, 151 a located fix point out of range,
// 152 a shifted fix-point day outside -1..366 (the cell's queries add an
// entry naming the land use, the cell, its elevation and the terrain grid),
// 154 a month outside 1..12.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "framework/error_codes.h"

class DiagStream;
class TableEntry;

struct LanduseRecord {
  static constexpr int kEntryError = err::kLanduseEntry;
  static constexpr int kDayOfYearError = err::kDayOfYear;
  static constexpr int kFixPointError = err::kFixPoint;
  static constexpr int kShiftedDayError = err::kShiftedFixPoint;
  static constexpr int kMonthError = err::kMonth;
  // Most fix points of a class: the corrected days live on the stack.
  static constexpr int kMaxFixPoints = 366;
  static constexpr double kNotGiven = -9999.9;
  // Largest shift of a fix point by the elevation, in days, that is converted
  // to a whole number; any shift beyond a year ends the run anyway.
  static constexpr double kMaxDayShift = 1e6;

  enum Method {
    kPositional = 1,
    kVariableDayCount = 2,
    kDynamicPhenology1 = 3,
    kDynamicPhenology2 = 4,
    kDynamicPhenology3 = 5,
    kDynamicPhenology4 = 6
  };

  LanduseRecord() = default;

  // --- Reading ---
  // Fills the record from one key-value entry (text from the code to the
  // closing brace) of the given method name. Throws 29.
  void parse_entry(DiagStream& log, std::string text, const std::string& method_name);
  // Fills the record from one positional line; variant 2 reads RootDist and
  // HReduDry at the end of the line, variant 1 does not. Throws 29.
  void parse_legacy_entry(DiagStream& log, const std::string& line, int variant);
  // Refuses (FATAL entry naming file, class, field, fix point or month and
  // value; code 29) a value that no vegetation can have, at every fix point
  // (every month of a positional line's rsc); infinite values too:
  //   Albedo, VCF (vegetation cover fraction), SR_ResidCovrg   in [0, 1]
  //   LAI, RootDepth (m), rsc (s/m), Z0 (m)                    >= 0, finite
  void check_physical_ranges(DiagStream& log, const std::string& file) const;
  // Steps of parse_entry; they throw TableEntryError.
  void read_jul_days(DiagStream& log, const TableEntry& entry);
  void read_soil_tillage(DiagStream& log, const TableEntry& entry);
  static void read_fixpoint_values(const TableEntry& entry, const char* key,
                                   std::vector<double>& array, int count);

  // --- Course queries (date or day of the year; layer 1-based) ---
  static int day_of_year(int day, int month, int year);
  // The cell a query is for (layer 1-based), named by a failing query.
  struct cell_place {
    int layer = 0, row = 0, col = 0;
  };
  // Corrected days c[0..n] of the cell and the number 1..n+1 of the fix
  // point that closes the interval holding doy. c has room for
  // kMaxFixPoints + 1 days. With the cell given, a corrected day outside
  // the year (152) is followed by an entry that names the cause: the land
  // use, the cell, the elevation and the terrain grid it comes from, the
  // fix point's day and the shift (or the cell's phenological start).
  int locate_fix_point(DiagStream& log, int doy, double elevation, int tstart, int* c,
                       const cell_place* cell = nullptr) const;

#define RUVEL_LANDUSE_QUERY(name)                                                             \
  double name(DiagStream& log, int day, int month, int year, int layer, int row, int col,     \
              double elevation) const;                                                        \
  double name##_doy(DiagStream& log, int doy, int layer, int row, int col, double elevation) const;
  RUVEL_LANDUSE_QUERY(rsc_at)
  RUVEL_LANDUSE_QUERY(rs_interception_at)
  RUVEL_LANDUSE_QUERY(rs_evaporation_at)
  RUVEL_LANDUSE_QUERY(roughness_length_at)
  RUVEL_LANDUSE_QUERY(lai_at)
  RUVEL_LANDUSE_QUERY(vcf_at)
  RUVEL_LANDUSE_QUERY(root_depth_at)
  RUVEL_LANDUSE_QUERY(albedo_at)
  RUVEL_LANDUSE_QUERY(sr_stem_diameter_at)
  RUVEL_LANDUSE_QUERY(sr_resid_covrg_at)
  RUVEL_LANDUSE_QUERY(vegetation_start_at)
  RUVEL_LANDUSE_QUERY(vegetation_stop_at)
#undef RUVEL_LANDUSE_QUERY
  // The n-factor course: the same location and interpolation on the days
  // as written (a start mark with its own value), without elevation shift
  // and phenological start.
  double n_factor_at(DiagStream& log, int day, int month, int year) const;
  double n_factor_at_doy(DiagStream& log, int doy) const;

  // --- Accessors ---
  const std::string& get_name() const { return name; }
  int get_code() const { return code; }
  void set_code(int value) { code = value; }
  int get_method() const { return method; }
  int get_fixpoint_count() const { return fixpoint_count; }
  double get_root_dist() const { return RootDist; }
  double get_h_redu_dry() const { return HReduDry; }
  double get_t_redu_wet() const { return TReduWet; }
  double get_limit_redu_wet() const { return LimitReduWet; }
  double get_hamon_factor() const { return ETPHamonFactor; }
  double get_intercep_cap() const { return IntercepCap; }
  void get_soil_tillage(int& count, const int*& days) const {
    count = tillage_count;
    days = SoilTillage.data();
  }
  double get_stress_factor_dyn_phen() const { return StressFactorDynPhen; }
  const int* get_jul_days() const { return JulDays.data(); }
  // The day of fix point i as the phenology's per-cell fix points take it
  // (-1 when i is outside 0..n): a start mark below the days of the year
  // before (-366) reads -1, the start not known yet; every other day as
  // written.
  int jul_day_at(int i) const;
  const double* get_alt_dep() const { return AltDep.data(); }
  double alt_dep_at(int i) const { return i >= 0 && i <= fixpoint_count ? AltDep[i] : 0; }
  const double* get_forcing_thresholds() const { return ForcingThreshold.data(); }
  double forcing_threshold_at(int i) const {
    return method == kDynamicPhenology3 && i >= 0 && i <= fixpoint_count ? ForcingThreshold[i] : -1;
  }
  int get_tstart() const { return TStart; }
  void set_tstart(int value) { TStart = value; }
  bool is_first_season() const { return first_season; }
  void set_first_season(bool value) { first_season = value; }
  int get_start_fixpoint() const { return start_fixpoint; }
  // Per-layer state grids of the dynamic phenology, owned by the set-up:
  // [layer][row][column] (start times also [level]).
  void attach_start_times(double**** grids, int levels) {
    start_times = grids;
    start_times_levels = levels;
  }
  void attach_pheno_start(double*** grids) { pheno_start = grids; }
  void attach_fstar(double*** grids) { fstar_grids = grids; }
  void attach_forcing_sums(double*** grids) { forcing_sums = grids; }
  int get_start_times_levels() const { return start_times_levels; }
  double get_fstar() const { return FStar; }
  int get_jd_reset_tstart() const { return JDReset_TStart; }
  int get_max_start_jd_for_dp1() const { return maxStartJDforDP1; }
  int get_dp1_t1_dorm() const { return DP1_t1_dorm; }
  double get_dp1_t_bf() const { return DP1_T_Bf; }
  int get_dp2_t0_dorm() const { return DP2_t0_dorm; }
  int get_dp2_t1_dorm() const { return DP2_t1_dorm; }
  double get_dp2_t_bc() const { return DP2_T_Bc; }
  double get_dp2_t_bf() const { return DP2_T_Bf; }
  double get_dp2_par_a() const { return DP2_Par_a; }
  double get_dp2_par_b() const { return DP2_Par_b; }
  double get_dp2_offset_1() const { return DP2_Offset_1; }
  double get_dp2_offset_2() const { return DP2_Offset_2; }
  int get_dp4_t0_dorm() const { return DP4_t0_dorm; }
  int get_dp4_t1_dorm() const { return DP4_t1_dorm; }
  double get_dp4_t0() const { return DP4_T0; }
  double get_dp4_t1() const { return DP4_T1; }
  double get_dp4_par_a() const { return DP4_Par_a; }
  double get_dp4_par_b() const { return DP4_Par_b; }
  double get_dp4_t_xylstop() const { return DP4_T_xylstop; }
  int get_dp4_t_xs1() const { return DP4_t_xs1; }
  int get_dp4_spslf() const { return DP4_SPSLF; }
  int get_internal_parameter_mask() const { return internal_parameter_mask; }
  void set_internal_parameter_mask(int mask) { internal_parameter_mask = mask; }
  int uses_internal_parameter(int bits) const { return internal_parameter_mask & bits; }
  const std::string& get_use_internal_parameters() const { return useInternalParameters; }
  int get_vegetation_start_fix_point() const { return StartVegetationPeriodForBalance; }
  int get_vegetation_stop_fix_point() const { return StopVegetationPeriodForBalance; }
  int get_vegetation_reset_day() const { return JDVegetationResetForBalance; }
  void set_vegetation_reset_day(int day) { JDVegetationResetForBalance = day; }
  int get_vegetation_write_day() const { return JDVegetationWriteForBalance; }
  void set_vegetation_write_day(int day) { JDVegetationWriteForBalance = day; }
  int get_sr_cultivation() const { return SR_cultivation; }
  double get_sr_crop_dist_x() const { return SR_CropDistX; }
  double get_sr_crop_dist_y() const { return SR_CropDistY; }
  double get_sr_k_st() const { return SR_K_ST; }
  double get_sr_c_wr() const { return SR_C_WR; }
  void get_sr_rough_coeff1(double& a, double& b, double& c) const {
    a = SR_rough_coeff1[1], b = SR_rough_coeff1[2], c = SR_rough_coeff1[3];
  }
  void get_sr_rough_coeff2(double& a, double& b, double& c) const {
    a = SR_rough_coeff2[1], b = SR_rough_coeff2[2], c = SR_rough_coeff2[3];
  }
  double get_nf_freezing() const { return nf_freezing; }
  double get_nf_thawing() const { return nf_thawing; }

  // --- Fields ---
  std::string name;  // one word, at most 199 characters
  // The terrain grid the elevations of the course queries come from, as a
  // failing query names it (the set-up sets it; empty: "the terrain grid").
  std::string terrain_grid;
  int code = 0;
  int method = 0;
  int fixpoint_count = 0;
  int start_times_levels = 0;
  int StartVegetationPeriodForBalance = 0;
  int StopVegetationPeriodForBalance = 1000;
  int JDVegetationResetForBalance = 1;
  int JDVegetationWriteForBalance = 0;
  int internal_parameter_mask = 255;
  std::string useInternalParameters = "11111111";
  double**** start_times = nullptr;  // MultipleStartTimes
  double*** pheno_start = nullptr;   // Pheno_start
  double*** fstar_grids = nullptr;   // FStar_ForcingThreshold
  double*** forcing_sums = nullptr;  // SumOfForcingUnits
  int TStart = 0;
  int start_fixpoint = 0;
  std::vector<int> JulDays;
  std::vector<int> JulDaysCorrected;
  std::vector<double> rsc;
  std::vector<double> rs_interception;
  std::vector<double> rs_evaporation;
  std::vector<double> Albedo;
  std::vector<double> LAI;
  std::vector<double> Z0;
  std::vector<double> VCF;
  std::vector<double> RootDepth;
  std::vector<double> AltDep;
  std::vector<double> ForcingThreshold;
  double RootDist = 0;
  double HReduDry = 0;
  double TReduWet = 0;
  double LimitReduWet = 0;
  double ETPHamonFactor = 1;
  double FStar = 0;  // F*
  int JDReset_TStart = 0;
  int DP1_t1_dorm = 0;
  double DP1_T_Bf = 0;
  int DP2_t0_dorm = 0;
  int DP2_t1_dorm = 0;
  double DP2_T_Bc = 0;
  double DP2_T_Bf = 0;
  double DP2_Par_a = 0;
  double DP2_Par_b = 0;
  double DP2_Offset_1 = 0;
  double DP2_Offset_2 = 0;
  int DP4_t0_dorm = 0;
  int DP4_t1_dorm = 0;
  double DP4_T0 = 0;
  double DP4_T1 = 0;
  double DP4_Par_a = 0;
  double DP4_Par_b = 0;
  double DP4_T_xylstop = 0;
  int DP4_t_xs1 = 0;
  int DP4_SPSLF = 0;
  int maxStartJDforDP1 = 0;
  bool first_season = false;
  double StressFactorDynPhen = 0;
  double IntercepCap = -1;
  std::vector<int> SoilTillage;
  int tillage_count = 0;
  int SR_cultivation = 0;
  std::vector<double> SR_StemDiameter;
  std::vector<double> SR_ResidCovrg;
  double SR_CropDistX = 0;
  double SR_CropDistY = 0;
  double SR_K_ST = 0;
  double SR_C_WR = 0;
  std::vector<double> SR_rough_coeff1;
  std::vector<double> SR_rough_coeff2;
  std::vector<double> n_factor;  // key "n-factor"
  double nf_freezing = kNotGiven;
  double nf_thawing = kNotGiven;
  std::array<int, 13> days_per_month = {31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

 private:
  void parse_entry_body(DiagStream& log, TableEntry& entry);
  void read_phenology_keys(DiagStream& log, const TableEntry& entry);
  void read_internal_parameters(const TableEntry& entry);
  void read_sr_cultivation(DiagStream& log, const TableEntry& entry);
  // The fix-point course of v for one cell.
  double course(DiagStream& log, const std::vector<double>& v, int doy, int layer, int row,
                int col, double elevation) const;
  double per_cell_course(const std::vector<double>& v, int doy, int layer, int row, int col) const;
  double monthly_course(const std::vector<double>& v, int day, int month, int year) const;
  int phenological_start(int layer, int row, int col) const;
  // The cause entry after a fix point i whose day c_i lies outside the
  // year (see locate_fix_point).
  void log_day_outside_the_year(DiagStream& log, int i, double days, double c_i,
                                double elevation, int tstart, const cell_place& cell) const;
  // Whether a fix point of the course is the cell's phenological start
  // (start_fixpoint), which the next one follows by the class's distance.
  bool has_phenological_start() const {
    return (method == kDynamicPhenology1 || method == kDynamicPhenology2 ||
            method == kDynamicPhenology4) &&
           start_fixpoint >= 1 && start_fixpoint < fixpoint_count;
  }
  bool has_per_cell_fix_points() const {
    return start_times != nullptr && (method == kDynamicPhenology3 || method == kDynamicPhenology4);
  }
};
