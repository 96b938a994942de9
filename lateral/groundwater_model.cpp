// Groundwater model: control-file section, grids, initial heads, lake
// parameters, tracers, output and release; see groundwater_model.h. The sub-step
// solver is in groundwater_solver.cpp.
#include "lateral/groundwater_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "framework/hru_list.h"
#include "framework/number_scan.h"
#include "framework/printf_string.h"
#include "framework/zone_statistics.h"
#include "parameters/soil_record.h"

namespace {

// Builds, writes out and releases the state of a layered groundwater model whose grids are shared
// with other modules through the grid pool. The constructor reads the settings, binds the input
// grids, then creates and registers the grids of each layer; init_tracers adds concentration grids
// and tables on top of that. Layers and tracers are numbered from 1, and a pool index of 0 means
// not registered. Each process computes its own rows and holds copies of the neighbouring rows,
// which a halo exchange has to refresh after a change. Release goes the other way: pool entries
// first, then the memory behind them.
constexpr const char* kModule = "groundwater_flow";

// Old-heads names: "_old" etc. before the last dot, or appended.
std::string derived_name(const std::string& heads, const char* suffix) {
  const std::size_t dot = heads.rfind('.');
  if (dot == std::string::npos) return heads + suffix;
  return heads.substr(0, dot) + suffix + heads.substr(dot);
}


}  // namespace

// Leaves early when the module is inactive or switched off here, so the other operations test
// is_active() before they touch layers or grids.
groundwater_model::groundwater_model(const ModuleContext& context) : submodel(context, kModule) {
  frozen_depth_scaling_ = 1.0;
  if (is_active() == 0) return;
  const bool hru_configured = hru_list != nullptr && hru_list->count() > 0;
  // A run with a list of response units but without their grid has no cells to work on, so it is
  // switched off like a routing-only run. The control file is closed here because read_section,
  // which closes it otherwise, is not reached.
  if (routing_only || (hru_configured && find_grid("HydrologicResponseUnits", false) == 0)) {
    module_switch = 0;
    close_control_file();
    return;
  }
  find_decomposition_grids();
  *log << "file gwflow, compiled at " << __DATE__ << ", " << __TIME__ << DiagStream::kEndEntry;
  if (report_interval < 1) {
    ::fatal(*log, err::kControlFileEntry, "error in control file, output control (report interval ",
          report_interval, " must be at least 1)");
  }

  // The order matters: read_section sets the layer count and the pond settings that look_up_grids
  // uses, and closes the control file so that read_tuning_section can open it again; set_up_grids
  // computes from the pointers bound by look_up_grids.
  read_section();
  read_tuning_section();
  look_up_grids();
  set_up_grids();

  // Only the process that owns the cell creates the file, so several processes do not write to the
  // same one. Row 0 means no control point, and control_point_ then stays empty.
  if (control_row_ > 0 && valid_zone(control_row_, control_column_) &&
      cells_of_process().owns(control_row_, control_column_)) {
    control_point_ = std::make_unique<groundwater_control_point>(*log, control_point_file_,
                                                                 control_row_, control_column_,
                                                                 layer_count_);
  }
  set_initialized(0);
  // Comes after read_section because it checks pond_flag_ and opens the control file anew.
  init_lake_model("[lake_model]");
}

groundwater_model::~groundwater_model() = default;

