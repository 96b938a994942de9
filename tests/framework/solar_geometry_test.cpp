/*
 * Checks sun angles, sunrise and sunset, and the split of a time step into light and dark, against
 * published values, closed forms and hand-worked cases. The angle and sunrise methods take the
 * date and place as arguments. daylight_fraction() instead works on the location, solar clock,
 * hour shift and step length set on the object beforehand, and the fraction getters are read after
 * it, so those tests follow the order set, compute, read. Two subclasses override virtual methods,
 * one to pin sunrise and sunset, the other to pin declination and equation of time, so that
 * results depending on them can be worked out by hand.
 */
#include "framework/solar_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace {

constexpr double kPi = SolarGeometry::kPi;
// Radians in one degree. sun_position() gives radians while sun_elevation() and
// solar_declination() give degrees, so results of the first are divided by this before a
// comparison in degrees.
constexpr double kDeg = kPi / 180.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Clock hour of solar noon at the reference meridian.
double solar_noon(const SolarGeometry& g, std::int64_t day, int month) {
  // The equation of time is in hours and is subtracted: on 1 February it is -13.6 / 60, so noon
  // falls at 12 + 0.227 = 12.227, about 12:13.6. At any other longitude noon shifts by a further
  // hour per 15 degrees.
  return 12.0 - g.equation_of_time(day, month);
}

// ---------------------------------------------------------------------------
// Declination and equation of time

// Cooper's declination formula (P. I. Cooper, Solar Energy 12, 1969, 333-346;
// also Duffie and Beckman, Solar Engineering of Thermal Processes, eq. 1.6.1a):
// 23.45 sin(360 (284 + n) / 365) degrees on day n of the year.
double cooper_declination(int n) {
  // On day 1 the angle is 360 * 285 / 365 = 281.1 degrees, which gives -23.01 degrees, against
  // -22.98 from the cosine fit.
  return 23.45 * std::sin(2.0 * std::numbers::pi * (284.0 + n) / 365.0);
}

TEST(SolarDeclination, CosineFitOfTheDayOfTheYear) {
  SolarGeometry g;
  EXPECT_NEAR(g.solar_declination(1, 1), -22.98, 0.005);
  // The numerator is the day of the year plus 10: 11 for 1 January, 70 for day 60.
  EXPECT_DOUBLE_EQ(g.solar_declination(1, 1), -23.4 * std::cos(11.0 / 58.09155423));
  // 1 March is day 60, 29 February shares it.
  EXPECT_DOUBLE_EQ(g.solar_declination(1, 3), -23.4 * std::cos(70.0 / 58.09155423));
  // 29 February is a valid date although the year has 365 days: 31 + 29 = 60, the number 1 March
  // has as well.
  EXPECT_DOUBLE_EQ(g.solar_declination(29, 2), g.solar_declination(1, 3));
}

TEST(SolarDeclination, AgreesWithCoopersFormulaAllYear) {
  SolarGeometry g;
  int n = 0;
  for (int month = 1; month <= 12; ++month) {
    // The month table is indexed from 1. The final count of 365 shows that it holds no leap day,
    // so this loop does not reach 29 February.
    for (int day = 1; day <= SolarGeometry::kSolarDaysPerMonth[month]; ++day) {
      ++n;
      SCOPED_TRACE(testing::Message() << day << "." << month << " (day " << n << ")");
      // The two formulas differ in amplitude (23.4 against 23.45) and in shape, so they agree only
      // to about a tenth of a degree; a wrong day count or a shifted month would soon exceed that.
      EXPECT_NEAR(g.solar_declination(day, month), cooper_declination(n), 0.12);
    }
  }
  EXPECT_EQ(n, 365);
}

TEST(SolarEquationOfTime, LinearBetweenTheFirstDaysOfTheMonths) {
  SolarGeometry g;
  // The monthly values are in minutes; the division by 60 gives the hours that the method returns.
  EXPECT_DOUBLE_EQ(g.equation_of_time(1, 2), -13.6 / 60.0);
  EXPECT_DOUBLE_EQ(g.equation_of_time(29, 2), -12.6 / 60.0);  // = 1 March
  EXPECT_DOUBLE_EQ(g.equation_of_time(1, 3), -12.6 / 60.0);
  // On the 16th, 15 of January's 31 days have passed, so the February value weighs 15/31 and the
  // January value 16/31: (-51.2 - 204) / 31 = -8.23 minutes.
  EXPECT_DOUBLE_EQ(g.equation_of_time(16, 1), (-3.2 * 16 / 31 - 13.6 * 15 / 31) / 60.0);
  // December runs towards the following January (entry 13).
  EXPECT_DOUBLE_EQ(g.equation_of_time(31, 12), (11.3 * 1 / 31 - 3.2 * 30 / 31) / 60.0);
}

