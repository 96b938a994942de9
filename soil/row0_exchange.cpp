// In-order re-infiltration across processes (row0_exchange.h): the pseudo
// row, the forward and backward exchange of cell states, the row swaps and
// the accumulation of the river exchange per sub-step.
//
// A cell's state is the value of every existing per-cell array of the
// exchange list followed by levels 0..L of every existing stack, in a fixed
// order that every process builds alike. Between two processes at most one
// message per direction and exchange carries the states of all the cells
// they share; a process that handles a link with cells in its own strip
// sends to itself. The shared-memory programs have one process, and copy
// the buffers instead.
//
// Reads the river-link lists of the domain decomposition. Errors: 1 a row-0
// block that cannot be allocated or a row 0 already in use, 1150 tracers
// with pseudo cells.
#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "framework/comm/comm.h"
#include "framework/domain_decomposition.h"
#include "framework/error_codes.h"
#include "soil/richards_soil_model.h"

namespace {

// Two-dimensional arrays of the exchange list that are found by their pool
// identifier, in list order. The entries with a layer number are formed
// with the layer appended; the ones the soil model binds itself (water
// input, silting-up, glacier, elevation and zone grids) are added where the
// list names them.
constexpr const char* kArraysBeforeInput[] = {
    "albedo", "clay_depth", "baseflow", "drainage_distance", "drainage_level", "EnergyBalance",
    "ETR2ETP", "potential_evaporation", "real_evaporation", "FreezingDegreeDays",
    "frozenSoilInGroundwater", "flow_times", "gw_kolmation_1", "gw_1_colmation_frozen",
    "gw_1_colmation_unfrozen", "river_exfiltration", "river_infiltration", "groundwater_level",
    "groundwater_recharge", "groundwater_distance", "Theta_in_GWLEVEL", "HydrologicResponseUnits",
    "MasterHydrologicResponseUnits"};
constexpr const char* kArraysAfterGlacier[] = {
    "GlacierizedCellsOld", "infiltration_excess", "total_infiltration", "irrigation_amounts",
    "irrigation_codes", "kolmation", "lake_codes", "macropore_infiltration",
    "max_ponding_storage", "Max_Pumping", "MPIRegions"};
constexpr const char* kArraysAfterInput[] = {"Percolation", "ponding_storage", "rain_fraction",
                                             "drainage_flow"};
constexpr const char* kArraysAfterSilting[] = {
    "directflow", "interflow", "HeatFlux_Lower_Boundary_Condition", "melt_from_snowcover",
    "river_depth", "river_links", "river_width", "ROOTgrid", "SurfaceEvaporationResistance",
    "gw_storage_coeff_1", "infiltration_saturation", "SBHIGH_grid", "SB_1_grid", "SB_2_grid",
    "snowstorage_liquid", "slope_angle", "snowstorage_solid", "soil_types",
    "snow_storage_total", "number_of_substeps", "surftemp", "temperature", "tangens_beta",
    "DailyTemperature", "thawingDegreeDays", "ThawDepthTMod", "MeanThetaInRootZone",
    "T_Lower_Boundary_Condition", "AnnualTemperature", "Capillar_Uprise"};
constexpr const char* kArraysAfterElevation[] = {"aquifer_thickness_1", "q_down", "q_downext",
                                                 "upperIndexSnow"};
constexpr const char* kLanduseArrays[] = {
    "landuse", "pot_transpiration", "real_transpiration", "vegetation_coverage_degree",
    "root_depth", "leaf_area_index", "SurfaceCanopyResistance", "SurfaceIntercepResistance",
    "RoughnessLength"};
constexpr const char* kStacks[] = {
    "theta", "hydraulic_heads", "geodetic_heads", "q_down", "Soil_Temperature_Stack",
    "Soil_SE_Stack", "theta_Snow", "hydraulic_heads_Snow", "geodetic_height_Snow", "q_down_Snow",
    "Temperature_Stack_Snow", "SnowWaterEquivalentSolid", "SnowDensity", "SnowLayerThickness",
    "SnowWaterEquivalentLiquid"};

std::size_t cell_count(const std::vector<river_link_cell>& cells) { return cells.size(); }

}  // namespace