// Takes the values in the order in which they stand in the control file, so the sequence of reads
// is the file format: moving one shifts the meaning of those after it. The file is closed at the
// end.
void groundwater_model::read_section() {
  read_value(method_, "method in ");
  read_value(maxiter_, "maxiter in ");
  read_value(maxerror_allowed_, "maxerror_allowed in ");
  read_value(alpha_, "alpha in ");
  read_value(sor_parameter_, "sor-parameter in ");
  // The sign of the input chooses the mode: 0 or a negative value asks for adaptive relaxation, a
  // positive one is used as given.
  adaptive_relaxation_ = sor_parameter_ <= 0;
  read_value(grid_read_parameter, "grid read parameter in ");
  read_value(layer_count_, "number of layers in ");
  read_two_values(control_row_, control_column_, "control_row/column for control point fluxes in ");
  read_value(control_point_file_, "name of the control point file  ");
  prefix_path(default_output_directory, control_point_file_);

  if (method_ != kRelaxation && method_ != kLineSolve) {
    ::fatal(*log, err::kControlFileEntry, "error in control file, method in ", name, " (", method_,
          ") must be 1 (relaxation) or 2 (line solve)");
  }
  if (layer_count_ < 1) {
    ::fatal(*log, err::kControlFileEntry, "error in control file, number of layers in ", name, " (",
          layer_count_, ") must be at least 1");
  }
  // A limit below 1 is raised to 1 instead of stopping the run.
  if (maxiter_ < 1) maxiter_ = 1;
  // The input "0 0" passes both checks and stands for no control point. With 50 rows, row 51 stops
  // here, while "5 0" passes this check and stops at the column check.
  if (control_row_ < 0 || control_row_ > nrows) {
    ::fatal(*log, kBadRow, "in modul ", name, ":\nrow index (", control_row_,
          ") for output-cell must be between ", 1, " and ", nrows, " (Input as row col) or 0 0 ");
  }
  // With a row the column must name a cell of the grid.
  if (control_column_ < 0 || control_column_ > ncols || (control_row_ > 0 && control_column_ < 1)) {
    ::fatal(*log, kBadColumn, "in modul ", name, ":\ncolumn index (", control_column_,
          ") for output-cell must be between ", 1, " and ", ncols, " (Input as row col) ");
  }

  // Optional pond-flag line: a line beginning with 0 or 1.
  const int next = control_file.peek_char();
  // The character is only peeked at, so a line that begins differently stays unread and is taken
  // below as the heads file name of layer 1.
  if (next == '0' || next == '1') {
    control_file.rest_of_line();
    pond_flag_ = next == '1' ? 1 : 0;
    if (pond_flag_ == 1) {
      const int index = find_grid("ponding_storage", false);
      // pond_flag_ stays 1 even if the grid is missing. The flag records what was asked for and is
      // tested by init_lake_model; use_ponding_ tells whether there is a grid to use.
      use_ponding_ = index > 0;
      if (use_ponding_) ponding_index_ = index;
      *log << "INFO: in modul " << name << ": Use-Pond-Flag is " << 1
           << (use_ponding_ ? "\n POND-Grid was found --> PONDs will be used in GW-Model"
                            : "\n POND-Grid was not found --> no PONDs will be used in GW-Model")
           << DiagStream::kEndEntry;
    } else {
      *log << "INFO: in modul " << name << ": Use-Pond-Flag is " << 0
           << "; --> no PONDs will be used in GW-Model" << DiagStream::kEndEntry;
    }
  } else {
    *log << "INFO: in modul " << name
         << ": no POND-Grid will be used because Use-Pond-Flag is not present"
         << DiagStream::kEndEntry;
  }

  // Every layer is eight values on lines of their own (16 characters at
  // least); half of that is asked: the count is measured against the rest
  // of the file before the layers are sized by it.
  if (!count_fits(layer_count_, std::numeric_limits<int>::max(), control_file.bytes_left(), 8)) {
    ::fatal(*log, err::kControlFileEntry, "error in control file, number of layers in ", name, " (",
            layer_count_, ") is more than the rest of the control file can hold");
  }
  // One entry more than there are layers, because l runs from 1.
  layers_.resize(static_cast<std::size_t>(layer_count_) + 1);
  for (int l = 1; l <= layer_count_; ++l) {
    layer_state& s = layer(l);
    read_value(s.heads_file, "name of grid with hydraulic heads in ");
    read_value(s.heads_code, "Writegrid (hydraulic heads) in ");
    read_value(s.flow_x_file, "name of grid with x-transmissivities in ");
    read_value(s.flow_x_code, "Writegrid x-transmissivities in ");
    read_value(s.flow_y_file, "name of grid with y-transmissivities in ");
    read_value(s.flow_y_code, "Writegrid y-transmissivities in ");
    read_value(s.balance_file, "name of grid with balances in ");
    read_value(s.balance_code, "Writegrid balances in ");
    // The old heads get a file of their own beside the heads, since a warm start in set_up_grids
    // reads both. For example "head.grd" gives "head_old.grd".
    s.old_heads_file = derived_name(s.heads_file, "_old");
    s.oldold_heads_file = derived_name(s.heads_file, "_oldold");
    s.olditer_file = derived_name(s.heads_file, "_olditer");
  }
  if (!control_file.close()) ::fatal(*log, err::kControlFileClose, "error closing ", control_file_name);
}

