/*
 * Runs the point output module in one process on a 3 x 4 grid held in memory and compares the text
 * files, the buffered rows, the error codes and the console messages with expected ones. The
 * fixture builds grids, pool and context first; a test then writes its control section to a
 * scratch directory, may replace grids in the pool, and builds the module, which reads that
 * section and creates the files. After that, collect_values feeds it sub-steps and ends of steps,
 * and flush_buffers or release brings the rows to disk. The module sees the grids through
 * pointers, so a value assigned between two calls is what the next call samples.
 */
#include "services/special_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "framework/grid_pool.h"
#include "support/diag_capture.h"
#include "support/temp_dir.h"

namespace {

// Handed to the module as the context's nodata value and expected back for points that yield no
// value.
constexpr double kNodata = -9999;

// Gives a test access to the process number and strip, so that one process
// can play another process of a decomposed run.
class PointOutput : public SpecialOutputClass {
 public:
  using SpecialOutputClass::SpecialOutputClass;
  // Overwrites members inherited from the module, so it is called after build(), which constructs
  // with the rows given in context_. The grids in the pool must cover rows first to last.
  void act_as_process(int process, int first, int last) {
    rank = process;
    first_row = first;
    last_row = last;
  }
};

// A model grid of 3 rows and 4 columns, lower left corner (1000, 2000),
// cells of 100: column = ceil((x - 1000) / 100), row = 3 - floor((y - 2000) / 100).
// Pool: 1 zone grid, "MPIRegions" (all cells process 0), "precipitation",
// "baseflow" and the stack "soil_moisture" with levels 0..2.
class PointOutputTest : public ::testing::Test, protected DiagCapture {
 protected:
  // The matrices have to exist before their row pointers go into the pool, and the pool before its
  // entries go into the context. owners_ is not filled here: as allocated, its cells must read as
  // process 0, or the module would sample nothing in the other tests.
  PointOutputTest() {
    zone_grid_ = memory_.matrix(1, 3, 1, 4, 3);
    owners_ = memory_.matrix(1, 3, 1, 4, 3);
    precipitation_ = memory_.matrix(1, 3, 1, 4, 3);
    baseflow_ = memory_.matrix(1, 3, 1, 4, 3);
    soil_moisture_ = memory_.alloc_3d_matrix(1, 3, 1, 4, 2, 3);
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) zone_grid_[r][c] = 1;
    }
    add_grid(1, "[zone_grid]", zone_grid_.rows());
    add_grid(2, "MPIRegions", owners_.rows());
    add_grid(3, "precipitation", precipitation_.rows());
    add_grid(4, "baseflow", baseflow_.rows());
    // Set by hand because add_grid fills only the plain grid pointer. The entry's grid stays
    // unset, which PointsWithoutValue uses for an entity that names a stack but no level.
    pool_[5].identifier = "soil_moisture";
    pool_[5].stack = soil_moisture_.rows();
    // The highest level index, not the number of levels: with 2, the levels 0, 1 and 2 can be read
    // and Level = 3 lies outside.
    pool_[5].levels = 2;

