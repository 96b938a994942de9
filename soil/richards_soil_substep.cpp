// One sub-step of the Richards soil model: binds the model's grids, stacks,
// tables and settings into the column solver's inputs and runs the solver
// over the process's strip (column_solver.h). A failure met in a cell ends
// the run after the parallel loop with its FATAL entry and code.
#include <algorithm>

#include "framework/hru_list.h"
#include "parameters/landuse_record.h"
#include "soil/richards_soil_model.h"

// Fills column_inputs_ in three parts: the hydraulic context, the grid pointers and the settings.
// Only pointers to grids and tables are stored, so the solver works directly on the model's own
// data. The order matters in places: river_booking tests ctx.river and s.hru tests g.hru_master,
// so both must be set beforehand. The date fields are left to run_substep.
void richards_soil_model::bind_column_inputs() {
  column_solver::column_inputs& in = column_inputs_;
  // Looks a grid up by its identifier at each binding. An identifier without an entry yields a
  // null pointer instead of an error, so a misspelt name here shows up only as a missing grid.
  auto own = [&](const char* identifier) -> double** {
    own_entry* e = entry(identifier);
    return e != nullptr ? e->grid.rows() : nullptr;
  };

  hydraulic_context& ctx = in.ctx;
  ctx.soil_layers = layer_count_;
  // Set back to zero at each binding; run_substep calls bind_column_snow only after this.
  ctx.snow_layers = 0;
  ctx.soil_table = soil_table;
  ctx.groundwater_flow = groundwater_active_ != 0;
  ctx.river_mode = settings_.river_mode;
  ctx.external_gw_table = external_table_bound_;
  ctx.clay_ksat = settings_.clay_ksat;
  ctx.frozen_ksat = frozen_ksat_;
  ctx.cell_size = cellsize;
  ctx.nodata = nodata;
  // Borrowed from the vector, so it holds only while the vector is not resized. Values are indexed
  // by subbasin from 1, as in the storage section.
  ctx.drainage_density = settings_.channel_density.data();
  ctx.gw_layer = groundwater_level_;
  ctx.gw_distance = groundwater_distance_;
  ctx.tangens_beta = own("tangens_beta");
  ctx.drainage_level = own("drainage_level");
  ctx.permafrost_thaw_depth = permafrost_thaw_depth_;
  ctx.clay_depth = clay_depth_;
  ctx.baseflow = baseflow_;
  ctx.infiltration_saturation = own("infiltration_saturation");
  bind_river_exchange();
  // A null pointer stands for river exchange switched off; river_booking below relies on this.
  ctx.river = river_exchange_on() ? &river_exchanger_ : nullptr;

  column_solver::column_grids& g = in.grids;
  g.zone = zones_.zone_grid;
  g.mpi_regions = mpi_regions_grid;
  g.river_links = optional_grid("river_links");
  // Stays null without a list or with an empty one, and s.hru then becomes false.
  g.hru_master = hru_list != nullptr && hru_list->count() > 0
                     ? optional_grid("MasterHydrologicResponseUnits")
                     : nullptr;
  g.glacier = glacier_grid_;
  g.soil_types = soil_types_;
  g.input = water_input_;
  g.silting = silting_up_;
  // The grid pointer decides first: without a grid the kind is none, whatever silting_up_kind_
  // holds. With a grid, 1 selects surface_storage and any other value, such as 0 or 2, selects
  // direct_runoff.
  g.silting_grid = silting_up_ == nullptr       ? column_solver::silting_kind::none
                   : silting_up_kind_ == 1      ? column_solver::silting_kind::surface_storage
                                                : column_solver::silting_kind::direct_runoff;
  g.max_ponding = max_ponding_;
  g.snow_solid = snow_solid_;
  g.clay_depth = clay_depth_;
  g.drainage_distance = drainage_distance_;
  g.lake_codes = lake_codes_;
  g.landuse = landuse_;
  g.root_depth = root_depth_;
  g.vegetation_cover = vegetation_cover_;
  g.leaf_area = leaf_area_;
  g.canopy_resistance = canopy_resistance_;
  g.intercept_resistance = intercept_resistance_;
  g.roughness = roughness_;
  g.pot_transpiration = pot_transpiration_;
  g.real_transpiration = real_transpiration_;
  g.pot_evaporation = pot_evaporation_;
  g.real_evaporation = real_evaporation_;
  g.albedo = albedo_;
  g.evaporation_resistance = surface_evaporation_resistance_;
  g.gw_level = groundwater_level_;
  g.theta_in_gw = theta_in_gwlevel_;
  g.gw_distance = groundwater_distance_;
  g.baseflow = baseflow_;
  g.gw_storage_coeff = gw_storage_coefficient_;
  g.ponding = ponding_storage_;
  g.drainage_flow = own("drainage_flow");
  g.river_infiltration = optional_grid("river_infiltration");
  g.river_exfiltration = optional_grid("river_exfiltration");
  g.directflow = own("directflow");
  g.interflow = own("interflow");
  g.macropore = own("macropore_infiltration");
  g.recharge = own("groundwater_recharge");
  g.percolation = own("Percolation");
  g.uprise = own("Capillar_Uprise");
  g.irrigation_amounts = own("irrigation_amounts");
  g.groundwater_withdrawal = groundwater_withdrawal_.rows();
  g.table_baseflow = table_baseflow_.rows();
  g.infiltration_excess = own("infiltration_excess");
  g.total_infiltration = own("total_infiltration");
  g.substeps = own("number_of_substeps");
  g.sb1 = own("SB_1_grid");
  g.sb2 = own("SB_2_grid");
  g.root_suction = own("MeanThetaInRootZone");
  g.root_grid = own("ROOTgrid");
  g.etr2etp = own("ETR2ETP");
  g.sb_high = own("SBHIGH_grid");
  g.q_down_grid = own("q_down");
  g.q_downext = own("q_downext");
  g.pond_inflow = own("pond_inflow");
  g.pond_evaporation = own("pond_evaporation");
  g.pond_exchange = own("pond_exchange");
  g.theta = theta_;
  g.hydraulic_heads = hydraulic_heads_;
  g.geodetic_heads = geodetic_heads_;
  g.q_down = q_down_;

  column_solver::column_settings& s = in.settings;
  s.method = settings_.method;
  s.min_dynamic_step = settings_.min_dynamic_step;
  // Minutes to seconds: a time_step of 60 gives 3600.
  s.step_seconds = time_step * 60;
  // At least one sub-step: a count of 0 becomes 1, while 4 stays 4.
  s.substeps = std::max(substep_count, 1);
  s.richards.max_error = tuning_.max_error;
  s.richards.max_iterations = static_cast<int>(tuning_.max_iterations);
  s.landuse_layers = landuse_layers_;
  s.landuse_table = landuse_table;
  // The code of the table's first record serves as the number of land uses; without a table the
  // count is 0.
  s.landuse_count = landuse_table != nullptr ? landuse_table[0].get_code() : 0;
  s.kelsqlat_reciprocal = settings_.kelsqlat.data();
  s.baseflow_factor = settings_.baseflow_reduction.data();
  s.snow_runoff_fraction = settings_.snow_runoff_fraction.data();
  s.subbasin_of_code = zones_.ranks.data();
  s.highest_code = zones_.highest_code;
  s.lake_switch = lake_switch_;
  s.lakes_routed = lakes_routed_;
  s.hru = g.hru_master != nullptr;
  s.pseudo_row = row0_in_use_;
  s.first_row = first_row;
  s.last_row = last_row;
  s.extents = row_extents;
  s.ncols = ncols;
  s.nrows = nrows;
  s.rank = rank;
  s.control_row = settings_.control_row;
  s.control_col = settings_.control_col;
  // Needs both an active exchange and a river_mode above 1, the same threshold that makes
  // run_substep gather and return the river-link cells. In mode 1 ctx.river can be set while this
  // stays null.
  in.river_booking = ctx.river != nullptr && settings_.river_mode > 1 ? &river_exchanger_ : nullptr;
  // Both coordinates must be positive; a zero or negative row or column turns the control point
  // records off.
  in.control = s.control_row > 0 && s.control_col > 0 ? &control_point_records_ : nullptr;
  // Restricted to rank 0, so that a parallel run logs iterations from one process only.
  s.iteration_log = rank == 0;
  in.dumps = dumps_.mode ? &dumps_ : nullptr;
}

