// The sub-step of the groundwater model: leakage between the layers, face
// transmissivities, the solution of every layer (red-black relaxation or a
// direct solve per row), Darcy fluxes, the storage change handed to the
// soil model as "baseflow", the balance residual, tracer mixing and the
// control point; see groundwater_model.h.
//
// Results do not depend on the number of threads or processes: the
// relaxation updates the cells of one colour of a chess-board pattern at a
// time (they read only cells of the other colour) and exchanges the halo
// rows between the colours; the direct solve treats every row on its own and
// solves a row that several processes share whole, on the lowest of them;
// every sum over cells is formed per row and the rows are combined in row
// order.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "framework/printf_string.h"
#include "framework/region_exceptions.h"
#include "framework/zone_statistics.h"
#include "lateral/groundwater_model.h"

namespace {
// Fewer rows are solved on one thread: a sweep of a few rows is shorter
// than waking the others.
constexpr int kMinParallelRows = 16;
}  // namespace

void groundwater_model::solve_tridiagonal(int n, const double* lower, double* diag, const double* upper,
                                    double* rhs) {
  for (int i = 1; i < n; ++i) {
    const double m = lower[i] / diag[i - 1];
    diag[i] -= m * upper[i - 1];
    rhs[i] -= m * rhs[i - 1];
  }
  rhs[n - 1] /= diag[n - 1];
  for (int i = n - 2; i >= 0; --i) rhs[i] = (rhs[i] - upper[i] * rhs[i + 1]) / diag[i];
}

void groundwater_model::halo(int l, grid_slot slot) {
  MPIExchangeHalo(layer(l).index[slot], layer(l).grids[slot].rows());
}

void groundwater_model::halo_all(grid_slot slot) {
  for (int l = 1; l <= layer_count_; ++l) halo(l, slot);
}

bool groundwater_model::neighbour_takes_part(int r, int c, int r2, int c2) const {
  if (!valid_zone(r2, c2)) return false;
  if (glacier(r2, c2) >= 1) return false;
  if (module_switch == 3 && reference_grid[r2][c2] != reference_grid[r][c]) return false;
  return true;
}

double groundwater_model::cell_transmissivity(int l, int r, int c, bool x) const {
  if (glacier(r, c) > 0) return 0;
  const layer_state& s = layers_[idx(l)];
  const double b = s.thickness[r][c];
  double b_eff = b;
  if (l == 1) {
    if (thaw_depth_ != nullptr && thaw_depth_[r][c] != nodata) {
      if (-thaw_depth_[r][c] < b) b_eff = -thaw_depth_[r][c];
    } else if (frozen_depth_ != nullptr && frozen_depth_[r][c] != nodata) {
      b_eff = std::max(0.0, b - frozen_depth_[r][c] * frozen_depth_scaling_);
    }
  }
  const double k = x ? s.k_x[r][c] : s.k_y[r][c];
  const double h = s.grids[kHead][r][c];
  const double top = s.grids[kTop][r][c];
  if (h > top + 0.01) return k * b;
  return k * (h - top + b_eff);
}

double** groundwater_model::below_top_storage(int l) const {
  return l == 1 ? layers_[idx(1)].storage : unconfined_storage_.rows();
}

double groundwater_model::source(int l, int r, int c) const {
  const layer_state& s = layers_[idx(l)];
  double q = s.fix_q[r][c] == nodata ? 0 : s.fix_q[r][c];
  if (l < layer_count_) q += s.grids[kLeakage][r][c];
  if (l > 1) q -= layers_[idx(l - 1)].grids[kLeakage][r][c];
  return q;
}

void groundwater_model::compute_leakage(int l) {
  layer_state& s = layer(l);
  const layer_state& below = layer(l + 1);
  const owned_cells cells = cells_of_process();
  cells.parallel_for_each([&](int r, int c) {
    if (glacier(r, c) >= 1) {
      s.grids[kLeakage][r][c] = 0;
      return;
    }
    const double hl = s.grids[kHead][r][c];
    const double hn = below.grids[kHead][r][c];
    const double top = below.grids[kTop][r][c];
    double d = hn - hl;
    if (hn <= hl && hn < top) d = std::min(0.0, top - hl);
    d = std::clamp(d, -1.0, 1.0);
    s.grids[kLeakage][r][c] = d * s.kolmation[r][c];
  });
}

void groundwater_model::start_substep_layer(int l) {
  layer_state& s = layer(l);
  double** h = s.grids[kHead].rows();
  double** h0 = s.grids[kHeadOld].rows();
  double** h00 = s.grids[kHeadOldOld].rows();
  double** hp = s.grids[kPrevious].rows();
  const owned_cells cells = cells_of_process();
  cells.parallel_for_each([&](int r, int c) {
    if (glacier(r, c) >= 1) return;
    h00[r][c] = h0[r][c];
    double start = l == 1 ? start_head(r, c) : h[r][c];
    // A fixed head holds from the start of the sub-step, so that every
    // neighbour sees it as a known value in the first iteration.
    if (s.fix_h[r][c] != nodata) start = h00[r][c] = s.fix_h[r][c];
    h[r][c] = h0[r][c] = hp[r][c] = start;
    for (std::size_t n = 1; n < tracers_.size(); ++n) {
      if (substep_decay_[n] != 1.0) tracers_[n].storage[idx(l)][r][c] *= substep_decay_[n];
    }
  });
}

