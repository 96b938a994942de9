// The precipitation correction on the submodel basin: its section, the flags
// of construction, the station path on real interpolators and the grid path
// (which must not compound over steps that do not refresh the grid).
#include "meteo/precipitation_correction_grid.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/grid_pool.h"
#include "meteo/meteo_interpolator.h"
#include "support/submodel_fixture.h"

namespace {

constexpr double G = -9999;

// T0 = 0.5, rain 1.05 + 0.02 u, snow 1.2 + 0.15 u.
const std::string kSection = "1 switch\n0.5 T0\n1.05\n0.02\n1.2\n0.15\n";

class PrecipitationCorrectionTest : public SubmodelFixture {
 protected:
  PrecipitationCorrectionTest() {
    // Lower-left corners of the cells.
    basin_.add_grid("CoordX", [](int, int c) { return 900.0 + 100 * c; });
    basin_.add_grid("CoordY", [](int r, int) { return 2500.0 - 100 * r; });
    basin_.add_grid("RelCellArea", [](int, int) { return 1.0; });
  }

  // Hourly rows from 1.6.2021 1:00 for four stations; row h holds values(h).
  std::string station_file(const std::string& name, const std::vector<double>& values) {
    std::string text =
        "title\nYY MM DD HH 1000 1200 1400 1600\nYY MM DD HH 1250 1650 1250 1650\n"
        "YY MM DD HH 2450 2450 2050 2050\nnames\n";
    for (int h = 1; h <= 4; ++h) {
      text += "2021 6 1 " + std::to_string(h);
      for (double v : values) text += " " + std::to_string(v);
      text += "\n";
    }
    return dir_.write(name, text);
  }
  // An inverse-distance interpolator of variable over the given values.
  void idw_section(const std::string& variable, const std::vector<double>& values, int method = 1,
                   const std::string& regression = "none",
                   const std::string& max_distance = "10000") {
    const std::string file = station_file(variable + ".dat", values);
    basin_.set_section(variable, std::to_string(method) + "\n" + file + "\n" + regression + "\n" +
                                     variable + ".asc\n0\n1.0\nstat_" +
                                     variable + ".txt 0\n9998\n2\n0.5\n" + max_distance +
                                     "\n0\n1\n-1000\n-1000\n1000\n1000\n0\n");
  }
  std::unique_ptr<meteo_interpolator> interpolator(const std::string& variable) {
    basin_.write_control_file();
    ModuleContext c = basin_.context();
    c.end_time = time_stamp::from_date(2021, 6, 1, 4, 0);
    int code = -1;
    auto m = std::make_unique<meteo_interpolator>(c, variable, lowest_free_pool_index(basin_.pool()), 60, code);
    EXPECT_EQ(code, 0);
    return m;
  }
  std::unique_ptr<precipitation_correction_grid> make(std::vector<meteo_interpolator*> list, std::vector<std::string> names,
                                       int expected_code = 0, bool routing_only = false) {
    basin_.write_control_file();
    ModuleContext c = basin_.context();
    c.routing_only = routing_only;
    int code = -1;
    auto p = std::make_unique<precipitation_correction_grid>(c, list, names, 1, code);
    EXPECT_EQ(code, expected_code) << console_.str();
    return p;
  }
  grid_pool_entry* pool_entry(const std::string& name) {
    for (int i = 1; i < grid_pool_table::kFullIndex; ++i) {
      if (basin_.pool()[i].grid != nullptr && basin_.pool()[i].identifier == name) return &basin_.pool()[i];
    }
    return nullptr;
  }
  double** pool_grid(const std::string& name) {
    grid_pool_entry* e = pool_entry(name);
    return e != nullptr ? e->grid : nullptr;
  }
};

TEST_F(PrecipitationCorrectionTest, SectionFailures) {
  struct Case {
    const char* body;  // nullptr: no section
    int code;
    const char* message;
  } cases[] = {
      {nullptr, 17, "[precipitation_correction]"},
      {"1\n0.5\n1.05\nx\n1.2\n0.15\n", 17, "Anstieg Regen fuer [precipitation_correction]"},
      {"1\n0.5\n1.05\n0.02\n1.2\n", 17, "Anstieg Schnee fuer [precipitation_correction]"},
      // A correction factor is never negative, whatever the switch.
      {"1\n0.5\n1.05\n0.02\n-1.1\n0.15\n", 17,
       "[precipitation_correction] line 5: the snow constant k is -1.1, outside its physical range"},
      {"0\n0.5\n-0.5\n0.02\n1.2\n0.15\n", 17,
       "[precipitation_correction] line 3: the rain constant k is -0.5"},
      // A value that is not finite is no number of the control file.
      {"1\n0.5\n1.05\n0.02\nnan\n0.15\n", 17, "Konstante Schnee fuer [precipitation_correction]"},
  };
  for (const auto& c : cases) {
    if (c.body == nullptr) {
      basin_.remove_section("precipitation_correction");
    } else {
      basin_.set_section("precipitation_correction", c.body);
    }
    console_.str("");
    make({}, {}, c.code);
    EXPECT_NE(console_.str().find(c.message), std::string::npos) << console_.str();
  }
}

TEST_F(PrecipitationCorrectionTest, SwitchOffOrRoutingOnlyChangesNothing) {
  basin_.add_grid("precipitation", [](int, int) { return 2.0; });
  basin_.set_section("precipitation_correction", "0\n0.5\n1.05\n0.02\n1.2\n0.15\n");
  auto off = make({}, {});
  off->correct_precipitation();
  EXPECT_EQ(pool_grid("precipitation")[2][6], 2.0);

  basin_.set_section("precipitation_correction", kSection);
  auto routing = make({}, {}, 0, true);
  EXPECT_EQ(routing->correction_switch(), 0);
  routing->correct_precipitation();
  EXPECT_EQ(pool_grid("precipitation")[2][6], 2.0);
}

TEST_F(PrecipitationCorrectionTest, MissingPrecipitationGrid) {
  basin_.set_section("precipitation_correction", kSection);
  make({}, {}, 33);
}

// A grid read once and used for three steps is corrected from the values
// as read in every step, never from the last corrected values.
TEST_F(PrecipitationCorrectionTest, GridReadOnceIsCorrectedTheSameInEveryStep) {
  basin_.add_grid("precipitation", [](int r, int c) { return r == 4 && c == 4 ? -9999.0 : 2.0; });
  basin_.add_grid("temperature", [](int r, int) { return r <= 2 ? 0.5 : 10.0; });
  basin_.add_grid("wind_speed", [](int, int) { return 4.0; });
  basin_.set_section("precipitation_correction", kSection);
  auto p = make({}, {});
  ASSERT_TRUE(p->grid_correction());
  double** grid = pool_grid("precipitation");
  for (int step = 1; step <= 3; ++step) {
    p->correct_precipitation();
    EXPECT_DOUBLE_EQ(grid[2][6], 2.0 * (1.2 + 0.15 * 4)) << step;   // T = T0: snow
    EXPECT_DOUBLE_EQ(grid[4][5], 2.0 * (1.05 + 0.02 * 4)) << step;  // rain
    EXPECT_EQ(grid[4][4], G) << step;                                // missing stays
  }
  // A grid refreshed by its writer is taken as the new measurement.
  grid[4][5] = 3.0;
  pool_entry("precipitation")->mark_refreshed();
  p->correct_precipitation();
  EXPECT_DOUBLE_EQ(grid[4][5], 3.0 * (1.05 + 0.02 * 4));
}

// Whether the grid holds new values is said by its writer, never read from
// the values. With factor 1.5 and 2 mm added after every correction (as
// irrigation adds its water): a refreshed value equal to last step's
// corrected value bit for bit is a new measurement, a grid not refreshed is
// corrected from its kept measurement whatever was added to it.
TEST_F(PrecipitationCorrectionTest, TheWriterSaysWhetherTheGridIsANewMeasurement) {
  basin_.add_grid("precipitation", [](int, int) { return 2.0; });
  basin_.add_grid("temperature", [](int, int) { return 10.0; });
  basin_.add_grid("wind_speed", [](int, int) { return 0.0; });
  basin_.set_section("precipitation_correction", "1\n0.5\n1.5\n0.0\n1.5\n0.0\n");
  auto p = make({}, {});
  grid_pool_entry& entry = *pool_entry("precipitation");
  double** grid = entry.grid;
  struct step {
    double measured;  // < 0: not refreshed
    double corrected;
  } steps[] = {{2.0, 3.0}, {3.0, 4.5}, {-1, 4.5}, {-1, 4.5}, {4.5, 6.75}, {-1, 6.75}};
  for (const step& s : steps) {
    if (s.measured >= 0) {
      grid[4][5] = s.measured;
      entry.mark_refreshed();
    }
    p->correct_precipitation();
    EXPECT_EQ(grid[4][5], s.corrected) << s.measured;
    grid[4][5] += 2.0;
  }
}

// Temperature neither interpolated nor in the pool: the rain pair; without
// wind the rain constant alone.
TEST_F(PrecipitationCorrectionTest, WithoutTemperatureAndWindTheRainConstant) {
  basin_.add_grid("precipitation", [](int, int) { return 2.0; });
  basin_.set_section("precipitation_correction", kSection);
  auto p = make({}, {});
  EXPECT_TRUE(p->temperature_missing());
  EXPECT_TRUE(p->wind_missing());
  p->correct_precipitation();
  EXPECT_DOUBLE_EQ(pool_grid("precipitation")[2][6], 2.0 * 1.05);
}

// Stations 1 and 2 lie in frost, 3 in warm air: equal measured values
// become different corrected ones, and the record's uniform flag follows
// the corrected values (a stale flag would spread one value over the grid).
TEST_F(PrecipitationCorrectionTest, StationValuesTakeTheFactorOfTheirTemperatureAndWind) {
  idw_section("precipitation", {2, 2, 2, -9999});
  idw_section("temperature", {-5, -5, 10, 10});
  idw_section("wind_speed", {3, 3, 3, 3});
  basin_.set_section("precipitation_correction", kSection);
  auto precipitation = interpolator("precipitation");
  auto temperature = interpolator("temperature");
  auto wind = interpolator("wind_speed");
  auto p = make({precipitation.get(), temperature.get(), wind.get()},
                {"precipitation", "temperature", "wind_speed"});
  ASSERT_FALSE(p->grid_correction());
  const auto& in = precipitation->station_file(0);
  p->correct_station_values();
  EXPECT_NEAR(in.values[1], 2 * (1.2 + 0.15 * 3), 1e-9);
  EXPECT_NEAR(in.values[2], 2 * (1.2 + 0.15 * 3), 1e-9);
  EXPECT_NEAR(in.values[3], 2 * (1.05 + 0.02 * 3), 1e-9);
  EXPECT_EQ(in.values[4], -9999);
  EXPECT_FALSE(in.uniform);
}

// A variable read as grids (method 9) or known only as a pool grid leaves
// the station values to the grid path.
TEST_F(PrecipitationCorrectionTest, TemperatureOnlyAsGridSetsTheGridFlag) {
  idw_section("precipitation", {2, 2, 2, 2});
  basin_.add_grid("temperature", [](int, int) { return 10.0; });
  basin_.set_section("precipitation_correction", kSection);
  auto precipitation = interpolator("precipitation");
  auto p = make({precipitation.get()}, {"precipitation"});
  EXPECT_TRUE(p->grid_correction());
  EXPECT_FALSE(p->temperature_missing());
  p->correct_station_values();
  EXPECT_EQ(precipitation->station_file(0).values[1], 2);
}

// Every interpolator takes its next record and interpolates it.
void step(std::initializer_list<meteo_interpolator*> list, bool next) {
  for (meteo_interpolator* m : list) {
    if (next) m->read_next_record({});
    const time_stamp t = m->step_time();
    m->interpolate(t.minute, t.hour, t.day, t.month, t.year);
  }
}

// With precipitation, temperature and wind each the same at every station,
// correcting the stations before the interpolation gives the grid that
// correcting the interpolated grid gives.
TEST_F(PrecipitationCorrectionTest, ConstantRecordStationPathEqualsGridPath) {
  idw_section("precipitation", {2.5, 2.5, 2.5, 2.5});
  idw_section("temperature", {8, 8, 8, 8});
  idw_section("wind_speed", {3, 3, 3, 3});
  basin_.set_section("precipitation_correction", kSection);
  auto precipitation = interpolator("precipitation");
  auto temperature = interpolator("temperature");
  auto wind = interpolator("wind_speed");
  auto p = make({precipitation.get(), temperature.get(), wind.get()},
                {"precipitation", "temperature", "wind_speed"});
  double** grid = pool_grid("precipitation");
  // Grid path: the record of 1:00.
  step({temperature.get(), wind.get(), precipitation.get()}, false);
  p->correct_precipitation();
  std::vector<double> by_grid;
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) by_grid.insert(by_grid.end(), grid[r] + 1, grid[r] + 11);
  // Station path: the same values at 2:00.
  step({temperature.get(), wind.get()}, true);
  precipitation->read_next_record({});
  p->correct_station_values();
  step({precipitation.get()}, false);
  int cells = 0;
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
      const double g = by_grid[static_cast<std::size_t>((r - 1) * 10 + c - 1)];
      EXPECT_DOUBLE_EQ(grid[r][c], g) << r << "," << c;
      if (g != G) {
        EXPECT_NEAR(g, 2.5 * (1.05 + 0.02 * 3), 1e-12);
        ++cells;
      }
    }
  }
  EXPECT_EQ(cells, 34);
}