// Searches an optional section for one setting. Without the section, or without a readable finite
// value, the scaling keeps the 1.0 set by the constructor. If the setting occurs more than once,
// the last usable line counts.
void groundwater_model::read_tuning_section() {
  if (!control_file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name);
  }
  if (find_section("[groundwater_tuning]", false)) {
    // Lines up to the next one that holds a section keyword, whatever their
    // line ends.
    std::string line;
    bool terminated = false;
    while (control_file.next_line(line, terminated)) {
      const std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos) continue;
      line.erase(0, start);
      // A bracket anywhere in the line ends the section, not only one at its start.
      if (line.find('[') != std::string::npos) break;
      if (!contains(line, "frozenDepthScaling")) continue;
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      // strtod stops at the first character that is not part of the number, so "frozenDepthScaling
      // = 0.5 m" gives 0.5.
      const char* text = line.c_str() + eq + 1;
      char* end = nullptr;
      const double v = std::strtod(text, &end);
      // A value that is not finite is no value, as unreadable text.
      if (end != text && std::isfinite(v)) frozen_depth_scaling_ = v;
    }
  }
  if (!control_file.close()) {
    ::fatal(*log, err::kControlFileClose, "control file \"", control_file_name, "\" cannot be closed");
  }
}

// Binds the input grids as borrowed row pointers that belong to the pool. Grids fetched with
// get_grid are needed; those tested with find_grid are optional and leave their pointer or index
// unset here when absent.
void groundwater_model::look_up_grids() {
  auto pool_grid = [&](const std::string& id) { return grid_pool[get_grid(id)].grid; };
  auto optional = [&](const std::string& id) -> double** {
    const int index = find_grid(id, false);
    return index > 0 ? grid_pool[index].grid : nullptr;
  };
  elevation_ = pool_grid("[elevation_model]");
  get_grid("groundwater_recharge");
  distance_index_ = get_grid("groundwater_distance");
  distance_ = grid_pool[distance_index_].grid;
  soil_types_ = pool_grid("soil_types");
  baseflow_index_ = get_grid("baseflow");
  baseflow_ = grid_pool[baseflow_index_].grid;
  if (find_grid("RelCellArea", false) > 0) {
    cell_x_ = pool_grid("CellSizeX");
    cell_y_ = pool_grid("CellSizeY");
  }
  glacier_ = optional("GlacierizedCells");
  // "ice_firn" is only a fallback; if both grids exist, "GlacierizedCells" is used.
  if (glacier_ == nullptr) glacier_ = optional("ice_firn");
  for (int l = 1; l <= layer_count_; ++l) {
    layer_state& s = layer(l);
    s.thickness = pool_grid("aquifer_thickness_" + std::to_string(l));
    s.k_x = pool_grid("gw_k_x_" + std::to_string(l));
    s.k_y = pool_grid("gw_k_y_" + std::to_string(l));
    s.storage = pool_grid("gw_storage_coeff_" + std::to_string(l));
    s.fix_h = pool_grid("gw_boundary_fix_h_" + std::to_string(l));
    s.fix_q = pool_grid("gw_boundary_fix_q_" + std::to_string(l));
    // The coefficient belongs to a layer with another one below it, so the lowest layer has none:
    // three layers need "gw_kolmation_1" and "gw_kolmation_2" only.
    if (l < layer_count_) s.kolmation = pool_grid("gw_kolmation_" + std::to_string(l));
  }
  // The lower layers drain below their tops with layer 1's coefficient as
  // the input gives it. The soil model rewrites "gw_storage_coeff_1" every
  // sub-step with the drainable porosity at its water table; were the lower
  // layers to follow it, the head of a layer that lies below its top would
  // stand for a different amount of water after every rewrite, and a layer
  // filled and drained by the same volume would not return to its head.
  unconfined_storage_ = matrix(first_row, last_row, 1, ncols, nrows);
  {
    // Only the rows of this process are copied, without neighbouring rows, so the copy must not be
    // read outside first_row to last_row.
    double** given = layer(1).storage;
    for (int r = first_row; r <= last_row; ++r)
      std::copy(given[r] + 1, given[r] + ncols + 1, unconfined_storage_[r] + 1);
  }
  // Either the permafrost grids or the thaw-depth grid is bound, not both. The permafrost variant
  // needs all three grids; if one is missing, the other variant is tried.
  if (find_grid("PermafrostThawDepth", false) > 0 && find_grid("SnowFreeDaysGrid", false) > 0 &&
      find_grid("ThawCoeffPermaFrost", false) > 0) {
    thaw_depth_index_ = get_grid("PermafrostThawDepth");
    thaw_depth_ = grid_pool[thaw_depth_index_].grid;
  } else if (find_grid("ThawDepthTMod", false) > 0) {
    thaw_tmod_index_ = get_grid("ThawDepthTMod");
    frozen_depth_index_ = find_grid("frozenSoilInGroundwater", false);
    if (frozen_depth_index_ > 0) frozen_depth_ = grid_pool[frozen_depth_index_].grid;
  }
  // The surface storage is bound only while no "DirectRunoffSiltingUp" grid exists, so start_head
  // can test the pointer alone.
  if (find_grid("DirectRunoffSiltingUp", false) == 0) surface_storage_ = optional("SurfStorSiltingUp");
  if (use_ponding_) ponding_ = grid_pool[ponding_index_].grid;
}

