// Data assimilation: the calendar of the rules against known dates, the
// snow split against hand-computed shares, the reading of rules from the
// section, grid rules that overwrite and split the snow storages at their
// dates only (passing over a record no step hits), reservoir rules in both
// file layouts with their skip counts against the box-lake volume, and the
// bad inputs with their codes.
#include "routing/data_assimilation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/grid_pool.h"
#include "framework/tracer_info.h"
#include "routing/reservoir.h"
#include "support/submodel_fixture.h"

namespace {

using assimilation::time_value;

constexpr double kNodata = SubmodelBasin::kNodata;

// ---------------------------------------------------------------------------
// Calendar

TEST(AssimilationCalendar, HourTwentyFourIsMidnightOfTheNextCivilDay) {
  struct Case {
    int y, m, d, h;
    int y2, m2, d2, h2;
  };
  const Case cases[] = {
      {2000, 2, 28, 24, 2000, 2, 29, 0},   // leap year by the 400 rule
      {2001, 2, 28, 24, 2001, 3, 1, 0},    // common year
      {1999, 12, 31, 24, 2000, 1, 1, 0},   // new year
      {1900, 2, 28, 24, 1900, 3, 1, 0},    // no leap year by the 100 rule
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
    ASSERT_TRUE(time_value(c.y, c.m, c.d, c.h).has_value());
    EXPECT_EQ(*time_value(c.y, c.m, c.d, c.h), *time_value(c.y2, c.m2, c.d2, c.h2));
  }
  // Hours since the epoch: 2000-03-01 is day 11017 of the Unix calendar.
  EXPECT_EQ(*time_value(1970, 1, 1, 0), 0);
  EXPECT_EQ(*time_value(2000, 3, 1, 5), 11017 * 24 + 5);
  // A shift of whole hours moves every date alike.
  EXPECT_EQ(*time_value(2000, 3, 1, 5, 2), 11017 * 24 + 3);
  // No calendar date.
  EXPECT_FALSE(time_value(2001, 2, 29, 0).has_value());
  EXPECT_FALSE(time_value(2001, 13, 1, 0).has_value());
  EXPECT_FALSE(time_value(2001, 4, 31, 0).has_value());
  EXPECT_FALSE(time_value(2001, 0, 1, 0).has_value());
}

TEST(AssimilationCalendar, DatesDoNotDependOnTheTimeZoneOfTheMachine) {
  // Across the end of summer time in central Europe the civil hours stay
  // one hour apart whatever TZ says.
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const auto a = time_value(2019, 10, 27, 2);
  const auto b = time_value(2019, 10, 27, 3);
  if (old != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(*b - *a, 1);
}

// ---------------------------------------------------------------------------
// Snow split

TEST(AssimilationSnowSplit, SharesWorkedByHand) {
  // T = 100, L = 20, S = 60: the liquid share 1/4 stays.
  const auto kept = assimilation::split_snow(100, 20, 60, 30);
  EXPECT_DOUBLE_EQ(kept.liquid, 25);
  EXPECT_DOUBLE_EQ(kept.solid, 75);
  // No solid snow: the default percentage, whatever liquid there was.
  const auto fresh = assimilation::split_snow(100, 5, 0, 30);
  EXPECT_DOUBLE_EQ(fresh.liquid, 30);
  EXPECT_DOUBLE_EQ(fresh.solid, 70);
}

// ---------------------------------------------------------------------------
// Reading rules from the section

TEST(AssimilationRuleText, ARuleEndsWhereItsBracesBalance) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int lines_taken;  // -1: the file ends inside the rule
  };
  const Case cases[] = {
      {"block over several lines", {"grid {", "  grid-ID = a;", "}", "grid {"}, 3},
      {"rule on a single line", {"grid { grid-ID = a; listfilename = b; }", "reservoir {", "}"}, 1},
      {"head line without brace", {"grid", "{", "grid-ID = a;", "}", "next"}, 4},
      {"option block on its own lines",
       {"reservoir {", "lake-ID = 1;", "options = {", "format = zelt;", "}", "}", "x"}, 6},
      {"option block on one line", {"reservoir {", "options = { format = zelt; skiprows = 1; }", "}"}, 3},
      {"end of the file inside", {"grid {", "grid-ID = a;"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t next = 0;
    const auto text = assimilation::read_rule_text([&](std::string& line) {
      if (next >= c.lines.size()) return false;
      line = c.lines[next++];
      return true;
    });
    if (c.lines_taken < 0) {
      EXPECT_FALSE(text.has_value());
      continue;
    }
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(static_cast<int>(next), c.lines_taken);
  }
}

// ---------------------------------------------------------------------------
// The module on the small basin

// An ASCII grid of the basin with value(r, c) in every cell.
template <typename F>
std::string ascii_grid(F value) {
  std::ostringstream s;
  s << "ncols 10\nnrows 5\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n";
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) s << value(r, c) << (c < 10 ? " " : "\n");
  }
  return s.str();
}

