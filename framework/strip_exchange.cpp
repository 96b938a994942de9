// Row-strip exchange of the model object: scatter and gather of grids and
// stacks along the piece tables of the decomposition, halo exchanges between
// neighbouring processes, reduction and broadcast of zone records, and the
// gather and scatter of single masked cells.
//
// Piece table ("MPIHelper"), row r describes row r of the model:
//   process 0, every row: element 0 = number of leading cells of no process,
//     then pairs (owner, length) of the runs of the row in column order,
//     starting at the first valid column; a length below 1 ends the row.
//   other processes, their strip rows: pairs (first column, length) of their
//     own runs from element 1 on; a first column below 1 ends the row.
// Process 0 walks the rows in ascending order and each row's pieces in
// column order, the owners walk their rows the same way. A scatter or
// gather exchanges one message between process 0 and each other process:
// the owner's pieces packed one after another in walk order, so both sides
// find every piece at the same place of the message.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/decomposition_types.h"
#include "framework/grid_pool.h"
#include "framework/modelobject.h"
#include "framework/zone_stat_record.h"

namespace {

constexpr int kPieceTableError = 120;
constexpr int kLevelCountError = 1010;
constexpr int kExchangeMismatchError = 122;

// Tag of the one message per process of a strip scatter or gather: above
// the row numbers that tag the halo messages, so a strip message never
// meets a halo receive that is still posted.
constexpr int kStripTag = 32767;

static_assert(sizeof(zone_stat_record) == 5 * sizeof(double),
              "zone records travel as five contiguous doubles");

// One piece of a row: columns start..start + length - 1, exchanged with peer.
struct piece {
  int row;
  int start;
  int length;
  int peer;
};

}  // namespace

// ---------------------------------------------------------------------------
// Decomposition grids and the walk over the pieces

void modelobject::set_decomposition_grids(double** regions, double** helper) {
  mpi_regions_grid = regions;
  mpi_helper_grid = helper;
}

bool modelobject::find_decomposition_grids() {
  if (mpi_regions_grid != nullptr && mpi_helper_grid != nullptr) return true;
  if (grid_pool == nullptr) return false;
  if (mpi_regions_grid == nullptr) {
    const int i = find_grid("MPIRegions", false);
    if (i > 0) mpi_regions_grid = grid_pool[i].grid;
  }
  if (mpi_helper_grid == nullptr) {
    const int i = find_grid("MPIHelper", false);
    if (i > 0) mpi_helper_grid = grid_pool[i].grid;
  }
  return mpi_regions_grid != nullptr && mpi_helper_grid != nullptr;
}

namespace {

// Walks the pieces of this process in the common order and calls visit for
// every piece that travels (process 0: pieces of owners above 0; others:
// their own pieces, peer 0). stack_message selects the wording of the
// overrun message.
template <typename Visit>
void walk_pieces(DiagStream* log, double** helper, int rank, int size, int first_row,
                 int last_row, int nrows, int ncols, bool stack_message, Visit visit) {
  auto overrun = [&](int row) {
    if (log != nullptr) {
      if (stack_message) {
        *log << "FATAL: MPI-Regions: to much strips to be stored in a grid row (in row " << row
             << ")" << DiagStream::kEndEntry;
      } else {
        *log << "FATAL: MPI-Regions: to much strips to be stored in a grid row in row " << row
             << DiagStream::kEndEntry;
      }
    }
    throw kPieceTableError;
  };
  if (rank == 0) {
    for (int r = 1; r <= nrows; ++r) {
      const double* h = helper[r];
      if (h == nullptr) continue;
      int c = static_cast<int>(h[0]) + 1;
      if (c < 1) continue;
      for (int i = 1;; i += 2) {
        if (i + 1 > ncols) overrun(r);
        const auto length = static_cast<int>(h[i + 1]);
        if (length < 1) break;
        if (c + length - 1 > ncols) overrun(r);
        const double owner = h[i];
        if (owner > 0 && owner < size) visit(piece{r, c, length, static_cast<int>(owner)});
        if (i + 3 > ncols) overrun(r);
        c += length;
      }
    }
  } else {
    for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
      const double* h = helper[r];
      if (h == nullptr) continue;
      for (int i = 1;; i += 2) {
        if (i + 1 > ncols) overrun(r);
        const auto start = static_cast<int>(h[i]);
        if (start < 1) break;
        const auto length = static_cast<int>(h[i + 1]);
        if (length < 1 || start + length - 1 > ncols) overrun(r);
        visit(piece{r, start, length, 0});
        if (i + 3 > ncols) overrun(r);
      }
    }
  }
}

