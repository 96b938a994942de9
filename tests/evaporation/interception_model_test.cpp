// Interception model on the submodel fixture: the section and its errors,
// the grids and tables it registers, the water input it chooses, the bucket
// of one and of several layers against hand-computed cases, the water
// balance of every cell and step, the glacier share, the evaporation
// variants and the tracer rules.
#include "evaporation/interception_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/grid_pool.h"
#include "framework/tracer_info.h"
#include "framework/zone_statistics.h"
#include "parameters/landuse_record.h"
#include "parameters/multilayer_landuse_record.h"
#include "support/submodel_fixture.h"

namespace {

constexpr double kNodata = SubmodelBasin::kNodata;
constexpr int kRows = SubmodelBasin::kRows;
constexpr int kCols = SubmodelBasin::kCols;
using CellValue = std::function<double(int, int)>;

bool in_basin(int r, int c) { return SubmodelBasin::zone_code(r, c) != kNodata; }

CellValue constant(double v) {
  return [v](int, int) { return v; };
}

// The lines of "[interception_model]".
struct Section {
  std::string switch_value = "1";
  std::string step = "60";
  std::string method = "1";
  std::string outflow_stat = "tf.stat 1001";
  std::string evaporation_stat = "ei.stat 1001";
  std::string storage_stat = "si.stat 1001";
  std::string thickness = "0.2";
  std::string readgrid = "0";

  std::string text() const {
    return switch_value + " # switch\n" + step + " # step\n" + method + " # method\n" +
           "tf.asc\n0\n" + outflow_stat + "\n" + "ei.asc\n0\n" + evaporation_stat + "\n" +
           "si.asc\n0\n" + storage_stat + "\n" + thickness + " # thickness\n" + readgrid +
           " # readgrid\n";
  }
};

// Inputs of `layers` layers: per layer its land use, leaf area index and
// coverage; per layer 0..n the potentials; the precipitation.
struct Inputs {
  int layers = 1;
  std::vector<CellValue> landuse, lai, vcf;  // index 1..layers
  std::vector<CellValue> transpiration, interception;  // index 0..layers
  CellValue precipitation = constant(1.0);

  explicit Inputs(int n) : layers(n) {
    landuse.assign(static_cast<std::size_t>(n) + 1, constant(1.0));
    lai.assign(static_cast<std::size_t>(n) + 1, constant(2.0));
    vcf.assign(static_cast<std::size_t>(n) + 1, constant(1.0));
    transpiration.assign(static_cast<std::size_t>(n) + 1, constant(0.0));
    interception.assign(static_cast<std::size_t>(n) + 1, constant(0.0));
  }
};

class Interception : public SubmodelFixture {
 protected:
  void add_inputs(const Inputs& in, bool with_precipitation = true) {
    for (int k = 1; k <= in.layers; ++k) {
      const std::string n = std::to_string(k);
      const auto i = static_cast<std::size_t>(k);
      basin_.add_grid("landuse" + n, in.landuse[i]);
      basin_.add_grid("leaf_area_index" + n, in.lai[i]);
      basin_.add_grid("vegetation_coverage_degree" + n, in.vcf[i]);
      basin_.add_grid("RoughnessLength" + n, constant(0.1));
      basin_.add_grid("SurfaceCanopyResistance" + n, constant(60));
      basin_.add_grid("SurfaceIntercepResistance" + n, constant(0));
    }
    for (int l = 0; l <= in.layers; ++l) {
      const std::string n = std::to_string(l);
      const auto i = static_cast<std::size_t>(l);
      basin_.add_grid("pot_transpiration" + n, in.transpiration[i]);
      basin_.add_grid("potential_InterceptionEvap" + n, in.interception[i]);
      basin_.add_grid("real_transpiration" + n, constant(0));
    }
    if (with_precipitation) basin_.add_grid("precipitation", in.precipitation);
    if (in.layers > 1) use_layers(in.layers);
  }
  void use_layers(int layers) {
    multilayer_.assign(2, MultilayerLanduseRecord{});
    multilayer_[0].code = 1;
    multilayer_[1].layer_count = layers;
    basin_.raw_context().multilayer_landuse_table = multilayer_.data();
  }
  // Land-use table of two classes: position 1 without IntercepCap, 2 with
  // capacity 0.3 mm per unit leaf area.
  void use_landuse_table() {
    landuse_.assign(3, LanduseRecord{});
    landuse_[2].IntercepCap = 0.3;
    basin_.raw_context().landuse_table = landuse_.data();
  }
  std::unique_ptr<interception_model> build(const Section& s, int expected = 0) {
    basin_.set_section("interception_model", s.text());
    basin_.write_control_file();
    int code = -1;
    console_.str("");
    auto m = std::make_unique<interception_model>(basin_.context(), code);
    EXPECT_EQ(code, expected) << console_.str();
    return m;
  }
  double** grid(const std::string& id) { return basin_.grid(id); }
  double at(const std::string& id, int r = 4, int c = 5) { return grid(id)[r][c]; }
  void step(interception_model& m, int hour = 1) { m.run_timestep(0, hour, 1, 6, 2021); }
  // Total mean of the last row of a table with a total-only code.
  static double table_total(const interception_model::layer_output& o) {
    return o.table->latest_values().at(1);
  }

