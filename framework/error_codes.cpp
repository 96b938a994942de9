// The end of a FATAL entry: the end marker, then the thrown code.
#include "framework/error_codes.h"

void end_fatal_entry(DiagStream& log, int code) {
  log << DiagStream::kEndEntry;
  throw code;
}