[[noreturn]] void report_row_missing(DiagStream* log, const char* operation, int row, int rank) {
  if (log != nullptr) {
    *log << "FATAL: " << operation << ": row " << row << " is not held by process " << rank
         << DiagStream::kEndEntry;
  }
  throw kExchangeMismatchError;
}

// The grid given, else the pool entry's grid for an index of the pool.
double** grid_or_pool(double** grid, const grid_pool_entry* pool, int index) {
  if (grid == nullptr && index > 0 && index < grid_pool_table::kFullIndex) grid = pool[index].grid;
  return grid;
}

// The stack given, else the pool entry's stack for an index of the pool.
double*** stack_or_pool(double*** stack, const grid_pool_entry* pool, int index) {
  if (stack == nullptr && index > 0 && index < grid_pool_table::kFullIndex) stack = pool[index].stack;
  return stack;
}

// Room for count doubles of one message, left uninitialised: every value
// is written by the packing or the receive before it is read.
std::unique_ptr<double[]> transfer_buffer(std::int64_t count) {
  return std::unique_ptr<double[]>(new double[static_cast<std::size_t>(std::max<std::int64_t>(count, 1))]);
}

// First value of column c of a grid row or of a stack row.
double* cell_values(double* row, int c) { return row + c; }
double* cell_values(double** row, int c) { return row[c]; }

}  // namespace

template <typename Table>
void modelobject::move_pieces(Table table, std::int64_t per_cell, bool scatter,
                              const char* operation, bool stack_message) {
  // The whole walk runs before anything travels: a faulty piece table or a
  // row that is not held is reported before a process waits for a message.
  std::vector<piece> pieces;
  walk_pieces(log, mpi_helper_grid, rank, size, first_row, last_row, nrows, ncols, stack_message,
              [&](const piece& p) {
                if (table[p.row] == nullptr) report_row_missing(log, operation, p.row, rank);
                pieces.push_back(p);
              });
  auto values = [&](const piece& p) { return per_cell * p.length; };
  auto first_value = [&](const piece& p) { return cell_values(table[p.row], p.start); };

  if (rank != 0) {
    // The owner's pieces, in walk order, form its one message.
    std::int64_t total = 0;
    for (const piece& p : pieces) total += values(p);
    const auto buffer = transfer_buffer(total);
    if (scatter) {
      comm::recv(buffer.get(), total, 0, kStripTag);
      const double* from = buffer.get();
      for (const piece& p : pieces) {
        std::copy_n(from, values(p), first_value(p));
        from += values(p);
      }
    } else {
      double* to = buffer.get();
      for (const piece& p : pieces) to = std::copy_n(first_value(p), values(p), to);
      comm::send(buffer.get(), total, 0, kStripTag);
    }
    return;
  }

  // Process 0: one buffer per owner, holding that owner's pieces in walk
  // order. Every owner exchanges exactly one message, also an empty one.
  const auto owners = static_cast<std::size_t>(size);
  std::vector<std::int64_t> totals(owners, 0);
  for (const piece& p : pieces) totals[static_cast<std::size_t>(p.peer)] += values(p);
  std::vector<std::unique_ptr<double[]>> buffers(owners);
  comm::RequestSet requests;
  if (scatter) {
    // Each buffer is packed and sent before the next is packed, so the
    // first owners unpack while process 0 still packs for the others.
    for (int owner = 1; owner < size; ++owner) {
      const std::int64_t total = totals[static_cast<std::size_t>(owner)];
      auto& buffer = buffers[static_cast<std::size_t>(owner)];
      buffer = transfer_buffer(total);
      double* to = buffer.get();
      for (const piece& p : pieces) {
        if (p.peer == owner) to = std::copy_n(first_value(p), values(p), to);
      }
      requests.post_send(buffer.get(), total, owner, kStripTag);
    }
    requests.wait_all();
    return;
  }
  for (int owner = 1; owner < size; ++owner) {
    const std::int64_t total = totals[static_cast<std::size_t>(owner)];
    auto& buffer = buffers[static_cast<std::size_t>(owner)];
    buffer = transfer_buffer(total);
    requests.post_recv(buffer.get(), total, owner, kStripTag);
  }
  requests.wait_all();
  std::vector<const double*> from(owners, nullptr);
  for (std::size_t owner = 1; owner < owners; ++owner) from[owner] = buffers[owner].get();
  for (const piece& p : pieces) {
    const double*& next = from[static_cast<std::size_t>(p.peer)];
    std::copy_n(next, values(p), first_value(p));
    next += values(p);
  }
}

