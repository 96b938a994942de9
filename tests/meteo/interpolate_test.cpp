// The interpolation step of a meteorological variable on the submodel
// basin: every method on known stations, the post-processing, the cells that
// keep their value, the hydrologic response units, thread invariance and the
// failures of a step.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "framework/grid_pool.h"
#include "framework/hru_list.h"
#include "meteo/meteo_interpolator.h"
#include "support/submodel_fixture.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

constexpr double G = -9999;

// Cell centres and elevation of the basin (10 columns, 5 rows, cells of
// 100 m from (1000, 2000)).
// Cell centres; "CoordX" and "CoordY" hold the lower-left corners.
double cell_x(int c) { return 950.0 + 100 * c; }
double cell_y(int r) { return 2550.0 - 100 * r; }
double cell_z(int r, int c) { return 2000.0 - 10 * r - c; }

// Four stations at the centres of cells (1, 3), (1, 7), (5, 3), (5, 7): a
// mesh of 2 x 2 stations 400 m apart. Their values lie on the plane P.
const std::vector<double> kStationX{1250, 1650, 1250, 1650};
const std::vector<double> kStationY{2450, 2450, 2050, 2050};
const std::vector<double> kStationZ{1000, 1200, 1400, 1600};
double plane(double x, double y) { return 0.01 * (x - 1000) + 0.02 * (y - 2000); }

class InterpolateTest : public SubmodelFixture {
 protected:
  InterpolateTest() {
    basin_.add_grid("CoordX", [](int, int c) { return cell_x(c) - 50; });
    basin_.add_grid("CoordY", [](int r, int) { return cell_y(r) - 50; });
    basin_.add_grid("RelCellArea", [](int, int) { return 1.0; });
  }

  // A station file of hourly rows from 1.6.2021 1:00; row h holds values(h).
  std::string station_file(const std::string& name, int hours,
                           const std::function<std::vector<double>(int)>& values) {
    std::string alt = "YY MM DD HH", xs = alt, ys = alt;
    for (std::size_t k = 0; k < kStationX.size(); ++k) {
      alt += " " + std::to_string(kStationZ[k]);
      xs += " " + std::to_string(kStationX[k]);
      ys += " " + std::to_string(kStationY[k]);
    }
    std::string text = "title\n" + alt + "\n" + xs + "\n" + ys + "\nnames\n";
    for (int h = 1; h <= hours; ++h) {
      text += "2021 6 1 " + std::to_string(h);
      for (double v : values(h)) text += " " + std::to_string(v);
      text += "\n";
    }
    return dir_.write(name, text);
  }
  std::string plane_file() {
    return station_file("plane.dat", 4, [](int) {
      std::vector<double> v;
      for (std::size_t k = 0; k < kStationX.size(); ++k) v.push_back(plane(kStationX[k], kStationY[k]));
      return v;
    });
  }
  std::string constant_file(const std::string& name, double value) {
    return station_file(name, 4, [value](int) { return std::vector<double>(4, value); });
  }
  // Values 20 - 0.01 z: a straight line over the station elevations.
  std::string lapse_file() {
    return station_file("lapse.dat", 4, [](int) {
      std::vector<double> v;
      for (double z : kStationZ) v.push_back(20 - 0.01 * z);
      return v;
    });
  }

  // An ASCII grid on the basin's grid with value(r, c) in every cell.
  std::string grid_file(const std::string& name, const std::function<double(int, int)>& value) {
    std::string text = "ncols 10\nnrows 5\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n";
    for (int r = 1; r <= 5; ++r) {
      for (int c = 1; c <= 10; ++c) text += std::to_string(value(r, c)) + (c < 10 ? " " : "\n");
    }
    return dir_.write(name, text);
  }

