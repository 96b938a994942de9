// The shared table of statistics entries.
//
// The driver allocates one zero-filled registry (201 entries, 200 usable) and
// hands it with its capacity to every module. Each statistics table enters
// itself once, when it writes its header, in the first free entry; the
// coupling with a partner program finds entries by name and reads the latest
// values through them. An entry only points into arrays that the table owns;
// a null `values` pointer marks a free entry. Entries are never moved or
// removed, so an index returned by `write_header` stays valid for the run.
#pragma once

#include <array>
#include <cstdint>

#include "framework/time_stamp.h"

// Eleven 64-bit words per entry, in this order.
struct statistics_registry_entry {
  time_stamp date;  // the table's last row when the entry was made (zero: before the first row)
  std::int64_t value_count = 0;
  double* values = nullptr;         // latest values, index 1..; null: entry free
  double* coupling_sums = nullptr;  // sums kept by the coupling
  double* area_shares = nullptr;
  const char* name = nullptr;       // "<name>_submodel:<module>"
  std::int64_t* zone_codes = nullptr;
};
static_assert(sizeof(statistics_registry_entry) == 11 * 8,
              "a registry entry is eleven 64-bit words");

struct statistics_registry {
  static constexpr int kCapacity = 200;  // usable entries
  std::array<statistics_registry_entry, kCapacity + 1> entries{};

  statistics_registry_entry& operator[](int index) { return entries[static_cast<std::size_t>(index)]; }
  const statistics_registry_entry& operator[](int index) const {
    return entries[static_cast<std::size_t>(index)];
  }
};

// Copies `entry` into the first free entry among 0..size-1 (bounded by the
// registry's capacity) and returns its index, or -1 when none is free or no
// registry is given.
inline int enter_statistics_entry(statistics_registry* registry, int size,
                                  const statistics_registry_entry& entry) {
  if (registry == nullptr) return -1;
  if (size > statistics_registry::kCapacity) size = statistics_registry::kCapacity;
  for (int i = 0; i < size; ++i) {
    if ((*registry)[i].values == nullptr) {
      (*registry)[i] = entry;
      return i;
    }
  }
  return -1;
}
