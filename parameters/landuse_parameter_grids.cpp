/*
 * Keeps the grids of the land-use parameters, layer by layer, and fills them cell by cell from the
 * seasonal courses of the land-use table. generate has to run first: it scans the table, takes
 * grids from the shared grid pool or registers new ones, hands the phenology grids to the table's
 * records and computes the start values. Then update or compute_topmodel runs per time step: both
 * collect the day's temperature, and at the end of a day they advance the phenology, recompute the
 * parameters, which read that phenology back through the records, and bound the results. The
 * TOPMODEL form also shifts water between the root zone and the zone below it. write_end_states
 * stores the state from which a later run can continue.
 */
#include "parameters/landuse_parameter_grids.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/stack_array.h"
#include "parameters/dynamic_phenology.h"
#include "parameters/landuse_record.h"

namespace {

// Indexed by layer_grid, so the order has to follow that enumeration. make_grids appends the layer
// number to form the pool identifier, for example root_depth2 for layer 2, and relies on the
// phenology names standing together at the end.
constexpr const char* kLayerGridNames[] = {
    "root_depth",       "vegetation_coverage_degree", "leaf_area_index",
    "SurfaceCanopyResistance", "SurfaceIntercepResistance", "RoughnessLength",
    "VegetationStart",  "VegetationStop",             "VegetationDuration",
    "SumOfForcingUnits", "Pheno_start",               "SumOfChillingUnits",
    "FStar_ForcingThreshold", "MultipleStartTimes"};

// Bits of useInternalParameters.
constexpr int kAlbedoBit = 1;
constexpr int kEvaporationBit = 2;
constexpr int kCanopyBit = 4;
constexpr int kInterceptionBit = 8;
constexpr int kLeafAreaBit = 0x10;
constexpr int kCoverageBit = 0x20;
constexpr int kRootDepthBit = 0x40;
constexpr int kRoughnessBit = 0x80;

// When the bounds apply: at set-up, in the daily update of the Richards
// programs, in the TOPMODEL update.
enum bound_time { kAtSetup, kDaily, kTopmodel };

// The range test needs the constants of the four dynamic methods to be consecutive numbers with no
// other method between them.
bool is_dynamic(int method) {
  return method >= LanduseRecord::kDynamicPhenology1 && method <= LanduseRecord::kDynamicPhenology4;
}
// These methods put a phenological start day, kept per cell, in the place of one fix point. Method
// 3 is left out: it advances by forcing thresholds on its per-cell fix points instead.
bool has_start_fix_point_scheme(int method) {
  return method == LanduseRecord::kDynamicPhenology1 ||
         method == LanduseRecord::kDynamicPhenology2 || method == LanduseRecord::kDynamicPhenology4;
}

}  // namespace

const char* LanduseParameterGrids::layer_grid_name(layer_grid g) { return kLayerGridNames[g]; }

LanduseParameterGrids::LanduseParameterGrids(const ModuleContext& context, int landuse_count)
    : modelobject(context), landuse_count_(landuse_count) {
  adopt_run_settings(context);
  set_module_name("defaults");
  // The shift is given in minutes and kept in hours. update turns it back into minutes, while
  // compute_topmodel cuts it to whole hours.
  hour_shift = min_to_int_end / 60;
}

// Layers count from 1 and slot 0 stays unused. The result is nullptr for a layer out of range and
// for phenology grids of a run without a dynamic class, so callers that index it directly must
// know that the grid exists.
double** LanduseParameterGrids::layer(layer_grid g, int k) const {
  const std::vector<double**>& v = layer_grids_[g];
  return k >= 1 && k < static_cast<int>(v.size()) ? v[static_cast<std::size_t>(k)] : nullptr;
}

double*** LanduseParameterGrids::start_times(int k) const {
  return k >= 1 && k < static_cast<int>(start_time_stacks_.size())
             ? start_time_stacks_[static_cast<std::size_t>(k)]
             : nullptr;
}

// Grids that belong to the cell and not to a layer. make_grids sets the three temperature and
// leaf-fall grids when some class has dynamic phenology; an unknown identifier gives nullptr.
double** LanduseParameterGrids::shared_grid(const std::string& identifier) const {
  if (identifier == "SurfaceEvaporationResistance") return evaporation_resistance_;
  if (identifier == "TemperatureAVG") return temperature_avg_;
  if (identifier == "StartDayOfLeaveFall") return leaf_fall_;
  if (identifier == "TemperatureMOVAVG7") return mean7_;
  return nullptr;
}

// The rows held are the process's own rows and one halo row on either side, cut at the edge of the
// grid. Of 100 rows, a process with rows 11 to 20 holds 10 to 21, and one with rows 1 to 10 holds
// 1 to 11.
std::int64_t LanduseParameterGrids::held_first() const { return std::max(first_row - 1, 1); }
std::int64_t LanduseParameterGrids::held_last() const { return std::min(last_row + 1, nrows); }

// Separates the cells this process computes from halo cells, which are held but belong to a
// neighbour.
bool LanduseParameterGrids::own(int r, int c) const {
  return r >= first_row && r <= last_row && cells_.owns(r, c);
}

// The index is looked up, not reserved: two calls without a register_grid between them would give
// the same index. A full pool ends the run.
int LanduseParameterGrids::free_index() {
  const int index = lowest_free_pool_index(grid_pool);
  if (index >= grid_pool_table::kFullIndex) {
    ::fatal(*log, err::kPoolFull, "no free grid found in memory (at position ",
          grid_pool_table::kFullIndex, ")\n");
  }
  return index;
}

// A grid already in the pool is used as it stands, and write_code then has no effect; read tells
// whether its values came from a file. Otherwise a grid over the held rows is allocated and
// registered, and made is set so that the caller knows it has to supply start values.
LanduseParameterGrids::made_grid LanduseParameterGrids::take_or_register(
    const std::string& identifier, int write_code) {
  made_grid out;
  if (const int index = find_grid(identifier, false); index > 0) {
    out.grid = grid_pool[index].grid;
    out.index = index;
    out.read = grid_pool[index].read_code > 0;
    return out;
  }
  const std::int64_t r0 = held_first();
  const std::int64_t r1 = held_last();
  Matrix grid = matrix(r0, r1, 1, ncols, nrows);
  out.grid = grid.rows();
  // This object owns the storage, while the pool entry and the returned grid hold the row pointers
  // taken above. They stay usable just as long as the matrix in owned_grids_ lives.
  owned_grids_.push_back(std::move(grid));
  out.index = register_grid({.index = free_index(), .identifier = identifier,
                             .file_name = identifier, .grid = out.grid,
                             .write_code = write_code, .first_row = r0, .last_row = r1});
  out.made = true;
  ++registered_;
  return out;
}