// The header of the station files that the list files carry.
constexpr const char* kListHeader =
    "observed dates\n"
    "YY MM DD HH 1500\nYY MM DD HH 1000\nYY MM DD HH 2000\nYY MM DD HH gauge\n";

class Assimilation : public SubmodelFixture {
 protected:
  // Builds the module from the rules; the code it fails with, 0 on success.
  int build(int count, const std::string& rules) {
    basin_.set_section("data_assimilation", "1 # switch\n60 # step\n" + std::to_string(count) +
                                                " # number of data-assimilation rules\n" + rules);
    basin_.write_control_file();
    int code = 0;
    console_.str("");
    module_ = std::make_unique<data_assimilation>(basin_.context(), code, &reservoirs_,
                                                  lake_cells_.empty() ? nullptr : &lake_cells_);
    return code;
  }
  void step(int day, int hour) { module_->run_timestep(0, hour, day, 6, 2021); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  std::vector<reservoir*> reservoirs_;
  std::vector<std::int64_t> lake_cells_;
  std::unique_ptr<data_assimilation> module_;
};

// Snow storages: liquid 20 and solid 60 in zone 12, liquid 5 and no solid
// elsewhere.
class GridRules : public Assimilation {
 protected:
  void SetUp() override {
    total_ = basin_.add_grid("snow_storage_total", [](int, int) { return 80.0; });
    liquid_ = basin_.add_grid("snowstorage_liquid",
                              [](int r, int c) { return SubmodelBasin::zone_code(r, c) == 12 ? 20.0 : 5.0; });
    solid_ = basin_.add_grid("snowstorage_solid",
                             [](int r, int c) { return SubmodelBasin::zone_code(r, c) == 12 ? 60.0 : 0.0; });
  }
  double at(int index, int r, int c) { return basin_.pool()[index].grid[r][c]; }
  int total_ = 0, liquid_ = 0, solid_ = 0;
};

TEST_F(GridRules, SnowIsOverwrittenAndSplitAtTheListedDatesOnly) {
  dir_.write("snow_a.asc", ascii_grid([](int, int) { return 100; }));
  dir_.write("snow_c.asc", ascii_grid([](int, int) { return 40; }));
  // A record before the start, one per step hour 2 and 4, and one at hour 3
  // that no step of this run hits.
  dir_.write("snow_dates.txt", std::string(kListHeader) +
                                   "2021 5 31 12 missing.asc\n"
                                   "2021 6 1 2 snow_a.asc\n"
                                   "2021 6 1 3 snow_b.asc\n"
                                   "2021 6 1 4 snow_c.asc\n");
  ASSERT_EQ(build(1, "grid {\n  grid-ID = snow_storage_total;\n  listfilename = " + file("snow_dates.txt") +
                         ";\n  options = { split-into-liquid-and-solid = true;\n"
                         "    weighing-by-glacierized-fraction = false;\n"
                         "    default-liquid-percentage = 30; }\n}\n"),
            0)
      << console_.str();
  ASSERT_EQ(module_->rules().size(), 1u);
  auto* rule = dynamic_cast<const data_assimilation_grid_entity*>(module_->rules()[0].get());
  ASSERT_NE(rule, nullptr);
  EXPECT_TRUE(rule->splits());
  EXPECT_FALSE(rule->weighs_by_glacier());

  step(1, 1);
  EXPECT_EQ(at(total_, 1, 2), 80);  // not yet
  step(1, 2);
  EXPECT_EQ(at(total_, 1, 2), 100);
  EXPECT_DOUBLE_EQ(at(liquid_, 1, 2), 25);  // zone 12: L 20, S 60 keep their shares
  EXPECT_DOUBLE_EQ(at(solid_, 1, 2), 75);
  EXPECT_DOUBLE_EQ(at(liquid_, 1, 6), 30);  // zone 4: no solid snow, 30 %
  EXPECT_DOUBLE_EQ(at(solid_, 1, 6), 70);
  // Outside the basin nothing is split.
  EXPECT_EQ(at(liquid_, 3, 6), kNodata);

  // The steps jump from hour 2 to 4: the record of hour 3 is passed over
  // with a warning, that of hour 4 applies.
  console_.str("");
  step(1, 4);
  EXPECT_NE(console_.str().find("no step of the run falls on the record of 2021-6-1 3:00"), std::string::npos);
  EXPECT_NE(console_.str().find("snow_dates.txt"), std::string::npos);
  EXPECT_EQ(at(total_, 1, 2), 40);
  EXPECT_DOUBLE_EQ(at(liquid_, 1, 2), 10);
  EXPECT_DOUBLE_EQ(at(solid_, 1, 2), 30);

  // The records are used up: later steps, also of the same hour, change
  // nothing.
  basin_.pool()[total_].grid[1][2] = 7;
  step(1, 4);
  step(1, 5);
  EXPECT_EQ(at(total_, 1, 2), 7);
  EXPECT_FALSE(rule->has_record());
}

TEST_F(GridRules, GlacierizedFractionDecidesWhereTheSnowLies) {
  // Columns 4, 6 and 7 of row 1: glacierized fraction 0.5, 1 and 0.
  const int Tg = basin_.add_grid("TotalSnowStorage_onGlacier", [](int, int) { return 0.0; });
  const int Sg = basin_.add_grid("SolidSnowStorage_onGlacier", [](int, int) { return 30.0; });
  const int Lg = basin_.add_grid("LiquidSnowStorage_onGlacier", [](int, int) { return 10.0; });
  basin_.add_grid("GlacierizedCells", [](int, int c) { return c == 4 ? 0.5 : c == 6 ? 1.0 : 0.0; });
  dir_.write("snow.asc", ascii_grid([](int, int) { return 100; }));
  dir_.write("dates.txt", std::string(kListHeader) + "2021 6 1 1 snow.asc\n");
  ASSERT_EQ(build(1, "grid {\ngrid-ID = snow_storage_total; listfilename = " + file("dates.txt") +
                         ";\noptions = { split-into-liquid-and-solid = true; "
                         "weighing-by-glacierized-fraction = true; default-liquid-percentage = 10; }\n}\n"),
            0)
      << console_.str();
  step(1, 1);
  struct Case {
    int c;
    double L, S, Lg, Sg, Tg;
  };
  // Zone 4 cells: L 5, S 0 before (so 10 % liquid); on the glacier L 10,
  // S 30 (a quarter liquid).
  const Case cases[] = {
      {4, 10, 90, 25, 75, 100},  // half glacier: both parts split from T
      {6, 0, 0, 25, 75, 100},    // all glacier: no snow off the glacier
      {7, 10, 90, 0, 0, 0},      // no glacier: none on it
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.c);
    EXPECT_DOUBLE_EQ(at(liquid_, 1, x.c), x.L);
    EXPECT_DOUBLE_EQ(at(solid_, 1, x.c), x.S);
    EXPECT_DOUBLE_EQ(at(Lg, 1, x.c), x.Lg);
    EXPECT_DOUBLE_EQ(at(Sg, 1, x.c), x.Sg);
    EXPECT_DOUBLE_EQ(at(Tg, 1, x.c), x.Tg);
  }
}

