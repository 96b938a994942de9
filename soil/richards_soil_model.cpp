// Richards soil model: construction (sections, bound grids, statistics
// tables, registration and initial state, lakes, glacier records, the
// initial soil water lines) and the end of the run; see richards_soil_model.h.
#include "soil/richards_soil_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/hru_list.h"
#include "framework/number_scan.h"
#include "framework/printf_string.h"
#include "framework/storage_content_file.h"
#include "framework/version.h"
#include "parameters/irrigation_table.h"
#include "parameters/landuse_record.h"
#include "parameters/multilayer_landuse_record.h"
#include "soil/richards_soil_initial_state.h"

namespace {

constexpr const char* kEnd = DiagStream::kEndEntry;

const char kNoFlowTimes[] =
    "INFO: \n------------------------------------------------------------------------\n\n"
    "Warning! There was no flow travel time grid for surface runoff read in\n"
    "All surface runoof will be routed immediately to the outlet of the sub-basin\n"
    "(except the effects of a linear reservoir).\n"
    "A flow travel time grid may be created by a terrain-analysis tool, writing the\n"
    "flow travel times for each grid cell to the sub basins outlet in secounds\n"
    "which are reclassified into model time steps in Ruvel.\n\n"
    "------------------------------------------------------------------------\n";

// "_immo" before the last "." of a statistics file name; a name without "."
// gets it at its end.
std::string immobilised_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name + "_immo";
  return name.substr(0, dot) + "_immo" + name.substr(dot);
}

// Appends text to the plain log "modell_<process>.log" (mode "a+").
void append_plain_log(int process, const std::string& text) {
  char name[32];
  std::snprintf(name, sizeof name, "modell_%d.log", process);
  if (std::FILE* f = std::fopen(name, "a+")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
}

std::string format_value(const char* format, double value) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

richards_soil_model::richards_soil_model(const ModuleContext& context,
                                           const IrrigationTable* irrigation,
                                           const std::string& output_dir,
                                           const std::vector<RiverLink>& river_link_list,
                                           const cell_lists& river_cells_by_link_owner,
                                           const cell_lists& river_cells_by_cell_owner,
                                           int& error_code)
    : submodel(context, "unsatzon_model", true),
      irrigation_(irrigation),
      river_link_list_(&river_link_list),
      river_cells_by_link_owner_(&river_cells_by_link_owner),
      river_cells_by_cell_owner_(&river_cells_by_cell_owner),
      output_dir_(output_dir) {
  error_code = err::code_of([&] {
    // Routing-only runs have no soil model, whatever its switch.
    if (routing_only) module_switch = 0;
    if (module_switch == 0) {
      if (control_file.is_open()) close_control_file();
      return;
    }
    set_up();
  });
}

richards_soil_model::~richards_soil_model() {
  // A soil model that failed during its set-up is never released by the
  // driver: its pool entries are given back here.
  if (!released_) release_entries();
}

void richards_soil_model::set_up() {
  *log << "file unsatzon, compiled at " << ruvel_version::build_date() << ", "
       << ruvel_version::build_time() << kEnd;
  find_decomposition_grids();
  if (multilayer_landuse_table != nullptr && multilayer_landuse_table[0].code >= 1) {
    landuse_layers_ = std::max(multilayer_landuse_table[1].layer_count, 1);
  }
  zones_ = rank_soil_zones();

  read_sections();
  // The end state and its notes take the storage content file's place from
  // a temporary file beside it: a folder that takes no new file ends the
  // run now, before this model writes anything, not when the run has
  // begun to write its end state over the state it started from.
  if (const std::string refusal = storage_content::folder_refusal(storage_write_path());
      !refusal.empty()) {
    ::fatal(*log, err::kStorageFile, refusal);
  }
  refuse_unbuilt_settings();
  bind_inputs();
  create_statistics();
  create_heat_statistics();
  register_state();
  if (settings_.drainage == 1) {
    qdrain_.statistics = make_table(settings_.qdrain_stat, 5,
                                    "drainage discharge [mm per zone] (QDRAIN)", qdrain_.records);
  }
  if (settings_.ponding == 1) {
    pond_.statistics = make_table(settings_.pond_stat, 5,
                                  "ponding water storage content [mm per zone]  ", pond_.records);
  }
  init_lake_model("[lake_model]");
  create_control_point_files();
  build_option_tag();
  prepare_heat_soil_table();
  set_up_glacier_part();
  log_initial_soil_water();
  if (hru_list != nullptr && hru_list->count() > 0) {
    required_grid("HydrologicResponseUnits");
    required_grid("MasterHydrologicResponseUnits");
  }
  if (read_layered_snow_model() != 0) {
    read_layered_snow_properties();
    init_layered_snow();
  }
}

void richards_soil_model::read_sections() {
  richards_soil_section_reader reader(*log, name, control_file_name);
  reader.read(control_file, settings_, zones_, nrows, ncols, rank, output_dir_);

  // "[heat_transfer]" and "[unsatzon_tuning]" are optional: each is searched
  // in the file opened anew.
  auto reopen = [&] {
    control_file.rewind();
    if (!control_file.close()) {
      ::fatal(*log, err::kControlFileClose, "control file \"", control_file_name,
              "\" cannot be closed");
    }
    if (!control_file.open(control_file_name)) {
      ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name);
    }
  };
  reopen();
  if (find_section("[heat_transfer]", false)) {
    reader.read_heat_transfer(control_file, heat_, output_dir_);
  }
  reopen();
  if (find_section("[unsatzon_tuning]", false)) read_tuning_block(control_file, tuning_, *log);
  close_control_file();

  // The shortest solver steps divide the step into a count of water or heat
  // steps, an int: a shortest step that makes the count of one model step
  // too large for an int is refused.
  const double step_seconds = time_step * 60;
  auto refuse_short_step = [&](const char* section, const char* key, double shortest) {
    if (step_seconds / shortest < 2147483648.0) return;
    ::fatal(*log, err::kControlFileEntry, section, ": ", key, " ",
            printf_string("%.15g", shortest), " s divides the step of ",
            printf_string("%.15g", time_step), " minutes into more steps than an int holds");
  };
  if (settings_.method == static_cast<int>(richards_soil_method::dynamic_step)) {
    refuse_short_step("[unsatzon_model]", "minimum dynamic time step", settings_.min_dynamic_step);
  }
  if (heat_.heat_switch >= 1) {
    refuse_short_step("[heat_transfer]", "dTModShortestStep", heat_.dTModShortestStep);
    refuse_short_step("[heat_transfer]", "dTModLongestStep", heat_.dTModLongestStep);
  }
}

