// Station files, grid lists and regression files of the meteorological
// interpolation: the input is read as each of them. The start of the run is
// 2019-10-01 01:00; the rows after it are read as the interpolator reads
// them (years converted, time keys compared with the end of the run), then
// read once more after a rewind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/time_stamp.h"
#include "fuzz_support.h"
#include "meteo/station_files.h"

namespace {

constexpr time_stamp kStart = time_stamp::from_date(2019, 10, 1, 1, 0);
constexpr std::int64_t kEndKey = time_stamp::from_date(2019, 12, 31, 24, 0).time_key();
constexpr double kNodata = 9999;
constexpr int kMaxRows = 2000;

void stations(const std::string& path, DiagStream& log) {
  meteo::station_input in(path, 0);
  try {
    in.read_header(log, "temperature");
    in.seek_start(log, kStart, kNodata, "temperature");
    for (int pass = 0; pass < 2; ++pass) {
      meteo::station_row row;
      for (int r = 0; r < kMaxRows && in.date.time_key() < kEndKey; ++r) {
        if (!in.next_row(log, kNodata, row)) break;
        if (row.date.year == 0 && row.date.month == 0 && row.date.day == 0) break;
        row.date.year = meteo::station_row_year(row.date.year);
        in.date = row.date;
      }
      in.rewind(kStart);
    }
  } catch (int) {
  }
}

void grid_list(const std::string& path, DiagStream& log) {
  meteo::grid_list_input in(path, 0);
  try {
    in.read_header(log, "precipitation");
    in.seek_start(log, kStart, "precipitation");
    for (int pass = 0; pass < 2; ++pass) {
      for (int r = 0; r < kMaxRows && in.date.time_key() < kEndKey; ++r) {
        if (!in.next_row(log)) break;
      }
      in.rewind(kStart);
    }
  } catch (int) {
  }
}

void regression(const std::string& path, DiagStream& log) {
  meteo::regression_input in(path);
  try {
    in.seek_start(log, kStart, "temperature");
    for (int pass = 0; pass < 2; ++pass) {
      meteo::regression_row row;
      for (int r = 0; r < kMaxRows && in.current.date.time_key() < kEndKey; ++r) {
        if (!in.next_row(log, row)) break;
        if (row.date.year == 0 && row.date.month == 0 && row.date.day == 0) break;
        row.date.year = meteo::regression_year(row.date.year);
        in.current = row;
      }
      in.rewind();
    }
  } catch (int) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::write_input(data, size);
  fuzz::quiet_log log;
  stations(path, *log);
  grid_list(path, *log);
  regression(path, *log);
  return 0;
}
