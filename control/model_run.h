// The driver of one run, that is of one control file: `init` builds the run
// (the shared grid pool and statistics registry, the staged set-up and every
// module in a fixed order, wired to each other), `run` drives it through
// time, `ClearMemory` ends it.
//
// Module places. Every module has a slot (control/run_sequence.h) and the
// driver walks the orders of its program variant there: creation, tracer
// set-up, step, end time, floating-point flag, flush, release and delete.
// `make_module` is the one place that constructs a module. Until the
// meteorological interpolation reads station records, the step times come from
// `model_time_clock` (framework/model_time_clock.h), which steps through
// "[model_time]".
//
// Control state (control_state()): 0 continue, 1 finish after this step
// (Ctrl-C, menu answer 1, "Command=Finish"), 2 stop at once (menu answer 2,
// "StopWithoutSaving"), 3 flush every buffer and go on, 99 finishing (the
// inputs are cut, the run ends after this step). The Ctrl-C handler only
// records a request (framework/signals.h); the loop turns it into state 1 at
// the top of a step, agrees the state over all processes (maximum) and
// shows the menu on process 0. When nobody can answer the menu (standard
// input is not a terminal; in the MPI programs, where the launcher always
// hands process 0 a pipe, not a pipe either) or a SIGTERM arrived at any
// process, the run
// ends as after answer 1 without asking: the step completes, tables and end
// state are written, and `run` returns 99.
//
// A set-up that fails on a control file of the other soil model (the
// TOPMODEL program's "[soil_model]" without "[unsatzon_model]", or the
// reverse; control/control_sections.h) ends with the failure's own code and
// message and, after it, an entry that names the programs for that file.
//
// Station gaps: a gap in the first interpolator's rows is named (WARNING)
// only when every interpolator's record after it has the same date; else
// the dates part and the step ends the run (52). The pre-spin-up, which
// reads the temperature rows alone, names none: the run names them.
//
// Pre-spin-up: the soil-temperature pre-spin-up runs before the spin-up
// passes, unless a warm start's state already holds soil temperatures: the
// run then keeps those it read (the run that wrote them carried them on from
// its own start) and says so in an INFO entry.
//
// A fatal error in the time loop: before the error is thrown on, every
// statistics and discharge table appends the rows of the steps completed
// before it (the state files are not written: the state may be
// half-updated).
//
// The end state (framework/storage_content_file.h): an output folder that
// takes no new file, where the soil model writes its storage content file,
// ends the set-up after its stage 0 (64), before anything is written. When
// the last step begins, the note that the end state is being written takes
// the storage content file's place on every process; a note that cannot
// ends the run there (64), before any end grid. At the end every process
// but 0 gives its finished storage file its name first, process 0 last.
// A set-up that fails on a grid or stack (21, 22, 24) of a state folder
// whose storage content file holds a failed run's note ends with 71 and
// the note's words: a run stopped while it wrote its end state may have
// cut that grid.
//
// Exit codes: `run` returns 0, or 99 when the run was finished early from
// the menu or by "Command=Finish" (also during a spin-up pass, which is
// then not repeated). State 2 ends every process with 98 after the warning
// entry, without writing buffers.
//
// Errors: every int thrown inside init, run and ClearMemory is logged once
// ("FATAL: exceptions in ModellApplication::init() caught!", ...) and thrown
// on; a constructor failing with another exception ends init with 103. A
// library exception in run or ClearMemory (an allocation failure, on the
// driver's thread or carried out of a parallel region) is logged with its
// text and ends them with 103, after the rows of the completed steps.
// Own codes: 1 pool not allocated, 12 no free pool index, 17 a module that
// is switched on but not in the program, or no known model time step, 28 the
// control file not opened, 1035 pre-spin-up without a temperature
// interpolator, 1061 an unreadable maximum number of dump files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "control/run_sequence.h"
#include "framework/hru_list.h"
#include "framework/memory_handling.h"
#include "framework/model_time_clock.h"
#include "framework/module_context.h"
#include "routing/routing_model.h"

class DiagStream;
class model_setup;
class meteo_interpolator;
class grid_pool_table;
class modelobject;
class submodel;
class SpecialOutputClass;
class reservoir;
class richards_soil_model;
class topmodel_soil;
class surface_routing_model;
class evapotranspiration_model;
class interception_model;
class snow_model;
struct statistics_registry;
struct TracerInfo;

