// Snow slides over the whole grid; see snow_slides.h.
#include "snow/snow_slides.h"

#include <algorithm>

namespace snow {

std::vector<std::pair<int, int>> elevation_order(double** zone, double** elevation, int nrows,
                                                 int ncols, double nodata) {
  struct cell {
    double elevation;
    int row, col;
  };
  std::vector<cell> cells;
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (zone[r][c] == nodata) continue;
      cells.push_back({elevation != nullptr ? elevation[r][c] : 0.0, r, c});
    }
  }
  std::stable_sort(cells.begin(), cells.end(),
                   [](const cell& a, const cell& b) { return a.elevation > b.elevation; });
  std::vector<std::pair<int, int>> order;
  order.reserve(cells.size());
  for (const cell& x : cells) order.emplace_back(x.row, x.col);
  return order;
}

double max_deposition_value(double slope, double max_slope, double factor) {
  if (slope >= max_slope) return 0.0;
  return std::max(0.0, factor * (1.0 - slope / max_slope));
}

namespace {

// The pack of a cell receives amount a; its liquid keeps its share.
void add_to_pack(double& total, double& solid, double& liquid, double a) {
  if (total <= 0) {
    liquid = 0;
    total = a;
    solid = a;
    return;
  }
  const double t = total + a;
  liquid = t * liquid / total;
  solid = t - liquid;
  total = t;
}

// Takes the share frac of a pack and returns it; the liquid water keeps its
// share of what stays.
double release(double& total, double& solid, double& liquid, double frac) {
  const double released = total * frac;
  const double kept = total - released;
  const double kept_liquid = kept * liquid / total;
  liquid = kept_liquid;
  solid = kept - kept_liquid;
  total = kept;
  return released;
}

}  // namespace

void slide_pass(const slide_grids& g, const slide_settings& s,
                const std::vector<std::pair<int, int>>& order) {
  auto in_zone = [&](int r, int c) {
    return r >= 1 && r <= g.nrows && c >= 1 && c <= g.ncols && g.zone[r][c] != g.nodata;
  };
  const bool glaciers = g.glacier != nullptr && g.total_glacier != nullptr;
  auto glacier_share = [&](int r, int c) {
    return glaciers ? std::clamp(g.glacier[r][c], 0.0, 1.0) : 0.0;
  };
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      const double v = in_zone(r, c) ? 0.0 : g.nodata;
      g.input_mass[r][c] = v;
      g.mobile_mass[r][c] = v;
      g.deposition[r][c] = v;
    }
  }
  // Neighbours in the order north, west, east, south.
  static constexpr int kDr[5] = {0, -1, 0, 0, 1};
  static constexpr int kDc[5] = {0, 0, -1, 1, 0};
  for (const auto& [r, c] : order) {
    const double zone = g.zone[r][c];
    double w[5] = {0, 0, 0, 0, 0};
    double sum = 0;
    for (int k = 1; k <= 4; ++k) {
      const int nr = r + kDr[k];
      const int nc = c + kDc[k];
      if (!in_zone(nr, nc) || g.zone[nr][nc] != zone || g.fraction[k] == nullptr) continue;
      w[k] = g.fraction[k][r][c];
      sum += w[k];
    }
    if (sum > 0) {
      for (double& x : w) x /= sum;
    }
    double& total = g.total[r][c];
    const double share = glacier_share(r, c);
    const double on_glacier = glaciers ? g.total_glacier[r][c] : 0.0;
    if ((total > 0 || on_glacier > 0) && g.slope[r][c] >= s.min_slide_slope) {
      // Each pack releases its share; the cell's input mass is per unit
      // area of the whole cell.
      if (share < 1 && total > 0) {
        g.input_mass[r][c] = release(total, g.solid[r][c], g.liquid[r][c], s.slide_mass_frac) *
                             (1 - share);
      }
      if (glaciers && on_glacier > 0 && share > 0) {
        g.input_mass[r][c] += release(g.total_glacier[r][c], g.solid_glacier[r][c],
                                      g.liquid_glacier[r][c], s.slide_mass_frac) *
                              share;
      }
    } else {
      g.input_mass[r][c] = 0;
    }
    const double moving = g.input_mass[r][c] + g.mobile_mass[r][c];
    if (sum <= 0) {
      g.mobile_mass[r][c] = moving;
      continue;
    }
    g.mobile_mass[r][c] = 0;
    if (moving <= 0) continue;
    for (int k = 1; k <= 4; ++k) {
      if (w[k] <= 0) continue;
      const int nr = r + kDr[k];
      const int nc = c + kDc[k];
      const double d = g.deposition[nr][nc] + w[k] * moving;
      const double cap = g.max_deposition[nr][nc];
      if (d > cap) {
        g.mobile_mass[nr][nc] += d - cap;
        g.deposition[nr][nc] = cap;
      } else {
        g.deposition[nr][nc] = d;
      }
    }
  }
  // What came to rest goes onto the packs: deposition and the mobile mass
  // left at cells that pass nothing on. A partly glacierized cell puts it on
  // both packs, each per unit area of its part.
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      if (!in_zone(r, c)) continue;
      const double arriving = g.deposition[r][c] + g.mobile_mass[r][c];
      const double share = glacier_share(r, c);
      if (share < 1) add_to_pack(g.total[r][c], g.solid[r][c], g.liquid[r][c], arriving);
      if (glaciers && share > 0) {
        add_to_pack(g.total_glacier[r][c], g.solid_glacier[r][c], g.liquid_glacier[r][c],
                    arriving);
      }
    }
  }
}

}  // namespace snow
