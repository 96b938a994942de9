// Layered snow pack of the Richards soil model: the settings of
// "[LayeredSnowModel]", the snow-properties table of
// "[LayeredSnowProperties]" (soil-table entries in the keyed form), the
// grids and stacks of the snow layers (registered before the snow model
// links them), the first temperature profile of the pack and the binding
// handed to the column solver in every sub-step.
//
// Registers, each stack with levels 0..m (m the layer count of the table;
// level k snow layer k, 1 the top): "theta_Snow", "geodetic_height_Snow",
// "hydraulic_heads_Snow", "SnowWaterEquivalentSolid",
// "SnowWaterEquivalentLiquid" (mm; level 0 the pack's sums),
// "SnowLayerThickness" (m), "SnowDensity" (fraction of the density of
// water), the grid "upperIndexSnow" (uppermost layer holding snow, m + 1
// for none), "Temperature_Stack_Snow" (C) and "q_down_Snow" (m/s).
//
// The layers melt the pack and the snow model's melt grid
// "melt_from_snowcover" (its melt-only table) receives from the column
// solver the pack's net loss of stored water, solid and liquid, in the
// model step, max(0, total at the start of its first sub-step - total
// after its last), whatever its cause (stored rain that drains counts; a
// pack that gains books 0). The total at the start is "snow_storage_total"
// as the snow model leaves it: its solid and liquid store after it added
// the step's rain to the liquid as far as that store had room (its holding
// capacity less the liquid the layers hold). So rain that the layers pass
// on in its own step counts as loss too, and the number of soil sub-steps
// moves the table through that room (with more sub-steps the layers hold
// less liquid and the store takes more of the rain).
//
// Errors (FATAL entry, thrown code): 28/11 control file not opened or not
// closed, 1041 the layered snow model without heat transfer, 17 a missing
// "[LayeredSnowProperties]" or a snow-type count below 1, 29 an entry the
// soil-table parser cannot read, 30 an entry not in the keyed form or with
// another layer count than the one before, 12 pool full, 13 a warm-start
// stack with the wrong level count.
//
// Kept as built, with its reason: the first temperature profile of the pack
// weighs the soil and air temperatures by each layer middle's depth below
// the top of the pack over the pack's depth. A measure that adds an
// elevation to the layer heights would give shares outside 0..1 that depend
// on the terrain's height, not on the position in the pack.
#include <algorithm>
#include <cmath>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/number_scan.h"
#include "framework/region_exceptions.h"
#include "parameters/landuse_tables.h"
#include "parameters/soil_tables.h"
#include "soil/richards_soil_model.h"

namespace {

constexpr const char* kEnd = DiagStream::kEndEntry;

namespace ids {
constexpr const char* kTheta = "theta_Snow";
constexpr const char* kHeights = "geodetic_height_Snow";
constexpr const char* kHeads = "hydraulic_heads_Snow";
constexpr const char* kSolid = "SnowWaterEquivalentSolid";
constexpr const char* kLiquid = "SnowWaterEquivalentLiquid";
constexpr const char* kThickness = "SnowLayerThickness";
constexpr const char* kDensity = "SnowDensity";
constexpr const char* kUpperIndex = "upperIndexSnow";
constexpr const char* kTemperature = "Temperature_Stack_Snow";
constexpr const char* kQDown = "q_down_Snow";
}  // namespace ids

}  // namespace

int richards_soil_model::read_layered_snow_model() {
  if (!control_file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name);
  }
  layered_snow_settings& s = snow_;
  if (find_section("[LayeredSnowModel]", false)) {
    read_value(s.snow_switch, "");
    if (s.snow_switch > 0 && heat_.heat_switch == 0) {
      close_control_file();
      *log << "ERROR:\n-----------------\n Error in model configuration: when using "
              "[LayeredSnowModel], [heat_transfer] must be used as well.\n"
           << "It is currently not implemented to rout water through the snow without "
              "accounting\n"
           << "for the temperature of the snow pack. So you need to either switch "
              "heat_transfer on or LayeredSnowModel off\n-----------------\n"
           << kEnd;
      throw 1041;
    }
    if (s.snow_switch > 0) {
      read_value(s.method, " method of layered snow model ");
      read_value(s.max_density[0], " dLayeredSnowMaxDensity");
      read_value(s.max_density[1], " dLayeredSnowMaxDensity");
      read_value(s.fresh_snow_offset, " dTOffsetFreshSnow");
      read_value(s.drainage_density, " dDrainageDensitiySnow");
      read_value(s.holding_capacity, " dWaterHoldingCapacity");
      read_value(s.se_snow, " dSEeffectiveness");
      read_value(s.se_soil, " dSEeffectivenessSoil");
      struct named_line {
        named_output* target;
        const char* name_label;
        const char* code_label;
      };
      const named_line lines[] = {
          {&s.solid, "name of the SWES-stack in ", "Writecode swes-stack in "},
          {&s.liquid, "name of the SWEL-stack in ", "Writecode swel-stack in "},
          {&s.temperature, "name of the temperSnow-stack in ", "Writecode temperSnow-stack in "},
          {&s.theta, "name of the thetaSnow-stack in ", "Writecode thetaSnow-stack in "},
          {&s.hydraulic_heads, "name of the hhydSnow-stack in ", "Writecode hhydSnow-stack in "},
          {&s.geodetic_heights, "name of the hgeoSnow-stack in ", "Writecode hgeoSnow-stack in "},
          {&s.q_down, "name of the quSnow-stack in ", "Writecode quSnow-stack in "},
          {&s.thickness, "name of the thickSnow-stack in ", "Writecode thickSnow-stack in "},
          {&s.density, "name of the densSnow-stack in ", "Writecode densSnow-stack in "},
          {&s.upper_index, "name of the upperIndexSnow_grid in ",
           "Writecode upperIndexSnow_writegrid in "},
      };
      for (const named_line& line : lines) {
        read_value(line.target->file_name, line.name_label);
        read_value(line.target->code, line.code_label);
      }
    }
  }
  close_control_file();
  return s.snow_switch > 0 ? s.snow_switch : 0;
}

