// A time stamp of the model and its ordering key.
//
// Every date that the framework and the services keep (the current, start
// and end time of a model object, the dates of buffered output rows, of
// table rows read and of statistics entries) is one `time_stamp`. Its key
// orders time stamps: a month counts as 31 days and a year as 12 such months,
// so keys compare like the dates they come from, but key differences are no
// durations.
#pragma once

#include <array>
#include <cstdint>

struct time_stamp {
  // Weights of year, month, day, hour and minute in the key.
  static constexpr std::array<std::int64_t, 5> kKeyWeights = {535680, 44640, 1440, 60, 1};
  // Bounds for the fields of a date read from a file: a year within
  // +-kMaxYear, month to minute within +-kMaxDateField. The key of such a
  // date (and of its year with 1900 added) stays far from overflowing.
  static constexpr std::int64_t kMaxYear = 1'000'000;
  static constexpr std::int64_t kMaxDateField = 1'000'000'000;

  std::int64_t minute = 0;
  std::int64_t hour = 0;
  std::int64_t day = 0;
  std::int64_t month = 0;
  std::int64_t year = 0;

  // A stamp from the fields in calendar order (the member order is the
  // reverse).
  static constexpr time_stamp from_date(std::int64_t year, std::int64_t month, std::int64_t day,
                                        std::int64_t hour, std::int64_t minute) {
    return time_stamp{minute, hour, day, month, year};
  }

  // year * 535680 + month * 44640 + day * 1440 + hour * 60 + minute.
  constexpr std::int64_t time_key() const {
    return year * kKeyWeights[0] + month * kKeyWeights[1] + day * kKeyWeights[2] +
           hour * kKeyWeights[3] + minute * kKeyWeights[4];
  }

  // True when the fields lie within the bounds above.
  static constexpr bool fields_in_range(std::int64_t year, std::int64_t month, std::int64_t day,
                                        std::int64_t hour, std::int64_t minute) {
    const auto within = [](std::int64_t v, std::int64_t bound) { return v >= -bound && v <= bound; };
    return within(year, kMaxYear) && within(month, kMaxDateField) && within(day, kMaxDateField) &&
           within(hour, kMaxDateField) && within(minute, kMaxDateField);
  }

  friend constexpr bool operator==(const time_stamp&, const time_stamp&) = default;
};

// Days from 1970-01-01 of a civil date (proleptic Gregorian calendar; month
// 1-12), independent of any time zone.
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
static_assert(days_from_civil(1970, 1, 1) == 0 && days_from_civil(2000, 3, 1) == 11017);
