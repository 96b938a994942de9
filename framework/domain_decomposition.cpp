// Domain decomposition on plain data: cell counting, river links, quotas,
// the row-major sweep, piece tables, halo marks and halo receive lists.
#include "framework/domain_decomposition.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/number_scan.h"
#include "framework/printf_string.h"

namespace {

[[noreturn]] void report_too_many_pieces(DiagStream& diag, int row) {
  diag << "FATAL: MPI-Regions: to much strips to be stored in a grid row in row " << row
       << DiagStream::kEndEntry;
  throw err::kPieceTable;
}

// True when the cell is a river cell: its "river_links" value is above 0.
bool is_river_cell(const decomposition_input& in, bool river_mode, int r, int c) {
  return river_mode && in.river_links != nullptr && in.river_links[r] != nullptr &&
         in.river_links[r][c] > 0;
}

// The link number of a river cell: the integer part of its "river_links"
// value. One an int cannot hold, or 0 from a value below 1, would join a
// wrong link: fails with 22.
std::int32_t link_number(DiagStream& diag, const decomposition_input& in, int r, int c) {
  const double value = in.river_links[r][c];
  std::int32_t link = 0;
  if (!to_int_checked(value, link, std::int32_t{1})) {
    diag << "FATAL: river link "
         << printf_string("%.15g at row %d, column %d of %s", value, r, c,
                          in.river_links_file.c_str())
         << " is not a link number 1.." << std::numeric_limits<std::int32_t>::max()
         << DiagStream::kEndEntry;
    throw err::kGridContent;
  }
  return link;
}

}  // namespace

// ---------------------------------------------------------------------------
// River links

std::vector<std::int32_t> pack_river_link_cells(const std::vector<river_link_cell>& cells) {
  static_assert(sizeof(double) == 2 * sizeof(std::int32_t));
  std::vector<std::int32_t> words(cells.size() * kRiverLinkCellWords);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const river_link_cell& cell = cells[i];
    std::int32_t* w = words.data() + i * kRiverLinkCellWords;
    w[0] = cell.row;
    w[1] = cell.column;
    w[2] = cell.link;
    w[3] = cell.cell_owner;
    w[4] = cell.link_owner;
    w[5] = cell.index;
    std::memcpy(w + 6, &cell.elevation, sizeof(double));
  }
  return words;
}

std::vector<river_link_cell> unpack_river_link_cells(const std::vector<std::int32_t>& words) {
  std::vector<river_link_cell> cells(words.size() / kRiverLinkCellWords);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    river_link_cell& cell = cells[i];
    const std::int32_t* w = words.data() + i * kRiverLinkCellWords;
    cell.row = w[0];
    cell.column = w[1];
    cell.link = w[2];
    cell.cell_owner = w[3];
    cell.link_owner = w[4];
    cell.index = w[5];
    std::memcpy(&cell.elevation, w + 6, sizeof(double));
  }
  return cells;
}

bool river_link_cell_less(const river_link_cell& a, const river_link_cell& b) {
  if (a.link != b.link) return a.link < b.link;
  return a.elevation > b.elevation;
}

void RiverLink::set_cells(std::vector<river_link_cell> new_cells) {
  cells = std::move(new_cells);
  cell_count = static_cast<std::int32_t>(cells.size());
}

void RiverLink::add_cell(const river_link_cell& cell) {
  cells.push_back(cell);
  ++cell_count;
}

// ---------------------------------------------------------------------------
// Weights, quotas and the sweep