TEST_F(GridRules, OptionsOtherThanTrueAndCellsWithoutValuesLeaveTheSnow) {
  dir_.write("holes.asc", ascii_grid([](int, int c) { return c == 2 ? -9999 : 50; }));
  dir_.write("dates.txt", std::string(kListHeader) + "2021 6 1 1 holes.asc\n");
  // A capitalised "True" leaves the split off.
  ASSERT_EQ(build(2, "grid {\ngrid-ID = snow_storage_total; listfilename = " + file("dates.txt") +
                         ";\noptions = { split-into-liquid-and-solid = True; "
                         "weighing-by-glacierized-fraction = false; }\n}\n"
                         "grid {\ngrid-ID = snowstorage_liquid; listfilename = " + file("dates.txt") +
                         ";\noptions = { split-into-liquid-and-solid = true; "
                         "weighing-by-glacierized-fraction = false; default-liquid-percentage = 0; }\n}\n"),
            0)
      << console_.str();
  auto* first = dynamic_cast<const data_assimilation_grid_entity*>(module_->rules()[0].get());
  EXPECT_FALSE(first->splits());
  step(1, 1);
  EXPECT_EQ(at(total_, 1, 4), 50);
  // The second rule splits its own new values (the liquid grid as the
  // total); a cell whose new value is nodata keeps its storages.
  EXPECT_EQ(at(solid_, 1, 4), 50);
  EXPECT_EQ(at(liquid_, 1, 4), 0);
  EXPECT_EQ(at(liquid_, 1, 2), kNodata);
  EXPECT_EQ(at(solid_, 1, 2), 60);
}

