// The row-strip exchange component (see strip_exchange.h).
#include "framework/strip_exchange.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/region_exceptions.h"

namespace {

// Tag of the one message per process of a strip scatter or gather: above
// the row numbers that tag the halo messages, so a strip message never
// meets a halo receive that is still posted.
constexpr int kStripTag = 32767;

// A field added to the record, or padding in it, stops the build here; otherwise
// reduce_zone_records, which passes the record array on as plain doubles, would reduce shifted
// values.
static_assert(sizeof(zone_stat_record) == 5 * sizeof(double),
              "zone records travel as five contiguous doubles");

// Room for count doubles of one message, left uninitialised: every value
// is written by the packing or the receive before it is read.
std::unique_ptr<double[]> transfer_buffer(std::int64_t count) {
  // An owner without pieces still exchanges a message of 0 values, so at least one element is
  // allocated. A plain new[] leaves the doubles unset, where std::make_unique<double[]> would
  // clear them first.
  return std::unique_ptr<double[]>(new double[static_cast<std::size_t>(std::max<std::int64_t>(count, 1))]);
}

// First value of column c of a grid row or of a stack row.
double* cell_values(double* row, int c) { return row + c; }
// For a stack, row[c] points to the levels of column c. The callers copy a whole piece as one run
// from this address, so the level blocks of neighbouring columns in a row must lie one after the
// other in memory.
double* cell_values(double** row, int c) { return row[c]; }

}  // namespace

// One piece of a row: columns start..start + length - 1, exchanged with peer.
struct strip_exchange::piece {
  int row;
  int start;
  int length;
  // On process 0 this is the owner's rank, 1..size - 1; on the other processes it is 0, their one
  // partner.
  int peer;
};

strip_exchange::strip_exchange(const strip_layout& layout) { set_layout(layout); }
// Defined here, where comm::RequestSet is a complete type, which halo_requests_ needs in order to
// delete its object.
strip_exchange::~strip_exchange() = default;

// Also replaces log by the layout's stream, so a stream assigned to log earlier is lost. With a
// null stream the FATAL texts are dropped, but the error codes are still thrown.
void strip_exchange::set_layout(const strip_layout& layout) {
  layout_ = layout;
  log = layout.log;
}

// The grid, stack and cell transfers need both the owner grid and the piece table. The halo
// exchanges do not ask this: they test the process count and their own segment lists.
bool strip_exchange::distributed() const noexcept {
  return layout_.size >= 2 && layout_.regions != nullptr && layout_.pieces != nullptr;
}

// Counts the message as well as sending it. It takes doubles only, so gather_text calls comm::send
// itself and adds its two messages to the counter by hand.
void strip_exchange::send(const double* data, std::int64_t count, int peer, int tag) {
  comm::send(data, count, peer, tag);
  ++messages_sent_;
}

// ---------------------------------------------------------------------------
// Fatal reports

void strip_exchange::report_row_missing(const char* operation, int row) const {
  // Only the text depends on a log stream; the throw below does not. The report methods do not
  // return, so their callers carry on after them without an else branch.
  if (log != nullptr) {
    *log << "FATAL: " << operation << ": row " << row << " is not held by process "
         << layout_.rank << DiagStream::kEndEntry;
  }
  throw err::kExchangeMismatch;
}

// expected is the caller's entry in counts, which may be negative. found can be a lower bound:
// gather_cells on process 0 stops at the first cell too many and reports used + 1.
void strip_exchange::report_cell_counts(const char* operation, int process, std::int64_t expected,
                                        std::int64_t found) const {
  if (log != nullptr) {
    *log << "FATAL: " << operation << ": process " << process << " has "
         << static_cast<long long>(found) << " masked cells, but "
         << static_cast<long long>(expected) << " were announced" << DiagStream::kEndEntry;
  }
  throw err::kExchangeMismatch;
}

void strip_exchange::report_no_counts(const char* operation) const {
  if (log != nullptr) {
    *log << "FATAL: " << operation << ": no cell counts per process given" << DiagStream::kEndEntry;
  }
  throw err::kExchangeMismatch;
}

// A negative nlev stands for a count that was not given; 0 is valid and means one value per cell.
void strip_exchange::report_no_level_count(const char* operation) const {
  if (log != nullptr) {
    *log << "FATAL: no level-count given as (optional) parameter to " << operation
         << ". Please report to the author." << DiagStream::kEndEntry;
  }
  throw err::kLevelCount;
}

// ---------------------------------------------------------------------------
// The walk over the pieces