  // The grid list of method 9: one grid name per hour.
  std::string grid_list(const std::vector<std::string>& names) {
    std::string text = "title\nYY MM DD HH 100\nYY MM DD HH 1000\nYY MM DD HH 2000\nnames\n";
    for (std::size_t h = 0; h < names.size(); ++h) {
      text += "2021 6 1 " + std::to_string(h + 1) + " " + names[h] + "\n";
    }
    return dir_.write("grids.lst", text);
  }

  // The section of a variable. files: station-file lines; method_line: the
  // regression file, GIF or fit settings, or the lapse rate.
  void section(const std::string& variable, int method, const std::vector<std::string>& files,
               const std::string& method_line, const std::string& post = "1.0",
               const std::string& limits = "-1000\n-1000\n1000\n1000",
               const std::string& scenario = "0") {
    std::string body = std::to_string(method) + "\n";
    for (const auto& f : files) body += f + "\n";
    body += method_line + "\n" + variable + ".asc\n0\n" + post + "\nstat_" + variable +
            ".txt 0\n9998\n2\n0.5\n10000\n0\n1\n" + limits + "\n" + scenario + "\n";
    basin_.set_section(variable, body);
  }

  std::unique_ptr<meteo_interpolator> make(const std::string& variable) {
    basin_.write_control_file();
    ModuleContext c = basin_.context();
    c.end_time = time_stamp::from_date(2021, 6, 1, 4, 0);
    int code = -1;
    auto m = std::make_unique<meteo_interpolator>(c, variable, lowest_free_pool_index(basin_.pool()), 60, code);
    EXPECT_EQ(code, 0);
    return m;
  }

  // One step at the interpolator's own time (the regression first for
  // methods 10 and 11, as the driver does).
  static void step(meteo_interpolator& m) {
    if (m.method() == 10 || m.method() == 11) m.fit_regression(0);
    const time_stamp t = m.step_time();
    m.interpolate(t.minute, t.hour, t.day, t.month, t.year);
  }
  double** grid_of(const meteo_interpolator& m) { return basin_.pool()[m.result_index()].grid; }
};

double idw2(const std::vector<double>& v, double x, double y) {
  double w = 0, s = 0;
  for (std::size_t k = 0; k < v.size(); ++k) {
    double q = std::pow(kStationX[k] - x, 2) + std::pow(kStationY[k] - y, 2);
    if (q == 0) q = 1;  // a station at the cell centre counts as distance 1
    w += 1 / q;
    s += v[k] / q;
  }
  return s / w;
}

