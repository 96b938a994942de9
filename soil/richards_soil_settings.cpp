// Reader of "[unsatzon_model]"; see richards_soil_settings.h.
#include "soil/richards_soil_settings.h"

#include <limits>
#include <sstream>

#include "framework/zone_codes.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/number_scan.h"
#include "framework/printf_string.h"

namespace {

// Appended to the text of each table error. In its example the code row is "1 8", so the value
// rows below it hold two columns, and codes 2 to 7 repeat the first column.
const char kTableHelp[] =
    "\npossible error by using the same parameters\nfor groups of subbasins:\nat least the first "
    "AND the last subbasin code have\nto be specified with all their parameters like "
    "this:\n(if the smallest code is 1 and the largest code is 8)\n1\t8\n3\t3\n8\t8\n14\t14\n0."
    "4\t0.4\n0.01\t0.01\n0.1\t0.1\n..\t..\nThen, to all subcatchments with zone-codes ranging "
    "from 1 to 7 the \nparameters of subbasin 1 will be assigned!";

const char kTableHead[] = "\n-----------------error------------\n";

// Puts dir in front of a relative file name with exactly one slash between them: "out" and "out/"
// both turn "a.dat" into "out/a.dat". Names starting with '/' or '~' stay as they are, and an
// empty name stays empty instead of turning into a bare directory.
std::string with_directory(const std::string& dir, const std::string& file) {
  if (file.empty() || file[0] == '/' || file[0] == '~' || dir.empty()) return file;
  return dir.back() == '/' ? dir + file : dir + "/" + file;
}

}  // namespace

// Converts hours to minutes with a floor: 2 gives 120, while anything below 0.001, including zero
// and negative input, gives 0.06, which is 0.001 hours in minutes. The result is therefore never
// zero.
double recession_minutes(double hours) { return hours >= 0.001 ? hours * 60.0 : 0.06; }

// Inverts positive input, so 4 becomes 0.25. Negative input gives 0 and zero gives positive
// infinity, so users of the stored value must cope with both ends.
double kelsqlat_reciprocal(double x) {
  if (x < 0) return 0;
  if (x == 0) return std::numeric_limits<double>::infinity();
  return 1.0 / x;
}

// Only the address of diag is kept, so the stream must outlive the reader. The control file path
// is kept for the message about an unknown subbasin code.
richards_soil_section_reader::richards_soil_section_reader(DiagStream& diag, const std::string& module_name,
                                                 const std::string& control_file_path)
    : file_path_(control_file_path) {
  log = &diag;
  name = module_name;
}

// Without a cause the whole explanation goes out as the fatal message. With one, the explanation
// is logged first and the cause becomes the fatal message. The code relies on ::fatal not
// returning; otherwise the first case would run on into the second.
void richards_soil_section_reader::table_error(const std::string& what, const std::string& cause) {
  if (cause.empty()) ::fatal(*log, soil_err::kSubbasinTable, kTableHead, what, kTableHelp);
  *log << "FATAL: " << kTableHead << what << kTableHelp << DiagStream::kEndEntry;
  ::fatal(*log, soil_err::kSubbasinTable, cause);
}


