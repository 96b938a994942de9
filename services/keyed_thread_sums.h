// Sums of a cell loop that runs on many threads, keyed by an integer (a zone,
// a subbasin, or a subbasin and a flow-time zone), one set of partial sums
// per thread.
//
// Every thread adds its cells to its own sums of the key (`slot`); `for_each`
// then hands the threads' sums on, thread by thread and in each thread the
// keys in the order met, on the calling thread. Which cells a thread gets
// depends on the thread count and the schedule, so the partial sums must be
// of a kind whose total does not depend on the grouping (exact partial sums,
// framework/exact_sums.h); plain floating-point sums would differ in their
// last bits between thread counts.
//
// Compared with sums per row, a step clears and merges (threads x keys met)
// sums instead of (rows x keys per row): the loop does not zero-fill a set
// of sums for every row, and the serial merge after it is short. Each
// thread's sums lie on cache lines of their own. A thread finds a key's sums
// through the key met last or, failing that, a small open-addressing table.
//
// The stores are made at `start` for the OpenMP thread count (the team of
// every loop without a num_threads clause). A loop with a larger team still
// gets correct sums: the threads beyond that count find their stores under
// a lock (slowly, but this is not the way the modules loop).
#pragma once

#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "services/keyed_row_sums.h"

template <class T>
class keyed_thread_sums {
 public:
  // Prepares `width` sums per key for the threads of the next loop and
  // clears the sums of the previous call (the memory stays).
  void start(std::size_t width) {
    width_ = width;
    const int threads = omp_in_parallel() ? 1 : omp_get_max_threads();
    const std::size_t wanted = static_cast<std::size_t>(threads < 1 ? 1 : threads);
    if (stores_.size() < wanted) stores_.resize(wanted);
    for (store& s : stores_) s.clear();
    for (auto& [thread, s] : extra_) s->clear();
  }

  // The `width` sums of key for the calling thread (T{} on the thread's
  // first cell of the key since start).
  T* slot(std::int64_t key) { return own_store().slot(key, width_); }

  // f(key, sums) for every thread's sums, thread by thread in thread order,
  // keys in the order the thread met them. On the calling thread.
  template <class F>
  void for_each(F&& f) const {
    for (const store& s : stores_) s.for_each(width_, f);
    for (const auto& [thread, s] : extra_) s->for_each(width_, f);
  }

 private:
  struct alignas(64) store {
    std::vector<std::int64_t, cache_line_allocator<std::int64_t>> keys;  // in the order met
    std::vector<T, cache_line_allocator<T>> sums;                        // keys x width
    // Open addressing: slot index + 1 (0 = empty) at hash position;
    // positions_ holds each key's position, to empty the table in start.
    std::vector<std::uint32_t, cache_line_allocator<std::uint32_t>> table;
    std::vector<std::uint32_t, cache_line_allocator<std::uint32_t>> positions;
    std::size_t last = 0;  // slot of the key met last
    std::size_t used_sums = 0;

    void clear() {
      for (const std::uint32_t p : positions) table[p] = 0;
      keys.clear();
      positions.clear();
      last = 0;
      used_sums = 0;
    }

    static std::size_t hash(std::int64_t key, std::size_t mask) {
      return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 32) &
             mask;
    }

    T* slot(std::int64_t key, std::size_t width) {
      if (last < keys.size() && keys[last] == key) return sums.data() + last * width;
      if (table.size() < 2 * (keys.size() + 1)) grow();
      const std::size_t mask = table.size() - 1;
      std::size_t p = hash(key, mask);
      while (table[p] != 0) {
        const std::size_t k = table[p] - 1;
        if (keys[k] == key) {
          last = k;
          return sums.data() + k * width;
        }
        p = (p + 1) & mask;
      }
      const std::size_t k = keys.size();
      keys.push_back(key);
      table[p] = static_cast<std::uint32_t>(k + 1);
      positions.push_back(static_cast<std::uint32_t>(p));
      // Sums kept from an earlier call are cleared here, when met again.
      const std::size_t end = (k + 1) * width;
      if (sums.size() < end) sums.resize(end);
      for (std::size_t i = k * width; i < end; ++i) sums[i] = T{};
      last = k;
      return sums.data() + k * width;
    }

    // A table of twice the size (at least 64 entries), the keys re-entered.
    void grow() {
      const std::size_t size = table.size() < 32 ? 64 : 2 * table.size();
      table.assign(size, 0);
      positions.clear();
      const std::size_t mask = size - 1;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        std::size_t p = hash(keys[k], mask);
        while (table[p] != 0) p = (p + 1) & mask;
        table[p] = static_cast<std::uint32_t>(k + 1);
        positions.push_back(static_cast<std::uint32_t>(p));
      }
    }

    template <class F>
    void for_each(std::size_t width, F& f) const {
      for (std::size_t k = 0; k < keys.size(); ++k) f(keys[k], sums.data() + k * width);
    }
  };

  store& own_store() {
    const int thread = omp_get_thread_num();
    if (thread >= 0 && static_cast<std::size_t>(thread) < stores_.size()) {
      return stores_[static_cast<std::size_t>(thread)];
    }
    // A team larger than the thread count at start: the store of this
    // thread number, made on its first call (map nodes do not move).
    std::lock_guard<std::mutex> lock(extra_mutex_);
    std::unique_ptr<store>& s = extra_[thread];
    if (!s) s = std::make_unique<store>();
    return *s;
  }

  std::size_t width_ = 1;
  std::vector<store> stores_;
  std::map<int, std::unique_ptr<store>> extra_;
  std::mutex extra_mutex_;
};
