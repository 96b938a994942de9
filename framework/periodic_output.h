// Periodic and aggregated output of the grid pool.
//
// The owner of a pool entry calls output_grid (or output_stack) once it has
// computed the entry's values for the current time. The entry's write code
// decides whether the grid is written now and under which name, and which
// aggregates are kept between the calls: a sum or mean over the run, the
// year, the month or the day, a running minimum and maximum written at the
// end of the run, and a sum or mean over the vegetation period. All state
// lives in the pool entry, except the marks of sums written at the close of
// their period, which this component keeps.
//
// Only counted cells are accumulated: cells of the entry's rows and row
// extents where the zone grid (pool entry 1) holds data and, for
// distributed grids, where the decomposition grid names this process. In a
// run with several processes the grids are gathered to process 0, which
// alone writes them; an output that writes them band by band
// (write_grid_in_bands: ASCII grids, each process formatting its own cells)
// writes the same file without a whole gathered copy.
//
// The component is built from explicit settings and writes through an
// output_files interface, so it runs without a model object; the model
// object's output_grid and output_stack forward to it.
//
// Errors (FATAL entry, thrown int): 33 a missing vegetation grid (from
// get_grid), 120 a distributed write without a gathered copy, 1 an
// allocation failure; write failures are the writers'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/decomposition_types.h"
#include "framework/grid_pool.h"
#include "framework/memory_handling.h"
#include "framework/module_context.h"
#include "framework/owned_cells.h"

class DiagStream;

// The moment of an output call: the model time, its time key, the time key
// of the end of the run and the hour shift (min_to_int_end / 60).
struct output_clock {
  time_stamp now;
  std::int64_t key = 0;
  std::int64_t end_key = 0;
  double hour_shift = 0;
};

// Where the output's grids go.
class output_files {
 public:
  virtual ~output_files() = default;
  // The strips of a grid or stack gathered into a whole copy on process 0
  // (empty on the other processes).
  virtual Matrix gather_grid(int index, double** grid) = 0;
  virtual Matrix3D gather_stack(int index, double*** stack, int levels) = 0;
  // Process 0 writes a whole grid; partial leaves the caller's grid as it is.
  virtual void write_grid(const std::string& name, double** grid, bool partial) = 0;
  // Every process takes part in writing a stack.
  virtual void write_stack(const std::string& name, double*** stack, int levels) = 0;
  // Every process takes part in writing a distributed grid without a whole
  // gathered copy (the file of write_grid on the gathered copy); false when
  // the grid has to be gathered and written by write_grid instead.
  virtual bool write_grid_in_bands(const std::string& /*name*/, double** /*grid*/,
                                   bool /*partial*/) {
    return false;
  }
  // Pool index of an identifier; none: FATAL entry, throws 33.
  virtual int get_grid(std::string_view identifier) = 0;
};

// What the output works on. Pointers are borrowed.
struct periodic_output_settings {
  grid_pool_entry* pool = nullptr;
  int ncols = 0;
  int nrows = 0;
  double nodata = -9999;
  const row_extent* row_extents = nullptr;  // null: every column of a row
  double** regions = nullptr;  // owning process per cell; null: this process
  int rank = 0;
  int size = 1;
  bool gather_stacks = false;  // stacks are written whole by process 0 (ASCII, netCDF)
  DiagStream* log = nullptr;
};

class periodic_output : private memory_handling {
 public:
  explicit periodic_output(const periodic_output_settings& settings = {});
  ~periodic_output() override;

  void set_settings(const periodic_output_settings& settings);

  // True when the entry at index has a grid and its code asks for anything.
  static bool grid_output_wanted(const grid_pool_entry* pool, int index);

  // Accumulates pool entry index and writes the grid and its aggregates when
  // its write code asks for it at this moment. distributed: the grid is kept
  // per process. hold: no sum, mean, minimum or maximum is written or
  // restarted. Indices outside 1..1000 are ignored.
  void output_grid(output_files& files, const output_clock& clock, int index, bool distributed,
                   bool hold);
  // Writes the stack of pool entry index when its write code asks for it.
  void output_stack(output_files& files, const output_clock& clock, int index);

 private:
  struct moment;

  // The phases of output_grid, in their order.
  // True when the closed sum of the entry restarts with this call (its
  // counted cells are zeroed by accumulate).
  bool restart_closed_sum(grid_pool_entry& e, int index, const moment& m);
  // Restarts the sum when asked, refreshes the grid from its stack, adds to
  // the sum and tracks the extremes, in one pass over the cells.
  void accumulate(grid_pool_entry& e, const owned_cells& cells, bool restart_sum);
  void vegetation_period(output_files& files, grid_pool_entry& e, int index,
                         const owned_cells& cells, const moment& m, bool distributed);
  void write_instant_grid(output_files& files, grid_pool_entry& e, int index, const moment& m,
                          bool distributed);
  void write_extremes(output_files& files, grid_pool_entry& e, int index, const moment& m,
                      bool distributed);
  void write_aggregates(output_files& files, grid_pool_entry& e, int index,
                        const owned_cells& cells, const moment& m, bool distributed);

  // Process 0 writes grid (gathered first when distributed over several
  // processes) under name; partial selects the writer that leaves it as it is.
  void write(output_files& files, int index, const std::string& name, double** grid,
             bool distributed, bool partial);
  void write_stack(output_files& files, int index, const std::string& name);
  // A copy of rows first..last of grid.
  Matrix copy_rows(double** grid, std::int64_t first, std::int64_t last);

  periodic_output_settings settings_;
  // Per pool index: the time key of the call that last wrote the entry's sum
  // or mean at the close of its period (run, year, month or day); the lowest
  // int64 value while the period is open. A closed sum is kept until a call
  // of another moment starts the next period, so that a further call at the
  // same closing moment adds to it and rewrites the file.
  std::vector<std::int64_t> sum_closed_at_;
};
