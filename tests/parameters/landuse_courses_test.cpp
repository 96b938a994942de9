// Seasonal courses of land-use parameters: day of the year, fix points with
// elevation shift and phenological start, monthly resistances, vegetation
// period and n-factor.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "parameters/landuse_record.h"
#include "support/diag_capture.h"

namespace {

// A class with the fix points and values given for every parameter.
LanduseRecord make_record(int method, std::vector<int> days, std::vector<double> values,
                          std::vector<double> alt_dep = {}) {
  LanduseRecord r;
  r.method = method;
  r.code = 9;
  const int n = static_cast<int>(days.size());
  r.fixpoint_count = n;
  r.JulDays.assign(n + 1, 0);
  for (int i = 1; i <= n; ++i) r.JulDays[i] = days[i - 1];
  r.JulDays[0] = r.JulDays[n] - 366;
  r.JulDaysCorrected = r.JulDays;
  std::vector<double> v(n + 1);
  for (int i = 1; i <= n; ++i) v[i] = values[i - 1];
  v[0] = v[n];
  for (auto* a : {&r.rsc, &r.rs_interception, &r.rs_evaporation, &r.Albedo, &r.LAI, &r.Z0, &r.VCF,
                  &r.RootDepth, &r.SR_StemDiameter, &r.SR_ResidCovrg, &r.n_factor}) {
    *a = v;
  }
  r.AltDep.assign(n + 1, 0);
  for (int i = 1; i <= static_cast<int>(alt_dep.size()); ++i) r.AltDep[i] = alt_dep[i - 1];
  r.AltDep[0] = r.AltDep[n];
  return r;
}

class LanduseCourseTest : public ::testing::Test, protected DiagCapture {};

TEST_F(LanduseCourseTest, DayOfYearFollowsTheGregorianCalendar) {
  using namespace std::chrono;
  const struct {
    int day, month, year, doy;
  } pinned[] = {{29, 2, 2000, 60}, {1, 3, 2000, 61}, {1, 3, 1900, 60}, {31, 12, 2024, 366},
                {1, 3, 2100, 60},  {1, 1, 2023, 1}};
  for (const auto& p : pinned) {
    EXPECT_EQ(LanduseRecord::day_of_year(p.day, p.month, p.year), p.doy) << p.year;
  }
  for (int y : {1900, 2000, 2023, 2024, 2100}) {
    const sys_days first = year_month_day{year{y}, January, day{1}};
    for (sys_days d = first; year_month_day{d}.year() == year{y}; d += days{1}) {
      const year_month_day ymd{d};
      const int expected = static_cast<int>((d - first).count()) + 1;
      ASSERT_EQ(LanduseRecord::day_of_year(static_cast<unsigned>(ymd.day()),
                                           static_cast<unsigned>(ymd.month()), y),
                expected);
    }
  }
  const struct {
    int day, month;
  } outside[] = {{0, 1}, {-5, 1}, {32, 12}, {1, 0}, {1, 13}};
  for (const auto& o : outside) {
    EXPECT_EQ(thrown_code([&] { LanduseRecord::day_of_year(o.day, o.month, 2024); }), 150)
        << o.day << "." << o.month;
  }
}

TEST_F(LanduseCourseTest, WorkedValuesWithElevationShift) {
  const LanduseRecord r = make_record(2, {1, 120, 240, 366}, {1, 2, 4, 1}, {0, 0.01, 0.01, 0});
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 180, 1, 0, 0, 400), 3.0);
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 180, 1, 0, 0, 1400), 17.0 / 6.0);
  // 29 June 2021 is day 180.
  EXPECT_DOUBLE_EQ(r.albedo_at(diag_, 29, 6, 2021, 1, 0, 0, 400), 3.0);
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 120, 1, 0, 0, 400), 2.0);
  EXPECT_DOUBLE_EQ(r.vcf_at_doy(diag_, 366, 1, 0, 0, 400), 1.0);
}