// ---------------------------------------------------------------------------
// Set-up

void LanduseParameterGrids::scan_table() {
  // The results of the scan steer the rest of the set-up: largest_n_ sizes the per-cell stacks,
  // and dynamic_ and per_cell_ decide which grids make_grids builds. The scan therefore has to
  // come before it.
  const int start_doy = LanduseRecord::day_of_year(static_cast<int>(start_time.day),
                                                   static_cast<int>(start_time.month),
                                                   static_cast<int>(start_time.year));
  for (int i = 1; i <= landuse_count_; ++i) {
    LanduseRecord& c = landuse_table[i];
    largest_n_ = std::max(largest_n_, c.get_fixpoint_count());
    const int method = c.get_method();
    if (is_dynamic(method)) dynamic_ = true;
    if (method == LanduseRecord::kDynamicPhenology3 || method == LanduseRecord::kDynamicPhenology4) {
      per_cell_ = true;
    }
    if (!has_start_fix_point_scheme(method)) continue;
    c.set_first_season(true);
    // -1 means that the season has not started. A run that begins after the latest start day finds
    // the season under way and needs a start day in the past.
    int tstart = -1;
    if (start_doy > c.get_max_start_jd_for_dp1()) {
      // The fix point after the start falls on maxStartJDforDP1.
      const int s = c.get_start_fixpoint();
      // The fix point after the start holds a distance in days, not a day of the year. With a
      // latest day of 150 and a distance of 40 the start becomes 110, and locate_fix_point then
      // puts the following fix point at 110 + 40 = 150. Without a fix point after the start the
      // distance counts as 0.
      const int after = s >= 1 && s < c.get_fixpoint_count() ? c.jul_day_at(s + 1) : 0;
      tstart = c.get_max_start_jd_for_dp1() - after;
    }
    c.set_tstart(tstart);
  }
}

// codes holds one grid per layer from index 1 on, so two layers come as three entries; with fewer
// than two entries nothing is made and the later calls return early. The order below matters:
// scan_table sets the flags that make_grids reads, and the records need their attached grids
// before initial_values can query a course.
void LanduseParameterGrids::generate(const std::vector<double**>& codes) {
  codes_ = codes;
  layers_ = static_cast<int>(codes.size()) - 1;
  if (layers_ < 1) return;
  cells_ = cells_of_process();
  scan_table();
  const int albedo_index = find_grid("albedo", false);
  if (albedo_index == 0) {
    ::fatal(*log, kNoAlbedoError,
          "Albedo Grid not found for use within Landuse-Table.\n This grid must be read in as "
          "standard or variable grid (there, it can be created automatically)");
  }
  albedo_ = grid_pool[albedo_index].grid;
  // Albedo values read from a file are kept during the set-up; compute_cell checks this flag.
  albedo_read_ = grid_pool[albedo_index].read_code > 0;
  make_grids();
  attach_tables();
  for (int k = 1; k <= layers_; ++k) initial_values(k);
  // Stored fix points are read if this object made the stack and the forcing sums of layer 1 were
  // read too, that is, when a run continues from stored phenology. The call has to follow
  // initial_values, because it overwrites the fix points filled in there.
  if (per_cell_ && start_times_made_ && kept_at_setup(kForcingSum, 1)) read_start_times();
}

// Reads the stack that write_end_states writes for layer 1 under the same name with _End.
void LanduseParameterGrids::read_start_times() {
  const int index = layer_index_[kStartTimes][1];
  if (index <= 0) return;
  const std::string name = grid_pool[index].file_name + "_End";
  stack_array read;
  const int levels = read_stack(name, read, false);
  // levels is the highest level index, so a stack has one value more per cell. A table whose
  // longest class has 12 fix points needs levels 0 to 12, which are 13 values. A stack from a
  // table with another maximum is refused, since its levels would not fit these classes.
  if (levels != largest_n_) {
    ::fatal(*log, err::kGridContent, "the stack ", name, " holds ", levels + 1,
            " levels per cell; the fix points of the land-use table need ", largest_n_ + 1);
  }
  refuse_not_finite_cells(name, read.rows(), levels);
  double*** q = start_time_stacks_[1];
  cells_.for_each([&](int r, int c) {
    if (q[r][c] == nullptr) return;
    for (int l = 0; l <= largest_n_; ++l) q[r][c][l] = read[r][c][l];
  });
}

