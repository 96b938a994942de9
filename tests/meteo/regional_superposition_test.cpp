// The regional superposition on the submodel basin: the section and its
// failures, the weighted sums against values worked out by hand, the blend
// of inputs whose weights sum to 1, the written grid and table, and the
// independence of the thread count.
#include "meteo/regional_superposition.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/grid_pool.h"
#include "support/submodel_fixture.h"

namespace {

constexpr double G = SubmodelBasin::kNodata;

// Three regions by column, codes 2, 5 and 9 (ranks 1, 2, 3): columns 1-3,
// 4-7 and 8-10. Border cells blend with their neighbour region, and cell
// (4, 7) belongs to all three.
double region1(int r, int c) {
  if (r == 5 && c == 1) return 0;  // no region at level 1
  return c <= 3 ? 2 : c <= 7 ? 5 : 9;
}
double share1(int r, int c) {
  if (r == 4 && c == 7) return 0.5;
  return (c == 3 || c == 4) ? 0.6 : 1.0;
}
double region2(int r, int c) {
  if (r == 4 && c == 7) return 2;
  if (r == 4 && c == 4) return 7;  // 7 is no region: adds nothing
  if (c == 3) return 5;
  if (c == 4) return 2;
  return 0;
}
double share2(int r, int c) {
  if (r == 4 && c == 7) return 0.3;
  return (c == 3 || c == 4) ? 0.4 : 0.0;
}
double region3(int r, int c) { return r == 4 && c == 7 ? 9 : -1; }
double share3(int r, int c) { return r == 4 && c == 7 ? 0.2 : 0.0; }

// The example entity of the documentation over the three regions.
const std::string kEntity =
    "precip_sup {\n"
    "  entityinputgrid = precip_idw; regions = 2, 5, 9; weights = 0.6, 0.3, 0.1;\n"
    "  entityinputgrid = precip_regr; regions = 2, 5, 9; weights = 0.4, 0.7, 0.9;\n"
    "  outputgrid = precsup.asc; writecode = 1; outputtable = precsup.stat; statcode = 2001;\n"
    "}\n";

class RegionalSuperpositionTest : public SubmodelFixture {
 protected:
  RegionalSuperpositionTest() {
    basin_.add_grid("RelCellArea", [](int, int) { return 1.0; });
    basin_.add_grid("regression_regions", region1);
    basin_.add_grid("regression_weights1", share1);
    basin_.add_grid("regression_regions2", region2);
    basin_.add_grid("regression_weights2", share2);
    basin_.add_grid("regression_regions3", region3);
    basin_.add_grid("regression_weights3", share3);
    ranks_.assign(10, 0);
    ranks_[2] = 1;
    ranks_[5] = 2;
    ranks_[9] = 3;
  }

  std::unique_ptr<RegionalSuperposition> make(const std::string& body) {
    basin_.set_section("RegionalSuperposition", body);
    basin_.write_control_file();
    ModuleContext c = basin_.context();
    c.region_ranks = ranks_.data();
    c.region_count = 3;
    c.highest_region_code = 9;
    return std::make_unique<RegionalSuperposition>(c);
  }

