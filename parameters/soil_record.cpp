// Reading one soil type (keyed and positional entries), its hydraulic and
// freezing tables and the heat operations. Writes FATAL and INFO entries to
// the given diagnostics stream; throws 29 (keyed) or 30 (positional).
//
// A keyed entry that fails names the failing key in a FATAL entry of its own
// before the entry-level "some values could not be read" (code 29 as ever).
// The unfrozen fraction of a layer whose water content lies below theta_res
// takes the freezing shift of the table's first entry (0 relative content)
// rather than extrapolating below the table.
#include "parameters/soil_record.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/number_scan.h"
#include "parameters/table_entry.h"
#include "services/key_value_blocks.h"

namespace {

// A failure whose own FATAL entry is written; the entry then fails as a
// whole.
struct ReportedFailure {};

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// Splits the value of a key into its pieces and throws when none is left, so callers can count on
// at least one piece.
std::vector<std::string> list_pieces(const TableEntry& entry, const char* key) {
  const std::string text = entry.last_value_text(key);
  std::vector<std::string> pieces;
  split_tokens(text, TableEntry::kListSeparators, pieces);
  if (pieces.empty()) throw TableEntryError("key \"" + std::string(key) + "\" has no value");
  return pieces;
}

}  // namespace

void SoilRecord::destroy() { *this = SoilRecord{}; }

// Gives every per-layer list count + 1 zeros, so that layer numbers 1..count index directly and
// element 0 is a spare slot. Earlier contents are lost, so this has to run before any list is
// filled.
void SoilRecord::size_layers(int count) {
  layer_count = count;
  const std::size_t n = static_cast<std::size_t>(count) + 1;
  for (std::vector<double>* a : {&ksat, &thickness, &theta_sat, &theta_res, &Par_n, &Par_m, &alpha,
                                 &Par_tau, &k_recession, &DryHeatCapacity, &DryDensity,
                                 &DryThermalConduct}) {
    a->assign(n, 0.0);
  }
}

// ---------------------------------------------------------------------------
// Keyed entries

int SoilRecord::read_layer_values(const TableEntry& entry, const char* key,
                                  std::vector<double>* target, int& horizons) {
  // Works in two modes. A null target reads the layer counts and sizes all lists; any other target
  // gets one value per horizon, spread over the layers of that horizon. The second mode uses
  // horizon_count, horizon_layers and layer_count, so "layers" has to be read before the other
  // lists.
  const std::vector<std::string> pieces = list_pieces(entry, key);
  if (target == nullptr) {
    // "layers": one positive integer per horizon.
    std::vector<int> counts{0};
    long long total = 0;
    for (const std::string& piece : pieces) {
      double value = 0;
      // The upper limit is tested before the cast to int, and the sum is kept in a long long, so
      // neither can overflow on a huge number in the file.
      if (!TableEntry::whole_double(piece, value) || value < 1 || value > kMaxLayers ||
          value != std::floor(value)) {
        throw TableEntryError("layers: \"" + piece + "\" is no positive integer");
      }
      counts.push_back(static_cast<int>(value));
      total += counts.back();
    }
    if (total > kMaxLayers) {
      throw TableEntryError("layers: more than " + std::to_string(kMaxLayers) + " layers");
    }
    horizon_count = static_cast<int>(pieces.size());
    horizons = horizon_count;
    // Element 0 holds the sum: "2, 3, 5" gives horizon_layers = {10, 2, 3, 5}, 3 horizons and 10
    // layers.
    counts[0] = static_cast<int>(total);
    horizon_layers = std::move(counts);
    size_layers(static_cast<int>(total));
    return layer_count;
  }
  // One value per horizon: the last one repeats; from the first piece that
  // is not a number on, every horizon gets 0.
  std::vector<double>& out = *target;
  // With layers "2, 3" and the values "8, 4", layers 1 and 2 get 8 and layers 3 to 5 get 4. Pieces
  // beyond the number of horizons are ignored.
  out.assign(static_cast<std::size_t>(layer_count) + 1, 0.0);
  // Forgets what an earlier read of the same key left behind, so that messages quote the current
  // text only.
  std::erase_if(unread_pieces_, [&](const UnreadPiece& u) { return u.key == key; });
  double value = 0;
  bool failed = false;
  int layer = 0;
  for (int h = 1; h <= horizon_count; ++h) {
    if (!failed && h <= static_cast<int>(pieces.size())) {
      failed = !TableEntry::whole_double(pieces[h - 1], value);
      // At this point layer is the last one filled, so layer + 1 is the first layer of the failing
      // horizon. Since all later layers get 0 as well, this one number is enough for unread_text
      // to tell which layers are affected.
      if (failed) unread_pieces_.push_back({key, layer + 1, pieces[h - 1]});
    }
    if (failed) value = 0;
    for (int l = 0; l < horizon_layers[h]; ++l) out[++layer] = value;
  }
  // Element 0 mirrors the first layer, because the hydraulic table of entry 0 is built from it.
  if (layer_count >= 1) out[0] = out[1];
  horizons = horizon_count;
  return layer_count;
}

