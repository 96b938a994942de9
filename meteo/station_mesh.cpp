// Arranging stations into a mesh (see the header).
#include "meteo/station_mesh.h"

#include <deque>

namespace meteo {

// Groups scattered stations into columns and copies them into a rectangular matrix of station
// numbers and coordinates. build_station_mesh keeps one flag per station, and any_station_left
// tells it whether another column has to be opened. Each station taken has its flag cleared at
// once, so none enters two columns and the loop ends. The matrices are filled only after all
// columns have proved equally long.
int any_station_left(const int* flags, int n) {
  for (int k = 1; k <= n; ++k) {
    if (flags[k] != 0) return 1;
  }
  return 0;
}

bool build_station_mesh(std::span<const double> xs, std::span<const double> ys,
                        const station_spacing& spacing, station_mesh& mesh) {
  mesh = station_mesh{};
  // Without this guard an empty span would give n = -1 and a flag vector without the element 0
  // written below.
  const int n = xs.empty() ? 0 : static_cast<int>(xs.size()) - 1;
  const double h = spacing.horizontal;
  const double v = spacing.vertical;
  const double k = kLookupTolerance;
  std::vector<int> available(static_cast<std::size_t>(n) + 1, 1);
  available[0] = 0;
  std::vector<std::deque<int>> columns;

  // Follows the column from station `from` through the boxes one spacing
  // below (direction -1) or above (+1); returns the next free station or 0.
  const auto next_in_column = [&](int from, int direction) {
    const double lo = direction < 0 ? -v * (1 + k) : v * (1 - k);
    const double hi = direction < 0 ? -v * (1 - k) : v * (1 + k);
    const int found = find_station_in_box(xs, ys, xs[from], ys[from], -h * k, h * k, lo, hi);
    // Only the lowest-numbered station in the box is considered; if it is already taken, the
    // column ends there.
    return found != 0 && available[static_cast<std::size_t>(found)] != 0 ? found : 0;
  };

  while (any_station_left(available.data(), n) != 0) {
    // The leftmost free station (the first of equal ones) opens a column.
    int start = 0;
    for (int j = 1; j <= n; ++j) {
      if (available[static_cast<std::size_t>(j)] == 0) continue;
      if (start == 0 || xs[j] < xs[start]) start = j;
    }
    std::deque<int> column{start};
    available[static_cast<std::size_t>(start)] = 0;
    // Going down appends and going up prepends, so the front is the top station: start 4 with 7
    // below and 2 above gives 2, 4, 7.
    for (int at = start, next = 0; (next = next_in_column(at, -1)) != 0; at = next) {
      column.push_back(next);
      available[static_cast<std::size_t>(next)] = 0;
    }
    for (int at = start, next = 0; (next = next_in_column(at, +1)) != 0; at = next) {
      column.push_front(next);
      available[static_cast<std::size_t>(next)] = 0;
    }
    columns.push_back(std::move(column));
  }
  // No stations at all counts as success, with a mesh of 0 rows and 0 columns.
  if (columns.empty()) return true;
  const std::size_t rows = columns.front().size();
  for (const auto& c : columns) {
    if (c.size() != rows) return false;
  }
  mesh.rows = static_cast<int>(rows);
  mesh.cols = static_cast<int>(columns.size());
  mesh.number = mesh_matrix(mesh.rows, mesh.cols);
  mesh.x = mesh_matrix(mesh.rows, mesh.cols);
  mesh.y = mesh_matrix(mesh.rows, mesh.cols);
  for (int c = 1; c <= mesh.cols; ++c) {
    for (int r = 1; r <= mesh.rows; ++r) {
      // The deques count from 0 and the matrices from 1.
      const int s = columns[static_cast<std::size_t>(c - 1)][static_cast<std::size_t>(r - 1)];
      mesh.number(r, c) = s;
      mesh.x(r, c) = xs[static_cast<std::size_t>(s)];
      mesh.y(r, c) = ys[static_cast<std::size_t>(s)];
    }
  }
  return true;
}

}  // namespace meteo