  std::vector<int> ranks_;
};

TEST_F(RegionalSuperpositionTest, ExampleEntityByHand) {
  basin_.add_grid("precip_idw", [](int, int) { return 10.0; });
  basin_.add_grid("precip_regr", [](int, int) { return 20.0; });
  auto s = make("1\n60\nNumberOfEntities = 1;\n" + kEntity);
  ASSERT_EQ(s->entity_count(), 1);
  s->interpolate(0, 1, 1, 6, 2021);
  double** out = s->entity(0).output();
  // Region sums: 10 w_idw + 20 w_regr = 14, 17, 19 for codes 2, 5, 9.
  struct Case {
    int r, c;
    double expected;
  } cases[] = {
      {1, 2, 14},                              // region 2 alone
      {2, 6, 17},                              // region 5 alone
      {4, 9, 19},                              // region 9 alone
      {2, 3, 0.6 * 14 + 0.4 * 17},             // border of 2 and 5
      {2, 4, 0.6 * 17 + 0.4 * 14},
      {4, 7, 0.5 * 17 + 0.3 * 14 + 0.2 * 19},  // all three
      {4, 4, 0.6 * 17},                        // level 2 code 7 is no region
      {5, 1, G},                               // no level-1 region
      {2, 5, G},                               // outside the zone grid
      {3, 6, G},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(out[c.r][c.c], c.expected, 1e-12) << c.r << "," << c.c;
  }
  // The output is a pool grid under the entity's name.
  EXPECT_EQ(basin_.pool()[s->entity(0).output_index()].identifier, "precip_sup");
  s->release();
}

// Inputs equal to one field with weights that sum to 1 in every region give
// that field back, whatever the shares.
TEST_F(RegionalSuperpositionTest, WeightsSummingToOneReproduceACommonField) {
  const auto field = [](int r, int c) { return 3.7 + 1.3 * r - 0.45 * c; };
  basin_.add_grid("f1", field);
  basin_.add_grid("f2", field);
  basin_.add_grid("f3", field);
  auto s = make(
      "1\n60\nNumberOfEntities = 1;\n"
      "blend {\n"
      " entityinputgrid = f1; regions = 2,5,9; weights = 0.6,0.3 0.1;\n"  // mixed separators
      " entityinputgrid = f2; regions = 2 5 9; weights = 0.3 0.3 0.4;\n"
      " entityinputgrid = f3; regions = 2\t5\t9; weights = 0.1 0.4 0.5;\n"
      " outputgrid = blend.asc; writecode = 0; outputtable = blend.stat; statcode = 0; }\n");
  s->interpolate(0, 1, 1, 6, 2021);
  double** out = s->entity(0).output();
  int checked = 0;
  for (int r = 1; r <= SubmodelBasin::kRows; ++r) {
    for (int c = 1; c <= SubmodelBasin::kCols; ++c) {
      if (SubmodelBasin::zone_code(r, c) == G || region1(r, c) == 0) continue;
      // Cell (4, 4) loses its level-2 share to an unknown code.
      if (r == 4 && c == 4) continue;
      EXPECT_NEAR(out[r][c], field(r, c), 1e-12) << r << "," << c;
      ++checked;
    }
  }
  EXPECT_GT(checked, 20);
}

TEST_F(RegionalSuperpositionTest, SectionFailures) {
  basin_.add_grid("precip_idw", [](int, int) { return 10.0; });
  basin_.add_grid("precip_regr", [](int, int) { return 20.0; });
  const std::string head = "1\n60\nNumberOfEntities = 1;\n";
  const std::string tail =
      " outputgrid = o.asc; writecode = 0; outputtable = o.stat; statcode = 0;\n}\n";
  struct Case {
    std::string body;
    int code;
    const char* message;
  } cases[] = {
      {"1\n60\nEntities = 1;\n" + kEntity, 133,
       "could not read \"NumberOfEntities\" keyword in section [RegionalSuperposition]\n\n"},
      {head + "e {\n entityinputgrid = precip_idw; regions = 2, 5; weights = 1, 1;\n" + tail, 134,
       "\nerror reading regions in RegionalSuperposition entity: e, inputgrid precip_idw\nThe "
       "number of regions here (2) does not equal the number of\nregions in the regiongrid (3)\n"},
      {head + "e {\n entityinputgrid = precip_idw; regions = 5, 2, 9; weights = 1, 1, 1;\n" + tail,
       134,
       "\nregion on position 1 in the region list should have value 2\nbut was read as 5\nAll "
       "regions must be listet in ascending order here\n"},
      {head + "e {\n entityinputgrid = precip_idw; regions = 2, 4, 9; weights = 1, 1, 1;\n" + tail,
       134, "\nregion on position 2 was read as 4\nThere is now region with this code"},
      {head + "e {\n entityinputgrid = precip_idw; regions = 2, 5, 9; weights = 1, 1;\n" + tail, 135,
       "\nerror reading weights for regions in RegionalSuperposition entity: e, inputgrid "
       "precip_idw\nThe number of regions (3) does not equal the number of weights (2)\n"},
      {head + "e {\n entityinputgrid = nothing; regions = 2, 5, 9; weights = 1, 1, 1;\n" + tail, 33,
       "nothing"},
      {head + "e {\n entityinputgrid = precip_idw; regions = 2, 5, 9; weights = 1, 1, 1;\n"
              " outputgrid = o.asc; outputtable = o.stat; statcode = 0;\n}\n",
       17, "\"writecode\""},
      {head + "e {\n entityinputgrid = precip_idw; regions = 2, 5, 9 weights = 1, 1, 1;\n" + tail,
       17, "\"regions\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string text = expect_thrown(c.code, [&] { make(c.body); });
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
  // A control file that ends inside an entity is no coded failure.
  EXPECT_THROW(make(head + "e {\n entityinputgrid = precip_idw;\n"), std::runtime_error);
}

TEST_F(RegionalSuperpositionTest, NoEntitiesOrSwitchedOff) {
  auto none = make("1\n60\nNumberOfEntities = 0;\n");
  EXPECT_EQ(none->entity_count(), 0);
  none->interpolate(0, 1, 1, 6, 2021);
  none->write_results();
  none->release();
  // Switched off the entities are not read.
  auto off = make("0\n60\nNumberOfEntities = 1;\nbroken {\n");
  EXPECT_EQ(off->is_active(), 0);
  EXPECT_EQ(off->entity_count(), 0);
  off->release();
}

TEST_F(RegionalSuperpositionTest, FullPoolIs12) {
  basin_.add_grid("precip_idw", [](int, int) { return 10.0; });
  basin_.add_grid("precip_regr", [](int, int) { return 20.0; });
  for (int i = 1; i < grid_pool_table::kFullIndex; ++i) {
    if (basin_.pool()[i].is_free()) basin_.pool()[i].identifier = "taken";
  }
  const std::string text =
      expect_thrown(12, [&] { make("1\n60\nNumberOfEntities = 1;\n" + kEntity); });
  EXPECT_NE(text.find("no free grid anymore, allowed number of grids is 1000!"),
            std::string::npos)
      << text;
}

// The output grid and its statistics are written, and neither depends on
// the number of threads.
TEST_F(RegionalSuperpositionTest, OutputAndStatisticsIndependentOfThreads) {
  basin_.add_grid("precip_idw", [](int r, int c) { return 0.1 * r * c; });
  basin_.add_grid("precip_regr", [](int r, int c) { return 1.0 / (r + c); });
  std::vector<std::string> tables;
  std::vector<std::vector<double>> grids;
  const int saved = omp_get_max_threads();
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    auto s = make("1\n60\nNumberOfEntities = 1;\n" + kEntity);
    std::vector<double> values;
    for (int h = 1; h <= 3; ++h) {
      s->interpolate(0, h, 1, 6, 2021);
      s->write_results();
      double** out = s->entity(0).output();
      for (int r = 1; r <= SubmodelBasin::kRows; ++r)
        for (int c = 1; c <= SubmodelBasin::kCols; ++c) values.push_back(out[r][c]);
    }
    s->flush_buffers();
    s->release();
    grids.push_back(values);
    tables.push_back(read_file(basin_.out("precsup.stat")));
  }
  omp_set_num_threads(saved);
  ASSERT_EQ(grids[0].size(), grids[1].size());
  EXPECT_EQ(std::memcmp(grids[0].data(), grids[1].data(), grids[0].size() * sizeof(double)), 0);
  EXPECT_EQ(tables[0], tables[1]);
  // Header of three lines, one row per step; the grid file of the last step.
  EXPECT_NE(tables[0].find("precip_sup"), std::string::npos) << tables[0];
  EXPECT_EQ(std::count(tables[0].begin(), tables[0].end(), '\n'), 6) << tables[0];
  EXPECT_FALSE(read_file(basin_.out("precsup.asc")).empty());
}

}  // namespace
