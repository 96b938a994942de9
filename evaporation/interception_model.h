// Interception model: the water input of every cell is held on the leaves
// of one or more vegetation layers up to their capacity, evaporates from
// there against the evapotranspiration model's potentials, and the rest
// falls through to the layer below and to the ground.
//
// Section "[interception_model]" (lines 1 and 2, switch and time step, are
// read by submodel; each line's label appears in its error message):
//    3  method (interception_method)     " method for "
//    4  throughfall grid file, layer 0   "name outflow grid for "
//    5  its write code (all layers)      "write code outflow grid for "
//    6  statistics file and code         "name outflow statistics file for "
//    7  evaporation grid file, layer 0   "name potential interception evaporation grid for "
//    8  its write code                   "write code potential interception evaporation grid for "
//    9  statistics file and code         "name potential interception statistics file for "
//   10  storage grid file, layer 0 (read at the start with readgrid 1)
//                                        "name interception storage grid for "
//   11  its write code                   "write code interception storage grid for "
//   12  statistics file and code         "name interception storage statistics file for "
//   13  maximum water layer thickness, mm per unit leaf area index (used
//       where the land-use table gives no IntercepCap)
//                                        "parameter interception storage maximum water layer thickness for "
//   14  readgrid: 1 reads the initial storage (and the tracer storage
//       concentrations, and with a snow canopy the canopy load, albedo, age,
//       previous canopy temperature and the canopy's tracer stores) from the
//       grid files
//                                        "readgrid parameter for "
//   15- only for the snow canopy methods (above 20), three lines per grid
//       (file name, write code, statistics file and code), in this order:
//       below-canopy temperature, humidity, shortwave, wind; canopy snow
//       load, age, albedo, sublimation, unloaded snow, liquid output; then
//       the minimum leaf area index and roughness length above which a cell
//       runs the canopy model and the leaf-area scaling factor; for 31 and
//       32 the canopy energy balance, canopy temperature, previous canopy
//       temperature and canopy-minus-air temperature (labels in
//       interception_snow_canopy.cpp).
// The routing-only mode and a switch of 0 read nothing after line 2. File
// names of layers k >= 1 get "_Layer_k" before the name's last ".".
//
// Reads from the grid pool: per layer k = 1..n "landuse"k (land-use table
// positions), "leaf_area_index"k, "vegetation_coverage_degree"k (0..1),
// "RoughnessLength"k, "SurfaceCanopyResistance"k, "SurfaceIntercepResistance"k;
// per layer l = 0..n "pot_transpiration"l and "potential_InterceptionEvap"l
// (mm per step, lowered in place by the interception evaporation) and
// "real_transpiration"l; the water input (mm per step): "snowcover_outflow"
// or else "precipitation" for methods 1 and 2, "precipitation" otherwise;
// "[elevation_model]"; "GlacierizedCells" or else "ice_firn" (glacier share,
// optional); with hydrologic response units "HydrologicResponseUnits" and
// "MasterHydrologicResponseUnits"; per tracer i the input concentration
// "concflux_tracer_i_snow_model", else "..._irrigation", else "..._input";
// before the snow model (methods 11 and above) the snow model's is skipped,
// since that model takes the interception's outflow. With the snow canopy
// the outflow concentration "concflux_tracer_i_interception_model" is that
// of all the water the crowns let down, the bucket's throughfall and the
// solid unload together, and the canopy keeps a tracer store of its own
// (interception_snow_canopy.cpp).
// n is the layer count of the multilayer land-use table, else 1.
// Snow canopy methods also read the air temperature (deg C; "corr_temperature",
// else "temperature", else "temperature_14"), "AspectCorrectedGlobalRadiation"
// (Wh/m2 per step), "wind_speed" (m/s), "air_humidity" (0..1) and
// "cloudiness" (0..1); 31 and 32 also the snow model's "albedo",
// "snow_storage_total" (mm) and "surftemp" (K).
//
// Gives, per layer l = 0..n (layer 0 the totals leaving the canopy), each at
// the lowest free pool index: "interception_storage"l (mm),
// "interception_evaporation"l and "throughfall"l (mm per step), with the
// files and write codes of lines 10/11, 7/8 and 4/5, and a statistics table
// each ("interception_evaporation_in_mm_layer_l_", "interception_storage_in_
// mm_layer_l_", "throughfall_in_mm_layer_l_"); the tracer grids and tables of
// submodel. Snow canopy methods add, each at the lowest free pool
// index: "Snow_canopy_load" (mm), "Snow_canopy_albedo", "Snow_canopy_age"
// (days), "Snow_canopy_sublim", "Snow_canopy_unload_solid",
// "Snow_canopy_unload_liquid" (mm per step), "Snow_canopy_temperature"
// (deg C), "Snow_canopy_rh" (0..1), "Snow_canopy_rad" (as its input, Wh/m2
// per step), "Snow_canopy_wind" (m/s), "Snow_canopy_IR_radiation" (W/m2,
// file "SCN_IR", never written); for 31 and 32 "Canopy_Energy_balance"
// (W/m2), "CEB_Canopy_Temperature", "CEB_Canopy_Temperature_Old" and
// "CEB_DUMMY" (K); one statistics table each except the long-wave grid.
// Where the canopy does not run in a step (a glacier share of 1 or more, or
// a leaf area or roughness below the canopy minimum), the four below-canopy
// weather grids take the step's open-air values and nothing is unloaded, so
// the snow model never reads a value left from the set-up or an earlier
// step there.
//
// Errors ("FATAL: " entry, code thrown; the constructor returns it through
// its error-code argument, other exceptions as 103): 1161 a method other
// than 1, 2, 11, 12, 21, 22, 31, 32; 17 a line not readable; 1160 methods
// 31 and 32 without "albedo", "snow_storage_total" or "surftemp" (checked in
// that order); 33 a grid missing (also a tracer input grid, from
// init_tracers); 12 no free pool entry; 11 the control file not closed; and
// those of submodel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "evaporation/grid_stack.h"
#include "framework/owned_cells.h"
#include "framework/submodel.h"
#include "framework/zone_stat_record.h"
#include "services/zone_row_sums.h"

