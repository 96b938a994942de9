// Radiation correction on the submodel fixture: the factor on flat ground and
// on tilted planes against the analytic noon ratio and against a day of sun
// positions from the FAO-56 hour-angle formulas, the temperature correction,
// the recompute cadence, the night copy of long steps, and the errors of a
// bad section or a missing grid.
#include "meteo/radiation_correction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/grid_pool.h"
#include "support/submodel_fixture.h"

namespace {

constexpr double kPi = 3.14159265358979;
constexpr double kDeg = kPi / 180;
constexpr double kNodata = SubmodelBasin::kNodata;
constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;

bool in_basin(int r, int c) { return SubmodelBasin::zone_code(r, c) != kNodata; }

struct Section {
  int switch_value = 1;
  int step = 60;
  std::string method = "1";
  int corr_temperature_code = 0;
  double scaling = 0.5;
  int radiation_code = 0;
  int shadow_code = 0;
  int every = 1;
  std::string splits = "4";

  std::string text() const {
    return std::to_string(switch_value) + "  # switch\n" + std::to_string(step) + "  # step\n" +
           method + "  # method\n" + "tkorr.asc  # TKORR\n" +
           std::to_string(corr_temperature_code) + "  # its code\n" + std::to_string(scaling) +
           "  # c\n" + "exkorr.asc  # EXKORR\n" + std::to_string(radiation_code) +
           "  # its code\n" + "shape.asc  # SHAPE\n" + std::to_string(shadow_code) +
           "  # its code\n" + std::to_string(every) + "  # N\n" + splits + "  # Z\n";
  }
};

class RadiationCorrection : public SubmodelFixture {
 protected:
  // Slope and aspect of every cell (degrees); elevation flat at 1500 m.
  void set_geometry(const std::function<double(int, int)>& slope,
                    const std::function<double(int, int)>& aspect) {
    basin_.add_grid("slope_angle", slope);
    basin_.add_grid("slope_aspect", aspect);
    double** e = basin_.pool()[2].grid;
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c)
        if (in_basin(r, c)) e[r][c] = 1500;
  }
  void place(double latitude, double longitude) {
    basin_.raw_context().latitude = latitude;
    basin_.raw_context().longitude = longitude;
    basin_.raw_context().reference_meridian = longitude;
  }
  std::unique_ptr<radiation_correction> build(const Section& s, int expected_code = 0) {
    basin_.set_section("radiation_correction", s.text());
    basin_.write_control_file();
    int code = -1;
    auto m = std::make_unique<radiation_correction>(basin_.context(), code);
    EXPECT_EQ(code, expected_code) << console_.str();
    return m;
  }
  double** grid(int index) { return basin_.pool()[index].grid; }
};

// Sun position by the FAO-56 formulas (Allen et al. 1998, eq. 24, 31-33):
// elevation and azimuth (radians, clockwise from north) at clock hour t on
// day of year J, at a longitude on its own reference meridian.
void fao56_sun(int J, double latitude_deg, double t, double& elevation, double& azimuth) {
  const double phi = latitude_deg * kDeg;
  const double delta = 0.409 * std::sin(2 * kPi * J / 365 - 1.39);
  const double b = 2 * kPi * (J - 81) / 364.0;
  const double sc = 0.1645 * std::sin(2 * b) - 0.1255 * std::cos(b) - 0.025 * std::sin(b);
  const double omega = kPi / 12 * ((t + sc) - 12);
  const double sin_alpha =
      std::sin(phi) * std::sin(delta) + std::cos(phi) * std::cos(delta) * std::cos(omega);
  elevation = std::asin(sin_alpha);
  const double cos_az = (std::sin(delta) - sin_alpha * std::sin(phi)) /
                        (std::cos(elevation) * std::cos(phi));
  azimuth = std::acos(std::max(-1.0, std::min(1.0, cos_az)));
  if (omega > 0) azimuth = 2 * kPi - azimuth;
}

// Cosine of incidence on a plane (Iqbal 1983): slope s, aspect g.
double tilted_cosine(double s, double g, double zenith, double azimuth) {
  return std::cos(s) * std::cos(zenith) + std::sin(s) * std::sin(zenith) * std::cos(azimuth - g);
}

}  // namespace

