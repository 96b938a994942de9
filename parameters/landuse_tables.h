// The land-use table and the multilayer land-use table of a run, read from
// the control file by the set-up and owned by it for the whole run.
//
// Both readers start with the control file standing on the line after the
// section's keyword. The count is the first word (empty lines skipped), the
// rest of its line is a comment. Then each entry starts on the line after the
// previous one.
//
// "[landuse_table]": n + 1 records; entry 0 holds n as its code and the
// table-wide balance days (the first reset day and write day of 1 or more
// among the classes, else 1 and 365). A line holding "method", "{" and a
// method name starts a key-value entry that runs to the line with its first
// "}"; any other line is a positional entry. A count of 0 or less gives
// entry 0 only.
//
// "[multilayer_landuse]": n + 1 records, entry 0 holding n as its code;
// every entry must start with a line holding "Landuse_Layers" and all
// entries must have the same number of layers. A count of 0 or less means
// that the run has no multilayer table.
//
// Failures: the codes of the records (29, 110, 112), 111 for differing layer
// counts, and TableSectionError for a count that is not an integer or an end
// of the file inside the table, which the set-up reports as a control-file
// error of the section.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/landuse_record.h"
#include "parameters/multilayer_landuse_record.h"

class ControlFile;
class DiagStream;

struct TableSectionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The next line of entry `entry` of `count` of a table section; the end of
// the file there is a TableSectionError.
std::string next_entry_line(ControlFile& file, int entry, int count);

class LanduseTables {
 public:
  // Reads "[multilayer_landuse]" from the line after its keyword.
  void read_multilayer(DiagStream& log, ControlFile& file);
  // Reads "[landuse_table]" from the line after its keyword; variant 2 or 1
  // is passed on to positional entries.
  void read_landuse(DiagStream& log, ControlFile& file, int variant);
  void clear_multilayer() { multilayer_.clear(); }
  void clear_landuse() { landuse_.clear(); }

  // The tables as the modules see them: entry 0..n, null when there is none.
  LanduseRecord* landuse() { return landuse_.empty() ? nullptr : landuse_.data(); }
  MultilayerLanduseRecord* multilayer() {
    return multilayer_.size() < 2 ? nullptr : multilayer_.data();
  }
  int landuse_count() const { return landuse_.empty() ? 0 : static_cast<int>(landuse_.size()) - 1; }
  int multilayer_count() const {
    return multilayer_.size() < 2 ? 0 : static_cast<int>(multilayer_.size()) - 1;
  }

  // The method name a first entry line names, or empty for a positional
  // entry: the line must also hold "method" and "{".
  static std::string key_value_method(const std::string& line);

 private:
  std::vector<LanduseRecord> landuse_;
  std::vector<MultilayerLanduseRecord> multilayer_;
};
