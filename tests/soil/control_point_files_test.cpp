// Control-point files: the header lines of a 3-layer column at row 10,
// column 20, the buffer capacities, the append order and row layout, the
// flushes, and the failures (62 create, 65 append and tracer file).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "soil/control_point_files.h"
#include "support/diag_capture.h"

namespace {

using namespace control_point;

// Each test writes real files below dir_ and compares their whole text. names() and file() resolve
// the same short names there, so a path handed to the code can be read back by its short name.
class ControlPointFiles : public DiagCapture, public ::testing::Test {
 protected:
  // Without heat the temperature entry keeps its default, which is how the tests ask for a run
  // that has no temperature file.
  file_names names(bool heat = false) const {
    file_names n;
    n.qbottom = dir_.file("qbot");
    n.theta = dir_.file("theta");
    n.hhyd = dir_.file("hhyd");
    n.otherdata = dir_.file("other");
    n.etr_detail = dir_.file("etr");
    n.interflow = dir_.file("intfl");
    if (heat) n.temperature = dir_.file("temper");
    return n;
  }
  std::string file(const std::string& name) const { return read_file(dir_.file(name)); }
  // The day is fixed at 1 January 2006, so the expected rows differ only in the hour and the
  // values. The values are left for the caller to fill.
  static record at(int hour, int minute = 0) {
    record r;
    r.year = 2006;
    r.month = 1;
    r.day = 1;
    r.hour = hour;
    r.minute = minute;
    return r;
  }
};

TEST_F(ControlPointFiles, HeadersOfAThreeLayerColumn) {
  // The last argument sets how many six-column groups, LAI to Z0, end the header of the other
  // data: 18 fixed columns + 2 * 6 = 30 here.
  control_point_files points(diag_, names(true), 10, 20, 3, 2);
  // No flush comes before these reads: the header has to be on disk once the constructor returns.
  EXPECT_EQ(file("theta"), "YY\tMM\tDD\tHH\ttheta[10][20][1]\t[2]\t[3]\t\n");
  EXPECT_EQ(file("hhyd"), "YY\tMM\tDD\tHH\thhyd[10][20][1]\t[2]\t[3]\t\n");
  EXPECT_EQ(file("qbot"), "YY\tMM\tDD\tHH\tq_bottom[10][20][1]\t[2]\t[3]\t\n");
  EXPECT_EQ(file("intfl"), "YY\tMM\tDD\tHH\tinterflow_per_layer[10][20][1]\t[2]\t[3]\t\n");
  EXPECT_EQ(file("temper"), "YY\tMM\tDD\tHH\ttemper[10][20][1]\t[2]\t[3]\t\n");
  // The uptake file starts at index 0, so it has four value columns for three layers where the
  // profiles have three.
  EXPECT_EQ(file("etr"),
            "YY\tMM\tDD\tHH\tetr[10][20](etr[0] is evaporation from first layer)[0]\t[1]\t[2]\t[3]"
            "\t\n");
  EXPECT_EQ(file("other"),
            "YY\tMM\tDD\tHH\totherdata[10][20]QD\tQI\tDELTAGW/QB\tQINF\tGWIN\tGWEX\tGWN\tUPRISE"
            "\tPERCOL\tMACR\tQDRAIN\tACT_POND\tINFEX\tGWST\tGWLEVEL\tROOT\tAlbedo\tRSE"
            "\tLAI_1\tVCF_1\tRSC_1\tRSI_1\tROOT_1\tZ0_1\tLAI_2\tVCF_2\tRSC_2\tRSI_2\tROOT_2\tZ0_2\n");
  // The header is written by add_tracer itself. The blank at the end of the description is what
  // separates it from the indices.
  points.add_tracer(diag_, dir_.file("chlpoint.sta"), "tracer concentration for tracer 1 (chl) ");
  EXPECT_EQ(file("chlpoint.sta"),
            "YY\tMM\tDD\tHH\ttracer concentration for tracer 1 (chl) [10][20][1]\t[2]\t[3]\t\n");
  // Without heat transfer there is no temperature file.
  std::filesystem::remove(dir_.file("temper"));
  control_point_files cold(diag_, names(false), 10, 20, 3, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("temper")));
}

