// A scope after which the Ctrl-C handler is armed again, for the file
// operations of the time loop.
//
// The handler disarms itself at the first Ctrl-C so that repeats are ignored
// until the request is handled. The handler only sets a flag and interrupted
// transfers are resumed (SA_RESTART), so a Ctrl-C during a file operation is
// kept for the time loop, not lost; at the end of the scope (also when the
// operation fails) the handler is installed again.
//
// A file operation is also a sign of work for the processes of an MPI job
// that wait for this one to end after another process failed: the tables
// and grids that process 0 writes then may take longer than anything else
// (framework/comm/comm.h, still_working).
#pragma once

#include "framework/comm/comm.h"
#include "framework/signals.h"

class ctrl_c_rearm_scope {
 public:
  ctrl_c_rearm_scope() { comm::still_working(); }
  ~ctrl_c_rearm_scope() { install_ctrl_c_handler(); }
  ctrl_c_rearm_scope(const ctrl_c_rearm_scope&) = delete;
  ctrl_c_rearm_scope& operator=(const ctrl_c_rearm_scope&) = delete;
};