  // One case per cell of row 4 (its ten columns all lie in the basin): one
  // layer of VCF 1 and leaf area lai without a table capacity, 0.2 mm per
  // unit leaf area, so C = 0.2 lai mm; one step of the method.
  struct BucketCase {
    const char* name;
    double initial_storage, transpiration, interception, precipitation;
    double evaporation, storage, throughfall, transpiration_left;
  };
  void check_one_layer(const std::string& method, double lai, const std::vector<BucketCase>& cases) {
    auto value = [&cases](double BucketCase::*field) -> CellValue {
      return [&cases, field](int r, int c) {
        return r == 4 && c <= static_cast<int>(cases.size())
                   ? cases[static_cast<std::size_t>(c - 1)].*field
                   : 0.0;
      };
    };
    Inputs in(1);
    in.lai[1] = constant(lai);
    in.transpiration[0] = in.transpiration[1] = value(&BucketCase::transpiration);
    in.interception[0] = in.interception[1] = value(&BucketCase::interception);
    in.precipitation = value(&BucketCase::precipitation);
    add_inputs(in);
    Section s;
    s.method = method;
    auto m = build(s);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      grid("interception_storage1")[4][static_cast<int>(k) + 1] = cases[k].initial_storage;
    }
    step(*m);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const BucketCase& e = cases[k];
      const int c = static_cast<int>(k) + 1;
      SCOPED_TRACE(e.name);
      EXPECT_NEAR(at("interception_evaporation1", 4, c), e.evaporation, 1e-12);
      EXPECT_NEAR(at("interception_storage1", 4, c), e.storage, 1e-12);
      EXPECT_NEAR(at("throughfall1", 4, c), e.throughfall, 1e-12);
      EXPECT_NEAR(at("pot_transpiration1", 4, c), e.transpiration_left, 1e-12);
      // Layer 0 is a copy of the only layer.
      for (const char* stem : {"interception_evaporation", "interception_storage", "throughfall",
                               "pot_transpiration"}) {
        EXPECT_EQ(at(std::string(stem) + "0", 4, c), at(std::string(stem) + "1", 4, c)) << stem;
      }
    }
    m->release();
  }

  std::vector<MultilayerLanduseRecord> multilayer_;
  std::vector<LanduseRecord> landuse_;
};

// --- Set-up -------------------------------------------------------------------