std::vector<double> speed_weights(const std::vector<double>& times) {
  std::vector<double> weights(times.size());
  double total = 0;
  for (std::size_t k = 0; k < times.size(); ++k) {
    weights[k] = times[k] > 0 ? 1.0 / times[k] : 1.0;
    total += weights[k];
  }
  // A time so small that its reciprocal or the sum of the weights is no
  // longer a finite double (a speed file holding 1e-320, say) takes the
  // limit of the same formula: the fastest processes share the cells in
  // proportion to their weights, the others keep none. The weights then
  // stay between 0 and 1, and the quotas a whole number of cells.
  if (!std::isfinite(total)) {
    const double largest = *std::max_element(weights.begin(), weights.end());
    total = 0;
    for (double& w : weights) {
      w = std::isinf(largest) ? (std::isinf(w) ? 1.0 : 0.0) : w / largest;
      total += w;
    }
  }
  for (double& w : weights) w /= total;
  return weights;
}

domain_partition partition_domain(DiagStream& diag, const decomposition_input& in,
                                  bool river_mode, const std::vector<double>& weights) {
  const int processes = static_cast<int>(weights.size());
  domain_partition part;
  part.nrows = in.nrows;
  part.ncols = in.ncols;
  part.nodata = in.nodata;
  part.regions.assign(static_cast<std::size_t>(in.nrows + 1) * (in.ncols + 1), in.nodata);
  part.start_row.assign(static_cast<std::size_t>(processes), -1);
  part.end_row.assign(static_cast<std::size_t>(processes), -1);
  part.cells_per_process.assign(static_cast<std::size_t>(processes), 0);
  part.quota.assign(static_cast<std::size_t>(processes), 0);
  auto valid = [&](int r, int c) { return in.zone[r] != nullptr && in.zone[r][c] > in.nodata; };

  // Cell counting and river links.
  std::vector<river_link_cell> river_cells;
  for (int r = 1; r <= in.nrows; ++r) {
    for (int c = 1; c <= in.ncols; ++c) {
      if (!valid(r, c)) continue;
      // Every program refuses the same river-link grid, whether or not it
      // splits the basin by river links.
      if (is_river_cell(in, true, r, c)) link_number(diag, in, r, c);
      if (is_river_cell(in, river_mode, r, c)) {
        river_link_cell cell;
        cell.row = r;
        cell.column = c;
        cell.link = link_number(diag, in, r, c);
        cell.elevation = in.elevation != nullptr && in.elevation[r] != nullptr
                             ? in.elevation[r][c]
                             : in.nodata;
        river_cells.push_back(cell);
      } else {
        ++part.regular_cells;
      }
    }
  }
  std::stable_sort(river_cells.begin(), river_cells.end(), river_link_cell_less);
  for (const river_link_cell& cell : river_cells) {
    if (part.river_link_list.empty() || part.river_link_list.back().link_number != cell.link) {
      part.river_link_list.emplace_back(cell.link, 0);
    }
    part.river_link_list.back().add_cell(cell);
  }
  std::stable_sort(part.river_link_list.begin(), part.river_link_list.end(),
                   [](const RiverLink& a, const RiverLink& b) { return a.cell_count > b.cell_count; });
  part.river_cells = static_cast<std::int64_t>(river_cells.size());
  diag << "MPI regular cells: " << static_cast<long long>(part.regular_cells)
       << "\nMPI river cells: " << static_cast<long long>(part.river_cells) << DiagStream::kEndEntry;
  const std::int64_t total = part.regular_cells + part.river_cells;

  // Quotas. Links go out from the largest down; a process takes the next
  // link whole, and further links while its quota still covers them.
  std::size_t cursor = 0;
  std::int64_t handed_out = 0;  // quotas and link cells of the processes before
  std::vector<std::int64_t> link_cells(static_cast<std::size_t>(processes), 0);
  for (int k = 0; k < processes; ++k) {
    std::int64_t q = k < processes - 1
                         ? static_cast<std::int64_t>(std::floor(weights[k] * total + 0.4999))
                         : total - handed_out;
    auto hand_link = [&]() {
      RiverLink& link = part.river_link_list[cursor];
      link.link_owner = k;
      for (river_link_cell& cell : link.get_cells()) cell.link_owner = k;
      q -= link.cell_count;
      link_cells[k] += link.cell_count;
      ++cursor;
    };
    if (cursor < part.river_link_list.size()) {
      hand_link();
      if (q <= 0) q = 1;
      while (cursor < part.river_link_list.size() &&
             q - part.river_link_list[cursor].cell_count > 0) {
        hand_link();
      }
    }
    part.quota[k] = q;
    handed_out += q + link_cells[k];
    diag << "MPI num cells: " << static_cast<long long>(q) << " for instance: " << k
         << DiagStream::kEndEntry;
    for (std::size_t i = 0; i < cursor; ++i) {
      const RiverLink& link = part.river_link_list[i];
      if (link.link_owner != k) continue;
      diag << " + link cells: " << link.cell_count << " for river link " << link.link_number
           << DiagStream::kEndEntry;
    }
    if (link_cells[k] > 0) {
      diag << "        total: " << static_cast<long long>(q + link_cells[k]) << " for instance "
           << k << DiagStream::kEndEntry;
    }
  }

  // A process that starts the sweep without quota would take every
  // remaining cell and leave the processes after it empty.
  auto report_empty = [&](int k) {
    diag << "FATAL: domain decomposition: process " << k << " receives no cell ("
         << static_cast<long long>(total) << " cells for " << processes
         << " processes); use fewer processes or other speed factors" << DiagStream::kEndEntry;
    throw err::kEmptyProcess;
  };
  for (int k = processes - 1; k >= 1; --k) {
    if (part.quota[k] < 1) report_empty(k);
  }

  // The sweep: the highest process number first, process 0 takes the rest.
  // Every cell given to a process extends its strip to the cell's row.
  std::vector<std::int64_t> left = part.quota;
  int k = processes - 1;
  for (int r = 1; r <= in.nrows; ++r) {
    for (int c = 1; c <= in.ncols; ++c) {
      if (!valid(r, c)) continue;
      if (part.start_row[k] < 0) part.start_row[k] = r;
      part.end_row[k] = r;
      part.owner(r, c) = k;
      ++part.cells_per_process[k];
      // River cells are paid for by their link owner's quota.
      if (is_river_cell(in, river_mode, r, c)) continue;
      if (--left[k] == 0 && k > 0) --k;
    }
  }
  for (int p = processes - 1; p >= 0; --p) {
    if (part.start_row[p] < 1) report_empty(p);
  }

  for (RiverLink& link : part.river_link_list) {
    std::int32_t index = 0;
    for (river_link_cell& cell : link.get_cells()) {
      cell.cell_owner = static_cast<std::int32_t>(part.owner(cell.row, cell.column));
      cell.index = index++;
    }
  }
  return part;
}

