// Tracers of the soil model on the 3 x 4 basin (subbasins 1 and 3, one
// nodata cell, ten layers of 0.15 m): storage stacks by amount and by
// concentration, the concentration grids, the tracer rows of the runoff,
// the decay factor, the missing input grid, and the release.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <set>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "framework/domain_decomposition.h"
#include "framework/grid_pool.h"
#include "parameters/landuse_record.h"
#include "soil/soil_model_basin.h"

namespace {

constexpr double kNodata = SubmodelBasin::kNodata;
constexpr int kLayers = 10;
constexpr double kThickness = 0.15;

class SoilTracers : public SoilModelBasinTest {
 protected:
  // The tracer held in every level of the basin's cells.
  template <class Stack>
  double stored_in(const Stack& storage) {
    double amount = 0;
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) {
        if (zone(r, c) == kNodata) continue;
        for (int l = 0; l <= kLayers; ++l) amount += storage[r][c][l];
      }
    }
    return amount;
  }

  // Tracer 1 stays behind when water evaporates (held as an amount),
  // tracer 2 leaves with it (held as a concentration).
  SoilTracers() : settings_(3) {
    for (int t = 1; t <= 2; ++t) {
      TracerInfo& i = settings_[static_cast<std::size_t>(t)];
      i.name = t == 1 ? "chl" : "tri";
      i.evaporating = t == 2 ? 1 : 0;
      i.soilini = 2;
      i.gwini = 5;
      i.max_conc = 50;
      i.path = "./";
      i.statext = "stat";
      i.gridext = "asc";
    }
  }
  void add_inputs() {
    for (const char* id : {"concflux_tracer_1_input", "concflux_tracer_2_input"}) {
      basin3x4_.add_grid(id, [](int, int) { return 1.0; });
    }
  }
  // Grass on every cell of the basin.
  void plant_grass() {
    double** landuse = basin3x4_.grid("landuse1");
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) landuse[r][c] = zone(r, c) == kNodata ? kNodata : 1;
    }
    grass_.assign(2, LanduseRecord{});
    grass_[0].set_code(1);
    grass_[1].parse_entry(
        diag_,
        "1 grass { method = VariableDayCount; JulDays = 1, 180, 366; Albedo = 0.2 0.25 0.2; "
        "rsc = 80 50 80; LAI = 1 4 1; Z0 = 0.02 0.1 0.02; VCF = 0.6 0.9 0.6; "
        "RootDepth = 0.2 0.4 0.2; AltDep = 0 0 0; RootDist = 1; TReduWet = 0.95; HReduDry = 3.45; }",
        "VariableDayCount");
    basin3x4_.raw_context().landuse_table = grass_.data();
  }
  std::vector<TracerInfo> settings_;
  std::vector<LanduseRecord> grass_;
};

// Replaces the solver: every cell forms 3 mm of direct runoff and 1 mm of
// interflow per step with concentration `conc` for both tracers.
void step(richards_soil_model& m, grid_pool_entry* pool, int substeps, double conc) {
  double** direct = pool[m.own_index("directflow")].grid;
  double** inter = pool[m.own_index("interflow")].grid;
  m.run_before_substeps(0, 1, 1, 10, 2019);
  for (int i = 1; i <= substeps; ++i) {
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) {
        if (zone(r, c) == kNodata) continue;
        direct[r][c] = 3.0 / substeps;
        inter[r][c] = 1.0 / substeps;
      }
    }
    for (int t = 1; t <= 2; ++t) {
      const auto& tracer = m.soil_tracers()[static_cast<std::size_t>(t)];
      for (int r = 1; r <= 3; ++r) {
        for (int c = 1; c <= 4; ++c) {
          if (zone(r, c) == kNodata) continue;
          // An amount tracer books the amount that left with the water.
          const double q = 3.0 / substeps, p = 1.0 / substeps;
          tracer.conc_qd[r][c] = tracer.concentration ? conc : conc * q;
          tracer.conc_qi[r][c] = tracer.concentration ? conc : conc * p;
        }
      }
    }
    m.sum_substep();
  }
  m.run_after_substeps(0, 1, 1, 10, 2019);
}

