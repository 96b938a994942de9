// The zone grid of the set-up: its header, which fixes the model geometry
// (a header value or a grid corner that is not finite is refused, 22), the
// base grids read in stage 6, the ranking of the zone codes with their
// area shares and row extents, and the highest elevation of the model. A
// nodata elevation inside the basin is refused (25): the terrain grid has
// no fill code; so is an elevation that is not finite or lies outside
// -1000 .. 10000 m (25, naming the first cells and their values as they
// are). The land-use records learn the terrain grid's name, which they give
// when an elevation moves a fix point of their course out of the year.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "control/model_setup.h"
#include "framework/agreed_step.h"
#include "framework/build_variant.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_file_io.h"
#include "framework/printf_string.h"
#include "framework/storage_content_file.h"

namespace {

constexpr int kHeaderOpenError = 21;
// The elevations a terrain grid may hold, in metres.
constexpr double kLowestElevation = -1000;
constexpr double kHighestElevation = 10000;
constexpr int kHeaderFormatError = 22;
constexpr int kHeaderCloseError = 23;

struct file_closer {
  void operator()(std::FILE* f) const noexcept {
    if (f != nullptr) std::fclose(f);
  }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// The model grid is placed by the zone grid's header: a value, or a corner
// of the grid it gives, that is not a finite number places it nowhere.
void refuse_header_not_finite(DiagStream& diag, const std::string& path, const std::string* keys,
                              const double* header) {
  const std::string reason = header_not_finite(keys, header);
  if (reason.empty()) return;
  diag << "FATAL: error reading " << path << ": " << reason << DiagStream::kEndEntry;
  throw kHeaderFormatError;
}

}  // namespace

// ---------------------------------------------------------------------------
// Zone-grid header

void model_setup::read_zone_grid_header(int& columns, int& rows, double& x, double& y,
                                       double& cell_size, double& nodata_value) {
  DiagStream& diag = *log;
  std::string path = grid_pool[1].file_name;
  prefix_path(initial_state_directory, path);

  file_handle file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    diag << "FATAL: error opening " << path << DiagStream::kEndEntry;
    throw kHeaderOpenError;
  }
  zone_grid_header.fill(0);
  char signature[4] = {0, 0, 0, 0};
  const std::size_t got = std::fread(signature, 1, 4, file.get());
  const bool ascii = got == 4 && (std::memcmp(signature, "ncol", 4) == 0 ||
                                  std::memcmp(signature, "NCOL", 4) == 0);
  if (ascii) {
    std::rewind(file.get());
    // Key and value, as every grid reader reads them.
    number_scanner scanner(file.get(), 4096);
    std::string keys[7];
    for (int i = 1; i <= 6; ++i) {
      if (!scanner.next_word(keys[i]) ||
          !scanner.next_number(zone_grid_header[static_cast<std::size_t>(i)])) {
        diag << "FATAL: error reading " << path << DiagStream::kEndEntry;
        throw kHeaderFormatError;
      }
    }
    refuse_header_not_finite(diag, path, keys, zone_grid_header.data());
    // The geometry is that of every grid reader: a header giving the centre
    // of the south-west cell places the model grid by its corner.
    place_centre_header_at_corner(keys[3], keys[4], zone_grid_header.data());
  } else {
    std::rewind(file.get());
    double values[12] = {};
    const std::size_t doubles = std::fread(values, sizeof(double), 12, file.get());
    if (doubles == 12 && values[5] == -9999.0) {
      std::copy(values, values + 12, zone_grid_header.begin() + 1);
    } else {
      std::rewind(file.get());
      float floats[12] = {};
      const std::size_t first_six = std::fread(floats, sizeof(float), 6, file.get());
      if (first_six != 6 || floats[5] != -9999.0f) {
        diag << "FATAL: could not recognise file format (ascii, float or double) for " << path
             << DiagStream::kEndEntry;
        throw kHeaderFormatError;
      }
      std::rewind(file.get());
      for (int i = 1; i <= 12; ++i) {
        float v = 0;
        if (std::fread(&v, sizeof v, 1, file.get()) != 1) {
          diag << "FATAL: error reading double value #" << i << " from the header of " << path
               << DiagStream::kEndEntry;
          throw kHeaderFormatError;
        }
        zone_grid_header[static_cast<std::size_t>(i)] = v;
      }
    }
    refuse_header_not_finite(diag, path, nullptr, zone_grid_header.data());
  }
  // A header whose sizes are no positive numbers of cells cannot describe a
  // model grid; every later allocation and loop depends on them.
  const double c = std::floor(zone_grid_header[1]);
  const double r = std::floor(zone_grid_header[2]);
  if (!(c >= 1 && c <= 2147483647.0) || !(r >= 1 && r <= 2147483647.0) ||
      !(zone_grid_header[5] > 0)) {
    diag << "FATAL: error reading " << path
         << ": the number of columns and rows and the cell size must be greater than 0"
         << DiagStream::kEndEntry;
    throw kHeaderFormatError;
  }
  columns = static_cast<int>(c);
  rows = static_cast<int>(r);
  x = zone_grid_header[3];
  y = zone_grid_header[4];
  cell_size = zone_grid_header[5];
  nodata_value = zone_grid_header[6];
  if (std::fclose(file.release()) != 0) {
    diag << "FATAL: error closing grid " << path << DiagStream::kEndEntry;
    throw kHeaderCloseError;
  }
}