void richards_soil_model::read_layered_snow_properties() {
  if (!control_file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name);
  }
  find_section("[LayeredSnowProperties]", true);
  std::vector<SoilRecord> table;
  try {
    const std::string word = control_file.next_token();
    int count = 0;
    if (!scan_int(word, count)) {
      throw TableSectionError("number of snow types \"" + word + "\" is no integer");
    }
    control_file.rest_of_line();
    if (count < 1) throw TableSectionError("no snow type (" + word + ")");
    table.resize(1);
    table[0].init(count);
    for (int i = 1; i <= count; ++i) {
      std::string text = next_entry_line(control_file, i, count);
      if (!SoilTables::is_keyed(text)) {
        ::fatal(*log, err::kSoilLayerCount,
                "entries in [LayeredSnowProperties] must use the MultipleHorizons syntax, i.e. "
                "no very-old-style soil table entries are allowed here\n\n");
      }
      while (text.find('}') == std::string::npos) {
        text += '\n';
        text += next_entry_line(control_file, i, count);
      }
      SoilRecord& record = table.emplace_back();
      record.init(i);
      record.parse_multiple_horizons(*log, text, "MultipleHorizons");
      if (i >= 2) {
        const SoilRecord& previous = table[static_cast<std::size_t>(i) - 1];
        if (record.layer_count != previous.layer_count) {
          ::fatal(*log, err::kSoilLayerCount,
                  "the numbers of snow layers has to be equal for all snow types\n(here: snow "
                  "type ",
                  record.code, ": ", record.layer_count, " layers, but snow type ",
                  previous.code, ": ", previous.layer_count, " layers)\n\n");
        }
      }
    }
  } catch (const TableSectionError& e) {
    control_file.close();
    ::fatal(*log, err::kControlFileEntry, "error in control file, section [LayeredSnowProperties]"
            " of ", name, ": ", e.what());
  }
  close_control_file();

  int layers = 0;
  for (std::size_t t = 1; t < table.size(); ++t) layers = std::max(layers, table[t].layer_count);
  table[0].layer_count = layers;
  for (std::size_t t = 1; t < table.size(); ++t) prepare_heat_record(table[t]);
  snow_table_ = std::move(table);
  snow_layers_ = layers;
  // Element 0 of the per-layer arrays is a copy of element 1; the snow
  // model reads levels 1..layers.
  const SoilRecord& first = snow_table_[1];
  const std::size_t length = static_cast<std::size_t>(layers) + 1;
  snow_properties_.layers = layers;
  snow_properties_.max_thickness = std::span<const double>(first.thickness.data(), length);
  snow_properties_.new_snow_density = std::span<const double>(first.DryDensity.data(), length);
  // The conductivity factors of the snow record join those of the soil.
  if (heat_on()) {
    heat_state_.factors =
        heat::heat_factors(soil_table, soil_table[0].code, &first, heat_.dTModLamWat);
  }
}

void* richards_soil_model::get_layered_snow_properties() {
  return snow_table_.empty() ? nullptr : &snow_properties_;
}