// FAO Irrigation and Drainage Paper 56, Examples 8 and 9: 20 degrees south,
// 3 September (day 246): declination 0.120 rad, sunset hour angle 1.527 rad,
// day length 11.7 h.
TEST(SolarReference, Fao56DayLengthAtTwentySouth) {
  SolarGeometry g(-20.0, 0.0, 0.0);
  EXPECT_NEAR(g.solar_declination(3, 9) * kDeg, 0.120, 0.005);

  double sunrise = 0.0, sunset = 0.0;
  // The method hands back clock hours through its two reference arguments, and the place is passed
  // in again rather than taken from the constructor.
  g.sunrise_sunset(3, 9, sunrise, sunset, -20.0, 0.0);
  const double day_length = sunset - sunrise;
  EXPECT_NEAR(day_length, 11.7, 0.05);
  // Half the day length turned into an angle, 12 hours being pi. The tolerance of 0.005 rad is
  // about 0.04 h of day length, a little tighter than the check before.
  EXPECT_NEAR(day_length / 2.0 * kPi / 12.0, 1.527, 0.005);
  EXPECT_NEAR(sunrise + sunset, 24.0 - 2.0 * g.equation_of_time(3, 9), 1e-9);  // symmetric about noon

  // A daily step ending at midnight holds the whole day.
  g.set_solar_clock(3, 9, 24);
  g.set_time_step(1440.0);
  // The return value is a flag for a dark step, 1 for dark and 0 otherwise, not a fraction. The
  // fractions are read from the getters after this call.
  EXPECT_EQ(g.daylight_fraction(), 0);
  EXPECT_NEAR(g.day_fraction(), day_length / 24.0, 1e-9);
}

// NREL Solar Position Algorithm reference case (Reda and Andreas 2004):
// 17 October 2003, 12:30:30 local time, UTC-7: zenith 50.11, azimuth 194.34
// degrees. The cosine declination and the tabulated equation of time are
// coarser, hence the tolerance of a degree.
TEST(SolarReference, NrelSpaCaseGolden) {
  const double latitude = 39.742476;
  const double longitude = -105.1786;
  SolarGeometry g(latitude, longitude, -105.0);
  // 30 minutes and 30 seconds are 30.5 minutes, so the hour is 12.5083.
  const double hour = 12.0 + 30.5 / 60.0;

  double azimuth = 0.0, elevation = 0.0;
  const double returned = g.sun_position(17, 10, azimuth, elevation, latitude, longitude, hour);
  // The return value repeats the azimuth output, hence the exact comparison.
  EXPECT_EQ(returned, azimuth);
  // The reference gives the zenith angle, which is 90 degrees minus the elevation. Azimuth counts
  // clockwise from north, so 194 degrees, just past south, fits a time shortly after noon.
  EXPECT_NEAR(90.0 - elevation / kDeg, 50.11, 1.0);
  EXPECT_NEAR(azimuth / kDeg, 194.34, 1.0);
  EXPECT_NEAR(90.0 - g.sun_elevation(17, 10, latitude, longitude, hour), 50.11, 1.0);
}

// ---------------------------------------------------------------------------
// Elevation and azimuth

TEST(SolarElevation, SunBelowTheHorizonIsNegative) {
  SolarGeometry g;
  const double delta = g.solar_declination(1, 4);
  // At solar midnight the sun lies 90 - (latitude + declination) below the
  // horizon.
  const double latitude = 60.0 - delta;
  // With this latitude, latitude plus declination is 60, so the sun must stand 90 - 60 = 30
  // degrees below the horizon, whatever the declination of the day.
  const double midnight = 24.0 - g.equation_of_time(1, 4);
  EXPECT_NEAR(g.sun_elevation(1, 4, latitude, 0.0, midnight), -30.0, 1e-6);

  double azimuth = 0.0, elevation = 0.0;
  // The sun moves 15 degrees an hour, so stopping 1e-9 h short of midnight changes the elevation
  // by at most 1.5e-8 degrees, far inside the tolerance.
  g.sun_position(1, 4, azimuth, elevation, latitude, 0.0, midnight - 1e-9);
  EXPECT_NEAR(elevation / kDeg, -30.0, 1e-5);
  // At noon the same place has the sun 90 - |latitude - declination| up.
  EXPECT_NEAR(g.sun_elevation(1, 4, latitude, 0.0, solar_noon(g, 1, 4)),
              90.0 - std::fabs(latitude - delta), 1e-6);
}

