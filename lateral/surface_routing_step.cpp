// Surface routing: the overland flow of one soil/surface sub-step. The direct
// runoff of the soil model is taken up as water depth, moved between cells in
// explicit sub-time steps (directions of steepest descent, velocities after
// Manning-Strickler) and what reaches a river cell is handed to the flow-time
// zones of its subbasin; the rest stays as surface storage.
#include <algorithm>
#include <cmath>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/owned_cells.h"
#include "framework/region_exceptions.h"
#include "framework/zone_statistics.h"
#include "lateral/surface_routing_loops.h"
#include "lateral/surface_routing_model.h"
#include "parameters/landuse_record.h"

namespace {
using surface_routing::kDc;
using surface_routing::kDr;
using surface_routing::each_cell;
constexpr double kSqrt2 = 1.4142135;
constexpr double kDegrees = 57.29577951307855;

// Methods 3 to 5 follow the water surface, 1 and 2 the ground.
bool uses_water_level(surface_routing_method m) {
  return m == surface_routing_method::water_split || m == surface_routing_method::water_single ||
         m == surface_routing_method::water_single_fixed;
}
// Methods 1 and 3 split the flow over several directions.
bool splits_flow(surface_routing_method m) {
  return m == surface_routing_method::ground_split || m == surface_routing_method::water_split;
}
}  // namespace

double surface_routing_model::neighbour_depth(int r, int c) const {
  if (!uses_water_level(method_) || !in_catchment(r, c)) return 0;
  return head[r][c];
}

// --- Directions and weights -------------------------------------------------------

void surface_routing_model::flow_direction(int r, int c, double& slope, double& aspect, int& kind) {
  kind = 0, slope = 0, aspect = 0;
  const double z0 = elevation_[r][c] + (uses_water_level(method_) ? head[r][c] : 0);
  if (river(r, c)) {
    kind = 1;
    return;
  }
  // Which neighbours lie in the catchment, asked once each; away from the
  // grid's edges through the three zone rows (in_catchment without its
  // bounds tests, which hold there).
  bool inside[9] = {};
  bool all_inside = true;
  const bool within = r >= 2 && r <= nrows - 1 && c >= 2 && c <= ncols - 1;
  if (within) {
    const double* const zones[3] = {zone_grid_[r - 1], zone_grid_[r], zone_grid_[r + 1]};
    #pragma GCC unroll 8
    for (int d = 1; d <= 8; ++d) {
      const double* row = zones[kDr[d] + 1];
      inside[d] = row != nullptr && row[c + kDc[d]] > 0 && row[c + kDc[d]] != nodata;
      all_inside = all_inside && inside[d];
    }
  } else {
    for (int d = 1; d <= 8; ++d) {
      inside[d] = in_catchment(r + kDr[d], c + kDc[d]);
      all_inside = all_inside && inside[d];
    }
  }
  const bool interior = within && all_inside;
  kind = interior ? 2 : 3;
  const bool water = uses_water_level(method_);
  auto level = [&](int rr, int cc) { return elevation_[rr][cc] + neighbour_depth(rr, cc); };
  // All drops first, then the steepest: the divisions do not wait for each
  // other's comparisons. The level of a neighbour in the catchment is
  // level() without neighbour_depth's questions, answered above.
  double drop[9] = {};
  const double diagonal = cellsize * 1.414;
  if (interior) {
    const double* const ground[3] = {elevation_[r - 1], elevation_[r], elevation_[r + 1]};
    const double* const depth[3] = {head[r - 1], head[r], head[r + 1]};
    #pragma GCC unroll 8
    for (int d = 1; d <= 8; ++d) {
      const int i = kDr[d] + 1, cc = c + kDc[d];
      const double l = surface_routing::is_diagonal(d) ? diagonal : cellsize;
      drop[d] = (z0 - (ground[i][cc] + (water ? depth[i][cc] : 0.0))) / l;
    }
  } else {
    for (int d = 1; d <= 8; ++d) {
      const int rr = r + kDr[d], cc = c + kDc[d];
      const double l = surface_routing::is_diagonal(d) ? diagonal : cellsize;
      drop[d] = inside[d] ? (z0 - (elevation_[rr][cc] + (water ? head[rr][cc] : 0.0))) / l : -9999;
    }
  }
  // The steepest drop (the first of equal ones) and how many share it.
  int best = 1;
  int ties = drop[1] == drop[1] ? 1 : 0;
  #pragma GCC unroll 8
  for (int d = 2; d <= 8; ++d) {
    if (drop[d] > drop[best]) {
      best = d;
      ties = 1;
    } else if (drop[d] == drop[best]) {
      ++ties;
    }
  }
  slope = drop[best];
  aspect = (best - 1) * 45.0;
  if (ties < 2) return;
  // Equal steepest drops: the aspect (and at borders the slope) from central
  // differences.
  auto side = [&](int d, int opposite_d) {
    const int rr = r + kDr[d], cc = c + kDc[d];
    if (interior || in_catchment(rr, cc)) return level(rr, cc);
    const int ro = r + kDr[opposite_d], co = c + kDc[opposite_d];
    return in_catchment(ro, co) ? 2 * z0 - elevation_[ro][co] : z0;
  };
  const double zn = side(1, 5), zs = side(5, 1), ze = side(3, 7), zw = side(7, 3);
  const double gx = (ze - zw) / (2 * cellsize), gy = (zn - zs) / (2 * cellsize);
  if (gx == 0 && gy == 0) {
    slope = 0, aspect = 0;
    return;
  }
  if (kind == 3) slope = std::atan(std::sqrt(gx * gx + gy * gy)) * kDegrees;
  if (gx != 0) {
    aspect = 180 - std::atan(gy / gx) * kDegrees + 90 * gx / std::fabs(gx);
  } else {
    aspect = gy > 0 ? 180 : 0;
  }
}

