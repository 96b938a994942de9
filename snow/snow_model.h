// Snow model: turns the water input of every cell into snowfall and rain,
// keeps the snow pack (solid and liquid water equivalent), melts it by one
// of fourteen methods, lets snow slide down steep slopes, and hands the
// outflow from the snow cover to the modules below it (interception of
// methods 1 and 2, else the soil model).
//
// Section "[snow_model]" (lines 1 and 2, switch and time step, are read by
// submodel; the text in quotes is the description an error names):
//    1  method 1..14 (snow::SnowMethod)            "method for "
//    2  transzone, half-width of the rain/snow transition (K)  "transzone for "
//    3  T0R, rain/snow threshold (°C)              "T0R for "
//    4  T0, melt threshold (°C)                    "T0 for "
//    5  CWH, water-holding capacity of the pack    "CWH for "
//    6  CRFR, refreezing coefficient               "CRFR for "
//    7  degree-day factors Jan..Dec (mm/(K d))     whole line, one or twelve numbers
//    8  temperature melt factors Jan..Dec          whole line
//    9  wind melt factors Jan..Dec (per m/s)       whole line
//   10  z0 "z0 for ", 11 RMFMIN "RMFMIN for ", 12 RMFMAX "RMFMAX for ",
//   13  ALBsnow_min "ALBsnow_min for ", 14 ALBsnow_max "ALBsnow_max for "
//   15-16  rain grid file, write code; 17 rain statistics file and code
//   18-19  snowfall grid file, write code; 20 its statistics
//   21-22  snow-days grid, write code; 23 its statistics
//   24-25  snow-age grid, write code; 26 its statistics
//   27     albedo statistics file and code
//   28-29  snow-outflow grid, write code; 30 its statistics
//   31-32  melt-only outflow grid, write code; 33 its statistics
//   34-35  solid storage grid, write code; 36-37 liquid storage grid, code
//   38     total storage statistics; 39-40 total storage grid, write code
//   41     readgrid: 1 reads the state grids from their files (a missing
//          file stops the run: 21), with them the snow albedo kept beside
//          the snow age grid as "<age grid without extension>_albedo<extension>"
//          (written at the end of the run when the age grid is) and the pack
//          on glaciers; a missing kept grid is a WARNING, and the grid starts
//          with its cold-start value
// Methods above 4 continue (all lines needed for every such method):
//   42  snow-pack temperature grid file (first word; a line shorter than
//       three characters, or a section header, is error 404); 43 its write
//       code; 44 statistics
//   45-47  surface temperature grid, write code, statistics
//   48-50  input mass, 51-53 mobile mass, 54-56 deposition (grid, code, stat)
//   57  maxDepositionSlope [0, 90] degrees (405)
//   58  maxDepositionFactor > 0 (406)
//   59  minSlideSlope (0, 90] degrees (407)
//   60  slideMassFrac (0, 1] (408)
//   61  LWINcorr (0, 3] (408); 62 LWOUTcorr (0, 3] (408)
//   63  EnBalScaling, optional (default 1.0, a WARNING when not readable)
// The routing-only mode and a switch of 0 read nothing after line 2.
//
// Reads from the grid pool: "zonegrid_soilmodel" (the soil model's
// subbasins, required also without glaciers: the storage section and the
// glacier tables and storages are kept per subbasin), "albedo"
// (land-use albedo, written with the snow albedo), "snow_evaporation" (mm,
// optional), "landuse"k per land-use layer, "[elevation_model]" (m);
// method 4 "vapor_pressure" (hPa); steps above 720 minutes
// "temperature_night" (°C); slide methods "slidefraction1".."4" (north,
// west, east, south shares) and "slope_angle" (degrees); deposition methods
// "deposition_index"; energy-balance methods "cloudiness" (0..1) and
// "surfacetemperature" (optional). Bound by bind_input_grids: the water
// input "precipitation" (or "throughfall0" when interception runs first),
// air temperature (°C) from "Snow_canopy_temperature", "corr_temperature",
// "temperature" or "temperature_14"; wind (m/s) "Snow_canopy_wind" or
// "wind_speed"; energy balance: humidity "Snow_canopy_rh" or "air_humidity"
// (0..1), shortwave "Snow_canopy_rad" or "AspectCorrectedGlobalRadiation";
// optional "Snow_canopy_unload_solid" (mm per step, snow the crowns let
// down; on a partly glacierized cell it joins the ice-free part's pack) and
// "Snow_canopy_IR_radiation".
//
// Gives (each at the lowest free pool index; a grid of that name already in
// the pool is used for the state grids): "snowstorage_solid",
// "snowstorage_liquid", "snow_storage_total", "days_snow" (days of the
// step), "snow_age" (days); energy balance "snowtemp", "surftemp" (K),
// "EnergyBalance" (W/m²); slides "input_mass", "mobile_mass", "deposition"
// (mm), and on process 0 "max_deposition", "elev_order_row",
// "elev_order_col"; always new "snow_fraction", "rain_fraction",
// "snowcover_outflow", "snowcover_own_outflow" (the pack's own outflow, the
// quantity of the snow outflow table, written as the snow outflow grid),
// "melt_from_snowcover" (mm per step); the tracer grids
// "concstor_tracer_<n>_snow_model" and "concflux_tracer_<n>_snow_model".
// The pack takes its tracer with all the water it receives, snow unloaded
// from the crowns included (the interception's outflow concentration is
// that of its throughfall and its unload together). The snow on the glacier
// part of a glacier cell keeps each tracer as an amount beside its water
// (the grid "TracerAmount_<n>_onGlacier", mm times concentration), kept
// beside the snow model's tracer grid as "<tracer grid file without
// extension>_onGlacier.<grid extension>": written with that grid's write
// code and read with the state grids (readgrid 1; a missing file is a
// WARNING and the amounts start empty). Its melt leaves with the
// concentration the snow holds; the melt of firn and ice and the water of
// the rest of a glacier cell carry the step's input concentration. The
// glacier runoff storages keep each tracer as an amount beside their water
// (glacier_step.cpp).
// Statistics tables per model zone, in this order: snow outflow (kept as the
// pack's own outflow of the step, as is its grid, not "snowcover_outflow",
// which the modules below rewrite as their water input; with the layered
// pack also what drained from its layers, net of the surface water entering
// them), melt-only outflow (kept as the step's melt as far as it leaves the
// pack, at most the outflow, not all the outflow of a step with melt: rain
// that runs through the pack is not melt; with the layered pack the soil
// model writes the pack's net loss of stored water of the step instead),
// total storage, snow days, snow age, snowfall, rain, albedo,
// (energy balance) snow-pack and surface temperature, (slides) input mass,
// mobile mass, deposition.
//
// Lakes ("[lake_model]" line 1 on and a grid "lake_codes"): a lake cell
// that holds ponded water is open water and takes its whole input as rain
// however cold it is; a lake cell without ponded water is land and takes
// snow as any other cell, also on a lake whose water the channel routing's
// reservoirs hold (a dry cell at the shore carries a pack; the soil model
// books what of its melt and rain reaches the cell's pond, and the
// reservoir books that per cell).
//
// Glaciers: a grid "ice_firn" or "GlacierizedCells" switches on the glacier
// model with its section "[ice_firn]" (glacier_setup.cpp: static glaciers of
// methods 1 and 2, dynamic ones of methods 11 to 13 with "GlacierCodes",
// firn levels, mass balance and a yearly geometry update); the grids
// "ThawCoeffPermaFrost" and "PermafrostThawDepth" switch on the permafrost
// thaw depth with its section "[permafrost]". Melt on glacierized cells,
// glacier runoff into the soil model's Qg and the yearly update are in
// glacier_step.cpp. Errors of these parts: 80 (method, glacier grids, lines
// 25-27 of "[ice_firn]", permafrost method), 84 (a glacier in two
// subbasins), 33 (grids), 17 and 11 (control file).
//
// Errors ("FATAL: " entry and code; the constructor returns the code through
// its error-code argument, other exceptions as 103): 17 a line not readable,
// a method outside 1..14, a monthly line without a number, "[lake_model]"
// missing; 404 line 42 too short or a section header; 405-408 slide and long-wave parameters out
// of bounds; 11 control file not closed; 28 control file not opened for the
// lake section or lake codes without a ponding grid; 33 a grid missing; 12
// pool full; in the step 199 after a snow dump with -closeAfterDump.
//
// In runs with hydrologic response units every own cell is computed, as in
// the soil model: each process lists the units of its own cells, so a
// unit's master cell depends on how the grid is split among the processes,
// and states copied from it would make the outputs depend on the process
// count. Slides stay off in such runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/submodel.h"
#include "framework/zone_stat_record.h"
#include "framework/zone_statistics.h"
#include "services/zone_row_sums.h"
#include "snow/glacier_model.h"
#include "snow/glacier_records.h"
#include "snow/snow_cell.h"

