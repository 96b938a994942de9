// Reader of "[soil_table]" (see the header).
#include "parameters/soil_tables.h"

#include "framework/control_file.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/number_scan.h"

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
    } else {
      record.parse_positional(log, text, variant);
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
