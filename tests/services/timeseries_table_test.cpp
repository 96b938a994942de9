#include "services/timeseries_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "support/diag_capture.h"
#include "support/temp_dir.h"

namespace {

struct Row {
  int year, month, day, hour, minute;
  std::vector<double> values;
};

// Steps through the whole table as the routing module does.
std::vector<Row> read_all(timeseries_table& table) {
  std::vector<Row> rows;
  table.set_row(-1);
  while (true) {
    table.next_row();
    if (table.state() != timeseries_table::kMoreRows &&
        table.state() != timeseries_table::kLastBlock) {
      break;
    }
    Row row{};
    table.row_date(row.year, row.month, row.day, row.hour, row.minute);
    for (int c = 0; c < table.value_columns(); ++c) row.values.push_back(table.value(c));
    rows.push_back(row);
  }
  return rows;
}

TEST(TimeseriesTable, MinuteColumnAndValueColumnsFromHeaderAndFirstRow) {
  TempDir dir;
  const std::string file = dir.write(
      "q.txt",
      "observed discharge\nYY\tMM\tDD\tHH\tmm\tgauge1\tgauge2\n"
      "2001\t1\t2\t3\t30\t1.5\t-2e3\n2001\t1\t2\t4\t0\t7\t8.25\n");
  timeseries_table table(file, 1000000);
  EXPECT_EQ(table.state(), timeseries_table::kLastBlock);
  EXPECT_TRUE(table.has_minute_column());
  EXPECT_EQ(table.value_columns(), 2);
  const std::vector<Row> rows = read_all(table);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].year, 2001);
  EXPECT_EQ(rows[0].month, 1);
  EXPECT_EQ(rows[0].day, 2);
  EXPECT_EQ(rows[0].hour, 3);
  EXPECT_EQ(rows[0].minute, 30);
  EXPECT_EQ(rows[0].values, (std::vector<double>{1.5, -2000.0}));
  EXPECT_EQ(rows[1].values, (std::vector<double>{7.0, 8.25}));
  EXPECT_EQ(table.state(), timeseries_table::kPastEnd);
  // Stepping past the end keeps the last row current.
  EXPECT_EQ(table.value(1), 8.25);
  EXPECT_EQ(table.value(-1), timeseries_table::kNoData);
  EXPECT_EQ(table.value(2), timeseries_table::kNoData);
}

TEST(TimeseriesTable, MinuteColumnOnlyWhenMmIsFollowedByBlankOrTab) {
  struct Case {
    const char* header;
    bool minute;
    int columns;
  };
  const Case cases[] = {
      {"YY MM DD HH mm Q\n", true, 1},
      {"YY\tMM\tDD\tHH\tmm\tQ\r\n", true, 1},
      {"YY MM DD HH mm\n", false, 2},  // "mm" ends the line: no minute column
      {"YY MM DD HH Q\n", false, 2},
      {"date and values\n", false, 2},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string file = dir.write("t.txt", std::string(c.header) + "2000 1 1 0 15 2.5\n");
    timeseries_table table(file, 1000);
    EXPECT_EQ(table.has_minute_column(), c.minute) << c.header;
    EXPECT_EQ(table.value_columns(), c.columns) << c.header;
  }
}

TEST(TimeseriesTable, OnlyALineBeginningWithADigitEndsTheHeader) {
  TempDir dir;
  const std::string file =
      dir.write("t.txt", "title\n 1999 1 1 0 4.0\n\nYY MM DD HH Q\n2000 1 1 0 5.0\n");
  timeseries_table table;
  EXPECT_EQ(table.state(), timeseries_table::kNotOpened);
  EXPECT_EQ(table.open(file, 1000), 4);
  const std::vector<Row> rows = read_all(table);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].year, 2000);
  // A second open changes nothing.
  EXPECT_EQ(table.open(dir.write("u.txt", "2010 1 1 0 1 2 3\n"), 1000), 0);
  EXPECT_EQ(table.value_columns(), 1);
}

// Every row of a file is read, whatever its line ends and trailing
// whitespace, also when the byte budget holds only a few rows per block.
TEST(TimeseriesTable, SmallBudgetYieldsEveryRowForAllLineEndings) {
  struct Case {
    const char* name;
    const char* eol;
    const char* tail;
  };
  const Case cases[] = {
      {"LF", "\n", ""},
      {"CRLF", "\r\n", ""},
      {"trailing blank lines", "\n", "\n\n\n"},
      {"trailing blanks and tabs", "\n", "   \t \n \t\n  "},
      {"CRLF with trailing blank lines", "\r\n", "\r\n\r\n \r\n"},
      {"no final line end", "\n", nullptr},
  };
  constexpr int kRows = 11;
  for (const Case& c : cases) {
    std::string text = std::string("YY MM DD HH Q1 Q2") + c.eol;
    for (int i = 0; i < kRows; ++i) {
      text += "2002 3 " + std::to_string(i + 1) + " 6 " + std::to_string(i) + ".5 -" +
              std::to_string(i) + "  " + c.eol;
      if (i == 4) text += c.eol;  // a blank line between rows
    }
    if (c.tail == nullptr) {
      text.resize(text.size() - 1);
    } else {
      text += c.tail;
    }
    TempDir dir;
    timeseries_table table(dir.write("t.txt", text), 100);
    EXPECT_EQ(table.block_capacity(), 3) << c.name;  // 100 / (2 x 8 + 16)
    const std::vector<Row> rows = read_all(table);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows)) << c.name;
    for (int i = 0; i < kRows; ++i) {
      EXPECT_EQ(rows[static_cast<std::size_t>(i)].day, i + 1) << c.name;
      EXPECT_EQ(rows[static_cast<std::size_t>(i)].values,
                (std::vector<double>{i + 0.5, -static_cast<double>(i)}))
          << c.name << " row " << i;
    }
    EXPECT_EQ(table.state(), timeseries_table::kPastEnd) << c.name;
  }
}

