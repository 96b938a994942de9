#include "control/model_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <string_view>

#include "control/control_sections.h"
#include "control/model_setup.h"
#include "control/module_construction.h"
#include "control/sync_files.h"
#include "evaporation/evapotranspiration_model.h"
#include "evaporation/interception_model.h"
#include "framework/build_variant.h"
#include "framework/comm/comm.h"
#include "framework/control_file.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/printf_string.h"
#include "framework/river_exchange_record.h"
#include "framework/signals.h"
#include "framework/step_rows.h"
#include "framework/statistics_registry.h"
#include "framework/storage_content_file.h"
#include "framework/submodel.h"
#include "framework/version.h"
#include "framework/zone_statistics.h"
#include "irrigation/irrigation_model.h"
#include "lateral/groundwater_model.h"
#include "lateral/silting_up_model.h"
#include "lateral/surface_routing_model.h"
#include "meteo/meteo_interpolator.h"
#include "meteo/radiation_correction.h"
#include "parameters/tracer_settings.h"
#include "routing/data_assimilation.h"
#include "routing/routing_model.h"
#include "services/special_output.h"
#include "snow/snow_model.h"
#include "soil/richards_soil_model.h"
#include "topmodel/infiltration_model.h"

namespace {

constexpr const char* kEnd = DiagStream::kEndEntry;
constexpr const char* kSwitchText = "flow control parameter for ";

using driver::construct;

}  // namespace

// ---------------------------------------------------------------------------
// Dump options

dump_options read_dump_options(DiagStream& diag, int argc, const char* const* argv) {
  dump_options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i] != nullptr ? argv[i] : "";
    if (contains(argument, "-dumpmode")) {
      options.dump_mode = 1;
      const std::size_t colon = argument.find(':');
      if (colon == std::string::npos) continue;
      const char* text = argument.c_str() + colon + 1;
      char* end = nullptr;
      errno = 0;
      const long long value = std::strtoll(text, &end, 10);
      if (end == text || errno == ERANGE) {
        diag << "FATAL: Error in argument list: invalid number of max dumpfiles given in argument "
             << argument << kEnd;
        throw err::kDumpFiles;
      }
      options.max_dump_files = value;
      diag << "INFO: max dumpfiles given in argument " << argument << " read as " << value << kEnd;
    } else if (contains(argument, "-closeAfterDump")) {
      options.close_after_dump = 1;
    } else if (contains(argument, "-repairAfterDump")) {
      options.repair_after_dump = 1;
    }
  }
  return options;
}

// ---------------------------------------------------------------------------
// Building the run

model_run::model_run() = default;
model_run::~model_run() = default;

void model_run::init(DiagStream* diag, int argc, const char* const* argv, int index) {
  diag_ = diag;
  try {
    build(argc, argv, index);
  } catch (int code) {
    explain_other_soil_model();
    const std::string noted = noted_start_state(code);
    if (!noted.empty()) *diag_ << "FATAL: " << noted << kEnd;
    *diag_ << "FATAL: exceptions in ModellApplication::init() caught!" << kEnd;
    if (!noted.empty()) throw err::kStorageNoted;
    throw;
  } catch (...) {
    explain_other_soil_model();
    *diag_ << "FATAL: exceptions in ModellApplication::init() caught!" << kEnd;
    throw err::kOtherException;
  }
}

std::string model_run::noted_start_state(int code) const {
  // A run stopped while it wrote its end state may have cut a grid or stack
  // of the folder a warm start reads, or left it missing (the end grids are
  // written in place); its storage content file then holds the note, the
  // true cause.
  if (code != err::kGridOpen && code != err::kGridContent && code != err::kGridGeometry) return {};
  if (!setup_) return {};
  // The soil model built knows its storage content file; before it is
  // built, the files of this process in the state folder are looked at.
  if (richards_soil_model* soil = soil_model()) {
    if (soil->get_storage_read_switch() != 1) return {};
    return storage_content::failed_run_message(soil->storage_read_path());
  }
  if (topmodel_soil* soil = topmodel_soil_module()) {
    if (soil->get_storage_read_switch() != 1 || !soil->get_storage_file_name()) return {};
    return storage_content::failed_run_message(soil->storage_read_path());
  }
  return storage_content::noted_file_in(setup_->get_initial_state_directory(), comm::rank());
}

void model_run::explain_other_soil_model() {
  // A control file of the other soil model fails at the first section that
  // this program needs and the file lacks; the message names the section.
  const std::string text = control_sections::other_soil_model_text(
      control_file_, control_file_, build_variant().topmodel, build_variant().program);
  if (!text.empty()) *diag_ << text << kEnd;
}

void model_run::build(int argc, const char* const* argv, int index) {
  sequence_ = &sequence_of(build_variant().topmodel);
  const bool topmodel = sequence().topmodel;
  rank_ = comm::rank();
  *diag_ << "file " << (topmodel ? "modappli" : "modapuzr") << ", compiled at "
         << ruvel_version::build_date() << ", " << ruvel_version::build_time() << kEnd;

  control_file_ = (index >= 0 && index < argc && argv[index] != nullptr) ? argv[index] : "";
  {
    std::error_code ec;
    std::FILE* f = nullptr;
    if (!std::filesystem::is_directory(control_file_, ec)) f = std::fopen(control_file_.c_str(), "r");
    if (f == nullptr) {
      *diag_ << "FATAL: error opening " << control_file_ << kEnd;
      throw err::kControlFileOpen;
    }
    std::fclose(f);
  }

  if (sequence().has_routing_only_mode) {
    for (int i = 1; i < argc; ++i) {
      if (argv[i] != nullptr && std::string_view(argv[i]).starts_with("-mode:")) routing_only_ = 1;
    }
  }

  try {
    grid_pool_ = std::make_unique<grid_pool_table>();
  } catch (const std::bad_alloc&) {
    if (topmodel) {
      *diag_ << "FATAL: no free grid found in memory(1) \n" << kEnd;
    } else {
      *diag_ << "FATAL: no free memory for creating grids " << kEnd;
    }
    throw err::kMatrixAllocation;
  }
  registry_ = std::make_unique<statistics_registry>();

  create_setup();
  // A section header no module reads is most often a misspelt one, whose
  // module then stays off without a word.
  control_sections::warn_unknown_sections(
      internal_control_file_, control_file_, control_sections::known_names(topmodel, meteo_names_),
      build_variant().program, *diag_);

  if (routing_only_ != 0) {
    meteo_count_ = 0;
    meteo_names_.resize(1);
  } else if (sequence().has_spinup) {
    hru_list_ = std::make_unique<HruList>();
    setup_->init_spinup(spinup_switch_, prespinup_switch_, repetition_count_, *hru_list_);
    context_.spinup_switch = spinup_switch_;
    context_.hru_list = hru_list_.get();
  }

  for (const build_step& step : sequence().creation) build_one(step, argc, argv);

  // The set-up may have left SIGINT at its default action after reading;
  // from here on a Ctrl-C is a request to the loop.
  install_ctrl_c_handler();
  if (sequence().reports_end_of_init) *diag_ << "end of initialization reached..." << kEnd;
  init_complete_ = 1;
}

void model_run::build_one(const build_step& step, int argc, const char* const* argv) {
  switch (step.part) {
    case build_part::module:
      module(step.slot) = make_module(step.slot);
      break;
    case build_part::interpolators:
      create_interpolators();
      break;
    case build_part::substep_count:
      substep_count_ = setup_->read_substep_count();
      context_.substep_count = substep_count_;
      break;
    case build_part::dump_options:
      set_dump_options(argc, argv);
      break;
    case build_part::lake_and_snow:
      // "[lake_model]" for the evapotranspiration and the snow model; in
      // the Richards programs the snow model learns the soil model's heat
      // transfer and layered snow and gets the four dump values.
      if (auto* et = evapotranspiration()) et->init_lake_model("[lake_model]");
      if (snow_model* snow = snow_module()) {
        snow->init_lake_model("[lake_model]");
        if (richards_soil_model* soil = soil_model(); soil != nullptr && soil->is_active() > 0) {
          snow->set_layered_snow(soil->uses_layered_snow());
          snow->link_layered_snow(soil->has_layered_snow(),
                                  static_cast<const snow::SnowLayerProperties*>(
                                      soil->get_layered_snow_properties()),
                                  soil->get_fresh_snow_temperature_offset());
        }
        snow->set_dump_options(static_cast<char>(dump_.dump_mode),
                               static_cast<char>(dump_.close_after_dump),
                               static_cast<char>(dump_.repair_after_dump), dump_.max_dump_files);
      }
      break;
    case build_part::module_tracers:
      // Richards: the soil model's groundwater flag := groundwater switch.
      if (auto* et = evapotranspiration(); et != nullptr && !sequence().topmodel) {
        et->set_substep_count(substep_count_);
      }
      init_module_tracers();
      break;
    case build_part::runoff_arrays:
      wire_runoff_arrays();
      break;
    case build_part::reinfiltration:
      prepare_reinfiltration();
      break;
    case build_part::coupling_grids:
      setup_->bind_coupling_grids(registry_.get(), statistics_registry::kCapacity);
      break;
  }
}

