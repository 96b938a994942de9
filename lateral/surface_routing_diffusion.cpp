// Surface routing, flow-path method 6: surface water moves as a diffusion
// wave over the four edges of each cell. Per sub-time step the edge
// conductances are formed from the water depths (harmonic means, upwinded
// where a cell is dry), the new water levels are found implicitly by
// relaxation sweeps, and the edge discharges and velocities follow from the
// converged levels.
//
// The sweep visits the cells in red-black order: the cells of one colour
// (row + column even, then odd) read only levels of the other colour, whose
// halo rows are exchanged between the two colours, so the levels do not
// depend on the number of threads or processes.
//
// A level that becomes NaN or infinite is recorded during the sweep and
// handled after it, in row and column order: in dump mode it writes the
// console lines and the 440-byte dump file
// "surfrout_dump_row_<r>_col_<c>_iteration_<k>_<YYYYMMDDHH>.dmp" in the
// working directory (at most max_dump_files, 0 = any number; a file that
// cannot be created is skipped) and, with -closeAfterDump, ends the run with
// code 199; without dump mode it ends the run with a FATAL entry naming cell,
// sweep and date (code 199). Every process learns of the end through the
// maximum level change of the sweep, which is then infinite.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/output_file.h"
#include "framework/owned_cells.h"
#include "framework/printf_string.h"
#include "framework/region_exceptions.h"
#include "lateral/surface_routing_loops.h"
#include "lateral/surface_routing_model.h"

namespace {
constexpr auto kEnd = DiagStream::kEndEntry;
constexpr double kOutside = -9999;
using surface_routing::each_cell;
}  // namespace

bool surface_routing_model::edge_open(int r, int c, int rr, int cc) const {
  if (rr < 1 || rr > nrows || cc < 1 || cc > ncols) return false;
  const double z = zone_grid_[rr][cc];
  if (z == nodata) return false;
  return module_switch != 3 || z == zone_grid_[r][c];
}

double surface_routing_model::cell_conductance(int r, int c) const {
  const double k = manning_.grid[r][c];
  return river(r, c) ? k : k * (head[r][c] - elevation_[r][c]);
}

// The conductance of the edge between cell (r, c) and its neighbour (rr,
// cc): the harmonic mean of the two cells' conductances. A dry side takes
// the wet side's conductance when the wet side's level is higher, so water
// spreads into dry cells; a dry cell below its neighbour stays closed. Every
// edge follows the same rule, whatever its direction.
double surface_routing_model::edge_conductance(int r, int c, int rr, int cc) const {
  if (!edge_open(r, c, rr, cc)) return 0;
  double** k = manning_.grid.rows();
  double a = cell_conductance(r, c), b = cell_conductance(rr, cc);
  if (!(a > 0)) {
    a = b > 0 && head[rr][cc] > head[r][c] && k[r][c] > 0 ? b : 0;
  } else if (!(b > 0)) {
    b = head[r][c] > head[rr][cc] && k[rr][cc] > 0 ? a : 0;
  }
  return a + b > 0 ? 2 * a * b / (a + b) : 0;
}

void surface_routing_model::compute_conductances() {
  double** rx = roughness_x_.grid.rows();
  double** ry = roughness_y_.grid.rows();
  const owned_cells cells = cells_of_process();
  const int r0 = cells.first_row(), r1 = cells.last_row();
  auto row = [&](int r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!active(r, c)) {
        rx[r][c] = ry[r][c] = 0;
        continue;
      }
      rx[r][c] = edge_conductance(r, c, r, c + 1);
      ry[r][c] = edge_conductance(r, c, r + 1, c);
    }
  };
  if (static_cast<long long>(r1 - r0 + 1) * ncols < 16384) {
    for (int r = r0; r <= r1; ++r) row(r);
  } else {
    region_exceptions errors;
#pragma omp parallel for schedule(runtime)
    for (int r = r0; r <= r1; ++r) errors.run([&] { row(r); });
    errors.rethrow();
  }
}

