// Level/volume table of a lake from the elevation model and the maximum
// ponding storage of its cells, written to "W_V_Table_<code>.dat" in the
// working directory.
//
// The lake's cells carry its code in "lake_codes" and lie in the zone of the
// element's subbasin; all share one top (elevation + maximum ponding
// storage, within 0.01 m). Levels run from that top T down to the lowest
// elevation B in 0.01 m steps over the first 4 m, 0.02 m steps over the next
// 10 m and 0.05 m steps below, then B itself. The volume at a level L is the
// sum of cell area * (L - elevation) over the lake cells below L.
#include <cmath>
#include <cstdio>
#include <memory>

#include "framework/decomposition_types.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/output_file.h"
#include "routing/reservoir.h"

namespace {

constexpr int kLakeError = 213;
// Deeper than any lake on earth.
constexpr double kMaxLakeDepth = 10000;
constexpr int kSubbasinError = 224;
constexpr int kTableFileError = 225;

struct file_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

int reservoir::subbasin_index(double zone) const {
  const auto code = static_cast<long long>(zone);
  if (code < 0 || static_cast<std::size_t>(code) >= settings_.code_to_index.size()) return 0;
  return settings_.code_to_index[static_cast<std::size_t>(code)];
}

void reservoir::build_wv_table() {
  if (!lake_mode()) return;
  const lake_grid_set& g = settings_.grids;
  const int nrows = settings_.nrows;
  const int ncols = settings_.ncols;
  const double nodata = settings_.nodata;
  const int own = subbasin_index(settings_.subbasin_code);

  first_row_ = nrows + 1;
  last_row_ = 0;
  first_col_ = ncols + 1;
  last_col_ = 0;
  bool first = true;
  double reference = 0;
  double bottom = 0;
  double top = 0;
  for (int r = 1; r <= nrows; ++r) {
    int c0 = 1;
    int c1 = ncols;
    if (settings_.row_extents != nullptr) {
      c0 = std::max(1, static_cast<int>(settings_.row_extents[r].first_col));
      c1 = std::min(ncols, static_cast<int>(settings_.row_extents[r].last_col));
    }
    for (int c = c0; c <= c1; ++c) {
      if (g.zones[r][c] == nodata || g.lake_codes[r][c] != code_) continue;
      const double e = g.elevation[r][c];
      const double s = g.max_ponding_storage[r][c] / 1000 + e;
      if (first) {
        reference = s;
        bottom = e;
        top = s;
        first = false;
      } else if (std::fabs(reference - s) > 0.01) {
        fatal(*log_, kLakeError,
              "\n============== ERROR ====================\nError in initialization for lake ", code_,
              ".All Cells for a lake must have the same Altitude value for DEM + MAXPOND\nValue at row ",
              r, ", col ", c, " is ", e, "\nbut first value of dhm for this lake was ", reference,
              "\n\n\n=======================================\n");
      }
      if (subbasin_index(g.zones[r][c]) != own) {
        fatal(*log_, kSubbasinError, " error in routing description or LAKE grid:\n Lake ", code_,
              " must be located completely within subbasin ", settings_.subbasin_code, ".");
      }
      bottom = std::min(bottom, e);
      top = std::max(top, s);
      first_row_ = std::min(first_row_, r);
      last_row_ = std::max(last_row_, r);
      first_col_ = std::min(first_col_, c);
      last_col_ = std::max(last_col_, c);
    }
  }
  if (first) {
    fatal(*log_, kLakeError, "lake ", code_, " has no cell in grid lake_codes within subbasin ",
          settings_.subbasin_code);
  }
  // Cells of the lake code in the box that lie outside the zones still shape
  // the lake's bottom, as they hold its water.
  for (int r = first_row_; r <= last_row_; ++r) {
    for (int c = first_col_; c <= last_col_; ++c) {
      if (g.lake_codes[r][c] != code_) continue;
      bottom = std::min(bottom, g.elevation[r][c]);
      top = std::max(top, g.max_ponding_storage[r][c] / 1000 + g.elevation[r][c]);
    }
  }
  const double D = top - bottom;
  if (!(D > 0)) {
    fatal(*log_, kLakeError, "lake ", code_, " has no depth: its top (elevation + maximum ponding "
          "storage) lies at its lowest elevation ", bottom);
  }

  // The table takes one level per 5 cm below 14 m: a depth from damaged
  // grids would become an arbitrary level count.
  if (!(D <= kMaxLakeDepth)) {
    fatal(*log_, kLakeError, "lake ", code_, " is ", D, " m deep (elevation + maximum ponding "
          "storage above its lowest elevation ", bottom, "), more than ", kMaxLakeDepth, " m");
  }
  int zone1 = 0, zone2 = 0, zone3 = 0;
  if (D >= 4) {
    zone1 = 400;
    const double r = D - 4;
    if (r >= 10) {
      zone2 = 500;
      zone3 = static_cast<int>(std::ceil((r - 10) / 0.05));
    } else {
      zone2 = static_cast<int>(r / 0.02);
    }
  } else {
    zone1 = std::max(1, static_cast<int>(D / 0.01));
  }
  const int m = zone1 + zone2 + zone3 + 1;
  levels_.assign(static_cast<std::size_t>(m), 0.0);
  volumes_.assign(static_cast<std::size_t>(m), 0.0);
  int p = 0;
  for (int i = 0; i < zone1; ++i) levels_[static_cast<std::size_t>(p++)] = top - 0.01 * i;
  for (int i = 0; i < zone2; ++i) levels_[static_cast<std::size_t>(p++)] = (top - 4) - 0.02 * i;
  for (int i = 0; i < zone3; ++i) levels_[static_cast<std::size_t>(p++)] = (top - 14) - 0.05 * i;
  levels_[static_cast<std::size_t>(p)] = bottom;

  const double a = settings_.cell_size * settings_.cell_size;
  for (int i = 0; i + 1 < m; ++i) {
    const double L = levels_[static_cast<std::size_t>(i)];
    double v = 0;
    for_lake_cells([&](int r, int c) {
      const double e = g.elevation[r][c];
      if (e < L) v += a * (L - e);
    });
    volumes_[static_cast<std::size_t>(i)] = v;
  }

  char name[64];
  std::snprintf(name, sizeof name, "W_V_Table_%02d.dat", code_);
  std::unique_ptr<std::FILE, file_closer> file(output_file::open(name, "w"));
  if (!file) {
    fatal(*log_, kTableFileError, "error opening ", name,
          " for writing the waterlevel-volume-relation to disk.");
  }
  std::fprintf(file.get(), "waterlevel-volume-table lake %d\nLevel[m a.s.l.]\tVolume[m^3]\n", code_);
  for (int i = 0; i < m; ++i) {
    std::fprintf(file.get(), "%g\t%g\n", levels_[static_cast<std::size_t>(i)],
                 volumes_[static_cast<std::size_t>(i)]);
  }
  if (std::fclose(file.release()) != 0) {
    fatal(*log_, kTableFileError, "error opening ", name,
          " for writing the waterlevel-volume-relation to disk.");
  }
}
