// The text of one superposition entity: an output grid built as a
// region-weighted sum of input grids.
//
//   name {
//     entityinputgrid = <grid>; regions = <codes>; weights = <numbers>;
//     ... (one such triple per input)
//     outputgrid = <file>; writecode = <int>; outputtable = <file>;
//     statcode = <int>;
//   }
//
// Every key is searched behind the value of the key before it, so a grid
// name that contains a key word is not mistaken for it. Lists are separated
// by blanks, tabs, newlines or commas; "regions" must list the region codes
// of the region grid in ascending order (one per region) and "weights" one
// number per region.
//
// Failures throw entity_error with the message (without "FATAL: ") and the
// code: 17 a key, "=" or ";" missing or a value not readable, 134 a region
// list of the wrong length, order or codes, 135 a weight list of the wrong
// length.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace meteo {

struct superposition_input {
  std::string identifier;
  std::vector<int> regions;     // in rank order 1..N
  std::vector<double> weights;  // weight i for the region of rank i + 1
};

struct superposition_entity {
  std::string name;
  std::vector<superposition_input> inputs;
  std::string output_file;
  int write_code = 0;
  std::string table_file;
  int stat_code = 0;
};

struct entity_error {
  int code = 0;
  std::string message;
};

// The count of a "NumberOfEntities = n;" line; -1 when the line has no
// such keyword (the caller reports it), 17 thrown when n is not readable.
int parse_entity_count(std::string_view line);

// Parses one entity. region_codes: the codes of region ranks 1..N in
// ascending order; module: the module name for the messages.
superposition_entity parse_entity(std::string_view text, std::string_view module,
                                  std::span<const int> region_codes);

}  // namespace meteo