// ---------------------------------------------------------------------------
// Grids

void modelobject::MPIScatterGrid(int index, double** grid) {
  if (size < 2 || !find_decomposition_grids()) return;
  grid = grid_or_pool(grid, grid_pool, index);
  if (grid == nullptr) return;
  move_pieces(grid, 1, true, "MPIScatterGrid", false);
}

void modelobject::MPIGatherGrid(int index, double** grid) {
  if (size < 2 || !find_decomposition_grids()) return;
  grid = grid_or_pool(grid, grid_pool, index);
  if (grid == nullptr) return;
  move_pieces(grid, 1, false, "MPIGatherGrid", false);
}

Matrix modelobject::MPIGatherGridCopy(int index, double** grid) {
  if (size < 2 || !find_decomposition_grids()) return Matrix();
  grid = grid_or_pool(grid, grid_pool, index);
  if (grid == nullptr) return Matrix();
  Matrix copy;
  if (rank == 0) {
    copy = matrix(1, nrows, 0, ncols, nrows);
    for (int r = 1; r <= nrows; ++r) {
      const double* regions = mpi_regions_grid[r];
      for (int c = 1; c <= ncols; ++c) {
        const bool own = regions != nullptr && regions[c] == 0 && grid[r] != nullptr;
        copy[r][c] = own ? grid[r][c] : nodata;
      }
    }
  }
  // Process 0 receives into the copy, whose rows all exist.
  move_pieces(rank == 0 ? copy.rows() : grid, 1, false, "MPIGatherGridCopy", false);
  return copy;
}

// ---------------------------------------------------------------------------
// Stacks

namespace {

// Level count of a stack exchange: the pool entry's for an index above 0,
// else the one given (negative: none).
int stack_levels(const grid_pool_entry* pool, int index, int nlev) {
  if (pool != nullptr && index > 0 && index < grid_pool_table::kFullIndex) return pool[index].levels;
  return nlev;
}

}  // namespace

void modelobject::MPIScatterStack(int index, double*** stack, int nlev) {
  // The shared-memory programs have nothing to distribute.
  if (!comm::is_mpi() || log == nullptr) return;
  const int levels = stack_levels(grid_pool, index, nlev);
  if (index > 0 && index < grid_pool_table::kFullIndex) {
    *log << "re-distributing stack " << grid_pool[index].identifier << " for mpi-rank " << rank
         << DiagStream::kEndEntry;
  } else if (levels < 0) {
    *log << "FATAL: no level-count given as (optional) parameter to MPIScatterStack. Please "
            "report to the author."
         << DiagStream::kEndEntry;
    throw kLevelCountError;
  }
  if (size < 2 || !find_decomposition_grids()) return;
  stack = stack_or_pool(stack, grid_pool, index);
  if (stack == nullptr) return;
  move_pieces(stack, static_cast<std::int64_t>(levels) + 1, true, "MPIScatterStack", false);
}

void modelobject::MPIGatherStack(int index, double*** stack, int nlev) {
  if (!comm::is_mpi() || log == nullptr) return;
  const int levels = stack_levels(grid_pool, index, nlev);
  *log << "synchronising stack "
       << (index > 0 && index < grid_pool_table::kFullIndex ? grid_pool[index].identifier
                                                             : std::string())
       << " for mpi-rank " << rank << DiagStream::kEndEntry;
  if (size < 2 || !find_decomposition_grids()) return;
  stack = stack_or_pool(stack, grid_pool, index);
  if (stack == nullptr) return;
  if (levels < 0) {
    *log << "FATAL: no level-count given as (optional) parameter to MPIGatherStack. Please "
            "report to the author."
         << DiagStream::kEndEntry;
    throw kLevelCountError;
  }
  move_pieces(stack, static_cast<std::int64_t>(levels) + 1, false, "MPIGatherStack", true);
}