// ---------------------------------------------------------------------------
// Stage 6: geometry, base grids and the decomposition

void model_setup::read_base_grids() {
  for (int index : {1, 2}) {
    grid_pool[index].grid = nullptr;
    setup_grids.erase(index);
  }
  std::int32_t sizes[2] = {0, 0};
  double geometry[4] = {0, 0, 0, 0};
  run_agreed(size > 1, [&] {
    if (rank == 0) read_zone_grid_header(sizes[0], sizes[1], geometry[0], geometry[1], geometry[2],
                                         geometry[3]);
  });
  if (size > 1) {
    comm::broadcast(sizes, 2, 0);
    comm::broadcast(geometry, 4, 0);
  }
  ncols = sizes[0];
  nrows = sizes[1];
  xllcorner = geometry[0];
  yllcorner = geometry[1];
  cellsize = geometry[2];
  nodata = geometry[3];
  first_row = 1;
  last_row = nrows;

  run_agreed(size > 1, [&] {
    if (rank != 0) return;
    // The terrain grid's cells are checked by refuse_elevation_holes, which
    // names every kind of elevation no terrain has.
    auto read_base = [&](int index, bool neighbours) {
      grid_pool_entry& e = grid_pool[index];
      Matrix grid;
      read_grid(e.file_name, grid,
                {.verbose = true, .default_value = e.default_value, .neighbours = neighbours,
                 .keep_whole = true, .local = true, .halo = true,
                 .cells_checked_by_caller = index == 2});
      double** rows = grid.rows();
      setup_grids[index] = std::move(grid);
      const int code = index < static_cast<int>(grid_write_codes.size())
                           ? grid_write_codes[static_cast<std::size_t>(index)]
                           : 0;
      register_grid({.index = index, .identifier = e.identifier, .file_name = e.file_name,
                     .grid = rows, .write_code = code, .first_row = 1, .last_row = nrows});
    };
    read_base(1, false);
    read_base(2, true);
    refuse_elevation_holes(grid_header[6]);
    if (const int links = find_grid("river_links", true); links > 0) read_base(links, true);
  });
  name_terrain_in_landuse_table();
  decompose_domain();
}

void model_setup::name_terrain_in_landuse_table() {
  // A land-use course that an elevation shifts out of the year names the
  // grid the elevation comes from.
  if (landuse_table == nullptr) return;
  std::string path = grid_pool[2].file_name;
  prefix_path(initial_state_directory, path);
  for (int i = 0; i <= landuse_tables_.landuse_count(); ++i) {
    landuse_table[i].terrain_grid = path + " ([elevation_model])";
  }
}

void model_setup::refuse_elevation_holes(double file_nodata) const {
  // The terrain grid has no fill code: a nodata elevation inside the basin
  // would reach the altitude corrections as an elevation of nodata metres.
  // Elevations that no terrain has (not finite, or outside the range below)
  // would reach them too, and whole-number conversions that cannot hold
  // them.
  double** zones = grid_pool[1].grid;
  double** elevation = grid_pool[2].grid;
  if (zones == nullptr || elevation == nullptr) return;
  std::int64_t holes = 0;
  std::int64_t impossible = 0;
  std::string cells;
  std::string impossible_cells;
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (zones[r][c] == nodata) continue;
      const double z = elevation[r][c];
      const auto at = [r, c] { return "row " + std::to_string(r) + ", column " + std::to_string(c); };
      if (z == nodata || z == file_nodata || std::isnan(z)) {
        if (++holes <= 5) cells += (holes > 1 ? "; " : "") + at();
      } else if (!(z >= kLowestElevation && z <= kHighestElevation)) {
        if (++impossible <= 5) {
          // The value as it is, so that one just beyond a bound does
          // not read as the bound itself.
          impossible_cells +=
              (impossible > 1 ? "; " : "") + at() + ": " + storage_content::round_trip(z);
        }
      }
    }
  }
  if (holes == 0 && impossible == 0) return;
  std::string path = grid_pool[2].file_name;
  prefix_path(initial_state_directory, path);
  if (log != nullptr && holes > 0) {
    *log << "FATAL: the terrain grid " << path << " ([elevation_model]) holds "
         << "nodata in " << holes << " cells inside the basin (" << cells
         << (holes > 5 ? "; ..." : "")
         << "): it has no fill code, so every cell of the zone grid needs an elevation"
         << DiagStream::kEndEntry;
  } else if (log != nullptr) {
    *log << "FATAL: the terrain grid " << path << " ([elevation_model]) holds " << impossible
         << (impossible == 1 ? " elevation" : " elevations")
         << " inside the basin that no terrain has (" << impossible_cells
         << (impossible > 5 ? "; ..." : "") << "): an elevation must be a finite number of "
         << printf_string("%g", kLowestElevation) << " to " << printf_string("%g", kHighestElevation)
         << " m (a nodata value other than the grid's NODATA_value?)" << DiagStream::kEndEntry;
  }
  throw err::kHoleTooBig;
}

