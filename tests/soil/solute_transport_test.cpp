// Solute transport in a soil column: advection of a pulse under a steady
// downward flux (centre moves q/theta per unit time), mass conservation of
// amount tracers across layers, lateral outflows and the saturated part,
// agreement of the amount and concentration forms, and radioactive decay
// (half-life 1 day gives 0.5 per day however the day is split).
#include "soil/solute_transport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A uniform column of n layers of dz with water content theta, every flux
// 0 unless a test sets it.
struct column {
  int n;
  std::vector<double> dz, theta, theta_old, theta_sat, z, q, inter, drain, rise, rin, rout;
  column(int layers, double thickness, double content)
      : n(layers), dz(layers + 1, thickness), theta(layers + 1, content),
        theta_old(layers + 1, content), theta_sat(layers + 1, 0.45), z(layers + 1), q(layers + 1),
        inter(layers + 1), drain(layers + 1), rise(layers + 1), rin(layers + 1), rout(layers + 1) {
    for (int i = 0; i <= n; ++i) z[i] = 100 - thickness * i;
  }
  solute_column view() const {
    return {n, dz.data(), theta.data(), theta_old.data(), theta_sat.data(), z.data(), q.data(),
            inter.data(), drain.data(), rise.data(), rin.data(), rout.data()};
  }
};

double centre(const column& c, const std::vector<double>& conc) {
  double m = 0, mz = 0;
  for (int i = 1; i <= c.n; ++i) {
    const double mass = conc[i] * c.theta[i] * c.dz[i];
    m += mass;
    mz += mass * (i - 0.5) * c.dz[i];
  }
  return mz / m;
}

TEST(SoluteTransport, PulseMovesWithThePoreWaterVelocityInBothForms) {
  // q = 1e-6 m/s down through theta 0.3: 3.33e-6 m/s; 300 steps of 600 s
  // move the pulse 0.6 m, 30 layers of 2 cm.
  column c(80, 0.02, 0.3);
  for (int i = 0; i < c.n; ++i) c.q[i] = -1e-6;
  solute_cell cell;
  cell.groundwater_layer = c.n;
  cell.dt = 600;
  std::vector<double> conc(c.n + 1, 0.0), amount(c.n + 1, 0.0);
  conc[10] = 5;
  amount[10] = 5 * 1000 * 0.3 * 0.02;
  const solute_tracer tracers[] = {{true, 0, 1, 0}, {false, 1e9, 1, 0}};
  double* columns[] = {conc.data(), amount.data()};
  solute_outflow out[2];
  solute_work work(c.n);
  const double start = centre(c, conc);
  double total = 0;
  for (int i = 1; i <= c.n; ++i) total += amount[i];
  for (int step = 0; step < 300; ++step) {
    solute_transport(c.view(), cell, tracers, columns, {}, out, work);
  }
  EXPECT_NEAR(centre(c, conc) - start, 0.6, 0.02);
  double held = 0;
  for (int i = 0; i <= c.n; ++i) {
    held += amount[i];
    // Large max_conc: the amount form is the concentration form.
    EXPECT_NEAR(amount[i] / (1000 * 0.3 * 0.02), conc[i], 1e-9 * 5) << i;
  }
  EXPECT_NEAR(held, total, 1e-12 * total);
}