// One line per slot. A module's own wiring to the modules built before it
// follows its construction in its case.
std::unique_ptr<modelobject> model_run::make_module(module_slot slot) {
  switch (slot) {
    case module_slot::tracer_settings: {
      // Fills the tracer count and table that every module's tracer set-up
      // receives.
      int error_code = 0;
      auto tracers = construct<tracer_settings>(error_code, context_, tracer_count_, tracer_table_);
      if (error_code != 0) throw error_code;
      tracers->set_initialized(1);
      return tracers;
    }
    case module_slot::precipitation_correction:
      return make_precipitation_correction();
    case module_slot::interception_model:
      return create_interception_model();
    case module_slot::soil_model:
      // TOPMODEL: infiltration_model, whose base topmodel_soil
      // reads "[soil_model]"; then select_input_grid(interception first).
      if (!sequence().topmodel) return make_soil_model();
      return make_topmodel_soil();
    case module_slot::point_output:
      return make_point_output();
    case module_slot::routing:
      return make_routing();
    case module_slot::groundwater: {
      // The standard constructor, then the run's sub-step count.
      auto groundwater = construct<groundwater_model>(context_);
      groundwater->set_substep_count(substep_count_);
      return groundwater;
    }
    case module_slot::radiation_correction: {
      // Off in routing-only mode whatever its switch (the module reads the
      // flag from the context). Its factor grid, get_radiation_correction()
      // (null unless the switch is 1), goes to the evapotranspiration and
      // snow models through their set_radiation_grid when they are built.
      int error_code = 0;
      auto correction = construct<radiation_correction>(context_, error_code);
      if (error_code != 0) throw error_code;
      correction->set_initialized(1);
      return correction;
    }
    case module_slot::evapotranspiration: {
      int error_code = 0;
      auto et = construct<evapotranspiration_model>(context_, error_code);
      if (error_code != 0) throw error_code;
      if (auto* correction = dynamic_cast<radiation_correction*>(object(module_slot::radiation_correction))) {
        et->set_radiation_grid(correction->get_radiation_correction());
      }
      if (sequence().topmodel) et->bind_soil_moisture_grids();
      return et;
    }
    case module_slot::snow_model: {
      // The radiation correction grid goes to the snow model; the
      // evapotranspiration gets the snow grid and method and is set
      // initialized.
      int error_code = 0;
      auto snow = construct<snow_model>(context_, error_code);
      if (error_code != 0) throw error_code;
      if (auto* correction = dynamic_cast<radiation_correction*>(object(module_slot::radiation_correction))) {
        snow->set_radiation_grid(correction->get_radiation_correction());
      }
      if (auto* et = evapotranspiration()) {
        et->set_snow_grid(snow->get_snow_grid());
        et->set_snow_method(snow->get_method());
        et->set_initialized(1);
      }
      // The glacier model decides which cells are glacier for the modules
      // built after it.
      if (snow->is_active() > 0) context_.glacier_fraction = snow->glacier_fraction_grid();
      return snow;
    }
    case module_slot::surface_routing: {
      int error_code = 0;
      auto surface = construct<surface_routing_model>(context_, error_code, substep_count_);
      if (error_code != 0) throw error_code;
      surface->set_dump_options(static_cast<char>(dump_.dump_mode),
                                static_cast<char>(dump_.close_after_dump),
                                static_cast<char>(dump_.repair_after_dump), dump_.max_dump_files);
      // The soil model books its runoff into one zone and leaves the
      // concentration to surface routing (known before its zones are built).
      if (richards_soil_model* soil = soil_model(); soil != nullptr && surface->is_active() != 0) {
        soil->set_surface_routing_on(1);
      }
      return surface;
    }
    case module_slot::regional_superposition:
      return make_regional_superposition();
    case module_slot::irrigation: {
      int error_code = 0;
      auto irrigation = construct<irrigation_model>(context_, error_code);
      if (error_code != 0) throw error_code;
      return irrigation;
    }
    case module_slot::silting_up: {
      // Built after snow and interception: its water input follows their order.
      int error_code = 0;
      auto silting = construct<silting_up_model>(context_, error_code);
      if (error_code != 0) throw error_code;
      silting->select_input_grid(interception_first_);
      return silting;
    }
    case module_slot::data_assimilation: {
      // Built last: the routing's reservoirs and lake cells (none while the
      // routing is off) come from the point output's wiring.
      int error_code = 0;
      auto assimilation = construct<data_assimilation>(context_, error_code, &reservoir_list_,
                                                       lake_cells_per_process_);
      if (error_code != 0) throw error_code;
      return assimilation;
    }
    case module_slot::setup:
    case module_slot::count:
      break;
  }
  return nullptr;
}

void model_run::create_setup() {
  ModuleContext setup_context;
  setup_context.log = diag_;
  setup_context.control_file_name = control_file_;
  setup_context.grid_pool = grid_pool_->entries();
  setup_context.registry = registry_.get();
  setup_context.registry_capacity = statistics_registry::kCapacity;
  int error_code = 0;
  setup_ = construct<model_setup>(error_code, setup_context, sequence().topmodel ? 1 : 2);
  if (error_code != 0) throw error_code;
  bool done = false;
  // Stage 0 reads the output settings and writes nothing into the output
  // folder; the stages after it and the modules write tables there.
  setup_->setup_step(done);
  refuse_storage_folder();
  while (!done) setup_->setup_step(done);
  setup_->init_grid_statistics();

  const setup_exports settings = setup_->export_settings();
  context_ = settings.context;
  context_.routing_only = routing_only_ != 0;
  internal_control_file_ = context_.control_file_name;
  meteo_names_ = settings.meteo_names;
  meteo_count_ = settings.meteo_count;
  report_interval_ = context_.report_interval;
  no_station_warning_ = settings.no_station_warning;
  min_to_int_end_ = context_.min_to_int_end;
  time_step_ = context_.step_minutes;
  start_ = context_.start_time;
  end_ = context_.end_time;
  setup_->set_initialized(1);
}

namespace {

// Whether the section key of the control file at path begins with a module
// switch that is not 0. False when the file, the section or the switch
// cannot be read: the module's own reading reports that.
bool switched_on(const std::string& path, std::string_view key) {
  ControlFile file;
  if (!file.open(path)) return false;
  int value = 0;
  return file.seek_section(key) && file.scan(value) && value != 0;
}

}  // namespace

void model_run::refuse_storage_folder() {
  // The soil model writes the storage content file of each process into
  // the output folder, its end state and its notes under a temporary name
  // beside it first: a folder that takes no new file is refused before the
  // run writes anything there, not once it has begun to write its end
  // state over the state it started from. (A storage file named into
  // another folder has that folder checked when the soil model reads its
  // name.)
  if (routing_only_ != 0) return;
  if (!switched_on(setup_->get_control_file_name(),
                   sequence().topmodel ? "[soil_model]" : "[unsatzon_model]")) {
    return;
  }
  std::string path = "storage_content_file";
  setup_->prefix_path(setup_->get_default_output_directory(), path);
  if (const std::string refused = storage_content::refused_folder(path); !refused.empty()) {
    *diag_ << "FATAL: the run cannot make a file in the output folder " << refused
           << ": the storage content file is written there under a temporary name" << kEnd;
    throw err::kStorageFile;
  }
}

void model_run::create_interpolators() {
  interpolators_.clear();
  interpolators_.resize(1);
  if (routing_only_ != 0) return;
  // One interpolator per variable of "[meteo_names]", in their order, each
  // with its result grid at the lowest free pool index.
  for (int k = 1; k <= meteo_count_; ++k) {
    const int index = grid_pool_->lowest_free_index();
    if (index >= grid_pool_table::kFullIndex) {
      *diag_ << "FATAL: no more free grids in memeory, (max. " << grid_pool_table::kFullIndex
             << ")!" << kEnd;
      throw err::kPoolFull;
    }
    int error_code = 0;
    auto m = construct<meteo_interpolator>(context_, meteo_names_[static_cast<std::size_t>(k)], index,
                                      time_step_, error_code);
    if (error_code != 0) throw error_code;
    m->set_no_station_warning(no_station_warning_);
    m->set_hour_shift(min_to_int_end_ / 60);
    if (contains(meteo_names_[static_cast<std::size_t>(k)], "irrigation_amounts")) {
      m->set_no_station_warning(0);
    }
    m->set_initialized(1);
    interpolators_.push_back(std::move(m));
  }
  if (meteo_count_ > 0) return;
  // Without meteorological input the run steps through "[model_time]".
  if (time_step_ <= 0) {
    *diag_ << "FATAL: no model time step is known: give \"timestep\" in [output_interval] "
              "(or the time step of [evapotranspiration])"
           << kEnd;
    throw err::kControlFileEntry;
  }
  clock_ = std::make_unique<model_time_clock>(start_, end_, time_step_, min_to_int_end_);
}

