// Heat transfer primitives of one column against independent references:
// Johansen's geometric-mean conductivity, a dense LU solution of the
// implicit system, the periodic surface temperature of a half-space
// (Carslaw and Jaeger 1959, sec. 2.6) and the one-phase Neumann thaw front.
#include "soil/heat_primitives.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "support/diag_capture.h"

namespace {

using heat::kNodata;

// Column arrays of heat (positions -m..n).
struct heat_arrays {
  heat_arrays(int n, int m) : n_(n), m_(m) {
    for (auto* v : {&thickness_, &theta_, &theta_res_, &t_, &liq_, &slope_, &lam_, &cap_, &q_,
                    &dt_, &before_, &lo_, &di_, &up_, &rhs_, &sol_, &flux_, &exch_}) {
      v->assign(static_cast<std::size_t>(n + m + 2), 0.0);
    }
    col.thickness = view(thickness_);
    col.theta = view(theta_);
    col.theta_res = view(theta_res_);
    h.temperature = view(t_);
    h.liquid = view(liq_);
    h.slope = view(slope_);
    h.lambda = view(lam_);
    h.capacity = view(cap_);
    h.q_heat = view(q_);
    h.change = view(dt_);
    h.before = view(before_);
    h.system = {view(lo_), view(di_), view(up_), view(rhs_), view(sol_)};
    water_flux = view(flux_);
    exchange = view(exch_);
  }
  column_view view(std::vector<double>& v) { return column_view(v.data(), m_); }