void groundwater_model::compute_transmissivities() {
  const owned_cells cells = cells_of_process();
  for (int l = 1; l <= layer_count_; ++l) {
    layer_state& s = layer(l);
    double** h = s.grids[kHead].rows();
    const int first = std::max(first_row - 1, 1);
    const int last = std::min(last_row + 1, nrows);
    for (grid_slot slot : {kTransX, kTransY})
      for (int r = first; r <= last; ++r) std::fill(s.grids[slot][r] + 1, s.grids[slot][r] + ncols + 1, 0.0);
    cells.parallel_for_each([&](int r, int c) {
      if (glacier(r, c) >= 1) return;
      for (const bool x : {true, false}) {
        const int r2 = x ? r : r + 1;
        const int c2 = x ? c + 1 : c;
        double ta = cell_transmissivity(l, r, c, x);
        double tb = 0;
        if (neighbour_takes_part(r, c, r2, c2)) {
          tb = cell_transmissivity(l, r2, c2, x);
          const double ka = x ? s.k_x[r][c] : s.k_y[r][c];
          const double kb = x ? s.k_x[r2][c2] : s.k_y[r2][c2];
          // A dry cell conducts only water that flows into it.
          if (ta <= 0 && tb > 0) {
            ta = (h[r2][c2] > h[r][c] && ka > 0 && glacier(r, c) == 0) ? tb : 0;
          } else if (tb <= 0 && ta > 0) {
            tb = (h[r][c] > h[r2][c2] && kb > 0 && raw_glacier(r2, c2) <= 0) ? ta : 0;
          }
        }
        const double face = ta + tb > 0 ? 2 * ta * tb / (ta + tb) : 0;
        (x ? s.grids[kTransX] : s.grids[kTransY])[r][c] = face;
      }
    });
  }
}

double groundwater_model::sor_sweep(int l) {
  layer_state& s = layer(l);
  double** h = s.grids[kHead].rows();
  double** h0 = s.grids[kHeadOld].rows();
  double** hp = s.grids[kPrevious].rows();
  double** tx = s.grids[kTransX].rows();
  double** ty = s.grids[kTransY].rows();
  double** top = s.grids[kTop].rows();
  double** storage1 = below_top_storage(l);
  const double dt = substep_seconds();
  const double a = alpha_;
  const owned_cells cells = cells_of_process();
  const int r0 = cells.first_row();
  const int r1 = cells.last_row();
  const auto rows = static_cast<std::size_t>(std::max(r1 - r0 + 1, 0));
  std::vector<double> row_error(rows, 0.0);
  std::vector<double> row_omega(rows, 0.0);
  std::vector<std::int64_t> row_count(rows, 0);

  for (int colour = 0; colour < 2; ++colour) {
    region_exceptions errors;
#pragma omp parallel for schedule(runtime) if (r1 - r0 >= kMinParallelRows)
    for (int r = r0; r <= r1; ++r) {
      errors.run([&] {
        double err = 0;
        double omega_sum = 0;
        std::int64_t omega_count = 0;
        const int c1 = cells.last_col(r);
        int c = cells.first_col(r);
        if (((r + c) & 1) != colour) ++c;
        for (; c <= c1; c += 2) {
          if (!cells.owns(r, c) || glacier(r, c) >= 1) continue;
          if (s.fix_h[r][c] != nodata) continue;  // set at the start of the sub-step
          const double dxc = dx(r, c);
          const double dyc = dy(r, c);
          const double area = dxc * dyc;
          const double own = h[r][c];
          const double cn = r > 1 ? dxc / dyc * ty[r - 1][c] : 0;
          const double cs = dxc / dyc * ty[r][c];
          const double ce = dyc / dxc * tx[r][c];
          const double cw = c > 1 ? dyc / dxc * tx[r][c - 1] : 0;
          auto mixed = [&](double cond, int r2, int c2) {
            if (cond == 0) return 0.0;
            return cond * ((1 - a) * h0[r2][c2] + a * h[r2][c2]);
          };
          const double sum_c = cn + cs + ce + cw;
          const double sum_h = mixed(cn, r - 1, c) + mixed(cs, r + 1, c) + mixed(ce, r, c + 1) +
                               mixed(cw, r, c - 1);
          const bool confined = h0[r][c] >= top[r][c];
          const double sc = confined ? s.storage[r][c] : storage1[r][c];
          const double q = source(l, r, c);
          const double denominator = a * sum_c + sc * area / dt;
          if (denominator == 0) continue;
          double target =
              (area * q + sc * area * h0[r][c] / dt + sum_h - (1 - a) * sum_c * h0[r][c]) /
              denominator;
          // A head that crosses the top of the layer stores the part above it
          // with the layer's own coefficient and the part below it with that
          // of layer 1: solve again with the coefficient of the other side,
          // so that the water stored is what flowed in.
          const double other = confined ? storage1[r][c] : s.storage[r][c];
          if (other != sc && (target >= top[r][c]) != confined) {
            const double stored0 = sc * (h0[r][c] - top[r][c]);
            const double across = a * sum_c + other * area / dt;
            const double crossed =
                across != 0 ? (area * q + area * (other * top[r][c] + stored0) / dt + sum_h -
                               (1 - a) * sum_c * h0[r][c]) /
                                  across
                            : top[r][c];
            // Back on the first side: the head stops at the top.
            target = (crossed >= top[r][c]) != confined ? crossed : top[r][c];
          }
          const double d = target - own;
          err = std::max(err, confined ? std::fabs(d) / 5 : std::fabs(d));
          if (adaptive_relaxation_) {
            double omega = 1;
            if (own != hp[r][c]) {
              omega = d / (own - hp[r][c]) + 1;
              if (omega <= 0) omega = 1;
            }
            if (omega > 2) omega = 2;
            h[r][c] = own + omega * d;
            omega_sum += omega;
            ++omega_count;
            hp[r][c] = own;
          } else {
            h[r][c] = sor_parameter_ == 1 ? target : own + sor_parameter_ * d;
          }
        }
        const auto k = static_cast<std::size_t>(r - r0);
        row_error[k] = std::max(row_error[k], err);
        row_omega[k] += omega_sum;
        row_count[k] += omega_count;
      });
    }
    errors.rethrow();
    // The other colour reads the cells just updated, also across processes.
    halo(l, kHead);
  }
  double error = 0;
  for (std::size_t k = 0; k < rows; ++k) {
    error = std::max(error, row_error[k]);
    s.omega_sum += row_omega[k];
    s.omega_count += row_count[k];
  }
  return error;
}

