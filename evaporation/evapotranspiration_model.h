// Evapotranspiration model: potential evapotranspiration per cell and
// vegetation layer from the meteorological grids of a step, with the grids
// and statistics tables of real evapotranspiration that the soil model fills.
//
// Section "[evapotranspiration]" (lines 1 and 2, switch and time step, are
// read by submodel; "label" lines are read with read_value and the
// label appears in the error message, "raw" lines are plain numbers):
//    3  method, an et_method number            "Methode fuer "
//    4  12 PEC values January..December (Hamon), free numbers
//    5  12 fh values January..December (Haude), free numbers
//    6  coast factor fk (Wendling)              "fk - Coastfactor (WENDLING) for"
//    7  grid file of pot_transpiration (layer 0) "Name of the ETP-Grids for "
//    8  its write code (all layers)              "Writegrid ETP for "
//    9  statistics file and code                 "Name of ETP-stat.file for "
//   10  grid file of real_transpiration          "Name of the ETR-Grids for "
//   11  its write code                           "Writegrid ETR for    "
//   12  statistics file and code                 "Name of the ETR-stat.file for "
//   13  grid file of potential_evaporation       "Name of the evaporation_potential-grid for "
//   14  its write code                           "Writegrid EVAP for    "
//   15  statistics file and code                 "Name of the evaporation_potential-stat.files for "
//   16  grid file of real_evaporation            "Name of the evaporation_real grid for "
//   17  its write code                           "Writegrid evaporation real for    "
//   18  statistics file and code                 "Name of the evaporation_real-stat.files for "
//   19  grid file of snow_evaporation            "Name of the snow evaporation grid for "
//   20  its write code                           "Writegrid snow evaporation for    "
//   21  statistics file and code                 "Name of the evaporation_real-stat.files for "
//   22  grid file of potential_InterceptionEvap  "Name of the EIP-Grids for "
//   23  its write code (all layers)              "Writegrid ETP for "
//   24  statistics file and code                 "Name of EIP-stat.file for "
//   25  statistics file and code of AspectCorrectedGlobalRadiation
//                                                "Name of the RGEX-stat.file for "
//   26  raw: radiation coefficients c0 c1 c2 c3 (c0 the diffuse share, sum 1)
//   27  raw: sunshine coefficients CS0..CS3 of s(x) = CS0 + CS1 x + CS2 x² + CS3 x³
//   28  raw: transmissivity: annual mean and amplitude
//   29  raw: height scale of the temperature amplitude (m)
//   30  raw: 12 monthly temperature amplitudes (K)
//   31  raw: day share of the amplitude and its annual variability
//   32  optional: statistics file and code of cloudiness (default "cloudiness" 0)
//   33  optional: "HamonCorrectionOpenWater = f" (default 1)
// A switch of 0, or the routing-only mode, reads nothing after line 2.
// "[lake_model]" (init_lake_model): switch "flow control parameter for ",
// "initialization method for " (1 or 2), "Albedo_OpenWater for ",
// "z0_OpenWater for ".
//
// Reads from the grid pool: the temperature ("temperature_14" for Haude,
// else "corr_temperature" or "temperature", deg C), "[elevation_model]" (m),
// "landuse" (multilayer position, more than one layer) and per layer n
// "landuse"n, "leaf_area_index"n, "root_depth"n (m),
// "vegetation_coverage_degree"n, "SurfaceCanopyResistance"n,
// "SurfaceIntercepResistance"n (s/m), "RoughnessLength"n (m); Penman-
// Monteith: "wind_speed" (m/s), "SurfaceEvaporationResistance" (s/m);
// Penman-Monteith and Wendling: "albedo", "net_radiation" or
// "global_radiation" (Wh/m² per step), "sunshine_duration" (0..1);
// "vapor_pressure" (hPa) and "air_humidity" (0..1) ("_14" for Haude),
// "air_pressure" (hPa); "temperature_night" (Penman-Monteith, steps over
// 720 minutes); "GlacierizedCells" or "ice_firn"; "lake_codes" and
// "ponding_storage" or "ponding_storage_top" (mm) with the lake model; in
// runs with hydrologic response units "HydrologicResponseUnits" and
// "MasterHydrologicResponseUnits" (required; every own cell is computed all
// the same, so that no value depends on the decomposition). A top-layer
// roughness of 0 gives an infinite aerodynamic resistance (the radiation
// term alone); a negative or nodata one leaves the cell's potentials at
// nodata, which the snow evaporation and the interception skip.
// Changes in place: the temperature and night temperature of a cell in steps
// over 720 minutes (day/night split), and the radiation cell by the slope
// correction when the radiation correction grid is given.
//
// Gives (each at the lowest free pool index, in this order; values in mm per
// step unless said otherwise), for n = 0..L (L the vegetation layers, layer 0
// the cell total):
//   "pot_transpiration"n, "real_transpiration"n (process 0: all rows),
//   "potential_InterceptionEvap"n, with the files and write codes of lines
//   7/8, 10/11, 22/23 (layers n >= 1: "_Layer_n" before the name's last ".")
//   "potential_evaporation", "real_evaporation", "snow_evaporation"
//   "AspectCorrectedGlobalRadiation" (Wh/m² per step), "cloudiness" (0..1),
//   "SSDTemp" (running relative sunshine): never written by the module.
// Each has a zone statistics table (not SSDTemp).
// A standard grid "SSDTemp" carries the relative sunshine over a warm start:
// read from its file (readcode > 0) it gives the start values, and the
// module copies its values into it after every step, so that its write code
// (3: at the end of the run) writes the state a later run starts from.
// Between sunrise and sunset the grid holds the running sum of the day's
// relative sunshine, which the first night step divides by the count of
// daylight steps: a run that reads the grid recounts the daylight steps that
// came right before its first step from the sun's course (the steps of the
// previous two days at most), so that a run split in daylight finishes the
// day's mean as an unbroken run does. (An unbroken run that itself started
// in daylight counts from its first step; in polar day the count stops at
// two days.)
//
// Errors ("FATAL: " entry, code thrown; the constructor returns it through
// its error-code argument, other exceptions as 103, except the failures of
// the section start in submodel, which it throws: 28, 17 without the
// section or its first two values, 63): 10 radiation and
// sunshine coefficients, amplitude split, an unreadable raw line; 11 the
// control file not closed; 17 section missing or a labelled line not
// readable; 33 a grid missing; 44 methods 2-4 with layered vegetation; 45 a
// PEC or fh table incomplete; 46 radiation or humidity input missing; 12 no
// free pool entry; lake model: 28 control file or pond grid, 211 its
// initialization method.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "evaporation/et_physics.h"
#include "evaporation/et_settings.h"
#include "framework/submodel.h"
#include "framework/zone_stat_record.h"
#include "services/zone_row_sums.h"

