// Domain decomposition: which process owns which cell of the model grid.
//
// The valid cells (cells with a zone value) are handed out in row-major order
// (row 1 first, column 1 first). The highest process number takes the first
// run of cells, the next lower number the following run, and process 0 the
// last one, so every process owns one run of consecutive cells and two
// neighbouring processes may share a row. The size of each run follows the
// process's speed weight. With river re-infiltration on, every river link
// (the cells of one "river_links" number) is handed whole to one process,
// which then gets correspondingly fewer ordinary cells.
//
// Everything here works on plain data (row-pointer grids with rows 1..nrows
// and columns 1..ncols) and does not communicate; model_setup's
// MPIDecomposeDomain gathers the inputs, calls these functions on the right
// processes and distributes the results.
//
// Errors are written to the diagnostics stream as "FATAL: " entries and
// thrown as int codes: 120 a piece table row cannot hold the runs of a row,
// 121 a process receives no cell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/decomposition_types.h"

class DiagStream;

// One cell of a river link. Travels between processes as a 32-byte record:
// row, column, link, cell owner, link owner, index (six 32-bit integers),
// elevation (8-byte double).
struct river_link_cell {
  std::int32_t row = 0;
  std::int32_t column = 0;
  std::int32_t link = 0;        // integer part of the "river_links" value (> 0)
  std::int32_t cell_owner = 0;  // process that owns the cell ("MPIRegions")
  std::int32_t link_owner = 0;  // process that handles the link
  double elevation = 0;         // elevation model value at the cell
  std::int32_t index = 0;       // position of the cell in its link, from 0
};

// Record size of a river_link_cell on the wire, and the same in 32-bit words.
inline constexpr int kRiverLinkCellBytes = 32;
inline constexpr int kRiverLinkCellWords = 8;
// Packs cells into 32-byte records (8 words each) and back.
std::vector<std::int32_t> pack_river_link_cells(const std::vector<river_link_cell>& cells);
std::vector<river_link_cell> unpack_river_link_cells(const std::vector<std::int32_t>& words);

// Order of the cells of the river links: by ascending link number, within a
// link from the highest to the lowest elevation.
bool river_link_cell_less(const river_link_cell& a, const river_link_cell& b);

// One river link with its cells, in order from the highest cell down.
class RiverLink {
 public:
  RiverLink() = default;
  RiverLink(std::int32_t link_number, std::int32_t link_owner)
      : link_number(link_number), link_owner(link_owner) {}
  virtual ~RiverLink() = default;
  RiverLink(const RiverLink&) = default;
  RiverLink& operator=(const RiverLink&) = default;
  RiverLink(RiverLink&&) = default;
  RiverLink& operator=(RiverLink&&) = default;

  // Replaces the cells (the cell count follows).
  virtual void set_cells(std::vector<river_link_cell> new_cells);
  virtual const std::vector<river_link_cell>& get_cells() const { return cells; }
  virtual std::vector<river_link_cell>& get_cells() { return cells; }
  // The last cell; the link must not be empty.
  virtual const river_link_cell& last_cell() const { return cells.back(); }
  // Appends a copy of the cell and counts it.
  virtual void add_cell(const river_link_cell& cell);

  std::int32_t link_number = 0;
  std::int32_t link_owner = 0;
  std::int32_t cell_count = 0;

 private:
  std::vector<river_link_cell> cells;
};

// The grids the decomposition reads, as row-pointer views (rows 1..nrows,
// columns 1..ncols). river_links may be null.
struct decomposition_input {
  int nrows = 0;
  int ncols = 0;
  double nodata = -9999;
  const double* const* zone = nullptr;
  const double* const* elevation = nullptr;
  const double* const* river_links = nullptr;
  std::string river_links_file;  // named when a river cell holds no link number
};

