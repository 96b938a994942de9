// Glacier physics without a grid pool: the linear runoff storages, the
// volume-area relation (Bahr, Meier and Peckham 1997), the distribution of
// an area change over elevation bands, firn and ice melt by glacier method,
// the firn column, and the yearly turn of snow into firn and new glacier.
#include "snow/glacier_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "framework/diag_stream.h"
#include "snow/glacier_records.h"

namespace {

constexpr double kC = 34;
constexpr double kGamma = 1.375;

TEST(GlacierStorage, ExactDiscreteLinearStorage) {
  // 10 % glacier, mean ice input 0.5 mm over the subbasin, k = 24 h, one
  // hour: the storage gains (1 - e^(-1/24)) * 5 mm.
  const double gained = snow::linear_storage_step(0, 0.5, 0.1, 1, 24);
  EXPECT_NEAR(gained, 0.20405, 5e-6);
  EXPECT_DOUBLE_EQ(gained, (1 - std::exp(-1.0 / 24)) * 5);
  // Without input a content decays by e^(-dt/k); a very slow storage keeps
  // almost all of it; a subbasin without glacier holds nothing.
  EXPECT_DOUBLE_EQ(snow::linear_storage_step(10, 0, 0.1, 1, 24), 10 * std::exp(-1.0 / 24));
  EXPECT_NEAR(snow::linear_storage_step(10, 0, 0.1, 1, 1e9), 10, 1e-7);
  EXPECT_EQ(snow::linear_storage_step(10, 0.5, 0, 1, 24), 0);
}

TEST(GlacierStorage, SnowOnGlacierTableNames) {
  EXPECT_EQ(snow::snow_on_glacier_table_name("out/qglac.stat"), "out/qglac_qsgl_.stat");
  EXPECT_EQ(snow::snow_on_glacier_table_name("a.b.txt"), "a.b_qsgl_.txt");
  EXPECT_EQ(snow::snow_on_glacier_table_name("qglac"), "qglac_qsgl_");
}

TEST(GlacierShares, FractionsAreClippedPerCell) {
  snow::subbasin_glacier_share s;
  for (double g : {1.7, -0.2, 0.25, 0.0}) snow::add_to_share(s, g);
  EXPECT_EQ(s.has_glacier, 1);
  EXPECT_DOUBLE_EQ(s.glacierized, 1.25);
  EXPECT_DOUBLE_EQ(s.non_glacierized, 2.75);
  snow::subbasin_glacier_share none;
  snow::add_to_share(none, -0.2);
  snow::add_to_share(none, 0.0);
  EXPECT_EQ(none.has_glacier, 0);
}

TEST(VolumeArea, BahrScalingReferences) {
  EXPECT_NEAR(snow::glacier_volume(1, kC, kGamma), 34, 1e-12);
  EXPECT_NEAR(snow::glacier_volume(2, kC, kGamma), 88.185, 5e-4);
  // Areas at or below 0.01 km² count as 0.01 km².
  EXPECT_NEAR(snow::glacier_volume(0.005, kC, kGamma), 0.060461, 5e-6);
  snow::glacier_record r;
  r.c = kC;
  r.gamma = kGamma;
  r.volume = 100;
  r.area_from_volume();
  EXPECT_NEAR(r.area, 2.1915, 5e-5);
  // The minimum volume keeps a glacier at 0.0543 km².
  r.volume = 0.5;
  r.area_from_volume();
  EXPECT_NEAR(r.volume, 0.61920, 5e-6);
  EXPECT_DOUBLE_EQ(r.area, snow::kMinGlacierArea);
  // A glacier of 0.03 km² keeps its volume, its reference pair is raised.
  snow::glacier_record small;
  small.c = kC;
  small.gamma = kGamma;
  small.area = 0.03;
  small.volume = small.volume_from_area();
  small.reference_volume = small.volume;
  small.reference_area_from_volume();
  EXPECT_DOUBLE_EQ(small.volume, kC * std::pow(0.03, kGamma));
  EXPECT_DOUBLE_EQ(small.reference_area, snow::kMinGlacierArea);
  EXPECT_NEAR(small.reference_volume, 0.61920, 5e-6);
}

// A strip of glacier cells over two bands: band 0 (low) four cells, band 1
// two cells, all at fraction 0.
struct BandFixture {
  std::vector<double> g = std::vector<double>(6, 0.0);
  std::vector<double> code = std::vector<double>(6, 7.0);
  snow::glacier_record rec;
  BandFixture() {
    rec.band_count = 2;
    rec.lowest = 0;
    rec.highest = 100;
    rec.band0_extra_weight = 1;
    rec.build_bands();
    const double elevation[6] = {10, 20, 30, 40, 60, 90};
    for (int i = 0; i < 6; ++i) rec.add_cell_to_band(&g[i], &code[i], elevation[i]);
  }
};

TEST(GlacierBands, GrowthByThreeCellsFollowsTheBandWeights) {
  BandFixture f;
  ASSERT_EQ(f.rec.bands[0].count, 4);
  ASSERT_EQ(f.rec.bands[1].count, 2);
  // I = C / (sum (n - k) L_k + extra n L_0) = 3 / (2*4 + 1*2 + 1*2*4) = 3/18.
  const double per_cell = 3.0 / 18;
  const int n = 2;
  for (int m = 1; m <= n; ++m) {
    for (int k = 0; k < m; ++k) {
      EXPECT_NEAR(f.rec.bands[k].distribute_change(per_cell, -9999), 0, 1e-12);
      if (k == 0) EXPECT_NEAR(f.rec.bands[0].distribute_change(per_cell, -9999), 0, 1e-12);
    }
  }
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(f.g[i], 2.0 / 3, 1e-12);
  for (int i = 4; i < 6; ++i) EXPECT_NEAR(f.g[i], 1.0 / 6, 1e-12);
  double sum = 0;
  for (double v : f.g) sum += v;
  EXPECT_NEAR(sum, 3, 1e-12);
}

TEST(GlacierBands, ShrinkingCellsLeaveTheGlacierAndTheRemainderCountsWhatTheyGaveUp) {
  BandFixture f;
  f.g = {0.1, 0.5, 0.5, 0.5, 0.5, 0.5};
  // Band 0 loses 0.3 per cell: the first cell can give up only 0.1, the
  // other three 0.3 each, then the second pass puts the missing 0.2 on
  // them.
  const double rest = f.rec.bands[0].distribute_change(-0.3, -9999);
  EXPECT_EQ(f.g[0], 0);
  EXPECT_EQ(f.code[0], -9999);
  EXPECT_NEAR(rest, 0, 1e-12);
  EXPECT_NEAR(f.g[1] + f.g[2] + f.g[3], 1.5 - 1.1, 1e-12);
  // A removed cell is left alone from then on.
  f.rec.bands[0].distribute_change(0.5, -9999);
  EXPECT_EQ(f.g[0], 0);
}

TEST(GlacierMelt, TableOfMethods) {
  snow::glacier_melt_inputs in;
  in.air_temperature = 5;
  in.t0 = 0;
  in.steps_per_day = 24;
  in.ddf_ice = 8;
  in.ddf_firn = 6;
  in.mf = 2;
  in.radiation = 0.5;
  in.a_ice = 0.2;
  in.a_snow = 0.1;
  in.debris = 0.5;
  in.debris_scaling = 2;
  in.snow_melt = 0.1;
  struct Case {
    snow::GlacierMethod method;
    double value, firn;
    double ice, firn_melt;
  };
  const double dd_ice = 0.5 * 2 * 8 * 5 / 24.0 - 0.1;
  const double dd_firn = 6 * 5 / 24.0 - 0.1;
  const double r_ice = (2 / 24.0 + 0.2 * 0.5) * 0.5 * 2 * 5 - 0.1;
  const double r_firn = (2 / 24.0 + 0.1 * 0.5) * 5 - 0.1;
  const std::vector<Case> cases = {
      {snow::GlacierMethod::kStaticDegreeDay, 1, 0, dd_ice, 0},
      {snow::GlacierMethod::kStaticDegreeDay, 2, 0, 0, dd_firn},
      {snow::GlacierMethod::kStaticDegreeDay, 1.5, 0, 0, 0},
      {snow::GlacierMethod::kStaticRadiation, 1, 0, r_ice, 0},
      {snow::GlacierMethod::kStaticRadiation, 2, 0, 0, r_firn},
      {snow::GlacierMethod::kDynamicDegreeDay, 0.4, 10, 0, dd_firn},
      {snow::GlacierMethod::kDynamicDegreeDay, 0.4, 0, dd_ice, 0},
      {snow::GlacierMethod::kDynamicRadiation, 1, 0, r_ice, 0},
      {snow::GlacierMethod::kDynamicSnowMethod, 1, 3, 0, r_firn},
  };
  for (const Case& c : cases) {
    in.method = c.method;
    in.glacier_value = c.value;
    in.firn_total = c.firn;
    const snow::glacier_melt m = snow::firn_and_ice_melt(in);
    EXPECT_NEAR(m.ice, c.ice, 1e-12) << static_cast<int>(c.method) << " " << c.value;
    EXPECT_NEAR(m.firn, c.firn_melt, 1e-12) << static_cast<int>(c.method) << " " << c.value;
  }
  // Snow left on the glacierized part, or cold air, blocks both.
  in.method = snow::GlacierMethod::kStaticDegreeDay;
  in.glacier_value = 1;
  in.on_glacier_solid = 0.01;
  EXPECT_EQ(snow::firn_and_ice_melt(in).ice, 0);
  in.on_glacier_solid = 0;
  in.air_temperature = 0;
  EXPECT_EQ(snow::firn_and_ice_melt(in).ice, 0);
  // The snow melt used up the energy: no negative melt.
  in.air_temperature = 5;
  in.snow_melt = 100;
  EXPECT_EQ(snow::firn_and_ice_melt(in).ice, 0);
}

TEST(GlacierMelt, FirnColumnTopDownAndExcessToIce) {
  const double nodata = -9999;
  double column[4] = {0, 5, nodata, 20};
  EXPECT_EQ(snow::deplete_firn(column, 3, 8, nodata), 0);
  EXPECT_EQ(column[1], 0);
  EXPECT_EQ(column[2], 0);
  EXPECT_EQ(column[3], 17);
  EXPECT_EQ(column[0], 17);
  // Melt beyond all levels empties the column; the rest melts ice.
  EXPECT_EQ(snow::deplete_firn(column, 3, 30, nodata), 13);
  EXPECT_EQ(column[0], 0);
  double none[1] = {0};
  EXPECT_EQ(snow::deplete_firn(none, 0, 4, nodata), 4);
}

double cell_water(const snow::glacier_cell_year& c) {
  const double g = c.g > 0 ? std::min(c.g, 1.0) : 0.0;
  return c.total * (1 - g) + (c.total_g + c.firn_total) * g;
}

TEST(GlacierYear, SnowAboveTheThresholdMovesOntoTheGlacier) {
  std::vector<double> firn = {0, 0, 0};
  snow::glacier_cell_year c;
  c.g = 0.5;
  c.code = 3;
  c.total = 1200;
  c.solid = 1100;
  c.liquid = 100;
  c.firn = firn.data();
  const double before = cell_water(c);
  const snow::year_transfer t = snow::transfer_snow_to_firn(c, 2, 1000, 0.25);
  EXPECT_DOUBLE_EQ(t.moved, 200);
  EXPECT_DOUBLE_EQ(c.total, 1000);
  EXPECT_DOUBLE_EQ(c.mass_balance, 200);
  // The 200 mm of the glacier part's snow become the top firn level.
  EXPECT_DOUBLE_EQ(firn[1], 200);
  EXPECT_DOUBLE_EQ(c.firn_total, 200);
  EXPECT_DOUBLE_EQ(c.total_g, 0);
  EXPECT_NEAR(cell_water(c), before, 1e-9);
  EXPECT_EQ(c.code_old, 3);
}

TEST(GlacierYear, NewGlacierCellAndCodeMarks) {
  std::vector<double> firn = {-9999, -9999, -9999};
  snow::glacier_cell_year c;
  c.g = 0;
  c.code = -9999;
  c.total = 1500;
  c.solid = 1500;
  c.firn = firn.data();
  const double before = cell_water(c);
  const snow::year_transfer t = snow::transfer_snow_to_firn(c, 2, 1000, 0.25);
  EXPECT_TRUE(t.new_glacier);
  EXPECT_EQ(c.g, 0.25);
  EXPECT_EQ(c.code, -1);
  EXPECT_DOUBLE_EQ(firn[1], 3000);  // 1500 + 500 * 3
  EXPECT_EQ(firn[2], 0);
  EXPECT_DOUBLE_EQ(c.total, 1000);
  EXPECT_DOUBLE_EQ(c.mass_balance, 3000);
  EXPECT_DOUBLE_EQ(c.old_mass_balance, 3000);
  EXPECT_NEAR(cell_water(c), before, 1e-9);
  // Code 0 is no glacier either; at or below the threshold nothing happens.
  snow::glacier_cell_year zero;
  zero.code = 0;
  zero.total = 1500;
  zero.firn = firn.data();
  snow::transfer_snow_to_firn(zero, 2, 1000, 0.25);
  EXPECT_EQ(zero.code, -1);
  snow::glacier_cell_year low;
  low.total = 1000;
  low.firn = firn.data();
  EXPECT_FALSE(snow::transfer_snow_to_firn(low, 2, 1000, 0.25).changed);
  EXPECT_EQ(low.g, 0);
}

TEST(GlacierYear, FirnAgesOneLevelPerYear) {
  // Three years of 100, 200 and 300 mm snow on a full glacier cell: with
  // three levels the column holds the three years, with one level only the
  // last year.
  for (int levels : {1, 3}) {
    std::vector<double> firn(static_cast<std::size_t>(levels) + 1, 0.0);
    snow::glacier_cell_year c;
    c.g = 1;
    c.code = 1;
    c.firn = firn.data();
    for (double snow : {100.0, 200.0, 300.0}) {
      c.total = 50;  // the ice-free pack of a full glacier cell is emptied
      c.total_g = snow;
      snow::transfer_snow_to_firn(c, levels, 1000, 0.25);
      EXPECT_EQ(c.total, 0);
    }
    if (levels == 1) {
      EXPECT_EQ(firn[1], 300);
      EXPECT_EQ(c.firn_total, 300);
    } else {
      EXPECT_EQ(firn[1], 300);
      EXPECT_EQ(firn[2], 200);
      EXPECT_EQ(firn[3], 100);
      EXPECT_EQ(c.firn_total, 600);
    }
  }
  // The initial firn: base 2500 m, 0.5 per m, at 2700 m: 100 per level.
  EXPECT_EQ(snow::initial_firn_level(2700, 2500, 0.5), 100);
  EXPECT_EQ(snow::initial_firn_level(2400, 2500, 0.5), 0);
}

}  // namespace