TEST_F(Interception, OneLayerRegistersSixGridsWithLayerNamesAndTables) {
  add_inputs(Inputs(1));
  const int first = lowest_free_pool_index(basin_.pool());
  auto m = build(Section{});
  ASSERT_EQ(m->layer_count(), 1);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"interception_storage0", "si.asc"},    {"interception_evaporation0", "ei.asc"},
      {"throughfall0", "tf.asc"},             {"interception_storage1", "si_Layer_1.asc"},
      {"interception_evaporation1", "ei_Layer_1.asc"}, {"throughfall1", "tf_Layer_1.asc"}};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const grid_pool_entry& e = basin_.pool()[first + static_cast<int>(k)];
    EXPECT_EQ(e.identifier, expected[k].first);
    EXPECT_EQ(e.file_name, expected[k].second);
  }
  EXPECT_NE(m->storage(1).table->file_name().find("si_Layer_1.stat"), std::string::npos);
  EXPECT_NE(m->throughfall(0).table->file_name().find("tf.stat"), std::string::npos);
  // Storage starts at 0 in the basin and nodata outside.
  EXPECT_EQ(at("interception_storage1", 4, 5), 0);
  EXPECT_EQ(at("interception_storage1", 1, 1), kNodata);
  EXPECT_EQ(m->get_method(), 1);
  m->release();
  EXPECT_EQ(lowest_free_pool_index(basin_.pool()), first);
}

TEST_F(Interception, SectionAndInputErrorsStopWithTheirCode) {
  add_inputs(Inputs(1));
  struct Case {
    const char* name;
    std::function<void(Section&)> edit;
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"method 13", [](Section& s) { s.method = "13"; }, 1161,
       "method 13 is not supported in interception model (use one of 1, 2, 11, 12, 21, 22, 31, 32)"},
      {"method 0", [](Section& s) { s.method = "0"; }, 1161, "method 0 is not supported"},
      {"snow canopy method without its lines", [](Section& s) { s.method = "21"; }, 17,
       "name sub-canopy temperature grid for "},
      {"thickness not a number", [](Section& s) { s.thickness = "thick"; }, 17,
       "parameter interception storage maximum water layer thickness for "},
      {"statistics code not a number", [](Section& s) { s.storage_stat = "si.stat x"; }, 17,
       "name interception storage statistics file for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int free_before = lowest_free_pool_index(basin_.pool());
    Section s;
    c.edit(s);
    auto m = build(s, c.code);
    EXPECT_NE(console_.str().find(c.text), std::string::npos) << console_.str();
    EXPECT_EQ(lowest_free_pool_index(basin_.pool()), free_before);  // no grid touched
  }
}

TEST_F(Interception, MissingInputGridSectionAndFullPool) {
  add_inputs(Inputs(1), false);
  build(Section{}, 33);  // neither "snowcover_outflow" nor "precipitation"
  EXPECT_NE(console_.str().find("ungueltiger_Name"), std::string::npos) << console_.str();

  basin_.add_grid("precipitation", constant(1));
  basin_.remove_section("interception_model");
  basin_.write_control_file();
  int code = 0;
  EXPECT_EQ(thrown_code([&] { interception_model m(basin_.context(), code); }), 17);

  // Fill the pool up to three free entries: the fourth grid finds none.
  int filled = 0;
  while (lowest_free_pool_index(basin_.pool()) < grid_pool_table::kFullIndex - 3) {
    basin_.add_grid("filler" + std::to_string(++filled), constant(0));
  }
  build(Section{}, 12);
  EXPECT_NE(console_.str().find("no free grid left1000"), std::string::npos) << console_.str();
}

TEST_F(Interception, SwitchOffReadsNothingAndGivesMethodZero) {
  Section s;
  s.switch_value = "0";
  s.method = "13";
  auto m = build(s);
  EXPECT_EQ(m->get_method(), 0);
  int code = -1;
  m->init_tracers(code, 0, nullptr, nullptr, 0);
  EXPECT_EQ(code, 0);
  m->run_timestep(0, 1, 1, 6, 2021);
  m->release();
}

