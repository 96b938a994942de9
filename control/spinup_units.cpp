// Spin-up settings and hydrologic response units.
//
// "[SpinUp]" (optional, positional): switch (0 off, 1 repeat the input
// period, other values build the units without repeating), temperature
// pre-spin-up switch, repetition count, the number of defining grids, then
// one line per defining grid: identifier, class width, method ("sqrt"
// classifies the square roots of the values).
//
// With defining grids, a cell of the model is classified by the classes of
// those grids and the units are registered as "All_HydrologicResponseUnits"
// and "Master_HydrologicResponseUnits". Without defining grids the standard
// grid "HydrologicResponseUnits" supplies the units: every cell of a row's
// extent is keyed by its value (nodata too) and the grid's values are
// replaced by unit numbers; the master grid is "MasterHydrologicResponseUnits".
//
// With several processes each process classifies the cells it owns
// ("MPIRegions"). The unit numbers are then agreed over all processes in the
// order of the cells (row-major, as one process numbers them), so that a
// number means the same unit everywhere and the written grids do not depend
// on the number of processes. Every process keeps in its list the units of
// its own cells, each with a master cell of its own (the first of its cells
// with that unit); the written master grid marks the first cell of each unit
// in the whole model.
#include "control/spinup_units.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/decomposition_types.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/owned_cells.h"

namespace {
constexpr int kClassLimit = 9999;

std::string format_class(double cls) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04.0lf'", cls);
  return buf;
}

std::string format_unit_value(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%0.lf", value);
  return buf;
}
}  // namespace

spinup_units::spinup_units(const ModuleContext& context) : modelobject(context) {
  adopt_run_settings(context);
  set_module_name("defaults");
}

double** spinup_units::cell_owners() {
  find_decomposition_grids();
  return mpi_regions_grid;
}

bool spinup_units::cell_is_own(double** owners, int row, int col) const {
  if (owners == nullptr) return rank == 0;
  return owners[row] != nullptr && owners[row][col] == rank;
}

std::vector<bool> spinup_units::handled_columns(double** owners, int row) const {
  const row_extent& extent = row_extents[row];
  std::vector<bool> handled(static_cast<std::size_t>(ncols) + 1, false);
  if (extent.first_col < 1) return handled;
  const int last = std::min(extent.last_col, ncols);
  if (owners == nullptr || owners[row] == nullptr) {
    if (owners == nullptr && rank == 0) {
      for (int c = extent.first_col; c <= last; ++c) handled[static_cast<std::size_t>(c)] = true;
    }
    return handled;
  }
  const double* own = owners[row];
  double owner = nodata;
  for (int c = extent.first_col; c <= last && owner == nodata; ++c) owner = own[c];
  for (int c = extent.first_col; c <= last; ++c) {
    if (own[c] != nodata) owner = own[c];
    handled[static_cast<std::size_t>(c)] = owner == rank;
  }
  return handled;
}

int spinup_units::take_free_index(const char* what) {
  const int index = lowest_free_pool_index(grid_pool);
  if (index >= grid_pool_table::kFullIndex) {
    ::fatal(*log, err::kPoolFull, "when trying to create ", what,
          ": no free grid found in memory (max position ", grid_pool_table::kFullIndex, ")");
  }
  return index;
}

void spinup_units::close_or_fail() {
  if (!control_file.close()) {
    ::fatal(*log, err::kControlFileClose, "error closing ", control_file_name);
  }
}

std::vector<spinup_units::defining_grid> spinup_units::read_defining_grids(int count) {
  std::vector<defining_grid> grids;
  for (int k = 0; k < count; ++k) {
    defining_grid g;
    std::string method;
    if (!control_file.scan(g.identifier) || !control_file.scan(g.class_width) ||
        !control_file.scan(method)) {
      report_unreadable_value(control_file, " error reading HRU defintions ");
    }
    control_file.rest_of_line();
    if (!(g.class_width > 0)) report_unreadable_value(control_file, " error reading HRU defintions ");
    g.index = get_grid_of_three(g.identifier, "[" + g.identifier + "]", g.identifier);
    g.use_sqrt = method.find("sqrt") != std::string::npos;
    grids.push_back(g);
  }
  return grids;
}

owned_cells spinup_units::own_cells(std::int64_t first, std::int64_t last) {
  return owned_cells(first, last, nrows, ncols, row_extents, nullptr, cell_owners(), rank, nodata);
}