  int n_, m_;
  std::vector<double> thickness_, theta_, theta_res_, t_, liq_, slope_, lam_, cap_, q_, dt_,
      before_, lo_, di_, up_, rhs_, sol_, flux_, exch_;
  soil_column col;
  heat::heat_column h;
  column_view water_flux, exchange;
};

// A soil table with one type (entry 1) from a keyed entry.
struct soil_table : DiagCapture {
  explicit soil_table(const std::string& body, double freezing_factor = 0) {
    records.resize(2);
    records[0].init(0);
    records[1].init(1);
    records[1].parse_multiple_horizons(diag_, "1 test { method = MultipleHorizons; " + body + " }",
                                       "MultipleHorizons");
    records[0].layer_count = records[1].layer_count;
    if (freezing_factor != 0) {
      for (int l = 1; l <= records[1].layer_count; ++l) {
        records[1].build_freezing_tables(l, freezing_factor);
      }
    }
    ctx.soil_layers = records[1].layer_count;
    ctx.soil_table = records.data();
  }
  std::vector<SoilRecord> records;
  hydraulic_context ctx;
};

// ---- Conductivity ----

TEST(HeatConductivity, JohansenGeometricMeanAndItsBranches) {
  // Saturated: lambda_s^(1-phi) lambda_w^phi = 3^0.6 0.5562^0.4 = 1.5289.
  soil_table t(
      "layers = 1; thickness = 0.1; theta_sat = 0.4; theta_res = 0.05; alpha = 3; Par_n = 1.5; "
      "ksat = 1e-6; DryThermalConduct = 3");
  const heat::heat_factors factors(t.records.data(), 1, nullptr, 0.5562);
  heat_arrays a(1, 0);
  struct entry {
    double theta, liquid, expected;
  };
  const double ice_at_98 = std::pow(3, 0.6) * std::pow(0.5562, 0.4 * 0.98) * std::pow(2.33, 0.4 * 0.02);
  const double g = 0.6 + 0.2;  // half saturated: solid plus water share
  const double unsat = g * std::pow(3, 0.6 / g) * std::pow(0.5562, 0.2 / g) + 0.0262 * 0.2;
  for (const entry& e : {entry{0.4, 1.0, 1.5289}, entry{0.4, 0.99, 1.5289},
                         entry{0.4, 0.98, ice_at_98}, entry{0.2, 1.0, unsat}}) {
    a.col.theta[1] = e.theta;
    a.h.liquid[1] = e.liquid;
    heat::thermal_conductivity(t.ctx, factors, 1, 0, a.h.lambda, a.h.liquid, a.col.theta, 0.5562,
                               2.33);
    EXPECT_NEAR(a.h.lambda[1], e.expected, 1e-4) << "theta " << e.theta << " liquid " << e.liquid;
  }
  // Ice conducts better than water: below 0.99 the value rises.
  EXPECT_GT(ice_at_98, 1.5289);
}

TEST(HeatConductivity, DryRecordWithoutSolidGetsItsDryConductivityAndSnowAboveTopIsNodata) {
  soil_table t(
      "layers = 1; thickness = 0.1; theta_sat = 1; theta_res = 0; alpha = 3; Par_n = 1.5; "
      "ksat = 1e-6; DryThermalConduct = 0.07");
  // One snow layer above the soil, not computed (top index 0).
  soil_table snow(
      "layers = 2; thickness = 0.1; theta_sat = 0.9; theta_res = 0.01; alpha = 3; Par_n = 1.5; "
      "ksat = 1e-4; DryThermalConduct = 0.3");
  t.ctx.snow_layers = 2;
  t.ctx.snow_record = &snow.records[1];
  const heat::heat_factors factors(t.records.data(), 1, t.ctx.snow_record, 0.5562);
  heat_arrays a(1, 2);
  a.col.theta[1] = 0;
  a.h.liquid[1] = 1;
  heat::thermal_conductivity(t.ctx, factors, 1, 0, a.h.lambda, a.h.liquid, a.col.theta, 0.5562,
                             2.33);
  EXPECT_DOUBLE_EQ(a.h.lambda[1], 0.07);
  EXPECT_EQ(a.h.lambda[-1], kNodata);
  EXPECT_EQ(a.h.lambda[0], kNodata);
}

TEST(HeatConductivity, MemoGivesTheBitsOfAFreshComputationThroughEveryChange) {
  // Two soil types that differ in their solid conductivity only, under two
  // snow layers; the memo lives across the calls as the solver's thread
  // work space does.
  DiagCapture diag;
  std::vector<SoilRecord> records(3), snow(2);
  const std::string layers =
      "layers = 3; thickness = 0.1; theta_sat = 0.4; theta_res = 0.05; alpha = 3; Par_n = 1.5; "
      "ksat = 1e-6; DryThermalConduct = ";
  records[0].init(0);
  for (int t = 1; t <= 2; ++t) {
    records[static_cast<std::size_t>(t)].init(t);
    records[static_cast<std::size_t>(t)].parse_multiple_horizons(
        diag.diag_,
        std::to_string(t) + " s { method = MultipleHorizons; " + layers + (t == 1 ? "3" : "2") +
            "; }",
        "MultipleHorizons");
  }
  snow[1].init(1);
  snow[1].parse_multiple_horizons(
      diag.diag_,
      "1 snow { method = MultipleHorizons; layers = 2; thickness = 0.1; theta_sat = 0.9; "
      "theta_res = 0.01; alpha = 30; Par_n = 7; ksat = 1e-4; DryThermalConduct = 0.3; }",
      "MultipleHorizons");
  hydraulic_context ctx;
  ctx.soil_layers = 3;
  ctx.snow_layers = 2;
  ctx.soil_table = records.data();
  ctx.snow_record = &snow[1];
  const heat::heat_factors factors(records.data(), 2, &snow[1], 0.5562);
  heat_arrays a(3, 2), fresh(3, 2), memo_arrays(3, 2);
  heat::conductivity_memo memo;
  memo.theta = memo_arrays.h.lambda;
  memo.liquid = memo_arrays.h.slope;
  memo.lambda = memo_arrays.h.capacity;
  memo.solid_part = memo_arrays.h.q_heat;

  struct call {
    const char* what;
    int soil_type, above_first;
    double theta_snow, liquid_snow, theta_top, liquid_top, theta_deep;
  };
  const call calls[] = {
      {"first call", 1, -2, 0.3, 0.6, 0.2, 0.97, 0.4},
      {"nothing changed", 1, -2, 0.3, 0.6, 0.2, 0.97, 0.4},
      {"liquid of the unsaturated layers changed", 1, -2, 0.3, 0.8, 0.2, 0.99, 0.4},
      {"content changed", 1, -2, 0.35, 0.8, 0.25, 0.99, 0.395},
      {"other soil type, same content", 2, -2, 0.35, 0.8, 0.25, 0.99, 0.395},
      {"back to the first type", 1, -2, 0.35, 0.8, 0.25, 0.99, 0.395},
      {"top snow layer melted out", 1, -1, 0.35, 0.7, 0.25, 0.99, 0.395},
      {"snow back on", 1, -2, 0.35, 0.7, 0.25, 0.99, 0.395},
  };
  for (const call& c : calls) {
    for (heat_arrays* x : {&a, &fresh}) {
      for (int i = -1; i <= 0; ++i) {
        x->col.theta[i] = c.theta_snow + 0.01 * i;
        x->h.liquid[i] = c.liquid_snow;
      }
      x->col.theta[1] = c.theta_top;
      x->h.liquid[1] = c.liquid_top;
      for (int i = 2; i <= 3; ++i) {
        x->col.theta[i] = c.theta_deep;
        x->h.liquid[i] = 1;
      }
    }
    heat::thermal_conductivity(ctx, factors, c.soil_type, c.above_first, a.h.lambda, a.h.liquid,
                               a.col.theta, 0.5562, 2.33, &memo);
    heat::thermal_conductivity(ctx, factors, c.soil_type, c.above_first, fresh.h.lambda,
                               fresh.h.liquid, fresh.col.theta, 0.5562, 2.33);
    for (int i = -1; i <= 3; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a.h.lambda[i]),
                std::bit_cast<std::uint64_t>(fresh.h.lambda[i]))
          << c.what << ", position " << i;
    }
  }
}

