// The routing section: the input is the text of "[routing_model]" from its
// third line on (header lines, then the routing descriptions) for a network
// of the subbasins 1, 2, 3, 4 (those of the example basin), 9 and 12. Every description is parsed and entered
// into the network tables, which are then checked for cycles.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/control_file.h"
#include "framework/control_file_reading.h"
#include "fuzz_support.h"
#include "routing/routing_descriptions.h"

namespace {

struct values_reader : control_file_reading {
  explicit values_reader(DiagStream& d) {
    log = &d;
    name = "routing_model";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::write_input(data, size);
  std::vector<int> ranks(13, 0);
  for (int code = 1; code <= 4; ++code) ranks[static_cast<std::size_t>(code)] = code;
  ranks[9] = 5;
  ranks[12] = 6;
  const subbasin_lookup subbasins{ranks.data(), 12, 6};
  fuzz::quiet_log log;
  values_reader values(*log);
  ControlFile file;
  if (!file.open(path)) return 0;
  try {
    routing_section_reader reader(file, *log, values, "routing_model", subbasins);
    reader.read_header(1440);
    routing_target_arrays arrays(subbasins.count);
    int k = 0;
    for (const std::string& text : reader.read_description_texts()) {
      const routing_description d = reader.parse_description(++k, text);
      arrays.enter(d, subbasins, *log);
    }
    arrays.check_cycles(subbasins, *log);
  } catch (int) {
  }
  return 0;
}