// The owner of every cell and what follows from it on process 0.
struct domain_partition {
  int nrows = 0;
  int ncols = 0;
  double nodata = -9999;
  // "MPIRegions" over the whole grid: (nrows + 1) x (ncols + 1) values, row
  // r and column c at r * (ncols + 1) + c; the owner's number at every valid
  // cell, nodata elsewhere (row 0 and column 0 included).
  std::vector<double> regions;
  // First and last row of every process's cells (its strip).
  std::vector<std::int32_t> start_row;
  std::vector<std::int32_t> end_row;
  // Valid cells of every process.
  std::vector<std::int64_t> cells_per_process;
  // Ordinary cells of every process's quota, after its river links.
  std::vector<std::int64_t> quota;
  std::int64_t regular_cells = 0;
  std::int64_t river_cells = 0;
  // River links by descending cell count (equal counts by ascending link
  // number); link owners set, cell owners and indices filled.
  std::vector<RiverLink> river_link_list;

  double owner(int row, int col) const {
    return regions[static_cast<std::size_t>(row) * (ncols + 1) + col];
  }
  double& owner(int row, int col) {
    return regions[static_cast<std::size_t>(row) * (ncols + 1) + col];
  }
};

// Speed weights from the time cost of every process: w_k = 1 / t_k for
// t_k > 0, else 1, normalised to a sum of 1.
std::vector<double> speed_weights(const std::vector<double>& times);

// Counts the cells, builds the river links (river_mode: cells whose
// "river_links" value is above 0), sets the quotas and sweeps the grid.
// Writes the entries "MPI regular cells: ", "MPI num cells: " ... to diag.
// Fails with 22 when a cell's "river_links" value is above 0 but not finite
// or its integer part (the link number) lies outside 1..2^31-1, in river
// mode or not, and with 121 when a process would receive no cell.
domain_partition partition_domain(DiagStream& diag, const decomposition_input& input,
                                  bool river_mode, const std::vector<double>& weights);

// A row of the piece table ("MPIHelper") of process 0: element 0 holds the
// number of leading nodata cells; then pairs (value, length) of the runs of
// equal "MPIRegions" values. regions_row and helper_row are indexed by
// column (0..ncols); the helper row is zeroed first. The readers of the
// table look at the pair after the last one, so it must lie inside the row
// as well: a row with more runs fails with 120 when must_fit is set (several
// processes) and otherwise keeps the pairs that fit (the table of a single
// process is never read).
void fill_root_piece_row(DiagStream& diag, int row, const double* regions_row, double* helper_row,
                         int ncols, double nodata, bool must_fit);
// A row of the piece table of another process: pairs (first column, length)
// of the runs of its own cells, from element 1 on. Fails with 120 as above.
void fill_rank_piece_row(DiagStream& diag, int row, const double* regions_row, double* helper_row,
                         int ncols, int rank, bool must_fit);

// Marks the halo: for every own cell in rows first..last and each of its
// eight neighbours inside the grid that belongs to another process, the
// neighbour's "MPIHalo" value becomes that process's number. regions and
// halo are row-pointer grids holding at least rows first - 1 .. last + 1
// (where they exist).
void mark_halo(const double* const* regions, double* const* halo, int first, int last, int nrows,
               int ncols, int rank, double nodata);

// The halo receive list: walks rows first..last, columns 1..ncols, joining
// consecutive halo cells of one peer into segments (and two segments of one
// peer in one row into one, covering the cells between). segments_per_peer
// (size = number of processes) counts the segments per peer.
std::vector<halo_segment> build_halo_receive_list(const double* const* regions,
                                                  const double* const* halo, int first, int last,
                                                  int ncols, int processes,
                                                  std::vector<std::int32_t>& segments_per_peer);

// The two cell lists of this process: by_link_owner[p] holds the cells that
// lie on this process and whose link process p handles (the outer list as
// long as the highest such p + 1); by_cell_owner[q] (processes elements)
// holds the cells of the links this process handles that lie on process q.
void build_river_cell_lists(const std::vector<RiverLink>& links, int rank, int processes,
                            std::vector<std::vector<river_link_cell>>& by_link_owner,
                            std::vector<std::vector<river_link_cell>>& by_cell_owner);
