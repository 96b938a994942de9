// Statistics of standard grids: a standard grid with a "statfile" gets a
// zone statistics table over the zones of the zone grid; every step adds the
// grid's values per zone and the table writes its rows.
//
// In runs with several processes every cell is added once, by the process
// that owns it ("MPIRegions"); the tables sum the processes' records.
#include "control/model_setup.h"

#include <span>

#include "framework/diag_stream.h"
#include "framework/zone_statistics.h"
#include "services/zone_row_sums.h"

void model_setup::init_grid_statistics() {
  const int regions = find_grid("MPIRegions", false);
  statistics_owner_grid = regions > 0 ? grid_pool[regions].grid : nullptr;
  const bool minute_flag = step_minutes >= 1 && step_minutes <= 59;
  const int weights = find_grid("RelCellArea", false);
  double** cell_weights = weights > 0 ? grid_pool[weights].grid : nullptr;
  for (int index = 2; index <= standard_grid_count + 2; ++index) {
    grid_pool_entry& e = grid_pool[index];
    if (e.stat_file.empty()) continue;
    e.stat_zone_grid = grid_pool[1].grid;
    e.stat_zone_index = zone_ranks;
    if (zone_records == nullptr) memory_error(1);
    e.stat_records.assign(static_cast<std::size_t>(zone_count) + 1, zone_stat_record{});
    for (int k = 0; k <= zone_count; ++k) {
      zone_stat_record& s = e.stat_records[static_cast<std::size_t>(k)];
      s.zone_code = zone_records[k].zone_code;
      s.area_share = zone_records[k].area_share;
      s.effective_weight = zone_records[k].effective_weight;
    }
    int error_code = 0;
    std::string file_name = e.stat_file;
    e.stat_table.reset(new zone_statistics(
        error_code, *log, registry, registry_capacity, cell_weights, nrows, ncols,
        e.stat_records.data(), zone_count, e.stat_code, 5, file_name, default_output_directory,
        output_list_count, output_list_codes, minute_flag));
    if (error_code != 0) throw error_code;
    e.stat_table->write_header(e.identifier, "(default)", registry, registry_capacity);
  }
}

void model_setup::reset_grid_statistics() {
  for (int index = 2; index <= standard_grid_count + 2; ++index) {
    if (grid_pool[index].stat_table) grid_pool[index].stat_table->reset_step();
  }
}

void model_setup::accumulate_grid_statistics() {
  zone_row_sums sums;
  for (int index = 2; index <= standard_grid_count + 2; ++index) {
    grid_pool_entry& e = grid_pool[index];
    if (!e.stat_table || e.grid == nullptr || e.stat_zone_grid == nullptr) continue;
    double** zones = e.stat_zone_grid;
    // The cells with a statistics zone that this process counts.
    const owned_cells cells(first_row, last_row, nrows, ncols, row_extents, zones,
                            statistics_owner_grid, rank, nodata);
    // Row sums on many threads, then into the table: the same for any
    // thread count.
    zone_statistics* const table = e.stat_table.get();
    sums.start(cells.first_row(), cells.last_row(), std::span(&table, 1));
    if (!sums.any_on()) continue;
    cells.parallel_for_each([&](int r, int c) {
      const int code = static_cast<int>(zones[r][c]);
      if (code < 0 || code > highest_zone_code) return;
      sums.add(r, c, e.stat_zone_index[code], 0, e.grid[r][c]);
    });
    sums.add_to_tables();
  }
}

bool model_setup::write_grid_statistics(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                       std::int64_t month, std::int64_t year) {
  bool any = false;
  for (int index = 2; index <= standard_grid_count + 2; ++index) {
    if (!grid_pool[index].stat_table) continue;
    grid_pool[index].stat_table->end_step(year, month, day, hour, minute, 1);
    any = true;
  }
  return any;
}

void model_setup::flush_buffers() {
  for (int index = 2; index <= standard_grid_count + 2; ++index) {
    if (grid_pool[index].stat_table) grid_pool[index].stat_table->write_rows();
  }
}
