// Control-point files of the soil model; see control_point_files.h.
#include "soil/control_point_files.h"

#include <algorithm>
#include <cstdio>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_file_io.h"
#include "framework/output_file.h"
#include "framework/printf_string.h"
#include "framework/sigint_scope.h"

namespace control_point {

// A record is counted as its doubles plus 32 bytes, and the division rounds down. With last = 10 a
// record costs 11 * 8 + 32 = 120 bytes, so 2097152 / 120 gives 17476 records. A record larger than
// the whole budget would give 0, which the max raises to 1.
std::size_t capacity_for(int last) {
  const std::size_t per_record = static_cast<std::size_t>(last + 1) * 8 + 32;
  return std::max<std::size_t>(kBufferBytes / per_record, 1);
}

// No tab stands between the name and the first level, so both share the fifth column and the
// labels stay above their values: theta, row 2, col 3, levels 1..3 gives "theta[2][3][1]", "[2]",
// "[3]" after the four date columns.
std::string layer_header(const std::string& name, int row, int col, int first, int last) {
  std::string h = "YY\tMM\tDD\tHH\t" + name + printf_string("[%d][%d]", row, col);
  for (int l = first; l <= last; ++l) h += printf_string("[%d]\t", l);
  return h + "\n";
}

std::string etr_header(int row, int col, int layers) {
  std::string h = printf_string(
      "YY\tMM\tDD\tHH\tetr[%d][%d](etr[0] is evaporation from first layer)", row, col);
  for (int l = 0; l <= layers; ++l) h += printf_string("[%d]\t", l);
  return h + "\n";
}

// The labels must keep the number and order of the values that otherdata_values counts: 16 in the
// first block, Albedo and RSE, then six per land-use layer, so 30 for two layers. QD follows the
// bracketed indices without a tab and so shares their column.
std::string otherdata_header(int row, int col, int landuse_layers) {
  std::string h = printf_string("YY\tMM\tDD\tHH\totherdata[%d][%d]", row, col);
  h += "QD\tQI\tDELTAGW/QB\tQINF\tGWIN\tGWEX\tGWN\tUPRISE\tPERCOL\tMACR\tQDRAIN\tACT_POND\tINFEX"
       "\tGWST\tGWLEVEL\tROOT";
  h += "\tAlbedo\tRSE";
  for (int k = 1; k <= landuse_layers; ++k) {
    h += printf_string("\tLAI_%d\tVCF_%d\tRSC_%d\tRSI_%d\tROOT_%d\tZ0_%d", k, k, k, k, k, k);
  }
  return h + "\n";
}

// A capacity of 0 is raised to 1, since otherwise full() would be true for an empty buffer.
point_file::point_file(std::string path, int first, int last, std::size_t capacity)
    : path_(std::move(path)), first_(first), last_(last), capacity_(std::max<std::size_t>(capacity, 1)) {}

bool point_file::create(const std::string& header) const {
  stdio_file file(output_file::open(path_, "wt"));
  if (!file) return false;
  const bool written = std::fputs(header.c_str(), file.get()) >= 0;
  // The close is evaluated first so that it also runs after a failed write. Its result counts
  // because buffered text may reach the disk only at the close.
  return close_checked(file) && written;
}

void point_file::append(DiagStream& log, int layers) {
  // The Ctrl-C handler only sets a flag, which the time loop handles after
  // this append; it is armed again at the end of the scope.
  ctrl_c_rearm_scope sigint_guard;
  log << "write " << path_ << DiagStream::kEndEntry;
  // Append mode puts every write at the end of the file, so the rows follow the header and the
  // earlier blocks.
  stdio_file file(std::fopen(path_.c_str(), "a+"));
  if (!file) ::fatal(log, kAppendFailed, "\nerror opening file ", path_);
  std::string text;
  for (const record& r : records_) {
    text += printf_string("%ld\t%ld\t%ld\t%ld", static_cast<long>(r.year), static_cast<long>(r.month),
                          static_cast<long>(r.day), static_cast<long>(r.hour));
    // A record shorter than the file's range ends its row early instead of being read past its
    // end; one without values gives the date columns alone.
    const int last = std::min<int>(last_, static_cast<int>(r.values.size()) - 1);
    for (int i = first_; i <= last; ++i) {
      text += printf_string("\t%g", r.values[static_cast<std::size_t>(i)]);
    }
    text += "\n";
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
  if (!close_checked(file) || !written) ::fatal(log, kAppendFailed, "\nerror opening file ", path_);
  // This figure is for the log only: 10 layers and 100 records give 14 * 100 * 8 = 11200. When a
  // buffer counts as full is decided by the number of records.
  log << "(" << static_cast<long long>(layers + 4) * static_cast<long long>(records_.size()) * 8
      << " of " << static_cast<long long>(kBufferBytes) << " buffer-bytes)" << DiagStream::kEndEntry;
  // Clearing comes after both failure checks, so a failed append keeps its records and their
  // completed mark.
  records_.clear();
  // The mark counts records from the front of the buffer. Left at its old value, it would make
  // write_completed take records of an unfinished step for completed ones.
  completed_ = 0;
}

// An empty temperature name switches heat transfer off for the object's whole life. The value
// ranges set here must agree with the headers written below.
control_point_files::control_point_files(DiagStream& log, const file_names& names, int row,
                                         int col, int layers, int landuse_layers)
    : active_(true), heat_(!names.temperature.empty()), row_(row), col_(col), layers_(layers) {
  const std::size_t profiles = capacity_for(layers);
  const int other = otherdata_values(landuse_layers);
  qbottom_ = point_file(names.qbottom, 1, layers, profiles);
  theta_ = point_file(names.theta, 1, layers, profiles);
  hhyd_ = point_file(names.hhyd, 1, layers, profiles);
  // Otherdata gets its own capacity because its record length depends on the land-use layers, not
  // on the soil layers.
  otherdata_ = point_file(names.otherdata, 1, other, capacity_for(other));
  etr_ = point_file(names.etr_detail, 0, layers, profiles);
  interflow_ = point_file(names.interflow, 1, layers, profiles);
  if (heat_) temperature_ = point_file(names.temperature, 1, layers, profiles);

  const auto create = [&](const point_file& f, const std::string& header, const char* what) {
    if (!f.create(header)) {
      ::fatal(log, kCreateFailed, "error opening file for ", what,
              " (single point) \n-> check disk space or user rights");
    }
  };
  create(hhyd_, layer_header("hhyd", row, col, 1, layers), "hydraulic head");
  create(otherdata_, otherdata_header(row, col, landuse_layers), "other detail data");
  create(theta_, layer_header("theta", row, col, 1, layers), "soil theta");
  create(qbottom_, layer_header("q_bottom", row, col, 1, layers), "bottom fluxes");
  create(etr_, etr_header(row, col, layers), "transpiration/evaporation per layer");
  create(interflow_, layer_header("interflow_per_layer", row, col, 1, layers), "interflow");
  if (heat_) {
    if (!temperature_.create(layer_header("temper", row, col, 1, layers))) {
      ::fatal(log, kCreateFailed,
              "error opening file for soil temperatures (single point details) \n-> check disk "
              "space or user rights");
    }
  }
}

// The order of the calls fixes the 1-based number by which a tracer is addressed later. A file
// joins the list only once its header is written. Growing the list can move its elements, so
// references from tracer() must not be kept across this call.
void control_point_files::add_tracer(DiagStream& log, const std::string& path,
                                     const std::string& header_text) {
  point_file f(path, 1, layers_, capacity_for(layers_));
  if (!f.create(layer_header(header_text, row_, col_, 1, layers_))) {
    ::fatal(log, kAppendFailed, "error opening tracer concentration file ", path);
  }
  tracers_.push_back(std::move(f));
}

// Each array is copied from index 0 to layers_, so it must hold layers_ + 1 values; only
// temperature may be null. Nothing is written here: the buffers grow until append_full or a flush
// is called.
void control_point_files::add_profiles(const record& stamp, const double* q_down,
                                       const double* theta, const double* heads,
                                       const double* temperature) {
  const auto profile = [&](const double* v) {
    record r = stamp;
    r.values.assign(v, v + layers_ + 1);
    return r;
  };
  qbottom_.add(profile(q_down));
  theta_.add(profile(theta));
  hhyd_.add(profile(heads));
  if (heat_ && temperature != nullptr) temperature_.add(profile(temperature));
}

void control_point_files::add_solver_records(const std::vector<std::vector<double>>& uptake,
                                             const std::vector<std::vector<double>>& interflow,
                                             const std::vector<std::vector<double>>& cell_values) {
  // The solver's records begin with year, month, day, hour and minute.
  const auto move_into = [](point_file& f, const std::vector<std::vector<double>>& rows,
                            std::size_t value_offset) {
    for (const std::vector<double>& v : rows) {
      // A row without the full date is skipped, since the reads below and the begin() + 5 need
      // five values. A row of exactly five gives a record with no profile values.
      if (v.size() < 5) continue;
      record r;
      r.year = static_cast<std::int64_t>(v[0]);
      r.month = static_cast<std::int64_t>(v[1]);
      r.day = static_cast<std::int64_t>(v[2]);
      r.hour = static_cast<std::int64_t>(v[3]);
      r.minute = static_cast<std::int64_t>(v[4]);
      // value_offset places the first value at index 1 (cell values) or 0
      // (profiles from level 0).
      r.values.assign(value_offset, 0.0);
      // With offset 1, a cell row of 5 + 30 values fills indices 1..30, matching the range 1..30
      // of Otherdata. With offset 0, v[5] becomes level 0, which the etr file writes and the
      // interflow file, starting at 1, leaves out.
      r.values.insert(r.values.end(), v.begin() + 5, v.end());
      f.add(std::move(r));
    }
  };
  move_into(etr_, uptake, 0);
  move_into(interflow_, interflow, 0);
  move_into(otherdata_, cell_values, 1);
}

// A failing append throws straight out of this loop, so the files after it keep their records
// buffered, unlike in the flush methods. Tracers are not covered; add_tracer_profile appends
// theirs.
void control_point_files::append_full(DiagStream& log) {
  for (point_file* f : {&qbottom_, &theta_, &hhyd_, &temperature_, &otherdata_, &etr_, &interflow_}) {
    // Without heat transfer temperature_ is default-constructed and has no path to write to.
    if (f == &temperature_ && !heat_) continue;
    if (f->full()) f->append(log, layers_);
  }
}

// A t outside 1..tracer_count() makes at() throw std::out_of_range before anything is stored.
void control_point_files::add_tracer_profile(DiagStream& log, int t, const record& stamp,
                                             std::vector<double> concentrations) {
  point_file& f = tracer(t);
  record r = stamp;
  r.values = std::move(concentrations);
  f.add(std::move(r));
  if (f.full()) f.append(log, layers_);
}

namespace {

// Calls write for every file, also for those after one that failed; the
// first failure's code is thrown once every file was tried (each failure
// has written its FATAL entry).
template <class Write>
void each_file(const std::vector<point_file*>& files, Write write) {
  int failed = 0;
  bool any = false;
  for (point_file* f : files) {
    try {
      write(*f);
    } catch (int code) {
      if (!any) failed = code;
      any = true;
    }
  }
  if (any) throw failed;
}

}  // namespace

// The pointers refer to this object's own members and tracer elements, so they are for immediate
// use and must not outlive a call of add_tracer.
std::vector<point_file*> control_point_files::files(bool tracers) {
  std::vector<point_file*> all{&qbottom_, &theta_, &hhyd_, &otherdata_, &etr_, &interflow_};
  if (heat_) all.push_back(&temperature_);
  if (tracers) {
    for (point_file& f : tracers_) all.push_back(&f);
  }
  return all;
}

void control_point_files::flush(DiagStream& log) {
  each_file(files(false), [&](point_file& f) { f.flush(log, layers_); });
}

void control_point_files::flush_tracers(DiagStream& log) {
  std::vector<point_file*> all;
  for (point_file& f : tracers_) all.push_back(&f);
  each_file(all, [&](point_file& f) { f.flush(log, layers_); });
}

void control_point_files::flush_all(DiagStream& log) {
  each_file(files(true), [&](point_file& f) { f.flush(log, layers_); });
}

// Call this once all records of a step are added, as only the present record counts are stored. An
// unused temperature_ just stores 0.
void control_point_files::mark_complete() {
  for (point_file* f : {&qbottom_, &theta_, &hhyd_, &otherdata_, &etr_, &interflow_, &temperature_}) {
    f->mark_complete();
  }
  for (point_file& f : tracers_) f.mark_complete();
}

// If 40 records were marked and 3 added since, the buffer is cut back to 40 and appended. After an
// append within the step the mark is 0, so whatever was added since is dropped and the file is
// left untouched.
void control_point_files::write_completed(DiagStream& log) {
  each_file(files(true), [&](point_file& f) { f.write_completed(log, layers_); });
}

}  // namespace control_point