struct statistics_registry;

class snow_model : public submodel {
 public:
  // Error codes of the section.
  static constexpr int kShortLine42 = 404;
  static constexpr int kDepositionSlope = 405;
  static constexpr int kDepositionFactor = 406;
  static constexpr int kSlideSlope = 407;
  static constexpr int kSlideParameter = 408;
  static constexpr int kCloseAfterDump = 199;

  // A pool grid of the model: owned (grid) or borrowed from the pool.
  struct model_grid {
    Matrix own;
    double** g = nullptr;
    int index = 0;        // pool index, 0 = not registered by the model
    std::string file;
    int write_code = 0;
  };
  // One statistics table with its file, code and zone records.
  struct stat_table {
    std::string file;
    int code = 0;
    std::vector<zone_stat_record> records;
    std::unique_ptr<zone_statistics> table;
  };
  // The tables in the order of their creation.
  enum table_id {
    kOutflow, kMeltOnly, kTotalStorage, kSnowDays, kSnowAge, kSnowfall, kRain, kAlbedo,
    kSnowTemp, kSurfTemp, kInputMass, kMobileMass, kDeposition, kTableCount
  };

  snow_model(const ModuleContext& context, int& error_code);
  ~snow_model() override;

  // --- Step operations ---
  void run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day, std::int64_t month,
                    std::int64_t year);
  void update_glaciers(std::int64_t minute, std::int64_t hour, std::int64_t day,
                       std::int64_t month, std::int64_t year);
  void flush_buffers();

  // --- Couplings ---
  int set_radiation_grid(double** grid);
  void set_runoff_arrays(double** arrays);
  // The glacier runoff goes into Qg of every subbasin each step, 0 where no
  // cell is glacierized, so that a module adding its own runoff to Qg never
  // finds a value of an earlier step there.
  void write_runoff_of_every_subbasin(bool every) { runoff_every_subbasin_ = every; }
  // The glacier share grid of the glacier model (null without one).
  double** glacier_fraction_grid() const { return glacier_.g; }
  void bind_input_grids(int interception_first);
  void init_lake_model(const std::string& section);
  void set_layered_snow(int flag) { heat_transfer_ = flag != 0; }
  int get_layered_snow() const { return heat_transfer_ ? 1 : 0; }
  // The soil model keeps snow layers (linked), their properties and the
  // temperature offset of fresh snow (K).
  void link_layered_snow(int linked, const snow::SnowLayerProperties* properties, double offset);
  int is_layered_snow_linked() const { return layered_ ? 1 : 0; }
  void set_dump_options(char dump_mode, char close_after_dump, char repair_after_dump,
                        long max_dump_files);

  // --- Queries ---
  int get_method() const { return module_switch > 0 ? method_ : 0; }
  double** get_snow_grid() const { return module_switch != 0 ? solid_.g : nullptr; }
  double get_T0R() const { return t0r_; }
  double get_transzone() const { return transzone_; }
  // Seasonal radiation melt factor of the day: between RMFMIN and RMFMAX,
  // lowest around the turn of the year.
  double seasonal_melt_factor(std::int64_t day, std::int64_t month) const;
  // Saturation vapour pressure over ice (hPa) at t (°C).
  static double saturation_vapour_pressure_ice(double t);

  // --- Tracers ---
  void init_tracers(int& error_code, int count, const TracerInfo* settings,
                    statistics_registry* registry, int registry_size) override;
  void release_tracers() override;
  void release() override;

  // --- Storage content file (snow_storage_section.cpp) ---
  // Keeps the soil model's storage file name (none: no section is written)
  // and, with read switch 1 and the glacier model on, reads the section
  // into the glacier runoff storages; a missing file or section warns and
  // keeps the cold start.
  void read_storage_content(const char* file_name, int read_switch);
  // Writes the section, appending to the file an earlier module began or
  // creating it; 64 when it cannot be written.
  void write_storage_content(bool append);
  virtual void report_storage_mismatch(const std::string& what, double value, double read);
  virtual void check_storage_value(double value, const std::string& what);
  // n: the subbasins of the ranking of "zonegrid_soilmodel", which the
  // section carries.
  int subbasin_count() const { return subbasin_count_; }
  const std::optional<std::string>& storage_file_name() const { return storage_file_; }

  // --- Access (tests, driver) ---
  snow::SnowMethod method() const { return static_cast<snow::SnowMethod>(method_); }
  const std::array<double, 14>& month_table(int k) const { return months_.at(k); }
  double daily_degree_day_factor() const { return step_.degree_day_factor; }
  double daily_temperature_melt_factor() const { return step_.temperature_melt_factor; }
  double daily_wind_melt_factor() const { return step_.wind_melt_factor; }
  double energy_balance_scaling() const { return enbal_scaling_; }
  double t0() const { return t0_; }
  std::int64_t dump_count() const { return dump_count_; }
  zone_statistics* table(table_id t) const { return tables_[t].table.get(); }
  const std::string& water_input_name() const { return input_name_; }
  int slide_count() const { return static_cast<int>(order_.size()); }

  // --- Glaciers and permafrost ---
  enum glacier_table_id {
    kFirnMelt, kIceMelt, kSnowOnGlacierMelt, kGlacierRunoff, kIceFreeSnow, kFirnWE,
    kMassBalance, kMassBalanceGlacierPart, kThawDepth, kGlacierTableCount
  };
  bool has_glacier_model() const { return glacier_.g != nullptr; }
  bool has_permafrost_model() const { return snow_free_days_.g != nullptr; }
  const snow::glacier_parameters& glacier_settings() const { return glacier_p_; }
  const snow::permafrost_parameters& permafrost_settings() const { return permafrost_p_; }
  // The runoff storages per subbasin: the glacier state of a warm start.
  snow::glacier_runoff_state& glacier_state() { return glacier_runoff_; }
  const std::vector<snow::subbasin_glacier_share>& glacier_shares() const { return shares_; }
  // The glacier records (process 0 of a dynamic glacier model, else null).
  const snow::glacier_list* glacier_records() const { return glaciers_.get(); }
  zone_statistics* table(glacier_table_id t) const { return glacier_tables_[t].table.get(); }
  // The yearly update of the dynamic glaciers (run by update_glaciers on
  // the evaluation date).
  void update_glaciers_of_year();
  // Seconds the last snow slides took for the gather of the snow grids, the
  // slide pass and the scatter back (0 where a part did not run here).
  struct slide_timing {
    double gather = 0;
    double pass = 0;
    double scatter = 0;
  };
  const slide_timing& last_slide_timing() const { return slide_timing_; }

 private:
  void construct();
  void read_section();
  void read_month_line(std::array<double, 14>& table, const char* what);
  void read_extended_section();
  void check_bounds();
  void build_tables();
  void build_table(table_id t, const char* header, int decimals);
  void bind_set_up_grids();
  void register_grids();
  // The snow albedo left in the "albedo" grid at the end of a step, kept
  // for a run that continues this one (snow_model.cpp).
  void register_albedo_state();
  // file without its extension, followed by suffix and the extension (".asc"
  // where file has none): the name of a grid kept beside the grid of that file.
  static std::string kept_beside(std::string file, const char* suffix);
  bool is_domain(int r, int c) const;
  // The slides run here: on process 0 of a decomposed run, else on every
  // object over the whole grid.
  bool slides_here() const { return !distributed_ || rank == 0; }
  int take_free_index();
  // A state grid: read from its file with readgrid 1, else new. A missing
  // file stops the run with the reader's error (21); for a grid this
  // project keeps beside another one (kept_beside, the on-glacier pack)
  // a missing file is a WARNING and the grid starts cold.
  void state_grid(model_grid& m, const std::string& id, bool temperature, bool kept = false);
  void new_grid(model_grid& m, const std::string& id, double domain_value, double outside,
                bool snow_rows);
  void prepare_slides();
  void interpolate_month_factors(std::int64_t day, std::int64_t month);
  snow::SnowStepParameters step_parameters() const;
  void cell_step(int r, int c, const snow::SnowStepParameters& p);
  // An inconsistent snow layer column found by the cell pass.
  struct dump_anomaly {
    int row = 0, col = 0;
    int solid_at = 0, liquid_at = 0;  // first anomalous level, 0 = none
  };
  void check_dump(int r, int c);
  void handle_dump(const dump_anomaly& a);
  void redistribute_snow_slides();
  void sync_layer_stacks();
  void lay_read_pack_on_empty_layers();
  void add_statistics();
  void write_outputs();
  snow::SnowLayerColumn layer_column(int r, int c) const;
  // Glaciers and permafrost (glacier_setup.cpp, glacier_step.cpp).
  void set_up_glaciers();
  void read_ice_firn_section();
  void read_number_line(const char* format, double* values, int count, int& read,
                        std::string* texts);
  void check_glacier_grids();
  void build_glacier_tables();
  void build_zone_table(glacier_table_id t, const char* header, int decimals);
  void compute_glacier_shares(bool recompute);
  void broadcast_glacier_shares();
  void register_glacier_grids();
  void set_up_glacier_list();
  void set_up_permafrost();
  snow::glacier_grids glacier_grid_view();
  // The tracer amounts of the snow on the glacier part through the step:
  // water before, received, left and melted (mm); sets the concentration
  // of the melt (glacier_step.cpp).
  void glacier_snow_tracers(int r, int c, double before, double received, double left,
                            double melt);
  bool glacier_cell_step(int r, int c, const snow::SnowStepParameters& p, double g,
                         snow::SnowLayerColumn* column);
  // Melts min(solid, potential) into the liquid water, lets the pack keep
  // what it holds (cwh * solid) and passes the rest to outflow (melt_only
  // when something melted); a layered pack's stack follows. Returns the melt.
  // The energy-balance state of a pack at a cell: its snow and surface
  // temperatures, evaporation and energy balance, kept in four grids (the
  // cell's snow-covered part or its glacierized part).
  struct pack_state_grids {
    double** snow_temperature;
    double** surface_temperature;
    double** evaporation;  // may be absent
    double** energy;
  };
  void load_pack_state(const pack_state_grids& grids, int r, int c, snow::SnowPack& pack) const;
  void store_pack_state(const pack_state_grids& grids, int r, int c,
                        const snow::SnowPack& pack) const;
  double melt_and_hold(double potential, double& solid, double& liquid, double& outflow,
                       double& melt_only, snow::SnowLayerColumn* column, double air) const;
  void add_glacier_statistics();
  void glacier_runoff();
  bool is_evaluation_step(std::int64_t minute, std::int64_t hour, std::int64_t day,
                          std::int64_t month) const;
  void release_glacier_model();

  // Storage content file: the kept name, the file while it is read.
  std::optional<std::string> storage_file_;
  std::FILE* storage_in_ = nullptr;

  // Section values.
  int method_ = 1;
  double transzone_ = 0, t0r_ = 0, t0_ = 0, cwh_ = 0, crfr_ = 0;
  std::array<std::array<double, 14>, 3> months_{};  // degree-day, temperature, wind
  double z0_ = 0, rmf_min_ = 0, rmf_max_ = 0, alb_min_ = 0, alb_max_ = 0;
  double max_deposition_slope_ = 55, max_deposition_factor_ = 1, min_slide_slope_ = 30,
         slide_mass_frac_ = 0.01, lwin_corr_ = 1, lwout_corr_ = 1, enbal_scaling_ = 1.0;
  int read_states_ = 0;
  double rmf_mean_ = 0, rmf_half_range_ = 0;
  static constexpr double kAngularStep = 0.017214206;  // 2 pi / 365 per day
  static constexpr double kDayOffset = -80;
  int landuse_layers_ = 1;

  // Snow row range: this process's rows, or all rows on process 0 with a
  // slide method.
  int snow_first_ = 0, snow_last_ = 0;
  bool whole_ = false;
  // Process 0 keeps whole grids (slides or dynamic glaciers in a decomposed
  // run). The same on every process: the grid reader takes its way by this
  // flag, and every process must take the same one.
  bool whole_on_0_ = false;
  bool distributed_ = false;
  slide_timing slide_timing_;

  // Registered grids.
  model_grid solid_, liquid_, total_, days_, age_, snowtemp_, surftemp_, energy_, input_mass_,
      mobile_mass_, deposition_, max_deposition_, order_row_, order_col_, snow_fraction_,
      rain_fraction_, outflow_, melt_;
  std::array<stat_table, kTableCount> tables_{};
  // The step's zone sums of the tables and, behind them, the tracer tables
  // (add_statistics; the memory stays from step to step).
  zone_row_sums statistic_sums_;
  std::vector<zone_statistics*> statistic_tables_;
  // The pack's outflow of the step as the cell pass computed it. The
  // "snowcover_outflow" grid is the water input of the modules after the
  // snow model (silting-up, the soil model and its layered pack write their
  // own input into it before the step's tables are fed), so the outflow
  // table reads this copy.
  Matrix own_outflow_;
  int own_outflow_index_ = 0;  // its pool entry, written as the snow outflow grid
  // With the soil model's layered pack: the water the cell pass left in the
  // pack (the evaporation of the snow, which the evapotranspiration takes
  // from the pack's grid before the step, is out of it already). What the
  // layers hold after the soil model's sub-steps is less by the water that
  // drained from them: that is outflow of the snow cover too.
  Matrix own_storage_;
  void add_layer_drainage();

  // Borrowed inputs.
  double** input_ = nullptr;
  std::string input_name_;
  double** temperature_ = nullptr;
  double** night_temperature_ = nullptr;
  double** wind_ = nullptr;
  double** vapour_ = nullptr;
  double** humidity_ = nullptr;
  double** radiation_ = nullptr;
  double** cloudiness_ = nullptr;
  double** surface_temperature_ = nullptr;
  double** canopy_unload_ = nullptr;
  double** canopy_longwave_ = nullptr;
  double** radiation_correction_ = nullptr;
  double** deposition_index_ = nullptr;
  double** snow_evaporation_ = nullptr;
  double** albedo_ = nullptr;
  double** elevation_ = nullptr;
  std::vector<double**> landuse_;  // 1..layers
  double** lake_codes_ = nullptr;
  double** ponding_ = nullptr;
  int lake_switch_ = 0;
  bool response_units_ = false;
  double** runoff_ = nullptr;  // Qg of the soil model, row 0 water
  bool runoff_every_subbasin_ = false;
  std::vector<double**> tracer_input_;  // 1..tracer count

  // Slides on process 0: whole-grid copies (or the pool grids with one
  // process) and the elevation order.
  std::array<Matrix, 6> whole_copies_;
  double** zone_whole_ = nullptr;
  double** slope_whole_ = nullptr;
  std::array<double**, 5> fraction_whole_{};  // 1..4
  std::vector<std::pair<int, int>> order_;     // cells from the highest down

  // Layered snow of the soil model.
  bool heat_transfer_ = false;
  bool layered_ = false;
  snow::SnowLayerProperties layer_props_;
  double fresh_snow_offset_ = 0;
  double*** swe_solid_ = nullptr;
  double*** swe_liquid_ = nullptr;
  double*** layer_thickness_ = nullptr;
  double*** layer_density_ = nullptr;
  double*** layer_temperature_ = nullptr;
  double** upper_index_ = nullptr;

  // Dumps.
  char dump_mode_ = 0, close_after_dump_ = 0, repair_after_dump_ = 0;
  long max_dump_files_ = 0;
  std::int64_t dump_count_ = 0;
  std::vector<std::vector<dump_anomaly>> dump_rows_;  // per row, filled by the pass

  // Glacier model: parameters, grids, tables, per-subbasin shares and
  // runoff storages, the records (process 0, dynamic glaciers).
  snow::glacier_parameters glacier_p_;
  model_grid glacier_, glacier_codes_, melt_firn_, melt_ice_, mass_balance_, old_mass_balance_,
      solid_g_, liquid_g_, total_g_, snowtemp_g_, surftemp_g_, energy_g_, glacier_old_,
      glacier_codes_old_, snow_melt_g_, snow_evaporation_g_, firn_total_;
  stack_array firn_own_;
  double*** firn_ = nullptr;
  int firn_index_ = 0;
  int albedo_state_index_ = 0;  // pool entry of the kept snow albedo
  std::string firn_file_;
  int firn_write_code_ = 0;
  double** debris_ = nullptr;
  double** glacier_radiation_ = nullptr;
  double a_ice_mean_ = 0, a_ice_half_ = 0, a_snow_mean_ = 0, a_snow_half_ = 0;
  double a_ice_ = 0, a_snow_ = 0;  // seasonal factors of the step
  std::array<stat_table, kGlacierTableCount> glacier_tables_{};
  std::vector<snow::subbasin_glacier_share> shares_;
  snow::glacier_runoff_state glacier_runoff_;
  std::vector<double> ice_input_, firn_input_, snow_input_;
  // Per tracer 1..n the tracer amount the snow on the glacier part holds
  // (pool grid, snow rows) and the concentration of its melt in the step.
  std::vector<model_grid> snow_tracer_g_;
  std::vector<Matrix> snow_melt_concentration_g_;
  // Per tracer 1..n the tracer amounts entering the storages of the step
  // (mm times concentration over the subbasin), firn, ice and snow melt.
  std::vector<std::array<std::vector<double>, 3>> glacier_tracer_input_;
  std::vector<zone_stat_record> glacier_weights_;  // per subbasin, of the ice-melt input
  std::unique_ptr<snow::glacier_list> glaciers_;
  std::array<Matrix, 2> glacier_whole_;  // process 0: elevation, subbasins
  // The subbasin ranking of "zonegrid_soilmodel" (set up always): the
  // grid, the rank of every code, the records 0..n and n.
  double** subbasins_ = nullptr;
  std::vector<int> subbasin_ranks_;
  std::vector<zone_stat_record> subbasin_records_;
  int subbasin_count_ = 0;
  // Permafrost.
  snow::permafrost_parameters permafrost_p_;
  model_grid snow_free_days_, snow_cover_days_;
  double** thaw_coefficient_ = nullptr;
  double** thaw_depth_ = nullptr;
  double** root_depth_ = nullptr;

  // Per-step values.
  snow::SnowStepParameters step_{};
  double night_fraction_ = 0, day_fraction_ = 1;
  time_stamp now_{0, 0, 1, 1, 2000};
};
