// Set-up, lake set-up and end of run of the TOPMODEL soil model; see
// topmodel_soil.h. The step is in topmodel_soil_step.cpp, the storage section in
// topmodel_soil_storage.cpp.
//
// Reads the section "[soil_model]" and "[lake_model]" of the control file;
// writes the flow-time distribution to "modell_0.log". Throws (through the
// error code of init_soil_model) 1, 5, 6, 10, 11, 12, 17, 28, 33, 61, 64,
// 71, 211.
#include "topmodel/topmodel_soil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/storage_content_file.h"
#include "framework/owned_cells.h"
#include "framework/printf_string.h"
#include "framework/zone_codes.h"
#include "parameters/multilayer_landuse_record.h"
#include "parameters/soil_record.h"

namespace {

constexpr auto kEnd = DiagStream::kEndEntry;

const char* const kHelp =
    "\npossible error by using the same parameters\nfor groups of subbasins:\nat least the first "
    "AND the last subbasin code have\nto be specified with all their parameters like this:\n(if "
    "the smallest code is 1 and the largest code is 8)\n1\t8\n3\t3\n8\t8\n14\t14\n0.4\t0.4\n0.01"
    "\t0.01\n0.1\t0.1\n..\t..\nThen, to all subcatchments with zone-codes ranging from 1 to 7 the "
    "\nparameters of subbasin 1 will be assigned!";

const char* const kNoFlowTimes =
    "INFO: \n------------------------------------------------------------------------\n\n"
    "Warning! There was no flow travel time grid for surface runoff read in\n"
    "All surface runoof will be routed immediately to the outlet of the sub-basin\n"
    "(except the effects of a linear reservoir).\n"
    "A flow travel time grid may be created by a terrain-analysis tool, writing the\n"
    "flow travel times for each grid cell to the sub basins outlet in secounds\n"
    "which are reclassified into model time steps in Ruvel.\n\n"
    "------------------------------------------------------------------------\n";

// The order is that of the rows of the parameter table: read_parameter_table uses one row number
// for the name in its error text, for the target vector and for the unit conversion, so the three
// must change together.
const char* const kRowNames[14] = {"m",      "Tkorr",  "Kkorr",  "k_ELS_QD", "SHmax",
                                   "k_ELS_QI", "k_ELS_QBB", "alpha", "QBBini", "SUZini",
                                   "SDini",  "Pgrenz", "Rrueck", "QDsnow"};

// The plain log of the TOPMODEL program (process 0 alone).
const char* const kPlainLog = "modell_0.log";

}  // namespace

// Ranks run from 1 to n. Element 0 stays 0 in these vectors and serves as the parameter set of
// cells without a soil zone when the start state is filled.
void topmodel_subbasins::allocate(int n) {
  const std::size_t size = static_cast<std::size_t>(n) + 1;
  for (std::vector<double>* v :
       {&code, &m, &Tkorr, &Kkorr, &k_ELS_QD, &SHmax, &k_ELS_QI, &k_ELS_QBB, &alpha, &QBBini,
        &SUZini, &SDini, &Pgrenz, &Rrueck, &QDsnow, &lambda, &T0, &SDmean, &QB, &QBB, &QBB_input,
        &QD, &QD_input, &QI, &percolation, &maxz, &active_share}) {
    v->assign(size, 0.0);
  }
}

// Stores the context only; init_soil_model does the set-up and must be called separately. The
// glacier share grid may be null, which flag_glaciers then takes as a run without a glacier model.
topmodel_soil::topmodel_soil(const ModuleContext& context)
    : submodel(context, "soil_model"), glacier_fraction_(context.glacier_fraction) {}

topmodel_soil::~topmodel_soil() = default;

// The order of the calls is fixed by what they share. The section is read front to back, but its
// parameter table needs the zone ranks, so zones, grids and statistics are set up between
// read_section and read_parameter_table. The lake section opens the control file again, so it has
// to follow the close. Errors leave the steps as thrown codes, which code_of turns into the return
// value.
int topmodel_soil::init_soil_model() {
  return err::code_of([&] {
    if (log == nullptr || grid_pool == nullptr) return;
    if (stays_off()) return;
    *log << "file " << "topmodel/bodenmodellklasse.cpp" << ", compiled at " << __DATE__ << ", "
         << __TIME__ << kEnd;
    // The step message divides by the report interval.
    if (report_interval < 1) {
      ::fatal(*log, err::kControlFileEntry, "error in control file, output control; report interval ",
              report_interval, " is below 1");
    }
    // Needed before bind_grids, which looks up one root depth grid for each layer counted here.
    landuse_layers_ = landuse_layer_count(multilayer_landuse_table);
    read_section();
    zones_ = rank_soil_zones();
    zone_grid_ = zones_.zone_grid;
    // Gives a table the codes and area shares of the ranked zones with its other fields at their
    // defaults, so the same rank indexes the zones and these tables.
    auto copy_of_zones = [&](std::vector<zone_stat_record>& table) {
      table.assign(zones_.records.size(), zone_stat_record{});
      for (std::size_t z = 0; z < table.size(); ++z) {
        table[z].zone_code = zones_.records[z].zone_code;
        table[z].area_share = zones_.records[z].area_share;
      }
    };
    copy_of_zones(deficit_);
    copy_of_zones(interflow_table_);
    copy_of_zones(delayed_);
    copy_of_zones(percolation_);
    bind_grids();
    // Must precede build_flow_time_zones, which writes maxz, and read_parameter_table, which fills
    // the parameter vectors by rank.
    sub_.allocate(zones_.zone_count);
    build_flow_time_zones();
    create_statistics();
    Qg_ = runoff_arrays(1, zones_.zone_count + 1);
    read_parameter_table();
    read_value(read_code_, "read control parameter for storage grids for ");
    read_value(storage_file_name_, "name of the storage content file ");
    if (!control_file.close()) ::fatal(*log, err::kControlFileClose, "error closing ", control_file_name);
    // The end state and its notes take the storage content file's place
    // from a temporary file beside it: a folder that takes no new file ends
    // the run now, not when the run has begun to write its end state.
    if (const std::string refusal = storage_content::folder_refusal(storage_write_path());
        !refusal.empty()) {
      ::fatal(*log, topmodel_err::kStorageFileOpen, refusal);
    }
    // Needs the read code, the grid names and the converted parameters, and has to come before
    // topographic_setup, which averages the deficit and interflow grids filled here.
    register_state_grids();
    // The glacier and lake cells are known before the topographic set-up:
    // the subbasin means are taken over the other cells.
    flag_glaciers();
    init_lake_model("[lake_model]");
    topographic_setup();
    // Only read code 1 starts from the storage content file.
    if (read_code_ == 1) read_storage_content();
    bind_stability_grids();
  });
}

