// Richards soil model: the soil column of every cell (water content, heads,
// temperatures, fluxes) advanced in sub-steps of each model step, with the
// runoff per subbasin that surface routing, channel routing, groundwater and
// irrigation read.
//
// Sections read by the constructor:
//   "[unsatzon_model]"  required; lines 1-2 by teilmodellklasse, lines 3-93
//                       by unsatzon_section_reader (unsatzon_settings.h)
//   "[heat_transfer]"   optional: switch, method and the dTMod values
//   "[unsatzon_tuning]" optional: max_error (1e-5), max_iterations (100)
//   "[permafrost]"      line 5, reduced ksat of frozen ground (m/s, 1e-9),
//                       when heat transfer is off and the permafrost grids exist
//   "[lake_model]"      lakes and ponds
//
// Reads from the grid pool: 1 zone grid, 2 elevation model (m),
// "zonegrid_soilmodel", "soil_types", "landuse<i>", "root_depth<i>" (m),
// "vegetation_coverage_degree<i>", "leaf_area_index<i>",
// "pot_transpiration<i>", "real_transpiration<i>" (mm), "slope_angle"
// (degrees), "potential_evaporation", "real_evaporation" (mm), optional
// groundwater, ponding (mm, stored in m * 1000), drainage (m), clay (m),
// flow-time (s), glacier, permafrost, silting-up and response-unit grids.
//
// Registers (cold and groundwater start order; a warm start begins with
// "theta", "geodetic_heads", "hydraulic_heads"): "groundwater_distance" (m,
// negative below the surface), ["ponding_storage"] (mm), "geodetic_heads"
// (m), "theta" (m3/m3), "hydraulic_heads" (m), [heat grids], "baseflow",
// "groundwater_level" (layer index), "Theta_in_GWLEVEL", then "q_down" (m/s),
// "q_downext", "SB_1_grid", "MeanThetaInRootZone" (mean root-zone suction,
// m), [irrigation grids], "GWTableExtern", "Balance", "tangens_beta",
// "SB_2_grid", "macropore_infiltration", ["number_of_substeps"], "ROOTgrid",
// "groundwater_recharge", "Capillar_Uprise", "Percolation", "directflow",
// "interflow", "infiltration_excess", "total_infiltration" (mm per step),
// "infiltration_saturation", [heat and drainage grids]. Each registration
// takes the lowest free pool entry.
//
// Errors (FATAL entry, code returned through the constructor's error code;
// any other exception is 103): 17 section or line, 8/9 control point, 91
// method, 10 per-subbasin table, 11/28 closing or reopening the control
// file, 12 pool full, 13 warm-start stack levels, 33 missing grid, 62 point
// file, 215 lakes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/teilmodellklasse.h"
#include "unsatzone/unsatzon_settings.h"

class IrrigationTable;
struct RiverLink;

class unsatzonmodellklasse : public teilmodellklasse {
 public:
  // Reads the sections and sets up grids and initial state. Never throws:
  // error_code holds 0, the integer code of a failure, or 103.
  unsatzonmodellklasse(const ModuleContext& context, const IrrigationTable* irrigation,
                       const std::string& output_dir, const std::vector<RiverLink>* river_links,
                       int& error_code);

  void set_substep_count(int count) override { substep_count = count; }

