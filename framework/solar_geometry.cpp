#include "framework/solar_geometry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

constexpr double kRadiansPerDegree = SolarGeometry::kPi / 180.0;

// Days of a year per full turn of the declination's cosine: 365 / (2 pi).
constexpr double kDaysPerRadian = 58.09155423;

// Azimuth of a sun due south, and the full turn, as the azimuth uses them.
constexpr double kAzimuthSouth = 3.14159265359;
constexpr double kFullTurn = 6.28318530718;

// tan(latitude) * tan(declination), both in degrees, in the form that keeps
// the sign of each factor.
double horizon_product(double latitude, double declination) {
  const double phi = latitude * kRadiansPerDegree;
  const double delta = declination * kRadiansPerDegree;
  return std::sin(phi) / std::cos(phi) * std::sin(delta) / std::cos(delta);
}

// Hours of daylight within [from, to] when the sun is up from `rise` for
// `day_length` hours every 24 hours.
double daylight_hours(double from, double to, double rise, double day_length) {
  double total = 0.0;
  const auto first = static_cast<std::int64_t>(std::floor((from - rise - day_length) / 24.0));
  const auto last = static_cast<std::int64_t>(std::ceil((to - rise) / 24.0));
  for (std::int64_t k = first; k <= last; ++k) {
    const double lo = std::max(from, rise + 24.0 * static_cast<double>(k));
    const double hi = std::min(to, rise + day_length + 24.0 * static_cast<double>(k));
    if (hi > lo) total += hi - lo;
  }
  return total;
}

}  // namespace

SolarGeometry::SolarGeometry(double latitude, double longitude, double reference_meridian)
    : latitude_(latitude), longitude_(longitude), reference_meridian_(reference_meridian) {}

void SolarGeometry::set_location(double latitude, double longitude, double reference_meridian) {
  latitude_ = latitude;
  longitude_ = longitude;
  reference_meridian_ = reference_meridian;
}

void SolarGeometry::set_solar_clock(std::int64_t day, int month, std::int64_t hour) {
  clock_.day = day;
  clock_.month = month;
  clock_.hour = hour;
}

std::int64_t SolarGeometry::day_of_year(std::int64_t day, int month) const {
  if (month < 1 || month > 12) {
    throw std::invalid_argument("solar geometry: month " + std::to_string(month) +
                                " outside 1 to 12");
  }
  if (day < 1 || day > 31) {
    throw std::invalid_argument("solar geometry: day " + std::to_string(day) +
                                " outside 1 to 31");
  }
  std::int64_t n = day;
  for (int m = 1; m < month; ++m) n += kSolarDaysPerMonth[m];
  return n;
}

double SolarGeometry::solar_declination(std::int64_t day, int month) const {
  const auto n = static_cast<double>(day_of_year(day, month));
  return -23.4 * std::cos((n + 10.0) / kDaysPerRadian);
}

double SolarGeometry::equation_of_time(std::int64_t day, int month) const {
  day_of_year(day, month);  // checks day and month
  const double days = kSolarDaysPerMonth[month];
  const auto d = static_cast<double>(day);
  return (kEquationOfTimeTable[month] * (days - d + 1.0) / days +
          kEquationOfTimeTable[month + 1] * (d - 1.0) / days) /
         60.0;
}

double SolarGeometry::sun_elevation(std::int64_t day, int month, double latitude,
                                    double longitude, double hour) const {
  const double eot = equation_of_time(day, month);
  const double delta = solar_declination(day, month) * kPi / 180.0;
  const double phi = latitude * kPi / 180.0;
  const double solar_time = hour - (reference_meridian_ - longitude) / 15.0 + eot;
  const double hour_angle = (12.0 - solar_time) * 15.0 / 180.0 * kPi;
  const double s =
      std::sin(phi) * std::sin(delta) + std::cos(phi) * std::cos(delta) * std::cos(hour_angle);
  const double zenith = std::acos(std::clamp(s, -1.0, 1.0)) * 180.0 / kPi;
  return 90.0 - zenith;
}

double SolarGeometry::sun_position(std::int64_t day, int month, double& azimuth,
                                   double& elevation, double latitude, double longitude,
                                   double hour) const {
  const double phi = std::fmod(latitude, 360.0) * kPi / 180.0;
  const double lambda = std::fmod(longitude, 360.0);
  const double eot = equation_of_time(day, month);
  const double delta = solar_declination(day, month) * kPi / 180.0;

  const double solar_time =
      std::fmod(hour - (reference_meridian_ - lambda) / 15.0 + eot + 24.0, 24.0);
  const double hour_angle = (12.0 - solar_time) / 12.0 * kPi;

  const double s =
      std::cos(phi) * std::cos(delta) * std::cos(hour_angle) + std::sin(phi) * std::sin(delta);
  const double w =
      std::sin(delta) * std::cos(phi) - std::sin(phi) * std::cos(delta) * std::cos(hour_angle);
  const double c = std::sqrt(std::max(0.0, 1.0 - s * s));

  elevation = kPi / 2.0 - std::acos(std::clamp(s, -1.0, 1.0));

  // q is the cosine of the azimuth. Rounding can push it past +-1 when the
  // sun stands due north or south: clamping keeps the direction (0 north,
  // pi south). With the sun in the zenith q is 0/0 and the azimuth is
  // undefined; south is taken then.
  const double q = w / c;
  azimuth = std::isnan(q) ? kAzimuthSouth : std::acos(std::clamp(q, -1.0, 1.0));
  if (solar_time > 12.0) azimuth = kFullTurn - azimuth;
  return azimuth;
}