// The distance is negative below the surface, so adding it to the elevation gives the head: -2.5 m
// at an elevation of 400 m gives 397.5 m.
double groundwater_model::start_head(int r, int c) const {
  const double d = distance_[r][c];
  double h = d + elevation_[r][c];
  // Only a water table at the surface, within 1 mm, is joined with the water standing on it. That
  // water is in mm, hence the division by 1000: 50 mm of ponding on 400 m gives a head of 400.05
  // m.
  if (std::fabs(d) < 0.001) {
    // A bound ponding grid takes precedence even where it holds 0; the surface storage is then not
    // looked at.
    if (use_ponding_ && ponding_ != nullptr) {
      h += ponding_[r][c] / 1000;
    } else if (surface_storage_ != nullptr && surface_storage_[r][c] > 0) {
      h += surface_storage_[r][c] / 1000;
    }
  }
  return h;
}

// Creates and registers the layer grids and gives them start values. Thickness comes first because
// transmissivities and layer tops are computed from it, and the heads come before the grids that
// start as copies of them.
void groundwater_model::set_up_grids() {
  const owned_cells cells = cells_of_process();
  // Layer 1 is as thick as the soil profile of the cell's soil type.
  double** thickness1 = layer(1).thickness;
  // Entry 0 of the soil table carries the number of soil types in its code field; the types
  // themselves start at 1.
  const int soil_count = soil_table != nullptr ? soil_table[0].code : 0;
  cells.for_each([&](int r, int c) {
    // A cell that lacks either the thickness or the soil type loses its thickness altogether, so
    // it cannot keep an input value without a soil behind it.
    if (thickness1[r][c] == nodata || soil_types_[r][c] == nodata) {
      thickness1[r][c] = nodata;
      return;
    }
    const int code = static_cast<int>(soil_types_[r][c]);
    // A soil code that is not in the table leaves the thickness from the input grid in place.
    for (int k = 1; k <= soil_count; ++k) {
      if (soil_table[k].code == code) {
        thickness1[r][c] = soil_table[k].total_depth;
        break;
      }
    }
  });
  // The loop above changed only this process's own cells, so the neighbours' copies of the border
  // rows have to be renewed.
  MPIExchangeHalo(get_grid("aquifer_thickness_1"), nullptr);

  // One extra row on each side, cut off at the edge of the grid: with 50 rows, a process that owns
  // rows 11 to 20 holds 10 to 21, and one that owns 1 to 10 holds 1 to 11.
  const int first = std::max(first_row - 1, 1);
  const int last = std::min(last_row + 1, nrows);
  // Fills the whole matrix with nodata, extra rows included, and then sets the start value on the
  // cells of this process. Cells that for_each does not visit therefore stay nodata.
  auto fresh = [&](Matrix& m, double value) {
    m = matrix(first, last, 1, ncols, nrows);
    for (int r = first; r <= last; ++r) std::fill(m[r] + 1, m[r] + ncols + 1, nodata);
    cells.for_each([&](int r, int c) { m[r][c] = value; });
  };
  // Enters a grid that already exists in the pool under the lowest free index, so the order of the
  // calls decides the indices. The pool gets the matrix's own row pointers; the matrix has to be
  // allocated before and must not be replaced while it is registered.
  auto reg = [&](int l, grid_slot slot, const std::string& id, const std::string& file, int code,
                 bool with_halo) {
    layer_state& s = layer(l);
    const int index = lowest_free_pool_index(grid_pool);
    if (index >= grid_pool_table::kFullIndex) {
      ::fatal(*log, err::kPoolFull, "no free grid (gridmaxanzahl must be larger than ",
              grid_pool_table::kFullIndex, ")!\n");
    }
    // Without halo the entry covers only the process's own rows, although the matrix itself is
    // allocated with the extra ones.
    s.index[slot] = register_grid({.index = index,
                                   .identifier = id,
                                   .file_name = file,
                                   .grid = s.grids[slot].rows(),
                                   .write_code = code,
                                   .first_row = with_halo ? first : first_row,
                                   .last_row = with_halo ? last : last_row});
  };
  for (int l = 1; l <= layer_count_; ++l) {
    layer_state& s = layer(l);
    const std::string n = std::to_string(l);
    // With read parameter 1 the heads and old heads come from their state files; otherwise both
    // start from start_head, with the same head in every layer.
    if (grid_read_parameter == 1) {
      for (grid_slot slot : {kHead, kHeadOld}) {
        Matrix read;
        read_grid(slot == kHead ? s.heads_file : s.old_heads_file, read,
                  {.verbose = true, .halo = true, .state = true});
        fresh(s.grids[slot], 0);
        // Rows are copied whole, nodata cells included. Rows that the reader did not allocate are
        // null and keep what fresh has set.
        for (int r = first; r <= last; ++r)
          if (read[r] != nullptr) std::copy(read[r] + 1, read[r] + ncols + 1, s.grids[slot][r] + 1);
      }
    } else {
      fresh(s.grids[kHead], 0);
      cells.for_each([&](int r, int c) { s.grids[kHead][r][c] = start_head(r, c); });
      fresh(s.grids[kHeadOld], 0);
      cells.for_each([&](int r, int c) { s.grids[kHeadOld][r][c] = s.grids[kHead][r][c]; });
    }
    reg(l, kHead, "gw_head_" + n, s.heads_file, s.heads_code, true);
    reg(l, kHeadOld, "gw_head_old_" + n, s.old_heads_file, s.heads_code, true);
  }
  for (int l = 1; l <= layer_count_; ++l) {
    layer_state& s = layer(l);
    const std::string n = std::to_string(l);
    // These two grids have no state file, so they start equal to the current head after a warm
    // start as well.
    for (grid_slot slot : {kHeadOldOld, kPrevious}) {
      fresh(s.grids[slot], 0);
      cells.for_each([&](int r, int c) { s.grids[slot][r][c] = s.grids[kHead][r][c]; });
    }
    fresh(s.grids[kTransX], 0);
    fresh(s.grids[kTransY], 0);
    cells.for_each([&](int r, int c) {
      // The saturated thickness is the layer thickness less the depth of the water table: 10 m and
      // a distance of -2.5 m give 7.5 m. Times a conductivity of 0.0001 m/s this is a
      // transmissivity of 0.00075 m2/s.
      const double b = s.thickness[r][c] + distance_[r][c];
      s.grids[kTransX][r][c] = b * s.k_x[r][c];
      s.grids[kTransY][r][c] = b * s.k_y[r][c];
    });
    for (grid_slot slot : {kFlowX, kFlowY, kBalance, kLeakage}) fresh(s.grids[slot], 0);
    fresh(s.grids[kTop], 0);
    cells.for_each([&](int r, int c) {
      // Each top is the top of the layer above minus that layer's thickness, so the layers must be
      // handled from 1 downwards. With an elevation of 400 m and thicknesses of 2 m and 10 m the
      // tops are 400, 398 and 388 m.
      s.grids[kTop][r][c] = l == 1 ? elevation_[r][c]
                                   : layer(l - 1).grids[kTop][r][c] - layer(l - 1).thickness[r][c];
    });
    reg(l, kHeadOldOld, "gw_head_old_old_" + n, "gw_head_old_old_" + n, 0, true);
    reg(l, kPrevious, "gw_head_old_old_" + n, "gw_head_old_old_" + n, 0, false);
    reg(l, kTransX, "gw_transmissivity_x_" + n, "gw_transmissivity_x_" + n, 0, true);
    reg(l, kTransY, "gw_transmissivity_y_" + n, "gw_transmissivity_y_" + n, 0, true);
    reg(l, kFlowX, "gw_flow_x_" + n, s.flow_x_file, s.flow_x_code, true);
    reg(l, kFlowY, "gw_flow_y_" + n, s.flow_y_file, s.flow_y_code, true);
    reg(l, kBalance, "gw_balance" + n, s.balance_file, s.balance_code, false);
    reg(l, kLeakage, "gw_leakage_" + n, "gw_leakage_" + n, 0, false);
    reg(l, kTop, "aquifer_upper_limit" + n, "aquifer_upper_limit" + n, 0, true);
    // The start values were set on own cells only. The slots listed are those registered with halo
    // rows, which would otherwise still be nodata there.
    for (grid_slot slot : {kHead, kHeadOld, kHeadOldOld, kTransX, kTransY, kFlowX, kFlowY, kTop}) {
      halo(l, slot);
    }
  }
}