// One grid row prepared for the direct solve: per column the kind of the
// cell, its head and the coefficients of its row equation. The values of
// one field lie together (field f of column c at f * stride + c), so that a
// row travels between processes as one block of doubles.
struct groundwater_model::line_row {
  enum field : int { kKind, kHeadValue, kLower, kUpper, kDiag, kRhs, kEastOpen, kAlone, kFields };
  // Kinds of cell.
  static constexpr double kNone = 0;      // not computed here: no zone, glacier, another process
  static constexpr double kFixed = 1;     // fixed head
  static constexpr double kFree = 2;      // joined to at least one neighbour
  static constexpr double kIsolated = 3;  // no face with a positive transmissivity

  explicit line_row(int ncols)
      : stride(static_cast<std::size_t>(ncols) + 2),
        values(static_cast<std::size_t>(kFields) * stride, 0.0),
        lower(stride), diag(stride), upper(stride), rhs(stride), column(stride) {}
  double& at(field f, int c) { return values[static_cast<std::size_t>(f) * stride + static_cast<std::size_t>(c)]; }
  double at(field f, int c) const {
    return values[static_cast<std::size_t>(f) * stride + static_cast<std::size_t>(c)];
  }
  double* data() { return values.data(); }
  std::int64_t size() const { return static_cast<std::int64_t>(values.size()); }
  double* heads() { return values.data() + static_cast<std::size_t>(kHeadValue) * stride; }
  // Takes the columns that another process filled.
  void merge(const line_row& other) {
    for (std::size_t c = 0; c < stride; ++c) {
      if (other.values[c] == kNone) continue;
      for (std::size_t f = 0; f < static_cast<std::size_t>(kFields); ++f) values[f * stride + c] = other.values[f * stride + c];
    }
  }

  std::size_t stride;
  std::vector<double> values;
  // Work arrays of the tridiagonal systems.
  std::vector<double> lower, diag, upper, rhs;
  std::vector<int> column;
};

void groundwater_model::fill_line_row(int l, int r, const owned_cells& cells, line_row& row) {
  using F = line_row::field;
  layer_state& s = layer(l);
  double** h = s.grids[kHead].rows();
  double** h0 = s.grids[kHeadOld].rows();
  double** h00 = s.grids[kHeadOldOld].rows();
  double** tx = s.grids[kTransX].rows();
  double** ty = s.grids[kTransY].rows();
  const double dt = line_seconds_ > 0 ? line_seconds_ : substep_seconds();
  std::fill(row.values.begin(), row.values.begin() + static_cast<std::ptrdiff_t>(row.stride), line_row::kNone);
  const int c1 = cells.last_col(r);
  for (int c = cells.first_col(r); c <= c1; ++c) {
    if (!cells.owns(r, c) || glacier(r, c) >= 1) continue;
    if (s.fix_h[r][c] != nodata) {
      h[r][c] = h0[r][c] = h00[r][c] = s.fix_h[r][c];
      row.at(F::kKind, c) = line_row::kFixed;
      row.at(F::kHeadValue, c) = h[r][c];
      continue;
    }
    row.at(F::kHeadValue, c) = h[r][c];
    const double t_w = c > 1 ? tx[r][c - 1] : 0;
    const double t_n = r > 1 ? ty[r - 1][c] : 0;
    if (tx[r][c] <= 0 && t_w <= 0 && ty[r][c] <= 0 && t_n <= 0) {
      const double sc = s.storage[r][c];
      row.at(F::kKind, c) = line_row::kIsolated;
      row.at(F::kAlone, c) = sc > 0 ? dt * source(l, r, c) / sc : 0;
      continue;
    }
    const double dxc = dx(r, c);
    const double dyc = dy(r, c);
    const double aw = t_w > 0 ? t_w / dx(r, c - 1) : 0;
    const double te = tx[r][c];
    const double ae = te > 0 && c < ncols ? te / dx(r, c + 1) : 0;
    const double ts = ty[r][c];
    const double qn = t_n > 0 ? t_n / dyc * (h0[r][c] - h0[r - 1][c]) / dy(r - 1, c) : 0;
    const double qs = ts > 0 && r < nrows ? ts / dyc * (h0[r + 1][c] - h0[r][c]) / dy(r + 1, c) : 0;
    const double sc = s.storage[r][c];
    row.at(F::kKind, c) = line_row::kFree;
    row.at(F::kLower, c) = aw;
    row.at(F::kUpper, c) = ae;
    row.at(F::kDiag, c) = -dxc * sc / dt - aw - ae;
    row.at(F::kRhs, c) = dxc * (-sc * h0[r][c] / dt - qs + qn - source(l, r, c));
    row.at(F::kEastOpen, c) = te > 0 ? 1 : 0;
  }
}

