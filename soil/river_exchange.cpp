// River exchange of one cell, the external groundwater table of one column
// and the pumping capacity (river_exchange.h); the soil model's operations
// that apply them over its strip.
//
// Reads "GWTableExtern", "gw_storage_coeff_1", the river grids and the
// subbasin records; writes "theta", "groundwater_level",
// "groundwater_distance", "Balance", "baseflow" and "Max_Pumping".
#include "soil/river_exchange.h"

#include <algorithm>
#include <cmath>

#include "soil/richards_soil_model.h"

namespace river_exchange {

namespace {

// Water released per unit volume of layer k when it drains from saturation to field capacity:
// contents of 0.45 and 0.25 give 0.2.
double drainable_porosity(const SoilRecord& soil, int k) {
  return soil.theta_sat[static_cast<std::size_t>(k)] -
         soil.theta_from_suction(k, kFieldCapacitySuction);
}

double thickness_of(const SoilRecord& soil, int k) {
  return soil.thickness[static_cast<std::size_t>(k)];
}

double theta_sat_of(const SoilRecord& soil, int k) {
  return soil.theta_sat[static_cast<std::size_t>(k)];
}

// First layer whose summed thickness from the top reaches depth (n at most).
int layer_at_depth(const_column_view thickness, int n, double depth) {
  // A depth of zero or less gives layer 1, one below the column gives n. Thicknesses 0.1, 0.2, 0.3
  // and depth 0.25 give layer 2.
  double sum = 0;
  for (int k = 1; k <= n; ++k) {
    sum += thickness[k];
    if (sum >= depth) return k;
  }
  return n;
}

// Hands out at most `left` (never less than 0) to one layer.
double take(double& left, double wanted) {
  // A negative wish, as from a layer drier than field capacity, yields 0 and leaves the remainder
  // untouched.
  const double t = std::max(0.0, std::min(left, wanted));
  left -= t;
  return t;
}

}  // namespace

int river_exchanger::record_of(double code) const {
  // The negated comparison also rejects NaN, and both limits must be checked before the code
  // indexes the table.
  if (!(code >= 1) || code > settings.highest_code) return -1;
  const int s = settings.subbasin_of_code[static_cast<int>(code)];
  return s >= 1 && s <= settings.subbasin_count ? s : -1;
}

// Volume the reach can still give to the cells of this link code in the current sub-step. With
// share 0.5, discharge 2, a step of 3600 s and 4 sub-steps it is 900 less the volume already
// booked. It takes no lock itself, so the caller must hold the record's critical section, and the
// code must have passed record_of.
double river_exchanger::volume_left(int record, double code) const {
  const river_exchange_record& rec = records[record];
  const std::size_t c = static_cast<std::size_t>(code);
  const double share = c < link_share.size() ? link_share[c] : 1.0;
  return share * rec.discharge * settings.step_seconds / std::max(settings.substeps, 1) -
         rec.exchange_substep;
}

// A positive volume reduces what volume_left reports afterwards. The critical section has the same
// name as the one in river_exchange, so neither can see the other's half-done work; calling this
// from inside that section would deadlock.
bool river_exchanger::book(double code, double volume) const {
  const int s = record_of(code);
  if (s < 0) return false;
#pragma omp critical(river_exchange_record)
  records[s].exchange_substep += volume;
  return true;
}

void river_exchanger::river_exchange(river_exchange_call& call) const {
  const river_settings& s = settings;
  const int n = s.layers;
  const int r = call.row;
  const int c = call.col;
  // Cleared before the first early return, so that a cell without exchange hands back zeros and
  // not the values of an earlier call.
  for (int k = 1; k <= n; ++k) call.river_in[k] = call.river_out[k] = 0;
  double& infiltration = *call.infiltration_total;
  double& exfiltration = *call.exfiltration_total;
  infiltration = exfiltration = 0;
  if (s.mode < 1) return;

  // Lakes.
  if (s.lake_switch == 1) {
    const bool lake = grids.lake_codes != nullptr && grids.lake_codes[r][c] != s.nodata;
    // A lake cell takes part only while its ponding is known and below 1.
    if (lake && (grids.ponding == nullptr || grids.ponding[r][c] >= 1)) return;
  } else if (s.lake_switch != 0) {
    return;
  }

  const double depth = grids.depth[r][c];
  const double width = grids.width[r][c];
  if (!(depth > 0) || !(width > 0)) return;
  const const_column_view z = call.z;
  const const_column_view dz = call.thickness;
  const int b = layer_at_depth(dz, n, depth);
  // Heights are measured upwards: z[0] is the surface and z[k] the lower edge of layer k. The
  // groundwater distance is therefore negative below the surface.
  const double bed = z[0] - depth;
  const double kolmation = grids.kolmation[r][c];
  // Despite its name this is the edge length of the cell; its square, used further down, is the
  // cell's area.
  const double area = s.cell_size;
  const double table = grids.gw_distance[r][c] + z[0];
  const int g = std::clamp(call.gw_layer, 1, n);
  const double dt = call.dt;

  if (table > bed) {
    // Exfiltration: the drainable water of the groundwater layer flows out
    // through the layers between the table and the bed.
    const double rate = kolmation > 0 ? kolmation * (table - bed) * width / area : 0.0;
    const SoilRecord& soil = s.soil_table[call.soil_type];
    // Uses the mean of the water content at the start and in the current iteration. The value of
    // layer g stands for the layers down to the bed as well.
    const double drainable = (call.theta_start[g] + call.theta_iter[g]) / 2 -
                             soil.theta_from_suction(g, kFieldCapacitySuction);
    double left = rate;
    if (g < b) {
      // The table's layer gives only the part below the table, the layers between give their full
      // thickness, and the bed's layer gives the part above the bed. Dividing by dt turns the
      // stored water into a rate.
      call.river_out[g] = take(left, (table - z[g]) * drainable / dt);
      for (int k = g + 1; k < b; ++k) call.river_out[k] = take(left, drainable * dz[k] / dt);
      call.river_out[b] = take(left, (z[b - 1] - bed) * drainable / dt);
    } else {
      call.river_out[b] = take(left, (table - bed) * drainable / dt);
    }
    // What the layers could not supply is not counted: a rate of 0.010 with 0.002 left over gives
    // 0.008.
    exfiltration = rate - left;
    return;
  }

  // Infiltration from the river into the layers below the bed.
  if (s.mode == 1 || grids.links == nullptr || records == nullptr) return;
  const double code = grids.links[r][c];
  if (!(code > 0) || code == s.nodata) return;
  const int record = record_of(code);
  if (record < 0) return;  // the solver ends the run for this code
  const river_exchange_record& rec = records[record];
  double water_depth = 0;
  double volume = 0;
  double left_in_reach = 0;
#pragma omp critical(river_exchange_record)
  {
    // Read under the lock together with the volume left, so that both belong to the same state of
    // the record.
    water_depth = rec.velocity > 0 ? rec.discharge / rec.velocity / width : 0.0;
    left_in_reach = volume_left(record, code);
  }
  const double below_bed = g < b ? table : call.head[b];
  // Leakage through the bed as volume per time. With the bed at 98, water 0.5 deep, a head of
  // 97.5, kolmation 1e-5, width 4 and edge length 50 it is 0.002, which the division by 2500 below
  // turns into 8e-7 per unit of cell area.
  volume = kolmation > 0 ? std::max(0.0, (z[0] - depth + water_depth - below_bed) * kolmation *
                                             width * area)
                         : 0.0;
  // The reach gives at most what is left of its share in this sub-step.
  volume = std::min(volume, std::max(0.0, left_in_reach) / dt);
  const double total = volume / (area * area);
  if (!(total > 0)) return;

  double left = total;
  bool received = false;
  auto fill = [&](int k) {
    const double free =
        (call.theta_max[k] - (call.theta_start[k] + call.theta_iter[k]) / 2) * dz[k] / dt;
    call.river_in[k] = take(left, free);
    received = received || call.river_in[k] > 0;
  };
  // Water first fills the layers from the bed down to the groundwater. What remains rises from the
  // bed to just below the layer that holds the river's water level: with the bed in layer 5 and
  // the level in layer 2, layers 4 and 3 are filled.
  if (b <= g) {
    for (int k = b; k <= g; ++k) fill(k);
  }
  const int water_level_layer = layer_at_depth(dz, n, depth - water_depth);
  for (int k = b - 1; k > water_level_layer; --k) fill(k);
  // The concentrations are set only when a layer took water; otherwise the caller's values stay as
  // they were.
  if (received && call.tracer_inflow != nullptr) {
    for (int t = 1; t <= std::min(s.tracer_count, 9); ++t) {
      call.tracer_inflow[t] = rec.channel_values[t];
    }
  }
  // Water that found no free pore space stays in the river. The record is not changed here; that
  // is done through book().
  infiltration = total - left;
}

// Splits a subbasin's discharge among its link codes by cell count: codes with 30 and 10 cells in
// one subbasin get 0.75 and 0.25. A code without a subbasin, or whose subbasin has no cells, keeps
// 1.
std::vector<double> link_shares(const std::vector<double>& cells_per_code,
                                const int* subbasin_of_code, int highest_code) {
  std::vector<double> per_subbasin;
  for (int code = 1; code <= highest_code; ++code) {
    const int s = subbasin_of_code[code];
    if (s < 0) continue;
    if (static_cast<std::size_t>(s) >= per_subbasin.size()) per_subbasin.resize(s + 1, 0.0);
    per_subbasin[static_cast<std::size_t>(s)] += cells_per_code[static_cast<std::size_t>(code)];
  }
  std::vector<double> share(static_cast<std::size_t>(highest_code) + 1, 1.0);
  for (int code = 1; code <= highest_code; ++code) {
    const int s = subbasin_of_code[code];
    const double all = s >= 0 && static_cast<std::size_t>(s) < per_subbasin.size()
                           ? per_subbasin[static_cast<std::size_t>(s)]
                           : 0.0;
    const std::size_t i = static_cast<std::size_t>(code);
    if (all > 0) share[i] = cells_per_code[i] / all;
  }
  return share;
}

// Moves the table from height w0 in layer g to height d and changes theta in place. The returned
// volume is a water depth in the unit of z, negative when the column loses water.
external_table_result apply_external_table(const SoilRecord& soil, double* theta, const double* z,
                                           int n, int g, double w0, double d) {
  external_table_result out{0, g, d};
  if (d < w0) {
    // Falling table: the layers between the old and the new table drain to
    // field capacity.
    int low = g;
    while (low <= n && z[low] > d) ++low;
    // A table below the column is held at its lower edge, and the result reports that height
    // instead of the one asked for.
    if (low > n) {
      low = n;
      d = z[n];
      out.table = d;
    }
    double v = 0;
    if (low == g) {
      // A fall of 0.1 at porosity 0.2 releases 0.02; in a layer 0.5 thick theta drops by 0.04.
      v = (w0 - d) * drainable_porosity(soil, g);
      theta[g] -= v / thickness_of(soil, g);
    } else {
      const double vg = (w0 - z[g]) * drainable_porosity(soil, g);
      theta[g] -= vg / thickness_of(soil, g);
      v += vg;
      for (int k = g + 1; k < low; ++k) {
        const double p = drainable_porosity(soil, k);
        v += p * thickness_of(soil, k);
        // Subtracts the drainable part instead of setting field capacity, so the balance matches
        // the change in theta exactly.
        theta[k] -= p;
      }
      const double vl = (z[low - 1] - d) * drainable_porosity(soil, low);
      theta[low] -= vl / thickness_of(soil, low);
      v += vl;
    }
    out.volume = -v;
    out.layer = low;
    return out;
  }
  // Rising or equal table: the layers up to the new table fill to saturation.
  double v = 0;
  if (g > 1 && d > z[g - 1]) {
    int up = g - 1;
    while (up > 1 && z[up - 1] < d) --up;
    for (int k = up + 1; k <= g; ++k) {
      v += (theta_sat_of(soil, k) - theta[k]) * thickness_of(soil, k);
      theta[k] = theta_sat_of(soil, k);
    }
    const double dz = thickness_of(soil, up);
    const double free = theta_sat_of(soil, up) - theta[up];
    // The second term caps the gain at a full layer when the new table lies above the surface.
    const double gain = std::min((d - z[up]) * free, free * dz);
    theta[up] += gain / dz;
    v += gain;
    out.layer = up;
  } else {
    const double gain = (theta_sat_of(soil, g) - theta[g]) * (d - w0);
    theta[g] += gain / thickness_of(soil, g);
    v = gain;
  }
  out.volume = v;
  return out;
}

double max_pumping(const SoilRecord& soil, int n, int g) {
  double sum = 0;
  // The lowest layer is left out, so a table in layer n gives 0. The factor 1000 turns metres into
  // mm.
  for (int k = std::max(g, 1); k <= n - 1; ++k) {
    sum += 1000 * thickness_of(soil, k) * drainable_porosity(soil, k);
  }
  return sum;
}

}  // namespace river_exchange