// Binds the inputs, solves the columns, then reports and sums up. With the module switched off it
// returns before any of this, and substep_index_ does not advance either.
void richards_soil_model::run_substep() {
  if (module_switch == 0) return;
  // Pool entries of other modules may have been bound or replaced since
  // the last sub-step: the inputs are bound afresh (a few dozen look-ups).
  bind_column_inputs();
  column_solver::column_settings& s = column_inputs_.settings;
  s.year = static_cast<int>(current_time.year);
  s.month = static_cast<int>(current_time.month);
  s.day = static_cast<int>(current_time.day);
  s.hour = static_cast<int>(current_time.hour);
  s.minute = static_cast<int>(current_time.minute);
  // These three bindings add to the inputs just filled, so they must follow bind_column_inputs,
  // which would otherwise overwrite shared fields, and precede the solver.
  bind_column_heat(s);
  bind_column_snow();
  bind_tracer_steps();
  // In-order re-infiltration: the river-link cells come into the pseudo
  // row before the pass and go back to their owners after it.
  const bool in_order = settings_.river_mode > 1;
  if (in_order) gatherRow0Cells();
  column_solver::solve_columns(column_inputs_, *log);
  log_fpe_report();
  report_heat_fallback();
  // Advanced after the solver but before the sums, so sum_substep and collect_control_point
  // already run with the new index.
  ++substep_index_;
  // Tests the same flag as the gathering, so the two calls stay paired; the cells are back with
  // their owners before sum_substep runs.
  if (in_order) returnRow0Cells();
  // Flow-time zone sums and statistics of the sub-step.
  sum_substep();
  collect_control_point();
}