// The cell sizes, whether any edge is open, the edges' conductances (scaled
// by the cell's side ratio) and which neighbours lie inside the grid. Order
// N, E, S, W.
void surface_routing_model::edge_conductances(int r, int c, cell_edges& e) const {
  double** rx = roughness_x_.grid.rows();
  double** ry = roughness_y_.grid.rows();
  e.D = cell_size_x_ != nullptr ? cell_size_x_[r][c] : cellsize;
  e.M = cell_size_y_ != nullptr ? cell_size_y_[r][c] : cellsize;
  e.wet = (c > 1 && rx[r][c - 1] > 0) || (c < ncols && rx[r][c] > 0) ||
          (r > 1 && ry[r - 1][c] > 0) || (r < nrows && ry[r][c] > 0);
  const double dm = e.D / e.M, md = e.M / e.D;
  e.c[0] = r > 1 ? dm * ry[r - 1][c] : ry[r][c];
  e.c[1] = md * rx[r][c];
  e.c[2] = dm * ry[r][c];
  e.c[3] = c > 1 ? md * rx[r][c - 1] : rx[r][c];
  e.inside[0] = r > 1;
  e.inside[1] = c < ncols;
  e.inside[2] = r < nrows;
  e.inside[3] = c > 1;
}

// The four edges of a land cell: effective neighbour levels h, conductances
// c (already scaled by the cell's side ratio) and the neighbours' water
// depths as the fluxes use them. Order N, E, S, W.
surface_routing_model::cell_edges surface_routing_model::edges_of(int r, int c) const {
  cell_edges e;
  edge_conductances(r, c, e);
  const double H = head[r][c];
  const double ground = elevation_[r][c];
  const double own_depth = H - ground;
  static constexpr int dr[4] = {-1, 0, 1, 0};
  static constexpr int dc[4] = {0, 1, 0, -1};
  for (int l = 0; l < 4; ++l) {
    const int rr = r + dr[l], cc = c + dc[l];
    e.inside[l] = rr >= 1 && rr <= nrows && cc >= 1 && cc <= ncols;
    if (!e.inside[l]) {
      e.h[l] = H;
      e.depth[l] = own_depth;
      continue;
    }
    const double hx = head[rr][cc];
    const double zx = elevation_[rr][cc];
    if (river(rr, cc)) {
      // Water runs into a river at the bank: the level of the own ground.
      e.h[l] = ground;
      e.depth[l] = 0;
    } else if (zx > H) {
      // A neighbour above the own level adds only its water depth.
      e.h[l] = H - zx + hx;
      e.depth[l] = hx - zx;
    } else {
      e.h[l] = std::max(ground, hx);
      e.depth[l] = hx < ground && !(H < zx) ? 0 : hx - zx;
    }
  }
  return e;
}

namespace {
// Rows are shared among the threads in blocks of kRowBlock with the run-time
// schedule: neighbouring rows mostly stay with one thread, so a thread seldom
// writes into cache lines that another thread is reading.
constexpr int kRowBlock = 8;

template <typename F>
void each_row_block(int r0, int r1, int ncols, F&& row) {
  if (static_cast<long long>(r1 - r0 + 1) * ncols < 16384) {
    for (int r = r0; r <= r1; ++r) row(r);
    return;
  }
  const int blocks = (r1 - r0 + kRowBlock) / kRowBlock;
  region_exceptions errors;
#pragma omp parallel for schedule(runtime)
  for (int b = 0; b < blocks; ++b) {
    errors.run([&] {
      const int first = r0 + b * kRowBlock;
      const int last = std::min(r1, first + kRowBlock - 1);
      for (int r = first; r <= last; ++r) row(r);
    });
  }
  errors.rethrow();
}
}  // namespace

// The sweep plan (see sweep_cell), listed on the first sweep.
void surface_routing_model::prepare_sweeps() {
  sweep_plan& plan = sweep_plan_;
  const owned_cells cells = cells_of_process();
  const int r0 = cells.first_row(), r1 = cells.last_row();
  plan.first_row = r0;
  plan.row_count = std::max(r1 - r0 + 1, 0);
  for (int k = 0; k < 2; ++k) plan.cells[k].assign(static_cast<std::size_t>(plan.row_count), {});
  static constexpr int dr[4] = {-1, 0, 1, 0};
  static constexpr int dc[4] = {0, 1, 0, -1};
  each_row_block(r0, r1, ncols, [&](int r) {
    const int first = cells.first_col(r);
    for (int k = 0; k < 2; ++k) {
      std::vector<sweep_cell>& out = plan.cells[k][static_cast<std::size_t>(r - r0)];
      const int start = first + ((r + first + k) % 2 != 0 ? 1 : 0);
      for (int c = start; c <= cells.last_col(r); c += 2) {
        if (!cells.owns(r, c)) continue;
        sweep_cell s{};
        s.col = c;
        if (river(r, c)) {
          s.kind[0] = kRiverCell;
        } else {
          for (int l = 0; l < 4; ++l) {
            const int rr = r + dr[l], cc = c + dc[l];
            if (rr < 1 || rr > nrows || cc < 1 || cc > ncols) {
              s.kind[l] = kOutsideEdge;
            } else {
              s.kind[l] = river(rr, cc) ? kRiverEdge : kNeighbourEdge;
            }
          }
        }
        out.push_back(s);
      }
    }
  });
  plan.built = true;
}