// ---------------------------------------------------------------------------
// Stage 7: the base grids on every process

void model_setup::distribute_base_grids() {
  // The MPI programs write the decomposition whatever their process count,
  // one process included; the shared-memory programs write none.
  run_agreed(size > 1, [&] {
    if (rank != 0 || !build_variant().mpi || mpi_regions_grid == nullptr) return;
    char region_name[32];
    std::snprintf(region_name, sizeof region_name, "MPIRegions_%d", 0);
    write_grid_partial(region_name, mpi_regions_grid, WriteAsciiGrids, WriteDoubleGrids,
                       WriteNetcdfGrids);
  });
  if (size <= 1) return;
  std::vector<int> indices = {1, 2};
  if (const int links = find_grid("river_links", true); links > 0) indices.push_back(links);
  if (rank != 0) {
    int r0 = 1;
    int r1 = nrows;
    held_rows(r0, r1);
    for (int index : indices) {
      Matrix grid = matrix(r0, r1, 1, ncols, nrows);
      for (int r = r0; r <= r1; ++r) std::fill_n(grid[r], ncols + 1, nodata);
      grid_pool_entry& e = grid_pool[index];
      double** rows = grid.rows();
      setup_grids[index] = std::move(grid);
      const int code = index < static_cast<int>(grid_write_codes.size())
                           ? grid_write_codes[static_cast<std::size_t>(index)]
                           : 0;
      register_grid({.index = index, .identifier = e.identifier, .file_name = e.file_name,
                     .grid = rows, .write_code = code, .first_row = r0, .last_row = r1});
    }
  }
  for (int index : indices) {
    MPIScatterGrid(index, grid_pool[index].grid);
    MPIExchangeHalo(index, grid_pool[index].grid);
  }
}

void model_setup::held_rows(int& first, int& last) const {
  if (rank == 0 || size <= 1) {
    first = 1;
    last = nrows;
    return;
  }
  first = first_row > 1 ? first_row - 1 : first_row;
  last = last_row < nrows ? last_row + 1 : last_row;
}

// ---------------------------------------------------------------------------
// Zone ranking