void surface_routing_model::flow_weights(int r, int c, int& kind, int pass, double slope,
                                       double aspect) {
  if (kind == 1) return;
  // The new weights are formed in registers and stored once at the end,
  // beside the old ones they are compared with.
  double w[9] = {};
  const bool water = uses_water_level(method_);
  const double x = elevation_[r][c] + (water ? head[r][c] : 0);
  auto level = [&](int rr, int cc) {
    return elevation_[rr][cc] + (water ? neighbour_depth(rr, cc) : 0.0);
  };
  int direction = 0;
  bool done = false;
  if (kind == 2 && slope != 0) {
    if (aspect > 337.5) aspect -= 360;
    const int sector = static_cast<int>(std::floor((aspect + 22.5) / 45));
    const int main = sector + 1;
    w[main] = 1;
    direction = main;
    if (splits_flow(method_)) {
      const surface_routing::aspect_split split = surface_routing::split_by_aspect(aspect, sector);
      w[main] = split.main;
      if (curvature[r][c] <= 0) {
        w[main % 8 + 1] = split.clockwise;
        w[(main + 6) % 8 + 1] = split.counter_clockwise;
      }
    }
    double sum = 0;
    #pragma GCC unroll 8
    for (int d = 1; d <= 8; ++d) {
      if (w[d] > 0 && level(r + kDr[d], c + kDc[d]) > x) w[d] = 0;
      sum += w[d];
    }
    if (sum == 0) {
      // Every weight is 0 again.
      kind = 3;
    } else {
      // A single direction sums to 1, and x / 1 is x.
      if (sum != 1) {
        #pragma GCC unroll 8
        for (int d = 1; d <= 8; ++d) w[d] /= sum;
      }
      done = true;
    }
  }
  if (!done) {
    for (int d = 1; d <= 8; ++d) {
      const int rr = r + kDr[d], cc = c + kDc[d];
      if (rr < 1 || rr > nrows || cc < 1 || cc > ncols || zone_grid_[rr][cc] == nodata) continue;
      const double drop = x - level(rr, cc);
      if (drop > 1e-5) w[d] = surface_routing::is_diagonal(d) ? drop / kSqrt2 : drop;
    }
    int best = 0;
    double sum = 0;
    for (int d = 1; d <= 8; ++d) {
      sum += w[d];
      if (w[d] > 0 && (best == 0 || w[d] > w[best])) best = d;
    }
    direction = best;
    if (splits_flow(method_)) {
      if (sum > 0) {
        for (int d = 1; d <= 8; ++d) w[d] /= sum;
      }
    } else {
      for (int d = 1; d <= 8; ++d) w[d] = d == best ? 1 : 0;
    }
  }
  velocity_[r][c][0] = direction;
  velocity_stack_.level0[r][c] = direction;
  velocity_[r][c][9] = surface_[r][c] / 1000 + elevation_[r][c];
  double* stored = weights_[r][c];
  int unchanged = 0;
  if (pass > 0) {
    #pragma GCC unroll 8
    for (int d = 1; d <= 8; ++d) unchanged += std::fabs(w[d] - stored[d]) <= 0.01 ? 1 : 0;
  }
  #pragma GCC unroll 8
  for (int d = 1; d <= 8; ++d) stored[d] = w[d];
  stored[0] = unchanged;
}

