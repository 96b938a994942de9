// Silting-up model: the sealing of tilled soil under rain. Once per model
// step, before the soil model, every cell adds the water reaching the ground
// to the water on its surface and lets into the soil only what the
// infiltration capacity of the step allows. The capacity decays from an
// initial to a final rate as the kinetic energy of the rain since the last
// tillage accumulates; a long enough dry spell restarts the accumulation.
// The rest becomes the silting-up direct runoff, which the soil model takes
// up as surface runoff.
//
// Section "[SiltingUpModel]" (lines 1 and 2, switch and time step, are read
// by submodel; a line that cannot be read names its description):
//    1  method (silting_method), optional: a line that does not begin with
//       an integer is line 2 and the method is 1
//    2  SDISP statistics file and code
//                 "name of the statistics for silting disposition SDISP "
//    3  QDSU statistics file and code
//                 "name of the statistics for direct runoff from silting up model (QDSU) "
//    4/5   disposition grid file, write code   "name of the silting-up-disposition-grid, "
//    6/7   rain pause grid file, write code    "name of the RAINPAUSE-grid, "
//    8/9   kinetic energy grid file, write code "name of the EKIN-grid, "
//   10/11  tillage time grid file, write code  "name of the TSBB-grid, "
//   12/13  runoff grid file, write code        "name of the QDSU-grid, "
//   14  subbasin codes, ascending, from the smallest to the largest code; a
//       subbasin between two listed codes takes the values of the one before
//   15  minimum rain pause (days) of each listed code, in list order
//   16  1: read the disposition, rain pause, kinetic energy and tillage time
//       grids (and the tracer grids) from their files; else they start at 0
//       "read control parameter for storage grids for "
//   17-24  method 2 only: parameters A to H ("parameter A for method 2 (I_0) ", ...)
//   then   method 3 only: "SiltingUpExpressions" { expr; expr; ... }
//
// Method 3 evaluates the expressions per cell with the variables A..J (soil
// "SU_PAR01".."SU_PAR10"), K d_g (um), L sand, M clay, N silt, O days since
// tillage, P rain intensity (mm/h), Q kinetic energy (J/m^2: the previous
// step's before the first expression that assigns V, this step's from it
// on), R step (min); it reads back Z disposition, Y I_inf, X I_0, W e and V
// the capacity (mm per step); a result no expression assigns reads as 0.
// Each thread compiles the expressions once at set-up.
//
// Reads from the grid pool: entry 1 (subbasins), entry 2 (elevation),
// "landuse"k and "vegetation_coverage_degree"k for every land-use layer k,
// "soil_types", "SurfStorSiltingUp" (mm; shared with surface routing, which
// is present when "SurfaceRoutingWeights" is), the water input (mm per step:
// "throughfall0", "snowcover_outflow" or "precipitation", see
// select_input_grid; it is changed in place to the water that goes on into
// the soil), "RelCellArea" (optional); per tracer i the input
// concentration "concflux_tracer_i_" + interception_model, snow_model,
// irrigation or input (snow_model before interception_model when the
// interception runs before the snow model, as for the water input).
//
// Gives, each at the lowest free pool index: "SiltingUpDisposition" (C_v,
// m^2/J), "RainPause" (days), "KineticEnergy" (J/m^2),
// "TimeSinceLastSoilTillage" (days), "DirectRunoffSiltingUp" (mm per step),
// with the files and write codes of lines 4 to 13; the statistics tables
// SDISP and QDSU; the tracer grids and tables of submodel (the
// storage concentrations, shared with surface routing, are written at the
// release of the tracers, after the last step of every module).
//
// Errors ("FATAL: " entry, code thrown; the constructor returns it through
// its error-code argument, other exceptions as 103): 17 a line that cannot
// be read; 2 glacier grids in the pool; 10 the code list or the rain pauses
// unreadable or wrong (also a list that does not begin with the smallest
// subbasin code or is not ascending); 400 no "{" after
// "SiltingUpExpressions", 401 no "}", 402 no expression or one longer than
// the parser takes; 403 an expression the parser rejects (at set-up, or
// for a value met in a step: logged once, thrown after the cell pass); 33 a
// grid missing; 11 the control file not closed; 12 no free pool entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/submodel.h"
#include "framework/zone_stat_record.h"
#include "lateral/silting_formulas.h"
#include "services/zone_row_sums.h"

class zone_statistics;
struct SoilRecord;
struct statistics_registry;
class ExpressionParser;
class ParserVariableList;

// How the capacity and the disposition are found.
enum class silting_method {
  // I_inf = 12.2 d_g^0.52 (100 sand)^-0.64, C_v = 0.013 (100 sand)^-1.03
  // d_g^0.7 t^-0.19, I_0 = 65 mm/h, capacity (I_inf + (I_0 - I_inf)
  // e^(-C_v E_kin)) dt; e = 11.89 + 8.73 log10 I (Wischmeier & Smith 1978)
  defaults = 1,
  // the same formulas with the parameters A to H of the section
  parameters = 2,
  // expressions of the section, evaluated per cell
  expressions = 3,
};