// ---------------------------------------------------------------------------
// Reservoir rules

// A box lake of code 1 on the cells of row 2, columns 6 to 8: floor at 100 m,
// 3 m deep, 100 m cells; V(L) = 3 * 10^4 m2 * (L - 100 m).
class ReservoirRules : public Assimilation {
 protected:
  static constexpr double kArea = 3 * 100.0 * 100.0;
  static bool lake(int r, int c) { return r == 2 && c >= 6 && c <= 8; }

  void SetUp() override {
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    codes_ = basin_.add_grid("lake_codes", [](int r, int c) { return lake(r, c) ? 1.0 : kNodata; });
    pond_ = basin_.add_grid("ponding_storage", [](int, int) { return 0.0; });
    for (auto* g : {&flat_, &max_pond_, &zones_, &zero_}) {
      g->assign(6, std::vector<double>(11, 0.0));
    }
    for (int r = 0; r <= 5; ++r) {
      for (int c = 0; c <= 10; ++c) {
        flat_[r][c] = 100;
        zones_[r][c] = 1;
        max_pond_[r][c] = lake(r, c) ? 3000 : 0;
      }
    }
    reservoir_settings s;
    s.log = &diag_;
    s.tracers = tracers_.data();
    s.subbasin_code = 1;
    s.code_to_index = code_to_index_;
    s.output_directory = dir_.path().string() + "/";
    s.lake_switch = 1;
    s.grids.lake_codes = basin_.pool()[codes_].grid;
    s.grids.ponding_storage = basin_.pool()[pond_].grid;
    s.grids.max_ponding_storage = rows(max_pond_);
    s.grids.zones = rows(zones_);
    s.grids.elevation = rows(flat_);
    s.grids.real_transpiration = rows(zero_);
    s.grids.prec_on_lakes = rows(zero_);
    s.nrows = 5;
    s.ncols = 10;
    s.cell_size = 100;
    s.nodata = kNodata;
    sp_.init(s);
    sp_.read_parameters(1, "file = sp1.txt V0 = 0 C0 = 0", 0);
    sp_.build_wv_table();
    reservoirs_ = {&sp_};
    lake_cells_ = {3};
  }
  void TearDown() override { std::filesystem::current_path(cwd_); }

  double** rows(std::vector<std::vector<double>>& g) {
    pointers_.emplace_back();
    for (auto& row : g) pointers_.back().push_back(row.data());
    return pointers_.back().data();
  }

