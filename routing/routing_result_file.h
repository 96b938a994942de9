// The result file of one reservoir or one abstraction: one row per routing
// step, collected in memory and appended to the file when the buffer is
// full, on a flush request and at the end of the run; on a fatal stop the
// rows of the completed steps are appended (framework/step_rows.h).
//
// Reservoir file: the line "YY\tMM\tDD\tHH" ("\tmm" with minutes), the 30
// balance column names, the tracer names and the three columns of the
// volume that data assimilation set ("Assim[m3]", "Assim[mm]",
// "Assim[m3s]"; last, so that the columns before them keep their places),
// then "reservoir_<code>", then the same heading line again. Rows: year,
// month, day, hour (and minute) with "%2.0lf", then every value with
// "\t%lg".
// Abstraction file: the line "YY\tMM\tDD\tHH\tmm\tm^3/s" (steps shorter than
// an hour) or "YY\tMM\tDD\tHH\tm^3/s" with the tracer names, then
// "abstraction_<number>", then the heading line again. Rows: the date as
// above, the abstraction [m3/s] and the tracer concentrations.
//
// Capacity: 2097152 bytes / ((n + 35) * 8) rows for reservoirs and
// 2097152 / ((n + 1) * 8 + 40) rows for abstractions (n tracers), at least 1.
//
// A Ctrl-C while rows are written only sets the run's flag; the handler is
// armed again afterwards, so the request is acted on after the write.
//
// Errors: 37 the file cannot be created ("FATAL: error opening <name> for
// reservoir <code>" or "... for abstraction <number>"); 65 it cannot be
// appended to ("FATAL: error opening reservoir file <name>"); the held rows
// then stay in the buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "framework/step_rows.h"
#include "framework/time_stamp.h"

class DiagStream;

class routing_result_file : public step_rows_keeper {
 public:
  enum class layout { reservoir, abstraction };
  static constexpr std::int64_t kBufferBytes = 2097152;
  static constexpr int kCreateError = 37;
  static constexpr int kAppendError = 65;
  // Balance values of a reservoir row after the date, before the tracers;
  // and the assimilation's values after them.
  static constexpr int kReservoirValues = 30;
  static constexpr int kReservoirAssimilationValues = 3;

  // Creates (empties) the file and writes its heading. number: the
  // reservoir code or the abstraction number; minutes: the step is shorter
  // than an hour (a minute column).
  routing_result_file(DiagStream& log, layout kind, std::string file_name, int number,
                      bool minutes, const std::vector<std::string>& tracer_names);

  static std::int64_t capacity_for(layout kind, int tracer_count);

  // Holds one row (values: 30 + n + 3 for a reservoir, 1 + n for an
  // abstraction); writes the held rows first when the buffer is full.
  void append(const time_stamp& date, std::span<const double> values);
  // Appends the held rows to the file; nothing (no entry either) when none
  // are held.
  void flush();

  void mark_rows_complete() override { completed_ = held(); }
  void write_completed_rows() override;

  std::int64_t capacity() const { return capacity_; }
  std::int64_t held() const { return static_cast<std::int64_t>(rows_.size()); }
  const std::string& file_name() const { return file_name_; }

 private:
  struct row {
    time_stamp date;
    std::vector<double> values;
  };
  DiagStream& log_;
  layout kind_;
  std::string file_name_;
  bool minutes_;
  std::int64_t capacity_;
  std::vector<row> rows_;
  // Rows held that belong to completed steps.
  std::int64_t completed_ = 0;
};