// An absent key leaves the target untouched, so callers store the default first. A key that is
// present but blank is an error and does not fall back to the default.
void SoilRecord::read_scalar_value(const TableEntry& entry, const char* key, double& target) {
  if (!entry.has(key)) return;
  const std::string text = entry.value_text(key);
  if (blank(text)) throw TableEntryError("key \"" + std::string(key) + "\" has no value");
  target = TableEntry::finite_number(key, text);
}

void SoilRecord::read_grain_sizes(DiagStream& log, const TableEntry& entry) {
  // The three defaults add up to exactly the required sum of 1, so an entry without the key needs
  // no check.
  sand = 0.3333;
  silt = 0.3333;
  clay = 0.3334;
  stones1 = stones2 = stones3 = stones4 = 0;
  if (!entry.has("GrainSizeDist")) return;
  const std::string text = entry.value_text("GrainSizeDist");
  std::vector<std::string> pieces;
  split_tokens(text, TableEntry::kListSeparators, pieces);
  if (pieces.empty()) throw TableEntryError("key \"GrainSizeDist\" has no value");
  double* fractions[] = {&sand, &silt, &clay, &stones1, &stones2, &stones3, &stones4};
  // Pieces after the seventh are ignored.
  for (std::size_t i = 0; i < pieces.size() && i < 7; ++i) {
    double value = 0;
    if (!TableEntry::whole_double(pieces[i], value)) break;  // later fractions keep theirs
    *fractions[i] = value;
  }
  const char* message = nullptr;
  if (!(sand > 0)) {
    message = "Grainsize distribution: fraction of sand must be > 0 \nsoil type: ";
  } else if (silt < 0 || clay < 0 || stones1 < 0 || stones2 < 0 || stones3 < 0 || stones4 < 0) {
    message =
        "Grainsize distribution: all grain size fractions must be >= 0 (sand must be >0)\nsoil "
        "type: ";
  } else if (!(std::fabs(sand + silt + clay + stones1 + stones2 + stones3 + stones4 - 1.0) <=
               0.0001)) {
    // Fractions that were not given keep their defaults and count in the sum: "0.5, 0.3" leaves
    // clay at 0.3334, which makes 1.1334 and fails. An entry that changes sand or silt therefore
    // normally has to give clay too.
    message =
        "Grainsize distribution: sum of all fractions (sand, silt, clay, stones1..4) must be "
        "1.0\n soil type: ";
  }
  if (message != nullptr) {
    log << "FATAL: " << message << code << "\n" << entry.text() << DiagStream::kEndEntry;
    // Thrown in place of a TableEntryError because the detailed message is already in the log; the
    // caller then adds just the entry-level one.
    throw ReportedFailure{};
  }
}