// --- Velocities and discharges ------------------------------------------------------

double surface_routing_model::strickler_coefficient(int r, int c, const LanduseRecord& entry,
                                                  int cultivation, double v, double h,
                                                  double cover, double s) {
  const double k = entry.get_sr_k_st();
  if (cultivation == 1) {
    double c1 = 0, c2 = 0, c3 = 0;
    const double re = v * 4000000 * h;
    if (re < 20000) {
      entry.get_sr_rough_coeff1(c1, c2, c3);
    } else {
      entry.get_sr_rough_coeff2(c1, c2, c3);
    }
    const double denominator = c1 * std::pow(100 * cover, c2);
    // Without residue cover the roughness law has no value: the bare surface.
    if (!(denominator > 0) || !std::isfinite(denominator)) return k;
    return std::pow(re, c3) / denominator;
  }
  if (cultivation != 2) return k;
  double lambda = 0;
  const time_stamp& now = current_time;
  double dp = 0;
  if (h >= min_crop_flow_depth_) {
    // A failing land-use query is thrown after the parallel pass.
    try {
      dp = entry.sr_stem_diameter_at(*log, static_cast<int>(now.day), static_cast<int>(now.month),
                                     static_cast<int>(now.year), std::max(landuse_at(r, c).layer, 1),
                                     r, c, elevation_[r][c]);
    } catch (int code) {
#pragma omp critical(surface_routing_failure)
      if (pass_failure_ == 0) pass_failure_ = code;
    } catch (...) {
#pragma omp critical(surface_routing_failure)
      if (pass_failure_ == 0) pass_failure_ = err::kOtherException;
    }
  }
  if (dp >= 0.001 && h >= min_crop_flow_depth_ && v > 0) {
    const double rep = dp * v * 1000000;
    double cw = 0;
    if (rep < 800) {
      cw = 3.07 * std::pow(rep, -0.168);
    } else if (rep < 8000) {
      cw = 1;
    } else if (rep < 10000) {
      cw = 1.2;
    } else {
      cw = entry.get_sr_c_wr();
    }
    const double rr = cw * s;
    const double slope = rr / (v * v) > 0.04 ? v * v / cw / 25 : s;
    double anl = 50 * dp;
    if (anl > max_error_anl_ && max_steps_anl_ > 0) {
      double previous = 0;
      for (int j = 0; j < max_steps_anl_; ++j) {
        anl = cw * 128.9 * dp * std::pow(anl * 9.8159 * slope / (v * v * 0.5) + 1, -2.14);
        if (std::fabs(anl - previous) <= max_error_anl_) break;
        previous = anl;
      }
    }
    const double ax = entry.get_sr_crop_dist_x(), ay = entry.get_sr_crop_dist_y();
    const double rho = 1.15 * std::pow(anl / ax, -0.48) +
                       0.5 * std::pow(0.24 * std::pow(anl, 0.59) * std::pow(cw * dp, 0.41) / ay, 1.1);
    const double b = ay > 5 * dp ? ay : 5 * dp;
    const double beta = b / (b - dp);
    double fr = v / std::sqrt(9.8159 * h);
    if (beta * beta * beta * fr > 0.666) fr = 2 / (3 * beta * beta * beta);
    double depth_ratio = 0.4;
    if (max_steps_anl_ > 0) {
      const double frp = std::max(fr, 0.05);
      double e = 0.6, f = 0;
      for (int j = 0; j < max_steps_anl_; ++j) {
        f = (e - beta) * 2 * frp / (e * e - 1);
        depth_ratio = 1 - f;
        if (std::fabs(e - f) <= 1e-4) break;
        e = f;
      }
    }
    const double g = fr < 0.05 ? 799.9999999999999 : 2 / (fr * fr);
    lambda = 4 * h * dp / (b * ax) * (g * depth_ratio + cw * 1.31 * rho);
  }
  const double h3 = std::pow(h, 0.3333);
  const double x = 78.5272 / ((78.5272 / (k * k * h3) + lambda) * h3);
  return x > 0 ? std::sqrt(x) : 0.001;
}

