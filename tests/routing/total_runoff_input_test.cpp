// The total-runoff table of routing-only mode: start search to the minute,
// rows per step, the end at the last row or at the end of the run, and the
// failures with their codes.
#include "routing/total_runoff_input.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/diag_capture.h"

namespace {

class TotalRunoffInput : public ::testing::Test, protected DiagCapture {
 protected:
  // Header of a statistics table of two subbasins and the total; hourly
  // rows from 2019-10-01 01:00 with subbasin values h and 10h.
  std::string write_table(int rows, const std::string& name = "Qgstat.stat", int first_hour = 1) {
    std::string text = "YY\tMM\tDD\tHH\t4\t9\ttot_average\nQg_submodel:unsatzon_model\n"
                       "--\t--\t--\t--\t0.5\t0.5\t1.0000\n";
    for (int h = first_hour; h < first_hour + rows; ++h) {
      const int day = 1 + (h - 1) / 24;
      const int hour = (h - 1) % 24 + 1;
      text += "2019\t10\t" + std::to_string(day) + "\t" + std::to_string(hour) + "\t" +
              std::to_string(h) + "\t" + std::to_string(10 * h) + "\t0\n";
    }
    std::ofstream(dir_.file(name)) << text;
    return dir_.file(name);
  }

  static time_stamp at(int day, int hour, int minute = 0) {
    return time_stamp::from_date(2019, 10, day, hour, minute);
  }
};

TEST_F(TotalRunoffInput, RoutesRowsFromTheStartToTheEndOfTheRunOrOfTheTable) {
  const std::string file = write_table(48);
  total_runoff_input in;
  in.open(file, 2, at(1, 5), diag_);
  EXPECT_EQ(in.current_time(), at(1, 5));
  double row[3] = {0, 0, 0};
  in.load(row);
  EXPECT_DOUBLE_EQ(row[1], 5);
  EXPECT_DOUBLE_EQ(row[2], 50);
  // The run ends on 1 October 7:00: three steps.
  int steps = 1;
  while (!in.at_end_of_data(at(1, 7))) {
    in.read_next_record(row);
    ++steps;
  }
  EXPECT_EQ(steps, 3);
  EXPECT_DOUBLE_EQ(row[2], 70);

  // A run beyond the table ends at its last row (2 October 24:00).
  total_runoff_input whole;
  whole.open(file, 2, at(2, 20), diag_);
  steps = 1;
  while (!whole.at_end_of_data(at(5, 1))) {
    whole.read_next_record(row);
    ++steps;
  }
  EXPECT_EQ(steps, 5);
  EXPECT_EQ(whole.current_time(), at(2, 24));
  EXPECT_DOUBLE_EQ(row[1], 48);
}

TEST_F(TotalRunoffInput, FailuresEndWithTheirCodes) {
  const std::string file = write_table(24);
  auto open = [&](const std::string& name, int subbasins, time_stamp start) {
    total_runoff_input in;
    in.open(name, subbasins, start, diag_);
  };
  EXPECT_NE(expect_thrown(1400, [&] { open(dir_.file("missing.stat"), 2, at(1, 1)); })
                .find("separate routing with -mode:routing can only be done with valid input"),
            std::string::npos);
  std::ofstream(dir_.file("bad.stat")) << "YY\tMM\n2019 10 x\n";
  expect_thrown(1400, [&] { open(dir_.file("bad.stat"), 2, at(1, 1)); });
  EXPECT_NE(expect_thrown(1410, [&] { open(file, 3, at(1, 1)); })
                .find("doesn't match the number of subbasins"),
            std::string::npos);
  // The start must match to the minute.
  EXPECT_NE(expect_thrown(1420, [&] { open(file, 2, at(1, 1, 30)); })
                .find("error looking for start date 2019-10-01 01:30"),
            std::string::npos);
  // A table that begins after the start reports its first row.
  const std::string late = write_table(5, "late.stat", 7);
  EXPECT_NE(expect_thrown(1420, [&] { open(late, 2, at(1, 3)); })
                .find("(run into error at actual position: 2019-10-01 07:00)"),
            std::string::npos);
  // A table that ends before the start reports its last row.
  EXPECT_NE(expect_thrown(1420, [&] { open(file, 2, at(3, 1)); })
                .find("(run into error at actual position: 2019-10-01 24:00)"),
            std::string::npos);
}

// The start search marks each month it passes with a dot in one entry of
// the diagnostics, never on standard output.
TEST_F(TotalRunoffInput, StartSearchDotsGoIntoOneDiagnosticsEntry) {
  std::string text = "YY\tMM\tDD\tHH\t4\t9\ttot_average\nQg_submodel:unsatzon_model\n"
                     "--\t--\t--\t--\t0.5\t0.5\t1.0000\n";
  for (const char* date : {"2019\t8\t31\t24", "2019\t9\t1\t1", "2019\t9\t30\t24",
                           "2019\t10\t1\t1", "2019\t10\t1\t2"}) {
    text += std::string(date) + "\t1\t2\t0\n";
  }
  std::ofstream(dir_.file("months.stat")) << text;
  testing::internal::CaptureStdout();
  total_runoff_input in;
  in.open(dir_.file("months.stat"), 2, at(1, 2), diag_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(in.current_time(), at(1, 2));
  EXPECT_NE(xml().find("description= \"..\""), std::string::npos) << xml();
}

}  // namespace
