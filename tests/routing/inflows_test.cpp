// Inflows and abstractions in the routing network of the small basin
// (subbasin codes 4, 9 and 12 with indices 1, 2 and 3): the water balance
// of a network with an extern inflow, an internal transfer and an extern
// abstraction; the pairing of internal abstractions and inflows; the inflow
// items and tables that end the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "routing/routing_element.h"
#include "routing/routing_model.h"
#include "support/submodel_fixture.h"

namespace {

constexpr const char* kHeader = "1 1000 20 2\nQrouted.stat 2001\nnone\n0\n0\n";

std::string channel(const std::string& item, double storage_hours = 1, double area = 0.2) {
  std::ostringstream s;
  s << item << " (kh = " << storage_hours << ", kv = " << 2 * storage_hours
    << ", Bm = 5, Bv = 50, Tm = 2, Ms = 30, Mv = 20, I = 0.001, L = 500, AE = " << area << ")\n";
  return s.str();
}

// An inflow table of `rows` hourly rows from 2021-06-01 01:00 (hours 1 to
// 24 of each day) with the discharge q (and a second column).
std::string inflow_table(int rows, double q) {
  std::ostringstream s;
  s << "YY\tMM\tDD\tHH\tQ\tC\n";
  for (int k = 0; k < rows; ++k) {
    s << 2021 << "\t6\t" << 1 + k / 24 << "\t" << k % 24 + 1 << "\t" << q << "\t0\n";
  }
  return s.str();
}

class RoutingInflows : public SubmodelFixture {
 protected:
  RoutingInflows() {
    basin_.set_section("output_interval", "24\n1\n1\n0\n");
    runoff_.assign(1, std::vector<double>(5, 0.0));
    // Inflow tables are named relative to the basin's directory, so that
    // no token of a description hides in the temporary path.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  ~RoutingInflows() override { std::filesystem::current_path(previous_); }

  void write(const std::string& descriptions, const std::string& rules = "") {
    basin_.set_section("routing_model", "1\n60\n" + std::string(kHeader) + descriptions + "end\n");
    basin_.write_control_file();
    if (!rules.empty()) {
      std::ofstream(basin_.directory() + "/control.rules") << rules;
    }
  }

  std::unique_ptr<routing_model> build(int& code) {
    return std::make_unique<routing_model>(basin_.context(), code, 0, tracer_table_.data());
  }

  void start(routing_model& m) {
    rows_.clear();
    for (auto& row : runoff_) rows_.push_back(row.data());
    m.set_runoff_arrays(rows_.data());
    m.init_lake_cells(0);
    m.connect_internal_inflows();
    m.set_initialized(1);
  }

  static void step(routing_model& m, int h) {
    m.run_timestep(0, (h - 1) % 24 + 1, 1 + (h - 1) / 24, 6, 2021);
  }

  std::filesystem::path previous_;
  std::vector<std::vector<double>> runoff_;
  std::vector<double*> rows_;
  std::vector<TracerInfo> tracer_table_ = std::vector<TracerInfo>(1);
};

TEST_F(RoutingInflows, NetworkBalanceCountsAbstractionsAsOutflow) {
  // TG 9 gets subbasin 4 and an extern inflow of 0.3 m3/s, and hands half of
  // its outflow to inflow 2 of TG 12, which gets 9 as its tributary too; a
  // quarter of TG 12's outflow leaves the system through abstraction 3.
  std::ofstream("inflow1.txt") << inflow_table(100, 0.3);
  write("TG 9 (A = 0.5, F = 1)\n" + channel("OL 4") +
        channel("ZL 1 modus = extern inflow1.txt 1 0", 1, 0.4) +
        "AL 2 (modus = intern 0 0.5 1000 mm)\n" +
        "TG 12 (A = 1, F = 1)\n" + channel("OL 9", 2) + channel("ZL 2 modus = intern ", 1.5, 0.7) +
        "AL 3 (modus = extern abstraction3.txt 0 0.25 1000 mm)\n");
  int code = 0;
  auto m = build(code);
  ASSERT_EQ(code, 0) << console_.str();
  const double r = 1.2;  // mm per hour on every subbasin
  runoff_[0] = {0, r, r, r, 0};
  start(*m);
  ASSERT_EQ(m->element_count(), 2);
  const routing_element& upper = m->element(1);
  const routing_element& lower = m->element(2);
  EXPECT_EQ(upper.inflow(1).modus, kInflowExtern);
  EXPECT_EQ(lower.inflow(1).modus, kInflowIntern);
  EXPECT_EQ(upper.abstraction_at(1).receiving(), 3);
  EXPECT_EQ(upper.abstraction_at(1).reference(), 2);  // TG 12's first tributary, subbasin 9
  for (int h = 1; h <= 72; ++h) step(*m, h);

  const double total = m->get_abfrel()->share[0];
  const double in = abstraction::mm_to_m3s(r, total, 60) + 0.3;
  const double out = abstraction::mm_to_m3s(m->nodes().node_flow[0][3],
                                         lower.tg_area() / lower.area_factor(), 60);
  const double abstracted = lower.abstraction_at(1).values()[0];
  const double transferred = upper.abstraction_at(1).values()[0];
  EXPECT_GT(abstracted, 0.0);
  EXPECT_GT(transferred, 0.0);
  // The converters' factor 16.6666667 (for 50/3) and 0.06 leave a relative
  // 2e-9 per round trip; everything else closes to round-off.
  EXPECT_NEAR(out + abstracted, in, 1e-8 * in);
  // The transfer arrives at inflow 2 as mm over that channel's catchment
  // area: the same m3/s.
  EXPECT_NEAR(abstraction::mm_to_m3s(m->nodes().node_flow[0][3 + 2], 0.7, 60), transferred,
              1e-8 * transferred);
  // Half of TG 9's outflow left it: what is left equals what was handed on.
  EXPECT_NEAR(abstraction::mm_to_m3s(m->nodes().node_flow[0][2], upper.tg_area(), 60), transferred,
              1e-9);

  // The extern abstraction's file: heading and one row per step.
  m->flush_buffers();
  std::ifstream file(basin_.out("abstraction3.txt"));
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(file, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u + 72u);
  EXPECT_EQ(lines[0], "YY\tMM\tDD\tHH\tm^3/s");
  EXPECT_EQ(lines[1], "abstraction_3");
  EXPECT_EQ(lines[3].rfind("2021\t 6\t 1\t 1\t", 0), 0u) << lines[3];
  EXPECT_EQ(lines[74].rfind("2021\t 6\t 3\t24\t", 0), 0u) << lines[74];
  m->release();
}

TEST_F(RoutingInflows, InternalAbstractionsAndInflowsMustPair) {
  const std::string intern_al = "AL 1 (modus = intern 0 0.5 10 mm)\n";
  struct Case {
    const char* what;
    std::string network;
    int code;
    const char* message;
  } cases[] = {
      {"inflow fed twice",
       "TG 4 (A = 1, F = 1)\n" + intern_al + "TG 9 (A = 1, F = 1)\n" + intern_al +
           "TG 12 (A = 1, F = 1)\n" + channel("ZL 1 modus = intern "),
       300, "in routing description 2 for TG 9:\nInflow 1 is already connected"},
      {"pair in one subbasin", "TG 12 (A = 1, F = 1)\n" + channel("ZL 1 modus = intern ") + intern_al,
       301, "Abstraction AL 1 from routing description 1 and inflow ZL 1 are both defined for the "
            "same routing-subbasin TG 12."},
      {"inflow without abstraction", "TG 12 (A = 1, F = 1)\n" + channel("ZL 1 modus = intern "), 302,
       "in routing description 1 for TG 12:\nInternal Inflow ZL 1 has no conenction"},
      {"abstraction without inflow", "TG 4 (A = 1, F = 1)\n" + intern_al + "TG 12 (A = 1, F = 1)\n" +
                                         "AL 2 (modus = intern_with_rule)\n",
       303, "in routing description 1 for TG 4:\nInternal abstraction AL 1 is not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.network, "");
    basin_.set_section("abstraction_rule_abstraction_2", "2\n0 0\n10 1\n");
    basin_.write_control_file();
    int code = 0;
    auto m = build(code);
    ASSERT_EQ(code, 0) << console_.str();
    console_.str("");
    const std::string out = expect_thrown(c.code, [&] { start(*m); });
    EXPECT_NE(out.find(std::string("\n ---> Error in connecting internal abstractions with "
                                   "internal inflows:\n") + c.message),
              std::string::npos)
        << out;
    m->release();
  }
}

TEST_F(RoutingInflows, BadInflowItemsAndTablesEndTheRun) {
  std::ofstream("full.txt") << inflow_table(100, 1);
  std::ofstream("short.txt") << inflow_table(3, 1);  // rows for 01:00, 02:00, 03:00
  std::string gap = inflow_table(3, 1);
  gap += "2021\t6\t1\t5\t1\t0\n";  // 04:00 missing
  std::ofstream("gap.txt") << gap;
  const std::string tg = "TG 12 (A = 1, F = 1)\n" + channel("OL 9");
  struct Case {
    const char* what;
    std::string inflow;
    int code;
  } set_up[] = {
      {"inflow number 0", "ZL 0 modus = constant 1", 42},
      {"inflow number above Z", "ZL 2 modus = constant 1", 42},
      {"unknown inflow modus", "ZL 1 modus = external full.txt 1 0", 42},
      {"missing table", "ZL 1 modus = extern none.txt 1 0", 37},
      {"start row beyond the file", "ZL 1 modus = extern short.txt 9 0", 38},
      {"start date before the start row", "ZL 1 modus = extern full.txt 2 0", 38},
      {"too few columns for the start column", "ZL 1 modus = extern full.txt 1 8", 38},
  };
  for (const Case& c : set_up) {
    SCOPED_TRACE(c.what);
    write(tg + channel(c.inflow));
    int code = 0;
    auto m = build(code);
    EXPECT_EQ(code, c.code) << console_.str();
  }
  const std::string shown = [&] {
    write(tg + channel("ZL 1 modus = extern short.txt 9 0"));
    console_.str("");
    int code = 0;
    build(code);
    return console_.str();
  }();
  EXPECT_NE(shown.find("error searching in short.txt for row 9\nactual reached row: 3"),
            std::string::npos)
      << shown;

  struct RunCase {
    const char* what;
    const char* file;
    int steps_ok;
    int code;
  } during[] = {{"a row skips a step", "gap.txt", 3, 36}, {"the table ends", "short.txt", 3, 39}};
  for (const RunCase& c : during) {
    SCOPED_TRACE(c.what);
    write(tg + channel(std::string("ZL 1 modus = extern ") + c.file + " 1 0"));
    int code = 0;
    auto m = build(code);
    ASSERT_EQ(code, 0) << console_.str();
    start(*m);
    for (int h = 1; h <= c.steps_ok; ++h) step(*m, h);
    EXPECT_EQ(thrown_code([&] { step(*m, c.steps_ok + 1); }), c.code) << console_.str();
    m->release();
  }
}

TEST_F(RoutingInflows, ConstantAndMissingInflowValues) {
  // Missing values (-9999) give no inflow; a constant inflow keeps its node
  // value: 0.5 m3/s over its channel's 0.2 km2 is 9 mm per hour.
  std::string table = "YY\tMM\tDD\tHH\tQ\n";
  for (int k = 0; k < 10; ++k) table += "2021\t6\t1\t" + std::to_string(k) + "\t-9999\n";
  std::ofstream("missing.txt") << table;
  write("TG 12 (A = 1, F = 1)\n" + channel("ZL 1 modus = extern missing.txt 1 0") +
        channel("ZL 2 modus = constant 0.5"));
  int code = 0;
  auto m = build(code);
  ASSERT_EQ(code, 0) << console_.str();
  start(*m);
  for (int h = 1; h <= 3; ++h) step(*m, h);
  EXPECT_EQ(m->nodes().node_flow[0][3 + 1], 0.0);
  EXPECT_DOUBLE_EQ(m->nodes().node_flow[0][3 + 2], 9.0);
  EXPECT_GT(m->nodes().node_flow[0][3], 0.0);
  m->release();
  // An inflow channel's table is named and headed by its inflow number.
  std::ifstream table_file(basin_.out("wq_tabZL.002"));
  std::string first;
  std::getline(table_file, first);
  EXPECT_EQ(first, "waterlevel-discharge-table for the channel of inflow 2 to the outlet of subbasin 12");
}

// Years written with two digits are years of the 1900s: such a table is
// found from the start of a run in 1999 and matches its steps.
TEST_F(RoutingInflows, TwoDigitYearsMatchARunInTheNineteenHundreds) {
  std::string table = "YY\tMM\tDD\tHH\tQ\n";
  for (int h = 1; h <= 5; ++h) table += "99\t6\t1\t" + std::to_string(h) + "\t0.5\n";
  std::ofstream("old.txt") << table;
  basin_.raw_context().start_time = time_stamp{0, 1, 1, 6, 1999};
  write("TG 12 (A = 1, F = 1)\n" + channel("ZL 1 modus = extern old.txt 1 0"));
  int code = 0;
  auto m = build(code);
  ASSERT_EQ(code, 0) << console_.str();
  start(*m);
  for (int h = 1; h <= 3; ++h) m->run_timestep(0, h, 1, 6, 1999);
  EXPECT_DOUBLE_EQ(m->nodes().node_flow[0][3 + 1], 9.0);
  m->release();
}

}  // namespace
