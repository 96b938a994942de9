// The layered snow pack of the soil model on the 3 x 4 basin: its two
// control-file sections with their failures, the snow grids and stacks it
// registers for the snow model, the first temperature profile of the pack
// and steps that carry the pack through the column solver.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <string>
#include <vector>

#include "framework/domain_decomposition.h"
#include "framework/grid_pool.h"
#include "snow/snow_cell.h"
#include "soil/soil_model_basin.h"

namespace {

constexpr double kNodata = SubmodelBasin::kNodata;
constexpr int kSnow = 3;

std::string heat_section(const std::string& dir = "") {
  return "1 switch\n11 method\n0\n0\n12\n-0.005\n800\n1500\n2.0\n1e-10\n0.5562\n2.33\n4187\n"
         "1940\n2090\n334000\n1000\n1.22\n0.5\n60\n1800\n1\n1\n"
         "temp.txt\ntemper.stat 0\n" + dir + "temper.stk\n0\nthaw.asc\n0\nse.stk\n0\n";
}

// The names of the stacks and of the upper-index grid, each under dir.
std::string snow_model_section(const std::string& dir = "") {
  std::string s = "1 switch\n0 method\n350 first density\n500 second density\n-2 offset\n"
                  "0.01 drainage\n0.2 holding\n1 se snow\n0.9 se soil\n";
  for (const char* name : {"swes", "swel", "tsnow", "thsnow", "hhsnow", "hgsnow", "qusnow",
                           "thicksnow", "denssnow"}) {
    s += dir + name + ".stk\n0\n";
  }
  return s + dir + "upper.asc\n0\n";
}

std::string snow_entry(int code, int layers) {
  return std::to_string(code) +
         " snow { method = MultipleHorizons; layers = " + std::to_string(layers) +
         "; thickness = 0.1;\n ksat = 1e-4; theta_sat = 0.9; theta_res = 0.01; alpha = 30; "
         "Par_n = 7; DryDensity = 250; DryThermalConduct = 0.3;\n}\n";
}

class LayeredSnow : public SoilModelBasinTest {
 protected:
  void SetUp() override {
    set_sections();
    basin3x4_.add_grid("precipitation", [](int, int) { return 0.0; });
    basin3x4_.add_grid("temperature", [](int, int) { return -5.0; });
  }
  void set_sections() {
    basin3x4_.set_section("heat_transfer", heat_section());
    basin3x4_.set_section("LayeredSnowModel", snow_model_section());
    basin3x4_.set_section("LayeredSnowProperties",
                          "2 snow types\n" + snow_entry(1, kSnow) + snow_entry(2, kSnow));
  }
  double*** snow_stack(const richards_soil_model& m, const char* id) {
    const int index = m.own_index(id);
    EXPECT_GT(index, 0) << id;
    EXPECT_EQ(basin3x4_.pool()[index].levels, kSnow) << id;
    return basin3x4_.pool()[index].stack;
  }
  int failing_build() {
    int code = -1;
    auto m = build({}, code);
    return code;
  }
};

TEST_F(LayeredSnow, ReadsItsSectionsAndRegistersTheColdStartStacks) {
  auto m = build({});
  ASSERT_TRUE(m);
  const layered_snow_settings& s = m->snow_settings();
  EXPECT_EQ(m->has_layered_snow(), 1);
  EXPECT_DOUBLE_EQ(m->get_fresh_snow_temperature_offset(), -2);
  EXPECT_DOUBLE_EQ(s.max_density[1], 500);
  EXPECT_DOUBLE_EQ(s.drainage_density, 0.01);
  EXPECT_DOUBLE_EQ(s.holding_capacity, 0.2);
  EXPECT_DOUBLE_EQ(s.se_snow, 1);
  EXPECT_DOUBLE_EQ(s.se_soil, 0.9);
  EXPECT_EQ(s.upper_index.file_name, "upper.asc");
  EXPECT_EQ(s.temperature.file_name, "tsnow.stk");
  EXPECT_EQ(s.density.file_name, "denssnow.stk");

  // Two snow types of three layers; the dry values the entries lack come
  // from "[heat_transfer]", and the freezing tables are built.
  const std::vector<SoilRecord>& table = m->snow_table();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].code, 2);
  EXPECT_EQ(table[0].layer_count, kSnow);
  EXPECT_DOUBLE_EQ(table[1].DryHeatCapacity[2], 800);
  EXPECT_DOUBLE_EQ(table[1].DryDensity[2], 250);
  EXPECT_FALSE(table[1].liquid_saturation_table[kSnow].empty());
  // What the snow model reads of the layers.
  const auto* props = static_cast<const snow::SnowLayerProperties*>(m->get_layered_snow_properties());
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(props->layers, kSnow);
  EXPECT_DOUBLE_EQ(props->max_thickness[kSnow], 0.1);
  EXPECT_DOUBLE_EQ(props->new_snow_density[1], 250);

  double*** theta = snow_stack(*m, "theta_Snow");
  double*** z = snow_stack(*m, "geodetic_height_Snow");
  double*** heads = snow_stack(*m, "hydraulic_heads_Snow");
  double*** solid = snow_stack(*m, "SnowWaterEquivalentSolid");
  double*** thickness = snow_stack(*m, "SnowLayerThickness");
  double*** temperature = snow_stack(*m, "Temperature_Stack_Snow");
  double*** q = snow_stack(*m, "q_down_Snow");
  double** upper = grid(*m, "upperIndexSnow");
  double*** soil_z = stack(*m, "geodetic_heads");
  // The bottom layer lies on the soil surface, each layer above on the one
  // below.
  EXPECT_DOUBLE_EQ(z[1][3][kSnow], soil_z[1][3][0]);
  EXPECT_DOUBLE_EQ(z[1][3][1], soil_z[1][3][0] + 0.2);
  for (int k = 1; k <= kSnow; ++k) {
    EXPECT_DOUBLE_EQ(theta[1][3][k], 0.01) << k;
    EXPECT_DOUBLE_EQ(solid[1][3][k], 0) << k;
    EXPECT_EQ(thickness[1][3][k], kNodata) << k;
    EXPECT_EQ(temperature[1][3][k], kNodata) << k;
    EXPECT_DOUBLE_EQ(q[1][3][k], 0) << k;
    EXPECT_LT(heads[1][3][k], (z[1][3][k - 1] + z[1][3][k]) / 2) << k;
    // The cell outside the model area holds nodata throughout.
    EXPECT_EQ(theta[2][2][k], kNodata) << k;
    EXPECT_EQ(q[2][2][k], kNodata) << k;
  }
  EXPECT_DOUBLE_EQ(heads[1][3][0], heads[1][3][1] + 0.05);
  EXPECT_EQ(upper[1][3], kSnow);
  EXPECT_EQ(upper[2][2], kNodata);
  m->release_with_storage(0);
}

