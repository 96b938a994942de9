// The rectangular test basin of the groundwater tests; see aquifer_basin.h.
#include "lateral/aquifer_basin.h"

#include <filesystem>
#include <fstream>

#include "control/defaultini.h"
#include "framework/comm/comm.h"

namespace {

// Builds a rectangular model basin in memory: it fills a module context, registers grids in a
// shared pool and derives row extents and zone statistics from the zone function. BasinOwner
// supplies the defaultini calls that allocate matrices, register grids and divide the domain. The
// context holds raw pointers into the basin's own vectors, so the basin must outlive any model
// using it. Sections and extra grids go in first, then write_control_file or decompose, which
// writes the file itself.
class BasinOwner : public defaultini {
 public:
  explicit BasinOwner(const ModuleContext& context) : defaultini(context) {
    adopt_run_settings(context);
  }
};

}  // namespace

AquiferBasin::AquiferBasin(const std::string& directory, DiagStream& log, int rows, int cols,
                           double cellsize, cell_function zone, cell_function elevation)
    : directory_(directory), rows_(rows), cols_(cols), zone_(std::move(zone)) {
  if (comm::rank() == 0) std::filesystem::create_directories(directory_ + "/out");
  // Holds the other processes until process 0 has made the directories, so every process must
  // construct the basin.
  comm::barrier();
  context_.log = &log;
  context_.control_file_name = directory_ + "/run.intern";
  context_.grid_pool = pool_.entries();
  context_.ncols = cols;
  context_.nrows = rows;
  context_.xllcorner = 0;
  context_.yllcorner = 0;
  context_.cellsize = cellsize;
  context_.nodata = kNodata;
  context_.first_row = 1;
  context_.last_row = rows;
  context_.report_interval = 24;
  context_.step_minutes = 60;
  context_.WriteAsciiGrids = true;
  context_.initial_state_directory = directory_ + "/";
  context_.default_output_directory = directory_ + "/out/";
  context_.start_time = time_stamp{0, 1, 1, 6, 2021};
  context_.end_time = time_stamp{0, 0, 1, 7, 2021};
  // The owner takes its settings from the context, so the pool, size and paths are filled in
  // before this.
  owner_ = std::make_unique<BasinOwner>(context_);

  auto whole_grid = [&](int index, const std::string& id, const cell_function& value) {
    grids_.push_back(owner_->matrix(1, rows_, 1, cols_, rows_));
    double** g = grids_.back().rows();
    for (int r = 1; r <= rows_; ++r)
      for (int c = 1; c <= cols_; ++c) g[r][c] = in_basin(r, c) ? value(r, c) : kNodata;
    owner_->register_grid({.index = index, .identifier = id, .file_name = id + ".asc", .grid = g,
                           .first_row = 1, .last_row = rows_});
  };
  whole_grid(1, "[zone_grid]", zone_);
  whole_grid(2, "[elevation_model]", elevation);

  // Entry 0 pads the vector so that rows index it from 1. The extent {0, -1} marks a row without
  // cells: a loop from first to last column runs zero times.
  extents_.assign(static_cast<std::size_t>(rows_) + 1, row_extent{0, -1});
  std::map<int, int> cells;
  int highest = 0;
  for (int r = 1; r <= rows_; ++r) {
    for (int c = 1; c <= cols_; ++c) {
      if (!in_basin(r, c)) continue;
      auto& e = extents_[static_cast<std::size_t>(r)];
      if (e.first_col == 0) e.first_col = c;
      e.last_col = c;
      const int code = static_cast<int>(zone_(r, c));
      ++cells[code];
      highest = std::max(highest, code);
    }
  }
  zone_ranks_.assign(static_cast<std::size_t>(highest) + 1, 0);
  // Record 0 is a placeholder, which leaves rank 0 free to mean a code that has no cells.
  zone_records_.assign(1, zone_stat_record{0, 0, 1, 1, 0});
  int total = 0;
  for (const auto& [code, n] : cells) total += n;
  // The map yields codes in ascending order. With three cells of code 1 and one of code 4, the
  // ranks become {0, 1, 0, 0, 2} and the area fractions 0.75 and 0.25.
  for (const auto& [code, n] : cells) {
    zone_ranks_[static_cast<std::size_t>(code)] = static_cast<int>(zone_records_.size());
    zone_records_.push_back(zone_stat_record{static_cast<double>(n), static_cast<double>(n),
                                             static_cast<double>(code),
                                             static_cast<double>(n) / total, static_cast<double>(n)});
  }
  context_.row_extents = extents_.data();
  context_.zone_ranks = zone_ranks_.data();
  context_.zone_records = zone_records_.data();
  context_.zone_count = static_cast<int>(zone_records_.size()) - 1;
  context_.highest_zone_code = highest;
}

AquiferBasin::~AquiferBasin() = default;

std::string AquiferBasin::write_control_file() {
  if (comm::rank() == 0) {
    std::ofstream file(context_.control_file_name, std::ios::binary);
    for (const auto& [name, body] : sections_) file << "[" << name << "]\n" << body << "\n";
  }
  // The stream closes at the end of the block above, so the file is complete before any process
  // passes.
  comm::barrier();
  return context_.control_file_name;
}

int AquiferBasin::add_grid(const std::string& identifier, const cell_function& value) {
  grids_.push_back(owner_->matrix(1, rows_, 1, cols_, rows_));
  double** g = grids_.back().rows();
  for (int r = 1; r <= rows_; ++r)
    for (int c = 1; c <= cols_; ++c) g[r][c] = in_basin(r, c) ? value(r, c) : kNodata;
  return owner_->register_grid({.identifier = identifier, .file_name = identifier + ".asc",
                                .grid = g, .first_row = 1, .last_row = rows_});
}

// Returns the first pool entry with this identifier, or null if none matches.
double** AquiferBasin::grid(const std::string& identifier) {
  for (int i = 1; i < grid_pool_table::kFullIndex; ++i)
    if (pool()[i].identifier == identifier) return pool()[i].grid;
  return nullptr;
}

void AquiferBasin::decompose() {
  write_control_file();
  std::int32_t first = 1;
  std::int32_t last = rows_;
  owner_->MPIDecomposeDomain(cells_per_process_, send_list_, receive_list_, first, last);
  context_.first_row = first;
  context_.last_row = last;
  context_.cells_per_process = &cells_per_process_;
  context_.halo_send_list = &send_list_;
  context_.halo_receive_list = &receive_list_;
  if (comm::rank() != 0) {
    // Blanks the rows outside this process's strip in place, so the context's pointer sees the
    // change. With rows 4 to 6 of 10, rows 1 to 3 and 7 to 10 become empty. Process 0 keeps the
    // extents of the whole basin.
    for (int r = 1; r <= rows_; ++r)
      if (r < first || r > last) extents_[static_cast<std::size_t>(r)] = row_extent{0, -1};
  }
}