class zone_statistics;
struct statistics_registry;

class evapotranspiration_model : public submodel {
 public:
  static constexpr int kMethodCodeLayers = 44;
  static constexpr int kMonthTableCode = 45;
  static constexpr int kMissingInputCode = 46;
  static constexpr int kSettingCode = 10;
  static constexpr int kLakeMethodCode = 211;
  // Steps longer than this (minutes) split the temperature into day and night.
  static constexpr double kLongStepMinutes = 720;
  // Strips of fewer cells than this are computed on the calling thread.
  static constexpr std::int64_t kParallelCells = 16384;

  // One output grid with its file, write code, statistics and pool entry.
  struct output {
    Matrix grid;
    std::string file_name;
    int write_code = 0;
    evaporation::statistics_file statistics;
    std::vector<zone_stat_record> records;
    std::unique_ptr<zone_statistics> table;
    int index = 0;
  };

  evapotranspiration_model(const ModuleContext& context, int& error_code);
  ~evapotranspiration_model() override;

  // --- Wiring by the driver ---
  void set_radiation_grid(double** grid);
  void set_snow_grid(double** grid);
  void set_snow_method(int method) { snow_method_ = method; }
  void set_substep_count(int count) override { substep_count = count; }
  // TOPMODEL build: binds "soil_storage" and "available_soil_moisture".
  void bind_soil_moisture_grids();
  // Reads the lake lines of "[lake_model]" and binds the lake and pond grids.
  void init_lake_model(const std::string& section);

