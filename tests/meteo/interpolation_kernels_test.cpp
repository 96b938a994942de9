#include "meteo/interpolation_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "meteo/spline_surface.h"
#include "meteo/station_mesh.h"

namespace {

using namespace meteo;

constexpr double kMissing = -10000;  // -N - 1 for N = 9999
constexpr double kFloor = -9999;

// Three stations at distances 1, 2 and 4 from the origin.
const std::vector<double> kX{0, 1, 0, -4};
const std::vector<double> kY{0, 0, 2, 0};
const std::vector<double> kV{0, 10, 20, 30};

idw_settings settings(double w, double d_max = 1e9) {
  return {.weight_mode = static_cast<int>(std::floor(1000 * w)),
          .weight = w,
          .max_distance = w == 2 ? d_max * d_max : d_max,
          .stretch = 1,
          .valid_floor = kFloor,
          .missing = kMissing};
}

TEST(InverseDistanceWeighting, ShepardByHandForEveryWeightMode) {
  // Shepard (1968), weights d^-w.
  struct Case {
    double w;
    double expected;
  } cases[] = {
      {2, (10 + 20 / 4.0 + 30 / 16.0) / (1 + 1 / 4.0 + 1 / 16.0)},  // 12.857
      {1, (10 + 20 / 2.0 + 30 / 4.0) / (1 + 1 / 2.0 + 1 / 4.0)},
      {1.5, (10 + 20 * std::pow(2, -1.5) + 30 * std::pow(4, -1.5)) /
                (1 + std::pow(2, -1.5) + std::pow(4, -1.5))},
  };
  for (const Case& c : cases) {
    std::vector<double> work(4, -1);
    EXPECT_NEAR(idw(settings(c.w), kX, kY, kV, work.data(), 0, 0), c.expected, 1e-12) << c.w;
    EXPECT_GT(work[3], 0) << "the weights go to the work array";
  }
  EXPECT_NEAR(idw(settings(2), kX, kY, kV, nullptr, 0, 0), 12.857142857142858, 1e-12);
}

TEST(InverseDistanceWeighting, DistanceRulesAndMissingValues) {
  // A station at the point counts as distance 1 in every mode: weight 1,
  // like the station at distance 1.
  const std::vector<double> x{0, 0, 1}, y{0, 0, 0}, v{0, 10, 20};
  for (double w : {2.0, 1.0, 1.5}) EXPECT_DOUBLE_EQ(idw(settings(w), x, y, v, nullptr, 0, 0), 15) << w;
  // Only stations within D count; none within D is missing.
  EXPECT_DOUBLE_EQ(idw(settings(2, 2.5), kX, kY, kV, nullptr, 0, 0), (10 + 20 / 4.0) / 1.25);
  EXPECT_DOUBLE_EQ(idw(settings(1.5, 1.5), kX, kY, kV, nullptr, 0, 0), 10);
  EXPECT_EQ(idw(settings(2, 0.5), kX, kY, kV, nullptr, 5, 5), kMissing);
  // Invalid values have no weight; all invalid, or no station, is missing.
  const std::vector<double> gaps{0, kMissing, 20, kMissing};
  EXPECT_DOUBLE_EQ(idw(settings(2), kX, kY, gaps, nullptr, 0, 0), 20);
  const std::vector<double> none{0, kMissing, kMissing, kMissing};
  EXPECT_EQ(idw(settings(2), kX, kY, none, nullptr, 0, 0), kMissing);
  EXPECT_EQ(idw(settings(2), {}, {}, {}, nullptr, 0, 0), kMissing);
  // b/a shortens x distances: with b/a = 0.5 the station at x = 4 counts as 2.
  idw_settings a = settings(2);
  a.stretch = 0.5;
  const std::vector<double> ax{0, 4, 0}, ay{0, 0, 3}, av{0, 10, 40};
  EXPECT_DOUBLE_EQ(idw(a, ax, ay, av, nullptr, 0, 0), (10 / 4.0 + 40 / 9.0) / (1 / 4.0 + 1 / 9.0));
}

TEST(NearestStation, TiesAndMissingValues) {
  // Stations 1 and 2 are equally near (0, 0): method 4 takes the later,
  // method 12 the first.
  const std::vector<double> x{0, 1, -1, 5}, y{0, 0, 0, 0}, z{0, 100, 300, 0}, v{0, 1, 2, 3};
  EXPECT_EQ(nearest_station_value(x, y, v, kFloor, kMissing, nullptr, 0, 0), 2);
  const lapse_settings flat{.lapse = 0.01};
  EXPECT_EQ(lapse_rate_value(x, y, z, v, kFloor, kMissing, flat, 0, 0, 100), 1);
  const std::vector<double> none{0, kMissing, kMissing, kMissing};
  EXPECT_EQ(nearest_station_value(x, y, none, kFloor, kMissing, nullptr, 0, 0), kMissing);
  EXPECT_EQ(lapse_rate_value(x, y, z, none, kFloor, kMissing, flat, 0, 0, 0), kMissing);
}

TEST(LapseRate, InversionByHand) {
  const double lapse = -0.0065, upper = 0.005, inversion = 1000;
  const lapse_settings s{.lapse = lapse, .inversion_height = inversion, .upper_lapse = upper};
  struct Case {
    double station_z, station_v, cell_z, expected;
  } cases[] = {
      {500, 10, 800, 10 + 300 * lapse},                    // both below the inversion
      {500, 10, 1500, 10 + 500 * lapse + 500 * upper},     // across it upwards
      {1200, 5, 1500, 5 + 300 * upper},                    // both above
      {1200, 5, 800, 5 - 200 * upper - 200 * lapse},       // across it downwards
      {1000, 7, 1000, 7},                                  // at the inversion height
  };
  for (const Case& c : cases) {
    const std::vector<double> x{0, 0}, y{0, 0}, z{0, c.station_z}, v{0, c.station_v};
    EXPECT_NEAR(lapse_rate_value(x, y, z, v, kFloor, kMissing, s, 3, 4, c.cell_z), c.expected, 1e-12)
        << c.station_z << " -> " << c.cell_z;
  }
  // Without an upper lapse rate one rate holds everywhere.
  const std::vector<double> x{0, 0}, y{0, 0}, z{0, 500}, v{0, 10}, zero{0, 0};
  const lapse_settings plain{.lapse = lapse, .inversion_height = inversion, .upper_lapse = -9999};
  EXPECT_NEAR(lapse_rate_value(x, y, z, v, kFloor, kMissing, plain, 0, 0, 1500), 10 + 1000 * lapse, 1e-12);
  // Precipitation: a nearest value of exactly 0 stays 0.
  lapse_settings wet = plain;
  wet.lapse = 0.001;
  wet.p_type = true;
  EXPECT_EQ(lapse_rate_value(x, y, z, zero, kFloor, kMissing, wet, 0, 0, 1500), 0);
  wet.p_type = false;
  EXPECT_NEAR(lapse_rate_value(x, y, z, zero, kFloor, kMissing, wet, 0, 0, 1500), 1, 1e-12);
}

TEST(Bilinear, ReproducesAPlaneAndFallsBack) {
  // Stations 1 lower left, 2 lower right, 3 upper left, 4 upper right.
  const std::vector<double> x{0, 0, 10, 0, 10}, y{0, 0, 0, 10, 10};
  const auto plane = [](double px, double py) { return 3 + 0.5 * px - 2 * py; };
  std::vector<double> v{0};
  for (int k = 1; k <= 4; ++k) v.push_back(plane(x[k], y[k]));
  const std::array<int, 4> corners{4, 3, 1, 2};  // upper right, upper left, lower left, lower right
  for (const auto& [px, py] : {std::pair{3.0, 7.0}, {0.0, 0.0}, {10.0, 10.0}, {9.5, 0.25}}) {
    const auto b = bilinear_value(corners, x, y, v, kFloor, px, py);
    ASSERT_TRUE(b.has_value());
    EXPECT_NEAR(*b, plane(px, py), 1e-12) << px << "," << py;
  }
  // One station at every corner gives its value; a missing corner or a
  // missing value, or corners in one column, fall back to IDW.
  EXPECT_EQ(bilinear_value({2, 2, 2, 2}, x, y, v, kFloor, 3, 3), v[2]);
  EXPECT_FALSE(bilinear_value({4, 3, 0, 2}, x, y, v, kFloor, 3, 3).has_value());
  std::vector<double> gap = v;
  gap[1] = kMissing;
  EXPECT_FALSE(bilinear_value(corners, x, y, gap, kFloor, 3, 3).has_value());
  EXPECT_FALSE(bilinear_value({3, 3, 1, 1}, x, y, v, kFloor, 3, 3).has_value());
}

TEST(Scenario, DayFactorByHandAndNearestRow) {
  // Monthly values 1..12; rows at (0, 0) and (10, 0).
  std::vector<scenario_row> table(3);
  for (int r = 1; r <= 2; ++r) {
    table[r][1] = 10.0 * (r - 1);
    for (int m = 1; m <= 12; ++m) table[r][m + 2] = m * r;
  }
  struct Case {
    int month, day, days_previous, days_current;
    double expected;  // row 1
  } cases[] = {
      {3, 10, 28, 31, (22 * 3 + 6 * 2) / 28.0},   // early March: towards February
      {3, 20, 28, 31, (5 * 4 + 26 * 3) / 31.0},   // late March: towards April
      {3, 16, 28, 31, (1 * 4 + 30 * 3) / 31.0},
      {1, 1, 31, 31, (16 * 1 + 15 * 12) / 31.0},  // early January: towards December
      {12, 31, 30, 31, (16 * 1 + 15 * 12) / 31.0},// late December: towards January
      {3, 15, 29, 31, (28 * 3 + 1 * 2) / 29.0},   // leap-year February
  };
  for (const Case& c : cases) {
    scenario_day_factors(table, c.month, c.day, c.days_previous, c.days_current);
    EXPECT_NEAR(table[1][15], c.expected, 1e-12) << c.month << "/" << c.day;
    EXPECT_NEAR(table[2][15], 2 * c.expected, 1e-12);
  }
  EXPECT_EQ(scenario_table_factor(table, 1, 0), table[1][15]);
  EXPECT_EQ(scenario_table_factor(table, 5, 0), table[2][15]) << "equally near: the later row";
  EXPECT_EQ(scenario_table_factor(table, 1e9, 0), table[2][15]) << "any distance";
  EXPECT_EQ(scenario_table_factor(std::vector<scenario_row>(1), 0, 0), 0);
}

// A model grid of n x n cells of size 10 with the lower-left corner at the
// origin; every cell computed.
struct SplineGrid {
  explicit SplineGrid(int n) : n(n), x(n + 1, std::vector<double>(n + 1)), y(x), zone(x), out(x) {
    for (int r = 1; r <= n; ++r) {
      for (int c = 1; c <= n; ++c) {
        x[r][c] = 10.0 * c - 5;
        y[r][c] = 10.0 * (n - r) + 5;
        zone[r][c] = 1;
      }
    }
    for (auto* g : {&x, &y, &zone, &out}) {
      rows.emplace_back();
      for (auto& row : *g) rows.back().push_back(row.data());
    }
  }
  double** px() { return rows[0].data(); }
  double** py() { return rows[1].data(); }
  double** pzone() { return rows[2].data(); }
  double** pout() { return rows[3].data(); }

