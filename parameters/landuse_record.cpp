// Reading one land-use class: the key-value entry and the positional line.
// Writes FATAL and INFO entries to the given diagnostics stream; throws 29.
//
// A failed entry (a missing key, a value that is no number) first gets a
// FATAL entry of its own that names the class and the key, then the
// entry-level FATAL and code callers expect: the entry-level text alone
// does not say which of some twenty keys is wrong.
#include "parameters/landuse_record.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>

#include "framework/diag_stream.h"
#include "framework/number_scan.h"
#include "parameters/table_entry.h"
#include "services/key_value_blocks.h"

namespace {

struct MethodName {
  const char* name;
  int method;
};

constexpr MethodName kMethods[] = {{"VariableDayCount", LanduseRecord::kVariableDayCount},
                                   {"DynamicPhenology_1", LanduseRecord::kDynamicPhenology1},
                                   {"DynamicPhenology_2", LanduseRecord::kDynamicPhenology2},
                                   {"DynamicPhenology_3", LanduseRecord::kDynamicPhenology3},
                                   {"DynamicPhenology_4", LanduseRecord::kDynamicPhenology4}};

// A required phenology key is missing: its own FATAL entry, then the entry
// fails as a whole.
struct ReportedFailure {};

void require_key(DiagStream& log, const TableEntry& entry, int code, const char* key) {
  if (!entry.has(key)) {
    log << "FATAL: parameter \"" << key << "\" not found for land use " << code << DiagStream::kEndEntry;
    throw ReportedFailure{};
  }
}

template <typename T>
void required(DiagStream& log, const TableEntry& entry, int code, const char* key, T& target) {
  require_key(log, entry, code, key);
  if constexpr (std::is_same_v<T, int>) {
    target = entry.integer(key);
  } else {
    target = entry.number(key);
  }
}

// A required key that gives a day of the year, 1..366: the fix point after
// the start is counted back from it. The number is read as written, so
// that 180.0 is day 180 and 180.5 no day.
void required_day_of_year(DiagStream& log, const TableEntry& entry, int code, const char* key,
                          int& target) {
  require_key(log, entry, code, key);
  std::string text = entry.value_text(key);
  const double day = TableEntry::leading_double(text);
  if (day >= 1 && day <= 366 && day == std::trunc(day)) {
    target = static_cast<int>(day);
    return;
  }
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
  throw TableEntryError(std::string(key) + " is " + text + ", not a day of the year 1..366");
}

void fill(std::vector<double>& array, int count, double value) { array.assign(count + 1, value); }

// A fix-point or tillage day: a day of the year, of the year before
// (negative) or of the year after. Wider values mean no day, and the day a
// year before (day - 366) or the start the next fix point counts from would
// leave the int range.
constexpr int kFirstDay = -366;
constexpr int kLastDay = 2 * 366;
constexpr const char* kFixpointDayRange =
    "no day of the year before, this one or the next (-366..732)";
bool is_fixpoint_day(int day) { return day >= kFirstDay && day <= kLastDay; }

// The methods whose course starts at each cell's phenological start.
bool has_start_mark(int method) {
  return method == LanduseRecord::kDynamicPhenology1 || method == LanduseRecord::kDynamicPhenology2 ||
         method == LanduseRecord::kDynamicPhenology4;
}

// The fix point that marks the phenological start in days[1..n]: the first
// one before the last with a negative day; -1 when there is none. Its day
// is no day: the cell's start takes its place.
int start_mark(const std::vector<int>& days, int n) {
  for (int i = 1; i <= n - 1; ++i) {
    if (days[static_cast<std::size_t>(i)] < 0) return i;
  }
  return -1;
}

// Tillage lists whose values all lie below this mark no tillage.
constexpr int kNoTillageBelow = -9997;

// Piece i of a list of numbers as written (blanks, tabs, ";" and ","
// separate them).
std::string nth_piece(const std::string& text, int i) {
  std::vector<std::string> pieces;
  split_tokens(text, " \t\r\n;,", pieces);
  return i >= 0 && i < static_cast<int>(pieces.size()) ? pieces[static_cast<std::size_t>(i)] : "?";
}

}  // namespace