double groundwater_model::solve_line_row(line_row& row, int first_col, int last_col) {
  using F = line_row::field;
  double err = 0;
  auto joins = [&](int c) {
    const double kind = row.at(F::kKind, c);
    return kind == line_row::kFree || kind == line_row::kIsolated;
  };
  int c = first_col;
  while (c <= last_col) {
    const double kind = row.at(F::kKind, c);
    if (kind == line_row::kNone || kind == line_row::kFixed) {
      ++c;
      continue;
    }
    if (kind == line_row::kIsolated) {
      // Only the cell's own source changes it.
      const double d = row.at(F::kAlone, c);
      row.at(F::kHeadValue, c) += d;
      err = std::max(err, std::fabs(d));
      ++c;
      continue;
    }
    // The run: cells joined along the row by a positive transmissivity.
    int m = 0;
    for (;;) {
      row.column[static_cast<std::size_t>(m++)] = c;
      if (c + 1 > last_col || row.at(F::kEastOpen, c) == 0 || !joins(c + 1)) break;
      ++c;
    }
    ++c;
    bool solvable = true;
    for (int i = 0; i < m; ++i) {
      const int cc = row.column[static_cast<std::size_t>(i)];
      const auto k = static_cast<std::size_t>(i);
      row.lower[k] = row.at(F::kLower, cc);
      row.upper[k] = row.at(F::kUpper, cc);
      row.diag[k] = row.at(F::kDiag, cc);
      row.rhs[k] = row.at(F::kRhs, cc);
      // Neighbours outside the run (fixed heads) enter with their heads.
      if (i == 0 && row.lower[k] > 0) row.rhs[k] -= row.lower[k] * row.at(F::kHeadValue, cc - 1);
      if (i == m - 1 && row.upper[k] > 0) row.rhs[k] -= row.upper[k] * row.at(F::kHeadValue, cc + 1);
      solvable = solvable && row.diag[k] != 0;
    }
    row.lower[0] = 0;
    row.upper[static_cast<std::size_t>(m - 1)] = 0;
    if (!solvable) continue;
    solve_tridiagonal(m, row.lower.data(), row.diag.data(), row.upper.data(), row.rhs.data());
    for (int i = 0; i < m; ++i) {
      const int cc = row.column[static_cast<std::size_t>(i)];
      double& head = row.at(F::kHeadValue, cc);
      err = std::max(err, std::fabs(row.rhs[static_cast<std::size_t>(i)] - head));
      head = row.rhs[static_cast<std::size_t>(i)];
    }
  }
  return err;
}

void groundwater_model::store_line_row(int l, int r, const owned_cells& cells, const line_row& row) {
  using F = line_row::field;
  double** h = layer(l).grids[kHead].rows();
  const int c1 = cells.last_col(r);
  for (int c = cells.first_col(r); c <= c1; ++c) {
    const double kind = row.at(F::kKind, c);
    if ((kind == line_row::kFree || kind == line_row::kIsolated) && cells.owns(r, c)) {
      h[r][c] = row.at(F::kHeadValue, c);
    }
  }
}

const std::vector<groundwater_model::shared_row>& groundwater_model::shared_rows() {
  if (shared_rows_known_) return shared_rows_;
  shared_rows_known_ = true;
  const owned_cells cells = cells_of_process();
  double** owners = mpi_regions_grid;
  if (owners == nullptr || comm::size() < 2) return shared_rows_;
  for (int r = cells.first_row(); r <= cells.last_row(); ++r) {
    if (owners[r] == nullptr) continue;
    std::vector<int> ranks;
    bool mine = false;
    const int c1 = cells.last_col(r);
    for (int c = cells.first_col(r); c <= c1; ++c) {
      if (!valid_zone(r, c)) continue;
      const double o = owners[r][c];
      if (!(o >= 0 && o < comm::size())) continue;
      const int p = static_cast<int>(o);
      mine = mine || p == rank;
      if (std::find(ranks.begin(), ranks.end(), p) == ranks.end()) ranks.push_back(p);
    }
    if (!mine || ranks.size() < 2) continue;
    std::sort(ranks.begin(), ranks.end());
    shared_rows_.push_back(shared_row{r, std::move(ranks)});
  }
  return shared_rows_;
}

