// Control-point file of the groundwater model; see groundwater_control_point.h.
#include "lateral/groundwater_control_point.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/output_file.h"
#include "framework/sigint_scope.h"

namespace {
// Collects rows of values in memory and appends them as tab-separated text to a file that the
// constructor creates with its header. record fills the buffer and calls write_rows when count_
// reaches capacity_; write_rows empties it only after a flush that succeeded. count_ follows the
// length of rows_, and completed_ is the number of leading rows that write_completed_rows keeps.
struct file_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
}  // namespace

std::int64_t groundwater_control_point::capacity_for(int layers) {
  // With one layer a row counts (6 + 1) * 8 + 32 = 88 bytes, so 2097152 / 88 gives 23831 rows.
  const std::int64_t n = kBufferBytes / ((6 * static_cast<std::int64_t>(layers) + 1) * 8 + 32);
  return n < 1 ? 1 : n;
}

groundwater_control_point::groundwater_control_point(DiagStream& log, std::string file_name,
                                                     int row, int column, int layers)
    : log_(log), file_name_(std::move(file_name)), layers_(layers), capacity_(capacity_for(layers)) {
  std::unique_ptr<std::FILE, file_closer> file(output_file::open(file_name_, "wt"));
  if (!file) {
    fatal(log_, kCreateError,
          "error opening file for gw-fluxes (single point) \n-> check disk space or user rights\n");
  }
  std::fprintf(file.get(), "YY\tMM\tDD\tHH\tcontrol_point_fluxes[%d][%d]", row, column);
  for (int l = 1; l <= layers_; ++l) {
    std::fprintf(file.get(),
                 "[lr: %d, 1]\t[lr: %d, 2]\t[lr: %d, 3]\t[lr: %d, 4]\t[lr: %d, up]\t[lr: %d, down]\t",
                 l, l, l, l, l, l);
  }
  std::fprintf(file.get(), "\n");
  // release() gives up the pointer before fclose, so the closer does not close the file twice and
  // a write error that shows up at closing is seen.
  if (std::fclose(file.release()) != 0) {
    fatal(log_, kCreateError,
          "error opening file for gw-fluxes (single point) \n-> check disk space or user rights\n");
  }
  // The cap keeps a large capacity from taking its memory at once; the vector grows past 4096 rows
  // when needed.
  rows_.reserve(static_cast<std::size_t>(std::min<std::int64_t>(capacity_, 4096)));
}

void groundwater_control_point::record(const time_stamp& t, const std::vector<double>& values) {
  rows_.push_back(row{t, values});
  ++count_;
  if (count_ >= capacity_) write_rows();
}

void groundwater_control_point::write_rows() {
  if (count_ <= 0) return;
  // A Ctrl-C during the write only sets the run's flag; the handler is armed
  // again afterwards, so the request is acted on after the write.
  ctrl_c_rearm_scope rearm;
  log_ << "write " << file_name_;
  std::unique_ptr<std::FILE, file_closer> file(std::fopen(file_name_.c_str(), "a+"));
  if (!file) {
    log_ << DiagStream::kEndEntry;
    fatal(log_, kAppendError, "error opening file ", file_name_);
  }
  for (const row& r : rows_) {
    std::fprintf(file.get(), "%ld\t%ld\t%ld\t%ld", static_cast<long>(r.t.year),
                 static_cast<long>(r.t.month), static_cast<long>(r.t.day),
                 static_cast<long>(r.t.hour));
    for (int l = 0; l < layers_; ++l) {
      // Needs 6 * layers_ values per row; the second layer starts at value 6.
      const double* v = r.values.data() + 6 * l;
      std::fprintf(file.get(), "\t%g\t%g\t%g\t%g\t%g\t%g", v[0], v[1], v[2], v[3], v[4], v[5]);
    }
    std::fprintf(file.get(), "\n");
  }
  const bool ok = std::fflush(file.get()) == 0;
  std::fclose(file.release());
  if (!ok) {
    log_ << DiagStream::kEndEntry;
    fatal(log_, kAppendError, "error opening file ", file_name_);
  }
  // Same row size as in capacity_for: (6 L + 5) * 8 equals (6 L + 1) * 8 + 32.
  log_ << "(" << static_cast<long long>((6 * layers_ + 5) * count_ * 8) << " of "
       << static_cast<long long>(kBufferBytes) << " buffer-bytes)" << DiagStream::kEndEntry;
  rows_.clear();
  count_ = 0;
  completed_ = 0;
}

void groundwater_control_point::write_completed_rows() {
  if (count_ > completed_) {
    // Rows behind the mark belong to an unfinished step and are dropped before writing.
    rows_.resize(static_cast<std::size_t>(completed_));
    count_ = completed_;
  }
  write_rows();
}
