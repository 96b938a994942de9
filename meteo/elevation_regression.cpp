// Fit and evaluation of the elevation regression (see the header).
#include "meteo/elevation_regression.h"

#include <algorithm>
#include <vector>

namespace meteo {

namespace {

// Sums of one station group.
struct group_sums {
  int n = 0;
  double sz = 0, sv = 0, szz = 0, szv = 0;
  double z_min = 0, z_max = 0;

  void add(double z, double v) {
    if (n == 0) {
      z_min = z_max = z;
    } else {
      z_min = std::min(z_min, z);
      z_max = std::max(z_max, z);
    }
    ++n;
    sz += z;
    sv += v;
    szz += z * z;
    szv += z * v;
  }

  // A group of stations within less than range of elevation becomes one
  // point at its mean; keep_low selects which end of the range moves there.
  void cluster(double range, bool keep_low) {
    if (n <= 1 || z_max - z_min >= range) return;
    const double mean_z = sz / n;
    const double mean_v = sv / n;
    n = 1;
    sz = mean_z;
    sv = mean_v;
    szz = sz * sz;
    szv = sz * sv;
    if (keep_low) {
      z_min = mean_z;
    } else {
      z_max = mean_z;
    }
  }
};

struct line {
  double a, b;
};

// Least-squares line of a group; both parameters missing when the
// elevations do not vary.
line least_squares(const group_sums& g, double missing) {
  const double denominator = g.szz - g.sz * g.sz / g.n;
  if (denominator == 0) return {missing, missing};
  const double b = (g.szv - g.sz * g.sv / g.n) / denominator;
  return {(g.sv - b * g.sz) / g.n, b};
}

double line_at(const regression_parameters& p, double z) {
  if (z < p.z_lo) return p.a[1] + p.b[1] * z;
  if (z <= p.z_up) return p.a[2] + p.b[2] * z;
  return p.a[3] + p.b[3] * z;
}

}  // namespace

regression_parameters regression_from_row(std::span<const double, 11> v) {
  regression_parameters p;
  p.a[1] = v[0];
  p.b[1] = v[1];
  p.z_lo = v[2];
  p.a[2] = v[3];
  p.b[2] = v[4];
  p.z_up = v[5];
  p.a[3] = v[6];
  p.b[3] = v[7];
  p.c0 = v[8];
  p.cx = v[9];
  p.cy = v[10];
  return p;
}

double determinant3(const std::array<double, 4>& p, const std::array<double, 4>& q,
                    const std::array<double, 4>& r) {
  return p[1] * (q[2] * r[3] - q[3] * r[2]) - q[1] * (p[2] * r[3] - p[3] * r[2]) +
         r[1] * (p[2] * q[3] - p[3] * q[2]);
}

regression_parameters fit_regression(std::span<const regression_station> stations,
                                     const regression_fit_settings& s, double nodata_value) {
  const double missing = -nodata_value - 1;
  const double L = s.lower_inversion;
  const auto takes_part = [&](const regression_station& st) { return st.value > -nodata_value; };

  // Groups on both sides of the lower inversion.
  group_sums lower, upper;
  for (const regression_station& st : stations) {
    if (!takes_part(st)) continue;
    (st.z <= L ? lower : upper).add(st.z, st.value);
  }

  // The nearest elevations on either side of L, over all stations.
  double z_below = -1e8;
  double z_above = 1e9;
  for (const regression_station& st : stations) {
    if (st.z < L) z_below = std::max(z_below, st.z);
    if (st.z > L) z_above = std::min(z_above, st.z);
  }

  // Stations at those elevations are lent across L.
  for (const regression_station& st : stations) {
    if (!takes_part(st)) continue;
    if (st.z == z_below && (s.overlap > 0 || upper.n == 1)) upper.add(st.z, st.value);
    if (st.z == z_above && (s.overlap > 0 || lower.n == 1)) lower.add(st.z, st.value);
  }

  lower.cluster(s.cluster_range, true);
  upper.cluster(s.cluster_range, false);

  regression_parameters p;
  line lo{missing, missing};
  line mid{missing, missing};
  bool no_stations = false;
  if (lower.n == 0 && upper.n == 0) {
    no_stations = true;
  } else if (lower.n == 0 && upper.n == 1) {
    lo = mid = {upper.sv, 0};
  } else if (lower.n == 0) {
    mid = least_squares(upper, missing);
    lo = mid;
  } else if (lower.n == 1 && upper.n == 0) {
    lo = mid = {lower.sv, 0};
  } else if (lower.n == 1 && upper.n == 1) {
    if (upper.z_max - lower.z_min < s.cluster_range) {
      lo = mid = {lower.sv, 0};
    } else {
      group_sums both = lower;
      both.n += upper.n;
      both.sz += upper.sz;
      both.sv += upper.sv;
      both.szz += upper.szz;
      both.szv += upper.szv;
      lo = mid = least_squares(both, missing);
    }
  } else if (lower.n == 1) {
    mid = least_squares(upper, missing);
    const double z_s = lower.sz;
    const double v_s = lower.sv;
    if (z_s == L) {
      // The station lies on L: the line through it and the middle line's
      // value at L has no slope of its own.
      lo = mid;
    } else {
      lo.b = (mid.a + L * mid.b - v_s) / (L - z_s);
      lo.a = mid.a + (mid.b - lo.b) * L;
    }
  } else if (upper.n == 0) {
    lo = least_squares(lower, missing);
    mid = lo;
  } else if (upper.n == 1) {
    lo = least_squares(lower, missing);
    const double z_s = upper.sz;
    const double v_s = upper.sv;
    mid.b = (lo.a + L * lo.b - v_s) / (L - z_s);
    mid.a = lo.a + (lo.b - mid.b) * L;
  } else {
    lo = least_squares(lower, missing);
    mid = least_squares(upper, missing);
  }
  p.a[1] = lo.a;
  p.b[1] = lo.b;
  p.a[2] = mid.a;
  p.b[2] = mid.b;

  // Breaks: where the two lines meet, unless that lies outside the
  // inversions widened by the tolerance.
  if (no_stations) {
    p.z_lo = p.z_up = missing;
  } else {
    p.z_up = (p.a[2] <= -nodata_value || p.b[2] == p.b[1]) ? L
                                                             : (p.a[2] - p.a[1]) / (p.b[1] - p.b[2]);
    p.z_lo = 0;
    if (p.z_up < L - s.tolerance || p.z_up > s.upper_inversion + s.tolerance) {
      p.z_up = s.upper_inversion;
      p.z_lo = L;
    }
  }

  p.a[3] = p.a[2];
  p.b[3] = p.b[2];
  if (p.z_lo <= 0) {
    p.a[2] = p.a[1];
    p.b[2] = p.b[1];
    p.b[1] = 0;
  } else {
    p.b[2] = (p.a[3] + p.b[3] * p.z_up - p.a[1] - p.b[1] * p.z_lo) / (p.z_up - p.z_lo);
    p.a[2] = p.a[1] + (p.b[1] - p.b[2]) * p.z_lo;
  }

  if (s.lapse_above > -9998) {
    p.a[3] = p.a[3] + p.b[3] * p.z_up - s.lapse_above * p.z_up;
    p.b[3] = s.lapse_above;
  }

  // Trend plane of the residuals by the normal equations, solved by
  // Cramer's rule on coordinates and residuals centred on their means: map
  // coordinates of millions of metres would otherwise cancel most digits of
  // the sums.
  p.c0 = p.cx = p.cy = missing;
  int m = 0;
  double mx = 0, my = 0, mr = 0;
  auto residual = [&](const regression_station& st) { return st.value - line_at(p, st.z) + p.a[1]; };
  for (const regression_station& st : stations) {
    if (!takes_part(st)) continue;
    ++m;
    mx += st.x;
    my += st.y;
    mr += residual(st);
  }
  if (m > 3) {
    mx /= m;
    my /= m;
    mr /= m;
    double sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0, sr = 0, sxr = 0, syr = 0;
    for (const regression_station& st : stations) {
      if (!takes_part(st)) continue;
      const double x = st.x - mx;
      const double y = st.y - my;
      const double r = residual(st) - mr;
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
      syy += y * y;
      sr += r;
      sxr += x * r;
      syr += y * r;
    }
    const std::array<double, 4> col1{0, double(m), sx, sy};
    const std::array<double, 4> col2{0, sx, sxx, sxy};
    const std::array<double, 4> col3{0, sy, sxy, syy};
    const std::array<double, 4> rhs{0, sr, sxr, syr};
    const double det = determinant3(col1, col2, col3);
    // Stations on one straight line leave the plane undetermined.
    if (det != 0) {
      p.cx = determinant3(col1, rhs, col3) / det;
      p.cy = determinant3(col1, col2, rhs) / det;
      const double c0 = determinant3(rhs, col2, col3) / det;
      p.c0 = mr + c0 - p.cx * mx - p.cy * my;
    }
  }
  return p;
}

double regression_value(const regression_parameters& p, double x, double y, double z,
                        double nodata_value, double grid_nodata) {
  if (p.a[1] < -nodata_value) return -nodata_value - 1;
  double value;
  if (z > p.z_up) {
    value = p.a[3] + p.b[3] * z;
  } else if (z < p.z_lo) {
    value = p.a[1] + p.b[1] * z;
  } else {
    value = p.a[2] + p.b[2] * z;
  }
  if (p.c0 >= -nodata_value && x != grid_nodata && y != grid_nodata) {
    value += p.c0 + p.cx * x + p.cy * y - p.a[1];
  }
  return value;
}

}  // namespace meteo