void SoilRecord::parse_multiple_horizons(DiagStream& log, const std::string& text,
                                         const std::string& /*method_name*/) {
  // Only the text "MultipleHorizons" names the method; the value of the key
  // "method" is not interpreted.
  if (text.find("MultipleHorizons") == std::string::npos) {
    fatal(log, kKeyedEntryError, "soil table definition method unknown ", text);
  }
  // Declared outside the try block because the final message still quotes its text after a
  // failure.
  TableEntry entry(text, KeyMatch::whole_key);
  try {
    parse_keyed_body(log, entry);
    return;
  } catch (const TableEntryError& e) {
    log << "FATAL: Soil table code " << code << ": " << e.what() << DiagStream::kEndEntry;
  } catch (const ReportedFailure&) {
    // Its own FATAL entry is written.
  } catch (const std::bad_alloc&) {
  }
  // Reached by every caught failure, while success returns inside the try block. All of them thus
  // end in the same error code, whatever was logged before.
  fatal(log, kKeyedEntryError, "Soil table code ", code, ": some values could not be read\n",
        entry.text());
}

// The order of the steps matters: code and name first, so that messages can name the soil type,
// then "layers", then the lists that depend on it. Derived values follow their inputs, and the
// usability check stands before the tables that are computed from the checked parameters.
void SoilRecord::parse_keyed_body(DiagStream& log, TableEntry& entry) {
  entry.read_code_and_name(code, name);
  entry.keep_from_brace();
  method = 0;

  int horizons = 0;
  read_layer_values(entry, "layers", nullptr, horizons);
  // These six lists are read without asking whether the key is there, since no default is put in
  // for them, unlike the lists read through list_or below.
  for (auto [key, target] : {std::pair{"ksat", &ksat}, {"theta_sat", &theta_sat},
                             {"theta_res", &theta_res}, {"alpha", &alpha}, {"Par_n", &Par_n},
                             {"thickness", &thickness}}) {
    read_layer_values(entry, key, target, horizons);
  }

  // Taken before the scaling below, so the default is the thickness of the top layer as written in
  // the entry.
  EvapMaxDepth = thickness[1];
  read_scalar_value(entry, "EvapMaxDepth", EvapMaxDepth);

  ThicknessScaling = 1.0;
  read_scalar_value(entry, "ThicknessScaling", ThicknessScaling);
  if (ThicknessScaling != 1.0) {
    log << "INFO: Soil layers for soil type " << code << " will be scaled by a factor of "
        << ThicknessScaling << DiagStream::kEndEntry;
    for (double& t : thickness) t *= ThicknessScaling;
  }
  total_depth = 0;
  // Starts at 1 because element 0 repeats the first layer and would count it twice.
  for (int i = 1; i <= layer_count; ++i) total_depth += thickness[i];

  read_grain_sizes(log, entry);

  // The keys run from SU_PAR00 to SU_PAR10 with two digits; a missing one gives 0.
  for (int i = 0; i <= 10; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "SU_PAR%02d", i);
    SU_PAR[i] = 0;
    read_scalar_value(entry, key, SU_PAR[i]);
  }

  // Per-layer lists with defaults.
  auto list_or = [&](const char* key, std::vector<double>& target, double fallback) {
    // The fallback fills element 0 as well, just as a list that is read sets it from layer 1.
    if (entry.has(key)) {
      read_layer_values(entry, key, &target, horizons);
    } else {
      target.assign(static_cast<std::size_t>(layer_count) + 1, fallback);
    }
  };
  list_or("Par_tau", Par_tau, 0.5);
  // A recession of 1.0 leaves ksat unchanged in reduce_ksat_with_depth, as 1 to any power is 1.
  list_or("k_recession", k_recession, 1.0);

  // These defaults are in the units of the file: the division by kMacroUnit further down applies
  // to them in the same way as to values that were read.
  PMacroThresh = 1000;
  MacroCapacity = 0;
  CapacityRedu = 1.0;
  MacroDepth = 1.0;
  read_scalar_value(entry, "PMacroThresh", PMacroThresh);
  read_scalar_value(entry, "MacroCapacity", MacroCapacity);
  read_scalar_value(entry, "CapacityRedu", CapacityRedu);
  read_scalar_value(entry, "MacroDepth", MacroDepth);

  list_or("DryHeatCapacity", DryHeatCapacity, -1);
  list_or("DryDensity", DryDensity, -1);
  list_or("DryThermalConduct", DryThermalConduct, -1);

  if (entry.has("KMinFrozenSoil")) {
    read_scalar_value(entry, "KMinFrozenSoil", KMinFrozenSoil);
    // The logarithm is taken of positive values only, since 0 has no finite logarithm and a
    // negative number has none at all; such values get the fixed substitute.
    log_KMinFrozenSoil = KMinFrozenSoil > 0 ? std::log(KMinFrozenSoil) : -27.631;
  }
  // The macropore values are written in mm/h and kept in m/s.
  PMacroThresh /= kMacroUnit;
  MacroCapacity /= kMacroUnit;

  maxratio = 1000;
  FCap = 25;
  mSB = 35;
  ksat_topmodel = 0.00001;
  suction = 300;
  read_scalar_value(entry, "maxratio", maxratio);
  read_scalar_value(entry, "FCap", FCap);
  read_scalar_value(entry, "mSB", mSB);
  read_scalar_value(entry, "ksat_topmodel", ksat_topmodel);
  read_scalar_value(entry, "suction", suction);
  // Both values are percentages: the defaults 35 and 25 give a fraction of 0.10. Computed after
  // the reads so that it follows the values of the entry.
  drainable_fraction = (mSB - FCap) * 0.01;
  if (entry.has("Par_m")) {
    read_layer_values(entry, "Par_m", &Par_m, horizons);
  } else {
    // Derives m as 1 - 1/n, so n = 1.5 gives 0.3333. An n of 0 gives m = 0 in place of a division
    // by zero, and layers_usable then rejects the layer.
    for (int i = 0; i <= layer_count; ++i) Par_m[i] = Par_n[i] != 0 ? 1.0 - 1.0 / Par_n[i] : 0.0;
  }
  MaxInterflowDepth = 2.0;
  read_scalar_value(entry, "MaxInterflowDepth", MaxInterflowDepth);

  if (!layers_usable(log)) throw ReportedFailure{};
  build_layer_tables();
  // Uses the scaled thicknesses, k_recession and MaxInterflowDepth, so it has to follow all of
  // them. The hydraulic tables take no ksat and are not affected by the change.
  reduce_ksat_with_depth();
}

