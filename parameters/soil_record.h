// One soil type of the soil table "[soil_table]": its numerical layers with
// van Genuchten/Mualem parameters, saturated conductivities and thicknesses,
// macropore and frozen-soil values, grain sizes, dry thermal properties and
// the values of the TOPMODEL program; with the hydraulic table and the three
// freezing tables of every layer.
//
// Per-layer arrays hold layer_count + 1 elements: index 1 is the top layer,
// layer_count the bottom layer, element 0 a copy of element 1. The table
// (parameters/soil_tables.h) is an array 0..n; entry 0's code holds n.
//
// Two entry forms:
//   keyed       "3 loam { method = MultipleHorizons; layers = 2 8;
//                ksat = 2e-5 8e-6; theta_sat = 0.45 0.40; ... }"
//               Keys match whole keys only ("ksat" is not found inside
//               "ksat_topmodel"). Per-layer keys hold one value per horizon,
//               the last value repeated for missing horizons; a list piece
//               that is not a number gives 0 to its horizon and all later
//               ones (a message about those layers shows the piece as the
//               file holds it); scalars take the first occurrence of their
//               key, lists the last. Failures: FATAL entry "Soil table code
//               ...: some values could not be read", code 29.
//   positional  "code name FCap mSB ksat suction" (TOPMODEL, variant 1), in
//               the Richards programs (variant 2) followed by "method
//               theta_sat theta_res alpha Par_n layers thickness maxratio
//               k_reduction". A value that is missing or not a number leaves
//               it and every later value at its initial value. Failures:
//               "soil table code ...: some values could not be read", code
//               30; a layer count below 2 (or above 10,000, or not an
//               integer) is refused with its own FATAL and code 30: the
//               layer thicknesses of the positional form need at least two
//               layers.
// Both forms reject a layer with theta_sat <= theta_res, alpha <= 0, Par_n
// <= 1 or Par_m <= 0, whose tables would be degenerate.
//
// Heat and freezing: build_freezing_tables tabulates, for one layer, the
// liquid saturation below 0 C (the retention curve read at suction |T x|),
// its slope dS/dT and the temperature shift by relative water content;
// unfrozen_fraction and heat_capacity read them per cell. The lookups and
// both heat operations are const, allocate nothing and may run on many
// threads at once. A water content slightly below theta_res (relative
// content between -1 and 0) takes the shift of the first table entry rather
// than extrapolating below the table.
//
// A key missing from a key-value entry is named in a FATAL entry of its own
// ("key ... not found") before the entry's FATAL, so that the user learns
// which key to add.
#pragma once

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "framework/error_codes.h"
#include "parameters/hydraulic_table.h"

class DiagStream;
class TableEntry;

struct SoilRecord {
  static constexpr int kKeyedEntryError = err::kSoilEntry;
  static constexpr int kPositionalEntryError = err::kSoilPositionalEntry;
  static constexpr int kMaxLayers = 10000;  // more layers than this is no readable entry
  static constexpr double kMacroUnit = 3600000.0;  // mm/h -> m/s

  std::string name;
  int code = 0;
  int method = 0;
  double FCap = 0;
  double mSB = 0;
  double drainable_fraction = 0;
  double ksat_topmodel = 0;
  double suction = 0;
  int table_size_theta = 0;
  int table_size_suction = 0;
  int layer_count = 0;
  int horizon_count = 0;
  std::vector<int> horizon_layers;  // [0] = layer_count, [h] layers of horizon h

  std::vector<HydraulicTable> hydraulic;  // per layer 0..layer_count
  std::vector<double> ksat;
  std::vector<double> thickness;
  std::vector<double> theta_sat;
  std::vector<double> theta_res;
  std::vector<double> Par_n;
  std::vector<double> Par_m;
  std::vector<double> alpha;
  std::vector<double> Par_tau;
  std::vector<double> k_recession;
  double k_reduction = 0;
  double maxratio = 0;
  double EvapMaxDepth = 0.1;
  double MaxInterflowDepth = 0;
  double ThicknessScaling = 0;
  double total_depth = 0;
  double PMacroThresh = 1.0;
  double MacroCapacity = 0;
  double MacroDepth = 0;
  double CapacityRedu = 1.0;
  double sand = 0.3333, silt = 0.3333, clay = 0.3334;
  double stones1 = 0, stones2 = 0, stones3 = 0, stones4 = 0;
  std::array<double, 11> SU_PAR{};
  std::vector<double> DryHeatCapacity;
  std::vector<double> DryDensity;
  std::vector<double> DryThermalConduct;
  double KMinFrozenSoil = -1;
  double log_KMinFrozenSoil = -20;
  double freeze_min_temperature = -10;
  int freeze_steps = 1000;
  // Per layer 0..layer_count, freeze_steps + 1 values each.
  std::vector<std::vector<double>> liquid_saturation_table;
  std::vector<std::vector<double>> liquid_saturation_slope_table;
  std::vector<std::vector<double>> freezing_shift_table;

  // Initial values (and the code).
  void init() { *this = SoilRecord{}; }
  void init(int new_code) {
    init();
    code = new_code;
  }
  // Frees every array the record owns.
  void destroy();

  // Parses one keyed entry (from the code to the closing brace). Throws 29.
  void parse_multiple_horizons(DiagStream& log, const std::string& text,
                               const std::string& method_name);
  // Parses one positional line; variant 1 (TOPMODEL) or 2 (Richards). Throws
  // 30.
  void parse_positional(DiagStream& log, const std::string& line, int variant);