// On the December solstice the declination is minus the obliquity of the
// ecliptic, 23.44 degrees (Astronomical Almanac), so at 80 degrees north the
// noon sun stands 90 - 80 - 23.44 = -13.44 degrees below the horizon.
TEST(SolarElevation, PolarNightNoonOnTheWinterSolstice) {
  SolarGeometry g;
  const double noon = solar_noon(g, 21, 12);
  // The cosine fit gives -23.4 on 21 December (day 355, numerator 365, one full turn), hence an
  // elevation of -13.40. The tolerance of 0.05 has to cover this gap of 0.04 to the almanac value.
  EXPECT_NEAR(g.sun_elevation(21, 12, 80.0, 0.0, noon), -13.44, 0.05);
  double azimuth = 0.0, elevation = 0.0;
  g.sun_position(21, 12, azimuth, elevation, 80.0, 0.0, noon);
  EXPECT_NEAR(elevation / kDeg, -13.44, 0.05);
}

// Elevation can be had from two methods, which must not drift apart: 4 latitudes, 3 months and 16
// hours from 0.5 to 23.0 are compared, with the sun above and below the horizon.
TEST(SolarElevation, AgreesWithThePositionDayAndNight) {
  SolarGeometry g;
  for (double latitude : {80.0, 47.0, 0.0, -33.0}) {
    for (int month : {3, 6, 12}) {
      for (double hour = 0.5; hour < 24.0; hour += 1.5) {
        SCOPED_TRACE(testing::Message() << latitude << " month " << month << " hour " << hour);
        double azimuth = 0.0, elevation = 0.0;
        g.sun_position(10, month, azimuth, elevation, latitude, 12.0, hour);
        EXPECT_NEAR(g.sun_elevation(10, month, latitude, 12.0, hour), elevation / kDeg, 1e-6);
      }
    }
  }
}

TEST(SolarPosition, NoonSunIsSouthOrNorthByHemisphere) {
  SolarGeometry g;
  const std::int64_t day = 21;
  const int month = 6;
  const double delta = g.solar_declination(day, month);
  // The case at latitude 10 relies on this: the noon sun is due north only where the declination
  // exceeds the latitude.
  ASSERT_GT(delta, 23.0);
  struct Case {
    double latitude;
    bool north;  // sun due north at noon
  };
  // With a declination near 23.4 the noon elevations are about 63.4, 31.6, 76.6 and -13.4 degrees.
  // In the last case the sun is below the horizon, yet its azimuth must still point north.
  const std::vector<Case> cases = {{50.0, false}, {-35.0, true}, {10.0, true}, {-80.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latitude);
    double azimuth = 0.0, elevation = 0.0;
    g.sun_position(day, month, azimuth, elevation, c.latitude, 0.0, solar_noon(g, day, month));
    // North may come out as an angle just above 0 or just below 2 pi. The cosine is 1 for both, so
    // it is compared instead of the angle.
    EXPECT_NEAR(std::cos(azimuth), c.north ? 1.0 : -1.0, 1e-6);
    EXPECT_NEAR(elevation / kDeg, 90.0 - std::fabs(c.latitude - delta), 1e-5);
  }
}

TEST(SolarPosition, MorningEastAfternoonWestInBothHemispheres) {
  SolarGeometry g;
  for (double latitude : {47.0, -33.0}) {
    for (int month : {3, 6, 12}) {
      SCOPED_TRACE(testing::Message() << latitude << " month " << month);
      const double noon = solar_noon(g, 15, month);
      double morning = 0.0, afternoon = 0.0, e = 0.0;
      g.sun_position(15, month, morning, e, latitude, 0.0, noon - 3.0);
      g.sun_position(15, month, afternoon, e, latitude, 0.0, noon + 3.0);
      // Azimuth runs clockwise from north over 0 to 2 pi, so the eastern half is (0, pi) and the
      // western half (pi, 2 pi), in the southern hemisphere too.
      EXPECT_GT(morning, 0.0);
      EXPECT_LT(morning, kPi);
      EXPECT_GT(afternoon, kPi);
      EXPECT_LT(afternoon, 2.0 * kPi);
      EXPECT_NEAR(morning + afternoon, 2.0 * 3.14159265359, 1e-6);  // mirror about noon
    }
  }
}