// Makes or takes over every grid of this object. The vectors get one slot more than there are
// layers so that the layer number is the index.
void LanduseParameterGrids::make_grids() {
  const std::size_t n = static_cast<std::size_t>(layers_) + 1;
  for (auto& v : layer_grids_) v.assign(n, nullptr);
  for (auto& v : layer_index_) v.assign(n, 0);
  for (auto& v : layer_read_) v.assign(n, 0);
  start_time_stacks_.assign(n, nullptr);

  const made_grid ser = take_or_register("SurfaceEvaporationResistance");
  evaporation_resistance_ = ser.grid;
  evaporation_resistance_index_ = ser.index;
  evaporation_resistance_read_ = ser.read;
  std::vector<made_grid> phenology_made;
  if (dynamic_) {
    const made_grid avg = take_or_register("TemperatureAVG");
    temperature_avg_ = avg.grid;
    leaf_fall_ = take_or_register("StartDayOfLeaveFall").grid;
    // A mean grid made here takes over the write mode of the daily average; one that exists
    // already keeps its own.
    const made_grid mean7 =
        take_or_register("TemperatureMOVAVG7", grid_pool[avg.index].write_mode);
    mean7_ = mean7.grid;
    mean7_index_ = mean7.index;
    grid_pool_entry& e = grid_pool[mean7_index_];
    // Levels 1 to 7 hold the daily means, the latest in level 1. Level 0 lies outside that shift
    // and is handed to the phenology as cold_days. A stack with fewer levels is replaced, as
    // close_temperature_day writes up to level 7.
    if (e.stack == nullptr || e.levels < 7) {
      Matrix3D stack = alloc_3d_matrix(held_first(), held_last(), 0, ncols, 7, nrows, strip_columns());
      e.stack = stack.rows();
      e.levels = 7;
      owned_stacks_.push_back(std::move(stack));
    }
    e.grid_kept_by_owner = 1;
    mean7_stack_ = e.stack;
    // Start values: 0 in cells with a zone value, nodata elsewhere.
    double** zone = grid_pool[1].grid;
    // Zeros matter here: close_temperature_day sums all seven levels but divides by the number of
    // days so far, so days not yet seen must add nothing.
    for (std::int64_t r = held_first(); r <= held_last(); ++r) {
      for (int c = 1; c <= ncols; ++c) {
        const bool valid = zone[r] != nullptr && zone[r][c] > nodata;
        for (int l = 0; l <= 7 && mean7_stack_[r][c] != nullptr; ++l) {
          mean7_stack_[r][c][l] = valid ? 0 : nodata;
        }
        // A mean grid taken from the pool keeps its values; its levels are set to the start values
        // in either case.
        if (mean7.made) mean7_[r][c] = valid ? 0 : nodata;
      }
    }
    if (!mean7.made) {
      // A "TemperatureMOVAVG7" of the run's grids keeps its days beside it.
      std::string file = grid_pool[mean7_index_].file_name;
      // The extension is cut off when the last dot comes after the last slash, so a dot in a
      // directory name does no harm: out/t7.grd gives out/t7_days.stack, and run.1/t7 gives
      // run.1/t7_days.stack.
      const auto slash = file.find_last_of("/\\");
      const auto dot = file.find_last_of('.');
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) file.resize(dot);
      days_file_ = file + "_days.stack";
      write_days_ = grid_pool[mean7_index_].write_mode == write_code::kEndOfRun;
      // Comes after the start values above, because the stored days replace them.
      if (mean7.read) read_days();
    }
  }
  for (int k = 1; k <= layers_; ++k) {
    for (int g = 0; g < kLayerGridCount; ++g) {
      // Leaving the loop is right because the phenology grids follow all others in the
      // enumeration, and the start times come after the remaining phenology grids. The skipped
      // slots stay nullptr.
      if (g >= kForcingSum && !dynamic_) break;
      if (g == kStartTimes && !per_cell_) break;
      const std::string id = std::string(kLayerGridNames[g]) + std::to_string(k);
      if (g != kStartTimes) {
        const made_grid m = take_or_register(id);
        layer_grids_[g][static_cast<std::size_t>(k)] = m.grid;
        layer_index_[g][static_cast<std::size_t>(k)] = m.index;
        layer_read_[g][static_cast<std::size_t>(k)] = m.read ? 1 : 0;
        // New phenology state starts below 0, so that the set-up rules for
        // a cell without stored state take effect.
        if (m.made && g >= kForcingSum) {
          for (std::int64_t r = held_first(); r <= held_last(); ++r) {
            for (int c = 1; c <= ncols; ++c) m.grid[r][c] = -1;
          }
        }
        continue;
      }
      // The per-cell fix points: a stack over the rows held, like the grids.
      int index = find_grid(id, false);
      bool made = false;
      // A stack is needed if the pool has no such entry, if the entry has no stack, or if its
      // stack is too short for the class with the most fix points. An existing entry keeps its
      // plane grid and gets the new stack.
      if (index == 0 || grid_pool[index].stack == nullptr || grid_pool[index].levels < largest_n_) {
        Matrix grid = matrix(held_first(), held_last(), 1, ncols, nrows);
        Matrix3D stack =
            alloc_3d_matrix(held_first(), held_last(), 0, ncols, largest_n_, nrows, strip_columns());
        if (index == 0) {
          index = register_grid({.index = free_index(), .identifier = id, .file_name = id,
                                 .grid = grid.rows(), .stack = stack.rows(),
                                 .levels = largest_n_, .write_code = 3,
                                 .first_row = held_first(), .last_row = held_last()});
          ++registered_;
          owned_grids_.push_back(std::move(grid));
        } else {
          grid_pool[index].stack = stack.rows();
          grid_pool[index].levels = largest_n_;
        }
        owned_stacks_.push_back(std::move(stack));
        made = true;
      }
      grid_pool[index].grid_kept_by_owner = 1;
      layer_grids_[g][static_cast<std::size_t>(k)] = grid_pool[index].grid;
      layer_index_[g][static_cast<std::size_t>(k)] = index;
      start_time_stacks_[static_cast<std::size_t>(k)] = grid_pool[index].stack;
      // The answer for layer 1 stands for the layers together: it decides whether
      // initial_start_times runs and whether write_end_states stores the fix points.
      if (k == 1) start_times_made_ = made;
      if (made) {
        double*** q = grid_pool[index].stack;
        for (std::int64_t r = held_first(); r <= held_last(); ++r) {
          for (int c = 0; c <= ncols; ++c) {
            if (q[r][c] == nullptr) continue;  // outside the row extent
            // Classes can have fewer fix points than largest_n_. initial_start_times fills the
            // levels up to the class's own count, and those above keep this nodata.
            for (int l = 0; l <= largest_n_; ++l) q[r][c][l] = nodata;
          }
        }
      }
    }
  }
}

// The records get pointers into the vectors of this object and index them by layer, row and
// column. After this call the vectors must not be resized and the object must outlive the queries,
// or the records would read freed memory.
void LanduseParameterGrids::attach_tables() {
  for (int i = 1; i <= landuse_count_; ++i) {
    LanduseRecord& c = landuse_table[i];
    if (!is_dynamic(c.get_method())) continue;
    if (dynamic_) {
      c.attach_pheno_start(layer_grids_[kPhenoStart].data());
      c.attach_fstar(layer_grids_[kForcingRequirement].data());
      c.attach_forcing_sums(layer_grids_[kForcingSum].data());
    }
    if (per_cell_) c.attach_start_times(start_time_stacks_.data(), largest_n_);
  }
}

// Turns the land-use code of a cell into a position in the table. Nodata and not-a-number give 0,
// which no class uses. The fraction is dropped, so 3.7 means class 3, while 0.5 becomes 0 and ends
// the run.
int LanduseParameterGrids::class_at(int k, int r, int c) {
  const double v = codes_[static_cast<std::size_t>(k)][r][c];
  if (!(v > nodata)) return 0;
  const double t = std::trunc(v);
  // The test works on the floating-point value, before the cast, so that a number beyond the int
  // range is refused instead of overflowing.
  if (!(t >= 1 && t <= landuse_count_)) {
    const int index = find_grid("landuse" + std::to_string(k), false);
    ::fatal(*log, kPositionError, "land-use position ", v, " at row ", r, ", column ", c,
          " in grid ", index > 0 ? grid_pool[index].file_name : "landuse" + std::to_string(k),
          " is no entry of the land-use table (1 to ", landuse_count_, ")");
  }
  return static_cast<int>(t);
}