template <typename Table>
std::vector<strip_exchange::piece> strip_exchange::travelling_pieces(Table table,
                                                                     const char* operation,
                                                                     bool stack_message,
                                                                     int from, int to) {
  // Process 0 reads a row as h[0] = columns before the first piece, then pairs (owner, length)
  // until a length below 1. With h = 2, 1, 3, 0, 4, 0, 0 and ncols = 9, owner 1 has columns 3..5
  // and process 0 keeps 6..9. The other processes read pairs (start, length) from h[1] until a
  // start below 1, and do not look at h[0].
  const strip_layout& g = layout_;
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
    throw err::kPieceTable;
  };
  std::vector<piece> pieces;
  // The row is checked while the list is built, so a row that is not held is reported before this
  // process copies, sends or receives a value.
  auto take = [&](const piece& p) {
    if (table[p.row] == nullptr) report_row_missing(operation, p.row);
    pieces.push_back(p);
  };
  if (g.rank == 0) {
    // Pieces of owners above 0 travel; those of process 0 stay in place.
    for (int r = std::max(from, 1); r <= std::min(to, g.nrows); ++r) {
      const double* h = g.pieces[r];
      if (h == nullptr) continue;
      int c = static_cast<int>(h[0]) + 1;
      // A negative h[0] marks a row without pieces: -1 gives c = 0 and the row is skipped.
      if (c < 1) continue;
      for (int i = 1;; i += 2) {
        // The pair at i and i + 1 must lie within index ncols before its length is read.
        if (i + 1 > g.ncols) overrun(r);
        const auto length = static_cast<int>(h[i + 1]);
        if (length < 1) break;
        if (c + length - 1 > g.ncols) overrun(r);
        const double owner = h[i];
        // A piece whose owner lies outside 1..size - 1 is left out, but its length still moves c
        // on, so the pieces after it keep their right columns.
        if (owner > 0 && owner < g.size) take(piece{r, c, length, static_cast<int>(owner)});
        // The pair that ends the list needs room as well. With ncols = 6 the pairs start at 1, 3
        // and 5: two pieces and the end pair fit, and a third piece is refused.
        if (i + 3 > g.ncols) overrun(r);
        c += length;
      }
    }
    return pieces;
  }
  // The walk is cut to this process's strip, the requested band and the grid. A band that misses
  // the strip gives an empty list, which is no error.
  for (int r = std::max({g.first_row, from, 1}); r <= std::min({g.last_row, to, g.nrows}); ++r) {
    const double* h = g.pieces[r];
    if (h == nullptr) continue;
    for (int i = 1;; i += 2) {
      if (i + 1 > g.ncols) overrun(r);
      const auto start = static_cast<int>(h[i]);
      if (start < 1) break;
      const auto length = static_cast<int>(h[i + 1]);
      // Here a start below 1 ends the list, so a length below 1 after a valid start is a damaged
      // table and not an end mark.
      if (length < 1 || start + length - 1 > g.ncols) overrun(r);
      take(piece{r, start, length, 0});
      if (i + 3 > g.ncols) overrun(r);
    }
  }
  return pieces;
}