// The values are read strictly in the order of the lines in the control file, so a changed order
// here shifts what follows. The position k in grids_ is used again in register_state_grids, and
// the one in stats_ again in create_statistics.
void topmodel_soil::read_section() {
  read_value(method_, "Methode fuer ");
  const char* names[8][2] = {
      {"Name des Saettigungsdefizit-Grids fuer ", "Writegrid Saettigungsdefizit in "},
      {"Name des SUZ-Grids fuer ", "Writegrid Drainage in "},
      {"Name des SIF-Grids fuer ", "Writegrid Drainage in "},
      {"Name des SBia-Grids fuer ", "Writegrid SBia-Grid in "},
      {"Name des nFKia-Grids fuer ", "Writegrid nFKia-Grid in "},
      {"Name des SSP-Grids fuer ", "Writegrid SSP-Grid in "},
      {"Name des QD-Grids fuer ", "Writegrid QD-Grid in "},
      {"Name des QI-Grids fuer ", "Writegrid QI-Grid in "}};
  for (int k = 0; k < 8; ++k) {
    read_value(grids_[k].file_name, names[k][0]);
    read_value(grids_[k].write_code, names[k][1]);
  }
  // This grid has a name line but no write code line; register_state_grids gives it a fixed code.
  read_value(peak_file_, "Name des Peakflow-Grids fuer ");
  const char* stats[9] = {"Name des QDstatfiles fuer ",  "Name des QIstatfiles fuer ",
                          "Name des QBstatfiles fuer ",  "Name des QBstatfiles fuer ",
                          "Name des Qgstatfiles fuer ",  "Name des SBstatfiles fuer ",
                          "Name des SUZstatfiles fuer ", "Name des SIFstatfiles fuer ",
                          "Name des SDstatfiles fuer "};
  // The fourth statistic is read for every method, although its table is created for the delayed
  // baseflow method alone: the line must be consumed to keep the reader in step.
  for (int k = 0; k < 9; ++k) read_two_values(stats_[k].file_name, stats_[k].code, stats[k]);
}