  spline_surface::settings settings_for(const station_mesh& m) {
    return {.mesh_x = &m.x, .mesh_y = &m.y, .cell_x = px(), .cell_y = py(), .zone = pzone(),
            .first_row = 1, .last_row = n, .nrows = n, .ncols = n,
            .origin_x = m.x(m.rows, 1), .origin_y = m.y(m.rows, 1), .h = 20, .v = 20,
            .centre_x = 0, .centre_y = 0, .cell_size = 10, .grid_nodata = -9999};
  }
  int n;
  std::vector<std::vector<double>> x, y, zone, out;
  std::vector<std::vector<double*>> rows;
};

// Stations on cell centres 20 apart: `cols` columns of `rows` stations from
// (15, 15) up and to the right.
void regular_stations(int rows, int cols, std::vector<double>& sx, std::vector<double>& sy) {
  sx.assign(1, 0);
  sy.assign(1, 0);
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < rows; ++r) {
      sx.push_back(15 + 20.0 * c);
      sy.push_back(15 + 20.0 * r);
    }
  }
}

TEST(SplineSurface, NaturalCubicSplineReference) {
  // Numerical Recipes section 3.3: knots of x^3 at 0..3 with natural ends.
  std::vector<double> sx, sy;
  regular_stations(4, 3, sx, sy);
  station_mesh mesh;
  ASSERT_TRUE(build_station_mesh(sx, sy, {20, 20}, mesh));
  SplineGrid grid(8);
  spline_surface s(grid.settings_for(mesh));
  const double x[] = {0, 0, 1, 2, 3}, y[] = {0, 0, 1, 8, 27};
  double y2[5] = {};
  s.second_derivatives(x, y, 1, 4, y2, 1e30, 1e30);
  EXPECT_NEAR(y2[1], 0, 1e-12);
  EXPECT_NEAR(y2[2], 4.8, 1e-12);
  EXPECT_NEAR(y2[3], 16.8, 1e-12);
  EXPECT_NEAR(y2[4], 0, 1e-12);
  int lo = 1, hi = 1;
  EXPECT_NEAR(s.evaluate(x, y, lo, hi, y2, 1.5, 4), 3.15, 1e-12);
  // The interval is found from the previous one in either direction
  // (values of the same spline by hand).
  EXPECT_NEAR(s.evaluate(x, y, lo, hi, y2, 2.5, 4), 16.45, 1e-12);
  EXPECT_NEAR(s.evaluate(x, y, lo, hi, y2, 0.5, 4), 0.2, 1e-12);
  // Outside the knots, and a run of one knot: grid nodata.
  EXPECT_EQ(s.evaluate(x, y, lo, hi, y2, 3.01, 4), -9999);
  EXPECT_EQ(s.evaluate(x, y, lo, hi, y2, 0, 1), -9999);
  // Coincident knots: code 82.
  const double twice[] = {0, 0, 1, 1, 2};
  EXPECT_THROW(
      {
        try {
          s.second_derivatives(twice, y, 1, 4, y2, 1e30, 1e30);
        } catch (int code) {
          EXPECT_EQ(code, 82);
          throw;
        }
      },
      int);
  double flat[5] = {};
  lo = 2;
  EXPECT_THROW(s.evaluate(twice, y, lo, hi, flat, 1, 4), int);
}

