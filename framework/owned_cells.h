// The cells that this process computes, and loops over them.
//
// A process owns a cell when the cell lies in one of its strip rows, within
// that row's extent (the first and last column with a zone value), holds a
// zone value (zone grid, pool entry 1, above nodata) and, once the domain is
// decomposed, carries this process's number in "MPIRegions". The last test
// decides the rows that two processes share: each takes only its own part.
// In the shared-memory builds "MPIRegions" holds 0 at every valid cell, so
// process 0 owns them all.
//
// Every module steps its cells with one of these loops instead of walking
// rows and extents itself:
//   for_each           owned cells in row-major order, on the calling thread
//   parallel_for_each  owned cells, rows shared among the OpenMP threads with
//                      the schedule of OMP_SCHEDULE; the body must write only
//                      to the cell it is given (or to per-row data)
//   parallel_sum       sum of a value over the owned cells: each row is summed
//                      in column order, the row sums in row order, so the
//                      result does not depend on the number of threads
//   for_each_cell      every cell of the rows' extents with a flag telling
//                      whether it is owned (to set the others to nodata)
// An exception that the body throws on a thread of the parallel loops ends
// the loop and is thrown again on the calling thread (region_exceptions.h).
// A sum over the whole model that must not depend on the number of processes
// is formed on process 0 from the gathered grid (modelobject::
// MPIGatherGridCopy), in row-major order.
//
// The loops are templates over the body: no virtual call and no allocation
// per cell (parallel_sum allocates one value per row).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "framework/decomposition_types.h"
#include "framework/region_exceptions.h"

class owned_cells {
 public:
  owned_cells() = default;
  // Rows first_row..last_row (cut to 1..nrows), columns of each row's extent
  // (1..ncols without extents; cut to 1..ncols). zone: a cell needs a value
  // above nodata there (not tested when null). owners: a cell needs the value
  // rank there (not tested when null); a row the grid does not hold belongs
  // to another process.
  owned_cells(std::int64_t first_row, std::int64_t last_row, int nrows, int ncols,
              const row_extent* extents, double** zone, double** owners, int rank,
              double nodata)
      : first_row_(static_cast<int>(std::max<std::int64_t>(first_row, 1))),
        last_row_(static_cast<int>(std::min<std::int64_t>(last_row, nrows))),
        ncols_(ncols),
        extents_(extents),
        zone_(zone),
        owners_(owners),
        rank_(static_cast<double>(rank)),
        nodata_(nodata) {}

  int first_row() const { return first_row_; }
  int last_row() const { return last_row_; }
  int first_col(int r) const { return extents_ != nullptr ? std::max(extents_[r].first_col, 1) : 1; }
  int last_col(int r) const {
    return extents_ != nullptr ? std::min(extents_[r].last_col, ncols_) : ncols_;
  }

  bool owns(int r, int c) const {
    if (zone_ != nullptr) {
      const double* z = zone_[r];
      if (z == nullptr || !(z[c] > nodata_)) return false;
    }
    if (owners_ != nullptr) {
      const double* o = owners_[r];
      if (o == nullptr || o[c] != rank_) return false;
    }
    return true;
  }

  // f(row, col) for every owned cell, row by row.
  template <typename F>
  void for_each(F&& f) const {
    for (int r = first_row_; r <= last_row_; ++r) visit_row(r, f);
  }

  // f(row, col) for every owned cell; rows are shared among the threads.
  template <typename F>
  void parallel_for_each(F&& f) const {
    const int r0 = first_row_;
    const int r1 = last_row_;
    region_exceptions errors;
#pragma omp parallel for schedule(runtime)
    for (int r = r0; r <= r1; ++r) errors.run([&] { visit_row(r, f); });
    errors.rethrow();
  }

  // f(row, col) for every owned cell, the rows shared among the threads of
  // the enclosing parallel region; no barrier at the end, so the threads go
  // on to the region's next loop. An exception goes to errors, the region's
  // collector.
  template <typename F>
  void for_each_in_region_nowait(region_exceptions& errors, F&& f) const {
    const int r0 = first_row_;
    const int r1 = last_row_;
#pragma omp for schedule(runtime) nowait
    for (int r = r0; r <= r1; ++r) errors.run([&] { visit_row(r, f); });
  }

  // Sum of f(row, col) over the owned cells, the same for any thread count.
  template <typename F>
  double parallel_sum(F&& f) const {
    if (last_row_ < first_row_) return 0;
    std::vector<double> row_sums(static_cast<std::size_t>(last_row_ - first_row_ + 1), 0.0);
    const int r0 = first_row_;
    const int r1 = last_row_;
    region_exceptions errors;
#pragma omp parallel for schedule(runtime)
    for (int r = r0; r <= r1; ++r) {
      errors.run([&] {
        double s = 0;
        visit_row(r, [&](int row, int col) { s += f(row, col); });
        row_sums[static_cast<std::size_t>(r - r0)] = s;
      });
    }
    errors.rethrow();
    double total = 0;
    for (const double s : row_sums) total += s;
    return total;
  }

  // f(row, col, owned) for every cell of the rows' extents.
  template <typename F>
  void for_each_cell(F&& f) const {
    for (int r = first_row_; r <= last_row_; ++r) {
      const int c1 = last_col(r);
      for (int c = first_col(r); c <= c1; ++c) f(r, c, owns(r, c));
    }
  }

 private:
  template <typename F>
  void visit_row(int r, F&& f) const {
    const int c1 = last_col(r);
    for (int c = first_col(r); c <= c1; ++c) {
      if (owns(r, c)) f(r, c);
    }
  }

  int first_row_ = 1;
  int last_row_ = 0;
  int ncols_ = 0;
  const row_extent* extents_ = nullptr;
  double** zone_ = nullptr;
  double** owners_ = nullptr;
  double rank_ = 0;
  double nodata_ = -9999;
};