  std::string rule(const std::string& file_name, const std::string& options) const {
    return "reservoir {\n  lake-ID = 1;\n  AverageWaterTable = 101;\n  listfilename = " + file_name +
           ";\n" + options + "}\n";
  }

  // Observation files with one record per hour 1..6 of 2021-06-01 (and one
  // the day before); level 100 + hour / 10, no level at hour 2.
  static double level_of(int hour) { return hour == 2 ? -9999 : 100 + hour / 10.0; }
  std::string ruvel_file() const {
    std::string text = std::string(kListHeader) + "2021 5 31 23 100.05\n";
    for (int h = 1; h <= 6; ++h) {
      char line[64];
      std::snprintf(line, sizeof line, "2021 6 1 %d %.2f\n", h, level_of(h));
      text += line;
    }
    return dir_.write("levels.txt", text);
  }
  std::string zelt_file() const {
    std::string text = "station 4711 lake level\nunits: m a.s.l.\n----\n";
    auto record = [&](int d, int h, double level) {
      char line[80];
      // Characters 1-22 free, year 23-26, month 28-29, day 31-32, hour
      // 34-35, level 40-49.
      std::snprintf(line, sizeof line, "%-22s%4d.%2d.%2d %2d:00 %10.2f\n", "gauge 4711", 2021,
                    d == 31 ? 5 : 6, d, h, level);
      text += line;
    };
    record(31, 23, 100.05);
    for (int h = 1; h <= 6; ++h) record(1, h, level_of(h));
    return dir_.write("levels.zelt", text);
  }

  std::vector<TracerInfo> tracers_ = std::vector<TracerInfo>(2);
  std::vector<int> code_to_index_{0, 1, 2};
  std::vector<std::vector<double>> flat_, max_pond_, zones_, zero_;
  std::vector<std::vector<double*>> pointers_;
  int codes_ = 0, pond_ = 0;
  reservoir sp_;
  std::filesystem::path cwd_;
};

TEST_F(ReservoirRules, BothLayoutsWithTheirSkipCounts) {
  struct Case {
    const char* format;
    int skip;
    std::vector<int> applied;  // hours whose record sets the level
  };
  // Hour 2 holds no level: its record is read and passed over. In the ruvel
  // layout the first skipped line is the rest of the applied record's line.
  const Case cases[] = {
      {"ruvel", 0, {1, 3, 4, 5, 6}}, {"ruvel", 1, {1, 3, 4, 5, 6}}, {"ruvel", 3, {1, 4}},
      {"ruvel", 5, {1, 6}},          {"zelt", 0, {1, 3, 4, 5, 6}},  {"zelt", 1, {1, 3, 5}},
      {"zelt", 3, {1, 5}},           {"zelt", 5, {1}},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(std::string(x.format) + " skip " + std::to_string(x.skip));
    const std::string name = std::string(x.format) == "zelt" ? zelt_file() : ruvel_file();
    ASSERT_EQ(build(1, rule(name, "options = { format = " + std::string(x.format) +
                                      "; skiprows = " + std::to_string(x.skip) + "; }\n")),
              0)
        << console_.str();
    std::vector<int> applied;
    for (int h = 1; h <= 6; ++h) {
      sp_.set_level(0);
      step(1, h);
      if (sp_.water_level() != 0) {
        applied.push_back(h);
        EXPECT_DOUBLE_EQ(sp_.water_level(), level_of(h));
        // The box lake: V = A (L - z), the level as ponding water on every
        // lake cell.
        const double depth = level_of(h) - 100;
        EXPECT_NEAR(sp_.volume(), kArea * depth, 1e-6 * kArea);
        EXPECT_NEAR(basin_.pool()[pond_].grid[2][7], depth * 1000, 1e-6);
        EXPECT_NEAR(basin_.pool()[pond_].grid[2][6], depth * 1000, 1e-6);
      }
    }
    EXPECT_EQ(applied, x.applied);
    module_->release();
  }
}