void richards_soil_model::refuse_unbuilt_settings() {
}

double** richards_soil_model::optional_grid(const std::string& identifier) {
  const int index = find_grid(identifier, false);
  return index > 0 ? grid_pool[index].grid : nullptr;
}

double** richards_soil_model::required_grid(const std::string& identifier) {
  return grid_pool[get_grid(identifier)].grid;
}

void richards_soil_model::bind_inputs() {
  // Permafrost: with heat transfer off, the three grids of the snow model
  // together bring the reduced conductivity of line 5 of "[permafrost]".
  if (heat_.heat_switch == 0 && find_grid("PermafrostThawDepth", false) > 0 &&
      find_grid("SnowFreeDaysGrid", false) > 0 && find_grid("ThawCoeffPermaFrost", false) > 0) {
    permafrost_thaw_depth_ = optional_grid("PermafrostThawDepth");
    if (!control_file.open(control_file_name)) {
      ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name);
    }
    find_section("[permafrost]", true);
    int i = 0;
    double x = 0;
    std::string word;
    read_value(i, "");
    read_value(x, "");
    read_value(x, "");
    read_two_values(word, i, "");
    read_value(frozen_ksat_, "reduced k_sat (in m/s)");
    close_control_file();
  }

  auto per_layer = [&](std::vector<double**>& target, const char* kind, int from) {
    target.assign(static_cast<std::size_t>(landuse_layers_) + 1, nullptr);
    for (int i = from; i <= landuse_layers_; ++i) {
      target[static_cast<std::size_t>(i)] = required_grid(kind + std::to_string(i));
    }
  };
  per_layer(landuse_, "landuse", 1);
  per_layer(root_depth_, "root_depth", 1);
  per_layer(vegetation_cover_, "vegetation_coverage_degree", 1);
  per_layer(leaf_area_, "leaf_area_index", 1);
  per_layer(canopy_resistance_, "SurfaceCanopyResistance", 1);
  per_layer(intercept_resistance_, "SurfaceIntercepResistance", 1);
  per_layer(roughness_, "RoughnessLength", 1);
  per_layer(pot_transpiration_, "pot_transpiration", 0);
  per_layer(real_transpiration_, "real_transpiration", 0);
  surface_evaporation_resistance_ = required_grid("SurfaceEvaporationResistance");
  albedo_ = required_grid("albedo");
  pot_evaporation_ = required_grid("potential_evaporation");
  real_evaporation_ = required_grid("real_evaporation");
  slope_angle_ = required_grid("slope_angle");
  soil_types_ = required_grid("soil_types");
  gw_storage_coefficient_ = optional_grid("gw_storage_coeff_1");
  gw_kx_ = optional_grid("gw_k_x_1");
  gw_ky_ = optional_grid("gw_k_y_1");
  if (settings_.ponding == 1) {
    const int index = get_grid("max_ponding_storage");
    max_ponding_ = grid_pool[index].grid;
    // Ponding capacities are given in m and kept in mm. Every process holds
    // the whole grid and converts its own copy alike, so no process keeps
    // unconverted rows.
    for (int r = 1; r <= nrows; ++r) {
      if (max_ponding_[r] == nullptr || zones_.zone_grid[r] == nullptr) continue;
      for (int c = 1; c <= ncols; ++c) {
        if (zones_.zone_grid[r][c] != nodata) max_ponding_[r][c] *= 1000;
      }
    }
  }
  if (settings_.drainage == 1) {
    drainage_depth_ = required_grid("drainage_depth");
    drainage_distance_ = required_grid("drainage_distance");
  }
  if (settings_.clay == 1) clay_depth_ = required_grid("clay_depth");
  snow_solid_ = optional_grid("snowstorage_solid");
  flow_times_ = optional_grid("flow_times");
  if (flow_times_ == nullptr) *log << kNoFlowTimes << kEnd;
  if (irrigation_ != nullptr) {
    irrigation_codes_ = required_grid("irrigation_codes");
    etr2etp_ = optional_grid("ETR2ETP");
  }
  silting_up_ = optional_grid("DirectRunoffSiltingUp");
  silting_up_kind_ = 0;
  if (silting_up_ == nullptr) {
    silting_up_ = optional_grid("SurfStorSiltingUp");
    silting_up_kind_ = silting_up_ != nullptr ? 1 : 0;
  }
  elevation_ = grid_pool[2].grid;
  if (elevation_ == nullptr) required_grid("[elevation_model]");
  bind_heat_inputs();
}

std::unique_ptr<zone_statistics> richards_soil_model::make_table(
    named_output& stat, int decimals, const std::string& title,
    std::vector<zone_stat_record>& records) {
  records.assign(zones_.records.size(), zone_stat_record{});
  for (std::size_t z = 0; z < records.size(); ++z) {
    records[z].zone_code = zones_.records[z].zone_code;
    records[z].area_share = zones_.records[z].area_share;
  }
  int code = 0;
  auto table = std::make_unique<zone_statistics>(
      code, *log, registry_, registry_capacity_, cell_weight_grid, nrows, ncols, records.data(),
      zones_.zone_count,
      stat.code, decimals, stat.file_name, default_output_directory, output_list_count,
      output_list_codes, time_step < 60);
  if (code != 0) throw code;
  table->write_header(title, name, registry_, registry_capacity_);
  return table;
}

