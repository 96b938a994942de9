// Terrain shadow search: flat terrain, a single tower against a brute-force
// ray march, and cells without zone data.
#include "meteo/terrain_shadow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr double kNodata = -9999;
constexpr double kPi = 3.14159265358979;

// A whole grid, rows and columns 1..n, with its row pointers.
class Grid {
 public:
  Grid(int nrows, int ncols, double value)
      : nrows_(nrows), ncols_(ncols), cells_((nrows + 1) * (ncols + 1), value), rows_(nrows + 1) {
    for (int r = 0; r <= nrows; ++r) rows_[r] = &cells_[static_cast<std::size_t>(r * (ncols + 1))];
  }
  double* const* rows() const { return rows_.data(); }
  double& at(int r, int c) { return rows_[r][c]; }
  double at(int r, int c) const { return rows_[r][c]; }

 private:
  int nrows_;
  int ncols_;
  std::vector<double> cells_;
  std::vector<double*> rows_;
};

terrain_shadow_grids grids_of(int n_rows, int n_cols, double cellsize, const Grid& e,
                              const Grid& zone, const Grid& shadow) {
  return {.nrows = n_rows, .ncols = n_cols, .cellsize = cellsize, .nodata = kNodata,
          .elevation = e.rows(), .zone = zone.rows(), .shadow = shadow.rows()};
}

// Brute force: a cell is shadowed when, marching from its centre towards the
// sun in steps of 1/50 cell, some terrain rises above the line that climbs
// from the cell by tan(elevation) per metre. Rows grow to the south.
bool brute_force_shadowed(const Grid& e, int nrows, int ncols, double cellsize, int r, int c,
                          double azimuth, double elevation) {
  const double dc = std::sin(azimuth);
  const double dr = -std::cos(azimuth);
  const double rise = std::tan(elevation) * cellsize;
  for (double t = 0.02;; t += 0.02) {
    const int rr = static_cast<int>(std::lround(r + t * dr));
    const int cc = static_cast<int>(std::lround(c + t * dc));
    if (rr < 1 || rr > nrows || cc < 1 || cc > ncols) return false;
    if (e.at(rr, cc) > e.at(r, c) + t * rise) return true;
  }
}

}  // namespace

TEST(TerrainShadow, FlatTerrainCastsNoShadowForAnyPositiveSun) {
  const int n = 12;
  Grid e(n, n, 850.0);
  Grid zone(n, n, 1.0);
  for (double azimuth_deg : {0.0, 45.0, 90.0, 135.0, 180.0, 200.0, 270.0, 315.0, 359.0}) {
    for (double elevation_deg : {0.5, 10.0, 60.0}) {
      Grid shadow(n, n, 0.0);
      find_terrain_shadow(grids_of(n, n, 25.0, e, zone, shadow), azimuth_deg * kPi / 180,
                          elevation_deg * kPi / 180);
      for (int r = 1; r <= n; ++r)
        for (int c = 1; c <= n; ++c)
          ASSERT_EQ(shadow.at(r, c), 0.0) << azimuth_deg << " deg, " << elevation_deg << " deg";
    }
  }
}