// The dump options of the command line, for the soil, snow and
// surface-routing models.
struct dump_options {
  int dump_mode = 0;
  int close_after_dump = 0;
  int repair_after_dump = 0;
  std::int64_t max_dump_files = 0;
};

// Reads the dump options from arguments 1..argc-1: "-dumpmode" (with an
// optional ":" and a signed decimal maximum), else "-closeAfterDump", else
// "-repairAfterDump", each found anywhere in an argument. A later maximum
// replaces an earlier one. An unreadable maximum writes the FATAL entry and
// throws 1061.
dump_options read_dump_options(DiagStream& diag, int argc, const char* const* argv);

// The Ctrl-C menu's choice in an answer line: its first word when that is
// one of 0, 1, 2 and 3, else none.
std::optional<int> menu_choice(const std::string& line);

class model_run : public memory_handling {
 public:
  // Control state values.
  static constexpr std::int32_t kContinue = 0;
  static constexpr std::int32_t kFinishAfterStep = 1;
  static constexpr std::int32_t kStopNow = 2;
  static constexpr std::int32_t kFlushAndGoOn = 3;
  static constexpr std::int32_t kFinishing = 99;


  model_run();
  ~model_run() override;
  model_run(const model_run&) = delete;
  model_run& operator=(const model_run&) = delete;

  // Builds the run from the control file at argv[index]. Throws an int code.
  void init(DiagStream* diag, int argc, const char* const* argv, int index);
  // Runs the time loop; returns the run's exit code (0 or 99).
  virtual int run();
  // Ends the run: flushes (after a complete set-up) and releases every
  // module, then deletes them.
  virtual void ClearMemory();
  // Returns when the processor clock has advanced by ticks (busy wait).
  virtual void wait_ticks(std::int64_t ticks);
  // Process 0 of a coupled run: waits for the partner's synchronisation file
  // and takes the control state from its command. Returns 1; 0 when a
  // SIGTERM ended the wait before the file appeared.
  virtual int WaitForFile(const std::string& file_name, std::int64_t wait_interval_ms);
  // The temperature pre-spin-up before the first spin-up pass.
  void run_prespinup();
  // Process 0 of a coupled run: publishes a semaphore file.
  void write_sync_file(const std::string& file_name, const std::string& text);

  std::int32_t control_state() const { return control_state_; }
  void set_control_state(std::int32_t state) { control_state_ = state; }
  const std::string& control_file() const { return control_file_; }
  // The preprocessed copy of the control file that the modules read.
  const std::string& internal_control_file() const { return internal_control_file_; }
  bool init_complete() const { return init_complete_ != 0; }
  bool routing_only() const { return routing_only_ != 0; }
  const dump_options& get_dump_options() const { return dump_; }
  int get_substep_count() const { return substep_count_; }
  int get_spinup_switch() const { return spinup_switch_; }
  int get_repetition_count() const { return repetition_count_; }
  int get_interception_method() const { return interception_method_; }
  bool get_interception_first() const { return interception_first_ != 0; }
  const time_stamp& current_time() const { return current_; }
  int end_of_input() const { return end_of_input_; }

 protected:
  // --- Building the run ---
  void build(int argc, const char* const* argv, int index);
  // After a failed set-up: a FATAL entry saying that the control file is
  // one of the other soil model and which programs run it (nothing for a
  // file of this program's kind).
  void explain_other_soil_model();
  // After the set-up's stage 0: an output folder that takes no new file
  // ends the run (64) when the soil model writes its storage content file
  // there, before anything is written.
  void refuse_storage_folder();
  // The note's words when a set-up ended with code on a grid or stack of a
  // state folder whose storage content file (this process's) holds a
  // failed run's note; empty otherwise. Such a set-up ends with
  // err::kStorageNoted.
  std::string noted_start_state(int code) const;
  void create_setup();
  // One step of the variant's creation order.
  void build_one(const build_step& step, int argc, const char* const* argv);
  // The factory: constructs the slot's module with its own wiring. A slot
  // whose class the program lacks stays empty (FATAL 17 when switched on).
  std::unique_ptr<modelobject> make_module(module_slot slot);
  void create_interpolators();
  // The meteorological forcing beside the interpolators
  // (control/model_run_meteo.cpp).
  std::unique_ptr<modelobject> make_regional_superposition();
  std::unique_ptr<modelobject> make_precipitation_correction();
  void run_meteorological_input(const time_stamp& t);
  void write_superposition_results();
  void flush_superposition();
  std::unique_ptr<modelobject> create_interception_model();
  std::unique_ptr<modelobject> make_point_output();
  // The Richards soil model and its calls right after construction.
  std::unique_ptr<modelobject> make_soil_model();
  // The TOPMODEL soil model (infiltration_model) and its first call.
  std::unique_ptr<modelobject> make_topmodel_soil();
  void set_dump_options(int argc, const char* const* argv);
  void init_module_tracers();
  void wire_runoff_arrays();
  void wire_irrigation();
  void wire_groundwater();
  void prepare_reinfiltration();
  // Channel routing: construction, wiring, and its total-runoff input in
  // routing-only mode (time and end of input agreed by all processes).
  std::unique_ptr<modelobject> make_routing();
  void wire_routing();
  time_stamp routing_input_time();
  int read_next_routing_input();
  // A module's tracers (a thrown error code when that fails); the module is
  // set initialized after them when initialized_after is set. Null: nothing.
  void init_tracers_of(submodel* module, bool initialized_after);