// A last line that, with the line end before it, is shorter than 10 bytes is
// a row like any other.
TEST(TimeseriesTable, ShortLastLineIsRead) {
  TempDir dir;
  timeseries_table table(dir.write("t.txt", "YY MM DD HH\n1 1 1 0\n1 1 1 1\n"), 1000);
  EXPECT_EQ(table.value_columns(), 0);
  const std::vector<Row> rows = read_all(table);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].hour, 1);
}

TEST(TimeseriesTable, BlockCapacityFollowsTheByteBudget) {
  TempDir dir;
  std::string row = "2000 1 1 0";
  for (int i = 0; i < 10; ++i) row += " 1.0";
  timeseries_table table(dir.write("t.txt", row + "\n"), 1000000);
  EXPECT_EQ(table.block_capacity(), 10416);
  // A budget below one row still reads one row per block.
  timeseries_table tiny(dir.file("t.txt"), 10);
  EXPECT_EQ(tiny.block_capacity(), 1);
  EXPECT_EQ(read_all(tiny).size(), 1u);
}

TEST(TimeseriesTable, RowPositioning) {
  TempDir dir;
  timeseries_table table(
      dir.write("t.txt", "2000 1 1 0 1\n2000 1 1 1 2\n2000 1 1 2 3\n"), 1000);
  table.set_row(-1);
  EXPECT_EQ(table.value(0), timeseries_table::kNoData);  // no row current yet
  table.next_row();
  EXPECT_EQ(table.value(0), 1.0);
  table.advance_rows(2);
  EXPECT_EQ(table.value(0), 3.0);
  table.advance_rows(-1);
  EXPECT_EQ(table.value(0), 2.0);
  table.advance_rows(5);  // outside the block: unchanged
  EXPECT_EQ(table.value(0), 2.0);
  table.set_row(7);
  EXPECT_EQ(table.current_row(), 1);
  table.set_row(3);  // one past the last row: allowed, but no value there
  EXPECT_EQ(table.value(0), timeseries_table::kNoData);
}

TEST(TimeseriesTable, MissingFileIsStateThreeThenPastEnd) {
  TempDir dir;
  timeseries_table table;
  EXPECT_EQ(table.open(dir.file("absent.txt"), 1000), timeseries_table::kCannotOpen);
  EXPECT_EQ(table.state(), timeseries_table::kCannotOpen);
  EXPECT_NE(table.error_message().find(dir.file("absent.txt")), std::string::npos);
  table.next_row();
  EXPECT_EQ(table.state(), timeseries_table::kPastEnd);
}

// Rows that cannot be read stop the table with state 5 and a FATAL entry
// naming the file, the data row and the line; no column is shifted silently.
TEST(TimeseriesTable, BadRowsAreFatalWithFileAndRow) {
  struct Case {
    const char* name;
    const char* text;
    const char* row_and_line;
    const char* reason;
  };
  const Case cases[] = {
      {"short row", "YY MM DD HH a b\n2000 1 1 0 1 2\n2000 1 1 1 1 2\n2000 1 1 2 3\n",
       "data row 3 (line 4)", "found 5"},
      {"long row", "2000 1 1 0 1 2\n2000 1 1 1 1 2 3\n", "data row 2 (line 2)", "found 7"},
      {"non-numeric value", "2000 1 1 0 1 2\n\n2000 1 1 1 1 x2\n", "data row 2 (line 3)",
       "not a number: 'x2'"},
      {"non-numeric date", "2000 1 1 0 1 2\n2000 1 b 1 1 2\n", "data row 2 (line 2)",
       "date field 3"},
      {"dates out of order", "2000 1 1 5 1 2\n2000 1 1 6 1 2\n2000 1 1 4 1 2\n",
       "data row 3 (line 3)", "not after"},
      {"repeated date", "2000 1 1 5 1 2\n2000 1 1 5 1 2\n", "data row 2 (line 2)", "not after"},
      {"trailing text", "2000 1 1 0 1 2\n2000 1 1 1 1 2\nend of data\n", "data row 3 (line 3)",
       "found 3"},
  };
  for (const Case& c : cases) {
    DiagCapture capture;
    const std::string file = capture.dir_.write("bad.txt", c.text);
    // A budget of one row per block: the failure may lie in a later block.
    timeseries_table table(file, 10, &capture.diag_);
    read_all(table);
    EXPECT_EQ(table.state(), timeseries_table::kReadError) << c.name;
    const std::string& message = table.error_message();
    EXPECT_NE(message.find(file), std::string::npos) << c.name << ": " << message;
    EXPECT_NE(message.find(c.row_and_line), std::string::npos) << c.name << ": " << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
    EXPECT_NE(capture.console_.str().find(message), std::string::npos) << c.name;
    // The failure stays: stepping on does not turn it into a normal end.
    table.next_row();
    EXPECT_EQ(table.state(), timeseries_table::kReadError) << c.name;
    EXPECT_EQ(table.value(0), timeseries_table::kNoData) << c.name;
  }
}

