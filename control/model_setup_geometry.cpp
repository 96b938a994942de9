// The set-up's side of the cell geometry: the geometry stages forward to
// the cell-geometry component (control/cell_geometry.h), which the set-up
// builds at its first use from the run's settings as known then and keeps for
// the run. The set-up counts the grids it registers among its own, takes
// "RelCellArea" as its cell weights and the region ranking as its own, and
// writes the made grids through its own periodic output.
//
// Also here: the radiation-correction switch ("[radiation_correction]", one
// integer, from the open control file), the check for a glacier grid
// ("ice_firn") and the land-use layer grids "landuse1".."landuseN" (codes
// of the multilayer land-use table at the positions in the grid "landuse";
// a position outside the table is FATAL 311).
#include <cmath>
#include <cstdint>
#include <string>

#include "control/model_setup.h"
#include "framework/grid_pool.h"

cell_geometry& model_setup::geometry() {
  if (!geometry_) {
    geometry_ = std::make_unique<cell_geometry>(
        export_settings().context, name, mpi_regions_grid, mpi_helper_grid, [this](int index) {
          sync_geometry();
          output_grid(index, 1, false);
        });
  }
  return *geometry_;
}

void model_setup::sync_geometry() {
  if (!geometry_) return;
  const cell_geometry& g = *geometry_;
  grid_count += g.registered_grid_count() - geometry_grid_count_;
  geometry_grid_count_ = g.registered_grid_count();
  if (g.relative_cell_areas() != nullptr) cell_weight_grid = g.relative_cell_areas();
  region_count = g.get_region_count();
  highest_region_code = g.get_highest_region_code();
  region_ranks = g.get_region_ranks();
  region_records = g.get_region_records();
}

// Runs op on the geometry; what it changed is taken over afterwards, also
// when it throws.
template <typename Op>
void model_setup::on_geometry(Op op) {
  cell_geometry& g = geometry();
  struct sync_at_end {
    model_setup& setup;
    ~sync_at_end() { setup.sync_geometry(); }
  } sync{*this};
  op(g);
}

// ---------------------------------------------------------------------------
// Forwards

void model_setup::read_cell_sizes() {
  on_geometry([](cell_geometry& g) { g.read_cell_sizes(); });
}

void model_setup::make_coordinate_grids() {
  on_geometry([](cell_geometry& g) { g.make_coordinate_grids(); });
}

void model_setup::make_Slope_and_Aspect() {
  on_geometry([](cell_geometry& g) { g.make_Slope_and_Aspect(); });
}

void model_setup::fill_nodata_cells(int row, int col, double** grid) {
  on_geometry([&](cell_geometry& g) { g.fill_nodata_cells(row, col, grid); });
}

void model_setup::MakeRegionWeightGrids() {
  on_geometry([](cell_geometry& g) { g.MakeRegionWeightGrids(); });
}

void model_setup::rank_regions(int region_index) {
  on_geometry([&](cell_geometry& g) { g.rank_regions(region_index); });
}

void model_setup::generate_region_weights() {
  on_geometry([](cell_geometry& g) { g.generate_region_weights(); });
}

double model_setup::get_transition_distance() const {
  return geometry_ ? geometry_->get_transition_distance() : 0;
}

std::array<double, 5> model_setup::get_region_record(int region_rank) const {
  return geometry_ ? geometry_->get_region_record(region_rank) : std::array<double, 5>{};
}

// ---------------------------------------------------------------------------
// Radiation-correction switch

void model_setup::read_radiation_correction() {
  find_section("[radiation_correction]", true);
  read_value(radiation_correction_switch, "radiation correction switch");
}

// ---------------------------------------------------------------------------
// Glacier grid

void model_setup::check_ice_firn_grid() {
  if (find_grid("ice_firn", true) > 0) return;
  *log << "INFO: ice-grid not found in memory (at position " << lowest_free_pool_index(grid_pool)
       << ")" << DiagStream::kEndEntry;
}

// ---------------------------------------------------------------------------
// Land-use layers

double** model_setup::get_landuse_layer(int layer) const {
  if (layer < 0 || static_cast<std::size_t>(layer) >= landuse_layers.size()) return nullptr;
  return landuse_layers[static_cast<std::size_t>(layer)];
}

int model_setup::get_landuse_layer_count() const {
  return landuse_layers.empty() ? 0 : static_cast<int>(landuse_layers.size()) - 1;
}

void model_setup::make_landuse_layer_grids() {
  on_geometry([&](cell_geometry& g) { make_landuse_layer_grids(g); });
}

void model_setup::make_landuse_layer_grids(cell_geometry& g) {
  const int layer_count =
      multilayer_layer_codes.size() > 1 ? static_cast<int>(multilayer_layer_codes[1].size()) : 0;
  const int entry_count = static_cast<int>(multilayer_layer_codes.size()) - 1;
  landuse_layers.assign(static_cast<std::size_t>(layer_count) + 1, nullptr);
  landuse_layer_grids.clear();
  landuse_layer_grids.resize(static_cast<std::size_t>(layer_count) + 1);
  const int landuse_index = find_grid("landuse", false);
  if (landuse_index == 0) return;
  double** landuse = grid_pool[landuse_index].grid;
  landuse_layers[0] = landuse;

  const char* kFull = "FATAL: no free grid found in memory (at position ";
  g.take_free_index(kFull, ")\n");
  double** zone = g.zone_grid_rows();
  std::int64_t first = 0;
  std::int64_t last = 0;
  g.local_rows(first, last);
  // Owner of every cell: the decomposition's region grid.
  double** owner = mpi_regions_grid;
  if (owner == nullptr) {
    const int regions_index = find_grid("MPIRegions", false);
    if (regions_index > 0) owner = grid_pool[regions_index].grid;
  }
  auto own = [&](std::int64_t r, int c) {
    if (owner == nullptr) return rank == 0;
    return owner[r] != nullptr && owner[r][c] == rank;
  };

  for (int j = 1; j <= layer_count; ++j) {
    const std::string layer_name = "landuse" + std::to_string(j);
    const int index = g.take_free_index(kFull, ")\n");
    double** grid = g.register_made_grid(landuse_layer_grids[static_cast<std::size_t>(j)], index,
                                       layer_name, layer_name, first, last);
    landuse_layers[static_cast<std::size_t>(j)] = grid;
    for (std::int64_t r = first; r <= last; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        grid[r][c] = nodata;
        if (!(zone[r][c] > nodata) || !own(r, c)) continue;
        const double value = landuse[r][c];
        const double position = std::trunc(value);
        if (!(position >= 1 && position <= entry_count)) {
          ::fatal(*log, err::kMultilayerCode, "land use ", value, " at row ",
                static_cast<long long>(r), ", column ", c, " in grid ",
                grid_pool[landuse_index].file_name,
                " is no entry of the multilayer land-use table (1 to ", entry_count, ")");
        }
        const std::vector<int>& codes = multilayer_layer_codes[static_cast<std::size_t>(position)];
        grid[r][c] = j <= static_cast<int>(codes.size()) ? codes[static_cast<std::size_t>(j - 1)]
                                                         : -9999.0;
      }
    }
    MPIExchangeHalo(index, grid);
  }
}
