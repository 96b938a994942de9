// Per-cell glacier physics and the runoff storages; see glacier_model.h.
#include "snow/glacier_model.h"

#include <algorithm>
#include <cmath>

namespace snow {

// Gaps in the numbering matter: is_dynamic accepts anything above 10, and the switch in
// firn_and_ice_melt has no default, so a number not listed here would give zero melt there.
bool is_glacier_method(int value) {
  return value == 1 || value == 2 || value == 11 || value == 12 || value == 13;
}

// Each cell adds 1 in total over the two sums; g = 0.3 adds 0.3 and 0.7. A cell with exactly 0
// leaves has_glacier unset.
void add_to_share(subbasin_glacier_share& s, double g) {
  if (g > 1) {
    s.glacierized += 1;
    s.has_glacier = 1;
  } else if (g < 0) {
    s.non_glacierized += 1;
  } else {
    s.glacierized += g;
    s.non_glacierized += 1 - g;
    if (g > 0) s.has_glacier = 1;
  }
}

double linear_storage_step(double content, double input_mean, double share, double dt_hours,
                           double k_hours) {
  // A subbasin without glacier has no area to hold water, and the division by share below needs it
  // above zero.
  if (share <= 0) return 0.0;
  const double e = std::exp(-dt_hours / k_hours);
  // Under constant input the content settles at input_mean / share. With dt = k, content 10, input
  // 2 and share 0.5 it becomes 3.68 + 2.53 = 6.21.
  return content * e + (1 - e) * input_mean / share;
}

std::string snow_on_glacier_table_name(const std::string& runoff_name) {
  const auto dot = runoff_name.rfind('.');
  if (dot == std::string::npos) return runoff_name + "_qsgl_";
  return runoff_name.substr(0, dot) + "_qsgl_" + runoff_name.substr(dot);
}

glacier_melt firn_and_ice_melt(const glacier_melt_inputs& in) {
  glacier_melt out;
  // Written as a negated comparison, so a NaN air temperature also gives no melt.
  if (!(in.air_temperature > in.t0) || in.on_glacier_solid > 0) return out;
  const double dt = in.air_temperature - in.t0;
  const double spd = in.steps_per_day;
  const double debris = in.debris * in.debris_scaling;
  double ice = 0;
  double firn = 0;
  switch (in.method) {
    case GlacierMethod::kStaticDegreeDay:
    case GlacierMethod::kDynamicDegreeDay:
      // Melt already spent on snow in this step is subtracted; a negative rest is dropped below.
      // Debris scales ice only, not firn.
      ice = debris * in.ddf_ice * dt / spd - in.snow_melt;
      firn = in.ddf_firn * dt / spd - in.snow_melt;
      break;
    case GlacierMethod::kStaticRadiation:
    case GlacierMethod::kDynamicRadiation:
    case GlacierMethod::kDynamicSnowMethod:
      ice = debris * (in.mf / spd + in.a_ice * in.radiation) * dt - in.snow_melt;
      firn = (in.mf / spd + in.a_snow * in.radiation) * dt - in.snow_melt;
      break;
  }
  bool melts_ice = false;
  bool melts_firn = false;
  if (is_dynamic(in.method)) {
    // Dynamic glaciers expose ice only once the firn is used up, so one call never returns both.
    melts_firn = in.firn_total > 0;
    melts_ice = !melts_firn;
  } else {
    melts_ice = in.glacier_value == 1;
    melts_firn = in.glacier_value == 2;
  }
  if (melts_ice && ice > 0) out.ice = ice;
  if (melts_firn && firn > 0) out.firn = firn;
  return out;
}

double deplete_firn(double* column, int levels, double melt, double nodata) {
  double x = melt;
  for (int i = 1; i <= levels; ++i) {
    if (column[i] == nodata) column[i] = 0;
    const double v = column[i] - x;
    if (v >= 0) {
      column[i] = v;
      x = 0;
      break;
    }
    column[i] = 0;
    // The unmet rest goes on to the next level: levels 5 and 10 with melt 8 become 0 and 7.
    x = -v;
  }
  double sum = 0;
  for (int i = 1; i <= levels; ++i) sum += column[i];
  column[0] = sum;
  return levels > 0 ? x : melt;
}

namespace {

// Moves the part of the ice-free pack above max_snow onto the glacierized
// part: per unit area of the glacier part it is x (1 - g) / g.
double move_excess(glacier_cell_year& c, double max_snow) {
  // Callers ensure 0 < g < 1. With max_snow not negative, passing this test also keeps the
  // divisions by total off zero.
  if (c.total <= max_snow) return 0;
  const double x = c.total - max_snow;
  const double xl = x * c.liquid / c.total;
  const double xs = x * c.solid / c.total;
  // The factor conserves water: at g = 0.25 an excess of 200 mm adds 600 mm, and 0.75 x 200 = 0.25
  // x 600.
  const double f = (1 - c.g) / c.g;
  c.total_g += x * f;
  c.solid_g += xs * f;
  c.liquid_g += xl * f;
  c.total -= x;
  c.solid -= xs;
  c.liquid -= xl;
  c.mass_balance += x;
  return x;
}

void set_firn_total(glacier_cell_year& c, int levels) {
  double sum = 0;
  for (int k = 1; k <= levels; ++k) sum += c.firn[k];
  c.firn[0] = sum;
  c.firn_total = sum;
}

void empty_glacier_pack(glacier_cell_year& c) {
  c.total_g = 0;
  c.solid_g = 0;
  c.liquid_g = 0;
}

}  // namespace

year_transfer transfer_snow_to_firn(glacier_cell_year& c, int levels, double max_snow,
                                    double new_fraction) {
  year_transfer out;
  if (c.g > 0) {
    out.changed = true;
    if (c.g < 1) out.moved = move_excess(c, max_snow);
    if (c.g >= 1) {
      c.total = 0;
      c.liquid = 0;
      c.solid = 0;
    }
    c.code_old = c.code;
    // The firn ages by one level; the deepest level turns into ice.
    for (int k = levels; k >= 2; --k) c.firn[k] = c.firn[k - 1];
    // Filled only after the shift, which runs from the deepest level up so that no level is
    // overwritten before it is copied.
    if (levels >= 1) c.firn[1] = c.total_g;
    set_firn_total(c, levels);
    empty_glacier_pack(c);
    return out;
  }
  if (c.total <= max_snow) return out;
  out.changed = true;
  out.new_glacier = true;
  // Code 0 and nodata are no glacier: the cell is marked for a neighbour's
  // code or a new one.
  if (c.code <= 0) {
    c.code = -1;
  } else {
    c.code_old = c.code;
  }
  // Must be set before move_excess, which divides by g.
  c.g = new_fraction;
  c.g_old = new_fraction;
  // The new glacier part starts with the cell's own snow depth. With total 1200, max_snow 1000 and
  // fraction 0.25 it ends at 1200 + 600 = 1800 mm.
  c.total_g = c.total;
  c.liquid_g = c.liquid;
  c.solid_g = c.solid;
  out.moved = move_excess(c, max_snow);
  for (int k = 2; k <= levels; ++k) c.firn[k] = 0;
  if (levels >= 1) c.firn[1] = c.total_g;
  set_firn_total(c, levels);
  empty_glacier_pack(c);
  // Replaces what move_excess added, so the balance of a new glacier starts at its firn content.
  c.mass_balance = c.firn_total;
  c.old_mass_balance = c.firn_total;
  return out;
}

}  // namespace snow