TEST(SplineSurface, ReproducesABilinearFieldOnTheCoveredCells) {
  const auto field = [](double x, double y) { return 2 + 0.3 * x - 0.1 * y + 0.004 * x * y; };
  std::vector<double> sx, sy;
  regular_stations(4, 3, sx, sy);  // 3 columns of 4 stations: x 15..55, y 15..75
  station_mesh mesh;
  ASSERT_TRUE(build_station_mesh(sx, sy, {20, 20}, mesh));
  ASSERT_EQ(mesh.rows, 4);
  ASSERT_EQ(mesh.cols, 3);
  EXPECT_EQ(mesh.y(1, 1), 75) << "row 1 is the top";
  EXPECT_EQ(mesh.x(1, 3), 55) << "columns from left to right";
  meteo::mesh_matrix values(4, 3), y2(4, 3);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 3; ++c) values(r, c) = field(mesh.x(r, c), mesh.y(r, c));
  SplineGrid grid(8);
  spline_surface s(grid.settings_for(mesh));
  s.column_derivatives(values, y2);
  s.interpolate_grid(values, y2, grid.pout());
  int covered = 0;
  for (int r = 1; r <= 8; ++r) {
    for (int c = 1; c <= 8; ++c) {
      const double x = grid.x[r][c], y = grid.y[r][c];
      const bool inside = x >= 15 && x <= 55 && y >= 15 && y <= 75;
      if (inside) {
        ++covered;
        EXPECT_NEAR(grid.out[r][c], field(x, y), 1e-9) << r << "," << c;
      } else {
        EXPECT_EQ(grid.out[r][c], -9999) << r << "," << c;
      }
    }
  }
  EXPECT_EQ(covered, 5 * 7);

  // A missing station splits its column: the cells whose splines meet the
  // hole get nodata, the others keep the field.
  values(2, 2) = -10000;
  s.column_derivatives(values, y2);
  EXPECT_EQ(y2(2, 2), -9999);
  s.interpolate_grid(values, y2, grid.pout());
  EXPECT_EQ(grid.out[3][4], -9999);  // (35, 55): the hole itself
  EXPECT_EQ(grid.out[2][4], -9999);  // (35, 65): its column spline meets the hole
  EXPECT_EQ(grid.out[2][2], -9999);  // (15, 65): the row spline has no run across
  EXPECT_NEAR(grid.out[7][4], field(35, 15), 1e-9);
  EXPECT_NEAR(grid.out[6][4], field(35, 25), 1e-9);
}

