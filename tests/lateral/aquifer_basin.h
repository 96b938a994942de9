// A rectangular test basin for the groundwater model: any size and cell
// size, zone codes and elevations from functions, the zone grid at pool
// entry 1 and the elevation model at entry 2, input grids added by name, a
// control file written from sections, and the split among the processes of
// an MPI run. Modelled on the submodel fixture, whose basin is too small for
// the analytic cases.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/decomposition_types.h"
#include "framework/grid_pool.h"
#include "framework/memory_handling.h"
#include "framework/module_context.h"
#include "framework/zone_stat_record.h"

class defaultini;
class DiagStream;

class AquiferBasin {
 public:
  static constexpr double kNodata = -9999;
  using cell_function = std::function<double(int, int)>;

  // zone(r, c): zone code, kNodata outside; elevation(r, c) in m.
  AquiferBasin(const std::string& directory, DiagStream& log, int rows, int cols,
               double cellsize, cell_function zone, cell_function elevation);
  ~AquiferBasin();
  AquiferBasin(const AquiferBasin&) = delete;
  AquiferBasin& operator=(const AquiferBasin&) = delete;

  void set_section(const std::string& name, const std::string& body) { sections_[name] = body; }
  std::string write_control_file();
  // A whole-grid input: value(r, c) in basin cells, nodata elsewhere.
  int add_grid(const std::string& identifier, const cell_function& value);
  // Splits the basin among the processes (collective).
  void decompose();
  ModuleContext& context() { return context_; }
  grid_pool_entry* pool() { return pool_.entries(); }
  double** grid(const std::string& identifier);
  std::string out(const std::string& name) const { return directory_ + "/out/" + name; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  bool in_basin(int r, int c) const { return zone_(r, c) != kNodata; }

 private:
  std::string directory_;
  int rows_;
  int cols_;
  cell_function zone_;
  std::map<std::string, std::string> sections_;
  grid_pool_table pool_;
  std::unique_ptr<defaultini> owner_;
  std::vector<Matrix> grids_;
  std::vector<row_extent> extents_;
  std::vector<int> zone_ranks_;
  std::vector<zone_stat_record> zone_records_;
  std::vector<std::int64_t> cells_per_process_;
  std::vector<halo_segment> send_list_;
  std::vector<halo_segment> receive_list_;
  ModuleContext context_;
};