void spinup_units::init_spinup(int& spinup_switch, int& prespinup_switch, int& repetitions,
                               HruList& hru_list) {
  *log << "DEBUG: Creating HRUs" << DiagStream::kEndEntry;
  hru_list = HruList{};
  spinup_switch = 0;
  prespinup_switch = 0;
  repetitions = 0;

  // Process 0 covers every row; the others their strip with one halo row on
  // each side.
  std::int64_t first = 1;
  std::int64_t last = nrows;
  if (rank != 0) {
    first = first_row > 1 ? first_row - 1 : first_row;
    last = last_row < nrows ? last_row + 1 : last_row;
  }

  if (!control_file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "Error opening ", control_file_name);
  }
  if (!find_section("[SpinUp]", false)) {
    control_file.close();
    return;
  }
  read_value(spinup_switch, "SpinUp-switch not found");
  if (spinup_switch == 0) {
    control_file.close();
    return;
  }
  int grid_count = 0;
  read_value(prespinup_switch, "doTemperaturePreSpinUp not found");
  read_value(repetitions, "repeatCnt not found");
  read_value(grid_count, "numGrids not found");

  if (grid_count > 0) {
    const std::vector<defining_grid> grids = read_defining_grids(grid_count);
    unit_grid_ = nodata_matrix(first, last);
    unit_index_ = take_free_index("HRU grid");
    register_grid({.index = unit_index_, .identifier = "HydrologicResponseUnits",
                   .file_name = "All_HydrologicResponseUnits", .grid = unit_grid_.rows(),
                   .first_row = first, .last_row = last});
    ++registered_grids_;
    master_grid_ = nodata_matrix(first, last);
    master_index_ = take_free_index("HRU grid");
    register_grid({.index = master_index_, .identifier = "MasterHydrologicResponseUnits",
                   .file_name = "Master_HydrologicResponseUnits", .grid = master_grid_.rows(),
                   .first_row = first, .last_row = last});
    ++registered_grids_;
    classify_cells(grids, first, last, hru_list);
    close_or_fail();
  } else {
    close_or_fail();
    unit_index_ = find_grid("HydrologicResponseUnits", false);
    if (unit_index_ == 0) {
      ::fatal(*log, err::kSpinupUnitGrid, "standard grid with identifier ", "HydrologicResponseUnits",
            " not found (Hydrologic Respond Units, HRU; used for SpinUp mode)");
    }
    master_grid_ = nodata_matrix(first, last);
    master_index_ = take_free_index("HRUMaster grid");
    register_grid({.index = master_index_, .identifier = "MasterHydrologicResponseUnits",
                   .file_name = "MasterHydrologicResponseUnits", .grid = master_grid_.rows(),
                   .first_row = first, .last_row = last});
    ++registered_grids_;
    number_grid_units(grid_pool[unit_index_].grid, hru_list);
  }

  const std::vector<bool> first_in_model = agree_numbers(first, last, hru_list);
  write_grids(hru_list, first_in_model);
}

Matrix spinup_units::nodata_matrix(std::int64_t first, std::int64_t last) {
  Matrix m = matrix(first, last, 1, ncols, nrows);
  for (std::int64_t r = first; r <= last; ++r) std::fill_n(m[r], ncols + 1, nodata);
  return m;
}

std::vector<bool> spinup_units::agree_numbers(std::int64_t first, std::int64_t last,
                                              HruList& hru_list) {
  // Keys in the order this process met them (its cells in row-major order).
  std::vector<std::string> keys;
  keys.reserve(hru_list.units.size());
  for (std::size_t i = 1; i < hru_list.units.size(); ++i) keys.push_back(hru_list.units[i].key);
  std::vector<bool> first_here;
  const std::vector<std::int64_t> agreed = MPIAgreeKeyNumbers(keys, &first_here);

  // local number -> agreed number
  std::vector<double> renumber(hru_list.units.size(), nodata);
  for (std::size_t i = 1; i < hru_list.units.size(); ++i) {
    renumber[i] = static_cast<double>(agreed[i - 1]);
  }
  auto renumbered = [&](double local) {
    const auto i = static_cast<std::size_t>(local);
    return local >= 1 && i < renumber.size() ? renumber[i] : local;
  };
  double** units = grid_pool[unit_index_].grid;
  double** masters = grid_pool[master_index_].grid;
  double** owners = cell_owners();
  for (std::int64_t r = first; r <= last; ++r) {
    const std::vector<bool> handled = handled_columns(owners, static_cast<int>(r));
    for (int c = 1; c <= ncols; ++c) {
      if (!handled[static_cast<std::size_t>(c)]) continue;
      if (units[r][c] != nodata) units[r][c] = renumbered(units[r][c]);
      if (masters[r][c] != nodata) masters[r][c] = renumbered(masters[r][c]);
    }
  }

  // The list holds this process's units in the order of their numbers.
  std::vector<hydrologic_response_unit> local(hru_list.units.begin() + 1, hru_list.units.end());
  std::vector<bool> first_in_model(local.size() + 1, false);
  for (std::size_t i = 0; i < local.size(); ++i) local[i].number = agreed[i];
  std::vector<std::size_t> order(local.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return local[a].number < local[b].number; });
  HruList sorted;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const hydrologic_response_unit& u = local[order[k]];
    sorted.units.push_back(u);
    sorted.number_of_key.emplace(u.key, u.number);
    first_in_model[k + 1] = first_here[order[k]];
  }
  hru_list = std::move(sorted);

  // Cells of other processes next to the own ones get their agreed numbers.
  MPIExchangeHalo(unit_index_, units);
  return first_in_model;
}