void richards_soil_model::create_statistics() {
  struct spec {
    table* t;
    named_output* stat;
    int decimals;
    const char* title;
  };
  richards_soil_settings& s = settings_;
  const spec tables[] = {
      {&gwstand_, &s.gwstand_stat, 5, "groundwater level [m below surface] (GWSTAND)"},
      {&gwn_, &s.gwn_stat, 5, "groundwater recharge per zone [mm] (GWN)"},
      {&sb1_, &s.sb1_stat, 5, "rel. soil moisture 0..root depth per zone "},
      {&sb2_, &s.sb2_stat, 5, "abs. soil moisture 0..profile depth per zone "},
      {&root_, &s.root_stat, 5, "root depth [mm per zone] "},
      {&infex_, &s.infex_stat, 5, "Infiltration excess [mm per zone]  "},
      {&qd_, &s.qd_stat, 6, "direct discharge [mm per Zone] (QD)"},
      {&qi_, &s.qi_stat, 6, "Interflow [mm per zone]"},
      {&qb_, &s.qb_stat, 6, "base flow [mm per Zone]"},
      {&qg_, &s.qg_stat, 6, "total runoff [mm per zone] (sum of QB, QI und QD)"},
      {&macro_, &s.macro_stat, 6, "macropore_infiltration_per_zone_[mm] "},
      {&infilt_, &s.infilt_stat, 6, "total_infiltration_per_zone_[mm] "},
  };
  for (const spec& t : tables) t.t->statistics = make_table(*t.stat, t.decimals, t.title, t.t->records);
  if (s.method == static_cast<int>(richards_soil_method::dynamic_step)) {
    substeps_.statistics = make_table(s.substeps_stat, 6, "Number_of_Substeps_per_Time_Step[-] ",
                                      substeps_.records);
  }
}

// ---------------------------------------------------------------------------
// Grids, stacks and the initial state

bool richards_soil_model::inside(int r, int c) const {
  return zones_.zone_grid != nullptr && zones_.zone_grid[r] != nullptr &&
         zones_.zone_grid[r][c] != nodata;
}

bool richards_soil_model::owned(int r, int c) const {
  if (!inside(r, c)) return false;
  return mpi_regions_grid == nullptr || mpi_regions_grid[r] == nullptr ||
         mpi_regions_grid[r][c] == rank;
}

const SoilRecord& richards_soil_model::soil_of(int r, int c) const {
  const double value = soil_types_[r][c];
  const int type = static_cast<int>(value);
  if (!(value >= 1) || type > soil_table[0].code) {
    ::fatal(*log, err::kSoilCode, "soil type ", value, " of cell row ", r, " column ", c,
            " is not in the soil table (module ", name, ")");
  }
  return soil_table[type];
}

std::pair<int, int> richards_soil_model::rows_of(row_range rows) const {
  const int halo_first = std::max(first_row - 1, 1);
  const int halo_last = std::min(last_row + 1, nrows);
  switch (rows) {
    case row_range::process: return {first_row, last_row};
    case row_range::all_on_zero_else_halo:
      return rank == 0 ? std::pair{1, nrows} : std::pair{halo_first, halo_last};
    case row_range::all_on_zero_else_process:
      return rank == 0 ? std::pair{1, nrows} : std::pair{first_row, last_row};
    case row_range::halo: return {halo_first, halo_last};
  }
  return {first_row, last_row};
}

richards_soil_model::own_entry& richards_soil_model::add_grid(const std::string& identifier,
                                                                const named_output& output,
                                                                row_range rows) {
  const auto [first, last] = rows_of(rows);
  own_entry& e = entries_.emplace_back();
  e.identifier = identifier;
  e.grid = matrix(first, last, 1, ncols, nrows);
  for (int r = first; r <= last; ++r) {
    for (int c = 1; c <= ncols; ++c) e.grid[r][c] = owned(r, c) ? 0.0 : nodata;
  }
  e.index = register_grid({.identifier = identifier, .file_name = output.file_name,
                           .grid = e.grid.rows(), .write_code = output.code,
                           .first_row = first, .last_row = last});
  return e;
}

richards_soil_model::own_entry& richards_soil_model::add_stack(const std::string& identifier,
                                                                 const named_output& output,
                                                                 int levels,
                                                                 const std::string& pool_full_text) {
  if (levels < 0) levels = layer_count_;
  own_entry& e = entries_.emplace_back();
  e.identifier = identifier;
  e.grid = matrix(first_row, last_row, 1, ncols, nrows);
  // The stack holds the cells of the row extents only; the grid every cell.
  e.stack = alloc_3d_matrix(first_row, last_row, 1, ncols, levels, nrows, strip_columns());
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      const bool own = owned(r, c);
      e.grid[r][c] = own ? 0.0 : nodata;
      double* cell = e.stack[r][c];
      if (cell == nullptr) continue;
      for (int l = 1; l <= levels; ++l) cell[l] = own ? 0.0 : nodata;
    }
  }
  e.index = register_grid({.identifier = identifier, .file_name = output.file_name,
                           .grid = e.grid.rows(), .stack = e.stack.rows(),
                           .levels = levels, .write_code = output.code,
                           .first_row = first_row, .last_row = last_row,
                           .pool_full_text = pool_full_text});
  return e;
}

richards_soil_model::own_entry* richards_soil_model::entry(const std::string& identifier) {
  for (own_entry& e : entries_) {
    if (e.identifier == identifier && e.index > 0) return &e;
  }
  return nullptr;
}

