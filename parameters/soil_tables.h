// The soil table of a run ("[soil_table]"), read from the control file by
// the set-up and owned by it for the whole run.
//
// The reader starts with the control file standing on the line after the
// section's keyword. The count n is the first word, the rest of its line a
// comment; a count of 0 or less gives entry 0 only. Each of the n entries
// starts on the next line: a line holding "MultipleHorizons", "method" or "{"
// starts a keyed entry that runs to the first line holding "}", any other
// line (a blank one too) is a positional entry. Entry 0's code is n; every
// entry starts with its position as code.
//
// Physical ranges, checked for every entry as read (a value outside its
// range is refused with the entry's code, 29 keyed or 30 positional, and a
// FATAL entry naming the file, the soil type, the field and the value):
//   FCap (field capacity, % of the volume)    0 <= FCap <= 100
//   mSB (porosity of the TOPMODEL soil, %)     FCap <= mSB <= 100
//   ksat_topmodel (m/s)                        > 0
//   per layer: theta_sat (porosity)            0 < theta_sat <= 1
//              theta_res                       0 <= theta_res < theta_sat
//              k_recession (reduction of ksat per m)  > 0
//              ksat (after its reduction with depth, m/s)  > 0
//              thickness (m)                   > 0
// (The grain size and stone fractions have their own check: none below 0,
// sand above 0, their sum 1.)
// Every value must be finite (inf and NaN are refused). Only values no soil
// can have are refused; unusual values are kept.
//
// Failures: the codes of the records (29 keyed, 30 positional), 30 for
// entries with different layer counts, and TableSectionError for a count
// that is not an integer or an end of the file inside the table, which the
// set-up reports as a control-file error of the section (17).
#pragma once

#include <vector>

#include "framework/error_codes.h"
#include "parameters/landuse_tables.h"
#include "parameters/soil_record.h"

class ControlFile;
class DiagStream;

class SoilTables {
 public:
  static constexpr int kLayerCountError = err::kSoilLayerCount;

  // Reads "[soil_table]" from the line after its keyword; variant 2
  // (Richards) or 1 (TOPMODEL) is passed on to positional entries.
  void read(DiagStream& log, ControlFile& file, int variant);
  void clear() { records_.clear(); }

  // The table as the modules see it: entry 0..n, null when there is none.
  SoilRecord* table() { return records_.empty() ? nullptr : records_.data(); }
  const SoilRecord* table() const { return records_.empty() ? nullptr : records_.data(); }
  int count() const { return records_.empty() ? 0 : static_cast<int>(records_.size()) - 1; }

  // True when a first entry line starts a keyed entry.
  static bool is_keyed(const std::string& line);

 private:
  std::vector<SoilRecord> records_;
};
