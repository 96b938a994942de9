// Solute transport in one soil column; see solute_transport.h.
#include "soil/solute_transport.h"

#include <algorithm>
#include <cmath>

// Moves each tracer of a soil column through one water step and supplies the factor for its
// radioactive decay. From the water fluxes alone, solute_transport first derives the range of
// layers to transport and one outflow factor per layer, which all tracers share. For each tracer
// it then copies the column, lets column_pass walk down from the top layer with that copy as the
// start state, and only afterwards mixes the layers from the groundwater layer to the bottom.
// Decay follows in a loop of its own. Each call overwrites the work arrays, so calls running at
// once need separate ones.
double decay_factor(double dt_seconds, double half_time_days, bool radioactive) {
  // The negated test also sends a NaN half-life to the factor 1.
  if (!radioactive || !(half_time_days > 0)) return 1.0;
  // The constant is 1 / ln 2 and turns the half-life into the mean lifetime: 86400 s at a
  // half-life of 1 day gives exp(-0.6931) = 0.5.
  return std::exp(-(dt_seconds / 86400.0) / (1.442695041111 * half_time_days));
}

namespace {

// Bottom B of the transported range: one below the groundwater layer, down
// through the layers that the rising table or a river reaches.
int transported_bottom(const solute_column& col, int g) {
  const int n = col.n;
  if (g + 1 >= n) return n;
  // Both loops stop at the first layer that does not qualify, and the river loop goes on where the
  // rise loop ended: with n = 10 and g = 4, gw_rise[6] > 0, river_in[7] > 0 and nothing further
  // down give b = 7.
  int b = g + 1;
  while (b < n && col.gw_rise[b + 1] > 0) ++b;
  while (b < n && (col.river_in[b + 1] > 0 || col.river_out[b + 1] > 0)) ++b;
  return b;
}

// top and inflow add to a layer, the other four take from it; a negative top, bottom or drainage
// reverses that direction.
struct step_terms {
  double top = 0, bottom = 0, interflow = 0, drainage = 0, river = 0, inflow = 0;
};

// Moves one tracer down the column. Start values come from s_ while a_ is overwritten from the
// top, so a_[i - 1] is already updated when layer i needs it; visiting the layers in another order
// would break this.
class column_pass {
 public:
  column_pass(const solute_column& col, const solute_cell& cell, const solute_tracer& tracer,
              double* a, const double* start, const double* factor, double c_gw, int b)
      : col_(col), cell_(cell), tr_(tracer), a_(a), s_(start), g_(factor), c_gw_(c_gw), b_(b),
        c_(1000 * cell.dt) {}

  void run(solute_outflow& out) {
    double bottom_above = 0;
    for (int i = 1; i <= b_; ++i) {
      const step_terms t = tr_.concentration ? concentration_terms(i, bottom_above)
                                             : amount_terms(i, bottom_above);
      const double net = t.top - t.bottom - t.interflow - t.drainage - t.river + t.inflow;
      if (tr_.concentration) {
        const double water = 1000 * col_.thickness[i] * col_.theta[i];
        // What the layer held at the start plus the net gain, spread over the water it holds at
        // the end.
        a_[i] = water > 0 ? (1000 * col_.theta_old[i] * col_.thickness[i] * s_[i] + net) / water
                          : 0.0;
        // Without c_ the sum is concentration times m/s, which solute_transport divides by a total
        // flux in m/s.
        out.interflow += t.interflow / c_;
        out.drainage += t.drainage / c_;
        out.exfiltration += t.river / c_;
      } else {
        a_[i] = s_[i] + net;
        // Only an amount is drawn from the surface, and only after layer 1 has used a_[0] in its
        // terms; a surface concentration does not change when water leaves.
        if (i == 1) a_[0] -= t.top;
        out.interflow += t.interflow;
        out.drainage += t.drainage;
        out.exfiltration += t.river;
      }
      bottom_above = t.bottom;
    }
    // What leaves the transported range downward enters the layer below
    // it, which otherwise takes part only in the mixing.
    if (b_ < col_.n) {
      // With upward flow bottom_above is negative, and layer k loses here what layer b_ has
      // gained.
      const int k = b_ + 1;
      if (tr_.concentration) {
        const double water = 1000 * col_.thickness[k] * col_.theta[k];
        if (water > 0) a_[k] += bottom_above / water;
      } else {
        a_[k] += bottom_above;
      }
    }
  }

 private:
  bool unlimited(int i) const { return g_[i] > 0.99999; }