void LanduseRecord::parse_entry(DiagStream& log, std::string text, const std::string& method_name) {
  method = 0;
  for (const MethodName& m : kMethods) {
    if (method_name == m.name) method = m.method;
  }
  if (method == 0) {
    fatal(log, kEntryError, "landuse table method unknown ", text);
  }
  first_season = false;
  TStart = -1;
  TableEntry entry(std::move(text));
  try {
    parse_entry_body(log, entry);
    return;
  } catch (const TableEntryError& e) {
    log << "FATAL: landuse table code " << code << ": " << e.what() << DiagStream::kEndEntry;
  } catch (const ReportedFailure&) {
    // Its own FATAL entry is written.
  } catch (...) {
  }
  entry.keep_from_brace();
  fatal(log, kEntryError, "landuse table code ", code, ": some values could not be read\n",
        entry.text());
}

void LanduseRecord::parse_entry_body(DiagStream& log, TableEntry& entry) {
  entry.read_code_and_name(code, name);
  entry.keep_from_brace();

  RootDist = entry.number("RootDist");
  TReduWet = entry.number("TReduWet");
  read_internal_parameters(entry);
  LimitReduWet = entry.number_or("LimitReduWet", 0);
  ETPHamonFactor = entry.number_or("ETPHamonFactor", 1);
  HReduDry = entry.number("HReduDry");
  StartVegetationPeriodForBalance = entry.integer_or("StartVegetationPeriodForBalance", 0);
  StopVegetationPeriodForBalance = entry.integer_or("StopVegetationPeriodForBalance", 0);
  JDVegetationResetForBalance = entry.integer_or("JDVegetationResetForBalance", -1);
  JDVegetationWriteForBalance = entry.integer_or("JDVegetationWriteForBalance", -1);
  IntercepCap = entry.number_or("IntercepCap", -1);
  StressFactorDynPhen = entry.number_or("StressFactorDynPhen", 0);

  read_jul_days(log, entry);
  const int n = fixpoint_count;
  read_phenology_keys(log, entry);

  if (method == kDynamicPhenology3) read_fixpoint_values(entry, "ForcingThreshold", ForcingThreshold, n);
  read_fixpoint_values(entry, "Albedo", Albedo, n);
  read_fixpoint_values(entry, "rsc", rsc, n);
  read_fixpoint_values(entry, "LAI", LAI, n);
  read_fixpoint_values(entry, "Z0", Z0, n);
  read_fixpoint_values(entry, "VCF", VCF, n);
  read_fixpoint_values(entry, "RootDepth", RootDepth, n);
  read_fixpoint_values(entry, "AltDep", AltDep, n);
  if (entry.has("rs_interception")) {
    read_fixpoint_values(entry, "rs_interception", rs_interception, n);
  } else {
    fill(rs_interception, n, 20);
  }
  if (entry.has("rs_evaporation")) {
    read_fixpoint_values(entry, "rs_evaporation", rs_evaporation, n);
  } else {
    fill(rs_evaporation, n, 200);
  }

  if (entry.has("SoilTillage")) {
    read_soil_tillage(log, entry);
  } else {
    tillage_count = 0;
    SoilTillage.assign(1, -9999);
  }
  read_sr_cultivation(log, entry);
  SR_CropDistX = entry.number_or("SR_CropDistX", 0.3);
  SR_CropDistY = entry.number_or("SR_CropDistY", 0.3);
  SR_K_ST = entry.number_or("SR_K_ST", 10.0);
  SR_C_WR = entry.number_or("SR_C_WR", 1.5);
  for (auto [key, array] : {std::pair{"SR_rough_coeff1", &SR_rough_coeff1},
                            std::pair{"SR_rough_coeff2", &SR_rough_coeff2}}) {
    if (entry.has(key)) {
      read_fixpoint_values(entry, key, *array, 3);
    } else {
      *array = {0, 0.0198, 0.712, 0.142};
    }
  }
  for (auto [key, array, fallback] :
       {std::tuple{"SR_StemDiameter", &SR_StemDiameter, 0.01},
        std::tuple{"SR_ResidCovrg", &SR_ResidCovrg, 0.01}, std::tuple{"n-factor", &n_factor, kNotGiven}}) {
    if (entry.has(key)) {
      read_fixpoint_values(entry, key, *array, n);
    } else {
      fill(*array, n, fallback);
    }
  }
  nf_freezing = entry.number_or("nf_freezing", kNotGiven);
  nf_thawing = entry.number_or("nf_thawing", kNotGiven);
}

void LanduseRecord::read_internal_parameters(const TableEntry& entry) {
  useInternalParameters = "11111111";
  internal_parameter_mask = 255;
  if (!entry.has("useInternalParameters")) return;
  const std::string value = entry.value_text("useInternalParameters");
  const std::size_t first = value.find_first_of("01");
  if (first == std::string::npos) {
    throw TableEntryError("useInternalParameters holds no \"0\" or \"1\"");
  }
  useInternalParameters = value.substr(first);
  internal_parameter_mask = 0;
  for (std::size_t k = 0; k < 8 && k < useInternalParameters.size(); ++k) {
    if (useInternalParameters[k] == '1') internal_parameter_mask += 128 >> k;
  }
}