// ---------------------------------------------------------------------------
// Incidence

TEST(SolarIncidence, FlatPlaneSeesTheZenithAngleForAnyAspect) {
  // The arguments are plane aspect, plane slope, sun azimuth and sun zenith angle, in radians.
  // With slope 0 the aspect has no meaning and must drop out of the result.
  SolarGeometry g;
  for (double aspect : {0.0, 1.0, kPi, 4.5, 2.0 * kPi}) {
    for (double zenith : {0.0, 0.3, 1.2, 1.5}) {
      EXPECT_NEAR(g.incidence_cosine(aspect, 0.0, 2.2, zenith), std::cos(zenith), 1e-12);
    }
  }
}

TEST(SolarIncidence, PlaneFacingTheSunAndFacingAway) {
  SolarGeometry g;
  // A plane whose normal points at the sun receives it head on.
  EXPECT_NEAR(g.incidence_cosine(2.5, 0.7, 2.5, 0.7), 1.0, 1e-12);
  // Tilted away from the sun by its slope: the angle adds up.
  EXPECT_NEAR(g.incidence_cosine(2.5 + kPi, 0.3, 2.5, 0.7), std::cos(1.0), 1e-9);
}

// ---------------------------------------------------------------------------
// Sunrise and sunset

TEST(SolarSunriseSunset, EquatorRisesAtSixSolarTime) {
  SolarGeometry g(0.0, 0.0, 0.0);
  double sunrise = 0.0, sunset = 0.0;
  const double eot = g.equation_of_time(10, 5);
  // At latitude 0 the day lasts 12 hours at any declination, so the date enters only through the
  // equation of time.
  g.sunrise_sunset(10, 5, sunrise, sunset, 0.0, 0.0);
  EXPECT_DOUBLE_EQ(sunrise, 6.0 - eot);
  EXPECT_DOUBLE_EQ(sunset, 18.0 - eot);
  // 7.5 degrees east of the reference meridian the sun rises half an hour
  // earlier on the clock.
  g.sunrise_sunset(10, 5, sunrise, sunset, 0.0, 7.5);
  EXPECT_NEAR(sunrise, 5.5 - eot, 1e-12);
  EXPECT_NEAR(sunset, 17.5 - eot, 1e-12);
}

TEST(SolarSunriseSunset, PolarDayAndNightInBothHemispheres) {
  SolarGeometry g;
  using Regime = SolarGeometry::DaylightRegime;
  struct Case {
    double latitude;
    int month;
    Regime regime;
  };
  // The declination on these dates is about 23.4 degrees either way, which puts the polar circles
  // near 66.6: latitude 80 lies beyond them and 45 well inside.
  const std::vector<Case> cases = {{80.0, 6, Regime::kPolarDay},
                                   {80.0, 12, Regime::kPolarNight},
                                   {-80.0, 6, Regime::kPolarNight},
                                   {-80.0, 12, Regime::kPolarDay},
                                   {45.0, 6, Regime::kRisesAndSets},
                                   {-45.0, 12, Regime::kRisesAndSets}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.latitude << " month " << c.month);
    EXPECT_EQ(g.daylight_regime(21, c.month, c.latitude), c.regime);
    double sunrise = 0.0, sunset = 0.0;
    g.sunrise_sunset(21, c.month, sunrise, sunset, c.latitude, 0.0);
    if (c.regime == Regime::kRisesAndSets) {
      EXPECT_LT(sunrise, sunset);
    } else {
      // Without a sunrise or sunset the pair is 24 and 0, a sunrise later than the sunset. It is
      // the same for polar day and polar night, so only daylight_regime() tells the two apart.
      EXPECT_EQ(sunrise, 24.0);
      EXPECT_EQ(sunset, 0.0);
    }
  }
}

// ---------------------------------------------------------------------------
// Daylight fraction

