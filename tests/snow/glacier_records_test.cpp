// Glacier records on small whole grids: building the list (and a glacier
// in two subbasins), and the yearly geometry, after which a shrinking and
// a growing glacier meet the volume-area relation with their bands keeping
// their heights; a new-glacier mark without a coded neighbour.
#include "snow/glacier_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "framework/memory_handling.h"
#include "support/diag_capture.h"

namespace {

constexpr double kNodata = -9999;
constexpr int kN = 8;

// An 8 x 8 basin of cells of 100 m (0.01 km²), one subbasin, a glacier
// (code 5) of 3 x 3 full cells in rows and columns 3..5, elevation falling
// towards the south.
struct GlacierBasin {
  GlacierBasin() {
    for (Matrix* m : {&g_, &code_, &g_old_, &code_old_, &mb_, &old_mb_, &firn_total_, &elevation_,
                      &subbasin_}) {
      *m = memory_.matrix(1, kN, 1, kN, kN);
    }
    firn_ = memory_.alloc_3d_matrix(1, kN, 1, kN, 2, kN);
    for (int r = 1; r <= kN; ++r) {
      for (int c = 1; c <= kN; ++c) {
        const bool glacier = r >= 3 && r <= 5 && c >= 3 && c <= 5;
        g_[r][c] = glacier ? 1.0 : 0.0;
        code_[r][c] = glacier ? 5.0 : kNodata;
        g_old_[r][c] = g_[r][c];
        code_old_[r][c] = code_[r][c];
        mb_[r][c] = 0;
        old_mb_[r][c] = 0;
        firn_total_[r][c] = glacier ? 0.0 : kNodata;
        elevation_[r][c] = 3000 - 10.0 * r;
        subbasin_[r][c] = 1;
      }
    }
    p_.va_scaling = 34;
    p_.va_exponent = 1.375;
    p_.elevation_bands = 2;
    p_.band0_extra_weight = 1;
    p_.firn_levels = 2;
  }
  snow::glacier_grids view() {
    snow::glacier_grids v;
    v.nrows = kN;
    v.ncols = kN;
    v.nodata = kNodata;
    v.cellsize = 100;
    v.g = g_.rows();
    v.code = code_.rows();
    v.g_old = g_old_.rows();
    v.code_old = code_old_.rows();
    v.mass_balance = mb_.rows();
    v.old_mass_balance = old_mb_.rows();
    v.firn = firn_.rows();
    v.firn_total = firn_total_.rows();
    v.firn_levels = 2;
    v.elevation = elevation_.rows();
    v.subbasin = subbasin_.rows();
    return v;
  }
  double glacier_area(int code) const {
    double a = 0;
    for (int r = 1; r <= kN; ++r) {
      for (int c = 1; c <= kN; ++c) {
        if (code_[r][c] == code && g_[r][c] > 0) a += g_[r][c] * 0.01;
      }
    }
    return a;
  }

  memory_handling memory_;
  Matrix g_, code_, g_old_, code_old_, mb_, old_mb_, firn_total_, elevation_, subbasin_;
  Matrix3D firn_;
  snow::glacier_parameters p_;
};

class GlacierGrids : public DiagCapture, public GlacierBasin, public ::testing::Test {};

TEST_F(GlacierGrids, ListFromTheCodesWithVolumesAndBands) {
  snow::glacier_list list(p_, diag_);
  const snow::glacier_grids v = view();
  list.build_glacier_list(v);
  list.set_up_volumes_and_bands(v);
  ASSERT_EQ(list.records().size(), 1u);
  const snow::glacier_record& r = list.records()[0];
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.cell_count, 9);
  EXPECT_NEAR(r.area, 0.09, 1e-12);
  EXPECT_NEAR(r.volume, 34 * std::pow(0.09, 1.375), 1e-12);
  EXPECT_EQ(r.lowest, 2950);
  EXPECT_EQ(r.highest, 2970);
  // The eight cells around the centre are boundary cells.
  EXPECT_EQ(r.registered, 8);
}

TEST_F(GlacierGrids, GlacierInTwoSubbasinsStops) {
  subbasin_[5][5] = 2;
  snow::glacier_list list(p_, diag_);
  const std::string text = expect_thrown(84, [&] { list.build_glacier_list(view()); });
  EXPECT_NE(text.find("glacier 5 is located in more than one subbasin"), std::string::npos);
  EXPECT_NE(text.find("whereas the cell in row 5 and col 5 belongs to subbasin 2"),
            std::string::npos);
}

// One yearly update with a uniform change of the mass balance (mm).
struct YearCase {
  const char* name;
  double balance;
};