// Reads the lake settings and checks that they fit the pond settings. Without a "lake_codes" grid
// it returns before the control file is opened, so the section is not needed in such runs.
void groundwater_model::init_lake_model(const std::string& section) {
  const int lakes = find_grid("lake_codes", false);
  if (lakes == 0) {
    *log << "INFO: no LAKE-grid was found in " << name << "\nLake modelling is switched off for "
         << name << ".\n" << DiagStream::kEndEntry;
    return;
  }
  if (!control_file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name);
  }
  find_section(section, true);
  read_value(lake_switch_, "flow control parameter for ");
  // Runs with response units ignore the switch in the file and go on without lakes.
  if (hru_list != nullptr && hru_list->count() > 0) lake_switch_ = 0;
  if (lake_switch_ > 0) {
    if (pond_flag_ != 1) {
      control_file.close();
      ::fatal(*log, kLakeSettings,
            "\n=======================================\n!!!! ERROR !!!! \n\nError in "
            "initialization method for ",
            section, ".\npond_use must be set in ", name, "\nfor using the ", section,
            "\n\n=======================================\n");
    }
    // The method is read only while lakes are on, so a section with the switch at 0 needs no
    // second value.
    read_value(lake_method_, "initialization method for ");
  }
  if (!control_file.close()) {
    ::fatal(*log, err::kControlFileClose, "error closing ", control_file_name,
          "after reading initialization method for ", section);
  }
  if (lake_switch_ <= 0) return;
  lake_codes_ = grid_pool[lakes].grid;
  // The pond flag alone does not prove that the grid exists, because read_section accepts the flag
  // without it; lakes need both.
  const int pond = find_grid("ponding_storage", false);
  if (pond == 0) {
    ::fatal(*log, err::kControlFileOpen,
          "\n=======================================\n!!!! ERROR !!!! \n\n\nLAKE-grid was found, "
          "but no POND-Grid. For using lakes,\nboth grids must be present.\n\n"
          "=======================================\n");
  }
  if (lake_method_ != 1 && lake_method_ != 2) {
    ::fatal(*log, kLakeSettings,
          "\n=======================================\n!!!! ERROR !!!! \n\n Error in "
          "initialization method for ",
          section, ".\nLake initialization method (", lake_method_,
          ") not valid.\nAllowed values are 1 (no change of grids) or 2 (adjust DEM, SLOPE, "
          "DRAIN).\nIn either case, theta_soil will be set to saturation,\nif the cell is marked "
          "as lake and POND is > 0. Also, the groudwater level\nwill be set to 0.\n\n"
          "=======================================\n");
  }
}