void richards_soil_model::build_exchange_list() {
  row0_exchange_state& x = row0_;
  x.arrays.clear();
  x.stacks.clear();
  auto add = [&](double** array) {
    // A grid bound under two names is exchanged once.
    if (array == nullptr || std::find(x.arrays.begin(), x.arrays.end(), array) != x.arrays.end()) {
      return;
    }
    x.arrays.push_back(array);
  };
  auto add_named = [&](const std::string& identifier) {
    const int index = find_grid(identifier, false);
    if (index > 0) {
      add(grid_pool[index].grid);
    }
  };
  for (const char* id : kArraysBeforeInput) add_named(id);
  add(glacier_grid_);
  for (const char* id : kArraysAfterGlacier) add_named(id);
  add(water_input_);
  for (const char* id : kArraysAfterInput) add_named(id);
  add(silting_up_);
  for (const char* id : kArraysAfterSilting) add_named(id);
  add(grid_pool[2].grid);  // elevation model
  for (const char* id : kArraysAfterElevation) add_named(id);
  add(grid_pool[1].grid);  // zone grid
  add(zones_.zone_grid);   // the soil model's zone grid, when it is another one
  // Grids the soil model bound under other identifiers and the solver reads
  // at the cell (a grid already listed is skipped).
  for (double** bound : {max_ponding_, permafrost_thaw_depth_, drainage_depth_, lake_codes_,
                         snow_solid_, irrigation_codes_, etr2etp_, gw_storage_coefficient_,
                         groundwater_withdrawal_.rows()}) {
    add(bound);
  }
  add_named("pot_transpiration0");
  add_named("real_transpiration0");
  for (int i = 1; i <= landuse_layers_; ++i) {
    for (const char* id : kLanduseArrays) add_named(std::string(id) + std::to_string(i));
  }
  for (const char* id : kStacks) {
    const int index = find_grid(id, false);
    if (index <= 0 || grid_pool[index].stack == nullptr) continue;
    double*** stack = grid_pool[index].stack;
    const bool seen = std::any_of(x.stacks.begin(), x.stacks.end(),
                                  [&](const row0_exchange_state::stack_ref& s) {
                                    return s.table == stack;
                                  });
    if (!seen) x.stacks.push_back({stack, grid_pool[index].levels});
  }
}

int richards_soil_model::exchange_values_per_cell() const {
  int v = static_cast<int>(row0_.arrays.size());
  for (const row0_exchange_state::stack_ref& s : row0_.stacks) v += s.levels + 1;
  return v;
}

int richards_soil_model::allocateElementsInRow0(double** array, int n) {
  if (array == nullptr) return 0;
  if (array[0] != nullptr) {
    ::fatal(*log, river_exchange::kRow0Allocation,
            "memory allocation error (1) in allocateElementsInRow0(): row 0 of an array is "
            "already in use");
  }
  std::unique_ptr<double[]> block(new (std::nothrow) double[static_cast<std::size_t>(n) + 1]());
  if (!block) {
    ::fatal(*log, river_exchange::kRow0Allocation,
            "memory allocation error (1) in allocateElementsInRow0()");
  }
  array[0] = block.get();
  row0_.value_blocks.push_back(std::move(block));
  ++row0_array_count_;
  return 1;
}

