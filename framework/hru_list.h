// Hydrologic response units of a spin-up: groups of cells that share the
// classes of a few grids (or the units of a given grid). Modules use them to
// carry states from one spin-up pass to the next.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct hydrologic_response_unit {
  std::int64_t number = 0;  // 1, 2, ... in order of creation (0: the empty entry)
  std::string key;          // class key that defines the unit
  int row = 0;              // master cell: where the unit was first met
  int column = 0;
  std::int64_t value = 0;   // kept for the modules
};

struct HruList {
  // Entry 0 exists from the start: number 0, empty key, row 0, column 0.
  std::vector<hydrologic_response_unit> units{hydrologic_response_unit{}};
  std::map<std::string, std::int64_t> number_of_key;

  std::int64_t count() const { return static_cast<std::int64_t>(units.size()) - 1; }
  // The unit of this key, created (with the given master cell) when new.
  std::int64_t unit_for(const std::string& key, int row, int column, bool* created = nullptr) {
    auto it = number_of_key.find(key);
    if (it != number_of_key.end()) {
      if (created) *created = false;
      return it->second;
    }
    hydrologic_response_unit u;
    u.number = count() + 1;
    u.key = key;
    u.row = row;
    u.column = column;
    units.push_back(u);
    number_of_key.emplace(key, u.number);
    if (created) *created = true;
    return u.number;
  }
};