TEST_F(ReservoirRules, DefaultsAndFormatWords) {
  const std::string levels = ruvel_file();
  zelt_file();
  struct Case {
    const char* options;
    bool zelt;
  };
  const Case cases[] = {
      {"", false},                                                 // no option block: ruvel, skip 0
      {"options = { format = zeltruvel; skiprows = 0; }\n", true},  // "zelt" wins
      {"options = { format = my_ruvel_v2; skiprows = 0; }\n", false},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.options);
    const std::string name = x.zelt ? dir_.file("levels.zelt") : levels;
    ASSERT_EQ(build(1, rule(name, x.options)), 0) << console_.str();
    auto* r = dynamic_cast<const data_assimilation_reservoir_entity*>(module_->rules()[0].get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->zelt_format(), x.zelt);
    EXPECT_EQ(r->skip_count(), 0);
    EXPECT_EQ(r->target_reservoir(), &sp_);
    step(1, 1);
    EXPECT_DOUBLE_EQ(sp_.water_level(), 100.1);
    module_->release();
  }
}

// ---------------------------------------------------------------------------
// Bad input

TEST_F(ReservoirRules, BadInputEndsWithItsCode) {
  const std::string levels = ruvel_file();
  dir_.write("snow.txt", std::string(kListHeader) + "2021 6 1 1 snow.asc\n");
  dir_.write("bad_date.txt", std::string(kListHeader) + "2021 13 1 1 snow.asc\n");
  dir_.write("short.zelt", "a\nb\nc\ngauge 4711            2021.06.01 01:00\n");
  const std::string snow = "listfilename = " + dir_.file("snow.txt") + ";\n";
  const std::string split =
      "options = { split-into-liquid-and-solid = true; weighing-by-glacierized-fraction = false; "
      "default-liquid-percentage = 10; }\n";
  const std::string glacier =
      "options = { split-into-liquid-and-solid = false; weighing-by-glacierized-fraction = true; }\n";
  struct Case {
    const char* name;
    std::string rules;
    int code;
    const char* message;
    std::vector<std::string> grids;  // registered before the module is built
    bool lakes = true;
  };
  const std::vector<Case> cases = {
      {"list file missing", "grid {\ngrid-ID = lake_codes; listfilename = nofile.txt;\n}\n", 1200,
       "error opening input list file nofile.txt for grid-type data assimilation in entity lake_codes", {}},
      {"first record no date",
       "grid {\ngrid-ID = lake_codes; listfilename = " + dir_.file("bad_date.txt") + ";\n}\n", 1205,
       "error reading datetime format in ", {}},
      {"target missing", "grid {\ngrid-ID = snow_storage_total;\n" + snow + "}\n", 1210,
       "entity snow_storage_total not available as grid in the actual model configuration", {}},
      {"liquid missing", "grid {\ngrid-ID = lake_codes;\n" + snow + split + "}\n", 1211,
       "entity snowstorage_liquid not available", {}},
      {"solid missing", "grid {\ngrid-ID = lake_codes;\n" + snow + split + "}\n", 1212,
       "entity snowstorage_solid not available", {"snowstorage_liquid"}},
      {"glacier total missing", "grid {\ngrid-ID = lake_codes;\n" + snow + glacier + "}\n", 1214,
       "set \"weighing-by-glacierized-fraction\" to false when glacier model is inactive", {}},
      {"glacier solid missing", "grid {\ngrid-ID = lake_codes;\n" + snow + glacier + "}\n", 1215,
       "SolidSnowStorage_onGlacier", {"TotalSnowStorage_onGlacier"}},
      {"glacier liquid missing", "grid {\ngrid-ID = lake_codes;\n" + snow + glacier + "}\n", 1216,
       "LiquidSnowStorage_onGlacier", {"TotalSnowStorage_onGlacier", "SolidSnowStorage_onGlacier"}},
      {"glacier fraction missing", "grid {\ngrid-ID = lake_codes;\n" + snow + glacier + "}\n", 1214,
       "GlacierizedCells",
       {"TotalSnowStorage_onGlacier", "SolidSnowStorage_onGlacier", "LiquidSnowStorage_onGlacier"}},
      {"options without glacier word",
       "grid {\ngrid-ID = lake_codes;\n" + snow + "options = { split-into-liquid-and-solid = false; }\n}\n",
       1299, "a required key is missing", {}},
      {"grid without list file", "grid {\ngrid-ID = lake_codes;\n}\n", 1299, "a required key", {}},
      {"reservoir unknown", "reservoir {\nlake-ID = 7; AverageWaterTable = 1; listfilename = x;\n}\n", 1220,
       "reservoir 7 as defined for data assimilation not found in the actual model configuration", {}},
      {"format in capitals", rule(levels, "options = { format = RUVEL; skiprows = 0; }\n"), 1220,
       "for reservoir 1: format RUVELnot defined", {}},
      {"format without skip count", rule(levels, "options = { format = ruvel; }\n"), 1299,
       "a required key", {}},
      {"observation file missing", rule("none.txt", ""), 1200,
       "error opening input list file none.txt for reservoir-type data assimilation for reservoir 1", {}},
      {"zelt record too short", rule(dir_.file("short.zelt"), "options = { format = zelt; skiprows = 0; }\n"),
       1299, "line 4 of ", {}},
      {"lake model off", rule(levels, ""), 1220, "lake model of the routing switched on", {}, false},
      {"end of the file inside a rule", "grid {\ngrid-ID = lake_codes;\n", 103,
       "the control file ends inside data-assimilation rule 1", {}},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.name);
    // Each case builds on a fresh pool copy of the grids it names.
    std::vector<int> added;
    for (const std::string& id : x.grids) added.push_back(basin_.add_grid(id, [](int, int) { return 0.0; }));
    const auto saved = lake_cells_;
    if (!x.lakes) lake_cells_.clear();
    EXPECT_EQ(build(1, x.rules), x.code);
    EXPECT_NE(console_.str().find(x.message), std::string::npos) << console_.str();
    lake_cells_ = saved;
    if (module_) module_->release();
    // The grids of one case must not help the next.
    for (int index : added) basin_.pool()[index].identifier.clear();
  }
}

