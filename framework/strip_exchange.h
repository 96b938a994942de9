// Row-strip exchange between the processes of a run: scatter and gather of
// grids and stacks along the piece tables of the decomposition, halo
// exchanges between neighbouring processes, the text of grid and stack files
// formatted by the owners of the cells, reduction and broadcast of zone
// records, the gather and scatter of single masked cells, and numbers agreed
// for keys over all processes.
//
// The exchange is built from explicit inputs (strip_layout): the geometry,
// this process's rows, the decomposition grids and halo lists, the row
// extents and the log. It owns the requests of a split halo exchange and a
// count of the messages it has sent. Every operation is collective: all
// processes call it at the same point with matching arguments. With one
// process, or without both decomposition grids, the piece and cell
// operations do nothing and the copies are empty.
//
// Piece table ("MPIHelper"), row r describes row r of the model:
//   process 0, every row: element 0 = number of leading cells of no process,
//     then pairs (owner, length) of the runs of the row in column order,
//     starting at the first valid column; a length below 1 ends the row.
//   other processes, their strip rows: pairs (first column, length) of their
//     own runs from element 1 on; a first column below 1 ends the row.
// A scatter or gather exchanges one message between process 0 and each
// other process: the owner's pieces packed one after another in walk order.
//
// A text gather sends two messages per owner (the lengths of its pieces'
// texts, then the texts) with the tag of the strip messages.
//
// Errors (FATAL entry, thrown int): 120 a piece table row that overruns its
// columns, 1010 a stack exchange without a level count, 122 a row that is
// not held or cell counts that do not match the cells, 1 a copy that cannot
// be allocated.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/decomposition_types.h"
#include "framework/memory_handling.h"
#include "framework/zone_stat_record.h"

class DiagStream;
namespace comm {
class RequestSet;
}

// What the exchange works on. Pointers are borrowed and must outlive the
// exchange (or be replaced with set_layout).
struct strip_layout {
  int ncols = 0;
  int nrows = 0;
  double nodata = -9999;
  int first_row = 1;  // this process's strip
  int last_row = 0;
  int rank = 0;
  int size = 1;
  double** regions = nullptr;  // "MPIRegions": owning process of every cell
  double** pieces = nullptr;   // "MPIHelper": piece table of every row
  const std::vector<halo_segment>* halo_send = nullptr;
  const std::vector<halo_segment>* halo_receive = nullptr;
  const row_extent* row_extents = nullptr;  // null: every column of a row
  DiagStream* log = nullptr;                // null: fatal conditions only throw
};

class strip_exchange : private memory_handling {
 public:
  explicit strip_exchange(const strip_layout& layout = {});
  ~strip_exchange() override;

  void set_layout(const strip_layout& layout);
  const strip_layout& layout() const noexcept { return layout_; }
  // Several processes and both decomposition grids.
  bool distributed() const noexcept;

  // Process 0 sends every piece of every row to its owner.
  void scatter_grid(double** grid);
  // Owners send their pieces to process 0, which receives them in place.
  void gather_grid(double** grid);
  // As gather_grid, but process 0 receives into a new whole-grid matrix
  // (its own cells copied, cells of no process nodata); empty elsewhere.
  Matrix gather_grid_copy(double** grid);
  // As gather_grid_copy for rows from..to only: process 0 receives them
  // into a new matrix of those rows (columns 0..ncols); empty elsewhere.
  // Every process calls it with the same rows, so that a whole grid can be
  // gathered in bands.
  Matrix gather_grid_rows(double** grid, int from, int to);
  // The same for stacks of levels 0..nlev (nlev below 0: code 1010).
  void scatter_stack(double*** stack, int nlev);
  void gather_stack(double*** stack, int nlev);
  Matrix3D gather_stack_copy(double*** stack, int nlev);
  // As gather_stack_copy for rows from..to only: process 0 receives them
  // into a new array of those rows; empty elsewhere. Every process calls it
  // with the same rows, so that a whole stack can be gathered in bands.
  Matrix3D gather_stack_rows(double*** stack, int nlev, int from, int to);