  // --- Step ---
  void compute_potential_et(std::int64_t minute, std::int64_t hour, std::int64_t day,
                            std::int64_t month, std::int64_t year);
  void run_substep(std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {}

  // --- Snow evaporation and real evapotranspiration (evapotranspiration_model_real.cpp) ---
  // Takes the snow's evaporation out of the potentials of the step and
  // lowers the snow (and the glacier part's snow) by it; nothing without a
  // snow grid.
  void compute_snow_evaporation(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                std::int64_t month, std::int64_t year);
  // Energy-balance snow methods: the snow model writes its sublimation
  // (mm, a loss when positive) into the snow-evaporation grid during its
  // step; called right after that step, this writes the grid's table and
  // file. Nothing for the other snow methods, whose amount
  // compute_snow_evaporation reports.
  void report_sublimation(std::int64_t minute, std::int64_t hour, std::int64_t day,
                          std::int64_t month, std::int64_t year);
  // Richards programs: the real-evapotranspiration tables around the soil
  // model's sub-steps, the cell total of layer 0 after them.
  void run_before_substeps(std::int64_t minute, std::int64_t hour, std::int64_t day,
                           std::int64_t month, std::int64_t year);
  void run_after_substeps(std::int64_t minute, std::int64_t hour, std::int64_t day,
                          std::int64_t month, std::int64_t year);
  // TOPMODEL program: real transpiration and soil evaporation from the
  // relative soil moisture (and the pond of lake cells).
  void compute_real_et(std::int64_t minute, std::int64_t hour, std::int64_t day,
                       std::int64_t month, std::int64_t year);

  // --- End ---
  void flush_buffers();
  void release() override;
  // Strips of at least this many cells share their rows among the threads.
  void set_parallel_threshold(std::int64_t cells) { parallel_cells_ = cells; }

  // Real roots of x² + a·x + b = 0 (see evaporation::quadratic_roots).
  virtual int quadratic_roots(double a, double b, double& low, double& high);
  // Saturation vapour pressure (hPa) over water; Penman-Monteith and Hamon
  // take it through this call.
  virtual double saturation_vapour_pressure(double t);

  // --- Access ---
  const evaporation::et_settings& settings() const { return settings_; }
  int layer_count() const { return layers_; }
  int snow_method() const { return snow_method_; }
  int lake_switch() const { return lake_switch_; }
  int lake_initialization_method() const { return lake_method_; }
  double open_water_albedo() const { return open_water_albedo_; }
  double open_water_roughness() const { return open_water_z0_; }
  bool has_net_radiation() const { return net_radiation_; }
  double** radiation_correction_grid() const { return correction_; }
  double** snow_grid() const { return snow_; }
  double** glacier_grid() const { return glacier_; }
  // Pool indices; layer n = 0..L.
  int pot_transpiration_index(int n) const { return at(pot_, n).index; }
  int real_transpiration_index(int n) const { return at(real_, n).index; }
  int interception_index(int n) const { return at(interception_, n).index; }
  int potential_evaporation_index() const { return potential_evaporation_.index; }
  int real_evaporation_index() const { return real_evaporation_.index; }
  int snow_evaporation_index() const { return snow_evaporation_.index; }
  int corrected_radiation_index() const { return corrected_radiation_.index; }
  int cloudiness_index() const { return cloudiness_.index; }
  int sunshine_bookkeeping_index() const { return ssd_.index; }
  const output& pot_transpiration(int n) const { return at(pot_, n); }
  const output& real_transpiration(int n) const { return at(real_, n); }
  const output& interception(int n) const { return at(interception_, n); }
  const output& potential_evaporation() const { return potential_evaporation_; }
  const output& real_evaporation() const { return real_evaporation_; }
  const output& snow_evaporation() const { return snow_evaporation_; }
  const output& cloudiness() const { return cloudiness_; }
  const output& corrected_radiation() const { return corrected_radiation_; }

 private:
  static const output& at(const std::vector<output>& v, int n) {
    return v.at(static_cast<std::size_t>(n));
  }
  void construct();
  void read_section();
  std::string read_raw_line(int line, const char* what);
  void read_month_table(evaporation::month_table& table, const char* parameter,
                        const char* method);
  void bind_inputs();
  void register_outputs();
  void register_output(output& o, const std::string& identifier, const char* pool_full_text,
                       std::int64_t first, std::int64_t last, double start_value);
  void build_statistics(output& o, const std::string& table_name, const std::string& module,
                        int decimals = 5);
  double** pool_grid(int index) const;
  double** optional_grid(const char* identifier);
  bool hru_mode() const;
  const char* method_label() const;

  // Per-step preparation and the bookkeeping of the relative sunshine.
  // The daylight steps right before the step of this time, counted back
  // to the last night step: the day's state of a run that went on before.
  void resume_daylight_count(std::int64_t minute, std::int64_t hour, std::int64_t day,
                             std::int64_t month, std::int64_t year);
  void prepare_step(std::int64_t minute, std::int64_t hour, std::int64_t day,
                    std::int64_t month, std::int64_t year);
  void potential_cell(int r, int c);
  void penman_monteith_cell(int r, int c, double t, double t_night, double net_shortwave,
                            double sunshine, double albedo_factor);
  // Statistics of the step: the tables' row sums are formed in the cell loop.
  void start_statistics();
  void add_cell_statistics(int r, int c);

  evaporation::et_settings settings_;
  std::int64_t parallel_cells_ = kParallelCells;
  zone_row_sums step_sums_;
  evaporation::et_method method_ = evaporation::et_method::penman_monteith;
  int method_number_ = 1;
  int layers_ = 1;
  int snow_method_ = 0;

  // Input availability.
  bool has_vapour_ = false;
  bool has_humidity_ = false;
  bool has_sunshine_ = false;
  bool has_radiation_ = false;
  bool has_pressure_ = false;
  bool net_radiation_ = false;
  bool interception_bound_ = false;
  // Snow evaporation and real evapotranspiration.
  bool glacier_snow_looked_up_ = false;
  double** glacier_snow_ = nullptr;             // "SolidSnowStorage_onGlacier"
  double** glacier_snow_evaporation_ = nullptr;  // "SnowEvaporation_onGlacier"
  double** interception_evaporation_ = nullptr;  // "interception_evaporation0"
  void bind_interception_evaporation();

  // Lake model.
  int lake_switch_ = 0;
  int lake_method_ = 0;
  double open_water_albedo_ = 0;
  double open_water_z0_ = 0;
  double** lake_codes_ = nullptr;
  double** pond_ = nullptr;

  // Bound inputs (owned elsewhere).
  double** albedo_ = nullptr;
  double** elevation_ = nullptr;
  double** humidity_ = nullptr;
  double** vapour_ = nullptr;
  double** pressure_ = nullptr;
  double** radiation_ = nullptr;
  double** sunshine_ = nullptr;
  double** wind_ = nullptr;
  double** temperature_ = nullptr;
  double** temperature_night_ = nullptr;
  double** available_moisture_ = nullptr;
  double** soil_storage_ = nullptr;
  double** snow_ = nullptr;
  double** correction_ = nullptr;
  double** glacier_ = nullptr;
  double** soil_resistance_ = nullptr;
  double** hru_ = nullptr;
  double** hru_master_ = nullptr;
  double** sunshine_store_ = nullptr;  // the standard grid "SSDTemp", or null
  // Per layer 0..L (index 0 of the land-use codes: "landuse" with L > 1).
  std::vector<double**> landuse_, root_depth_, lai_, coverage_, canopy_resistance_,
      interception_resistance_, roughness_;

  // Outputs.
  std::vector<output> pot_, real_, interception_;
  output potential_evaporation_, real_evaporation_, snow_evaporation_, corrected_radiation_,
      cloudiness_, ssd_;

  // Working values of the step.
  int day_of_year_ = 0;
  std::int64_t module_hour_ = 0;
  int month_ = 1;
  int day_ = 1;
  std::vector<double> substep_cosines_;  // 1..count used
  evaporation::radiation_substeps substeps_;
  double tau_ = 0;
  double amplitude_of_month_ = 0;
  double annual_term_ = 0;
  double day_share_ = 0;
  double night_share_ = 0;
  bool night_ = false;
  bool compute_clear_sky_ = false;
  double middle_cosine_ = 0;
  double pec_of_day_ = 1;
  int daylight_count_ = 0;
  bool day_flag_ = false;
  // Set when "SSDTemp" was read: the first step recounts the day's daylight.
  bool resume_day_ = false;
};