TEST(SoluteTransport, AmountTracerIsConservedThroughOutflowsLimitsAndTheSaturatedPart) {
  // Ten layers, groundwater layer 5 (the transported range ends at 6, the
  // mixing covers 5..10); interflow from every layer, drainage from layer
  // 4, and layer 2 nearly dry so that its outflows exceed its water.
  column c(10, 0.1, 0.3);
  c.theta_old[2] = c.theta[2] = 0.01;
  for (int i = 0; i < c.n; ++i) c.q[i] = -2e-6;
  c.q[6] = -1e-6;
  for (int i = 1; i <= 4; ++i) c.inter[i] = 3e-7;
  c.drain[4] = 5e-7;
  solute_cell cell;
  cell.groundwater_layer = 5;
  cell.dt = 3600;
  cell.surface_runoff = 1e-6;
  cell.interflow_total = 4 * 3e-7;
  cell.baseflow = 1e-7;
  std::vector<double> a(c.n + 1);
  for (int i = 0; i <= c.n; ++i) a[i] = 10.0 + i;
  double before = 0;
  for (double v : a) before += v;
  for (double max_conc : {1e9, 0.5}) {
    std::vector<double> col = a;
    double* columns[] = {col.data()};
    const solute_tracer tracer[] = {{false, max_conc, 1, 0}};
    solute_outflow out[1];
    solute_work work(c.n);
    solute_transport(c.view(), cell, tracer, columns, {}, out, work);
    double after = out[0].interflow + out[0].drainage + out[0].exfiltration;
    for (double v : col) after += v;
    EXPECT_NEAR(after, before, 1e-12 * before) << max_conc;
    EXPECT_GT(out[0].interflow, 0) << max_conc;
    // The saturated part holds one concentration.
    for (int k = 6; k <= c.n; ++k) {
      EXPECT_NEAR(col[k] / (c.theta[k] * c.dz[k]), col[5] / (c.theta[5] * c.dz[5]), 1e-12);
    }
  }
  // max_conc 0: the water moves no tracer at all.
  std::vector<double> col = a;
  double* columns[] = {col.data()};
  const solute_tracer still[] = {{false, 0, 1, 0}};
  solute_outflow out[1];
  solute_work work(c.n);
  cell.groundwater_layer = c.n;
  solute_transport(c.view(), cell, still, columns, {}, out, work);
  for (int i = 0; i <= c.n; ++i) EXPECT_DOUBLE_EQ(col[i], a[i]) << i;
}

TEST(SoluteTransport, ConcentrationClosingAndTheAquifer) {
  column c(4, 0.25, 0.4);
  c.theta[4] = c.theta_old[4] = 0.45;
  solute_cell cell;
  cell.groundwater_layer = 3;
  cell.dt = 60;
  cell.groundwater_model = true;
  cell.aquifer_thickness = 3.0;  // 2 m below the 1 m column
  std::vector<double> conc = {0, 1, 1, 2, 4};
  double* columns[] = {conc.data()};
  std::vector<double> gw = {1.0};
  const solute_tracer tracer[] = {{true, 0, 1, 0}};
  solute_outflow out[1];
  solute_work work(c.n);
  solute_transport(c.view(), cell, tracer, columns, gw, out, work);
  // Layers 3 and 4 and 2 m of aquifer at theta_s of the bottom layer.
  const double w = 0.4 * 0.25 + 0.45 * 0.25 + 0.45 * 2.0;
  const double s = 0.4 * 0.25 * 2 + 0.45 * 0.25 * 4 + 0.45 * 2.0 * 1;
  EXPECT_NEAR(conc[3], s / w, 1e-12);
  EXPECT_NEAR(conc[4], s / w, 1e-12);
  EXPECT_NEAR(gw[0], s / w, 1e-12);
  EXPECT_EQ(out[0].interflow, 0.0);  // no interflow: 0, not 0/0

  // An aquifer thinner than the column adds nothing.
  conc = {0, 1, 1, 2, 4};
  gw = {100.0};
  cell.aquifer_thickness = 0.5;
  solute_transport(c.view(), cell, tracer, columns, gw, out, work);
  const double w2 = 0.4 * 0.25 + 0.45 * 0.25, s2 = 0.4 * 0.25 * 2 + 0.45 * 0.25 * 4;
  EXPECT_NEAR(conc[3], s2 / w2, 1e-12);
  EXPECT_NEAR(gw[0], s2 / w2, 1e-12);
}

TEST(SoluteTransport, HalfLifeOfOneDayHalvesEveryPositionPerDay) {
  EXPECT_EQ(decay_factor(3600, 1, false), 1.0);
  EXPECT_EQ(decay_factor(3600, 0, true), 1.0);
  for (int steps : {1, 24, 96}) {
    const double f = decay_factor(86400.0 / steps, 1.0, true);
    column c(3, 0.1, 0.3);
    solute_cell cell;
    cell.groundwater_layer = 3;
    cell.dt = 86400.0 / steps;
    std::vector<double> a = {8, 8, 8, 8};
    double* columns[] = {a.data()};
    const solute_tracer tracer[] = {{false, 1, f, 0}};
    solute_outflow out[1];
    solute_work work(c.n);
    for (int i = 0; i < steps; ++i) solute_transport(c.view(), cell, tracer, columns, {}, out, work);
    // The constant 1.442695041111 stands for 1/ln 2 to 1e-10.
    for (double v : a) EXPECT_NEAR(v, 4.0, 4e-9) << steps;
  }
}

}  // namespace
