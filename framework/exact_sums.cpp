/*
 * Holds sums as arrays of bins whose contents do not depend on the order of the values, and
 * combines them across processes. A sum is marked when a value reaches it, and the list of marks
 * limits clearing and packing to what was touched. Reduction carries the bins, exchanges them
 * whole or as packed lists, then carries the result, so that rounding waits until total. The zone
 * records keep three neighbouring sums per zone and clear them once they are read out.
 */
#include "framework/exact_sums.h"

#include <algorithm>

#include "framework/comm/comm.h"

// reduce_dense passes the bins of all sums as one flat run of doubles, so padding between sums
// would shift every later bin.
static_assert(sizeof(comm::exact::bins) == comm::exact::kBins * sizeof(double),
              "the bins of the sums lie back to back");

void exact_sums::reset(std::size_t count) {
  bins_.assign(count, comm::exact::bins{});
  adds_.assign(count, 0);
  dirty_.assign(count, 0);
  dirty_list_.clear();
}

void exact_sums::clear() {
  // An unmarked sum is still 0, since each path that fills bins marks the sum too; skipping it is
  // enough.
  for (std::size_t i : dirty_list_) {
    zero(i);
    dirty_[i] = 0;
  }
  dirty_list_.clear();
}

std::vector<double> exact_sums::packed() {
  std::vector<double> list;
  append_packed(list);
  return list;
}

void exact_sums::append_packed(std::vector<double>& list) {
  for (std::size_t i : dirty_list_) {
    carry(i);
    const comm::exact::bins& b = bins_[i];
    int low = 0;
    int high = comm::exact::kBins - 1;
    while (low <= high && b[static_cast<std::size_t>(low)] == 0.0) ++low;
    while (high >= low && b[static_cast<std::size_t>(high)] == 0.0) --high;
    if (low > high) continue;
    // Indices and bin numbers are whole numbers far below 2^53: exact as
    // doubles.
    list.push_back(static_cast<double>(i));
    // With non-zero bins 4 and 6 only, the entry is i, 4, 3 and bins 4 to 6; the zero in between
    // travels along.
    list.push_back(low);
    list.push_back(high - low + 1);
    list.insert(list.end(), b.begin() + low, b.begin() + high + 1);
  }
}

bool exact_sums::well_formed(const double* lists, std::size_t length, std::size_t count) {
  for (std::size_t at = 0; at < length;) {
    if (at + 3 > length) return false;
    const double index = lists[at], low = lists[at + 1], n = lists[at + 2];
    // The test is negated so that a NaN fails it, before n is cast to an integer.
    if (!(index >= 0.0 && index < static_cast<double>(count) && low >= 0.0 && n >= 1.0 &&
          low + n <= comm::exact::kBins && static_cast<double>(length - at - 3) >= n)) {
      return false;
    }
    at += 3 + static_cast<std::size_t>(n);
  }
  return true;
}

void exact_sums::unpack_sum_of(const std::vector<double>& lists) {
  // The lists replace the old values. The marks stay, so these sums remain listed for clear.
  for (std::size_t i : dirty_list_) zero(i);
  // Carried bins hold fewer than 2^40 units each, so the sum over fewer than
  // 2^13 processes is exact whatever order the lists come in.
  for (std::size_t at = 0; at + 3 <= lists.size();) {
    const auto i = static_cast<std::size_t>(lists[at]);
    const auto low = static_cast<std::size_t>(lists[at + 1]);
    const auto n = static_cast<std::size_t>(lists[at + 2]);
    at += 3;
    mark(i);
    for (std::size_t k = 0; k < n; ++k) bins_[i][low + k] += lists[at + k];
    at += n;
  }
  for (std::size_t i : dirty_list_) carry(i);
}

void exact_sums::reduce_dense() {
  // Carried bins hold fewer than 2^40 units each, so the sum over fewer than
  // 2^13 processes is exact whatever order the library adds them in.
  for (std::size_t i = 0; i < bins_.size(); ++i) carry(i);
  comm::allreduce_sum(bins_.front().data(),
                      static_cast<std::int64_t>(bins_.size() * comm::exact::kBins));
  // Another process may have filled a sum untouched here, so all are marked for the next clear.
  for (std::size_t i = 0; i < bins_.size(); ++i) {
    carry(i);
    mark(i);
  }
}

void exact_sums::reduce_all() {
  if (comm::size() < 2 || bins_.empty()) return;
  // The choice rests on the count of sums, which must agree on all processes or they would enter
  // different collective operations.
  if (bins_.size() <= kDenseSums) {
    reduce_dense();
    return;
  }
  unpack_sum_of(comm::allgather_doubles(packed()));
}

void exact_sums::reduce_onto(int root) {
  if (comm::size() < 2 || bins_.empty()) return;
  if (bins_.size() <= kDenseSums) {
    reduce_dense();
    return;
  }
  const std::vector<double> lists = comm::gather_doubles(packed(), root);
  if (comm::rank() == root) unpack_sum_of(lists);
}

void exact_sums::add(exact_sums& other) {
  for (std::size_t i : other.dirty_list_) {
    if (i >= bins_.size()) continue;
    mark(i);
    carry(i);
    comm::exact::bins b = other.bins_[i];
    comm::exact::normalize(b);
    comm::exact::add(bins_[i], b);
    carry(i);
  }
}

double exact_sums::total(std::size_t i) {
  return comm::exact::combine(bins_[i]);
}

void exact_sums::move(std::size_t from, std::size_t to) {
  bins_[to] = bins_[from];
  adds_[to] = adds_[from];
  if (dirty_[from]) mark(to);
  clear(from);
}

// The mark stays; if the sum is still 0 when packed, append_packed leaves it out.
void exact_sums::clear(std::size_t i) {
  zero(i);
}

void exact_zone_records::reduce_into(zone_stat_record* records) {
  sums_.reduce_all();
  // Zone 2 reads sums 6, 7 and 8; records needs zone_count_ + 1 entries.
  for (int z = 0; z <= zone_count_; ++z) {
    const std::size_t i = 3 * static_cast<std::size_t>(z);
    records[z].weight_sum = sums_.total(i);
    records[z].value_sum = sums_.total(i + 1);
    records[z].effective_weight = sums_.total(i + 2);
  }
  sums_.clear();
}

void exact_zone_records::add_into(zone_stat_record* records, bool over_processes) {
  if (over_processes) {
    sums_.reduce_all();
  }
  for (int z = 0; z <= zone_count_; ++z) {
    const std::size_t i = 3 * static_cast<std::size_t>(z);
    records[z].weight_sum += sums_.total(i);
    records[z].value_sum += sums_.total(i + 1);
    records[z].effective_weight += sums_.total(i + 2);
  }
  sums_.clear();
}