// On flat ground the slope term equals the horizontal term: the factor is
// exactly 1 in every step with sun, 0 in steps without, and no cell is ever
// in shadow.
TEST_F(RadiationCorrection, FlatGroundGivesFactorOneAndNoShadow) {
  set_geometry([](int, int) { return 0.0; }, [](int, int) { return 0.0; });
  place(47, 11);
  auto m = build(Section{});
  int sunny = 0;
  int dark = 0;
  for (int hour = 1; hour <= 24; ++hour) {
    m->run_timestep(0, hour, 21, 6, 2021);
    const bool sun = m->horizontal_sum() > 0;
    (sun ? sunny : dark) += 1;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!in_basin(r, c)) {
          EXPECT_EQ(grid(m->radiation_index())[r][c], kNodata);
          continue;
        }
        ASSERT_EQ(grid(m->radiation_index())[r][c], sun ? 1.0 : 0.0) << hour << ": " << r << "," << c;
        ASSERT_EQ(grid(m->shadow_index())[r][c], 0.0) << hour << ": " << r << "," << c;
      }
    }
  }
  EXPECT_GT(sunny, 12);
  EXPECT_GT(dark, 4);
}

// One short sub-interval centred on solar noon at 46 N on 21 June: the
// factor is cos(theta) / cos(z) with z = 46 - 23.44 deg, for a 30 deg slope
// facing south (cos(z - s)), north (cos(z + s)), east and west (cos s cos z).
TEST_F(RadiationCorrection, TiltedPlaneAtNoonMatchesTheAnalyticRatio) {
  const double aspects[] = {180, 0, 90, 270};
  set_geometry([](int, int) { return 30.0; }, [&](int, int c) { return aspects[c % 4]; });
  place(46, 15);
  Section s;
  s.method = "3";
  s.step = 10;
  s.splits = "1";
  auto m = build(s);
  m->run_timestep(5, 12, 21, 6, 2021);  // 11:55 to 12:05

  const double z = (46 - 23.44) * kDeg;
  const double slope = 30 * kDeg;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (!in_basin(r, c)) continue;
      const double expected = tilted_cosine(slope, aspects[c % 4] * kDeg, z, kPi) / std::cos(z);
      EXPECT_NEAR(grid(m->radiation_index())[r][c], expected, 0.02 * expected)
          << "aspect " << aspects[c % 4];
    }
  }
  // The south-facing value quoted for this case.
  EXPECT_NEAR(grid(m->radiation_index())[1][4], 1.0737, 0.02 * 1.0737);
}

// A whole day in one step of 48 sub-intervals: the factor is the ratio of
// the weighted sums over the day, with sun positions from the FAO-56
// formulas and the weight of a clear sky, W = 1367 * 0.86^(0.9 / cos z).
TEST_F(RadiationCorrection, TiltedPlaneOverADayMatchesIndependentSunPositions) {
  struct Plane {
    double slope;
    double aspect;
  };
  const Plane planes[] = {{30, 180}, {30, 0}, {20, 90}, {45, 250}, {10, 315}};
  set_geometry([&](int, int c) { return planes[c % 5].slope; },
               [&](int, int c) { return planes[c % 5].aspect; });
  const int J = 172;  // 21 June
  const double latitude = 46;
  place(latitude, 15);
  Section s;
  s.method = "3";
  s.step = 1440;
  s.splits = "48";
  auto m = build(s);
  m->run_timestep(0, 24, 21, 6, 2021);

  for (int k_plane = 0; k_plane < 5; ++k_plane) {
    const Plane& p = planes[k_plane];
    double slope_sum = 0;
    double flat_sum = 0;
    for (int k = 0; k < 48; ++k) {
      const double t = 0.25 + 0.5 * k;
      double elevation = 0;
      double azimuth = 0;
      fao56_sun(J, latitude, t, elevation, azimuth);
      if (elevation <= 0.017) continue;
      const double zenith = kPi / 2 - elevation;
      const double w = 1367 * std::pow(0.86, 0.9 / std::cos(zenith));
      const double incidence = tilted_cosine(p.slope * kDeg, p.aspect * kDeg, zenith, azimuth);
      slope_sum += w * std::min(std::max(0.0, incidence), 5 * std::cos(zenith));
      flat_sum += w * std::cos(zenith);
    }
    const double expected = slope_sum / flat_sum;
    for (int c = 1; c <= kCols; ++c) {
      if (c % 5 != k_plane || !in_basin(4, c)) continue;
      EXPECT_NEAR(grid(m->radiation_index())[4][c], expected, 0.03 * expected)
          << "slope " << p.slope << ", aspect " << p.aspect;
    }
  }
}

