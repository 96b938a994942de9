/*
 * Holds the fixed order tables by which a driver builds, steps, flushes, releases and deletes the
 * modules of a run, one set for the Richards programs and one for TOPMODEL. Nothing is run here:
 * the tables are compile-time arrays, bundled through spans into two constant run_sequence
 * objects, and the caller walks the spans. A module takes part in a phase only if its slot stands
 * in that phase's list, and the position in the list is its turn. The slots carry no text of their
 * own, so names_of supplies the class name and control-file section for each.
 */
#include "control/run_sequence.h"

namespace {

using S = module_slot;
using B = build_part;
using P = step_part;

// Shortens the entries that build a module. Entries written as {B::...} leave the slot at its
// default, module_slot::count, which is one past the last real slot and must not be used as a
// module index.
constexpr build_step M(module_slot slot) { return {B::module, slot}; }

// --- The Richards programs ---

constexpr build_step kRichardsCreation[] = {
    {B::interpolators},       M(S::tracer_settings),    M(S::regional_superposition),
    M(S::precipitation_correction), M(S::radiation_correction), M(S::evapotranspiration),
    M(S::snow_model),         M(S::interception_model), M(S::silting_up),
    {B::substep_count},       M(S::soil_model),         {B::dump_options},
    {B::lake_and_snow},       M(S::surface_routing),    M(S::irrigation),
    M(S::groundwater),        {B::module_tracers},      M(S::routing),
    {B::runoff_arrays},       M(S::point_output),       M(S::data_assimilation),
    {B::reinfiltration},      {B::coupling_grids},
};

// Interception before the snow: the snow takes the interception's outflow
// concentration as its input when the interception runs first in the step
// (the driver turns the two round when the snow runs first).
constexpr tracer_step kRichardsTracers[] = {
    {S::irrigation, false}, {S::interception_model, true}, {S::snow_model, false},
    {S::silting_up, true},  {S::groundwater, false},     {S::soil_model, true},
    {S::surface_routing, true},
};

// The whole sub-step loop is the single entry P::substeps, so what happens inside a sub-step
// cannot be reordered here. Silting-up comes before that loop and routing after it, and the
// floating-point check closes the step once the grids and point values are done.
constexpr step_part kRichardsStep[] = {
    P::meteorological_input, P::landuse_parameters, P::data_assimilation,
    P::write_meteorological, P::radiation_correction, P::potential_et,
    P::irrigation,           P::snow_evaporation,   P::snow_and_interception,
    P::silting_up,           P::substeps,           P::routing,
    P::setup_grids,          P::point_output,       P::floating_point_check,
};

// The set-up is listed here although the creation list lacks it, because it exists before the
// other modules are built. The tracer settings and the precipitation correction take no part.
constexpr module_slot kRichardsEndTime[] = {
    S::radiation_correction, S::regional_superposition, S::evapotranspiration, S::snow_model,
    S::interception_model,   S::silting_up,             S::irrigation,         S::soil_model,
    S::surface_routing,      S::groundwater,            S::routing,            S::setup,
    S::point_output,         S::data_assimilation,
};

// Holds the same 13 slots as the list for the end of the run, but in another order: silting-up
// goes before irrigation, and the set-up before the point output. A module that buffers output
// needs its slot in both lists.
constexpr module_slot kRichardsFlushOnRequest[] = {
    S::regional_superposition, S::evapotranspiration, S::snow_model,  S::interception_model,
    S::silting_up,             S::irrigation,         S::soil_model,  S::surface_routing,
    S::groundwater,            S::routing,            S::setup,       S::point_output,
    S::data_assimilation,
};

// Here irrigation goes before silting-up and the set-up is flushed last, after the point output
// and the data assimilation.
constexpr module_slot kRichardsFlushAtEnd[] = {
    S::regional_superposition, S::evapotranspiration, S::snow_model,   S::interception_model,
    S::irrigation,             S::silting_up,         S::soil_model,   S::surface_routing,
    S::groundwater,            S::routing,            S::point_output, S::data_assimilation,
    S::setup,
};

// Silting-up stands both here and in the storage list below, since its tracers and its storage
// content are released in separate passes.
constexpr module_slot kRichardsReleaseTracers[] = {
    S::snow_model,  S::interception_model,     S::silting_up,        S::irrigation,
    S::groundwater, S::regional_superposition, S::data_assimilation,
};

// The routing begins the storage content file, the others append to it.
constexpr module_slot kRichardsReleaseStorage[] = {
    S::routing, S::soil_model, S::silting_up, S::surface_routing,
};

// Together with the storage list this covers each of the 16 slots exactly once: 4 there and 12
// here. A new slot belongs in one of the two, as a slot in both would be released twice.
constexpr module_slot kRichardsRelease[] = {
    S::interception_model,   S::irrigation,      S::snow_model,
    S::evapotranspiration,   S::radiation_correction, S::regional_superposition,
    S::precipitation_correction, S::groundwater, S::tracer_settings,
    S::point_output,         S::data_assimilation, S::setup,
};

// Only the modules listed are told of a floating-point error; silting-up and surface routing, for
// example, are not.
constexpr module_slot kRichardsFloatingPointFlag[] = {
    S::radiation_correction, S::evapotranspiration, S::snow_model,  S::interception_model,
    S::soil_model,           S::irrigation,         S::groundwater, S::routing,
};

// The set-up goes last.
constexpr module_slot kRichardsDeletion[] = {
    S::tracer_settings,      S::routing,           S::groundwater,
    S::irrigation,           S::silting_up,        S::surface_routing,
    S::soil_model,           S::interception_model, S::snow_model,
    S::evapotranspiration,   S::radiation_correction, S::regional_superposition,
    S::precipitation_correction, S::point_output,  S::data_assimilation,
    S::setup,
};

// --- The TOPMODEL program ---

constexpr build_step kTopmodelCreation[] = {
    {B::interpolators},        M(S::tracer_settings),    M(S::regional_superposition),
    M(S::precipitation_correction), M(S::radiation_correction), M(S::evapotranspiration),
    M(S::snow_model),          M(S::interception_model), M(S::soil_model),
    {B::module_tracers},       {B::lake_and_snow},       M(S::routing),
    {B::runoff_arrays},        M(S::point_output),       M(S::data_assimilation),
};

// Interception stands before snow for the same reason as in the Richards list. The other Richards
// entries, apart from the soil model, belong to modules this variant does not create.
constexpr tracer_step kTopmodelTracers[] = {
    {S::interception_model, true}, {S::snow_model, false}, {S::soil_model, true},
};

// Infiltration and real evapotranspiration take the place of the Richards sub-step loop. Potential
// evapotranspiration comes well before the real one, with snow, interception and infiltration
// between them.
constexpr step_part kTopmodelStep[] = {
    P::meteorological_input, P::landuse_parameters,    P::data_assimilation,
    P::write_meteorological, P::radiation_correction,  P::potential_et,
    P::snow_evaporation,     P::snow_and_interception, P::infiltration,
    P::real_et,              P::routing,               P::setup_grids,
    P::point_output,
};

constexpr module_slot kTopmodelEndTime[] = {
    S::radiation_correction, S::regional_superposition, S::evapotranspiration,
    S::snow_model,           S::interception_model,     S::soil_model,
    S::routing,              S::setup,                  S::point_output,
};

// The point output is flushed before the set-up here, the reverse of the Richards order on
// request.
constexpr module_slot kTopmodelFlushOnRequest[] = {
    S::regional_superposition, S::evapotranspiration, S::snow_model, S::interception_model,
    S::soil_model,             S::routing,            S::point_output, S::setup,
};

// Regional superposition moves from first place, as on request, to just after the routing; the
// set-up still closes the list.
constexpr module_slot kTopmodelFlushAtEnd[] = {
    S::evapotranspiration,     S::snow_model,   S::interception_model, S::soil_model,
    S::routing,                S::regional_superposition, S::point_output,
    S::data_assimilation,      S::setup,
};

// The soil model releases its tracers in this pass, whereas the Richards list leaves its soil
// model out.
constexpr module_slot kTopmodelReleaseTracers[] = {
    S::snow_model, S::interception_model, S::soil_model,
};

// The TOPMODEL program has no sub-step loop that checks the flag; a module
// raises its own.
constexpr module_slot kTopmodelFloatingPointFlag[] = {
    S::radiation_correction, S::evapotranspiration, S::snow_model,
    S::interception_model,   S::soil_model,         S::routing,
};

// Lists the 11 modules of the creation list plus the set-up, 12 in all. A module added to the
// creation list needs an entry here too.
constexpr module_slot kTopmodelDeletion[] = {
    S::tracer_settings,      S::routing,           S::soil_model,
    S::interception_model,   S::snow_model,        S::evapotranspiration,
    S::radiation_correction, S::regional_superposition, S::precipitation_correction,
    S::point_output,         S::data_assimilation, S::setup,
};

// Routing and soil model lead this list because the variant has no storage pass to release them
// earlier. All 12 slots of the variant are therefore here.
constexpr module_slot kTopmodelRelease[] = {
    S::routing,              S::soil_model,           S::interception_model,
    S::snow_model,           S::evapotranspiration,   S::radiation_correction,
    S::regional_superposition, S::precipitation_correction, S::tracer_settings,
    S::point_output,         S::data_assimilation,    S::setup,
};

// The spans only point at the arrays above, which must keep static storage. A field left out of
// this initializer would silently become an empty span or false, and designated initializers must
// follow the order of declaration in run_sequence.
constexpr run_sequence kRichards{
    .creation = kRichardsCreation,
    .tracer_setup = kRichardsTracers,
    .step = kRichardsStep,
    .end_time = kRichardsEndTime,
    .floating_point_flag = kRichardsFloatingPointFlag,
    .flush_on_request = kRichardsFlushOnRequest,
    .flush_at_end = kRichardsFlushAtEnd,
    .release_tracers = kRichardsReleaseTracers,
    .release_storage = kRichardsReleaseStorage,
    .release = kRichardsRelease,
    .deletion = kRichardsDeletion,
    .topmodel = false,
    .has_spinup = true,
    .has_routing_only_mode = true,
    .has_substeps = true,
    .reports_end_of_init = true,
};

// The empty release_storage makes a walk over that pass do nothing. With has_substeps false each
// module gets 1 sub-step, which fits a creation list without B::substep_count and a step list
// without P::substeps.
constexpr run_sequence kTopmodel{
    .creation = kTopmodelCreation,
    .tracer_setup = kTopmodelTracers,
    .step = kTopmodelStep,
    .end_time = kTopmodelEndTime,
    .floating_point_flag = kTopmodelFloatingPointFlag,
    .flush_on_request = kTopmodelFlushOnRequest,
    .flush_at_end = kTopmodelFlushAtEnd,
    .release_tracers = kTopmodelReleaseTracers,
    .release_storage = {},
    .release = kTopmodelRelease,
    .deletion = kTopmodelDeletion,
    .topmodel = true,
    .has_spinup = false,
    .has_routing_only_mode = false,
    .has_substeps = false,
    .reports_end_of_init = false,
};

}  // namespace