int richards_soil_model::own_index(const std::string& identifier) const {
  for (const own_entry& e : entries_) {
    if (e.identifier == identifier) return e.index;
  }
  return 0;
}

void richards_soil_model::register_state() {
  // The number of layers is that of every soil type (the table checks that
  // they agree); entry 0 records it for the other readers of the table.
  if (soil_table == nullptr || soil_table[0].code < 1) {
    ::fatal(*log, err::kSoilEntry, "the soil model ", name, " needs a soil table");
  }
  layer_count_ = soil_table[1].layer_count;
  soil_table[0].layer_count = layer_count_;
  if (lowest_free_pool_index(grid_pool) >= grid_pool_table::kFullIndex) {
    ::fatal(*log, err::kPoolFull, "no more free grids in memeory, (max. ",
            grid_pool_table::kFullIndex, ")!");
  }

  const bool warm = settings_.read_storage == 1 || settings_.read_storage == 3;
  const bool groundwater = settings_.read_storage == 2;
  if (warm) {
    warm_start();
  } else {
    cold_or_groundwater_start(!groundwater);
  }
  fill_common_grids();
}

void richards_soil_model::cold_or_groundwater_start(bool cold) {
  richards_soil_settings& s = settings_;
  groundwater_distance_ =
      add_grid("groundwater_distance", s.gwstand_grid, row_range::all_on_zero_else_halo).grid.rows();
  if (!cold) {
    Matrix& g = entry("groundwater_distance")->grid;
    // Process 0 holds every row of this grid (the pool's): keep them.
    read_grid(s.gwstand_grid.file_name, g,
              {.allocate = false, .verbose = true, .keep_whole = true, .halo = true});
  }
  if (s.ponding == 1) {
    own_entry& e = add_grid("ponding_storage", s.pond_grid, row_range::all_on_zero_else_halo);
    ponding_storage_ = e.grid.rows();
    if (!cold) {
      read_grid(s.pond_grid.file_name, e.grid,
                {.allocate = false, .verbose = true, .keep_whole = true, .halo = true});
    }
  }
  geodetic_heads_ = add_stack("geodetic_heads", s.hgeo_stack).stack.rows();
  theta_ = add_stack("theta", s.theta_stack).stack.rows();
  hydraulic_heads_ = add_stack("hydraulic_heads", s.hh_stack).stack.rows();
  register_heat_start(false);
  baseflow_ = add_grid("baseflow", s.deltagw_grid, row_range::all_on_zero_else_process).grid.rows();
  groundwater_level_ = add_grid("groundwater_level", s.gwlevel_grid, row_range::process).grid.rows();
  theta_in_gwlevel_ = add_grid("Theta_in_GWLEVEL", s.gwtheta_grid, row_range::process).grid.rows();

  const int n = layer_count_;
  const int k_cold = cold_start_unsaturated_layers(n, s.ini_gw_level);
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!owned(r, c)) {
        // Cells outside the model area or computed by another process;
        // the stacks hold no cells outside the row extent.
        for (int l = 1; l <= n && theta_[r][c] != nullptr; ++l) {
          geodetic_heads_[r][c][l] = theta_[r][c][l] = hydraulic_heads_[r][c][l] = nodata;
        }
        groundwater_level_[r][c] = theta_in_gwlevel_[r][c] = groundwater_distance_[r][c] = nodata;
        continue;
      }
      const SoilRecord& soil = soil_of(r, c);
      const std::vector<double> z = layer_bottoms(soil, n, elevation_[r][c]);
      const double depth = cold ? 0.0 : -groundwater_distance_[r][c];
      const int k = cold ? k_cold : groundwater_start_unsaturated_layers(z, n, depth);
      const column_start col =
          initial_column(soil, n, z[0], k, cold, cold ? 0.0 : groundwater_distance_[r][c]);
      for (int l = 0; l <= n; ++l) {
        geodetic_heads_[r][c][l] = z[l];
        theta_[r][c][l] = col.theta[l];
        hydraulic_heads_[r][c][l] = col.heads[l];
      }
      groundwater_distance_[r][c] = col.groundwater_distance;
      groundwater_level_[r][c] = col.groundwater_level;
      theta_in_gwlevel_[r][c] = col.theta_in_gwlevel;
    }
  }
  fill_lower_boundary();
}