TEST_F(InterpolateTest, EveryMethodOnKnownStations) {
  const std::string plane_stations = plane_file();
  const std::string lapse_stations = lapse_file();
  const std::string gradient = constant_file("gradient.dat", 0.001);
  const std::string regression = dir_.write(
      "reg.txt", "jr mo tg st a1 b1 zlo a2 b2 zup a3 b3 c0 cx cy\n"
                 "2021 6 1 1 5 0.01 0 5 0.01 10000 5 0.01 -9999 0 0\n"
                 "2021 6 1 2 5 0.01 0 5 0.01 10000 5 0.01 -9999 0 0\n"
                 "2021 6 1 3 5 0.01 0 5 0.01 10000 5 0.01 -9999 0 0\n"
                 "2021 6 1 4 5 0.01 0 5 0.01 10000 5 0.01 -9999 0 0\n");
  const std::string g1 = grid_file("g1.asc", [](int r, int c) { return 100.0 * r + c; });
  const std::string list = grid_list({g1, "-9999", g1});
  // Scenario table in percent: +10 % in every month (factor 1.1).
  const std::string percent = "1\n3\n1\n0 0 10 10 10 10 10 10 10 10 10 10 10 10";
  // Month grids of factor 2.
  const std::string twice = grid_file("twice.asc", [](int, int) { return 2.0; });
  std::string months = "1\n5";
  for (int k = 0; k < 12; ++k) months += "\n" + twice;

  std::vector<double> station_plane, station_lapse;
  for (std::size_t k = 0; k < 4; ++k) {
    station_plane.push_back(plane(kStationX[k], kStationY[k]));
    station_lapse.push_back(20 - 0.01 * kStationZ[k]);
  }
  struct Case {
    const char* what;
    int method;
    std::vector<std::string> files;
    std::string method_line;
    std::string scenario;
    std::function<double(int, int)> expected;
  };
  const auto x = [](int c) { return cell_x(c); };
  const auto y = [](int r) { return cell_y(r); };
  const Case cases[] = {
      {"idw", 1, {plane_stations}, "none", "0",
       [&](int r, int c) { return idw2(station_plane, x(c), y(r)); }},
      {"idw, scenario table in percent", 1, {plane_stations}, "none", percent,
       [&](int r, int c) { return 1.1 * idw2(station_plane, x(c), y(r)); }},
      {"regression file", 2, {"unused.dat"}, regression, "0", [](int r, int c) { return 5 + 0.01 * cell_z(r, c); }},
      {"idw + regression file", 3, {plane_stations}, regression, "0",
       [&](int r, int c) { return 0.5 * idw2(station_plane, x(c), y(r)) + 0.5 * (5 + 0.01 * cell_z(r, c)); }},
      {"thiessen", 4, {plane_stations}, "none", "0",
       // Of equally near stations the later: column 5 takes the right one.
       [](int r, int c) { return plane(c <= 4 ? 1250 : 1650, r <= 3 ? 2450 : 2050); }},
      {"thiessen, month grids", 4, {plane_stations}, "none", months,
       [](int r, int c) { return 2 * plane(c <= 4 ? 1250 : 1650, r <= 3 ? 2450 : 2050); }},
      {"bilinear", 5, {plane_stations}, "none", "0", [&](int r, int c) { return plane(x(c), y(r)); }},
      {"bilinear with gradient", 6, {plane_stations, gradient}, "none", "0",
       [&](int r, int c) { return plane(x(c), y(r)) + 0.001 * cell_z(r, c); }},
      {"spline", 7, {plane_stations}, "none", "0", [&](int r, int c) { return plane(x(c), y(r)); }},
      {"spline with gradient", 8, {plane_stations, gradient}, "none", "0",
       [&](int r, int c) { return plane(x(c), y(r)) + 0.001 * cell_z(r, c); }},
      {"grid list", 9, {list}, "8.916787e-5 0.0767528404 127 6e-6 0.098", "0",
       [](int r, int c) { return 100.0 * r + c; }},
      {"fitted regression", 10, {lapse_stations}, "0 5000 1 0 1", "0",
       [](int r, int c) { return 20 - 0.01 * cell_z(r, c); }},
      {"idw + fitted regression", 11, {lapse_stations}, "0 5000 1 0 1", "0",
       [&](int r, int c) { return 0.5 * idw2(station_lapse, x(c), y(r)) + 0.5 * (20 - 0.01 * cell_z(r, c)); }},
      {"thiessen with lapse rate", 12, {plane_stations}, "-0.0065", "0",
       [](int r, int c) {
         // The nearest station; of equally near ones the first.
         const int k = (c <= 5 ? 0 : 1) + (r <= 3 ? 0 : 2);
         return plane(kStationX[k], kStationY[k]) + (cell_z(r, c) - kStationZ[k]) * -0.0065;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    section("temperature", k.method, k.files, k.method_line, "1.0", "-1000\n-1000\n1000\n1000", k.scenario);
    auto m = make("temperature");
    for (int s = 0; s < 3; ++s) {
      step(*m);
      double** g = grid_of(*m);
      for (int r = 1; r <= 5; ++r) {
        for (int c = 1; c <= 10; ++c) {
          if (SubmodelBasin::zone_code(r, c) == G) continue;
          // Methods 5 to 8 are checked inside the station mesh only: the
          // bilinear look-up finds all four corners away from the upper and
          // right edge, the spline covers the mesh.
          const bool in_mesh = k.method <= 6 ? (r == 2 || r == 4) && c >= 3 && c <= 6 : c >= 3 && c <= 7;
          if (k.method >= 5 && k.method <= 8 && !in_mesh) {
            EXPECT_GT(g[r][c], -1000) << r << "," << c;
            continue;
          }
          EXPECT_NEAR(g[r][c], k.expected(r, c), 1e-9) << "step " << s << " cell " << r << "," << c;
        }
      }
      m->read_next_record({});
    }
    m->release();
  }
}

// Stations in one row form no spline mesh: the spline methods warn once
// and give every cell the inverse-distance value of the stations.
TEST_F(InterpolateTest, StationsInOneRowFallBackToInverseDistancesWithAWarning) {
  const std::vector<double> xs{1250, 1450, 1650}, values{1, 2, 4};
  const double y0 = 2450;
  std::string text = "title\nYY MM DD HH 1000 1100 1200\nYY MM DD HH 1250 1450 1650\n"
                     "YY MM DD HH 2450 2450 2450\nnames\n";
  for (int h = 1; h <= 4; ++h) text += "2021 6 1 " + std::to_string(h) + " 1 2 4\n";
  const std::string file = dir_.write("row.dat", text);
  auto idw = [&](double x, double y) {
    double w = 0, sum = 0;
    for (std::size_t k = 0; k < xs.size(); ++k) {
      double q = std::pow(xs[k] - x, 2) + std::pow(y0 - y, 2);
      if (q == 0) q = 1;
      w += 1 / q;
      sum += values[k] / q;
    }
    return sum / w;
  };
  section("temperature", 7, {file}, "none", "1.0", "-1000\n-1000\n1000\n1000", "0");
  console_.str("");
  auto m = make("temperature");
  step(*m);
  EXPECT_NE(console_.str().find("the stations of temperature form no spline mesh (1 row(s) of 3 "
                                "column(s)): every cell is interpolated by inverse distance "
                                "weighting instead"),
            std::string::npos)
      << console_.str();
  double** g = grid_of(*m);
  for (int r = 1; r <= 5; ++r) {
    for (int c = 1; c <= 10; ++c) {
      if (SubmodelBasin::zone_code(r, c) == G) continue;
      EXPECT_NEAR(g[r][c], idw(cell_x(c), cell_y(r)), 1e-9) << r << "," << c;
    }
  }
  m->release();
}

TEST_F(InterpolateTest, ConstantRecordGivesItsValueEverywhereExceptWithLapseRate) {
  const std::string constant = constant_file("c.dat", 7.25);
  for (int method : {1, 3, 4, 5, 6, 7, 8, 10, 11, 12}) {
    SCOPED_TRACE(method);
    std::vector<std::string> files{constant};
    if (method == 6 || method == 8) files.push_back(constant);
    const std::string line = method == 10 || method == 11 ? "0 5000 1 0 1"
                             : method == 12               ? "-0.0065"
                                                          : dir_.write("r.txt", "jr mo\n2021 6 1 1 0 0 0 0 0 10000 0 0 -9999 0 0\n");
    section("temperature", method, files, line);
    auto m = make("temperature");
    step(*m);
    double** g = grid_of(*m);
    for (int r = 1; r <= 5; ++r) {
      for (int c = 1; c <= 10; ++c) {
        if (SubmodelBasin::zone_code(r, c) == G) continue;
        if (method == 12) {
          EXPECT_NE(g[r][c], 7.25) << "the lapse rate still applies";
        } else {
          EXPECT_NEAR(g[r][c], 7.25, 1e-9) << r << "," << c;
        }
      }
    }
    m->release();
  }
}

TEST_F(InterpolateTest, PostProcessingOrder) {
  // Scaling 2, then limits: below 5 becomes 1, above 20 becomes 30; the
  // scenario table then adds 0.5 (method 1 of the table adds).
  const std::string f = station_file("v.dat", 2, [](int) { return std::vector<double>{2, 5, 10, 20}; });
  section("temperature", 4, {f}, "none", "2", "5\n1\n20\n30",
          "1\n1\n1\n0 0 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5");
  auto m = make("temperature");
  step(*m);
  double** g = grid_of(*m);
  EXPECT_DOUBLE_EQ(g[1][3], 1 + 0.5);    // 2 * 2 = 4 < 5
  EXPECT_DOUBLE_EQ(g[1][7], 10 + 0.5);   // 2 * 5 = 10
  EXPECT_DOUBLE_EQ(g[4][3], 20 + 0.5);   // 2 * 10 = 20: at the limit, kept
  EXPECT_DOUBLE_EQ(g[4][7], 30 + 0.5);   // 40 > 20
  EXPECT_EQ(g[3][5], G) << "cells outside the basin stay nodata";
  // The scaling grid multiplies last.
  m->release();
  basin_.add_grid("ScalingGrid_temperature", [](int, int) { return 3.0; });
  auto scaled = make("temperature");
  step(*scaled);
  EXPECT_DOUBLE_EQ(grid_of(*scaled)[1][7], 3 * (10 + 0.5));
}

TEST_F(InterpolateTest, RecordWithoutValidValuesKeepsTheLastOwnResult) {
  // Hour 1 valid, hour 2 all missing.
  const std::string f = station_file("gap.dat", 3, [](int h) {
    return h == 2 ? std::vector<double>(4, -99999) : std::vector<double>{1, 2, 3, 4};
  });
  for (int method : {1, 5, 7, 12}) {
    SCOPED_TRACE(method);
    section("precipitation", method, {f}, method == 12 ? "0.001" : "none", "2");
    auto m = make("precipitation");
    step(*m);
    double** g = grid_of(*m);
    std::vector<double> first(&g[2][1], &g[2][1] + 10);
    // Another module changes the grid in place (irrigation adds water).
    for (int c = 1; c <= 10; ++c) g[2][c] += 100;
    m->read_next_record({});
    step(*m);
    for (int c = 1; c <= 10; ++c) {
      EXPECT_EQ(g[2][c], first[static_cast<std::size_t>(c - 1)]) << "column " << c;
    }
    m->release();
  }
}

// A first record without any valid value: every cell takes what a missing
// value becomes after the post-processing (the replacement below the lower
// limit), never the nodata marker; the next valid record is interpolated.
TEST_F(InterpolateTest, FirstRecordWithoutValidValuesGivesTheLowerReplacement) {
  const std::string f = station_file("first_gap.dat", 2, [](int h) {
    return h == 1 ? std::vector<double>(4, -9999) : std::vector<double>(4, 3.0);
  });
  for (int method : {1, 4, 5, 7, 12}) {
    SCOPED_TRACE(method);
    section("precipitation", method, {f}, method == 12 ? "0.001" : "none", "1.0", "0\n0.5\n200\n200");
    auto m = make("precipitation");
    step(*m);
    double** g = grid_of(*m);
    for (int r = 1; r <= 5; ++r) {
      for (int c = 1; c <= 10; ++c) {
        if (SubmodelBasin::zone_code(r, c) == G) continue;
        ASSERT_EQ(g[r][c], 0.5) << r << " " << c;
      }
    }
    m->read_next_record({});
    step(*m);
    if (method != 12) EXPECT_NEAR(g[4][5], 3.0, 1e-9);
    EXPECT_GT(g[4][5], 0.5);
    m->release();
  }
}

TEST_F(InterpolateTest, OneAndFourThreadsGiveTheSameGrids) {
#ifdef _OPENMP
  const std::string f = plane_file();
  for (int method : {1, 5, 7}) {
    SCOPED_TRACE(method);
    section("temperature", method, {f}, "none");
    std::vector<std::vector<double>> grids;
    for (int threads : {1, 4}) {
      omp_set_num_threads(threads);
      auto m = make("temperature");
      step(*m);
      double** g = grid_of(*m);
      std::vector<double> copy;
      for (int r = 1; r <= 5; ++r) copy.insert(copy.end(), &g[r][1], &g[r][1] + 10);
      grids.push_back(copy);
      m->release();
    }
    omp_set_num_threads(1);
    EXPECT_EQ(grids[0], grids[1]);
  }
#else
  GTEST_SKIP() << "built without OpenMP";
#endif
}

TEST_F(InterpolateTest, HydrologicResponseUnitsCopyTheirMasterCell) {
  // Unit 1's master is cell (1, 3); cell (2, 8) is its member. Unit 2 has
  // no master cell here.
  HruList units;
  units.unit_for("a", 1, 3);
  units.unit_for("b", 0, 0);
  basin_.add_grid("HydrologicResponseUnits", [](int r, int c) { return r == 2 && c == 9 ? 2.0 : 1.0; });
  basin_.add_grid("MasterHydrologicResponseUnits", [](int r, int c) {
    if (r == 1 && c == 3) return 1.0;
    return (r == 2 && (c == 8 || c == 9)) ? G : 0.0;
  });
  section("temperature", 1, {plane_file()}, "none");
  basin_.write_control_file();
  ModuleContext c = basin_.context();
  c.end_time = time_stamp::from_date(2021, 6, 1, 4, 0);
  c.hru_list = &units;
  int code = 0;
  meteo_interpolator m(c, "temperature", lowest_free_pool_index(basin_.pool()), 60, code);
  const time_stamp t = m.step_time();
  const std::string out =
      expect_thrown(1032, [&] { m.interpolate(t.minute, t.hour, t.day, t.month, t.year); });
  EXPECT_NE(out.find("unit 2 of the cell in row 2, column 9 has no master cell"), std::string::npos) << out;
  double** g = grid_of(m);
  EXPECT_EQ(g[2][8], g[1][3]) << "the member cell took its master's value";
  EXPECT_NE(g[2][8], G);
  m.release();
}

TEST_F(InterpolateTest, FailuresOfAStep) {
  // The step's date must be the record's.
  section("temperature", 1, {plane_file()}, "none");
  auto m = make("temperature");
  const time_stamp t = m->step_time();
  const std::string out = expect_thrown(52, [&] { m->interpolate(t.minute, t.hour + 1, t.day, t.month, t.year); });
  EXPECT_NE(out.find("error in date columns of temperature"), std::string::npos) << out;
  EXPECT_EQ(out.find("ended at"), std::string::npos) << out;
  m->release();

  // A variable whose station file has ended says which file it was.
  const std::string short_file = station_file("short.dat", 1, [](int) { return std::vector<double>(4, 1.0); });
  section("temperature", 1, {short_file}, "none");
  auto ended = make("temperature");
  const time_stamp e = ended->step_time();
  ended->read_next_record({});
  const std::string gone = expect_thrown(52, [&] { ended->interpolate(e.minute, e.hour + 1, e.day, e.month, e.year); });
  EXPECT_NE(gone.find("the input of temperature (" + short_file + ") ended at 1.6.2021 1:0 h"),
            std::string::npos)
      << gone;
  ended->release();

  // Method 9: a first record "-9999" has no grid to repeat; a grid that
  // cannot be read ends the step with the reader's code.
  const std::string gif = "8.916787e-5 0.0767528404 127 6e-6 0.098";
  section("radiation", 9, {grid_list({"-9999", "-9999"})}, gif);
  auto none = make("radiation");
  const time_stamp n = none->step_time();
  const std::string text = expect_thrown(1050, [&] { none->interpolate(n.minute, n.hour, n.day, n.month, n.year); });
  EXPECT_NE(text.find("no valid grid name was found"), std::string::npos);
  none->release();
  section("radiation", 9, {grid_list({dir_.file("absent.asc")})}, gif);
  auto absent = make("radiation");
  const time_stamp a = absent->step_time();
  EXPECT_EQ(thrown_code([&] { absent->interpolate(a.minute, a.hour, a.day, a.month, a.year); }), 21);
  absent->release();
}

}  // namespace
