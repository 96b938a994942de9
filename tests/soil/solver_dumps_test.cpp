// Dump-mode diagnostics of the soil column solver: the binary dump read
// back field by field at its offsets for every combination of heat transfer
// and layered snow, the readable companion, the file name, the four range
// checks, the repair, and the dump count with its file limit, messages and
// the stop of -closeAfterDump.
#include "soil/solver_dumps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/diag_capture.h"
#include "support/temp_dir.h"

namespace {

using solver_dumps::dump_record;
using solver_dumps::range_flags;

// Reads the binary file as its layout gives it, field after field.
class dump_reader {
 public:
  // The reader keeps a reference, not a copy, so the string passed in must outlive it.
  explicit dump_reader(const std::string& bytes) : bytes_(bytes) {}
  int next_int() { return next<int>(); }
  double next_double() { return next<double>(); }
  std::vector<double> doubles(std::size_t n) {
    std::vector<double> v(n);
    for (double& x : v) x = next_double();
    return v;
  }
  std::size_t offset() const { return at_; }
  // True only when the reads used up the bytes exactly, so the final check catches trailing data
  // as well as a short file.
  bool done() const { return at_ == bytes_.size(); }

 private:
  template <class T>
  T next() {
    T v{};
    EXPECT_LE(at_ + sizeof v, bytes_.size());
    // EXPECT_LE records a failure but does not stop the test. This return keeps the copy inside
    // the string; the caller gets 0 and the position stays where it was.
    if (at_ + sizeof v > bytes_.size()) return v;
    // Copied bytewise because the layout has no padding: the leading 4-byte int puts the first
    // double at offset 4, which is not a multiple of 8.
    std::memcpy(&v, bytes_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  const std::string& bytes_;
  std::size_t at_ = 0;
};

// A record whose every value tells its field: field f, entry i holds
// f * 1000 + i (integers f * 10 + i).
dump_record numbered_record(int nl, int ns, int nlu, bool heat, bool snow) {
  dump_record d;
  // The arrays get their lengths here, so this has to come before the numbering below, which fills
  // whatever length it finds.
  d.resize(nl, ns, nlu, heat, snow);
  d.root_layers = 10;
  d.mean_suction = 2000;
  d.input_rate = 3000;
  d.baseflow = 4000;
  auto number = [](std::vector<double>& v, int field) {
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = field * 1000.0 + static_cast<double>(i);
  };
  number(d.real_transpiration, 5);
  // The counter runs on through both lists: 14 arrays take fields 6 to 19 and the seven heat
  // arrays 20 to 26. The order in the lists is the order the test expects in the file, so a new
  // array must be inserted at its file position.
  int field = 6;
  for (auto* v : {&d.river_in, &d.river_out, &d.suction_old, &d.theta_old, &d.theta_iter,
                  &d.hydraulic_head, &d.geodetic_head, &d.q_down, &d.interflow, &d.theta_sat,
                  &d.thickness, &d.theta_fc, &d.theta_res, &d.theta}) {
    number(*v, field++);
  }
  for (auto* v : {&d.liquid, &d.temperature, &d.lambda, &d.latent, &d.capacity, &d.heat_flux,
                  &d.new_temperature}) {
    number(*v, field++);
  }
  // Field 27 is this single value, so the counter is set to 28 by hand for the snow arrays that
  // follow.
  d.heat_dt = 27000;
  field = 28;
  for (auto* v : {&d.swe_solid, &d.swe_liquid, &d.snow_density, &d.snow_thickness}) {
    number(*v, field++);
  }
  d.upper_snow_index = 32000;
  d.snow_solid = 33000;
  d.snow_liquid = 34000;
  d.snow_total = 35000;
  // Integers follow the second rule: field 36, entry 0 gives 360, and the four time values are
  // entries 1 to 4 of field 38, hence 381 to 384.
  d.soil_type = 360;
  d.hour = 381;
  d.day = 382;
  d.month = 383;
  d.year = 384;
  d.water_steps = 39000;
  d.dt = 40000;
  d.top = 410;
  d.heat_steps = 42000;
  d.heat_per_water = 430;
  d.air = 44000;
  d.surface = -1;  // the snapshot's surface temperature is not written
  // Gives -1000, -999 and so on, values that no expected field has, so land use written from the
  // snapshot instead of the current record would fail the comparison.
  number(d.landuse, -1);
  return d;
}

// Compares values read from the file with the numbering of numbered_record. `first` is the array
// index of the first value read, for arrays whose entry 0 is not written: land use starts at 1, so
// 37001 is expected first.
void expect_numbered(const std::vector<double>& v, int field, std::size_t first = 0) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i], field * 1000.0 + static_cast<double>(i + first)) << "field " << field;
  }
}