// The section often differs from the class name, so neither can be derived from the other. The
// topmodel flag matters for the soil slot alone: with true it gives infiltration_model for both
// names, with false richards_soil_model and the section unsatzon_model. The pointers refer to
// string literals, so they stay valid and must not be freed.
slot_names names_of(module_slot slot, bool topmodel) {
  switch (slot) {
    case S::tracer_settings:
      return {"tracer_settings", "substance_transport"};
    case S::regional_superposition:
      return {"RegionalSuperposition", "RegionalSuperposition"};
    case S::precipitation_correction:
      return {"precipitation_correction_grid", "precipitation_correction"};
    case S::radiation_correction:
      return {"radiation_correction", "radiation_correction"};
    case S::evapotranspiration:
      return {"evapotranspiration_model", "evapotranspiration"};
    case S::snow_model:
      return {"snow_model", "snow_model"};
    case S::interception_model:
      return {"interception_model", "interception_model"};
    case S::silting_up:
      return {"silting_up_model", "SiltingUpModel"};
    case S::soil_model:
      if (topmodel) {
        return {"infiltration_model", "infiltration_model"};
      }
      return {"richards_soil_model", "unsatzon_model"};
    case S::surface_routing:
      return {"surface_routing_model", "SurfaceRoutingModel"};
    case S::irrigation:
      return {"irrigation_model", "irrigation"};
    case S::groundwater:
      return {"groundwater_model", "groundwater_flow"};
    case S::routing:
      return {"routing_model", "routing_model"};
    case S::point_output:
      return {"SpecialOutputClass", "special_output"};
    case S::data_assimilation:
      return {"data_assimilation", "data_assimilation"};
    // With no default label, a compiler that warns about unhandled enumerators can point out a new
    // slot that has no names yet.
    case S::setup:
    case S::count:
      break;
  }
  // Reached by the set-up and also by count, so asking for the names of a build step that builds
  // no module yields model_setup rather than an error.
  return {"model_setup", ""};
}

const run_sequence& richards_sequence() { return kRichards; }
const run_sequence& topmodel_sequence() { return kTopmodel; }
// Returns a reference to a constant that lives as long as the program, so callers may keep it; the
// topmodel field of the result equals the argument.
const run_sequence& sequence_of(bool topmodel) { return topmodel ? kTopmodel : kRichards; }