TEST_F(LayeredSnow, SwitchedOffItReadsNoFurtherLineAndRegistersNothing) {
  basin3x4_.set_section("LayeredSnowModel", "0\nnot a number\n");
  basin3x4_.remove_section("LayeredSnowProperties");
  auto m = build({});
  EXPECT_EQ(m->has_layered_snow(), 0);
  EXPECT_EQ(m->uses_layered_snow(), 1);
  EXPECT_EQ(m->get_layered_snow_properties(), nullptr);
  EXPECT_DOUBLE_EQ(m->snow_settings().holding_capacity, 0.1);
  EXPECT_DOUBLE_EQ(m->snow_settings().se_soil, 1.0);
  EXPECT_EQ(m->own_index("SnowWaterEquivalentSolid"), 0);
  m->release_with_storage(0);
}

TEST_F(LayeredSnow, BadSectionsEndTheSetUpWithTheirEntriesAndCodes) {
  struct failing {
    const char* what;
    const char* section;
    std::string text;
    int code;
    const char* entry;
  };
  const failing cases[] = {
      {"old positional entry", "LayeredSnowProperties",
       "1\n1 snow 0.3 0.1 1e-4 0.5 2 0.9 0.02 10 2.5 3 0.1 1000 1\n", 30,
       "entries in [LayeredSnowProperties] must use the MultipleHorizons syntax, i.e. no "
       "very-old-style soil table entries are allowed here"},
      {"layer counts differ", "LayeredSnowProperties",
       "2\n" + snow_entry(1, 3) + snow_entry(2, 2), 30,
       "the numbers of snow layers has to be equal for all snow types;(here: snow type 2: 2 "
       "layers, but snow type 1: 3 layers)"},
      {"no snow type", "LayeredSnowProperties", "0\n", 17, "[LayeredSnowProperties]"},
      {"settings cut short", "LayeredSnowModel", "1\n0\n350\n500\n-2\n0.01\n", 17,
       " dWaterHoldingCapacity"},
  };
  for (const failing& f : cases) {
    set_sections();
    console_.str("");
    basin3x4_.set_section(f.section, f.text);
    EXPECT_EQ(failing_build(), f.code) << f.what;
    EXPECT_NE(xml().find(f.entry), std::string::npos) << f.what << "\n" << xml();
    for (int i = 1; i < 1000; ++i) {
      EXPECT_NE(basin3x4_.pool()[i].identifier, "SnowWaterEquivalentSolid") << f.what;
    }
  }
  // The properties are required once the pack is on.
  set_sections();
  console_.str("");
  basin3x4_.remove_section("LayeredSnowProperties");
  EXPECT_EQ(failing_build(), 17);
}

