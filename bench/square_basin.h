// A square benchmark basin of n x n cells, all in zone 1: the run context of
// a module on it (hourly steps from 21 June 2021 01:00 at 47 N, 11 E) and an
// owner that allocates and registers whole-grid inputs as the set-up does.
// A benchmark changes the context before its first grid: the owner adopts the
// run settings of the context as they stand then.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/decomposition_types.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "framework/memory_handling.h"
#include "framework/modelobject.h"
#include "framework/module_context.h"
#include "framework/zone_stat_record.h"

class square_basin {
 public:
  square_basin(int n, double cellsize, DiagStream& diag, const std::filesystem::path& dir)
      : n_(n), extents_(static_cast<std::size_t>(n) + 1, row_extent{1, n}), ranks_{0, 1} {
    extents_[0] = row_extent{0, -1};
    const double cells = static_cast<double>(n) * n;
    records_ = {zone_stat_record{0, 0, 1, 1, 0}, zone_stat_record{cells, cells, 1, 1, cells}};
    context.log = &diag;
    context.control_file_name = (dir / "run.intern").string();
    context.grid_pool = pool_.entries();
    context.ncols = n;
    context.nrows = n;
    context.cellsize = cellsize;
    context.nodata = -9999;
    context.first_row = 1;
    context.last_row = n;
    context.report_interval = 24;
    context.step_minutes = 60;
    context.latitude = 47;
    context.longitude = 11;
    context.reference_meridian = 15;
    context.row_extents = extents_.data();
    context.zone_ranks = ranks_.data();
    context.zone_records = records_.data();
    context.zone_count = 1;
    context.highest_zone_code = 1;
    context.start_time = time_stamp{0, 1, 21, 6, 2021};
    context.end_time = time_stamp{0, 0, 31, 12, 2021};
    context.default_output_directory = (dir / "").string();
  }

  ModuleContext context;

  // The grid owner, made from the context at its first use.
  modelobject& owner() {
    if (!owner_) owner_ = std::make_unique<grid_owner>(context);
    return *owner_;
  }

  // An n x n grid holding value(r, c), registered at the lowest free pool
  // entry under identifier (also its file name).
  template <typename F>
  Matrix& whole(const std::string& identifier, F value) {
    Matrix& m = grids_.emplace_back(owner().matrix(1, n_, 1, n_, n_));
    for (int r = 1; r <= n_; ++r)
      for (int c = 1; c <= n_; ++c) m[r][c] = value(r, c);
    owner().register_grid({.identifier = identifier, .file_name = identifier, .grid = m.rows(),
                           .first_row = 1, .last_row = n_});
    return m;
  }

 private:
  class grid_owner : public modelobject {
   public:
    explicit grid_owner(const ModuleContext& context) : modelobject(context) {
      adopt_run_settings(context);
    }
  };

  int n_;
  grid_pool_table pool_;
  std::vector<row_extent> extents_;
  std::vector<int> ranks_;
  std::vector<zone_stat_record> records_;
  std::unique_ptr<grid_owner> owner_;
  std::deque<Matrix> grids_;
};
