#include "framework/exact_sums.h"

#include <algorithm>

#include "framework/comm/comm.h"

static_assert(sizeof(comm::exact::bins) == comm::exact::kBins * sizeof(double),
              "the bins of the sums lie back to back");

void exact_sums::reset(std::size_t count) {
  bins_.assign(count, comm::exact::bins{});
  adds_.assign(count, 0);
  row_sums_.assign(count, 0.0);
  pending_.assign(count, 0);
  touched_.clear();
  row_ = kNoRow;
}

void exact_sums::clear() {
  for (comm::exact::bins& b : bins_) b = {};
  std::fill(adds_.begin(), adds_.end(), 0);
  for (std::size_t i : touched_) {
    row_sums_[i] = 0.0;
    pending_[i] = 0;
  }
  touched_.clear();
  row_ = kNoRow;
}

void exact_sums::end_row(int next_row) {
  for (std::size_t i : touched_) {
    add(i, row_sums_[i]);
    row_sums_[i] = 0.0;
    pending_[i] = 0;
  }
  touched_.clear();
  row_ = next_row;
}

void exact_sums::reduce_all() {
  end_row();
  if (comm::size() < 2 || bins_.empty()) return;
  // Carried bins hold fewer than 2^40 units each, so the sum over fewer than
  // 2^13 processes is exact whatever order the library adds them in.
  for (std::size_t i = 0; i < bins_.size(); ++i) carry(i);
  comm::allreduce_sum(bins_.front().data(),
                      static_cast<std::int64_t>(bins_.size() * comm::exact::kBins));
  for (std::size_t i = 0; i < bins_.size(); ++i) carry(i);
}

void exact_sums::add(exact_sums& other) {
  end_row();
  other.end_row();
  for (std::size_t i = 0; i < bins_.size() && i < other.bins_.size(); ++i) {
    carry(i);
    comm::exact::bins b = other.bins_[i];
    comm::exact::normalize(b);
    comm::exact::add(bins_[i], b);
    carry(i);
  }
}

double exact_sums::total(std::size_t i) {
  if (pending_[i]) end_row(row_);
  return comm::exact::combine(bins_[i]);
}

void exact_sums::move(std::size_t from, std::size_t to) {
  if (pending_[from] || pending_[to]) end_row(row_);
  bins_[to] = bins_[from];
  adds_[to] = adds_[from];
  clear(from);
}

void exact_sums::clear(std::size_t i) {
  if (pending_[i]) end_row(row_);
  bins_[i] = {};
  adds_[i] = 0;
}

void exact_zone_records::reduce_into(zone_stat_record* records) {
  sums_.reduce_all();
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
  } else {
    sums_.end_row();
  }
  for (int z = 0; z <= zone_count_; ++z) {
    const std::size_t i = 3 * static_cast<std::size_t>(z);
    records[z].weight_sum += sums_.total(i);
    records[z].value_sum += sums_.total(i + 1);
    records[z].effective_weight += sums_.total(i + 2);
  }
  sums_.clear();
}