// Writes one dump per combination and reads it in file order with a single cursor. A field that is
// missing, added or moved shifts everything behind it, so the first failure reported is the one to
// look at.
TEST(SolverDumpFile, EveryFieldAtItsOffsetForHeatAndSnowCombinations) {
  const int nl = 4, ns = 2, nlu = 2;
  for (const bool heat : {false, true}) {
    for (const bool snow : {false, true}) {
      SCOPED_TRACE(std::string(heat ? "heat" : "no heat") + (snow ? ", snow" : ", no snow"));
      const int m = snow ? ns : 0;
      // Soil positions 0 to nl plus the snow positions: 4 + 1 + 2 = 7 entries with snow and 5
      // without.
      const std::size_t column = static_cast<std::size_t>(nl + 1 + m);
      const dump_record start = numbered_record(nl, m, nlu, heat, snow);
      // The current values differ: only land use and surface temperature
      // are taken from them.
      dump_record now = numbered_record(nl, m, nlu, heat, snow);
      // Starts at 1 because entry 0 is not part of the file. It keeps its -1000, which would show
      // up if the writer began at index 0.
      for (std::size_t k = 1; k < now.landuse.size(); ++k) now.landuse[k] = 37000.0 + k;
      now.surface = 45000;
      // The other column arrays are equal in both records and could not reveal which one was
      // written. With -5 here, field 15 reads as 15000 and up only if it comes from the snapshot.
      now.theta_sat.assign(column, -5);
      const std::string bytes = solver_dumps::binary_dump(start, now);

      dump_reader r(bytes);
      EXPECT_EQ(r.next_int(), 10);
      EXPECT_EQ(r.next_double(), 2000);
      EXPECT_EQ(r.next_double(), 3000);
      EXPECT_EQ(r.next_double(), 4000);
      expect_numbered(r.doubles(nlu + 1), 5);
      int field = 6;
      for (; field <= 19; ++field) expect_numbered(r.doubles(column), field);
      if (heat) {
        for (; field <= 26; ++field) expect_numbered(r.doubles(column), field);
        EXPECT_EQ(r.next_double(), 27000);
      }
      if (snow) {
        for (field = 28; field <= 31; ++field) {
          expect_numbered(r.doubles(static_cast<std::size_t>(m + 1)), field);
        }
        // The index of the upper snow layer is stored as a double like the three water amounts
        // after it, not as an int.
        EXPECT_EQ(r.doubles(4), (std::vector<double>{32000, 33000, 34000, 35000}));
      }
      EXPECT_EQ(r.next_int(), 360);
      expect_numbered(r.doubles(nlu), 37, 1);
      EXPECT_EQ(r.next_int(), 381);  // hour, day, month, year
      EXPECT_EQ(r.next_int(), 382);
      EXPECT_EQ(r.next_int(), 383);
      EXPECT_EQ(r.next_int(), 384);
      EXPECT_EQ(r.next_double(), 39000);
      EXPECT_EQ(r.next_double(), 40000);
      EXPECT_EQ(r.next_int(), 410);
      if (heat) {
        EXPECT_EQ(r.next_double(), 42000);
        EXPECT_EQ(r.next_int(), 430);
        EXPECT_EQ(r.next_double(), 44000);
        EXPECT_EQ(r.next_double(), 45000);
      }
      EXPECT_TRUE(r.done()) << r.offset() << " of " << bytes.size();
      // Without padding: 4-byte ints and 8-byte doubles only.
      const std::size_t ints = 1 + 1 + 4 + 1 + (heat ? 1 : 0);
      // The size is worked out independently of the reader. Without heat and snow: 7 ints and 3 +
      // 3 + 70 + 2 + 2 = 80 doubles, 668 bytes. With both: 8 ints and 3 + 3 + 98 + 50 + 16 + 2 + 2
      // + 3 = 177 doubles, 1448 bytes.
      const std::size_t doubles = 3 + (nlu + 1) + 14 * column + (heat ? 7 * column + 1 : 0) +
                                  (snow ? 4 * (m + 1) + 4 : 0) + nlu + 2 + (heat ? 3 : 0);
      EXPECT_EQ(bytes.size(), 4 * ints + 8 * doubles);
    }
  }
}