TEST_F(Interception, WaterInputByMethod) {
  add_inputs(Inputs(1));
  basin_.add_grid("snowcover_outflow", constant(3));
  auto after_snow = build(Section{});
  EXPECT_EQ(after_snow->water_input(), grid("snowcover_outflow"));
  after_snow->release();
  Section s;
  s.method = "12";
  auto before_snow = build(s);
  EXPECT_EQ(before_snow->water_input(), grid("precipitation"));
  before_snow->release();
}

// --- Bucket -------------------------------------------------------------------

TEST_F(Interception, OneLayerEvaporatesAgainstThePotentialTranspiration) {
  check_one_layer("1", 2, {  // C = 0.4
      {"no potential: fills to C, 0.6 mm overflow", 0, 0, 0, 1, 0, 0.4, 0.6, 0},
      {"potential equal to the storage", 0, 0.4, 0, 1, 0.4, 0, 0.6, 0},
      {"potential below the storage", 0, 0.1, 5, 1, 0.1, 0.3, 0.6, 0},
      {"potential above the storage", 0, 0.7, 0, 1, 0.4, 0, 0.6, 0.3},
      {"old storage, no input", 0.3, 0.1, 0, 0, 0.1, 0.2, 0, 0},
  });
}

TEST_F(Interception, OneLayerEvaporatesAgainstThePotentialInterception) {
  // C = 1: pIE 0.5, S 1, pT 0.2 give E 0.5, S 0.5, pT 0.
  check_one_layer("2", 5, {
      {"pIE 0.5 below S 1", 1, 0.2, 0.5, 0, 0.5, 0.5, 0, 0},
      {"pIE above the storage", 0.3, 0.2, 0.5, 0, 0.3, 0, 0, 0},
      {"transpiration above the evaporation", 0.3, 0.9, 0.2, 0, 0.2, 0.1, 0, 0.7},
      {"storage above the transpiration", 0.3, 0.1, 0.5, 0, 0.3, 0, 0, 0},
  });
}

TEST_F(Interception, CapacityFromTheLandUseTable) {
  use_landuse_table();
  Inputs in(1);
  in.landuse[1] = [](int, int c) { return c <= 5 ? 1.0 : 2.0; };  // 2: 0.3 mm per LAI
  in.precipitation = constant(5);
  add_inputs(in);
  auto m = build(Section{});
  step(*m);
  EXPECT_NEAR(at("interception_storage1", 4, 2), 0.4, 1e-12);  // 2 x 0.2
  EXPECT_NEAR(at("interception_storage1", 4, 8), 0.6, 1e-12);  // 2 x 0.3
  EXPECT_NEAR(m->current_capacity(), 0.6, 1e-12);  // of the last cell, row 5 column 7
  m->release();
}

TEST_F(Interception, TwoLayersTheLowerGetsTheThroughfallOfTheUpper) {
  // VCF 1 above 0.5, LAI 2 (C = 0.4 each), 1 mm: the top holds 0.4 and
  // passes 0.6; the lower layer holds 0.3 of it and passes 0.3.
  Inputs in(2);
  in.vcf[2] = constant(0.5);
  in.transpiration[2] = constant(0.1);
  in.transpiration[0] = constant(0.5);
  add_inputs(in);
  auto m = build(Section{});
  step(*m);
  EXPECT_NEAR(at("throughfall1"), 0.6, 1e-12);
  EXPECT_NEAR(at("interception_storage2"), 0.3 - 0.1, 1e-12);
  EXPECT_NEAR(at("interception_evaporation2"), 0.1, 1e-12);
  EXPECT_NEAR(at("throughfall2"), 0.3, 1e-12);
  EXPECT_EQ(at("throughfall0"), at("throughfall2"));
  EXPECT_NEAR(at("interception_storage0"), 0.4 + 0.2, 1e-12);
  EXPECT_NEAR(at("interception_evaporation0"), 0.1, 1e-12);
  EXPECT_NEAR(at("pot_transpiration0"), 0.4, 1e-12);  // lowered by the evaporation
  m->release();
}

