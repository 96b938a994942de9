// A frozen wet column thawed from a warm surface, step by step with the
// column's heat step (freezing curve, apparent heat capacity, implicit and
// explicit schemes), against the one-phase Neumann solution (Carslaw and
// Jaeger 1959, sec. 11.2) and the Stefan approximation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "soil/heat_primitives.h"
#include "support/diag_capture.h"

namespace {

// lambda_N of the one-phase Neumann problem: lambda e^(lambda^2) erf(lambda)
// = St / sqrt(pi), by bisection.
double neumann_root(double stefan) {
  double lo = 1e-6, hi = 3;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    const double f = mid * std::exp(mid * mid) * std::erf(mid) - stefan / std::sqrt(M_PI);
    (f > 0 ? hi : lo) = mid;
  }
  return (lo + hi) / 2;
}

// Front depth after t seconds for conductivity k, heat capacity c,
// temperature rise dt and latent heat per volume lv.
double neumann_depth(double k, double c, double dt, double lv, double t) {
  return 2 * neumann_root(c * dt / lv) * std::sqrt(k / c * t);
}

TEST(ThawFront, ReferenceValues) {
  // theta 0.3, lambda 2, C 2.5e6, rho_w L 3.34e8, +10 C for 30 days.
  const double t = 30 * 86400.0, lv = 3.34e8 * 0.3;
  EXPECT_NEAR(neumann_depth(2, 2.5e6, 10, lv, t), 0.979, 0.002);
  EXPECT_NEAR(std::sqrt(2 * 2 * 10 * t / lv), 1.017, 0.001);
}

class ThawFrontColumn : public DiagCapture, public ::testing::TestWithParam<int> {};

TEST_P(ThawFrontColumn, ThawDepthFollowsTheNeumannFront) {
  const int method = GetParam();
  const int n = 75;  // 1.5 m of 2 cm layers
  const double theta = 0.3;
  const heat::heat_parameters p = [&] {
    heat::heat_parameters q;
    q.method = method;
    q.latent_heat = 334000;
    q.rho_water = 1000;
    return q;
  }();
  // Saturated thawed: lambda_s^0.7 lambda_w^0.3 = 2, C = dry + c_w rho_w theta = 2.5e6.
  const double lam_s = std::pow(2 / std::pow(p.lam_water, 0.3), 1 / 0.7);
  const double dry = 2.5e6 - p.c_water * p.rho_water * theta;
  std::vector<SoilRecord> soil(2);
  soil[0].init(0);
  soil[1].init(1);
  soil[1].parse_multiple_horizons(
      diag_,
      "1 silt { method = MultipleHorizons; layers = " + std::to_string(n) +
          "; thickness = 0.02; theta_sat = 0.3; theta_res = 0; alpha = 14.5; Par_n = 2.68; "
          "ksat = 1e-6; DryThermalConduct = " + std::to_string(lam_s) +
          "; DryDensity = 1000; DryHeatCapacity = " + std::to_string(dry / 1000) + " }",
      "MultipleHorizons");
  soil[0].layer_count = n;
  for (int l = 1; l <= n; ++l) soil[1].build_freezing_tables(l, 2.0);
  hydraulic_context ctx;
  ctx.soil_layers = n;
  ctx.soil_table = soil.data();
  const heat::heat_factors factors(soil.data(), 1, nullptr, p.lam_water);

  const std::size_t size = static_cast<std::size_t>(n + 2);
  std::vector<std::vector<double>> store(16, std::vector<double>(size, 0.0));
  auto view = [&](int k) { return column_view(store[static_cast<std::size_t>(k)].data(), 0); };
  soil_column col;
  col.thickness = view(0);
  col.theta = view(1);
  col.theta_res = view(2);
  col.geodetic_head = view(3);
  heat::heat_column h{view(4), view(5), view(6), view(7), view(8), view(9), view(10), view(11),
                      {view(12), view(13), view(14), view(15), view(15)}};
  std::vector<double> solution(size, 0.0), threshold(size, 0.0);
  h.system.solution = column_view(solution.data(), 0);
  for (int l = 1; l <= n; ++l) {
    col.thickness[l] = 0.02;
    col.theta[l] = theta;
    col.geodetic_head[l] = col.geodetic_head[l - 1] - 0.02;
    h.temperature[l] = -0.3;
    threshold[static_cast<std::size_t>(l)] = heat::freezing_threshold(soil[1], l, p.se_for_stat);
  }

  // The fixture's own thawed conductivity and heat capacity.
  heat::layer_properties(ctx, factors, p, 1, 0, col, h);
  const double frozen_liquid = h.liquid[1];
  EXPECT_LT(frozen_liquid, 0.05);
  std::vector<double> warm(size, 5.0);
  heat::heat_column thawed = h;
  thawed.temperature = column_view(warm.data(), 0);
  heat::layer_properties(ctx, factors, p, 1, 0, col, thawed);
  const double k = thawed.lambda[1], c = thawed.capacity[1];
  EXPECT_NEAR(k, 2.0, 1e-6);  // the entry holds six digits
  EXPECT_NEAR(c, 2.5e6, 1e-3);

  heat::heat_boundary b;
  b.air = 10;
  b.surface = 10;
  b.lower = -0.3;
  const double dt = method < 11 ? 60 : 600;
  const double days = 30;
  const int steps = static_cast<int>(days * 86400 / dt);
  for (int s = 0; s < steps; ++s) {
    heat::heat_step(ctx, factors, p, 1, 0, dt, b, col, h, {}, {});
  }
  const double depth =
      -heat::thaw_depth(n, h.temperature, column_view(threshold.data(), 0), col.geodetic_head,
                        b.lower);
  // Only the frozen share of the water takes latent heat.
  const double expected =
      neumann_depth(k, c, 10, p.rho_water * p.latent_heat * theta * (1 - frozen_liquid),
                    days * 86400);
  EXPECT_NEAR(depth, expected, 0.15 * expected) << "method " << method;
}

INSTANTIATE_TEST_SUITE_P(Schemes, ThawFrontColumn, ::testing::Values(10, 11));

}  // namespace
