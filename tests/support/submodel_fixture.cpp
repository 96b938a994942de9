// The small basin of the submodel tests; see submodel_fixture.h.
#include "support/submodel_fixture.h"

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "control/model_setup.h"
#include "framework/comm/comm.h"

namespace {

// The basin's set-up stand-in: it owns the basin's grids and runs the domain
// decomposition, and lets the basin set its strip afterwards.
class BasinOwner : public model_setup {
 public:
  explicit BasinOwner(const ModuleContext& context) : model_setup(context) {
    adopt_run_settings(context);
  }
};

}  // namespace

// Rows and columns count from 1, and a cell outside the basin gives kNodata. The nodata tests come
// first because the code tests below look at one coordinate at a time: (2, 5) would otherwise get
// 4.
double SubmodelBasin::zone_code(int r, int c) {
  if (r < 1 || r > kRows || c < 1 || c > kCols) return kNodata;
  if (r == 3) return kNodata;                            // a row without cells
  if (r == 1 && (c == 1 || c == kCols)) return kNodata;  // ragged edges
  if (r == 2 && c == 5) return kNodata;                  // a hole inside a row
  if (r == 5 && c >= 8) return kNodata;
  // A scan by rows meets 12 before 4 and 9, whereas the constructor ranks zones by ascending code,
  // so order of appearance and rank differ.
  if (c <= 3) return 12;
  if (r <= 2) return 4;
  return 9;
}

SubmodelBasin::SubmodelBasin(const std::string& directory, DiagStream& log)
    : SubmodelBasin(directory, log, layout{}) {}

SubmodelBasin::SubmodelBasin(const std::string& directory, DiagStream& log, layout shape)
    : directory_(directory), log_(log), shape_(std::move(shape)) {
  // These locals, and the lambda zone_code, hide the names used by zone_code() above, so the body
  // follows the layout passed in.
  const int kRows = shape_.rows;
  const int kCols = shape_.cols;
  auto zone_code = [this](int r, int c) { return shape_.zone(r, c); };
  // Nothing waits here: the other processes can count on the folder only after the barrier in
  // write_control_file().
  if (comm::rank() == 0) std::filesystem::create_directories(directory_ + "/out");
  context_.log = &log_;
  context_.control_file_name = directory_ + "/run.intern";
  context_.grid_pool = pool_.entries();
  context_.ncols = kCols;
  context_.nrows = kRows;
  context_.xllcorner = shape_.xllcorner;
  context_.yllcorner = shape_.yllcorner;
  context_.cellsize = shape_.cellsize;
  context_.nodata = kNodata;
  // The strip is the whole grid until decompose() narrows it. A test that skips decompose() must
  // call write_control_file() itself, since context() insists on the file.
  context_.first_row = 1;
  context_.last_row = kRows;
  context_.report_interval = 24;
  context_.step_minutes = 60;
  context_.WriteAsciiGrids = true;
  context_.initial_state_directory = directory_ + "/";
  context_.default_output_directory = directory_ + "/out/";
  context_.start_time = time_stamp{0, 1, 1, 6, 2021};
  context_.end_time = time_stamp{0, 6, 1, 6, 2021};
  // The constructor hands on context_ as filled so far, so the grid size has to be set above; the
  // zone tables follow below.
  owner_ = std::make_unique<BasinOwner>(context_);

  // Zone grid (entry 1) and an elevation model (entry 2), whole on every
  // process, as the set-up reads them.
  auto whole_grid = [&](int index, const std::string& id, auto value) {
    grids_.push_back(owner_->matrix(1, kRows, 1, kCols, kRows));
    double** g = grids_.back().rows();
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) g[r][c] = zone_code(r, c) == kNodata ? kNodata : value(r, c);
    owner_->register_grid({.index = index, .identifier = id, .file_name = id + ".asc", .grid = g,
                           .first_row = 1, .last_row = kRows});
  };
  // check_context() looks for the zone grid at entry 1, hence the fixed index.
  whole_grid(1, "[zone_grid]", [&](int r, int c) { return zone_code(r, c); });
  whole_grid(2, "[elevation_model]", shape_.elevation);

  // Row extents, zone ranks (by ascending code) and zone records.
  extents_.assign(kRows + 1, row_extent{0, -1});
  // Codes serve as vector indices below, so a layout must give whole, non-negative ones. Without
  // any cell the zone count ends at 0, which check_context() refuses.
  int highest = 0;
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c)
      if (zone_code(r, c) != kNodata) highest = std::max(highest, static_cast<int>(zone_code(r, c)));
  std::vector<int> cells(static_cast<std::size_t>(highest) + 1, 0);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      const double z = zone_code(r, c);
      if (z == kNodata) continue;
      // A first column of 0 still means no cell seen yet, while the last column moves on with each
      // cell. Holes stay inside the extent, so its users must still test the zone code.
      if (extents_[r].first_col == 0) extents_[r].first_col = c;
      extents_[r].last_col = c;
      ++cells[static_cast<std::size_t>(z)];
    }
  }
  zone_ranks_.assign(static_cast<std::size_t>(highest) + 1, 0);
  // Record 0 is a placeholder that makes ranks start at 1; zone_count leaves it out.
  zone_records_.assign(1, zone_stat_record{0, 0, 1, 1, 0});
  int total = 0;
  for (int code = 0; code <= highest; ++code) total += cells[static_cast<std::size_t>(code)];
  for (int code = 0; code <= highest; ++code) {
    const int n = cells[static_cast<std::size_t>(code)];
    if (n == 0) continue;
    // The size before the push is the index of the record about to be added: codes 4, 9 and 12 get
    // ranks 1, 2 and 3. Codes without cells keep rank 0.
    zone_ranks_[static_cast<std::size_t>(code)] = static_cast<int>(zone_records_.size());
    zone_records_.push_back(zone_stat_record{static_cast<double>(n), static_cast<double>(n),
                                             static_cast<double>(code),
                                             static_cast<double>(n) / total, static_cast<double>(n)});
  }
  // Taken only now, because growing the vectors could move their data. Copies of the context share
  // these pointers, so the basin must outlive them.
  context_.row_extents = extents_.data();
  context_.zone_ranks = zone_ranks_.data();
  context_.zone_records = zone_records_.data();
  context_.zone_count = static_cast<int>(zone_records_.size()) - 1;
  context_.highest_zone_code = highest;
}