// P = dS[0] + E[0] + TF[0] in every cell and step without glacier, and
// the potential transpiration of layer 0 falls by E[0] with several layers
// (variant 1). Inputs vary by cell and step.
class InterceptionBalance : public Interception {
 protected:
  void check(Inputs in, const std::string& method) {
    for (int k = 1; k <= in.layers; ++k) {
      in.lai[static_cast<std::size_t>(k)] = [k](int r, int c) {
        return 0.5 + 0.4 * k + 0.2 * ((r * c) % 5);
      };
      in.vcf[static_cast<std::size_t>(k)] = [k](int, int c) { return 0.3 + 0.06 * c + 0.02 * k; };
    }
    add_inputs(in);
    Section s;
    s.method = method;
    auto m = build(s);
    double** p = grid("precipitation");
    double** pt0 = grid("pot_transpiration0");
    double** s0 = grid("interception_storage0");
    const std::size_t cells = static_cast<std::size_t>((kRows + 1) * (kCols + 1));
    auto cell = [](int r, int c) { return static_cast<std::size_t>(r * (kCols + 1) + c); };
    int checked = 0;
    for (int hour = 1; hour <= 6; ++hour) {
      std::vector<double> storage_before(cells, 0.0);
      std::vector<double> pt0_before(cells, 0.0);
      // Potentials and input of the step, rewritten as their modules do.
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          if (!in_basin(r, c)) continue;
          // Layer 0 holds the layers' sum and the soil's share.
          grid("pot_transpiration0")[r][c] = 0.02;
          for (int l = 0; l <= in.layers; ++l) {
            const std::string n = std::to_string(l);
            const double pt = 0.05 * ((r + c + hour + l) % 3);
            if (l > 0) {
              grid("pot_transpiration" + n)[r][c] = pt;
              grid("pot_transpiration0")[r][c] += pt;
            }
            grid("potential_InterceptionEvap" + n)[r][c] = 0.04 * ((r + hour + l) % 4);
          }
          p[r][c] = hour % 3 == 0 ? 0 : 0.3 * ((r + c + hour) % 4);
          storage_before[cell(r, c)] = s0[r][c];
          pt0_before[cell(r, c)] = pt0[r][c];
        }
      }
      step(*m, hour);
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          if (!in_basin(r, c)) continue;
          const double ds = s0[r][c] - storage_before[cell(r, c)];
          const double e = grid("interception_evaporation0")[r][c];
          const double tf = grid("throughfall0")[r][c];
          EXPECT_NEAR(p[r][c], ds + e + tf, 1e-12) << "hour " << hour << " cell " << r << "," << c;
          EXPECT_GE(e, 0);
          EXPECT_GE(tf, 0);
          if (in.layers > 1 && method == "1") {
            EXPECT_NEAR(pt0_before[cell(r, c)] - pt0[r][c], e, 1e-12);
          }
          ++checked;
        }
      }
    }
    EXPECT_GT(checked, 0);
    m->release();
  }
};

TEST_F(InterceptionBalance, OneLayer) { check(Inputs(1), "1"); }

TEST_F(InterceptionBalance, OneLayerInterceptionVariant) { check(Inputs(1), "2"); }

TEST_F(InterceptionBalance, ThreeLayersWithAnEmptyMiddleLayer) {
  // Without land use the middle layer passes its input on; the cell's
  // water is not lost.
  Inputs in(3);
  in.landuse[2] = [](int r, int) { return r == 4 ? kNodata : 1.0; };
  check(in, "1");
}