TEST(TimeseriesTable, FileWithoutDataRowIsStateFive) {
  for (const char* text : {"", "header only\n", "YY MM DD HH Q\n\n  \n"}) {
    DiagCapture capture;
    timeseries_table table(capture.dir_.write("h.txt", text), 1000, &capture.diag_);
    EXPECT_EQ(table.state(), timeseries_table::kReadError) << text;
    EXPECT_NE(capture.xml().find("level=\"0\""), std::string::npos) << text;
    EXPECT_NE(capture.console_.str().find(capture.dir_.file("h.txt")), std::string::npos);
  }
}

TEST(TimeseriesTable, UnreadableFirstDataLineThrowsItsCode) {
  struct Case {
    const char* text;
    int code;
  };
  const Case cases[] = {
      {"YY MM DD HH Q\n2000 1 x 0 5\n", err::kTimeSeriesDate},
      {"2000 1 1\n", err::kTimeSeriesDate},
      {"2000 1 1 0 5 abc\n", err::kTimeSeriesValues},
  };
  for (const Case& c : cases) {
    DiagCapture capture;
    const std::string file = capture.dir_.write("f.txt", c.text);
    timeseries_table table;
    try {
      table.open(file, 1000, &capture.diag_);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (int code) {
      EXPECT_EQ(code, c.code) << c.text;
    }
    EXPECT_NE(capture.console_.str().find(file), std::string::npos) << c.text;
    EXPECT_NE(capture.console_.str().find("data row 1"), std::string::npos) << c.text;
  }
}

}  // namespace

namespace {

// A header line over 4095 characters cannot be read: state 5 with its
// FATAL entry, as for the other malformed headers. 4095 characters (and a
// CR behind them) still pass.
TEST(TimeseriesTable, OverlongHeaderLineIsStateFive) {
  {
    DiagCapture capture;
    const std::string file =
        capture.dir_.write("h.txt", "YY MM DD HH Q " + std::string(5000, 'x') + "\n2000 1 1 0 5\n");
    timeseries_table table(file, 1000, &capture.diag_);
    EXPECT_EQ(table.state(), timeseries_table::kReadError);
    EXPECT_NE(capture.console_.str().find("error reading time-series file " + file +
                                          ": header line 1 is longer than 4095 characters"),
              std::string::npos)
        << capture.console_.str();
  }
  DiagCapture capture;
  timeseries_table table(
      capture.dir_.write("h.txt", std::string(4095, 'x') + "\r\n2000 1 1 0 5\n"), 1000,
      &capture.diag_);
  EXPECT_EQ(table.state(), timeseries_table::kLastBlock);
  EXPECT_EQ(read_all(table).size(), 1u);
}

// Dates whose time key would overflow are refused: on the first data line
// with the date code, on a later row with state 5.
TEST(TimeseriesTable, DatesBeyondTheTimeKeyAreRefused) {
  for (const char* first : {"20000000000000 1 1 0 5\n", "2000 1 1 -9000000000000000 5\n"}) {
    DiagCapture capture;
    timeseries_table table;
    EXPECT_EQ(capture.thrown_code([&] {
      table.open(capture.dir_.write("f.txt", first), 1000, &capture.diag_);
    }), err::kTimeSeriesDate) << first;
    EXPECT_NE(capture.console_.str().find("is out of range"), std::string::npos) << first;
  }
  DiagCapture capture;
  timeseries_table table(
      capture.dir_.write("f.txt", "2000 1 1 0 5\n20000000000000 1 1 0 6\n"), 1000, &capture.diag_);
  EXPECT_EQ(table.state(), timeseries_table::kReadError);
  EXPECT_NE(capture.console_.str().find(
                "data row 2 (line 2): date field 1 is out of range (-1000000 to 1000000): "
                "'20000000000000'"),
            std::string::npos)
      << capture.console_.str();
  // The bound itself is a date (a row cannot begin with a sign: such a line
  // would be a header line).
  DiagCapture bounds;
  timeseries_table ok(bounds.dir_.write("f.txt", "1 1 1 0 5\n1000000 1 1 0 6\n"), 1000,
                      &bounds.diag_);
  EXPECT_EQ(read_all(ok).size(), 2u);
}

}  // namespace