double groundwater_model::solve_shared_rows(int l) {
  // The lowest process of a shared row gathers the other parts, solves the
  // row whole and sends the heads back; the others wait for them. Rows are
  // independent of each other in this solve, so no order among them matters.
  constexpr int kPartTag = 32765;
  constexpr int kHeadsTag = 32766;
  const std::vector<shared_row>& shared = shared_rows();
  if (shared.empty()) return 0;
  const owned_cells cells = cells_of_process();
  std::vector<line_row> mine;
  std::vector<std::vector<line_row>> parts(shared.size());
  mine.reserve(shared.size());
  for (std::size_t k = 0; k < shared.size(); ++k) {
    mine.emplace_back(ncols);
    fill_line_row(l, shared[k].row, cells, mine[k]);
  }
  {
    comm::RequestSet requests;
    for (std::size_t k = 0; k < shared.size(); ++k) {
      const int solver = shared[k].owners.front();
      if (solver != rank) {
        requests.post_send(mine[k].data(), mine[k].size(), solver, kPartTag);
        continue;
      }
      for (std::size_t p = 1; p < shared[k].owners.size(); ++p) {
        parts[k].emplace_back(ncols);
        requests.post_recv(parts[k].back().data(), parts[k].back().size(), shared[k].owners[p],
                           kPartTag);
      }
    }
    requests.wait_all();
  }
  double error = 0;
  {
    comm::RequestSet requests;
    const auto heads = static_cast<std::int64_t>(mine.empty() ? 0 : mine.front().stride);
    for (std::size_t k = 0; k < shared.size(); ++k) {
      const int r = shared[k].row;
      const int solver = shared[k].owners.front();
      if (solver != rank) {
        requests.post_recv(mine[k].heads(), heads, solver, kHeadsTag);
        continue;
      }
      for (const line_row& part : parts[k]) mine[k].merge(part);
      error = std::max(error, solve_line_row(mine[k], cells.first_col(r), cells.last_col(r)));
      for (std::size_t p = 1; p < shared[k].owners.size(); ++p) {
        requests.post_send(mine[k].heads(), heads, shared[k].owners[p], kHeadsTag);
      }
    }
    requests.wait_all();
  }
  for (std::size_t k = 0; k < shared.size(); ++k) store_line_row(l, shared[k].row, cells, mine[k]);
  return error;
}

double groundwater_model::line_solve(int l) {
  const owned_cells cells = cells_of_process();
  const int r0 = cells.first_row();
  const int r1 = cells.last_row();
  const std::vector<shared_row>& shared = shared_rows();
  std::vector<double> row_error(static_cast<std::size_t>(std::max(r1 - r0 + 1, 0)), 0.0);

  region_exceptions errors;
#pragma omp parallel if (r1 - r0 >= kMinParallelRows)
  {
    // Work arrays of this thread, for every row it solves; a thread without
    // them skips its rows.
    std::optional<line_row> row;
    errors.run([&] { row.emplace(ncols); });
#pragma omp for schedule(runtime)
    for (int r = r0; r <= r1; ++r) {
      if (!row) continue;
      errors.run([&] {
        const bool is_shared = std::any_of(shared.begin(), shared.end(),
                                           [r](const shared_row& s) { return s.row == r; });
        if (is_shared) return;
        fill_line_row(l, r, cells, *row);
        row_error[static_cast<std::size_t>(r - r0)] =
            solve_line_row(*row, cells.first_col(r), cells.last_col(r));
        store_line_row(l, r, cells, *row);
      });
    }
  }
  errors.rethrow();
  double error = solve_shared_rows(l);
  for (const double e : row_error) error = std::max(error, e);
  return error;
}

double groundwater_model::line_stability_bound() {
  const owned_cells cells = cells_of_process();
  double bound = HUGE_VAL;
  for (int l = 1; l <= layer_count_; ++l) {
    layer_state& s = layer(l);
    double** ty = s.grids[kTransY].rows();
    cells.for_each([&](int r, int c) {
      if (glacier(r, c) >= 1 || s.fix_h[r][c] != nodata) return;
      const double sc = s.storage[r][c];
      if (!(sc > 0)) return;
      const double dyc = dy(r, c);
      const double t_n = r > 1 ? ty[r - 1][c] : 0;
      const double t_s = r < nrows ? ty[r][c] : 0;
      double rate = 0;
      if (t_n > 0) rate += t_n / (dyc * dy(r - 1, c));
      if (t_s > 0) rate += t_s / (dyc * dy(r + 1, c));
      if (rate > 0) bound = std::min(bound, sc / rate);
    });
  }
  return comm::allreduce_min(bound);
}

// The parts of a split sub-step start from the heads the part before
// reached; afterwards the old heads are those of the sub-step's start again,
// so that the flows, the balance and the baseflow cover the whole sub-step.
void groundwater_model::solve_line_parts(int l, int parts) {
  layer_state& s = layer(l);
  double** h = s.grids[kHead].rows();
  double** h0 = s.grids[kHeadOld].rows();
  const owned_cells cells = cells_of_process();
  std::vector<double> start;
  cells.for_each([&](int r, int c) { start.push_back(h0[r][c]); });
  double error = 0;
  for (int p = 1; p <= parts; ++p) {
    if (p > 1) {
      cells.for_each([&](int r, int c) {
        if (glacier(r, c) < 1) h0[r][c] = h[r][c];
      });
      halo(l, kHeadOld);
      halo(l, kHead);
    }
    error = std::max(error, line_solve(l));
    // A head that ran away ends the run at the part where it happened.
    check_heads(l);
  }
  std::size_t k = 0;
  cells.for_each([&](int r, int c) { h0[r][c] = start[k++]; });
  halo(l, kHeadOld);
  s.error = comm::allreduce_max(error);
}

