// Closing the control file after a module of this folder has read its
// section (surface routing, silting-up). A failing close is the FATAL entry
// "error closing control file " with the file name in double quotes, code 11;
// the shared close of a module that is switched off keeps its shorter text.
#pragma once

#include <string>

#include "framework/control_file.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"

inline void close_section_control_file(ControlFile& file, DiagStream& log,
                                       const std::string& name) {
  // The end-of-file state of the section search is no closing failure.
  file.rewind();
  if (file.close()) return;
  ::fatal(log, err::kControlFileClose, "error closing control file \"", name, "\"");
}