// Entries are taken by position, so the order of the calls below is the layout of the section.
// Moving, adding or dropping one call shifts every later entry into the wrong field. The
// descriptions play no part in choosing the field.
void richards_soil_section_reader::read(ControlFile& file, richards_soil_settings& s,
                                   const soil_zone_ranking& zones, int rows, int cols,
                                   int process, const std::string& output_dir) {
  auto value = [&](auto& target, const char* description) { read_value(file, target, description); };
  // Statistics outputs take file name and code from one two-value read, whereas the grid helper
  // below makes two separate reads. Using the wrong helper for an output would put the reading out
  // of step with the file.
  auto two = [&](named_output& out, const char* description) {
    read_two_values(file, out.file_name, out.code, description);
  };
  auto grid = [&](named_output& out, const char* name_text, const char* code_text) {
    read_value(file, out.file_name, name_text);
    read_value(file, out.code, code_text);
  };

  value(s.method, " methode of ");
  value(s.river_mode, " surface water interaction parameter of ");
  value(s.ponding, " pond parameter of ");
  value(s.drainage, " drainage parameter of ");
  value(s.clay, " clay parameter ");
  value(s.clay_ksat, " k_sat. for clay  ");
  value(s.ini_gw_level, " ini_gw_level  ");
  // The cold start divides the layer count by this value.
  if (!(s.ini_gw_level > 0)) control_file_error(" ini_gw_level  ", name);

  two(s.qdrain_stat, "name of the QDRAINstatfiles in ");
  two(s.gwstand_stat, "name of the GWSTANDstatfiles in ");
  two(s.gwn_stat, "name of the GWNstatfiles in ");
  two(s.sb1_stat, "name of the SB_1_statfiles in ");
  two(s.sb2_stat, "name of the SB_2_statfiles in ");
  two(s.root_stat, "name of the ROOTstatfiles in ");
  two(s.infex_stat, "name of the INFEXstatfiles in ");
  two(s.pond_stat, "name of the PONDstatfiles in ");
  two(s.qd_stat, "name of the QDstatfiles in ");
  two(s.qi_stat, "name of the QIstatfiles in ");
  two(s.qb_stat, "name of the QBstatfiles in ");
  two(s.qg_stat, "name of the Qgstatfiles in ");
  two(s.gwin_stat, "name of the GWINstatfiles in ");
  two(s.gwex_stat, "name of the GWEXstatfiles in ");
  two(s.macro_stat, "name of the MACROstatfiles in ");
  two(s.infilt_stat, "name of the INFILTstatfiles in ");

  // The entry described as SB05 fills sb1_grid and the one described as SB1_ fills sb2_grid, so
  // the digits in texts and field names do not correspond.
  grid(s.sb1_grid, "name of the SB05-Grids in ", "Writegrid SB05-Grid in   ");
  grid(s.sb2_grid, "name of the SB1_-Grids in ", "Writegrid SB1_-Grid in   ");
  grid(s.root_grid, "name of the WURZ-Grids in ", "Writegrid WURZ-Grid in   ");
  grid(s.theta_stack, "name of the Theta_stacks in ", "Writecode Theta in ");
  grid(s.hh_stack, "name of the hh-stacks in ", "Writecode hh in ");
  grid(s.hgeo_stack, "name of the hgeo-stacks in ", "Writecode hgeo  in ");
  grid(s.qdown_stack, "name of the q_unten-stacks in ", "Writecode qunten in ");
  grid(s.gwstand_grid, "name of the GWSTAND-Grids in ", "Writegrid GWSTAND-Grid in   ");
  grid(s.gwtheta_grid, "name of the GWtheta-Grids in ", "Writegrid GWtheta-Grid in   ");
  grid(s.gwn_grid, "name of the GWN-Grids in ", "Writegrid GWN-Grid in   ");
  grid(s.gwlevel_grid, "name of the GWLEVEL-Grids in ", "Writegrid GWLEVEL-Grid in   ");
  grid(s.qdrain_grid, "name of the QDRAIN-Grids in ", "Writegrid QDRAIN-Grid in   ");
  grid(s.saturation_grid, "name of the saturation grid in ", "Writegrid Satt-Merker in ");
  grid(s.infex_grid, "name of the infiltration excess grid in ", "Writegrid INFEX in ");
  grid(s.qd_grid, "name of the QD-Grids in ", "Writegrid QD-Grid in   ");
  grid(s.qi_grid, "name of the QI-Grids in ", "Writegrid QI-Grid in   ");
  grid(s.deltagw_grid, "name of the DELTAGW-Grids in ", "Writegrid DELTAGW-Grid in   ");
  grid(s.gwin_grid, "name of the GWIN-Grids in ", "Writegrid GWIN-Grid in   ");
  grid(s.gwex_grid, "name of the GWEX-Grids in ", "Writegrid GWEX-Grid in   ");
  grid(s.pond_grid, "name of the POND-Grids in ", "Writegrid POND-Grid in   ");
  grid(s.uprise_grid, "name of the GWN-Uprise-Grids in ", "Writegrid GWN-Uprise-Grid in   ");
  grid(s.percol_grid, "name of the GWN-PERCOL-Grids in ", "Writegrid GWN-PERCOL-Grid in   ");
  grid(s.macro_grid, "name of MACROPORE-Infiltration-Grids for ",
       "Writegrid MACROPORE-Infiltration-Grid in   ");
  grid(s.irrig_grid, "name of the IRRIG-Grids in ", "Writegrid IRRIG-Grid in   ");

  read_two_values(file, s.control_row, s.control_col, "control_row/column for control point in ");
  // The two arrays run in parallel: index i pairs a target with its description, and the index
  // order is also the reading order. The loop bound of 6 has to change together with both.
  std::string* point_files[] = {&s.qbottom_file,   &s.theta_file,      &s.hhyd_file,
                                &s.otherdata_file, &s.etr_detail_file, &s.interflow_file};
  const char* point_texts[] = {"Name of the Qbottom-file in ",   "Name of the Theta-file in ",
                               "Name of the hhyd-file in ",      "Name of the Otherdata file in ",
                               "Name of the etr-detail file in ", "Name of the interflow file in "};
  // The output directory is applied to these six names only; the statistics, grid and storage
  // names in this method are stored without it.
  for (int i = 0; i < 6; ++i) {
    value(*point_files[i], point_texts[i]);
    *point_files[i] = with_directory(output_dir, *point_files[i]);
  }

  // Checks in this order: row, column, method.
  if (s.control_row < 0 || s.control_row > rows) {
    ::fatal(*log, soil_err::kControlRow, "in modul ", name, ":\n", "row index (",
          s.control_row, ") for output-cell must be between ", 1, " and ", rows,
          " (Input as row col) or 0 0 ");
  }
  // Zero passes as well as 1 to cols, because "0 0" is accepted as input for the control point.
  // With 50 columns, 0 and 50 are fine, while -1 and 51 stop the run.
  if (s.control_col < 0 || s.control_col > cols) {
    ::fatal(*log, soil_err::kControlColumn, "in modul ", name, ":\n", "column index (",
          s.control_col, ") for output-cell must be between ", 1, " and ", cols,
          " (Input as row col) ");
  }
  // The method was the first entry read but is tested only here, so a wrong number is reported
  // after the output entries have been consumed. Past this point the method is one of the two enum
  // values, which the branch at the end of this method relies on.
  if (s.method != static_cast<int>(richards_soil_method::fixed_step) &&
      s.method != static_cast<int>(richards_soil_method::dynamic_step)) {
    ::fatal(*log, soil_err::kInvalidMethod, "in modul ", name, ":\n", "invalid method (",
          s.method, ")\n", "possible values are:\n 2 for Finite Differences with fixed timestep\n",
          " 3 for Finite Differences with dynamically calculated timestep\n");
  }

  // The table sits between the control point files and the storage entries in the section, so this
  // call cannot be moved.
  read_subbasin_table(file, s, zones);

  value(s.read_storage, "read control parameter for storage grids for ");
  value(s.storage_file_name, "name of the storage content file ");
  // The process number keeps the names of different processes apart: "store" becomes "store_3" for
  // process 3. The suffix counts toward the length limit, so with a one-digit process the name
  // read may have at most 997 characters.
  s.storage_file_name += "_" + std::to_string(process);
  // The storage file name with its suffix must stay below 1000 characters.
  if (s.storage_file_name.size() >= 1000) {
    control_file_error("name of the storage content file ", name);
  }

  // These entries are read for the dynamic method only. With the fixed step they are not consumed,
  // and the matching fields keep the values they had before the call.
  if (s.method == static_cast<int>(richards_soil_method::dynamic_step)) {
    value(s.min_dynamic_step, "minimum dynamic time step in secounds ");
    // The solver's step count divides by it.
    if (!(s.min_dynamic_step > 0)) control_file_error("minimum dynamic time step in secounds ", name);
    two(s.substeps_stat, "name of the SUBSTEPSstatfiles in ");
    grid(s.substeps_grid, "name of SUBSTEPS-Grids for ", "Writegrid SUBSTEPS-Grid in   ");
  }
}

