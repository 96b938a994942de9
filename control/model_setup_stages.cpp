// The staged set-up: the full constructor of the set-up object, the stages
// 0 to 23 that read the control file and build the run's grids and tables,
// the sub-step count and the export of the run-wide settings.
//
// The driver constructs the set-up and calls setup_step until it reports
// done, then init_grid_statistics and export_settings. The stages, in order:
//   0 ".intern" copy of the control file, output settings
//   1 grid definitions ("[zone_grid]", "[elevation_model]",
//     "[standard_grids]")          2 model time and end key
//   3 multilayer land use and land-use table   4 soil table
//   5 irrigation table (Richards programs), radiation-correction switch
//   6 zone-grid header (geometry), zone and elevation grids and
//     "river_links", domain decomposition
//   7 zone ranking, the base grids on every process
//   8 standard grids, then "[variable_grids]"  9 "RelCellArea" if given
//   10 cell sizes  11 coordinates  12 highest elevation
//   13 land-use code check and land-use layers ("landuse" alone is layer 1,
//      renamed "landuse1")  14 parameter grids of the land-use layers
//   15 irrigation codes  16 soil codes  17 soil parameter grids (TOPMODEL)
//   18 slope and aspect  19 glacier grid  20 region weights  21 nothing
//   22 coupling settings  23 done; the set-up's own report interval is 1
#include <new>

#include "control/control_preprocessor.h"
#include "control/model_setup.h"
#include "framework/build_variant.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"

model_setup::model_setup(int& error_code, const ModuleContext& context, int soil_model_variant)
    : modelobject(context) {
  error_code = 0;
  try {
    set_module_name(kModuleName);
    this->soil_model_variant = soil_model_variant;
    setup_control_file_name = context.control_file_name;
    registry = context.registry;
    registry_capacity = context.registry_capacity;
    grid_pool = context.grid_pool;
    stage = 0;
    substep_count = 1;
    if (log != nullptr) {
      *log << "file " << "defaultini_setup.cpp"
           << ", compiled at " << __DATE__ << ", " << __TIME__ << DiagStream::kEndEntry;
    }
  } catch (int code) {
    error_code = code;
  } catch (...) {
    error_code = err::kOtherException;
  }
}

void model_setup::log_stage(const char* text) {
  if (log != nullptr) *log << text << DiagStream::kEndEntry;
}

void model_setup::open_control_file_for_reading() {
  if (!control_file.open(control_file_name)) {
    if (log != nullptr) *log << "FATAL: error opening " << control_file_name << DiagStream::kEndEntry;
    throw err::kControlFileOpen;
  }
}

void model_setup::close_control_file() {
  // The end-of-file state of a search is no closing failure.
  if (control_file.is_open()) control_file.rewind();
  if (!control_file.close()) {
    if (log != nullptr) *log << "FATAL: error closing " << control_file_name << DiagStream::kEndEntry;
    throw err::kControlFileClose;
  }
}

int model_setup::setup_step(bool& done) {
  switch (stage) {
    case 0: {
      // Process 0 writes the ".intern" copy; the others only form its name.
      // All meet at a barrier before anyone reads the copy.
      control_file_name = preprocess_control_file(*log, setup_control_file_name);
      read_output_settings(control_file_name);
      break;
    }
    case 1:
      open_control_file_for_reading();
      read_grid_definitions();
      break;
    case 2:
      read_model_time();
      end_key = time_key(end_time);
      break;
    case 3:
      read_multilayer_landuse(soil_model_variant);
      read_landuse_table(soil_model_variant);
      break;
    case 4:
      read_soil_table(soil_model_variant);
      break;
    case 5:
      irrigation_switch = 0;
      if (soil_model_variant > 1) read_irrigation_table(soil_model_variant);
      read_radiation_correction();
      close_control_file();
      break;
    case 6:
      read_base_grids();
      break;
    case 7:
      rank_zones(grid_pool, nullptr, ncols, nrows, nodata);
      distribute_base_grids();
      break;
    case 8:
      if (size > 1) comm::barrier();
      read_standard_grids();
      if (log != nullptr) *log << "before reading variable grids" << rank << DiagStream::kEndEntry;
      if (size > 1) comm::barrier();
      read_variable_grids();
      break;
    case 9: {
      const int index = find_grid("RelCellArea", false);
      relative_area_grid = index > 0 ? grid_pool[index].grid : nullptr;
      break;
    }
    case 10:
      read_cell_sizes();
      break;
    case 11:
      make_coordinate_grids();
      break;
    case 12:
      max_elevation = compute_max_elevation(2);
      break;
    case 13: {
      const int index = find_grid("landuse", false);
      if (index > 0) check_landuse_Codes(index);
      setup_landuse_layers();
      break;
    }
    case 14:
      if (!landuse_layers.empty()) {
        log_stage("generateMultiLayerParameterGrids...");
        generateMultiLayerParameterGrids(get_landuse_layer_count());
        log_stage("...ok");
      }
      break;
    case 15:
      if (irrigation_switch != 0) {
        log_stage("check_irrig_Codes");
        check_irrig_Codes(find_grid("irrigation_codes", false));
        log_stage("...ok");
      } else {
        irrigation_table = nullptr;
      }
      break;
    case 16:
      log_stage("check_SOIL_Codes...");
      check_SOIL_Codes(find_grid("soil_types", false));
      log_stage("...ok");
      break;
    case 17:
      if (soil_model_variant == 1) {
        log_stage("make_nFK_kWert_and_Na...");
        make_nFK_kWert_and_Na();
        log_stage("...ok");
      }
      break;
    case 18:
      log_stage("make_Slope_and_Aspect...");
      make_Slope_and_Aspect();
      log_stage("...ok");
      break;
    case 19:
      log_stage("check_ice_firn_grid...");
      check_ice_firn_grid();
      log_stage("...ok");
      break;
    case 20:
      log_stage("MakeRegionWeightGrids...");
      MakeRegionWeightGrids();
      log_stage("...ok");
      break;
    case 21:
      break;
    case 22:
      log_stage("GetCouplingParameters...");
      GetCouplingParameters();
      log_stage("...ok");
      break;
    default:
      // Stage 23: the set-up is complete.
      close_control_file();
      if (coupling_ && !coupling_->close_settings_file()) {
        ::fatal(*log, err::kControlFileClose, "error closing ", control_file_name);
      }
      configured_report_interval = report_interval;
      set_report_interval(1);
      done = true;
      return stage;
  }
  ++stage;
  return stage;
}

