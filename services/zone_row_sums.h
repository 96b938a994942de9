// Zone statistics of a cell loop that runs on many threads, with sums that do
// not depend on the number of threads.
//
// The loop adds every cell to the sums of its row (`add`, from the thread
// that handles the row; rows are never shared between threads). Within a row
// the cells of a zone are summed in column order. `add_to_tables` then adds
// the rows' sums to the tables in row order, on the calling thread. The
// result is the same for any thread count and schedule.
//
// One object serves several tables that share the zones of the cells
// (table index 0..table count - 1). Tables that are off are skipped: `any_on`
// tells the loop whether it needs to add at all. The row store keeps its
// memory from step to step. Every row's state and sums lie on cache lines of
// their own: rows handled by different threads would otherwise write to the
// same lines for every cell and the loop would not scale.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <vector>

#include "services/zonalstatistic.h"

// Allocates whole, aligned cache lines, so that no two containers using it
// share a line.
template <class T>
struct cache_line_allocator {
  using value_type = T;
  static constexpr std::size_t line = 64;
  cache_line_allocator() = default;
  template <class U>
  cache_line_allocator(const cache_line_allocator<U>&) {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = (n * sizeof(T) + line - 1) / line * line;
    return static_cast<T*>(::operator new(bytes, std::align_val_t{line}));
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{line}); }
  template <class U>
  bool operator==(const cache_line_allocator<U>&) const { return true; }
};

class zone_row_sums {
 public:
  // Prepares the sums of rows first_row..last_row for these tables (null
  // entries count as off) and clears the sums of the previous step.
  void start(int first_row, int last_row, std::span<zonalstatistic* const> tables) {
    first_row_ = first_row;
    tables_.assign(tables.begin(), tables.end());
    on_.assign(tables_.size(), 0);
    any_on_ = false;
    for (std::size_t t = 0; t < tables_.size(); ++t) {
      on_[t] = tables_[t] != nullptr && tables_[t]->takes_values() ? 1 : 0;
      any_on_ = any_on_ || on_[t] != 0;
    }
    const std::size_t rows = last_row >= first_row ? static_cast<std::size_t>(last_row - first_row + 1) : 0;
    if (rows_.size() < rows) rows_.resize(rows);
    row_count_ = rows;
    for (std::size_t i = 0; i < rows; ++i) {
      rows_[i].zones.clear();
      rows_[i].sums.clear();
      rows_[i].last = 0;
    }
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
  zonalstatistic::step_terms* zone_sums(int r, int zone) { return slot(r, zone); }
  void add(zonalstatistic::step_terms* sums_of_zone, std::size_t table, int r, int c,
           double value) {
    if (on_[table] == 0) return;
    const zonalstatistic::step_terms terms = tables_[table]->cell_terms(r, c, value, 1.0);
    zonalstatistic::step_terms& sums = sums_of_zone[table];
    sums.weight_sum += terms.weight_sum;
    sums.value_sum += terms.value_sum;
    sums.effective_weight += terms.effective_weight;
  }

  // Adds every row's sums to the tables, rows in ascending order.
  void add_to_tables() const {
    const std::size_t n = tables_.size();
    for (std::size_t i = 0; i < row_count_; ++i) {
      const row& sums_of_row = rows_[i];
      for (std::size_t z = 0; z < sums_of_row.zones.size(); ++z) {
        for (std::size_t t = 0; t < n; ++t) {
          if (on_[t]) tables_[t]->add_sums(sums_of_row.zones[z], sums_of_row.sums[z * n + t]);
        }
      }
    }
  }

 private:
  // The zones met in a row, in the order met, with one sum per table each.
  struct alignas(64) row {
    std::vector<int, cache_line_allocator<int>> zones;
    std::vector<zonalstatistic::step_terms, cache_line_allocator<zonalstatistic::step_terms>>
        sums;  // zones x tables
    std::size_t last = 0;                          // slot of the zone met last
  };

  // The sums of `zone` in row r (a new slot on the zone's first cell).
  zonalstatistic::step_terms* slot(int r, int zone) {
    row& sums_of_row = rows_[static_cast<std::size_t>(r - first_row_)];
    const std::size_t n = tables_.size();
    std::size_t z = sums_of_row.last;
    if (z >= sums_of_row.zones.size() || sums_of_row.zones[z] != zone) {
      z = 0;
      while (z < sums_of_row.zones.size() && sums_of_row.zones[z] != zone) ++z;
      if (z == sums_of_row.zones.size()) {
        sums_of_row.zones.push_back(zone);
        sums_of_row.sums.resize(sums_of_row.sums.size() + n);
      }
      sums_of_row.last = z;
    }
    return sums_of_row.sums.data() + z * n;
  }

  int first_row_ = 1;
  std::size_t row_count_ = 0;
  std::vector<zonalstatistic*> tables_;
  std::vector<unsigned char> on_;  // read by every thread: no packed bits
  bool any_on_ = false;
  std::vector<row> rows_;
};