class zone_statistics;
namespace snow {
struct CanopySnowState;
}
struct statistics_registry;

// Tens digit: where the bucket sits; units digit: what limits the
// evaporation from the leaves.
enum class interception_method {
  after_snow_transpiration = 1,     // on the snow outflow; E limited by the potential transpiration
  after_snow_interception = 2,      // on the snow outflow; E limited by the potential interception evaporation
  before_snow_transpiration = 11,   // on the precipitation, before the snow model
  before_snow_interception = 12,
  canopy_transpiration = 21,        // 11 with the snow canopy model in front
  canopy_interception = 22,
  canopy_balance_transpiration = 31,  // 21 with the canopy energy balance
  canopy_balance_interception = 32,
};

// Grids of the snow canopy, in the order they take pool entries; the last
// four only with the canopy energy balance.
enum class canopy_grid {
  load,                    // "Snow_canopy_load", mm (state)
  albedo,                  // "Snow_canopy_albedo" (state)
  age,                     // "Snow_canopy_age", days (state)
  sublimation,             // "Snow_canopy_sublim", mm per step
  unload_solid,            // "Snow_canopy_unload_solid", snow reaching the ground, mm per step
  unload_liquid,           // "Snow_canopy_unload_liquid", input of the bucket, mm per step
  temperature,             // "Snow_canopy_temperature", deg C below the canopy
  humidity,                // "Snow_canopy_rh", 0..1 below the canopy
  radiation,               // "Snow_canopy_rad", shortwave below the canopy, unit of its input
  wind,                    // "Snow_canopy_wind", m/s below the canopy
  longwave,                // "Snow_canopy_IR_radiation", W/m2 below the canopy
  energy_balance,          // "Canopy_Energy_balance", residual W/m2
  canopy_temperature,      // "CEB_Canopy_Temperature", K
  canopy_temperature_old,  // "CEB_Canopy_Temperature_Old", K (state)
  temperature_difference,  // "CEB_DUMMY", canopy minus air above, K
};
inline constexpr int kCanopyGrids = 15;
inline constexpr int kCanopyGridsWithoutBalance = 11;

class interception_model : public submodel {
 public:
  static constexpr int kMethodCode = 1161;
  static constexpr int kCanopyBalanceInput = 1160;
  // Glacier shares at or above this clear the canopy of the cell.
  static constexpr double kWholeGlacier = 0.99999;

  // One registered grid of a layer with its file, statistics and pool entry.
  struct layer_output {
    Matrix grid;
    std::string file_name;
    std::string statistics_file;
    std::vector<zone_stat_record> records;
    std::unique_ptr<zone_statistics> table;
    int index = 0;
    int write_code = 0;
    int statistics_code = 0;
  };

  interception_model(const ModuleContext& context, int& error_code);
  ~interception_model() override;

  // The method when the module is on, else 0. The driver runs interception
  // before the snow model for 11 and above.
  int get_method() const { return module_switch > 0 ? method_ : 0; }
  // The snow model's rain/snow threshold temperature and the half-width of
  // its transition zone (deg C), for the snow canopy.
  void set_rain_snow_split(double threshold, double transition_zone);