// Returns the text that could not be read as a number and that put the 0 into this layer, or null
// when the layer has a real value. The pointer refers into unread_pieces_ and is good only until
// that list changes.
const std::string* SoilRecord::unread_text(const char* key, int layer) const {
  for (const UnreadPiece& u : unread_pieces_) {
    if (u.key == key && layer >= u.first_layer) return &u.text;
  }
  return nullptr;
}

// Stops at the first layer that fails, so an entry with several bad layers gets one message. An
// unreadable list ends up here through its zeros: an unread alpha, for example, fails the test
// alpha > 0.
bool SoilRecord::layers_usable(DiagStream& log) const {
  for (int i = 1; i <= layer_count; ++i) {
    // Written so that NaN fails too.
    if (theta_sat[i] > theta_res[i] && alpha[i] > 0 && Par_n[i] > 1 && Par_m[i] > 0) continue;
    // Each value as the file gives it: a piece that was not a number is
    // shown as written, not as the 0 it left behind.
    auto show = [&](const char* before, const char* key, const std::vector<double>& values) {
      log << before << key << ' ';
      if (const std::string* text = unread_text(key, i)) {
        log << *text;
      } else {
        log << values[i];
      }
    };
    log << "FATAL: soil type " << code << ", layer " << i
        << ": theta_sat must be greater than theta_res, alpha greater than 0, Par_n greater "
           "than 1 and Par_m greater than 0 (here";
    show(" ", "theta_sat", theta_sat);
    show(", ", "theta_res", theta_res);
    show(", ", "alpha", alpha);
    show(", ", "Par_n", Par_n);
    show(", ", "Par_m", Par_m);
    log << ")" << DiagStream::kEndEntry;
    return false;
  }
  return true;
}