TEST(SolverDumpFile, ReadableCompanionHoldsCurrentAndSnapshotRows) {
  dump_record start;
  start.resize(2, 1, 1, true, true);
  dump_record now = start;
  // Position -1 is filled too, with 9.5 now and 0 in the snapshot, so that printing the spare
  // position would break the expected rows, which begin at position 0.
  for (int k = -1; k <= 2; ++k) {
    dump_record::at(start.temperature, 1, k) = 1 + k;
    dump_record::at(now.temperature, 1, k) = 10.5 + k;
  }
  // Entry 0 is a filler that must not appear: the expected rows hold only 8.25 and 7.
  start.swe_solid = {0, 7};
  now.swe_solid = {0, 8.25};
  start.surface = -3;
  now.surface = 4;
  const std::string text = solver_dumps::text_dump(start, now);
  // rfind with position 0 can match only at the very start, so comparing with 0 tests for a
  // prefix. In each pair of rows the current values come first and the snapshot follows with the
  // prefix \"dump.\".
  EXPECT_EQ(text.rfind("this file contains some values in human readabel format for layered snow "
                       "model and heat transfer model\n     swes 8.25\t\ndump.swes 7\t\n",
                       0),
            0u)
      << text;
  // Positions -ns+1..nl: 0, 1, 2.
  EXPECT_NE(text.find("\n     temper_sl 10.5\t11.5\t12.5\t\ndump.temper_sl 1\t2\t3\t\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n    Tsurf 4\t\ndump.Tsurf -3\t\n"), std::string::npos) << text;
  // The expected ending is 15 characters long, counting the tab and the newline; it shows that the
  // surface temperature is the last entry of the text.
  EXPECT_EQ(text.substr(text.size() - 15), "dump.Tsurf -3\t\n") << text;
}

TEST(SolverDumpFile, NameFollowsTheFlagsInOrder) {
  range_flags theta;
  theta.theta = true;
  theta.theta_position = 3;
  // Only flags that are set add a part to the name. Row, column and substep are written without
  // padding, while month, day and hour take two digits each, so 2006, 1, 1, 6 becomes 2006010106.
  EXPECT_EQ(solver_dumps::dump_file_name(0, theta, 12, 40, 2, 2006, 1, 1, 6),
            "MPI_0_theta(3)_dump_row_12_col_40_substep_2_2006010106.dmp");
  range_flags all;
  // All four flags together fix the order of the parts. Positions may be zero or negative and are
  // printed as they are; dgw has no position and gets no parentheses.
  all.heat = all.theta = all.dgw = all.thetasnow = true;
  all.heat_layer = 1;
  all.theta_position = -1;
  all.thetasnow_position = 0;
  EXPECT_EQ(solver_dumps::dump_file_name(3, all, 5, 7, 11, 2019, 10, 2, 23),
            "MPI_3_heat(1)_theta(-1)_dgw_thetasnow(0)_dump_row_5_col_7_substep_11_2019100223.dmp");
}

// A column of nl = 3 soil layers and ns snow layers in range: contents
// 0.3 of a saturation 0.4, temperatures 5 everywhere, air 5, n-factor 1.
struct column_case {
  dump_record start, now;
  explicit column_case(int ns = 0, bool heat = true) {
    start.resize(3, ns, 1, heat, ns > 0);
    start.top = ns > 0 ? -ns : 0;
    start.theta.assign(start.theta.size(), 0.3);
    start.theta_sat.assign(start.theta_sat.size(), 0.4);
    start.temperature.assign(start.temperature.size(), 5);
    start.air = 5;
    // Nodata for the surface temperature makes the checks use n-factor times air temperature
    // instead, which the cases below vary through `air` and `n_factor`.
    start.surface = -9999;
    // Copied last, so that both records agree and a case shows only the effect of its own edit.
    now = start;
  }
  // theta and t change the current record and t0 the snapshot. A temperature counts as a spike
  // only against its neighbours and the snapshot values together, so some cases have to set both.
  double& theta(int k) { return dump_record::at(now.theta, now.ns, k); }
  double& t(int k) { return dump_record::at(now.temperature, now.ns, k); }
  double& t0(int k) { return dump_record::at(start.temperature, start.ns, k); }
  range_flags flags() const { return solver_dumps::check_ranges(start, now); }
};

