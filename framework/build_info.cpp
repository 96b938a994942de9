// Kept in a file of its own: it is the only file whose object changes with
// every build.
#include "framework/version.h"

namespace ruvel_version {
const char* build_date() { return __DATE__; }
const char* build_time() { return __TIME__; }
}  // namespace ruvel_version
