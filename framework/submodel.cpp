// The submodel base: section start, current time, fpe reports, tracers and
// the soil-model zone ranking.
#include "framework/submodel.h"
#include "framework/error_codes.h"
#include "framework/number_scan.h"
#include "framework/zone_codes.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "framework/comm/comm.h"
#include "framework/decomposition_types.h"
#include "framework/grid_pool.h"
#include "framework/printf_string.h"
#include "framework/statistics_registry.h"
#include "framework/storage_content_file.h"
#include "framework/zone_statistics.h"

namespace {

// At most n characters of text.
std::string head(const std::string& text, std::size_t n) { return text.substr(0, n); }

// The longest module step in minutes: the modules take its seconds as an int.
constexpr int kLongestModuleStepMinutes = std::numeric_limits<int>::max() / 60;

}  // namespace

// Turns the module off in a routing-only run and reports whether it is off. The forced 0 is stored
// in module_switch, so later calls such as set_current_time see the module as off too.
bool submodel::stays_off() {
  if (routing_only) {
    // A module that is already off has had its control file closed by the constructor, so only one
    // that is still on closes it here.
    if (module_switch != 0) close_control_file();
    module_switch = 0;
  }
  return module_switch == 0;
}

// ---------------------------------------------------------------------------
// Construction

submodel::submodel(const ModuleContext& context, const std::string& module_name,
                                   bool required)
    : modelobject(context),
      registry_(context.registry),
      registry_capacity_(context.registry_capacity) {
  routing_only = context.routing_only;
  substep_count = context.substep_count;
  set_module_name(module_name);
  // Without zone ranks the object ends up with its name, registry and the two run flags only. No
  // control file is opened and no time step is read, so the checks below do not apply to it.
  if (context.zone_ranks == nullptr) return;

  adopt_run_settings(context);
  // Element 0 of the code list carries the number of codes in the list.
  if (output_list_codes != nullptr) output_list_codes[0] = output_list_count;
  // Pool entry 1 serves as the reference grid; set_up_tracer takes the nodata cells of a new
  // concentration grid from it.
  if (grid_pool != nullptr) reference_grid = grid_pool[1].grid;
  // The weight grid is optional. When the search gives no positive index the pointer stays null,
  // and rank_soil_zones then weighs each cell with 1.
  const int weights = find_grid("RelCellArea", false);
  cell_weight_grid = weights > 0 ? grid_pool[weights].grid : nullptr;
  time_shift = context.time_shift;
  set_location(context.latitude, context.longitude, context.reference_meridian);

  if (log != nullptr) *log << "DEBUG: initializing module " << name << DiagStream::kEndEntry;

  if (!control_file.open(control_file_name)) {
    if (log != nullptr) *log << "FATAL: error opening " << control_file_name << DiagStream::kEndEntry;
    throw err::kControlFileOpen;
  }
  // A missing required section is the control-file error; a missing
  // optional one leaves the module off, which is no error.
  if (!find_section("[" + name + "]", required)) {
    if (log != nullptr) {
      *log << "INFO: no section [" << name << "] in the control file, the module is off"
           << DiagStream::kEndEntry;
    }
    // The return below skips the reads of switch and time step, so the switch has to be set to 0
    // here for the module to count as off.
    module_switch = 0;
    close_control_file();
    return;
  }

  // The two values are read one after the other from the section found above, so the order of
  // these calls has to match the order of the entries in the control file.
  read_value(module_switch, "flow control parameter for ");
  read_value(time_step, "time interval for ");
  // The step divides the day and the step message's minutes.
  if (!(time_step > 0)) {
    if (log != nullptr) {
      *log << "FATAL: error in control file, time interval for " << name
           << " must be greater than 0 minutes, read: " << time_step << DiagStream::kEndEntry;
    }
    throw err::kControlFileEntry;
  }
  // The modules count by the step: steps per day, the day's stack of
  // interception temperatures, travel times in steps, the soil solver's and
  // the heat transport's steps in whole seconds. A step below one minute has
  // no whole minutes to count by, and one whose seconds an int cannot hold
  // wraps those counts; both are refused before any module sizes or loops by
  // them.
  if (!(time_step >= 1 && time_step <= kLongestModuleStepMinutes)) {
    if (log != nullptr) {
      *log << "FATAL: error in control file, time interval for " << name << " must be between 1 and "
           << kLongestModuleStepMinutes << " minutes (seconds an int can hold), read: "
           << storage_content::round_trip(time_step) << DiagStream::kEndEntry;
    }
    throw err::kControlFileEntry;
  }
  // The range check above keeps this cast inside an int. The fraction is dropped: a time step of
  // 1.5 minutes gives step_minutes 1, while time_step itself keeps 1.5.
  step_minutes = static_cast<int>(time_step);
  hour_shift = min_to_int_end / 60;
  set_time_step(time_step);
  set_hour_shift(hour_shift);

  // Both sides are compared in hours, and the small margin lets a shift equal to the step pass
  // despite rounding. A shift of 1440 with a step of 1440 compares 24 with 24.00001 and is
  // accepted; with a step of 60 it compares 24 with 1.00001 and is refused.
  if (min_to_int_end / 60 > time_step / 60 + 0.00001) {
    if (log != nullptr) {
      *log << "FATAL: \n-------- error --------\n\nthe time step " << time_step
           << " minutes as given in the section for the module " << name
           << " \nis shorter than the parameter min_to_int_end with " << min_to_int_end
           << " minutes\nfrom the [program_output]-section which gives the shift from \n"
              "the hour entry of meteo-data to the time step end\n"
              "this parameter (the 4-th in the section [program_output])\n"
              "should be set to 0 if the hour markes the end of the time step\n"
              "e.g. like in \"1984 01 01 24\" for daily time steps -> parameter set to 0\n"
              "and it should set to the variable $time, if the hour marks the time step start\n"
              "e.g. like in \"1984 01 01 00\" for daily time steps -> parameter set to 1440 or "
              "$time\n\n-------- error --------"
           << DiagStream::kEndEntry;
    }
    throw err::kStepShorterThanShift;
  }
  // A step of 60 minutes gives 24 steps per day. The checks above have already excluded a zero
  // divisor.
  steps_per_day = 1440 / time_step;

  // A module that is switched on keeps the control file open after construction, positioned behind
  // the time step. One that is switched off has still had its time step checked before the file is
  // closed here.
  if (module_switch == 0) close_control_file();
}

