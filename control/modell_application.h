// The driver of one run, that is of one control file: `init` builds the run
// (the shared grid pool and statistics registry, the staged set-up and every
// module in a fixed order, wired to each other), `run` drives it through
// time, `ClearMemory` ends it.
//
// Module places. Every module has one owned pointer below, in the order in
// which `init` creates it, one construction function in that order
// (create_...), and its calls at their places in the step (run_step) and at
// the end of the run (ClearMemory). A module whose class is not part of the
// program yet keeps a null pointer; when the control file switches it on,
// `init` ends the run with a FATAL entry that names the module and its
// section (control-file error 17). Until the meteorological interpolation
// reads station records, the step times come from `model_time_clock`
// (control/model_time_clock.h), which steps through "[model_time]".
//
// Control state (control_state()): 0 continue, 1 finish after this step
// (Ctrl-C, menu answer 1, "Command=Finish"), 2 stop at once (menu answer 2,
// "StopWithoutSaving"), 3 flush every buffer and go on, 99 finishing (the
// inputs are cut, the run ends after this step). The Ctrl-C handler only
// records a request (control/signals.h); the loop turns it into state 1 at
// the top of a step, agrees the state over all processes (maximum) and
// shows the menu on process 0.
//
// Exit codes: `run` returns 0, or 99 when the run was finished early from
// the menu or by "Command=Finish" (also during a spin-up pass, which is
// then not repeated). State 2 ends every process with 98 after the warning
// entry, without writing buffers.
//
// Errors: every int thrown inside init, run and ClearMemory is logged once
// ("FATAL: exceptions in ModellApplication::init() caught!", ...) and thrown
// on; a constructor failing with another exception ends init with 103.
// Own codes: 1 pool not allocated, 12 no free pool index, 17 a module that
// is switched on but not in the program, or no known model time step, 28 the
// control file not opened, 1035 pre-spin-up without a temperature
// interpolator, 1061 an unreadable maximum number of dump files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/model_time_clock.h"
#include "framework/hru_list.h"
#include "framework/memory_handling.h"
#include "framework/module_context.h"

class DiagStream;
class defaultini;
class grid_pool_table;
class modelobject;
class teilmodellklasse;
class SpecialOutputClass;
class module_switch_reader;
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

class ModellApplication : public memory_handling {
 public:
  // Control state values.
  static constexpr std::int32_t kContinue = 0;
  static constexpr std::int32_t kFinishAfterStep = 1;
  static constexpr std::int32_t kStopNow = 2;
  static constexpr std::int32_t kFlushAndGoOn = 3;
  static constexpr std::int32_t kFinishing = 99;
  static constexpr int kStopExitCode = 98;

  static constexpr int kPoolError = 1;
  static constexpr int kPoolFullError = 12;
  static constexpr int kOtherException = 103;
  static constexpr int kPrespinupError = 1035;
  static constexpr int kDumpFilesError = 1061;

  ModellApplication();
  ~ModellApplication() override;
  ModellApplication(const ModellApplication&) = delete;
  ModellApplication& operator=(const ModellApplication&) = delete;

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
  // and takes the control state from its command. Returns 1.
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
  // --- Building the run, one function per construction step ---
  void build(int argc, const char* const* argv, int index);
  void create_setup();
  void create_interpolators();
  void create_tracer_settings();
  void create_regional_superposition();
  void create_precipitation_correction();
  void create_radiation_correction();
  void create_evapotranspiration();
  void create_snow_model();
  void create_interception_model();
  void create_silting_up();
  void create_soil_model();
  void set_dump_options(int argc, const char* const* argv);
  void link_lake_and_snow_models();
  void create_surface_routing();
  void create_irrigation();
  void create_groundwater();
  void init_module_tracers();
  void create_routing();
  void wire_runoff_arrays();
  void create_point_output();
  void create_data_assimilation();
  void prepare_reinfiltration();
  // The TOPMODEL program's order of the steps after the snow model.
  void build_topmodel_modules();
  // A module's tracers (a thrown error code when that fails); the module is
  // set initialized after them when initialized_after is set. Null: nothing.
  void init_tracers_of(teilmodellklasse* module, bool initialized_after);
  // A module that the control file switches on but this program lacks.
  void require_off(const std::string& class_name, const std::string& section,
                   const std::string& description = "flow control parameter for ");