void model_setup::rank_zones(grid_pool_entry* pool, double** relative_cell_area, int& columns,
                            int& rows, double& nodata_value) {
  const std::size_t row_count = static_cast<std::size_t>(rows) + 1;
  run_agreed(size > 1, [&] {
    if (rank != 0) return;
    DiagStream& diag = *log;
    const std::string& zone_file = pool[1].file_name;
    double** zones = pool[1].grid;
    diag << "ranking zones from " << zone_file << " for " << name << DiagStream::kEndEntry;

    std::vector<int> index(static_cast<std::size_t>(kHighestZoneCode) + 1, 0);
    std::vector<zone_stat_record> records(1);
    std::vector<row_extent> extents(row_count, row_extent{0, 0});
    int count = 0;
    int highest = 0;
    for (int r = 1; r <= rows; ++r) {
      row_extent& extent = extents[static_cast<std::size_t>(r)];
      extent = row_extent{0, -1};
      for (int c = 1; c <= columns; ++c) {
        const double v = zones[r][c];
        if (v == nodata_value) continue;
        if (extent.first_col == 0) extent.first_col = c;
        extent.last_col = c;
        const int code = zone_code_of(v, nodata_value, zone_file, &diag);
        if (index[static_cast<std::size_t>(code)] != 0) continue;
        ++count;
        if (count > kMaxZones) {
          diag << "FATAL: too much zones in " << zone_file << ", (max. " << kMaxZones << ")!"
               << DiagStream::kEndEntry;
          throw err::kTooManyZones;
        }
        highest = std::max(highest, code);
        index[static_cast<std::size_t>(code)] = count;
        zone_stat_record record;
        record.zone_code = code;
        records.push_back(record);
      }
    }
    // Ranks follow the ascending codes; the codes are distinct, so any
    // ordering sort gives the same ranks.
    std::sort(records.begin() + 1, records.end(),
              [](const zone_stat_record& a, const zone_stat_record& b) {
                return a.zone_code < b.zone_code;
              });
    for (int k = 1; k <= count; ++k) {
      index[static_cast<std::size_t>(std::trunc(records[static_cast<std::size_t>(k)].zone_code))] = k;
    }
    index.resize(static_cast<std::size_t>(highest) + 1);

    for (int r = 1; r <= rows; ++r) {
      for (int c = 1; c <= columns; ++c) {
        const double v = zones[r][c];
        if (v == nodata_value) continue;
        zone_stat_record& z = records[static_cast<std::size_t>(index[static_cast<std::size_t>(std::trunc(v))])];
        const double weight = relative_cell_area != nullptr ? relative_cell_area[r][c] : 1.0;
        z.value_sum += 1;
        z.weight_sum += weight;
        z.effective_weight += weight;
      }
    }
    double total = 0;
    for (int k = 1; k <= count; ++k) total += records[static_cast<std::size_t>(k)].weight_sum;
    if (count == 0 || total == 0) {
      diag << "FATAL: all cells in the zone grid " << zone_file << " are NODATA!" << DiagStream::kEndEntry;
      throw err::kNoZoneCells;
    }
    for (int k = 1; k <= count; ++k) {
      records[static_cast<std::size_t>(k)].area_share = records[static_cast<std::size_t>(k)].weight_sum / total;
    }
    records[0].area_share = cellsize * total * cellsize / 1000000.0;

    zone_table = std::move(records);
    zone_index = std::move(index);
    row_extent_table = std::move(extents);
    zone_count = count;
    highest_zone_code = highest;
  });

  if (size > 1) {
    std::int32_t counts[2] = {zone_count, highest_zone_code};
    comm::broadcast(counts, 2, 0);
    zone_count = counts[0];
    highest_zone_code = counts[1];
    if (rank != 0) {
      row_extent_table.assign(row_count, row_extent{0, -1});
      zone_table.assign(static_cast<std::size_t>(zone_count) + 1, zone_stat_record{});
      zone_index.assign(static_cast<std::size_t>(highest_zone_code) + 1, 0);
    }
    comm::broadcast(zone_index.data(), highest_zone_code + 1, 0);
    static_assert(sizeof(zone_stat_record) == 5 * sizeof(double));
    comm::broadcast(reinterpret_cast<double*>(zone_table.data()),
                    5 * static_cast<std::int64_t>(zone_count + 1), 0);
    static_assert(sizeof(row_extent) == 2 * sizeof(std::int32_t));
    comm::broadcast(reinterpret_cast<std::int32_t*>(row_extent_table.data()),
                    2 * static_cast<std::int64_t>(rows + 1), 0);
    if (rank != 0) {
      for (int r = 0; r <= rows; ++r) {
        if (r < first_row || r > last_row) row_extent_table[static_cast<std::size_t>(r)] = row_extent{0, -1};
      }
    }
  }
  zone_records = zone_table.data();
  zone_ranks = zone_index.data();
  row_extents = row_extent_table.data();
}

// ---------------------------------------------------------------------------
// Highest elevation

double model_setup::compute_max_elevation(int index) {
  double highest = nodata;
  double** grid = grid_pool[index].grid;
  if (grid != nullptr && row_extents != nullptr) {
    cells_of_process().for_each([&](int r, int c) { highest = std::max(highest, grid[r][c]); });
  }
  if (size > 1) highest = comm::allreduce_max(highest);
  return highest;
}

// ---------------------------------------------------------------------------
// Decomposition

void model_setup::decompose_domain() {
  std::int32_t strip_first = 1;
  std::int32_t strip_last = nrows;
  const int first_free = lowest_free_pool_index(grid_pool);
  MPIDecomposeDomain(decomposition_cells, decomposition_send_list, decomposition_receive_list,
                     strip_first, strip_last);
  first_row = strip_first;
  last_row = strip_last;
  cells_per_process = &decomposition_cells;
  halo_send_list = &decomposition_send_list;
  halo_receive_list = &decomposition_receive_list;
  // The three decomposition grids are the set-up object's registrations.
  grid_count += lowest_free_pool_index(grid_pool) - first_free;
  const int regions = find_grid("MPIRegions", true);
  const int helper = find_grid("MPIHelper", true);
  mpi_regions_grid = regions > 0 ? grid_pool[regions].grid : nullptr;
  set_decomposition_grids(mpi_regions_grid, helper > 0 ? grid_pool[helper].grid : nullptr);
}