// Reads one line of zone codes, then 14 rows with one value per listed code. With the zones 1, 2,
// 3 and 8 and the list "1 8", a row "0.4 0.5" gives zones 1 to 3 the first value and zone 8 the
// second.
void topmodel_soil::read_parameter_table() {
  const int N = zones_.zone_count;
  const int highest = zones_.highest_code;
  // Rank 0 stands for "no such zone". The range test comes first because the code is used as an
  // index into the rank table.
  auto rank_of = [&](int code) {
    return code >= 1 && code <= highest ? zones_.ranks[static_cast<std::size_t>(code)] : 0;
  };
  // The code list: the smallest zone code first, ascending, ending with the
  // largest. A zone between two listed ones takes the values of the one
  // before it (code entry -1).
  std::vector<int> listed(static_cast<std::size_t>(N) + 1, 0);
  // Starting at rank 1 leaves the gap loop below idle for the first code, which must have rank 1
  // itself. If rank 4 follows rank 1, the loop marks ranks 2 and 3.
  int previous = 1;
  int last_read = N + 1;
  int last_listed = 0;
  bool first = true;
  // A list that stops before the largest code makes the reader go on into
  // the next row: the cause names the code that is missing.
  const auto cause = [&](int code) {
    const std::string text = missing_code_cause(code, last_listed, highest, name);
    return text.empty() ? text : "\n" + text;
  };
  for (;;) {
    int code = 0;
    if (!control_file.scan(code)) {
      ::fatal(*log, topmodel_err::kParameterTable, "\n-----------------error------------\nerror reading code[",
              last_read, "] for ", name, cause(-1), kHelp);
    }
    last_read = code;
    // A code above the largest one gets rank 0 and ends the run here, so the exit test at the end
    // of the loop is met by the largest code itself.
    const int index = rank_of(code);
    if (index == 0) {
      ::fatal(*log, topmodel_err::kParameterTable,
              "\n-----------------error------------\nerror! there is no code ", code, " (from ",
              control_file_name, ") for a subbasin in ", name, cause(code), kHelp);
    }
    // A list that does not start with the smallest code, or goes back, would
    // shift the rows' values between zones.
    if ((first && index != 1) || (!first && index <= previous)) {
      ::fatal(*log, topmodel_err::kParameterTable,
              "\n-----------------error------------\nerror! the code list of ", name,
              " must begin with the smallest subbasin code ",
              static_cast<int>(zones_.records[1].zone_code),
              " and ascend; found code ", code, first ? std::string() : cause(code), kHelp);
    }
    last_listed = code;
    // The -1 is a mark for the time of reading; the real zone codes replace it once the rows are
    // done.
    for (int k = previous + 1; k < index; ++k) sub_.code[static_cast<std::size_t>(k)] = -1;
    sub_.code[static_cast<std::size_t>(index)] = code;
    listed[static_cast<std::size_t>(index)] = 1;
    previous = index;
    first = false;
    if (code >= highest) break;
  }
  // Drops what is left of the code line, so that the first row starts on a line of its own. The
  // same is done after each row.
  control_file.rest_of_line();

  std::vector<double>* rows[14] = {&sub_.m,        &sub_.Tkorr,  &sub_.Kkorr,     &sub_.k_ELS_QD,
                                   &sub_.SHmax,    &sub_.k_ELS_QI, &sub_.k_ELS_QBB, &sub_.alpha,
                                   &sub_.QBBini,   &sub_.SUZini, &sub_.SDini,     &sub_.Pgrenz,
                                   &sub_.Rrueck,   &sub_.QDsnow};
  const double dt = time_step;
  for (int row = 0; row < 14; ++row) {
    std::vector<double>& v = *rows[row];
    for (int k = 1; k <= N; ++k) {
      const std::size_t i = static_cast<std::size_t>(k);
      // An unlisted zone copies its left neighbour after that value has been converted, so it must
      // skip the conversions below. Rank 1 is listed in every accepted table, so the copy has a
      // valid source.
      if (listed[i] == 0) {
        v[i] = v[i - 1];
        continue;
      }
      double value = 0;
      const int code = static_cast<int>(sub_.code[i]);
      if (!control_file.scan(value)) {
        ::fatal(*log, topmodel_err::kParameterTable, "\n-----------------error------------\nerror reading ",
                kRowNames[row], "[", code, "] for ", name, kHelp, row == 0 ? "\n" : "");
      }
      switch (row) {
        // The recession parameter is entered in metres and kept in millimetres like the deficits:
        // 0.05 becomes 50. It must be above 0 because the baseflow divides by it.
        case 0:
          if (value <= 0) {
            ::fatal(*log, topmodel_err::kRecessionParameter, "recession parameter m for subbasin ",
                    code, " is negative! (", value, ")");
          }
          value *= 1000;
          break;
        // Storage constants come in hours and become minutes; an entry below 0.001 is replaced by
        // one hour. The interflow constant goes on to a recession factor per step: 2 hours with a
        // 60-minute step give exp(-60 / 120) = 0.607, so 0.393 of the store drains in a step. The
        // other two stay in minutes.
        case 3:
        case 5:
        case 6:
          value = value >= 0.001 ? 60 * value : 60;
          if (row == 5) value = std::exp(-dt / value);
          break;
        // Scaled in proportion to the step, relative to one hour: a 30-minute step halves the
        // entry.
        case 7:
          value *= dt / 60;
          break;
        // A threshold relative to one hour that grows less than in proportion to the step: 30
        // minutes give the factor 0.5^0.6 = 0.66, not 0.5.
        case 11:
          value *= std::pow(dt / 60, 0.6);
          break;
        default:
          break;
      }
      v[i] = value;
    }
    control_file.rest_of_line();
  }
  // From here on the code entry is the true zone code for listed and unlisted zones alike, as
  // later messages print it.
  for (int k = 1; k <= N; ++k) {
    sub_.code[static_cast<std::size_t>(k)] = zones_.records[static_cast<std::size_t>(k)].zone_code;
  }
  for (int k = 1; k <= N; ++k) sub_.QBB[static_cast<std::size_t>(k)] = sub_.QBBini[static_cast<std::size_t>(k)];
}

// The pointers are the pool's own grids, not copies. The set-up later converts conductivity,
// topographic index and flow times in place, so whoever reads them from the pool afterwards sees
// the converted values. Snow storage and flow times are optional and stay null without a grid,
// which build_flow_time_zones tests.
void topmodel_soil::bind_grids() {
  auto pool = [&](int index) { return grid_pool[index].grid; };
  K_ = pool(get_grid("hydraulic_conductivity"));
  topo_ = pool(get_grid("topographic_faktor"));
  SB_ = pool(get_grid("soil_storage"));
  nFK_ = pool(get_grid("available_soil_moisture"));
  root_depths_.clear();
  for (int k = 1; k <= landuse_layers_; ++k) {
    root_depths_.push_back(pool(get_grid("root_depth" + std::to_string(k))));
  }
  soil_types_ = pool(get_grid("soil_types"));
  if (const int i = find_grid("snowstorage_solid", false); i > 0) snow_solid_ = pool(i);
  if (const int i = find_grid("flow_times", false); i > 0) flow_times_ = pool(i);
}

// Appends, so earlier entries stay. A buffered write can fail as late as the close, hence both
// results are tested; the close comes first in the condition so that the file is closed even when
// the write has failed.
void topmodel_soil::write_flow_time_log(const std::string& text) {
  if (rank != 0) return;
  std::FILE* file = std::fopen(kPlainLog, "a");
  if (file == nullptr) ::fatal(*log, topmodel_err::kLogFile, "logdatei laesst sich nicht oeffnen");
  const bool written = std::fputs(text.c_str(), file) >= 0;
  if (std::fclose(file) != 0 || !written) {
    ::fatal(*log, topmodel_err::kLogFile, "logdatei laesst sich nicht oeffnen");
  }
}

