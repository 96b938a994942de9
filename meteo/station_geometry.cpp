// Station geometry: rotation, mesh orientation, spacing and look-up (see the
// header).
#include "meteo/station_geometry.h"

#include <cmath>
#include <vector>

namespace meteo {

// Works out the geometry that interpolating from stations needs: points in a rotated frame, the
// main axis of a station mesh, mean spacings and the four stations around a cell. The means from
// average_station_distances are meant for choose_lookup_stations, which takes the nearest station
// and steps from it to the other corners through the boxes of find_station_in_box. Station number
// 0 means none, so loops start at 1 and element 0 of the coordinate arrays is not read. The
// functions share no state.
point rotate_about(double x, double y, double x_centre, double y_centre, double slope) {
  const double dx = x - x_centre;
  const double dy = y - y_centre;
  const double rho = std::sqrt(dx * dx + dy * dy);
  double theta;
  // At the centre itself rho is 0, so the angle chosen here has no effect and the centre comes
  // back.
  if (dx == 0) {
    theta = dy > 0 ? kRightAngle : -kRightAngle;
  } else {
    theta = std::atan2(dy, dx);
  }
  return {x_centre + rho * std::cos(theta - slope), y_centre + rho * std::sin(theta - slope)};
}

mesh_orientation estimate_mesh_orientation(std::span<const double> x, std::span<const double> y) {
  const int n = static_cast<int>(x.size()) - 1;
  std::vector<int> neighbour(n + 1, 0);
  std::vector<double> distance(n + 1, 0.0);
  for (int i = 1; i <= n; ++i) {
    double q_best = 0;
    int last = 0;
    double q_last = 0;
    for (int j = 1; j <= n; ++j) {
      if (j == i) continue;
      const double dx = x[j] - x[i];
      const double dy = y[j] - y[i];
      const double q = dx * dx + dy * dy;
      // q_best does not change when a station is refused below, so last may end up nearer than the
      // neighbour that was kept.
      if (neighbour[i] != 0 && q >= q_best) continue;
      // A station does not take the one that already took it.
      if (neighbour[j] != i) {
        neighbour[i] = j;
        q_best = q;
      }
      last = j;
      q_last = q;
    }
    // A refused station still wins when it is clearly nearer. The distances are squared, so 1.01
    // means about half a percent in length: with q_last 100, a q_best of 100.5 stays and one of
    // 104 gives way. A station that met only refused ones keeps neighbour 0, like the second of
    // two stations.
    if (neighbour[i] != 0 && q_best > 1.01 * q_last) {
      neighbour[i] = last;
      q_best = q_last;
    }
    if (neighbour[i] != 0 && q_best > 0) distance[i] = std::sqrt(q_best);
  }

  // Directions folded into -90..90 degrees, counted in bins of 10 degrees
  // about the multiples of 10 modulo 180. A station without a neighbour, or
  // whose neighbour coincides with it, has no direction.
  std::vector<double> direction(n + 1, 0.0);
  std::vector<bool> has_direction(n + 1, false);
  std::array<int, 36> histogram{};
  for (int i = 1; i <= n; ++i) {
    if (neighbour[i] == 0 || distance[i] <= 0) continue;
    double angle = std::atan2(y[neighbour[i]] - y[i], x[neighbour[i]] - x[i]);
    if (angle > kPi / 2) angle -= kPi;
    if (angle < -kPi / 2) angle += kPi;
    angle = angle * 180 / kPi;
    direction[i] = angle;
    has_direction[i] = true;
    // Adding 365 shifts by half a bin and keeps the value positive: -60 gives 305, then 30, and
    // modulo 18 bin 12, the one about 120 degrees. Both 90 and -90 land in bin 9.
    const int bin = static_cast<int>(std::fmod(angle + 365, 360) / 10) % 18;
    ++histogram[bin];
  }
  int best = 0;
  for (int b = 1; b < 36; ++b) {
    // The strict comparison gives a tie to the lower bin.
    if (histogram[b] > histogram[best]) best = b;
  }

  double sum = 0;
  int count = 0;
  for (int i = 1; i <= n; ++i) {
    if (!has_direction[i]) continue;
    double d = std::fmod(direction[i] + 360, 180);
    // Bin 0 straddles the fold: 177 degrees must count as -3, or its mean with 3 would be 90
    // instead of 0.
    if (best == 0 && d > 5) d -= 180;
    if (d >= 10 * best - 5 && d <= 10 * best + 5) {
      sum += d;
      ++count;
    }
  }
  mesh_orientation result;
  if (count > 0) {
    double mean = sum / count;
    // The axes of a mesh are a right angle apart, so a steep mean is expressed by the other axis:
    // 50 becomes -40 and 120 becomes 30.
    if (mean > 45) mean -= 90;
    if (std::fabs(mean) > 0.001) {
      result.slope_degrees = mean;
      result.ratio = 0.995;
    }
  }
  return result;
}

station_spacing average_station_distances(std::span<const double> x, std::span<const double> y) {
  const int n = static_cast<int>(x.size()) - 1;
  double h_sum = 0, v_sum = 0;
  int h_count = 0, v_count = 0;
  for (int i = 1; i <= n; ++i) {
    double horizontal = -9999;
    double vertical = -9999;
    for (int j = 1; j <= n; ++j) {
      if (j == i) continue;
      const double dx = x[j] - x[i];
      const double dy = y[j] - y[i];
      const double d = std::sqrt(dx * dx + dy * dy);
      // Each pair counts for one direction only, by its larger component; an exact diagonal counts
      // as horizontal. A coincident station has dx and dy 0 and counts for neither.
      if (std::fabs(dy) > std::fabs(dx)) {
        if (dy > 0 && (d < vertical || vertical < -1000)) vertical = d;
      } else if (dx > 0 && (d < horizontal || horizontal < -1000)) {
        horizontal = d;
      }
    }
    if (horizontal > -1000) {
      h_sum += horizontal;
      ++h_count;
    }
    if (vertical > -1000) {
      v_sum += vertical;
      ++v_count;
    }
  }
  station_spacing s;
  if (h_count > 0) s.horizontal = h_sum / h_count;
  if (v_count > 0) s.vertical = v_sum / v_count;
  return s;
}

int find_station_in_box(std::span<const double> x, std::span<const double> y, double x0,
                        double y0, double dx_lo, double dx_hi, double dy_lo, double dy_hi) {
  const int n = static_cast<int>(x.size()) - 1;
  for (int k = 1; k <= n; ++k) {
    // The bounds are exclusive, so reversed limits match nothing.
    if (x[k] > x0 + dx_lo && x[k] < x0 + dx_hi && y[k] > y0 + dy_lo && y[k] < y0 + dy_hi) {
      return k;
    }
  }
  return 0;
}

std::array<int, 4> choose_lookup_stations(std::span<const double> x, std::span<const double> y,
                                          const station_spacing& spacing, double cell_x,
                                          double cell_y) {
  const int n = static_cast<int>(x.size()) - 1;
  int nearest = 0;
  double best = 1e30;
  for (int k = 1; k <= n; ++k) {
    const double dx = x[k] - cell_x;
    const double dy = y[k] - cell_y;
    const double d = std::sqrt(dx * dx + dy * dy);
    if (d < best) {
      best = d;
      nearest = k;
    }
  }
  if (nearest == 0) return {0, 0, 0, 0};

  // A spacing of -9999 reverses the limits of the boxes below. Each box uses both spacings, so if
  // either is missing only the nearest station is returned.
  const double h = spacing.horizontal;
  const double v = spacing.vertical;
  const double K = kLookupTolerance;
  // The neighbour of station s in one direction; none from no station.
  const auto left = [&](int s) {
    return s == 0 ? 0 : find_station_in_box(x, y, x[s], y[s], -h * (1 + K), -h * (1 - K), -v * K, v * K);
  };
  const auto right = [&](int s) {
    return s == 0 ? 0 : find_station_in_box(x, y, x[s], y[s], h * (1 - K), h * (1 + K), -v * K, v * K);
  };
  const auto below = [&](int s) {
    return s == 0 ? 0 : find_station_in_box(x, y, x[s], y[s], -h * K, h * K, -v * (1 + K), -v * (1 - K));
  };
  const auto above = [&](int s) {
    return s == 0 ? 0 : find_station_in_box(x, y, x[s], y[s], -h * K, h * K, v * (1 - K), v * (1 + K));
  };

  const double dx = x[nearest] - cell_x;
  const double dy = y[nearest] - cell_y;
  int ur, ul, ll, lr;
  if (dx > 0 && dy > 0) {
    ur = nearest;
    ul = left(nearest);
    // The diagonal corner is reached through a side corner, so ul must be set first; when ul is 0,
    // ll is 0 too.
    ll = below(ul);
    lr = below(nearest);
  } else if (dx > 0) {
    lr = nearest;
    ur = above(nearest);
    ll = left(nearest);
    ul = above(ll);
  } else if (dy <= 0) {
    // A station exactly on the cell point has dx and dy 0 and becomes the lower left corner.
    ll = nearest;
    ul = above(nearest);
    ur = right(ul);
    lr = right(nearest);
  } else {
    ul = nearest;
    ur = right(nearest);
    ll = below(nearest);
    lr = right(ll);
  }
  return {ur, ul, ll, lr};
}

}  // namespace meteo