std::int64_t groundwater_model::count_oscillations(int l) {
  layer_state& s = layer(l);
  double** h = s.grids[kHead].rows();
  double** h0 = s.grids[kHeadOld].rows();
  double** h00 = s.grids[kHeadOldOld].rows();
  const double m = maxerror_allowed_;
  s.osc_count = 0;
  s.osc_sum = 0;
  s.osc_max = 0;
  cells_of_process().for_each([&](int r, int c) {
    const double p = h0[r][c] - h00[r][c];
    const double d = h[r][c] - h0[r][c];
    if ((p > m && d < -m) || (p < -m && d > m)) {
      ++s.osc_count;
      s.osc_sum += std::fabs(d);
      s.osc_max = std::max(s.osc_max, std::fabs(d));
    }
  });
  s.osc_count = comm::allreduce_sum(s.osc_count);
  s.osc_sum = comm::allreduce_sum(s.osc_sum);
  s.osc_max = comm::allreduce_max(s.osc_max);
  return s.osc_count;
}

void groundwater_model::compute_flows() {
  const owned_cells cells = cells_of_process();
  for (int l = 1; l <= layer_count_; ++l) {
    layer_state& s = layer(l);
    double** h = s.grids[kHead].rows();
    cells.parallel_for_each([&](int r, int c) {
      double qx = 0;
      double qy = 0;
      if (glacier(r, c) < 1) {
        // A face closed to lateral flow (switch 3 at a subbasin border)
        // carries no flux.
        if (neighbour_takes_part(r, c, r, c + 1)) qx = (h[r][c] - h[r][c + 1]) * s.k_x[r][c] / dx(r, c);
        if (neighbour_takes_part(r, c, r + 1, c)) qy = (h[r][c] - h[r + 1][c]) * s.k_y[r][c] / dy(r, c);
      }
      s.grids[kFlowX][r][c] = qx;
      s.grids[kFlowY][r][c] = qy;
    });
  }
}

// Water stored per unit area (m) when the head moves from h0 to h in a
// layer whose top lies at top: above the top with the layer's coefficient
// s_layer, below it with s_below (layer 1's), as the relaxation sweep stores
// it. The same coefficient on both sides gives (h - h0) s_layer.
double groundwater_model::stored_change(double h0, double h, double top, double s_layer,
                                  double s_below) {
  if (s_layer == s_below || (h0 >= top && h >= top)) return (h - h0) * s_layer;
  if (h0 < top && h < top) return (h - h0) * s_below;
  const double end = (h >= top ? s_layer : s_below) * (h - top);
  const double start = (h0 >= top ? s_layer : s_below) * (h0 - top);
  return end - start;
}

