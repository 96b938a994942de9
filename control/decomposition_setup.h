// The run's domain decomposition: which process owns every valid cell.
//
// Process 0 decides the owners (row-major runs sized by the processes' speed
// weights, river links kept whole when the soil model's re-infiltration is
// on) and every process gets what the exchanges need: the grids
// "MPIRegions" (owner), "MPIHelper" (piece tables) and "MPIHalo" (halo
// owners), registered in the pool and owned here for the rest of the run;
// the cells of every process; the halo send and receive lists; its first
// and last row; the river links and the two river cell lists. The set-up
// object owns one of these from its decomposition stage on.
//
// Reads "MpiSpeedFactor.dat" in the working directory (the process's time
// cost; without it a benchmark measures it) and "[unsatzon_model]" of the
// control file (MPI programs only).
//
// Errors: 12 pool full, 28 and 11 control file not opened or closed, 17
// "[unsatzon_model]", 120 piece table, 121 a process without cells or no
// zone grid.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/decomposition_types.h"
#include "framework/domain_decomposition.h"
#include "framework/modelobject.h"
#include "framework/module_context.h"
#include "framework/region_exceptions.h"

class decomposition_setup : public modelobject {
 public:
  // Uses from the context: the log, the control file, the grid pool (the
  // zone grid at entry 1, the elevation model at entry 2 and, when defined,
  // "river_links", over all rows on process 0) and the grid size and nodata
  // value.
  explicit decomposition_setup(const ModuleContext& context);

  // Builds everything above; collective.
  void MPIDecomposeDomain(std::vector<std::int64_t>& cells_per_process_out,
                          std::vector<halo_segment>& halo_send_list_out,
                          std::vector<halo_segment>& halo_receive_list_out,
                          std::int32_t& first_row_out, std::int32_t& last_row_out);
  // The body of the OpenMP region of the speed benchmark: a work-shared loop
  // over rows 1..rows of three matrices (errors: the region's collector).
  static void MPISpeedBenchmark(double** a, double** b, double** c, int rows, int cols,
                                region_exceptions& errors);
  // The time cost of this process: the first number of "MpiSpeedFactor.dat"
  // or the benchmark time.
  double measure_speed_time();
  // "[unsatzon_model]": true when its fourth value is 2 or more.
  bool read_reinfiltration_mode();

  const std::vector<RiverLink>& get_river_link_list() const { return river_link_list_; }
  const std::vector<std::vector<river_link_cell>>& get_river_cells_by_link_owner() const {
    return river_cells_by_link_owner_;
  }
  const std::vector<std::vector<river_link_cell>>& get_river_cells_by_cell_owner() const {
    return river_cells_by_cell_owner_;
  }
  double** get_mpi_regions_grid() const { return regions_.rows(); }
  double** get_mpi_helper_grid() const { return helper_.rows(); }
  double** get_mpi_halo_grid() const { return halo_.rows(); }

 private:
  // Registers the three grids over rows first..last.
  void register_decomposition_grids(std::int64_t first, std::int64_t last);
  // The weights of all processes on process 0 (the others send their time).
  std::vector<double> speed_weights_on_root(int processes, int me);
  // Process 0: the owners of every cell into "MPIRegions".
  domain_partition partition_on_root(bool mpi, const std::vector<double>& weights);
  void share_river_links(int processes, int me);
  // Every other process receives its rows of "MPIRegions" (with one halo
  // row on each side) from process 0.
  void distribute_regions(const std::vector<std::int32_t>& starts,
                          const std::vector<std::int32_t>& ends, int processes, int me);
  void build_piece_tables(std::int32_t first, std::int32_t last, int processes, int me);
  // Each process's receive list, and from the requests of the others its
  // send list.
  void exchange_halo_lists(int extended_first, int extended_last, int processes, int me,
                           std::vector<halo_segment>& send_out,
                           std::vector<halo_segment>& receive_out);

  std::vector<RiverLink> river_link_list_;
  std::vector<std::vector<river_link_cell>> river_cells_by_link_owner_;
  std::vector<std::vector<river_link_cell>> river_cells_by_cell_owner_;
  Matrix regions_;  // "MPIRegions"
  Matrix helper_;   // "MPIHelper"
  Matrix halo_;     // "MPIHalo"
};