void surface_routing_model::directional_fluxes(int r, int c, int pass, int recompute_index,
                                             int kind) {
  const bool fixed = method_ == surface_routing_method::water_single_fixed;
  double* w = weights_[r][c];
  double* v = velocity_[r][c];
  double* q = fluxes_[r][c];
  if (w[0] == 8 && pass != 0 && pass != recompute_index && !fixed) {
    q[0] = fluxes_stack_.level0[r][c];
    return;
  }
  // Method 5 needs nothing of the land use.
  const landuse_cell use = fixed ? landuse_cell{} : landuse_at(r, c);
  const LanduseRecord& entry = landuse_table[use.code];
  const int cultivation = fixed ? 0 : entry.get_sr_cultivation();
  double cover = 0.5;
  if (!fixed && (cultivation == 1 || cultivation == 2)) {
    const time_stamp& now = current_time;
    try {
      cover = entry.sr_resid_covrg_at(*log, static_cast<int>(now.day), static_cast<int>(now.month),
                                      static_cast<int>(now.year), std::max(use.layer, 1), r, c,
                                      elevation_[r][c]);
    } catch (int code) {
#pragma omp critical(surface_routing_failure)
      if (pass_failure_ == 0) pass_failure_ = code;
    } catch (...) {
#pragma omp critical(surface_routing_failure)
      if (pass_failure_ == 0) pass_failure_ = err::kOtherException;
    }
  }
  const bool varying_k = cultivation == 1 || cultivation == 2;
  const double k_st = fixed ? 0.0 : entry.get_sr_k_st();
  const double w2 = cellsize * cellsize;
  const double h0 = head[r][c];
  const bool water = uses_water_level(method_);
  const double z0 = elevation_[r][c] + (water ? h0 : 0);
  auto level = [&](int rr, int cc) {
    return elevation_[rr][cc] + (water ? neighbour_depth(rr, cc) : 0);
  };
  q[0] = 0;
  double sum = 0, cap_last = 0;
  for (int d = 1; d <= 8; ++d) {
    if (!(w[d] > 0) || !(h0 > 0)) {
      v[d] = 0, q[d] = 0;
      continue;
    }
    if (v[d] <= 0) v[d] = 0.1;
    const int rr = r + kDr[d], cc = c + kDc[d];
    const double ln = surface_routing::is_diagonal(d) ? cellsize * kSqrt2 : cellsize;
    const double dz = z0 - level(rr, cc);
    double slope = dz / ln;
    if (kind == 2 && !(elevation_[r][c] > level(rr, cc))) {
      const int o = surface_routing::opposite(d);
      slope = (level(r + kDr[o], c + kDc[o]) - level(rr, cc)) / (2 * ln);
    }
    const double s = slope > 0 ? std::sqrt(slope) : 0;
    const double cap = 2 * w2 * w[d] * dz / max_sub_time_step_;
    cap_last = cap;
    double vel = 0, discharge = 0;
    if (fixed) {
      vel = std::min(ln / (20 * min_sub_time_step_), std::pow(h0, 0.66667) * 10 * s);
      discharge = vel * ln * h0;
    } else {
      const double carried = std::min(cap, w2 * w[d] * h0 / max_sub_time_step_);
      double v_old = v[d], v_new = v[d], depth = 0, k = 0;
      // Without a cultivation law the coefficient is the land use's constant,
      // whatever the velocity and depth: it is taken once, not per step.
      auto coefficient = [&](double vel_now, double depth_now) {
        return varying_k ? strickler_coefficient(r, c, entry, cultivation, vel_now, depth_now, cover, s)
                         : k_st;
      };
      auto iterate = [&](double factor) __attribute__((always_inline)) {
        for (int j = 0; (j == 0 || std::fabs(v_new - v_old) > max_error_velocity_) &&
                        j < max_steps_velocity_;
             ++j) {
          const double mean = (v_old + v_new) / 2;
          depth = carried / mean / ln * factor;
          k = coefficient(mean, depth);
          v_old = v_new;
          v_new = std::pow(depth, 0.66667) * k * s;
        }
      };
      iterate(1);
      double concentration = 1;
      if (concentration_factor_ > 1 &&
          critical_shear[r][c] <= depth * 9815 * s * s * std::pow(k / k_st, 1.5)) {
        concentration = concentration_factor_;
        v_old = v_new;
        iterate(concentration);
      }
      if (depth / concentration > h0) {
        depth = h0 * concentration;
        // The depth is fixed from here on: its power is taken once.
        const double depth_power = std::pow(depth, 0.66667);
        k = coefficient(v_new, depth);
        for (int j = 0; j < max_steps_velocity_; ++j) {
          const double next = depth_power * k * s;
          const double change = std::fabs(next - v_new);
          v_new = next;
          k = coefficient(v_new, depth);
          if (change <= max_error_velocity_) break;
        }
      }
      if (depth >= 1e-4) {
        vel = v_new;
        discharge = vel * ln * depth / concentration;
      }
    }
    v[d] = vel, q[d] = discharge;
    q[0] += discharge;
    sum += discharge;
    report_fpe(r, c, 99, d, w[d], vel, discharge, 0.0, 0.0);
  }
  if (!fixed && sum > 0) {
    const double f = std::min(cap_last, w2 * h0 / max_sub_time_step_) / sum;
    if (f < 1) {
      for (int d = 1; d <= 8; ++d) {
        if (q[d] > 0) q[d] *= f;
      }
    }
  }
  const int main = static_cast<int>(v[0]);
  q[0] = main >= 1 && main <= 8 ? q[main] : q[0];
  fluxes_stack_.level0[r][c] = q[0];
}