TEST(SolarDaylightFraction, PolarDayIsLightAndPolarNightIsDark) {
  struct Case {
    double latitude;
    int month;
    std::int64_t hour;  // end of an hourly step; 0 reaches back over midnight
    bool dark;
  };
  const std::vector<Case> cases = {{80.0, 6, 12, false},  {80.0, 6, 0, false},
                                   {-80.0, 12, 0, false}, {80.0, 12, 12, true},
                                   {-80.0, 6, 12, true},  {-80.0, 6, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.latitude << " month " << c.month << " hour " << c.hour);
    SolarGeometry g(c.latitude, 0.0, 0.0);
    g.set_time_step(60.0);
    g.set_solar_clock(21, c.month, c.hour);
    EXPECT_EQ(g.daylight_fraction(), c.dark ? 1 : 0);
    EXPECT_EQ(g.day_fraction(), c.dark ? 0.0 : 1.0);
    EXPECT_EQ(g.night_fraction(), c.dark ? 1.0 : 0.0);
    EXPECT_EQ(g.night_before_sunrise(), 0.0);
    // A step of polar night has no sunrise in it, so all of its darkness is booked as night after
    // sunset.
    EXPECT_EQ(g.night_after_sunset(), c.dark ? 1.0 : 0.0);
    EXPECT_EQ(g.sunrise(), 0.0);
    EXPECT_EQ(g.sunset(), 0.0);
  }
}

// Sunrise and sunset fixed on the clock, so that each case shows the split of
// the step directly. Latitude 0 keeps the sun rising and setting.
class FixedSun : public SolarGeometry {
 public:
  FixedSun(double sunrise, double sunset) : rise_(sunrise), set_(sunset) {}
  // Replaces the computed hours for whatever calls the virtual method, ignoring date and place.
  // The hours may lie outside 0 to 24, as some cases below need.
  void sunrise_sunset(std::int64_t, int, double& sunrise, double& sunset, double,
                      double) const override {
    sunrise = rise_;
    sunset = set_;
  }

 private:
  double rise_;
  double set_;
};