Matrix3D modelobject::MPIGatherStackCopy(int index, double*** stack, int nlev) {
  if (!comm::is_mpi() || log == nullptr) return Matrix3D();
  const int levels = stack_levels(grid_pool, index, nlev);
  *log << "synchronising stack "
       << (index > 0 && index < grid_pool_table::kFullIndex ? grid_pool[index].identifier
                                                             : std::string())
       << " for mpi-rank " << rank << DiagStream::kEndEntry;
  if (size < 2 || !find_decomposition_grids()) return Matrix3D();
  stack = stack_or_pool(stack, grid_pool, index);
  if (stack == nullptr) return Matrix3D();
  if (levels < 0) {
    *log << "FATAL: no level-count given as (optional) parameter to MPIGatherStackCopy. Please "
            "report to the author."
         << DiagStream::kEndEntry;
    throw kLevelCountError;
  }
  const std::int64_t per_cell = static_cast<std::int64_t>(levels) + 1;
  Matrix3D copy;
  if (rank == 0) {
    copy = alloc_3d_matrix(1, nrows, 1, ncols, levels, nrows);
    for (int r = 1; r <= nrows; ++r) {
      const double* regions = mpi_regions_grid[r];
      for (int c = 1; c <= ncols; ++c) {
        const bool own = regions != nullptr && regions[c] == 0 && stack[r] != nullptr;
        double* cell = copy[r][c];
        if (own) {
          std::copy_n(stack[r][c], per_cell, cell);
        } else {
          std::fill_n(cell, per_cell, nodata);
        }
      }
    }
  }
  // Process 0 receives into the copy, whose rows all exist.
  move_pieces(rank == 0 ? copy.rows() : stack, per_cell, false, "MPIGatherStackCopy", true);
  return copy;
}

// ---------------------------------------------------------------------------
// Halo exchanges

void modelobject::MPIExchangeHalo(int index, double** grid) {
  if (index < 0) return;
  MPIExchangeHaloGrid(index, grid);
}

void modelobject::MPIExchangeHaloGrid(int index, double** grid) {
  if (size < 2 || halo_send_list == nullptr || halo_receive_list == nullptr) return;
  MPIPostHaloReceives(index, grid);
  MPIPostHaloSends(index, grid);
  MPIWaitHalo(index);
}

void modelobject::MPIExchangeHaloStack(int index, double*** stack) {
  if (size < 2 || halo_send_list == nullptr || halo_receive_list == nullptr) return;
  stack = stack_or_pool(stack, grid_pool, index);
  if (stack == nullptr) return;
  const int levels = stack_levels(grid_pool, index, -1);
  if (levels < 0) {
    *log << "FATAL: no level-count known for the halo exchange of a stack without pool entry. "
            "Please report to the author."
         << DiagStream::kEndEntry;
    throw kLevelCountError;
  }
  const std::int64_t per_cell = static_cast<std::int64_t>(levels) + 1;
  comm::RequestSet requests;
  for (const halo_segment& s : *halo_send_list) {
    if (stack[s.row] == nullptr) report_row_missing(log, "MPIExchangeHaloStack", s.row, rank);
    requests.post_send(stack[s.row][s.first_col], per_cell * s.count, s.peer, 0);
  }
  for (const halo_segment& s : *halo_receive_list) {
    if (stack[s.row] == nullptr) report_row_missing(log, "MPIExchangeHaloStack", s.row, rank);
    requests.post_recv(stack[s.row][s.first_col], per_cell * s.count, s.peer, 0);
  }
  requests.wait_all();
}

void modelobject::MPIPostHaloReceives(int index, double** grid) {
  if (index < 0 || size < 2 || halo_receive_list == nullptr) return;
  grid = grid_or_pool(grid, grid_pool, index);
  if (grid == nullptr) return;
  if (!halo_requests) halo_requests = std::make_unique<comm::RequestSet>();
  // Requests still open from an earlier exchange are completed first.
  halo_requests->wait_all();
  for (const halo_segment& s : *halo_receive_list) {
    if (grid[s.row] == nullptr) report_row_missing(log, "MPIPostHaloReceives", s.row, rank);
    halo_requests->post_recv(grid[s.row] + s.first_col, s.count, s.peer, s.row);
  }
}