void LanduseRecord::read_phenology_keys(DiagStream& log, const TableEntry& entry) {
  const int n = fixpoint_count;
  if (method == kDynamicPhenology1 || method == kDynamicPhenology2 || method == kDynamicPhenology4) {
    TStart = -1;
    start_fixpoint = -1;
    required(log, entry, code, "F*", FStar);
    required(log, entry, code, "DP1_t1_dorm", DP1_t1_dorm);
    required(log, entry, code, "DP1_T_Bf", DP1_T_Bf);
    required(log, entry, code, "JDReset_TStart", JDReset_TStart);
    required_day_of_year(log, entry, code, "maxStartJDforDP1", maxStartJDforDP1);
    start_fixpoint = start_mark(JulDays, n);
    if (method == kDynamicPhenology2) {
      required(log, entry, code, "DP2_t0_dorm", DP2_t0_dorm);
      required(log, entry, code, "DP2_t1_dorm", DP2_t1_dorm);
      required(log, entry, code, "DP2_T_Bf", DP2_T_Bf);
      required(log, entry, code, "DP2_T_Bc", DP2_T_Bc);
      required(log, entry, code, "DP2_Par_a", DP2_Par_a);
      required(log, entry, code, "DP2_Par_b", DP2_Par_b);
      for (auto [key, target, fallback] : {std::tuple{"DP2_Offset_1", &DP2_Offset_1, -3.4},
                                           std::tuple{"DP2_Offset_2", &DP2_Offset_2, 12.0}}) {
        if (entry.has(key)) {
          *target = entry.number(key);
        } else {
          *target = fallback;
          log << "INFO: parameter \"" << key << "\" not found for land use " << code
              << "; Using default of " << fallback << DiagStream::kEndEntry;
        }
      }
    }
  } else if (method == kDynamicPhenology3) {
    required(log, entry, code, "DP1_t1_dorm", DP1_t1_dorm);
    required(log, entry, code, "DP1_T_Bf", DP1_T_Bf);
    required(log, entry, code, "JDReset_TStart", JDReset_TStart);
    required_day_of_year(log, entry, code, "maxStartJDforDP1", maxStartJDforDP1);
  }
  if (method == kDynamicPhenology4) {
    required(log, entry, code, "DP4_t0_dorm", DP4_t0_dorm);
    required(log, entry, code, "DP4_t1_dorm", DP4_t1_dorm);
    required(log, entry, code, "DP4_T0", DP4_T0);
    required(log, entry, code, "DP4_T1", DP4_T1);
    required(log, entry, code, "DP4_Par_a", DP4_Par_a);
    required(log, entry, code, "DP4_Par_b", DP4_Par_b);
    required(log, entry, code, "DP4_T_xylstop", DP4_T_xylstop);
    required(log, entry, code, "DP4_t_xs1", DP4_t_xs1);
    required(log, entry, code, "DP4_SPSLF", DP4_SPSLF);
  }
}

void LanduseRecord::read_jul_days(DiagStream& log, const TableEntry& entry) {
  const std::vector<int> days = entry.integers("JulDays");
  const int n = static_cast<int>(days.size());
  if (n < 1) throw TableEntryError("JulDays holds no day");
  if (n > kMaxFixPoints) {
    throw TableEntryError("JulDays holds more than " + std::to_string(kMaxFixPoints) + " days");
  }
  fixpoint_count = n;
  JulDays.assign(n + 1, 0);
  for (int i = 1; i <= n; ++i) JulDays[i] = days[i - 1];
  // The start mark may be any negative number; every other fix point is a
  // day.
  const int mark = has_start_mark(method) ? start_mark(JulDays, n) : -1;
  for (int i = 1; i <= n; ++i) {
    if (i == mark || is_fixpoint_day(JulDays[i])) continue;
    throw TableEntryError("JulDays holds the day " + nth_piece(entry.value_text("JulDays"), i - 1) +
                          " at fix point " + std::to_string(i) + ", " + kFixpointDayRange +
                          (has_start_mark(method)
                               ? "; only the first negative day before the last fix point, the "
                                 "phenological start, may be lower"
                               : ""));
  }
  // The mark keeps its value: the n-factor course interpolates towards it.
  // The fix-point courses put the cell's start in its place, and the
  // per-cell fix points read a mark below the days as -1 (jul_day_at).
  JulDays[0] = JulDays[n] - 366;
  JulDaysCorrected = JulDays;
  if (method == kDynamicPhenology3) {
    if (JulDays[1] != 1) {
      log << "FATAL: Error in Landuse Table (Code: " << code
          << "): for Method DynamicPhenology_3 the first sample day (JulDay) must be 1 and not "
          << JulDays[1] << DiagStream::kEndEntry;
      throw ReportedFailure{};
    }
    if (JulDays[n] != 366) {
      log << "FATAL: Error in Landuse Table (Code: " << code
          << "): for Method DynamicPhenology_3 the last sample day (JulDay) must be 366 and not "
          << JulDays[n] << DiagStream::kEndEntry;
      throw ReportedFailure{};
    }
  }
}