void groundwater_model::compute_balance(int l) {
  layer_state& s = layer(l);
  double** h = s.grids[kHead].rows();
  double** h0 = s.grids[kHeadOld].rows();
  double** tx = s.grids[kTransX].rows();
  double** ty = s.grids[kTransY].rows();
  double** qx = s.grids[kFlowX].rows();
  double** qy = s.grids[kFlowY].rows();
  double** top = s.grids[kTop].rows();
  double** storage1 = below_top_storage(l);
  const double dt = substep_seconds();
  const owned_cells cells = cells_of_process();
  const bool last_layer = l == layer_count_;
  // The line solve stores with the layer's own coefficient on both sides.
  double** below = method_ == kRelaxation ? storage1 : s.storage;
  cells.parallel_for_each([&](int r, int c) {
    if (glacier(r, c) >= 1) {
      s.grids[kBalance][r][c] = 0;
      for (std::size_t n = 1; n < tracers_.size(); ++n) tracers_[n].flux[r][c] = tracers_[n].storage[idx(l)][r][c];
      return;
    }
    const double dxc = dx(r, c);
    const double dyc = dy(r, c);
    const double area = dxc * dyc;
    // Volumes into the cell over the sub-step: east, south, west, north,
    // from the layer above, from the layer below.
    double v[6] = {0, 0, 0, 0, 0, 0};
    if (valid_zone(r, c + 1) && qx[r][c] != nodata) v[0] = -(h[r][c] - h[r][c + 1]) / dxc * tx[r][c] * dyc * dt;
    if (valid_zone(r + 1, c) && qy[r][c] != nodata) v[1] = -(h[r][c] - h[r + 1][c]) / dyc * ty[r][c] * dxc * dt;
    if (valid_zone(r, c - 1) && qx[r][c - 1] != nodata) v[2] = (h[r][c - 1] - h[r][c]) / dxc * tx[r][c - 1] * dyc * dt;
    if (valid_zone(r - 1, c) && qy[r - 1][c] != nodata) v[3] = (h[r - 1][c] - h[r][c]) / dyc * ty[r - 1][c] * dxc * dt;
    if (l > 1) v[4] = -layer(l - 1).grids[kLeakage][r][c] * area * dt;
    if (!last_layer) v[5] = s.grids[kLeakage][r][c] * area * dt;
    // The fixed flux is a known inflow of the cell.
    const double fixed = s.fix_q[r][c] == nodata ? 0 : s.fix_q[r][c] * area * dt;
    const double sum = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + fixed;
    s.grids[kBalance][r][c] =
        (stored_change(h0[r][c], h[r][c], top[r][c], s.storage[r][c], below[r][c]) - sum / area) *
        1000;

    if (tracers_.size() <= 1) return;
    const double stored = storage1[r][c] * area * std::max(0.0, s.thickness[r][c] + std::min(0.0, h0[r][c] - top[r][c]));
    for (std::size_t n = 1; n < tracers_.size(); ++n) {
      double** conc = tracers_[n].storage[idx(l)].rows();
      const double own = conc[r][c];
      double carried[6] = {own, own, own, own, own, own};
      if (v[0] != 0 && !(qx[r][c] > 0)) carried[0] = conc[r][c + 1];
      if (v[1] != 0 && !(qy[r][c] > 0)) carried[1] = conc[r + 1][c];
      if (v[2] != 0 && qx[r][c - 1] > 0) carried[2] = conc[r][c - 1];
      if (v[3] != 0 && qy[r - 1][c] > 0) carried[3] = conc[r - 1][c];
      if (l > 1 && layer(l - 1).grids[kLeakage][r][c] < 0) carried[4] = tracers_[n].storage[idx(l - 1)][r][c];
      if (!last_layer && s.grids[kLeakage][r][c] >= 0) carried[5] = tracers_[n].storage[idx(l + 1)][r][c];
      double mass = stored * own;
      double total = stored;
      for (int k = 0; k < 6; ++k) {
        mass += v[k] * carried[k];
        total += v[k];
      }
      tracers_[n].flux[r][c] = total > 0 ? mass / total : 0;
    }
    mixed_volume_[r][c] = stored + v[0] + v[1] + v[2] + v[3] + v[4] + v[5];
  });

  // Tracer statistics: summed in row-major order, then the new storages.
  for (std::size_t n = 1; n < tracers_.size(); ++n) {
    tracer_layers& t = tracers_[n];
    auto& records = t.zone_records[idx(l)];
    cells.for_each([&](int r, int c) {
      if (glacier(r, c) >= 1) return;
      const int code = static_cast<int>(reference_grid[r][c]);
      if (code < 0 || code > highest_zone_code || zone_ranks == nullptr) return;
      zone_stat_record& z = records[static_cast<std::size_t>(zone_ranks[code])];
      const double value = t.flux[r][c];
      const double total = mixed_volume_[r][c];
      if (cell_weight_grid != nullptr) {
        const double w = cell_weight_grid[r][c];
        z.value_sum += value * w;
        z.weight_sum += total * w;
        z.effective_weight += w;
      } else {
        z.value_sum += value;
        z.weight_sum += total;
        z.effective_weight += total;
      }
    });
    cells.for_each_cell([&](int r, int c, bool owned) {
      if (owned) t.storage[idx(l)][r][c] = t.flux[r][c];
    });
    MPIExchangeHalo(t.storage_index[idx(l)], t.storage[idx(l)].rows());
  }
}

void groundwater_model::check_heads(int l) {
  double** h = layer(l).grids[kHead].rows();
  int bad_row = 0;
  int bad_col = 0;
  cells_of_process().for_each([&](int r, int c) {
    if (bad_row == 0 && !std::isfinite(h[r][c])) {
      bad_row = r;
      bad_col = c;
    }
  });
  const std::int32_t any = comm::allreduce_max(static_cast<std::int32_t>(bad_row > 0 ? 1 : 0));
  if (any == 0) return;
  const time_stamp& t = step_time_;
  const std::string date = printf_string("%02d.%02d.%04d %02d:%02d", static_cast<int>(t.day),
                                         static_cast<int>(t.month), static_cast<int>(t.year),
                                         static_cast<int>(t.hour), static_cast<int>(t.minute));
  if (bad_row > 0) {
    ::fatal(*log, kNotFinite, "in modul ", name, ": the head of layer ", l, " in row ", bad_row,
          ", column ", bad_col, " is not a finite number (", h[bad_row][bad_col], ") at ", date);
  }
  ::fatal(*log, kNotFinite, "in modul ", name, ": a head of layer ", l,
        " is not a finite number on another process at ", date);
}

void groundwater_model::write_report(int l) {
  if (method_ != kRelaxation) return;
  const std::int64_t minutes = 60 * step_time_.hour + step_time_.minute +
                               static_cast<std::int64_t>(min_to_int_end);
  const bool due = (minutes % (60 * static_cast<std::int64_t>(report_interval)) == 0 &&
                    step_time_.hour != 0) ||
                   report_interval == 1;
  if (!due) return;
  const layer_state& s = layer(l);
  const double omega = adaptive_relaxation_
                           ? (s.omega_count > 0 ? s.omega_sum / static_cast<double>(s.omega_count) : 0)
                           : sor_parameter_;
  const double mean = s.osc_count < 1 ? 0 : s.osc_sum / static_cast<double>(s.osc_count);
  *log << "GWlevel " << l << ", MPI-rank " << rank << ", Steps " << s.iterations << " err "
       << s.error << ", SOR " << omega << ", osc. at " << static_cast<long long>(s.osc_count)
       << " points (av: " << mean << ", max " << s.osc_max << ")" << DiagStream::kEndEntry;
}