TEST(HeatLatentHeat, ZeroWhereContentDoesNotExceedTheMinimum) {
  heat_arrays a(3, 0);
  const double theta[] = {0, 0.05, 0.1, 0.3};
  for (int i = 1; i <= 3; ++i) {
    a.col.theta[i] = theta[i];
    a.col.theta_res[i] = 0.1;
    a.h.slope[i] = 0.5;
  }
  heat::latent_heat(0, 3, a.col.theta, a.col.theta_res, a.h.slope, 334000, 1000);
  EXPECT_EQ(a.h.slope[1], 0);
  EXPECT_EQ(a.h.slope[2], 0);
  EXPECT_NEAR(a.h.slope[3], 334000 * 1000 * 0.2 * 0.5, 1e-3);
}

// ---- Explicit scheme ----

TEST(HeatExplicit, SurfaceBoundaryUsesNFactorTimesSurfaceOrAirTemperature) {
  heat_arrays a(2, 0);
  for (int i = 1; i <= 2; ++i) {
    a.col.thickness[i] = 0.1;
    a.h.lambda[i] = 1;
    a.h.temperature[i] = 0;
  }
  struct entry {
    double surface, expected_top;
  };
  // n_f 0.5, air 4: a surface temperature of 10 counts as 5, none as 2.
  for (const entry& e : {entry{10, 5}, entry{kNodata, 2}}) {
    heat::heat_flux(0, 2, a.h.q_heat, a.h.lambda, a.col.thickness, a.h.temperature, 0, 4, 0.5,
                    e.surface);
    EXPECT_NEAR(a.h.q_heat[0], -2 * 1 / 0.1 * e.expected_top, 1e-12);
  }
}

TEST(HeatExplicit, TopLayerChangeIsTheChangeOfTheWholeColumnComputation) {
  struct entry {
    int n, above_first;
    double surface;
  };
  // Snow on the soil, bare soil, a single layer (the bottom flux is the
  // top layer's lower flux).
  for (const entry& e : {entry{6, -2, -3}, entry{6, 0, kNodata}, entry{1, 0, 4}}) {
    heat_arrays a(e.n, 2);
    for (int i = -1; i <= e.n; ++i) {
      a.col.thickness[i] = 0.08 + 0.01 * (i + 2);
      a.h.lambda[i] = 0.4 + 0.1 * (i + 2);
      a.h.capacity[i] = 1e6 + 1e5 * (i + 2);
      a.h.temperature[i] = -1.5 + 0.6 * i;
    }
    heat::heat_flux(e.above_first, e.n, a.h.q_heat, a.h.lambda, a.col.thickness,
                    a.h.temperature, 2, -7, 0.8, e.surface);
    heat::temperature_change(e.above_first, e.n, a.h.change, a.h.q_heat, a.h.capacity,
                             a.col.thickness, 3600);
    const double top = heat::top_layer_change(e.above_first, e.n, a.h.lambda, a.h.capacity,
                                              a.col.thickness, a.h.temperature, 2, -7, 0.8,
                                              e.surface, 3600);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(top),
              std::bit_cast<std::uint64_t>(a.h.change[e.above_first + 1]))
        << e.n << " layers, top " << e.above_first;
  }
}

