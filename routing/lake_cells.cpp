// Lake cells across processes: the routing and its reservoirs run on process
// 0, while the lake cells (cells of the model area with a "lake_codes" value)
// lie in the row strips of their owners. Set-up counts the lake cells of
// every process; each step the lake values go to process 0 before the
// routing and the ponding storage that the lakes set goes back to the
// owners after it.
//
// Reads: "lake_codes", "ponding_storage", "real_transpiration0", "q_downext",
//   "baseflow" and the ponds' balance of the soil model "pond_inflow",
//   "pond_evaporation", "pond_exchange" (when registered), the lake input (the first registered
//   of "throughfall0", "snowcover_outflow", "precipitation"; snow outflow
//   first when interception runs before snow), the tracer storages
//   "concstor_tracer_<k>_unsatzon_model", "snow_evaporation" and
//   "interception_evaporation0" (when registered).
// Writes: "PrecOnLakes" on process 0 (the lake input of every lake cell),
//   the snow and interception evaporation of the lake cells on process 0
//   (the module's own whole-model grid),
//   the ponding storage and the first level of the tracer storages of the
//   lake cells on their owners. The tracer levels travel in the module's
//   own whole-model grids: the soil model's stacks hold only the rows of
//   their process. They travel as concentrations, which the lakes mix: an
//   owner divides a level that the soil model keeps as an amount by the
//   cell's layer-1 water before the gather and multiplies the lake's
//   concentration by it after the scatter.
// Errors: 33 a required grid missing (from the grid lookup).
#include <string>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "framework/owned_cells.h"
#include "framework/strip_exchange.h"
#include "routing/routing_element.h"
#include "routing/routing_model.h"

void routing_model::init_lake_cells(int interception_first) {
  interception_first_ = interception_first;
  if (kept_switch_ < 1) return;
  if (rank != 0) {
    read_lake_model_section("[lake_model]");
    allocate_lake_tracer_grids();
  }
  if (lake_switch_ == 0) return;
  lake_cells_per_rank_.assign(static_cast<std::size_t>(size) + 1, 0);
  lake_codes_index_ = find_grid("lake_codes", false);
  if (lake_codes_index_ == 0) return;

  lake_grids_.ponding = get_grid("ponding_storage");
  lake_grids_.transpiration = get_grid("real_transpiration0");
  lake_grids_.q_downext = find_grid("q_downext", false);
  lake_grids_.baseflow = find_grid("baseflow", false);
  lake_grids_.pond_inflow = find_grid("pond_inflow", false);
  lake_grids_.pond_evaporation = find_grid("pond_evaporation", false);
  lake_grids_.pond_exchange = find_grid("pond_exchange", false);
  lake_grids_.input = interception_first_ != 0
                          ? get_grid_of_three("snowcover_outflow", "throughfall0", "precipitation")
                          : get_grid_of_three("throughfall0", "snowcover_outflow", "precipitation");
  snow_evaporation_index_ = find_grid("snow_evaporation", false);
  interception_evaporation_index_ = find_grid("interception_evaporation0", false);
  lake_grids_.tracers.clear();
  for (int k = 1; k <= lake_tracer_count_; ++k) {
    lake_grids_.tracers.push_back(get_grid("concstor_tracer_" + std::to_string(k) + "_unsatzon_model"));
  }
  find_decomposition_grids();

  // The own lake cells: cells of the own strip whose owner is this process.
  double** codes = grid_pool[lake_codes_index_].grid;
  std::int64_t own = 0;
  cells_of_process().for_each([&](int r, int c) {
    if (codes[r] != nullptr && codes[r][c] > nodata) ++own;
  });
  lake_cells_per_rank_[static_cast<std::size_t>(rank)] = own;
  if (size > 1) comm::allreduce_sum(lake_cells_per_rank_.data(), size);
  for (int p = 0; p < size; ++p) {
    *log << "DEBUG: lakeCellsPerMPIRank[" << p << "] " << lake_cells_per_rank_[static_cast<std::size_t>(p)]
         << DiagStream::kEndEntry;
  }
  scatter_lake_storage();
}

bool routing_model::lake_exchange_active() const {
  return kept_switch_ > 0 && lake_switch_ != 0 && lake_codes_index_ > 0 &&
         !lake_cells_per_rank_.empty();
}

