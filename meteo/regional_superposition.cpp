// Regional superposition of grids; see regional_superposition.h.
#include "meteo/regional_superposition.h"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/owned_cells.h"
#include "framework/zone_statistics.h"
#include "services/zone_row_sums.h"

namespace {

constexpr int kNoEntityCount = 133;
constexpr int kStatisticsDecimals = 4;

// An empty line counts as blank too, as the search then finds nothing; the "\r" covers lines that
// end in "\r\n".
bool blank(const std::string& line) { return line.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

// ---------------------------------------------------------------------------
// RegionalSuperposition

RegionalSuperposition::RegionalSuperposition(const ModuleContext& context)
    : submodel(context, kModuleName),
      registry_(context.registry),
      registry_capacity_(context.registry_capacity) {
  // With the switch off no line past the submodel's own part is read, so there are no entities and
  // region_codes_ stays empty.
  if (is_active() == 0) return;
  // Region codes of ranks 1..N, ascending: the code index of the set-up.
  if (region_ranks != nullptr) {
    // The clamp keeps a negative region count from turning into a huge size.
    region_codes_.assign(static_cast<std::size_t>(std::max(region_count, 0)), 0);
    // Inverts the ranking: region_ranks goes from code to rank, region_codes_ from rank - 1 to
    // code. Codes 3 and 7 with ranks 1 and 2 give {3, 7}. Codes with a rank outside
    // 1..region_count are skipped, which also keeps the write inside the vector.
    for (int code = 1; code <= highest_region_code; ++code) {
      const int r = region_ranks[code];
      if (r >= 1 && r <= region_count) region_codes_[static_cast<std::size_t>(r - 1)] = code;
    }
  }
  // Must follow the loop above: each entity checks its region lists against region_codes_ and
  // sizes its weights by it.
  read_entities();
}

RegionalSuperposition::~RegionalSuperposition() = default;

// The negated test also turns NaN away, and both limits are checked before the cast, so the index
// stays inside region_ranks. A fraction is cut off: 3.7 is looked up as 3.
int RegionalSuperposition::rank_of(double code) const {
  if (region_ranks == nullptr || !(code >= 1) || code > highest_region_code) return 0;
  const int r = region_ranks[static_cast<int>(code)];
  return r >= 1 && r <= region_count ? r : 0;
}

void RegionalSuperposition::read_entities() {
  const std::string module = name;
  std::string line;
  bool terminated = false;
  // The end of the file where a line is due cannot be an error code of its
  // own: it ends the set-up as an unexpected failure.
  const auto next = [&](const char* where) {
    // Blank lines are skipped wherever a line is due, so they may stand between entities and
    // inside them.
    do {
      if (!control_file.next_line(line, terminated)) {
        *log << "FATAL: the control file ends " << where << " in section [" << module << "]"
             << DiagStream::kEndEntry;
        throw std::runtime_error("control file ends in [" + module + "]");
      }
    } while (blank(line));
  };

  next("before the \"NumberOfEntities\" line");
  int count = -1;
  try {
    count = meteo::parse_entity_count(line);
  } catch (const meteo::entity_error& e) {
    ::fatal(*log, e.code, e.message, " in section [", module, "]");
  }
  // A count of 0 is accepted and leaves the module on without entities.
  if (count < 0) {
    ::fatal(*log, kNoEntityCount, "could not read \"NumberOfEntities\" keyword in section [",
            module, "]\n\n");
  }
  for (int i = 1; i <= count; ++i) {
    next("inside an entity");
    // A copy is needed because next() overwrites line while the entity is gathered.
    std::string text = line;
    // An entity written on one line skips this loop. Whatever follows "}" on its line still
    // belongs to this entity's text, so the next entity has to begin on a new line.
    while (line.find('}') == std::string::npos) {
      next("inside an entity");
      text += "\n" + line;
    }
    // The constructor takes a pool entry at once, so the order in the file decides which free
    // index an entity gets.
    entities_.push_back(std::make_unique<superposition_grid>(*this, text));
  }
  close_control_file();
}

void RegionalSuperposition::interpolate(int minute, int hour, int day, int month, int year) {
  // The clock is set before the switch is tested, so it also advances in a module that is off.
  set_current_time(minute, hour, day, month, year);
  if (is_active() == 0) return;
  for (auto& e : entities_) e->compute(minute, hour, day, month, year);
}

// Call after interpolate() of the same step: the grids and the time stamp of the statistics row
// come from there.
void RegionalSuperposition::write_results() {
  if (is_active() == 0) return;
  for (auto& e : entities_) e->write_results();
}

void RegionalSuperposition::flush_buffers() {
  if (is_active() == 0) return;
  for (auto& e : entities_) e->flush_statistics();
}

void RegionalSuperposition::release() {
  if (is_active() != 0) {
    // Entities go before the base class, since their release() works through the owner's pool and
    // matrix functions.
    for (auto& e : entities_) e->release();
    entities_.clear();
  }
  submodel::release();
}

// ---------------------------------------------------------------------------
// superposition_grid

superposition_grid::superposition_grid(RegionalSuperposition& owner, std::string_view entity_text)
    : owner_(owner) {
  RegionalSuperposition& o = owner_;
  DiagStream& log = o.diagnostics();
  try {
    entity_ = meteo::parse_entity(entity_text, o.name, o.region_codes());
  } catch (const meteo::entity_error& e) {
    ::fatal(log, e.code, e.message);
  }

  const int n = static_cast<int>(o.region_codes().size());
  for (const auto& in : entity_.inputs) {
    input k;
    // The row pointer is taken once, at set-up; compute() does not look the name up again.
    k.grid = o.grid_pool[o.get_grid(in.identifier)].grid;
    // One slot more than there are regions, so that a rank is the index: weights 0.6, 0.3 become
    // {0, 0.6, 0.3}. The copy relies on the parser having matched the list length to n.
    k.weights.assign(static_cast<std::size_t>(n) + 1, 0.0);
    std::copy(in.weights.begin(), in.weights.end(), k.weights.begin() + 1);
    inputs_.push_back(std::move(k));
  }

  // The output grid at the lowest free pool entry: 0 in the zone grid,
  // nodata elsewhere.
  const int index = lowest_free_pool_index(o.grid_pool);
  if (index < 1 || index >= grid_pool_table::kFullIndex) {
    ::fatal(log, err::kPoolFull, "no free grid anymore, allowed number of grids is ",
            grid_pool_table::kFullIndex, "!");
  }
  output_ = o.matrix(o.first_row, o.last_row, 1, o.ncols, o.nrows);
  double** zone = o.grid_pool[1].grid;
  for (int r = o.first_row; r <= o.last_row; ++r) {
    for (int c = 1; c <= o.ncols; ++c) {
      output_[r][c] = zone != nullptr && zone[r] != nullptr && zone[r][c] != o.nodata ? 0.0 : o.nodata;
    }
  }
  output_index_ = o.register_grid({.index = index,
                                   .identifier = entity_.name,
                                   .file_name = entity_.output_file,
                                   .grid = output_.rows(),
                                   .write_code = entity_.write_code,
                                   .first_row = o.first_row,
                                   .last_row = o.last_row});

  // Own zone records: codes, shares and weights of the set-up's, sums zero.
  zone_records_.assign(static_cast<std::size_t>(std::max(o.zone_count, 0)) + 1, zone_stat_record{});
  for (int k = 0; o.zone_records != nullptr && k <= o.zone_count; ++k) {
    zone_stat_record& r = zone_records_[static_cast<std::size_t>(k)];
    r.zone_code = o.zone_records[k].zone_code;
    r.area_share = o.zone_records[k].area_share;
    r.effective_weight = o.zone_records[k].effective_weight;
  }
  int code = 0;
  std::string table = entity_.table_file;
  // The statistics work on zone_records_ through a raw pointer, so that vector must not be resized
  // while they exist. The last argument is true for steps shorter than an hour.
  statistics_ = std::make_unique<zone_statistics>(
      code, log, o.registry(), o.registry_capacity(), o.cell_weight_grid, o.nrows, o.ncols,
      zone_records_.data(), o.zone_count, entity_.stat_code, kStatisticsDecimals, table,
      o.default_output_directory, o.output_list_count, o.output_list_codes, o.get_time_step() < 60);
  if (code != 0) throw code;
  statistics_->write_header(entity_.name, o.name, o.registry(), o.registry_capacity());

  // The region levels the region count allows; without a region ranking
  // the entity has no region and every cell stays nodata.
  levels_ = std::min(n, 3);
  static constexpr const char* kRegions[] = {"", "regression_regions", "regression_regions2",
                                             "regression_regions3"};
  static constexpr const char* kShares[] = {"", "regression_weights1", "regression_weights2",
                                            "regression_weights3"};
  for (int l = 1; l <= levels_; ++l) {
    regions_[l] = o.grid_pool[o.get_grid(kRegions[l])].grid;
    shares_[l] = o.grid_pool[o.get_grid(kShares[l])].grid;
  }
}

// Defined here because the header only declares zone_statistics, and unique_ptr needs the complete
// type to delete it.
superposition_grid::~superposition_grid() = default;

void superposition_grid::compute(int minute, int hour, int day, int month, int year) {
  time_ = time_stamp{minute, hour, day, month, year};
  if (statistics_) statistics_->reset_step();
  const RegionalSuperposition& o = owner_;
  double** out = output_.rows();
  const int levels = levels_;
  const double nodata = o.nodata;
  // Threads share the inputs read-only and write just their own cell, so no lock is needed.
  // Example: inputs 10 and 20, weights 0.6/0.4 in region 1 and 0.3/0.7 in region 2, shares 0.75
  // and 0.25: 0.75 * 14 + 0.25 * 17 = 14.75.
  owner_.cells_of_process().parallel_for_each([&](int r, int c) {
    double value = 0;
    for (int l = 1; l <= levels; ++l) {
      const int rank = o.rank_of(regions_[l][r][c]);
      if (rank == 0) {
        if (l == 1) {
          value = nodata;
          break;
        }
        // The shares of the other levels are not rescaled when a level drops out.
        continue;
      }
      double sum = 0;
      for (const input& k : inputs_) sum += k.grid[r][c] * k.weights[static_cast<std::size_t>(rank)];
      value += sum * shares_[l][r][c];
    }
    // With no levels the loop leaves value at 0, which would pass for a result; hence nodata.
    out[r][c] = levels > 0 ? value : nodata;
  });
  owner_.grid_pool[output_index_].mark_refreshed();
}

void superposition_grid::write_results() {
  RegionalSuperposition& o = owner_;
  o.output_grid(output_index_, 1, false);
  if (!statistics_) return;
  double** zone = o.grid_pool[1].grid;
  double** out = output_.rows();
  // Without zone ranks no cell is added, yet end_step() below still closes the step.
  if (o.zone_ranks != nullptr) {
    // Row sums on many threads, then into the table: the same for any
    // thread count.
    const owned_cells cells = o.cells_of_process();
    zone_statistics* const table = statistics_.get();
    zone_row_sums sums;
    sums.start(cells.first_row(), cells.last_row(), std::span(&table, 1));
    if (sums.any_on()) {
      cells.parallel_for_each([&](int r, int c) {
        const int code = static_cast<int>(zone[r][c]);
        // The range test guards the index into zone_ranks.
        if (code >= 0 && code <= o.highest_zone_code) sums.add(r, c, o.zone_ranks[code], 0, out[r][c]);
      });
      sums.add_to_tables();
    }
  }
  statistics_->end_step(time_.year, time_.month, time_.day, time_.hour, time_.minute);
}

void superposition_grid::flush_statistics() {
  if (statistics_) statistics_->write_rows();
}

// The pool entry goes before the matrix, so the pool does not point at freed rows, and the
// statistics go before the records they point to. Index 0 keeps a second call away from the pool.
void superposition_grid::release() {
  RegionalSuperposition& o = owner_;
  if (output_index_ > 0) o.release_grid(output_index_);
  output_index_ = 0;
  o.free_matrix(output_);
  if (statistics_) {
    statistics_->release();
    statistics_.reset();
  }
  zone_records_.clear();
}
