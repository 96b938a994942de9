// Spin-up settings and hydrologic response units.
//
// "[SpinUp]" (optional, positional): switch (0 off, 1 repeat the input
// period, other values build the units without repeating), temperature
// pre-spin-up switch, repetition count, the number of defining grids, then
// one line per defining grid: identifier, class width, method ("sqrt"
// classifies the square roots of the values).
//
// Registers "HydrologicResponseUnits" (unit of every classified cell) and
// "MasterHydrologicResponseUnits" (unit number at the cell where each unit
// was first met) with write code 0. Without defining grids the standard grid
// "HydrologicResponseUnits" supplies the units.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "control/defaultini.h"
#include "framework/decomposition_types.h"
#include "framework/grid_pool.h"

namespace {
// Classes 0 to 9999 fit the four digits that format_class pads to, which gives the 10'000 classes
// named in the error message.
constexpr int kClassLimit = 9999;

// Builds one part of a unit key: class 12 becomes "0012'". The closing apostrophe separates the
// parts, so classes 3 and 12 from two grids join to "0003'0012'".
std::string format_class(double cls) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04.0lf'", cls);
  return buf;
}

// The precision is zero, so the value is rounded to a whole number: 6.9 and 7.2 both give "7" and
// therefore share a unit.
std::string format_unit_value(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%0.lf", value);
  return buf;
}
}  // namespace

// With a region grid, a cell belongs to the process whose rank equals the cell's value. Without
// one, process 0 owns every cell and the others none. The const_cast is needed because find_grid
// is called on a non-const object.
bool defaultini::cell_is_own(int row, int col) const {
  const int regions = const_cast<defaultini*>(this)->find_grid("MPIRegions", false);
  if (regions == 0) return rank == 0;
  return grid_pool[regions].grid[row][col] == rank;
}

void defaultini::init_spinup(int& spinup_switch, int& prespinup_switch, int& repetitions,
                             HruList& hru_list) {
  *log << "DEBUG: Creating HRUs" << "[end-entry]";
  // Resetting the outputs before anything can return means that a missing section leaves the
  // switches at zero and the unit list empty.
  hru_list = HruList{};
  spinup_switch = 0;
  prespinup_switch = 0;
  repetitions = 0;

  // Process 0 covers every row; the others their strip with one halo row on
  // each side.
  std::int64_t first = 1;
  std::int64_t last = nrows;
  if (rank != 0) {
    // The halo row is left out at the edge of the grid: a strip of rows 1 to 40 out of 100 covers
    // 1 to 41, and a strip of rows 41 to 70 covers 40 to 71.
    first = first_row > 1 ? first_row - 1 : first_row;
    last = last_row < nrows ? last_row + 1 : last_row;
  }

  if (!control_file.open(control_file_name)) {
    *log << "FATAL: Error opening " << control_file_name << "[end-entry]";
    throw 28;
  }
  if (!find_section("[SpinUp]", false)) {
    control_file.close();
    return;
  }
  read_value(spinup_switch, "SpinUp-switch not found");
  // With the switch at 0 reading stops here, so the remaining values of the section may be absent.
  if (spinup_switch == 0) {
    control_file.close();
    return;
  }
  int grid_count = 0;
  read_value(prespinup_switch, "doTemperaturePreSpinUp not found");
  read_value(repetitions, "repeatCnt not found");
  read_value(grid_count, "numGrids not found");

  // Both branches must leave hru_grid_index_ and hru_master_index_ set, since the two grids are
  // written through them at the end.
  if (grid_count > 0) {
    std::vector<int> indices;
    std::vector<double> widths;
    std::vector<bool> use_sqrt;
    std::vector<std::string> identifiers;
    for (int k = 0; k < grid_count; ++k) {
      std::string identifier;
      double width = 0;
      std::string method;
      if (!control_file.scan(identifier) || !control_file.scan(width) ||
          !control_file.scan(method)) {
        report_unreadable_value(control_file, " error reading HRU defintions ");
      }
      control_file.rest_of_line();
      // Written as a negation so that NaN is rejected along with zero and negative widths; the
      // width is a divisor in classify_hru_cells.
      if (!(width > 0)) report_unreadable_value(control_file, " error reading HRU defintions ");
      indices.push_back(get_grid_of_three(identifier, "[" + identifier + "]", identifier));
      widths.push_back(width);
      use_sqrt.push_back(method.find("sqrt") != std::string::npos);
      identifiers.push_back(identifier);
    }

    // Both matrices are members because the pool entries are registered with their row pointers.
    // Register them before classifying, which fills the cells through those same rows, and keep
    // them alive while the entries are in use.
    hru_grid_ = matrix(first, last, 1, ncols, nrows);
    hru_grid_index_ = free_grid_index();
    register_grid(hru_grid_index_, "All_HydrologicResponseUnits", hru_grid_.rows(), nullptr, 1,
                  "HydrologicResponseUnits", 0, first, last);
    hru_master_grid_ = matrix(first, last, 1, ncols, nrows);
    hru_master_index_ = free_grid_index();
    register_grid(hru_master_index_, "Master_HydrologicResponseUnits", hru_master_grid_.rows(),
                  nullptr, 1, "MasterHydrologicResponseUnits", 0, first, last);

    classify_hru_cells(indices, widths, use_sqrt, identifiers, first, last, hru_list);
    if (!control_file.close()) {
      *log << "FATAL: error closing " << control_file_name << "[end-entry]";
      throw 11;
    }
  } else {
    if (!control_file.close()) {
      *log << "FATAL: error closing " << control_file_name << "[end-entry]";
      throw 11;
    }
    // Here the units come from an existing grid, so only the master grid has to be allocated.
    // Index 0 means that no such grid was found.
    hru_grid_index_ = find_grid("HydrologicResponseUnits", false);
    if (hru_grid_index_ == 0) {
      *log << "FATAL: standard grid with identifier " << "HydrologicResponseUnits"
           << " not found (Hydrologic Respond Units, HRU; used for SpinUp mode)" << "[end-entry]";
      throw 1030;
    }
    hru_master_grid_ = matrix(first, last, 1, ncols, nrows);
    hru_master_index_ = free_grid_index();
    register_grid(hru_master_index_, "MasterHydrologicResponseUnits", hru_master_grid_.rows(),
                  nullptr, 1, "MasterHydrologicResponseUnits", 0, first, last);
    number_hru_grid_units(grid_pool[hru_grid_index_].grid, first_row, last_row, hru_list);
  }

  write_hru_grid(hru_grid_index_);
  write_hru_grid(hru_master_index_);
}