// ---------------------------------------------------------------------------
// The soil model's operations over its strip

int richards_soil_model::update_max_pumping() {
  if (module_switch == 0) return module_switch;
  own_entry* pumping = entry("Max_Pumping");
  if (pumping == nullptr || !pumping->grid) return module_switch;
  const int n = layer_count_;
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!owned(r, c)) {
        pumping->grid[r][c] = nodata;
        continue;
      }
      const int g = std::clamp(static_cast<int>(groundwater_level_[r][c]), 1, n);
      pumping->grid[r][c] = river_exchange::max_pumping(soil_of(r, c), n, g);
    }
  }
  return module_switch;
}

void richards_soil_model::set_external_gw_table() {
  if (module_switch == 0) return;
  if (!external_table_bound_) {
    if (gw_storage_coefficient_ == nullptr) {
      gw_storage_coefficient_ = optional_grid("gw_storage_coeff_1");
    }
    external_table_bound_ = true;
  }
  if (!table_baseflow_) table_baseflow_ = matrix(first_row, last_row, 1, ncols, nrows);
  double** external = own_grid("GWTableExtern");
  double** balance = own_grid("Balance");
  const int n = layer_count_;
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!inside(r, c)) {
        balance[r][c] = nodata;
        baseflow_[r][c] = nodata;
        groundwater_distance_[r][c] = nodata;
        continue;
      }
      // Cells of another process are left untouched.
      if (!owned(r, c)) continue;
      if (external[r][c] == nodata) {
        balance[r][c] = 0;
        continue;
      }
      const double* z = geodetic_heads_[r][c];
      const int g = std::clamp(static_cast<int>(groundwater_level_[r][c]), 1, n);
      const river_exchange::external_table_result moved = river_exchange::apply_external_table(
          soil_of(r, c), theta_[r][c], z, n, g, groundwater_distance_[r][c] + z[0], external[r][c]);
      balance[r][c] = 1000 * moved.volume;
      groundwater_level_[r][c] = moved.layer;
      baseflow_[r][c] = 0;
      // Takes the table from the result, since it may have been held at the column's lower edge.
      groundwater_distance_[r][c] = moved.table - z[0];
    }
  }
  // The rate the table leaves (a cell without a table value keeps its own).
  for (int r = first_row; r <= last_row; ++r) {
    if (baseflow_[r] == nullptr) continue;
    std::copy(baseflow_[r] + 1, baseflow_[r] + ncols + 1, table_baseflow_[r] + 1);
  }
  // The pumping capacity is that of the imposed table: irrigation reads it
  // before the sub-steps, and a capacity from before a falling table would
  // let it take water the columns no longer hold.
  update_max_pumping();
}