// T_corr = T + c s ln f above f = 0.2 and T - c s ln 5 at or below it; an
// overcast cell (sunshine below 0.1) counts as flat; s is the sunshine.
TEST_F(RadiationCorrection, TemperatureCorrectionFollowsTheFactorAndTheSunshine) {
  // 60 deg slopes by column: facing north (f about 0.14), facing south
  // (f > 1), and facing north under an overcast sky.
  set_geometry([](int, int) { return 60.0; },
               [](int, int c) { return c % 3 == 2 ? 180.0 : 0.0; });
  const int t_index = basin_.add_grid("temperature", [](int r, int c) { return 10.0 + r + 0.1 * c; });
  grid(t_index)[5][6] = kNodata;  // no temperature: nothing to correct
  basin_.add_grid("sunshine_duration", [](int, int c) { return c % 3 == 1 ? 0.05 : 0.8; });
  place(46, 15);
  Section s;
  s.method = "4";
  s.step = 10;
  s.splits = "1";
  s.scaling = 2.0;
  auto m = build(s);
  ASSERT_GT(m->corr_temperature_index(), 0);
  m->run_timestep(5, 12, 21, 6, 2021);

  int low = 0;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (!in_basin(r, c)) continue;
      if (r == 5 && c == 6) {
        EXPECT_EQ(grid(m->corr_temperature_index())[r][c], kNodata);
        continue;
      }
      const double T = 10.0 + r + 0.1 * c;
      const double f = grid(m->radiation_index())[r][c];
      const double corrected = grid(m->corr_temperature_index())[r][c];
      if (c % 3 == 1) {
        EXPECT_EQ(f, 1.0);  // overcast: the horizontal term
        EXPECT_DOUBLE_EQ(corrected, T + 2.0 * 0.05 * std::log(1.0));
      } else if (c % 3 == 0) {
        ASSERT_LT(f, 0.2);
        ++low;
        EXPECT_DOUBLE_EQ(corrected, T - 2.0 * 0.8 * 1.6094);
      } else {
        ASSERT_GT(f, 0.2);
        EXPECT_DOUBLE_EQ(corrected, T + 2.0 * 0.8 * std::log(f));
      }
    }
  }
  EXPECT_GT(low, 0);

  // A step without sun: factor 0 and the temperature as it is.
  m->run_timestep(5, 1, 21, 6, 2021);
  EXPECT_EQ(m->horizontal_sum(), 0.0);
  EXPECT_EQ(grid(m->radiation_index())[4][2], 0.0);
  EXPECT_DOUBLE_EQ(grid(m->corr_temperature_index())[4][2], 10.0 + 4 + 0.1 * 2);
}