void richards_soil_model::warm_start() {
  richards_soil_settings& s = settings_;
  const int n = layer_count_;
  auto read_state_stack = [&](const char* identifier, const named_output& output) -> double*** {
    own_entry& e = add_stack(identifier, output);
    const int levels = read_stack(output.file_name, e.stack, false);
    if (levels != n) {
      ::fatal(*log, soil_err::kStackLevels, "wrong number of levels in stack ",
              output.file_name, " (there are ", levels, " level, it must be ", n);
    }
    refuse_not_finite_cells(output.file_name, e.stack.rows(), levels);
    // The pool entry refers to the stack read.
    grid_pool[e.index].stack = e.stack.rows();
    return e.stack.rows();
  };
  theta_ = read_state_stack("theta", s.theta_stack);
  geodetic_heads_ = read_state_stack("geodetic_heads", s.hgeo_stack);
  hydraulic_heads_ = read_state_stack("hydraulic_heads", s.hh_stack);
  // The elevations follow the elevation model, whatever the file held.
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!inside(r, c)) {
        if (geodetic_heads_[r][c] == nullptr) continue;  // outside the row extent
        for (int l = 1; l <= n; ++l) geodetic_heads_[r][c][l] = nodata;
        continue;
      }
      const std::vector<double> z = layer_bottoms(soil_of(r, c), n, elevation_[r][c]);
      for (int l = 0; l <= n; ++l) geodetic_heads_[r][c][l] = z[l];
    }
  }
  auto read_state_grid = [&](const char* identifier, const named_output& output, row_range rows,
                             bool halo) -> double** {
    own_entry& e = add_grid(identifier, output, rows);
    const auto [first, last] = rows_of(rows);
    if (first > 1 || last < nrows) {
      // The grid keeps only the rows of this process, but a read may hand
      // a process more: process 0 reads a text grid whole for everyone, a
      // process that reads alone gets every row of the file (an MPI program
      // on one process has no rows outside its cells). Read into a grid of
      // the reader's own rows and keep those of this process. keep_whole on
      // every process makes all of them take the same way through the read,
      // whichever rows their grids hold.
      Matrix whole;
      read_grid(output.file_name, whole,
                {.allocate = true, .verbose = true, .keep_whole = true, .halo = halo, .state = true});
      for (int r = first; r <= last; ++r) {
        for (int c = 1; c <= ncols; ++c) e.grid[r][c] = whole[r][c];
      }
    } else {
      // The grid holds every row (process 0 of a grid kept whole there):
      // it stays the pool's grid, so the read must not cut it to a strip.
      read_grid(output.file_name, e.grid,
                {.allocate = false, .verbose = true, .keep_whole = true, .halo = halo, .state = true});
    }
    return e.grid.rows();
  };
  register_heat_start(true);
  fill_lower_boundary();
  groundwater_distance_ = read_state_grid("groundwater_distance", s.gwstand_grid,
                                          row_range::all_on_zero_else_halo, true);
  groundwater_level_ = read_state_grid("groundwater_level", s.gwlevel_grid, row_range::process, false);
  // The value is the index of the cell's topmost saturated layer (0: none);
  // the column solver and the tracers take it as an index, so anything else
  // is refused here, once.
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!owned(r, c)) continue;
      const double value = groundwater_level_[r][c];
      int level = 0;
      if (!to_int_checked(value, level, 0, n) || value != level) {
        std::string path = s.gwlevel_grid.file_name;
        prefix_path(initial_state_directory, path);
        ::fatal(*log, err::kGridContent, "groundwater level ",
                printf_string("%.15g at row %d, column %d of %s", value, r, c, path.c_str()),
                " is not a layer index 0..", n);
      }
    }
  }
  theta_in_gwlevel_ = read_state_grid("Theta_in_GWLEVEL", s.gwtheta_grid, row_range::process, false);
  baseflow_ = read_state_grid("baseflow", s.deltagw_grid, row_range::all_on_zero_else_process, false);
  if (s.ponding == 1) {
    ponding_storage_ = read_state_grid("ponding_storage", s.pond_grid,
                                       row_range::all_on_zero_else_halo, true);
  }
}