// The first step lays the pack's temperatures between the air at its top
// and the top soil layer at its bottom, by the depth of each layer's middle
// (never above 0 C); the layers above the pack hold nodata.
TEST_F(LayeredSnow, FirstStepProfileOfThePackAndStepsThroughTheSolver) {
  // No land use: the n-factor is the section's.
  double** landuse = basin3x4_.grid("landuse1");
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) landuse[r][c] = kNodata;
  }
  auto m = build({});
  m->set_substep_count(2);
  m->select_input_grid(0);
  int code = -1;
  m->init_tracers(code, 0, nullptr, nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  double*** solid = snow_stack(*m, "SnowWaterEquivalentSolid");
  double*** liquid = snow_stack(*m, "SnowWaterEquivalentLiquid");
  double*** thickness = snow_stack(*m, "SnowLayerThickness");
  double*** density = snow_stack(*m, "SnowDensity");
  double*** temperature = snow_stack(*m, "Temperature_Stack_Snow");
  double*** z = snow_stack(*m, "geodetic_height_Snow");
  double** upper = grid(*m, "upperIndexSnow");
  // Cell (1, 3): snow in the two lower layers, as the snow model puts it.
  const double d2 = 0.08, d3 = 0.16;
  solid[1][3][2] = 20;
  solid[1][3][3] = 40;
  solid[1][3][0] = 60;
  thickness[1][3][2] = d2;
  thickness[1][3][3] = d3;
  density[1][3][2] = density[1][3][3] = 0.25;
  try {
    m->run_before_substeps(0, 1, 1, 1, 2020);
  } catch (int thrown) {
    FAIL() << thrown << console_.str();
  }
  const double soil_top = stack(*m, "Soil_Temperature_Stack")[1][3][1];
  const double top = z[1][3][2] + d2;
  const double depth = top - z[1][3][3];
  EXPECT_EQ(upper[1][3], 2);
  EXPECT_EQ(temperature[1][3][0], kNodata);
  EXPECT_EQ(temperature[1][3][1], kNodata);
  auto expected = [&](double below_top) {
    const double h = below_top / depth;
    return std::min(0.0, h * soil_top + (1 - h) * -5.0);
  };
  EXPECT_NEAR(temperature[1][3][2], expected(d2 / 2), 1e-12);
  EXPECT_NEAR(temperature[1][3][3], expected(top - (z[1][3][3] + z[1][3][2]) / 2), 1e-12);
  EXPECT_LT(temperature[1][3][3], 0);
  // Cells without snow: none on the soil, no temperatures.
  EXPECT_EQ(upper[1][1], kSnow + 1);
  EXPECT_EQ(temperature[1][1][kSnow], kNodata);

  // Cold steps: the pack keeps its snow, and its totals are in level 0 and
  // in the upper index.
  for (int step = 1; step <= 3; ++step) {
    if (step > 1) m->run_before_substeps(0, step, 1, 1, 2020);
    for (int i = 0; i < 2; ++i) {
      try {
        m->run_substep();
      } catch (int thrown) {
        FAIL() << thrown << console_.str();
      }
    }
    m->run_after_substeps(0, step, 1, 1, 2020);
  }
  EXPECT_NEAR(solid[1][3][0] + liquid[1][3][0], 60, 1e-6);
  EXPECT_DOUBLE_EQ(solid[1][3][0], solid[1][3][1] + solid[1][3][2] + solid[1][3][3]);
  EXPECT_EQ(upper[1][3], 2);
  EXPECT_LT(temperature[1][3][2], 0);
  m->release_with_storage(0);
}

