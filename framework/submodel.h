// Base of every submodel (evapotranspiration, snow, interception, soil,
// surface routing, groundwater, irrigation, silting-up, radiation correction,
// regional superposition, channel routing, data assimilation, point output).
//
// Construction: from the run-wide settings (ModuleContext) and the module's
// section name. The constructor opens the control file, finds "[<name>]" and
// reads the two values every section begins with:
//   line 1  module switch (0 = off, above 0 = on)  "flow control parameter for "
//   line 2  module time step in minutes            "time interval for "
//           (1 to 35791394: its seconds are an int)
// With the switch on the file stays open at the next line for the submodel's
// own values (the submodel closes it); with the switch off, or when an
// optional section is missing, it is closed here.
//
// Shared services: the current time with the step message every report
// interval, the report of floating-point exceptions (safe inside OpenMP
// regions), solar geometry (SolarGeometry), the ranking of the soil-model
// zones and the tracer set-up of a module.
//
// Grid pool use:
//   looks up   1 (zone grid, the reference of valid cells), "RelCellArea"
//              (cell weights, optional), "zonegrid_soilmodel" (rank_soil_zones)
//   registers  "concstor_tracer_<n>_<module>" tracer concentration, and
//              "concflux_tracer_<n>_<module>" tracer flux (never written),
//              each at the lowest free index (init_tracers)
//
// Errors: 28 control file not opened, 17 section or value not readable or a
// time step outside 1 to 35791394 minutes, 63 min_to_int_end longer than the
// time step, 11 control file not closed, 12 pool full, 56 radioactive tracer
// without a positive half time, 3/4/7 zone grid errors.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/memory_handling.h"
#include "framework/modelobject.h"
#include "framework/zone_codes.h"
#include "framework/solar_geometry.h"
#include "framework/zone_stat_record.h"
#include "framework/tracer_info.h"

class zone_statistics;
struct statistics_registry;
namespace storage_content { class storage_file_writers; }

// The zones of the soil model's zone grid, ranked by ascending code.
struct soil_zone_ranking {
  double** zone_grid = nullptr;            // the pool grid "zonegrid_soilmodel"
  std::vector<zone_stat_record> records;   // 0..zone_count; 0 = no zone
  std::vector<int> ranks;                  // rank of every code 0..highest_code
  int zone_count = 0;
  int highest_code = 0;
};

class submodel : public modelobject, public SolarGeometry {
 public:
  static constexpr int kMaxZoneCode = kHighestZoneCode;
  static constexpr int kMaxZonesInGrid = 16000;
  static constexpr int kMaxZones = 10000;

  // The fpe flag: set by the driver when a floating-point exception was
  // raised, then reported once by the first report_fpe check.
  enum FpeState { kFpeClear = 0, kFpeRaised = 1, kFpeReported = 2 };

  // Reads the switch and time step of section "[module_name]". A missing
  // section throws 17 when required, else leaves the module off. Without
  // zone ranks in the context the object keeps its defaults and reads
  // nothing.
  submodel(const ModuleContext& context, const std::string& module_name,
                   bool required = false);
  ~submodel() override;

  virtual int is_active() { return module_switch; }
  // The time step cut to whole minutes.
  virtual int get_step_minutes() { return static_cast<int>(time_step); }
  virtual int get_substep_count() { return substep_count; }
  virtual void set_substep_count(int count) { substep_count = count; }

  // Reports a floating-point exception once, with the indices and values of
  // the computation at hand. May be called inside an OpenMP parallel region:
  // there it only records the first report; log_fpe_report writes it after
  // the loop. Outside a parallel region the report is written at once.
  virtual void report_fpe(int i1, int i2, int i3, int i4, double a1, double a2, double a3,
                          double a4, double a5);
  // Writes a report recorded by report_fpe ("INFO: fpe in ...") and clears
  // it. Call it outside parallel regions.
  void log_fpe_report();
  // The driver marks a floating-point exception.
  void raise_fpe_flag() { fpe_flag.store(kFpeRaised); }
  int get_fpe_flag() const { return fpe_flag.load(); }

