// The runoff input of routing-only mode: the total-runoff statistics table
// that an earlier run wrote (one row per step; the N subbasins in index
// order, then the total "tot_average"). The table also gives the run its
// clock: every step routes one row, and the run ends at the last row or at
// the end of the run, whichever comes first.
//
// Reads: the table file (services/timeseries_table.h format, held in blocks
// of at most 1 000 000 bytes).
//
// Errors ("ERROR: " entries, then the code is thrown):
//   1400  the table cannot be opened or read
//   1410  the table does not have N+1 value columns
//   1420  no row has the start date of the run (to the minute)
//    201  a row after the start cannot be read (a "FATAL: " entry)
#pragma once

#include <cstdint>
#include <string>

#include "framework/time_stamp.h"
#include "services/timeseries_table.h"

class DiagStream;

class total_runoff_input {
 public:
  // Byte budget of the table's block of rows.
  static constexpr std::int64_t kByteBudget = 1000000;

  // Opens the table, checks its columns and moves to the row of the start
  // of the run. Throws the codes above.
  void open(const std::string& file_name, int subbasin_count, const time_stamp& start,
            DiagStream& log);
  // Water of subbasin 1..N of the current row into row[1..N].
  void load(double* row) const;
  // True when the current row is the last one (the table reported its end)
  // or has the date end. An unreadable row throws 201.
  bool at_end_of_data(const time_stamp& end);
  // Moves to the next row and loads it into row[1..N].
  void read_next_record(double* row);
  // Date of the current row (a year up to 999 gets 1900 added).
  time_stamp current_time() const;
  // Times the table reported its end during the start search.
  int end_count() const { return end_count_; }
  const std::string& file_name() const { return file_name_; }

 private:
  timeseries_table table_;
  std::string file_name_;
  DiagStream* log_ = nullptr;
  int subbasin_count_ = 0;
  int end_count_ = 0;
};