  // Text of a grid or stack file, rows from..to, put together on process 0
  // (empty elsewhere), so that the owners format their own cells at the
  // same time and process 0 only formats its own: every process calls
  // cell_text(r, c, true, text) for each cell of its pieces that travel (the
  // other processes) or stay (process 0), appending the cell's text with
  // its separator; process 0 calls cell_text(r, c, own, text) for the cells
  // of no other process, own when "MPIRegions" names process 0. Process 0
  // joins the texts in column order: the text of a gather followed by a
  // write of the gathered copy. Every process calls it with the same rows.
  using cell_text_fn = std::function<void(int row, int col, bool own, std::string& text)>;
  std::string gather_row_text(double** grid, int from, int to, const cell_text_fn& cell_text);
  std::string gather_row_text(double*** stack, int from, int to, const cell_text_fn& cell_text);

  // Halo rows of a grid from the neighbouring processes (tag: the row).
  void exchange_halo(double** grid);
  // Halo cells of a stack of levels 0..nlev (tag 0; sends posted first).
  void exchange_halo_stack(double*** stack, int nlev);
  // The grid halo exchange split in three, so that work can overlap it.
  // Posting receives completes requests still open from an earlier one.
  void post_halo_receives(double** grid);
  void post_halo_sends(double** grid);
  void wait_halo();

  // Sums weight sum, value sum and effective weight of records 0..n into
  // process 0's records; keep_flag 0 keeps process 0's effective weights.
  void reduce_zone_records(zone_stat_record* records, int n, int keep_flag);
  // Copies weight sum, value sum and effective weight of records 0..n from
  // process 0 to all; zone code and area share stay each process's own.
  void broadcast_zone_records(zone_stat_record* records, int n);

  // Process 0 collects the source values of every cell where the mask has
  // data (into the target when one is given, else into the source); with a
  // target its own cells are copied too. counts[p] is the number of such
  // cells of process p. With one process the target takes the masked cells.
  void gather_cells(double** source, double** mask, const std::int64_t* counts,
                    double** target);
  // Process 0 sends the target values of every masked cell to its owner.
  void scatter_cells(double** target, double** mask, const std::int64_t* counts);

  // Numbers for keys that agree over all processes: keys are numbered by
  // first appearance over the processes from the last to process 0, each
  // giving its keys in the order of its cells. first_here, when given,
  // tells for each key whether this process is the first to hold it.
  std::vector<std::int64_t> agree_key_numbers(const std::vector<std::string>& keys,
                                              std::vector<bool>* first_here = nullptr);

  // Point-to-point messages this process has sent (blocking and
  // non-blocking), over the life of the exchange.
  std::int64_t messages_sent() const noexcept { return messages_sent_; }

 private:
  struct piece;
  // Every piece of rows from..to that travels, in walk order; a faulty
  // piece table or a row that is not held is reported before anything
  // travels.
  template <typename Table>
  std::vector<piece> travelling_pieces(Table table, const char* operation, bool stack_message,
                                       int from, int to);
  // Moves the pieces of rows from..to (all rows by default) of a grid or
  // stack (per_cell values per cell) between process 0 and their owners: to
  // the owners when scatter is set.
  template <typename Table>
  void move_pieces(Table table, std::int64_t per_cell, bool scatter, const char* operation,
                   bool stack_message, int from = 1, int to = INT32_MAX);
  template <typename Table>
  std::string gather_text(Table table, int from, int to, const cell_text_fn& cell_text);
  [[noreturn]] void report_row_missing(const char* operation, int row) const;
  [[noreturn]] void report_cell_counts(const char* operation, int process, std::int64_t expected,
                                       std::int64_t found) const;
  [[noreturn]] void report_no_counts(const char* operation) const;
  [[noreturn]] void report_no_level_count(const char* operation) const;
  // Calls visit(r, c, owner) for every masked cell of rows from..to.
  template <typename Visit>
  void visit_masked_cells(double** mask, int from, int to, Visit visit) const;
  // First and last column of row r inside the row extents and 1..ncols.
  void extent_of_row(int r, int& first, int& last) const;
  void send(const double* data, std::int64_t count, int peer, int tag);

  strip_layout layout_;
  std::unique_ptr<comm::RequestSet> halo_requests_;  // open split halo exchange
  std::int64_t messages_sent_ = 0;
};