// Clears the cell in the grids of layer k. Albedo and evaporation resistance exist once per cell
// and follow layer 1 alone. The null checks cover grids that were not made and rows or cells that
// are not held.
void LanduseParameterGrids::set_layer_nodata(int k, int r, int c, bool with_albedo) {
  for (int g = 0; g < kLayerGridCount; ++g) {
    if (g == kStartTimes) {
      double*** q = start_times(k);
      if (q != nullptr && q[r] != nullptr && q[r][c] != nullptr) {
        for (int l = 0; l <= largest_n_; ++l) q[r][c][l] = nodata;
      }
      continue;
    }
    double** grid = layer(static_cast<layer_grid>(g), k);
    if (grid != nullptr && grid[r] != nullptr) grid[r][c] = nodata;
  }
  if (k == 1) {
    if (evaporation_resistance_[r] != nullptr) evaporation_resistance_[r][c] = nodata;
    if (with_albedo && albedo_[r] != nullptr) albedo_[r][c] = nodata;
  }
}

// Within a cell the order is fixed: the phenology state and the per-cell fix points come first,
// because the courses in compute_cell read them, and the bounds come last, because they correct
// what was computed.
void LanduseParameterGrids::initial_values(int k) {
  const int day = static_cast<int>(start_time.day);
  const int month = static_cast<int>(start_time.month);
  const int year = static_cast<int>(start_time.year);
  const int doy = LanduseRecord::day_of_year(day, month, year);
  double** elevation = grid_pool[2].grid;
  for (std::int64_t row = held_first(); row <= held_last(); ++row) {
    const int r = static_cast<int>(row);
    for (int c = 1; c <= ncols; ++c) {
      // Halo cells are not computed here. They get nodata, and the exchange at the end replaces it
      // in the grids listed there. The albedo is left alone, since it is not among them.
      if (!own(r, c)) {
        set_layer_nodata(k, r, c, false);
        continue;
      }
      const int position = class_at(k, r, c);
      if (position == 0) {
        set_layer_nodata(k, r, c, true);
        continue;
      }
      const LanduseRecord& cls = landuse_table[position];
      if (dynamic_) initial_phenology(k, r, c, position);
      if (per_cell_ && start_times_made_) initial_start_times(k, r, c, cls, elevation[r][c]);
      compute_cell(k, r, c, position, {day, month, year}, false, true);
      double** start = layer(kVegetationStart, k);
      if (start[r][c] <= 0 && !kept_at_setup(kVegetationStart, k)) {
        start[r][c] = cls.vegetation_start_at_doy(*log, doy, k, r, c, elevation[r][c]);
      }
      if (!kept_at_setup(kVegetationDuration, k)) layer(kVegetationDuration, k)[r][c] = 0;
      // -1 means that the end of the vegetation period has not been reached; vegetation_period
      // goes on asking while the value is negative.
      if (!kept_at_setup(kVegetationStop, k)) layer(kVegetationStop, k)[r][c] = -1;
      apply_bounds(k, r, c, kAtSetup);
    }
  }
  const int halo_grids[] = {kRootDepth, kCoverage, kLeafArea, kCanopyResistance,
                            kInterceptionResistance, kRoughness};
  for (int g : halo_grids) {
    MPIExchangeHalo(layer_index_[g][static_cast<std::size_t>(k)], layer(static_cast<layer_grid>(g), k));
  }
  // One grid serves all layers and it is filled with layer 1, so one exchange is enough.
  if (k == 1) MPIExchangeHalo(evaporation_resistance_index_, evaporation_resistance_);
}

// Gives start values to state that is still negative and leaves stored values as they are. Method
// 3 needs the forcing sum alone; the others also need a start day, a chilling sum and a forcing
// requirement.
void LanduseParameterGrids::initial_phenology(int k, int r, int c, int position) {
  LanduseRecord& cls = landuse_table[position];
  const int method = cls.get_method();
  double& forcing = layer(kForcingSum, k)[r][c];
  if (method == LanduseRecord::kDynamicPhenology3) {
    if (forcing < 0) forcing = 0;
    return;
  }
  if (!has_start_fix_point_scheme(method)) return;
  if (forcing < 0) forcing = 0;
  double& start = layer(kPhenoStart, k)[r][c];
  // Either -1 or the past start day that scan_table worked out for a run beginning late in the
  // year.
  if (start < 0) start = cls.get_tstart();
  double& chilling = layer(kChillingSum, k)[r][c];
  if (chilling < 0) {
    chilling = 0;
  } else {
    // A stored chilling sum means that the first season has passed.
    cls.set_first_season(false);
  }
  double& requirement = layer(kForcingRequirement, k)[r][c];
  if (requirement < 0) requirement = cls.get_fstar();
}

void LanduseParameterGrids::initial_start_times(int k, int r, int c, const LanduseRecord& cls,
                                                double elevation) {
  double* q = start_times(k)[r][c];
  const int n = cls.get_fixpoint_count();
  const int start_doy = LanduseRecord::day_of_year(static_cast<int>(start_time.day),
                                                   static_cast<int>(start_time.month),
                                                   static_cast<int>(start_time.year));
  q[0] = 0;
  for (int i = 1; i <= n && i <= largest_n_; ++i) {
    const int day = cls.jul_day_at(i);
    // A shift beyond any day of the year (an elevation no terrain has) ends
    // the run before it becomes a whole number, as in the course queries.
    const double shift = std::trunc((elevation - 400) * cls.alt_dep_at(i));
    // The negated comparison also catches a shift that is not a number. A negative day is exempt,
    // because its shift is not used.
    if (day >= 0 && !(std::fabs(shift) <= LanduseRecord::kMaxDayShift)) {
      ::fatal(*log, LanduseRecord::kShiftedDayError, "\n---ERROR--\naltitude correction of fix point ",
              i, " of land use ", cls.code, " at row ", r, ", column ", c, " (elevation ", elevation,
              " m) shifts it by ", shift, " days (JD should be between 1 and 366)");
    }
    // A negative day marks the phenological start: not passed yet.
    const double corrected = day < 0 ? -1.0 : day + shift;
    q[i] = corrected;
    // Method 4 keeps the shifted days. Method 3 marks a fix point with a threshold as not passed
    // (-1) if its day lies after the start of the run, and otherwise takes its threshold as the
    // forcing sum at which the current segment began.
    if (cls.get_method() != LanduseRecord::kDynamicPhenology3) continue;
    const double threshold = cls.forcing_threshold_at(i);
    if (threshold >= 0 && corrected > start_doy) {
      q[i] = -1;
    } else if (threshold > 0) {
      // The last passed fix point wins. For a start on day 120, fix points on days 90, 110 and 150
      // with thresholds 50, 200 and 400 give q[1] = 90, q[2] = 110, q[3] = -1 and q[0] = 200.
      q[0] = threshold;
    }
  }
}

