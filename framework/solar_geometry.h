// Solar geometry shared by every submodel: the sun's declination, the
// equation of time, the sun's elevation and azimuth for a place and time, the
// cosine of the angle of incidence on an inclined plane, sunrise and sunset,
// and the part of the current time step that lies in daylight.
//
// The submodel base derives from this class (or holds it) and keeps its
// members in step: the place (latitude, longitude and reference meridian in
// degrees, east positive, from the set-up's "[coordinates]" section), the
// current day, month and hour, the hour shift (minutes from the hour stamp to
// the step end, in hours) and the module's time step in minutes.
//
// Times are hours of the clock day of the reference meridian. Angles are in
// degrees where the operation says so and in radians otherwise. Every
// operation reaches the declination and the equation of time through the
// virtual calls, so a submodel that overrides those two changes all others.
//
// Declination: a cosine fit of the day of the year (amplitude 23.4 degrees,
// minimum ten days before the turn of the year). Equation of time: linear
// between tabulated values on the first day of each month. The sun keeps a
// calendar of its own with a 28-day February in every year, so a date gives
// the same declination and equation of time whatever the year (1 March is
// day 60 also in leap years, and 29 February takes the values of 1 March);
// the month lengths of the model calendar do not reach it. Reference:
// R. G. Allen et al., FAO Irrigation and Drainage Paper 56 (1998), ch. 3, for
// the sunset hour angle and the day length.
#pragma once

#include <array>
#include <cstdint>

#include "framework/time_stamp.h"

class SolarGeometry {
 public:
  // The system's value of pi (ten significant digits): every angle
  // conversion of this class uses it.
  static constexpr double kPi = 3.141592653;
  static constexpr double kDegreesPerRadian = 57.29577952383886;  // 180 / kPi

  // Equation of time in minutes on the first day of month m (1 = January,
  // 13 = the following January, 0 = the December before).
  static constexpr std::array<double, 14> kEquationOfTimeTable = {
      11.3, -3.2, -13.6, -12.6, -4.2, 2.8, 2.5, -3.5, -6.3, -0.3, 10.0, 16.4, 11.3, -3.2};

  // The sun's calendar: days per month in elements 1 to 12 (element 0
  // unused), February 28 in every year.
  static constexpr std::array<int, 13> kSolarDaysPerMonth = {0,  31, 28, 31, 30, 31, 30,
                                                             31, 31, 30, 31, 30, 31};

  // Where tan(latitude) * tan(declination) lies outside [-1, 1] the sun does
  // not cross the horizon that day.
  enum class DaylightRegime { kRisesAndSets, kPolarDay, kPolarNight, kUndefined };

  SolarGeometry() = default;
  SolarGeometry(double latitude, double longitude, double reference_meridian);
  virtual ~SolarGeometry() = default;

  SolarGeometry(const SolarGeometry&) = default;
  SolarGeometry& operator=(const SolarGeometry&) = default;

  // Declination in degrees for day and month (day of the year counted with
  // the sun's calendar). Throws std::invalid_argument for a month outside
  // 1..12 or a day outside 1..31.
  virtual double solar_declination(std::int64_t day, int month) const;

  // Equation of time in hours (solar time minus mean time). Same argument
  // checks as solar_declination.
  virtual double equation_of_time(std::int64_t day, int month) const;

  // Elevation of the sun above the horizon in degrees, negative below it, so
  // that 90 minus the result is the zenith angle by day and by night.
  virtual double sun_elevation(std::int64_t day, int month, double latitude, double longitude,
                               double hour) const;

  // Azimuth in radians, clockwise from north (morning 0..pi, afternoon
  // pi..2 pi), returned and stored in `azimuth`; elevation in radians
  // (negative below the horizon) stored in `elevation`.
  virtual double sun_position(std::int64_t day, int month, double& azimuth, double& elevation,
                              double latitude, double longitude, double hour) const;

  // Cosine of the angle between the sun and the normal of a plane with the
  // given aspect and slope (all radians).
  virtual double incidence_cosine(double aspect, double slope, double sun_azimuth,
                                  double sun_zenith) const;

  // Sunrise and sunset as clock hours. Where the sun does not cross the
  // horizon (polar day or polar night) sunrise is 24 and sunset 0.
  virtual void sunrise_sunset(std::int64_t day, int month, double& sunrise, double& sunset,
                              double latitude, double longitude) const;

  // Splits the current step into daylight and night, stores the results in
  // the members below and returns the dark-step flag (1 when the step is
  // practically dark). Throws std::invalid_argument for a time step that is
  // not positive or a place or time that gives no finite sunrise.
  virtual int daylight_fraction();

  // Whether the sun rises and sets on that day at that latitude (degrees).
  DaylightRegime daylight_regime(std::int64_t day, int month, double latitude) const;

  // Set-up of the members used by the operations.
  void set_location(double latitude, double longitude, double reference_meridian);
  void set_solar_clock(std::int64_t day, int month, std::int64_t hour);
  void set_hour_shift(double hours) { hour_shift_ = hours; }
  void set_time_step(double minutes) { time_step_ = minutes; }

  double latitude() const { return latitude_; }
  double longitude() const { return longitude_; }
  double reference_meridian() const { return reference_meridian_; }

  // Results of daylight_fraction: hours of the clock wrapped into [0, 24),
  // parts of the step in hours, fractions of the step, and the flag.
  double sunrise() const { return sunrise_; }
  double sunset() const { return sunset_; }
  double night_before_sunrise() const { return night_before_sunrise_; }
  double night_after_sunset() const { return night_after_sunset_; }
  double night_fraction() const { return night_fraction_; }
  double day_fraction() const { return day_fraction_; }
  int dark_step() const { return dark_step_; }

 private:
  // Day of the year and the checked month index.
  std::int64_t day_of_year(std::int64_t day, int month) const;

  double latitude_ = 0.0;
  double longitude_ = 0.0;
  double reference_meridian_ = 0.0;
  time_stamp clock_{0, 0, 1, 1, 0};  // day, month and hour of the current step
  double hour_shift_ = 0.0;
  double time_step_ = 1440.0;

  double sunrise_ = 0.0;
  double sunset_ = 0.0;
  double night_before_sunrise_ = 0.0;
  double night_after_sunset_ = 0.0;
  double night_fraction_ = 0.0;
  double day_fraction_ = 0.0;
  int dark_step_ = 0;
};
