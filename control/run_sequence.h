// The order in which the driver builds, steps and ends a run, per program
// variant: the Richards programs (ruvelvzo64 and the MPI programs) and the
// TOPMODEL program (ruvelvco64).
//
// Adding a module:
//   1. Write its class (a submodel derives from submodel).
//   2. Give it a slot below and its names in slot_names; add the one line
//      that constructs it to model_run::make_module
//      (control/model_run.cpp), with its own wiring after it.
//   3. Put the slot into each order list of the variants that have it:
//      creation, tracer set-up, step, end time, floating-point flag, flush,
//      release, delete. A list a module takes no part in stays as it is.
// docs/adding-a-module.md walks through an example.

#pragma once

#include <cstddef>
#include <span>

enum class module_slot : int {
  tracer_settings,          // tracer_settings
  regional_superposition,   // RegionalSuperposition
  precipitation_correction, // precipitation_correction_grid
  radiation_correction,     // radiation_correction
  evapotranspiration,       // evapotranspiration_model
  snow_model,               // snow_model
  interception_model,       // interception_model
  silting_up,               // silting_up_model
  soil_model,               // richards_soil_model; TOPMODEL: infiltration_model
  surface_routing,          // surface_routing_model
  irrigation,               // irrigation_model
  groundwater,              // groundwater_model
  routing,                  // routing_model
  point_output,             // SpecialOutputClass
  data_assimilation,        // data_assimilation
  setup,                    // model_setup, built first of all and owned apart
  count
};

constexpr std::size_t kModuleSlotCount = static_cast<std::size_t>(module_slot::count);

// The class and the control-file section of a slot's module.
struct slot_names {
  const char* class_name;
  const char* section;
};
slot_names names_of(module_slot slot, bool topmodel);

// What one step of building a run does: build one module, or one piece of
// wiring between modules that the driver owns.
enum class build_part {
  module,           // the slot's module (model_run::make_module)
  interpolators,    // the meteorological input (or the stand-in clock)
  substep_count,    // the run's sub-steps per step, from the set-up
  dump_options,     // the dump options of the command line
  lake_and_snow,    // "[lake_model]" for the evapotranspiration and snow
  module_tracers,   // the tracer set-up order below
  runoff_arrays,    // runoff arrays and storage content between modules
  reinfiltration,   // the soil model's re-infiltration in order
  coupling_grids,   // the set-up's grids for an external program
};

struct build_step {
  build_part part;
  module_slot slot = module_slot::count;
};

// A module's tracers; initialized_after: it is set initialized after them.
struct tracer_step {
  module_slot slot;
  bool initialized_after;
};

// One part of a model step, in the order of the step.
enum class step_part {
  meteorological_input,   // interpolation and the set-up's periodic grids
  landuse_parameters,     // the set-up's land-use parameters of the step
  data_assimilation,
  write_meteorological,   // the interpolators' and superposition's results
  radiation_correction,
  potential_et,
  irrigation,
  snow_evaporation,
  snow_and_interception,  // in the order the interception method asks
  silting_up,
  substeps,               // before, each sub-step (with the point output), after
  infiltration,           // TOPMODEL: infiltration and its soil model
  real_et,                // TOPMODEL: the real evapotranspiration
  routing,
  setup_grids,            // the set-up's standard, variable grids and statistics
  point_output,           // the values at the end of the step
  floating_point_check,
};

struct run_sequence {
  std::span<const build_step> creation;
  std::span<const tracer_step> tracer_setup;
  std::span<const step_part> step;
  // set_end_time when a run is finished early.
  std::span<const module_slot> end_time;
  // Raised on a floating-point error.
  std::span<const module_slot> floating_point_flag;
  // flush_buffers after the interpolators: on the Ctrl-C menu's answer 3
  // (and "Command=" flushes), and at the end of a complete run.
  std::span<const module_slot> flush_on_request;
  std::span<const module_slot> flush_at_end;
  // The end of a run, after the interpolators: release_tracers, then the
  // modules that write the storage content file one after another, then
  // release.
  std::span<const module_slot> release_tracers;
  std::span<const module_slot> release_storage;
  std::span<const module_slot> release;
  std::span<const module_slot> deletion;

  // What the variants do differently besides their orders.
  bool topmodel;
  bool has_spinup;               // "[SpinUp]" and the HRU list
  bool has_routing_only_mode;    // the "-mode:" argument
  bool has_substeps;             // else every module gets 1 sub-step
  bool reports_end_of_init;      // "end of initialization reached..."
};

const run_sequence& richards_sequence();
const run_sequence& topmodel_sequence();
const run_sequence& sequence_of(bool topmodel);