  // Base tracer set-up, the input concentration grid of every tracer and,
  // with the snow canopy, its tracer store.
  void init_tracers(int& error_code, int count, const TracerInfo* settings,
                    statistics_registry* registry, int registry_size) override;
  void release_tracers() override;
  void flush_buffers();
  void run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day, std::int64_t month,
                    std::int64_t year);
  void release() override;

  // --- Access ---
  int layer_count() const { return layers_; }
  double max_water_layer() const { return max_thickness_; }
  double rain_snow_threshold() const { return threshold_; }
  double transition_zone() const { return transition_zone_; }
  double current_capacity() const { return current_capacity_; }
  // Layer l = 0..n.
  const layer_output& storage(int l) const { return at(storage_, l); }
  const layer_output& evaporation(int l) const { return at(evaporation_, l); }
  const layer_output& throughfall(int l) const { return at(throughfall_, l); }
  double** water_input() const { return input_; }
  double** tracer_input(int i) const { return tracer_input_.at(static_cast<std::size_t>(i)); }
  // Snow canopy (methods above 20).
  bool has_snow_canopy() const { return method_ > 20; }
  bool has_canopy_balance() const { return method_ > 30; }
  double min_canopy_lai() const { return min_lai_; }
  double min_canopy_roughness() const { return min_roughness_; }
  double lai_scaling() const { return lai_scaling_; }
  const layer_output& canopy(canopy_grid g) const {
    return canopy_.at(static_cast<std::size_t>(g));
  }
  const GridStack* temperature_stack() const { return temperature_stack_.get(); }
  // The tracer the snow canopy holds, tracer i = 1..n: an amount (mm times
  // concentration) for a tracer that stays behind evaporating water, the
  // concentration of the load for one that leaves with it.
  double** canopy_tracer(int i) const {
    return canopy_tracer_.at(static_cast<std::size_t>(i)).rows();
  }

 private:
  static const layer_output& at(const std::vector<layer_output>& v, int l) {
    return v.at(static_cast<std::size_t>(l));
  }
  void construct();
  void read_section();
  void bind_inputs();
  void register_layer_grids();
  void register_output(layer_output& o, const std::string& identifier, int write_code,
                       bool read_storage);
  void build_statistics(layer_output& o, const std::string& table_name, int code);
  double** pool_grid(int index) const { return grid_pool[index].grid; }

  // The cell's interception capacity (mm) in layer k.
  double capacity(int k, int r, int c) const;
  // The capacity of the last vegetated layer of the last cell (row-major)
  // whose bucket the step computed: what current_capacity() reports.
  double last_cell_capacity(const owned_cells& cells) const;
  // Evaporation from the storage of layer k by the method's variant; lowers
  // the potential transpiration of the layer (and of layer 0 with several
  // layers).
  void evaporate(int k, int r, int c, bool several);
  // cin: the concentration of the bucket's input per tracer 1..n.
  void one_layer(int r, int c, double p, const double* cin);
  void several_layers(int r, int c, double p, const double* cin);
  // The tracers of a cell with several layers over its step: p the input,
  // held the water the layers held at the start, throughfall what left the
  // last layer (mm).
  void mix_tracers_of_layers(int r, int c, double p, double held, double throughfall,
                             const double* cin);
  // Add the cell to the row sums of the tables (from the thread of row r):
  // layer l's three tables; the tracers' tables, with the storage as the
  // weight of an evaporating tracer; the canopy's tables.
  void add_layer_statistics(int l, int r, int c, int zone, double weight);
  void add_tracer_storage(int r, int c, int zone, double storage);

  // Snow canopy (interception_snow_canopy.cpp).
  layer_output& canopy_out(canopy_grid g) { return canopy_[static_cast<std::size_t>(g)]; }
  double& canopy_at(canopy_grid g, int r, int c) {
    return canopy_[static_cast<std::size_t>(g)].grid[r][c];
  }
  int canopy_grid_count() const {
    return has_canopy_balance() ? kCanopyGrids : kCanopyGridsWithoutBalance;
  }
  void read_canopy_section();
  void bind_canopy_inputs();
  void register_canopy_grids();
  void register_day_temperatures();
  void read_day_temperatures(const std::string& file_name);
  void store_day_temperatures();
  void push_temperature(std::int64_t minute, std::int64_t hour, std::int64_t day,
                        std::int64_t month, std::int64_t year);
  void reset_canopy_tables();
  // Runs the canopy (or passes the cell in the open) and returns the water
  // input of the bucket. The tracers follow the water: cin holds the
  // precipitation's concentration per tracer 1..n on entry and that of the
  // bucket's input (rain and melt dripping from the load) on return;
  // unload takes the amount (mm times concentration) that the solid
  // unload carries to the ground.
  double canopy_cell(int r, int c, double p, double* cin, double* unload);
  // The below-canopy weather grids of a cell where the canopy does not run:
  // the step's open-air temperature, humidity, shortwave and wind; no
  // long-wave radiation from crowns.
  void open_air_below_canopy(int r, int c);
  // The canopy's tracer store over the step: snowfall reaching the crowns
  // (its concentration cin), the load at the start and at the end, the
  // water leaving the load (sublimation, drip, solid unload by melt); fills
  // cin and unload as canopy_cell describes. Sublimation leaves a tracer
  // that stays behind evaporating water in the crowns.
  struct canopy_water {
    double snowfall = 0, rain = 0, load_start = 0, load_end = 0, sublimation = 0, drip = 0,
           melt_unload = 0;
  };
  void canopy_tracers(int r, int c, const canopy_water& w, double* cin, double* unload);
  void register_canopy_tracers();
  void fill_canopy_balance(snow::CanopySnowState& s, int r, int c, double radiation,
                           double min_canopy_resistance, double min_interception_resistance,
                           double max_roughness);
  void add_canopy_statistics(int r, int c, int zone, double weight);
  void end_canopy_step(std::int64_t minute, std::int64_t hour, std::int64_t day,
                       std::int64_t month, std::int64_t year);
  void flush_canopy_tables();
  void release_canopy();

  int method_ = 1;
  int layers_ = 1;
  double max_thickness_ = 0;
  double threshold_ = 0;
  double transition_zone_ = 0;
  double current_capacity_ = 0;
  // Row sums of the tables in the cell loop: evaporation, storage and
  // throughfall of layer l are tables 3l, 3l + 1 and 3l + 2; the snow
  // canopy's tables follow from canopy_tables_, the tracers' (1..n) from
  // tracer_tables_ + 1.
  zone_row_sums layer_sums_;
  std::size_t canopy_tables_ = 0;
  std::size_t tracer_tables_ = 0;

  // Section values shared by all layers.
  std::string throughfall_file_, evaporation_file_, storage_file_;
  std::string throughfall_stat_file_, evaporation_stat_file_, storage_stat_file_;
  int throughfall_write_ = 0, evaporation_write_ = 0, storage_write_ = 0;
  int throughfall_stat_ = 0, evaporation_stat_ = 0, storage_stat_ = 0;

  // Owned, per layer 0..n.
  std::vector<layer_output> storage_, evaporation_, throughfall_;
  // Borrowed: per layer 1..n (index 0 unused).
  std::vector<double**> landuse_, lai_, coverage_, roughness_, canopy_resistance_,
      interception_resistance_;
  // Borrowed: per layer 0..n.
  std::vector<double**> pot_transpiration_, pot_interception_, real_transpiration_;
  double** input_ = nullptr;
  double** elevation_ = nullptr;
  double** glacier_ = nullptr;
  double** hru_ = nullptr;
  double** hru_master_ = nullptr;
  std::vector<double**> tracer_input_;  // 1..tracer count

  // Snow canopy settings and grids.
  double min_lai_ = 0;
  double min_roughness_ = 0;
  double lai_scaling_ = 1;
  std::array<layer_output, kCanopyGrids> canopy_;
  double** air_temperature_ = nullptr;
  double** radiation_ = nullptr;  // Wh/m2 per step
  double** wind_ = nullptr;
  double** humidity_ = nullptr;
  double** cloudiness_ = nullptr;
  double** ground_albedo_ = nullptr;
  double** snow_total_ = nullptr;
  double** surface_temperature_ = nullptr;
  std::unique_ptr<GridStack> temperature_stack_;
  // The snow canopy's tracer store per tracer 1..n (index 0 unused) and its
  // pool entries "concstor_tracer_<i>_snow_canopy": state as the bucket's
  // tracer grids, written with their write code as "<the tracer grid's
  // file without extension>_canopy.<extension>" and read back with
  // readgrid 1 (a missing file: a WARNING and an empty store).
  std::vector<Matrix> canopy_tracer_;
  std::vector<int> canopy_tracer_index_;
  // Pool entry of the day of air temperatures (the cells of
  // temperature_stack_) as state for a warm start: levels 0..capacity - 1,
  // the oldest first, nodata in the levels not filled yet; written at the end
  // of the run when the canopy snow load is, read back with it.
  int day_temperatures_index_ = 0;

  // Time of the last step (-1 before the first).
  std::int64_t last_minute_ = -1, last_hour_ = -1, last_day_ = -1, last_month_ = -1,
               last_year_ = -1;
};
