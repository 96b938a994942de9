// Settings of the Richards soil model from its control-file section
// "[unsatzon_model]" (lines 3 to 93; lines 1 and 2, switch and time step,
// are read by submodel), with the per-subbasin parameter table.
//
// Lines 3-9    method (2 fixed step, 3 dynamic step), river interaction
//              mode, ponding, drainage and clay switches, clay ksat (m/s),
//              ini_gw_level (initial groundwater divisor, > 0)
// Lines 10-25  statistics file name and code of 16 quantities
// Lines 26-73  grid and stack file names with their write codes
// Line 74      control point "row column" ("0 0" = none)
// Lines 75-80  control-point file names (output directory put in front
//              unless they begin with "/" or "~")
// Lines 81-87  per-subbasin table: a row of subbasin codes, then kelsqd and
//              kelsqi (h, stored in minutes), channel network density,
//              kelsqlat (stored as its reciprocal), baseflow reduction
//              factor, snow runoff fraction. Subbasins not listed copy the
//              nearest listed one below them; the first column belongs to
//              the smallest code.
// Line 88      read-storage switch (0 cold, 1 warm, 2 groundwater, 3 warm
//              without the storage content section)
// Line 89      storage content file name; "_<process>" is appended
// Lines 90-93  method 3 only: shortest solver step (s, > 0), sub-step
//              statistics, sub-step grid and its write code
//
// Errors (a "FATAL: " entry, then the code is thrown): 17 unreadable line,
// ini_gw_level or shortest step not above 0, storage name with its suffix
// of 1000 characters or more; 8 control row, 9 control column out of range;
// 91 method other than 2 and 3; 10 per-subbasin table.
#pragma once

#include <string>
#include <vector>

#include "framework/control_file.h"
#include "framework/control_file_reading.h"
#include "framework/submodel.h"

namespace soil_err {
inline constexpr int kControlRow = 8;         // control-point row out of range
inline constexpr int kControlColumn = 9;      // control-point column out of range
inline constexpr int kSubbasinTable = 10;     // the per-subbasin table cannot be read
inline constexpr int kStackLevels = 13;       // a warm-start stack has the wrong level count
inline constexpr int kPrespinupWithoutHeat = 1040;  // pre-spin-up without heat transfer
inline constexpr int kInvalidMethod = 91;     // solver method other than 2 and 3
}  // namespace soil_err

// Solver methods of line 3.
enum class richards_soil_method {
  fixed_step = 2,    // finite differences with a fixed time step
  dynamic_step = 3,  // finite differences with a dynamically calculated time step
};

// A file name with its statistics code or grid write code.
struct named_output {
  std::string file_name;
  int code = 0;
};

struct richards_soil_settings {
  int method = 0;
  int river_mode = 0;
  int ponding = 0;
  int drainage = 0;
  int clay = 0;
  double clay_ksat = 0;
  double ini_gw_level = 0;

  // Statistics, lines 10-25, in line order.
  named_output qdrain_stat, gwstand_stat, gwn_stat, sb1_stat, sb2_stat, root_stat, infex_stat,
      pond_stat, qd_stat, qi_stat, qb_stat, qg_stat, gwin_stat, gwex_stat, macro_stat,
      infilt_stat;
  // Grids and stacks, lines 26-73, in line order.
  named_output sb1_grid, sb2_grid, root_grid, theta_stack, hh_stack, hgeo_stack, qdown_stack,
      gwstand_grid, gwtheta_grid, gwn_grid, gwlevel_grid, qdrain_grid, saturation_grid,
      infex_grid, qd_grid, qi_grid, deltagw_grid, gwin_grid, gwex_grid, pond_grid, uprise_grid,
      percol_grid, macro_grid, irrig_grid;

  int control_row = 0;
  int control_col = 0;
  // Control-point files, lines 75-80.
  std::string qbottom_file, theta_file, hhyd_file, otherdata_file, etr_detail_file,
      interflow_file;

  // Per-subbasin table, index 1..N (element 0 unused).
  std::vector<int> code;
  std::vector<double> kelsqd;    // minutes
  std::vector<double> kelsqi;    // minutes
  std::vector<double> channel_density;
  std::vector<double> kelsqlat;  // reciprocal of the given value
  std::vector<double> baseflow_reduction;
  std::vector<double> snow_runoff_fraction;

  int read_storage = 0;
  std::string storage_file_name;  // with "_<process>"

  // Method 3 only.
  double min_dynamic_step = 0;    // s
  named_output substeps_stat;
  named_output substeps_grid;
};

