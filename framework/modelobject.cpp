// Construction, plain log, error reporters, statistics accumulator and
// calendar of the model object base.
#include "framework/modelobject.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <locale>
#include <new>
#include <sstream>

#include "framework/comm/comm.h"
#include "framework/error_codes.h"
#include "framework/netcdf_grid.h"

// ---------------------------------------------------------------------------
// Free helpers

bool append_model_log(int process, std::string_view text) {
  // The file is opened for each record and closed on return, so earlier records are kept and no
  // handle stays open between calls.
  std::ofstream out("modell_" + std::to_string(process) + ".log", std::ios::app);
  if (!out.is_open()) return false;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::ostringstream record;
  // The classic locale keeps the day and month names English whatever global locale the program
  // has set.
  record.imbue(std::locale::classic());
  // The layout of ctime: "Www Mmm dd hh:mm:ss yyyy\n", the day padded with a blank.
  record << std::put_time(&local, "%a %b %e %H:%M:%S %Y\n") << ": " << text << '\n';
  out << record.str();
  out.flush();
  return out.good();
}

// ---------------------------------------------------------------------------
// Construction

modelobject::modelobject() = default;
// Defined here, where the netCDF headers are included: the class header only declares the writer
// and reader types, and unique_ptr needs them complete to delete them.
modelobject::~modelobject() = default;

modelobject::modelobject(const ModuleContext& context) {
  // Set before the try block, so that the memory report below already has its log stream.
  log = context.log;
  try {
    control_file_name = context.control_file_name;
    WriteAsciiGrids = context.WriteAsciiGrids;
    WriteDoubleGrids = context.WriteDoubleGrids;
    WriteNetcdfGrids = context.WriteNetcdfGrids;
    initial_state_directory = context.initial_state_directory;
    default_output_directory = context.default_output_directory;
    cells_per_process = context.cells_per_process;
    halo_send_list = context.halo_send_list;
    halo_receive_list = context.halo_receive_list;
    spinup_switch = context.spinup_switch;
    hru_list = context.hru_list;
    rank = comm::rank();
    size = comm::size();
    if (log != nullptr) {
      netcdf_writer = std::make_unique<netcdf_grid_writer>(*log);
      netcdf_reader = std::make_unique<netcdf_grid_reader>(*log);
    }
  } catch (const std::bad_alloc&) {
    // Copying the strings or creating the netCDF objects can run out of memory. The call is made
    // during construction, so it runs this class's version of memory_error, not a subclass
    // override.
    memory_error(1);
  }
}

// Pool, rankings, extents and parameter tables are taken over as pointers, not copied. They must
// outlive this object, and a change made through one of them is seen by every object that shares
// it.
void modelobject::adopt_run_settings(const ModuleContext& context) {
  report_interval = context.report_interval;
  min_to_int_end = context.min_to_int_end;
  output_list_count = context.output_list_count;
  output_list_codes = context.output_list_codes;
  grid_pool = context.grid_pool;
  zone_ranks = context.zone_ranks;
  zone_records = context.zone_records;
  row_extents = context.row_extents;
  zone_count = context.zone_count;
  highest_zone_code = context.highest_zone_code;
  region_ranks = context.region_ranks;
  region_records = context.region_records;
  region_count = context.region_count;
  highest_region_code = context.highest_region_code;
  ncols = context.ncols;
  nrows = context.nrows;
  first_row = context.first_row;
  last_row = context.last_row;
  xllcorner = context.xllcorner;
  yllcorner = context.yllcorner;
  cellsize = context.cellsize;
  nodata = context.nodata;
  start_time = context.start_time;
  const time_stamp& e = context.end_time;
  // Goes through set_end_time instead of a plain copy, so that end_key is computed along with
  // end_time.
  set_end_time(e.year, e.month, e.day, e.hour, e.minute);
  landuse_table = context.landuse_table;
  soil_table = context.soil_table;
  multilayer_landuse_table = context.multilayer_landuse_table;
  step_minutes = context.step_minutes;
}

void modelobject::set_module_name(std::string_view module_name) {
  if (module_name.size() > kMaxNameLength) {
    if (log != nullptr) {
      *log << "FATAL: module name longer than " << static_cast<int>(kMaxNameLength)
           << " characters: " << std::string(module_name) << DiagStream::kEndEntry;
    }
    // Thrown before the assignment, so a refused name leaves the previous one in place. A name of
    // exactly kMaxNameLength characters is accepted.
    throw err::kControlFileEntry;
  }
  name.assign(module_name);
}

void modelobject::release() {
  if (log != nullptr) *log << "DEBUG: deleting module " << name << DiagStream::kEndEntry;
  control_file.close();
  // Swapping with an empty temporary gives the buffer's memory back; clear() would normally keep
  // the capacity.
  std::string().swap(work_buffer);
  std::string().swap(line_buffer);
  netcdf_writer.reset();
  netcdf_reader.reset();
}

// ---------------------------------------------------------------------------
// Plain log, time and calendar

void modelobject::write_model_log(std::string_view text) {
  if (rank != 0) return;
  append_model_log(rank, text);
}

void modelobject::set_end_time(std::int64_t year, std::int64_t month, std::int64_t day,
                               std::int64_t hour, std::int64_t minute) {
  end_time.year = year;
  end_time.month = month;
  end_time.day = day;
  end_time.hour = hour;
  end_time.minute = minute;
  end_key = time_key(end_time);
}

int modelobject::days_in_month(std::int64_t year, std::int64_t month) {
  static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month != 2) return kDays[month];
  // Century years are leap years only when divisible by 400: 1900 has 28 days in February, 2000
  // has 29.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return leap ? 29 : 28;
}