std::unique_ptr<modelobject> model_run::create_interception_model() {
  int error_code = 0;
  auto interception = construct<interception_model>(context_, error_code);
  if (error_code != 0) throw error_code;
  // Interception method := its method (0 when off); above 10 it gets the
  // snow model's rain/snow split and runs before the snow model, whose
  // water input is then the throughfall.
  interception_method_ = interception->get_method();
  interception_first_ = interception_method_ > 10 ? 1 : 0;
  if (snow_model* snow = snow_module()) {
    if (interception_first_ != 0) {
      interception->set_rain_snow_split(snow->get_T0R(), snow->get_transzone());
    }
    snow->bind_input_grids(interception_first_);
  }
  return interception;
}

void model_run::set_dump_options(int argc, const char* const* argv) {
  dump_ = read_dump_options(*diag_, argc, argv);
  if (richards_soil_model* soil = soil_model()) {
    soil->set_dump_options(static_cast<char>(dump_.dump_mode),
                           static_cast<char>(dump_.close_after_dump),
                           static_cast<char>(dump_.repair_after_dump), dump_.max_dump_files);
  }
}

void model_run::init_module_tracers() {
  if (richards_soil_model* soil = soil_model()) {
    submodel* groundwater = submodel_of(module_slot::groundwater);
    soil->set_groundwater_active(groundwater != nullptr && groundwater->is_active() != 0 ? 1 : 0);
  }
  // Of interception and snow, the module that runs first in the step sets up
  // its tracers first, so that the other finds its outflow concentration
  // grid as its tracer input. The order lists have the interception first.
  std::vector<tracer_step> order(sequence().tracer_setup.begin(), sequence().tracer_setup.end());
  if (interception_first_ == 0) {
    auto slot_is = [](module_slot s) { return [s](const tracer_step& t) { return t.slot == s; }; };
    auto i = std::find_if(order.begin(), order.end(), slot_is(module_slot::interception_model));
    auto s = std::find_if(order.begin(), order.end(), slot_is(module_slot::snow_model));
    if (i != order.end() && s != order.end()) std::iter_swap(i, s);
  }
  for (const tracer_step& t : order) init_tracers_of(submodel_of(t.slot), t.initialized_after);
}

void model_run::init_tracers_of(submodel* module, bool initialized_after) {
  if (module == nullptr) return;
  int error_code = 0;
  module->init_tracers(error_code, tracer_count_, tracer_table_, registry_.get(),
                       statistics_registry::kCapacity);
  if (error_code != 0) throw error_code;
  if (initialized_after) module->set_initialized(1);
}

void model_run::wire_runoff_arrays() {
  submodel* routing = submodel_of(module_slot::routing);
  submodel* snow = submodel_of(module_slot::snow_model);
  // Surface routing on: it gets the soil model's baseflow arrays, kelsqd,
  // kelsqi, the glacier runoff and the storage content; the soil model
  // leaves the runoff concentration to it; the routing gets the surface
  // routing's runoff arrays. Otherwise the routing gets the soil model's.
  if (routing != nullptr) wire_routing();
  // Irrigation and groundwater, always where the program has them: the
  // river exchange records, runoff arrays, soil tracer grids, the routing's
  // maxirrig, maxirrigFromReservoirs, routing target and abfrel for the
  // irrigation; the soil model's runoff arrays for the groundwater; set
  // initialized.
  wire_irrigation();
  wire_groundwater();
  for (module_slot slot : {module_slot::irrigation, module_slot::groundwater}) {
    if (modelobject* m = object(slot)) m->set_initialized(1);
  }
  // Snow model on: the soil model's runoff arrays and its storage content
  // file (the glacier storages' section); set initialized.
  if (snow != nullptr && snow->is_active() > 0) {
    richards_soil_model* soil = soil_model();
    if (auto* s = snow_module(); s != nullptr && soil != nullptr && soil->is_active() > 0) {
      s->set_runoff_arrays(soil->get_runoff_arrays());
      // Warm start of the glacier storages from this process's file.
      s->read_storage_content(soil->get_storage_file_name(), soil->get_storage_read_switch());
    }
    if (topmodel_soil* topsoil = topmodel_soil_module(); topsoil != nullptr && topsoil->is_active() > 0) {
      if (auto* s = snow_module()) {
        s->set_runoff_arrays(topsoil->get_runoff_arrays());
        // The glacier model writes its runoff (0 without glacier) into Qg of
        // every subbasin before the soil step, which adds the soil runoff.
        s->write_runoff_of_every_subbasin(true);
        topsoil->set_glacier_runoff_writer(s->has_glacier_model());
        // The glacier storages go into process 0's file of the soil model,
        // beside the routing's section, and start from it on a warm start.
        if (const char* name = topsoil->get_storage_file_name()) {
          s->read_storage_content(storage_content::per_process_name(name, 0).c_str(),
                                  topsoil->get_storage_read_switch());
        }
      }
    }
    snow->set_initialized(1);
  }
}

void model_run::wire_irrigation() {
  auto* irrigation = dynamic_cast<irrigation_model*>(object(module_slot::irrigation));
  // Switched off, the irrigation takes nothing: the soil model is not asked.
  if (irrigation == nullptr || irrigation->is_active() == 0) return;
  richards_soil_model* soil = soil_model();
  auto* routing = dynamic_cast<routing_model*>(object(module_slot::routing));
  irrigation->set_river_exchange_records(
      soil != nullptr ? static_cast<river_exchange_record*>(soil->get_river_exchange_records())
                      : nullptr);
  irrigation->set_runoff_arrays(soil != nullptr ? soil->get_runoff_arrays() : nullptr);
  irrigation->link_soil_tracer_grids();
  irrigation->set_max_irrigation_arrays(routing != nullptr ? routing->get_maxirrig() : nullptr,
                                        routing != nullptr ? routing->get_maxirrigFromReservoirs()
                                                           : nullptr);
  irrigation->set_routing_target(routing != nullptr ? routing->get_routing_target() : nullptr);
  irrigation->set_abfrel(routing != nullptr ? routing->get_abfrel() : nullptr);
  if (soil != nullptr) irrigation->read_running_state(soil->get_storage_read_switch());
}

void model_run::wire_groundwater() {
  auto* groundwater = dynamic_cast<groundwater_model*>(object(module_slot::groundwater));
  if (groundwater == nullptr || groundwater->is_active() == 0) return;
  // Without a stepping soil model there are no runoff arrays to hand on.
  richards_soil_model* soil = soil_model();
  if (soil == nullptr || soil->is_active() == 0) return;
  groundwater->set_runoff_arrays(soil->get_runoff_arrays());
  groundwater->set_river_exchange_records(
      static_cast<river_exchange_record*>(soil->get_river_exchange_records()));
}

std::unique_ptr<modelobject> model_run::make_point_output() {
  // A program without sub-steps hands 1.
  const int substeps = sequence().has_substeps ? substep_count_ : 1;
  int error_code = 0;
  auto output = construct<SpecialOutputClass>(context_, substeps, error_code);
  if (error_code != 0) throw error_code;
  // With the routing on: its reservoirs; the lake cells per process when its
  // kept switch is not 0.
  if (auto* routing = dynamic_cast<routing_model*>(object(module_slot::routing))) {
    if (routing->is_active() != 0) routing->collect_reservoirs(reservoir_list_);
    if (routing->kept_switch() != 0) lake_cells_per_process_ = &routing->lakeCellsPerMPIRank();
  }
  return output;
}

void model_run::prepare_reinfiltration() {
  submodel* soil = submodel_of(module_slot::soil_model);
  if (soil != nullptr && soil->is_active() > 0) {
    *diag_ << "initializing re-infiltration in-order-processing..." << kEnd;
    if (richards_soil_model* richards = soil_model()) richards->prepareMPIReinfiltration();
  }
}

// ---------------------------------------------------------------------------
// Module slots

modelobject* model_run::object(module_slot slot) const {
  if (slot == module_slot::setup) return setup_.get();
  if (slot == module_slot::count) return nullptr;
  return modules_[static_cast<std::size_t>(slot)].get();
}

submodel* model_run::submodel_of(module_slot slot) const {
  return dynamic_cast<submodel*>(object(slot));
}

evapotranspiration_model* model_run::evapotranspiration() const {
  return dynamic_cast<evapotranspiration_model*>(object(module_slot::evapotranspiration));
}

interception_model* model_run::interception() const {
  return dynamic_cast<interception_model*>(object(module_slot::interception_model));
}

snow_model* model_run::snow_module() const {
  return dynamic_cast<snow_model*>(object(module_slot::snow_model));
}

surface_routing_model* model_run::surface_routing() const {
  auto* surface = dynamic_cast<surface_routing_model*>(object(module_slot::surface_routing));
  return surface != nullptr && surface->is_active() != 0 ? surface : nullptr;
}

int model_run::landuse_step() const {
  evapotranspiration_model* et = evapotranspiration();
  return et != nullptr && et->is_active() > 0 ? et->get_step_minutes() : time_step_;
}

SpecialOutputClass* model_run::point_output() const {
  return dynamic_cast<SpecialOutputClass*>(object(module_slot::point_output));
}

// ---------------------------------------------------------------------------
// The Richards soil model

richards_soil_model* model_run::soil_model() const {
  return dynamic_cast<richards_soil_model*>(object(module_slot::soil_model));
}