// Each case edits a fresh column in one respect. The two saturation cases bracket the margin: with
// a saturation of 0.4, a content of 0.4009 passes and 0.402 is flagged. With faults in layers 3
// and 1, the lower position is reported, whatever the order of the edits.
TEST(SolverDumpChecks, FlagsAndRecordedPositions) {
  struct expectation {
    const char* name;
    std::function<void(column_case&)> edit;
    bool heat, theta, dgw, thetasnow;
    int position;  // of the single flag that is set
  };
  const std::vector<expectation> cases = {
      {"in range", [](column_case&) {}, false, false, false, false, 0},
      {"negative content", [](column_case& c) { c.theta(2) = -0.01; }, false, true, false, false, 2},
      {"first of two", [](column_case& c) { c.theta(3) = -0.01; c.theta(1) = 0.402; }, false, true,
       false, false, 1},
      {"within the saturation margin", [](column_case& c) { c.theta(1) = 0.4009; }, false, false,
       false, false, 0},
      {"content -9999 is no layer", [](column_case& c) { c.theta(2) = -9999; }, false, false, false,
       false, 0},
      {"baseflow exactly 10", [](column_case& c) { c.now.baseflow = 10; }, false, false, false,
       false, 0},
      {"baseflow above 10", [](column_case& c) { c.now.baseflow = 10.000001; }, false, false, true,
       false, 0},
      {"baseflow below -10", [](column_case& c) { c.now.baseflow = -10.5; }, false, false, true,
       false, 0},
      {"temperature above 70 and a spike", [](column_case& c) { c.t(2) = 70.5; }, true, false,
       false, false, 2},
      {"temperature below -70", [](column_case& c) {
         c.t(3) = -70.5;
         // The snapshot gets the same value, so the layer is no downward spike and the flag can
         // come only from the limit of -70.
         c.t0(3) = -70.5;
       }, true, false, false, false, 3},
      {"spike downward in the middle", [](column_case& c) { c.t(2) = 4.9; }, true, false, false,
       false, 2},
      {"a step change is no spike", [](column_case& c) {
         c.t(2) = 6;
         c.t(3) = 6;
       }, false, false, false, false, 0},
      {"top layer above the surface value", [](column_case& c) { c.t(1) = 5.5; }, true, false, false,
       false, 1},
      {"top layer follows a warm surface", [](column_case& c) {
         // The surface is now 1 * 9 = 9, so 5.5 lies between it and the 5 of the layer below and
         // is no spike.
         c.now.air = 9;
         c.t(1) = 5.5;
       }, false, false, false, false, 0},
      {"n-factor scales the surface", [](column_case& c) {
         c.now.air = 9;
         // The surface becomes 0.5 * 9 = 4.5. The 5.5 of the top layer then exceeds it and all the
         // 5s around, which makes it a spike.
         c.now.n_factor = 0.5;
         c.t(1) = 5.5;
       }, true, false, false, false, 1},
      {"bottom layer approaches a warmer lower boundary", [](column_case& c) {
         // The lower boundary takes the place of the missing neighbour below layer 3: 5.5 lies
         // between 5 and 9. In the next case the boundary is 5 and the same 5.5 stands out.
         c.now.lower = 9;
         c.t(3) = 5.5;
       }, false, false, false, false, 0},
      {"bottom layer beyond the lower boundary", [](column_case& c) {
         c.now.lower = 5;
         c.t(3) = 5.5;
       }, true, false, false, false, 3},
      {"missing layers are skipped", [](column_case& c) {
         c.t(1) = -9999;
         c.t0(1) = -9999;
       }, false, false, false, false, 0},
  };
  for (const expectation& e : cases) {
    SCOPED_TRACE(e.name);
    column_case c;
    e.edit(c);
    const range_flags f = c.flags();
    EXPECT_EQ(f.heat, e.heat);
    EXPECT_EQ(f.theta, e.theta);
    EXPECT_EQ(f.dgw, e.dgw);
    EXPECT_EQ(f.thetasnow, e.thetasnow);
    // A position is compared only when its flag is expected; the 0 in the other cases is a filler.
    if (e.heat) EXPECT_EQ(f.heat_layer, e.position);
    if (e.theta) EXPECT_EQ(f.theta_position, e.position);
  }
  // Without heat transfer temperatures are not looked at.
  column_case cold(0, false);
  EXPECT_FALSE(cold.flags().any());
}