TEST(HeatExplicit, LimitsKeepEachLayerWithinTheTemperaturesHeatFlowsInFrom) {
  // Layer 1 between a surface at 10 and layer 2 at 2, the change overshoots.
  struct entry {
    double q_up, q_down, change, expected;
  };
  const double before = 5, upper = 10, lower = 2;
  for (const entry& e : {
           entry{1, 1, -10, -5},    // heat from below: at most l
           entry{1, 1, 10, lower},  // ... and not above it
           entry{1, -1, -10, 2},    // heat leaves both ways: not below min(l, u)
           entry{-1, -1, 10, upper},  // heat from above: at most u
           entry{-1, 1, 10, upper},   // from both sides: at most max(l, u)
       }) {
    heat_arrays a(2, 0);
    a.h.temperature[1] = before;
    a.h.before[1] = before;
    a.h.before[2] = lower;
    a.h.temperature[2] = lower;
    a.h.change[1] = e.change;
    a.h.q_heat[0] = e.q_up;
    a.h.q_heat[1] = e.q_down;
    a.h.q_heat[2] = e.q_down;
    heat::limit_temperature(0, 1, a.h.temperature, a.h.before, a.h.change, a.h.q_heat, lower, 0,
                            upper, true);
    EXPECT_DOUBLE_EQ(a.h.temperature[1], e.expected) << e.q_up << " " << e.q_down << " " << e.change;
    // With the switch off only the change is added.
    a.h.temperature[1] = before;
    heat::limit_temperature(0, 1, a.h.temperature, a.h.before, a.h.change, a.h.q_heat, lower, 0,
                            upper, false);
    EXPECT_DOUBLE_EQ(a.h.temperature[1], before + e.change);
  }
}

// ---- Implicit scheme ----

// Fills a column of n layers with uneven thicknesses, conductivities,
// capacities and temperatures, and downward water flow.
void fill_uneven(heat_arrays& a, int n) {
  for (int i = 1; i <= n; ++i) {
    a.col.thickness[i] = 0.05 + 0.01 * (i % 4);
    a.h.lambda[i] = 0.8 + 0.1 * (i % 3);
    a.h.capacity[i] = 1.5e6 + 2e5 * (i % 5);
    a.h.temperature[i] = 5 - 0.7 * i + ((i % 2) != 0 ? 0.3 : 0);
    a.water_flux[i] = (i % 3 == 0 ? 2e-7 : -3e-7);
    a.exchange[i] = (i % 4 == 0 ? 1e-7 : 0);
  }
  a.water_flux[0] = -5e-7;
}

// Gaussian elimination with partial pivoting on the dense matrix.
std::vector<double> dense_solve(std::vector<std::vector<double>> m, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    for (std::size_t i = k + 1; i < n; ++i) {
      if (std::fabs(m[i][k]) > std::fabs(m[p][k])) p = i;
    }
    std::swap(m[k], m[p]);
    std::swap(b[k], b[p]);
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = m[i][k] / m[k][k];
      for (std::size_t j = k; j < n; ++j) m[i][j] -= f * m[k][j];
      b[i] -= f * b[k];
    }
  }
  std::vector<double> x(n);
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t j = i + 1; j < n; ++j) s -= m[i][j] * x[j];
    x[i] = s / m[i][i];
  }
  return x;
}

