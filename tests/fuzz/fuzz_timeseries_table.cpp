// Time-series tables (inflow, observed-discharge and total-runoff tables):
// the input is the table. It is read through to its end in blocks of a few
// rows, then opened as the observed discharge of four subbasins (window
// moved over two days) and as the total-runoff input of four subbasins
// (stepped to its end), all from 2019-10-01 01:00.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/time_stamp.h"
#include "fuzz_support.h"
#include "routing/observed_discharge.h"
#include "routing/total_runoff_input.h"
#include "services/timeseries_table.h"

namespace {

constexpr time_stamp kStart = time_stamp::from_date(2019, 10, 1, 1, 0);

void read_through(const std::string& path, DiagStream& log) {
  timeseries_table table;
  try {
    table.open(path, 300, &log);
  } catch (int) {
    return;
  }
  std::int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0;
  for (int guard = 0; guard < 100000 && table.state() != timeseries_table::kPastEnd &&
                      table.state() != timeseries_table::kReadError;
       ++guard) {
    table.row_date(y, mo, d, h, mi);
    for (std::int32_t c = -1; c <= 2; ++c) (void)table.value(c);
    table.next_row();
  }
}

void observed(const std::string& path, DiagStream& log) {
  observed_discharge o;
  std::vector<int> columns = {0, 1, 2, 0, 3};
  try {
    if (!o.open(path, kStart, columns, 4, log)) return;
    time_stamp date = kStart;
    for (int step = 0; step < 48; ++step) {
      o.begin_step();
      for (int i = 1; i <= 4; ++i) o.compare(i, columns[static_cast<std::size_t>(i)], 1.5, 0);
      date.hour = step % 24 + 1;
      o.move(date, log);
    }
  } catch (int) {
  }
}

void total_runoff(const std::string& path, DiagStream& log) {
  total_runoff_input in;
  double row[6] = {};
  try {
    in.open(path, 4, kStart, log);
    in.load(row);
    const time_stamp end = time_stamp::from_date(2019, 12, 31, 24, 0);
    for (int guard = 0; guard < 100000 && !in.at_end_of_data(end); ++guard) {
      in.read_next_record(row);
    }
  } catch (int) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::write_input(data, size);
  fuzz::quiet_log log;
  read_through(path, *log);
  observed(path, *log);
  total_runoff(path, *log);
  return 0;
}