submodel::~submodel() = default;

void submodel::close_control_file() {
  // The end-of-file state of a search is no closing failure.
  control_file.rewind();
  if (control_file.close()) return;
  if (log != nullptr) *log << "FATAL: error closing " << control_file_name << DiagStream::kEndEntry;
  throw err::kControlFileClose;
}

// ---------------------------------------------------------------------------
// Small arithmetic

double submodel::weighted_mean(double a, double b, double wa, double wb) {
  // Weights that add up to 0 give 0 instead of a division by zero. Values 2 and 4 with weights 1
  // and 3 give (2 + 12) / 4 = 3.5.
  const double weights = wa + wb;
  if (weights == 0) return 0;
  return (a * wa + b * wb) / weights;
}

// Computes a * b / (b - c), with 0 for equal b and c, where the divisor would vanish. For a = 2, b
// = 6 and c = 3 the result is 12 / 3 = 4.
double submodel::scaled_ratio(double a, double b, double c) {
  if (b == c) return 0;
  return a * b / (b - c);
}

// ---------------------------------------------------------------------------
// Current time and step message

void submodel::set_current_time(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                        std::int64_t month, std::int64_t year, const char* text,
                                        const char* text2) {
  if (module_switch == 0) return;
  current_time.minute = minute;
  current_time.hour = hour;
  current_time.day = day;
  current_time.month = month;
  current_time.year = year;
  // Inside a parallel region the call ends after the time fields. The calendar, the solar clock,
  // the step texts and the log message are updated only by calls from serial code.
  if (omp_in_parallel()) return;

  // Month lengths of the current year; the sun keeps its own calendar.
  set_calendar_year(year);
  set_solar_clock(day, static_cast<int>(month), hour);
  step_text = text != nullptr ? text : name;
  step_text2 = text2 != nullptr ? text2 : "";

  if (log == nullptr || !step_message_due(minute, hour)) return;
  // Only steps shorter than an hour print the minute; longer ones are identified by the hour
  // alone.
  const bool sub_hourly = time_step > 0 && time_step < 60;
  *log << DiagStream::Width{20} << step_text << " " << day << "." << month << "." << year << " "
       << hour;
  if (sub_hourly) {
    *log << ":" << minute << " h ";
  } else {
    *log << ". h ";
  }
  *log << "(time of meteo data)" << step_text2 << DiagStream::kEndEntry;
}