int LanduseRecord::jul_day_at(int i) const {
  if (i < 0 || i > fixpoint_count) return -1;
  if (i == start_fixpoint && has_phenological_start() && JulDays[i] < kFirstDay) return -1;
  return JulDays[i];
}

void LanduseRecord::read_soil_tillage(DiagStream& /*log*/, const TableEntry& entry) {
  const std::vector<int> days = entry.integers("SoilTillage");
  const int m = static_cast<int>(days.size());
  // Values that all lie below -9997 mark a land use without tillage: the
  // silting-up model takes the first of the array, the last value - 366,
  // below -9997 for no tillage. Otherwise every value is a tillage day.
  const bool none = std::all_of(days.begin(), days.end(), [](int day) { return day < kNoTillageBelow; });
  for (int i = 0; i < m && !none; ++i) {
    if (!is_fixpoint_day(days[i])) {
      throw TableEntryError("SoilTillage holds the day " + nth_piece(entry.value_text("SoilTillage"), i) +
                            " at position " + std::to_string(i + 1) + ", " + kFixpointDayRange +
                            "; values below -9997 mean no tillage only when all of them lie below");
    }
  }
  // The tillage days follow one another within the year: each later than the
  // one before.
  for (int i = 1; i < m && !none; ++i) {
    if (days[i] <= days[i - 1]) {
      const std::string text = entry.value_text("SoilTillage");
      throw TableEntryError("SoilTillage holds the day " + nth_piece(text, i) + " at position " +
                            std::to_string(i + 1) + " after the day " + nth_piece(text, i - 1) +
                            " at position " + std::to_string(i) +
                            "; the tillage days must follow one another, each later than the one "
                            "before");
    }
  }
  tillage_count = m;
  SoilTillage.assign(m + 1, 0);
  for (int i = 1; i <= m; ++i) SoilTillage[i] = days[i - 1];
  // The mark of no tillage stays one a year before as well.
  SoilTillage[0] = m > 0 ? static_cast<int>(std::max<std::int64_t>(std::int64_t{SoilTillage[m]} - 366, INT_MIN))
                         : -9999;
}

void LanduseRecord::read_fixpoint_values(const TableEntry& entry, const char* key,
                                         std::vector<double>& array, int count) {
  array.assign(count + 1, 0.0);
  entry.read_numbers(key, array.data(), count);
  array[0] = array[count];
}

void LanduseRecord::read_sr_cultivation(DiagStream& log, const TableEntry& entry) {
  if (!entry.has("SR_cultivation")) {
    SR_cultivation = 3;
    return;
  }
  const std::string value = entry.value_text("SR_cultivation");
  if (value.find("other") != std::string::npos) {
    SR_cultivation = 3;
  } else if (value.find("nonconserving") != std::string::npos) {
    SR_cultivation = 2;
  } else if (value.find("conserving") != std::string::npos) {
    SR_cultivation = 1;
  } else {
    log << "FATAL: no valid value for parameter \"SR_cultivation\" for land use " << code
        << DiagStream::kEndEntry;
    throw ReportedFailure{};
  }
}

// ---------------------------------------------------------------------------
// Positional line: code, name, albedo, 12 monthly resistances, 4 days and 4
// values each of LAI, Z0, VCF and RootDepth; RootDist and HReduDry in
// variant 2.