void groundwater_model::run_substep() {
  if (is_active() == 0) return;
  // The soil model owns the water table and "baseflow": both are taken from
  // the pool every sub-step, so that a grid it has allocated anew (a state
  // read again) is the one used.
  distance_ = grid_pool[distance_index_].grid;
  baseflow_ = grid_pool[baseflow_index_].grid;
  for (std::size_t n = 1; n < tracers_.size(); ++n)
    for (auto& st : tracers_[n].statistics)
      if (st) st->reset_step();
  for (std::size_t n = 1; n < tracers_.size(); ++n)
    for (auto& records : tracers_[n].zone_records)
      for (auto& z : records) z.value_sum = z.weight_sum = z.effective_weight = 0;

  for (int l = 1; l < layer_count_; ++l) compute_leakage(l);
  for (int l = 1; l <= layer_count_; ++l) {
    start_substep_layer(l);
    for (grid_slot slot : {kHead, kHeadOld, kHeadOldOld}) halo(l, slot);
  }
  // The tracer storages changed on the own cells since their last exchange:
  // decayed above, and layer 1 set by the soil model from its lowest layers.
  // The mixing of every cell reads its neighbours' concentrations.
  for (std::size_t n = 1; n < tracers_.size(); ++n) {
    for (int l = 1; l <= layer_count_; ++l) {
      MPIExchangeHalo(tracers_[n].storage_index[idx(l)], tracers_[n].storage[idx(l)].rows());
    }
  }
  if (thaw_depth_index_ > 0) MPIExchangeHalo(thaw_depth_index_, nullptr);
  if (thaw_tmod_index_ > 0) MPIExchangeHalo(thaw_tmod_index_, nullptr);
  if (frozen_depth_index_ > 0) MPIExchangeHalo(frozen_depth_index_, nullptr);
  if (use_ponding_) MPIExchangeHalo(ponding_index_, nullptr);
  MPIExchangeHalo(distance_index_, nullptr);
  compute_transmissivities();

  int parts = 1;
  line_seconds_ = 0;
  if (method_ == kLineSolve) {
    for (int l = 1; l <= layer_count_; ++l) halo(l, kTransY);
    const double dt = substep_seconds();
    const double bound = line_stability_bound();
    if (bound < dt) {
      parts = static_cast<int>(std::min(std::ceil(dt / bound), 1e6));
      line_seconds_ = dt / parts;
      if (!split_reported_) {
        split_reported_ = true;
        *log << "INFO: in modul " << name << ": sub-step of " << dt
             << " s solved in " << parts << " parts (stable up to " << bound << " s)"
             << DiagStream::kEndEntry;
      }
    }
  }

  for (int l = 1; l <= layer_count_; ++l) {
    layer_state& s = layer(l);
    for (grid_slot slot : {kFlowX, kFlowY, kTransX, kTransY}) halo(l, slot);
    s.iterations = 0;
    s.omega_sum = 0;
    s.omega_count = 0;
    if (parts > 1) {
      for (grid_slot slot : {kHead, kHeadOld, kHeadOldOld}) halo(l, slot);
      s.iterations = 1;
      solve_line_parts(l, parts);
      check_heads(l);
      count_oscillations(l);
      write_report(l);
      continue;
    }
    for (;;) {
      // The heads of the sub-step's start stay as they are while the layer
      // is solved, and a sweep ends with the halo of the heads it changed
      // exchanged: only the first sweep needs the halo exchanged before it.
      if (s.iterations == 0) {
        for (grid_slot slot : {kHead, kHeadOld, kHeadOldOld}) halo(l, slot);
      }
      ++s.iterations;
      const double e = method_ == kRelaxation ? sor_sweep(l) : line_solve(l);
      s.error = comm::allreduce_max(e);
      if (s.iterations >= maxiter_) break;
      if (!(s.error > maxerror_allowed_) || method_ != kRelaxation) break;
    }
    check_heads(l);
    count_oscillations(l);
    write_report(l);
  }

  halo_all(kHead);
  compute_flows();
  halo_all(kHead);
  halo_all(kFlowX);
  halo_all(kFlowY);

  {
    layer_state& s = layer(1);
    double** h = s.grids[kHead].rows();
    double** h0 = s.grids[kHeadOld].rows();
    const double dt = substep_seconds();
    cells_of_process().parallel_for_each([&](int r, int c) {
      baseflow_[r][c] = glacier(r, c) < 1 ? (h0[r][c] - h[r][c]) * s.storage[r][c] / dt : 0;
    });
  }
  for (int l = 1; l <= layer_count_; ++l) compute_balance(l);

  if (control_point_) {
    const int r = control_row_;
    const int c = control_column_;
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(6 * layer_count_));
    const double out = groundwater_control_point::kOutside;
    for (int l = 1; l <= layer_count_; ++l) {
      double** h = layer(l).grids[kHead].rows();
      values.push_back(h[r][c]);
      values.push_back(r > 1 ? h[r - 1][c] : out);
      values.push_back(c < ncols ? h[r][c + 1] : out);
      values.push_back(r < nrows ? h[r + 1][c] : out);
      values.push_back(c > 1 ? h[r][c - 1] : out);
      values.push_back(c > 1 ? baseflow_[r][c - 1] : out);
    }
    control_point_->record(step_time_, values);
  }
}