bool submodel::step_message_due(std::int64_t minute, std::int64_t hour) const {
  // The set-up admits no interval below 1; a module built without one
  // reports every step.
  const std::int64_t r = report_interval < 1 ? 1 : report_interval;
  if (r == 1) return true;
  if (time_step > 0 && time_step < 60) {
    // The report interval counts hours, so the time of day including the shift is turned into
    // minutes and tested against r * 60. With r = 2 and no shift, 4:00 gives 240 and is reported,
    // 4:30 gives 270 and is not. Steps in hour 0 are not reported in this branch.
    const std::int64_t minutes =
        static_cast<std::int64_t>(static_cast<double>(minute) + hour_shift * 60) + hour * 60;
    return minutes % (r * 60) == 0 && hour != 0;
  }
  // For steps of an hour or more the shifted hour must be a multiple of the interval: hour 5 with
  // a shift of 1 and an interval of 6 gives 6 and is reported.
  return (static_cast<std::int64_t>(hour_shift) + hour) % r == 0;
}

// ---------------------------------------------------------------------------
// Floating-point exceptions

void submodel::report_fpe(int i1, int i2, int i3, int i4, double a1, double a2, double a3,
                                  double a4, double a5) {
  // This cheap test keeps the usual case, no exception raised, out of the critical section. The
  // flag is examined again inside, because another thread may change it in between.
  if (fpe_flag.load(std::memory_order_relaxed) == kFpeClear) return;
#pragma omp critical(ruvel_fpe_report)
  {
    // The flag moves from raised to reported on the call that takes the values, and from reported
    // to clear on the next call. Only the first of these transitions can store a report.
    int expected = kFpeRaised;
    if (fpe_flag.compare_exchange_strong(expected, kFpeReported)) {
      // A report that has not been logged yet is kept, so the values of the earliest exception
      // survive later ones.
      if (!pending_fpe.pending) {
        pending_fpe.pending = true;
        pending_fpe.i[0] = i1;
        pending_fpe.i[1] = i2;
        pending_fpe.i[2] = i3;
        pending_fpe.i[3] = i4;
        pending_fpe.a[0] = a1;
        pending_fpe.a[1] = a2;
        pending_fpe.a[2] = a3;
        pending_fpe.a[3] = a4;
        pending_fpe.a[4] = a5;
      }
    } else {
      expected = kFpeReported;
      fpe_flag.compare_exchange_strong(expected, kFpeClear);
    }
  }
  // In a parallel region the values wait in pending_fpe until log_fpe_report is reached from
  // serial code.
  if (!omp_in_parallel()) log_fpe_report();
}

void submodel::log_fpe_report() {
  if (!pending_fpe.pending) return;
  const fpe_report r = pending_fpe;
  // The pending report is cleared before the log is tested, so without a log it is dropped and the
  // next exception can be recorded.
  pending_fpe = fpe_report{};
  if (log == nullptr) return;
  *log << "INFO: fpe in i1: " << r.i[0] << ", i2: " << r.i[1] << ", i3: " << r.i[2]
       << ", i4: " << r.i[3] << "\na1: " << r.a[0] << " a2: " << r.a[1] << " a3: " << r.a[2]
       << " a4: " << r.a[3] << " a5: " << r.a[4] << " " << DiagStream::kEndEntry;
}

// ---------------------------------------------------------------------------
// Tracers

void submodel::init_tracers(int& error_code, int count, const TracerInfo* settings,
                                    statistics_registry* registry, int registry_size) {
  // Exceptions do not leave this method: thrown int codes are passed on in error_code, and
  // anything else becomes kOtherException. The caller has to test error_code, where 0 means
  // success.
  error_code = 0;
  // The count is stored before the set-up starts, so after a failure release_tracers still frees
  // the tracers that were already set up.
  tracer_count = count;
  if (count <= 0) return;
  try {
    tracer_infos = settings;
    // Tracers are numbered from 1, hence one element more than the count. Settings must likewise
    // hold entries 1 to count, as entry 0 is not read.
    const auto n = static_cast<std::size_t>(count) + 1;
    tracer_records.clear();
    tracer_records.resize(n);
    // A factor of 1 means no decay; set_up_tracer replaces it for radioactive tracers only.
    decay_factor.assign(n, 1.0);
    for (int t = 1; t <= count; ++t) set_up_tracer(t, registry, registry_size);
  } catch (int code) {
    error_code = code;
  } catch (...) {
    error_code = err::kOtherException;
  }
}

