/*
 * Writes small station, grid-list and regression files into a test directory and checks what the
 * readers make of them. Each station test follows the order the reader needs: read_header for the
 * columns and station data, seek_start to find the first wanted row, then next_row until it
 * returns false. The regression reader goes without the header call and takes the same rows as
 * text or as binary records. The failure tests place the expected throw in a lambda and keep the
 * calls before it outside, so that the fault must surface in exactly that step.
 */
#include "meteo/station_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/diag_capture.h"

namespace {

using namespace meteo;

// The count is what remains after the four date labels, an exact "mm" and the extra columns. "YY
// MM DD HH mm A B 500" with 2 extra columns has 8 words, and 8 - 4 - 1 - 2 leaves 1 station. "mmx"
// is not the minute label, so it counts as a station and gives 3.
TEST(CountHeaderStations, DateLabelsMinuteColumnAndExtraColumns) {
  struct Case {
    const char* line;
    int extra;
    int stations;
    bool minute;
  };
  const Case cases[] = {
      {"YY MM DD HH mm 500 600", 0, 2, true},
      {"YY MM DD HH mmx 500 600", 0, 3, false},
      {"YYYY MM DD HH 500", 0, 1, false},
      {" YY MM DD HH 500 600", 0, 3, false},  // a leading blank eats one label
      {"YY MM DD HH 500 600\r\n", 0, 2, false},
      {"YY\tMM\tDD\tHH\t500\t600 \t ", 0, 2, false},
      {"YY MM DD HH EXT 500 600", 1, 2, false},
      {"YY MM DD HH mm A B 500", 2, 1, true},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected result, so the check fails if the call leaves the
    // flag unset in either case.
    bool minute = !c.minute;
    EXPECT_EQ(count_header_stations(c.line, c.extra, minute), c.stations) << c.line;
    EXPECT_EQ(minute, c.minute) << c.line;
  }
}

// diag_, dir_ and expect_thrown come from DiagCapture. The regression tests inherit this fixture
// for the same helpers.
class StationFileTest : public ::testing::Test, public DiagCapture {
 protected:
  // Nodata bound handed to the readers. Values from -9998 to 9998 inclusive are kept, and those
  // beyond it come back as kMissing, -9999.
  static constexpr double H = 9998;
  static constexpr double kMissing = -H - 1;

  std::string write(const std::string& name, const std::string& text) { return dir_.write(name, text); }