// Works in two passes over the cells: the first turns times into zone numbers and finds the
// highest one per subbasin, the second adds up the cell weights per zone. The zone arrays can be
// sized only between the two. Without a travel time grid each subbasin gets a single zone and the
// passes are skipped.
void topmodel_soil::build_flow_time_zones() {
  const int N = zones_.zone_count;
  *log << "looking for longest flow travel time" << kEnd;
  // Starting at 1 gives a subbasin at least one zone, even if this process holds none of its
  // cells.
  std::vector<int> counts(static_cast<std::size_t>(N) + 1, 1);
  counts[0] = 0;
  if (flow_times_ == nullptr) {
    *log << kNoFlowTimes << kEnd;
    fzt_.allocate(0, counts);
    fzt_.set_single_zone_shares();
    for (int j = 1; j <= N; ++j) sub_.maxz[static_cast<std::size_t>(j)] = 1;
    write_flow_time_log("Fliesszeitverteilung wird nicht berechnet (kein FZT-Grid eingelesen)\n");
    return;
  }
  // Travel times in seconds become zone numbers >= 1 in place; nodata or
  // negative times go to zone 1 and are counted.
  std::int64_t invalid_cells = 0;
  // Zone number 0 is the helper's sign for a time that is too long. It has to be caught before the
  // number enters the maximum that sizes the arrays.
  for_each_soil_cell([&](int r, int c) {
    bool invalid = false;
    const int z = travel_time_zone(flow_times_[r][c], time_step, nodata, &invalid);
    if (z == 0) {
      // The zones are sized by the longest time: refused before that.
      ::fatal(*log, err::kGridContent,
              travel_time_too_long(flow_times_[r][c], r, c,
                                   grid_pool[find_grid("flow_times", false)].file_name, time_step));
    }
    if (invalid) ++invalid_cells;
    flow_times_[r][c] = z;
    int& count = counts[static_cast<std::size_t>(subbasin_of(r, c))];
    // The highest zone number of the subbasin becomes its array length, which keeps the index in
    // the second pass within bounds.
    count = std::max(count, z);
  });
  if (invalid_cells > 0) {
    *log << "WARNING: " << invalid_cells
         << " cells of the flow travel time grid have nodata or a negative time inside a sub "
            "basin; their runoff is taken to the outlet in the first zone"
         << kEnd;
  }
  fzt_.allocate(0, counts);
  std::string dots;
  for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) dots += '.';
  // The grid holds zone numbers by now, no longer seconds. Weights are summed instead of cells
  // counted, so a cell that belongs to the basin in part counts in part.
  for_each_soil_cell([&](int r, int c) {
    zoneFZT& zone = fzt_.direct(0, subbasin_of(r, c))[static_cast<int>(flow_times_[r][c])];
    const double w = cell_weight(r, c);
    zone.n += w;
    zone.RelCellSum += w;
  });
  *log << dots << kEnd;
  const int ft_index = find_grid("flow_times", false);
  std::string table = "Fliesszeitverteilung:\n";
  for (int j = 1; j <= N; ++j) {
    const int maxz = fzt_.zone_count(j);
    sub_.maxz[static_cast<std::size_t>(j)] = maxz;
    const int code = static_cast<int>(zones_.records[static_cast<std::size_t>(j)].zone_code);
    table += printf_string("TG\t%4d\t(%3d\tZonen):", code, maxz);
    const double total = fzt_.set_shares(j);
    for (int k = 1; k <= maxz; ++k) table += printf_string("\t%5.3f", fzt_.direct(0, j)[k].rel);
    table += "\n";
    // Written as a negated comparison so that a sum that is not a number is refused as well. In
    // both error cases the table goes to the log first, so that the distribution behind the
    // message can be read there.
    if (!(total > 0)) {
      write_flow_time_log(table);
      ::fatal(*log, topmodel_err::kNoCells, "all cells in flow time grid ",
              ft_index > 0 ? grid_pool[ft_index].file_name : std::string("flow_times"),
              ", sub basin ", code, " are NODATA!");
    }
    if (!(fzt_.direct(0, j)[1].rel > 0)) {
      write_flow_time_log(table);
      ::fatal(*log, topmodel_err::kFirstZoneEmpty,
              "Error in flow-travel-time grid: the first time zone of subbasin ", j,
              " has no cells!");
    }
  }
  write_flow_time_log(table);
  // Zone k holds the weight of every cell whose time is k or more: with the
  // shift of the step, zone 1 carries the whole subbasin's weight.
  for (int j = 1; j <= N; ++j) {
    if (fzt_.zone_count(j) > 1) fzt_.prefill(j, 1);
  }
}

// The records must have their final size before the table is built, because it receives a bare
// pointer to them.
std::unique_ptr<zone_statistics> topmodel_soil::make_statistic(
    named_statistic& stat, const char* header, std::vector<zone_stat_record>& records) {
  records.assign(zones_.records.size(), zone_stat_record{});
  for (std::size_t z = 0; z < records.size(); ++z) {
    records[z].zone_code = zones_.records[z].zone_code;
    records[z].area_share = zones_.records[z].area_share;
  }
  int code = 0;
  auto table = std::make_unique<zone_statistics>(
      code, *log, registry_, registry_capacity_, cell_weight_grid, nrows, ncols, records.data(),
      zones_.zone_count, stat.code, 5, stat.file_name, default_output_directory,
      output_list_count, output_list_codes, time_step < 60);
  // The constructor reports failure through its code argument. It is thrown on as an int for
  // init_soil_model to return, before the header is written to a table that was not set up.
  if (code != 0) throw code;
  table->write_header(header, name, registry_, registry_capacity_);
  return table;
}