  // Concentration carried by an outflow x of layer i: the layer's own
  // share G, the rest with the water of the layer above as already updated.
  double conc_outflow(int i, double x) const {
    if (unlimited(i)) return x * s_[i] * c_;
    // With G = 0.75, s_[i] = 4 and a_[i - 1] = 8 the water leaves at 0.75 * 4 + 0.25 * 8 = 5.
    return g_[i] * x * s_[i] * c_ + (1 - g_[i]) * x * a_[i - 1] * c_;
  }

  step_terms concentration_terms(int i, double bottom_above) const {
    const double* q = col_.q_down;
    step_terms t;
    if (i > 1) {
      t.top = bottom_above;
    } else {
      t.top = q[0] < 0 ? -q[0] * s_[0] * c_ : -q[0] * s_[1] * c_;
    }
    if (i == col_.n) {
      t.bottom = 0;
    } else if (q[i] > 0) {
      // Upward flow carries the start concentration of the layer below; the negative term is a
      // gain for layer i and, passed on as top, a loss for layer i + 1.
      t.bottom = -q[i] * s_[i + 1] * c_;
    } else {
      t.bottom = unlimited(i) ? -q[i] * s_[i] * c_
                              : -g_[i] * q[i] * s_[i] * c_ - (1 - g_[i]) * q[i] * a_[i - 1] * c_;
    }
    t.interflow = conc_outflow(i, col_.interflow[i]);
    t.river = conc_outflow(i, col_.river_out[i]);
    t.drainage = conc_outflow(i, col_.gw_drain[i]);
    if (cell_.groundwater_model) t.drainage -= col_.gw_rise[i] * c_gw_ * c_;
    t.inflow = col_.river_in[i] > 0 ? col_.river_in[i] * tr_.river_conc * c_ : 0.0;
    return t;
  }

  // Share of the stored amount of layer k that water x (m/s) takes.
  double share(int k, double x) const {
    // A flux of 1e-6 m/s over 3600 s takes 0.0036 m; from 0.12 m of soil at water content 0.3
    // (0.036 m of water) that is a tenth of s_[k].
    const double w = col_.theta_old[k];
    return w > 0.001 ? x * cell_.dt * s_[k] / (col_.thickness[k] * w) : 0.0;
  }
  // Amount carried by the part (1 - G) x that passes layer i from above.
  double excess(int i, double x, bool nonzero_test) const {
    if (unlimited(i)) return 0;
    const double part = (1 - g_[i]) * x;
    if (i == 1) {
      const double d = cell_.surface_runoff - col_.q_down[0];
      const bool ok = nonzero_test ? d != 0 : d > 0;
      return ok ? part * a_[0] / d : 0.0;
    }
    const double w = col_.theta[i - 1] * col_.thickness[i - 1];
    return w > 0 ? part * cell_.dt / w * a_[i - 1] : 0.0;
  }
  double amount_outflow(int i, double x, bool nonzero_test) const {
    const double cap = x * tr_.max_conc * c_;
    if (unlimited(i)) return std::min(cap, share(i, x));
    double e = col_.theta_old[i - 1] > 0.001 ? excess(i, x, nonzero_test) : 0.0;
    return std::min(cap, share(i, g_[i] * x) + e);
  }

  step_terms amount_terms(int i, double bottom_above) const {
    const double* q = col_.q_down;
    const double m = tr_.max_conc;
    step_terms t;
    if (i > 1) {
      t.top = bottom_above;
    } else if (q[0] < 0) {
      const double d = cell_.surface_runoff - q[0];
      // Infiltration of 3e-6 m/s beside runoff of 1e-6 m/s takes 3/4 of the surface amount, unless
      // water at max_conc carries less.
      t.top = std::min(-q[0] * m * c_, d > 0 ? s_[0] * (-q[0]) / d : 0.0);
    } else {
      t.top = -std::min(q[0] * m * c_, share(1, q[0]));
    }
    if (i == col_.n) {
      t.bottom = 0;
    } else if (q[i] > 0) {
      t.bottom = -std::min(q[i] * m * c_, share(i + 1, q[i]));
    } else if (unlimited(i)) {
      t.bottom = std::min(-q[i] * m * c_, share(i, -q[i]));
    } else {
      // share gets G times the flux but excess the whole flux, as it applies 1 - G itself.
      t.bottom = std::min(-q[i] * m * c_, share(i, -g_[i] * q[i]) + excess(i, -q[i], false));
    }
    t.interflow = amount_outflow(i, col_.interflow[i], false);
    t.river = amount_outflow(i, col_.river_out[i], true);
    t.drainage = amount_outflow(i, col_.gw_drain[i], false);
    if (cell_.groundwater_model) t.drainage -= col_.gw_rise[i] * c_gw_ * c_;
    t.inflow = col_.river_in[i] > 0 ? col_.river_in[i] * tr_.river_conc * c_ : 0.0;
    return t;
  }