    // The context receives raw pointers into both vectors further down, so neither may be resized
    // after this.
    zone_ranks_ = {0, 1};
    zone_records_.assign(2, zone_stat_record{});
    // diag_ comes from the base class DiagCapture, so it exists before the members of this fixture
    // and is destroyed after them.
    context_.log = &diag_;
    context_.control_file_name = dir_.file("run.intern");
    context_.grid_pool = pool_.entries();
    context_.zone_ranks = zone_ranks_.data();
    context_.zone_records = zone_records_.data();
    context_.zone_count = 1;
    context_.highest_zone_code = 1;
    context_.ncols = 4;
    context_.nrows = 3;
    context_.xllcorner = 1000;
    context_.yllcorner = 2000;
    context_.cellsize = 100;
    context_.nodata = kNodata;
    context_.first_row = 1;
    context_.last_row = 3;
    // File names in the section are relative to this directory, which is why out() looks for them
    // in dir_.
    context_.default_output_directory = dir_.path().string() + "/";
  }

  void add_grid(int index, const std::string& id, double** grid) {
    pool_[index].identifier = id;
    pool_[index].grid = grid;
  }

  // The section after its header: switch, step, then the given text.
  void section(const std::string& body) {
    // The sections around ours have a switch, a step and, in the first one, a pair of braces of
    // their own, so the module has to find its header and must not take its settings from a
    // neighbour.
    dir_.write("run.intern", "[other]\n1\n60\n{ not ours }\n[special_output]\n1\n60\n" + body +
                                 "\n[data_assimilation]\n0\n60\n");
  }

  // The first line is exactly 14 characters long including its line end; MalformedSectionsAreFatal
  // cuts it off with substr(14).
  static std::string one_file(const std::string& entities, const std::string& name = "p.txt") {
    return "numfiles = 1;\nfile {\n filename = " + name + ";\n header = h;\n" + entities + "}\n";
  }

  // The last entry is a FATAL one and the console shows the message.
  bool fatal_logged(const std::string& message) const {
    // Console text accumulates during a test. Loops over cases therefore clear console_ before
    // build(), or a message left by an earlier case could satisfy the search.
    return diag_.current_level() == DiagStream::kFatal &&
           console_.str().find(message) != std::string::npos;
  }

  std::string out(const std::string& name) const { return read_file(dir_.file(name)); }

  // Builds the module and returns the error code it reports.
  int build(int substeps = 1) {
    // Starts at a value that is neither success nor an expected error, so a constructor that
    // leaves the code unset fails the test.
    int code = -1;
    // The new module is complete before the assignment destroys the previous one, so both exist
    // for a moment when a test builds repeatedly.
    output_ = std::make_unique<PointOutput>(context_, substeps, code);
    return code;
  }

  // One whole time step: the sub-step calls pass flag 1 and a number counted from 1, and the
  // closing call with 0, 0 takes the end-of-step values and completes the row. With substeps = 0
  // only the closing call is made.
  void step(int day, int substeps) {
    for (int k = 1; k <= substeps; ++k) output_->collect_values(0, 12, day, 5, 2020, 1, k);
    output_->collect_values(0, 12, day, 5, 2020, 0, 0);
  }

  // Members are destroyed in reverse order of declaration: output_ goes first, while the context,
  // pool and grids it was built from still exist, and memory_ goes after the matrices taken from
  // it.
  memory_handling memory_;
  grid_pool_table pool_;
  Matrix zone_grid_, owners_, precipitation_, baseflow_;
  Matrix3D soil_moisture_;
  std::vector<int> zone_ranks_;
  std::vector<zone_stat_record> zone_records_;
  ModuleContext context_;
  std::unique_ptr<PointOutput> output_;
};