// kLayerGridCount stands for the evaporation resistance, which has no slot among the layer grids.
// A layer out of range counts as not read.
bool LanduseParameterGrids::kept_at_setup(int g, int k) const {
  if (g == kLayerGridCount) return evaporation_resistance_read_;
  const std::vector<char>& v = layer_read_[static_cast<std::size_t>(g)];
  return k >= 1 && k < static_cast<int>(v.size()) && v[static_cast<std::size_t>(k)] != 0;
}

// Evaluates the courses of one class for one cell and date and writes the values unbounded;
// apply_bounds has to follow. The phenology of the day must be up to date, as the courses of
// dynamic classes depend on it.
void LanduseParameterGrids::compute_cell(int k, int r, int c, int position,
                                         const calendar_date& date, bool all_parameters,
                                         bool at_setup) {
  const LanduseRecord& cls = landuse_table[position];
  // The fix-point courses take the day of the year; the monthly courses of
  // positional classes take the date itself, so that leap years keep their
  // 29 February.
  const int doy = LanduseRecord::day_of_year(date.day, date.month, date.year);
  const int dd = date.day;
  const int mm = date.month;
  const int yy = date.year;
  const double z = grid_pool[2].grid[r][c];
  DiagStream& d = *log;
  // A class chooses by its bits which parameters come from the table: bits 0x40 and 0x10 together,
  // 80, select root depth and leaf area, and the other grids keep what they hold. The TOPMODEL
  // update sets all_parameters and ignores the bits.
  auto computed = [&](int bit) { return all_parameters || cls.uses_internal_parameter(bit) != 0; };
  // Grids read at set-up keep their values.
  auto wanted = [&](int bit, int g) { return computed(bit) && !(at_setup && kept_at_setup(g, k)); };
  if (k == 1) {
    if (computed(kAlbedoBit) && !(at_setup && albedo_read_)) {
      albedo_[r][c] = cls.albedo_at_doy(d, doy, k, r, c, z);
    }
    if (wanted(kEvaporationBit, kLayerGridCount)) {
      evaporation_resistance_[r][c] = cls.rs_evaporation_at(d, dd, mm, yy, k, r, c, z);
    }
  }
  if (wanted(kRootDepthBit, kRootDepth)) layer(kRootDepth, k)[r][c] = cls.root_depth_at_doy(d, doy, k, r, c, z);
  if (wanted(kLeafAreaBit, kLeafArea)) layer(kLeafArea, k)[r][c] = cls.lai_at_doy(d, doy, k, r, c, z);
  if (wanted(kCoverageBit, kCoverage)) layer(kCoverage, k)[r][c] = cls.vcf_at_doy(d, doy, k, r, c, z);
  if (wanted(kCanopyBit, kCanopyResistance)) layer(kCanopyResistance, k)[r][c] = cls.rsc_at(d, dd, mm, yy, k, r, c, z);
  if (wanted(kInterceptionBit, kInterceptionResistance)) {
    layer(kInterceptionResistance, k)[r][c] = cls.rs_interception_at(d, dd, mm, yy, k, r, c, z);
  }
  if (wanted(kRoughnessBit, kRoughness)) {
    layer(kRoughness, k)[r][c] = cls.roughness_length_at_doy(d, doy, k, r, c, z);
  }
}

// Forces the values into ranges that later computations can work with, including values that came
// from files and not from a course.
void LanduseParameterGrids::apply_bounds(int k, int r, int c, int when) {
  auto at_least = [&](layer_grid g, double low) {
    double& v = layer(g, k)[r][c];
    if (v < low) v = low;
  };
  at_least(kRootDepth, 0.01);
  double& coverage = layer(kCoverage, k)[r][c];
  coverage = std::clamp(coverage, 0.0, 1.0);
  at_least(kLeafArea, 0);
  at_least(kInterceptionResistance, 0);
  if (when != kDaily) {
    at_least(kCanopyResistance, 0);
    at_least(kRoughness, 0.01);
  } else {
    double& z0 = layer(kRoughness, k)[r][c];
    // The daily form replaces just values of zero or less, so a roughness length of 0.005 stays,
    // while at set-up and in the TOPMODEL update it is raised to 0.01. The canopy resistance has
    // no lower bound in the daily form.
    if (z0 <= 0) z0 = 0.01;
  }
  if (k == 1 && when == kAtSetup && evaporation_resistance_[r][c] < 0) {
    evaporation_resistance_[r][c] = 0;
  }
}

// ---------------------------------------------------------------------------
// Per step

void LanduseParameterGrids::find_forcing_grids() {
  // Runs once, in the first step, so that grids registered after generate are still found. The
  // pointers are kept from then on. A temperature grid is required; without the second grid
  // mean_suction_ is nullptr and the stress term gets no value.
  if (forcing_looked_up_) return;
  const int index = find_grid("temperature", false);
  if (index == 0) {
    ::fatal(*log, kNoTemperatureError, "could not find grid with label \"", "temperature",
          "\". \nThis grid must be present (either by interpolating ",
          "or by reading or as standard grid) for using dynamic phenology");
  }
  temperature_ = grid_pool[index].grid;
  const int suction = find_grid("MeanThetaInRootZone", false);
  mean_suction_ = suction > 0 ? grid_pool[suction].grid : nullptr;
  forcing_looked_up_ = true;
}

// A step without a valid temperature (nodata) leaves the day without a
// mean: the day then adds no forcing.
void LanduseParameterGrids::accumulate_daily_temperature(int step_minutes) {
  if (!dynamic_) return;
  find_forcing_grids();
  // Each step counts by its share of the day: 24 hourly steps at 12 degrees add 24 * 12 / 24 = 12.
  // This gives a mean because reset_day_temperatures sets the sum back to 0 at the end of the day.
  const double weight = step_minutes / 1440.0;
  cells_.for_each([&](int r, int c) {
    double& avg = temperature_avg_[r][c];
    const double t = temperature_[r] != nullptr ? temperature_[r][c] : nodata;
    if (!(t > nodata) || !(avg > nodata)) {
      // Once nodata, the average stays so until the reset, so one missing step voids the whole
      // day.
      avg = nodata;
      return;
    }
    avg += weight * t;
  });
}

