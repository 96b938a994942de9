/*
 * Steps a date from start to end in fixed minutes; construction already stands on the first
 * record, so callers use the date before reading the next.
 */
#include "control/model_time_clock.h"

#include "framework/modelobject.h"

model_time_clock::model_time_clock(const time_stamp& start, const time_stamp& end,
                                   int step_minutes)
    : start_(start), end_(end), current_(start), step_minutes_(step_minutes) {}

void model_time_clock::get_current_time(std::int64_t& minute, std::int64_t& hour,
                                        std::int64_t& day, std::int64_t& month,
                                        std::int64_t& year) const {
  minute = current_.minute;
  hour = current_.hour;
  day = current_.day;
  month = current_.month;
  year = current_.year;
}

time_stamp model_time_clock::advanced(time_stamp t, std::int64_t minutes) {
  t.minute += minutes;
  // Carries run upwards: 31 December 23:50 plus 20 minutes gives minute 70, then 24:10, then day
  // 32, which the loop turns into 1 January.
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

void model_time_clock::read_next_record() {
  if (before_first_) {
    before_first_ = false;
    current_ = start_;
    return;
  }
  current_ = advanced(current_, step_minutes_);
}

int model_time_clock::at_end_of_data() const {
  // The end itself still counts as data. After a rewind current_ keeps its old date until the next
  // read, so the flag is tested first.
  return !before_first_ && current_.time_key() > end_.time_key() ? 1 : 0;
}

void model_time_clock::end_at_current_time() { end_ = current_; }

void model_time_clock::rewind_input() { before_first_ = true; }