void richards_soil_model::river_exchange(river_exchange_call& call) {
  river_exchanger_.river_exchange(call);
}

// The exchanger borrows these pointers, so it must be bound again after a grid or the record
// vector is reallocated.
void richards_soil_model::bind_river_exchange() {
  river_exchange::river_exchanger& x = river_exchanger_;
  x.grids.depth = optional_grid("river_depth");
  x.grids.width = optional_grid("river_width");
  x.grids.links = optional_grid("river_links");
  x.grids.kolmation = optional_grid("kolmation");
  x.grids.lake_codes = lake_codes_;
  x.grids.ponding = ponding_storage_;
  x.grids.gw_distance = groundwater_distance_;
  river_exchange::river_settings& s = x.settings;
  s.mode = settings_.river_mode;
  s.lake_switch = lake_switch_;
  s.layers = layer_count_;
  s.cell_size = cellsize;
  s.nodata = nodata;
  s.step_seconds = time_step * 60.0;
  s.substeps = std::max(substep_count, 1);
  s.tracer_count = get_tracer_count();
  s.soil_table = soil_table;
  s.subbasin_of_code = zones_.ranks.data();
  s.highest_code = zones_.highest_code;
  s.subbasin_count = zones_.zone_count;
  x.records = river_records_.empty() ? nullptr : river_records_.data();
}

bool richards_soil_model::river_exchange_on() const {
  // river_exchange reads depth, width and kolmation without a null check, so these must be
  // present; without the links grid only exfiltration takes place.
  return groundwater_active_ != 0 && settings_.river_mode >= 1 && !river_records_.empty() &&
         river_exchanger_.grids.depth != nullptr && river_exchanger_.grids.width != nullptr &&
         river_exchanger_.grids.kolmation != nullptr;
}