TEST(HeatImplicit, ThomasSolutionEqualsDenseLu) {
  const int n = 12;
  for (int method : {11, 12}) {
    heat_arrays a(n, 0);
    fill_uneven(a, n);
    heat::implicit_inputs in;
    in.method = method;
    in.dt = 900;
    in.n_factor = 0.8;
    in.surface = 7;
    in.lower = -1;
    in.water_temperature = 3;
    heat::build_heat_system(0, n, in, a.h.lambda, a.h.capacity, a.col.thickness, a.h.temperature,
                            a.exchange, a.water_flux, a.h.system);
    std::vector<std::vector<double>> dense(n, std::vector<double>(n, 0.0));
    std::vector<double> rhs(n);
    for (int j = 1; j <= n; ++j) {
      const std::size_t r = static_cast<std::size_t>(j - 1);
      if (j > 1) dense[r][r - 1] = a.h.system.lower[j];
      dense[r][r] = a.h.system.diagonal[j];
      if (j < n) dense[r][r + 1] = a.h.system.upper[j];
      rhs[r] = a.h.system.rhs[j];
    }
    const std::vector<double> expected = dense_solve(dense, rhs);
    heat::solve_tridiagonal(1, n, a.h.system);
    for (int j = 1; j <= n; ++j) {
      EXPECT_NEAR(a.h.system.solution[j], expected[static_cast<std::size_t>(j - 1)], 1e-10)
          << "method " << method << " layer " << j;
    }
  }
}

TEST(HeatImplicit, SinglePassSolveGivesTheBitsOfBuildingThenSolving) {
  const int n = 9;
  struct entry {
    int method, above_first;
    bool lower_heat_flux;
  };
  for (const entry& e : {entry{11, 0, false}, entry{12, 0, false}, entry{12, -2, true},
                         entry{11, 8, false}}) {
    heat_arrays split(n, 2), single(n, 2);
    fill_uneven(split, n);
    fill_uneven(single, n);
    for (heat_arrays* a : {&split, &single}) {
      for (int i = -1; i <= 0; ++i) {
        a->col.thickness[i] = 0.05;
        a->h.lambda[i] = 0.2;
        a->h.capacity[i] = 5e5;
        a->h.temperature[i] = -2.5 + i;
        a->water_flux[i] = -1e-7;
      }
    }
    heat::implicit_inputs in;
    in.method = e.method;
    in.dt = 600;
    in.n_factor = 0.9;
    in.surface = -6;
    in.lower = 1.5;
    in.lower_heat_flux = e.lower_heat_flux;
    in.heat_flux_below = 0.06;
    in.water_temperature = 2;
    heat::build_heat_system(e.above_first, n, in, split.h.lambda, split.h.capacity,
                            split.col.thickness, split.h.temperature, split.exchange,
                            split.water_flux, split.h.system);
    heat::solve_tridiagonal(e.above_first + 1, n, split.h.system);
    heat::solve_heat_conduction(e.above_first, n, in, single.h.lambda, single.h.capacity,
                                single.col.thickness, single.h.temperature, single.exchange,
                                single.water_flux, single.h.system);
    for (int j = e.above_first + 1; j <= n; ++j) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(single.h.system.solution[j]),
                std::bit_cast<std::uint64_t>(split.h.system.solution[j]))
          << "method " << e.method << " top " << e.above_first << " layer " << j;
    }
  }
}

TEST(HeatImplicit, Method11IgnoresWaterFluxesAndExchange) {
  const int n = 6;
  heat_arrays with(n, 0), without(n, 0);
  fill_uneven(with, n);
  fill_uneven(without, n);
  for (int i = 0; i <= n; ++i) without.water_flux[i] = without.exchange[i] = 0;
  heat::implicit_inputs in;
  in.method = 11;
  in.dt = 3600;
  in.surface = 4;
  in.water_temperature = 20;
  for (heat_arrays* a : {&with, &without}) {
    heat::solve_heat_conduction(0, n, in, a->h.lambda, a->h.capacity, a->col.thickness,
                                a->h.temperature, a->exchange, a->water_flux, a->h.system);
  }
  for (int j = 1; j <= n; ++j) EXPECT_EQ(with.h.system.solution[j], without.h.system.solution[j]);
}