// Sizes all tables but computes only the hydraulic ones. The three freezing tables hold zeros
// until build_freezing_tables is called for a layer. Each of their rows has freeze_steps + 1
// entries, for the steps 0..freeze_steps.
void SoilRecord::build_layer_tables() {
  table_size_theta = HydraulicTable::kLast;
  table_size_suction = HydraulicTable::kLast;
  hydraulic.assign(static_cast<std::size_t>(layer_count) + 1, HydraulicTable{});
  const std::vector<double> zeros(static_cast<std::size_t>(freeze_steps) + 1, 0.0);
  liquid_saturation_table.assign(static_cast<std::size_t>(layer_count) + 1, zeros);
  liquid_saturation_slope_table.assign(static_cast<std::size_t>(layer_count) + 1, zeros);
  freezing_shift_table.assign(static_cast<std::size_t>(layer_count) + 1, zeros);
  for (int i = 0; i <= layer_count; ++i) build_hydraulic_table(i);
}

void SoilRecord::build_hydraulic_table(int layer) {
  hydraulic[layer].build_hydraulic_table(theta_sat[layer], theta_res[layer], alpha[layer],
                                         Par_n[layer], Par_m[layer], Par_tau[layer]);
}

// ksat decreases inside each horizon with the depth of the layer centre below
// the horizon's top, down to MaxInterflowDepth below the surface.
void SoilRecord::reduce_ksat_with_depth() {
  // z is the depth of the layer centre below the surface, d its depth below the top of the
  // horizon, and j counts layers across all horizons. With layers of 0.1 m and a recession of 0.5,
  // the first centre lies at 0.05 m and ksat is multiplied by 0.966; the second lies at 0.15 m and
  // gets 0.901.
  double z = 0;
  int j = 0;
  for (int h = 1; h <= horizon_count; ++h) {
    double d = 0;
    for (int l = 1; l <= horizon_layers[h]; ++l) {
      ++j;
      // The step from one centre to the next is half of each of the two layers. The first layer
      // has no neighbour above and starts at half its own thickness.
      z = j == 1 ? thickness[1] / 2 : z + (thickness[j - 1] + thickness[j]) / 2;
      d = l == 1 ? thickness[j] / 2 : d + (thickness[j - 1] + thickness[j]) / 2;
      // Leaves both loops, so this layer and all those after it keep the ksat of the entry.
      if (z > MaxInterflowDepth) return;
      ksat[j] *= std::pow(k_recession[j], d);
    }
  }
}

// ---------------------------------------------------------------------------
// Positional entries

namespace {

// Values of a positional line, read one after another; after the first one
// that is missing or not a number nothing more is read.
class PositionalValues {
 public:
  explicit PositionalValues(const std::string& line) { split_tokens(line, " \t\r\n", pieces_); }
  bool failed() const { return failed_; }
  const std::string& last_piece() const { return last_; }

  // Accepts "3.0" but not "3.5". The range is tested before the cast, and a failure leaves the
  // target as it was.
  void integer(int& target) {
    double value = 0;
    if (take(value) && value == std::floor(value) && std::fabs(value) <= 2147483647.0) {
      target = static_cast<int>(value);
    } else {
      failed_ = true;
    }
  }
  // On failure the target keeps its earlier value, so the caller's initial value serves as the
  // default.
  void number(double& target) {
    double value = 0;
    if (take(value)) target = value;
  }
  void word(std::string& target) {
    if (failed_ || next_ >= pieces_.size()) {
      failed_ = true;
      return;
    }
    last_ = pieces_[next_++];
    // A name that is too long fails like a missing one and stops the reading of all values after
    // it.
    if (last_.size() > TableEntry::kMaxNameLength) {
      failed_ = true;
      return;
    }
    target = last_;
  }