// Two files, three entities, one of them a sub-step quantity, four sub-steps
// per step, three steps.
TEST_F(PointOutputTest, TwoFilesThreeEntitiesOverThreeSteps) {
  // The two blocks vary the layout on purpose: coordinates separated by a comma or by blanks, an
  // entity on one line or on several, and a filename that comes after the entity using it.
  section(
      "numfiles = 2;\n"
      "first_file {\n"
      "  filename = p1.txt; header = first;\n"
      "  entity { ID = precipitation; Symbol = P; Xcoords = 1050, 1350; Ycoords = 2250 2050; }\n"
      "  entity {\n    ID = baseflow;\n    Symbol = QB;\n    Xcoords = 1250;\n    Ycoords = 2150;\n  }\n"
      "}\n"
      "\n"
      "second_file {\n"
      "  header = second;\n"
      "  entity { ID = soil_moisture; Symbol = SM; Xcoords = 1250 1050; Ycoords = 2150 2250;"
      " Level = 2 0; }\n"
      "  filename = p2.txt;\n"
      "}\n");
  ASSERT_EQ(build(4), 0) << console_.str();
  ASSERT_EQ(output_->file_count(), 2);
  // With four sub-steps, baseflow is summed over the step, while precipitation is taken once at
  // its end.
  EXPECT_TRUE(output_->file(0).entity_list()[1].is_substep_quantity());
  EXPECT_FALSE(output_->file(0).entity_list()[0].is_substep_quantity());

  for (int day = 1; day <= 3; ++day) {
    for (int k = 1; k <= 4; ++k) {
      // Base flow changes in every sub-step; the row holds the step's sum.
      for (int r = 1; r <= 3; ++r) {
        // The four values add up to 4 * day + 2.5, hence 6.5, 10.5 and 14.5 in the QB column.
        for (int c = 1; c <= 4; ++c) baseflow_[r][c] = day + 0.25 * k;
      }
      output_->collect_values(0, 12, day, 5, 2020, 1, k);
    }
    // These grids get their values only after the sub-steps, so the expected rows also show that
    // both are read in the closing call.
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) {
        precipitation_[r][c] = day * 100 + r * 10 + c;
        for (int level = 0; level <= 2; ++level) {
          soil_moisture_[r][c][level] = level * 1000 + r * 10 + c + day;
        }
      }
    }
    output_->collect_values(0, 12, day, 5, 2020, 0, 0);
  }
  output_->release();

  // Header cells read symbol/column/row. The point 1350, 2050 is column 4, row 3, so on day 1 it
  // holds 100 + 30 + 4 = 134.
  EXPECT_EQ(out("p1.txt"),
            "YY\tMM\tDD\tHH\tP/1/1\tP/4/3\tQB/3/2\n"
            "first\n"
            "YY\tMM\tDD\tHH\tP/1050/2250\tP/1350/2050\tQB/1250/2150\n"
            "2020\t5\t1\t12\t111\t134\t6.5\n"
            "2020\t5\t2\t12\t211\t234\t10.5\n"
            "2020\t5\t3\t12\t311\t334\t14.5\n");
  // For a stack the level follows as the last part. SM/2 at 1250, 2150 is column 3, row 2, so day
  // 1 gives 2000 + 20 + 3 + 1 = 2024; the points keep the order of the section, not that of the
  // grid.
  EXPECT_EQ(out("p2.txt"),
            "YY\tMM\tDD\tHH\tSM/3/2/2\tSM/1/1/0\n"
            "second\n"
            "YY\tMM\tDD\tHH\tSM/1250/2150/2\tSM/1050/2250/0\n"
            "2020\t5\t1\t12\t2024\t12\n"
            "2020\t5\t2\t12\t2025\t13\n"
            "2020\t5\t3\t12\t2026\t14\n");
  const std::string log = console_.str();
  EXPECT_NE(log.find("write " + dir_.file("p1.txt")), std::string::npos);
  // The size reported for p1.txt: three points and four date columns in three rows of 8-byte
  // numbers, 168 bytes.
  EXPECT_NE(log.find("(" + std::to_string((3 + 4) * 3 * 8) + " of 2097152 buffer-bytes)"),
            std::string::npos);
}

// With a single sub-step baseflow is not summed: the 5 seen in the sub-step call leaves no trace,
// and the 7 present at the closing call is stored.
TEST_F(PointOutputTest, WithoutSubstepsEveryEntityTakesTheEndOfStepValue) {
  section(one_file("entity { ID = baseflow; Symbol = QB; Xcoords = 1050; Ycoords = 2250; }\n"));
  ASSERT_EQ(build(1), 0) << console_.str();
  EXPECT_FALSE(output_->file(0).entity_list()[0].is_substep_quantity());
  baseflow_[1][1] = 5;
  output_->collect_values(0, 12, 1, 5, 2020, 1, 1);
  baseflow_[1][1] = 7;
  output_->collect_values(0, 12, 1, 5, 2020, 0, 0);
  EXPECT_DOUBLE_EQ(output_->file(0).value(1, 1), 7);
}