TEST_F(ControlPointFiles, CapacitiesFollowTheByteBudget) {
  struct Case {
    int last;
    std::size_t capacity;
  };
  // A row costs 8 bytes for each slot 0..last plus 32, and the quotient is rounded down: 2097152 /
  // 64 = 32768 for last = 3, 2097152 / 120 = 17476 for last = 10. A row for last = 300000 needs
  // 2400040 bytes, more than the budget, so the quotient 0 is raised to 1.
  for (Case c : {Case{3, 2097152 / (4 * 8 + 32)}, Case{10, 2097152 / (11 * 8 + 32)},
                 Case{18 + 6, 2097152 / (25 * 8 + 32)}, Case{300000, 1}}) {
    EXPECT_EQ(capacity_for(c.last), c.capacity) << c.last;
  }
}

TEST_F(ControlPointFiles, RowsCarryTheHourNotTheMinuteAndOnlyTheRangeOfTheFile) {
  control_point_files points(diag_, names(), 10, 20, 3, 1);
  // Slot 0 holds -1, a value that would show up in the rows if the range started one too early.
  const double profile[] = {-1, 0.25, 0.5, 1e-7};
  points.add_profiles(at(6, 30), profile, profile, profile, nullptr);
  // This differs from the step before only in the minute, so the file must end up with two
  // identical rows; neither replaces the other.
  points.add_profiles(at(6, 45), profile, profile, profile, nullptr);
  // Solver records: date, then uptake 0..3, interflow 0..3, 18 + 6 values.
  std::vector<double> date{2006, 1, 1, 6, 30};
  // The five date entries include the minute, so the values begin at position 5 of a solver
  // record.
  std::vector<double> uptake = date, cell = date;
  for (double v : {0.5, 1.0, 2.0, 3.0}) uptake.push_back(v);
  for (int i = 1; i <= 24; ++i) cell.push_back(i);
  // One record serves as both uptake and interflow. The different ranges show in the output: 0.5,
  // 1, 2, 3 for uptake from index 0, but 1, 2, 3 for interflow from index 1.
  points.add_solver_records({uptake}, {uptake}, {cell});
  // Nothing is written before a buffer is full or a flush is asked for.
  EXPECT_EQ(file("theta"), "YY\tMM\tDD\tHH\ttheta[10][20][1]\t[2]\t[3]\t\n");
  points.flush(diag_);
  const std::string theta = file("theta");
  EXPECT_EQ(theta.substr(theta.find('\n') + 1),
            "2006\t1\t1\t6\t0.25\t0.5\t1e-07\n2006\t1\t1\t6\t0.25\t0.5\t1e-07\n");
  const std::string etr = file("etr");
  EXPECT_EQ(etr.substr(etr.find('\n') + 1), "2006\t1\t1\t6\t0.5\t1\t2\t3\n");
  const std::string intfl = file("intfl");
  EXPECT_EQ(intfl.substr(intfl.find('\n') + 1), "2006\t1\t1\t6\t1\t2\t3\n");
  const std::string other = file("other");
  std::string expected = "2006\t1\t1\t6";
  for (int i = 1; i <= 24; ++i) expected += "\t" + std::to_string(i);
  EXPECT_EQ(other.substr(other.find('\n') + 1), expected + "\n");
  EXPECT_NE(xml().find("write " + dir_.file("theta")), std::string::npos);
  // 112 is two rows of 3 * 8 + 32 = 56 bytes: slot 0 is not counted here, though the capacity
  // counts it.
  EXPECT_NE(xml().find("(112 of 2097152 buffer-bytes)"), std::string::npos) << xml();

  // A flush with empty buffers leaves every file as it is.
  const std::string before = theta + etr + intfl + other + file("qbot") + file("hhyd");
  points.flush(diag_);
  points.flush_tracers(diag_);
  EXPECT_EQ(file("theta") + file("etr") + file("intfl") + file("other") + file("qbot") +
                file("hhyd"),
            before);
}