// Has to run before the phenology, which reads the 7-day mean, and before reset_day_temperatures,
// which clears the average.
void LanduseParameterGrids::close_temperature_day() {
  if (!dynamic_) return;
  // One counter serves all cells and stops at 7. After two days of 4 and 8 degrees the levels add
  // up to 12 and the mean is 12 / 2 = 6, not 12 / 7.
  day_counter_ = std::min(day_counter_ + 1, 7);
  cells_.for_each([&](int r, int c) {
    double* levels = mean7_stack_[r][c];
    const double avg = temperature_avg_[r][c];
    // A day without a valid average gives no mean, and the stored days of the cell are not
    // shifted.
    if (!(avg > nodata)) {
      mean7_[r][c] = nodata;
      return;
    }
    // Goes from the oldest level down, so that a value is copied on before it is overwritten.
    for (int l = 7; l >= 2; --l) levels[l] = levels[l - 1];
    levels[1] = avg;
    double sum = 0;
    for (int l = 1; l <= 7; ++l) sum += levels[l];
    mean7_[r][c] = sum / day_counter_;
  });
  output_grid(mean7_index_, 1, false);
}

void LanduseParameterGrids::update_dynamic_phenology(int day_of_year, int layers) {
  if (!dynamic_) return;
  // Changes the class records and therefore stands before the cell loop, in which the records are
  // just read.
  phenology::end_first_seasons(landuse_table, landuse_count_, day_of_year);
  const int top = std::min(layers, layers_);
  cells_.for_each([&](int r, int c) {
    for (int k = 1; k <= top; ++k) {
      const int position = class_at(k, r, c);
      if (position == 0) continue;
      const LanduseRecord& cls = landuse_table[position];
      // The state mostly holds pointers into the grids, so update_cell changes the stored values
      // in place. The leaf-fall day and the 7-day mean exist once per cell and are shared by its
      // layers.
      phenology::cell_state s;
      s.temperature = temperature_avg_[r][c];
      s.has_temperature = temperature_avg_[r][c] > nodata;
      s.stress = phenology::stress_term(mean_suction_ != nullptr ? &mean_suction_[r][c] : nullptr,
                                        cls.get_h_redu_dry());
      s.forcing = &layer(kForcingSum, k)[r][c];
      s.start = &layer(kPhenoStart, k)[r][c];
      s.chilling = &layer(kChillingSum, k)[r][c];
      s.requirement = &layer(kForcingRequirement, k)[r][c];
      if (double*** q = start_times(k); q != nullptr) s.q = q[r][c];
      s.leaf_fall = &leaf_fall_[r][c];
      s.cold_days = &mean7_stack_[r][c][0];
      s.mean7 = mean7_[r][c];
      s.has_mean7 = mean7_[r][c] > nodata;
      phenology::update_cell(cls, day_of_year, s);
      // The plane grid under the same identifier shows the first fix point of the stack.
      if (s.q != nullptr) layer(kStartTimes, k)[r][c] = s.q[1];
    }
  });
}

void LanduseParameterGrids::vegetation_period(int k, int r, int c, const LanduseRecord& cls,
                                              int doy, bool topmodel) {
  double& start = layer(kVegetationStart, k)[r][c];
  double& stop = layer(kVegetationStop, k)[r][c];
  const double z = grid_pool[2].grid[r][c];
  // The reset comes before the two queries, so a new start can be found on the same day.
  if (doy == cls.get_vegetation_reset_day()) {
    start = -1;
    stop = -1;
    layer(kVegetationDuration, k)[r][c] = 0;
  }
  // The query gives the day, -1 while the period has not begun, or 0 for a class without a start
  // fix point. The TOPMODEL form accepts 0 as settled; the daily form asks again.
  if (topmodel ? start < 0 : start <= 0) start = cls.vegetation_start_at_doy(*log, doy, k, r, c, z);
  // vegetation_stop_at_doy answers just on the exact day of the stop fix point, so it has to be
  // asked daily until the value is no longer negative.
  if (stop < 0) stop = cls.vegetation_stop_at_doy(*log, doy, k, r, c, z);
}

// Belongs after the phenology, which uses the average as the temperature of the day. It also
// clears nodata, so a day with a gap does not spoil the next one.
void LanduseParameterGrids::reset_day_temperatures() {
  if (!dynamic_) return;
  cells_.for_each([&](int r, int c) { temperature_avg_[r][c] = 0; });
}

// The days come from entry 0 of the land-use table and apply to the whole pool, not to one class.
// The flags are raised here for the grids in use and not taken back.
void LanduseParameterGrids::set_vegetation_flags(int doy) {
  const LanduseRecord& entry0 = landuse_table[0];
  const bool reset = doy == entry0.get_vegetation_reset_day();
  const bool write = doy == entry0.get_vegetation_write_day();
  if (!reset && !write) return;
  for (int i = 1; i < grid_pool_table::kFullIndex; ++i) {
    grid_pool_entry& e = grid_pool[i];
    if (e.is_free()) continue;
    if (reset) e.vegetation_reset_due = 1;
    if (write) e.vegetation_write_due = 1;
  }
}

// Both update and compute_topmodel call this in every step, not just at the end of a day, so the
// count grows by one per time step: by 24 a day with hourly steps. A stop of -1 or 0 means that
// the period is still open.
void LanduseParameterGrids::count_vegetation_duration() {
  cells_.for_each([&](int r, int c) {
    for (int k = 1; k <= layers_; ++k) {
      if (layer(kVegetationStart, k)[r][c] >= 0 && layer(kVegetationStop, k)[r][c] <= 0) {
        layer(kVegetationDuration, k)[r][c] += 1;
      }
    }
  });
}

void LanduseParameterGrids::log_update(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                       std::int64_t month, std::int64_t year, int step_minutes) {
  const int interval = std::max(report_interval, 1);
  // The interval is in hours and must divide the day: 6 passes, while 5 gives 1440 % 300 = 240 and
  // no entry is written.
  if (1440 % (60 * interval) != 0 || hour == 0) return;
  std::ostringstream text;
  text << "INFO: " << std::setw(20) << "actual parameters" << " " << day << "." << month << "."
       << year << " " << hour;
  if (step_minutes >= 1 && step_minutes <= 59) {
    text << ":" << minute << " h ";
  } else {
    text << ". h ";
  }
  text << "(time of meteo data)";
  *log << text.str() << DiagStream::kEndEntry;
}

