// Result files of reservoirs: the heading with and without tracers and
// minutes, a row of 33 balance values (the assimilation's three last), the
// buffer capacity and a full buffer written before the next row is held.
#include "routing/routing_result_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/diag_capture.h"

namespace {

class ReservoirFile : public ::testing::Test, protected DiagCapture {};

TEST_F(ReservoirFile, HeadingAndRowsOfTheBalance) {
  const std::string name = dir_.file("sp3.txt");
  routing_result_file f(diag_, routing_result_file::layout::reservoir, name, 3, false, {});
  EXPECT_EQ(f.capacity(), 2097152 / (35 * 8));
  const int values = routing_result_file::kReservoirValues +
                     routing_result_file::kReservoirAssimilationValues;
  std::vector<double> v(static_cast<std::size_t>(values));
  for (int k = 0; k < values; ++k) v[static_cast<std::size_t>(k)] = k + 0.5;
  f.append(time_stamp::from_date(2019, 10, 2, 7, 0), v);
  f.flush();
  const std::string text = read_file(name);
  const std::string heading =
      "YY\tMM\tDD\tHH\tW[m]\tA[m2]\tV[m3]\tQin[m3]\tQin[mm]\tQin[m3s]\tQout[m3]\tQout[mm]\tQout[m3s]"
      "\tIrrig[m3]\tIrrig[mm]\tIrrig[m3s]\tQGW[m3]\tQGW[mm]\tQGW[m3s]\tETR[m3]\tETR[mm]\tETR[m3s]"
      "\tPREC[m3]\tPREC[mm]\tPREC[m3s]\tdV[m3]\tdV[mm]\tdV[m3s]\tAbstr[m3]\tAbstr[mm]\tAbstr[m3s]"
      "\tErr[m3]\tErr[mm]\tErr[m3s]\tAssim[m3]\tAssim[mm]\tAssim[m3s]";
  std::string row = "2019\t10\t 2\t 7";
  for (int k = 0; k < values; ++k) row += "\t" + std::to_string(k) + ".5";
  EXPECT_EQ(text, heading + "\nreservoir_3\n" + heading + "\n" + row + "\n");
  // The flush was logged with the buffer size.
  EXPECT_NE(console_.str().find("flushing to disk: " + name + " (2097152 buffersize)"),
            std::string::npos);

  // With minutes and two tracers: a minute column, the tracer names before
  // the assimilation's columns.
  routing_result_file m(diag_, routing_result_file::layout::reservoir, dir_.file("sp4.txt"), 4,
                        true, {"chl", "iso"});
  EXPECT_EQ(m.capacity(), 2097152 / (37 * 8));
  const std::string first = read_file(dir_.file("sp4.txt")).substr(0, 40);
  EXPECT_EQ(first.rfind("YY\tMM\tDD\tHH\tmm\tW[m]", 0), 0u) << first;
  EXPECT_NE(read_file(dir_.file("sp4.txt"))
                .find("Err[m3s]\tchl\tiso\tAssim[m3]\tAssim[mm]\tAssim[m3s]\nreservoir_4\n"),
            std::string::npos);
}

TEST_F(ReservoirFile, AFullBufferIsWrittenBeforeTheNextRow) {
  // 2097152 / (n + 35) / 8 rows with n = 2000 tracers: 128 rows.
  const std::vector<std::string> names(2000, "t");
  const std::string name = dir_.file("big.txt");
  routing_result_file f(diag_, routing_result_file::layout::reservoir, name, 1, false, names);
  ASSERT_EQ(f.capacity(), 128);
  const std::vector<double> v(30 + 2000, 1.0);
  for (int k = 0; k < 129; ++k) f.append(time_stamp::from_date(2019, 1, 1, 1, 0), v);
  EXPECT_EQ(f.held(), 1);
  const std::string text = read_file(name);
  // Three heading lines and the 128 rows of the full buffer.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 128);
}

}  // namespace