int richards_soil_model::allocateStackElementsInRow0(double*** stack, int n, int levels) {
  if (stack == nullptr) return 0;
  if (stack[0] != nullptr) {
    ::fatal(*log, river_exchange::kRow0Allocation,
            "memory allocation error (2) in allocateStackElementsInRow0(): row 0 of a stack is "
            "already in use");
  }
  std::unique_ptr<double*[]> columns(new (std::nothrow) double*[static_cast<std::size_t>(n) + 1]());
  if (!columns) {
    ::fatal(*log, river_exchange::kRow0Allocation,
            "memory allocation error (2) in allocateStackElementsInRow0()");
  }
  // One value per cell more than is exchanged, as the stacks of the strip.
  const std::size_t per_cell = static_cast<std::size_t>(levels) + 1;
  std::unique_ptr<double[]> values(
      new (std::nothrow) double[(static_cast<std::size_t>(n) + 1) * per_cell]());
  if (!values) {
    ::fatal(*log, river_exchange::kRow0Allocation,
            "memory allocation error (3) in allocateStackElementsInRow0()");
  }
  for (int c = 0; c <= n; ++c) columns[static_cast<std::size_t>(c)] = values.get() + c * per_cell;
  stack[0] = columns.get();
  row0_.column_blocks.push_back(std::move(columns));
  row0_.value_blocks.push_back(std::move(values));
  ++row0_stack_count_;
  return levels;
}

int richards_soil_model::packCellState(int r, int c, double* buffer, int offset) {
  for (double** a : row0_.arrays) buffer[offset++] = a[r][c];
  for (const row0_exchange_state::stack_ref& s : row0_.stacks) {
    const double* v = s.table[r][c];
    for (int l = 0; l <= s.levels; ++l) buffer[offset++] = v[l];
  }
  return offset;
}

int richards_soil_model::unpackCellState(int r, int c, const double* buffer, int offset) {
  for (double** a : row0_.arrays) a[r][c] = buffer[offset++];
  for (const row0_exchange_state::stack_ref& s : row0_.stacks) {
    double* v = s.table[r][c];
    for (int l = 0; l <= s.levels; ++l) v[l] = buffer[offset++];
  }
  return offset;
}

int richards_soil_model::packCellList(const std::vector<river_link_cell>& cells, double* buffer,
                                       int offset) {
  for (const river_link_cell& cell : cells) {
    offset = packCellState(cell.row, cell.column, buffer, offset);
  }
  return offset;
}

void richards_soil_model::compute_link_shares() {
  river_exchanger_.link_share.clear();
  if (river_records_.empty() || zones_.highest_code <= 0) return;
  double** links = optional_grid("river_links");
  if (links == nullptr) return;
  // River-link cells per code over all processes (whole numbers, so the
  // sum does not depend on the order of the processes).
  std::vector<double> cells(static_cast<std::size_t>(zones_.highest_code) + 1, 0.0);
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      const double code = links[r][c];
      if (!owned(r, c) || !(code >= 1) || code > zones_.highest_code) continue;
      cells[static_cast<std::size_t>(code)] += 1;
    }
  }
  comm::allreduce_sum(cells.data(), static_cast<std::int64_t>(cells.size()));
  river_exchanger_.link_share =
      river_exchange::link_shares(cells, zones_.ranks.data(), zones_.highest_code);
}