// ---------------------------------------------------------------------------
// Piece tables

namespace {

// Stores pairs from element 1 on. With must_fit the pair after the last one
// must still lie inside the row (the readers look at it), otherwise the row
// keeps the pairs that fit: its table is then never read.
class piece_row_writer {
 public:
  piece_row_writer(DiagStream& diag, int row, double* helper_row, int ncols, bool must_fit)
      : diag_(diag), row_(row), helper_(helper_row), ncols_(ncols), must_fit_(must_fit) {
    std::fill_n(helper_, ncols + 1, 0.0);
  }
  void add(double first, double second) {
    const int at = 2 * pairs_ + 1;
    if (at + 1 > ncols_) {
      if (must_fit_) report_too_many_pieces(diag_, row_);
      return;
    }
    helper_[at] = first;
    helper_[at + 1] = second;
    ++pairs_;
  }
  void finish() {
    if (must_fit_ && pairs_ > 0 && 2 * pairs_ + 2 > ncols_) report_too_many_pieces(diag_, row_);
  }

 private:
  DiagStream& diag_;
  int row_;
  double* helper_;
  int ncols_;
  bool must_fit_;
  int pairs_ = 0;
};

}  // namespace

void fill_root_piece_row(DiagStream& diag, int row, const double* regions_row, double* helper_row,
                         int ncols, double nodata, bool must_fit) {
  piece_row_writer writer(diag, row, helper_row, ncols, must_fit);
  double previous = nodata;
  int length = 0;
  bool leading = true;
  for (int c = 1; c <= ncols; ++c) {
    const double v = regions_row[c];
    if (v == previous) {
      ++length;
      continue;
    }
    if (leading) {
      helper_row[0] = length;
      leading = false;
    } else {
      writer.add(previous, length);
    }
    previous = v;
    length = 1;
  }
  if (leading) {
    helper_row[0] = length;
  } else {
    writer.add(previous, length);
  }
  writer.finish();
}