class silting_up_model : public submodel {
 public:
  static constexpr int kGlacierActive = 2;
  static constexpr int kCodeList = 10;
  static constexpr int kNoOpeningBracket = 400;
  static constexpr int kNoClosingBracket = 401;
  static constexpr int kNoExpressions = 402;
  static constexpr int kExpressionError = 403;

  silting_up_model(const ModuleContext& context, int& error_code);
  ~silting_up_model() override;

  // Binds the water input: with interception_first "snowcover_outflow",
  // "throughfall0", "precipitation", else "throughfall0",
  // "snowcover_outflow", "precipitation" (the first the pool holds).
  void select_input_grid(int interception_first);
  void init_tracers(int& error_code, int count, const TracerInfo* settings,
                    statistics_registry* registry, int registry_size) override;
  void release_tracers() override;
  // One model step ending at the given time.
  void run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day,
                    std::int64_t month, std::int64_t year);
  // The computing pass over the cells of this process (threads share the
  // rows); run_timestep calls it after setting the time.
  void cell_pass();
  void flush_buffers();
  void release() override;

  // --- Access ---
  int get_method() const { return method_; }
  const silting::formula_parameters& parameters() const { return parameters_; }
  const std::vector<std::string>& expressions() const { return expressions_; }
  // Minimum rain pause of subbasin index 1..N, days.
  double min_rain_pause(int index) const { return min_rain_pause_.at(static_cast<std::size_t>(index)); }
  zone_statistics* disposition_table() const { return sdisp_table_.get(); }
  zone_statistics* runoff_table() const { return qdsu_table_.get(); }
  double** input_grid() const { return input_; }
  // The input concentration grid of tracer i (1..count) after init_tracers.
  double** tracer_input_grid(int i) const { return tracer_input_[static_cast<std::size_t>(i)]; }
  bool surface_routing_present() const { return surface_routing_ != 0; }

 private:
  struct expression_worker;
  struct own_grid {
    Matrix grid;
    std::string file_name;
    int write_code = 0;
    int index = 0;
  };
  enum grid_slot { kDisposition, kRainPause, kEnergy, kTillage, kRunoff, kGridCount };

  void construct();
  void read_section();
  void read_first_line();
  void read_code_list();
  void read_expressions();
  void check_expressions();
  void bind_inputs();
  void build_statistics();
  void register_grids();
  void bind_input_grid(int interception_first);
  expression_worker& worker(int thread);
  // One cell of the pass on day of year doy; a failure is thrown as a
  // pass_failure (parser message) or a code.
  void cell_step(int r, int c, int doy);
  void add_statistics();
  double** grid(grid_slot s) const { return grids_[s].grid.rows(); }
  // cause, when given, follows the prescribed entry as an entry of its own.
  [[noreturn]] void code_list_error(const std::string& what, const std::string& cause = "");

  int method_ = 0;
  silting::formula_parameters parameters_;
  std::vector<std::string> expressions_;
  std::size_t first_capacity_expression_ = 0;  // first expression that assigns V
  std::vector<std::unique_ptr<expression_worker>> workers_;
  int surface_routing_ = 0;
  bool presence_decided_ = false;
  int order_flag_ = 0;
  int layers_ = 1;

  double** elevation_ = nullptr;
  double** input_ = nullptr;
  double** soil_types_ = nullptr;
  double** surface_ = nullptr;
  std::vector<double**> landuse_, coverage_;  // 1..layers
  std::vector<double**> tracer_input_;        // 1..tracer count
  own_grid grids_[kGridCount];

  std::vector<double> min_rain_pause_;  // per subbasin index 0..N
  std::vector<int> listed_codes_;       // per subbasin index: code, or -1 when it copies
  std::string sdisp_file_, qdsu_file_;
  int sdisp_code_ = 0, qdsu_code_ = 0;
  std::vector<zone_stat_record> sdisp_records_, qdsu_records_;
  std::unique_ptr<zone_statistics> sdisp_table_, qdsu_table_;
  // The step's zone sums of the two tables and the tracer tables (the
  // memory stays from step to step).
  zone_row_sums statistic_sums_;
  std::vector<zone_statistics*> statistic_tables_;

  // A failure met in the cell pass: the first cell's in row order.
  struct pass_failure {
    int row = 0, column = 0, code = 0;
    std::string message;
  };
  std::vector<pass_failure> row_failures_;
  int current_doy_ = 0;

  // What a cell's soil and layer-1 land use give for the pass (grain
  // sizes, tillage, the rates of the formulas), kept per thread for the
  // last pair met: neighbouring cells mostly share both, and the values
  // are the same whichever cell computes them.
  struct cell_terms {
    int landuse = -1, soil = -1;
    bool known = false, tilled = false, valid = false;
    bool fresh = false;  // computed for this cell, not taken from the one before
    const SoilRecord* soil_record = nullptr;
    silting::grain_fractions f;
    double dg = 0, tillage_time = 0, i_inf = 0, cv = 0;
  };
  std::vector<cell_terms> terms_;  // per thread, cleared at the start of a pass
  const cell_terms& terms_of(int r, int c, int doy);
};
