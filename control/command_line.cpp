/*
 * Sorts the arguments in two passes: the first notes the position of each option, overwriting an
 * earlier one, and the second makes control files of the positions left over. One pass would not
 * do, because the last option of a kind is known only at the end.
 */
#include "control/command_line.h"

#include <cstring>

#include "framework/diag_stream.h"

namespace {
bool starts_with(const char* arg, const char* prefix) {
  return std::strncmp(arg, prefix, std::strlen(prefix)) == 0;
}
bool contains(const char* arg, const char* text) { return std::strstr(arg, text) != nullptr; }
}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv, bool topmodel) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (starts_with(arg, "-diaglevel:")) {
      cl.diag_level = DiagStream::level_from_name(arg + 11);
      cl.diaglevel_pos = i;
    } else if (starts_with(arg, "-diagfile:")) {
      cl.diag_file = arg + 10;
      cl.diagfile_pos = i;
    } else if (!topmodel && starts_with(arg, "-mode:")) {
      cl.mode = arg + 6;
      cl.routing_only = true;
      cl.mode_pos = i;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // An absent option has position 0, which this loop never reaches.
    if (i == cl.diaglevel_pos || i == cl.diagfile_pos || i == cl.mode_pos) continue;
    if (!topmodel && (contains(arg, "-dumpmode") || contains(arg, "-closeAfterDump") ||
                      contains(arg, "-repairAfterDump"))) {
      continue;
    }
    cl.control_files.push_back(i);
  }
  return cl;
}