Matrix spinup_units::grid_for_writing(int index, double** grid) {
  // What a gather over several processes gives: every cell from its owner,
  // cells of no process nodata.
  if (size > 1) return MPIGatherGridCopy(index, grid);
  Matrix whole = matrix(1, nrows, 0, ncols, nrows);
  double** owners = cell_owners();
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      const bool own = grid[r] != nullptr && cell_is_own(owners, r, c);
      whole[r][c] = own ? grid[r][c] : nodata;
    }
  }
  return whole;
}

void spinup_units::write_grids(const HruList& hru_list, const std::vector<bool>& first_in_model) {
  const grid_pool_entry& units = grid_pool[unit_index_];
  const grid_pool_entry& masters = grid_pool[master_index_];
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "_%03d", rank);
  // Each process's own view, its local master cells included.
  for (const grid_pool_entry* e : {&units, &masters}) {
    write_grid_partial(e->file_name + suffix, e->grid, WriteAsciiGrids, WriteDoubleGrids,
                       WriteNetcdfGrids);
  }

  // The model's master grid marks only the first cell of each unit in the
  // whole model; a process that is not the first to hold a unit leaves its
  // own master cell of that unit out.
  Matrix model_masters = matrix(masters.first_row, masters.last_row, 1, ncols, nrows);
  for (std::int64_t r = masters.first_row; r <= masters.last_row; ++r) {
    std::copy_n(masters.grid[r], ncols + 1, model_masters[r]);
  }
  for (std::size_t k = 1; k < hru_list.units.size(); ++k) {
    const hydrologic_response_unit& u = hru_list.units[k];
    if (!first_in_model[k]) model_masters[u.row][u.column] = nodata;
  }

  const Matrix whole_units = grid_for_writing(unit_index_, units.grid);
  const Matrix whole_masters = grid_for_writing(master_index_, model_masters.rows());
  if (rank != 0) return;
  write_grid_partial(units.file_name, whole_units.rows(), WriteAsciiGrids, WriteDoubleGrids,
                     WriteNetcdfGrids);
  write_grid_partial(masters.file_name, whole_masters.rows(), WriteAsciiGrids, WriteDoubleGrids,
                     WriteNetcdfGrids);
}

void spinup_units::classify_cells(const std::vector<defining_grid>& grids, std::int64_t first,
                                  std::int64_t last, HruList& hru_list) {
  double** zones = grid_pool[1].grid;
  double** units = unit_grid_.rows();
  double** masters = master_grid_.rows();
  double** first_grid = grid_pool[grids.front().index].grid;
  own_cells(first, last).for_each_cell([&](int r, int c, bool own) {
    units[r][c] = nodata;
    masters[r][c] = nodata;
    if (!own || first_grid[r][c] == nodata || zones[r][c] == nodata) return;
    std::string key;
    for (const defining_grid& g : grids) {
      double value = grid_pool[g.index].grid[r][c];
      if (value == nodata) break;
      if (g.use_sqrt) value = std::sqrt(std::fabs(value));
      const double cls = std::floor(value / g.class_width);
      if (cls > kClassLimit) {
        ::fatal(*log, err::kSpinupClasses, "Creating HRUs resulted in a re-classify result of ", cls,
              " for grid ", g.identifier, " at row=", r, " and col=", c,
              ". Only 10'000 Classes are allowed for each grid. Choose a larger class width "
              "or use lg2 spacing to reduce the amount of HRUs.");
      }
      key += format_class(cls);
    }
    bool created = false;
    const std::int64_t number = hru_list.unit_for(key, r, c, &created);
    units[r][c] = static_cast<double>(number);
    if (created) masters[r][c] = static_cast<double>(number);
  });
}

void spinup_units::number_grid_units(double** unit_grid, HruList& hru_list) {
  double** masters = master_grid_.rows();
  double** owners = cell_owners();
  // Every cell of the rows' extents is keyed by its value, cells outside the
  // zone grid too; with several processes each cell is numbered once, by
  // the process that handles it.
  for (int r = first_row; r <= last_row; ++r) {
    const std::vector<bool> handled = handled_columns(owners, r);
    const row_extent& extent = row_extents[r];
    for (int c = extent.first_col; c >= 1 && c <= extent.last_col; ++c) {
      masters[r][c] = nodata;
      if (!handled[static_cast<std::size_t>(c)]) continue;
      bool created = false;
      const std::int64_t number =
          hru_list.unit_for(format_unit_value(unit_grid[r][c]), r, c, &created);
      unit_grid[r][c] = static_cast<double>(number);
      if (created) masters[r][c] = static_cast<double>(number);
    }
  }
}
