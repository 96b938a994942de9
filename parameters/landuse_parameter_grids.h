// The per-cell land-use parameter grids of every land-use layer, the
// vegetation-period grids and the state grids of the dynamic phenology.
//
// The process modules read their daily vegetation parameters from these
// grids. The set-up object owns one of these objects (built in its stage 14,
// after the land-use code check and the land-use layer code grids) and
// forwards its named operations to it.
//
// Gives (pool identifiers; "per layer" = identifier followed by the layer
// number 1..L; a grid already in the pool under the identifier, e.g. a
// standard grid read from a file, is taken over, otherwise registered with
// write code 0 over this process's strip and its halo rows, all values 0):
//   "SurfaceEvaporationResistance"   rs_evaporation of the layer-1 class
//   per layer: "root_depth", "vegetation_coverage_degree",
//     "leaf_area_index", "SurfaceCanopyResistance",
//     "SurfaceIntercepResistance", "RoughnessLength", "VegetationStart",
//     "VegetationStop", "VegetationDuration" (steps since the vegetation
//     period began)
//   with a dynamic-phenology class: "TemperatureAVG" (mean temperature of the
//     day so far), "StartDayOfLeaveFall", "TemperatureMOVAVG7" (7-day mean,
//     with a stack of levels 0..7: the last seven day means in 1..7, the
//     count of cold days in 0; write code = ones digit of that of
//     "TemperatureAVG") and per layer "SumOfForcingUnits", "Pheno_start",
//     "SumOfChillingUnits", "FStar_ForcingThreshold"
//   A daily parameter grid ("SurfaceEvaporationResistance" and the per-layer
//     grids up to "VegetationDuration") that is a standard grid read from its
//     file keeps the values read until the first end of a day: a run that
//     starts from the grids another run wrote at its end (write code 3)
//     continues from them instead of computing them for its start date.
//     The same holds for the layer-1 "albedo" when it is read from its file.
//   A "TemperatureMOVAVG7" taken over from the run's grids (a standard grid)
//     keeps its days in the stack "<file name without extension>_days.stack"
//     (levels 0..7 of its stack, the day counter in level 8): written at
//     the end of the run when the grid's write code is 3, read at set-up
//     when the grid is read from its file (without the stack file a
//     WARNING, and the days start empty as in a cold start), so that the
//     7-day mean of a warm start goes on as in an unbroken run.
//   with a DynamicPhenology_3 or _4 class: per layer "MultipleStartTimes", a
//     stack of levels 0..E (E the largest fix-point count) over all rows,
//     write code 3; layer 1's stack is written as "<file>_End" at release
//     and read back at set-up when "SumOfForcingUnits1" is read from its
//     file (a run that continues the phenology of the run before; without
//     the file the reader's error 21), so that the fix points that forcing
//     fixed go on as in an unbroken run
// Reads: "albedo" (must exist; layer-1 Albedo), the elevation model (pool
// entry 2), the land-use layer code grids (table positions), "temperature"
// (with dynamic phenology; degrees C) and "MeanThetaInRootZone" (optional;
// mean root-zone suction in m; the TOPMODEL build looks it up too and uses
// it when a run provides it). The TOPMODEL update also reads
// "available_soil_moisture" (mm) and "soil_storage" (relative filling).
//
// The daily update runs on the step that ends at 24:00 (with the hour
// shift). The step length it is given is the evapotranspiration model's
// step, or the run's step when that model is off (a day's sum of hourly
// temperatures divided by 1440 would be a multiple of the daily mean). A
// step that does not divide the day, or an hour shift off the step grid,
// means that no day ever ends: one WARNING says so at the first update.
// Monthly resistances of positional classes follow the calendar date (leap
// days included); DynamicPhenology_2 and _4 sum forcing from the end of
// dormancy up to the season's reset day, not after it.
//
// Bounds after each computation: root depth and roughness length at least
// 0.01, coverage 0..1, leaf area, interception and (at set-up and in the
// TOPMODEL build) canopy resistance at least 0, evaporation resistance at
// least 0 at set-up.
//
// Errors: 12 no "albedo" or no free pool entry, 33 no "temperature" with
// dynamic phenology, 31 a layer code grid value that is no land-use table
// position (naming the cell and grid), and the course codes 150, 151, 152
// and 154.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/error_codes.h"
#include "framework/modelobject.h"
#include "framework/module_context.h"

// The four grids of the TOPMODEL soil model that the root-zone transfer
// changes; null when the soil model has not made them.
struct topmodel_soil_grids {
  double** soil_storage_old = nullptr;
  double** saturated_soil_partition = nullptr;
  double** inaktive_field_capacity = nullptr;
  double** inaktive_soil_moisture = nullptr;
  bool complete() const {
    return soil_storage_old != nullptr && saturated_soil_partition != nullptr &&
           inaktive_field_capacity != nullptr && inaktive_soil_moisture != nullptr;
  }
};

class LanduseParameterGrids : public modelobject {
 public:
  static constexpr int kNoAlbedoError = err::kPoolFull;
  static constexpr int kNoTemperatureError = err::kGridNotFound;
  static constexpr int kPositionError = err::kLanduseCode;

  // Per-layer grids, in the order of their registration.
  enum layer_grid {
    kRootDepth,
    kCoverage,
    kLeafArea,
    kCanopyResistance,
    kInterceptionResistance,
    kRoughness,
    kVegetationStart,
    kVegetationStop,
    kVegetationDuration,
    kForcingSum,
    kPhenoStart,
    kChillingSum,
    kForcingRequirement,
    kStartTimes,
    kLayerGridCount
  };
  static const char* layer_grid_name(layer_grid g);