// Moves the pieces between process 0 and their owners, in either direction. On process 0 table is
// the full side, source of a scatter and destination of a gather; on an owner it is the strip.
// Cells outside the travelling pieces are not touched.
template <typename Table>
void strip_exchange::move_pieces(Table table, std::int64_t per_cell, bool scatter,
                                 const char* operation, bool stack_message, int from, int to) {
  // A message carries bare values, without rows or columns. Sender and receiver must therefore
  // list the same pieces in the same order, which needs matching piece tables and the same from
  // and to on every process.
  const std::vector<piece> pieces = travelling_pieces(table, operation, stack_message, from, to);
  // Counted in 64 bits, as per_cell is an std::int64_t: a piece of 3 columns in a stack with 5
  // values per cell takes 15 doubles.
  auto values = [&](const piece& p) { return per_cell * p.length; };
  auto first_value = [&](const piece& p) { return cell_values(table[p.row], p.start); };
  const int rank = layout_.rank;
  const int size = layout_.size;

  if (rank != 0) {
    // The owner's pieces, in walk order, form its one message.
    std::int64_t total = 0;
    for (const piece& p : pieces) total += values(p);
    const auto buffer = transfer_buffer(total);
    if (scatter) {
      // The count comes from this process's own table and is not sent along, so it has to equal
      // what process 0 adds up for this owner.
      comm::recv(buffer.get(), total, 0, kStripTag);
      const double* from = buffer.get();
      for (const piece& p : pieces) {
        std::copy_n(from, values(p), first_value(p));
        from += values(p);
      }
    } else {
      double* to = buffer.get();
      // copy_n returns the end of what it wrote, which is where the next piece goes.
      for (const piece& p : pieces) to = std::copy_n(first_value(p), values(p), to);
      send(buffer.get(), total, 0, kStripTag);
    }
    return;
  }

  // Process 0 exchanges with one owner after the other through one buffer,
  // sized for the largest owner's pieces: at no time does it hold the
  // pieces of all owners at once. Every owner exchanges exactly one
  // message, also an empty one; its pieces travel in walk order.
  const auto owners = static_cast<std::size_t>(size);
  std::vector<std::int64_t> totals(owners, 0);
  for (const piece& p : pieces) totals[static_cast<std::size_t>(p.peer)] += values(p);
  // The callers go on only when distributed(), so there are at least two entries; totals[0] stays
  // 0 because no travelling piece has process 0 as its peer.
  const std::int64_t largest = *std::max_element(totals.begin(), totals.end());
  const auto buffer = transfer_buffer(largest);
  for (int owner = 1; owner < size; ++owner) {
    const std::int64_t total = totals[static_cast<std::size_t>(owner)];
    if (scatter) {
      double* to = buffer.get();
      // The whole list is walked again for each owner: size - 1 passes are the price of keeping a
      // single buffer.
      for (const piece& p : pieces) {
        if (p.peer == owner) to = std::copy_n(first_value(p), values(p), to);
      }
      // The next turn of the loop overwrites the buffer, so the send must be finished with it on
      // return; a send that merely starts would pass on another owner's values.
      send(buffer.get(), total, owner, kStripTag);
    } else {
      comm::recv(buffer.get(), total, owner, kStripTag);
      const double* from = buffer.get();
      for (const piece& p : pieces) {
        if (p.peer != owner) continue;
        std::copy_n(from, values(p), first_value(p));
        from += values(p);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Grids and stacks

void strip_exchange::scatter_grid(double** grid) {
  // The test for null is local: a process that passes null takes no part, while its partner still
  // waits for the message. Pass a grid on every process or on none.
  if (!distributed() || grid == nullptr) return;
  move_pieces(grid, 1, true, "MPIScatterGrid", false);
}

void strip_exchange::gather_grid(double** grid) {
  if (!distributed() || grid == nullptr) return;
  // Process 0 receives into its own grid, which must hold the rows of all travelling pieces. The
  // owners' grids are only read.
  move_pieces(grid, 1, false, "MPIGatherGrid", false);
}

Matrix strip_exchange::gather_grid_copy(double** grid) {
  return gather_grid_rows(grid, 1, layout_.nrows);
}

// Returns the band from..to on process 0 and an empty Matrix on the others, and leaves the grid of
// process 0 unchanged. It is collective, with the same band on every process.
Matrix strip_exchange::gather_grid_rows(double** grid, int from, int to) {
  if (!distributed() || grid == nullptr) return Matrix();
  const strip_layout& g = layout_;
  from = std::max(from, 1);
  to = std::min(to, g.nrows);
  Matrix copy;
  if (g.rank == 0) {
    copy = matrix(from, to, 0, g.ncols, g.nrows);
    for (int r = from; r <= to; ++r) {
      const double* regions = g.regions[r];
      for (int c = 1; c <= g.ncols; ++c) {
        // A cell that is not process 0's own starts as nodata, and the received pieces then
        // overwrite theirs. A cell that no process owns therefore ends as nodata, not as a
        // leftover of the grid.
        const bool own = regions != nullptr && regions[c] == 0 && grid[r] != nullptr;
        copy[r][c] = own ? grid[r][c] : g.nodata;
      }
    }
  }
  // Process 0 receives into the copy, which holds every row of the band.
  move_pieces(g.rank == 0 ? copy.rows() : grid, 1, false, "MPIGatherGridCopy", false, from, to);
  return copy;
}

void strip_exchange::scatter_stack(double*** stack, int nlev) {
  // Tested before distributed(), so a missing level count is fatal in a run of one process as
  // well; the gathers test it only after that return.
  if (nlev < 0) report_no_level_count("MPIScatterStack");
  if (!distributed() || stack == nullptr) return;
  // The levels run from 0 to nlev, so nlev = 10 moves 11 doubles per cell.
  move_pieces(stack, static_cast<std::int64_t>(nlev) + 1, true, "MPIScatterStack", false);
}

void strip_exchange::gather_stack(double*** stack, int nlev) {
  if (!distributed() || stack == nullptr) return;
  if (nlev < 0) report_no_level_count("MPIGatherStack");
  move_pieces(stack, static_cast<std::int64_t>(nlev) + 1, false, "MPIGatherStack", true);
}

Matrix3D strip_exchange::gather_stack_copy(double*** stack, int nlev) {
  if (!distributed() || stack == nullptr) return Matrix3D();
  if (nlev < 0) report_no_level_count("MPIGatherStackCopy");
  return gather_stack_rows(stack, nlev, 1, layout_.nrows);
}

// The stack form of gather_grid_rows: process 0 gets the band with nodata in all levels of cells
// without an owner, the others an empty Matrix3D. nlev must be the same on every process, because
// it sets the message sizes.
Matrix3D strip_exchange::gather_stack_rows(double*** stack, int nlev, int from, int to) {
  if (!distributed() || stack == nullptr) return Matrix3D();
  if (nlev < 0) report_no_level_count("MPIGatherStackCopy");
  const strip_layout& g = layout_;
  from = std::max(from, 1);
  to = std::min(to, g.nrows);
  const std::int64_t per_cell = static_cast<std::int64_t>(nlev) + 1;
  Matrix3D copy;
  if (g.rank == 0) {
    copy = alloc_3d_matrix(from, to, 1, g.ncols, nlev, g.nrows);
    for (int r = from; r <= to; ++r) {
      const double* regions = g.regions[r];
      for (int c = 1; c <= g.ncols; ++c) {
        const bool own = regions != nullptr && regions[c] == 0 && stack[r] != nullptr;
        double* cell = copy[r][c];
        if (own) {
          std::copy_n(stack[r][c], per_cell, cell);
        } else {
          std::fill_n(cell, per_cell, g.nodata);
        }
      }
    }
  }
  // Process 0 receives into the copy, which holds every row of the band.
  move_pieces(g.rank == 0 ? copy.rows() : stack, per_cell, false, "MPIGatherStackCopy", true,
              from, to);
  return copy;
}

// ---------------------------------------------------------------------------
// Text of grid and stack files

namespace {
// A table whose every row counts as held.
struct every_row_held {
  // travelling_pieces only compares a row with nullptr, so any address that is not null will do;
  // this one is never read through.
  const void* operator[](int) const { return this; }
};

// Threads for formatting text: all of them outside a parallel region.
int text_threads() { return omp_in_parallel() ? 1 : std::max(1, omp_get_max_threads()); }
}  // namespace

// Process 0 gets the text of the rows, the others an empty string. cell_text appends one cell's
// text to its last argument; its flag is true when the value belongs to the calling process. It is
// called from several threads at once, so it must not change shared state unguarded.
std::string strip_exchange::gather_row_text(double** grid, int from, int to,
                                            const cell_text_fn& cell_text) {
  return gather_text(grid, from, to, cell_text);
}

std::string strip_exchange::gather_row_text(double*** stack, int from, int to,
                                            const cell_text_fn& cell_text) {
  return gather_text(stack, from, to, cell_text);
}

// The text is made where the values are, and process 0 stitches it together. Row by row it
// alternates a gap that it formatted itself with the received text of the next piece, so the
// result reads as if one process had written the rows from left to right.
template <typename Table>
std::string strip_exchange::gather_text(Table table, int from, int to,
                                        const cell_text_fn& cell_text) {
  const strip_layout& g = layout_;
  // Process 0 reads no values of the pieces that travel to it, so its own
  // table need not hold their rows.
  const std::vector<piece> pieces =
      g.rank == 0 ? travelling_pieces(every_row_held{}, "MPIGatherText", false, from, to)
                  : travelling_pieces(table, "MPIGatherText", false, from, to);
  const int threads = text_threads();
  const auto n = static_cast<std::int64_t>(pieces.size());

  if (g.rank != 0) {
    // The owner formats its pieces (in walk order) and sends their lengths,
    // then their text, in two messages.
    std::vector<std::string> texts(pieces.size());
    // An exception must not leave an OpenMP region. It is kept here and raised again after the
    // loop, before this process sends anything.
    region_exceptions errors;
#pragma omp parallel for schedule(dynamic, 4) num_threads(threads) if (threads > 1 && n > 1)
    // Each turn writes only texts[i], so no lock is needed, and the join by index below restores
    // the walk order whatever thread finished first.
    for (std::int64_t i = 0; i < n; ++i) {
      errors.run([&] {
        const piece& p = pieces[static_cast<std::size_t>(i)];
        std::string& text = texts[static_cast<std::size_t>(i)];
        for (int c = p.start; c < p.start + p.length; ++c) cell_text(p.row, c, true, text);
      });
    }
    errors.rethrow();
    std::vector<std::int32_t> lengths(pieces.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The lengths travel as 32-bit integers, so a longer text would arrive with a wrong length
      // and shift the pieces behind it.
      if (texts[i].size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text piece");
      lengths[i] = static_cast<std::int32_t>(texts[i].size());
      total += texts[i].size();
    }
    std::string joined;
    joined.reserve(total);
    for (const std::string& t : texts) joined += t;
    // The lengths go first because process 0 needs their sum to size the receive of the text. Both
    // messages have the same tag, so their order alone tells them apart.
    comm::send(lengths.data(), n, 0, kStripTag);
    comm::send(joined.data(), static_cast<std::int64_t>(joined.size()), 0, kStripTag);
    messages_sent_ += 2;
    return {};
  }

  from = std::max(from, 1);
  to = std::min(to, g.nrows);
  if (to < from) return {};
  const auto rows = static_cast<std::size_t>(to - from + 1);
  // The travelling pieces of each row (walk order is row by row, left to
  // right), and their place among each owner's pieces.
  std::vector<std::size_t> row_begin(rows + 1, 0);
  std::vector<std::int64_t> index_of_owner(pieces.size());
  std::vector<std::int64_t> count_of(static_cast<std::size_t>(g.size), 0);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Counting one place further on lets the running sum below turn counts into start positions.
    // For three rows with 2, 0 and 1 pieces, row_begin goes from 0, 2, 0, 1 to 0, 2, 2, 3, and row
    // k has the pieces row_begin[k] up to, but not including, row_begin[k + 1].
    ++row_begin[static_cast<std::size_t>(pieces[i].row - from) + 1];
    // The place of this piece within its owner's two messages: peers 1, 2, 1 get the places 0, 0,
    // 1.
    index_of_owner[i] = count_of[static_cast<std::size_t>(pieces[i].peer)]++;
  }
  for (std::size_t k = 0; k < rows; ++k) row_begin[k + 1] += row_begin[k];

  // Process 0 formats the cells between the travelling pieces of each row
  // (gap k lies before piece k, the last gap after the last piece) while
  // the owners format theirs.
  std::vector<std::vector<std::string>> gaps(rows);
  const auto row_count = static_cast<std::int64_t>(rows);
  region_exceptions errors;
#pragma omp parallel for schedule(dynamic, 4) num_threads(threads) if (threads > 1 && row_count > 1)
  for (std::int64_t k = 0; k < row_count; ++k) {
    errors.run([&] {
      const int r = from + static_cast<int>(k);
      const double* regions = g.regions[r];
      const std::size_t b = row_begin[static_cast<std::size_t>(k)];
      const std::size_t e = row_begin[static_cast<std::size_t>(k) + 1];
      std::vector<std::string>& row_gaps = gaps[static_cast<std::size_t>(k)];
      // A row with n pieces has n + 1 gaps, some perhaps empty; a row without pieces is one gap
      // over all its columns.
      row_gaps.resize(e - b + 1);
      int c = 1;
      for (std::size_t i = b; i <= e; ++i) {
        // The last gap runs to the end of the row. With ncols = 10 and pieces at 3..5 and 8..9 the
        // gaps are 1..2, 6..7 and 10.
        const int end = i < e ? pieces[i].start : g.ncols + 1;
        std::string& text = row_gaps[i - b];
        // The flag is false for a cell that is neither process 0's own nor part of a travelling
        // piece, so cell_text must not take a value from the table for it.
        for (; c < end; ++c) cell_text(r, c, regions != nullptr && regions[c] == 0, text);
        if (i < e) c = pieces[i].start + pieces[i].length;
      }
    });
  }
  errors.rethrow();

  // Every owner sends two messages, also when it has no piece in the rows.
  std::vector<std::vector<std::int32_t>> lengths(static_cast<std::size_t>(g.size));
  std::vector<std::string> texts(static_cast<std::size_t>(g.size));
  std::vector<std::vector<std::size_t>> offsets(static_cast<std::size_t>(g.size));
  for (int owner = 1; owner < g.size; ++owner) {
    const auto o = static_cast<std::size_t>(owner);
    lengths[o].resize(static_cast<std::size_t>(count_of[o]));
    // count_of comes from process 0's table and must equal the number of pieces the owner found in
    // its own table for the same rows.
    comm::recv(lengths[o].data(), count_of[o], owner, kStripTag);
    std::size_t total = 0;
    offsets[o].resize(lengths[o].size());
    for (std::size_t i = 0; i < lengths[o].size(); ++i) {
      // The text has no separators between pieces: lengths of 4, 0 and 7 give the offsets 0, 4 and
      // 4.
      offsets[o][i] = total;
      total += static_cast<std::size_t>(std::max<std::int32_t>(lengths[o][i], 0));
    }
    texts[o].resize(total);
    comm::recv(texts[o].data(), static_cast<std::int64_t>(total), owner, kStripTag);
  }

  std::size_t size = 0;
  for (const auto& row_gaps : gaps)
    for (const std::string& t : row_gaps) size += t.size();
  for (const std::string& t : texts) size += t.size();
  std::string joined;
  joined.reserve(size);
  for (std::size_t k = 0; k < rows; ++k) {
    const std::size_t b = row_begin[k];
    const std::size_t e = row_begin[k + 1];
    for (std::size_t i = b; i <= e; ++i) {
      joined += gaps[k][i - b];
      // The last gap of a row has no piece behind it; pieces[e] would belong to a later row or lie
      // past the end.
      if (i == e) break;
      const auto o = static_cast<std::size_t>(pieces[i].peer);
      const auto at = static_cast<std::size_t>(index_of_owner[i]);
      joined.append(texts[o], offsets[o][at], static_cast<std::size_t>(lengths[o][at]));
    }
  }
  return joined;
}

// ---------------------------------------------------------------------------
// Halo exchanges

void strip_exchange::exchange_halo(double** grid) {
  // Unlike the split calls below, which test one list each, this needs both lists and otherwise
  // does nothing. The receives are posted first, so that arriving values find their destination
  // ready.
  if (layout_.size < 2 || layout_.halo_send == nullptr || layout_.halo_receive == nullptr) return;
  post_halo_receives(grid);
  post_halo_sends(grid);
  wait_halo();
}

void strip_exchange::exchange_halo_stack(double*** stack, int nlev) {
  if (layout_.size < 2 || layout_.halo_send == nullptr || layout_.halo_receive == nullptr) return;
  if (stack == nullptr) return;
  if (nlev < 0) {
    if (log != nullptr) {
      *log << "FATAL: no level-count known for the halo exchange of a stack without pool entry. "
              "Please report to the author."
           << DiagStream::kEndEntry;
    }
    throw err::kLevelCount;
  }
  const std::int64_t per_cell = static_cast<std::int64_t>(nlev) + 1;
  // A set of its own, completed before the return, so this exchange neither waits for nor disturbs
  // a split grid exchange still open in halo_requests_.
  comm::RequestSet requests;
  for (const halo_segment& s : *layout_.halo_send) {
    if (stack[s.row] == nullptr) report_row_missing("MPIExchangeHaloStack", s.row);
    // All segments use tag 0, so those between the same two processes are matched by order alone:
    // the sender's halo_send and the receiver's halo_receive must list them in the same order.
    requests.post_send(stack[s.row][s.first_col], per_cell * s.count, s.peer, 0);
    ++messages_sent_;
  }
  for (const halo_segment& s : *layout_.halo_receive) {
    if (stack[s.row] == nullptr) report_row_missing("MPIExchangeHaloStack", s.row);
    requests.post_recv(stack[s.row][s.first_col], per_cell * s.count, s.peer, 0);
  }
  requests.wait_all();
}

// First step of the split exchange; post_halo_sends and wait_halo follow. Until wait_halo returns,
// the grid must stay allocated, its halo cells must not be read or written, and the cells being
// sent must not be changed.
void strip_exchange::post_halo_receives(double** grid) {
  if (layout_.size < 2 || layout_.halo_receive == nullptr || grid == nullptr) return;
  if (!halo_requests_) halo_requests_ = std::make_unique<comm::RequestSet>();
  // Requests still open from an earlier exchange are completed first.
  halo_requests_->wait_all();
  for (const halo_segment& s : *layout_.halo_receive) {
    if (grid[s.row] == nullptr) report_row_missing("MPIPostHaloReceives", s.row);
    // The row number is the tag, so both sides must number rows alike. Several segments of one row
    // between the same two processes are still matched by their order in the lists.
    halo_requests_->post_recv(grid[s.row] + s.first_col, s.count, s.peer, s.row);
  }
}

void strip_exchange::post_halo_sends(double** grid) {
  if (layout_.size < 2 || layout_.halo_send == nullptr || grid == nullptr) return;
  // The sends join the set that holds the posted receives, so one wait completes both. The set may
  // not exist yet, since post_halo_receives returns early on a process without a receive list.
  if (!halo_requests_) halo_requests_ = std::make_unique<comm::RequestSet>();
  for (const halo_segment& s : *layout_.halo_send) {
    if (grid[s.row] == nullptr) report_row_missing("MPIPostHaloSends", s.row);
    halo_requests_->post_send(grid[s.row] + s.first_col, s.count, s.peer, s.row);
    ++messages_sent_;
  }
}

void strip_exchange::wait_halo() {
  // Without an earlier post there is no set and nothing to wait for, so the call does no harm in a
  // run of one process.
  if (halo_requests_) halo_requests_->wait_all();
}

// ---------------------------------------------------------------------------
// Zone records

void strip_exchange::reduce_zone_records(zone_stat_record* records, int n, int keep_flag) {
  // n is the highest index, not the count: the records are 0..n, so n = 0 still means one record.
  if (layout_.size < 2 || records == nullptr || n < 0) return;
  std::vector<double> kept;
  // With keep_flag 0, process 0 puts its own effective weights back after the reduction, which
  // would otherwise replace them along with the other values.
  if (keep_flag == 0 && layout_.rank == 0) {
    kept.resize(static_cast<std::size_t>(n) + 1);
    for (int i = 0; i <= n; ++i) kept[static_cast<std::size_t>(i)] = records[i].effective_weight;
  }
  comm::reduce_zone_records(reinterpret_cast<double*>(records), static_cast<std::int64_t>(n) + 1, 0);
  // kept is filled only on process 0 with keep_flag 0; elsewhere it is empty and the records stay
  // as the reduction left them.
  if (!kept.empty()) {
    for (int i = 0; i <= n; ++i) records[i].effective_weight = kept[static_cast<std::size_t>(i)];
  }
}

void strip_exchange::broadcast_zone_records(zone_stat_record* records, int n) {
  if (layout_.size < 2 || records == nullptr || n < 0) return;
  // The three sums travel; zone code and area share stay each process's own.
  const std::size_t count = static_cast<std::size_t>(n) + 1;
  // Packed as three doubles per record: record 2 takes the places 6, 7 and 8. Every process must
  // pass the same n, as it sets the length of the broadcast.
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

void strip_exchange::extent_of_row(int r, int& first, int& last) const {
  const row_extent* extents = layout_.row_extents;
  // Clipped to the columns 1..ncols; without an extent table the whole row counts. An extent that
  // ends before it starts gives first > last, and the callers' loops then visit nothing.
  first = std::max(extents != nullptr ? extents[r].first_col : 1, 1);
  last = std::min(extents != nullptr ? extents[r].last_col : layout_.ncols, layout_.ncols);
}

// Visits the masked cells row by row, left to right. This order is what gives a value in a cell
// message its place, so gather_cells and scatter_cells depend on both ends walking alike: the mask
// must agree on all processes wherever a cell is owned.
template <typename Visit>
void strip_exchange::visit_masked_cells(double** mask, int from, int to, Visit visit) const {
  double** owners = layout_.regions;
  for (int r = from; r <= to; ++r) {
    // Rows this process does not hold are passed over without a report; a cell lost this way shows
    // up later as a wrong count.
    if (mask[r] == nullptr || owners[r] == nullptr) continue;
    int first = 1, last = 0;
    extent_of_row(r, first, last);
    for (int c = first; c <= last; ++c) {
      if (mask[r][c] > layout_.nodata) visit(r, c, owners[r][c]);
    }
  }
}

// Brings the masked cells of all owners to process 0. counts[p] is the number of masked cells
// process p owns and must be the same on process p and process 0, because it fixes the message
// length on both sides.
void strip_exchange::gather_cells(double** source, double** mask, const std::int64_t* counts,
                                  double** target) {
  if (source == nullptr || mask == nullptr) return;
  const strip_layout& g = layout_;
  // Handled before distributed(), which is false for one process: the copy into target is still
  // wanted then, and it needs no owner grid.
  if (g.size < 2) {
    // One process owns every cell: the target takes the masked cells.
    if (target == nullptr) return;
    for (int r = 1; r <= g.nrows; ++r) {
      if (mask[r] == nullptr || source[r] == nullptr || target[r] == nullptr) continue;
      int first = 1, last = 0;
      extent_of_row(r, first, last);
      for (int c = first; c <= last; ++c) {
        if (mask[r][c] > g.nodata) target[r][c] = source[r][c];
      }
    }
    return;
  }
  if (!distributed()) return;
  if (counts == nullptr) report_no_counts("MPIGatherCells");

  if (g.rank > 0) {
    std::vector<double> buffer;
    visit_masked_cells(mask, std::max(g.first_row, 1), std::min(g.last_row, g.nrows),
                       [&](int r, int c, double owner) {
                         if (owner != g.rank) return;
                         if (source[r] == nullptr) report_row_missing("MPIGatherCells", r);
                         buffer.push_back(source[r][c]);
                       });
    // Process 0 waits for the announced number of values: send exactly that
    // many before reporting a mismatch, so that no process is left waiting.
    const auto n = static_cast<std::int64_t>(buffer.size());
    const std::int64_t announced = std::max<std::int64_t>(counts[g.rank], 0);
    // Cuts or fills the values to the announced number: 3 found with 5 announced sends two nodata
    // values behind them, 5 found with 3 announced sends the first 3.
    buffer.resize(static_cast<std::size_t>(announced), g.nodata);
    send(buffer.data(), announced, 0, g.rank);
    // Compared with the raw entry, not the one raised to 0, so a negative count is reported even
    // when no cell was found.
    if (n != counts[g.rank]) report_cell_counts("MPIGatherCells", g.rank, counts[g.rank], n);
    return;
  }

  std::vector<std::vector<double>> buffers(static_cast<std::size_t>(g.size));
  std::vector<std::int64_t> used(static_cast<std::size_t>(g.size), 0);
  for (int p = 1; p < g.size; ++p) {
    if (counts[p] < 0) report_cell_counts("MPIGatherCells", p, counts[p], 0);
    buffers[static_cast<std::size_t>(p)].resize(static_cast<std::size_t>(counts[p]));
    // All messages are received before the walk, because the cells of different owners can
    // alternate within a row; used[p] then marks how far buffer p has been read.
    comm::recv(buffers[static_cast<std::size_t>(p)].data(), counts[p], p, p);
  }
  // Without a target the values go into source itself, where process 0's own cells already stand;
  // that is why those are copied only when a target is given.
  double** into = target != nullptr ? target : source;
  auto take_cell = [&](int r, int c, double q) {
    if (q > 0 && q < g.size) {
      const auto p = static_cast<std::size_t>(q);
      // Tested before the read, so that a mask with more cells than announced does not run past
      // the end of the buffer.
      if (used[p] >= counts[p]) report_cell_counts("MPIGatherCells", int(p), counts[p], used[p] + 1);
      if (into[r] == nullptr) report_row_missing("MPIGatherCells", r);
      into[r][c] = buffers[p][static_cast<std::size_t>(used[p]++)];
    } else if (q == 0 && target != nullptr) {
      if (target[r] == nullptr || source[r] == nullptr) report_row_missing("MPIGatherCells", r);
      target[r][c] = source[r][c];
    }
  };
  visit_masked_cells(mask, 1, g.nrows, take_cell);
  // The walk catches too many cells; this catches too few, where received values were left over.
  for (int p = 1; p < g.size; ++p) {
    if (used[static_cast<std::size_t>(p)] != counts[p]) {
      report_cell_counts("MPIGatherCells", p, counts[p], used[static_cast<std::size_t>(p)]);
    }
  }
}

// The reverse of gather_cells: process 0 reads its target at the masked cells and each owner
// writes the values into its own target. Process 0's own cells stay as they are.
void strip_exchange::scatter_cells(double** target, double** mask, const std::int64_t* counts) {
  if (!distributed() || target == nullptr || mask == nullptr) return;
  if (counts == nullptr) report_no_counts("MPIScatterCells");
  const strip_layout& g = layout_;

  if (g.rank == 0) {
    std::vector<std::vector<double>> buffers(static_cast<std::size_t>(g.size));
    visit_masked_cells(mask, 1, g.nrows, [&](int r, int c, double q) {
      // Written as a negated range so that an owner value that is not a number is left out too,
      // before it is used as an index.
      if (!(q > 0 && q < g.size)) return;
      if (target[r] == nullptr) report_row_missing("MPIScatterCells", r);
      buffers[static_cast<std::size_t>(q)].push_back(target[r][c]);
    });
    // Every process receives the announced number of values, also when
    // they do not match its cells; the mismatch is reported afterwards.
    int mismatch = 0;
    std::int64_t found = 0;
    for (int p = 1; p < g.size; ++p) {
      std::vector<double>& buffer = buffers[static_cast<std::size_t>(p)];
      const auto n = static_cast<std::int64_t>(buffer.size());
      const std::int64_t announced = std::max<std::int64_t>(counts[p], 0);
      // Only the first process with a wrong count is remembered; the report waits until all
      // messages are sent, so no receiver is left without its values.
      if (n != counts[p] && mismatch == 0) {
        mismatch = p;
        found = n;
      }
      buffer.resize(static_cast<std::size_t>(announced), g.nodata);
      send(buffer.data(), announced, p, p);
    }
    if (mismatch > 0) report_cell_counts("MPIScatterCells", mismatch, counts[mismatch], found);
    return;
  }

  const std::int64_t announced = std::max<std::int64_t>(counts[g.rank], 0);
  std::vector<double> buffer(static_cast<std::size_t>(announced));
  comm::recv(buffer.data(), announced, 0, g.rank);
  std::int64_t used = 0;
  visit_masked_cells(mask, std::max(g.first_row, 1), std::min(g.last_row, g.nrows),
                     [&](int r, int c, double owner) {
                       if (owner != g.rank) return;
                       if (target[r] == nullptr) report_row_missing("MPIScatterCells", r);
                       if (used < announced) target[r][c] = buffer[static_cast<std::size_t>(used)];
                       // Cells beyond the announced number keep their old value but are still
                       // counted, so the check below reports how many there really were.
                       ++used;
                     });
  if (used != counts[g.rank]) report_cell_counts("MPIScatterCells", g.rank, counts[g.rank], used);
}

// ---------------------------------------------------------------------------
// Keys numbered alike on every process

std::vector<std::int64_t> strip_exchange::agree_key_numbers(const std::vector<std::string>& keys,
                                                            std::vector<bool>* first_here) {
  // Each process in turn broadcasts its keys (one per line), in the order
  // of the cells: the last process owns the first cells of the model and
  // process 0 the last. Every process numbers all keys in that order, so
  // all agree, and looks its own ones up.
  const int rank = layout_.rank;
  std::map<std::string, std::pair<std::int64_t, int>> agreed;  // key: number, first holder
  auto enter = [&](const std::string& key, int holder) {
    // emplace leaves a key that is already there untouched, so it keeps its first number and
    // holder. The map does not grow on a repeat, so the numbers run from 1 without gaps.
    agreed.emplace(key, std::make_pair(static_cast<std::int64_t>(agreed.size()) + 1, holder));
  };
  const int processes = comm::is_mpi() ? layout_.size : 1;
  // Example with two processes: process 1 has b, a and process 0 has a, c. The numbers become b =
  // 1, a = 2, c = 3; process 0 gets 2, 3 with first_here false, true, and process 1 gets 1, 2 with
  // true, true.
  for (int p = processes - 1; p >= 0; --p) {
    if (p == rank) {
      for (const std::string& key : keys) enter(key, p);
    }
    if (processes < 2) continue;
    std::string joined;
    if (p == rank) {
      // Every key ends with a line feed, the last one too, so the split below finds each of them
      // and an empty key survives. A key must not contain a line feed itself: the other processes
      // would read it as two and number differently.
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
    // Each own key was entered in this process's turn, so the lookup finds it. A key repeated in
    // keys gets the same number and the same first_here flag at each place.
    const auto& [number, holder] = agreed.at(keys[i]);
    numbers.push_back(number);
    if (first_here != nullptr) (*first_here)[i] = holder == rank;
  }
  return numbers;
}