// The position k ties a header to the file name and code read by read_section. The delayed
// baseflow entry keeps a null table under the other methods, so users of st_ must test the pointer
// first.
void topmodel_soil::create_statistics() {
  const char* headers[9] = {
      "gebildeter Direktabfluss in mm je Zone (QD)",
      "gebildeter Interflow in mm je Zone (Summe aus QBB, QB und QI)",
      "gebildeter schneller Basisabfluss in mm je Zone (Summe aus QBB und QB)",
      "gebildeter verzoegerter Basisabfluss in mm je Zone (QBB)",
      "gebildeter Gesamtabfluss in mm je Zone (Summe aus QBB, QB, QI und QD)",
      "Bodenspeicher in 1/1 je Zone ",
      "Drainspeicher in mm je Zone ",
      "Interflowspeicher in mm je Zone ",
      "Saettigungsdefizit in mm je Zone  "};
  for (int k = 0; k < 9; ++k) {
    if (k == 3 && method_ != static_cast<int>(topmodel_method::delayed_baseflow)) continue;
    st_[k].table = make_statistic(stats_[k], headers[k], st_[k].records);
  }
}

// Allocates the ten grids of the module, puts them into the pool and fills the start state. The
// position k links matrix, identifier and pool index; the first six are the state grids that a
// warm start reads from files.
void topmodel_soil::register_state_grids() {
  const int first = std::max(first_row, 1);
  const int last = std::min(last_row, nrows);
  Matrix* own[10] = {&SD_, &SUZ_, &SIF_, &SBia_, &nFKia_, &SSP_, &SBold_, &QDcell_, &QIcell_, &peak_};
  const char* ids[10] = {"saturation_deficite",      "unsaturated_zone_storage",
                         "interflow_storage",        "inaktive_soil_moisture",
                         "inaktive_field_capacity",  "saturated_soil_partition",
                         "soil_storage_old",         "directflow",
                         "interflow",                "peakflow"};
  for (Matrix* m : own) {
    *m = matrix(first, last, 1, ncols, nrows);
    for (int r = first; r <= last; ++r) std::fill((*m)[r] + 1, (*m)[r] + ncols + 1, nodata);
  }
  // A standard grid "soil_storage_old" holds the soil storage after the
  // last filling over a warm start: the module works on it (every module
  // that looks the identifier up finds it first), and its write code
  // writes it.
  const int sbold_store = find_grid("soil_storage_old", false);
  // Steps must go through this pointer, not through SBold_: it is either the pool's standard grid
  // or the module's own matrix.
  sbold_ = sbold_store > 0 ? grid_pool[sbold_store].grid : SBold_.rows();
  const bool sbold_read = sbold_store > 0 && grid_pool[sbold_store].read_code > 0;
  // Index 0 means "not registered". It remains at position 6 when the standard grid is used, and
  // release then leaves that grid alone.
  grid_index_.assign(10, 0);
  const std::string pool_full =
      "FATAL: no free grid left in memory at position " + std::to_string(grid_pool_table::kFullIndex);
  for (int k = 0; k < 10; ++k) {
    if (k == 6 && sbold_store > 0) continue;
    grid_registration g{.identifier = ids[k], .grid = own[k]->rows(), .first_row = first, .last_row = last,
                        .pool_full_text = pool_full};
    if (k < 6) {
      g.file_name = grids_[k].file_name;
      g.write_code = grids_[k].write_code;
    } else if (k == 6) {
      g.file_name = "$$sbold_grid$$";
      g.write_code = 0;
    } else if (k < 9) {
      // The settings have no entry for the old soil storage, so the positions behind it are
      // shifted by one: grid 7 takes settings 6, grid 8 takes settings 7.
      g.file_name = grids_[k - 1].file_name;
      g.write_code = grids_[k - 1].write_code;
    } else {
      g.file_name = peak_file_;
      g.write_code = 3;
    }
    grid_index_[static_cast<std::size_t>(k)] = register_grid(g);
  }
  if (read_code_ == 1) {
    // Into the registered matrices: a new allocation would leave the pool
    // pointing at freed memory.
    for (int k = 0; k < 6; ++k) read_grid(grids_[k].file_name, *own[k], {.allocate = false, .state = true});
  } else {
    // Covers the cells without a soil zone too. They take rank 0, whose parameters are 0, and so
    // start with a deficit and an interflow store of 0.
    const owned_cells cells = cells_of_process();
    cells.for_each([&](int r, int c) {
      const double soil_zone = zone_grid_[r][c];
      const std::size_t j =
          soil_zone != nodata ? static_cast<std::size_t>(subbasin_of(r, c)) : 0;
      // A first estimate: topographic_setup takes only the subbasin mean from it on a cold start
      // and then spreads that mean over the cells by their topographic index.
      SD_[r][c] = sub_.SDini[j] * nFK_[r][c];
      SUZ_[r][c] = 0;
      SIF_[r][c] = sub_.SUZini[j];
      SBia_[r][c] = 1;
      nFKia_[r][c] = 0;
      SSP_[r][c] = 0;
    });
  }
  // The old soil storage starts from the present one unless it was read from a file. The peak is
  // set to 0 before read_peak_flow, which may overwrite it.
  for_each_soil_cell([&](int r, int c) {
    if (!sbold_read) sbold_[r][c] = SB_[r][c];
    QDcell_[r][c] = QIcell_[r][c] = peak_[r][c] = 0;
  });
  if (read_code_ == 1) read_peak_flow();
}

