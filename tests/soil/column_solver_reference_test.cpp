// The whole column solver (every stage of the water step, the table and the
// baseflow law included) against two analytic references on 2 m columns of
// 2 cm layers: a column in hydrostatic equilibrium with its water table
// stays there, and steady infiltration onto a table that the baseflow law
// holds in place takes Gardner's (1958) profile.
#include "soil/column_solver.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <vector>

#include "column_fixture.h"
#include "framework/diag_stream.h"
#include "parameters/landuse_record.h"
#include "support/solver_grids.h"

namespace {

constexpr int kLayers = 100;
constexpr double kDz = 0.02;
constexpr int kCols = 2;
constexpr double kSurface = 100.0;

// Gardner's exponential soil: K = Ks exp(alpha h), alpha = 5 1/m, Ks = 1
// cm/h, with the retention curve of the same exponential form,
// theta = theta_r + (theta_s - theta_r) exp(alpha h), so that the relative
// conductivity equals the effective saturation (the usual pairing of the
// analytic Gardner soil). Tabulated every 6 cm of suction up to 1.74 m:
// K along theta is then linear and exact, the suction of a content within
// 2.5 mm.
//
// The retention curve does not enter the steady profile, but it does enter
// the model: the layer that holds the table is saturated below the table and
// at field capacity above it, and its conductivity is read from its bulk
// content through the retention curve. With this pairing a layer filled to a
// share s above field capacity conducts at s Ks. A curve that keeps much
// water at high suction (linear in the suction, say) reads a half-filled
// table layer as dry (0.9 m suction, 1 % of Ks); the boundary above it then
// passes a fraction of the input, water perches above the table and the
// baseflow drains the table down the column.
constexpr double kAlpha = 5.0;
constexpr double kKs = 0.01 / 3600;
constexpr double kThetaS = 0.40, kThetaR = 0.05, kSpacing = 0.06;

// Gardner's steady pressure head [m] at height y [m] above the table under a
// downward flux v [m/s]: exp(alpha h) = u - (u - 1) exp(-alpha y), u = v/Ks.
double gardner_head(double y, double v) {
  const double u = v / kKs;
  return std::log(u - (u - 1) * std::exp(-kAlpha * y)) / kAlpha;
}

struct grid2d {
  std::vector<double> data;
  std::vector<double*> rows;
  explicit grid2d(double value) : data(2 * (kCols + 1), value) {
    rows = {data.data(), data.data() + kCols + 1};
  }
  double** grid() { return rows.data(); }
  double& at(int c) { return rows[1][c]; }
};
struct stack3d {
  std::vector<double> data;
  std::vector<double*> cells;
  std::vector<double**> rows;
  stack3d() : data(2 * (kCols + 1) * (kLayers + 1), 0.0) {
    for (int i = 0; i < 2 * (kCols + 1); ++i) cells.push_back(data.data() + i * (kLayers + 1));
    rows = {cells.data(), cells.data() + kCols + 1};
  }
  double*** stack() { return rows.data(); }
  double* at(int c) { return rows[1][c]; }
};

// One row of two cells, each its own subbasin, without evapotranspiration:
// hourly model steps of one sub-step, the input and the baseflow factor per
// cell, kelsqlat 0.5 m.
class ReferenceColumns : public ::testing::Test, public column_test::ColumnFixture {
 public:
  static constexpr double kKelsqlat = 0.5;