TEST(HeatImplicit, WaterFromAboveCarriesItsTemperatureDown) {
  // Warm water infiltrating a cold column warms it more than conduction
  // alone; water leaving the column at the bottom changes nothing there.
  const int n = 5;
  heat_arrays dry(n, 0), wet(n, 0);
  for (heat_arrays* a : {&dry, &wet}) {
    for (int i = 1; i <= n; ++i) {
      a->col.thickness[i] = 0.1;
      a->h.lambda[i] = 1;
      a->h.capacity[i] = 2e6;
      a->h.temperature[i] = 0;
    }
  }
  for (int i = 0; i <= n; ++i) wet.water_flux[i] = -1e-6;  // downward
  heat::implicit_inputs in;
  in.method = 12;
  in.dt = 3600;
  in.surface = 10;
  in.lower = 0;
  for (heat_arrays* a : {&dry, &wet}) {
    heat::solve_heat_conduction(0, n, in, a->h.lambda, a->h.capacity, a->col.thickness,
                                a->h.temperature, a->exchange, a->water_flux, a->h.system);
  }
  for (int j = 1; j < n; ++j) {
    EXPECT_GT(wet.h.system.solution[j], dry.h.system.solution[j]) << j;
    EXPECT_LE(wet.h.system.solution[j], 10.0) << j;
  }
}

TEST(HeatSchemes, BothUseTheSameSurfaceBoundaryTemperature) {
  // One short step from a uniform column: the explicit change of the top
  // layer and the implicit one agree when both see n_f T_s.
  const int n = 3;
  heat_arrays ex(n, 0), im(n, 0);
  for (heat_arrays* a : {&ex, &im}) {
    for (int i = 1; i <= n; ++i) {
      a->col.thickness[i] = 0.1;
      a->h.lambda[i] = 1.2;
      a->h.capacity[i] = 2e6;
      a->h.temperature[i] = 1;
    }
  }
  const double nf = 0.6, surface = 8, air = -3;
  heat::heat_flux(0, n, ex.h.q_heat, ex.h.lambda, ex.col.thickness, ex.h.temperature, 1, air, nf,
                  surface);
  heat::temperature_change(0, n, ex.h.change, ex.h.q_heat, ex.h.capacity, ex.col.thickness, 1);
  heat::implicit_inputs in;
  in.dt = 1;
  in.n_factor = nf;
  in.surface = surface;
  in.air = air;
  in.lower = 1;
  heat::solve_heat_conduction(0, n, in, im.h.lambda, im.h.capacity, im.col.thickness,
                              im.h.temperature, im.exchange, im.water_flux, im.h.system);
  const double explicit_change = ex.h.change[1];
  EXPECT_GT(explicit_change, 0);
  EXPECT_NEAR(im.h.system.solution[1] - 1, explicit_change, 1e-3 * explicit_change);
}