// The largest direct runoff so far goes on from the grid the previous run
// wrote at its end; without that file it starts again from 0.
void topmodel_soil::read_peak_flow() {
  // The path with the state folder serves the existence test and the warning; read_grid gets the
  // bare name together with the state option.
  std::string path = peak_file_;
  prefix_path(initial_state_directory, path);
  if (!std::filesystem::exists(path)) {
    *log << "WARNING: " << path << " not found: the peak flow grid of " << name
         << " starts from 0" << kEnd;
    return;
  }
  read_grid(peak_file_, peak_, {.allocate = false, .state = true});
}

// Sums weighted cell values per subbasin, forms the means and the start runoff from them, then
// gives the cells their deficits. It must run once: conductivity and topographic index are
// converted in place, and a second run would convert them again.
void topmodel_soil::topographic_setup() {
  const int N = zones_.zone_count;
  const double dt = time_step;
  std::vector<double> wsum(static_cast<std::size_t>(N) + 1, 0.0);
  std::vector<double> active_wsum(wsum), tsum(wsum), sdsum(wsum), qisum(wsum);
  const int r0 = std::max(first_row, 1);
  const int r1 = std::min(last_row, nrows);
  for (int r = r0; r <= r1; ++r) {
    const int c0 = row_extents != nullptr ? std::max(row_extents[r].first_col, 1) : 1;
    const int c1 = row_extents != nullptr ? std::min(row_extents[r].last_col, ncols) : ncols;
    for (int c = c0; c <= c1; ++c) {
      if (zone_grid_[r][c] == nodata) {
        K_[r][c] = nodata;
        continue;
      }
      // Metres per second become millimetres per step: 1e-6 m/s with a 60-minute step gives 3.6
      // mm. Glacier and lake cells are converted too, since they are sorted out further down.
      K_[r][c] *= 60000 * dt;
      const std::size_t j = static_cast<std::size_t>(subbasin_of(r, c));
      const double w = cell_weight(r, c);
      wsum[j] += w;
      // Glacier and lake cells take no part in the means of the soil.
      if (inactive_cell(r, c)) continue;
      active_wsum[j] += w;
      tsum[j] += w * topo_[r][c];
      sdsum[j] += w * SD_[r][c];
      // The recession factor leaves 1 minus itself as the part of the interflow store that drains
      // in one step.
      qisum[j] += w * (1 - sub_.k_ELS_QI[j]) * SIF_[r][c];
    }
  }
  for (int j = 1; j <= N; ++j) {
    const std::size_t i = static_cast<std::size_t>(j);
    if (!(wsum[i] > 0)) {
      // Without weight the mean index and the baseflow scale are undefined.
      ::fatal(*log, topmodel_err::kNoCells, "sub basin ", static_cast<int>(sub_.code[i]),
              " of zonegrid_soilmodel has no cell weight (the RelCellArea values of its cells "
              "sum to ", wsum[i], ")");
    }
    // Divisions by a weight of 0 are avoided here: the subbasin keeps a marker as its mean index
    // and starts with no baseflow and no runoff.
    if (!(active_wsum[i] > 0)) {
      // Glacier or lake everywhere: no soil, no baseflow.
      sub_.active_share[i] = 0;
      sub_.lambda[i] = -9999;
      sub_.T0[i] = sub_.SDmean[i] = sub_.QB[i] = 0;
      Qg_[0][j] = 0;
      continue;
    }
    // With a total weight of 10, of which 2 are glacier or lake, the share is 0.8.
    const double a = active_wsum[i] == wsum[i] ? 1.0 : active_wsum[i] / wsum[i];
    sub_.active_share[i] = a;
    sub_.lambda[i] = tsum[i] / active_wsum[i];
    // Equals 6e7 dt Tkorr exp(-lambda). A correction factor of 0 gives a logarithm of minus
    // infinity and thereby a scale of 0.
    sub_.T0[i] = std::exp(std::log(6e7 * dt * sub_.Tkorr[i]) - sub_.lambda[i]);
    sub_.SDmean[i] = sdsum[i] / active_wsum[i];
    // The deficit and m are both in millimetres. A mean deficit of 100 with m = 50 leaves exp(-2)
    // = 0.135 of the scale as baseflow.
    sub_.QB[i] = sub_.T0[i] * std::exp(-sub_.SDmean[i] / sub_.m[i]);
    // The start runoff is interflow plus baseflow, without direct runoff. The means hold for the
    // active cells, so the share brings the sum back to the area of the whole subbasin.
    Qg_[0][j] = a * (qisum[i] / active_wsum[i] + sub_.QB[i]);
  }
  // A warm start keeps the deficit grid as read: it is the state the
  // previous run's last step left, which the first infiltration step uses.
  const bool keep_deficits = read_code_ == 1;
  for_each_soil_cell([&](int r, int c) {
    const std::size_t j = static_cast<std::size_t>(subbasin_of(r, c));
    // The index is replaced by its deviation from the subbasin mean in millimetres. With m = 50 a
    // cell 2 above the mean gets 100; at a mean deficit of 120 its own deficit is 20. A negative
    // deficit can result for very wet cells.
    topo_[r][c] = (topo_[r][c] - sub_.lambda[j]) * sub_.m[j];
    if (!keep_deficits) SD_[r][c] = sub_.SDmean[j] - topo_[r][c];
  });
}