void LanduseParameterGrids::warn_if_days_never_end(int step_minutes) {
  // The check runs once. A call from a parallel region leaves it open for a later call outside
  // one.
  if (day_end_checked_ || omp_in_parallel()) return;
  day_end_checked_ = true;
  // A day ends when a step ends at 24:00 (with the hour shift); with a step
  // that does not divide the day, or a shift off the step grid, none does.
  const bool divides = step_minutes > 0 && 1440 % step_minutes == 0;
  // The division test comes first and keeps a step of 0 out of fmod. With a shift of 30 minutes,
  // steps of 30 minutes pass, but hourly steps give a remainder of 30 and the warning.
  const bool on_grid = divides && std::fmod(min_to_int_end, step_minutes) == 0;
  if (on_grid || log == nullptr) return;
  *log << "WARNING: with a model time step of " << step_minutes << " minutes and an hour shift of "
       << min_to_int_end << " minutes no step ends a day at 24:00: the daily updates (land-use "
       << "parameters, phenology, daily sums) never happen" << DiagStream::kEndEntry;
}

// Returns whether this step ended a day. Between day ends it collects temperature and counts the
// vegetation duration; the parameters keep their values.
bool LanduseParameterGrids::update(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                   std::int64_t month, std::int64_t year, int step_minutes) {
  if (layers_ < 1) return false;
  warn_if_days_never_end(step_minutes);
  accumulate_daily_temperature(step_minutes);
  // With a shift of 60 minutes the step stamped 23:00 ends the day: 23 * 60 + 60 = 1440. The
  // comparison is exact, so a step that jumps over 24:00 does not count.
  const bool end_of_day =
      hour * 60 + static_cast<std::int64_t>(minute + hour_shift * 60) == 1440;
  if (end_of_day) {
    log_update(minute, hour, day, month, year, step_minutes);
    close_temperature_day();
    current_time = time_stamp{minute, hour, day, month, year};
    const int doy = LanduseRecord::day_of_year(static_cast<int>(day), static_cast<int>(month),
                                               static_cast<int>(year));
    const calendar_date date{static_cast<int>(day), static_cast<int>(month), static_cast<int>(year)};
    // Must precede the cell loop, because the courses of dynamic classes read the start days, fix
    // points and forcing sums updated here.
    update_dynamic_phenology(doy, layers_);
    cells_.for_each([&](int r, int c) {
      for (int k = 1; k <= layers_; ++k) {
        const int position = class_at(k, r, c);
        if (position == 0) {
          set_layer_nodata(k, r, c, true);
          continue;
        }
        compute_cell(k, r, c, position, date, false);
        vegetation_period(k, r, c, landuse_table[position], doy, false);
        apply_bounds(k, r, c, kDaily);
      }
    });
    reset_day_temperatures();
    set_vegetation_flags(doy);
  }
  count_vegetation_duration();
  return end_of_day;
}

// Works like update but recomputes all parameters, runs the phenology with the date of the
// previous step and lets the root zone follow the roots. The caller keeps previous between calls;
// it is replaced here at the end of a day.
void LanduseParameterGrids::compute_topmodel(std::int64_t minute, std::int64_t hour,
                                             std::int64_t day, std::int64_t month,
                                             std::int64_t year, int step_minutes,
                                             const topmodel_soil_grids& soil,
                                             time_stamp& previous) {
  if (layers_ < 1) return;
  warn_if_days_never_end(step_minutes);
  accumulate_daily_temperature(step_minutes);
  // Compares whole hours, with the shift cut to whole hours: a shift of one hour makes hour 23 the
  // end of the day.
  const bool end_of_day = hour + static_cast<std::int64_t>(hour_shift) == 24;
  if (end_of_day) {
    const int interval = std::max(report_interval, 1);
    if (!omp_in_parallel()) {
      std::ostringstream text;
      text << "INFO: " << std::setw(20) << "actual parameters" << " ";
      if (interval == 1) {
        text << day << "." << month << "." << year << " " << hour << ". h";
        *log << text.str() << DiagStream::kEndEntry;
      } else if ((previous.hour + static_cast<std::int64_t>(hour_shift)) % interval == 0) {
        text << previous.day << "." << previous.month << "." << previous.year << " "
             << previous.hour << ". h (time of meteo data)";
        *log << text.str() << DiagStream::kEndEntry;
      }
    }
    close_temperature_day();
    // The phenology runs with the date held before this step (the previous
    // step's); a date before any step counts as the step's own.
    const time_stamp& p = previous.month >= 1 ? previous : time_stamp{minute, hour, day, month, year};
    const int previous_doy = LanduseRecord::day_of_year(
        static_cast<int>(p.day), static_cast<int>(p.month), static_cast<int>(p.year));
    update_dynamic_phenology(previous_doy, layers_);
    current_time = time_stamp{minute, hour, day, month, year};
    // Overwritten after the phenology has taken its day from the old value.
    previous = current_time;
    const int doy = LanduseRecord::day_of_year(static_cast<int>(day), static_cast<int>(month),
                                               static_cast<int>(year));
    const calendar_date date{static_cast<int>(day), static_cast<int>(month), static_cast<int>(year)};
    if (soil.complete()) {
      const int a = find_grid("available_soil_moisture", false);
      const int s = find_grid("soil_storage", false);
      available_moisture_ = a > 0 ? grid_pool[a].grid : nullptr;
      soil_storage_ = s > 0 ? grid_pool[s].grid : nullptr;
    }
    cells_.for_each([&](int r, int c) {
      double deepest_depth = -1;
      int deepest = 0;
      for (int k = 1; k <= layers_; ++k) {
        const int position = class_at(k, r, c);
        if (position == 0) {
          set_layer_nodata(k, r, c, true);
          continue;
        }
        // Read before compute_cell replaces it, so this is the depth of the day before. The strict
        // comparison keeps the lowest layer number when depths are equal.
        const double depth = layer(kRootDepth, k)[r][c];
        if (depth > deepest_depth) {
          deepest_depth = depth;
          deepest = k;
        }
        compute_cell(k, r, c, position, date, true);
        vegetation_period(k, r, c, landuse_table[position], doy, true);
        apply_bounds(k, r, c, kTopmodel);
      }
      // Waits until the layers are done, because the transfer compares the old depth with the new,
      // bounded depth of the same layer.
      if (deepest > 0 && soil.complete()) root_zone_transfer(r, c, deepest_depth, deepest, soil);
    });
    reset_day_temperatures();
    set_vegetation_flags(doy);
  }
  count_vegetation_duration();
}