// Periodic surface temperature over a half-space: amplitude ratio
// exp(-z/d) and lag z/(d omega) with the damping depth d = sqrt(2 kappa /
// omega); kappa 1e-6 m2/s and a daily period give d = 0.1658 m, at 0.1 m a
// ratio of 0.547 and a lag of 2.30 h.
TEST(HeatSchemes, PeriodicSurfaceTemperatureMatchesTheHalfSpaceSolution) {
  const double dz = 0.008;  // layer 13 has its mid-point at 0.1 m
  const int n = 250;        // 2 m, twelve damping depths
  const double day = 86400, omega = 2 * std::numbers::pi / day;
  const double d = std::sqrt(2 * 1e-6 / omega);
  EXPECT_NEAR(d, 0.1658, 5e-5);
  const double mean = 10, amplitude = 5;
  for (int method : {10, 11}) {
    heat_arrays a(n, 0);
    for (int i = 1; i <= n; ++i) {
      a.col.thickness[i] = dz;
      a.h.lambda[i] = 2;
      a.h.capacity[i] = 2e6;
      a.h.temperature[i] = mean;
    }
    // Explicit steps below dz^2 / (3 kappa) keep the half-cell at the top
    // stable; the implicit scheme takes 5-minute steps.
    const int dt = method < 11 ? 15 : 300;
    const int steps_per_day = static_cast<int>(day) / dt;
    double high = -1e9, low = 1e9, time_of_high = 0;
    for (int s = 1; s <= 6 * steps_per_day; ++s) {
      const double t = s * dt;
      const double top = mean + amplitude * std::sin(omega * t);
      if (method < 11) {
        heat::heat_flux(0, n, a.h.q_heat, a.h.lambda, a.col.thickness, a.h.temperature, mean, top,
                        1, top);
        heat::temperature_change(0, n, a.h.change, a.h.q_heat, a.h.capacity, a.col.thickness, dt);
        for (int i = 1; i <= n; ++i) a.h.before[i] = a.h.temperature[i];
        heat::limit_temperature(0, n, a.h.temperature, a.h.before, a.h.change, a.h.q_heat, mean,
                                top, top, true);
      } else {
        heat::implicit_inputs in;
        in.method = method;
        in.dt = dt;
        in.surface = top;
        in.air = top;
        in.lower = mean;
        heat::solve_heat_conduction(0, n, in, a.h.lambda, a.h.capacity, a.col.thickness,
                                    a.h.temperature, a.exchange, a.water_flux, a.h.system);
        for (int i = 1; i <= n; ++i) a.h.temperature[i] = a.h.system.solution[i];
      }
      if (s > 5 * steps_per_day) {  // the sixth day, after the start has died away
        const double at = a.h.temperature[13];
        if (at > high) {
          high = at;
          time_of_high = t;
        }
        low = std::min(low, at);
      }
    }
    const double ratio = (high - low) / 2 / amplitude;
    // The surface peaks a quarter period into the day.
    const double lag_hours = (time_of_high - 5 * day - day / 4) / 3600;
    // A layer of 8 mm is 0.05 damping depths: ratio within 2 %, lag within
    // one implicit step plus the time scale of the layer.
    EXPECT_NEAR(ratio, std::exp(-0.1 / d), 0.02) << "method " << method;
    EXPECT_NEAR(ratio, 0.547, 0.02);
    EXPECT_NEAR(lag_hours, 2.30, 0.15) << "method " << method;
  }
}

// ---- Step count, n-factor, thresholds and thaw depth ----

TEST(HeatSteps, CountMeetsTheChangeAndLengthConditions) {
  struct entry {
    double change, air, top;
    int expected;
  };
  // Model step 3600 s, shortest 60, longest 1800.
  for (const entry& e : {
           entry{0.1, 5, 1, 2},    // small change: the longest step decides
           entry{10, 5, 1, 10},    // |dT| <= n 0.25 |air - top|
           entry{3, 2, 2, 60},     // air equals top: the shortest step decides
           entry{0, 2, 2, 2},      // ... unless the change is 0
       }) {
    EXPECT_EQ(heat::heat_step_count(e.change, e.air, e.top, 3600, 60, 1800), e.expected)
        << e.change << " " << e.air << " " << e.top;
  }
}

// The explicit scheme's stable step is the forward-time centred-space bound
// C dz^2 / (2 lambda) for a layer between two like it, with the half-cell
// conductance 2 lambda / dz towards the surface and the lower boundary; one
// full step of that length keeps every new temperature within the old ones
// (a weighted mean), a step 10 % longer overshoots.
TEST(HeatSteps, ExplicitStableStepIsTheBoundOfTheTightestLayer) {
  heat_arrays a(3, 0);
  for (int i = 1; i <= 3; ++i) {
    a.col.thickness[i] = 0.1;
    a.h.lambda[i] = 1.5;
    a.h.capacity[i] = 2e6;
  }
  // Uniform column: the boundary layers decide, C dz^2 / (3 lambda).
  EXPECT_DOUBLE_EQ(heat::explicit_stable_step(0, 3, a.h.lambda, a.h.capacity, a.col.thickness),
                   2e6 * 0.01 / (3 * 1.5));
  // Boundary layers that hold much more heat: the middle layer decides.
  a.h.capacity[1] = a.h.capacity[3] = 1e9;
  const double bound = heat::explicit_stable_step(0, 3, a.h.lambda, a.h.capacity, a.col.thickness);
  EXPECT_DOUBLE_EQ(bound, 2e6 * 0.01 / (2 * 1.5));
  // A spike in the middle layer: at the bound it falls to its neighbours'
  // temperature, beyond it below them.
  for (const auto& [factor, below] : {std::pair{1.0, false}, std::pair{1.1, true}}) {
    a.h.temperature[1] = a.h.temperature[3] = 0;
    a.h.temperature[2] = 10;
    heat::heat_boundary b;
    b.air = 0;
    b.lower = 0;
    heat::heat_parameters p;
    p.method = 10;
    heat::advance_heat(3, p, 0, std::floor(bound * factor), b, a.col, a.h, a.exchange,
                       a.water_flux, false);
    EXPECT_EQ(a.h.temperature[2] < -1e-6, below) << factor << " " << a.h.temperature[2];
  }
  // No heat capacity, or a value that is not finite: no step is stable.
  a.h.capacity[2] = 0;
  EXPECT_EQ(heat::explicit_stable_step(0, 3, a.h.lambda, a.h.capacity, a.col.thickness), 0.0);
  a.h.capacity[2] = std::nan("");
  EXPECT_EQ(heat::explicit_stable_step(0, 3, a.h.lambda, a.h.capacity, a.col.thickness), 0.0);
}