// Decides which cells the soil model leaves out and which subbasins hold ice. The glacier model's
// shares take precedence over the flag grid. Without either source the lists stay empty, so their
// users must allow for that.
void topmodel_soil::flag_glaciers() {
  const int index = find_grid("ice_firn", false);
  double** flags = index > 0 ? grid_pool[index].grid : nullptr;
  if (flags == nullptr && glacier_fraction_ == nullptr) return;
  const std::size_t n = static_cast<std::size_t>(zones_.zone_count) + 1;
  sub_.glacier.assign(n, 0);
  // One flat array for 1-based rows and columns: cell (r, c) lies at r (ncols + 1) + c, with row 0
  // and column 0 unused.
  glacier_cells_.assign(static_cast<std::size_t>(nrows + 1) * static_cast<std::size_t>(ncols + 1), 0);
  // Per subbasin: its code, the cells the flag grid marks, the glacier
  // model's glacierized cells.
  std::vector<int> code(n, 0), flagged(n, 0), glacierized(n, 0);
  for_each_soil_cell([&](int r, int c) {
    const std::size_t j = static_cast<std::size_t>(subbasin_of(r, c));
    unsigned char& cell = glacier_cells_[static_cast<std::size_t>(r) * static_cast<std::size_t>(ncols + 1) +
                                         static_cast<std::size_t>(c)];
    code[j] = static_cast<int>(zone_grid_[r][c]);
    // Compared as whole numbers, in double: a cell value no int holds still
    // marks the cell.
    const bool flag = flags != nullptr && std::trunc(flags[r][c]) != std::trunc(nodata);
    if (flag) ++flagged[j];
    if (glacier_fraction_ == nullptr) {
      if (flag) sub_.glacier[j] = cell = 1;
      return;
    }
    // The glacier model's rule: a share above 0 is glacier; a cell wholly
    // glacierized is left to it.
    const double g = std::clamp(glacier_fraction_[r][c], 0.0, 1.0);
    // A share of 0.4 marks the subbasin but not the cell, which goes on as a soil cell and counts
    // in the means. Shares below 0 were clamped to 0 and do not count.
    if (g > 0) {
      ++glacierized[j];
      sub_.glacier[j] = 1;
    }
    if (g >= 1) cell = 1;
  });
  // The comparison needs both sources. A subbasin without cells in this process has 0 on both
  // sides and gives no warning.
  if (flags == nullptr || glacier_fraction_ == nullptr) return;
  for (std::size_t j = 1; j < n; ++j) {
    if (flagged[j] == glacierized[j]) continue;
    *log << "WARNING: subbasin " << code[j] << ": " << flagged[j]
         << " cells with a glacier flag in \"ice_firn\", " << glacierized[j]
         << " glacier cells of the glacier model; the soil model follows the glacier model"
         << kEnd;
  }
}

// The slope stability needs all seven grids. The first one missing switches it off without an
// error, and the pointers are set only after the last was found, so a partly bound set cannot
// arise.
void topmodel_soil::bind_stability_grids() {
  const char* ids[7] = {"root_cohesion", "soil_cohesion", "wet_soil_density",
                        "internal_friction_angle", "soil_depth", "soil_stability_index",
                        "slope_angle"};
  int index[7];
  for (int k = 0; k < 7; ++k) {
    index[k] = find_grid(ids[k], false);
    if (index[k] <= 0) {
      stability_on_ = false;
      return;
    }
  }
  root_cohesion_ = grid_pool[index[0]].grid;
  soil_cohesion_ = grid_pool[index[1]].grid;
  wet_density_ = grid_pool[index[2]].grid;
  friction_angle_ = grid_pool[index[3]].grid;
  soil_depth_ = grid_pool[index[4]].grid;
  stability_index_ = grid_pool[index[5]].grid;
  slope_angle_ = grid_pool[index[6]].grid;
  stability_on_ = true;
}

// Returns early, with the lake switch untouched, when the module is off or no lake grid exists;
// the control file is then not opened and the section may be missing. Otherwise the file must have
// been closed before, since it is opened anew here.
void topmodel_soil::init_lake_model(const std::string& section) {
  if (module_switch == 0) return;
  if (find_grid("lake_codes", false) <= 0) {
    *log << "INFO: --> no LAKE-grid was found in " << name << "\n"
         << "Lake modelling is switched off for " << name << kEnd;
    return;
  }
  if (!control_file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name);
  }
  find_section(section, true);
  read_value(lake_switch_, "flow control parameter for ");
  if (lake_switch_ == 0) {
    control_file.close();
    return;
  }
  read_value(lake_method_, "initialization method for ");
  if (!control_file.close()) {
    ::fatal(*log, err::kControlFileClose, "error closing ", control_file_name,
            "after reading initialization method for ", section);
  }
  lake_codes_ = grid_pool[get_grid("lake_codes")].grid;
  if (lake_method_ != 1 && lake_method_ != 2) {
    *log << "\n\n=======================================\n"
         << "!!!! ERROR !!!! \n\n "
         << "Error in initialization method for " << section << ".\n"
         << "Allowed values are 1 (no change of grids) or 2 (adjust DEM, SLOPE, DRAIN).\n"
         << "In either case, theta_soil will be set to saturation,\n"
         << "if the cell is marked as lake and POND is > 0. Also, the groudwater level\n"
         << "will be set to 0."
         << "\n\n=======================================\n"
         << kEnd;
    throw topmodel_err::kLakeMethod;
  }
  get_grid("ponding_storage_top");
  double** max_pond = grid_pool[get_grid("max_ponding_storage")].grid;
  // Metres to millimetres in the cells of the model's zone grid.
  const owned_cells cells = cells_of_process();
  // Converted in place in the pool, nodata left as it is. Method 2 below relies on this having
  // been done.
  cells.for_each([&](int r, int c) {
    if (max_pond[r][c] != nodata) max_pond[r][c] *= 1000;
  });
  if (lake_method_ == 2) {
    // The terrain model has the fixed pool position 2 and stays in metres, so the depth is divided
    // back: 2.5 m of ponding, stored as 2500, lower the cell by 2.5. A lake code below 0 means no
    // lake.
    double** dem = grid_pool[2].grid;
    for_each_soil_cell([&](int r, int c) {
      if (lake_codes_[r][c] >= 0 && max_pond[r][c] != nodata) dem[r][c] -= max_pond[r][c] / 1000;
    });
  }
}

