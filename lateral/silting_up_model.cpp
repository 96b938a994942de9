// Silting-up model: section, expressions, grids, statistics, tracer hooks,
// flush and release; the step is in silting_up_step.cpp. See silting_up_model.h.
#include "lateral/silting_up_model.h"

#include <omp.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "framework/zone_codes.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/owned_cells.h"
#include "framework/printf_string.h"
#include "framework/statistics_registry.h"
#include "framework/zone_statistics.h"
#include "lateral/module_control_file.h"
#include "lateral/silting_up_expressions.h"
#include "parameters/multilayer_landuse_record.h"

namespace {

const char kErrorHead[] = "\n-----------------error------------\n";
const char kCodeListHelp[] =
    "\npossible error by using the same parameters\nfor groups of subbasins:\nat least the first "
    "AND the last subbasin code have\nto be specified with all their parameters like "
    "this:\n(if the smallest code is 1 and the largest code is 8)\n1\t8\n3\t3\n8\t8\n14\t14\n0."
    "4\t0.4\n0.01\t0.01\n0.1\t0.1\n..\t..\nThen, to all subcatchments with zone-codes ranging "
    "from 1 to 7 the \nparameters of subbasin 1 will be assigned!";
const char kBlockKeyword[] = "SiltingUpExpressions";

// The integer a line begins with (after blanks), as the C scan functions
// read it; false when it begins with anything else.
bool leading_integer(const std::string& line, int& value) {
  std::size_t i = line.find_first_not_of(" \t\r");
  if (i == std::string::npos) return false;
  std::size_t j = i;
  if (line[j] == '+' || line[j] == '-') ++j;
  // A sign without a digit behind it is no number. This test also keeps a line that starts with a
  // file name away from std::stoi.
  if (j >= line.size() || !std::isdigit(static_cast<unsigned char>(line[j]))) return false;
  try {
    // std::stoi stops at the first character that does not belong to the number, so "2 text" gives
    // 2. A number too large for int throws and counts as no integer.
    value = std::stoi(line.substr(i));
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

silting_up_model::silting_up_model(const ModuleContext& context, int& error_code)
    : submodel(context, "SiltingUpModel", true) {
  // An int thrown inside construct(), as build_statistics does, ends in error_code and does not
  // leave the constructor, so the caller has to test error_code before using the object.
  error_code = err::code_of([&] { construct(); });
}

// Defaulted here and not in the class, because destroying the unique_ptr elements of workers_
// needs the complete expression_worker, which silting_up_expressions.h defines.
silting_up_model::~silting_up_model() = default;

// The order of the steps counts: read_section supplies the expressions, statistics names and grid
// names that the three steps after it use. The initialized mark comes last, so a set-up that stops
// early does not carry it, and release_tracers then writes no grids.
void silting_up_model::construct() {
  parameters_ = silting::formula_parameters{};
  method_ = 0;
  if (log == nullptr || grid_pool == nullptr) return;
  if (stays_off()) return;
  *log << "file " << "siltingupclass.cpp" << ", compiled at " << __DATE__ << ", " << __TIME__
       << DiagStream::kEndEntry;
  find_decomposition_grids();
  if (find_grid("GlacierizedCells", false) > 0 || find_grid("GlacierCodes", false) > 0) {
    ::fatal(*log, kGlacierActive,
            "error: Silting-Up module cannot be used when glacier model is active. Remove grids "
            "for glacier codes and glaciated cell fractions from the grid list");
  }
  bind_inputs();
  read_section();
  close_section_control_file(control_file, *log, control_file_name);
  check_expressions();
  build_statistics();
  register_grids();
  set_initialized(1);
}

// --- Section -----------------------------------------------------------------

void silting_up_model::read_first_line() {
  const char* sdisp_text = "name of the statistics for silting disposition SDISP ";
  std::string line;
  bool terminated = false;
  // Blank lines before the first value are skipped, as a value scan would.
  do {
    if (!control_file.next_line(line, terminated)) control_file_error(sdisp_text, name);
  } while (line.find_first_not_of(" \t\r") == std::string::npos);
  int method = 0;
  // The first line has two forms. With a leading integer it is the method line, and the statistics
  // name and code are read after it; the rest of that line is dropped, since next_line has already
  // taken it whole. Otherwise the line itself holds name and code, as in "sdisp.stat 5", and the
  // built-in defaults apply.
  if (leading_integer(line, method)) {
    method_ = method;
    read_two_values(sdisp_file_, sdisp_code_, sdisp_text);
    return;
  }
  method_ = static_cast<int>(silting_method::defaults);
  std::istringstream in(line);
  if (!(in >> sdisp_file_ >> sdisp_code_)) control_file_error(sdisp_text, name);
}

// The values carry no keys and are told apart by position alone, so the order of the reads is the
// format of the section. A read that is added, moved or left out shifts every value after it.
void silting_up_model::read_section() {
  read_first_line();
  read_two_values(qdsu_file_, qdsu_code_,
                  "name of the statistics for direct runoff from silting up model (QDSU) ");
  const char* texts[kGridCount][2] = {
      {"name of the silting-up-disposition-grid, ", "Writegrid for silting-up-disposition-grid, "},
      {"name of the RAINPAUSE-grid, ", "Writegrid for RAINPAUSE-grid, "},
      {"name of the EKIN-grid, ", "Writegrid for EKIN-grid, "},
      {"name of the TSBB-grid, ", "Writegrid for TSBB-grid, "},
      {"name of the QDSU-grid, ", "Writegrid for QDSU-grid, "}};
  for (int g = 0; g < kGridCount; ++g) {
    read_value(grids_[g].file_name, texts[g][0]);
    read_value(grids_[g].write_code, texts[g][1]);
  }
  read_code_list();
  read_value(grid_read_parameter, "read control parameter for storage grids for ");
  // Method 2 reads A to H in this order, each target paired with its message by index. With the
  // default method, parameters_ keeps the values set in construct(). A number that matches neither
  // branch reads nothing more.
  if (method_ == static_cast<int>(silting_method::parameters)) {
    double* targets[] = {&parameters_.A, &parameters_.B, &parameters_.C, &parameters_.D,
                         &parameters_.E, &parameters_.F, &parameters_.G, &parameters_.H};
    const char* names[] = {"parameter A for method 2 (I_0) ",  "parameter B for method 2 (I_inf) ",
                           "parameter C for method 2 (I_inf) ", "parameter D for method 2 (I_inf) ",
                           "parameter E for method 2 (C_v) ",  "parameter F for method 2 (C_v) ",
                           "parameter G for method 2 (C_v) ",  "parameter H for method 2 (C_v) "};
    for (int i = 0; i < 8; ++i) read_value(*targets[i], names[i]);
  } else if (method_ == static_cast<int>(silting_method::expressions)) {
    read_expressions();
  }
}

void silting_up_model::code_list_error(const std::string& what, const std::string& cause) {
  // Without a cause, message and help form one fatal entry. With a cause, they are logged first as
  // an entry of their own and the cause becomes the fatal one. This relies on ::fatal not
  // returning; otherwise the text would be logged twice.
  if (cause.empty()) ::fatal(*log, kCodeList, kErrorHead, what, kCodeListHelp);
  *log << "FATAL: " << kErrorHead << what << kCodeListHelp << DiagStream::kEndEntry;
  ::fatal(*log, kCodeList, cause);
}

void silting_up_model::read_code_list() {
  const int n = zone_count;
  // Both lists are indexed by subbasin rank from 1 to n, with entry 0 as a filler. -1 marks a
  // subbasin that the code list does not name.
  listed_codes_.assign(static_cast<std::size_t>(n) + 1, -1);
  min_rain_pause_.assign(static_cast<std::size_t>(n) + 1, 0.0);
  // Has to come before zone_records[1] is read, which needs at least one subbasin.
  if (n < 1) code_list_error("error reading code[0] for " + name);
  const int smallest = static_cast<int>(zone_records[1].zone_code);
  const int largest = highest_zone_code;
  // The range test stands before the lookup because zone_ranks is indexed by the code itself. 0
  // means that no subbasin has this code.
  auto index_of = [&](int c) { return c >= 1 && c <= largest ? zone_ranks[c] : 0; };

  int c = 0;
  int previous = 0;
  int previous_index = 0;
  // The list has no count and no end mark: reading stops once the largest subbasin code has been
  // read, so that code has to be listed even if its values equal those before it.
  do {
    // Kept for the message: if the scan fails, the entry names the last code that was read, or 0
    // at the start.
    const int before = c;
    if (!control_file.scan(c)) {
      code_list_error("error reading code[" + std::to_string(before) + "] for " + name,
                      missing_code_cause(-1, previous, largest, name));
    }
    const int ic = index_of(c);
    if (c > largest || c < 1 || ic == 0) {
      code_list_error("error! there is no code " + std::to_string(c) + " (from " +
                          control_file_name + ") for a subbasin in " + name,
                      missing_code_cause(c, previous, largest, name));
    }
    // The list gives every subbasin the values of the listed one before it,
    // so it has to start at the first subbasin and ascend.
    if (previous == 0 && c != smallest) {
      code_list_error("error! the code list (from " + control_file_name + ") of " + name +
                      " begins with " + std::to_string(c) +
                      ", not with the smallest subbasin code " + std::to_string(smallest));
    }
    if (previous != 0 && c <= previous) {
      code_list_error("error! code " + std::to_string(c) + " (from " + control_file_name +
                          ") for " + name + " does not follow " + std::to_string(previous) +
                          ": the codes have to ascend",
                      missing_code_cause(c, previous, largest, name));
    }
    listed_codes_[static_cast<std::size_t>(ic)] = c;
    for (int i = previous_index + 1; i < ic; ++i) listed_codes_[static_cast<std::size_t>(i)] = -1;
    previous = c;
    previous_index = ic;
  } while (c < largest);
  control_file.rest_of_line();

  // One value is read per listed code, in ascending rank; the others copy their predecessor. With
  // subbasin codes 1, 3, 8 and 14 at ranks 1 to 4, the list "1 8 14" and the values "4 6 7" give
  // 4, 4, 6 and 7. The copy from k - 1 needs rank 1 to be listed, which the test against the
  // smallest code ensures.
  for (int i = 1; i <= n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (listed_codes_[k] > 0) {
      double x = 0;
      if (!control_file.scan(x)) {
        code_list_error("error reading RainPause[" + std::to_string(listed_codes_[k]) + "] for " +
                        name + " (minimum rainpause)");
      }
      min_rain_pause_[k] = x;
    } else {
      min_rain_pause_[k] = min_rain_pause_[k - 1];
    }
  }
  control_file.rest_of_line();
}

void silting_up_model::read_expressions() {
  const std::string tail = "\" in control file \"" + control_file_name + "\"";
  std::string text;
  std::string line;
  bool terminated = false;
  bool found = false;
  while (control_file.next_line(line, terminated)) {
    const std::size_t at = line.find(kBlockKeyword);
    if (at != std::string::npos) {
      // sizeof counts the closing zero, hence the - 1: the 20 characters of the keyword are
      // skipped and the rest of the line is kept, since the "{" may stand on the same line.
      text = line.substr(at + sizeof kBlockKeyword - 1);
      found = true;
      break;
    }
  }
  if (found) {
    // The block opens with the first "{" after the keyword ...
    for (;;) {
      const std::size_t open = text.find('{');
      if (open != std::string::npos) {
        // Anything between the keyword and the bracket is dropped, while text after the bracket on
        // the same line already belongs to the block.
        text.erase(0, open + 1);
        break;
      }
      if (!control_file.next_line(text, terminated)) {
        ::fatal(*log, kNoOpeningBracket,
                "error looking for opening bracket \"{\" after \"SiltingUpExpressions\" in control "
                "file \"",
                control_file_name, "\"");
      }
    }
    // ... and ends with the first "}".
    for (;;) {
      const std::size_t close = text.find('}');
      if (close != std::string::npos) {
        // The first "}" ends the block wherever it stands, so expressions cannot contain braces.
        // What follows it on the line is cut off.
        text.resize(close);
        break;
      }
      if (!control_file.next_line(line, terminated)) {
        ::fatal(*log, kNoClosingBracket,
                "error looking for closing bracket \"}\" after \"SiltingUpExpressions\" in control "
                "file \"",
                control_file_name, "\"");
      }
      // An expression may run over several lines: split_expressions removes the line end, so
      // "X=A+" followed by "B;" becomes "X=A+B".
      text += '\n';
      text += line;
    }
  }
  expressions_ = silting::split_expressions(text);
  // A section without the keyword also ends here, because text is then still empty. So does a
  // block whose only expression lacks its ";".
  if (expressions_.empty()) {
    ::fatal(*log, kNoExpressions,
            "no SiltingUpExpressios found (at least X, Y and Z must be initialized) in control "
            "file \"",
            control_file_name, "\"");
  }
}

// Every expression is compiled here, once per thread, so a text the parser
// cannot take ends the set-up instead of the first step.
void silting_up_model::check_expressions() {
  // With the other methods workers_ stays empty, so worker() may be called only when the method is
  // expressions.
  if (method_ != static_cast<int>(silting_method::expressions)) return;
  first_capacity_expression_ = silting::first_capacity_expression(expressions_);
  for (const std::string& e : expressions_) {
    // Tested before a worker is built, so an overlong expression is reported with the length limit
    // and not as a parser failure.
    if (e.size() > ExpressionParser::max_expression_length) {
      ::fatal(*log, kNoExpressions, "expression ", e, " in \"SiltingUpExpressions\" is longer than ",
              ExpressionParser::max_expression_length, " characters in control file \"", control_file_name,
              "\"");
    }
  }
  workers_.clear();
  // worker() is indexed by thread number, so there has to be one worker for each thread of a later
  // parallel region. The count is taken at set-up; raising the number of threads afterwards would
  // lead past the end of workers_.
  const int threads = std::max(1, omp_get_max_threads());
  for (int t = 0; t < threads; ++t) {
    // Held by pointer because the worker can be neither copied nor moved, which a growing vector
    // would require. Each one refers to expressions_, which therefore must not change while
    // workers exist.
    workers_.push_back(std::make_unique<expression_worker>(expressions_));
    if (t == 0) {
      std::string expression, message;
      // Only the first worker reports. The others run the same text on the same trial inputs and
      // would fail in the same way.
      if (!workers_[0]->compile_check(expression, message)) {
        ::fatal(*log, kExpressionError, kErrorHead, "in instance ", name, "\nexpression ",
                expression, " could not be parsed correctly. ", "Parser message: ", message);
      }
    } else {
      workers_.back()->warm_up();
    }
  }
}

silting_up_model::expression_worker& silting_up_model::worker(int thread) {
  // There is no range check: the thread number has to be below the count used in
  // check_expressions, and after release() the vector is empty.
  return *workers_[static_cast<std::size_t>(thread)];
}

// --- Grids ---------------------------------------------------------------------

void silting_up_model::bind_inputs() {
  layers_ = landuse_layer_count(multilayer_landuse_table);
  elevation_ = grid_pool[get_grid("[elevation_model]")].grid;
  // Layers count from 1, as in the grid names "landuse1" and "vegetation_coverage_degree1"; entry
  // 0 stays null. The water input is not bound here, because its choice depends on the module
  // order that bind_input_grid receives.
  landuse_.assign(static_cast<std::size_t>(layers_) + 1, nullptr);
  coverage_.assign(static_cast<std::size_t>(layers_) + 1, nullptr);
  for (int k = 1; k <= layers_; ++k) {
    const auto i = static_cast<std::size_t>(k);
    landuse_[i] = grid_pool[get_grid(printf_string("%s%d", "landuse", k))].grid;
    coverage_[i] = grid_pool[get_grid(printf_string("%s%d", "vegetation_coverage_degree", k))].grid;
  }
  soil_types_ = grid_pool[get_grid("soil_types")].grid;
  surface_ = grid_pool[get_grid("SurfStorSiltingUp")].grid;
}

void silting_up_model::build_statistics() {
  auto build = [&](std::vector<zone_stat_record>& records, std::unique_ptr<zone_statistics>& table,
                   std::string& file, int code, const char* header) {
    // Entries 0 to zone_count are filled, hence the + 1. The records have to be complete before
    // the table is built, because it is given their address.
    records.assign(static_cast<std::size_t>(std::max(zone_count, 0)) + 1, zone_stat_record{});
    for (int z = 0; zone_records != nullptr && z <= zone_count; ++z) {
      zone_stat_record& r = records[static_cast<std::size_t>(z)];
      r.zone_code = zone_records[z].zone_code;
      r.area_share = zone_records[z].area_share;
      r.effective_weight = zone_records[z].effective_weight;
    }
    int error = 0;
    table = std::make_unique<zone_statistics>(
        error, *log, registry_, registry_capacity_, cell_weight_grid, nrows, ncols, records.data(),
        zone_count, code, 4, file, default_output_directory, output_list_count, output_list_codes,
        time_step < 60);
    // The code travels as a thrown int to code_of in the constructor, so no header is written for
    // a table that failed.
    if (error != 0) throw error;
    table->write_header(header, name, registry_, registry_capacity_);
  };
  build(sdisp_records_, sdisp_table_, sdisp_file_, sdisp_code_, "Silting_up_disposition_");
  build(qdsu_records_, qdsu_table_, qdsu_file_, qdsu_code_, "Direct_Discharge_Silting_Up");
}

void silting_up_model::register_grids() {
  // The index g ties each identifier to the file name and write code that read_section stored
  // under the same index, so the order here has to match the order of the texts there.
  const char* identifiers[kGridCount] = {"SiltingUpDisposition", "RainPause", "KineticEnergy",
                                         "TimeSinceLastSoilTillage", "DirectRunoffSiltingUp"};
  for (int g = 0; g < kGridCount; ++g) {
    own_grid& o = grids_[g];
    // Each grid takes the lowest free entry, searched afresh.
    const int index = lowest_free_pool_index(grid_pool);
    if (index >= grid_pool_table::kFullIndex) {
      ::fatal(*log, err::kPoolFull, "no free grid left, allowed number of grids is (contact the author)",
              grid_pool_table::kFullIndex, "!");
    }
    // With control parameter 1 the grids continue from stored state. The runoff grid is excepted
    // and starts anew in either case.
    if (grid_read_parameter == 1 && g != kRunoff) {
      read_grid(o.file_name, o.grid, {.verbose = true, .state = true});
    } else {
      o.grid = matrix(first_row, last_row, 1, ncols, nrows);
      // Two passes: first the rows within 1 to nrows get nodata, then the cells that owned_cells
      // visits are set to 0. Cells it passes over therefore keep nodata and do not look like cells
      // with a true 0.
      for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
        for (int c = 1; c <= ncols; ++c) o.grid[r][c] = nodata;
      }
      owned_cells(first_row, last_row, nrows, ncols, row_extents, reference_grid, nullptr, rank,
                  nodata)
          .for_each([&](int r, int c) { o.grid[r][c] = 0; });
    }
    o.index = register_grid({.index = index,
                             .identifier = identifiers[g],
                             .file_name = o.file_name,
                             .grid = o.grid.rows(),
                             .write_code = o.write_code,
                             .first_row = first_row,
                             .last_row = last_row});
  }
}

void silting_up_model::select_input_grid(int interception_first) {
  if (module_switch == 0) return;
  bind_input_grid(interception_first);
}

void silting_up_model::bind_input_grid(int interception_first) {
  // The flag is stored before the early return because init_tracers reads it later. The grid
  // itself is looked up just once, and later calls keep that binding.
  order_flag_ = interception_first;
  if (input_ != nullptr) return;
  const std::string throughfall = printf_string("%s%d", "throughfall", 0);
  // The names stand in order of preference. The module that handles the water last comes first:
  // the snow cover's outflow if interception runs before it, otherwise the throughfall.
  // Precipitation is the last choice in both cases.
  const int index = interception_first != 0
                        ? get_grid_of_three("snowcover_outflow", throughfall, "precipitation")
                        : get_grid_of_three(throughfall, "snowcover_outflow", "precipitation");
  input_ = grid_pool[index].grid;
}

// --- Tracers -------------------------------------------------------------------

void silting_up_model::init_tracers(int& error_code, int count, const TracerInfo* settings,
                                  statistics_registry* registry, int registry_size) {
  error_code = 0;
  if (module_switch == 0) return;
  error_code = err::code_of([&] {
    int code = 0;
    submodel::init_tracers(code, count, settings, registry, registry_size);
    // The base class reports failure through a code, not a throw. Throwing it here skips the
    // binding below and hands the code to code_of.
    if (code != 0) throw code;
    tracer_input_.assign(static_cast<std::size_t>(std::max(count, 0)) + 1, nullptr);
    for (int i = 1; i <= count; ++i) {
      auto id = [i](const char* source) { return printf_string("concflux_tracer_%1d_%s", i, source); };
      // The concentration of the module whose water is the input: the snow
      // cover's outflow when the interception runs before the snow model.
      const bool snow_first = order_flag_ != 0;
      // bind_input_grid has to run before this, since it sets order_flag_. For tracer 2 with the
      // flag set, the names are "concflux_tracer_2_snow_model", then the same with
      // "interception_model", "irrigation" and "input", so the concentration follows the same
      // preference as the water.
      tracer_input_[static_cast<std::size_t>(i)] =
          grid_pool[get_grid_of_four(id(snow_first ? "snow_model" : "interception_model"),
                                     id(snow_first ? "interception_model" : "snow_model"),
                                     id("irrigation"), id("input"))].grid;
    }
  });
}

void silting_up_model::release_tracers() {
  if (module_switch == 0) return;
  // The storage concentrations are state: surface routing changes them after
  // this module's step, so they are written here, once every module of the
  // last step has run, as their write code asks at the end of the run (code
  // 3 keeps them for a warm start, which reads them back with line 16).
  if (is_initialized() != 0) {
    // Has to precede submodel::release_tracers(), because the loop still needs the tracer records
    // and their grid indices.
    for (int i = 1; i <= tracer_count; ++i) {
      output_grid(tracer_records[static_cast<std::size_t>(i)].concentration_index, 1, false);
    }
  }
  tracer_input_.clear();
  submodel::release_tracers();
}

// --- Flush and release ---------------------------------------------------------

void silting_up_model::flush_buffers() {
  if (module_switch == 0) return;
  // A table can be null if the set-up ended before build_statistics, hence the tests.
  if (sdisp_table_) sdisp_table_->write_rows();
  if (qdsu_table_) qdsu_table_->write_rows();
  for (int i = 1; i <= tracer_count; ++i) {
    if (auto& t = tracer_records[static_cast<std::size_t>(i)].statistics) t->write_rows();
  }
}

void silting_up_model::release() {
  if (module_switch > 0) {
    min_rain_pause_.clear();
    listed_codes_.clear();
    // The tables go before the records they were built on. A set-up that stopped early may have
    // left a table null, so the pointer is tested first.
    for (auto* table : {&sdisp_table_, &qdsu_table_}) {
      if (*table) (*table)->release();
      table->reset();
    }
    sdisp_records_.clear();
    qdsu_records_.clear();
    for (own_grid& o : grids_) {
      // The pool entry refers to the rows of o.grid, so it is given up before the memory is freed.
      // Index 0 stands for no entry; setting it keeps a second release() from returning the same
      // entry again.
      if (o.index > 0) release_grid(o.index);
      o.index = 0;
      o.grid.reset();
    }
    // These vectors hold pointers to grids of the pool that belong to others, so they are only
    // emptied and nothing is freed through them.
    landuse_.clear();
    coverage_.clear();
    expressions_.clear();
    workers_.clear();
  }
  // Runs for a switched-off module as well, since the base class has its own part to release.
  submodel::release();
}