TEST_F(SoilTracers, StacksHoldAmountsOrConcentrationsAndTheRunoffStartsAtTheGroundwaterValue) {
  add_inputs();
  auto m = build({});
  int code = -1;
  m->init_tracers(code, 2, settings_.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();

  double*** theta = stack(*m, "theta");
  double** level = grid(*m, "groundwater_level");
  const auto& amount = m->soil_tracers()[1];
  const auto& conc = m->soil_tracers()[2];
  ASSERT_FALSE(amount.concentration);
  ASSERT_TRUE(conc.concentration);
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) {
      if (zone(r, c) == kNodata) {
        EXPECT_EQ(amount.storage[r][c][1], kNodata);
        EXPECT_EQ(amount.conc_qd[r][c], kNodata);
        continue;
      }
      const int g = static_cast<int>(level[r][c]);
      ASSERT_GT(g, 1);
      for (int l = 1; l <= kLayers; ++l) {
        const double c0 = l < g ? 2.0 : 5.0;
        EXPECT_DOUBLE_EQ(conc.storage[r][c][l], c0) << l;
        EXPECT_NEAR(amount.storage[r][c][l], 1000 * theta[r][c][l] * kThickness * c0, 1e-12) << l;
      }
      // After set-up the grids show the groundwater layer's concentration.
      EXPECT_NEAR(amount.grid[r][c], 5.0, 1e-12);
      EXPECT_NEAR(conc.grid[r][c], 5.0, 1e-12);
      EXPECT_EQ(amount.conc_qd[r][c], 0.0);
      EXPECT_EQ(amount.conc_qi[r][c], 0.0);
    }
  }
  // The stack's own grid is not refreshed from level 1 by the output.
  const int index = m->own_index("concstor_tracer_1_unsatzon_model");
  ASSERT_GT(index, 0);
  EXPECT_EQ(basin3x4_.pool()[index].grid_kept_by_owner, 1);
  EXPECT_GT(m->own_index("_CONC_QD_2_"), 0);
  EXPECT_GT(m->own_index("_CONC_QI_2_"), 0);

  // Qg of a tracer starts at the baseflow-weighted groundwater concentration.
  double** qg = m->get_runoff_arrays();
  for (int t = 1; t <= 2; ++t) {
    for (int s = 1; s <= 2; ++s) EXPECT_NEAR(qg[t][s], 5.0, 1e-12) << t << " " << s;
  }

  m->release_with_storage(0);
  EXPECT_EQ(basin3x4_.pool()[index].grid, nullptr);
  EXPECT_TRUE(m->soil_tracers().empty());
}

// What the lakes of the routing use: the layer-1 water turns the first
// level of an amount tracer into its concentration and back, follows the
// current water content, and leaves a concentration tracer as it is.
TEST_F(SoilTracers, TopLayerWaterTurnsTheFirstLevelIntoConcentrationsAndBack) {
  add_inputs();
  auto m = build({});
  int code = -1;
  m->init_tracers(code, 2, settings_.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  const top_layer_water w = m->get_top_layer_water();
  ASSERT_EQ(w.amount.size(), 3u);
  EXPECT_TRUE(w.holds_amount(1));
  EXPECT_FALSE(w.holds_amount(2));
  double*** theta = stack(*m, "theta");
  const auto& amount = m->soil_tracers()[1];
  const auto& conc = m->soil_tracers()[2];
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) {
      if (zone(r, c) == kNodata) continue;
      EXPECT_NEAR(w.water(r, c), 1000 * theta[r][c][1] * kThickness, 1e-12);
      EXPECT_NEAR(w.concentration(1, r, c, amount.storage[r][c][1]), 2.0, 1e-12);
      EXPECT_EQ(w.concentration(2, r, c, conc.storage[r][c][1]), 2.0);
      EXPECT_NEAR(w.stored(1, r, c, 1.5), 1.5 * 1000 * theta[r][c][1] * kThickness, 1e-12);
      EXPECT_EQ(w.stored(2, r, c, 1.5), 1.5);
    }
  }
  theta[2][3][1] = 0.2;
  EXPECT_NEAR(w.water(2, 3), 30, 1e-12);
  theta[2][3][1] = 0;
  EXPECT_EQ(w.concentration(1, 2, 3, 3.0), 0.0);  // a dry layer holds no concentration
  m->release_with_storage(0);
}