// The root zone follows the deepest roots of the cell: its capacity N
// scales with the root depth, and water moves between the root zone and
// the inactive zone below so that the two together hold the same water.
// A root zone cannot grow beyond the inactive zone that feeds it.
void LanduseParameterGrids::root_zone_transfer(int r, int c, double old_depth, int deepest,
                                               const topmodel_soil_grids& soil) {
  if (available_moisture_ == nullptr || soil_storage_ == nullptr) return;
  const double new_depth = layer(kRootDepth, deepest)[r][c];
  double& capacity = available_moisture_[r][c];
  const double n0 = capacity;
  // Both depths and the capacity are divisors or factors below. The negated tests also turn away
  // values that are not numbers, and the cell then stays unchanged.
  if (!(n0 > 0) || !(old_depth > 0) || !(new_depth > 0)) return;
  double& ifc = soil.inaktive_field_capacity[r][c];
  double& ism = soil.inaktive_soil_moisture[r][c];
  double n1 = n0 * new_depth / old_depth;
  // The growth takes what the inactive zone has and no more: with n0 = 100, a wanted 160 and ifc =
  // 30, n1 becomes 130. A negative ifc counts as 0 and does not shrink the root zone.
  if (n1 > n0 + ifc) n1 = n0 + std::max(ifc, 0.0);
  if (!(n1 > 0)) return;
  double s = soil_storage_[r][c];
  if (n1 > n0) {
    // Contents are mixed by capacity. With n0 = 100, s = 0.3, ism = 0.5, ifc = 200 and n1 = 160, s
    // becomes (30 + 30) / 160 = 0.375 and ifc 140. The water stays 130: 30 + 100 before, 60 + 70
    // after.
    s = (n0 * s + (n1 - n0) * ism) / n1;
    ifc -= n1 - n0;
  } else if (n1 < n0) {
    // The layer given up carries its water down at the content s. ism must be computed before ifc
    // grows, since the formula weights it with the old capacity.
    ism = (ifc * ism + (n0 - n1) * s) / (ifc + n0 - n1);
    ifc += n0 - n1;
  }
  double& partition = soil.saturated_soil_partition[r][c];
  // Keeps the product of (partition - 1) and the capacity constant: a partition of 1.5 with n0 =
  // 100 and n1 = 160 becomes 0.5 * 100 / 160 + 1 = 1.3125.
  partition = (partition - 1) * n0 / n1 + 1;
  // The old storage is set as well, so the transfer does not show up as a change of storage
  // between the two.
  soil.soil_storage_old[r][c] = s;
  soil_storage_[r][c] = s;
  capacity = n1;
}

// ---------------------------------------------------------------------------
// End of the run

// The days of the 7-day mean, as write_end_states wrote them: levels 0..7
// of the stack and the day counter in level 8.
void LanduseParameterGrids::read_days() {
  // The path with its directory serves the existence test and the messages; read_stack gets the
  // bare name.
  std::string path = days_file_;
  prefix_path(initial_state_directory, path);
  // Every process sees the same directory, so all of them take the same way.
  if (!std::filesystem::exists(path)) {
    *log << "WARNING: " << path << " not found: the 7-day mean temperature starts without "
         << "days (module " << name << ")" << DiagStream::kEndEntry;
    // Without the file the levels stay at their start values and the run goes on.
    return;
  }
  stack_array read;
  const int levels = read_stack(days_file_, read, false);
  if (levels != kDaysLevels) {
    ::fatal(*log, err::kGridContent, "the stack ", path, " holds ", levels + 1,
            " levels per cell; the days of the 7-day mean temperature need ", kDaysLevels + 1);
  }
  refuse_not_finite_cells(days_file_, read.rows(), levels);
  std::int32_t counter = 0;
  cells_.for_each([&](int r, int c) {
    // Cells that were stored as nodata keep the start values set in make_grids.
    if (!(read[r][c][kDaysLevels] > nodata)) return;
    for (int l = 0; l <= 7; ++l) mean7_stack_[r][c][l] = read[r][c][l];
    counter = std::max(counter, static_cast<std::int32_t>(read[r][c][kDaysLevels]));
  });
  // The counter is one number for the run, but a process may have no valid cell and find 0. The
  // maximum over the processes gives them the same divisor, and every process has to take part in
  // this call.
  day_counter_ = std::clamp(static_cast<int>(comm::allreduce_max(counter)), 0, 7);
}

void LanduseParameterGrids::write_days() {
  Matrix3D days =
      alloc_3d_matrix(held_first(), held_last(), 0, ncols, kDaysLevels, nrows, strip_columns());
  double** zone = grid_pool[1].grid;
  for (std::int64_t r = held_first(); r <= held_last(); ++r) {
    for (int c = 0; c <= ncols; ++c) {
      if (days[r][c] == nullptr) continue;  // outside the row extent
      const bool valid = c >= 1 && zone[r] != nullptr && zone[r][c] > nodata;
      for (int l = 0; l <= 7; ++l) days[r][c][l] = valid ? mean7_stack_[r][c][l] : nodata;
      // The counter is repeated in each valid cell, so that a reader can recover it from whichever
      // cells it holds.
      days[r][c][kDaysLevels] = valid ? day_counter_ : nodata;
    }
  }
  double*** stack = days.rows();
  Matrix3D gathered;
  if (size > 1 && (WriteAsciiGrids || WriteNetcdfGrids)) {
    gathered = MPIGatherStackCopy(0, stack, kDaysLevels);
    // stack now points into gathered, which therefore has to live until write_stack has returned.
    if (rank == 0 && gathered) stack = gathered.rows();
  }
  write_stack(days_file_, stack, kDaysLevels, WriteAsciiGrids, WriteDoubleGrids, WriteNetcdfGrids);
}

// Writes two independent states: the days of the 7-day mean, if its grid is written at the end of
// the run, and the per-cell fix points of layer 1, if this object made their stack.
void LanduseParameterGrids::write_end_states() {
  if (write_days_ && layers_ >= 1) write_days();
  if (!start_times_made_ || layers_ < 1) return;
  const int index = layer_index_[kStartTimes][1];
  if (index <= 0) return;
  // write_stack puts the output directory in front of the name.
  const std::string name = grid_pool[index].file_name + "_End";
  double*** stack = start_time_stacks_[1];
  // Every process calls write_stack: ASCII and NetCDF files are written by
  // process 0 from a gathered copy (the others return at once), a binary
  // stack is written by all processes together, each its own cells. An
  // ASCII file of several processes is gathered and written in bands of
  // rows, without a whole copy on process 0.
  if (size > 1 && WriteAsciiGrids && !WriteNetcdfGrids && find_decomposition_grids()) {
    write_stack_in_bands(name, stack, largest_n_);
    return;
  }
  Matrix3D gathered;
  if (size > 1 && (WriteAsciiGrids || WriteNetcdfGrids)) {
    gathered = MPIGatherStackCopy(index, stack, largest_n_);
    if (rank == 0 && gathered) stack = gathered.rows();
  }
  write_stack(name, stack, largest_n_, WriteAsciiGrids, WriteDoubleGrids, WriteNetcdfGrids);
}