  // Header, start search and every row up to the end of the data.
  std::vector<station_row> read_all(station_input& in, const time_stamp& start) {
    in.read_header(diag_, "temperature");
    // seek_start needs the station count from the header and leaves the start row in the reader
    // itself. That row is therefore copied from in.date and in.values, because next_row continues
    // with the row after it.
    in.seek_start(diag_, start, H, "temperature");
    std::vector<station_row> rows;
    station_row r;
    r.date = in.date;
    r.values = in.values;
    rows.push_back(r);
    while (in.next_row(diag_, H, r)) {
      // A row with year, month and day all 0 marks the end of the data and is not stored. The hour
      // plays no part in the test.
      if (r.date.year == 0 && r.date.month == 0 && r.date.day == 0) break;
      rows.push_back(r);
    }
    return rows;
  }
};

// A file as users write it: tabs, trailing blanks, CRLF line ends, two-digit
// years, values at and beyond the nodata bound, an end row and blank lines
// after it.
TEST_F(StationFileTest, CatalogueOfUserWrittenRows) {
  const std::string file = write("t.dat",
                                 "temperature in degree Celsius\r\n"
                                 "YY\tMM\tDD\tHH\t1200\t850\t430  \r\n"
                                 "YY MM DD HH 10 20 30\r\n"
                                 "YY MM DD HH 40 50 60\r\n"
                                 "YY MM DD HH A B C\r\n"
                                 "89 12 31 24 1 2 3\r\n"
                                 "90 1 1 1 -3.5 -9999 1.2\t \r\n"
                                 "90\t1\t1\t2 -9998 9998 9999\r\n"
                                 "1990 1 1 3 -3.9 -1e5 0.8 a comment\r\n"
                                 "0 0 0 0\r\n"
                                 "\r\n   \r\n");
  station_input in(file, 0);
  const auto rows = read_all(in, time_stamp::from_date(1990, 1, 1, 1, 0));
  EXPECT_EQ(in.station_count(), 3);
  EXPECT_EQ(in.header().altitude[3], 430);
  EXPECT_EQ(in.header().y[2], 50);
  ASSERT_EQ(rows.size(), 3u);
  // The start row carries the full year 1990 although the file says 90, unlike the later rows.
  EXPECT_EQ(rows[0].date, time_stamp::from_date(1990, 1, 1, 1, 0));
  // Slot 0 of the values belongs to no station and holds kMissing, so station k is at index k. The
  // -9999 of station 2 is beyond the bound and ends up as the same value.
  EXPECT_EQ(rows[0].values, (std::vector<double>{kMissing, -3.5, kMissing, 1.2}));
  EXPECT_EQ(rows[1].date.year, 90);  // rows come as written; the interpolator adds 1900
  // -9998 and 9998 lie exactly on the bound and survive, while 9999 is one beyond it and becomes
  // -9999.
  EXPECT_EQ(rows[1].values, (std::vector<double>{kMissing, -9998, 9998, kMissing}));
  // -1e5 turns into kMissing, and the words after the third value are ignored.
  EXPECT_EQ(rows[2].values, (std::vector<double>{kMissing, -3.9, kMissing, 0.8}));
}

TEST_F(StationFileTest, MinuteColumnAndAdditionalColumns) {
  const std::string file = write("m.dat",
                                 "title\n"
                                 "YY MM DD HH mm SRC 500 600\n"
                                 "YY MM DD HH mm SRC 1 2\n"
                                 "YY MM DD HH mm SRC 3 4\n"
                                 "names\n"
                                 "2001 5 3 10 0 x 1 2\n"
                                 "2001 5 3 10 30 y 3 4\n"
                                 "2001 5 3 11 0 z 5 6\n");
  // The 1 declares SRC as an additional column, so neither its header word nor x, y and z in the
  // rows are taken for station values.
  station_input in(file, 1);
  const auto rows = read_all(in, time_stamp::from_date(2001, 5, 3, 10, 30));
  EXPECT_TRUE(in.minute_column());
  // The start at 10:30 skips the 10:00 row, which leaves two rows only if the minute takes part in
  // the comparison.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].values, (std::vector<double>{kMissing, 3, 4}));
  EXPECT_EQ(rows[1].date, time_stamp::from_date(2001, 5, 3, 11, 0));
  EXPECT_EQ(rows[1].values, (std::vector<double>{kMissing, 5, 6}));
}

TEST_F(StationFileTest, RewindReadsTheSameRowsAgain) {
  std::string text = "t\nYY MM DD HH 1 2\nYY MM DD HH 0 0\nYY MM DD HH 0 0\nn\n";
  // Hours 0 to 29 run over midnight: h = 24 is written as day 2, hour 0. Station values h and -h
  // make each row distinct.
  for (int h = 0; h < 30; ++h) {
    text += "2000 3 " + std::to_string(1 + h / 24) + " " + std::to_string(h % 24) + " " +
            std::to_string(h) + " " + std::to_string(-h) + "\n";
  }
  const std::string file = write("r.dat", text);
  station_input in(file, 0);
  const time_stamp start = time_stamp::from_date(2000, 3, 1, 5, 0);
  const auto first = read_all(in, start);
  // The start at hour 5 leaves h = 5 to 29, which is 25 rows.
  ASSERT_EQ(first.size(), 25u);
  // After rewind the first next_row delivers the start row itself, whereas after seek_start it
  // delivers the one behind it. Hence the loop compares from first[0].
  in.rewind(start);
  station_row r;
  for (std::size_t k = 0; k < first.size(); ++k) {
    ASSERT_TRUE(in.next_row(diag_, H, r));
    EXPECT_EQ(r.date, first[k].date);
    EXPECT_EQ(r.values, first[k].values);
  }
  EXPECT_FALSE(in.next_row(diag_, H, r));
}

TEST_F(StationFileTest, BadFilesAreFatalWithTheirCodes) {
  // Five header lines for two stations, so the first data row appended to it is row 6 of the file.
  const std::string head = "t\nYY MM DD HH 1 2\nYY MM DD HH 0 0\nYY MM DD HH 0 0\nn\n";
  const time_stamp start = time_stamp::from_date(2000, 1, 1, 1, 0);
  {
    // Constructing the reader on an absent file does not throw; the error comes with read_header.
    station_input in(dir_.file("absent.dat"), 0);
    const std::string out = expect_thrown(err::kMeteoInput, [&] { in.read_header(diag_, "t"); });
    EXPECT_NE(out.find("error opening"), std::string::npos);
  }
  {
    // The single row is at hour 2 and the start at hour 1, so the search runs to the end of the
    // file without a match.
    station_input in(write("nostart.dat", head + "2000 1 1 2 1 2\n"), 0);
    in.read_header(diag_, "t");
    const std::string out = expect_thrown(err::kStartDateMissing, [&] { in.seek_start(diag_, start, H, "t"); });
    EXPECT_NE(out.find("dosnt contain date  1. 1.2000,  1: 0(feof)!"), std::string::npos) << out;
  }
  {
    // A word that is not a number, after the start row: reported with the
    // file and the row when the block is read.
    station_input in(write("word.dat", head + "2000 1 1 1 1 2\n2000 1 1 2 1 x2\n"), 0);
    in.read_header(diag_, "t");
    in.seek_start(diag_, start, H, "t");
    station_row r;
    const std::string out = expect_thrown(err::kMeteoInput, [&] { in.next_row(diag_, H, r); });
    EXPECT_NE(out.find("row 7 of file"), std::string::npos) << out;
    EXPECT_NE(out.find("word.dat"), std::string::npos) << out;
  }
  {
    // A row with too few values.
    station_input in(write("short.dat", head + "2000 1 1 1 1\n"), 0);
    // The start row has one value for two stations, so the search for it already fails, not a
    // later next_row.
    in.read_header(diag_, "t");
    expect_thrown(err::kMeteoInput, [&] { in.seek_start(diag_, start, H, "t"); });
  }
  {
    // A header word over 49 characters.
    station_input in(write("long.dat", "t\nYY MM DD HH 1\nYY MM DD HH " + std::string(50, '1') +
                                           "\nYY MM DD HH 0\nn\n"),
                     0);
    expect_thrown(err::kMeteoInput, [&] { in.read_header(diag_, "t"); });
  }
  // An elevation or coordinate that is not a finite number places no
  // station; a word that is no number at all still reads as 0.
  for (const char* word : {"nan", "inf", "-1e999"}) {
    SCOPED_TRACE(word);
    station_input in(write("far.dat", std::string("t\nYY MM DD HH 1 2\nYY MM DD HH 0 ") + word +
                                          "\nYY MM DD HH 0 0\nn\n"),
                     0);
    const std::string out = expect_thrown(err::kMeteoInput, [&] { in.read_header(diag_, "t"); });
    EXPECT_NE(out.find(std::string("line 3 of station file ") + dir_.file("far.dat") + " gives " +
                       word + " for station 2, which is not a finite number"),
              std::string::npos)
        << out;
  }
}

// --- regression files ---------------------------------------------------

class RegressionFileTest : public StationFileTest {};

TEST_F(RegressionFileTest, TextAndBinaryFilesGiveTheSameRows) {
  // Years 99, 999 and 1000: 1999, 2899 and 1000 after conversion.
  EXPECT_EQ(regression_year(99), 1999);
  // Years below 1000 get 1900 added, so 999 gives 2899, while 1000 is the first to be left alone.
  EXPECT_EQ(regression_year(999), 2899);
  EXPECT_EQ(regression_year(1000), 1000);

  std::string text = "jr mo tg st a1 b1 zlo a2 b2 zup a3 b3 c0 cx cy\r\n";
  std::ofstream bin(dir_.file("reg.bin"), std::ios::binary);
  for (int h = 0; h < 5; ++h) {
    // A binary record is four 64-bit integers followed by eleven doubles, 32 + 88 = 120 bytes,
    // with no file header before the first.
    const std::int64_t date[4] = {95, 7, 2, h};
    double v[11];
    // Each value tells its row and column: hour 2, column 10 gives 210.5. Halves are exact both in
    // a double and in the six decimals of std::to_string, so the two files can be compared with
    // ==.
    for (int k = 0; k < 11; ++k) v[k] = h * 100 + k + 0.5;
    bin.write(reinterpret_cast<const char*>(date), sizeof date);
    bin.write(reinterpret_cast<const char*>(v), sizeof v);
    text += "95 7 2 " + std::to_string(h);
    for (double x : v) text += " " + std::to_string(x);
    text += "\r\n";
  }
  // Closing flushes the records to disk before the reader opens the file.
  bin.close();
  const std::string text_file = write("reg.txt", text);

  for (const std::string& f : {text_file, dir_.file("reg.bin")}) {
    regression_input in(f);
    in.seek_start(diag_, time_stamp::from_date(1995, 7, 2, 2, 0), "temperature");
    EXPECT_EQ(in.text_mode(), f == text_file);
    EXPECT_EQ(in.current.date, time_stamp::from_date(1995, 7, 2, 2, 0));
    EXPECT_EQ(in.current.values[10], 210.5);
    regression_row r;
    ASSERT_TRUE(in.next_row(diag_, r));
    // Of hours 0 to 4 the search stops at 2, so next_row has just 3 and 4 left. Its year stays 95
    // as written, while current.date above was already converted to 1995.
    EXPECT_EQ(r.date, time_stamp::from_date(95, 7, 2, 3, 0));
    EXPECT_EQ(r.values[0], 300.5);
    ASSERT_TRUE(in.next_row(diag_, r));
    EXPECT_FALSE(in.next_row(diag_, r));
    in.rewind();
    ASSERT_TRUE(in.next_row(diag_, r));
    EXPECT_EQ(r.date.hour, 2);  // the start row again
  }
}

TEST_F(RegressionFileTest, MissingStartDateAndUnreadableRows) {
  const std::string f = write("r.txt", "jr mo\n2000 1 1 0 1 2 3 4 5 6 7 8 9 10 11\n");
  regression_input in(f);
  const std::string out = expect_thrown(err::kStartDateMissing, [&] {
    in.seek_start(diag_, time_stamp::from_date(2000, 1, 1, 5, 0), "t");
  });
  EXPECT_NE(out.find("EOF reached: " + f + ", date 1.1.2000, 5. h not found!"), std::string::npos);

  // The bad word is the last of the eleven values in the row that matches the start date, so the
  // whole row must be parsed for the search to fail.
  regression_input bad(write("b.txt", "jr mo\n2000 1 1 0 1 2 3 4 5 6 7 8 9 10 eleven\n"));
  expect_thrown(err::kMeteoInput, [&] {
    bad.seek_start(diag_, time_stamp::from_date(2000, 1, 1, 0, 0), "t");
  });
}

// A date field that a time key cannot hold ends the read with 49 and names
// the bound, in every reader: station rows, grid-list rows and regression
// rows and records (a binary record's year of -8582901079472496379 once went
// unchecked into the key of the row).
TEST_F(RegressionFileTest, DatesBeyondTheBoundsOfATimeKeyAreFatal) {
  const std::string head = "t\nYY MM DD HH 1\nYY MM DD HH 0\nYY MM DD HH 0\nn\n";
  const time_stamp start = time_stamp::from_date(2000, 1, 1, 1, 0);
  // Still fits a signed 64-bit integer, so it is the range check that must reject it and not an
  // overflow while parsing.
  const std::string huge_year = "9000000000000000000";
  {
    station_input in(write("year.dat", head + huge_year + " 1 1 1 5\n"), 0);
    in.read_header(diag_, "t");
    const std::string out = expect_thrown(err::kMeteoInput, [&] { in.seek_start(diag_, start, H, "t"); });
    EXPECT_NE(out.find("date out of range"), std::string::npos) << out;
  }
  {
    // After the start row, when the block is read.
    station_input in(write("hour.dat", head + "2000 1 1 1 5\n2000 1 1 1000000001 5\n"), 0);
    // The hour 1000000001 is one above the accepted maximum. It stands in the row behind the
    // start, so seek_start passes and next_row throws.
    in.read_header(diag_, "t");
    in.seek_start(diag_, start, H, "t");
    station_row r;
    const std::string out = expect_thrown(err::kMeteoInput, [&] { in.next_row(diag_, H, r); });
    EXPECT_NE(out.find("date out of range"), std::string::npos) << out;
    EXPECT_NE(out.find("in row 7 of file"), std::string::npos) << out;
  }
  {
    grid_list_input in(write("list.txt", head + "-" + huge_year + " 1 1 1 g.asc\n"), 0);
    in.read_header(diag_, "t");
    expect_thrown(err::kMeteoInput, [&] { in.seek_start(diag_, start, "t"); });
  }
  {
    regression_input in(write("r.txt", "jr mo\n" + huge_year + " 1 1 1 1 2 3 4 5 6 7 8 9 10 11\n"));
    const std::string out = expect_thrown(err::kMeteoInput, [&] { in.seek_start(diag_, start, "t"); });
    EXPECT_NE(out.find("date out of range"), std::string::npos) << out;
  }
  {
    std::ofstream bin(dir_.file("r.bin"), std::ios::binary);
    const std::int64_t date[4] = {-8582901079472496379, 10, 1, 1};
    // All values are zero, which leaves the year as the one field that can be refused.
    const double v[11] = {};
    bin.write(reinterpret_cast<const char*>(date), sizeof date);
    bin.write(reinterpret_cast<const char*>(v), sizeof v);
    bin.close();
    regression_input in(dir_.file("r.bin"));
    const std::string out = expect_thrown(err::kMeteoInput, [&] { in.seek_start(diag_, start, "t"); });
    EXPECT_NE(out.find("in record 1 of binary regression file"), std::string::npos)
        << out;
  }
  // The bounds themselves are dates.
  EXPECT_TRUE(time_stamp::fields_in_range(-1'000'000, 1'000'000'000, -1'000'000'000, 0, 0));
  // One above the upper bound of the first field, with ordinary values in the others.
  EXPECT_FALSE(time_stamp::fields_in_range(1'000'001, 1, 1, 1, 0));
}

}  // namespace
