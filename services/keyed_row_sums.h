// Sums of a cell loop that runs on many threads, keyed by an integer (a
// zone, a subbasin, or a subbasin and a flow-time zone), with results that do
// not depend on the number of threads.
//
// The loop adds every cell to the sums of its row and key (`slot`, from the
// thread that handles the row; rows are never shared between threads), so
// within a row the cells of a key are summed in column order. `for_each`
// then hands the rows' sums on in row order, keys in the order they were met,
// on the calling thread. Each key carries `width` sums of type T. The rows
// keep their memory from call to call, and every row's keys and sums lie on
// cache lines of their own: rows handled by different threads would
// otherwise write to the same lines for every cell and the loop would not
// scale.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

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

template <class T>
class keyed_row_sums {
 public:
  // Prepares rows first_row..last_row with `width` sums per key and clears
  // the sums of the previous call.
  void start(int first_row, int last_row, std::size_t width) {
    first_row_ = first_row;
    width_ = width;
    row_count_ = last_row >= first_row ? static_cast<std::size_t>(last_row - first_row + 1) : 0;
    if (rows_.size() < row_count_) rows_.resize(row_count_);
    for (std::size_t i = 0; i < row_count_; ++i) {
      rows_[i].keys.clear();
      rows_[i].sums.clear();
      rows_[i].last = 0;
    }
  }

  // The `width` sums of key in row r (T{} on the key's first cell in the
  // row). Only from the thread of row r.
  T* slot(int r, std::int64_t key) {
    row& sums_of_row = rows_[static_cast<std::size_t>(r - first_row_)];
    std::size_t k = sums_of_row.last;
    if (k >= sums_of_row.keys.size() || sums_of_row.keys[k] != key) {
      k = static_cast<std::size_t>(
          std::find(sums_of_row.keys.begin(), sums_of_row.keys.end(), key) -
          sums_of_row.keys.begin());
      if (k == sums_of_row.keys.size()) {
        sums_of_row.keys.push_back(key);
        sums_of_row.sums.resize(sums_of_row.sums.size() + width_, T{});
      }
      sums_of_row.last = k;
    }
    return sums_of_row.sums.data() + k * width_;
  }

  // f(key, sums) for every row in ascending order and every key of the row
  // in the order met.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < row_count_; ++i) {
      const row& sums_of_row = rows_[i];
      for (std::size_t k = 0; k < sums_of_row.keys.size(); ++k) {
        f(sums_of_row.keys[k], sums_of_row.sums.data() + k * width_);
      }
    }
  }

 private:
  struct alignas(64) row {
    std::vector<std::int64_t, cache_line_allocator<std::int64_t>> keys;
    std::vector<T, cache_line_allocator<T>> sums;  // keys x width
    std::size_t last = 0;                          // slot of the key met last
  };

  int first_row_ = 1;
  std::size_t width_ = 1;
  std::size_t row_count_ = 0;
  std::vector<row> rows_;
};