TEST_F(LanduseCourseTest, AfterTheLastFixPointTheCourseWrapsToTheFirst) {
  const LanduseRecord r = make_record(2, {30, 120, 240, 330}, {1, 2, 4, 3});
  // Between (330 - 366, 3) and (30, 1), at day 350 - 366 = -16.
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 350, 1, 0, 0, 400), (3.0 * 46 + 1.0 * 20) / 66);
  // Before the first fix point the same interval holds.
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 10, 1, 0, 0, 400), (3.0 * 20 + 1.0 * 46) / 66);
}

TEST_F(LanduseCourseTest, ShiftedDayOutsideTheYearFails) {
  const LanduseRecord r = make_record(2, {1, 120, 240, 366}, {1, 2, 4, 1}, {0, 0, 0, 0.001});
  const std::string out =
      expect_thrown(152, [&] { r.lai_at_doy(diag_, 100, 1, 0, 0, 3400); });
  EXPECT_NE(out.find("altitude correction resulted in a Julian day of 369 for fix point 4 (JD "
                     "should be between 1 and 366)"),
            std::string::npos)
      << out;
  // The cause follows: the land use, the cell, its elevation and the grid
  // it comes from, the fix point's day and the shift.
  LanduseRecord plain = r;
  plain.name = "pasture";
  LanduseRecord named = plain;
  named.terrain_grid = "dem.asc ([elevation_model])";
  for (const auto& [record, grid] : {std::pair{&plain, "the terrain grid"},
                                     std::pair{&named, "the terrain grid dem.asc ([elevation_model])"}}) {
    const std::string cause =
        expect_thrown(152, [&] { record->lai_at_doy(diag_, 100, 2, 7, 5, 3400.5); });
    EXPECT_NE(cause.find(std::string("the elevation of 3400.5 m at row 7, column 5 (land-use layer "
                                     "2) in ") +
                         grid +
                         " shifts fix point 4 of land use 9 (pasture) from day 366 by 3 days "
                         "(AltDep 0.001 days per metre above 400 m) to day 369, outside the year"),
              std::string::npos)
        << cause;
  }
  // The vegetation period's queries name the cell as well.
  LanduseRecord period = r;
  period.StartVegetationPeriodForBalance = 2;
  EXPECT_NE(expect_thrown(152, [&] { period.vegetation_start_at_doy(diag_, 100, 1, 3, 4, 3400); })
                .find("at row 3, column 4 (land-use layer 1)"),
            std::string::npos);
  // An elevation that no terrain has is refused before its shift becomes a
  // whole number of days.
  const double inf = std::numeric_limits<double>::infinity();
  for (const double z : {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 1e300, -1e300}) {
    const std::string bad = expect_thrown(152, [&] { r.lai_at_doy(diag_, 100, 1, 0, 0, z); });
    EXPECT_NE(bad.find("altitude correction of fix point "), std::string::npos)
        << bad;
    EXPECT_EQ(bad.find("Julian day of -2147483647"), std::string::npos) << bad;
  }
  const LanduseRecord low = make_record(2, {1, 120, 240, 366}, {1, 2, 4, 1}, {-0.001, 0, 0, 0});
  EXPECT_NO_THROW(low.lai_at_doy(diag_, 100, 1, 0, 0, 2400));  // day 1 shifted to -1
  // The root depth names the cell.
  const std::string context =
      expect_thrown(152, [&] { r.root_depth_at_doy(diag_, 100, 2, 3, 4, 3400); });
  EXPECT_NE(context.find("Coordinates: i=3, j=4\nLayer=2\nAltitude=3400m\nJulday=100\n"
                         "Landuse Code=9\nTStart=0"),
            std::string::npos)
      << context;
}

TEST_F(LanduseCourseTest, DynamicPhenologyStartsAtTheCellsStart) {
  // Fix point 2 is the start; fix point 3 lies 30 days after it.
  LanduseRecord r = make_record(3, {60, -1, 30, 300}, {1, 2, 5, 3});
  r.start_fixpoint = 2;
  double cell = -1;
  double* row[1] = {&cell};
  double** layer[2] = {nullptr, row};
  // Without the tables and without a start: the value of fix point 1 from
  // its day to the end of the year.
  for (int d : {61, 150, 365}) EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, d, 1, 0, 0, 400), 1.0) << d;
  r.attach_pheno_start(layer);
  for (int d : {61, 150, 365}) EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, d, 1, 0, 0, 400), 1.0) << d;
  cell = 100;
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 100, 1, 0, 0, 400), 1.0);
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 101, 1, 0, 0, 400), 2.0 + 3.0 / 30);
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 130, 1, 0, 0, 400), 5.0);
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 215, 1, 0, 0, 400), 4.0);
  // A start on 26 December: the fix point 30 days later stays on the
  // year's last day.
  cell = 360;
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 360, 1, 0, 0, 400), 1.0);
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 363, 1, 0, 0, 400), 2.0 + 3.0 * 3 / 6);
}