// Edges: a point on the left or upper edge lies outside, one on the right or
// lower edge inside.
TEST_F(PointOutputTest, PointsOnTheGridEdges) {
  // Traced by the formula above the fixture: x = 1000 gives column ceil(0) = 0 and y = 2300 gives
  // row 3 - 3 = 0, both outside, whereas x = 1400 gives column 4 and y = 2000 gives row 3. The
  // value 1e300 fits no integer type, so it has to be refused before it becomes a row number.
  const struct {
    double x, y;
    int code;
    const char* message;  // the header cell or the error text
  } cases[] = {
      {1000, 2150, 1008,
       "Error in section [special_output]: x-coordinate 1000, defined as point 1 for "
       "entity precipitation, is located outside the actual grid."},
      {1400, 2000, 0, "P/4/3"},
      {1001, 2299.5, 0, "P/1/1"},
      {1250, 2300, 1008,
       "Error in section [special_output]: y-coordinate 2300, defined as point 1 for "
       "entity precipitation, is located outside the actual grid."},
      {1400.01, 2100, 1008, "x-coordinate 1400.01, defined as point 1"},
      {1050, 1e300, 1008, "y-coordinate 1e+300, defined as point 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " " + std::to_string(c.y));
    console_.str("");
    // Default stream formatting writes 1e300 as 1e+300 and 1400.01 unchanged, the same spelling
    // the messages are expected to show.
    std::ostringstream xs, ys;
    // A valid point in column 2, row 2 comes first, so the tested one is the second. The messages
    // count from 0 and call it point 1.
    xs << "1150 " << c.x;
    ys << "2150 " << c.y;
    section(one_file("entity { ID = precipitation; Symbol = P; Xcoords = " + xs.str() +
                     "; Ycoords = " + ys.str() + "; }\n"));
    EXPECT_EQ(build(), c.code);
    if (c.code == 0) {
      // Read straight after build(), without a release: the header lines are already in the file
      // once the constructor returns.
      EXPECT_NE(out("p.txt").find(std::string("P/2/2\t") + c.message + "\n"), std::string::npos);
    } else {
      EXPECT_TRUE(fatal_logged(c.message)) << console_.str();
    }
  }
}

// Several faults share a code, 1007 for two of them and 104 for the syntax errors, so only the
// message proves that a case failed for the intended reason.
TEST_F(PointOutputTest, MalformedSectionsAreFatal) {
  // A valid entity for the cases whose fault lies in the file name or the file block, so that the
  // entity cannot be what is refused.
  const std::string ok_entity =
      "entity { ID = precipitation; Symbol = P; Xcoords = 1050; Ycoords = 2250; }\n";
  // The message is searched for as a part of the console text, so a case may give just the telling
  // piece of it. The case with too few blocks removes the numfiles line of one_file() and puts its
  // own in front, leaving one block where two are announced.
  const struct {
    const char* what;
    std::string body;
    int code;
    const char* message;
  } cases[] = {
      {"3 x, 2 y",
       one_file("entity { ID = baseflow; Symbol = B; Xcoords = 1050 1150 1250; "
                "Ycoords = 2050 2150; }\n"),
       1006,
       "Error in section [special_output]: count of X coordinates dos not match the "
       "number of Y coordinates for entity baseflow\n"},
      {"2 points, 1 level",
       one_file("entity { ID = soil_moisture; Symbol = S; Xcoords = 1050 1150; "
                "Ycoords = 2050 2150; Level = 1; }\n"),
       1007,
       "Error in section [special_output]: number of levels dos not match the number of "
       "X and Y coordinates for entity soil_moisture. EIther each point has a level or none "
       "has."},
      {"file not creatable", one_file(ok_entity, "missing_dir/p.txt"), 1007,
       "error opening file for special output of file\n"},
      {"unknown grid",
       one_file("entity { ID = no_such_grid; Symbol = N; Xcoords = 1050; Ycoords = 2250; }\n"),
       33, "no_such_grid not found in memory,\nThese data are needed within special_output"},
      {"ID missing", one_file("entity { Symbol = P; Xcoords = 1050; Ycoords = 2250; }\n"), 104,
       "key ID is missing in an entity block"},
      {"Symbol empty",
       one_file("entity { ID = precipitation; Symbol = ; Xcoords = 1050; Ycoords = 2250; }\n"),
       104, "key Symbol has no value for entity precipitation"},
      {"Ycoords missing", one_file("entity { ID = precipitation; Symbol = P; Xcoords = 1050; }\n"),
       104, "key Ycoords is missing for entity precipitation"},
      {"x not a number",
       one_file("entity { ID = precipitation; Symbol = P; Xcoords = 1050 x11; "
                "Ycoords = 2250 2250; }\n"),
       104, "value \"x11\" of Xcoords is not a valid number for entity precipitation"},
      {"level not an integer",
       one_file("entity { ID = soil_moisture; Symbol = S; Xcoords = 1050; Ycoords = 2250; "
                "Level = 1.5; }\n"),
       104, "value \"1.5\" of Level is not a valid integer"},
      {"list ends at the brace",
       one_file("entity { ID = precipitation; Symbol = P; Ycoords = 2250; Xcoords = 1050 }\n"),
       104, "value \"}\" of Xcoords is not a valid number"},
      {"filename missing", "numfiles = 1;\nfile {\n header = h;\n" + ok_entity + "}\n", 104,
       "key filename is missing in a file block"},
      {"entity without braces",
       "numfiles = 1;\nfile {\n filename = p.txt; header = h;\n entity ID = x;\n}\n", 104,
       "entity without a block in braces"},
      {"fewer blocks than numfiles", "numfiles = 2;\n" + one_file(ok_entity).substr(14), 104,
       "numfiles is 2, but file block 2 was not found"},
      {"block not closed", "numfiles = 1;\nfile {\n filename = p.txt; header = h;\n" + ok_entity,
       104, "file block 1 was not found or is not closed"},
      {"numfiles not a number", "numfiles = two;\n", 104, "numfiles must be an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    console_.str("");
    section(c.body);
    EXPECT_EQ(build(), c.code);
    EXPECT_TRUE(fatal_logged(c.message)) << console_.str();
  }
}

// Each case must build without an error. An absent or zero numfiles means no files, just like a
// switch of 0.
TEST_F(PointOutputTest, SectionVariantsThatAreRead) {
  const struct {
    const char* what;
    std::string body;
    int files;
  } cases[] = {
      {"switch off", "", 0},
      {"numfiles absent", "nothing here\n", 0},
      {"numfiles 0", "numfiles = 0;\n", 0},
      {"\"entity\" inside a file name",
       one_file("entity { ID = precipitation; Symbol = P; Xcoords = 1050; Ycoords = 2250; }\n",
                "entity_points.txt"),
       1},
      // One line closes the entity and the file; the next file follows.
      {"two closing braces on one line",
       "numfiles = 2;\nf {\n filename = a.txt; header = h;\n entity { ID = precipitation;\n"
       " Symbol = P; Xcoords = 1050; Ycoords = 2250; }}\n"
       "g { filename = b.txt; header = h; }\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // section() always writes switch 1, so this case needs a control file of its own.
    if (std::string(c.what) == "switch off") {
      dir_.write("run.intern", "[special_output]\n0\n60\n");
    } else {
      section(c.body);
    }
    EXPECT_EQ(build(), 0) << console_.str();
    EXPECT_EQ(output_->file_count(), c.files);
    // Also run for the cases without files, where collecting and releasing must simply do nothing
    // harmful.
    output_->collect_values(0, 1, 1, 1, 2020, 0, 0);
    output_->release();
  }
  // The first 18 characters are exactly the first header line with its line end.
  EXPECT_EQ(read_file(dir_.file("entity_points.txt")).substr(0, 18), "YY\tMM\tDD\tHH\tP/1/1\n");
  // Block g has no entities, yet its file gets all header lines and a row holding only the date.
  EXPECT_EQ(read_file(dir_.file("b.txt")), "YY\tMM\tDD\tHH\nh\nYY\tMM\tDD\tHH\n2020\t1\t1\t1\n");
}

// Points that this process may not sample, or that have no value, give
// -9999; in a sub-step quantity they stay -9999 instead of adding up.
TEST_F(PointOutputTest, PointsWithoutValue) {
  // Columns 1 to 3 are precipitation, 4 to 6 soil moisture at levels 2, 3 and -1, 7 and 8
  // baseflow, and 9 the stack without a level.
  section(one_file(
      "entity { ID = precipitation; Symbol = P; Xcoords = 1050 1150 1250; "
      "Ycoords = 2250 2250 2250; }\n"
      "entity { ID = soil_moisture; Symbol = S; Xcoords = 1050 1050 1050; "
      "Ycoords = 2250 2250 2250; Level = 2 3 -1; }\n"
      "entity { ID = baseflow; Symbol = B; Xcoords = 1150 1250; Ycoords = 2250 2250; }\n"
      // A stack without levels: the entry has no grid to read.
      "entity { ID = soil_moisture; Symbol = T; Xcoords = 1050; Ycoords = 2250; }\n"));
  owners_[1][2] = 1;        // another process's cell
  owners_[1][3] = kNodata;  // a cell of no process
  for (int c = 1; c <= 4; ++c) {
    // Column 1 expects -20001, so a point's value must not be lost to a nodata value that is
    // larger than it.
    precipitation_[1][c] = -20000 - c;  // far below -9999: must survive
    // In a cell of this process three sub-steps would give 6. Columns 7 and 8 lie in the two cells
    // excluded above and must show -9999, neither 6 nor three times -9999.
    baseflow_[1][c] = 2;
  }
  soil_moisture_[1][1][2] = 42;
  ASSERT_EQ(build(3), 0) << console_.str();
  step(1, 3);
  const special_output_file& f = output_->file(0);
  const double expected[] = {-20001,  kNodata, kNodata, 42,     kNodata,
                             kNodata, kNodata, kNodata, kNodata};
  for (int column = 1; column <= 9; ++column) {
    EXPECT_DOUBLE_EQ(f.value(1, column), expected[column - 1]) << "column " << column;
  }
}

// A process holds its grids only over its strip of rows: a point in a row
// outside the strip is not sampled there, and no grid row outside the strip
// is read.
TEST_F(PointOutputTest, ProcessSamplesOnlyItsOwnStripAndCells) {
  // Both matrices start at row 2, so they have no row 1 that could be read.
  Matrix strip_owners = memory_.matrix(2, 3, 1, 4, 3);
  Matrix strip_values = memory_.matrix(2, 3, 1, 4, 3);
  for (int r = 2; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) {
      // Columns 1 and 2 belong to process 1, columns 3 and 4 to process 2.
      strip_owners[r][c] = c <= 2 ? 1 : 2;
      strip_values[r][c] = r * 10 + c;
    }
  }
  // Replaced before build(), since that is when the module looks up the grids named in the
  // section.
  pool_[2].grid = strip_owners.rows();
  pool_[3].grid = strip_values.rows();
  section(one_file(
      "entity { ID = precipitation; Symbol = P; Xcoords = 1050 1050 1350; "
      "Ycoords = 2250 2050 2050; }\n"));
  ASSERT_EQ(build(), 0) << console_.str();
  // The module was built with the full range of rows; from here on it samples as process 1 with
  // rows 2 and 3.
  output_->act_as_process(1, 2, 3);
  output_->collect_values(0, 12, 1, 5, 2020, 0, 0);
  const special_output_file& f = output_->file(0);
  EXPECT_DOUBLE_EQ(f.value(1, 1), kNodata);  // row 1: not in the strip
  EXPECT_DOUBLE_EQ(f.value(1, 2), 31);       // row 3, column 1: own cell
  EXPECT_DOUBLE_EQ(f.value(1, 3), kNodata);  // row 3, column 4: process 2's cell
}

// Capacity is 2097152 / ((points + 1) * 8 + 32), rounded down: 10 points need 120 bytes a row,
// giving 17476, and 0 points need 40, giving 52428. A million points give 0, which is raised to 1
// so that a row can still be held.
TEST_F(PointOutputTest, RowCapacity) {
  EXPECT_EQ(special_output_file::capacity_for(10), 17476);
  EXPECT_EQ(special_output_file::capacity_for(0), 52428);
  EXPECT_EQ(special_output_file::capacity_for(1000000), 1);
}

// A file's rows take memory as they come, not the 2 MiB the buffer may hold:
// a run of 54 point files would otherwise keep over 100 MB it never fills.
TEST_F(PointOutputTest, RowBufferGrowsWithTheRowsHeld) {
  section(one_file("entity { ID = precipitation; Symbol = P; Xcoords = 1050 1150; "
                   "Ycoords = 2250 2250; }\n"));
  ASSERT_EQ(build(), 0) << console_.str();
  // Building the module reserves nothing for rows.
  EXPECT_EQ(output_->file(0).row_buffer_bytes(), 0);
  for (int day = 1; day <= 3; ++day) {
    precipitation_[1][1] = day;
    precipitation_[1][2] = 7;
    step(day, 0);
  }
  EXPECT_EQ(output_->file(0).rows_held(), 3);
  EXPECT_GT(output_->file(0).row_buffer_bytes(), 0);
  // By the capacity formula two points count 56 bytes a row, 168 for three rows; the bound leaves
  // room for growth in larger pieces but stays far below 2 MiB.
  EXPECT_LE(output_->file(0).row_buffer_bytes(), 4096);
  output_->release();
  EXPECT_NE(out("p.txt").find("\n2020\t5\t3\t12\t3\t7\n"), std::string::npos) << out("p.txt");
}

// A full buffer is written at the end of the step that filled it.
TEST_F(PointOutputTest, FullBufferIsWrittenAndTheRestAtRelease) {
  // Each row counts 87381 * 8 + 32 = 699080 bytes, and three of them would just exceed the 2097152
  // available.
  const int points = 87380;  // 2097152 / ((points + 1) * 8 + 32) = 2 rows
  std::string xs, ys;
  for (int i = 0; i < points; ++i) {
    xs += "1050 ";
    ys += "2250 ";
  }
  section(one_file("entity { ID = precipitation; Symbol = P; Xcoords = " + xs +
                   "; Ycoords = " + ys + "; }\n"));
  ASSERT_EQ(build(), 0) << console_.str();
  ASSERT_EQ(output_->file(0).row_capacity(), 2);
  for (int day = 1; day <= 3; ++day) {
    precipitation_[1][1] = day;
    step(day, 0);
    // Day 2 fills the second and last row, so the buffer is written and emptied within that step.
    // Day 3 starts again with one row, which waits for release().
    EXPECT_EQ(output_->file(0).rows_held(), day == 2 ? 0 : 1) << "day " << day;
  }
  output_->release();
  std::istringstream text(out("p.txt"));
  std::vector<std::string> lines;
  // Rows have over 87000 values; 15 characters are enough for the date and the first two points.
  for (std::string line; std::getline(text, line);) lines.push_back(line.substr(0, 15));
  // Three header lines and three rows, so index 3 is day 1 and index 5 the row written by
  // release().
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "2020\t5\t1\t12\t1\t1");
  EXPECT_EQ(lines[5], "2020\t5\t3\t12\t3\t3");
}

// A flush between the sub-steps and the end of a step keeps the open row.
TEST_F(PointOutputTest, FlushKeepsTheRowBeingFilled) {
  section(one_file(
      "entity { ID = precipitation; Symbol = P; Xcoords = 1050; Ycoords = 2250; }\n"
      "entity { ID = baseflow; Symbol = B; Xcoords = 1050; Ycoords = 2250; }\n"));
  ASSERT_EQ(build(2), 0) << console_.str();
  precipitation_[1][1] = 1;
  baseflow_[1][1] = 3;
  // Completes day 1 with a baseflow of 3 + 3 = 6.
  step(1, 2);
  // Opens the row of day 2 with a partial baseflow sum of 3.
  output_->collect_values(0, 12, 2, 5, 2020, 1, 1);
  output_->flush_buffers();
  // The finished row of day 1 has gone to the file; the one still held is the open row of day 2.
  EXPECT_EQ(output_->file(0).rows_held(), 1);
  precipitation_[1][1] = 2;
  // Adds the second 3. If the flush had dropped the partial sum, day 2 would show 3 instead of 6.
  output_->collect_values(0, 12, 2, 5, 2020, 1, 2);
  output_->collect_values(0, 12, 2, 5, 2020, 0, 0);
  output_->release();
  const std::string text = out("p.txt");
  EXPECT_NE(text.find("\n2020\t5\t1\t12\t1\t6\n2020\t5\t2\t12\t2\t6\n"), std::string::npos) << text;
}

TEST_F(PointOutputTest, FileThatCannotBeAppendedToIsFatal) {
  section(one_file("entity { ID = precipitation; Symbol = P; Xcoords = 1050; Ycoords = 2250; }\n"));
  ASSERT_EQ(build(), 0);
  // Leaves a finished row in the buffer, so that the flush has something to write.
  step(1, 0);
  // A directory of the same name takes the file's place, so opening it for appending fails
  // whatever permissions the test runs with.
  std::filesystem::remove(dir_.file("p.txt"));
  std::filesystem::create_directory(dir_.file("p.txt"));
  console_.str("");
  // Unlike the constructor, which reports through its code argument, a failing flush throws the
  // code as an int.
  try {
    output_->flush_buffers();
    ADD_FAILURE() << "nothing thrown";
  } catch (int code) {
    EXPECT_EQ(code, 65);
  }
  EXPECT_TRUE(fatal_logged("\nerror opening file " + dir_.file("p.txt"))) << console_.str();
}

}  // namespace