void modelobject::MPIPostHaloSends(int index, double** grid) {
  if (index < 0 || size < 2 || halo_send_list == nullptr) return;
  grid = grid_or_pool(grid, grid_pool, index);
  if (grid == nullptr) return;
  if (!halo_requests) halo_requests = std::make_unique<comm::RequestSet>();
  for (const halo_segment& s : *halo_send_list) {
    if (grid[s.row] == nullptr) report_row_missing(log, "MPIPostHaloSends", s.row, rank);
    halo_requests->post_send(grid[s.row] + s.first_col, s.count, s.peer, s.row);
  }
}

void modelobject::MPIWaitHalo(int index) {
  if (index < 0 || !halo_requests) return;
  halo_requests->wait_all();
}

// ---------------------------------------------------------------------------
// Zone records

void modelobject::MPIReduceZoneRecords(zone_stat_record* records, int n, int keep_flag) {
  if (size < 2 || records == nullptr || n < 0) return;
  std::vector<double> kept;
  if (keep_flag == 0 && rank == 0) {
    kept.resize(static_cast<std::size_t>(n) + 1);
    for (int i = 0; i <= n; ++i) kept[static_cast<std::size_t>(i)] = records[i].effective_weight;
  }
  comm::reduce_zone_records(reinterpret_cast<double*>(records), static_cast<std::int64_t>(n) + 1, 0);
  if (!kept.empty()) {
    for (int i = 0; i <= n; ++i) records[i].effective_weight = kept[static_cast<std::size_t>(i)];
  }
}

void modelobject::MPIBroadcastZoneRecords(zone_stat_record* records, int n, int /*flag*/) {
  if (size < 2 || records == nullptr || n < 0) return;
  // The three sums travel; zone code and area share stay each process's own.
  const std::size_t count = static_cast<std::size_t>(n) + 1;
  std::vector<double> sums(3 * count);
  for (std::size_t i = 0; i < count; ++i) {
    sums[3 * i] = records[i].weight_sum;
    sums[3 * i + 1] = records[i].value_sum;
    sums[3 * i + 2] = records[i].effective_weight;
  }
  comm::broadcast(sums.data(), static_cast<std::int64_t>(sums.size()), 0);
  for (std::size_t i = 0; i < count; ++i) {
    records[i].weight_sum = sums[3 * i];
    records[i].value_sum = sums[3 * i + 1];
    records[i].effective_weight = sums[3 * i + 2];
  }
}

// ---------------------------------------------------------------------------
// Single cells

namespace {

[[noreturn]] void report_cell_counts(DiagStream* log, const char* operation, int process,
                                     std::int64_t expected, std::int64_t found) {
  if (log != nullptr) {
    *log << "FATAL: " << operation << ": process " << process << " has "
         << static_cast<long long>(found) << " masked cells, but "
         << static_cast<long long>(expected) << " were announced" << DiagStream::kEndEntry;
  }
  throw kExchangeMismatchError;
}

[[noreturn]] void report_no_counts(DiagStream* log, const char* operation) {
  if (log != nullptr) {
    *log << "FATAL: " << operation << ": no cell counts per process given" << DiagStream::kEndEntry;
  }
  throw kExchangeMismatchError;
}

// The columns of row r inside the row extents (all without them), within
// 1..ncols.
void extent_of_row(const row_extent* extents, int ncols, int r, int& first, int& last) {
  first = extents != nullptr ? extents[r].first_col : 1;
  last = extents != nullptr ? extents[r].last_col : ncols;
  first = std::max(first, 1);
  last = std::min(last, ncols);
}

// Calls visit(r, c, owner) for every masked cell (mask value above nodata)
// inside the row extents of rows from..to, in row and column order; rows
// without mask or owner row are passed over.
template <typename Visit>
void visit_masked_cells(double** mask, double** owners, const row_extent* extents, int ncols,
                        double nodata, int from, int to, Visit visit) {
  for (int r = from; r <= to; ++r) {
    if (mask[r] == nullptr || owners[r] == nullptr) continue;
    int first = 1, last = 0;
    extent_of_row(extents, ncols, r, first, last);
    for (int c = first; c <= last; ++c) {
      if (mask[r][c] > nodata) visit(r, c, owners[r][c]);
    }
  }
}

}  // namespace