TEST_F(LanduseCourseTest, PerCellFixPointsNeverExtrapolate) {
  LanduseRecord r = make_record(6, {1, 100, 200, 366}, {1, 2, 6, 1});
  double q[5] = {0, 50, -1, -1, -1};
  double* cells[1] = {q};
  double** rows[1] = {cells};
  double*** layers[2] = {nullptr, rows};
  r.attach_start_times(layers, 4);
  // Fix point 2 not passed: the value of fix point 1, for any later day.
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 80, 1, 0, 0, 400), 1.0);
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 300, 1, 0, 0, 400), 1.0);
  q[2] = 150;
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 100, 1, 0, 0, 400), 1.5);
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 300, 1, 0, 0, 400), 2.0);
  q[3] = 200;
  q[4] = 250;
  EXPECT_DOUBLE_EQ(r.lai_at_doy(diag_, 300, 1, 0, 0, 400), 1.0);
  // Dynamic phenology 3 follows the forcing sum towards the threshold.
  LanduseRecord f = make_record(5, {1, 100, 366}, {1, 3, 1});
  f.ForcingThreshold = {0, 0, 80, 0};
  double sum = 60;
  double* sum_rows[1] = {&sum};
  double** sum_layers[2] = {nullptr, sum_rows};
  double fq[4] = {20, 1, -1, -1};
  double* fcells[1] = {fq};
  double** frows[1] = {fcells};
  double*** flayers[2] = {nullptr, frows};
  f.attach_start_times(flayers, 3);
  f.attach_forcing_sums(sum_layers);
  EXPECT_DOUBLE_EQ(f.lai_at_doy(diag_, 50, 1, 0, 0, 400), 1.0 * 20 / 60 + 3.0 * 40 / 60);
}

TEST_F(LanduseCourseTest, MonthlyResistancesStandOnThe15thAndRunLinearly) {
  std::vector<double> months = {0};
  for (int m = 1; m <= 12; ++m) months.push_back(10.0 * m * m);
  LanduseRecord r;
  r.method = 1;
  r.rsc = months;
  r.rsc[0] = r.rsc[12];
  r.rsc.push_back(r.rsc[1]);
  r.rs_evaporation = r.rsc;
  r.rs_interception.assign(14, 20);
  for (int m = 1; m <= 12; ++m) {
    EXPECT_DOUBLE_EQ(r.rsc_at(diag_, 15, m, 2023, 1, 0, 0, 400), months[m]) << m;
  }
  // From 15 January to 15 March, one straight piece per interval between two
  // 15ths: equal steps per day, across the turn of the month.
  for (int year : {2023, 2024}) {
    std::vector<double> values;
    for (int d = 15; d <= 31; ++d) values.push_back(r.rsc_at(diag_, d, 1, year, 1, 0, 0, 400));
    const int february = year == 2024 ? 29 : 28;
    for (int d = 1; d <= 15; ++d) values.push_back(r.rsc_at(diag_, d, 2, year, 1, 0, 0, 400));
    ASSERT_EQ(values.size(), 32u);
    for (std::size_t i = 1; i < values.size(); ++i) {
      EXPECT_NEAR(values[i] - values[i - 1], (months[2] - months[1]) / 31, 1e-9) << i;
    }
    std::vector<double> spring;
    for (int d = 15; d <= february; ++d) spring.push_back(r.rsc_at(diag_, d, 2, year, 1, 0, 0, 400));
    for (int d = 1; d <= 15; ++d) spring.push_back(r.rsc_at(diag_, d, 3, year, 1, 0, 0, 400));
    for (std::size_t i = 1; i < spring.size(); ++i) {
      EXPECT_NEAR(spring[i] - spring[i - 1], (months[3] - months[2]) / february, 1e-9) << year;
    }
  }
  // December to January across the turn of the year.
  EXPECT_DOUBLE_EQ(r.rsc_at(diag_, 1, 1, 2023, 1, 0, 0, 400), months[12] + (months[1] - months[12]) * 17 / 31);
  EXPECT_DOUBLE_EQ(r.rs_interception_at(diag_, 3, 7, 2023, 1, 0, 0, 400), 20);
  EXPECT_DOUBLE_EQ(r.rs_evaporation_at_doy(diag_, 46, 1, 0, 0, 400), months[2]);  // 15 February
  EXPECT_EQ(thrown_code([&] { r.rsc_at(diag_, 1, 13, 2023, 1, 0, 0, 400); }), 154);
}

