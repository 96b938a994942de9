// The irrigation table: the input is the text after "[irrigation_table]";
// it is read with the calendar of a common and of a leap year.
#include <cstddef>
#include <cstdint>

#include "framework/control_file.h"
#include "fuzz_support.h"
#include "parameters/irrigation_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::write_input(data, size);
  for (std::int64_t year : {2019, 2020}) {
    fuzz::quiet_log log;
    ControlFile file;
    if (!file.open(path)) return 0;
    IrrigationTable table;
    try {
      table.read(*log, file, year);
    } catch (int) {
    }
  }
  return 0;
}