// One colour of a sweep: per cell what edges_of and the level update do,
// with the edges' kinds from the plan. Closed edges (conductance 0) add
// nothing, whatever lies beyond them; a cell without an open edge keeps its
// level.
double surface_routing_model::sweep_colour(double dt, int iteration, int colour) {
  const sweep_plan& plan = sweep_plan_;
  const int r0 = plan.first_row, r1 = plan.first_row + plan.row_count - 1;
  double** old = head_old_.grid.rows();
  double** rx = roughness_x_.grid.rows();
  double** ry = roughness_y_.grid.rows();
  // Without cell-size grids D / M and M / D are 1 and scale nothing.
  const bool square = cell_size_x_ == nullptr && cell_size_y_ == nullptr;
  auto row = [&](int r, double& row_largest) {
    const std::vector<sweep_cell>& cells = plan.cells[colour][static_cast<std::size_t>(r - r0)];
    double* const h0 = head[r];
    double* const o0 = old[r];
    const double* const z0 = elevation_[r];
    const double* const x0 = rx[r];
    const double* const y0 = ry[r];
    // Rows of the northern and southern neighbours (halo rows at strip borders).
    const double* const hn = r > 1 ? head[r - 1] : nullptr;
    const double* const zn = r > 1 ? elevation_[r - 1] : nullptr;
    const double* const yn = r > 1 ? ry[r - 1] : nullptr;
    const double* const hs = r < nrows ? head[r + 1] : nullptr;
    const double* const zs = r < nrows ? elevation_[r + 1] : nullptr;
    for (const sweep_cell& s : cells) {
      const int c = s.col;
      if (s.kind[0] == kRiverCell) {
        o0[c] = h0[c] = z0[c];
        continue;
      }
      const bool north = r > 1, east = c < ncols, south = r < nrows, west = c > 1;
      if (!((west && x0[c - 1] > 0) || (east && x0[c] > 0) || (north && yn[c] > 0) ||
            (south && y0[c] > 0))) {
        continue;  // no open edge
      }
      double D = cellsize, M = cellsize;
      double e[4];
      if (square) {
        e[0] = north ? yn[c] : y0[c];
        e[1] = x0[c];
        e[2] = y0[c];
        e[3] = west ? x0[c - 1] : x0[c];
      } else {
        if (cell_size_x_ != nullptr) D = cell_size_x_[r][c];
        if (cell_size_y_ != nullptr) M = cell_size_y_[r][c];
        const double dm = D / M, md = M / D;
        e[0] = north ? dm * yn[c] : y0[c];
        e[1] = md * x0[c];
        e[2] = dm * y0[c];
        e[3] = west ? md * x0[c - 1] : x0[c];
      }
      const double H = h0[c];
      const double ground = z0[c];
      // The effective level beyond an edge (see edges_of).
      auto beyond = [&](edge_kind kind, const double* hx, const double* zx, int cc) {
        if (kind == kOutsideEdge) return H;
        if (kind == kRiverEdge) return ground;
        return zx[cc] > H ? H - zx[cc] + hx[cc] : std::max(ground, hx[cc]);
      };
      double sum_c = 0, sum_ch = 0;
      if (e[0] != 0) {
        sum_c += e[0];
        sum_ch += e[0] * beyond(s.kind[0], hn, zn, c);
      }
      if (e[1] != 0) {
        sum_c += e[1];
        sum_ch += e[1] * beyond(s.kind[1], h0, z0, c + 1);
      }
      if (e[2] != 0) {
        sum_c += e[2];
        sum_ch += e[2] * beyond(s.kind[2], hs, zs, c);
      }
      if (e[3] != 0) {
        sum_c += e[3];
        sum_ch += e[3] * beyond(s.kind[3], h0, z0, c - 1);
      }
      const double storage = D * M / dt;
      const double a = storage + sum_c;
      const double level = a != 0 ? (o0[c] * storage + sum_ch) / a : ground;
      if (!std::isfinite(level)) {
        // The dump record shows the edges as the cell saw them.
        const cell_edges edges = edges_of(r, c);
        h0[c] = level;
        record_bad_level(r, c, iteration, dt, edges, H, level, sum_c, sum_ch, a);
        continue;
      }
      h0[c] = level;
      row_largest = std::max(row_largest, std::fabs(level - H));
    }
  };
  double largest = 0;
  if (static_cast<long long>(r1 - r0 + 1) * ncols < 16384) {
    for (int r = r0; r <= r1; ++r) row(r, largest);
  } else {
    // The maximum does not depend on the order in which the rows end.
    const int blocks = (r1 - r0 + kRowBlock) / kRowBlock;
    region_exceptions errors;
#pragma omp parallel for schedule(runtime) reduction(max : largest)
    for (int b = 0; b < blocks; ++b) {
      errors.run([&] {
        const int first = r0 + b * kRowBlock;
        const int last = std::min(r1, first + kRowBlock - 1);
        for (int r = first; r <= last; ++r) row(r, largest);
      });
    }
    errors.rethrow();
  }
  return largest;
}