// --- Tracers ---

void groundwater_model::init_tracers(int& error_code, int count, const TracerInfo* settings,
                               statistics_registry* registry, int registry_size) {
  error_code = 0;
  if (is_active() == 0 || count <= 0) return;
  try {
    tracer_count = count;
    tracer_infos = settings;
    // A factor of 1.0 means no decay; only radioactive tracers replace it below.
    substep_decay_.assign(static_cast<std::size_t>(count) + 1, 1.0);
    tracers_.resize(static_cast<std::size_t>(count) + 1);
    const owned_cells cells = cells_of_process();
    const int first = std::max(first_row - 1, 1);
    const int last = std::min(last_row + 1, nrows);
    // The time step is in minutes, so a step of 1440 with a single sub-step is 1 day. The lower
    // limit of 1 prevents a division by zero when no sub-step count is set.
    const double dt_days = time_step / std::max(substep_count, 1) / 60 / 24;
    mixed_volume_ = matrix(first, last, 1, ncols, nrows);
    for (int n = 1; n <= count; ++n) {
      const TracerInfo& info = settings[n];
      tracer_layers& t = tracers_[static_cast<std::size_t>(n)];
      const auto L = static_cast<std::size_t>(layer_count_) + 1;
      t.storage.resize(L);
      t.storage_index.assign(L, 0);
      t.grid_file.resize(L);
      t.stat_file.resize(L);
      t.zone_records.resize(L);
      t.statistics.resize(L);
      if (info.radioactive == 1) {
        // Written as a negated comparison so that a half time that is not a number is refused as
        // well.
        if (!(info.half_time > 0)) {
          ::fatal(*log, err::kHalfTime, "the half time of the radioactive tracer ", info.name,
                " must be greater than 0 days (module ", name, ")");
        }
        // 1.4427 is 1 / ln 2, which turns the half time into the mean lifetime. The factor is thus
        // 0.5 to the power of sub-step / half time: a sub-step of 1 day and a half time of 1 day
        // keep one half.
        substep_decay_[static_cast<std::size_t>(n)] =
            std::exp(-dt_days / (1.442695041111 * info.half_time));
      }
      for (int l = 1; l <= layer_count_; ++l) {
        const auto li = static_cast<std::size_t>(l);
        auto& records = t.zone_records[li];
        // Each layer of each tracer gets its own copy of the zone codes and area shares, so the
        // tables do not add into each other's sums. Entry 0 exists but zones count from 1.
        records.assign(static_cast<std::size_t>(zone_count) + 1, zone_stat_record{});
        for (int z = 0; z <= zone_count && zone_records != nullptr; ++z) {
          records[static_cast<std::size_t>(z)].zone_code = zone_records[z].zone_code;
          records[static_cast<std::size_t>(z)].area_share = zone_records[z].area_share;
        }
        // Names use the first three characters of the tracer and the first four of the module:
        // "tritium" in layer 2 of "groundwater_flow" gives "trigrou2" plus extension. The grid
        // file below puts the layer before the module part, "tri2grou".
        t.stat_file[li] = printf_string("%s%.3s%.4s%.1d.%s", info.path.c_str(), info.name.c_str(),
                                        name.c_str(), l, info.statext.c_str());
        int code = 0;
        t.statistics[li] = std::make_unique<zone_statistics>(
            code, *log, registry, registry_size, cell_weight_grid, nrows, ncols, records.data(),
            zone_count, info.statcode, 99, t.stat_file[li], default_output_directory,
            output_list_count, output_list_codes, time_step < 60);
        // Caught at the end of this method and returned in error_code.
        if (code != 0) throw code;
        t.statistics[li]->write_header(
            printf_string("tracer concentration for tracer %d in layer %d (%s) ", n, l,
                          info.name.c_str()),
            name, registry, registry_size);

        t.grid_file[li] = printf_string("%s%.3s%.1d%.4s.%s", info.path.c_str(), info.name.c_str(),
                                        l, name.c_str(), info.gridext.c_str());
        Matrix& g = t.storage[li];
        g = matrix(first, last, 1, ncols, nrows);
        for (int r = first; r <= last; ++r) std::fill(g[r] + 1, g[r] + ncols + 1, nodata);
        if (grid_read_parameter == 1) {
          Matrix read;
          read_grid(t.grid_file[li], read, {.verbose = true, .halo = true, .state = true});
          for (int r = first; r <= last; ++r)
            if (read[r] != nullptr) std::copy(read[r] + 1, read[r] + ncols + 1, g[r] + 1);
        } else {
          // The storage grid holds a concentration for every tracer (the
          // mixing, the soil model's exchange with layer 1 and the tables
          // read it so): a tracer the soil model keeps as an amount starts
          // here at gwini as well.
          cells.for_each([&](int r, int c) { g[r][c] = info.gwini; });
        }
        t.storage_index[li] = free_index_for_tracers();
        register_grid({.index = t.storage_index[li],
                       .identifier = printf_string("concstor_tracer_%d_layer_%d_%s", n, l,
                                                   name.c_str()),
                       .file_name = t.grid_file[li], .grid = g.rows(),
                       .write_code = info.gridcode, .first_row = first, .last_row = last});
        // Has to follow the registration, because the exchange finds the grid by its pool index.
        MPIExchangeHalo(t.storage_index[li], nullptr);
      }
      t.flux = matrix(first, last, 1, ncols, nrows);
      for (int r = first; r <= last; ++r) std::fill(t.flux[r] + 1, t.flux[r] + ncols + 1, nodata);
      t.flux_index = free_index_for_tracers();
      register_grid({.index = t.flux_index,
                     .identifier = printf_string("concflux_tracer_%d_%s", n, name.c_str()),
                     .file_name = t.grid_file[1], .grid = t.flux.rows(), .first_row = first,
                     .last_row = last});
    }
  } catch (int code) {
    error_code = code;
  } catch (...) {
    // Anything thrown that is not an int code ends up under this general code.
    error_code = err::kOtherException;
  }
}