void richards_soil_model::fill_common_grids() {
  richards_soil_settings& s = settings_;
  const int n = layer_count_;
  auto fixed = [](const char* file_name) { return named_output{file_name, 0}; };
  {
    own_entry& e = add_stack("q_down", s.qdown_stack);
    q_down_ = e.stack.rows();
    // The layer fluxes of the last sub-step start the flux limiter of the
    // next one, so a warm start takes them from the run that wrote the
    // state, when that run wrote them; without the file they start at 0 and
    // the first sub-steps differ slightly from a continuous run.
    const bool warm = s.read_storage == 1 || s.read_storage == 3;
    if (warm) {
      std::string path = s.qdown_stack.file_name;
      prefix_path(initial_state_directory, path);
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) {
        const int levels = read_stack(s.qdown_stack.file_name, e.stack, false);
        if (levels != n) {
          ::fatal(*log, soil_err::kStackLevels, "wrong number of levels in stack ",
                  s.qdown_stack.file_name, " (there are ", levels, " level, it must be ", n);
        }
        refuse_not_finite_cells(s.qdown_stack.file_name, e.stack.rows(), levels);
        grid_pool[e.index].stack = e.stack.rows();
        q_down_ = e.stack.rows();
      } else {
        *log << "WARNING: no stack " << path
             << " of the layer fluxes: the warm start begins with fluxes of 0" << kEnd;
      }
    }
  }
  register_liquid_stack();
  add_grid("q_downext", fixed("q_downext"), row_range::all_on_zero_else_process);
  double** sb1 = add_grid("SB_1_grid", s.sb1_grid, row_range::process).grid.rows();
  double** mean_suction = add_grid("MeanThetaInRootZone", fixed("MeanThetaInRootZone"),
                                   row_range::process).grid.rows();
  if (irrigation_ != nullptr) {
    add_grid("irrigation_amounts", s.irrig_grid, row_range::process);
    // Filled by update_max_pumping.
    add_grid("Max_Pumping", fixed("Max_Pumping"), row_range::process);
    groundwater_withdrawal_ = matrix(first_row, last_row, 1, ncols, nrows);
    double** low = add_grid("SBLOW_grid", fixed("SBLOW_grid"), row_range::process).grid.rows();
    double** high = add_grid("SBHIGH_grid", fixed("SBHIGH_grid"), row_range::process).grid.rows();
    if (etr2etp_ == nullptr) {
      own_entry& e = add_grid("ETR2ETP", fixed(""), row_range::process);
      for (int r = first_row; r <= last_row; ++r) {
        for (int c = 1; c <= ncols; ++c) {
          if (owned(r, c)) e.grid[r][c] = 1.0;
        }
      }
      etr2etp_ = e.grid.rows();
    }
    // The depth mean reads the layer count and the soil table only.
    hydraulic_context depth_mean;
    depth_mean.soil_layers = n;
    depth_mean.soil_table = soil_table;
    depth_mean.nodata = nodata;
    for (int r = first_row; r <= last_row; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!owned(r, c)) continue;
        const SoilRecord& soil = soil_of(r, c);
        // Mean water content of the root zone: the thickness-weighted
        // contents from the surface to the root depth, divided by it, by
        // the same depth mean as a step computes it, so that a run that
        // starts from another run's state continues it to the last bit.
        const double root = root_depth_[1][r][c];
        if (root <= 0) {
          sb1[r][c] = theta_[r][c][1];
        } else {
          sb1[r][c] = mean_over_depth(depth_mean, static_cast<int>(soil_types_[r][c]),
                                      const_column_view::at_zero(soil.thickness.data()),
                                      const_column_view::at_zero(theta_[r][c]), 1, 0, root) /
                      root;
        }
        mean_suction[r][c] = soil.suction_from_theta(1, sb1[r][c]);
        low[r][c] = high[r][c] = nodata;
        const double code = irrigation_codes_[r][c];
        if (code == nodata) continue;
        const IrrigationRule* rule = irrigation_->rule_at(code);
        if (rule == nullptr) continue;
        low[r][c] = soil.theta_from_suction(2, rule->psi_dry);
        double psi = rule->psi_wet;
        if (rule->control_kind == 4 && landuse_table != nullptr) {
          psi = landuse_table[static_cast<int>(landuse_[1][r][c])].get_h_redu_dry();
        }
        high[r][c] = soil.theta_from_suction(2, psi);
      }
    }
  }
  add_grid("GWTableExtern", fixed("GWTableExtern"), row_range::process);
  add_grid("Balance", fixed("Balance"), row_range::process);
  {
    own_entry& e = add_grid("tangens_beta", fixed("tangens_beta"), row_range::process);
    for (int r = first_row; r <= last_row; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        e.grid[r][c] = owned(r, c) ? slope_angle_[r][c] * 3.141592653 / 180 : nodata;
      }
    }
  }
  add_grid("SB_2_grid", s.sb2_grid, row_range::process);
  add_grid("macropore_infiltration", s.macro_grid, row_range::process);
  if (s.method == static_cast<int>(richards_soil_method::dynamic_step)) {
    add_grid("number_of_substeps", s.substeps_grid, row_range::process);
  }
  add_grid("ROOTgrid", s.root_grid, row_range::process);
  add_grid("groundwater_recharge", s.gwn_grid, row_range::process);
  add_grid("Capillar_Uprise", s.uprise_grid, row_range::process);
  add_grid("Percolation", s.percol_grid, row_range::process);
  add_grid("directflow", s.qd_grid, row_range::process);
  add_grid("interflow", s.qi_grid, row_range::process);
  add_grid("infiltration_excess", s.infex_grid, row_range::process);
  add_grid("total_infiltration", fixed("total_infiltration"), row_range::process);
  add_grid("infiltration_saturation", s.saturation_grid, row_range::process);
  register_thaw_grids();
  if (s.drainage == 1) {
    add_grid("drainage_flow", s.qdrain_grid, row_range::process);
    own_entry& e = add_grid("drainage_level", fixed("drainage_level"), row_range::process);
    for (int r = first_row; r <= last_row; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!owned(r, c)) {
          e.grid[r][c] = 0;
          continue;
        }
        const double d = drainage_depth_[r][c] - 0.01;
        int level = 0;
        if (d > 0) {
          // The first layer whose bottom reaches the drain; a drain below
          // the column lies in the deepest layer.
          const SoilRecord& soil = soil_of(r, c);
          double bottom = 0;
          level = n;
          for (int l = 1; l <= n; ++l) {
            bottom += soil.thickness[l];
            if (bottom >= d) {
              level = l;
              break;
            }
          }
        }
        e.grid[r][c] = level;
      }
    }
  }
}

void richards_soil_model::build_option_tag() {
  const int river = settings_.river_mode;
  option_tag_ = std::string(find_grid("flow_times", false) > 0 ? "+ft," : "") +
                (find_grid("irrigation_amounts", false) > 0 ? "+ir," : "") +
                (river == 1 ? "+srf1" : river >= 2 ? "+srf2," : "") +
                (settings_.drainage == 1 ? "+dr," : "") + (settings_.clay == 1 ? "+cl," : "") +
                (settings_.ponding == 1 ? "+po," : "");
  option_tag_.resize(std::min<std::size_t>(option_tag_.size(), 29));
}

void richards_soil_model::set_up_glacier_part() {
  if (find_grid("ice_firn", false) == 0 && find_grid("GlacierMassBalance", false) == 0) return;
  if (find_grid("GlacierizedCells", false) > 0 && find_grid("GlacierMassBalance", false) > 0) {
    glacier_grid_ = required_grid("GlacierizedCells");
    glacier_grid_old_ = required_grid("GlacierizedCellsOld");
    glacier_model_on_ = true;
    // The table of water immobilised or mobilised by glacier change takes
    // the SB_2 code and the SB_2 name with "_immo" before its extension.
    // The SB_2 table took its name with the output directory in front; the
    // new table puts the directory there itself.
    std::string sb2_name = settings_.sb2_stat.file_name;
    if (!default_output_directory.empty() && sb2_name.rfind(default_output_directory, 0) == 0) {
      sb2_name.erase(0, default_output_directory.size());
    }
    named_output change{immobilised_name(sb2_name), settings_.sb2_stat.code};
    sb2_glacier_change_.statistics = make_table(
        change, 5,
        "immobilised or mobilised soil water by glacier resizing 0..profile depth per zone ",
        sb2_glacier_change_.records);
  } else {
    glacier_grid_ = required_grid("ice_firn");
    // The glacier model (built before the soil model) registers its melt
    // grids; without them the glacier water is passed on by the soil model.
    glacier_model_on_ = find_grid("melt_from_ice", false) > 0;
  }

  const int count = zones_.zone_count;
  // Three doubles per subbasin (flag, glacier sum, non-glacier sum), built
  // on process 0 from the whole grids and sent to all.
  std::vector<double> values(3 * (static_cast<std::size_t>(count) + 1), 0.0);
  if (rank == 0) {
    for (int r = 1; r <= nrows; ++r) {
      if (zones_.zone_grid[r] == nullptr || glacier_grid_[r] == nullptr) continue;
      for (int c = 1; c <= ncols; ++c) {
        const double code = zones_.zone_grid[r][c];
        if (code == nodata) continue;
        const int ic = static_cast<int>(code);
        if (ic < 0 || ic >= static_cast<int>(zones_.ranks.size())) continue;
        const std::size_t s = 3 * static_cast<std::size_t>(zones_.ranks[static_cast<std::size_t>(ic)]);
        const double g = glacier_grid_[r][c];
        if (g > 0) {
          values[s] = 1;
          values[s + 1] += g;
          values[s + 2] += 1 - g;
        } else {
          values[s + 2] += 1;
        }
      }
    }
  }
  comm::broadcast(values.data(), static_cast<std::int64_t>(values.size()), 0);
  glacier_records_.assign(static_cast<std::size_t>(count) + 1, glacier_record{});
  for (std::size_t i = 0; i < glacier_records_.size(); ++i) {
    glacier_records_[i] = glacier_record{static_cast<char>(values[3 * i] != 0 ? 1 : 0),
                                         values[3 * i + 1], values[3 * i + 2]};
  }
}