TEST(HeatSteps, NFactorFallsBackFromDayToLanduseToSetting) {
  heat::heat_parameters p;
  p.nf_freezing = 0.3;
  p.nf_thawing = 0.9;
  const double none = -10000;
  struct entry {
    double day, freezing, thawing, air, expected;
  };
  for (const entry& e : {entry{0.7, 0.4, 0.8, -5, 0.7}, entry{none, 0.4, 0.8, -5, 0.4},
                         entry{none, 0.4, 0.8, 0, 0.8}, entry{none, none, 0.8, -5, 0.3},
                         entry{none, 0.4, none, 5, 0.9}}) {
    EXPECT_EQ(heat::resolve_n_factor(e.day, e.freezing, e.thawing, e.air, p), e.expected);
  }
}

TEST(HeatThawDepth, FrontsBetweenMidPointsAndTheirEdgeCases) {
  heat_arrays a(4, 0);
  std::vector<double> z(6, 0.0), tf(6, -0.1);
  const column_view zv(z.data(), 0), tfv(tf.data(), 0);
  for (int l = 1; l <= 4; ++l) {
    a.col.thickness[l] = 0.2;
    zv[l] = zv[l - 1] - 0.2;
  }
  auto set = [&](std::vector<double> t) {
    for (int l = 1; l <= 4; ++l) a.h.temperature[l] = t[static_cast<std::size_t>(l - 1)];
  };
  set({-3, -2, -1, -1});
  EXPECT_EQ(heat::thaw_depth(4, a.h.temperature, tfv, zv, -1), 0.0);  // frozen throughout
  set({3, 0.9, -1.1, -2});
  // Between the mid-points of layers 2 (-0.3 m) and 3 (-0.5 m), at (0.9 + 0.1) / 2 of the way.
  EXPECT_NEAR(heat::thaw_depth(4, a.h.temperature, tfv, zv, -3), -0.4, 1e-12);
  // Layer 3 begins at the front, only layer 4 lies deeper and is frozen.
  EXPECT_NEAR(heat::frozen_in_groundwater(4, 2, -0.4, a.h.temperature, tfv, zv, a.col.thickness),
              0.2, 1e-12);
  set({3, 2, 1, 0.5});
  EXPECT_NEAR(heat::thaw_depth(4, a.h.temperature, tfv, zv, -1), -0.8, 1e-12);  // thawed to the bottom
  EXPECT_EQ(heat::thaw_depth(4, a.h.temperature, tfv, zv, 1), 0.0);
}

TEST(HeatThawDepth, FreezingThresholdOfASoilThatDoesNotFreezeIsTheFirstTableStep) {
  soil_table t(
      "layers = 1; thickness = 0.1; theta_sat = 0.4; theta_res = 0.05; alpha = 3; Par_n = 1.5; "
      "ksat = 1e-6",
      1.22);
  const int steps = t.records[1].freeze_steps;
  // Every table value lies at or below 1: the first step counts.
  EXPECT_DOUBLE_EQ(heat::freezing_threshold(t.records[1], 1, 1.5), -10.0 / steps);
  // No value at or below the share: the end of the table.
  EXPECT_DOUBLE_EQ(heat::freezing_threshold(t.records[1], 1, -1), -10.0);
}

}  // namespace