// The shadow grid is handed to the output after every sub-interval, so its
// aggregates see each sub-interval's shadow. A slope rising 10 km per cell
// to the east: with the sun east of the meridian every cell that has a
// column east of it lies in the shadow of that column (its horizon is near
// 90 deg, the sun at 47 N on 21 June is below 70 deg), with the sun west of
// it no cell does. One step of four hours ending at 14:00 solar time in two
// sub-intervals centred on 11:00 (azimuth about 145 deg) and 13:00 (about
// 215 deg): per cell of columns 1-5 the run sum is 1 shadowed sub-interval
// of 2 and the maximum 1; the grid itself holds the last sub-interval's
// shadow, 0. The eastern column never lies in shadow.
TEST_F(RadiationCorrection, ShadowOutputTakesEverySubInterval) {
  SubmodelBasin::layout shape;
  shape.rows = 12;
  shape.cols = 6;
  shape.zone = [](int, int) { return 1.0; };
  shape.elevation = [](int, int c) { return 10000.0 * c; };
  SubmodelBasin slope((dir_.path() / "slope").string(), diag_, shape);
  slope.add_grid("slope_angle", [](int, int) { return 0.0; });
  slope.add_grid("slope_aspect", [](int, int) { return 0.0; });
  slope.raw_context().latitude = 47;
  slope.raw_context().longitude = 11;
  slope.raw_context().reference_meridian = 11;
  slope.raw_context().end_time = time_stamp{0, 14, 21, 6, 2021};
  Section s;
  s.step = 240;
  s.splits = "2";
  s.shadow_code = 211;  // every call, run sum, maximum
  slope.set_section("radiation_correction", s.text());
  slope.write_control_file();
  int code = -1;
  auto m = std::make_unique<radiation_correction>(slope.context(), code);
  ASSERT_EQ(code, 0) << console_.str();
  m->run_timestep(0, 14, 21, 6, 2021);
  const grid_pool_entry& e = slope.pool()[m->shadow_index()];
  ASSERT_TRUE(e.sum_grid);
  ASSERT_TRUE(e.max_grid);
  // Rows near the southern edge may see the ray leave the grid first.
  for (int r = 1; r <= 10; ++r) {
    for (int c = 1; c <= 6; ++c) {
      SCOPED_TRACE(testing::Message() << r << "," << c);
      const double shadowed = c < 6 ? 1.0 : 0.0;
      EXPECT_EQ(e.sum_grid[r][c], shadowed);
      EXPECT_EQ(e.max_grid[r][c], shadowed);
      EXPECT_EQ(e.grid[r][c], 0.0);
    }
  }
  m->release();
}

// N = 3: steps 1, 4 and 7 recompute and write; the steps between leave the
// grids and write nothing.
TEST_F(RadiationCorrection, RecomputesAndWritesEveryNthStep) {
  set_geometry([](int, int) { return 20.0; }, [](int, int) { return 135.0; });
  const int t_index = basin_.add_grid("temperature", [](int, int) { return 5.0; });
  place(47, 11);
  basin_.raw_context().end_time = time_stamp{0, 0, 31, 12, 2021};
  Section s;
  s.method = "2";
  s.every = 3;
  s.radiation_code = 2;
  s.corr_temperature_code = 2;
  auto m = build(s);
  std::vector<double> factors;
  std::vector<double> corrected;
  for (int hour = 7; hour <= 13; ++hour) {
    grid(t_index)[4][2] = hour;  // the temperature changes every step
    m->run_timestep(0, hour, 21, 6, 2021);
    factors.push_back(grid(m->radiation_index())[4][2]);
    corrected.push_back(grid(m->corr_temperature_index())[4][2]);
  }
  EXPECT_EQ(factors[1], factors[0]);
  EXPECT_EQ(factors[2], factors[0]);
  EXPECT_NE(factors[3], factors[0]);
  EXPECT_EQ(factors[5], factors[3]);
  EXPECT_EQ(corrected[2], corrected[0]);
  EXPECT_NE(corrected[3], corrected[2]);

  int radiation_files = 0;
  int temperature_files = 0;
  for (const auto& f : std::filesystem::directory_iterator(basin_.out(""))) {
    const std::string n = f.path().filename().string();
    radiation_files += n.rfind("exkorr", 0) == 0;
    temperature_files += n.rfind("tkorr", 0) == 0;
  }
  EXPECT_EQ(radiation_files, 3);
  EXPECT_EQ(temperature_files, 3);
}

// Steps longer than 720 minutes keep the uncorrected temperature in
// "temperature_night", copied on every step, also with the switch 0.
TEST_F(RadiationCorrection, LongStepsCopyTheTemperatureIntoTemperatureNight) {
  set_geometry([](int, int) { return 0.0; }, [](int, int) { return 0.0; });
  const int t_index = basin_.add_grid("temperature", [](int, int) { return 3.0; });
  struct Case {
    int switch_value;
    int step;
    bool kept;
  };
  for (const Case& x : {Case{1, 1440, true}, Case{0, 1440, true}, Case{1, 720, false}}) {
    SCOPED_TRACE(std::to_string(x.switch_value) + ", " + std::to_string(x.step));
    Section s;
    s.switch_value = x.switch_value;
    s.step = x.step;
    s.method = "3";
    auto m = build(s);
    ASSERT_EQ(m->temperature_night_index() > 0, x.kept);
    for (int day = 1; day <= 2 && x.kept; ++day) {
      grid(t_index)[4][2] = day * 1.5;
      m->run_timestep(0, 24, day, 6, 2021);
      EXPECT_EQ(grid(m->temperature_night_index())[4][2], day * 1.5);
      EXPECT_EQ(grid(m->temperature_night_index())[3][2], kNodata);  // outside the basin
    }
    m->release();
  }
}