void submodel::set_up_tracer(int n, statistics_registry* registry, int registry_size) {
  const TracerInfo& info = tracer_infos[n];
  tracer_record& tracer = tracer_records[static_cast<std::size_t>(n)];

  if (info.radioactive == 1) {
    // Written as a negated comparison so that a NaN half time is refused as well as zero and
    // negative ones.
    if (!(info.half_time > 0)) {
      if (log != nullptr) {
        *log << "FATAL: the half time of the radioactive tracer " << info.name
             << " must be greater than 0 days (module " << name << ")" << DiagStream::kEndEntry;
      }
      throw err::kHalfTime;
    }
    // The step is converted from minutes to days to match the half time. A daily step of 1440
    // minutes with a half time of 1 day gives exp(-1 / 1.4427), about 0.5; a half time of 10 days
    // gives about 0.933.
    decay_factor[static_cast<std::size_t>(n)] =
        std::exp(-(time_step / 60 / 24) / (1.442695041111 * info.half_time));
  }

  // Each tracer has its own records for zones 0 to zone_count. Only zone code and area share are
  // taken over from the module's records, so the tracer's sums start from fresh values.
  tracer.zone_records.assign(static_cast<std::size_t>(zone_count) + 1, zone_stat_record{});
  if (zone_records != nullptr) {
    for (int z = 0; z <= zone_count; ++z) {
      tracer.zone_records[static_cast<std::size_t>(z)].zone_code = zone_records[z].zone_code;
      tracer.zone_records[static_cast<std::size_t>(z)].area_share = zone_records[z].area_share;
    }
  }

  // The name is the path, three characters of the tracer name, five of the module name and a dot.
  // Path "out/", tracer "tritium" and module "soilmodel" give "out/trisoilm."; no separator is
  // inserted, so the path must end with its own.
  const std::string file_base = info.path + head(info.name, 3) + head(name, 5) + ".";
  tracer.statistics_file_name = file_base + head(info.statext, 3);
  if (log != nullptr) {
    // The statistics object reports failure through this code, which is thrown on to init_tracers.
    // Without a log no object is made, and tracer_statistics then returns null.
    int code = 0;
    tracer.statistics = std::make_unique<zone_statistics>(
        code, *log, registry, registry_size, cell_weight_grid, nrows, ncols,
        tracer.zone_records.data(), zone_count, info.statcode, 99, tracer.statistics_file_name,
        default_output_directory, output_list_count, output_list_codes, time_step < 60);
    if (code != 0) throw code;
    tracer.statistics->write_header(
        printf_string("tracer concentration for tracer %d (%s) ", n, info.name.c_str()), name, registry,
        registry_size);
  }

  tracer.grid_file_name = file_base + head(info.gridext, 3);
  // The search only finds an index; the entry is taken by register_grid further down, once the
  // concentration values exist.
  tracer.concentration_index = free_tracer_grid_index();
  if (grid_read_parameter == 1) {
    read_grid(tracer.grid_file_name, tracer.concentration,
              {.verbose = true, .halo = true, .state = true});
  } else {
    tracer.concentration = held_rows_matrix();
    // Only rows of this process that lie inside the model are filled.
    for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
      const double* reference = reference_grid != nullptr ? reference_grid[r] : nullptr;
      for (int c = 1; c <= ncols; ++c) {
        // Cells that are nodata in the reference grid become nodata here too, the others start at
        // concentration 0. Without a reference grid or row every cell starts at 0.
        tracer.concentration[r][c] = reference != nullptr && reference[c] == nodata ? nodata : 0;
      }
    }
  }
  // The pool gets a pointer to rows that the tracer record owns, so the matrix must live until
  // release_tracers has released this entry.
  register_grid({.index = tracer.concentration_index,
                 .identifier = printf_string("concstor_tracer_%d_%s", n, name.c_str()),
                 .file_name = tracer.grid_file_name, .grid = tracer.concentration.rows(),
                 .write_code = info.gridcode, .first_row = first_row, .last_row = last_row});

  // The flux grid takes the next free entry, searched afresh.
  tracer.flux = held_rows_matrix();
  // This search has to follow the registration of the concentration grid; before it, the lowest
  // free entry would still be the same one.
  tracer.flux_index = free_tracer_grid_index();
  register_grid({.index = tracer.flux_index,
                 .identifier = printf_string("concflux_tracer_%d_%s", n, name.c_str()),
                 .file_name = tracer.grid_file_name, .grid = tracer.flux.rows(),
                 .first_row = first_row, .last_row = last_row});
}