void richards_soil_model::init_layered_snow() {
  if (lowest_free_pool_index(grid_pool) >= grid_pool_table::kFullIndex) {
    ::fatal(*log, err::kPoolFull, "no more free grids in memeory, (max. ",
            grid_pool_table::kFullIndex, ")!");
  }
  const int m = snow_layers_;
  const SoilRecord& rec = snow_table_[1];
  const layered_snow_settings& s = snow_;
  const bool warm = settings_.read_storage == 1 || settings_.read_storage == 3;

  auto stack_of = [&](const char* identifier, const named_output& output,
                      const char* level_message) -> double*** {
    own_entry& e = add_stack(identifier, output, m);
    if (warm) {
      const int levels = read_stack(output.file_name, e.stack, false);
      if (levels != m) {
        ::fatal(*log, soil_err::kStackLevels, level_message, output.file_name,
                " (there are ", levels, " level, it must be ", m);
      }
      refuse_not_finite_cells(output.file_name, e.stack.rows(), levels);
      grid_pool[e.index].stack = e.stack.rows();
    }
    return e.stack.rows();
  };
  const char* kLevels = "wrong number of levels in stack ";
  snow_theta_ = stack_of(ids::kTheta, s.theta, "wrong number of snow levels in stack ");
  snow_heights_ = stack_of(ids::kHeights, s.geodetic_heights, kLevels);
  snow_heads_ = stack_of(ids::kHeads, s.hydraulic_heads, kLevels);
  snow_solid_stack_ = stack_of(ids::kSolid, s.solid, kLevels);
  snow_liquid_stack_ = stack_of(ids::kLiquid, s.liquid, kLevels);
  snow_thickness_ = stack_of(ids::kThickness, s.thickness, kLevels);
  snow_density_ = stack_of(ids::kDensity, s.density, kLevels);
  {
    own_entry& e = add_grid(ids::kUpperIndex, s.upper_index, row_range::process);
    if (warm) {
      read_grid(s.upper_index.file_name, e.grid, {.allocate = false, .verbose = true, .state = true});
    }
    snow_upper_index_ = e.grid.rows();
  }
  if (heat_on()) snow_temperature_ = stack_of(ids::kTemperature, s.temperature, kLevels);
  // The fluxes between the layers of the last sub-step start the next one
  // (and carry heat with the water): part of the state like the others.
  snow_q_down_ = stack_of(ids::kQDown, s.q_down, kLevels);

  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      const bool valid = owned(r, c);
      if (!valid && snow_q_down_[r][c] == nullptr) {
        // Outside the row extent the stacks hold no cell.
        snow_upper_index_[r][c] = nodata;
        continue;
      }
      if (!warm || !valid) {
        for (int k = 0; k <= m; ++k) snow_q_down_[r][c][k] = valid ? 0.0 : nodata;
      }
      if (!valid) {
        for (double*** stack : {snow_theta_, snow_heights_, snow_heads_, snow_solid_stack_,
                                snow_liquid_stack_, snow_thickness_, snow_density_,
                                snow_temperature_}) {
          if (stack == nullptr) continue;
          for (int k = 0; k <= m; ++k) stack[r][c][k] = nodata;
        }
        snow_upper_index_[r][c] = nodata;
        continue;
      }
      if (warm) {
        // The stored uppermost snow layer indexes the layers: a whole number
        // from 1 to m + 1 (no snow on the soil).
        const double top = snow_upper_index_[r][c];
        int layer = 0;
        if (!to_int_checked(top, layer, 1, m + 1) || top != std::trunc(top)) {
          ::fatal(*log, err::kGridContent, "the value ", top, " at row ", r, ", column ", c, " of ",
                  s.upper_index.file_name, " (", ids::kUpperIndex,
                  ", the uppermost snow layer) is no layer from 1 to ", m + 1);
        }
        continue;
      }
      double* theta = snow_theta_[r][c];
      double* z = snow_heights_[r][c];
      double* heads = snow_heads_[r][c];
      z[m] = geodetic_heads_[r][c][0];
      for (int k = m - 1; k >= 0; --k) z[k] = z[k + 1] + rec.thickness[static_cast<std::size_t>(k)];
      for (int k = 0; k <= m; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        theta[k] = rec.theta_res[i];
        snow_solid_stack_[r][c][k] = 0;
        snow_liquid_stack_[r][c][k] = 0;
        snow_thickness_[r][c][k] = nodata;
        snow_density_[r][c][k] = nodata;
        if (snow_temperature_ != nullptr) snow_temperature_[r][c][k] = nodata;
      }
      for (int k = 1; k <= m; ++k) {
        heads[k] = (z[k - 1] + z[k]) / 2 - rec.suction_from_theta(k, rec.theta_res[static_cast<std::size_t>(k)]);
      }
      heads[0] = heads[1] + rec.thickness[1] / 2;
      snow_upper_index_[r][c] = m;
    }
  }
  snow_temperature_pending_ = heat_on() && !warm;
  snow_step_input_ = matrix(first_row, last_row, 1, ncols, nrows);
  snow_step_storage_ = matrix(first_row, last_row, 1, ncols, nrows);
  snow_handed_input_ = matrix(first_row, last_row, 1, ncols, nrows);
  snow_added_input_ = matrix(first_row, last_row, 1, ncols, nrows);
}