double SolarGeometry::incidence_cosine(double aspect, double slope, double sun_azimuth,
                                       double sun_zenith) const {
  return std::cos(slope) * std::cos(sun_zenith) +
         std::sin(slope) * std::sin(sun_zenith) * std::cos(sun_azimuth - aspect);
}

SolarGeometry::DaylightRegime SolarGeometry::daylight_regime(std::int64_t day, int month,
                                                             double latitude) const {
  const double x = horizon_product(std::fmod(latitude, 360.0), solar_declination(day, month));
  if (std::isnan(x)) return DaylightRegime::kUndefined;
  if (x > 1.0) return DaylightRegime::kPolarDay;     // latitude and declination alike
  if (x < -1.0) return DaylightRegime::kPolarNight;  // latitude and declination opposed
  return DaylightRegime::kRisesAndSets;
}

void SolarGeometry::sunrise_sunset(std::int64_t day, int month, double& sunrise, double& sunset,
                                   double latitude, double longitude) const {
  const double eot = equation_of_time(day, month);
  const double delta = solar_declination(day, month);
  const double phi = std::fmod(latitude, 360.0);
  const double lambda = std::fmod(longitude, 360.0);

  const double x = horizon_product(phi, delta);
  if (std::isnan(x) || std::fabs(x) > 1.0) {
    // The sun does not cross the horizon; daylight_regime tells polar day
    // from polar night.
    sunrise = 24.0;
    sunset = 0.0;
    return;
  }
  if (x == 0.0) {
    sunrise = 6.0;
    sunset = 18.0;
  } else {
    sunrise = 12.0 / kPi * std::acos(x);
    sunset = 24.0 - 12.0 / kPi * std::acos(x);
  }
  const double clock_correction = (reference_meridian_ - lambda) / 15.0 - eot;
  sunrise += clock_correction;
  sunset += clock_correction;
}

int SolarGeometry::daylight_fraction() {
  if (!(time_step_ > 0.0) || !std::isfinite(time_step_)) {
    throw std::invalid_argument("solar geometry: time step of " + std::to_string(time_step_) +
                                " minutes is not positive");
  }
  double rise = 0.0;
  double set = 0.0;
  const auto day = clock_.day;
  const auto month = static_cast<int>(clock_.month);
  sunrise_sunset(day, month, rise, set, latitude_, longitude_);

  const double step_end = static_cast<double>(clock_.hour) + hour_shift_;
  const double step_start =
      time_step_ <= 1440.0 ? step_end - time_step_ / 60.0 : step_end - 24.0;
  const double step_length = time_step_ > 1440.0 ? 24.0 : time_step_ / 60.0;

  sunrise_ = std::fmod(rise + 24.0, 24.0);
  sunset_ = std::fmod(set + 24.0, 24.0);

  switch (daylight_regime(day, month, latitude_)) {
    case DaylightRegime::kPolarDay:
      night_before_sunrise_ = 0.0;
      night_after_sunset_ = 0.0;
      break;
    case DaylightRegime::kPolarNight:
      night_before_sunrise_ = 0.0;
      night_after_sunset_ = step_length;
      break;
    case DaylightRegime::kUndefined:
      throw std::invalid_argument("solar geometry: latitude " + std::to_string(latitude_) +
                                  " gives no sunrise");
    case DaylightRegime::kRisesAndSets: {
      if (!std::isfinite(rise) || !std::isfinite(set) || !std::isfinite(step_end)) {
        throw std::invalid_argument("solar geometry: no finite sunrise and sunset for longitude " +
                                    std::to_string(longitude_) + " and reference meridian " +
                                    std::to_string(reference_meridian_));
      }
      // The sun is up from `rise` for `day_length` hours in every 24 hours;
      // the night in the step is what daylight leaves of it, also for steps
      // that reach back over midnight or contain both sunset and sunrise.
      const double day_length = std::clamp(set - rise, 0.0, 24.0);
      const double night =
          step_length - daylight_hours(step_start, step_end, rise, day_length);
      // Night before the first sunrise that falls in [start, end).
      const double first_rise = rise + 24.0 * std::ceil((step_start - rise) / 24.0);
      double before = 0.0;
      if (first_rise < step_end) {
        before = (first_rise - step_start) -
                 daylight_hours(step_start, first_rise, rise, day_length);
      }
      night_before_sunrise_ = std::max(0.0, before);
      night_after_sunset_ = std::max(0.0, night - night_before_sunrise_);
      break;
    }
  }

  night_fraction_ = (night_before_sunrise_ + night_after_sunset_) / step_length;
  night_fraction_ = std::min(night_fraction_, 1.0);

  if (night_fraction_ > 0.95) {
    night_fraction_ = 1.0;
    day_fraction_ = 0.0;
    dark_step_ = 1;
  } else {
    day_fraction_ = 1.0 - night_fraction_;
    dark_step_ = day_fraction_ < 0.05 ? 1 : 0;
  }
  return dark_step_;
}