// Joins the classes of a cell over the defining grids into a text key and lets the list turn equal
// keys into the same unit number. The vectors run in parallel, one entry per defining grid, and
// must not be empty because the first grid is read up front.
void defaultini::classify_hru_cells(const std::vector<int>& grid_indices,
                                    const std::vector<double>& class_widths,
                                    const std::vector<bool>& use_sqrt,
                                    const std::vector<std::string>& identifiers,
                                    std::int64_t first, std::int64_t last, HruList& hru_list) {
  double** zones = grid_pool[1].grid;
  double** units = hru_grid_.rows();
  double** masters = hru_master_grid_.rows();
  double** first_grid = grid_pool[grid_indices.front()].grid;
  for (std::int64_t r = first; r <= last; ++r) {
    const row_extent& extent = row_extents[r];
    // The test on c also skips the row at once when its first column is below 1.
    for (int c = extent.first_col; c >= 1 && c <= extent.last_col; ++c) {
      // Both cells are set to nodata before the checks, so skipped cells and cells that don't
      // found a unit keep that value.
      units[r][c] = nodata;
      masters[r][c] = nodata;
      if (first_grid[r][c] == nodata || zones[r][c] == nodata ||
          !cell_is_own(static_cast<int>(r), c)) {
        continue;
      }
      std::string key;
      for (std::size_t k = 0; k < grid_indices.size(); ++k) {
        double value = grid_pool[grid_indices[k]].grid[r][c];
        // A gap in a later grid ends the key early without excluding the cell: "0003'" is then a
        // different unit from "0003'0012'".
        if (value == nodata) break;
        // The absolute value keeps the root of a negative number from becoming NaN; as a result -9
        // and 9 both give 3.
        if (use_sqrt[k]) value = std::sqrt(std::fabs(value));
        // With width 10, a value of 37 falls into class 3. With "sqrt" and width 5, a value of 400
        // becomes 20 and falls into class 4.
        const double cls = std::floor(value / class_widths[k]);
        if (cls > kClassLimit) {
          *log << "FATAL: Creating HRUs resulted in a re-classify result of " << cls << " for grid "
               << identifiers[k] << " at row=" << static_cast<int>(r) << " and col=" << c
               << ". Only 10'000 Classes are allowed for each grid. Choose a larger class width "
                  "or use lg2 spacing to reduce the amount of HRUs."
               << "[end-entry]";
          throw 1031;
        }
        key += format_class(cls);
      }
      bool created = false;
      // Cells are visited row by row from the lowest column, which decides where a unit is first
      // met and so which cell carries its number in the master grid.
      const std::int64_t number = hru_list.unit_for(key, static_cast<int>(r), c, &created);
      units[r][c] = static_cast<double>(number);
      if (created) masters[r][c] = static_cast<double>(number);
    }
  }
}

// Replaces the values of the supplied grid in place by unit numbers, so the original values are
// gone afterwards. Numbers follow the order in which rounded values first appear: 7, 7, 3 yields
// two units, with 3 numbered after 7.
void defaultini::number_hru_grid_units(double** hru_grid, std::int64_t first, std::int64_t last,
                                       HruList& hru_list) {
  double** masters = hru_master_grid_.rows();
  for (std::int64_t r = first; r <= last; ++r) {
    const row_extent& extent = row_extents[r];
    for (int c = extent.first_col; c >= 1 && c <= extent.last_col; ++c) {
      masters[r][c] = nodata;
      bool created = false;
      const std::int64_t number =
          hru_list.unit_for(format_unit_value(hru_grid[r][c]), static_cast<int>(r), c, &created);
      // The key has to be formed from the old value before this assignment overwrites it.
      hru_grid[r][c] = static_cast<double>(number);
      if (created) masters[r][c] = static_cast<double>(number);
    }
  }
}

// Each process writes its own copy under a name ending in its rank, such as "_003" for rank 3,
// which keeps processes from writing to the same file. Process 0 also writes its copy under the
// plain name.
void defaultini::write_hru_grid(int index) {
  grid_pool_entry& entry = grid_pool[index];
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "_%03d", rank);
  write_grid_partial(entry.file_name + suffix, entry.grid, WriteAsciiGrids, WriteDoubleGrids,
                     WriteNetcdfGrids);
  if (rank == 0) {
    write_grid_partial(entry.file_name, entry.grid, WriteAsciiGrids, WriteDoubleGrids,
                       WriteNetcdfGrids);
  }
}