int groundwater_model::free_index_for_tracers() {
  const int index = lowest_free_pool_index(grid_pool);
  // An index at the limit means that no free entry is left.
  if (index >= grid_pool_table::kFullIndex) {
    ::fatal(*log, err::kPoolFull, "no free grid left ", grid_pool_table::kFullIndex);
  }
  return index;
}

// Closes the tables and returns the grids of all tracers. Indices are set to 0 and the list is
// cleared, so a second call finds nothing to release.
void groundwater_model::release_tracers() {
  if (is_active() == 0) return;
  for (std::size_t n = 1; n < tracers_.size(); ++n) {
    tracer_layers& t = tracers_[n];
    for (std::size_t l = 1; l < t.storage.size(); ++l) {
      if (t.statistics[l]) t.statistics[l]->release();
      t.statistics[l].reset();
      // The pool entry holds the row pointers of the matrix, so it is released before the matrix
      // is freed.
      if (t.storage_index[l] > 0) release_grid(t.storage_index[l]);
      t.storage_index[l] = 0;
      t.storage[l] = Matrix();
    }
    if (t.flux_index > 0) release_grid(t.flux_index);
    t.flux_index = 0;
    t.flux = Matrix();
  }
  tracers_.clear();
  tracer_count = 0;
}

double** groundwater_model::tracer_storage(int n, int l) const {
  // at() throws for a tracer number or layer beyond the allocated range; tracer 0 has no layers
  // and throws too.
  return tracers_.at(static_cast<std::size_t>(n)).storage.at(static_cast<std::size_t>(l)).rows();
}