void surface_routing_model::record_bad_level(int r, int c, int iteration, double dt,
                                           const cell_edges& e, double before, double level,
                                           double sum_c, double sum_ch, double a) {
  bad_level b;
  b.row = r, b.col = c, b.iteration = iteration;
  double* v = b.values.data();
  static constexpr int dr[5] = {0, -1, 0, 1, 0};
  static constexpr int dc[5] = {0, 0, 1, 0, -1};
  double** rx = roughness_x_.grid.rows();
  double** ry = roughness_y_.grid.rows();
  auto five = [&](int at, double** g) {
    for (int l = 0; l < 5; ++l) {
      const int rr = r + dr[l], cc = c + dc[l];
      const bool inside = rr >= 1 && rr <= nrows && cc >= 1 && cc <= ncols;
      v[at + l] = inside ? g[rr][cc] : kOutside;
    }
  };
  v[0] = dt;
  five(1, elevation_);
  five(6, rx);
  five(11, ry);
  five(16, river_depth_);
  five(21, river_width_);
  five(26, head);
  v[26] = before;
  v[31] = level;
  for (int l = 0; l < 4; ++l) {
    v[33 + l] = e.h[l];
    v[38 + l] = e.c[l];
    v[43 + l] = e.c[l] * e.h[l];
  }
  v[47] = e.D;
  v[48] = e.M;
  v[49] = before;
  v[50] = sum_c;
  v[51] = sum_ch;
  v[52] = a;
  // An exception must not leave the critical section (its lock would stay
  // taken): it is thrown after it.
  std::exception_ptr thrown;
#pragma omp critical(surface_routing_bad_level)
  thrown = exception_of([&] { bad_levels_.push_back(b); });
  if (thrown) std::rethrow_exception(thrown);
}

double surface_routing_model::head_sweep(double dt, int iteration) {
  bad_levels_.clear();
  if (!sweep_plan_.built) prepare_sweeps();
  const double first = sweep_colour(dt, iteration, 0);
  // The second colour reads the first colour's new levels, also across
  // process borders.
  MPIExchangeHalo(head_.index, nullptr);
  const double second = sweep_colour(dt, iteration, 1);
  if (!bad_levels_.empty() && handle_bad_levels()) return std::numeric_limits<double>::infinity();
  return std::max(first, second);
}

bool surface_routing_model::handle_bad_levels() {
  std::sort(bad_levels_.begin(), bad_levels_.end(), [](const bad_level& x, const bad_level& y) {
    return x.row != y.row ? x.row < y.row : x.col < y.col;
  });
  const time_stamp& now = current_time;
  const std::string date = printf_string("%lld%02lld%02lld%02lld", static_cast<long long>(now.year),
                                         static_cast<long long>(now.month),
                                         static_cast<long long>(now.day),
                                         static_cast<long long>(now.hour));
  if (dump_mode_ == 0) {
    const bad_level& b = bad_levels_.front();
    *log << "FATAL: surface routing: the water level of cell (row " << b.row << ", column "
         << b.col << ") became " << b.values[31] << " in sweep " << b.iteration << " on "
         << date << " (YYYYMMDDHH) in rank " << rank << "; Ruvel aborts now.\n"
         << kEnd;
    sweep_failure_ = kBadLevel;
    return true;
  }
  for (const bad_level& b : bad_levels_) {
    if (max_dump_files_ == 0 || dump_count_ < max_dump_files_) {
      // Each console line is written whole.
      const std::string lines =
          printf_string("NaN or Inf found for HEAD[%d][%d] (value: %g) in rank %d\n", b.row,
                        b.col, b.values[31], rank) +
          "writing dump file...\n";
      std::fputs(lines.c_str(), stdout);
      std::fflush(stdout);
      const std::string name = printf_string("surfrout_dump_row_%d_col_%d_iteration_%d_", b.row,
                                             b.col, b.iteration) +
                               date + ".dmp";
      if (std::FILE* f = output_file::open(name, "wb")) {
        std::fwrite(b.values.data(), sizeof(double), b.values.size(), f);
        std::fclose(f);
      }
    }
    ++dump_count_;
  }
  if (close_after_dump_ == 0) return false;
  *log << "FATAL: \n\n -------- command line option -closeAfterDump active! "
          "---------------------------------------------\n\n"
       << " a dumpfile has been written and Ruvel aborts now.\n"
       << "-------------------------------------------------------------\n\n"
       << kEnd;
  sweep_failure_ = kBadLevel;
  return true;
}

