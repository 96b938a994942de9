#include "control/modell_application.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <string_view>

#include "control/defaultini.h"
#include "control/module_switch.h"
#include "control/signals.h"
#include "control/sync_files.h"
#include "control/version.h"
#include "framework/build_variant.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "framework/teilmodellklasse.h"
#include "services/special_output.h"
#include "services/statistics_registry.h"

namespace {

constexpr const char* kEnd = "[end-entry]";

// Constructs a module; an int thrown inside is passed on, any other
// exception becomes 103.
template <typename T, typename... Args>
std::unique_ptr<T> construct(Args&&... args) {
  try {
    return std::make_unique<T>(std::forward<Args>(args)...);
  } catch (int) {
    throw;
  } catch (...) {
    throw ModellApplication::kOtherException;
  }
}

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
        throw ModellApplication::kDumpFilesError;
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

ModellApplication::ModellApplication() = default;
ModellApplication::~ModellApplication() = default;

void ModellApplication::init(DiagStream* diag, int argc, const char* const* argv, int index) {
  diag_ = diag;
  try {
    build(argc, argv, index);
  } catch (int) {
    *diag_ << "FATAL: exceptions in ModellApplication::init() caught!" << kEnd;
    throw;
  } catch (...) {
    *diag_ << "FATAL: exceptions in ModellApplication::init() caught!" << kEnd;
    throw kOtherException;
  }
}

void ModellApplication::build(int argc, const char* const* argv, int index) {
  const bool topmodel = build_variant().topmodel;
  rank_ = comm::rank();
  *diag_ << "file " << (topmodel ? "modappli" : "modapuzr") << ", compiled at "
         << ruvel_version::build_date() << ", " << ruvel_version::build_time() << kEnd;
  // A Ctrl-C from the end of an earlier run does not carry over.
  clear_ctrl_c_request();

  control_file_ = (index >= 0 && index < argc && argv[index] != nullptr) ? argv[index] : "";
  {
    std::error_code ec;
    std::FILE* f = nullptr;
    if (!std::filesystem::is_directory(control_file_, ec)) f = std::fopen(control_file_.c_str(), "r");
    if (f == nullptr) {
      *diag_ << "FATAL: error opening " << control_file_ << kEnd;
      throw 28;
    }
    std::fclose(f);
  }

  if (!topmodel) {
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
    throw kPoolError;
  }
  registry_ = std::make_unique<statistics_registry>();

  create_setup();
  switch_reader_ = std::make_unique<module_switch_reader>(context_);

  if (routing_only_ != 0) {
    meteo_count_ = 0;
    meteo_names_.resize(1);
  } else if (!topmodel) {
    hru_list_ = std::make_unique<HruList>();
    setup_->init_spinup(spinup_switch_, prespinup_switch_, repetition_count_, *hru_list_);
    context_.spinup_switch = spinup_switch_;
    context_.hru_list = hru_list_.get();
  }

  create_interpolators();
  create_tracer_settings();
  create_regional_superposition();
  create_precipitation_correction();
  create_radiation_correction();
  create_evapotranspiration();
  create_snow_model();
  create_interception_model();
  if (topmodel) {
    build_topmodel_modules();
    install_ctrl_c_handler();
    init_complete_ = 1;
    return;
  }
  create_silting_up();
  substep_count_ = setup_->read_substep_count();
  context_.substep_count = substep_count_;
  create_soil_model();
  set_dump_options(argc, argv);
  link_lake_and_snow_models();
  create_surface_routing();
  create_irrigation();
  create_groundwater();
  // verdunstungsmodellklasse::set_substep_count(sub-step count); the soil
  // model's groundwater flag := groundwater switch not 0.
  init_module_tracers();
  create_routing();
  wire_runoff_arrays();
  create_point_output();
  // With the routing on: abflussmodellklasse::collect_reservoirs(reservoir
  // list); the lake cells per process come from the routing when its kept
  // switch is not 0.
  create_data_assimilation();
  prepare_reinfiltration();
  setup_->bind_coupling_grids(registry_.get(), statistics_registry::kCapacity);
  // The set-up may have left SIGINT at its default action after reading;
  // from here on a Ctrl-C is a request to the loop.
  install_ctrl_c_handler();
  *diag_ << "end of initialization reached..." << kEnd;
  init_complete_ = 1;
}

void ModellApplication::create_setup() {
  ModuleContext setup_context;
  setup_context.log = diag_;
  setup_context.control_file_name = control_file_;
  setup_context.grid_pool = grid_pool_->entries();
  setup_context.registry = registry_.get();
  setup_context.registry_capacity = statistics_registry::kCapacity;
  int error_code = 0;
  setup_ = construct<defaultini>(error_code, setup_context, build_variant().topmodel ? 1 : 2);
  if (error_code != 0) throw error_code;
  bool done = false;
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

void ModellApplication::require_off(const std::string& class_name, const std::string& section,
                                    const std::string& description) {
  if (switch_reader_->read_switch(section, description) > 0) {
    module_not_in_program(*diag_, class_name, section);
  }
}

void ModellApplication::create_interpolators() {
  interpolators_.clear();
  interpolators_.resize(1);
  if (meteo_count_ > 0) module_not_in_program(*diag_, "meteointerpol", "meteo_data_count");
  // Per variable k (in the order of "[meteo_names]"): the lowest free pool
  // index (none: "FATAL: no more free grids in memeory, (max. 1000)!", 12),
  // meteointerpol for name k, set_no_station_warning(no-station warning;
  // 0 for names containing "irrigation_amounts"), set_hour_shift(
  // min_to_int_end / 60), set initialized.
  if (routing_only_ != 0) return;
  // Without meteorological input the run steps through "[model_time]".
  if (time_step_ <= 0) {
    *diag_ << "FATAL: no model time step is known: give \"timestep\" in [output_interval] "
              "(or the time step of [evapotranspiration])"
           << kEnd;
    throw modelobject::kControlFileError;
  }
  clock_ = std::make_unique<model_time_clock>(start_, end_, time_step_, min_to_int_end_);
}

void ModellApplication::create_tracer_settings() {
  // tracer_ini_class fills the tracer count and table.
  require_off("tracer_ini_class", "substance_transport", " number of tracers in ");
  tracer_count_ = 0;
  tracer_table_ = nullptr;
}

void ModellApplication::create_regional_superposition() {
  require_off("RegionalSuperposition", "RegionalSuperposition");
}

void ModellApplication::create_precipitation_correction() {
  // The correction is off in routing-only mode whatever its switch.
  // precicorrclass::set_max_elevation(defaultini::get_max_elevation()).
  if (routing_only_ == 0) require_off("precicorrclass", "precipitation_correction", "do_it fuer ");
}

void ModellApplication::create_radiation_correction() {
  require_off("expokorrklasse", "radiation_correction");
}

void ModellApplication::create_evapotranspiration() {
  // verdunstungsmodellklasse::set_radiation_grid(radiation correction grid).
  require_off("verdunstungsmodellklasse", "evapotranspiration");
}

void ModellApplication::create_snow_model() {
  // schneemodellklasse::set_radiation_grid; the evapotranspiration gets the
  // snow grid and the snow method and is set initialized.
  require_off("schneemodellklasse", "snow_model");
}

void ModellApplication::create_interception_model() {
  require_off("interzeptionsmodellklasse", "interception_model");
  // With the model on: interception method := its method; above 10 it gets
  // the snow model's rain/snow split (get_T0R, get_transzone) and runs
  // before the snow model. Then schneemodellklasse::bind_input_grids(
  // interception first).
  interception_method_ = 0;
  interception_first_ = interception_method_ > 10 ? 1 : 0;
}

void ModellApplication::create_silting_up() {
  // siltingupclass::select_input_grid(interception first).
  require_off("siltingupclass", "SiltingUpModel");
}

void ModellApplication::create_soil_model() {
  // unsatzonmodellklasse with the irrigation table, the river-link lists of
  // the decomposition and the sub-step count; then update_max_pumping and
  // select_input_grid(interception first).
  require_off("unsatzonmodellklasse", "unsatzon_model");
}

void ModellApplication::set_dump_options(int argc, const char* const* argv) {
  dump_ = read_dump_options(*diag_, argc, argv);
  // unsatzonmodellklasse::set_dump_options(the four values).
}

void ModellApplication::link_lake_and_snow_models() {
  // "[lake_model]" for the evapotranspiration and the snow model; the snow
  // model learns the soil model's heat transfer and layered snow and gets
  // the four dump values.
}

void ModellApplication::create_surface_routing() {
  // surfaceroutingclass with the sub-step count; set_dump_options.
  require_off("surfaceroutingclass", "SurfaceRoutingModel");
}

void ModellApplication::create_irrigation() {
  require_off("irrigationclass", "irrigation");
}

void ModellApplication::create_groundwater() {
  // gwflowclass, then set_substep_count(sub-step count).
  require_off("gwflowclass", "groundwater_flow");
}

void ModellApplication::init_module_tracers() {
  // In this order; the interception, silting-up, soil and surface-routing
  // models are set initialized right after theirs.
  struct place {
    teilmodellklasse* module;
    bool initialized_after;
  };
  const place order[] = {{irrigation_.get(), false},       {snow_model_.get(), false},
                         {interception_model_.get(), true}, {silting_up_.get(), true},
                         {groundwater_.get(), false},       {soil_model_.get(), true},
                         {surface_routing_.get(), true}};
  for (const place& p : order) init_tracers_of(p.module, p.initialized_after);
}

void ModellApplication::init_tracers_of(teilmodellklasse* module, bool initialized_after) {
  if (module == nullptr) return;
  int error_code = 0;
  module->init_tracers(error_code, tracer_count_, tracer_table_, registry_.get(),
                       statistics_registry::kCapacity);
  if (error_code != 0) throw error_code;
  if (initialized_after) module->set_initialized(1);
}

void ModellApplication::create_routing() {
  // abflussmodellklasse with the soil model's zone values (the set-up's in
  // routing-only mode), start and end of the run and the soil model's grid
  // read parameter (0 in routing-only mode). On processes other than 0 its
  // switch is 0.
  require_off("abflussmodellklasse", "routing_model");
}

void ModellApplication::wire_runoff_arrays() {
  // Surface routing on: it gets the soil model's baseflow arrays, kelsqd,
  // kelsqi and the storage content; the soil model leaves the runoff
  // concentration to it; the routing gets the surface routing's runoff
  // arrays. Otherwise the routing gets the soil model's.
  // abflussmodellklasse::init_lake_cells(interception first).
  // Routing on: connect_internal_inflows, the irrigation records, the river
  // exchange records for groundwater and routing, the storage content; set
  // initialized.
  if (routing_ && routing_->is_active() > 0) routing_->set_initialized(1);
  // Irrigation, always: river exchange records, runoff arrays, soil tracer
  // grids, the routing's maxirrig, maxirrigFromReservoirs, routing target
  // and abfrel; set initialized.
  if (irrigation_) irrigation_->set_initialized(1);
  // Groundwater, always: the soil model's runoff arrays; set initialized.
  if (groundwater_) groundwater_->set_initialized(1);
  // Snow model on: the soil model's runoff arrays, the storage content; set
  // initialized.
  if (snow_model_ && snow_model_->is_active() > 0) snow_model_->set_initialized(1);
}

void ModellApplication::create_point_output() {
  // The TOPMODEL program has no sub-steps.
  const int substeps = build_variant().topmodel ? 1 : substep_count_;
  int error_code = 0;
  point_output_ = construct<SpecialOutputClass>(context_, substeps, error_code);
  if (error_code != 0) throw error_code;
}

void ModellApplication::create_data_assimilation() {
  // data_assimilation with start and end of the run, the reservoir list,
  // the lake cells per process and the sub-step count.
  require_off("data_assimilation", "data_assimilation");
}

void ModellApplication::prepare_reinfiltration() {
  if (soil_model_ && soil_model_->is_active() > 0) {
    *diag_ << "initializing re-infiltration in-order-processing..." << kEnd;
    // prepareMPIReinfiltration of the soil model.
  }
}

void ModellApplication::build_topmodel_modules() {
  // The soil model: infiltrationsmodellklasse, whose base bodenmodellklasse
  // reads "[soil_model]"; then bodenmodellklasse::select_input_grid(
  // interception first).
  require_off("infiltrationsmodellklasse", "infiltration_model");
  require_off("bodenmodellklasse", "soil_model");
  // Tracers of the snow, interception and soil models.
  init_tracers_of(snow_model_.get(), false);
  init_tracers_of(interception_model_.get(), true);
  init_tracers_of(soil_model_.get(), true);
  // "[lake_model]" for the evapotranspiration and the snow model.
  create_routing();
  // init_lake_cells; routing on: the soil model's runoff arrays,
  // connect_internal_inflows, no river exchange records, the storage
  // content; set initialized. Snow on: runoff arrays and storage content.
  if (routing_ && routing_->is_active() > 0) routing_->set_initialized(1);
  if (snow_model_ && snow_model_->is_active() > 0) snow_model_->set_initialized(1);
  create_point_output();
  create_data_assimilation();
}

// ---------------------------------------------------------------------------
// The time loop

int ModellApplication::run() {
  try {
    // The set-up may have set SIGINT to its default action while it read.
    install_ctrl_c_handler();
    // Floating-point flags raised during the set-up are not the loop's.
    take_floating_point_error();
    return build_variant().topmodel ? run_topmodel() : run_richards();
  } catch (int) {
    *diag_ << "FATAL: Exception in Modellapplication::run() caught!" << kEnd;
    throw;
  }
}

int ModellApplication::run_richards() {
  rank_ = comm::rank();
  if (routing_only_ == 0 && spinup_switch_ > 0) {
    if (prespinup_switch_ > 0) run_prespinup();
    if (repetition_count_ <= 0) {
      end_of_input_ = 1;
      return finished_state();
    }
  }
  int pass = 1;
  for (;;) {
    agree_control_state();
    read_step_time();
    if (routing_only_ == 0 && setup_->is_coupling_active()) exchange_at_step_start();
    act_on_control_state(false);
    run_step();
    read_next_records();
    if (routing_only_ == 0 && setup_->is_coupling_active()) write_coupling_output();
    if (repeat_spinup_pass(pass)) continue;
    if (end_of_input_ != 0) return finished_state();
  }
}

int ModellApplication::finished_state() const {
  return control_state_ == kFinishAfterStep ? kContinue : control_state_;
}

void ModellApplication::agree_control_state() {
  if (take_ctrl_c_request() && control_state_ == kContinue) control_state_ = kFinishAfterStep;
  const std::int32_t agreed = comm::allreduce_max(control_state_);
  if (agreed == kFinishAfterStep && rank_ == 0) {
    *diag_ << "SKIP: \n\nCtrl-C: cancel the model? \n0 = no (continue)\n1 = cancel with next "
              "interval (writing all grids and buffers)\n2 = cancel now without saving buffers!\n"
              "3 = flush buffers and go on\n\nchoose one of the above options: "
           << kEnd;
    control_state_ = read_menu_answer();
  } else {
    control_state_ = kContinue;
  }
  control_state_ = comm::allreduce_max(control_state_);
}

std::optional<int> menu_choice(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  if (!(words >> word) || word.size() != 1 || word[0] < '0' || word[0] > '3') return std::nullopt;
  return word[0] - '0';
}

int ModellApplication::read_menu_answer() {
  std::string line;
  for (;;) {
    // At the end of standard input nobody can answer: the run goes on.
    if (!read_menu_line(line)) return kContinue;
    if (const std::optional<int> choice = menu_choice(line)) return *choice;
    *diag_ << "SKIP: \nplease answer 0, 1, 2 or 3: " << kEnd;
  }
}

bool ModellApplication::read_menu_line(std::string& line) {
  return static_cast<bool>(std::getline(std::cin, line));
}

void ModellApplication::read_step_time() {
  if (routing_only_ != 0) {
    // abflussmodellklasse::get_current_time of the routing's runoff input.
    current_ = time_stamp{-9999, -9999, -9999, -9999, -9999};
    return;
  }
  // meteointerpol::get_current_time of interpolator 1; the stand-in clock
  // while there is none.
  if (clock_) {
    current_ = clock_->current_time();
  } else {
    current_ = time_stamp{-9999, -9999, -9999, -9999, -9999};
  }
}

void ModellApplication::exchange_at_step_start() {
  exchange_mode_ = setup_->get_coupling_mode();
  bool due = false;
  switch (exchange_mode_) {
    case 'I': due = true; break;
    case 'H': due = current_.hour != last_exchange_hour_; break;
    case 'D': due = current_.day != last_exchange_day_; break;
    case 'M': due = current_.month != last_exchange_month_; break;
    case 'Y': due = current_.year != last_exchange_year_; break;
    default: break;
  }
  if (!due) return;
  if (rank_ == 0) WaitForFile(setup_->get_sync_file_name(), setup_->get_wait_interval());
  comm::barrier();
  control_state_ = comm::allreduce_max(control_state_);
  last_exchange_hour_ = current_.hour;
  last_exchange_day_ = current_.day;
  last_exchange_month_ = current_.month;
  last_exchange_year_ = current_.year;
  setup_->read_external_grids(current_.year, current_.month, current_.day, current_.hour);
  if (setup_->has_external_gw_table()) {
    // unsatzonmodellklasse::set_external_gw_table().
  }
}

void ModellApplication::act_on_control_state(bool prespinup) {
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

void ModellApplication::finish_after_this_step(bool prespinup) {
  // meteointerpol::end_at_current_time on every interpolator and the time
  // read again from interpolator 1; here the stand-in clock.
  if (clock_) {
    clock_->end_at_current_time();
    current_ = clock_->current_time();
  }
  const time_stamp& t = current_;
  const bool topmodel = build_variant().topmodel;
  std::vector<modelobject*> order = {radiation_correction_.get(), regional_superposition_.get(),
                                     evapotranspiration_.get(),   snow_model_.get(),
                                     interception_model_.get(),   silting_up_.get(),
                                     irrigation_.get(),           soil_model_.get(),
                                     surface_routing_.get(),      groundwater_.get(),
                                     routing_.get(),              setup_.get(),
                                     point_output_.get()};
  if (!prespinup && !topmodel) order.push_back(data_assimilation_.get());
  for (modelobject* m : order) {
    if (m != nullptr) m->set_end_time(t.year, t.month, t.day, t.hour, t.minute);
  }
  control_state_ = kFinishing;
  install_ctrl_c_handler();
}

void ModellApplication::flush_all_buffers(bool prespinup) {
  // flush_buffers of every interpolator, then of the regional
  // superposition, evapotranspiration, snow, interception, silting-up,
  // irrigation, soil, surface-routing, groundwater and routing models.
  if (build_variant().topmodel) {
    if (point_output_) point_output_->flush_buffers();
    if (setup_) setup_->flush_buffers();
  } else {
    if (setup_) setup_->flush_buffers();
    if (point_output_) point_output_->flush_buffers();
    // Not in the pre-spin-up: data_assimilation::flush_buffers.
    (void)prespinup;
  }
  control_state_ = kContinue;
  install_ctrl_c_handler();
}

void ModellApplication::stop_now() {
  *diag_ << "WARNING: program manually killed by pressing Ctrl-C and selecting 2!" << kEnd;
  end_process(kStopExitCode);
}

void ModellApplication::end_process(int code) {
  // The process ends here and its owner never deletes the stream, so it is
  // closed (and its XML file completed) now. Every process has agreed on the
  // state; process 0 closes its file before any process aborts the run.
  delete diag_;
  diag_ = nullptr;
  std::fflush(nullptr);
  comm::barrier();
  comm::abort(code);
}

void ModellApplication::run_step() {
  const time_stamp t = current_;
  // Meteorological input: fit_regression(0) for interpolation methods 10
  // and 11; precicorrclass::correct_station_values while the regional
  // superposition is off; meteointerpol::interpolate on every interpolator;
  // RegionalSuperposition::interpolate; precicorrclass::correct_precipitation
  // while the superposition is on or the grid-correction flag is set.
  if (routing_only_ == 0) {
    const int step_length = evapotranspiration_ && evapotranspiration_->is_active() != 0
                                ? evapotranspiration_->get_step_minutes()
                                : 1440;
    setup_->refresh_periodic_grids(t.minute, t.hour, t.day, t.month, t.year);
    // defaultini::update_landuse_parameters(step time, step length).
    (void)step_length;
  }
  // data_assimilation::run_timestep.
  // meteointerpol::write_results on every interpolator;
  // RegionalSuperposition::write_results.
  // expokorrklasse::run_timestep; verdunstungsmodellklasse::
  // compute_potential_et; irrigationclass::run_timestep;
  // verdunstungsmodellklasse::compute_snow_evaporation.
  // Interception first: interception, then snow; otherwise snow, then
  // interception.
  // siltingupclass::run_timestep.
  // run_before_substeps of the soil model, surface routing,
  // evapotranspiration and groundwater, in this order.
  const int substeps = soil_model_ ? soil_model_->get_substep_count() : substep_count_;
  for (int i = 1; i <= substeps; ++i) {
    // run_substep of the soil model, surface routing, evapotranspiration
    // and groundwater, in this order.
    if (point_output_) point_output_->collect_values(t.minute, t.hour, t.day, t.month, t.year, 1, i);
    check_floating_point_error();
  }
  // schneemodellklasse::update_glaciers; unsatzonmodellklasse::
  // update_max_pumping.
  // run_after_substeps of the soil model, surface routing,
  // evapotranspiration and groundwater, in this order.
  // abflussmodellklasse::run_timestep.
  if (routing_only_ == 0) {
    setup_->write_standard_grids(t.minute, t.hour, t.day, t.month, t.year);
    setup_->write_variable_grids(t.minute, t.hour, t.day, t.month, t.year);
    setup_->reset_grid_statistics();
    setup_->accumulate_grid_statistics();
    setup_->write_grid_statistics(t.minute, t.hour, t.day, t.month, t.year);
  }
  if (point_output_) point_output_->collect_values(t.minute, t.hour, t.day, t.month, t.year, 0, 0);
  check_floating_point_error();
}

void ModellApplication::check_floating_point_error() {
  if (!take_floating_point_error()) return;
  // As the SIGFPE handler: nothing while the soil model still holds an
  // unreported error.
  if (soil_model_ && soil_model_->get_fpe_flag() != teilmodellklasse::kFpeClear) return;
  for (teilmodellklasse* m :
       {radiation_correction_.get(), evapotranspiration_.get(), snow_model_.get(),
        interception_model_.get(), soil_model_.get(), irrigation_.get(), groundwater_.get(),
        routing_.get()}) {
    if (m != nullptr) m->raise_fpe_flag();
  }
  if (!fpe_reported_) {
    fpe_reported_ = true;
    std::fputs("floating point error\n", stdout);
    std::fflush(stdout);
  }
}

void ModellApplication::read_next_records() {
  if (routing_only_ != 0) {
    // abflussmodellklasse::at_end_of_data, then read_next_record: without
    // the routing there is no runoff input to route.
    end_of_input_ = 1;
    return;
  }
  // meteointerpol::read_next_record on every interpolator; the input ends
  // unless one of them still has data.
  read_next_clock_record();
}

void ModellApplication::read_next_clock_record() {
  if (clock_) {
    clock_->read_next_record();
    end_of_input_ = clock_->at_end_of_data() != 0 ? 1 : 0;
  } else {
    end_of_input_ = 1;
  }
}

void ModellApplication::rewind_clock() {
  if (clock_) {
    clock_->rewind_input();
    clock_->read_next_record();
  }
}

void ModellApplication::write_coupling_output() {
  // The time of the record just read.
  if (clock_) current_ = clock_->current_time();
  exchange_mode_ = setup_->get_coupling_mode();
  const bool end = end_of_input_ != 0;
  const bool hour_changed = current_.hour != last_exchange_hour_;
  const bool day_changed = current_.day != last_exchange_day_;
  const bool month_changed = current_.month != last_exchange_month_;
  const bool year_changed = current_.year != last_exchange_year_;
  bool due = end;
  switch (exchange_mode_) {
    case 'I': due = true; break;
    case 'H': due = due || hour_changed; break;
    case 'D': due = due || day_changed; break;
    case 'M': due = due || month_changed; break;
    case 'Y': due = due || year_changed; break;
    default: break;
  }
  if (!due) {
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

bool ModellApplication::repeat_spinup_pass(int& pass) {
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
  // meteointerpol::rewind_input, then read_next_record, on every
  // interpolator in order.
  rewind_clock();
  return true;
}

void ModellApplication::run_prespinup() {
  // Interpolator 1 must interpolate "temperature".
  if (interpolators_.size() < 2 || !interpolators_[1] || meteo_names_.size() < 2 ||
      meteo_names_[1] != "temperature") {
    *diag_ << "FATAL: temperature interpolation not found. This is required for pre-SpinUp! "
              "(no regions should be used for pre-SpinUp)"
           << kEnd;
    throw kPrespinupError;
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
    // meteointerpol::interpolate and write_results of the temperature
    // interpolator; unsatzonmodellklasse::prespinup_step(step time).
    // meteointerpol::read_next_record and at_end_of_data.
    read_next_clock_record();
  }
  *diag_ << "INFO: pre-SpinUp reached end of defined time range. Soil-temperatures are going to "
            "be set now."
         << kEnd;
  // unsatzonmodellklasse::prespinup_finish.
  end_of_input_ = 0;
  // rewind_input and read_next_record of the temperature interpolator only.
  rewind_clock();
}

// ---------------------------------------------------------------------------
// The TOPMODEL program's loop

int ModellApplication::run_topmodel() {
  rank_ = 0;
  for (;;) {
    if (take_ctrl_c_request() && control_state_ == kContinue) control_state_ = kFinishAfterStep;
    if (control_state_ == kFinishAfterStep) {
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
          throw kStopExitCode;
        case kFlushAndGoOn:
          flush_all_buffers(false);
          break;
        default:
          control_state_ = kContinue;
          break;
      }
    }
    read_step_time();
    run_topmodel_step();
    read_next_records();
    if (end_of_input_ != 0) return finished_state();
  }
}

void ModellApplication::run_topmodel_step() {
  const time_stamp t = current_;
  // Meteorological input as in the Richards programs.
  setup_->refresh_periodic_grids(t.minute, t.hour, t.day, t.month, t.year);
  // defaultini::compute_landuse_parameters(step time, step length, four
  // arrays of the soil model).
  // data_assimilation::run_timestep; the interpolators' and the regional
  // superposition's write_results; expokorrklasse::run_timestep;
  // verdunstungsmodellklasse::compute_potential_et and
  // compute_snow_evaporation; interception first: interception, snow,
  // update_glaciers, otherwise snow, update_glaciers, interception;
  // infiltrationsmodellklasse::run_timestep;
  // verdunstungsmodellklasse::compute_real_et;
  // abflussmodellklasse::run_timestep.
  setup_->write_standard_grids(t.minute, t.hour, t.day, t.month, t.year);
  setup_->write_variable_grids(t.minute, t.hour, t.day, t.month, t.year);
  setup_->reset_grid_statistics();
  setup_->accumulate_grid_statistics();
  setup_->write_grid_statistics(t.minute, t.hour, t.day, t.month, t.year);
  if (point_output_) point_output_->collect_values(t.minute, t.hour, t.day, t.month, t.year, 0, 0);
}

// ---------------------------------------------------------------------------
// Coupling files

int ModellApplication::WaitForFile(const std::string& file_name, std::int64_t wait_interval_ms) {
  // The wait logs its own fatal entry when the user cancels it.
  const std::int64_t limit = std::numeric_limits<int>::max();
  const int interval =
      static_cast<int>(wait_interval_ms < 0 ? 0 : std::min(wait_interval_ms, limit));
  control_state_ = wait_for_sync_file(*diag_, file_name, interval, control_state_);
  return 1;
}

void ModellApplication::write_sync_file(const std::string& file_name, const std::string& text) {
  ::write_sync_file(*diag_, file_name, text);
}

void ModellApplication::wait_ticks(std::int64_t ticks) {
  const std::clock_t start = std::clock();
  while (static_cast<std::int64_t>(std::clock() - start) < ticks) {
  }
}

// ---------------------------------------------------------------------------
// End of the run

std::vector<teilmodellklasse*> ModellApplication::existing_submodels() const {
  std::vector<teilmodellklasse*> modules;
  for (teilmodellklasse* m :
       {regional_superposition_.get(), radiation_correction_.get(), evapotranspiration_.get(),
        snow_model_.get(), interception_model_.get(), silting_up_.get(), soil_model_.get(),
        surface_routing_.get(), irrigation_.get(), groundwater_.get(), routing_.get(),
        static_cast<teilmodellklasse*>(point_output_.get()), data_assimilation_.get()}) {
    if (m != nullptr) modules.push_back(m);
  }
  return modules;
}

void ModellApplication::set_all_uninitialized() {
  for (auto& m : interpolators_) {
    if (m) m->set_initialized(0);
  }
  if (tracer_settings_) tracer_settings_->set_initialized(0);
  if (precipitation_correction_) precipitation_correction_->set_initialized(0);
  for (teilmodellklasse* m : existing_submodels()) m->set_initialized(0);
  if (setup_) setup_->set_initialized(0);
}

void ModellApplication::ClearMemory() {
  try {
    if (build_variant().topmodel) {
      clear_memory_topmodel();
    } else {
      clear_memory_richards();
    }
  } catch (int) {
    if (diag_ != nullptr) {
      *diag_ << "FATAL: Exception in Modellapplication::ClearMemory() caught!" << kEnd;
    }
    throw;
  }
}

void ModellApplication::release_interpolators() {
  for (std::size_t k = interpolators_.size(); k-- > 1;) {
    if (interpolators_[k]) interpolators_[k]->release();
  }
  meteo_names_.clear();
}

void ModellApplication::delete_modules() {
  // Modules a program does not build are null here.
  for (std::size_t k = interpolators_.size(); k-- > 1;) interpolators_[k].reset();
  interpolators_.clear();
  tracer_settings_.reset();
  routing_.reset();
  groundwater_.reset();
  irrigation_.reset();
  silting_up_.reset();
  surface_routing_.reset();
  soil_model_.reset();
  interception_model_.reset();
  snow_model_.reset();
  evapotranspiration_.reset();
  radiation_correction_.reset();
  regional_superposition_.reset();
  precipitation_correction_.reset();
  point_output_.reset();
  data_assimilation_.reset();
  switch_reader_.reset();
  setup_.reset();
  registry_.reset();
  hru_list_.reset();
  clock_.reset();
  // The pool goes last: the objects above borrowed its entries.
  grid_pool_.reset();
  init_complete_ = 0;
}

void ModellApplication::clear_memory_richards() {
  // After a set-up that did not complete nothing is flushed (half-built
  // modules would write from incomplete state) and no success is reported.
  if (init_complete_ != 0) {
    *diag_ << "reached end of simulation sucessfully" << kEnd;
    // flush_buffers of every interpolator, then of the regional
    // superposition, evapotranspiration, snow, interception, irrigation,
    // silting-up, soil, surface-routing, groundwater and routing models.
    if (point_output_) point_output_->flush_buffers();
    // data_assimilation::flush_buffers.
    if (setup_) setup_->flush_buffers();
  } else {
    set_all_uninitialized();
  }

  release_interpolators();

  for (teilmodellklasse* m : {snow_model_.get(), interception_model_.get(), silting_up_.get(),
                              irrigation_.get(), groundwater_.get(),
                              regional_superposition_.get(), data_assimilation_.get()}) {
    if (m != nullptr) m->release_tracers();
  }

  // The storage content file: the routing creates it, the soil model and
  // the surface routing append their sections when an earlier module began
  // it (release_with_storage(begun)).
  int begun = routing_ && routing_->is_active() != 0 ? 1 : 0;
  if (routing_) routing_->release();
  if (soil_model_) {
    soil_model_->release();
    if (soil_model_->is_active() != 0) begun = 1;
  }
  if (silting_up_) silting_up_->release();
  if (surface_routing_) surface_routing_->release();
  (void)begun;

  for (modelobject* m :
       {static_cast<modelobject*>(interception_model_.get()), static_cast<modelobject*>(irrigation_.get()),
        static_cast<modelobject*>(snow_model_.get()), static_cast<modelobject*>(evapotranspiration_.get()),
        static_cast<modelobject*>(radiation_correction_.get()),
        static_cast<modelobject*>(regional_superposition_.get()), precipitation_correction_.get(),
        static_cast<modelobject*>(groundwater_.get()), tracer_settings_.get(),
        static_cast<modelobject*>(point_output_.get()),
        static_cast<modelobject*>(data_assimilation_.get()), static_cast<modelobject*>(setup_.get())}) {
    if (m != nullptr) m->release();
  }
  *diag_ << "o.k.\n" << kEnd;

  *diag_ << "deleting modules..." << kEnd;
  delete_modules();
}

void ModellApplication::clear_memory_topmodel() {
  const bool complete = init_complete_ != 0;
  if (complete) *diag_ << "end of simulation reached successfully!" << kEnd;
  *diag_ << "free memory ..." << kEnd;
  if (complete) {
    // flush_buffers of the interpolators, evapotranspiration, snow,
    // interception, soil, routing and regional superposition.
    if (point_output_) point_output_->flush_buffers();
    // data_assimilation::flush_buffers.
    if (setup_) setup_->flush_buffers();
  } else {
    set_all_uninitialized();
  }
  release_interpolators();
  *diag_ << "meteointerpolators are freed..." << kEnd;
  for (teilmodellklasse* m : {snow_model_.get(), interception_model_.get(), soil_model_.get()}) {
    if (m != nullptr) m->release_tracers();
  }
  for (modelobject* m :
       {static_cast<modelobject*>(routing_.get()), static_cast<modelobject*>(soil_model_.get()),
        static_cast<modelobject*>(interception_model_.get()), static_cast<modelobject*>(snow_model_.get()),
        static_cast<modelobject*>(evapotranspiration_.get()),
        static_cast<modelobject*>(radiation_correction_.get()),
        static_cast<modelobject*>(regional_superposition_.get()), precipitation_correction_.get(),
        tracer_settings_.get(), static_cast<modelobject*>(point_output_.get()),
        static_cast<modelobject*>(data_assimilation_.get()), static_cast<modelobject*>(setup_.get())}) {
    if (m != nullptr) m->release();
  }
  *diag_ << "o.k." << kEnd;
  *diag_ << "now removing modules..." << kEnd;
  delete_modules();
  *diag_ << "o.k.\n\nthe end." << kEnd;
}
