// Cell loop of the meteorological interpolation on a 1000 x 1000 grid:
// inverse-distance weighting (w = 2 and w = 1.5), nearest station, bilinear
// between look-up stations and the spline surface, from 20 and 200
// stations, for 1 to N threads (N = OMP_NUM_THREADS or the first argument).
// Prints cell-steps per second and the parallel efficiency against one
// thread. The loop is the one of the interpolator: rows shared among the
// threads with the run-time schedule, one work array per row.
//
// Beside each kernel figure of inverse distances (w = 2) and of the nearest
// station stands the whole interpolation step of the interpolator itself
// ("step" rows): reading the station record, the cell loop, the limits and
// post-processing, the zone statistics and the result grid, as a run does.
#include <omp.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_run.h"
#include "meteo/interpolation_kernels.h"
#include "meteo/meteo_interpolator.h"
#include "meteo/spline_surface.h"
#include "meteo/station_geometry.h"
#include "meteo/station_mesh.h"
#include "square_basin.h"

namespace {

constexpr int kN = 1000;           // rows and columns
constexpr double kCell = 100;      // m
constexpr int kSteps = 3;

struct Stations {
  std::vector<double> x{0}, y{0}, v{0};
};

// n stations on a regular mesh over the grid (columns of rows), values
// from a smooth field that changes with the step.
Stations mesh_stations(int n) {
  const int cols = n == 20 ? 4 : 10;
  const int rows = n / cols;
  Stations s;
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < rows; ++r) {
      s.x.push_back(kCell * (50 + c * (kN - 100) / (cols - 1)) + kCell / 2);
      s.y.push_back(kCell * (50 + r * (kN - 100) / (rows - 1)) + kCell / 2);
      s.v.push_back(0);
    }
  }
  return s;
}

void set_values(Stations& s, int step) {
  for (std::size_t k = 1; k < s.x.size(); ++k) {
    s.v[k] = 10 + std::sin(s.x[k] * 1e-5 + step) + std::cos(s.y[k] * 2e-5);
  }
}

struct Grid {
  Grid() : x(kN + 1, std::vector<double>(kN + 1)), y(x), out(x) {
    for (int r = 1; r <= kN; ++r)
      for (int c = 1; c <= kN; ++c) {
        x[r][c] = kCell * (c - 0.5);
        y[r][c] = kCell * (kN - r + 0.5);
      }
    for (auto* g : {&x, &y, &out}) {
      rows.emplace_back();
      for (auto& row : *g) rows.back().push_back(row.data());
    }
  }
  std::vector<std::vector<double>> x, y, out;
  std::vector<std::vector<double*>> rows;
};