 private:
  // Once a value has failed, later calls clear last_. The text it holds afterwards is therefore
  // the piece taken by the latest call, or empty when the line had ended or an earlier value was
  // the bad one.
  bool take(double& value) {
    if (failed_ || next_ >= pieces_.size()) {
      failed_ = true;
      last_.clear();
      return false;
    }
    last_ = pieces_[next_++];
    if (!TableEntry::whole_double(last_, value)) failed_ = true;
    return !failed_;
  }

  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  bool failed_ = false;
  std::string last_;
};

}  // namespace

void SoilRecord::parse_positional(DiagStream& log, const std::string& line, int variant) {
  PositionalValues v(line);
  v.integer(code);
  v.word(name);
  v.number(FCap);
  v.number(mSB);
  v.number(ksat_topmodel);
  v.number(suction);
  drainable_fraction = (mSB - FCap) * 0.01;
  // Variant 1 ends here: its records get no layer lists and no tables.
  if (variant == 1) return;

  // fatal throws, so nothing after a call of fail() is executed.
  auto fail = [&]() {
    fatal(log, kPositionalEntryError, "soil table code ", code,
          ": some values could not be read\n", line);
  };
  // Starts at 0 so that a missing or unreadable method cannot pass the test for 1 below.
  int read_method = 0;
  v.integer(read_method);
  method = read_method;
  if (method != 1) {
    log << "FATAL: error reading soil parameters for soil type " << code
        << ": only old method 1 (van-Genuchten Parameter) is supported in the one-line soil "
           "table format.\n"
        << "Use the new soil type table format instead." << DiagStream::kEndEntry;
    fail();
  }
  double ts = 0, tr = 0, a = 0, n = 0;
  v.number(ts);
  v.number(tr);
  v.number(a);
  v.number(n);
  int layers = 0;
  v.integer(layers);
  // A failure sticks, so failed() covers every value from the code onwards and not just the layer
  // count. The lower limit of 2 is also needed because elements 2 of thickness and ksat are
  // written directly below.
  if (v.failed() || layers < 2 || layers > kMaxLayers) {
    // The layer grid needs a top layer and at least one more.
    log << "FATAL: error reading soil parameters for soil type " << code
        << ": the number of layers must be an integer from 2 to " << kMaxLayers << " (here \""
        << v.last_piece() << "\")" << DiagStream::kEndEntry;
    fail();
  }
  // Starts at 0, so a missing thickness fails the next test. The two values after it are optional:
  // when missing, they keep what the record held before.
  double t = 0;
  v.number(t);
  v.number(maxratio);
  v.number(k_reduction);

  // At least 0.1 m leaves 0.05 m or more for the second layer once the top layer is taken off. The
  // negated form rejects NaN as well.
  if (!(t >= 0.1)) {
    log << "FATAL: \nerror soil type " << code << ":\nthickness of single layers (here " << t
        << " m)\nhas to be at minimum twice as thick as the\nthickness of the top layer (here "
        << 0.05 << " m)" << DiagStream::kEndEntry;
    fail();
  }

  size_layers(layers);
  horizon_count = 1;
  // One horizon holds all layers: element 0 is the total, element 1 the count of that horizon.
  horizon_layers = {layers, layers};
  for (int i = 0; i <= layer_count; ++i) {
    theta_sat[i] = ts;
    theta_res[i] = tr;
    alpha[i] = a;
    Par_n[i] = n;
    Par_m[i] = n != 0 ? 1.0 - 1.0 / n : 0.0;
    Par_tau[i] = 0.5;
    k_recession[i] = 1.0;
    DryHeatCapacity[i] = DryDensity[i] = DryThermalConduct[i] = -1;
  }
  if (!layers_usable(log)) fail();

  // Layer grid: a 5 cm top layer, the rest of the nominal thickness, then
  // layers of the nominal thickness; ksat falls with the depth of the layer
  // centre down to 2 m and stays constant below.
  const double ks = ksat_topmodel;
  const double r = k_reduction;
  thickness[0] = t;
  thickness[1] = 0.05;
  // The first two layers together make one nominal thickness: t = 0.3 gives 0.05, 0.25, 0.3, 0.3
  // and so on.
  thickness[2] = t - 0.05;
  for (int i = 3; i <= layer_count; ++i) thickness[i] = t;
  ksat[1] = ks * std::pow(r, 0.025);
  ksat[2] = ks * std::pow(r, 0.05 + (thickness[2] - 0.05) / 2);
  for (int i = 3; i <= layer_count; ++i) {
    // Layers 1 and 2 span one t, so the centre of layer 3 lies at 1.5 t. With t = 0.3, layer 8 at
    // 1.95 m is still computed, while layer 9 at 2.25 m takes over the value of layer 8.
    const double depth = (i - 1.5) * t;
    ksat[i] = depth <= 2.0 ? ks * std::pow(r, depth) : ksat[i - 1];
  }
  ksat[0] = ksat[1];
  MaxInterflowDepth = 2.0;
  ThicknessScaling = 1.0;
  total_depth = 0;
  for (int i = 1; i <= layer_count; ++i) total_depth += thickness[i];
  SU_PAR.fill(0.0);
  try {
    build_layer_tables();
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported as a failure of this entry, as for keyed entries.
    fail();
  }
}

