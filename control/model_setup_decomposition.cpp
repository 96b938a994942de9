// The set-up's side of the domain decomposition: the decomposition stage
// builds the decomposition (control/decomposition_setup.h) from the grid
// geometry and the base grids in the pool; the set-up keeps it for the run
// and takes its region and piece-table grids as its own decomposition grids.
#include "control/model_setup.h"

namespace {
const std::vector<RiverLink> kNoLinks;
const std::vector<std::vector<river_link_cell>> kNoCells;
}  // namespace

void model_setup::MPIDecomposeDomain(std::vector<std::int64_t>& cells_per_process_out,
                                    std::vector<halo_segment>& halo_send_list_out,
                                    std::vector<halo_segment>& halo_receive_list_out,
                                    std::int32_t& first_row_out, std::int32_t& last_row_out) {
  decomposition_ = std::make_unique<decomposition_setup>(export_settings().context);
  decomposition_->MPIDecomposeDomain(cells_per_process_out, halo_send_list_out,
                                     halo_receive_list_out, first_row_out, last_row_out);
  set_decomposition_grids(decomposition_->get_mpi_regions_grid(),
                          decomposition_->get_mpi_helper_grid());
}

const std::vector<RiverLink>& model_setup::get_river_link_list() const {
  return decomposition_ ? decomposition_->get_river_link_list() : kNoLinks;
}

const std::vector<std::vector<river_link_cell>>& model_setup::get_river_cells_by_link_owner()
    const {
  return decomposition_ ? decomposition_->get_river_cells_by_link_owner() : kNoCells;
}

const std::vector<std::vector<river_link_cell>>& model_setup::get_river_cells_by_cell_owner()
    const {
  return decomposition_ ? decomposition_->get_river_cells_by_cell_owner() : kNoCells;
}

double** model_setup::get_mpi_regions_grid() const {
  return decomposition_ ? decomposition_->get_mpi_regions_grid() : nullptr;
}

double** model_setup::get_mpi_helper_grid() const {
  return decomposition_ ? decomposition_->get_mpi_helper_grid() : nullptr;
}

double** model_setup::get_mpi_halo_grid() const {
  return decomposition_ ? decomposition_->get_mpi_halo_grid() : nullptr;
}