int richards_soil_model::prepareMPIReinfiltration() {
  if (module_switch == 0 || settings_.river_mode <= 1) return 0;
  row0_exchange_state& x = row0_;
  compute_link_shares();
  build_exchange_list();
  const int processes = comm::size();
  int n = 0;
  if (river_cells_by_cell_owner_ != nullptr) {
    for (const auto& entry : *river_cells_by_cell_owner_) n += static_cast<int>(cell_count(entry));
  }
  comm::barrier();
  // Every process forms V from the arrays and stacks that exist, which are
  // the same everywhere; the maximum makes the agreement explicit.
  x.values_per_cell = comm::allreduce_max(static_cast<std::int32_t>(exchange_values_per_cell()));
  // The pseudo row is in use when any process handles river links; then
  // river-link cells are computed only as pseudo cells.
  row0_in_use_ = comm::allreduce_max(static_cast<std::int32_t>(n)) > 0;
  x.pseudo_cells = n;
  x.pseudo_extent = n > 0 ? row_extent{1, n} : row_extent{0, -1};
  const std::size_t v = static_cast<std::size_t>(x.values_per_cell);
  if (n > 0) {
    for (double** a : x.arrays) allocateElementsInRow0(a, n);
    for (const row0_exchange_state::stack_ref& s : x.stacks) {
      allocateStackElementsInRow0(s.table, n, s.levels);
    }
    if (get_tracer_count() > 0) {
      ::fatal(*log, river_exchange::kPseudoTracers,
              "prepareMPIReinfiltration() doesn't allow tracers yet");
    }
    x.prepared = true;
    x.saved_array_rows.assign(x.arrays.size() + 1, nullptr);
    x.saved_stack_rows.assign(x.stacks.size() + 1, nullptr);
  }
  x.owner_buffers.assign(static_cast<std::size_t>(processes), {});
  x.fill_offsets.assign(static_cast<std::size_t>(processes), 0);
  if (river_cells_by_cell_owner_ != nullptr) {
    const std::size_t owners = std::min(river_cells_by_cell_owner_->size(), x.owner_buffers.size());
    for (std::size_t p = 0; p < owners; ++p) {
      x.owner_buffers[p].assign((*river_cells_by_cell_owner_)[p].size() * v, 0.0);
    }
  }
  x.requester_buffers.assign(static_cast<std::size_t>(processes), {});
  if (river_cells_by_link_owner_ != nullptr) {
    const std::size_t requesters =
        std::min(river_cells_by_link_owner_->size(), x.requester_buffers.size());
    for (std::size_t p = 0; p < requesters; ++p) {
      x.requester_buffers[p].assign((*river_cells_by_link_owner_)[p].size() * v, 0.0);
    }
  }
  comm::barrier();
  // Round trip without a solver pass: the owners keep their values and the
  // pseudo cells start as copies of them.
  gatherRow0Cells();
  returnRow0Cells();
  return x.values_per_cell;
}

void richards_soil_model::for_each_pseudo_cell(
    const std::function<void(int column, const river_link_cell& cell)>& visit) {
  if (river_link_list_ == nullptr) return;
  int column = 1;
  for (const RiverLink& link : *river_link_list_) {
    if (link.link_owner != rank) continue;
    for (const river_link_cell& cell : link.get_cells()) {
      column_of_cell_ = column;
      visit(column++, cell);
    }
  }
}

std::size_t richards_soil_model::owner_slot(const river_link_cell& cell) const {
  // The lists of the decomposition agree with the link list; a cell that
  // would not fit its owner's buffer is a broken list, not a cell to write.
  const std::size_t p = static_cast<std::size_t>(cell.cell_owner);
  const row0_exchange_state& x = row0_;
  if (cell.cell_owner < 0 || p >= x.owner_buffers.size() || column_of_cell_ > x.pseudo_cells ||
      x.fill_offsets[p] + static_cast<std::size_t>(x.values_per_cell) > x.owner_buffers[p].size()) {
    ::fatal(*log, river_exchange::kRow0Allocation, "river-link cell row ", cell.row, " column ",
            cell.column, " of link ", cell.link, " is not in the owner list of process ", rank);
  }
  return p;
}

void richards_soil_model::exchange_row0_buffers(bool forward) {
  row0_exchange_state& x = row0_;
  const int me = rank;
  if (!comm::is_mpi()) {
    // One process: the cells it asks for are the cells it owns.
    std::vector<double>& owner = x.owner_buffers[0];
    std::vector<double>& requester = x.requester_buffers[0];
    const std::size_t count = std::min(owner.size(), requester.size());
    if (forward) {
      std::copy_n(requester.begin(), count, owner.begin());
    } else {
      std::copy_n(owner.begin(), count, requester.begin());
    }
    return;
  }
  (void)me;
  comm::RequestSet requests;
  std::vector<std::vector<double>>& out = forward ? x.requester_buffers : x.owner_buffers;
  std::vector<std::vector<double>>& in = forward ? x.owner_buffers : x.requester_buffers;
  for (std::size_t p = 0; p < out.size(); ++p) {
    if (!out[p].empty()) {
      requests.post_send(out[p].data(), static_cast<std::int64_t>(out[p].size()),
                         static_cast<int>(p), 0);
    }
  }
  for (std::size_t p = 0; p < in.size(); ++p) {
    if (!in[p].empty()) {
      requests.post_recv(in[p].data(), static_cast<std::int64_t>(in[p].size()),
                         static_cast<int>(p), 0);
    }
  }
  requests.wait_all();
}