// Works in two stages. The code row first marks each subbasin index as listed or copied; the six
// value rows are then read with those marks, one number per listed index. Vectors run from 1 to n,
// and element 0 is filler. With codes 1 to 8 and the row "1 3 8", three numbers are read per value
// row: 2 repeats the value of 1, and 4 to 7 repeat that of 3.
void richards_soil_section_reader::read_subbasin_table(ControlFile& file, richards_soil_settings& s,
                                                  const soil_zone_ranking& zones) {
  const int n = zones.zone_count;
  // The value rows test only for listed, so unset and copy have the same effect there.
  enum kind { unset = 0, listed = 1, copy = 2 };
  std::vector<int> kinds(static_cast<std::size_t>(n) + 1, unset);
  // Maps a zone code to its index from 1 to n. Codes outside the rank table give 0, which the code
  // row loop treats as unknown.
  auto index_of = [&](int c) {
    return c >= 0 && c < static_cast<int>(zones.ranks.size()) ? zones.ranks[static_cast<std::size_t>(c)] : 0;
  };
  auto code_of = [&](int i) { return static_cast<int>(zones.records[static_cast<std::size_t>(i)].zone_code); };
  const int smallest = n > 0 ? code_of(1) : 0;
  const int largest = zones.highest_code;

  // Row 1: the listed codes, up to the largest code.
  int c = 0;
  // Starts as if the smallest code had just been read, so a gap before the first listed code is
  // filled in the same way as a gap between two codes.
  int c_prev = smallest;
  do {
    const int before = c;
    // When the scan fails, the message names the last code that was read, or 0 if there was none.
    if (!file.scan(c)) {
      table_error("error reading code[" + std::to_string(before) + "] for " + name,
                  missing_code_cause(-1, before, largest, name));
    }
    const int ic = index_of(c);
    // Has to come before kinds is written, since ic is used as the index. The cause gets 0 as the
    // previous code while nothing has been accepted yet, because c_prev then holds the assumed
    // smallest code and not one from the file.
    if (c > largest || c < 1 || ic == 0) {
      table_error("error! there is no code " + std::to_string(c) + " (from " + file_path_ +
                      ") for a subbasin in " + name,
                  missing_code_cause(c, c_prev == smallest && kinds[1] != listed ? 0 : c_prev,
                                     largest, name));
    }
    // Must precede the test on kinds[1] below: if c is itself the smallest code, this mark sends
    // it to the else branch as an ordinary listed code.
    kinds[static_cast<std::size_t>(ic)] = listed;
    const int ip = index_of(c_prev);
    if (c_prev == smallest && kinds[1] != listed) {
      // The smallest code is not listed: the first column of values is its
      // own, and the subbasins up to and including c copy it.
      kinds[1] = listed;
      // Includes ic, which turns the mark just set on c back into a copy, so the number of listed
      // indices still equals the number of columns. For codes 1 to 8 and the row "5 8", index 1
      // takes the first column, 2 to 7 copy it, and 8 takes the second.
      for (int i = ip + 1; i <= ic; ++i) kinds[static_cast<std::size_t>(i)] = copy;
    } else {
      for (int i = ip + 1; i < ic; ++i) kinds[static_cast<std::size_t>(i)] = copy;
    }
    // Larger codes were rejected above, so the loop ends only when the largest code itself is
    // read. That is why it has to be in the row.
    c_prev = c;
  } while (c < largest);
  file.rest_of_line();

  // Reads one value row. Index 1 is listed once the code row has been accepted, so the filler in
  // element 0 is never copied. Conversion happens before storing, so copies carry the converted
  // value. The piece ends in an open bracket that the error text closes after the code.
  auto row = [&](std::vector<double>& target, const char* piece, double (*convert)(double)) {
    target.assign(static_cast<std::size_t>(n) + 1, 0.0);
    for (int i = 1; i <= n; ++i) {
      if (kinds[static_cast<std::size_t>(i)] == listed) {
        double x = 0;
        if (!file.scan(x)) {
          table_error(std::string(piece) + std::to_string(code_of(i)) + "] for " + name);
        }
        target[static_cast<std::size_t>(i)] = convert != nullptr ? convert(x) : x;
      } else {
        // Copies, and subbasins a code row out of order left unmarked, take
        // the value of the subbasin before them.
        target[static_cast<std::size_t>(i)] = target[static_cast<std::size_t>(i - 1)];
      }
    }
    file.rest_of_line();
  };
  // The calls follow the order of the rows in the file. The two recession rows are converted from
  // hours to minutes and kelsqlat is inverted; rows with nullptr are stored as read.
  row(s.kelsqd, "error reading kelsqd[", recession_minutes);
  row(s.kelsqi, "error reading kelsqi[", recession_minutes);
  row(s.channel_density, "error reading channel network density[", nullptr);
  row(s.kelsqlat, "error reading kelsqlat[", kelsqlat_reciprocal);
  row(s.baseflow_reduction, "error reading QB-Red.Faktor[", nullptr);
  row(s.snow_runoff_fraction, "error reading SnowRunoff_fraction[", nullptr);

  s.code.assign(static_cast<std::size_t>(n) + 1, 0);
  for (int i = 1; i <= n; ++i) s.code[static_cast<std::size_t>(i)] = code_of(i);
}

