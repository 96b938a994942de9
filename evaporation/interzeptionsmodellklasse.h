// Interception model: the water input of every cell is held on the leaves
// of one or more vegetation layers up to their capacity, evaporates from
// there against the evapotranspiration model's potentials, and the rest
// falls through to the layer below and to the ground.
//
// Section "[interception_model]" (lines 1 and 2, switch and time step, are
// read by teilmodellklasse; each line's label appears in its error message):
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
//       concentrations) from the grid files  "readgrid parameter for "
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
// "concflux_tracer_i_snow_model", else "..._irrigation", else "..._input".
// n is the layer count of the multilayer land-use table, else 1.
//
// Gives, per layer l = 0..n (layer 0 the totals leaving the canopy), each at
// the lowest free pool index: "interception_storage"l (mm),
// "interception_evaporation"l and "throughfall"l (mm per step), with the
// files and write codes of lines 10/11, 7/8 and 4/5, and a statistics table
// each ("interception_evaporation_in_mm_layer_l_", "interception_storage_in_
// mm_layer_l_", "throughfall_in_mm_layer_l_"); the tracer grids and tables of
// teilmodellklasse.
//
// Errors ("FATAL: " entry, code thrown; the constructor returns it through
// its error-code argument, other exceptions as 103): 1161 a method other
// than 1, 2, 11, 12, 21, 22, 31, 32; 17 a line not readable, or a snow-canopy
// method (above 20), which this program does not have yet; 33 a grid
// missing (also a tracer input grid, from init_tracers); 12 no free pool
// entry; 11 the control file not closed; and those of teilmodellklasse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/teilmodellklasse.h"
#include "framework/zone_stat_record.h"

class zonalstatistic;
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

class interzeptionsmodellklasse : public teilmodellklasse {
 public:
  static constexpr int kMethodCode = 1161;
  // Glacier shares at or above this clear the canopy of the cell.
  static constexpr double kWholeGlacier = 0.99999;

  // One registered grid of a layer with its file, statistics and pool entry.
  struct layer_output {
    Matrix grid;
    std::string file_name;
    std::string statistics_file;
    std::vector<zone_stat_record> records;
    std::unique_ptr<zonalstatistic> table;
    int index = 0;
  };

  interzeptionsmodellklasse(const ModuleContext& context, int& error_code);
  ~interzeptionsmodellklasse() override;

  // The method when the module is on, else 0. The driver runs interception
  // before the snow model for 11 and above.
  int get_method() const { return module_switch > 0 ? method_ : 0; }
  // The snow model's rain/snow threshold temperature and the half-width of
  // its transition zone (deg C), for the snow canopy.
  void set_rain_snow_split(double threshold, double transition_zone);

  // Base tracer set-up, then the input concentration grid of every tracer.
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
  double capacity(int k, int r, int c);
  // Evaporation from the storage of layer k by the method's variant; lowers
  // the potential transpiration of the layer (and of layer 0 with several
  // layers).
  void evaporate(int k, int r, int c, bool several);
  void one_layer(int r, int c, double p);
  void several_layers(int r, int c, double p);
  void add_layer_statistics(int l, int r, int c, int zone, double weight);
  void add_tracer_storage(int r, int c, int zone, double storage);

  int method_ = 1;
  int layers_ = 1;
  double max_thickness_ = 0;
  double threshold_ = 0;
  double transition_zone_ = 0;
  double current_capacity_ = 0;
  statistics_registry* registry_ = nullptr;
  int registry_capacity_ = 0;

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

  // Time of the last step (-1 before the first).
  std::int64_t last_minute_ = -1, last_hour_ = -1, last_day_ = -1, last_month_ = -1,
               last_year_ = -1;
};