void richards_soil_model::gatherRow0Cells() {
  row0_exchange_state& x = row0_;
  if (!row0_in_use_) return;
  if (river_cells_by_link_owner_ != nullptr) {
    for (std::size_t p = 0; p < river_cells_by_link_owner_->size(); ++p) {
      packCellList((*river_cells_by_link_owner_)[p], x.requester_buffers[p].data(), 0);
    }
  }
  exchange_row0_buffers(true);
  std::fill(x.fill_offsets.begin(), x.fill_offsets.end(), 0);
  for_each_pseudo_cell([&](int column, const river_link_cell& cell) {
    const std::size_t p = owner_slot(cell);
    x.fill_offsets[p] = static_cast<std::size_t>(
        unpackCellState(0, column, x.owner_buffers[p].data(), static_cast<int>(x.fill_offsets[p])));
  });
  swapRow0In();
}

void richards_soil_model::returnRow0Cells() {
  row0_exchange_state& x = row0_;
  if (!row0_in_use_) {
    // River-link cells were computed in the ordinary pass; their bookings
    // still close the sub-step.
    accumulateRiverExchange();
    return;
  }
  std::fill(x.fill_offsets.begin(), x.fill_offsets.end(), 0);
  for_each_pseudo_cell([&](int column, const river_link_cell& cell) {
    const std::size_t p = owner_slot(cell);
    x.fill_offsets[p] = static_cast<std::size_t>(
        packCellState(0, column, x.owner_buffers[p].data(), static_cast<int>(x.fill_offsets[p])));
  });
  exchange_row0_buffers(false);
  if (river_cells_by_link_owner_ != nullptr) {
    for (std::size_t p = 0; p < river_cells_by_link_owner_->size(); ++p) {
      int offset = 0;
      for (const river_link_cell& cell : (*river_cells_by_link_owner_)[p]) {
        offset = unpackCellState(cell.row, cell.column, x.requester_buffers[p].data(), offset);
      }
    }
  }
  swapRow0Out();
  accumulateRiverExchange();
}

void richards_soil_model::swapRow0In() {
  row0_exchange_state& x = row0_;
  if (!row0_in_use_ || x.mapped) return;
  const int r = first_row - 1;
  if (x.prepared) {
    std::size_t i = 0;
    for (double** a : x.arrays) {
      x.saved_array_rows[i++] = a[r];
      a[r] = a[0];
    }
    i = 0;
    for (const row0_exchange_state::stack_ref& s : x.stacks) {
      x.saved_stack_rows[i++] = s.table[r];
      s.table[r] = s.table[0];
    }
  }
  // A process without pseudo cells maps an empty row, so that the solver's
  // first row computes nothing there.
  x.saved_extent = row_extents[r];
  row_extents[r] = x.pseudo_extent;
  x.mapped = true;
}

void richards_soil_model::swapRow0Out() {
  row0_exchange_state& x = row0_;
  if (!x.mapped) return;
  const int r = first_row - 1;
  if (x.prepared) {
    std::size_t i = 0;
    for (double** a : x.arrays) a[r] = x.saved_array_rows[i++];
    i = 0;
    for (const row0_exchange_state::stack_ref& s : x.stacks) s.table[r] = x.saved_stack_rows[i++];
  }
  row_extents[r] = x.saved_extent;
  x.mapped = false;
}

void richards_soil_model::accumulateRiverExchange() {
  for (river_exchange_record& record : river_records_) {
    record.exchange_sum += record.exchange_substep;
    record.exchange_substep = 0;
  }
}

void richards_soil_model::release_row0() {
  row0_exchange_state& x = row0_;
  swapRow0Out();
  if (x.prepared) {
    for (double** a : x.arrays) a[0] = nullptr;
    for (const row0_exchange_state::stack_ref& s : x.stacks) s.table[0] = nullptr;
  }
  x = row0_exchange_state{};
  row0_in_use_ = false;
  row0_array_count_ = 0;
  row0_stack_count_ = 0;
}