void fill_rank_piece_row(DiagStream& diag, int row, const double* regions_row, double* helper_row,
                         int ncols, int rank, bool must_fit) {
  piece_row_writer writer(diag, row, helper_row, ncols, must_fit);
  int c = 1;
  while (c <= ncols) {
    if (regions_row[c] != rank) {
      ++c;
      continue;
    }
    const int first = c;
    while (c <= ncols && regions_row[c] == rank) ++c;
    writer.add(first, c - first);
  }
  writer.finish();
}

// ---------------------------------------------------------------------------
// Halo

void mark_halo(const double* const* regions, double* const* halo, int first, int last, int nrows,
               int ncols, int rank, double nodata) {
  for (int r = first; r <= last; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (regions[r][c] != rank) continue;
      for (int nr = std::max(r - 1, 1); nr <= std::min(r + 1, nrows); ++nr) {
        for (int nc = std::max(c - 1, 1); nc <= std::min(c + 1, ncols); ++nc) {
          const double v = regions[nr][nc];
          if (v != rank && v != nodata) halo[nr][nc] = v;
        }
      }
    }
  }
}

std::vector<halo_segment> build_halo_receive_list(const double* const* regions,
                                                  const double* const* halo, int first, int last,
                                                  int ncols, int processes,
                                                  std::vector<std::int32_t>& segments_per_peer) {
  std::vector<halo_segment> list;
  segments_per_peer.assign(static_cast<std::size_t>(processes), 0);
  for (int r = first; r <= last; ++r) {
    double previous_region = -1;
    double previous_halo = -1;
    for (int c = 1; c <= ncols; ++c) {
      const double h = halo[r][c];
      if (!(h >= 0 && h < processes)) {
        previous_region = previous_halo = -1;
        continue;
      }
      const double region = regions[r][c];
      const auto peer = static_cast<std::int32_t>(h);
      if (previous_region == region && previous_halo == h) {
        ++list.back().count;
      } else if (!list.empty() && list.back().row == r && list.back().peer == peer) {
        list.back().count = c - list.back().first_col + 1;
      } else {
        list.push_back(halo_segment{r, c, 1, peer});
        ++segments_per_peer[static_cast<std::size_t>(peer)];
      }
      previous_region = region;
      previous_halo = h;
    }
  }
  return list;
}

void build_river_cell_lists(const std::vector<RiverLink>& links, int rank, int processes,
                            std::vector<std::vector<river_link_cell>>& by_link_owner,
                            std::vector<std::vector<river_link_cell>>& by_cell_owner) {
  by_link_owner.clear();
  by_cell_owner.assign(static_cast<std::size_t>(processes), {});
  for (const RiverLink& link : links) {
    for (const river_link_cell& cell : link.get_cells()) {
      if (cell.cell_owner == rank) {
        const auto p = static_cast<std::size_t>(cell.link_owner);
        if (by_link_owner.size() <= p) by_link_owner.resize(p + 1);
        by_link_owner[p].push_back(cell);
      }
      if (cell.link_owner == rank && cell.cell_owner >= 0 && cell.cell_owner < processes) {
        by_cell_owner[static_cast<std::size_t>(cell.cell_owner)].push_back(cell);
      }
    }
  }
}