TEST(SplineSurface, MeshOfOneColumnOrOneRowGivesNodata) {
  SplineGrid grid(8);
  std::vector<double> sx, sy;
  // One column: the row splines have one knot.
  regular_stations(3, 1, sx, sy);
  station_mesh column;
  ASSERT_TRUE(build_station_mesh(sx, sy, {20, 20}, column));
  ASSERT_EQ(column.cols, 1);
  meteo::mesh_matrix values(3, 1, 5.0), y2(3, 1);
  spline_surface a(grid.settings_for(column));
  a.column_derivatives(values, y2);
  a.interpolate_grid(values, y2, grid.pout());
  for (int r = 1; r <= 8; ++r)
    for (int c = 1; c <= 8; ++c) EXPECT_EQ(grid.out[r][c], -9999);
  // One row (one station per column): the column's x is its station's x.
  regular_stations(1, 3, sx, sy);
  station_mesh row;
  ASSERT_TRUE(build_station_mesh(sx, sy, {20, 20}, row));
  ASSERT_EQ(row.rows, 1);
  meteo::mesh_matrix rv(1, 3, 5.0), ry2(1, 3);
  spline_surface b(grid.settings_for(row));
  b.column_derivatives(rv, ry2);
  b.interpolate_grid(rv, ry2, grid.pout());
  for (int r = 1; r <= 8; ++r)
    for (int c = 1; c <= 8; ++c) EXPECT_EQ(grid.out[r][c], -9999);
}

TEST(StationMesh, ColumnsOfDifferentLengthAreRefused) {
  std::vector<double> sx, sy;
  regular_stations(2, 2, sx, sy);
  station_mesh mesh;
  ASSERT_TRUE(build_station_mesh(sx, sy, {20, 20}, mesh));
  EXPECT_EQ(mesh.number(1, 1), 2);  // the upper station of the first column
  EXPECT_EQ(mesh.number(2, 2), 3);
  // A third station above the first column only.
  sx.push_back(15);
  sy.push_back(55);
  EXPECT_FALSE(build_station_mesh(sx, sy, {20, 20}, mesh));
  // A station off the mesh forms a column of its own.
  sx.back() = 100;
  sy.back() = 100;
  EXPECT_FALSE(build_station_mesh(sx, sy, {20, 20}, mesh));
  const int flags[] = {0, 0, 0, 1};
  EXPECT_EQ(any_station_left(flags, 3), 1);
  EXPECT_EQ(any_station_left(flags, 2), 0);
}

}  // namespace