void surface_routing_model::kinematic_pass(int pass, int recompute_index) {
  each_cell(cells_of_process(), ncols, [&](int r, int c) {
    double slope = 0, aspect = 0;
    int kind = 0;
    flow_direction(r, c, slope, aspect, kind);
    flow_weights(r, c, kind, pass, slope, aspect);
    directional_fluxes(r, c, pass, recompute_index, kind);
  });
}

// A cell sends no more than it holds in the sub-time step: its discharges are
// scaled down before the neighbours gather them.
void surface_routing_model::limit_outflows(double dt) {
  const double area = cellsize * cellsize;
  each_cell(cells_of_process(), ncols, [&](int r, int c) {
    double* q = fluxes_[r][c];
    double out = 0;
    for (int d = 1; d <= 8; ++d) out += q[d] > 0 ? q[d] : 0;
    const double held = std::max(surface_[r][c], 0.0) / 1000 * area;
    if (out * dt <= held || !(out > 0)) return;
    const double f = held / (out * dt);
    for (int d = 0; d <= 8; ++d) {
      if (q[d] > 0) q[d] *= f;
    }
    fluxes_stack_.level0[r][c] = q[0];
  });
}

double surface_routing_model::courant_time_step() {
  // Per-row minima, then their minimum: the same for any thread count.
  const owned_cells cells = cells_of_process();
  const int r0 = cells.first_row(), r1 = cells.last_row();
  if (r1 < r0) return 1e36;
  const bool diffusion = method_ == surface_routing_method::diffusion_wave;
  std::vector<double> row_min(static_cast<std::size_t>(r1 - r0 + 1), 1e36);
  auto row = [&](int r) {
    double smallest = 1e36;
    for (int c = cells.first_col(r); c <= cells.last_col(r); ++c) {
      if (!cells.owns(r, c)) continue;
      const double* v = velocity_[r][c];
      if (diffusion) {
#pragma GCC unroll 8
        for (int d = 1; d <= 8; ++d) {
          if (v[d] != 0) smallest = std::min(smallest, std::fabs(cellsize / v[d]));
        }
      } else {
        const double* w = weights_[r][c];
#pragma GCC unroll 8
        for (int d = 1; d <= 8; ++d) {
          if (w[d] > 1e-4 && v[d] > 1e-5) smallest = std::min(smallest, cellsize / v[d]);
        }
      }
    }
    row_min[static_cast<std::size_t>(r - r0)] = smallest;
  };
  if (static_cast<long long>(r1 - r0 + 1) * ncols < 16384) {
    for (int r = r0; r <= r1; ++r) row(r);
  } else {
    region_exceptions errors;
#pragma omp parallel for schedule(runtime)
    for (int r = r0; r <= r1; ++r) errors.run([&] { row(r); });
    errors.rethrow();
  }
  return *std::min_element(row_min.begin(), row_min.end());
}