// ---------------------------------------------------------------------------
// Frozen soil

double SoilRecord::freezing_shift(double t, double tc) {
  // Three pieces that join without a jump, meant for a negative tc. With tc = -1, temperatures
  // from -1 upwards give 0; down to -1.3 the shift is half the distance from tc, so -1.2 gives
  // -0.1; below that it is t + 1.15, so -2 gives -0.85. Both formulas give -0.15 at -1.3.
  if (t >= tc) return 0.0;
  if (t < 1.2999999999999998 * tc) return t - 1.15 * tc;
  return t - tc * ((t - tc) * 0.1499999999999999 / (tc * 0.2999999999999998) + 1);
}

// Fills the three freezing rows of one layer. build_layer_tables must have sized them, and the
// layer needs its final alpha, Par_n and Par_m. A first pass computes the curve and finds its
// steepest point, which the second pass needs to derive the shifts.
void SoilRecord::build_freezing_tables(int layer, double x) {
  const int steps = freeze_steps;
  const double t_min = freeze_min_temperature;
  const double dt = t_min / steps;
  const double a = alpha[layer];
  const double n = Par_n[layer];
  const double m = Par_m[layer];
  const double ax = a * std::fabs(x);
  std::vector<double>& sat = liquid_saturation_table[layer];
  std::vector<double>& slope = liquid_saturation_slope_table[layer];
  std::vector<double>& shift = freezing_shift_table[layer];

  // Step 0 is temperature 0, where all water is liquid and the curve is flat.
  sat[0] = 1.0;
  slope[0] = 0.0;
  shift[0] = std::fabs(t_min);
  // Starts below any possible slope so that the first step is always taken. The strict comparison
  // keeps the step nearest to 0 when several share the largest slope.
  double largest = -1.0;
  double t_c = dt;
  for (int k = 1; k <= steps; ++k) {
    const double t = k * dt;
    const double b = std::fabs(t * x) * a;
    const double bn = std::pow(b, n);
    // The van Genuchten retention curve with b in place of alpha times suction. For n = 2, m = 0.5
    // and b = 1 it gives 0.707. The next line is its derivative with respect to temperature,
    // positive because saturation rises towards 0.
    sat[k] = std::pow(1.0 / (1.0 + bn), m);
    slope[k] = n * m * ax * std::pow(b, n - 1) * std::pow(bn + 1, -m - 1);
    if (slope[k] > largest) {
      largest = slope[k];
      t_c = t;
    }
  }

  // For every relative water content k/N, the temperature T* at which the
  // slope has fallen to the share k/N of its largest value on the cold side.
  for (int k = 0; k <= steps; ++k) {
    const double f = static_cast<double>(k) / steps * largest;
    double t_star = t_min;
    // When even the coldest step is still as steep as the wanted share, the search has no crossing
    // to find and the lowest temperature stands. This holds for k = 0, whose share is 0.
    if (!(slope[steps] >= f)) {
      // The search starts at the cold end because the slope passes the same share a second time
      // between its peak and 0; coming from there would find the wrong crossing.
      int j = steps - 1;
      while (j >= 1 && slope[j] < f) --j;
      if (j < 1) j = 0;
      const double denominator = slope[j] - slope[j + 1];
      // Linear interpolation between steps j and j + 1. Slopes of 0.4 and 0.2 with a share of 0.25
      // give w = 0.25, which places the temperature at step j + 0.75. Equal slopes would divide by
      // zero and take step j.
      const double w = denominator != 0 ? (f - slope[j + 1]) / denominator : 1.0;
      t_star = (w * j + (1 - w) * (j + 1)) * dt;
    }
    shift[k] = freezing_shift(t_star, t_c);
  }
}