void modelobject::MPIGatherCells(int source_index, int mask_index, const std::int64_t* counts,
                                 double** target) {
  auto pool_grid = [&](int index) -> double** {
    if (grid_pool == nullptr || index < 1 || index >= grid_pool_table::kFullIndex) return nullptr;
    return grid_pool[index].grid;
  };
  double** source = pool_grid(source_index);
  double** mask = pool_grid(mask_index);
  if (source == nullptr || mask == nullptr) return;

  if (size < 2) {
    // One process owns every cell: the target takes the masked cells.
    if (target == nullptr) return;
    for (int r = 1; r <= nrows; ++r) {
      if (mask[r] == nullptr || source[r] == nullptr || target[r] == nullptr) continue;
      int first = 1, last = 0;
      extent_of_row(row_extents, ncols, r, first, last);
      for (int c = first; c <= last; ++c) {
        if (mask[r][c] > nodata) target[r][c] = source[r][c];
      }
    }
    return;
  }
  if (!find_decomposition_grids()) return;
  if (counts == nullptr) report_no_counts(log, "MPIGatherCells");

  if (rank > 0) {
    std::vector<double> buffer;
    visit_masked_cells(mask, mpi_regions_grid, row_extents, ncols, nodata, std::max(first_row, 1),
                       std::min(last_row, nrows), [&](int r, int c, double owner) {
                         if (owner != rank) return;
                         if (source[r] == nullptr) report_row_missing(log, "MPIGatherCells", r, rank);
                         buffer.push_back(source[r][c]);
                       });
    // Process 0 waits for the announced number of values: send exactly that
    // many before reporting a mismatch, so that no process is left waiting.
    const auto n = static_cast<std::int64_t>(buffer.size());
    const std::int64_t announced = std::max<std::int64_t>(counts[rank], 0);
    buffer.resize(static_cast<std::size_t>(announced), nodata);
    comm::send(buffer.data(), announced, 0, rank);
    if (n != counts[rank]) report_cell_counts(log, "MPIGatherCells", rank, counts[rank], n);
    return;
  }

  std::vector<std::vector<double>> buffers(static_cast<std::size_t>(size));
  std::vector<std::int64_t> used(static_cast<std::size_t>(size), 0);
  for (int p = 1; p < size; ++p) {
    if (counts[p] < 0) report_cell_counts(log, "MPIGatherCells", p, counts[p], 0);
    buffers[static_cast<std::size_t>(p)].resize(static_cast<std::size_t>(counts[p]));
    comm::recv(buffers[static_cast<std::size_t>(p)].data(), counts[p], p, p);
  }
  double** into = target != nullptr ? target : source;
  auto take_cell = [&](int r, int c, double q) {
    if (q > 0 && q < size) {
      const auto p = static_cast<std::size_t>(q);
      if (used[p] >= counts[p]) report_cell_counts(log, "MPIGatherCells", int(p), counts[p], used[p] + 1);
      if (into[r] == nullptr) report_row_missing(log, "MPIGatherCells", r, rank);
      into[r][c] = buffers[p][static_cast<std::size_t>(used[p]++)];
    } else if (q == 0 && target != nullptr) {
      if (target[r] == nullptr || source[r] == nullptr) report_row_missing(log, "MPIGatherCells", r, rank);
      target[r][c] = source[r][c];
    }
  };
  visit_masked_cells(mask, mpi_regions_grid, row_extents, ncols, nodata, 1, nrows, take_cell);
  for (int p = 1; p < size; ++p) {
    if (used[static_cast<std::size_t>(p)] != counts[p]) {
      report_cell_counts(log, "MPIGatherCells", p, counts[p], used[static_cast<std::size_t>(p)]);
    }
  }
}