void surface_routing_model::gather_in_out(int r, int c, double dt) {
  double in = 0;
  for (int t = 1; t <= tracer_count; ++t) tracer_inflow_[static_cast<std::size_t>(t)][r][c] = 0;
  // Away from the grid's edges every neighbour lies inside it.
  const bool within = r >= 2 && r <= nrows - 1 && c >= 2 && c <= ncols - 1;
  #pragma GCC unroll 8
  for (int d = 1; d <= 8; ++d) {
    const int rr = r + kDr[d], cc = c + kDc[d];
    if (!within && (rr < 1 || rr > nrows || cc < 1 || cc > ncols)) continue;
    if (zone_grid_[rr][cc] == nodata) continue;
    // Switch 3: no water crosses a subbasin border.
    if (module_switch == 3 && zone_grid_[rr][cc] != zone_grid_[r][c]) continue;
    const double q = fluxes_[rr][cc][surface_routing::opposite(d)];
    in += q;
    for (int t = 1; t <= tracer_count; ++t) {
      const auto k = static_cast<std::size_t>(t);
      tracer_inflow_[k][r][c] += q * tracer_records[k].concentration[rr][cc];
    }
  }
  qin[r][c] = in * dt;
  for (int t = 1; t <= tracer_count; ++t) tracer_inflow_[static_cast<std::size_t>(t)][r][c] *= dt * 1000;
  double out = 0;
  #pragma GCC unroll 8
  for (int d = 1; d <= 8; ++d) {
    if (fluxes_[r][c][d] <= 0) continue;
    if (module_switch == 3) {
      const int rr = r + kDr[d], cc = c + kDc[d];
      if (in_catchment(rr, cc) && zone_grid_[rr][cc] != zone_grid_[r][c]) continue;
    }
    out += fluxes_[r][c][d];
  }
  qout[r][c] = dt * out;
}

// --- The passes of the sub-step ---------------------------------------------------

void surface_routing_model::take_up_runoff() {
  const bool diffusion = method_ == surface_routing_method::diffusion_wave;
  // A radioactive tracer decays over the sub-step it spends on the surface:
  // the factor per model step to the power 1 / sub-steps, so a model step
  // decays it once whatever the number of sub-steps.
  std::vector<double> decay(static_cast<std::size_t>(tracer_count) + 1, 1.0);
  for (int t = 1; t <= tracer_count; ++t) {
    decay[static_cast<std::size_t>(t)] =
        std::pow(get_decay_factor(t), 1.0 / std::max(substep_count, 1));
  }
  each_cell(cells_of_process(), ncols, [&](int r, int c) {
    head[r][c] = direct_[r][c] / 1000;
    if (diffusion) {
      head[r][c] += elevation_[r][c];
      head_old_.grid[r][c] = head[r][c];
    }
    surface_[r][c] = direct_[r][c];
    for (int t = 1; t <= tracer_count; ++t) {
      const auto k = static_cast<std::size_t>(t);
      // The soil model hands an evaporating tracer as the concentration of
      // the direct runoff, any other as the amount it carries (mm times
      // concentration); the surface storage holds concentrations.
      double value = conc_direct_[k][r][c];
      if (!evaporating(t)) value = direct_[r][c] > 0 ? value / direct_[r][c] : 0.0;
      if (tracer_infos != nullptr && tracer_infos[t].radioactive != 0 &&
          !concentration_grids_shared_) {
        value *= decay[k];
      }
      tracer_records[k].concentration[r][c] = value;
      conc_storage_[k][r][c] = 0;
      conc_direct_[k][r][c] = 0;
    }
    direct_[r][c] = 0;
  });
}

