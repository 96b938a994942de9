// One class of the multilayer land-use table ("[multilayer_landuse]"): the
// land-use classes stacked over a cell, from the top layer down, with the
// extinction coefficient and the leaf-area scaling of the whole stack.
//
// An entry is written as
//
//     <code> <name> { Landuse_Layers = 11, 12, 13; k_extinct = 0.3; LAI_scale = 10; }
//
// The layer codes are separated by commas (or ";"); only the first integer of
// each piece is taken and pieces without one are skipped. The land-use code
// check later rewrites layer_codes into positions of the land-use table and
// matches against layer_codes_as_read, which it leaves unchanged.
//
// Codes thrown: 110 an entry that cannot be read, 112 no "Landuse_Layers".
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "framework/error_codes.h"

class DiagStream;
class TableEntry;

struct MultilayerLanduseRecord {
  static constexpr int kEntryError = err::kMultilayerEntry;
  static constexpr int kLayerCountError = err::kMultilayerLayerCount;
  static constexpr int kNoLayersError = err::kMultilayerNoLayers;

  MultilayerLanduseRecord() = default;

  // Fills the record from one entry (code to closing brace). Throws 112
  // without "Landuse_Layers", 110 for any other failure.
  void parse_entry(DiagStream& log, const std::string& text);
  // The integer list of key into codes: element 0 the count k, 1..k the
  // codes. Throws TableEntryError when the key is missing or has no "=".
  static void read_layer_codes(const TableEntry& entry, const char* key, std::vector<int>& codes,
                               int& count);

  const std::string& get_name() const { return name; }
  int get_code() const { return code; }
  void set_code(int value) { code = value; }
  int get_layer_count() const { return layer_count; }
  // Element 0 = layer count, 1..count the codes (positions after the check).
  const std::vector<int>& get_layer_codes() const { return layer_codes; }
  std::vector<int>& get_layer_codes() { return layer_codes; }
  const std::vector<int>& get_layer_codes_as_read() const { return layer_codes_as_read; }
  double get_k_extinct() const { return k_extinct; }
  double get_lai_scale() const { return LAI_scale; }

  std::string name;  // one word, at most 199 characters
  int code = 0;
  std::vector<int> layer_codes;
  int layer_count = 1;
  std::vector<int> layer_codes_as_read;
  int code_copy = 0;  // the code once more, as read
  double k_extinct = 0.3;
  double LAI_scale = 10.0;
};

// Land-use layers of a run: those of the multilayer land-use table's first
// class (entry 1), at least 1; 1 without a table.
inline int landuse_layer_count(const MultilayerLanduseRecord* table) {
  return table != nullptr ? std::max(1, table[1].layer_count) : 1;
}
