// Readers of "[landuse_table]" and "[multilayer_landuse]" (see the header).
#include "parameters/landuse_tables.h"

#include "framework/control_file.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/number_scan.h"

std::string next_entry_line(ControlFile& file, int entry, int count) {
  std::string line;
  bool terminated = false;
  if (!file.next_line(line, terminated)) {
    throw TableSectionError("end of file at entry " + std::to_string(entry) + " of " +
                            std::to_string(count));
  }
  return line;
}

namespace {

int read_count(ControlFile& file) {
  const std::string word = file.next_token();
  int value = 0;
  if (!scan_int(word, value)) {
    throw TableSectionError("number of entries \"" + word + "\" is no integer");
  }
  file.rest_of_line();
  return value;
}

// The first line of an entry and, while no "}" is collected, the next lines
// with their line ends.
std::string collect_entry(ControlFile& file, std::string text, int entry, int count) {
  while (text.find('}') == std::string::npos) {
    text += '\n';
    text += next_entry_line(file, entry, count);
  }
  return text;
}

}  // namespace

std::string LanduseTables::key_value_method(const std::string& line) {
  static const char* const kNames[] = {"VariableDayCount", "DynamicPhenology_1", "DynamicPhenology_2",
                                       "DynamicPhenology_3", "DynamicPhenology_4"};
  if (line.find("method") == std::string::npos || line.find('{') == std::string::npos) return {};
  for (const char* name : kNames) {
    if (line.find(name) != std::string::npos) return name;
  }
  return {};
}

void LanduseTables::read_landuse(DiagStream& log, ControlFile& file, int variant) {
  landuse_.clear();
  const int n = read_count(file);
  // Records are added as their entries are read, so a count far beyond the
  // entries written ends at the end of the file, not in a huge allocation.
  landuse_.resize(1);
  landuse_[0].code = n;
  for (int i = 1; i <= n; ++i) {
    const std::string line = next_entry_line(file, i, n);
    const std::string method = key_value_method(line);
    LanduseRecord& record = landuse_.emplace_back();
    record.code = i;
    if (!method.empty()) {
      record.parse_entry(log, collect_entry(file, line, i, n), method);
    } else {
      record.parse_legacy_entry(log, line, variant);
    }
  }
  int reset = 1;
  int write = 365;
  for (int i = n; i >= 1; --i) {
    if (landuse_[i].JDVegetationResetForBalance >= 1) reset = landuse_[i].JDVegetationResetForBalance;
    if (landuse_[i].JDVegetationWriteForBalance >= 1) write = landuse_[i].JDVegetationWriteForBalance;
  }
  landuse_[0].JDVegetationResetForBalance = reset;
  landuse_[0].JDVegetationWriteForBalance = write;
}

void LanduseTables::read_multilayer(DiagStream& log, ControlFile& file) {
  multilayer_.clear();
  const int n = read_count(file);
  if (n <= 0) return;
  // Records are added as their entries are read (see read_landuse).
  multilayer_.resize(1);
  multilayer_[0].code = n;
  for (int i = 1; i <= n; ++i) {
    const std::string line = next_entry_line(file, i, n);
    // A first line without "Landuse_Layers" fails in parse_entry (112).
    const std::string text =
        line.find("Landuse_Layers") != std::string::npos ? collect_entry(file, line, i, n) : line;
    multilayer_.emplace_back().code = i;
    multilayer_[i].parse_entry(log, text);
    if (i >= 2 && multilayer_[i].layer_count != multilayer_[i - 1].layer_count) {
      fatal(log, err::kMultilayerLayerCount,
            "\nThe numbers of landuse layers has to be equal for all multilayer-landuse types\n"
            "(here: multilayer-landuse type ",
            multilayer_[i].code, ": ", multilayer_[i].layer_count,
            " layers, but multilayer-landuse type ", multilayer_[i - 1].code, ": ",
            multilayer_[i - 1].layer_count, " layers)\n\n");
    }
  }
}
