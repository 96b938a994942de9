// Grids and stacks of a small basin for the soil column solver, held in
// vectors ([row][col] over rows 0..rows and columns 0..cols, stacks with
// levels 0..n), and the wiring of the grids every solver basin has into the
// solver's inputs. Used by the solver's tests and its benchmark.
#pragma once

#include <cstddef>
#include <vector>

#include "soil/column_solver.h"

namespace solver_grids {

struct grid2d {
  std::vector<double> data;
  std::vector<double*> rows;
  grid2d(int nrows, int ncols, double value)
      : data(static_cast<std::size_t>((nrows + 1) * (ncols + 1)), value) {
    for (int r = 0; r <= nrows; ++r) rows.push_back(data.data() + r * (ncols + 1));
  }
  double** grid() { return rows.data(); }
  double& at(int r, int c) { return rows[static_cast<std::size_t>(r)][c]; }
};

struct stack3d {
  std::vector<double> data;
  std::vector<double*> cells;
  std::vector<double**> rows;
  stack3d(int nrows, int ncols, int n)
      : data(static_cast<std::size_t>((nrows + 1) * (ncols + 1) * (n + 1)), 0.0) {
    for (int i = 0; i < (nrows + 1) * (ncols + 1); ++i) cells.push_back(data.data() + i * (n + 1));
    for (int r = 0; r <= nrows; ++r) rows.push_back(cells.data() + r * (ncols + 1));
  }
  double*** stack() { return rows.data(); }
};

// Points the solver's inputs at the basin's grids: the table and baseflow
// grids the context shares, and the grids of the one land-use layer (layer
// 1), evapotranspiration, table, runoff terms, root zone and the four
// stacks. The basin names its members as the solver names its grids.
template <typename Basin>
void wire(column_solver::column_inputs& in, Basin& b) {
  in.ctx.gw_layer = b.gw_level.grid();
  in.ctx.gw_distance = b.gw_distance.grid();
  in.ctx.baseflow = b.baseflow.grid();
  column_solver::column_grids& g = in.grids;
  g.zone = b.zone.grid();
  g.mpi_regions = b.regions.grid();
  g.soil_types = b.soil_types.grid();
  g.input = b.input.grid();
  g.landuse = {nullptr, b.landuse.grid()};
  g.root_depth = {nullptr, b.root.grid()};
  g.vegetation_cover = {nullptr, b.cover.grid()};
  g.pot_transpiration = {b.pot0.grid(), b.pot1.grid()};
  g.real_transpiration = {b.real0.grid(), b.real1.grid()};
  g.pot_evaporation = b.pot_evap.grid();
  g.real_evaporation = b.real_evap.grid();
  g.gw_level = b.gw_level.grid();
  g.theta_in_gw = b.theta_gw.grid();
  g.gw_distance = b.gw_distance.grid();
  g.baseflow = b.baseflow.grid();
  g.directflow = b.directflow.grid();
  g.interflow = b.interflow.grid();
  g.recharge = b.recharge.grid();
  g.percolation = b.percolation.grid();
  g.uprise = b.uprise.grid();
  g.infiltration_excess = b.excess.grid();
  g.total_infiltration = b.infiltration.grid();
  g.sb1 = b.sb1.grid();
  g.sb2 = b.sb2.grid();
  g.root_suction = b.suction.grid();
  g.root_grid = b.root_grid.grid();
  g.theta = b.theta.stack();
  g.hydraulic_heads = b.heads.stack();
  g.geodetic_heads = b.z.stack();
  g.q_down = b.q.stack();
}

}  // namespace solver_grids