int submodel::free_tracer_grid_index() {
  // A missing pool is treated like a full one, so both end in the kPoolFull exception and callers
  // get only usable indices.
  const int index = grid_pool != nullptr ? lowest_free_pool_index(grid_pool)
                                         : grid_pool_table::kFullIndex;
  if (index < grid_pool_table::kFullIndex) return index;
  if (log != nullptr) {
    *log << "FATAL: no free grid left. Please contact the author to set the number of available "
            "grids to a larger value "
         << grid_pool_table::kFullIndex << DiagStream::kEndEntry;
  }
  throw err::kPoolFull;
}

void submodel::release_tracers() {
  if (tracer_count < 1) return;
  for (tracer_record& tracer : tracer_records) {
    // The pool entry is released before the matrix is freed, so that the pool does not keep a
    // pointer to freed rows. An index of 0 means that no entry was taken, as for the unused
    // element 0.
    if (tracer.concentration_index > 0) release_grid(tracer.concentration_index);
    free_matrix(tracer.concentration);
    if (tracer.flux_index > 0) release_grid(tracer.flux_index);
    free_matrix(tracer.flux);
    tracer.concentration_index = 0;
    tracer.flux_index = 0;
    if (tracer.statistics) {
      tracer.statistics->release();
      tracer.statistics.reset();
    }
  }
  tracer_records.clear();
  decay_factor.clear();
  // With the count at 0 a second call returns at once.
  tracer_count = 0;
}

// Like the other accessors below, this uses a checked access: a number beyond the tracers, or any
// number after release_tracers, throws std::out_of_range.
int submodel::concentration_grid_index(int n) const {
  return tracer_records.at(static_cast<std::size_t>(n)).concentration_index;
}
int submodel::flux_grid_index(int n) const {
  return tracer_records.at(static_cast<std::size_t>(n)).flux_index;
}
double** submodel::concentration_grid(int n) const {
  return tracer_records.at(static_cast<std::size_t>(n)).concentration.rows();
}
double** submodel::flux_grid(int n) const {
  return tracer_records.at(static_cast<std::size_t>(n)).flux.rows();
}
zone_statistics* submodel::tracer_statistics(int n) const {
  return tracer_records.at(static_cast<std::size_t>(n)).statistics.get();
}

// ---------------------------------------------------------------------------
// Soil-model zones