// The switch decides the hand-over; in routing-only mode the module is off.
TEST_F(RadiationCorrection, OnlySwitchOneHandsOutTheFactorGrid) {
  set_geometry([](int, int) { return 0.0; }, [](int, int) { return 0.0; });
  for (int sw : {1, 2}) {
    Section s;
    s.switch_value = sw;
    auto m = build(s);
    EXPECT_EQ(m->get_radiation_correction() != nullptr, sw == 1);
    const int index = m->radiation_index();
    EXPECT_GT(index, 0);
    m->release();
    EXPECT_EQ(basin_.pool()[index].grid, nullptr);
    EXPECT_TRUE(basin_.pool()[index].identifier.empty());
  }
  basin_.raw_context().routing_only = true;
  auto m = build(Section{});
  EXPECT_EQ(m->is_active(), 0);
  EXPECT_EQ(m->radiation_index(), 0);
  EXPECT_EQ(m->get_radiation_correction(), nullptr);
}

// Unknown methods become method 2; each grid takes the lowest free entry,
// even when the entries right after it are taken.
TEST_F(RadiationCorrection, UnknownMethodBecomesTwoAndGridsTakeFreeEntries) {
  set_geometry([](int, int) { return 0.0; }, [](int, int) { return 0.0; });
  basin_.add_grid("temperature", [](int, int) { return 0.0; });
  const int first_free = lowest_free_pool_index(basin_.pool());
  basin_.pool()[first_free + 1].identifier = "taken";
  for (const char* method : {"0", "5"}) {
    Section s;
    s.method = method;
    auto m = build(s);
    EXPECT_EQ(m->method(), radiation_method::shadow_and_temperature);
    EXPECT_EQ(m->radiation_index(), first_free);
    EXPECT_EQ(m->shadow_index(), first_free + 2);
    EXPECT_GT(m->corr_temperature_index(), m->ieff_max_index());
    EXPECT_EQ(basin_.pool()[first_free + 1].identifier, "taken");
    m->release();
  }
}

TEST_F(RadiationCorrection, BadInputEndsWithItsCode) {
  struct Case {
    const char* what;
    std::function<void(Section&)> change;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"unreadable method", [](Section& s) { s.method = "two"; }, 17, "methode of correction for"},
      {"no splitting", [](Section& s) { s.splits = "0"; }, 17, "number of splittings"},
      {"negative splitting", [](Section& s) { s.splits = "-3"; }, 17, "number of splittings"},
      {"unreadable splitting", [](Section& s) { s.splits = "x"; }, 17, "number of splittings"},
  };
  set_geometry([](int, int) { return 0.0; }, [](int, int) { return 0.0; });
  for (const Case& x : cases) {
    SCOPED_TRACE(x.what);
    Section s;
    x.change(s);
    console_.str("");
    auto m = build(s, x.code);
    EXPECT_NE(console_.str().find(x.message), std::string::npos) << console_.str();
  }
}

TEST_F(RadiationCorrection, MissingGeometryGridIs33) {
  basin_.add_grid("slope_angle", [](int, int) { return 0.0; });
  console_.str("");
  auto m = build(Section{}, 33);
  EXPECT_NE(console_.str().find("slope_aspect"), std::string::npos) << console_.str();
}

TEST_F(RadiationCorrection, FullPoolIs12) {
  set_geometry([](int, int) { return 0.0; }, [](int, int) { return 0.0; });
  for (int i = 1; i < grid_pool_table::kFullIndex; ++i) {
    if (basin_.pool()[i].identifier.empty()) basin_.pool()[i].identifier = "filler";
  }
  console_.str("");
  auto m = build(Section{}, 12);
  EXPECT_NE(console_.str().find("no free grid left 1000"), std::string::npos)
      << console_.str();
}
