// The settings that every model object is built with.
//
// The driver fills one ModuleContext after the set-up has read the control
// file and hands it to every module constructor; each module stores what it
// needs in its `modelobject` (and `submodel`) part. Everything a
// pointer refers to is owned elsewhere (by the driver or the set-up object)
// and outlives the modules; the modules never free it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/time_stamp.h"

class DiagStream;
struct grid_pool_entry;          // the shared pool of named grids
struct statistics_registry;      // the shared table of statistics entries
struct zone_stat_record;
struct row_extent;
struct halo_segment;
struct region_record;            // one region of the region ranking
struct LanduseRecord;            // land-use table entry
struct SoilRecord;               // soil table entry
struct MultilayerLanduseRecord;  // multilayer land-use table entry
struct IrrigationRule;           // irrigation table entry
struct HruList;                  // the hydrologic response units of the spin-up

struct ModuleContext {
  // Diagnostics.
  DiagStream* log = nullptr;

  // The substituted (".intern") control file that every module reads.
  std::string control_file_name;

  // Shared tables of the run.
  grid_pool_entry* grid_pool = nullptr;
  statistics_registry* registry = nullptr;
  int registry_capacity = 0;

  // Model-wide settings.
  int report_interval = 0;     // hours between the step messages
  int step_minutes = 0;        // the run's time step in minutes
  double min_to_int_end = 0;   // minutes from the data's hour stamp to the step end
  double time_shift = 0;       // hours from data time to local time
  double latitude = 0;         // degrees
  double longitude = 0;        // degrees
  double reference_meridian = 0;  // degrees
  int substep_count = 1;
  bool routing_only = false;

  // Output settings.
  int output_list_count = 0;
  int* output_list_codes = nullptr;  // [0] = count, [1..count] subbasin codes
  bool WriteAsciiGrids = false;
  bool WriteDoubleGrids = false;
  bool WriteNetcdfGrids = false;
  std::string initial_state_directory;   // read relative names from here
  std::string default_output_directory;  // write relative names here

  // Grid geometry and this process's strip of rows.
  int ncols = 0;
  int nrows = 0;
  double xllcorner = 0;
  double yllcorner = 0;
  double cellsize = 0;
  double nodata = 0;
  int first_row = 0;
  int last_row = 0;

  // Zone and region rankings of the set-up.
  int* zone_ranks = nullptr;  // rank of every zone code 0..highest_zone_code
  zone_stat_record* zone_records = nullptr;  // 0..zone_count
  row_extent* row_extents = nullptr;         // rows 0..nrows
  int zone_count = 0;
  int highest_zone_code = 0;
  int* region_ranks = nullptr;
  region_record* region_records = nullptr;
  int region_count = 0;
  int highest_region_code = 0;

  // Model time.
  time_stamp start_time;
  time_stamp end_time;

  // Parameter tables of the set-up.
  LanduseRecord* landuse_table = nullptr;
  SoilRecord* soil_table = nullptr;
  MultilayerLanduseRecord* multilayer_landuse_table = nullptr;
  IrrigationRule* irrigation_table = nullptr;

  // Domain decomposition.
  const std::vector<std::int64_t>* cells_per_process = nullptr;
  const std::vector<halo_segment>* halo_send_list = nullptr;
  const std::vector<halo_segment>* halo_receive_list = nullptr;

  // Spin-up.
  int spinup_switch = 0;
  HruList* hru_list = nullptr;

  // The glacier share of every cell as the glacier model of the run reads
  // it (null when no glacier model runs): the modules built after it take
  // their glacier cells from here.
  double** glacier_fraction = nullptr;
};