  // Builds for count tracers their statistics tables (registry and its size
  // are handed to each table) and their concentration and flux grids in the
  // grid pool. settings is indexed 1..count and must outlive the module.
  // Never throws: a failure is returned through error_code (103 for other
  // than coded failures).
  virtual void init_tracers(int& error_code, int count, const TracerInfo* settings,
                            statistics_registry* registry, int registry_size);
  virtual double multiply(double a, double b) { return a * b; }
  // (a * wa + b * wb) / (wa + wb); 0 when wa + wb = 0.
  virtual double weighted_mean(double a, double b, double wa, double wb);
  // a * b / (b - c); 0 when b = c.
  virtual double scaled_ratio(double a, double b, double c);
  // Frees the tracer grids (and their pool entries), statistics tables and
  // records; the tables write what they still hold.
  virtual void release_tracers();
  // Stores the current time (nothing when the module is off), refreshes the
  // calendar for its year and writes the step message at the report
  // interval. text (the module name when null) is right-aligned in 20
  // characters; text2 is appended. Inside an OpenMP region nothing is written.
  virtual void set_current_time(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                std::int64_t month, std::int64_t year,
                                const char* text = nullptr, const char* text2 = nullptr);

  // Ranks the zones of the pool grid "zonegrid_soilmodel".
  soil_zone_ranking rank_soil_zones();

  // --- Access for the driver and the submodels ---
  double get_time_step() const { return time_step; }
  double get_steps_per_day() const { return steps_per_day; }
  int get_tracer_count() const { return tracer_count; }
  // Decay factor of tracer n (1..count) per model step: 1 for tracers that
  // do not decay.
  double get_decay_factor(int n) const { return decay_factor.at(static_cast<std::size_t>(n)); }
  int concentration_grid_index(int n) const;
  int flux_grid_index(int n) const;
  double** concentration_grid(int n) const;
  double** flux_grid(int n) const;
  zone_statistics* tracer_statistics(int n) const;
  const time_stamp& get_current_time() const { return current_time; }
  bool is_routing_only() const { return routing_only; }
  // The end of run lends every module the writers of this process's
  // storage content file before the releases (storage_content_file.h).
  void lend_storage_writers(storage_content::storage_file_writers* writers) {
    storage_writers_ = writers;
  }

 protected:
  // One tracer of the module.
  struct tracer_record {
    std::vector<zone_stat_record> zone_records;  // 0..zone_count
    std::unique_ptr<zone_statistics> statistics;
    std::string statistics_file_name;
    std::string grid_file_name;
    int concentration_index = 0;  // pool index, 0 = none
    int flux_index = 0;
    Matrix concentration;
    Matrix flux;
  };

  // The first report_fpe report after a floating-point exception.
  struct fpe_report {
    bool pending = false;
    int i[4] = {0, 0, 0, 0};
    double a[5] = {0, 0, 0, 0, 0};
  };

  void set_up_tracer(int n, statistics_registry* registry, int registry_size);
  // Lowest free pool index for a tracer grid; none: FATAL entry, throws 12.
  int free_tracer_grid_index();
  bool step_message_due(std::int64_t minute, std::int64_t hour) const;
  void close_control_file();
  // A routing-only run switches the module off, closing the control file a
  // switched-on section left open. True when the module has nothing to set
  // up: routing-only or switched off.
  bool stays_off();

  statistics_registry* registry_ = nullptr;  // the run's statistics registry (not owned)
  int registry_capacity_ = 0;
  storage_content::storage_file_writers* storage_writers_ = nullptr;  // lent by the end of run
  int tracer_count = 0;
  bool routing_only = false;
  const TracerInfo* tracer_infos = nullptr;  // 1..tracer_count, not owned
  std::vector<tracer_record> tracer_records;    // 1..tracer_count
  std::vector<double> decay_factor;             // 1..tracer_count, per model step
  int module_switch = 0;
  int grid_read_parameter = 0;  // 1: initial states are read from grid files
  std::atomic<int> fpe_flag{kFpeClear};
  fpe_report pending_fpe;
  double time_step = 0;         // minutes
  double steps_per_day = 0;
  int substep_count = 1;
  double sun_azimuth_angle = 0;    // radians, written by submodels
  double sun_elevation_angle = 0;  // radians
  double time_shift = 0;           // hours from data time to local time
  double** reference_grid = nullptr;  // grid of pool entry 1: nodata = outside
  std::string step_text;
  std::string step_text2;
};
