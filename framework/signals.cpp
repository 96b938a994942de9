#include "framework/signals.h"

#include <cfenv>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t g_ctrl_c_pending = 0;

void set_sigint_action(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // A read or write that the signal interrupts is resumed, so a Ctrl-C can
  // never make a file operation fail.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}
}  // namespace

extern "C" void on_ctrl_c(int signal_number) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(signal_number, &ignore, nullptr);
  if (g_ctrl_c_pending != 0) return;
  g_ctrl_c_pending = 1;
  static const char message[] = "\nCntr-C pressed! please wait...\n\n";
  ssize_t ignored = write(STDOUT_FILENO, message, sizeof message - 1);
  (void)ignored;
}

void install_ctrl_c_handler() { set_sigint_action(on_ctrl_c); }

bool take_ctrl_c_request() {
  if (g_ctrl_c_pending == 0) return false;
  g_ctrl_c_pending = 0;
  return true;
}

void clear_ctrl_c_request() { g_ctrl_c_pending = 0; }

bool take_floating_point_error() {
  const int raised = std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
  if (raised == 0) return false;
  std::feclearexcept(FE_ALL_EXCEPT);
  return true;
}
