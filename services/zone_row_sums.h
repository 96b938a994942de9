// Zone statistics of a cell loop that runs on many threads, with sums that do
// not depend on the number of threads.
//
// The loop adds every cell to its thread's exact partial sums of the cell's
// zone (`add`, from any thread of the loop; services/keyed_thread_sums.h).
// Exact partial sums do not depend on how the cells are grouped, so a row
// split between two processes, or the rows handed out to the threads in any
// way, add up to the same bits. `add_to_tables` then adds the threads' sums
// of every zone together and each zone's total to the tables, in ascending
// zone order, on the calling thread. The result is the same for any thread
// count, schedule and strip split.
//
// One object serves several tables that share the zones of the cells
// (table index 0..table count - 1). Tables that are off are skipped: `any_on`
// tells the loop whether it needs to add at all. The sums keep their memory
// from step to step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "framework/zone_statistics.h"
#include "services/keyed_thread_sums.h"

class zone_row_sums {
 public:
  // Prepares the sums of the loop over rows first_row..last_row for these
  // tables (null entries count as off) and clears the sums of the previous
  // step.
  void start(int /*first_row*/, int /*last_row*/, std::span<zone_statistics* const> tables) {
    tables_.assign(tables.begin(), tables.end());
    on_.assign(tables_.size(), 0);
    any_on_ = false;
    for (std::size_t t = 0; t < tables_.size(); ++t) {
      on_[t] = tables_[t] != nullptr && tables_[t]->takes_values() ? 1 : 0;
      any_on_ = any_on_ || on_[t] != 0;
    }
    threads_.start(tables_.size());
  }

  bool any_on() const { return any_on_; }
  bool on(std::size_t table) const { return on_[table] != 0; }

  // Adds the cell (r, c) of zone `zone` with `value` to table `table`
  // (weight 1, the cell weight of the table). From any thread of the loop.
  void add(int r, int c, int zone, std::size_t table, double value) {
    if (on_[table] != 0) add(zone_sums(r, zone), table, r, c, value);
  }

  // The same for a cell that adds to several tables: the thread's sums of
  // its zone are found once (zone_sums) and the values added to them.
  zone_statistics::exact_step_terms* zone_sums(int /*r*/, int zone) { return threads_.slot(zone); }
  // `weight` is the weight add_value would take (e.g. the glacier-free part
  // of the cell).
  void add(zone_statistics::exact_step_terms* sums_of_zone, std::size_t table, int r, int c,
           double value, double weight = 1.0) {
    if (on_[table] == 0) return;
    sums_of_zone[table] += tables_[table]->cell_terms(r, c, value, weight);
  }

  // Adds what a cell adds to table `table` in a form of its own (the terms
  // add_sums would take for it).
  void add_terms(zone_statistics::exact_step_terms* sums_of_zone, std::size_t table,
                 const zone_statistics::step_terms& terms) {
    if (on_[table] != 0) sums_of_zone[table] += terms;
  }

  // Adds the threads' sums to the tables: every zone's sums over the
  // threads, exactly, then one sum per zone and table in ascending zone
  // order (the exact sums of the step do not depend on the grouping, and
  // one add per zone keeps this serial part short).
  void add_to_tables() {
    const std::size_t width = tables_.size();
    zones_.clear();
    threads_.for_each([&](std::int64_t zone, const zone_statistics::exact_step_terms* sums) {
      std::size_t k = find_zone(zone);
      if (k == zones_.size()) {
        zones_.push_back(zone);
        if (zone >= 0 && zone < kIndexedZones) {
          if (zone_index_.size() <= static_cast<std::size_t>(zone)) zone_index_.resize(static_cast<std::size_t>(zone) + 1, 0);
          zone_index_[static_cast<std::size_t>(zone)] = static_cast<std::uint32_t>(k + 1);
        }
        if (zone_sums_.size() < zones_.size() * width) zone_sums_.resize(zones_.size() * width);
        for (std::size_t t = 0; t < width; ++t) zone_sums_[k * width + t] = {};
      }
      for (std::size_t t = 0; t < width; ++t) {
        if (on_[t]) zone_sums_[k * width + t] += sums[t];
      }
    });
    order_.resize(zones_.size());
    for (std::size_t k = 0; k < order_.size(); ++k) order_[k] = k;
    std::sort(order_.begin(), order_.end(),
              [&](std::size_t a, std::size_t b) { return zones_[a] < zones_[b]; });
    for (const std::size_t k : order_) {
      for (std::size_t t = 0; t < width; ++t) {
        if (on_[t]) tables_[t]->add_exact_sums(static_cast<int>(zones_[k]), zone_sums_[k * width + t]);
      }
    }
    for (const std::int64_t zone : zones_) {
      if (zone >= 0 && zone < kIndexedZones) zone_index_[static_cast<std::size_t>(zone)] = 0;
    }
  }

 private:
  // Zones 0..kIndexedZones - 1 are found through zone_index_, others by search.
  static constexpr std::int64_t kIndexedZones = 1 << 20;
  // Position of zone in zones_, or zones_.size().
  std::size_t find_zone(std::int64_t zone) const {
    if (zone >= 0 && zone < kIndexedZones) {
      const auto z = static_cast<std::size_t>(zone);
      return z < zone_index_.size() && zone_index_[z] != 0 ? zone_index_[z] - 1 : zones_.size();
    }
    std::size_t k = 0;
    while (k < zones_.size() && zones_[k] != zone) ++k;
    return k;
  }

  std::vector<zone_statistics*> tables_;
  std::vector<unsigned char> on_;  // read by every thread: no packed bits
  bool any_on_ = false;
  keyed_thread_sums<zone_statistics::exact_step_terms> threads_;  // one sum per table and zone
  // add_to_tables: the zones met, and their sums over all threads (zone x
  // table), and the zones in ascending order.
  std::vector<std::int64_t> zones_;
  std::vector<std::size_t> order_;
  std::vector<std::uint32_t> zone_index_;  // position + 1 in zones_, 0 = not met
  std::vector<zone_statistics::exact_step_terms> zone_sums_;
};