  ReferenceColumns()
      : ColumnFixture(kLayers, kDz), zone(1), regions(0), soil_types(1), input(0), landuse(1),
        root(0.5), cover(0), pot0(0), pot1(0), real0(0), real1(0), pot_evap(0), real_evap(0),
        gw_level(0), theta_gw(0), gw_distance(0), baseflow(0), directflow(0), interflow(0),
        recharge(0), percolation(0), uprise(0), excess(0), infiltration(0), sb1(0), sb2(0),
        suction(0), root_grid(0) {
    SoilRecord& s = soil();
    for (int l = 0; l <= kLayers; ++l) {
      HydraulicTable& t = s.hydraulic[l];
      t.suction_points[0] = t.suction_points[1] = 0;
      t.theta_at_suction[0] = t.theta_points[0] = kThetaS;
      t.conductivity_points[0] = 1;
      for (int i = 1; i <= HydraulicTable::kLast; ++i) {
        const double psi = (i - 1) * kSpacing;
        t.suction_points[i] = psi;
        t.theta_at_suction[i] = t.theta_points[i] =
            kThetaR + (kThetaS - kThetaR) * std::exp(-kAlpha * psi);
        t.conductivity_points[i] = std::exp(-kAlpha * psi);
      }
      s.ksat[l] = kKs;
      s.theta_sat[l] = kThetaS;
      s.theta_res[l] = t.theta_points[HydraulicTable::kLast];
    }
    soil_[0].code = 1;
    zone.at(2) = 2;
    landuse_.resize(2);
    landuse_[0].code = 1;
    landuse_[1].RootDist = 1;
    landuse_[1].HReduDry = 3.45;
    landuse_[1].TReduWet = 0.95;
    landuse_[1].LimitReduWet = 0.5;

    in.ctx = ctx;
    solver_grids::wire(in, *this);
    in.ctx.infiltration_saturation = nullptr;
    column_solver::column_settings& st = in.settings;
    st.method = 2;
    st.step_seconds = 3600;
    st.substeps = 1;
    st.landuse_layers = 1;
    st.landuse_table = landuse_.data();
    st.landuse_count = 1;
    st.kelsqlat_reciprocal = kelsqlat_reciprocal_.data();
    st.baseflow_factor = baseflow_factor_.data();
    st.snow_runoff_fraction = snow_fraction_.data();
    st.subbasin_of_code = ranks_.data();
    st.highest_code = 2;
    st.first_row = 1;
    st.last_row = 1;
    st.ncols = kCols;
  }

  double mid(int l) const { return kSurface - (l - 0.5) * kDz; }

  // Cell c with a table at the given depth below the surface, which lies
  // inside a layer: the contents above it at the suction of their height
  // above the table (hydrostatic; with a flux v > 0 at Gardner's head for
  // that flux), the layers below saturated, the table's layer at the
  // content whose groundwater head is the table.
  void hydrostatic(int c, double depth, double v = 0) {
    const double table = kSurface - depth;
    const int g = static_cast<int>(std::ceil(depth / kDz));
    double* zc = z.at(c);
    double* t = theta.at(c);
    zc[0] = kSurface;
    for (int l = 1; l <= kLayers; ++l) zc[l] = zc[l - 1] - kDz;
    const double fc = soil().theta_from_suction(g, 3.45);
    for (int l = 1; l <= kLayers; ++l) {
      if (l < g) t[l] = soil().theta_from_suction(l, v == 0 ? mid(l) - table : -gardner_head(mid(l) - table, v));
      if (l > g) t[l] = kThetaS;
      heads.at(c)[l] = l < g ? table : mid(l);
    }
    t[g] = fc + (table - zc[g]) / kDz * (kThetaS - fc);
    heads.at(c)[g] = table;
    gw_level.at(c) = g;
    theta_gw.at(c) = t[g];
    gw_distance.at(c) = -depth;
  }

  // One thread: the grid is a single row, and thousands of parallel loops
  // over it would spend their time waking idle threads.
  void run_steps(int steps) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    for (int s = 0; s < steps; ++s) {
      real0.at(1) = real0.at(2) = real1.at(1) = real1.at(2) = 0;
      real_evap.at(1) = real_evap.at(2) = 0;
      column_solver::solve_columns(in, diag_);
    }
    omp_set_num_threads(before);
  }

  double pressure_head(int c, int l) { return -soil().suction_from_theta(l, theta.at(c)[l]); }
  double table(int c) { return kSurface + gw_distance.at(c); }

  column_solver::column_inputs in;
  std::vector<LanduseRecord> landuse_;
  std::vector<double> kelsqlat_reciprocal_{0, 1 / kKelsqlat, 1 / kKelsqlat};
  std::vector<double> baseflow_factor_{0, 0, 0};
  std::vector<double> snow_fraction_{0, 0, 0};
  std::vector<int> ranks_{0, 1, 2};
  grid2d zone, regions, soil_types, input, landuse, root, cover, pot0, pot1, real0, real1,
      pot_evap, real_evap, gw_level, theta_gw, gw_distance, baseflow, directflow, interflow,
      recharge, percolation, uprise, excess, infiltration, sb1, sb2, suction, root_grid;
  stack3d theta, heads, z, q;
};