// The storage concentration of the passes is the module's tracer storage
// grid, which the take-up filled; the post pass hands it on.
void surface_routing_model::settle_and_hand_over(double dt) {
  const double area = cellsize * cellsize;
  // Neighbours' concentrations are read across strip borders.
  for (int t = 1; t <= tracer_count; ++t) {
    MPIExchangeHalo(0, tracer_records[static_cast<std::size_t>(t)].concentration.rows());
  }
  // Every cell gathers before any cell changes its concentration, so a cell
  // reads its neighbours' concentrations of the same moment in any order.
  if (tracer_count > 0) {
    each_cell(cells_of_process(), ncols, [&](int r, int c) { gather_in_out(r, c, dt); });
  }
  each_cell(cells_of_process(), ncols, [&](int r, int c) {
    if (tracer_count == 0) gather_in_out(r, c, dt);
    qin[r][c] *= 1000 / area;
    qout[r][c] *= 1000 / area;
    const double held = surface_[r][c];
    for (int t = 1; t <= tracer_count; ++t) {
      const auto k = static_cast<std::size_t>(t);
      tracer_records[k].concentration[r][c] =
          tracer_records[k].concentration[r][c] * (held - qout[r][c]) + tracer_inflow_[k][r][c] / area;
    }
    double s = qin[r][c] + held - qout[r][c];
    if (s < 0) {
      qout[r][c] += s;
      s = 0;
    }
    for (int t = 1; t <= tracer_count; ++t) {
      double& cs = tracer_records[static_cast<std::size_t>(t)].concentration[r][c];
      cs = s > 0 ? cs / s : 0;
    }
    surface_[r][c] = s;
    if (river(r, c)) {
      direct_[r][c] += s;
      for (int t = 1; t <= tracer_count; ++t) {
        const auto k = static_cast<std::size_t>(t);
        conc_direct_[k][r][c] += tracer_records[k].concentration[r][c] * s;
        tracer_records[k].concentration[r][c] = 0;
      }
      surface_[r][c] = 0;
      head[r][c] = 0;
    } else {
      direct_[r][c] = 0;
      for (int t = 1; t <= tracer_count; ++t) conc_direct_[static_cast<std::size_t>(t)][r][c] = 0;
      head[r][c] = s / 1000;
    }
  });
}

void surface_routing_model::exchange_flow_grids() {
  MPIExchangeHalo(head_.index, nullptr);
  MPIExchangeHalo(head_old_.index, nullptr);
  MPIExchangeHaloStack(fluxes_stack_.index, nullptr);
}

// The bookkeeping of the sub-step. Every cell moves its own tracer values
// (any thread); its contributions to the flow-time zones, the tracer storage
// statistic and the surface-storage statistic are summed per row and then
// added in row order, so the sums are the same for any thread count.
void surface_routing_model::post_pass() {
  const int s_count = std::max(substep_count, 1);
  const int n = tracer_count;
  // Per zone key: water (t = 0) and each tracer six sums (direct runoff sx,
  // n, RelCellSum; interflow sx, n, RelCellSum), then per tracer the three
  // sums of its storage statistic.
  const std::size_t width = static_cast<std::size_t>(6 * (n + 1) + 3 * n);
  const std::size_t stat_base = static_cast<std::size_t>(6 * (n + 1));
  zone_statistics* storage_table[1] = {tables_[kStorage].table.get()};
  const owned_cells cells = cells_of_process();
  storage_sums_.start(cells.first_row(), cells.last_row(), storage_table);
  post_sums_.start(cells.first_row(), cells.last_row(), width);
  each_cell(cells, ncols, [&](int r, int c) {
    const int z = subbasin(r, c);
    const bool on_river = river(r, c);
    const double rw = cell_weight(r, c);
    const double surface = surface_[r][c];
    const double direct = direct_[r][c];
    const double inter = interflow_[r][c];
    const int q = flow_zone(r, c, z);
    exact_partial* sums = post_sums_.slot(r, (static_cast<std::int64_t>(z) << 32) | q);
    for (int t = 1; t <= n; ++t) {
      const auto k = static_cast<std::size_t>(t);
      // The storage concentration of the cell, before it is moved on.
      const double c_storage = tracer_records[k].concentration[r][c];
      conc_storage_[k][r][c] = c_storage;
      tracer_records[k].concentration[r][c] = 0;
      if (on_river) {
        double& cd = conc_direct_[k][r][c];
        cd = direct > 0 ? cd / direct : 0;
      }
      if (tracer_records[k].statistics && surface > 0) {
        exact_partial* st = sums + stat_base + 3 * (k - 1);
        st[0] += c_storage * rw * surface;
        st[1] += surface;
        st[2] += rw * surface;
      }
    }
    if (storage_sums_.any_on()) storage_sums_.add(r, c, z, 0, surface);
    if (on_river) sums[0] += s_count * direct * rw;
    sums[1] += 1;
    sums[2] += rw;
    sums[3] += s_count * inter * rw;
    sums[4] += 1;
    sums[5] += rw;
    for (int t = 1; t <= n; ++t) {
      const auto k = static_cast<std::size_t>(t);
      exact_partial* st = sums + 6 * k;
      // The direct runoff of a river cell holds a concentration for every
      // tracer here; the interflow a concentration of an evaporating tracer
      // and the amount of any other, as the soil model wrote it.
      if (on_river) st[0] += conc_direct_[k][r][c] * direct * rw;
      st[1] += direct;
      st[2] += rw * direct;
      st[3] += conc_interflow_[k][r][c] * (evaporating(t) ? inter : 1.0) * rw;
      st[4] += inter;
      st[5] += rw * inter;
    }
  });
  storage_sums_.add_to_tables();
  post_sums_.for_each([&](std::int64_t key, const exact_partial* sums) {
    const int z = static_cast<int>(key >> 32);
    const int q = static_cast<int>(key & 0xffffffff);
    for (int t = 0; t <= n; ++t) {
      const exact_partial* st = sums + 6 * t;
      zones_.book_sums(t, z, q, false, st[1], st[0], st[2]);
      zones_.book_sums(t, z, q, true, st[4], st[3], st[5]);
    }
    for (int t = 1; t <= n; ++t) {
      const auto k = static_cast<std::size_t>(t);
      if (!tracer_records[k].statistics) continue;
      const exact_partial* st = sums + stat_base + 3 * (k - 1);
      zone_stat_record& rec = tracer_records[k].zone_records[static_cast<std::size_t>(z)];
      rec.value_sum += st[0].value();
      rec.weight_sum += st[1].value();
      rec.effective_weight += st[2].value();
    }
  });
}