TEST_F(SoilTracers, UniformTracerLeavesAtItsConcentrationWhateverTheSubstepCount) {
  add_inputs();
  for (int substeps : {1, 2, 4}) {
    auto m = build({});
    m->set_substep_count(substeps);
    int code = -1;
    m->init_tracers(code, 2, settings_.data(), nullptr, 0);
    ASSERT_EQ(code, 0) << console_.str();
    // The whole column at 5, so that baseflow carries 5 as well.
    double*** theta = stack(*m, "theta");
    for (int t = 1; t <= 2; ++t) {
      const auto& tracer = m->soil_tracers()[static_cast<std::size_t>(t)];
      for (int r = 1; r <= 3; ++r) {
        for (int c = 1; c <= 4; ++c) {
          if (zone(r, c) == kNodata) continue;
          for (int l = 1; l <= kLayers; ++l) {
            tracer.storage[r][c][l] =
                tracer.concentration ? 5.0 : 1000 * theta[r][c][l] * kThickness * 5.0;
          }
        }
      }
    }
    for (int i = 0; i < 3; ++i) step(*m, basin3x4_.pool(), substeps, 5.0);
    double** qg = m->get_runoff_arrays();
    ASSERT_GT(m->runoff().QDd[0][1], 0);
    ASSERT_GT(m->runoff().QIi[0][1], 0);
    for (int t = 1; t <= 2; ++t) {
      EXPECT_NEAR(m->runoff().QDd[t][1], 5.0, 1e-9) << t;
      EXPECT_NEAR(m->runoff().QIi[t][1], 5.0, 1e-9) << t;
      for (int s = 1; s <= 2; ++s) {
        EXPECT_NEAR(qg[t][s], 5.0, 1e-9) << "tracer " << t << " subbasin " << s << " substeps "
                                         << substeps;
      }
      // The concentration grid shows the top layer afterwards.
      EXPECT_NEAR(m->soil_tracers()[static_cast<std::size_t>(t)].grid[1][1], 5.0, 1e-12);
    }
    m->release_with_storage(0);
  }
}