  // --- Module slots ---
  // The object in a slot (the set-up object in module_slot::setup); null
  // when the run has none there.
  modelobject* object(module_slot slot) const;
  // The same as a submodel (null for the slots that hold no submodel).
  submodel* submodel_of(module_slot slot) const;
  std::unique_ptr<modelobject>& module(module_slot slot) {
    return modules_[static_cast<std::size_t>(slot)];
  }
  SpecialOutputClass* point_output() const;
  richards_soil_model* soil_model() const;
  topmodel_soil* topmodel_soil_module() const;
  evapotranspiration_model* evapotranspiration() const;
  interception_model* interception() const;
  snow_model* snow_module() const;
  surface_routing_model* surface_routing() const;  // null when off
  void run_snow_and_interception(const time_stamp& t);
  // Step length (minutes) of the land-use update.
  int landuse_step() const;
  // flush_buffers of the objects of a flush order.
  void flush_modules(std::span<const module_slot> order, bool prespinup);
  const run_sequence& sequence() const { return *sequence_; }

  // --- The time loop ---
  // Names this process's storage content file as the end state that a
  // fatal error from now on replaces by a note of the error (the file this
  // run read its start state from only once the end state is begun).
  void expect_end_state();
  // Before each step: the last one begins the end state.
  void note_last_step();
  // The end state begins: the notes take the storage content files' places
  // on every process; a note that cannot ends the run (64) before any end
  // grid is written.
  void begin_end_state();
  // After a failure: every table and point file writes the rows of the
  // steps completed before it.
  void write_completed_steps();
  // After a fatal error that another process raised: the entry naming that
  // process and its code (nothing when this process raised it).
  void note_failed_process();
  // An exception that is not an error code, caught in `where` (run or
  // ClearMemory): its fatal entry with the exception's text, the rows of the
  // completed steps; throws kOtherException.
  [[noreturn]] void end_on_exception(const char* where, const char* what);
  int run_richards();
  int run_topmodel();
  // Step 1: the control state agreed over all processes; the Ctrl-C menu.
  void agree_control_state();
  // Step 2: the time of the step from the input.
  void read_step_time();
  // Step 3: waits for the partner and reads its grids when an exchange is due.
  // False when a SIGTERM ended the wait for the partner (the run ends).
  bool exchange_at_step_start();
  // True when an exchange with the partner is due by the coupling mode: every
  // step, or when the hour, day, month or year of the step differs from the
  // last exchange's.
  bool exchange_period_changed() const;
  // Step 4 (and the pre-spin-up): acts on the control state.
  void act_on_control_state(bool prespinup);
  // Steps 5 to 18: every module's part of the step, in the order of the
  // variant's step list.
  virtual void run_step();
  // The TOPMODEL program's step.
  virtual void run_topmodel_step();
  void run_step_parts();
  void run_step_part(step_part part, const time_stamp& t);
  void run_substeps(const time_stamp& t);
  // Step 19: the next record and the end of the input.
  void read_next_records();
  // The stand-in clock's next record; the input ends at its end of data
  // (at once without a clock).
  // first_only: the first interpolator alone (the pre-spin-up).
  void read_next_clock_record(bool first_only = false);
  // Whether interpolators 1..last hold records of the same step time.
  bool records_agree(std::size_t last) const;
  // The stand-in clock back at the start of its input, its first record read.
  void rewind_clock(bool first_only = false);
  // Step 20: coupling output and the partner's semaphore file.
  void write_coupling_output();
  // Step 21: true when a spin-up pass begins again.
  bool repeat_spinup_pass(int& pass);
  // The value the loop returns: a pending request to finish that was never
  // acted on counts as a normal end.
  int finished_state() const;
  // A WARNING when the meteorological data ended before [model_time]'s end.
  void warn_about_early_end();

