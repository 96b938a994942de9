// Reader of "[soil_table]" (see the header).
#include "parameters/soil_tables.h"

#include "framework/control_file.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/number_scan.h"

#include <cmath>
#include <limits>
#include <string>

namespace {

// Refuses a value outside its physical range with the entry's error code,
// naming the file, the soil type, the field and the value.
class RangeCheck {
 public:
  RangeCheck(DiagStream& log, const std::string& file, const SoilRecord& record, int code)
      : log_(log), file_(file), record_(record), code_(code) {}

  // lower < value <= upper (lower_open) or lower <= value <= upper; NaN and
  // infinite values fail.
  void within(const char* field, int layer, double value, double lower, bool lower_open,
              double upper, const char* range) const {
    const bool ok = std::isfinite(value) && (lower_open ? value > lower : value >= lower) &&
                    value <= upper;
    if (ok) return;
    const std::string where = layer > 0 ? " of layer " + std::to_string(layer) : std::string();
    fatal(log_, code_, "soil table in ", file_, ", soil type ", record_.code, " (", record_.name,
          "): ", field, where, " is ", value, ", outside its physical range ", range);
  }

 private:
  DiagStream& log_;
  const std::string& file_;
  const SoilRecord& record_;
  int code_;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

void check_physical_ranges(DiagStream& log, const std::string& file, const SoilRecord& r, int code,
                           int variant) {
  const RangeCheck check(log, file, r, code);
  check.within("FCap", 0, r.FCap, 0, false, 100, "[0, 100] (% of the volume)");
  check.within("mSB", 0, r.mSB, r.FCap, false, 100, "[FCap, 100] (% of the volume)");
  check.within("ksat_topmodel", 0, r.ksat_topmodel, 0, true, kInf, "(0, inf) m/s");
  if (variant == 1 && r.layer_count == 0) return;  // the TOPMODEL program's one-line entry
  for (int i = 1; i <= r.layer_count; ++i) {
    check.within("theta_sat", i, r.theta_sat[i], 0, true, 1, "(0, 1]");
    check.within("theta_res", i, r.theta_res[i], 0, false, r.theta_sat[i], "[0, theta_sat)");
    check.within("k_recession", i, r.k_recession[i], 0, true, kInf, "(0, inf)");
    check.within("ksat", i, r.ksat[i], 0, true, kInf, "(0, inf) m/s");
    check.within("thickness", i, r.thickness[i], 0, true, kInf, "(0, inf) m");
  }
}

}  // namespace

bool SoilTables::is_keyed(const std::string& line) {
  return line.find("MultipleHorizons") != std::string::npos ||
         line.find("method") != std::string::npos || line.find('{') != std::string::npos;
}

void SoilTables::read(DiagStream& log, ControlFile& file, int variant) {
  records_.clear();
  const std::string word = file.next_token();
  int n = 0;
  if (!scan_int(word, n)) {
    throw TableSectionError("number of soil types \"" + word + "\" is no integer");
  }
  file.rest_of_line();
  const int count = n > 0 ? n : 0;
  // Entries are added as they are read, so a count far beyond the entries
  // written ends at the end of the file and not in a huge allocation.
  records_.resize(1);
  records_[0].init(count);
  for (int i = 1; i <= count; ++i) {
    std::string text = next_entry_line(file, i, count);
    SoilRecord& record = records_.emplace_back();
    record.init(i);
    if (is_keyed(text)) {
      while (text.find('}') == std::string::npos) {
        text += '\n';
        text += next_entry_line(file, i, count);
      }
      record.parse_multiple_horizons(log, text, "MultipleHorizons");
      check_physical_ranges(log, file.path(), record, SoilRecord::kKeyedEntryError, variant);
    } else {
      record.parse_positional(log, text, variant);
      check_physical_ranges(log, file.path(), record, SoilRecord::kPositionalEntryError, variant);
    }
    if (i >= 2) {
      const SoilRecord& previous = records_[i - 1];
      if (record.layer_count != previous.layer_count) {
        fatal(log, kLayerCountError,
              "the numbers of soil layers has to be equal for all soil types\n(here: soil type ",
              record.code, ": ", record.layer_count, " layers, but soil type ", previous.code,
              ": ", previous.layer_count, " layers)\n\n");
      }
    }
  }
}