TEST_F(SoilTracers, DryTopLayerOfAnAmountTracerShowsTheMarker) {
  add_inputs();
  auto m = build({});
  int code = -1;
  m->init_tracers(code, 2, settings_.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  stack(*m, "theta")[1][1][1] = 1e-5;
  step(*m, basin3x4_.pool(), 1, 5.0);
  EXPECT_EQ(m->soil_tracers()[1].grid[1][1], 99999.0);
  // The concentration form shows its stack value.
  EXPECT_EQ(m->soil_tracers()[2].grid[1][1], m->soil_tracers()[2].storage[1][1][1]);
  m->release_with_storage(0);
}

TEST_F(SoilTracers, HalfLifeOfOneStepHalvesPerStep) {
  // Half-life 1/24 day with hourly steps: exp(-ln 2) = 0.5 per step, and
  // 0.5^(1/n) per sub-step.
  add_inputs();
  settings_[1].radioactive = 1;
  settings_[1].half_time = 1.0 / 24;
  for (int substeps : {1, 4}) {
    auto m = build({});
    m->set_substep_count(substeps);
    int code = -1;
    m->init_tracers(code, 2, settings_.data(), nullptr, 0);
    ASSERT_EQ(code, 0) << console_.str();
    EXPECT_NEAR(std::pow(m->get_decay_factor(1), substeps), 0.5, 1e-9);
    EXPECT_EQ(m->get_decay_factor(2), 1.0);
    m->release_with_storage(0);
  }
}

// A tracer's storage stack in a full pool: code 12 with the tracers' text.
TEST_F(SoilTracers, FullPoolAtTheStorageStackEndsWithCode12) {
  add_inputs();
  auto m = build({});
  for (int i = lowest_free_pool_index(basin3x4_.pool()); i < 1000;
       i = lowest_free_pool_index(basin3x4_.pool())) {
    basin3x4_.add_grid("filler" + std::to_string(i), [](int, int) { return 0.0; });
  }
  int code = -1;
  m->init_tracers(code, 2, settings_.data(), nullptr, 0);
  EXPECT_EQ(code, 12);
  EXPECT_NE(xml().find("level=\"0\" description= \"no free grid left. please contact the author to "
                       "set the number of grids to a larger value 1000\""),
            std::string::npos)
      << xml();
  m->release_with_storage(0);
}

TEST_F(SoilTracers, InputConcentrationIsThatOfTheWaterInput) {
  // Interception and snow model both give an outflow concentration. When
  // the interception runs before the snow model, the soil's water is the
  // snow cover's outflow and its tracer the snow model's; otherwise the
  // throughfall and the interception's. Taking the other one would give the
  // melt water the rain's concentration while the pack keeps its own.
  add_inputs();
  basin3x4_.add_grid("throughfall0", [](int, int) { return 0.0; });
  basin3x4_.add_grid("snowcover_outflow", [](int, int) { return 0.0; });
  std::array<std::array<double**, 3>, 2> sources{};
  for (int t = 1; t <= 2; ++t) {
    for (const char* module : {"interception_model", "snow_model"}) {
      const std::string id = "concflux_tracer_" + std::to_string(t) + "_" + module;
      const int index = basin3x4_.add_grid(id, [](int, int) { return 0.0; });
      sources[module[0] == 's'][static_cast<std::size_t>(t)] = basin3x4_.pool()[index].grid;
    }
  }
  for (int interception_first : {0, 1}) {
    SCOPED_TRACE(interception_first);
    auto m = build({});
    m->select_input_grid(interception_first);
    int code = -1;
    m->init_tracers(code, 2, settings_.data(), nullptr, 0);
    ASSERT_EQ(code, 0) << console_.str();
    for (int t = 1; t <= 2; ++t) {
      EXPECT_EQ(m->soil_tracers()[static_cast<std::size_t>(t)].input,
                sources[static_cast<std::size_t>(interception_first)][static_cast<std::size_t>(t)]);
    }
    m->release_with_storage(0);
  }
}

TEST_F(SoilTracers, MissingInputConcentrationEndsWithItsCode) {
  auto m = build({});
  int code = -1;
  m->init_tracers(code, 2, settings_.data(), nullptr, 0);
  EXPECT_EQ(code, 33);
  EXPECT_NE(xml().find("concflux_tracer_1_input"), std::string::npos) << xml();
  m->release_with_storage(0);
}

TEST_F(SoilTracers, ColumnSolverMovesAConservativeAmountWithoutLoss) {
  // Rain of 2 mm per step at concentration 1 on grass; no baseflow, so
  // every amount either stays in a column (surface included) or leaves
  // with direct runoff or interflow.
  add_inputs();
  basin3x4_.add_grid("precipitation", [](int, int) { return 2.0; });
  double** landuse = basin3x4_.grid("landuse1");
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) landuse[r][c] = zone(r, c) == kNodata ? kNodata : 1;
  }
  std::vector<LanduseRecord> landuse_table(2);
  landuse_table[0].set_code(1);
  landuse_table[1].parse_entry(
      diag_,
      "1 grass { method = VariableDayCount; JulDays = 1, 180, 366; Albedo = 0.2 0.25 0.2; "
      "rsc = 80 50 80; LAI = 1 4 1; Z0 = 0.02 0.1 0.02; VCF = 0.6 0.9 0.6; "
      "RootDepth = 0.2 0.4 0.2; AltDep = 0 0 0; RootDist = 1; TReduWet = 0.95; HReduDry = 3.45; }",
      "VariableDayCount");
  basin3x4_.raw_context().landuse_table = landuse_table.data();
  settings_[1].max_conc = 1e6;
  section_options o;
  o.baseflow_factor = "0 0";
  auto m = build(o);
  m->set_substep_count(2);
  m->select_input_grid(0);
  int code = -1;
  m->init_tracers(code, 2, settings_.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  const auto& t = m->soil_tracers()[1];
  ASSERT_FALSE(t.concentration);
  auto stored = [&] { return stored_in(t.storage); };
  const double start = stored();
  double input = 0, out = 0;
  for (int step = 1; step <= 12; ++step) {
    m->run_before_substeps(0, step, 1, 10, 2019);
    for (int i = 1; i <= 2; ++i) {
      try {
        m->run_substep();
      } catch (int thrown) {
        FAIL() << thrown << console_.str();
      }
      for (int r = 1; r <= 3; ++r) {
        for (int c = 1; c <= 4; ++c) {
          if (zone(r, c) != kNodata) out += t.conc_qd[r][c] + t.conc_qi[r][c];
        }
      }
    }
    m->run_after_substeps(0, step, 1, 10, 2019);
    input += 2.0 * 11 * 1.0;
  }
  // The rain infiltrates: the tracer went into the layers, not onto the
  // surface.
  double surface = 0;
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) {
      if (zone(r, c) != kNodata) surface += t.storage[r][c][0];
    }
  }
  EXPECT_LT(surface, 1e-6 * input);
  EXPECT_NEAR(input - out - (stored() - start), 0.0, 1e-9 * input) << console_.str();
  m->release_with_storage(0);
}