// A warm start reads the pack from the files its names give, the
// temperatures and the fluxes between the layers included (no first-step profile then); a stack with another
// level count than the snow table's ends the set-up with code 13.
TEST_F(LayeredSnow, WarmStartReadsThePackAndChecksItsLevelCount) {
  const std::string dir = basin3x4_.directory() + "/";
  auto first = build({});
  double*** solid = snow_stack(*first, "SnowWaterEquivalentSolid");
  double*** temperature = snow_stack(*first, "Temperature_Stack_Snow");
  solid[1][3][3] = 25;
  solid[1][3][0] = 25;
  temperature[1][3][3] = -3.5;
  snow_stack(*first, "q_down_Snow")[1][3][2] = 2.5e-7;
  const std::pair<const char*, const char*> snow_files[] = {
      {"theta_Snow", "thsnow"},           {"geodetic_height_Snow", "hgsnow"},
      {"hydraulic_heads_Snow", "hhsnow"}, {"SnowWaterEquivalentSolid", "swes"},
      {"SnowWaterEquivalentLiquid", "swel"}, {"SnowLayerThickness", "thicksnow"},
      {"SnowDensity", "denssnow"},        {"Temperature_Stack_Snow", "tsnow"},
      {"q_down_Snow", "qusnow"}};
  for (const auto& [id, file] : snow_files) {
    first->write_stack(dir + file + ".stk", snow_stack(*first, id), kSnow, true, true, false);
  }
  first->write_stack(dir + "thsnow2.stk", snow_stack(*first, "theta_Snow"), kSnow - 1, true, true,
                     false);
  first->write_grid_partial(dir + "upper.asc", grid(*first, "upperIndexSnow"), true, true, false);
  for (const auto& [id, file] : {std::pair{"theta", "theta.stack"},
                                 {"hydraulic_heads", "hh.stack"},
                                 {"geodetic_heads", "hgeo.stack"},
                                 {"Soil_Temperature_Stack", "temper.stk"}}) {
    first->write_stack(dir + file, stack(*first, id), 10, true, true, false);
  }
  for (const auto& [id, file] : {std::pair{"groundwater_distance", "gwstand.asc"},
                                 {"Theta_in_GWLEVEL", "gwtheta.asc"},
                                 {"groundwater_level", "gwlevel.asc"},
                                 {"baseflow", "deltagw.asc"}}) {
    first->write_grid_partial(dir + file, grid(*first, id), true, true, false);
  }
  first->release_with_storage(0);
  first.reset();

  basin3x4_.set_section("heat_transfer", heat_section(dir));
  basin3x4_.set_section("LayeredSnowModel", snow_model_section(dir));
  section_options warm;
  warm.read_storage = 3;
  warm.state_dir = dir;
  // A stored uppermost layer that is no layer (1 to m + 1) indexes nothing.
  {
    std::ifstream in(dir + "upper.asc");
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::pair<const char*, const char*> cases[] = {
        {"1e20", "1e+20"}, {"0", "0"}, {"4.5", "4.5"}, {"-9999", "-9999"}};
    for (const auto& [bad, shown] : cases) {
      std::string text = kept;
      // The first value cell follows the six header lines.
      std::size_t at = 0;
      for (int line = 0; line < 6; ++line) at = text.find('\n', at) + 1;
      std::size_t first = text.find_first_not_of(" \t\r\n", at);
      while (text.compare(first, 5, "-9999") == 0) {
        first = text.find_first_not_of(" \t\r\n", text.find_first_of(" \t\r\n", first));
      }
      text.replace(first, text.find_first_of(" \t\r\n", first) - first, bad);
      std::ofstream(dir + "upper.asc") << text;
      console_.str("");
      int failed = -1;
      build(warm, failed);
      EXPECT_EQ(failed, 22) << bad;
      const std::string x = xml();
      const std::size_t entry = x.rfind(std::string("the value ") + shown + " at row ");
      ASSERT_NE(entry, std::string::npos) << bad << "\n" << x;
      EXPECT_NE(x.find(" of " + dir + "upper.asc (upperIndexSnow, the uppermost snow layer) is no "
                       "layer from 1 to 4", entry),
                std::string::npos)
          << bad << "\n" << x;
    }
    std::ofstream(dir + "upper.asc") << kept;
  }
  auto m = build(warm);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(snow_stack(*m, "SnowWaterEquivalentSolid")[1][3][3], 25);
  double*** t = snow_stack(*m, "Temperature_Stack_Snow");
  EXPECT_DOUBLE_EQ(t[1][3][3], -3.5);
  // The fluxes between the layers start the next sub-step: read as well.
  EXPECT_DOUBLE_EQ(snow_stack(*m, "q_down_Snow")[1][3][2], 2.5e-7);
  m->set_substep_count(1);
  m->select_input_grid(0);
  int code = -1;
  m->init_tracers(code, 0, nullptr, nullptr, 0);
  ASSERT_EQ(code, 0);
  m->run_before_substeps(0, 1, 1, 1, 2020);
  EXPECT_DOUBLE_EQ(t[1][3][3], -3.5);
  m->release_with_storage(0);
  m.reset();

  std::filesystem::copy_file(dir + "thsnow2.stk", dir + "thsnow.stk",
                             std::filesystem::copy_options::overwrite_existing);
  console_.str("");
  int failed = -1;
  auto wrong = build(warm, failed);
  EXPECT_EQ(failed, 13);
  EXPECT_NE(xml().find("wrong number of snow levels in stack " + dir + "thsnow.stk (there are 2 "
                       "level, it must be 3"),
            std::string::npos)
      << xml();
}

}  // namespace