TEST(SolarDaylightFraction, SplitOfTheStepAroundSunriseAndSunset) {
  struct Case {
    const char* what;
    double sunrise, sunset;  // clock hours as sunrise_sunset gives them
    double step_minutes;
    std::int64_t hour;
    double hour_shift;
    // before and after are hours, night and day are fractions of the step. Darkness that ends with
    // a sunrise inside the step counts as before, darkness that lasts to the end of the step as
    // after.
    double before, after, night, day;
    int dark;
  };
  // In the daily step ending at noon, the dark hours from 18 to 6 end with a sunrise, so before is
  // 12 and night 12 / 24. The two-day step looks at 3:00 to 3:00 only: 3 hours before sunrise, 9
  // after sunset. A night share of 0.98 is rounded up to a dark step although before stays 0.98,
  // while a day share of 0.98 is left as it is.
  const std::vector<Case> cases = {
      {"hourly step ending 7:00, sunrise 6:30", 6.5, 18.0, 60, 7, 0.0, 0.5, 0.0, 0.5, 0.5, 0},
      {"same step reached through the hour shift", 6.5, 18.0, 60, 6, 1.0, 0.5, 0.0, 0.5, 0.5, 0},
      {"step entirely before sunrise", 6.5, 18.0, 60, 5, 0.0, 0.0, 1.0, 1.0, 0.0, 1},
      {"step in daylight", 6.5, 18.0, 60, 12, 0.0, 0.0, 0.0, 0.0, 1.0, 0},
      {"step holding sunset", 6.5, 18.25, 60, 19, 0.0, 0.0, 0.75, 0.75, 0.25, 0},
      {"step over midnight", 6.5, 18.0, 60, 0, 0.0, 0.0, 1.0, 1.0, 0.0, 1},
      {"sunrise 1.2 minutes into the step", 6.02, 18.0, 60, 7, 0.0, 0.02, 0.0, 0.02, 0.98, 0},
      {"night of 0.98 counts as a dark step", 6.98, 18.0, 60, 7, 0.0, 0.98, 0.0, 1.0, 0.0, 1},
      {"daily step ending at midnight", 6.0, 18.0, 1440, 24, 0.0, 6.0, 6.0, 0.5, 0.5, 0},
      {"daily step ending at noon", 6.0, 18.0, 1440, 12, 0.0, 12.0, 0.0, 0.5, 0.5, 0},
      {"daily step ending at sunset", 6.0, 18.0, 1440, 18, 0.0, 12.0, 0.0, 0.5, 0.5, 0},
      {"two-day step: the last 24 hours count", 6.0, 18.0, 2880, 3, 0.0, 3.0, 9.0, 0.5, 0.5, 0},
      {"sunset after midnight, then sunrise", 2.0, 24.5, 180, 3, 0.0, 1.5, 0.0, 0.5, 0.5, 0},
      {"sunrise before midnight on the clock", -0.25, 11.0, 60, 0, 0.0, 0.75, 0.0, 0.75, 0.25, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixedSun g(c.sunrise, c.sunset);
    g.set_time_step(c.step_minutes);
    // The shift is added to the clock hour: hour 6 with a shift of 1 gives the same step as hour
    // 7.
    g.set_hour_shift(c.hour_shift);
    g.set_solar_clock(15, 3, c.hour);
    EXPECT_EQ(g.daylight_fraction(), c.dark);
    EXPECT_NEAR(g.night_before_sunrise(), c.before, 1e-9);
    EXPECT_NEAR(g.night_after_sunset(), c.after, 1e-9);
    EXPECT_NEAR(g.night_fraction(), c.night, 1e-9);
    EXPECT_NEAR(g.day_fraction(), c.day, 1e-9);
    // Hours outside the day must be wrapped by the getters: the sunrise of -0.25 has to land in
    // the range, and the sunset of 24.5 reads 0.5.
    EXPECT_GE(g.sunrise(), 0.0);
    EXPECT_LT(g.sunrise(), 24.0);
    EXPECT_NEAR(g.sunset(), std::fmod(c.sunset + 24.0, 24.0), 1e-12);
  }
}

// ---------------------------------------------------------------------------
// Overrides and bad input

TEST(SolarGeometryVirtuals, OverriddenDeclinationReachesEveryOperation) {
  class Equinox : public SolarGeometry {
   public:
    double solar_declination(std::int64_t, int) const override { return 0.0; }
    double equation_of_time(std::int64_t, int) const override { return 0.0; }
  };
  // With declination and equation of time at 0, day and night are equal at latitude 60 even on 21
  // June, and the noon elevation is 90 - 60 = 30. A method that bypassed the overrides would show
  // the long summer day.
  Equinox g;
  double sunrise = 0.0, sunset = 0.0;
  g.sunrise_sunset(21, 6, sunrise, sunset, 60.0, 0.0);
  EXPECT_NEAR(sunrise, 6.0, 1e-9);
  EXPECT_NEAR(sunset, 18.0, 1e-9);
  EXPECT_NEAR(g.sun_elevation(21, 6, 60.0, 0.0, 12.0), 30.0, 1e-9);
  // Latitude 89 would be in polar night on 21 December with the built-in declination.
  EXPECT_EQ(g.daylight_regime(21, 12, 89.0), SolarGeometry::DaylightRegime::kRisesAndSets);
}

TEST(SolarGeometryErrors, BadDateOrStepIsRejected) {
  SolarGeometry g(45.0, 10.0, 15.0);
  double a = 0.0, b = 0.0;
  // Month 13 must be refused even though the equation of time has an entry 13 for interpolating
  // December.
  for (auto [day, month] : std::vector<std::pair<std::int64_t, int>>{
           {1, 0}, {1, 13}, {1, -1}, {0, 5}, {32, 5}, {-3, 5}}) {
    SCOPED_TRACE(testing::Message() << day << "." << month);
    EXPECT_THROW(g.solar_declination(day, month), std::invalid_argument);
    EXPECT_THROW(g.equation_of_time(day, month), std::invalid_argument);
    EXPECT_THROW(g.sun_elevation(day, month, 45.0, 10.0, 12.0), std::invalid_argument);
    EXPECT_THROW(g.sun_position(day, month, a, b, 45.0, 10.0, 12.0), std::invalid_argument);
    EXPECT_THROW(g.sunrise_sunset(day, month, a, b, 45.0, 10.0), std::invalid_argument);
    // The setter accepts the bad date; it is daylight_fraction() that checks it.
    g.set_solar_clock(day, month, 12);
    EXPECT_THROW(g.daylight_fraction(), std::invalid_argument);
  }

  // A valid date again, so that only the step length can cause the exceptions below.
  g.set_solar_clock(1, 5, 12);
  // NaN compares false with everything, so a plain test for a step of 0 or less would let it
  // through.
  for (double step : {0.0, -60.0, kNaN}) {
    g.set_time_step(step);
    EXPECT_THROW(g.daylight_fraction(), std::invalid_argument);
  }
}

TEST(SolarGeometryErrors, PlaceThatIsNotANumberIsRejected) {
  SolarGeometry g;
  // Date and step are valid, and the second location has a good latitude, so each throw comes from
  // one coordinate alone.
  g.set_solar_clock(1, 5, 12);
  g.set_time_step(60.0);
  g.set_location(kNaN, 0.0, 0.0);
  EXPECT_THROW(g.daylight_fraction(), std::invalid_argument);
  g.set_location(45.0, kNaN, 0.0);
  EXPECT_THROW(g.daylight_fraction(), std::invalid_argument);
}

}  // namespace
