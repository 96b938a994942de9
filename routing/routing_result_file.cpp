// Buffered result files of reservoirs and abstractions; see
// routing_result_file.h.
#include "routing/routing_result_file.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/output_file.h"
#include "framework/sigint_scope.h"

namespace {

// Discards the result of fclose, so it serves only as the fallback on early exits; the writing
// paths release the handle and check the close themselves.
struct file_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

constexpr const char* kReservoirColumns =
    "\tW[m]\tA[m2]\tV[m3]\tQin[m3]\tQin[mm]\tQin[m3s]\tQout[m3]\tQout[mm]\tQout[m3s]\tIrrig[m3]"
    "\tIrrig[mm]\tIrrig[m3s]\tQGW[m3]\tQGW[mm]\tQGW[m3s]\tETR[m3]\tETR[mm]\tETR[m3s]\tPREC[m3]"
    "\tPREC[mm]\tPREC[m3s]\tdV[m3]\tdV[mm]\tdV[m3s]\tAbstr[m3]\tAbstr[mm]\tAbstr[m3s]\tErr[m3]"
    "\tErr[mm]\tErr[m3s]";
// After the tracer names.
constexpr const char* kAssimilationColumns = "\tAssim[m3]\tAssim[mm]\tAssim[m3s]";

}  // namespace

// Divides the buffer size by an estimated row size, rounding down: without tracers a reservoir
// gets 2097152 / 280 = 7489 rows, an abstraction 2097152 / 48 = 43690.
std::int64_t routing_result_file::capacity_for(layout kind, int tracer_count) {
  // A negative count is taken as 0, which keeps both divisors positive.
  const std::int64_t n = tracer_count < 0 ? 0 : tracer_count;
  const std::int64_t c =
      kind == layout::reservoir ? kBufferBytes / ((n + 35) * 8) : kBufferBytes / ((n + 1) * 8 + 40);
  return c < 1 ? 1 : c;
}

routing_result_file::routing_result_file(DiagStream& log, layout kind, std::string file_name,
                                         int number, bool minutes,
                                         const std::vector<std::string>& tracer_names)
    : log_(log),
      kind_(kind),
      file_name_(std::move(file_name)),
      minutes_(minutes),
      capacity_(capacity_for(kind, static_cast<int>(tracer_names.size()))) {
  const bool reservoir = kind_ == layout::reservoir;
  // The constructor relies on this not returning: after a failed open the code below would write
  // through a null handle.
  auto refuse = [&] {
    fatal(log_, kCreateError, "error opening ", file_name_,
          reservoir ? " for reservoir " : " for abstraction ", number);
  };
  std::unique_ptr<std::FILE, file_closer> file(output_file::open(file_name_, "w"));
  if (!file) refuse();
  std::string heading;
  if (reservoir) {
    heading = minutes_ ? "YY\tMM\tDD\tHH\tmm" : "YY\tMM\tDD\tHH";
    heading += kReservoirColumns;
  } else {
    heading = minutes_ ? "YY\tMM\tDD\tHH\tmm\tm^3/s" : "YY\tMM\tDD\tHH\tm^3/s";
  }
  for (const std::string& name : tracer_names) heading += "\t" + name;
  if (reservoir) heading += kAssimilationColumns;
  std::fprintf(file.get(), "%s\n%s_%d\n%s\n", heading.c_str(),
               reservoir ? "reservoir" : "abstraction", number, heading.c_str());
  // The heading may still sit in the stream's buffer, so a full disk can first show at the close.
  // release() keeps the deleter from closing the file a second time.
  if (std::fclose(file.release()) != 0) refuse();
  // Reserves at most 1024 rows up front; the vector grows beyond that when needed.
  rows_.reserve(static_cast<std::size_t>(std::min<std::int64_t>(capacity_, 1024)));
}

void routing_result_file::append(const time_stamp& date, std::span<const double> values) {
  // Checked before the row is added, so a full buffer is written by the next append and the new
  // row starts the emptied one.
  if (held() >= capacity_) flush();
  // Copies the values, so the span need only be valid during the call.
  rows_.push_back(row{date, std::vector<double>(values.begin(), values.end())});
}

void routing_result_file::flush() {
  if (rows_.empty()) return;
  // A Ctrl-C during the write only sets the run's flag; the handler is armed
  // again when the scope ends.
  ctrl_c_rearm_scope rearm;
  log_ << "flushing to disk: " << file_name_ << " (" << static_cast<long long>(kBufferBytes)
       << " buffersize)" << DiagStream::kEndEntry;
  std::unique_ptr<std::FILE, file_closer> file(std::fopen(file_name_.c_str(), "a+"));
  if (!file) fatal(log_, kAppendError, "error opening reservoir file ", file_name_);
  for (const row& r : rows_) {
    std::fprintf(file.get(), "%2.0lf\t%2.0lf\t%2.0lf\t%2.0lf", static_cast<double>(r.date.year),
                 static_cast<double>(r.date.month), static_cast<double>(r.date.day),
                 static_cast<double>(r.date.hour));
    if (minutes_) std::fprintf(file.get(), "\t%2.0lf", static_cast<double>(r.date.minute));
    // Six significant digits: 1234567.8 is written as 1.23457e+06.
    for (double v : r.values) std::fprintf(file.get(), "\t%lg", v);
    std::fprintf(file.get(), "\n");
  }
  // Flush and close both run before either result is tested, so the file is closed even when the
  // flush fails.
  const bool ok = std::fflush(file.get()) == 0;
  const bool closed = std::fclose(file.release()) == 0;
  if (!ok || !closed) fatal(log_, kAppendError, "error opening reservoir file ", file_name_);
  rows_.clear();
  // The count refers to rows at the front of rows_, so it must be reset together with them.
  completed_ = 0;
}

void routing_result_file::write_completed_rows() {
  // Drops the rows of the unfinished step: with 12 held and 11 completed, the last one goes. If a
  // full buffer was flushed during that step, completed_ is 0 and nothing is left to write.
  if (held() > completed_) rows_.resize(static_cast<std::size_t>(completed_));
  flush();
}
