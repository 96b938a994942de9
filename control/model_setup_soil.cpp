// The soil steps of the staged set-up:
//   stage 4   "[soil_table]" (required) from the open control file into the
//             set-up's SoilTables; the base's soil_table points into it
//   stage 16  the soil-type grid ("soil_types") checked against the table
//             and rewritten to table positions (process 0 checks, then every
//             process gets its strip)
//   stage 17  TOPMODEL program: "available_soil_moisture",
//             "hydraulic_conductivity" and "fillable_porosity", each made
//             when the pool does not hold it, named after the soil-type
//             grid's file with ".intern.fk", ".intern.k" and ".intern.na",
//             and written once; a variable grid "available_soil_moisture"
//             that the run generates (read code other than 1) is filled
//             the same way and written by its own write code, so that a
//             warm start reads the root zone the roots left
//
// Codes: 17 a missing "[soil_table]", a count that is not an integer or the
// end of the file inside the table; 29/30 the table entries (parameters/
// soil_record.h); 32 a soil code missing from the table; 12 a full pool.
// The root depth of land-use layer 1 comes from the grid "root_depth1" (the
// land-use parameter grids), else from the land-use class of the cell in
// layer 1 at the start date; a run without land use has a root depth of 0.
#include <algorithm>

#include "control/model_setup.h"
#include "framework/agreed_step.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"

namespace {

double** zone_grid(grid_pool_entry* pool, DiagStream& log) {
  if (pool == nullptr || pool[1].grid == nullptr) {
    fatal(log, err::kGridNotFound, "the zone grid (pool entry 1) is not in memory; it is needed "
                                   "for the soil types");
  }
  return pool[1].grid;
}

}  // namespace

void model_setup::read_soil_table(int variant) {
  soil_table = nullptr;
  soil_tables_.clear();
  find_section("[soil_table]", true);
  try {
    soil_tables_.read(*log, control_file, variant);
  } catch (const TableSectionError& e) {
    ::fatal(*log, err::kControlFileEntry, "error in control file, section [soil_table]: ", e.what());
  }
  soil_table = soil_tables_.table();
}

// The soil grid at pool entry index over the rows this process holds, with
// the zone grid and the soil table.
soil_grid_view model_setup::soil_view(int index) {
  int first = 0;
  int last = 0;
  held_rows(first, last);
  return soil_grid_view{.soil = grid_pool[index].grid,
                        .zone = zone_grid(grid_pool, *log),
                        .first_row = first,
                        .last_row = last,
                        .ncols = ncols,
                        .nodata = nodata,
                        .table = soil_tables_.table(),
                        .count = soil_tables_.count()};
}

void model_setup::check_SOIL_Codes(int index) {
  if (index == 0) return;
  check_soil_codes_body(index);
}

void model_setup::check_soil_codes_body(int index) {
  const bool shared = size > 1 && comm::is_mpi();
  // Process 0 holds the whole grid; the others wait for their strips. A
  // failed check ends every process with its code instead of leaving them in
  // the scatter.
  run_agreed(shared, [&] {
    if (shared && rank != 0) return;
    check_and_replace_soil_codes(*log, soil_view(index), grid_pool[index].file_name,
                                 grid_pool[index].identifier);
  });
  MPIScatterGrid(index, nullptr);
  MPIExchangeHalo(index, nullptr);
}

root_depth_function model_setup::layer1_root_depth() {
  // The land-use grids keep the root depth of every layer up to date.
  if (const int index = find_grid("root_depth1", false); index > 0) {
    double** grid = grid_pool[index].grid;
    return [grid](int r, int c) { return grid[r][c]; };
  }
  // Without them: the course of the cell's land-use class at the start date.
  double** layer = get_landuse_layer(1);
  if (layer != nullptr && landuse_table != nullptr) {
    const int count = landuse_table[0].get_code();
    double** elevation = grid_pool[2].grid;
    const LanduseRecord* table = landuse_table;
    const time_stamp start = start_time;
    const double missing = nodata;
    DiagStream* diag = log;
    return [=](int r, int c) {
      const double position = layer[r][c];
      if (!(position >= 1 && position < count + 1.0)) return missing;
      const double depth = table[static_cast<int>(position)].root_depth_at(
          *diag, static_cast<int>(start.day), static_cast<int>(start.month),
          static_cast<int>(start.year), 1, r, c, elevation != nullptr ? elevation[r][c] : 0.0);
      return std::max(depth, 0.01);
    };
  }
  // A run without land use has no vegetation and so no root zone.
  *log << "WARNING: the run has no land use (neither \"root_depth1\" nor a land-use grid): "
          "the root depth of land-use layer 1 is taken as 0, so available_soil_moisture is 0"
       << DiagStream::kEndEntry;
  return [](int, int) { return 0.0; };
}

void model_setup::make_nFK_kWert_and_Na() {
  const int soil_index = find_grid("soil_types", false);
  if (soil_index == 0) return;
  const soil_grid_view view = soil_view(soil_index);
  struct derived {
    const char* identifier;
    const char* suffix;
    soil_parameter which;
  };
  static constexpr derived kGrids[] = {
      {"available_soil_moisture", ".intern.fk", soil_parameter::available_soil_moisture},
      {"hydraulic_conductivity", ".intern.k", soil_parameter::hydraulic_conductivity},
      {"fillable_porosity", ".intern.na", soil_parameter::fillable_porosity}};
  // Pool entry index is a variable grid generated, not read from its file.
  auto generated_variable_grid = [&](int index) {
    for (std::size_t j = 0; j < variable_grid_indices.size(); ++j) {
      if (variable_grid_indices[j] != index) continue;
      const std::size_t code = j + 1;
      return code < variable_read_codes.size() && variable_read_codes[code] != 1;
    }
    return false;
  };
  for (const derived& d : kGrids) {
    const int given = find_grid(d.identifier, false);
    if (given > 0) {
      // The root-zone capacity changes with the roots during a run: as a
      // variable grid that the run generates (read code other than 1) it
      // is filled here, and its write code writes it for a later run,
      // which reads it back (read code 1) and uses it unchanged.
      if (d.which == soil_parameter::available_soil_moisture && generated_variable_grid(given)) {
        fill_soil_parameter_grid(d.which, grid_pool[given].grid, view, layer1_root_depth());
      }
      continue;  // given: used unchanged
    }
    root_depth_function depth;
    if (d.which == soil_parameter::available_soil_moisture) depth = layer1_root_depth();
    const int index = lowest_free_pool_index(grid_pool);
    if (index >= grid_pool_table::kFullIndex) {
      ::fatal(*log, err::kPoolFull, "no free grid found in memeory (at position ", index, ")");
    }
    Matrix& storage = setup_grids[index];
    storage = matrix(view.first_row, view.last_row, 1, ncols, nrows);
    double** grid = storage.rows();
    register_grid({.index = index,
                   .identifier = d.identifier,
                   .file_name = soil_grid_file_name(grid_pool[soil_index].file_name, d.suffix),
                   .grid = grid,
                   .first_row = view.first_row,
                   .last_row = view.last_row});
    ++grid_count;  // the set-up's grids: entries 3 to grid_count + 2
    fill_soil_parameter_grid(d.which, grid, view, depth);
    // Written once, now.
    grid_pool[index].write_mode = write_code::kEveryCall;
    output_grid(index, 1, false);
    grid_pool[index].write_mode = write_code::kNotWritten;
  }
}