// Overwrites only the settings it finds, so tuning must arrive filled with usable defaults.
// Reading stops at a blank line, at a line starting with '[' or at the end of the input; a '['
// line has been consumed by then.
void read_tuning_block(ControlFile& file, richards_soil_tuning& tuning, DiagStream& log) {
  std::string line;
  bool terminated = false;
  while (file.next_line(line, terminated)) {
    // With Windows line ends a blank line would otherwise still hold '\r', which the trimming
    // below does not remove, and the block would not end there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    line = start == std::string::npos ? std::string() : line.substr(start);
    if (line.empty() || line[0] == '[') break;
    const std::size_t eq = line.find('=');
    // The name is searched for in the whole line, not just before the '='. A line containing both
    // names sets max_error.
    double* target = contains(line, "max_error")        ? &tuning.max_error
                     : contains(line, "max_iterations") ? &tuning.max_iterations
                                                        : nullptr;
    if (target == nullptr || eq == std::string::npos) continue;
    std::istringstream value(line.substr(eq + 1));
    double x = 0;
    // Text after the number is ignored, so "max_error = 0.01 m" gives 0.01. If no number can be
    // read the earlier value stays, and a repeated name takes its last readable value.
    if (value >> x) *target = x;
  }
  // Runs after the loop, so a default that was not overridden is checked too. The converted count
  // is not used further; max_iterations itself stays a double.
  int limit = 0;
  if (!to_int_checked(tuning.max_iterations, limit, 1)) {
    ::fatal(log, err::kControlFileEntry, "[unsatzon_tuning]: max_iterations ",
            printf_string("%.15g", tuning.max_iterations), " is not an iteration count 1..",
            std::numeric_limits<int>::max());
  }
}