void modelobject::MPIScatterCells(int target_index, int mask_index, const std::int64_t* counts) {
  if (size < 2 || grid_pool == nullptr || !find_decomposition_grids()) return;
  auto pool_grid = [&](int index) -> double** {
    if (index < 1 || index >= grid_pool_table::kFullIndex) return nullptr;
    return grid_pool[index].grid;
  };
  double** target = pool_grid(target_index);
  double** mask = pool_grid(mask_index);
  if (target == nullptr || mask == nullptr) return;
  if (counts == nullptr) report_no_counts(log, "MPIScatterCells");

  if (rank == 0) {
    std::vector<std::vector<double>> buffers(static_cast<std::size_t>(size));
    visit_masked_cells(mask, mpi_regions_grid, row_extents, ncols, nodata, 1, nrows,
                       [&](int r, int c, double q) {
                         if (!(q > 0 && q < size)) return;
                         if (target[r] == nullptr) report_row_missing(log, "MPIScatterCells", r, rank);
                         buffers[static_cast<std::size_t>(q)].push_back(target[r][c]);
                       });
    // Every process receives the announced number of values, also when
    // they do not match its cells; the mismatch is reported afterwards.
    int mismatch = 0;
    std::int64_t found = 0;
    for (int p = 1; p < size; ++p) {
      std::vector<double>& buffer = buffers[static_cast<std::size_t>(p)];
      const auto n = static_cast<std::int64_t>(buffer.size());
      const std::int64_t announced = std::max<std::int64_t>(counts[p], 0);
      if (n != counts[p] && mismatch == 0) {
        mismatch = p;
        found = n;
      }
      buffer.resize(static_cast<std::size_t>(announced), nodata);
      comm::send(buffer.data(), announced, p, p);
    }
    if (mismatch > 0) report_cell_counts(log, "MPIScatterCells", mismatch, counts[mismatch], found);
    return;
  }

  const std::int64_t announced = std::max<std::int64_t>(counts[rank], 0);
  std::vector<double> buffer(static_cast<std::size_t>(announced));
  comm::recv(buffer.data(), announced, 0, rank);
  std::int64_t used = 0;
  visit_masked_cells(mask, mpi_regions_grid, row_extents, ncols, nodata, std::max(first_row, 1),
                     std::min(last_row, nrows), [&](int r, int c, double owner) {
                       if (owner != rank) return;
                       if (target[r] == nullptr) report_row_missing(log, "MPIScatterCells", r, rank);
                       if (used < announced) target[r][c] = buffer[static_cast<std::size_t>(used)];
                       ++used;
                     });
  if (used != counts[rank]) report_cell_counts(log, "MPIScatterCells", rank, counts[rank], used);
}

// ---------------------------------------------------------------------------
// Keys numbered alike on every process

std::vector<std::int64_t> modelobject::MPIAgreeKeyNumbers(const std::vector<std::string>& keys,
                                                          std::vector<bool>* first_here) {
  // Each process in turn broadcasts its keys (one per line), in the order
  // of the cells: the last process owns the first cells of the model and
  // process 0 the last. Every process numbers all keys in that order, so
  // all agree, and looks its own ones up.
  std::map<std::string, std::pair<std::int64_t, int>> agreed;  // key: number, first holder
  auto enter = [&](const std::string& key, int holder) {
    agreed.emplace(key, std::make_pair(static_cast<std::int64_t>(agreed.size()) + 1, holder));
  };
  const int processes = comm::is_mpi() ? size : 1;
  for (int p = processes - 1; p >= 0; --p) {
    if (p == rank) {
      for (const std::string& key : keys) enter(key, p);
    }
    if (processes < 2) continue;
    std::string joined;
    if (p == rank) {
      for (const std::string& key : keys) joined += key + '\n';
    }
    comm::broadcast(joined, p);
    if (p == rank) continue;
    std::size_t start = 0;
    for (std::size_t end = joined.find('\n'); end != std::string::npos; end = joined.find('\n', start)) {
      enter(joined.substr(start, end - start), p);
      start = end + 1;
    }
  }
  std::vector<std::int64_t> numbers;
  numbers.reserve(keys.size());
  if (first_here != nullptr) first_here->assign(keys.size(), false);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& [number, holder] = agreed.at(keys[i]);
    numbers.push_back(number);
    if (first_here != nullptr) (*first_here)[i] = holder == rank;
  }
  return numbers;
}