  // Control state 1: cut the inputs at the current time and hand every
  // module that time as the end of the run; the state becomes finishing
  // and the Ctrl-C handler is installed again.
  void finish_after_this_step(bool prespinup);
  // Control state 3: every buffer is written; the run goes on and the Ctrl-C
  // handler is installed again.
  void flush_all_buffers(bool prespinup);
  // Control state 2 in the Richards programs: warning, the diagnostics
  // stream closed, every process ended with 98.
  void stop_now();
  // Ends the process (every process of an MPI run) with code.
  [[noreturn]] virtual void end_process(int code);
  // The menu answer from standard input: a line whose first word is one of
  // 0, 1, 2 and 3. Any other line (empty, a letter, another number) asks
  // again; the end of the input (or a SIGTERM while waiting for it) answers
  // 1, finish after the step.
  int read_menu_answer();
  // One line of the answer; false at the end of the input and when a
  // SIGTERM arrives while waiting for it.
  virtual bool read_menu_line(std::string& line);
  // True when someone can answer the menu (standard input is a terminal).
  virtual bool menu_can_be_answered() const;
  // The time of the step about to run, for messages.
  std::string current_time_text() const;
  // After a step or sub-step: a floating-point error sets the modules' flag.
  void check_floating_point_error();

  // --- End of run ---
  void clear_memory_richards();
  void clear_memory_topmodel();
  // Flushes (after a complete set-up) and releases every module in the
  // variant's orders.
  void flush_and_release(bool complete);
  // Releases the interpolators (the last first) and forgets their names.
  void release_interpolators();
  // Deletes every module and shared table, the grid pool last.
  void delete_modules();
  void set_all_uninitialized();

  // --- Fields ---
  int init_complete_ = 0;
  DiagStream* diag_ = nullptr;
  std::int64_t last_exchange_hour_ = -1;
  std::int64_t last_exchange_day_ = -1;
  std::int64_t last_exchange_month_ = -1;
  std::int64_t last_exchange_year_ = -1;
  int routing_only_ = 0;
  std::int32_t control_state_ = kContinue;
  std::vector<std::string> meteo_names_;  // [1..meteo_count]
  int report_interval_ = 0;
  int no_station_warning_ = 0;
  double min_to_int_end_ = 0;
  int time_step_ = 0;
  int meteo_count_ = 0;
  int end_of_input_ = 0;
  int interception_method_ = 0;
  int interception_first_ = 0;
  std::string control_file_;
  std::string internal_control_file_;
  time_stamp current_;
  time_stamp start_;
  time_stamp end_;
  int substep_count_ = 1;
  int tracer_count_ = 0;
  const TracerInfo* tracer_table_ = nullptr;
  int spinup_switch_ = 0;
  int prespinup_switch_ = 0;
  int repetition_count_ = 0;
  dump_options dump_;
  int rank_ = 0;
  bool fpe_reported_ = false;

  // The settings every module is built with (from the set-up).
  ModuleContext context_;

  // Shared tables of the run. The pool is declared first so that it is
  // freed after everything that borrows from it.
  std::unique_ptr<grid_pool_table> grid_pool_;
  std::unique_ptr<statistics_registry> registry_;
  std::unique_ptr<HruList> hru_list_;

  // --- The objects of the run ---
  const run_sequence* sequence_ = &richards_sequence();
  std::unique_ptr<model_setup> setup_;
  // The stand-in for the meteorological input records (see above).
  std::unique_ptr<model_time_clock> clock_;
  // meteo_interpolator, one per meteorological variable, [1..n]; [0] unused.
  std::vector<std::unique_ptr<meteo_interpolator>> interpolators_;
  // The modules by slot; the set-up object's slot stays empty here.
  std::array<std::unique_ptr<modelobject>, kModuleSlotCount> modules_;
  // The soil model's subbasin table as handed to the routing (a copy that
  // lives as long as the run).
  std::vector<zone_stat_record> routing_zone_records_;
  std::vector<int> routing_zone_ranks_;
  routing_subbasins routing_subbasins_;
  // The routing's reservoirs and its lake cells per process, for the data
  // assimilation (none while the routing is off).
  std::vector<reservoir*> reservoir_list_;
  const std::vector<std::int64_t>* lake_cells_per_process_ = nullptr;
};
