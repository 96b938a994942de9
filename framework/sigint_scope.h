// A scope in which SIGINT is ignored, for file operations that must not be
// cut off half-way by Ctrl-C.
#pragma once

#include "control/signals.h"

// Ignores SIGINT while a file is read or written. At the end of the scope
// (also when the operation fails) the Ctrl-C handler is installed again, or
// the default action restored when `restore_default` is set.
class sigint_ignored_scope {
 public:
  explicit sigint_ignored_scope(bool restore_default = false)
      : restore_default_(restore_default) {
    ignore_sigint();
  }
  ~sigint_ignored_scope() {
    if (restore_default_) {
      restore_default_sigint();
    } else {
      install_ctrl_c_handler();
    }
  }
  sigint_ignored_scope(const sigint_ignored_scope&) = delete;
  sigint_ignored_scope& operator=(const sigint_ignored_scope&) = delete;

 private:
  bool restore_default_;
};