// Without input, evapotranspiration and baseflow, a column in equilibrium
// with its table (1.49 m and 0.51 m deep) keeps its contents and its table
// for two days, with fluxes far below the conductivity (a wrong sign of
// gravity or suction would move water at a good part of Ks). What moves is
// the table layer's linear head law against the retention curve: contents
// by less than 0.1 % of saturation, the table by less than 0.1 mm.
TEST_F(ReferenceColumns, HydrostaticColumnStaysInEquilibrium) {
  in.settings.richards.max_error = 1e-10;
  in.settings.richards.max_iterations = 1000;
  hydrostatic(1, 1.49);
  hydrostatic(2, 0.51);
  const std::vector<double> start = theta.data;
  run_steps(48);
  for (int c = 1; c <= kCols; ++c) {
    SCOPED_TRACE(c);
    EXPECT_NEAR(gw_distance.at(c), c == 1 ? -1.49 : -0.51, 1e-4);
    for (int l = 1; l <= kLayers; ++l) {
      const std::size_t i = static_cast<std::size_t>((kCols + 1 + c) * (kLayers + 1) + l);
      EXPECT_NEAR(theta.data[i], start[i], 4e-4) << "layer " << l;
      EXPECT_NEAR(q.at(c)[l], 0.0, 1e-3 * kKs) << "layer " << l;
    }
    EXPECT_NEAR(recharge.at(c), 0.0, 1e-3);
    EXPECT_NEAR(directflow.at(c), 0.0, 1e-12);
  }
}

// Constant input of 0.5 and 0.1 cm/h onto a column in hydrostatic
// equilibrium with a table 1.49 m deep (no flux), where the baseflow factor
// B puts the equilibrium B exp(d / kelsqlat) = input. After 1500 hours the
// column is steady: baseflow carries the input, the table is back at that depth and
// the pressure head above it follows Gardner's profile within half a layer
// thickness (the profile's slope is at most 1; the errors seen are 2 and
// 4 mm, from the suction table and the flux between 2 cm layers).
//
// Four sub-steps an hour: the baseflow of a water step is taken from the
// table layer before the iteration refills it, and an hourly step at
// 5 mm/h takes 5 mm of the 7 mm that a 2 cm layer holds above field
// capacity; the table then swings by a few centimetres from step to step
// instead of settling. At 1.25 mm a step it settles.
TEST_F(ReferenceColumns, SteadyInfiltrationTakesGardnersProfile) {
  // The closed form gives the published heads.
  struct published {
    double flux_cm_h, height_cm, head_cm;
  };
  for (const published& p : {published{0.5, 10, -4.381}, published{0.5, 50, -12.285},
                             published{0.5, 100, -13.729}, published{0.1, 100, -44.874}}) {
    EXPECT_NEAR(gardner_head(p.height_cm / 100, p.flux_cm_h / 360000), p.head_cm / 100, 5e-6);
  }

  constexpr int kSubsteps = 4;
  in.settings.substeps = kSubsteps;
  const double flux_mm_h[] = {0, 5, 1};
  const double depth = 1.49;
  for (int c = 1; c <= kCols; ++c) {
    hydrostatic(c, depth);
    input.at(c) = flux_mm_h[c];
    baseflow_factor_[static_cast<std::size_t>(c)] = flux_mm_h[c] * std::exp(depth / kKelsqlat);
  }
  // The table first falls (the baseflow starts at once, the input reaches
  // the table later) and then settles where the baseflow law balances it.
  run_steps(1500 * kSubsteps);
  for (int c = 1; c <= kCols; ++c) {
    const double v = flux_mm_h[c] / 1000 / 3600;
    SCOPED_TRACE(testing::Message() << flux_mm_h[c] << " mm/h");
    // Steady: baseflow [mm per sub-step] and recharge carry the input.
    EXPECT_NEAR(baseflow.at(c) * kSubsteps, flux_mm_h[c], 0.005 * flux_mm_h[c]);
    EXPECT_NEAR(recharge.at(c) * kSubsteps, flux_mm_h[c], 0.005 * flux_mm_h[c]);
    EXPECT_NEAR(directflow.at(c), 0.0, 1e-12);
    EXPECT_NEAR(gw_distance.at(c), -depth, 1e-3);
    int compared = 0;
    for (int l = 1; mid(l) > table(c); ++l) {
      const double y = mid(l) - table(c);
      if (y < 0.1 || y > 1.0) continue;
      EXPECT_NEAR(pressure_head(c, l), gardner_head(y, v), kDz / 2) << "height " << y;
      ++compared;
    }
    EXPECT_GT(compared, 40);
  }
}

}  // namespace
