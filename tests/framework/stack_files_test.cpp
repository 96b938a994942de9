/*
 * Checks that three-dimensional stacks (rows, columns, levels) survive being written to and read
 * from ASCII, double, float and netCDF files, and that unusable files end with the right error
 * code and console text. Most tests fill a stack with values that encode their position, write it
 * to the output folder, copy it to the input folder and read it back. The model geometry of the
 * current object decides which files are accepted, so tests that change it replace the object
 * first. Error codes are thrown as int, and the console text is compared with the expected
 * message.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <vector>

#include "framework/signals.h"
#include "grid_object_fixture.h"
#include "support/memory_limit.h"

namespace {

constexpr double kNoData = -9999;

class StackFiles : public GridObjectFixture {
 protected:
  // A stack over the model grid whose value at (r, c, l) is 100 r + 10 c + l
  // plus a fraction that floats and "%lg" keep exactly.
  stack_array make_stack(int nlev) {
    // Levels run from 0 to nlev inclusive, so a cell holds nlev + 1 values; s[2][3][1], for
    // example, is 231.25. The bounds are fixed at 3 rows and 4 columns, so the current model must
    // have that size.
    stack_array s = object_->alloc_3d_matrix(1, 3, 1, 4, nlev, 3);
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) {
        for (int l = 0; l <= nlev; ++l) s[r][c][l] = 100 * r + 10 * c + l + 0.25;
      }
    }
    return s;
  }
  // Flattens a stack in file order: rows, then columns, then levels. Each cell must be allocated,
  // so a stack read with row extents, whose outer cells are null, must not be passed.
  static std::vector<double> values(const stack_array& s, int nlev) {
    std::vector<double> v;
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) {
        for (int l = 0; l <= nlev; ++l) v.push_back(s[r][c][l]);
      }
    }
    return v;
  }
  // Reads from the input folder into s and returns the highest level index, so a stack with a
  // single level gives 0.
  int read(const std::string& name, stack_array& s) { return object_->read_stack(name, s, false); }
  // The console text of a failed read after its "reading ..." line.
  template <typename F>
  std::string failure(int code, F f) {
    const std::string console = expect_thrown(code, f);
    if (console.rfind("reading ", 0) != 0) return console;
    // Without a line end find() returns npos, and npos + 1 wraps to 0, so the whole text is kept.
    return console.substr(console.find('\n') + 1);
  }
  // The writer and the reader use different folders. Overwriting is needed because several tests
  // write the same name more than once, and copy_file would otherwise fail.
  void to_input(const std::string& name) {
    std::filesystem::copy_file(out(name), in(name),
                               std::filesystem::copy_options::overwrite_existing);
  }
};

TEST_F(StackFiles, RoundTripInEveryFormat) {
  struct Format {
    const char* name;
    bool ascii, doubles;
  };
  // 0 is the smallest stack, one level per cell; 2 checks that several levels keep their order.
  for (int nlev : {0, 2}) {
    const stack_array s = make_stack(nlev);
    for (const Format f : {Format{"s.asc", true, false}, Format{"s.dbl", false, true},
                           Format{"s.flt", false, false}}) {
      object_->write_stack(f.name, s.rows(), nlev, f.ascii, f.doubles, false);
      to_input(f.name);
      stack_array back;
      EXPECT_EQ(read(f.name, back), nlev) << f.name;
      EXPECT_EQ(values(back, nlev), values(s, nlev)) << f.name << " nlev " << nlev;
      // The header has twelve values with the level count last, so header_values() is indexed from
      // 1.
      EXPECT_EQ(object_->header_values()[12], nlev);
    }
  }
}

// With row extents the stack read keeps only the cells of the extents; a
// stack that holds only those is written with nodata in the other cells,
// in every format, the file still holding whole rows.
TEST_F(StackFiles, StacksOfTheRowExtentsReadAndWriteWholeRows) {
  const int nlev = 1;
  const stack_array s = make_stack(nlev);
  // Indexed by row from 1, so entry 0 is a filler. A last column below the first marks an empty
  // row: row 1 holds nothing, row 2 columns 2 to 3 and row 3 all four, 6 of the 12 cells.
  std::vector<row_extent> extents = {{0, -1}, {2, 3}, {0, -1}, {1, 4}};
  auto inside = [&](int r, int c) {
    return c >= extents[static_cast<std::size_t>(r)].first_col &&
           c <= extents[static_cast<std::size_t>(r)].last_col;
  };
  // Built in the order of values(), so the two vectors can be compared directly.
  std::vector<double> expected;
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c)
      for (int l = 0; l <= nlev; ++l) expected.push_back(inside(r, c) ? s[r][c][l] : kNoData);
  struct Format {
    const char* name;
    bool ascii, doubles;
  };
  for (const Format f : {Format{"e.asc", true, false}, Format{"e.dbl", false, true},
                         Format{"e.flt", false, false}}) {
    SCOPED_TRACE(f.name);
    // The source file has to hold all cells, so the extents are off while it is written and are
    // set only for the read that follows.
    object_->row_extents = nullptr;
    object_->write_stack(f.name, s.rows(), nlev, f.ascii, f.doubles, false);
    to_input(f.name);
    // The object gets a bare pointer, so the vector must stay alive and unchanged in size while it
    // is set.
    object_->row_extents = extents.data();
    stack_array held;
    ASSERT_EQ(read(f.name, held), nlev);
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) {
        // Cells outside the extents are null. This has to be an ASSERT, as the next line
        // dereferences the cell.
        ASSERT_EQ(held[r][c] != nullptr, inside(r, c)) << r << " " << c;
        if (inside(r, c)) EXPECT_EQ(held[r][c][1], s[r][c][1]);
      }
    // Written back, read as a whole stack: nodata outside the extents.
    const std::string again = std::string("again_") + f.name;
    // The extents are still set here, because held has no memory for the outer cells and the
    // writer must fill in nodata for them.
    object_->write_stack(again, held.rows(), nlev, f.ascii, f.doubles, false);
    to_input(again);
    // Cleared so that the reader takes in the nodata cells as well.
    object_->row_extents = nullptr;
    stack_array whole;
    ASSERT_EQ(read(again, whole), nlev);
    EXPECT_EQ(values(whole, nlev), expected);
  }
}

TEST_F(StackFiles, FileLayouts) {
  const stack_array s = make_stack(1);
  object_->write_stack("l.asc", s.rows(), 1, true, false, false);
  const std::string text = read_file(out("l.asc"));
  // Each header line is a word, a tab and a number with six decimals. The statistics from cnt to
  // average are written as 0.
  const std::string header =
      "stack_ncols\t4.000000\nnrows\t3.000000\nxll\t1000.000000\nyll\t2000.000000\n"
      "cs\t100.000000\nnodata\t-9999.000000\ncnt\t0.000000\nmin\t0.000000\nmax\t0.000000\n"
      "sum\t0.000000\naverage\t0.000000\nnumlevels\t1.000000\n";
  EXPECT_EQ(text.substr(0, header.size()), header);
  // Cell by cell, levels within a cell, one value a line.
  EXPECT_EQ(text.substr(header.size(), 23), "110.25\n111.25\n120.25\n12");

  object_->write_stack("l.dbl", s.rows(), 1, false, true, false);
  const std::string bytes = read_file(out("l.dbl"));
  // 12 header values and 3 * 4 cells of 2 levels make 36 doubles, with nothing between header,
  // rows or cells.
  ASSERT_EQ(bytes.size(), (12 + 3 * 4 * 2) * sizeof(double));
  std::vector<double> file(bytes.size() / sizeof(double));
  std::memcpy(file.data(), bytes.data(), bytes.size());
  EXPECT_EQ(std::vector<double>(file.begin(), file.begin() + 12),
            (std::vector<double>{4, 3, 1000, 2000, 100, kNoData, 0, 0, 0, 0, 0, 1}));
  // Index 12 is the first value after the header, cell (1, 1) level 0. Its level 1 comes next,
  // before cell (1, 2); the last value is 300 + 40 + 1 + 0.25.
  EXPECT_EQ(file[12], 110.25);
  EXPECT_EQ(file[13], 111.25);
  EXPECT_EQ(file[14], 120.25);
  EXPECT_EQ(file.back(), 341.25);
}

// The reader goes by the position of the header values, not their words. The carriage returns,
// also after the level count, must not disturb the numbers.
TEST_F(StackFiles, HeaderWordsAreNotChecked) {
  std::string text =
      "stackcols 4\nrows 3\nx 1000\ny 2000\nsize 100\nnd -9999\na 0\nb 0\nc 0\nd 0\ne 0\n"
      "levels 0\r\n";
  // One level over 3 * 4 cells takes 12 values, so the last cell must receive 12.
  for (int i = 1; i <= 12; ++i) text += std::to_string(i) + "\r\n";
  dir_.write("in/w.asc", text);
  stack_array s;
  EXPECT_EQ(read("w.asc", s), 0);
  EXPECT_EQ(s[3][4][0], 12);
}

TEST_F(StackFiles, TinyFloatStackIsRecognised) {
  // One cell and one level: a float stack shorter than a double header.
  make_object(ModelGeometry{1, 1, 1000, 2000, 100, kNoData});
  stack_array s = object_->alloc_3d_matrix(1, 1, 1, 1, 0, 1);
  s[1][1][0] = 4.5;
  object_->write_stack("t.flt", s.rows(), 0, false, false, false);
  // 13 floats are 52 bytes, while a header of 12 doubles needs 96. Coming up short on a double
  // header therefore must not be taken as the end of the matter.
  EXPECT_EQ(read_file(out("t.flt")).size(), 13 * sizeof(float));
  to_input("t.flt");
  stack_array back;
  EXPECT_EQ(read("t.flt", back), 0);
  EXPECT_EQ(back[1][1][0], 4.5);
}

TEST_F(StackFiles, GeometryMustMatchExactly) {
  const stack_array s = make_stack(0);
  object_->write_stack("a_stack_file_with_a_rather_long_name.asc", s.rows(), 0, true, false,
                       false);
  to_input("a_stack_file_with_a_rather_long_name.asc");
  const std::string path = in("a_stack_file_with_a_rather_long_name.asc");
  // A second registered grid, so that the error text has another file to list beside the refused
  // stack.
  Matrix zones = object_->matrix(1, 3, 1, 4, 3);
  object_->register_grid({.index = 1, .identifier = "[zone_grid]", .file_name = "zones.asc",
                          .grid = zones.rows(), .first_row = 1, .last_row = 3});

  struct Case {
    ModelGeometry model;
    const char* what;
  };
  // Each model differs from the file in one measure only. A cell size off by 0.0001 is already
  // refused, and so is a corner half a cell away, whereas the corner off by 0.4 at the end is 0.4
  // % of a cell and passes.
  for (const Case& c : {Case{{4, 3, 1000, 2000, 100.0001, kNoData}, "cell size"},
                        Case{{4, 3, 1000, 2000, 100, -1}, "nodata"},
                        Case{{5, 3, 1000, 2000, 100, kNoData}, "columns"},
                        Case{{4, 3, 1050, 2000, 100, kNoData}, "corner"}}) {
    make_object(c.model);
    stack_array back;
    const std::string console = failure(24, [&] { read("a_stack_file_with_a_rather_long_name.asc", back); });
    EXPECT_EQ(console.substr(0, console.find('\n') + 1),
              path + " has not the specified grid measures (in test_module)\n")
        << c.what;
    // Only the last 35 characters of the path are listed. The file name alone has 40, so the
    // listed part starts inside the name, whatever folder the test runs in.
    EXPECT_NE(console.find("\nzones.asc " + path.substr(path.size() - 35) + "\n"),
              std::string::npos)
        << console;
  }
  // Corners within 1 % of a cell are the same corner.
  make_object(ModelGeometry{4, 3, 1000.4, 1999.6, 100, kNoData});
  stack_array back;
  EXPECT_EQ(read("a_stack_file_with_a_rather_long_name.asc", back), 0);
}

TEST_F(StackFiles, BadStacksEndWithTheirCode) {
  const std::string path = in("bad");
  const std::string header =
      "stack_ncols 4\nnrows 3\nxll 1000\nyll 2000\ncs 100\nnodata -9999\ncnt 0\nmin 0\nmax 0\n"
      "sum 0\naverage 0\nnumlevels 1\n";
  std::string cut;
  // Row 1 takes 4 columns of 2 levels, 8 values; the ninth fills level 0 of row 2, column 1.
  for (int i = 0; i < 2 * 4 + 1; ++i) cut += "1\n";  // row 2, column 1, level 1 missing
  std::vector<double> binary_header = {4, 3, 1000, 2000, 100, kNoData, 0, 0, 0, 0, 0, 1};
  std::string short_binary(reinterpret_cast<const char*>(binary_header.data()), 96);
  // Binary stacks are reported by row only, so the one value present in row 2 does not show in the
  // message.
  short_binary += std::string(8 * 9, '\0');  // row 1 and one value of row 2
  std::vector<double> other_nodata = binary_header;
  // The body of this case is complete (24 doubles), so the nodata value in the header, unlike the
  // model's, is the one reason why the format is not recognised.
  other_nodata[5] = -1;
  struct Case {
    const char* what;
    std::string content;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ASCII value missing", header + cut, 22,
       "error reading ascii stack " + path + "at row 2, column 1, level 1\n"},
      {"ASCII value not a number", header + "1\nx\n", 22,
       "error reading ascii stack " + path + "at row 1, column 1, level 1\n"},
      {"ASCII header cut short", "stack_ncols 4\nnrows 3\n", 22,
       "error reading from " + path + "\n"},
      {"negative level count", "stack_ncols 4\nnrows 3\nxll 1000\nyll 2000\ncs 100\n"
                               "nodata -9999\ncnt 0\nmin 0\nmax 0\nsum 0\naverage 0\nnumlevels -2\n",
       22, "error reading from " + path + ": invalid number of levels -2\n"},
      {"binary row short", short_binary, 22,
       "error reading double stack " + path + "at row 2\n"},
      {"binary nodata not -9999",
       std::string(reinterpret_cast<const char*>(other_nodata.data()), 96) +
           std::string(8 * 24, '\0'),
       22, "could not recognise file format (ascii, single float or double float) for stack " +
               path + "\n"},
      {"too short for a header", "STACK", 22, "error reading from " + path + "\n"},
  };
  for (const Case& c : cases) {
    dir_.write("in/bad", c.content);
    stack_array s;
    EXPECT_EQ(failure(c.code, [&] { read("bad", s); }), c.message) << c.what;
  }
  stack_array s;
  // The whole console text is compared here, which also shows that no "reading" line is printed
  // when the file cannot be opened.
  EXPECT_EQ(expect_thrown(21, [&] { read("absent", s); }), "error opening " + in("absent") + "\n");
}

TEST_F(StackFiles, WriteFailuresEndWithTheirCode) {
  const stack_array s = make_stack(0);
  for (bool ascii : {true, false}) {
    // The prescribed entry, then the system's reason.
    EXPECT_EQ(expect_thrown(26, [&] { object_->write_stack("no/dir", s.rows(), 0, ascii, true, false); }),
              "error opening " + out("no/dir") + "\n" + out("no/dir") +
                  " cannot be written: No such file or directory (the folder " + out("no") +
                  " does not exist)\n");
    // Opening this Linux device succeeds and writing to it fails, which separates code 18 from the
    // code 26 of a failed opening. A stack this small may stay in a buffer until it is flushed or
    // closed, so the failure has to be noticed then too.
    if (std::filesystem::exists("/dev/full")) {
      expect_thrown(18, [&] { object_->write_stack("/dev/full", s.rows(), 0, ascii, true, false); });
    }
  }
}

TEST_F(StackFiles, ReadingAndWritingKeepTheCtrlCHandler) {
  // A Ctrl-C while a stack is read or written is kept as a request for the
  // time loop; it neither kills the process nor gets lost.
  const stack_array s = make_stack(0);
  object_->write_stack("c.dbl", s.rows(), 0, false, true, false);
  to_input("c.dbl");
  install_ctrl_c_handler();
  stack_array back;
  read("c.dbl", back);
  struct sigaction now {};
  // With a null new action sigaction() only reports the current handler and changes nothing.
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &on_ctrl_c);
  object_->write_stack("c.dbl", s.rows(), 0, false, true, false);
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &on_ctrl_c);
  // Drops any earlier request, so that the one taken below can only come from this raise.
  clear_ctrl_c_request();
  // raise() returns after the handler has run, so the request can be checked at once. With the
  // default action the signal would end the test process.
  std::raise(SIGINT);
  EXPECT_TRUE(take_ctrl_c_request());
  install_ctrl_c_handler();
}

TEST_F(StackFiles, NetcdfStacksWriteOneStepPerLevel) {
  const stack_array s = make_stack(2);
  // The last flag selects netCDF. The file name gains ".nc", and the variable is the name's stem
  // without its underscore.
  object_->write_stack("soil_temp.stk", s.rows(), 2, false, true, true);
  for (int l = 0; l <= 2; ++l) {
    Matrix m;
    // A level is addressed as a time step of the variable, so three levels are read back as three
    // separate two-dimensional grids.
    object_->read_grid(out("soil_temp.stk.nc") + "<soiltemp>" + std::to_string(l), m);
    EXPECT_EQ(m[2][3], 230.25 + l);
    EXPECT_EQ(m[3][4], 340.25 + l);
  }
}

}  // namespace

namespace {

// A model whose own nodata value is not -9999 reads back the binary stacks
// it wrote.
TEST_F(StackFiles, BinaryStacksOfTheModelsOwnNodataAreRecognised) {
  // Replaced before make_stack(), which allocates through the current object. The reader has to
  // compare the binary header with the nodata value of the model, not with a fixed -9999.
  make_object(ModelGeometry{.nodata = -1});
  const stack_array s = make_stack(2);
  for (bool doubles : {true, false}) {
    SCOPED_TRACE(doubles ? "doubles" : "floats");
    object_->write_stack("own.stack", s.rows(), 2, false, doubles, false);
    to_input("own.stack");
    stack_array back;
    EXPECT_EQ(read("own.stack", back), 2);
    EXPECT_EQ(values(back, 2), values(s, 2));
  }
}

// A level count that the file cannot hold ends with the reader's message
// before the stack is allocated (in a child with a bounded address space).
TEST_F(StackFiles, LevelCountIsCheckedAgainstTheFileBeforeAllocating) {
  const std::string path = in("huge");
  // 1e8 levels over 12 cells are 1.2e9 values, claimed by a file of some hundred bytes. Allocating
  // for the claim first would hit the memory limit before the reader could report the short file.
  std::vector<double> header = {4, 3, 1000, 2000, 100, kNoData, 0, 0, 0, 0, 0, 1e8};
  std::string float_stack;
  for (double v : header) {
    const float f = static_cast<float>(v);
    float_stack.append(reinterpret_cast<const char*>(&f), sizeof f);
  }
  // 16 bytes are four floats or two doubles, far less than one row, so both binary readers must
  // stop at row 1.
  float_stack += std::string(16, '\0');
  std::string double_stack(reinterpret_cast<const char*>(header.data()), 96);
  double_stack += std::string(16, '\0');
  // The three values fill levels 0 to 2 of the first cell, so level 3 is the first one missing.
  const std::string ascii_stack =
      "stack_ncols 4\nnrows 3\nxll 1000\nyll 2000\ncs 100\nnodata -9999\ncnt 0\nmin 0\n"
      "max 0\nsum 0\naverage 0\nnumlevels 1e8\n1\n2\n3\n";
  struct Case {
    const char* what;
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"floats", float_stack, "error reading float stack " + path + "at row 1\n"},
      {"doubles", double_stack, "error reading double stack " + path + "at row 1\n"},
      {"ascii", ascii_stack, "error reading ascii stack " + path + "at row 1, column 1, level 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.write("in/huge", c.content);
    const std::string console_file = dir_.file("console.txt");
    // The child's memory is not shared with the test, so its console text comes back through a
    // file and the error code through the rethrown int. Any other exception, such as a failed
    // allocation, skips the handler and writes no console text.
    const limited_run run = run_with_memory_limit([&] {
      stack_array s;
      try {
        read("huge", s);
      } catch (int) {
        std::ofstream(console_file) << console_.str();
        throw;
      }
    });
    EXPECT_EQ(run.code, 22);
    const std::string console = read_file(console_file);
    // Searched for rather than compared whole, as the console also holds the text printed before
    // the error.
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
  }
}

}  // namespace