  // Own operations in their order. Those without a body here are added by
  // the step, solver, heat, storage and exchange work; their arguments are
  // fixed when they are built.
  virtual void check_storage_value();                      // 1
  virtual void report_storage_mismatch();                  // 2
  virtual void write_storage_content();                    // 3
  virtual void read_storage_content();                     // 4
  virtual const char* get_storage_file_name() {            // 5
    return module_switch == 0 ? nullptr : settings_.storage_file_name.c_str();
  }
  virtual void darcy_flux();                               // 6
  virtual void limit_layer_flux();                         // 7
  virtual void mean_over_depth();                          // 8
  virtual void withdraw_evapotranspiration();              // 9
  virtual void update_heads();                             // 10
  virtual void compute_layer_fluxes();                     // 11
  virtual void redistribute_excess();                      // 12
  virtual void redistribute_excess_local();                // 13
  virtual void update_saturation();                        // 14
  virtual void river_exchange();                           // 15
  virtual void groundwater_boundary_flux();                // 16
  virtual void infiltration_excess();                      // 17
  virtual void solute_transport();                         // 18
  virtual void flush_point_file();                         // 19
  virtual void flush_buffers();                            // 20
  virtual void update_max_pumping();                       // 21
  virtual void build_flow_time_zones();                    // 22
  virtual double** get_runoff_arrays();                    // 23
  virtual double* get_kelsqi() {                           // 24
    return module_switch == 0 ? nullptr : settings_.kelsqi.data();
  }
  virtual double* get_kelsqd() {                           // 25
    return module_switch == 0 ? nullptr : settings_.kelsqd.data();
  }
  virtual double** get_direct_runoff_arrays();             // 26
  virtual double** get_interflow_arrays();                 // 27
  virtual double** get_baseflow_arrays();                  // 28
  virtual void* get_river_exchange_records();              // 29
  virtual void run_before_substeps();                      // 30
  virtual void run_substep();                              // 31
  virtual void run_after_substeps();                       // 32
  // End of the run: storage section, tracer release, the final soil water
  // lines and the release of every registered entry.
  virtual void release_with_storage(int routing_active);   // 33
  virtual int get_storage_read_switch() { return settings_.read_storage; }  // 34
  virtual void set_external_gw_table();                    // 35
  virtual void macropore_infiltration();                   // 36
  // Lakes and ponds from section (usually "[lake_model]").
  virtual void init_lake_model(const std::string& section);  // 37
  virtual void set_surface_routing_on(int flag) { surface_routing_on_ = static_cast<char>(flag); }  // 38
  virtual void thermal_conductivity();                     // 39
  virtual void latent_heat();                              // 40
  virtual void heat_flux();                                // 41
  virtual void temperature_change();                       // 42
  virtual void limit_temperature();                        // 43
  virtual void solve_heat_conduction();                    // 44
  virtual void prespinup_step();                           // 45
  virtual void prespinup_finish();                         // 46
  virtual void set_dump_options(char dump_mode, char close_after_dump, char repair_after_dump,
                                std::int64_t max_dump_files) {  // 47
    dump_mode_ = dump_mode;
    close_after_dump_ = close_after_dump;
    repair_after_dump_ = repair_after_dump;
    max_dump_files_ = max_dump_files;
  }
  virtual void select_input_grid(int interception_first);  // 48
  virtual int read_layered_snow_model();                   // 49
  virtual void read_layered_snow_properties();             // 50
  virtual void init_layered_snow();                        // 51
  virtual int uses_layered_snow() { return heat_switch_ > 0 ? 1 : 0; }      // 52
  virtual int has_layered_snow() { return layered_snow_switch_ > 0 ? 1 : 0; }  // 53
  virtual void* get_layered_snow_properties();             // 54
  virtual double get_fresh_snow_temperature_offset() { return fresh_snow_offset_; }  // 55
  virtual void update_snow_layers();                       // 56
  virtual int prepareMPIReinfiltration();                  // 57
  virtual void allocateElementsInRow0();                   // 58
  virtual void allocateStackElementsInRow0();              // 59
  virtual void packCellState();                            // 60
  virtual void unpackCellState();                          // 61
  virtual void packCellList();                             // 62
  virtual void gatherRow0Cells();                          // 63
  virtual void returnRow0Cells();                          // 64
  virtual void swapRow0In();                               // 65
  virtual void swapRow0Out();                              // 66
  virtual void broadcastRiverExchangeRecords();            // 67
  virtual void reduceRiverExchangeRecords();               // 68
  virtual void accumulateRiverExchange();                  // 69

  const unsatzon_settings& settings() const { return settings_; }

 private:
  unsatzon_settings settings_;
  const IrrigationTable* irrigation_ = nullptr;
  const std::vector<RiverLink>* river_links_ = nullptr;
  std::string output_dir_;
  int layer_count_ = 0;

  // "[heat_transfer]"
  int heat_switch_ = 0;
  int heat_method_ = 0;
  double dTModShortestStep = 60.0;
  double dTModLongestStep = 1800.0;
  double dTModFactor = 1.22;
  // "[unsatzon_tuning]"
  double max_error_ = 0.00001;
  double max_iterations_ = 100;
  double frozen_ksat_ = 1e-9;

  int layered_snow_switch_ = 0;
  double fresh_snow_offset_ = 0;
  char surface_routing_on_ = 0;
  char dump_mode_ = 0;
  char close_after_dump_ = 0;
  char repair_after_dump_ = 0;
  std::int64_t max_dump_files_ = 0;
  std::string option_tag_;  // at most 29 characters
};