TEST_F(GlacierGrids, ShrinkingAndGrowingGlaciersMeetTheVolumeAreaRelation) {
  for (const YearCase& k : {YearCase{"shrinking", -1000.0}, YearCase{"growing", 3000.0}}) {
    SCOPED_TRACE(k.name);
    GlacierBasin fresh;
    snow::glacier_list list(p_, diag_);
    const snow::glacier_grids v = fresh.view();
    list.build_glacier_list(v);
    list.set_up_volumes_and_bands(v);
    const double v0 = list.records()[0].reference_volume;
    for (int r = 3; r <= 5; ++r) {
      for (int c = 3; c <= 5; ++c) fresh.mb_[r][c] = k.balance;
    }
    list.update_glacier_geometry(v);
    const snow::glacier_record& rec = list.records()[0];
    // Nine cells of 0.01 km² change the volume by balance/0.85/1000 * 0.09.
    EXPECT_NEAR(rec.reference_volume, v0 + k.balance / 0.85 / 1000 * 0.09, 1e-12);
    EXPECT_NEAR(rec.reference_area, std::pow(rec.reference_volume / 34, 1 / 1.375), 1e-12);
    // The cells now hold the target area.
    EXPECT_NEAR(fresh.glacier_area(5), rec.reference_area, 1e-6);
    for (const snow::glacier_band& b : rec.bands) EXPECT_GT(b.upper - b.lower, 0);
    if (k.balance < 0) {
      EXPECT_LT(fresh.glacier_area(5), 0.09);
    } else {
      EXPECT_GT(fresh.glacier_area(5), 0.09);
    }
  }
}

TEST_F(GlacierGrids, NewGlacierMarkWithoutCodedNeighbourStartsANewGlacier) {
  snow::glacier_list list(p_, diag_);
  snow::glacier_grids v = view();
  v.new_fraction = 0.25;
  list.build_glacier_list(v);
  list.set_up_volumes_and_bands(v);
  // A cell far from glacier 5 was turned into new glacier by its snow.
  code_[8][8] = -1;
  g_[8][8] = 0.25;
  // And one next to glacier 5 takes its code.
  code_[6][4] = -1;
  g_[6][4] = 0.25;
  list.recount_glacier_cells(v, snow::glacier_list::kAll, true);
  EXPECT_EQ(code_[8][8], 6);
  EXPECT_EQ(code_[6][4], 5);
  ASSERT_EQ(list.records().size(), 2u);
  EXPECT_EQ(list.records()[1].code, 6);
  EXPECT_NEAR(list.records()[1].area, 0.0025, 1e-12);
  EXPECT_EQ(g_[8][8], 0.25);
}

// Glacier 5 coded 2147483647 leaves no code for a new glacier: the update
// ends naming the cell and the codes file.
TEST_F(GlacierGrids, NewGlacierBesideTheLargestCodeEndsTheUpdate) {
  for (int r = 3; r <= 5; ++r) {
    for (int c = 3; c <= 5; ++c) code_[r][c] = 2147483647.0;
  }
  snow::glacier_list list(p_, diag_);
  snow::glacier_grids v = view();
  v.code_file = "codes.asc";
  list.build_glacier_list(v);
  list.set_up_volumes_and_bands(v);
  code_[8][8] = -1;
  g_[8][8] = 0.25;
  const std::string text = expect_thrown(80, [&] { list.update_glacier_geometry(v); });
  EXPECT_NE(text.find("The cell at row 8 and col 8 of GlacierCodes (codes.asc) is -1, a new glacier, "
                      "but the highest glacier code is 2147483647"),
            std::string::npos)
      << text;
}

// The mass balance of the area a glacier lost goes to its remaining cells
// by their fractions: the glacier's balance is -100 mm; it loses cell (5,5)
// (code gone) and half of cell (5,4), -100 - 50 = -150 mm over 7.5 cells
// left, so every cell of the glacier gets -20 mm. A selection of another
// glacier changes nothing.
TEST_F(GlacierGrids, LostMassBalanceGoesToTheRemainingCells) {
  struct Case {
    const char* what;
    int selection;
    double kept_cell, lost_cell;
  } cases[] = {{"all glaciers", snow::glacier_list::kAll, -120, -100},
               {"glacier 5", 5, -120, -100},
               {"another glacier", 7, -100, -100}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    GlacierBasin b;
    snow::glacier_list list(p_, diag_);
    list.build_glacier_list(b.view());
    for (int r = 3; r <= 5; ++r) {
      for (int c = 3; c <= 5; ++c) b.mb_[r][c] = -100;
    }
    b.code_[5][5] = kNodata;
    b.g_[5][5] = 0;
    b.g_[5][4] = 0.5;
    list.redistribute_lost_mass_balance(b.view(), k.selection);
    EXPECT_NEAR(b.mb_[3][3], k.kept_cell, 1e-12);
    EXPECT_NEAR(b.mb_[5][4], k.kept_cell, 1e-12);
    EXPECT_EQ(b.mb_[5][5], k.lost_cell);
    EXPECT_EQ(b.mb_[1][1], 0);
  }
}

}  // namespace