  const solute_column& col_;
  const solute_cell& cell_;
  const solute_tracer& tr_;
  double* a_;
  const double* s_;
  const double* g_;
  double c_gw_;
  int b_;
  double c_;
};

}  // namespace

void solute_transport(const solute_column& col, const solute_cell& cell,
                      std::span<const solute_tracer> tracers, std::span<double* const> columns,
                      std::span<double> c_gw, std::span<solute_outflow> out, solute_work& work) {
  const int n = col.n;
  const int g = std::clamp(cell.groundwater_layer, 1, n);
  const int b = transported_bottom(col, g);

  // Outflow factor G: the share of the outflows that the layer's own water
  // can feed within the step.
  for (int k = 1; k <= b; ++k) {
    const double a = col.theta_old[k] > 0 ? col.theta_old[k] * col.thickness[k] / cell.dt : 0.0;
    work.available[static_cast<std::size_t>(k)] = a;
    const double o = col.interflow[k] + col.gw_drain[k] + col.river_out[k] - col.q_down[k];
    // With 0.036 m of water and a step of 3600 s, a is 1e-5 m/s; outflows of 2e-5 m/s give G =
    // 0.5, so the other half passes through from above.
    work.factor[static_cast<std::size_t>(k)] = o > a && a > 0 ? a / o : 1.0;
  }
  // The aquifer below the column; an aquifer thinner than the column adds
  // nothing.
  const double h = cell.groundwater_model
                       ? std::max(0.0, cell.aquifer_thickness -
                                           (col.geodetic_head[0] - col.geodetic_head[n]))
                       : 0.0;

  for (std::size_t j = 0; j < tracers.size(); ++j) {
    const solute_tracer& tr = tracers[j];
    double* a = columns[j];
    std::copy(a, a + n + 1, work.start.begin());
    solute_outflow& o = out[j];
    o = solute_outflow{};
    double gw = cell.groundwater_model && j < c_gw.size() ? c_gw[j] : 0.0;
    column_pass(col, cell, tr, a, work.start.data(), work.factor.data(), gw, b).run(o);

    if (tr.concentration) {
      o.interflow = cell.interflow_total > 0 ? o.interflow / cell.interflow_total : 0.0;
      o.drainage = cell.baseflow > 0 ? o.drainage / cell.baseflow : 0.0;
      o.exfiltration = cell.groundwater_model && cell.exfiltration_total > 0
                           ? o.exfiltration / cell.exfiltration_total
                           : 0.0;
      double w = 0, s = 0;
      // Layers holding 0.03 m of water at concentration 2 and 0.01 m at 6 both end at 0.12 / 0.04
      // = 3.
      for (int k = g; k <= n; ++k) {
        w += col.theta[k] * col.thickness[k];
        s += col.theta[k] * col.thickness[k] * a[k];
      }
      if (cell.groundwater_model) {
        w += col.theta_sat[n] * h;
        s += col.theta_sat[n] * h * gw;
      }
      const double mean = w > 0 ? s / w : 0.0;
      for (int k = g; k <= n; ++k) a[k] = mean;
      gw = mean;
    } else {
      double amount = 0, w = 0;
      for (int k = g; k <= n; ++k) {
        amount += a[k];
        w += col.theta[k] * col.thickness[k];
      }
      if (cell.groundwater_model) {
        w += col.theta_sat[g] * h;
        amount += 1000 * col.theta_sat[g] * h * gw;
      }
      // Sharing the amount out by water content leaves the same concentration in each of these
      // layers; the aquifer's part returns as gw.
      for (int k = g; k <= n; ++k) a[k] = w > 0 ? col.theta[k] * col.thickness[k] * amount / w : 0.0;
      gw = w > 0 ? amount / (1000 * w) : 0.0;
    }
    if (cell.groundwater_model && j < c_gw.size()) c_gw[j] = gw;
  }

  for (std::size_t j = 0; j < tracers.size(); ++j) {
    // The exact comparison works because decay_factor returns the literal 1.0 for a tracer that
    // does not decay.
    if (tracers[j].decay_factor == 1.0) continue;
    double* a = columns[j];
    // Position 0 decays too, which is why after_surface_runoff applies the same factor to the
    // surface amount it saved before the call.
    for (int k = 0; k <= n; ++k) a[k] *= tracers[j].decay_factor;
  }
}