// Regression methods with temperature and wind the same everywhere: every
// line of the regression becomes factor x the line; method 10 keeps its
// station values, method 11 corrects them as well.
class RegressionCorrectionTest : public PrecipitationCorrectionTest,
                                 public ::testing::WithParamInterface<int> {};

TEST_P(RegressionCorrectionTest, LinesScaleByTheFactor) {
  const int method = GetParam();
  const double f = 1.05 + 0.02 * 3;
  idw_section("precipitation", {1, 2, 3.5, 4}, method, "400 2000 100 0 50");
  // The lines are sampled at points without coordinates (nodata): the
  // stations of temperature and wind must reach them.
  idw_section("temperature", {8, 8, 8, 8}, 1, "none", "100000");
  idw_section("wind_speed", {3, 3, 3, 3}, 1, "none", "100000");
  basin_.set_section("precipitation_correction", kSection);
  auto precipitation = interpolator("precipitation");
  auto temperature = interpolator("temperature");
  auto wind = interpolator("wind_speed");
  auto p = make({precipitation.get(), temperature.get(), wind.get()},
                {"precipitation", "temperature", "wind_speed"});
  ASSERT_FALSE(p->grid_correction());
  p->set_max_elevation(2500);
  precipitation->fit_regression(0);
  const meteo::regression_parameters before = precipitation->regression(1);
  const std::vector<double> values = precipitation->station_file(0).values;
  p->correct_station_values();
  const meteo::regression_parameters& after = precipitation->regression(1);
  for (int j = 1; j <= 3; ++j) {
    // Line 1 serves only below a positive lower break.
    const double g = j == 1 && !(before.z_lo > 0 && before.b[1] != 0) ? 1.0 : f;
    EXPECT_NEAR(after.a[j], g * before.a[j], 1e-9) << "line " << j;
    EXPECT_NEAR(after.b[j], g * before.b[j], 1e-12) << "line " << j;
  }
  EXPECT_NE(before.b[2], 0);
  EXPECT_NEAR(after.z_up, before.z_up, 1e-6);
  const auto& corrected = precipitation->station_file(0).values;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_DOUBLE_EQ(corrected[i], method == 10 ? values[i] : f * values[i]) << "station " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, RegressionCorrectionTest, ::testing::Values(10, 11));

}  // namespace