// Recession constant given in hours, stored in minutes: 0.06 below 0.001 h.
double recession_minutes(double hours);
// kelsqlat stored as 1/x for x >= 0 (x = 0 gives infinity), 0 for x < 0.
double kelsqlat_reciprocal(double x);

// "[heat_transfer]" after its header: the switch, and with a switch of 1 or
// more lines 2 to 31 (method, two unused integers, the dTMod values, the
// temperature point file and the temperature, thaw-depth and SE outputs).
// The defaults hold while heat transfer is off. dTModShortestStep and
// dTModLongestStep must be above 0 (17), else the step count never ends.
struct heat_transfer_settings {
  int heat_switch = 0;
  int method = 0;
  double dTModLowBoundBase = 12.0, dTModLapseRate = -0.007, dTModCDrySoil = 800.0,
         dTModRhoDrySoil = 1500.0, dTModLamDrySoil = 0.58, dTModKmin = 1e-10,
         dTModLamWat = 0.5562, dTModLamIce = 2.33, dTModCWater = 4187.0, dTModCIce20 = 1940.0,
         dTModCIce0 = 2090.0, dTModLatHeat = 334000.0, dTModRhoWater = 1000.0,
         dTModFactor = 1.22, dTModSEForStat = 0.5, dTModShortestStep = 60.0,
         dTModLongestStep = 1800.0, dTModNFactorFreezing = 1.0, dTModNFactorThawing = 1.0;
  std::string temperature_point_file;
  named_output temper_stat, temper_stack, thaw_depth_grid, se_stack;
};

// "[LayeredSnowModel]": the switch and, with a switch above 0, the settings
// of the snow layers the soil column carries on top of its soil layers, and
// the output names and write codes of their grids and stacks. The defaults
// hold while the section is absent or switched off.
struct layered_snow_settings {
  int snow_switch = 0;
  int method = 0;                          // kept; no computation depends on it
  double max_density[2] = {0, 0};          // kept; no computation depends on them
  double fresh_snow_offset = 0;            // K added to the air temperature of new snow
  double drainage_density = 0;             // interflow factor of snow layers
  double holding_capacity = 0.1;           // liquid water held per unit of solid water
  double se_snow = 0;                      // share of the ice in the ice factor of snow layers
  double se_soil = 1;                      // the same for soil layers
  named_output solid, liquid, temperature, theta, hydraulic_heads, geodetic_heights, q_down,
      thickness, density, upper_index;
};

// Reads "[unsatzon_model]" from an open control file with the messages of
// the module it reads for.
class richards_soil_section_reader : public control_file_reading {
 public:
  // log and module_name are used in every message; control_file_path is the
  // name the per-subbasin errors quote.
  richards_soil_section_reader(DiagStream& log, const std::string& module_name,
                          const std::string& control_file_path);

  // Reads lines 3 to 93 from file, standing after line 2, in the order of
  // the lines, with the checks of each. zones are the ranked subbasins of
  // "zonegrid_soilmodel"; rows and cols the grid size; process the number
  // appended to the storage file name; output_dir is put in front of the
  // control-point file names.
  void read(ControlFile& file, richards_soil_settings& s, const soil_zone_ranking& zones, int rows,
            int cols, int process, const std::string& output_dir);

  // The per-subbasin table (lines 81 to 87) alone.
  void read_subbasin_table(ControlFile& file, richards_soil_settings& s,
                           const soil_zone_ranking& zones);

  // "[heat_transfer]" from the line after its header (see
  // heat_transfer_settings below).
  void read_heat_transfer(ControlFile& file, heat_transfer_settings& h,
                          const std::string& output_dir);

 private:
  // cause, when given, follows the prescribed entry as an entry of its own.
  [[noreturn]] void table_error(const std::string& what, const std::string& cause = "");
  std::string file_path_;
};

// Solver tuning of "[unsatzon_tuning]": key = value lines from the line
// after the section header up to the end of the file, an empty line or a
// line beginning "[", with line-feed and carriage-return line ends alike.
// Leading blanks and tabs are removed; a line containing "max_error" sets
// the convergence limit, else one containing "max_iterations" the
// iteration limit (both read after the first "="); other lines are ignored.
// The iteration limit becomes an int: one whose integer part lies outside
// 1..2^31-1 ends with 17 and a FATAL entry on log naming the section.
struct richards_soil_tuning {
  double max_error = 0.00001;
  double max_iterations = 100;
};
void read_tuning_block(ControlFile& file, richards_soil_tuning& tuning, DiagStream& log);