TEST_F(Interception, EmptyLayerPassesItsInputToTheLayerBelow) {
  Inputs in(3);
  in.landuse[2] = constant(kNodata);
  in.vcf[1] = constant(0.5);
  add_inputs(in);
  auto m = build(Section{});
  step(*m);
  EXPECT_NEAR(at("throughfall1"), 0.6, 1e-12);  // 0.5 passes, 0.1 overflows
  EXPECT_EQ(at("throughfall2"), at("throughfall1"));
  EXPECT_EQ(at("interception_storage2"), 0);
  EXPECT_NEAR(at("interception_storage3"), 0.4, 1e-12);
  EXPECT_NEAR(at("throughfall0"), 0.2, 1e-12);
  m->release();
}

// --- Glacier ------------------------------------------------------------------

TEST_F(Interception, GlacierShareMixesThroughfallAndClearsWholeGlacierCells) {
  // Columns of row 4: shares 0.5, 1, 1.3, 0.999995, 0, -9999 (as 0).
  const std::vector<double> shares = {0.5, 1, 1.3, 0.999995, 0, kNodata};
  Inputs in(1);
  in.precipitation = constant(2);
  add_inputs(in);
  basin_.add_grid("GlacierizedCells", [&](int r, int c) {
    return r == 4 && c <= static_cast<int>(shares.size()) ? shares[static_cast<std::size_t>(c - 1)]
                                                           : 0.5;
  });
  auto m = build(Section{});
  for (int c = 1; c <= 6; ++c) grid("interception_storage1")[4][c] = 0.1;
  step(*m);
  // Without glacier 2 mm on an old 0.1 mm give TF 1.7 (C = 0.4).
  EXPECT_NEAR(at("throughfall0", 4, 5), 1.7, 1e-12);
  EXPECT_NEAR(at("throughfall0", 4, 6), 1.7, 1e-12);
  EXPECT_NEAR(at("throughfall0", 4, 1), 0.5 * 1.7 + 0.5 * 2, 1e-12);
  EXPECT_NEAR(at("interception_storage0", 4, 1), 0.4, 1e-12);
  for (int c : {2, 3}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(at("throughfall0", 4, c), 2);  // all of P; the storage emptied
    EXPECT_EQ(at("interception_storage1", 4, c), 0);
    EXPECT_EQ(at("interception_storage0", 4, c), 0);
    EXPECT_EQ(at("interception_evaporation0", 4, c), 0);
  }
  // Computed, then cleared: TF[0] = t P.
  EXPECT_NEAR(at("throughfall0", 4, 4), 0.999995 * 2, 1e-12);
  EXPECT_EQ(at("interception_storage1", 4, 4), 0);
  m->release();
}

TEST_F(Interception, TablesGetTheComputedValuesWithWeightOneMinusTheShare) {
  Inputs in(1);
  in.precipitation = constant(2);
  add_inputs(in);
  basin_.add_grid("GlacierizedCells", constant(0.25));
  auto m = build(Section{});
  step(*m);
  // Every cell: TF[1] 1.6 and S 0.4 computed; the glacier part adds zeros.
  EXPECT_NEAR(table_total(m->throughfall(1)), 0.75 * 1.6, 1e-5);
  EXPECT_NEAR(table_total(m->storage(0)), 0.75 * 0.4, 1e-5);
  EXPECT_NEAR(table_total(m->throughfall(0)), 0.75 * 1.6, 1e-5);
  EXPECT_NEAR(at("throughfall0"), 0.75 * 1.6 + 0.25 * 2, 1e-12);
  m->release();
}

// --- Tracers ------------------------------------------------------------------

