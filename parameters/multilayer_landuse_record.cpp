// Reading one multilayer land-use class. Writes its FATAL entry to the given
// diagnostics stream and throws 110 or 112. A key that is missing or cannot
// be read gets a FATAL entry naming it before the entry-level one (which
// alone does not say which key failed); the code stays 110.
#include "parameters/multilayer_landuse_record.h"

#include "framework/diag_stream.h"
#include "framework/number_scan.h"
#include "parameters/table_entry.h"
#include "services/key_value_blocks.h"

void MultilayerLanduseRecord::parse_entry(DiagStream& log, const std::string& text) {
  if (text.find("Landuse_Layers") == std::string::npos) {
    fatal(log, kNoLayersError, "multiple landuse table: parameter Landuse_Layers not found ", text);
  }
  try {
    const TableEntry entry(text);
    entry.read_code_and_name(code, name);
    code_copy = code;
    read_layer_codes(entry, "Landuse_Layers", layer_codes, layer_count);
    layer_codes_as_read = layer_codes;
    k_extinct = entry.number_or("k_extinct", 0.3);
    LAI_scale = entry.number_or("LAI_scale", 10);
    return;
  } catch (const TableEntryError& e) {
    log << "FATAL: multilayer_landuse_table code " << code << ": " << e.what() << DiagStream::kEndEntry;
  } catch (...) {
  }
  fatal(log, kEntryError, "multilayer_landuse_table code ", code,
        ": some parameters could not be read\n", text);
}

void MultilayerLanduseRecord::read_layer_codes(const TableEntry& entry, const char* key,
                                               std::vector<int>& codes, int& count) {
  std::vector<std::string> pieces;
  split_tokens(entry.value_text(key), ",;", pieces);
  codes.assign(1, 0);
  for (const std::string& piece : pieces) {
    int value = 0;
    if (scan_int(piece, value, {.surrounding_blanks = true, .trailing_rest = true})) {
      codes.push_back(value);
    }
  }
  count = static_cast<int>(codes.size()) - 1;
  if (count < 1) throw TableEntryError(std::string(key) + " holds no code");
  codes[0] = count;
}