TEST(SolverDumpChecks, SnowPositions) {
  column_case c(3);
  // Positions -2..0 are snow; -3 is the spare position above the pack.
  c.theta(-2) = 0.1;
  c.theta(-1) = -9999;
  c.theta(0) = -9999;
  range_flags f = c.flags();
  EXPECT_TRUE(f.thetasnow);
  // Position -1 is reported because it has no layer although the one above it holds 0.1. Position
  // 0 is nodata too, but so is the one above it. In the dry column below, the upper content is 0
  // and the same gap is accepted.
  EXPECT_EQ(f.thetasnow_position, -1);
  EXPECT_FALSE(f.theta) << "nodata snow positions are no negative contents";
  column_case dry(3);
  dry.theta(-2) = 0;
  dry.theta(-1) = -9999;
  f = dry.flags();
  EXPECT_FALSE(f.thetasnow);
  EXPECT_EQ(f.thetasnow_position, -9999);
}

// The heat check judges the temperatures the heat steps computed: a snow
// layer that the pack's bookkeeping set colder afterwards (liquid water
// drained, so the freezing curve gives a lower temperature) is no spike,
// while a spike the heat steps made is one whatever the pack did later.
TEST(SolverDumpChecks, SpikesAreJudgedOnTheHeatStepsResult) {
  column_case c(1);
  c.now.surface = 0;
  c.now.n_factor = 1;
  c.now.air = 0;
  c.t0(0) = -0.0358;
  c.t(0) = -0.0358;
  c.t0(1) = 0.165;
  c.t(1) = 0.288;
  // Taken before the snow temperature is lowered below, so the heat steps' result keeps -0.0358,
  // equal to the snapshot and therefore no spike.
  c.now.heat_result = c.now.temperature;
  c.now.heat_result_top = c.now.top;
  c.t(0) = -0.0401;  // the freezing curve after the pack drained
  range_flags f = c.flags();
  EXPECT_FALSE(f.heat);
  // Without the heat steps' values the current ones are judged.
  column_case current = c;
  // With the result gone, the current -0.0401 is judged. It is below the snapshot's -0.0358, the
  // surface's 0 and the soil layer's values, hence a spike at position 0.
  current.now.heat_result.clear();
  f = current.flags();
  EXPECT_TRUE(f.heat);
  EXPECT_EQ(f.heat_layer, 0);
  // A spike of the heat steps counts even when the pack smoothed it.
  column_case stepped = c;
  dump_record::at(stepped.now.heat_result, 1, 0) = -0.0401;
  stepped.t(0) = -0.0358;
  f = stepped.flags();
  EXPECT_TRUE(f.heat);
  EXPECT_EQ(f.heat_layer, 0);
}