// Cell-steps per second of body(row, col, work) over every cell and step.
double rate(int threads, Stations& s, const std::function<void(int)>& prepare,
            const std::function<double(int, int, double*)>& body, Grid& g) {
  omp_set_num_threads(threads);
  const auto t0 = std::chrono::steady_clock::now();
  for (int step = 0; step < kSteps; ++step) {
    set_values(s, step);
    prepare(step);
#pragma omp parallel for schedule(runtime)
    for (int r = 1; r <= kN; ++r) {
      std::vector<double> work(s.x.size(), 0.0);
      for (int c = 1; c <= kN; ++c) g.out[r][c] = body(r, c, work.data());
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(kN) * kN * kSteps / seconds;
}

// Cell-steps per second of the interpolator's whole step (method 1: inverse
// distances with w = 2; method 4: nearest station) from the stations of s,
// over kSteps hourly records.
double step_rate(int threads, Stations& s, int method) {
  omp_set_num_threads(threads);
  bench::scratch_run scratch("interpolation");
  square_basin basin(kN, kCell, scratch.diag, scratch.dir());
  ModuleContext& context = basin.context;
  context.start_time = time_stamp{0, 1, 1, 6, 2021};
  context.end_time = time_stamp{0, kSteps, 1, 6, 2021};
  basin.whole("[zone_grid]", [](int, int) { return 1.0; });
  basin.whole("RelCellArea", [](int, int) { return 1.0; });
  // Lower-left corners, as the set-up writes them.
  basin.whole("CoordX", [](int, int c) { return kCell * (c - 1); });
  basin.whole("CoordY", [](int r, int) { return kCell * (kN - r); });
  const std::filesystem::path stations = scratch.dir() / "stations.dat";
  {
    std::ofstream f(stations);
    f << "title\nYY MM DD HH";
    for (std::size_t k = 1; k < s.x.size(); ++k) f << " 1000";
    f << "\nYY MM DD HH";
    for (std::size_t k = 1; k < s.x.size(); ++k) f << " " << s.x[k];
    f << "\nYY MM DD HH";
    for (std::size_t k = 1; k < s.x.size(); ++k) f << " " << s.y[k];
    f << "\nnames\n";
    for (int step = 0; step < kSteps; ++step) {
      set_values(s, step);
      f << "2021 6 1 " << step + 1;
      for (std::size_t k = 1; k < s.x.size(); ++k) f << " " << s.v[k];
      f << "\n";
    }
  }
  std::ofstream(context.control_file_name)
      << "[temperature]\n" << method << "\n" << stations.string() << "\nnone\ntemperature.asc\n0\n"
      << "1.0\nstat_temperature.txt 0\n9998\n2\n0.5\n1e12\n0\n1\n-1000\n-1000\n1000\n1000\n0\n\n";
  int code = 0;
  meteo_interpolator m(context, "temperature", lowest_free_pool_index(context.grid_pool), 60, code);
  if (code != 0) {
    scratch.report_failure("interpolator", code);
    return 0;
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (int step = 0; step < kSteps; ++step) {
    const time_stamp t = m.step_time();
    m.interpolate(t.minute, t.hour, t.day, t.month, t.year);
    if (step + 1 < kSteps) m.read_next_record({});
  }
  const double seconds = bench::seconds_since(t0);
  m.release();
  return static_cast<double>(kN) * kN * kSteps / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int max_threads = argc > 1 ? std::atoi(argv[1]) : omp_get_max_threads();
  std::vector<int> thread_counts;
  for (int t = 1; t < max_threads; t *= 2) thread_counts.push_back(t);
  thread_counts.push_back(max_threads);
  Grid grid;
  std::printf("load average %s\n", bench::load_average().c_str());
  std::printf("%-22s %8s %8s %16s %10s\n", "kernel", "stations", "threads", "cell-steps/s", "efficiency");
  for (int n : {20, 200}) {
    Stations s = mesh_stations(n);
    const meteo::station_spacing spacing = meteo::average_station_distances(s.x, s.y);
    // Look-up stations of every cell (set-up, not timed).
    std::vector<std::array<int, 4>> corners(static_cast<std::size_t>(kN + 1) * (kN + 1));
    for (int r = 1; r <= kN; ++r)
      for (int c = 1; c <= kN; ++c)
        corners[static_cast<std::size_t>(r) * (kN + 1) + c] =
            meteo::choose_lookup_stations(s.x, s.y, spacing, grid.x[r][c], grid.y[r][c]);
    meteo::station_mesh mesh;
    meteo::build_station_mesh(s.x, s.y, spacing, mesh);
    meteo::mesh_matrix mesh_values(mesh.rows, mesh.cols), mesh_y2(mesh.rows, mesh.cols);
    std::unique_ptr<spline_surface> splines;
    if (mesh.rows > 0) {
      splines = std::make_unique<spline_surface>(spline_surface::settings{
          .mesh_x = &mesh.x, .mesh_y = &mesh.y, .cell_x = grid.rows[0].data(),
          .cell_y = grid.rows[1].data(), .zone = nullptr, .first_row = 1, .last_row = kN,
          .nrows = kN, .ncols = kN, .origin_x = mesh.x(mesh.rows, 1),
          .origin_y = mesh.y(mesh.rows, 1), .h = spacing.horizontal, .v = spacing.vertical,
          .centre_x = 0, .centre_y = 0, .cell_size = kCell, .grid_nodata = -9999});
    }
    std::vector<std::vector<double>> surface(kN + 1, std::vector<double>(kN + 1));
    std::vector<double*> surface_rows;
    for (auto& row : surface) surface_rows.push_back(row.data());

    const auto idw = [&](double w) {
      meteo::idw_settings set{.weight_mode = static_cast<int>(std::floor(1000 * w)),
                              .weight = w,
                              .max_distance = w == 2 ? 1e12 : 1e6,
                              .stretch = 1,
                              .valid_floor = -9998,
                              .missing = -9999};
      return [&, set](int r, int c, double* work) {
        return meteo::idw(set, s.x, s.y, s.v, work, grid.x[r][c], grid.y[r][c]);
      };
    };
    struct Kernel {
      std::string name;
      std::function<void(int)> prepare;
      std::function<double(int, int, double*)> body;
    };
    const auto nothing = [](int) {};
    const std::vector<Kernel> kernels = {
        {"idw w=2", nothing, idw(2)},
        {"idw w=1.5", nothing, idw(1.5)},
        {"thiessen", nothing,
         [&](int r, int c, double* work) {
           return meteo::nearest_station_value(s.x, s.y, s.v, -9998, -9999, work, grid.x[r][c],
                                               grid.y[r][c]);
         }},
        {"bilinear", nothing,
         [&](int r, int c, double*) {
           const auto v = meteo::bilinear_value(corners[static_cast<std::size_t>(r) * (kN + 1) + c],
                                                s.x, s.y, s.v, -9998, grid.x[r][c], grid.y[r][c]);
           return v ? *v : -9999.0;
         }},
        {"spline (surface+copy)",
         [&](int) {
           if (!splines) return;
           for (int j = 1; j <= mesh.rows; ++j)
             for (int k = 1; k <= mesh.cols; ++k)
               mesh_values(j, k) = s.v[static_cast<std::size_t>(mesh.number(j, k))];
           splines->column_derivatives(mesh_values, mesh_y2);
           splines->interpolate_grid(mesh_values, mesh_y2, surface_rows.data());
         },
         [&](int r, int c, double*) { return surface[r][c]; }},
    };
    for (const Kernel& k : kernels) {
      // The interpolator's method of the kernel, timed over its whole step.
      const int method = k.name == "idw w=2" ? 1 : k.name == "thiessen" ? 4 : 0;
      double single = 0;
      double step_single = 0;
      for (int t : thread_counts) {
        const double x = rate(t, s, k.prepare, k.body, grid);
        if (t == 1) single = x;
        std::printf("%-22s %8d %8d %16.4g %9.0f%%\n", k.name.c_str(), n, t, x,
                    100 * x / (single * t));
        if (method != 0) {
          const double y = step_rate(t, s, method);
          if (t == 1) step_single = y;
          std::printf("%-22s %8d %8d %16.4g %9.0f%%\n", ("  step, method " + std::to_string(method)).c_str(),
                      n, t, y, 100 * y / (step_single * t));
        }
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