void routing_model::gather_lake_cells() {
  if (!lake_exchange_active()) return;
  const std::int64_t* counts = lake_cells_per_rank_.data();
  const int mask = lake_codes_index_;
  MPIGatherCells(lake_grids_.ponding, mask, counts, nullptr);
  MPIGatherCells(lake_grids_.transpiration, mask, counts, nullptr);
  if (lake_grids_.q_downext > 0) MPIGatherCells(lake_grids_.q_downext, mask, counts, nullptr);
  if (lake_grids_.baseflow > 0) MPIGatherCells(lake_grids_.baseflow, mask, counts, nullptr);
  for (int index : {lake_grids_.pond_inflow, lake_grids_.pond_evaporation, lake_grids_.pond_exchange}) {
    if (index > 0) MPIGatherCells(index, mask, counts, nullptr);
  }
  // Only process 0 holds "PrecOnLakes"; the others only send.
  MPIGatherCells(lake_grids_.input, mask, counts, rank == 0 ? prec_on_lakes_.rows() : nullptr);
  copy_lake_tracers(false);
  gather_evaporated_above();
  for (Matrix& m : lake_tracer_grids_) {
    decomposed_strips().gather_cells(m.rows(), grid_pool[mask].grid, counts, nullptr);
  }
}

void routing_model::scatter_lake_storage() {
  if (!lake_exchange_active()) return;
  MPIScatterCells(lake_grids_.ponding, lake_codes_index_, lake_cells_per_rank_.data());
  // The lake sets the tracer storage of its cells with the level: the owners
  // need it too, or the next gather brings back their old values.
  for (Matrix& m : lake_tracer_grids_) {
    decomposed_strips().scatter_cells(m.rows(), grid_pool[lake_codes_index_].grid,
                                      lake_cells_per_rank_.data());
  }
  copy_lake_tracers(true);
}

void routing_model::send_lake_cells_to_owners() {
  scatter_lake_storage();
  if (!lake_exchange_active()) return;
  // The soil model's first step moves the groundwater exchange that the
  // grids hold now into the ponds: the lakes note it as the exchange of
  // their first step.
  const std::int64_t* counts = lake_cells_per_rank_.data();
  const int mask = lake_codes_index_;
  if (lake_grids_.q_downext > 0) MPIGatherCells(lake_grids_.q_downext, mask, counts, nullptr);
  if (lake_grids_.baseflow > 0) MPIGatherCells(lake_grids_.baseflow, mask, counts, nullptr);
  if (rank != 0) return;
  for (auto& e : elements_) {
    for (int m = 1; m <= e->counts().reservoirs; ++m) {
      e->reservoir_at(m).note_initial_groundwater_exchange();
    }
  }
}

void routing_model::gather_evaporated_above() {
  double** above = lake_evaporated_above_.rows();
  if (above == nullptr) return;
  double** codes = grid_pool[lake_codes_index_].grid;
  double** snow = snow_evaporation_index_ > 0 ? grid_pool[snow_evaporation_index_].grid : nullptr;
  double** interception = interception_evaporation_index_ > 0
                              ? grid_pool[interception_evaporation_index_].grid
                              : nullptr;
  cells_of_process().for_each([&](int r, int c) {
    if (codes[r] == nullptr || !(codes[r][c] > nodata)) return;
    above[r][c] = (snow != nullptr ? snow[r][c] : 0.0) +
                  (interception != nullptr ? interception[r][c] : 0.0);
  });
  decomposed_strips().gather_cells(above, codes, lake_cells_per_rank_.data(), nullptr);
}

void routing_model::allocate_lake_tracer_grids() {
  if (lake_switch_ != 0 && lake_evaporated_above_.rows() == nullptr) {
    lake_evaporated_above_ = gather_target_matrix();
  }
  if (lake_switch_ == 0 || !lake_tracer_grids_.empty()) return;
  for (int k = 1; k <= lake_tracer_count_; ++k) {
    lake_tracer_grids_.push_back(gather_target_matrix());
  }
}

void routing_model::copy_lake_tracers(bool into_stacks) {
  double** codes = grid_pool[lake_codes_index_].grid;
  const owned_cells cells = cells_of_process();
  for (std::size_t k = 0; k < lake_tracer_grids_.size() && k < lake_grids_.tracers.size(); ++k) {
    // The soil model's stack is [row][column][level]; level 1 is the first layer.
    double*** stack = grid_pool[lake_grids_.tracers[k]].stack;
    double** copy = lake_tracer_grids_[k].rows();
    if (stack == nullptr) continue;
    const int tracer = static_cast<int>(k) + 1;
    cells.for_each([&](int r, int c) {
      if (codes[r] == nullptr || !(codes[r][c] > nodata)) return;
      if (into_stacks) {
        stack[r][c][1] = top_layer_water_.stored(tracer, r, c, copy[r][c]);
      } else {
        copy[r][c] = top_layer_water_.concentration(tracer, r, c, stack[r][c][1]);
      }
    });
  }
}