TEST_F(ReservoirRules, ReservoirRulesNeedTheLakeGridsAndAReadableSection) {
  // Without "ponding_storage" in the pool.
  basin_.pool()[pond_].identifier = "renamed";
  EXPECT_EQ(build(1, rule(ruvel_file(), "")), 33);
  EXPECT_NE(console_.str().find("ponding_storage"), std::string::npos);
  basin_.pool()[pond_].identifier = "ponding_storage";
  // An unreadable number of rules.
  basin_.set_section("data_assimilation", "1\n60\nmany # number of data-assimilation rules\n");
  basin_.write_control_file();
  int code = 0;
  data_assimilation m(basin_.context(), code, &reservoirs_, &lake_cells_);
  EXPECT_EQ(code, 17);
}

TEST_F(Assimilation, OffInRoutingOnlyModeAndWithoutSection) {
  // Rules that could not be built are not read when the module is off.
  basin_.set_section("data_assimilation", "1\n60\n1\ngrid {\ngrid-ID = nothing; listfilename = x;\n}\n");
  basin_.write_control_file();
  ModuleContext context = basin_.context();
  context.routing_only = true;
  int code = -1;
  data_assimilation routing_only(context, code, nullptr, nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(routing_only.is_active(), 0);
  routing_only.run_timestep(0, 1, 1, 6, 2021);

  basin_.remove_section("data_assimilation");
  basin_.write_control_file();
  data_assimilation missing(basin_.context(), code, nullptr, nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(missing.is_active(), 0);

  // A section with no rules leaves the module on; rules that begin with
  // another word are passed over.
  EXPECT_EQ(build(2, "Grid {\ngrid-ID = nothing;\n}\n  grid {\ngrid-ID = nothing;\n}\n"), 0) << console_.str();
  EXPECT_EQ(module_->is_active(), 1);
  EXPECT_TRUE(module_->rules().empty());
  module_->run_timestep(0, 1, 1, 6, 2021);
}

}  // namespace
