// Operating rule tables: the input is a control file that holds the section
// "[abstraction_rule_reservoir_1]"; it is read as a reservoir's and as an
// abstraction's rule table, and the table is evaluated over its keys.
#include <cstddef>
#include <cstdint>

#include "framework/control_file.h"
#include "fuzz_support.h"
#include "routing/operating_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::write_input(data, size);
  for (rule_owner owner : {rule_owner::reservoir, rule_owner::abstraction}) {
    fuzz::quiet_log log;
    ControlFile file;
    if (!file.open(path)) return 0;
    try {
      const rule_table t = read_rule_section(file, "[abstraction_rule_reservoir_1]", owner, 1, *log);
      for (int month : {1, 6, 12}) {
        const seasonal_column c = seasonal_column_of(t, 2001, month, 15);
        for (int r = 1; r <= t.rows; ++r) rule_table_value(t, c, t.key[static_cast<std::size_t>(r)]);
        rule_column_active(t, c.column, 2001, month, 15, 12, 0, 1.5, true, true);
      }
    } catch (int) {
    }
  }
  return 0;
}
