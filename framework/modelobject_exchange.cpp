// The row-strip exchange operations of the model object: each resolves a
// pool index to its grid or stack (and level count) and hands the work to
// the strip exchange component, laid out on this object's strip.
#include <string>

#include "framework/comm/comm.h"
#include "framework/grid_pool.h"
#include "framework/modelobject.h"

namespace {

// Index 0, negative numbers and kFullIndex itself all fail, as does a null pool, so callers may
// read pool[index] once this returns true.
bool in_pool(const grid_pool_entry* pool, int index) {
  return pool != nullptr && index > 0 && index < grid_pool_table::kFullIndex;
}

// The grid given, else the pool entry's grid for an index of the pool.
double** grid_or_pool(double** grid, const grid_pool_entry* pool, int index) {
  // A grid passed in wins even when the index is valid. With neither a grid nor a valid index the
  // result is null, and that null is handed on to the strip exchange.
  return grid == nullptr && in_pool(pool, index) ? pool[index].grid : grid;
}

double*** stack_or_pool(double*** stack, const grid_pool_entry* pool, int index) {
  return stack == nullptr && in_pool(pool, index) ? pool[index].stack : stack;
}

// Level count of a stack exchange: the pool entry's for an index above 0,
// else the one given (negative: none).
int stack_levels(const grid_pool_entry* pool, int index, int nlev) {
  // Here the index wins over the argument, the reverse of stack_or_pool: with a valid index whose
  // entry has 3 levels and nlev 10, the result is 3, even if the caller passed its own stack.
  return in_pool(pool, index) ? pool[index].levels : nlev;
}

}  // namespace

// Only the pointers are kept, so the arrays must outlive their use here. Grids set this way take
// precedence over the pool, because find_decomposition_grids fills in null pointers only; setting
// null makes it search again.
void modelobject::set_decomposition_grids(double** regions, double** helper) {
  mpi_regions_grid = regions;
  mpi_helper_grid = helper;
}

// True only when both grids are known. If just one is found it is kept, and a later call searches
// only for the other.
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

// The layout is rebuilt from the current fields on each call, so changes to the row range, log or
// decomposition grids reach the component. Every caller gets the same member object, and the grid
// pointers may still be null because nothing is looked up here.
strip_exchange& modelobject::strips() {
  strip_layout layout;
  layout.ncols = ncols;
  layout.nrows = nrows;
  layout.nodata = nodata;
  layout.first_row = first_row;
  layout.last_row = last_row;
  layout.rank = rank;
  layout.size = size;
  layout.regions = mpi_regions_grid;
  layout.pieces = mpi_helper_grid;
  layout.halo_send = halo_send_list;
  layout.halo_receive = halo_receive_list;
  layout.row_extents = row_extents;
  layout.log = log;
  strip_exchange_.set_layout(layout);
  return strip_exchange_;
}

strip_exchange& modelobject::decomposed_strips() {
  // The lookup has to come before strips(), which copies the two pointers into the layout. Its
  // result is ignored, so the exchange may run with null regions or pieces.
  if (size >= 2) find_decomposition_grids();
  return strips();
}

void modelobject::MPIScatterGrid(int index, double** grid) {
  decomposed_strips().scatter_grid(grid_or_pool(grid, grid_pool, index));
}

void modelobject::MPIGatherGrid(int index, double** grid) {
  decomposed_strips().gather_grid(grid_or_pool(grid, grid_pool, index));
}

Matrix modelobject::MPIGatherGridCopy(int index, double** grid) {
  return decomposed_strips().gather_grid_copy(grid_or_pool(grid, grid_pool, index));
}

void modelobject::MPIScatterStack(int index, double*** stack, int nlev) {
  // The shared-memory programs have nothing to distribute.
  if (!comm::is_mpi() || log == nullptr) return;
  // The identifier exists only for a pool entry; a stack passed with index 0 is distributed
  // without this message.
  if (in_pool(grid_pool, index)) {
    *log << "re-distributing stack " << grid_pool[index].identifier << " for mpi-rank " << rank
         << DiagStream::kEndEntry;
  }
  decomposed_strips().scatter_stack(stack_or_pool(stack, grid_pool, index), stack_levels(grid_pool, index, nlev));
}