TEST(SolverDumpRepair, ClipsAndReplacesByFlag) {
  column_case c;
  c.theta(1) = -0.02;
  c.theta(2) = 0.45;
  c.theta(3) = 0.4005;  // within the margin: kept
  c.t(2) = 80;          // spike upward and above 70
  c.t(3) = -75;
  c.t0(3) = -75;        // below -70, no spike
  c.now.baseflow = -12;
  const range_flags f = c.flags();
  ASSERT_TRUE(f.theta && f.heat && f.dgw);
  std::vector<double> theta = c.now.theta, temperature = c.now.temperature;
  double baseflow = c.now.baseflow;
  // The repair writes through the pointers into copies, while c.now keeps the faulty values that
  // the comparisons use. So the replacement for layer 2 does not depend on whether layer 3 has
  // been repaired already.
  solver_dumps::repair(f, c.start, c.now, {&baseflow, theta.data(), temperature.data()});
  EXPECT_EQ(baseflow, -10);
  EXPECT_EQ(theta[1], 0);
  EXPECT_EQ(theta[2], 0.4);
  EXPECT_EQ(theta[3], 0.4005);
  // Layer 2 compared with 5, 5, 5, -75, -75: the largest is 5.
  EXPECT_EQ(temperature[2], 5);
  // Only the limit applies here, so the value is moved to -70. Layer 2 was above 70 as well as a
  // spike, and its result of 5 shows that the neighbours' value wins over the limit.
  EXPECT_EQ(temperature[3], -70);
  EXPECT_EQ(temperature[1], 5);

  // A downward spike of the top layer takes the smallest of the compared
  // values, the surface being the n-factor times the air temperature.
  column_case top;
  top.now.air = 8;
  top.now.n_factor = 0.5;
  top.t(1) = 1;
  std::vector<double> t = top.now.temperature;
  solver_dumps::repair(top.flags(), top.start, top.now, {nullptr, nullptr, t.data()});
  // Compared with the surface at 0.5 * 8 = 4 and the 5s of the snapshot and of layer 2; the
  // smallest is 4.
  EXPECT_EQ(t[1], 4);
  // Flags not set repair nothing.
  column_case only_dgw;
  only_dgw.theta(1) = -0.5;
  range_flags dgw;
  dgw.dgw = true;
  std::vector<double> kept = only_dgw.now.theta;
  solver_dumps::repair(dgw, only_dgw.start, only_dgw.now, {nullptr, kept.data(), nullptr});
  EXPECT_EQ(kept[1], -0.5);
}

// Events of a pass as the threads hand them over: out of order, each with
// its file bytes.
std::vector<solver_dumps::dump_event> events_at(const std::vector<std::pair<int, int>>& cells) {
  std::vector<solver_dumps::dump_event> v;
  for (auto [r, c] : cells) {
    solver_dumps::dump_event e;
    e.row = r;
    e.col = c;
    e.substep = 1;
    // The flag without a position is enough, since finish_pass is handed ready names and contents
    // here.
    e.flags.dgw = true;
    e.has_files = true;
    e.name = "cell_" + std::to_string(r) + "_" + std::to_string(c) + ".dmp";
    e.binary = "b";
    e.text = "t";
    v.push_back(e);
  }
  return v;
}

class SolverDumpCount : public ::testing::Test, public DiagCapture {
 protected:
  // The dump and log files have relative names, so each test works inside its own temporary
  // directory. The old path is stored in the initializer list, before the body changes it.
  SolverDumpCount() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(files_.path());
  }
  // Runs before the members are destroyed, so the process has left the temporary directory by the
  // time files_ goes.
  ~SolverDumpCount() override { std::filesystem::current_path(previous_); }
  bool exists(const std::string& name) const { return std::filesystem::exists(files_.file(name)); }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  TempDir files_;
  std::filesystem::path previous_;
};

TEST_F(SolverDumpCount, MaximumOfTwoWritesTheFirstTwoAndCountsEveryEvent) {
  solver_dumps::dump_settings s;
  s.mode = s.repair_after_dump = true;
  s.max_dump_files = 2;
  // Nothing is counted yet, so both files are still available. After the pass the count is 3, and
  // 2 - 3 would give -1, the value that means no limit; the next pass must therefore get 0.
  EXPECT_EQ(s.files_per_pass(), 2);
  // In cell order these are (1,4), (2,2) and (3,1), so the last cell goes without a file although
  // its event was handed over first.
  auto events = events_at({{3, 1}, {1, 4}, {2, 2}});
  console_.str("");
  solver_dumps::finish_pass(diag_, s, events);
  EXPECT_EQ(s.count, 3);
  EXPECT_TRUE(exists("cell_1_4.dmp") && exists("cell_1_4.dmp_asc"));
  EXPECT_TRUE(exists("cell_2_2.dmp") && exists("cell_2_2.dmp_asc"));
  EXPECT_FALSE(exists("cell_3_1.dmp"));
  const std::string log = console_.str();
  // One message for each file written, while the farewell appears once, when the limit is reached.
  // The third event is counted but leaves no message.
  EXPECT_EQ(count(log, "command line option -repairAfterDump active!"), 2) << log;
  EXPECT_EQ(count(log, "setting the misbehaving parameter back to what is expected of it :-)\n "
                       "continuing from now on without that message..."),
            1)
      << log;
  // The next pass writes nothing and logs nothing, and a thread keeps no
  // file bytes for it.
  EXPECT_EQ(s.files_per_pass(), 0);
  auto later = events_at({{1, 1}});
  // This is how an event looks when the pass had no files left: no bytes to write, yet it still
  // raises the count to 4.
  later[0].has_files = false;
  console_.str("");
  solver_dumps::finish_pass(diag_, s, later);
  EXPECT_EQ(s.count, 4);
  EXPECT_EQ(console_.str(), "");
}