TEST_F(LanduseCourseTest, VegetationPeriodDays) {
  LanduseRecord r = make_record(2, {1, 100, 200, 300}, {1, 2, 3, 4});
  // A key-value entry without the two fix-point numbers: no period.
  r.StartVegetationPeriodForBalance = 0;
  r.StopVegetationPeriodForBalance = 0;
  EXPECT_EQ(r.vegetation_start_at_doy(diag_, 100, 1, 0, 0, 400), 0);
  EXPECT_EQ(r.vegetation_stop_at_doy(diag_, 100, 1, 0, 0, 400), 0);
  r.StartVegetationPeriodForBalance = 2;
  r.StopVegetationPeriodForBalance = 4;
  const struct {
    int day;
    double start, stop;
  } cases[] = {{1, -1, -1}, {50, -1, -1}, {100, 100, -1}, {150, -1, -1},
               {200, 200, -1}, {300, -1, 300}, {350, -1, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(r.vegetation_start_at_doy(diag_, c.day, 1, 0, 0, 400), c.start) << c.day;
    EXPECT_EQ(r.vegetation_stop_at_doy(diag_, c.day, 1, 0, 0, 400), c.stop) << c.day;
  }
  // A period across the turn of the year.
  r.StartVegetationPeriodForBalance = 4;
  r.StopVegetationPeriodForBalance = 2;
  EXPECT_EQ(r.vegetation_start_at_doy(diag_, 300, 1, 0, 0, 400), 300);
  EXPECT_EQ(r.vegetation_start_at_doy(diag_, 200, 1, 0, 0, 400), -1);
  EXPECT_EQ(r.vegetation_stop_at_doy(diag_, 100, 1, 0, 0, 400), 100);
}

TEST_F(LanduseCourseTest, NFactorIgnoresElevationAndWraps) {
  LanduseRecord r = make_record(2, {30, 200}, {0.4, 0.8}, {0.05, 0.05});
  EXPECT_DOUBLE_EQ(r.n_factor_at_doy(diag_, 115), 0.6);
  EXPECT_DOUBLE_EQ(r.n_factor_at(diag_, 25, 4, 2021), 0.6);  // day 115
  // Between (200 - 366, 0.8) and (30, 0.4).
  EXPECT_DOUBLE_EQ(r.n_factor_at_doy(diag_, 298), (0.8 * 98 + 0.4 * 98) / 196);
}

TEST_F(LanduseCourseTest, ConcurrentQueriesAgreeWithSerialOnes) {
  const LanduseRecord r = make_record(2, {1, 60, 120, 180, 240, 300, 366}, {1, 2, 3, 5, 3, 2, 1},
                                      {0, 0.01, 0.02, 0.01, -0.01, 0.01, 0});
  std::vector<double> serial(366), parallel(366);
  for (int d = 1; d <= 366; ++d) serial[d - 1] = r.lai_at_doy(diag_, d, 1, 0, 0, 400 + 3 * d);
#pragma omp parallel for
  for (int d = 1; d <= 366; ++d) parallel[d - 1] = r.lai_at_doy(diag_, d, 1, 0, 0, 400 + 3 * d);
  EXPECT_EQ(serial, parallel);
}

}  // namespace
