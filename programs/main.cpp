// Entry of the four programs. RUVEL_MPI and RUVEL_TOPMODEL select the build.
#include "control/program_entry.h"
#include "framework/build_variant.h"
#include "framework/signals.h"

int main(int argc, char** argv) {
  // First of all, before the MPI start-up: a Ctrl-C or SIGTERM during the
  // set-up is kept for the time loop instead of ending the process.
  install_stop_handlers();
  BuildVariant& variant = build_variant();
  variant.mpi = RUVEL_MPI != 0;
  variant.topmodel = RUVEL_TOPMODEL != 0;
  variant.program = RUVEL_PROGRAM_NAME;
  return program_main(argc, argv);
}