namespace {

// The lookup of liquid_saturation, inlined into the loop over the layers of
// unfrozen_fraction (which the heat steps call for every column).
[[gnu::always_inline]] inline void saturation_lookup(const SoilRecord& r, int layer, double t,
                                                     double theta, double& liquid,
                                                     double& slope) {
  // The curve is set up for one layer and one water content and then evaluated at the temperature,
  // giving the liquid share and its slope together.
  FreezingCurveAt curve(r, layer, theta);
  curve(t, liquid, slope);
}

}  // namespace

void SoilRecord::liquid_saturation(int layer, double t, double theta, double& liquid,
                                   double& slope) const {
  saturation_lookup(*this, layer, t, theta, liquid, slope);
}

// Shorthand for callers that do not need the slope.
double SoilRecord::liquid_saturation(int layer, double temperature, double theta) const {
  double liquid = 0, slope = 0;
  liquid_saturation(layer, temperature, theta, liquid, slope);
  return liquid;
}

void SoilRecord::unfrozen_fraction(int offset, double* liquid, double* slope,
                                   const double* temperature, const double* theta) const {
  // Without temperatures nothing is computed, and liquid and slope keep their contents.
  if (temperature == nullptr) return;
  for (int i = 1; i <= layer_count; ++i) {
    // The arrays hold the layers of a column one after another: layer i stands at offset + i, and
    // the element at offset itself is not touched. All four arrays share this layout.
    const int p = offset + i;
    saturation_lookup(*this, i, temperature[p], theta[p], liquid[p], slope[p]);
  }
}

// Adds up the dry soil, the water in it and the additional capacity for each layer. The liquid
// shares must be up to date, so unfrozen_fraction has to run first for the same temperatures and
// water contents.
void SoilRecord::heat_capacity(int offset, const double* temperature, double* capacity,
                               const double* liquid, const double* additional, double rho_w,
                               double c_w, double c_ice0, double c_ice20,
                               const double* theta) const {
  for (int i = 1; i <= layer_count; ++i) {
    const int p = offset + i;
    const double t = temperature[p];
    double c_ice;
    if (t < -20) {
      c_ice = c_ice20;
    } else if (t >= 0) {
      c_ice = c_ice0;
    } else {
      // Linear between the two given values: -5 degrees takes 0.25 of c_ice20 and 0.75 of c_ice0.
      // It meets the constant branches at -20 and at 0, so the capacity has no jump there.
      c_ice = (t / -20) * c_ice20 + (t / 20 + 1) * c_ice0;
    }
    const double l = liquid[p];
    // rho_w * theta is the mass of water per volume, of which the share l counts as liquid and the
    // rest as ice.
    capacity[p] = DryDensity[i] * DryHeatCapacity[i] + (l * c_w + (1 - l) * c_ice) * (rho_w * theta[p]) +
                  additional[p];
  }
}