// Entries are positional here as well. A switch below 1 ends the method at once, leaving the other
// fields of h unchanged and the following entries unread.
void richards_soil_section_reader::read_heat_transfer(ControlFile& file, heat_transfer_settings& h,
                                                 const std::string& output_dir) {
  read_value(file, h.heat_switch, "");
  if (h.heat_switch < 1) return;
  // Two entries after the method are read and dropped, which keeps the entries after them in step.
  int unused = 0;
  read_value(file, h.method, " method of heat transfer modelling ");
  read_value(file, unused, "");
  read_value(file, unused, "");
  struct line {
    double* target;
    const char* text;
  };
  // The order of this table is the order of the entries in the file, so swapping two rows would
  // exchange their values without an error.
  const line lines[] = {
      {&h.dTModLowBoundBase, " dTModLowBoundBase "}, {&h.dTModLapseRate, " dTModLapseRate "},
      {&h.dTModCDrySoil, " dTModCDrySoil "},         {&h.dTModRhoDrySoil, " dTModRhoDrySoil "},
      {&h.dTModLamDrySoil, " dTModLamDrySoil "},     {&h.dTModKmin, " dTModKmin "},
      {&h.dTModLamWat, " dTModLamWat "},             {&h.dTModLamIce, " dTModLamIce "},
      {&h.dTModCWater, " dTModCWater "},             {&h.dTModCIce20, " dTModCIce20 "},
      {&h.dTModCIce0, " dTModCIce0 "},               {&h.dTModLatHeat, " dTModLatHeat "},
      {&h.dTModRhoWater, " dTModRhoWater "},         {&h.dTModFactor, " dTModFactor "},
      {&h.dTModSEForStat, " dTModSEForStat "},       {&h.dTModShortestStep, " dTModShortestStep "},
      {&h.dTModLongestStep, " dTModLongestStep "},
      {&h.dTModNFactorFreezing, " dTModNFactorFreezing "},
      {&h.dTModNFactorThawing, " dTModNFactorThawing "},
  };
  for (const line& l : lines) read_value(file, *l.target, l.text);
  // The solver divides by both step bounds.
  if (!(h.dTModShortestStep > 0)) control_file_error(" dTModShortestStep ", name);
  // Written as a negated comparison so that NaN is refused along with zero and negative values; a
  // plain "<= 0" would let NaN through.
  if (!(h.dTModLongestStep > 0)) control_file_error(" dTModLongestStep ", name);
  read_value(file, h.temperature_point_file,
             "Name of the temperature-file for the control point location in ");
  // Only the control point file gets the output directory; the names read below are stored
  // unchanged.
  h.temperature_point_file = with_directory(output_dir, h.temperature_point_file);
  read_two_values(file, h.temper_stat.file_name, h.temper_stat.code,
                  "name of the temperstatfiles in ");
  read_value(file, h.temper_stack.file_name, "name of the temper-stacks in ");
  read_value(file, h.temper_stack.code, "Writecode temper in ");
  read_value(file, h.thaw_depth_grid.file_name, "name of the thawdepth-grid (heat-tr.mod.) in ");
  read_value(file, h.thaw_depth_grid.code, "Writecode thawdepth (heat-tr.mod.) in ");
  read_value(file, h.se_stack.file_name, "name of the SE-stack (heat-tr.mod.) in ");
  read_value(file, h.se_stack.code, "Writecode SE-stack (heat-tr.mod.) in ");
}
