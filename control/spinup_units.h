// Spin-up settings and the hydrologic response units of a run.
//
// Reads "[SpinUp]" from the control file of the context and builds the unit
// list and the grids "HydrologicResponseUnits" (unit of every cell) and
// "MasterHydrologicResponseUnits" (unit number at the cell where each unit
// was first met), registered in the grid pool with write code 0 and owned
// here for the rest of the run. The set-up object owns one of these and
// adds the registered grids to its grid count.
//
// Errors: 28 control file not opened, 11 not closed, 17 a value not
// readable, 33 a defining grid not in the pool, 12 no free pool entry, 1031
// a class above 9999, 1030 no grid "HydrologicResponseUnits" without
// defining grids.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/hru_list.h"
#include "framework/modelobject.h"
#include "framework/module_context.h"

class spinup_units : public modelobject {
 public:

  // Uses from the context: the log, the control file, the grid pool, the
  // geometry with this process's strip and the row extents, the halo lists
  // and the output flags and directories.
  explicit spinup_units(const ModuleContext& context);

  // Reads "[SpinUp]" and builds the units and their grids; all four are
  // out-values. Collective with several processes.
  void init_spinup(int& spinup_switch, int& prespinup_switch, int& repetitions,
                   HruList& hru_list);
  // Pool entries registered by init_spinup (0, 1 or 2).
  int registered_grid_count() const { return registered_grids_; }

 private:
  struct defining_grid {
    std::string identifier;
    int index = 0;
    double class_width = 0;
    bool use_sqrt = false;
  };
  std::vector<defining_grid> read_defining_grids(int count);
  // Lowest free pool index; none: FATAL with what names the grid, code 12.
  int take_free_index(const char* what);
  void close_or_fail();
  void classify_cells(const std::vector<defining_grid>& grids, std::int64_t first,
                      std::int64_t last, HruList& hru_list);
  void number_grid_units(double** unit_grid, HruList& hru_list);
  // Makes the unit numbers agree over all processes (renumbers the list and
  // both grids); per list entry: this process holds the unit's first cell.
  std::vector<bool> agree_numbers(std::int64_t first, std::int64_t last, HruList& hru_list);
  void write_grids(const HruList& hru_list, const std::vector<bool>& first_in_model);
  Matrix grid_for_writing(int index, double** grid);
  Matrix nodata_matrix(std::int64_t first, std::int64_t last);
  double** cell_owners();
  bool cell_is_own(double** owners, int row, int col) const;
  // The cells of rows first..last that "MPIRegions" gives this process (all
  // cells of the row extents before the decomposition).
  owned_cells own_cells(std::int64_t first, std::int64_t last);
  // Per column of the row's extent: true where the cell's units are handled
  // here. A cell outside the zone grid goes with the nearest model cell to
  // its left in the row (to its right at the start of the row).
  std::vector<bool> handled_columns(double** owners, int row) const;

  Matrix unit_grid_;    // "HydrologicResponseUnits" made from defining grids
  Matrix master_grid_;  // "MasterHydrologicResponseUnits"
  int unit_index_ = 0;
  int master_index_ = 0;
  int registered_grids_ = 0;
};
