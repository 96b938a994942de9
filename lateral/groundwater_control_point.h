// The control-point file of the groundwater model: after every sub-step the
// heads of one cell and of its four neighbours in every layer, and the
// "baseflow" of the cell west of it. Rows are buffered in memory (about two
// megabytes) and appended when the buffer is full, on a flush request and at
// the end of the run; on a fatal stop the rows of the completed steps are
// appended (framework/step_rows.h).
//
// File: a header line "YY\tMM\tDD\tHH\tcontrol_point_fluxes[<row>][<col>]"
// followed per layer by "[lr: l, 1]\t[lr: l, 2]\t[lr: l, 3]\t[lr: l, 4]\t
// [lr: l, up]\t[lr: l, down]\t"; then one line per sub-step: year, month,
// day, hour ("%ld\t"), then per layer "\t%g" six times (cell, north, east,
// south, west, baseflow west). A value outside the grid is -8888.
//
// Errors: 62 file not creatable, 65 file not appendable (the rows stay in
// the buffer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/step_rows.h"
#include "framework/time_stamp.h"

class DiagStream;

class groundwater_control_point : public step_rows_keeper {
 public:
  static constexpr std::int64_t kBufferBytes = 2097152;
  static constexpr double kOutside = -8888;
  static constexpr int kCreateError = 62;
  static constexpr int kAppendError = 65;

  // Creates the file with its header line (62 when it cannot be created).
  groundwater_control_point(DiagStream& log, std::string file_name, int row, int column,
                            int layers);

  // Records capacity: 2097152 / ((6 L + 1) * 8 + 32), at least 1.
  static std::int64_t capacity_for(int layers);
  std::int64_t capacity() const { return capacity_; }
  std::int64_t count() const { return count_; }
  const std::string& file_name() const { return file_name_; }

  // Adds one record (6 values per layer); appends the buffer when full.
  void record(const time_stamp& t, const std::vector<double>& values);
  // Appends the buffered rows (nothing when there are none); 65 when the
  // file cannot be opened, the rows then stay.
  void write_rows();

  void mark_rows_complete() override { completed_ = count_; }
  void write_completed_rows() override;

 private:
  struct row {
    time_stamp t;
    std::vector<double> values;
  };
  DiagStream& log_;
  std::string file_name_;
  int layers_;
  std::int64_t capacity_;
  std::int64_t count_ = 0;
  // Rows of the buffer that belong to completed steps.
  std::int64_t completed_ = 0;
  std::vector<row> rows_;
};
