// Sums over the cells of the grid (per zone, subbasin, flow-time zone, ...)
// that are the same for any number of processes and threads.
//
// Every cell's value goes into an exact sum (framework/comm/exact_sum.h) on
// its own: the bins of an exact sum do not depend on the order in which the
// values meet, within a process or across processes, and the total is
// rounded once. A row may be split between two processes (the decomposition
// hands out runs of cells), so no plain partial sum over cells is formed
// anywhere: the sums are the correctly rounded sums of the cells' values for
// any split into strips, threads or rows.
//
// Two ways in:
// - `add` takes a value (a cell's, or an exact partial sum's bins from a loop
//   on many threads, services/keyed_row_sums.h);
// - `add_cell` takes one cell's value; the row is not needed for the sum
//   (loops on one thread call it as they visit the cells).
// `reduce_all` adds the sums of all processes (collective); `total` rounds.
// Only the sums that received a value since the last clear take part in
// clearing and reducing: a large set of sums of which a process touches few
// (the zones of the subbasins in its strip) costs what it touches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/comm/exact_sum.h"
#include "framework/zone_stat_record.h"

// An exact partial sum of values (e.g. of one row's cells of a zone in a loop
// on many threads), to be added to an exact_sums sum. Summing values into it
// in any order gives the same bins.
struct exact_partial {
  comm::exact::bins bins{};
  std::uint16_t adds = 0;
  exact_partial& operator+=(double v) {
    if (v == 0.0) return *this;
    comm::exact::add_value(bins, v);
    // Carried every 4096 values, as exact_sums does.
    if (++adds >= 4096) {
      comm::exact::normalize(bins);
      adds = 0;
    }
    return *this;
  }
  // Adds another partial sum, exactly. A partial's bins stay below
  // (adds + 1) x 2^40 units, so the other counts as adds + 1 values; the
  // bins are carried before they could hold more than 4097 values' worth
  // (below 2^53 units: exact).
  exact_partial& operator+=(const exact_partial& other) {
    const unsigned worth = other.adds + 1u;
    if (adds + worth > 4096) {
      comm::exact::normalize(bins);
      adds = 1;
    }
    comm::exact::add(bins, other.bins);
    adds = static_cast<std::uint16_t>(adds + worth);
    return *this;
  }
  // The sum, rounded once.
  double value() const { return comm::exact::combine(bins); }
};

class exact_sums {
 public:
  // `count` sums, all 0.
  void reset(std::size_t count);
  // Sets every sum to 0 (keeps the count).
  void clear();
  std::size_t size() const { return bins_.size(); }
  // Appends the sums that received a value, carried, to `out` as
  // (index, lowest non-zero bin, bin count, the bins) each; sums whose bins
  // are all 0 are left out. Their total over processes is the bin-wise sum
  // of such lists (see reduce_onto).
  void append_packed(std::vector<double>& out);
  // True when `length` doubles at `lists` are whole append_packed entries
  // of sums below `count`, with their bins inside the bin range.
  static bool well_formed(const double* lists, std::size_t length, std::size_t count);
  // The sums become the bin-wise sum of packed lists (append_packed's
  // form, one after another, from fewer than 2^13 processes), carried.
  void unpack_sum_of(const std::vector<double>& lists);

  // Adds a value (e.g. one cell's) to sum i, exactly.
  void add(std::size_t i, double v) {
    if (v == 0.0) return;
    mark(i);
    comm::exact::add_value(bins_[i], v);
    count_add(i);
  }
  // Adds an exact partial sum to sum i, exactly.
  void add(std::size_t i, const exact_partial& partial) {
    mark(i);
    comm::exact::bins b = partial.bins;
    comm::exact::normalize(b);
    comm::exact::add(bins_[i], b);
    count_add(i);
  }
  // Adds the value of one cell to sum i (the cell's row does not matter).
  void add_cell(int /*row*/, std::size_t i, double v) { add(i, v); }
  // Nothing is held back between cells: a loop's end needs no call. Kept for
  // loops that mark the end of their cells.
  void end_row() {}