SubmodelBasin::~SubmodelBasin() = default;

// Every process must call this, or the barrier never completes. The stream closes at the end of
// the block, so the file is written out before the others go on.
std::string SubmodelBasin::write_control_file() {
  if (comm::rank() == 0) {
    std::ofstream file(context_.control_file_name, std::ios::binary);
    for (const auto& [name, body] : sections_) file << "[" << name << "]\n" << body << "\n";
  }
  comm::barrier();
  return context_.control_file_name;
}

// Calls value only for cells with a zone code; the rest become kNodata. Each process fills all
// rows, whatever its strip.
int SubmodelBasin::add_grid(const std::string& identifier,
                            const std::function<double(int, int)>& value) {
  const int kRows = shape_.rows;
  const int kCols = shape_.cols;
  auto zone_code = [this](int r, int c) { return shape_.zone(r, c); };
  grids_.push_back(owner_->matrix(1, kRows, 1, kCols, kRows));
  double** g = grids_.back().rows();
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c) g[r][c] = zone_code(r, c) == kNodata ? kNodata : value(r, c);
  return owner_->register_grid({.identifier = identifier, .file_name = identifier + ".asc",
                                .grid = g, .first_row = 1, .last_row = kRows});
}

// Levels run from 0 to levels inclusive, so levels = 2 asks value for three numbers per cell.
int SubmodelBasin::add_stack(const std::string& identifier, int levels,
                             const std::function<double(int, int, int)>& value) {
  const int kRows = shape_.rows;
  const int kCols = shape_.cols;
  stacks_.push_back(owner_->alloc_3d_matrix(1, kRows, 1, kCols, levels, kRows));
  double*** s = stacks_.back().rows();
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c)
      for (int l = 0; l <= levels; ++l) s[r][c][l] = in_basin(r, c) ? value(r, c, l) : kNodata;
  return owner_->register_grid({.identifier = identifier, .file_name = identifier + ".stack",
                                .stack = s, .levels = levels, .first_row = 1, .last_row = kRows});
}

// Returns the first entry with this identifier, or null when there is none.
double** SubmodelBasin::grid(const std::string& identifier) {
  for (int i = 1; i < grid_pool_table::kFullIndex; ++i)
    if (pool()[i].identifier == identifier) return pool()[i].grid;
  return nullptr;
}

void SubmodelBasin::decompose() {
  write_control_file();
  const int kRows = shape_.rows;
  std::int32_t first = 1;
  std::int32_t last = kRows;
  owner_->MPIDecomposeDomain(cells_per_process_, send_list_, receive_list_, first, last);
  context_.first_row = first;
  context_.last_row = last;
  context_.cells_per_process = &cells_per_process_;
  context_.halo_send_list = &send_list_;
  context_.halo_receive_list = &receive_list_;
  // Like the set-up, every process but 0 keeps the extents of its strip only.
  if (comm::rank() != 0) {
    // context_.row_extents points at this same vector, so contexts handed out earlier see the
    // cleared rows too. With a strip of rows 4 to 5, rows 1 to 3 become empty.
    for (int r = 1; r <= kRows; ++r)
      if (r < first || r > last) extents_[static_cast<std::size_t>(r)] = row_extent{0, -1};
  }
}

ModuleContext SubmodelBasin::context() {
  check_context(context_);
  return context_;
}

// The first gap found throws std::invalid_argument and ends the checks, so the pool pointer is
// tested before entry 1 is read.
void SubmodelBasin::check_context(const ModuleContext& c) {
  auto missing = [](const std::string& what) {
    throw std::invalid_argument("module context lacks " + what);
  };
  if (c.log == nullptr) missing("the diagnostics stream (log)");
  if (c.control_file_name.empty()) missing("the control file name");
  if (!std::filesystem::exists(c.control_file_name))
    missing("the control file " + c.control_file_name + " (write_control_file)");
  if (c.grid_pool == nullptr) missing("the grid pool");
  if (c.grid_pool[1].grid == nullptr) missing("the zone grid at pool entry 1");
  if (c.zone_ranks == nullptr) missing("the zone ranks");
  if (c.zone_records == nullptr || c.zone_count < 1) missing("the zone records");
  if (c.row_extents == nullptr) missing("the row extents");
  if (c.ncols < 1 || c.nrows < 1) missing("the grid size");
  // A strip must hold at least one row: first 4 with last 3 is refused.
  if (c.first_row < 1 || c.last_row > c.nrows || c.first_row > c.last_row)
    missing("a strip of rows within the grid");
}