double groundwater_model::substep_seconds() const {
  // Minutes to seconds, split over the sub-steps: 1440 minutes in 24 sub-steps give 3600 s.
  return time_step * 60 / std::max(substep_count, 1);
}

// --- Driver operations ---

void groundwater_model::run_before_substeps(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                      std::int64_t month, std::int64_t year) {
  if (is_active() == 0) return;
  step_time_ = time_stamp{minute, hour, day, month, year};
  set_current_time(minute, hour, day, month, year);
}

// Hands the grids to the output and closes the step in the tracer tables, so it must run once per
// step, after the last sub-step has left its results in them.
void groundwater_model::run_after_substeps(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                     std::int64_t month, std::int64_t year) {
  if (is_active() == 0) return;
  output_grid(baseflow_index_, 1, false);
  for (int l = 1; l <= layer_count_; ++l) {
    for (grid_slot slot : {kHead, kHeadOld, kFlowX, kFlowY, kBalance}) {
      output_grid(layer(l).index[slot], 1, false);
    }
  }
  for (std::size_t n = 1; n < tracers_.size(); ++n) {
    tracer_layers& t = tracers_[n];
    for (std::size_t l = 1; l < t.storage.size(); ++l) {
      output_grid(t.storage_index[l], 1, false);
      // The table takes the time from year down to minute, the reverse of this method's own
      // parameters; as all are integers, a swapped order would compile unnoticed.
      if (t.statistics[l]) t.statistics[l]->end_step(year, month, day, hour, minute);
    }
  }
}

void groundwater_model::flush_buffers() {
  if (is_active() == 0) return;
  for (std::size_t n = 1; n < tracers_.size(); ++n) {
    // Entry 0 has no table, since layers count from 1, hence the test for null.
    for (auto& s : tracers_[n].statistics)
      if (s) s->write_rows();
  }
  if (control_row_ >= 1 && control_point_) control_point_->write_rows();
}

void groundwater_model::release() {
  if (is_active() > 0) {
    // Buffered rows are written only if the model was initialized; in any case the object is then
    // destroyed and rows still in it are gone.
    if (control_point_ && is_initialized() != 0) control_point_->write_rows();
    control_point_.reset();
    for (int l = layer_count_; l >= 1; --l) {
      layer_state& s = layer(l);
      // Slots and layers are released in descending order. Within a slot the pool entry goes
      // before the matrix whose rows it points to.
      for (int slot = kSlotCount - 1; slot >= 0; --slot) {
        if (s.index[static_cast<std::size_t>(slot)] > 0) release_grid(s.index[static_cast<std::size_t>(slot)]);
        s.index[static_cast<std::size_t>(slot)] = 0;
        s.grids[static_cast<std::size_t>(slot)] = Matrix();
      }
    }
  }
  // Called for an inactive module as well, so that the base class can release what it holds.
  submodel::release();
}