  // The run's settings: log, grid pool, geometry and strip, row extents,
  // start time, min_to_int_end, report interval, land-use table (entries
  // 0..landuse_count) and output settings.
  LanduseParameterGrids(const ModuleContext& context, int landuse_count);

  // Set-up: creates or takes over the grids of layers 1..L (layer code grids
  // codes[1..L]) and fills them for the start date.
  void generate(const std::vector<double**>& codes);
  // Pool entries registered by generate.
  int registered_grid_count() const { return registered_; }

  // Per step of the Richards programs; true at the end of a model day.
  bool update(std::int64_t minute, std::int64_t hour, std::int64_t day, std::int64_t month,
              std::int64_t year, int step_minutes);
  // Per step of the TOPMODEL program: previous is the set-up's current date
  // (the previous step) and becomes the step's date at the end of a day.
  void compute_topmodel(std::int64_t minute, std::int64_t hour, std::int64_t day,
                        std::int64_t month, std::int64_t year, int step_minutes,
                        const topmodel_soil_grids& soil, time_stamp& previous);

  // The steps of the phenology.
  void accumulate_daily_temperature(int step_minutes);
  void close_temperature_day();
  void update_dynamic_phenology(int day_of_year, int layers);

  // Writes layer 1's "MultipleStartTimes" stack (when made here) as
  // "<file name>_End", and the days of the 7-day mean (below).
  void write_end_states();

  bool has_dynamic_phenology() const { return dynamic_; }
  int layer_count() const { return layers_; }
  int largest_fixpoint_count() const { return largest_n_; }
  // The date stored at the last end of a day.
  const time_stamp& stored_date() const { return current_time; }
  double** layer(layer_grid g, int k) const;
  double*** start_times(int k) const;
  double** shared_grid(const std::string& identifier) const;

 private:
  struct made_grid {
    double** grid = nullptr;
    int index = 0;
    bool made = false;
    bool read = false;  // a standard grid read from its file
  };
  made_grid take_or_register(const std::string& identifier, int write_code = 0);
  int free_index();
  void scan_table();
  void make_grids();
  void attach_tables();
  void initial_values(int k);
  void initial_phenology(int k, int r, int c, int position);
  void initial_start_times(int k, int r, int c, const LanduseRecord& cls, double elevation);
  // Position of the class of layer k at (r, c); 0 for an empty layer.
  int class_at(int k, int r, int c);
  // The day's parameters of one cell and layer.
  struct calendar_date {
    int day;
    int month;
    int year;
  };
  void compute_cell(int k, int r, int c, int position, const calendar_date& date,
                    bool all_parameters, bool at_setup = false);
  // At set-up: the grid g of layer k (kLayerGridCount: the evaporation
  // resistance) was read from a file and keeps its values until the first
  // end of a day.
  bool kept_at_setup(int g, int k) const;
  // One WARNING at the first update when no step can end a day.
  void warn_if_days_never_end(int step_minutes);
  bool day_end_checked_ = false;
  void vegetation_period(int k, int r, int c, const LanduseRecord& cls, int doy, bool topmodel);
  void apply_bounds(int k, int r, int c, int when);
  void set_layer_nodata(int k, int r, int c, bool with_albedo);
  void count_vegetation_duration();
  void set_vegetation_flags(int doy);
  void reset_day_temperatures();
  void find_forcing_grids();
  void log_update(std::int64_t minute, std::int64_t hour, std::int64_t day, std::int64_t month,
                  std::int64_t year, int step_minutes);
  void root_zone_transfer(int r, int c, double old_depth, int deepest,
                          const topmodel_soil_grids& soil);
  // The days of the 7-day mean over a warm start (see the file header).
  static constexpr int kDaysLevels = 8;
  void read_days();
  // Layer 1's fix points from the "<file>_End" stack of the run before.
  void read_start_times();
  void write_days();
  std::string days_file_;
  bool write_days_ = false;
  bool own(int r, int c) const;
  // Held rows of a made grid: the strip and one halo row on each side.
  std::int64_t held_first() const;
  std::int64_t held_last() const;

  int landuse_count_ = 0;
  int layers_ = 0;
  int largest_n_ = 0;
  bool dynamic_ = false;
  bool per_cell_ = false;
  int registered_ = 0;
  bool forcing_looked_up_ = false;
  int day_counter_ = 0;
  owned_cells cells_;

  std::vector<double**> codes_;
  std::array<std::vector<double**>, kLayerGridCount> layer_grids_;
  std::array<std::vector<int>, kLayerGridCount> layer_index_;
  std::array<std::vector<char>, kLayerGridCount> layer_read_;
  bool evaporation_resistance_read_ = false;
  std::vector<double***> start_time_stacks_;
  bool start_times_made_ = false;
  double** albedo_ = nullptr;
  bool albedo_read_ = false;  // "albedo" read from its file: kept at set-up
  double** evaporation_resistance_ = nullptr;
  int evaporation_resistance_index_ = 0;
  double** temperature_avg_ = nullptr;
  double** leaf_fall_ = nullptr;
  double** mean7_ = nullptr;
  double*** mean7_stack_ = nullptr;
  int mean7_index_ = 0;
  double** temperature_ = nullptr;
  double** mean_suction_ = nullptr;
  double** available_moisture_ = nullptr;
  double** soil_storage_ = nullptr;

  std::vector<Matrix> owned_grids_;
  std::vector<Matrix3D> owned_stacks_;
};