class InterceptionTracers : public Interception {
 protected:
  InterceptionTracers() {
    tracers_.assign(4, TracerInfo{});
    for (TracerInfo& t : tracers_) {
      t.statcode = 1001;
      t.max_conc = 1000;
      t.path = basin_.directory() + "/out/";
      t.statext = "stat";
      t.gridext = "asc";
    }
    tracers_[1].name = "cl_";  // carried as a mass
    tracers_[2].name = "o18";
    tracers_[2].evaporating = 1;  // leaves with the water
    tracers_[3].name = "h3_";
    tracers_[3].radioactive = 1;
    tracers_[3].half_time = 2;  // days
  }
  // Four steps of uneven rain over the layers: the mass of the
  // conservative tracer, the concentration of the evaporating one and the
  // decay of the radioactive one.
  void check_mass_balance(int layers);
  std::vector<TracerInfo> tracers_;
};

TEST_F(InterceptionTracers, InputGridsAreTakenInTheirOrderAndMissingOnesAreFatal) {
  add_inputs(Inputs(1));
  basin_.add_grid("concflux_tracer_1_input", constant(1));
  basin_.add_grid("concflux_tracer_1_irrigation", constant(2));
  basin_.add_grid("concflux_tracer_2_input", constant(3));
  auto m = build(Section{});
  int code = -1;
  m->init_tracers(code, 3, tracers_.data(), nullptr, 0);
  EXPECT_EQ(code, 33) << console_.str();  // tracer 3 has no input grid
  EXPECT_NE(console_.str().find("concflux_tracer_3_snow_model"), std::string::npos);
  m->release_tracers();
  basin_.add_grid("concflux_tracer_3_snow_model", constant(4));
  basin_.add_grid("concflux_tracer_3_input", constant(5));
  m->init_tracers(code, 3, tracers_.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  EXPECT_EQ(m->tracer_input(1), grid("concflux_tracer_1_irrigation"));
  EXPECT_EQ(m->tracer_input(2), grid("concflux_tracer_2_input"));
  EXPECT_EQ(m->tracer_input(3), grid("concflux_tracer_3_snow_model"));
  m->release_tracers();
  m->release();
  // Before the snow model the input is the precipitation's, also where the
  // snow model's outflow exists (that model takes the interception's own).
  Section s;
  s.method = "12";
  auto before = build(s);
  before->init_tracers(code, 3, tracers_.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  EXPECT_EQ(before->tracer_input(1), grid("concflux_tracer_1_irrigation"));
  EXPECT_EQ(before->tracer_input(3), grid("concflux_tracer_3_input"));
  before->release_tracers();
  before->release();
}

// A conservative tracer keeps its mass: the storage mass plus what leaves
// with the throughfall equals the old mass plus the input. An evaporating
// tracer at the input's concentration stays at it. A radioactive tracer
// decays by 2^(-dt / half-life) per step (the constant 1.442695041111 of
// the factor is 1 / ln 2 to 1e-11).
void InterceptionTracers::check_mass_balance(int layers) {
  // With two layers the upper holds less and the lower catches the rest.
  Inputs in(layers);
  for (int k = 1; k <= layers; ++k) {
    in.vcf[static_cast<std::size_t>(k)] = constant(k == 1 ? 0.7 : 0.5);
    in.transpiration[static_cast<std::size_t>(k)] = constant(0.05);
  }
  in.transpiration[0] = constant(0.05);
  in.precipitation = [](int r, int c) { return 0.4 * ((r + c) % 3); };
  add_inputs(in);
  basin_.add_grid("concflux_tracer_1_input", [](int r, int) { return 2.0 + r; });
  basin_.add_grid("concflux_tracer_2_input", constant(8));
  basin_.add_grid("concflux_tracer_3_input", constant(0));
  auto m = build(Section{});
  int code = -1;
  m->init_tracers(code, 3, tracers_.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  double** mass = m->concentration_grid(1);
  double** outflow = m->flux_grid(1);
  double** heavy = m->concentration_grid(2);
  double** decaying = m->concentration_grid(3);
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c)
      if (in_basin(r, c)) {
        heavy[r][c] = 8;
        decaying[r][c] = 1;
      }
  const double decay = std::pow(2.0, -(60.0 / 1440.0) / 2.0);
  for (int hour = 1; hour <= 4; ++hour) {
    std::vector<double> old_mass;
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) old_mass.push_back(in_basin(r, c) ? mass[r][c] : 0);
    step(*m, hour);
    std::size_t k = 0;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c, ++k) {
        if (!in_basin(r, c)) continue;
        const double p = grid("precipitation")[r][c];
        const double tf = at("throughfall0", r, c);
        EXPECT_NEAR(mass[r][c] + outflow[r][c] * tf, old_mass[k] + p * (2.0 + r), 1e-12)
            << r << "," << c;
        // (An empty storage has no concentration to keep.)
        if (at("interception_storage0", r, c) > 0) {
          EXPECT_NEAR(heavy[r][c], 8, 1e-12);
        }
        // Where nothing falls the mass only decays.
        if (p == 0) {
          EXPECT_NEAR(decaying[r][c], std::pow(decay, hour), 1e-9);
        }
      }
    }
  }
  m->release_tracers();
  m->release();
}

