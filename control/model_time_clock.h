// The run's clock while no meteorological input supplies one.
//
// The time loop takes the time of each step from its input records. Until
// the meteorological interpolation reads station records, this clock stands
// in for them: it steps from the start of "[model_time]" to its end by the
// run-wide time step. Its operations have the names and the meaning of the
// interpolator's record operations, so that the interpolator can take its
// place in the driver:
//   get_current_time     the date of the current record
//   read_next_record     the next record (the first after rewind_input)
//   at_end_of_data       not 0 once the current record lies beyond the end
//   end_at_current_time  the current record becomes the last of the period
//   rewind_input         back before the first record (spin-up)
#pragma once

#include <cstdint>

#include "framework/module_context.h"

class model_time_clock {
 public:
  // step_minutes must be above 0. A start after the end gives one record.
  model_time_clock(const time_stamp& start, const time_stamp& end, int step_minutes);

  void get_current_time(std::int64_t& minute, std::int64_t& hour, std::int64_t& day,
                        std::int64_t& month, std::int64_t& year) const;
  const time_stamp& current_time() const { return current_; }
  void read_next_record();
  int at_end_of_data() const;
  void end_at_current_time();
  void rewind_input();

  const time_stamp& end_time() const { return end_; }
  int step_minutes() const { return step_minutes_; }

  // t advanced by the given minutes in the Gregorian calendar.
  static time_stamp advanced(time_stamp t, std::int64_t minutes);

 private:
  time_stamp start_;
  time_stamp end_;           // the period's end, or the record it was cut at
  time_stamp current_;
  int step_minutes_ = 0;
  bool before_first_ = false;  // rewound: the next read gives the first record
};
