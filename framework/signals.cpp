#include "framework/signals.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <chrono>
#include <iostream>
#include <thread>

#include "framework/comm/comm.h"

namespace {
volatile std::sig_atomic_t g_ctrl_c_pending = 0;
volatile std::sig_atomic_t g_termination_pending = 0;
volatile std::sig_atomic_t g_terminated = 0;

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

extern "C" void on_terminate(int) {
  g_terminated = 1;
  if (g_termination_pending != 0) return;
  g_termination_pending = 1;
  static const char message[] =
      "\nSIGTERM received: the run ends after this step, writing its tables and end state...\n\n";
  ssize_t ignored = write(STDOUT_FILENO, message, sizeof message - 1);
  (void)ignored;
}

void install_terminate_handler() {
  struct sigaction action {};
  action.sa_handler = on_terminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
}

bool take_termination_request() {
  if (g_termination_pending == 0) return false;
  g_termination_pending = 0;
  return true;
}

bool termination_requested() { return g_terminated != 0 || comm::termination_told(); }

bool termination_signalled() { return g_terminated != 0; }

void clear_termination_request() {
  g_termination_pending = 0;
  g_terminated = 0;
}

void install_stop_handlers() {
  install_ctrl_c_handler();
  install_terminate_handler();
}

namespace {
// How often a wait looks at the termination flag. The signal may be taken by
// any thread of the process, so a wait cannot rely on being interrupted by
// it; the slice only bounds how late a SIGTERM is noticed.
constexpr int kTerminationCheckMs = 50;
}  // namespace

bool wait_for_standard_input() {
  // Characters already buffered by the stream need no wait.
  if (std::cin.rdbuf()->in_avail() > 0) return true;
  for (;;) {
    if (termination_requested()) return false;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, kTerminationCheckMs);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read reports the failure
  }
}

void pause_unless_terminated(int milliseconds) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
  while (!termination_requested()) {
    const auto now = clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(
        std::min<clock::duration>(until - now, std::chrono::milliseconds(kTerminationCheckMs)));
  }
}

bool standard_input_is_terminal() { return isatty(STDIN_FILENO) != 0; }

bool standard_input_is_pipe() {
  struct stat status {};
  return fstat(STDIN_FILENO, &status) == 0 && S_ISFIFO(status.st_mode);
}

bool take_floating_point_error() {
  const int raised = std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
  if (raised == 0) return false;
  std::feclearexcept(FE_ALL_EXCEPT);
  return true;
}