void richards_soil_model::keep_snow_water_input() {
  if (module_switch == 0 || !snow_handed_input_ || water_input_ == nullptr) return;
  for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
    for (int c = 1; c <= ncols; ++c) snow_handed_input_[r][c] = water_input_[r][c];
  }
  snow_input_kept_ = true;
}

void richards_soil_model::init_snow_temperature_profile() {
  if (!heat_on() || !snow_temperature_pending_ || snow_temperature_ == nullptr) return;
  const int m = snow_layers_;
  double*** t = snow_temperature_;
  double*** solid = snow_solid_stack_;
  double*** h = snow_heights_;
  double*** d = snow_thickness_;
  double** upper = snow_upper_index_;
  double** air = heat_state_.air;
  double*** soil = heat_state_.temperature;
  region_exceptions errors;
#pragma omp parallel for schedule(runtime)
  for (int r = first_row; r <= last_row; ++r) {
    errors.run([&] {
      for (int c = 1; c <= ncols; ++c) {
        if (!owned(r, c)) {
          upper[r][c] = nodata;
          for (int k = 0; k <= m && t[r][c] != nullptr; ++k) t[r][c][k] = nodata;
          continue;
        }
        const double* s = solid[r][c];
        int top = m + 1;
        if (s[m] > 0) {
          top = m;
          while (top > 1 && s[top - 1] > 0) --top;
        }
        upper[r][c] = top;
        for (int k = 0; k < std::min(top, m + 1); ++k) t[r][c][k] = nodata;
        if (top > m) continue;
        const double* hc = h[r][c];
        const double dtop = d[r][c][top] > nodata ? d[r][c][top] : 0.0;
        // Depth of each layer's middle below the top of the pack, over the
        // depth of the pack.
        const double surface = hc[top] + dtop;
        const double depth = surface - hc[m];
        for (int k = top; k <= m; ++k) {
          const double below = k == top ? dtop / 2 : surface - (hc[k] + hc[k - 1]) / 2;
          const double share = depth > 0 ? below / depth : 0.0;
          t[r][c][k] = std::min(0.0, share * soil[r][c][1] + (1 - share) * air[r][c]);
        }
      }
    });
  }
  errors.rethrow();
  snow_temperature_pending_ = false;
}

void richards_soil_model::bind_column_snow() {
  hydraulic_context& ctx = column_inputs_.ctx;
  ctx.se_soil = snow_.se_soil;
  ctx.se_snow = snow_.se_snow;
  if (snow_table_.empty() || !heat_on()) {
    ctx.snow_layers = 0;
    ctx.snow_record = nullptr;
    column_inputs_.snow = nullptr;
    return;
  }
  ctx.snow_layers = snow_layers_;
  ctx.snow_record = &snow_table_[1];
  ctx.snow_drainage_density = snow_.drainage_density;
  column_solver::column_snow& b = column_snow_;
  b.layers = snow_layers_;
  b.snow_switch = snow_.snow_switch;
  b.params.record = &snow_table_[1];
  b.params.holding_capacity = snow_.holding_capacity;
  b.params.freezing_factor = heat_.dTModFactor;
  b.params.c_water = heat_.dTModCWater;
  b.params.c_ice0 = heat_.dTModCIce0;
  b.params.latent_heat = heat_.dTModLatHeat;
  b.step_minutes = time_step;
  b.theta = snow_theta_;
  b.hydraulic_heads = snow_heads_;
  b.geodetic_heights = snow_heights_;
  b.q_down = snow_q_down_;
  b.temperature = snow_temperature_;
  b.solid = snow_solid_stack_;
  b.liquid = snow_liquid_stack_;
  b.thickness = snow_thickness_;
  b.density = snow_density_;
  b.upper_index = snow_upper_index_;
  // The snow model's grids, looked up anew (it may set up after the soil
  // model).
  b.surface_temperature = optional_grid("surftemp");
  b.energy_balance = optional_grid("EnergyBalance");
  b.rain = optional_grid("rain_fraction");
  b.storage_solid = optional_grid("snowstorage_solid");
  b.storage_liquid = optional_grid("snowstorage_liquid");
  b.storage_total = optional_grid("snow_storage_total");
  b.melt = optional_grid("melt_from_snowcover");
  b.step_input = snow_step_input_ ? snow_step_input_.rows() : nullptr;
  b.step_storage = snow_step_storage_ ? snow_step_storage_.rows() : nullptr;
  b.handed_input = snow_input_kept_ ? snow_handed_input_.rows() : nullptr;
  b.added_input = snow_input_kept_ ? snow_added_input_.rows() : nullptr;
  b.first_substep = substep_index_ == 0;
  column_inputs_.snow = &b;
}