// Takes the water that leaves the last process before the soil: snow outflow if interception comes
// first, otherwise throughfall. If that grid is missing the other one is used, and without both
// the precipitation. The grid is bound once; later calls change the order flag but not the grid.
void topmodel_soil::select_input_grid(int interception_first) {
  if (module_switch == 0) return;
  interception_first_ = interception_first;
  if (input_ != nullptr) return;
  const int throughfall = find_grid("throughfall0", false);
  const int snow = find_grid("snowcover_outflow", false);
  int index = 0;
  if (interception_first == 1) {
    index = snow > 0 ? snow : throughfall;
  } else {
    index = throughfall > 0 ? throughfall : snow;
  }
  if (index <= 0) index = get_grid("precipitation");
  input_ = grid_pool[index].grid;
}

// The soil grid holds positions in the soil table counted from 1; a cell below 1 or not a number
// has no soil and gives 0. The table is in percent: 45 and 30 give 0.15. A porosity of 0 makes
// water_table_height return 0.
double topmodel_soil::drainable_porosity(int r, int c) const {
  const double position = soil_types_[r][c];
  if (soil_table == nullptr || !(position >= 1)) return 0;
  const SoilRecord& soil = soil_table[static_cast<int>(position)];
  return (soil.mSB - soil.FCap) / 100;
}

// Looked up like the porosity. A suction of 0 in ponding_infiltration means ponding from the start
// of the step and limits the infiltration to Ks.
double topmodel_soil::suction(int r, int c) const {
  const double position = soil_types_[r][c];
  if (soil_table == nullptr || !(position >= 1)) return 0;
  return soil_table[static_cast<int>(position)].suction;
}

// Returns the largest depth over the land use layers. Nodata layers are passed over, so 0.3,
// nodata and 1.2 give 1.2; with nodata in all layers the result is nodata.
double topmodel_soil::root_depth(int r, int c) const {
  if (root_depths_.empty()) return 0;
  double d = root_depths_[0][r][c];
  for (std::size_t k = 1; k < root_depths_.size(); ++k) {
    const double v = root_depths_[k][r][c];
    if (v > nodata && v > d) d = v;
  }
  return d;
}

void topmodel_soil::init_tracers(int& error_code, int count, const TracerInfo* settings,
                                     statistics_registry* registry, int registry_size) {
  error_code = err::code_of([&] {
    int code = 0;
    submodel::init_tracers(code, count, settings, registry, registry_size);
    if (code != 0) throw code;
    // Routing and snow read a row of Qg for every tracer: the rows beyond
    // the water row stay 0 (the model carries no tracers).
    if (module_switch != 0 && count > Qg_.tracer_count()) {
      // The water row is copied with its border elements 0 and N + 1, because it already holds the
      // start runoff from topographic_setup.
      runoff_arrays wider(count, zones_.zone_count + 1);
      for (int j = 0; j <= zones_.zone_count + 1; ++j) wider[0][j] = Qg_[0][j];
      Qg_ = std::move(wider);
    }
  });
}

void topmodel_soil::release_tracers() { submodel::release_tracers(); }

// Tables are null for a statistic that was not created, and after release.
void topmodel_soil::flush_buffers() {
  if (module_switch == 0) return;
  for (statistic_table& s : st_) {
    if (s.table) s.table->write_rows();
  }
}

// The flag must be set before the call, because release writes the end state once and ignores
// later calls. As release is virtual, the override of a derived class runs here as well.
void topmodel_soil::release_with_storage(bool begun) {
  storage_begun_ = begun;
  release();
}

// The order matters: the peak grid and the storage content are written while the state still
// exists, then the grids leave the pool, and only then is their memory freed, so that the pool
// holds no pointer to freed cells. The base class comes last. Repeated calls return at once.
void topmodel_soil::release() {
  if (released_) return;
  released_ = true;
  // A model whose set-up did not finish writes no end state, but its tables and grids are released
  // below all the same.
  if (module_switch > 0 && is_initialized() != 0) {
    output_grid(grid_index_[9], 1, false);
    write_storage_content(!storage_begun_);
  }
  if (module_switch > 0) {
    for (statistic_table& s : st_) {
      if (s.table) s.table->release();
      s.table.reset();
    }
    for (int index : grid_index_) {
      if (index > 0) release_grid(index);
    }
    grid_index_.clear();
    for (Matrix* m : {&SD_, &SUZ_, &SIF_, &SBia_, &nFKia_, &SSP_, &SBold_, &QDcell_, &QIcell_, &peak_}) {
      *m = Matrix();
    }
    // May point into the matrix just freed or to a grid owned by the pool; it is cleared in both
    // cases.
    sbold_ = nullptr;
    Qg_.reset();
    fzt_ = flow_time_zones();
    sub_ = topmodel_subbasins();
    root_depths_.clear();
  }
  submodel::release();
}