  // Adds the sums of another object of the same count exactly (what
  // reduce_all does across processes).
  void add(exact_sums& other);
  // Collective: sum i becomes the exact sum of every process's sum i, on
  // every process. On one process the sums stay as they are.
  void reduce_all();
  // Collective: the same on root alone; the other processes keep their own
  // sums.
  void reduce_onto(int root);
  // Sum i, rounded once to the nearest double.
  double total(std::size_t i);
  // False when sum i has received no value since the last clear (it is 0).
  bool touched(std::size_t i) const { return dirty_[i] != 0; }
  // Moves sum `from` to `to` and sets `from` to 0 (queues of sums).
  void move(std::size_t from, std::size_t to);
  // Sets sum i to 0.
  void clear(std::size_t i);

 private:
  // Adds that one sum takes before its bins are carried (exact below 2^13).
  static constexpr std::uint16_t kAddsBeforeCarry = 4096;
  void count_add(std::size_t i) {
    if (++adds_[i] == kAddsBeforeCarry) carry(i);
  }
  void carry(std::size_t i) {
    comm::exact::normalize(bins_[i]);
    adds_[i] = 0;
  }
  void zero(std::size_t i) {
    bins_[i] = {};
    adds_[i] = 0;
  }
  // Notes that sum i may be non-zero.
  void mark(std::size_t i) {
    if (!dirty_[i]) {
      dirty_[i] = 1;
      dirty_list_.push_back(i);
    }
  }
  // The marked sums of this process (index, lowest non-zero bin, bin
  // count, the bins), carried.
  std::vector<double> packed();
  // A few sums travel whole, in one collective operation; many sums as the
  // lists of what each process touched (two operations, far fewer bytes).
  static constexpr std::size_t kDenseSums = 256;
  void reduce_dense();

  std::vector<comm::exact::bins> bins_;
  std::vector<std::uint16_t> adds_;
  // The sums that received a value since the last clear.
  std::vector<unsigned char> dirty_;
  std::vector<std::size_t> dirty_list_;
};

// The step sums of zone records 0..zone_count (weight sum, value sum,
// effective weight) as exact sums.
class exact_zone_records {
 public:
  void reset(int zone_count) {
    zone_count_ = zone_count < 0 ? 0 : zone_count;
    sums_.reset(3 * (static_cast<std::size_t>(zone_count_) + 1));
  }
  // The zone count of the last reset, -1 before the first.
  int zone_count() const { return zone_count_; }
  // One cell (its row does not matter; from one thread).
  void add_cell(int row, int zone, double weight_sum, double value_sum, double effective_weight) {
    const std::size_t i = 3 * static_cast<std::size_t>(zone);
    sums_.add_cell(row, i, weight_sum);
    sums_.add_cell(row, i + 1, value_sum);
    sums_.add_cell(row, i + 2, effective_weight);
  }
  // Nothing is held back between cells (see exact_sums::end_row).
  void end_rows() {}
  // Exact partial sums formed elsewhere, e.g. one row's sums of a zone in a
  // loop on many threads.
  void add(int zone, const exact_partial& weight_sum, const exact_partial& value_sum,
           const exact_partial& effective_weight) {
    const std::size_t i = 3 * static_cast<std::size_t>(zone);
    sums_.add(i, weight_sum);
    sums_.add(i + 1, value_sum);
    sums_.add(i + 2, effective_weight);
  }
  // Values formed elsewhere.
  void add(int zone, double weight_sum, double value_sum, double effective_weight) {
    const std::size_t i = 3 * static_cast<std::size_t>(zone);
    sums_.add(i, weight_sum);
    sums_.add(i + 1, value_sum);
    sums_.add(i + 2, effective_weight);
  }
  // Collective: the sums of all processes, rounded once, replace the three
  // sums of records[0..zone_count] on every process (zone code and area
  // share stay); then the sums are cleared.
  void reduce_into(zone_stat_record* records);
  // The same, but the totals are added to the three sums of the records;
  // over the processes (collective) or of this process alone.
  void add_into(zone_stat_record* records, bool over_processes);
  // Sets the sums to 0.
  void clear() { sums_.clear(); }
  // This process's sums as exact_sums::append_packed lists (sum 3 z + f:
  // field f of zone z, f = 0 weight sum, 1 value sum, 2 effective weight).
  void append_packed(std::vector<double>& out) { sums_.append_packed(out); }

 private:
  int zone_count_ = -1;  // -1 until reset
  exact_sums sums_;
};