  // --- The time loop ---
  int run_richards();
  int run_topmodel();
  // Step 1: the control state agreed over all processes; the Ctrl-C menu.
  void agree_control_state();
  // Step 2: the time of the step from the input.
  void read_step_time();
  // Step 3: waits for the partner and reads its grids when an exchange is due.
  void exchange_at_step_start();
  // Step 4 (and the pre-spin-up): acts on the control state.
  void act_on_control_state(bool prespinup);
  // Steps 5 to 18: every module's part of the step.
  virtual void run_step();
  // The TOPMODEL program's step.
  virtual void run_topmodel_step();
  // Step 19: the next record and the end of the input.
  void read_next_records();
  // The stand-in clock's next record; the input ends at its end of data
  // (at once without a clock).
  void read_next_clock_record();
  // The stand-in clock back at the start of its input, its first record read.
  void rewind_clock();
  // Step 20: coupling output and the partner's semaphore file.
  void write_coupling_output();
  // Step 21: true when a spin-up pass begins again.
  bool repeat_spinup_pass(int& pass);
  // The value the loop returns: a pending request to finish that was never
  // acted on counts as a normal end.
  int finished_state() const;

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
  // again; the end of the input answers 0.
  int read_menu_answer();
  // One line of the answer; false at the end of the input.
  virtual bool read_menu_line(std::string& line);
  // After a step or sub-step: a floating-point error sets the modules' flag.
  void check_floating_point_error();

  // --- End of run ---
  void clear_memory_richards();
  void clear_memory_topmodel();
  // Releases the interpolators (the last first) and forgets their names.
  void release_interpolators();
  // Deletes every module and shared table, the grid pool last.
  void delete_modules();
  void set_all_uninitialized();

  // Every existing submodel, for the operations that all of them share.
  std::vector<teilmodellklasse*> existing_submodels() const;

  // --- Fields ---
  int init_complete_ = 0;
  DiagStream* diag_ = nullptr;
  std::int64_t last_exchange_hour_ = -1;
  std::int64_t last_exchange_day_ = -1;
  std::int64_t last_exchange_month_ = -1;
  std::int64_t last_exchange_year_ = -1;
  char exchange_mode_ = 'I';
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

  // --- The objects of the run, in the order init creates them ---
  std::unique_ptr<defaultini> setup_;
  // The stand-in for the meteorological input records (see above).
  std::unique_ptr<model_time_clock> clock_;
  // meteointerpol, one per meteorological variable, [1..n]; [0] unused.
  std::vector<std::unique_ptr<modelobject>> interpolators_;
  // The places of the modules not yet in the program are typed by their
  // common base until their classes exist:
  std::unique_ptr<modelobject> tracer_settings_;                // tracer_ini_class
  std::unique_ptr<teilmodellklasse> regional_superposition_;   // RegionalSuperposition
  std::unique_ptr<modelobject> precipitation_correction_;       // precicorrclass
  std::unique_ptr<teilmodellklasse> radiation_correction_;     // expokorrklasse
  std::unique_ptr<teilmodellklasse> evapotranspiration_;       // verdunstungsmodellklasse
  std::unique_ptr<teilmodellklasse> snow_model_;               // schneemodellklasse
  std::unique_ptr<teilmodellklasse> interception_model_;       // interzeptionsmodellklasse
  std::unique_ptr<teilmodellklasse> silting_up_;               // siltingupclass
  // unsatzonmodellklasse; in the TOPMODEL program infiltrationsmodellklasse
  // (with its base bodenmodellklasse).
  std::unique_ptr<teilmodellklasse> soil_model_;
  std::unique_ptr<teilmodellklasse> surface_routing_;          // surfaceroutingclass
  std::unique_ptr<teilmodellklasse> irrigation_;               // irrigationclass
  std::unique_ptr<teilmodellklasse> groundwater_;              // gwflowclass
  std::unique_ptr<teilmodellklasse> routing_;                  // abflussmodellklasse
  std::unique_ptr<SpecialOutputClass> point_output_;
  std::unique_ptr<teilmodellklasse> data_assimilation_;        // data_assimilation

  std::unique_ptr<module_switch_reader> switch_reader_;
};
