// Synchronisation files between a coupled run and its partner program.
//
// Before an exchange, process 0 waits until the partner's file exists and
// takes the command of its first line as the run's control state: the word
// behind the first "Command=" (letters, digits and "_") selects, tested in
// this order, "SaveAndContinue" 3 (flush and go on), "Continue" 0, "Finish"
// 1 (finish after this step), "StopWithoutSaving" 2 (stop at once). Any
// other line leaves the state as it was. The file is left in place (the
// set-up object deletes it after reading the partner's grids).
//
// After its own output the run publishes a file for the partner. It is
// written to a new temporary file in the target's directory and renamed
// onto the target, so that the partner never sees a partly written file.
#pragma once

#include <iosfwd>
#include <string>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"

// Prefix of the temporary file of write_sync_file (random suffix added).
inline constexpr const char* kSyncTemporaryPrefix = "Ruvel_QOZ_temporary_semaphore.file";

// Control state after the first line of a synchronisation file.
int sync_command_state(const std::string& first_line, int control_state);

// Returned by wait_for_sync_file when a SIGTERM ended the wait before the
// file appeared: the run ends without the step that needs it.
inline constexpr int kSyncWaitTerminated = -1;

// Waits until file_name exists, trying at once and then every
// wait_interval_ms milliseconds (0 or less: without pausing), and returns the
// control state set by its command. A Ctrl-C while waiting shows a menu
// (answer read from standard input): 0 waits on, 2 throws 98 after a FATAL
// entry; 1 and 3 are kept as the state, anything else counts as 0, and the
// end of the input counts as 1 (nobody can answer: finish). A SIGTERM
// (before or during the wait, the menu included) ends the wait at once with
// kSyncWaitTerminated, unless the file is there.
int wait_for_sync_file(DiagStream& diag, const std::string& file_name, int wait_interval_ms,
                       int control_state);
// The same with the menu answer read from menu_input.
int wait_for_sync_file(DiagStream& diag, const std::string& file_name, int wait_interval_ms,
                       int control_state, std::istream& menu_input);

// Writes content (without a line end) to file_name through a temporary file
// and a rename. Failure: FATAL entry, throws err::kFileWrite.
void write_sync_file(DiagStream& diag, const std::string& file_name, const std::string& content);
// End of a coupled run: "Command=Finish;" to file_name and to file_name
// followed by "_Done".
void write_finish_sync_files(DiagStream& diag, const std::string& file_name);