void surface_routing_model::diffusive_fluxes() {
  const owned_cells cells = cells_of_process();
  const int r0 = cells.first_row(), r1 = cells.last_row();
  double** q0 = fluxes_stack_.level0.rows();
  double** v0 = velocity_stack_.level0.rows();
  auto magnitude = [](const double* x, double f) {
    const double ns = (std::fabs(x[1]) + std::fabs(x[5])) * f;
    const double ew = (std::fabs(x[3]) + std::fabs(x[7])) * f;
    return std::sqrt(ns * ns + ew * ew);
  };
  // Land cells: fluxes c * (level difference), positive southwards and
  // eastwards; velocities over the edge's wet cross-section.
  auto land = [&](int r) {
    for (int c = cells.first_col(r); c <= cells.last_col(r); ++c) {
      if (!cells.owns(r, c) || river(r, c)) continue;
      double* q = fluxes_[r][c];
      double* v = velocity_[r][c];
      const cell_edges e = edges_of(r, c);
      if (!e.wet) {
        std::fill(q, q + kLevels + 1, 0.0);
        std::fill(v, v + kLevels + 1, 0.0);
        q0[r][c] = v0[r][c] = 0;
        continue;
      }
      const double H = head[r][c];
      const double own_depth = H - elevation_[r][c];
      // N, E, S, W into levels 1, 3, 5, 7; the sign makes south and east positive.
      static constexpr int level[4] = {1, 3, 5, 7};
      static constexpr double sign[4] = {1, -1, -1, 1};
      for (int l = 0; l < 4; ++l) {
        const double flux = e.c[l] == 0 ? 0.0 : sign[l] * e.c[l] * (e.h[l] - H);
        const double edge = l % 2 == 0 ? e.D : e.M;
        const double mean_depth = (own_depth + e.depth[l]) / 2;
        const double velocity =
            e.c[l] == 0 || !e.inside[l] || mean_depth == 0 ? 0.0 : flux / (edge * mean_depth);
        q[level[l]] = flux;
        v[level[l]] = velocity;
      }
      for (int l : {2, 4, 6, 8}) q[l] = v[l] = 0;
      q[0] = q0[r][c] = magnitude(q, 0.5);
      v[0] = v0[r][c] = magnitude(v, 0.5);
    }
  };
  // River cells: each edge mirrors the opposite edge of its land neighbour.
  // A neighbouring river cell gives 0: river cells exchange no surface water
  // with each other, and so no river cell reads what another writes.
  auto rivers = [&](int r) {
    static constexpr int dr[4] = {-1, 0, 1, 0};
    static constexpr int dc[4] = {0, 1, 0, -1};
    static constexpr int level[4] = {1, 3, 5, 7};
    static constexpr int mirror[4] = {5, 7, 1, 3};
    for (int c = cells.first_col(r); c <= cells.last_col(r); ++c) {
      if (!cells.owns(r, c) || !river(r, c)) continue;
      double* q = fluxes_[r][c];
      double* v = velocity_[r][c];
      for (int l = 0; l < 4; ++l) {
        const int rr = r + dr[l], cc = c + dc[l];
        double fq = 0, fv = 0;
        if (edge_open(r, c, rr, cc) && !river(rr, cc)) {
          fq = fluxes_[rr][cc][mirror[l]];
          fv = velocity_[rr][cc][mirror[l]];
          if (fq == nodata) fq = 0;
          if (fv == nodata) fv = 0;
        }
        q[level[l]] = fq;
        v[level[l]] = fv;
      }
      for (int l : {2, 4, 6, 8}) q[l] = v[l] = 0;
      q[0] = q0[r][c] = magnitude(q, 1.0);
      v[0] = v0[r][c] = magnitude(v, 1.0);
    }
  };
  const bool parallel = static_cast<long long>(r1 - r0 + 1) * ncols >= 16384;
  if (parallel) {
    region_exceptions errors;
#pragma omp parallel for schedule(runtime)
    for (int r = r0; r <= r1; ++r) errors.run([&] { land(r); });
    errors.rethrow();
  } else {
    for (int r = r0; r <= r1; ++r) land(r);
  }
  MPIExchangeHaloStack(fluxes_stack_.index, nullptr);
  MPIExchangeHaloStack(velocity_stack_.index, nullptr);
  if (parallel) {
    region_exceptions errors;
#pragma omp parallel for schedule(runtime)
    for (int r = r0; r <= r1; ++r) errors.run([&] { rivers(r); });
    errors.rethrow();
  } else {
    for (int r = r0; r <= r1; ++r) rivers(r);
  }
}