std::array<double, 4> richards_soil_model::soil_water_sums() {
  // Per-cell terms of the four sums, nodata where a cell does not count.
  const int n = layer_count_;
  std::array<Matrix, 4> terms;
  for (Matrix& m : terms) {
    m = matrix(first_row, last_row, 1, ncols, nrows);
    for (int r = first_row; r <= last_row; ++r) std::fill(m[r] + 1, m[r] + ncols + 1, nodata);
  }
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!owned(r, c) || !(zones_.zone_grid[r][c] > 0)) continue;
      double g = 0;
      if (glacier_grid_ != nullptr && glacier_grid_[r] != nullptr) {
        g = glacier_grid_[r][c] > 1 ? 1 : std::max(0.0, glacier_grid_[r][c]);
      }
      const double u = 1 - g;
      const double w = cell_weight_grid != nullptr ? cell_weight_grid[r][c] : 1.0;
      const SoilRecord& soil = soil_of(r, c);
      double unglacierized = 0, glacierized = 0;
      for (int l = 1; l <= n; ++l) {
        unglacierized += u * theta_[r][c][l] * soil.thickness[l];
        glacierized += g * soil.theta_sat[l] * soil.thickness[l];
      }
      terms[0][r][c] = unglacierized;
      terms[1][r][c] = glacierized;
      terms[2][r][c] = u * w + g;
      terms[3][r][c] = g * w + u;
    }
  }
  // Summed on process 0 over the whole grid in row-major order, so that
  // the lines do not depend on the number of processes.
  std::array<double, 4> sums{0, 0, 0, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    Matrix gathered = MPIGatherGridCopy(0, terms[i].rows());
    if (rank != 0) continue;
    const Matrix& whole = gathered ? gathered : terms[i];
    const int first = gathered ? 1 : first_row;
    const int last = gathered ? nrows : last_row;
    for (int r = first; r <= last; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (whole[r][c] != nodata) sums[i] += whole[r][c];
      }
    }
  }
  return sums;
}

void richards_soil_model::log_initial_soil_water() {
  if (points_.active()) {
    append_plain_log(rank, printf_string("soil water content (for control point r=%d c=%d) at "
                                         "model-start: %lf mm\n",
                                         points_.row(), points_.col(), control_point_soil_water()));
  }
  const std::array<double, 4> s = soil_water_sums();
  if (rank != 0) return;
  const double a = s[0], b = s[1], c = s[2], d = s[3];
  append_plain_log(
      0,
      format_value("mean soil water content for all cells at model-start: %lf m^3/m^2\n",
                   a / c + b / d) +
          format_value("mean soil water content for unglacierized or only partly unglacierized "
                       "cells at model-start: %lf m^3/m^2\n",
                       a / c) +
          format_value("mean soil water content for partly or completely glacierized cells at "
                       "model-start: %lf m^3/m^2\n",
                       b / d));
}

// ---------------------------------------------------------------------------
// Lakes and ponds

