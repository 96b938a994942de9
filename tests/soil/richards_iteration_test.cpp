// The Richards iteration of one column against Gardner's (1958) steady
// infiltration onto a water table, hydrostatic equilibrium and the water
// balance of every water step.
#include "soil/richards_iteration.h"

#include <gtest/gtest.h>

#include <cmath>

#include "column_fixture.h"
#include "soil/surface_water.h"

namespace {

using column_test::ColumnFixture;

// Gardner's exponential soil: K = Ks exp(alpha h), alpha = 5 1/m, Ks = 1
// cm/h. The retention curve is linear in the suction (it does not enter the
// steady profile), so the tables interpolate the suction exactly and K only
// along chords 4 cm wide (relative error below 0.5 %).
constexpr double kAlpha = 5.0;
constexpr double kKs = 0.01 / 3600;
constexpr double kThetaS = 0.40, kSlope = 0.25, kSpacing = 0.04;

// Height above the table [m] at which Gardner's steady profile under the
// downward flux v has the pressure head h [m] (h = 0 at the table).
double gardner_height(double h, double v) {
  const double u = v / kKs;
  return -std::log((u - std::exp(kAlpha * h)) / (u - 1)) / kAlpha;
}

// Layers of 2 cm; the table lies at the middle of the last layer, which
// stays saturated and takes up whatever reaches it (a fixed-head boundary).
class GardnerColumn : public ::testing::Test, public ColumnFixture {
 public:
  static constexpr int kLayers = 52;
  static constexpr double kDz = 0.02;

  GardnerColumn() : ColumnFixture(kLayers, kDz) {
    SoilRecord& s = soil();
    for (int l = 0; l <= kLayers; ++l) {
      HydraulicTable& t = s.hydraulic[l];
      t.suction_points[0] = t.suction_points[1] = 0;
      t.theta_at_suction[0] = t.theta_points[0] = kThetaS;
      t.conductivity_points[0] = 1;
      for (int i = 1; i <= HydraulicTable::kLast; ++i) {
        const double psi = (i - 1) * kSpacing;
        t.suction_points[i] = psi;
        t.theta_at_suction[i] = t.theta_points[i] = kThetaS - kSlope * psi;
        t.conductivity_points[i] = std::exp(-kAlpha * psi);
      }
      s.ksat[l] = kKs;
      s.theta_sat[l] = kThetaS;
      s.theta_res[l] = t.theta_points[HydraulicTable::kLast];
    }
    for (int l = 1; l <= kLayers; ++l) {
      col.theta_sat[l] = kThetaS;
      col.theta_res[l] = s.theta_res[l];
    }
    col.theta_sat[kLayers] = 1.0;  // the boundary layer never over-runs
    table_ = (col.geodetic_head[kLayers - 1] + col.geodetic_head[kLayers]) / 2;
    gw_distance.value = table_;
    step.dt = 600;
    // Start in hydrostatic equilibrium.
    for (int l = 1; l <= kLayers; ++l) col.theta[l] = s.theta_from_suction(l, height(l));
  }
  double height(int l) const {
    return (col.geodetic_head[l - 1] + col.geodetic_head[l]) / 2 - table_;
  }
  double pressure_head(int l) { return -soil().suction_from_theta(l, col.theta[l]); }

  // One water step under the input rate v; returns the balance residual of
  // the column [m] and keeps the boundary layer at saturation afterwards.
  double water_step(double v, richards_result* result = nullptr) {
    hydraulics::layer_flux_inputs in;
    in.top_flux = v;
    river_totals river;
    const double before = column_storage_mm(col, 1, kLayers);
    const richards_result r = run_richards_iteration(ctx, cell, step, in, settings, col, river);
    if (result != nullptr) *result = r;
    double lateral = 0;
    for (int l = 1; l <= kLayers; ++l) lateral += col.interflow[l];
    const double after = column_storage_mm(col, 1, kLayers);
    const double residual = (-col.q_down[0] - lateral) * step.dt - (after - before) / 1000;
    col.theta[kLayers] = kThetaS;
    return residual;
  }

  double table_ = 0;
  richards_settings settings;
};

TEST_F(GardnerColumn, SteadyInfiltrationMatchesGardnersProfile) {
  struct Case {
    double flux_cm_h;
    double height_cm;
    double head_cm;  // Gardner's steady head
  } cases[] = {{0.5, 10, -4.381}, {0.5, 50, -12.285}, {0.5, 100, -13.729}, {0.1, 100, -44.874}};
  for (double flux : {0.5, 0.1}) {
    const double v = flux * 0.01 / 3600;
    for (int s = 0; s < 3000; ++s) water_step(v);
    for (const Case& c : cases) {
      if (c.flux_cm_h != flux) continue;
      const int l = kLayers - static_cast<int>(std::lround(c.height_cm / 2));
      ASSERT_NEAR(height(l), c.height_cm / 100, 1e-9);
      // The published head, and the closed form at this layer's height.
      EXPECT_NEAR(gardner_height(c.head_cm / 100, v), c.height_cm / 100, 1e-3);
      // Within a quarter of the layer thickness in head.
      EXPECT_NEAR(pressure_head(l), c.head_cm / 100, kDz / 4)
          << "q " << flux << " cm/h at " << c.height_cm << " cm";
    }
    // Steady: on average over the boundaries the profile carries the flux
    // (single boundaries scatter within the iteration's tolerance).
    double mean = 0;
    for (int l = 0; l < kLayers - 1; ++l) mean += col.q_down[l] / (kLayers - 1);
    EXPECT_NEAR(mean, -v, 0.02 * v);
  }
}

// With a tight tolerance the iteration noise stays far below the table's
// interpolation level, which is what the contents may move by.
TEST_F(GardnerColumn, HydrostaticEquilibriumIsKept) {
  settings.max_error = 1e-10;
  settings.max_iterations = 1000;
  std::vector<double> start(col.theta.zero() + 1, col.theta.zero() + kLayers + 1);
  for (int s = 0; s < 48; ++s) {
    richards_result r;
    water_step(0.0, &r);
    EXPECT_TRUE(r.converged);
  }
  for (int l = 1; l < kLayers; ++l) EXPECT_NEAR(col.theta[l], start[l - 1], 1e-7) << l;
  for (int l = 0; l < kLayers; ++l) EXPECT_NEAR(col.q_down[l], 0.0, 1e-6 * kKs) << l;
}

TEST_F(GardnerColumn, EveryWaterStepClosesItsBalance) {
  // A wetting front under heavy input: fluxes are limited and the iteration
  // works hard, yet every step conserves the water it moved.
  for (int s = 0; s < 200; ++s) {
    const double v = s < 100 ? 2 * kKs : 0.0;
    EXPECT_NEAR(water_step(v), 0.0, 1e-12) << "step " << s;
  }
}

}  // namespace