void LanduseRecord::check_physical_ranges(DiagStream& log, const std::string& file) const {
  struct Range {
    const char* field;
    const std::vector<double>* values;
    double upper;  // the lower bound is 0 for every field
    const char* range;
  };
  constexpr double kNone = std::numeric_limits<double>::infinity();
  const Range ranges[] = {{"Albedo", &Albedo, 1, "[0, 1]"},
                          {"VCF", &VCF, 1, "[0, 1]"},
                          {"SR_ResidCovrg", &SR_ResidCovrg, 1, "[0, 1]"},
                          {"LAI", &LAI, kNone, "[0, inf)"},
                          {"RootDepth", &RootDepth, kNone, "[0, inf) m"},
                          {"rsc", &rsc, kNone, "[0, inf) s/m"},
                          {"Z0", &Z0, kNone, "[0, inf) m"}};
  for (const Range& r : ranges) {
    // Every value the entry gives: the positional line's resistance has one
    // per month (element 13 repeats January), the other fields one per fix
    // point.
    const bool monthly = method == kPositional && r.values == &rsc;
    const std::size_t last = monthly ? std::min<std::size_t>(r.values->size(), 13) : r.values->size();
    for (std::size_t i = 1; i < last; ++i) {
      const double v = (*r.values)[i];
      if (v >= 0 && v <= r.upper && std::isfinite(v)) continue;  // NaN fails too
      log << "FATAL: land-use table in " << file << ", class " << code << " (" << name << "): "
          << r.field << (monthly ? " in month " : " at fix point ") << i << " is " << v
          << ", outside its physical range " << r.range << DiagStream::kEndEntry;
      throw kEntryError;
    }
  }
}

void LanduseRecord::parse_legacy_entry(DiagStream& log, const std::string& line, int variant) {
  method = kPositional;
  fixpoint_count = 4;
  std::vector<std::string> words;
  split_tokens(line, " \t\r\n", words);
  const std::size_t needed = variant == 2 ? 37 : 35;
  std::size_t next = 0;
  auto fail = [&]() {
    fatal(log, kEntryError, "landuse table code ", code, ": some values could not be read\n", line);
  };
  // The caller numbers the entries through code.
  const int entry = code;
  code = 0;
  if (words.empty()) {
    fatal(log, kEntryError, "landuse table code ", code, ": some values could not be read\n", line,
          "\nthe line of entry ", entry, " of [landuse_table] is blank: each entry is one line, "
          "without blank lines between the entries");
  }
  if (!scan_int(words[0], code)) {
    code = 0;
    fail();
  }
  if (words.size() < 3 || words[1].size() > TableEntry::kMaxNameLength) fail();
  name = words[1];
  next = 2;
  auto number = [&]() {
    double value = 0;
    if (next >= words.size() || !TableEntry::whole_double(words[next], value)) fail();
    ++next;
    return value;
  };
  const double albedo = number();
  if (words.size() < needed) fail();

  Albedo.assign(5, albedo);
  rsc.assign(14, 0);
  for (int month = 1; month <= 12; ++month) rsc[month] = number();
  rsc[0] = rsc[12];
  rsc[13] = rsc[1];
  rs_evaporation = rsc;
  // The line has no interception resistance: 20 in every month, as a
  // key-value entry without the key.
  rs_interception.assign(14, 20);

  JulDays.assign(5, 0);
  // A day is an integer: the digits before a decimal point, a day of the
  // year before, this one or the next, as the key-value entry takes its days.
  for (int i = 1; i <= 4; ++i) {
    if (!to_int_checked(number(), JulDays[i]) || !is_fixpoint_day(JulDays[i])) fail();
  }
  JulDays[0] = JulDays[4] - 366;
  JulDaysCorrected = JulDays;
  for (std::vector<double>* array : {&LAI, &Z0, &VCF, &RootDepth}) {
    array->assign(5, 0);
    for (int i = 1; i <= 4; ++i) (*array)[i] = number();
    (*array)[0] = (*array)[4];
  }
  if (variant == 2) {
    RootDist = number();
    HReduDry = number();
  } else {
    RootDist = 0;
    HReduDry = 0;
  }
  TReduWet = 0.95;
  LimitReduWet = 0;
  AltDep = {-0.025, 0.025, 0.025, -0.025, -0.025};

  // Arrays the line does not give, so that every query has a value: no
  // tillage day, the key-value defaults of the surface routing and the
  // n-factor not given.
  tillage_count = 0;
  SoilTillage.assign(1, -9999);
  SR_StemDiameter.assign(5, 0.01);
  SR_ResidCovrg.assign(5, 0.01);
  SR_rough_coeff1 = {0, 0.0198, 0.712, 0.142};
  SR_rough_coeff2 = {0, 0.0198, 0.712, 0.142};
  n_factor.assign(5, kNotGiven);
  ETPHamonFactor = 1;
  nf_freezing = kNotGiven;
  nf_thawing = kNotGiven;
}
