// Zone statistics of a cell loop that runs on many threads, with sums that do
// not depend on the number of threads.
//
// The loop adds every cell to the sums of its row (`add`, from the thread
// that handles the row; rows are never shared between threads). The sums of a
// row's cells of a zone are exact partial sums, so a row split between two
// processes adds up to the same bits as a whole one. `add_to_tables` then
// adds the rows' sums to the tables on the calling thread. The result is the
// same for any thread count, schedule and strip split.
//
// One object serves several tables that share the zones of the cells
// (table index 0..table count - 1). Tables that are off are skipped: `any_on`
// tells the loop whether it needs to add at all. The row store keeps its
// memory from step to step (services/keyed_row_sums.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "services/keyed_row_sums.h"
#include "services/zonalstatistic.h"

class zone_row_sums {
 public:
  // Prepares the sums of rows first_row..last_row for these tables (null
  // entries count as off) and clears the sums of the previous step.
  void start(int first_row, int last_row, std::span<zonalstatistic* const> tables) {
    tables_.assign(tables.begin(), tables.end());
    on_.assign(tables_.size(), 0);
    any_on_ = false;
    for (std::size_t t = 0; t < tables_.size(); ++t) {
      on_[t] = tables_[t] != nullptr && tables_[t]->takes_values() ? 1 : 0;
      any_on_ = any_on_ || on_[t] != 0;
    }
    rows_.start(first_row, last_row, tables_.size());
  }

  bool any_on() const { return any_on_; }
  bool on(std::size_t table) const { return on_[table] != 0; }

  // Adds the cell (r, c) of zone `zone` with `value` to table `table`
  // (weight 1, the cell weight of the table). Only from the thread of row r.
  void add(int r, int c, int zone, std::size_t table, double value) {
    if (on_[table] != 0) add(zone_sums(r, zone), table, r, c, value);
  }

  // The same for a cell that adds to several tables: the sums of its zone in
  // its row are found once (zone_sums) and the values added to them.
  zonalstatistic::exact_step_terms* zone_sums(int r, int zone) { return rows_.slot(r, zone); }
  // `weight` is the weight add_value would take (e.g. the glacier-free part
  // of the cell).
  void add(zonalstatistic::exact_step_terms* sums_of_zone, std::size_t table, int r, int c,
           double value, double weight = 1.0) {
    if (on_[table] == 0) return;
    sums_of_zone[table] += tables_[table]->cell_terms(r, c, value, weight);
  }

  // Adds the rows' sums to the tables: first every zone's rows, exactly,
  // then one sum per zone and table (the exact sums of the step do not
  // depend on the grouping, and one add per zone keeps this serial part
  // short).
  void add_to_tables() {
    const std::size_t width = tables_.size();
    zones_.clear();
    rows_.for_each([&](std::int64_t zone, const zonalstatistic::exact_step_terms* sums) {
      std::size_t k = 0;
      while (k < zones_.size() && zones_[k] != zone) ++k;
      if (k == zones_.size()) {
        zones_.push_back(zone);
        if (zone_sums_.size() < zones_.size() * width) zone_sums_.resize(zones_.size() * width);
        for (std::size_t t = 0; t < width; ++t) zone_sums_[k * width + t] = {};
      }
      for (std::size_t t = 0; t < width; ++t) {
        if (on_[t]) zone_sums_[k * width + t] += sums[t];
      }
    });
    for (std::size_t k = 0; k < zones_.size(); ++k) {
      for (std::size_t t = 0; t < width; ++t) {
        if (on_[t]) tables_[t]->add_exact_sums(static_cast<int>(zones_[k]), zone_sums_[k * width + t]);
      }
    }
  }

 private:
  std::vector<zonalstatistic*> tables_;
  std::vector<unsigned char> on_;  // read by every thread: no packed bits
  bool any_on_ = false;
  keyed_row_sums<zonalstatistic::exact_step_terms> rows_;  // one sum per table and zone
  // add_to_tables: the zones met, and their sums over all rows (zone x table).
  std::vector<std::int64_t> zones_;
  std::vector<zonalstatistic::exact_step_terms> zone_sums_;
};
