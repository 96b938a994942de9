/*
 * Keeps two forms of the current record's time: the plain calendar time, from which the next
 * record is computed, and the stamped one, which callers receive and the end test compares.
 * set_current is the one place that writes them, so they always belong together. The constructor
 * already stands on the start record; the first read therefore moves one step on, unless
 * rewind_input came before it.
 */
#include "framework/model_time_clock.h"

#include "framework/modelobject.h"

time_stamp step_stamp(time_stamp t, double min_to_int_end) {
  t = model_time_clock::advanced(t, 0);
  if (!(min_to_int_end < 1) || t.hour != 0 || t.minute != 0) return t;
  t.hour = 24;
  if (--t.day >= 1) return t;
  if (--t.month < 1) {
    t.month = 12;
    --t.year;
  }
  // Reached when the day fell to 0: 1 March 2024 00:00 becomes day 0, then month 2, and here 29
  // February 24:00.
  t.day = modelobject::days_in_month(t.year, t.month);
  return t;
}

model_time_clock::model_time_clock(const time_stamp& start, const time_stamp& end,
                                   int step_minutes, double min_to_int_end)
    : start_(start), end_(end), step_minutes_(step_minutes), min_to_int_end_(min_to_int_end) {
  set_current(start);
}

void model_time_clock::get_current_time(std::int64_t& minute, std::int64_t& hour,
                                        std::int64_t& day, std::int64_t& month,
                                        std::int64_t& year) const {
  minute = stamped_.minute;
  hour = stamped_.hour;
  day = stamped_.day;
  month = stamped_.month;
  year = stamped_.year;
}

// Carries upward unit by unit: 31 January 23:30 plus 60 minutes gives minute 90, then hour 24,
// then day 32, and ends as 1 February 00:30.
time_stamp model_time_clock::advanced(time_stamp t, std::int64_t minutes) {
  t.minute += minutes;
  t.hour += t.minute / 60;
  t.minute %= 60;
  t.day += t.hour / 24;
  t.hour %= 24;
  // A month outside 1..12 has no length; the set-up clamps the months.
  for (int days = modelobject::days_in_month(t.year, t.month); days > 0 && t.day > days;
       days = modelobject::days_in_month(t.year, t.month)) {
    t.day -= days;
    if (++t.month > 12) {
      t.month = 1;
      ++t.year;
    }
  }
  return t;
}

void model_time_clock::set_current(const time_stamp& t) {
  current_ = t;
  stamped_ = step_stamp(t, min_to_int_end_);
}

void model_time_clock::read_next_record() {
  if (before_first_) {
    before_first_ = false;
    set_current(start_);
    return;
  }
  set_current(advanced(current_, step_minutes_));
}

// Stamped times are compared, so that an end at 24:00 of the last day of a
// month takes the step stamped so.
int model_time_clock::at_end_of_data() const {
  return !before_first_ && stamped_.time_key() > end_.time_key() ? 1 : 0;
}

void model_time_clock::end_at_current_time() { end_ = stamped_; }

void model_time_clock::rewind_input() { before_first_ = true; }
