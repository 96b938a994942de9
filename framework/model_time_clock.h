// The run's clock while no meteorological input supplies one, and the rule
// by which every source of step times stamps its records.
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
//
// Step stamps. When the hour of a time stamp marks the end of its step
// (min_to_int_end below one minute), the step that ends at midnight is the
// last step of its day and carries hour 24 of that day, never 00:00 of the
// next: the end-of-day rule of the periodic output and the end-of-day key
// 24:00 rely on it. `step_stamp` is that rule; the clock applies it to every
// record it hands out, and the meteorological interpolation calls it on the
// time of each record it reads.
#pragma once

#include <cstdint>

#include "framework/module_context.h"

// t with its hour and minute carried into the calendar (hour 24 and above
// roll into the next day); then, when the hour marks the step end
// (min_to_int_end < 1), 00:00 becomes 24:00 of the day before.
time_stamp step_stamp(time_stamp t, double min_to_int_end);

class model_time_clock {
 public:
  // step_minutes must be above 0. A start after the end gives one record.
  // min_to_int_end: minutes from a record's hour to the end of its step.
  model_time_clock(const time_stamp& start, const time_stamp& end, int step_minutes,
                   double min_to_int_end = 0);

  void get_current_time(std::int64_t& minute, std::int64_t& hour, std::int64_t& day,
                        std::int64_t& month, std::int64_t& year) const;
  // The current record's time, stamped by step_stamp.
  const time_stamp& current_time() const { return stamped_; }
  void read_next_record();
  int at_end_of_data() const;
  void end_at_current_time();
  void rewind_input();

  const time_stamp& end_time() const { return end_; }
  int step_minutes() const { return step_minutes_; }

  // t advanced by the given minutes in the Gregorian calendar.
  static time_stamp advanced(time_stamp t, std::int64_t minutes);

 private:
  void set_current(const time_stamp& t);

  time_stamp start_;
  time_stamp end_;           // the period's end, or the record it was cut at
  time_stamp current_;       // the calendar time of the current record
  time_stamp stamped_;       // current_ as it is handed out
  int step_minutes_ = 0;
  double min_to_int_end_ = 0;
  bool before_first_ = false;  // rewound: the next read gives the first record
};