// With heat transfer the temperature profile of every sub-step joins the
// other profiles (layers 1..n, the hour of the step); a sub-step that hands
// no temperatures adds no row.
TEST_F(ControlPointFiles, TemperatureRowsFollowTheProfiles) {
  control_point_files points(diag_, names(true), 10, 20, 3, 1);
  const double profile[] = {-1, 0.25, 0.5, 1e-7};
  const double temperature[] = {9, -1.5, 0.25, 3};
  points.add_profiles(at(6), profile, profile, profile, temperature);
  points.add_profiles(at(7), profile, profile, profile, nullptr);
  points.add_profiles(at(8, 15), profile, profile, profile, temperature);
  points.flush(diag_);
  const std::string temper = file("temper");
  EXPECT_EQ(temper, "YY\tMM\tDD\tHH\ttemper[10][20][1]\t[2]\t[3]\t\n"
                    "2006\t1\t1\t6\t-1.5\t0.25\t3\n2006\t1\t1\t8\t-1.5\t0.25\t3\n");
  const std::string theta = file("theta");
  // Four line ends are the header and three rows: the step without temperatures still adds its row
  // to the other profiles.
  EXPECT_EQ(std::count(theta.begin(), theta.end(), '\n'), 4);
}

TEST_F(ControlPointFiles, ABufferOfOneRecordAppendsEveryRecord) {
  // The range is 1 to 2 and the capacity one record.
  point_file f(dir_.file("one"), 1, 2, 1);
  ASSERT_TRUE(f.create("header\n"));
  for (int hour = 1; hour <= 3; ++hour) {
    record r = at(hour);
    r.values = {0, hour * 1.0, 0.5};
    f.add(r);
    // add only stores the record. The caller has to ask full() and then append, which empties the
    // buffer for the next one.
    ASSERT_TRUE(f.full());
    f.append(diag_, 2);
    EXPECT_EQ(f.count(), 0u);
  }
  EXPECT_EQ(file("one"), "header\n2006\t1\t1\t1\t1\t0.5\n2006\t1\t1\t2\t2\t0.5\n2006\t1\t1\t3\t3\t0.5\n");
}

TEST_F(ControlPointFiles, FilesThatCannotBeWrittenEndTheRun) {
  file_names missing = names();
  missing.otherdata = dir_.file("no/such/folder/other");
  const std::string text = expect_thrown(62, [&] {
    control_point_files points(diag_, missing, 10, 20, 3, 1);
  });
  EXPECT_NE(text.find("error opening file for other detail data (single point) \n-> check disk "
                      "space or user rights"),
            std::string::npos)
      << text;
  // The files before it in the creation order exist: hhyd only.
  EXPECT_TRUE(std::filesystem::exists(dir_.file("hhyd")));
  // Creation stops at the first failure. This check has to come before the next object, whose
  // constructor creates theta.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("theta")));

  control_point_files points(diag_, names(), 10, 20, 3, 1);
  expect_thrown(65, [&] {
    points.add_tracer(diag_, dir_.file("no/such/folder/chl"), "tracer concentration ");
  });
  // The file disappears after the buffer was filled: appending fails with
  // 65 and the records stay buffered.
  const double profile[] = {0, 1, 2, 3};
  points.add_profiles(at(1), profile, profile, profile, nullptr);
  std::filesystem::remove(dir_.file("theta"));
  // A directory takes the file's place because opening for append could simply create a missing
  // file again, and the flush would then succeed.
  std::filesystem::create_directory(dir_.file("theta"));
  const std::string appended = expect_thrown(65, [&] { points.flush(diag_); });
  EXPECT_NE(appended.find("error opening file " + dir_.file("theta")), std::string::npos)
      << appended;
  // The count is still 1, so a failed append must not clear the buffer.
  EXPECT_EQ(points.theta().count(), 1u);
}

}  // namespace
