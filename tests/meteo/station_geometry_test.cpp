#include "meteo/station_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using namespace meteo;

// 1-based coordinate arrays.
struct stations {
  std::vector<double> x{0.0};
  std::vector<double> y{0.0};
  void add(double px, double py) {
    x.push_back(px);
    y.push_back(py);
  }
};

TEST(RotateAbout, AgreesWithTheRotationMatrix) {
  const double xc = 3500, yc = 1200;
  for (double deg : {0.0, 30.0, -45.0, 89.0}) {
    const double phi = deg * std::numbers::pi / 180;
    for (auto [dx, dy] : {std::pair{100.0, 0.0}, {0.0, 250.0}, {0.0, -80.0}, {-300.0, 40.0},
                          {-5.0, -700.0}, {1234.5, 987.6}}) {
      const point r = rotate_about(xc + dx, yc + dy, xc, yc, phi);
      // Rotation by -phi: [cos phi, sin phi; -sin phi, cos phi].
      const double ex = xc + std::cos(phi) * dx + std::sin(phi) * dy;
      const double ey = yc - std::sin(phi) * dx + std::cos(phi) * dy;
      EXPECT_NEAR(r.x, ex, 1e-8) << deg << " " << dx << " " << dy;
      EXPECT_NEAR(r.y, ey, 1e-8) << deg << " " << dx << " " << dy;
    }
  }
  // The centre stays where it is.
  const point c = rotate_about(xc, yc, xc, yc, 0.7);
  EXPECT_DOUBLE_EQ(c.x, xc);
  EXPECT_DOUBLE_EQ(c.y, yc);
}

// A lattice whose nearest neighbours all lie along direction deg (spacing
// 1000) and whose second axis is twice as long.
stations oriented_lattice(double deg) {
  const double a = deg * std::numbers::pi / 180;
  const double b = a + std::numbers::pi / 2 + 0.3;
  stations s;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) {
      s.add(10000 + 1000 * i * std::cos(a) + 2000 * j * std::cos(b),
            20000 + 1000 * i * std::sin(a) + 2000 * j * std::sin(b));
    }
  }
  return s;
}

TEST(EstimateMeshOrientation, MainAxisOfNearestNeighbourDirections) {
  struct Case {
    double direction, slope;
  };
  for (const Case c : {Case{30, 30}, Case{60, -30}, Case{-30, 60}}) {
    const stations s = oriented_lattice(c.direction);
    const mesh_orientation m = estimate_mesh_orientation(s.x, s.y);
    EXPECT_NEAR(m.slope_degrees, c.slope, 1e-6) << c.direction;
    EXPECT_EQ(m.ratio, 0.995) << c.direction;
  }
  // A square mesh along the axes is not rotated.
  stations square;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) square.add(1000.0 * i, 1000.0 * j);
  }
  const mesh_orientation m = estimate_mesh_orientation(square.x, square.y);
  EXPECT_EQ(m.slope_degrees, 0);
  EXPECT_EQ(m.ratio, 1);
  // Two stations at one place have no direction.
  stations same;
  same.add(5, 5);
  same.add(5, 5);
  EXPECT_EQ(estimate_mesh_orientation(same.x, same.y).ratio, 1);
}

// Stations 1..9 on a 3 x 3 mesh of spacing 1000, numbered row by row from
// the lower left: 7 8 9 / 4 5 6 / 1 2 3.
stations mesh3() {
  stations s;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) s.add(1000.0 * c, 1000.0 * r);
  }
  return s;
}

TEST(AverageStationDistances, NearestStationsRightAndAbove) {
  const stations s = mesh3();
  const station_spacing d = average_station_distances(s.x, s.y);
  EXPECT_DOUBLE_EQ(d.horizontal, 1000);
  EXPECT_DOUBLE_EQ(d.vertical, 1000);
  stations one;
  one.add(1, 1);
  const station_spacing none = average_station_distances(one.x, one.y);
  EXPECT_EQ(none.horizontal, -9999);
  EXPECT_EQ(none.vertical, -9999);
}

TEST(FindStationInBox, StrictBoundsFirstStationWins) {
  const stations s = mesh3();
  EXPECT_EQ(find_station_in_box(s.x, s.y, 1000, 1000, 750, 1250, -250, 250), 6);
  // Station 6 lies exactly on the lower x bound: not found.
  EXPECT_EQ(find_station_in_box(s.x, s.y, 1000, 1000, 1000, 1250, -250, 250), 0);
  // Two stations in the box: the first in station order.
  EXPECT_EQ(find_station_in_box(s.x, s.y, 0, 0, -1, 2001, -1, 1), 1);
}

TEST(ChooseLookupStations, CornersByTheQuadrantOfTheNearestStation) {
  const stations s = mesh3();
  const station_spacing d{1000, 1000};
  struct Case {
    double x, y;
    std::array<int, 4> corners;  // upper right, upper left, lower left, lower right
  };
  const Case cases[] = {
      {800, 800, {5, 4, 1, 2}},      // nearest 5 to the upper right
      {800, 1200, {8, 7, 4, 5}},     // nearest 5 to the lower right
      {1200, 1200, {9, 8, 5, 6}},    // nearest 5 to the lower left
      {1200, 800, {6, 5, 2, 3}},     // nearest 5 to the upper left
      {1200, 1000, {9, 8, 5, 6}},    // level with 5: it is a lower corner
      {1000, 1200, {9, 8, 5, 6}},    // straight above 5: it is a left corner
      {500, 500, {5, 4, 1, 2}},      // 1, 2, 4, 5 equally near: 1 is taken
      {2200, 1200, {0, 9, 6, 0}},    // right edge: no right neighbours
      {-200, 2200, {0, 0, 0, 7}},    // corner searched from a missing corner
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_lookup_stations(s.x, s.y, d, c.x, c.y), c.corners) << c.x << " " << c.y;
  }
}

}  // namespace