// Per subbasin: water (m) of the cells (`after`: not below 0), and the water
// handed to the rivers in the pass of d seconds (mm). Each row's exact
// partial sum goes into the subbasin's exact sum.
void surface_routing_model::balance_sums(int which, double d) {
  const owned_cells cells = cells_of_process();
  balance_rows_.start(cells.first_row(), cells.last_row(), 2);
  each_cell(cells, ncols, [&](int r, int c) {
    exact_partial* s = balance_rows_.slot(r, subbasin(r, c));
    const double depth = head[r][c] - elevation_[r][c];
    s[0] += which == 0 ? depth : std::max(depth, 0.0);
    if (which == 1 && river(r, c)) s[1] += 1000 * fluxes_[r][c][0] * d / cell_area(r, c);
  });
  const std::size_t n = static_cast<std::size_t>(zone_count) + 1;
  const auto add_partial = [](comm::exact::bins& into, const exact_partial& partial) {
    comm::exact::bins b = partial.bins;
    comm::exact::normalize(b);
    comm::exact::add(into, b);
  };
  balance_rows_.for_each([&](std::int64_t z, const exact_partial* s) {
    const auto k = static_cast<std::size_t>(z);
    add_partial(balance_[static_cast<std::size_t>(which) * n + k], s[0]);
    if (which == 1) add_partial(balance_[2 * n + k], s[1]);
  });
}

static_assert(sizeof(comm::exact::bins) == comm::exact::kBins * sizeof(double),
              "the bins of the balance sums lie back to back");

void surface_routing_model::settle_diffusion(double d) {
  const std::size_t n = static_cast<std::size_t>(zone_count) + 1;
  // The loss of surface storage of each subbasin in this pass (mm over its
  // cells), summed over all processes. The bins of an exact sum hold
  // multiples of their unit far below 2^53 units, so adding them across
  // processes is exact in any order.
  comm::allreduce_sum(balance_.front().data(),
                      static_cast<std::int64_t>(balance_.size() * comm::exact::kBins));
  for (std::size_t z = 1; z < n; ++z) {
    const double before = comm::exact::combine(balance_[z]);
    const double after = comm::exact::combine(balance_[n + z]);
    const double loss = (before - after) * 1000;
    const double inflow = comm::exact::combine(balance_[2 * n + z]);
    // The rivers of a subbasin receive together what its surface lost.
    hand_over_share_[z] = loss > 0 && inflow > 0 ? loss / inflow : 0;
  }
  each_cell(cells_of_process(), ncols, [&](int r, int c) {
    if (river(r, c)) {
      const double g = hand_over_share_[static_cast<std::size_t>(subbasin(r, c))];
      direct_[r][c] += g * std::fabs(fluxes_[r][c][0]) * 1000 * d / cell_area(r, c);
    } else {
      direct_[r][c] = 0;
    }
    head[r][c] = std::max(head[r][c], elevation_[r][c]);
    surface_[r][c] = std::max((head[r][c] - elevation_[r][c]) * 1000, 0.0);
    head_old_.grid[r][c] = head[r][c];
  });
  for (comm::exact::bins& b : balance_) b = {};
}

void surface_routing_model::report_unconverged() {
  if (unconverged_ == 0) return;
  *log << "WARNING: surface routing: the diffusion-wave iteration reached the largest number of "
          "sweeps ("
       << max_steps_velocity_ << ") without convergence in " << unconverged_
       << " sub-time steps of this model step\n"
       << kEnd;
  unconverged_ = 0;
}
