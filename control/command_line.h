// Options of the command line.
#pragma once

#include <string>
#include <vector>

struct CommandLine {
  std::string diag_file;    // text after "-diagfile:", empty when absent
  int diag_level = 4;       // 0 FATAL ... 4 DEBUG
  std::string mode;         // text after "-mode:"
  bool routing_only = false;  // "-mode:" given (whatever its text)
  // Positions (1-based) of the recorded options; 0 when absent.
  int diaglevel_pos = 0;
  int diagfile_pos = 0;
  int mode_pos = 0;
  // Positions of the control files, in the order they are run.
  std::vector<int> control_files;
};

// Reads the options. Of "-diaglevel:", "-diagfile:" and "-mode:" only the
// last occurrence is an option; earlier ones are control files. Arguments
// containing "-dumpmode", "-closeAfterDump" or "-repairAfterDump" are never
// control files. The TOPMODEL program knows only the two diagnostics options.
CommandLine parse_command_line(int argc, const char* const* argv, bool topmodel);