std::unique_ptr<modelobject> model_run::make_soil_model() {
  const IrrigationTable* irrigation =
      setup_->get_irrigation_switch() != 0 ? &setup_->get_irrigation_tables() : nullptr;
  int error_code = 0;
  auto soil = construct<richards_soil_model>(
      context_, irrigation, context_.default_output_directory, setup_->get_river_link_list(),
      setup_->get_river_cells_by_link_owner(), setup_->get_river_cells_by_cell_owner(),
      error_code);
  if (error_code != 0) throw error_code;
  soil->update_max_pumping();
  // The water input of the soil step, and the common sub-step count that
  // the flow-time zones and the rate statistics use.
  soil->select_input_grid(interception_first_);
  soil->set_substep_count(substep_count_);
  return soil;
}

// ---------------------------------------------------------------------------
// The TOPMODEL soil model

topmodel_soil* model_run::topmodel_soil_module() const {
  return dynamic_cast<topmodel_soil*>(object(module_slot::soil_model));
}

std::unique_ptr<modelobject> model_run::make_topmodel_soil() {
  // The infiltration model sets up the soil model from "[soil_model]"
  // first; then the water input by the order of interception and snow.
  int error_code = 0;
  auto soil = construct<infiltration_model>(context_, error_code);
  if (error_code != 0) throw error_code;
  soil->select_input_grid(interception_first_);
  return soil;
}