// Stage 13: without a multilayer land-use table the land-use grid is the one
// layer, known from now on as "landuse1".
void model_setup::setup_landuse_layers() {
  const int index = find_grid("landuse", false);
  if (index == 0) {
    landuse_layers.clear();
    return;
  }
  if (multilayer_landuse_table != nullptr) {
    make_landuse_layer_grids();
    return;
  }
  double** grid = grid_pool[index].grid;
  landuse_layers.assign(2, grid);
  grid_pool[index].identifier = "landuse1";
}

int model_setup::read_substep_count() {
  if (!control_file.open(control_file_name)) {
    if (log != nullptr) *log << "FATAL: Error opening " << control_file_name << DiagStream::kEndEntry;
    throw err::kControlFileOpen;
  }
  int count = 1;
  if (find_section("[soil_surface_groundwater_substeps]", false)) {
    if (!control_file.scan(count)) {
      control_file_error("sub step counter from [soil_surface_groundwater_substeps] not found", "");
    }
    control_file.rest_of_line();
  }
  close_control_file();
  substep_count = count;
  return count;
}

setup_exports model_setup::export_settings() const {
  setup_exports out;
  ModuleContext& c = out.context;
  c.log = log;
  c.control_file_name = control_file_name;
  c.grid_pool = grid_pool;
  c.registry = registry;
  c.registry_capacity = registry_capacity;
  c.report_interval = configured_report_interval > 0 ? configured_report_interval : report_interval;
  c.step_minutes = step_minutes;
  c.min_to_int_end = min_to_int_end;
  c.time_shift = time_shift;
  c.latitude = latitude;
  c.longitude = longitude;
  c.reference_meridian = reference_meridian;
  c.substep_count = substep_count;
  c.output_list_count = output_list_count;
  c.output_list_codes = output_list_codes;
  c.WriteAsciiGrids = WriteAsciiGrids;
  c.WriteDoubleGrids = WriteDoubleGrids;
  c.WriteNetcdfGrids = WriteNetcdfGrids;
  c.initial_state_directory = initial_state_directory;
  c.default_output_directory = default_output_directory;
  c.ncols = ncols;
  c.nrows = nrows;
  c.xllcorner = xllcorner;
  c.yllcorner = yllcorner;
  c.cellsize = cellsize;
  c.nodata = nodata;
  c.first_row = first_row;
  c.last_row = last_row;
  c.zone_ranks = zone_ranks;
  c.zone_records = zone_records;
  c.row_extents = row_extents;
  c.zone_count = zone_count;
  c.highest_zone_code = highest_zone_code;
  c.region_ranks = region_ranks;
  c.region_records = region_records;
  c.region_count = region_count;
  c.highest_region_code = highest_region_code;
  c.start_time = start_time;
  c.end_time = end_time;
  c.landuse_table = landuse_table;
  c.soil_table = soil_table;
  c.multilayer_landuse_table = multilayer_landuse_table;
  c.irrigation_table = soil_model_variant == 2 ? irrigation_table : nullptr;
  c.cells_per_process = cells_per_process;
  c.halo_send_list = halo_send_list;
  c.halo_receive_list = halo_receive_list;
  c.spinup_switch = spinup_switch;
  c.hru_list = hru_list;

  out.meteo_names = meteo_names;
  out.meteo_count = meteo_count;
  out.no_station_warning = no_station_warning;
  out.discharge_unit = discharge_unit;
  out.grid_count = grid_count;
  out.irrigation_switch = irrigation_switch;
  out.max_elevation = max_elevation;
  return out;
}

// ---------------------------------------------------------------------------
// Spin-up: the units live with the set-up for the whole run.

void model_setup::init_spinup(int& spinup_switch, int& prespinup_switch, int& repetitions,
                             HruList& hru_list) {
  spinup_ = std::make_unique<spinup_units>(export_settings().context);
  spinup_->init_spinup(spinup_switch, prespinup_switch, repetitions, hru_list);
  grid_count += spinup_->registered_grid_count();
}