// A tower of height H on flat ground: the streak of shadow runs along the
// anti-solar azimuth and ends H / tan(elevation) from the tower, within a
// cell; it agrees with the brute-force march within one cell everywhere.
TEST(TerrainShadow, TowerStreakMatchesBruteForceRayMarch) {
  const int n = 81;
  const int tower = 41;
  const double cellsize = 10.0;
  const double height = 100.0;
  const double elevation = 20.0 * kPi / 180;
  const double length = height / std::tan(elevation) / cellsize;  // cells
  Grid e(n, n, 0.0);
  e.at(tower, tower) = height;
  Grid zone(n, n, 1.0);

  // 0 and 45 deg march by rows with no and with full cross steps; 100 and
  // 300 deg march by columns; one azimuth in every quadrant.
  for (double azimuth_deg : {0.0, 30.0, 45.0, 100.0, 160.0, 200.0, 250.0, 300.0, 340.0}) {
    SCOPED_TRACE(std::to_string(azimuth_deg) + " deg");
    const double a = azimuth_deg * kPi / 180;
    Grid shadow(n, n, 0.0);
    find_terrain_shadow(grids_of(n, n, cellsize, e, zone, shadow), a, elevation);

    // Away from the sun: east -sin a, north -cos a; rows grow southwards.
    const double away_c = -std::sin(a);
    const double away_r = std::cos(a);
    std::vector<std::pair<int, int>> model;
    std::vector<std::pair<int, int>> brute;
    double farthest = 0;
    for (int r = 1; r <= n; ++r) {
      for (int c = 1; c <= n; ++c) {
        if (brute_force_shadowed(e, n, n, cellsize, r, c, a, elevation)) brute.emplace_back(r, c);
        if (shadow.at(r, c) != 1.0) continue;
        model.emplace_back(r, c);
        const double along = (r - tower) * away_r + (c - tower) * away_c;
        const double across = std::fabs((r - tower) * away_c - (c - tower) * away_r);
        EXPECT_GT(along, 0) << "shadow on the sunny side at " << r << "," << c;
        EXPECT_LE(across, 1.0) << "shadow off the streak at " << r << "," << c;
        farthest = std::max(farthest, along);
      }
    }
    // The last dark cell lies within one march step (one cell along the main
    // axis) before the point where the line meets the ground.
    ASSERT_FALSE(model.empty());
    const double step = 1 / std::max(std::fabs(std::sin(a)), std::fabs(std::cos(a)));
    EXPECT_LE(farthest, length + 1e-9);
    EXPECT_GT(farthest, length - step);

    auto near_one_of = [](const std::pair<int, int>& p, const std::vector<std::pair<int, int>>& set) {
      return std::any_of(set.begin(), set.end(), [&](const std::pair<int, int>& q) {
        return std::abs(p.first - q.first) <= 1 && std::abs(p.second - q.second) <= 1;
      });
    };
    for (const auto& p : model) EXPECT_TRUE(near_one_of(p, brute)) << p.first << "," << p.second;
    for (const auto& p : brute) EXPECT_TRUE(near_one_of(p, model)) << p.first << "," << p.second;
  }
}

// A sun exactly in the north marches straight down the columns: a wall
// across part of row 3 shadows only its own columns below it.
TEST(TerrainShadow, SunInTheNorthShadowsStraightDownTheColumns) {
  const int n = 10;
  Grid e(n, n, 0.0);
  for (int c = 4; c <= 6; ++c) e.at(3, c) = 45.0;
  Grid zone(n, n, 1.0);
  Grid shadow(n, n, 0.0);
  // tan(45 deg) = 1: the line sinks 10 m per 10 m cell: 35, 25, 15, 5 m over
  // rows 4 to 7, then below the ground.
  find_terrain_shadow(grids_of(n, n, 10.0, e, zone, shadow), 0.0, kPi / 4);
  for (int r = 1; r <= n; ++r) {
    for (int c = 1; c <= n; ++c) {
      const bool expected = c >= 4 && c <= 6 && r >= 4 && r <= 7;
      EXPECT_EQ(shadow.at(r, c), expected ? 1.0 : 0.0) << r << "," << c;
    }
  }
}

// Cells without zone data are passed over: they keep their value, and the
// shadow line keeps sinking across them.
TEST(TerrainShadow, CellsWithoutZoneDataArePassedOver) {
  const int n = 10;
  Grid e(n, n, 0.0);
  e.at(2, 5) = 75.0;
  Grid zone(n, n, 1.0);
  zone.at(4, 5) = kNodata;
  zone.at(5, 5) = kNodata;
  Grid shadow(n, n, 0.0);
  shadow.at(4, 5) = 7.0;
  shadow.at(5, 5) = 7.0;
  find_terrain_shadow(grids_of(n, n, 10.0, e, zone, shadow), 0.0, kPi / 4);
  EXPECT_EQ(shadow.at(3, 5), 1.0);   // 65 m line over 0 m
  EXPECT_EQ(shadow.at(4, 5), 7.0);   // untouched
  EXPECT_EQ(shadow.at(5, 5), 7.0);
  EXPECT_EQ(shadow.at(6, 5), 1.0);   // 35 m
  EXPECT_EQ(shadow.at(9, 5), 1.0);   // 5 m
  EXPECT_EQ(shadow.at(10, 5), 0.0);  // -5 m: lit
}
