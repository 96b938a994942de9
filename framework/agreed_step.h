// One step of a collective sequence whose failure all processes agree on.
//
// Parts of the set-up run on process 0 alone (reading the zone grid,
// ranking zones and regions, deciding the decomposition) or may fail on one
// process only (a piece table that overflows), while the next call is
// collective. run_agreed runs such a step on every process and, before any
// process goes on, agrees whether it failed anywhere: then every process
// throws the error code (an int) of the failing one, the highest when
// several failed, instead of waiting in the next collective call for a
// process that has stopped. The FATAL entry is the failing process's own.
//
// Collective when `over_processes` is true; otherwise the step runs alone
// and its failure passes through unchanged.
#pragma once

#include <climits>
#include <cstdint>

#include "framework/comm/comm.h"

template <typename Step>
void run_agreed(bool over_processes, Step step) {
  if (!over_processes) {
    step();
    return;
  }
  std::int32_t code = 0;
  bool failed = false;
  try {
    step();
  } catch (int thrown) {
    code = thrown;
    failed = true;
  }
  if (comm::allreduce_max(static_cast<std::int32_t>(failed ? 1 : 0)) == 0) return;
  throw static_cast<int>(comm::allreduce_max(failed ? code : INT32_MIN));
}