TEST_F(SolverDumpCount, WithoutMaximumEveryEventWritesAndRepairsSilently) {
  solver_dumps::dump_settings s;
  s.mode = s.repair_after_dump = true;
  EXPECT_EQ(s.files_per_pass(), -1) << "threads write at once";
  auto events = events_at({{2, 1}, {1, 1}});
  console_.str("");
  solver_dumps::finish_pass(diag_, s, events);
  EXPECT_EQ(s.count, 2);
  EXPECT_TRUE(exists("cell_1_1.dmp") && exists("cell_2_1.dmp"));
  EXPECT_EQ(console_.str(), "");
}

// Closing limits the pass to one file and ends it with code 199. The event written is the first in
// cell order, (2,5), not the first handed over.
TEST_F(SolverDumpCount, CloseAfterDumpWritesTheFirstEventAndStopsWith199) {
  solver_dumps::dump_settings s;
  s.mode = s.close_after_dump = s.repair_after_dump = true;
  EXPECT_EQ(s.files_per_pass(), 1);
  auto events = events_at({{4, 2}, {2, 5}});
  const std::string log = expect_thrown(199, [&] { solver_dumps::finish_pass(diag_, s, events); });
  EXPECT_TRUE(exists("cell_2_5.dmp"));
  EXPECT_FALSE(exists("cell_4_2.dmp"));
  EXPECT_EQ(count(log, "-closeAfterDump active!"), 1) << log;
  EXPECT_NE(log.find(" a dumpfile has been written and Ruvel aborts now.\n"), std::string::npos);
  // Both options are set, but the run ends before any repair, so the repair message must not
  // appear.
  EXPECT_EQ(log.find("-repairAfterDump"), std::string::npos);
  // A maximum already reached writes nothing but still stops.
  solver_dumps::dump_settings full = s;
  // The count is set explicitly to equal the maximum of 1, which leaves no file for this pass; the
  // stop must not depend on a file having been written.
  full.max_dump_files = 1;
  full.count = 1;
  EXPECT_EQ(full.files_per_pass(), 0);
  auto more = events_at({{1, 1}});
  expect_thrown(199, [&] { solver_dumps::finish_pass(diag_, full, more); });
  EXPECT_FALSE(exists("cell_1_1.dmp"));
}

TEST_F(SolverDumpCount, IterationLinesInCellOrderAndTheUnwritableLog) {
  EXPECT_EQ(solver_dumps::iteration_log_text(2, 10, 7, 12, 3, 150, 2.5e-05),
            " 2.10.,  7 h r= 12, c=  3 : ziter=150, max_err = 2.5e-05 \n");
  // Two lines share cell (2, 9) and come in reverse, so the third number has to decide their
  // order; sorting by cell alone could leave a2 before a1.
  std::vector<solver_dumps::iteration_line> lines = {{5, 1, 1, "b\n"}, {2, 9, 2, "a2\n"},
                                                     {2, 9, 1, "a1\n"}};
  solver_dumps::append_iteration_lines(diag_, lines);
  EXPECT_EQ(read_file(files_.file("modell_0.log")), "a1\na2\nb\n");
  std::filesystem::remove(files_.file("modell_0.log"));
  // A directory under the log's name makes opening it for writing fail even for a privileged user,
  // whom file permissions might not stop. The file from the first part has to be removed first to
  // free the name.
  std::filesystem::create_directory(files_.file("modell_0.log"));
  lines = {{1, 1, 1, "x\n"}};
  const std::string log =
      expect_thrown(5, [&] { solver_dumps::append_iteration_lines(diag_, lines); });
  EXPECT_NE(log.find("error opening log-file modell_0.log"), std::string::npos) << log;
}

}  // namespace