void richards_soil_model::init_lake_model(const std::string& section) {
  const int index = find_grid("lake_codes", false);
  if (index == 0) {
    *log << "INFO: no LAKE-grid was found in " << name << "\n"
         << "Lake modelling is switched off for " << name << "." << kEnd;
    return;
  }
  if (!control_file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name);
  }
  find_section(section, true);
  read_value(lake_switch_, "flow control parameter for ");
  if (hru_list != nullptr && hru_list->count() > 0) lake_switch_ = 0;
  if (lake_switch_ == 0) {
    close_control_file();
    return;
  }
  if (settings_.ponding == 0) {
    *log << "ERROR:\n\n=======================================\n"
         << "!!!! ERROR !!!! \n\n"
         << "Error in initialization method for " << section << ".\n"
         << "pond_use must be set in " << name << "\n"
         << "for using the " << section << "\n\n=======================================\n"
         << kEnd;
    close_control_file();
    throw 215;
  }
  read_value(lake_method_, "initialization method for ");
  control_file.rewind();
  if (!control_file.close()) {
    ::fatal(*log, err::kControlFileClose, "error closing ", control_file_name,
            "after reading initialization method for ", section);
  }
  lake_codes_ = grid_pool[index].grid;
  if (lake_method_ != 1 && lake_method_ != 2) {
    ::fatal(*log, 215, "\n\n=======================================\n", "!!!! ERROR !!!! \n\n ",
            "Error in initialization method for ", section, ".\n",
            "Allowed values are 1 (no change of grids) or 2 (adjust DEM, SLOPE, DRAIN).\n",
            "In either case, theta_soil will be set to saturation,\n",
            "if the cell is marked as lake and POND is > 0. Also, the groudwater level\n",
            "will be set to 0.", "\n\n=======================================\n");
  }

  const int n = layer_count_;
  const int read_switch = settings_.read_storage;
  const double threshold = lake_method_ == 1 ? 1.0 : 0.3;
  double** drainage_level = entry("drainage_level") != nullptr ? entry("drainage_level")->grid.rows() : nullptr;
  double** irrigation = entry("irrigation_amounts") != nullptr ? entry("irrigation_amounts")->grid.rows() : nullptr;
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!owned(r, c) || !(lake_codes_[r][c] >= 0)) continue;
      // Method 2 shapes every lake cell (flat, undrained, not irrigated, the
      // terrain lowered to the lake bottom below) at any start: that is the
      // lake's geometry, not its state. The water state starts full on a
      // cold start, and on a start from a groundwater grid where the pond
      // holds water; a warm start keeps the soil water and groundwater it
      // read, which the run that wrote them carried on from its own start.
      if (lake_method_ == 2) {
        if (drainage_depth_ != nullptr && drainage_level != nullptr) drainage_level[r][c] = -1;
        slope_angle_[r][c] = 0;
        if (irrigation != nullptr) irrigation[r][c] = 0;
      }
      bool reset = read_switch == 0;
      if (read_switch == 2) reset = ponding_storage_ != nullptr && ponding_storage_[r][c] > threshold;
      if (reset) {
        groundwater_distance_[r][c] = 0;
        groundwater_level_[r][c] = 1;
        const SoilRecord& soil = soil_of(r, c);
        for (int l = 1; l <= n - 1; ++l) theta_[r][c][l] = soil.theta_sat[l];
      }
      if (lake_method_ == 2 && max_ponding_ != nullptr) {
        elevation_[r][c] -= max_ponding_[r][c] / 1000;
      }
    }
  }
  if (lake_method_ == 2) MPIGatherGrid(2, nullptr);
  // The ponds' balance of the lake cells, which the routing's lakes book
  // (column_solver.h); written only while the lakes are routed.
  for (const char* identifier : {"pond_inflow", "pond_evaporation", "pond_exchange"}) {
    add_grid(identifier, named_output{"", 0}, row_range::all_on_zero_else_process);
  }
}

// ---------------------------------------------------------------------------
// End of the run

void richards_soil_model::release_entries() {
  for (own_entry& e : entries_) {
    if (e.index > 0 && grid_pool != nullptr) release_grid(e.index);
    e.index = 0;
    e.grid.reset();
    e.stack.reset();
  }
  entries_.clear();
  theta_ = hydraulic_heads_ = geodetic_heads_ = q_down_ = nullptr;
  groundwater_distance_ = groundwater_level_ = theta_in_gwlevel_ = baseflow_ = ponding_storage_ =
      nullptr;
}

void richards_soil_model::release_with_storage(int routing_active) {
  if (module_switch == 0 || released_) {
    released_ = true;
    modelobject::release();
    return;
  }
  // Row 0 of the other modules' arrays goes before their owners free them.
  release_row0();
  const bool set_up = is_initialized() != 0;
  // The section follows the one an earlier module began in this process's
  // file (the lent begun flag), else it creates the file. A model whose
  // zones were never built (no tracer set-up) has no state to carry. A
  // file that cannot be written ends the run only after the release below:
  // the reductions of every process and the tables' last rows still happen.
  int storage_failure = 0;
  if (set_up && flow_zones_.allocated() && runoff_.QDd.allocated()) {
    storage_failure = err::code_of([&] {
      write_storage_content(storage_writers_ != nullptr ? storage_writers_->begun()
                                                        : routing_active != 0);
    });
  }
  glacier_records_.clear();
  if (soil_table != nullptr && soil_table[0].code >= 1) layer_count_ = soil_table[1].layer_count;
  if (set_up && theta_ != nullptr && points_.active()) {
    append_plain_log(rank, printf_string("(mpi_rank %d) soil water content (control point r=%d "
                                         "c=%d) at model-end: %lf mm\n",
                                         rank, points_.row(), points_.col(),
                                         control_point_soil_water()));
  }
  if (set_up && theta_ != nullptr) {
    // Order of the reductions: W, S, X, U.
    const std::array<double, 4> s = soil_water_sums();
    const double S = s[0], U = s[1], W = s[2], X = s[3];
    if (rank == 0) {
      append_plain_log(
          0,
          format_value("mean soil water content for all cells at model-end: %lf m^3/m^2\n",
                       S / W + U / X) +
              format_value("mean soil water content for unglacierized or only partly "
                           "unglacierized cells at model-end: %lf m^3/m^2\n",
                           S / W) +
              format_value("mean soil water content for partly or completely glacierized cells "
                           "at model-end: %lf m^3/m^2\n",
                           U / X));
    }
  }
  release_tracers();
  runoff_.reset();
  river_records_.clear();
  // The statistics tables write their remaining rows as they are released.
  for (table* t : {&infex_, &qd_, &qi_, &qb_, &qg_, &sb1_, &sb2_, &sb2_glacier_change_, &root_,
                   &gwstand_, &gwn_, &infilt_, &macro_, &substeps_, &qdrain_, &pond_, &gwin_, &gwex_,
                   &temper_}) {
    if (t->statistics) {
      t->statistics->release();
      t->statistics.reset();
    }
  }
  release_entries();
  released_ = true;
  modelobject::release();
  if (storage_failure != 0) throw storage_failure;
}