  // Steps of the keyed entry; they throw TableEntryError. With target null,
  // reads "layers": sets horizon_count, horizon_layers, layer_count, sizes
  // the per-layer arrays and returns layer_count; otherwise spreads one
  // value per horizon over target's layers (element 0 = element 1) and
  // returns layer_count.
  int read_layer_values(const TableEntry& entry, const char* key, std::vector<double>* target,
                        int& horizons);
  // One number of a present key into target (an absent key leaves it).
  static void read_scalar_value(const TableEntry& entry, const char* key, double& target);
  // "GrainSizeDist": up to seven fractions; checks them. Throws
  // TableEntryError after writing the grain-size FATAL entry.
  void read_grain_sizes(DiagStream& log, const TableEntry& entry);

  // The per-layer saturated conductivity (m/s) after the depth reduction.
  const double* get_ksat() const { return ksat.data(); }

  // --- Hydraulic table (per layer 0..layer_count) ---
  void build_hydraulic_table(int layer);
  double suction_from_theta(int layer, double theta) const {
    return hydraulic[layer].suction_from_theta(theta);
  }
  double conductivity_from_theta(int layer, double theta_max, double theta) const {
    return hydraulic[layer].conductivity_from_theta(theta_max, theta);
  }
  double theta_from_suction(int layer, double psi) const {
    return hydraulic[layer].theta_from_suction(psi);
  }

  // --- Frozen soil ---
  // Fills the three freezing tables of layer (1..layer_count); x converts a
  // temperature below 0 C into a suction in metres (|T x|).
  void build_freezing_tables(int layer, double x);
  // Layers i = 1..layer_count: liquid saturation and its slope (1/C) from
  // temperature[offset + i] (C) and water content[offset + i] (liquid plus
  // ice). Nothing when temperature is null.
  void unfrozen_fraction(int offset, double* liquid, double* slope, const double* temperature,
                         const double* theta) const;
  // The liquid saturation of layer (1..layer_count) alone at temperature
  // t (C) and water content theta, as unfrozen_fraction gives it; the
  // second form gives its slope (1/C) as well.
  double liquid_saturation(int layer, double t, double theta) const;
  void liquid_saturation(int layer, double t, double theta, double& liquid, double& slope) const;
  // Layers i = 1..layer_count: volumetric heat capacity of dry soil, water
  // and ice plus the additional term, all arrays read at offset + i.
  void heat_capacity(int offset, const double* temperature, double* capacity,
                     const double* liquid, const double* additional, double rho_w, double c_w,
                     double c_ice0, double c_ice20, const double* theta) const;
  // Temperature shift of the freezing curve for a bracketed temperature t
  // and the temperature tc of the largest slope (both below 0): 0 from tc
  // up, t - 1.15 tc below 1.3 tc, linear in between.
  static double freezing_shift(double t, double tc);

 private:
  void parse_keyed_body(DiagStream& log, TableEntry& entry);
  void size_layers(int count);
  // Rejects layers whose tables would be degenerate; writes its FATAL entry.
  bool layers_usable(DiagStream& log) const;
  void build_layer_tables();
  void reduce_ksat_with_depth();

  // A list piece of a keyed entry that is not a number: its key, the first
  // layer it left at 0 and its text, so that a message about those layers
  // shows what the file holds rather than the 0 put in its place.
  struct UnreadPiece {
    std::string key;
    int first_layer = 0;
    std::string text;
  };
  std::vector<UnreadPiece> unread_pieces_;
  // The text of the piece that left layer of key at 0, or null.
  const std::string* unread_text(const char* key, int layer) const;
};

// The freezing curve of one layer at one water content: the liquid saturation
// and its slope at temperature t (C), as SoilRecord::liquid_saturation gives
// them. The curve's shift depends on the water content alone, so a search over
// many temperatures reads it once, at the first temperature that needs it.
class FreezingCurveAt {
 public:
  FreezingCurveAt(const SoilRecord& record, int layer, double theta)
      : r_(record), layer_(layer), theta_(theta) {}

  void operator()(double t, double& liquid, double& slope) {
    const int steps = r_.freeze_steps;
    const double t_min = r_.freeze_min_temperature;
    if (t > 0) {
      liquid = 1.0;
      slope = 0.0;
      return;
    }
    if (!(t > t_min)) {  // at or below the table's end (and NaN)
      liquid = 0.0;
      slope = 0.0;
      return;
    }
    if (!have_shift_) {
      shift_ = shift_at(steps);
      have_shift_ = true;
    }
    const double t_shifted = t + shift_;
    if (t_shifted >= 0) {
      liquid = 1.0;
      slope = 0.0;
      return;
    }
    // t_min < t <= t_shifted < 0, so u lies in 0..steps.
    const double u = t_shifted * steps / t_min;
    int k = static_cast<int>(u);
    double w = u - k;
    if (k >= steps) {  // rounding just above t_min
      k = steps - 1;
      w = 1.0;
    }
    const double* sat = r_.liquid_saturation_table[layer_].data();
    const double* ds = r_.liquid_saturation_slope_table[layer_].data();
    liquid = (1 - w) * sat[k] + w * sat[k + 1];
    slope = (1 - w) * ds[k] + w * ds[k + 1];
  }

 private:
  double shift_at(int steps) const {
    const int i = layer_;
    const double* shift_table = r_.freezing_shift_table[i].data();
    const double s = (theta_ - r_.theta_res[i]) / (r_.theta_sat[i] - r_.theta_res[i]) * steps;
    if (!(s >= 0)) return std::fabs(shift_table[0]);
    if (s >= steps) return std::fabs(shift_table[steps]);
    const int k = static_cast<int>(s);
    const double w = s - k;
    return std::fabs((1 - w) * shift_table[k] + w * shift_table[k + 1]);
  }

  const SoilRecord& r_;
  int layer_;
  double theta_;
  double shift_ = 0;
  bool have_shift_ = false;
};