void modelobject::set_calendar_year(std::int64_t year) {
  days_per_month[2] = days_in_month(year, 2);
}

// ---------------------------------------------------------------------------
// Error reporters

void modelobject::write_error(std::string_view file_name, int code) {
  if (log != nullptr) {
    *log << "FATAL: write error " << std::string(file_name) << " ! (" << code << ")"
         << DiagStream::kEndEntry;
  }
  // The code passed in appears only in the message; the thrown value is the same for every caller.
  throw err::kFileWrite;
}

void modelobject::read_error(std::string_view file_name, int code) {
  if (log != nullptr) {
    *log << "FATAL: read error " << std::string(file_name) << " ! (" << code << ")"
         << DiagStream::kEndEntry;
  }
  throw err::kFileRead;
}

// ---------------------------------------------------------------------------
// Statistics accumulator

void modelobject::stats_reset(double threshold) {
  stats = statistics_accumulator{};
  stats.threshold = threshold;
}

void modelobject::stats_add(double value, double weight) {
  // With a threshold of -9999 only values above -9998 count, so the marker itself is left out. The
  // negated comparison also turns away NaN, which would otherwise spoil the sums.
  if (!(value > stats.threshold + 1)) return;
  stats.count += weight;
  stats.sum += weight * value;
  stats.sum_of_squares += weight * value * value;
  // The first accepted value sets both extremes, so the initial minimum and maximum never mix with
  // real data. After that, one value cannot be below the minimum and above the maximum, which is
  // why else-if is enough.
  if (!stats.has_value) {
    stats.minimum = value;
    stats.maximum = value;
    stats.has_value = true;
  } else if (value < stats.minimum) {
    stats.minimum = value;
  } else if (value > stats.maximum) {
    stats.maximum = value;
  }
}

// The count is a sum of weights, not a number of calls, and may be fractional. Reading the result
// changes nothing, so more values can be added afterwards.
accumulated_statistics modelobject::stats_result() {
  accumulated_statistics r;
  r.count = stats.count;
  r.minimum = stats.minimum;
  r.maximum = stats.maximum;
  r.sum = stats.sum;
  r.mean = stats.count > 0 ? stats.sum / stats.count : -9999;
  // Values 1, 2 and 3 of weight 1 give sum 6 and squares 14, so the variance is (14 - 36 / 3) / 2
  // = 1. A total weight of 2 or less yields -9999, even though the mean is already valid.
  if (stats.count > 2) {
    const double variance =
        (stats.sum_of_squares - stats.sum * stats.sum / stats.count) / (stats.count - 1);
    // A variance at or below 0 is a rounding residue of equal values.
    r.std_dev = variance > 0 ? std::sqrt(variance) : 0;
  } else {
    r.std_dev = -9999;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Small helpers

double modelobject::interpolate_linear(double x1, double y1, double x2, double y2, double x) {
  // Guards the division below. An x outside x1..x2 is not clamped but extrapolated: through (0,
  // 10) and (10, 20), x = 2 gives 12 and x = 12 gives 22.
  if (x2 == x1) return y1;
  return ((x - x1) * y2 + (x2 - x) * y1) / (x2 - x1);
}

void modelobject::prefix_path(std::string_view directory, std::string& file_name) const {
  if (directory.empty()) return;
  // An empty name passes this test and becomes the directory alone. The directory must bring its
  // own separator: "out" and "a.grd" join to "outa.grd".
  if (!file_name.empty() && (file_name.front() == '/' || file_name.front() == '~')) return;
  // Joined into a new string: the directory may refer to the name itself.
  std::string joined;
  joined.reserve(directory.size() + file_name.size());
  joined.append(directory);
  joined.append(file_name);
  file_name = std::move(joined);
}

// ---------------------------------------------------------------------------
// Rows held by this process

// An object without a strip of its own (no rows set) holds every row.
std::int64_t modelobject::held_first_row() const {
  if (first_row < 1 || last_row < first_row) return 1;
  // One halo row is added above the strip and held_last_row adds one below, both cut at the grid's
  // edge. With 100 rows, strip 11..20 holds 10..21 and strip 1..10 holds 1..11.
  return std::max(first_row - 1, 1);
}

std::int64_t modelobject::held_last_row() const {
  if (first_row < 1 || last_row < first_row) return nrows;
  return std::min(last_row + 1, nrows);
}

Matrix modelobject::held_rows_matrix() {
  // Passing nrows as the table size gives every process a row table for the whole grid, whatever
  // rows it holds.
  return matrix(held_first_row(), held_last_row(), 0, ncols, nrows);
}

Matrix3D modelobject::held_rows_stack(std::int32_t first_col, std::int64_t nlev) {
  return alloc_3d_matrix(held_first_row(), held_last_row(), first_col, ncols, nlev, nrows);
}

stack_columns modelobject::strip_columns() const {
  // The empty result has null extents, which makes the allocation give every row all its columns.
  if (row_extents == nullptr || first_row < 1 || last_row < first_row) return {};
  // The last row is cut at nrows, so the extents are not asked for rows beyond the grid.
  return {row_extents, first_row, std::min<std::int64_t>(last_row, nrows)};
}

Matrix modelobject::gather_target_matrix() {
  // Only process 0 pays the memory for the whole grid. Both branches use the same table size and
  // columns, so callers address rows alike on every process.
  if (rank == 0) return matrix(1, nrows, 0, ncols, nrows);
  return held_rows_matrix();
}
