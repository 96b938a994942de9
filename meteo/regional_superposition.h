// Regional superposition: new grids built as region-weighted sums of
// existing grids (typically several interpolations of one variable), so
// that each region takes the input that suits it best and the blend runs
// smoothly across region borders.
//
// Control-file section "[RegionalSuperposition]":
//   1  switch, 0 off                "flow control parameter for "
//   2  time step, minutes           "time interval for "
//   3  "NumberOfEntities = <n>;"
//   then n entities, each beginning on a new line and ending with the
//   first line that holds "}" (see superposition_entity.h):
//     precip_sup {
//       entityinputgrid = precip_idw; regions = 1, 2; weights = 0.6, 0.3;
//       entityinputgrid = precip_regr; regions = 1, 2; weights = 0.4, 0.7;
//       outputgrid = precsup.asc; writecode = 2; outputtable = precsup.stat;
//       statcode = 1001;
//     }
// The module stays on in routing-only mode.
//
// Reads from the grid pool: every "entityinputgrid"; the set-up's region
// grids "regression_regions" (level 1), "regression_regions2",
// "regression_regions3" and their shares "regression_weights1".."3" (the
// levels the region count allows); the zone grid (entry 1), "RelCellArea"
// (statistics weights) and "MPIRegions" through the own-cell loop.
// Gives: one grid per entity under the entity's name, with its output file
// and write code, and a zone statistics table of it; each computation marks
// the grid refreshed in its pool entry.
//
// Per cell with region codes R_l and shares S_l (l = 1..min(N, 3)):
//   out = sum over levels with a valid region of S_l * sum_k g_k w_k[rank(R_l)]
// A level whose code is no region of the region table (0 or less, unknown)
// adds nothing; a cell without a valid level-1 region gets nodata, as do
// cells outside the zone grid.
//
// Errors (a "FATAL: " entry, then the code is thrown; the constructor does
// not catch): 133 no "NumberOfEntities" line, 134 a region list of the
// wrong length, order or codes, 135 a weight list of the wrong length, 17 a
// key, "=" or ";" missing in an entity or an unreadable count, 33 an input
// or region grid not in the pool, 12 the pool full, a statistics table's
// code; a control file that ends before the count line or inside an entity
// throws std::runtime_error after its FATAL entry.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/submodel.h"
#include "framework/zone_stat_record.h"
#include "meteo/superposition_entity.h"

class RegionalSuperposition;
class zone_statistics;
struct statistics_registry;

// One entity: its output grid, inputs and statistics.
class superposition_grid {
 public:
  // Parses the entity text and sets up its grid and table in owner's pool.
  superposition_grid(RegionalSuperposition& owner, std::string_view entity_text);
  virtual ~superposition_grid();
  superposition_grid(const superposition_grid&) = delete;
  superposition_grid& operator=(const superposition_grid&) = delete;

  // Periodic output of the grid, then its statistics row of the step.
  virtual void write_results();
  // Writes the buffered statistics rows.
  virtual void flush_statistics();
  // The output grid of the step at every own cell.
  virtual void compute(int minute, int hour, int day, int month, int year);
  // Frees the grid and its pool entry and the statistics.
  virtual void release();

  const meteo::superposition_entity& entity() const { return entity_; }
  int output_index() const { return output_index_; }
  double** output() const { return output_.rows(); }

 private:
  struct input {
    double** grid = nullptr;
    std::vector<double> weights;  // by region rank, [0] unused
  };

  RegionalSuperposition& owner_;
  meteo::superposition_entity entity_;
  std::vector<input> inputs_;
  int output_index_ = 0;
  Matrix output_;
  std::vector<zone_stat_record> zone_records_;
  std::unique_ptr<zone_statistics> statistics_;
  int levels_ = 0;  // region levels used: min(N, 3)
  double** regions_[4] = {};
  double** shares_[4] = {};
  time_stamp time_;
};

class RegionalSuperposition : public submodel {
 public:
  static constexpr const char* kModuleName = "RegionalSuperposition";

  // Reads the section; with the switch on, every entity. The region count
  // and ranking come from the context (the set-up's region ranking).
  explicit RegionalSuperposition(const ModuleContext& context);
  ~RegionalSuperposition() override;

  void release() override;
  virtual void write_results();
  virtual void flush_buffers();
  virtual void interpolate(int minute, int hour, int day, int month, int year);

  int entity_count() const { return static_cast<int>(entities_.size()); }
  superposition_grid& entity(int i) { return *entities_.at(static_cast<std::size_t>(i)); }

  // For the entities.
  DiagStream& diagnostics() { return *log; }
  // Codes of region ranks 1..N in ascending order.
  const std::vector<int>& region_codes() const { return region_codes_; }
  // Rank of a region code, 0 when it is no region.
  int rank_of(double code) const;
  statistics_registry* registry() const { return registry_; }
  int registry_capacity() const { return registry_capacity_; }

 private:
  friend class superposition_grid;
  void read_entities();

  std::vector<std::unique_ptr<superposition_grid>> entities_;
  std::vector<int> region_codes_;
  statistics_registry* registry_ = nullptr;
  int registry_capacity_ = 0;
};