void surface_routing_model::run_substep(std::int64_t /*minute*/, std::int64_t /*hour*/,
                                      std::int64_t /*day*/, std::int64_t /*month*/,
                                      std::int64_t /*year*/) {
  if (module_switch == 0) return;
  const bool diffusion = method_ == surface_routing_method::diffusion_wave;
  take_up_runoff();
  // The conductances of the first pass read the neighbours' new levels, also
  // across process borders.
  if (diffusion) exchange_flow_grids();
  sub_time_step_ = min_sub_time_step_;
  const double length = sub_step_seconds();
  double elapsed = 0;
  double d = min_sub_time_step_;
  int pass = 0;
  int recompute_index = 0;
  int m = 0;
  while (elapsed < length - min_sub_time_step_ / 2) {
    if (diffusion) {
      balance_sums(0, d);
      compute_conductances();
      MPIExchangeHalo(roughness_x_.index, nullptr);
      MPIExchangeHalo(roughness_y_.index, nullptr);
      for (int k = 1;; ++k) {
        MPIExchangeHalo(head_.index, nullptr);
        MPIExchangeHalo(head_old_.index, nullptr);
        sweep_failure_ = 0;
        const double change = comm::allreduce_max(head_sweep(sub_time_step_, k));
        // A level that ends the run ends it on every process.
        if (std::isinf(change)) throw sweep_failure_ != 0 ? sweep_failure_ : kBadLevel;
        if (change <= max_error_velocity_) break;
        if (k >= max_steps_velocity_) {
          ++unconverged_;
          break;
        }
      }
      exchange_flow_grids();
      diffusive_fluxes();
    } else {
      exchange_flow_grids();
      pass_failure_ = 0;
      kinematic_pass(pass, recompute_index);
      log_fpe_report();
      if (pass_failure_ != 0) throw pass_failure_;
      exchange_flow_grids();
    }
    if (pass == 0) {
      const double courant = comm::allreduce_min(courant_time_step());
      const surface_routing::sub_time_step_choice choice = surface_routing::choose_sub_time_step(
          length, courant, min_sub_time_step_, max_sub_time_step_);
      sub_time_step_ = choice.sub_time_step;
      m = choice.count;
    }
    if (pass == recompute_index) {
      recompute_index = static_cast<int>(std::min(
          static_cast<double>(m) / (length / max_sub_time_step_) + recompute_index, 2e9));
    }
    if (diffusion) {
      balance_sums(1, d);
      settle_diffusion(d);
      exchange_flow_grids();
    } else {
      limit_outflows(sub_time_step_);
      MPIExchangeHaloStack(fluxes_stack_.index, nullptr);
      settle_and_hand_over(sub_time_step_);
      exchange_flow_grids();
    }
    d = sub_time_step_;
    elapsed += d;
    ++pass;
  }
  passes_ = pass;
  post_pass();
}