void modelobject::MPIGatherStack(int index, double*** stack, int nlev) {
  if (!comm::is_mpi() || log == nullptr) return;
  *log << "synchronising stack " << (in_pool(grid_pool, index) ? grid_pool[index].identifier : "")
       << " for mpi-rank " << rank << DiagStream::kEndEntry;
  decomposed_strips().gather_stack(stack_or_pool(stack, grid_pool, index), stack_levels(grid_pool, index, nlev));
}

Matrix3D modelobject::MPIGatherStackCopy(int index, double*** stack, int nlev) {
  // Callers get a default-constructed Matrix3D in this case, not a copy of their stack.
  if (!comm::is_mpi() || log == nullptr) return Matrix3D();
  *log << "synchronising stack " << (in_pool(grid_pool, index) ? grid_pool[index].identifier : "")
       << " for mpi-rank " << rank << DiagStream::kEndEntry;
  return decomposed_strips().gather_stack_copy(stack_or_pool(stack, grid_pool, index),
                                    stack_levels(grid_pool, index, nlev));
}

void modelobject::MPIExchangeHalo(int index, double** grid) {
  // A negative index skips the exchange even when a grid is given; index 0 with a grid exchanges
  // that grid.
  if (index < 0) return;
  MPIExchangeHaloGrid(index, grid);
}

void modelobject::MPIExchangeHaloGrid(int index, double** grid) {
  if (index < 0) return;
  strips().exchange_halo(grid_or_pool(grid, grid_pool, index));
}

void modelobject::MPIExchangeHaloStack(int index, double*** stack) {
  // A stack outside the pool goes on with level count -1, since this call has no level argument.
  strips().exchange_halo_stack(stack_or_pool(stack, grid_pool, index),
                               stack_levels(grid_pool, index, -1));
}

void modelobject::MPIPostHaloReceives(int index, double** grid) {
  if (index < 0) return;
  strips().post_halo_receives(grid_or_pool(grid, grid_pool, index));
}

void modelobject::MPIPostHaloSends(int index, double** grid) {
  if (index < 0) return;
  strips().post_halo_sends(grid_or_pool(grid, grid_pool, index));
}

void modelobject::MPIWaitHalo(int index) {
  if (index < 0) return;
  // The component is used directly, without strips(), so the layout set by the preceding posts
  // stays in place. No grid is passed either; the wait relies on what the component holds from
  // those posts.
  strip_exchange_.wait_halo();
}

void modelobject::MPIReduceZoneRecords(zone_stat_record* records, int n, int keep_flag) {
  strips().reduce_zone_records(records, n, keep_flag);
}

void modelobject::MPIBroadcastZoneRecords(zone_stat_record* records, int n, int /*flag*/) {
  strips().broadcast_zone_records(records, n);
}

void modelobject::MPIGatherCells(int source_index, int mask_index, const std::int64_t* counts,
                                 double** target) {
  // Both grids come from the pool with no fallback argument, so one bad index ends the call and
  // leaves target untouched.
  if (!in_pool(grid_pool, source_index) || !in_pool(grid_pool, mask_index)) return;
  decomposed_strips().gather_cells(grid_pool[source_index].grid, grid_pool[mask_index].grid, counts, target);
}

void modelobject::MPIScatterCells(int target_index, int mask_index, const std::int64_t* counts) {
  if (!in_pool(grid_pool, target_index) || !in_pool(grid_pool, mask_index)) return;
  decomposed_strips().scatter_cells(grid_pool[target_index].grid, grid_pool[mask_index].grid, counts);
}

std::vector<std::int64_t> modelobject::MPIAgreeKeyNumbers(const std::vector<std::string>& keys,
                                                          std::vector<bool>* first_here) {
  return strips().agree_key_numbers(keys, first_here);
}