void model_run::flush_modules(std::span<const module_slot> order, bool prespinup) {
  for (std::size_t k = 1; k < interpolators_.size(); ++k) interpolators_[k]->flush_buffers();
  for (module_slot slot : order) {
    switch (slot) {
      case module_slot::setup:
        if (setup_) setup_->flush_buffers();
        break;
      case module_slot::point_output:
        if (SpecialOutputClass* out = point_output()) out->flush_buffers();
        break;
      case module_slot::regional_superposition:
        flush_superposition();
        break;
      case module_slot::groundwater:
        if (auto* groundwater = dynamic_cast<groundwater_model*>(object(slot))) groundwater->flush_buffers();
        break;
      case module_slot::data_assimilation:
        // Not in the pre-spin-up.
        if (auto* assimilation = dynamic_cast<data_assimilation*>(object(slot)); assimilation && !prespinup) {
          assimilation->flush_buffers();
        }
        break;
      case module_slot::soil_model:
        if (richards_soil_model* soil = soil_model()) soil->flush_buffers();
        if (topmodel_soil* soil = topmodel_soil_module()) soil->flush_buffers();
        break;
      case module_slot::routing:
        if (auto* routing = dynamic_cast<routing_model*>(object(slot))) routing->flush_buffers();
        break;
      case module_slot::evapotranspiration:
        if (auto* et = evapotranspiration()) et->flush_buffers();
        break;
      case module_slot::irrigation:
        if (auto* irrigation = dynamic_cast<irrigation_model*>(object(slot))) irrigation->flush_buffers();
        break;
      case module_slot::interception_model:
        if (interception_model* i = interception()) i->flush_buffers();
        break;
      case module_slot::silting_up:
        if (auto* silting = dynamic_cast<silting_up_model*>(object(slot))) silting->flush_buffers();
        break;
      case module_slot::snow_model:
        if (snow_model* snow = snow_module()) snow->flush_buffers();
        break;
      case module_slot::surface_routing:
        if (surface_routing_model* surface = surface_routing()) surface->flush_buffers();
        break;
      default:
        // The module's flush_buffers, once its class is in the program.
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// The time loop

int model_run::run() {
  try {
    expect_end_state();
    // The set-up may have set SIGINT to its default action while it read.
    install_ctrl_c_handler();
    // Floating-point flags raised during the set-up are not the loop's.
    take_floating_point_error();
    const int result = sequence().topmodel ? run_topmodel() : run_richards();
    // A Ctrl-C from the end of this run does not carry over to the next
    // (one during the set-up is answered at the first step).
    clear_ctrl_c_request();
    return result;
  } catch (int code) {
    *diag_ << "FATAL: Exception in Modellapplication::run() caught!" << kEnd;
    // The user's "cancel now without saving buffers!" keeps nothing.
    if (code == err::kStop) throw;
    note_failed_process();
    // What the completed steps computed is kept; the state files are not
    // written, since the failing step may have changed part of the state.
    write_completed_steps();
    throw;
  } catch (const std::exception& e) {
    // An allocation failure (or another library exception) outside the
    // modules' own handlers ends as every fatal error does, with the rows
    // of the completed steps, not by std::terminate.
    end_on_exception("run", e.what());
  }
}

void model_run::note_failed_process() {
  if (const int failed = comm::failed_process(); failed >= 0) {
    *diag_ << "FATAL: process " << failed << " stopped the run with error code "
           << comm::failed_process_code() << "; see its messages on standard error" << kEnd;
  }
}

void model_run::write_completed_steps() {
  zone_statistics::write_completed_rows();
  step_rows_keeper::write_all_completed();
}

void model_run::end_on_exception(const char* where, const char* what) {
  if (diag_ != nullptr) {
    *diag_ << "FATAL: Exception in Modellapplication::" << where << "() caught: " << what << kEnd;
  }
  write_completed_steps();
  throw err::kOtherException;
}

void model_run::expect_end_state() {
  // From the first step on the state changes: a fatal error then leaves the
  // storage content file of this process as a note of the error, not the
  // state of an earlier run in the same folder (program_entry.cpp). The
  // file this run read its own start state from (read switch 1) is that
  // state, whole until the end of the run writes over it.
  if (richards_soil_model* soil = soil_model(); soil != nullptr && soil->is_active() > 0) {
    storage_content::expect_end_state(
        soil->storage_write_path(),
        soil->get_storage_read_switch() == 1 ? soil->storage_read_path() : std::string());
  }
  if (topmodel_soil* soil = topmodel_soil_module(); soil != nullptr && soil->get_storage_file_name()) {
    storage_content::expect_end_state(
        soil->storage_write_path(),
        soil->get_storage_read_switch() == 1 ? soil->storage_read_path() : std::string());
  }
}

void model_run::note_last_step() {
  // The step that reaches the end of the run (or the step a finish request
  // made the last) writes the grids and stacks of the end state into the
  // output folder: from its start the end state is being written.
  if (setup_ && current_.time_key() >= setup_->get_end_key()) begin_end_state();
}

void model_run::begin_end_state() {
  if (const std::string failed = storage_content::end_state_begun(); !failed.empty()) {
    *diag_ << "FATAL: the note that the end state is being written cannot take the place of the "
              "storage content file "
           << failed << ": the run ends before it writes its end state, the state it started from "
                        "stays as it was"
           << kEnd;
    throw err::kStorageFile;
  }
}

int model_run::run_richards() {
  rank_ = comm::rank();
  if (routing_only_ == 0 && spinup_switch_ > 0) {
    if (prespinup_switch_ > 0) {
      // A warm start continues the soil temperatures of the run that wrote
      // its state; a pre-spin-up over this run's own period would replace
      // them by another profile.
      richards_soil_model* soil = soil_model();
      if (soil != nullptr && soil->soil_temperatures_read()) {
        *diag_ << "INFO: the soil model starts from the state read; the temperature pre-SpinUp "
                  "is skipped and the soil temperatures read are kept"
               << kEnd;
      } else {
        run_prespinup();
      }
    }
    if (repetition_count_ <= 0) {
      end_of_input_ = 1;
      return finished_state();
    }
  }
  int pass = 1;
  for (;;) {
    agree_control_state();
    read_step_time();
    if (routing_only_ == 0 && setup_->is_coupling_active() && !exchange_at_step_start()) {
      return kFinishing;
    }
    act_on_control_state(false);
    note_last_step();
    run_step();
    zone_statistics::mark_steps_complete();
    step_rows_keeper::mark_all_complete();
    read_next_records();
    if (routing_only_ == 0 && setup_->is_coupling_active()) write_coupling_output();
    if (repeat_spinup_pass(pass)) continue;
    if (end_of_input_ != 0) {
      warn_about_early_end();
      return finished_state();
    }
  }
}

int model_run::finished_state() const {
  return control_state_ == kFinishAfterStep ? kContinue : control_state_;
}

void model_run::agree_control_state() {
  // The requests that reached this process since the last step: a Ctrl-C
  // asks the user (the menu on process 0); a SIGTERM finishes without
  // asking. Signals reach the processes separately, so both are agreed over
  // all of them, and every process ends after the same step.
  const bool terminate = take_termination_request();
  const bool ctrl_c = take_ctrl_c_request();
  if ((terminate || ctrl_c) && control_state_ == kContinue) control_state_ = kFinishAfterStep;
  const std::int32_t agreed = comm::allreduce_max(control_state_);
  const bool finish_unasked = comm::allreduce_max(static_cast<std::int32_t>(terminate ? 1 : 0)) != 0;
  if (agreed == kFinishAfterStep && rank_ == 0) {
    if (finish_unasked || !menu_can_be_answered()) {
      // Nobody can answer the menu (a batch job), or the run was told to
      // terminate: it ends as after answer 1.
      *diag_ << "WARNING: " << (finish_unasked ? "SIGTERM" : "Ctrl-C (SIGINT) without a terminal")
             << " received: the run ends after the step of " << current_time_text()
             << ", writing its tables and end state (exit status 99)" << kEnd;
      control_state_ = kFinishAfterStep;
    } else {
      *diag_ << "SKIP: \n\nCtrl-C: cancel the model? \n0 = no (continue)\n1 = cancel with next "
                "interval (writing all grids and buffers)\n2 = cancel now without saving buffers!\n"
                "3 = flush buffers and go on\n\nchoose one of the above options: "
             << kEnd;
      control_state_ = read_menu_answer();
    }
  } else {
    control_state_ = kContinue;
  }
  control_state_ = comm::allreduce_max(control_state_);
}

bool model_run::menu_can_be_answered() const {
  // An MPI launcher hands process 0 the user's input through a pipe, be it
  // a terminal or not; there the menu stays, and SIGTERM is the way to stop
  // a batch run.
  if (standard_input_is_terminal()) return true;
  return build_variant().mpi && standard_input_is_pipe();
}

std::string model_run::current_time_text() const {
  // The step about to run: the next record of the first input.
  time_stamp t = current_;
  if (routing_only_ == 0 && interpolators_.size() > 1) {
    t = interpolators_[1]->step_time();
  } else if (routing_only_ == 0 && clock_) {
    t = clock_->current_time();
  }
  return printf_string("%lld-%02lld-%02lld %02lld:%02lld", static_cast<long long>(t.year),
                       static_cast<long long>(t.month), static_cast<long long>(t.day),
                       static_cast<long long>(t.hour), static_cast<long long>(t.minute));
}

std::optional<int> menu_choice(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  if (!(words >> word) || word.size() != 1 || word[0] < '0' || word[0] > '3') return std::nullopt;
  return word[0] - '0';
}

int model_run::read_menu_answer() {
  std::string line;
  for (;;) {
    // At the end of standard input nobody can answer (a batch job whose
    // launcher reads from no terminal), and a SIGTERM asks to finish: both
    // are the finish answer.
    if (!read_menu_line(line)) {
      *diag_ << "WARNING: "
             << (termination_requested() ? "SIGTERM received at the Ctrl-C menu"
                                         : "no answer to the Ctrl-C menu (end of input)")
             << ": the run ends after the step of " << current_time_text()
             << ", writing its tables and end state (exit status 99)" << kEnd;
      return kFinishAfterStep;
    }
    if (const std::optional<int> choice = menu_choice(line)) return *choice;
    *diag_ << "SKIP: \nplease answer 0, 1, 2 or 3: " << kEnd;
  }
}

bool model_run::read_menu_line(std::string& line) {
  if (!wait_for_standard_input()) return false;
  return static_cast<bool>(std::getline(std::cin, line));
}

void model_run::read_step_time() {
  if (routing_only_ != 0) {
    current_ = routing_input_time();
    return;
  }
  // The time of interpolator 1's record; the stand-in clock while there is
  // none.
  if (interpolators_.size() > 1) {
    current_ = interpolators_[1]->step_time();
  } else if (clock_) {
    current_ = clock_->current_time();
  } else {
    current_ = time_stamp{-9999, -9999, -9999, -9999, -9999};
  }
}

bool model_run::exchange_period_changed() const {
  switch (setup_->get_coupling_mode()) {
    case coupling_mode::every_step: return true;
    case coupling_mode::hourly: return current_.hour != last_exchange_hour_;
    case coupling_mode::daily: return current_.day != last_exchange_day_;
    case coupling_mode::monthly: return current_.month != last_exchange_month_;
    case coupling_mode::yearly: return current_.year != last_exchange_year_;
  }
  return false;
}

bool model_run::exchange_at_step_start() {
  if (!exchange_period_changed()) return true;
  // Process 0 waits for the partner; the others learn from it whether the
  // partner's file came or a SIGTERM ended the wait.
  std::int32_t given_up = 0;
  if (rank_ == 0) {
    given_up = WaitForFile(setup_->get_sync_file_name(), setup_->get_wait_interval()) == 0 ? 1 : 0;
  }
  comm::broadcast(&given_up, 1, 0);
  if (given_up != 0) {
    *diag_ << "WARNING: SIGTERM received while waiting for the coupling partner: the run ends "
              "before the step of "
           << current_time_text() << ", writing its tables and end state (exit status 99)"
           << kEnd;
    control_state_ = kFinishing;
    return false;
  }
  control_state_ = comm::allreduce_max(control_state_);
  last_exchange_hour_ = current_.hour;
  last_exchange_day_ = current_.day;
  last_exchange_month_ = current_.month;
  last_exchange_year_ = current_.year;
  setup_->read_external_grids(current_.year, current_.month, current_.day, current_.hour);
  if (setup_->has_external_gw_table()) {
    if (richards_soil_model* richards = soil_model()) richards->set_external_gw_table();
  }
  return true;
}

void model_run::act_on_control_state(bool prespinup) {
  if (control_state_ <= kContinue) return;
  switch (control_state_) {
    case kFinishAfterStep:
      finish_after_this_step(prespinup);
      break;
    case kStopNow:
      stop_now();
      break;
    case kFlushAndGoOn:
      flush_all_buffers(prespinup);
      break;
    default:
      control_state_ = kContinue;
      install_ctrl_c_handler();
      break;
  }
}

void model_run::finish_after_this_step(bool prespinup) {
  // Every interpolator ends at its current record; the time is read again
  // from interpolator 1 (or the stand-in clock).
  for (std::size_t k = 1; k < interpolators_.size(); ++k) interpolators_[k]->end_at_current_time();
  if (interpolators_.size() > 1) {
    current_ = interpolators_[1]->step_time();
  } else if (clock_) {
    clock_->end_at_current_time();
    current_ = clock_->current_time();
  }
  const time_stamp& t = current_;
  for (module_slot slot : sequence().end_time) {
    // The data assimilation keeps its end during the pre-spin-up.
    if (prespinup && slot == module_slot::data_assimilation) continue;
    if (modelobject* m = object(slot)) m->set_end_time(t.year, t.month, t.day, t.hour, t.minute);
  }
  control_state_ = kFinishing;
  install_ctrl_c_handler();
}

void model_run::flush_all_buffers(bool prespinup) {
  flush_modules(sequence().flush_on_request, prespinup);
  control_state_ = kContinue;
  install_ctrl_c_handler();
}

void model_run::stop_now() {
  *diag_ << "WARNING: program manually killed by pressing Ctrl-C and selecting 2!" << kEnd;
  end_process(err::kStop);
}

void model_run::end_process(int code) {
  // The process ends here and its owner never deletes the stream, so it is
  // closed (and its XML file completed) now. Every process has agreed on the
  // state; process 0 closes its file before any process aborts the run.
  diag_->write_warning_count();
  delete diag_;
  diag_ = nullptr;
  std::fflush(nullptr);
  comm::barrier();
  comm::abort(code);
}

void model_run::run_step() { run_step_parts(); }

void model_run::run_topmodel_step() { run_step_parts(); }

void model_run::run_step_parts() {
  const time_stamp t = current_;
  for (step_part part : sequence().step) run_step_part(part, t);
  // The statistics tables' sums of this step, combined over the processes
  // at once; their rows are formed before anything reads them.
  zone_statistics::complete_pending_steps();
}

void model_run::run_step_part(step_part part, const time_stamp& t) {
  switch (part) {
    case step_part::meteorological_input:
      run_meteorological_input(t);
      break;
    case step_part::landuse_parameters:
      // The step length is the evapotranspiration's step when that model is
      // on, else the run's step, so that a day's mean temperature sums to
      // one day in every run.
      if (routing_only_ != 0) break;
      if (sequence().topmodel) {
        // The four grids of the soil model; null until it makes them.
        auto soil_grid = [&](const char* identifier) -> double** {
          const int index = setup_->find_grid(identifier, false);
          return index > 0 ? grid_pool_->entries()[index].grid : nullptr;
        };
        setup_->compute_landuse_parameters(
            t.minute, t.hour, t.day, t.month, t.year, landuse_step(), soil_grid("soil_storage_old"),
            soil_grid("saturated_soil_partition"), soil_grid("inaktive_field_capacity"),
            soil_grid("inaktive_soil_moisture"));
      } else {
        setup_->update_landuse_parameters(t.minute, t.hour, t.day, t.month, t.year, landuse_step());
      }
      break;
    case step_part::data_assimilation:
      if (auto* assimilation = dynamic_cast<data_assimilation*>(object(module_slot::data_assimilation))) {
        assimilation->run_timestep(t.minute, t.hour, t.day, t.month, t.year);
      }
      break;
    case step_part::write_meteorological:
      for (std::size_t k = 1; k < interpolators_.size(); ++k) interpolators_[k]->write_results();
      write_superposition_results();
      break;
    case step_part::radiation_correction:
      if (auto* correction = dynamic_cast<radiation_correction*>(object(module_slot::radiation_correction))) {
        correction->run_timestep(t.minute, t.hour, t.day, t.month, t.year);
      }
      break;
    case step_part::potential_et:
      if (auto* et = evapotranspiration()) {
        et->compute_potential_et(t.minute, t.hour, t.day, t.month, t.year);
      }
      break;
    case step_part::irrigation:
      if (auto* irrigation = dynamic_cast<irrigation_model*>(object(module_slot::irrigation))) {
        irrigation->run_timestep(t.minute, t.hour, t.day, t.month, t.year);
      }
      break;
    case step_part::snow_evaporation:
      if (auto* et = evapotranspiration()) {
        et->compute_snow_evaporation(t.minute, t.hour, t.day, t.month, t.year);
      }
      break;
    case step_part::snow_and_interception:
      // Interception first: interception, then snow; otherwise snow, then
      // interception (TOPMODEL: snow_model::update_glaciers right
      // after the snow).
      run_snow_and_interception(t);
      if (auto* et = evapotranspiration()) {
        et->report_sublimation(t.minute, t.hour, t.day, t.month, t.year);
      }
      // The soil model's layered pack takes the snow model's release in
      // place of its outflow, but keeps what later modules add to the grid.
      if (richards_soil_model* soil = soil_model()) soil->keep_snow_water_input();
      break;
    case step_part::silting_up:
      if (auto* silting = dynamic_cast<silting_up_model*>(object(module_slot::silting_up))) {
        silting->run_timestep(t.minute, t.hour, t.day, t.month, t.year);
      }
      break;
    case step_part::substeps:
      run_substeps(t);
      break;
    case step_part::infiltration:
      if (auto* soil = dynamic_cast<infiltration_model*>(object(module_slot::soil_model))) {
        soil->run_timestep(t.minute, t.hour, t.day, t.month, t.year);
      }
      break;
    case step_part::real_et:
      // Lowers the soil storage that the soil model filled in this step
      // (nothing to lower without the soil model).
      if (topmodel_soil* soil = topmodel_soil_module(); soil == nullptr || soil->is_active() == 0) break;
      if (auto* et = evapotranspiration()) {
        et->compute_real_et(t.minute, t.hour, t.day, t.month, t.year);
      }
      break;
    case step_part::routing:
      if (auto* routing = dynamic_cast<routing_model*>(object(module_slot::routing))) {
        routing->run_timestep(t.minute, t.hour, t.day, t.month, t.year);
      }
      break;
    case step_part::setup_grids:
      if (routing_only_ != 0) break;
      setup_->write_standard_grids(t.minute, t.hour, t.day, t.month, t.year);
      setup_->write_variable_grids(t.minute, t.hour, t.day, t.month, t.year);
      setup_->reset_grid_statistics();
      setup_->accumulate_grid_statistics();
      setup_->write_grid_statistics(t.minute, t.hour, t.day, t.month, t.year);
      break;
    case step_part::point_output:
      if (SpecialOutputClass* out = point_output()) {
        out->collect_values(t.minute, t.hour, t.day, t.month, t.year, 0, 0);
      }
      break;
    case step_part::floating_point_check:
      check_floating_point_error();
      break;
  }
}

void model_run::run_substeps(const time_stamp& t) {
  // run_before_substeps of the soil model, surface routing,
  // evapotranspiration and groundwater, in this order.
  submodel* soil = submodel_of(module_slot::soil_model);
  const int substeps = soil != nullptr ? soil->get_substep_count() : substep_count_;
  SpecialOutputClass* out = point_output();
  richards_soil_model* richards = soil_model();
  if (richards != nullptr && richards->is_active() == 0) richards = nullptr;
  auto* groundwater = dynamic_cast<groundwater_model*>(object(module_slot::groundwater));
  evapotranspiration_model* et = evapotranspiration();
  surface_routing_model* surface = surface_routing();
  if (richards != nullptr) richards->run_before_substeps(t.minute, t.hour, t.day, t.month, t.year);
  if (surface != nullptr) surface->run_before_substeps(t.minute, t.hour, t.day, t.month, t.year);
  if (et != nullptr) et->run_before_substeps(t.minute, t.hour, t.day, t.month, t.year);
  if (groundwater != nullptr) groundwater->run_before_substeps(t.minute, t.hour, t.day, t.month, t.year);
  for (int i = 1; i <= substeps; ++i) {
    // run_substep of the soil model, surface routing, evapotranspiration
    // and groundwater, in this order.
    if (richards != nullptr) richards->run_substep();
    if (surface != nullptr) surface->run_substep(t.minute, t.hour, t.day, t.month, t.year);
    if (et != nullptr) et->run_substep(t.minute, t.hour, t.day, t.month, t.year);
    if (groundwater != nullptr) groundwater->run_substep();
    if (out != nullptr) out->collect_values(t.minute, t.hour, t.day, t.month, t.year, 1, i);
    check_floating_point_error();
  }
  // snow_model::update_glaciers; richards_soil_model::
  // update_max_pumping. run_after_substeps of the soil model, surface
  // routing, evapotranspiration and groundwater, in this order.
  if (snow_model* snow = snow_module()) {
    snow->update_glaciers(t.minute, t.hour, t.day, t.month, t.year);
  }
  if (richards != nullptr) {
    richards->update_max_pumping();
    richards->run_after_substeps(t.minute, t.hour, t.day, t.month, t.year);
  }
  if (surface != nullptr) surface->run_after_substeps();
  if (et != nullptr) et->run_after_substeps(t.minute, t.hour, t.day, t.month, t.year);
  if (groundwater != nullptr) groundwater->run_after_substeps(t.minute, t.hour, t.day, t.month, t.year);
}

void model_run::run_snow_and_interception(const time_stamp& t) {
  snow_model* snow = snow_module();
  interception_model* i = interception();
  auto snow_step = [&] {
    if (snow == nullptr) return;
    snow->run_timestep(t.minute, t.hour, t.day, t.month, t.year);
    if (sequence().topmodel) snow->update_glaciers(t.minute, t.hour, t.day, t.month, t.year);
  };
  if (interception_first_ == 0) snow_step();
  if (i != nullptr) i->run_timestep(t.minute, t.hour, t.day, t.month, t.year);
  if (interception_first_ != 0) snow_step();
}

void model_run::check_floating_point_error() {
  if (!take_floating_point_error()) return;
  // As the SIGFPE handler: nothing while the soil model still holds an
  // unreported error.
  submodel* soil = submodel_of(module_slot::soil_model);
  if (soil != nullptr && soil->get_fpe_flag() != submodel::kFpeClear) return;
  for (module_slot slot : sequence().floating_point_flag) {
    if (submodel* m = submodel_of(slot)) m->raise_fpe_flag();
  }
  if (!fpe_reported_) {
    fpe_reported_ = true;
    std::fputs("floating point error\n", stdout);
    std::fflush(stdout);
  }
}

void model_run::read_next_records() {
  if (routing_only_ != 0) {
    end_of_input_ = read_next_routing_input();
    return;
  }
  // The next record of every interpolator; the input ends when all of them
  // are at their end of data.
  read_next_clock_record();
}

void model_run::read_next_clock_record(bool first_only) {
  if (interpolators_.size() > 1) {
    const std::size_t last = first_only ? 1 : interpolators_.size() - 1;
    for (std::size_t k = 1; k <= last; ++k) interpolators_[k]->read_next_record(current_);
    // Rows that skip steps skip them in every file, or the dates part at
    // the next step (52): the first interpolator's rows name each gap once,
    // and only when every interpolator's record has the same date after it,
    // so that a gap of some files is not announced as one the run goes on
    // after. While the pre-spin-up reads the first interpolator alone, the
    // other files are not read: its gaps are named in the run.
    const std::string gap = interpolators_[1]->take_gap_text();
    if (!gap.empty() && rank_ == 0 && !first_only && records_agree(last)) *diag_ << gap << kEnd;
    int all_ended = 1;
    for (std::size_t k = 1; k <= last; ++k) {
      if (interpolators_[k]->at_end_of_data() == 0) all_ended = 0;
    }
    end_of_input_ = all_ended;
  } else if (clock_) {
    clock_->read_next_record();
    end_of_input_ = clock_->at_end_of_data() != 0 ? 1 : 0;
  } else {
    end_of_input_ = 1;
  }
}

bool model_run::records_agree(std::size_t last) const {
  const time_stamp first = interpolators_[1]->step_time();
  for (std::size_t k = 2; k <= last; ++k) {
    if (!(interpolators_[k]->step_time() == first)) return false;
  }
  return true;
}

void model_run::rewind_clock(bool first_only) {
  if (interpolators_.size() > 1) {
    const std::size_t last = first_only ? 1 : interpolators_.size() - 1;
    // The gaps the pre-spin-up passed over are named in the run.
    if (first_only) interpolators_[1]->forget_gaps();
    for (std::size_t k = 1; k <= last; ++k) {
      interpolators_[k]->rewind_input();
      interpolators_[k]->read_next_record(current_);
    }
  } else if (clock_) {
    clock_->rewind_input();
    clock_->read_next_record();
  }
}

void model_run::write_coupling_output() {
  // The time of the record just read.
  if (interpolators_.size() > 1) {
    current_ = interpolators_[1]->step_time();
  } else if (clock_) {
    current_ = clock_->current_time();
  }
  const bool end = end_of_input_ != 0;
  const bool day_changed = current_.day != last_exchange_day_;
  const bool month_changed = current_.month != last_exchange_month_;
  const bool year_changed = current_.year != last_exchange_year_;
  if (!end && !exchange_period_changed()) {
    setup_->accumulate_coupling_output();
    return;
  }
  setup_->write_coupling_output(current_.hour, current_.day, current_.month, current_.year,
                                day_changed || end ? 1 : 0, month_changed || end ? 1 : 0,
                                year_changed || end ? 1 : 0);
  if (rank_ == 0) {
    const std::string& name = setup_->get_semaphore_file_name();
    if (end) {
      write_sync_file(name, "Command=Finish;");
      write_sync_file(name + "_Done", "Command=Finish;");
    } else {
      write_sync_file(name, setup_->get_semaphore_content());
    }
  }
  comm::barrier();
}

bool model_run::repeat_spinup_pass(int& pass) {
  // A run that is finishing (Ctrl-C menu, "Command=Finish") ends here.
  if (spinup_switch_ != 1 || end_of_input_ == 0 || routing_only_ != 0 ||
      repetition_count_ <= pass || control_state_ == kFinishing) {
    return false;
  }
  *diag_ << "INFO: SpinUp reached end of defined time range for run #" << pass
         << ", resetting inputs and starting again now (repetition " << pass + 1 << " of "
         << repetition_count_ << ")" << kEnd;
  ++pass;
  end_of_input_ = 0;
  rewind_clock();
  return true;
}

void model_run::run_prespinup() {
  // Interpolator 1 must interpolate "temperature".
  if (interpolators_.size() < 2 || !interpolators_[1] || meteo_names_.size() < 2 ||
      meteo_names_[1] != "temperature") {
    *diag_ << "FATAL: temperature interpolation not found. This is required for pre-SpinUp! "
              "(no regions should be used for pre-SpinUp)"
           << kEnd;
    throw err::kPrespinup;
  }
  while (end_of_input_ == 0) {
    agree_control_state();
    act_on_control_state(true);
    // The time of the temperature interpolator's record (its regression
    // fitted for methods 10 and 11).
    read_step_time();
    const time_stamp& t = current_;
    if ((static_cast<double>(t.minute) + min_to_int_end_) / 60 + static_cast<double>(t.hour) ==
        24) {
      *diag_ << "temperature pre-SpinUp " << t.day << "." << t.month << "." << t.year << " "
             << t.hour << ":" << t.minute << " h " << kEnd;
    }
    // Only the air temperature is interpolated; the soil model gathers its
    // degree days and mean temperatures from it.
    meteo_interpolator& temperature = *interpolators_[1];
    if (temperature.method() == 10 || temperature.method() == 11) temperature.fit_regression(0);
    temperature.interpolate(t.minute, t.hour, t.day, t.month, t.year);
    temperature.write_results();
    if (richards_soil_model* soil = soil_model()) {
      soil->prespinup_step(t.minute, t.hour, t.day, t.month, t.year);
    }
    read_next_clock_record(true);
  }
  *diag_ << "INFO: pre-SpinUp reached end of defined time range. Soil-temperatures are going to "
            "be set now."
         << kEnd;
  if (richards_soil_model* soil = soil_model()) soil->prespinup_finish();
  end_of_input_ = 0;
  // The temperature interpolator alone goes back to the start.
  rewind_clock(true);
}

// ---------------------------------------------------------------------------
// The TOPMODEL program's loop

int model_run::run_topmodel() {
  rank_ = 0;
  for (;;) {
    const bool terminate = take_termination_request();
    const bool ctrl_c = take_ctrl_c_request();
    if ((terminate || ctrl_c) && control_state_ == kContinue) control_state_ = kFinishAfterStep;
    if (control_state_ == kFinishAfterStep && (terminate || !menu_can_be_answered())) {
      // Nobody can answer the menu, or the run was told to terminate.
      *diag_ << "WARNING: " << (terminate ? "SIGTERM" : "Ctrl-C (SIGINT) without a terminal")
             << " received: the run ends after the step of " << current_time_text()
             << ", writing its tables and end state (exit status 99)" << kEnd;
      read_step_time();
      finish_after_this_step(false);
    } else if (control_state_ == kFinishAfterStep) {
      *diag_ << "SKIP: \nCtrl-C: cancel the model? \n0 = no (continue)\n1 = cancel with next "
                "interval (writing all grids and buffers)\n2 = cancel now without saving "
                "buffers!\n3 = flush buffers and go on with simulation\n\nchoose one of the "
                "above options: "
             << kEnd;
      control_state_ = read_menu_answer();
      switch (control_state_) {
        case kFinishAfterStep:
          read_step_time();
          finish_after_this_step(false);
          break;
        case kStopNow:
          *diag_ << "WARNING: program manually killed by pressing Ctrl-C and selecting 2!" << kEnd;
          throw err::kStop;
        case kFlushAndGoOn:
          flush_all_buffers(false);
          break;
        default:
          control_state_ = kContinue;
          break;
      }
    }
    read_step_time();
    note_last_step();
    run_topmodel_step();
    zone_statistics::mark_steps_complete();
    step_rows_keeper::mark_all_complete();
    read_next_records();
    if (end_of_input_ != 0) {
      warn_about_early_end();
      return finished_state();
    }
  }
}

void model_run::warn_about_early_end() {
  if (rank_ != 0 || routing_only_ != 0 || interpolators_.size() < 2) return;
  const std::string text = interpolators_[1]->early_end_text();
  if (!text.empty()) *diag_ << text << kEnd;
}

// ---------------------------------------------------------------------------
// Coupling files

int model_run::WaitForFile(const std::string& file_name, std::int64_t wait_interval_ms) {
  // The wait logs its own fatal entry when the user cancels it.
  const std::int64_t limit = std::numeric_limits<int>::max();
  const int interval =
      static_cast<int>(wait_interval_ms < 0 ? 0 : std::min(wait_interval_ms, limit));
  const int state = wait_for_sync_file(*diag_, file_name, interval, control_state_);
  if (state == kSyncWaitTerminated) return 0;
  control_state_ = state;
  return 1;
}

void model_run::write_sync_file(const std::string& file_name, const std::string& text) {
  ::write_sync_file(*diag_, file_name, text);
}

void model_run::wait_ticks(std::int64_t ticks) {
  const std::clock_t start = std::clock();
  while (static_cast<std::int64_t>(std::clock() - start) < ticks) {
  }
}

// ---------------------------------------------------------------------------
// End of the run

void model_run::set_all_uninitialized() {
  for (auto& m : interpolators_) {
    if (m) m->set_initialized(0);
  }
  for (auto& m : modules_) {
    if (m) m->set_initialized(0);
  }
  if (setup_) setup_->set_initialized(0);
}

void model_run::ClearMemory() {
  try {
    if (sequence().topmodel) {
      clear_memory_topmodel();
    } else {
      clear_memory_richards();
    }
    // A Ctrl-C while the completed run wrote its tables and end state comes
    // too late for that run and is not meant for the next one: the next run
    // starts with nothing pending (one during its set-up is answered at its
    // first step). The handler may have disarmed itself after the last file
    // operation, so it is armed again for that set-up.
    clear_ctrl_c_request();
    install_ctrl_c_handler();
  } catch (int) {
    if (diag_ != nullptr) {
      *diag_ << "FATAL: Exception in Modellapplication::ClearMemory() caught!" << kEnd;
      // As in the steps: where another process ended the run, its messages
      // are on standard error, and this file says which one and why.
      note_failed_process();
    }
    throw;
  } catch (const std::exception& e) {
    // The end-of-run writing ends as the time loop does: whatever the
    // tables and point files had not yet written of the completed steps is
    // written now.
    end_on_exception("ClearMemory", e.what());
  }
}

void model_run::release_interpolators() {
  for (std::size_t k = interpolators_.size(); k-- > 1;) {
    if (interpolators_[k]) interpolators_[k]->release();
  }
  meteo_names_.clear();
}

void model_run::delete_modules() {
  // Slots a program does not fill are null here.
  for (std::size_t k = interpolators_.size(); k-- > 1;) interpolators_[k].reset();
  interpolators_.clear();
  for (module_slot slot : sequence().deletion) {
    if (slot == module_slot::setup) {
      setup_.reset();
    } else {
      module(slot).reset();
    }
  }
  registry_.reset();
  hru_list_.reset();
  clock_.reset();
  // The pool goes last: the objects above borrowed its entries.
  grid_pool_.reset();
  init_complete_ = 0;
}

void model_run::flush_and_release(bool complete) {
  // After a set-up that did not complete nothing is flushed: half-built
  // modules would write from incomplete state.
  if (complete) {
    // The last tables and the end state's grids and storage file follow:
    // a failure from here on leaves no file of the start state as a state.
    begin_end_state();
    try {
      flush_modules(sequence().flush_at_end, false);
    } catch (int) {
      // An output that cannot be written keeps the others from none of the
      // rows they hold: the outputs after it in the order are written too.
      write_completed_steps();
      throw;
    }
  } else {
    set_all_uninitialized();
  }
  // The soil model's pseudo row lives in row 0 of other modules' arrays.
  if (richards_soil_model* soil = soil_model()) soil->release_pseudo_row();
  release_interpolators();
  if (sequence().topmodel) *diag_ << "meteointerpolators are freed..." << kEnd;
  for (module_slot slot : sequence().release_tracers) {
    if (submodel* m = submodel_of(slot)) m->release_tracers();
  }
  // The storage content file of this process: the first module that writes
  // a section creates it, each later one appends (one set of writers, lent
  // to every module for its release); it takes its name once every section
  // is in it.
  storage_content::storage_file_writers writers;
  for (auto& m : modules_) {
    if (auto* sub = dynamic_cast<submodel*>(m.get())) sub->lend_storage_writers(&writers);
  }
  for (module_slot slot : sequence().release_storage) {
    if (slot == module_slot::soil_model) {
      if (richards_soil_model* soil = soil_model()) {
        soil->release_with_storage(writers.begun() ? 1 : 0);
        continue;
      }
    }
    if (slot == module_slot::surface_routing) {
      if (auto* surface = dynamic_cast<surface_routing_model*>(object(slot))) {
        surface->release_with_storage(writers.begun());
        continue;
      }
    }
    if (modelobject* m = object(slot)) m->release();
  }
  for (module_slot slot : sequence().release) {
    if (modelobject* m = object(slot)) m->release();
  }
  // A routing section that could not be written ends the run (18) once
  // every other section is in the file.
  if (auto* routing = dynamic_cast<routing_model*>(object(module_slot::routing))) {
    routing->raise_storage_write_error();
  }
  for (auto& m : modules_) {
    if (auto* sub = dynamic_cast<submodel*>(m.get())) sub->lend_storage_writers(nullptr);
  }
  // Process 0's file takes its name last, once every other process has
  // given its own file its name: until then "_0", the one file that a warm
  // start on any number of processes reads, is the note, so that a run
  // stopped among the renames leaves a folder that every warm start
  // refuses. A process whose file cannot take its name joins no wait:
  // process 0's wait ends with its failure and keeps the note.
  const auto complete_files = [&] {
    if (const std::string failed = writers.complete(); !failed.empty()) {
      *diag_ << "FATAL: error writing storage content file " << failed
             << ": the written file could not take its name" << kEnd;
      throw err::kFileWrite;
    }
  };
  const bool last = comm::rank() == 0;
  if (!last) complete_files();
  comm::barrier();
  if (last) complete_files();
}

void model_run::clear_memory_richards() {
  const bool complete = init_complete_ != 0;
  if (complete) *diag_ << "reached end of simulation sucessfully" << kEnd;
  flush_and_release(complete);
  *diag_ << "o.k.\n" << kEnd;
  *diag_ << "deleting modules..." << kEnd;
  delete_modules();
}

void model_run::clear_memory_topmodel() {
  const bool complete = init_complete_ != 0;
  if (complete) *diag_ << "end of simulation reached successfully!" << kEnd;
  *diag_ << "free memory ..." << kEnd;
  flush_and_release(complete);
  *diag_ << "o.k." << kEnd;
  *diag_ << "now removing modules..." << kEnd;
  delete_modules();
  *diag_ << "o.k.\n\nthe end." << kEnd;
}

// ---------------------------------------------------------------------------
// Channel routing

std::unique_ptr<modelobject> model_run::make_routing() {
  // The routing nodes are the soil model's subbasins, ranked from
  // "zonegrid_soilmodel" with their cell weights; the set-up's zone grid
  // may hold other zones (elevation bands) for the statistics. Routing-only
  // mode, which builds no soil model, takes the set-up's zones. The soil
  // model's storage read code tells whether the channels start from stored
  // states (never in routing-only mode).
  richards_soil_model* soil = soil_model();
  topmodel_soil* topsoil = topmodel_soil_module();
  const soil_zone_ranking* subbasins = nullptr;
  int readgrids = 0;
  if (routing_only_ == 0 && soil != nullptr && soil->is_active() > 0) {
    subbasins = &soil->zones();
    readgrids = soil->get_storage_read_switch();
  }
  if (routing_only_ == 0 && topsoil != nullptr && topsoil->is_active() > 0) {
    subbasins = &topsoil->zones();
    readgrids = topsoil->get_storage_read_switch();
  }
  const routing_subbasins* table = nullptr;
  if (subbasins != nullptr) {
    // A copy the routing may point into for the whole run.
    routing_zone_records_ = subbasins->records;
    routing_zone_ranks_ = subbasins->ranks;
    routing_subbasins_ = {routing_zone_records_.data(), routing_zone_ranks_.data(),
                          subbasins->zone_count, subbasins->highest_code};
    table = &routing_subbasins_;
  }
  int error_code = 0;
  auto routing = construct<routing_model>(context_, error_code, tracer_count_, tracer_table_,
                                                table, readgrids);
  if (error_code != 0) throw error_code;
  return routing;
}

void model_run::wire_routing() {
  auto* routing = dynamic_cast<routing_model*>(object(module_slot::routing));
  if (routing == nullptr) return;
  // The runoff comes from surface routing when it is on (it takes the soil
  // model's baseflow and recession constants and concentrates the runoff in
  // its place), else from the soil model; without an active soil model a
  // full run has no runoff to route (set_runoff_arrays ends it with 43);
  // routing-only mode reads the total-runoff table instead.
  double** runoff = nullptr;
  richards_soil_model* richards = soil_model();
  topmodel_soil* topsoil = topmodel_soil_module();
  if (topsoil != nullptr && topsoil->is_active() == 0) topsoil = nullptr;
  surface_routing_model* surface = surface_routing();
  if (routing_only_ == 0 && richards != nullptr && richards->is_active() > 0 && surface != nullptr) {
    surface->set_baseflow_arrays(richards->get_baseflow_arrays());
    surface->set_kelsqd(richards->get_kelsqd());
    surface->set_kelsqi(richards->get_kelsqi());
    surface->set_glacier_runoff(richards->get_glacier_runoff(),
                                richards->get_glacier_concentrations());
    if (const char* name = richards->get_storage_file_name()) {
      surface->read_storage_content(name, richards->get_storage_read_switch());
    }
    richards->set_surface_routing_on(1);
    runoff = surface->get_runoff_arrays();
  } else if (routing_only_ == 0 && richards != nullptr && richards->is_active() > 0) {
    runoff = richards->get_runoff_arrays();
  } else if (routing_only_ == 0 && topsoil != nullptr) {
    runoff = topsoil->get_runoff_arrays();
  }
  // The lakes store their tracers into the soil model's stacks in the
  // soil model's own kind of value (every process converts its cells).
  if (routing_only_ == 0 && richards != nullptr && richards->is_active() > 0) {
    routing->set_top_layer_water(richards->get_top_layer_water());
  }
  // The TOPMODEL program sets up the lake cells before the runoff.
  if (sequence().topmodel) routing->init_lake_cells(interception_first_);
  if (routing->is_active() > 0) routing->set_runoff_arrays(runoff);
  if (!sequence().topmodel) routing->init_lake_cells(interception_first_);
  // The lake cells' ponds belong to the reservoirs, which let their water out.
  if (richards != nullptr && routing->lakes_in_grid()) richards->set_lakes_routed(true);
  if (routing->is_active() > 0) {
    routing->connect_internal_inflows();
    auto* irrigation = dynamic_cast<irrigation_model*>(object(module_slot::irrigation));
    routing->set_irrigation_records(irrigation != nullptr ? irrigation->get_irrigation_demand()
                                                          : nullptr);
    routing->set_river_exchange_records(
        richards != nullptr
            ? static_cast<river_exchange_record*>(richards->get_river_exchange_records())
            : nullptr);
    richards_soil_model* soil = soil_model();
    if (soil != nullptr && soil->is_active() > 0 && soil->get_storage_file_name() != nullptr) {
      routing->read_storage_content(soil->get_storage_file_name(), soil->get_storage_read_switch());
    }
    if (topsoil != nullptr && topsoil->get_storage_file_name() != nullptr) {
      // The routing section goes into process 0's file of the soil model.
      routing->read_storage_content(
          storage_content::per_process_name(topsoil->get_storage_file_name(), 0),
          topsoil->get_storage_read_switch());
    }
    routing->set_initialized(1);
  }
  // Every process: the lake cells as the initialisation passes and a read
  // storage section left them on process 0 reach their owners before the
  // soil model's first step.
  routing->send_lake_cells_to_owners();
}

time_stamp model_run::routing_input_time() {
  // Process 0 reads the total-runoff table; every process steps by its rows.
  std::int64_t t[5] = {-9999, -9999, -9999, -9999, -9999};
  auto* routing = dynamic_cast<routing_model*>(object(module_slot::routing));
  if (routing != nullptr && routing->is_active() > 0) routing->get_current_time(t[0], t[1], t[2], t[3], t[4]);
  comm::broadcast(t, 5, 0);
  return time_stamp{t[0], t[1], t[2], t[3], t[4]};
}

int model_run::read_next_routing_input() {
  std::int32_t end = 1;
  auto* routing = dynamic_cast<routing_model*>(object(module_slot::routing));
  if (routing != nullptr && routing->is_active() > 0) {
    end = routing->at_end_of_data();
    routing->read_next_record();
  }
  comm::broadcast(&end, 1, 0);
  return end;
}