// A model that replaces the transport operation: the solver's tracer steps
// reach it through the object, once per computed cell and water step.
class counting_model final : public richards_soil_model {
 public:
  using richards_soil_model::richards_soil_model;
  void solute_transport(const solute_column& col, const solute_cell& cell,
                        std::span<const solute_tracer> tracers, std::span<double* const> columns,
                        std::span<double> c_gw, std::span<solute_outflow> out,
                        solute_work& work) override {
    calls.fetch_add(1);
    richards_soil_model::solute_transport(col, cell, tracers, columns, c_gw, out, work);
  }
  std::atomic<int> calls{0};
};

TEST_F(SoilTracers, SolverMovesTracersThroughTheModelsTransportOperation) {
  add_inputs();
  basin3x4_.add_grid("precipitation", [](int, int) { return 2.0; });
  plant_grass();
  section_options o;
  basin3x4_.set_section("unsatzon_model", richards_soil_section(o));
  basin3x4_.write_control_file();
  ModuleContext context = basin3x4_.context();
  context.soil_table = soil_.data();
  int code = -1;
  counting_model m(context, nullptr, basin3x4_.directory() + "/out/", links_, cells_, cells_, code);
  ASSERT_EQ(code, 0) << console_.str();
  m.set_substep_count(2);
  m.select_input_grid(0);
  m.init_tracers(code, 2, settings_.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  m.run_before_substeps(0, 1, 1, 10, 2019);
  m.run_substep();
  m.run_substep();
  m.run_after_substeps(0, 1, 1, 10, 2019);
  // Eleven cells, one water step each (fixed step), two sub-steps.
  EXPECT_EQ(m.calls.load(), 22);
  m.release_with_storage(0);
}

// A floating-point exception raised in the transport is reported with the
// cell, the layer and the tracer: the model sees every layer of every
// tracer of every computed cell after the transport.
class fpe_model final : public richards_soil_model {
 public:
  using richards_soil_model::richards_soil_model;
  void report_fpe(int row, int col, int layer, int tracer, double, double, double, double,
                  double) override {
#pragma omp critical(fpe_model_calls)
    seen.insert({row, col, layer, tracer});
  }
  std::set<std::array<int, 4>> seen;
};

TEST_F(SoilTracers, TransportReportsFloatingPointExceptionsPerLayerAndTracer) {
  add_inputs();
  basin3x4_.add_grid("precipitation", [](int, int) { return 2.0; });
  plant_grass();
  section_options o;
  basin3x4_.set_section("unsatzon_model", richards_soil_section(o));
  basin3x4_.write_control_file();
  ModuleContext context = basin3x4_.context();
  context.soil_table = soil_.data();
  int code = -1;
  fpe_model m(context, nullptr, basin3x4_.directory() + "/out/", links_, cells_, cells_, code);
  ASSERT_EQ(code, 0) << console_.str();
  m.select_input_grid(0);
  m.init_tracers(code, 2, settings_.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  m.run_before_substeps(0, 1, 1, 10, 2019);
  m.run_substep();
  m.run_after_substeps(0, 1, 1, 10, 2019);
  constexpr int layers = 10;
  std::set<std::array<int, 2>> cells;
  for (const auto& k : m.seen) cells.insert({k[0], k[1]});
  EXPECT_EQ(cells.size(), 11u);  // every computed cell
  EXPECT_EQ(m.seen.size(), cells.size() * static_cast<std::size_t>(layers) * 2);
  const auto [row, col] = *cells.begin();
  EXPECT_TRUE(m.seen.count({row, col, layers, 2}));
  EXPECT_FALSE(m.seen.count({row, col, layers + 1, 1}));
  m.release_with_storage(0);
}

// Silting-up water at concentration 3 beside rain of 2 mm per step at
// concentration 1, 0.5 mm per sub-step, two sub-steps. Water that runs off
// directly ("DirectRunoffSiltingUp" without a pond) carries its own
// concentration into the direct runoff and never reaches the surface water;
// with a pond it joins the pond with its own concentration; water stored in
// the surface storage first arrives with the input's concentration. Each is
// counted once. The
// amount tracer keeps its mass in every case; the concentration tracer's
// direct runoff is the silting-up water's concentration where the rain
// infiltrates.
struct silting_case {
  const char* grid;
  int ponding;
  double c_silting_in;  // concentration with which the silting water brings the amount in
};
void PrintTo(const silting_case& k, std::ostream* os) {
  *os << k.grid << (k.ponding == 1 ? " with a pond" : " without a pond");
}

class SiltingUpTracers : public SoilTracers, public ::testing::WithParamInterface<silting_case> {
 protected:
  // Twelve steps of rain (2 mm at concentration 1) and silting-up water
  // (grid `silting_grid`, 0.5 mm per sub-step at concentration 3) on grass,
  // two sub-steps, no baseflow; c_silting_in is the concentration with
  // which the silting-up water is expected to bring the amount tracer in.
  void run_silting_case(const char* silting_grid, int ponding, double c_silting_in) {
    constexpr double kRain = 2.0, kSilting = 0.5, kSiltingConc = 3.0;
    constexpr int kSubsteps = 2;
    add_inputs();
    basin3x4_.add_grid("precipitation", [](int, int) { return kRain; });
    basin3x4_.add_grid(silting_grid, [](int, int) { return kSilting; });
    for (const char* id : {"concflux_tracer_1_SiltingUpModel", "concflux_tracer_2_SiltingUpModel"}) {
      basin3x4_.add_grid(id, [](int, int) { return kSiltingConc; });
    }
    if (ponding == 1) basin3x4_.add_grid("max_ponding_storage", [](int, int) { return 0.005; });
    plant_grass();
    settings_[1].max_conc = 1e6;
    section_options o;
    o.baseflow_factor = "0 0";
    o.ponding = ponding;
    auto m = build(o);
    m->set_substep_count(kSubsteps);
    m->select_input_grid(0);
    int code = -1;
    m->init_tracers(code, 2, settings_.data(), nullptr, 0);
    ASSERT_EQ(code, 0) << console_.str();
    const auto& amount = m->soil_tracers()[1];
    const auto& conc = m->soil_tracers()[2];
    ASSERT_FALSE(amount.concentration);
    ASSERT_TRUE(conc.concentration);
    auto stored = [&] { return stored_in(amount.storage); };
    double** direct = grid(*m, "directflow");
    const double start = stored();
    double input = 0, out = 0;
    for (int step = 1; step <= 12; ++step) {
      m->run_before_substeps(0, step, 1, 10, 2019);
      for (int i = 1; i <= kSubsteps; ++i) {
        try {
          m->run_substep();
        } catch (int thrown) {
          FAIL() << thrown << console_.str();
        }
        for (int r = 1; r <= 3; ++r) {
          for (int c = 1; c <= 4; ++c) {
            if (zone(r, c) == kNodata) continue;
            out += amount.conc_qd[r][c] + amount.conc_qi[r][c];
            if (ponding == 0 && std::string(silting_grid) == "DirectRunoffSiltingUp") {
              // The rain infiltrates; the direct runoff is the silting-up
              // water with its own concentration.
              EXPECT_NEAR(direct[r][c], kSilting, 1e-9);
              EXPECT_NEAR(conc.conc_qd[r][c], kSiltingConc, 1e-12);
            }
          }
        }
      }
      m->run_after_substeps(0, step, 1, 10, 2019);
      input += 11 * (kRain * 1.0 + kSubsteps * kSilting * c_silting_in);
    }
    EXPECT_NEAR(input - out - (stored() - start), 0.0, 1e-9 * input) << console_.str();
    m->release_with_storage(0);
  }
};

TEST_P(SiltingUpTracers, SiltingUpWaterEntersOnceWithTheConcentrationOfItsPath) {
  run_silting_case(GetParam().grid, GetParam().ponding, GetParam().c_silting_in);
}

INSTANTIATE_TEST_SUITE_P(Paths, SiltingUpTracers,
                         ::testing::Values(silting_case{"DirectRunoffSiltingUp", 0, 3.0},
                                           silting_case{"SurfStorSiltingUp", 0, 1.0},
                                           silting_case{"DirectRunoffSiltingUp", 1, 3.0}));

}  // namespace

// A warm start reads every tracer's storage stack written by the run
// before; a stack with fewer levels than the soil has ends the run with 13.
TEST_F(SoilTracers, WarmStartReadsTheTracerStacksAndChecksTheirLevels) {
  add_inputs();
  const std::string dir = basin3x4_.directory() + "/";
  for (TracerInfo& i : settings_) i.path = dir;
  auto first = build({});
  int code = -1;
  first->init_tracers(code, 2, settings_.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  first->soil_tracers()[1].storage[2][2][3] = 123.25;
  for (auto [id, file] : {std::pair{"theta", "theta.stack"}, std::pair{"hydraulic_heads", "hh.stack"},
                          std::pair{"geodetic_heads", "hgeo.stack"}}) {
    first->write_stack(dir + file, stack(*first, id), kLayers, true, true, false);
  }
  for (auto [id, file] : {std::pair{"groundwater_distance", "gwstand.asc"},
                          std::pair{"Theta_in_GWLEVEL", "gwtheta.asc"},
                          std::pair{"groundwater_level", "gwlevel.asc"},
                          std::pair{"baseflow", "deltagw.asc"}}) {
    first->write_grid_partial(dir + file, grid(*first, id), true, true, false);
  }
  for (int t = 1; t <= 2; ++t) {
    const std::string name = t == 1 ? "chlunsat.asc" : "triunsat.asc";
    first->write_stack(dir + name, first->soil_tracers()[static_cast<std::size_t>(t)].storage,
                       kLayers, true, true, false);
  }
  first->write_stack(dir + "short.asc", first->soil_tracers()[1].storage, kLayers - 1, true, true,
                     false);
  first->release_with_storage(0);
  first.reset();

  section_options warm;
  warm.read_storage = 1;
  warm.state_dir = dir;
  {
    auto m = build(warm);
    m->init_tracers(code, 2, settings_.data(), nullptr, 0);
    // The stacks are read; the storage file, not written here, is next.
    EXPECT_EQ(code, 64) << console_.str();
    ASSERT_EQ(m->soil_tracers().size(), 3u);
    EXPECT_EQ(m->soil_tracers()[1].storage[2][2][3], 123.25);
    m->release_with_storage(0);
  }
  std::filesystem::copy_file(dir + "short.asc", dir + "triunsat.asc",
                             std::filesystem::copy_options::overwrite_existing);
  auto m = build(warm);
  m->init_tracers(code, 2, settings_.data(), nullptr, 0);
  EXPECT_EQ(code, 13);
  EXPECT_NE(xml().find("wrong number of levels in stack " + dir + "triunsat.asc (there are 9 "
                       "levels, it must be 10"),
            std::string::npos)
      << xml();
  m->release_with_storage(0);
}
