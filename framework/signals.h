// Ctrl-C, termination and floating-point error handling of the driver.
//
// The SIGINT handler only records the request in an async-signal-safe flag
// and writes one line with write(2); the time loop turns the flag into the
// run's control state. SIGTERM (what a batch system sends at its time limit)
// is recorded the same way as a request to finish: the time loop ends the
// run as after the Ctrl-C menu's answer 1, without asking, and no later
// control file is run. Floating-point errors are not trapped: the driver
// tests the floating-point status flags where it acts on them.
#pragma once

#include <csignal>

// SIGINT handler: ignores further SIGINTs until the handler is installed
// again; the first one sets the pending flag and tells the user to wait.
extern "C" void on_ctrl_c(int signal_number);

// Sets the SIGINT action to on_ctrl_c (again, after a Ctrl-C disarmed it).
void install_ctrl_c_handler();

// True when a Ctrl-C arrived since the last call; clears the request.
bool take_ctrl_c_request();
// Clears a pending request without reading it (start of a run).
void clear_ctrl_c_request();

// SIGTERM handler: records the request to finish and says so in one line.
extern "C" void on_terminate(int signal_number);
// Sets the SIGTERM action to on_terminate.
void install_terminate_handler();
// True when a SIGTERM arrived since the last call; clears the request (the
// termination itself stays recorded, see termination_requested).
bool take_termination_request();
// True once a SIGTERM has arrived in this process, or in another process of
// an MPI job that told this one (comm::termination_told).
bool termination_requested();
// True once a SIGTERM has arrived in this process itself.
bool termination_signalled();
// Forgets every termination request (for tests).
void clear_termination_request();

// Installs both handlers; the programs call it first thing, so that a
// signal during the set-up (the MPI start-up included) is kept for the time
// loop instead of ending the process.
void install_stop_handlers();

// Waits until standard input has something to read (or is at its end): true
// then; false as soon as a SIGTERM has arrived in this process or another
// process of the job, so that no wait for an answer outlasts a request to
// finish.
bool wait_for_standard_input();

// Sleeps for up to the given milliseconds, returning early once a SIGTERM
// has arrived in this process or another process of the job.
void pause_unless_terminated(int milliseconds);

// True when standard input is a terminal, so that someone can answer the
// Ctrl-C menu; and when it is a pipe.
bool standard_input_is_terminal();
bool standard_input_is_pipe();

// Tests and clears the floating-point status flags for invalid operations,
// division by zero and overflow; true when one was raised.
bool take_floating_point_error();