TEST_F(InterceptionTracers, MassBalanceEvaporationAndDecay) { check_mass_balance(1); }

// Several layers keep one tracer storage per cell: the input's tracer
// reaches the ground with the throughfall below the last layer.
TEST_F(InterceptionTracers, MassBalanceEvaporationAndDecayOverTwoLayers) { check_mass_balance(2); }

// The glacierized part of a cell passes the input with its tracers: a whole
// glacier cell gives the input's concentrations, a half one mixes them with
// those below the leaves by the water of each part.
TEST_F(InterceptionTracers, GlacierPartPassesTheInputsTracers) {
  add_inputs(Inputs(1));
  basin_.add_grid("GlacierizedCells", [](int r, int c) {
    return r == 4 && c == 1 ? 0.5 : r == 4 && c == 2 ? 1.0 : 0.0;
  });
  basin_.add_grid("concflux_tracer_1_input", [](int r, int) { return 2.0 + r; });
  basin_.add_grid("concflux_tracer_2_input", constant(8));
  basin_.add_grid("concflux_tracer_3_input", constant(0));
  auto m = build(Section{});
  int code = -1;
  m->init_tracers(code, 3, tracers_.data(), nullptr, 0);
  ASSERT_EQ(code, 0) << console_.str();
  m->concentration_grid(2)[4][1] = 8;
  step(*m);
  EXPECT_NEAR(m->flux_grid(1)[4][2], 6, 1e-12);  // the whole glacier cell
  EXPECT_NEAR(m->flux_grid(2)[4][2], 8, 1e-12);
  EXPECT_NEAR(m->flux_grid(2)[4][1], 8, 1e-12);  // both parts carry 8
  m->release_tracers();
  m->release();
}

}  // namespace

namespace {

// With readgrid 1 and two layers the storage of every layer starts from its
// file: the given name and the names with "_Layer_1" and "_Layer_2" before
// the last ".".
TEST_F(Interception, ReadgridStartsEveryLayerFromItsStorageFile) {
  add_inputs(Inputs(2));
  for (int l = 0; l <= 2; ++l) {
    const std::string name = l == 0 ? "si.asc" : "si_Layer_" + std::to_string(l) + ".asc";
    std::ofstream f(basin_.directory() + "/" + name);
    f << "ncols 10\nnrows 5\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value -9999\n";
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) f << (in_basin(r, c) ? 0.01 * (l + 1) * c : kNodata) << " ";
      f << "\n";
    }
  }
  Section s;
  s.readgrid = "1";
  auto m = build(s);
  EXPECT_DOUBLE_EQ(at("interception_storage0", 4, 3), 0.03);
  EXPECT_DOUBLE_EQ(at("interception_storage1", 4, 3), 0.06);
  EXPECT_DOUBLE_EQ(at("interception_storage2", 4, 7), 0.21);
  m->release();
}

}  // namespace