soil_zone_ranking submodel::rank_soil_zones() {
  // The broadcast at the end of this method sends the records as a plain array of doubles and
  // relies on this layout.
  static_assert(sizeof(zone_stat_record) == 5 * sizeof(double),
                "a zone record is five contiguous doubles");
  soil_zone_ranking result;
  const int index = get_grid("zonegrid_soilmodel");
  const grid_pool_entry& entry = grid_pool[index];
  result.zone_grid = entry.grid;
  const std::string& file_name = entry.file_name;
  if (rank == 0 && log != nullptr) {
    *log << "ranking zones from " << file_name << " for " << name << DiagStream::kEndEntry;
  }

  double** grid = result.zone_grid;
  // Columns of a row: its extent when the zone ranking gave one.
  auto columns = [&](int r) -> std::pair<int, int> {
    if (row_extents != nullptr) return {row_extents[r].first_col, row_extents[r].last_col};
    return {1, ncols};
  };
  // A negative code marks a cell without a zone; the walk below passes over such cells.
  auto code_of = [&](double v) -> int { return zone_code_of(v, nodata, file_name, log); };
  // Calls visit(r, c, code) for every cell of the zone grid with a zone
  // code, row by row.
  auto for_each_zone_cell = [&](auto visit) {
    if (grid == nullptr) return;
    for (int r = 1; r <= nrows; ++r) {
      // Null row pointers are skipped, so a grid that holds only some of the rows can be walked as
      // well.
      const double* row = grid[r];
      if (row == nullptr) continue;
      const auto [first, last] = columns(r);
      // The row extents are cut to the columns 1 to ncols, and a row whose first column lies
      // behind its last is passed over.
      for (int c = std::max(first, 1); c <= std::min(last, ncols); ++c) {
        const int code = code_of(row[c]);
        if (code >= 0) visit(r, c, code);
      }
    }
  };

  std::vector<char> present(kMaxZoneCode + 1, 0);
  int found = 0;
  int highest = 0;
  for_each_zone_cell([&](int, int, int code) {
    // Only the first cell of each code gets past this line, so found counts distinct codes and not
    // cells.
    if (present[static_cast<std::size_t>(code)] != 0) return;
    present[static_cast<std::size_t>(code)] = 1;
    // The limit is tested while scanning, so the walk stops at the first code too many.
    if (++found > kMaxZonesInGrid) {
      if (log != nullptr) {
        *log << "FATAL: too much zones in " << file_name << ", (max. " << kMaxZonesInGrid << "!)"
             << DiagStream::kEndEntry;
      }
      throw err::kTooManyZones;
    }
    highest = std::max(highest, code);
  });

  // Ranks follow the codes in ascending order.
  result.zone_count = found;
  result.highest_code = highest;
  // Ranks are looked up by zone code, and 0 marks a code that does not occur. Codes 3, 7 and 12
  // give 13 elements with ranks 1, 2 and 3 at these positions, and four records, as record 0
  // stands for the whole area.
  result.ranks.assign(static_cast<std::size_t>(highest) + 1, 0);
  result.records.assign(static_cast<std::size_t>(found) + 1, zone_stat_record{});
  result.records[0] = zone_stat_record{0, 0, 1, 1, 0};
  int next_rank = 0;
  for (int code = 0; code <= highest; ++code) {
    if (present[static_cast<std::size_t>(code)] == 0) continue;
    result.ranks[static_cast<std::size_t>(code)] = ++next_rank;
    result.records[static_cast<std::size_t>(next_rank)].zone_code = code;
  }

  for_each_zone_cell([&](int r, int c, int code) {
    const double w = cell_weight_grid != nullptr ? cell_weight_grid[r][c] : 1.0;
    zone_stat_record& record =
        result.records[static_cast<std::size_t>(result.ranks[static_cast<std::size_t>(code)])];
    // In this second pass weight sum and effective weight both add up the cell weights, while the
    // value sum counts the cells of the zone.
    record.weight_sum += w;
    record.value_sum += 1;
    record.effective_weight += w;
  });

  double total = 0;
  for (int z = 1; z <= found; ++z) total += result.records[static_cast<std::size_t>(z)].weight_sum;
  // The total is the divisor of the area shares, so a grid without zone cells and one whose
  // weights add up to 0 both end here.
  if (found == 0 || total == 0) {
    if (log != nullptr) *log << "FATAL: all cells in " << file_name << " are NODATA!" << DiagStream::kEndEntry;
    throw err::kNoZoneCells;
  }
  for (int z = 1; z <= found; ++z) {
    zone_stat_record& record = result.records[static_cast<std::size_t>(z)];
    // Shares are fractions of the total weight: zones with weights 30 and 10 get 0.75 and 0.25.
    record.area_share = record.weight_sum / total;
  }
  // Record 0 holds an area instead of a fraction: a cell size of 100 and a total weight of 250
  // give 100 * 250 * 100 / 1000000 = 2.5.
  result.records[0].area_share = cellsize * total * cellsize / 1000000.0;
  // A second limit, separate from the one on distinct codes in the scan, applies to the number of
  // zones a module may have.
  if (found > kMaxZones) {
    if (log != nullptr) {
      *log << "FATAL: too much subbasins (" << found << ") in " << name << " (max. " << kMaxZones
           << "). Ende!" << DiagStream::kEndEntry;
    }
    throw err::kTooManyZones;
  }

  // Each process has ranked the cells it can see; from here on all take over the result of process
  // 0. The two counts travel first because the receivers need them to size their arrays. The
  // zone_grid pointer stays each process's own.
  if (size > 1) {
    std::int32_t counts[2] = {result.zone_count, result.highest_code};
    comm::broadcast(counts, 2, 0);
    result.zone_count = counts[0];
    result.highest_code = counts[1];
    result.ranks.resize(static_cast<std::size_t>(result.highest_code) + 1);
    result.records.resize(static_cast<std::size_t>(result.zone_count) + 1);
    // The ranks travel through a copy with a fixed 32-bit type and are written back after the
    // broadcast.
    std::vector<std::int32_t> ranks(result.ranks.begin(), result.ranks.end());
    comm::broadcast(ranks.data(), static_cast<std::int64_t>(ranks.size()), 0);
    result.ranks.assign(ranks.begin(), ranks.end());
    // Five doubles per record, including record 0, so zone codes, sums and area shares agree on
    // all processes.
    comm::broadcast(reinterpret_cast<double*>(result.records.data()),
                    static_cast<std::int64_t>(result.records.size()) * 5, 0);
  }
  return result;
}
